// Owns the token gate of the device-changing commands and the exchange with
// the server that confirms tokens. The daemon judges only a token's expiry;
// whether it is refused is the server's standing verdict, asked for with a
// verification request whenever the token changes and at most once a minute
// while commands keep coming; a request the broker client did not take is
// asked again with the next command.
//
// Threads and locks: secret_key, secret_key_index, service_verify,
// gverify_index and only_id_middle are touched only on the MQTT thread
// (inside the message callback, one message at a time) and need no lock.
// gverify_count is advanced by the tick thread; every read and reset here
// holds gverify_mutex, as the tick thread's add-and-cap does.
#include "mqtt_verify.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "fileopen.h"
#include "log.h"
#include "publish.h"
#include "seams.h"

// Bearer tokens signed with asymmetric keys are often longer than 255
// bytes. Refusing them would lock legitimate senders out, and keeping only
// a prefix would let a different token that shares it pass as "unchanged"
// and skip its verification. So the store grows with the token and the
// comparison covers every byte. (The broker's message size bounds it.)
std::string secret_key;
bool secret_key_index = true;
bool service_verify = true;
int gverify_index = 0;
TickCount gverify_count{12000, 20000};
Mutex gverify_mutex;
char only_id_middle[11] = "";

// Publishes one verification request for the token on the bare ID topic:
// 0 when the broker client took it, else the publish path's result.
static int send_jwtser(const char *token);

namespace {

// More than 60 s since the last request, in 5 ms ticks.
const int kReverifyTicks = 12000;

const char kIdAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const size_t kIdLength = 10;

// Leading white space skipped, digits up to the first other character, no
// digits give 0. An expiry too large for 64 bits is held at the top, which
// compares as -1 below and so counts as expired rather than as "never".
uint64_t parse_expiry(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p && std::isspace(*p)) ++p;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

void reset_verify_count() {
  MutexLock lock(gverify_mutex);
  gverify_count = 0;
}

// Set while the library refused the last verification request (a long
// token over the broker's packet limit, say): it was never sent, so the
// server could not refuse the token. The next gated command with an
// unexpired token asks again, and the once-a-minute clock restarts only
// when a request went out. A request made while there is no session at all
// waits for the next trigger, as every publication does.
bool verify_request_unsent = false;

// True when the request went out.
bool request_verification(const char *token) {
  const int rc = send_jwtser(token);
  verify_request_unsent = rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN;
  if (!verify_request_unsent) reset_verify_count();
  return rc == MOSQ_ERR_SUCCESS;
}

}  // namespace

char *generate_random_id() {
  char *id = static_cast<char *>(std::malloc(kIdLength + 1));
  if (!id) return nullptr;
  // Only the MQTT thread asks for identifiers; a generator per thread keeps
  // any other caller (tests) from sharing its state.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(0, sizeof kIdAlphabet - 2);
  for (size_t i = 0; i < kIdLength; ++i) id[i] = kIdAlphabet[pick(rng)];
  id[kIdLength] = '\0';
  return id;
}

static int send_jwtser(const char *token) {
  topic_middle_value();
  char *id = generate_random_id();
  if (!id) return MOSQ_ERR_NOMEM;
  // From now on only a verdict for this request can confirm.
  std::snprintf(only_id_middle, sizeof only_id_middle, "%s", id);
  cJSON *body = cJSON_CreateObject();
  if (body) {
    cJSON_AddStringToObject(body, "data", token);
    cJSON_AddStringToObject(body, "only_id", id);
  }
  std::free(id);
  // The request carries the token: neither is logged (the publish path logs
  // a refusal by topic and size alone).
  if (!body) return MOSQ_ERR_NOMEM;
  return mqtt_publish_envelope(TOPIC3, MSG_VERIFY_REQUEST, body);
}

int receive_jwt(cJSON *body) {
  const cJSON *token = cJSON_GetObjectItem(body, "token");
  const cJSON *token_time = cJSON_GetObjectItem(body, "token_time");
  if (!cJSON_IsString(token) || !cJSON_IsString(token_time)) {
    my_zlog_debug("验证为空");
    gverify_index = 1;
    return 1;
  }
  const char *received = token->valuestring;

  bool asked = false;
  if (!secret_key_index && secret_key != received) {
    asked = true;
    if (request_verification(received)) my_zlog_notice("topic不同，验证完成");
    secret_key_index = true;
  }
  if (secret_key_index) {
    secret_key.assign(received);
    secret_key_index = false;
  }

  const int64_t expiry = static_cast<int64_t>(parse_expiry(token_time->valuestring));
  const int64_t now = wall_clock_s();
  my_zlog_debug("目前时间戳:%1lld", static_cast<long long>(now));
  my_zlog_debug("token时间戳:%1lld", static_cast<long long>(expiry));

  if (expiry > now) {
    // Allowed on the standing verdict; a refusal keeps every command out.
    gverify_index = service_verify ? 0 : 1;
    my_zlog_debug("gverify_index= %d ", gverify_index);
    bool due;
    {
      MutexLock lock(gverify_mutex);
      due = gverify_count > kReverifyTicks;
    }
    if (!asked && (due || verify_request_unsent)) {
      request_verification(received);
      my_zlog_debug("在有效期内");
      int count;
      {
        MutexLock lock(gverify_mutex);
        count = gverify_count;
      }
      my_zlog_debug("gverify_count=%d", count);
    }
  } else {
    gverify_index = 1;
    my_zlog_debug("gverify_index= %d ", gverify_index);
  }
  my_zlog_info("token_time: %s", token_time->valuestring);
  return 0;
}

int message2006_verify(cJSON *body) {
  const cJSON *status = cJSON_GetObjectItem(body, "status");
  const cJSON *only_id = cJSON_GetObjectItem(body, "only_id");
  if (!cJSON_IsString(status) || !cJSON_IsString(only_id)) {
    my_zlog_debug("验证为空");
    service_verify = false;
    gverify_index = 1;
    my_zlog_debug("gverify_index= %d ", gverify_index);
    return 1;
  }
  my_zlog_debug("data: %s", status->valuestring);
  my_zlog_debug("onlyid: %s", only_id->valuestring);
  // Before the first request there is no identifier a verdict could answer,
  // so an empty one never confirms.
  if (only_id_middle[0] != '\0' && std::strcmp(only_id->valuestring, only_id_middle) == 0 &&
      std::strcmp(status->valuestring, "1") == 0) {
    my_zlog_debug("获得验证正确");
    service_verify = true;
    return 0;
  }
  my_zlog_debug("获得验证c错误，禁止使用");
  gverify_index = 1;
  my_zlog_debug("gverify_index= %d ", gverify_index);
  service_verify = false;
  return 2;
}

bool token_gate_allows(cJSON *body) {
  (void)receive_jwt(body);  // a missing member leaves gverify_index refusing
  if (gverify_index != 0) {
    my_zlog_warn("验证不通过");
    return false;
  }
  return true;
}
