// Owns the process's one broker client and everything that happens on the
// MQTT thread: creating the client, connecting with the configured
// credentials, the blocking network loop, rebuilding the client after a
// failure, and the message callback that checks each envelope and hands the
// body to the handler of its type.
//
// Threads and locks:
//  - `mosq` is written only by the MQTT thread and only while it holds
//    mosq_mutex; publishers on other threads (heartbeat, audio) go through
//    publish.h, which holds the same guard around the library's publish
//    call. So a publish never meets a half-destroyed client, and the guard
//    is never held across a network loop. The MQTT thread's own handlers
//    publish without the guard (see mqtt.h), and no library callback here
//    takes it.
//  - session_ready (atomic) opens publishing once the broker accepted the
//    connect and closes it when the connection is lost or the client goes.
//  - the handlers run on the MQTT thread, one message at a time, inside the
//    library's message callback; gmessage_type, the *Temp bytes and gvalt
//    are touched only there.
//  - gPwmCount (outputs.h) and grc are atomics.
//  - the command topics' subscriptions: on_connect asks for both and
//    on_subscribe reads the broker's answer (both MQTT thread); a refused
//    one is asked again on a back-off by mqtt_subscriptions_retry on the
//    heartbeat thread, under mosq_mutex like a publish. subs_mutex guards
//    the table and is never held across a library call.
#include "mqtt.h"

#include <mosquitto.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audioplay.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "holders.h"
#include "idchange.h"
#include "locks.h"
#include "log.h"
#include "mqtt_verify.h"
#include "opensh.h"
#include "proc.h"
#include "publish.h"
#include "seams.h"
#include "settings.h"
#include "wifichange.h"


int64_t gStart = 0;
std::atomic<int> grc{0};
uint8_t modeTemp = 0, valTemp = 0;
// Type of the message being dispatched, the last motion command's type byte
// and the last pin command's pin (MQTT thread only).
static int gmessage_type = 0;
static uint8_t typeTemp = 0, pinTemp = 0;

// The library callbacks the session registers (MQTT thread).
static void on_connect(struct mosquitto *client, void *userdata, int rc);
// The broker's answer to one of the command topics' subscriptions: a
// refusal is logged at error level with the broker's reason and asked
// again on a back-off.
static void on_subscribe(struct mosquitto *client, void *userdata, int mid, int count, const int *codes);
// The motion command behind the token gate, and the handlers only the
// dispatch calls.
static void message_3_judyverify(cJSON *body);
static void message_4(cJSON *body);               // pin command, once allowed
static int device_mqttchange_name(cJSON *body);   // 0

namespace {

const int kKeepAliveS = 60;

// Pause between failed connection attempts: what the library's own
// reconnect does inside the network loop (2 s, doubling, at most 10 s), so
// a broker host whose service is down costs a line every few seconds
// instead of thousands a second. These are protocol timings, not start-up
// pauses, so CARMASTER_PAUSE_SCALE leaves them alone; tests that need them
// short set seams.retry_pause.
const long kRetryFirstMs = 2000;
const long kRetryMaxMs = 10000;

// Messages arriving in the first seconds after start are left over from
// before; the window is 4 whole seconds after gStart.
const int64_t kStaleWindowS = 4;

// Set by on_connect when the broker accepted us; the session loop reads and
// clears it to decide whether an ended session was a failed attempt.
std::atomic<bool> connected_since_check{false};

// MQTT 5 reason codes (CONNACK, SUBACK, DISCONNECT) are 0x80 and above for
// a failure; below that the library reports its own error (a lost
// connection) or, for a pre-5 broker's CONNACK, the old return code.
const int kFirstFailureReason = 0x80;

// Our own end of a session (rc 0, mqtt_session_stop or the client's
// destruction) is not news, nor the end of a connection the broker never
// accepted (on_connect logged its refusal); the broker's DISCONNECT with its
// reason, or a connection the library found dead, is.
// The library's own table has no text for a keep-alive that ran out ("Unknown
// error."), yet that is how a link that went silent ends.
const char *session_loss_text(int rc) {
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer from the broker within the keep-alive";
  return mosquitto_strerror(rc);
}

void on_disconnect(struct mosquitto *, void *, int rc) {
  const bool was_up = publish_set_session_ready(false);
  if (rc == 0 || !was_up) return;
  if (rc >= kFirstFailureReason)
    my_zlog_warn("broker ended the session: %s", mosquitto_reason_string(rc));
  else
    my_zlog_warn("broker session lost: %s", session_loss_text(rc));
}

// The command topics' subscriptions, in the order on_connect makes them.
// A refused subscription is asked again after kSubscribeRetryFirstMs,
// doubling up to kSubscribeRetryMaxMs, as long as the session lasts.
const long kSubscribeRetryFirstMs = 2000;
const long kSubscribeRetryMaxMs = 60000;
const int kNoSubscribe = -1;    // no SUBSCRIBE awaiting its answer
const int kSubscribing = -2;    // a retry is inside the library's call

struct Subscription {
  std::string topic;
  int mid = kNoSubscribe;
  bool refused = false;
  long backoff_ms = kSubscribeRetryFirstMs;
  int64_t retry_at_ms = 0;  // monotonic_ms() of the next attempt
};

Mutex subs_mutex;
std::vector<Subscription> subs GUARDED_BY(subs_mutex);
uint64_t subs_session GUARDED_BY(subs_mutex) = 0;  // counts connects, so a retry of an earlier session is dropped
// Answers that came back before the retrying thread noted the SUBSCRIBE's
// identifier: (mid, reason code).
std::vector<std::pair<int, int>> early_answers GUARDED_BY(subs_mutex);

// The broker's answer to one subscription (caller holds subs_mutex).
// Returns the line to log, if any.
std::string take_answer(Subscription &sub, int code) REQUIRES(subs_mutex) {
  sub.mid = kNoSubscribe;
  char line[256];
  if (code < kFirstFailureReason) {
    const bool was_refused = sub.refused;
    sub.refused = false;
    sub.backoff_ms = kSubscribeRetryFirstMs;
    if (!was_refused) return "";
    std::snprintf(line, sizeof line, "subscribed to %s after all", sub.topic.c_str());
    return line;
  }
  sub.refused = true;
  sub.retry_at_ms = monotonic_ms() + sub.backoff_ms;
  std::snprintf(line, sizeof line, "broker refused the subscription to %s: %s (asked again in %ld s)",
                sub.topic.c_str(), mosquitto_reason_string(code), sub.backoff_ms / 1000);
  sub.backoff_ms = std::min(sub.backoff_ms * 2, kSubscribeRetryMaxMs);
  return line;
}

// A SUBSCRIBE the library would not send: tried again like a refusal.
std::string take_unsent(Subscription &sub, int rc) REQUIRES(subs_mutex) {
  sub.mid = kNoSubscribe;
  sub.refused = true;
  sub.retry_at_ms = monotonic_ms() + sub.backoff_ms;
  char line[256];
  std::snprintf(line, sizeof line, "could not subscribe to %s: %s (asked again in %ld s)", sub.topic.c_str(),
                mosquitto_strerror(rc), sub.backoff_ms / 1000);
  sub.backoff_ms = std::min(sub.backoff_ms * 2, kSubscribeRetryMaxMs);
  return line;
}

// Ending the session loop (tests run it in-process).
std::atomic<bool> session_stop{false};
std::atomic<bool> session_active{false};
std::mutex stop_mutex;
std::condition_variable stop_cv;

}  // namespace



void mqtt_retry_sleep(long ms) {
  std::unique_lock<std::mutex> lock(stop_mutex);
  stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return session_stop.load(); });
}

// ---- reading received numbers -------------------------------------------

int mqtt_json_int(const cJSON *item) {
  if (!item) return 0;
  if (cJSON_IsTrue(item)) return 1;
  if (!cJSON_IsNumber(item)) return 0;
  const double d = item->valuedouble;
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);  // the fraction dropped, toward zero
}

uint8_t mqtt_json_byte(const cJSON *item) {
  return static_cast<uint8_t>(static_cast<unsigned>(mqtt_json_int(item)) & 0xFFu);
}

// ---- session ------------------------------------------------------------

// 0, or -1 when no client could be made.
static int mqtt_init() {
  mosquitto_lib_init();
  struct mosquitto *client = mosquitto_new(nullptr, true, nullptr);
  if (!client) {
    my_zlog_fatal("Failed to create Mosquitto client");
    return -1;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Commands are a few hundred bytes and latency-critical; with Nagle's
  // algorithm a burst of them stalls for tens of milliseconds.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  std::lock_guard<std::mutex> guard(mosq_mutex);
  mosq = client;
  return 0;
}

// 0 or the library's error code.
static int mqtt_create(struct mosquitto *client) {
  mosquitto_reconnect_delay_set(client, 2, 10, true);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_disconnect_callback_set(client, on_disconnect);
  mosquitto_subscribe_callback_set(client, on_subscribe);
  publish_set_session_ready(false);

  // No built-in credentials: without a user name the client connects
  // anonymously. The password goes to the library and nowhere else.
  const std::string user = setting("broker_user");
  const bool has_password = setting_present("broker_password");
  const std::string password = setting("broker_password");
  if (!user.empty())
    mosquitto_username_pw_set(client, user.c_str(), has_password ? password.c_str() : nullptr);
  else
    mosquitto_username_pw_set(client, nullptr, nullptr);

  // With a CA file the session speaks TLS, checking the broker's
  // certificate and its host name; plain MQTT stays the default because the
  // fleet's brokers speak it on 1883.
  const std::string cafile = setting("broker_cafile");
  if (!cafile.empty()) {
    const std::string certfile = setting("broker_certfile");
    const std::string keyfile = setting("broker_keyfile");
    int tls = mosquitto_tls_set(client, cafile.c_str(), nullptr, certfile.empty() ? nullptr : certfile.c_str(),
                                keyfile.empty() ? nullptr : keyfile.c_str(), nullptr);
    if (tls == MOSQ_ERR_SUCCESS) tls = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
    if (tls == MOSQ_ERR_SUCCESS) tls = mosquitto_tls_insecure_set(client, false);
    if (tls != MOSQ_ERR_SUCCESS) {
      my_zlog_warn("broker TLS set-up failed: %s", mosquitto_strerror(tls));
      return tls;
    }
  }

  std::string host;
  int port = 0;
  mqtt_broker_address(&host, &port);

  const int rc = mosquitto_connect(client, host.c_str(), port, kKeepAliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
    return rc;
  }
  return 0;
}

// The network loop's result.
static int mqtt_cycle(struct mosquitto *client) {
  const int rc = mosquitto_loop_forever(client, -1, 1);
  if (rc != MOSQ_ERR_SUCCESS) my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
  return rc;
}

// Destroys the client and releases the library.
static void mqtt_clean(struct mosquitto *client) {
  {
    std::lock_guard<std::mutex> guard(mosq_mutex);
    publish_set_session_ready(false);
    if (client && mosq == client) mosq = nullptr;
    if (client) mosquitto_destroy(client);
    mosquitto_lib_cleanup();
  }
  my_zlog_notice("清理成功");
}

void mqtt_session_run() {
  publish_mark_session_thread();
  session_active.store(true);
  if (mqtt_init() != 0) {
    my_zlog_fatal("mqtt_init failed");
    session_active.store(false);
    session_stop.store(false);
    return;
  }
  long retry_ms = kRetryFirstMs;
  // After a failed attempt: wait, then lengthen the next wait. A connect
  // that the broker accepted since the last failure starts the series anew.
  auto pause_after_failure = [&retry_ms] {
    if (connected_since_check.exchange(false)) retry_ms = kRetryFirstMs;
    if (seams.retry_pause)
      seams.retry_pause(retry_ms);
    else
      mqtt_retry_sleep(retry_ms);
    retry_ms = std::min(retry_ms * 2, kRetryMaxMs);
  };

  while (!session_stop.load()) {
    if (!mosq) {
      mqtt_init();
      if (!mosq) {
        mqtt_clean(nullptr);
        my_zlog_error("Failed to create mosquitto client");
        pause_after_failure();
        continue;
      }
    }
    grc.store(mqtt_create(mosq));
    if (grc.load() != 0) {
      mqtt_clean(mosq);
      pause_after_failure();
      continue;
    }
    grc.store(mqtt_cycle(mosq));
    if (grc.load() != 0) mqtt_clean(mosq);
    my_zlog_warn("mqtt disconnected ...");
    // A session that ran (the broker accepted us) is rebuilt at once; one
    // that ended without ever being accepted (refused credentials) was a
    // failed attempt like any other.
    if (connected_since_check.exchange(false))
      retry_ms = kRetryFirstMs;
    else if (!session_stop.load())
      pause_after_failure();
  }
  if (mosq) mqtt_clean(mosq);
  session_active.store(false);
  session_stop.store(false);
}

void mqtt_session_stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    session_stop.store(true);
  }
  stop_cv.notify_all();
  // A disconnect asked while a connect is still under way can be lost, so
  // ask again until the loop has ended.
  while (session_active.load()) {
    {
      std::lock_guard<std::mutex> guard(mosq_mutex);
      if (mosq) mosquitto_disconnect(mosq);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void *Mqtt_onnect(void *) {
  fixed_pause_ms(5000);
  mqtt_session_run();
  return nullptr;
}

// ---- callbacks ----------------------------------------------------------

static void on_connect(struct mosquitto *client, void *, int rc) {
  if (rc != 0) {
    // Contract: this line on standard error, then the fatal log line.
    std::fprintf(stderr, "Connection failed with code %d\n", rc);
    (void)std::fflush(stderr);
    my_zlog_fatal("Connection failed");
    my_zlog_error("broker refused the connection: %s",
                  rc >= kFirstFailureReason ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
    return;
  }
  connected_since_check.store(true);
  publish_set_session_ready(true);
  my_zlog_debug("Connected to broker");
  topic_middle_value();
  // Inside this callback the library only queues the SUBSCRIBEs, so their
  // answers cannot come before the identifiers are noted.
  std::vector<std::string> failures;
  {
    MutexLock lock(subs_mutex);
    subs_session++;
    early_answers.clear();
    subs.assign(2, Subscription{});
    subs[0].topic = TOPIC;
    subs[1].topic = TOPIC4;
    for (Subscription &sub : subs) {
      const int sub_rc = mosquitto_subscribe(client, &sub.mid, sub.topic.c_str(), 0);
      if (sub_rc != MOSQ_ERR_SUCCESS) failures.push_back(take_unsent(sub, sub_rc));
    }
  }
  for (const std::string &line : failures) my_zlog_error("%s", line.c_str());
}

static void on_subscribe(struct mosquitto *, void *, int mid, int count, const int *codes) {
  // One topic per SUBSCRIBE; an answer without a code is read as a refusal.
  const int code = count > 0 && codes ? codes[0] : kFirstFailureReason;
  std::string line;
  bool refused = false;
  {
    MutexLock lock(subs_mutex);
    bool found = false;
    for (Subscription &sub : subs) {
      if (sub.mid != mid) continue;
      line = take_answer(sub, code);
      refused = sub.refused;
      found = true;
      break;
    }
    if (!found && std::any_of(subs.begin(), subs.end(), [](const Subscription &sub) { return sub.mid == kSubscribing; }))
      early_answers.emplace_back(mid, code);
  }
  if (line.empty()) return;
  if (refused)
    my_zlog_error("%s", line.c_str());
  else
    my_zlog_notice("%s", line.c_str());
}

void mqtt_subscriptions_retry() {
  if (!mqtt_session_ready()) return;
  std::string topic;
  uint64_t session;
  {
    MutexLock lock(subs_mutex);
    const int64_t now_ms = monotonic_ms();
    auto due = std::find_if(subs.begin(), subs.end(), [&](const Subscription &sub) {
      return sub.refused && sub.mid == kNoSubscribe && now_ms >= sub.retry_at_ms;
    });
    if (due == subs.end()) return;
    due->mid = kSubscribing;
    topic = due->topic;
    session = subs_session;
  }
  int mid = 0;
  int rc;
  {
    std::lock_guard<std::mutex> guard(mosq_mutex);
    rc = mosq && mqtt_session_ready() ? mosquitto_subscribe(mosq, &mid, topic.c_str(), 0) : MOSQ_ERR_NO_CONN;
  }
  std::string line;
  bool refused = false;
  {
    MutexLock lock(subs_mutex);
    if (session != subs_session) return;  // a new session subscribed afresh
    for (Subscription &sub : subs) {
      if (sub.topic != topic || sub.mid != kSubscribing) continue;
      if (rc != MOSQ_ERR_SUCCESS) {
        line = take_unsent(sub, rc);
        refused = true;
        break;
      }
      sub.mid = mid;
      for (auto a = early_answers.begin(); a != early_answers.end(); ++a) {
        if (a->first != mid) continue;
        line = take_answer(sub, a->second);
        refused = sub.refused;
        early_answers.erase(a);
        break;
      }
      break;
    }
  }
  if (line.empty()) return;
  if (refused)
    my_zlog_error("%s", line.c_str());
  else
    my_zlog_notice("%s", line.c_str());
}

void on_message(struct mosquitto *, void *, const struct mosquitto_message *message) {
  if (wall_clock_s() <= gStart + kStaleWindowS) {
    my_zlog_warn("正在处理过期消息");
    return;
  }
  if (!message || !message->payload || message->payloadlen <= 0) return;
  // Parsed in place, up to the first NUL byte if any: JSON has none, and
  // a string must not end early inside the document.
  const char *payload = static_cast<const char *>(message->payload);
  const size_t len = strnlen(payload, static_cast<size_t>(message->payloadlen));
  JsonPtr root(cJSON_ParseWithLength(payload, len));
  if (!root) return;
  if (device_message_receive(root.get()) == 0) my_zlog_debug("进入设备接收mqtt");
}

// ---- envelope and dispatch ----------------------------------------------

int device_message_receive(cJSON *root) {
  const cJSON *head = cJSON_GetObjectItem(root, "head");
  if (!cJSON_IsObject(head)) return 3;
  const cJSON *type = cJSON_GetObjectItem(head, "message_type");
  if (!cJSON_IsNumber(type)) return 3;
  cJSON *body = cJSON_GetObjectItem(root, "body");
  if (!cJSON_IsObject(body)) return 1;

  gmessage_type = mqtt_json_int(type);
  // A motion or pin command moves an output, and a joystick waits for it:
  // its log lines are written after it has acted, not before. Every other
  // handler may block (programs, transfers) and writes its lines at once.
  std::optional<LogLinesHeld> lines_after_acting;
  if (gmessage_type == MSG_MOTION || gmessage_type == MSG_PIN) lines_after_acting.emplace();
  my_zlog_debug("message_type: %d", gmessage_type);
  switch (gmessage_type) {
    case MSG_CAMERA_REFRESH:
      message_2_judyverify(body);
      my_zlog_debug("进入刷新");
      break;
    case MSG_MOTION:
      message_3_judyverify(body);
      my_zlog_debug("进入pwm控制");
      break;
    case MSG_PIN:
      message_4_judyverify(body);
      my_zlog_debug("进入引脚控制");
      break;
    case MSG_AUDIO_REQUEST:
      audioplay_mqtt_receive(body);
      my_zlog_debug("进入音频播放");
      break;
    case MSG_ID_CHANGE:
      device_mqttchange_name(body);
      my_zlog_debug("进入修改设备号");
      break;
    case MSG_WIFI_SCAN:
      scan_wifi_json();
      my_zlog_debug("进入查询WiFi");
      break;
    case MSG_WIFI_CHANGE:
      wifi_change_recmqtt(body);
      my_zlog_debug("进入修改WiFi");
      break;
    case MSG_DOWNLOAD:
      download_message(body);
      my_zlog_debug("进入下载");
      break;
    case MSG_VERDICT:
      message2006_verify(body);
      my_zlog_debug("进入消息为2006验证");
      break;
    case MSG_REBOOT:
      (void)run_program({"sudo", "reboot"});
      my_zlog_debug("重启成功");
      break;
    case MSG_CAMERA_REFRESH_UNGATED:
      refresh_cam();
      my_zlog_debug("刷新成功");
      break;
    default:
      break;
  }
  return 0;
}

// ---- gated commands -----------------------------------------------------

void message_2_judyverify(cJSON *body) {
  if (token_gate_allows(body)) (void)refresh_cam();
}

static void message_3_judyverify(cJSON *body) {
  if (token_gate_allows(body)) message_3(body);
}

void message_4_judyverify(cJSON *body) {
  if (token_gate_allows(body)) message_4(body);
}

// ---- handlers -----------------------------------------------------------

void message_3(cJSON *body) {
  const cJSON *pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
  const cJSON *pin = cJSON_GetObjectItem(body, "pin_setctrl");
  if (!pwm || !pin) return;
  const cJSON *mode = cJSON_GetObjectItem(pwm, "mode");
  const cJSON *type = cJSON_GetObjectItem(pwm, "type");
  const cJSON *val = cJSON_GetObjectItem(pwm, "val");
  if (!mode || !type || !val) return;

  std::lock_guard<std::mutex> motion(motion_mutex);
  if (daemon_stopping.load()) return;  // the service is stopping: outputs stay at rest
  modeTemp = mqtt_json_byte(mode);
  typeTemp = mqtt_json_byte(type);
  valTemp = mqtt_json_byte(val);
  gvalt = {typeTemp, modeTemp, valTemp};
  gPwmCount.store(0);

  // A model without a drive (the tank 0201), or no model: the counter
  // reset is all. The triple's lines follow the drive.
  const model_row *m = active_model();
  if (m && m->drive) m->drive(&gvalt);
  my_zlog_debug("typeTemp:%d", gvalt.type);
  my_zlog_debug("modeTemp:%d", gvalt.mode);
  my_zlog_debug("valTemp:%d", gvalt.val);
}

static void message_4(cJSON *body) {
  const cJSON *pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
  const cJSON *pins = cJSON_GetObjectItem(body, "pin_setctrl");
  if (!pwm || !pins) return;
  const cJSON *pin = cJSON_GetObjectItem(pins, "pin");
  const cJSON *val = cJSON_GetObjectItem(pins, "val");
  if (!pin || !val) return;

  std::lock_guard<std::mutex> motion(motion_mutex);
  if (daemon_stopping.load()) return;
  pinTemp = mqtt_json_byte(pin);
  valTemp = mqtt_json_byte(val) != 0 ? 1 : 0;
  gPwmCount.store(0);
  gvalt = {0, pinTemp, valTemp};
  my_zlog_debug("pinTemp:%d", pinTemp);
  my_zlog_debug("valTemp:%d", valTemp);
  pin_value(pinTemp, valTemp);
  pwm_value(pinTemp, valTemp);
  const model_row *m = active_model();
  if (m && m->pin_command) (void)m->pin_command(pinTemp, valTemp);
}

static int device_mqttchange_name(cJSON *body) {
  const cJSON *id = cJSON_GetObjectItem(body, "id");
  const cJSON *date = cJSON_GetObjectItem(body, "date");
  if (!cJSON_IsString(id) || !cJSON_IsString(date)) return 0;
  device_changename_back(date->valuestring, id->valuestring);
  my_zlog_debug("设备ID: %s", id->valuestring);
  my_zlog_debug("日期: %s", date->valuestring);
  return 0;
}

int download_message(cJSON *body) {
  if (!cJSON_IsObject(body)) return -1;
  const cJSON *name = cJSON_GetObjectItem(body, "name");
  const cJSON *url = cJSON_GetObjectItem(body, "url");
  const cJSON *suf = cJSON_GetObjectItem(body, "suf");
  const cJSON *sername = cJSON_GetObjectItem(body, "sername");
  if (cJSON_IsString(name) && cJSON_IsString(url)) {
    my_zlog_debug("Site Name: %s", name->valuestring);
    my_zlog_debug("Site URL: %s", url->valuestring);
  }
  if (cJSON_IsString(suf) && cJSON_IsString(sername)) {
    my_zlog_debug("Type Suf: %s", suf->valuestring);
    my_zlog_debug("Type Sername: %s", sername->valuestring);
  }
  return 0;
}
