// ctest-labels: threads e2e
// The real daemon on the simulated board under faults of its surroundings:
// the broker killed in the middle of a command stream, again and again; a
// flood of motion commands; the log on a device that is full.
//
// Repetitions: 20 broker kills and 10 s of flood; CARMASTER_FAULT_KILLS and
// CARMASTER_FLOOD_SECONDS set other counts. Where the environment says CI
// (CI=true) the kills are 8, to keep the whole run short
// (docs/reliability.md).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fault_support.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using namespace faults;
using namespace std::chrono_literals;

namespace {

const std::string kId = kId0101;
const std::string kAppTopic = "app2dev/" + kId;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int64_t ms(int64_t ns) { return ns / 1000000; }

// The watchdog stops 400 to 500 ms after the last command; the bounds
// leave room for a loaded machine, more in the slower sanitizer builds.
constexpr int64_t kStopMinMs = 350;
constexpr int64_t kStopMaxMs = kSanitized ? 750 : 600;

// The daemon on the car 0101 against a broker, commanded by the app.
class BrokerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root.file("Deviceld.txt"), kId + "\n");
    broker.configure(daemon);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(app.connect(broker, "app"));
    daemon.start();
    ASSERT_TRUE(wait_ready(app, kAppTopic, log)) << "the daemon never took a command";
  }
  void TearDown() override {
    daemon.stop();
    const std::string out = read_file(root.file("log/log.log")) + daemon.stdout_text() + daemon.stderr_text();
    EXPECT_TRUE(out.find(broker.password("device")) == std::string::npos) << "broker password in the output";
    EXPECT_TRUE(out.find(token) == std::string::npos) << "token in the output";
    expect_no_sanitizer_report(daemon.stderr_text());
  }

  std::string tokens() const { return token_members(token, std::time(nullptr) + 3600); }

  TempDir root;
  Broker broker;
  Daemon daemon{root.path()};
  MqttClient app;
  FileTail log{root.file("log/log.log")};
  const std::string token = "tok-faults-" + std::to_string(monotonic_ns());
};

}  // namespace

// SIGKILL of the broker while motion commands stream in: the watchdog
// brings every output to rest 400 to 500 ms after the last command that got
// through; the daemon reconnects by itself once the broker is back, and
// commands work again. Over all the kills, its thread and descriptor
// counts stay flat.
TEST_F(BrokerFaults, BrokerKilledMidStreamStopsTheMotorsAndRecovers) {
  const int kills = repetitions("CARMASTER_FAULT_KILLS", 20, 8);
  std::vector<int> threads, fds;
  int subscriptions = broker.log_count("\t" + kAppTopic + " (QoS 0)");
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1));
    const int64_t t0 = monotonic_ns();
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      while (streaming.load()) {
        app.publish(kAppTopic, motion(1, 120, tokens()));  // throttle 65: forward
        std::this_thread::sleep_for(20ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + 17 * (k % 5)));
    const std::vector<pid_t> brokers = children_named("mosquitto");
    ASSERT_EQ(brokers.size(), 1u);
    ASSERT_EQ(::kill(brokers[0], SIGKILL), 0);
    const int64_t t_kill = monotonic_ns();
    std::this_thread::sleep_for(100ms);
    streaming.store(false);
    stream.join();

    // The outputs come to rest by themselves.
    StopTiming st;
    wait_until(
        [&] {
          st = stop_timing(daemon.trace(), t0, monotonic_ns());
          return st.rest_ns != 0 && st.at_rest_at_end;
        },
        5s);
    ASSERT_NE(st.last_move_ns, 0) << "no command moved the car before the kill";
    // Commands already in the daemon's socket may still be taken after the
    // kill, but not long after.
    EXPECT_LE(st.last_move_ns, t_kill + 500 * 1000000LL) << "a command moved the car long after the broker died";
    ASSERT_NE(st.rest_ns, 0) << "the outputs did not come to rest";
    EXPECT_TRUE(st.at_rest_at_end);
    EXPECT_GE(ms(st.rest_ns - st.last_move_ns), kStopMinMs);
    EXPECT_LE(ms(st.rest_ns - st.last_move_ns), kStopMaxMs);

    // The broker comes back on the same port; the daemon's own reconnect
    // subscribes again.
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(broker.start());
    subscriptions++;
    ASSERT_TRUE(broker.wait_for_log("\t" + kAppTopic + " (QoS 0)", subscriptions, 20s))
        << "no new subscription after the broker came back";
    app.disconnect();
    ASSERT_TRUE(app.connect(broker, "app"));
    log.mark();
    const int64_t t_back = monotonic_ns();
    ASSERT_TRUE(wait_until(
        [&] {
          app.publish(kAppTopic, motion(1, 120, tokens()));
          return log.wait_for("[DEBUG] valTemp:120", 200ms);
        },
        5s))
        << "commands do not work after the broker came back";
    ASSERT_TRUE(wait_until([&] { return moving_events(daemon.trace(), t_back, monotonic_ns() + 1) > 0; }, 2s));
    threads.push_back(thread_count(daemon.pid()));
    fds.push_back(fd_count(daemon.pid()));
  }
  std::string series;
  for (size_t i = 0; i < threads.size(); ++i)
    series += std::to_string(threads[i]) + "/" + std::to_string(fds[i]) + " ";
  RecordProperty("threads_fds_per_kill", series);
  std::printf("broker kills survived: %d; threads/descriptors after each: %s\n", kills, series.c_str());
  ASSERT_FALSE(threads.empty());
  EXPECT_TRUE(daemon.running());
  // Children the camera thread starts come and go; nothing else may pile up.
  EXPECT_LE(*std::max_element(threads.begin(), threads.end()), threads.front() + 1) << series;
  EXPECT_LE(fds.back(), fds.front() + 2) << series;
  if (fds.size() >= 6) {
    EXPECT_LE(fds[fds.size() - 1], fds[fds.size() / 2] + 2) << series;
  }
}

// 5,000 motion commands a second with a valid token: the daemon keeps up,
// so the last command's effect follows the end of the flood at once rather
// than after a backlog, and the stop comes 400 to 500 ms after it. (A
// sanitizer build runs several times slower; it floods at 1,000 a second,
// which still checks every command's path under the sanitizer.)
TEST_F(BrokerFaults, CommandFloodIsKeptUpWithAndStopsOnTime) {
  const int per_second = kSanitized ? 1000 : 5000;
  const int seconds = repetitions("CARMASTER_FLOOD_SECONDS", 10, 10);
  const int total = per_second * seconds;
  const std::string steady = motion(1, 120, tokens());  // throttle 65
  const std::string last = motion(1, 200, tokens());    // throttle 55
  log.mark();

  const int64_t cpu_before = cpu_ms(daemon.pid());
  const auto begin = std::chrono::steady_clock::now();
  const int64_t t_begin = monotonic_ns();
  int refused = 0;
  for (int i = 0; i < total; ++i) {
    // Five commands in each 1 ms step.
    if (i % 5 == 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * i / per_second));
    if (!app.publish(kAppTopic, i + 1 == total ? last : steady)) refused++;
  }
  const int64_t t_last = monotonic_ns();
  const double sent_seconds = static_cast<double>(t_last - t_begin) / 1e9;
  ASSERT_EQ(refused, 0);
  EXPECT_LT(sent_seconds, seconds + 1.0) << "the test itself could not keep the rate";

  // Until the last command's effect and the stop after it are in the trace.
  std::vector<TraceEvent> trace;
  int64_t t_effect = 0;
  int steady_writes = 0;
  StopTiming st;
  wait_until(
      [&] {
        trace = daemon.trace();
        t_effect = 0;
        steady_writes = 0;
        for (const TraceEvent &e : trace) {
          if (e.t_ns < t_begin || e.op != "pwmWrite" || e.pin != 21) continue;
          if (e.value == 65) steady_writes++;
          if (e.value == 55 && t_effect == 0) t_effect = e.t_ns;
        }
        st = stop_timing(trace, t_begin, monotonic_ns());
        return t_effect != 0 && st.rest_ns != 0;
      },
      10s);
  const int64_t cpu_used = cpu_ms(daemon.pid()) - cpu_before;
  ASSERT_NE(t_effect, 0) << "the last command never took effect";
  const int64_t lag_ms = ms(t_effect - t_last);
  std::printf("flood: %d commands in %.2f s, %d executed before the last, last effect %lld ms after it was sent,"
              " stop %lld ms after the last effect, daemon processor time %lld ms\n",
              total, sent_seconds, steady_writes, static_cast<long long>(lag_ms),
              static_cast<long long>(ms(st.rest_ns - t_effect)), static_cast<long long>(cpu_used));
  RecordProperty("executed", steady_writes + 1);
  RecordProperty("last_effect_lag_ms", static_cast<int>(lag_ms));

  // A daemon that falls behind shows a lag that grows with the flood, seconds
  // by its end; one that keeps up, a few ms. The bound leaves room for a
  // shared machine (and the sanitizer builds' pace).
  EXPECT_LT(lag_ms, kSanitized ? 1000 : 500);
  EXPECT_GE(steady_writes + 1, total * 95 / 100) << "commands were lost";
  EXPECT_EQ(st.last_move_ns, t_effect) << "something moved the car after the last command";
  ASSERT_NE(st.rest_ns, 0);
  EXPECT_GE(ms(st.rest_ns - t_effect), kStopMinMs);
  EXPECT_LE(ms(st.rest_ns - t_effect), kStopMaxMs);
  EXPECT_TRUE(st.at_rest_at_end);
}

namespace {

// The log has no room: the daemon's commands, stop and broker session go
// on. fill() takes the room away once the daemon runs.
void drive_with_full_log(TempDir &root, Daemon &daemon, Broker &broker, const std::string &trace_path,
                         const std::function<void()> &fill) {
  broker.configure(daemon);
  daemon.setenv("CARMASTER_SIM_TRACE", trace_path);
  ASSERT_TRUE(broker.start());
  MqttClient app;
  ASSERT_TRUE(app.connect(broker, "app"));
  const std::string token = "tok-full-" + std::to_string(monotonic_ns());
  auto tokens = [&] { return token_members(token, std::time(nullptr) + 3600); };
  daemon.start();
  auto moved_since = [&](int64_t t) {
    for (const TraceEvent &e : parse_trace(read_file(trace_path)))
      if (e.t_ns >= t && moves(e)) return true;
    return false;
  };
  // Past the stale window a pin command switches pin 5 on.
  int64_t t0 = monotonic_ns();
  ASSERT_TRUE(wait_until(
      [&] {
        app.publish(kAppTopic, pin_command(5, 1, tokens()));
        return wait_until([&] { return moved_since(t0); }, 200ms);
      },
      20s))
      << "the daemon never took a command";
  // The stop switches it off again.
  ASSERT_TRUE(wait_until(
      [&] { return stop_timing(parse_trace(read_file(trace_path)), t0, monotonic_ns()).rest_ns != 0; }, 5s));

  const std::string log_before = read_file(root.file("log/log.log"));
  fill();

  // Commands still move the car, and the watchdog still stops it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    t0 = monotonic_ns();
    ASSERT_TRUE(app.publish(kAppTopic, motion(1, 120, tokens())));
    ASSERT_TRUE(wait_until([&] { return moved_since(t0); }, 3s)) << "a command did not move the car";
    StopTiming st;
    wait_until(
        [&] {
          st = stop_timing(parse_trace(read_file(trace_path)), t0, monotonic_ns());
          return st.rest_ns != 0;
        },
        5s);
    ASSERT_NE(st.rest_ns, 0);
    EXPECT_GE(ms(st.rest_ns - st.last_move_ns), kStopMinMs);
    EXPECT_LE(ms(st.rest_ns - st.last_move_ns), kStopMaxMs);
  }
  EXPECT_TRUE(daemon.running());
  daemon.stop();
  const std::string out = daemon.stdout_text() + daemon.stderr_text() + log_before;
  EXPECT_TRUE(out.find(broker.password("device")) == std::string::npos);
  EXPECT_TRUE(out.find(token) == std::string::npos);
  expect_no_sanitizer_report(daemon.stderr_text());
}

}  // namespace

// The log file moved onto a device that refuses every write with ENOSPC,
// as a full partition does (the log layer reopens a replaced file).
TEST(FullLog, LogFileThatCannotBeWrittenLeavesControlIntact) {
  TempDir root, outside;
  write_file(root.file("Deviceld.txt"), kId + "\n");
  Broker broker;
  Daemon daemon(root.path());
  drive_with_full_log(root, daemon, broker, outside.file("trace.jsonl"), [&] {
    const std::string link = root.file("log/full");
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    ASSERT_EQ(std::rename(link.c_str(), root.file("log/log.log").c_str()), 0);
  });
  // Reading /dev/full never ends: the link goes before the root is removed.
  unlink(root.file("log/log.log").c_str());
}

// The whole install root on a small partition that fills up while the
// daemon runs (needs the right to mount a tmpfs; skipped otherwise).
TEST(FullLog, InstallRootOnAPartitionThatFillsUp) {
  TempDir root, outside;
  if (mount("carmaster-full", root.path().c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{root.path()};
  write_file(root.file("Deviceld.txt"), kId + "\n");
  Broker broker;
  Daemon daemon(root.path());
  daemon.setenv("CARMASTER_FAKE_DIR", outside.file("fake"));
  drive_with_full_log(root, daemon, broker, outside.file("trace.jsonl"), [&] {
    // Fill every byte that is left.
    FILE *f = std::fopen(root.file("filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    FILE *g = std::fopen(root.file("probe").c_str(), "wb");
    const bool full = !g || std::fwrite(block.data(), 1, block.size(), g) < block.size() || std::fflush(g) != 0;
    if (g) std::fclose(g);
    ASSERT_TRUE(full) << "the partition did not fill up";
  });
}
