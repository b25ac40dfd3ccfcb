// Process entry: the start-up sequence, strictly in order, then the six
// threads; the main thread only waits for them afterwards.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audioplay.h"
#include "board_backend.h"
#include "board_gpio.h"
#include "cmdline.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "instance_lock.h"
#include "log.h"
#include "mqtt.h"
#include "proc.h"
#include "service_notify.h"
#include "settings.h"
#include "request.h"
#include "softiic.h"
#include "thread_main.h"

static int main_start_error_return() {
  if (logconf_create() != 0) return 1;
  if (logprject_Init() != 0) {
    my_zlog_fatal("日志初始化失败");
    return 2;
  }
  if (settings_file_exposed())
    my_zlog_warn("settings file %s holds secrets and is readable by group or others; chmod 600 it",
                 root_path("carmaster.conf").c_str());
  // The GPIO back end: the board's library unless the settings ask for the
  // simulated board. A library that cannot be loaded fails like a failed
  // set-up, with the reason on standard error (board_use prints it).
  const std::string board = setting("board", "wiringpi");
  if (board_use(board.c_str()) != 0 || wiringPiSetup() == -1) {
    my_zlog_fatal("WiringPi setup failed!");
    return 3;
  }
  if (*board_library_file())
    my_zlog_notice("GPIO back end: %s (%s)", board_backend_name(), board_library_file());
  else
    my_zlog_notice("GPIO back end: %s (simulated board: no real output moves)", board_backend_name());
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
  (void)run_program({"pkill", "chromium"});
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

// SIGTERM and SIGINT are blocked in every thread and taken here, on a
// thread of its own, so the stop runs as ordinary code rather than in a
// signal handler. A stopped service must never leave a motor turning: the
// tank's recoil task ends first, then the model's stop function brings every
// output to rest, and the process ends at once (other threads may still be
// inside the broker library or a sleep; nothing of theirs needs finishing).
static sigset_t stop_signals;

static void *stop_on_signal(void *) {
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  std::lock_guard<std::mutex> no_more_commands(motion_mutex);
  daemon_stopping.store(true);
  service_notify_stopping();
  Device_exit_end();
  stop_active_model();
  my_zlog_notice("signal %d: outputs at rest, exiting", sig);
  _exit(0);
  return nullptr;
}

static void start_stop_watch() {
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, stop_on_signal, nullptr) == 0) pthread_detach(watcher);
}

// One daemon per install root. Returns 0 when this process may run, else
// the exit status: a refused second daemon has a status of its own, so a
// restart policy for failed start-ups does not loop on it.
static int take_install_root() {
  pid_t holder = 0;
  switch (instance_lock_take(&holder)) {
    case InstanceLock::Taken:
      return 0;
    case InstanceLock::Held:
      if (holder > 0)
        std::fprintf(stderr, "carmaster: another daemon (pid %ld) runs on %s; this one exits\n",
                     static_cast<long>(holder), install_root().c_str());
      else
        std::fprintf(stderr, "carmaster: another daemon runs on %s; this one exits\n",
                     install_root().c_str());
      return EXIT_ALREADY_RUNNING;
    case InstanceLock::Failed:
      break;
  }
  std::fprintf(stderr, "carmaster: cannot lock %s: %s\n", instance_lock_path().c_str(),
               std::strerror(errno));
  return 255;
}

int main(int argc, char **argv) {
  int status = 0;
  if (cmdline_parse(argc, argv, &status) == CmdlineAction::Exit) return status;
  if ((status = take_install_root()) != 0) return status;
  start_stop_watch();
  const int code = main_start_error_return();
  if (code != 0) {
    my_zlog_error("程序错误代码：%d\n", code);
    return -1;
  }
  service_notify_ready();
  thread_end();
  my_zlog_info("程序关闭成功");
  my_log_close();
  Device_exit_end();
  return 0;
}
