// ctest-labels: threads e2e
// The real binary on the simulated board: log set-up, the ID wait, the model
// set-up, the watchdog's rhythm and the exit codes of failed start-ups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// A 14-character ID and its newline. The four digits after "AB" are the model that the log reports
// as 使用型号0101.
const char kCar0101[] = "AB0101CDEFGHIJ\n";

// A normal exit gives 0 to 255. Any other end gives a negative number that still shows the raw
// status: death by signal 9 without a core dump gives -1009, so it can't pass for an exit code.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

}  // namespace

TEST(StartupE2E, WritesTheLogConfigurationOnceAndLogsWithMilliseconds) {
  TempDir root;
  write_file(root.file("Deviceld.txt"), kCar0101);
  {
    Daemon d(root.path());
    d.start();
    ASSERT_TRUE(d.wait_for_log("程序初始化成功", milliseconds(5000))) << d.stderr_text();
    EXPECT_NE(d.stdout_text().find("zlog.conf has been created.\n"), std::string::npos);
    d.stop();
    const std::string conf = read_file(root.file("zlog.conf"));
    // 380 bytes is the size with the 25-character root spelled out here, so the fixed text is 355
    // bytes and the root counts once. A 15-character temporary root must give 370.
    EXPECT_EQ(conf.size(), 380u - std::string("/home/orangepi/car/master").size() + root.path().size());
    EXPECT_NE(conf.find("my_log.*    \"" + root.path() + "/log/log.log\", 30D; millisecond\n"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(root.file("log").c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(root.file("log/log.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] 使用型号0101)");
    EXPECT_TRUE(std::regex_search(d.log_text(), line)) << d.log_text();
  }
  // The extra line leaves the settings as they were but changes the bytes, so a second start that
  // rewrote the file would fail the comparison below.
  write_file(root.file("zlog.conf"), read_file(root.file("zlog.conf")) + "# edited\n");
  const std::string edited = read_file(root.file("zlog.conf"));
  Daemon again(root.path());
  again.start();
  ASSERT_TRUE(again.wait_for_log("程序初始化成功", milliseconds(5000)));
  again.stop();
  EXPECT_NE(again.stdout_text().find("zlog.conf already exists.\n"), std::string::npos);
  EXPECT_EQ(read_file(root.file("zlog.conf")), edited);
}

TEST(StartupE2E, IdFileWrittenLaterIsPickedUpWithinASecond) {
  TempDir root;
  Daemon d(root.path());
  d.start();
  // Long enough for the daemon to look for the file, miss it and log that it is waiting. The check
  // after it shows that a missing ID doesn't end the process.
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_TRUE(d.running());
  write_file(root.file("Deviceld.txt"), kCar0101);
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.wait_for_log("读取到文件内容: AB0101CDEFGHIJ", milliseconds(3000)));
  // One second for the pick-up plus 300 ms for scheduling and for noticing the log line. The
  // longer 3 s wait above lets a late pick-up fail here, on its time.
  EXPECT_LT(std::chrono::steady_clock::now() - written, milliseconds(1300));
  EXPECT_NE(d.log_text().find("打开失败，等待中..."), std::string::npos);
  d.stop();
}

TEST(StartupE2E, ModelSetUpThenTheWatchdogStopsEvery100ms) {
  TempDir root;
  write_file(root.file("Deviceld.txt"), kCar0101);
  Daemon d(root.path());
  d.start();
  // Six rest writes are one from the set-up and five from the watchdog, which leaves four gaps to
  // measure below.
  ASSERT_TRUE(wait_until(
      [&] {
        int stops = 0;
        for (auto &e : d.trace())
          if (e.op == "pwmWrite" && e.pin == 21 && e.value == 75) stops++;
        return stops >= 6;
      },
      milliseconds(6000)));
  // Read before the stop: the stop on SIGTERM writes the rest state once more.
  const auto trace = d.trace();
  d.stop();

  // The car's set-up: twelve outputs, both hardware channels, rest state.
  ASSERT_GE(trace.size(), 30u);
  EXPECT_EQ(trace[0].op, "pinMode");
  EXPECT_EQ(trace[0].pin, 5);
  std::vector<int64_t> rest_writes;
  for (auto &e : trace)
    if (e.op == "pwmWrite" && e.pin == 21 && e.value == 75) rest_writes.push_back(e.t_ns);
  ASSERT_GE(rest_writes.size(), 6u);
  // The first is the set-up's own rest state; the watchdog's stops follow.
  // Ending an old browser is the last start-up step that leaves a record;
  // the threads start a few milliseconds after it.
  int64_t pkill_ns = 0;
  for (auto &c : parse_fake_calls(read_file(root.file("fake/calls.jsonl"))))
    if (c.tool == "pkill") {
      EXPECT_EQ(c.argv, std::vector<std::string>({"chromium"}));
      pkill_ns = c.t_ns;
    }
  // Zero means no pkill call was recorded, and the delay below would then be measured from
  // nothing.
  ASSERT_NE(pkill_ns, 0);
  const double first_stop_ms = (rest_writes[1] - pkill_ns) / 1e6;
  EXPECT_GT(first_stop_ms, 400);
  EXPECT_LT(first_stop_ms, 800);
  // Starts at 2 because the gap between writes 0 and 1 spans the rest of the start-up, not a
  // watchdog tick.
  for (size_t i = 2; i < rest_writes.size(); ++i) {
    const double gap = (rest_writes[i] - rest_writes[i - 1]) / 1e6;
    EXPECT_GT(gap, 80) << i;
    EXPECT_LT(gap, 250) << i;
  }
}

TEST(StartupE2E, UnknownModelUsesTheAllZeroTopics) {
  TempDir root;
  // Same shape and length as the valid ID, so only the model digits can cause the fallback.
  write_file(root.file("Deviceld.txt"), "AB0999CDEFGHIJ\n");
  Daemon d(root.path());
  d.start();
  ASSERT_TRUE(d.wait_for_log("1:app2dev/00000000000000,2:dev2app/00000000000000,3:00000000000000",
                             milliseconds(5000)))
      << d.log_text();
  d.stop();
}

TEST(StartupE2E, FailedStartUpsExitWith255) {
  // One failing start-up. prepare runs before the Daemon is built, env between construction and
  // start, and an empty expected text skips that check.
  struct Case {
    const char *name;
    std::function<std::string(const TempDir &)> prepare;  // returns the root to use
    std::function<void(Daemon &)> env;
    std::string stderr_text;
    std::string log_text;
  };
  const std::vector<Case> cases = {
      {"root under a regular file",
       [](const TempDir &t) {
         // A path below a regular file can't be opened whatever the user's rights, so this case
         // also fails when the tests run as root.
         write_file(t.file("plain"), "x");
         return t.file("plain/root");
       },
       // The lock comes before the log configuration: nothing is written.
       [](Daemon &) {}, "carmaster.lock: Not a directory", ""},
      {"configuration that does not parse",
       [](const TempDir &t) {
         // An existing configuration is kept, as the first test shows, so this text reaches zlog
         // as written.
         write_file(t.file("zlog.conf"), "[global]\nthis is not zlog\n");
         return t.path();
       },
       [](Daemon &) {}, "zlog init failed", ""},
      {"GPIO set-up fails",
       [](const TempDir &t) { return t.path(); },
       [](Daemon &d) { d.setenv("CARMASTER_SIM_SETUP_FAIL", "1"); }, "", "程序错误代码：3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string root = c.prepare(t);
    Daemon d(root);
    c.env(d);
    d.start();
    // Waits without stopping the daemon: the process has to end by itself.
    const int status = d.wait_exit(milliseconds(10000));
    EXPECT_EQ(exit_code(status), 255);
    if (!c.stderr_text.empty()) {
      EXPECT_NE(d.stderr_text().find(c.stderr_text), std::string::npos) << d.stderr_text();
    }
    if (!c.log_text.empty()) {
      EXPECT_NE(read_file(root + "/log/log.log").find(c.log_text), std::string::npos);
    }
  }
}
