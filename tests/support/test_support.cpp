/*
 * Supplies the suites with temporary folders, reversible environment changes, child process
 * control and parsers for line-wise JSON records. In-process tests go through TestRoot, which
 * points this process's environment at a fresh folder and reloads the settings; tests of the real
 * binary go through Daemon, which builds a separate environment, spawns the child and observes it
 * through the files it writes. Timed waits are built on wait_until, which polls a condition. Once
 * a child has been reaped its pid is marked as gone, so that no later call signals a number the
 * kernel may have given to another process.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log.h"
#include "settings.h"

namespace testsupport {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool path_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path) {
  // An empty path or the root folder is refused, because the removal below is recursive and
  // forced.
  if (path.empty() || path == "/") return;
  pid_t pid;
  // The full path matters: PATH may hold nothing but the fake tools at this point. The "--" keeps
  // a path that starts with a dash from being read as an option.
  const char *argv[] = {"/bin/rm", "-rf", "--", path.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/rm", nullptr, nullptr, const_cast<char **>(argv), environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
}

int run_quiet(const std::vector<std::string> &argv, const std::vector<std::string> *envp) {
  // The pointers refer to the caller's strings, which outlive the spawn. Both arrays need the
  // closing null pointer that posix_spawn expects.
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  if (envp) {
    for (auto &e : *envp) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A normal exit gives its code, so exit 3 returns 3; death by a signal has no exit code and
  // becomes -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tone_wav(double seconds) {
  const uint32_t rate = 8000;
  // The fraction of a sample is dropped: 0.5 s gives 4000 samples and so 8000 data bytes.
  const uint32_t samples = static_cast<uint32_t>(seconds * rate);
  std::string data;
  for (uint32_t i = 0; i < samples; ++i) {
    int16_t v = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    data.append(reinterpret_cast<const char *>(&v), 2);
  }
  // The bytes are copied in host order, which matches the little-endian WAV format on
  // little-endian machines.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); };
  // The RIFF size counts what follows it: 4 bytes for "WAVE", 24 for the fmt chunk and 8 for the
  // data chunk's header make 36, so 8000 data bytes give 8036.
  return "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) +
         u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" +
         u32(static_cast<uint32_t>(data.size())) + data;
}

std::string random_hex(size_t bytes) {
  std::string out;
  FILE *f = std::fopen("/dev/urandom", "rb");
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char c = 0;
    // Without a readable /dev/urandom the byte comes from rand(), so the text has two digits per
    // requested byte in either case.
    if (!f || std::fread(&c, 1, 1, f) != 1) c = static_cast<unsigned char>(std::rand());
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  if (f) std::fclose(f);
  return out;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes behind the whole match, so "aa" is found twice in "aaaa", not three times.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

bool child_running(pid_t &pid) {
  if (pid <= 0) return false;
  int status;
  // With WNOHANG waitpid returns 0 while the child is alive and its pid once it has ended; that
  // second answer also reaps it.
  if (waitpid(pid, &status, WNOHANG) != pid) return true;
  // The pid is free for reuse after the reaping. With -1 stored, further calls stop at the first
  // check.
  pid = -1;
  return false;
}

void end_child(pid_t &pid, std::chrono::milliseconds grace) {
  if (!child_running(pid)) return;
  (void)::kill(pid, SIGTERM);
  // The polled condition does the reaping itself and sets pid to -1, so nothing is left to do when
  // it succeeds within the grace.
  if (wait_until([&pid] { return !child_running(pid); }, grace)) return;
  (void)::kill(pid, SIGKILL);
  int status;
  (void)waitpid(pid, &status, 0);
  pid = -1;
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a zero timeout,
    // and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int thread_count() {
  // A function-local static is initialised once, so only the first call pays for the extra thread.
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  int n = 0;
  // The folder has one entry per thread, named by its number; the names starting with a dot are
  // "." and "..".
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.') n++;
  closedir(dir);
  return n;
}

bool threads_back_to(int n) {
  return wait_until([n] { return thread_count() == n; }, std::chrono::milliseconds(5000));
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/carmaster-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

void ScopedEnv::remember(const std::string &name) {
  // Only the first change of a name records the old value. After set("A", "1") and set("A", "2")
  // the destructor still brings back what was there before both.
  if (saved_.count(name)) return;
  const char *old = std::getenv(name.c_str());
  // The flag keeps a variable that was unset apart from one that was set to an empty string.
  saved_[name] = {old != nullptr, old ? old : ""};
}

void ScopedEnv::set(const std::string &name, const std::string &value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string &name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto &kv : saved_) {
    if (kv.second.first)
      ::setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
    else
      ::unsetenv(kv.first.c_str());
  }
}

TestRoot::TestRoot() : env_(new ScopedEnv) {
  // The folder must exist before fake_answer or fake_script writes into it, since write_file
  // creates no folders.
  mkdir(fake_dir().c_str(), 0755);
  env_->set("CARMASTER_ROOT", path());
  env_->set("CARMASTER_FAKE_DIR", fake_dir());
  env_->set("PATH", CARMASTER_FAKEBIN);
  env_->set("CARMASTER_PAUSE_SCALE", "0.001");
  // The reload comes last so that it runs with the whole environment above in place.
  settings_reload();
}

void TestRoot::open_log() {
  FILE *saved = stdout;
  // logconf_create reports on standard output; keep test output clean.
  fflush(stdout);
  // The redirection works on the descriptor, so it also covers output that bypasses the stdout
  // stream. The duplicate keeps the real target for the way back.
  int fd = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  int rc = logconf_create();
  // Text still buffered must leave while the descriptor points to /dev/null; flushed later it
  // would show up in the test output.
  fflush(saved);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  close(null_fd);
  if (rc != 0 || logprject_Init() != 0) throw std::runtime_error("cannot open the test log");
  log_open_ = true;
}

std::string TestRoot::log_text() const { return read_file(file("log/log.log")); }

TestRoot::~TestRoot() {
  // The log is closed while its folder still exists: dir_ is destroyed, and the tree removed, only
  // after this body has run.
  if (log_open_) my_log_close();
  // Restore the environment first so the reload sees the old values.
  env_.reset();
  settings_reload();
}

void TestRoot::fake_answer(const std::string &tool, const std::string &out, int rc) {
  write_file(fake_dir() + "/" + tool + ".out", out);
  write_file(fake_dir() + "/" + tool + ".rc", std::to_string(rc));
}

void TestRoot::fake_script(const std::string &tool, const std::string &bash) {
  write_file(fake_dir() + "/" + tool + ".sh", bash);
}

// Reads one JSON object per line. A line that does not parse is skipped, while a missing or
// mistyped field leaves its default, so a call without "t" is still listed with t_ns 0. Entries of
// argv that are not strings are left out.
std::vector<FakeCall> parse_fake_calls(const std::string &jsonl) {
  std::vector<FakeCall> calls;
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(line.c_str()), cJSON_Delete);
    if (!j) continue;
    FakeCall c;
    const cJSON *tool = cJSON_GetObjectItemCaseSensitive(j.get(), "tool");
    if (cJSON_IsString(tool)) c.tool = tool->valuestring;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(j.get(), "t");
    // The number is taken from valuedouble because valueint is an int and too narrow for
    // nanoseconds. A double holds whole numbers exactly up to 2^53, about 104 days in nanoseconds.
    if (cJSON_IsNumber(t)) c.t_ns = static_cast<int64_t>(t->valuedouble);
    const cJSON *arg = nullptr;
    cJSON_ArrayForEach(arg, cJSON_GetObjectItemCaseSensitive(j.get(), "argv")) {
      if (cJSON_IsString(arg)) c.argv.push_back(arg->valuestring);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<FakeCall> TestRoot::fake_calls() const {
  return parse_fake_calls(read_file(fake_dir() + "/calls.jsonl"));
}

std::vector<FakeCall> TestRoot::fake_calls(const std::string &tool) const {
  std::vector<FakeCall> out;
  for (auto &c : fake_calls())
    if (c.tool == tool) out.push_back(c);
  return out;
}

// Stricter than parse_fake_calls: an event needs a numeric "t" and a string "op" or it is dropped,
// while "pin" and "value" fall back to 0. A last line that is only half written while the daemon
// runs fails to parse and is skipped, so the trace can be read at any time.
std::vector<TraceEvent> parse_trace(const std::string &jsonl) {
  std::vector<TraceEvent> events;
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(line.c_str()), cJSON_Delete);
    if (!j) continue;
    TraceEvent e;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(j.get(), "t");
    const cJSON *op = cJSON_GetObjectItemCaseSensitive(j.get(), "op");
    const cJSON *pin = cJSON_GetObjectItemCaseSensitive(j.get(), "pin");
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(j.get(), "value");
    if (!cJSON_IsNumber(t) || !cJSON_IsString(op)) continue;
    e.t_ns = static_cast<int64_t>(t->valuedouble);
    e.op = op->valuestring;
    e.pin = cJSON_IsNumber(pin) ? pin->valueint : 0;
    e.value = cJSON_IsNumber(value) ? value->valueint : 0;
    events.push_back(e);
  }
  return events;
}

Daemon::Daemon(const std::string &root) : root_(root) {
  out_path_ = output_dir_.file("stdout");
  err_path_ = output_dir_.file("stderr");
  // The child gets only what is in env_, not this process's environment. Anything else a test
  // wants it to see must be added with setenv before start.
  env_["PATH"] = CARMASTER_FAKEBIN;
  env_["CARMASTER_ROOT"] = root_;
  env_["CARMASTER_FAKE_DIR"] = root_ + "/fake";
  env_["CARMASTER_PAUSE_SCALE"] = "0.01";
  env_["CARMASTER_SIM_TRACE"] = trace_path();
  // The daemon's default is the board's own library; tests run on the simulated board.
  env_["CARMASTER_BOARD"] = "sim";
  // Keep sanitizer reports of the child visible and fatal in sanitizer builds.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "LANG"}) {
    const char *v = std::getenv(name);
    if (v) env_[name] = v;
  }
}

Daemon::~Daemon() {
  // A child still running at the end of a test is killed and reaped here, so it does not outlive
  // its fixture.
  if (pid_ > 0 && !reaped_) kill_now();
}

void Daemon::start(const std::vector<std::string> &args) {
  // Measured before the spawn, so that everything the new process logs lies behind the offset.
  log_offset_ = read_file(root_ + "/log/log.log").size();
  std::vector<std::string> env_strings;
  for (auto &kv : env_) env_strings.push_back(kv.first + "=" + kv.second);
  // Pointers are collected only after env_strings is complete; a growing vector moves its strings
  // and would leave earlier pointers dangling.
  std::vector<char *> envp;
  for (auto &s : env_strings) envp.push_back(const_cast<char *>(s.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both output files are truncated at each start, so they hold the latest run only, whereas the
  // log file is kept and cut by log_offset_.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> argv{const_cast<char *>(CARMASTER_BINARY)};
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, CARMASTER_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the daemon");
  reaped_ = false;
}

bool Daemon::running() {
  // An exit status can be fetched only once. After that reaped_ answers for the child and status_
  // keeps the result for wait_exit.
  if (pid_ <= 0 || reaped_) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

int Daemon::wait_exit(std::chrono::milliseconds timeout) {
  if (!wait_until([this] { return !running(); }, timeout)) return -1;
  // This is the undecoded wait status: on Linux an exit with code 3 arrives as 768 and a death by
  // SIGTERM as 15, so callers need WIFEXITED and its relatives.
  return status_;
}

void Daemon::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(std::chrono::milliseconds(3000)) == -1) kill_now();
}

void Daemon::kill_now() {
  // This check also reaps a child that has just ended, so the signal goes only to a pid that is
  // still ours.
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status;
  // SIGKILL cannot be caught or ignored, so this wait needs no timeout.
  waitpid(pid_, &status, 0);
  reaped_ = true;
  status_ = status;
}

std::string Daemon::stdout_text() const { return read_file(out_path_); }
std::string Daemon::stderr_text() const { return read_file(err_path_); }
std::string Daemon::log_text() const {
  const std::string all = read_file(root_ + "/log/log.log");
  // A log now shorter than the offset was replaced or cut since the start, so the offset means
  // nothing and the whole text is returned.
  return all.size() >= log_offset_ ? all.substr(log_offset_) : all;
}
std::vector<TraceEvent> Daemon::trace() const { return parse_trace(read_file(trace_path())); }

bool Daemon::wait_for_log(const std::string &text, std::chrono::milliseconds timeout) const {
  // The file is read again at each poll, and the match may already be there before the call. Only
  // text added since the last start counts.
  return wait_until([&] { return log_text().find(text) != std::string::npos; }, timeout);
}

bool Daemon::wait_for_stderr(const std::string &text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout);
}

}  // namespace testsupport
