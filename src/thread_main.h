// The daemon's spine: the six long-lived threads, the motion watchdog and
// the tick thread that advances the 5 ms counters.
//
// Every thread of the process:
//
// | thread            | body (unit)                   | started by        | does                                       | locks it takes                         |
// |-------------------|-------------------------------|-------------------|--------------------------------------------|----------------------------------------|
// | main              | main (main)                   | the system        | start-up, then joins the six               | every start-up lock, once              |
// | 0 watchdog        | AppExit (thread_main)         | thread_start      | every 100 ms: gPwmCount, stop when idle    | none (outputs are not locked)          |
// | 1 heartbeat       | Mqttbeat (thread_main)        | thread_start      | Wi-Fi start-up check, heartbeat, tank angle| mosq_mutex (publish), wifi texts, the bus (none: its only user) |
// | 2 camera          | opensh (thread_main)          | thread_start      | opens the camera page, relaunches it       | camera gate                            |
// | 3 MQTT            | Mqtt_onnect (mqtt)            | thread_start      | the session and every command handler      | mosq_mutex (writes), motion_mutex, audio_mutex, gverify_mutex, wifi texts |
// | 4 tick            | delay_count (thread_main)     | thread_start      | starts the tick counts' clock              | the counts' own                        |
// | 5 audio           | play_mp3_thread (thread_main) | thread_start      | plays requested clips                      | audio_mutex, mosq_mutex                |
// | stop watcher      | stop_on_signal (main)         | main              | SIGTERM/SIGINT: rest the outputs, exit     | motion_mutex, then the shot's and pool's |
// | pool worker       | worker_thread (pthrpoll)      | the tank's pool   | the shot's stop task (tank 0202 only)      | the pool's, task_mutex (gpio_pwm_shot) |
// | pool reaper       | reaper_thread (pthrpoll)      | the tank's pool   | retires surplus workers                    | the pool's                             |
// | camera reapers    | reap_children (opensh)        | refresh_cam       | reaps one reload's children, then ends     | none                                   |
//
// Lock order where two are held at once: motion_mutex, then the shot's
// task_mutex, then a pool's mutex, then its queue mutex (a fire command and
// the stop reach the pool with motion_mutex held); mosq_mutex before the
// subscriptions' subs_mutex (the heartbeat thread's retry). No other lock
// is held while another is taken.
//
// Results: thread_start 0 or the number of the thread that failed;
// thread_end pthread_join's. Threads: the table above.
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

// Calls the stop function of the model AppExit_pin_pwm names (none for 0).
void stop_active_model();

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// One pass of the motion watchdog after its sleep: advances gPwmCount and,
// from the fifth idle tick on, stops the active model. True when it stopped.
bool motion_watchdog_tick();
// One tick more on both counters (capped), as 5 ms of the clock adds.
void tick_counters_once();

#endif
