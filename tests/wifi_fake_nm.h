// A NetworkManager stand-in for the Wi-Fi suites: scenario scripts for the
// fake nmcli, iwgetid and ping (tests/fakebin/fake_tool runs them with the
// tool's arguments) over a small state kept in the scenario folder:
//   nm.active          SSID of the active network (empty: none)
//   nm.air.<hex SSID>  a network in the air: signal, hex pass phrase,
//                      1 when it reaches the internet, "unknown" when every
//                      attempt to join it fails for no stated reason
//   nm.profile.<hex>   a stored profile: its hex pass phrase
// and a connection file <SSID>.nmconnection per profile (its "ssid=" and
// "psk=" lines as NetworkManager writes them) in the folder the daemon's
// nm_connections_dir setting names. SSIDs and pass phrases are kept
// hex-encoded, so any byte (spaces, quotes, newlines) survives.
//
// What the fake prints follows nmcli: "successfully activated" on success,
// "No network with SSID", "Secrets were required" on the failures the daemon
// tells apart, on the stream FakeNm::kErrStream names.
#ifndef CARMASTER_TEST_WIFI_FAKE_NM_H
#define CARMASTER_TEST_WIFI_FAKE_NM_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http_server.h"
#include "test_support.h"

namespace wifitest {

inline std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// The shell helpers every fake tool script starts with.
inline const char *fake_nm_prelude() {
  return R"BASH(
LC_ALL=C
D="$CARMASTER_FAKE_DIR"
C="$CARMASTER_NM_CONNECTIONS_DIR"
hex() { local s=$1 h= i c; for ((i=0;i<${#s};i++)); do printf -v c '%02x' "'${s:i:1}"; h+=$c; done; REPLY=$h; }
unhex() { local h=$1 e= i; for ((i=0;i<${#h};i+=2)); do e+="\\x${h:i:2}"; done; printf -v REPLY '%b' "$e"; }
active() { REPLY=; [[ -f $D/nm.active ]] && { IFS= read -r -d '' REPLY < "$D/nm.active" || true; }; }
air_inet() { local sig p inet mode; { read -r sig; read -r p; read -r inet; read -r mode; } < "$1"; [[ $inet == 1 ]]; }
)BASH";
}

inline std::string fake_nmcli_script() {
  return std::string(fake_nm_prelude()) + R"BASH(
say_err() { printf '%s\n' "$1" >&ERRFD; }
if [[ $1 == -t && $3 == ACTIVE,SSID ]]; then
  active; a=$REPLY
  for f in "$D"/nm.air.*; do
    [[ -e $f ]] || continue
    unhex "${f##*/nm.air.}"; s=$REPLY
    if [[ -n $a && $s == "$a" ]]; then printf 'yes:%s\n' "$s"; else printf 'no:%s\n' "$s"; fi
  done
  exit 0
fi
if [[ $1 == -t && $3 == SSID,SIGNAL ]]; then
  for f in "$D"/nm.air.*; do
    [[ -e $f ]] || continue
    unhex "${f##*/nm.air.}"; s=$REPLY
    read -r sig < "$f"
    printf '%s:%s\n' "$s" "$sig"
  done
  exit 0
fi
if [[ $1 == dev && $2 == wifi && $3 == connect && $# -ge 4 ]]; then
  ssid=$4; hex "$ssid"; k=$REPLY; f=$D/nm.air.$k
  if [[ ! -f $f ]]; then say_err "Error: No network with SSID '$ssid' found."; exit 10; fi
  { read -r sig; read -r airpsk; read -r inet; read -r mode; } < "$f"
  if [[ $mode == unknown ]]; then
    : > "$D/nm.active"
    say_err "Error: Connection activation failed: (1) Unknown error."; exit 4
  fi
  if [[ $# -ge 6 && $5 == password ]]; then hex "$6"; given=$REPLY
  elif [[ -f $D/nm.profile.$k ]]; then read -r given < "$D/nm.profile.$k" || true
  else given=-none-; fi
  if [[ $given != "$airpsk" ]]; then
    : > "$D/nm.active"
    say_err "Error: Connection activation failed: (7) Secrets were required, but not provided."; exit 4
  fi
  printf '%s' "$ssid" > "$D/nm.active"
  printf '%s\n' "$given" > "$D/nm.profile.$k"
  unhex "$given"
  printf '[connection]\nid=%s\ntype=wifi\n\n[wifi]\nmode=infrastructure\nssid=%s\n\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=%s\n' \
    "$ssid" "$ssid" "$REPLY" \
    > "$C/${ssid//\//_}.nmconnection"
  echo "Device 'wlan0' successfully activated with '5f1e3c2a-0000-4000-8000-000000000001'."
  exit 0
fi
if [[ $1 == connection && $2 == delete && $# -ge 3 ]]; then
  ssid=$3; hex "$ssid"; k=$REPLY
  if [[ ! -f $D/nm.profile.$k ]]; then say_err "Error: unknown connection '$ssid'."; exit 10; fi
  /bin/rm -f -- "$D/nm.profile.$k" "$C/${ssid//\//_}.nmconnection"
  active; [[ $REPLY == "$ssid" ]] && : > "$D/nm.active"
  echo "Connection '$ssid' (5f1e3c2a-0000-4000-8000-000000000001) successfully deleted."
  exit 0
fi
say_err "Error: this fake does not know: $*"
exit 2
)BASH";
}

inline std::string fake_iwgetid_script() {
  return std::string(fake_nm_prelude()) + R"BASH(
active
if [[ -z $REPLY ]]; then exit 255; fi
printf '%s\n' "$REPLY"
)BASH";
}

// ping answers when the active network reaches the internet; a file
// "ping.fail" holding N makes the first N probes fail anyway.
inline std::string fake_ping_script() {
  return std::string(fake_nm_prelude()) + R"BASH(
if [[ -f $D/ping.fail ]]; then
  read -r n < "$D/ping.fail"
  if (( n > 0 )); then printf '%s\n' $((n - 1)) > "$D/ping.fail"; exit 1; fi
fi
active
[[ -n $REPLY ]] || exit 2
hex "$REPLY"
f=$D/nm.air.$REPLY
[[ -f $f ]] && air_inet "$f" && exit 0
exit 1
)BASH";
}

struct Network {
  std::string ssid;
  int signal = 70;
  std::string psk;
  bool internet = true;
  bool unknown_failure = false;
};

// Installs the three scripts in a TestRoot and points nm_connections_dir at
// a folder inside it.
class FakeNm {
 public:
  // The stream the fake writes nmcli's failure texts to. The real nmcli
  // uses standard error ("2"); the connection attempts read standard output
  // only for now (see Connect.DISABLED_FailuresOnStandardErrorAreRead).
  static constexpr const char *kErrStream = "2";

  explicit FakeNm(testsupport::TestRoot &root) : root_(root) {
    connections_ = root.file("system-connections");
    mkdir(connections_.c_str(), 0700);
    root.env().set("CARMASTER_NM_CONNECTIONS_DIR", connections_);
    root.env().set("CARMASTER_PROBE_HOST", "probe.test");
    std::string nmcli = fake_nmcli_script();
    const std::string marker = "ERRFD";
    nmcli.replace(nmcli.find(marker), marker.size(), kErrStream);
    root.fake_script("nmcli", nmcli);
    root.fake_script("iwgetid", fake_iwgetid_script());
    root.fake_script("ping", fake_ping_script());
  }

  void add_network(const Network &n) {
    testsupport::write_file(state("nm.air." + hex(n.ssid)),
                            std::to_string(n.signal) + "\n" + hex(n.psk) + "\n" + (n.internet ? "1" : "0") +
                                "\n" + (n.unknown_failure ? "unknown" : "ok") + "\n");
  }
  void remove_network(const std::string &ssid) { std::remove(state("nm.air." + hex(ssid)).c_str()); }
  // A stored profile with its connection file, as nmcli leaves it.
  void add_profile(const std::string &ssid, const std::string &psk) {
    testsupport::write_file(state("nm.profile." + hex(ssid)), hex(psk) + "\n");
    std::string name = ssid;
    for (char &c : name)
      if (c == '/') c = '_';
    testsupport::write_file(connections_ + "/" + name + ".nmconnection",
                            "[connection]\nid=" + ssid + "\ntype=wifi\n\n[wifi]\nmode=infrastructure\nssid=" + ssid +
                                "\n\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=" + psk + "\n");
  }
  void set_active(const std::string &ssid) { testsupport::write_file(state("nm.active"), ssid); }
  // Network in the air with a stored profile, active.
  void join(const Network &n) {
    add_network(n);
    add_profile(n.ssid, n.psk);
    set_active(n.ssid);
  }
  std::string active() const { return testsupport::read_file(state("nm.active")); }
  bool has_profile(const std::string &ssid) const {
    return testsupport::path_exists(state("nm.profile." + hex(ssid)));
  }
  void fail_pings(int n) { testsupport::write_file(state("ping.fail"), std::to_string(n) + "\n"); }
  // No probe host: the probe then asks the broker's port, which takes
  // connections (a listener this object holds) or is closed.
  void probe_through_broker(bool reachable) {
    root_.env().unset("CARMASTER_PROBE_HOST");
    root_.env().set("CARMASTER_BROKER_HOST", "127.0.0.1");
    root_.env().set("CARMASTER_BROKER_PORT", std::to_string(reachable ? listen_port() : testsupport::closed_port()));
  }
  ~FakeNm() {
    if (listener_ >= 0) close(listener_);
  }
  FakeNm(const FakeNm &) = delete;
  FakeNm &operator=(const FakeNm &) = delete;
  const std::string &connections_dir() const { return connections_; }

 private:
  std::string state(const std::string &name) const { return root_.fake_dir() + "/" + name; }
  int listen_port() {
    if (listener_ < 0) {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0)
        return 0;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  testsupport::TestRoot &root_;
  std::string connections_;
  int listener_ = -1;
};

// The calls of one tool as argument vectors, in order.
inline std::vector<std::vector<std::string>> argvs(const testsupport::TestRoot &root, const std::string &tool) {
  std::vector<std::vector<std::string>> out;
  for (auto &c : root.fake_calls(tool)) out.push_back(c.argv);
  return out;
}

}  // namespace wifitest

#endif
