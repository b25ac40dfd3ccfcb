// Owns the seam table, the monotonic clock and the plain sleeps (see
// seams.h). Nothing here depends on another unit of the daemon.
#include "seams.h"

#include <cstdio>
#include <ctime>

// The wrappers look up their table entry at call time and fall through to the C library when it is
// null, so a changed entry counts from the next call. The monotonic clock and the sleeps consult
// no entry and keep real time even while wall_clock_s is replaced. TickCount holds a plain number
// until start_clock, then only an origin instant from which load derives the count.
seam_table seams = {};

void seams_reset() { seams = seam_table{}; }

int seam_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) {
  if (seams.thread_create) return seams.thread_create(thread, attr, body, arg);
  return pthread_create(thread, attr, body, arg);
}

int seam_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
  if (seams.mutex_init) return seams.mutex_init(mutex, attr);
  return pthread_mutex_init(mutex, attr);
}

int seam_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr) {
  if (seams.cond_init) return seams.cond_init(cond, attr);
  return pthread_cond_init(cond, attr);
}

int seam_rename(const char *from, const char *to) {
  if (seams.rename) return seams.rename(from, to);
  return std::rename(from, to);
}

int64_t wall_clock_s() {
  if (seams.wall_clock_s) return seams.wall_clock_s();
  return static_cast<int64_t>(std::time(nullptr));
}

int64_t monotonic_ns() {
  timespec ts;
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t monotonic_ms() { return monotonic_ns() / 1000000LL; }

int TickCount::load() const {
  if (!running_.load(std::memory_order_acquire)) return frozen_.load();
  const int64_t ticks = (monotonic_ns() - origin_ns_.load()) / kTickNs;
  // Compared in 64 bits before narrowing: 5 ms ticks outgrow a 32-bit int after about 124 days.
  return ticks >= cap_ ? cap_ : static_cast<int>(ticks);
}

void TickCount::store(int ticks) {
  ticks = ticks < 0 ? 0 : (ticks > cap_ ? cap_ : ticks);
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Setting 200 ticks puts the origin 1 s in the past, so the next load gives 200 and counts on.
  if (running_.load()) origin_ns_.store(monotonic_ns() - ticks * kTickNs);
  else frozen_.store(ticks);
}

void TickCount::advance() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // load takes no lock, so calling it with write_mutex_ held cannot deadlock.
  if (load() >= cap_) return;
  if (running_.load()) origin_ns_.fetch_sub(kTickNs);
  else frozen_.fetch_add(1);
}

void TickCount::start_clock() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // A second start would rebuild the origin from the stale frozen_ and throw the count back.
  if (running_.load()) return;
  origin_ns_.store(monotonic_ns() - frozen_.load() * kTickNs);
  // Stored last, with release: a reader that sees true through load's acquire also sees the
  // origin.
  running_.store(true, std::memory_order_release);
}

// milliseconds must lie in 0 to 999; nanosleep rejects a larger nanosecond part and returns
// without sleeping.
void Delay_Ms(int seconds, int milliseconds) {
  timespec ts{seconds, static_cast<long>(milliseconds) * 1000000L};
  (void)nanosleep(&ts, nullptr);
}

// Holds for 0 to 999999 microseconds, as nothing is carried into the seconds field.
void Delay_us(int microseconds) {
  timespec ts{0, static_cast<long>(microseconds) * 1000L};
  (void)nanosleep(&ts, nullptr);
}

// Splits to keep within Delay_Ms's range: 2500 becomes 2 s and 500 ms.
void sleep_ms(long ms) { Delay_Ms(static_cast<int>(ms / 1000), static_cast<int>(ms % 1000)); }
