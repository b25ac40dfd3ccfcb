// Owns the install root's lock file. A POSIX record lock rather than flock:
// the kernel reports the holder's pid to the refused process (F_GETLK), so
// the message names it even when the pid text in the file is stale. Record
// locks are dropped when any descriptor of the file closes in this process:
// nothing else in the daemon opens this file.
#include "instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "settings.h"

std::string instance_lock_path() { return root_path("carmaster.lock"); }

InstanceLock instance_lock_take(pid_t *holder) {
  *holder = 0;
  int fd = open(instance_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return InstanceLock::Failed;
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) == 0) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // The pid in the file is for an operator's eyes; the lock is what counts.
    if (ftruncate(fd, 0) == 0) {
      ssize_t written = pwrite(fd, text, static_cast<size_t>(n), 0);
      (void)written;
    }
    return InstanceLock::Taken;  // fd stays open for the life of the process
  }
  const int err = errno;
  if (err != EACCES && err != EAGAIN) {
    (void)close(fd);
    errno = err;
    return InstanceLock::Failed;
  }
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) *holder = probe.l_pid;
  (void)close(fd);
  return InstanceLock::Held;
}
