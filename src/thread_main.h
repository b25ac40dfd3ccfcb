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
// A count of 5 ms ticks since it was last set, held at a cap. Once the tick
// thread has started the clock, the count is read off the monotonic clock
// at every read, so it means real time (12,000 ticks are 60.0 s) however
// late a sleeping thread wakes; before that it only moves when set or
// advanced (the state a suite sets up). Reads are lock-free; every method is
// safe from any thread.
class TickCount {
 public:
  static constexpr int64_t kTickNs = 5000000;
  constexpr TickCount(int initial, int cap) : cap_(cap), frozen_(initial) {}
  TickCount(const TickCount &) = delete;
  TickCount &operator=(const TickCount &) = delete;

  int load() const;
  // The count is ticks from now on, counting up from there.
  void store(int ticks);
  operator int() const { return load(); }
  TickCount &operator=(int ticks) {
    store(ticks);
    return *this;
  }
  // One tick more (capped), as 5 ms of the clock adds.
  void advance();
  // From now on the count follows the monotonic clock; harmless twice.
  void start_clock();
  int cap() const { return cap_; }

 private:
  const int cap_;
  std::mutex write_mutex_;            // orders store, advance and start_clock
  std::atomic<bool> running_{false};
  std::atomic<int> frozen_;           // the count while the clock does not run
  std::atomic<int64_t> origin_ns_{0};  // while it runs: the instant the count was 0
};

extern TickCount device_delay_count;  // 5 ms ticks since the last fire-on, capped at 5000
extern TickCount gverify_count;       // 5 ms ticks since the last verification request, capped
                                      // at 20000; reset under gverify_mutex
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
// One tick more on both counters (capped), as 5 ms of the clock adds.
void tick_counters_once();
// Calls the stop function of the model AppExit_pin_pwm names (none for 0).
void stop_active_model();

#endif
