// The simulated board's pins, call record, trace file, sensor input file,
// delays and infrared detector. The I2C bus is in test_board_i2c.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_gpio.h"
#include "sim_board.h"

using sim::Event;
using sim::Op;

namespace {

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override { sim::sim_reset(); }
};

// A fresh folder for the files a test hands to the board.
class SimBoardFiles : public SimBoard {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/test_board_sim.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SimBoard::SetUp();
  }
  void TearDown() override {
    unsetenv("CARMASTER_SIM_TRACE");
    unsetenv("CARMASTER_SIM_TRACE_BUS");
    unsetenv("CARMASTER_SIM_INPUT");
    sim::sim_trace_reopen();
    sim::sim_reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  static void write_file(const std::string &file, const std::string &text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
  }
  static std::vector<std::string> lines(const std::string &file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string dir_;
};

TEST_F(SimBoard, PinsHoldModeLevelAndHardwarePwmPerPin) {
  pinMode(21, BOARD_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmWrite(21, 75);
  pinMode(2, BOARD_PWM_OUTPUT);
  pwmSetClock(2, 480);
  pwmSetRange(2, 1024);
  pwmWrite(2, 512);
  pinMode(7, BOARD_OUTPUT);
  digitalWrite(7, BOARD_HIGH);

  sim::PinState p21 = sim::sim_pin(21);
  EXPECT_EQ(p21.mode, BOARD_PWM_OUTPUT);
  EXPECT_EQ(p21.pwm_clock, 480);
  EXPECT_EQ(p21.pwm_range, 1000u);
  EXPECT_EQ(p21.pwm_duty, 75);
  sim::PinState p2 = sim::sim_pin(2);
  EXPECT_EQ(p2.pwm_range, 1024u);
  EXPECT_EQ(p2.pwm_duty, 512);
  EXPECT_EQ(sim::sim_pin(7).mode, BOARD_OUTPUT);
  EXPECT_EQ(sim::sim_pin(7).level, 1);
  EXPECT_EQ(digitalRead(7), 1);

  digitalWrite(7, BOARD_LOW);
  EXPECT_EQ(digitalRead(7), 0);
  digitalWrite(7, 5);  // any non-zero level is high
  EXPECT_EQ(digitalRead(7), 1);
  pwmWrite(21, 0);  // the last write wins
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 0);

  sim::sim_reset();
  p21 = sim::sim_pin(21);
  EXPECT_EQ(p21.mode, BOARD_INPUT);
  EXPECT_EQ(p21.pwm_clock, 0);
  EXPECT_EQ(p21.pwm_duty, 0);
}

TEST_F(SimBoard, SoftPwmDutyStaysWithinItsRange) {
  EXPECT_EQ(softPwmCreate(3, 0, 100), 0);
  sim::PinState p = sim::sim_pin(3);
  EXPECT_TRUE(p.soft_created);
  EXPECT_EQ(p.soft_range, 100);
  EXPECT_EQ(p.soft_duty, 0);
  struct Case {
    int written, held;
  } cases[] = {{40, 40}, {100, 100}, {150, 100}, {-5, 0}, {1, 1}};
  for (const Case &c : cases) {
    softPwmWrite(3, c.written);
    EXPECT_EQ(sim::sim_pin(3).soft_duty, c.held) << "written " << c.written;
  }
  // A pin that never became a software-PWM output does not take a duty,
  // but the call is still on record.
  softPwmWrite(4, 50);
  EXPECT_FALSE(sim::sim_pin(4).soft_created);
  EXPECT_EQ(sim::sim_pin(4).soft_duty, 0);
  EXPECT_EQ(sim::sim_events(Op::SoftPwmWrite, 4).size(), 1u);
}

TEST_F(SimBoard, PinsOutsideTheBoardAreRecordedAndOtherwiseIgnored) {
  for (int pin : {-1, 64, 1000}) {
    pinMode(pin, BOARD_OUTPUT);
    digitalWrite(pin, 1);
    EXPECT_EQ(digitalRead(pin), 0);
    EXPECT_EQ(softPwmCreate(pin, 0, 100), -1);
    EXPECT_FALSE(sim::sim_pin(pin).soft_created);
  }
  EXPECT_EQ(sim::sim_events(Op::DigitalWrite).size(), 3u);
}

TEST_F(SimBoard, EventsRecordEveryOutputCallInOrder) {
  int64_t before = sim::sim_now_ns();
  pinMode(21, BOARD_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 4000000000u);
  pwmWrite(21, 50);
  softPwmCreate(5, 7, 100);
  softPwmWrite(5, 30);
  digitalWrite(25, 1);
  digitalRead(25);  // reads, delays and setup are not calls on record
  delay(20);
  delayMicroseconds(10);
  EXPECT_EQ(wiringPiSetup(), 0);
  digitalWrite(25, 0);

  struct Want {
    Op op;
    int pin;
    long long value;
    int range;
  } want[] = {{Op::PinMode, 21, BOARD_PWM_OUTPUT, 0}, {Op::PwmSetClock, 21, 480, 0},
              {Op::PwmSetRange, 21, 4000000000LL, 0}, {Op::PwmWrite, 21, 50, 0},
              {Op::SoftPwmCreate, 5, 7, 100},       {Op::SoftPwmWrite, 5, 30, 0},
              {Op::DigitalWrite, 25, 1, 0},         {Op::DigitalWrite, 25, 0, 0}};
  std::vector<Event> events = sim::sim_events();
  ASSERT_EQ(events.size(), sizeof want / sizeof want[0]);
  int64_t last = before;
  for (size_t i = 0; i < events.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].op, want[i].op);
    EXPECT_EQ(events[i].pin, want[i].pin);
    EXPECT_EQ(events[i].value, want[i].value);
    EXPECT_EQ(events[i].range, want[i].range);
    EXPECT_GE(events[i].t_ns, last);
    last = events[i].t_ns;
  }
  EXPECT_LE(last, sim::sim_now_ns());
  // The emitter's on time shows in its time stamps.
  EXPECT_GE(events[7].t_ns - events[6].t_ns, 20000000);

  EXPECT_STREQ(sim::sim_op_name(Op::SoftPwmCreate), "softPwmCreate");
  EXPECT_EQ(sim::sim_events(Op::DigitalWrite, 25).size(), 2u);
  EXPECT_EQ(sim::sim_events(Op::DigitalWrite, 24).size(), 0u);
  EXPECT_EQ(sim::sim_events(Op::PwmWrite).size(), 1u);
  sim::sim_clear_events();
  EXPECT_TRUE(sim::sim_events().empty());
}

TEST_F(SimBoard, EventRecordKeepsOnlyTheLatestAndCanBeSwitchedOff) {
  sim::sim_set_event_limit(10);
  for (int i = 0; i < 25; i++) pwmWrite(21, i);
  std::vector<Event> events = sim::sim_events();
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events.front().value, 15);
  EXPECT_EQ(events.back().value, 24);

  sim::sim_set_event_limit(0);
  EXPECT_TRUE(sim::sim_events().empty());
  pwmWrite(21, 99);
  EXPECT_TRUE(sim::sim_events().empty());
  EXPECT_EQ(sim::sim_pin(21).pwm_duty, 99);  // the pins work all the same
}

TEST_F(SimBoard, CallsFromSeveralThreadsAreEachRecordedOnce) {
  constexpr int kThreads = 4, kCalls = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; i++) pwmWrite(10 + t, i);
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    std::vector<Event> events = sim::sim_events(Op::PwmWrite, 10 + t);
    ASSERT_EQ(events.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; i++) ASSERT_EQ(events[i].value, i);
    EXPECT_EQ(sim::sim_pin(10 + t).pwm_duty, kCalls - 1);
  }
}

TEST_F(SimBoard, SetupSucceedsUnlessTheTestOrTheEnvironmentSaysOtherwise) {
  EXPECT_EQ(wiringPiSetup(), 0);
  sim::sim_set_setup_result(-1);
  EXPECT_EQ(wiringPiSetup(), -1);
  sim::sim_reset();
  EXPECT_EQ(wiringPiSetup(), 0);
  setenv("CARMASTER_SIM_SETUP_FAIL", "1", 1);
  EXPECT_EQ(wiringPiSetup(), -1);
  setenv("CARMASTER_SIM_SETUP_FAIL", "0", 1);
  EXPECT_EQ(wiringPiSetup(), 0);
  unsetenv("CARMASTER_SIM_SETUP_FAIL");
}

TEST(SimDelay, WaitsAtLeastTheTimeAsked) {
  for (unsigned us : {0u, 1u, 5u, 50u, 99u, 100u, 250u, 1500u}) {
    int64_t t0 = sim::sim_now_ns();
    delayMicroseconds(us);
    EXPECT_GE(sim::sim_now_ns() - t0, static_cast<int64_t>(us) * 1000) << us << " us";
  }
  for (unsigned ms : {0u, 1u, 10u, 25u}) {
    int64_t t0 = sim::sim_now_ns();
    delay(ms);
    EXPECT_GE(sim::sim_now_ns() - t0, static_cast<int64_t>(ms) * 1000000) << ms << " ms";
  }
}

// ---- trace file --------------------------------------------------------

TEST_F(SimBoardFiles, TraceIsOneJsonLinePerCallAppendedInCallOrder) {
  std::string trace = path("trace.jsonl");
  write_file(trace, "earlier line\n");
  setenv("CARMASTER_SIM_TRACE", trace.c_str(), 1);
  unsetenv("CARMASTER_SIM_TRACE_BUS");
  sim::sim_trace_reopen();

  pinMode(21, BOARD_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pinMode(0, BOARD_OUTPUT);  // bus pins: kept out of the trace
  digitalWrite(1, 0);
  softPwmCreate(5, 0, 100);
  softPwmWrite(5, -3);
  digitalWrite(25, 1);
  pwmWrite(21, 75);
  digitalRead(6);

  std::vector<Event> ev = sim::sim_events();
  ASSERT_EQ(ev.size(), 9u);
  auto t = [&](size_t i) { return "{\"t\":" + std::to_string(ev[i].t_ns); };
  std::vector<std::string> want = {
      "earlier line",
      t(0) + ",\"op\":\"pinMode\",\"pin\":21,\"value\":2}",
      t(1) + ",\"op\":\"pwmSetClock\",\"pin\":21,\"value\":480}",
      t(2) + ",\"op\":\"pwmSetRange\",\"pin\":21,\"value\":1000}",
      t(5) + ",\"op\":\"softPwmCreate\",\"pin\":5,\"value\":0,\"range\":100}",
      t(6) + ",\"op\":\"softPwmWrite\",\"pin\":5,\"value\":-3}",
      t(7) + ",\"op\":\"digitalWrite\",\"pin\":25,\"value\":1}",
      t(8) + ",\"op\":\"pwmWrite\",\"pin\":21,\"value\":75}",
  };
  EXPECT_EQ(lines(trace), want);
}

TEST_F(SimBoardFiles, TraceIsCreatedWithMode0644AndCarriesBusPinsWhenAsked) {
  std::string trace = path("bus.jsonl");
  mode_t old_mask = umask(022);
  setenv("CARMASTER_SIM_TRACE", trace.c_str(), 1);
  setenv("CARMASTER_SIM_TRACE_BUS", "1", 1);
  sim::sim_trace_reopen();
  pinMode(0, BOARD_OUTPUT);
  digitalWrite(1, 0);
  umask(old_mask);

  std::vector<Event> ev = sim::sim_events();
  ASSERT_EQ(ev.size(), 2u);
  std::vector<std::string> want = {
      "{\"t\":" + std::to_string(ev[0].t_ns) + ",\"op\":\"pinMode\",\"pin\":0,\"value\":1}",
      "{\"t\":" + std::to_string(ev[1].t_ns) + ",\"op\":\"digitalWrite\",\"pin\":1,\"value\":0}",
  };
  EXPECT_EQ(lines(trace), want);
  struct stat st;
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Unset: no trace at all, and the old file is left alone.
  unsetenv("CARMASTER_SIM_TRACE");
  sim::sim_trace_reopen();
  digitalWrite(25, 1);
  EXPECT_EQ(lines(trace).size(), 2u);
}

// ---- sensor input file -------------------------------------------------

TEST_F(SimBoardFiles, InputFileSetsTheChipValuesAndIsFollowedWhenItChanges) {
  std::string input = path("input.json");
  write_file(input,
             R"({"ina226": {"present": true, "bus_raw": 9600, "current_raw": -100},)"
             R"( "ads1115": {"present": true, "raw": [1, -2, 32767, -32768]}})");
  setenv("CARMASTER_SIM_INPUT", input.c_str(), 1);
  sim::sim_reset();  // takes the variable in

  sim::Ina226Values ina = sim::sim_ina226();
  EXPECT_TRUE(ina.present);
  EXPECT_EQ(ina.bus_raw, 9600);
  EXPECT_EQ(ina.current_raw, -100);
  sim::Ads1115Values ads = sim::sim_ads1115();
  EXPECT_EQ(ads.raw[0], 1);
  EXPECT_EQ(ads.raw[1], -2);
  EXPECT_EQ(ads.raw[2], 32767);
  EXPECT_EQ(ads.raw[3], -32768);

  // Members left out keep their values; raw 16-bit words are taken as the
  // chip holds them (65436 is the current register's -100).
  write_file(input, R"({"ina226": {"bus_raw": 12000}, "ads1115": {"present": false, "raw": [5]}})");
  ina = sim::sim_ina226();
  EXPECT_EQ(ina.bus_raw, 12000);
  EXPECT_EQ(ina.current_raw, -100);
  ads = sim::sim_ads1115();
  EXPECT_FALSE(ads.present);
  EXPECT_EQ(ads.raw[0], 5);
  EXPECT_EQ(ads.raw[1], -2);

  // A rewrite of the same size straight after is still seen.
  write_file(input, R"({"ina226": {"bus_raw": 12001}, "ads1115": {"present": false, "raw": [5]}})");
  EXPECT_EQ(sim::sim_ina226().bus_raw, 12001);

  // Bad JSON and members of the wrong type change nothing.
  write_file(input, R"({"ina226": {"bus_raw": 1)");
  EXPECT_EQ(sim::sim_ina226().bus_raw, 12001);
  write_file(input, R"({"ina226": {"bus_raw": "7", "present": 1, "current_raw": 65436}})");
  ina = sim::sim_ina226();
  EXPECT_EQ(ina.bus_raw, 12001);
  EXPECT_TRUE(ina.present);
  EXPECT_EQ(ina.current_raw, -100);
  write_file(input, "[1, 2]");
  EXPECT_EQ(sim::sim_ina226().bus_raw, 12001);

  // A file whose time has long settled is read once more, then only looked
  // at: content changed behind an identical size and time goes unseen (no
  // real write keeps the time), and a real rewrite is seen at once.
  write_file(input, R"({"ina226": {"bus_raw": 12002}})");
  const struct timespec old_times[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), old_times, 0), 0);
  EXPECT_EQ(sim::sim_ina226().bus_raw, 12002);
  write_file(input, R"({"ina226": {"bus_raw": 12003}})");
  ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), old_times, 0), 0);
  EXPECT_EQ(sim::sim_ina226().bus_raw, 12002);
  write_file(input, R"({"ina226": {"bus_raw": 12004}})");
  EXPECT_EQ(sim::sim_ina226().bus_raw, 12004);

  // A file that goes away leaves the last values; the test setters still work.
  ASSERT_EQ(unlink(input.c_str()), 0);
  EXPECT_EQ(sim::sim_ina226().bus_raw, 12004);
  sim::sim_set_ina226({false, 1, 2});
  EXPECT_FALSE(sim::sim_ina226().present);
  EXPECT_EQ(sim::sim_ina226().current_raw, 2);
}

// ---- infrared detector -------------------------------------------------

TEST_F(SimBoard, IrDetectorFollowsTheFedWaveformAndIdlesHigh) {
  const std::vector<std::pair<int, int>> wave = {{0, 3000}, {1, 1500}, {0, 1000}, {1, 2000}, {0, 1500}};
  pinMode(6, BOARD_INPUT);
  // Poll across the whole waveform; a sample counts only when the level
  // expected before and after the read is the same (not at an edge). Every
  // sample must match; a reader that a busy machine held off for a whole
  // waveform has the waveform fed again, until both levels were sampled.
  int checked[2] = {0, 0};
  const int64_t give_up = sim::sim_now_ns() + 5000000000LL;
  while ((checked[0] == 0 || checked[1] == 0) && sim::sim_now_ns() < give_up) {
    const int64_t start = sim::sim_now_ns() + 3000000;
    sim::sim_ir_feed(wave, start);
    auto expected = [&](int64_t t) {
      if (t < start) return 1;
      int64_t end = start;
      for (const auto &s : wave) {
        end += s.second * 1000LL;
        if (t < end) return s.first;
      }
      return 1;
    };
    const int64_t stop = start + 9000000 + 2000000;
    while (sim::sim_now_ns() < stop) {
      int64_t a = sim::sim_now_ns();
      int level = digitalRead(6);
      int64_t b = sim::sim_now_ns();
      if (expected(a) != expected(b)) continue;
      ASSERT_EQ(level, expected(a)) << "at " << (a - start) / 1000 << " us";
      checked[level]++;
    }
  }
  EXPECT_GT(checked[0], 0);
  EXPECT_GT(checked[1], 0);

  // A new waveform replaces the old one; an output pin reads its own level.
  sim::sim_ir_feed({{0, 1000000}}, sim::sim_now_ns());
  EXPECT_EQ(digitalRead(6), 0);
  pinMode(6, BOARD_OUTPUT);
  digitalWrite(6, 1);
  EXPECT_EQ(digitalRead(6), 1);
  sim::sim_reset();
  EXPECT_EQ(digitalRead(6), 1);
}

// A paced waveform waits for a late reader; a timed one does not.
TEST_F(SimBoard, IrPacedStepsHoldUntilReadAndRecordTheReads) {
  pinMode(6, BOARD_INPUT);
  const auto late_by_3ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  // 1 ms high to be read twice, 1 ms low to be read once: both long over
  // when the reader comes.
  sim::sim_ir_feed_paced({{1, 1000, 2}, {0, 1000, 1}}, sim::sim_now_ns());
  late_by_3ms();
  EXPECT_EQ(digitalRead(6), 1);
  EXPECT_EQ(digitalRead(6), 1);
  EXPECT_EQ(digitalRead(6), 0);  // the low starts at the high's second read
  late_by_3ms();
  EXPECT_EQ(digitalRead(6), 1);  // both done: idle high
  const std::vector<std::vector<int64_t>> reads = sim::sim_ir_step_reads();
  ASSERT_EQ(reads.size(), 2u);
  ASSERT_EQ(reads[0].size(), 2u);
  ASSERT_EQ(reads[1].size(), 1u);
  EXPECT_LE(reads[0][0], reads[0][1]);
  EXPECT_LE(reads[0][1], reads[1][0]);

  sim::sim_ir_feed({{1, 1000}, {0, 1000}}, sim::sim_now_ns());
  late_by_3ms();
  EXPECT_EQ(digitalRead(6), 1);  // over by time alone: idle high
  EXPECT_EQ(sim::sim_ir_step_reads(), (std::vector<std::vector<int64_t>>{{}, {}}));
}

}  // namespace
