// Steering drives of the car 0103 and the tank 0202: throttle on channel 21,
// steering on channel 2.
#ifndef CARMASTER_GPIO_PWM_STEER_H
#define CARMASTER_GPIO_PWM_STEER_H

struct gvalt_t;

void car0103_change(const gvalt_t *cmd);
void tank0202_change(const gvalt_t *cmd);
void car0103_middle();
void tank0202_middle();

#endif
