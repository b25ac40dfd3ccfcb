// The models: the seven set-ups and stops, the soft-PWM half of pin
// commands, and the model table every per-model decision reads. The outputs
// themselves (tables, single writes, counters) are outputs.h, included here
// for every user of both.
//
// Results: none. Threads: set-ups on the main thread before the workers
// exist; stops on the watchdog and the stop thread; the table is constant.
#ifndef CARMASTER_GPIO_COMMON_H
#define CARMASTER_GPIO_COMMON_H

#include <cstddef>
#include <cstdint>

#include "outputs.h"

void car_Init_0101();
void car_Init_0102();
void car_Init_0103();
void tank_Init_0201();
void tank_Init_0202();
void ship_Init_0301();
void ptr_Init_0401();

// The shot's soft-PWM duty as a fraction, 0.7 until the configuration
// fetch (request.h) sets it at start-up; read-only afterwards.
extern double shot_speed_value;
// A pin command's soft-PWM channel: the shot pin at the configured shot
// speed, the others at the row's duty; only 0 or 1.
void pwm_value(int pin, int val);

void car_exit_0101();
void car_exit_0103();
void tank_exit_0201();
void tank_exit_0202();
void ship_exit_0301();
void ptz_exit_0401();
void Device_exit_end();

// The model table: one row per model, everything that differs between
// models. The dispatcher, the watchdog, the heartbeat thread, the pin path
// and the model choice (judg) read the row; no other place compares a model
// number, so a new model is one new row. The rows are constant; which one
// is active follows AppExit_pin_pwm, which the row's set-up writes.
struct model_row {
  const char *code;      // the model code of the device ID, "0101"
  int judg_value;        // the model choice's value for the code (judg.h)
  uint16_t number;       // what the set-up writes to AppExit_pin_pwm
  void (*setup)();       // outputs to their start state
  // A motion command; null: the watchdog reset is all a command does.
  void (*drive)(const gvalt_t *cmd);
  void (*stop)();        // the watchdog's and the signal's rest state
  // Pin commands beyond the two tables: the tank 0202's shot; null: none.
  // Its result is not examined (see gpio_pwm_shot.h).
  int (*pin_command)(int pin, int val);
  // Duty of a soft-PWM channel other than the shot pin switched on, or -1
  // for the configured shot speed.
  int soft_pwm_on_duty;
  int heartbeat_period_ms;  // the heartbeat thread's tick
  bool reports_angle;       // the turret angle on every heartbeat tick
  void (*end)();            // at process end; null: nothing
};

extern const model_row model_table[];
extern const size_t model_table_size;
// The row of the active model; null before a set-up ran (or for an
// unknown model).
const model_row *active_model();
// The heartbeat tick of the active model; 100 ms without one.
int heartbeat_period_ms();

#endif
