// Wi-Fi change protocol: message 2004 with its 3004 answers, the switch to
// the default network "depot", and the start-up check that settles a change
// left pending by the last run (the primitives are in wifiscan.h).
//
// Results: 0 unless stated. Threads: the MQTT thread (2004) and the
// heartbeat thread (the start-up check).
#ifndef CARMASTER_WIFICHANGE_H
#define CARMASTER_WIFICHANGE_H

#include <string>

#include "wifiscan.h"

struct cJSON;

// Settles a Wi-Fi change left pending by the last run; always 0. Heartbeat
// thread, once, before its first heartbeat.
int wifi_change_sendmqtt_init();
// Message 2004 (MQTT thread): moves the device to another network. Always 0.
int wifi_change_recmqtt(cJSON *body);

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// The 3004 answer as printed: {"body":{"wifi_status":N,"wifi_ssid":"..."},
// "head":{"message_type":3004}}, wifi_ssid being the freshly read active SSID.
std::string wifichange_reply_text(int status);

#endif
