// The voltage alarm as one table of situations, and the CPU temperature read
// from the thermal file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "alarm.h"
#include "board_gpio.h"
#include "gpio_common.h"
#include "request.h"
#include "settings.h"
#include "sim_board.h"
#include "test_support.h"

using testsupport::count_of;
using testsupport::TestRoot;
using testsupport::write_file;

namespace {

// Digital writes on the three alarm outputs, in order, as "16h 20l ...".
std::string alarm_writes() {
  std::string out;
  for (const auto &e : sim::sim_events(sim::Op::DigitalWrite)) {
    // Other pins are left out, so the expected strings do not depend on what else the board code
    // writes.
    if (e.pin != 16 && e.pin != 20 && e.pin != 22) continue;
    if (!out.empty()) out += ' ';
    // A write of 1 to pin 16 followed by 0 to pin 20 reads "16h 20l".
    out += std::to_string(e.pin) + (e.value ? "h" : "l");
  }
  return out;
}

// Levels of pins 16, 20, 22 as three letters.
std::string alarm_levels() {
  std::string out;
  for (int pin : {16, 20, 22}) out += sim::sim_pin(pin).level ? 'H' : 'L';
  return out;
}

}  // namespace

// Runs alarm_control once per row from a known state and checks four things: the writes in their
// order, the final levels, the warning in the log, and that the tick counter is left alone. Writes
// and levels are checked separately because a row may rewrite a level that was already right, as
// the row that goes back to normal from "LLL" does.
TEST(Alarm, OutputsAndWarningFollowThresholdsBuzzerVoltageAndIdleness) {
  TestRoot root;
  root.open_log();
  sim::sim_reset();
  car_Init_0101();  // every model's table holds 16, 20 and 22

  // The rows pin down the edges. With thresholds 11.1 and 10.5, a reading of exactly 10.5 is still
  // a voltage warning and 10.49 is a battery change; a reading equal to the warning threshold of
  // 11.5 is normal. Five idle ticks are enough for the outputs to be touched, four are not. A
  // reading that is not a number ends as a battery change.
  struct Case {
    const char *what;
    double warn, err;
    bool buzzer;
    float volts;
    int pwm_count;       // watchdog ticks since the last command
    const char *before;  // levels of 16, 20, 22 before the call
    const char *writes;  // expected writes, in order
    const char *after;
    const char *log;     // expected warning, or ""
  } cases[] = {
      {"normal", 11.1, 10.5, true, 12.0f, 6, "HHH", "20l 22l 16l", "LLL", ""},
      {"warning", 11.1, 10.5, true, 10.8f, 6, "LLL", "16h 20l 22l", "HLL", "电压警告"},
      {"battery change, buzzer", 11.1, 10.5, true, 10.0f, 6, "LLL", "20h 22h 16h", "HHH", "换电警告"},
      {"battery change, no buzzer", 11.1, 10.5, false, 10.0f, 6, "LLL", "20h 16h", "HHL", "换电警告"},
      {"warning, no buzzer", 11.1, 10.5, false, 10.8f, 6, "HHH", "16h 20l 22l", "HLL", "电压警告"},
      {"back to normal rewrites every output", 11.1, 10.5, true, 11.2f, 6, "LLL", "20l 22l 16l", "LLL",
       ""},
      {"equal to the warning threshold", 11.5, 10.5, true, 11.5f, 6, "HLL", "20l 22l 16l", "LLL", ""},
      {"equal to the battery-change threshold", 11.1, 10.5, true, 10.5f, 6, "LLL", "16h 20l 22l", "HLL",
       "电压警告"},
      {"just below the battery-change threshold", 11.1, 10.5, true, 10.49f, 6, "LLL", "20h 22h 16h", "HHH",
       "换电警告"},
      {"fifth idle tick", 11.1, 10.5, true, 0.0f, 5, "LLL", "20h 22h 16h", "HHH", "换电警告"},
      {"a command within half a second", 11.1, 10.5, true, 0.0f, 4, "HLL", "", "HLL", ""},
      {"a command just now", 11.1, 10.5, true, 0.0f, 0, "LLL", "", "LLL", ""},
      {"no thresholds, 0 V", 0.0, 0.0, true, 0.0f, 6, "HHH", "20l 22l 16l", "LLL", ""},
      {"no thresholds, silent sensor", 0.0, 0.0, true, -0.00125f, 6, "LLL", "20h 22h 16h", "HHH",
       "换电警告"},
      {"inverted thresholds, between", 10.0, 11.0, true, 10.5f, 6, "HHH", "20l 22l 16l", "LLL", ""},
      {"inverted thresholds, at the lower", 10.0, 11.0, true, 10.0f, 6, "HHH", "20l 22l 16l", "LLL", ""},
      {"inverted thresholds, below", 10.0, 11.0, false, 9.9f, 6, "LLL", "20h 16h", "HHL", "换电警告"},
      {"not a number", 11.1, 10.5, true, std::nanf(""), 6, "LLL", "20h 22h 16h", "HHH", "换电警告"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    warn_voltage_value = c.warn;
    err_voltage_value = c.err;
    enable_buzzer_value = c.buzzer;
    const int pins[] = {16, 20, 22};
    // Sets the starting levels through the same call whose events are recorded, so the events have
    // to be cleared afterwards or these writes would count as the alarm's.
    for (int i = 0; i < 3; ++i) digitalWrite(pins[i], c.before[i] == 'H');
    sim::sim_clear_events();
    gPwmCount.store(c.pwm_count);
    // The log grows over all rows; its length before the call lets the check below look only at
    // what this row added.
    const std::string log_before = root.log_text();

    EXPECT_EQ(alarm_control(c.volts), 0);

    EXPECT_EQ(alarm_writes(), c.writes);
    EXPECT_EQ(alarm_levels(), c.after);
    const std::string added = root.log_text().substr(log_before.size());
    // Both kinds of warning are counted together. A total of one, plus one of the expected kind,
    // rules out the other kind as well as a repeat.
    const size_t warnings = count_of(added, "[WARN] 电压警告") + count_of(added, "[WARN] 换电警告");
    if (*c.log) {
      EXPECT_EQ(warnings, 1u) << added;
      EXPECT_EQ(count_of(added, std::string("[WARN] ") + c.log), 1u) << added;
    } else {
      EXPECT_EQ(warnings, 0u) << added;
    }
    EXPECT_EQ(gPwmCount.load(), c.pwm_count);  // only read here
  }
}

// Calls the two output functions directly: the arguments 2 and -1 come back unchanged and cause no
// write, while 1 drives the outputs. The last check covers both calls with 1 together, as the
// events are not cleared between them.
TEST(Alarm, SingleOutputFunctionsIgnoreOtherStates) {
  TestRoot root;
  sim::sim_reset();
  car_Init_0101();
  // Drops whatever the pin setup wrote, so the empty string expected below refers to the alarm
  // functions alone.
  sim::sim_clear_events();
  enable_buzzer_value = true;
  EXPECT_EQ(alarm_highest(2), 2);
  EXPECT_EQ(alarm_low(-1), -1);
  EXPECT_EQ(alarm_writes(), "");
  EXPECT_EQ(alarm_highest(1), 1);
  EXPECT_EQ(alarm_low(1), 1);
  EXPECT_EQ(alarm_writes(), "20h 22h 16h");
}

TEST(CpuTemperature, ThermalFileCases) {
  TestRoot root;
  root.open_log();
  const std::string file = root.file("thermal_temp");
  root.env().set("CARMASTER_THERMAL_FILE", file);
  // The settings are read again so that the path just put into the environment takes effect.
  settings_reload();

  // The file holds thousandths of a degree, so 45230 becomes 45.23. The order of the rows matters:
  // the missing and the empty file expect the 38.5 left by the row before them, so moving or
  // inserting rows changes what they should find.
  struct Case {
    const char *content;  // null: no file
    int result;
    const char *text;
    float value;
  } cases[] = {
      {"45230\n", 0, "45.23°C", 45.23f},
      {"abc\n", 0, "0.00°C", 0.0f},
      {"  38500 trailing\n", 0, "38.50°C", 38.5f},
      {nullptr, 1, "38.50°C", 38.5f},  // the last reading stays
      {"", 0, "38.50°C", 38.5f},       // no line: likewise
      {"-5000\n", 0, "-5.00°C", -5.0f},
      {"99999999999999999999999\n", 0, "", 0.0f},  // a text too long for the buffer
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    // Removes the previous row's file, so that the row without content really meets a missing one.
    std::remove(file.c_str());
    if (c.content) write_file(file, c.content);
    // Standard error is captured around the single call, since the message for a missing file is
    // expected there and the other rows must print nothing.
    testing::internal::CaptureStderr();
    const int result = heat_tem();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    if (c.content) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "无法打开温度文件: No such file or directory\n");
    }
    // An empty expected text marks the overlong reading, where only the length is compared and the
    // value column is not used.
    if (*c.text) {
      EXPECT_STREQ(temperature, c.text);
      EXPECT_FLOAT_EQ(temp_str, c.value);
    } else {
      // About 1e16 degrees: cut to 19 characters and still terminated.
      EXPECT_EQ(std::strlen(temperature), sizeof temperature - 1);
    }
  }
  // Checked once after the loop: the first row's reading must also have reached the log at debug
  // level.
  EXPECT_NE(root.log_text().find("[DEBUG] CPU 温度: 45.23°C"), std::string::npos) << root.log_text();
}
