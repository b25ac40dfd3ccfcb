// Owns the ID backups in the "deviceback" folder and the ID change of
// message 2002 (MQTT thread); read_device_back_fail also runs at start-up on
// the main thread. buffer_device_change_fail is written by whichever of the
// two runs it, never both at once (the MQTT thread starts after start-up).
#include "idchange.h"

#include <dirent.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "holders.h"
#include "log.h"
#include "proc.h"
#include "seams.h"
#include "settings.h"

static char buffer_device_change_fail[40];  // the newest backup's ID, as read

namespace {


std::string backup_folder() { return root_path("deviceback"); }

}  // namespace

bool device_id_fits_topics(const char *id, size_t max_len) {
  if (id == nullptr || *id == '\0' || max_len == 0) return false;
  size_t len = 0;
  for (; len < max_len && id[len] != '\0'; ++len) {
    const unsigned char c = static_cast<unsigned char>(id[len]);
    if (c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  // The broker client publishes and subscribes only topics that are UTF-8
  // without control characters; its own check decides, over exactly the
  // bytes that reach the topics (a character cut there is no character).
  return mosquitto_validate_utf8(id, static_cast<int>(len)) == MOSQ_ERR_SUCCESS;
}

int file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? 1 : 0;
}

int create_directory_if_not_exists(const char *path) {
  // Contract: a folder path of 1023 bytes or more (with its closing "/") is refused.
  const size_t len = std::strlen(path);
  const bool needs_slash = len == 0 || path[len - 1] != '/';
  if (len + (needs_slash ? 1 : 0) > 1023) {
    my_zlog_error("路径过长: %s", path);
    return -1;
  }
  // Contract: anything of that name already there counts as the folder;
  // its user finds out what it is (a blocked backup folder fails the move).
  if (file_exists(path)) return 0;
  std::string failed;
  std::vector<std::string> made;
  const int rc = make_directories(path, &failed, &made);
  for (std::string &dir : made) {
    dir.pop_back();  // named without the closing "/"
    my_zlog_debug("已创建目录: %s", dir.c_str());
  }
  if (rc != 0) {
    const int err = errno;
    failed.pop_back();
    my_zlog_error("创建目录失败: %s (%s)", failed.c_str(), std::strerror(err));
    return -1;
  }
  return 0;
}

int copy_file(const char *source, const char *target) {
  FilePtr in(std::fopen(source, "rb"));
  if (!in) {
    my_zlog_warn("无法打开源文件: %s", source);
    return -1;
  }
  FilePtr out(std::fopen(target, "wb"));
  if (!out) {
    my_zlog_warn("无法打开目标文件: %s", target);
    return -1;
  }
  char block[1024];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, in.get())) > 0) {
    if (std::fwrite(block, 1, n, out.get()) < n) {
      my_zlog_warn("写入文件出错: %s", target);
      return -1;
    }
  }
  // Data still in the stream's buffer can fail on close; a copy that did not
  // reach the disk must not let the caller delete the source.
  if (std::fclose(out.release()) != 0) {
    my_zlog_warn("写入文件出错: %s", target);
    return -1;
  }
  return 0;
}

static int rename_and_move_file(const char *source, const char *new_name, const char *target_folder) {
  char target[1024];
  std::snprintf(target, sizeof target, "%s/%s", target_folder, new_name);
  my_zlog_debug("尝试移动文件: %s -> %s", source, target);
  if (seam_rename(source, target) == 0) {
    my_zlog_debug("文件已移动至 %s", target);
    return 0;
  }
  const int err = errno;
  my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source, target, std::strerror(err));
  if (err != EXDEV) {
    my_zlog_warn("移动文件失败: %s", std::strerror(err));
    return -1;
  }
  if (copy_file(source, target) != 0) {
    my_zlog_warn("复制文件失败: %s -> %s", source, target);
    return -1;
  }
  if (std::remove(source) != 0) {
    my_zlog_warn("删除源文件失败: %s", source);
    return -1;
  }
  my_zlog_debug("跨文件系统移动成功: %s", target);
  return 0;
}

static int write_device_id(const char *path, const char *id) {
  FilePtr f(std::fopen(path, "w"));
  if (!f) {
    my_zlog_error("无法写入文件: %s", path);
    return -1;
  }
  const size_t len = std::strlen(id);
  const bool written = std::fwrite(id, 1, len, f.get()) == len;
  // Rebooting onto a truncated ID would bring the device up under a wrong
  // identity; a failed write is reported and nothing reboots.
  if (std::fclose(f.release()) != 0 || !written) {
    my_zlog_error("无法写入文件: %s", path);
    return -1;
  }
  my_zlog_debug("成功写入设备ID到 %s", path);
  (void)run_program({"sudo", "reboot"});
  return 0;
}

int device_changename_back(const char *date, const char *new_id) {
  // Needs no token: an ID the board could not subscribe or publish under
  // would cut it off after the reboot until someone has local access.
  if (!device_id_fits_topics(new_id, std::strlen(new_id != nullptr ? new_id : ""))) {
    my_zlog_warn("新设备ID不能用作MQTT主题,未更改");
    return -1;
  }
  const std::string id_path = root_path("Deviceld.txt");
  if (!file_exists(id_path.c_str())) {
    my_zlog_warn("设备文件不存在: %s", id_path.c_str());
    return 0;
  }
  my_zlog_debug("设备文件存在，准备备份");
  const std::string folder = backup_folder();
  if (create_directory_if_not_exists(folder.c_str()) != 0) {
    my_zlog_error("创建备份目录失败");
    return -1;
  }
  char name[256];
  std::snprintf(name, sizeof name, "Deviceld.txt.%s", date);
  my_zlog_debug("新文件名: %s", name);
  // The date only ever names a file inside the backup folder.
  if (std::strchr(date, '/') != nullptr ||
      rename_and_move_file(id_path.c_str(), name, folder.c_str()) != 0) {
    my_zlog_warn("设备文件备份失败");
    return -1;
  }
  return write_device_id(id_path.c_str(), new_id);
}

time_t extract_timestamp(const char *name) {
  const char *dot = std::strrchr(name, '.');
  if (!dot) return 0;
  char text[20];
  std::snprintf(text, sizeof text, "%s", dot + 1);
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  if (!strptime(text, "%Y%m%d%H%M", &tm)) return 0;
  tm.tm_isdst = 0;
  time_t t = mktime(&tm);
  return t == static_cast<time_t>(-1) ? 0 : t;
}

char *find_latest_file(const char *folder) {
  DirPtr dir(opendir(folder));
  if (!dir) {
    my_zlog_error("无法打开目录: %s", folder);
    return nullptr;
  }
  time_t newest = 0;
  std::string kept;
  while (struct dirent *entry = readdir(dir.get())) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {  // some file systems leave the type to stat
      struct stat st;
      std::string path = std::string(folder) + "/" + entry->d_name;
      regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    time_t t = extract_timestamp(entry->d_name);
    if (t > newest) {
      newest = t;
      kept = entry->d_name;
    }
  }
  return kept.empty() ? nullptr : strdup(kept.c_str());
}

char *device_changename_back_fail() {
  const std::string folder = backup_folder();
  char *name = find_latest_file(folder.c_str());
  if (!name) {
    my_zlog_warn("未找到任何备份文件");
    return nullptr;
  }
  const size_t size = folder.size() + 1 + std::strlen(name) + 1;
  char *path = static_cast<char *>(std::malloc(size));
  if (!path) {
    my_zlog_error("内存分配失败");
    std::free(name);
    return nullptr;
  }
  std::snprintf(path, size, "%s/%s", folder.c_str(), name);
  std::free(name);
  my_zlog_debug("回退路径为: %s", path);
  return path;
}

const char *read_device_back_fail() {
  char *path = device_changename_back_fail();
  if (!path) return nullptr;
  FilePtr f(std::fopen(path, "r"));
  std::free(path);
  if (!f || !std::fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, f.get())) {
    my_zlog_debug("读取备份文件失败");
    return nullptr;
  }
  my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
  return buffer_device_change_fail;
}
