// The daemon's own share of a command's latency, without the broker: the
// message callback is called in this process as the client library calls
// it, with the payload of a motion command for car 0101, and the time from
// the call to the PWM write (the simulated board's stamp) is taken. Run
// back to back (caches warm, as at 2,000 commands a second) and paced at
// 50 a second (the code and data go cold between commands, as with a
// joystick), each with the built-in log rule (every level) and with the
// rule raised to INFO, which tells the cost of the debug log apart.
//
//   bench_dispatch [--out FILE] [--hot N] [--paced N]
#include <mosquitto.h>
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench_common.h"
#include "board_backend.h"
#include "fileopen.h"
#include "log.h"
#include "mqtt.h"
#include "settings.h"
#include "sim_board.h"
#include "thread_main.h"

using namespace bench;

namespace {

std::string log_config(const std::string &root, const std::string &level) {
  return "[global]\nstrict init = true\nbuffer min = 1024\nbuffer max = 2MB\n"
         "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\nfile perms = 600\n\n"
         "[formats]\nmillisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n\n[rules]\nmy_log." +
         level + "    \"" + root + "/log/log.log\", 30D; millisecond\n";
}

struct Run {
  Stats to_write;  // call → PWM write
  Stats whole;     // call → return
};

Run measure(int count, long pause_us, const std::string &token) {
  const auto &steps = throttle_steps();
  std::vector<double> to_write, whole;
  for (int i = 0; i < count; ++i) {
    const ThrottleStep &s = steps[static_cast<size_t>(i) % steps.size()];
    const std::string payload = motion_command(s.mode, s.val, token, i);
    mosquitto_message m{};
    m.topic = const_cast<char *>(TOPIC);
    m.payload = const_cast<char *>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    sim::sim_clear_events();
    const int64_t t0 = now_ns();
    on_message(nullptr, nullptr, &m);
    const int64_t t1 = now_ns();
    auto writes = sim::sim_events(sim::Op::PwmWrite, 21);
    if (!writes.empty()) to_write.push_back((writes.back().t_ns - t0) / 1e3);
    whole.push_back((t1 - t0) / 1e3);
    if (pause_us > 0) sleep_until_ns(now_ns() + pause_us * 1000);
  }
  return {stats_of(to_write), stats_of(whole)};
}

// The same pacing around a piece of work that every receiver does, parsing
// the payload: how much slower the first touch after a pause is on this
// machine.
Stats parse_only(int count, long pause_us, const std::string &token) {
  std::vector<double> t;
  const std::string payload = motion_command(1, 60, token, 1);
  for (int i = 0; i < count; ++i) {
    const int64_t t0 = now_ns();
    cJSON_Delete(cJSON_Parse(payload.c_str()));
    t.push_back((now_ns() - t0) / 1e3);
    if (pause_us > 0) sleep_until_ns(now_ns() + pause_us * 1000);
  }
  return stats_of(t);
}

std::string text(const Stats &s) {
  return "p50 " + fmt(s.p50, 1) + " µs, p99 " + fmt(s.p99, 1) + " µs (n " + std::to_string(s.n) + ")";
}

}  // namespace

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "dispatch.json");
  const int hot = static_cast<int>(args.number("hot", 20000));
  const int paced = static_cast<int>(args.number("paced", 400));

  Report report("dispatch");
  report.set_parameters("car 0101, in-process message callback; " + std::to_string(hot) + " back to back, " +
                        std::to_string(paced) + " at 50/s");
  testsupport::TempDir root;
  testsupport::ScopedEnv env;
  env.set("CARMASTER_ROOT", root.path());
  env.set("PATH", CARMASTER_FAKEBIN);
  env.set("CARMASTER_PAUSE_SCALE", "0.001");
  env.unset("CARMASTER_SIM_TRACE");
  settings_reload();
  if (board_use("sim") != 0) return 1;  // the daemon's modules on the simulated board
  mkdir(root.file("log").c_str(), 0755);
  testsupport::write_file(root.file("Deviceld.txt"), "BM0101DISPATCH\n");
  const std::string token = bench_token("dispatch");

  struct Variant {
    const char *level;
    const char *label;
  };
  for (const Variant &v : {Variant{"*", "built-in log rule (every level)"}, Variant{"INFO", "log rule at INFO"}}) {
    testsupport::write_file(root.file("zlog.conf"), log_config(root.path(), v.level));
    if (logprject_Init() != 0) {
      std::fprintf(stderr, "log did not open\n");
      return 1;
    }
    static bool set_up = false;
    if (!set_up) {
      sim::sim_reset();
      if (Device_File_Init() != 0) {
        std::fprintf(stderr, "device set-up failed\n");
        return 1;
      }
      set_up = true;
    }
    gStart = static_cast<int64_t>(std::time(nullptr)) - 100;
    measure(2000, 0, token);  // warm up; the first token is stored here
    Run h = measure(hot, 0, token);
    Run p = measure(paced, 20000, token);
    report.row(std::string("Callback → PWM write, back to back, ") + v.label, text(h.to_write));
    report.row(std::string("Callback → PWM write, 50/s, ") + v.label, text(p.to_write));
    report.row(std::string("Whole callback, 50/s, ") + v.label, text(p.whole));
    my_log_close();
  }
  report.row("Parsing the payload alone, back to back", text(parse_only(hot, 0, token)));
  report.row("Parsing the payload alone, 50/s", text(parse_only(paced, 20000, token)));
  report.note("a motion command's 10 log lines (9 debug, 1 info) are formatted at their calls and written once it "
              "has driven its outputs, consecutive lines in one write() of the log file; the date's text is made "
              "once per second and its milliseconds per line, the file's identity checked every 250 ms");
  report.print();
  return report.write(out) ? 0 : 1;
}
