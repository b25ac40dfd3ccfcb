/* Hooks into the zlog layer for its own tests; the daemon never calls them.
 * The clock is the one time source of the layer: the time stamps of the
 * lines and the day of the daily rotation both come from it. */
#ifndef CARMASTER_ZLOG_INTERNAL_H
#define CARMASTER_ZLOG_INTERNAL_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *now with the wall-clock time to use for the next log call. */
typedef void (*zlog_clock_fn)(struct timespec *now);

/* Replaces the real clock (clock_gettime(CLOCK_REALTIME)); NULL restores it.
 * Safe to call while other threads log. */
void zlog_set_clock(zlog_clock_fn fn);

#ifdef __cplusplus
}
#endif

#endif
