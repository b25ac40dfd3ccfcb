// ctest-labels: threads e2e
// carctl, the app-side client, against the real daemon and a real broker:
// every subcommand sends exactly the envelope the daemon takes (captured by a
// subscriber of its own), the daemon acts on it, watch reports it, and the
// verifier's verdicts open and close the token gate. Secrets given to carctl
// never appear in what it prints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"
#include "../wifi_fake_nm.h"

extern char **environ;

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

const char kToken[] = "bench-token-Aq7";
const char kExpiry[] = "4102444800";  // 2100-01-01: never expires in a test run
const char kPassphrase[] = "pass phrase 'quoted' $x";

// carctl is built in the same tree as the daemon: <build>/tools/carctl.
std::string carctl_path() {
  std::string bin = CARMASTER_BINARY;
  return bin.substr(0, bin.rfind('/')) + "/tools/carctl";
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

struct Result {
  int code = -1;
  std::string out, err;
};

// One carctl process with the given arguments and CARCTL_* environment
// (nothing else of this process's environment but the sanitizer options).
class Carctl {
 public:
  // to_pipe: standard output goes into a pipe that the test reads
  // (read_line) and closes (close_reader), as `| head -1` does.
  Carctl(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
         bool to_pipe = false) {
    int fds[2] = {-1, -1};
    if (to_pipe && pipe2(fds, O_CLOEXEC) == 0) reader_ = fds[0];
    std::vector<std::string> env_strings;
    for (auto &kv : env) env_strings.push_back(kv.first + "=" + kv.second);
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
      if (const char *v = std::getenv(name)) env_strings.push_back(std::string(name) + "=" + v);
    std::vector<char *> envp;
    for (auto &s : env_strings) envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    const std::string path = carctl_path();
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (reader_ >= 0)
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir_.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir_.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) close(fds[1]);
  }
  ~Carctl() {
    close_reader();
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return read_file(dir_.file("out")); }
  std::string err() const { return read_file(dir_.file("err")); }
  // One line from the pipe (blocking; empty at its end).
  std::string read_line() {
    std::string line;
    char c;
    while (reader_ >= 0 && ::read(reader_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  void close_reader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }
  // For the long-running commands started with -v: true once carctl has
  // its subscriptions in place.
  bool wait_listening() const {
    return wait_until([&] { return read_file(dir_.file("err")).find("carctl: listening on") != std::string::npos; },
                      milliseconds(10000));
  }
  // Waits for the end (SIGKILL after the timeout: code -1).
  Result finish(milliseconds timeout = milliseconds(20000)) {
    Result r;
    if (pid_ <= 0) return r;
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    done_ = true;
    r.code = ended ? exit_code(status) : -1;
    r.out = read_file(dir_.file("out"));
    r.err = read_file(dir_.file("err"));
    return r;
  }
  Result interrupt() {
    if (pid_ > 0 && !done_) ::kill(pid_, SIGINT);
    return finish(milliseconds(10000));
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool done_ = false;
  int reader_ = -1;
};

// A broker with the daemon's three users, a capture client standing in for
// the app side, password and token files for carctl, and the daemon of one
// model in a temporary root.
class CarctlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.start());
    write_secret("app.pw", broker_.password("app"));
    write_secret("server.pw", broker_.password("server"));
    write_secret("token", kToken);
    write_secret("passphrase", kPassphrase);
  }

  void write_secret(const std::string &name, const std::string &text) {
    write_file(files_.file(name), text + "\n");
    chmod(files_.file(name).c_str(), 0600);
  }

  std::map<std::string, std::string> env(const std::string &user = "app") const {
    return {{"CARCTL_HOST", "127.0.0.1"},
            {"CARCTL_PORT", std::to_string(broker_.port())},
            {"CARCTL_USER", user},
            {"CARCTL_PASSWORD_FILE", files_.file(user + ".pw")},
            {"CARCTL_DEVICE", id_},
            {"CARCTL_TOKEN_FILE", files_.file("token")}};
  }

  Result carctl(const std::vector<std::string> &args, const std::string &user = "app") {
    return Carctl(args, env(user)).finish();
  }

  // Starts the daemon of one model in the temporary root and returns once
  // it executes commands.
  void start_daemon(const std::string &id, const std::string &sensors) {
    id_ = id;
    write_file(root_.file("Deviceld.txt"), id + "\n");
    write_file(root_.file("version.conf"), "1.0.0\n");
    write_file(root_.file("thermal"), "45230\n");
    write_file(root_.file("sensors.json"), sensors);
    mkdir(root_.file("nm").c_str(), 0700);
    mkdir(root_.file("fake").c_str(), 0755);
    daemon_.reset(new Daemon(root_.path()));
    broker_.configure(*daemon_, "device");
    daemon_->setenv("CARMASTER_THERMAL_FILE", root_.file("thermal"));
    daemon_->setenv("CARMASTER_SIM_INPUT", root_.file("sensors.json"));
    daemon_->setenv("CARMASTER_NM_CONNECTIONS_DIR", root_.file("nm"));
    daemon_->start();
    ASSERT_NO_FATAL_FAILURE(wait_ready(*daemon_));
  }

  // Returns once the daemon of id_ executes commands: the first seconds
  // after start are dropped, so a harmless download notice is sent until
  // the daemon logs that it took one.
  void wait_ready(Daemon &daemon) {
    const std::string id = id_;
    if (!capture_connected_) {
      ASSERT_TRUE(capture_.connect(broker_, "server"));
      for (const std::string &t : {"app2dev/" + id, "ser2dev/" + id, id}) ASSERT_TRUE(capture_.subscribe(t));
      capture_connected_ = true;
    }
    const bool ready = wait_until(
        [&] {
          capture_.publish("app2dev/" + id, envelope_json(2005, R"({"name":"probe","url":"u"})"));
          return daemon.wait_for_log("Site Name: probe", milliseconds(200));
        },
        milliseconds(15000));
    ASSERT_TRUE(ready) << daemon.log_text();
    capture_.clear();
  }

  std::string trace_text() const { return read_file(daemon_->trace_path()); }
  std::vector<FakeCall> calls(const std::string &tool) const {
    std::vector<FakeCall> out;
    for (auto &c : parse_fake_calls(read_file(root_.file("fake/calls.jsonl"))))
      if (c.tool == tool) out.push_back(c);
    return out;
  }
  // The secrets handed to carctl: none may show in anything it prints.
  void expect_no_secret(const std::string &text) {
    for (const std::string &s : {std::string(kToken), std::string(kPassphrase), broker_.password("app"),
                                 broker_.password("server")})
      EXPECT_EQ(text.find(s), std::string::npos) << "a secret was printed";
  }

  Broker broker_;
  TempDir files_;
  TempDir root_;
  std::string id_ = "AB0101CDEFGHIJ";
  std::unique_ptr<Daemon> daemon_;
  MqttClient capture_;
  bool capture_connected_ = false;
};

// What the daemon shows of a command, looked for in what it wrote after the
// command was sent.
struct Since {
  std::string log, trace;
  size_t xdotool = 0, ffplay = 0, nmcli_connect = 0, reboot = 0;
};

struct Case {
  const char *name;
  std::vector<std::string> args;
  std::string envelope;  // exactly as published on app2dev/<ID>
  int exit;
  std::string printed;   // a line carctl prints (empty: nothing expected)
  std::function<bool(const Since &)> effect;
};

TEST_F(CarctlE2E, EachSubcommandSendsTheEnvelopeTheDaemonActsOn) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      "AB0101CDEFGHIJ", R"({"ina226": {"present": true, "bus_raw": 9600, "current_raw": 0}})"));
  // The Wi-Fi tools: the device is on "home"; "nowhere" is not in the air.
  write_file(root_.file("fake/nmcli.sh"), R"(case "$*" in
  "-t -f ACTIVE,SSID dev wifi") printf 'no:guest\nyes:home\n' ;;
  "-t -f SSID,SIGNAL dev wifi list") printf 'guest:55\nhome:80\nweak:30\n' ;;
  "dev wifi connect home") echo "Device 'wlan0' successfully activated with 'c0ffee'." ;;
  "dev wifi connect "*) echo "Error: No network with SSID '$4' found."; exit 10 ;;
esac
)");
  // Everything the device reports and is sent, as watch prints it.
  Carctl watch({"watch", "--commands", "-v"}, env());
  ASSERT_TRUE(watch.wait_listening());

  const std::string tok = std::string(R"("token":")") + kToken + R"(","token_time":")" + kExpiry + "\"";
  const std::string url = "http://127.0.0.1:9/clip 1.mp3";
  const std::vector<Case> cases = {
      {"drive",
       {"drive", "1", "120", "--token-time", kExpiry},
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":120},"pin_setctrl":{},)" + tok +
           "}}",
       0, "",
       [](const Since &s) {
         return s.log.find("modeTemp:1") != std::string::npos && s.log.find("valTemp:120") != std::string::npos &&
                s.trace.find(R"("op":"pwmWrite","pin":21,"value":65)") != std::string::npos;
       }},
      {"pin",
       {"pin", "23", "1", "--token-time", kExpiry},
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":23,"val":1},)" + tok + "}}", 0, "",
       [](const Since &s) {
         return s.log.find("pinTemp:23") != std::string::npos &&
                s.trace.find(R"("op":"digitalWrite","pin":23,"value":1)") != std::string::npos;
       }},
      {"reload with a token",
       {"reload", "--token-time", kExpiry},
       R"({"head":{"message_type":2},"body":{)" + tok + "}}", 0, "",
       [](const Since &s) { return s.xdotool == 1 && s.log.find("进入刷新") != std::string::npos; }},
      {"reload without a token",
       {"reload", "--no-token"},
       R"({"head":{"message_type":2012},"body":{}})", 0, "",
       [](const Since &s) { return s.xdotool == 1 && count_of(s.log, "刷新成功") == 2; }},
      {"audio",
       {"audio", url, "--key", "k1", "--volume", "0.5", "--wait"},
       R"({"head":{"message_type":2001},"body":{"audioLink":")" + url +
           R"(","key":"k1","status":0,"volume":0.5}})",
       0, "audio played (status 1) key \"k1\" volume 0.5 link " + url + "\n",
       [](const Since &s) { return s.ffplay == 1; }},
      {"wifi scan",
       {"wifi", "scan"},
       R"({"head":{"message_type":2003},"body":{}})", 0, "connected: home\n  80  home\n  55  guest\n",
       [](const Since &s) { return s.log.find("进入查询WiFi") != std::string::npos; }},
      {"wifi change to a network not in the air",
       {"wifi", "change", "nowhere", "--passphrase-file", "PASSPHRASE", "--wait"},
       std::string(R"({"head":{"message_type":2004},"body":{"wifi_ssid":"nowhere","wifi_password":")") +
           "pass phrase 'quoted' $x" + R"("}})",
       4, "wifi status 5 (no network with that SSID) ssid \"home\"\n",
       [](const Since &s) { return s.nmcli_connect == 2; }},
      {"reboot",
       {"reboot"},
       R"({"head":{"message_type":2011},"body":{}})", 0, "",
       [](const Since &s) { return s.reboot == 1 && s.log.find("重启成功") != std::string::npos; }},
      {"rename",
       {"rename", "AB0101NEWID001", "--date", "202401021230"},
       R"({"head":{"message_type":2002},"body":{"id":"AB0101NEWID001","date":"202401021230"}})", 0, "",
       [this](const Since &s) {
         return s.reboot == 1 && read_file(root_.file("Deviceld.txt")) == "AB0101NEWID001" &&
                read_file(root_.file("deviceback/Deviceld.txt.202401021230")) == "AB0101CDEFGHIJ\n";
       }},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    const size_t log0 = daemon_->log_text().size(), trace0 = trace_text().size();
    const size_t xdo0 = calls("xdotool").size(), ff0 = calls("ffplay").size(), reboot0 = calls("reboot").size();
    auto nm_connects = [&] {
      size_t n = 0;
      for (auto &call : calls("nmcli"))
        if (call.argv.size() >= 3 && call.argv[2] == "connect") n++;
      return n;
    };
    const size_t nm0 = nm_connects();

    std::vector<std::string> args = c.args;
    for (auto &a : args)
      if (a == "PASSPHRASE") a = files_.file("passphrase");
    const Result r = carctl(args);
    EXPECT_EQ(r.code, c.exit) << r.err;
    if (!c.printed.empty()) {
      EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    }
    expect_no_secret(r.out + r.err);

    ASSERT_TRUE(capture_.wait_for("app2dev/" + id_, any_message(), milliseconds(10000)));
    const auto sent = capture_.messages("app2dev/" + id_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, c.envelope);
    EXPECT_EQ(sent[0].qos, 0);
    EXPECT_FALSE(sent[0].retain);

    Since s;
    const bool seen = wait_until(
        [&] {
          s.log = daemon_->log_text().substr(log0);
          s.trace = trace_text().substr(trace0);
          s.xdotool = calls("xdotool").size() - xdo0;
          s.ffplay = calls("ffplay").size() - ff0;
          s.reboot = calls("reboot").size() - reboot0;
          s.nmcli_connect = nm_connects() - nm0;
          return c.effect(s);
        },
        milliseconds(10000));
    EXPECT_TRUE(seen) << s.log;
  }

  // The tools got what carctl was given, unchanged.
  const auto ff = calls("ffplay");
  ASSERT_FALSE(ff.empty());
  EXPECT_EQ(ff.back().argv.back(), url);
  EXPECT_NE(std::find(ff.back().argv.begin(), ff.back().argv.end(), "volume=0.500000"), ff.back().argv.end());
  bool passphrase_arrived = false;
  for (auto &call : calls("nmcli"))
    if (call.argv == std::vector<std::string>{"dev", "wifi", "connect", "nowhere", "password", kPassphrase})
      passphrase_arrived = true;
  EXPECT_TRUE(passphrase_arrived);

  // watch saw every command and every answer, one line each, without a
  // token or pass phrase; the heartbeat line carries the measured values.
  // watch is a subscriber of its own and may lag behind the capture client:
  // it is ended once it has shown everything.
  const std::vector<std::string> watched = {
      std::string("AB0101CDEFGHIJ > drive mode 1 val 120 (token until 4102444800)\n"),
      std::string("AB0101CDEFGHIJ > pin 23 val 1 (token until 4102444800)\n"),
      std::string("AB0101CDEFGHIJ > reload (token until 4102444800)\n"),
      std::string("AB0101CDEFGHIJ > reload (no token)\n"),
      "AB0101CDEFGHIJ > audio " + url + " volume 0.5 status 0\n",
      "AB0101CDEFGHIJ audio played (status 1) key \"k1\" volume 0.5 link " + url + "\n",
      std::string("AB0101CDEFGHIJ > wifi scan\n"),
      std::string("AB0101CDEFGHIJ wifi scan: connected \"home\"; \"home\" 80, \"guest\" 55\n"),
      std::string("AB0101CDEFGHIJ > wifi change to \"nowhere\"\n"),
      std::string("AB0101CDEFGHIJ wifi status 5 (no network with that SSID) ssid \"home\"\n"),
      std::string("AB0101CDEFGHIJ > reboot\n"),
      std::string("AB0101CDEFGHIJ > rename to AB0101NEWID001 (backup 202401021230)\n")};
  const bool all_shown = wait_until(
      [&] {
        const std::string out = watch.out();
        for (const std::string &line : watched)
          if (out.find(line) == std::string::npos) return false;
        return out.find(" heartbeat ") != std::string::npos;
      },
      milliseconds(10000));
  EXPECT_TRUE(all_shown) << watch.out();
  const Result w = watch.interrupt();
  EXPECT_EQ(w.code, 0) << w.err;
  expect_no_secret(w.out + w.err);
  for (const std::string &line : watched) EXPECT_EQ(count_of(w.out, line), 1u) << line << "\n" << w.out;
  EXPECT_EQ(count_of(w.out, "AB0101CDEFGHIJ verification request "), 1u) << w.out;
  const std::regex heartbeat(R"((^|\n)\d\d:\d\d:\d\d\.\d{3} AB0101CDEFGHIJ heartbeat 12\.00 V -?\d+\.\d\d A )"
                             R"(cpu 45\.23°C ip [0-9.]+ version 1\.0\.0\n)");
  EXPECT_TRUE(std::regex_search(w.out, heartbeat)) << w.out;
  // Every line starts with the time and the device.
  const std::regex line_shape(R"(\d\d:\d\d:\d\d\.\d{3} AB0101CDEFGHIJ [^\n]+)");
  size_t lines = 0;
  for (size_t at = 0, nl; (nl = w.out.find('\n', at)) != std::string::npos; at = nl + 1, lines++)
    EXPECT_TRUE(std::regex_match(w.out.substr(at, nl - at), line_shape)) << w.out.substr(at, nl - at);
  EXPECT_GE(lines, 14u);
}

TEST_F(CarctlE2E, VerifierVerdictsCloseAndReopenTheGate) {
  // The tank: its angle input at a constant reading, so watch prints the
  // angle once (it shows changes).
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      "AB0202CDEFGHIJ", R"({"ina226": {"present": true, "bus_raw": 9600, "current_raw": 0},)"
                        R"( "ads1115": {"present": true, "raw": [0, 0, 16000, 0]}})"));
  write_secret("token-b", "bench-token-B");
  auto executed = [&] { return count_of(daemon_->log_text(), "modeTemp:2"); };
  auto refused = [&] { return count_of(daemon_->log_text(), "验证不通过"); };
  auto drive = [&](const std::string &token_file) {
    std::map<std::string, std::string> e = env();
    e["CARCTL_TOKEN_FILE"] = files_.file(token_file);
    return Carctl({"drive", "2", "100"}, e).finish();
  };
  auto verification = [&](size_t index, std::string *only_id) {
    return wait_until(
        [&] {
          auto reqs = capture_.messages(id_);
          size_t n = 0;
          for (auto &m : reqs) {
            if (m.payload.find(R"("message_type":3006)") == std::string::npos) continue;
            if (n++ == index) {
              std::smatch match;
              if (std::regex_search(m.payload, match, std::regex(R"re("only_id":"([A-Za-z0-9]{10})")re")))
                *only_id = match[1];
              return !only_id->empty();
            }
          }
          return false;
        },
        milliseconds(10000));
  };
  Carctl watch({"watch", "-v"}, env());
  ASSERT_TRUE(watch.wait_listening());

  // A refusing verifier: the first command runs on the standing verdict,
  // the refusal closes the gate for the next.
  Carctl refuser({"verifier", "--refuse", "--count", "1", "-v"}, env("server"));
  ASSERT_TRUE(refuser.wait_listening());
  ASSERT_EQ(drive("token").code, 0);
  std::string first_id;
  ASSERT_TRUE(verification(0, &first_id));
  const Result r1 = refuser.finish(milliseconds(10000));
  EXPECT_EQ(r1.code, 0) << r1.err;
  EXPECT_NE(r1.out.find("AB0202CDEFGHIJ request " + first_id + ": refused\n"), std::string::npos) << r1.out;
  ASSERT_TRUE(capture_.wait_for("ser2dev/" + id_, has_type(2006), milliseconds(10000)));
  EXPECT_EQ(capture_.messages("ser2dev/" + id_).back().payload,
            R"({"head":{"message_type":2006},"body":{"status":"0","only_id":")" + first_id + R"("}})");
  ASSERT_TRUE(daemon_->wait_for_log("获得验证c错误，禁止使用", milliseconds(10000)));
  EXPECT_EQ(executed(), 1u);
  const size_t refused_before = refused();
  ASSERT_EQ(drive("token").code, 0);
  ASSERT_TRUE(wait_until([&] { return refused() == refused_before + 1; }, milliseconds(10000)));
  EXPECT_EQ(executed(), 1u);

  // A confirming verifier: a new token is refused on the standing verdict,
  // but its request is confirmed, and the next command passes the gate.
  capture_.clear();
  Carctl confirmer({"verifier", "--count", "1", "-v"}, env("server"));
  ASSERT_TRUE(confirmer.wait_listening());
  ASSERT_EQ(drive("token-b").code, 0);
  std::string second_id;
  ASSERT_TRUE(verification(0, &second_id));
  const Result r2 = confirmer.finish(milliseconds(10000));
  EXPECT_EQ(r2.code, 0) << r2.err;
  EXPECT_NE(r2.out.find("AB0202CDEFGHIJ request " + second_id + ": confirmed\n"), std::string::npos) << r2.out;
  ASSERT_TRUE(capture_.wait_for("ser2dev/" + id_, has_type(2006), milliseconds(10000)));
  EXPECT_EQ(capture_.messages("ser2dev/" + id_).back().payload,
            R"({"head":{"message_type":2006},"body":{"status":"1","only_id":")" + second_id + R"("}})");
  ASSERT_TRUE(daemon_->wait_for_log("获得验证正确", milliseconds(10000)));
  EXPECT_EQ(executed(), 1u);
  ASSERT_EQ(drive("token-b").code, 0);
  EXPECT_TRUE(wait_until([&] { return executed() == 2; }, milliseconds(10000))) << daemon_->log_text();

  // The whole exchange above can take less than one 45 ms angle tick, and
  // watch may lag behind the capture client: it is ended once it has shown
  // the second request and an angle, and a heartbeat after the angle. The
  // heartbeat comes every thirtieth tick, behind about thirty equal angle
  // readings on the same connection, none of which may be printed again.
  const bool shown = wait_until(
      [&] {
        const std::string out = watch.out();
        const size_t angle = out.find(" tank angle ");
        return out.find("verification request " + second_id + "\n") != std::string::npos &&
               angle != std::string::npos && out.find(" heartbeat ", angle) != std::string::npos;
      },
      milliseconds(10000));
  EXPECT_TRUE(shown) << watch.out();
  const Result w = watch.interrupt();
  EXPECT_EQ(w.code, 0);
  expect_no_secret(w.out);
  EXPECT_EQ(count_of(w.out, "AB0202CDEFGHIJ verification request " + first_id + "\n"), 1u) << w.out;
  EXPECT_EQ(count_of(w.out, "AB0202CDEFGHIJ verification request " + second_id + "\n"), 1u) << w.out;
  EXPECT_EQ(count_of(w.out, "tank angle "), 1u) << w.out;
  EXPECT_TRUE(std::regex_search(w.out, std::regex(R"(AB0202CDEFGHIJ tank angle \d+\.\d\d deg\n)"))) << w.out;
}

// A TCP peer on 127.0.0.1 that is no broker: it takes each connection and
// closes it at once.
class ClosingPeer {
 public:
  ClosingPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shutdown() below
        close(c);
      }
    });
  }
  ~ClosingPeer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What a script sees when something is wrong: a usage error, a broker that
// is not there or refuses the credentials, a device that does not answer.
TEST_F(CarctlE2E, ExitCodesTellScriptsWhatWentWrong) {
  ClosingPeer closer;
  ASSERT_GT(closer.port(), 0);
  const std::string wrong = "wrong-secret-" + std::to_string(getpid());
  write_file(files_.file("open.pw"), broker_.password("app") + "\n");
  chmod(files_.file("open.pw").c_str(), 0644);
  struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env_changes;  // value "" removes
    int exit;
    std::string err;  // part of the message on standard error
  };
  const std::vector<ExitCase> cases = {
      {"no command", {}, {}, 1, "Usage: carctl"},
      {"unknown command", {"frobnicate"}, {}, 1, "unknown command frobnicate"},
      {"password on the command line", {"--password", wrong, "reboot"}, {}, 1, "never go on the command line"},
      {"option of another command", {"reboot", "--key", "k"}, {}, 1, "does not apply to reboot"},
      {"missing argument", {"drive", "1"}, {}, 1, "expected MODE VAL"},
      // Each number against its own range, the wrong one named.
      {"drive mode above 4", {"drive", "9", "100"}, {}, 1, "drive: MODE must be a whole number 1..4"},
      {"drive mode 0", {"drive", "0", "100"}, {}, 1, "drive: MODE must be a whole number 1..4"},
      {"drive value above 255", {"drive", "1", "999"}, {}, 1, "drive: VAL must be a whole number 0..255, not \"999\""},
      {"drive type", {"drive", "1", "9", "--type", "256"}, {}, 1, "drive: --type must be a whole number 0..255"},
      {"pin value 2", {"pin", "23", "2"}, {}, 1, "pin: VAL must be a whole number 0..1 (0 off, 1 on), not \"2\""},
      {"pin number", {"pin", "x23", "1"}, {}, 1, "pin: PIN must be a whole number 0..255"},
      {"repeat too often", {"drive", "1", "9", "--hold", "1", "--every", "5"}, {}, 1, "--every must be a whole number 10..60000"},
      {"port", {"reboot", "--port", "70000"}, {}, 1, "--port must be a whole number 1..65535, not \"70000\""},
      {"port from the environment", {"reboot"}, {{"CARCTL_PORT", "http"}}, 1, "CARCTL_PORT must be a whole number"},
      {"volume", {"audio", "u", "--volume", "loud"}, {}, 1, "audio: --volume must be a number 0..100"},
      {"count", {"watch", "--count", "0"}, {}, 1, "--count must be a whole number 1..1000000000"},
      {"help for no command", {"help", "nosuch"}, {}, 1, "no help for nosuch"},
      {"-h before a host, as mosquitto_pub has it", {"-h", "127.0.0.1", "reboot"}, {}, 1,
       "the broker host is given with -H (carctl -H 127.0.0.1 ...)"},
      {"CA file that is not there", {"reboot", "--cafile", "/nonexistent/ca.pem"}, {}, 1,
       "cannot read the CA file /nonexistent/ca.pem: No such file or directory"},
      {"a peer that is no broker", {"reboot"}, {{"CARCTL_PORT", std::to_string(closer.port())}}, 2,
       "the connection was closed before the broker answered"},
      {"no device", {"reboot"}, {{"CARCTL_DEVICE", ""}}, 1, "needs the device ID"},
      {"no token", {"drive", "1", "50"}, {{"CARCTL_TOKEN_FILE", ""}}, 1, "needs an access token"},
      {"unreadable password file",
       {"reboot"}, {{"CARCTL_PASSWORD_FILE", "/nonexistent/pw"}}, 1, "cannot read the password file"},
      {"short device ID to rename to", {"rename", "AB01"}, {}, 1, "14 characters"},
      {"nobody listening", {"reboot"}, {{"CARCTL_PORT", std::to_string(free_tcp_port())}}, 2,
       "cannot reach the broker"},
      {"wrong password",
       {"reboot"}, {{"CARCTL_PASSWORD_FILE", ""}, {"CARCTL_PASSWORD", wrong}}, 2, "refused the connection"},
      {"nobody answers", {"wifi", "scan", "--timeout", "0.3"}, {}, 3, "no answer from AB0101CDEFGHIJ"},
      {"nobody answers a change", {"wifi", "change", "office", "--wait", "--timeout", "0.3"},
       {{"CARCTL_WIFI_PASSPHRASE", kPassphrase}}, 3, "no answer from AB0101CDEFGHIJ"},
      {"a password file others can read still works, with a warning",
       {"reboot"}, {{"CARCTL_PASSWORD_FILE", files_.file("open.pw")}}, 0, "can be read by others"},
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env();
    for (auto &kv : c.env_changes) {
      if (kv.second.empty())
        e.erase(kv.first);
      else
        e[kv.first] = kv.second;
    }
    const Result r = Carctl(c.args, e).finish();
    EXPECT_EQ(r.code, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.exit != 0) {
      EXPECT_EQ(r.out, "") << "a failure printed on standard output";
    }
    EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << "a secret was printed";
    expect_no_secret(r.out + r.err);
  }

  // Help for every command, on standard output, exit 0.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--help"}, {"drive", "--help"}, {"pin", "-h"}, {"help", "reload"}, {"audio", "--help"},
           {"wifi", "scan", "--help"}, {"wifi", "--help"}, {"rename", "--help"}, {"reboot", "--help"},
           {"watch", "--help"}, {"verifier", "--help"}}) {
    const Result r = Carctl(args, env()).finish();
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out.rfind("Usage: carctl", 0), 0u) << args[0] << ": " << r.out;
  }
}

// carctl in a pipeline: a reader that leaves ends it at once with status 0
// (`| head -1` after a line, `| grep -m1` before carctl has anything more to
// write), and watch --json gives a script one JSON object per message with
// the secrets left out.
TEST_F(CarctlE2E, PipelinesEndWhenTheReaderLeavesAndReadJsonLines) {
  {
    // Nobody reports on this ID: carctl has nothing to write and still ends.
    Carctl quiet({"watch", "-d", "AB0101NOBODY00", "-v"}, env(), true);
    ASSERT_TRUE(quiet.wait_listening());
    quiet.close_reader();
    const Result r = quiet.finish(milliseconds(5000));
    EXPECT_EQ(r.code, 0) << r.err;
  }
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      "AB0101CDEFGHIJ", R"({"ina226": {"present": true, "bus_raw": 9600, "current_raw": 0}})"));
  {
    Carctl head({"watch"}, env(), true);
    EXPECT_NE(head.read_line().find(" AB0101CDEFGHIJ heartbeat 12.00 V "), std::string::npos);
    head.close_reader();
    const Result r = head.finish(milliseconds(8000));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  write_file(root_.file("fake/nmcli.sh"), R"(case "$*" in
  "dev wifi connect "*) echo "Error: No network with SSID '$4' found."; exit 10 ;;
esac
)");
  Carctl watch({"watch", "--json", "--commands", "-v"}, env());
  ASSERT_TRUE(watch.wait_listening());
  ASSERT_EQ(carctl({"drive", "1", "120", "--token-time", kExpiry}).code, 0);
  ASSERT_EQ(carctl({"wifi", "change", "nowhere", "--passphrase-file", files_.file("passphrase"), "--wait"}).code, 4);
  ASSERT_TRUE(wait_until([&] { return count_of(watch.out(), R"("message_type":1,)") >= 2; }, milliseconds(8000)));
  const Result w = watch.interrupt();
  EXPECT_EQ(w.code, 0) << w.err;
  expect_no_secret(w.out);

  // Every line one object with the same members; the messages by type.
  std::map<std::string, std::string> seen;  // "<topic> <type>" -> payload as printed
  size_t lines = 0;
  for (size_t at = 0, nl; (nl = w.out.find('\n', at)) != std::string::npos; at = nl + 1, lines++) {
    const std::string line = w.out.substr(at, nl - at);
    std::unique_ptr<cJSON, void (*)(cJSON *)> j(cJSON_Parse(line.c_str()), cJSON_Delete);
    ASSERT_TRUE(j && cJSON_IsObject(j.get())) << line;
    const cJSON *time = cJSON_GetObjectItem(j.get(), "time"), *topic = cJSON_GetObjectItem(j.get(), "topic");
    const cJSON *type = cJSON_GetObjectItem(j.get(), "message_type");
    ASSERT_TRUE(cJSON_IsString(time) && cJSON_IsString(topic) && type) << line;
    EXPECT_TRUE(std::regex_match(time->valuestring, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "device")), "AB0101CDEFGHIJ");
    char *payload = cJSON_PrintUnformatted(cJSON_GetObjectItem(j.get(), "payload"));
    ASSERT_NE(payload, nullptr) << line;
    seen[std::string(topic->valuestring) + " " + (cJSON_IsNumber(type) ? std::to_string(type->valueint) : "null")] =
        payload;
    cJSON_free(payload);
  }
  EXPECT_GE(lines, 6u);
  const std::string id = "AB0101CDEFGHIJ";
  EXPECT_EQ(seen["app2dev/" + id + " 3"],
            R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":120},"pin_setctrl":{},)"
            R"("token_time":"4102444800"}})");
  EXPECT_EQ(seen["app2dev/" + id + " 2004"], R"({"head":{"message_type":2004},"body":{"wifi_ssid":"nowhere"}})");
  EXPECT_EQ(seen[id + " 3004"].rfind(R"({"body":{"wifi_status":5,"wifi_ssid":)", 0), 0u) << seen[id + " 3004"];
  EXPECT_TRUE(std::regex_match(seen[id + " 3006"], std::regex(R"re(\{"body":\{"only_id":"[A-Za-z0-9]{10}"\},"head":\{"message_type":3006\}\})re")))
      << seen[id + " 3006"];
  EXPECT_NE(seen["dev2app/" + id + " 1"].find(R"("V":"12.00")"), std::string::npos) << seen["dev2app/" + id + " 1"];
}

// A Wi-Fi change that works is not answered: the device reboots. --wait
// follows it: sent, the device gone, the device back on the new network,
// status 0.
TEST_F(CarctlE2E, WifiChangeWaitSucceedsWhenTheDeviceComesBackAfterItsReboot) {
  TestRoot root;
  wifitest::FakeNm nm{root};
  nm.join({"home", 80, "home-e2e-secret"});
  nm.add_network({"office", 75, kPassphrase});
  id_ = "AB0101WIFIBACK";
  write_file(root.file("Deviceld.txt"), id_ + "\n");
  auto start = [&] {
    std::unique_ptr<Daemon> d(new Daemon(root.path()));
    broker_.configure(*d, "device");
    d->setenv("CARMASTER_NM_CONNECTIONS_DIR", nm.connections_dir());
    d->setenv("CARMASTER_PROBE_HOST", "probe.test");
    d->setenv("CARMASTER_DEFAULT_WIFI_PASSWORD", "97531864");
    d->start();
    return d;
  };
  std::unique_ptr<Daemon> before = start();
  ASSERT_NO_FATAL_FAILURE(wait_ready(*before));

  Carctl change({"wifi", "change", "office", "--passphrase-file", files_.file("passphrase"), "--wait", "-v"}, env());
  // The change works and the device asks for its reboot: the board goes
  // away at once, and carctl notices that its heartbeat stopped.
  ASSERT_TRUE(wait_until([&] { return !root.fake_calls("reboot").empty(); }, milliseconds(20000)))
      << before->log_text();
  before->kill_now();
  ASSERT_TRUE(wait_until([&] { return change.err().find("carctl: device gone") != std::string::npos; },
                         milliseconds(20000)))
      << change.err();
  EXPECT_EQ(nm.active(), "office");
  std::unique_ptr<Daemon> after = start();
  const Result r = change.finish(milliseconds(30000));
  EXPECT_EQ(r.code, 0) << r.err << after->log_text();
  expect_no_secret(r.out + r.err);
  // The start-up check's report (status 1 on "office") when it reached the
  // broker, the heartbeat's word otherwise: it runs before the daemon's
  // session may be up.
  EXPECT_TRUE(r.out == "wifi status 1 (changed, online) ssid \"office\"\n" ||
              std::regex_match(r.out, std::regex(R"(wifi change done: the device is back \(ip [0-9.]+\)\n)")))
      << r.out;
  size_t at = 0;
  for (const char *stage : {"carctl: sent message type 2004 on app2dev/AB0101WIFIBACK\n", "carctl: device gone",
                            "carctl: device back, heartbeat from ip "}) {
    const size_t found = r.err.find(stage, at);
    EXPECT_NE(found, std::string::npos) << stage << " in\n" << r.err;
    if (found != std::string::npos) at = found;
  }
  after->stop();
}

}  // namespace

// A broker that refuses the topic carctl must hear the answer on: carctl
// says so with the broker's reason (status 2) instead of waiting in vain
// and reporting that the device did not answer (status 3).
TEST_F(CarctlE2E, ARefusedSubscriptionEndsWithTheBrokersReason) {
  if (!Broker::can_refuse_subscriptions()) GTEST_SKIP() << "mosquitto's dynamic-security plugin is not installed";
  Broker strict;
  strict.add_user("app", broker_.password("app"));
  strict.refuse_subscription("app", id_);
  ASSERT_TRUE(strict.start());
  auto e = env();
  e["CARCTL_PORT"] = std::to_string(strict.port());
  const Result r = Carctl({"wifi", "scan", "--timeout", "5"}, e).finish();
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("the broker refused the subscription to " + id_ + ": Not authorized"), std::string::npos)
      << r.err;
  expect_no_secret(r.out + r.err);
}
