// The pan-tilt head: angles kept in memory between commands, changed only on
// the MQTT thread (set-up runs on the main thread before it).
#include "gpio_pwm_ptz.h"

#include "board_gpio.h"

int val_change = 90;
int val_up_down = 90;
float Initial_value = 90.0f;

void PTZ_pwm_change(const gvalt_t *) {}

void pwm_PTZ_hz() {
  pinMode(21, BOARD_PWM_OUTPUT);
  pinMode(2, BOARD_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1024);
  pwmSetClock(2, 480);
  pwmSetRange(2, 1024);
}

float calculate_pulse_width(int angle) {
  if (angle < 0) angle = 0;
  if (angle > 270) angle = 270;
  return static_cast<float>(angle * (1.0 / 135.0) + 0.5);
}

int calculate_duty_cycle(float pulse_ms) { return static_cast<int>(pulse_ms / 20.0f * 1024.0f); }

void PTZ_pwm_init() {
  const int duty = calculate_duty_cycle(calculate_pulse_width(static_cast<int>(Initial_value)));
  pwmWrite(21, duty);
  pwmWrite(2, duty);
}
