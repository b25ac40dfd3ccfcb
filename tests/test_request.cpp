// ctest-labels: threads unit
// The configuration fetch against a real HTTP server: the request on the
// wire, what each answer does to the configuration globals and the log, the
// analysis results and their order, and the failures that must leave the
// defaults in place without holding start-up.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fileopen.h"
#include "http_server.h"
#include "request.h"
#include "respbuf.h"
#include "settings.h"
#include "test_support.h"

using namespace testsupport;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Runs the configuration fetch against a local HTTP server and checks its return code, its
// captured output, its log lines and the globals it sets. The fixture points the settings at the
// server, and fetch() wraps request_date() so that a test sees what that one call produced. The
// configuration globals outlive a test, so they are put back to their defaults around it and,
// where a table of answers runs in one test, between its rows. Analysis order and text ownership
// are tested by calling the analysis directly, and the response buffer is fed by hand without a
// server.
const char kPath[] = "/api/v1/device/config";
const char kFull[] =
    R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"force_version":"1.2",)"
    R"("warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})";

// The two texts are heap memory, so they are freed before being set to null. Clearing the pointers
// is what lets this run repeatedly: freeing null does nothing, while a stale pointer would be
// freed twice.
void reset_configuration() {
  warn_voltage_value = 0.0;
  err_voltage_value = 0.0;
  enable_buzzer_value = false;
  shot_speed_value = 0.7;
  errCodeValue = 0;
  std::free(errMsgptr);
  errMsgptr = nullptr;
  std::free(force_versionptr);
  force_versionptr = nullptr;
}

// "[LEVEL] message" of every log line, in order.
std::vector<std::string> log_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Whatever stands before the first " [" is cut off, so "prefix [WARN] text" becomes "[WARN]
    // text". A line without that mark is dropped, not reported.
    const size_t at = line.find(" [");
    if (at != std::string::npos) lines.push_back(line.substr(at + 1));
  }
  return lines;
}

struct Outcome {
  // Starts at a value other than the 0 the tests expect, so an unset result cannot pass for a
  // completed fetch.
  int rc = -1;
  std::string out, err;
  std::vector<std::string> log;  // lines written by this fetch
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl honours these variables, and a proxy configured on the test machine would receive
    // the request instead of the local server.
    for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      root.env().unset(v);
    root.env().set("CARMASTER_CONFIG_SERVER", server.host_port());
    // Bounds the cases where the server stalls or drips; each of them has to run into this limit
    // before it ends.
    root.env().set("CARMASTER_CONFIG_TIMEOUT_S", "1");
    root.open_log();
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", "AB0101CDEFGHIJ");
    reset_configuration();
  }
  void TearDown() override { reset_configuration(); }

  Outcome fetch() {
    Outcome o;
    // The log grows across fetches, so its length beforehand marks where the lines of this call
    // begin.
    const size_t logged = root.log_text().size();
    CaptureStdout();
    CaptureStderr();
    o.rc = request_date();
    // Both captures must be ended before returning: GoogleTest allows one capture per stream at a
    // time, and the next fetch() starts new ones.
    o.err = GetCapturedStderr();
    o.out = GetCapturedStdout();
    o.log = log_lines(root.log_text().substr(logged));
    return o;
  }

  // Exact comparison is right here because the values are the same literals reset_configuration()
  // stores, with no arithmetic in between. The error code and the two texts are not covered.
  void expect_defaults() {
    EXPECT_EQ(warn_voltage_value, 0.0);
    EXPECT_EQ(err_voltage_value, 0.0);
    EXPECT_FALSE(enable_buzzer_value);
    EXPECT_EQ(shot_speed_value, 0.7);
  }

  // Declared before root, so it is constructed first and destroyed last; the server outlives the
  // environment that names it.
  HttpServer server;
  TestRoot root;
};

TEST_F(FetchTest, OnePostWithTheDeviceIdAsJson) {
  server.answer(kPath, HttpAnswer::json(kFull));
  const Outcome o = fetch();
  EXPECT_EQ(o.rc, 0);
  const auto requests = server.requests();
  // Has to be an ASSERT, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kPath);
  // Comparing the whole list also fails when the header is sent twice.
  EXPECT_EQ(requests[0].header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].body, R"({"device_id":"AB0101CDEFGHIJ"})");
  ASSERT_GE(o.log.size(), 2u);
  EXPECT_EQ(o.log[0], R"([DEBUG] {"device_id":"AB0101CDEFGHIJ"})");
  EXPECT_EQ(o.log[1], std::string("[DEBUG] ") + kFull);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
}

TEST_F(FetchTest, ServerFromTheSettingsFile) {
  // An environment value takes precedence over the file, so the one from SetUp() must go before
  // the file's server can be used.
  root.env().unset("CARMASTER_CONFIG_SERVER");
  write_file(root.file("carmaster.conf"), "# service\nconfig_server = " + server.host_port() + "\n");
  settings_reload();
  server.answer(kPath, HttpAnswer::json(kFull));
  fetch();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(shot_speed_value, 0.5);
}

// Each row gives the complete state expected after one answer, so a field the answer leaves out or
// gets wrong is listed with its default. The logged numbers are rounded to two decimals while the
// globals are not: 9.876 is stored as it is and logged as 9.88. A shot speed outside 0 to 1 is not
// taken, yet the value in force is still logged, hence 0.70 for 1.5.
TEST_F(FetchTest, AnswersAndWhatTheyLeaveBehind) {
  struct Case {
    const char *name;
    int status;
    std::string body;
    double warn, err;
    bool buzzer;
    double shot;
    int32_t code;
    std::vector<std::string> lines;  // after the request and answer dumps
    std::string err_text;
  };
  const std::vector<Case> cases = {
      {"full answer", 200, kFull, 11.1, 10.5, true, 0.5, 0,
       {"[DEBUG] enable_buzzer: true", "[DEBUG] force_versionptr: 1.2", "[DEBUG] warn_voltage_value: 11.10",
        "[DEBUG] err_voltage_value: 10.50", "[DEBUG] shot_speed_value: 0.50"}, ""},
      {"status 500 is analysed alike", 500, kFull, 11.1, 10.5, true, 0.5, 0,
       {"[DEBUG] enable_buzzer: true", "[DEBUG] force_versionptr: 1.2", "[DEBUG] warn_voltage_value: 11.10",
        "[DEBUG] err_voltage_value: 10.50", "[DEBUG] shot_speed_value: 0.50"}, ""},
      {"shot speed above 1", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":1.5}})", 0, 0, false, 0.7, 0,
       {"[DEBUG] shot_speed_value: 0.70"}, ""},
      {"shot speed below 0", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":-0.1}})", 0, 0, false, 0.7, 0,
       {"[DEBUG] shot_speed_value: 0.70"}, ""},
      {"shot speed exactly 0", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":0}})", 0, 0, false, 0.0, 0,
       {"[DEBUG] shot_speed_value: 0.00"}, ""},
      {"shot speed exactly 1", 200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":1}})", 0, 0, false, 1.0, 0,
       {"[DEBUG] shot_speed_value: 1.00"}, ""},
      {"refused: errCode 5", 200,
       R"({"errCode":5,"errMsg":"no","data":{"enable_buzzer":true,"warn_voltage":11.1,"shot_speed":0.5}})", 0, 0,
       false, 0.7, 5, {}, ""},
      {"errCode as a string is ignored", 200, R"({"errCode":"0","errMsg":"ok","data":{"warn_voltage":12}})",
       12.0, 0, false, 0.7, 0, {"[DEBUG] warn_voltage_value: 12.00"}, ""},
      {"no data", 200, R"({"errCode":0,"errMsg":"ok"})", 0, 0, false, 0.7, 0, {"[WARN] date数据段为空"}, ""},
      {"no errCode", 200, R"({"errMsg":"ok","data":{"shot_speed":0.2}})", 0, 0, false, 0.7, 0,
       {"[WARN] errCode数据段为空"}, ""},
      {"no errMsg goes on", 200, R"({"errCode":0,"data":{"err_voltage":9.876}})", 0, 9.876, false, 0.7, 0,
       {"[WARN] errMsg数据段为空", "[DEBUG] err_voltage_value: 9.88"}, ""},
      {"wrong types are absent", 200,
       R"({"errCode":0,"errMsg":1,"data":{"enable_buzzer":1,"force_version":1.2,"warn_voltage":"11",)"
       R"("err_voltage":null,"shot_speed":[0.5]}})",
       0, 0, false, 0.7, 0, {}, ""},
      {"buzzer false is taken and logged", 200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":false}})", 0,
       0, false, 0.7, 0, {"[DEBUG] enable_buzzer: false"}, ""},
      {"letter case is ignored", 200, R"({"ERRCODE":0,"ErrMsg":"ok","DATA":{"Shot_Speed":0.25,"WARN_voltage":7}})",
       7.0, 0, false, 0.25, 0, {"[DEBUG] warn_voltage_value: 7.00", "[DEBUG] shot_speed_value: 0.25"}, ""},
      {"an error page", 502, "<html>bad gateway</html>", 0, 0, false, 0.7, 0, {},
       "Error before: [<html>bad gateway</html>]\n"},
      {"an empty body", 200, "", 0, 0, false, 0.7, 0, {}, "Error before: []\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the 11.1 and 10.5 from the first row would still be there in rows that expect
    // 0.
    reset_configuration();
    server.answer(kPath, HttpAnswer::json(c.body, c.status));
    const Outcome o = fetch();
    // Even a refusal or an error page returns 0, so the result has to be read from the globals,
    // the log and stderr.
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(warn_voltage_value, c.warn);
    EXPECT_EQ(err_voltage_value, c.err);
    EXPECT_EQ(enable_buzzer_value, c.buzzer);
    EXPECT_EQ(shot_speed_value, c.shot);
    EXPECT_EQ(errCodeValue, c.code);
    // The raw answer is logged before it is analysed, so it is expected even for text that is not
    // JSON; an empty body leaves just "[DEBUG] ".
    std::vector<std::string> expected = {R"([DEBUG] {"device_id":"AB0101CDEFGHIJ"})", "[DEBUG] " + c.body};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(o.log, expected);
    EXPECT_EQ(o.err, c.err_text);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(FetchTest, TransferFailuresKeepTheDefaults) {
  // Holds a valid shot speed of 0.2, so expect_defaults() would notice if the cut-off answer were
  // used.
  const std::string partial = R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0.2}})";
  struct Case {
    const char *name;
    HttpAnswer answer;
    std::string server;  // empty: the fixture
    CURLcode code;
    std::string out;
  };
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port());
  // In the last row the padding alone is CONFIG_BODY_MAX long, so the JSON around it pushes the
  // body over the limit. libcurl reports a write error when the write callback accepts fewer bytes
  // than it was handed.
  const std::vector<Case> cases = {
      {"nobody listening", HttpAnswer::json(kFull), refused, CURLE_COULDNT_CONNECT, ""},
      {"accepts and never answers", HttpAnswer::stall(), "", CURLE_OPERATION_TIMEDOUT, ""},
      {"answers a byte at a time for ever", HttpAnswer::drip(), "", CURLE_OPERATION_TIMEDOUT, ""},
      // A whole JSON text that is shorter than announced is still a failed
      // transfer: nothing is taken from it.
      {"closes before the announced end", HttpAnswer::cut(partial), "", CURLE_PARTIAL_FILE, ""},
      {"a body beyond the limit", HttpAnswer::json(R"({"errCode":0,"data":{"shot_speed":0.2},"pad":")" +
                                                   std::string(CONFIG_BODY_MAX, 'x') + "\"}"),
       "", CURLE_WRITE_ERROR, "not enough memory (realloc returned NULL)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(kPath, c.answer);
    // Set again for each row, or the closed port of the first one would stay in force for the
    // rest.
    root.env().set("CARMASTER_CONFIG_SERVER", c.server.empty() ? server.host_port() : c.server);
    const Outcome o = fetch();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(c.code) + "\n");
    EXPECT_EQ(o.out, c.out);
    expect_defaults();
    // Only the request body is logged: no answer was analysed.
    EXPECT_EQ(o.log, std::vector<std::string>{R"([DEBUG] {"device_id":"AB0101CDEFGHIJ"})"});
  }
}

TEST_F(FetchTest, BodyUpToTheLimitIsAnalysed) {
  std::string body = R"({"errCode":0,"errMsg":"","data":{"shot_speed":0.2},"pad":")";
  // The 2 leaves room for the closing quote and brace. With an opening of 58 characters the
  // padding is CONFIG_BODY_MAX - 60, and 58 + (CONFIG_BODY_MAX - 60) + 2 is exactly the limit.
  body += std::string(CONFIG_BODY_MAX - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), CONFIG_BODY_MAX);
  server.answer(kPath, HttpAnswer::json(body));
  const Outcome o = fetch();
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(shot_speed_value, 0.2);
}

TEST_F(FetchTest, WithoutAServerTheFetchFailsAndStartUpGoesOn) {
  root.env().unset("CARMASTER_CONFIG_SERVER");
  const Outcome o = fetch();
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_URL_MALFORMAT) + "\n");
  EXPECT_STREQ(post, "");
  expect_defaults();
  // The fixture's server is running all the same, so an address kept from elsewhere would show up
  // as a request here.
  EXPECT_TRUE(server.requests().empty());
}

// The result tells which step stopped the analysis: {"errCode":5} yields 2 and not 6, because the
// missing "data" is found first. A missing "errMsg" is only warned about, so with errCode 7 the
// result 6 comes from the refusal. The rows share the globals without a reset in between.
TEST_F(FetchTest, AnalysisResultsInTheirOrder) {
  struct Case {
    const char *text;
    int result;
    std::vector<std::string> log;
  };
  // "data" is asked for before "errCode", "errCode" before "errMsg", and a
  // refusal is seen only after all three lookups.
  const std::vector<Case> cases = {
      {"", 1, {}},
      {"{\"errCode\":0,", 1, {}},
      {"{}", 2, {"[WARN] date数据段为空"}},
      {R"({"errCode":5})", 2, {"[WARN] date数据段为空"}},
      {"[1,2]", 2, {"[WARN] date数据段为空"}},
      {R"({"data":{}})", 3, {"[WARN] errCode数据段为空"}},
      {R"({"data":{},"errCode":7})", 6, {"[WARN] errMsg数据段为空"}},
      {R"({"data":{},"errCode":-1,"errMsg":"no"})", 6, {}},
      {R"({"data":{},"errCode":0,"errMsg":"ok"})", 0, {}},
      {R"({"data":"odd","errCode":0,"errMsg":"ok"})", 0, {}},
      {R"({"data":{},"errCode":null,"errMsg":"ok"})", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const size_t logged = root.log_text().size();
    CaptureStderr();
    EXPECT_EQ(analysis_request_json(c.text), c.result);
    const std::string err = GetCapturedStderr();
    // Checks both directions: the parse error is printed when the result is 1 and not for another
    // result. rfind with position 0 is a test for the start of the text.
    EXPECT_EQ(err.rfind("Error before: [", 0) == 0, c.result == 1) << err;
    EXPECT_EQ(log_lines(root.log_text().substr(logged)), c.log);
  }
  // A refusal takes its code but nothing else.
  reset_configuration();
  EXPECT_EQ(analysis_request_json(R"({"data":{"shot_speed":0.1},"errCode":7,"errMsg":"no"})"), 6);
  EXPECT_EQ(errCodeValue, 7);
  // "errMsg" was present and looked up, but its text is not stored when the answer is refused.
  EXPECT_EQ(errMsgptr, nullptr);
  EXPECT_EQ(shot_speed_value, 0.7);
}

TEST_F(FetchTest, TextsAreKeptAsOwnCopies) {
  {
    std::string body = R"({"errCode":0,"errMsg":"first","data":{"force_version":"1.0"}})";
    ASSERT_EQ(analysis_request_json(body.c_str()), 0);
    // Overwrites the parsed text before its scope ends, so a pointer kept into it would read '#'
    // instead of "first".
    body.assign(body.size(), '#');
  }
  ASSERT_NE(errMsgptr, nullptr);
  EXPECT_STREQ(errMsgptr, "first");
  EXPECT_STREQ(force_versionptr, "1.0");
  // A later answer replaces them (the sanitizers see a leak or a stale read).
  std::string again = R"({"errCode":0,"errMsg":"second","data":{"force_version":"2.5.1"}})";
  ASSERT_EQ(analysis_request_json(again.c_str()), 0);
  again.clear();
  // clear() alone keeps the allocation; asking for its release gives the sanitizers a chance to
  // catch a pointer into the old text.
  again.shrink_to_fit();
  EXPECT_STREQ(errMsgptr, "second");
  EXPECT_STREQ(force_versionptr, "2.5.1");
}

TEST(ResponseBuffer, AlwaysZeroTerminatedWhateverArrives) {
  ResponseBuffer b;
  EXPECT_EQ(b.chunk.size, 0u);
  EXPECT_STREQ(respbuf_text(&b.chunk), "");
  struct Step {
    std::string bytes;
    size_t size, nmemb;
  };
  // The steps cover a zero byte inside the data, an empty chunk, and a size other than 1, where 2
  // times 3 must store six bytes.
  const std::vector<Step> steps = {{"ab", 1, 2}, {std::string("\0c", 2), 1, 2}, {"", 1, 0}, {"xyzuvw", 2, 3}};
  std::string held;
  for (const Step &s : steps) {
    char *chunk = const_cast<char *>(s.bytes.data());
    // libcurl treats a return value other than the byte count as a failed write.
    EXPECT_EQ(WriteMemoryCallback(chunk, s.size, s.nmemb, &b.chunk), s.size * s.nmemb);
    held += s.bytes;
    ASSERT_EQ(b.chunk.size, held.size());
    // Built with an explicit length, because a plain C string comparison would stop at the zero
    // byte after "ab".
    EXPECT_EQ(std::string(b.chunk.memory, b.chunk.size), held);
    EXPECT_EQ(b.chunk.memory[b.chunk.size], '\0');
  }
  // A size whose product does not fit is refused, the buffer unchanged.
  CaptureStdout();
  // Half the range plus one, times 2, wraps round to 0. The returned 0 would look the same for an
  // empty chunk, so the printed message is what proves the refusal.
  EXPECT_EQ(WriteMemoryCallback(b.chunk.memory, static_cast<size_t>(-1) / 2 + 1, 2, &b.chunk), 0u);
  EXPECT_EQ(GetCapturedStdout(), "not enough memory (realloc returned NULL)");
  EXPECT_EQ(b.chunk.size, held.size());
}

}  // namespace
