// The pan-tilt head: the two servo channels and the pan and tilt angles.
// Set-up runs on the main thread; after it only the MQTT thread changes the
// angles and writes the servos, so neither needs a lock. The stop leaves
// both servos where they are.
#include "gpio_pwm_ptz.h"

#include <cstdio>

#include "board_gpio.h"
#include "outputs.h"

int val_change = 90;
int val_up_down = 90;
static float Initial_value = 90.0f;  // start angle of both servos

namespace {

constexpr int kTilt = 21;
constexpr int kPan = 2;
constexpr int kStep = 3;
constexpr int kTiltMin = 70;
constexpr int kTiltMax = 110;
constexpr int kPanMin = 30;
constexpr int kPanMax = 150;

// Contract: every step also prints the new duty on standard output.
void write_angle(int channel, int angle) {
  const int duty = calculate_duty_cycle(calculate_pulse_width(angle));
  printf("%d\n", duty);
  (void)fflush(stdout);
  pwmWrite(channel, duty);
}

}  // namespace

void pwm_PTZ_hz() { pwm_setup_channels(1024); }

float calculate_pulse_width(int angle) {
  // Double product and sum, rounded once to float; the duty follows in
  // float. The head's positions were set up with this rounding.
  if (angle < 0) angle = 0;
  if (angle > 270) angle = 270;
  return static_cast<float>(angle * (1.0 / 135.0) + 0.5);
}

int calculate_duty_cycle(float pulse_ms) { return static_cast<int>(pulse_ms / 20.0f * 1024.0f); }

void PTZ_pwm_init() {
  const int duty = calculate_duty_cycle(calculate_pulse_width(static_cast<int>(Initial_value)));
  pwmWrite(kTilt, duty);
  pwmWrite(kPan, duty);
}

// One step each; print the new duty on stdout and write it.
static void PTZ_pwm_up() {
  val_up_down += kStep;
  if (val_up_down >= kTiltMax) val_up_down = kTiltMax;
  write_angle(kTilt, val_up_down);
}

static void PTZ_pwm_down() {
  val_up_down -= kStep;
  if (val_up_down <= kTiltMin) val_up_down = kTiltMin;
  write_angle(kTilt, val_up_down);
}

static void PTZ_pwm_right() {
  val_change += kStep;
  if (val_change >= kPanMax) val_change = kPanMax;
  write_angle(kPan, val_change);
}

static void PTZ_pwm_left() {
  val_change -= kStep;
  if (val_change <= kPanMin) val_change = kPanMin;
  write_angle(kPan, val_change);
}

void PTZ_pwm_change(const gvalt_t *cmd) {
  if (cmd->val == 0) return;
  switch (cmd->mode) {
    case 1: PTZ_pwm_up(); break;
    case 2: PTZ_pwm_down(); break;
    case 3: PTZ_pwm_right(); break;
    case 4: PTZ_pwm_left(); break;
    default: break;
  }
}
