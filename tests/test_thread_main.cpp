// ctest-labels: threads unit
// The spine: watchdog counting and hold, the tick counters and their caps,
// thread creation order and its failure path, the sleep helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board_gpio.h"
#include "gpio_common.h"
#include "seams.h"
#include "sim_board.h"
#include "test_support.h"
#include "thread_main.h"

using namespace testsupport;

namespace {
// Counts the PWM writes on pin 21 since the event log was last cleared, whatever their duty, so a
// test clears the log after set-up to count the stops alone.
size_t stop_writes() { return sim::sim_events(sim::Op::PwmWrite, 21).size(); }
}  // namespace

TEST(Watchdog, StopsFromTheFifthIdleTickAndHoldsTheCounterAtSix) {
  sim::sim_reset();
  car_Init_0101();
  sim::sim_clear_events();
  gPwmCount = 0;
  for (int tick = 1; tick <= 4; ++tick) EXPECT_FALSE(motion_watchdog_tick()) << tick;
  EXPECT_EQ(stop_writes(), 0u);
  // The counter already reads 6 after the fifth tick and is held there, so every further idle tick
  // stops again: ticks 5 to 9 give the five writes checked below.
  for (int tick = 5; tick <= 9; ++tick) {
    EXPECT_TRUE(motion_watchdog_tick()) << tick;
    EXPECT_EQ(gPwmCount.load(), 6);
  }
  EXPECT_EQ(stop_writes(), 5u);
  gPwmCount = 0;  // a command
  EXPECT_FALSE(motion_watchdog_tick());
  EXPECT_EQ(gPwmCount.load(), 1);
}

TEST(Watchdog, WithoutAModelItCountsButCallsNothing) {
  sim::sim_reset();
  // Set here because the global outlives the tests that initialise a model.
  AppExit_pin_pwm = 0;
  gPwmCount = 0;
  for (int i = 0; i < 10; ++i) motion_watchdog_tick();
  EXPECT_EQ(gPwmCount.load(), 6);
  EXPECT_TRUE(sim::sim_events().empty());
}

TEST(Watchdog, RealThreadStopsAbout450msAfterTheLastCommand) {
  sim::sim_reset();
  car_Init_0101();
  gPwmCount = 0;
  pthread_t watchdog;
  ASSERT_EQ(pthread_create(&watchdog, nullptr, AppExit, nullptr), 0);
  // Nothing joins or ends this thread here, so it can go on counting gPwmCount after the test
  // returns.
  pthread_detach(watchdog);
  auto stops_since = [](int64_t t_ns) {
    std::vector<int64_t> stops;
    for (const sim::Event &e : sim::sim_events(sim::Op::PwmWrite, 21))
      if (e.value == 75 && e.t_ns >= t_ns) stops.push_back(e.t_ns);
    return stops;
  };
  // Commands every 300 ms keep the outputs running: no stop comes sooner
  // than 400 ms after a command (should a loaded machine oversleep the
  // 300 ms, a stop after that is due).
  for (int i = 0; i < 5; ++i) {
    pwmWrite(21, 90);
    gPwmCount = 0;
    // Read after the reset, so a measured delay can come out slightly short of the true one but
    // not longer.
    const int64_t command = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int64_t stop : stops_since(command))
      EXPECT_GE((stop - command) / 1e6, 390) << "stopped while commands kept coming";
  }
  sim::sim_clear_events();
  pwmWrite(21, 90);
  gPwmCount = 0;
  const int64_t last_command = monotonic_ns();
  ASSERT_TRUE(testsupport::wait_until([&] { return stops_since(last_command).size() >= 4; },
                                      std::chrono::milliseconds(5000)));
  const std::vector<int64_t> stops = stops_since(last_command);
  const double first_ms = (stops[0] - last_command) / 1e6;
  // With ticks about 100 ms apart, the fifth one falls 400 to 500 ms after the command, depending
  // on where in a period the command landed. The bounds add room for timing error and a late
  // wake-up.
  EXPECT_GE(first_ms, 390);
  EXPECT_LE(first_ms, 650);
  for (size_t i = 1; i < stops.size(); ++i) {
    const double gap_ms = (stops[i] - stops[i - 1]) / 1e6;
    EXPECT_GT(gap_ms, 80);
    EXPECT_LT(gap_ms, 250);
  }
}

TEST(TickCounters, AdvanceAndCap) {
  device_delay_count = 0;
  {
    MutexLock lock(gverify_mutex);
    // Holds only if nothing earlier in this process has ticked or set the count.
    EXPECT_EQ(gverify_count, 12000);  // the initial value
  }
  tick_counters_once();
  {
    MutexLock lock(gverify_mutex);
    EXPECT_EQ(gverify_count, 12001);
  }
  EXPECT_EQ(device_delay_count.load(), 1);
  // Enough to pass both caps: uncapped, the counts would be 1 + 9000 = 9001 and 12001 + 9000 =
  // 21001.
  for (int i = 0; i < 9000; ++i) tick_counters_once();
  EXPECT_EQ(device_delay_count.load(), 5000);
  MutexLock lock(gverify_mutex);
  EXPECT_EQ(gverify_count, 20000);
}

TEST(TickCounters, ResetsFromAnotherThreadAreNeverUndone) {
  device_delay_count = 5000;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) tick_counters_once();
  });
  for (int i = 0; i < 2000; ++i) {
    // The ticker may advance the count between this store and the load, so the check is against
    // the cap, not zero.
    device_delay_count = 0;
    EXPECT_LE(device_delay_count.load(), 5000);
    MutexLock lock(gverify_mutex);
    gverify_count = 0;
  }
  stop = true;
  ticker.join();
  EXPECT_LE(device_delay_count.load(), 5000);
}

TEST(TickCounters, OnceStartedTheyAreRealTimeSinceTheirLastSetting) {
  // Each count is bracketed by the clock read before and after: no
  // assumption about how fast this machine runs.
  TickCount count(100, 20000);
  EXPECT_EQ(count.load(), 100) << "still until its clock runs";
  count.start_clock();
  EXPECT_GE(count.load(), 100);
  const int64_t t0 = monotonic_ns();
  count = 0;
  const int64_t t1 = monotonic_ns();
  ASSERT_TRUE(wait_until([&] { return monotonic_ns() - t1 > 12 * TickCount::kTickNs; },
                         std::chrono::milliseconds(5000)));
  const int64_t a = monotonic_ns();
  const int ticks = count;
  const int64_t b = monotonic_ns();
  // The setting happened between t0 and t1 and the read between a and b, so the true age lies
  // between a - t1 and b - t0. If these are 12.3 and 12.6 periods, the count must be 12.
  EXPECT_GE(ticks, (a - t1) / TickCount::kTickNs);
  EXPECT_LE(ticks, (b - t0) / TickCount::kTickNs);
  EXPECT_GE(ticks, 12);

  // Held at the cap, and counting again from a new setting.
  count = 19999;
  ASSERT_TRUE(wait_until([&] { return count.load() == 20000; }, std::chrono::milliseconds(5000)));
  count.advance();
  EXPECT_EQ(count.load(), 20000);
  count = 7;
  // Ticks may pass between the setting and these loads, hence a range instead of exactly 7.
  EXPECT_LT(count.load(), 20000);
  EXPECT_GE(count.load(), 7);
}

namespace {
std::atomic<int> started_mask{0};
template <int K>
void *mark(void *) {
  // Each body sets its own bit; the mask is atomic because the threads may do so at the same time.
  started_mask |= 1 << K;
  return nullptr;
}
int fail_fourth_create(pthread_t *t, const pthread_attr_t *a, thread_body f, void *arg) {
  // Static and not reset, so the failure comes once per process: calls 0 to 2 create threads, call
  // 3 fails without touching *t, later ones create again.
  static int calls = 0;
  if (calls++ == 3) return EAGAIN;
  return pthread_create(t, a, f, arg);
}
}  // namespace

TEST(ThreadStart, CreatesSixInOrderAndJoinsThem) {
  started_mask = 0;
  ASSERT_EQ(thread_start(mark<0>, mark<1>, mark<2>, mark<3>, mark<4>, mark<5>), 0);
  // The join must come before the mask is read, or a body might not have run yet.
  EXPECT_EQ(thread_end(), 0);
  EXPECT_EQ(started_mask.load(), 0x3f);
}

TEST(ThreadStart, FailureOfThreadThreeIsReportedAsFourAndLogged) {
  TestRoot root;
  root.open_log();
  started_mask = 0;
  seams.thread_create = fail_fourth_create;
  // The result is the failed index plus one, while the log line names the index itself.
  EXPECT_EQ(thread_start(mark<0>, mark<1>, mark<2>, mark<3>, mark<4>, mark<5>), 4);
  seams_reset();
  // Only indexes 0 to 2 were created, so only these are joined; mask 0x7 then shows that no later
  // body ran.
  for (int k = 0; k < 3; ++k) pthread_join(thread[k], nullptr);
  EXPECT_EQ(started_mask.load(), 0x7);
  EXPECT_NE(root.log_text().find("[ERROR] 创建线程 3 失败\n"), std::string::npos);
}

TEST(Sleeps, SleepAtLeastTheirTime) {
  auto t0 = std::chrono::steady_clock::now();
  Delay_Ms(0, 150);
  auto t1 = std::chrono::steady_clock::now();
  Delay_us(1500);
  auto t2 = std::chrono::steady_clock::now();
  // Lower bounds only, since a loaded machine may oversleep by any amount.
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(150));
  EXPECT_GE(t2 - t1, std::chrono::microseconds(1500));
}
