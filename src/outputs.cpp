// Owns the output tables and the single-output writes (see outputs.h).
#include "outputs.h"

#include "board_gpio.h"
#include "log.h"

// Fills two pin tables from -1 closed lists and prepares each pin as it is loaded: digital outputs
// are made outputs and driven low, soft-PWM channels are created at 0 of 100. The single write,
// the membership test and the resets look only at the filled part of a table, so before the init
// calls they touch nothing.
static int gpioWPi[40];  // the digital outputs, gpioCount of them
int gpioCount = 0;
static int gpioPwm[30];  // the soft-PWM channels, gpio_softpwmCount of them
int gpio_softpwmCount = 0;
std::atomic<uint16_t> AppExit_pin_pwm{0};
gvalt_t gvalt = {0, 0, 0};
std::atomic<int> gPwmCount{0};
std::atomic<bool> daemon_stopping{false};
std::mutex motion_mutex;

namespace {

// Copies a -1 closed list into a table, never past its capacity.
int fill_table(const int *list, int *table, int capacity) {
  int n = 0;
  while (list[n] != -1 && n < capacity) {
    table[n] = list[n];
    n++;
  }
  // {5, 6, -1} gives 2; a list that starts with -1 gives 0 and so an empty table.
  return n;
}

// pin_all_default skips these pins, so they keep their level through it; init_gpioWPi still drives
// them low when they are listed.
bool is_alarm_output(int pin) { return pin == 16 || pin == 20 || pin == 22; }

bool table_has(const int *table, int count, int pin) {
  for (int i = 0; i < count; ++i)
    if (table[i] == pin) return true;
  return false;
}

}  // namespace

void init_gpioWPi(const int *list) {
  gpioCount = fill_table(list, gpioWPi, 40);
  for (int i = 0; i < gpioCount; ++i) {
    pinMode(gpioWPi[i], BOARD_OUTPUT);
    digitalWrite(gpioWPi[i], BOARD_LOW);
  }
}

void init_gpioPwm(const int *list) {
  gpio_softpwmCount = fill_table(list, gpioPwm, 30);
  for (int i = 0; i < gpio_softpwmCount; ++i) softPwmCreate(gpioPwm[i], 0, 100);
}

// The range is the value that means full duty: writing 500 gives 50% at range 1000 but about 49%
// at 1024.
void pwm_setup_channels(int range) {
  pinMode(21, BOARD_PWM_OUTPUT);
  pinMode(2, BOARD_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, range);
  pwmSetClock(2, 480);
  pwmSetRange(2, range);
}

void pwm_init_speed() { pwm_setup_channels(1000); }

void pin_value(int pin, int val) {
  if (!table_has(gpioWPi, gpioCount, pin)) return;
  if (val == 1) {
    digitalWrite(pin, BOARD_HIGH);
    my_zlog_debug("pin:%d,%d", pin, 1);
  } else if (val == 0) {
    digitalWrite(pin, BOARD_LOW);
    my_zlog_debug("pin:%d,%d", pin, 0);
  }
}

void pin_all_default() {
  for (int i = 0; i < gpioCount; ++i)
    if (!is_alarm_output(gpioWPi[i])) digitalWrite(gpioWPi[i], BOARD_LOW);
}

void pwm_all_default() {
  for (int i = 0; i < gpio_softpwmCount; ++i) softPwmWrite(gpioPwm[i], 0);
}

bool is_soft_pwm_channel(int pin) { return table_has(gpioPwm, gpio_softpwmCount, pin); }
