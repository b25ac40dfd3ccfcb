// The pan-tilt head 0401: 3-degree steps within the limits, the duty of each
// angle, and the line each step prints, against the simulated board.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gpio_common.h"
#include "gpio_pwm_ptz.h"
#include "sim_board.h"

namespace {

// Joins the recorded calls into one string such as "pwmWrite 2 81|", so a single comparison checks
// their number, order and arguments. No calls give "".
std::string calls_text() {
  std::ostringstream out;
  for (const sim::Event &e : sim::sim_events()) out << sim::sim_op_name(e.op) << ' ' << e.pin << ' ' << e.value << '|';
  return out.str();
}

class Head : public ::testing::Test {
 protected:
  // The two angles are globals that outlive a test, so both go back to 90 here. Clearing the
  // events last drops the set-up's own writes.
  void SetUp() override {
    sim::sim_reset();
    val_change = 90;
    val_up_down = 90;
    ptr_Init_0401();
    sim::sim_clear_events();
  }
  // Runs one command; returns what it printed, the board calls in *calls.
  std::string command(uint8_t mode, uint8_t val, std::string *calls = nullptr) {
    sim::sim_clear_events();
    const gvalt_t cmd = {0, mode, val};
    testing::internal::CaptureStdout();
    PTZ_pwm_change(&cmd);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (calls) *calls = calls_text();
    return printed;
  }
};

// (angle, duty) after each step from the start position.
using Steps = std::vector<std::pair<int, int>>;

// angle points at the global that the mode moves. The test reads it after each step and also uses
// it to tell which axis had to stay still.
struct StepSequence {
  const char *name;
  uint8_t mode;
  int channel;
  int *angle;
  Steps steps;
};

}  // namespace

// The duties fit 25.6 + 102.4 * angle / 270 with the fraction dropped: 90 gives 59.7, so 59.
// Angles outside 0 to 270 take the duty of the nearer end, as -10 and 300 show.
TEST(HeadDuty, AngleToDutyOnThe270DegreeScale) {
  const std::vector<std::pair<int, int>> cases = {
      {30, 36}, {70, 52}, {90, 59}, {110, 67}, {150, 82}, {0, 25}, {270, 128}, {-10, 25}, {300, 128},
  };
  for (const auto &[angle, duty] : cases) {
    SCOPED_TRACE(angle);
    EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(angle)), duty);
  }
}

// The last step is cut short where 3 degrees would pass the limit: up goes from 108 to 110, not
// 111, and down from 72 to 70. The repeated last pair shows that a step at the limit still writes
// and prints the same duty.
TEST_F(Head, StepSequencesFromTheStartReachTheirLimits) {
  const std::vector<StepSequence> sequences = {
      {"right", 3, 2, &val_change,
       {{93, 60},  {96, 62},  {99, 63},  {102, 64}, {105, 65}, {108, 66}, {111, 67},
        {114, 68}, {117, 69}, {120, 71}, {123, 72}, {126, 73}, {129, 74}, {132, 75},
        {135, 76}, {138, 77}, {141, 79}, {144, 80}, {147, 81}, {150, 82}, {150, 82}}},
      {"left", 4, 2, &val_change,
       {{87, 58}, {84, 57}, {81, 56}, {78, 55}, {75, 54}, {72, 52}, {69, 51}, {66, 50}, {63, 49}, {60, 48},
        {57, 47}, {54, 46}, {51, 44}, {48, 43}, {45, 42}, {42, 41}, {39, 40}, {36, 39}, {33, 38}, {30, 36},
        {30, 36}}},
      {"up", 1, 21, &val_up_down,
       {{93, 60}, {96, 62}, {99, 63}, {102, 64}, {105, 65}, {108, 66}, {110, 67}, {110, 67}}},
      {"down", 2, 21, &val_up_down,
       {{87, 58}, {84, 57}, {81, 56}, {78, 55}, {75, 54}, {72, 52}, {70, 52}, {70, 52}}},
  };
  for (const StepSequence &seq : sequences) {
    // The fixture's automatic SetUp runs once per test, so each sequence needs its own return to
    // 90.
    SetUp();
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      const auto [angle, duty] = seq.steps[i];
      SCOPED_TRACE(std::string(seq.name) + " step " + std::to_string(i + 1));
      std::string calls;
      EXPECT_EQ(command(seq.mode, 1, &calls), std::to_string(duty) + "\n");
      EXPECT_EQ(calls, "pwmWrite " + std::to_string(seq.channel) + " " + std::to_string(duty) + "|");
      EXPECT_EQ(*seq.angle, angle);
    }
    // The other axis never moved.
    EXPECT_EQ(seq.angle == &val_change ? val_up_down : val_change, 90);
  }
}

TEST_F(Head, StepsTurnBackFromTheLimits) {
  // The val of 200 moves the head no further than 1 does. Eight steps up would pass 110 and are
  // held there, so one step down lands on 107, which is duty 66.
  for (int i = 0; i < 8; ++i) command(1, 200);
  EXPECT_EQ(command(2, 200), "66\n");
  EXPECT_EQ(val_up_down, 107);
  for (int i = 0; i < 20; ++i) command(3, 1);
  EXPECT_EQ(val_change, 150);
  std::string calls;
  EXPECT_EQ(command(4, 1, &calls), "81\n");
  EXPECT_EQ(calls, "pwmWrite 2 81|");
  EXPECT_EQ(val_change, 147);
}

TEST_F(Head, ValZeroAndOtherModesDoNothing) {
  const std::vector<std::pair<uint8_t, uint8_t>> ignored = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}, {5, 1}, {255, 9}};
  for (auto [mode, val] : ignored) {
    SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(val));
    std::string calls;
    EXPECT_EQ(command(mode, val, &calls), "");
    EXPECT_EQ(calls, "");
    EXPECT_EQ(val_change, 90);
    EXPECT_EQ(val_up_down, 90);
  }
}

TEST_F(Head, TheStopLeavesTheServosAndTheAngles) {
  // One step on each axis leaves both at 93, duty 60. The step after the stop then goes to 96,
  // duty 62, which it could not do if the stop had put the angle back to 90.
  command(1, 1);
  command(3, 1);
  sim::sim_clear_events();
  ptz_exit_0401();
  for (const sim::Event &e : sim::sim_events()) EXPECT_NE(e.op, sim::Op::PwmWrite) << e.pin;
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 60);
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 60);
  EXPECT_EQ(command(1, 1), "62\n");
  EXPECT_EQ(val_up_down, 96);
}
