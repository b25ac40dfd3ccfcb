// The daemon's spine: the six long-lived threads, the motion watchdog, the
// 5 ms tick counters and the sleep helpers every module uses.
#ifndef CARMASTER_THREAD_MAIN_H
#define CARMASTER_THREAD_MAIN_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "seams.h"  // Delay_Ms, Delay_us: the sleeps the threads pause with

extern pthread_t thread[6];
extern void *args[6];
// Wall-clock seconds at the end of start-up; written before the threads exist.
extern int64_t gStart;
extern int heartbeat_count;               // heartbeat thread only
extern std::atomic<int> grc;              // broker session state, written by the MQTT thread
extern std::atomic<int> gwebrtc_index;    // 1 once the Wi-Fi start-up check is done
extern std::atomic<int> device_delay_count;  // 5 ms ticks, capped at 5000
extern int gverify_count;                 // 5 ms ticks, capped at 20000; under gverify_mutex
extern std::mutex gverify_mutex;
// Set once SIGTERM or SIGINT arrived: no command moves an output any more.
// motion_mutex is held while a command drives outputs and while the stop
// sets the flag and rests them, so no command lands after the stop.
extern std::atomic<bool> daemon_stopping;
extern std::mutex motion_mutex;

typedef void *(*thread_body)(void *);

int thread_start(thread_body f0, thread_body f1, thread_body f2, thread_body f3, thread_body f4,
                 thread_body f5);
int thread_end();

void *AppExit(void *arg);
void *Mqttbeat(void *arg);
void *opensh(void *arg);
void *delay_count(void *arg);
void *play_mp3_thread(void *arg);

// One pass of the motion watchdog after its sleep: advances gPwmCount and,
// from the fifth idle tick on, stops the active model. True when it stopped.
bool motion_watchdog_tick();
// One pass of the tick thread after its sleep.
void tick_counters_once();
// Calls the stop function of the model AppExit_pin_pwm names (none for 0).
void stop_active_model();

#endif
