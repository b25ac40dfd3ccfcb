// The two windows the daemon measures in 5 ms ticks, taken through the real
// daemon on the monotonic clock:
//  - the 60 s rule: while gated commands with an unexpired token keep
//    arriving (here 100 a second, so a command is never more than 10 ms
//    away), a verification request goes out for the first command more
//    than 60 s (12,000 ticks) after the last request. The figure is the
//    time between consecutive requests at the server, for each request
//    that fell inside the command stream.
//  - the tank 0202's standstill window after a fire-on command: the
//    throttle is held at standstill from the 11th to the 25th tick, 55 ms
//    to 130 ms after the command. The figure runs from the command's
//    publish to the first and the last standstill write in the trace, so
//    it holds the broker hop and the wake-ups of a loaded machine too: the
//    median is the window, the longest shows the load.
//
//   bench_reverify [--out FILE] [--seconds S] [--shots N]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"

using namespace bench;

namespace {

constexpr int kTankThrottle = 2;
constexpr int kStandstill = 75;

bool is_request(const Received &m) {
  return m.topic.find('/') == std::string::npos && m.payload.find("\"message_type\":3006") != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "reverify.json");
  const double seconds = args.real("seconds", 70);
  const long shots = args.number("shots", 20);

  Report report("reverify");
  report.set_parameters("car 0101 under 100 commands a second for " + fmt(seconds, 0) + " s; tank 0202, " +
                        std::to_string(shots) + " fire-on commands");
  QuietBroker broker;
  if (!broker.start()) return 1;
  Listener server;
  App app;
  if (!server.connect(broker, "server") || !server.subscribe("+") || !app.connect(broker, "app")) return 1;
  server.answer_verification(true);
  const std::string token = bench_token("reverify");

  DeviceOptions car_options;
  car_options.id = "BM0101REVERIFY";
  Device car(broker, car_options);
  DeviceOptions tank_options;
  tank_options.id = "BM0202STANDSTL";
  Device tank(broker, tank_options);
  car.start();
  tank.start();
  // Every request of the car, from its first command on (the probe that
  // finds it ready sends the first one).
  std::vector<int64_t> requests;
  auto collect = [&] {
    for (const Received &m : server.take())
      if (is_request(m) && m.topic == car.id()) requests.push_back(m.t_ns);
  };
  if (!wait_until_commanded(car, app, token, 30000)) {
    std::fprintf(stderr, "the car never executed a command\n");
    return 1;
  }

  // The tank first: its shots take a few seconds.
  std::vector<double> first_ms, last_ms;
  std::vector<TraceEvent> events;
  sleep_ms(500);
  tank.trace().poll(&events);
  for (long k = 0; k < shots; ++k) {
    events.clear();
    const int64_t t = app.publish(tank.app_topic(), pin_command(27, 1, token));
    sleep_ms(300);
    app.publish(tank.app_topic(), pin_command(27, 0, token));
    sleep_ms(300);
    app.service();
    collect();
    tank.trace().poll(&events);
    int64_t first = 0, last = 0;
    for (const TraceEvent &e : events) {
      if (e.op != 'P' || e.pin != kTankThrottle || e.value != kStandstill) continue;
      if (e.t_ns < t || e.t_ns > t + 300000000LL) continue;  // the fire-off and the watchdog come later
      if (!first) first = e.t_ns;
      last = e.t_ns;
    }
    if (first) {
      first_ms.push_back((first - t) / 1e6);
      last_ms.push_back((last - t) / 1e6);
    }
  }
  if (first_ms.empty()) {
    report.note("the tank never held its throttle at standstill after a shot");
  } else {
    const Stats f = stats_of(first_ms), l = stats_of(last_ms);
    report.row("Tank standstill window, first standstill write after the fire-on command",
               "p50 " + fmt(f.p50, 1) + " ms, min " + fmt(f.min, 1) + " ms, max " + fmt(f.max, 1) + " ms (n " +
                   std::to_string(f.n) + ")",
               "p50 55 ms (+ the broker hop, ≤ 2 ms)", f.min >= 55.0 && f.p50 <= 57.0);
    report.row("Tank standstill window, last standstill write after the fire-on command",
               "p50 " + fmt(l.p50, 1) + " ms, min " + fmt(l.min, 1) + " ms, max " + fmt(l.max, 1) + " ms",
               "p50 below 130 ms (+ the broker hop, ≤ 2 ms)", l.p50 >= 125.0 && l.p50 <= 132.0);
  }

  // The car: 100 gated commands a second; the server stamps the requests.
  // The stream starts within seconds of the first request, so the request
  // 60 s after it already falls inside the stream.
  const auto &steps = throttle_steps();
  const int64_t interval = 10000000LL;
  int64_t next = now_ns();
  const int64_t stream_start = next;
  const int64_t end = next + static_cast<int64_t>(seconds * 1e9);
  for (long k = 0; now_ns() < end; ++k) {
    sleep_until_ns(next);
    const ThrottleStep &st = steps[static_cast<size_t>(k) % steps.size()];
    app.publish(car.app_topic(), motion_command(st.mode, st.val, token, k));
    if (k % 20 == 0) {
      app.service();
      collect();
    }
    next += interval;
  }
  sleep_ms(200);
  collect();

  std::vector<double> gaps;
  for (size_t i = 1; i < requests.size(); ++i)
    if (requests[i] > stream_start) gaps.push_back((requests[i] - requests[i - 1]) / 1e9);
  if (gaps.empty()) {
    report.note("fewer than two verification requests in the run: " + std::to_string(requests.size()));
  } else {
    const Stats g = stats_of(gaps);
    std::string all;
    for (double v : gaps) all += (all.empty() ? "" : ", ") + fmt(v, 3) + " s";
    report.row("Re-verification: time between consecutive requests under a steady command stream",
               all + " (n " + std::to_string(g.n) + ")", "60.0 s ± 0.1 s", g.min >= 59.9 && g.max <= 60.1);
  }
  report.note("requests seen: " + std::to_string(requests.size()) +
              "; a command every 10 ms, so the first command past 60 s comes at most 10 ms after it");
  car.stop();
  tank.stop();
  report.print();
  return report.write(out) ? 0 : 1;
}
