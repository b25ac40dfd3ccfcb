// The daemon's messages to systemd: each call is one datagram with the
// protocol's text on the socket NOTIFY_SOCKET names, and nothing at all
// when the variable is unset (the daemon outside systemd).
#include <gtest/gtest.h>

#include <chrono>

#include "notify_socket.h"
#include "service_notify.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

TEST(ServiceNotify, EachCallSendsItsMessageOnlyWhileASocketIsNamed) {
  NotifySocket sock;
  ScopedEnv env;
  env.set("NOTIFY_SOCKET", sock.path());
  const struct {
    void (*call)();
    const char *text;
  } cases[] = {{service_notify_ready, "READY=1"},
               {service_notify_watchdog, "WATCHDOG=1"},
               {service_notify_stopping, "STOPPING=1"}};
  for (const auto &c : cases) {
    c.call();
    std::string got;
    // A datagram on a local socket is queued by the time the send returns.
    ASSERT_TRUE(sock.receive(&got, milliseconds(0))) << c.text;
    EXPECT_EQ(got, c.text);
  }
  // Without the variable the same calls reach no socket, also the one
  // they reached a moment ago.
  env.unset("NOTIFY_SOCKET");
  for (const auto &c : cases) c.call();
  std::string extra;
  EXPECT_FALSE(sock.receive(&extra, milliseconds(0))) << extra;
}
