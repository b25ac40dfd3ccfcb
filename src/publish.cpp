// Owns the publish path every module shares. Printing happens outside the
// client guard (mosq_mutex, defined with the session in mqtt.cpp); the guard
// is held only around the library's publish call, so the MQTT thread can
// destroy the client between two publications but never during one. Called
// from the heartbeat, audio and MQTT threads; the MQTT thread itself (its
// message handlers) publishes without the guard, see mqtt.h.
#include "publish.h"

#include <mosquitto.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "holders.h"
#include "mqtt.h"
#include "seams.h"

int mqtt_publish_bytes(const char *topic, const char *text, size_t len) {
  if (!topic || !text) return MOSQ_ERR_INVAL;
  if (len > static_cast<size_t>(INT_MAX)) return MOSQ_ERR_PAYLOAD_SIZE;
  // The session thread never destroys the client under its own feet, and
  // must not wait for the guard while the library holds its callback lock.
  std::unique_lock<std::mutex> guard(mosq_mutex, std::defer_lock);
  if (!mqtt_on_session_thread()) guard.lock();
  if (seams.publish_sink) return seams.publish_sink(topic, text, len);
  if (!mosq || !mqtt_session_ready()) return MOSQ_ERR_NO_CONN;
  return mosquitto_publish(mosq, nullptr, topic, static_cast<int>(len), text, 0, false);
}

int mqtt_publish_text(const char *topic, const char *text) {
  if (!text) return MOSQ_ERR_INVAL;
  return mqtt_publish_bytes(topic, text, std::strlen(text));
}

int mqtt_publish_json(const char *topic, const cJSON *root) {
  if (!root) return MOSQ_ERR_INVAL;
  JsonText text(cJSON_PrintUnformatted(root));
  if (!text) return MOSQ_ERR_NOMEM;
  return mqtt_publish_text(topic, text.get());
}

cJSON *mqtt_envelope(int message_type, cJSON *body) {
  JsonPtr owned_body(body ? body : cJSON_CreateObject());
  JsonPtr root(cJSON_CreateObject());
  JsonPtr head(cJSON_CreateObject());
  if (!owned_body || !root || !head) return nullptr;
  if (!cJSON_AddNumberToObject(head.get(), "message_type", message_type)) return nullptr;
  if (!cJSON_AddItemToObject(root.get(), "body", owned_body.get())) return nullptr;
  owned_body.release();
  if (!cJSON_AddItemToObject(root.get(), "head", head.get())) return nullptr;
  head.release();
  return root.release();
}

int mqtt_publish_envelope(const char *topic, int message_type, cJSON *body) {
  JsonPtr root(mqtt_envelope(message_type, body));
  if (!root) return MOSQ_ERR_NOMEM;
  return mqtt_publish_json(topic, root.get());
}
