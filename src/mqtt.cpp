// Broker session (MQTT thread). Interim: the client handle and its guard.
#include "mqtt.h"

#include <unistd.h>

struct mosquitto *mosq = nullptr;
std::mutex mosq_mutex;

void *Mqtt_onnect(void *) {
  for (;;) pause();
  return nullptr;
}
