// ctest-labels: threads e2e
// The real binary under a stand-in for systemd's notification socket:
// READY=1 once start-up has run through to the threads, then WATCHDOG=1 on
// every tick of the motion watchdog (100 ms), and STOPPING=1 on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "notify_socket.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

TEST(NotifyE2E, ReadyAfterStartUpThenAWatchdogPingEveryTick) {
  NotifySocket sock;
  TempDir root;
  write_file(root.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  Daemon d(root.path());
  d.setenv("NOTIFY_SOCKET", sock.path());
  d.start();
  std::string msg;
  ASSERT_TRUE(sock.receive(&msg, milliseconds(10000))) << d.stderr_text();
  EXPECT_EQ(msg, "READY=1");
  // Ready means the start-up sequence is through: its last log line is in.
  EXPECT_NE(d.log_text().find("程序初始化成功"), std::string::npos);

  // Pings queued while this thread looked at the log would arrive in a
  // burst: measure from the first one that comes after a wait.
  while (sock.receive(&msg, milliseconds(0))) ASSERT_EQ(msg, "WATCHDOG=1");
  const int pings = 20;
  int64_t first = 0, last = 0;
  for (int i = 0; i < pings; i++) {
    int64_t t = 0;
    ASSERT_TRUE(sock.receive(&msg, milliseconds(2000), &t)) << "ping " << i;
    ASSERT_EQ(msg, "WATCHDOG=1");
    if (i == 0) first = t;
    last = t;
  }
  const double period_ms = (last - first) / 1e6 / (pings - 1);
  // 100 ms, with room for a loaded machine; far from the 5 ms counter tick
  // and the 3 s heartbeat.
  EXPECT_GT(period_ms, 70) << "pings faster than the watchdog ticks";
  EXPECT_LT(period_ms, 200) << "pings slower than the watchdog ticks";

  kill(d.pid(), SIGTERM);
  // Pings already queued come first.
  bool stopping = false;
  while (!stopping && sock.receive(&msg, milliseconds(3000))) stopping = msg == "STOPPING=1";
  EXPECT_TRUE(stopping);
  d.wait_exit(milliseconds(3000));
}
