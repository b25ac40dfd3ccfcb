// The simulated board's test API. The board calls themselves (board_gpio.h)
// behave as on the board; this header lets a test set the board up, look at
// what the daemon did to the pins, steer the devices hanging off them (the
// two I2C chips on pins 0/1, the infrared detector on pin 6) and read the
// decoded bus traffic. Every function is safe to call while daemon threads
// use the pins: they all take the board's one state lock.
#ifndef CARMASTER_SIM_BOARD_H
#define CARMASTER_SIM_BOARD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

constexpr int kPinCount = 64;  // pins 0..63; calls on other pins are recorded, then ignored
constexpr int kSdaPin = 0;
constexpr int kSclPin = 1;
constexpr int kIrDetectorPin = 6;
constexpr int kIrEmitterPin = 25;

// CLOCK_MONOTONIC in nanoseconds: the clock of every time stamp here.
int64_t sim_now_ns();

// Everything back to power-on: pins, events, chips (present, registers and
// values 0, register pointers never set), bus log and errors, the infrared
// waveform, setup result 0, event limit kDefaultEventLimit. Reads
// CARMASTER_SIM_INPUT again (and applies that file at the next chance). The
// trace file stays as it is (see sim_trace_reopen).
void sim_reset();

// What wiringPiSetup returns (0 or -1). CARMASTER_SIM_SETUP_FAIL=1 in the
// environment makes it fail whatever is set here.
void sim_set_setup_result(int result);

// ---- pins --------------------------------------------------------------
struct PinState {
  int mode = 0;              // BOARD_INPUT / BOARD_OUTPUT / BOARD_PWM_OUTPUT, as last set
  int level = 0;             // last digitalWrite level (0/1)
  int pwm_clock = 0;         // hardware PWM divisor; 0 = never set
  unsigned pwm_range = 0;    // hardware PWM range; 0 = never set
  int pwm_duty = 0;          // last pwmWrite value
  bool soft_created = false; // softPwmCreate was called
  int soft_range = 0;
  int soft_duty = 0;         // clamped to 0..soft_range like the output itself
};
PinState sim_pin(int pin);  // a default PinState for pins outside 0..63

// ---- call record -------------------------------------------------------
enum class Op : uint8_t {
  PinMode,
  DigitalWrite,
  PwmWrite,
  PwmSetClock,
  PwmSetRange,
  SoftPwmCreate,
  SoftPwmWrite
};
const char *sim_op_name(Op op);  // the call's own name, "pinMode", ...

struct Event {
  int64_t t_ns = 0;      // CLOCK_MONOTONIC at the call
  Op op = Op::PinMode;
  int pin = 0;
  long long value = 0;   // mode, level, duty, divisor or range as passed
  int range = 0;         // softPwmCreate's range; 0 otherwise
};

// The in-memory record keeps the latest events only, so that a daemon that
// bit-bangs the bus for days does not grow without bound. A daemon process
// whose record nobody reads (its trace file is what outside tools watch)
// can be given another limit with CARMASTER_SIM_EVENT_LIMIT, taken at the
// first board call; 0 keeps no record at all (nor the bus's decoded log and
// the chips' register writes). The benchmarks use it so that the simulated
// board's records do not count as the daemon's own memory and time.
constexpr size_t kDefaultEventLimit = 100000;
void sim_set_event_limit(size_t limit);  // 0 switches the in-memory record off

std::vector<Event> sim_events();                     // oldest first
std::vector<Event> sim_events(Op op, int pin = -1);  // only that call (and pin, if >= 0)
void sim_clear_events();

// Closes the trace file and opens the one CARMASTER_SIM_TRACE names now
// (none when unset), re-reading CARMASTER_SIM_TRACE_BUS as well. Without a
// call the trace is opened at the first recorded call.
void sim_trace_reopen();

// ---- I2C chips on SDA pin 0 / SCL pin 1 ---------------------------------
enum class Chip { Ina226, Ads1115 };  // 7-bit addresses 0x40 and 0x48

struct Ina226Values {
  bool present = true;
  uint16_t bus_raw = 0;     // bus voltage register (0x02)
  int16_t current_raw = 0;  // current register (0x04)
};
struct Ads1115Values {
  bool present = true;
  int16_t raw[4] = {0, 0, 0, 0};  // conversion result per single-ended input AIN0..AIN3
};
void sim_set_ina226(const Ina226Values &values);
void sim_set_ads1115(const Ads1115Values &values);
// The current values, after applying a changed CARMASTER_SIM_INPUT file.
Ina226Values sim_ina226();
Ads1115Values sim_ads1115();

struct RegWrite {
  uint8_t reg = 0;
  uint16_t value = 0;
};
// Every complete register write the chip took, oldest first.
std::vector<RegWrite> sim_chip_writes(Chip chip);
// What the chip would answer for that register now; -1 if it has none.
int sim_chip_register(Chip chip, uint8_t reg);

// The bus as a monitor on the lines sees it, whoever drives them.
struct I2cToken {
  enum Kind : uint8_t { Start, RepeatedStart, Stop, Write, Read };
  Kind kind = Start;
  uint8_t byte = 0;    // Write/Read
  bool acked = false;  // Write: the line was low on the ninth clock (a chip
                       // acknowledged); Read: the master acknowledged
};
std::vector<I2cToken> sim_i2c_log();
// The same as text, tokens separated by one space: "S", "Sr", "P",
// "w90+" (byte 0x90 written, acknowledged), "w91-" (not acknowledged),
// "r12+" (byte 0x12 read, master acknowledged), "r34-" (master did not).
std::string sim_i2c_log_text();
void sim_clear_i2c_log();

struct BusError {
  enum Kind : uint8_t {
    ConditionInByte,     // START or STOP (SDA changed while SCL high) after 1..8 bits of a byte
    ReadWithoutPointer,  // read transaction to a chip whose register pointer was never written
  };
  Kind kind = ConditionInByte;
  int64_t t_ns = 0;
  std::string what;  // for failure messages
};
std::vector<BusError> sim_bus_errors();
void sim_clear_bus_errors();

// ---- infrared detector on pin 6 -----------------------------------------
// From start_ns on, digitalRead(6) follows the segments (level, duration in
// microseconds) one after another; before start_ns and after the last one
// it reads idle high, as an NEC receiver module idles. Replaces any earlier
// waveform. (The emitter on pin 25 is seen through its digitalWrite events.)
void sim_ir_feed(const std::vector<std::pair<int, int>> &segments, int64_t start_ns);
// A waveform that waits for its receiver: each step holds its level for at
// least min_us after it began and, past that, until the detector has been
// read `reads` times during it (0: time alone, as sim_ir_feed). A receiver
// that a loaded machine holds off then finds the line as it would have on
// time; its own timing shows in the times of the reads.
struct IrStep {
  int level;
  int min_us;
  int reads;
};
void sim_ir_feed_paced(const std::vector<IrStep> &steps, int64_t start_ns);
// Per step of the last waveform, the times of its first two reads (fewer
// when it was read less often).
std::vector<std::vector<int64_t>> sim_ir_step_reads();

}  // namespace sim

#endif
