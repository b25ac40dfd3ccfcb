/* The daemon's logging back end. It owns the configuration read by zlog_init
 * (global settings, named formats, rules), the outputs the rules write to
 * (log files with their rotation state, stdout, stderr) and the table of
 * categories handed out by zlog_get_category.
 *
 * Threads: zlog_init and zlog_fini run on the main thread while no other
 * thread logs; zlog_get_category and vzlog are called from every thread.
 * Locks: g_state_mutex guards init/fini and the category table. The
 * configuration is immutable between init and fini, so vzlog reads it
 * without a lock (through the atomic g_conf). Each output has its own mutex
 * guarding its descriptor, its rotation state and the write itself, so a
 * rotation never races a write to the same file. Every line is formatted in
 * per-thread buffers and leaves in one write() (O_APPEND for files), or
 * waits in its thread's held lines until their release writes them.
 *
 * Choices where zlog leaves room:
 * - Log files are opened lazily at their first line, never at init. A file
 *   that cannot be opened drops that rule's lines silently and is tried again
 *   at the next line; a missing folder is made by the daemon's folder
 *   maker (zlog_set_dir_maker), so a log folder removed while it runs comes
 *   back. A log file that was removed or renamed behind our back is
 *   reopened (recreated): its identity
 *   is checked at most every kRecheckMs of the monotonic clock, not per line,
 *   so the lines of that short window go to the file that was moved.
 * - The time prefix's text and localtime are made once per second and
 *   thread; within the second only its millisecond or microsecond digits
 *   are written in place.
 * - Newly created files get exactly `file perms`, whatever the umask;
 *   existing files keep their mode.
 * - Sizes: 1k = 1000, 1kb = 1024, 1m = 1000000, 1mb = 1048576, g/gb alike,
 *   case-insensitive.
 * - A line longer than `buffer max` is cut to buffer max bytes, ending in
 *   "..." (and the line end, if the format had one), never inside a UTF-8
 *   character. `buffer max = 0` means no limit.
 * - Size rotation "N * K ~ archive": before a line (or a thread's run of
 *   held lines, written together) would take the file past N bytes the file
 *   becomes an archive; K archives are kept (0 or none: all).
 *   "#r" in the archive name is the rolling index (0 newest), "#s" a sequence
 *   number (highest newest), "#3r" / "#3s" zero-pad to 3 digits. Without "~"
 *   the archives are "<file>.#r".
 * - Day rotation "ND": when a line's local day differs from the day the file
 *   was last written (its mtime when opened), the file becomes
 *   "<file>.<YYYY-MM-DD of that day>" and archives older than N days are
 *   deleted.
 * - Kept-size bound (zlog_set_kept_limit, beyond zlog's API): a day-rotated
 *   file and its date archives together stay within the bound. The live file
 *   becomes a further archive of its day ("<file>.<date>.N") once it holds a
 *   quarter of the bound, and the oldest archives go first.
 * - `strict init = false` turns bad [formats]/[rules] lines and unknown
 *   [global] keys into warnings (the line is skipped). Broken section
 *   headers and bad values of known [global] keys always fail.
 * - `reload conf period` and `rotate lock file` are accepted and ignored:
 *   the daemon never reloads, and rotation is serialised in-process. */
#include "zlog.h"
#include "zlog_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- formats

enum class Conv {
  Literal,
  Time,
  LevelUpper,
  LevelLower,
  Message,
  Newline,
  Category,
  File,
  ShortFile,
  Func,
  Line,
  Pid,
  Host,
  ThreadHex,
  ThreadDec
};

// One piece of a %d(...) time pattern: strftime text, or milliseconds /
// microseconds, which strftime does not know.
struct TimePiece {
  enum Kind { Strftime, Milli, Micro } kind;
  std::string text;
};

struct Item {
  Conv conv = Conv::Literal;
  std::string text;  // Literal only
  std::vector<TimePiece> time;
  long time_unit_ns = 1000000000L;  // Time only: the finest unit the pattern shows
  int width = 0;
  int precision = -1;
  bool left = false;
};

struct Format {
  std::vector<Item> items;
};

// ---------------------------------------------------------------- outputs

struct Rotation {
  enum Kind { None, Size, Day } kind = None;
  uint64_t size = 0;
  unsigned count = 0;  // archives kept; 0 keeps all
  unsigned days = 0;
  // Archive name for size rotation: prefix + index/sequence + suffix.
  std::string arch_prefix, arch_suffix;
  char arch_kind = 'r';
  int arch_width = 0;

  bool operator==(const Rotation &o) const {
    return kind == o.kind && size == o.size && count == o.count && days == o.days &&
           arch_prefix == o.arch_prefix && arch_suffix == o.arch_suffix &&
           arch_kind == o.arch_kind && arch_width == o.arch_width;
  }
};

constexpr long long kNoDay = LLONG_MIN;

struct Output {
  enum Kind { File, Stdout, Stderr } kind = File;
  std::string path;
  Rotation rot;
  mode_t perms = 0600;
  unsigned fsync_period = 0;

  std::mutex mu;  // guards everything below
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;            // bytes in the file at fd, ours and any other writer's
  long long file_day = kNoDay;  // local day of the last line written (Day)
  long long checked_ms = 0;     // monotonic time of the last identity check
  bool archived_known = false;  // archived holds the date archives' total (Day)
  uint64_t archived = 0;
  unsigned writes = 0;

  ~Output() {
    if (kind == File && fd >= 0) close(fd);
  }
};

// ---------------------------------------------------------------- rules

enum class LevelOp { All, AtLeast, Equal, NotEqual };

struct Rule {
  std::string category;  // name, "*", "!", or "prefix_"
  LevelOp op = LevelOp::All;
  int level = 0;
  Output *out = nullptr;
  const Format *fmt = nullptr;

  bool accepts(int lv) const {
    switch (op) {
      case LevelOp::All: return true;
      case LevelOp::AtLeast: return lv >= level;
      case LevelOp::Equal: return lv == level;
      case LevelOp::NotEqual: return lv != level;
    }
    return false;
  }
};

}  // namespace

struct zlog_category_s {
  std::string name;
  std::vector<const Rule *> rules;
};

namespace {

struct Config {
  std::string path;
  bool strict = true;
  size_t buf_min = 1024;
  size_t buf_max = 2 * 1024 * 1024;
  mode_t perms = 0600;
  unsigned fsync_period = 0;
  Format default_format;
  std::map<std::string, std::unique_ptr<Format>> formats;
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<std::unique_ptr<Rule>> rules;
  std::map<std::string, std::unique_ptr<zlog_category_s>> categories;
  std::string hostname;
  unsigned generation = 0;
};

std::mutex g_state_mutex;
std::atomic<Config *> g_conf{nullptr};
// Counts initialisations, so that a thread's cached time text of an earlier
// configuration is never taken for the current one.
std::atomic<unsigned> g_generation{0};
std::atomic<unsigned long long> g_kept_limit{0};
std::atomic<zlog_dir_maker_fn> g_dir_maker{nullptr};

// How often the identity of an open log file is checked against its path.
constexpr long long kRecheckMs = 250;

long long monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void real_clock(struct timespec *now) { clock_gettime(CLOCK_REALTIME, now); }
std::atomic<zlog_clock_fn> g_clock{real_clock};

const char kZlogDefaultFormat[] = "%d %V [%p:%F:%L] %m%n";
const char kDefaultTime[] = "%Y-%m-%d %H:%M:%S";

struct LevelName {
  int value;
  const char *upper;
  const char *lower;
};
const LevelName kLevels[] = {
    {ZLOG_LEVEL_DEBUG, "DEBUG", "debug"},    {ZLOG_LEVEL_INFO, "INFO", "info"},
    {ZLOG_LEVEL_NOTICE, "NOTICE", "notice"}, {ZLOG_LEVEL_WARN, "WARN", "warn"},
    {ZLOG_LEVEL_ERROR, "ERROR", "error"},    {ZLOG_LEVEL_FATAL, "FATAL", "fatal"},
};

const char *level_name(int level, bool upper) {
  for (const LevelName &l : kLevels)
    if (l.value == level) return upper ? l.upper : l.lower;
  return upper ? "UNKNOWN" : "unknown";
}

bool level_from_name(const std::string &name, int &value) {
  for (const LevelName &l : kLevels)
    if (strcasecmp(name.c_str(), l.upper) == 0) {
      value = l.value;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------- text helpers

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool is_ident(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Drops a '#' comment; a '#' inside double quotes is text.
std::string strip_comment(const std::string &s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted && c == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '#' && !quoted) {
      return s.substr(0, i);
    }
  }
  return s;
}

// Reads a double-quoted string starting at s[pos] == '"'; \" and \\ are
// escapes. pos ends after the closing quote. False when it is unterminated.
bool read_quoted(const std::string &s, size_t &pos, std::string &out) {
  out.clear();
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out += s[++i];
    } else if (c == '"') {
      pos = i + 1;
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

bool parse_size(const std::string &text, uint64_t &out) {
  std::string s = trim(text);
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  if (i == 0) return false;
  while (i < s.size() && is_blank(s[i])) ++i;
  std::string unit = s.substr(i);
  for (char &c : unit) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  uint64_t mul;
  if (unit.empty()) mul = 1;
  else if (unit == "k") mul = 1000ULL;
  else if (unit == "kb") mul = 1024ULL;
  else if (unit == "m") mul = 1000ULL * 1000;
  else if (unit == "mb") mul = 1024ULL * 1024;
  else if (unit == "g") mul = 1000ULL * 1000 * 1000;
  else if (unit == "gb") mul = 1024ULL * 1024 * 1024;
  else return false;
  if (v != 0 && mul > UINT64_MAX / v) return false;
  out = v * mul;
  return true;
}

bool parse_uint(const std::string &text, unsigned &out) {
  std::string s = trim(text);
  if (s.empty() || s.size() > 9) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// Largest cut at or below n that does not split a UTF-8 character.
size_t utf8_cut(const char *s, size_t len, size_t n) {
  if (n >= len) return len;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// ---------------------------------------------------------------- dates

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int &y, unsigned &m, unsigned &d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

long long local_day_of_tm(const struct tm &tm) {
  return days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                         static_cast<unsigned>(tm.tm_mday));
}

long long local_day(time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return kNoDay;
  return local_day_of_tm(tm);
}

// ---------------------------------------------------------------- pattern compiler

bool compile_time(const std::string &pat, std::vector<TimePiece> &out, long &unit_ns) {
  std::string cur;
  unit_ns = 1000000000L;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '%' && i + 1 < pat.size()) {
      if (pat.compare(i, 3, "%ms") == 0 || pat.compare(i, 3, "%us") == 0) {
        if (!cur.empty()) out.push_back({TimePiece::Strftime, cur});
        cur.clear();
        out.push_back({pat[i + 1] == 'm' ? TimePiece::Milli : TimePiece::Micro, ""});
        unit_ns = std::min(unit_ns, pat[i + 1] == 'm' ? 1000000L : 1000L);
        i += 2;
        continue;
      }
      cur += pat[i];
      cur += pat[++i];
      continue;
    }
    cur += pat[i];
  }
  if (!cur.empty()) out.push_back({TimePiece::Strftime, cur});
  return true;
}

bool compile_format(const std::string &pat, Format &f, std::string &err) {
  f.items.clear();
  std::string lit;
  auto flush = [&]() {
    if (lit.empty()) return;
    Item it;
    it.text = lit;
    f.items.push_back(it);
    lit.clear();
  };
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != '%') {
      lit += pat[i];
      continue;
    }
    size_t start = i++;
    if (i < pat.size() && pat[i] == '%') {
      lit += '%';
      continue;
    }
    Item it;
    if (i < pat.size() && pat[i] == '-') {
      it.left = true;
      ++i;
    }
    while (i < pat.size() && isdigit(static_cast<unsigned char>(pat[i]))) {
      it.width = it.width * 10 + (pat[i] - '0');
      if (it.width > 4096) {
        err = "width too large";
        return false;
      }
      ++i;
    }
    if (i < pat.size() && pat[i] == '.') {
      ++i;
      it.precision = 0;
      while (i < pat.size() && isdigit(static_cast<unsigned char>(pat[i]))) {
        it.precision = it.precision * 10 + (pat[i] - '0');
        if (it.precision > 1000000) {
          err = "precision too large";
          return false;
        }
        ++i;
      }
    }
    if (i >= pat.size()) {
      err = "pattern ends inside a conversion \"" + pat.substr(start) + "\"";
      return false;
    }
    switch (pat[i]) {
      case 'd':
        it.conv = Conv::Time;
        if (i + 1 < pat.size() && pat[i + 1] == '(') {
          size_t close = pat.find(')', i + 2);
          if (close == std::string::npos) {
            err = "unterminated \"%d(\"";
            return false;
          }
          if (close - i - 2 > 200) {
            err = "time pattern too long";
            return false;
          }
          compile_time(pat.substr(i + 2, close - i - 2), it.time, it.time_unit_ns);
          i = close;
        } else {
          compile_time(kDefaultTime, it.time, it.time_unit_ns);
        }
        break;
      case 'V': it.conv = Conv::LevelUpper; break;
      case 'v': it.conv = Conv::LevelLower; break;
      case 'm': it.conv = Conv::Message; break;
      case 'n': it.conv = Conv::Newline; break;
      case 'c': it.conv = Conv::Category; break;
      case 'F': it.conv = Conv::File; break;
      case 'f': it.conv = Conv::ShortFile; break;
      case 'U': it.conv = Conv::Func; break;
      case 'L': it.conv = Conv::Line; break;
      case 'p': it.conv = Conv::Pid; break;
      case 'H': it.conv = Conv::Host; break;
      case 't': it.conv = Conv::ThreadHex; break;
      case 'T': it.conv = Conv::ThreadDec; break;
      default:
        err = "unknown conversion \"" + pat.substr(start, i - start + 1) + "\"";
        return false;
    }
    flush();
    f.items.push_back(it);
  }
  flush();
  return true;
}

// ---------------------------------------------------------------- rendering

struct Event {
  const zlog_category_s *cat;
  const char *file;
  size_t filelen;
  const char *func;
  size_t funclen;
  long line;
  int level;
  const char *msg;
  size_t msglen;
  struct timespec now;
  struct tm tm;
  const std::string *host;
  unsigned generation;
};

// One thread's last rendered time text. strftime runs once per second of a
// pattern; within the second only the digits of the milliseconds or
// microseconds change, and they are written in place.
struct TimeText {
  unsigned generation = 0;
  const Item *item = nullptr;
  time_t sec = 0;
  long unit = -1;
  std::string text;
  std::vector<std::pair<size_t, TimePiece::Kind>> fractions;  // where their digits stand
};
thread_local TimeText t_time;

void put_digits(char *at, long value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void render_time(const Item &it, const Event &ev, std::string &out) {
  const long unit = ev.now.tv_nsec / it.time_unit_ns;
  TimeText &c = t_time;
  const bool same_second = c.item == &it && c.generation == ev.generation && c.sec == ev.now.tv_sec;
  if (!same_second) {
    c.text.clear();
    c.fractions.clear();
    char buf[1024];
    for (const TimePiece &p : it.time) {
      if (p.kind == TimePiece::Strftime) {
        size_t n = strftime(buf, sizeof buf, p.text.c_str(), &ev.tm);
        c.text.append(buf, n);
      } else {
        c.fractions.emplace_back(c.text.size(), p.kind);
        c.text.append(p.kind == TimePiece::Milli ? 3 : 6, '0');
      }
    }
    c.item = &it;
    c.generation = ev.generation;
    c.sec = ev.now.tv_sec;
    c.unit = -1;
  }
  if (c.unit != unit) {
    for (const auto &f : c.fractions) {
      if (f.second == TimePiece::Milli)
        put_digits(&c.text[f.first], ev.now.tv_nsec / 1000000L, 3);
      else
        put_digits(&c.text[f.first], ev.now.tv_nsec / 1000L, 6);
    }
    c.unit = unit;
  }
  out += c.text;
}

void render_value(const Item &it, const Event &ev, std::string &out) {
  char buf[1024];
  switch (it.conv) {
    case Conv::Literal: out += it.text; break;
    case Conv::Time: render_time(it, ev, out); break;
    case Conv::LevelUpper: out += level_name(ev.level, true); break;
    case Conv::LevelLower: out += level_name(ev.level, false); break;
    case Conv::Message: out.append(ev.msg, ev.msglen); break;
    case Conv::Newline: out += '\n'; break;
    case Conv::Category: out += ev.cat->name; break;
    case Conv::File: out.append(ev.file, ev.filelen); break;
    case Conv::ShortFile: {
      size_t b = ev.filelen;
      while (b > 0 && ev.file[b - 1] != '/') --b;
      out.append(ev.file + b, ev.filelen - b);
      break;
    }
    case Conv::Func: out.append(ev.func, ev.funclen); break;
    case Conv::Line: {
      int n = snprintf(buf, sizeof buf, "%ld", ev.line);
      out.append(buf, static_cast<size_t>(n));
      break;
    }
    case Conv::Pid: {
      int n = snprintf(buf, sizeof buf, "%ld", static_cast<long>(getpid()));
      out.append(buf, static_cast<size_t>(n));
      break;
    }
    case Conv::Host: out += *ev.host; break;
    case Conv::ThreadHex: {
      int n = snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(pthread_self()));
      out.append(buf, static_cast<size_t>(n));
      break;
    }
    case Conv::ThreadDec: {
      int n = snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(pthread_self()));
      out.append(buf, static_cast<size_t>(n));
      break;
    }
  }
}

thread_local std::string t_field;

void render(const Format &f, const Event &ev, std::string &out) {
  out.clear();
  for (const Item &it : f.items) {
    if (it.width == 0 && it.precision < 0) {
      render_value(it, ev, out);
      continue;
    }
    t_field.clear();
    render_value(it, ev, t_field);
    size_t len = t_field.size();
    if (it.precision >= 0)
      len = utf8_cut(t_field.data(), len, static_cast<size_t>(it.precision));
    size_t pad = static_cast<size_t>(it.width) > len ? static_cast<size_t>(it.width) - len : 0;
    if (!it.left) out.append(pad, ' ');
    out.append(t_field, 0, len);
    if (it.left) out.append(pad, ' ');
  }
}

// Keeps a line within buffer max, marking the cut.
void cut_line(std::string &line, size_t max) {
  if (max == 0 || line.size() <= max) return;
  const char *mark = line.back() == '\n' ? "...\n" : "...";
  size_t mlen = strlen(mark);
  if (max <= mlen) {
    line.resize(utf8_cut(line.data(), line.size(), max));
    return;
  }
  line.resize(utf8_cut(line.data(), line.size(), max - mlen));
  line += mark;
}

// ---------------------------------------------------------------- file output

// The bytes that reached the file.
size_t write_all(int fd, const char *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool path_exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void split_path(const std::string &p, std::string &dir, std::string &base) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = p;
  } else {
    dir = slash == 0 ? "/" : p.substr(0, slash);
    base = p.substr(slash + 1);
  }
}

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return names;
  while (struct dirent *e = readdir(d.get())) names.emplace_back(e->d_name);
  return names;
}

// Opens a log file for appending; a file this call creates gets exactly the
// configured permissions, whatever the umask. Missing folders above it are
// created first.
int open_log_file(const std::string &path, mode_t perms) {
  bool made_dirs = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, perms);
    if (fd >= 0) {
      if (fchmod(fd, perms) != 0) {
        // The file is usable anyway; its mode is then umask-limited.
      }
      return fd;
    }
    const zlog_dir_maker_fn make_dir = g_dir_maker.load();
    if (errno == ENOENT && !made_dirs && make_dir) {
      made_dirs = true;
      std::string dir, base;
      split_path(path, dir, base);
      if (make_dir(dir.c_str()) != 0) return -1;
      continue;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void close_output(Output &o) {
  if (o.fd >= 0) close(o.fd);
  o.fd = -1;
}

// Makes o.fd the descriptor of the file now at o.path. The path is compared
// with the open file at most every kRecheckMs: a stat per line would cost
// more than the rest of the line. Called with o.mu held.
bool ensure_open(Output &o, long long now_ms) {
  if (o.fd >= 0 && (now_ms - o.checked_ms >= kRecheckMs || now_ms < o.checked_ms)) {
    o.checked_ms = now_ms;
    struct stat st;
    if (stat(o.path.c_str(), &st) != 0 || st.st_ino != o.ino || st.st_dev != o.dev) close_output(o);
    else o.size = static_cast<uint64_t>(st.st_size);
  }
  if (o.fd >= 0) return true;
  o.fd = open_log_file(o.path, o.perms);
  if (o.fd < 0) return false;
  struct stat st;
  if (fstat(o.fd, &st) != 0) {
    close_output(o);
    return false;
  }
  o.dev = st.st_dev;
  o.ino = st.st_ino;
  o.size = static_cast<uint64_t>(st.st_size);
  o.checked_ms = now_ms;
  o.archived_known = false;
  o.file_day = st.st_size > 0 ? local_day(st.st_mtime) : kNoDay;
  return true;
}

std::string archive_name(const Rotation &r, unsigned long long n) {
  char num[32];
  snprintf(num, sizeof num, "%0*llu", r.arch_width, n);
  return r.arch_prefix + num + r.arch_suffix;
}

void rotate_by_size(Output &o) {
  const Rotation &r = o.rot;
  if (r.arch_kind == 'r') {
    unsigned top;
    if (r.count > 0) {
      top = r.count - 1;
      unlink(archive_name(r, top).c_str());
    } else {
      top = 0;
      while (path_exists(archive_name(r, top))) ++top;
    }
    for (unsigned i = top; i > 0; --i)
      rename(archive_name(r, i - 1).c_str(), archive_name(r, i).c_str());
    rename(o.path.c_str(), archive_name(r, 0).c_str());
    return;
  }
  // Sequence numbers: find the archives there are, add the next one, and
  // drop the oldest beyond the count.
  std::string dir, name_prefix;
  split_path(r.arch_prefix + "x", dir, name_prefix);
  name_prefix.pop_back();
  std::vector<unsigned long long> seqs;
  for (const std::string &n : list_dir(dir)) {
    if (n.size() <= name_prefix.size() + r.arch_suffix.size()) continue;
    if (n.compare(0, name_prefix.size(), name_prefix) != 0) continue;
    if (n.compare(n.size() - r.arch_suffix.size(), r.arch_suffix.size(), r.arch_suffix) != 0)
      continue;
    std::string mid =
        n.substr(name_prefix.size(), n.size() - name_prefix.size() - r.arch_suffix.size());
    if (mid.size() > 18 || !std::all_of(mid.begin(), mid.end(), [](char c) {
          return isdigit(static_cast<unsigned char>(c)) != 0;
        }))
      continue;
    seqs.push_back(std::stoull(mid));
  }
  std::sort(seqs.begin(), seqs.end());
  unsigned long long next = seqs.empty() ? 0 : seqs.back() + 1;
  if (rename(o.path.c_str(), archive_name(r, next).c_str()) != 0) return;
  seqs.push_back(next);
  if (r.count == 0) return;
  for (size_t i = 0; i + r.count < seqs.size(); ++i) unlink(archive_name(r, seqs[i]).c_str());
}

// One date archive of a day-rotated file: "<file>.YYYY-MM-DD", then
// "<file>.YYYY-MM-DD.1", ".2" … for further parts of the same day.
struct DayArchive {
  long long day;
  unsigned long part;
  std::string path;
  uint64_t size;
};

// The date archives of o, oldest first. Names of any other form are not ours.
std::vector<DayArchive> day_archives(const Output &o) {
  std::string dir, base;
  split_path(o.path, dir, base);
  base += '.';
  std::vector<DayArchive> out;
  for (const std::string &n : list_dir(dir)) {
    if (n.size() < base.size() + 10 || n.compare(0, base.size(), base) != 0) continue;
    const char *d = n.c_str() + base.size();
    int y, mo, da, used = 0;
    if (sscanf(d, "%4d-%2d-%2d%n", &y, &mo, &da, &used) != 3 || used != 10) continue;
    if (!isdigit(static_cast<unsigned char>(d[0])) || !isdigit(static_cast<unsigned char>(d[5])) ||
        !isdigit(static_cast<unsigned char>(d[8])))
      continue;
    const char *rest = d + 10;
    unsigned long part = 0;
    if (*rest == '.') {
      ++rest;
      if (!*rest) continue;
      for (; isdigit(static_cast<unsigned char>(*rest)) && part < 1000000; ++rest)
        part = part * 10 + static_cast<unsigned long>(*rest - '0');
    }
    if (*rest || mo < 1 || mo > 12 || da < 1 || da > 31) continue;
    const std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(da)), part,
                   path, static_cast<uint64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(), [](const DayArchive &a, const DayArchive &b) {
    return a.day != b.day ? a.day < b.day : a.part < b.part;
  });
  return out;
}

void prune_day_archives(const Output &o, long long today) {
  for (const DayArchive &a : day_archives(o))
    if (a.day < today - static_cast<long long>(o.rot.days)) unlink(a.path.c_str());
}

// Renames the file (closed) to the archive name of its own day after the
// newest part of that day, so that the parts sort as they were written even
// once older parts were dropped.
void archive_by_day(Output &o) {
  int y;
  unsigned m, d;
  civil_from_days(o.file_day, y, m, d);
  char date[32];
  snprintf(date, sizeof date, ".%04d-%02u-%02u", y, m, d);
  long next = 0;
  for (const DayArchive &a : day_archives(o))
    if (a.day == o.file_day) next = std::max(next, static_cast<long>(a.part) + 1);
  std::string target = o.path + date;
  if (next > 0) target += "." + std::to_string(next);
  for (long i = next + 1; path_exists(target) && i < next + 1000; ++i) {
    char suffix[64];  // room for any date text the compiler can see, and a long
    snprintf(suffix, sizeof suffix, "%s.%ld", date, i);
    target = o.path + suffix;
  }
  rename(o.path.c_str(), target.c_str());
}

// Keeps the live file and its date archives within the kept-size bound once
// `incoming` more bytes are written: a full quarter of the bound moves into
// an archive, then the oldest archives go. Called with o.mu held and o open.
void keep_within_limit(Output &o, size_t incoming, long long now_ms) {
  const unsigned long long limit = g_kept_limit.load(std::memory_order_relaxed);
  if (limit == 0 || o.rot.kind != Rotation::Day) return;
  const uint64_t part = std::max<uint64_t>(limit / 4, 1);
  if (o.size > 0 && o.file_day != kNoDay && o.size + incoming > part) {
    close_output(o);
    archive_by_day(o);
    if (!ensure_open(o, now_ms)) return;
  }
  if (o.archived_known && o.archived + o.size + incoming <= limit) return;
  std::vector<DayArchive> archives = day_archives(o);
  o.archived = 0;
  for (const DayArchive &a : archives) o.archived += a.size;
  for (const DayArchive &a : archives) {
    if (o.archived + o.size + incoming <= limit) break;
    if (unlink(a.path.c_str()) == 0 || errno == ENOENT) o.archived -= a.size;
  }
  o.archived_known = true;
}

// text: one line, or `lines` whole lines of one day that a thread held.
void write_file(Output &o, const char *text, size_t len, long long today, unsigned lines) {
  std::lock_guard<std::mutex> lk(o.mu);
  const long long now_ms = monotonic_ms();
  if (!ensure_open(o, now_ms)) return;
  if (o.rot.kind == Rotation::Size && o.rot.size > 0 && o.size > 0 &&
      o.size + len > o.rot.size) {
    close_output(o);
    rotate_by_size(o);
    if (!ensure_open(o, now_ms)) return;
  }
  if (o.rot.kind == Rotation::Day && o.file_day != kNoDay && o.file_day != today && o.size > 0) {
    close_output(o);
    archive_by_day(o);
    prune_day_archives(o, today);
    if (!ensure_open(o, now_ms)) return;
  }
  keep_within_limit(o, len, now_ms);
  if (o.fd < 0) return;
  o.size += write_all(o.fd, text, len);
  o.file_day = today;
  // The period counts lines, however many writes carried them.
  if (o.fsync_period > 0 && (o.writes += lines) >= o.fsync_period) {
    o.writes = 0;
    fsync(o.fd);
  }
}

void write_output(Output &o, const char *text, size_t len, long long today, unsigned lines = 1) {
  if (o.kind == Output::File) {
    write_file(o, text, len, today, lines);
    return;
  }
  std::lock_guard<std::mutex> lk(o.mu);
  (void)write_all(o.kind == Output::Stdout ? STDOUT_FILENO : STDERR_FILENO, text, len);
}

// ---------------------------------------------------------------- held lines

// The lines a thread holds between zlog_hold_lines and its release: their
// text back to back, and per line its output and local day. Outputs belong
// to the configuration of `generation`; lines of an earlier one are
// dropped, never written through a closed output.
struct HeldLine {
  Output *out;
  long long today;
  size_t end;  // one past the line's last byte in text
};

struct HeldLines {
  int depth = 0;
  unsigned generation = 0;
  std::string text;
  std::vector<HeldLine> lines;
};

thread_local HeldLines t_held;

// More than this waits in no thread: the lines held so far are written at
// once and holding goes on.
constexpr size_t kHeldMaxBytes = 16 * 1024;

// Writes what this thread holds, in order: consecutive lines for the same
// output and day leave in one write(), as O_APPEND keeps them whole.
void write_held() {
  HeldLines &h = t_held;
  const Config *c = g_conf.load(std::memory_order_acquire);
  if (c && c->generation == h.generation) {
    size_t begin = 0, first = 0;  // the run's first byte and line
    for (size_t i = 0; i < h.lines.size(); ++i) {
      const HeldLine &l = h.lines[i];
      const bool last_of_run =
          i + 1 == h.lines.size() || h.lines[i + 1].out != l.out || h.lines[i + 1].today != l.today;
      if (!last_of_run) continue;
      const unsigned lines = static_cast<unsigned>(i + 1 - first);
      write_output(*l.out, h.text.data() + begin, l.end - begin, l.today, lines);
      begin = l.end;
      first = i + 1;
    }
  }
  h.text.clear();
  h.lines.clear();
  // A burst of held lines does not keep its buffer.
  if (h.text.capacity() > kHeldMaxBytes * 2) h.text.shrink_to_fit();
}

void hold_line(Output &o, const std::string &line, long long today, unsigned generation) {
  HeldLines &h = t_held;
  if (!h.lines.empty() && h.generation != generation) {
    h.text.clear();
    h.lines.clear();
  }
  h.generation = generation;
  h.text += line;
  h.lines.push_back({&o, today, h.text.size()});
  if (h.text.size() > kHeldMaxBytes) write_held();
}

// ---------------------------------------------------------------- parser

class Parser {
 public:
  explicit Parser(Config &c) : c_(c) {}

  bool run(const std::string &text);

 private:
  enum Section { None = -1, Global = 0, Formats = 1, Rules = 2 };

  struct Pending {
    int line;
    std::string text, why;
  };

  void report(const char *what, int line, const std::string &text, const std::string &why) {
    fprintf(stderr, "zlog: %s: %s:%d: %s: %s\n", what, c_.path.c_str(), line, why.c_str(),
            text.c_str());
  }
  bool fail(int line, const std::string &text, const std::string &why) {
    report("error", line, text, why);
    return false;
  }
  // An error that `strict init = false` turns into a skipped line.
  bool soft(int line, const std::string &text, const std::string &why) {
    if (c_.strict) return fail(line, text, why);
    report("ignored", line, text, why);
    return true;
  }
  bool end_global() {
    for (const Pending &p : pending_)
      if (!soft(p.line, p.text, p.why)) return false;
    pending_.clear();
    return true;
  }

  bool line(int no, const std::string &raw);
  bool section(int no, const std::string &text);
  bool global(int no, const std::string &text);
  bool format(int no, const std::string &text);
  bool rule(int no, const std::string &text);
  bool rule_body(const std::string &text, std::string &why);
  bool rotation(const std::string &text, Rotation &r, const std::string &path, std::string &why);

  Config &c_;
  int section_ = None;
  std::vector<Pending> pending_;
};

bool Parser::run(const std::string &input) {
  std::string text = input;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // A NUL byte belongs to no configuration: the file is damaged. Taken as
  // text, it would cut a path short, and the archives of a size rotation
  // would all name the log file itself, so the first rotation never ended.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    const size_t begin = text.rfind('\n', nul);
    const int line_no = 1 + static_cast<int>(std::count(text.begin(), text.begin() + nul, '\n'));
    return fail(line_no, text.substr(begin == std::string::npos ? 0 : begin + 1, nul), "NUL byte in the line");
  }
  size_t pos = 0;
  int no = 0;
  std::string logical;
  int logical_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++no;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (logical.empty()) logical_no = no;
    // A backslash at the end of a line continues it on the next one.
    if (!raw.empty() && raw.back() == '\\') {
      raw.pop_back();
      logical += raw;
      if (pos < text.size()) continue;
    } else {
      logical += raw;
    }
    if (!line(logical_no, logical)) return false;
    logical.clear();
  }
  if (section_ == Global || section_ == None) return end_global();
  return true;
}

bool Parser::line(int no, const std::string &raw) {
  std::string text = trim(strip_comment(raw));
  if (text.empty()) return true;
  if (text[0] == '[') return section(no, trim(raw));
  switch (section_) {
    case Global: return global(no, trim(raw));
    case Formats: return format(no, trim(raw));
    case Rules: return rule(no, trim(raw));
    default: return fail(no, trim(raw), "line outside of any section");
  }
}

bool Parser::section(int no, const std::string &raw) {
  std::string text = trim(strip_comment(raw));
  size_t close = text.find(']');
  if (close == std::string::npos || close + 1 != text.size())
    return fail(no, raw, "malformed section header");
  std::string name = trim(text.substr(1, close - 1));
  int s;
  if (name == "global") s = Global;
  else if (name == "formats") s = Formats;
  else if (name == "rules") s = Rules;
  else if (name == "levels") return fail(no, raw, "custom levels are not supported");
  else return fail(no, raw, "unknown section [" + name + "]");
  if (s <= section_) return fail(no, raw, "section [" + name + "] repeated or out of order");
  if (section_ == Global || section_ == None) {
    if (!end_global()) return false;
  }
  section_ = s;
  return true;
}

bool Parser::global(int no, const std::string &raw) {
  std::string text = trim(strip_comment(raw));
  size_t eq = text.find('=');
  if (eq == std::string::npos) return fail(no, raw, "expected \"key = value\"");
  // Keys are words separated by blanks: "buffer   max" is "buffer max".
  std::string key;
  for (char ch : trim(text.substr(0, eq))) {
    if (is_blank(ch)) {
      if (!key.empty() && key.back() != ' ') key += ' ';
    } else {
      key += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
  }
  std::string value = trim(text.substr(eq + 1));
  if (key == "strict init") {
    if (strcasecmp(value.c_str(), "true") == 0) c_.strict = true;
    else if (strcasecmp(value.c_str(), "false") == 0) c_.strict = false;
    else return fail(no, raw, "strict init must be true or false");
  } else if (key == "buffer min" || key == "buffer max") {
    uint64_t v;
    if (!parse_size(value, v) || v > (1ULL << 31)) return fail(no, raw, "bad size");
    (key == "buffer min" ? c_.buf_min : c_.buf_max) = static_cast<size_t>(v);
  } else if (key == "default format") {
    size_t pos = 0;
    std::string pat, why;
    if (value.empty() || value[0] != '"') return fail(no, raw, "the format must be quoted");
    if (!read_quoted(value, pos, pat)) return fail(no, raw, "unterminated quote");
    if (!trim(value.substr(pos)).empty()) return fail(no, raw, "text after the format");
    if (!compile_format(pat, c_.default_format, why)) return fail(no, raw, why);
  } else if (key == "file perms") {
    if (value.empty() || value.size() > 4 ||
        value.find_first_not_of("01234567") != std::string::npos)
      return fail(no, raw, "file perms must be octal, like 600");
    c_.perms = static_cast<mode_t>(strtoul(value.c_str(), nullptr, 8));
  } else if (key == "fsync period") {
    uint64_t v;
    if (!parse_size(value, v) || v > UINT32_MAX) return fail(no, raw, "bad fsync period");
    c_.fsync_period = static_cast<unsigned>(v);
  } else if (key == "reload conf period") {
    uint64_t v;
    if (!parse_size(value, v)) return fail(no, raw, "bad reload conf period");
  } else if (key == "rotate lock file") {
    if (value.empty()) return fail(no, raw, "missing lock file path");
  } else {
    // Decided at the end of [global], once `strict init` is known.
    pending_.push_back({no, raw, "unknown key \"" + key + "\""});
  }
  return true;
}

bool Parser::format(int no, const std::string &raw) {
  std::string text = trim(strip_comment(raw));
  size_t eq = text.find('=');
  if (eq == std::string::npos) return soft(no, raw, "expected name = \"pattern\"");
  std::string name = trim(text.substr(0, eq));
  std::string value = trim(text.substr(eq + 1));
  if (!is_ident(name)) return soft(no, raw, "bad format name \"" + name + "\"");
  if (c_.formats.count(name)) return soft(no, raw, "format \"" + name + "\" defined twice");
  if (value.empty() || value[0] != '"') return soft(no, raw, "the format must be quoted");
  size_t pos = 0;
  std::string pat, why;
  if (!read_quoted(value, pos, pat)) return soft(no, raw, "unterminated quote");
  if (!trim(value.substr(pos)).empty()) return soft(no, raw, "text after the format");
  auto f = std::make_unique<Format>();
  if (!compile_format(pat, *f, why)) return soft(no, raw, why);
  c_.formats[name] = std::move(f);
  return true;
}

bool Parser::rule(int no, const std::string &raw) {
  std::string why;
  if (rule_body(trim(strip_comment(raw)), why)) return true;
  return soft(no, raw, why);
}

bool Parser::rule_body(const std::string &text, std::string &why) {
  size_t sp = 0;
  while (sp < text.size() && !is_blank(text[sp])) ++sp;
  std::string selector = text.substr(0, sp);
  std::string rest = trim(text.substr(sp));
  size_t dot = selector.find('.');
  if (dot == std::string::npos) {
    why = "expected category.level";
    return false;
  }
  auto r = std::make_unique<Rule>();
  r->category = selector.substr(0, dot);
  std::string lv = selector.substr(dot + 1);
  if (r->category != "*" && r->category != "!" && !is_ident(r->category)) {
    why = "bad category \"" + r->category + "\"";
    return false;
  }
  if (lv == "*") {
    r->op = LevelOp::All;
  } else {
    std::string name = lv;
    r->op = LevelOp::AtLeast;
    if (!name.empty() && (name[0] == '=' || name[0] == '!')) {
      r->op = name[0] == '=' ? LevelOp::Equal : LevelOp::NotEqual;
      name.erase(0, 1);
    }
    if (!level_from_name(name, r->level)) {
      why = "unknown level \"" + lv + "\"";
      return false;
    }
  }
  if (rest.empty()) {
    why = "missing output";
    return false;
  }

  // Output: "file", >stdout or >stderr.
  Output::Kind kind;
  std::string path;
  size_t pos = 0;
  if (rest[0] == '"') {
    if (!read_quoted(rest, pos, path)) {
      why = "unterminated quote";
      return false;
    }
    if (path.empty()) {
      why = "empty file path";
      return false;
    }
    if (path.find('%') != std::string::npos) {
      why = "conversions in file paths are not supported";
      return false;
    }
    kind = Output::File;
  } else if (rest.compare(0, 7, ">stdout") == 0 || rest.compare(0, 7, ">stderr") == 0) {
    kind = rest[4] == 'o' ? Output::Stdout : Output::Stderr;
    pos = 7;
    if (pos < rest.size() && !is_blank(rest[pos]) && rest[pos] != ';' && rest[pos] != ',') {
      why = "unsupported output";
      return false;
    }
  } else {
    why = "unsupported output (expected \"file\", >stdout or >stderr)";
    return false;
  }
  std::string tail = trim(rest.substr(pos));

  // Options after a comma, up to the ';' outside quotes.
  Rotation rot;
  if (!tail.empty() && tail[0] == ',') {
    size_t semi = std::string::npos;
    bool quoted = false;
    for (size_t i = 1; i < tail.size(); ++i) {
      if (tail[i] == '\\' && quoted && i + 1 < tail.size()) ++i;
      else if (tail[i] == '"') quoted = !quoted;
      else if (tail[i] == ';' && !quoted) {
        semi = i;
        break;
      }
    }
    std::string opts = tail.substr(1, semi == std::string::npos ? std::string::npos : semi - 1);
    tail = semi == std::string::npos ? "" : tail.substr(semi);
    if (kind != Output::File) {
      why = "rotation is only for files";
      return false;
    }
    if (!rotation(trim(opts), rot, path, why)) return false;
  }

  // Format name after ';'.
  r->fmt = &c_.default_format;
  if (!tail.empty()) {
    if (tail[0] != ';') {
      why = "unexpected text \"" + tail + "\"";
      return false;
    }
    std::string name = trim(tail.substr(1));
    if (!name.empty() && name[0] == '"') {
      std::string unq;
      size_t qp = 0;
      if (!read_quoted(name, qp, unq) || !trim(name.substr(qp)).empty()) {
        why = "bad format name";
        return false;
      }
      name = unq;
    }
    auto it = c_.formats.find(name);
    if (it == c_.formats.end()) {
      why = name.empty() ? "missing format name" : "unknown format \"" + name + "\"";
      return false;
    }
    r->fmt = it->second.get();
  }

  // One output (descriptor, lock, rotation state) per distinct destination.
  for (const auto &o : c_.outputs) {
    if (o->kind != kind || o->path != path) continue;
    if (!(o->rot == rot)) {
      why = "this file is already used with another rotation";
      return false;
    }
    r->out = o.get();
  }
  if (!r->out) {
    auto o = std::make_unique<Output>();
    o->kind = kind;
    o->path = path;
    o->rot = rot;
    o->perms = c_.perms;
    o->fsync_period = c_.fsync_period;
    r->out = o.get();
    c_.outputs.push_back(std::move(o));
  }
  c_.rules.push_back(std::move(r));
  return true;
}

bool Parser::rotation(const std::string &text, Rotation &r, const std::string &path,
                      std::string &why) {
  if (text.empty()) {
    why = "missing rotation after ','";
    return false;
  }
  // Day form: "30D".
  size_t i = 0;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i > 0 && i + 1 == text.size() && (text[i] == 'D' || text[i] == 'd')) {
    unsigned days;
    if (!parse_uint(text.substr(0, i), days) || days == 0) {
      why = "bad day count";
      return false;
    }
    r.kind = Rotation::Day;
    r.days = days;
    return true;
  }
  // Size form: "10MB", "1M * 3", "10MB * 3 ~ \"archive.#r\"".
  std::string archive;
  std::string spec = text;
  size_t tilde = spec.find('~');
  if (tilde != std::string::npos) {
    std::string a = trim(spec.substr(tilde + 1));
    size_t qp = 0;
    if (a.empty() || a[0] != '"') {
      why = "the archive path must be quoted";
      return false;
    }
    if (!read_quoted(a, qp, archive)) {
      why = "unterminated quote";
      return false;
    }
    if (!trim(a.substr(qp)).empty()) {
      why = "text after the archive path";
      return false;
    }
    spec = spec.substr(0, tilde);
  }
  size_t star = spec.find('*');
  std::string size_text = spec.substr(0, star);
  if (!parse_size(size_text, r.size)) {
    why = "bad rotation size \"" + trim(size_text) + "\"";
    return false;
  }
  if (star != std::string::npos && !parse_uint(spec.substr(star + 1), r.count)) {
    why = "bad archive count \"" + trim(spec.substr(star + 1)) + "\"";
    return false;
  }
  r.kind = r.size > 0 ? Rotation::Size : Rotation::None;
  if (archive.empty()) archive = path + ".#r";
  // The archive name holds one "#r" or "#s", optionally with a width: "#2r".
  size_t tok = std::string::npos, tok_end = 0;
  for (size_t p = archive.find('#'); p != std::string::npos; p = archive.find('#', p + 1)) {
    size_t q = p + 1;
    int width = 0;
    while (q < archive.size() && isdigit(static_cast<unsigned char>(archive[q])) && width < 100)
      width = width * 10 + (archive[q++] - '0');
    if (q < archive.size() && (archive[q] == 'r' || archive[q] == 's')) {
      if (tok != std::string::npos) {
        why = "more than one #r/#s in the archive path";
        return false;
      }
      tok = p;
      tok_end = q + 1;
      r.arch_kind = archive[q];
      r.arch_width = std::min(width, 20);
    }
  }
  if (tok == std::string::npos) {
    why = "the archive path needs #r or #s";
    return false;
  }
  r.arch_prefix = archive.substr(0, tok);
  r.arch_suffix = archive.substr(tok_end);
  if (r.arch_suffix.find('/') != std::string::npos) {
    why = "#r/#s must be in the file name of the archive path";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- misc

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

bool read_file(const char *path, std::string &out) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path, "rb"));
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return !ferror(f.get());
}

bool category_matches(const std::string &pattern, const std::string &name) {
  if (pattern == "*") return true;
  if (pattern == name) return true;
  // "aa_" covers the category aa and every category starting with aa_.
  if (pattern.size() > 1 && pattern.back() == '_') {
    if (name.compare(0, pattern.size(), pattern) == 0) return true;
    if (name.size() + 1 == pattern.size() && pattern.compare(0, name.size(), name) == 0)
      return true;
  }
  return false;
}

thread_local std::vector<char> t_msg;
thread_local std::string t_line;

// One thread's local time of its last line's second.
struct LocalSecond {
  time_t sec = 0;
  bool valid = false;
  struct tm tm;
  long long day = kNoDay;
};
thread_local LocalSecond t_local;

}  // namespace

extern "C" void zlog_set_clock(zlog_clock_fn fn) { g_clock.store(fn ? fn : real_clock); }

void zlog_set_kept_limit(unsigned long long bytes) { g_kept_limit.store(bytes); }

void zlog_set_dir_maker(zlog_dir_maker_fn fn) { g_dir_maker.store(fn); }

int zlog_init(const char *confpath) {
  std::lock_guard<std::mutex> lk(g_state_mutex);
  if (g_conf.load()) {
    fprintf(stderr, "zlog: already initialised\n");
    return -1;
  }
  auto c = std::make_unique<Config>();
  std::string why;
  compile_format(kZlogDefaultFormat, c->default_format, why);
  std::string text;
  if (!confpath) confpath = getenv("ZLOG_CONF_PATH");
  if (!confpath) {
    // No configuration at all: everything to standard output.
    c->path = "(built-in)";
    text = "[rules]\n*.* >stdout\n";
  } else {
    c->path = confpath;
    if (!read_file(confpath, text)) {
      fprintf(stderr, "zlog: error: cannot read %s: %s\n", confpath, strerror(errno));
      return -1;
    }
  }
  Parser p(*c);
  if (!p.run(text)) return -1;
  if (c->buf_max != 0 && c->buf_max < c->buf_min) {
    fprintf(stderr, "zlog: error: %s: buffer max is smaller than buffer min\n", c->path.c_str());
    return -1;
  }
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) == 0) c->hostname = host;
  c->generation = g_generation.fetch_add(1) + 1;
  g_conf.store(c.release(), std::memory_order_release);
  return 0;
}

zlog_category_t *zlog_get_category(const char *cname) {
  std::lock_guard<std::mutex> lk(g_state_mutex);
  Config *c = g_conf.load();
  if (!c || !cname) return nullptr;
  auto it = c->categories.find(cname);
  if (it != c->categories.end()) return it->second.get();
  auto cat = std::make_unique<zlog_category_s>();
  cat->name = cname;
  for (const auto &r : c->rules)
    if (r->category != "!" && category_matches(r->category, cat->name)) cat->rules.push_back(r.get());
  // "!" rules take the categories that no other rule takes.
  if (cat->rules.empty())
    for (const auto &r : c->rules)
      if (r->category == "!") cat->rules.push_back(r.get());
  zlog_category_t *h = cat.get();
  c->categories.emplace(cat->name, std::move(cat));
  return h;
}

void vzlog(zlog_category_t *category, const char *file, size_t filelen, const char *func,
           size_t funclen, long line, int level, const char *format, va_list args) {
  Config *c = g_conf.load(std::memory_order_acquire);
  if (!c || !category) return;
  bool wanted = false;
  for (const Rule *r : category->rules) wanted = wanted || r->accepts(level);
  if (!wanted) return;
  int saved_errno = errno;

  Event ev;
  ev.cat = category;
  ev.file = file ? file : "";
  ev.filelen = file ? filelen : 0;
  ev.func = func ? func : "";
  ev.funclen = func ? funclen : 0;
  ev.line = line;
  ev.level = level;
  ev.host = &c->hostname;
  ev.generation = c->generation;
  g_clock.load()(&ev.now);
  LocalSecond &ls = t_local;
  if (!ls.valid || ls.sec != ev.now.tv_sec) {
    if (!localtime_r(&ev.now.tv_sec, &ls.tm)) memset(&ls.tm, 0, sizeof ls.tm);
    ls.day = local_day_of_tm(ls.tm);
    ls.sec = ev.now.tv_sec;
    ls.valid = true;
  }
  ev.tm = ls.tm;
  const long long today = ls.day;

  // The message, at most one byte over buffer max so that a cut shows.
  const size_t limit = c->buf_max ? c->buf_max + 2 : SIZE_MAX;
  if (t_msg.size() < std::max<size_t>(c->buf_min, 64)) t_msg.resize(std::max<size_t>(c->buf_min, 64));
  int n = 0;
  if (format) {
    va_list first;
    va_copy(first, args);
    n = vsnprintf(t_msg.data(), t_msg.size(), format, first);
    va_end(first);
    if (n >= 0 && static_cast<size_t>(n) >= t_msg.size() && t_msg.size() < limit) {
      t_msg.resize(std::min(static_cast<size_t>(n) + 1, limit));
      n = vsnprintf(t_msg.data(), t_msg.size(), format, args);
    }
    if (n < 0) n = 0;
  }
  ev.msg = t_msg.data();
  ev.msglen = std::min(static_cast<size_t>(n), t_msg.size() - 1);

  const Format *rendered = nullptr;
  for (const Rule *r : category->rules) {
    if (!r->accepts(level)) continue;
    if (r->fmt != rendered) {
      render(*r->fmt, ev, t_line);
      cut_line(t_line, c->buf_max);
      rendered = r->fmt;
    }
    if (t_held.depth > 0)
      hold_line(*r->out, t_line, today, c->generation);
    else
      write_output(*r->out, t_line.data(), t_line.size(), today);
  }

  // A thread that once logged a huge message does not keep its buffers.
  const size_t keep = std::max<size_t>(c->buf_min, 64 * 1024);
  if (t_msg.size() > keep) {
    t_msg.resize(keep);
    t_msg.shrink_to_fit();
  }
  if (t_line.capacity() > keep) {
    t_line.clear();
    t_line.shrink_to_fit();
  }
  errno = saved_errno;
}

void zlog_hold_lines(void) { ++t_held.depth; }

void zlog_release_lines(void) {
  HeldLines &h = t_held;
  if (h.depth == 0 || --h.depth > 0) return;
  const int saved_errno = errno;
  write_held();
  errno = saved_errno;
}

void zlog_fini(void) {
  std::lock_guard<std::mutex> lk(g_state_mutex);
  delete g_conf.exchange(nullptr);
}
