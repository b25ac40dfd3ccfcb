// ctest-labels: threads unit
// The broker fixture the messaging suites stand on: credentials are really
// checked, messages go round, and a restart keeps the port.
#include <gtest/gtest.h>

#include "broker.h"
#include "mqtt_client.h"

using namespace testsupport;
using namespace std::chrono_literals;

TEST(BrokerFixture, ChecksCredentialsAndCarriesMessages) {
  Broker broker;
  ASSERT_TRUE(broker.start());

  MqttClient intruder;
  EXPECT_FALSE(intruder.connect(broker.host(), broker.port(), "app", "not-the-password", 3s));
  EXPECT_NE(intruder.connack_code(), 0);
  MqttClient anonymous;
  EXPECT_FALSE(anonymous.connect(broker.host(), broker.port(), "", "", 3s));

  MqttClient app, server;
  ASSERT_TRUE(app.connect(broker, "app"));
  ASSERT_TRUE(server.connect(broker, "server"));
  ASSERT_TRUE(server.subscribe("dev/#"));
  ASSERT_TRUE(app.publish("dev/x", envelope_json(7, "{}")));
  Message m;
  ASSERT_TRUE(server.wait_for("dev/x", has_type(7), 3s, &m));
  EXPECT_EQ(m.payload, "{\"head\":{\"message_type\":7},\"body\":{}}");
  EXPECT_EQ(m.qos, 0);
  EXPECT_FALSE(m.retain);
}

TEST(BrokerFixture, RestartKeepsThePort) {
  Broker broker;
  ASSERT_TRUE(broker.start());
  const int port = broker.port();
  broker.stop();
  EXPECT_FALSE(tcp_port_open(port));
  ASSERT_TRUE(broker.start());
  EXPECT_EQ(broker.port(), port);
  MqttClient app;
  EXPECT_TRUE(app.connect(broker, "app"));
}

// With the dynamic-security plugin loaded (refused subscriptions, kicks)
// the password file still decides who gets in.
TEST(BrokerFixture, ThePluginLeavesLoginsToThePasswordFile) {
  if (!Broker::can_refuse_subscriptions()) GTEST_SKIP() << "mosquitto's dynamic-security plugin is not installed";
  Broker broker;
  broker.refuse_subscription("app", "x/y");
  broker.allow_kicks();
  ASSERT_TRUE(broker.start());
  MqttClient intruder;
  EXPECT_FALSE(intruder.connect(broker.host(), broker.port(), "app", "not-the-password", 3s));
  EXPECT_FALSE(intruder.connect(broker.host(), broker.port(), "dynsec-admin", "not-the-password", 3s));
  MqttClient app;
  EXPECT_TRUE(app.connect(broker, "app"));
}
