// Drive of the car 0102; MQTT thread, the rest state also at set-up and in
// the stop (watchdog thread).
#include "gpio_pwm_car0102.h"

#include "board_gpio.h"
#include "gpio_pwm_car.h"

void car0102_speed_change(const gvalt_t *) {}

void car0102_calculate_L_R(int angle) { car_calculate_L_R(angle); }

void car0102_speed_stop() {
  pwmWrite(21, 0);
  car0102_calculate_L_R(90);
}
