// A stand-in for the board vendor's GPIO library, built by the test build
// as libwiringPi.so: it exports the calls of board/board_gpio.h under their
// own names and appends each output call to the file named by
// CARMASTER_STANDIN_TRACE as one line of the simulated board's trace format,
// so a daemon that loaded it at run time can be compared with one on the
// simulated board. Built a second time without softPwmWrite
// (STANDIN_WITHOUT_SOFT_PWM_WRITE) for the daemon's missing-call path.
//
// The daemon calls in from several threads: one mutex keeps the pin levels
// and the trace lines in call order.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int trace_fd = -2;  // -2: not opened yet
int mode_of[64];
int level_of[64];

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void record(const char *op, int pin, long long value, int range = -1) {
  if (trace_fd == -2) {
    const char *path = std::getenv("CARMASTER_STANDIN_TRACE");
    trace_fd = path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  }
  if (trace_fd < 0) return;
  char line[160];
  int n = range >= 0 ? std::snprintf(line, sizeof line,
                                     "{\"t\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%lld,\"range\":%d}\n",
                                     now_ns(), op, pin, value, range)
                     : std::snprintf(line, sizeof line, "{\"t\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%lld}\n",
                                     now_ns(), op, pin, value);
  if (n > 0 && n < static_cast<int>(sizeof line)) {
    ssize_t written = write(trace_fd, line, static_cast<size_t>(n));
    (void)written;
  }
}

bool valid(int pin) { return pin >= 0 && pin < 64; }

struct Lock {
  Lock() { pthread_mutex_lock(&mutex); }
  ~Lock() { pthread_mutex_unlock(&mutex); }
};

void sleep_us(long long us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

extern "C" {

int wiringPiSetup(void) { return 0; }

void pinMode(int pin, int mode) {
  Lock lock;
  record("pinMode", pin, mode);
  if (valid(pin)) mode_of[pin] = mode;
}

void digitalWrite(int pin, int value) {
  Lock lock;
  record("digitalWrite", pin, value);
  if (valid(pin)) level_of[pin] = value ? 1 : 0;
}

// An output reads back its level; an input reads high, as a pulled-up line
// with nothing on it does (no chip answers on the bus).
int digitalRead(int pin) {
  Lock lock;
  return valid(pin) && mode_of[pin] == 1 ? level_of[pin] : 1;
}

void pwmWrite(int pin, int value) {
  Lock lock;
  record("pwmWrite", pin, value);
}

void pwmSetClock(int pin, int divisor) {
  Lock lock;
  record("pwmSetClock", pin, divisor);
}

void pwmSetRange(int pin, unsigned int range) {
  Lock lock;
  record("pwmSetRange", pin, range);
}

int softPwmCreate(int pin, int initialValue, int pwmRange) {
  Lock lock;
  record("softPwmCreate", pin, initialValue, pwmRange);
  return 0;
}

#ifndef STANDIN_WITHOUT_SOFT_PWM_WRITE
void softPwmWrite(int pin, int value) {
  Lock lock;
  record("softPwmWrite", pin, value);
}
#endif

void delay(unsigned int howLong) { sleep_us(static_cast<long long>(howLong) * 1000); }
void delayMicroseconds(unsigned int howLong) { sleep_us(howLong); }

}  // extern "C"
