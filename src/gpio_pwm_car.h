// Drive of the car 0101 (servo-style throttle on channel 21, steering servo
// on channel 2) and of the ship 0301 (two motors with direction pairs 5/7 and
// 24/26, both speeds on channels 21 and 2). Also the band tables and the
// one writer every drive family maps val through, and the car's steering,
// which the car 0102 shares.
//
// Results: none (writes only). Threads: the
// MQTT thread (drive), the main thread (set-up), the watchdog (rest).
#ifndef CARMASTER_GPIO_PWM_CAR_H
#define CARMASTER_GPIO_PWM_CAR_H

#include <cstddef>
#include <cstdint>

struct gvalt_t;

// One band of a drive table: val lo..hi (both included) maps to value.
struct drive_band {
  uint8_t lo;
  uint8_t hi;
  int value;
};
struct drive_table {
  const drive_band *rows;
  size_t count;
};
template <size_t N>
constexpr drive_table make_drive_table(const drive_band (&rows)[N]) {
  return drive_table{rows, N};
}
// The one band-table writer: the value of val's band to the hardware PWM
// channel, nothing when val lies in no band.
void drive_band_write(int channel, const drive_table &table, uint8_t val);

// The car 0101's forward throttle (75 standstill, falling with val); the
// car 0103 and the tank 0202 drive their throttle-down table with the same
// measured values.
extern const drive_table car_throttle_forward;

// Ship turn latch: 0 straight, 3 turning left, 4 turning right. Only
// ship_speed_change touches it (MQTT thread); no stop clears it.
extern int count_mode;

// Motion commands of the car 0101 and the ship 0301 (MQTT thread).
void speed_change(const gvalt_t *cmd);
void ship_speed_change(const gvalt_t *cmd);

// Car 0101 steering bands (the car 0102 steers with them too).
void mode_3_left(uint8_t val);
void mode_4_right(uint8_t val);

// Ship patterns: the four direction outputs, then the speed band value to
// channels 21 and 2.
void ship_mode_flont(uint8_t val);
void ship_mode_back(uint8_t val);
void ship_mode_left_flont(uint8_t val);
void ship_mode_right_flont(uint8_t val);
void ship_mode_left_back(uint8_t val);
void ship_mode_right_back(uint8_t val);

// Car 0101 rest state: throttle at standstill, steering straight.
void middle_pwm();
// Ship rest state: both speeds 0, all four direction outputs low.
void ship_stop_pwm();
// Steering servo on channel 2 for an angle in degrees.
void car_calculate_L_R(int angle);

#endif
