// The daemon's spine: the six long-lived threads, the motion watchdog, the
// 5 ms tick counters and the sleep helpers every module uses.
#ifndef CARMASTER_THREAD_MAIN_H
#define CARMASTER_THREAD_MAIN_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "gpio_common.h"
#include "gpio_pwm_shot.h"
#include "heartbeat.h"
#include "mqtt.h"
#include "mqtt_verify.h"
#include "seams.h"  // Delay_Ms, Delay_us: the sleeps the threads pause with

extern pthread_t thread[6];
extern void *args[6];
extern std::atomic<int> gwebrtc_index;    // 1 once the Wi-Fi start-up check is done
// The counters the threads advance live with the units that use them:
// gStart and grc in mqtt.h, heartbeat_count in heartbeat.h,
// device_delay_count in gpio_pwm_shot.h, gverify_count and gverify_mutex in
// mqtt_verify.h, daemon_stopping and motion_mutex in outputs.h.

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
// One tick more on both counters (capped), as 5 ms of the clock adds.
void tick_counters_once();
// Calls the stop function of the model AppExit_pin_pwm names (none for 0).
void stop_active_model();

#endif
