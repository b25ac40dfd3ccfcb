// The log facade: the built-in configuration, its creation rules, the log
// folder walk, and what the level functions write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "log.h"
#include "settings.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Checks the log facade by what it leaves on disk and on the console. The usual path is
// logconf_create to write zlog.conf under the root, logprject_Init to open the log from it, the
// my_zlog_ level functions, then my_log_close. The root comes from the environment, which is
// process-wide, so a test that changes CARMASTER_ROOT itself reloads the settings before it calls
// the facade. The text below is the reference for the built-in configuration; its line format, log
// path and file mode are what the other tests look for.
const char kDefaultRootConfig[] =
    "[global]\n"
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
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond\n";

}  // namespace

TEST(LogConfig, BuiltInTextIsExactAtTheBoardRoot) {
  ScopedEnv env;
  // Without CARMASTER_ROOT the text must name the board's own folder, so the variable is removed
  // before the settings are read again.
  env.unset("CARMASTER_ROOT");
  settings_reload();
  const std::string text = log_config_content();
  // The size is in bytes: each Chinese character takes three in UTF-8. Checked apart from the
  // text, it gives a short failure message when the length drifts.
  EXPECT_EQ(text.size(), 380u);
  EXPECT_EQ(text, std::string(kDefaultRootConfig));
  settings_reload();
}

TEST(LogConfig, WrittenOnceAndNeverReplaced) {
  TestRoot root;
  testing::internal::CaptureStdout();
  ASSERT_EQ(logconf_create(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf has been created.\n");
  std::string expected = kDefaultRootConfig;
  // 25 is the length of the board path searched for. Just the folder part is swapped, so the rest
  // must still match byte for byte.
  expected.replace(expected.find("/home/orangepi/car/master"), 25, root.path());
  EXPECT_EQ(read_file(root.file("zlog.conf")), expected);

  // The file now differs from the built-in text, so a second creation that rewrote it would show.
  // An existing file counts as success and returns 0 too.
  write_file(root.file("zlog.conf"), "edited by the operator\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(logconf_create(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf already exists.\n");
  EXPECT_EQ(read_file(root.file("zlog.conf")), "edited by the operator\n");
}

TEST(LogConfig, UnwritableRootReportsTheSystemError) {
  TestRoot root;
  write_file(root.file("plain"), "x");
  ScopedEnv env;
  // A path below a regular file fails with ENOTDIR whoever runs the test, whereas a folder without
  // write permission would not stop root.
  env.set("CARMASTER_ROOT", root.file("plain/below"));
  settings_reload();
  testing::internal::CaptureStderr();
  EXPECT_EQ(logconf_create(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create zlog.conf: Not a directory\n");
}

TEST(LogDir, CreatesEveryMissingFolderWithMode0755ButNotTheFile) {
  TestRoot root;
  const std::string path = root.file("a/b/c/log.log");
  // The mask is process-wide and is fixed here so that the exact mode does not depend on the
  // caller's: a folder asked for with 0777 comes out as 0777 & ~022 = 0755.
  umask(022);
  ASSERT_EQ(create_log_dir_if_not_exist(path.c_str()), 0);
  for (const char *dir : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat(root.file(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  // The last component is taken as the file name, so the walk ends at a/b/c.
  EXPECT_FALSE(path_exists(path));
  // Already there: still fine.
  EXPECT_EQ(create_log_dir_if_not_exist(path.c_str()), 0);
}

TEST(LogDir, ARegularFileInTheWayFails) {
  TestRoot root;
  write_file(root.file("f"), "");
  const std::string path = root.file("f/sub/log.log");
  testing::internal::CaptureStderr();
  EXPECT_EQ(create_log_dir_if_not_exist(path.c_str()), -1);
  // The message names the prefix at which the walk stopped, trailing slash included: f/ and not
  // f/sub/.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to create directory: " + root.file("f/") + "\n");
}

TEST(LogOpen, ResultCodesOfEachFailure) {
  {
    TestRoot root;  // no zlog.conf at all
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -2);
    const std::string err = testing::internal::GetCapturedStderr();
    // 17 is the length of the expected ending with its newline; the text before it is left open.
    // Shorter output would make the unsigned start position wrap and substr throw.
    EXPECT_EQ(err.substr(err.size() - 17), "zlog init failed\n");
  }
  {
    TestRoot root;
    write_file(root.file("log"), "a file where the folder should be");
    testing::internal::CaptureStdout();
    // The configuration is present this time, so the folder is the one thing wrong and -1 can be
    // told from the -2 above.
    logconf_create();
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create log directory\n"),
              std::string::npos);
  }
}

TEST(LogOpen, LinesCarryDateMillisecondsAndLevelAndNothingOutsideOpen) {
  TestRoot root;
  my_zlog_info("before %s", "open");  // must be a no-op
  testing::internal::CaptureStdout();
  ASSERT_EQ(logconf_create(), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_debug("d%d", 1);
  my_zlog_info("使用型号%s", "0202");
  my_zlog_notice("n");
  my_zlog_warn("w%.2f", 1.5);
  my_zlog_error("e");
  my_zlog_fatal("f");
  my_log_close();
  my_zlog_info("after close");
  my_log_close();  // closing twice is harmless

  const std::string log = read_file(root.file("log/log.log"));
  // Mirrors the millisecond format of the configuration: date, time with three digits of
  // milliseconds, the level in brackets, then the message.
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[([A-Z]+)\] (.*))");
  std::vector<std::pair<std::string, std::string>> seen;
  std::istringstream in(log);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // m points into l, so the parts are copied out before the next getline overwrites it.
    seen.emplace_back(m[1], m[2]);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"DEBUG", "d1"}, {"INFO", "使用型号0202"}, {"NOTICE", "n"},
      {"WARN", "w1.50"}, {"ERROR", "e"}, {"FATAL", "f"}};
  EXPECT_EQ(seen, expected);
  struct stat st;
  ASSERT_EQ(stat(root.file("log/log.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 1 and 512 are taken as they are. Unset, zero, negative, non-numeric, suffixed (5MB) and too
// large values give 64; the table places the upper limit somewhere from 512 to below 2000000.
TEST(LogKeptSize, TheSettingInMegabytes) {
  struct Case {
    const char *value;  // nullptr: not set
    long mb;
  } cases[] = {{nullptr, 64}, {"1", 1}, {"512", 512}, {"0", 64}, {"-5", 64}, {"lots", 64},
               {"5MB", 64},   {"2000000", 64}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    ScopedEnv env;
    if (k.value) env.set("CARMASTER_LOG_MAX_MB", k.value);
    else env.unset("CARMASTER_LOG_MAX_MB");
    EXPECT_EQ(log_max_mb(), k.mb);
  }
  // An unusable value is said once in the log, not silently replaced.
  TestRoot root;
  // The variable has to be set before open_log, since the warning is looked for in the log which
  // that call opens.
  root.env().set("CARMASTER_LOG_MAX_MB", "lots");
  root.open_log();
  EXPECT_NE(root.log_text().find("[WARN] log_max_mb \"lots\" is not a number of megabytes"),
            std::string::npos);
}

TEST(LogKeptSize, TheLogFolderStaysWithinTheBound) {
  // Three times the bound of 1 MB written in one day: the folder holds at
  // most 1 MB, and the newest line is there.
  TestRoot root;
  root.env().set("CARMASTER_LOG_MAX_MB", "1");
  root.open_log();
  const std::string pad(200, 'x');
  // A line is 245 bytes: 32 for date and level, 12 for the counter text, 200 of padding and the
  // newline. The loop runs 3145728 / 250 = 12582 times, which makes about 3.08 million bytes.
  for (int i = 0; i < 3 * 1048576 / 250; ++i) my_zlog_debug("line %06d %s", i, pad.c_str());
  my_zlog_info("the last line");
  uint64_t total = 0;
  int files = 0;
  // Archives count as well as the current file, because the bound is on the folder and not on one
  // file.
  for (const auto &e : std::filesystem::directory_iterator(root.file("log"))) {
    total += std::filesystem::file_size(e.path());
    ++files;
  }
  EXPECT_LE(total, 1048576u);
  // Keeps the bound from being met by discarding nearly everything: at least 524288 bytes must
  // remain.
  EXPECT_GE(total, 1048576u / 2);
  EXPECT_GE(files, 2) << "older parts kept as archives of the day";
  EXPECT_NE(root.log_text().find("[INFO] the last line\n"), std::string::npos);
}

TEST(LogFolder, RemovedWhileRunningComesBackWithItsModes) {
  TestRoot root;
  root.open_log();
  my_zlog_info("before");
  remove_tree(root.file("log"));
  // The log layer checks its file every so often, not per line: lines of
  // that short window are gone with the folder; the ones after it are kept.
  int i = 0;
  // The condition itself logs, which gives the log layer occasions to notice the missing file;
  // waiting without writing might not bring it back.
  ASSERT_TRUE(wait_until(
      [&] {
        my_zlog_info("waiting %d", i++);
        return path_exists(root.file("log/log.log"));
      },
      std::chrono::milliseconds(10000)));
  my_zlog_info("after");
  const std::string log = root.log_text();
  EXPECT_EQ(log.find("before"), std::string::npos);
  EXPECT_NE(log.find("[INFO] after\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(root.file("log").c_str(), &st), 0);
  // The recreated folder and file must have the modes of a first open, with the file again
  // readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(root.file("log/log.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
