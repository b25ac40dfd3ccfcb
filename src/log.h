// Logging facade: the daemon's one zlog category "my_log", its built-in
// configuration file, and the six level functions every module calls.
//
// Results: 0 success, negative or 1 failure as each says. Threads: set-up and
// close on the main thread; the level functions from any thread.
#ifndef CARMASTER_LOG_H
#define CARMASTER_LOG_H

#include <string>

int logconf_create();
int create_log_dir_if_not_exist(const char *path);
int logprject_Init();
void my_log_close();

void my_zlog_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// For its life, the lines this thread logs wait and are then written in
// their order. It spans short work whose effect must not wait for the log
// file's system calls: a motion command moves its outputs first, and its
// lines, each with the time stamp of its call, follow within microseconds
// (a crash in between loses them). Guards nest. Not for work that may block.
class LogLinesHeld {
 public:
  LogLinesHeld();
  ~LogLinesHeld();
  LogLinesHeld(const LogLinesHeld &) = delete;
  LogLinesHeld &operator=(const LogLinesHeld &) = delete;
};

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// The built-in zlog configuration, naming the log file under the install root.
std::string log_config_content();
// The bound of the kept log files' total size, in MB (1,048,576 bytes): the
// setting log_max_mb, 64 when it is unset or not a number from 1 to 2^20.
long log_max_mb();

#endif
