// The simulated board's I2C bus (SDA pin 0, SCL pin 1) and its INA226 and
// ADS1115, driven bit by bit through the board calls by two small masters:
// one with the daemon's push-pull line sequences, one open-drain.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board_gpio.h"
#include "sim_board.h"

using sim::BusError;
using sim::Chip;

namespace {

constexpr int SDA = 0, SCL = 1;
// Addresses of seven bits. On the bus they are shifted left with the direction in bit 0, so 0x40
// appears as 0x80 for writing and 0x81 for reading, and 0x48 as 0x90 and 0x91.
constexpr uint8_t kIna = 0x40, kAds = 0x48;

// The register transfers are written once here on top of the line primitives, so both masters send
// the same bytes and the same expected log text fits either.
class Master {
 public:
  virtual ~Master() = default;
  virtual void init() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool write_byte(uint8_t byte) = 0;  // true when acknowledged
  // ack is what the master answers: true asks the chip for another byte, false ends the read.
  virtual uint8_t read_byte(bool ack) = 0;

  // Clocks only the first bits of a byte, most significant first.
  virtual void write_bits(uint8_t byte, int count) = 0;

  // Sends address, register and value, high byte first: writing 0x4127 to register 0 of 0x40 gives
  // 80 00 41 27. A refused byte does not end the transfer; it only makes the result false.
  bool reg_write(uint8_t addr, uint8_t reg, uint16_t value) {
    start();
    bool ok = write_byte(static_cast<uint8_t>(addr << 1));
    ok &= write_byte(reg);
    ok &= write_byte(static_cast<uint8_t>(value >> 8));
    ok &= write_byte(static_cast<uint8_t>(value & 0xFF));
    stop();
    return ok;
  }
  // Writes the register pointer, then reads two bytes, high byte first. Acknowledges are ignored,
  // so an absent chip shows only in the value, 0xFFFF.
  uint16_t reg_read(uint8_t addr, uint8_t reg) {
    start();
    write_byte(static_cast<uint8_t>(addr << 1));
    write_byte(reg);
    // No STOP before this, so the chip sees a repeated START and the direction changes within one
    // transaction.
    start();
    write_byte(static_cast<uint8_t>(addr << 1 | 1));
    uint8_t high = read_byte(true);
    // Not acknowledging the last byte makes the chip let go of SDA, which the STOP needs to move
    // the line.
    uint8_t low = read_byte(false);
    stop();
    return static_cast<uint16_t>(high << 8 | low);
  }
};

// The daemon's own sequences: SDA an output written high or low, switched
// to input only while the chip acknowledges or sends; 5 us waits.
class PushPullMaster : public Master {
 public:
  void init() override {
    pinMode(SDA, BOARD_OUTPUT);  // latches still low: the bus sees a brief START
    pinMode(SCL, BOARD_OUTPUT);
    // SDA rises while SCL is still low, so this is no STOP. The lines end up idle although the
    // brief START was never closed.
    digitalWrite(SDA, 1);
    digitalWrite(SCL, 1);
  }
  void start() override {
    pinMode(SDA, BOARD_OUTPUT);
    // SDA goes up before SCL. For a repeated START SCL is low here, and raising it first with SDA
    // low would turn the rise of SDA into a STOP.
    digitalWrite(SDA, 1);
    digitalWrite(SCL, 1);
    wait();
    digitalWrite(SDA, 0);
    wait();
    digitalWrite(SCL, 0);
    wait();
  }
  void stop() override {
    pinMode(SDA, BOARD_OUTPUT);
    // After a START or a byte SCL is low, so SDA can fall without making a START. Its rise once
    // SCL is high is the STOP.
    digitalWrite(SDA, 0);
    digitalWrite(SCL, 0);
    wait();
    digitalWrite(SCL, 1);
    wait();
    digitalWrite(SDA, 1);
    wait();
  }
  void write_bits(uint8_t byte, int count) override {
    pinMode(SDA, BOARD_OUTPUT);
    // A count of 8 sends bits 7 to 0, a count of 5 only bits 7 to 3. SDA changes while SCL is low,
    // because a change while it is high would be a START or STOP.
    for (int i = 7; i > 7 - count; i--) {
      digitalWrite(SDA, (byte >> i) & 1);
      wait();
      digitalWrite(SCL, 1);
      wait();
      digitalWrite(SCL, 0);
      wait();
    }
  }
  bool write_byte(uint8_t byte) override {
    write_bits(byte, 8);
    // Lets go of SDA for the ninth clock, so that the chip can pull it low; left as an output, the
    // pin would show its own last data bit.
    pinMode(SDA, BOARD_INPUT);
    wait();
    digitalWrite(SCL, 1);
    wait();
    bool ack = digitalRead(SDA) == 0;
    digitalWrite(SCL, 0);
    // SCL is low again, so SDA returning to the level of the last data bit makes no START or STOP.
    pinMode(SDA, BOARD_OUTPUT);
    wait();
    return ack;
  }
  uint8_t read_byte(bool ack) override {
    pinMode(SDA, BOARD_INPUT);
    uint8_t result = 0;
    for (int i = 7; i >= 0; i--) {
      digitalWrite(SCL, 1);
      wait();
      if (digitalRead(SDA)) result |= static_cast<uint8_t>(1 << i);
      digitalWrite(SCL, 0);
      wait();
    }
    // The master drives the ninth clock itself: low to acknowledge, high to refuse.
    pinMode(SDA, BOARD_OUTPUT);
    digitalWrite(SDA, ack ? 0 : 1);
    wait();
    digitalWrite(SCL, 1);
    wait();
    digitalWrite(SCL, 0);
    wait();
    // Gives SDA back, so that the chip can send the first bit of a following byte.
    pinMode(SDA, BOARD_INPUT);
    return result;
  }

 private:
  static void wait() { delayMicroseconds(5); }
};

// Both lines open-drain: the latches stay low, a line is pulled low by
// making its pin an output and let go by making it an input. No waits.
class OpenDrainMaster : public Master {
 public:
  void init() override {
    // Both pins become inputs first, so writing the low latches pulls neither line down.
    pinMode(SDA, BOARD_INPUT);
    pinMode(SCL, BOARD_INPUT);
    digitalWrite(SDA, 0);
    digitalWrite(SCL, 0);
  }
  void start() override {
    // The same order as in the push-pull master: SDA is let go before SCL, so a repeated START
    // does not begin with a STOP.
    sda(1);
    scl(1);
    sda(0);
    scl(0);
  }
  void stop() override {
    sda(0);
    scl(1);
    sda(1);
  }
  void write_bits(uint8_t byte, int count) override {
    for (int i = 7; i > 7 - count; i--) {
      sda((byte >> i) & 1);
      scl(1);
      scl(0);
    }
  }
  bool write_byte(uint8_t byte) override {
    write_bits(byte, 8);
    // Lets the line float up, so that a low seen during the ninth clock can only come from the
    // chip.
    sda(1);
    scl(1);
    bool ack = digitalRead(SDA) == 0;
    scl(0);
    return ack;
  }
  uint8_t read_byte(bool ack) override {
    sda(1);
    uint8_t result = 0;
    for (int i = 7; i >= 0; i--) {
      scl(1);
      if (digitalRead(SDA)) result |= static_cast<uint8_t>(1 << i);
      scl(0);
    }
    // Acknowledging means pulling low, hence the negation.
    sda(!ack);
    scl(1);
    scl(0);
    sda(1);
    return result;
  }

 private:
  // High is never driven: as an input the pin leaves the line to the pull-up, and as an output its
  // low latch pulls it down.
  static void sda(int high) { pinMode(SDA, high ? BOARD_INPUT : BOARD_OUTPUT); }
  static void scl(int high) { pinMode(SCL, high ? BOARD_INPUT : BOARD_OUTPUT); }
};

// Joins the errors into one text. Empty means there were none, so it serves both as the check in
// TearDown and as the message of a failed one.
std::string error_list() {
  std::string text;
  for (const BusError &e : sim::sim_bus_errors()) text += e.what + "; ";
  return text;
}

// Each TEST_P runs once with each master, on a freshly reset board. The fixture drops what init
// put into the log, so a test's expected text starts with its own first transaction.
class I2cBus : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    sim::sim_reset();
    if (GetParam() == "push_pull") {
      master_ = std::make_unique<PushPullMaster>();
    } else {
      master_ = std::make_unique<OpenDrainMaster>();
    }
    master_->init();
    sim::sim_clear_i2c_log();
  }
  // An error left in the list fails the test, so tests that provoke errors on purpose have to
  // clear them before they end.
  void TearDown() override { EXPECT_EQ(error_list(), "") << "unexpected bus errors"; }
  // Points each chip's register pointer somewhere, so that reads are legal.
  void point_both() {
    master_->reg_read(kIna, 0x00);
    master_->reg_read(kAds, 0x00);
    sim::sim_clear_i2c_log();
  }
  std::unique_ptr<Master> master_;
};

INSTANTIATE_TEST_SUITE_P(Masters, I2cBus, ::testing::Values("push_pull", "open_drain"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

TEST_P(I2cBus, IdleLinesReadHighThroughThePullUp) {
  // The open-drain master has let both lines go, so its highs come from the pull-up; the push-pull
  // master drives them high itself.
  EXPECT_EQ(digitalRead(SDA), 1);
  EXPECT_EQ(digitalRead(SCL), 1);
  EXPECT_EQ(sim::sim_i2c_log_text(), "");
}

TEST_P(I2cBus, Ina226TakesItsConfigurationAndCalibration) {
  EXPECT_TRUE(master_->reg_write(kIna, 0x00, 0x4127));
  EXPECT_TRUE(master_->reg_write(kIna, 0x05, 0x0D1B));
  // S and P are START and STOP, w is a byte written, and + marks an acknowledge.
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80+ w00+ w41+ w27+ P S w80+ w05+ w0D+ w1B+ P");

  std::vector<sim::RegWrite> writes = sim::sim_chip_writes(Chip::Ina226);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].reg, 0x00);
  EXPECT_EQ(writes[0].value, 0x4127);
  EXPECT_EQ(writes[1].reg, 0x05);
  EXPECT_EQ(writes[1].value, 0x0D1B);
  EXPECT_EQ(sim::sim_chip_register(Chip::Ina226, 0x05), 0x0D1B);
  EXPECT_TRUE(sim::sim_chip_writes(Chip::Ads1115).empty());

  // And reads it back over the bus.
  EXPECT_EQ(master_->reg_read(kIna, 0x05), 0x0D1B);
}

TEST_P(I2cBus, Ina226AnswersBusVoltageAndCurrentFromTheSetValues) {
  // The fields are present, raw bus voltage and raw current. 9600 is 0x2580, and -100 as a 16-bit
  // two's complement number is 0xFF9C.
  sim::sim_set_ina226({true, 9600, -100});
  EXPECT_EQ(master_->reg_read(kIna, 0x02), 0x2580);
  // Sr is the repeated START and r a byte read. The sign after r is the master's answer, so the
  // last byte carries a minus.
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80+ w02+ Sr w81+ r25+ r80- P");
  EXPECT_EQ(master_->reg_read(kIna, 0x04), 0xFF9C);
  sim::sim_set_ina226({true, 0xFFFE, 0x7FFF});
  EXPECT_EQ(master_->reg_read(kIna, 0x02), 0xFFFE);
  EXPECT_EQ(master_->reg_read(kIna, 0x04), 0x7FFF);
  EXPECT_EQ(master_->reg_read(kIna, 0x00), 0x4127);  // power-on configuration
}

TEST_P(I2cBus, Ads1115ConvertsTheInputItsMultiplexerSelects) {
  sim::Ads1115Values values;
  values.raw[0] = 0x7FFF;
  values.raw[1] = -32768;
  values.raw[2] = 0;
  values.raw[3] = 0x1234;
  sim::sim_set_ads1115(values);
  // The words differ only in the first digit: C, D, E and F select inputs 0 to 3.
  const uint16_t words[4] = {0xC183, 0xD183, 0xE183, 0xF183};
  for (int ch = 0; ch < 4; ch++) {
    SCOPED_TRACE(ch);
    EXPECT_TRUE(master_->reg_write(kAds, 0x01, words[ch]));
    // The register holds the signed value's bit pattern, so -32768 is read as 0x8000.
    EXPECT_EQ(master_->reg_read(kAds, 0x00), static_cast<uint16_t>(values.raw[ch]));
    EXPECT_EQ(master_->reg_read(kAds, 0x01), words[ch]);
  }
  std::vector<sim::RegWrite> writes = sim::sim_chip_writes(Chip::Ads1115);
  // Only the four configuration writes count. The pointer writes made by the reads in between
  // carry no value and are not listed.
  ASSERT_EQ(writes.size(), 4u);
  for (int ch = 0; ch < 4; ch++) {
    EXPECT_EQ(writes[ch].reg, 0x01);
    EXPECT_EQ(writes[ch].value, words[ch]);
  }
  // A differential selection is nothing the board wires up: it reads 0.
  master_->reg_write(kAds, 0x01, 0x8583);
  EXPECT_EQ(master_->reg_read(kAds, 0x00), 0);
}

TEST_P(I2cBus, ChannelReadingHasTheDaemonsByteSequence) {
  sim::Ads1115Values values;
  values.raw[1] = 0x4A3C;
  sim::sim_set_ads1115(values);
  master_->reg_write(kAds, 0x01, 0xD183);
  delay(10);
  EXPECT_EQ(master_->reg_read(kAds, 0x00), 0x4A3C);

  EXPECT_EQ(sim::sim_i2c_log_text(), "S w90+ w01+ wD1+ w83+ P S w90+ w00+ Sr w91+ r4A+ r3C- P");
  using T = sim::I2cToken;
  std::vector<T> log = sim::sim_i2c_log();
  // The configuration write gives 6 tokens, START, four bytes and STOP, at 0 to 5. The reading
  // gives 8, at 6 to 13, with the repeated START at 9.
  ASSERT_EQ(log.size(), 14u);
  EXPECT_EQ(log[6].kind, T::Start);
  EXPECT_EQ(log[9].kind, T::RepeatedStart);
  EXPECT_EQ(log[10].kind, T::Write);
  EXPECT_EQ(log[10].byte, 0x91);
  EXPECT_TRUE(log[10].acked);
  EXPECT_EQ(log[11].kind, T::Read);
  EXPECT_EQ(log[11].byte, 0x4A);
  EXPECT_TRUE(log[11].acked);
  EXPECT_EQ(log[12].kind, T::Read);
  EXPECT_FALSE(log[12].acked);
  EXPECT_EQ(log[13].kind, T::Stop);
}

TEST_P(I2cBus, AbsentChipDoesNotAcknowledgeAndReadsAllOnes) {
  point_both();
  sim::sim_set_ina226({false, 9600, -100});
  EXPECT_FALSE(master_->reg_write(kIna, 0x05, 0x1234));
  // Nobody pulls SDA low, so all 16 bits are read as 1.
  EXPECT_EQ(master_->reg_read(kIna, 0x02), 0xFFFF);
  // Each byte written is refused, yet the master sends on to the end. The plus after the first rFF
  // is the master's own acknowledge, not a sign of a chip.
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80- w05- w12- w34- P S w80- w02- Sr w81- rFF+ rFF- P");
  EXPECT_EQ(master_->reg_read(kIna, 0x04), 0xFFFF);
  EXPECT_TRUE(sim::sim_chip_writes(Chip::Ina226).empty());

  // The other chip is not disturbed, an address nobody has reads as absent,
  // and the chip answers again once it is back.
  sim::Ads1115Values ads;
  ads.raw[0] = 77;
  sim::sim_set_ads1115(ads);
  EXPECT_TRUE(master_->reg_write(kAds, 0x01, 0xC183));
  EXPECT_EQ(master_->reg_read(kAds, 0x00), 77);
  EXPECT_EQ(master_->reg_read(0x50, 0x00), 0xFFFF);
  sim::sim_set_ina226({true, 9600, -100});
  EXPECT_EQ(master_->reg_read(kIna, 0x02), 0x2580);
}

TEST_P(I2cBus, StartStopInTheMiddleOfAByteIsABusError) {
  point_both();
  struct Case {
    const char *name;
    int bits;
    bool start;
  } cases[] = {{"STOP after 1 bit", 1, false}, {"START after 5 bits", 5, true}, {"STOP after 7 bits", 7, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::sim_clear_bus_errors();
    master_->start();
    master_->write_byte(kIna << 1);
    master_->write_bits(0x02, c.bits);
    // This START is the one that breaks the byte. The STOP after it comes before any further bit
    // and so adds no second error.
    if (c.start) master_->start();
    master_->stop();
    std::vector<BusError> errors = sim::sim_bus_errors();
    ASSERT_EQ(errors.size(), 1u) << error_list();
    EXPECT_EQ(errors[0].kind, BusError::ConditionInByte);
    // The count covers the data bits only; the rise of SCL that belongs to the STOP or START
    // itself is left out.
    EXPECT_NE(errors[0].what.find("after " + std::to_string(c.bits) + " clock"), std::string::npos)
        << errors[0].what;
    EXPECT_GT(errors[0].t_ns, 0);
    // The next transaction works as if nothing had happened.
    sim::sim_set_ina226({true, 1234, 0});
    EXPECT_EQ(master_->reg_read(kIna, 0x02), 1234);
    // The list was not cleared, so still one entry means that the read just made raised no new
    // error.
    EXPECT_EQ(sim::sim_bus_errors().size(), 1u);
  }
  // Removes the last case's expected error, which TearDown would otherwise report.
  sim::sim_clear_bus_errors();
}

TEST_P(I2cBus, ReadBeforeAnyPointerWriteIsABusError) {
  for (uint8_t addr : {kIna, kAds}) {
    SCOPED_TRACE(addr);
    // Addresses the chip for reading straight after the reset, with no register chosen.
    master_->start();
    master_->write_byte(static_cast<uint8_t>(addr << 1 | 1));
    master_->read_byte(true);
    master_->read_byte(false);
    master_->stop();
    std::vector<BusError> errors = sim::sim_bus_errors();
    // Two bytes are read, but the missing pointer is reported once for the transaction.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, BusError::ReadWithoutPointer);
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", addr);
    EXPECT_NE(errors[0].what.find(hex), std::string::npos) << errors[0].what;
    sim::sim_clear_bus_errors();
    // Once a pointer was written, bare reads are fine.
    master_->reg_read(addr, 0x00);
    master_->start();
    master_->write_byte(static_cast<uint8_t>(addr << 1 | 1));
    master_->read_byte(false);
    master_->stop();
    EXPECT_TRUE(sim::sim_bus_errors().empty()) << error_list();
  }
}

// Pin 0 switched to output while its latch is still low makes a START on a
// bus nobody has used; the first real transaction must still decode as a
// plain START, not a repeated one, and raise no error.
TEST(I2cBusStartUp, OutputsSwitchedOnWithLowLatchesLeaveACleanLog) {
  sim::sim_reset();
  PushPullMaster master;
  // The log is not cleared after init, unlike in the fixture, so a token left by the brief START
  // would show in the text below.
  master.init();
  EXPECT_TRUE(master.reg_write(kIna, 0x00, 0x4127));
  EXPECT_EQ(sim::sim_i2c_log_text(), "S w80+ w00+ w41+ w27+ P");
  EXPECT_TRUE(sim::sim_bus_errors().empty()) << error_list();
}

TEST(I2cBusInput, ChipsTakeTheirValuesFromTheInputFileAtEachTransaction) {
  char tmpl[] = "/tmp/test_board_i2c.XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name from here
  // on.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string input = std::string(tmpl) + "/input.json";
  // The temporary stream is closed at the end of the statement, so the whole new text is in the
  // file before the next transaction reads it.
  auto write = [&](const char *text) { std::ofstream(input, std::ios::trunc) << text; };
  write(R"({"ina226": {"present": true, "bus_raw": 9600, "current_raw": -100},)"
        R"( "ads1115": {"present": true, "raw": [10, 20, 30, 40]}})");
  setenv("CARMASTER_SIM_INPUT", input.c_str(), 1);
  sim::sim_reset();
  PushPullMaster master;
  master.init();

  EXPECT_EQ(master.reg_read(kIna, 0x02), 9600);
  EXPECT_EQ(master.reg_read(kIna, 0x04), 0xFF9C);
  // Selects input 2, whose value in the file is 30.
  master.reg_write(kAds, 0x01, 0xE183);
  EXPECT_EQ(master.reg_read(kAds, 0x00), 30);

  write(R"({"ina226": {"bus_raw": 4000}, "ads1115": {"present": false}})");
  EXPECT_EQ(master.reg_read(kIna, 0x02), 4000);
  // The second text leaves out current_raw, and the chip keeps the -100 it had. A member missing
  // from the file does not go back to a default.
  EXPECT_EQ(master.reg_read(kIna, 0x04), 0xFF9C);
  // No longer present, so the chip reads as all ones like any absent one.
  EXPECT_EQ(master.reg_read(kAds, 0x00), 0xFFFF);

  // Unset before the reset, so that the board does not go on taking values from a file that is
  // about to be deleted.
  unsetenv("CARMASTER_SIM_INPUT");
  sim::sim_reset();
  // The file goes first, because rmdir only removes an empty directory.
  unlink(input.c_str());
  rmdir(tmpl);
}

}  // namespace
