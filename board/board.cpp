// The board calls of board_gpio.h as the daemon makes them: each forwards to
// the back end that board_use picked. The table pointer is written by the
// main thread during start-up, before any other thread exists, and only
// read afterwards.
#include "board_backend.h"

#include <cstdio>
#include <cstring>

namespace {

BoardOps wiringpi_ops;
const BoardOps *ops = &sim_board_ops;
const char *backend_name = "sim";
const char *library_file = "";

}  // namespace

int board_use(const char *name) {
  if (std::strcmp(name, "sim") == 0) {
    ops = &sim_board_ops;
    backend_name = "sim";
    library_file = "";
    return 0;
  }
  if (std::strcmp(name, "wiringpi") == 0) {
    const char *file = "";
    if (wiringpi_board_load(&wiringpi_ops, &file) != 0) return -1;
    ops = &wiringpi_ops;
    backend_name = "wiringpi";
    library_file = file;
    return 0;
  }
  std::fprintf(stderr, "carmaster: board = %s is no GPIO back end: wiringpi (the board) or sim (simulated)\n",
               name);
  return -1;
}

const char *board_backend_name() { return backend_name; }
const char *board_library_file() { return library_file; }

extern "C" {

int wiringPiSetup(void) { return ops->wiringPiSetup(); }
void pinMode(int pin, int mode) { ops->pinMode(pin, mode); }
void digitalWrite(int pin, int value) { ops->digitalWrite(pin, value); }
int digitalRead(int pin) { return ops->digitalRead(pin); }
void pwmWrite(int pin, int value) { ops->pwmWrite(pin, value); }
void pwmSetClock(int pin, int divisor) { ops->pwmSetClock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { ops->pwmSetRange(pin, range); }
int softPwmCreate(int pin, int initialValue, int pwmRange) {
  return ops->softPwmCreate(pin, initialValue, pwmRange);
}
void softPwmWrite(int pin, int value) { ops->softPwmWrite(pin, value); }
void delay(unsigned int howLong) { ops->delay(howLong); }
void delayMicroseconds(unsigned int howLong) { ops->delayMicroseconds(howLong); }

}  // extern "C"
