// ctest-labels: threads unit
// Camera page launcher: the page address, the browser start through the
// desktop user's login shell, the relaunch pause after a browser that did
// not last, and the reload of every browser window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fileopen.h"
#include "opensh.h"
#include "seams.h"
#include "settings.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// Pauses the launcher asked for, in milliseconds and in call order. The list outlives each test,
// so SetUp empties it.
std::vector<long> pauses;
// Only notes the pause and returns, so a 30 s wait costs the test nothing.
void record_pause(long ms) { pauses.push_back(ms); }

// Stands in for su: runs the command text with the given positional
// parameters in a plain shell, as the desktop user's login shell would.
const char kSuRunsTheCommand[] = R"(exec /bin/sh -c "$4" "${@:5}")";

// Gives each test a log, a camera host, a device id and a recorded pause. The programs the
// launcher starts are fakes whose calls are kept with their arguments.
class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.open_log();
    root_.env().set("CARMASTER_CAMERA_HOST", "cam.test:8443");
    // A changed environment variable takes effect only through this reload, so each test that sets
    // or unsets one calls it again before launching.
    settings_reload();
    set_id("01010000000001");
    pauses.clear();
    seams.camera_pause = record_pause;
  }
  void TearDown() override { seams_reset(); }

  // The id goes in as data for "%s", so a percent sign in it is harmless to the formatting.
  // snprintf cuts an id that is longer than the buffer and still terminates it.
  static void set_id(const char *id) { std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", id); }

  TestRoot root_;
};

TEST_F(CameraTest, PageAddressIsHostThenTheDeviceId) {
  EXPECT_EQ(camera_page_address(), "https://cam.test:8443?dev=01010000000001");
}

TEST_F(CameraTest, BrowserGetsTheAddressAsOneArgumentThroughTheLoginShell) {
  // Without this script the fake su only records its call, and no browser call would follow.
  root_.fake_script("su", kSuRunsTheCommand);
  EXPECT_EQ(opencamsh(), 0);
  auto su = root_.fake_calls("su");
  ASSERT_EQ(su.size(), 1u);
  ASSERT_GE(su[0].argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(su[0].argv.begin(), su[0].argv.begin() + 3),
            (std::vector<std::string>{"-", "orangepi", "-c"}));
  // The command text is fixed: the address is not in it.
  EXPECT_EQ(su[0].argv[3].find("cam.test"), std::string::npos) << su[0].argv[3];
  // The address comes last, after the command text, as a positional parameter. The shell expands
  // it as data and doesn't parse it as part of the command.
  EXPECT_EQ(su[0].argv.back(), "https://cam.test:8443?dev=01010000000001");
  auto browser = root_.fake_calls("chromium-browser");
  ASSERT_EQ(browser.size(), 1u);
  EXPECT_EQ(browser[0].argv, (std::vector<std::string>{"--use-fake-ui-for-media-stream",
                                                       "https://cam.test:8443?dev=01010000000001"}));
}

// Each id would end a quotation, start a substitution or split into words if it were pasted into
// shell text. The browser must still receive it unchanged within one argument.
TEST_F(CameraTest, DeviceIdWithShellCharactersRunsNothingElse) {
  root_.fake_script("su", kSuRunsTheCommand);
  const char *ids[] = {"x\";reboot;\"", "x';reboot;'", "$(reboot)", "`reboot`", "a b;reboot", "a\\\";reboot #"};
  for (const char *id : ids) {
    SCOPED_TRACE(id);
    set_id(id);
    size_t before = root_.fake_calls().size();
    opencamsh();
    auto calls = root_.fake_calls();
    // Exactly two new calls are allowed, su and the browser. A reboot that got out of the quoting
    // would be a third.
    ASSERT_EQ(calls.size(), before + 2) << "something else ran";
    EXPECT_EQ(calls[before].tool, "su");
    EXPECT_EQ(calls[before + 1].tool, "chromium-browser");
    EXPECT_EQ(calls[before + 1].argv,
              (std::vector<std::string>{"--use-fake-ui-for-media-stream", std::string("https://cam.test:8443?dev=") + id}));
  }
}

TEST_F(CameraTest, DesktopUserIsASetting) {
  root_.env().set("CARMASTER_DESKTOP_USER", "pilot");
  settings_reload();
  opencamsh();
  auto su = root_.fake_calls("su");
  ASSERT_EQ(su.size(), 1u);
  EXPECT_EQ(su[0].argv.at(1), "pilot");
  // gwebcam shows the address inside the quoted command, which is the form the log uses. The
  // arguments su really receives keep the two apart.
  EXPECT_STREQ(gwebcam,
               "su - pilot -c \"chromium-browser --use-fake-ui-for-media-stream "
               "https://cam.test:8443?dev=01010000000001\"");
}

TEST_F(CameraTest, LogsTheBrowserCommandThenOpenCamWhenTheBrowserEnds) {
  opencamsh();
  const std::string log = root_.log_text();
  const std::string command =
      "[DEBUG] su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream "
      "https://cam.test:8443?dev=01010000000001\"\n";
  size_t at = log.find(command);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from the position of the command line also checks the order: the closing message
  // must come after it.
  EXPECT_NE(log.find("[DEBUG] open cam\n", at), std::string::npos) << log;
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
}

TEST_F(CameraTest, MissingCameraHostIsWarned) {
  root_.env().unset("CARMASTER_CAMERA_HOST");
  settings_reload();
  opencamsh();
  EXPECT_NE(root_.log_text().find("[WARN] camera_host is not set"), std::string::npos);
  // The missing host is only warned about; the launch goes ahead all the same.
  EXPECT_EQ(root_.fake_calls("su").size(), 1u);
}

// The fake su returns at once, so each launch counts as one that did not last. The pause doubles
// from 1000 to 16000, and the next step, 32000, is held at 30000.
TEST_F(CameraTest, BrowserThatEndsAtOnceIsRelaunchedWithAGrowingPause) {
  for (int i = 0; i < 8; ++i) opencamsh();
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(root_.fake_calls("su").size(), 8u);
}

TEST_F(CameraTest, BrowserThatRanIsReopenedAtOnceAndResetsThePause) {
  opencamsh();
  opencamsh();
  ASSERT_EQ(pauses, (std::vector<long>{1000, 2000}));
  // The fake su now takes 2.2 s, long enough to count as a browser that ran.
  write_file(root_.fake_dir() + "/su.sleep", "2.2");
  opencamsh();
  EXPECT_EQ(pauses.size(), 2u) << "paused after a browser that ran";
  std::remove((root_.fake_dir() + "/su.sleep").c_str());
  opencamsh();
  // The third pause is 1000 and not 4000: the long run added no pause of its own and set the
  // doubling back to its start.
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 1000}));
}

// ---- reloading -------------------------------------------------------------

class ReloadTest : public CameraTest {
 protected:
  // xdotool's search answers with the given window ids and notes the X
  // authority file it was given; the reload commands note theirs too.
  void windows(const std::string &ids) {
    // The ids are pasted between single quotes in the script, so they must not contain one. An
    // empty list makes the search exit with 1, and printf adds no newline, so the caller supplies
    // the line ends.
    root_.fake_script("xdotool", "echo \"$XAUTHORITY\" >> \"$CARMASTER_FAKE_DIR/xauth\"\n"
                                 "if [ \"$1\" = search ]; then\n"
                                 "  [ -n '" + ids + "' ] || exit 1\n"
                                 "  printf '%s' '" + ids + "'\n"
                                 "fi\n");
  }
  std::vector<FakeCall> reloads() const {
    // The reload children run side by side: ordered by window id.
    std::vector<FakeCall> out;
    for (const FakeCall &c : root_.fake_calls("xdotool"))
      if (!c.argv.empty() && c.argv[0] == "windowactivate") out.push_back(c);
    // Argument 2 is the window id. The comparison is by text, not by number, so an id that is the
    // beginning of a longer one sorts first.
    std::sort(out.begin(), out.end(),
              [](const FakeCall &a, const FakeCall &b) { return a.argv.at(2) < b.argv.at(2); });
    return out;
  }
  // ECHILD means that the process has no child at all; while one is still running, waitpid returns
  // 0 and the caller polls again.
  static bool no_children_left() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  }
};

TEST_F(ReloadTest, EveryBrowserWindowGetsTheReloadKey) {
  windows("62914561\n62914570\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(refresh_cam(), 0);
  // The capture ends as soon as refresh_cam returns, so both lines must be out by then, in the
  // order the search listed the windows.
  const std::string out = testing::internal::GetCapturedStdout();
  auto search = root_.fake_calls("xdotool").at(0);
  EXPECT_EQ(search.argv, (std::vector<std::string>{"search", "--class", "chromium-browser"}));
  // The reload commands may still be running after refresh_cam has returned, so their calls are
  // waited for.
  ASSERT_TRUE(wait_until([&] { return reloads().size() == 2; }, milliseconds(5000)));
  auto r = reloads();
  EXPECT_EQ(r[0].argv, (std::vector<std::string>{"windowactivate", "--sync", "62914561", "key", "Ctrl+r"}));
  EXPECT_EQ(r[1].argv, (std::vector<std::string>{"windowactivate", "--sync", "62914570", "key", "Ctrl+r"}));
  EXPECT_EQ(out,
            "Executing in child process: xdotool windowactivate --sync 62914561 key Ctrl+r\n"
            "Executing in child process: xdotool windowactivate --sync 62914570 key Ctrl+r\n");
  EXPECT_NE(root_.log_text().find("[DEBUG] 刷新成功\n"), std::string::npos);
  // The children are reaped: none stays behind as a zombie.
  EXPECT_TRUE(wait_until(no_children_left, milliseconds(5000)));
}

TEST_F(ReloadTest, NoBrowserWindowReloadsNothingAndStillReportsSuccess) {
  windows("");
  EXPECT_EQ(refresh_cam(), 0);
  EXPECT_EQ(root_.fake_calls("xdotool").size(), 1u);  // the search alone
  EXPECT_NE(root_.log_text().find("[DEBUG] 刷新成功\n"), std::string::npos);
}

TEST_F(ReloadTest, DesktopIsAddressedWithTheXAuthorityFile) {
  const char *saved = getenv("XAUTHORITY");
  // Copied into a string because later changes to the environment may invalidate the pointer from
  // getenv. An unset variable is compared as empty text.
  const std::string before = saved ? saved : "";
  windows("62914561\n");
  struct Case {
    const char *setting;  // nullptr = the built-in value
    const char *expect;
  };
  // The built-in value has to come first: once the variable is set, it stays set for the rest of
  // the loop.
  const Case cases[] = {{nullptr, "/home/orangepi/.Xauthority"}, {"/run/test/xauth", "/run/test/xauth"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expect);
    // The script appends to this file, so it is removed to leave just this round's two lines, one
    // from the search and one from the reload.
    std::remove((root_.fake_dir() + "/xauth").c_str());
    if (c.setting) root_.env().set("CARMASTER_XAUTHORITY_FILE", c.setting);
    settings_reload();
    // Recorded calls add up over the rounds, so the wait below looks for one more than before.
    size_t before_reloads = reloads().size();
    refresh_cam();
    ASSERT_TRUE(wait_until([&] { return reloads().size() == before_reloads + 1; }, milliseconds(5000)));
    ASSERT_TRUE(wait_until(no_children_left, milliseconds(5000)));
    EXPECT_EQ(read_file(root_.fake_dir() + "/xauth"), std::string(c.expect) + "\n" + c.expect + "\n");
  }
  // Only the started programs get it; the daemon's own environment stays.
  const char *now = getenv("XAUTHORITY");
  EXPECT_EQ(now ? now : "", before);
}

// The single line of 40 digits is read as 31 and then 9 characters, and each piece is reloaded as
// a window id of its own. The shorter piece comes first here only because of the sorting in
// reloads().
TEST_F(ReloadTest, LongOutputLinesAreTakenInPiecesOf31Characters) {
  windows(std::string(40, '7') + "\n");
  refresh_cam();
  ASSERT_TRUE(wait_until([&] { return reloads().size() == 2; }, milliseconds(5000)));
  auto r = reloads();
  EXPECT_EQ(r[0].argv.at(2), std::string(9, '7'));
  EXPECT_EQ(r[1].argv.at(2), std::string(31, '7'));
}

}  // namespace
