// ctest-labels: threads e2e
// Hostile payloads through the broker into the real daemon on the car
// 0101: text that is no JSON, envelopes of the wrong shape, nesting deeper
// than any parser goes, 1 MB bodies, invalid UTF-8, numbers at and beyond
// every limit, NaN-like texts, duplicate members, and a wrong type in every
// member of every message type. After each payload a marker message shows
// that the daemon is still taking messages; the GPIO trace shows whether
// the payload moved the car, which it must exactly when the reading rules
// of the envelope, the gate and the command bytes say it does.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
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

const std::string kId = "AB0101HOSTIL01";
const std::string kAppTopic = "app2dev/" + kId;
const std::set<int> kCarPins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};

// Whether the JSON library takes the text at all.
bool parses(const std::string &text) {
  cJSON *j = cJSON_Parse(text.c_str());
  cJSON_Delete(j);
  return j != nullptr;
}

// One JSON value put into a member, and how the daemon reads it.
struct Value {
  std::string json;
  enum Kind { Null, True, False, Number, String, Array, Object } kind;
  double number = 0;  // Number
  // The integer part held within 32 bits; true reads as 1, the rest as 0.
  int as_int() const {
    if (kind == True) return 1;
    if (kind != Number) return 0;
    if (number >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (number <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(number);
  }
  int as_byte() const { return static_cast<int>(static_cast<unsigned>(as_int()) & 0xFFu); }
  bool is_string() const { return kind == String; }
};

std::vector<Value> member_values() {
  std::vector<Value> v = {
      {"null", Value::Null},
      {"true", Value::True},
      {"false", Value::False},
      {"\"\"", Value::String},
      {"\"1\"", Value::String},
      {"\"NaN\"", Value::String},
      {"\"-Infinity\"", Value::String},
      {"\"\\u0000\"", Value::String},
      {"\"\xff\xfe\xc0\xaf\"", Value::String},  // invalid UTF-8
      {"[]", Value::Array},
      {"[1,2,3]", Value::Array},
      {"{}", Value::Object},
      {"{\"mode\":1,\"val\":120}", Value::Object},
      {"{\"type\":1,\"mode\":1,\"val\":120}", Value::Object},
  };
  const char *numbers[] = {"0",          "-0",          "1",           "1.9",        "-1",         "2",
                           "3",          "4",           "5",           "49",         "50",         "120",
                           "200",        "201",         "255",         "256",        "257",        "261",
                           "300",        "-255",        "2147483647",  "2147483648", "-2147483648", "-2147483649",
                           "4294967297", "1e308",       "-1e308",      "1e999",      "-1e999",     "5e-324",
                           "0.999999",   "-0.5",        "1E2",         "1.2e+2",     "9007199254740993"};
  for (const char *n : numbers) {
    Value x{n, Value::Number};
    x.number = std::strtod(n, nullptr);
    v.push_back(x);
  }
  return v;
}

// Follows the trace file; the events of complete lines since the last call.
class TraceTail {
 public:
  explicit TraceTail(std::string path) : path_(std::move(path)) {}
  std::vector<TraceEvent> next() {
    std::ifstream in(path_, std::ios::binary);
    std::vector<TraceEvent> out;
    if (!in) return out;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end <= offset_) return out;
    in.seekg(offset_);
    std::string chunk(static_cast<size_t>(end - offset_), '\0');
    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    const size_t last_nl = chunk.rfind('\n');
    if (last_nl == std::string::npos) return out;
    chunk.resize(last_nl + 1);
    offset_ += static_cast<std::streamoff>(chunk.size());
    return parse_trace(chunk);
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root.file("Deviceld.txt"), kId + "\n");
    broker.configure(daemon);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(app.connect(broker, "app"));
    ASSERT_TRUE(server.connect(broker, "server"));
    ASSERT_TRUE(server.subscribe(kId));
    daemon.start();
    ASSERT_TRUE(wait_ready(app, kAppTopic, log)) << "the daemon never took a command";
    trace.next();
  }
  void TearDown() override {
    daemon.stop();
    const std::string out = read_file(root.file("log/log.log")) + daemon.stdout_text() + daemon.stderr_text();
    EXPECT_TRUE(out.find(broker.password("device")) == std::string::npos) << "broker password in the output";
    EXPECT_TRUE(out.find(token_prefix) == std::string::npos) << "a token in the output";
    expect_no_sanitizer_report(daemon.stderr_text());
  }

  // A fresh token each call, so each command is judged on its own.
  std::string tokens() {
    return token_members(token_prefix + std::to_string(++token_count), std::time(nullptr) + 3600);
  }
  std::string tokens_with(const std::string &token_json, const std::string &time_json) {
    return "\"token\":" + token_json + ",\"token_time\":" + time_json;
  }

  // Sends the payload and a marker behind it; true when the payload moved
  // the car. Fails the test when the marker does not come through.
  bool moved_by(const std::string &payload) {
    tried++;
    const std::string marker = "marker-" + std::to_string(tried);
    log.mark();
    const int64_t t0 = monotonic_ns();
    EXPECT_TRUE(app.publish(kAppTopic, payload));
    EXPECT_TRUE(app.publish(kAppTopic, envelope_json(2005, "{\"name\":\"" + marker + "\",\"url\":\"-\"}")));
    const bool through = log.wait_for("Site Name: " + marker + "\n", 10s);
    EXPECT_TRUE(through) << "the daemon stopped taking messages after payload " << tried << " ("
                         << payload.substr(0, 200) << ")";
    bool moved = false;
    for (const TraceEvent &e : trace.next()) {
      state.apply(e);
      if (e.t_ns >= t0 && moves(e)) moved = true;
    }
    return moved;
  }

  // Checks the payload's effect against the expectation, then brings the
  // car back to rest.
  void expect(const std::string &what, const std::string &payload, bool should_move) {
    hostile++;
    if (should_move) moving++;
    const bool moved = moved_by(payload);
    EXPECT_EQ(moved, should_move) << what << ": " << payload.substr(0, 300);
    restore();
    EXPECT_TRUE(state.at_rest()) << what;
  }

  // Undoes whatever is away from rest (the watchdog would, but later, and
  // not for the alarm outputs).
  void restore() {
    if (state.pwm[21] != 75) moved_by(motion(1, 10, tokens()));  // throttle 75
    if (state.pwm[2] != 75) moved_by(motion(3, 10, tokens()));   // steering straight
    std::vector<int> high;
    for (const auto &d : state.digital)
      if (d.second != 0) high.push_back(d.first);
    for (int pin : high) moved_by(pin_command(pin, 0, tokens()));
  }

  std::string motion_body(const std::string &pwm_ctrl, const std::string &tokens_json,
                          const std::string &pin_setctrl = "{}") {
    return "{\"pwm_ctrl\":" + pwm_ctrl + ",\"pin_setctrl\":" + pin_setctrl + "," + tokens_json + "}";
  }

  TempDir root;
  Broker broker;
  Daemon daemon{root.path()};
  MqttClient app, server;
  FileTail log{root.file("log/log.log")};
  TraceTail trace{root.file("trace.jsonl")};
  CarState state;
  const std::string token_prefix = "tok-hostile-" + std::to_string(monotonic_ns()) + "-";
  int token_count = 0;
  int tried = 0;    // messages sent, markers and restoring commands included
  int hostile = 0;  // payloads under test
  int moving = 0;   // of them, those that are meant to move the car
};

}  // namespace

TEST_F(Hostile, MalformedEnvelopesAndTextsNeverMoveWhatTheyShouldNot) {
  const std::string valid_body = motion_body("{\"type\":1,\"mode\":1,\"val\":120}", tokens());
  struct Case {
    const char *what;
    std::string payload;
    bool moves;
  };
  const std::string deep_ok = "[" + std::string(900, '[') + std::string(901, ']');
  std::vector<Case> cases = {
      {"empty", "", false},
      {"one brace", "{", false},
      {"null", "null", false},
      {"array", "[1,2]", false},
      {"string", "\"x\"", false},
      {"number", "3", false},
      {"cut envelope", "{\"head\":{\"message_type\":3},\"body\":" + valid_body.substr(0, 20), false},
      {"invalid UTF-8 alone", "\xff\xfe\xfd", false},
      {"UTF-8 byte order mark", "\xef\xbb\xbf" + envelope_json(3, valid_body), parses("\xef\xbb\xbf{}")},
      {"NaN type", "{\"head\":{\"message_type\":NaN},\"body\":" + valid_body + "}", false},
      {"Infinity type", "{\"head\":{\"message_type\":Infinity},\"body\":" + valid_body + "}", false},
      {"hex type", "{\"head\":{\"message_type\":0x3},\"body\":" + valid_body + "}", false},
      {"type 3e", "{\"head\":{\"message_type\":3e},\"body\":" + valid_body + "}", false},
      {"type as string", "{\"head\":{\"message_type\":\"3\"},\"body\":" + valid_body + "}", false},
      {"type null", "{\"head\":{\"message_type\":null},\"body\":" + valid_body + "}", false},
      {"type true", "{\"head\":{\"message_type\":true},\"body\":" + valid_body + "}", false},
      {"type array", "{\"head\":{\"message_type\":[3]},\"body\":" + valid_body + "}", false},
      {"type 3.9 is 3", "{\"head\":{\"message_type\":3.9},\"body\":" + valid_body + "}", true},
      {"type 3.0 is 3", "{\"head\":{\"message_type\":3.0},\"body\":" + valid_body + "}", true},
      {"type 259 is no byte", "{\"head\":{\"message_type\":259},\"body\":" + valid_body + "}", false},
      {"type -3", "{\"head\":{\"message_type\":-3},\"body\":" + valid_body + "}", false},
      {"type 1e999", "{\"head\":{\"message_type\":1e999},\"body\":" + valid_body + "}", false},
      {"type 2^32+3", "{\"head\":{\"message_type\":4294967299},\"body\":" + valid_body + "}", false},
      {"head null", "{\"head\":null,\"body\":" + valid_body + "}", false},
      {"head array", "{\"head\":[{\"message_type\":3}],\"body\":" + valid_body + "}", false},
      {"head string", "{\"head\":\"{\\\"message_type\\\":3}\",\"body\":" + valid_body + "}", false},
      {"no head", "{\"body\":" + valid_body + "}", false},
      {"body null", envelope_json(3, "null"), false},
      {"body array", envelope_json(3, "[" + valid_body + "]"), false},
      {"body string", envelope_json(3, "\"x\""), false},
      {"no body", "{\"head\":{\"message_type\":3}}", false},
      {"upper-case names", "{\"HEAD\":{\"Message_Type\":3},\"BODY\":" + valid_body + "}", true},
      {"duplicate type, first 7", "{\"head\":{\"message_type\":7,\"message_type\":3},\"body\":" + valid_body + "}",
       false},
      {"duplicate type, first 3", "{\"head\":{\"message_type\":3,\"message_type\":7},\"body\":" + valid_body + "}",
       true},
      {"duplicate head in other case, first 7",
       "{\"HEAD\":{\"message_type\":7},\"head\":{\"message_type\":3},\"body\":" + valid_body + "}", false},
      {"duplicate body, first empty", "{\"head\":{\"message_type\":3},\"body\":{},\"body\":" + valid_body + "}",
       false},
      {"duplicate body, first valid", "{\"head\":{\"message_type\":3},\"body\":" + valid_body + ",\"body\":{}}",
       true},
      {"duplicate mode, first 0",
       envelope_json(3, motion_body("{\"type\":1,\"mode\":0,\"mode\":1,\"val\":120}", tokens())), false},
      {"nesting 900 deep beside a valid command",
       envelope_json(3, "{\"deep\":" + deep_ok + "," + valid_body.substr(1)), true},
      {"nesting 100000 deep", envelope_json(3, "{\"deep\":" + std::string(100000, '[') + "}"), false},
      {"nesting 100000 deep, closed",
       envelope_json(3, "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "," +
                            valid_body.substr(1)),
       false},
      {"1 MB string beside a valid command",
       envelope_json(3, "{\"pad\":\"" + std::string(1 << 20, 'p') + "\"," + valid_body.substr(1)), true},
      {"1 MB token", envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":120}",
                                                  tokens_with("\"" + token_prefix + std::string(1 << 20, 't') + "\"",
                                                              "\"4102444800\""))),
       true},
      {"1 MB array as val",
       [&] {
         std::string list = "[";
         while (list.size() < (1u << 20)) list += "1,";
         return envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":" + list + "1]}", tokens()));
       }(),
       false},
      {"one huge number as val",
       envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":" + std::string(1 << 19, '9') + "}", tokens())),
       false},
      {"1 MB of members",
       [&] {
         std::string b = "{";
         for (int i = 0; b.size() < (1u << 20); ++i) b += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
         return envelope_json(3, b + valid_body.substr(1));
       }(),
       true},
      {"1 MB of garbage", std::string(1 << 20, '\x80'), false},
      {"token with invalid UTF-8",
       envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":120}",
                                    tokens_with("\"" + token_prefix + "\xff\xfe\"", "\"4102444800\""))),
       true},
      {"token with a lone surrogate",
       envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":120}",
                                    tokens_with("\"" + token_prefix + "\\ud800\"", "\"4102444800\""))),
       false},
      {"member name with invalid UTF-8",
       envelope_json(3, "{\"pwm_ctrl\xff\":{\"type\":1,\"mode\":1,\"val\":120},\"pin_setctrl\":{}," + tokens() + "}"),
       false},
      {"trailing garbage after the envelope", envelope_json(3, valid_body) + "}}]]xyz", true},
  };
  for (const Case &c : cases) expect(c.what, c.payload, c.moves);
  RecordProperty("payloads", hostile);
  std::printf("malformed envelopes and texts: %d payloads (%d meant to move the car), %d round trips through the broker\n", hostile,
              moving, tried);
  EXPECT_TRUE(daemon.running());
}

TEST_F(Hostile, WrongTypesAndLimitsInTheCommandMembers) {
  const std::vector<Value> values = member_values();
  auto motion_with = [&](const std::string &member, const Value &v) {
    std::string mode = "1", val = "120", type = "1";
    if (member == "mode") mode = v.json;
    if (member == "val") val = v.json;
    if (member == "type") {
      type = v.json;
      val = "10";  // throttle 75: this member alone never moves anything
    }
    return envelope_json(3, motion_body("{\"type\":" + type + ",\"mode\":" + mode + ",\"val\":" + val + "}", tokens()));
  };
  for (const Value &v : values) {
    SCOPED_TRACE(v.json);
    // Motion members: the bytes decide.
    const int m = v.as_byte();
    expect("mode", motion_with("mode", v), m >= 1 && m <= 4);
    const int b = v.as_byte();
    expect("val", motion_with("val", v), b >= 50 && b <= 200);
    expect("type", motion_with("type", v), false);
    // The objects themselves.
    // Without all three of mode, type and val the command is ignored.
    expect("pwm_ctrl", envelope_json(3, motion_body(v.json, tokens())),
           v.kind == Value::Object && v.json.find("\"type\":1") != std::string::npos);
    expect("pin_setctrl", envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":120}", tokens(), v.json)),
           true);
    // The gate's members.
    expect("token", envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":120}",
                                                 tokens_with(v.json, "\"4102444800\""))),
           v.is_string());
    expect("token_time", envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":120}",
                                                      tokens_with("\"" + token_prefix + "tt\"", v.json))),
           false);
    // Pin command members.
    const int p = v.as_byte();
    expect("pin", envelope_json(4, "{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":" + v.json + ",\"val\":1}," + tokens() + "}"),
           kCarPins.count(p) != 0);
    expect("pin val", envelope_json(4, "{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":5,\"val\":" + v.json + "}," + tokens() + "}"),
           v.as_byte() != 0);
    expect("pin pwm_ctrl",
           envelope_json(4, "{\"pwm_ctrl\":" + v.json + ",\"pin_setctrl\":{\"pin\":5,\"val\":1}," + tokens() + "}"),
           true);
    expect("pin_setctrl object", envelope_json(4, "{\"pwm_ctrl\":{},\"pin_setctrl\":" + v.json + "," + tokens() + "}"),
           false);
  }
  // Expiry texts: digits after white space count, up to the first other
  // character; anything else is expired.
  const struct {
    const char *text;
    bool allowed;
  } expiries[] = {{"\" 4102444800\"", true},         {"\"\\t\\n4102444800\"", true},
                  {"\"4102444800abc\"", true},        {"\"4102444800.5\"", true},
                  {"\"99999999999999999999\"", false}, {"\"18446744073709551615\"", false},
                  {"\"-4102444800\"", false},          {"\"0x7fffffff\"", false},
                  {"\"4102444800\\u0000\"", true},     {"\"\\u00004102444800\"", false},
                  {"\"1\"", false},                    {"\"0\"", false}};
  for (const auto &e : expiries) {
    SCOPED_TRACE(e.text);
    expect("expiry", envelope_json(3, motion_body("{\"type\":1,\"mode\":1,\"val\":120}",
                                                  tokens_with("\"" + token_prefix + "e\"", e.text))),
           e.allowed);
  }
  RecordProperty("payloads", hostile);
  std::printf("command members: %d payloads (%zu values per member, %d meant to move the car), %d round trips through the broker\n",
              hostile, values.size(), moving, tried);
  EXPECT_TRUE(daemon.running());
}

// Every member of the other message types with every wrong type: nothing
// moves, no tool runs that the message did not ask for, and the daemon
// goes on. The verdict sweep comes last: its refusals are then undone with
// a confirmed token, after which commands move the car again.
TEST_F(Hostile, WrongTypesInEveryMemberOfTheOtherMessages) {
  const std::vector<Value> values = member_values();
  // The start-up Wi-Fi check (iwgetid, nmcli connect) runs on the heartbeat
  // thread and opens the camera gate when done; its calls come before the
  // count, however late a loaded machine runs it.
  ASSERT_TRUE(daemon.wait_for_log("open cam", 10s)) << "the start-up Wi-Fi check never ended";
  const size_t calls_before = parse_fake_calls(read_file(root.file("fake/calls.jsonl"))).size();
  const std::string id_before = read_file(root.file("Deviceld.txt"));
  auto with_member = [](const std::vector<std::pair<std::string, std::string>> &members, const std::string &name,
                        const std::string &json) {
    std::string b = "{";
    for (const auto &m : members) {
      if (b.size() > 1) b += ",";
      b += "\"" + m.first + "\":" + (m.first == name ? json : m.second);
    }
    return b + "}";
  };
  // Links to a port of this test's own that nothing listens on.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_tcp_port());
  const std::string clip = nowhere + "/clip.mp3";
  const std::vector<std::pair<std::string, std::string>> audio = {
      {"audioLink", "\"" + clip + "\""}, {"key", "\"k\""}, {"status", "3"}, {"volume", "0.5"}};
  const std::vector<std::pair<std::string, std::string>> rename = {{"id", "\"AB0202NEWNEW02\""},
                                                                   {"date", "\"202405011230\""}};
  const std::vector<std::pair<std::string, std::string>> wifi = {
      {"wifi_ssid", "\"hostile-net\""}, {"wifi_password", "\"12345678\""}, {"wifi_status", "0"}};
  const std::vector<std::pair<std::string, std::string>> download = {
      {"name", "\"n\""}, {"url", "\"" + nowhere + "/\""}, {"suf", "\"s\""}, {"sername", "\"x\""}};
  int plays = 0;
  for (const Value &v : values) {
    SCOPED_TRACE(v.json);
    for (const auto &m : audio) {
      expect("2001 " + m.first, envelope_json(2001, with_member(audio, m.first, v.json)), false);
      if (m.first == "status" && v.kind == Value::Number && v.as_int() == 0) plays++;
    }
    // The ID change and the Wi-Fi change run only with string members.
    for (const auto &m : rename)
      if (!v.is_string()) expect("2002 " + m.first, envelope_json(2002, with_member(rename, m.first, v.json)), false);
    for (const auto &m : wifi)
      if (!v.is_string() && m.first != "wifi_status")
        expect("2004 " + m.first, envelope_json(2004, with_member(wifi, m.first, v.json)), false);
    for (const auto &m : download)
      expect("2005 " + m.first, envelope_json(2005, with_member(download, m.first, v.json)), false);
    if (v.kind != Value::Object) {
      for (int type : {2003, 2011, 2012, 2}) expect("body of " + std::to_string(type), envelope_json(type, v.json), false);
    }
  }
  // Type 2 with a gate that refuses: no reload.
  expect("refresh without token", envelope_json(2, "{\"token\":null,\"token_time\":\"4102444800\"}"), false);

  // No tool ran that these messages could have started (the camera
  // thread's own browser launches and the audio player aside).
  std::this_thread::sleep_for(300ms);
  const std::vector<FakeCall> calls = parse_fake_calls(read_file(root.file("fake/calls.jsonl")));
  int players = 0;
  for (size_t i = calls_before; i < calls.size(); ++i) {
    const FakeCall &c = calls[i];
    EXPECT_NE(c.tool, "reboot");
    EXPECT_NE(c.tool, "xdotool");
    EXPECT_NE(c.tool, "iwgetid");
    if (c.tool == "nmcli") {
      EXPECT_TRUE(c.argv.empty() || c.argv[0] != "connection") << "a profile was deleted";
      EXPECT_TRUE(c.argv.size() < 3 || c.argv[2] != "connect") << "a connection was attempted";
    }
    if (c.tool == "ffplay") {
      players++;
      ASSERT_EQ(c.argv.size(), 7u);
      EXPECT_EQ(c.argv.back(), clip);
    }
  }
  EXPECT_LE(players, plays);
  EXPECT_EQ(read_file(root.file("Deviceld.txt")), id_before) << "the ID changed";

  // Verdicts of every wrong shape are refusals.
  for (const Value &v : values) {
    SCOPED_TRACE(v.json);
    expect("2006 status", envelope_json(2006, "{\"status\":" + v.json + ",\"only_id\":\"abcdefghij\"}"), false);
    expect("2006 only_id", envelope_json(2006, "{\"status\":\"1\",\"only_id\":" + v.json + "}"), false);
  }
  expect("refused command", motion(1, 120, tokens()), false);
  // The server confirms the request for the latest token; control is back.
  // (The request of the command before may reach the server after the
  // daemon has taken the next command: the one confirmed is picked by its
  // token.)
  server.clear();
  const std::string latest_tokens = tokens();
  const std::string latest = "\"data\":\"" + token_prefix + std::to_string(token_count) + "\"";
  expect("still refused", motion(1, 120, latest_tokens), false);
  Message request;
  ASSERT_TRUE(server.wait_for(
      kId, [&](const Message &m) { return has_type(3006)(m) && m.payload.find(latest) != std::string::npos; }, 10s,
      &request));
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> r(cJSON_Parse(request.payload.c_str()), cJSON_Delete);
  const cJSON *only_id = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(r.get(), "body"), "only_id");
  ASSERT_TRUE(cJSON_IsString(only_id));
  expect("confirmation", envelope_json(2006, std::string("{\"status\":\"1\",\"only_id\":\"") + only_id->valuestring + "\"}"),
         false);
  expect("allowed again", motion(1, 120, tokens()), true);
  RecordProperty("payloads", hostile);
  std::printf("other message types: %d payloads, %d round trips through the broker; %d playbacks allowed by the status member, %d ran\n",
              hostile, tried, plays, players);
  EXPECT_TRUE(daemon.running());
}
