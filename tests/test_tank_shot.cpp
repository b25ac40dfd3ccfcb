// ctest-labels: threads unit
// The tank 0202's shot on the simulated board with the real tick thread:
// the recoil and the 11th-to-25th-tick standstill window on channel 2, the
// 100 ms rule, the pool created once, the stop task idle between shots and
// ending with the process.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <regex>
#include <thread>

#include "board_gpio.h"
#include "gpio_common.h"
#include "gpio_pwm_shot.h"
#include "gpio_pwm_steer.h"
#include "pthrpoll.h"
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
// its ends, and the share of its milliseconds that hold at least one
// rewrite (a task that rewrote once per tick would cover a fifth at most;
// the task aims at every millisecond, a loaded machine delays some wake-ups).
struct Window {
  double first = -1, last = -1, covered = 0;
};
Window window_of(const std::vector<Write> &writes, double from_ms, double to_ms) {
  Window w;
  const std::vector<Write> held = only(writes, 75, from_ms, to_ms);
  if (held.empty()) return w;
  w.first = held.front().ms;
  w.last = held.back().ms;
  std::vector<bool> slot(static_cast<size_t>(w.last - w.first) + 1, false);
  for (const Write &x : held) slot[static_cast<size_t>(x.ms - w.first)] = true;
  size_t hit = 0;
  for (bool b : slot) hit += b;
  w.covered = static_cast<double>(hit) / slot.size();
  return w;
}

void expect_window_after_fire(const std::vector<Write> &writes, const char *what) {
  const Window w = window_of(writes, 1, 400);
  // 11th tick: 50 ms at the earliest (the first advance may follow the
  // reset at once), 55 ms nominal; the 26th closes it at about 130 ms. A
  // loaded machine stretches the ticks, never shortens them: the upper
  // bounds leave room for that.
  EXPECT_GE(w.first, 49) << what;
  EXPECT_LE(w.first, 110) << what;
  EXPECT_GE(w.last, 119) << what;
  EXPECT_LE(w.last, 260) << what;
  EXPECT_GE(w.covered, 0.5) << what << ": the standstill was not rewritten every millisecond";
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
  // Fires and returns the monotonic time just before the command.
  int64_t fire(int val) {
    const int64_t t = monotonic_ns();
    EXPECT_EQ(tank_shot_back_stop(27, val), 0);
    return t;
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
  ASSERT_TRUE(wait_until([&] { return !only(throttle_since(t), 68, 0, 50).empty(); }, milliseconds(1000)));
  EXPECT_LE(only(throttle_since(t), 68, 0, 50)[0].ms, 20.0);  // includes starting the pool

  std::this_thread::sleep_for(milliseconds(200));
  fire(0);
  std::this_thread::sleep_for(milliseconds(200));
  fire(1);
  fire(1);
  EXPECT_EQ(pool_tank.load(), pool);
  EXPECT_EQ(thread_count(), threads_before + 2);
  EXPECT_EQ(occurrences(root_.log_text(), "线程池打开"), 1u);
}

// Fire-on at T, fire-off at T+300, fire-on at T+1000: the second shot
// recoils with an interval of about 700 ms and the throttle is held at 75
// from T+1055 to T+1125.
TEST_F(TankShot, RecoilThenStandstillWindowOnTheTicks) {
  start_tick_thread();
  const int64_t t0 = fire(1);
  sleep_until_ms(t0, 300);
  const int64_t off = fire(0);
  EXPECT_EQ(only(throttle_since(off), 75, 0, 1).size(), 1u) << "fire-off writes 75 at once";
  sleep_until_ms(t0, 1000);
  const int64_t t2 = fire(1);
  std::this_thread::sleep_for(milliseconds(400));

  const std::vector<Write> writes = throttle_since(t2);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].duty, 68);
  EXPECT_LE(writes[0].ms, 10.0) << "the recoil came late";  // 1 ms aimed at, room for a loaded machine
  EXPECT_EQ(only(writes, 68, 0, 400).size(), 1u);
  expect_window_after_fire(writes, "second shot");
  EXPECT_TRUE(only(writes, 75, 1, 50).empty()) << "standstill before the 11th tick";
  EXPECT_TRUE(only(writes, 75, 260, 400).empty()) << "standstill after the window";

  const std::vector<long long> intervals = logged_intervals(root_.log_text());
  ASSERT_EQ(intervals.size(), 2u);  // the first shot's and the second's
  EXPECT_GE(intervals[1], 690);
  EXPECT_LE(intervals[1], 730);
}

TEST_F(TankShot, TwoShotsSixtyMsApartGiveTheSecondOnlyTheWindow) {
  start_tick_thread();
  fire(1);
  std::this_thread::sleep_for(milliseconds(400));
  const int64_t a = fire(1);
  sleep_until_ms(a, 60);
  const int64_t b = fire(1);
  std::this_thread::sleep_for(milliseconds(300));

  EXPECT_EQ(only(throttle_since(a), 68, 0, 10).size(), 1u) << "the shot 400 ms later recoils";
  const std::vector<Write> writes = throttle_since(b);
  EXPECT_TRUE(only(writes, 68, 0, 300).empty()) << "a shot 60 ms after the last recoiled";
  // The second shot restarts the count: its own window, none before it.
  EXPECT_TRUE(only(writes, 75, 2, 50).empty());
  expect_window_after_fire(writes, "shot 60 ms after the last");
  EXPECT_EQ(logged_intervals(root_.log_text()).size(), 2u);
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
    std::this_thread::sleep_for(milliseconds(200));  // past the last window
    shot_device_time_end = get_current_time_millis() - c.since_ms;
    const int64_t t = fire(1);
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(only(throttle_since(t), 68, 0, 30).size(), c.recoil ? 1u : 0u) << c.since_ms << " ms";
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
  EXPECT_LE(held[0].ms - driven[0].ms, 10.0);  // 1 ms aimed at, room for a loaded machine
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
  std::this_thread::sleep_for(milliseconds(300));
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
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(shutdown_ends_within(milliseconds(3000))) << "shutdown hangs on the stop task";
  EXPECT_EQ(pool_tank.load(), nullptr);
  EXPECT_TRUE(threads_back_to(threads_before));
}

TEST_F(TankShot, ShutdownEndsTheRunningPoolInsideTheWindow) {
  start_tick_thread();
  const int threads_before = thread_count();
  const int64_t t = fire(1);
  sleep_until_ms(t, 80);
  ASSERT_TRUE(shutdown_ends_within(milliseconds(3000))) << "shutdown hangs on the stop task";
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
