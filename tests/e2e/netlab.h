// A small network that a test builds for itself: the device in a network
// namespace of its own, the broker in another, and between them a third,
// the wire, that joins the two links on a bridge. Nothing is connected to
// the machine's own namespace and no namespace has a route beyond its
// 10.213.20.0/24 link, so no packet can leave the lab.
//
//   device ns                 wire ns                       broker ns
//   dv0 10.213.20.2 --veth-- dw0 ] bridge0 [ bw0 --veth-- bv0 10.213.20.1
//
// A shaped wire (delay, jitter, loss) puts a vde hub and wirefilter between
// two bridges instead: dw0 and tap "tapd" on bridged, bw0 and tap "tapb" on
// bridgeb, the hub on tapd and wirefilter from the hub to tapb, which
// delays and drops in both directions (this kernel has no netem).
//
// A partition is an nftables rule in the wire's bridge forward hook that
// drops every frame both ways: neither end sees an error or a reset, as
// when a Wi-Fi link fades or a NAT forgets the connection.
//
// Names carry the test process's pid and a sequence number, so parallel
// runs never meet; a lab left by a process that died (a ctest time-out)
// is removed by the next lab that starts. The destructor ends every
// process inside the lab's namespaces and deletes them, whatever the test
// did. Threads of the test enter a namespace with NetLab::Inside: what
// they start while inside (the broker, the daemon, a client's network
// thread) lives there.
#ifndef CARMASTER_E2E_NETLAB_H
#define CARMASTER_E2E_NETLAB_H

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace netlab {

inline const char *const kBrokerAddress = "10.213.20.1";
inline const char *const kDeviceAddress = "10.213.20.2";

struct Shaping {
  int delay_ms = 0;   // each direction
  int jitter_ms = 0;  // delay_ms +- jitter_ms
  int loss_percent = 0;
};

class NetLab {
 public:
  static constexpr const char *kIp = "/usr/sbin/ip";
  static constexpr const char *kNft = "/usr/sbin/nft";
  static constexpr const char *kVdeSwitch = "/usr/bin/vde_switch";
  static constexpr const char *kWirefilter = "/usr/bin/wirefilter";

  NetLab() {
    static int sequence = 0;
    prefix_ = std::string(kPrefix) + std::to_string(getpid()) + "x" + std::to_string(sequence++);
  }
  ~NetLab() { down(); }
  NetLab(const NetLab &) = delete;
  NetLab &operator=(const NetLab &) = delete;

  std::string device_ns() const { return prefix_ + "d"; }
  std::string broker_ns() const { return prefix_ + "b"; }
  std::string wire_ns() const { return prefix_ + "w"; }

  // Builds the lab. "" when it stands, else why it cannot be built here
  // (the reason a test skips with).
  std::string up(const Shaping *shaping = nullptr) {
    if (geteuid() != 0) return "network namespaces need root (CAP_SYS_ADMIN and CAP_NET_ADMIN)";
    for (const char *tool : {kIp, kNft, kVdeSwitch, kWirefilter})
      if (access(tool, X_OK) != 0)
        return std::string(tool) + " missing (iproute2, nftables, vde-switch, vde-wirefilter: scripts/setup)";
    remove_stale_labs();
    for (const std::string &ns : {device_ns(), broker_ns(), wire_ns()}) {
      if (ip({"netns", "add", ns}) != 0) return "cannot create a network namespace (ip netns add " + ns + ")";
      made_.push_back(ns);
      if (ip({"-n", ns, "link", "set", "lo", "up"}) != 0) return "cannot bring up lo in " + ns;
    }
    const std::string w = wire_ns();
    bool ok = ip({"-n", device_ns(), "link", "add", "dv0", "type", "veth", "peer", "name", "dw0", "netns", w}) == 0 &&
              ip({"-n", broker_ns(), "link", "add", "bv0", "type", "veth", "peer", "name", "bw0", "netns", w}) == 0 &&
              ip({"-n", device_ns(), "addr", "add", std::string(kDeviceAddress) + "/24", "dev", "dv0"}) == 0 &&
              ip({"-n", broker_ns(), "addr", "add", std::string(kBrokerAddress) + "/24", "dev", "bv0"}) == 0 &&
              ip({"-n", device_ns(), "link", "set", "dv0", "up"}) == 0 &&
              ip({"-n", broker_ns(), "link", "set", "bv0", "up"}) == 0;
    if (!ok) return "cannot make the veth pairs";
    if (!shaping) {
      ok = bridge("bridge0", {"dw0", "bw0"});
    } else {
      ok = ip({"-n", w, "tuntap", "add", "tapd", "mode", "tap"}) == 0 &&
           ip({"-n", w, "tuntap", "add", "tapb", "mode", "tap"}) == 0 && bridge("bridged", {"dw0", "tapd"}) &&
           bridge("bridgeb", {"bw0", "tapb"}) && start_wirefilter(*shaping);
    }
    if (!ok) return "cannot build the wire between the namespaces";
    return "";
  }

  // Silent partition: every frame across the wire dropped, both ways.
  bool partition() {
    const std::string rules = vde_dir_.file("partition.nft");
    testsupport::write_file(rules,
                            "table bridge carmaster_partition {\n"
                            "  chain forward { type filter hook forward priority 0; policy drop; }\n"
                            "}\n");
    return in_wire({kNft, "-f", rules}) == 0;
  }
  bool heal() { return in_wire({kNft, "delete", "table", "bridge", "carmaster_partition"}) == 0; }

  // Ends every process in the lab's namespaces and deletes them.
  void down() {
    for (const std::string &ns : made_) remove_namespace(ns);
    made_.clear();
  }

  // While alive, the calling thread is in the namespace; the thread's own
  // namespace is restored by the destructor.
  class Inside {
   public:
    explicit Inside(const std::string &ns) {
      own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
      if (target >= 0) close(target);
    }
    ~Inside() {
      if (entered_) (void)setns(own_, CLONE_NEWNET);
      if (own_ >= 0) close(own_);
    }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
    bool entered() const { return entered_; }

   private:
    int own_ = -1;
    bool entered_ = false;
  };

 private:
  static constexpr const char *kPrefix = "carmnet";

  static int ip(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kIp};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_quiet(argv);
  }
  int in_wire(const std::vector<std::string> &argv) {
    std::vector<std::string> all = {kIp, "netns", "exec", wire_ns()};
    all.insert(all.end(), argv.begin(), argv.end());
    return testsupport::run_quiet(all);
  }
  bool bridge(const std::string &name, const std::vector<std::string> &ports) {
    const std::string w = wire_ns();
    if (ip({"-n", w, "link", "add", name, "type", "bridge"}) != 0) return false;
    for (const std::string &port : ports)
      if (ip({"-n", w, "link", "set", port, "master", name}) != 0 || ip({"-n", w, "link", "set", port, "up"}) != 0)
        return false;
    return ip({"-n", w, "link", "set", name, "up"}) == 0;
  }

  // The hub on tapd and wirefilter between it and tapb, both inside the
  // wire namespace (ended with it). wirefilter reads commands on its
  // standard input and ends at its end, so it is fed by a sleep that
  // lasts as long as the lab.
  bool start_wirefilter(const Shaping &s) {
    const std::string sock = vde_dir_.file("hub");
    const std::string log = vde_dir_.file("vde.log");
    if (in_wire({"/bin/sh", "-c",
                 std::string(kVdeSwitch) + " --daemon --hub --tap tapd --sock '" + sock + "' </dev/null >>'" + log +
                     "' 2>&1"}) != 0)
      return false;
    if (!testsupport::wait_until([&] { return testsupport::path_exists(sock + "/ctl"); },
                                 std::chrono::milliseconds(5000)))
      return false;
    std::string filter = std::string(kWirefilter) + " -v '" + sock + ":tap://tapb' -d " + std::to_string(s.delay_ms);
    if (s.jitter_ms > 0) filter += "+" + std::to_string(s.jitter_ms);
    if (s.loss_percent > 0) filter += " -l " + std::to_string(s.loss_percent);
    if (in_wire({"/usr/bin/setsid", "-f", "/bin/sh", "-c",
                 "exec </dev/null >>'" + log + "' 2>&1; sleep infinity | " + filter}) != 0)
      return false;
    return testsupport::wait_until(
        [&] { return testsupport::read_file(log).find("starting") != std::string::npos; },
        std::chrono::milliseconds(5000));
  }

  // The pids whose network namespace is the named one.
  static std::vector<pid_t> pids_in(const std::string &ns) {
    std::vector<pid_t> out;
    struct stat target;
    if (stat(("/run/netns/" + ns).c_str(), &target) != 0) return out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || pid == getpid()) continue;
      struct stat st;
      if (stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) == 0 && st.st_ino == target.st_ino &&
          st.st_dev == target.st_dev)
        out.push_back(pid);
    }
    closedir(d);
    return out;
  }

  static void remove_namespace(const std::string &ns) {
    for (int round = 0; round < 50; ++round) {
      const std::vector<pid_t> pids = pids_in(ns);
      if (pids.empty()) break;
      for (pid_t pid : pids) (void)::kill(pid, SIGKILL);
      testsupport::wait_until([&] { return pids_in(ns).empty(); }, std::chrono::milliseconds(100));
    }
    (void)ip({"netns", "delete", ns});
  }

  // Labs of test processes that are gone (killed at a time-out before
  // their destructor ran).
  static void remove_stale_labs() {
    DIR *d = opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    const size_t plen = std::string(kPrefix).size();
    while (struct dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, plen, kPrefix) != 0) continue;
      const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + plen));
      if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(d);
    for (const std::string &ns : stale) remove_namespace(ns);
  }

  std::string prefix_;
  std::vector<std::string> made_;
  testsupport::TempDir vde_dir_;
};

}  // namespace netlab

#endif
