// Owns the CPU temperature text and the voltage alarm. Both run on the
// heartbeat thread only, which is also the only reader of `temperature`, so
// nothing here locks. The thresholds and the buzzer switch (request.h) are
// written once at start-up before the threads exist; gPwmCount is the
// watchdog's atomic counter, only read here. The alarm keeps no state of
// its own: it is the level of the three outputs, rewritten on every call.
#include "alarm.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "gpio_common.h"
#include "holders.h"
#include "log.h"
#include "request.h"
#include "settings.h"

char temperature[20];
float temp_str = 0.0f;

namespace {

constexpr int kWarningPin = 16;
constexpr int kBatteryChangePin = 20;
constexpr int kBuzzerPin = 22;


}  // namespace

int heat_tem() {
  const std::string path = setting("thermal_file", "/sys/class/thermal/thermal_zone0/temp");
  FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) {
    std::perror("无法打开温度文件");
    return 1;
  }
  char line[20];
  if (std::fgets(line, sizeof line, f.get())) {
    // The file holds millidegrees.
    temp_str = static_cast<float>(std::strtod(line, nullptr)) / 1000.0f;
    std::snprintf(temperature, sizeof temperature, "%.2f°C", temp_str);
    my_zlog_debug("CPU 温度: %.2f°C", temp_str);
  }
  return 0;
}

int alarm_highest(int state) {
  if (state == 1) {
    pin_value(kBatteryChangePin, 1);
    if (enable_buzzer_value) pin_value(kBuzzerPin, 1);
  } else if (state == 0) {
    pin_value(kBatteryChangePin, 0);
    pin_value(kBuzzerPin, 0);
  }
  return state;
}

int alarm_low(int state) {
  if (state == 1)
    pin_value(kWarningPin, 1);
  else if (state == 0)
    pin_value(kWarningPin, 0);
  return state;
}

int alarm_control(float voltage) {
  // A command within the last half second: the device is moving and its
  // supply sags under load, so the last judged state stays.
  if (gPwmCount.load() <= 4) return 0;
  const double v = voltage;
  if (v >= warn_voltage_value) {
    alarm_highest(0);
    alarm_low(0);
  } else if (v >= err_voltage_value) {
    alarm_low(1);
    alarm_highest(0);
    my_zlog_warn("电压警告");
  } else {
    alarm_highest(1);
    alarm_low(1);
    my_zlog_warn("换电警告");
  }
  return 0;
}
