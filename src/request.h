// Device configuration fetched from the configuration service at start-up:
// voltage thresholds, buzzer switch and shot speed. Written once on the main
// thread before the worker threads exist; read without a lock afterwards.
//
// Results: as stated per call. Threads: see above.
#ifndef CARMASTER_REQUEST_H
#define CARMASTER_REQUEST_H

#include <cstddef>
#include <cstdint>

#include "gpio_common.h"  // shot_speed_value, which the fetch sets

extern double warn_voltage_value;
extern double err_voltage_value;
extern bool enable_buzzer_value;
// What else the service answered; nothing reads these after start-up.
extern int32_t errCodeValue;
extern char *errMsgptr;         // own copy of "errMsg", or null
extern char *force_versionptr;  // own copy of "force_version", or null
// The service URL, built from the config_server setting by request_date;
// empty when no server is configured (the transfer then fails at once).
extern char post[512];

// The most a configuration answer may hold. A longer body is refused like
// one the buffer cannot grow for: the transfer is aborted, nothing analysed.
constexpr size_t CONFIG_BODY_MAX = 1024 * 1024;
// Bounds of the one transfer, used when config_connect_timeout_s /
// config_timeout_s are absent or not a positive number of seconds.
constexpr long CONFIG_CONNECT_TIMEOUT_DEFAULT_S = 5;
constexpr long CONFIG_TIMEOUT_DEFAULT_S = 30;

// The whole fetch: 1 when no HTTP handle could be had, 0 otherwise (also
// when the transfer failed or the answer was refused).
int request_date();
// Parses one answer and takes its values. 0 analysed, 1 not JSON, 2 no
// "data", 3 no "errCode", 6 "errCode" a non-zero number.
int analysis_request_json(const char *text);
// Body sink of the fetch: appends size * nmemb bytes to the MemoryStruct
// (respbuf.h) at userp; a short count aborts the transfer.
size_t WriteMemoryCallback(void *contents, size_t size, size_t nmemb, void *userp);

#endif
