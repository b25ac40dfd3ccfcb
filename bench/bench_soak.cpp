// A long run of three daemons on one broker, for memory and the heartbeat:
//  - car 0101 under a 50 Hz command stream, its heartbeats going out: the
//    resident size after start-up, every minute, and at the end (current
//    and peak), the shared libraries' share;
//  - car 0101 idle and tank 0202 idle: the heartbeat intervals as the
//    server receives them (the 100 ms tick and the tank's 45 ms tick), and
//    how far the beats drift from the nominal period over the run.
//
//   bench_soak [--out FILE] [--minutes M]     (default 3; the full figure: 10)
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

using namespace bench;

namespace {

// Divides by 1024, so the 2048 kB limit used below prints as 2.00 MB.
std::string mb(long kb) { return fmt(kb / 1024.0, 2) + " MB"; }

// Arrival stamps of one device's heartbeats in nanoseconds, in the order received; the periods are
// the differences between neighbours.
struct Beats {
  std::vector<int64_t> t;
};

}  // namespace

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "soak.json");
  const double minutes = args.real("minutes", 3);

  Report report("soak");
  report.set_parameters(fmt(minutes, 0) + " min run" +
                        (minutes < 10 ? " (shortened; the full figure is a 10 min run: --minutes 10)" : ""));
  QuietBroker broker;
  if (!broker.start()) return 1;
  Listener server;
  // Both subscriptions feed one queue: heartbeats under dev2app/ and the single-level topics that
  // carry the verification requests. The loop below therefore filters by topic.
  if (!server.connect(broker, "server") || !server.subscribe("dev2app/+") || !server.subscribe("+")) return 1;
  server.answer_verification(true);

  struct Role {
    const char *label;
    const char *id;
    // Thirty ticks: 30 * 100 ms = 3.0 s for the car and 30 * 45 ms = 1.35 s for the tank.
    double nominal_s;  // heartbeat period the tick implies
  };
  // The order matters: devices[i] is built from roles[i], and index 0 is the one that gets the
  // stream. Loops over the idle daemons start at 1.
  const Role roles[] = {{"car 0101 under a 50 Hz stream", "BM0101SOAKSTRM", 3.0},
                        {"car 0101 idle (100 ms tick)", "BM0101SOAKIDLE", 3.0},
                        {"tank 0202 idle (45 ms tick)", "BM0202SOAKIDLE", 1.35}};
  std::vector<std::unique_ptr<Device>> devices;
  for (const Role &r : roles) {
    DeviceOptions o;
    o.id = r.id;
    devices.emplace_back(new Device(broker, o));
    devices.back()->start();
  }
  App app;
  if (!app.connect(broker, "app")) return 1;
  const std::string token = bench_token("soak");
  Device &streamed = *devices[0];
  if (!wait_until_commanded(streamed, app, token, 30000)) {
    std::fprintf(stderr, "the daemon took no command\n");
    return 1;
  }
  // Taken once the first command has been executed, so the cost of handling a command for the
  // first time is already in the start figure.
  const MemSample after_start = mem_sample(streamed.pid());
  // Has no entry for the streamed daemon, so devices[i] is found at i - 1 here and in idle_end.
  std::vector<MemSample> idle_start;
  for (size_t i = 1; i < devices.size(); ++i) idle_start.push_back(mem_sample(devices[i]->pid()));

  // The peer (bench/peer_daemon.py) takes the same stream, for its memory.
  Peer peer(broker, "BM0101SOAKPEER");
  // A peer that does not start or takes no command only costs its rows; the run goes on without
  // it.
  const bool with_peer = peer.start() && wait_until_commanded(peer, app, token, 30000);
  Streamer peer_stream;
  if (with_peer && !peer_stream.start(broker, peer.app_topic(), token, 50, minutes * 60 + 5)) return 1;

  Streamer stream;
  // Both streams are given 5 s more than the measured time, 185 s for the default 3 minutes, so
  // that they do not run out before the loop ends.
  if (!stream.start(broker, streamed.app_topic(), token, 50, minutes * 60 + 5)) return 1;
  std::map<std::string, Beats> beats;
  std::vector<MemSample> per_minute;
  const int64_t t0 = now_ns();
  const int64_t end = t0 + static_cast<int64_t>(minutes * 60e9);
  int64_t next_minute = t0 + 60000000000LL;
  while (now_ns() < end) {
    // Wakes at least once a second to empty the server's queue, but never sleeps past the end. The
    // explicit type is needed because int64_t and long long can be different types, and std::min
    // would then not compile.
    sleep_until_ns(std::min<int64_t>(end, now_ns() + 1000000000LL));
    for (const Received &m : server.take())
      if (m.topic.compare(0, 8, "dev2app/") == 0) beats[m.topic.substr(8)].t.push_back(m.t_ns);
    // Checked about once a second, so a sample can be a little late, but next_minute moves in
    // fixed steps and the delay does not add up. In a 3 minute run the third sample falls in the
    // last pass, which sleeps until the end.
    if (now_ns() >= next_minute) {
      per_minute.push_back(mem_sample(streamed.pid()));
      next_minute += 60000000000LL;
    }
  }
  stream.stop();
  peer_stream.stop();
  // The samples are read by process ID, so they must come before the processes are stopped; this
  // is why peer.stop() waits until after the peer's sample.
  const MemSample last = mem_sample(streamed.pid());
  const MemSample peer_last = with_peer ? mem_sample(peer.pid()) : MemSample();
  peer.stop();
  std::vector<MemSample> idle_end;
  for (size_t i = 1; i < devices.size(); ++i) idle_end.push_back(mem_sample(devices[i]->pid()));

  // Memory of the streamed daemon.
  report.row("Resident size after start-up (car 0101)", mb(after_start.rss_kb));
  const std::string span = fmt(minutes, 0) + " min";
  report.row("Resident size after " + span + " of a 50 Hz stream, current", mb(last.rss_kb));
  report.row("Resident size after " + span + " of a 50 Hz stream, peak", mb(last.hwm_kb));
  // Growth is counted from minute 1 rather than from start-up, which keeps early allocations out
  // of it. It needs two samples, so a run shorter than 2 minutes has no such row.
  if (per_minute.size() >= 2) {
    const long growth = per_minute.back().rss_kb - per_minute.front().rss_kb;
    // Growth is signed: a daemon that shrank gives a negative number and meets the limit too.
    report.row("Resident growth from minute 1 to minute " + std::to_string(per_minute.size()),
               std::to_string(growth) + " kB (anonymous: " +
                   std::to_string(per_minute.back().anon_kb - per_minute.front().anon_kb) + " kB)",
               "none (one 4 kB page or less)", growth <= 4);
    std::string trail;
    for (const MemSample &m : per_minute) trail += std::to_string(m.rss_kb) + " ";
    report.note("resident kB at each minute: " + trail);
  }
  report.row("Shared libraries' share of the resident size",
             mb(last.lib_rss_kb) + " resident (" + mb(last.lib_pss_kb) + " proportional), " +
                 fmt(last.rss_kb > 0 ? 100.0 * last.lib_rss_kb / last.rss_kb : 0, 0) + " %");
  report.row("Resident size split", "anonymous " + mb(last.anon_kb) + ", file-backed " + mb(last.file_kb) +
                                        ", shared memory " + mb(last.shmem_kb));
  // Judged on private pages, because the resident size also holds library pages that other
  // processes may share.
  report.row("Private (unshared) size after " + span + " of a 50 Hz stream", mb(last.uss_kb), "≤ 2 MB",
             last.uss_kb <= 2048);
  report.row("Proportional size", mb(last.pss_kb));
  if (with_peer)
    report.row("Peer (Python, paho-mqtt) after the same stream: resident, private, proportional",
               mb(peer_last.rss_kb) + ", " + mb(peer_last.uss_kb) + ", " + mb(peer_last.pss_kb) +
                   " (daemon / peer: private " + fmt(peer_last.uss_kb > 0 ? 1.0 * last.uss_kb / peer_last.uss_kb : 0, 2) +
                   "×, proportional " + fmt(peer_last.pss_kb > 0 ? 1.0 * last.pss_kb / peer_last.pss_kb : 0, 2) + "×)");
  else
    report.note("the peer (bench/peer_daemon.py, python3-paho-mqtt) did not run");
  std::string libs;
  for (size_t k = 0; k < last.top_libs.size() && k < 6; ++k)
    libs += last.top_libs[k].second + " " + fmt(last.top_libs[k].first / 1024.0, 2) + " MB, ";
  // Each entry ends in a comma and a space; the last two characters are cut off here, which needs
  // a non-empty string.
  if (!libs.empty()) report.note("largest resident libraries: " + libs.substr(0, libs.size() - 2));
  for (size_t i = 1; i < devices.size(); ++i) {
    report.row(std::string("Resident size, ") + roles[i].label + ", start → end",
               mb(idle_start[i - 1].rss_kb) + " → " + mb(idle_end[i - 1].rss_kb) + " (peak " +
                   mb(idle_end[i - 1].hwm_kb) + "; private " + mb(idle_end[i - 1].uss_kb) + ")",
               "private ≤ 2 MB", idle_end[i - 1].uss_kb <= 2048);
  }
  report.note("commands sent to the streamed daemon: " + std::to_string(stream.sent()));

  // Heartbeat periods.
  for (size_t i = 0; i < devices.size(); ++i) {
    // A device that was never heard gets an empty entry here and ends in the branch for too few
    // heartbeats.
    const Beats &b = beats[roles[i].id];
    if (b.t.size() < 3) {
      report.row(std::string("Heartbeat period, ") + roles[i].label, "too few heartbeats");
      continue;
    }
    std::vector<double> gaps;
    for (size_t k = 1; k < b.t.size(); ++k) gaps.push_back((b.t[k] - b.t[k - 1]) / 1e9);
    Stats s = stats_of(gaps);
    // Measured from first to last heartbeat, so it spans exactly gaps.size() periods and leaves
    // out the partial ones at either end.
    const double run_s = (b.t.back() - b.t.front()) / 1e9;
    // Example for the tank: 101 heartbeats make 100 gaps, nominally 135 s. If they took 136.35 s,
    // the drift is 1.35 s, or about 5.9 s per 10 minutes. A negative value means the heartbeats
    // ran ahead.
    const double drift_s = run_s - roles[i].nominal_s * static_cast<double>(gaps.size());
    const double drift_10min = run_s > 0 ? drift_s * 600.0 / run_s : 0;
    report.row(std::string("Heartbeat period, ") + roles[i].label,
               "mean " + fmt(s.mean, 3) + " s, p50 " + fmt(s.p50, 3) + " s, min " + fmt(s.min, 3) + " s, max " +
                   fmt(s.max, 3) + " s (n " + std::to_string(s.n) + ")",
               "nominal " + fmt(roles[i].nominal_s, 2) + " s");
    // The tick length is the mean period divided by the 30 ticks of a heartbeat, so a mean of 3.0
    // s shows as 100 ms.
    report.row(std::string("Heartbeat drift, ") + roles[i].label,
               fmt(drift_s, 2) + " s behind nominal over " + fmt(run_s / 60, 1) + " min (" + fmt(drift_10min, 1) +
                   " s per 10 min; a tick lasts " + fmt(1000 * s.mean / 30, 1) + " ms)");
  }
  for (auto &d : devices) d->stop();
  report.print();
  // Limits that were missed appear in the report only; the exit status depends on writing the
  // file.
  return report.write(out) ? 0 : 1;
}
