// Wi-Fi inspection, change protocol and fallback.
#ifndef CARMASTER_WIFICHANGE_H
#define CARMASTER_WIFICHANGE_H

// Settles a Wi-Fi change left pending by the last run; always 0.
int wifi_change_sendmqtt_init();
// Message 2003: answers with the visible networks (3003).
int scan_wifi_json();
// Message 2004: moves the device to another network.
struct cJSON;
int wifi_change_recmqtt(cJSON *body);

#endif
