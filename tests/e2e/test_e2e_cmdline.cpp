// ctest-labels: e2e
// The real binary's command line and its one-daemon-per-root lock: asking
// what it is touches nothing, and a second daemon on the same root is
// refused before it opens the log or the board.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

const char kCar0101[] = "AB0101CDEFGHIJ\n";

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

struct CmdlineCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *on_stdout;  // text expected on standard output ("" = nothing at all)
  const char *on_stderr;
};

void PrintTo(const CmdlineCase &c, std::ostream *os) { *os << c.name; }

class CmdlineE2E : public ::testing::TestWithParam<CmdlineCase> {};

}  // namespace

// Whatever the arguments, the install root holds afterwards exactly what it
// held before: no zlog.conf, no log, no lock file, no trace of an output.
TEST_P(CmdlineE2E, PrintsAndExitsTouchingNothing) {
  const CmdlineCase &c = GetParam();
  TempDir root;
  write_file(root.file("Deviceld.txt"), kCar0101);
  Daemon d(root.path());
  d.start(c.args);
  EXPECT_EQ(exit_code(d.wait_exit(milliseconds(5000))), c.status);
  if (*c.on_stdout) {
    EXPECT_NE(d.stdout_text().find(c.on_stdout), std::string::npos) << d.stdout_text();
  } else {
    EXPECT_EQ(d.stdout_text(), "");
  }
  EXPECT_NE(d.stderr_text().find(c.on_stderr), std::string::npos) << d.stderr_text();
  if (!*c.on_stderr) {
    EXPECT_EQ(d.stderr_text(), "");
  }
  EXPECT_EQ(entries(root.path()), std::set<std::string>{"Deviceld.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Args, CmdlineE2E,
    ::testing::Values(
        CmdlineCase{"Help", {"--help"}, 0, "Usage: carmaster [--help | --version]\n", ""},
        CmdlineCase{"Version", {"--version"}, 0, "carmaster 1.0.0\n", ""},
        CmdlineCase{"Unknown", {"--frobnicate"}, 2, "",
                    "unknown argument '--frobnicate'\nUsage: carmaster"},
        CmdlineCase{"HelpWithMore", {"--help", "--version"}, 2, "", "Usage: carmaster"},
        CmdlineCase{"EmptyArgument", {""}, 2, "", "Usage: carmaster"}),
    [](const ::testing::TestParamInfo<CmdlineCase> &info) { return std::string(info.param.name); });

// The second daemon names the first one's pid and leaves with status 4,
// before it writes anything (logconf_create would report on its standard
// output). Once the first is killed, the kernel has released the lock and a
// new daemon runs.
TEST(InstanceLockE2E, SecondDaemonIsRefusedUntilTheFirstIsGone) {
  TempDir root;
  write_file(root.file("Deviceld.txt"), kCar0101);
  Daemon first(root.path());
  first.start();
  ASSERT_TRUE(first.wait_for_log("程序初始化成功", milliseconds(5000))) << first.stderr_text();

  Daemon second(root.path());
  second.start();
  EXPECT_EQ(exit_code(second.wait_exit(milliseconds(5000))), 4);
  EXPECT_NE(second.stderr_text().find("another daemon (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.stderr_text();
  EXPECT_EQ(second.stdout_text(), "");
  EXPECT_TRUE(first.running());
  EXPECT_EQ(read_file(root.file("carmaster.lock")), std::to_string(first.pid()) + "\n");

  first.kill_now();
  Daemon third(root.path());
  third.start();
  EXPECT_TRUE(third.wait_for_log("程序初始化成功", milliseconds(5000))) << third.stderr_text();
  EXPECT_EQ(read_file(root.file("carmaster.lock")), std::to_string(third.pid()) + "\n");
  third.stop();
}
