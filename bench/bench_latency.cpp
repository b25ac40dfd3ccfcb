// Command latency: the app publishes motion commands with an unexpired
// token through a local broker; latency is the publish stamp to the stamp of
// the PWM write the command causes in the daemon (the simulated board's
// trace). The reference is the bare broker hop, measured in the same run:
// the same bytes published to a plain libmosquitto subscriber in a process
// of its own on the same broker. A second reference is the peer
// (peer_daemon.py): what a hobbyist would write instead, a minimal Python
// daemon with paho-mqtt that takes the same command and writes the same PWM
// value to a trace. Daemon and references take turns in blocks, so that
// the noise of the machine falls on all alike.
//
//   bench_latency [--out FILE] [--seconds-50 S] [--seconds-2000 S] [--block-ms MS]
//                 [--with-info-log]
//
// --with-info-log adds a second daemon whose log rule is raised to INFO (as
// an operator may configure it) to the rotation, which shows how much of
// the daemon's time is its debug log.
//
// Each command is one throttle write on car 0101; the run cycles through 28
// commands with 28 different PWM values, so each trace write names the
// command that caused it and a lost command leaves a gap in the sequence.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

using namespace bench;

namespace {

struct Sent {
  int64_t t_ns;
  int duty;
};

// One side of the comparison: a daemon, the peer, or the bare hop (both
// null).
struct Side {
  std::string name;
  Device *device = nullptr;
  Peer *peer = nullptr;
  std::vector<Sent> sent;           // daemon and peer: per rate
  size_t first_seq = 0, count = 0;  // bare hop: its seq range for the rate
  double cpu_s = 0, wall_s = 0;

  bool traced() const { return device || peer; }
  TraceTail &trace() { return device ? device->trace() : peer->trace(); }
  pid_t pid() const { return device ? device->pid() : peer->pid(); }
  std::string topic() const { return device ? device->app_topic() : peer->app_topic(); }
};

struct SideResult {
  Stats stats;
  size_t sent = 0, lost = 0;
  double cpu = 0;
};

// Publish stamps of the bare-hop messages, indexed by their seq, over the
// whole run (one reference subscriber serves every rate).
std::vector<int64_t> bare_stamps;

// Lines the trace up with the commands: each command gives exactly one
// write on pin 21, in order; commands with no write were lost.
std::vector<double> match_latencies(const std::vector<Sent> &sent, const std::vector<TraceEvent> &events,
                                    int64_t t0, size_t *lost) {
  std::vector<double> lat;
  std::vector<bool> matched(sent.size(), false);
  size_t i = 0;
  const size_t window = throttle_steps().size() - 1;
  for (const TraceEvent &e : events) {
    if (e.op != 'P' || e.pin != 21 || e.value == 75 || e.t_ns < t0) continue;
    size_t k = i;
    while (k < sent.size() && k < i + window && (sent[k].duty != e.value || sent[k].t_ns > e.t_ns)) k++;
    if (k >= sent.size() || k >= i + window) continue;  // not one of ours
    lat.push_back((e.t_ns - sent[k].t_ns) / 1e3);
    matched[k] = true;
    i = k + 1;
  }
  *lost = 0;
  for (bool m : matched)
    if (!m) (*lost)++;
  return lat;
}

// Runs the blocks of one rate, the sides taking turns.
void run_rate(std::vector<Side> &sides, App &app, const std::string &token, int rate, double seconds,
              long block_ms, int64_t *t0) {
  const int64_t interval = 1000000000LL / rate;
  const int per_block = std::max(1, static_cast<int>(static_cast<int64_t>(block_ms) * 1000000LL / interval));
  const int rounds = std::max(1, static_cast<int>(seconds * 1000 / block_ms));
  const auto &steps = throttle_steps();
  std::vector<TraceEvent> drop;
  for (Side &s : sides) {
    s.sent.clear();
    s.cpu_s = s.wall_s = 0;
    s.first_seq = bare_stamps.size();
    s.count = 0;
    if (s.traced()) s.trace().poll(&drop);
  }
  *t0 = now_ns();
  for (int round = 0; round < rounds; ++round) {
    for (Side &side : sides) {
      CpuSample c0;
      if (side.traced()) c0 = cpu_sample(side.pid());
      int64_t next = now_ns();
      int64_t last_service = next;
      for (int n = 0; n < per_block; ++n) {
        sleep_until_ns(next);
        if (side.traced()) {
          const ThrottleStep &st = steps[side.sent.size() % steps.size()];
          const std::string payload = motion_command(st.mode, st.val, token, static_cast<long>(side.sent.size()));
          side.sent.push_back({app.publish(side.topic(), payload), st.duty});
        } else {
          const ThrottleStep &st = steps[bare_stamps.size() % steps.size()];
          const std::string payload = motion_command(st.mode, st.val, token, static_cast<long>(bare_stamps.size()));
          bare_stamps.push_back(app.publish("bench/bare", payload));
          side.count++;
        }
        next += interval;
        const int64_t now = now_ns();
        if (now - last_service > 50000000LL) {
          app.service();
          last_service = now;
        }
        if (now - next > 1000000000LL) next = now;  // the app itself fell behind
      }
      if (side.traced()) {
        CpuSample c1 = cpu_sample(side.pid());
        side.cpu_s += cpu_percent(c0, c1) / 100.0 * (c1.t_ns - c0.t_ns) / 1e9;
        side.wall_s += (c1.t_ns - c0.t_ns) / 1e9;
      }
      // A short gap lets the last messages of a block land before the next
      // side starts (it stays under the watchdog's 400 ms).
      sleep_ms(150);
      app.service();
    }
  }
  sleep_ms(1000);
}

SideResult traced_result(Side &side, int64_t t0) {
  SideResult r;
  std::vector<TraceEvent> events;
  side.trace().poll(&events);
  r.stats = stats_of(match_latencies(side.sent, events, t0, &r.lost));
  r.sent = side.sent.size();
  r.cpu = side.wall_s > 0 ? 100.0 * side.cpu_s / side.wall_s : 0;
  return r;
}

SideResult bare_result(const Side &side, const std::map<long, int64_t> &arrivals) {
  SideResult r;
  std::vector<double> lat;
  for (size_t seq = side.first_seq; seq < side.first_seq + side.count; ++seq) {
    auto it = arrivals.find(static_cast<long>(seq));
    if (it != arrivals.end() && bare_stamps[seq] > 0) lat.push_back((it->second - bare_stamps[seq]) / 1e3);
  }
  r.stats = stats_of(lat);
  r.sent = side.count;
  r.lost = side.count - lat.size();
  return r;
}

std::string lat_text(const Stats &s) {
  return "p50 " + fmt(s.p50, 0) + " µs, p99 " + fmt(s.p99, 0) + " µs, max " + fmt(s.max, 0) + " µs (n " +
         std::to_string(s.n) + ")";
}

}  // namespace

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "latency.json");
  const double s50 = args.real("seconds-50", 20);
  const double s2000 = args.real("seconds-2000", 8);
  const long block_ms = args.number("block-ms", 1000);
  const bool with_info = args.flag("with-info-log");

  Report report("latency");
  char params[200];
  std::snprintf(params, sizeof params,
                "car 0101; %.0f s per side at 50/s, %.0f s per side at 2000/s, %ld ms blocks taking turns", s50,
                s2000, block_ms);
  report.set_parameters(params);

  QuietBroker broker;
  if (!broker.start()) {
    std::fprintf(stderr, "broker did not start\n");
    return 1;
  }
  BareSubscriber bare;  // forks: before any thread of this process
  if (!bare.start(broker, "bench/bare")) {
    std::fprintf(stderr, "the reference subscriber did not start\n");
    return 1;
  }
  DeviceOptions opt;
  opt.id = "BM0101LATENCY1";
  Device dev(broker, opt);
  std::unique_ptr<Device> info_dev;
  if (with_info) {
    DeviceOptions info = opt;
    info.id = "BM0101LATINFO2";
    info.log_level = "INFO";
    info_dev.reset(new Device(broker, info));
  }
  Listener server;
  App app;
  if (!server.connect(broker, "server") || !server.subscribe("+") || !app.connect(broker, "app")) {
    std::fprintf(stderr, "clients could not connect\n");
    return 1;
  }
  server.answer_verification(true);
  const std::string token = bench_token("latency");
  dev.start();
  if (info_dev) info_dev->start();
  if (!wait_until_commanded(dev, app, token, 30000) ||
      (info_dev && !wait_until_commanded(*info_dev, app, token, 30000))) {
    std::fprintf(stderr, "the daemon never executed a command\n%s\n", dev.log_text().c_str());
    return 1;
  }
  Peer peer(broker, "BM0101LATPEER3");
  const bool with_peer = peer.start() && wait_until_commanded(peer, app, token, 30000);
  if (!with_peer) report.note("the peer (bench/peer_daemon.py, python3-paho-mqtt) did not run: no peer rows");

  std::vector<Side> sides;
  Side daemon_side;
  daemon_side.name = "daemon";
  daemon_side.device = &dev;
  sides.push_back(daemon_side);
  if (info_dev) {
    Side info_side;
    info_side.name = "daemon, log rule at INFO";
    info_side.device = info_dev.get();
    sides.push_back(info_side);
  }
  if (with_peer) {
    Side peer_side;
    peer_side.name = "peer";
    peer_side.peer = &peer;
    sides.push_back(peer_side);
  }
  Side bare_side;
  bare_side.name = "bare";
  sides.push_back(bare_side);

  struct RateRun {
    int rate;
    int64_t t0;
    std::vector<Side> sides;
    std::vector<SideResult> results;
  };
  std::vector<RateRun> runs;
  for (int rate : {50, 2000}) {
    RateRun run{rate, 0, {}, {}};
    run_rate(sides, app, token, rate, rate == 50 ? s50 : s2000, block_ms, &run.t0);
    for (Side &s : sides) run.results.push_back(s.traced() ? traced_result(s, run.t0) : SideResult());
    run.sides = sides;
    runs.push_back(run);
  }
  const std::map<long, int64_t> arrivals = bare.finish(app);
  for (RateRun &run : runs) {
    const size_t b = run.sides.size() - 1;
    run.results[b] = bare_result(run.sides[b], arrivals);
    const SideResult &d = run.results[0];
    const SideResult &ref = run.results[b];
    const std::string at = " at " + std::to_string(run.rate) + "/s";
    report.row("Command latency" + at + ", daemon (publish → PWM write)", lat_text(d.stats));
    if (with_info) report.row("Command latency" + at + ", daemon with its log rule at INFO", lat_text(run.results[1].stats));
    report.row("Bare broker hop" + at + " (publish → subscriber process)", lat_text(ref.stats));
    const double q50 = ref.stats.p50 > 0 ? d.stats.p50 / ref.stats.p50 : 0;
    const double q99 = ref.stats.p99 > 0 ? d.stats.p99 / ref.stats.p99 : 0;
    report.row("Latency ratio p50" + at + " (daemon / bare hop)", fmt(q50, 2) + "×", "≤ 1.2×", q50 <= 1.2);
    if (run.rate == 2000)
      report.row("Latency ratio p99" + at + " (daemon / bare hop)", fmt(q99, 2) + "×", "≤ 2×", q99 <= 2.0);
    else
      report.row("Latency ratio p99" + at + " (daemon / bare hop)", fmt(q99, 2) + "×");
    if (with_info) {
      const SideResult &i = run.results[1];
      report.row("Latency ratio p50" + at + ", log rule at INFO",
                 fmt(ref.stats.p50 > 0 ? i.stats.p50 / ref.stats.p50 : 0, 2) + "×");
    }
    report.row("Commands lost" + at,
               std::to_string(d.lost) + " of " + std::to_string(d.sent) + " (bare hop: " + std::to_string(ref.lost) +
                   " of " + std::to_string(ref.sent) + ")",
               run.rate == 2000 ? "0" : "", run.rate == 2000 ? (d.lost == 0) : -1);
    report.row("Daemon processor use" + at, fmt(d.cpu, 1) + " % of one core", run.rate == 2000 ? "≤ 15 %" : "",
               run.rate == 2000 ? (d.cpu <= 15.0) : -1);
    if (with_peer) {
      const SideResult &p = run.results[b - 1];
      report.row("Command latency" + at + ", peer (Python, paho-mqtt; publish → PWM write)", lat_text(p.stats));
      report.row("Latency ratio p50 / p99" + at + " (daemon / peer)",
                 fmt(p.stats.p50 > 0 ? d.stats.p50 / p.stats.p50 : 0, 2) + "× / " +
                     fmt(p.stats.p99 > 0 ? d.stats.p99 / p.stats.p99 : 0, 2) + "×");
      report.row("Peer processor use" + at + "; commands lost",
                 fmt(p.cpu, 1) + " % of one core (daemon / peer " + fmt(p.cpu > 0 ? d.cpu / p.cpu : 0, 2) +
                     "×); " + std::to_string(p.lost) + " of " + std::to_string(p.sent));
    }
  }
  report.note("verification requests answered by the bench server: " +
              std::to_string(server.verifications_answered()));
  dev.stop();
  if (info_dev) info_dev->stop();
  peer.stop();
  report.print();
  return report.write(out) ? 0 : 1;
}
