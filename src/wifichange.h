// Wi-Fi inspection, change protocol and fallback.
#ifndef CARMASTER_WIFICHANGE_H
#define CARMASTER_WIFICHANGE_H

// Settles a Wi-Fi change left pending by the last run; always 0.
int wifi_change_sendmqtt_init();

#endif
