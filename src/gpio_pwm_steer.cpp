// Drives of the car 0103 and the tank 0202; MQTT thread, the rest states
// also in the stop (watchdog thread).
#include "gpio_pwm_steer.h"

#include "board_gpio.h"

void car0103_change(const gvalt_t *) {}
void tank0202_change(const gvalt_t *) {}

void car0103_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void tank0202_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}
