// The active model's outputs: the digital-output and software-PWM tables,
// the hardware PWM set-up, the seven model set-ups and stops, the single
// output functions of pin commands, the command triple and the watchdog
// counter shared by command dispatch and the motion watchdog.
#ifndef CARMASTER_GPIO_COMMON_H
#define CARMASTER_GPIO_COMMON_H

#include <atomic>
#include <cstdint>

struct gvalt_t {
  uint8_t type;
  uint8_t mode;
  uint8_t val;
};

extern int gpioWPi[40];
extern int gpioCount;
extern int gpioPwm[30];
extern int gpio_softpwmCount;
extern std::atomic<uint16_t> AppExit_pin_pwm;
extern gvalt_t gvalt;
extern std::atomic<int> gPwmCount;

void init_gpioWPi(const int *list);
void init_gpioPwm(const int *list);
// The one hardware PWM set-up: channels 21 and 2 to PWM output, clock 480,
// the given range. pwm_init_speed is it with range 1000 (every drive but the
// head's), pwm_PTZ_hz with 1024 (gpio_pwm_ptz.h).
void pwm_setup_channels(int range);
void pwm_init_speed();

void car_Init_0101();
void car_Init_0102();
void car_Init_0103();
void tank_Init_0201();
void tank_Init_0202();
void ship_Init_0301();
void ptr_Init_0401();

void pin_value(int pin, int val);
void pwm_value(int pin, int val);
void pin_all_default();
void pwm_all_default();

void car_exit_0101();
void car_exit_0102();
void car_exit_0103();
void tank_exit_0201();
void tank_exit_0202();
void ship_exit_0301();
void ptz_exit_0401();
void Device_exit_end();

#endif
