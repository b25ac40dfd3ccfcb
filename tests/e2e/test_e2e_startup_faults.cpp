// ctest-labels: threads e2e
// Start-up of the real daemon when what it reads is broken: a configuration
// service that stalls, lies or hangs up, and ID, backup and version files
// that are missing, empty, huge, binary or buried in junk. Start-up either
// completes within its bounded time with the values it could trust, or
// waits exactly where it is meant to wait; nothing overflows (the ASan build
// runs these too, and every run's standard error is checked for reports).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fault_support.h"
#include "http_server.h"
#include "idchange.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using namespace faults;
using namespace std::chrono_literals;

namespace {

const char kConfigPath[] = "/api/v1/device/config";

// Random bytes; without allow_zero also without the zero byte, the line
// feed and the comma, so that the text stays one line of one log field.
std::string random_bytes(size_t n, unsigned seed, bool allow_zero) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) {
    c = static_cast<char>(rng() & 0xFF);
    if (!allow_zero && (c == '\0' || c == '\n' || c == ',')) c = '\x01';
  }
  return s;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// Every way the configuration service can fail leaves the defaults in
// place, and start-up ends within the fetch's bounds (here 1 s to connect,
// 2 s in all) plus the daemon's own short steps.
TEST(StartupFaults, ConfigurationServiceThatFailsLeavesTheDefaults) {
  struct Case {
    const char *name;
    HttpAnswer answer;
    const char *stderr_says;  // what the fetch reports on standard error
  };
  const std::string valid_start = R"({"errCode":0,"errMsg":"ok","data":{"warn_voltage":11.1,"shot_speed":0.2)";
  const std::vector<Case> cases = {
      {"stalls after the request", HttpAnswer::stall(), "curl_easy_perform() failed: "},
      {"drips one byte every 100 ms, never ending", HttpAnswer::drip(), "curl_easy_perform() failed: "},
      {"closes in the middle of the body", HttpAnswer::cut(valid_start), "curl_easy_perform() failed: "},
      {"1 MB of binary garbage", HttpAnswer::json(random_bytes(1 << 20, 1, false)), "Error before: ["},
      {"1 MB of nesting deeper than any parser goes",
       HttpAnswer::json(R"({"errCode":0,"data":{"x":)" + std::string((1 << 20) - 40, '[')), "Error before: ["},
      {"more than 1 MB", HttpAnswer::json(valid_start + "," + std::string(3 << 20, ' ') + "}}"),
       "curl_easy_perform() failed: "},
      {"an error page with status 500", HttpAnswer::json("<html>500 Internal Server Error</html>", 500),
       "Error before: ["},
      {"JSON whose members all have the wrong type",
       HttpAnswer::json(R"({"errCode":"0","errMsg":7,"data":{"enable_buzzer":1,"force_version":[],)"
                        R"("warn_voltage":"11.1","err_voltage":null,"shot_speed":"0.2"}})"),
       nullptr},
      {"numbers out of range",
       HttpAnswer::json(R"({"errCode":0,"data":{"shot_speed":1e999}})"), nullptr},
      {"shot speed below zero", HttpAnswer::json(R"({"errCode":0,"data":{"shot_speed":-1e-300}})"), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.answer(kConfigPath, c.answer);
    TempDir root;
    write_file(root.file("Deviceld.txt"), "AB0202CONFIG01\n");
    Daemon d(root.path());
    d.setenv("CARMASTER_CONFIG_SERVER", server.host_port());
    d.setenv("CARMASTER_CONFIG_CONNECT_TIMEOUT_S", "1");
    d.setenv("CARMASTER_CONFIG_TIMEOUT_S", "2");
    FileTail log(root.file("log/log.log"));
    d.start();
    ASSERT_TRUE(log.wait_for(R"([DEBUG] {"device_id":"AB0202CONFIG01"})", 10s)) << "the fetch never started";
    const auto fetch_began = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.wait_for("[INFO] 程序初始化成功", 10s)) << "start-up did not complete";
    EXPECT_LE(elapsed_ms(fetch_began), 2000 + 1500);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(d.running());
    d.stop();
    const std::string text = log.text();
    if (c.stderr_says) {
      EXPECT_NE(d.stderr_text().find(c.stderr_says), std::string::npos);
    }
    // The defaults: nothing was taken but what a well-formed answer holds.
    for (const char *taken : {"warn_voltage_value", "err_voltage_value", "enable_buzzer:", "force_versionptr"})
      EXPECT_EQ(text.find(taken), std::string::npos) << taken;
    if (text.find("shot_speed_value") != std::string::npos) {
      EXPECT_NE(text.find("shot_speed_value: 0.70"), std::string::npos);
    }
    expect_no_sanitizer_report(d.stderr_text());
  }
}

// The shot speed that a cut answer carried is not used: the tank fires
// with the default duty 70.
TEST(StartupFaults, CutAnswerLeavesTheDefaultShotDuty) {
  HttpServer server;
  server.answer(kConfigPath, HttpAnswer::cut(R"({"errCode":0,"data":{"shot_speed":0.2})"));
  TempDir root;
  const std::string id = "AB0202SHOTDU01";
  write_file(root.file("Deviceld.txt"), id + "\n");
  Broker broker;
  ASSERT_TRUE(broker.start());
  Daemon d(root.path());
  broker.configure(d);
  d.setenv("CARMASTER_CONFIG_SERVER", server.host_port());
  d.setenv("CARMASTER_CONFIG_TIMEOUT_S", "2");
  MqttClient app;
  ASSERT_TRUE(app.connect(broker, "app"));
  FileTail log(root.file("log/log.log"));
  d.start();
  ASSERT_TRUE(wait_ready(app, "app2dev/" + id, log));
  const std::string token = "tok-shot-" + std::to_string(monotonic_ns());
  const int64_t t0 = monotonic_ns();
  ASSERT_TRUE(app.publish("app2dev/" + id, pin_command(27, 1, token_members(token, std::time(nullptr) + 3600))));
  bool fired = false;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const TraceEvent &e : d.trace())
          if (e.t_ns >= t0 && e.op == "softPwmWrite" && e.pin == 27 && e.value != 0) {
            EXPECT_EQ(e.value, 70);
            fired = true;
          }
        return fired;
      },
      3s));
  d.stop();
  EXPECT_TRUE(read_file(root.file("log/log.log")).find(token) == std::string::npos);
  expect_no_sanitizer_report(d.stderr_text());
}

namespace {

struct IdCase {
  const char *name;
  std::function<void(const TempDir &)> prepare;
  std::string topic_id;  // the ID every topic carries
  const char *model_line;  // "使用型号..." or the unknown-model error
};

void make_junk_backups(const TempDir &root, bool with_valid) {
  const std::string dir = root.file("deviceback");
  mkdir(dir.c_str(), 0755);
  std::mt19937 rng(7);
  const char *shapes[] = {"Deviceld.txt.%u", "Deviceld.txt.abc%u", "x%u", "Deviceld.txt.%u.bak", ".%u",
                          "Deviceld.txt.2024%u", "Deviceld.txt.9999999999999999999%u", "Deviceld.txt."};
  for (int i = 0; i < 400; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, shapes[i % 8], static_cast<unsigned>(rng() % 100000));
    const std::string junk = name + (i % 8 == 7 ? std::to_string(i) : "");
    if (extract_timestamp(junk.c_str()) != 0) continue;  // a real time stamp is no junk
    write_file(dir + "/" + junk, random_bytes(64, i, true));
  }
  // Folders named like the newest backup of all are no backups.
  mkdir((dir + "/Deviceld.txt.209912312359").c_str(), 0755);
  mkdir((dir + "/Deviceld.txt.209912312358").c_str(), 0755);
  if (with_valid) write_file(dir + "/Deviceld.txt.202401010000", "AB0301BACKUP01\n");
}

}  // namespace

// ID files that start-up can read something from: it comes up, with topics
// that hold at most 14 characters of ID, and with the model the ID names.
TEST(StartupFaults, DamagedIdFilesStillBringTheDeviceUp) {
  const std::vector<IdCase> cases = {
      {"10 MB on one line",
       [](const TempDir &r) { write_file(r.file("Deviceld.txt"), "AB0101" + std::string(10 << 20, 'Z')); },
       "AB0101ZZZZZZZZ", "[INFO] 使用型号0101"},
      {"CRLF line end",
       [](const TempDir &r) { write_file(r.file("Deviceld.txt"), "AB0103CRLF0001\r\n"); },
       "AB0103CRLF0001", "[INFO] 使用型号0103"},
      {"binary, starting with a zero byte",
       [](const TempDir &r) { write_file(r.file("Deviceld.txt"), std::string(1, '\0') + random_bytes(1 << 16, 3, true)); },
       "00000000000000", "[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"},
      // Its first 14 bytes are not UTF-8 ("AB0202z\xae..."): no topic the broker
      // client would take, so it comes up as an unknown model, renamable.
      {"binary, no line end anywhere",
       [](const TempDir &r) { write_file(r.file("Deviceld.txt"), "AB0202" + random_bytes(1 << 16, 4, false)); },
       "00000000000000", "[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"},
      {"missing, a backup among 400 junk names",
       [](const TempDir &r) { make_junk_backups(r, true); }, "AB0301BACKUP01", "[INFO] 使用型号0301"},
      {"empty, a backup among 400 junk names",
       [](const TempDir &r) {
         write_file(r.file("Deviceld.txt"), "");
         make_junk_backups(r, true);
       },
       "AB0301BACKUP01", "[INFO] 使用型号0301"},
      {"a line, and junk backups it does not need",
       [](const TempDir &r) {
         write_file(r.file("Deviceld.txt"), "AB0401LINE0001\n");
         make_junk_backups(r, true);
       },
       "AB0401LINE0001", "[INFO] 使用型号0401"},
  };
  for (const IdCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.prepare(root);
    Daemon d(root.path());
    FileTail log(root.file("log/log.log"));
    d.start();
    ASSERT_TRUE(log.wait_for("[INFO] 程序初始化成功", 15s)) << "start-up did not complete";
    const std::string text = log.text();
    EXPECT_NE(text.find(c.model_line), std::string::npos);
    const size_t at = text.find("[INFO] 1:app2dev/");
    ASSERT_NE(at, std::string::npos);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    // "1:app2dev/<id>,2:dev2app/<id>,3:<id>", each ID the same, 14 at most.
    const size_t a = line.find("1:app2dev/") + 10, b = line.find(",2:dev2app/");
    ASSERT_NE(b, std::string::npos) << "topic line cut short";
    const std::string id = line.substr(a, b - a);
    EXPECT_LE(id.size(), 14u);
    if (!c.topic_id.empty()) {
      EXPECT_EQ(id, c.topic_id);
    }
    const size_t c3 = line.find(",3:", b);
    ASSERT_NE(c3, std::string::npos);
    EXPECT_EQ(line.substr(b + 11, c3 - b - 11), id);
    EXPECT_EQ(line.substr(c3 + 3), id);
    EXPECT_TRUE(d.running());
    d.stop();
    expect_no_sanitizer_report(d.stderr_text());
  }
}

// Nothing start-up could use as an ID: it waits, saying so once a second,
// and goes on within a second of an ID file with a line appearing.
TEST(StartupFaults, WithoutAnyIdStartUpWaitsForTheFile) {
  struct Case {
    const char *name;
    std::function<void(const TempDir &)> prepare;
    const char *waiting_line;
  };
  const std::vector<Case> cases = {
      {"missing, no backups", [](const TempDir &) {}, "打开失败，等待中..."},
      {"empty, no backups", [](const TempDir &r) { write_file(r.file("Deviceld.txt"), ""); }, "文件为空，等待中..."},
      {"missing, only junk backups", [](const TempDir &r) { make_junk_backups(r, false); },
       "打开失败，等待中..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.prepare(root);
    Daemon d(root.path());
    FileTail log(root.file("log/log.log"));
    d.start();
    ASSERT_TRUE(log.wait_for(c.waiting_line, 5s));
    std::this_thread::sleep_for(2200ms);
    std::string text = log.text();
    size_t waits = 0;
    for (size_t at = text.find(c.waiting_line); at != std::string::npos; at = text.find(c.waiting_line, at + 1))
      waits++;
    EXPECT_GE(waits, 2u);
    EXPECT_LE(waits, 4u);
    EXPECT_EQ(text.find("开始初始化了"), std::string::npos);
    write_file(root.file("Deviceld.txt.tmp"), "AB0102ARRIVE01\n");
    std::rename(root.file("Deviceld.txt.tmp").c_str(), root.file("Deviceld.txt").c_str());
    const auto arrived = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.wait_for("[INFO] 开始初始化了", 3s));
    EXPECT_LE(elapsed_ms(arrived), 1500);
    ASSERT_TRUE(log.wait_for("[INFO] 1:app2dev/AB0102ARRIVE01,", 3s));
    d.stop();
    expect_no_sanitizer_report(d.stderr_text());
  }
}

// A 10 MB version file with no line end: the heartbeat carries its first
// 29 bytes, on every heartbeat.
TEST(StartupFaults, HugeVersionFileGivesAShortVersionText) {
  TempDir root;
  const std::string id = "AB0101VERSIO01";
  write_file(root.file("Deviceld.txt"), id + "\n");
  write_file(root.file("version.conf"), "1.0." + std::string(10 << 20, '7'));
  Broker broker;
  ASSERT_TRUE(broker.start());
  Daemon d(root.path());
  broker.configure(d);
  MqttClient server;
  ASSERT_TRUE(server.connect(broker, "server"));
  ASSERT_TRUE(server.subscribe("dev2app/" + id));
  d.start();
  Message m;
  ASSERT_TRUE(server.wait_for("dev2app/" + id, has_type(1), 15s, &m)) << "no heartbeat";
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(m.payload.c_str()), cJSON_Delete);
  ASSERT_TRUE(j);
  const cJSON *version = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), "body"), "version");
  ASSERT_TRUE(cJSON_IsString(version));
  EXPECT_EQ(std::string(version->valuestring), "1.0." + std::string(25, '7'));
  d.stop();
  expect_no_sanitizer_report(d.stderr_text());
}
