// What nmcli prints, as the Wi-Fi primitives read it: the active-network
// lookup (nmcli -t -f ACTIVE,SSID dev wifi), the scan (nmcli -t -f
// SSID,SIGNAL dev wifi list) and its 3003 reply, and the connection attempt
// with its fall-back (nmcli dev wifi connect ...). The stand-in nmcli is a
// small script that prints the part of the input its arguments ask for.
//
// Input: the lookup's output, 0x1E, the scan's output, 0x1E, the connection
// attempt's output.
//
// Checked beyond memory safety: the reply is JSON with the 3003 envelope,
// "current_connected" a string of at most 127 bytes, every listed network
// once, with an SSID of 1 to 127 bytes, a strength of 50 or more, strongest
// first, at most 100 of them; the connection outcome is the one the text
// decides, and the fall-back never turns a failure into success.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "wifiscan.h"

namespace {

fuzzsupport::Root root;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string part(const std::string &all, int index) {
  size_t at = 0;
  for (int i = 0; i < index; ++i) {
    at = all.find('\x1e', at);
    if (at == std::string::npos) return "";
    at++;
  }
  const size_t end = all.find('\x1e', at);
  return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What the connection attempt's text decides, on the first 511 bytes as a
// C string.
int expected_outcome(const std::string &captured) {
  std::string out = captured.substr(0, 511);
  out.resize(std::strlen(out.c_str()));
  if (out.find("successfully activated") != std::string::npos) return WIFI_CONNECTED;
  if (out.find("No network with SSID") != std::string::npos) return WIFI_NO_SUCH_SSID;
  if (out.find("Secrets were required") != std::string::npos || out.find("incorrect password") != std::string::npos)
    return WIFI_BAD_PASSWORD;
  return WIFI_OTHER_FAILURE;
}

void check_reply(const std::string &text) {
  cJSON *root_json = cJSON_Parse(text.c_str());
  if (!root_json) fail("scan reply is not JSON");
  const cJSON *head = cJSON_GetObjectItemCaseSensitive(root_json, "head");
  const cJSON *type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  if (!cJSON_IsNumber(type) || type->valuedouble != 3003) fail("not a 3003 envelope");
  const cJSON *body = cJSON_GetObjectItemCaseSensitive(root_json, "body");
  const cJSON *current = cJSON_GetObjectItemCaseSensitive(body, "current_connected");
  if (!cJSON_IsString(current) || std::strlen(current->valuestring) > 127) fail("current_connected");
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(body, "available_wifi");
  if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > 100) fail("available_wifi");
  std::set<std::string> seen;
  double previous = 1e300;
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, list) {
    const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(item, "ssid");
    const cJSON *strength = cJSON_GetObjectItemCaseSensitive(item, "strength");
    if (!cJSON_IsString(ssid) || !cJSON_IsNumber(strength)) fail("entry members");
    const size_t len = std::strlen(ssid->valuestring);
    if (len == 0 || len > 127) fail("SSID length");
    if (!seen.insert(ssid->valuestring).second) fail("SSID listed twice");
    if (strength->valuedouble < 50) fail("weak network listed");
    if (strength->valuedouble > previous) fail("not strongest first");
    previous = strength->valuedouble;
  }
  cJSON_Delete(root_json);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = fuzzsupport::make_root("nmcli");
  fuzzsupport::open_quiet_log(root);
  const std::string d = root.path;
  root.script_tool("nmcli",
                   "case \"$*\" in\n"
                   "  *ACTIVE,SSID*) exec /bin/cat '" + d + "/active.out';;\n"
                   "  *SSID,SIGNAL*) exec /bin/cat '" + d + "/scan.out';;\n"
                   "  *connect*) exec /bin/cat '" + d + "/connect.out';;\n"
                   "esac");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string all(reinterpret_cast<const char *>(data), size);
  fuzzsupport::write_text(root.file("active.out"), part(all, 0));
  fuzzsupport::write_text(root.file("scan.out"), part(all, 1));
  const std::string connect = part(all, 2);
  fuzzsupport::write_text(root.file("connect.out"), connect);

  const std::string reply = wifi_scan_reply_text();
  if (reply.empty()) fail("no scan reply although nmcli ran");
  check_reply(reply);
  if (wifi_current_ssid().size() > 127) fail("current_ssid too long");

  const int want = expected_outcome(connect);
  const int got = connect_wifi("fuzz-net", "fuzz-pass");
  if (got != want) {
    std::fprintf(stderr, "connect_wifi gave %d, the text says %d\n", got, want);
    fail("connect outcome");
  }
  const int with_fallback = connect_wifi_with_fallback("fuzz-net", "fuzz-pass", "previous-net");
  if (want == WIFI_CONNECTED ? with_fallback != WIFI_CONNECTED : with_fallback == WIFI_CONNECTED)
    fail("fall-back outcome");
  return 0;
}
