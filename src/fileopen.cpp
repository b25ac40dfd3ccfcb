// Owns who the device is: the ID read at start-up (waiting for the file or
// falling back to the newest backup), the topic buffers written once on the
// main thread before the worker threads exist and read by all of them
// without a lock, the version buffer and ip_address, which after start-up
// only the heartbeat thread touches.
#include "fileopen.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "holders.h"
#include "idchange.h"
#include "judg.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

static char buffer_device[30];  // the ID file's first line, as read
char TOPIC_middle[23];
char TOPIC2_middle[23];
char TOPIC3_middle[15];
char TOPIC4_middle[23];
const char *TOPIC = TOPIC_middle;
const char *TOPIC2 = TOPIC2_middle;
const char *TOPIC3 = TOPIC3_middle;
const char *TOPIC4 = TOPIC4_middle;
char buffer_version[30];
char ip_address[16];

namespace {


const char kZeroId[] = "00000000000000";
const size_t kIdLength = 14;

}  // namespace

const char *device_inspect() {
  const char *backup = read_device_back_fail();
  const std::string path = root_path("Deviceld.txt");
  for (;;) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) {
      if (backup) return backup;
      my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
    } else if (std::fgets(buffer_device, sizeof buffer_device, f.get())) {
      my_zlog_debug("读取到文件内容: %s", buffer_device);
      return buffer_device;
    } else {
      if (backup) return read_device_back_fail();
      my_zlog_debug("文件为空，等待中...");
    }
    f.reset();
    Delay_Ms(1, 0);
  }
}

int Device_File_Init() {
  char id[30];
  const char *line = device_inspect();
  // The backup may vanish between its two reads; an ID of nothing then
  // behaves like an unknown model rather than crashing.
  std::snprintf(id, sizeof id, "%s", line ? line : "");
  // A line end never reaches a topic, whatever the ID's length.
  for (size_t n = std::strlen(id); n > 0 && (id[n - 1] == '\r' || id[n - 1] == '\n'); --n) id[n - 1] = '\0';

  char *model_code = new char[5]();
  for (size_t i = 0; i < 4 && i + 2 < std::strlen(id); ++i) model_code[i] = id[i + 2];
  my_zlog_info("开始初始化了");

  HashTable *table = createHashTable(10);
  hash_insert_init(table);
  // An ID that cannot stand in a topic comes up as an unknown model does,
  // under the all-zero ID, where it can be renamed remotely.
  const bool fits = device_id_fits_topics(id, kIdLength);
  if (!fits) my_zlog_warn("设备ID不能用作MQTT主题,使用全零ID");
  if (Device_judg(fits ? find(table, model_code) : -1, model_code) == 0) my_zlog_info("判断成功了");
  delete[] model_code;
  freeHashTable(table);

  fixed_pause_ms(20000);

  // An ID is 14 characters and the topic buffers are sized for exactly
  // that. A longer line is cut to its first 14 characters in every topic
  // (the bounded formatting below does it alike for all four), so the device
  // still comes up under consistent topics and can be given a proper ID
  // remotely; refusing it would strand the device without a broker session.
  const char *used = device_name_exists ? kZeroId : id;
  if (std::strlen(used) > kIdLength) my_zlog_warn("设备ID超过14个字符,已截断: %.14s", used);
  std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%.14s", used);
  std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%.14s", used);
  std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%.14s", used);
  std::snprintf(TOPIC4_middle, sizeof TOPIC4_middle, "ser2dev/%.14s", used);
  topic_middle_value();
  my_zlog_info("1:%s,2:%s,3:%s", TOPIC, TOPIC2, TOPIC3);
  return 0;
}

// Publishers on every thread call this before they read a topic. The
// pointers never change after the first call (at start-up, before the
// threads exist), so later calls store nothing and readers never race a
// write.
void topic_middle_value() {
  static std::once_flag stored;
  std::call_once(stored, [] {
    TOPIC = TOPIC_middle;
    TOPIC2 = TOPIC2_middle;
    TOPIC3 = TOPIC3_middle;
    TOPIC4 = TOPIC4_middle;
  });
}

const char *program_version() {
  FilePtr f(std::fopen(root_path("version.conf").c_str(), "r"));
  if (!f) {
    my_zlog_debug("版本文件无");
    return nullptr;
  }
  if (std::fgets(buffer_version, sizeof buffer_version, f.get())) {
    my_zlog_debug("读取到文件内容: %s", buffer_version);
    return buffer_version;
  }
  my_zlog_debug("文件为空，等待中...");
  return nullptr;
}

void ipaddr_scan(const struct ifaddrs *list) {
  for (const struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
      std::snprintf(ip_address, sizeof ip_address, "%s", text);
  }
}

int ipaddr() {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) == -1) {
    my_zlog_error("getifaddrs() error");
    return -1;
  }
  ipaddr_scan(list);
  freeifaddrs(list);
  return 0;
}
