/*
 * Gives benchmarks what they need to time a daemon: a private mosquitto broker, a sandboxed device
 * or a Python peer to drive, MQTT clients that send and receive commands, CPU and memory samples
 * from /proc, and a JSON report. A run starts the broker first, then a Device or Peer pointed at
 * it, then an App whose commands carry a sequence number; wait_until_commanded tells when they
 * take effect. Send times, receive times and the writes read through TraceTail are compared as
 * now_ns() values, so they have to share the monotonic clock. The clients stamp a message before
 * doing any other work on it, and the helpers that own a process or thread end it in their
 * destructor or in stop().
 */
#include "bench_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "broker.h"

extern char **environ;

namespace bench {

using testsupport::read_file;
using testsupport::write_file;

// Monotonic, so a change of the wall clock can't bend an interval. The clock is shared by the
// processes of one machine, which is why stamps taken in BareSubscriber's child can be set against
// send times taken in the parent.
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Sleeps to an absolute time, so a sleep cut short by a signal is simply repeated with the same
// target and gains no error. A time already past returns at once, which lets a paced loop catch up
// after a delay.
void sleep_until_ns(int64_t t_ns) {
  timespec ts{static_cast<time_t>(t_ns / 1000000000LL), static_cast<long>(t_ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}


long clock_ticks_per_s() { return sysconf(_SC_CLK_TCK); }

// Builds the one-line machine description for the report from /proc and uname. The processor text
// keeps its default where cpuinfo has no "model name" line.
std::string machine_text() {
  std::string model = "unknown processor";
  std::istringstream cpuinfo(read_file("/proc/cpuinfo"));
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      size_t colon = line.find(':');
      // Skips the colon and the blank after it: "model name : X" gives "X". The first processor's
      // entry is enough, so the loop ends here.
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  long mem_kb = 0;
  std::istringstream meminfo(read_file("/proc/meminfo"));
  while (std::getline(meminfo, line))
    if (std::sscanf(line.c_str(), "MemTotal: %ld kB", &mem_kb) == 1) break;
  // Zeroed first, so the release and machine fields are empty strings if uname fails.
  utsname u{};
  uname(&u);
  char text[512];
  // MemTotal is in kB, so dividing by 1048576 gives GB in powers of two: 8388608 kB prints as 8.0.
  std::snprintf(text, sizeof text, "%s, %ld cores, %.1f GB RAM, Linux %s %s", model.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), mem_kb / 1048576.0, u.release, u.machine);
  return text;
}

// UTC rather than local time, so reports from machines in different time zones can be compared.
std::string date_text() {
  time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &g);
  return text;
}

// ---- statistics -------------------------------------------------------

Stats stats_of(std::vector<double> v) {
  // The vector came in by value, so the sort below leaves the caller's samples in their order.
  // With no samples the result has n = 0 and its other fields as Stats initialises them; the code
  // after the check needs at least one.
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest value with at least q of the samples at or
  // below it.
  auto rank = [&](double q) {
    // For 5 samples, q = 0.50 gives ceil(2.5) = 3 and so v[2], while 0.90 and 0.99 both give 5 and
    // so v[4], the maximum. The result is a measured sample, never a value between two. The clamps
    // on k keep the index inside the vector whatever the rounding does.
    size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    if (k < 1) k = 1;
    return v[std::min(k, v.size()) - 1];
  };
  s.min = v.front();
  s.max = v.back();
  s.p50 = rank(0.50);
  s.p90 = rank(0.90);
  s.p99 = rank(0.99);
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

std::string fmt(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// ---- command line -----------------------------------------------------

Args::Args(int argc, char **argv) {
  // Accepts "--name=value", "--name value" and a bare "--name". The second form takes the next
  // word unless that starts with "--", so "--offset -5" works, but a bare flag followed by a plain
  // word takes that word as its value. Words outside these forms are ignored, and a repeated
  // option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.compare(0, 2, "--") != 0) continue;
    a = a.substr(2);
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      values_[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      values_[a] = argv[++i];
    } else {
      values_[a] = "";
    }
  }
}

// True as soon as the option was given, with or without a value.
bool Args::flag(const std::string &name) const { return values_.count(name) > 0; }

// An option given without a value counts as absent here and yields the fallback, as it does in
// number() and real().
std::string Args::text(const std::string &name, const std::string &fallback) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? fallback : it->second;
}

// Decimal only. The fallback covers a missing or empty value, not a malformed one: strtol stops at
// the first character it can't use, so "12x" gives 12 and "x" gives 0.
long Args::number(const std::string &name, long fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return fallback;
  return std::strtol(it->second.c_str(), nullptr, 10);
}

double Args::real(const std::string &name, double fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return fallback;
  return std::strtod(it->second.c_str(), nullptr);
}

// ---- result file --------------------------------------------------------

Report::Report(const std::string &benchmark) : name_(benchmark) {
  // root_ owns the whole tree. rows_ and notes_ point into it, so the destructor deletes root_
  // alone.
  root_ = cJSON_CreateObject();
  cJSON_AddStringToObject(root_, "benchmark", benchmark.c_str());
  cJSON_AddStringToObject(root_, "machine", machine_text().c_str());
  cJSON_AddStringToObject(root_, "date", date_text().c_str());
  rows_ = cJSON_AddArrayToObject(root_, "rows");
  notes_ = cJSON_AddArrayToObject(root_, "notes");
}

Report::~Report() { cJSON_Delete(root_); }

// Adds one line of results. A negative met means that the figure has no pass or fail and is stored
// as null, 1 is stored as true, and other values as false; print() turns these into a blank, "met"
// and "MISSED".
void Report::row(const std::string &figure, const std::string &value, const std::string &target, int met) {
  cJSON *r = cJSON_CreateObject();
  cJSON_AddStringToObject(r, "figure", figure.c_str());
  cJSON_AddStringToObject(r, "value", value.c_str());
  cJSON_AddStringToObject(r, "target", target.c_str());
  if (met >= 0)
    cJSON_AddBoolToObject(r, "met", met == 1);
  else
    cJSON_AddNullToObject(r, "met");
  cJSON_AddItemToArray(rows_, r);
}

void Report::note(const std::string &text) { cJSON_AddItemToArray(notes_, cJSON_CreateString(text.c_str())); }

// Removes the earlier entry first, because cJSON appends without looking for an equal key and a
// second call would leave two "parameters" members.
void Report::set_parameters(const std::string &text) {
  cJSON_DeleteItemFromObject(root_, "parameters");
  cJSON_AddStringToObject(root_, "parameters", text.c_str());
}

// Replaces the file at path and returns true only if the text was formatted, written and closed
// without error.
bool Report::write(const std::string &path) {
  char *text = cJSON_Print(root_);
  if (!text) return false;
  FILE *f = std::fopen(path.c_str(), "w");
  bool ok = f && std::fputs(text, f) >= 0;
  // The close counts towards the result, since stdio buffers the text and a full disk may show up
  // only when the buffer is flushed. fclose stands first in the expression so that it runs even
  // when fputs failed.
  if (f) ok = std::fclose(f) == 0 && ok;
  cJSON_free(text);
  return ok;
}

// Reads the values back from the JSON tree, so the console shows the same figures that write()
// puts in the file. The string members can be used unchecked because row() adds them to each row.
void Report::print() const {
  std::printf("== %s ==\n", name_.c_str());
  const cJSON *params = cJSON_GetObjectItemCaseSensitive(root_, "parameters");
  if (cJSON_IsString(params)) std::printf("   (%s)\n", params->valuestring);
  const cJSON *r = nullptr;
  cJSON_ArrayForEach(r, rows_) {
    const cJSON *met = cJSON_GetObjectItemCaseSensitive(r, "met");
    const char *mark = cJSON_IsTrue(met) ? "met" : cJSON_IsFalse(met) ? "MISSED" : "";
    std::printf("   %-58s %-34s %-22s %s\n", cJSON_GetObjectItemCaseSensitive(r, "figure")->valuestring,
                cJSON_GetObjectItemCaseSensitive(r, "value")->valuestring,
                cJSON_GetObjectItemCaseSensitive(r, "target")->valuestring, mark);
  }
  const cJSON *n = nullptr;
  cJSON_ArrayForEach(n, notes_) std::printf("   note: %s\n", n->valuestring);
  std::fflush(stdout);
}

// ---- broker -------------------------------------------------------------

namespace {

// The suites' fixtures generate the passwords and run the broker's tools.
using testsupport::random_hex;
using testsupport::run_quiet;

// App and Listener both call this from their constructors, possibly on different threads.
// call_once lets one of them initialise the library while the others wait for it to finish.
void library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

QuietBroker::QuietBroker() {
  // The passwords are random and made here, before start() hands them to the broker, so password()
  // and configure() can already be used on a broker that isn't running.
  for (const char *user : {"device", "app", "server"}) users_[user] = std::string(user) + "-" + random_hex(12);
  port_ = testsupport::free_tcp_port();
}

QuietBroker::~QuietBroker() { stop(); }

// Returns a reference, so an unknown user gets a static empty string that outlives the call.
const std::string &QuietBroker::password(const std::string &user) const {
  static const std::string none;
  auto it = users_.find(user);
  return it == users_.end() ? none : it->second;
}

// Writes the password file and the configuration into the broker's own directory, launches
// mosquitto and waits until its port accepts connections. False means that a tool failed, the
// launch failed or the port stayed closed for 5 seconds.
bool QuietBroker::start() {
  const std::string passwd_file = dir_.file("passwd");
  bool first = true;
  for (auto &u : users_) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_passwd", "-b"};
    // "-c" creates the file afresh and would wipe what is in it, so only the first user gets it
    // and the others are added.
    if (first) argv.push_back("-c");
    argv.insert(argv.end(), {passwd_file, u.first, u.second});
    if (run_quiet(argv) != 0) return false;
    first = false;
  }
  std::string conf;
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  conf += "allow_anonymous false\n";
  conf += "password_file " + passwd_file + "\n";
  // Without this, small messages could be held back by Nagle's algorithm and the delay would show
  // up in the measured latencies.
  conf += "set_tcp_nodelay true\n";
  conf += "persistence false\n";
  conf += "log_dest file " + dir_.file("mosquitto.log") + "\n";
  conf += "log_type error\nlog_type warning\n";
  conf += "connection_messages false\n";
  // Started as root, mosquitto would switch to an account of its own, which may have no access to
  // this directory. Naming the current user keeps it on the account that made the files.
  if (const struct passwd *pw = getpwuid(geteuid())) conf += std::string("user ") + pw->pw_name + "\n";
  write_file(dir_.file("mosquitto.conf"), conf);
  const std::string conf_path = dir_.file("mosquitto.conf");
  const std::string out = dir_.file("mosquitto.out");
  const char *argv[] = {"/usr/sbin/mosquitto", "-c", conf_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The broker reads from /dev/null and its output is appended to a file, which keeps it off the
  // benchmark's console.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // pid_ is put back to -1 so that stop() doesn't act on a process that was never started.
    pid_ = -1;
    return false;
  }
  // A successful spawn only means that the process exists. Clients connecting before it listens
  // would be refused, hence the wait.
  return testsupport::wait_until([this] { return testsupport::tcp_port_open(port_); },
                                 std::chrono::milliseconds(5000));
}

void QuietBroker::stop() { testsupport::end_child(pid_); }

// Passes the broker's address and one user's login to a daemon through its environment, so it has
// to run before the daemon starts. A port above 0 replaces the broker's own, for a daemon that
// should connect somewhere else.
void QuietBroker::configure(testsupport::Daemon &daemon, const std::string &user, int port) const {
  daemon.setenv("CARMASTER_BROKER_HOST", "127.0.0.1");
  daemon.setenv("CARMASTER_BROKER_PORT", std::to_string(port > 0 ? port : port_));
  daemon.setenv("CARMASTER_BROKER_USER", user);
  daemon.setenv("CARMASTER_BROKER_PASSWORD", password(user));
}

// ---- trace --------------------------------------------------------------------

size_t TraceTail::poll(std::vector<TraceEvent> *out) {
  // Opened anew at each poll, so a trace file that doesn't exist yet just yields no events and can
  // be picked up by a later call.
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t added = 0;
  char buf[1 << 16];
  for (;;) {
    // Reads on from offset_, the number of bytes taken so far, until the present end of the file.
    ssize_t n = pread(fd, buf, sizeof buf, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset_ += n;
    partial_.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Only complete lines are parsed. If the daemon has so far written half a line, that half stays
  // in partial_ and the next poll appends the rest to it before parsing.
  size_t start = 0;
  for (;;) {
    size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    // {"t":N,"op":"name","pin":P,"value":V...}
    const char *line = partial_.c_str() + start;
    long long t = 0;
    // The format below reads at most 23 characters into op, which leaves room for the terminator;
    // the two sizes have to change together.
    char op[24] = {0};
    int pin = 0;
    long long value = 0;
    if (std::sscanf(line, "{\"t\":%lld,\"op\":\"%23[^\"]\",\"pin\":%d,\"value\":%lld", &t, op, &pin, &value) == 4) {
      TraceEvent e;
      e.t_ns = t;
      e.pin = pin;
      e.value = static_cast<long>(value);
      if (std::strcmp(op, "pwmWrite") == 0)
        e.op = 'P';
      else if (std::strcmp(op, "softPwmWrite") == 0)
        e.op = 'S';
      else if (std::strcmp(op, "digitalWrite") == 0)
        e.op = 'D';
      else if (std::strcmp(op, "pinMode") == 0)
        e.op = 'M';
      else
        e.op = 'o';
      // Appended without clearing, so a caller may gather several polls in one vector. Lines that
      // don't match the format are passed over and not counted.
      out->push_back(e);
      added++;
    }
    start = nl + 1;
  }
  partial_.erase(0, start);
  return added;
}

// ---- devices ------------------------------------------------------------

Device::Device(const QuietBroker &broker, const DeviceOptions &options)
    : options_(options), daemon_(root_.path()), tail_(daemon_.trace_path()) {
  // The daemon's files and settings are laid out here, before start() launches it. The
  // initialisers above take the trace path from daemon_ and the root directory from root_, so the
  // class has to declare root_ before daemon_ and daemon_ before tail_.
  write_file(root_.file("Deviceld.txt"), options_.id + "\n");
  write_file(root_.file("version.conf"), "1.0.0-bench\n");
  write_file(root_.file("thermal_temp"), "45230\n");
  if (options_.sensors == Sensors::Healthy) {
    write_file(root_.file("sensors.json"),
               R"({"ina226": {"present": true, "bus_raw": 9600, "current_raw": -3277},)"
               R"( "ads1115": {"present": true, "raw": [0, 0, 13334, 0]}})");
  } else {
    // The power monitor reads 0 V: the heartbeat takes the converter's
    // channels 0 and 1 instead.
    write_file(root_.file("sensors.json"),
               R"({"ina226": {"present": true, "bus_raw": 0, "current_raw": 0},)"
               R"( "ads1115": {"present": true, "raw": [25600, 25653, 13334, 0]}})");
  }
  mkdir(root_.file("fake").c_str(), 0755);
  // The level goes straight into the rule's selector: "INFO" gives a rule starting "my_log.INFO".
  // With an empty level no configuration is written here.
  if (!options_.log_level.empty()) {
    write_file(root_.file("zlog.conf"),
               "[global]\nstrict init = true\nbuffer min = 1024\nbuffer max = 2MB\n"
               "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\nfile perms = 600\n\n"
               "[formats]\nmillisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n\n[rules]\nmy_log." +
                   options_.log_level + "    \"" + root_.file("log/log.log") + "\", 30D; millisecond\n");
  }
  // On the board the camera page stays open for hours; a fake browser that
  // ends at once would make the camera thread relaunch it all the time.
  if (options_.browser_stays_open) write_file(root_.file("fake/su.sleep"), "1800\n");
  daemon_.setenv("CARMASTER_THERMAL_FILE", root_.file("thermal_temp"));
  daemon_.setenv("CARMASTER_SIM_INPUT", root_.file("sensors.json"));
  daemon_.setenv("CARMASTER_PAUSE_SCALE", options_.pause_scale);
  if (options_.trace_bus) daemon_.setenv("CARMASTER_SIM_TRACE_BUS", "1");
  if (!options_.sim_event_limit.empty()) daemon_.setenv("CARMASTER_SIM_EVENT_LIMIT", options_.sim_event_limit);
  broker.configure(daemon_, "device", options_.broker_port);
}

Device::~Device() { stop(); }

void Device::start() {
  // Taken before the launch, so times measured from it include the daemon's whole start-up.
  started_ns_ = now_ns();
  daemon_.start();
}

// Ends the daemon and then whatever it had started.
void Device::stop() {
  if (!daemon_.running()) return;
  // The children must be listed while the daemon is alive. Once it is gone they get a new parent,
  // and a search by parent id would no longer find them.
  std::vector<pid_t> kids = descendants(daemon_.pid());
  daemon_.stop();
  for (pid_t k : kids) ::kill(k, SIGKILL);
}

// Lists the children of pid, their children and so on, without pid itself. One pass over /proc
// maps each parent to its children, then a queue walks the tree level by level. It is a snapshot:
// processes started during or after the scan may be absent.
std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  DIR *d = opendir("/proc");
  if (!d) return {};
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // /proc also holds entries such as "meminfo"; only names that are wholly numeric are
    // processes.
    if (!end || *end != '\0' || p <= 0) continue;
    const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // The process name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last ')'. For "42 (a) b) S 7" the scan reads state S and parent 7.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2)
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(p));
  }
  closedir(d);
  std::vector<pid_t> out;
  std::deque<pid_t> pending{pid};
  while (!pending.empty()) {
    pid_t p = pending.front();
    pending.pop_front();
    auto range = children.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return out;
}

// ---- messages -----------------------------------------------------------------

std::string bench_token(const std::string &id) { return "bench-token-" + id; }

// One hour from now in Unix seconds, as text because the commands carry token_time as a JSON
// string.
static std::string expiry_text() { return std::to_string(static_cast<long long>(time(nullptr)) + 3600); }

// Builds a throttle command. seq lets a receiver match the message to its send time. The token is
// inserted without JSON escaping, and the whole message has to fit into 511 characters, or
// snprintf cuts it off.
std::string motion_command(int mode, int val, const std::string &token, long seq) {
  char text[512];
  std::snprintf(text, sizeof text,
                "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"type\":1,\"mode\":%d,\"val\":%d},"
                "\"pin_setctrl\":{},\"token\":\"%s\",\"token_time\":\"%s\",\"seq\":%ld}}",
                mode, val, token.c_str(), expiry_text().c_str(), seq);
  return text;
}

// Sets a single pin. It uses another message type than motion_command() and carries no seq, so
// BareSubscriber records nothing for it.
std::string pin_command(int pin, int val, const std::string &token) {
  char text[512];
  std::snprintf(text, sizeof text,
                "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":%d,\"val\":%d},"
                "\"token\":\"%s\",\"token_time\":\"%s\"}}",
                pin, val, token.c_str(), expiry_text().c_str());
  return text;
}

const std::vector<ThrottleStep> &throttle_steps() {
  // Car 0101's throttle bands (pin 21): forward below the rest value 75,
  // backward above it; one val from each band whose value is new.
  static const std::vector<ThrottleStep> steps = {
      {1, 50, 71},  {2, 50, 76},  {1, 56, 70},  {2, 56, 77},  {1, 71, 69},  {2, 66, 78},  {1, 76, 68},
      {2, 76, 79},  {1, 101, 66}, {2, 91, 80},  {1, 111, 65}, {2, 111, 81}, {1, 121, 64}, {2, 121, 82},
      {1, 131, 62}, {2, 131, 83}, {1, 141, 60}, {2, 141, 84}, {1, 151, 59}, {2, 151, 85}, {1, 161, 58},
      {2, 161, 86}, {1, 171, 57}, {2, 171, 87}, {1, 181, 56}, {2, 181, 88}, {1, 191, 55}, {2, 191, 89},
  };
  // The steps alternate between mode 1 and mode 2 and no value occurs twice, so each step differs
  // from the one before, also when a caller wraps from the last (89) to the first (71). A new step
  // therefore asks for a write that can be told apart in the trace.
  return steps;
}

// ---- app ----------------------------------------------------------------------

namespace {
struct ConnectState {
  // -1 means that the broker hasn't answered yet; 0 is acceptance and other codes are refusals.
  int rc = -1;
};
void app_on_connect(struct mosquitto *, void *obj, int rc) { static_cast<ConnectState *>(obj)->rc = rc; }
}  // namespace

App::App() {
  // The client has no thread of its own: the network is served only while connect() or service()
  // runs the loop. If mosquitto_new fails, client_ stays null, and connect() and the destructor
  // check for that.
  library_once();
  client_ = mosquitto_new(nullptr, true, nullptr);
  if (!client_) return;
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
}

App::~App() {
  if (!client_) return;
  mosquitto_disconnect(client_);
  mosquitto_destroy(client_);
}

// Runs the client's loop by hand until the broker answers or 5 seconds have passed. Only an
// accepted login returns true.
bool App::connect(const QuietBroker &broker, const std::string &user) {
  if (!client_) return false;
  ConnectState state;
  mosquitto_user_data_set(client_, &state);
  mosquitto_connect_callback_set(client_, app_on_connect);
  mosquitto_username_pw_set(client_, user.c_str(), broker.password(user).c_str());
  if (mosquitto_connect(client_, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS) return false;
  const int64_t deadline = now_ns() + 5000000000LL;
  while (state.rc == -1 && now_ns() < deadline) mosquitto_loop(client_, 50, 1);
  // state is a local variable, so the client has to forget both the callback and the pointer
  // before service() runs the loop again.
  mosquitto_connect_callback_set(client_, nullptr);
  mosquitto_user_data_set(client_, nullptr);
  return state.rc == 0;
}

// Returns the time just before the send, so latencies include the client's own cost, or 0 if the
// library refused the message. QoS 0 means that success doesn't prove delivery.
int64_t App::publish(const std::string &topic, const std::string &payload) {
  const int64_t t = now_ns();
  int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false);
  return rc == MOSQ_ERR_SUCCESS ? t : 0;
}

// Handles what is pending without waiting. It has to be called now and then, as the keepalive
// agreed in connect() is also handled in the loop.
void App::service() { mosquitto_loop(client_, 0, 1); }

// ---- listener -----------------------------------------------------------------

Listener::Listener() {
  library_once();
  // The library hands this pointer back to the callbacks, which run on the loop thread. That is
  // why got_, acked_ and connack_ are used under mutex_, and why the object must stay at one
  // address.
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) return;
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(client_, on_message_cb);
  mosquitto_connect_callback_set(client_, on_connect_cb);
  mosquitto_subscribe_callback_set(client_, on_subscribe_cb);
}

Listener::~Listener() {
  if (!client_) return;
  // The order matters: with force set to false, mosquitto_loop_stop waits for the loop thread to
  // end, which it does after a disconnect. Only then can the client be destroyed with no callback
  // still using this object.
  mosquitto_disconnect(client_);
  if (loop_) mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void Listener::on_connect_cb(struct mosquitto *, void *self, int rc) {
  auto *l = static_cast<Listener *>(self);
  std::lock_guard<std::mutex> lock(l->mutex_);
  l->connack_ = rc;
  l->cv_.notify_all();
}

void Listener::on_subscribe_cb(struct mosquitto *, void *self, int mid, int, const int *) {
  auto *l = static_cast<Listener *>(self);
  std::lock_guard<std::mutex> lock(l->mutex_);
  // The ids are collected rather than kept as a single flag, since an acknowledgement may arrive
  // before subscribe() begins to wait, and several subscriptions may follow one another.
  l->acked_.push_back(mid);
  l->cv_.notify_all();
}

void Listener::on_message_cb(struct mosquitto *client, void *self, const struct mosquitto_message *m) {
  // Stamped before the copy, the parsing and the lock, so none of their cost counts as latency.
  const int64_t t = now_ns();
  auto *l = static_cast<Listener *>(self);
  Received r;
  r.t_ns = t;
  r.topic = m->topic ? m->topic : "";
  if (m->payload && m->payloadlen > 0) r.payload.assign(static_cast<const char *>(m->payload), m->payloadlen);
  // The server's side of the token check: the bare device-ID topic carries
  // the verification requests (and heartbeats); a request is confirmed.
  if (l->answer_ && r.topic.find('/') == std::string::npos && r.payload.find("3006") != std::string::npos) {
    // The text search above is a cheap filter that spares most messages a parse; "3006" could also
    // occur in some other field, so the parsed message type decides. The cJSON lookups accept
    // null, so a payload that doesn't parse falls through to the check below and gets no answer.
    cJSON *root = cJSON_ParseWithLength(r.payload.data(), r.payload.size());
    const cJSON *head = cJSON_GetObjectItemCaseSensitive(root, "head");
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(root, "body");
    const cJSON *only_id = cJSON_GetObjectItemCaseSensitive(body, "only_id");
    if (cJSON_IsNumber(type) && type->valueint == 3006 && cJSON_IsString(only_id)) {
      // only_id is sent back unchanged, so that the device can match the verdict to its request.
      std::string verdict = "{\"head\":{\"message_type\":2006},\"body\":{\"status\":\"1\",\"only_id\":\"" +
                            std::string(only_id->valuestring) + "\"}}";
      const std::string topic = "ser2dev/" + r.topic;
      mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(verdict.size()), verdict.data(), 0, false);
      l->answered_++;
    }
    cJSON_Delete(root);
  }
  std::lock_guard<std::mutex> lock(l->mutex_);
  l->got_.push_back(std::move(r));
}

// Starts the loop thread and waits up to 5 seconds for the broker's answer. The predicate looks at
// connack_ itself, so an answer that came before the wait isn't missed.
bool Listener::connect(const QuietBroker &broker, const std::string &user) {
  if (!client_) return false;
  mosquitto_username_pw_set(client_, user.c_str(), broker.password(user).c_str());
  if (mosquitto_connect(client_, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
  // Set as soon as the thread runs, so the destructor stops it even if the login is refused
  // afterwards.
  loop_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(5), [this] { return connack_ != -1; });
  return connack_ == 0;
}

// Returns true once the broker has acknowledged the subscription, so a message published after
// that isn't lost for coming too early. It needs the loop thread from connect(), which delivers
// the acknowledgement.
bool Listener::subscribe(const std::string &pattern) {
  int mid = 0;
  if (mosquitto_subscribe(client_, &mid, pattern.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); });
}

// Hands over what has arrived and leaves the store empty, so a message is returned once. The swap
// keeps the lock short and hardly delays the loop thread.
std::vector<Received> Listener::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Received> out;
  out.swap(got_);
  return out;
}

size_t Listener::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return got_.size();
}

namespace {

// What the child process gathers: pairs of sequence number and arrival time for topic, until a
// message on end_topic sets done. One thread uses it, so it needs no lock.
struct BareState {
  std::string topic;
  std::string end_topic;
  std::vector<std::pair<long, int64_t>> got;
  bool done = false;
  bool subscribed = false;
};

void bare_on_message(struct mosquitto *, void *obj, const struct mosquitto_message *m) {
  const int64_t t = now_ns();
  auto *st = static_cast<BareState *>(obj);
  if (!m->topic) return;
  if (st->end_topic == m->topic) {
    st->done = true;
    return;
  }
  if (st->topic != m->topic || !m->payload) return;
  const char *p = static_cast<const char *>(m->payload);
  // The payload isn't null-terminated, so the search is bounded by its length. The 6 is the length
  // of "seq": with its quotes and colon; from "seq":41}} atol reads 41 and stops at the brace.
  const char *at = static_cast<const char *>(memmem(p, m->payloadlen, "\"seq\":", 6));
  if (at) st->got.emplace_back(std::atol(at + 6), t);
}

void bare_on_subscribe(struct mosquitto *, void *obj, int, int, const int *) {
  static_cast<BareState *>(obj)->subscribed = true;
}

// The whole life of the forked child: connect, subscribe, report readiness with one byte on
// ready_fd, collect stamps, write them to out_path. It leaves through _exit, so it never returns
// into the benchmark's code and doesn't run the exit handlers inherited from it.
[[noreturn]] void bare_child(const std::string &password, int port, const std::string &topic,
                             const std::string &out_path, int ready_fd) {
  mosquitto_lib_init();
  BareState st;
  st.topic = topic;
  st.end_topic = topic + "/end";
  // Room for 65536 stamps up front, so that growing the vector doesn't disturb the timing during a
  // normal run.
  st.got.reserve(1 << 16);
  struct mosquitto *m = mosquitto_new(nullptr, true, &st);
  if (!m) _exit(2);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(m, bare_on_message);
  mosquitto_subscribe_callback_set(m, bare_on_subscribe);
  mosquitto_username_pw_set(m, "server", password.c_str());
  if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) _exit(3);
  mosquitto_subscribe(m, nullptr, topic.c_str(), 0);
  mosquitto_subscribe(m, nullptr, st.end_topic.c_str(), 0);
  const int64_t deadline = now_ns() + 5000000000LL;
  while (!st.subscribed && now_ns() < deadline) mosquitto_loop(m, 100, 1);
  // The parent is blocked on this byte, so a failed subscription is reported as well.
  char ok = st.subscribed ? 'y' : 'n';
  if (write(ready_fd, &ok, 1) != 1) _exit(4);
  close(ready_fd);
  // One blocking loop, as the daemon's MQTT thread runs it; bounded by an
  // hour in case the parent dies without the end mark.
  const int64_t give_up = now_ns() + 3600LL * 1000000000LL;
  while (!st.done && now_ns() < give_up) {
    if (mosquitto_loop(m, -1, 1) != MOSQ_ERR_SUCCESS) break;
  }
  // Written only after the last message, which keeps file output out of the measured period.
  FILE *f = std::fopen(out_path.c_str(), "w");
  if (f) {
    for (auto &g : st.got) std::fprintf(f, "%ld %lld\n", g.first, static_cast<long long>(g.second));
    std::fclose(f);
  }
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  _exit(0);
}

}  // namespace

BareSubscriber::~BareSubscriber() {
  // Reached with a live child when finish() wasn't called. The waitpid collects it so that no
  // zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

// Forks the subscriber and returns true once it is subscribed, so commands sent afterwards can be
// counted on to reach a listening client.
bool BareSubscriber::start(const QuietBroker &broker, const std::string &topic) {
  topic_ = topic;
  int fds[2];
  if (pipe(fds) != 0) return false;
  const std::string password = broker.password("server");
  const std::string out = dir_.file("stamps.txt");
  // Pending output is flushed before the fork, as the child would otherwise inherit a copy of it.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    close(fds[0]);
    bare_child(password, broker.port(), topic, out, fds[1]);
  }
  // The parent must close its write end. If the child dies before reporting, read() then returns 0
  // instead of blocking for good, and start() reports failure.
  close(fds[1]);
  char ok = 'n';
  ssize_t n = read(fds[0], &ok, 1);
  close(fds[0]);
  return n == 1 && ok == 'y';
}

// Ends the child and returns the first arrival time for each sequence number. app has to be
// connected, since it sends the end mark; without a running child the map is empty.
std::map<long, int64_t> BareSubscriber::finish(App &app) {
  std::map<long, int64_t> stamps;
  if (pid_ <= 0) return stamps;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    // The end mark goes out at QoS 0 and could be lost, so it is repeated every 50 rounds, about
    // twice a second. After 500 rounds of 10 ms, some 5 seconds, the child is killed.
    if (i % 50 == 0) app.publish(topic_ + "/end", "end");
    app.service();
    sleep_ms(10);
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // Read only after the child has been waited for, because it writes the file just before it
  // exits.
  std::istringstream in(read_file(dir_.file("stamps.txt")));
  long seq;
  long long t;
  while (in >> seq >> t)
    if (!stamps.count(seq)) stamps[seq] = t;
  return stamps;
}

bool Streamer::start(const QuietBroker &broker, const std::string &topic, const std::string &token, int rate,
                     double max_seconds) {
  // An earlier stream has to be joined first: assigning to a std::thread that is still joinable
  // would terminate the program.
  stop();
  stop_ = false;
  // Shared with the thread's lambda, which keeps the client alive after this function returns.
  auto app = std::make_shared<App>();
  if (!app->connect(broker, "app")) return false;
  thread_ = std::thread([this, app, topic, token, rate, max_seconds] {
    const auto &steps = throttle_steps();
    // rate must be above 0. At 50 per second the interval is 20,000,000 ns, and with max_seconds =
    // 2 the limit is 101 messages, as the first one goes out at time 0.
    const int64_t interval = 1000000000LL / rate;
    const long limit = static_cast<long>(max_seconds * rate) + 1;
    int64_t next = now_ns();
    for (long k = 0; k < limit && !stop_.load(); ++k) {
      sleep_until_ns(next);
      const ThrottleStep &st = steps[static_cast<size_t>(k) % steps.size()];
      if (app->publish(topic, motion_command(st.mode, st.val, token, k))) sent_++;
      if (k % 25 == 0) app->service();
      // Advances from the planned time, not from the present one, so small delays don't add up.
      // After a long stall the overdue messages go out back to back until the plan is met again.
      next += interval;
    }
  });
  return true;
}

// The thread sees the flag before its next message, so the join takes about one interval at most
// beyond a send in progress. Calling it again, or without a start, does no harm.
void Streamer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

namespace {

// Car 0101's throttle write of a probe command (mode 1, val 60) on the
// trace of whoever takes the commands on topic.
bool wait_until_traced(const std::string &topic, TraceTail &trace, const std::function<bool()> &running, App &app,
                       const std::string &token, long timeout_ms) {
  // Sends a probe every 250 ms until its effect shows in the trace. Probes are repeated because
  // one sent before the receiver has subscribed is lost.
  const int64_t deadline = now_ns() + timeout_ms * 1000000LL;
  std::vector<TraceEvent> events;
  int64_t first_send = 0;
  long seq = 0;
  while (now_ns() < deadline) {
    // Probes count down from -1 while Streamer counts up from 0, so the two can't be confused by
    // number.
    int64_t t = app.publish(topic, motion_command(1, 60, token, --seq));
    if (!first_send) first_send = t;
    sleep_ms(250);
    app.service();
    events.clear();
    trace.poll(&events);
    for (const TraceEvent &e : events) {
      // Val 60 in mode 1 lies in the band that starts at 56, whose value is 70. The time check
      // rejects a write of 70 that was traced before the first probe.
      if (e.op == 'P' && e.pin == 21 && e.value == 70 && e.t_ns >= first_send) {
        // Let the probes still on their way land, then drop them.
        sleep_ms(300);
        // This poll moves the tail past the probes' writes, so the caller's next poll doesn't
        // count them as part of the measurement.
        events.clear();
        trace.poll(&events);
        return true;
      }
    }
    // Checked after the trace, so a receiver that has ended stops the wait at once instead of
    // using up the timeout.
    if (!running()) return false;
  }
  return false;
}

}  // namespace

bool wait_until_commanded(Device &device, App &app, const std::string &token, long timeout_ms) {
  return wait_until_traced(device.app_topic(), device.trace(), [&device] { return device.running(); }, app, token,
                           timeout_ms);
}

bool wait_until_commanded(Peer &peer, App &app, const std::string &token, long timeout_ms) {
  return wait_until_traced(peer.app_topic(), peer.trace(), [&peer] { return peer.running(); }, app, token,
                           timeout_ms);
}

// ---- the peer -------------------------------------------------------------------

Peer::Peer(const QuietBroker &broker, const std::string &id)
    : broker_(broker), id_(id), tail_(dir_.file("trace.jsonl")) {}

Peer::~Peer() { stop(); }

// Launches the Python peer against the same broker. True means that the process was started, not
// that it is connected; wait_until_commanded() tells when it takes commands.
bool Peer::start() {
  static const char kPython[] = "/usr/bin/python3";  // the Debian one, which has python3-paho-mqtt
  const std::string script = std::string(CARMASTER_BENCH_DIR) + "/peer_daemon.py";
  const std::string port = std::to_string(broker_.port());
  const std::string trace = dir_.file("trace.jsonl");
  const char *argv[] = {kPython, script.c_str(), "--port", port.c_str(), "--user", "device",
                        "--id", id_.c_str(), "--trace", trace.c_str(), nullptr};
  // The password goes through the environment, never the argument vector.
  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "PEER_PASSWORD=", 14) != 0) env_text.push_back(*e);
  // The copy above leaves out an inherited PEER_PASSWORD, so the peer sees this one alone.
  env_text.push_back("PEER_PASSWORD=" + broker_.password("device"));
  // envp points into the strings of env_text, so it is filled only after the last push_back, which
  // could have moved them. env_text has to stay alive until posix_spawn returns.
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // The file is there, empty, before the peer runs, so nothing from an earlier run can be read as
  // its output.
  write_file(trace, "");
  if (posix_spawn(&pid_, kPython, nullptr, nullptr, const_cast<char **>(argv), envp.data()) != 0) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool Peer::running() { return testsupport::child_running(pid_); }

void Peer::stop() { testsupport::end_child(pid_); }

// ---- /proc --------------------------------------------------------------------

namespace {

// Reads CPU times in clock ticks from a process's or a thread's stat file. False means that the
// text was too short or had no name in parentheses, and then the outputs are untouched.
bool stat_times(const std::string &path, long long *utime, long long *stime, long long *cutime,
                long long *cstime) {
  const std::string stat = read_file(path);
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return false;
  // The text after ") " begins with field 3, so field N is f[N - 3]; utime, field 14, is f[11].
  std::istringstream in(stat.substr(close_paren + 2));
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  // Fields after the name, counted from 3 (state): utime is 14, stime 15,
  // cutime 16, cstime 17.
  if (f.size() < 15) return false;
  *utime = std::atoll(f[11].c_str());
  *stime = std::atoll(f[12].c_str());
  // Callers that sample a thread pass null for the children's times.
  if (cutime) *cutime = std::atoll(f[13].c_str());
  if (cstime) *cstime = std::atoll(f[14].c_str());
  return true;
}

// Finds "key:" at the start of a line, so the caller has to put a newline before the text for its
// first line to match. For "VmRSS" the number begins 7 characters on: newline, five letters,
// colon. A missing key gives 0.
long status_kb(const std::string &status, const char *key) {
  size_t at = status.find(std::string("\n") + key + ":");
  if (at == std::string::npos) return 0;
  return std::atol(status.c_str() + at + std::strlen(key) + 2);
}

// Takes the first match anywhere in the text. "voluntary_ctxt_switches:" is also the end of the
// nonvoluntary line, and it finds the right one because the kernel lists the voluntary count
// first.
long long status_count(const std::string &status, const char *key) {
  size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(status.c_str() + at + std::strlen(key) + 1);
}

}  // namespace

// Takes the CPU times of a process and its threads. ok stays unset if the process can't be read;
// if only the task directory can't be opened, the sample is valid but has no threads.
CpuSample cpu_sample(pid_t pid) {
  CpuSample s;
  s.t_ns = now_ns();
  const std::string base = "/proc/" + std::to_string(pid);
  if (!stat_times(base + "/stat", &s.utime, &s.stime, &s.cutime, &s.cstime)) return s;
  s.ok = true;
  DIR *d = opendir((base + "/task").c_str());
  if (!d) return s;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || tid <= 0) continue;
    const std::string tbase = base + "/task/" + e->d_name;
    ThreadCpu t;
    t.tid = static_cast<pid_t>(tid);
    long long u = 0, st = 0;
    // A thread may end between the directory read and this one; it is left out and the sample goes
    // on.
    if (!stat_times(tbase + "/stat", &u, &st, nullptr, nullptr)) continue;
    t.ticks = u + st;
    t.comm = read_file(tbase + "/comm");
    while (!t.comm.empty() && t.comm.back() == '\n') t.comm.pop_back();
    const std::string status = read_file(tbase + "/status");
    t.voluntary_switches = status_count(status, "voluntary_ctxt_switches");
    t.involuntary_switches = status_count(status, "nonvoluntary_ctxt_switches");
    s.threads.push_back(t);
  }
  closedir(d);
  // Ordered by thread id, so two samples of one process can be compared thread by thread.
  std::sort(s.threads.begin(), s.threads.end(), [](const ThreadCpu &a, const ThreadCpu &b) { return a.tid < b.tid; });
  return s;
}

// a is the earlier sample. 50 ticks over 2 seconds at 100 ticks per second give 100 * 50 / 100 / 2
// = 25 percent. The figure is relative to one core, so several busy threads can exceed 100. The
// times of child processes aren't included.
double cpu_percent(const CpuSample &a, const CpuSample &b) {
  const double ticks = static_cast<double>((b.utime + b.stime) - (a.utime + a.stime));
  const double seconds = (b.t_ns - a.t_ns) / 1e9;
  if (seconds <= 0) return 0;
  return 100.0 * ticks / static_cast<double>(clock_ticks_per_s()) / seconds;
}

MemSample mem_sample(pid_t pid) {
  MemSample m;
  const std::string base = "/proc/" + std::to_string(pid);
  // The added newline lets status_kb() match the first line too. It also means that a text shorter
  // than 2 characters stands for a status that couldn't be read.
  const std::string status = "\n" + read_file(base + "/status");
  if (status.size() < 2) return m;
  m.rss_kb = status_kb(status, "VmRSS");
  m.hwm_kb = status_kb(status, "VmHWM");
  m.anon_kb = status_kb(status, "RssAnon");
  m.file_kb = status_kb(status, "RssFile");
  m.shmem_kb = status_kb(status, "RssShmem");
  std::istringstream smaps(read_file(base + "/smaps"));
  std::string line;
  std::string path;
  // path and lib describe the mapping whose header was read last; the Rss and Pss lines that
  // follow it are credited to that mapping.
  bool lib = false;
  std::map<std::string, long> per_lib;
  while (std::getline(smaps, line)) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) {
      if (lib) {
        m.lib_rss_kb += kb;
        per_lib[path] += kb;
      }
      continue;
    }
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &kb) == 1) {
      m.pss_kb += kb;
      if (lib) m.lib_pss_kb += kb;
      continue;
    }
    if (std::sscanf(line.c_str(), "Private_Clean: %ld kB", &kb) == 1 ||
        std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &kb) == 1) {
      // Pages used by this process alone, clean or dirty: what would be freed if it ended.
      m.uss_kb += kb;
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    unsigned long lo, hi;
    char perms[8];
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3) {
      size_t slash = line.find('/');
      // An anonymous mapping or one such as [heap] has no slash, so its path is empty and it
      // doesn't count as a library.
      path = slash == std::string::npos ? "" : line.substr(slash);
      lib = path.find(".so") != std::string::npos;
    }
  }
  // A library is mapped in several pieces, which per_lib has summed by full path; the list shows
  // the file name only.
  for (auto &kv : per_lib) {
    size_t slash = kv.first.rfind('/');
    m.top_libs.emplace_back(kv.second, kv.first.substr(slash + 1));
  }
  // Sorting through reverse iterators puts the largest library first.
  std::sort(m.top_libs.rbegin(), m.top_libs.rend());
  m.ok = true;
  return m;
}

// Keeps the given number of threads busy to put load on the machine. They end by themselves after
// max_seconds, even if stop() comes late.
void LoadGenerator::start(int threads, double max_seconds) {
  stop_ = false;
  const int64_t deadline = now_ns() + static_cast<int64_t>(max_seconds * 1e9);
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, deadline] {
      // volatile forces the compiler to carry out each step; otherwise it could drop the loop, as
      // its result is never used.
      volatile double x = 1.0;
      while (!stop_.load(std::memory_order_relaxed) && now_ns() < deadline) {
        for (int k = 0; k < 200000; ++k) x = x * 1.0000001 + 0.0000001;
      }
    });
  }
}

// The threads look at the flag only between blocks of 200000 steps, so the join may take a moment.
// Clearing the list lets start() be used again.
void LoadGenerator::stop() {
  stop_ = true;
  for (auto &t : threads_) t.join();
  threads_.clear();
}

}  // namespace bench
