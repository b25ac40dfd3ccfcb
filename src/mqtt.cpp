// Broker session (MQTT thread).
#include "mqtt.h"

#include <unistd.h>

void *Mqtt_onnect(void *) {
  for (;;) pause();
  return nullptr;
}
