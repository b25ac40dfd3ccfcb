// ctest-labels: threads e2e
// The real daemon commanded through a real broker on the simulated board:
// the stale window, envelopes, pin and motion bytes, reboot and ID change;
// and the session's faults: a broker that restarts, a broker that is down
// at start, a password the broker refuses.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101E2EMQT01";
const std::string kAppTopic = "app2dev/" + kId;
const std::string kServerTopic = "ser2dev/" + kId;

// Milliseconds of the local time stamp that opens a log line
// ("2026-01-02 03:04:05.678 [WARN] ...").
int64_t stamp_ms(const std::string &line) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  int ms = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000 + ms;
}

std::vector<int64_t> stamps_of(const std::string &log, const std::string &what) {
  std::vector<int64_t> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) out.push_back(stamp_ms(line));
  return out;
}

class MqttE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root.file("Deviceld.txt"), kId + "\n");
    broker.configure(daemon);
  }
  void TearDown() override {
    daemon.stop();
    // Whatever happened, the broker password and the tokens stay out of the log.
    const std::string log = daemon.log_text();
    EXPECT_EQ(log.find(broker.password("device")), std::string::npos) << "broker password in the log";
    for (const std::string &t : tokens) EXPECT_EQ(log.find(t), std::string::npos) << "token in the log";
  }

  std::string token_members() {
    const std::string t = "tok-e2e-" + std::to_string(monotonic_ns());
    tokens.push_back(t);
    return "\"token\":\"" + t + "\",\"token_time\":\"" + std::to_string(std::time(nullptr) + 3600) + "\"";
  }
  std::string pin_command(int pin, const std::string &val) {
    return envelope_json(4, "{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":" + std::to_string(pin) + ",\"val\":" + val +
                                "}," + token_members() + "}");
  }
  bool subscribed(int count, std::chrono::milliseconds timeout) {
    return broker.wait_for_log("\t" + kServerTopic + " (QoS 0)", count, timeout) &&
           broker.log_count("\t" + kAppTopic + " (QoS 0)") >= count;
  }
  // Starts the daemon against the running broker, connects the app and
  // waits until the daemon takes commands (its first seconds are dropped).
  void start_and_wait_ready() {
    ASSERT_TRUE(app.connect(broker, "app"));
    start_sec = std::time(nullptr);
    daemon.start();
    ASSERT_TRUE(subscribed(1, 10s)) << daemon.log_text();
    ASSERT_TRUE(daemon.wait_for_log("[DEBUG] Connected to broker", 2s));
    // Right after the connect the daemon is inside its stale window.
    ASSERT_TRUE(app.publish(kAppTopic, envelope_json(7, "{}")));
    ASSERT_TRUE(daemon.wait_for_log("[WARN] 正在处理过期消息", 3s));
    EXPECT_EQ(daemon.log_text().find("message_type: 7"), std::string::npos);
    // Probe until a message is taken.
    ASSERT_TRUE(wait_until(
        [&] {
          app.publish(kAppTopic, envelope_json(7, "{}"));
          return daemon.wait_for_log("[DEBUG] message_type: 7", 200ms);
        },
        15s));
    ready_sec = std::time(nullptr);
  }
  // Sends a message followed by a marker and returns the log lines the
  // message produced.
  std::string effect_of(const std::string &payload) {
    const std::string marker = "marker-" + std::to_string(++markers);
    const size_t from = daemon.log_text().size();
    EXPECT_TRUE(app.publish(kAppTopic, payload));
    EXPECT_TRUE(app.publish(kAppTopic, envelope_json(2005, "{\"name\":\"" + marker + "\",\"url\":\"-\"}")));
    EXPECT_TRUE(daemon.wait_for_log("Site Name: " + marker + "\n", 5s)) << payload;
    std::string log = daemon.log_text().substr(from);
    return log.substr(0, log.find("message_type: 2005"));
  }
  bool wrote(const std::string &op, int pin, int value, int64_t since_ns) {
    for (const TraceEvent &e : daemon.trace())
      if (e.t_ns >= since_ns && e.op == op && e.pin == pin && e.value == value) return true;
    return false;
  }
  std::vector<FakeCall> fake_calls(const std::string &tool) {
    std::vector<FakeCall> out;
    for (auto &c : parse_fake_calls(read_file(root.file("fake/calls.jsonl"))))
      if (c.tool == tool) out.push_back(c);
    return out;
  }

  // "sudo reboot" runs as the fake tools record it (sudo also starts other
  // programs at start-up).
  int reboots() {
    int n = 0;
    for (const FakeCall &c : fake_calls("sudo"))
      if (c.argv == std::vector<std::string>({"reboot"})) n++;
    return n;
  }

  TempDir root;
  Broker broker;
  Daemon daemon{root.path()};
  MqttClient app;
  std::vector<std::string> tokens;
  int markers = 0;
  time_t start_sec = 0, ready_sec = 0;
};

}  // namespace

TEST_F(MqttE2E, CommandsThroughTheBroker) {
  ASSERT_TRUE(broker.start());
  start_and_wait_ready();
  // The stale window is 4 whole seconds after the start second, which is
  // at or after the moment the daemon was spawned.
  EXPECT_GE(ready_sec, start_sec + 5);
  EXPECT_LE(ready_sec, start_sec + 12);

  // A pin command switches the output.
  int64_t t0 = monotonic_ns();
  std::string log = effect_of(pin_command(5, "1"));
  EXPECT_NE(log.find("[DEBUG] pin:5,1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] 进入引脚控制\n"), std::string::npos);
  EXPECT_TRUE(wrote("digitalWrite", 5, 1, t0));

  // val 2 is on, 256 is off.
  t0 = monotonic_ns();
  EXPECT_NE(effect_of(pin_command(7, "2")).find("pin:7,1"), std::string::npos);
  EXPECT_TRUE(wrote("digitalWrite", 7, 1, t0));
  EXPECT_NE(effect_of(pin_command(7, "256")).find("pin:7,0"), std::string::npos);

  // Envelopes the daemon refuses, accepts in other letter case, or has no
  // handler for.
  log = effect_of(R"({"head":{"message_type":"4"},"body":{}})");
  EXPECT_EQ(log.find("message_type"), std::string::npos) << log;
  EXPECT_EQ(log.find("进入设备接收mqtt"), std::string::npos);
  log = effect_of(R"({"head":{"message_type":2011}})");
  EXPECT_EQ(log.find("message_type"), std::string::npos) << log;
  log = effect_of(R"({"head":{"message_type":7},"body":{}})");
  EXPECT_NE(log.find("[DEBUG] message_type: 7\n"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "\n"), 2) << log;
  EXPECT_NE(log.find("[DEBUG] 进入设备接收mqtt\n"), std::string::npos);
  t0 = monotonic_ns();
  log = effect_of(R"({"HEAD":{"MESSAGE_TYPE":4},"BODY":{"PWM_CTRL":{},"Pin_SetCtrl":{"PIN":6,"VAL":1},)" +
                  token_members() + "}}");
  EXPECT_NE(log.find("pin:6,1"), std::string::npos) << log;
  EXPECT_TRUE(wrote("digitalWrite", 6, 1, t0));

  // Motion bytes: val 300 reaches the drive as 44, mode 1.9 as 1.
  log = effect_of(envelope_json(3, R"({"pwm_ctrl":{"type":1,"mode":1.9,"val":300},"pin_setctrl":{},)" +
                                       token_members() + "}"));
  EXPECT_NE(log.find("[DEBUG] modeTemp:1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] valTemp:44\n"), std::string::npos);
  // Without "pin_setctrl" nothing is driven.
  log = effect_of(envelope_json(3, R"({"pwm_ctrl":{"type":1,"mode":1,"val":50},)" + token_members() + "}"));
  EXPECT_EQ(log.find("typeTemp"), std::string::npos) << log;
  EXPECT_NE(log.find("进入pwm控制"), std::string::npos);

  // Verification requests went out on the bare ID topic; the server topic
  // is a command topic as well.
  MqttClient server;
  ASSERT_TRUE(server.connect(broker, "server"));
  ASSERT_TRUE(server.subscribe(kId));
  ASSERT_TRUE(server.publish(kServerTopic, envelope_json(2006, R"({"status":"0","only_id":"xxxxxxxxxx"})")));
  ASSERT_TRUE(daemon.wait_for_log("获得验证c错误，禁止使用", 3s));
  EXPECT_NE(effect_of(pin_command(5, "0")).find("[WARN] 验证不通过"), std::string::npos);

  // Reboot.
  effect_of(envelope_json(2011, "{}"));
  ASSERT_TRUE(daemon.wait_for_log("[DEBUG] 重启成功", 3s));
  EXPECT_EQ(reboots(), 1);

  // ID change: the old file moves to the backups, the new ID is written.
  effect_of(envelope_json(2002, R"({"id":"AB0202NEWE2E02","date":"202405011230"})"));
  EXPECT_EQ(read_file(root.file("deviceback/Deviceld.txt.202405011230")), kId + "\n");
  EXPECT_EQ(read_file(root.file("Deviceld.txt")), "AB0202NEWE2E02");
  EXPECT_EQ(reboots(), 2);
}

TEST_F(MqttE2E, ReconnectsAndSubscribesAgainAfterTheBrokerRestarts) {
  ASSERT_TRUE(broker.start());
  start_and_wait_ready();
  broker.stop();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(broker.start());
  // The library reconnects by itself (2 s), and the subscriptions are renewed.
  ASSERT_TRUE(subscribed(2, 15s)) << daemon.log_text();
  EXPECT_EQ(count_of(daemon.log_text(), "[DEBUG] Connected to broker"), 2);
  ASSERT_TRUE(app.connect(broker, "app"));
  int64_t t0 = monotonic_ns();
  ASSERT_TRUE(app.publish(kAppTopic, pin_command(5, "1")));
  ASSERT_TRUE(daemon.wait_for_log("pin:5,1", 5s));
  EXPECT_TRUE(wrote("digitalWrite", 5, 1, t0));
}

TEST_F(MqttE2E, AttemptsAreSpacedWhileTheBrokerIsDown) {
  // Nothing listens on the broker's port: every connect is refused at once.
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_log("Failed to connect to broker", 10s)) << daemon.log_text();
  std::this_thread::sleep_for(10500ms);
  const std::string log = daemon.log_text();
  // 2 s, then 4 s: attempts at 0, 2 and 6 s; the next one is due at 14 s.
  const auto attempts = stamps_of(log, "[WARN] Failed to connect to broker: ");
  ASSERT_EQ(attempts.size(), 3u) << log;
  EXPECT_NEAR(attempts[1] - attempts[0], 2000, 400);
  EXPECT_NEAR(attempts[2] - attempts[1], 4000, 500);
  // Each attempt made and destroyed its own client.
  EXPECT_EQ(count_of(log, "[NOTICE] 清理成功"), 3);
}

TEST_F(MqttE2E, RefusedPasswordLogsConnectionFailedAndSubscribesNothing) {
  ASSERT_TRUE(broker.start());
  daemon.setenv("CARMASTER_BROKER_PASSWORD", "not-" + broker.password("device"));
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_log("[FATAL] Connection failed", 10s)) << daemon.log_text();
  ASSERT_TRUE(daemon.wait_for_stderr("Connection failed with code ", 2s));
  // Refused attempts are spaced like failed connects: a second one after
  // 2 s, not a flood.
  ASSERT_TRUE(wait_until([&] { return count_of(daemon.log_text(), "[FATAL] Connection failed") >= 2; }, 10s))
      << daemon.log_text();
  const std::string log = daemon.log_text();
  EXPECT_EQ(broker.log_count("\t" + kAppTopic), 0);
  EXPECT_EQ(broker.log_count("\t" + kServerTopic), 0);
  EXPECT_EQ(log.find("Connected to broker"), std::string::npos);
  const auto refusals = stamps_of(log, "[FATAL] Connection failed");
  EXPECT_NEAR(refusals[1] - refusals[0], 2000, 400);
  EXPECT_EQ(log.find("not-" + broker.password("device")), std::string::npos);
}
