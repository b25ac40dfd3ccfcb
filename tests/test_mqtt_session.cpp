// ctest-labels: threads unit
// The broker session run in-process against a real broker: authorization
// scenarios as the app and the server see them, the pauses between failed
// connection attempts, and publishers racing the session's teardown.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "mqtt.h"
#include "mqtt_client.h"
#include "mqtt_verify.h"
#include "publish.h"
#include "seams.h"
#include "sim_board.h"
#include "test_support.h"
#include "thread_main.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char kId[] = "AB0101TEST0001";

std::string json_member(const std::string &payload, const char *outer, const char *inner) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(payload.c_str()), cJSON_Delete);
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), outer), inner);
  return cJSON_IsString(v) ? v->valuestring : "";
}

// The retry pauses the session asked for, each shortened to a few ms.
std::mutex pauses_mutex;
std::vector<long> pauses;
void record_pause(long ms) {
  {
    std::lock_guard<std::mutex> lock(pauses_mutex);
    pauses.push_back(ms);
  }
  mqtt_retry_sleep(5);
}
std::vector<long> recorded_pauses() {
  std::lock_guard<std::mutex> lock(pauses_mutex);
  return pauses;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    root.open_log();
    sim::sim_reset();
    write_file(root.file("Deviceld.txt"), std::string(kId) + "\n");
    ASSERT_EQ(Device_File_Init(), 0);
    gStart = static_cast<int64_t>(std::time(nullptr)) - 10;  // past the stale window
    secret_key.clear();
    secret_key_index = true;
    service_verify = true;
    gverify_index = 0;
    only_id_middle[0] = '\0';
    {
      MutexLock lock(gverify_mutex);
      gverify_count = 12000 + 800;
    }
    broker.configure(root.env());
    {
      std::lock_guard<std::mutex> lock(pauses_mutex);
      pauses.clear();
    }
  }
  void TearDown() override {
    stop_session();
    seams_reset();
  }

  void start_session() { session = std::thread(mqtt_session_run); }
  void stop_session() {
    if (!session.joinable()) return;
    mqtt_session_stop();
    session.join();
  }
  // Both command topics subscribed (count times in all).
  bool subscribed(int count = 1, std::chrono::milliseconds timeout = 5000ms) {
    return broker.wait_for_log(std::string("\tser2dev/") + kId + " (QoS 0)", count, timeout) &&
           broker.log_count(std::string("\tapp2dev/") + kId + " (QoS 0)") >= count;
  }
  void connect_peers() {
    ASSERT_TRUE(app.connect(broker, "app"));
    ASSERT_TRUE(server.connect(broker, "server"));
    ASSERT_TRUE(server.subscribe(kId));
  }
  int log_count(const std::string &what) const { return count_of(root.log_text(), what); }
  bool wait_log_count(const std::string &what, int count) const {
    return wait_until([&] { return log_count(what) >= count; }, 5000ms);
  }

  TestRoot root;
  Broker broker;
  MqttClient app, server;
  std::thread session;
};

}  // namespace

// ---- authorization through the broker ------------------------------------

namespace {

struct Step {
  enum Kind { Command, CommandWithoutExpiry, Verdict, VerdictStatusOnly, Elapse, Refresh } kind;
  const char *token = "";     // Command: which token (A, B, ...)
  int64_t expires_in = 3600;  // Command: seconds from now
  bool executed = false;      // Command: the output switched
  int requests = 0;           // 3006 requests the server has seen after this step
  const char *status = "1";   // Verdict
  bool for_last = true;       // Verdict: the last request's identifier or another
  int ticks = 0;              // Elapse: gverify_count as the tick thread would leave it
};

Step cmd(const char *token, bool executed, int requests, int64_t expires_in = 3600) {
  Step s{Step::Command};
  s.token = token;
  s.executed = executed;
  s.requests = requests;
  s.expires_in = expires_in;
  return s;
}
Step cmd_without_expiry(const char *token, int requests) {
  Step s = cmd(token, false, requests);
  s.kind = Step::CommandWithoutExpiry;
  return s;
}
Step verdict(const char *status, bool for_last = true) {
  Step s{Step::Verdict};
  s.status = status;
  s.for_last = for_last;
  return s;
}
Step verdict_status_only() { return Step{Step::VerdictStatusOnly}; }
Step elapse(int ticks) {
  Step s{Step::Elapse};
  s.ticks = ticks;
  return s;
}
Step refresh() { return Step{Step::Refresh}; }

struct Scenario {
  const char *name;
  std::vector<Step> steps;
  const char *log_line = nullptr;  // a line the run must have logged
};

const Scenario kScenarios[] = {
    {"FirstTokenExecutedWithOneRequest", {cmd("A", true, 1)}},
    {"SameTokenTenSecondsLaterNoRequestSixtyOneSecondsLaterOne",
     {cmd("A", true, 1), elapse(2000), cmd("A", true, 1), elapse(12200), cmd("A", true, 2)}},
    {"ExpiryEqualToNowRefused", {cmd("A", false, 0, 0)}, "[DEBUG] gverify_index= 1 "},
    {"ChangedTokenRequestsAtOnce", {cmd("A", true, 1), elapse(100), cmd("B", true, 2)}, "[NOTICE] topic不同，验证完成"},
    {"RefusalBlocksUntilTheLastRequestIsConfirmed",
     {cmd("A", true, 1), verdict("0"), cmd("A", false, 1), cmd("B", false, 2), verdict("1"), cmd("B", true, 2)}},
    {"VerdictForAnotherRequestRefuses", {cmd("A", true, 1), verdict("1", false), cmd("A", false, 1)},
     "[DEBUG] 获得验证c错误，禁止使用"},
    {"VerdictWithOnlyStatusRefuses", {cmd("A", true, 1), verdict_status_only(), cmd("A", false, 1)},
     "[DEBUG] 验证为空"},
    {"MissingExpiryRefusedTokenKeptNoRequest",
     {cmd("A", true, 1), elapse(100), cmd_without_expiry("B", 1), cmd("A", true, 1)}},
    {"CameraRefreshWithoutTokenIsNotGated", {cmd("A", true, 1), verdict("0"), refresh(), cmd("A", false, 1)}},
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class Authorization : public Session, public ::testing::WithParamInterface<Scenario> {
 protected:
  std::string token(const char *name) const { return std::string("tok-") + name + "-" + salt; }
  std::string salt = std::to_string(sim::sim_now_ns());
};

}  // namespace

TEST_P(Authorization, ThroughTheBroker) {
  ASSERT_TRUE(broker.start());
  connect_peers();
  start_session();
  ASSERT_TRUE(subscribed());
  const std::string app_topic = std::string("app2dev/") + kId;
  const std::string server_topic = std::string("ser2dev/") + kId;
  int commands = 0, verdicts = 0, refreshes = 0;
  std::vector<std::string> tokens_sent;

  for (const Step &s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(&s - GetParam().steps.data()));
    switch (s.kind) {
      case Step::Command:
      case Step::CommandWithoutExpiry: {
        pin_value(5, 0);
        std::string body = "{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":5,\"val\":1},\"token\":\"" + token(s.token) + "\"";
        if (s.kind == Step::Command)
          body += ",\"token_time\":\"" + std::to_string(std::time(nullptr) + s.expires_in) + "\"";
        body += "}";
        tokens_sent.push_back(token(s.token));
        ASSERT_TRUE(app.publish(app_topic, envelope_json(4, body)));
        ASSERT_TRUE(wait_log_count("[DEBUG] 进入引脚控制", ++commands));
        EXPECT_EQ(sim::sim_pin(5).level == 1, s.executed);
        if (s.requests > 0) {
          Message m;
          ASSERT_TRUE(wait_until([&] { return server.count(kId, has_type(3006)) >= size_t(s.requests); }, 3000ms));
        }
        std::this_thread::sleep_for(100ms);  // room for a request that should not come
        EXPECT_EQ(server.count(kId, has_type(3006)), size_t(s.requests));
        break;
      }
      case Step::Verdict:
      case Step::VerdictStatusOnly: {
        auto requests = server.messages(kId);
        ASSERT_FALSE(requests.empty());
        std::string id = s.for_last ? json_member(requests.back().payload, "body", "only_id") : "0123456789";
        std::string body = s.kind == Step::Verdict
                               ? std::string("{\"status\":\"") + s.status + "\",\"only_id\":\"" + id + "\"}"
                               : std::string("{\"status\":\"1\"}");
        ASSERT_TRUE(server.publish(server_topic, envelope_json(2006, body)));
        ASSERT_TRUE(wait_log_count("[DEBUG] 进入消息为2006验证", ++verdicts));
        break;
      }
      case Step::Elapse: {
        MutexLock lock(gverify_mutex);
        gverify_count = s.ticks;
        break;
      }
      case Step::Refresh: {
        const int refused = log_count("验证不通过");
        ASSERT_TRUE(app.publish(app_topic, envelope_json(2012, "{}")));
        ASSERT_TRUE(wait_log_count("[DEBUG] 刷新成功", ++refreshes));
        EXPECT_EQ(log_count("验证不通过"), refused);
        break;
      }
    }
  }

  // Every request is well formed, on the bare ID topic, for the token of
  // the command that caused it.
  for (const Message &m : server.messages(kId)) {
    EXPECT_EQ(m.payload.find("{\"body\":{\"data\":\"tok-"), 0u) << m.payload;
    EXPECT_EQ(json_member(m.payload, "body", "only_id").size(), 10u);
    EXPECT_EQ(m.qos, 0);
    EXPECT_FALSE(m.retain);
  }
  const std::string log = root.log_text();
  if (GetParam().log_line) {
    EXPECT_NE(log.find(GetParam().log_line), std::string::npos);
  }
  for (const std::string &t : tokens_sent) EXPECT_EQ(log.find(t), std::string::npos) << "token in the log";
  EXPECT_EQ(log.find(broker.password("device")), std::string::npos) << "password in the log";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Authorization, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return info.param.name; });

// ---- pauses between failed connection attempts --------------------------

TEST_F(Session, FailedAttemptsBackOffAndStartOverAfterAConnect) {
  seams.retry_pause = record_pause;
  start_session();  // the broker is not running: every connect is refused
  ASSERT_TRUE(wait_until([] { return recorded_pauses().size() >= 6; }, 5000ms));
  const std::vector<long> all = recorded_pauses();
  const std::vector<long> first(all.begin(), all.begin() + 6);
  EXPECT_EQ(first, (std::vector<long>{2000, 4000, 8000, 10000, 10000, 10000}));
  // Each attempt is a new client: a warning and a clean-up per attempt.
  EXPECT_GE(log_count("[WARN] Failed to connect to broker: "), 6);
  EXPECT_GE(log_count("[NOTICE] 清理成功"), 6);

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(subscribed());
  EXPECT_EQ(grc.load(), 0);
  const size_t before = recorded_pauses().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(recorded_pauses().size(), before + 1);  // at most the one that was running

  // The broker comes back refusing our password: its refusals end the
  // loop; the series starts again at 2 s after the connect we had.
  broker.add_user("device", "changed-" + std::to_string(sim::sim_now_ns()));
  const size_t at_restart = recorded_pauses().size();
  ASSERT_TRUE(broker.restart());
  ASSERT_TRUE(wait_until([&] { return recorded_pauses().size() >= at_restart + 3; }, 8000ms));
  auto after = recorded_pauses();
  EXPECT_EQ(std::vector<long>(after.begin() + at_restart, after.begin() + at_restart + 3),
            (std::vector<long>{2000, 4000, 8000}));
  EXPECT_GE(log_count("[FATAL] Connection failed"), 1);
  // Each refused attempt connects (grc 0 for a moment) and then ends with
  // the loop's error; between attempts grc holds that error.
  EXPECT_TRUE(wait_until([] { return grc.load() != 0; }, 3000ms));
}

// ---- publishers against teardown ----------------------------------------

TEST_F(Session, PublishersNeverMeetAClientBeingDestroyed) {
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(server.connect(broker, "server"));
  ASSERT_TRUE(server.subscribe("race/#"));
  seams.retry_pause = [](long) { mqtt_retry_sleep(1); };

  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  auto publisher = [&](int n) {
    while (!done.load()) {
      JsonPtr body(cJSON_CreateObject());
      cJSON_AddNumberToObject(body.get(), "n", n);
      if (mqtt_publish_envelope("race/x", 1, body.release()) == 0) delivered++;
      mqtt_publish_text("race/y", "{\n\t\"x\":\t1\n}");
    }
  };
  struct Publishers {
    std::atomic<bool> &done;
    std::thread a, b;
    ~Publishers() {
      done = true;
      a.join();
      b.join();
    }
  } publishers{done, std::thread(publisher, 1), std::thread(publisher, 2)};

  // Sessions that connect and are torn down again...
  for (int round = 0; round < 4; ++round) {
    start_session();
    ASSERT_TRUE(wait_until([&] { return server.count("race/x") > 0; }, 5000ms)) << round;
    stop_session();
    server.clear();
  }
  // ...and sessions the broker refuses, rebuilt as fast as they fail.
  root.env().set("CARMASTER_BROKER_PASSWORD", "wrong");
  start_session();
  ASSERT_TRUE(wait_until([&] { return log_count("[FATAL] Connection failed") >= 20; }, 10000ms));
  stop_session();

  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(mosq, nullptr);
}
