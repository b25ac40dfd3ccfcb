// The tank 0202's reaction to firing. A fire-on command (pin 27, val 1)
// throws the throttle backward at once (the recoil, channel 2 to 68) when
// the previous pin-27 command lies more than 100 ms back, and resets the
// 5 ms tick counter; from the 11th to the 25th tick after it the throttle is
// held at standstill (75), so that a motion command given in that window
// does not last. A fire-off command stops the throttle at once.
//
// Threads: tank_shot_back_stop runs on the MQTT thread; the stop task on the
// single worker of pool_tank; device_delay_count follows the monotonic clock;
// tank_shot_back_stop_task_end runs at process end. The time stamps, the
// recoil request and the counter are atomics. task_mutex guards the stop
// flag and the wake sequence the task waits on. Channel 2 itself is not
// locked (the last write wins; motion commands and the watchdog's stop
// write it too).
//
// The task does not poll. It waits on task_wake and sleeps only as long as
// the tick counter allows: until shortly before the 11th tick, then in
// 200 us steps up to it, then in 250 us steps through the window while it
// rewrites the standstill; after the window, and before any shot, it waits
// until a fire command or the end wakes it. So it reacts to the window and
// to a recoil request well within one tick, yet uses no processor between
// shots.
#include "gpio_pwm_shot.h"

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gpio_pwm_steer.h"
#include "locks.h"
#include "log.h"
#include "pthrpoll.h"

std::atomic<int64_t> shot_device_time_start{0};
std::atomic<int64_t> shot_device_time_end{0};
std::atomic<thread_pool_t *> pool_tank{nullptr};
TickCount device_delay_count{0, 5000};

namespace {

constexpr int kShotPin = 27;
constexpr int64_t kRecoilMinIntervalMs = 100;  // a shot closer than this gets no recoil
constexpr int kWindowFirstTick = 11;           // standstill from the 11th tick ...
constexpr int kWindowLastTick = 25;            // ... to the 25th
constexpr int kTickUs = 5000;
constexpr uint8_t kRecoilValue = 80;  // throttle-down table: channel 2 to 68
constexpr uint8_t kStandstillValue = 0;  // channel 2 to 75
constexpr long kWindowRewriteUs = 250;   // several rewrites per millisecond
constexpr long kEdgePollUs = 200;        // looking for the 11th tick
constexpr long kEdgeMarginUs = 1000;     // wake this much before the 11th tick can come

// The interval of a fire-on command waiting for the task; kNoRecoil when
// none. The task takes it with one exchange, so exactly one pass gets it.
constexpr int64_t kNoRecoil = INT64_MIN;
std::atomic<int64_t> recoil_request{kNoRecoil};

Mutex task_mutex;
std::condition_variable_any task_wake;
uint64_t task_wake_seq GUARDED_BY(task_mutex) = 0;  // bumped by every fire-on and the end
bool task_stop GUARDED_BY(task_mutex) = false;

void wake_task(bool stop) {
  {
    MutexLock lock(task_mutex);
    if (stop) task_stop = true;
    task_wake_seq++;
  }
  task_wake.notify_all();
}

// How long the task may sleep after a pass that saw the counter at ticks;
// -1 for "until woken".
long task_sleep_us(int ticks) {
  if (ticks > kWindowLastTick) return -1;
  if (ticks >= kWindowFirstTick) return kWindowRewriteUs;
  // The counter advances at most once per 5 ms, but the next advance may
  // come at any moment: the 11th tick cannot come before this.
  const long earliest_us = static_cast<long>(kWindowFirstTick - 1 - ticks) * kTickUs;
  return earliest_us > kEdgeMarginUs ? earliest_us - kEdgeMarginUs : kEdgePollUs;
}

}  // namespace

int64_t get_current_time_millis() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    perror("gettimeofday error");
    return -1;
  }
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The stop task; runs until tank_shot_back_stop_task_end. The argument is unused.
static void tank_shot_back_stop_task_function(void *) {
  UniqueLock lock(task_mutex);
  while (!task_stop) {
    const uint64_t seen = task_wake_seq;
    lock.unlock();

    const int ticks = device_delay_count.load();
    if (ticks >= kWindowFirstTick && ticks <= kWindowLastTick) mode_right_back(kStandstillValue);
    if (ticks < kWindowFirstTick && recoil_request.load() != kNoRecoil) {
      const int64_t interval = recoil_request.exchange(kNoRecoil);
      if (interval != kNoRecoil) {
        mode_right_back(kRecoilValue);
        my_zlog_debug("操作耗时: %lld 毫秒", static_cast<long long>(interval));
      }
    }
    const long sleep_us = task_sleep_us(ticks);

    lock.lock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(sleep_us);
    while (!task_stop && task_wake_seq == seen) {
      if (sleep_us < 0)
        task_wake.wait(lock);
      else if (task_wake.wait_until(lock, deadline) == std::cv_status::timeout)
        break;
    }
  }
}

// The pool is also ended at exit, should the process end without the
// orderly shutdown (which ends it first): its worker must not go on writing
// the throttle while the process tears down the objects it uses.
// Creates pool_tank with one worker and starts the stop task on it: 0, or
// -1 when the pool or its task could not be had (pool_tank stays empty).
static int tank_shot_pthrpoll_task_init() {
  thread_pool_t *pool = thread_pool_init(1, 1);
  if (pool == nullptr) return -1;
  const int32_t unused = 0;
  if (thread_pool_add_task(pool, tank_shot_back_stop_task_function, &unused) != 0) {
    thread_pool_destroy(pool);  // a worker without its task; it ends at once
    return -1;
  }
  static bool at_exit_registered = false;
  if (!at_exit_registered) at_exit_registered = std::atexit(tank_shot_back_stop_task_end) == 0;
  pool_tank.store(pool);
  return 0;
}

// Contract: the very first fire-on command recoils as well: with no pin-27 command
// before it the end stamp is still 0, so its interval is the whole clock
// value and counts as "more than 100 ms", which is what it is - the tank
// fires a real shot and there was no earlier one for it to follow closely.
// The debug line then shows that clock value as the interval.
int tank_shot_back_stop(int pin, int val) {
  // MQTT thread only. Set once the stop task runs: a fire-on whose pool
  // could not be made leaves it clear, so the next fire-on tries again.
  static bool stop_task_started = false;
  const int64_t start = get_current_time_millis();
  shot_device_time_start.store(start);
  if (pin != kShotPin) {
    my_zlog_debug("非27引脚");
    return 1;
  }
  if (val == 0) {
    mode_right_back(kStandstillValue);
  } else {
    if (!stop_task_started) {
      stop_task_started = tank_shot_pthrpoll_task_init() == 0;
      if (stop_task_started)
        my_zlog_debug("线程池打开");
      else
        my_zlog_error("线程池创建失败,下次开火再试");
    }
    const int64_t interval = start - shot_device_time_end.load();
    if (interval > kRecoilMinIntervalMs) recoil_request.store(interval);
    device_delay_count.store(0);
    wake_task(false);
  }
  shot_device_time_end.store(get_current_time_millis());
  return 0;
}

// The stop task has no end of its own, and destroying the pool waits for its
// worker: the stop flag ends it first.
void tank_shot_back_stop_task_end() {
  thread_pool_t *pool = pool_tank.exchange(nullptr);
  if (pool == nullptr) return;
  wake_task(true);
  thread_pool_destroy(pool);
}
