// The bit-banged bus against the simulated INA226 and ADS1115: the line
// discipline of the four primitives, the bytes of each transaction as a bus
// monitor decodes them, and the conversions of what the chips answer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board_gpio.h"
#include "sim_board.h"
#include "softiic.h"

using sim::Chip;

namespace {

class SoftIic : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::sim_reset();
    ASSERT_TRUE(SOFTiic_init());
    sim::sim_clear_i2c_log();
    sim::sim_clear_bus_errors();
    sim::sim_clear_events();
  }
  void TearDown() override {
    for (const auto &e : sim::sim_bus_errors()) ADD_FAILURE() << "bus error: " << e.what;
  }
  static void calibrate() {
    ASSERT_TRUE(INA226_calibrate(0.01f, 5.0f));
    sim::sim_clear_i2c_log();
  }
};

// The pin calls on SDA (pin 0) and SCL (pin 1) as short words: "m0o"/"m0i"
// for SDA to output/input, "0h"/"0l" and "1h"/"1l" for levels written.
std::string line_calls() {
  std::string out;
  for (const auto &e : sim::sim_events()) {
    if (e.pin != sim::kSdaPin && e.pin != sim::kSclPin) continue;
    if (!out.empty()) out += ' ';
    if (e.op == sim::Op::PinMode)
      out += "m" + std::to_string(e.pin) + (e.value == 1 ? "o" : "i");
    else if (e.op == sim::Op::DigitalWrite)
      out += std::to_string(e.pin) + (e.value ? "h" : "l");
    else
      out += "?";
  }
  return out;
}

}  // namespace

TEST_F(SoftIic, InitLeavesAnIdleBusWithoutAnyCondition) {
  sim::sim_reset();  // pins back to inputs with their latches low
  sim::sim_clear_i2c_log();
  ASSERT_TRUE(SOFTiic_init());
  for (int pin : {sim::kSdaPin, sim::kSclPin}) {
    EXPECT_EQ(sim::sim_pin(pin).mode, BOARD_OUTPUT) << pin;
    EXPECT_EQ(sim::sim_pin(pin).level, 1) << pin;
  }
  // A glitch of SDA under a high clock would show here as a stray START.
  EXPECT_EQ(sim::sim_i2c_log_text(), "");
}

TEST_F(SoftIic, PrimitivesDriveTheLinesInTheirExactOrder) {
  i2c_start();
  i2c_write_byte(0xA5);  // 1010 0101
  i2c_read_byte(true);
  i2c_read_byte(false);
  i2c_stop();

  auto bit = [](int level) { return std::string(level ? "0h" : "0l") + " 1h 1l"; };
  std::string write = "m0o";
  for (int b : {1, 0, 1, 0, 0, 1, 0, 1}) write += " " + bit(b);
  write += " m0i 1h 1l m0o";  // the chip's acknowledge clock
  std::string read_bits = "m0i";
  for (int i = 0; i < 8; ++i) read_bits += " 1h 1l";
  const std::string expected = "m0o 0h 1h 0l 1l " + write + " " +  //
                               read_bits + " m0o 0l 1h 1l m0i " +  // acknowledge
                               read_bits + " m0o 0h 1h 1l m0i " +  // not-acknowledge
                               "m0o 0l 1l 1h 0h";
  EXPECT_EQ(line_calls(), expected);
}

// Both chips are fast-mode parts: the clock must stay low for 1.3 us and
// high for 0.6 us in every phase of a transaction, reads included. The
// waits sleep at least their time, so these are lower bounds that hold on
// any machine.
TEST_F(SoftIic, EveryClockPhaseHoldsTheFastModeMinimum) {
  calibrate();
  sim::sim_clear_events();
  (void)INA226_readBusVoltage();

  const auto clock = sim::sim_events(sim::Op::DigitalWrite, sim::kSclPin);
  ASSERT_GT(clock.size(), 20u);
  int low_phases = 0;
  size_t edge = 0;  // the write that last changed the level
  for (size_t i = 1; i < clock.size(); ++i) {
    if (clock[i].value == clock[edge].value) continue;  // the level written again
    const int64_t held = clock[i].t_ns - clock[edge].t_ns;
    if (clock[edge].value == 0) {
      ++low_phases;
      EXPECT_GE(held, 1300) << "clock low before write " << i;
    } else {
      EXPECT_GE(held, 600) << "clock high before write " << i;
    }
    edge = i;
  }
  EXPECT_GE(low_phases, 9 * 5);  // five bytes of nine clocks each
}

TEST_F(SoftIic, ChannelOneReadingIsOneWriteTenMillisecondsThenOneRead) {
  sim::Ads1115Values ads;
  ads.raw[1] = 0x1234;
  sim::sim_set_ads1115(ads);

  const float volts = ads1115_read_channel(1);

  EXPECT_EQ(sim::sim_i2c_log_text(), "S w90+ w01+ wD1+ w83+ P S w90+ w00+ Sr w91+ r12+ r34- P");
  EXPECT_FLOAT_EQ(volts, 0x1234 * 6.144f / 32768.0f);
  auto writes = sim::sim_chip_writes(Chip::Ads1115);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].reg, 0x01);
  EXPECT_EQ(writes[0].value, 0xD183);

  // The one long pause on the bus lines lies between the stop that ends the
  // configuration write and the start of the read.
  auto events = sim::sim_events();
  size_t longest = 0;
  int64_t longest_gap = 0;
  for (size_t i = 1; i < events.size(); ++i) {
    const int64_t gap = events[i].t_ns - events[i - 1].t_ns;
    if (gap > longest_gap) longest_gap = gap, longest = i;
  }
  EXPECT_GE(longest_gap, 10'000'000);
  ASSERT_GT(longest, 0u);
  EXPECT_EQ(events[longest - 1].op, sim::Op::DigitalWrite);  // stop: SDA high last
  EXPECT_EQ(events[longest - 1].pin, sim::kSdaPin);
  EXPECT_EQ(events[longest - 1].value, 1);
  EXPECT_EQ(events[longest].op, sim::Op::PinMode);  // start: SDA to output first
  EXPECT_EQ(events[longest].pin, sim::kSdaPin);
}

TEST_F(SoftIic, EachChannelWritesItsConfigurationWord) {
  // Input 2 (the tank's angle, read on every tick) in continuous conversion.
  const uint16_t words[] = {0xC183, 0xD183, 0xE083, 0xF183};
  for (int channel = 0; channel < 4; ++channel) {
    SCOPED_TRACE(channel);
    ads1115_read_channel(channel);
    auto writes = sim::sim_chip_writes(Chip::Ads1115);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().reg, 0x01);
    EXPECT_EQ(writes.back().value, words[channel]);
  }
}

TEST_F(SoftIic, InputTwoIsArmedOnceThenOnlyReadUntilAnotherInputIsSampled) {
  sim::Ads1115Values ads;
  ads.raw[0] = 0x0100;
  ads.raw[2] = 0x1234;
  sim::sim_set_ads1115(ads);
  const char kArm[] = "S w90+ w01+ wE0+ w83+ P S w90+ w00+ Sr w91+ r12+ r34- P";
  const char kRead[] = "S w91+ r12+ r34- P";  // the pointer stays on the conversion register
  struct Step {
    int channel;
    int16_t raw2;          // input 2 before the read
    const char *traffic;   // the bus as the read leaves it
    float volts;
  } steps[] = {
      {2, 0x1234, kArm, 0x1234 * 6.144f / 32768.0f},
      {2, 0x1234, kRead, 0x1234 * 6.144f / 32768.0f},
      {2, 0x2000, "S w91+ r20+ r00- P", 0x2000 * 6.144f / 32768.0f},  // follows the input
      {0, 0x2000, "S w90+ w01+ wC1+ w83+ P S w90+ w00+ Sr w91+ r01+ r00- P", 0x0100 * 6.144f / 32768.0f},
      {2, 0x1234, kArm, 0x1234 * 6.144f / 32768.0f},  // armed again after the single shot
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.traffic);
    ads.raw[2] = st.raw2;
    sim::sim_set_ads1115(ads);
    sim::sim_clear_i2c_log();
    EXPECT_FLOAT_EQ(ads1115_read_channel(st.channel), st.volts);
    EXPECT_EQ(sim::sim_i2c_log_text(), st.traffic);
  }
  // A bus set up again (a restart) arms it again.
  ASSERT_TRUE(SOFTiic_init());
  sim::sim_clear_i2c_log();
  ads1115_read_channel(2);
  EXPECT_EQ(sim::sim_i2c_log_text(), kArm);
}

TEST_F(SoftIic, ChannelsOutsideZeroToThreeReadMinusOneWithoutBusTraffic) {
  for (int channel : {-1, 4, 100}) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(ads1115_read_channel(channel), -1.0f);
  }
  EXPECT_TRUE(sim::sim_events().empty());
  EXPECT_EQ(sim::sim_i2c_log_text(), "");
}

TEST_F(SoftIic, ConversionResultsToVolts) {
  struct Case {
    int16_t raw;
    float volts;
  } cases[] = {
      {0x7FFF, 6.1438125f},
      {static_cast<int16_t>(0x8000), -6.144f},
      {0x0000, 0.0f},
      {-1, -0.0001875f},
      {25600, 4.8f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    sim::Ads1115Values ads;
    ads.raw[2] = c.raw;
    sim::sim_set_ads1115(ads);
    EXPECT_NEAR(ads1115_read_channel(2), c.volts, 1e-6);
  }
}

TEST_F(SoftIic, ConfigureAndCalibrateWriteTheirRegisters) {
  ASSERT_TRUE(INA226_configure());
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80+ w00+ w41+ w27+ P");
  sim::sim_clear_i2c_log();
  ASSERT_TRUE(INA226_calibrate(0.01f, 5.0f));
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80+ w05+ w0D+ w1B+ P");
  EXPECT_FLOAT_EQ(currentLSB, 5.0f / 32767.0f);

  auto writes = sim::sim_chip_writes(Chip::Ina226);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].reg, 0x00);
  EXPECT_EQ(writes[0].value, 0x4127);
  EXPECT_EQ(writes[1].reg, 0x05);
  EXPECT_EQ(writes[1].value, 3355);
  EXPECT_EQ(sim::sim_chip_register(Chip::Ina226, 0x05), 3355);
}

TEST_F(SoftIic, BusVoltageRegisterToVolts) {
  struct Case {
    uint16_t raw;
    float volts;
  } cases[] = {{0x2580, 12.0f}, {0x0190, 0.5f}, {0x0000, 0.0f}, {0x8000, -40.96f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    sim::Ina226Values ina;
    ina.bus_raw = c.raw;
    sim::sim_set_ina226(ina);
    sim::sim_clear_i2c_log();
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(), c.volts);
  }
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80+ w02+ Sr w81+ r80+ r00- P");
}

TEST_F(SoftIic, CurrentIsNegatedAndScaledByTheCalibratedStep) {
  calibrate();
  const float lsb = 5.0f / 32767.0f;
  struct Case {
    int16_t raw;
    float amps;
  } cases[] = {
      {static_cast<int16_t>(0xFF9C), 100 * lsb},  // -100: positive current
      {0x0064, -100 * lsb},                       // +100: negative current
      {0, 0.0f},
      {-32768, 32768 * lsb},  // negated as a 32-bit value, so still positive
      {32767, -32767 * lsb},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    sim::Ina226Values ina;
    ina.current_raw = c.raw;
    sim::sim_set_ina226(ina);
    sim::sim_clear_i2c_log();
    EXPECT_FLOAT_EQ(INA226_readCurrent(), c.amps);
  }
  EXPECT_NEAR(100 * lsb, 0.01526f, 1e-5);
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80+ w04+ Sr w81+ r7F+ rFF- P");
}

TEST_F(SoftIic, AbsentChipsReadAsTheReleasedLine) {
  calibrate();
  sim::Ina226Values ina;
  ina.present = false;
  ina.bus_raw = 0x2580;
  sim::sim_set_ina226(ina);
  sim::Ads1115Values ads;
  ads.present = false;
  ads.raw[0] = 25600;
  sim::sim_set_ads1115(ads);

  EXPECT_FLOAT_EQ(INA226_readBusVoltage(), -0.00125f);
  EXPECT_FLOAT_EQ(INA226_readCurrent(), 5.0f / 32767.0f);
  EXPECT_NEAR(ads1115_read_channel(0), -0.0001875f, 1e-9);
  // Nobody acknowledges and every bit reads high; the master goes on as if
  // all were well.
  const std::string log = sim::sim_i2c_log_text();
  EXPECT_NE(log.find("S w80- w02- Sr w81- rFF+ rFF- P"), std::string::npos) << log;
  EXPECT_NE(log.find("S w90- w01- wC1- w83- P S w90- w00- Sr w91- rFF+ rFF- P"), std::string::npos) << log;
  EXPECT_TRUE(sim::sim_chip_writes(Chip::Ads1115).empty());
}
