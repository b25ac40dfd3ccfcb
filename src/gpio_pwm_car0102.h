// Drive of the car 0102: throttle on channel 21 with direction on pin 26,
// steering servo on channel 2.
#ifndef CARMASTER_GPIO_PWM_CAR0102_H
#define CARMASTER_GPIO_PWM_CAR0102_H

struct gvalt_t;

void car0102_speed_change(const gvalt_t *cmd);
void car0102_calculate_L_R(int angle);
// Rest state: speed 0, steering straight.
void car0102_speed_stop();

#endif
