// The car 0103 and the tank 0202: the shared band tables on the throttle
// (channel 2) and the steering (channel 21), the shifted steering value and
// the reverse latches, against the simulated board.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gpio_common.h"
#include "gpio_pwm_steer.h"
#include "sim_board.h"

namespace {

// The text form that pwm() below imitates; the two must agree character for character.
std::string calls_text() {
  std::ostringstream out;
  for (const sim::Event &e : sim::sim_events()) out << sim::sim_op_name(e.op) << ' ' << e.pin << ' ' << e.value << '|';
  return out.str();
}

// A negative duty is the marker from duty_of() for "no band", and it expects no write.
std::string pwm(int channel, int duty) {
  if (duty < 0) return "";
  return "pwmWrite " + std::to_string(channel) + " " + std::to_string(duty) + "|";
}

// The values index Band3::duty, so their order must match the three columns of kBands.
enum Table { kUp, kDown, kThrottleDown };

// Looked-up value lo..hi: the up, down and throttle-down duties.
struct Band3 {
  int lo, hi;
  int duty[3];
};
// 75 is the rest duty on all three sides. From 50 on, up climbs by one per band from 78 to 94 and
// down falls by one from 72 to 56. Throttle-down has steps of its own: 91 to 100 gives 68 where
// down gives 66.
const std::vector<Band3> kBands = {
    {0, 49, {75, 75, 75}},    {50, 55, {78, 72, 71}},   {56, 60, {79, 71, 70}},   {61, 65, {80, 70, 70}},
    {66, 70, {81, 69, 70}},   {71, 75, {82, 68, 69}},   {76, 90, {83, 67, 68}},   {91, 100, {84, 66, 68}},
    {101, 110, {85, 65, 66}}, {111, 120, {86, 64, 65}}, {121, 130, {87, 63, 64}}, {131, 140, {88, 62, 62}},
    {141, 150, {89, 61, 60}}, {151, 160, {90, 60, 59}}, {161, 170, {91, 59, 58}}, {171, 180, {92, 58, 57}},
    {181, 190, {93, 57, 56}}, {191, 200, {94, 56, 55}},
};

// Takes the value after any shift, so steering tests must add their 25 first. Above 200 no band
// matches and the result is -1.
int duty_of(Table t, int looked_up) {
  for (const Band3 &b : kBands)
    if (looked_up >= b.lo && looked_up <= b.hi) return b.duty[t];
  return -1;
}

// The two ends of all 18 bands, then 201 and 255 for the range without a band.
std::vector<int> edges() {
  std::vector<int> vals;
  for (const Band3 &b : kBands) {
    vals.push_back(b.lo);
    vals.push_back(b.hi);
  }
  vals.push_back(201);
  vals.push_back(255);
  return vals;
}

struct TableFunction {
  const char *name;
  void (*run)(uint8_t);
  Table table;
  int channel;
};

// Holds what differs between the two models, so one test body can run both. latch points at the
// model's own global, which the tests read after a command.
struct Model {
  const char *name;
  void (*setup)();
  void (*change)(const gvalt_t *);
  int *latch;
  Table forward, backward;  // the throttle tables of modes 1 and 2
};

// The two models use opposite throttle sides: forward lowers the duty on the car and raises it on
// the tank.
const Model kCar0103 = {"car0103", car_Init_0103, car0103_change, &modecount_car0103, kThrottleDown, kUp};
const Model kTank0202 = {"tank0202", tank_Init_0202, tank0202_change, &modecount_tank0202, kUp, kThrottleDown};

class Steer : public ::testing::Test {
 protected:
  // Clears both latches but sets up no model; a test that sends commands must call use() first.
  void SetUp() override {
    sim::sim_reset();
    modecount_car0103 = 0;
    modecount_tank0202 = 0;
  }
  // Starts over with model m and must come before command(), since model_ is null until then. The
  // pointer is kept, so m has to outlive the test's commands.
  void use(const Model &m) {
    SetUp();
    model_ = &m;
    m.setup();
    sim::sim_clear_events();
  }
  std::string command(uint8_t mode, uint8_t val) {
    sim::sim_clear_events();
    const gvalt_t cmd = {0, mode, val};
    model_->change(&cmd);
    return calls_text();
  }
  const Model *model_ = nullptr;
};

}  // namespace

// Calls the table functions directly with the looked-up value, so neither the shift by 25 nor the
// latch plays a part.
TEST_F(Steer, EveryTableFunctionWritesItsBandsToItsChannel) {
  const std::vector<TableFunction> functions = {
      {"mode_car0103_lift_flont", mode_car0103_lift_flont, kUp, 21},
      {"mode_car0103_lift_back", mode_car0103_lift_back, kDown, 21},
      {"mode_car0103_right_flont", mode_car0103_right_flont, kUp, 2},
      {"mode_car0103_right_back", mode_car0103_right_back, kThrottleDown, 2},
      {"mode_lift_flont", mode_lift_flont, kUp, 21},
      {"mode_lift_back", mode_lift_back, kDown, 21},
      {"mode_right_flont", mode_right_flont, kUp, 2},
      {"mode_right_back", mode_right_back, kThrottleDown, 2},
  };
  for (const TableFunction &f : functions) {
    for (int val : edges()) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(val));
      sim::sim_clear_events();
      f.run(static_cast<uint8_t>(val));
      EXPECT_EQ(calls_text(), pwm(f.channel, duty_of(f.table, val)));
    }
  }
}

TEST_F(Steer, ThrottleSidesDifferPerModel) {
  for (const Model *m : {&kCar0103, &kTank0202}) {
    use(*m);
    SCOPED_TRACE(m->name);
    for (int val : edges()) {
      SCOPED_TRACE(val);
      EXPECT_EQ(command(1, static_cast<uint8_t>(val)), pwm(2, duty_of(m->forward, val)));
      EXPECT_EQ(*m->latch, 0);
      EXPECT_EQ(command(2, static_cast<uint8_t>(val)), pwm(2, duty_of(m->backward, val)));
      // Backward sets the latch for any val but 0, including 201 and 255, where no duty is
      // written. The forward command in the next round must bring it back to 0.
      EXPECT_EQ(*m->latch, val == 0 ? 0 : 1);
    }
  }
  // The two reference commands of each side.
  use(kCar0103);
  EXPECT_EQ(command(1, 100), pwm(2, 68));
  EXPECT_EQ(command(2, 100), pwm(2, 84));
  use(kTank0202);
  EXPECT_EQ(command(1, 100), pwm(2, 84));
  EXPECT_EQ(command(2, 100), pwm(2, 68));
}

// Runs through every val because the sum wraps at 256. 0 to 24 look up 25 to 49 and rest, 175
// looks up 200 in the top band, 176 to 230 match no band, and 231 to 255 wrap to 0 to 24 and rest
// again.
TEST_F(Steer, SteeringLooksUpValPlus25AndMirrorsWhileReversing) {
  for (const Model *m : {&kCar0103, &kTank0202}) {
    for (int latch : {0, 1}) {
      use(*m);
      // The latch is set by a real backward command, not by writing the global.
      if (latch) command(2, 100);
      for (int val = 0; val <= 255; ++val) {
        SCOPED_TRACE(std::string(m->name) + " latch " + std::to_string(latch) + " val " + std::to_string(val));
        const int looked_up = (val + 25) % 256;
        EXPECT_EQ(command(3, static_cast<uint8_t>(val)), pwm(21, duty_of(latch ? kUp : kDown, looked_up)));
        EXPECT_EQ(command(4, static_cast<uint8_t>(val)), pwm(21, duty_of(latch ? kDown : kUp, looked_up)));
        // A changed latch would swap the tables for all later values, so the test ends at the
        // first one.
        ASSERT_EQ(*m->latch, latch);  // steering never moves the latch
      }
    }
  }
}

// Latch scenarios: a command sequence, then what the last command writes
// and the latch it leaves; the same for both models.
struct LatchCase {
  const char *name;
  std::vector<std::pair<uint8_t, uint8_t>> before;  // (mode, val); mode 0 here runs the stop
  uint8_t mode, val;
  int channel, duty;  // duty -1: nothing written
  int latch;
};

// In "left mirrored", backward at 100 sets the latch, then left at 100 looks up 125. That falls in
// 121 to 130, and the latch selects the up column, so 87 is written instead of 63.
TEST_F(Steer, ReverseLatch) {
  const std::vector<LatchCase> cases = {
      {"latch 0: left val 100 looks up 125 in the down table", {}, 3, 100, 21, 63, 0},
      {"latch 0: right val 100", {}, 4, 100, 21, 87, 0},
      {"latch 1: left mirrored", {{2, 100}}, 3, 100, 21, 87, 1},
      {"latch 1: right mirrored", {{2, 100}}, 4, 100, 21, 63, 1},
      {"backward val 0 rests and clears the latch", {{2, 100}}, 2, 0, 2, 75, 0},
      {"forward val 0 rests, latch 0", {{2, 100}}, 1, 0, 2, 75, 0},
      {"forward above the bands writes nothing but clears the latch", {{2, 100}}, 1, 201, 2, -1, 0},
      {"backward above the bands writes nothing but sets the latch", {}, 2, 230, 2, -1, 1},
      {"steering keeps the latch", {{2, 100}, {3, 50}, {4, 50}}, 3, 25, 21, 78, 1},
      {"left val 25, first band", {}, 3, 25, 21, 72, 0},
      {"right val 175, top band", {}, 4, 175, 21, 94, 0},
      {"right val 176 writes nothing", {}, 4, 176, 21, -1, 0},
      {"left val 240 wraps to rest", {}, 3, 240, 21, 75, 0},
      {"the stop keeps the latch", {{2, 100}, {0, 0}}, 4, 100, 21, 63, 1},
      {"other modes keep the latch", {{2, 100}}, 5, 0, 21, -1, 1},
  };
  for (const Model *m : {&kCar0103, &kTank0202}) {
    for (const LatchCase &c : cases) {
      SCOPED_TRACE(std::string(m->name) + ": " + c.name);
      use(*m);
      for (auto [mode, val] : c.before) {
        // Mode 0 is a marker in these tables: it calls the model's stop function and sends no
        // command.
        if (mode == 0) {
          (m == &kCar0103 ? car_exit_0103 : tank_exit_0202)();
        } else {
          command(mode, val);
        }
      }
      EXPECT_EQ(command(c.mode, c.val), pwm(c.channel, c.duty));
      EXPECT_EQ(*m->latch, c.latch);
    }
  }
}

TEST_F(Steer, RestStatesSteeringFirst) {
  use(kCar0103);
  command(1, 150);
  command(3, 150);
  sim::sim_clear_events();
  car0103_middle();
  EXPECT_EQ(calls_text(), "pwmWrite 21 75|pwmWrite 2 75|");
  sim::sim_clear_events();
  // The car is still the model set up, and both channels already rest at 75. The tank's function
  // writes both all the same, in the same order.
  tank0202_middle();
  EXPECT_EQ(calls_text(), "pwmWrite 21 75|pwmWrite 2 75|");
}
