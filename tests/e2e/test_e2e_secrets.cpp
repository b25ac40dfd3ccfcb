// ctest-labels: threads e2e
// Secrets and injection, end to end: the daemon runs with distinctive
// secrets (broker password, access tokens, Wi-Fi pass phrases, the default
// network's pass phrase, a stored profile's pass phrase) and is handed
// hostile texts (";", "$()", back-quotes, quotes, a newline, "--option"
// look-alikes) in every field that reaches a tool or a file: SSID, pass
// phrase, URL, date, device ID, and the SSID of the network it is on.
// Afterwards no secret is in its log or its standard streams, every fake
// tool got each text as one unchanged argument, and nothing else ran.
//
// Secrets are checked for absence without ever being printed: a failure
// names the secret by its role, never by its value.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fault_support.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using namespace faults;
using namespace std::chrono_literals;

namespace {

std::string random_word(size_t n, unsigned seed) {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlnum[rng() % (sizeof kAlnum - 1)];
  return s;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The text with every secret replaced by its role, fit to be shown.
std::string redacted(std::string text, const std::map<std::string, std::string> &secrets) {
  for (const auto &s : secrets)
    for (size_t at = text.find(s.second); at != std::string::npos; at = text.find(s.second, at))
      text.replace(at, s.second.size(), "<" + s.first + ">");
  return text;
}

bool has_call(const std::vector<FakeCall> &calls, const std::string &tool, const std::vector<std::string> &argv) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const FakeCall &c) { return c.tool == tool && c.argv == argv; });
}

}  // namespace

TEST(Secrets, NoSecretLeaksAndEveryHostileTextStaysOneArgument) {
  const unsigned seed = static_cast<unsigned>(monotonic_ns());
  // The secrets, by role.
  std::map<std::string, std::string> secrets = {
      {"broker password", "brk-" + random_word(20, seed)},
      {"first token", "tok1-" + random_word(24, seed + 1)},
      {"second token", "tok2-" + random_word(24, seed + 2)},
      {"requested pass phrase", "wifi-" + random_word(16, seed + 3)},
      {"second pass phrase", "wifi2-" + random_word(16, seed + 4)},
      {"stored profile's pass phrase", "psk-" + random_word(16, seed + 5)},
      {"default pass phrase", "9" + std::to_string(1000000 + seed % 8999999)},
  };
  // Hostile texts; the pass phrases carry their secrets inside them.
  const std::string hostile = ";$(reboot)`reboot`\"'\n--help";
  const std::string current_ssid = "home $(reboot) `reboot` \"net\" 'x'";
  const std::string ssid1 = "evil;net" + hostile;
  const std::string pass1 = secrets["requested pass phrase"] + hostile;
  const std::string ssid2 = "--terse";
  const std::string pass2 = "-p " + secrets["second pass phrase"] + " '\"$HOME";
  const std::string url = "http://127.0.0.1:9/a b" + hostile + ".mp3";
  const std::string new_id = "AB0101$(id)`;'";  // 14 characters
  const std::string date = "2024;$(reboot)`id`\"'\n--0501";
  ASSERT_EQ(new_id.size(), 14u);

  TempDir root, nm;
  const std::string kId = "AB0101SECRET01";
  write_file(root.file("Deviceld.txt"), kId + "\n");
  // NetworkManager's profile of the network the board is on, named after it.
  write_file(nm.file(current_ssid + ".nmconnection"),
             "[wifi]\nssid=" + current_ssid + "\n[wifi-security]\npsk=" + secrets["stored profile's pass phrase"] + "\n");

  Broker broker;
  broker.add_user("device", secrets["broker password"]);
  ASSERT_TRUE(broker.start());
  Daemon daemon(root.path());
  broker.configure(daemon);
  daemon.setenv("CARMASTER_DEFAULT_WIFI_PASSWORD", secrets["default pass phrase"]);
  daemon.setenv("CARMASTER_NM_CONNECTIONS_DIR", nm.path());
  daemon.setenv("CARMASTER_PROBE_HOST", "127.0.0.1");
  daemon.setenv("CARMASTER_CAMERA_HOST", "127.0.0.1:9/cam");

  // The tools' scenario (bash builtins only: PATH holds nothing but the
  // fakes): the board is on current_ssid; a connection to
  // ssid1 fails for its pass phrase, every other one works and makes its
  // network the active one; ping answers until the test says otherwise.
  const std::string fake = root.file("fake");
  mkdir(fake.c_str(), 0755);
  write_file(fake + "/current", current_ssid);
  write_file(fake + "/fail_ssid", ssid1);
  write_file(fake + "/ping.rc", "0");
  write_file(fake + "/iwgetid.sh", "printf '%s\\n' \"$(<\"$CARMASTER_FAKE_DIR/current\")\"\n");
  write_file(fake + "/nmcli.sh",
             "d=\"$CARMASTER_FAKE_DIR\"\n"
             "if [ \"$1\" = -t ] && [ \"$3\" = ACTIVE,SSID ]; then printf 'yes:%s\\n' \"$(<\"$d/current\")\"; exit 0; fi\n"
             "if [ \"$3\" = connect ]; then\n"
             "  if [ \"$4\" = \"$(<\"$d/fail_ssid\")\" ]; then\n"
             "    echo 'Error: Connection activation failed: Secrets were required, but not provided.'; exit 4\n"
             "  fi\n"
             "  printf '%s' \"$4\" > \"$d/current\"\n"
             "  echo \"Device 'wlan0' successfully activated with 'uuid'.\"; exit 0\n"
             "fi\n"
             "exit 0\n");

  MqttClient app, server;
  ASSERT_TRUE(app.connect(broker, "app"));
  ASSERT_TRUE(server.connect(broker, "server"));
  ASSERT_TRUE(server.subscribe(kId));
  FileTail log(root.file("log/log.log"));
  daemon.start();
  ASSERT_TRUE(wait_ready(app, "app2dev/" + kId, log)) << "the daemon never took a command";
  const std::string topic = "app2dev/" + kId;
  const int64_t soon = std::time(nullptr) + 3600;

  // Gated commands with the two tokens.
  ASSERT_TRUE(app.publish(topic, pin_command(5, 1, token_members(secrets["first token"], soon))));
  ASSERT_TRUE(app.publish(topic, motion(1, 120, token_members(secrets["second token"], soon))));
  ASSERT_TRUE(app.publish(topic, envelope_json(2, "{" + token_members(secrets["first token"], soon) + "}")));
  ASSERT_TRUE(server.wait_for(kId, has_type(3006), 5s)) << "no verification request";

  // The Wi-Fi changes: a wrong pass phrase (status 6), then a network
  // without internet (back to the default network, status 8).
  ASSERT_TRUE(app.publish(topic, envelope_json(2004, "{\"wifi_ssid\":" + json_string(ssid1) +
                                                         ",\"wifi_password\":" + json_string(pass1) + "}")));
  ASSERT_TRUE(server.wait_for(kId, [](const Message &m) { return m.payload.find("\"wifi_status\":6") != std::string::npos; }, 15s))
      << "no status 6; log:\n" << redacted(read_file(root.file("log/log.log")), secrets).substr(0, 20000);
  write_file(fake + "/ping.rc", "1");  // the next network has no internet
  ASSERT_TRUE(app.publish(topic, envelope_json(2004, "{\"wifi_ssid\":" + json_string(ssid2) +
                                                         ",\"wifi_password\":" + json_string(pass2) + "}")));
  ASSERT_TRUE(server.wait_for(kId, [](const Message &m) { return m.payload.find("\"wifi_status\":8") != std::string::npos; }, 15s))
      << "no status 8; log:\n" << redacted(read_file(root.file("log/log.log")), secrets).substr(0, 20000);

  // A clip from a hostile URL.
  ASSERT_TRUE(app.publish(topic, envelope_json(2001, "{\"audioLink\":" + json_string(url) +
                                                         ",\"key\":\"k;$(reboot)\",\"status\":0,\"volume\":0.5}")));
  ASSERT_TRUE(server.wait_for(kId, has_type(3001), 10s)) << "no audio reply";

  // The ID change, last: it writes the ID file and reboots.
  ASSERT_TRUE(app.publish(topic, envelope_json(2002, "{\"id\":" + json_string(new_id) + ",\"date\":" + json_string(date) + "}")));
  ASSERT_TRUE(log.wait_for("重启成功", 5s) || log.wait_for("设备ID: ", 5s));
  std::this_thread::sleep_for(500ms);
  daemon.stop();
  EXPECT_TRUE(read_file(root.file("Deviceld.txt")) == new_id) << "the ID file does not hold the new ID unchanged";
  EXPECT_TRUE(path_exists(root.file("deviceback/Deviceld.txt." + date))) << "backup not named by the date";

  // The board "reboots" under the hostile ID: it reaches the camera page
  // address, which the browser gets as one argument.
  Daemon second(root.path());
  broker.configure(second);
  second.setenv("CARMASTER_DEFAULT_WIFI_PASSWORD", secrets["default pass phrase"]);
  second.setenv("CARMASTER_NM_CONNECTIONS_DIR", nm.path());
  second.setenv("CARMASTER_PROBE_HOST", "127.0.0.1");
  second.setenv("CARMASTER_CAMERA_HOST", "127.0.0.1:9/cam");
  write_file(fake + "/ping.rc", "0");
  second.start();
  const std::string cam_url = "https://127.0.0.1:9/cam?dev=" + new_id;
  const std::vector<std::string> su_argv = {"-", "orangepi", "-c",
                                            "exec chromium-browser --use-fake-ui-for-media-stream \"$1\"", "sh",
                                            cam_url};
  EXPECT_TRUE(wait_until([&] { return has_call(parse_fake_calls(read_file(fake + "/calls.jsonl")), "su", su_argv); }, 15s))
      << "the camera page address did not reach su as one argument";
  second.stop();

  // No secret in any log line or standard stream of either run.
  const std::string out = read_file(root.file("log/log.log")) + daemon.stdout_text() + daemon.stderr_text() +
                          second.stdout_text() + second.stderr_text();
  for (const auto &s : secrets) EXPECT_TRUE(out.find(s.second) == std::string::npos) << s.first << " leaked";
  expect_no_sanitizer_report(daemon.stderr_text());
  expect_no_sanitizer_report(second.stderr_text());

  // Each text reached its tool as one argument, unchanged.
  const std::vector<FakeCall> calls = parse_fake_calls(read_file(fake + "/calls.jsonl"));
  const std::string dflt = secrets["default pass phrase"];
  EXPECT_TRUE(has_call(calls, "nmcli", {"dev", "wifi", "connect", ssid1, "password", pass1})) << "first connect";
  EXPECT_TRUE(has_call(calls, "nmcli", {"dev", "wifi", "connect", current_ssid})) << "fall-back connect";
  EXPECT_TRUE(has_call(calls, "nmcli", {"dev", "wifi", "connect", ssid2, "password", pass2})) << "second connect";
  EXPECT_TRUE(has_call(calls, "nmcli", {"dev", "wifi", "connect", "depot", "password", dflt})) << "default network";
  EXPECT_TRUE(has_call(calls, "nmcli", {"connection", "delete", ssid2})) << "offline profile deleted";
  EXPECT_TRUE(has_call(calls, "ffplay", {"-nodisp", "-autoexit", "-loglevel", "error", "-af", "volume=0.500000", url}))
      << "player";

  // Nothing else ran: only the daemon's own tools, one "sudo reboot" (the
  // ID change) and no text of a message ever split or glued into another
  // argument.
  const std::set<std::string> tools = {"sudo", "reboot", "pkill", "nmcli", "iwgetid", "ping", "pactl", "ffplay",
                                       "su", "chromium-browser", "xdotool"};
  int reboots = 0, sudo_reboots = 0;
  const std::vector<std::string> texts = {ssid1, pass1, ssid2, pass2, url, current_ssid, cam_url, dflt};
  for (const FakeCall &c : calls) {
    EXPECT_TRUE(tools.count(c.tool)) << "unexpected program " << c.tool;
    if (c.tool == "reboot") reboots++;
    if (c.tool == "sudo" && c.argv == std::vector<std::string>{"reboot"}) sudo_reboots++;
    for (const std::string &arg : c.argv) {
      for (const char *fragment : {"$(reboot)", "`reboot`", "`id`", "$(id)"}) {
        if (arg.find(fragment) == std::string::npos) continue;
        const bool whole = std::find(texts.begin(), texts.end(), arg) != texts.end();
        EXPECT_TRUE(whole) << "a hostile text reached " << c.tool << " inside another argument";
      }
    }
  }
  EXPECT_EQ(sudo_reboots, 1);
  EXPECT_EQ(reboots, sudo_reboots) << "reboot ran other than through the ID change";
  std::printf("secrets checked: %zu; tool calls examined: %zu\n", secrets.size(), calls.size());
}
