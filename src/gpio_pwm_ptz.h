// The pan-tilt head 0401: tilt servo on channel 21, pan servo on channel 2,
// both on a 270-degree scale in a 20 ms period of 1024 steps.
#ifndef CARMASTER_GPIO_PWM_PTZ_H
#define CARMASTER_GPIO_PWM_PTZ_H

extern int val_change;
extern int val_up_down;
extern float Initial_value;

struct gvalt_t;

void PTZ_pwm_change(const gvalt_t *cmd);
void pwm_PTZ_hz();
void PTZ_pwm_init();
float calculate_pulse_width(int angle);
int calculate_duty_cycle(float pulse_ms);

#endif
