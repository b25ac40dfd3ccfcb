// ctest-labels: threads unit
// The Wi-Fi change protocol against the NetworkManager stand-in: message
// 2004 through a real broker and the in-process session (3004 status, memory
// file, tool calls and their order), 2003 answered with 3003, and the
// start-up check over every state the memory file and the air can be in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fileopen.h"
#include "mqtt.h"
#include "mqtt_client.h"
#include "publish.h"
#include "seams.h"
#include "settings.h"
#include "sim_board.h"
#include "test_support.h"
#include "thread_main.h"
#include "wifi_fake_nm.h"
#include "wifichange.h"

using namespace testsupport;
using namespace std::chrono_literals;
using wifitest::FakeNm;
using wifitest::Network;

namespace {

// The ID ties the fixtures and the topics together: it goes into Deviceld.txt, requests are
// published to "app2dev/" plus this ID, and replies are read from the topic that is the bare ID.
const char kId[] = "AB0101WIFI0001";
// Serves twice: as the pass phrase of the simulated "depot" network and as
// CARMASTER_DEFAULT_WIFI_PASSWORD. The two must agree, or the moves to "depot" that many cases
// expect would be refused.
const char kDepotPassword[] = "86421357";
const char kHomePassword[] = "home-secret-1";
const char kOfficePassword[] = "office-secret-2";

using Events = std::vector<std::string>;

// One tool call or reply with its time stamp. Lists from different sources are joined by sorting
// on t_ns, so a source that feeds such a list has to stamp from the same clock.
struct TimedEvent {
  int64_t t_ns;
  std::string what;
};

// The tool calls that change something, as short texts: "connect S P",
// "connect S" (back to a stored profile), "delete S", "reboot". Queries
// (nmcli's terse listings, iwgetid, ping) are left out.
std::vector<TimedEvent> tool_events(const TestRoot &root) {
  std::vector<TimedEvent> out;
  for (const FakeCall &c : root.fake_calls()) {
    const auto &a = c.argv;
    // The arguments read "dev wifi connect S password P", so a[3] is the SSID and a[5] the pass
    // phrase. Six arguments give "connect office office-secret-2"; the short form without a pass
    // phrase gives "connect home".
    if (c.tool == "nmcli" && a.size() >= 4 && a[0] == "dev" && a[2] == "connect") {
      std::string e = "connect " + a[3];
      if (a.size() >= 6) e += " " + a[5];
      out.push_back({c.t_ns, e});
    } else if (c.tool == "nmcli" && a.size() >= 3 && a[0] == "connection" && a[1] == "delete") {
      // A deletion is reported with the name exactly as the tool received it, so a quoting mistake
      // in the name would show up as a different event.
      out.push_back({c.t_ns, "delete " + a[2]});
    } else if (c.tool == "sudo" && a == std::vector<std::string>{"reboot"}) {
      // Needs the argument list to be exactly "reboot"; a sudo call with anything more or less
      // yields no event.
      out.push_back({c.t_ns, "reboot"});
    }
  }
  return out;
}

// "reply <status> <ssid>" of a 3004 answer, "" for anything else.
std::string reply_event(const std::string &payload) {
  // Text that is not JSON parses to null. The cJSON lookups accept null and return null, so such a
  // payload fails the number test below and gives "" without a check of its own.
  JsonPtr j(cJSON_Parse(payload.c_str()));
  const cJSON *head = cJSON_GetObjectItemCaseSensitive(j.get(), "head");
  const cJSON *type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  if (!cJSON_IsNumber(type) || type->valueint != 3004) return "";
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(j.get(), "body");
  const cJSON *status = cJSON_GetObjectItemCaseSensitive(body, "wifi_status");
  const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(body, "wifi_ssid");
  // A 3004 with missing or wrongly typed members still returns a non-empty text, so it reaches the
  // comparison and fails there instead of being dropped like a message of another type.
  if (!cJSON_IsNumber(status) || !cJSON_IsString(ssid)) return "malformed " + payload;
  // Status 6 with SSID "home" becomes "reply 6 home". An empty SSID leaves a trailing blank, which
  // is why one case below expects "reply 4 " with the space.
  return "reply " + std::to_string(status->valueint) + " " + ssid->valuestring;
}

// Takes the list by value and sorts that copy, so the caller's list keeps its order. The stable
// sort leaves entries with equal time stamps in the order they were added.
Events merged(std::vector<TimedEvent> a) {
  std::stable_sort(a.begin(), a.end(), [](const TimedEvent &x, const TimedEvent &y) { return x.t_ns < y.t_ns; });
  Events out;
  for (auto &e : a) out.push_back(e.what);
  return out;
}

// Keeps a missing file (nullopt) apart from an empty one (""), since several cases require that
// the memory file is gone, not merely emptied.
std::optional<std::string> file_or_none(const std::string &path) {
  if (!path_exists(path)) return std::nullopt;
  return read_file(path);
}

// The exact text of the memory file. It is both written as a starting state and compared byte for
// byte as a result, so a change of the file format has to be made here too.
std::string conf(const std::string &ssid, const std::string &password) {
  return "SSID=" + ssid + "\nPASSWORD=" + password + "\n";
}

// A folder of fake tools without nmcli, to stand for a board where it is
// not installed.
void path_without_nmcli(TestRoot &root) {
  const std::string dir = root.file("bin-no-nmcli");
  mkdir(dir.c_str(), 0755);
  for (const char *tool : {"iwgetid", "ping", "sudo", "reboot"})
    symlink((std::string(CARMASTER_FAKEBIN) + "/fake_tool").c_str(), (dir + "/" + tool).c_str());
  // PATH is replaced, not extended: with the old folders still in it, an nmcli from one of them
  // would be found and the tool would not be missing.
  root.env().set("PATH", dir);
}

// The usual air: home (active, stored), office (stored nowhere) and depot.
void usual_air(FakeNm &nm) {
  nm.join({"home", 80, kHomePassword});
  nm.add_network({"office", 75, kOfficePassword});
  nm.add_network({"depot", 60, kDepotPassword});
}

// Gives usual_air the signature of the arrange member, so that cases with nothing special to set
// up can name it directly.
void usual(TestRoot &, FakeNm &nm) { usual_air(nm); }

}  // namespace

// ===================================================== 2004 through the broker

namespace {

// One request and everything it must leave behind. A memory_file of nullopt means the file must
// not exist. Profiles named in neither of the two lists are not checked, so an empty profiles_gone
// makes no claim about deletions.
struct ChangeCase {
  const char *name;
  std::function<void(TestRoot &, FakeNm &)> arrange;
  std::string body;  // of message 2004
  Events events;     // tool calls and the reply, in order
  std::optional<std::string> memory_file;
  const char *active_after;
  std::vector<std::string> profiles_after;
  std::vector<std::string> profiles_gone;
};

// Runs the real session thread against a real broker, with a second client playing the app. A test
// first arranges the air, then calls start(), then publishes; SetUp leaves the session unstarted
// so that the arrangement can still change the environment.
class WifiSession : public ::testing::Test {
 protected:
  void SetUp() override {
    root.open_log();
    sim::sim_reset();
    write_file(root.file("Deviceld.txt"), std::string(kId) + "\n");
    ASSERT_EQ(Device_File_Init(), 0);
    gStart = static_cast<int64_t>(std::time(nullptr)) - 10;
    root.env().set("CARMASTER_DEFAULT_WIFI_PASSWORD", kDepotPassword);
    ASSERT_TRUE(broker.start());
    broker.configure(root.env());
  }
  // Also runs when a test never called start() or SetUp failed early, hence the joinable check.
  // The stop request must precede the join, which would otherwise wait on a session still running;
  // leaving the thread unjoined would end the process in the std::thread destructor.
  void TearDown() override {
    if (session.joinable()) {
      mqtt_session_stop();
      session.join();
    }
  }
  // After the scenario's arrangement, which may change the environment: the
  // session thread must not start before.
  void start() {
    session = std::thread(mqtt_session_run);
    // Waits until the broker has logged the session's subscription. A QoS 0 message published
    // before that has no receiver and is lost, so a test would then wait for an answer to a
    // request nobody got.
    ASSERT_TRUE(broker.wait_for_log(std::string("\tapp2dev/") + kId + " (QoS 0)", 1, 5000ms));
    ASSERT_TRUE(app.connect(broker, "app"));
    // The app subscribes before any request goes out, because replies are not retained and one
    // sent earlier would never reach it.
    ASSERT_TRUE(app.subscribe(kId));
  }
  // Messages on the topic that are not 3004 answers, such as a 3003 scan result, give an empty
  // text and are left out.
  std::vector<TimedEvent> replies() const {
    std::vector<TimedEvent> out;
    for (const Message &m : app.messages(kId)) {
      std::string e = reply_event(m.payload);
      if (!e.empty()) out.push_back({m.t_ns, e});
    }
    return out;
  }
  // The tool calls in the order they ran, and each reply where the handler
  // sent it. A reply leaves the client only once the handler has returned,
  // so its arrival says nothing about its place; the log does: the handler
  // logs the reply as it publishes it, and logs one line per tool call.
  Events events() const {
    Events tools = merged(tool_events(root));
    const std::string log = root.log_text();
    std::vector<std::pair<size_t, std::string>> placed;  // (tool calls before it, reply)
    // Search position for the next reply. It moves past each hit, so two replies with the same
    // ending are matched to two different log entries, in order of arrival.
    size_t from = 0;
    for (const TimedEvent &r : replies()) {
      // Looks for the tail of the compact reply text. This relies on "head" being the last member
      // and on there being no whitespace, which the Reply3004 tests at the end pin down.
      size_t at = log.find("\"head\":{\"message_type\":3004}}", from);
      if (at == std::string::npos) {
        // A reply that reached the app without a log line is put after all tool calls and marked,
        // so the comparison with the expected events fails visibly.
        placed.emplace_back(tools.size(), r.what + " (not logged)");
        continue;
      }
      // Counts the log lines of connection attempts, fallbacks, deletions and reboots that stand
      // before the reply. In the wrong pass phrase case two such lines come first, so the reply
      // belongs after the second tool call.
      size_t before = 0;
      for (const char *marker : {"🔌 正在连接 Wi-Fi：", "尝试回退连接原Wi-Fi：", "WiFi connection named: ", "重启成功"})
        for (size_t m = log.find(marker); m != std::string::npos && m < at; m = log.find(marker, m + 1)) before++;
      placed.emplace_back(before, r.what);
      from = at + 1;
    }
    Events out;
    size_t next = 0;
    // Before each tool call i, emits the replies that have at most i calls ahead of them. With
    // four events "connect, connect, reply, reboot" the reply has count 2 and comes out just
    // before tools[2], the reboot. The extra pass at i == tools.size() places replies that follow
    // the last call.
    for (size_t i = 0; i <= tools.size(); ++i) {
      while (next < placed.size() && placed[next].first <= i) out.push_back(placed[next++].second);
      if (i < tools.size()) out.push_back(tools[i]);
    }
    // A connection attempt whose tool could not start logs without a call.
    while (next < placed.size()) out.push_back(placed[next++].second);
    return out;
  }

  TestRoot root;
  FakeNm nm{root};
  Broker broker;
  MqttClient app;
  std::thread session;
};

// Adds the case parameter to the shared fixture. WifiSession itself stays free of it so that the
// TEST_F tests below can use it without a parameter.
class ChangeThroughBroker : public WifiSession, public ::testing::WithParamInterface<ChangeCase> {};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be shown
// as a dump of the struct's bytes.
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

// Builds the body with cJSON so that quotes, newlines and backslashes in the arguments are
// escaped. The raw text in extra must be empty or start with a comma, as it is spliced in as a
// further member.
std::string request(const std::string &ssid, const std::string &password, const char *extra = ",\"wifi_status\":1") {
  JsonPtr b(cJSON_CreateObject());
  cJSON_AddStringToObject(b.get(), "wifi_ssid", ssid.c_str());
  cJSON_AddStringToObject(b.get(), "wifi_password", password.c_str());
  JsonText t(cJSON_PrintUnformatted(b.get()));
  std::string s(t.get());
  // Inserts just before the closing brace: {"wifi_ssid":"a","wifi_password":"b"} becomes
  // {"wifi_ssid":"a","wifi_password":"b","wifi_status":1}.
  s.insert(s.size() - 1, extra);
  return s;
}

// Has to stay above the table: objects at namespace scope in one source file are initialised in
// order of definition, and the table copies this string.
const std::string kHomeFile = conf("home", kHomePassword);

// Where a case leaves a memory file, it names the network in use before the request, not the
// requested one. The cases that ask for "depot" or end with status 8 leave none.
const ChangeCase kChangeCases[] = {
    {"SuccessWithInternetRebootsWithoutReply", usual, request("office", kOfficePassword),
     {std::string("connect office ") + kOfficePassword, "delete home", "reboot"}, kHomeFile, "office",
     {"office"}, {"home"}},
    {"WrongPassPhraseFallsBackAndAnswers6", usual, request("office", "not-it"),
     {"connect office not-it", "connect home", "reply 6 home"}, kHomeFile, "home", {"home"}, {"office"}},
    {"SameWithoutWifiStatus", usual, request("office", "not-it", ""),
     {"connect office not-it", "connect home", "reply 6 home"}, kHomeFile, "home", {"home"}, {}},
    {"WifiStatusOfAnyType", usual, request("office", "not-it", ",\"WIFI_STATUS\":\"x\""),
     {"connect office not-it", "connect home", "reply 6 home"}, kHomeFile, "home", {"home"}, {}},
    {"UnknownSsidAnswers5", usual, request("nowhere", "pw"),
     {"connect nowhere pw", "connect home", "reply 5 home"}, kHomeFile, "home", {"home"}, {}},
    {"MissingToolAnswers4",
     [](TestRoot &root, FakeNm &nm) {
       // With nmcli gone neither the attempt nor the way back leaves a recorded call, so the reply
       // is the only event, and its SSID is empty.
       usual_air(nm);
       path_without_nmcli(root);
     },
     request("office", kOfficePassword), {"reply 4 "}, kHomeFile, "home", {"home"}, {}},
    {"UnknownFailureAnswers7AndReboots",
     [](TestRoot &, FakeNm &nm) {
       // The fallback to "home" succeeds here, yet a reboot follows the answer: status 7 brings
       // one even though the device is back on a working network. The wrong pass phrase case, with
       // the same fallback, has none.
       usual_air(nm);
       nm.add_network({"office", 75, kOfficePassword, true, /*unknown_failure=*/true});
     },
     request("office", kOfficePassword),
     {std::string("connect office ") + kOfficePassword, "connect home", "reply 7 home", "reboot"}, kHomeFile,
     "home", {"home"}, {}},
    {"FailedFallbackAnswers7AndReboots",
     [](TestRoot &, FakeNm &nm) {
       // The device ends on no network at all: "office" refuses the pass phrase and the stored
       // profile of "home" no longer fits. The memory file takes over the stored "stale", not the
       // pass phrase the network really wants.
       usual_air(nm);
       nm.add_profile("home", "stale");  // the way back does not work either
     },
     request("office", "not-it"), {"connect office not-it", "connect home", "reply 7 home", "reboot"},
     conf("home", "stale"), "", {"home"}, {}},
    {"NoInternetGoesBackToDepotAndAnswers8",
     [](TestRoot &, FakeNm &nm) {
       // Joining "office" succeeds and only the check for internet fails. Its profile is deleted
       // once "depot" has been joined, while "home" stays stored.
       usual_air(nm);
       nm.add_network({"office", 75, kOfficePassword, /*internet=*/false});
     },
     request("office", kOfficePassword),
     {std::string("connect office ") + kOfficePassword, std::string("connect depot ") + kDepotPassword,
      "delete office", "reply 8 depot"},
     std::nullopt, "depot", {"home", "depot"}, {"office"}},
    {"NoInternetAndNoDepotKeepsTheNewProfile",
     [](TestRoot &, FakeNm &nm) {
       // Compare with the case above: as "depot" cannot be joined, the device returns to "office"
       // through the stored profile, without a pass phrase. Deleting that profile would remove the
       // very connection it ends on.
       usual_air(nm);
       nm.add_network({"office", 75, kOfficePassword, /*internet=*/false});
       nm.remove_network("depot");
     },
     request("office", kOfficePassword),
     {std::string("connect office ") + kOfficePassword, std::string("connect depot ") + kDepotPassword,
      "connect office", "reply 8 office"},
     std::nullopt, "office", {"home", "office"}, {}},
    // The requested "depot" reboots and then goes on with the success path,
    // which reboots again.
    {"DepotItselfDeletesThePreviousProfileAndReboots", usual, request("depot", kDepotPassword),
     {std::string("connect depot ") + kDepotPassword, "delete home", "reboot", "delete home", "reboot"},
     std::nullopt, "depot", {"depot"}, {"home"}},
    // Asking for the network already in use must not delete its profile:
    // the device would find nothing to join after the reboot.
    {"TheActiveNetworkItselfKeepsItsProfile", usual, request("home", kHomePassword),
     {std::string("connect home ") + kHomePassword, "reboot"}, kHomeFile, "home", {"home"}, {}},
    {"DepotWhileOnDepotKeepsItsProfile",
     [](TestRoot &, FakeNm &nm) {
       // Joining "depot" after the usual air makes it the active network while "home" remains
       // stored. Previous and requested network are then the same, so both deletions drop out and
       // just the two reboots remain.
       usual_air(nm);
       nm.join({"depot", 60, kDepotPassword});
     },
     request("depot", kDepotPassword), {std::string("connect depot ") + kDepotPassword, "reboot", "reboot"},
     std::nullopt, "depot", {"depot", "home"}, {}},
    // A failed request for "depot" falls back to the network before; that
    // network's profile is what the device stays on, and it stays.
    {"DepotOutOfRangeKeepsTheProfileOfTheNetworkItStaysOn",
     [](TestRoot &, FakeNm &nm) {
       // The order matters here: the reboot command comes before the answer, since the "depot"
       // path reboots whatever network the attempt ended on and the failure is reported
       // afterwards.
       usual_air(nm);
       nm.remove_network("depot");
     },
     request("depot", kDepotPassword),
     {std::string("connect depot ") + kDepotPassword, "connect home", "reboot", "reply 5 home"}, std::nullopt,
     "home", {"home"}, {}},
    {"DepotWrongPassPhraseKeepsTheProfileOfTheNetworkItStaysOn", usual, request("depot", "not-it"),
     {"connect depot not-it", "connect home", "reboot", "reply 6 home"}, std::nullopt, "home", {"home"}, {}},
    {"DepotWithoutInternetKeepsItsProfile",
     [](TestRoot &, FakeNm &nm) {
       // "depot" counts as joined at first, so "home" is deleted and the reboot is called. Then
       // the missing internet sends the device to "depot" again; the network to leave and the one
       // to go to are the same, so no deletion follows.
       usual_air(nm);
       nm.add_network({"depot", 60, kDepotPassword, /*internet=*/false});
     },
     request("depot", kDepotPassword),
     {std::string("connect depot ") + kDepotPassword, "delete home", "reboot",
      std::string("connect depot ") + kDepotPassword, "reply 8 depot"},
     std::nullopt, "depot", {"depot"}, {"home"}},
};

}  // namespace

TEST_P(ChangeThroughBroker, Scenario) {
  const ChangeCase &c = GetParam();
  c.arrange(root, nm);
  start();
  ASSERT_TRUE(app.publish(std::string("app2dev/") + kId, envelope_json(2004, c.body)));
  // Waits for at least the expected number of events, so surplus ones end the wait too and are
  // then caught by the exact comparison instead of by a timeout.
  ASSERT_TRUE(wait_until([&] { return events().size() >= c.events.size(); }, 10000ms)) << ::testing::PrintToString(events());
  std::this_thread::sleep_for(300ms);  // room for anything that should not come
  EXPECT_EQ(events(), c.events);
  EXPECT_EQ(file_or_none(wifi_conf_path()), c.memory_file);
  if (c.memory_file) {
    struct stat st;
    ASSERT_EQ(stat(wifi_conf_path().c_str(), &st), 0);
    // The file holds a pass phrase in plain text, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(nm.active(), c.active_after);
  for (auto &p : c.profiles_after) EXPECT_TRUE(nm.has_profile(p)) << p;
  for (auto &p : c.profiles_gone) EXPECT_FALSE(nm.has_profile(p)) << p;
  // Every reboot went through sudo.
  EXPECT_EQ(root.fake_calls("reboot").size(), root.fake_calls("sudo").size());
  // A retained reply would be handed by the broker to clients that subscribe later, long after the
  // change it reports.
  for (const Message &m : app.messages(kId)) {
    EXPECT_EQ(m.qos, 0);
    EXPECT_FALSE(m.retain);
  }
  const std::string log = root.log_text();
  // The refused "not-it" is checked as well: a pass phrase must stay out of the log whether or not
  // it was the right one.
  for (const char *secret : {kHomePassword, kOfficePassword, kDepotPassword, "not-it"})
    EXPECT_EQ(log.find(secret), std::string::npos) << "pass phrase in the log: " << secret;
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Change, ChangeThroughBroker, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

TEST_F(WifiSession, RequestWithoutPassPhraseOrSsidDoesNothing) {
  usual_air(nm);
  start();
  // The bodies cover a missing pass phrase, a missing SSID, a pass phrase given as a number and an
  // SSID of null. A member of the wrong type has to count as absent and must not be converted.
  for (const char *body : {R"({"wifi_ssid":"office"})", R"({"wifi_password":"x"})",
                           R"({"wifi_ssid":"office","wifi_password":12345678})",
                           R"({"wifi_ssid":null,"wifi_password":"x"})"})
    ASSERT_TRUE(app.publish(std::string("app2dev/") + kId, envelope_json(2004, body)));
  // A scan afterwards shows the requests were handled (in order) and did nothing.
  ASSERT_TRUE(app.publish(std::string("app2dev/") + kId, envelope_json(2003, "{}")));
  ASSERT_TRUE(app.wait_for(kId, has_type(3003), 5000ms));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(path_exists(wifi_conf_path()));
  // The nmcli calls allowed here belong to the scan; a ping, iwgetid or sudo call would mean that
  // one of the incomplete requests had got further than its check.
  for (const FakeCall &c : root.fake_calls()) EXPECT_EQ(c.tool, "nmcli");
  const std::string log = root.log_text();
  for (const char *line : {"文件已创建", "写入成功", "正在连接", "返回代码"})
    EXPECT_EQ(log.find(line), std::string::npos) << line;
}

TEST_F(WifiSession, LetterCaseOfTheMembersDoesNotMatter) {
  usual_air(nm);
  start();
  // Uses a wrong pass phrase on purpose: a successful change with internet reboots without a 3004
  // answer, which would leave nothing to wait for.
  ASSERT_TRUE(app.publish(std::string("app2dev/") + kId,
                          envelope_json(2004, R"({"WIFI_SSID":"office","Wifi_Password":"not-it"})")));
  ASSERT_TRUE(app.wait_for(kId, has_type(3004), 5000ms));
  EXPECT_EQ(merged(replies()), (Events{"reply 6 home"}));
}

// The start-up check runs on the heartbeat thread and may meet a change
// request on the MQTT thread; they share the active SSID and the memory file.
TEST_F(WifiSession, StartUpCheckMayOverlapAChangeRequest) {
  usual_air(nm);
  write_file(wifi_conf_path(), conf("home", kHomePassword));
  start();
  // Called on a thread of its own to stand for the heartbeat thread, so that it really runs beside
  // the session thread handling the request.
  std::thread check([] { wifi_change_sendmqtt_init(); });
  ASSERT_TRUE(app.publish(std::string("app2dev/") + kId, envelope_json(2004, request("office", "not-it"))));
  check.join();
  // Looks for the answer among all replies instead of comparing the whole list, because the
  // start-up check can send an answer of its own and the order of the two is not fixed.
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto &r : replies())
          if (r.what == "reply 6 home") return true;
        return false;
      },
      10000ms));
  EXPECT_EQ(nm.active(), "home");
}

// ===================================================== 2003 through the broker

TEST_F(WifiSession, ScanAnswersIndentedOnTheIdTopic) {
  usual_air(nm);
  // Strength 49 is missing from the expected answer while 60 is listed, so weak networks are
  // filtered out before the list is built.
  nm.add_network({"weak", 49, "x"});
  start();
  ASSERT_TRUE(app.publish(std::string("app2dev/") + kId, envelope_json(2003, "{\"ignored\":true}")));
  Message m;
  ASSERT_TRUE(app.wait_for(kId, has_type(3003), 5000ms, &m));
  // Compared byte for byte, including the tabs of cJSON's formatted output and "body" before
  // "head". The 3004 answer is compact instead.
  EXPECT_EQ(m.payload,
            "{\n\t\"body\":\t{\n\t\t\"current_connected\":\t\"home\",\n\t\t\"available_wifi\":\t[{\n"
            "\t\t\t\t\"ssid\":\t\"home\",\n\t\t\t\t\"strength\":\t80\n\t\t\t}, {\n"
            "\t\t\t\t\"ssid\":\t\"office\",\n\t\t\t\t\"strength\":\t75\n\t\t\t}, {\n"
            "\t\t\t\t\"ssid\":\t\"depot\",\n\t\t\t\t\"strength\":\t60\n\t\t\t}]\n\t},\n"
            "\t\"head\":\t{\n\t\t\"message_type\":\t3003\n\t}\n}");
  EXPECT_EQ(m.qos, 0);
  EXPECT_FALSE(m.retain);
}

// ===================================================== awkward text

TEST_F(WifiSession, AwkwardSsidAndPassPhraseReachTheToolUnchanged) {
  // Mixes non-ASCII bytes, quotes, a newline and shell constructs. Run through a shell, the text
  // would be split up or its commands carried out; passed as one argument it arrives unchanged.
  const std::string ssid = "caf\xc3\xa9 \"net\"; $(touch pwned) `touch pwned2` 'q' & | > x\nsecond line";
  const std::string psk = "p a$(touch pwned3)`id`;\"'\\ *\nnext";
  usual_air(nm);
  nm.add_network({ssid, 90, psk});
  start();
  ASSERT_TRUE(app.publish(std::string("app2dev/") + kId, envelope_json(2004, request(ssid, psk))));
  // A successful change sends no reply, so the sudo call for the reboot is the sign that the
  // request has been handled to the end.
  ASSERT_TRUE(wait_until([&] { return !root.fake_calls("sudo").empty(); }, 10000ms));
  std::vector<std::vector<std::string>> connects;
  for (auto &a : wifitest::argvs(root, "nmcli"))
    if (a.size() > 2 && a[2] == "connect") connects.push_back(a);
  ASSERT_EQ(connects.size(), 1u);
  // Compares the whole argument list: SSID and pass phrase must each be exactly one element, with
  // blanks, quotes and newline intact.
  EXPECT_EQ(connects[0], (std::vector<std::string>{"dev", "wifi", "connect", ssid, "password", psk}));
  EXPECT_EQ(nm.active(), ssid);
  // A command substitution would create its file in the working folder of the process, which need
  // not be the test root, so both places are checked.
  for (const char *f : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(path_exists(f));
    EXPECT_FALSE(path_exists(root.file(f)));
  }
  const std::string log = root.log_text();
  // Searches for a piece of the pass phrase without quotes, backslash or newline. JSON escaping
  // would alter those, and a search for the full text could then miss a logged copy.
  EXPECT_EQ(log.find("$(touch pwned3)`id`"), std::string::npos);
}

TEST_F(WifiSession, AwkwardPreviousNetworkIsDeletedByItsExactName) {
  // Here the awkward text belongs to the network being left, so it passes through the deletion and
  // the memory file instead of through the connect call.
  const std::string ssid = "old \"one\"; $(touch pwned) `id`";
  const std::string psk = "k$(x) `y`;\"z'";
  nm.join({ssid, 80, psk});
  nm.add_network({"office", 75, kOfficePassword});
  start();
  ASSERT_TRUE(app.publish(std::string("app2dev/") + kId, envelope_json(2004, request("office", kOfficePassword))));
  ASSERT_TRUE(wait_until([&] { return !root.fake_calls("sudo").empty(); }, 10000ms));
  EXPECT_EQ(merged(tool_events(root)),
            (Events{std::string("connect office ") + kOfficePassword, "delete " + ssid, "reboot"}));
  EXPECT_FALSE(nm.has_profile(ssid));
  // The memory file holds them as they were, for the start-up check.
  EXPECT_EQ(read_file(wifi_conf_path()), conf(ssid, psk));
  EXPECT_EQ(root.log_text().find(psk), std::string::npos);
}

// ===================================================== the start-up check

namespace {

std::mutex captured_mutex;
std::vector<TimedEvent> captured;
// Takes the place of the MQTT publish in the start-up tests and appends the topic to each reply so
// that it can be checked later. The text is built from len, so the payload needs no terminating
// zero. Payloads other than 3004 are ignored.
int capture(const char *topic, const char *payload, size_t len) {
  std::string e = reply_event(std::string(payload, len));
  std::lock_guard<std::mutex> lock(captured_mutex);
  if (!e.empty()) captured.push_back({monotonic_ns(), e + " @" + topic});
  return 0;
}

// One state at start and the state the check must settle in. Replies are stamped when they are
// handed over for publishing, so here, unlike through the broker, plain sorting by time puts them
// in the right place among the tool calls.
struct StartCase {
  const char *name;
  std::function<void(TestRoot &, FakeNm &)> arrange;
  Events events;
  std::optional<std::string> memory_file;
  const char *active_after;
  std::vector<std::string> profiles_gone;
};

// States at start: with or without memory file, recorded vs. active
// network, on "depot" or not, online or not, the way back working or not.
const StartCase kStartCases[] = {
    {"NoFileOnlineOnDepotAnswers0",
     [](TestRoot &, FakeNm &nm) { nm.join({"depot", 60, kDepotPassword}); },
     {"reply 0 depot"}, std::nullopt, "depot", {}},
    {"NoFileOnlineElsewhereSaysNothing", usual, {}, std::nullopt, "home",
     {}},
    {"NoFileOfflineOnDepotSaysNothing",
     [](TestRoot &, FakeNm &nm) { nm.join({"depot", 60, kDepotPassword, false}); }, {}, std::nullopt, "depot", {}},
    {"NoFileOfflineElsewhereMovesToDepot",
     [](TestRoot &, FakeNm &nm) {
       // Adding "home" again with internet off changes the air but leaves it active. The check
       // writes its SSID and pass phrase to the memory file and then deletes the profile; the file
       // is what allows a later return.
       usual_air(nm);
       nm.add_network({"home", 80, kHomePassword, false});
     },
     {std::string("connect depot ") + kDepotPassword, "delete home"}, conf("home", kHomePassword), "depot",
     {"home"}},
    // Without "depot" in the air the device stays where it was, and keeps
    // that network's profile.
    {"NoFileOfflineElsewhereWithoutDepotKeepsTheProfile",
     [](TestRoot &, FakeNm &nm) {
       // The attempt at "depot" fails and the stored profile brings "home" back. The memory file
       // is written all the same, although the device never left.
       usual_air(nm);
       nm.add_network({"home", 80, kHomePassword, false});
       nm.remove_network("depot");
     },
     {std::string("connect depot ") + kDepotPassword, "connect home"}, conf("home", kHomePassword), "home", {}},
    {"ChangeDidNotTakeOnlineAnswers2",
     [](TestRoot &, FakeNm &nm) {
       // The recorded network equals the active one, which means that the change did not take. It
       // is online, so status 2 is sent and the file, having served its purpose, is removed.
       usual_air(nm);
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {"reply 2 home"}, std::nullopt, "home", {}},
    {"ChangeDidNotTakeOfflineAnswers3AndMovesToDepot",
     [](TestRoot &, FakeNm &nm) {
       // Status 3 is sent while the device is still on "home", before the move to "depot". That
       // move ends in a reboot, and the file stays for the next start.
       usual_air(nm);
       nm.add_network({"home", 80, kHomePassword, false});
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {"reply 3 home", std::string("connect depot ") + kDepotPassword, "reboot"}, conf("home", kHomePassword),
     "depot", {}},
    {"ChangeDidNotTakeOfflineDepotOfflineToo",
     [](TestRoot &, FakeNm &nm) {
       // Same as above up to the move, but "depot" has no internet either, so there is no reboot:
       // it would only lead to another start without a connection.
       usual_air(nm);
       nm.add_network({"home", 80, kHomePassword, false});
       nm.add_network({"depot", 60, kDepotPassword, false});
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {"reply 3 home", std::string("connect depot ") + kDepotPassword}, conf("home", kHomePassword), "depot", {}},
    {"NewNetworkOnlineAnswers1",
     [](TestRoot &, FakeNm &nm) {
       // The file names "home" while "office" is active, which the check reads as a change that
       // worked; being online, it answers 1 and drops the file.
       usual_air(nm);
       nm.join({"office", 75, kOfficePassword});
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {"reply 1 office"}, std::nullopt, "office", {}},
    {"NewNetworkOfflineMovesToDepot",
     [](TestRoot &, FakeNm &nm) {
       // No answer is sent for a new network without internet. Once "depot" is joined the file is
       // gone, so the next start finds no recorded change.
       usual_air(nm);
       nm.join({"office", 75, kOfficePassword, false});
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {std::string("connect depot ") + kDepotPassword}, std::nullopt, "depot", {}},
    {"NewNetworkOfflineWithoutDepotKeepsTheFile",
     [](TestRoot &, FakeNm &nm) {
       // Both the recorded change and the active "office" are unchanged afterwards, so the next
       // start meets the same state and tries again.
       usual_air(nm);
       nm.join({"office", 75, kOfficePassword, false});
       nm.remove_network("depot");
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {std::string("connect depot ") + kDepotPassword, "connect office"}, conf("home", kHomePassword), "office", {}},
    {"OnDepotReturnsToTheRecordedNetwork",
     [](TestRoot &, FakeNm &nm) {
       // The pass phrase for "home" comes from the file. Only after the return has worked are the
       // "depot" profile and the file removed.
       usual_air(nm);
       nm.join({"depot", 60, kDepotPassword});
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {std::string("connect home ") + kHomePassword, "delete depot"}, std::nullopt, "home", {"depot"}},
    {"OnDepotRecordedNetworkOfflineGoesBack",
     [](TestRoot &, FakeNm &nm) {
       // Joining "home" works but it has no internet, so the device goes back to "depot". The file
       // is kept, which leaves the return to be tried at a later start.
       usual_air(nm);
       nm.add_network({"home", 80, kHomePassword, false});
       nm.join({"depot", 60, kDepotPassword});
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {std::string("connect home ") + kHomePassword, std::string("connect depot ") + kDepotPassword},
     conf("home", kHomePassword), "depot", {}},
    {"OnDepotRecordedNetworkGoneStays",
     [](TestRoot &, FakeNm &nm) {
       // Two calls for "depot" are expected: the failed attempt at "home" first falls back through
       // the stored profile, and then "depot" is joined again with the configured pass phrase.
       usual_air(nm);
       nm.remove_network("home");
       nm.join({"depot", 60, kDepotPassword});
       write_file(wifi_conf_path(), conf("home", kHomePassword));
     },
     {std::string("connect home ") + kHomePassword, "connect depot",
      std::string("connect depot ") + kDepotPassword},
     conf("home", kHomePassword), "depot", {}},
    // Without a probe host the broker's port tells online from offline: a
    // working network is never read as offline for want of a setting.
    {"NoProbeHostBrokerReachableStaysOnItsNetwork",
     [](TestRoot &, FakeNm &nm) {
       usual_air(nm);
       nm.probe_through_broker(true);
     },
     {}, std::nullopt, "home", {}},
    {"NoProbeHostBrokerUnreachableMovesToDepot",
     [](TestRoot &, FakeNm &nm) {
       usual_air(nm);
       nm.probe_through_broker(false);
     },
     {std::string("connect depot ") + kDepotPassword, "delete home"}, conf("home", kHomePassword), "depot",
     {"home"}},
    // Without either host nothing can show the network offline (the session's
    // fallback "localhost" is the board itself): it stays where it is.
    {"NoProbeHostNorBrokerHostStaysOnItsNetwork",
     [](TestRoot &root, FakeNm &nm) {
       usual_air(nm);
       nm.probe_through_broker(false);
       root.env().unset("CARMASTER_BROKER_HOST");
     },
     {}, std::nullopt, "home", {}},
    // A file edited elsewhere keeps its CR in the comparison: the device on
    // that very network reads as moved to a new one.
    {"CrLfFileReadsAsANewNetwork",
     [](TestRoot &, FakeNm &nm) {
       usual_air(nm);
       write_file(wifi_conf_path(), "SSID=home\r\nPASSWORD=" + std::string(kHomePassword) + "\r\n");
     },
     {"reply 1 home"}, std::nullopt, "home", {}},
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

// Calls the check directly, without broker or session thread; replies end in capture() instead.
// This keeps the run in one thread and the order of events exact.
class StartupCheck : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    root.open_log();
    root.env().set("CARMASTER_DEFAULT_WIFI_PASSWORD", kDepotPassword);
    write_file(root.file("Deviceld.txt"), std::string(kId) + "\n");
    // Device_File_Init is not called in this fixture, so the topic the replies go to has to be
    // filled in by hand.
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", kId);
    captured.clear();
    seams.publish_sink = capture;
  }
  // Takes capture() out again, so that a later test in the same process does not have its messages
  // swallowed.
  void TearDown() override { seams_reset(); }
  TestRoot root;
  FakeNm nm{root};
};

}  // namespace

TEST_P(StartupCheck, Settles) {
  const StartCase &c = GetParam();
  c.arrange(root, nm);
  EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
  std::vector<TimedEvent> all = tool_events(root);
  {
    std::lock_guard<std::mutex> lock(captured_mutex);
    for (auto &e : captured) {
      const std::string suffix = std::string(" @") + kId;
      EXPECT_EQ(e.what.substr(e.what.size() - suffix.size()), suffix) << "not on the ID topic";
      // Once the topic has been checked it is cut off: "reply 2 home @AB0101WIFI0001" goes into
      // the list as "reply 2 home", the form used in the table.
      all.push_back({e.t_ns, e.what.substr(0, e.what.size() - suffix.size())});
    }
  }
  EXPECT_EQ(merged(all), c.events);
  EXPECT_EQ(file_or_none(wifi_conf_path()), c.memory_file);
  EXPECT_EQ(nm.active(), c.active_after);
  for (auto &p : c.profiles_gone) EXPECT_FALSE(nm.has_profile(p)) << p;
  const std::string log = root.log_text();
  for (const char *secret : {kHomePassword, kOfficePassword, kDepotPassword})
    EXPECT_EQ(log.find(secret), std::string::npos) << "pass phrase in the log: " << secret;
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupCheck, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

// Each row drives the check into one outcome and looks for the log line that goes with it. The
// rows reuse states of the table above, so a changed branch usually needs both places updated.
TEST(StartupCheckLog, NamesWhatItDid) {
  struct Row {
    std::function<void(FakeNm &)> arrange;
    const char *line;
  };
  const Row rows[] = {
      {[](FakeNm &nm) { nm.join({"depot", 60, kDepotPassword, false}); }, "[DEBUG] 没有更改WiFi"},
      {[](FakeNm &nm) {
         usual_air(nm);
         nm.join({"office", 75, kOfficePassword});
         write_file(wifi_conf_path(), conf("home", kHomePassword));
       },
       "[DEBUG] wifi更改成功"},
      {[](FakeNm &nm) {
         usual_air(nm);
         nm.join({"office", 75, kOfficePassword, false});
         write_file(wifi_conf_path(), conf("home", kHomePassword));
       },
       "[DEBUG] WiFi无网切回"},
      {[](FakeNm &nm) {
         usual_air(nm);
         write_file(wifi_conf_path(), conf("home", kHomePassword));
       },
       "[DEBUG] wifi更改失败，继续使用原WiFi，可使用查询指令查询"},
      {[](FakeNm &nm) {
         usual_air(nm);
         nm.add_network({"home", 80, kHomePassword, false});
         write_file(wifi_conf_path(), conf("home", kHomePassword));
       },
       "[DEBUG] 在WiFi更改失败情况下使用默认连接depot"},
      {[](FakeNm &nm) {
         usual_air(nm);
         nm.join({"depot", 60, kDepotPassword});
         write_file(wifi_conf_path(), conf("home", kHomePassword));
       },
       "[DEBUG] 成功回朔到上次WiFi"},
      {[](FakeNm &nm) {
         usual_air(nm);
         nm.add_network({"home", 80, kHomePassword, false});
         nm.join({"depot", 60, kDepotPassword});
         write_file(wifi_conf_path(), conf("home", kHomePassword));
       },
       "[DEBUG] 成功回朔到上次WiFi但没网回到默认wifi"},
      {[](FakeNm &nm) {
         usual_air(nm);
         nm.remove_network("home");
         nm.join({"depot", 60, kDepotPassword});
         write_file(wifi_conf_path(), conf("home", kHomePassword));
       },
       "[DEBUG] 说明不止一次更换wifi过"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    // Built anew for every row, so that no memory file, log text or network carries over; a
    // leftover file would steer the next row into a different branch.
    TestRoot root;
    root.open_log();
    root.env().set("CARMASTER_DEFAULT_WIFI_PASSWORD", kDepotPassword);
    FakeNm nm(root);
    r.arrange(nm);
    wifi_change_sendmqtt_init();
    EXPECT_NE(root.log_text().find(r.line), std::string::npos) << root.log_text();
  }
}

TEST(StartupCheckLog, WithoutDefaultPassPhraseSettingItWarnsAndStillTries) {
  TestRoot root;
  root.open_log();
  root.env().unset("CARMASTER_DEFAULT_WIFI_PASSWORD");
  FakeNm nm(root);
  usual_air(nm);
  // "home" has to be offline, because only then does the check turn to "depot" and need the
  // default pass phrase.
  nm.add_network({"home", 80, kHomePassword, false});
  wifi_change_sendmqtt_init();
  EXPECT_NE(root.log_text().find("[WARN] default_wifi_password is not set"), std::string::npos);
  // "depot" refuses the empty pass phrase; the device stays where it was.
  EXPECT_EQ(nm.active(), "home");
  EXPECT_TRUE(nm.has_profile("home"));
}

// ===================================================== the 3004 text

TEST(Reply3004, MembersInOrderWithoutWhitespace) {
  TestRoot root;
  FakeNm nm(root);
  nm.join({"my net", 70, "pw"});
  // The search in WifiSession::events() depends on this exact layout: a blank in the text or
  // another order of members would make it report replies as not logged.
  EXPECT_EQ(wifichange_reply_text(6),
            "{\"body\":{\"wifi_status\":6,\"wifi_ssid\":\"my net\"},\"head\":{\"message_type\":3004}}");
  // The SSID expected next is known only because the call above read it while the network was
  // active.
  nm.set_active("");
  // No active network: the SSID seen before.
  EXPECT_EQ(wifichange_reply_text(8),
            "{\"body\":{\"wifi_status\":8,\"wifi_ssid\":\"my net\"},\"head\":{\"message_type\":3004}}");
}

// Complements the test before it: an SSID remembered there must not survive into a new test root
// when both run in one process.
TEST(Reply3004, NeverSeenAnyNetworkGivesAnEmptySsid) {
  TestRoot root;
  FakeNm nm(root);
  EXPECT_EQ(wifichange_reply_text(4),
            "{\"body\":{\"wifi_status\":4,\"wifi_ssid\":\"\"},\"head\":{\"message_type\":3004}}");
}
