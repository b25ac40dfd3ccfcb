// The message callback and the dispatcher, in-process on the simulated
// board: the stale window, the envelope check, the byte rules of motion
// and pin commands, the ID change, the download notice and the reboot.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <sstream>
#include <string>

#include "fileopen.h"
#include "gpio_common.h"
#include "gpio_pwm_shot.h"
#include "mqtt.h"
#include "mqtt_verify.h"
#include "publish.h"
#include "seams.h"
#include "sim_board.h"
#include "test_support.h"
#include "thread_main.h"

using namespace testsupport;

namespace {

// Feeds commands to the MQTT message handling without a broker and checks what they leave behind.
// A payload goes either through deliver, which enters at on_message and so passes the stale window
// and the parsing, or through receive, which hands parsed JSON straight to device_message_receive
// and returns its result code. The effects are read from the simulated pins, the recorded program
// calls, globals such as gvalt and gPwmCount, and the log. Since those globals outlive a test, the
// fixture sets the authorization state, the clock and the device ID anew before each one.
const int64_t kStart = 1700000000;
// Ten seconds after the start is past the stale window, so commands are accepted unless a test
// moves the clock back.
int64_t fake_now = kStart + 10;
int64_t fake_clock() { return fake_now; }

class Dispatch : public ::testing::Test {
 protected:
  // The order matters: the log is opened first so that the later steps can write to it, and the ID
  // file must exist before Device_File_Init reads it.
  void SetUp() override {
    root.open_log();
    sim::sim_reset();
    write_file(root.file("Deviceld.txt"), std::string(id()) + "\n");
    ASSERT_EQ(Device_File_Init(), 0);
    gStart = kStart;
    fake_now = kStart + 10;
    seams.wall_clock_s = fake_clock;
    secret_key.clear();
    secret_key_index = true;
    // A true service_verify with gverify_index 0 is the standing in which commands that carry a
    // token are carried out; CameraRefreshWithoutTokenIsNotGated sets the opposite and sees type 2
    // refused.
    service_verify = true;
    gverify_index = 0;
    only_id_middle[0] = '\0';
    {
      // gverify_count is guarded by this mutex, unlike the plain assignments above; the inner
      // block releases it before the setup goes on.
      MutexLock lock(gverify_mutex);
      gverify_count = 12000;
    }
    // Events recorded and lines logged by the setup itself are left out, so a test sees just its
    // own.
    sim::sim_clear_events();
    mark = root.log_text().size();
  }
  void TearDown() override {
    seams_reset();
    tank_shot_back_stop_task_end();  // a fire command started the tank's pool
  }

  // Selects the device model through the ID file. SetUp may call it virtually because the object
  // is complete by then; a call from the fixture's constructor would get this version even in a
  // derived class.
  virtual const char *id() const { return "AB0101TEST0001"; }

  // Hands the bytes to the message callback as the library would.
  void deliver(const std::string &payload) {
    mosquitto_message m{};
    m.topic = const_cast<char *>(TOPIC);
    // An empty payload is passed as a null pointer with length 0. Otherwise the bytes belong to
    // the caller's string, which lives until on_message returns.
    m.payload = payload.empty() ? nullptr : const_cast<char *>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    on_message(nullptr, nullptr, &m);
  }
  // Bypasses the stale window and the payload length handling. EXPECT is used for the parse check
  // because ASSERT cannot be used in a function that returns a value.
  int receive(const std::string &json) {
    JsonPtr j(cJSON_Parse(json.c_str()));
    EXPECT_TRUE(j) << json;
    return device_message_receive(j.get());
  }
  // The log written since the last call (or since SetUp).
  std::string new_log() {
    std::string all = root.log_text();
    // mark is a byte offset into the whole log, so this relies on the log only growing; substr
    // throws if mark lies beyond the end.
    std::string out = all.substr(mark);
    mark = all.size();
    return out;
  }
  // Two members without surrounding braces, to be spliced into a body. The expiry is a string, one
  // hour after fake_now at the time of the call, so a test that moves the clock far must build its
  // command afterwards.
  std::string token_members() const {
    return "\"token\":\"tok-1\",\"token_time\":\"" + std::to_string(fake_now + 3600) + "\"";
  }
  // pin and val are inserted as raw JSON, so a caller can pass true, 0.7 or 256 and keep the type.
  // The empty pwm_ctrl is needed: without it the command is ignored.
  std::string pin_command(const std::string &pin, const std::string &val) const {
    return envelope("4", "{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":" + pin + ",\"val\":" + val + "}," +
                             token_members() + "}");
  }
  // The counterpart for type 3, where pin_setctrl has to be present though nothing is read from
  // it.
  std::string motion_command(const std::string &pwm_ctrl) const {
    return envelope("3", "{\"pwm_ctrl\":" + pwm_ctrl + ",\"pin_setctrl\":{}," + token_members() + "}");
  }
  static std::string envelope(const std::string &type, const std::string &body) {
    return "{\"head\":{\"message_type\":" + type + "},\"body\":" + body + "}";
  }

  TestRoot root;
  size_t mark = 0;
};

}  // namespace

TEST_F(Dispatch, StaleWindowEndsFourSecondsAfterTheStartSecond) {
  const std::string cmd = pin_command("5", "1");
  // The fourth second still counts as stale and the fifth does not, so the two halves of the test
  // pin the boundary from both sides.
  fake_now = kStart + 4;
  deliver(cmd);
  std::string log = new_log();
  EXPECT_EQ(count_of(log, "[WARN] 正在处理过期消息"), 1);
  // The type line is missing too, which shows that the message was dropped before it was
  // dispatched.
  EXPECT_EQ(log.find("message_type"), std::string::npos);
  EXPECT_EQ(sim::sim_pin(5).level, 0);

  fake_now = kStart + 5;
  deliver(cmd);
  log = new_log();
  EXPECT_EQ(log.find("正在处理过期消息"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] pin:5,1"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 进入设备接收mqtt"), std::string::npos);
  EXPECT_EQ(sim::sim_pin(5).level, 1);
}

TEST_F(Dispatch, PayloadsThatAreNotMessagesAreDroppedSilently) {
  const std::string whole = envelope("7", "{}");
  // The payload is exactly payloadlen bytes: the library gives no zero at
  // the end, and a shortened buffer must not be read past its length.
  std::string buffer = whole;
  mosquitto_message m{};
  m.topic = const_cast<char *>(TOPIC);
  m.payload = &buffer[0];
  // The closing brace is still in the buffer but outside the stated length. Code that read on to
  // the string's end would find a complete document and log its type.
  m.payloadlen = static_cast<int>(whole.size() - 1);
  on_message(nullptr, nullptr, &m);
  // The explicit length 3 keeps the leading NUL, where construction from a plain C string would
  // stop at once and give an empty payload.
  for (const std::string &p : {std::string(), std::string("not json"), std::string("{\"head\":"),
                              std::string("\0{}", 3)})
    deliver(p);
  std::string log = new_log();
  EXPECT_EQ(log, "") << log;

  // A NUL byte ends the document: one inside a string leaves it unfinished
  // rather than cutting the string short; one after it (a publisher that
  // sends the C string's end) is no harm.
  const std::string cut = "{\"head\":{\"message_type\":7},\"body\":{\"x\":\"a";
  deliver(cut + std::string("\0b\"}}", 4));
  EXPECT_EQ(new_log(), "");
  deliver(whole + std::string(1, '\0'));
  EXPECT_NE(new_log().find("message_type: 7"), std::string::npos);
  deliver(whole);
  EXPECT_NE(new_log().find("message_type: 7"), std::string::npos);
}

TEST_F(Dispatch, AMotionCommandWritesItsLinesInTheirOrderOnceItHasActed) {
  // The command's lines wait until it has driven the outputs; then every
  // one of them is there, in the order of the calls.
  deliver(motion_command(R"({"type":1,"mode":1,"val":60})"));
  // Pin 21 stands for the outputs here: a non-zero duty shows that the command did act before its
  // lines are compared.
  EXPECT_NE(sim::sim_pin(21).pwm_duty, 0);
  std::string lines;
  std::istringstream log(new_log());
  // Cuts the date and time off each line. They contain no bracket, so the first one found opens
  // the level.
  for (std::string l; std::getline(log, l);) lines += l.substr(l.find('[')) + "\n";
  const std::string expiry = std::to_string(fake_now + 3600);
  // Comparing the whole text catches extra and swapped lines as well as missing ones. The token
  // check comes first, then the three values read, then the type's own line, and the receive line
  // last.
  EXPECT_EQ(lines, "[DEBUG] message_type: 3\n"
                   "[DEBUG] 目前时间戳:" + std::to_string(fake_now) + "\n"
                   "[DEBUG] token时间戳:" + expiry + "\n"
                   "[DEBUG] gverify_index= 0 \n"
                   "[INFO] token_time: " + expiry + "\n"
                   "[DEBUG] typeTemp:1\n"
                   "[DEBUG] modeTemp:1\n"
                   "[DEBUG] valTemp:60\n"
                   "[DEBUG] 进入pwm控制\n"
                   "[DEBUG] 进入设备接收mqtt\n");
}

// The result is 3 when head holds no numeric message_type, 1 when the type is usable but body is
// not an object, and 0 when the message is dispatched. Member names match in any letter case, and
// 7.9 is cut to 7.
TEST_F(Dispatch, EnvelopeChecks) {
  struct Case {
    const char *json;
    int result;
  } cases[] = {
      {R"({"head":{"message_type":"3"},"body":{}})", 3},
      {R"({"head":{"message_type":true},"body":{}})", 3},
      {R"({"head":{},"body":{}})", 3},
      {R"({"head":[7],"body":{}})", 3},
      {R"({"body":{"message_type":7}})", 3},
      {R"([1,2])", 3},
      {R"({"head":{"message_type":2011}})", 1},
      {R"({"head":{"message_type":2011},"body":"x"})", 1},
      {R"({"head":{"message_type":7},"body":[]})", 1},
      {R"({"head":{"message_type":7},"body":{}})", 0},
      {R"({"HEAD":{"MESSAGE_TYPE":7},"Body":{}})", 0},
      {R"({"head":{"message_type":7.9},"body":{}})", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(receive(c.json), c.result) << c.json;
    std::string log = new_log();
    if (c.result == 0)
      EXPECT_NE(log.find("[DEBUG] message_type: 7\n"), std::string::npos) << c.json << log;
    else
      EXPECT_EQ(log, "") << c.json;
  }
  // None of the refused ones reached the reboot.
  EXPECT_TRUE(root.fake_calls().empty());
}

TEST_F(Dispatch, OnlyDispatchedMessagesLogTheReceiveLine) {
  deliver(R"({"head":{"message_type":"3"},"body":{}})");
  deliver(R"({"head":{"message_type":2011}})");
  EXPECT_EQ(new_log(), "");
  deliver(R"({"head":{"message_type":7},"body":{}})");
  std::string log = new_log();
  // Type 7 has no handler: its type line and the receive line, nothing else.
  EXPECT_NE(log.find("[DEBUG] message_type: 7\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 进入设备接收mqtt\n"), std::string::npos);
  // Counting newlines counts log lines, so an additional line of any level would fail here.
  EXPECT_EQ(count_of(log, "\n"), 2) << log;
}

// The integer is cut toward zero and held within the int range; the byte is its low eight bits.
// 300 gives 300 - 256 = 44, -1 gives 255, and 1e12 stops at 2147483647, whose low byte is 255.
// Booleans read as 1 and 0, other non-numbers as 0.
TEST(DispatchNumbers, IntegerAndByteRules) {
  struct Case {
    const char *json;
    int integer;
    int byte;
  } cases[] = {
      {"300", 300, 44},   {"1.9", 1, 1},        {"-1", -1, 255},        {"-0.5", 0, 0},
      {"256", 256, 0},    {"true", 1, 1},       {"false", 0, 0},        {"\"3\"", 0, 0},
      {"null", 0, 0},     {"{}", 0, 0},         {"1e12", 2147483647, 255}, {"-1e12", -2147483647 - 1, 0},
  };
  for (const Case &c : cases) {
    JsonPtr j(cJSON_Parse(c.json));
    ASSERT_TRUE(j) << c.json;
    EXPECT_EQ(mqtt_json_int(j.get()), c.integer) << c.json;
    EXPECT_EQ(mqtt_json_byte(j.get()), c.byte) << c.json;
  }
  // A null item also reads as 0, so code that must tell an absent member from a zero has to test
  // the pointer itself.
  EXPECT_EQ(mqtt_json_int(nullptr), 0);
}

TEST_F(Dispatch, MotionCommandTakesBytesAndResetsTheWatchdog) {
  // Starts above zero so that the reset by an accepted command can be seen.
  gPwmCount = 6;
  EXPECT_EQ(receive(motion_command(R"({"type":2,"mode":1.9,"val":300})")), 0);
  EXPECT_EQ(gvalt.type, 2);
  EXPECT_EQ(gvalt.mode, 1);
  // 300 does not fit a byte and wraps to 44; it is not limited to 255.
  EXPECT_EQ(gvalt.val, 44);
  EXPECT_EQ(modeTemp, 1);
  EXPECT_EQ(valTemp, 44);
  EXPECT_EQ(gPwmCount.load(), 0);
  std::string log = new_log();
  EXPECT_NE(log.find("[DEBUG] typeTemp:2\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] modeTemp:1\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] valTemp:44\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 进入pwm控制\n"), std::string::npos);

  // Members in other letter case count alike; non-numbers read as 0.
  gPwmCount = 6;
  // true reads as 1, the string "4" as 0 and -1 as 255. PIN_SETCTRL is a plain 0 here and the
  // command still counts, so that member has to be present but need not be an object.
  receive(R"({"HEAD":{"Message_Type":3},"BODY":{"Pwm_Ctrl":{"TYPE":true,"Mode":"4","VAL":-1},"PIN_SETCTRL":0,)" +
          token_members() + "}}");
  EXPECT_EQ(gvalt.type, 1);
  EXPECT_EQ(gvalt.mode, 0);
  EXPECT_EQ(gvalt.val, 255);
  EXPECT_EQ(gPwmCount.load(), 0);
}

TEST_F(Dispatch, IncompleteMotionCommandDrivesNothingAndKeepsTheWatchdogCounting) {
  // TOKEN is a placeholder filled in below, because the expiry depends on the fake clock and
  // cannot be written into a constant.
  const char *bodies[] = {
      R"({"pwm_ctrl":{"type":1,"mode":1,"val":50},TOKEN})",        // no pin_setctrl
      R"({"pin_setctrl":{},TOKEN})",                               // no pwm_ctrl
      R"({"pwm_ctrl":{"type":1,"mode":1},"pin_setctrl":{},TOKEN})",  // no val
      R"({"pwm_ctrl":7,"pin_setctrl":{},TOKEN})",                  // pwm_ctrl not an object
  };
  // None of the bodies contains a 9, so any write to gvalt by a refused command would show.
  gvalt = {9, 9, 9};
  for (const char *b : bodies) {
    std::string body = b;
    body.replace(body.find("TOKEN"), 5, token_members());
    gPwmCount = 3;
    sim::sim_clear_events();
    // The result is still 0: it reports on the envelope, which is sound, and not on whether the
    // command was carried out.
    EXPECT_EQ(receive(envelope("3", body)), 0);
    EXPECT_EQ(gPwmCount.load(), 3) << body;
    EXPECT_EQ(gvalt.type, 9) << body;
    EXPECT_TRUE(sim::sim_events().empty()) << body;
    EXPECT_EQ(new_log().find("typeTemp"), std::string::npos) << body;
  }
}

// Pin and value are both reduced to a byte first: pin 261 becomes 5, and 256 and -256 become 0 and
// switch off. What is left of the value then becomes 1 if it is not zero, so 2 is stored and
// logged as 1.
TEST_F(Dispatch, PinCommandSwitchesOnAnyNonZeroLowByte) {
  struct Case {
    const char *pin, *val;
    int expect_pin, level;
  } cases[] = {
      {"5", "1", 5, 1},   {"5", "0", 5, 0},   {"5", "2", 5, 1},  {"5", "256", 5, 0},
      {"5", "true", 5, 1}, {"5", "0.7", 5, 0}, {"261", "1", 5, 1}, {"6", "-256", 6, 0},
  };
  for (const Case &c : cases) {
    sim::sim_clear_events();
    // Start from the opposite level so a missing write shows.
    pin_value(c.expect_pin, 1 - c.level);
    // Discards whatever the preparatory write logged, so the lines checked below come from the
    // command.
    new_log();
    gPwmCount = 6;
    receive(pin_command(c.pin, c.val));
    EXPECT_EQ(sim::sim_pin(c.expect_pin).level, c.level) << c.pin << "," << c.val;
    EXPECT_EQ(gPwmCount.load(), 0);
    // A pin command shares gvalt with the motion commands and keeps its pin number in mode.
    EXPECT_EQ(gvalt.mode, c.expect_pin);
    EXPECT_EQ(gvalt.val, c.level);
    std::string log = new_log();
    EXPECT_NE(log.find("[DEBUG] pinTemp:" + std::to_string(c.expect_pin) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DEBUG] valTemp:" + std::to_string(c.level) + "\n"), std::string::npos);
    EXPECT_NE(log.find("pin:" + std::to_string(c.expect_pin) + "," + std::to_string(c.level)), std::string::npos);
    EXPECT_NE(log.find("[DEBUG] 进入引脚控制"), std::string::npos);
  }
}

// The bodies lack pwm_ctrl, then val, then pin. The unchanged count of 3 shows that an ignored
// command does not pass for a sign of life to the watchdog.
TEST_F(Dispatch, PinCommandWithoutBothObjectsIsIgnored) {
  for (const std::string &body :
       {std::string("{\"pin_setctrl\":{\"pin\":5,\"val\":1},") + token_members() + "}",
        std::string("{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":5},") + token_members() + "}",
        std::string("{\"pwm_ctrl\":{},\"pin_setctrl\":{\"val\":1},") + token_members() + "}"}) {
    gPwmCount = 3;
    receive(envelope("4", body));
    EXPECT_EQ(sim::sim_pin(5).level, 0) << body;
    EXPECT_EQ(gPwmCount.load(), 3) << body;
  }
}

TEST_F(Dispatch, RebootRunsSudoReboot) {
  EXPECT_EQ(receive(R"({"head":{"message_type":2011},"body":{}})"), 0);
  auto sudo = root.fake_calls("sudo");
  ASSERT_EQ(sudo.size(), 1u);
  // argv holds the arguments without the program name. The separate reboot entry below shows that
  // the recorded sudo went on to run its argument.
  EXPECT_EQ(sudo[0].argv, std::vector<std::string>({"reboot"}));
  EXPECT_EQ(root.fake_calls("reboot").size(), 1u);
  EXPECT_NE(new_log().find("[DEBUG] 重启成功"), std::string::npos);
}

TEST_F(Dispatch, IdChangeMovesAndRewritesTheIdFile) {
  // Not both strings: nothing happens.
  receive(R"({"head":{"message_type":2002},"body":{"id":12,"date":"202405011230"}})");
  // The first message has a numeric id and this one has no date. Both still get the line of their
  // type, which is why that line is counted twice below although the file is untouched.
  receive(R"({"head":{"message_type":2002},"body":{"id":"AB0202NEWNEW02"}})");
  EXPECT_EQ(read_file(root.file("Deviceld.txt")), "AB0101TEST0001\n");
  EXPECT_TRUE(root.fake_calls().empty());
  std::string log = new_log();
  EXPECT_EQ(log.find("设备ID"), std::string::npos);
  EXPECT_EQ(count_of(log, "进入修改设备号"), 2);

  receive(R"({"head":{"message_type":2002},"body":{"ID":"AB0202NEWNEW02","Date":"202405011230"}})");
  // The old file is kept under deviceback with the date from the message as its suffix, contents
  // unchanged.
  EXPECT_EQ(read_file(root.file("deviceback/Deviceld.txt.202405011230")), "AB0101TEST0001\n");
  // The new file holds the bare ID, without the newline that the setup's file ended in.
  EXPECT_EQ(read_file(root.file("Deviceld.txt")), "AB0202NEWNEW02");
  ASSERT_EQ(root.fake_calls("sudo").size(), 1u);
  log = new_log();
  EXPECT_NE(log.find("[DEBUG] 设备ID: AB0202NEWNEW02\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 日期: 202405011230\n"), std::string::npos);
}

TEST_F(Dispatch, DownloadNoticeOnlyLogsItsTexts) {
  receive(R"({"head":{"message_type":2005},"body":{"name":"clip","url":"http://127.0.0.1/x","suf":3,"sername":"s"}})");
  std::string log = new_log();
  EXPECT_NE(log.find("[DEBUG] Site Name: clip\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Site URL: http://127.0.0.1/x\n"), std::string::npos);
  // suf is the number 3 here, and a member that is not a string is passed over without holding up
  // the others.
  EXPECT_EQ(log.find("Type Suf"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 进入下载"), std::string::npos);
  EXPECT_TRUE(root.fake_calls().empty());

  JsonPtr not_object(cJSON_CreateString("x"));
  // A value that is not an object gives -1, while an object gives 0 even when some of the members
  // are absent.
  EXPECT_EQ(download_message(not_object.get()), -1);
  JsonPtr only_suf(cJSON_Parse(R"({"suf":"mp3","sername":"srv"})"));
  EXPECT_EQ(download_message(only_suf.get()), 0);
  log = new_log();
  EXPECT_NE(log.find("[DEBUG] Type Suf: mp3\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Type Sername: srv\n"), std::string::npos);
  EXPECT_EQ(log.find("Site Name"), std::string::npos);
}

TEST_F(Dispatch, EveryTypeOfTheTableLogsItsLineAfterTheHandler) {
  // Handlers owned elsewhere still get their type's debug line here.
  struct Case {
    int type;
    const char *line;
  } cases[] = {
      {2, "进入刷新"},       {2001, "进入音频播放"},        {2003, "进入查询WiFi"},
      {2004, "进入修改WiFi"}, {2006, "进入消息为2006验证"}, {2012, "刷新成功"},
  };
  for (const Case &c : cases) {
    // An empty body is enough, since the line is written after the handler even when that found
    // nothing to do.
    receive(envelope(std::to_string(c.type), "{}"));
    std::string log = new_log();
    EXPECT_NE(log.find("[DEBUG] message_type: " + std::to_string(c.type) + "\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("[DEBUG] ") + c.line + "\n"), std::string::npos) << c.type << log;
  }
}

TEST_F(Dispatch, CameraRefreshWithoutTokenIsNotGated) {
  // Puts the authorization into the refused state that a token-bearing command is turned away in.
  service_verify = false;
  gverify_index = 1;
  receive(envelope("2012", "{}"));
  std::string log = new_log();
  EXPECT_NE(log.find("刷新成功"), std::string::npos);
  EXPECT_EQ(log.find("验证"), std::string::npos) << log;
  // Type 2 with the same (refused) standing is turned away.
  receive(envelope("2", "{" + token_members() + "}"));
  EXPECT_NE(new_log().find("[WARN] 验证不通过"), std::string::npos);
}

namespace {
// The override is private, yet SetUp reaches it, because access is checked against the base class
// declaration. The digits 0201 after the letters lead to model 201.
class DispatchTank0201 : public Dispatch {
  const char *id() const override { return "AB0201TEST0001"; }
};
class DispatchTank0202 : public Dispatch {
  const char *id() const override { return "AB0202TEST0001"; }
};
}  // namespace

TEST_F(DispatchTank0201, MotionCommandOnlyResetsTheWatchdog) {
  // Makes sure that the ID did select this model; with another one the checks below would say
  // nothing about it.
  ASSERT_EQ(AppExit_pin_pwm.load(), 201);
  gPwmCount = 6;
  receive(motion_command(R"({"type":1,"mode":1,"val":80})"));
  EXPECT_EQ(gPwmCount.load(), 0);
  // The value is stored as for other models, but no output event follows from it.
  EXPECT_EQ(gvalt.val, 80);
  EXPECT_TRUE(sim::sim_events().empty());
}

TEST_F(DispatchTank0202, PinCommandAlsoReachesTheShot) {
  ASSERT_EQ(AppExit_pin_pwm.load(), 202);
  // The value 1 does not reach the pin as a level: it comes out as a duty of 70, and the log line
  // carries that duty too. The fixture's TearDown then stops the worker this command started.
  receive(pin_command("27", "1"));
  // Channel 27 of the tank is a software-PWM channel: the shot duty.
  EXPECT_EQ(sim::sim_pin(27).soft_duty, 70);
  EXPECT_NE(new_log().find("pin:27,70"), std::string::npos);
}
