// Processor use of the tank 0202's shot logic between shots. In one process
// on the simulated board: the model set up, the real 5 ms tick thread, one
// fire command (which starts the task pool and its stop task); then the
// stop task's own thread time and the whole process's time are read over a
// quiet stretch, and for contrast over the shot's first 200 ms.
//
//   tank_idle_cpu [seconds]   (default 5)
//
// Prints one line per figure, "name value unit". A benchmark, not a test:
// nothing is asserted.
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "gpio_common.h"
#include "gpio_pwm_shot.h"
#include "pthrpoll.h"
#include "sim_board.h"
#include "thread_main.h"

namespace {

double clock_ms(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double process_cpu_ms() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Reading {
  double wall_ms, task_ms, process_ms;
};

Reading measure(clockid_t task_clock, double seconds) {
  const double wall0 = clock_ms(CLOCK_MONOTONIC), task0 = clock_ms(task_clock), proc0 = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return {clock_ms(CLOCK_MONOTONIC) - wall0, clock_ms(task_clock) - task0, process_cpu_ms() - proc0};
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  sim::sim_reset();
  sim::sim_set_event_limit(0);  // no in-memory record of the rewrites
  tank_Init_0202();

  pthread_t tick;
  pthread_create(&tick, nullptr, delay_count, nullptr);
  pthread_detach(tick);

  // The process with only the tick thread, before any shot.
  const Reading before = measure(CLOCK_THREAD_CPUTIME_ID, seconds);

  tank_shot_back_stop(27, 1);
  thread_pool_t *pool = pool_tank.load();
  if (pool == nullptr) {
    std::fprintf(stderr, "the tank pool did not start\n");
    return 1;
  }
  clockid_t task_clock;
  pthread_getcpuclockid(pool->threads[0], &task_clock);

  const Reading shot = measure(task_clock, 0.2);    // recoil and standstill window
  const Reading idle = measure(task_clock, seconds);  // after the window

  std::printf("tank_idle_seconds %.1f s\n", idle.wall_ms / 1e3);
  std::printf("tank_idle_task_cpu %.4f %%\n", 100.0 * idle.task_ms / idle.wall_ms);
  std::printf("tank_idle_process_cpu %.4f %%\n", 100.0 * idle.process_ms / idle.wall_ms);
  std::printf("tank_noshot_process_cpu %.4f %%\n", 100.0 * before.process_ms / before.wall_ms);
  std::printf("tank_shot_task_cpu_first_200ms %.2f ms\n", shot.task_ms);

  tank_shot_back_stop_task_end();
  return 0;
}
