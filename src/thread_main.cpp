// Owns the six threads of the daemon and the counters they advance.
//  - gPwmCount (gpio_common) is advanced here with one atomic add and held at
//    6 with a compare-and-swap, so a command's reset to 0 that lands between
//    the two is never overwritten.
//  - device_delay_count and gverify_count are tick counts read off the
//    monotonic clock once the tick thread has started it: the 60 s between
//    verification requests and the tank's standstill window are real time,
//    not a count of 5 ms sleeps that each wake late, and no thread has to
//    wake every 5 ms to keep them. The verification gate resets
//    gverify_count under gverify_mutex; the fire command resets
//    device_delay_count from the MQTT thread.
#include "thread_main.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>

#include "audioplay.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "heartbeat.h"
#include "log.h"
#include "mqtt.h"
#include "opensh.h"
#include "service_notify.h"
#include "settings.h"
#include "wifichange.h"

pthread_t thread[6];
static void *args[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};  // the six threads' arguments
static std::atomic<int> gwebrtc_index{0};  // 1 once the Wi-Fi start-up check is done

// The camera thread waits on this for gwebrtc_index to become 1, so the page
// opens the moment the Wi-Fi start-up check is done, without polling.
static std::mutex camera_gate_mutex;
static std::condition_variable camera_gate;

int thread_start(thread_body f0, thread_body f1, thread_body f2, thread_body f3, thread_body f4,
                 thread_body f5) {
  thread_body bodies[6] = {f0, f1, f2, f3, f4, f5};
  for (int k = 0; k < 6; ++k) {
    if (seam_thread_create(&thread[k], nullptr, bodies[k], args[k]) != 0) {
      my_zlog_error("创建线程 %d 失败", k);
      return k + 1;
    }
  }
  return 0;
}

int thread_end() {
  int rc = 0;
  for (int k = 0; k < 6; ++k) rc = pthread_join(thread[k], nullptr);
  return rc;
}

void stop_active_model() {
  const model_row *m = active_model();
  if (m) m->stop();
}

bool motion_watchdog_tick() {
  int now = gPwmCount.fetch_add(1) + 1;
  if (now < 5) return false;
  stop_active_model();
  // Hold at 6 unless a command reset the counter meanwhile.
  gPwmCount.compare_exchange_strong(now, 6);
  return true;
}

namespace {

constexpr int64_t kWatchdogPeriodNs = 100000000;

// The watchdog runs for microseconds every 100 ms, so a real-time priority
// cannot starve anything, and it keeps a busy board from waking it late.
// The unit grants it (root, or LimitRTPRIO for another user); without the
// right the watchdog says so once and runs at the normal priority.
void watchdog_realtime_priority() {
  sched_param param{};
  param.sched_priority = 1;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0)
    my_zlog_notice("motion watchdog: no real-time priority (%s), it runs at the normal priority",
                   std::strerror(rc));
}

void sleep_until_ns(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / 1000000000LL),
              static_cast<long>(deadline_ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

// The ticks keep to an absolute 100 ms grid on the monotonic clock, so a
// tick that wakes late does not push the later ones back: the fifth tick
// after a command comes 400-500 ms after it plus only that tick's own
// lateness. After a stall of a whole period or more (a suspended board) the
// grid starts again from now rather than catching up with a burst of ticks.
void *AppExit(void *) {
  watchdog_realtime_priority();
  int64_t next = monotonic_ns();
  for (;;) {
    next += kWatchdogPeriodNs;
    sleep_until_ns(next);
    const int64_t now = monotonic_ns();
    if (now - next >= kWatchdogPeriodNs) next = now;
    motion_watchdog_tick();
    // A watchdog that still ticks is what systemd's watchdog waits for.
    service_notify_watchdog();
  }
  return nullptr;
}

void tick_counters_once() {
  device_delay_count.advance();
  MutexLock lock(gverify_mutex);
  gverify_count.advance();
}

void *delay_count(void *) {
  {
    MutexLock lock(gverify_mutex);
    gverify_count.start_clock();
  }
  device_delay_count.start_clock();
  // From here on both counts advance with the clock itself: the thread has
  // nothing left to do and never wakes.
  for (;;) pause();
  return nullptr;
}

void *Mqttbeat(void *) {
  my_zlog_info("Mqttbeat start");
  fixed_pause_ms(5000);
  wifi_change_sendmqtt_init();
  {
    std::lock_guard<std::mutex> lock(camera_gate_mutex);
    gwebrtc_index.store(1);
  }
  camera_gate.notify_all();
  for (;;) {
    Delay_Ms(0, heartbeat_period_ms());
    heartbeat_count++;
    if (grc.load() == 0) {
      // Only the heartbeat reads the address: one interface walk in 30 ticks.
      if (heartbeat_count > 29) ipaddr();
      mqtt_wirte();
      mqtt_subscriptions_retry();
    }
    if (heartbeat_count > 29) heartbeat_count = 0;
  }
  return nullptr;
}

void *opensh(void *) {
  fixed_pause_ms(5000);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(camera_gate_mutex);
      camera_gate.wait(lock, [] { return gwebrtc_index.load() == 1; });
    }
    my_zlog_info("open cam");
    opencamsh();
  }
  return nullptr;
}

void *play_mp3_thread(void *) {
  audioplay_cycle();
  return nullptr;
}
