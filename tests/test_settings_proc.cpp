// Settings (file, environment overrides, pause scale) and the program
// runner that every external tool goes through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>

#include "proc.h"
#include "settings.h"
#include "test_support.h"

using namespace testsupport;

// Checks how a setting is resolved and how external programs are started and their results
// reported. A setting comes from its environment variable first, then from the file under the
// root, then from the caller's default, and the tests call settings_reload() after changing either
// source. The program tests put fake tools in place of the real ones and look at the arguments,
// the output and the wait status.
TEST(Settings, FileValuesEnvironmentOverridesAndDefaults) {
  TestRoot root;
  write_file(root.file("carmaster.conf"),
             "# broker\n"
             "broker_host = broker.example\n"
             "  broker_port=2883  \n"
             "camera_host = \"cam host\"\n"
             "not a setting line\n"
             "config_timeout_s = 12x\n");
  root.env().set("CARMASTER_BROKER_HOST", "127.0.0.1");
  // An inherited variable would hide the file's 2883.
  root.env().unset("CARMASTER_BROKER_PORT");
  settings_reload();
  EXPECT_EQ(install_root(), root.path());
  EXPECT_EQ(root_path("Deviceld.txt"), root.file("Deviceld.txt"));
  EXPECT_EQ(setting("broker_host", "localhost"), "127.0.0.1");
  EXPECT_EQ(setting_long("broker_port", 1883), 2883);
  // The surrounding quotes are removed and the space inside them is kept.
  EXPECT_EQ(setting("camera_host"), "cam host");
  EXPECT_EQ(setting_long("config_timeout_s", 5), 5);  // not a number: the default
  EXPECT_EQ(setting("probe_host", "none"), "none");
  EXPECT_FALSE(setting_present("probe_host"));
  EXPECT_TRUE(setting_present("camera_host"));
}

TEST(Settings, DefaultRootAndExposedFile) {
  {
    // Kept in its own block so that it is gone before TestRoot sets up its environment.
    ScopedEnv env;
    env.unset("CARMASTER_ROOT");
    settings_reload();
    EXPECT_EQ(install_root(), "/home/orangepi/car/master");
  }
  TestRoot root;
  write_file(root.file("carmaster.conf"), "broker_password = x\n");
  settings_reload();
  chmod(root.file("carmaster.conf").c_str(), 0600);
  EXPECT_FALSE(settings_file_exposed());
  // Group read permission is enough to count as exposed while the file holds a password.
  chmod(root.file("carmaster.conf").c_str(), 0640);
  EXPECT_TRUE(settings_file_exposed());
  write_file(root.file("carmaster.conf"), "broker_host = h\n");  // nothing secret in it
  settings_reload();
  EXPECT_FALSE(settings_file_exposed());
}

TEST(Settings, PauseScaleOnlyShortensAndOnlyWhenSane) {
  TestRoot root;
  // A factor above 1 is cut to 1, so pauses cannot grow; zero, negative values, NaN and text fall
  // back to 1.
  const std::vector<std::pair<const char *, double>> cases = {
      {"0.01", 0.01}, {"1", 1.0}, {"5", 1.0}, {"0", 1.0}, {"-1", 1.0}, {"abc", 1.0}, {"nan", 1.0}};
  for (auto &c : cases) {
    root.env().set("CARMASTER_PAUSE_SCALE", c.first);
    settings_reload();
    EXPECT_DOUBLE_EQ(pause_scale(), c.second) << c.first;
  }
  root.env().set("CARMASTER_PAUSE_SCALE", "0.01");
  settings_reload();
  auto t0 = std::chrono::steady_clock::now();
  // 5000 ms times 0.01 is 50 ms, the lower bound below. The upper bound leaves room for a busy
  // machine but stays well under the unscaled pause.
  fixed_pause_ms(5000);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST(Programs, ArgumentsArriveAsTheyAreWhateverTheyHold) {
  TestRoot root;
  // A shell would split, expand or drop each of these, so getting them back unchanged shows that
  // none interpreted them.
  const std::vector<std::string> tricky = {"my wifi; reboot", "$(touch /tmp/x)", "a\nb", "'\"", ""};
  std::vector<std::string> argv = {"nmcli"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  root.fake_answer("nmcli", "line one\nline two\n", 3);
  std::string out;
  const int status = run_program_output(argv, &out);
  // WEXITSTATUS has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(out, "line one\nline two\n");
  auto calls = root.fake_calls("nmcli");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, tricky);

  EXPECT_EQ(WEXITSTATUS(run_program({"pkill", "chromium"})), 0);
  EXPECT_EQ(run_program({"no-such-program-here"}), -1);
  EXPECT_EQ(run_program({}), -1);
}

TEST(Programs, ExitCodeReadsAWaitStatusAsAShellWould) {
  TestRoot root;
  root.fake_answer("nmcli", "", 3);
  // $$ is the script's own process id, so it dies by signal: 128 + 15 gives 143.
  root.fake_script("iwgetid", "kill -TERM $$\n");
  const struct {
    const char *what;
    std::vector<std::string> argv;
    int code;
  } cases[] = {
      {"success", {"pkill"}, 0},
      {"exit status", {"nmcli"}, 3},
      {"killed by SIGTERM", {"iwgetid"}, 128 + SIGTERM},
      {"never started", {"no-such-program-here"}, 127},
  };
  for (const auto &c : cases) EXPECT_EQ(exit_code_of(run_program(c.argv)), c.code) << c.what;
}

TEST(Programs, OutputIsCappedButTheProgramStillEnds) {
  TestRoot root;
  // 20000 lines of 41 bytes are 820000 bytes, more than a pipe holds by default, so a runner that
  // stopped reading at the cap would leave the program blocked on its writes.
  root.fake_script("nmcli", "for ((i = 0; i < 20000; i++)); do echo 0123456789012345678901234567890123456789; done\n");
  std::string out;
  const int status = run_program_output({"nmcli"}, &out, 1000);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(out.size(), 1000u);
}
