// ctest-labels: threads e2e
// The GPIO back end chosen at run time: the real binary with board =
// wiringpi loads a stand-in of the vendor's library (built by the test
// build, recording its calls in the trace format) and drives it through the
// broker exactly as it drives the simulated board; a library that is
// missing or lacks a call ends the start-up as a failed GPIO set-up, saying
// what is missing, before any output is touched.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

const char kCar0101[] = "AB0101CDEFGHIJ\n";

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// A folder holding one stand-in under the given file name, for LD_LIBRARY_PATH.
struct LibraryDir {
  TempDir dir;
  LibraryDir(const char *standin, const std::string &name) {
    if (standin) std::filesystem::copy_file(standin, dir.file(name));
  }
  const std::string &path() const { return dir.path(); }
};

void use_standin(Daemon &d, const LibraryDir &lib) {
  d.setenv("CARMASTER_BOARD", "wiringpi");
  d.setenv("LD_LIBRARY_PATH", lib.path());
  d.setenv("CARMASTER_STANDIN_TRACE", d.trace_path());
}

std::string drive_command(int mode, int val) {
  return "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"type\":1,\"mode\":" + std::to_string(mode) +
         ",\"val\":" + std::to_string(val) + "},\"pin_setctrl\":{},\"token\":\"board-e2e-token\",\"token_time\":\"" +
         std::to_string(std::time(nullptr) + 3600) + "\"}}";
}

struct Write {
  std::string op;
  int pin;
  int value;
  bool operator==(const Write &o) const { return op == o.op && pin == o.pin && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Write &w) {
  return os << w.op << "(" << w.pin << "," << w.value << ")";
}

// The outputs' writes in order of their first appearance, up to and
// including the command's write: the set-up, the watchdog's rest and the
// command. How often the watchdog repeated its rest before the command came
// depends on timing, so repeats are left out; the bus pins 0 and 1 too, and
// the alarm outputs (16, 20, 22), which the heartbeat switches every 3 s
// after a sensor reading: whether that comes before or after the first
// command the daemon takes is a matter of timing.
std::vector<Write> distinct_writes_until(const std::vector<TraceEvent> &trace, const Write &last) {
  std::vector<Write> seen;
  for (const TraceEvent &e : trace) {
    if (e.pin == 0 || e.pin == 1 || e.pin == 16 || e.pin == 20 || e.pin == 22) continue;
    Write w{e.op, e.pin, e.value};
    if (std::find(seen.begin(), seen.end(), w) == seen.end()) seen.push_back(w);
    if (w == last) break;
  }
  return seen;
}

// Starts car 0101 on the back end that configure picks, sends forward 120
// until the throttle (pin 21) takes the tables' 65, and returns the writes.
std::vector<Write> drive_forward(const std::function<void(Daemon &)> &configure, std::string *log) {
  Broker broker;
  EXPECT_TRUE(broker.start());
  TempDir root;
  write_file(root.file("Deviceld.txt"), kCar0101);
  Daemon d(root.path());
  broker.configure(d);
  configure(d);
  d.start();
  MqttClient app;
  EXPECT_TRUE(app.connect(broker, "app"));
  const Write forward{"pwmWrite", 21, 65};
  // Commands in the first seconds after the start are dropped: repeat.
  const bool moved = wait_until(
      [&] {
        app.publish("app2dev/AB0101CDEFGHIJ", drive_command(1, 120));
        std::this_thread::sleep_for(milliseconds(100));
        for (const TraceEvent &e : d.trace())
          if (Write{e.op, e.pin, e.value} == forward) return true;
        return false;
      },
      milliseconds(15000));
  d.stop();
  EXPECT_TRUE(moved) << d.stderr_text();
  *log = d.log_text();
  return distinct_writes_until(d.trace(), forward);
}

}  // namespace

TEST(BoardE2E, LoadedLibraryGetsTheSameOutputsAsTheSimulatedBoard) {
  std::string sim_log, lib_log;
  // The stand-in has no chips on the bus: neither has the simulated board
  // here, so both read the sensors alike.
  TempDir inputs;
  write_file(inputs.file("sensors.json"), R"({"ina226":{"present":false},"ads1115":{"present":false}})");
  const auto on_sim = drive_forward(
      [&](Daemon &d) {
        d.setenv("CARMASTER_BOARD", "sim");
        d.setenv("CARMASTER_SIM_INPUT", inputs.file("sensors.json"));
      },
      &sim_log);
  LibraryDir lib(STANDIN_FULL, "libwiringPi.so");
  const auto on_lib = drive_forward([&](Daemon &d) { use_standin(d, lib); }, &lib_log);
  ASSERT_GE(on_sim.size(), 3u);  // set-up, rest and the command at least
  const auto differ = std::mismatch(on_lib.begin(), on_lib.end(), on_sim.begin(), on_sim.end());
  EXPECT_EQ(on_lib, on_sim) << "first difference at write " << (differ.first - on_lib.begin()) << ": "
                            << (differ.first != on_lib.end() ? *differ.first : Write{"none", 0, 0}) << " vs "
                            << (differ.second != on_sim.end() ? *differ.second : Write{"none", 0, 0});
  EXPECT_NE(sim_log.find("[NOTICE] GPIO back end: sim (simulated board"), std::string::npos) << sim_log;
  EXPECT_NE(lib_log.find("[NOTICE] GPIO back end: wiringpi (" + lib.path() + "/libwiringPi.so)\n"),
            std::string::npos)
      << lib_log;
}

// Only the versioned file of the vendor's package: found in the library
// path, the highest version of those there.
TEST(BoardE2E, VersionedLibraryIsFoundWithoutTheUnversionedName) {
  LibraryDir lib(STANDIN_FULL, "libwiringPi.so.2.60");
  std::filesystem::copy_file(STANDIN_PARTIAL, lib.dir.file("libwiringPi.so.2.9"));
  TempDir root;
  write_file(root.file("Deviceld.txt"), kCar0101);
  Daemon d(root.path());
  use_standin(d, lib);
  d.start();
  EXPECT_TRUE(d.wait_for_log("GPIO back end: wiringpi (" + lib.path() + "/libwiringPi.so.2.60)",
                             milliseconds(5000)))
      << d.stderr_text() << d.log_text();
  EXPECT_TRUE(wait_until([&] { return !d.trace().empty(); }, milliseconds(5000)));
  d.stop();
}

namespace {

struct LoadFailure {
  const char *name;
  const char *standin;      // copied into the library folder as libwiringPi.so (null: none)
  const char *board;        // CARMASTER_BOARD (null: unset, the default)
  const char *stderr_line;  // part of the one line on standard error
};

void PrintTo(const LoadFailure &c, std::ostream *os) { *os << c.name; }

class BoardLoadFailureE2E : public ::testing::TestWithParam<LoadFailure> {};

}  // namespace

TEST_P(BoardLoadFailureE2E, EndsStartUpWithCode3TouchingNoOutput) {
  const LoadFailure &c = GetParam();
  LibraryDir lib(c.standin, "libwiringPi.so");
  TempDir root;
  write_file(root.file("Deviceld.txt"), kCar0101);
  Daemon d(root.path());
  use_standin(d, lib);
  if (c.board) {
    d.setenv("CARMASTER_BOARD", c.board);
  } else {
    d.unsetenv("CARMASTER_BOARD");
  }
  d.start();
  EXPECT_EQ(exit_code(d.wait_exit(milliseconds(10000))), 255);
  const std::string err = d.stderr_text();
  EXPECT_NE(err.find(c.stderr_line), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  if (!c.board || std::string(c.board) == "wiringpi") {
    EXPECT_NE(err.find("board = sim runs the simulated board\n"), std::string::npos) << err;
  }
  const std::string log = d.log_text();
  EXPECT_NE(log.find("[FATAL] WiringPi setup failed!"), std::string::npos) << log;
  EXPECT_NE(log.find("程序错误代码：3"), std::string::npos) << log;
  EXPECT_FALSE(path_exists(d.trace_path())) << "an output was touched";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardLoadFailureE2E,
    ::testing::Values(
        LoadFailure{"NoLibrary", nullptr, "wiringpi", "GPIO library libwiringPi.so cannot be loaded"},
        LoadFailure{"NoLibraryByDefault", nullptr, nullptr, "GPIO library libwiringPi.so cannot be loaded"},
        LoadFailure{"LibraryLacksACall", STANDIN_PARTIAL, "wiringpi", "/libwiringPi.so lacks the call softPwmWrite"},
        LoadFailure{"UnknownBackEnd", STANDIN_FULL, "gpio", "board = gpio is no GPIO back end"}),
    [](const ::testing::TestParamInfo<LoadFailure> &info) { return std::string(info.param.name); });
