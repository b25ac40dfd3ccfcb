// ctest-labels: threads unit
// The tank 0202's shot on the simulated board with the real tick thread:
// the recoil and the 11th-to-25th-tick standstill window on channel 2, the
// 100 ms rule, the pool created once, the stop task idle between shots and
// ending with the process.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "board_gpio.h"
#include "gpio_common.h"
#include "gpio_pwm_shot.h"
#include "gpio_pwm_steer.h"
#include "pthrpoll.h"
#include "seams.h"
#include "sim_board.h"
#include "test_support.h"
#include "thread_main.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

constexpr int kThrottle = 2;

using testsupport::thread_count;
using testsupport::threads_back_to;

struct Write {
  double ms;  // after the reference time
  int duty;
};

// Channel 2's writes at or after t0_ns, times in ms after t0_ns.
std::vector<Write> throttle_since(int64_t t0_ns) {
  std::vector<Write> out;
  for (const sim::Event &e : sim::sim_events(sim::Op::PwmWrite, kThrottle))
    if (e.t_ns >= t0_ns) out.push_back({(e.t_ns - t0_ns) / 1e6, static_cast<int>(e.value)});
  return out;
}

std::vector<Write> only(const std::vector<Write> &writes, int duty, double from_ms, double to_ms) {
  std::vector<Write> out;
  for (const Write &w : writes)
    if (w.duty == duty && w.ms >= from_ms && w.ms <= to_ms) out.push_back(w);
  return out;
}

// The standstill window seen in the writes of 75 between from_ms and to_ms:
// its ends and how often it was rewritten.
struct Window {
  double first = -1, last = -1;
  size_t rewrites = 0;
};
Window window_of(const std::vector<Write> &writes, double from_ms, double to_ms) {
  Window w;
  const std::vector<Write> held = only(writes, 75, from_ms, to_ms);
  if (held.empty()) return w;
  w.first = held.front().ms;
  w.last = held.back().ms;
  w.rewrites = held.size();
  return w;
}

// How late a woken thread may run on a loaded machine. The task aims at
// well under a millisecond; what the tank is promised is the tick: the
// recoil before the 11th, the standstill from the 11th to the 25th.
constexpr double kWakeMs = 30;

// The tick counter as a thread of the test sees it. A loaded machine
// stretches the 5 ms ticks, so the window's late ends are measured from the
// ticks themselves: for each change of the counter, the time it was last
// seen at the old value and the time it was first seen at the new one.
class TickWatch {
 public:
  TickWatch() : thread_([this] { run(); }) {}
  ~TickWatch() {
    stop_ = true;
    thread_.join();
  }
  // The earliest time after from_ns at which the counter was seen at n or
  // more (the n-th tick had come by then); -1 while not seen.
  int64_t reached_ns(int n, int64_t from_ns) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Change &c : changes_)
      if (c.old_seen_ns >= from_ns && c.ticks >= n) return c.new_seen_ns;
    return -1;
  }
  bool wait_reached(int n, int64_t from_ns) const {
    return wait_until([&] { return reached_ns(n, from_ns) >= 0; }, milliseconds(5000));
  }

 private:
  struct Change {
    int64_t old_seen_ns, new_seen_ns;
    int ticks;
  };
  void run() {
    int last = device_delay_count.load();
    int64_t last_seen = monotonic_ns();
    while (!stop_) {
      const int64_t before = monotonic_ns();
      const int ticks = device_delay_count.load();
      if (ticks != last) {
        std::lock_guard<std::mutex> lock(mutex_);
        changes_.push_back({last_seen, monotonic_ns(), ticks});
        last = ticks;
      }
      last_seen = before;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The window of the fire-on command that began at t_ns and returned at
// after_ns (its counter reset lies between), in the writes of 75 from
// from_ms on: waits until the ticks are well past it.
void expect_window_after_fire(const TickWatch &ticks, int64_t t_ns, int64_t after_ns, double from_ms,
                              const char *what) {
  ASSERT_TRUE(ticks.wait_reached(40, after_ns)) << what << ": the ticks stopped";
  const std::vector<Write> writes = throttle_since(t_ns);
  const double tick11_ms = (ticks.reached_ns(11, after_ns) - t_ns) / 1e6;
  const double tick26_ms = (ticks.reached_ns(26, after_ns) - t_ns) / 1e6;
  const Window w = window_of(writes, from_ms, 1e9);
  // 11th tick: 50 ms at the earliest (the first advance may follow the
  // reset at once), 55 ms nominal; the 26th closes it at 125 ms at the
  // earliest. A loaded machine stretches the ticks, never shortens them.
  EXPECT_GE(w.first, 49) << what << ": standstill before the 11th tick";
  EXPECT_LE(w.first, tick11_ms + kWakeMs) << what << ": the standstill came late after the 11th tick";
  EXPECT_GE(w.last, 119) << what;
  EXPECT_LE(w.last, tick26_ms + kWakeMs) << what << ": the standstill went on after the 25th tick";
  // The task aims at several rewrites each millisecond; one that rewrote
  // once per tick would make 15. A loaded machine holds it off at times,
  // which costs rewrites but not most of them.
  EXPECT_GE(w.rewrites, 3u * 15) << what << ": the standstill was not rewritten throughout the window";
}

std::vector<long long> logged_intervals(const std::string &log) {
  std::vector<long long> out;
  static const std::regex re("操作耗时: (-?[0-9]+) 毫秒");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoll((*it)[1]));
  return out;
}

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

void sleep_until_ms(int64_t t0_ns, int ms) {
  const int64_t wait_ns = t0_ns + ms * 1000000LL - monotonic_ns();
  if (wait_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
}

// The tank 0202 set up on a fresh simulated board with the log open.
class TankShot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.open_log();
    sim::sim_reset();
    tank_Init_0202();
    sim::sim_clear_events();
  }
  void TearDown() override { tank_shot_back_stop_task_end(); }
  // The daemon's tick thread; like in the daemon it runs until the process ends.
  void start_tick_thread() {
    pthread_t tick;
    ASSERT_EQ(pthread_create(&tick, nullptr, delay_count, nullptr), 0);
    pthread_detach(tick);
  }
  // Fires and returns the monotonic time just before the command; *after_ns
  // (if given) the time just after it.
  int64_t fire(int val, int64_t *after_ns = nullptr) {
    const int64_t t = monotonic_ns();
    EXPECT_EQ(tank_shot_back_stop(27, val), 0);
    if (after_ns) *after_ns = monotonic_ns();
    return t;
  }
  // Waits until the ticks are past the window of the last fire-on command:
  // the task then waits for the next.
  static bool wait_past_window() {
    return wait_until([] { return device_delay_count.load() > 30; }, milliseconds(5000));
  }
  TestRoot root_;
};

}  // namespace

TEST_F(TankShot, AnotherPinOnlyStampsTheStartAndReturnsOne) {
  device_delay_count = 321;
  const int64_t before = get_current_time_millis();
  EXPECT_EQ(tank_shot_back_stop(5, 1), 1);
  EXPECT_GE(shot_device_time_start.load(), before);
  EXPECT_LE(shot_device_time_start.load(), get_current_time_millis());
  EXPECT_EQ(shot_device_time_end.load(), 0);
  EXPECT_EQ(device_delay_count.load(), 321);
  EXPECT_EQ(pool_tank.load(), nullptr);
  EXPECT_TRUE(sim::sim_events().empty());
  EXPECT_NE(root_.log_text().find("[DEBUG] 非27引脚"), std::string::npos);
}

TEST_F(TankShot, FireOffStopsTheThrottleAtOnceAndLeavesTheCounter) {
  pwmWrite(kThrottle, 84);  // driving
  device_delay_count = 1234;
  const int64_t t = fire(0);
  const std::vector<Write> writes = throttle_since(t);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].duty, 75);
  EXPECT_EQ(device_delay_count.load(), 1234);
  EXPECT_EQ(pool_tank.load(), nullptr) << "a fire-off does not start the pool";
  EXPECT_GE(shot_device_time_end.load(), shot_device_time_start.load());
}

TEST_F(TankShot, TheFirstFireOnStartsThePoolOnceAndRecoils) {
  start_tick_thread();
  const int threads_before = thread_count();
  const int64_t t = fire(1);
  thread_pool_t *pool = pool_tank.load();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_count(), threads_before + 2);  // the worker and the reaper
  // No earlier pin-27 command: the first shot recoils.
  ASSERT_TRUE(wait_until([&] { return !only(throttle_since(t), 68, 0, 1e9).empty(); }, milliseconds(5000)));
  EXPECT_LE(only(throttle_since(t), 68, 0, 1e9)[0].ms, kWakeMs);  // includes starting the pool

  std::this_thread::sleep_for(milliseconds(200));
  fire(0);
  std::this_thread::sleep_for(milliseconds(200));
  fire(1);
  fire(1);
  EXPECT_EQ(pool_tank.load(), pool);
  EXPECT_EQ(thread_count(), threads_before + 2);
  EXPECT_EQ(occurrences(root_.log_text(), "线程池打开"), 1u);
}

// A pool that cannot be made is logged as such, not as opened, and the next
// fire-on tries again; a fire-off still stops the throttle meanwhile.
TEST_F(TankShot, APoolThatCannotBeMadeIsTriedAgainAtTheNextFireOn) {
  start_tick_thread();
  seams.thread_create = [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; };
  fire(1);
  EXPECT_EQ(pool_tank.load(), nullptr);
  const int64_t off = fire(0);
  EXPECT_EQ(only(throttle_since(off), 75, 0, 50).size(), 1u) << "the fire-off stops the throttle";
  std::string log = root_.log_text();
  EXPECT_EQ(occurrences(log, "[ERROR] 线程池创建失败,下次开火再试"), 1u) << log;
  EXPECT_EQ(occurrences(log, "线程池打开"), 0u) << log;

  seams_reset();
  const int64_t t = fire(1);
  thread_pool_t *pool = pool_tank.load();
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(wait_until([&] { return !only(throttle_since(t), 68, 0, 50).empty(); }, milliseconds(1000)))
      << "the stop task runs the recoil";
  fire(1);
  EXPECT_EQ(pool_tank.load(), pool);
  log = root_.log_text();
  EXPECT_EQ(occurrences(log, "[DEBUG] 线程池打开"), 1u) << log;
  EXPECT_EQ(occurrences(log, "线程池创建失败"), 1u) << log;
}

// Fire-on at T, fire-off at T+300, fire-on 700 ms after the fire-off: the
// second shot recoils with the interval from the end of the fire-off to its
// start, logged as such (about 700 ms, however a loaded machine stretched
// the sleeps), and the throttle is held at 75 from its 11th to its 25th
// tick, nominally T+1055 to T+1125.
TEST_F(TankShot, RecoilThenStandstillWindowOnTheTicks) {
  start_tick_thread();
  TickWatch ticks;
  const int64_t t0 = fire(1);
  ASSERT_TRUE(wait_past_window());
  sleep_until_ms(t0, 300);
  int64_t off_after = 0;
  const int64_t off = fire(0, &off_after);
  const int64_t off_end_ms = shot_device_time_end.load();
  EXPECT_EQ(only(throttle_since(off), 75, 0, (off_after - off) / 1e6).size(), 1u)
      << "fire-off writes 75 at once";
  sleep_until_ms(off_after, 700);
  int64_t t2_after = 0;
  const int64_t t2 = fire(1, &t2_after);
  const int64_t interval_ms = shot_device_time_start.load() - off_end_ms;
  expect_window_after_fire(ticks, t2, t2_after, 1, "second shot");

  const std::vector<Write> writes = throttle_since(t2);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].duty, 68);
  EXPECT_LE(writes[0].ms, kWakeMs) << "the recoil came late";
  EXPECT_EQ(only(writes, 68, 0, 1e9).size(), 1u);

  const std::vector<long long> intervals = logged_intervals(root_.log_text());
  ASSERT_EQ(intervals.size(), 2u);  // the first shot's and the second's
  EXPECT_EQ(intervals[1], interval_ms);
  EXPECT_GE(intervals[1], 699);  // whole milliseconds of the time of day
}

// The second shot comes inside the first one's window. Its interval is the
// one the daemon measured: a loaded machine may oversleep the 60 ms past
// 100, and then the second shot recoils as well.
TEST_F(TankShot, TwoShotsSixtyMsApartGiveTheSecondOnlyTheWindow) {
  start_tick_thread();
  TickWatch ticks;
  fire(1);
  ASSERT_TRUE(wait_past_window());
  const int64_t a = fire(1);
  const int64_t a_end_ms = shot_device_time_end.load();
  // Its recoil first: a request still waiting at the next fire-on would be
  // taken in that one's place.
  ASSERT_TRUE(wait_until([&] { return !only(throttle_since(a), 68, 0, 1e9).empty(); }, milliseconds(5000)))
      << "the shot after the window did not recoil";
  sleep_until_ms(a, 60);
  int64_t b_after = 0;
  const int64_t b = fire(1, &b_after);
  const bool b_recoils = shot_device_time_start.load() - a_end_ms > 100;
  // The second shot restarts the count: its own window, none before it.
  // A pass of the first window that read the counter just before the
  // reset may still write once after it.
  expect_window_after_fire(ticks, b, b_after, kWakeMs, "shot 60 ms after the last");

  EXPECT_EQ(only(throttle_since(a), 68, 0, (b - a) / 1e6).size(), 1u) << "the shot after the window recoils once";
  EXPECT_EQ(only(throttle_since(b), 68, 0, 1e9).size(), b_recoils ? 1u : 0u)
      << (b_recoils ? "a shot over 100 ms after the last did not recoil" : "a shot 60 ms after the last recoiled");
  EXPECT_EQ(logged_intervals(root_.log_text()).size(), b_recoils ? 3u : 2u);
}

// The interval is measured from the end of the previous pin-27 command;
// only more than 100 ms recoils.
TEST_F(TankShot, OnlyAnIntervalAboveOneHundredMsRecoils) {
  start_tick_thread();
  fire(1);
  const struct {
    int64_t since_ms;
    bool recoil;
  } cases[] = {{30, false}, {99, false}, {101, true}, {150, true}, {60, false}, {2000, true}};
  for (const auto &c : cases) {
    ASSERT_TRUE(wait_past_window());
    shot_device_time_end = get_current_time_millis() - c.since_ms;
    const int64_t t = fire(1);
    // A recoil comes before the 11th tick or not at all.
    if (c.recoil) wait_until([&] { return !only(throttle_since(t), 68, 0, 1e9).empty(); }, milliseconds(5000));
    ASSERT_TRUE(wait_until([] { return device_delay_count.load() >= 11; }, milliseconds(5000)));
    EXPECT_EQ(only(throttle_since(t), 68, 0, 1e9).size(), c.recoil ? 1u : 0u) << c.since_ms << " ms";
  }
}

// The commands follow the tick counter (mid-window at 15, well past it at
// 35), so that slow ticks on a loaded machine do not move them out of place.
TEST_F(TankShot, AMotionCommandInsideTheWindowDoesNotLast) {
  start_tick_thread();
  fire(1);
  const gvalt_t forward{0, 1, 100};  // channel 2 to 84
  ASSERT_TRUE(wait_until([] { return device_delay_count.load() >= 15; }, milliseconds(2000)));
  const int64_t inside_t = monotonic_ns();
  tank0202_change(&forward);
  ASSERT_TRUE(wait_until([] { return device_delay_count.load() >= 35; }, milliseconds(2000)));
  const int64_t after_t = monotonic_ns();
  tank0202_change(&forward);
  std::this_thread::sleep_for(milliseconds(200));

  const std::vector<Write> inside = throttle_since(inside_t);
  const std::vector<Write> driven = only(inside, 84, 0, (after_t - inside_t) / 1e6);
  ASSERT_EQ(driven.size(), 1u);
  const std::vector<Write> held = only(inside, 75, driven[0].ms, 1e9);
  ASSERT_FALSE(held.empty()) << "the motion command's 84 was kept in the window";
  EXPECT_LE(held[0].ms - driven[0].ms, kWakeMs);
  // After the window the motion command holds.
  const std::vector<Write> after = throttle_since(after_t);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].duty, 84);
  EXPECT_EQ(sim::sim_pin(kThrottle).pwm_duty, 84);
}

// Between shots the stop task sleeps: its thread uses (next to) no processor.
TEST_F(TankShot, TheStopTaskIsIdleAfterTheWindow) {
  start_tick_thread();
  fire(1);
  ASSERT_TRUE(wait_past_window());
  thread_pool_t *pool = pool_tank.load();
  ASSERT_NE(pool, nullptr);
  clockid_t worker_clock;
  ASSERT_EQ(pthread_getcpuclockid(pool->threads[0], &worker_clock), 0);
  auto cpu_ms = [&] {
    timespec ts;
    clock_gettime(worker_clock, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  };
  const double before = cpu_ms();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LT(cpu_ms() - before, 50.0) << "the stop task spins";
}

namespace {
// Ends the process's tank pool as the orderly shutdown does, on a thread of
// its own so that a hang shows as a failure instead of a stuck test.
bool shutdown_ends_within(milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread ender([&] {
    Device_exit_end();
    done = true;
  });
  const bool ended = wait_until([&] { return done.load(); }, limit);
  if (ended) ender.join();
  else ender.detach();
  return ended;
}
}  // namespace

TEST_F(TankShot, ShutdownEndsTheRunningPoolWhileTheTaskWaits) {
  start_tick_thread();
  const int threads_before = thread_count();
  fire(1);
  ASSERT_TRUE(wait_past_window());
  ASSERT_TRUE(shutdown_ends_within(milliseconds(10000))) << "shutdown hangs on the stop task";
  EXPECT_EQ(pool_tank.load(), nullptr);
  EXPECT_TRUE(threads_back_to(threads_before));
}

TEST_F(TankShot, ShutdownEndsTheRunningPoolInsideTheWindow) {
  start_tick_thread();
  const int threads_before = thread_count();
  const int64_t t = fire(1);
  ASSERT_TRUE(wait_until([] { return device_delay_count.load() >= 13; }, milliseconds(5000)));  // mid-window
  ASSERT_TRUE(shutdown_ends_within(milliseconds(10000))) << "shutdown hangs on the stop task";
  EXPECT_TRUE(threads_back_to(threads_before));
  // The task is gone: nothing rewrites the throttle any more.
  const size_t writes = throttle_since(t).size();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(throttle_since(t).size(), writes);
}

TEST_F(TankShot, ShutdownWithoutAnyShotReturnsAtOnce) {
  ASSERT_TRUE(shutdown_ends_within(milliseconds(1000)));
  EXPECT_EQ(pool_tank.load(), nullptr);
}
