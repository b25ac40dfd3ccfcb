// Owns the log: writes the zlog configuration when it is missing (never
// replacing an operator's edited one), creates the log folder, opens and
// closes zlog. zlog_c is written only by the main thread, before the other
// threads start and after they have ended; the level functions are called
// from every thread and zlog serialises the output.
#include "log.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "settings.h"
#include "zlog.h"

namespace {

std::atomic<zlog_category_t *> zlog_c{nullptr};
// Log calls hold it shared; closing holds it alone, so zlog is never
// finished under a thread that is still writing a line (a task-pool worker
// can outlive the other threads).
std::shared_mutex zlog_close_lock;

std::string config_path() { return root_path("zlog.conf"); }

// The kept log files' bound when log_max_mb is unset or unusable: a day of
// the tank's every-level log at its idle rate is about half of it, and a
// small board's card spares it easily.
constexpr long kDefaultLogMaxMb = 64;
constexpr long kLargestLogMaxMb = 1L << 20;

void log_at(int level, const char *func, long line, const char *format, va_list ap) {
  std::shared_lock<std::shared_mutex> open(zlog_close_lock);
  zlog_category_t *c = zlog_c.load(std::memory_order_acquire);
  if (!c) return;
  static const char kFile[] = "src/log.cpp";
  vzlog(c, kFile, sizeof kFile - 1, func, std::strlen(func), line, level, format, ap);
}

}  // namespace

// The log file the built-in configuration writes to.
static std::string log_file_path() { return root_path("log/log.log"); }

std::string log_config_content() {
  return "[global]\n"
         "strict init = true\n"
         "buffer min = 1024\n"
         "buffer max = 2MB\n"
         "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
         "file perms = 600              # 设置文件权限\n"
         "\n"
         "[formats]\n"
         "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
         "\n"
         "[rules]\n"
         "# 日志文件路径，30天轮询，自动创建目录\n"
         "my_log.*    \"" +
         log_file_path() + "\", 30D; millisecond\n";
}

int logconf_create() {
  const std::string path = config_path();
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // Contract: these two lines on standard output, and the failures on standard error.
    std::printf("zlog.conf already exists.\n");
    (void)std::fflush(stdout);
    return 0;
  }
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "Failed to create zlog.conf: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string text = log_config_content();
  size_t written = std::fwrite(text.data(), 1, text.size(), f);
  // A short write or a failed close leaves a damaged configuration behind,
  // which would fail every later start: report it as not created.
  if (std::fclose(f) != 0 || written != text.size()) {
    std::fprintf(stderr, "Failed to create zlog.conf: %s\n", std::strerror(errno ? errno : EIO));
    (void)std::remove(path.c_str());
    return 1;
  }
  std::printf("zlog.conf has been created.\n");
  (void)std::fflush(stdout);
  return 0;
}

int create_log_dir_if_not_exist(const char *path) {
  // Contract: the paths the log's configuration names stay below 256 bytes.
  std::string file(path);
  if (file.size() >= 256) {
    std::fprintf(stderr, "Failed to create directory: %s\n", path);
    return -1;
  }
  // The folders above the file: up to its last "/" that is not the end.
  while (file.size() > 1 && file.back() == '/') file.pop_back();
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string failed;
  if (make_directories(file.substr(0, slash), &failed) != 0) {
    std::fprintf(stderr, "Failed to create directory: %s\n", failed.c_str());
    return -1;
  }
  return 0;
}

long log_max_mb() {
  const long mb = setting_long("log_max_mb", kDefaultLogMaxMb);
  return mb >= 1 && mb <= kLargestLogMaxMb ? mb : kDefaultLogMaxMb;
}

int logprject_Init() {
  if (create_log_dir_if_not_exist(log_file_path().c_str()) != 0) {
    std::fprintf(stderr, "Failed to create log directory\n");
    return -1;
  }
  zlog_set_kept_limit(static_cast<unsigned long long>(log_max_mb()) << 20);
  // The log folder may be removed while the daemon runs (an operator
  // clearing space): the layer makes it again with the one folder maker.
  zlog_set_dir_maker([](const char *dir) { return make_directories(dir, nullptr); });
  if (zlog_init(config_path().c_str()) != 0) {
    std::fprintf(stderr, "zlog init failed\n");
    return -2;
  }
  zlog_category_t *c = zlog_get_category("my_log");
  if (!c) {
    std::fprintf(stderr, "get category failed\n");
    zlog_fini();
    return -3;
  }
  zlog_c.store(c, std::memory_order_release);
  if (setting_present("log_max_mb") && log_max_mb() != setting_long("log_max_mb", 0))
    my_zlog_warn("log_max_mb \"%s\" is not a number of megabytes from 1 to %ld: %ld MB of logs kept",
                 setting("log_max_mb").c_str(), kLargestLogMaxMb, kDefaultLogMaxMb);
  return 0;
}

void my_log_close() {
  std::unique_lock<std::shared_mutex> closing(zlog_close_lock);
  if (zlog_c.exchange(nullptr) != nullptr) zlog_fini();
}

LogLinesHeld::LogLinesHeld() { zlog_hold_lines(); }

LogLinesHeld::~LogLinesHeld() {
  std::shared_lock<std::shared_mutex> open(zlog_close_lock);
  zlog_release_lines();
}

#define CARMASTER_LEVEL_FUNCTION(name, level)      \
  void name(const char *format, ...) {             \
    va_list ap;                                    \
    va_start(ap, format);                          \
    log_at(level, __func__, __LINE__, format, ap); \
    va_end(ap);                                    \
  }

CARMASTER_LEVEL_FUNCTION(my_zlog_debug, ZLOG_LEVEL_DEBUG)
CARMASTER_LEVEL_FUNCTION(my_zlog_info, ZLOG_LEVEL_INFO)
CARMASTER_LEVEL_FUNCTION(my_zlog_notice, ZLOG_LEVEL_NOTICE)
CARMASTER_LEVEL_FUNCTION(my_zlog_warn, ZLOG_LEVEL_WARN)
CARMASTER_LEVEL_FUNCTION(my_zlog_error, ZLOG_LEVEL_ERROR)
CARMASTER_LEVEL_FUNCTION(my_zlog_fatal, ZLOG_LEVEL_FATAL)
