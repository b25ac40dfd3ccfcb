// ctest-labels: threads unit
// The telemetry step through a real broker: the heartbeat's bytes on both
// topics, the converter fallback, missing texts, the tank angle and its
// rounding, and no angle on the other models. The chips are the simulated
// board's; the broker session runs in-process, without the MQTT thread's
// start-up delay.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm.h"
#include "broker.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "heartbeat.h"
#include "mqtt.h"
#include "mqtt_client.h"
#include "publish.h"
#include "request.h"
#include "seams.h"
#include "settings.h"
#include "sim_board.h"
#include "softiic.h"
#include "test_support.h"
#include "thread_main.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

float g_adc[4];
float fed_adc(int channel) { return channel >= 0 && channel < 4 ? g_adc[channel] : -1.0f; }

const char kSentinel[] = "test/sentinel";

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.open_log();
    write_file(root_.file("version.conf"), "1.0.3\n");
    write_file(thermal_file(), "45230\n");
    root_.env().set("CARMASTER_THERMAL_FILE", thermal_file());
    settings_reload();

    sim::sim_reset();
    ASSERT_TRUE(SOFTiic_init());
    ASSERT_TRUE(INA226_configure());
    ASSERT_TRUE(INA226_calibrate(0.01f, 5.0f));
    seams_reset();
    glat = glon = nullptr;
    gPwmCount.store(6);
    warn_voltage_value = err_voltage_value = 0.0;
    enable_buzzer_value = false;
    heartbeat_count = 0;
    temperature[0] = '\0';  // as at start: no reading yet
    std::snprintf(ip_address, sizeof ip_address, "192.168.1.23");

    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(app_.connect(broker_, "app"));
    ASSERT_TRUE(app_.subscribe("#"));
  }

  void TearDown() override {
    if (session_.joinable()) {
      mqtt_session_stop();
      session_.join();
    }
    seams_reset();
  }

  // The broker session, run in-process with the "device" user's login.
  void connect_device() {
    broker_.configure(root_.env());
    settings_reload();
    session_ = std::thread(mqtt_session_run);
    ASSERT_TRUE(wait_until([] { return mqtt_session_ready(); }, 5000ms));
  }

  // Reads the ID file and sets up its model and topics, then connects: the
  // order of start-up, where the topics exist before the session subscribes.
  void use_device(const char *id) {
    write_file(root_.file("Deviceld.txt"), std::string(id) + "\n");
    ASSERT_EQ(Device_File_Init(), 0);
    connect_device();
  }

  // Everything the device published before this call, once it has arrived:
  // a last message on the same connection comes after all of them.
  std::vector<Message> published() {
    EXPECT_EQ(mqtt_publish_text(kSentinel, "end"), 0);
    EXPECT_TRUE(app_.wait_for(kSentinel, any_message(), 5000ms));
    std::vector<Message> out;
    for (auto &m : app_.messages())
      if (m.topic != kSentinel) out.push_back(m);
    app_.clear();
    return out;
  }

  std::string thermal_file() const { return root_.file("thermal_temp"); }

  TestRoot root_;
  Broker broker_;
  MqttClient app_;
  std::thread session_;
};

void set_ina(uint16_t bus_raw, int16_t current_raw, bool present = true) {
  sim::Ina226Values ina;
  ina.present = present;
  ina.bus_raw = bus_raw;
  ina.current_raw = current_raw;
  sim::sim_set_ina226(ina);
}

void set_ads(int16_t a0, int16_t a1, int16_t a2) {
  sim::Ads1115Values ads;
  ads.raw[0] = a0;
  ads.raw[1] = a1;
  ads.raw[2] = a2;
  sim::sim_set_ads1115(ads);
}

std::string member(const std::string &payload, const char *name) {
  cJSON *root = cJSON_Parse(payload.c_str());
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(root, "body");
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(body, name);
  std::string text = cJSON_IsString(item) ? item->valuestring : "(none)";
  cJSON_Delete(root);
  return text;
}

}  // namespace

TEST_F(Telemetry, HeartbeatEveryThirtiethTickOnBothTopicsByteForByte) {
  use_device("AB0101CDEFGHIJ");
  set_ina(0x2580, -3277);  // 12.0 V; 3277 steps of 5/32767 A = 0.50 A, sign inverted

  heartbeat_count = 29;  // not yet
  mqtt_wirte();
  heartbeat_count = 30;
  mqtt_wirte();

  const std::string expected =
      "{\"body\":{\"ip\":\"192.168.1.23\",\"ID\":\"app2dev/AB0101CDEFGHIJ\",\"V\":\"12.00\",\"I\":\"0.50\","
      "\"Tem\":\"45.23°C\",\"version\":\"1.0.3\\n\"},\"head\":{\"message_type\":1}}";
  auto messages = published();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].topic, "dev2app/AB0101CDEFGHIJ");
  EXPECT_EQ(messages[1].topic, "AB0101CDEFGHIJ");
  for (const auto &m : messages) {
    EXPECT_EQ(m.payload, expected);
    EXPECT_EQ(m.qos, 0);
    EXPECT_FALSE(m.retain);
  }
  EXPECT_EQ(message, 1);
  EXPECT_NE(root_.log_text().find("[DEBUG] " + expected + "\n"), std::string::npos) << root_.log_text();
}

TEST_F(Telemetry, ConverterStandsInWhenTheMonitorReadsHalfAVoltOrLess) {
  use_device("AB0101CDEFGHIJ");
  warn_voltage_value = 11.1;
  err_voltage_value = 10.5;
  struct Case {
    const char *what;
    uint16_t bus_raw;
    bool ina_present;
    bool fed;            // channels fed as volts, else the chips' raw values
    float ch0, ch1;      // fed volts
    const char *v, *i;
    bool converter_used;
    int battery_pin;     // pin 20 after the alarm judged V
  } cases[] = {
      // 400 steps are exactly 0.5 V: not above it.
      {"0.5 V, channels 4.8 V and 4.81 V", 400, true, true, 4.8f, 4.81f, "12.00", "2.50", true, 0},
      {"0.5 V, chips at 4.8 V and 4.875 V", 400, true, false, 0, 0, "12.00", "18.75", true, 0},
      {"one step above 0.5 V", 401, true, false, 0, 0, "0.50", "0.50", false, 1},
      {"monitor absent", 0x2580, false, false, 0, 0, "12.00", "18.75", true, 0},
      {"channels both 0 V", 0, true, true, 0.0f, 0.0f, "0.00", "0.00", true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_ina(c.bus_raw, -3277, c.ina_present);
    set_ads(25600, 26000, 0);
    seams.adc_channel = c.fed ? fed_adc : nullptr;
    g_adc[0] = c.ch0;
    g_adc[1] = c.ch1;
    const size_t converter_writes = sim::sim_chip_writes(sim::Chip::Ads1115).size();

    heartbeat_send();

    auto messages = published();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(member(messages[0].payload, "V"), c.v);
    EXPECT_EQ(member(messages[0].payload, "I"), c.i);
    EXPECT_EQ(messages[1].payload, messages[0].payload);
    if (!c.fed) {
      EXPECT_EQ(sim::sim_chip_writes(sim::Chip::Ads1115).size() - converter_writes, c.converter_used ? 2u : 0u);
    }
    EXPECT_EQ(sim::sim_pin(20).level, c.battery_pin);
  }
  EXPECT_TRUE(sim::sim_bus_errors().empty());
}

TEST_F(Telemetry, MissingTextsAreLeftOutAndTheOthersKeepTheirOrder) {
  use_device("AB0101CDEFGHIJ");
  set_ina(0x2580, -3277);
  std::remove(root_.file("version.conf").c_str());
  std::remove(thermal_file().c_str());
  const std::string head = "{\"body\":{\"ip\":\"192.168.1.23\",\"ID\":\"app2dev/AB0101CDEFGHIJ\",\"V\":\"12.00\","
                           "\"I\":\"0.50\",";
  const std::string tail = "},\"head\":{\"message_type\":1}}";

  heartbeat_send();  // no temperature read yet: empty text
  write_file(thermal_file(), "45230\n");
  heartbeat_send();
  std::remove(thermal_file().c_str());
  glat = "31.23";  // nothing in the daemon sets these; their place is fixed all the same
  glon = "121.47";
  write_file(root_.file("version.conf"), "1.0.4\n");
  heartbeat_send();  // the last temperature stays

  auto messages = published();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0].payload, head + "\"Tem\":\"\"" + tail);
  EXPECT_EQ(messages[2].payload, head + "\"Tem\":\"45.23°C\"" + tail);
  EXPECT_EQ(messages[4].payload,
            head + "\"Tem\":\"45.23°C\",\"N\":\"31.23\",\"E\":\"121.47\",\"version\":\"1.0.4\\n\"" + tail);
  const std::string log = root_.log_text();
  size_t failures = 0;
  for (size_t at = log.find("[DEBUG] 获取cpu温度失败"); at != std::string::npos;
       at = log.find("[DEBUG] 获取cpu温度失败", at + 1))
    failures++;
  EXPECT_EQ(failures, 2u) << log;
}

TEST_F(Telemetry, TankPublishesItsAngleOnEveryTick) {
  use_device("AB0202CDEFGHIJ");
  seams.adc_channel = fed_adc;
  struct Case {
    float volts;
    const char *angle;  // null: nothing sent
  } cases[] = {
      {2.5f, "180"},
      {1.2345f, "88.88"},
      {0.015625f, "1.13"},  // 112.5 hundredths: halves away from zero
      {5.0f, "360"},
      {0.0f, nullptr},
      {-0.3f, nullptr},
      {std::nanf(""), nullptr},
      {0.0001875f, "0.01"},  // one converter step
  };
  std::vector<std::string> expected;
  for (const auto &c : cases) {
    g_adc[2] = c.volts;
    mqtt_wirte();
    if (c.angle) expected.push_back(std::string("{\"type\":\"tank_angle\",\"angle\":") + c.angle + "}");
  }
  // Through the converter: 6584 steps are 1.2345 V.
  seams.adc_channel = nullptr;
  set_ads(0, 0, 6584);
  mqtt_wirte();
  expected.push_back("{\"type\":\"tank_angle\",\"angle\":88.88}");

  std::vector<std::string> got;
  for (const auto &m : published()) {
    EXPECT_EQ(m.topic, "dev_rtinfo/AB0202CDEFGHIJ");
    got.push_back(m.payload);
  }
  EXPECT_EQ(got, expected);
  EXPECT_NE(root_.log_text().find("[DEBUG] {\"type\":\"tank_angle\",\"angle\":1.13}\n"), std::string::npos);

  // A heartbeat tick carries both: the heartbeat first, then the angle.
  set_ina(0x2580, -3277);
  heartbeat_count = 30;
  mqtt_wirte();
  auto tick = published();
  ASSERT_EQ(tick.size(), 3u);
  EXPECT_EQ(tick[0].topic, "dev2app/AB0202CDEFGHIJ");
  EXPECT_EQ(tick[1].topic, "AB0202CDEFGHIJ");
  EXPECT_EQ(tick[2].topic, "dev_rtinfo/AB0202CDEFGHIJ");
}

TEST_F(Telemetry, NoAngleOnOtherModels) {
  use_device("AB0101CDEFGHIJ");
  set_ina(0x2580, -3277);
  seams.adc_channel = fed_adc;
  g_adc[2] = 2.5f;
  const uint16_t models[] = {0, 101, 102, 103, 201, 301, 401};
  for (uint16_t model : models) {
    AppExit_pin_pwm.store(model);
    heartbeat_count = 0;
    mqtt_wirte();
    heartbeat_count = 30;
    mqtt_wirte();
  }
  auto messages = published();
  EXPECT_EQ(messages.size(), 2 * (sizeof models / sizeof models[0]));
  for (const auto &m : messages) EXPECT_EQ(m.topic.find("dev_rtinfo/"), std::string::npos) << m.topic;
}
