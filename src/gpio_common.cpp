// Owns the per-model set-ups and stops and the model table (gpio_common.h).
// The set-ups run once on the main thread before any worker thread exists;
// the table is constant.
#include "gpio_common.h"

#include "board_gpio.h"
#include "gpio_pwm_car.h"
#include "gpio_pwm_car0102.h"
#include "gpio_pwm_ptz.h"
#include "gpio_pwm_shot.h"
#include "gpio_pwm_steer.h"
#include "log.h"


double shot_speed_value = 0.7;

namespace {

// Set-up lists, closed by -1.
const int kCarPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
const int kShipPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
// Only this list holds 2 and 21, which the other models' drives use as hardware PWM channels. Here
// they are plain outputs, so tank_Init_0201 calls no PWM set-up.
const int kTank0201Pins[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};
const int kTank0202Pins[] = {6, 16, 20, 22, 23, -1};
const int kTank0202Channels[] = {5, 7, 24, 26, 27, -1};
const int kHeadPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1};
const int kHeadChannels[] = {27, -1};

// In both channel lists, those of 0202 and 0401, so pwm_value can meet it under either model.
const int kShotPin = 27;

}  // namespace

// The number is stored last: active_model finds no row for it until the outputs are set up. It
// must equal the number in this set-up's table row.
void car_Init_0101() {
  init_gpioWPi(kCarPins);
  pwm_init_speed();
  middle_pwm();
  AppExit_pin_pwm.store(101);
}

// Rest here is duty 0 on channel 21, not the servo-style 75 that middle_pwm writes for the 0101.
void car_Init_0102() {
  init_gpioWPi(kCarPins);
  pwm_init_speed();
  car0102_speed_stop();
  AppExit_pin_pwm.store(102);
}

void car_Init_0103() {
  init_gpioWPi(kCarPins);
  pwm_init_speed();
  AppExit_pin_pwm.store(103);
}

void tank_Init_0201() {
  init_gpioWPi(kTank0201Pins);
  AppExit_pin_pwm.store(201);
}

void tank_Init_0202() {
  init_gpioWPi(kTank0202Pins);
  init_gpioPwm(kTank0202Channels);
  pwm_init_speed();
  AppExit_pin_pwm.store(202);
}

void ship_Init_0301() {
  init_gpioWPi(kShipPins);
  pwm_init_speed();
  AppExit_pin_pwm.store(301);
}

void ptr_Init_0401() {
  init_gpioWPi(kHeadPins);
  init_gpioPwm(kHeadChannels);
  pwm_PTZ_hz();
  PTZ_pwm_init();
  AppExit_pin_pwm.store(401);
}

void pwm_value(int pin, int val) {
  if (!is_soft_pwm_channel(pin)) return;
  // The fraction becomes a whole percentage, decimals dropped: 0.7 gives 70, 0.755 gives 75.
  const int shot_duty = static_cast<int>(shot_speed_value * 100.0);
  if (val == 1) {
    if (pin == kShotPin) {
      softPwmWrite(kShotPin, shot_duty);
      my_zlog_debug("pin:%d,%d", kShotPin, shot_duty);
    } else {
      const model_row *m = active_model();
      // Under 0202, pin 24 gets the row's 30 while pin 27 gets 70 at the default speed. A row
      // value of -1, or no active row, falls back to the shot duty; 0 would count as a real duty.
      softPwmWrite(pin, m && m->soft_pwm_on_duty >= 0 ? m->soft_pwm_on_duty : shot_duty);
    }
  } else if (val == 0) {
    softPwmWrite(pin, 0);
    my_zlog_debug("pin:%d,0", pin);
  }
}

void car_exit_0101() {
  middle_pwm();
  pin_all_default();
}

static void car_exit_0102() {
  car0102_speed_stop();
  pin_all_default();
}

void car_exit_0103() {
  car0103_middle();
  pin_all_default();
}

// Channels 2 and 21 are driven low here as plain outputs, matching their place in kTank0201Pins.
void tank_exit_0201() {
  pin_all_default();
  digitalWrite(2, BOARD_LOW);
  digitalWrite(21, BOARD_LOW);
}

void tank_exit_0202() {
  pin_all_default();
  pwm_all_default();
  tank0202_middle();
}

void ship_exit_0301() {
  ship_stop_pwm();
  pin_all_default();
}

void ptz_exit_0401() {
  pwm_all_default();
  pin_all_default();
}

// Runs the row's end hook, not its stop. Only 0202 has one, to end the shot worker.
void Device_exit_end() {
  const model_row *m = active_model();
  if (m && m->end) m->end();
}

// Insertion order of the model choice's table is this order.
const model_row model_table[] = {
    // code  judg  number  set-up          drive                 stop            pin command
    //   soft-PWM on, heartbeat ms, angle, end
    {"0101", 1, 101, car_Init_0101, speed_change, car_exit_0101, nullptr, -1, 100, false, nullptr},
    {"0102", 2, 102, car_Init_0102, car0102_speed_change, car_exit_0102, nullptr, -1, 100, false, nullptr},
    {"0103", 3, 103, car_Init_0103, car0103_change, car_exit_0103, nullptr, -1, 100, false, nullptr},
    {"0201", 4, 201, tank_Init_0201, nullptr, tank_exit_0201, nullptr, -1, 100, false, nullptr},
    {"0202", 5, 202, tank_Init_0202, tank0202_change, tank_exit_0202, tank_shot_back_stop, 30, 45, true,
     tank_shot_back_stop_task_end},
    {"0301", 6, 301, ship_Init_0301, ship_speed_change, ship_exit_0301, nullptr, -1, 100, false, nullptr},
    {"0401", 7, 401, ptr_Init_0401, PTZ_pwm_change, ptz_exit_0401, nullptr, -1, 100, false, nullptr},
};
// Other units see the table as an array of unknown bound, so they need this count to walk it.
const size_t model_table_size = sizeof model_table / sizeof model_table[0];

// The number is read once, so the whole scan compares against the same value. The returned row is
// static and never needs freeing.
const model_row *active_model() {
  const uint16_t number = AppExit_pin_pwm.load();
  for (const model_row &m : model_table)
    if (m.number == number) return &m;
  return nullptr;
}

int heartbeat_period_ms() {
  const model_row *m = active_model();
  return m ? m->heartbeat_period_ms : 100;
}
