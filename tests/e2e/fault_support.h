// Pieces the fault, hostile-input and secrets suites share: a log reader
// that follows the daemon's log without re-reading it, the car 0101's rest
// state as the GPIO trace shows it, the daemon's thread and descriptor
// counts, the check that a run left no sanitizer report, and a daemon
// started against a broker and waited for until it takes commands.
//
// The car 0101 is the model of these suites: its outputs are the throttle
// (hardware PWM 21, 75 at standstill), the steering servo (PWM 2, 75
// straight ahead) and twelve digital outputs (low at rest).
#ifndef CARMASTER_E2E_FAULT_SUPPORT_H
#define CARMASTER_E2E_FAULT_SUPPORT_H

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"

namespace faults {

using namespace std::chrono_literals;
using testsupport::TraceEvent;

inline const char *const kId0101 = "AB0101FAULTS01";

// Follows a growing text file: only what was appended since the last mark
// is searched, and nothing is read twice.
class FileTail {
 public:
  explicit FileTail(std::string path) : path_(std::move(path)) {}
  void mark() {
    read_more();
    text_.clear();
  }
  // Text appended since the last mark.
  const std::string &text() {
    read_more();
    return text_;
  }
  bool wait_for(const std::string &what, std::chrono::milliseconds timeout) {
    return testsupport::wait_until([&] { return text().find(what) != std::string::npos; }, timeout);
  }

 private:
  void read_more() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < offset_) offset_ = 0;  // rotated or replaced
    if (end == offset_) return;
    in.seekg(offset_);
    std::string chunk(static_cast<size_t>(end - offset_), '\0');
    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    offset_ += static_cast<std::streamoff>(chunk.size());
    text_ += chunk;
  }
  std::string path_;
  std::streamoff offset_ = 0;
  std::string text_;
};

// The car 0101's outputs as the trace leaves them.
struct CarState {
  std::map<int, int> pwm;      // pin -> duty
  std::map<int, int> digital;  // pin -> level
  void apply(const TraceEvent &e) {
    if (e.op == "pwmWrite") pwm[e.pin] = e.value;
    if (e.op == "digitalWrite") digital[e.pin] = e.value;
  }
  bool at_rest() const {
    for (const auto &p : pwm)
      if ((p.first == 21 || p.first == 2) && p.second != 75) return false;
    for (const auto &d : digital)
      if (d.second != 0) return false;
    return true;
  }
};

// Does the event leave an output away from rest?
inline bool moves(const TraceEvent &e) {
  if (e.op == "pwmWrite") return (e.pin == 21 || e.pin == 2) && e.value != 75;
  if (e.op == "digitalWrite") return e.value != 0;
  return false;
}

// Of the events in [from_ns, to_ns): the last one that moved an output, and
// the first one after it that brought every output back to rest (0 when
// either is missing).
struct StopTiming {
  int64_t last_move_ns = 0;
  int64_t rest_ns = 0;
  bool at_rest_at_end = false;
};
inline StopTiming stop_timing(const std::vector<TraceEvent> &trace, int64_t from_ns, int64_t to_ns) {
  StopTiming st;
  CarState state;
  for (const TraceEvent &e : trace) {
    if (e.t_ns >= to_ns) break;
    state.apply(e);
    if (e.t_ns < from_ns) continue;
    if (moves(e)) {
      st.last_move_ns = e.t_ns;
      st.rest_ns = 0;
    } else if (st.last_move_ns != 0 && st.rest_ns == 0 && state.at_rest()) {
      st.rest_ns = e.t_ns;
    }
  }
  st.at_rest_at_end = state.at_rest();
  return st;
}

inline int moving_events(const std::vector<TraceEvent> &trace, int64_t from_ns, int64_t to_ns) {
  int n = 0;
  for (const TraceEvent &e : trace)
    if (e.t_ns >= from_ns && e.t_ns < to_ns && moves(e)) n++;
  return n;
}

inline int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

inline int fd_count(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Processor time the process has used so far, in milliseconds.
inline int64_t cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state (3) ... utime (14), stime (15).
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return -1;
  return static_cast<int64_t>((utime + stime) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

// The pids of this test's own children whose program name is comm (the
// broker fixture's mosquitto, for instance).
inline std::vector<pid_t> children_named(const std::string &comm) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  const pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == self && stat.substr(open + 1, close - open - 1) == comm) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// A sanitizer report in the daemon's standard error is a fault of the run.
// The report alone is shown, never the streams (they are checked for
// secrets separately).
inline void expect_no_sanitizer_report(const std::string &stderr_text) {
  for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:", "ERROR: ThreadSanitizer"}) {
    const size_t at = stderr_text.find(marker);
    EXPECT_EQ(at, std::string::npos) << stderr_text.substr(at == std::string::npos ? 0 : at, 4000);
  }
}

inline std::string token_members(const std::string &token, int64_t expiry) {
  return "\"token\":\"" + token + "\",\"token_time\":\"" + std::to_string(expiry) + "\"";
}

inline std::string motion(int mode, int val, const std::string &tokens) {
  return testsupport::envelope_json(3, "{\"pwm_ctrl\":{\"type\":1,\"mode\":" + std::to_string(mode) +
                                           ",\"val\":" + std::to_string(val) + "},\"pin_setctrl\":{}," +
                                           tokens + "}");
}

inline std::string pin_command(int pin, int val, const std::string &tokens) {
  return testsupport::envelope_json(4, "{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":" + std::to_string(pin) +
                                           ",\"val\":" + std::to_string(val) + "}," + tokens + "}");
}

// Waits until the daemon takes commands: past its stale window, a probe
// message reaches the dispatcher.
inline bool wait_ready(testsupport::MqttClient &app, const std::string &topic, FileTail &log,
                       std::chrono::milliseconds timeout = 20s) {
  return testsupport::wait_until(
      [&] {
        app.publish(topic, testsupport::envelope_json(7, "{}"));
        return log.wait_for("[DEBUG] message_type: 7", 200ms);
      },
      timeout);
}

// Repetitions of a long fault test: what the variable env says, else the
// ci count when the environment says it is CI (CI=true, as CI services
// set it), else the full count.
inline int repetitions(const char *env, int full, int ci) {
  const char *v = std::getenv(env);
  if (v && *v && std::atoi(v) > 0) return std::atoi(v);
  const char *in_ci = std::getenv("CI");
  if (in_ci && *in_ci && std::string(in_ci) != "false" && std::string(in_ci) != "0") return ci;
  return full;
}

}  // namespace faults

#endif
