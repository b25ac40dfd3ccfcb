// Owns the publish path every module shares. Printing happens outside the
// client guard (mosq_mutex, defined with the session in mqtt.cpp); the guard
// is held only around the library's publish call, so the MQTT thread can
// destroy the client between two publications but never during one. Called
// from the heartbeat, audio and MQTT threads; the MQTT thread itself (its
// message handlers) publishes without the guard, see mqtt.h.
//
// A publication the library refuses (larger than the broker takes, a topic
// it cannot carry) is logged here, for every caller, with its topic, its
// size and the library's reason, never its bytes: a verification request
// carries a token. refusal_mutex guards the record of what was logged.
#include "publish.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "holders.h"
#include "locks.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

struct mosquitto *mosq = nullptr;
std::mutex mosq_mutex;

namespace {

std::atomic<bool> session_ready{false};
thread_local bool session_thread = false;
const long kDefaultPort = 1883;

}  // namespace

bool mqtt_session_ready() { return session_ready.load(); }
// True on the thread that runs the session. It alone destroys the client,
// so its own publishes (from message handlers) need no guard, and must not
// take it: the library holds its callback lock around the handlers, and a
// publisher on another thread may hold the guard while it waits for that
// lock.
static bool mqtt_on_session_thread() { return session_thread; }
bool publish_set_session_ready(bool ready) { return session_ready.exchange(ready); }
void publish_mark_session_thread() { session_thread = true; }

void mqtt_broker_address(std::string *host, int *port) {
  *host = setting("broker_host", "localhost");
  long p = setting_long("broker_port", kDefaultPort);
  if (p < 1 || p > 65535) p = kDefaultPort;
  *port = static_cast<int>(p);
}

namespace {

// The same refusal comes back with every heartbeat or command (a request
// for the same token, asked again), so after one line per topic, size and
// reason the repeats of the next minute are only counted, and the next line
// says how many there were.
const int64_t kRefusalQuietMs = 60000;

struct RefusalRecord {
  int64_t logged_ms = 0;  // monotonic_ms() of the last line
  unsigned unlogged = 0;
};
Mutex refusal_mutex;
// By topic, size and reason; a device has a handful of topics and its
// messages a handful of sizes, and the oldest records go first.
const size_t kMaxRecords = 64;
std::map<std::tuple<std::string, size_t, int>, RefusalRecord> refusals GUARDED_BY(refusal_mutex);

void log_refusal(const char *topic, size_t len, int rc) {
  const int64_t now_ms = monotonic_ms();
  unsigned unlogged = 0;
  {
    MutexLock lock(refusal_mutex);
    const auto key = std::make_tuple(std::string(topic), len, rc);
    auto found = refusals.find(key);
    if (found != refusals.end() && now_ms - found->second.logged_ms < kRefusalQuietMs) {
      found->second.unlogged++;
      return;
    }
    if (found != refusals.end()) unlogged = found->second.unlogged;
    if (found == refusals.end() && refusals.size() >= kMaxRecords) {
      auto oldest = std::min_element(refusals.begin(), refusals.end(), [](const auto &a, const auto &b) {
        return a.second.logged_ms < b.second.logged_ms;
      });
      refusals.erase(oldest);
    }
    refusals[key] = {now_ms, 0};
  }
  if (unlogged > 0)
    my_zlog_error("not published on %s (%zu bytes): %s (%u more like it not logged)", topic, len,
                  mosquitto_strerror(rc), unlogged);
  else
    my_zlog_error("not published on %s (%zu bytes): %s", topic, len, mosquitto_strerror(rc));
}

int hand_over(const char *topic, const char *text, size_t len) {
  if (len > static_cast<size_t>(INT_MAX)) return MOSQ_ERR_PAYLOAD_SIZE;
  // The session thread never destroys the client under its own feet, and
  // must not wait for the guard while the library holds its callback lock.
  std::unique_lock<std::mutex> guard(mosq_mutex, std::defer_lock);
  if (!mqtt_on_session_thread()) guard.lock();
  if (seams.publish_sink) return seams.publish_sink(topic, text, len);
  if (!mosq || !mqtt_session_ready()) return MOSQ_ERR_NO_CONN;
  return mosquitto_publish(mosq, nullptr, topic, static_cast<int>(len), text, 0, false);
}

}  // namespace

// Publishes len bytes of text on topic.
static int mqtt_publish_bytes(const char *topic, const char *text, size_t len) {
  if (!topic || !text) return MOSQ_ERR_INVAL;
  const int rc = hand_over(topic, text, len);
  // Without a session there is nothing to tell: every caller publishes
  // again on its next occasion, and the session logs its own state.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) log_refusal(topic, len, rc);
  return rc;
}

int mqtt_publish_text(const char *topic, const char *text) {
  if (!text) return MOSQ_ERR_INVAL;
  return mqtt_publish_bytes(topic, text, std::strlen(text));
}

// Prints the tree without whitespace and publishes it. The tree stays the
// caller's.
static int mqtt_publish_json(const char *topic, const cJSON *root) {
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
