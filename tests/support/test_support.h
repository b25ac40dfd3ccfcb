// Fixtures shared by the suites: a temporary install root, environment
// overrides, the fake tools' call record and the real daemon as a child
// process.
#ifndef CARMASTER_TEST_SUPPORT_H
#define CARMASTER_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "seams.h"

namespace testsupport {

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool path_exists(const std::string &path);
void remove_tree(const std::string &path);
// The daemon's own monotonic clock (seams.h), the one the board's trace
// and the daemon's intervals use.
using ::monotonic_ns;
// How often what occurs in text, occurrences not overlapping.
size_t count_of(const std::string &text, const std::string &what);

// Runs a program (by full path) with its output to /dev/null and waits;
// its exit status, or -1 when it did not start or ended by a signal. envp
// null: this process's environment.
int run_quiet(const std::vector<std::string> &argv, const std::vector<std::string> *envp = nullptr);
// A mono 16-bit PCM WAV of a 440 Hz tone, 8 kHz (a clip the real player can play).
std::string tone_wav(double seconds);
// bytes random bytes as hex text (generated passwords of the fixtures).
std::string random_hex(size_t bytes);

// Threads of this process (-1 when /proc cannot be read). The first call
// starts and ends one thread first, so that a runtime that adds a helper
// thread of its own at the first thread creation (ThreadSanitizer does) has
// done so before any count.
int thread_count();
// Waits up to five seconds for the count: a joined thread may still be listed
// for a moment while the kernel finishes its exit.
bool threads_back_to(int n);

// Polls cond every 5 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// A child process a fixture started. child_running: true while it runs;
// once it has ended it is reaped and pid becomes -1. end_child: SIGTERM,
// then SIGKILL once the grace has passed, reaped either way, pid -1.
bool child_running(pid_t &pid);
void end_child(pid_t &pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or with unset, removes) environment variables for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
  void set(const std::string &name, const std::string &value);
  void unset(const std::string &name);

 private:
  std::map<std::string, std::pair<bool, std::string>> saved_;
  void remember(const std::string &name);
};

struct FakeCall {
  std::string tool;
  std::vector<std::string> argv;
  int64_t t_ns = 0;
};

// A temporary install root for in-process tests: CARMASTER_ROOT points at it,
// the fake tools come first on PATH, the settings are re-read. The fake tools'
// scenario folder is <root>/fake.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  const std::string &path() const { return dir_.path(); }
  std::string file(const std::string &rel) const { return dir_.file(rel); }
  std::string fake_dir() const { return dir_.file("fake"); }
  // Scenario of a fake tool: what it prints and its exit status.
  void fake_answer(const std::string &tool, const std::string &out, int rc = 0);
  // Scenario as a bash script run with the tool's arguments.
  void fake_script(const std::string &tool, const std::string &bash);
  // Writes the built-in log configuration and opens the daemon's log in
  // this root (closed again by the destructor); log_text() reads it.
  void open_log();
  std::string log_text() const;
  std::vector<FakeCall> fake_calls() const;
  std::vector<FakeCall> fake_calls(const std::string &tool) const;
  ScopedEnv &env() { return *env_; }

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  bool log_open_ = false;
};

std::vector<FakeCall> parse_fake_calls(const std::string &jsonl);

struct TraceEvent {
  int64_t t_ns = 0;
  std::string op;
  int pin = 0;
  int value = 0;
};
std::vector<TraceEvent> parse_trace(const std::string &jsonl);

// The real carmaster binary, started with PATH holding only the fake tools,
// CARMASTER_ROOT at a temporary root, the pauses scaled down, the simulated
// board selected (CARMASTER_BOARD=sim) and the GPIO trace written to
// <root>/trace.jsonl.
class Daemon {
 public:
  explicit Daemon(const std::string &root);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  void setenv(const std::string &name, const std::string &value) { env_[name] = value; }
  void unsetenv(const std::string &name) { env_.erase(name); }
  // Starts the binary with these arguments after its name (none: the daemon).
  void start(const std::vector<std::string> &args = {});
  bool running();
  // Waits for the exit; the raw wait status, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout);
  void stop();  // SIGTERM, then SIGKILL after 3 s
  void kill_now();
  pid_t pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  // What this run added to the log (a second start in the same root does
  // not see the first run's lines).
  std::string log_text() const;
  std::vector<TraceEvent> trace() const;
  std::string trace_path() const { return root_ + "/trace.jsonl"; }
  bool wait_for_log(const std::string &text, std::chrono::milliseconds timeout) const;
  bool wait_for_stderr(const std::string &text, std::chrono::milliseconds timeout) const;

 private:
  std::string root_;
  TempDir output_dir_;  // standard output and error, outside the root
  std::string out_path_, err_path_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  size_t log_offset_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace testsupport

#endif
