// Wi-Fi change protocol (heartbeat thread at start, MQTT thread on request).
#include "wifichange.h"

int wifi_change_sendmqtt_init() { return 0; }
int scan_wifi_json() { return 0; }
int wifi_change_recmqtt(cJSON *) { return 0; }
