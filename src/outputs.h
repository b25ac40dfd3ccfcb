// The board outputs every drive writes: the digital-output and software-PWM
// tables of the active model, the hardware PWM set-up, the single-output
// writes of pin commands, the command triple, the watchdog counter, the
// model number AppExit_pin_pwm, and the stop flag with its motion lock.
// The drive units (gpio_pwm_*) sit on it; the model set-ups, stops and the
// model table (gpio_common.h) sit above them.
//
// Results: none. Threads: the tables and the model number are written by
// the set-up on the main thread before the worker threads exist and only
// read afterwards; outputs are not locked (each write is one board call and
// the last one wins); gPwmCount is atomic (reset by commands on the MQTT
// thread, advanced by the watchdog).
#ifndef CARMASTER_OUTPUTS_H
#define CARMASTER_OUTPUTS_H

#include <atomic>
#include <cstdint>
#include <mutex>

struct gvalt_t {
  uint8_t type;
  uint8_t mode;
  uint8_t val;
};

extern int gpioCount;
extern int gpio_softpwmCount;
extern std::atomic<uint16_t> AppExit_pin_pwm;  // the active model's number (the model table's row)
extern gvalt_t gvalt;
extern std::atomic<int> gPwmCount;
// Set once SIGTERM or SIGINT arrived: no command moves an output any more.
// motion_mutex is held while a command drives outputs and while the stop
// sets the flag and rests them, so no command lands after the stop.
extern std::atomic<bool> daemon_stopping;
extern std::mutex motion_mutex;

void init_gpioWPi(const int *list);
void init_gpioPwm(const int *list);
// The one hardware PWM set-up: channels 21 and 2 to PWM output, clock 480,
// the given range. pwm_init_speed is it with range 1000 (every drive but the
// head's), pwm_PTZ_hz with 1024 (gpio_pwm_ptz.h).
void pwm_setup_channels(int range);
void pwm_init_speed();

// A pin command's digital output: only a pin of the model's table, only 0
// or 1; each write logged.
void pin_value(int pin, int val);
// True when pin is one of the model's software-PWM channels.
bool is_soft_pwm_channel(int pin);
// Every digital output low but the three alarm outputs; every soft-PWM
// channel to 0.
void pin_all_default();
void pwm_all_default();

#endif
