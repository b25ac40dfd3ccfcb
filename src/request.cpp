// Owns the device configuration fetched once at start-up: the POST to the
// configuration service, the analysis of its answer and the globals the
// answer fills. Runs on the main thread before any worker thread exists, so
// the globals need no lock; the worker threads only read them afterwards.
//
// A service that accepts the connection and never answers must not hold
// the device in start-up, so the transfer is bounded by a connect time-out
// and a total time-out; running out of either is a failed transfer like any
// other, and the defaults stay in place.
#include "request.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fileopen.h"
#include "holders.h"
#include "log.h"
#include "respbuf.h"
#include "settings.h"

double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
bool enable_buzzer_value = false;
int32_t errCodeValue = 0;
char *errMsgptr = nullptr;
char *force_versionptr = nullptr;
char post[512] = "";

namespace {

const char kConfigPath[] = "/api/v1/device/config";

// Plain HTTP to the configured host (a port only where the setting has
// one). Without a server, or with one too long for the buffer, the URL
// stays empty and the transfer fails without touching the network.
void build_post_url() {
  post[0] = '\0';
  const std::string server = setting("config_server");
  if (server.empty()) return;
  const int n = std::snprintf(post, sizeof post, "http://%s%s", server.c_str(), kConfigPath);
  if (n < 0 || static_cast<size_t>(n) >= sizeof post) post[0] = '\0';
}

long positive_setting(const char *key, long fallback) {
  const long v = setting_long(key, fallback);
  return v > 0 ? v : fallback;
}

void keep_copy(char **slot, const char *text) {
  std::free(*slot);
  *slot = strdup(text);
}

}  // namespace

size_t WriteMemoryCallback(void *contents, size_t size, size_t nmemb, void *userp) {
  if (!respbuf_take(static_cast<MemoryStruct *>(userp), contents, size, nmemb, CONFIG_BODY_MAX)) {
    // Contract: this exact text, without a newline, on standard output.
    std::printf("not enough memory (realloc returned NULL)");
    (void)std::fflush(stdout);
    return 0;
  }
  return size * nmemb;
}

// The request body {"device_id":"<TOPIC3>"}, logged; release with cJSON_free.
static char *wirte_json() {
  topic_middle_value();
  JsonPtr root(cJSON_CreateObject());
  if (!root || !cJSON_AddStringToObject(root.get(), "device_id", TOPIC3 ? TOPIC3 : "")) return nullptr;
  char *text = cJSON_PrintUnformatted(root.get());
  if (text) my_zlog_debug("%s", text);
  return text;
}

int analysis_request_json(const char *text) {
  JsonPtr root(cJSON_Parse(text));
  if (!root) {
    const char *at = cJSON_GetErrorPtr();
    std::fprintf(stderr, "Error before: [%s]\n", at ? at : "");
    return 1;
  }
  // Plain lookups: the service's members are matched ignoring letter case.
  const cJSON *data = cJSON_GetObjectItem(root.get(), "data");
  if (!data) {
    my_zlog_warn("date数据段为空");
    return 2;
  }
  const cJSON *errCode = cJSON_GetObjectItem(root.get(), "errCode");
  if (!errCode) {
    my_zlog_warn("errCode数据段为空");
    return 3;
  }
  const cJSON *errMsg = cJSON_GetObjectItem(root.get(), "errMsg");
  if (!errMsg) my_zlog_warn("errMsg数据段为空");

  const cJSON *enable_buzzer = cJSON_GetObjectItem(data, "enable_buzzer");
  const cJSON *force_version = cJSON_GetObjectItem(data, "force_version");
  const cJSON *warn_voltage = cJSON_GetObjectItem(data, "warn_voltage");
  const cJSON *err_voltage = cJSON_GetObjectItem(data, "err_voltage");
  const cJSON *shot_speed = cJSON_GetObjectItem(data, "shot_speed");

  // A member of another type than expected counts as absent.
  if (cJSON_IsNumber(errCode)) {
    errCodeValue = errCode->valueint;
    if (errCodeValue != 0) return 6;
  }
  if (cJSON_IsString(errMsg)) keep_copy(&errMsgptr, errMsg->valuestring);
  if (cJSON_IsBool(enable_buzzer)) {
    enable_buzzer_value = cJSON_IsTrue(enable_buzzer);
    my_zlog_debug("enable_buzzer: %s", enable_buzzer_value ? "true" : "false");
  }
  if (cJSON_IsString(force_version)) {
    keep_copy(&force_versionptr, force_version->valuestring);
    my_zlog_debug("force_versionptr: %s", force_versionptr ? force_versionptr : "");
  }
  if (cJSON_IsNumber(warn_voltage)) {
    warn_voltage_value = warn_voltage->valuedouble;
    my_zlog_debug("warn_voltage_value: %.2f", warn_voltage_value);
  }
  if (cJSON_IsNumber(err_voltage)) {
    err_voltage_value = err_voltage->valuedouble;
    my_zlog_debug("err_voltage_value: %.2f", err_voltage_value);
  }
  if (cJSON_IsNumber(shot_speed)) {
    const double v = shot_speed->valuedouble;
    if (v >= 0.0 && v <= 1.0) shot_speed_value = v;
    my_zlog_debug("shot_speed_value: %.2f", shot_speed_value);
  }
  return 0;
}

int request_date() {
  CurlGlobal global;
  CurlPtr curl(curl_easy_init());
  if (!curl) return 1;
  ResponseBuffer chunk;
  build_post_url();
  JsonText body(wirte_json());
  SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));

  CURL *h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, post);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Never leave the fields unset: curl would then read the body from stdin.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body.get() : "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void *>(&chunk.chunk));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                   positive_setting("config_connect_timeout_s", CONFIG_CONNECT_TIMEOUT_DEFAULT_S));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, positive_setting("config_timeout_s", CONFIG_TIMEOUT_DEFAULT_S));
  // Time-outs by signal are unsafe in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  const CURLcode res = curl_easy_perform(h);
  if (res != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
  } else {
    my_zlog_debug("%s", respbuf_text(&chunk.chunk));
    analysis_request_json(respbuf_text(&chunk.chunk));
  }
  return 0;
}
