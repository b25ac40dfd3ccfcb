// ctest-labels: e2e
// The running daemon's own heap, checked by valgrind: a session through the
// broker that touches every handler (motion, pin, reload, audio, Wi-Fi scan
// and change, download notice, verdict, reboot) and then the stop on
// SIGTERM. Leaks inside the libraries are counted and shown; a block lost
// with a frame of the daemon's own code on its allocation stack fails.
// (The sanitizer builds check the in-process suites with LeakSanitizer;
// valgrind runs on the normal build only, and is skipped where it is not
// installed.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "fault_support.h"
#include "mqtt_client.h"
#include "test_support.h"

// Starts the daemon as a child of valgrind, with its own broker, root folder and fake tools, and
// plays the app and the server against it over MQTT. The order matters: the daemon must first take
// a command, then the session is sent and a last marker message is awaited in the log, and only
// after the child has exited is the XML report read. A parser then turns the report into leak
// records, and the source folders in each stack decide whether a record fails the test or is
// merely added up.
extern char **environ;

using namespace testsupport;
using namespace faults;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The flag is a constant, not an #if around the test, so the test body is compiled in sanitizer
// builds too and skips at run time.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// An absolute path, because posix_spawn does not search PATH.
const char kValgrind[] = "/usr/bin/valgrind";

// One leak record. bytes stays 0 when the record names no size, and where stays empty unless ours
// is set.
struct Leak {
  std::string kind;
  long bytes = 0;
  bool ours = false;
  std::string where;  // the first frame of our own code
};

// The leak records of valgrind's XML report.
std::vector<Leak> leaks_in(const std::string &xml) {
  std::vector<Leak> out;
  const std::string src = CARMASTER_SOURCE_DIR;
  size_t at = 0;
  while ((at = xml.find("<error>", at)) != std::string::npos) {
    const size_t end = xml.find("</error>", at);
    // A record without its end tag stops the scan; the test looks for the report's closing tag
    // separately, so a cut report does not pass as one without leaks.
    if (end == std::string::npos) break;
    const std::string e = xml.substr(at, end - at);
    at = end;
    std::smatch m;
    // Errors of other kinds, such as an invalid read, are passed over. The match points into e, so
    // e has to outlive m.
    if (!std::regex_search(e, m, std::regex("<kind>(Leak_\\w+)</kind>"))) continue;
    Leak l;
    l.kind = m[1];
    if (std::regex_search(e, m, std::regex("<leakedbytes>(\\d+)</leakedbytes>"))) l.bytes = std::stol(m[1]);
    // Frames with a source folder in the tree (not the tests' own).
    const std::regex frame("<dir>([^<]*)</dir>\\s*<file>([^<]*)</file>\\s*<line>(\\d+)</line>");
    // Valgrind lists the innermost frame first, so stopping at the first hit names the place in
    // our code nearest to the allocation. Frames without debug information have no dir element and
    // never match.
    for (auto it = std::sregex_iterator(e.begin(), e.end(), frame); it != std::sregex_iterator(); ++it) {
      const std::string dir = (*it)[1];
      if (dir.compare(0, src.size(), src) == 0 && dir.find("/tests") == std::string::npos) {
        l.ours = true;
        l.where = dir.substr(src.size()) + "/" + (*it)[2].str() + ":" + (*it)[3].str();
        break;
      }
    }
    out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(Leaks, RunningDaemonLosesNoBlockOfItsOwn) {
  if (kSanitized) GTEST_SKIP() << "valgrind does not run sanitizer builds";
  struct stat st;
  if (stat(kValgrind, &st) != 0) GTEST_SKIP() << "valgrind is not installed";

  TempDir root, out;
  const std::string id = "AB0101LEAKS001";
  write_file(root.file("Deviceld.txt"), id + "\n");
  Broker broker;
  ASSERT_TRUE(broker.start());
  const std::string fake = root.file("fake");
  mkdir(fake.c_str(), 0755);
  write_file(fake + "/nmcli.out", "yes:home\n");
  write_file(fake + "/iwgetid.out", "home\n");

  // The daemon under valgrind, with the environment the Daemon fixture
  // gives it.
  std::vector<std::string> env = {"PATH=" CARMASTER_FAKEBIN,
                                  "CARMASTER_ROOT=" + root.path(),
                                  "CARMASTER_FAKE_DIR=" + fake,
                                  "CARMASTER_PAUSE_SCALE=0.01",
                                  "CARMASTER_BOARD=sim",
                                  "CARMASTER_SIM_TRACE=" + root.file("trace.jsonl"),
                                  "CARMASTER_BROKER_HOST=127.0.0.1",
                                  "CARMASTER_BROKER_PORT=" + std::to_string(broker.port()),
                                  "CARMASTER_BROKER_USER=device",
                                  "CARMASTER_BROKER_PASSWORD=" + broker.password("device"),
                                  "CARMASTER_PROBE_HOST=127.0.0.1",
                                  "CARMASTER_DEFAULT_WIFI_PASSWORD=12345678"};
  std::vector<char *> envp;
  // The pointers lead into the strings of env, so env must not grow or change until the spawn is
  // done. The list ends with a null pointer, as does argv below.
  for (auto &e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const std::string xml = out.file("valgrind.xml");
  // Children the daemon forks stay silent, or their output would mix with the parent's XML. No
  // error exit code is set, so the exit status checked later is the daemon's own.
  std::vector<std::string> args = {kValgrind, "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                                   "--xml=yes", "--xml-file=" + xml, "--child-silent-after-fork=yes",
                                   CARMASTER_BINARY};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.file("stdout").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.file("stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kValgrind, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // A failed ASSERT returns from the test early; this then kills and reaps the child. Being
  // declared after the broker and the folders, it is destroyed before them.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  MqttClient app, server;
  ASSERT_TRUE(app.connect(broker, "app"));
  ASSERT_TRUE(server.connect(broker, "server"));
  // Subscribed before the session starts, so the 3003 reply awaited at the end cannot be missed.
  ASSERT_TRUE(server.subscribe(id));
  FileTail log(root.file("log/log.log"));
  const std::string topic = "app2dev/" + id;
  ASSERT_TRUE(wait_ready(app, topic, log, 90s)) << "the daemon under valgrind never took a command";

  // Every handler once or more.
  const std::string token = "tok-leaks-" + std::to_string(monotonic_ns());
  const std::string t = token_members(token, std::time(nullptr) + 3600);
  // The modes sent are 1, 2, 3, 4 and 1 again. The commands that need a token come before the
  // verdicts below, since a refusal would block them.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.publish(topic, motion(1 + i % 4, 120, t)));
  ASSERT_TRUE(app.publish(topic, pin_command(5, 1, t)));
  ASSERT_TRUE(app.publish(topic, pin_command(5, 0, token_members(token + "-2", std::time(nullptr) + 3600))));
  ASSERT_TRUE(app.publish(topic, envelope_json(2, "{" + t + "}")));
  ASSERT_TRUE(app.publish(topic, envelope_json(2001, R"({"audioLink":"http://127.0.0.1:9/a.mp3","key":"k","status":0,"volume":0.5})")));
  ASSERT_TRUE(app.publish(topic, envelope_json(2003, "{}")));
  ASSERT_TRUE(app.publish(topic, envelope_json(2005, R"({"name":"n","url":"u","suf":"s","sername":"x"})")));
  ASSERT_TRUE(app.publish(topic, envelope_json(2006, R"({"status":"0","only_id":"abcdefghij"})")));
  ASSERT_TRUE(app.publish(topic, envelope_json(2006, R"({"status":"1"})")));
  ASSERT_TRUE(app.publish(topic, envelope_json(2004, R"({"wifi_ssid":"other","wifi_password":"87654321"})")));
  ASSERT_TRUE(app.publish(topic, envelope_json(2011, "{}")));
  // Text that does not parse takes the error path, whose allocations count as well.
  ASSERT_TRUE(app.publish(topic, "{not json"));
  // Sent last on the same topic: once its name is in the log, the messages before it have been
  // taken.
  ASSERT_TRUE(app.publish(topic, envelope_json(2005, R"({"name":"leak-marker","url":"-"})")));
  ASSERT_TRUE(log.wait_for("Site Name: leak-marker", 120s)) << "the session did not get through";
  ASSERT_TRUE(server.wait_for(id, has_type(3003), 10s));
  std::this_thread::sleep_for(3s);  // a heartbeat or two, the audio reply

  // SIGTERM lets the daemon shut down by itself; valgrind searches for leaks at exit, which
  // SIGKILL would prevent.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) << "no exit after SIGTERM";
  // The child is reaped and its number may be used again, so the Reaper must no longer signal it.
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const std::vector<Leak> leaks = leaks_in(read_file(xml));
  long library_bytes = 0;
  int ours = 0;
  for (const Leak &l : leaks) {
    if (l.ours) {
      ours++;
      // Does not end the test, so each record of our own is reported in one run.
      ADD_FAILURE() << l.kind << ": " << l.bytes << " bytes allocated from " << l.where;
    } else {
      library_bytes += l.bytes;
    }
  }
  std::printf("valgrind: %zu leak records, %d from the daemon's own code, %ld bytes inside libraries\n", leaks.size(),
              ours, library_bytes);
  EXPECT_NE(read_file(xml).find("</valgrindoutput>"), std::string::npos) << "valgrind's report is incomplete";
  const std::string streams = read_file(out.file("stdout")) + read_file(out.file("stderr")) +
                              read_file(root.file("log/log.log"));
  EXPECT_TRUE(streams.find(broker.password("device")) == std::string::npos);
  // The second token begins with the first, so this one search covers both.
  EXPECT_TRUE(streams.find(token) == std::string::npos);
}
