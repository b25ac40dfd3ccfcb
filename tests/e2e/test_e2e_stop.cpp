// ctest-labels: threads e2e
// Stopping the service: SIGTERM or SIGINT while a motor runs brings every
// output to rest before the process ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

const char kId[] = "ST0101STOPTEST";

std::string motion(int mode, int val) {
  const long expiry = static_cast<long>(std::time(nullptr)) + 3600;
  return "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"type\":1,\"mode\":" + std::to_string(mode) +
         ",\"val\":" + std::to_string(val) + "},\"pin_setctrl\":{},\"token\":\"stop-test-token\",\"token_time\":\"" +
         std::to_string(expiry) + "\"}}";
}

int last_value(const std::vector<TraceEvent> &trace, const std::string &op, int pin) {
  int value = -1;
  for (const TraceEvent &e : trace)
    if (e.op == op && e.pin == pin) value = e.value;
  return value;
}

}  // namespace

TEST(StopE2E, SignalWhileAMotorRunsLeavesEveryOutputAtRest) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir root;
    write_file(root.file("Deviceld.txt"), std::string(kId) + "\n");
    Daemon d(root.path());
    broker.configure(d);
    d.start();
    MqttClient app;
    ASSERT_TRUE(app.connect(broker, "app"));
    // Keep driving forward until the daemon takes commands (the first
    // seconds after its start are dropped), then go on for a moment.
    ASSERT_TRUE(wait_until(
        [&] {
          app.publish(std::string("app2dev/") + kId, motion(1, 200));
          std::this_thread::sleep_for(milliseconds(100));
          return last_value(d.trace(), "pwmWrite", 21) == 55;
        },
        milliseconds(15000)));
    app.publish(std::string("app2dev/") + kId, motion(3, 60));
    std::this_thread::sleep_for(milliseconds(100));
    const auto running = d.trace();
    ASSERT_EQ(last_value(running, "pwmWrite", 21), 55);
    ASSERT_NE(last_value(running, "pwmWrite", 2), 75);

    ::kill(d.pid(), sig);
    const int status = d.wait_exit(milliseconds(3000));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto after = d.trace();
    EXPECT_EQ(last_value(after, "pwmWrite", 21), 75);
    EXPECT_EQ(last_value(after, "pwmWrite", 2), 75);
    EXPECT_NE(d.log_text().find("outputs at rest, exiting"), std::string::npos);
  }
}
