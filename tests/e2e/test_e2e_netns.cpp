// ctest-labels: e2e
// The real daemon and a real broker on two hosts of a network the test
// builds (tests/e2e/netlab.h): the daemon in one network namespace, the
// broker, the app and the server in another, a wire between them that the
// test cuts silently or makes slow and lossy. The app streams forward
// commands at 10 Hz throughout, as a driver holding the stick does.
//
// In ctest: one 5 s partition, and 200 +- 50 ms delay with 5 % loss for
// 10 s. The long repetitions (partitions of 5, 30 and 150 s, twenty
// partitions in a row, several delay runs) are the DISABLED_Figure cases,
// run by scripts/net-figures for docs/reliability.md.
//
// Skipped, with the reason, where network namespaces cannot be made (not
// root, tools missing).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fault_support.h"
#include "mqtt_client.h"
#include "netlab.h"
#include "test_support.h"

using namespace testsupport;
using namespace faults;
using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101NETLAB01";
const std::string kAppTopic = "app2dev/" + kId;
constexpr int kThrottle = 21;
constexpr int kRestDuty = 75;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The watchdog stops 400 to 500 ms after the last command; the bounds
// leave room for a loaded machine, more in the slower sanitizer builds.
constexpr int64_t kStopMinMs = 350;
constexpr int64_t kStopMaxMs = kSanitized ? 750 : 600;

int64_t ms(int64_t ns) { return ns / 1000000; }
constexpr int64_t kNsPerMs = 1000000;

// Forward commands every 100 ms; command n asks for val 50 + n % 151, so
// each one is a throttle write (the forward bands are 50..200) and its val
// tells it from its neighbours. The publish time of each is kept.
class CommandStream {
 public:
  static int val_of(size_t n) { return 50 + static_cast<int>(n % 151); }

  void start(MqttClient &app, const std::string &token) {
    running_ = true;
    thread_ = std::thread([this, &app, token] {
      auto next = std::chrono::steady_clock::now();
      // The places go on from where the last run of the stream ended.
      for (size_t n = sent_ns().size(); running_.load(); ++n) {
        const std::string cmd = motion(1, val_of(n), token_members(token, std::time(nullptr) + 3600));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_ns_.push_back(monotonic_ns());
        }
        app.publish(kAppTopic, cmd);
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int64_t> sent_ns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_ns_;
  }
  ~CommandStream() { stop(); }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int64_t> sent_ns_;
};

// A command the daemon executed: its val (the daemon's log, one line per
// motion command) and the time of its throttle write (the GPIO trace), the
// n-th of each belonging together.
struct Executed {
  int val = 0;
  int64_t t_ns = 0;
  long place = -1;  // its index in the stream
};

std::vector<Executed> executed_commands(const Daemon &daemon) {
  std::vector<int> vals;
  const std::string log = daemon.log_text();
  for (size_t at = log.find("valTemp:"); at != std::string::npos; at = log.find("valTemp:", at + 8))
    vals.push_back(std::atoi(log.c_str() + at + 8));
  std::vector<Executed> out;
  size_t k = 0;
  for (const TraceEvent &e : daemon.trace()) {
    if (e.op != "pwmWrite" || e.pin != kThrottle || e.value == kRestDuty) continue;
    if (k >= vals.size()) break;
    out.push_back({vals[k++], e.t_ns, -1});
  }
  return out;
}

// Places each executed command in the stream. Vals repeat every 151
// commands; what decides is order and time: one connection delivers in
// order, nothing runs before it was published, and a connection made at
// time T carries nothing published well before T (sessions_ns: when the
// test saw the daemon subscribe anew).
void place_in_stream(std::vector<Executed> &ex, const std::vector<int64_t> &sent,
                     const std::vector<int64_t> &sessions_ns) {
  long last = -1;
  size_t session = 0;
  for (Executed &e : ex) {
    int64_t not_before = INT64_MIN;
    while (session < sessions_ns.size() && sessions_ns[session] <= e.t_ns)
      not_before = sessions_ns[session++] - 2000 * kNsPerMs;
    long i = last + 1;
    while (i < static_cast<long>(sent.size()) && sent[i] <= e.t_ns &&
           (CommandStream::val_of(i) != e.val || sent[i] < not_before))
      ++i;
    if (i < static_cast<long>(sent.size()) && sent[i] <= e.t_ns && CommandStream::val_of(i) == e.val) {
      e.place = i;
      last = i;
    }
  }
}

// Every stop between from_ns and to_ns: the time from the last move to
// the rest that followed; faults lists each rest outside the window and
// each pause between two moves longer than the window without a rest.
struct Stops {
  std::vector<int64_t> stop_ms;
  std::vector<std::string> faults;
};
Stops check_stops(const std::vector<TraceEvent> &trace, int64_t from_ns, int64_t to_ns) {
  Stops s;
  CarState state;
  int64_t last_move = 0;
  bool rested = true;
  for (const TraceEvent &e : trace) {
    if (e.t_ns >= to_ns) break;
    state.apply(e);
    if (e.t_ns < from_ns) continue;
    if (moves(e)) {
      if (last_move != 0 && !rested && ms(e.t_ns - last_move) > kStopMaxMs)
        s.faults.push_back("moving for " + std::to_string(ms(e.t_ns - last_move)) + " ms without a command");
      last_move = e.t_ns;
      rested = false;
    } else if (last_move != 0 && !rested && state.at_rest()) {
      rested = true;
      const int64_t gap = ms(e.t_ns - last_move);
      s.stop_ms.push_back(gap);
      if (gap < kStopMinMs || gap > kStopMaxMs) s.faults.push_back("stop " + std::to_string(gap) + " ms after a command");
    }
  }
  return s;
}

std::string min_max(std::vector<int64_t> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  return std::to_string(v.front()) + "-" + std::to_string(v.back());
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lines of a log about the broker session whose time (local, "YYYY-MM-DD
// HH:MM:SS[.mmm]" at the start, with a 'T' or a blank between date and
// time) falls in [from_ms, to_ms), each as its offset from from_ms in
// seconds and its text after the stamp; runs of the same text are one entry
// with a count; debug lines other than "Connected to broker" are left out.
// Reads what the daemon's and the broker's logs say about a
// dead link and its rebuild.
std::string session_timeline(const std::string &log, int64_t from_ms, int64_t to_ms,
                             const std::vector<std::string> &wanted) {
  std::string out, last_text;
  int repeats = 0;
  auto flush = [&] {
    if (repeats > 1) out += " (x" + std::to_string(repeats) + ")";
    repeats = 0;
  };
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    bool match = false;
    for (const std::string &w : wanted) match = match || line.find(w) != std::string::npos;
    // Of the daemon's debug lines only the one naming a new session.
    if (line.find("[DEBUG]") != std::string::npos && line.find("Connected to broker") == std::string::npos)
      match = false;
    if (!match || line.size() < 20) continue;
    std::tm tm{};
    int msec = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d%*c%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
      continue;
    size_t text_at = 19;
    if (line[19] == '.') {
      msec = std::atoi(line.c_str() + 20);
      text_at = 23;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const int64_t t = static_cast<int64_t>(std::mktime(&tm)) * 1000 + msec;
    if (t < from_ms || t >= to_ms) continue;
    std::string text = line.substr(std::min(text_at, line.size()));
    while (!text.empty() && (text[0] == ' ' || text[0] == ':')) text.erase(0, 1);
    if (text == last_text) {
      repeats++;
      continue;
    }
    flush();
    char when[32];
    std::snprintf(when, sizeof when, "%+.1f s ", static_cast<double>(t - from_ms) / 1000.0);
    out += (out.empty() ? "" : "; ") + std::string(when) + text;
    last_text = text;
    repeats = 1;
  }
  flush();
  return out.empty() ? "-" : out;
}

// What one partition did to the daemon.
struct PartitionRun {
  int64_t stop_ms = -1;           // last command that arrived before the cut -> outputs at rest
  int moves_while_cut = 0;        // moving writes between that rest and the heal
  int64_t heartbeat_back_ms = -1; // heal -> the server receives a heartbeat
  int64_t commands_back_ms = -1;  // heal -> a command published after the heal moves the car
  int64_t resubscribed_ms = -1;   // heal -> the daemon subscribes anew (-1: the old connection resumed)
  int late_commands = 0;          // published before the heal, executed after it
  int64_t oldest_late_ms = -1;    // the oldest of them: publish -> throttle write
  int lost_commands = 0;          // published before the heal, never executed
  int64_t final_stop_ms = -1;     // after the stream paused
  int threads = 0, fds = 0;
  std::string daemon_session;  // the daemon's log on its session, from the cut on
  std::string broker_session;  // the broker's log on the device's connection

  std::string line(int cut_s) const {
    std::ostringstream o;
    o << "partition " << cut_s << " s: stop " << stop_ms << " ms, moves while cut " << moves_while_cut
      << ", heartbeat back " << heartbeat_back_ms << " ms, commands back " << commands_back_ms
      << " ms, resubscribed " << (resubscribed_ms < 0 ? std::string("no (connection resumed)")
                                                      : std::to_string(resubscribed_ms) + " ms")
      << ", late commands " << late_commands << " (oldest " << oldest_late_ms << " ms), lost " << lost_commands
      << ", stop after stream " << final_stop_ms << " ms, threads/fds " << threads << "/" << fds
      << "\n  daemon from the cut: " << daemon_session << "\n  broker from the cut: " << broker_session;
    return o.str();
  }
};

// The device's namespace and the broker's, the daemon on the car 0101 in
// the first, the broker with the app and the server (subscribed to the
// heartbeat topic) in the second. The test's own thread stays in the
// broker's namespace.
class NetFaults : public ::testing::Test {
 protected:
  void build(const netlab::Shaping *shaping, std::chrono::milliseconds ready_timeout) {
    const std::string why = lab.up(shaping);
    if (!why.empty()) GTEST_SKIP() << "network lab unavailable: " << why;
    broker_side.emplace(lab.broker_ns());
    ASSERT_TRUE(broker_side->entered());
    write_file(root.file("Deviceld.txt"), kId + "\n");
    broker.listen_also(netlab::kBrokerAddress);
    broker.configure(daemon);
    daemon.setenv("CARMASTER_BROKER_HOST", netlab::kBrokerAddress);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(app.connect(broker, "app"));
    ASSERT_TRUE(server.connect(broker, "server"));
    ASSERT_TRUE(server.subscribe(kId));
    {
      netlab::NetLab::Inside device_side(lab.device_ns());
      ASSERT_TRUE(device_side.entered());
      daemon.start();
    }
    ASSERT_TRUE(wait_ready(app, kAppTopic, log, ready_timeout)) << "the daemon never took a command";
    started = true;
  }
  bool ready() const { return started && !HasFatalFailure() && !IsSkipped(); }

  void TearDown() override {
    stream.stop();
    if (!started) return;
    daemon.stop();
    const std::string out = read_file(root.file("log/log.log")) + daemon.stdout_text() + daemon.stderr_text();
    EXPECT_TRUE(out.find(broker.password("device")) == std::string::npos) << "broker password in the output";
    EXPECT_TRUE(out.find(token) == std::string::npos) << "token in the output";
    expect_no_sanitizer_report(daemon.stderr_text());
  }

  int subscriptions() const { return broker.log_count("\t" + kAppTopic + " (QoS 0)"); }

  // Cuts the wire for cut while the stream runs, heals it and waits
  // (bounded) until heartbeats and commands are back; then pauses the
  // stream until the car rests and starts it again.
  PartitionRun partition(std::chrono::seconds cut) {
    PartitionRun r;
    const int subs_before = subscriptions();
    std::this_thread::sleep_for(2s);  // the car moving under the stream
    const int64_t t_cut = monotonic_ns(), wall_cut = wall_ms();
    EXPECT_TRUE(lab.partition());
    std::this_thread::sleep_for(cut);
    EXPECT_TRUE(lab.heal());
    const int64_t t_heal = monotonic_ns();

    // Back: a heartbeat arrives, a command sent after the heal runs.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(cut) + 200s;
    int64_t previous_look = t_heal;
    const bool back = wait_until(
        [&] {
          const int64_t look = monotonic_ns();
          if (r.resubscribed_ms < 0 && subscriptions() > subs_before) {
            r.resubscribed_ms = ms(look - t_heal);
            // The new session began after the previous look found none.
            sessions_ns.push_back(previous_look);
          }
          previous_look = look;
          if (r.heartbeat_back_ms < 0) {
            for (const Message &m : server.messages(kId))
              if (m.t_ns > t_heal && has_type(1)(m)) {
                r.heartbeat_back_ms = ms(m.t_ns - t_heal);
                break;
              }
          }
          if (r.commands_back_ms < 0) {
            std::vector<Executed> ex = executed_commands(daemon);
            const std::vector<int64_t> sent = stream.sent_ns();
            place_in_stream(ex, sent, sessions_ns);
            for (const Executed &e : ex)
              if (e.place >= 0 && sent[e.place] > t_heal) {
                r.commands_back_ms = ms(e.t_ns - t_heal);
                break;
              }
          }
          std::this_thread::sleep_for(200ms);
          return r.heartbeat_back_ms >= 0 && r.commands_back_ms >= 0;
        },
        bound);
    EXPECT_TRUE(back) << "after the heal: heartbeat " << r.heartbeat_back_ms << " ms, commands "
                      << r.commands_back_ms << " ms";

    // Pause the stream: the car comes to rest by itself.
    stream.stop();
    std::this_thread::sleep_for(1s);
    const int64_t t_end = monotonic_ns();
    const std::vector<TraceEvent> trace = daemon.trace();
    const StopTiming cut_stop = stop_timing(trace, t_cut - 1000 * kNsPerMs, t_heal);
    if (cut_stop.last_move_ns != 0 && cut_stop.rest_ns != 0) {
      r.stop_ms = ms(cut_stop.rest_ns - cut_stop.last_move_ns);
      r.moves_while_cut = moving_events(trace, cut_stop.rest_ns + 1, t_heal);
    }
    const StopTiming end_stop = stop_timing(trace, t_heal, t_end);
    if (end_stop.last_move_ns != 0 && end_stop.rest_ns != 0) r.final_stop_ms = ms(end_stop.rest_ns - end_stop.last_move_ns);
    EXPECT_TRUE(end_stop.at_rest_at_end);

    std::vector<Executed> ex = executed_commands(daemon);
    const std::vector<int64_t> sent = stream.sent_ns();
    place_in_stream(ex, sent, sessions_ns);
    long first_cut = -1, last_before_heal = -1;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (first_cut < 0 && sent[i] >= t_cut) first_cut = static_cast<long>(i);
      if (sent[i] < t_heal) last_before_heal = static_cast<long>(i);
    }
    std::vector<bool> ran(sent.size(), false);
    long previous = -1;
    for (const Executed &e : ex) {
      if (e.place < 0) continue;
      EXPECT_GT(e.place, previous) << "a command ran out of order";
      previous = e.place;
      ran[e.place] = true;
      if (e.t_ns > t_heal && sent[e.place] < t_heal) {
        r.late_commands++;
        r.oldest_late_ms = std::max(r.oldest_late_ms, ms(e.t_ns - sent[e.place]));
      }
    }
    for (long i = std::max(first_cut, 0L); i <= last_before_heal; ++i)
      if (!ran[i]) r.lost_commands++;
    r.threads = thread_count(daemon.pid());
    r.fds = fd_count(daemon.pid());
    r.daemon_session = session_timeline(daemon.log_text(), wall_cut, wall_ms(),
                                        {"broker", "mqtt", "MQTT", "清理成功"});
    // The broker's stamps are whole seconds: from the second of the cut.
    r.broker_session = session_timeline(broker.log_text(), wall_cut / 1000 * 1000, wall_ms(),
                                        {"exceeded timeout", "from " + std::string(netlab::kDeviceAddress),
                                         "Socket error", "disconnected"});
    stream.start(app, token);
    return r;
  }

  void expect_sound(const PartitionRun &r) {
    EXPECT_GE(r.stop_ms, kStopMinMs) << "the car did not stop, or too early, after the link went silent";
    EXPECT_LE(r.stop_ms, kStopMaxMs);
    EXPECT_EQ(r.moves_while_cut, 0) << "the car moved while nothing could arrive";
    EXPECT_GE(r.final_stop_ms, kStopMinMs);
    EXPECT_LE(r.final_stop_ms, kStopMaxMs);
    EXPECT_TRUE(daemon.running());
  }
  // Past twice the keep-alive the daemon's library gives the silent link up
  // by itself, and the log says why.
  void expect_keepalive_noticed(const PartitionRun &r, int cut_s) {
    if (cut_s < 125) return;
    EXPECT_NE(r.daemon_session.find("broker session lost: no answer from the broker within the keep-alive"),
              std::string::npos)
        << r.daemon_session;
  }

  netlab::NetLab lab;
  TempDir root;
  Broker broker;
  Daemon daemon{root.path()};
  MqttClient app, server;
  FileTail log{root.file("log/log.log")};
  CommandStream stream;
  std::vector<int64_t> sessions_ns;
  const std::string token = "tok-netlab-" + std::to_string(monotonic_ns());
  bool started = false;
  std::optional<netlab::NetLab::Inside> broker_side;  // first to go: the thread leaves before the lab does
};

int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::vector<int> env_list(const char *name, const std::vector<int> &fallback) {
  const char *v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::vector<int> out;
  std::stringstream in(v);
  std::string item;
  while (std::getline(in, item, ','))
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  return out.empty() ? fallback : out;
}

// Commands through a wire with delay, jitter and loss: every one executed,
// in the order sent, and every stop inside the window after the command
// before it. Returns the publish-to-write latencies.
std::vector<int64_t> stream_through_shaped_wire(CommandStream &stream, MqttClient &app, const std::string &token,
                                                const Daemon &daemon, int commands) {
  const size_t before = stream.sent_ns().size();
  const int64_t t_begin = monotonic_ns();
  stream.start(app, token);
  EXPECT_TRUE(wait_until([&] { return stream.sent_ns().size() >= before + static_cast<size_t>(commands); },
                         std::chrono::milliseconds(200 * commands + 10000)));
  stream.stop();
  const std::vector<int64_t> sent = stream.sent_ns();
  std::vector<Executed> ex;
  // Retransmissions may hold the last commands back for seconds.
  EXPECT_TRUE(wait_until(
      [&] {
        ex = executed_commands(daemon);
        return ex.size() >= sent.size();
      },
      30s))
      << ex.size() << " of " << sent.size() << " commands executed";
  std::this_thread::sleep_for(1s);
  place_in_stream(ex, sent, {});
  std::vector<int64_t> latency;
  long previous = static_cast<long>(before) - 1;
  bool in_order = true;
  for (const Executed &e : ex) {
    if (e.t_ns < t_begin) continue;
    EXPECT_EQ(e.place, previous + 1) << "command " << previous + 1 << " missing or out of order";
    in_order = in_order && e.place == previous + 1;
    previous = e.place;
    if (e.place >= 0) latency.push_back(ms(e.t_ns - sent[e.place]));
  }
  EXPECT_EQ(previous, static_cast<long>(sent.size()) - 1) << "the last commands never ran";
  const Stops stops = check_stops(daemon.trace(), t_begin, monotonic_ns());
  for (const std::string &f : stops.faults) ADD_FAILURE() << f;
  std::sort(latency.begin(), latency.end());
  in_order = in_order && previous == static_cast<long>(sent.size()) - 1;
  std::printf("delay run: %d commands, %s; latency publish->write min/median/p95/max %s ms; stops %zu (%s ms)\n",
              commands, in_order ? "all executed in order" : "NOT all executed in order",
              latency.empty() ? "-"
                              : (std::to_string(latency.front()) + "/" + std::to_string(latency[latency.size() / 2]) +
                                 "/" + std::to_string(latency[latency.size() * 95 / 100]) + "/" +
                                 std::to_string(latency.back()))
                                    .c_str(),
              stops.stop_ms.size(), min_max(stops.stop_ms).c_str());
  return latency;
}

const netlab::Shaping kSlowLossyWire{200, 50, 5};

}  // namespace

// A 5 s silent partition under the 10 Hz stream: the watchdog brings the
// car to rest 400 to 500 ms after the last command that arrived, nothing
// moves while the wire is cut, and after the heal heartbeats and new
// commands come back by themselves, commands in the order sent.
TEST_F(NetFaults, SilentPartitionStopsTheCarAndTheSessionComesBack) {
  build(nullptr, 20s);
  if (!ready()) return;
  stream.start(app, token);
  const PartitionRun r = partition(5s);
  std::printf("%s\n", r.line(5).c_str());
  RecordProperty("partition_5s", r.line(5));
  expect_sound(r);
}

// 200 +- 50 ms each way and 5 % loss: every command executed once, in the
// order sent, and the car rests within the window whenever the commands
// stall longer than it.
TEST_F(NetFaults, DelayAndLossKeepTheOrderAndTheStopWindow) {
  build(&kSlowLossyWire, 60s);
  if (!ready()) return;
  stream_through_shaped_wire(stream, app, token, daemon, 100);
  EXPECT_TRUE(daemon.running());
}

// ---- figures (scripts/net-figures) ----------------------------------------

// Partitions of CARMASTER_NET_PARTITIONS seconds (5,30,150), each
// CARMASTER_NET_REPEATS times (3), one daemon throughout.
TEST_F(NetFaults, DISABLED_FigurePartitions) {
  build(nullptr, 20s);
  if (!ready()) return;
  const std::vector<int> cuts = env_list("CARMASTER_NET_PARTITIONS", {5, 30, 150});
  const int repeats = env_int("CARMASTER_NET_REPEATS", 3);
  stream.start(app, token);
  for (int rep = 0; rep < repeats; ++rep)
    for (int cut : cuts) {
      SCOPED_TRACE("partition " + std::to_string(cut) + " s, run " + std::to_string(rep + 1));
      const PartitionRun r = partition(std::chrono::seconds(cut));
      std::printf("run %d %s\n", rep + 1, r.line(cut).c_str());
      std::fflush(stdout);
      expect_sound(r);
      expect_keepalive_noticed(r, cut);
    }
}

// CARMASTER_NET_CUTS partitions (20) of CARMASTER_NET_CUT_S seconds (5) in
// a row: the daemon's threads and descriptors stay flat.
TEST_F(NetFaults, DISABLED_FigureRepeatedPartitionsLeaveThreadsAndDescriptorsFlat) {
  build(nullptr, 20s);
  if (!ready()) return;
  const int cuts = env_int("CARMASTER_NET_CUTS", 20);
  const int cut_s = env_int("CARMASTER_NET_CUT_S", 5);
  const int threads0 = thread_count(daemon.pid()), fds0 = fd_count(daemon.pid());
  std::vector<int> threads, fds;
  stream.start(app, token);
  for (int k = 0; k < cuts; ++k) {
    SCOPED_TRACE("partition " + std::to_string(k + 1));
    const PartitionRun r = partition(std::chrono::seconds(cut_s));
    std::printf("cut %d %s\n", k + 1, r.line(cut_s).c_str());
    std::fflush(stdout);
    expect_sound(r);
    threads.push_back(r.threads);
    fds.push_back(r.fds);
  }
  std::string series;
  for (size_t i = 0; i < threads.size(); ++i) series += std::to_string(threads[i]) + "/" + std::to_string(fds[i]) + " ";
  std::printf("threads/descriptors before: %d/%d; after each partition: %s\n", threads0, fds0, series.c_str());
  ASSERT_FALSE(threads.empty());
  // Children the camera thread starts come and go; nothing else may pile up.
  EXPECT_LE(*std::max_element(threads.begin(), threads.end()), threads.front() + 1) << series;
  EXPECT_LE(fds.back(), fds.front() + 2) << series;
}

// CARMASTER_NET_REPEATS runs (3) of CARMASTER_NET_COMMANDS commands (300)
// through the slow, lossy wire.
TEST_F(NetFaults, DISABLED_FigureDelayAndLoss) {
  build(&kSlowLossyWire, 60s);
  if (!ready()) return;
  const int repeats = env_int("CARMASTER_NET_REPEATS", 3);
  const int commands = env_int("CARMASTER_NET_COMMANDS", 300);
  for (int rep = 0; rep < repeats; ++rep) {
    SCOPED_TRACE("run " + std::to_string(rep + 1));
    stream_through_shaped_wire(stream, app, token, daemon, commands);
    std::fflush(stdout);
  }
}
