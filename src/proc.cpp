// Starting external programs (see proc.h). posix_spawnp keeps it safe to
// call from any thread of the daemon: nothing runs between fork and exec.
#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "seams.h"

// Starts programs in three ways that share one pattern: build a null-closed argument array, apply
// the signal settings of SpawnAttr, spawn, then either wait for the child or hand back its pid.
// Output is captured by putting the child's standard output on a pipe. When seams holds a
// replacement for a call, that replacement does the work and its result is returned unchanged.
extern char **environ;

namespace {

// The pointers lead into argv's own strings, so argv must outlive the result and stay unchanged
// while it is used.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
  std::vector<char *> v;
  v.reserve(argv.size() + 1);
  for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// The daemon blocks SIGTERM and SIGINT in all its threads (they are taken
// by its stop thread); a started program must get them back, or it could
// not be stopped (a browser that pkill cannot end).
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    (void)posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    // An ignored signal stays ignored across exec; with the default restored, a child writing to a
    // closed pipe is ended by SIGPIPE.
    sigaddset(&defaults, SIGPIPE);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setsigdefault(&attr, &defaults);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// On Linux, exit code 3 arrives as raw status 768 and gives 3; a program killed by SIGKILL (9)
// gives 137.
int exit_code_of(int wait_status) {
  if (wait_status < 0) return 127;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

int run_program(const std::vector<std::string> &argv) {
  if (seams.run_program) return seams.run_program(argv);
  if (argv.empty()) return -1;
  std::vector<char *> args = c_argv(argv);
  pid_t pid;
  SpawnAttr attr;
  if (posix_spawnp(&pid, args[0], nullptr, &attr.attr, args.data(), environ) != 0) return -1;
  return wait_child(pid);
}

int run_program_output(const std::vector<std::string> &argv, std::string *out, size_t max_bytes,
                       bool with_stderr) {
  out->clear();
  if (seams.run_program_output) return seams.run_program_output(argv, out, max_bytes, with_stderr);
  if (argv.empty()) return -1;
  int fds[2];
  // Close-on-exec keeps both ends out of children that other threads start meanwhile; the copy
  // dup2 makes in this child does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char *> args = c_argv(argv);
  pid_t pid;
  SpawnAttr attr;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  (void)close(fds[1]);
  if (rc != 0) {
    (void)close(fds[0]);
    return -1;
  }
  char buf[4096];
  // End of file comes only when every write end is closed, hence the parent closed its own above.
  // A grandchild that keeps the output open prolongs this loop.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With max_bytes 10 and 8 bytes held, a read of 5 appends 2. Later reads append nothing but go
    // on, so the child never blocks on a full pipe.
    size_t room = max_bytes > out->size() ? max_bytes - out->size() : 0;
    out->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  (void)close(fds[0]);
  return wait_child(pid);
}

pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                    int *out_fd) {
  if (out_fd) *out_fd = -1;
  if (seams.start_program) return seams.start_program(argv, extra_env, out_fd);
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // The child's environment: the daemon's, less every name extra_env sets,
  // then extra_env itself.
  std::vector<char *> envp;
  for (char **e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const std::string &x : extra_env) {
      size_t eq = x.find('=');
      if (eq == std::string::npos) continue;
      // The '=' is part of the comparison: "PATH=/x" compares five characters, so it replaces PATH
      // but not PATHEXT.
      if (std::strncmp(*e, x.c_str(), eq + 1) == 0) {
        replaced = true;
        break;
      }
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string &x : extra_env) envp.push_back(const_cast<char *>(x.c_str()));
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (out_fd && pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char *> args = c_argv(argv);
  pid_t pid;
  SpawnAttr attr;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr.attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd) close(fds[1]);
  if (rc != 0) {
    if (out_fd) close(fds[0]);
    // posix_spawnp returns its error rather than setting errno; it is stored after the closes,
    // which could overwrite errno.
    errno = rc;
    return -1;
  }
  if (out_fd) *out_fd = fds[0];
  return pid;
}
