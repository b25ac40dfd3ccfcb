// Drive of the car 0102: motor speed on hardware channel 21 with its
// direction on pin 26 (high forward, low backward), steering servo on
// hardware channel 2 with the car 0101's steering bands.
//
// Results: none (writes only). Threads: the MQTT thread (drive), the main
// thread (set-up), the watchdog (rest).
#ifndef CARMASTER_GPIO_PWM_CAR0102_H
#define CARMASTER_GPIO_PWM_CAR0102_H

#include <cstdint>

struct gvalt_t;

// Motion command (MQTT thread).
void car0102_speed_change(const gvalt_t *cmd);

// Steering servo on channel 2 for an angle in degrees.
void car0102_calculate_L_R(int angle);
// Rest state: speed 0, steering straight.
void car0102_speed_stop();

#endif
