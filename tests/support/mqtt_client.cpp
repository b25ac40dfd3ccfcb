/*
 * Wraps a libmosquitto client that speaks MQTT 5 and turns its callbacks into calls that block
 * with a timeout. The callbacks run on the library's network thread, store what arrived under one
 * mutex and signal one condition variable; connect, subscribe and wait_for sleep on that variable
 * until the stored state satisfies them. Messages pile up in order of arrival until clear(), so a
 * wait can also be met by a message that came before it.
 */
#include "mqtt_client.h"

#include <mosquitto.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <memory>

#include "broker.h"

namespace testsupport {

namespace {

// The library is initialised once for the whole test process and never
// released, so the daemon's own init / clean-up pairs (which count
// references) never pull it away from under a test client.
void library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// The body goes in unquoted and unchecked, so it must be JSON already: type 7 with "{}" gives
// {"head":{"message_type":7},"body":{}}.
std::string envelope_json(int type, const std::string &body_json) {
  return "{\"head\":{\"message_type\":" + std::to_string(type) + "},\"body\":" + body_json + "}";
}

MessagePredicate has_type(int type) {
  return [type](const Message &m) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithLength(m.payload.data(), m.payload.size()),
                                                          cJSON_Delete);
    if (!root) return false;
    // cJSON's lookups and type checks accept null, so a payload without a head or a message_type
    // ends as false with no checks in between.
    const cJSON *head = cJSON_GetObjectItemCaseSensitive(root.get(), "head");
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(head, "message_type");
    // Compared as a double, so 7.5 does not pass for 7 as it would through the truncated valueint.
    return cJSON_IsNumber(t) && t->valuedouble == type;
  };
}

MessagePredicate any_message() {
  return [](const Message &) { return true; };
}

MqttClient::MqttClient(const std::string &client_id) {
  library_once();
  // A null ID makes the library generate one, which it permits only with a clean session, the true
  // here. Passing this lets the static callbacks find their object.
  client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
  if (!client_) return;
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client_, on_connect_cb);
  mosquitto_message_callback_set(client_, on_message_cb);
  mosquitto_subscribe_callback_set(client_, on_subscribe_cb);
  mosquitto_disconnect_callback_set(client_, on_disconnect_cb);
}

MqttClient::~MqttClient() {
  if (!client_) return;
  disconnect();
  mosquitto_destroy(client_);
}

// A refusal also stores its code and wakes connect(), which then returns false without waiting out
// the timeout.
void MqttClient::on_connect_cb(struct mosquitto *, void *self, int rc) {
  auto *c = static_cast<MqttClient *>(self);
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->connack_ = rc;
  c->connected_ = rc == 0;
  c->changed_.notify_all();
}

// Runs for a lost connection as well as a requested one. After a loss the network thread
// reconnects by itself, and on_connect_cb sets connected_ again.
void MqttClient::on_disconnect_cb(struct mosquitto *, void *self, int) {
  auto *c = static_cast<MqttClient *>(self);
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->connected_ = false;
  c->changed_.notify_all();
}

// Keeps only the message ID, not the granted codes, so a true from subscribe() means that the
// broker answered.
void MqttClient::on_subscribe_cb(struct mosquitto *, void *self, int mid, int, const int *) {
  auto *c = static_cast<MqttClient *>(self);
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->acked_mids_.push_back(mid);
  c->changed_.notify_all();
}

// The library frees the message once the callback returns, so topic and payload are copied. The
// copy and the time stamp are made before the lock, which is then held only for the append.
void MqttClient::on_message_cb(struct mosquitto *, void *self, const struct mosquitto_message *m) {
  auto *c = static_cast<MqttClient *>(self);
  Message msg;
  msg.topic = m->topic ? m->topic : "";
  if (m->payload && m->payloadlen > 0)
    msg.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
  msg.qos = m->qos;
  msg.retain = m->retain;
  msg.t_ns = monotonic_ns();
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->messages_.push_back(std::move(msg));
  c->changed_.notify_all();
}

bool MqttClient::connect(const std::string &host, int port, const std::string &user, const std::string &password,
                         std::chrono::milliseconds timeout) {
  if (!client_) return false;
  {
    // Cleared before the attempt, so that the answer to an earlier connect cannot end the wait
    // below. The value -1 stands for no answer yet.
    std::lock_guard<std::mutex> lock(mutex_);
    connack_ = -1;
    connected_ = false;
  }
  mosquitto_username_pw_set(client_, user.empty() ? nullptr : user.c_str(),
                            password.empty() ? nullptr : password.c_str());
  if (mosquitto_connect(client_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) return false;
  // A later connect on the same object finds the network thread still running unless disconnect()
  // stopped it.
  if (!loop_started_) {
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
    loop_started_ = true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The CONNACK may arrive before this wait begins; the predicate is tested first, so it is not
  // missed. On a timeout connected_ is still false from the reset above.
  changed_.wait_for(lock, timeout, [this] { return connack_ != -1; });
  return connected_;
}

// Has to be called before connect(), since the library applies the setting when it opens the
// connection.
bool MqttClient::use_tls(const std::string &cafile) {
  return client_ && mosquitto_tls_set(client_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::connect(const Broker &broker, const std::string &user, std::chrono::milliseconds timeout) {
  return connect(broker.host(), broker.port(), user, broker.password(user), timeout);
}

void MqttClient::disconnect() {
  if (!client_) return;
  // The order matters: without force, loop_stop joins the network thread, which ends only after a
  // disconnect was requested. The mutex must not be held across the join, because on_disconnect_cb
  // takes it on that thread.
  mosquitto_disconnect(client_);
  if (loop_started_) {
    mosquitto_loop_stop(client_, false);
    loop_started_ = false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
}

bool MqttClient::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

int MqttClient::connack_code() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connack_;
}

bool MqttClient::subscribe(const std::string &topic, int qos, std::chrono::milliseconds timeout) {
  if (!client_) return false;
  int mid = 0;
  if (mosquitto_subscribe(client_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // The ID is searched in a list because the acknowledgement can arrive before the lock is
    // taken.
    return std::find(acked_mids_.begin(), acked_mids_.end(), mid) != acked_mids_.end();
  });
}

bool MqttClient::publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
  if (!client_) return false;
  // True means that the library accepted the message, not that the broker has received it.
  return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                           retain) == MOSQ_ERR_SUCCESS;
}

std::vector<Message> MqttClient::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<Message> MqttClient::messages(const std::string &topic) const {
  std::vector<Message> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &m : messages_)
    if (m.topic == topic) out.push_back(m);
  return out;
}

size_t MqttClient::count(const std::string &topic, const MessagePredicate &pred) const {
  size_t n = 0;
  // Works on a copy, so pred runs without the mutex here, unlike in wait_for().
  for (auto &m : messages(topic))
    if (pred(m)) n++;
  return n;
}

void MqttClient::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

bool MqttClient::wait_for(const std::string &topic, const MessagePredicate &pred, std::chrono::milliseconds timeout,
                          Message *out) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Each wake-up scans from the oldest message, so the earliest match wins, and repeating the call
  // finds the same one unless clear() ran. An empty topic matches every topic, and out is left
  // alone on a timeout. The mutex is held while pred runs, so pred must not call methods of this
  // client that lock it.
  return changed_.wait_for(lock, timeout, [&] {
    for (auto &m : messages_) {
      if (!topic.empty() && m.topic != topic) continue;
      if (!pred(m)) continue;
      if (out) *out = m;
      return true;
    }
    return false;
  });
}

}  // namespace testsupport
