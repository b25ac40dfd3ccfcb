// Steering drives of the car 0103 and the tank 0202: throttle servo on
// hardware channel 2, steering servo on hardware channel 21, both neutral at
// 75. The two models share every band table; only the side of 75 that the
// throttle takes for forward differs (below on the car, above on the tank).
//
// Results: none (writes only). Threads: the MQTT thread (drive), the
// watchdog (rest), the pool's worker (mode_right_back, the recoil).
#ifndef CARMASTER_GPIO_PWM_STEER_H
#define CARMASTER_GPIO_PWM_STEER_H

#include <cstdint>

struct gvalt_t;

// Reverse latches: 1 after a backward command with a non-zero val, 0 after a
// forward command or a forward/backward command with val 0. Written only by
// the model's change function (MQTT thread); stops leave them alone.
extern int modecount_car0103;
extern int modecount_tank0202;

// Motion commands (MQTT thread).
void car0103_change(const gvalt_t *cmd);
void tank0202_change(const gvalt_t *cmd);

// Table functions: each writes its table's duty for the looked-up value to
// its channel, or nothing when the value lies above 200.
// Car 0103.
void mode_car0103_lift_flont(uint8_t val);   // up table, steering channel 21
void mode_car0103_lift_back(uint8_t val);    // down table, steering channel 21
void mode_car0103_right_flont(uint8_t val);  // up table, throttle channel 2
void mode_car0103_right_back(uint8_t val);   // throttle-down table, throttle channel 2
// Tank 0202. mode_right_back is also the recoil's way onto the throttle and
// may run on a task-pool worker thread: it writes one output and touches no
// state.
void mode_lift_flont(uint8_t val);   // up table, steering channel 21
void mode_lift_back(uint8_t val);    // down table, steering channel 21
void mode_right_flont(uint8_t val);  // up table, throttle channel 2
void mode_right_back(uint8_t val);   // throttle-down table, throttle channel 2

// Rest states: channel 21 to 75, then channel 2 to 75 (stop, watchdog thread).
void car0103_middle();
void tank0202_middle();

#endif
