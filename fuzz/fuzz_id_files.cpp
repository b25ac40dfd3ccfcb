// The device ID file and its backups, as start-up reads them: the names in
// the backup folder (extract_timestamp, find_latest_file), the newest
// backup's first line (read_device_back_fail), the ID file's first line and
// what start-up derives from it (Device_File_Init: model code, model set-up,
// topic names), and the version file (program_version).
//
// Input: one byte choosing the ID file's state (0 holds the text, 1 empty,
// 2 missing), then the ID file's text, then backups, each introduced by
// 0x1E and holding its name, 0x1F and its content.
//
// Checked beyond memory safety: a name without "." has time stamp 0; the
// newest backup is one with the greatest time stamp, and none when every
// stamp is 0; the topic names are zero-ended in their buffers and all carry
// the same ID of at most 14 characters; the version text fits its buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fileopen.h"
#include "fuzz_support.h"
#include "idchange.h"
#include "judg.h"
#include "sim_board.h"

namespace {

fuzzsupport::Root root;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool usable_name(const std::string &name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void check_topic(const char *buffer, size_t size, const char *prefix, const std::string &id) {
  if (std::memchr(buffer, '\0', size) == nullptr) fail("topic buffer not zero-ended");
  const size_t plen = std::strlen(prefix);
  if (std::strncmp(buffer, prefix, plen) != 0) fail("topic prefix");
  if (id != buffer + plen) fail("topic names disagree on the ID");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = fuzzsupport::make_root("idfiles");
  fuzzsupport::open_quiet_log(root);
  mkdir(root.file("deviceback").c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int state = data[0] % 3;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

  std::vector<std::string> records;
  size_t at = 0;
  for (;;) {
    size_t sep = rest.find('\x1e', at);
    records.push_back(rest.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
    if (sep == std::string::npos || records.size() > 16) break;
    at = sep + 1;
  }

  const std::string folder = root.file("deviceback");
  fuzzsupport::empty_folder(folder);
  time_t newest = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    const size_t unit = records[i].find('\x1f');
    const std::string name = records[i].substr(0, unit);
    const std::string content = unit == std::string::npos ? "" : records[i].substr(unit + 1);
    const time_t t = extract_timestamp(name.c_str());
    if (name.find('.') == std::string::npos && t != 0) fail("a name without a dot has a time stamp");
    if (!usable_name(name)) continue;
    fuzzsupport::write_text(folder + "/" + name, content);
    if (t > newest) newest = t;
  }

  char *latest = find_latest_file(folder.c_str());
  if (newest == 0 && latest) fail("a backup chosen although no name has a time stamp");
  if (newest != 0 && (!latest || extract_timestamp(latest) != newest)) fail("not the newest backup");
  std::free(latest);

  const std::string id_path = root.file("Deviceld.txt");
  unlink(id_path.c_str());
  if (state == 0) fuzzsupport::write_text(id_path, records[0]);
  if (state == 1) fuzzsupport::write_text(id_path, "");
  fuzzsupport::write_text(root.file("version.conf"), records[0]);

  const char *version = program_version();
  if (version && std::strlen(version) >= sizeof buffer_version) fail("version text overflows");

  // Without a line in the ID file or in a backup, start-up waits for one;
  // that wait is the documented behaviour, not something to fuzz.
  const bool id_line = state == 0 && !records[0].empty();
  if (!id_line && !read_device_back_fail()) return 0;

  device_name_exists = false;
  sim::sim_clear_events();
  if (Device_File_Init() != 0) fail("Device_File_Init failed");
  if (std::memchr(TOPIC3_middle, '\0', sizeof TOPIC3_middle) == nullptr) fail("TOPIC3 not zero-ended");
  const std::string id = TOPIC3_middle;
  if (id.size() > 14) fail("ID longer than 14 characters");
  check_topic(TOPIC_middle, sizeof TOPIC_middle, "app2dev/", id);
  check_topic(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/", id);
  check_topic(TOPIC4_middle, sizeof TOPIC4_middle, "ser2dev/", id);
  return 0;
}
