// ctest-labels: threads e2e
// The real binary fetches its configuration from a real HTTP server once
// during start-up, between the identity and the rest of start-up, and comes
// up whatever the service does.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_server.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

const char kPath[] = "/api/v1/device/config";

// The search resumes one character after each match's start, not after its end, so overlapping
// matches count too: "aa" occurs twice in "aaa".
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(ConfigE2E, FetchedOnceAtStartUpWithTheDeviceId) {
  HttpServer server;
  // The values are chosen so that each can be recognised again in the log lines checked below.
  server.answer(kPath, HttpAnswer::json(R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,)"
                                        R"("force_version":"1.2","warn_voltage":11.1,"err_voltage":10.5,)"
                                        R"("shot_speed":0.5}})"));
  TempDir root;
  write_file(root.file("Deviceld.txt"), "AB0202CDEFGHIJ\n");
  Daemon d(root.path());
  d.setenv("CARMASTER_CONFIG_SERVER", server.host_port());
  d.start();
  ASSERT_TRUE(d.wait_for_log("程序初始化成功", milliseconds(10000))) << d.stderr_text();
  // The extra second after start-up leaves time for a repeated fetch to reach the server, which
  // the request count below would then show.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(d.running());
  d.stop();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kPath);
  EXPECT_EQ(requests[0].body, R"({"device_id":"AB0202CDEFGHIJ"})");
  // Comparing the whole list, not just one value, also fails if the header is missing or sent
  // twice.
  EXPECT_EQ(requests[0].header("Content-Type"), std::vector<std::string>{"application/json"});

  const std::string log = d.log_text();
  // Offsets in the log text stand in for time: a smaller offset means an earlier line. The ID
  // AB0202CDEFGHIJ yields model 0202, and that line has to precede the request body.
  const size_t model = log.find("[INFO] 使用型号0202");
  const size_t body = log.find(R"([DEBUG] {"device_id":"AB0202CDEFGHIJ"})");
  const size_t shot = log.find("[DEBUG] shot_speed_value: 0.50");
  const size_t up = log.find("[INFO] 程序初始化成功");
  ASSERT_NE(model, std::string::npos);
  ASSERT_NE(body, std::string::npos) << log;
  ASSERT_NE(shot, std::string::npos) << log;
  EXPECT_LT(model, body);
  EXPECT_LT(shot, up);
  // Numbers are logged with two decimals, so 11.1 from the answer appears as 11.10.
  for (const char *line : {"[DEBUG] enable_buzzer: true", "[DEBUG] force_versionptr: 1.2",
                           "[DEBUG] warn_voltage_value: 11.10", "[DEBUG] err_voltage_value: 10.50"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(d.stderr_text().find("curl_easy_perform"), std::string::npos);
}

TEST(ConfigE2E, StartUpGoesOnWhenTheServiceFails) {
  HttpServer server;
  server.answer(kPath, HttpAnswer::stall());
  struct Case {
    const char *name;
    std::string config_server;  // empty: not set
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"no server configured", "", CURLE_URL_MALFORMAT},
      {"nobody listening", "127.0.0.1:" + std::to_string(closed_port()), CURLE_COULDNT_CONNECT},
      {"accepts and never answers", server.host_port(), CURLE_OPERATION_TIMEDOUT},
  };
  // Each case gets a fresh root and daemon, so log and error text from one failure cannot satisfy
  // the checks of the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    write_file(root.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
    Daemon d(root.path());
    if (!c.config_server.empty()) d.setenv("CARMASTER_CONFIG_SERVER", c.config_server);
    // One second keeps the stalled request well inside the 10 s allowed for start-up.
    d.setenv("CARMASTER_CONFIG_TIMEOUT_S", "1");
    d.start();
    ASSERT_TRUE(d.wait_for_log("程序初始化成功", milliseconds(10000))) << d.stderr_text();
    EXPECT_TRUE(d.running());
    d.stop();
    const std::string err = d.stderr_text();
    // The expected wording comes from libcurl itself, so it isn't tied to one release's message
    // text.
    const std::string line = std::string("curl_easy_perform() failed: ") + curl_easy_strerror(c.code) + "\n";
    // The prefix is counted without its reason, so a second attempt failing for another reason is
    // caught as well; the next check ties the single failure to this case's code.
    EXPECT_EQ(count(err, "curl_easy_perform() failed: "), 1u) << err;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(d.log_text().find("shot_speed_value"), std::string::npos);
  }
}

}  // namespace
