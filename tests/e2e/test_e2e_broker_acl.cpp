// ctest-labels: threads e2e
// The shipped broker ACL (packaging/mosquitto-acl.example) in a real
// mosquitto in front of the real daemon: a second device, logged in with
// its own valid credentials, reads nothing of the first device (no
// heartbeat, no verification request with its token, no command), cannot
// speak for it on its report topics, and cannot drive it; a reboot or an ID
// change from it, or from the server on the app's topic, never reaches the
// daemon. The app and the server keep every right they use.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "broker.h"
#include "fault_support.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using namespace faults;
using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101ACLDEV01";     // the daemon
const std::string kOther = "AB0101ACLDEV02";  // a second device of the fleet
const std::string kAppTopic = "app2dev/" + kId;
const std::string kServerTopic = "ser2dev/" + kId;

class BrokerAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root.file("Deviceld.txt"), kId + "\n");
    for (const std::string &id : {kId, kOther}) broker.add_user(id, id + "-" + random_hex(12));
    broker.use_acl_file(CARMASTER_SOURCE_DIR "/packaging/mosquitto-acl.example");
    broker.configure(daemon, kId);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(app.connect(broker, "app"));
    ASSERT_TRUE(server.connect(broker, "server"));
    ASSERT_TRUE(other.connect(broker, kOther));
    for (const std::string &t : {"dev2app/" + kId, kId, "dev_rtinfo/" + kId, "dev2app/" + kOther})
      ASSERT_TRUE(app.subscribe(t));
    ASSERT_TRUE(server.subscribe(kId));
    // The second device listens on everything it can name.
    for (const std::string &t : {std::string("#"), kAppTopic, kServerTopic, "dev2app/" + kId, kId})
      ASSERT_TRUE(other.subscribe(t));
    daemon.start();
    ASSERT_TRUE(wait_ready(app, kAppTopic, log)) << "the daemon never took a command";
  }
  void TearDown() override {
    daemon.stop();
    const std::string out = read_file(root.file("log/log.log")) + daemon.stdout_text() + daemon.stderr_text();
    for (const std::string &user : {kId, kOther})
      EXPECT_EQ(out.find(broker.password(user)), std::string::npos) << "a broker password in the output";
    EXPECT_EQ(out.find(token), std::string::npos) << "the token in the output";
  }

  // Publishes as the second device and waits until the broker has dealt
  // with it: mosquitto logs every publication it refuses.
  void other_publishes_denied(const std::string &topic, const std::string &payload) {
    const int denied = broker.log_count("Denied PUBLISH from");
    ASSERT_TRUE(other.publish(topic, payload));
    ASSERT_TRUE(broker.wait_for_log("Denied PUBLISH from", denied + 1, 5s)) << topic;
  }
  // Everything the second device received on the first device's topics.
  std::vector<Message> leaked() const {
    std::vector<Message> out;
    for (const Message &m : other.messages())
      if (m.topic.find(kId) != std::string::npos) out.push_back(m);
    return out;
  }
  // The second device's own report topic is open to it: once the app has
  // this marker, the broker has handled everything the device sent before.
  void other_marker_reaches_app(const std::string &text) {
    ASSERT_TRUE(other.publish("dev2app/" + kOther, text));
    ASSERT_TRUE(app.wait_for(
        "dev2app/" + kOther, [&](const Message &m) { return m.payload == text; }, 5s));
  }
  int reboots() {
    int n = 0;
    for (const FakeCall &c : parse_fake_calls(read_file(root.file("fake/calls.jsonl"))))
      if (c.tool == "sudo" && c.argv == std::vector<std::string>({"reboot"})) n++;
    return n;
  }

  TempDir root;
  Broker broker;
  Daemon daemon{root.path()};
  MqttClient app, server, other;
  FileTail log{root.file("log/log.log")};
  const std::string token = "tok-acl-" + random_hex(8);
  const std::string tokens = token_members(token, std::time(nullptr) + 3600);
};

}  // namespace

TEST_F(BrokerAcl, ASecondDeviceReadsNothingOfTheFirstAndCannotSpeakForIt) {
  // A gated command makes the daemon ask the server about its token.
  ASSERT_TRUE(app.publish(kAppTopic, pin_command(5, 1, tokens)));
  Message request;
  ASSERT_TRUE(server.wait_for(kId, has_type(3006), 5s, &request)) << "the server lost a right it needs";
  const size_t id_at = request.payload.find("\"only_id\":\"");
  ASSERT_NE(id_at, std::string::npos);
  const std::string only_id = request.payload.substr(id_at + 11, 10);
  log.mark();
  ASSERT_TRUE(
      server.publish(kServerTopic, envelope_json(2006, "{\"status\":\"1\",\"only_id\":\"" + only_id + "\"}")));
  ASSERT_TRUE(log.wait_for("获得验证正确", 5s)) << "the server's verdict did not reach the daemon";
  ASSERT_TRUE(app.wait_for("dev2app/" + kId, has_type(1), 5s)) << "no heartbeat reached the app";
  ASSERT_TRUE(app.wait_for(kId, has_type(1), 5s));
  // The broker delivered those to every reader before it took this marker.
  ASSERT_TRUE(app.publish("app2dev/" + kOther, "marker-read"));
  ASSERT_TRUE(other.wait_for("app2dev/" + kOther, any_message(), 5s)) << "a device lost its own command topic";
  for (const Message &m : leaked()) ADD_FAILURE() << "the second device read " << m.topic;

  // Reports in the first device's name reach nobody.
  const std::vector<std::string> report_topics = {"dev2app/" + kId, kId, "dev_rtinfo/" + kId};
  for (const std::string &t : report_topics)
    other_publishes_denied(t, envelope_json(3006, R"({"data":"forged","only_id":"forgedid01"})"));
  other_marker_reaches_app("marker-spoof");
  const auto forged = [](const Message &m) { return m.payload.find("forged") != std::string::npos; };
  for (const std::string &t : report_topics) EXPECT_EQ(app.count(t, forged), 0u) << t;
  EXPECT_EQ(server.count(kId, forged), 0u);
}

TEST_F(BrokerAcl, ASecondDeviceCannotDriveRebootOrRenameTheFirst) {
  const size_t trace_before = daemon.trace().size();
  log.mark();
  // Every command the second device could send, on both command topics,
  // with a token the daemon would take from the app; and the server, which
  // may answer on ser2dev/ID, trying the app's topic.
  const std::vector<std::string> commands = {motion(1, 200, tokens), pin_command(5, 1, tokens),
                                             envelope_json(2011, "{}"),
                                             envelope_json(2002, R"({"id":"AB0202STOLEN01","date":"202601010000"})"),
                                             envelope_json(2004, R"({"ssid":"evil","password":"12345678"})")};
  for (const std::string &c : commands)
    for (const std::string &topic : {kAppTopic, kServerTopic}) other_publishes_denied(topic, c);
  for (const std::string &c :
       {envelope_json(2011, "{}"), envelope_json(2002, R"({"id":"AB0202STOLEN02","date":"202601010001"})")}) {
    const int denied = broker.log_count("Denied PUBLISH from");
    ASSERT_TRUE(server.publish(kAppTopic, c));
    ASSERT_TRUE(broker.wait_for_log("Denied PUBLISH from", denied + 1, 5s));
  }

  // The app's marker comes after all of them.
  ASSERT_TRUE(app.publish(kAppTopic, envelope_json(2005, R"({"name":"acl-marker","url":"-"})")));
  ASSERT_TRUE(log.wait_for("Site Name: acl-marker", 5s));
  const std::string taken = log.text();
  for (int type : {3, 4, 2011, 2002, 2004})
    EXPECT_EQ(taken.find("message_type: " + std::to_string(type) + "\n"), std::string::npos) << taken;
  EXPECT_EQ(reboots(), 0);
  EXPECT_EQ(read_file(root.file("Deviceld.txt")), kId + "\n");
  const std::vector<TraceEvent> trace = daemon.trace();
  for (size_t i = trace_before; i < trace.size(); ++i)
    EXPECT_FALSE(moves(trace[i])) << trace[i].op << " " << trace[i].pin;

  // The app keeps its rights: its reboot is carried out.
  ASSERT_TRUE(app.publish(kAppTopic, envelope_json(2011, "{}")));
  ASSERT_TRUE(log.wait_for("[DEBUG] 重启成功", 5s));
  EXPECT_EQ(reboots(), 1);
}
