// Owns the six threads of the daemon and the counters they advance.
//  - gPwmCount (gpio_common) is advanced here with one atomic add and held at
//    6 with a compare-and-swap, so a command's reset to 0 that lands between
//    the two is never overwritten.
//  - device_delay_count is atomic: the tank's fire command resets it from the
//    MQTT thread while the tick thread advances it.
//  - gverify_count is advanced and capped under gverify_mutex, the lock the
//    verification gate holds when it resets it.
#include "thread_main.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>

#include "audioplay.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "heartbeat.h"
#include "log.h"
#include "opensh.h"
#include "service_notify.h"
#include "settings.h"
#include "wifichange.h"

pthread_t thread[6];
void *args[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
int64_t gStart = 0;
int heartbeat_count = 0;
std::atomic<int> grc{0};
std::atomic<int> gwebrtc_index{0};
std::atomic<int> device_delay_count{0};
int gverify_count = 12000;
std::mutex gverify_mutex;
std::atomic<bool> daemon_stopping{false};
std::mutex motion_mutex;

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

void *AppExit(void *) {
  for (;;) {
    Delay_Ms(0, 100);
    motion_watchdog_tick();
    // A watchdog that still ticks is what systemd's watchdog waits for.
    service_notify_watchdog();
  }
  return nullptr;
}

void tick_counters_once() {
  int delay_now = device_delay_count.fetch_add(1) + 1;
  if (delay_now > 4999) device_delay_count.compare_exchange_strong(delay_now, 5000);
  std::lock_guard<std::mutex> lock(gverify_mutex);
  gverify_count++;
  if (gverify_count > 19999) gverify_count = 20000;
}

void *delay_count(void *) {
  for (;;) {
    Delay_Ms(0, 5);
    tick_counters_once();
  }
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
      ipaddr();
      mqtt_wirte();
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
