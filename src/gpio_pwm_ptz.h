// The pan-tilt head 0401: tilt servo on hardware channel 21, pan servo on
// hardware channel 2, both on a 270-degree scale (0.5..2.5 ms) in a 20 ms
// period of 1024 steps. Every command moves one axis 3 degrees within its
// limits; the angles stay in memory between commands.
//
// Results: none (writes only). Threads: the MQTT thread (commands), the
// main thread (set-up).
#ifndef CARMASTER_GPIO_PWM_PTZ_H
#define CARMASTER_GPIO_PWM_PTZ_H

extern int val_change;    // pan angle, 30..150
extern int val_up_down;   // tilt angle, 70..110

struct gvalt_t;

// Motion command (MQTT thread): mode 1 up, 2 down, 3 right, 4 left; val 0
// and other modes do nothing.
void PTZ_pwm_change(const gvalt_t *cmd);
void pwm_PTZ_hz();
void PTZ_pwm_init();
float calculate_pulse_width(int angle);
int calculate_duty_cycle(float pulse_ms);

#endif
