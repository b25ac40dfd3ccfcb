// Drive of the car 0101 and the ship 0301; runs on the MQTT thread, the
// rest states also at set-up (main thread) and in the stop (watchdog).
#include "gpio_pwm_car.h"

#include "board_gpio.h"

void car_calculate_L_R(int angle) {
  // Pulse of 0.5..2.5 ms over 0..180 degrees, in 20 us steps of a 20 ms
  // period. The pulse is computed in double and rounded to float, the duty
  // in float: the servo tables were measured with exactly this rounding.
  if (angle < 0) angle = 0;
  if (angle > 180) angle = 180;
  const float ms = static_cast<float>(angle * (1.0 / 90.0) + 0.5);
  pwmWrite(2, static_cast<int>(ms / 20.0f * 1000.0f));
}

void speed_change(const gvalt_t *) {}
void ship_speed_change(const gvalt_t *) {}

void middle_pwm() {
  pwmWrite(21, 75);
  car_calculate_L_R(90);
}

void ship_stop_pwm() {
  pwmWrite(21, 0);
  pwmWrite(2, 0);
  digitalWrite(5, BOARD_LOW);
  digitalWrite(7, BOARD_LOW);
  digitalWrite(24, BOARD_LOW);
  digitalWrite(26, BOARD_LOW);
}
