// ctest-labels: threads e2e
// What a real mosquitto answers the daemon, and that the daemon hears it:
// a publication larger than the broker's packet limit (announced in the
// CONNACK) is logged and not taken for sent; a refused subscription is logged with the broker's reason and
// asked again; a refused login and the broker's DISCONNECT show their
// reasons in the log.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>

#include "broker.h"
#include "fault_support.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using namespace faults;
using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101ANSWER01";
const std::string kAppTopic = "app2dev/" + kId;
const std::string kServerTopic = "ser2dev/" + kId;

class BrokerAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root.file("Deviceld.txt"), kId + "\n");
    broker.configure(daemon);
  }
  void TearDown() override {
    daemon.stop();
    const std::string out = read_file(root.file("log/log.log")) + daemon.stdout_text() + daemon.stderr_text();
    EXPECT_EQ(out.find(broker.password("device")), std::string::npos) << "the broker password in the output";
    for (const std::string &t : secrets) EXPECT_EQ(out.find(t), std::string::npos) << "a token in the output";
    expect_no_sanitizer_report(daemon.stderr_text());
  }
  void start_and_wait_ready() {
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(app.connect(broker, "app"));
    daemon.start();
    ASSERT_TRUE(wait_ready(app, kAppTopic, log)) << "the daemon never took a command";
  }

  TempDir root;
  Broker broker;
  Daemon daemon{root.path()};
  MqttClient app;
  FileTail log{root.file("log/log.log")};
  std::vector<std::string> secrets;
};

}  // namespace

TEST_F(BrokerAnswers, PublicationsOverThePacketLimitAreLoggedAndNotTakenForSent) {
  broker.set_max_packet_size(256);
  // A scan answer with 12 networks is far over 256 bytes.
  std::string networks;
  for (int i = 1; i <= 12; ++i)
    networks += "network-number-" + std::to_string(i) + ":" + std::to_string(90 - i) + "\n";
  mkdir(root.file("fake").c_str(), 0755);
  write_file(root.file("fake/nmcli.sh"),
             "case \"$*\" in\n  \"-t -f SSID,SIGNAL dev wifi list\") printf '" + networks + "' ;;\nesac\n");
  start_and_wait_ready();
  ASSERT_TRUE(app.subscribe(kId));
  log.mark();
  ASSERT_TRUE(app.publish(kAppTopic, envelope_json(2003, "{}")));
  const std::string refused = std::string("): ") + mosquitto_strerror(MOSQ_ERR_OVERSIZE_PACKET);
  ASSERT_TRUE(log.wait_for(refused, 10s)) << log.text();
  std::smatch m;
  const std::string scan_log = log.text();
  ASSERT_TRUE(
      std::regex_search(scan_log, m, std::regex("\\[ERROR\\] not published on " + kId + " \\((\\d+) bytes\\)")))
      << scan_log;
  EXPECT_GT(std::stoi(m[1].str()), 256);
  EXPECT_EQ(app.count(kId, has_type(3003)), 0u);

  // mosquitto holds every client to one limit, so a command always outgrows
  // the request it makes, but for a token that prints longer than it came:
  // control characters arrive raw and are printed as \u00XX.
  const std::string first = "tok-answers-" + random_hex(6);
  const std::string wide = "tok-wide-" + std::string(30, '\x01');
  secrets = {first, wide};
  const int64_t expiry = std::time(nullptr) + 3600;
  log.mark();
  ASSERT_TRUE(app.publish(kAppTopic, pin_command(5, 1, token_members(first, expiry))));
  ASSERT_TRUE(log.wait_for("pin:5,1", 5s));
  ASSERT_TRUE(app.publish(kAppTopic, pin_command(5, 0, token_members(wide, expiry))));
  ASSERT_TRUE(log.wait_for("pin:5,0", 5s)) << "the command with the wide token did not arrive";
  ASSERT_TRUE(log.wait_for("[ERROR] not published on " + kId + " (", 5s)) << log.text();
  EXPECT_EQ(log.text().find("topic不同，验证完成"), std::string::npos) << "an unsent request was logged as done";

  // (That the next command asks again is shown in-process: the library
  // keeps a broker's packet limit for the life of its client, through every
  // reconnect, so no broker here lets the same request through later.)
}

TEST_F(BrokerAnswers, ARefusedSubscriptionIsLoggedWithTheBrokersReasonAndAskedAgain) {
  if (!Broker::can_refuse_subscriptions()) GTEST_SKIP() << "mosquitto's dynamic-security plugin is not installed";
  broker.refuse_subscription("device", kServerTopic);
  start_and_wait_ready();  // the app's topic was granted
  // mosquitto refuses with 0x87 to an MQTT 5 client.
  const std::string line = "[ERROR] broker refused the subscription to " + kServerTopic + ": " +
                           mosquitto_reason_string(MQTT_RC_NOT_AUTHORIZED);
  ASSERT_TRUE(daemon.wait_for_log(line + " (asked again in 2 s)", 10s)) << daemon.log_text();
  ASSERT_TRUE(daemon.wait_for_log(line + " (asked again in 4 s)", 10s)) << daemon.log_text();
  EXPECT_EQ(daemon.log_text().find("broker refused the subscription to " + kAppTopic), std::string::npos);
}

TEST_F(BrokerAnswers, ARefusedLoginAndATakenOverSessionShowTheirReasons) {
  const std::string right = broker.password("device");
  broker.add_user("device", "not-" + right);
  ASSERT_TRUE(broker.start());
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_log("[FATAL] Connection failed", 15s)) << daemon.log_text();
  // mosquitto answers a wrong password with 0x87 (not 0x86) to an MQTT 5 client.
  ASSERT_TRUE(daemon.wait_for_log(
      std::string("[ERROR] broker refused the connection: ") + mosquitto_reason_string(MQTT_RC_NOT_AUTHORIZED) + "\n",
      5s))
      << daemon.log_text();

  // With the password the daemon has, it gets in; then another client
  // takes its client identifier. mosquitto 2.0 closes the daemon's
  // connection without a DISCONNECT, and the library's reason is logged.
  broker.add_user("device", right);
  ASSERT_TRUE(broker.restart());
  ASSERT_TRUE(daemon.wait_for_log("[DEBUG] Connected to broker", 20s)) << daemon.log_text();
  EXPECT_EQ(daemon.log_text().find("broker session lost"), std::string::npos)
      << "the end of a refused connection is not a lost session";
  // The daemon's client identifier, from the broker's log of its (last) connect.
  const std::string broker_log = broker.log_text();
  const std::regex connected("as (\\S+) \\(p5, c1, k60, u'device'\\)");
  std::string client_id;
  for (auto it = std::sregex_iterator(broker_log.begin(), broker_log.end(), connected); it != std::sregex_iterator(); ++it)
    client_id = (*it)[1].str();
  ASSERT_FALSE(client_id.empty()) << broker_log;
  MqttClient thief(client_id);
  ASSERT_TRUE(thief.connect(broker, "app"));
  const bool told = daemon.wait_for_log(
      std::string("[WARN] broker session lost: ") + mosquitto_strerror(MOSQ_ERR_CONN_LOST) + "\n", 5s);
  thief.disconnect();
  EXPECT_TRUE(told) << daemon.log_text();
}

// An MQTT 5 DISCONNECT with a reason: mosquitto sends one when an
// administrator ends a client's sessions.
TEST_F(BrokerAnswers, TheBrokersDisconnectReasonIsLogged) {
#ifdef __SANITIZE_THREAD__
  // libmosquitto 2.0.11 unlocks a mutex it does not hold while it handles
  // the broker's DISCONNECT, and ThreadSanitizer stops the daemon there.
  GTEST_SKIP() << "libmosquitto's own mutex misuse on a DISCONNECT (reported, not ours to mend)";
#endif
  if (!Broker::can_refuse_subscriptions()) GTEST_SKIP() << "mosquitto's dynamic-security plugin is not installed";
  broker.allow_kicks();
  ASSERT_TRUE(broker.start());
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_log("[DEBUG] Connected to broker", 20s)) << daemon.log_text();
  log.mark();
  ASSERT_TRUE(broker.kick("device"));
  EXPECT_TRUE(log.wait_for(std::string("[WARN] broker ended the session: ") +
                               mosquitto_reason_string(MQTT_RC_ADMINISTRATIVE_ACTION) + "\n",
                           5s))
      << log.text();
  // ... and the library connects again by itself.
  EXPECT_TRUE(log.wait_for("[DEBUG] Connected to broker", 20s));
}
