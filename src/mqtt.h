// The broker session and command dispatch.
#ifndef CARMASTER_MQTT_H
#define CARMASTER_MQTT_H

void *Mqtt_onnect(void *arg);

#endif
