// ctest-labels: threads e2e
// The real daemon's heartbeat at the local broker: its rhythm on a car and
// on the tank (whose angle goes out on every tick in between), and silence
// while the broker session is down.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string body_text(const std::string &payload, const char *name) {
  cJSON *root = cJSON_Parse(payload.c_str());
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "body"), name);
  std::string text = cJSON_IsString(item) ? item->valuestring : "(none)";
  cJSON_Delete(root);
  return text;
}

// An install root with the ID, version, CPU temperature and sensor values
// of a healthy 12 V supply.
void prepare(TempDir &root, Daemon &daemon, const std::string &id) {
  write_file(root.file("Deviceld.txt"), id + "\n");
  write_file(root.file("version.conf"), "2.1.0\n");
  write_file(root.file("thermal_temp"), "45230\n");
  write_file(root.file("sensors.json"),
             R"({"ina226": {"present": true, "bus_raw": 9600, "current_raw": -3277},)"
             R"( "ads1115": {"present": true, "raw": [0, 0, 13334, 0]}})");
  daemon.setenv("CARMASTER_THERMAL_FILE", root.file("thermal_temp"));
  daemon.setenv("CARMASTER_SIM_INPUT", root.file("sensors.json"));
}

struct Rhythm {
  std::vector<Message> heartbeats;
  std::vector<Message> all;  // heartbeats and angles, in arrival order
};

Rhythm watch(const std::string &id, int heartbeats, std::chrono::milliseconds timeout) {
  Broker broker;
  EXPECT_TRUE(broker.start());
  MqttClient server;
  EXPECT_TRUE(server.connect(broker, "server"));
  EXPECT_TRUE(server.subscribe("dev2app/" + id));
  EXPECT_TRUE(server.subscribe("dev_rtinfo/" + id));
  TempDir root;
  Daemon daemon(root.path());
  prepare(root, daemon, id);
  broker.configure(daemon);
  daemon.start();
  const std::string topic = "dev2app/" + id;
  EXPECT_TRUE(wait_until([&] { return server.count(topic) >= static_cast<size_t>(heartbeats); }, timeout))
      << daemon.log_text();
  daemon.stop();
  return {server.messages(topic), server.messages()};
}

double gap_s(const Message &a, const Message &b) { return (b.t_ns - a.t_ns) / 1e9; }

}  // namespace

TEST(HeartbeatE2E, CarBeatsEveryThreeSeconds) {
  const std::string id = "AB0101CDEFGHIJ";
  Rhythm r = watch(id, 3, 20000ms);
  ASSERT_GE(r.heartbeats.size(), 3u);
  const auto &first = r.heartbeats[0].payload;
  EXPECT_EQ(body_text(first, "ID"), "app2dev/" + id);
  EXPECT_EQ(body_text(first, "V"), "12.00");
  EXPECT_EQ(body_text(first, "I"), "0.50");
  EXPECT_EQ(body_text(first, "Tem"), "45.23°C");
  EXPECT_EQ(body_text(first, "version"), "2.1.0\n");
  EXPECT_NE(body_text(first, "ip"), "(none)");
  for (size_t i = 1; i < r.heartbeats.size(); ++i) {
    const double gap = gap_s(r.heartbeats[i - 1], r.heartbeats[i]);
    EXPECT_GT(gap, 2.7) << i;
    EXPECT_LT(gap, 3.7) << i;
  }
  for (const auto &m : r.all) EXPECT_EQ(m.topic.find("dev_rtinfo/"), std::string::npos);
}

// 30 ticks of 45 ms, each also converting the angle input (a 10 ms wait and
// the bus time), so somewhat more than 30 x 45 ms.
TEST(HeartbeatE2E, TankBeatsEveryThirtyShortTicksWithAnAngleOnEach) {
  const std::string id = "AB0202CDEFGHIJ";
  Rhythm r = watch(id, 3, 15000ms);
  ASSERT_GE(r.heartbeats.size(), 3u);
  for (size_t i = 1; i < r.heartbeats.size(); ++i) {
    const double gap = gap_s(r.heartbeats[i - 1], r.heartbeats[i]);
    EXPECT_GT(gap, 1.3) << i;
    EXPECT_LT(gap, 2.4) << i;
  }
  // Between two heartbeats: the angle of the first one's tick and of the 29
  // ticks after it.
  int angles = -1;
  std::vector<int> between;
  for (const auto &m : r.all) {
    if (m.topic == "dev2app/" + id) {
      if (angles >= 0) between.push_back(angles);
      angles = 0;
    } else if (angles >= 0) {
      EXPECT_EQ(m.payload, "{\"type\":\"tank_angle\",\"angle\":180.01}");
      angles++;
    }
  }
  ASSERT_GE(between.size(), 2u);
  for (int n : between) EXPECT_EQ(n, 30);
}

TEST(HeartbeatE2E, NoHeartbeatWhileTheSessionIsDown) {
  const std::string id = "AB0101CDEFGHIJ";
  Broker broker;  // port chosen, not started yet
  TempDir root;
  Daemon daemon(root.path());
  prepare(root, daemon, id);
  broker.configure(daemon);
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_log("Failed to connect to broker", 10000ms)) << daemon.log_text();
  // A heartbeat that passed the session check just before the failure may
  // still finish; after that, none while the connects keep failing.
  std::this_thread::sleep_for(300ms);
  const size_t mark = daemon.log_text().size();
  std::this_thread::sleep_for(3500ms);
  const std::string down = daemon.log_text().substr(mark);
  EXPECT_NE(down.find("Failed to connect to broker"), std::string::npos) << down;
  EXPECT_EQ(down.find("\"message_type\":1"), std::string::npos) << down;

  MqttClient server;
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(server.connect(broker, "server"));
  ASSERT_TRUE(server.subscribe(id));
  Message m;
  EXPECT_TRUE(server.wait_for(id, has_type(1), 16000ms, &m)) << daemon.log_text();
  EXPECT_EQ(body_text(m.payload, "V"), "12.00");
  daemon.stop();
}
