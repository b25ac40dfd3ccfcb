// Drives of the car 0103 and the tank 0202: band tables onto the throttle
// (channel 2) and the steering (channel 21), and each model's reverse latch.
// The change functions and the latches belong to the MQTT thread; the rest
// states also run in the stop (watchdog thread), and the tank's recoil task
// writes the throttle through mode_right_back from a task-pool worker. No
// lock: each write is one board call and the last one wins.
#include "gpio_pwm_steer.h"

#include "board_gpio.h"
#include "outputs.h"
#include "gpio_pwm_car.h"

int modecount_car0103 = 0;
int modecount_tank0202 = 0;

namespace {

constexpr int kThrottle = 2;
constexpr int kSteering = 21;

// Both models use these tables, value for value; their throttle-down table
// is the car 0101's forward throttle (car_throttle_forward).
constexpr drive_band kUpRows[] = {
    {0, 49, 75},    {50, 55, 78},   {56, 60, 79},   {61, 65, 80},   {66, 70, 81},   {71, 75, 82},
    {76, 90, 83},   {91, 100, 84},  {101, 110, 85}, {111, 120, 86}, {121, 130, 87}, {131, 140, 88},
    {141, 150, 89}, {151, 160, 90}, {161, 170, 91}, {171, 180, 92}, {181, 190, 93}, {191, 200, 94},
};
constexpr drive_band kDownRows[] = {
    {0, 49, 75},    {50, 55, 72},   {56, 60, 71},   {61, 65, 70},   {66, 70, 69},   {71, 75, 68},
    {76, 90, 67},   {91, 100, 66},  {101, 110, 65}, {111, 120, 64}, {121, 130, 63}, {131, 140, 62},
    {141, 150, 61}, {151, 160, 60}, {161, 170, 59}, {171, 180, 58}, {181, 190, 57}, {191, 200, 56},
};
constexpr drive_table kUp = make_drive_table(kUpRows);
constexpr drive_table kDown = make_drive_table(kDownRows);

// One model's wiring of the tables: which table functions carry forward
// and backward on the throttle, and the left/right steering at each latch.
struct steer_model {
  void (*forward)(uint8_t);
  void (*backward)(uint8_t);
  void (*steer_up)(uint8_t);
  void (*steer_down)(uint8_t);
};

void steer_change(const steer_model &m, int &latch, const gvalt_t *cmd) {
  const uint8_t mode = cmd->mode;
  const uint8_t val = cmd->val;
  if (mode == 1) {
    m.forward(val);
    latch = 0;
  }
  if (mode == 2) {
    m.backward(val);
    latch = 1;
  }
  if ((mode == 1 || mode == 2) && val == 0) latch = 0;
  // The steering bands are reached 25 earlier than the throttle bands; the
  // byte wraps, so val 231..255 looks up 0..24 and centres the steering.
  const uint8_t steer = static_cast<uint8_t>((val + 25) % 256);
  // While reversing, the steering is mirrored so that the nose goes the
  // way the driver pushes the stick.
  if (mode == 3) (latch == 0 ? m.steer_down : m.steer_up)(steer);
  if (mode == 4) (latch == 0 ? m.steer_up : m.steer_down)(steer);
}

}  // namespace

void mode_car0103_lift_flont(uint8_t val) { drive_band_write(kSteering, kUp, val); }
void mode_car0103_lift_back(uint8_t val) { drive_band_write(kSteering, kDown, val); }
void mode_car0103_right_flont(uint8_t val) { drive_band_write(kThrottle, kUp, val); }
void mode_car0103_right_back(uint8_t val) { drive_band_write(kThrottle, car_throttle_forward, val); }

void mode_lift_flont(uint8_t val) { drive_band_write(kSteering, kUp, val); }
void mode_lift_back(uint8_t val) { drive_band_write(kSteering, kDown, val); }
void mode_right_flont(uint8_t val) { drive_band_write(kThrottle, kUp, val); }
void mode_right_back(uint8_t val) { drive_band_write(kThrottle, car_throttle_forward, val); }

void car0103_change(const gvalt_t *cmd) {
  // The car's throttle drives forward below 75.
  static const steer_model car = {mode_car0103_right_back, mode_car0103_right_flont,
                                  mode_car0103_lift_flont, mode_car0103_lift_back};
  steer_change(car, modecount_car0103, cmd);
}

void tank0202_change(const gvalt_t *cmd) {
  // The tank's throttle drives forward above 75.
  static const steer_model tank = {mode_right_flont, mode_right_back, mode_lift_flont, mode_lift_back};
  steer_change(tank, modecount_tank0202, cmd);
}

void car0103_middle() {
  pwmWrite(kSteering, 75);
  pwmWrite(kThrottle, 75);
}

// The same wiring and the same neutral as the car 0103.
void tank0202_middle() { car0103_middle(); }
