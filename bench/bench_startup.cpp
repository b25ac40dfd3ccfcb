// Start-up cost: from the daemon's process start to its first subscription,
// minus the fixed pauses. The daemon connects through a small relay in
// this program, which stamps the first CONNECT and SUBSCRIBE packets as they
// arrive from it. The fixed pauses (20 s identity pause, 3 s between the two
// audio devices, 5 s before the MQTT thread connects) are scaled by
// CARMASTER_PAUSE_SCALE and subtracted; the run is made at two scales, the
// second so small that the pauses all but vanish, as a check. The fake
// tools the daemon starts on the way (sudo pactl twice, then pkill) are
// Python stand-ins that take far longer than the real programs; their time
// is taken as the daemon saw it and shown apart: from the first stand-in's
// start (its own record, less the interpreter's start-up, measured here) to
// the first bus write after pkill (the power monitor's set-up, which runs
// as soon as pkill has returned), less the pause between the two pactl.
//
//   bench_startup [--out FILE] [--runs N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

extern char **environ;

using namespace bench;

namespace {

const double kPausesMs = 20000 + 3000 + 5000;

// Follows the MQTT packet framing of one direction of the stream.
class PacketWatch {
 public:
  // Returns the packet types whose first byte was seen in data.
  void feed(const unsigned char *p, size_t n, int64_t t, int64_t *t_connect, int64_t *t_subscribe) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = p[i];
      switch (state_) {
        case 0:  // fixed header, first byte
          type_ = c >> 4;
          if (type_ == 1 && !*t_connect) *t_connect = t;
          if (type_ == 8 && !*t_subscribe) *t_subscribe = t;
          remaining_ = 0;
          mult_ = 1;
          state_ = 1;
          break;
        case 1:  // remaining length, 7 bits a byte
          remaining_ += (c & 127) * mult_;
          mult_ *= 128;
          if (!(c & 128)) state_ = remaining_ ? 2 : 0;
          break;
        case 2:
          if (--remaining_ == 0) state_ = 0;
          break;
      }
    }
  }

 private:
  int state_ = 0;
  int type_ = 0;
  size_t remaining_ = 0, mult_ = 1;
};

int listen_on_free_port(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Relays the daemon's connections to the broker until stop or 60 s.
class Relay {
 public:
  bool start(int broker_port) {
    listen_fd_ = listen_on_free_port(&port_);
    if (listen_fd_ < 0) return false;
    thread_ = std::thread([this, broker_port] { run(broker_port); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }
  ~Relay() { stop(); }
  int port() const { return port_; }
  int64_t t_connect() const { return t_connect_.load(); }
  int64_t t_subscribe() const { return t_subscribe_.load(); }

 private:
  void run(int broker_port) {
    const int64_t end = now_ns() + 60000000000LL;
    int client = -1, upstream = -1;
    PacketWatch watch;
    int64_t tc = 0, ts = 0;
    unsigned char buf[16384];
    while (!stop_ && now_ns() < end) {
      if (client < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
          client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          int one = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          upstream = connect_to(broker_port);
          if (upstream < 0) {
            close(client);
            client = -1;
          }
        }
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(client, buf, sizeof buf);
        const int64_t t = now_ns();
        if (n <= 0) {
          closed = true;
        } else {
          watch.feed(buf, static_cast<size_t>(n), t, &tc, &ts);
          if (tc) t_connect_ = tc;
          if (ts) t_subscribe_ = ts;
          if (write(upstream, buf, static_cast<size_t>(n)) != n) closed = true;
        }
      }
      if (!closed && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(upstream, buf, sizeof buf);
        if (n <= 0 || write(client, buf, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) {
        close(client);
        close(upstream);
        client = upstream = -1;
      }
    }
    if (client >= 0) close(client);
    if (upstream >= 0) close(upstream);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> t_connect_{0}, t_subscribe_{0};
  std::thread thread_;
};

// How long after its start a stand-in writes its record (the interpreter's
// start-up): the record's stamp minus the spawn.
double fake_tool_record_lag_ms(const std::vector<std::string> &argv, const std::string &fake_dir) {
  std::vector<std::string> env_strings = {std::string("PATH=") + CARMASTER_FAKEBIN, "CARMASTER_FAKE_DIR=" + fake_dir,
                                          "CARMASTER_ROOT=" + fake_dir};
  std::vector<char *> envp;
  for (auto &s : env_strings) envp.push_back(const_cast<char *>(s.c_str()));
  envp.push_back(nullptr);
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const std::string path = std::string(CARMASTER_FAKEBIN) + "/" + argv[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int64_t t0 = now_ns();
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  int status;
  waitpid(pid, &status, 0);
  auto calls = testsupport::parse_fake_calls(testsupport::read_file(fake_dir + "/calls.jsonl"));
  std::remove((fake_dir + "/calls.jsonl").c_str());
  if (calls.empty()) return 0;
  return (calls.front().t_ns - t0) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string out = args.text("out", "startup.json");
  const int runs = static_cast<int>(args.number("runs", 5));

  Report report("startup");
  report.set_parameters(std::to_string(runs) + " starts at each pause scale, car 0101");
  QuietBroker broker;
  if (!broker.start()) return 1;

  testsupport::TempDir fake_dir;
  std::vector<double> lag;
  for (int i = 0; i < runs; ++i)
    lag.push_back(fake_tool_record_lag_ms({"sudo", "pactl", "load-module", "module-alsa-source", "device=hw:2,0"},
                                          fake_dir.path()));
  const double record_lag_ms = stats_of(lag).p50;
  std::vector<double> all_tools;

  for (const char *scale : {"0.01", "0.000001"}) {
    std::vector<double> to_connect, to_subscribe, own, tools;
    for (int i = 0; i < runs; ++i) {
      Relay relay;
      if (!relay.start(broker.port())) return 1;
      DeviceOptions o;
      o.id = "BM0101STARTUP1";
      o.pause_scale = scale;
      o.broker_port = relay.port();
      o.trace_bus = true;
      Device dev(broker, o);
      dev.start();
      const int64_t give_up = now_ns() + 30000000000LL;
      while (!relay.t_subscribe() && now_ns() < give_up) sleep_ms(2);
      // The stand-ins' span as the daemon saw it.
      double tools_ms = -1;
      {
        auto calls = testsupport::parse_fake_calls(testsupport::read_file(dev.root() + "/fake/calls.jsonl"));
        int64_t first = 0, pkill = 0;
        for (const auto &c : calls) {
          if (!first && c.tool == "sudo") first = c.t_ns;
          if (!pkill && c.tool == "pkill") pkill = c.t_ns;
        }
        std::vector<TraceEvent> events;
        dev.trace().poll(&events);
        int64_t bus_after = 0;
        for (const TraceEvent &e : events)
          if ((e.pin == 0 || e.pin == 1) && pkill && e.t_ns > pkill) {
            bus_after = e.t_ns;
            break;
          }
        if (first && bus_after)
          tools_ms = (bus_after - first) / 1e6 + record_lag_ms - std::atof(scale) * 3000;
      }
      if (relay.t_subscribe() && tools_ms >= 0) {
        const double total = (relay.t_subscribe() - dev.started_ns()) / 1e6;
        to_subscribe.push_back(total);
        to_connect.push_back((relay.t_connect() - dev.started_ns()) / 1e6);
        tools.push_back(tools_ms);
        all_tools.push_back(tools_ms);
        own.push_back(total - std::atof(scale) * kPausesMs - tools_ms);
      }
      dev.stop();
      relay.stop();
    }
    Stats s = stats_of(to_subscribe), c = stats_of(to_connect), w = stats_of(own);
    const std::string at = std::string(" (pause scale ") + scale + ", fixed pauses " +
                           fmt(std::atof(scale) * kPausesMs, 2) + " ms)";
    report.row("Process start → first subscription" + at,
               "p50 " + fmt(s.p50, 1) + " ms, min " + fmt(s.min, 1) + " ms, max " + fmt(s.max, 1) + " ms (n " +
                   std::to_string(s.n) + ")");
    report.row("Process start → CONNECT" + at, "p50 " + fmt(c.p50, 1) + " ms");
    report.row("Daemon's own start-up cost" + at, "p50 " + fmt(w.p50, 1) + " ms, max " + fmt(w.max, 1) + " ms");
  }
  const Stats t = stats_of(all_tools);
  report.row("Fake tools on the way (sudo pactl ×2, pkill), as the daemon saw them",
             "p50 " + fmt(t.p50, 1) + " ms (Python stand-ins, subtracted above; each writes its record " +
                 fmt(record_lag_ms, 1) + " ms after its start)");
  report.print();
  return report.write(out) ? 0 : 1;
}
