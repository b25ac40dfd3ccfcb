// Processor use from /proc (user + system time of the daemon's own
// threads) over a window: idle after start-up for each of the seven models
// (the audio thread idle, the camera page open), the tank 0202 idle after a
// shot, one model of each family under a 50 Hz command stream, and car 0101
// whose heartbeat reads the ADC because the power monitor reads 0 V. All
// scenarios run at once on one broker, each daemon measured on its own; the
// per-thread times and wake-ups (voluntary context switches) show which
// thread costs what and whether it wakes more often than its period needs.
// The same window gives the log volume: the bytes each daemon's log folder
// grew by, as bytes per day.
//
//   bench_cpu [--out FILE] [--seconds S]
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

using namespace bench;

namespace {

enum class Kind { Idle, AfterShot, Stream, AdcFallback };

struct Scenario {
  std::string label;
  std::string id;
  Kind kind;
  std::unique_ptr<Device> device;
  CpuSample a, b;
  uintmax_t log_a = 0, log_b = 0;
  std::unique_ptr<Streamer> streamer;
};

// Bytes in a daemon's log folder (the log and its archives).
uintmax_t log_bytes(const Device &d) {
  std::error_code ec;
  uintmax_t total = 0;
  for (const auto &e : std::filesystem::directory_iterator(d.root() + "/log", ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

// The daemon's threads in creation order (the stop-signal watcher is made
// before the start-up sequence, the six threads at its end, the tank's pool
// threads at the first shot) and how often each must wake for its period.
struct ThreadRole {
  const char *name;
  double needed_per_s;  // -1: depends on traffic
};

ThreadRole role_of(size_t index, bool tank) {
  static const ThreadRole roles[] = {
      {"main (waits for the threads)", 0}, {"stop-signal watcher", 0},  {"motion watchdog (100 ms)", 10},
      {"heartbeat (100 ms tick)", 10},     {"camera page", 0},          {"MQTT network loop", -1},
      {"tick thread (starts the counters' clock, then waits)", 0}, {"audio", 0},
  };
  if (index < sizeof roles / sizeof roles[0]) {
    ThreadRole r = roles[index];
    // The tank's tick reads the angle input (continuous conversion).
    if (index == 3 && tank) r = {"heartbeat (45 ms tick)", 1000.0 / 45};
    return r;
  }
  return {"task pool (shot)", -1};
}

std::string thread_table(const Scenario &s, double seconds, std::vector<std::string> *excess) {
  std::string out;
  const bool tank = s.id.substr(2, 4) == "0202";
  std::map<pid_t, ThreadCpu> before;
  for (const ThreadCpu &t : s.a.threads) before[t.tid] = t;
  size_t index = 0;
  for (const ThreadCpu &t : s.b.threads) {
    ThreadCpu t0;
    auto it = before.find(t.tid);
    if (it != before.end()) t0 = it->second;
    const double cpu = 100.0 * (t.ticks - t0.ticks) / clock_ticks_per_s() / seconds;
    const double wakes = (t.voluntary_switches - t0.voluntary_switches) / seconds;
    const ThreadRole role = role_of(index++, tank);
    char line[200];
    std::snprintf(line, sizeof line, "%s: %.2f %%, %.0f wake-ups/s; ", role.name, cpu, wakes);
    out += line;
    if (role.needed_per_s >= 0 && wakes > role.needed_per_s * 1.2 + 1) {
      char e[240];
      std::snprintf(e, sizeof e, "%s, %s: %.0f wake-ups/s where its period needs %.0f", s.label.c_str(), role.name,
                    wakes, role.needed_per_s);
      excess->push_back(e);
    }
  }
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "cpu.json");
  const double seconds = args.real("seconds", 30);

  Report report("cpu");
  report.set_parameters(fmt(seconds, 0) + " s window per scenario, all scenarios at once on one broker");
  QuietBroker broker;
  if (!broker.start()) return 1;
  Listener watcher;
  if (!watcher.connect(broker, "server") || !watcher.subscribe("dev2app/+") || !watcher.subscribe("+")) return 1;
  watcher.answer_verification(true);

  std::vector<Scenario> scenarios;
  for (const char *model : {"0101", "0102", "0103", "0201", "0202", "0301", "0401"})
    scenarios.push_back({std::string("idle, model ") + model, std::string("BM") + model + "CPUIDLE1", Kind::Idle, {}, {}, {}, 0, 0, {}});
  scenarios.push_back({"tank 0202 idle after a shot", "BM0202CPUSHOT1", Kind::AfterShot, {}, {}, {}, 0, 0, {}});
  for (const char *model : {"0101", "0202", "0301", "0401"})
    scenarios.push_back({std::string(model[1] == '1' ? "car " : model[1] == '2' ? "tank " : model[1] == '3' ? "ship " : "pan-tilt head ") +
                             model + " under a 50 Hz command stream",
                         std::string("BM") + model + "CPUSTRM1", Kind::Stream, {}, {}, {}, 0, 0, {}});
  scenarios.push_back({"car 0101, heartbeat on the ADC fallback", "BM0101CPUADCF1", Kind::AdcFallback, {}, {}, {}, 0, 0, {}});

  for (Scenario &s : scenarios) {
    DeviceOptions o;
    o.id = s.id;
    if (s.kind == Kind::AdcFallback) o.sensors = Sensors::AdcFallback;
    s.device.reset(new Device(broker, o));
    s.device->start();
  }
  App app;
  if (!app.connect(broker, "app")) return 1;
  const std::string token = bench_token("cpu");
  // The peer (bench/peer_daemon.py) idle and under the same 50 Hz stream.
  Peer peer_idle(broker, "BM0101CPUPEER1"), peer_stream(broker, "BM0101CPUPEER2");
  const bool with_peer = peer_idle.start() && peer_stream.start() &&
                         wait_until_commanded(peer_idle, app, token, 30000) &&
                         wait_until_commanded(peer_stream, app, token, 30000);
  if (!with_peer) report.note("the peer (bench/peer_daemon.py, python3-paho-mqtt) did not run");

  // Ready: each daemon has sent its first heartbeat (start-up done, the
  // broker session up, the stale window of the first seconds nearly over).
  std::map<std::string, bool> beat;
  const int64_t deadline = now_ns() + 30000000000LL;
  while (now_ns() < deadline && beat.size() < scenarios.size()) {
    for (const Received &m : watcher.take())
      if (m.topic.compare(0, 8, "dev2app/") == 0) beat[m.topic.substr(8)] = true;
    sleep_ms(100);
  }
  if (beat.size() < scenarios.size()) {
    std::fprintf(stderr, "not every daemon sent a heartbeat\n");
    return 1;
  }

  // The shot: fire-on until the pool is there, fire-off, then idle.
  for (Scenario &s : scenarios) {
    if (s.kind == Kind::AfterShot) {
      bool fired = false;
      for (int i = 0; i < 60 && !fired; ++i) {
        app.publish(s.device->app_topic(), pin_command(27, 1, token));
        sleep_ms(250);
        app.service();
        fired = s.device->log_text().find("线程池打开") != std::string::npos;
      }
      app.publish(s.device->app_topic(), pin_command(27, 0, token));
      if (!fired) report.note("the tank's shot never reached the daemon");
    }
    if (s.kind == Kind::Stream && s.id.substr(2, 4) == "0101" &&
        !wait_until_commanded(*s.device, app, token, 20000))
      report.note("the stream device took no command");
  }

  // The 50 Hz streams (car 0101's throttle commands, the same type-3
  // message for every family), for the window and some seconds either side.
  Streamer peer_streamer;
  if (with_peer && !peer_streamer.start(broker, peer_stream.app_topic(), token, 50, seconds + 10))
    report.note("the peer's 50 Hz stream could not connect");
  for (Scenario &s : scenarios) {
    if (s.kind != Kind::Stream) continue;
    s.streamer.reset(new Streamer);
    if (!s.streamer->start(broker, s.device->app_topic(), token, 50, seconds + 10))
      report.note("the 50 Hz stream could not connect: " + s.label);
  }
  // Reference: what a thread that only sleeps 5 ms at a time (the tick
  // thread's rhythm) costs on this machine.
  std::atomic<bool> ref_stop{false};
  std::atomic<pid_t> ref_tid{0};
  std::thread ref([&] {
    ref_tid = static_cast<pid_t>(syscall(SYS_gettid));
    const int64_t end = now_ns() + static_cast<int64_t>((seconds + 10) * 1e9);
    while (!ref_stop.load() && now_ns() < end) sleep_until_ns(now_ns() + 5000000LL);
  });
  sleep_ms(2000);
  CpuSample broker_a = cpu_sample(broker.pid());
  CpuSample peer_idle_a, peer_stream_a, peer_idle_b, peer_stream_b;
  if (with_peer) {
    peer_idle_a = cpu_sample(peer_idle.pid());
    peer_stream_a = cpu_sample(peer_stream.pid());
  }
  for (Scenario &s : scenarios) {
    s.a = cpu_sample(s.device->pid());
    s.log_a = log_bytes(*s.device);
  }
  // The reference thread's own time, from this process's task list.
  auto ref_ticks_now = [&ref_tid] {
    for (const ThreadCpu &t : cpu_sample(getpid()).threads)
      if (t.tid == ref_tid.load()) return t.ticks;
    return 0LL;
  };
  const long long ref_a = ref_ticks_now();
  sleep_until_ns(now_ns() + static_cast<int64_t>(seconds * 1e9));
  for (Scenario &s : scenarios) {
    s.b = cpu_sample(s.device->pid());
    s.log_b = log_bytes(*s.device);
  }
  CpuSample broker_b = cpu_sample(broker.pid());
  if (with_peer) {
    peer_idle_b = cpu_sample(peer_idle.pid());
    peer_stream_b = cpu_sample(peer_stream.pid());
  }
  peer_streamer.stop();
  for (Scenario &s : scenarios)
    if (s.streamer) s.streamer->stop();
  const long long ref_ticks = ref_ticks_now() - ref_a;
  ref_stop = true;
  ref.join();

  std::vector<std::string> excess;
  for (Scenario &s : scenarios) {
    const double pct = cpu_percent(s.a, s.b);
    const double window = (s.b.t_ns - s.a.t_ns) / 1e9;
    std::string target;
    int met = -1;
    const bool tank = s.id.substr(2, 4) == "0202";
    if (s.kind == Kind::Idle || s.kind == Kind::AfterShot) {
      const double limit = tank ? 1.0 : 0.25;
      target = tank ? "≤ 1.0 %" : "≤ 0.25 %";
      met = pct <= limit;
    }
    report.row("Processor use, " + s.label, fmt(pct, 2) + " % of one core", target, met);
    report.note(s.label + " — " + thread_table(s, window, &excess));
  }
  // Log volume: a day at the window's rate. Car 0101 stands for the car
  // family's idle (the three cars log alike between commands).
  for (Scenario &s : scenarios) {
    if (s.kind == Kind::AfterShot || s.kind == Kind::AdcFallback) continue;
    const double window = (s.b.t_ns - s.a.t_ns) / 1e9;
    const double per_s = window > 0 ? (static_cast<double>(s.log_b) - static_cast<double>(s.log_a)) / window : 0;
    report.row("Log volume, " + s.label + ", built-in log rule (every level)",
               fmt(per_s * 86400 / 1e6, 1) + " MB a day (" + fmt(per_s, 0) + " bytes/s)");
  }
  report.row("Reference: a bare thread sleeping 5 ms at a time, on this machine",
             fmt(100.0 * ref_ticks / clock_ticks_per_s() / seconds, 2) + " % of one core");
  if (with_peer) {
    const double idle = cpu_percent(peer_idle_a, peer_idle_b), stream = cpu_percent(peer_stream_a, peer_stream_b);
    double car_idle = 0, car_stream = 0;
    for (Scenario &s : scenarios) {
      if (s.id == "BM0101CPUIDLE1") car_idle = cpu_percent(s.a, s.b);
      if (s.id == "BM0101CPUSTRM1") car_stream = cpu_percent(s.a, s.b);
    }
    // A ratio only where the peer used measurable time (one clock tick in the window or more).
    auto against = [](double daemon, double peer) {
      return peer > 0 ? "car 0101 / peer " + fmt(daemon / peer, 2) + "×" : "car 0101: " + fmt(daemon, 2) + " %";
    };
    report.row("Reference: the peer (Python, paho-mqtt), idle",
               fmt(idle, 2) + " % of one core (" + against(car_idle, idle) + ")");
    report.row("Reference: the peer under the same 50 Hz stream",
               fmt(stream, 2) + " % of one core (" + against(car_stream, stream) + ")");
  }
  report.row("Broker processor use, all " + std::to_string(scenarios.size()) + " daemons",
             fmt(cpu_percent(broker_a, broker_b), 2) + " % of one core");
  for (const std::string &e : excess) report.note("wakes more often than its period needs: " + e);
  for (Scenario &s : scenarios) s.device->stop();
  report.print();
  return report.write(out) ? 0 : 1;
}
