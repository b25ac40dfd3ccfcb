// The task pool: workers that take queued tasks in order, growth towards the
// maximum while tasks queue up faster than the live workers take them, and a
// reaper that retires the surplus above the minimum.
//
// Threads: the caller (init, add, destroy), the workers, the reaper.
// Locks: the pool mutex guards created, live, retiring, the shutdown flag and the
// reaper's decisions; the queue mutex guards head, tail and count. Order:
// pool mutex, then queue mutex (the reaper and the growth rule read the
// queue while holding the pool mutex); nothing takes the pool mutex while
// holding the queue mutex. Nothing here writes to the log.
//
// Shutdown signalling: the flag is set under the pool mutex; the queue
// condition is then broadcast while holding the queue mutex, and the workers
// test the flag under the queue mutex before every wait, so none of them
// sleeps through the end. The reaper tests the flag under the pool mutex
// before every wait and is woken through the pool condition.
#include "pthrpoll.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "seams.h"

namespace {

// The reaper's pause between two rounds.
constexpr int64_t kReaperRoundNs = 1000000000LL;

timespec monotonic_deadline(int64_t at_ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(at_ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(at_ns % 1000000000LL);
  return ts;
}

void release_node(task_t *node) {
  std::free(node->arg);
  std::free(node);
}

// Frees every node still queued and the queue's lock and condition.
void task_queue_release(task_queue_t *queue) {
  task_t *node = queue->head;
  while (node != nullptr) {
    task_t *next = node->next;
    release_node(node);
    node = next;
  }
  queue->head = queue->tail = nullptr;
  queue->count = 0;
  pthread_cond_destroy(&queue->cond);
  pthread_mutex_destroy(&queue->mutex);
}

int32_t queued_count(task_queue_t *queue) {
  pthread_mutex_lock(&queue->mutex);
  const int32_t count = queue->count;
  pthread_mutex_unlock(&queue->mutex);
  return count;
}

// Retirement nodes already queued and not yet taken by a worker.
int32_t queued_retirements(task_queue_t *queue) {
  int32_t retirements = 0;
  pthread_mutex_lock(&queue->mutex);
  for (task_t *node = queue->head; node != nullptr; node = node->next)
    if (node->function == nullptr) retirements++;
  pthread_mutex_unlock(&queue->mutex);
  return retirements;
}

// Sets the flag and wakes every thread of the pool so that each sees it.
void begin_shutdown(thread_pool_t *pool) {
  pthread_mutex_lock(&pool->mutex);
  pool->shutdown.store(1);
  pthread_mutex_unlock(&pool->mutex);
  pthread_mutex_lock(&pool->queue.mutex);
  pthread_cond_broadcast(&pool->queue.cond);
  pthread_mutex_unlock(&pool->queue.mutex);
  pthread_mutex_lock(&pool->mutex);
  pthread_cond_broadcast(&pool->cond);
  pthread_mutex_unlock(&pool->mutex);
}

// Releases a pool whose threads have all ended.
void release_pool(thread_pool_t *pool) {
  task_queue_release(&pool->queue);
  pthread_cond_destroy(&pool->cond);
  pthread_mutex_destroy(&pool->mutex);
  delete[] pool->threads;
  delete pool;
}

// The pool condition runs on the monotonic clock, so that the reaper's pause
// does not follow changes of the wall clock.
int pool_cond_init(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return -1;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int rc = seam_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

}  // namespace

static int task_queue_init(task_queue_t *queue) {
  queue->head = queue->tail = nullptr;
  queue->count = 0;
  if (seam_mutex_init(&queue->mutex, nullptr) != 0) return -1;
  if (seam_cond_init(&queue->cond, nullptr) != 0) {
    pthread_mutex_destroy(&queue->mutex);
    return -1;
  }
  return 0;
}

static int task_queue_add(task_queue_t *queue, task_function_t function, void *arg) {
  task_t *node = static_cast<task_t *>(std::malloc(sizeof(task_t)));
  if (node == nullptr) return -1;
  node->function = function;
  node->arg = arg;
  node->next = nullptr;
  pthread_mutex_lock(&queue->mutex);
  if (queue->tail == nullptr) {
    queue->head = queue->tail = node;
  } else {
    queue->tail->next = node;
    queue->tail = node;
  }
  queue->count++;
  pthread_cond_signal(&queue->cond);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

// The next node, blocking while the queue is empty and the pool runs;
// nullptr once the pool shuts down with the queue empty.
static task_t *task_queue_remove(task_queue_t *queue, thread_pool_t *pool) {
  pthread_mutex_lock(&queue->mutex);
  while (queue->head == nullptr && pool->shutdown.load() == 0)
    pthread_cond_wait(&queue->cond, &queue->mutex);
  // After shutdown the queue is still drained: every task queued before it runs.
  task_t *node = queue->head;
  if (node != nullptr) {
    queue->head = node->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    queue->count--;
    node->next = nullptr;
  }
  pthread_mutex_unlock(&queue->mutex);
  return node;
}

static void *worker_thread(void *arg) {
  thread_pool_t *pool = static_cast<thread_pool_t *>(arg);
  pthread_mutex_lock(&pool->mutex);
  pool->live++;
  pthread_mutex_unlock(&pool->mutex);
  for (;;) {
    task_t *node = task_queue_remove(&pool->queue, pool);
    if (node == nullptr) break;
    if (node->function == nullptr) {  // retired by the reaper
      release_node(node);
      if (seams.pool_retire_window) seams.pool_retire_window();
      pthread_mutex_lock(&pool->mutex);
      pool->live--;
      pool->retiring--;
      pthread_mutex_unlock(&pool->mutex);
      return nullptr;
    }
    node->function(node->arg);
    release_node(node);
    // Signalled under the pool mutex: a task that ends while the reaper is
    // between testing its condition and waiting would otherwise go unseen
    // until the next task ends, and the surplus would stay.
    pthread_mutex_lock(&pool->mutex);
    pthread_cond_signal(&pool->cond);
    pthread_mutex_unlock(&pool->mutex);
  }
  pthread_mutex_lock(&pool->mutex);
  pool->live--;
  pthread_mutex_unlock(&pool->mutex);
  return nullptr;
}

static void *reaper_thread(void *arg) {
  thread_pool_t *pool = static_cast<thread_pool_t *>(arg);
  pthread_mutex_lock(&pool->mutex);
  while (pool->shutdown.load() == 0) {
    // A worker counts as leaving from the moment its retirement is queued
    // until it has left live, which it does in one step with retiring:
    // counting only the retirement nodes still queued would see a worker
    // that has taken its node but not yet left as staying, and a round in
    // that moment would retire one more, below the minimum, down to none.
    const int32_t staying = pool->live - pool->retiring;
    const int32_t waiting = queued_count(&pool->queue) - queued_retirements(&pool->queue);
    if (staying <= pool->min_threads || (waiting > 0 && staying <= waiting)) {
      pthread_cond_wait(&pool->cond, &pool->mutex);
      continue;
    }
    for (int32_t i = 0; i < staying - pool->min_threads; ++i) {
      if (task_queue_add(&pool->queue, nullptr, nullptr) == 0) pool->retiring++;
    }
    // At most one round a second; destruction cuts the pause short.
    const timespec until = monotonic_deadline(monotonic_ns() + kReaperRoundNs);
    while (pool->shutdown.load() == 0) {
      if (pthread_cond_timedwait(&pool->cond, &pool->mutex, &until) == ETIMEDOUT) break;
    }
  }
  pthread_mutex_unlock(&pool->mutex);
  return nullptr;
}

thread_pool_t *thread_pool_init(int32_t min_threads, int32_t max_threads) {
  if (min_threads <= 0 || max_threads <= 0 || max_threads < min_threads) {
    errno = EINVAL;
    return nullptr;
  }
  thread_pool_t *pool = new (std::nothrow) thread_pool_t();
  if (pool == nullptr) return nullptr;
  pool->threads = new (std::nothrow) pthread_t[max_threads];
  if (pool->threads == nullptr) {
    delete pool;
    return nullptr;
  }
  if (task_queue_init(&pool->queue) != 0) {
    delete[] pool->threads;
    delete pool;
    return nullptr;
  }
  pool->min_threads = min_threads;
  pool->max_threads = max_threads;
  pool->created = min_threads;
  pool->live = 0;
  pool->retiring = 0;
  pool->shutdown.store(0);
  if (seam_mutex_init(&pool->mutex, nullptr) != 0) {
    task_queue_release(&pool->queue);
    delete[] pool->threads;
    delete pool;
    return nullptr;
  }
  if (pool_cond_init(&pool->cond) != 0) {
    pthread_mutex_destroy(&pool->mutex);
    task_queue_release(&pool->queue);
    delete[] pool->threads;
    delete pool;
    return nullptr;
  }

  int32_t started = 0;
  bool failed = false;
  for (; started < min_threads; ++started) {
    if (seam_thread_create(&pool->threads[started], nullptr, worker_thread, pool) != 0) {
      failed = true;
      break;
    }
  }
  if (!failed && seam_thread_create(&pool->reaper, nullptr, reaper_thread, pool) != 0)
    failed = true;
  if (failed) {
    begin_shutdown(pool);
    for (int32_t i = 0; i < started; ++i) pthread_join(pool->threads[i], nullptr);
    release_pool(pool);
    return nullptr;
  }
  return pool;
}

// The task is queued while the pool mutex is still held (the lock order
// allows it): destruction sets the flag under that mutex, so a task is
// either refused or queued before the workers can see the flag, and every
// task accepted here runs.
int thread_pool_add_task(thread_pool_t *pool, task_function_t function, const int32_t *arg) {
  if (pool == nullptr || function == nullptr || arg == nullptr) return -1;
  int32_t *cell = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
  if (cell == nullptr) return -1;
  *cell = *arg;
  pthread_mutex_lock(&pool->mutex);
  if (pool->shutdown.load() != 0) {
    pthread_mutex_unlock(&pool->mutex);
    std::free(cell);
    return -1;
  }
  // Grow when more tasks wait than workers live, counted before this one.
  if (queued_count(&pool->queue) > pool->live && pool->created < pool->max_threads) {
    if (seam_thread_create(&pool->threads[pool->created], nullptr, worker_thread, pool) == 0)
      pool->created++;
  }
  const int rc = task_queue_add(&pool->queue, function, cell);
  pthread_mutex_unlock(&pool->mutex);
  if (rc != 0) std::free(cell);
  return rc;
}

void thread_pool_destroy(thread_pool_t *pool) {
  if (pool == nullptr) return;
  begin_shutdown(pool);
  pthread_mutex_lock(&pool->mutex);
  const int32_t created = pool->created;  // no growth once the flag is set
  pthread_mutex_unlock(&pool->mutex);
  for (int32_t i = 0; i < created; ++i) pthread_join(pool->threads[i], nullptr);
  (void)pthread_join(pool->reaper, nullptr);
  release_pool(pool);
}
