// The Wi-Fi primitives against fake tools: reading nmcli's terse output, the
// 3003 scan answer, connecting with a fall-back, the internet probe, deleting
// profiles and the memory file device_wifi.conf.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileopen.h"
#include "publish.h"
#include "seams.h"
#include "settings.h"
#include "test_support.h"
#include "wifi_fake_nm.h"
#include "wifiscan.h"

using namespace testsupport;
using wifitest::FakeNm;
using wifitest::Network;

namespace {

using Strings = std::vector<std::string>;

// nmcli answering the two terse queries with fixed texts.
void scripted_nmcli(TestRoot &root, const std::string &active_out, const std::string &list_out) {
  // The answers go through files rather than into the script, so quotes, colons or backslashes in
  // a case reach the reader as plain bytes and are not taken as shell syntax.
  write_file(root.fake_dir() + "/active.txt", active_out);
  write_file(root.fake_dir() + "/list.txt", list_out);
  // The third argument is the field list of "-t -f FIELDS ...", so it tells the two queries apart;
  // another command line ends in status 2. The builtin read with an empty delimiter takes the file
  // whole: it finds no NUL and returns non-zero, but x is filled by then. Only builtins are used,
  // so the script calls no other program.
  root.fake_script("nmcli", R"BASH(
D="$CARMASTER_FAKE_DIR"
if [[ $3 == ACTIVE,SSID ]]; then IFS= read -r -d '' x < "$D/active.txt"; printf '%s' "$x"; exit 0; fi
if [[ $3 == SSID,SIGNAL ]]; then IFS= read -r -d '' x < "$D/list.txt"; printf '%s' "$x"; exit 0; fi
exit 2
)BASH");
}

// The parts of a 3003 answer the tests look at. listed keeps the order of the JSON array, so a
// test can check the sorting as well as the content.
struct Reply {
  std::string current;
  std::vector<std::pair<std::string, int>> listed;
  int type = 0;
};

// Checks with EXPECT rather than ASSERT, because gtest's fatal checks cannot be used in a function
// that returns a value. Text that is no JSON is reported with its content and gives an empty Reply
// with type 0, so the caller's own comparisons still run.
Reply parse_reply(const std::string &text) {
  Reply r;
  JsonPtr j(cJSON_Parse(text.c_str()));
  EXPECT_TRUE(j) << text;
  if (!j) return r;
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(j.get(), "body");
  const cJSON *cur = cJSON_GetObjectItemCaseSensitive(body, "current_connected");
  EXPECT_TRUE(cJSON_IsString(cur)) << text;
  if (cJSON_IsString(cur)) r.current = cur->valuestring;
  const cJSON *item = nullptr;
  // cJSON's lookups accept a null parent and return null, so a missing "body" ends as a failed
  // check on the string and on the array, and the loop below then runs zero times.
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(body, "available_wifi");
  EXPECT_TRUE(cJSON_IsArray(list)) << text;
  cJSON_ArrayForEach(item, list) {
    const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(item, "ssid");
    const cJSON *strength = cJSON_GetObjectItemCaseSensitive(item, "strength");
    // An entry without a string "ssid" or a numeric "strength" is left out here, so it shows up as
    // a difference from the expected listing.
    if (cJSON_IsString(ssid) && cJSON_IsNumber(strength)) r.listed.emplace_back(ssid->valuestring, strength->valueint);
  }
  r.type = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), "head"), "message_type")
               ->valueint;
  return r;
}

// What a module published, without a broker.
struct Published {
  std::string topic, payload;
};
// The sink is a plain function without an object of its own, so it finds the collecting vector
// through this pointer. It is null while no PublishCapture is alive, and capture() then drops the
// message.
std::vector<Published> *g_published = nullptr;
// Copies exactly len bytes, so the stored payload does not depend on a terminator and stays valid
// after the caller's buffer is gone. Returns 0 whether or not the message was kept.
int capture(const char *topic, const char *payload, size_t len) {
  if (g_published) g_published->push_back({topic, std::string(payload, len)});
  return 0;
}
// Collects messages for as long as it lives. The vector is set before the sink is installed and
// taken away after the sink is removed, so the sink does not run without its target in between.
// Keep one alive at a time: a second would redirect the first, and its destructor would end the
// capture for both.
struct PublishCapture {
  std::vector<Published> messages;
  PublishCapture() {
    g_published = &messages;
    seams.publish_sink = capture;
  }
  ~PublishCapture() {
    seams.publish_sink = nullptr;
    g_published = nullptr;
  }
};

}  // namespace

// ---------------------------------------------------------------- scanning

using Listing = std::vector<std::pair<std::string, int>>;

// Brings a listing into one fixed order, signal downwards and then name upwards, so that two
// listings with the same entries compare equal however ties were placed. For example b:70, a:70,
// c:90 becomes c:90, a:70, b:70.
Listing canonical(Listing v) {
  std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  return v;
}

// list is the text nmcli gives for SSID,SIGNAL. listed may be written in any order, since both
// sides pass through canonical() before they are compared.
struct ScanCase {
  const char *name;
  std::string list;
  std::vector<std::pair<std::string, int>> listed;
};

// ctest names the case, not its bytes.
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }
class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, ListsWhatTheAirHolds) {
  TestRoot root;
  // The active network is the same for all cases and stands on the second line, so each case also
  // shows that a "no" line is passed over.
  scripted_nmcli(root, "no:other\nyes:home\n", GetParam().list);
  const Reply r = parse_reply(wifi_scan_reply_text());
  EXPECT_EQ(r.type, 3003);
  EXPECT_EQ(r.current, "home");
  // Strongest first; among equal signals any order will do.
  for (size_t i = 1; i < r.listed.size(); ++i) EXPECT_GE(r.listed[i - 1].second, r.listed[i].second);
  // The loop above has checked the order as it was sent; this checks the content, with ties made
  // comparable.
  EXPECT_EQ(canonical(r.listed), canonical(GetParam().listed));
}

// Makes n distinct SSIDs with signals that run from 50 to 89 and start again, so net41 gets 50 +
// 41 % 40 = 51. None falls below the limit of 50, so a missing entry can only come from the cap.
std::string many_networks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "net" + std::to_string(i) + ":" + std::to_string(50 + i % 40) + "\n";
  return out;
}

// The expected side of many_networks(). Both must use the same formula for name and signal, or the
// cases about the cap compare unlike lists.
Listing first_networks(int n) {
  Listing v;
  for (int i = 0; i < n; ++i) v.emplace_back("net" + std::to_string(i), 50 + i % 40);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Scan, ScanTable,
    ::testing::Values(
        ScanCase{"StrongestFirst", "a:60\nb:90\nc:75\n", {{"b", 90}, {"c", 75}, {"a", 60}}},
        ScanCase{"SeveralAccessPointsKeepTheHighestSignal",
                 "mesh:55\nmesh:81\nmesh:64\nsolo:70\n",
                 {{"mesh", 81}, {"solo", 70}}},
        ScanCase{"FiftyIsListedFortyNineIsNot", "edge:50\nbelow:49\n", {{"edge", 50}}},
        ScanCase{"NothingStrongEnoughGivesAnEmptyList", "weak:49\nweaker:10\n", {}},
        ScanCase{"NothingInTheAir", "", {}},
        ScanCase{"HiddenNetworksAreSkipped", ":88\n::77\nseen:66\n", {{"seen", 66}}},
        // The SSID is cut at its colon; the rest reads as signal 0.
        ScanCase{"ColonInAnSsidCutsIt", "cafe:wifi:90\nplain:60\n", {{"plain", 60}}},
        ScanCase{"LinesWithoutASignalAreSkipped", "lonely\nnosignal:\nok:51\n", {{"ok", 51}}},
        ScanCase{"SignalIsTheLeadingNumber", "x:72 dBm\ny:abc\n", {{"x", 72}}},
        // 100 kept, in the tool's order: the strong 101st is dropped.
        ScanCase{"HundredDistinctSsidsAtMost", many_networks(100) + "late:99\n", first_networks(100)},
        ScanCase{"AKnownSsidStillCountsBeyondTheCap", many_networks(100) + "net0:99\n",
                 [] {
                   // net0 starts at 50 and the 101st line raises it to 99. The cap limits how many
                   // SSIDs are held, not how many lines are read, so a known SSID can still be
                   // updated.
                   auto v = first_networks(100);
                   v[0].second = 99;
                   return v;
                 }()}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

// Compares the whole text, not the parsed values: tabs for indentation, a tab after each colon,
// "body" before "head" and no newline at the end. A change of key order or of the print function
// fails here while parse_reply() would not notice it.
TEST(Scan, RepliesIndentedWithTheExactLayout) {
  TestRoot root;
  scripted_nmcli(root, "yes:home\n", "home:80\nguest:50\n");
  EXPECT_EQ(wifi_scan_reply_text(),
            "{\n\t\"body\":\t{\n\t\t\"current_connected\":\t\"home\",\n\t\t\"available_wifi\":\t[{\n"
            "\t\t\t\t\"ssid\":\t\"home\",\n\t\t\t\t\"strength\":\t80\n\t\t\t}, {\n"
            "\t\t\t\t\"ssid\":\t\"guest\",\n\t\t\t\t\"strength\":\t50\n\t\t\t}]\n\t},\n"
            "\t\"head\":\t{\n\t\t\"message_type\":\t3003\n\t}\n}");
}

// Equal signals must not be mistaken for equal networks: merging goes by SSID alone, so three
// names at 70 stay three entries. Their order is left open.
TEST(Scan, TiesAreAllListed) {
  TestRoot root;
  scripted_nmcli(root, "", "a:70\nb:70\nc:70\n");
  const Reply r = parse_reply(wifi_scan_reply_text());
  ASSERT_EQ(r.listed.size(), 3u);
  for (auto &e : r.listed) EXPECT_EQ(e.second, 70);
}

TEST(Scan, LongLinesAreReadInPieces) {
  TestRoot root;
  // A line of more than 99 bytes is read in pieces of 99: the first, with
  // no colon, is skipped; the rest reads as a line of its own.
  scripted_nmcli(root, "", std::string(120, 'x') + ":90\nshort:60\n");
  // The long name has 120 bytes; 99 go with the first piece, so 120 - 99 = 21 are left in front of
  // ":90".
  EXPECT_EQ(parse_reply(wifi_scan_reply_text()).listed, (Listing{{std::string(21, 'x'), 90}, {"short", 60}}));
}

// scan_wifi_json() sends the same kind of text that wifi_scan_reply_text() returns. The log is
// opened first so that the debug line with the full payload can be found in it afterwards.
TEST(Scan, PublishesOnTheRepliesTopicAndLogsTheText) {
  TestRoot root;
  root.open_log();
  PublishCapture cap;
  scripted_nmcli(root, "yes:home\n", "home:80\n");
  EXPECT_EQ(scan_wifi_json(), 0);
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_EQ(cap.messages[0].topic, TOPIC3);
  EXPECT_EQ(parse_reply(cap.messages[0].payload).listed, (std::vector<std::pair<std::string, int>>{{"home", 80}}));
  EXPECT_NE(root.log_text().find("[DEBUG] " + cap.messages[0].payload), std::string::npos);
  // The active network is asked for before the list. The exact arguments matter beyond this test,
  // because scripted_nmcli() picks its answer by the third one.
  EXPECT_EQ(wifitest::argvs(root, "nmcli"), (std::vector<Strings>{{"-t", "-f", "ACTIVE,SSID", "dev", "wifi"},
                                                   {"-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"}}));
}

// ---------------------------------------------------------- active network

TEST(ActiveNetwork, FirstYesLineWithAnSsidWins) {
  TestRoot root;
  // "no:a" is not active and "yes:" carries no SSID, so both are passed over. The search ends at
  // the third line, and neither "home net" nor "later" replaces its result.
  scripted_nmcli(root, "no:a\nyes:\n:yes:b\nyes:home net\nyes:later\n", "");
  get_current_wifi();
  // ":yes:b" reads as flag "yes" (leading colons skipped).
  EXPECT_EQ(wifi_current_ssid(), "b");
}

// The remembered SSID is replaced when a "yes" line is found and is not cleared when there is
// none. The first check therefore needs a start without a name left over from another test.
TEST(ActiveNetwork, NothingActiveKeepsWhatWasSeenBefore) {
  TestRoot root;
  scripted_nmcli(root, "no:a\nno:b\n", "a:80\n");
  EXPECT_EQ(parse_reply(wifi_scan_reply_text()).current, "");
  scripted_nmcli(root, "yes:a\n", "a:80\n");
  get_current_wifi();
  ASSERT_EQ(wifi_current_ssid(), "a");
  // No line says "yes" now, yet the answer still names "a", the network seen one query earlier.
  scripted_nmcli(root, "no:a\n", "a:80\n");
  EXPECT_EQ(parse_reply(wifi_scan_reply_text()).current, "a");
}

// A 200 byte name keeps its first 127 bytes. The active query is not read in the 99 byte pieces of
// the list query, otherwise fewer bytes would arrive from this line.
TEST(ActiveNetwork, LongSsidIsCutTo127Bytes) {
  TestRoot root;
  scripted_nmcli(root, "yes:" + std::string(200, 's') + "\n", "");
  get_current_wifi();
  EXPECT_EQ(wifi_current_ssid(), std::string(127, 's'));
}

TEST(ActiveNetwork, MissingToolIsLoggedAndChangesNothing) {
  TestRoot root;
  root.open_log();
  PublishCapture cap;
  TempDir empty_path;
  // PATH names an empty folder, so neither a fake nor an installed nmcli can be found and starting
  // the tool fails.
  root.env().set("PATH", empty_path.path());
  get_current_wifi();
  EXPECT_EQ(wifi_current_ssid(), "");
  // A result of 0 does not prove that something was sent: with the tool missing nothing is
  // published, and the log line is the sign of the failure.
  EXPECT_EQ(scan_wifi_json(), 0);
  EXPECT_TRUE(cap.messages.empty());
  EXPECT_NE(root.log_text().find("[ERROR] {\"error\": \"无法执行扫描命令\"}"), std::string::npos);
}

// ---------------------------------------------------------------- helpers

TEST(ScanHelpers, FindSsidIsExactAndCmpSortsStrongestFirst) {
  // The names differ by case, by one more character or, with "hom", by one fewer, so a comparison
  // that ignores case or stops at a prefix would return a wrong index. The count limits the
  // search: with 0 even the first entry is not found.
  wifi_entry t[3] = {{"home", 40}, {"Home", 90}, {"home2", 60}};
  EXPECT_EQ(find_ssid(t, 3, "Home"), 1);
  EXPECT_EQ(find_ssid(t, 3, "home2"), 2);
  EXPECT_EQ(find_ssid(t, 3, "hom"), -1);
  EXPECT_EQ(find_ssid(t, 0, "home"), -1);
  // The result is the second signal minus the first, 90 - 40 = 50. A positive value makes qsort
  // place the stronger entry first.
  EXPECT_EQ(cmp_signal_desc(&t[0], &t[1]), 50);
  EXPECT_EQ(cmp_signal_desc(&t[1], &t[0]), -50);
  // The difference of these two signals is 4294967295, which does not fit a 32 bit int, so only
  // the sign of the result is checked.
  wifi_entry extreme[2] = {{"a", -2147483647 - 1}, {"b", 2147483647}};
  EXPECT_GT(cmp_signal_desc(&extreme[0], &extreme[1]), 0);  // no overflow
}

TEST(ScanHelpers, CommandOutputIsTheFirstLineCut) {
  TestRoot root;
  root.fake_answer("iwgetid", "first line\nsecond\n");
  // Eight bytes leave room for seven characters and the terminator, so "first line" is cut to
  // "first l".
  char buf[8];
  ASSERT_EQ(get_command_output({"iwgetid", "-r"}, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "first l");
  // A tool that ran but printed nothing still gives the buffer back, even with status 255, and the
  // text of the call before is gone from it. Null is kept for a command that could not be started,
  // as with the last call below.
  root.fake_answer("iwgetid", "", 255);
  ASSERT_NE(get_command_output({"iwgetid", "-r"}, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(get_command_output({"no-such-tool-here"}, buf, sizeof buf), nullptr);
}

// ---------------------------------------------------------------- connecting

struct ConnectCase {
  const char *name;
  const char *nmcli_says;
  int rc;
  // What connect_wifi() returns: 0 connected, -2 no such network, -3 pass phrase missing or wrong,
  // -4 any other answer. The code -1, for a tool that cannot be started, has its own test.
  int outcome;
  // A piece of the expected log text, searched for anywhere in the log, so a case may leave out
  // the level.
  const char *logged;
};

// ctest names the case, not its bytes.
void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.name; }
class ConnectTable : public ::testing::TestWithParam<ConnectCase> {};

// SSID and pass phrase must arrive as separate arguments in exactly this order. The pass phrase
// may appear in the tool's arguments but not in the log, and that is checked for each outcome.
TEST_P(ConnectTable, OutcomeFollowsTheTextNotTheStatus) {
  TestRoot root;
  root.open_log();
  root.fake_answer("nmcli", GetParam().nmcli_says, GetParam().rc);
  EXPECT_EQ(connect_wifi("office", "s3cret-pass"), GetParam().outcome);
  EXPECT_EQ(wifitest::argvs(root, "nmcli"),
            (std::vector<Strings>{{"dev", "wifi", "connect", "office", "password", "s3cret-pass"}}));
  const std::string log = root.log_text();
  EXPECT_NE(log.find("[DEBUG] 🔌 正在连接 Wi-Fi：office..."), std::string::npos);
  EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-pass"), std::string::npos);
}

// Two cases separate text from status: "successfully activated" with status 3 counts as connected,
// and an error text with status 0 gives -4. A change that trusts the exit status breaks both.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectTable,
    ::testing::Values(
        ConnectCase{"Activated", "Device 'wlan0' successfully activated with 'u-1'.\n", 0, 0,
                    "[DEBUG] ✅ 已成功连接到：office"},
        ConnectCase{"ActivatedDespiteAStatus", "Device 'wlan0' successfully activated with 'u-1'.\n", 3, 0,
                    "已成功连接到：office"},
        ConnectCase{"NoSuchNetwork", "Error: No network with SSID 'office' found.\n", 10, -2,
                    "[WARN] ❌ 连接失败：Wi-Fi 'office' 不存在。"},
        ConnectCase{"SecretsRequired",
                    "Error: Connection activation failed: (7) Secrets were required, but not provided.\n", 4, -3,
                    "[WARN] ❌ 连接失败：密码错误。"},
        ConnectCase{"IncorrectPassword", "Error: 802-11-wireless-security.psk: incorrect password\n", 4, -3,
                    "[WARN] ❌ 连接失败：密码错误。"},
        ConnectCase{"Unknown", "Error: Connection activation failed: (1) Unknown error.\n", 0, -4,
                    "[ERROR] ❌ 连接失败，未知错误：Error: Connection activation failed: (1) Unknown error."},
        // A tool that echoes the pass phrase does not carry it into the log.
        ConnectCase{"EchoedPassPhraseIsBlanked", "Error: bad key s3cret-pass\n", 4, -4,
                    "未知错误：Error: bad key ***"}),
    [](const ::testing::TestParamInfo<ConnectCase> &info) { return std::string(info.param.name); });

// With 511 dots in front the success text lies wholly outside the part that is read, which gives
// -4. With 480 dots the 22 characters of "successfully activated" end at byte 502 and are still
// seen.
TEST(Connect, OnlyTheFirst511BytesCount) {
  TestRoot root;
  root.fake_answer("nmcli", std::string(511, '.') + "successfully activated\n");
  EXPECT_EQ(connect_wifi("x", "y"), -4);
  root.fake_answer("nmcli", std::string(480, '.') + "successfully activated\n");
  EXPECT_EQ(connect_wifi("x", "y"), 0);
}

// nmcli reports its failures on standard error, so the attempt has to read
// both streams. Disabled until the program runner can hand back standard
// error with standard output; then FakeNm::kErrStream becomes "2" as well.
TEST(Connect, FailuresOnStandardErrorAreRead) {
  TestRoot root;
  root.fake_script("nmcli",
                   "echo 'Error: Connection activation failed: (7) Secrets were required, but not provided.' >&2\n"
                   "exit 4\n");
  EXPECT_EQ(connect_wifi("office", "pw"), -3);
  root.fake_script("nmcli", "echo \"Error: No network with SSID 'office' found.\" >&2\nexit 10\n");
  EXPECT_EQ(connect_wifi("office", "pw"), -2);
}

TEST(Connect, MissingToolIsOutcomeMinusOne) {
  TestRoot root;
  root.open_log();
  TempDir empty_path;
  root.env().set("PATH", empty_path.path());
  EXPECT_EQ(connect_wifi("x", "y"), -1);
  EXPECT_NE(root.log_text().find("[WARN] ❌ 无法执行连接命令。"), std::string::npos);
  // The fall-back attempt needs the same missing tool, so the result is -5 for a failed return and
  // not the -1 of the first attempt.
  EXPECT_EQ(connect_wifi_with_fallback("x", "y", "home"), -5);
  EXPECT_NE(root.log_text().find("[ERROR] ❌ 无法执行回退连接命令。"), std::string::npos);
}

// nmcli whose first attempt says first_says and whose fall-back says back_says.
void two_step_nmcli(TestRoot &root, const std::string &first_says, const std::string &back_says) {
  write_file(root.fake_dir() + "/first.txt", first_says);
  write_file(root.fake_dir() + "/back.txt", back_says);
  // The number of arguments tells the attempts apart: "dev wifi connect SSID password PW" has six,
  // the fall-back "dev wifi connect SSID" has four. Both answers end with status 0, so the outcome
  // can only come from the text.
  root.fake_script("nmcli", R"BASH(
D="$CARMASTER_FAKE_DIR"
if [[ $3 == connect && $# -eq 6 ]]; then IFS= read -r -d '' x < "$D/first.txt"; printf '%s' "$x"; exit 0; fi
if [[ $3 == connect && $# -eq 4 ]]; then IFS= read -r -d '' x < "$D/back.txt"; printf '%s' "$x"; exit 0; fi
exit 2
)BASH");
}

// One text for each result connect_wifi() can draw from the tool's answer: 0, -2, -3 and -4, in
// this order. kNoNet names 'x' although the table joins "new", so the match must rest on the
// wording and not on the SSID.
const char kOk[] = "Device 'wlan0' successfully activated with 'u'.\n";
const char kNoNet[] = "Error: No network with SSID 'x' found.\n";
const char kBadKey[] = "Error: Connection activation failed: (7) Secrets were required, but not provided.\n";
const char kOdd[] = "Error: Timeout expired.\n";

// first and back are the tool's answers to the two attempts, fallback the SSID to return to. calls
// is 1 when no second attempt is made and 2 otherwise.
struct FallbackCase {
  const char *name;
  const char *first, *back, *fallback;
  int outcome;
  size_t calls;
};

// ctest names the case, not its bytes.
void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.name; }
class FallbackTable : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTable, ReportsTheFirstFailureOnceBack) {
  TestRoot root;
  root.open_log();
  two_step_nmcli(root, GetParam().first, GetParam().back);
  EXPECT_EQ(connect_wifi_with_fallback("new", "pw-123", GetParam().fallback), GetParam().outcome);
  auto calls = wifitest::argvs(root, "nmcli");
  ASSERT_EQ(calls.size(), GetParam().calls);
  // Looks at the second call only if there was one. The fall-back passes no pass phrase, just the
  // SSID, and the warning that announces it names the same network.
  if (calls.size() == 2) {
    EXPECT_EQ(calls[1], (Strings{"dev", "wifi", "connect", GetParam().fallback}));
    EXPECT_NE(root.log_text().find(std::string("[WARN] ⚠️ 连接失败，尝试回退连接原Wi-Fi：") + GetParam().fallback),
              std::string::npos);
  }
}

// When the return works, the caller still gets the code of the first failure: -3 for a bad key,
// not 0. A failed return replaces that code by -5. With an empty fall-back SSID no return is tried
// and the first code stands, as the single call shows.
INSTANTIATE_TEST_SUITE_P(
    Fallback, FallbackTable,
    ::testing::Values(FallbackCase{"FirstWorks", kOk, kOk, "home", 0, 1},
                      FallbackCase{"NoNetworkThenBack", kNoNet, kOk, "home", -2, 2},
                      FallbackCase{"BadKeyThenBack", kBadKey, kOk, "home", -3, 2},
                      FallbackCase{"OddThenBack", kOdd, kOk, "home", -4, 2},
                      FallbackCase{"BackFailsToo", kBadKey, kBadKey, "home", -5, 2},
                      FallbackCase{"NoFallbackNetwork", kBadKey, kOk, "", -3, 1}),
    [](const ::testing::TestParamInfo<FallbackCase> &info) { return std::string(info.param.name); });

TEST(Fallback, LogsBothEnds) {
  TestRoot root;
  root.open_log();
  two_step_nmcli(root, kBadKey, kOk);
  connect_wifi_with_fallback("new", "pw", "home");
  EXPECT_NE(root.log_text().find("[DEBUG] ✅ 回退连接成功：home"), std::string::npos);
  // The second run changes only the fall-back's answer. The log keeps growing across both runs,
  // but the first one ended in a successful return, so the failure line must come from this one.
  two_step_nmcli(root, kBadKey, "Error: gone\n");
  connect_wifi_with_fallback("new", "pw", "home");
  EXPECT_NE(root.log_text().find("[WARN] ❌ 回退连接失败：Error: gone"), std::string::npos);
}

TEST(Change, FallsBackToTheNetworkActiveBeforeAndKeepsItsName) {
  TestRoot root;
  root.open_log();
  FakeNm nm(root);
  nm.join({"home", 80, "home-pw"});
  nm.add_network({"office", 70, "office-pw"});
  // No fall-back is passed in: change_wifi_connect() looks up the active network before the
  // attempt and returns to it. The wrong pass phrase gives -3, which is also the code written to
  // the log.
  EXPECT_EQ(change_wifi_connect("office", "wrong"), -3);
  EXPECT_EQ(nm.active(), "home");
  EXPECT_EQ(wifi_current_ssid(), "home");
  EXPECT_NE(root.log_text().find("[NOTICE] 返回代码：-3"), std::string::npos);

  EXPECT_EQ(change_wifi_connect("office", "office-pw"), 0);
  EXPECT_EQ(nm.active(), "office");
  // Not refreshed after the attempt: still the network left.
  EXPECT_EQ(wifi_current_ssid(), "home");
}

// ---------------------------------------------------------- internet probe

TEST(Probe, FourTriesThenOfflineWithExactArguments) {
  TestRoot root;
  root.env().set("CARMASTER_PROBE_HOST", "probe.test");
  root.fake_answer("ping", "", 1);
  EXPECT_EQ(can_access_internet(), 1);
  // Four identical runs, each with one packet and a wait of one second. The result reads like an
  // exit status: 0 is online and 1 offline, so it must not be used as a truth value.
  EXPECT_EQ(wifitest::argvs(root, "ping"), std::vector<Strings>(4, Strings{"-c", "1", "-W", "1", "probe.test"}));
}

TEST(Probe, StopsAtTheFirstAnswer) {
  TestRoot root;
  FakeNm nm(root);
  nm.join({"home", 80, "pw"});
  // Two failures and then an answer make three runs, not four. Four failures further down use up
  // all the tries, which gives 1.
  nm.fail_pings(2);
  EXPECT_EQ(can_access_internet(), 0);
  EXPECT_EQ(root.fake_calls("ping").size(), 3u);
  nm.fail_pings(4);
  EXPECT_EQ(can_access_internet(), 1);
}

// Without a probe host the broker's port decides: a listening port is
// online, a closed one offline, and nothing is pinged either way.
TEST(Probe, WithoutAProbeHostABrokerThatTakesAConnectionIsOnline) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "broker listening" : "broker port closed");
    // Built anew for each round, so the second round does not start with the fakes and call
    // records of the first.
    TestRoot root;
    FakeNm nm(root);
    nm.join({"home", 80, "pw"});
    nm.probe_through_broker(reachable);
    EXPECT_EQ(can_access_internet(), reachable ? 0 : 1);
    EXPECT_TRUE(root.fake_calls("ping").empty());
  }
}

// gtest's capture redirects the descriptors themselves, so it also sees what a child process
// writes. The fake writes to both streams, and output let through on either one fails the test.
TEST(Probe, PingOutputGoesNowhere) {
  TestRoot root;
  root.env().set("CARMASTER_PROBE_HOST", "probe.test");
  root.fake_script("ping", "echo 'PING probe.test 56 data bytes'; echo 'ping: unknown host' >&2; exit 1");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(can_access_internet(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Shows that ping really ran four times; without this, the silence could also mean that it was
  // not started.
  EXPECT_EQ(root.fake_calls("ping").size(), 4u);
}

// ---------------------------------------------------------- profile deletion

TEST(DeleteProfile, ReturnsTheToolsStatus) {
  TestRoot root;
  root.open_log();
  FakeNm nm(root);
  nm.add_profile("old net", "pw");
  EXPECT_EQ(delete_wifi_by_ssid("old net"), 0);
  EXPECT_FALSE(nm.has_profile("old net"));
  EXPECT_NE(root.log_text().find("[DEBUG] Successfully deleted WiFi connection named: old net"), std::string::npos);
  // The profile is gone after the first call, so the fake tool fails and its status 10 comes back
  // unchanged instead of a general error value.
  EXPECT_EQ(delete_wifi_by_ssid("old net"), 10);
  EXPECT_NE(root.log_text().find("[WARN] Failed to delete WiFi connection named: old net"), std::string::npos);
  // The name with its space stays one argument, which would not hold if a command line were put
  // together and split again.
  EXPECT_EQ(wifitest::argvs(root, "nmcli"),
            (std::vector<Strings>{{"connection", "delete", "old net"}, {"connection", "delete", "old net"}}));
}

// An empty name and a null pointer are treated alike: the message goes to standard error and -1 is
// returned before a tool is started. fake_calls() is asked without a name, so it is not limited to
// nmcli.
TEST(DeleteProfile, EmptySsidRunsNothing) {
  TestRoot root;
  testing::internal::CaptureStderr();
  EXPECT_EQ(delete_wifi_by_ssid(""), -1);
  EXPECT_EQ(delete_wifi_by_ssid(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SSID is empty.\nSSID is empty.\n");
  EXPECT_TRUE(root.fake_calls().empty());
}

// ---------------------------------------------------------- memory file

mode_t file_mode(const std::string &path) {
  // Keeps the permission bits and drops the file type, so a regular file with 0100600 gives 0600.
  // A file that cannot be examined gives 0, which does not match the expected mode.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(MemoryFile, CreatedEmptyOwnerOnlyAndNeverEmptied) {
  TestRoot root;
  ASSERT_EQ(check_or_create_wifi_conf(), 0);
  EXPECT_EQ(read_file(wifi_conf_path()), "");
  EXPECT_EQ(file_mode(wifi_conf_path()), 0600u);
  // With content in place the second call must succeed and leave it alone, so the function cannot
  // simply open the file for writing with truncation.
  write_file(wifi_conf_path(), "SSID=kept\n");
  EXPECT_EQ(check_or_create_wifi_conf(), 0);
  EXPECT_EQ(read_file(wifi_conf_path()), "SSID=kept\n");
}

TEST(MemoryFile, CreationFailureIsReportedOnStandardError) {
  TestRoot root;
  // The folder above the file does not exist, so creating it fails with ENOENT, the reason quoted
  // in the message. The settings are reloaded because the root changes after TestRoot was set up.
  root.env().set("CARMASTER_ROOT", root.file("missing/dir"));
  settings_reload();
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_or_create_wifi_conf(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create device_wifi.conf: No such file or directory\n");
}

TEST(MemoryFile, RecordsTheActiveNetworkAndItsStoredPassPhrase) {
  TestRoot root;
  root.open_log();
  FakeNm nm(root);
  // A second stored profile as a decoy: its pass phrase must not end up in the file.
  nm.add_profile("guest", "guest-pw");
  nm.join({"home", 80, "home-pw"});
  ASSERT_EQ(write_wifi_conf(), 0);
  EXPECT_EQ(read_file(wifi_conf_path()), "SSID=home\nPASSWORD=home-pw\n");
  // The file did not exist before, so write_wifi_conf() itself has to create it with owner-only
  // access; it holds a pass phrase in plain text.
  EXPECT_EQ(file_mode(wifi_conf_path()), 0600u);
  // The active SSID comes from "iwgetid -r" here, whereas the scan asks nmcli for it.
  EXPECT_EQ(wifitest::argvs(root, "iwgetid"), (std::vector<Strings>{{"-r"}}));
  EXPECT_NE(root.log_text().find("[DEBUG] 已写入到配置文件: " + wifi_conf_path()), std::string::npos);
  EXPECT_EQ(root.log_text().find("home-pw"), std::string::npos);
}

TEST(MemoryFile, EqualsSignsInFileNamesAndPassPhrasesSurvive) {
  TestRoot root;
  FakeNm nm(root);
  // NetworkManager names the file after the SSID; neither "=" may shift
  // which part of "path:psk=..." is taken as the pass phrase.
  nm.join({"a=b", 80, "x=y=z"});
  ASSERT_EQ(write_wifi_conf(), 0);
  // Cutting "...a=b...:psk=x=y=z" at its first "=" would begin inside the file name, and cutting
  // at the last would leave just "z". The whole "x=y=z" must arrive.
  EXPECT_EQ(read_file(wifi_conf_path()), "SSID=a=b\nPASSWORD=x=y=z\n");
}

// The pass phrase recorded is the one of the profile whose "ssid=" value is
// the active SSID exactly; a file name, a folder name or a longer SSID that
// merely holds it is no match.
TEST(MemoryFile, PassPhraseComesOnlyFromTheProfileOfExactlyThatSsid) {
  const std::string wifi = "[wifi]\nmode=infrastructure\nssid=";
  // The "a.c" case covers several rules at once. Its dot must be taken literally, or "abc" would
  // match; profiles in a subfolder count; "psk=" may stand before "ssid="; and the carriage return
  // at the end of the pass phrase is kept. Where no profile matches, the write still succeeds and
  // PASSWORD stays empty.
  const struct {
    const char *name;
    const char *active;
    std::vector<std::pair<std::string, std::string>> files;  // path under the folder, content
    const char *recorded;
  } cases[] = {
      {"a longer SSID holding it", "home",
       {{"home2.nmconnection", wifi + "home2\n[wifi-security]\npsk=home2-pw\n"},
        {"x.nmconnection", wifi + "home\n[wifi-security]\npsk=home-pw\n"}},
       "SSID=home\nPASSWORD=home-pw\n"},
      {"the SSID in a folder name only", "a",
       {{"nearby/b.nmconnection", wifi + "b\n[wifi-security]\npsk=b-pw\n"}}, "SSID=a\nPASSWORD=\n"},
      {"a file named after it with another SSID", "office",
       {{"office.nmconnection", wifi + "office-guest\n[wifi-security]\npsk=guest-pw\n"}},
       "SSID=office\nPASSWORD=\n"},
      {"plain text in a subfolder, CR kept", "a.c",
       {{"abc.nmconnection", wifi + "abc\n[wifi-security]\npsk=wrong-one\n"},
        {"nested/n.nmconnection", "[wifi-security]\npsk=right-one\r\n" + wifi + "a.c\n"}},
       "SSID=a.c\nPASSWORD=right-one\r\n"},
      {"a profile without ssid= line", "home", {{"home.nmconnection", "id=home\n[wifi-security]\npsk=pw\n"}},
       "SSID=home\nPASSWORD=\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    FakeNm nm(root);
    nm.set_active(c.active);
    for (const auto &f : c.files) {
      const std::string path = nm.connections_dir() + "/" + f.first;
      // Makes the folder of a nested file, one level deep. For a file directly in the connections
      // folder the call finds it existing and changes nothing, so the result is not checked.
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
      write_file(path, f.second);
    }
    ASSERT_EQ(write_wifi_conf(), 0);
    EXPECT_EQ(read_file(wifi_conf_path()), c.recorded);
  }
}

TEST(MemoryFile, WithoutConnectionRecordsAnEmptySsidAndNoPassPhrase) {
  TestRoot root;
  FakeNm nm(root);
  // The decoy matters because every text contains the empty string: a search by containment would
  // take this pass phrase for the empty SSID.
  nm.add_profile("only", "only-pw");
  ASSERT_EQ(write_wifi_conf(), 0);
  EXPECT_EQ(read_file(wifi_conf_path()), "SSID=\nPASSWORD=\n");
}

TEST(MemoryFile, UnreadableConnectionFolderGivesAnEmptyPassPhrase) {
  TestRoot root;
  FakeNm nm(root);
  nm.join({"home", 80, "home-pw"});
  // The folder setting is changed after joining, so the SSID is still known while the profiles
  // cannot be reached. That counts as "no pass phrase" and not as a failure of the write.
  root.env().set("CARMASTER_NM_CONNECTIONS_DIR", root.file("no-such-folder"));
  ASSERT_EQ(write_wifi_conf(), 0);
  EXPECT_EQ(read_file(wifi_conf_path()), "SSID=home\nPASSWORD=\n");
}

// The SSID must be fetched before the file is opened for writing. With the order reversed the file
// would already be emptied when the missing tool is noticed, and the last known network would be
// lost.
TEST(MemoryFile, MissingIwgetidFailsWithoutTouchingTheFile) {
  TestRoot root;
  TempDir no_tools;
  root.env().set("PATH", no_tools.path());
  write_file(wifi_conf_path(), "SSID=before\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_wifi_conf(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "获取当前连接的 SSID 失败\n");
  EXPECT_EQ(read_file(wifi_conf_path()), "SSID=before\n");
}

TEST(MemoryFile, UnwritableFileIsLogged) {
  TestRoot root;
  root.open_log();
  FakeNm nm(root);
  mkdir(wifi_conf_path().c_str(), 0700);  // a folder where the file should be
  // A folder cannot be opened for writing even by root, so this fails for every user, which a file
  // with restricted permissions would not.
  EXPECT_EQ(write_wifi_conf(), -1);
  EXPECT_NE(root.log_text().find("[ERROR] 打开配置文件失败"), std::string::npos);
}

TEST(MemoryFile, ReadBackStripsLineEndsAndLaterLinesWin) {
  TestRoot root;
  root.open_log();
  // Reading goes line by line: CR and LF are stripped, "# note" is ignored, and the second SSID
  // and PASSWORD replace the first pair. Spaces inside the pass phrase stay.
  write_file(wifi_conf_path(), "SSID=first\r\nPASSWORD=p1\r\n# note\nSSID=second\r\nPASSWORD=p2 with space\n");
  ASSERT_EQ(extract_wifi_file(), 0);
  std::string ssid, password;
  wifi_last_network(&ssid, &password);
  EXPECT_EQ(ssid, "second");
  EXPECT_EQ(password, "p2 with space");
  EXPECT_NE(root.log_text().find("[DEBUG] SSID: second"), std::string::npos);
  EXPECT_EQ(root.log_text().find("p2 with space"), std::string::npos);
  // The replaced pass phrase must stay out of the log as well, not just the one that is kept in
  // the end.
  EXPECT_EQ(root.log_text().find("p1"), std::string::npos);
}

// A fresh root has no memory file. extract_wifi_file() does not create it but returns -1 with the
// system's reason on standard error.
TEST(MemoryFile, ReadBackWithoutFile) {
  TestRoot root;
  testing::internal::CaptureStderr();
  EXPECT_EQ(extract_wifi_file(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "无法打开配置文件: No such file or directory\n");
}

TEST(MemoryFile, RoundTripsAwkwardTextWithinTheLineFormat) {
  TestRoot root;
  FakeNm nm(root);
  // Quotes, "$(...)", backticks and ";" would change or run something if a value passed through a
  // shell on its way to the file or back. There is no line break in either text, since one would
  // end the value in this format.
  const std::string ssid = "my \"net\"; $(reboot) `id` 'x'";
  const std::string psk = "p a$(ss)`w`;\"'d\\";
  nm.join({ssid, 80, psk});
  ASSERT_EQ(write_wifi_conf(), 0);
  ASSERT_EQ(extract_wifi_file(), 0);
  std::string s, p;
  wifi_last_network(&s, &p);
  EXPECT_EQ(s, ssid);
  EXPECT_EQ(p, psk);
}

struct CompareCase {
  const char *name;
  const char *file;  // nullptr: no memory file
  // 0 for the same SSID, 1 for a different one, -1 when the memory file cannot be opened.
  int result;
};

// ctest names the case, not its bytes.
void PrintTo(const CompareCase &c, std::ostream *os) { *os << c.name; }
class CompareTable : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTable, AgainstTheActiveNetwork) {
  TestRoot root;
  root.open_log();
  FakeNm nm(root);
  nm.join({"home", 80, "pw"});
  if (GetParam().file) write_file(wifi_conf_path(), GetParam().file);
  testing::internal::CaptureStderr();
  EXPECT_EQ(compare_ssid_with_file(), GetParam().result);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string log = root.log_text();
  // Without the file the message goes to standard error, so the log lines checked below are
  // expected only when the file could be read.
  if (!GetParam().file) {
    EXPECT_EQ(err, "Failed to open device_wifi.conf: No such file or directory\n");
    return;
  }
  EXPECT_NE(log.find("[DEBUG] Current SSID: home"), std::string::npos);
  EXPECT_NE(log.find(GetParam().result == 0 ? "[DEBUG] wifi没有发生改变或其他问题" : "[DEBUG] wifi发生改变或其他问题"),
            std::string::npos);
}

// Two rules differ from extract_wifi_file(): here the first SSID line counts, not the last, and a
// carriage return is part of the value, so "home\r" is not "home". An empty file yields no SSID
// and therefore counts as a change.
INSTANTIATE_TEST_SUITE_P(Compare, CompareTable,
                         ::testing::Values(CompareCase{"Same", "SSID=home\nPASSWORD=pw\n", 0},
                                           CompareCase{"Other", "SSID=office\nPASSWORD=pw\n", 1},
                                           CompareCase{"FirstSsidLineCounts", "SSID=home\nSSID=office\n", 0},
                                           // The CR stays, so the SSIDs differ.
                                           CompareCase{"CrLfLineEnds", "SSID=home\r\nPASSWORD=pw\r\n", 1},
                                           CompareCase{"EmptyFile", "", 1},
                                           CompareCase{"NoFile", nullptr, -1}),
                         [](const ::testing::TestParamInfo<CompareCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(MemoryFile, RemovedWhenThereAndSilentWhenNot) {
  TestRoot root;
  root.open_log();
  write_file(wifi_conf_path(), "SSID=x\n");
  // A neighbour whose name begins with the full name of the memory file. It must survive, so
  // removal has to go by the exact path and not by a pattern.
  write_file(root.file("device_wifi.conf.bak"), "SSID=y\n");
  delete_wifi_conf();
  EXPECT_FALSE(path_exists(wifi_conf_path()));
  EXPECT_TRUE(path_exists(root.file("device_wifi.conf.bak")));
  EXPECT_NE(root.log_text().find("[DEBUG] Deleted: " + wifi_conf_path()), std::string::npos);
  // A second deletion finds nothing. An unchanged log size shows that this is not reported,
  // neither as a success nor as an error.
  const size_t before = root.log_text().size();
  delete_wifi_conf();
  EXPECT_EQ(root.log_text().size(), before);
}
