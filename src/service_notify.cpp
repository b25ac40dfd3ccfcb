// Owns the daemon's side of systemd's readiness and watchdog protocol,
// spoken through libsystemd's sd_notify. The variable stays in the
// environment, so started programs inherit it; the unit accepts messages
// from the main process only (NotifyAccess=main), so theirs count for
// nothing.
#include "service_notify.h"

#include <systemd/sd-daemon.h>

void service_notify_ready() { (void)sd_notify(0, "READY=1"); }
void service_notify_watchdog() { (void)sd_notify(0, "WATCHDOG=1"); }
void service_notify_stopping() { (void)sd_notify(0, "STOPPING=1"); }
