// The ship 0301: the six direction patterns with their speed bands, and the
// turn latch across commands, against the simulated board.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gpio_common.h"
#include "gpio_pwm_car.h"
#include "sim_board.h"

namespace {

// Keeps the calls in the order they were made, so a comparison also fails when a speed is written
// before a direction.
std::string calls_text() {
  std::ostringstream out;
  for (const sim::Event &e : sim::sim_events()) out << sim::sim_op_name(e.op) << ' ' << e.pin << ' ' << e.value << '|';
  return out.str();
}

// The speed both motors get for val, or -1 (speeds unchanged) above 200.
struct SpeedBand {
  // Both ends belong to the band.
  int lo, hi, speed;
};
// The bands join without gaps from 0 to 200. A val of 55 gives 200 and 56 gives 300, while 201 to
// 255 match no band.
const std::vector<SpeedBand> kSpeed = {
    {0, 50, 0},      {51, 55, 200},   {56, 60, 300},   {61, 65, 350},   {66, 70, 400},  {71, 75, 450},
    {76, 90, 500},   {91, 100, 550},  {101, 110, 600}, {111, 120, 650}, {121, 130, 700}, {131, 140, 750},
    {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 200, 1000},
};
// Right-backward alone ends its lowest band at 49.
const std::vector<SpeedBand> kSpeedRightBack = {
    {0, 49, 0},      {50, 55, 200},   {56, 60, 300},   {61, 65, 350},   {66, 70, 400},  {71, 75, 450},
    {76, 90, 500},   {91, 100, 550},  {101, 110, 600}, {111, 120, 650}, {121, 130, 700}, {131, 140, 750},
    {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 200, 1000},
};

// Returns the speed of the first band holding val. The -1 for no match is a marker that speeds()
// turns into "no write expected", which differs from a written speed of 0.
int speed_of(const std::vector<SpeedBand> &bands, int val) {
  for (const SpeedBand &b : bands)
    if (val >= b.lo && val <= b.hi) return b.speed;
  return -1;
}

// Both ends of every band put a value on each side of every boundary, so a limit shifted by one
// shows up. The 17 bands give 34 values, and 201 and 255 cover the range where the speeds stay as
// they are.
std::vector<int> edges(const std::vector<SpeedBand> &bands) {
  std::vector<int> vals;
  for (const SpeedBand &b : bands) {
    vals.push_back(b.lo);
    vals.push_back(b.hi);
  }
  vals.push_back(bands.back().hi + 1);
  vals.push_back(255);
  return vals;
}

// bands is a pointer to one of the two tables above, which both outlive the patterns.
struct Pattern {
  const char *name;
  void (*run)(uint8_t);
  std::string directions;  // the four direction writes, in the pattern's order
  const std::vector<SpeedBand> *bands;
};

// Builds the text that calls_text() gives for these writes, so {5, 1} becomes "digitalWrite 5 1|".
// The order of the list is the order expected on the board.
std::string dirs(std::initializer_list<std::pair<int, int>> writes) {
  std::string s;
  for (auto [pin, level] : writes) s += "digitalWrite " + std::to_string(pin) + " " + std::to_string(level) + "|";
  return s;
}

// Channel 21 comes before channel 2, and both get the same duty. A negative speed expects no write
// at all.
std::string speeds(int speed) {
  if (speed < 0) return "";
  return "pwmWrite 21 " + std::to_string(speed) + "|pwmWrite 2 " + std::to_string(speed) + "|";
}

const std::vector<Pattern> &patterns() {
  // Built once, on the first call, and kept to the end of the program, so the references that
  // pattern() hands out stay valid.
  static const std::vector<Pattern> all = {
      {"flont", ship_mode_flont, dirs({{5, 1}, {7, 0}, {24, 1}, {26, 0}}), &kSpeed},
      {"back", ship_mode_back, dirs({{5, 0}, {7, 1}, {24, 0}, {26, 1}}), &kSpeed},
      {"left_flont", ship_mode_left_flont, dirs({{24, 1}, {26, 0}, {5, 0}, {7, 0}}), &kSpeed},
      {"right_flont", ship_mode_right_flont, dirs({{5, 1}, {7, 0}, {24, 0}, {26, 0}}), &kSpeed},
      {"left_back", ship_mode_left_back, dirs({{5, 0}, {7, 0}, {24, 0}, {26, 1}}), &kSpeed},
      {"right_back", ship_mode_right_back, dirs({{5, 0}, {7, 1}, {24, 0}, {26, 0}}), &kSpeedRightBack},
  };
  return all;
}

class Ship : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::sim_reset();
    // The latch is a global that even the ship's stop leaves alone, so a turn from an earlier test
    // would otherwise choose the pattern here.
    count_mode = 0;
    ship_Init_0301();
    sim::sim_clear_events();
  }
  std::string command(uint8_t mode, uint8_t val) {
    sim::sim_clear_events();
    const gvalt_t cmd = {0, mode, val};
    ship_speed_change(&cmd);
    return calls_text();
  }
  // An unknown name fails the test but still returns the first pattern, because the caller needs a
  // valid reference to go on.
  const Pattern &pattern(const std::string &name) {
    for (const Pattern &p : patterns())
      if (name == p.name) return p;
    ADD_FAILURE() << name;
    return patterns()[0];
  }
  // What a command running the pattern writes for val.
  std::string runs(const std::string &name, int val) {
    const Pattern &p = pattern(name);
    return p.directions + speeds(speed_of(*p.bands, val));
  }
};

}  // namespace

// Calls the pattern functions directly, past the command handler, so the latch has no part in the
// result.
TEST_F(Ship, EveryPatternWritesItsDirectionsThenItsSpeedBand) {
  for (const Pattern &p : patterns()) {
    for (int val : edges(*p.bands)) {
      SCOPED_TRACE(std::string(p.name) + " val " + std::to_string(val));
      sim::sim_clear_events();
      p.run(static_cast<uint8_t>(val));
      EXPECT_EQ(calls_text(), p.directions + speeds(speed_of(*p.bands, val)));
    }
  }
}

TEST_F(Ship, StraightCommandsAtLatchZero) {
  EXPECT_EQ(command(1, 100), runs("flont", 100));
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 550);
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 550);
  // A val of 50 lies in the lowest band, so the motors get 0, yet the four direction writes for
  // backward are still made.
  EXPECT_EQ(command(2, 50), runs("back", 50));
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 0);
  EXPECT_EQ(count_mode, 0);
}

// Latch scenarios: a short command sequence, then what its last command
// writes and the latch it leaves.
struct LatchCase {
  const char *name;
  std::vector<std::pair<uint8_t, uint8_t>> before;  // (mode, val) commands first
  uint8_t mode, val;
  std::string pattern;  // what the last command runs; "" writes nothing
  int latch;
};

// Modes 3 and 4 store their own number in count_mode and write nothing; modes 1 and 2 then pick
// the pattern by it. In the other modes a val of 0 clears the latch before the pattern is picked:
// after {3, 80} and {1, 100}, the command {1, 0} runs "flont" and leaves 0.
TEST_F(Ship, TurnLatch) {
  const std::vector<LatchCase> cases = {
      {"turn left writes nothing, even at val 0", {}, 3, 0, "", 3},
      {"turn right writes nothing", {}, 4, 120, "", 4},
      {"left latch drives left forward", {{3, 0}}, 1, 100, "left_flont", 3},
      {"left latch drives left backward", {{3, 80}}, 2, 100, "left_back", 3},
      {"right latch drives right forward", {{4, 80}}, 1, 100, "right_flont", 4},
      {"right latch backward at val 50 starts the motor", {{4, 80}}, 2, 50, "right_back", 4},
      {"right latch backward at val 49 is still 0", {{4, 80}}, 2, 49, "right_back", 4},
      {"forward val 0 clears the latch and stops straight", {{3, 80}, {1, 100}}, 1, 0, "flont", 0},
      {"backward val 0 clears the latch and stops straight", {{4, 80}}, 2, 0, "back", 0},
      {"latch survives further commands", {{3, 80}, {1, 100}, {2, 120}}, 1, 130, "left_flont", 3},
      {"a new turn replaces the old", {{3, 80}, {4, 80}}, 1, 100, "right_flont", 4},
      {"above the bands: directions only, latch kept", {{3, 80}}, 1, 250, "left_flont", 3},
      {"other modes change nothing", {{4, 80}}, 5, 100, "", 4},
      {"other modes with val 0 clear the latch", {{4, 80}}, 7, 0, "", 0},
  };
  for (const LatchCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from latch 0; without this the latch left by the case before would decide
    // the pattern.
    SetUp();
    for (auto [mode, val] : c.before) command(mode, val);
    // The empty name is handled here because runs() would report it as an unknown pattern.
    EXPECT_EQ(command(c.mode, c.val), c.pattern.empty() ? "" : runs(c.pattern, c.val));
    EXPECT_EQ(count_mode, c.latch);
  }
}

TEST_F(Ship, StraightAtLatchZeroGivesZeroWhereRightBackwardGives200) {
  command(4, 100);
  // At latch 4 a val of 50 is looked up in the right-backward table, whose second band starts at
  // 50, so both motors get 200. The straight table still gives 0 there.
  command(2, 50);
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 200);
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 200);
  command(1, 0);  // back to straight
  EXPECT_EQ(command(2, 50), runs("back", 50));
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 0);
}

TEST_F(Ship, Val250SwitchesDirectionsAndKeepsBothSpeeds) {
  // Backward at 150 leaves both duties at 800. The forward command at 250 turns all four direction
  // pins round but matches no band, so the 800 must still be there.
  command(2, 150);
  EXPECT_EQ(command(1, 250), runs("flont", 250));
  EXPECT_EQ(sim::sim_pin(5).level, 1);
  EXPECT_EQ(sim::sim_pin(7).level, 0);
  EXPECT_EQ(sim::sim_pin(24).level, 1);
  EXPECT_EQ(sim::sim_pin(26).level, 0);
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 800);
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 800);
}

TEST_F(Ship, TheStopLeavesTheLatch) {
  command(3, 100);
  // The second call shows that a repeated stop leaves the latch alone too. The next forward
  // command therefore still runs the left pattern.
  ship_exit_0301();
  ship_exit_0301();
  EXPECT_EQ(count_mode, 3);
  EXPECT_EQ(command(1, 100), runs("left_flont", 100));
}
