// Pieces every benchmark shares: a quiet local broker, simulated devices
// (the real daemon in a temporary install root on the simulated board), the
// app and server sides over libmosquitto, the GPIO trace as the device's
// clock of record, /proc readings of processor time and memory, a bounded
// load generator, and the result file each benchmark writes.
//
// Times are CLOCK_MONOTONIC nanoseconds throughout: the simulated board
// stamps every trace line with that clock, so a publish stamped here and a
// PWM write stamped in the daemon are on one time line.
//
// Threads: a Listener's callbacks run on its libmosquitto network thread and
// touch only the Listener's own state under its mutex; App is used from one
// thread (it runs no network thread of its own, so a publish goes to the
// socket at once). Everything else is used from the benchmark's main thread.
#ifndef CARMASTER_BENCH_COMMON_H
#define CARMASTER_BENCH_COMMON_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

struct mosquitto;
struct mosquitto_message;
struct cJSON;

namespace bench {

int64_t now_ns();
void sleep_until_ns(int64_t t_ns);
std::string machine_text();  // processor, cores, kernel
std::string date_text();     // UTC, ISO 8601
long clock_ticks_per_s();

// ---- statistics -------------------------------------------------------

struct Stats {
  size_t n = 0;
  double min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};
Stats stats_of(std::vector<double> values);
std::string fmt(double v, int decimals = 2);

// ---- command line -----------------------------------------------------

// --name value and --flag arguments.
class Args {
 public:
  Args(int argc, char **argv);
  bool flag(const std::string &name) const;
  std::string text(const std::string &name, const std::string &fallback) const;
  long number(const std::string &name, long fallback) const;
  double real(const std::string &name, double fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

// ---- result file --------------------------------------------------------

// Rows of the performance table: what was measured, the figure, its target
// and whether the target is met. Written as JSON to --out (bench/report.py
// puts it into docs/performance.md) and printed as a table.
class Report {
 public:
  explicit Report(const std::string &benchmark);
  ~Report();
  // met: 1 met, 0 missed, -1 no target.
  void row(const std::string &figure, const std::string &value, const std::string &target = "", int met = -1);
  void note(const std::string &text);
  void set_parameters(const std::string &text);
  bool write(const std::string &path);
  void print() const;

 private:
  cJSON *root_;
  cJSON *rows_;
  cJSON *notes_;
  std::string name_;
};

// ---- broker -------------------------------------------------------------

// mosquitto on 127.0.0.1 and a free port, with a password file, TCP_NODELAY
// and only errors and warnings logged: a broker that logs every message
// would add its own file writes to both hops under comparison.
class QuietBroker {
 public:
  QuietBroker();
  ~QuietBroker();
  QuietBroker(const QuietBroker &) = delete;
  QuietBroker &operator=(const QuietBroker &) = delete;
  bool start();
  void stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string &password(const std::string &user) const;
  void configure(testsupport::Daemon &daemon, const std::string &user = "device", int port = 0) const;

 private:
  testsupport::TempDir dir_;
  std::map<std::string, std::string> users_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// ---- simulated device -------------------------------------------------------

// Sensor inputs of the simulated board.
enum class Sensors {
  Healthy,      // INA226 reads 12 V, 0.5 A
  AdcFallback,  // INA226 reads 0 V, so every heartbeat takes the ADS1115
};

// One parsed trace line.
struct TraceEvent {
  int64_t t_ns = 0;
  char op = '?';  // 'P' pwmWrite, 'S' softPwmWrite, 'D' digitalWrite, 'M' pinMode, 'o' other
  int pin = 0;
  long value = 0;
};

// Reads the trace file as it grows; only whole lines are taken.
class TraceTail {
 public:
  explicit TraceTail(const std::string &path) : path_(path) {}
  // Appends the events written since the last call.
  size_t poll(std::vector<TraceEvent> *out);

 private:
  std::string path_;
  off_t offset_ = 0;
  std::string partial_;
};

struct DeviceOptions {
  std::string id;                 // 14 characters, model code in 3-6
  Sensors sensors = Sensors::Healthy;
  std::string pause_scale = "0.01";
  int broker_port = 0;            // 0: the broker's own port
  bool browser_stays_open = true; // the fake browser stays up like a real one
  // Empty: the daemon writes its built-in log configuration (every level).
  // A zlog level ("INFO"): the same configuration with the rule at that
  // level, as an operator would edit it; for telling logging cost apart.
  std::string log_level;
  // The simulated board's in-memory record of calls: nobody reads it in a
  // daemon process, so it is off ("0") and the daemon's figures are its own.
  std::string sim_event_limit = "0";
  // Trace the bit-banged bus pins too (CARMASTER_SIM_TRACE_BUS=1).
  bool trace_bus = false;
};

// The real daemon in its own install root: ID file, version file, CPU
// temperature file, sensor inputs, fake tools only on PATH.
class Device {
 public:
  Device(const QuietBroker &broker, const DeviceOptions &options);
  ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  void start();
  // Ends the daemon and every process it started (the fake browser).
  void stop();
  bool running() { return daemon_.running(); }
  pid_t pid() const { return daemon_.pid(); }
  int64_t started_ns() const { return started_ns_; }
  const std::string &id() const { return options_.id; }
  std::string root() const { return root_.path(); }
  std::string trace_path() const { return daemon_.trace_path(); }
  std::string log_text() const { return daemon_.log_text(); }
  testsupport::Daemon &daemon() { return daemon_; }
  TraceTail &trace() { return tail_; }

  std::string app_topic() const { return "app2dev/" + options_.id; }
  std::string server_topic() const { return "ser2dev/" + options_.id; }

 private:
  DeviceOptions options_;
  testsupport::TempDir root_;
  testsupport::Daemon daemon_;
  TraceTail tail_;
  int64_t started_ns_ = 0;
};

// Every process below pid (children, their children...).
std::vector<pid_t> descendants(pid_t pid);

// ---- app and server sides ---------------------------------------------------

// Motion command (type 3) for car 0101's throttle: mode 1 or 2 with val.
std::string motion_command(int mode, int val, const std::string &token, long seq);
// Pin command (type 4).
std::string pin_command(int pin, int val, const std::string &token);
// A token that expires an hour from now, and its expiry text.
std::string bench_token(const std::string &id);

// The 28 throttle commands of car 0101 whose PWM values differ from each
// other and from the rest value 75: a run cycles through them so that each
// trace write names the command that caused it.
struct ThrottleStep {
  int mode;
  int val;
  int duty;
};
const std::vector<ThrottleStep> &throttle_steps();

// A client that publishes from the calling thread without a network thread
// of its own: mosquitto_publish then writes to the socket at once, so the
// stamp taken just before it is the moment the message leaves.
class App {
 public:
  App();
  ~App();
  App(const App &) = delete;
  App &operator=(const App &) = delete;
  bool connect(const QuietBroker &broker, const std::string &user);
  // Stamps and publishes; returns the stamp (0 when the library refused).
  int64_t publish(const std::string &topic, const std::string &payload);
  // Lets the library read and answer what the broker sent (pings).
  void service();

 private:
  struct mosquitto *client_ = nullptr;
};

struct Received {
  std::string topic;
  std::string payload;
  int64_t t_ns;
};

// A subscriber on its own network thread that keeps every message and,
// when answer_verification is set, answers each 3006 verification request
// with a confirming 2006 verdict on ser2dev/<id>, as the server does.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  bool connect(const QuietBroker &broker, const std::string &user);
  bool subscribe(const std::string &pattern);
  void answer_verification(bool on) { answer_ = on; }
  // Everything received since the last take(), oldest first.
  std::vector<Received> take();
  size_t count() const;
  size_t verifications_answered() const { return answered_.load(); }

 private:
  static void on_message_cb(struct mosquitto *, void *self, const struct mosquitto_message *m);
  static void on_connect_cb(struct mosquitto *, void *self, int rc);
  static void on_subscribe_cb(struct mosquitto *, void *self, int mid, int, const int *);
  struct mosquitto *client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  std::vector<int> acked_;
  int connack_ = -1;
  bool answer_ = false;
  std::atomic<size_t> answered_{0};
  bool loop_ = false;
};

// The reference hop: a plain libmosquitto subscriber in a process of its
// own, its one thread blocked in the library's network loop as the daemon's
// MQTT thread is. It stamps every message on `topic` at arrival (the "seq"
// member of the payload names it) and hands the stamps over at finish().
// start() forks, so call it before this process starts any thread.
class BareSubscriber {
 public:
  ~BareSubscriber();
  bool start(const QuietBroker &broker, const std::string &topic);
  // Publishes the end mark, waits for the child and reads its stamps:
  // seq -> arrival.
  std::map<long, int64_t> finish(App &app);
  pid_t pid() const { return pid_; }

 private:
  testsupport::TempDir dir_;
  std::string topic_;
  pid_t pid_ = -1;
};

// Publishes car 0101 throttle commands at a fixed rate from a thread and
// client of its own, until stop() or max_seconds.
class Streamer {
 public:
  ~Streamer() { stop(); }
  bool start(const QuietBroker &broker, const std::string &topic, const std::string &token, int rate,
             double max_seconds);
  void stop();
  long sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// The peer (bench/peer_daemon.py): what a hobbyist would write in the
// daemon's place, a minimal Python daemon with paho-mqtt that takes the same
// type-3 command, checks the token's expiry and writes the same PWM value to
// a trace of the same format. A second reference beside the bare hop.
class Peer {
 public:
  Peer(const QuietBroker &broker, const std::string &id);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  // False when it cannot start (python3-paho-mqtt missing: scripts/setup).
  bool start();
  void stop();
  bool running();
  pid_t pid() const { return pid_; }
  std::string app_topic() const { return "app2dev/" + id_; }
  TraceTail &trace() { return tail_; }

 private:
  const QuietBroker &broker_;
  std::string id_;
  testsupport::TempDir dir_;
  TraceTail tail_;
  pid_t pid_ = -1;
};

// Waits until the device executes motion commands: sends one every 250 ms
// (they are dropped for the first seconds after start) until its throttle
// write shows in the trace. Returns false after timeout_ms.
bool wait_until_commanded(Device &device, App &app, const std::string &token, long timeout_ms);
bool wait_until_commanded(Peer &peer, App &app, const std::string &token, long timeout_ms);

// ---- /proc --------------------------------------------------------------------

struct ThreadCpu {
  pid_t tid = 0;
  std::string comm;
  long long ticks = 0;  // user + system
  long long voluntary_switches = 0;
  long long involuntary_switches = 0;
};

struct CpuSample {
  int64_t t_ns = 0;
  long long utime = 0, stime = 0;    // the process's own threads
  long long cutime = 0, cstime = 0;  // children it waited for
  std::vector<ThreadCpu> threads;    // sorted by tid (creation order)
  bool ok = false;
};
CpuSample cpu_sample(pid_t pid);
// Processor use between two samples as percent of one core.
double cpu_percent(const CpuSample &a, const CpuSample &b);

struct MemSample {
  long rss_kb = 0, hwm_kb = 0, anon_kb = 0, file_kb = 0, shmem_kb = 0;
  long lib_rss_kb = 0;  // resident pages of mapped shared libraries
  long lib_pss_kb = 0;  // their proportional share
  long pss_kb = 0;      // the whole process's proportional share
  long uss_kb = 0;      // pages no other process maps (private clean + dirty)
  std::vector<std::pair<long, std::string>> top_libs;  // resident kB, name; largest first
  bool ok = false;
};
MemSample mem_sample(pid_t pid);

// Keeps threads cores busy (plain arithmetic, normal priority) until stop()
// or max_seconds, whichever comes first.
class LoadGenerator {
 public:
  void start(int threads, double max_seconds);
  void stop();
  ~LoadGenerator() { stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace bench

#endif
