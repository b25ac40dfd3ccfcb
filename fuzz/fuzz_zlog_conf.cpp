// The log configuration reader: the input is a zlog.conf as an operator
// might have edited it. When it parses, every category the daemon could ask
// for is fetched and lines of every level are written through its rules
// (short, long enough to be cut at "buffer max", multi-byte text), with a
// clock that moves half a day per line so the day rotation and its archive
// pruning run too.
//
// Rules may name any path, so the file calls of the zlog layer are wrapped
// (linker --wrap): while an input runs, a relative path lands in this
// harness's own folder and an absolute one is refused, except /dev/null.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zlog.h"
#include "zlog_internal.h"

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_rename(const char *from, const char *to);
int __real_unlink(const char *path);
int __real_stat(const char *path, struct stat *st);
int __real_lstat(const char *path, struct stat *st);
DIR *__real_opendir(const char *path);
}

namespace {

bool guard = false;
std::string workdir;  // where the log files of an input go
std::string confpath;
int64_t clock_step = 0;

// The path the zlog layer may use for p, or "" when it may not touch it.
std::string confine(const char *p) {
  if (!guard) return p;
  const std::string s = p;
  if (s == "/dev/null") return s;
  if (s.empty() || s[0] == '/') return "";
  // No way out of the folder.
  size_t at = 0;
  while (at <= s.size()) {
    size_t slash = s.find('/', at);
    if (slash == std::string::npos) slash = s.size();
    if (s.compare(at, slash - at, "..") == 0 && slash - at == 2) return "";
    at = slash + 1;
  }
  return workdir + "/" + s;
}

void fake_clock(struct timespec *now) {
  now->tv_sec = 1700000000 + clock_step * 43200;
  now->tv_nsec = 123456789;
  clock_step++;
}

void log_line(zlog_category_t *c, int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vzlog(c, "src/log.cpp", 11, "fuzz", 4, 42, level, format, ap);
  va_end(ap);
}

}  // namespace

extern "C" {

int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const std::string p = confine(path);
  if (p.empty()) {
    errno = EACCES;
    return -1;
  }
  return __real_open(p.c_str(), flags, mode);
}

int __wrap_rename(const char *from, const char *to) {
  const std::string a = confine(from), b = confine(to);
  if (a.empty() || b.empty() || a == "/dev/null" || b == "/dev/null") {
    errno = EACCES;
    return -1;
  }
  return __real_rename(a.c_str(), b.c_str());
}

int __wrap_unlink(const char *path) {
  const std::string p = confine(path);
  if (p.empty() || p == "/dev/null") {
    errno = EACCES;
    return -1;
  }
  return __real_unlink(p.c_str());
}

int __wrap_stat(const char *path, struct stat *st) {
  const std::string p = confine(path);
  if (p.empty()) {
    errno = EACCES;
    return -1;
  }
  return __real_stat(p.c_str(), st);
}

int __wrap_lstat(const char *path, struct stat *st) {
  const std::string p = confine(path);
  if (p.empty()) {
    errno = EACCES;
    return -1;
  }
  return __real_lstat(p.c_str(), st);
}

DIR *__wrap_opendir(const char *path) {
  const std::string p = confine(path);
  if (p.empty()) {
    errno = EACCES;
    return nullptr;
  }
  return __real_opendir(p.c_str());
}

int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::Root r = fuzzsupport::make_root("zlog");
  workdir = r.file("logs");
  mkdir(workdir.c_str(), 0755);
  confpath = r.file("zlog.conf");
  zlog_set_clock(fake_clock);
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::write_text(confpath, std::string(reinterpret_cast<const char *>(data), size));
  clock_step = 0;
  guard = true;
  if (zlog_init(confpath.c_str()) == 0) {
    static const char *const kNames[] = {"my_log", "my_log_x", "other", "aa", ""};
    static const int kLevels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO, ZLOG_LEVEL_NOTICE,
                                  ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL, 7};
    const std::string long_text(3000, 'x');
    for (const char *name : kNames) {
      zlog_category_t *c = zlog_get_category(name);
      if (!c) std::abort();  // initialised: every name gets a handle
      if (zlog_get_category(name) != c) std::abort();
      for (int level : kLevels) log_line(c, level, "使用型号%s %d %.2f", "0202", level, 1.5);
      log_line(c, ZLOG_LEVEL_WARN, "%s", long_text.c_str());
      log_line(c, ZLOG_LEVEL_ERROR, "%s", "日志文件路径，30天轮询，自动创建目录");
    }
    zlog_fini();
  }
  guard = false;
  // The next input starts with an empty folder.
  fuzzsupport::empty_folder(workdir);
  return 0;
}

}  // extern "C"
