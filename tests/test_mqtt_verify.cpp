// The token gate, verification requests and verdicts, in-process: what the
// daemon publishes is caught by the publish seam, the clock is a seam, and
// "a minute later" is the tick counter set as the tick thread would have
// advanced it.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fileopen.h"
#include "gpio_common.h"
#include "mqtt.h"
#include "mqtt_verify.h"
#include "publish.h"
#include "seams.h"
#include "sim_board.h"
#include "test_support.h"
#include "thread_main.h"

using namespace testsupport;

namespace {

const int64_t kNow = 1700000000;
int64_t fake_now = kNow;
int64_t fake_clock() { return fake_now; }

struct Published {
  std::string topic, payload;
};
std::vector<Published> published;
int capture(const char *topic, const char *payload, size_t len) {
  published.push_back({topic, std::string(payload, len)});
  return 0;
}

const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    root.open_log();
    sim::sim_reset();
    write_file(root.file("Deviceld.txt"), "AB0101TEST0001\n");
    ASSERT_EQ(Device_File_Init(), 0);
    seams.wall_clock_s = fake_clock;
    seams.publish_sink = capture;
    fake_now = kNow;
    published.clear();
    secret_key.clear();
    secret_key_index = true;
    service_verify = true;
    gverify_index = 0;
    only_id_middle[0] = '\0';
    // The tick thread has run since start: messages of the first 4 s are
    // dropped, so the counter starts above 12000 for the first command.
    set_ticks(12000 + 800);
  }
  void TearDown() override {
    seams_reset();
  }

  static void set_ticks(int ticks) {
    MutexLock lock(gverify_mutex);
    gverify_count = ticks;
  }
  static int ticks() {
    MutexLock lock(gverify_mutex);
    return gverify_count;
  }

  // A pin command for pin 5 with the given token and expiry; true when it
  // switched the output.
  bool command(const std::string &token, int64_t expiry, int val = 1) {
    pin_value(5, 1 - val);
    std::string body = "{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":5,\"val\":" + std::to_string(val) +
                       "},\"token\":\"" + token + "\",\"token_time\":\"" + std::to_string(expiry) + "\"}";
    JsonPtr j(cJSON_Parse(body.c_str()));
    message_4_judyverify(j.get());
    return sim::sim_pin(5).level == val;
  }
  int verdict(const std::string &json) {
    JsonPtr j(cJSON_Parse(json.c_str()));
    return message2006_verify(j.get());
  }
  int verdict_for_last(const char *status) {
    return verdict(std::string("{\"status\":\"") + status + "\",\"only_id\":\"" + only_id_middle + "\"}");
  }

  TestRoot root;
};

// The request's text, member by member, in the order the server reads it.
void expect_request(const Published &p, const std::string &token, std::string *only_id = nullptr) {
  EXPECT_EQ(p.topic, "AB0101TEST0001");
  std::smatch m;
  static const std::regex shape(
      R"re(\{"body":\{"data":"(.*)","only_id":"([^"]*)"\},"head":\{"message_type":3006\}\})re");
  ASSERT_TRUE(std::regex_match(p.payload, m, shape)) << p.payload;
  EXPECT_EQ(m[1].str(), token);
  const std::string id = m[2].str();
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
  EXPECT_EQ(id, only_id_middle);
  if (only_id) *only_id = id;
}

}  // namespace

TEST_F(Verify, FirstTokenIsExecutedAndSendsOneRequest) {
  EXPECT_TRUE(command("tok-A", kNow + 3600));
  ASSERT_EQ(published.size(), 1u);
  expect_request(published[0], "tok-A");
  EXPECT_EQ(secret_key, "tok-A");
  EXPECT_FALSE(secret_key_index);
  EXPECT_EQ(ticks(), 0);
  const std::string log = root.log_text();
  EXPECT_NE(log.find("[DEBUG] 在有效期内"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] gverify_count=0\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 目前时间戳:" + std::to_string(kNow) + "\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] token时间戳:" + std::to_string(kNow + 3600) + "\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] token_time: " + std::to_string(kNow + 3600) + "\n"), std::string::npos);
  // The first token is stored without a change request.
  EXPECT_EQ(log.find("topic不同"), std::string::npos);
  EXPECT_EQ(log.find("tok-A"), std::string::npos);
}

TEST_F(Verify, SameTokenIsReverifiedOnlyAfterAMinute) {
  ASSERT_TRUE(command("tok-A", kNow + 3600));
  ASSERT_EQ(published.size(), 1u);
  set_ticks(2000);  // 10 s later
  EXPECT_TRUE(command("tok-A", kNow + 3600));
  EXPECT_EQ(published.size(), 1u);
  set_ticks(12000);  // exactly 60 s: not yet
  EXPECT_TRUE(command("tok-A", kNow + 3600));
  EXPECT_EQ(published.size(), 1u);
  set_ticks(12200);  // 61 s
  EXPECT_TRUE(command("tok-A", kNow + 3600));
  ASSERT_EQ(published.size(), 2u);
  expect_request(published[1], "tok-A");
  EXPECT_EQ(ticks(), 0);
  // Each request has its own identifier.
  EXPECT_NE(published[0].payload, published[1].payload);
}

TEST_F(Verify, ExpiryMustBeLaterThanNow) {
  struct Case {
    std::string token_time;
    bool allowed;
  } cases[] = {
      {std::to_string(kNow), false},
      {std::to_string(kNow - 1), false},
      {std::to_string(kNow + 1), true},
      {"  " + std::to_string(kNow + 60) + "xyz", true},  // leading space skipped, tail ignored
      {"abc", false},                                     // no digits: 0
      {"+" + std::to_string(kNow + 60), false},           // a sign is not a digit
      {"-5", false},
      {"99999999999999999999999", false},                 // beyond 64 bits: held at the top, read as -1
      {"18446744073709551615", false},                    // all ones: -1 as a signed number
      {"9223372036854775807", true},                      // the largest signed expiry
  };
  for (const Case &c : cases) {
    set_ticks(0);
    std::string body = R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1},"token":"tok-A","token_time":")" +
                       c.token_time + "\"}";
    pin_value(5, 0);
    JsonPtr j(cJSON_Parse(body.c_str()));
    message_4_judyverify(j.get());
    EXPECT_EQ(sim::sim_pin(5).level == 1, c.allowed) << c.token_time;
    EXPECT_EQ(gverify_index, c.allowed ? 0 : 1) << c.token_time;
  }
  EXPECT_NE(root.log_text().find("[DEBUG] gverify_index= 1 \n"), std::string::npos);
  EXPECT_NE(root.log_text().find("[WARN] 验证不通过\n"), std::string::npos);
}

TEST_F(Verify, ChangedTokenSendsARequestAtOnce) {
  ASSERT_TRUE(command("tok-A", kNow + 3600));
  set_ticks(100);
  EXPECT_TRUE(command("tok-B", kNow + 3600));  // executed on the standing verdict
  ASSERT_EQ(published.size(), 2u);
  expect_request(published[1], "tok-B");
  EXPECT_EQ(secret_key, "tok-B");
  EXPECT_EQ(ticks(), 0);
  EXPECT_NE(root.log_text().find("[NOTICE] topic不同，验证完成\n"), std::string::npos);

  // An expired new token is still stored and sent, and refused.
  EXPECT_FALSE(command("tok-C", kNow - 10));
  ASSERT_EQ(published.size(), 3u);
  expect_request(published[2], "tok-C");
  EXPECT_EQ(secret_key, "tok-C");
}

TEST_F(Verify, RefusalBlocksEveryGatedCommandUntilTheLastRequestIsConfirmed) {
  ASSERT_TRUE(command("tok-A", kNow + 3600));
  std::string first_id = only_id_middle;
  EXPECT_EQ(verdict_for_last("0"), 2);
  EXPECT_FALSE(service_verify);
  EXPECT_FALSE(command("tok-A", kNow + 3600));
  EXPECT_FALSE(command("tok-B", kNow + 3600));  // a new token sends a request but is still refused
  ASSERT_EQ(published.size(), 2u);
  // A confirmation for the older request no longer counts: refusal.
  EXPECT_EQ(verdict("{\"status\":\"1\",\"only_id\":\"" + first_id + "\"}"), 2);
  EXPECT_FALSE(command("tok-B", kNow + 3600));
  // Camera refresh with a token is gated too.
  size_t warns_before = 0;
  {
    const std::string log = root.log_text();
    for (size_t at = log.find("验证不通过"); at != std::string::npos; at = log.find("验证不通过", at + 1)) warns_before++;
  }
  JsonPtr refresh(cJSON_Parse(("{\"token\":\"tok-B\",\"token_time\":\"" + std::to_string(kNow + 3600) + "\"}").c_str()));
  message_2_judyverify(refresh.get());
  size_t warns_after = 0;
  {
    const std::string log = root.log_text();
    for (size_t at = log.find("验证不通过"); at != std::string::npos; at = log.find("验证不通过", at + 1)) warns_after++;
  }
  EXPECT_EQ(warns_after, warns_before + 1);

  EXPECT_EQ(verdict_for_last("1"), 0);
  EXPECT_TRUE(service_verify);
  EXPECT_NE(root.log_text().find("[DEBUG] 获得验证正确\n"), std::string::npos);
  EXPECT_TRUE(command("tok-B", kNow + 3600));
}

TEST_F(Verify, VerdictsThatDoNotConfirmAreRefusals) {
  ASSERT_TRUE(command("tok-A", kNow + 3600));
  struct Case {
    std::string json;
    int result;
  } cases[] = {
      {R"({"status":"1","only_id":"zzzzzzzzzz"})", 2},            // another request
      {std::string(R"({"status":"ok","only_id":")") + only_id_middle + "\"}", 2},
      {std::string(R"({"status":1,"only_id":")") + only_id_middle + "\"}", 1},  // not a string: absent
      {R"({"status":"1"})", 1},
      {std::string(R"({"only_id":")") + only_id_middle + "\"}", 1},
      {std::string(R"({"STATUS":"1","Only_Id":")") + only_id_middle + "\"}", 0},  // any letter case
  };
  for (const Case &c : cases) {
    service_verify = true;
    gverify_index = 0;
    EXPECT_EQ(verdict(c.json), c.result) << c.json;
    EXPECT_EQ(service_verify, c.result == 0) << c.json;
    if (c.result != 0) {
      EXPECT_EQ(gverify_index, 1) << c.json;
      EXPECT_FALSE(command("tok-A", kNow + 3600)) << c.json;
    }
  }
  const std::string log = root.log_text();
  EXPECT_NE(log.find("[DEBUG] 获得验证c错误，禁止使用\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 验证为空\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] data: ok\n"), std::string::npos);
}

TEST_F(Verify, NoRequestSentYetMeansNothingToConfirm) {
  service_verify = false;
  gverify_index = 1;
  EXPECT_EQ(verdict(R"({"status":"1","only_id":""})"), 2);
  EXPECT_FALSE(service_verify);
}

TEST_F(Verify, MissingTokenMembersAreRefusedAndChangeNothing) {
  ASSERT_TRUE(command("tok-A", kNow + 3600));
  set_ticks(500);
  const char *bodies[] = {
      R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1},"token":"tok-B"})",
      R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1},"token_time":"99999999999"})",
      R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1},"token":7,"token_time":"99999999999"})",
      R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1},"token":"tok-B","token_time":99999999999})",
  };
  for (const char *b : bodies) {
    pin_value(5, 0);
    JsonPtr j(cJSON_Parse(b));
    EXPECT_EQ(receive_jwt(j.get()), 1) << b;
    EXPECT_EQ(gverify_index, 1);
    message_4_judyverify(j.get());
    EXPECT_EQ(sim::sim_pin(5).level, 0) << b;
  }
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(secret_key, "tok-A");
  EXPECT_TRUE(service_verify);
  EXPECT_EQ(ticks(), 500);
  // The standing verdict is untouched: the next proper command passes.
  EXPECT_TRUE(command("tok-A", kNow + 3600));
}

TEST_F(Verify, LongTokensAreStoredAndComparedInFull) {
  std::string long_a(300, 'a');
  std::string long_b = long_a;
  long_b[290] = 'b';  // same first 255 bytes and more
  ASSERT_TRUE(command(long_a, kNow + 3600));
  ASSERT_EQ(published.size(), 1u);
  expect_request(published[0], long_a);
  EXPECT_EQ(secret_key, long_a);

  set_ticks(10);
  EXPECT_TRUE(command(long_a, kNow + 3600));
  EXPECT_EQ(published.size(), 1u);  // unchanged: no request
  EXPECT_TRUE(command(long_b, kNow + 3600));
  ASSERT_EQ(published.size(), 2u);  // changed beyond byte 255: a request
  expect_request(published[1], long_b);
  EXPECT_EQ(secret_key, long_b);

  std::string huge(20000, 'x');
  EXPECT_TRUE(command(huge, kNow + 3600));
  EXPECT_EQ(secret_key.size(), huge.size());
  EXPECT_EQ(root.log_text().find("aaaaaaaaaaaaaaaa"), std::string::npos);
}

TEST_F(Verify, RequestIdentifiers) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    char *id = generate_random_id();
    ASSERT_NE(id, nullptr);
    ASSERT_EQ(std::strlen(id), 10u);
    for (const char *p = id; *p; ++p) {
      ASSERT_NE(std::strchr(kAlphabet, *p), nullptr) << id;
      used.insert(*p);
    }
    seen.insert(id);
    std::free(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 2000 draws from 62 characters reach the whole alphabet.
  EXPECT_EQ(used.size(), 62u);
}

TEST_F(Verify, RequestWithoutClientIsDroppedAndNotRepeated) {
  seams.publish_sink = nullptr;  // no broker client at all
  EXPECT_TRUE(command("tok-A", kNow + 3600));
  EXPECT_EQ(ticks(), 0);
  EXPECT_NE(only_id_middle[0], '\0');
  seams.publish_sink = capture;
  set_ticks(100);
  EXPECT_TRUE(command("tok-A", kNow + 3600));
  EXPECT_TRUE(published.empty());
}

// A broker client that refuses what it is given (the request is larger than
// the broker takes), until the test lets it through.
int refuse_rc = 0;
int refusing(const char *topic, const char *payload, size_t len) {
  if (refuse_rc != 0) return refuse_rc;
  return capture(topic, payload, len);
}

TEST_F(Verify, RequestTheLibraryRefusesIsLoggedAndAskedAgainWithTheNextCommand) {
  seams.publish_sink = refusing;
  refuse_rc = MOSQ_ERR_OVERSIZE_PACKET;
  const std::string long_token = "tok-long-" + std::string(600, 'x');
  ASSERT_TRUE(command("tok-A", kNow + 3600));
  // A changed token: its request is refused as well, and is not "done".
  set_ticks(100);
  EXPECT_TRUE(command(long_token, kNow + 3600));  // still the standing verdict
  EXPECT_TRUE(published.empty());
  const std::string log = root.log_text();
  EXPECT_EQ(log.find("topic不同，验证完成"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("[ERROR] not published on AB0101TEST0001 (")), std::string::npos) << log;
  EXPECT_NE(log.find(mosquitto_strerror(MOSQ_ERR_OVERSIZE_PACKET)), std::string::npos) << log;
  EXPECT_EQ(log.find("xxxxxxxxxx"), std::string::npos) << "the token reached the log";
  EXPECT_NE(ticks(), 0) << "an unsent request restarted the minute";

  // The next command asks again, long before the minute is up; once the
  // request went out, the minute counts from there.
  refuse_rc = 0;
  EXPECT_TRUE(command(long_token, kNow + 3600));
  ASSERT_EQ(published.size(), 1u);
  expect_request(published[0], long_token);
  EXPECT_EQ(ticks(), 0);
  set_ticks(100);
  EXPECT_TRUE(command(long_token, kNow + 3600));
  EXPECT_EQ(published.size(), 1u);
}

TEST(PublishRefusals, ARefusalIsLoggedByTopicAndSizeAndItsRepeatsAreCounted) {
  TestRoot root;
  root.open_log();
  seams.publish_sink = refusing;
  refuse_rc = MOSQ_ERR_OVERSIZE_PACKET;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(mqtt_publish_text("dev2app/X", "heartbeat"), MOSQ_ERR_OVERSIZE_PACKET);
  EXPECT_EQ(mqtt_publish_text("X", "answer!"), MOSQ_ERR_OVERSIZE_PACKET);
  refuse_rc = MOSQ_ERR_NO_CONN;  // no session: nothing to tell
  EXPECT_EQ(mqtt_publish_text("X", "answer!"), MOSQ_ERR_NO_CONN);
  seams_reset();
  const std::string reason = mosquitto_strerror(MOSQ_ERR_OVERSIZE_PACKET);
  const std::string log = root.log_text();
  EXPECT_EQ(count_of(log, "[ERROR] not published on dev2app/X (9 bytes): " + reason + "\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "[ERROR] not published on X (7 bytes): " + reason + "\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "not published"), 2u) << log;
}
