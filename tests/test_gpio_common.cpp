// Model set-up, stop and single-output functions against the simulated board.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "board_gpio.h"
#include "gpio_common.h"
#include "request.h"
#include "sim_board.h"
#include "thread_main.h"

namespace {

// Compact text of the recorded calls, e.g. "pinMode 5 1|digitalWrite 5 0|".
std::string calls_text(const std::vector<sim::Event> &events) {
  // Unlike the other calls, softPwmCreate carries a third number, its range, as in "softPwmCreate
  // 5 0 100|".
  std::ostringstream out;
  for (const sim::Event &e : events) {
    out << sim::sim_op_name(e.op) << ' ' << e.pin << ' ' << e.value;
    if (e.op == sim::Op::SoftPwmCreate) out << ' ' << e.range;
    out << '|';
  }
  return out.str();
}

// Mode and level are expected pin by pin, so {5, 6} must give both calls for 5 before the first
// for 6.
std::string outputs_setup(std::initializer_list<int> pins) {
  std::string s;
  for (int p : pins) s += "pinMode " + std::to_string(p) + " 1|digitalWrite " + std::to_string(p) + " 0|";
  return s;
}

// The expected text for driving the listed pins low, in the order given.
std::string lows(std::initializer_list<int> pins) {
  std::string s;
  for (int p : pins) s += "digitalWrite " + std::to_string(p) + " 0|";
  return s;
}

// Both pins change mode before either gets its clock and range. The second string differs from
// this one in the range alone, and only the head uses it.
const std::string kHwPwm1000 =
    "pinMode 21 2|pinMode 2 2|pwmSetClock 21 480|pwmSetRange 21 1000|pwmSetClock 2 480|pwmSetRange 2 1000|";
const std::string kHwPwm1024 =
    "pinMode 21 2|pinMode 2 2|pwmSetClock 21 480|pwmSetRange 21 1024|pwmSetClock 2 480|pwmSetRange 2 1024|";

// setup_calls and stop_calls are complete: one call more, one fewer or another order fails the
// test.
struct ModelCase {
  const char *name;
  void (*setup)();
  uint16_t model;
  std::string setup_calls;
  std::string stop_calls;
};

// The rest duties differ by model: channel 21 rests at 75 on the first car, at 0 on the second and
// at 59 on the head. Some pins are written low twice in one stop, such as 2 and 21 on tank0201,
// and the expected text keeps both writes.
std::vector<ModelCase> model_cases() {
  const auto car = outputs_setup({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27});
  // Pins 16, 20 and 22 are set up as outputs but missing here, because a stop must leave the alarm
  // outputs as they are.
  const auto car_low = lows({5, 6, 7, 10, 23, 24, 25, 26, 27});
  return {
      {"car0101", car_Init_0101, 101, car + kHwPwm1000 + "pwmWrite 21 75|pwmWrite 2 75|",
       "pwmWrite 21 75|pwmWrite 2 75|" + car_low},
      {"car0102", car_Init_0102, 102, car + kHwPwm1000 + "pwmWrite 21 0|pwmWrite 2 75|",
       "pwmWrite 21 0|pwmWrite 2 75|" + car_low},
      {"car0103", car_Init_0103, 103, car + kHwPwm1000, "pwmWrite 21 75|pwmWrite 2 75|" + car_low},
      {"tank0201", tank_Init_0201, 201, outputs_setup({2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27}),
       lows({2, 5, 6, 7, 10, 21, 23, 24, 25, 26, 27}) + "digitalWrite 2 0|digitalWrite 21 0|"},
      {"tank0202", tank_Init_0202, 202,
       outputs_setup({6, 16, 20, 22, 23}) +
           "softPwmCreate 5 0 100|softPwmCreate 7 0 100|softPwmCreate 24 0 100|softPwmCreate 26 0 100|"
           "softPwmCreate 27 0 100|" +
           kHwPwm1000,
       lows({6, 23}) +
           "softPwmWrite 5 0|softPwmWrite 7 0|softPwmWrite 24 0|softPwmWrite 26 0|softPwmWrite 27 0|"
           "pwmWrite 21 75|pwmWrite 2 75|"},
      {"ship0301", ship_Init_0301, 301, car + kHwPwm1000,
       "pwmWrite 21 0|pwmWrite 2 0|digitalWrite 5 0|digitalWrite 7 0|digitalWrite 24 0|digitalWrite 26 0|" +
           car_low},
      {"head0401", ptr_Init_0401, 401,
       outputs_setup({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}) + "softPwmCreate 27 0 100|" + kHwPwm1024 +
           "pwmWrite 21 59|pwmWrite 2 59|",
       "softPwmWrite 27 0|" + lows({5, 6, 7, 10, 23, 24, 25, 26})},
  };
}


}  // namespace

TEST(ModelSetup, EveryModelSetsUpAndStopsExactly) {
  for (const ModelCase &c : model_cases()) {
    SCOPED_TRACE(c.name);
    sim::sim_reset();
    // With 0 put in first, the number read after the set-up can only come from that set-up.
    AppExit_pin_pwm = 0;
    c.setup();
    EXPECT_EQ(AppExit_pin_pwm.load(), c.model);
    EXPECT_EQ(calls_text(sim::sim_events()), c.setup_calls);
    // The stop leaves the same rest state however often it runs.
    for (int round = 0; round < 2; ++round) {
      sim::sim_clear_events();
      // The model's number picks the stop function. The second round gets the full list of calls
      // again, so a stop must not clear that number.
      stop_active_model();
      EXPECT_EQ(calls_text(sim::sim_events()), c.stop_calls);
    }
  }
}

// A row whose set-up wrote another number would never be the active one:
// its commands, stop and heartbeat would silently be another model's.
TEST(ModelTable, EveryRowsSetUpMakesThatRowActiveAndCodesAreUnique) {
  // insert().second is false for a value already in the set, so a repeated code or number fails at
  // the second row that has it.
  std::set<std::string> codes;
  std::set<int> values;
  for (size_t i = 0; i < model_table_size; ++i) {
    const model_row &row = model_table[i];
    SCOPED_TRACE(row.code);
    EXPECT_TRUE(codes.insert(row.code).second);
    EXPECT_TRUE(values.insert(row.judg_value).second);
    sim::sim_reset();
    // The number 0 belongs to no row, so there is no active model and the heartbeat period is 100
    // ms.
    AppExit_pin_pwm = 0;
    EXPECT_EQ(active_model(), nullptr);
    EXPECT_EQ(heartbeat_period_ms(), 100);
    row.setup();
    // Compares addresses, so a different row fails even if its contents look alike.
    EXPECT_EQ(active_model(), &row);
    ASSERT_NE(row.stop, nullptr);
  }
  // Ties the table to the cases above: a model added to one but not the other makes the counts
  // differ.
  EXPECT_EQ(model_table_size, model_cases().size());
}

TEST(PinCommands, OnlyTheModelsOwnOutputsAndOnlyZeroOrOne) {
  sim::sim_reset();
  car_Init_0101();
  sim::sim_clear_events();
  pin_value(0, 1);   // not a car output
  pwm_value(0, 1);
  pin_value(23, 2);  // not a level
  pwm_value(23, 1);  // the car has no software-PWM channels
  // The four refused commands must cause no board call at all, not merely leave the levels
  // unchanged.
  EXPECT_TRUE(sim::sim_events().empty());
  pin_value(23, 1);
  EXPECT_EQ(sim::sim_pin(23).level, 1);
  pin_value(23, 0);
  EXPECT_EQ(sim::sim_pin(23).level, 0);
}

// Pin 27 takes the shot speed times 100 with the fraction dropped. As a double, 0.57 * 100 falls
// just below 57, so the duty is 56. Pin 5 gets 30 for a 1 whatever the speed, and a 0 gives duty
// 0.
TEST(PinCommands, ShotDutyFollowsTheShotSpeedAndOtherTankChannelsTakeThirty) {
  struct Case {
    void (*setup)();
    double shot_speed;
    int pin;
    int val;
    int expected_duty;
  };
  const Case cases[] = {
      {tank_Init_0202, 0.7, 27, 1, 70}, {tank_Init_0202, 0.57, 27, 1, 56},
      {tank_Init_0202, 0.57, 5, 1, 30}, {tank_Init_0202, 0.7, 5, 0, 0},
      {ptr_Init_0401, 1.0, 27, 1, 100}, {ptr_Init_0401, 0.0, 27, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "pin " << c.pin << " speed " << c.shot_speed);
    sim::sim_reset();
    c.setup();
    shot_speed_value = c.shot_speed;
    softPwmWrite(c.pin, 55);  // a value the command must replace
    pwm_value(c.pin, c.val);
    EXPECT_EQ(sim::sim_pin(c.pin).soft_duty, c.expected_duty);
  }
  // The speed is a global, and the last case leaves it at 0.0, so it is put back for tests that
  // run later in the same process.
  shot_speed_value = 0.7;
}

// The board is reset once, before the loop. Each set-up drives the three pins low again, so they
// are raised anew for every model before the stops.
TEST(Stops, AlarmOutputsSurviveAnyNumberOfStops) {
  sim::sim_reset();
  for (void (*setup)() : {car_Init_0101, tank_Init_0201, tank_Init_0202, ship_Init_0301, ptr_Init_0401}) {
    setup();
    for (int pin : {16, 20, 22}) pin_value(pin, 1);
    for (int i = 0; i < 3; ++i) stop_active_model();
    for (int pin : {16, 20, 22}) EXPECT_EQ(sim::sim_pin(pin).level, 1) << AppExit_pin_pwm.load() << " pin " << pin;
  }
}

// This tank has pins 2 and 21 as plain digital outputs, so pin_value() can raise 21 and its stop
// must lower it with a level, not a duty.
TEST(Stops, Tank0201DigitalPwmPinsGoLowAgain) {
  sim::sim_reset();
  tank_Init_0201();
  pin_value(21, 1);
  EXPECT_EQ(sim::sim_pin(21).level, 1);
  tank_exit_0201();
  EXPECT_EQ(sim::sim_pin(21).level, 0);
}
