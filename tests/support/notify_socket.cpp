/*
 * Binds a Unix datagram socket to a path inside the object's own temporary folder and hands out
 * one queued datagram per receive call, stamped with the monotonic clock after it was read.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

NotifySocket::NotifySocket() : path_(dir_.file("notify")) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
  if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) throw std::runtime_error("notify bind");
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

bool NotifySocket::receive(std::string *message, std::chrono::milliseconds timeout, int64_t *t_ns) {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return false;
  if (t_ns) *t_ns = monotonic_ns();
  // A datagram carries no terminating zero, so the length comes from recv.
  message->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace testsupport
