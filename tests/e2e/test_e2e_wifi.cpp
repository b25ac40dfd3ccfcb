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
  std::string memory_file() const { return root.file("device_wifi.conf"); }
  void expect_no_secret(const std::string &log) {
    for (const char *secret : {kDepotPassword, kHomePassword, kOfficePassword})
      EXPECT_EQ(log.find(secret), std::string::npos) << "pass phrase in the log: " << secret;
  }

  TestRoot root;
  FakeNm nm{root};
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
  Broker broker;
  ASSERT_TRUE(broker.start());
  MqttClient app;
  ASSERT_TRUE(app.connect(broker, "app"));
  ASSERT_TRUE(app.subscribe(kId));
  {
    Daemon d(root.path());
    configure(d);
    broker.configure(d);
    d.start();
    // The first seconds after start are dropped; ask until a scan comes back.
    Message scan;
    ASSERT_TRUE(wait_until(
        [&] {
          app.publish("app2dev/" + kId, envelope_json(2003, "{}"));
          return app.wait_for(kId, has_type(3003), 300ms, &scan);
        },
        20s))
        << d.log_text();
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
  configure(again);
  broker.configure(again);
  again.start();
  ASSERT_TRUE(again.wait_for_log("[DEBUG] wifi更改成功", 10s)) << again.log_text();
  again.stop();
  EXPECT_NE(again.log_text().find(
                R"([DEBUG] {"body":{"wifi_status":1,"wifi_ssid":"office"},"head":{"message_type":3004}})"),
            std::string::npos);
  EXPECT_FALSE(path_exists(memory_file()));
  expect_no_secret(again.log_text());
}
