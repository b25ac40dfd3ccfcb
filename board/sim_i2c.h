// Inside the simulated board: the I2C bus on SDA pin 0 / SCL pin 1 and the
// two chips on it. Only sim_board.cpp uses this, always under the board's
// state lock, so nothing here locks by itself.
//
// The bus sees only line levels. The master's side of SDA is "released"
// (pin 0 an input, or an output written high) or "pulled low"; a chip pulls
// it low to acknowledge or to send a 0; the line is low when either pulls
// (wired-AND, pull-up otherwise). SCL is the master's alone. From the level
// changes the bus decodes START/repeated START/STOP, samples bits on each
// SCL rise, lets the addressed chip acknowledge and drive its read bits on
// SCL falls, and keeps a decoded log and a list of protocol errors.
#ifndef CARMASTER_SIM_I2C_H
#define CARMASTER_SIM_I2C_H

#include <cstdint>
#include <deque>
#include <vector>

#include "sim_board.h"

namespace sim {
namespace detail {

// A register-pointer chip: the first byte written after its address sets
// the pointer, every further pair of bytes writes a 16-bit register (most
// significant byte first); reads send the pointed register MSB first,
// again and again.
class I2cChip {
 public:
  explicit I2cChip(uint8_t address, uint8_t pointer_mask) : address_(address), mask_(pointer_mask) {}
  virtual ~I2cChip() = default;

  uint8_t address() const { return address_; }
  bool present = true;
  bool pointer_set = false;  // false from power-on until a pointer byte arrives
  std::deque<RegWrite> writes;
  bool keep_writes = true;   // false: writes is not kept (a daemon nobody inspects)

  void power_on();                // registers and pointer to power-on values
  void begin(bool read);          // the chip's address was acknowledged
  void receive(uint8_t byte);     // a data byte of a write transaction
  uint8_t send();                 // the next byte of a read transaction
  // What a read of reg would answer, -1 when the chip has no such register.
  virtual int reg_read(uint8_t reg) const = 0;

 protected:
  virtual void reg_write(uint8_t reg, uint16_t value) = 0;
  virtual void reset_registers() = 0;

 private:
  uint8_t address_;
  uint8_t mask_;
  uint8_t pointer_ = 0;
  int received_ = 0;   // data bytes since the address, this transaction
  int sent_ = 0;       // bytes sent since the address, this transaction
  uint8_t high_ = 0;   // first byte of a register write
  uint16_t out_ = 0;   // register value being sent
};

class Ina226 : public I2cChip {
 public:
  Ina226() : I2cChip(0x40, 0xFF) { power_on(); }
  uint16_t bus_raw = 0;
  int16_t current_raw = 0;
  int reg_read(uint8_t reg) const override;

 protected:
  void reg_write(uint8_t reg, uint16_t value) override;
  void reset_registers() override;

 private:
  uint16_t config_ = 0, calibration_ = 0, mask_enable_ = 0, alert_limit_ = 0;
};

class Ads1115 : public I2cChip {
 public:
  Ads1115() : I2cChip(0x48, 0x03) { power_on(); }
  int16_t raw[4] = {0, 0, 0, 0};
  int reg_read(uint8_t reg) const override;

 protected:
  void reg_write(uint8_t reg, uint16_t value) override;
  void reset_registers() override;

 private:
  uint16_t config_ = 0, lo_thresh_ = 0, hi_thresh_ = 0;
};

class I2cBus {
 public:
  I2cBus() { reset(); }
  void reset();  // idle lines, chips at power-on, log and errors empty

  // The master's side changed (at most one of the two per call). Returns
  // true when this change was a START or repeated START.
  bool master_lines(bool sda_released, bool scl_high, int64_t t_ns);
  bool sda() const { return master_sda_ && !chip_pulls_; }
  bool scl() const { return scl_; }

  Ina226 ina;
  Ads1115 ads;
  std::deque<I2cToken> log;
  std::deque<BusError> errors;
  // Whether the decoded log and the chips' register writes are kept (reset
  // leaves this as it is).
  void keep_records(bool on) {
    keep_log_ = on;
    ina.keep_writes = on;
    ads.keep_writes = on;
  }

 private:
  void on_rise();
  void on_fall(int64_t t_ns);
  void on_condition(bool start, int64_t t_ns);
  void add_token(I2cToken token);
  void add_error(BusError::Kind kind, int64_t t_ns, const char *what);
  I2cChip *find_chip(uint8_t address);

  bool keep_log_ = true;
  bool master_sda_ = true;
  bool scl_ = true;
  bool chip_pulls_ = false;

  bool in_transfer_ = false;  // a START seen, no STOP since
  int bytes_ = 0;             // bytes completed since the last START
  int bits_ = 0;              // clocks of the current byte so far: 1..8 data, 9 = acknowledge
  bool sampled_this_high_ = false;  // the current SCL high period clocked a bit
  uint8_t shift_ = 0;
  bool reading_ = false;      // the address byte had the read bit
  bool read_ended_ = false;   // master did not acknowledge: the chip lets go
  I2cChip *chip_ = nullptr;   // the chip that acknowledged its address
  uint8_t out_ = 0;           // byte the chip is sending
};

}  // namespace detail
}  // namespace sim

#endif
