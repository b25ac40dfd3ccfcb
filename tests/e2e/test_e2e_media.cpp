// ctest-labels: threads e2e
// The real binary with a real broker: audio requests played and answered
// through the broker, browser reloads with and without the token gate, the
// camera page launched through the desktop user's login and relaunched with
// a growing pause, and an idle daemon that keeps no processor busy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "http_server.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

const char kId[] = "AB0101CDEFGHIJ";
const std::string kAppTopic = std::string("app2dev/") + kId;

using testsupport::tone_wav;

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class MediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root_.file("Deviceld.txt"), std::string(kId) + "\n");
    mkdir(fake_dir().c_str(), 0755);
    ASSERT_TRUE(broker_.start());
    broker_.configure(daemon_);
    daemon_.setenv("CARMASTER_CAMERA_HOST", "cam.test");
  }

  std::string fake_dir() const { return root_.file("fake"); }
  void fake_script(const std::string &tool, const std::string &bash) {
    write_file(fake_dir() + "/" + tool + ".sh", bash);
  }
  std::vector<FakeCall> calls(const std::string &tool) const {
    std::vector<FakeCall> out;
    for (const FakeCall &c : parse_fake_calls(read_file(fake_dir() + "/calls.jsonl")))
      if (c.tool == tool) out.push_back(c);
    return out;
  }
  size_t reloads() const {
    size_t n = 0;
    for (const FakeCall &c : calls("xdotool"))
      if (!c.argv.empty() && c.argv[0] == "windowactivate") n++;
    return n;
  }

  // Starts the daemon and waits until it takes commands: connected, and
  // past the window in which it drops messages as stale.
  void start_and_wait_for_commands() {
    daemon_.start();
    ASSERT_TRUE(app_.connect(broker_, "app"));
    ASSERT_TRUE(server_.connect(broker_, "server"));
    ASSERT_TRUE(server_.subscribe(kId));
    ASSERT_TRUE(daemon_.wait_for_log("Connected to broker", milliseconds(20000))) << daemon_.log_text() << daemon_.stderr_text();
    bool taken = wait_until(
        [&] {
          app_.publish(kAppTopic, envelope_json(9999, "{}"));
          return daemon_.wait_for_log("进入设备接收mqtt", milliseconds(300));
        },
        milliseconds(10000));
    ASSERT_TRUE(taken) << daemon_.log_text();
  }

  Message audio_reply(size_t index) {
    Message m;
    bool got = wait_until([&] { return server_.count(kId, has_type(3001)) > index; }, milliseconds(15000));
    EXPECT_TRUE(got) << daemon_.log_text();
    size_t seen = 0;
    for (const Message &msg : server_.messages(kId))
      if (has_type(3001)(msg) && seen++ == index) m = msg;
    return m;
  }

  TempDir root_;
  Broker broker_;
  Daemon daemon_{root_.path()};
  MqttClient app_, server_;
};

TEST_F(MediaE2E, AudioRequestsArePlayedAndAnsweredThroughTheBroker) {
  const bool real = access("/usr/bin/ffplay", X_OK) == 0;
  HttpServer http;
  HttpAnswer wav;
  wav.body = tone_wav(0.3);
  wav.content_type = "audio/wav";
  http.answer("/tone.wav", wav);
  if (real) {
    daemon_.setenv("SDL_AUDIODRIVER", "dummy");
    fake_script("ffplay", "exec /usr/bin/ffplay \"$@\"");
  } else {
    // Without the real player: it reports what the server does not have, and exits 0 as the real one does.
    fake_script("ffplay", "case \"${@: -1}\" in *missing*) echo \"${@: -1}: Server returned 404 Not Found\" >&2;; esac");
  }
  start_and_wait_for_commands();

  const std::string good = http.url("/tone.wav");
  app_.publish(kAppTopic,
               envelope_json(2001, R"({"audioLink":")" + good + R"(","key":"k1","status":0,"volume":0.5})"));
  Message played = audio_reply(0);
  EXPECT_EQ(played.payload, R"({"body":{"type":"audio","audioLink":")" + good +
                                R"(","key":"k1","status":1,"volume":0.5},"head":{"message_type":3001}})");
  auto players = calls("sudo");
  ASSERT_FALSE(players.empty());
  EXPECT_EQ(players.back().argv, (std::vector<std::string>{"ffplay", "-nodisp", "-autoexit", "-loglevel", "error",
                                                           "-af", "volume=0.500000", good}));

  const std::string missing = http.url("/missing.wav");
  app_.publish(kAppTopic, envelope_json(2001, R"({"audioLink":")" + missing + R"(","key":"k2","status":0})"));
  Message failed = audio_reply(1);
  EXPECT_NE(failed.payload.find(R"("audioLink":")" + missing + R"(","key":"k2","status":2,"volume":0.5})"),
            std::string::npos)
      << failed.payload;

  // Status 3 only stores the request.
  size_t players_before = calls("sudo").size();
  app_.publish(kAppTopic, envelope_json(2001, R"({"audioLink":")" + good + R"(","key":"k3","status":3})"));
  ASSERT_TRUE(daemon_.wait_for_log("标志: 3", milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(server_.count(kId, has_type(3001)), 2u);
  EXPECT_EQ(calls("sudo").size(), players_before);
  EXPECT_NE(daemon_.log_text().find("[DEBUG] 进入音频播放"), std::string::npos);
}

TEST_F(MediaE2E, ReloadRequestsWithAndWithoutTheTokenGate) {
  fake_script("xdotool", "if [ \"$1\" = search ]; then printf '71303169\\n71303178\\n'; fi");
  start_and_wait_for_commands();
  const std::string valid_token =
      R"("token":"t-1","token_time":")" + std::to_string(std::time(nullptr) + 3600) + "\"";

  // 2012 needs no token.
  app_.publish(kAppTopic, envelope_json(2012, "{}"));
  ASSERT_TRUE(wait_until([&] { return reloads() == 2; }, milliseconds(5000))) << daemon_.log_text();
  EXPECT_TRUE(daemon_.wait_for_log("刷新成功", milliseconds(2000)));
  EXPECT_TRUE(wait_until([&] { return count(daemon_.log_text(), "[DEBUG] 刷新成功") == 2; }, milliseconds(2000)))
      << daemon_.log_text();

  // Type 2 without a token is refused by the gate.
  app_.publish(kAppTopic, envelope_json(2, "{}"));
  ASSERT_TRUE(daemon_.wait_for_log("验证不通过", milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(reloads(), 2u);

  // With an unexpired token it reloads.
  app_.publish(kAppTopic, envelope_json(2, "{" + valid_token + "}"));
  ASSERT_TRUE(wait_until([&] { return reloads() == 4; }, milliseconds(5000))) << daemon_.log_text();

  // Once the server refuses, type 2 stops reloading; 2012 still does.
  app_.publish(std::string("ser2dev/") + kId, envelope_json(2006, R"({"status":"0"})"));
  ASSERT_TRUE(daemon_.wait_for_log("进入消息为2006验证", milliseconds(5000)));
  size_t refused_before = count(daemon_.log_text(), "验证不通过");
  app_.publish(kAppTopic, envelope_json(2, "{" + valid_token + "}"));
  ASSERT_TRUE(wait_until([&] { return count(daemon_.log_text(), "验证不通过") > refused_before; },
                         milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(reloads(), 4u);
  app_.publish(kAppTopic, envelope_json(2012, "{}"));
  EXPECT_TRUE(wait_until([&] { return reloads() == 6; }, milliseconds(5000))) << daemon_.log_text();
}

TEST_F(MediaE2E, CameraPageOpensAfterTheOldBrowserIsEndedAndRelaunchesWithAGrowingPause) {
  // su ends at once, as when no desktop session is there yet.
  daemon_.start();
  ASSERT_TRUE(wait_until([&] { return calls("su").size() >= 3; }, milliseconds(20000))) << daemon_.log_text() << daemon_.stderr_text();
  auto su = calls("su");
  EXPECT_EQ(su[0].argv.back(), std::string("https://cam.test?dev=") + kId);
  EXPECT_GE(su[1].t_ns - su[0].t_ns, 900000000LL);
  EXPECT_GE(su[2].t_ns - su[1].t_ns, 1900000000LL);
  // The browser left from an earlier run was ended first.
  auto pkill = calls("pkill");
  ASSERT_EQ(pkill.size(), 1u);
  EXPECT_EQ(pkill[0].argv, std::vector<std::string>{"chromium"});
  EXPECT_LT(pkill[0].t_ns, su[0].t_ns);
  // The camera thread's and the launcher's lines.
  const std::string log = daemon_.log_text();
  EXPECT_NE(log.find("[INFO] open cam"), std::string::npos);
  EXPECT_NE(log.find(std::string("[DEBUG] su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream "
                                 "https://cam.test?dev=") +
                     kId + "\""),
            std::string::npos)
      << log;
}

// Processor ticks (user + system) of every thread of a process.
std::map<std::string, long> thread_ticks(pid_t pid) {
  std::map<std::string, long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = read_file(dir + "/" + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(f);
      if (i == 15) break;
    }
    out[e->d_name] = ticks;
  }
  closedir(d);
  return out;
}

TEST_F(MediaE2E, IdleDaemonKeepsNoThreadBusy) {
  start_and_wait_for_commands();
  auto before = thread_ticks(daemon_.pid());
  std::this_thread::sleep_for(milliseconds(3000));
  auto after = thread_ticks(daemon_.pid());
  ASSERT_FALSE(after.empty());
  // A thread polling without a pause would use about 3 s of the 3 s here.
  const long bound = sysconf(_SC_CLK_TCK) * 6 / 10;
  for (const auto &t : after) {
    long used = t.second - (before.count(t.first) ? before[t.first] : 0);
    EXPECT_LE(used, bound) << "thread " << t.first << " used " << used << " clock ticks";
  }
}

}  // namespace
