// Drive of the car 0102. The drive runs on the MQTT thread; the rest state
// also at set-up (main thread) and in the stop (watchdog thread). No state
// beyond the outputs and no lock: each write is one board call and the last
// one wins. The direction output goes through pin_value so that every change
// of it shows in the debug log.
#include "gpio_pwm_car0102.h"

#include "board_gpio.h"
#include "outputs.h"
#include "gpio_pwm_car.h"

namespace {

constexpr int kSpeed = 21;
constexpr int kDirection = 26;

// With the direction output high the motor driver reads the speed channel
// inverted: 1000 is the slowest forward band and 0 the fastest. Val 0 never
// reaches this table (it stops the motor with the direction low).
constexpr drive_band kForwardRows[] = {
    {1, 49, 1000},  {50, 60, 450},  {61, 70, 400},  {71, 90, 350},   {91, 110, 300},
    {111, 120, 250}, {121, 130, 250}, {131, 140, 200}, {141, 150, 200}, {151, 160, 150},
    {161, 170, 100}, {171, 180, 50}, {181, 190, 50},  {191, 200, 0},
};
// Direction low: the duty rises with val.
constexpr drive_band kBackwardRows[] = {
    {0, 0, 0},       {1, 49, 0},      {50, 60, 300},   {61, 70, 300},   {71, 90, 300},
    {91, 110, 300},  {111, 120, 325}, {121, 130, 350}, {131, 140, 375}, {141, 150, 400},
    {151, 160, 400}, {161, 170, 425}, {171, 180, 450}, {181, 190, 475}, {191, 200, 600},
};
constexpr drive_table kForward = make_drive_table(kForwardRows);
constexpr drive_table kBackward = make_drive_table(kBackwardRows);

}  // namespace

static void car0102_mode_1_flont(uint8_t val) {
  pin_value(kDirection, 1);
  if (val == 0) {
    pin_value(kDirection, 0);
    pwmWrite(kSpeed, 0);
    return;
  }
  drive_band_write(kSpeed, kForward, val);
}

static void car0102_mode_2_back(uint8_t val) {
  pin_value(kDirection, 0);
  drive_band_write(kSpeed, kBackward, val);
}

// The same steering servo, bands and formula as the car 0101.
static void car0102_mode_3_left(uint8_t val) { mode_3_left(val); }
static void car0102_mode_4_right(uint8_t val) { mode_4_right(val); }

void car0102_speed_change(const gvalt_t *cmd) {
  switch (cmd->mode) {
    case 1: car0102_mode_1_flont(cmd->val); break;
    case 2: car0102_mode_2_back(cmd->val); break;
    case 3: car0102_mode_3_left(cmd->val); break;
    case 4: car0102_mode_4_right(cmd->val); break;
    default: break;
  }
}

// Same servo and same formula as the car 0101.
void car0102_calculate_L_R(int angle) { car_calculate_L_R(angle); }

void car0102_speed_stop() {
  pwmWrite(kSpeed, 0);
  car0102_calculate_L_R(90);
}
