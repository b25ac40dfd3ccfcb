// Owns the software I2C bus on pins 0 (SDA) and 1 (SCL) and the two chips on
// it. SCL is always ours (no clock stretching); SDA is driven both ways while
// we send and released (an input) only while a chip acknowledges or sends.
// Acknowledges are clocked but not evaluated: a silent chip reads as the
// released line, 0xFFFF. No lock: start-up (main thread, before the worker
// threads) and then the heartbeat thread are the only users, one at a time.
#include "softiic.h"

#include "board_gpio.h"

static int sda_pin = 0;
static int scl_pin = 1;
float currentLSB = 0.0f;

namespace {

// The tank reads the converter's input 2 (its turret angle) on every 45 ms
// tick. The converter keeps converting that input on its own (continuous
// conversion, armed at the first read), so such a tick reads the conversion
// register alone: no configuration write and no 10 ms wait, the same
// conversion on the same scale. Once armed, the converter's pointer stays on
// the conversion register (every transaction here ends with a conversion
// read), so the read needs no pointer write either: a quarter of the single
// shot's bus time. A single shot of another input ends it; the next read of
// input 2 arms it again.
constexpr int kContinuousInput = 2;
bool continuous_armed = false;  // heartbeat thread (main thread at start-up)

constexpr uint8_t kInaWrite = 0x80, kInaRead = 0x81;  // 0x40 << 1
constexpr uint8_t kAdsWrite = 0x90, kAdsRead = 0x91;  // 0x48 << 1

constexpr uint8_t kInaConfig = 0x00, kInaBusVoltage = 0x02, kInaCurrent = 0x04, kInaCalibration = 0x05;
constexpr uint8_t kAdsConversion = 0x00, kAdsConfig = 0x01;

// Fast-mode timing (both chips are 400 kHz parts): with one 1 us wait the
// clock is high for at least 1 us (0.6 us needed) and low for at least 2 us
// (1.3 us), a start or stop holds 1 us (0.6 us) and the bus rests at least
// 2 us between a stop and a start (1.3 us). The waits spin, so a fifth of
// the standard-mode 5 us is a fifth of the processor time the tank's
// every-tick angle read costs.
void i2c_delay() { delayMicroseconds(1); }

void sda(int level) { digitalWrite(sda_pin, level); }
void scl(int level) { digitalWrite(scl_pin, level); }

// One bit from the master: SDA to the level, then one clock pulse, each
// step followed by one i2c_delay.
void send_bit(int level) {
  sda(level);
  i2c_delay();
  scl(BOARD_HIGH);
  i2c_delay();
  scl(BOARD_LOW);
  i2c_delay();
}

void write_register(uint8_t address, uint8_t reg, uint16_t value) {
  i2c_start();
  i2c_write_byte(address);
  i2c_write_byte(reg);
  i2c_write_byte(static_cast<uint8_t>(value >> 8));
  i2c_write_byte(static_cast<uint8_t>(value & 0xFF));
  i2c_stop();
}

// Reads the register the chip's pointer names: a start (or a repeated
// start), the read address, two bytes, the stop.
int16_t read_pointed_register(uint8_t read_address) {
  i2c_start();
  i2c_write_byte(read_address);
  const uint8_t high = i2c_read_byte(true);
  const uint8_t low = i2c_read_byte(false);
  i2c_stop();
  return static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
}

int16_t read_register(uint8_t write_address, uint8_t read_address, uint8_t reg) {
  i2c_start();
  i2c_write_byte(write_address);
  i2c_write_byte(reg);
  return read_pointed_register(read_address);  // repeated start, no stop before it
}

}  // namespace

// SCL goes to output first: its latch may still be low, and SDA following it
// low under a low clock is no bus condition. The other way round a low SDA
// latch under the released (high) clock would put a START on the bus.
bool SOFTiic_init() {
  continuous_armed = false;
  pinMode(scl_pin, BOARD_OUTPUT);
  pinMode(sda_pin, BOARD_OUTPUT);
  sda(BOARD_HIGH);
  scl(BOARD_HIGH);
  return true;
}

void i2c_start() {
  pinMode(sda_pin, BOARD_OUTPUT);
  sda(BOARD_HIGH);
  scl(BOARD_HIGH);
  i2c_delay();
  sda(BOARD_LOW);
  i2c_delay();
  scl(BOARD_LOW);
  i2c_delay();
}

void i2c_stop() {
  pinMode(sda_pin, BOARD_OUTPUT);
  sda(BOARD_LOW);
  scl(BOARD_LOW);
  i2c_delay();
  scl(BOARD_HIGH);
  i2c_delay();
  sda(BOARD_HIGH);
  i2c_delay();
}

void i2c_write_byte(uint8_t byte) {
  pinMode(sda_pin, BOARD_OUTPUT);
  for (int bit = 7; bit >= 0; --bit) send_bit((byte >> bit) & 1);
  // Acknowledge clock: the chip drives SDA. What it says is not used.
  pinMode(sda_pin, BOARD_INPUT);
  i2c_delay();
  scl(BOARD_HIGH);
  i2c_delay();
  (void)digitalRead(sda_pin);
  scl(BOARD_LOW);
  pinMode(sda_pin, BOARD_OUTPUT);
  i2c_delay();
}

uint8_t i2c_read_byte(bool ack) {
  pinMode(sda_pin, BOARD_INPUT);
  uint8_t result = 0;
  for (int bit = 7; bit >= 0; --bit) {
    // The wait before the rising edge keeps the clock low for two waits,
    // as every other path does: one alone is under the 1.3 us minimum.
    i2c_delay();
    scl(BOARD_HIGH);
    i2c_delay();
    if (digitalRead(sda_pin)) result = static_cast<uint8_t>(result | (1u << bit));
    scl(BOARD_LOW);
    i2c_delay();
  }
  pinMode(sda_pin, BOARD_OUTPUT);
  send_bit(ack ? BOARD_LOW : BOARD_HIGH);
  pinMode(sda_pin, BOARD_INPUT);
  return result;
}

bool INA226_configure() {
  write_register(kInaWrite, kInaConfig, 0x4127);
  return true;
}

bool INA226_calibrate(float shunt_ohms, float max_current_a) {
  currentLSB = max_current_a / 32767.0f;
  const float product = currentLSB * shunt_ohms;
  const auto calibration = static_cast<unsigned>(0.00512 / static_cast<double>(product));
  write_register(kInaWrite, kInaCalibration, static_cast<uint16_t>(calibration & 0xFFFF));
  return true;
}

float INA226_readBusVoltage() {
  const int16_t raw = read_register(kInaWrite, kInaRead, kInaBusVoltage);
  return static_cast<float>(raw) * 0.00125f;
}

float INA226_readCurrent() {
  const int32_t raw = read_register(kInaWrite, kInaRead, kInaCurrent);
  const int32_t negated = -raw;  // -32768 becomes +32768
  return static_cast<float>(negated) * currentLSB;
}

static void ads1115_write_register(uint8_t reg, uint16_t value) { write_register(kAdsWrite, reg, value); }

static int16_t ads1115_read_conversion() { return read_register(kAdsWrite, kAdsRead, kAdsConversion); }

float ads1115_read_channel(int channel) {
  if (channel < 0 || channel > 3) return -1.0f;
  constexpr float kVoltsPerStep = 6.144f / 32768.0f;
  const bool continuous = channel == kContinuousInput;
  if (continuous && continuous_armed) return static_cast<float>(read_pointed_register(kAdsRead)) * kVoltsPerStep;
  // Start a conversion | single-ended input | +-6.144 V | single shot or
  // continuous | 128 samples/s | comparator off.
  const uint16_t config = static_cast<uint16_t>(0x8000 | ((channel + 4) << 12) | 0x0000 |
                                                (continuous ? 0x0000 : 0x0100) | 0x0080 | 0x0003);
  ads1115_write_register(kAdsConfig, config);
  delay(10);  // one conversion at 128 samples/s takes under 8 ms; ready bit not polled
  continuous_armed = continuous;
  return static_cast<float>(ads1115_read_conversion()) * kVoltsPerStep;
}
