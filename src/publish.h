// The one way any module of the daemon publishes a message.
//
// Every publication goes through the broker client `mosq` of the MQTT
// session (mqtt.h) with QoS 0, not retained, no message identifier asked
// for, and the text without its terminating zero. The MQTT thread may
// destroy and rebuild that client at any moment; these helpers hold the
// session's client guard only for the library's publish call itself, so a
// publish never overlaps a destruction. They may be called from any thread,
// including from inside a message handler on the MQTT thread.
//
// Typical use (heartbeat, audio status, Wi-Fi status, verification request):
//
//   topic_middle_value();                      // fileopen.h: topics current
//   cJSON *body = cJSON_CreateObject();
//   cJSON_AddStringToObject(body, "status", "1");
//   mqtt_publish_envelope(TOPIC3, 3001, body);   // takes body, releases all
//
// A message that is not an envelope (the tank angle, the indented Wi-Fi
// scan reply) is printed by its caller and published with mqtt_publish_text.
//
// Results: see "Results" below. Threads: any.
#ifndef CARMASTER_PUBLISH_H
#define CARMASTER_PUBLISH_H

#include <cstddef>
#include <mutex>
#include <string>

#include "holders.h"

struct mosquitto;  // JsonPtr, JsonText for the callers' trees

// Contract: the envelope's "message_type" values, fixed by the app and the
// server. Commands come in on the command topics; replies and reports go
// out on the device's topics.
enum message_type : int {
  MSG_HEARTBEAT = 1,                // out: the heartbeat
  MSG_CAMERA_REFRESH = 2,           // in, gated: reload the camera page
  MSG_MOTION = 3,                   // in, gated: a drive command
  MSG_PIN = 4,                      // in, gated: a pin command
  MSG_AUDIO_REQUEST = 2001,         // in: play a clip
  MSG_ID_CHANGE = 2002,             // in: a new device ID, then a reboot
  MSG_WIFI_SCAN = 2003,             // in: scan the networks
  MSG_WIFI_CHANGE = 2004,           // in: move to another network
  MSG_DOWNLOAD = 2005,              // in: a download (logged only)
  MSG_VERDICT = 2006,               // in: the server's verdict on a token
  MSG_REBOOT = 2011,                // in: reboot
  MSG_CAMERA_REFRESH_UNGATED = 2012,  // in: reload the camera page, no token
  MSG_AUDIO_OUTCOME = 3001,         // out: a clip's outcome
  MSG_WIFI_SCAN_REPLY = 3003,       // out: the scan table
  MSG_WIFI_CHANGE_REPLY = 3004,     // out: a failed change's status
  MSG_VERIFY_REQUEST = 3006,        // out: ask the server to confirm a token
};

// The broker client; null while there is none. Written only by the MQTT
// thread, and only while it holds mosq_mutex; publishers on other threads
// read it under the same guard (below).
extern struct mosquitto *mosq;
extern std::mutex mosq_mutex;

// True from the broker's acceptance of a connect until that connection is
// lost or the client goes. Nothing is published outside it: a publish that
// slipped in while the library is opening a connection would reach the
// broker before the CONNECT packet, and the broker drops such a client.
bool mqtt_session_ready();
// The session's side of the slot (MQTT thread only). The setter returns
// whether the session was ready before.
bool publish_set_session_ready(bool ready);
void publish_mark_session_thread();

// The broker's address from the settings (broker_host, broker_port; a port
// outside 1..65535 is 1883).
void mqtt_broker_address(std::string *host, int *port);

// Results: 0 (MOSQ_ERR_SUCCESS) when the library took the message; the
// library's error code otherwise; MOSQ_ERR_NO_CONN (4) while there is no
// client or the broker has not (yet, or any more) accepted its connect; MOSQ_ERR_NOMEM (1) when the tree cannot be printed; MOSQ_ERR_INVAL
// (3) for a null topic or text. A message that could not be handed over is
// not retried here: every caller publishes again on its own next occasion.
// Every refusal but MOSQ_ERR_NO_CONN is logged at error level with the
// topic, the size and the library's reason (repeats of the same topic,
// size and reason within a minute are counted into the next such line).

// Publishes a zero-ended text (its zero not sent).
int mqtt_publish_text(const char *topic, const char *text);

// Builds the envelope {"body":<body>,"head":{"message_type":N}} ("body"
// before "head"). Takes ownership of body; a null body becomes {}. Returns
// the new root (the caller's to release), or null when out of memory (body
// is then released).
cJSON *mqtt_envelope(int message_type, cJSON *body);
// mqtt_envelope, printed without whitespace and published, then the whole
// tree released.
int mqtt_publish_envelope(const char *topic, int message_type, cJSON *body);

#endif
