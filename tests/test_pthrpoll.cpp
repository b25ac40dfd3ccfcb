// ctest-labels: threads unit
// The task pool: bounds, growth counted before the new task, order on one
// worker, the reaper's retirements (never below the minimum), the caller's
// integer copied, shutdown draining the queue, and clean failure when a
// lock or a thread cannot be had.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pthrpoll.h"
#include "seams.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

using testsupport::thread_count;
using testsupport::threads_back_to;

struct PoolCounts {
  int32_t created, live;
};
PoolCounts counts(thread_pool_t *pool) {
  pthread_mutex_lock(&pool->mutex);
  PoolCounts c{pool->created, pool->live};
  pthread_mutex_unlock(&pool->mutex);
  return c;
}

// Tasks that a test holds at a gate of their own, identified by their
// argument; every start and end is recorded in order.
struct Board {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> started, finished;
  std::vector<bool> open = std::vector<bool>(64, false);
  int running = 0, most_running = 0;

  void release(int id) {
    std::lock_guard<std::mutex> lock(m);
    open[id] = true;
    cv.notify_all();
  }
  bool has_started(int id) {
    std::lock_guard<std::mutex> lock(m);
    for (int s : started)
      if (s == id) return true;
    return false;
  }
  size_t finished_count() {
    std::lock_guard<std::mutex> lock(m);
    return finished.size();
  }
};
Board *board = nullptr;

void gated_task(void *arg) {
  const int id = *static_cast<int32_t *>(arg);
  std::unique_lock<std::mutex> lock(board->m);
  board->started.push_back(id);
  board->running++;
  if (board->running > board->most_running) board->most_running = board->running;
  board->cv.wait(lock, [id] { return board->open[id]; });
  board->running--;
  board->finished.push_back(id);
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { board = &board_; }
  void TearDown() override {
    for (int i = 0; i < 64; ++i) board_.release(i);
    thread_pool_destroy(pool_);
    board = nullptr;
  }
  void add(int32_t id) { ASSERT_EQ(thread_pool_add_task(pool_, gated_task, &id), 0); }
  bool started(int id) { return wait_until([&] { return board_.has_started(id); }, milliseconds(3000)); }
  // A pool with bounds (1, max) whose first worker runs task 0 and whose
  // second, started when tasks 1 to 3 wait, runs task 1; 2 and 3 wait.
  void two_workers_busy(int32_t max) {
    pool_ = thread_pool_init(1, max);
    ASSERT_NE(pool_, nullptr);
    add(0);
    ASSERT_TRUE(started(0));
    add(1);
    add(2);
    add(3);  // two waiting, one live: the second worker, which takes 1
    ASSERT_TRUE(started(1));
  }
  Board board_;
  thread_pool_t *pool_ = nullptr;
};

std::atomic<int> creates{0};
int counting_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
  creates++;
  return pthread_create(t, a, f, arg);
}

}  // namespace

TEST(PoolBounds, RefusedWithEinval) {
  const struct {
    int32_t min, max;
  } cases[] = {{0, 1}, {1, 0}, {2, 1}, {-1, 3}, {0, 0}, {3, -2}};
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(thread_pool_init(c.min, c.max), nullptr) << c.min << "," << c.max;
    EXPECT_EQ(errno, EINVAL) << c.min << "," << c.max;
  }
}

TEST(PoolBounds, OneOneStartsOneWorkerAndTheReaper) {
  const int before = thread_count();
  thread_pool_t *pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(wait_until([&] { return counts(pool).live == 1; }, milliseconds(2000)));
  EXPECT_EQ(counts(pool).created, 1);
  EXPECT_EQ(thread_count(), before + 2);
  thread_pool_destroy(pool);
  EXPECT_TRUE(threads_back_to(before));
}

TEST(PoolBounds, DestroyOfNoPoolReturns) { thread_pool_destroy(nullptr); }

TEST(PoolAdd, MissingPoolFunctionOrIntegerIsRefused) {
  thread_pool_t *pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  int32_t v = 1;
  EXPECT_EQ(thread_pool_add_task(nullptr, gated_task, &v), -1);
  EXPECT_EQ(thread_pool_add_task(pool, nullptr, &v), -1);
  EXPECT_EQ(thread_pool_add_task(pool, gated_task, nullptr), -1);
  thread_pool_destroy(pool);
}

TEST_F(PoolTest, OneOneNeverGrowsAndRunsTasksInOrderOneAtATime) {
  creates = 0;
  seams.thread_create = counting_create;
  pool_ = thread_pool_init(1, 1);
  ASSERT_NE(pool_, nullptr);
  for (int32_t id = 0; id < 10; ++id) add(id);
  for (int id = 0; id < 10; ++id) board_.release(id);
  ASSERT_TRUE(wait_until([&] { return board_.finished_count() == 10; }, milliseconds(5000)));
  EXPECT_EQ(board_.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(board_.most_running, 1);
  EXPECT_EQ(counts(pool_).created, 1);
  EXPECT_EQ(creates.load(), 2);  // the worker and the reaper
  seams_reset();
}

TEST_F(PoolTest, GrowsAtTheSecondWaitingTaskShrinksBackAndNeverPassesTheMaximum) {
  creates = 0;
  seams.thread_create = counting_create;
  pool_ = thread_pool_init(1, 3);
  ASSERT_NE(pool_, nullptr);
  add(0);
  ASSERT_TRUE(started(0));
  add(1);  // nothing waited before it
  add(2);  // one waited: 1 is not more than 1 live
  EXPECT_EQ(counts(pool_).created, 1);
  add(3);  // two waited: a second worker, which takes task 1
  EXPECT_EQ(counts(pool_).created, 2);
  ASSERT_TRUE(started(1));
  add(4);  // 2 waiting, 2 live
  EXPECT_EQ(counts(pool_).created, 2);
  add(5);  // 3 waiting > 2 live: the third
  ASSERT_TRUE(started(2));
  add(6);
  add(7);
  EXPECT_EQ(counts(pool_).created, 3);
  EXPECT_EQ(counts(pool_).live, 3);

  for (int id = 0; id <= 7; ++id) board_.release(id);
  ASSERT_TRUE(wait_until([&] { return board_.finished_count() == 8; }, milliseconds(3000)));
  // The reaper retires the two surplus workers.
  EXPECT_TRUE(wait_until([&] { return counts(pool_).live == 1; }, milliseconds(4000)));
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(counts(pool_).live, 1) << "retired below the minimum";

  // Retired entries are not reused: a full queue again starts no fourth worker.
  for (int32_t id = 10; id < 16; ++id) add(id);
  ASSERT_TRUE(started(10));
  EXPECT_EQ(counts(pool_).created, 3);
  EXPECT_EQ(counts(pool_).live, 1);
  for (int id = 10; id < 16; ++id) board_.release(id);
  EXPECT_TRUE(wait_until([&] { return board_.finished_count() == 14; }, milliseconds(3000)));
  EXPECT_EQ(creates.load(), 4);  // three workers and the reaper in the pool's life
  seams_reset();
}

// Two workers stay busy for several reaper rounds while a third has been
// retired: the rounds must not queue further retirements for them, or the
// pool ends up with no worker at all.
TEST_F(PoolTest, ReaperRoundsDuringLongTasksNeverRetireBelowTheMinimum) {
  ASSERT_NO_FATAL_FAILURE(two_workers_busy(3));
  add(4);
  add(5);  // third worker, takes 2
  ASSERT_TRUE(started(2));
  ASSERT_EQ(counts(pool_).created, 3);
  // Tasks 3..5 are short; the first worker finishes 0 and runs them, then
  // is retired while 1 and 2 still run.
  for (int id : {3, 4, 5, 0}) board_.release(id);
  ASSERT_TRUE(wait_until([&] { return counts(pool_).live == 2; }, milliseconds(4000)));
  std::this_thread::sleep_for(milliseconds(2500));  // two more reaper rounds
  board_.release(1);
  board_.release(2);
  ASSERT_TRUE(wait_until([&] { return board_.finished_count() == 6; }, milliseconds(3000)));
  EXPECT_TRUE(wait_until([&] { return counts(pool_).live == 1; }, milliseconds(3000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(counts(pool_).live, 1);
  board_.release(9);
  add(9);
  EXPECT_TRUE(wait_until([&] { return board_.finished_count() == 7; }, milliseconds(3000)))
      << "no worker left to run a new task";
}

// A worker that has taken its retirement but not yet left the live count
// is leaving, not staying: a reaper round in that moment (held open here for
// longer than a round) must not retire the other worker too.
TEST_F(PoolTest, AWorkerBetweenItsRetirementAndLeavingIsNotCountedAsStaying) {
  seams.pool_retire_window = [] { std::this_thread::sleep_for(milliseconds(1500)); };
  ASSERT_NO_FATAL_FAILURE(two_workers_busy(2));
  ASSERT_EQ(counts(pool_).created, 2);
  for (int id : {0, 1, 2, 3}) board_.release(id);
  ASSERT_TRUE(wait_until([&] { return board_.finished_count() == 4; }, milliseconds(3000)));
  // The surplus worker retires once its window has passed.
  ASSERT_TRUE(wait_until([&] { return counts(pool_).live == 1; }, milliseconds(6000)));
  board_.release(9);
  add(9);
  EXPECT_TRUE(wait_until([&] { return board_.finished_count() == 5; }, milliseconds(4000)))
      << "no worker left to run a new task";
  EXPECT_EQ(counts(pool_).live, 1);
  seams_reset();
}

namespace {
std::atomic<int> seen_value{0};
void record_value(void *arg) { seen_value = *static_cast<int32_t *>(arg); }
}  // namespace

TEST_F(PoolTest, TheTaskGetsItsOwnCopyOfTheCallersInteger) {
  pool_ = thread_pool_init(1, 1);
  ASSERT_NE(pool_, nullptr);
  add(0);  // keeps the worker busy until the caller's integers are gone
  ASSERT_TRUE(started(0));
  int32_t *value = new int32_t(41);
  ASSERT_EQ(thread_pool_add_task(pool_, record_value, value), 0);
  *value = 99;
  delete value;
  board_.release(0);
  EXPECT_TRUE(wait_until([] { return seen_value.load() == 41; }, milliseconds(3000)));
}

TEST_F(PoolTest, AddAfterDestroyBeganIsRefusedWhileQueuedTasksStillRun) {
  const int before = thread_count();
  pool_ = thread_pool_init(1, 1);
  ASSERT_NE(pool_, nullptr);
  add(0);
  ASSERT_TRUE(started(0));
  add(1);
  add(2);
  board_.release(1);
  board_.release(2);
  std::atomic<bool> destroyed{false};
  thread_pool_t *pool = pool_;
  std::thread destroyer([&] {
    thread_pool_destroy(pool);
    destroyed = true;
  });
  // Until the flag is set an add may still get in; each one that does runs.
  int accepted = 0;
  int32_t id = 20;
  ASSERT_TRUE(wait_until(
      [&] {
        board_.release(id);
        if (thread_pool_add_task(pool, gated_task, &id) != 0) return true;
        accepted++;
        id++;
        return false;
      },
      milliseconds(3000)));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(destroyed.load()) << "destroy returned while a task still ran";
  board_.release(0);
  destroyer.join();
  pool_ = nullptr;
  std::vector<int> expected = {0, 1, 2};
  for (int i = 0; i < accepted; ++i) expected.push_back(20 + i);
  EXPECT_EQ(board_.finished, expected);
  EXPECT_TRUE(threads_back_to(before));
}

namespace {
struct Failure {
  const char *what;
  int mutex_fail_at, cond_fail_at, thread_fail_at;  // 1-based call number, 0 never
  int32_t min, max;
};
int mutex_calls = 0, cond_calls = 0, thread_calls = 0;
Failure current;
int failing_mutex(pthread_mutex_t *m, const pthread_mutexattr_t *a) {
  return ++mutex_calls == current.mutex_fail_at ? EAGAIN : pthread_mutex_init(m, a);
}
int failing_cond(pthread_cond_t *c, const pthread_condattr_t *a) {
  return ++cond_calls == current.cond_fail_at ? ENOMEM : pthread_cond_init(c, a);
}
int failing_thread(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
  return ++thread_calls == current.thread_fail_at ? EAGAIN : pthread_create(t, a, f, arg);
}
}  // namespace

// Each failure during creation gives no pool and leaves no thread running
// (and, under the sanitizers, nothing leaked).
TEST(PoolFailure, EveryStepOfCreationFailsCleanly) {
  const Failure cases[] = {
      {"queue mutex", 1, 0, 0, 1, 1},      {"pool mutex", 2, 0, 0, 1, 1},
      {"queue condition", 0, 1, 0, 1, 1},  {"pool condition", 0, 2, 0, 1, 1},
      {"first worker", 0, 0, 1, 2, 4},     {"second worker", 0, 0, 2, 2, 4},
      {"reaper", 0, 0, 3, 2, 4},
  };
  const int before = thread_count();
  for (const Failure &c : cases) {
    current = c;
    mutex_calls = cond_calls = thread_calls = 0;
    seams.mutex_init = failing_mutex;
    seams.cond_init = failing_cond;
    seams.thread_create = failing_thread;
    EXPECT_EQ(thread_pool_init(c.min, c.max), nullptr) << c.what;
    EXPECT_TRUE(threads_back_to(before)) << c.what;
  }
  seams_reset();
}

TEST_F(PoolTest, AWorkerThatCannotBeAddedLeavesTheTaskToTheExistingOnes) {
  pool_ = thread_pool_init(1, 3);
  ASSERT_NE(pool_, nullptr);
  add(0);
  ASSERT_TRUE(started(0));
  add(1);
  add(2);
  current = {"growth", 0, 0, 1, 1, 3};
  thread_calls = 0;
  seams.thread_create = failing_thread;
  add(3);  // would grow; the thread cannot be had
  seams_reset();
  EXPECT_EQ(counts(pool_).created, 1);
  for (int id = 0; id < 4; ++id) board_.release(id);
  ASSERT_TRUE(wait_until([&] { return board_.finished_count() == 4; }, milliseconds(3000)));
  EXPECT_EQ(board_.finished, (std::vector<int>{0, 1, 2, 3}));
}
