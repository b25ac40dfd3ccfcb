// Drive of the car 0101 (throttle on channel 21, steering servo on channel 2)
// and of the ship 0301 (two motors with direction pairs).
#ifndef CARMASTER_GPIO_PWM_CAR_H
#define CARMASTER_GPIO_PWM_CAR_H

// Car 0101 rest state: throttle at standstill, steering straight.
struct gvalt_t;

// Motion commands of the car 0101 and the ship 0301.
void speed_change(const gvalt_t *cmd);
void ship_speed_change(const gvalt_t *cmd);

void middle_pwm();
// Ship rest state: both speeds 0, all four direction outputs low.
void ship_stop_pwm();
// Steering servo on channel 2 for an angle in degrees.
void car_calculate_L_R(int angle);

#endif
