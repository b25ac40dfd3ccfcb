// The Wi-Fi memory file device_wifi.conf as the start-up check reads it
// back (extract_wifi_file) and compares it with the active network
// (compare_ssid_with_file). The file may be anything a crash, an editor or
// a full disk left behind. The active network comes from a stand-in nmcli
// that always reports "home".
//
// Checked beyond memory safety: the texts read back hold at most 127 bytes
// and no line end; with an "SSID=home" first SSID line the comparison finds
// no change, and without any "SSID=" line it finds one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "wifiscan.h"

namespace {

fuzzsupport::Root root;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_text(const std::string &t) {
  if (t.size() > 127) fail("text longer than 127 bytes");
  if (t.find_first_of("\r\n") != std::string::npos) fail("line end in a text read back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = fuzzsupport::make_root("wifimem");
  fuzzsupport::open_quiet_log(root);
  root.script_tool("nmcli", "echo 'yes:home'");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  fuzzsupport::write_text(wifi_conf_path(), text, 0600);

  if (extract_wifi_file() != 0) fail("memory file present but not read");
  std::string ssid, password;
  wifi_last_network(&ssid, &password);
  check_text(ssid);
  check_text(password);

  const int cmp = compare_ssid_with_file();
  if (cmp != 0 && cmp != 1) fail("comparison result");
  // The first line the reader sees that begins with "SSID=" decides.
  std::string first_ssid_line;
  bool any = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // fgets pieces of at most 255 bytes, cut at a zero byte.
    size_t len = 0;
    while (pos + len < text.size() && len < 255) {
      len++;
      if (text[pos + len - 1] == '\n') break;
    }
    std::string piece = text.substr(pos, len);
    piece.resize(std::string(piece.c_str()).size());
    pos += len;
    if (piece.compare(0, 5, "SSID=") == 0) {
      first_ssid_line = piece;
      any = true;
      break;
    }
  }
  if (!any && cmp != 1) fail("no SSID recorded, yet no change found");
  if (first_ssid_line == "SSID=home\n" && cmp != 0) fail("recorded SSID is the active one, yet a change found");
  return 0;
}
