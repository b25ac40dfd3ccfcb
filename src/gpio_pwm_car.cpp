// Drive of the car 0101 and the ship 0301, and the band lookup shared by
// every drive family. The drive functions and the ship's turn latch belong
// to the MQTT thread; the rest states also run at set-up (main thread) and
// in the stop (watchdog thread). No lock: every write is one board call and
// the last one wins.
#include "gpio_pwm_car.h"

#include "board_gpio.h"
#include "outputs.h"

int count_mode = 0;

namespace {

// The value of the band that holds val, or -1 when val lies in no band (the
// caller then writes nothing).
int drive_band_value(const drive_table &table, uint8_t val) {
  for (size_t i = 0; i < table.count; ++i) {
    if (val >= table.rows[i].lo && val <= table.rows[i].hi) return table.rows[i].value;
  }
  return -1;
}

}  // namespace

void drive_band_write(int channel, const drive_table &table, uint8_t val) {
  const int value = drive_band_value(table, val);
  if (value >= 0) pwmWrite(channel, value);
}

namespace {

constexpr int kThrottle = 21;  // car 0101 throttle; ship: first speed channel
constexpr int kSteering = 2;   // car 0101 steering; ship: second speed channel

// Car 0101 throttle, servo-style: 75 is standstill, below drives forward.
constexpr drive_band kForwardRows[] = {
    {0, 49, 75},    {50, 55, 71},   {56, 60, 70},   {61, 65, 70},   {66, 70, 70},   {71, 75, 69},
    {76, 90, 68},   {91, 100, 68},  {101, 110, 66}, {111, 120, 65}, {121, 130, 64}, {131, 140, 62},
    {141, 150, 60}, {151, 160, 59}, {161, 170, 58}, {171, 180, 57}, {181, 190, 56}, {191, 200, 55},
};
// Backward, above 75. Val 101..110 has no measured value of its own: its
// neighbours give 80 and 81, and it takes 80, the gentler one. Reversing is
// the direction the driver sees least of, so the throttle does not reach the
// 81 step before the band that is known to carry it.
constexpr drive_band kBackwardRows[] = {
    {0, 49, 75},    {50, 55, 76},   {56, 60, 77},   {61, 65, 77},   {66, 70, 78},   {71, 75, 78},
    {76, 90, 79},   {91, 100, 80},  {101, 110, 80}, {111, 120, 81}, {121, 130, 82}, {131, 140, 83},
    {141, 150, 84}, {151, 160, 85}, {161, 170, 86}, {171, 180, 87}, {181, 190, 88}, {191, 200, 89},
};
constexpr drive_table kBackward = make_drive_table(kBackwardRows);

// Steering angles in degrees; 90 is straight ahead.
constexpr drive_band kLeftAngleRows[] = {
    {0, 44, 90},    {45, 51, 110},  {52, 57, 120}, {58, 63, 130},  {64, 69, 130},  {70, 75, 140},
    {76, 81, 145},  {82, 93, 150},  {94, 100, 160}, {101, 107, 170}, {108, 120, 180},
};
constexpr drive_band kRightAngleRows[] = {
    {0, 44, 90},  {45, 51, 70},  {52, 57, 66},  {58, 63, 62},   {64, 69, 55},   {70, 75, 45},
    {76, 81, 40}, {82, 93, 30},  {94, 100, 20}, {101, 107, 10}, {108, 120, 0},
};

// Ship speed, the same duty on both motors (range 1000).
constexpr drive_band kShipSpeedRows[] = {
    {0, 50, 0},       {51, 55, 200},    {56, 60, 300},    {61, 65, 350},    {66, 70, 400},
    {71, 75, 450},    {76, 90, 500},    {91, 100, 550},   {101, 110, 600},  {111, 120, 650},
    {121, 130, 700},  {131, 140, 750},  {141, 150, 800},  {151, 160, 850},  {161, 170, 900},
    {171, 180, 950},  {181, 200, 1000},
};
constexpr drive_table kShipSpeed = make_drive_table(kShipSpeedRows);
// Steering angles in degrees; the car 0102 steers through mode_3_left / mode_4_right.
constexpr drive_table kLeftAngles = make_drive_table(kLeftAngleRows);
constexpr drive_table kRightAngles = make_drive_table(kRightAngleRows);

void steer_band(const drive_table &angles, uint8_t val) {
  const int angle = drive_band_value(angles, val);
  if (angle >= 0) car_calculate_L_R(angle);
}

// The two motors' direction pairs: 5/7 and 24/26, first pin high forward.
void ship_directions(int p5, int p7, int p24, int p26) {
  digitalWrite(5, p5);
  digitalWrite(7, p7);
  digitalWrite(24, p24);
  digitalWrite(26, p26);
}

void ship_speed(int speed) {
  if (speed < 0) return;  // above the top band: both speeds stay
  pwmWrite(kThrottle, speed);
  pwmWrite(kSteering, speed);
}

}  // namespace

const drive_table car_throttle_forward = make_drive_table(kForwardRows);

void car_calculate_L_R(int angle) {
  // Pulse of 0.5..2.5 ms over 0..180 degrees, in 20 us steps of a 20 ms
  // period. The pulse is computed in double and rounded to float, the duty
  // in float: the servo tables were measured with exactly this rounding
  // (18 degrees lands on 35, 36 on 44).
  if (angle < 0) angle = 0;
  if (angle > 180) angle = 180;
  const float ms = static_cast<float>(angle * (1.0 / 90.0) + 0.5);
  pwmWrite(kSteering, static_cast<int>(ms / 20.0f * 1000.0f));
}

static void mode_1_flont(uint8_t val) { drive_band_write(kThrottle, car_throttle_forward, val); }
static void mode_2_back(uint8_t val) { drive_band_write(kThrottle, kBackward, val); }
void mode_3_left(uint8_t val) { steer_band(kLeftAngles, val); }
void mode_4_right(uint8_t val) { steer_band(kRightAngles, val); }

void speed_change(const gvalt_t *cmd) {
  switch (cmd->mode) {
    case 1: mode_1_flont(cmd->val); break;
    case 2: mode_2_back(cmd->val); break;
    case 3: mode_3_left(cmd->val); break;
    case 4: mode_4_right(cmd->val); break;
    default: break;
  }
}

void middle_pwm() {
  pwmWrite(kThrottle, 75);
  car_calculate_L_R(90);
}

void ship_mode_flont(uint8_t val) {
  ship_directions(1, 0, 1, 0);
  ship_speed(drive_band_value(kShipSpeed, val));
}

void ship_mode_back(uint8_t val) {
  ship_directions(0, 1, 0, 1);
  ship_speed(drive_band_value(kShipSpeed, val));
}

void ship_mode_left_flont(uint8_t val) {
  // Turning left ahead runs the 24/26 motor alone; its pair is set first.
  digitalWrite(24, 1);
  digitalWrite(26, 0);
  digitalWrite(5, 0);
  digitalWrite(7, 0);
  ship_speed(drive_band_value(kShipSpeed, val));
}

void ship_mode_right_flont(uint8_t val) {
  ship_directions(1, 0, 0, 0);
  ship_speed(drive_band_value(kShipSpeed, val));
}

void ship_mode_left_back(uint8_t val) {
  ship_directions(0, 0, 0, 1);
  ship_speed(drive_band_value(kShipSpeed, val));
}

void ship_mode_right_back(uint8_t val) {
  ship_directions(0, 1, 0, 0);
  // Contract: this pattern alone ends its lowest band at 49: val 50 already gives the
  // 200 of the next band. Every other band is the common table's.
  ship_speed(val == 50 ? 200 : drive_band_value(kShipSpeed, val));
}

void ship_speed_change(const gvalt_t *cmd) {
  const uint8_t mode = cmd->mode;
  const uint8_t val = cmd->val;
  if (val == 0) count_mode = 0;
  if (mode == 1 && count_mode == 0) ship_mode_flont(val);
  if (mode == 2 && count_mode == 0) ship_mode_back(val);
  // A turn only latches (even with val 0); the next forward or backward
  // command runs the turning pattern.
  if (mode == 3) count_mode = 3;
  if (mode == 4) count_mode = 4;
  if (mode == 1) {
    if (count_mode == 3) ship_mode_left_flont(val);
    if (count_mode == 4) ship_mode_right_flont(val);
  }
  if (mode == 2) {
    if (count_mode == 3) ship_mode_left_back(val);
    if (count_mode == 4) ship_mode_right_back(val);
  }
}

void ship_stop_pwm() {
  pwmWrite(kThrottle, 0);
  pwmWrite(kSteering, 0);
  digitalWrite(5, BOARD_LOW);
  digitalWrite(7, BOARD_LOW);
  digitalWrite(24, BOARD_LOW);
  digitalWrite(26, BOARD_LOW);
}
