// A libmosquitto client for the suites, standing in for the phone app or
// the server: connects with a user and password (MQTT 5), subscribes,
// publishes, and collects every message it receives on the library's own
// network thread, so a test can wait for what the daemon publishes.
//
//   MqttClient server;
//   ASSERT_TRUE(server.connect(broker, "server"));
//   ASSERT_TRUE(server.subscribe("AB0101XXXXXX01"));
//   app.publish("app2dev/AB0101XXXXXX01", envelope_json(4, R"({"pin_setctrl":...})"));
//   Message m;
//   ASSERT_TRUE(server.wait_for("AB0101XXXXXX01", has_type(3006), 2s, &m));
#ifndef CARMASTER_TEST_MQTT_CLIENT_H
#define CARMASTER_TEST_MQTT_CLIENT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

class Broker;

struct Message {
  std::string topic;
  std::string payload;  // the bytes as received (no terminating zero added)
  int qos = 0;
  bool retain = false;
  int64_t t_ns = 0;     // CLOCK_MONOTONIC at arrival
};

using MessagePredicate = std::function<bool(const Message &)>;

// {"head":{"message_type":type},"body":body_json}
std::string envelope_json(int type, const std::string &body_json);
// Matches a JSON envelope whose head.message_type is type.
MessagePredicate has_type(int type);
// Matches anything.
MessagePredicate any_message();

class MqttClient {
 public:
  // client_id "": the library makes one up.
  explicit MqttClient(const std::string &client_id = "");
  ~MqttClient();
  MqttClient(const MqttClient &) = delete;
  MqttClient &operator=(const MqttClient &) = delete;

  // Connects and waits for the broker's answer. True when it accepted;
  // connack_code() then holds 0, otherwise the refusal's reason code (or -1
  // when nothing came back in time).
  // Trusts this CA and speaks TLS from the next connect on.
  bool use_tls(const std::string &cafile);
  bool connect(const std::string &host, int port, const std::string &user, const std::string &password,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool connect(const Broker &broker, const std::string &user,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  void disconnect();
  bool connected() const;
  int connack_code() const;

  // Subscribes and waits for the broker's acknowledgement.
  bool subscribe(const std::string &topic, int qos = 0,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Publishes the bytes as they are (no terminating zero). True when the
  // library took them.
  bool publish(const std::string &topic, const std::string &payload, int qos = 0, bool retain = false);

  // Everything received since the start or the last clear(), oldest first.
  std::vector<Message> messages() const;
  std::vector<Message> messages(const std::string &topic) const;
  size_t count(const std::string &topic, const MessagePredicate &pred = any_message()) const;
  void clear();
  // Waits until a message on topic (every topic when topic is "") that
  // pred accepts has been received (also one received before the call);
  // the first such message lands in *out.
  bool wait_for(const std::string &topic, const MessagePredicate &pred, std::chrono::milliseconds timeout,
                Message *out = nullptr) const;

 private:
  static void on_connect_cb(struct mosquitto *, void *self, int rc);
  static void on_message_cb(struct mosquitto *, void *self, const struct mosquitto_message *m);
  static void on_subscribe_cb(struct mosquitto *, void *self, int mid, int count, const int *granted);
  static void on_disconnect_cb(struct mosquitto *, void *self, int rc);

  struct mosquitto *client_ = nullptr;
  bool loop_started_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  std::vector<int> acked_mids_;
  int connack_ = -1;
  bool connected_ = false;
};

}  // namespace testsupport

#endif
