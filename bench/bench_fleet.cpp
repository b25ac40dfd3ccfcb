// A fleet on one machine: 10, 50 and 100 simulated cars 0101, each its own
// daemon with its own install root and ID, on one broker. Over a window:
// the heartbeats the app side receives per second against the fleet's
// nominal rate (one per device every 3 s), the command latency to one
// chosen device at 50 commands a second (with the bare broker hop in the
// same window for reference), and the processor time of the whole fleet
// and of the broker.
//
//   bench_fleet [--out FILE] [--sizes 10,50,100] [--seconds S]
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

using namespace bench;

namespace {

// Items that atoi does not read as a positive number are dropped without a message, and trailing
// letters are ignored: "10,,abc,-5,50x" gives 10 and 50. Order and duplicates are kept. Since zero
// never gets through, main can divide by the fleet size.
std::vector<int> parse_sizes(const std::string &text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (std::atoi(item.c_str()) > 0) sizes.push_back(std::atoi(item.c_str()));
  return sizes;
}

// The remainder keeps the number at three digits, so IDs are distinct for i from 0 to 999; 7 gives
// FL0101FLEET007. The heartbeat count looks devices up by the same string, so both uses must go
// through this function.
std::string device_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "FL0101FLEET%03d", i % 1000);
  return id;
}

}  // namespace

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "fleet.json");
  const std::vector<int> sizes = parse_sizes(args.text("sizes", "10,50,100"));
  const double seconds = args.real("seconds", 20);

  Report report("fleet");
  report.set_parameters("cars 0101 on one broker, " + fmt(seconds, 0) + " s window per fleet size");
  QuietBroker broker;
  if (!broker.start()) return 1;
  BareSubscriber bare;  // forks: before any thread of this process
  if (!bare.start(broker, "bench/bare")) return 1;
  Listener app_side, server;
  // In MQTT "+" stands for exactly one topic level, so the server's subscription below does not
  // receive the heartbeats, which arrive under dev2app/.
  if (!app_side.connect(broker, "app") || !app_side.subscribe("dev2app/+")) return 1;
  if (!server.connect(broker, "server") || !server.subscribe("+")) return 1;
  server.answer_verification(true);
  App app;
  if (!app.connect(broker, "app")) return 1;
  const std::string token = bench_token("fleet");
  const auto &steps = throttle_steps();
  // Runs on over all fleet sizes and must not be cleared between them: the index of a stamp is the
  // sequence number in its message, by which the arrivals are looked up at the end.
  std::vector<int64_t> bare_sent;
  // The slice of bare_sent that belongs to one fleet size. It is kept because the arrivals are
  // collected once, after the last fleet.
  struct SizeRun {
    int size;
    size_t bare_first, bare_count;
  };
  std::vector<SizeRun> bare_runs;

  for (int n : sizes) {
    std::vector<std::unique_ptr<Device>> fleet;
    for (int i = 0; i < n; ++i) {
      DeviceOptions o;
      o.id = device_id(i);
      fleet.emplace_back(new Device(broker, o));
      fleet.back()->start();
    }
    // Every device up: its first heartbeat arrived.
    std::set<std::string> up;
    // 90 s in nanoseconds. A fleet that is not complete by then is still measured, with a note in
    // the report.
    const int64_t ready_by = now_ns() + 90000000000LL;
    while (static_cast<int>(up.size()) < n && now_ns() < ready_by) {
      // Cuts off the 8 characters of "dev2app/" and leaves the device ID. The set counts a device
      // once, however many heartbeats it sends while the others start.
      for (const Received &m : app_side.take()) up.insert(m.topic.substr(8));
      sleep_ms(100);
      app.service();
    }
    if (static_cast<int>(up.size()) < n)
      report.note(std::to_string(n) + " devices: only " + std::to_string(up.size()) + " sent a heartbeat in 90 s");
    Device &chosen = *fleet[0];
    if (!wait_until_commanded(chosen, app, token, 30000)) report.note("the chosen device took no command");
    // Empties both listeners and the trace, so that start-up heartbeats and the writes of the
    // probe commands do not reach the window's figures.
    server.take();
    app_side.take();
    std::vector<TraceEvent> drop;
    chosen.trace().poll(&drop);

    // The window: heartbeats counted, the chosen device and the bare hop
    // take turns at 50 commands a second in 1 s blocks.
    std::vector<CpuSample> a;
    // One sample per daemon in fleet order; the second round below keeps that order, so a[d] and
    // b[d] belong to the same process.
    for (auto &d : fleet) a.push_back(cpu_sample(d->pid()));
    CpuSample broker_a = cpu_sample(broker.pid());
    const int64_t t0 = now_ns();
    std::vector<std::pair<int64_t, int>> sent;  // daemon side: stamp, duty
    SizeRun run{n, bare_sent.size(), 0};
    // At least two blocks, so that both sides get a turn even with --seconds 1. The default of 20
    // gives ten blocks each, or 500 commands per side.
    const int blocks = std::max(2, static_cast<int>(seconds));
    for (int b = 0; b < blocks; ++b) {
      const bool to_daemon = b % 2 == 0;
      int64_t next = now_ns();
      for (int k = 0; k < 50; ++k) {
        sleep_until_ns(next);
        if (to_daemon) {
          // Indexing by the commands sent so far carries the cycle on across blocks, so
          // neighbouring commands keep different duties for the matching below.
          const ThrottleStep &st = steps[sent.size() % steps.size()];
          sent.emplace_back(app.publish(chosen.app_topic(), motion_command(st.mode, st.val, token, sent.size())),
                            st.duty);
        } else {
          const ThrottleStep &st = steps[bare_sent.size() % steps.size()];
          bare_sent.push_back(app.publish("bench/bare", motion_command(st.mode, st.val, token, bare_sent.size())));
          run.bare_count++;
        }
        // Advances the schedule, not the current time, so one late publish does not push back the
        // rest; 50 steps of 20 ms fill the 1 s block.
        next += 20000000LL;
      }
      app.service();
    }
    const int64_t t1 = now_ns();
    std::vector<CpuSample> b;
    for (auto &d : fleet) b.push_back(cpu_sample(d->pid()));
    CpuSample broker_b = cpu_sample(broker.pid());
    bare_runs.push_back(run);
    // Time for the last writes to reach the trace. It comes after the processor samples and t1, so
    // it does not dilute either figure.
    sleep_ms(500);

    // Heartbeats inside the window.
    size_t beats = 0;
    std::map<std::string, int> per_device;
    for (const Received &m : app_side.take()) {
      if (m.t_ns < t0 || m.t_ns > t1) continue;
      beats++;
      per_device[m.topic.substr(8)]++;
    }
    const double window = (t1 - t0) / 1e9;
    // For example, 10 devices over 20 s should give 10 * 20 / 3 = 66.7 heartbeats, or 3.33 per
    // second.
    const double expected = n * window / 3.0;
    int silent = 0, fewest = 1 << 30, most = 0;
    for (int i = 0; i < n; ++i) {
      // The lookup creates a zero entry for a device without heartbeats, so silent devices count
      // towards the fewest as well.
      const int c = per_device[device_id(i)];
      if (c == 0) silent++;
      fewest = std::min(fewest, c);
      most = std::max(most, c);
    }

    // Latency to the chosen device.
    std::vector<TraceEvent> events;
    chosen.trace().poll(&events);
    std::vector<double> lat;
    size_t i = 0, lost = 0;
    std::vector<bool> matched(sent.size(), false);
    for (const TraceEvent &e : events) {
      if (e.op != 'P' || e.pin != 21 || e.value == 75 || e.t_ns < t0) continue;
      // Looks for the command behind this write among the next steps.size() - 1 commands, a span
      // too short for the cycle to come round to the same step. With i = 10 and a write that fits
      // command 12, commands 10 and 11 stay unmatched and count as lost, and the search goes on at
      // 13.
      size_t k = i;
      while (k < sent.size() && k < i + steps.size() - 1 && (sent[k].second != e.value || sent[k].first > e.t_ns)) k++;
      // A write that fits no command in reach leaves i where it is, so it cannot use up a command.
      if (k >= sent.size() || k >= i + steps.size() - 1) continue;
      lat.push_back((e.t_ns - sent[k].first) / 1e3);
      matched[k] = true;
      i = k + 1;
    }
    for (bool m : matched)
      if (!m) lost++;
    Stats ls = stats_of(lat);

    double fleet_cpu = 0;
    long rss_kb = 0;
    for (size_t d = 0; d < fleet.size(); ++d) {
      fleet_cpu += cpu_percent(a[d], b[d]);
      // Read while the daemons still run. Resident size includes shared pages, so the sum counts a
      // library page once for every daemon that has it resident.
      rss_kb += mem_sample(fleet[d]->pid()).rss_kb;
    }
    const std::string tag = std::to_string(n) + " devices";
    report.row("Fleet of " + tag + ": heartbeats received per second",
               fmt(beats / window, 2) + " /s against " + fmt(expected / window, 2) + " /s nominal (" +
                   fmt(expected > 0 ? 100.0 * beats / expected : 0, 1) + " %; each device " +
                   std::to_string(fewest) + " to " + std::to_string(most) + " in the " + fmt(window, 1) +
                   " s window, " + std::to_string(silent) + " silent)");
    report.row("Fleet of " + tag + ": command latency to one device at 50/s",
               "p50 " + fmt(ls.p50, 0) + " µs, p99 " + fmt(ls.p99, 0) + " µs, max " + fmt(ls.max, 0) + " µs (n " +
                   std::to_string(ls.n) + ", " + std::to_string(lost) + " lost)");
    report.row("Fleet of " + tag + ": processor use",
               "daemons " + fmt(fleet_cpu, 1) + " % of one core (" + fmt(fleet_cpu / n, 2) + " % each), broker " +
                   fmt(cpu_percent(broker_a, broker_b), 2) + " %; resident " + fmt(rss_kb / 1024.0, 0) + " MB");
    // The next fleet starts again at FL0101FLEET000, so these daemons must be gone before their
    // IDs are reused.
    for (auto &d : fleet) d->stop();
  }
  const std::map<long, int64_t> arrivals = bare.finish(app);
  for (const SizeRun &r : bare_runs) {
    std::vector<double> lat;
    for (size_t s = r.bare_first; s < r.bare_first + r.bare_count; ++s) {
      auto it = arrivals.find(static_cast<long>(s));
      // Messages without an arrival or with a stamp of zero or less are left out, so they show
      // only as a smaller n.
      if (it != arrivals.end() && bare_sent[s] > 0) lat.push_back((it->second - bare_sent[s]) / 1e3);
    }
    Stats bs = stats_of(lat);
    report.row("Fleet of " + std::to_string(r.size) + " devices: bare broker hop at 50/s (reference)",
               "p50 " + fmt(bs.p50, 0) + " µs, p99 " + fmt(bs.p99, 0) + " µs, max " + fmt(bs.max, 0) + " µs (n " +
                   std::to_string(bs.n) + ")");
  }
  report.print();
  // The exit status tells whether the report was written, not how good the figures are.
  return report.write(out) ? 0 : 1;
}
