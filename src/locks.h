// The daemon's locks in a form the compiler can check. Mutex wraps
// std::mutex and carries clang's capability attribute; MutexLock holds one
// for a scope; UniqueLock holds one that a condition wait may release and
// take again (wait with std::condition_variable_any). Shared state says
// which lock guards it with GUARDED_BY, and a function that expects its
// caller to hold one says REQUIRES. scripts/test runs clang with
// -Wthread-safety -Werror over src/, so an access without its lock does not
// build there; under GCC the annotations are empty.
//
// Results: none. Threads: any; that is the point.
#ifndef CARMASTER_LOCKS_H
#define CARMASTER_LOCKS_H

#include <mutex>

#if defined(__clang__)
#define CM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CM_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex &m_;
};

// For condition waits: std::condition_variable_any releases it while it
// waits and takes it again before it returns. Callers loop on their
// condition themselves (while (!ready) cv.wait(lock);), so the analysis
// sees every read of the guarded state under the lock.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) m_.unlock();
  }
  UniqueLock(const UniqueLock &) = delete;
  UniqueLock &operator=(const UniqueLock &) = delete;
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }

 private:
  Mutex &m_;
  bool held_ = true;
};

#endif
