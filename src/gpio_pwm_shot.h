// The tank 0202's shot: the backward jerk on firing (the recoil) and the
// forced standstill of the throttle that follows it, timed on the 5 ms tick
// counter by a stop task on a one-worker task pool.
//
// Results: as stated (callers ignore tank_shot_back_stop's). Threads: the
// MQTT thread (fire commands), the pool's worker (the stop task), the tick
// thread (device_delay_count), the stop thread and exit (the end).
#ifndef CARMASTER_GPIO_PWM_SHOT_H
#define CARMASTER_GPIO_PWM_SHOT_H

#include <atomic>
#include <cstdint>

#include "seams.h"  // TickCount

struct thread_pool_t;

// Wall-clock milliseconds of the latest pin command on the tank 0202, and of
// the end of the latest pin-27 command's handling.
extern std::atomic<int64_t> shot_device_time_start;
extern std::atomic<int64_t> shot_device_time_end;
// 5 ms ticks since the last fire-on command, capped at 5000: advanced by the
// tick thread, reset by the fire command (MQTT thread).
extern TickCount device_delay_count;
// The pool that runs the stop task; none until the first fire-on command.
extern std::atomic<thread_pool_t *> pool_tank;

// Wall-clock time of day in milliseconds; -1 when it cannot be read.
int64_t get_current_time_millis();
// A pin command on the tank 0202 (MQTT thread): fire on (val 1) or off (val
// 0) on pin 27; 1 for any other pin. Callers ignore the result.
int tank_shot_back_stop(int pin, int val);
// Ends the stop task and destroys pool_tank (nothing when it never started).
void tank_shot_back_stop_task_end();

#endif
