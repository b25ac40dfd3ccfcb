// The simulated I2C bus and its two chips (see sim_i2c.h). Called only from
// sim_board.cpp with the board's state lock held.
#include "sim_i2c.h"

#include <cstdio>

namespace sim {
namespace detail {

namespace {

// Long runs of bus traffic must not grow these without bound.
constexpr size_t kLogLimit = 20000;
constexpr size_t kErrorLimit = 1000;
constexpr size_t kWriteLimit = 10000;

template <typename T>
void push_bounded(std::deque<T> &list, T item, size_t limit) {
  list.push_back(std::move(item));
  while (list.size() > limit) list.pop_front();
}

}  // namespace

// ---- chips -------------------------------------------------------------

void I2cChip::power_on() {
  pointer_ = 0;
  pointer_set = false;
  received_ = 0;
  sent_ = 0;
  writes.clear();
  reset_registers();
}

void I2cChip::begin(bool read) {
  if (read) {
    sent_ = 0;
  } else {
    received_ = 0;
  }
}

void I2cChip::receive(uint8_t byte) {
  if (received_ == 0) {
    pointer_ = byte & mask_;
    pointer_set = true;
  } else if (received_ % 2 == 1) {
    high_ = byte;
  } else {
    uint16_t value = static_cast<uint16_t>(high_ << 8 | byte);
    if (keep_writes) push_bounded(writes, RegWrite{pointer_, value}, kWriteLimit);
    reg_write(pointer_, value);
  }
  received_++;
}

uint8_t I2cChip::send() {
  uint8_t byte;
  if (sent_ % 2 == 0) {
    // Both halves come from one moment, as the chip latches the register.
    int value = reg_read(pointer_);
    out_ = value < 0 ? 0 : static_cast<uint16_t>(value);
    byte = static_cast<uint8_t>(out_ >> 8);
  } else {
    byte = static_cast<uint8_t>(out_ & 0xFF);
  }
  sent_++;
  return byte;
}

// INA226: configuration 0x00, shunt voltage 0x01, bus voltage 0x02, power
// 0x03, current 0x04, calibration 0x05, mask/enable 0x06, alert limit 0x07,
// manufacturer and die ID 0xFE/0xFF. Shunt voltage and power read 0: the
// daemon uses only bus voltage and current.
void Ina226::reset_registers() {
  config_ = 0x4127;
  calibration_ = 0;
  mask_enable_ = 0;
  alert_limit_ = 0;
}

int Ina226::reg_read(uint8_t reg) const {
  switch (reg) {
    case 0x00: return config_;
    case 0x01: return 0;
    case 0x02: return bus_raw;
    case 0x03: return 0;
    case 0x04: return static_cast<uint16_t>(current_raw);
    case 0x05: return calibration_;
    case 0x06: return mask_enable_;
    case 0x07: return alert_limit_;
    case 0xFE: return 0x5449;
    case 0xFF: return 0x2260;
    default: return -1;
  }
}

void Ina226::reg_write(uint8_t reg, uint16_t value) {
  switch (reg) {
    case 0x00:
      if (value & 0x8000) {
        reset_registers();  // the reset bit: everything to power-on values
      } else {
        config_ = value;
      }
      break;
    case 0x05: calibration_ = value; break;
    case 0x06: mask_enable_ = value; break;
    case 0x07: alert_limit_ = value; break;
    default: break;  // read-only registers ignore writes
  }
}

// ADS1115: conversion 0x00, configuration 0x01, low/high threshold 0x02/0x03
// (two pointer bits). The conversion register answers the test's value for
// the single-ended input the configuration's multiplexer bits (14:12, 100
// to 111 = AIN0 to AIN3) select; a differential selection reads 0.
void Ads1115::reset_registers() {
  config_ = 0x8583;
  lo_thresh_ = 0x8000;
  hi_thresh_ = 0x7FFF;
}

int Ads1115::reg_read(uint8_t reg) const {
  switch (reg) {
    case 0x00: {
      int mux = (config_ >> 12) & 0x7;
      return mux >= 4 ? static_cast<uint16_t>(raw[mux - 4]) : 0;
    }
    case 0x01: return config_ | 0x8000;  // conversions finish at once: "not converting"
    case 0x02: return lo_thresh_;
    case 0x03: return hi_thresh_;
    default: return -1;
  }
}

void Ads1115::reg_write(uint8_t reg, uint16_t value) {
  switch (reg) {
    case 0x01: config_ = value; break;
    case 0x02: lo_thresh_ = value; break;
    case 0x03: hi_thresh_ = value; break;
    default: break;
  }
}

// ---- bus ---------------------------------------------------------------

void I2cBus::reset() {
  master_sda_ = true;
  scl_ = true;
  chip_pulls_ = false;
  in_transfer_ = false;
  bytes_ = 0;
  bits_ = 0;
  sampled_this_high_ = false;
  shift_ = 0;
  reading_ = false;
  read_ended_ = false;
  chip_ = nullptr;
  out_ = 0;
  ina.present = true;
  ina.bus_raw = 0;
  ina.current_raw = 0;
  ina.power_on();
  ads.present = true;
  for (int16_t &r : ads.raw) r = 0;
  ads.power_on();
  log.clear();
  errors.clear();
}

bool I2cBus::master_lines(bool sda_released, bool scl_high, int64_t t_ns) {
  bool old_sda = sda();
  bool old_scl = scl_;
  master_sda_ = sda_released;
  scl_ = scl_high;
  if (scl_ != old_scl) {
    if (scl_) {
      on_rise();
    } else {
      on_fall(t_ns);
    }
    return false;
  }
  bool now = sda();
  if (now != old_sda && scl_) {
    on_condition(!now, t_ns);
    return !now;
  }
  return false;
}

I2cChip *I2cBus::find_chip(uint8_t address) {
  if (address == ina.address() && ina.present) return &ina;
  if (address == ads.address() && ads.present) return &ads;
  return nullptr;
}

void I2cBus::add_token(I2cToken token) {
  if (keep_log_) push_bounded(log, token, kLogLimit);
}

void I2cBus::add_error(BusError::Kind kind, int64_t t_ns, const char *what) {
  BusError error;
  error.kind = kind;
  error.t_ns = t_ns;
  error.what = what;
  push_bounded(errors, std::move(error), kErrorLimit);
}

void I2cBus::on_rise() {
  if (!in_transfer_) return;  // clocks outside a transfer address nobody
  bool bit = sda();
  sampled_this_high_ = true;
  if (bits_ < 8) {
    shift_ = static_cast<uint8_t>(shift_ << 1 | (bit ? 1 : 0));
    bits_++;
    return;
  }
  // The acknowledge clock: whoever receives the byte pulls SDA low for yes.
  bits_ = 9;
  bool address_byte = bytes_ == 0;
  I2cToken token;
  token.kind = reading_ && !address_byte ? I2cToken::Read : I2cToken::Write;
  token.byte = shift_;
  token.acked = !bit;
  add_token(token);
  if (!address_byte) {
    if (!reading_) {
      if (chip_) chip_->receive(shift_);
    } else if (bit) {
      read_ended_ = true;  // not acknowledged: the chip sends no more
    }
  }
  bytes_++;
}

void I2cBus::on_fall(int64_t t_ns) {
  sampled_this_high_ = false;
  if (!in_transfer_) return;
  if (bits_ == 8) {
    // Eight bits are in: the addressed chip acknowledges what it received;
    // for a byte it sent it lets go so that the master can answer.
    chip_pulls_ = false;
    if (bytes_ == 0) {
      reading_ = shift_ & 1;
      chip_ = find_chip(static_cast<uint8_t>(shift_ >> 1));
      if (chip_) {
        chip_->begin(reading_);
        if (reading_ && !chip_->pointer_set) {
          char what[96];
          snprintf(what, sizeof what, "read from 0x%02X before any register pointer was written",
                   chip_->address());
          add_error(BusError::ReadWithoutPointer, t_ns, what);
        }
      }
      chip_pulls_ = chip_ != nullptr;
    } else if (!reading_) {
      chip_pulls_ = chip_ != nullptr;
    }
    return;
  }
  if (bits_ == 9) {
    bits_ = 0;
    shift_ = 0;
    chip_pulls_ = false;
    if (reading_ && chip_ && !read_ended_) {
      out_ = chip_->send();
      chip_pulls_ = !(out_ & 0x80);
    }
    return;
  }
  // While SCL is low after data bit n, a sending chip puts out bit 7 - n.
  if (reading_ && bytes_ > 0 && chip_ && !read_ended_ && bits_ >= 1) {
    chip_pulls_ = !((out_ >> (7 - bits_)) & 1);
  }
}

void I2cBus::on_condition(bool start, int64_t t_ns) {
  if (!start && !in_transfer_) return;  // SDA let go on an idle bus
  // The clock that is high right now counts for nothing: START and STOP
  // come after such a clock. Any whole clock before it in this byte means
  // the byte was cut off.
  int clocks_before = bits_ - (sampled_this_high_ ? 1 : 0);
  if (in_transfer_ && clocks_before > 0) {
    char what[96];
    snprintf(what, sizeof what, "%s after %d clock(s) of a byte", start ? "START" : "STOP",
             clocks_before);
    add_error(BusError::ConditionInByte, t_ns, what);
  }
  if (start) {
    // A START with no byte after it followed by another START is one start.
    bool open_empty = in_transfer_ && bytes_ == 0 && !log.empty() &&
                      (log.back().kind == I2cToken::Start ||
                       log.back().kind == I2cToken::RepeatedStart);
    if (!open_empty) {
      I2cToken token;
      token.kind = in_transfer_ && bytes_ > 0 ? I2cToken::RepeatedStart : I2cToken::Start;
      add_token(token);
    }
    in_transfer_ = true;
  } else {
    I2cToken token;
    token.kind = I2cToken::Stop;
    add_token(token);
    in_transfer_ = false;
  }
  bytes_ = 0;
  bits_ = 0;
  shift_ = 0;
  reading_ = false;
  read_ended_ = false;
  chip_ = nullptr;
  chip_pulls_ = false;
}

}  // namespace detail
}  // namespace sim
