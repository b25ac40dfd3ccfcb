#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glob.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "mqtt_client.h"

extern char **environ;

namespace testsupport {

namespace {

const char kMosquitto[] = "/usr/sbin/mosquitto";
const char kMosquittoPasswd[] = "/usr/bin/mosquitto_passwd";
// The broker's log line once its listeners are open ("mosquitto version
// X running").
const char kRunningLine[] = " running\n";

// Every test process on the machine takes its ports under one lock file:
// byte N of it write-locked means that port N is some test's. The locks
// belong to open file descriptions and end with the process.
const char kPortLockFile[] = "/tmp/carmaster-test-ports.lock";

// Ports from here up to the kernel's range for outgoing connections.
constexpr int kFirstTestPort = 20000;

bool lock_port_byte(int fd, int port, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = port;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Nothing on 127.0.0.1 holds the port (a socket in TIME_WAIT counts too).
bool port_bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The first port the kernel gives to outgoing connections.
int outgoing_range_start() {
  int lo = 32768, hi = 60999;
  if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return lo;
}

}  // namespace

int free_tcp_port() {
  static std::mutex mutex;
  static std::set<int> taken;  // this process's; a second lock of the same byte would not fail
  static int lock_fd = -1;
  std::lock_guard<std::mutex> guard(mutex);
  if (lock_fd < 0) {
    lock_fd = open(kPortLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd < 0) return -1;
    fchmod(lock_fd, 0666);  // test runs of other users share it
  }
  // Below the outgoing range: a client of another test could otherwise be
  // given the port between this check and the broker's bind.
  const int end = std::max(outgoing_range_start(), kFirstTestPort + 1000);
  const int span = end - kFirstTestPort;
  std::random_device seed;
  const int first = static_cast<int>(seed() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = kFirstTestPort + (first + i) % span;
    if (taken.count(port) || !lock_port_byte(lock_fd, port, F_WRLCK)) continue;
    if (port_bindable(port)) {
      taken.insert(port);
      return port;
    }
    lock_port_byte(lock_fd, port, F_UNLCK);
  }
  return -1;
}

bool tcp_port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

Broker::Broker() {
  for (const char *user : {"device", "app", "server"}) add_user(user, std::string(user) + "-" + random_hex(12));
  port_ = free_tcp_port();
  if (port_ <= 0) throw std::runtime_error("no free port for the broker");
}

Broker::~Broker() { stop(); }

void Broker::add_user(const std::string &name, const std::string &password) { users_[name] = password; }

const std::string &Broker::password(const std::string &user) const {
  static const std::string none;
  auto it = users_.find(user);
  return it == users_.end() ? none : it->second;
}

bool Broker::write_config() {
  const std::string passwd_file = dir_.file("passwd");
  std::remove(passwd_file.c_str());
  bool first = true;
  for (auto &u : users_) {
    std::vector<std::string> argv = {kMosquittoPasswd, "-b"};
    if (first) argv.push_back("-c");
    argv.insert(argv.end(), {passwd_file, u.first, u.second});
    if (run_quiet(argv) != 0) return false;
    first = false;
  }
  chmod(passwd_file.c_str(), 0600);
  std::string conf;
  // A listener's certificate lines follow it; the rest is global.
  for (const std::string &address : {std::string("127.0.0.1"), extra_address_}) {
    if (address.empty()) continue;
    conf += "listener " + std::to_string(port_) + " " + address + "\n";
    if (!tls_cert_.empty()) conf += "certfile " + tls_cert_ + "\nkeyfile " + tls_key_ + "\n";
  }
  conf += "allow_anonymous false\n";
  conf += "password_file " + passwd_file + "\n";
  conf += "set_tcp_nodelay true\n";
  conf += "persistence false\n";
  if (!acl_file_.empty()) conf += "acl_file " + acl_file_ + "\n";
  if (max_packet_size_ > 0) conf += "max_packet_size " + std::to_string(max_packet_size_) + "\n";
  if (dynsec_) {
    const std::string plugin = dynsec_plugin();
    if (plugin.empty()) return false;
    write_file(dir_.file("dynamic-security.json"), dynsec_config());
    conf += "plugin " + plugin + "\n";
    conf += "plugin_opt_config_file " + dir_.file("dynamic-security.json") + "\n";
  }
  conf += "log_dest file " + dir_.file("mosquitto.log") + "\n";
  conf += "log_type all\n";
  conf += "log_timestamp_format %Y-%m-%dT%H:%M:%S\n";
  conf += "connection_messages true\n";
  // Run as whoever runs the tests: as root, mosquitto would otherwise drop
  // to a user that cannot read the temporary folder.
  if (const passwd *pw = getpwuid(geteuid())) conf += std::string("user ") + pw->pw_name + "\n";
  write_file(dir_.file("mosquitto.conf"), conf);
  return true;
}

std::string Broker::dynsec_plugin() {
  glob_t found{};
  std::string path;
  if (glob("/usr/lib/*/mosquitto_dynamic_security.so", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    path = found.gl_pathv[0];
  globfree(&found);
  return path;
}

namespace {

const char kDynsecAdmin[] = "dynsec-admin";
const char kDynsecTopic[] = "$CONTROL/dynamic-security/v1";

void add_acl(cJSON *acls, const char *type, const std::string &topic, bool allow) {
  cJSON *acl = cJSON_CreateObject();
  cJSON_AddStringToObject(acl, "acltype", type);
  cJSON_AddStringToObject(acl, "topic", topic.c_str());
  cJSON_AddBoolToObject(acl, "allow", allow);
  cJSON_AddItemToArray(acls, acl);
}

}  // namespace

// The plugin's configuration: every user is one of its clients (a client it
// does not know may subscribe to nothing), without a password of its own, so
// logins are still checked against the password file. Everything is allowed
// but the refused subscriptions; the fixture's administrator may use the
// plugin's control topic. Each user's entries are a role of its own.
std::string Broker::dynsec_config() const {
  using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
  Json root(cJSON_CreateObject(), cJSON_Delete);
  cJSON *access = cJSON_AddObjectToObject(root.get(), "defaultACLAccess");
  for (const char *kind : {"publishClientSend", "publishClientReceive", "subscribe", "unsubscribe"})
    cJSON_AddBoolToObject(access, kind, true);
  cJSON *clients = cJSON_AddArrayToObject(root.get(), "clients");
  cJSON *roles = cJSON_AddArrayToObject(root.get(), "roles");
  for (const auto &u : users_) {
    const std::string role = "fixture-" + u.first;
    cJSON *client = cJSON_CreateObject();
    cJSON_AddStringToObject(client, "username", u.first.c_str());
    cJSON *client_roles = cJSON_AddArrayToObject(client, "roles");
    cJSON *acls = cJSON_CreateArray();
    for (const auto &r : refused_subscriptions_)
      if (r.first == u.first) add_acl(acls, "subscribeLiteral", r.second, false);
    if (u.first == kDynsecAdmin)
      for (const char *type : {"publishClientSend", "publishClientReceive", "subscribePattern"})
        add_acl(acls, type, std::string(kDynsecTopic) + "/#", true);
    if (cJSON_GetArraySize(acls) > 0) {
      cJSON *ref = cJSON_CreateObject();
      cJSON_AddStringToObject(ref, "rolename", role.c_str());
      cJSON_AddItemToArray(client_roles, ref);
      cJSON *r = cJSON_CreateObject();
      cJSON_AddStringToObject(r, "rolename", role.c_str());
      cJSON_AddItemToObject(r, "acls", acls);
      cJSON_AddItemToArray(roles, r);
    } else {
      cJSON_Delete(acls);
    }
    cJSON_AddItemToArray(clients, client);
  }
  char *text = cJSON_Print(root.get());
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

void Broker::allow_kicks() {
  if (users_.count(kDynsecAdmin) == 0) add_user(kDynsecAdmin, "admin-" + random_hex(12));
  dynsec_ = true;
}

// What mosquitto_ctrl would send: disabling a client ends its sessions,
// enabling it again lets it reconnect.
bool Broker::kick(const std::string &user) {
  if (users_.count(kDynsecAdmin) == 0) return false;
  MqttClient admin;
  if (!admin.connect(*this, kDynsecAdmin)) return false;
  const std::string response = std::string(kDynsecTopic) + "/response";
  if (!admin.subscribe(response)) return false;
  const std::string commands = "{\"commands\":[{\"command\":\"disableClient\",\"username\":\"" + user +
                               "\"},{\"command\":\"enableClient\",\"username\":\"" + user + "\"}]}";
  if (!admin.publish(kDynsecTopic, commands)) return false;
  Message answer;
  if (!admin.wait_for(response, any_message(), std::chrono::milliseconds(5000), &answer)) return false;
  return answer.payload.find("\"error\"") == std::string::npos;
}

bool Broker::start(std::chrono::milliseconds timeout) {
  if (running()) return true;
  if (!write_config()) return false;
  const int runs_before = log_count(kRunningLine);
  const std::string conf = dir_.file("mosquitto.conf");
  const std::string out = dir_.file("mosquitto.out");
  const char *argv[] = {kMosquitto, "-c", conf.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawn(&pid_, kMosquitto, &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Up once this start's broker says it runs (its listener is open then):
  // a connection alone could be taken by someone else on the port.
  return wait_until([&] { return !running() || log_count(kRunningLine) > runs_before; }, timeout) && running();
}

bool Broker::running() { return child_running(pid_); }

void Broker::stop() { end_child(pid_); }

std::string Broker::log_text() const { return read_file(dir_.file("mosquitto.log")); }

int Broker::log_count(const std::string &text) const {
  const std::string log = log_text();
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
  return n;
}

bool Broker::wait_for_log(const std::string &text, int count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return log_count(text) >= count; }, timeout);
}

void Broker::configure(Daemon &daemon, const std::string &user) const {
  daemon.setenv("CARMASTER_BROKER_HOST", host());
  daemon.setenv("CARMASTER_BROKER_PORT", std::to_string(port_));
  if (user.empty()) {
    daemon.unsetenv("CARMASTER_BROKER_USER");
    daemon.unsetenv("CARMASTER_BROKER_PASSWORD");
  } else {
    daemon.setenv("CARMASTER_BROKER_USER", user);
    daemon.setenv("CARMASTER_BROKER_PASSWORD", password(user));
  }
}

void Broker::configure(ScopedEnv &env, const std::string &user) const {
  env.set("CARMASTER_BROKER_HOST", host());
  env.set("CARMASTER_BROKER_PORT", std::to_string(port_));
  if (user.empty()) {
    env.unset("CARMASTER_BROKER_USER");
    env.unset("CARMASTER_BROKER_PASSWORD");
  } else {
    env.set("CARMASTER_BROKER_USER", user);
    env.set("CARMASTER_BROKER_PASSWORD", password(user));
  }
}

}  // namespace testsupport
