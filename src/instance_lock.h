// One daemon per install root: a lock on "carmaster.lock" in the root, held
// for the life of the process. Taken first thing at start-up, before the
// log, the board or the broker is touched, so a second daemon started by
// hand beside the service never drives the same outputs.
//
// Results: the InstanceLock outcome. Threads: main, first thing.
#ifndef CARMASTER_INSTANCE_LOCK_H
#define CARMASTER_INSTANCE_LOCK_H

#include <sys/types.h>

#include <string>

enum class InstanceLock {
  Taken,    // this process holds it now
  Held,     // another process holds it; *holder names it (0 if it just let go)
  Failed,   // the lock file cannot be opened or locked; errno says why
};

// Opens (creating, mode 0644) and locks the install root's lock file and
// writes this process's pid into it. The descriptor stays open, close-on-exec,
// until the process ends: the kernel releases the lock with it, also when the
// daemon is killed. Started programs do not inherit it.
InstanceLock instance_lock_take(pid_t *holder);

// "<install root>/carmaster.lock".
std::string instance_lock_path();

#endif
