// What the daemon tells systemd through the notification socket of a
// Type=notify unit: ready once its threads run, alive on every tick of the
// motion watchdog, stopping on a stop signal. Outside systemd (no
// NOTIFY_SOCKET in the environment) every call sends nothing. Safe from any
// thread: each call is one datagram, and nothing here keeps state.
//
// Results: none. Threads: any (see above).
#ifndef CARMASTER_SERVICE_NOTIFY_H
#define CARMASTER_SERVICE_NOTIFY_H

void service_notify_ready();     // "READY=1"
void service_notify_watchdog();  // "WATCHDOG=1"
void service_notify_stopping();  // "STOPPING=1"

#endif
