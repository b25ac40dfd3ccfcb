// The daemon's view of the platform: the one monotonic clock every interval
// is measured on, the plain sleeps, and the one seam table through which the
// tests swap what the platform would otherwise decide (thread creation, the
// pool's locks, the time of day, the pauses between retries, rename, the
// converter's inputs, the publish path, the program runner).
//
// Every entry of the table is null in the daemon, and null means "the real
// thing": the call sites ask their seam first and otherwise do what they
// always do. A suite sets the entries it needs; seams_reset() puts every
// entry back to null at once (the fixtures that set one call it in their
// tear-down), so no test saves and restores a seam by hand.
//
// Results: the entries keep the result convention of the call they stand
// for. Threads: the table is written only by tests, before the threads that
// read it run or after they have ended; the daemon only reads it.
#ifndef CARMASTER_SEAMS_H
#define CARMASTER_SEAMS_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct seam_table {
  // Threads: the six threads of the spine, the pool's workers and reaper,
  // the camera's child reapers (pthread_create's contract).
  int (*thread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  // The pool's locks and conditions (pthread_mutex_init / pthread_cond_init).
  int (*mutex_init)(pthread_mutex_t *, const pthread_mutexattr_t *);
  int (*cond_init)(pthread_cond_t *, const pthread_condattr_t *);
  // Called by a pool worker that has taken its retirement, before it
  // leaves the live count (real: nothing), so a suite can hold it there.
  void (*pool_retire_window)();
  // The time of day in whole seconds: the stale window after start and the
  // tokens' expiry, both stated in wall-clock seconds.
  int64_t (*wall_clock_s)();
  // The pause between failed broker connection attempts, in milliseconds
  // (real: a sleep that mqtt_session_stop ends early).
  void (*retry_pause)(long ms);
  // The pause before relaunching a browser that lasted only a moment.
  void (*camera_pause)(long ms);
  // The ID backup's move (rename's contract, errno included).
  int (*rename)(const char *from, const char *to);
  // One converter input in volts (real: ads1115_read_channel), so a suite
  // can feed voltages the converter's steps cannot hit.
  float (*adc_channel)(int channel);
  // Publications (under the same guard, with the same topic and bytes)
  // instead of the broker client; the publish result is its result.
  int (*publish_sink)(const char *topic, const char *payload, size_t len);
  // The program runner (proc.h's run_program and run_program_output), for
  // in-process stand-ins of the external tools.
  int (*run_program)(const std::vector<std::string> &argv);
  int (*run_program_output)(const std::vector<std::string> &argv, std::string *out, size_t max_bytes,
                            bool with_stderr);
  // proc.h's start_program: a stand-in returns a pid the caller may wait
  // for (one that is not a child makes the wait end at once) and, when
  // out_fd is asked for, the read end of a pipe holding the tool's output.
  pid_t (*start_program)(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                         int *out_fd);
};

extern seam_table seams;

// The calls whose real form is the C library's, through their seam.
int seam_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg);
int seam_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
int seam_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr);
int seam_rename(const char *from, const char *to);
int64_t wall_clock_s();

// The one clock for intervals: CLOCK_MONOTONIC, from an arbitrary origin.
// Only differences mean anything; the time of day never measures a span.
int64_t monotonic_ns();
int64_t monotonic_ms();

// A count of 5 ms ticks since it was last set, held at a cap. Once the tick
// thread has started the clock, the count is read off the monotonic clock
// at every read, so it means real time (12,000 ticks are 60.0 s) however
// late a sleeping thread wakes; before that it only moves when set or
// advanced (the state a suite sets up). Reads are lock-free; every method is
// safe from any thread.
class TickCount {
 public:
  static constexpr int64_t kTickNs = 5000000;
  constexpr TickCount(int initial, int cap) : cap_(cap), frozen_(initial) {}
  TickCount(const TickCount &) = delete;
  TickCount &operator=(const TickCount &) = delete;

  int load() const;
  // The count is ticks from now on, counting up from there.
  void store(int ticks);
  operator int() const { return load(); }
  TickCount &operator=(int ticks) {
    store(ticks);
    return *this;
  }
  // One tick more (capped), as 5 ms of the clock adds.
  void advance();
  // From now on the count follows the monotonic clock; harmless twice.
  void start_clock();
  int cap() const { return cap_; }

 private:
  const int cap_;
  std::mutex write_mutex_;            // orders store, advance and start_clock
  std::atomic<bool> running_{false};
  std::atomic<int> frozen_;           // the count while the clock does not run
  std::atomic<int64_t> origin_ns_{0};  // while it runs: the instant the count was 0
};

// Plain sleeps (not scaled: fixed pauses go through settings.h's
// fixed_pause_ms). A signal ends them early.
void Delay_Ms(int seconds, int milliseconds);
void Delay_us(int microseconds);
void sleep_ms(long ms);

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// Every entry back to null: the real platform.
void seams_reset();

#endif
