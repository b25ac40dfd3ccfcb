// Motion watchdog timing under load: command-then-silence trials on car
// 0101 with every core of the machine kept busy by a load generator. The
// delay runs from the command's arrival (its throttle write in the trace)
// to the first write of the stop (throttle back to 75). Before each
// command the app waits a random 0-100 ms, so commands land at every phase
// of the watchdog's 100 ms tick.
//
//   bench_watchdog [--out FILE] [--trials N]   (default 150; the full figure: 1000)
//                  [--load-threads N]          (default: one per core)
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"

using namespace bench;

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "watchdog.json");
  const int trials = static_cast<int>(args.number("trials", 150));
  const int load_threads = static_cast<int>(args.number("load-threads", sysconf(_SC_NPROCESSORS_ONLN)));

  Report report("watchdog");
  report.set_parameters(std::to_string(trials) + " trials" +
                        (trials < 1000 ? std::string(" (fewer; the full figure: --trials 1000)") : std::string()) + ", " +
                        std::to_string(load_threads) + " load threads on " +
                        std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
  QuietBroker broker;
  if (!broker.start()) return 1;
  Listener server;
  if (!server.connect(broker, "server") || !server.subscribe("+")) return 1;
  server.answer_verification(true);
  DeviceOptions o;
  o.id = "BM0101WATCHDG1";
  Device dev(broker, o);
  dev.start();
  App app;
  if (!app.connect(broker, "app")) return 1;
  const std::string token = bench_token("watchdog");
  if (!wait_until_commanded(dev, app, token, 30000)) {
    std::fprintf(stderr, "the daemon took no command\n");
    return 1;
  }

  LoadGenerator load;
  load.start(load_threads, trials * 1.5 + 45);
  sleep_ms(500);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> phase_us(0, 99999);
  const auto &steps = throttle_steps();
  std::vector<double> from_arrival, from_publish;
  int failed = 0;
  std::vector<TraceEvent> events;
  for (int i = 0; i < trials; ++i) {
    sleep_until_ns(now_ns() + phase_us(rng) * 1000LL);
    const ThrottleStep &st = steps[static_cast<size_t>(i) % steps.size()];
    events.clear();
    dev.trace().poll(&events);
    const int64_t t_pub = app.publish(dev.app_topic(), motion_command(st.mode, st.val, token, i));
    int64_t t_arrival = 0, t_stop = 0;
    const int64_t give_up = t_pub + 3000000000LL;
    while (!t_stop && now_ns() < give_up) {
      sleep_ms(10);
      events.clear();
      dev.trace().poll(&events);
      for (const TraceEvent &e : events) {
        if (e.op != 'P' || e.pin != 21 || e.t_ns < t_pub) continue;
        if (!t_arrival && e.value == st.duty) t_arrival = e.t_ns;
        if (t_arrival && e.value == 75 && e.t_ns > t_arrival) {
          t_stop = e.t_ns;
          break;
        }
      }
    }
    app.service();
    if (!t_arrival || !t_stop) {
      failed++;
      continue;
    }
    from_arrival.push_back((t_stop - t_arrival) / 1e6);
    from_publish.push_back((t_stop - t_pub) / 1e6);
  }
  // The watchdog's own rhythm under the same load: with no command it
  // writes the stop on every tick, so the gaps between those writes are its
  // tick period (a relative 100 ms sleep plus the pass's work and the time
  // it waited for a processor).
  const int64_t silence_from = now_ns();
  sleep_ms(10000);
  events.clear();
  dev.trace().poll(&events);
  std::vector<double> tick_ms;
  int64_t prev = 0;
  for (const TraceEvent &e : events) {
    if (e.op != 'P' || e.pin != 21 || e.value != 75 || e.t_ns < silence_from) continue;
    if (prev) tick_ms.push_back((e.t_ns - prev) / 1e6);
    prev = e.t_ns;
  }
  load.stop();

  Stats a = stats_of(from_arrival);
  Stats p = stats_of(from_publish);
  int inside = 0;
  for (double d : from_arrival)
    if (d >= 400 && d <= 510) inside++;
  report.row("Watchdog: last command's arrival → first stop write, cores loaded",
             "p50 " + fmt(a.p50, 1) + " ms, p99 " + fmt(a.p99, 1) + " ms, min " + fmt(a.min, 1) + " ms, max " +
                 fmt(a.max, 1) + " ms (n " + std::to_string(a.n) + ")");
  report.note(dev.log_text().find("motion watchdog: no real-time priority") == std::string::npos
                  ? "the watchdog thread ran at real-time priority 1 (SCHED_FIFO), on an absolute 100 ms grid"
                  : "the watchdog thread ran without real-time priority (not allowed here), on an absolute 100 ms grid");
  report.row("Watchdog trials within 400–510 ms", std::to_string(inside) + " of " + std::to_string(trials),
             "every trial", inside == trials);
  report.row("Watchdog: publish → first stop write, cores loaded",
             "p50 " + fmt(p.p50, 1) + " ms, p99 " + fmt(p.p99, 1) + " ms, max " + fmt(p.max, 1) + " ms");
  Stats tk = stats_of(tick_ms);
  report.row("Watchdog tick period under the same load (gaps between stop writes)",
             "p50 " + fmt(tk.p50, 2) + " ms, p99 " + fmt(tk.p99, 2) + " ms, max " + fmt(tk.max, 2) + " ms (n " +
                 std::to_string(tk.n) + ")",
             "nominal 100 ms");
  if (failed) report.note(std::to_string(failed) + " trials saw no command write or no stop within 3 s");
  dev.stop();
  report.print();
  return report.write(out) ? 0 : 1;
}
