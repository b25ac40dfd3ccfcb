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

#include <cstdio>
#include <stdexcept>
#include <vector>

extern char **environ;

namespace testsupport {

namespace {

const char kMosquitto[] = "/usr/sbin/mosquitto";
const char kMosquittoPasswd[] = "/usr/bin/mosquitto_passwd";

}  // namespace

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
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
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (!tls_cert_.empty()) conf += "certfile " + tls_cert_ + "\nkeyfile " + tls_key_ + "\n";
  conf += "allow_anonymous false\n";
  conf += "password_file " + passwd_file + "\n";
  conf += "set_tcp_nodelay true\n";
  conf += "persistence false\n";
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

bool Broker::start(std::chrono::milliseconds timeout) {
  if (running()) return true;
  if (!write_config()) return false;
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
  return wait_until([this] { return !running() || tcp_port_open(port_); }, timeout) && running();
}

bool Broker::running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Broker::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait_until([this] { return !running(); }, std::chrono::milliseconds(3000))) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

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
