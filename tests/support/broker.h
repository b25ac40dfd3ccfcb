// A real mosquitto broker for the suites: started on 127.0.0.1 and a free
// port with a generated configuration (no anonymous clients, a password
// file made with mosquitto_passwd, TCP_NODELAY, no persistence, everything
// logged to a file in its own temporary folder). It can be stopped and
// started again on the same port, and is stopped by the destructor.
//
//   testsupport::Broker broker;            // users "device", "app", "server"
//   ASSERT_TRUE(broker.start());
//   broker.configure(daemon);              // CARMASTER_BROKER_* for the "device" user
//   MqttClient app;
//   ASSERT_TRUE(app.connect(broker, "app"));
//
// Passwords are generated per broker and never printed by the fixture.
//
// Access control, for the suites that test what the broker lets through:
//   broker.add_user("AB0101XXXXXX01", "pw-...");       // a device named by its ID
//   broker.use_acl_file(CARMASTER_SOURCE_DIR "/packaging/mosquitto-acl.example");
//   broker.set_max_packet_size(256);                   // announced in CONNACK
//   broker.refuse_subscription("device", "ser2dev/AB0101XXXXXX01");
//   broker.allow_kicks();  ... broker.kick("device");    // DISCONNECT 0x98
#ifndef CARMASTER_TEST_BROKER_H
#define CARMASTER_TEST_BROKER_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "test_support.h"

namespace testsupport {

// A TCP port on 127.0.0.1 for this process alone until it ends: free when
// taken, outside the range the kernel gives to outgoing connections, and
// locked against every other test process (a lock file in /tmp), so that
// tests run in parallel never meet on a port. Nothing listens on it until
// the test starts something there.
int free_tcp_port();
// True when something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_open(int port);

class Broker {
 public:
  // Users "device", "app" and "server", each with a generated password.
  Broker();
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // Serves TLS with this certificate and key instead of plain MQTT; takes
  // effect at the next start.
  void use_tls(const std::string &certfile, const std::string &keyfile) {
    tls_cert_ = certfile;
    tls_key_ = keyfile;
  }
  // Confines every client with this mosquitto ACL file; takes effect at the
  // next start. mosquitto grants every SUBSCRIBE under an ACL file and
  // drops, at delivery, what the client may not read.
  void use_acl_file(const std::string &path) { acl_file_ = path; }
  // The largest packet the broker takes; MQTT 5 clients learn it from the
  // CONNACK. Takes effect at the next start.
  void set_max_packet_size(int bytes) { max_packet_size_ = bytes; }
  // Makes the broker refuse user's SUBSCRIBE to this topic filter (reason
  // 0x87 "Not authorized" for an MQTT 5 client). Works through mosquitto's
  // dynamic-security plugin, the one way mosquitto refuses a subscription;
  // every user keeps its password from the password file. Takes effect at
  // the next start.
  void refuse_subscription(const std::string &user, const std::string &topic_filter) {
    refused_subscriptions_.insert({user, topic_filter});
    dynsec_ = true;
  }
  // Whether refuse_subscription() and kick() can work here (the plugin is
  // installed).
  static bool can_refuse_subscriptions() { return !dynsec_plugin().empty(); }
  // Lets kick() end sessions (the same plugin, with an administrator user
  // of the fixture's own); takes effect at the next start.
  void allow_kicks();
  // Ends the sessions of user with an MQTT 5 DISCONNECT "Administrative
  // action" and lets the user in again at once. True when the broker
  // confirmed.
  bool kick(const std::string &user);

  // Listens on this address too (the same port), besides 127.0.0.1: a
  // broker in a network namespace that a device reaches over a link of its
  // own. Takes effect at the next start.
  void listen_also(const std::string &address) { extra_address_ = address; }
  // Adds (or replaces) a user; takes effect at the next start.
  void add_user(const std::string &name, const std::string &password);
  const std::string &password(const std::string &user) const;

  // Starts the broker and waits until it accepts connections. The port is
  // chosen at the first start and kept for every later one.
  bool start(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Ends the broker (SIGTERM, SIGKILL after 3 s) and waits for it.
  void stop();
  bool restart() {
    stop();
    return start();
  }
  bool running();

  const char *host() const { return "127.0.0.1"; }
  // The port; chosen on construction, so a client can be pointed at a
  // broker that is not started yet.
  int port() const { return port_; }
  const std::string &dir() const { return dir_.path(); }
  std::string log_text() const;
  // Waits until the broker's log holds text at least count times.
  bool wait_for_log(const std::string &text, int count, std::chrono::milliseconds timeout) const;
  int log_count(const std::string &text) const;

  // Points a daemon (or, for in-process runs, the environment) at this
  // broker with the given user's credentials; user "" gives none.
  void configure(Daemon &daemon, const std::string &user = "device") const;
  void configure(ScopedEnv &env, const std::string &user = "device") const;

 private:
  bool write_config();
  static std::string dynsec_plugin();
  std::string dynsec_config() const;
  TempDir dir_;
  std::map<std::string, std::string> users_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string tls_cert_, tls_key_;
  std::string acl_file_;
  int max_packet_size_ = 0;
  std::set<std::pair<std::string, std::string>> refused_subscriptions_;  // user, topic filter
  bool dynsec_ = false;  // the dynamic-security plugin is loaded
  std::string extra_address_;
};

}  // namespace testsupport

#endif
