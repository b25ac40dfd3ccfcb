// A datagram socket standing in for systemd's notification socket: bound to
// a path in its own temporary folder, for NOTIFY_SOCKET.
#ifndef CARMASTER_NOTIFY_SOCKET_H
#define CARMASTER_NOTIFY_SOCKET_H

#include <chrono>
#include <cstdint>
#include <string>

#include "test_support.h"

namespace testsupport {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;
  const std::string &path() const { return path_; }
  // The next message, waiting at most timeout; false when none came. With a
  // zero timeout only what is already queued counts.
  bool receive(std::string *message, std::chrono::milliseconds timeout, int64_t *t_ns = nullptr);

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace testsupport

#endif
