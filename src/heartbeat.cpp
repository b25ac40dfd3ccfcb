// Heartbeat and telemetry (heartbeat thread).
#include "heartbeat.h"

void mqtt_wirte() {}
