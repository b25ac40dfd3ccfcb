// Owns the Wi-Fi primitives (see wifiscan.h): every talk with nmcli, iwgetid
// and ping, and the memory file device_wifi.conf.
//
// Threads: the MQTT thread (2003, 2004) and the heartbeat thread's start-up
// check, possibly at the same time. wifi_text_mutex guards current_ssid,
// wifi_Last_ssid and wifi_Last_password, held only to copy them, never while
// a tool runs. The memory file is opened, used and closed within one call.
//
// SSIDs and pass phrases arrive in messages: each goes to a tool as one
// argument of its own (proc.h, no shell), and a pass phrase is never logged.
#include "wifiscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "fileopen.h"
#include "holders.h"
#include "locks.h"
#include "log.h"
#include "proc.h"
#include "publish.h"
#include "settings.h"

namespace {

Mutex wifi_text_mutex;
char current_ssid[128] GUARDED_BY(wifi_text_mutex);
char wifi_Last_ssid[128] GUARDED_BY(wifi_text_mutex);
char wifi_Last_password[128] GUARDED_BY(wifi_text_mutex);

const char kScanError[] = "{\"error\": \"无法执行扫描命令\"}";
const char kConfName[] = "device_wifi.conf";
const char kDefaultConnectionsDir[] = "/etc/NetworkManager/system-connections/";
constexpr int kScanMax = 100;


void copy_text(char *dst, size_t size, const std::string &src) {
  std::snprintf(dst, size, "%s", src.c_str());
}

// Contract: the pieces fgets with a buffer of `size` bytes would hand out for text:
// each at most size - 1 bytes, ending after a newline when one comes first,
// and cut at a zero byte as a C string would be.
std::vector<std::string> fgets_pieces(const std::string &text, size_t size) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    while (pos + len < text.size() && len < size - 1) {
      len++;
      if (text[pos + len - 1] == '\n') break;
    }
    std::string piece = text.substr(pos, len);
    size_t zero = piece.find('\0');
    if (zero != std::string::npos) piece.resize(zero);
    pieces.push_back(piece);
    pos += len;
  }
  return pieces;
}

// Splits a tool's line into its first field and the rest of the line, the
// way the daemon has always read nmcli's terse output: colons at the start
// are skipped, the first field ends at the next colon, the rest runs to the
// newline. False when either part is missing.
bool split_field(const std::string &line, std::string *first, std::string *rest) {
  size_t b = line.find_first_not_of(':');
  if (b == std::string::npos) return false;
  size_t e = line.find(':', b);
  if (e == std::string::npos) return false;
  *first = line.substr(b, e - b);
  size_t rb = line.find_first_not_of('\n', e + 1);
  if (rb == std::string::npos) return false;
  size_t re = line.find('\n', rb);
  *rest = line.substr(rb, re == std::string::npos ? std::string::npos : re - rb);
  return true;
}

// The leading decimal integer (atoi's reading, held within int), 0 without one.
int leading_int(const std::string &s) {
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Runs a connection attempt and collects what nmcli says (at most 511
// bytes); nmcli reports its failures on standard error.
int run_capture(const std::vector<std::string> &argv, std::string *out) {
  return run_program_output(argv, out, 511, true);
}

// The captured text with every copy of the pass phrase blanked out, so a
// tool that echoes it cannot carry it into the log.
std::string without_secret(std::string text, const char *secret) {
  if (!secret || !*secret) return text;
  const size_t n = std::strlen(secret);
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, n, "***");
  return text;
}

std::string connections_dir() { return setting("nm_connections_dir", kDefaultConnectionsDir); }

// The "ssid=" and "psk=" values of one connection file (the first of each),
// read line by line up to LF; empty when the file has no such line.
struct ProfileValues {
  std::string ssid, psk;
  bool has_ssid = false, has_psk = false;
};

ProfileValues read_profile(FILE *f) {
  ProfileValues v;
  std::string line;
  int c;
  bool eof = false;
  while (!eof) {
    line.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    eof = (c == EOF);
    if (!v.has_ssid && line.compare(0, 5, "ssid=") == 0) {
      v.ssid = line.substr(5);
      v.has_ssid = true;
    } else if (!v.has_psk && line.compare(0, 4, "psk=") == 0) {
      v.psk = line.substr(4, 127);
      v.has_psk = true;
    }
  }
  return v;
}

// Walks dir recursively in directory order; true once found holds the pass
// phrase of a profile whose "ssid=" value is ssid exactly. A file name or
// another line that merely holds the SSID ("home" in "home2") is no match:
// the pass phrase taken is the one used later to come back to that network.
bool search_psk(const std::string &dir, const std::string &ssid, std::string *found) {
  DirPtr d(opendir(dir.c_str()));
  if (!d) return false;
  while (struct dirent *ent = readdir(d.get())) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += ent->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (search_psk(path, ssid, found)) return true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) continue;
    const ProfileValues v = read_profile(f.get());
    if (!v.has_ssid || !v.has_psk || v.ssid != ssid) continue;
    *found = v.psk;
    return true;
  }
  return false;
}

// Whether a TCP connection to host:port opens within timeout_ms, over any
// of the host's addresses.
bool tcp_opens(const std::string &host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> list(found, freeaddrinfo);
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    bool open = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!open && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      open = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    (void)close(fd);
    if (open) return true;
  }
  return false;
}

int open_conf_for_writing(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace

std::string wifi_current_ssid() {
  MutexLock lock(wifi_text_mutex);
  return current_ssid;
}

void wifi_last_network(std::string *ssid, std::string *password) {
  MutexLock lock(wifi_text_mutex);
  if (ssid) *ssid = wifi_Last_ssid;
  if (password) *password = wifi_Last_password;
}

std::string wifi_conf_path() { return root_path(kConfName); }

void get_current_wifi() {
  std::string out;
  if (run_program_output({"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}, &out) < 0) {
    my_zlog_error("%s", kScanError);
    return;
  }
  for (const std::string &line : fgets_pieces(out, 256)) {
    std::string flag, ssid;
    if (!split_field(line, &flag, &ssid)) continue;
    if (flag == "yes" && !ssid.empty()) {
      MutexLock lock(wifi_text_mutex);
      copy_text(current_ssid, sizeof current_ssid, ssid);
      return;
    }
  }
}

int find_ssid(const wifi_entry *table, int count, const char *ssid) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(table[i].ssid, ssid) == 0) return i;
  return -1;
}

int cmp_signal_desc(const void *a, const void *b) {
  const long long d = static_cast<long long>(static_cast<const wifi_entry *>(b)->signal) -
                      static_cast<const wifi_entry *>(a)->signal;
  if (d > INT_MAX) return INT_MAX;
  if (d < INT_MIN) return INT_MIN;
  return static_cast<int>(d);
}

std::string wifi_scan_reply_text() {
  get_current_wifi();
  std::string out;
  if (run_program_output({"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"}, &out) < 0) {
    my_zlog_error("%s", kScanError);
    return "";
  }
  std::vector<wifi_entry> table(kScanMax);
  int count = 0;
  for (const std::string &line : fgets_pieces(out, 100)) {
    std::string ssid, rest;
    if (!split_field(line, &ssid, &rest) || ssid.empty()) continue;
    const int signal = leading_int(rest);
    char cut[128];
    copy_text(cut, sizeof cut, ssid);
    const int at = find_ssid(table.data(), count, cut);
    if (at >= 0) {
      if (signal > table[at].signal) table[at].signal = signal;
    } else if (count < kScanMax) {
      std::memcpy(table[count].ssid, cut, sizeof cut);
      table[count].signal = signal;
      count++;
    }
  }
  std::qsort(table.data(), static_cast<size_t>(count), sizeof(wifi_entry), cmp_signal_desc);

  cJSON *body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "current_connected", wifi_current_ssid().c_str());
  cJSON *list = cJSON_AddArrayToObject(body, "available_wifi");
  for (int i = 0; i < count; ++i) {
    if (table[i].signal < 50) continue;
    cJSON *item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "ssid", table[i].ssid);
    cJSON_AddNumberToObject(item, "strength", table[i].signal);
    cJSON_AddItemToArray(list, item);
  }
  JsonPtr root(mqtt_envelope(MSG_WIFI_SCAN_REPLY, body));
  if (!root) return "";
  JsonText text(cJSON_Print(root.get()));
  return text ? std::string(text.get()) : std::string();
}

int scan_wifi_json() {
  const std::string text = wifi_scan_reply_text();
  if (text.empty()) return 0;
  my_zlog_debug("%s", text.c_str());
  topic_middle_value();
  (void)mqtt_publish_text(TOPIC3, text.c_str());
  return 0;
}

int connect_wifi(const char *ssid, const char *password) {
  my_zlog_debug("🔌 正在连接 Wi-Fi：%s...", ssid);
  std::string out;
  if (run_capture({"nmcli", "dev", "wifi", "connect", ssid, "password", password}, &out) < 0) {
    my_zlog_warn("❌ 无法执行连接命令。");
    return WIFI_TOOL_MISSING;
  }
  out.resize(std::strlen(out.c_str()));
  if (out.find("successfully activated") != std::string::npos) {
    my_zlog_debug("✅ 已成功连接到：%s", ssid);
    return WIFI_CONNECTED;
  }
  if (out.find("No network with SSID") != std::string::npos) {
    my_zlog_warn("❌ 连接失败：Wi-Fi '%s' 不存在。", ssid);
    return WIFI_NO_SUCH_SSID;
  }
  if (out.find("Secrets were required") != std::string::npos ||
      out.find("incorrect password") != std::string::npos) {
    my_zlog_warn("❌ 连接失败：密码错误。");
    return WIFI_BAD_PASSWORD;
  }
  my_zlog_error("❌ 连接失败，未知错误：%s", without_secret(out, password).c_str());
  return WIFI_OTHER_FAILURE;
}

int connect_wifi_with_fallback(const char *ssid, const char *password, const char *fallback_ssid) {
  const int first = connect_wifi(ssid, password);
  if (first == WIFI_CONNECTED || !fallback_ssid || !*fallback_ssid) return first;
  my_zlog_warn("⚠️ 连接失败，尝试回退连接原Wi-Fi：%s", fallback_ssid);
  std::string out;
  // No pass phrase: the stored profile of that network supplies it.
  if (run_capture({"nmcli", "dev", "wifi", "connect", fallback_ssid}, &out) < 0) {
    my_zlog_error("❌ 无法执行回退连接命令。");
    return WIFI_FALLBACK_FAILED;
  }
  out.resize(std::strlen(out.c_str()));
  if (out.find("successfully activated") != std::string::npos) {
    my_zlog_debug("✅ 回退连接成功：%s", fallback_ssid);
    return first;
  }
  my_zlog_warn("❌ 回退连接失败：%s", without_secret(out, password).c_str());
  return WIFI_FALLBACK_FAILED;
}

int change_wifi_connect(const char *ssid, const char *password) {
  get_current_wifi();
  const std::string before = wifi_current_ssid();
  const int rc = connect_wifi_with_fallback(ssid, password, before.c_str());
  my_zlog_notice("返回代码：%d", rc);
  return rc;
}

// A missing probe host must never read as "offline": that would move a
// board on a working network to the default network and delete the working
// profile. Without one, the network counts as online when the broker -
// what the device needs the network for - takes a TCP connection, tried as
// often and as long as the ping (4 tries of a second). Without a broker
// host either, the session's fallback is this board itself, which shows
// nothing about the network: it counts as online.
int can_access_internet() {
  const std::string host = setting("probe_host", "");
  if (host.empty()) {
    if (setting("broker_host", "").empty()) {
      my_zlog_warn("neither probe_host nor broker_host is set: the network counts as online");
      return 0;
    }
    std::string broker;
    int port = 0;
    mqtt_broker_address(&broker, &port);
    for (int i = 0; i < 4; ++i) {
      if (tcp_opens(broker, port, 1000)) return 0;
    }
    return 1;
  }
  for (int i = 0; i < 4; ++i) {
    // ping's own output is no concern of the daemon's: it goes nowhere.
    std::string discarded;
    if (run_program_output({"ping", "-c", "1", "-W", "1", host}, &discarded, 0, true) == 0) return 0;
  }
  return 1;
}

int delete_wifi_by_ssid(const char *ssid) {
  if (!ssid || !*ssid) {
    std::fputs("SSID is empty.\n", stderr);
    return -1;
  }
  const int status = exit_code_of(run_program({"nmcli", "connection", "delete", ssid}));
  if (status == 0)
    my_zlog_debug("Successfully deleted WiFi connection named: %s", ssid);
  else
    my_zlog_warn("Failed to delete WiFi connection named: %s", ssid);
  return status;
}

int check_or_create_wifi_conf() {
  const std::string path = wifi_conf_path();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return 0;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("Failed to create device_wifi.conf");
    return -1;
  }
  (void)close(fd);
  return 0;
}

char *get_command_output(const std::vector<std::string> &argv, char *buf, size_t size) {
  if (!buf || size == 0) return nullptr;
  std::string out;
  if (run_program_output(argv, &out, 4096) < 0) return nullptr;
  std::string first = out.substr(0, out.find('\n'));
  copy_text(buf, size, first);
  return buf;
}

// The pass phrase of the stored profile that write_wifi_conf records for
// ssid: the "psk=" value of the first connection file under the connection
// folder whose "ssid=" value equals ssid exactly. "" for an empty ssid, when
// none matches or nothing is readable.
static std::string wifi_stored_password(const char *ssid) {
  std::string found;
  if (ssid && *ssid) search_psk(connections_dir(), ssid, &found);
  return found;
}

int write_wifi_conf() {
  char ssid[128];
  if (!get_command_output({"iwgetid", "-r"}, ssid, sizeof ssid)) {
    std::fputs("获取当前连接的 SSID 失败\n", stderr);
    return -1;
  }
  const std::string password = wifi_stored_password(ssid);
  const std::string path = wifi_conf_path();
  int fd = open_conf_for_writing(path);
  FilePtr f(fd >= 0 ? fdopen(fd, "w") : nullptr);
  if (!f) {
    if (fd >= 0) close(fd);
    my_zlog_error("打开配置文件失败");
    return -1;
  }
  std::fprintf(f.get(), "SSID=%s\n", ssid);
  std::fprintf(f.get(), "PASSWORD=%s\n", password.c_str());
  f.reset();
  my_zlog_debug("已写入到配置文件: %s\n", path.c_str());
  return 0;
}

void delete_wifi_conf() {
  DirPtr d(opendir(install_root().c_str()));
  if (!d) {
    my_zlog_warn("opendir failed");
    return;
  }
  while (struct dirent *ent = readdir(d.get())) {
    if (std::strcmp(ent->d_name, kConfName) != 0) continue;
    const std::string path = wifi_conf_path();
    if (std::remove(path.c_str()) == 0)
      my_zlog_debug("Deleted: %s\n", path.c_str());
    else
      my_zlog_warn("Failed to delete");
    return;
  }
}

int extract_wifi_file() {
  FilePtr f(std::fopen(wifi_conf_path().c_str(), "r"));
  if (!f) {
    std::perror("无法打开配置文件");
    return -1;
  }
  char line[256];
  std::string ssid, password;
  bool have_ssid = false, have_password = false;
  while (std::fgets(line, sizeof line, f.get())) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (std::strncmp(line, "SSID=", 5) == 0) {
      ssid = line + 5;
      have_ssid = true;
    } else if (std::strncmp(line, "PASSWORD=", 9) == 0) {
      password = line + 9;
      have_password = true;
    }
  }
  f.reset();
  std::string logged;
  {
    MutexLock lock(wifi_text_mutex);
    if (have_ssid) copy_text(wifi_Last_ssid, sizeof wifi_Last_ssid, ssid);
    if (have_password) copy_text(wifi_Last_password, sizeof wifi_Last_password, password);
    logged = wifi_Last_ssid;
  }
  my_zlog_debug("SSID: %s", logged.c_str());
  return 0;
}

int compare_ssid_with_file() {
  get_current_wifi();
  FilePtr f(std::fopen(wifi_conf_path().c_str(), "r"));
  if (!f) {
    std::perror("Failed to open device_wifi.conf");
    return -1;
  }
  char line[256];
  char recorded[128] = "";
  while (std::fgets(line, sizeof line, f.get())) {
    if (std::strncmp(line, "SSID=", 5) != 0) continue;
    copy_text(recorded, sizeof recorded, line + 5);
    // Only the LF goes: a CR from a file edited elsewhere stays and makes
    // the SSIDs differ.
    recorded[std::strcspn(recorded, "\n")] = '\0';
    break;
  }
  f.reset();
  const std::string current = wifi_current_ssid();
  my_zlog_debug("File SSID: %s", recorded);
  my_zlog_debug("Current SSID: %s", current.c_str());
  if (current == recorded) {
    my_zlog_debug("wifi没有发生改变或其他问题");
    return 0;
  }
  my_zlog_debug("wifi发生改变或其他问题");
  return 1;
}
