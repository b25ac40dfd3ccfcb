// The broker session and command dispatch: the one broker client of the
// process, the MQTT thread's connect / loop / rebuild cycle, the message
// callback with its stale window, the envelope check and the dispatch of
// every message type to its handler, and the motion, pin, ID change and
// download handlers.
//
// Other modules publish only through publish.h, never with `mosq` directly:
// the MQTT thread destroys and rebuilds the client, and the helpers there
// hold mosq_mutex for the publish call.
//
// Results: 0 or the library's error code unless stated. Threads: the MQTT
// thread, except mqtt_session_stop (tests, any thread).
#ifndef CARMASTER_MQTT_H
#define CARMASTER_MQTT_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "publish.h"


struct mosquitto;
struct mosquitto_message;
struct cJSON;

// The client slot (mosq, mosq_mutex, mqtt_session_ready,
// mqtt_on_session_thread) is publish.h's; the session attaches and detaches
// the client there.

// Wall-clock seconds at the end of start-up (main, before the threads
// exist): the stale window runs from it.
extern int64_t gStart;
// The broker session's state: 0 while it is good, else the library's last
// error code. Written by the MQTT thread, read by the heartbeat thread.
extern std::atomic<int> grc;

// The mode and value bytes of the last motion command (MQTT thread only).
extern uint8_t modeTemp, valTemp;

void *Mqtt_onnect(void *arg);  // thread 3: 5 s start delay, then the session

// The session loop the MQTT thread runs after its start delay. It returns
// only when the very first client creation fails, or after
// mqtt_session_stop() (below).
void mqtt_session_run();

// The library's message callback (MQTT thread).
void on_message(struct mosquitto *client, void *userdata, const struct mosquitto_message *message);

// Asks again for a refused subscription whose back-off has passed, while
// the session lasts. Called on every pass of the heartbeat thread; cheap
// when nothing is refused. Takes mosq_mutex, so never from the MQTT thread.
void mqtt_subscriptions_retry();

// Envelope check and dispatch: 0 dispatched (or a type without handler),
// 1 "body" not an object, 3 "head" not an object or "message_type" not a
// number.
int device_message_receive(cJSON *root);

// The gated commands: the token gate (mqtt_verify.h) is asked first, then
// the camera refresh (type 2), the motion (3) or the pin (4) handler runs.
void message_2_judyverify(cJSON *body);
void message_4_judyverify(cJSON *body);

// Handlers.
void message_3(cJSON *body);               // motion command, once allowed
int download_message(cJSON *body);         // 0, -1 when body is not an object

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// Reading received numbers: the integer part of a number (held at the ends
// of the 32-bit range), the literal true as 1, anything else 0; a byte is
// the low 8 bits of that.
int mqtt_json_int(const cJSON *item);
uint8_t mqtt_json_byte(const cJSON *item);
// The pause between failed connection attempts (seams.h's retry_pause
// stands in for it): a sleep that ends early on mqtt_session_stop().
void mqtt_retry_sleep(long ms);
// Ends mqtt_session_run from another thread, for suites that run the
// session in-process; returns once the loop has ended.
void mqtt_session_stop();

#endif
