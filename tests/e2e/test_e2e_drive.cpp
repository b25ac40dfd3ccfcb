// ctest-labels: threads e2e
// One model of each drive family through the real broker and daemon: a
// motion command with a valid token moves its channel to the value of the
// model's tables, and the watchdog brings the outputs to rest 400 to 500 ms
// after the last command. The expected writes come from the same drive and
// stop functions run here on the simulated board, whose tables their own
// suites check value by value; this suite checks the path from the broker
// to the pins and the watchdog's timing.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "broker.h"
#include "gpio_common.h"
#include "mqtt.h"
#include "mqtt_client.h"
#include "sim_board.h"
#include "test_support.h"
#include "thread_main.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

struct DriveCase {
  const char *code;
  void (*setup)();
  int mode;
  int val;
  int table_value;  // the tables' duty for the command, where this suite states it (-1: not stated)
};

struct Write {
  std::string op;
  int pin = -1;
  int value = 0;
};

std::string body_json(int mode, int val) {
  return "{\"pwm_ctrl\":{\"type\":1,\"mode\":" + std::to_string(mode) + ",\"val\":" + std::to_string(val) +
         "},\"pin_setctrl\":{},\"token\":\"drive-e2e-token\",\"token_time\":\"" +
         std::to_string(std::time(nullptr) + 3600) + "\"}";
}

// What the command and then the stop write first, on the simulated board.
void expected_writes(const DriveCase &c, Write *drive, Write *rest) {
  sim::sim_reset();
  c.setup();
  sim::sim_clear_events();
  cJSON *body = cJSON_Parse(body_json(c.mode, c.val).c_str());
  message_3(body);
  cJSON_Delete(body);
  for (const sim::Event &e : sim::sim_events())
    if (e.op == sim::Op::PwmWrite) {
      *drive = {"pwmWrite", e.pin, static_cast<int>(e.value)};
      break;
    }
  sim::sim_clear_events();
  stop_active_model();
  const auto stop = sim::sim_events();
  ASSERT_FALSE(stop.empty());
  *rest = {sim::sim_op_name(stop[0].op), stop[0].pin, static_cast<int>(stop[0].value)};
}

// ctest names the model, not the case's bytes.
void PrintTo(const DriveCase &c, std::ostream *os) { *os << "Model" << c.code; }
class DriveE2E : public ::testing::TestWithParam<DriveCase> {};

}  // namespace

TEST_P(DriveE2E, CommandMovesTheChannelAndTheWatchdogRestsIt) {
  const DriveCase &c = GetParam();
  Write drive, rest;
  expected_writes(c, &drive, &rest);
  ASSERT_NE(drive.pin, -1) << "the command writes no channel";
  if (c.table_value >= 0) {
    EXPECT_EQ(drive.value, c.table_value);
  }
  ASSERT_FALSE(drive.op == rest.op && drive.pin == rest.pin && drive.value == rest.value);

  Broker broker;
  ASSERT_TRUE(broker.start());
  TempDir root;
  const std::string id = std::string("E2") + c.code + "DRIVE001";
  write_file(root.file("Deviceld.txt"), id + "\n");
  Daemon d(root.path());
  broker.configure(d);
  d.start();
  MqttClient app;
  ASSERT_TRUE(app.connect(broker, "app"));
  const std::string command = "{\"head\":{\"message_type\":3},\"body\":" + body_json(c.mode, c.val) + "}";
  auto matches = [](const TraceEvent &e, const Write &w) {
    return e.op == w.op && e.pin == w.pin && e.value == w.value;
  };
  // Commands are dropped in the first seconds after the start; keep sending
  // until one moves the channel.
  ASSERT_TRUE(wait_until(
      [&] {
        app.publish("app2dev/" + id, command);
        std::this_thread::sleep_for(milliseconds(100));
        for (const TraceEvent &e : d.trace())
          if (matches(e, drive)) return true;
        return false;
      },
      milliseconds(15000)));
  // The watchdog's rest after the last command that arrived.
  int64_t last_command = 0, first_rest = 0;
  wait_until(
      [&] {
        const auto trace = d.trace();
        last_command = first_rest = 0;
        for (const TraceEvent &e : trace)
          if (matches(e, drive)) last_command = e.t_ns;
        for (const TraceEvent &e : trace)
          if (e.t_ns > last_command && matches(e, rest)) {
            first_rest = e.t_ns;
            break;
          }
        return first_rest != 0;
      },
      milliseconds(5000));
  d.stop();
  ASSERT_NE(first_rest, 0) << "no rest write after the last command";
  const double ms = (first_rest - last_command) / 1e6;
  EXPECT_GE(ms, 390) << c.code;
  EXPECT_LE(ms, 600) << c.code;
}

INSTANTIATE_TEST_SUITE_P(Families, DriveE2E,
                         ::testing::Values(DriveCase{"0101", car_Init_0101, 1, 120, 65},
                                           DriveCase{"0102", car_Init_0102, 1, 120, 250},
                                           DriveCase{"0103", car_Init_0103, 1, 120, -1},
                                           DriveCase{"0301", ship_Init_0301, 1, 120, -1},
                                           DriveCase{"0401", ptr_Init_0401, 1, 1, 60}),
                         [](const testing::TestParamInfo<DriveCase> &info) {
                           return std::string("Model") + info.param.code;
                         });
