// ctest-labels: threads e2e
// The real daemon with the NetworkManager stand-in: the start-up check runs
// once on the heartbeat thread before the camera page opens, and a change
// request through the broker reboots, after which the next start reports it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"
#include "../wifi_fake_nm.h"

using namespace testsupport;
using namespace std::chrono_literals;
using wifitest::FakeNm;

namespace {

const std::string kId = "AB0101E2EWIFI1";
const char kDepotPassword[] = "97531864";
const char kHomePassword[] = "home-e2e-secret";
const char kOfficePassword[] = "office-e2e-secret";

class WifiE2E : public ::testing::Test {
 protected:
  void SetUp() override { write_file(root.file("Deviceld.txt"), kId + "\n"); }
  void configure(Daemon &d) {
    d.setenv("CARMASTER_NM_CONNECTIONS_DIR", nm.connections_dir());
    d.setenv("CARMASTER_PROBE_HOST", "probe.test");
    d.setenv("CARMASTER_DEFAULT_WIFI_PASSWORD", kDepotPassword);
  }
  void start_with_broker(Daemon &d) {
    configure(d);
    broker.configure(d);
    d.start();
  }
  // A broker and the app's client on it, subscribed to the device topic.
  bool open_broker() { return broker.start() && app.connect(broker, "app") && app.subscribe(kId); }
  // The first seconds after start are dropped; asks until a scan comes back.
  static bool first_scan(MqttClient &app, Message *scan = nullptr) {
    return wait_until(
        [&] {
          app.publish("app2dev/" + kId, envelope_json(2003, "{}"));
          return app.wait_for(kId, has_type(3003), 300ms, scan);
        },
        20s);
  }
  std::string memory_file() const { return root.file("device_wifi.conf"); }
  void expect_no_secret(const std::string &log) {
    for (const char *secret : {kDepotPassword, kHomePassword, kOfficePassword})
      EXPECT_EQ(log.find(secret), std::string::npos) << "pass phrase in the log: " << secret;
  }

  TestRoot root;
  FakeNm nm{root};
  Broker broker;
  MqttClient app;
};

}  // namespace

TEST_F(WifiE2E, StartUpCheckRunsOnceBeforeTheCameraPageOpens) {
  nm.join({"home", 80, kHomePassword});
  nm.join({"office", 75, kOfficePassword});
  write_file(memory_file(), "SSID=home\nPASSWORD=" + std::string(kHomePassword) + "\n");
  Daemon d(root.path());
  configure(d);
  d.start();
  ASSERT_TRUE(d.wait_for_log("[DEBUG] wifi更改成功", 10s)) << d.log_text();
  ASSERT_TRUE(wait_until([&] { return !root.fake_calls("su").empty(); }, 5s));
  std::this_thread::sleep_for(500ms);
  d.stop();

  EXPECT_FALSE(path_exists(memory_file()));
  const std::string log = d.log_text();
  EXPECT_NE(log.find(R"([DEBUG] {"body":{"wifi_status":1,"wifi_ssid":"office"},"head":{"message_type":3004}})"),
            std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "File SSID:"), 1);
  // Every tool call of the check came before the browser's first launch.
  int64_t last_check_call = 0, first_camera = 0;
  for (const FakeCall &c : root.fake_calls()) {
    if ((c.tool == "nmcli" || c.tool == "ping") && first_camera == 0) last_check_call = c.t_ns;
    if (c.tool == "su" && first_camera == 0) first_camera = c.t_ns;
    if (c.tool == "nmcli" && first_camera != 0) ADD_FAILURE() << "nmcli after the camera opened";
  }
  EXPECT_GT(last_check_call, 0);
  EXPECT_LT(last_check_call, first_camera);
  expect_no_secret(log);
}

TEST_F(WifiE2E, ScanThenChangeThroughTheBrokerAndTheNextStartReportsIt) {
  nm.add_network({"depot", 60, kDepotPassword});
  nm.add_network({"office", 75, kOfficePassword});
  nm.join({"home", 80, kHomePassword});
  ASSERT_TRUE(open_broker());
  {
    Daemon d(root.path());
    start_with_broker(d);
    Message scan;
    ASSERT_TRUE(first_scan(app, &scan)) << d.log_text();
    EXPECT_NE(scan.payload.find("\t\t\"current_connected\":\t\"home\",\n"), std::string::npos) << scan.payload;

    // A wrong pass phrase: back on home, status 6.
    ASSERT_TRUE(app.publish("app2dev/" + kId, envelope_json(2004, R"({"wifi_ssid":"office","wifi_password":"nope"})")));
    Message m;
    ASSERT_TRUE(app.wait_for(kId, has_type(3004), 10s, &m));
    EXPECT_EQ(m.payload, R"({"body":{"wifi_status":6,"wifi_ssid":"home"},"head":{"message_type":3004}})");
    EXPECT_EQ(nm.active(), "home");

    // The right one: the profile of home goes, the daemon asks for a reboot.
    const std::string body = std::string(R"({"wifi_ssid":"office","wifi_password":")") + kOfficePassword + "\"}";
    ASSERT_TRUE(app.publish("app2dev/" + kId, envelope_json(2004, body)));
    ASSERT_TRUE(wait_until([&] { return !root.fake_calls("reboot").empty(); }, 10s)) << d.log_text();
    std::this_thread::sleep_for(300ms);
    d.stop();
    EXPECT_EQ(nm.active(), "office");
    EXPECT_FALSE(nm.has_profile("home"));
    EXPECT_EQ(read_file(memory_file()), "SSID=home\nPASSWORD=" + std::string(kHomePassword) + "\n");
    EXPECT_EQ(app.count(kId, has_type(3004)), 1u);
    expect_no_secret(d.log_text());
  }
  // After the reboot: the change took, and the check says so.
  Daemon again(root.path());
  start_with_broker(again);
  ASSERT_TRUE(again.wait_for_log("[DEBUG] wifi更改成功", 10s)) << again.log_text();
  again.stop();
  EXPECT_NE(again.log_text().find(
                R"([DEBUG] {"body":{"wifi_status":1,"wifi_ssid":"office"},"head":{"message_type":3004}})"),
            std::string::npos);
  EXPECT_FALSE(path_exists(memory_file()));
  expect_no_secret(again.log_text());
}

// A request for the default network that fails (out of range, then a pass
// phrase it refuses) brings the board back to the network it was on; the
// profile of that network, its only way onto a network after the reboot
// that follows, is still there each time.
TEST_F(WifiE2E, FailedDepotRequestsLeaveTheBoardOnItsNetworkWithItsProfile) {
  nm.join({"home", 80, kHomePassword});
  ASSERT_TRUE(open_broker());
  Daemon d(root.path());
  start_with_broker(d);
  ASSERT_TRUE(first_scan(app)) << d.log_text();

  const struct {
    const char *name;
    bool depot_in_air;
    const char *reply;
  } steps[] = {
      {"depot out of range", false, R"({"body":{"wifi_status":5,"wifi_ssid":"home"},"head":{"message_type":3004}})"},
      {"depot refuses the pass phrase", true,
       R"({"body":{"wifi_status":6,"wifi_ssid":"home"},"head":{"message_type":3004}})"},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    if (s.depot_in_air) nm.add_network({"depot", 60, "00000000"});  // not the pass phrase the board holds
    const size_t reboots = root.fake_calls("reboot").size();
    app.clear();
    const std::string body = std::string(R"({"wifi_ssid":"depot","wifi_password":")") + kDepotPassword + "\"}";
    ASSERT_TRUE(app.publish("app2dev/" + kId, envelope_json(2004, body)));
    Message m;
    ASSERT_TRUE(app.wait_for(kId, has_type(3004), 10s, &m)) << d.log_text();
    EXPECT_EQ(m.payload, s.reply);
    EXPECT_EQ(nm.active(), "home");
    EXPECT_TRUE(nm.has_profile("home"));
    EXPECT_GT(root.fake_calls("reboot").size(), reboots);
  }
  d.stop();
  for (const FakeCall &c : root.fake_calls("nmcli"))
    EXPECT_FALSE(c.argv.size() >= 3 && c.argv[0] == "connection" && c.argv[1] == "delete") << c.argv[2];
  expect_no_secret(d.log_text());
}
