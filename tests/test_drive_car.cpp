// The cars 0101 and 0102: throttle and speed bands, the direction output of
// the 0102, and the steering servo they share, against the simulated board.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gpio_common.h"
#include "gpio_pwm_car.h"
#include "gpio_pwm_car0102.h"
#include "sim_board.h"
#include "test_support.h"

namespace {

// Compact text of the recorded calls, e.g. "pwmWrite 21 75|digitalWrite 26 1|".
std::string calls_text() {
  std::ostringstream out;
  for (const sim::Event &e : sim::sim_events()) out << sim::sim_op_name(e.op) << ' ' << e.pin << ' ' << e.value << '|';
  return out.str();
}

std::string pwm(int channel, int duty) { return "pwmWrite " + std::to_string(channel) + " " + std::to_string(duty) + "|"; }
std::string dig(int pin, int level) {
  return "digitalWrite " + std::to_string(pin) + " " + std::to_string(level) + "|";
}

// A band of one of the drive's tables as printed for the operator: val
// lo..hi, both ends included, and what each direction writes there.
struct Band2 {
  int lo, hi;
  int first, second;  // -1: nothing written
};

// The value the bands give val, or -1 above them.
int band_of(const std::vector<Band2> &bands, int val, bool second) {
  for (const Band2 &b : bands)
    if (val >= b.lo && val <= b.hi) return second ? b.second : b.first;
  return -1;
}

// Both ends of every band and the first val above the last one.
std::vector<int> band_edges(const std::vector<Band2> &bands) {
  std::vector<int> vals;
  for (const Band2 &b : bands) {
    vals.push_back(b.lo);
    if (b.hi != b.lo) vals.push_back(b.hi);
  }
  vals.push_back(bands.back().hi + 1);
  vals.push_back(255);
  return vals;
}

// Car 0101 throttle on channel 21: forward, backward.
const std::vector<Band2> kCar0101Throttle = {
    {0, 49, 75, 75},     {50, 55, 71, 76},    {56, 60, 70, 77},    {61, 65, 70, 77},
    {66, 70, 70, 78},    {71, 75, 69, 78},    {76, 90, 68, 79},    {91, 100, 68, 80},
    {101, 110, 66, 80},  {111, 120, 65, 81},  {121, 130, 64, 82},  {131, 140, 62, 83},
    {141, 150, 60, 84},  {151, 160, 59, 85},  {161, 170, 58, 86},  {171, 180, 57, 87},
    {181, 190, 56, 88},  {191, 200, 55, 89},
};

// Steering duty on channel 2 (through the angle): left, right. Both cars.
const std::vector<Band2> kCarSteering = {
    {0, 44, 75, 75},     {45, 51, 86, 63},    {52, 57, 91, 61},    {58, 63, 97, 59},
    {64, 69, 97, 55},    {70, 75, 102, 50},   {76, 81, 105, 47},   {82, 93, 108, 41},
    {94, 100, 113, 36},  {101, 107, 119, 30}, {108, 120, 125, 25},
};

// Car 0102 speed on channel 21: forward (direction high), backward (low).
const std::vector<Band2> kCar0102Speed = {
    {1, 49, 1000, 0},    {50, 60, 450, 300},  {61, 70, 400, 300},  {71, 90, 350, 300},
    {91, 110, 300, 300}, {111, 120, 250, 325}, {121, 130, 250, 350}, {131, 140, 200, 375},
    {141, 150, 200, 400}, {151, 160, 150, 400}, {161, 170, 100, 425}, {171, 180, 50, 450},
    {181, 190, 50, 475},  {191, 200, 0, 600},
};

class Car0101 : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::sim_reset();
    car_Init_0101();
    sim::sim_clear_events();
  }
  std::string command(uint8_t mode, uint8_t val) {
    sim::sim_clear_events();
    const gvalt_t cmd = {7, mode, val};
    speed_change(&cmd);
    return calls_text();
  }
};

class Car0102 : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::sim_reset();
    car_Init_0102();
    sim::sim_clear_events();
  }
  std::string command(uint8_t mode, uint8_t val) {
    sim::sim_clear_events();
    const gvalt_t cmd = {7, mode, val};
    car0102_speed_change(&cmd);
    return calls_text();
  }
};

}  // namespace

TEST(CarSteering, AngleToDutyInTheServoTablesRounding) {
  // The angles the steering bands use, the ends, and two angles where a
  // plain double computation would land one step off (34 and 45).
  const std::vector<std::pair<int, int>> cases = {
      {0, 25},    {10, 30},   {18, 35},   {20, 36},   {30, 41},   {36, 44},   {40, 47},
      {45, 50},   {55, 55},   {62, 59},   {66, 61},   {70, 63},   {90, 75},   {110, 86},
      {120, 91},  {130, 97},  {140, 102}, {145, 105}, {150, 108}, {160, 113}, {170, 119},
      {180, 125}, {-1, 25},   {-90, 25},  {181, 125}, {1000, 125},
  };
  for (auto calc : {car_calculate_L_R, car0102_calculate_L_R}) {
    for (const auto &[angle, duty] : cases) {
      SCOPED_TRACE(angle);
      sim::sim_reset();
      calc(angle);
      EXPECT_EQ(calls_text(), pwm(2, duty));
    }
  }
}

TEST_F(Car0101, ThrottleBandsOnChannel21Only) {
  for (int val : band_edges(kCar0101Throttle)) {
    SCOPED_TRACE(val);
    const int fwd = band_of(kCar0101Throttle, val, false);
    const int back = band_of(kCar0101Throttle, val, true);
    EXPECT_EQ(command(1, static_cast<uint8_t>(val)), fwd < 0 ? "" : pwm(21, fwd));
    EXPECT_EQ(command(2, static_cast<uint8_t>(val)), back < 0 ? "" : pwm(21, back));
  }
}

TEST_F(Car0101, SteeringBandsOnChannel2Only) {
  for (int val : band_edges(kCarSteering)) {
    SCOPED_TRACE(val);
    const int left = band_of(kCarSteering, val, false);
    const int right = band_of(kCarSteering, val, true);
    EXPECT_EQ(command(3, static_cast<uint8_t>(val)), left < 0 ? "" : pwm(2, left));
    EXPECT_EQ(command(4, static_cast<uint8_t>(val)), right < 0 ? "" : pwm(2, right));
  }
}

TEST_F(Car0101, ThrottleAndSteeringHoldEachOther) {
  command(1, 150);
  command(4, 100);
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 60);
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 36);
  command(2, 201);  // above the bands: both hold
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 60);
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 36);
  // The stop puts both back to rest.
  car_exit_0101();
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 75);
  EXPECT_EQ(sim::sim_pin(2).pwm_duty, 75);
}

TEST_F(Car0101, OtherModesDriveNothing) {
  for (uint8_t mode : {0, 5, 6, 255}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(command(mode, 100), "");
  }
}

TEST_F(Car0102, SpeedBandsWithTheDirectionOutput) {
  for (int val : band_edges(kCar0102Speed)) {
    SCOPED_TRACE(val);
    const int fwd = band_of(kCar0102Speed, val, false);
    const int back = band_of(kCar0102Speed, val, true);
    EXPECT_EQ(command(1, static_cast<uint8_t>(val)), dig(26, 1) + (fwd < 0 ? "" : pwm(21, fwd)));
    EXPECT_EQ(command(2, static_cast<uint8_t>(val)), dig(26, 0) + (back < 0 ? "" : pwm(21, back)));
  }
}

TEST_F(Car0102, ValZeroStopsForwardAndBackward) {
  EXPECT_EQ(command(1, 0), dig(26, 1) + dig(26, 0) + pwm(21, 0));
  EXPECT_EQ(command(2, 0), dig(26, 0) + pwm(21, 0));
}

TEST_F(Car0102, AboveTheBandsTheSpeedHoldsButTheDirectionFollows) {
  command(2, 150);
  EXPECT_EQ(command(1, 220), dig(26, 1));
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 400);
  EXPECT_EQ(sim::sim_pin(26).level, 1);
  command(1, 150);
  EXPECT_EQ(command(2, 201), dig(26, 0));
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 200);
  EXPECT_EQ(sim::sim_pin(26).level, 0);
}

TEST_F(Car0102, SteeringSharesTheCar0101Bands) {
  for (int val : band_edges(kCarSteering)) {
    SCOPED_TRACE(val);
    const int left = band_of(kCarSteering, val, false);
    const int right = band_of(kCarSteering, val, true);
    EXPECT_EQ(command(3, static_cast<uint8_t>(val)), left < 0 ? "" : pwm(2, left));
    EXPECT_EQ(command(4, static_cast<uint8_t>(val)), right < 0 ? "" : pwm(2, right));
  }
}

TEST_F(Car0102, OtherModesDriveNothing) {
  for (uint8_t mode : {0, 5, 255}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(command(mode, 100), "");
  }
}

TEST(Car0102Log, EveryDirectionChangeIsADebugLine) {
  testsupport::TestRoot root;
  root.open_log();
  sim::sim_reset();
  car_Init_0102();
  const gvalt_t stop = {0, 1, 0};
  car0102_speed_change(&stop);
  const std::string log = root.log_text();
  const size_t high = log.find("[DEBUG] pin:26,1\n");
  ASSERT_NE(high, std::string::npos) << log;
  const size_t low = log.find("[DEBUG] pin:26,0\n", high);
  EXPECT_NE(low, std::string::npos) << log;
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 0);
}
