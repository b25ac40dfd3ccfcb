// The log facade: the built-in configuration, its creation rules, the log
// folder walk, and what the level functions write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "log.h"
#include "settings.h"
#include "test_support.h"

using namespace testsupport;

namespace {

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
  env.unset("CARMASTER_ROOT");
  settings_reload();
  const std::string text = log_config_content();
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
  expected.replace(expected.find("/home/orangepi/car/master"), 25, root.path());
  EXPECT_EQ(read_file(root.file("zlog.conf")), expected);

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
  env.set("CARMASTER_ROOT", root.file("plain/below"));
  settings_reload();
  testing::internal::CaptureStderr();
  EXPECT_EQ(logconf_create(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create zlog.conf: Not a directory\n");
}

TEST(LogDir, CreatesEveryMissingFolderWithMode0755ButNotTheFile) {
  TestRoot root;
  const std::string path = root.file("a/b/c/log.log");
  umask(022);
  ASSERT_EQ(create_log_dir_if_not_exist(path.c_str()), 0);
  for (const char *dir : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat(root.file(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to create directory: " + root.file("f/") + "\n");
}

TEST(LogOpen, ResultCodesOfEachFailure) {
  {
    TestRoot root;  // no zlog.conf at all
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(err.size() - 17), "zlog init failed\n");
  }
  {
    TestRoot root;
    write_file(root.file("log"), "a file where the folder should be");
    testing::internal::CaptureStdout();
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
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[([A-Z]+)\] (.*))");
  std::vector<std::pair<std::string, std::string>> seen;
  std::istringstream in(log);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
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
