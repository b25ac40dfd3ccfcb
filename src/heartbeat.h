// Heartbeat and telemetry, run on every tick of the heartbeat thread while
// the broker session is good (grc 0): every thirtieth tick a heartbeat on
// the device-to-app and the bare device-ID topics, and on the tank 0202 its
// turret angle on every tick.
//
// Results: none; a lost heartbeat is followed by the next one. Threads: the
// heartbeat thread only.
#ifndef CARMASTER_HEARTBEAT_H
#define CARMASTER_HEARTBEAT_H

extern int heartbeat_count;  // the heartbeat thread's tick count, 0..30; that thread only
extern int message;         // the heartbeat's message type, 1
extern const char *glat;    // latitude text; nothing sets it, so null
extern const char *glon;    // longitude text; likewise

// The telemetry step: a heartbeat once heartbeat_count is above 29, the tank
// angle where the model's row reports one.
void mqtt_wirte();
// Measures, builds and publishes one heartbeat (TOPIC2, then TOPIC3).
void heartbeat_send();

#endif
