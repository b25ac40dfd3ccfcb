// The zlog layer: configuration language, line formats, level selection,
// outputs, rotation by size and by day, long-line cut, and concurrent writers.
// Every test works in its own temporary folder and finishes zlog.
#include "zlog.h"
#include "zlog_internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The order runs from DEBUG up to FATAL, and tests depend on it: they log in this order and
// compare the result with lists of level names written in the same order, such as "WARN ERROR
// FATAL ".
const int kAllLevels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                          ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};

// The configuration the daemon writes, with its log file moved to `log`.
std::string daemon_config(const std::string &log) {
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
         log + "\", 30D; millisecond\n";
}

// Injected clock.
std::atomic<long long> g_fake_sec{0};
// Seconds and nanoseconds are two separate atomics, so changing both is not one atomic step. The
// tests move the clock only when no other thread of theirs is logging.
std::atomic<long> g_fake_nsec{0};
// A plain function has no captured state, so the wanted instant reaches it through the two globals
// above.
void fake_clock(struct timespec *now) {
  now->tv_sec = static_cast<time_t>(g_fake_sec.load());
  now->tv_nsec = g_fake_nsec.load();
}

// Seconds of a local date and time; mktime normalises days out of range.
time_t local_time(int y, int mo, int d, int h, int mi, int s) {
  // Zeroing the struct first leaves no field with a random value for mktime to read. Day numbers
  // below 1 count back from the end of the month before: March 2026 with day 11 - 31 = -20 becomes
  // 8 February.
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A value of -1 lets mktime work out whether daylight saving time holds at that date, so the
  // hour stays the local hour asked for in summer and winter alike.
  t.tm_isdst = -1;
  return mktime(&t);
}

// The instant is stored before the clock is installed, so the first read through fake_clock
// already sees it. It then stands still until the next call, which is what lets tests compare time
// texts byte for byte, and it stays in place across zlog_fini within a test.
void set_clock(time_t sec, long nsec = 0) {
  g_fake_sec = sec;
  g_fake_nsec = nsec;
  zlog_set_clock(fake_clock);
}

// Gives the local date in the form that day archives carry as their suffix, for example
// 2026-02-08. Ten characters and the closing NUL fit in the 16 bytes.
std::string date_of(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The attribute makes the compiler check the arguments against the format as it does for printf:
// the format is the third parameter and its values start at the fourth.
__attribute__((format(printf, 3, 4))) void log_at(zlog_category_t *c, int level, const char *fmt,
                                                  ...) {
  va_list ap;
  va_start(ap, fmt);
  // The call site is made up and fixed, so that expected lines can name it: %F gives src/log.cpp,
  // %f gives log.cpp, %U gives my_zlog_info and %L gives 42. The numbers 11 and 12 are the lengths
  // of the two strings before them and must change with them.
  vzlog(c, "src/log.cpp", 11, "my_zlog_info", 12, 42, level, fmt, ap);
  va_end(ap);
}

// Binary mode keeps the bytes as they are for exact comparison. A file that does not exist reads
// as an empty string, so an expected "" holds both for an empty log and for one that was not
// created.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline is dropped from each line and a final newline adds no empty entry: "a\nb\n" gives
// two lines. A last line without a newline counts as well, so a test that cares about the ending
// must look at the text itself.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Lists one level only, with folders included. Being a set, it does not depend on directory order
// and can be compared whole, which catches surplus files as well as absent ones.
std::set<std::string> names_in(const fs::path &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The mask removes the file type and leaves the permission bits. On failure the result is -1,
// which no masked mode can equal, so a missing file fails the comparison instead of looking like
// mode 0.
mode_t mode_of(const fs::path &p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// zlog keeps its configuration, clock, size limit and folder maker for the whole process, not per
// object, so the fixture has to undo them after each test or they would leak into the next one.
class Zlog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zlog_test.XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and is copied to dir_ only afterwards. If this assertion fails, the test body does not
    // run.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Finishing comes first, so the outputs are closed before the hooks they use are reset and
    // before their folder is deleted. A test that has already finished zlog may still end here,
    // since a second finish is allowed.
    zlog_fini();
    zlog_set_clock(nullptr);
    zlog_set_kept_limit(0);
    zlog_set_dir_maker(nullptr);
    // With an error code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  std::string write_conf(const std::string &text, const std::string &name = "zlog.conf") {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // caller can hand the returned path to zlog_init at once and the whole text is there.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return path(name);
  }

  // Initialises zlog with `text` and returns the "my_log" category.
  zlog_category_t *open_with(const std::string &text) {
    // A null result covers both a refused configuration and a missing category, so tests assert on
    // it before they log. zlog must not be initialised already, because a second init without a
    // finish in between returns -1.
    if (zlog_init(write_conf(text).c_str()) != 0) return nullptr;
    return zlog_get_category("my_log");
  }

  fs::path dir_;
};

// ---------------------------------------------------------------- daemon config

TEST_F(Zlog, DaemonConfigSendsEveryLevelToTheFileInMillisecondFormat) {
  const std::string log = path("log.log");
  mode_t old_mask = umask(0777);  // the file mode must not depend on it
  zlog_category_t *c = open_with(daemon_config(log));
  ASSERT_NE(c, nullptr);
  time_t before = time(nullptr);
  for (int level : kAllLevels) log_at(c, level, "使用型号%s", "0202");
  umask(old_mask);

  // Another category has no rule: it gets a handle that writes nothing.
  zlog_category_t *other = zlog_get_category("other");
  // A category without a rule must still get a usable handle rather than null. Its FATAL line
  // would show up as a seventh line in the file if it were written.
  ASSERT_NE(other, nullptr);
  log_at(other, ZLOG_LEVEL_FATAL, "not for the file");

  std::vector<std::string> lines = lines_of(slurp(log));
  ASSERT_EQ(lines.size(), 6u);
  // The pattern is anchored at both ends, so padding around the level or text after the message
  // fails the match. The first group leaves out the milliseconds, because strptime below reads
  // whole seconds.
  const std::regex line_re(
      R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3} \[([A-Z]+)\] 使用型号0202$)");
  const char *names[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FATAL"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
    EXPECT_EQ(m[2], names[i]);
    struct tm tm = {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    tm.tm_isdst = -1;
    // The minute of slack covers the dropped fraction and a slow run. Where the local zone differs
    // from UTC, a time printed in UTC would be off by the zone's offset, which is far more than 60
    // seconds.
    EXPECT_LE(std::llabs(static_cast<long long>(mktime(&tm) - before)), 60) << "local time expected";
  }
  EXPECT_EQ(slurp(log).back(), '\n');
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(Zlog, DaemonConfigLineIsByteExact) {
  // The time text is kept per millisecond: each line shows its own instant,
  // across millisecond and second boundaries and a clock stepped back.
  const time_t t = local_time(2026, 12, 22, 1, 2, 3);
  // The first two instants fall in the same millisecond, since 456999999 ns is cut to .456 and not
  // rounded up. The fourth has the same .457 as the third but in the next second, so the fraction
  // alone cannot decide whether a kept text is still right. The last goes back to an earlier time.
  const struct {
    time_t sec;
    long nsec;
  } instants[] = {{t, 456789000}, {t, 456999999}, {t, 457000000}, {t + 1, 457000000}, {t, 456000000}};
  const std::string log = path("log.log");
  zlog_category_t *c = open_with(daemon_config(log));
  ASSERT_NE(c, nullptr);
  for (const auto &at : instants) {
    set_clock(at.sec, at.nsec);
    log_at(c, ZLOG_LEVEL_INFO, "使用型号%s", "0202");
  }
  EXPECT_EQ(slurp(log),
            "2026-12-22 01:02:03.456 [INFO] 使用型号0202\n"
            "2026-12-22 01:02:03.456 [INFO] 使用型号0202\n"
            "2026-12-22 01:02:03.457 [INFO] 使用型号0202\n"
            "2026-12-22 01:02:04.457 [INFO] 使用型号0202\n"
            "2026-12-22 01:02:03.456 [INFO] 使用型号0202\n");
}

TEST_F(Zlog, NewFilesGetExactlyTheConfiguredPerms) {
  struct Case {
    const char *perms;
    mode_t mask;
    mode_t expected;
  } cases[] = {{"600", 0777, 0600}, {"664", 022, 0664}, {"640", 0, 0640}, {"0644", 077, 0644}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.perms);
    const std::string log = path(std::string("p") + k.perms + ".log");
    zlog_category_t *c = open_with(std::string("[global]\nfile perms = ") + k.perms +
                                   "\n[rules]\nmy_log.* \"" + log + "\"\n");
    ASSERT_NE(c, nullptr);
    // The mask is changed only around the logging call. The configuration was written and read
    // before it, so its own file mode is not affected.
    mode_t old_mask = umask(k.mask);
    log_at(c, ZLOG_LEVEL_INFO, "x");
    umask(old_mask);
    EXPECT_EQ(mode_of(log), k.expected);
    // Each case must finish zlog, or the init of the next one would be refused.
    zlog_fini();
  }
}

// ---------------------------------------------------------------- formats

TEST_F(Zlog, PatternConversions) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::string pattern;  // empty: no format named and no default format set
    // A width pads on the left and a minus sign pads on the right: %6V gives two spaces and INFO,
    // %-4L gives 42 and two spaces. A precision cuts before the width pads, so %8.3m turns hello
    // into five spaces and "hel". %d without an argument gives date and time to the second, and a
    // # inside the quotes is text, not a comment.
    std::string expected;
  } cases[] = {
      {"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n",
       "2026-12-22 01:02:03.456 INFO   (my_log:src/log.cpp:42) - hello\n"},
      {"", "2026-12-22 01:02:03 INFO [" + pid + ":src/log.cpp:42] hello\n"},
      {"%d %v %U%n", "2026-12-22 01:02:03 info my_zlog_info\n"},
      {"%d(%H:%M:%S.%us)|%6V|%.3m|%-4L|%%|%f%n", "01:02:03.456789|  INFO|hel|42  |%|log.cpp\n"},
      {"%8.3m|%-8c|%p", "     hel|my_log  |" + pid},
      {"%d(%%ms=%ms) # not a comment%n", "%ms=456 # not a comment\n"},
  };
  // The fraction is cut, not rounded: 456789123 ns prints as 456 for %ms and 456789 for %us.
  set_clock(local_time(2026, 12, 22, 1, 2, 3), 456789123);
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.pattern);
    const std::string log = path("f" + std::to_string(n++) + ".log");
    std::string conf = k.pattern.empty()
                           ? "[rules]\nmy_log.* \"" + log + "\"\n"
                           : "[formats]\nf = \"" + k.pattern + "\"\n[rules]\nmy_log.* \"" + log +
                                 "\"; f\n";
    zlog_category_t *c = open_with(conf);
    ASSERT_NE(c, nullptr);
    log_at(c, ZLOG_LEVEL_INFO, "%s", "hello");
    EXPECT_EQ(slurp(log), k.expected);
    zlog_fini();
  }
}

TEST_F(Zlog, FractionsOfTheSecondFollowTheClockLineByLine) {
  // The seconds' text is kept per second; its digits must still change with
  // every millisecond and microsecond, and at the next second.
  const std::string log = path("t.log");
  zlog_category_t *c =
      open_with("[formats]\nf = \"%d(%S.%ms|%us|%S)%n\"\n[rules]\nmy_log.* \"" + log + "\"; f\n");
  ASSERT_NE(c, nullptr);
  const time_t t = local_time(2026, 12, 22, 1, 2, 3);
  const struct {
    time_t sec;
    // Neighbouring values sit on either side of a change: 999 ns is still microsecond 0 and 1000
    // ns is microsecond 1, while 7005000 and 7005999 ns print alike. 999999999 ns must stay .999
    // of second 03 and not round up into 04.
    long nsec;
  } stamps[] = {{t, 0}, {t, 999}, {t, 1000}, {t, 7005000}, {t, 7005999}, {t, 999999999}, {t + 1, 1000000}};
  for (const auto &s : stamps) {
    set_clock(s.sec, s.nsec);
    log_at(c, ZLOG_LEVEL_INFO, "x");
  }
  EXPECT_EQ(slurp(log),
            "03.000|000000|03\n03.000|000000|03\n03.000|000001|03\n03.007|007005|03\n03.007|007005|03\n"
            "03.999|999999|03\n04.001|001000|04\n");
}

TEST_F(Zlog, HeldLinesWaitForTheReleaseAndKeepTheirOrderAndStamps) {
  const std::string log = path("h.log");
  // An ERROR line matches both rules, so the test can check that holding works for a file and for
  // a standard stream together.
  zlog_category_t *c = open_with("[formats]\nf = \"%d(%S.%ms) %m%n\"\n[rules]\nmy_log.* \"" + log +
                                 "\"; f\nmy_log.ERROR >stderr; f\n");
  ASSERT_NE(c, nullptr);
  const time_t t = local_time(2026, 12, 22, 1, 2, 3);
  set_clock(t, 1000000);
  testing::internal::CaptureStderr();
  zlog_hold_lines();
  log_at(c, ZLOG_LEVEL_DEBUG, "first");
  set_clock(t, 2000000);
  zlog_hold_lines();  // nested: only the outer release writes
  log_at(c, ZLOG_LEVEL_ERROR, "second");
  // Holding is per thread, so this line goes straight to the file although the main thread is
  // holding. The join makes sure it has been written before the file is read.
  std::thread([c] { log_at(c, ZLOG_LEVEL_INFO, "other thread"); }).join();
  // This ends only the inner hold, so "first" and "second" must still be absent from the file
  // below.
  zlog_release_lines();
  EXPECT_EQ(slurp(log), "03.002 other thread\n") << "only the other thread's line is written";
  set_clock(t, 3000000);
  log_at(c, ZLOG_LEVEL_INFO, "third");
  zlog_release_lines();
  // If a surplus release upset the nesting count, the next line could be handled wrongly, so
  // "after" is logged next and must reach the file without another release.
  zlog_release_lines();  // unmatched: harmless
  log_at(c, ZLOG_LEVEL_INFO, "after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "03.002 second\n");
  // The stamp belongs to the call and not to the moment of writing: "first" still shows 03.001
  // although it was written when the clock stood at 3 ms, and it comes after the other thread's
  // 03.002 line.
  EXPECT_EQ(slurp(log), "03.002 other thread\n03.001 first\n03.002 second\n03.003 third\n03.003 after\n");
}

TEST_F(Zlog, HeldLinesBeyondTheBoundAreWrittenAtOnceAndAFinishDropsTheRest) {
  const std::string log = path("b.log");
  const std::string conf = "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + log + "\"; f\n";
  zlog_category_t *c = open_with(conf);
  ASSERT_NE(c, nullptr);
  // With two digits and a newline a line has 1026 bytes, so 40 lines make 41040. At most 15 of
  // them fit in 16384 bytes, as 16 would need 16416, so well over the 16 lines asked for below
  // must already be in the file before the release.
  const std::string kb(1023, 'k');
  zlog_hold_lines();
  for (int i = 0; i < 40; ++i) log_at(c, ZLOG_LEVEL_INFO, "%02d%s", i, kb.c_str());
  const std::vector<std::string> early = lines_of(slurp(log));
  EXPECT_GE(early.size(), 16u) << "a thread holds no more than 16 kB";
  // Some lines must still be held at this point, otherwise the test would say nothing about the
  // release.
  EXPECT_LT(early.size(), 40u);
  zlog_release_lines();
  std::vector<std::string> all = lines_of(slurp(log));
  ASSERT_EQ(all.size(), 40u);
  // Room for the digits of the largest 64-bit size_t, which has 20, so snprintf cannot cut the
  // number.
  char number[24];
  for (size_t i = 0; i < all.size(); ++i) {
    std::snprintf(number, sizeof number, "%02zu", i);
    EXPECT_EQ(all[i].substr(0, 2), number) << "lines in the order of their calls";
  }

  // Lines still held when the configuration is finished belong to outputs
  // that are gone: they are dropped, and what the thread holds under the
  // next configuration is written there.
  zlog_hold_lines();
  log_at(c, ZLOG_LEVEL_INFO, "lost");
  zlog_fini();
  const std::string next = path("n.log");
  c = open_with("[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + next + "\"; f\n");
  ASSERT_NE(c, nullptr);
  log_at(c, ZLOG_LEVEL_INFO, "kept");
  // This matches the hold taken before the configuration was finished. By now "kept" must be in
  // the new file alone, and the count of 40 below shows that "lost" did not reach the old one.
  zlog_release_lines();
  EXPECT_EQ(slurp(next), "kept\n");
  EXPECT_EQ(lines_of(slurp(log)).size(), 40u);
}

TEST_F(Zlog, DefaultFormatAppliesToRulesWithoutFormatName) {
  set_clock(local_time(2026, 12, 22, 1, 2, 3), 7000000);
  std::string conf = daemon_config(path("log.log"));
  // The added rule has no format name, so it falls back to the default format, while the daemon's
  // own rule names millisecond. An ERROR line matches both and is written once to each file, in
  // two different forms. %-6V pads ERROR to six characters, hence the two spaces after it.
  conf += "my_log.ERROR \"" + path("plain.log") + "\"\n";
  zlog_category_t *c = open_with(conf);
  ASSERT_NE(c, nullptr);
  log_at(c, ZLOG_LEVEL_ERROR, "boom %d", 7);
  EXPECT_EQ(slurp(path("plain.log")), "2026-12-22 01:02:03.007 ERROR  (my_log:src/log.cpp:42) - boom 7\n");
  EXPECT_EQ(slurp(path("log.log")), "2026-12-22 01:02:03.007 [ERROR] boom 7\n");
}

// ---------------------------------------------------------------- rules

TEST_F(Zlog, SelectorsPickCategoriesAndLevels) {
  struct Case {
    const char *selector;
    // A bare level means that level and those above it, "=" only that level, "!" all but that
    // level, and case does not matter. A category ending in an underscore matches as a prefix, so
    // my_ takes my_log but my does not. A lone "!" takes my_log here because no other rule names
    // it.
    const char *expected;  // level names written for my_log, in call order
  } cases[] = {
      {"my_log.WARN", "WARN ERROR FATAL "},
      {"my_log.warn", "WARN ERROR FATAL "},
      {"my_log.=WARN", "WARN "},
      {"my_log.!WARN", "DEBUG INFO NOTICE ERROR FATAL "},
      {"my_log.*", "DEBUG INFO NOTICE WARN ERROR FATAL "},
      {"my_log.=Fatal", "FATAL "},
      {"my_log.debug", "DEBUG INFO NOTICE WARN ERROR FATAL "},
      {"*.NOTICE", "NOTICE WARN ERROR FATAL "},
      {"my_.*", "DEBUG INFO NOTICE WARN ERROR FATAL "},
      {"my.*", ""},
      {"other.*", ""},
      {"!.ERROR", "ERROR FATAL "},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.selector);
    const std::string log = path("s" + std::to_string(n++) + ".log");
    zlog_category_t *c = open_with(std::string("[formats]\nf = \"%V \"\n[rules]\n") + k.selector +
                                   " \"" + log + "\"; f\n");
    ASSERT_NE(c, nullptr);
    for (int level : kAllLevels) log_at(c, level, "x");
    // The format has no %n, so the names stand in one line, each followed by a space. For a
    // selector that does not match, the expected text is empty.
    EXPECT_EQ(slurp(log), k.expected);
    zlog_fini();
  }
}

TEST_F(Zlog, BangRuleTakesOnlyCategoriesWithoutOtherRules) {
  const std::string rest = path("rest.log"), other = path("other.log");
  // "other" has a rule of its own and so must stay out of rest.log, although the "!" rule accepts
  // every level. Each file is compared whole, so a line sent to both would be noticed.
  zlog_category_t *c = open_with("[formats]\nf = \"%c %m%n\"\n[rules]\n"
                                 "other.* \"" + other + "\"; f\n"
                                 "!.* \"" + rest + "\"; f\n");
  ASSERT_NE(c, nullptr);
  log_at(c, ZLOG_LEVEL_INFO, "a");
  log_at(zlog_get_category("other"), ZLOG_LEVEL_INFO, "b");
  EXPECT_EQ(slurp(rest), "my_log a\n");
  EXPECT_EQ(slurp(other), "other b\n");
}

TEST_F(Zlog, StandardStreams) {
  zlog_category_t *c = open_with("[formats]\nplain = \"%V %m%n\"\n[rules]\n"
                                 "my_log.* >stdout; plain\n"
                                 "my_log.ERROR >stderr; plain\n");
  ASSERT_NE(c, nullptr);
  // Capturing starts before the first line and both captures are ended before anything is
  // compared. "b" is expected on both streams, since an ERROR line matches both rules.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_at(c, ZLOG_LEVEL_INFO, "a");
  log_at(c, ZLOG_LEVEL_ERROR, "b");
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "INFO a\nERROR b\n");
  EXPECT_EQ(err, "ERROR b\n");
}

// ---------------------------------------------------------------- rotation

TEST_F(Zlog, SizeRotationKeepsTheConfiguredArchives) {
  // 100-byte lines and a 1KB (1024 bytes) limit: ten lines per file.
  struct Case {
    std::string rotation;
    // 60 lines fill six files, five of them moved away. Plain names and #r count from the newest,
    // so .0 is the latest archive. #s numbers keep growing instead: the archives get 00 to 04, and
    // with three kept, 02 to 04 remain. #2s sets two digits, and without a count all five stay.
    std::vector<std::string> files;  // oldest first, the live file last
  } cases[] = {
      {"1KB * 2", {"r.log.1", "r.log.0", "r.log"}},
      {"1kb * 2 ~ \"" + path("arch.#r.log") + "\"", {"arch.1.log", "arch.0.log", "r.log"}},
      {"1KB * 3 ~ \"" + path("r.log.#2s") + "\"", {"r.log.02", "r.log.03", "r.log.04", "r.log"}},
      {"1KB", {"r.log.4", "r.log.3", "r.log.2", "r.log.1", "r.log.0", "r.log"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.rotation);
    // The previous case ended with zlog_fini, so its files can go. The configuration goes too, and
    // open_with writes a new one.
    for (const auto &e : fs::directory_iterator(dir_)) fs::remove(e.path());
    zlog_category_t *c = open_with("[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" +
                                   path("r.log") + "\", " + k.rotation + "; f\n");
    ASSERT_NE(c, nullptr);
    // Three digits, 96 letters and a newline make the 100 bytes. An eleventh line would take a
    // file to 1100, past the 1024 limit.
    for (int i = 0; i < 60; ++i) log_at(c, ZLOG_LEVEL_INFO, "%03d%s", i, std::string(96, 'x').c_str());
    zlog_fini();

    std::set<std::string> expected(k.files.begin(), k.files.end());
    expected.insert("zlog.conf");
    // The whole folder is compared, so an archive that should have been dropped fails the test
    // just like one that is absent.
    EXPECT_EQ(names_in(dir_), expected);
    // Oldest to newest the files hold consecutive lines up to the last one.
    std::vector<std::string> all;
    for (const std::string &f : k.files) {
      EXPECT_LE(fs::file_size(dir_ / f), 1024u) << f;
      for (const std::string &l : lines_of(slurp(dir_ / f))) all.push_back(l);
    }
    ASSERT_EQ(all.size(), 10 * k.files.size());
    // Only the newest lines remain. With two archives and the live file that is 30 lines, so the
    // first one must be number 30.
    int first = 60 - static_cast<int>(all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(std::stoi(all[i].substr(0, 3)), first + static_cast<int>(i));
  }
}

TEST_F(Zlog, DayRotationArchivesByDateAndDropsOldArchives) {
  const std::string log = path("log.log");
  const time_t day1 = local_time(2026, 3, 10, 10, 0, 0);
  // This is two seconds before day2. A rotation between them shows that the local calendar day
  // decides, not 24 hours of age.
  const time_t day1_late = local_time(2026, 3, 10, 23, 59, 59);
  const time_t day2 = local_time(2026, 3, 11, 0, 0, 1);
  // Archives 31 and 30 days before day 2: only the older one goes.
  const std::string too_old = "log.log." + date_of(local_time(2026, 3, 11 - 31, 12, 0, 0));
  // The two dates come out as 8 and 9 February. Noon keeps them clear of any daylight saving shift
  // that could move the date.
  const std::string kept = "log.log." + date_of(local_time(2026, 3, 11 - 30, 12, 0, 0));
  const std::string kept_second = kept + ".1";
  // These files are created now, so their age can come only from the date in the name. kept_second
  // checks the same for a numbered archive, and log.log.notes has no date and must be left alone.
  for (const std::string &n : {too_old, kept, kept_second, std::string("log.log.notes")})
    std::ofstream(dir_ / n) << "old\n";

  zlog_category_t *c = open_with(daemon_config(log));
  ASSERT_NE(c, nullptr);
  set_clock(day1);
  log_at(c, ZLOG_LEVEL_INFO, "A");
  set_clock(day1_late);
  log_at(c, ZLOG_LEVEL_INFO, "B");
  EXPECT_EQ(names_in(dir_).count("log.log.2026-03-10"), 0u) << "same day: no rotation";
  set_clock(day2);
  log_at(c, ZLOG_LEVEL_INFO, "C");

  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"zlog.conf", "log.log", "log.log.2026-03-10", kept,
                                                   kept_second, "log.log.notes"}));
  EXPECT_EQ(slurp(path("log.log.2026-03-10")),
            "2026-03-10 10:00:00.000 [INFO] A\n2026-03-10 23:59:59.000 [INFO] B\n");
  EXPECT_EQ(slurp(log), "2026-03-11 00:00:01.000 [INFO] C\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(Zlog, DayRotationOfAFileLeftFromAnEarlierDay) {
  // The daemon restarts on a later day: the file's own day is its mtime.
  const std::string log = path("log.log");
  std::ofstream(log) << "yesterday\n";
  const time_t then = local_time(2026, 5, 1, 18, 0, 0);
  // utimes takes the access time and then the modification time. Both are set, but the second is
  // the one that dates the file.
  struct timeval tv[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimes(log.c_str(), tv), 0);

  zlog_category_t *c = open_with(daemon_config(log));
  ASSERT_NE(c, nullptr);
  set_clock(local_time(2026, 5, 3, 9, 0, 0));
  log_at(c, ZLOG_LEVEL_INFO, "today");
  // The clock stands two days later, so the name has to come from the file's own day, 1 May, and
  // not from the day before the current one.
  EXPECT_EQ(slurp(path("log.log.2026-05-01")), "yesterday\n");
  EXPECT_EQ(slurp(log), "2026-05-03 09:00:00.000 [INFO] today\n");

  // A second file of the same day does not overwrite the first archive.
  zlog_fini();
  // Opening with trunc replaces the line logged above, and utimes then moves the file back to 1
  // May, which has an archive already. The older archive must survive and the new one gets .1
  // added.
  std::ofstream(path("log.log"), std::ios::trunc) << "again\n";
  ASSERT_EQ(utimes(log.c_str(), tv), 0);
  c = open_with(daemon_config(log));
  ASSERT_NE(c, nullptr);
  log_at(c, ZLOG_LEVEL_INFO, "today");
  EXPECT_EQ(slurp(path("log.log.2026-05-01")), "yesterday\n");
  EXPECT_EQ(slurp(path("log.log.2026-05-01.1")), "again\n");
}

// ---------------------------------------------------------------- configuration

TEST_F(Zlog, AcceptsTheFormsAnOperatorWrites) {
  const std::string log = path("a.log");
  // The @ stands for the log path, also inside the archive patterns. Among the forms are units in
  // either case and without the B, comments after a rule, a quoted format name, a tab as separator
  // and a rule continued on the next line after a backslash.
  const char *rules[] = {
      "my_log.* \"@\", 10MB",
      "my_log.* \"@\", 1M * 3",
      "my_log.* \"@\", 10MB * 3 ~ \"@.#r\"",
      "my_log.* \"@\", 10MB * 3 ~ \"@.#3s\" ; simple",
      "my_log.* \"@\", 7d",
      "my_log.INFO \"@\";simple   # trailing comment",
      "my_log.* >stdout ; \"simple\"",
      "my_log.*\t\"@\", \\\n    30D; simple",
  };
  for (const char *r : rules) {
    std::string rule = r;
    // The search starts again from the front after every replacement, so the path itself must not
    // contain an @ or the loop would not end.
    for (size_t p; (p = rule.find('@')) != std::string::npos;) rule.replace(p, 1, log);
    SCOPED_TRACE(rule);
    std::string conf = "# operator's copy\n\n[global]\nbuffer   max = 1kb\n"
                       "reload conf period = 10M\nfsync period = 100\n\n"
                       "[formats]\nsimple = \"%m%n\"\n\n[rules]\n" +
                       rule + "\n";
    testing::internal::CaptureStderr();
    int rc = zlog_init(write_conf(conf).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    // The return code alone is not enough, since a non-strict init can succeed while skipping a
    // line. Silence on stderr shows that no line was complained about.
    EXPECT_EQ(err, "");
    zlog_fini();
  }
}

TEST_F(Zlog, RejectsConfigurationsThatDoNotParse) {
  struct Case {
    std::string conf;
    int line;
    std::string text;  // the offending line, as named on stderr
  } cases[] = {
      {"[global]\n[colours]\n", 2, "[colours]"},
      {"[global\n", 1, "[global"},
      {"[rules]\n[formats]\n", 2, "[formats]"},
      {"my_log.* >stdout\n", 1, "my_log.* >stdout"},
      {"[rules]\nmy_log.INFOO \"/tmp/x.log\"\n", 2, "my_log.INFOO \"/tmp/x.log\""},
      {"[rules]\nmy_log \"/tmp/x.log\"\n", 2, "my_log \"/tmp/x.log\""},
      {"[rules]\nmy_log.=\"/tmp/x.log\"\n", 2, "my_log.=\"/tmp/x.log\""},
      {"[rules]\n\nmy_log.* \"/tmp/x.log\"; nosuch\n", 3, "my_log.* \"/tmp/x.log\"; nosuch"},
      {"[rules]\nmy_log.* \"/tmp/x.log\n", 2, "my_log.* \"/tmp/x.log"},
      {"[rules]\nmy_log.* >syslog\n", 2, "my_log.* >syslog"},
      {"[rules]\nmy_log.*\n", 2, "my_log.*"},
      {"[rules]\nmy_log.* \"/tmp/x.log\", 10QB\n", 2, "my_log.* \"/tmp/x.log\", 10QB"},
      {"[rules]\nmy_log.* >stdout, 10MB\n", 2, "my_log.* >stdout, 10MB"},
      {"[formats]\nf = \"%d %Q%n\"\n", 2, "f = \"%d %Q%n\""},
      {"[formats]\nf = \"%m%n\n", 2, "f = \"%m%n"},
      {"[formats]\nf = \"%d(%H:%M%n\"\n", 2, "f = \"%d(%H:%M%n\""},
      {"[global]\ndefault format = \"%m%\"\n", 2, "default format = \"%m%\""},
      {"[global]\nstrict init = true\ncolour = red\n", 3, "colour = red"},
      {"[global]\ncolour = red\n[rules]\n", 2, "colour = red"},
      {"[global]\nfile perms = 999\n", 2, "file perms = 999"},
      {"[global]\nbuffer max = 2XB\n", 2, "buffer max = 2XB"},
      {"[global]\nstrict init = maybe\n", 2, "strict init = maybe"},
      {daemon_config("/tmp/log.log").replace(daemon_config("/tmp/log.log").rfind("millisecond"), 11,
                                            "millisecnd"),
       13, "my_log.*    \"/tmp/log.log\", 30D; millisecnd"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.conf);
    const std::string conf = write_conf(k.conf);
    testing::internal::CaptureStderr();
    int rc = zlog_init(conf.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find(conf + ":" + std::to_string(k.line) + ":"), std::string::npos) << err;
    EXPECT_NE(err.find(k.text), std::string::npos) << err;
    // There is no zlog_fini in this loop: a failed init must leave no categories and must not
    // stand in the way of the next one.
    EXPECT_EQ(zlog_get_category("my_log"), nullptr);
  }
  // Nothing of a failed attempt stays behind.
  zlog_category_t *c = open_with(daemon_config(path("log.log")));
  ASSERT_NE(c, nullptr);
  log_at(c, ZLOG_LEVEL_INFO, "ok");
  EXPECT_EQ(lines_of(slurp(path("log.log"))).size(), 1u);
}

// A damaged file with a NUL byte in a rule's path: taken as text, the path
// was cut at the NUL, every archive name of the size rotation named the log
// file itself, and the first rotating line never returned (found by
// fuzz/fuzz_zlog_conf). Such a file does not parse, strict or not.
TEST_F(Zlog, NulByteInTheConfigurationIsRejected) {
  const std::string log = path("aa.log");
  for (const char *strict : {"true", "false"}) {
    SCOPED_TRACE(strict);
    std::string conf = std::string("[global]\nstrict init = ") + strict + "\n[rules]\nmy_log.* \"" + log;
    // The length is given because a C string would end at the NUL. The two bytes are the NUL and
    // the letter x.
    conf += std::string("\0x", 2) + "\", 1\n";
    const std::string file = write_conf(conf);
    testing::internal::CaptureStderr();
    const int rc = zlog_init(file.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find(file + ":4:"), std::string::npos) << err;
    EXPECT_NE(err.find("NUL byte"), std::string::npos) << err;
    EXPECT_EQ(zlog_get_category("my_log"), nullptr);
    zlog_fini();
  }
}

TEST_F(Zlog, NonStrictInitSkipsBadLines) {
  const std::string log = path("ok.log");
  std::string conf = "[global]\ncolour = red\nstrict init = false\n"
                     "[formats]\nbad = \"%Q\"\nf = \"%m%n\"\n"
                     "[rules]\nmy_log.LOUD \"" +
                     log + "\"\nmy_log.* \"" + log + "\"; f\n";
  testing::internal::CaptureStderr();
  int rc = zlog_init(write_conf(conf).c_str());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0);
  EXPECT_NE(err.find(":2:"), std::string::npos) << err;
  EXPECT_NE(err.find(":5:"), std::string::npos) << err;
  EXPECT_NE(err.find(":8:"), std::string::npos) << err;
  log_at(zlog_get_category("my_log"), ZLOG_LEVEL_INFO, "kept");
  EXPECT_EQ(slurp(log), "kept\n");
}

TEST_F(Zlog, Lifecycle) {
  EXPECT_EQ(zlog_get_category("my_log"), nullptr);
  // A null category must be accepted and do nothing, because zlog_get_category returns null while
  // zlog is not initialised.
  log_at(nullptr, ZLOG_LEVEL_INFO, "no category");

  testing::internal::CaptureStderr();
  EXPECT_EQ(zlog_init(path("missing.conf").c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path("missing.conf")), std::string::npos) << err;

  const std::string conf = write_conf(daemon_config(path("log.log")));
  ASSERT_EQ(zlog_init(conf.c_str()), 0);
  testing::internal::CaptureStderr();
  // The second init is refused but the first configuration stays in force, as the category fetched
  // just below shows. The message is captured and thrown away to keep it out of the test output.
  EXPECT_EQ(zlog_init(conf.c_str()), -1);
  testing::internal::GetCapturedStderr();
  zlog_category_t *a = zlog_get_category("my_log");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(zlog_get_category("my_log"), a);
  zlog_fini();
  zlog_fini();
  EXPECT_EQ(zlog_get_category("my_log"), nullptr);

  // A finished zlog can be initialised again. The handles from before the finish are not reused:
  // the category is fetched anew.
  ASSERT_EQ(zlog_init(conf.c_str()), 0);
  log_at(zlog_get_category("my_log"), ZLOG_LEVEL_INFO, "again");
  EXPECT_EQ(lines_of(slurp(path("log.log"))).size(), 1u);
}

// ---------------------------------------------------------------- writing

TEST_F(Zlog, BufferMaxCutsLongLines) {
  const std::string log = path("cut.log");
  // The limit covers the whole line with prefix, dots and newline: 5 + 55 + 3 + 1 = 64. The
  // minimum of 16 is smaller than any line here, so the buffer has to grow before the cut comes
  // into play.
  zlog_category_t *c = open_with("[global]\nbuffer min = 16\nbuffer max = 64\n"
                                 "[formats]\nf = \"%V %m%n\"\n[rules]\nmy_log.* \"" +
                                 log + "\"; f\n");
  ASSERT_NE(c, nullptr);
  log_at(c, ZLOG_LEVEL_INFO, "%s", std::string(200, 'x').c_str());
  std::string han;
  for (int i = 0; i < 100; ++i) han += "使";
  log_at(c, ZLOG_LEVEL_INFO, "%s", han.c_str());
  log_at(c, ZLOG_LEVEL_INFO, "%s", std::string(58, 'y').c_str());  // exactly 64 bytes
  std::string cut_han;
  // 18 characters of 3 bytes give 63 bytes in total, while a nineteenth would give 66, so the line
  // ends one byte short of the limit rather than splitting a character.
  for (int i = 0; i < 18; ++i) cut_han += "使";  // 5 + 18 * 3 + 4 <= 64, no half character
  EXPECT_EQ(slurp(log), "INFO " + std::string(55, 'x') + "...\n" +  //
                            "INFO " + cut_han + "...\n" +           //
                            "INFO " + std::string(58, 'y') + "\n");
}

// Logs numbered lines until `file` exists again (the layer notices a moved
// file within its check period), then "after"; the file must then end with
// that line. False when it never came back.
bool log_until_back(zlog_category_t *c, const fs::path &file) {
  // Bounded at 20000 rounds of at least 1 ms, so a log that does not return fails the test after
  // some 20 seconds or more instead of hanging it.
  for (int i = 0; i < 20000 && !fs::exists(file); ++i) {
    log_at(c, ZLOG_LEVEL_INFO, "waiting %d", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Existence is not enough, since lines could still be going to the removed file. A last line
  // that can be read back under the path shows that writing has moved to the new file.
  log_at(c, ZLOG_LEVEL_INFO, "after");
  const std::vector<std::string> lines = lines_of(slurp(file));
  return !lines.empty() && lines.back() == "after";
}

TEST_F(Zlog, MissingFoldersAreMadeByTheMakerAndARemovedFileOrFolderComesBack) {
  const fs::path sub = dir_ / "sub" / "deeper";
  const fs::path log = sub / "x.log";
  // The maker returns 0 for success and -1 for failure, and the error code keeps exceptions from
  // passing through zlog. create_directories makes both missing levels in one call.
  zlog_set_dir_maker([](const char *dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec ? -1 : 0;
  });
  zlog_category_t *c =
      open_with("[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + log.string() + "\"; f\n");
  ASSERT_NE(c, nullptr) << "no folder is no init failure";
  EXPECT_FALSE(fs::exists(sub)) << "nothing is made before the first line";
  log_at(c, ZLOG_LEVEL_INFO, "first");
  EXPECT_EQ(slurp(log), "first\n");
  EXPECT_EQ(mode_of(log), 0600u);

  // Removed behind our back: the file, then the whole folder tree.
  for (const fs::path &gone : {log, dir_ / "sub"}) {
    SCOPED_TRACE(gone.string());
    // remove_all handles the single file and the folder tree alike, so both rounds run the same
    // steps. The mode is checked again because the file is a newly created one.
    fs::remove_all(gone);
    ASSERT_TRUE(log_until_back(c, log));
    EXPECT_EQ(mode_of(log), 0600u);
  }

  // A plain file where the folder should be: lines are dropped, and the
  // log comes back once the way is clear.
  fs::remove_all(dir_ / "sub");
  std::ofstream(dir_ / "sub") << "in the way\n";
  // The maker cannot create a folder where a plain file stands, so there is nowhere to write these
  // lines. The calls must still return, and the obstructing file must stay untouched.
  for (int i = 0; i < 3; ++i) log_at(c, ZLOG_LEVEL_INFO, "dropped");
  EXPECT_EQ(slurp(dir_ / "sub"), "in the way\n");
  fs::remove(dir_ / "sub");
  ASSERT_TRUE(log_until_back(c, log));
}

TEST_F(Zlog, KeptLimitBoundsTheLogAndItsArchivesOldestFirst) {
  // 100-byte lines, a 4000-byte bound: the live file moves into an archive
  // of its day at 1000 bytes, and the oldest archives go first.
  const fs::path log = dir_ / "log.log";
  // Together the two archives have 3500 bytes. The sixth line brings the log to 600 and the sum to
  // 4100, over the bound, so the 3000-byte archive must be gone at i == 5 while the 500-byte one
  // can stay. The notes file has 5000 bytes and would break the bound by itself if it were
  // counted.
  std::ofstream(dir_ / "log.log.2026-03-01") << std::string(2999, 'o') << "\n";
  std::ofstream(dir_ / "log.log.2026-03-05") << std::string(499, 'p') << "\n";
  std::ofstream(dir_ / "log.log.notes") << std::string(4999, 'n') << "\n";  // not an archive
  zlog_set_kept_limit(4000);
  zlog_category_t *c = open_with("[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + log.string() +
                                 "\", 30D; f\n");
  ASSERT_NE(c, nullptr);
  set_clock(local_time(2026, 3, 10, 12, 0, 0));
  for (int i = 0; i < 60; ++i) {
    log_at(c, ZLOG_LEVEL_INFO, "%03d %s", i, std::string(95, 'x').c_str());
    if (i == 5) {
      // Older archives went first, in order, as soon as the bound was at stake.
      EXPECT_FALSE(fs::exists(dir_ / "log.log.2026-03-01"));
      EXPECT_TRUE(fs::exists(dir_ / "log.log.2026-03-05"));
    }
  }
  set_clock(local_time(2026, 3, 11, 8, 0, 0));
  for (int i = 60; i < 120; ++i) log_at(c, ZLOG_LEVEL_INFO, "%03d %s", i, std::string(95, 'x').c_str());
  zlog_fini();

  // The kept files, oldest first: archives by (day, part), the live file last.
  std::vector<fs::path> kept;
  uint64_t total = 0;
  for (const std::string &n : names_in(dir_)) {
    if (n == "zlog.conf" || n == "log.log.notes" || n == "log.log") continue;
    // Archives from 1 or 5 March fail this match, so by now both must have given way to newer
    // lines.
    ASSERT_TRUE(std::regex_match(n, std::regex(R"(log\.log\.2026-03-1[01](\.\d+)?)"))) << n;
    kept.push_back(dir_ / n);
  }
  std::sort(kept.begin(), kept.end(), [](const fs::path &a, const fs::path &b) {
    auto key = [](const fs::path &p) {
      const std::string n = p.filename().string();
      // "log.log.2026-03-10" has 18 characters, so a part number starts at position 19, after the
      // dot. A name without one is part 0, the first of its day. Comparing numbers instead of text
      // puts .10 after .9.
      const std::string part = n.size() > 18 ? n.substr(19) : "0";
      return std::make_pair(n.substr(0, 18), std::stoi(part));
    };
    return key(a) < key(b);
  });
  kept.push_back(log);
  std::vector<std::string> lines;
  for (const fs::path &f : kept) {
    total += fs::file_size(f);
    for (const std::string &l : lines_of(slurp(f))) lines.push_back(l);
  }
  EXPECT_LE(total, 4000u);
  EXPECT_GE(total, 2000u) << "at least half of the bound is history";
  EXPECT_EQ(fs::file_size(dir_ / "log.log.notes"), 5000u);
  // What is kept is the newest lines, without a gap, up to the last one.
  ASSERT_FALSE(lines.empty());
  // If 35 lines are kept, the first must be number 85. A gap or a line out of order breaks the
  // count at that place.
  const int first = 120 - static_cast<int>(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(std::stoi(lines[i].substr(0, 3)), first + static_cast<int>(i)) << kept.size();
  EXPECT_GE(std::stoi(lines_of(slurp(log)).front().substr(0, 3)), 60)
      << "the live file holds only the new day's lines";
}

TEST_F(Zlog, ConcurrentWritersNeverInterleaveOrLoseLines) {
  // Rotation is on so that writers also race the renames.
  constexpr int kThreads = 8, kLines = 2000;
  const std::string log = path("c.log");
  // The eight threads write about 2.5 MB, which fills some ten files of 256 KB. That is enough to
  // rotate repeatedly and far below 100 archives, so no line is dropped on purpose and each one
  // can be counted.
  zlog_category_t *c = open_with("[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + log +
                                 "\", 256KB * 100; f\n");
  ASSERT_NE(c, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([c, t] {
      // Each thread fills its lines with its own letter, so a mix of two threads' bytes shows up
      // in the text.
      const std::string pad(150, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log_at(c, ZLOG_LEVEL_INFO, "T%d %d %s", t, i, pad.c_str());
    });
  for (std::thread &th : threads) th.join();
  // The threads are joined first, because they use the category handle until their last line.
  zlog_fini();

  std::vector<std::string> files;  // oldest archive first
  // Archive .0 is the newest, so counting down from 99 reads the lines in the order they were
  // written.
  for (int i = 99; i >= 0; --i)
    if (fs::exists(log + "." + std::to_string(i))) files.push_back(log + "." + std::to_string(i));
  files.push_back(log);
  ASSERT_GT(files.size(), 2u) << "rotation must have happened";
  // The back reference asks for 149 more copies of the captured letter, 150 in total. A torn,
  // joined or mixed line does not match.
  const std::regex line_re(R"(^T(\d) (\d+) ([a-h])\3{149}$)");
  std::vector<int> next(kThreads, 0);
  for (const std::string &f : files) {
    for (const std::string &l : lines_of(slurp(f))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
      int t = std::stoi(m[1]);
      ASSERT_EQ(m[3].str()[0], 'a' + t) << l;
      // The order is checked within each thread only, since lines of different threads may fall in
      // any order. A repeated line fails here just like a lost one.
      ASSERT_EQ(std::stoi(m[2]), next[t]) << "lost or reordered line in " << f;
      ++next[t];
    }
  }
  // Lines lost at the very end of a thread leave no gap for the check above to find, so the final
  // counts are compared as well.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
