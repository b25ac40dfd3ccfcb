// ctest-labels: threads unit
// Audio playback: the sound card set-up, the 2001 request handler, the audio
// thread's playback pass with fake and with real players, and the 3001 reply.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audioplay.h"
#include "fileopen.h"
#include "http_server.h"
#include "publish.h"
#include "seams.h"
#include "settings.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// The text SetUp puts into TOPIC3_middle. Tests compare it with the topic of a captured publish,
// so a reply sent anywhere else is noticed.
const char kDeviceId[] = "AB0101CDEFGHIJ";

// Holds its own copies of the topic and payload, so a test can still compare them after the
// publish call has returned.
struct Published {
  std::string topic;
  std::string payload;
};
// Guards the list below: a pass started by start_pass publishes from its own thread while the test
// thread reads or clears.
std::mutex published_mutex;
std::vector<Published> published;

// Stands in for the real publish. The payload is taken by its length rather than up to a
// terminator, so a wrong length shows up in the exact comparisons. Returns 0.
int capture_publish(const char *topic, const char *payload, size_t len) {
  std::lock_guard<std::mutex> lock(published_mutex);
  published.push_back({topic, std::string(payload, len)});
  return 0;
}

// Returns a copy made under the lock, so a publish that comes later does not change what the test
// is looking at.
std::vector<Published> publications() {
  std::lock_guard<std::mutex> lock(published_mutex);
  return published;
}

struct State {
  std::string url, key;
  int status;
  double volume;
};

// Reads all four values under one hold of audio_mutex, so they belong together even while a pass
// or a request is changing them.
State state() {
  MutexLock lock(audio_mutex);
  return {urlbuf, keybuf, audio_status, audio_volume};
}

// Feeds one request body to the handler. The parsed tree is owned here, not by the handler. A
// failed ASSERT leaves only this helper; the calling test goes on.
void receive(const std::string &body_json) {
  JsonPtr body(cJSON_Parse(body_json.c_str()));
  ASSERT_TRUE(body) << body_json;
  audioplay_mqtt_receive(body.get());
}

// Lets cJSON do the escaping, so links with quotes or newlines stay valid JSON: a"b becomes "a\"b"
// with its outer quotes.
std::string quoted(const std::string &s) {
  JsonPtr str(cJSON_CreateString(s.c_str()));
  JsonText text(cJSON_PrintUnformatted(str.get()));
  return text.get();
}

// Builds a body with all four members. The stream writes a double with six significant digits, so
// volumes used here should need no more than that.
std::string request(const std::string &link, const std::string &key, int status, double volume) {
  std::ostringstream o;
  o << "{\"audioLink\":" << quoted(link) << ",\"key\":" << quoted(key) << ",\"status\":" << status
    << ",\"volume\":" << volume << "}";
  return o.str();
}

// The argument list as sudo receives it, without sudo itself. The volume is element 6 and the link
// element 7, the last; tests index by these positions.
std::vector<std::string> player_args(const std::string &volume_arg, const std::string &link) {
  return {"ffplay", "-nodisp", "-autoexit", "-loglevel", "error", "-af", volume_arg, link};
}

using testsupport::tone_wav;

// Gives each test its own root, log and empty publication list. A pass runs either directly on the
// test thread, when a play request is already stored, or on player_, when the test must act while
// it waits or plays.
class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.open_log();
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", kDeviceId);
    {
      std::lock_guard<std::mutex> lock(published_mutex);
      published.clear();
    }
    // From here until seams_reset in TearDown, replies land in the published list.
    seams.publish_sink = capture_publish;
  }
  void TearDown() override {
    if (player_.joinable()) {
      // Let a pass that still waits end, so the thread can be joined.
      receive(request("file:///dev/null", "end", 0, 0.1));
      player_.join();
    }
    // Comes after the join, so that the last reply of a pass ended above still goes to the capture
    // function.
    seams_reset();
  }

  // Runs one playback pass on its own thread, as the audio thread does.
  void start_pass() {
    player_ = std::thread([this] {
      // The kernel's thread id, which names the directory under /proc/self/task; std::thread::id
      // would not do. It is stored before the pass starts, so a nonzero value means the thread is
      // running.
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      audioplay_play_next();
    });
  }
  // Waits for the pass to return. A request with status 0 must have been sent, or the join does
  // not end.
  void finish_pass() { player_.join(); }

  // Processor time (user + system, in clock ticks) used so far by the pass.
  long pass_cpu_ticks() const {
    std::string stat = read_file("/proc/self/task/" + std::to_string(tid_.load()) + "/stat");
    // The second field is the thread name in parentheses, which may itself hold spaces or a ')'.
    // Starting two characters after the last ')' makes the state the first field read.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {  // field 3 is the state
      // Fields 14 and 15 are user and system time. Reading stops at 15, since nothing later is
      // needed.
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    return utime + stime;
  }

  // Looks only at the calls of sudo. The player started through it leaves a record under its own
  // name, and counting both would double each playback.
  std::vector<std::vector<std::string>> player_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const FakeCall &c : root_.fake_calls("sudo")) out.push_back(c.argv);
    return out;
  }

  TestRoot root_;
  std::thread player_;
  // Written by the pass thread and polled by the test thread; 0 until the thread has started.
  std::atomic<pid_t> tid_{0};
};

// ---- the request handler --------------------------------------------------

TEST_F(AudioTest, StartsIdleWithTheDefaultVolume) {
  State s = state();
  // 7 is not the play status 0, so a pass started before the first request waits. The idle thread
  // test relies on this.
  EXPECT_EQ(s.status, 7);
  EXPECT_EQ(s.volume, 0.8);
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.key, "");
}

// A member that is absent or of the wrong type keeps its stored value and does not stop the others
// from being taken. Status is the exception: with neither key nor status in the body it becomes 5.
// So {} turns {U0, k0, 3, 0.4} into {U0, k0, 5, 0.4}, while a status given as text beside a valid
// key leaves the 3.
TEST_F(AudioTest, EachMemberIsTakenOnItsOwnWithExactNames) {
  struct Case {
    const char *name;
    const char *body;
    State expect;
    const char *warning;  // logged, or "" for none
  };
  // Every case starts from the stored request {U0, k0, 3, 0.4}.
  const Case cases[] = {
      {"full request", R"({"audioLink":"U1","key":"k1","status":4,"volume":0.5})", {"U1", "k1", 4, 0.5}, ""},
      {"link under another case", R"({"AudioLink":"U1","key":"k1","status":4,"volume":0.5})",
       {"U0", "k1", 4, 0.5}, "错误：无法解析音频链接字段"},
      {"link not a string", R"({"audioLink":5,"key":"k1","status":4,"volume":0.5})", {"U0", "k1", 4, 0.5},
       "错误：无法解析音频链接字段"},
      {"no key and no status", R"({"audioLink":"U1","volume":0.5})", {"U1", "k0", 5, 0.5},
       "错误：无法解析音频链接"},
      {"no key but a status", R"({"audioLink":"U1","status":6})", {"U1", "k0", 6, 0.4}, "错误：无法解析音频链接"},
      {"Key and Status misspelt", R"({"Key":"k1","Status":4})", {"U0", "k0", 5, 0.4}, "错误：无法解析标志字段"},
      {"status as text", R"({"key":"k1","status":"0"})", {"U0", "k1", 3, 0.4}, "错误：无法解析标志字段"},
      {"volume as text", R"({"key":"k1","volume":"0.9"})", {"U0", "k1", 3, 0.4}, "错误：无法解析声量字段"},
      {"empty body", R"({})", {"U0", "k0", 5, 0.4}, "错误：无法解析声量字段"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the stored request again for each case, so values taken in one case cannot hide a
    // failure in the next.
    receive(R"({"audioLink":"U0","key":"k0","status":3,"volume":0.4})");
    // Measured after the starting request, so that only lines logged for the case itself are
    // searched.
    size_t log_before = root_.log_text().size();
    receive(c.body);
    State s = state();
    EXPECT_EQ(s.url, c.expect.url);
    EXPECT_EQ(s.key, c.expect.key);
    EXPECT_EQ(s.status, c.expect.status);
    EXPECT_EQ(s.volume, c.expect.volume);
    std::string added = root_.log_text().substr(log_before);
    // A named warning only has to be among the new lines, so a body lacking several members may
    // log more of them. An empty name demands that there is no warning at all.
    if (*c.warning) EXPECT_NE(added.find(std::string("[WARN] ") + c.warning), std::string::npos) << added;
    else EXPECT_EQ(added.find("[WARN]"), std::string::npos) << added;
  }
}

TEST_F(AudioTest, LongLinkAndKeyAreCutToTheirBuffers) {
  // The prefix has 17 characters, and 17 + 583 = 600.
  const std::string link = "http://127.0.0.1/" + std::string(583, 'a');  // 600 characters
  const std::string key(300, 'k');
  receive(request(link, key, 3, 0.5));
  State s = state();
  // The first 511 characters of the link and the first 255 of the key remain. state() reads both
  // buffers as C strings, so a terminator has to follow the cut.
  EXPECT_EQ(s.url, link.substr(0, 511));
  EXPECT_EQ(s.key, key.substr(0, 255));
}

TEST_F(AudioTest, RequestIsLoggedWithItsValues) {
  receive(R"({"audioLink":"http://h/a.mp3","key":"k","status":3,"volume":0.25})");
  const std::string log = root_.log_text();
  EXPECT_NE(log.find("[DEBUG] 音频链接: http://h/a.mp3"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] 标志: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] 声量大小: 0.250000"), std::string::npos) << log;
}

// ---- playback with fake players -------------------------------------------

TEST_F(AudioTest, PlaysTheLinkWithTheVolumeAndRepliesOnTheDeviceTopic) {
  receive(request("http://127.0.0.1/clip.mp3", "k1", 0, 0.5));
  // Status 0 is already stored, so the pass does not wait and can run on the test thread.
  audioplay_play_next();
  ASSERT_EQ(player_calls().size(), 1u);
  EXPECT_EQ(player_calls()[0], player_args("volume=0.500000", "http://127.0.0.1/clip.mp3"));
  // The outcome takes the place of the 0, which also uses up the play request.
  EXPECT_EQ(state().status, 1);
  auto pubs = publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, kDeviceId);
  // Compared as whole text, so member order and number format count: the reply carries 0.5 where
  // the player argument has 0.500000.
  EXPECT_EQ(pubs[0].payload,
            R"({"body":{"type":"audio","audioLink":"http://127.0.0.1/clip.mp3","key":"k1","status":1,)"
            R"("volume":0.5},"head":{"message_type":3001}})");
  const std::string log = root_.log_text();
  EXPECT_NE(log.find("[DEBUG] 播放地址: http://127.0.0.1/clip.mp3\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 播放已成功完成 : http://127.0.0.1/clip.mp3 "), std::string::npos);
  EXPECT_NE(log.find(std::string("[DEBUG] ") + pubs[0].payload), std::string::npos);
}

// The player exits 0 even for a clip it could not open; what it reports at
// level "error" tells. Lines of sudo's own are not the player's.
TEST_F(AudioTest, OutcomeFollowsThePlayersStatusAndErrorOutput) {
  struct Case {
    const char *name;
    const char *player_script;  // "" = the player answers 0 and says nothing
    int status;
  };
  // In the scripts "${@: -1}" is the last argument, the link, so the fake error line starts with
  // the link. Exit code and error output are varied separately: either of them alone is enough for
  // status 2.
  const Case cases[] = {
      {"exits 0 and reports nothing", "", 1},
      {"exits 1", "exit 1", 2},
      {"killed by a signal", "kill -TERM $$", 2},
      {"exits 0 after an HTTP error", "echo \"${@: -1}: Server returned 404 Not Found\" >&2", 2},
      {"exits 0 after a refused connection",
       "echo '[tcp @ 0x1] Connection to tcp://127.0.0.1:9 failed: Connection refused' >&2; "
       "echo \"${@: -1}: Connection refused\" >&2",
       2},
      {"only sudo's own warning", "echo 'sudo: unable to resolve host board: Name or service not known' >&2", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case gives a new fake player and an empty call record. The log still
    // goes to root_, which is why the checks after the loop can find lines from several cases
    // there.
    TestRoot root;
    root.fake_script("ffplay", c.player_script);
    {
      std::lock_guard<std::mutex> lock(published_mutex);
      published.clear();
    }
    receive(request("http://127.0.0.1/x.mp3", "k", 0, 0.8));
    audioplay_play_next();
    EXPECT_EQ(root.fake_calls("ffplay").size(), 1u);
    EXPECT_EQ(state().status, c.status);
    auto pubs = publications();
    ASSERT_EQ(pubs.size(), 1u);
    // The comma after the number keeps a longer number that starts with the same digit from
    // matching.
    EXPECT_NE(pubs[0].payload.find("\"status\":" + std::to_string(c.status) + ","), std::string::npos);
  }
  const std::string log = root_.log_text();
  EXPECT_NE(log.find("[WARN] 播放失败或中断: http://127.0.0.1/x.mp3 "), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] ffplay: http://127.0.0.1/x.mp3: Server returned 404 Not Found\n"), std::string::npos);
}

// The player runs as root: only http:// and https:// links reach it.
TEST_F(AudioTest, LinksOtherThanHttpAreRefusedWithoutStartingThePlayer) {
  for (const char *link : {"-version", "-i /etc/shadow", "/etc/shadow", "file:///etc/shadow", "/dev/snd/pcmC0D0c",
                           "rtsp://127.0.0.1/x", "ftp://127.0.0.1/x.mp3", " http://127.0.0.1/x.mp3", "httpx://h/",
                           "http:/127.0.0.1/x", ""}) {
    SCOPED_TRACE(link);
    {
      std::lock_guard<std::mutex> lock(published_mutex);
      published.clear();
    }
    // The search below starts here, so a warning logged for an earlier link cannot satisfy it.
    const size_t log_before = root_.log_text().size();
    receive(request(link, "k", 0, 0.8));
    audioplay_play_next();
    // A refused link is still answered: status 2 and exactly one reply, as for a playback that
    // failed.
    EXPECT_EQ(state().status, 2);
    ASSERT_EQ(publications().size(), 1u);
    EXPECT_NE(root_.log_text().find(std::string("[WARN] 只播放 http:// 或 https:// 链接: ") + link + "\n", log_before),
              std::string::npos);
  }
  // Checked once after the loop, so it covers all the refused links: neither sudo nor a player was
  // started.
  EXPECT_TRUE(root_.fake_calls().empty());
  for (const char *link : {"http://127.0.0.1/x.mp3", "https://127.0.0.1/x.mp3"}) EXPECT_TRUE(audioplay_link_allowed(link));
}

TEST_F(AudioTest, PlayerThatCannotStartIsAFailedPlayback) {
  // With PATH pointing at an empty directory the lookup of sudo itself fails, so no process
  // reports an exit status.
  TempDir empty;  // no sudo, no prober on PATH
  root_.env().set("PATH", empty.path());
  receive(request("http://127.0.0.1/x.mp3", "k", 0, 0.8));
  audioplay_play_next();
  EXPECT_EQ(state().status, 2);
  const std::string log = root_.log_text();
  size_t error = log.find("[ERROR] 播放失败\n");
  ASSERT_NE(error, std::string::npos) << log;
  // The search starts at the error line, which fixes the order: first the failed start, then the
  // failed playback.
  EXPECT_NE(log.find("[WARN] 播放失败或中断: http://127.0.0.1/x.mp3 ", error), std::string::npos) << log;
  ASSERT_EQ(publications().size(), 1u);
}

TEST_F(AudioTest, LinkWithShellCharactersReachesThePlayerUnchanged) {
  root_.fake_script("ffplay", "");
  const std::string link = "http://127.0.0.1/a b'c\"d;reboot;$(reboot)`reboot`$HOME|pkill x&&nmcli\n.mp3";
  receive(request(link, "k", 0, 0.8));
  audioplay_play_next();
  ASSERT_EQ(player_calls().size(), 1u);
  // One list element equals the whole link, so it was neither split at the space or newline nor
  // expanded.
  EXPECT_EQ(player_calls()[0].back(), link);
  // Nothing but sudo and the player ran.
  for (const FakeCall &c : root_.fake_calls()) EXPECT_TRUE(c.tool == "sudo" || c.tool == "ffplay") << c.tool;
  EXPECT_EQ(state().status, 1);
}

TEST_F(AudioTest, RequestWithoutPlayStatusPlaysNothingAndSendsNoReply) {
  start_pass();
  receive(request("http://127.0.0.1/x.mp3", "k", 3, 0.8));
  // That nothing happens cannot be waited for, so the pass gets 300 ms in which it could wrongly
  // start a player. It is still waiting when the test ends, and TearDown releases it.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(root_.fake_calls().empty());
  EXPECT_TRUE(publications().empty());
  EXPECT_EQ(state().status, 3);
}

TEST_F(AudioTest, KeylessPlayRequestRepliesWithThePreviousKey) {
  receive(request("http://127.0.0.1/one.mp3", "first", 3, 0.8));
  // Brings a new link but neither key nor status: the link is stored, "first" stays as the key and
  // the status becomes 5. The next body holds only status 0, which plays the stored link under the
  // old key.
  receive(R"({"audioLink":"http://127.0.0.1/two.mp3"})");
  EXPECT_EQ(state().status, 5);
  receive(R"({"status":0})");
  audioplay_play_next();
  auto pubs = publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_NE(pubs[0].payload.find(R"("audioLink":"http://127.0.0.1/two.mp3","key":"first","status":1)"),
            std::string::npos)
      << pubs[0].payload;
}

TEST_F(AudioTest, RequestDuringPlaybackIsNotPlayedButShowsInTheReply) {
  // Keeps the fake player running for 0.8 s, the time in which the second request has to arrive.
  write_file(root_.fake_dir() + "/ffplay.sleep", "0.8");
  receive(request("http://127.0.0.1/first.mp3", "k1", 0, 0.5));
  start_pass();
  // The player's call is on record, so its arguments are settled. A second request sent earlier
  // could replace the first before it was read, and the test would then see the wrong link played.
  ASSERT_TRUE(wait_until([&] { return root_.fake_calls("ffplay").size() == 1; }, milliseconds(5000)));
  receive(request("http://127.0.0.1/second.mp3", "k2", 0, 0.3));
  finish_pass();
  ASSERT_EQ(player_calls().size(), 1u);
  EXPECT_EQ(player_calls()[0].back(), "http://127.0.0.1/first.mp3");
  EXPECT_EQ(player_calls()[0][6], "volume=0.500000");
  auto pubs = publications();
  ASSERT_EQ(pubs.size(), 1u);
  // The reply is built from the values stored when playback ends, so it names the second link, key
  // and volume although the first clip was played.
  EXPECT_EQ(pubs[0].payload,
            R"({"body":{"type":"audio","audioLink":"http://127.0.0.1/second.mp3","key":"k2","status":1,)"
            R"("volume":0.3},"head":{"message_type":3001}})");
  // The outcome overwrote the second request's 0: the next pass waits.
  EXPECT_EQ(state().status, 1);
}

TEST_F(AudioTest, IdleAudioThreadUsesNoProcessorAndWakesForARequest) {
  start_pass();
  // Until the thread has stored its id, the path under /proc would be built with 0.
  ASSERT_TRUE(wait_until([&] { return tid_.load() != 0; }, milliseconds(2000)));
  // Leaves the cost of starting the thread out of the measurement.
  std::this_thread::sleep_for(milliseconds(100));
  long before = pass_cpu_ticks();
  std::this_thread::sleep_for(milliseconds(3000));
  // The limit below is a fifth of a second: with 100 ticks per second, 20 ticks over the 3 s of
  // waiting.
  long used = pass_cpu_ticks() - before;
  // A thread that re-reads the status in a loop would use about 3 s here.
  EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 5) << "clock ticks used while idle: " << used;
  receive(request("http://127.0.0.1/x.mp3", "k", 0, 0.8));
  finish_pass();
  EXPECT_EQ(player_calls().size(), 1u);
  EXPECT_EQ(publications().size(), 1u);
}

TEST_F(AudioTest, PlayerArgumentsFormatTheVolumeWithSixDecimals) {
  // The value is rounded, not cut: 0.123456789 gives 0.123457. It is not limited to a range
  // either, as -2 comes through unchanged.
  const std::pair<double, const char *> cases[] = {
      {0.8, "volume=0.800000"}, {1, "volume=1.000000"}, {0.123456789, "volume=0.123457"}, {-2, "volume=-2.000000"}};
  for (const auto &c : cases) {
    std::vector<std::string> expect = player_args(c.second, "L");
    // player_args leaves out sudo, while audioplay_player_argv returns the full command beginning
    // with it.
    expect.insert(expect.begin(), "sudo");
    EXPECT_EQ(audioplay_player_argv("L", c.first), expect);
  }
}

// ---- the sound card set-up -------------------------------------------------

TEST_F(AudioTest, SoundCardSetUpReportsRawWaitStatuses) {
  struct Case {
    int source_rc, sink_rc;
    std::vector<std::string> logged, not_logged;
  };
  // A raw wait status holds the exit code in its second byte, so exit 1 is logged as 256, 2 as 512
  // and 3 as 768. The success line needs both commands to return 0, and a failed first command
  // does not keep the second from running.
  const Case cases[] = {
      {0, 0, {"[DEBUG] 命令执行成功！"}, {"[WARN]"}},
      {1, 0, {"[WARN] 麦命令执行失败，返回状态码: 256"}, {"喇叭命令", "命令执行成功"}},
      {0, 2, {"[WARN] 喇叭命令执行失败，返回状态码: 512"}, {"麦命令", "命令执行成功"}},
      {3, 1, {"[WARN] 麦命令执行失败，返回状态码: 768", "[WARN] 喇叭命令执行失败，返回状态码: 256"}, {"命令执行成功"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.source_rc) + "/" + std::to_string(c.sink_rc));
    TestRoot root;
    // Shortens the pause from 3 s to 0.3 s. The reload below makes the changed environment take
    // effect.
    root.env().set("CARMASTER_PAUSE_SCALE", "0.1");
    settings_reload();
    // The second argument of pactl is the module name, so one fake can return a different exit
    // code for each of the two commands.
    root.fake_script("pactl", "case \"$2\" in module-alsa-source) exit " + std::to_string(c.source_rc) +
                                  ";; *) exit " + std::to_string(c.sink_rc) + ";; esac");
    size_t log_before = root_.log_text().size();
    audio_Init();
    std::string added = root_.log_text().substr(log_before);
    for (const std::string &t : c.logged) EXPECT_NE(added.find(t), std::string::npos) << t << "\n" << added;
    for (const std::string &t : c.not_logged) EXPECT_EQ(added.find(t), std::string::npos) << t << "\n" << added;
    auto calls = root.fake_calls();
    // Each command leaves two records, so 1 is the first pactl and 2 the second sudo; the pause is
    // measured between these two.
    ASSERT_EQ(calls.size(), 4u);  // sudo, pactl, sudo, pactl
    EXPECT_EQ(calls[0].tool, "sudo");
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"pactl", "load-module", "module-alsa-source", "device=hw:2,0"}));
    EXPECT_EQ(calls[2].tool, "sudo");
    EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"pactl", "load-module", "module-alsa-sink", "device=hw:2,0"}));
    // The 3 s pause (scaled to 300 ms here) lies between the two commands.
    EXPECT_GE(calls[2].t_ns - calls[1].t_ns, 300000000LL);
  }
}

// ---- playback with the real player ------------------------------------------

class RealPlayerTest : public AudioTest {
 protected:
  void SetUp() override {
    // A skip here leaves before the base SetUp has run. TearDown still runs, and copes because no
    // pass was started.
    if (access("/usr/bin/ffplay", X_OK) != 0) GTEST_SKIP() << "ffplay not installed (scripts/setup installs ffmpeg)";
    AudioTest::SetUp();
    // The dummy driver needs no sound card. The script below gives the full path of the player,
    // since a bare ffplay would find the fake again.
    root_.env().set("SDL_AUDIODRIVER", "dummy");
    // The fake records the call, then hands over to the real player.
    root_.fake_script("ffplay", "exec /usr/bin/ffplay \"$@\"");
    HttpAnswer wav;
    // A clip of 0.3 s keeps the test short, as the player only ends once it has played it.
    wav.body = tone_wav(0.3);
    wav.content_type = "audio/wav";
    http_.answer("/tone.wav", wav);
  }
  // Requests the server saw for a path.
  size_t fetches(const std::string &path) const {
    size_t n = 0;
    for (const HttpRequest &r : http_.requests()) n += r.path == path;
    return n;
  }
  // Answers until the fixture is destroyed, which comes after TearDown has joined a running pass.
  HttpServer http_;
};

TEST_F(RealPlayerTest, PlaysAServedClipWithOneFetchAndRepliesPlayed) {
  const std::string link = http_.url("/tone.wav");
  receive(request(link, "k1", 0, 0.5));
  audioplay_play_next();
  ASSERT_EQ(player_calls().size(), 1u);
  EXPECT_EQ(player_calls()[0], player_args("volume=0.500000", link));
  // A single fetch shows that the link is not tried out separately before the player opens it.
  EXPECT_EQ(fetches("/tone.wav"), 1u);
  auto pubs = publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, kDeviceId);
  EXPECT_EQ(pubs[0].payload, R"({"body":{"type":"audio","audioLink":")" + link +
                                 R"(","key":"k1","status":1,"volume":0.5},"head":{"message_type":3001}})");
}

// The real player exits 0 for each of these; its error output tells.
TEST_F(RealPlayerTest, BrokenLinksAreReportedFailedFromThePlayersOwnRun) {
  // Two ways to fail: a path for which the server was given no answer, and a port where nothing
  // listens.
  const std::string links[] = {http_.url("/missing.wav"),
                               "http://127.0.0.1:" + std::to_string(closed_port()) + "/tone.wav"};
  for (const std::string &link : links) {
    SCOPED_TRACE(link);
    {
      std::lock_guard<std::mutex> lock(published_mutex);
      published.clear();
    }
    receive(request(link, "k", 0, 0.5));
    audioplay_play_next();
    auto pubs = publications();
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_NE(pubs[0].payload.find("\"status\":2,"), std::string::npos) << pubs[0].payload;
  }
  // Both links have an allowed scheme, so the player ran for each and the failures come from its
  // runs, not from the link check.
  EXPECT_EQ(player_calls().size(), 2u);
  EXPECT_EQ(fetches("/missing.wav"), 1u);
}

}  // namespace
