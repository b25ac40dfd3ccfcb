// Process entry: the start-up sequence, strictly in order, then the six
// threads; the main thread only waits for them afterwards.
#include <ctime>

#include "audioplay.h"
#include "board_gpio.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "log.h"
#include "mqtt.h"
#include "proc.h"
#include "request.h"
#include "softiic.h"
#include "thread_main.h"

static int main_start_error_return() {
  if (logconf_create() != 0) return 1;
  if (logprject_Init() != 0) {
    my_zlog_fatal("日志初始化失败");
    return 2;
  }
  if (wiringPiSetup() == -1) {
    my_zlog_fatal("WiringPi setup failed!");
    return 3;
  }
  if (!SOFTiic_init()) {
    my_zlog_fatal("INA226 初始化失败或者ads1115初始化失败！");
    return 4;
  }
  if (Device_File_Init() != 0) {
    my_zlog_fatal("This is a fatal message");
    return 5;
  }
  if (request_date() != 0) {
    my_zlog_fatal("This is a fatal message");
    return 6;
  }
  audio_Init();
  my_zlog_info("程序初始化成功");
  run_program({"pkill", "chromium"});
  if (!INA226_configure()) my_zlog_warn("INA226初始化失败");
  if (!INA226_calibrate(0.01f, 5.0f)) my_zlog_warn("INA226校准失败");
  gStart = static_cast<int64_t>(std::time(nullptr));
  if (ipaddr() != 0) {
    my_zlog_fatal("Ip获取失败");
    return -1;
  }
  if (thread_start(AppExit, Mqttbeat, opensh, Mqtt_onnect, delay_count, play_mp3_thread) != 0) {
    my_zlog_fatal("开启线程失败");
    return -1;
  }
  return 0;
}

int main(int, char **) {
  const int code = main_start_error_return();
  if (code != 0) {
    my_zlog_error("程序错误代码：%d\n", code);
    return -1;
  }
  thread_end();
  my_zlog_info("程序关闭成功");
  my_log_close();
  Device_exit_end();
  return 0;
}
