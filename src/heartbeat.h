// Heartbeat and telemetry, run on every tick of the heartbeat thread.
#ifndef CARMASTER_HEARTBEAT_H
#define CARMASTER_HEARTBEAT_H

void mqtt_wirte();

#endif
