// A pool of worker threads running queued tasks, with a reaper that retires
// the workers above the minimum once the queue has shrunk. The tank's shot
// logic is its one user here (one worker, one task for the life of the
// process), but the pool is general.
//
// Locks: the pool mutex guards workers created, live workers, the shutdown
// flag and the reaper's decisions; the queue mutex guards the list and its
// count. The pool mutex may be held while the queue mutex is taken, never
// the other way round.
//
// Results: 0 or -1 (nullptr for the pool) as stated. Threads: any caller;
// the pool's own workers and reaper; locks as below.
#ifndef CARMASTER_PTHRPOLL_H
#define CARMASTER_PTHRPOLL_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

typedef void (*task_function_t)(void *arg);

// One queued task. A node without a function is a retirement node: the
// worker that takes it ends.
struct task_t {
  task_function_t function;
  void *arg;  // heap cell owned by the node
  task_t *next;
};

// First in, first out.
struct task_queue_t {
  task_t *head;
  task_t *tail;
  int32_t count;
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // signalled on add, broadcast at shutdown
};

struct thread_pool_t {
  pthread_t *threads;  // room for max_threads; one entry per worker ever created
  pthread_t reaper;
  int32_t created;      // entries of threads in use; only grows
  int32_t min_threads;
  int32_t max_threads;
  int32_t live;         // workers running now
  // Retirements the reaper queued whose workers have not yet left live: a
  // worker takes itself off both in one step, so the reaper never counts a
  // leaving worker as staying.
  int32_t retiring;
  task_queue_t queue;
  // Written under the pool mutex; atomic because the workers read it under
  // the queue mutex (see task_queue_remove in pthrpoll.cpp).
  std::atomic<int32_t> shutdown;
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // signalled after every finished task and at destruction
};

// A running pool, or nullptr: errno EINVAL when min or max is 0 or less or
// max is below min; nullptr also when memory, a lock or a thread cannot be
// had (everything already started is stopped and released).
thread_pool_t *thread_pool_init(int32_t min_threads, int32_t max_threads);
// Queues function with its own heap copy of *arg; 0, or -1 for a missing
// pool, function or arg, a pool shutting down, or no memory.
int thread_pool_add_task(thread_pool_t *pool, task_function_t function, const int32_t *arg);
// Stops the pool (queued tasks still run), waits for all of its threads and
// releases everything. Waits for running tasks to return; never call it from
// one of the pool's own tasks. A null pool is ignored.
void thread_pool_destroy(thread_pool_t *pool);

#endif
