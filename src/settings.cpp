// Owns the process-wide settings: the install root and the key = value file
// beside the daemon's other files. Parsed once on first use under a mutex;
// after that every thread reads the cached map without further locking
// because nothing writes it again (settings_reload is for tests, run before
// any daemon thread exists).
#include "settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "locks.h"

namespace {

const char kDefaultRoot[] = "/home/orangepi/car/master";

struct SettingsCache {
  bool loaded = false;
  std::string root;
  std::map<std::string, std::string> file_values;
  double pause_scale = 1.0;
};

// Written under cache_mutex (load, reload); read without it once loaded,
// through the reference settings_cache hands out (see above).
Mutex cache_mutex;
SettingsCache cache GUARDED_BY(cache_mutex);

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

std::string env_name(const char *key) {
  std::string name = "CARMASTER_";
  for (const char *p = key; *p; ++p) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return name;
}

void load_locked() REQUIRES(cache_mutex) {
  if (cache.loaded) return;
  const char *root = std::getenv("CARMASTER_ROOT");
  cache.root = (root && *root) ? root : kDefaultRoot;
  while (cache.root.size() > 1 && cache.root.back() == '/') cache.root.pop_back();
  cache.file_values.clear();
  std::ifstream in(cache.root + "/carmaster.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (!key.empty()) cache.file_values[key] = value;
  }
  cache.pause_scale = 1.0;
  const char *scale = std::getenv("CARMASTER_PAUSE_SCALE");
  if (scale && *scale) {
    char *end = nullptr;
    double v = std::strtod(scale, &end);
    // Only a sane positive factor is taken; anything else keeps real pauses.
    if (end != scale && *end == '\0' && std::isfinite(v) && v > 0.0 && v <= 1.0) cache.pause_scale = v;
  }
  cache.loaded = true;
}

const SettingsCache &settings_cache() {
  MutexLock lock(cache_mutex);
  load_locked();
  return cache;
}

}  // namespace

const std::string &install_root() { return settings_cache().root; }

std::string root_path(const char *rel) { return install_root() + "/" + rel; }

std::string setting(const char *key, const char *fallback) {
  const char *env = std::getenv(env_name(key).c_str());
  if (env) return env;
  const SettingsCache &c = settings_cache();
  auto it = c.file_values.find(key);
  if (it != c.file_values.end()) return it->second;
  return fallback;
}

bool setting_present(const char *key) {
  if (std::getenv(env_name(key).c_str())) return true;
  const SettingsCache &c = settings_cache();
  return c.file_values.count(key) != 0;
}

long setting_long(const char *key, long fallback) {
  std::string v = setting(key, "");
  if (v.empty()) return fallback;
  char *end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0') return fallback;
  return n;
}

int make_directories(const std::string &dir, std::string *failed, std::vector<std::string> *made) {
  // Every folder is tried with its trailing "/", so a regular file where a
  // folder belongs fails at its own name, not one level further down.
  const std::string full = (dir.empty() || dir.back() != '/') ? dir + "/" : dir;
  for (size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
    if (full[slash - 1] == '/') continue;  // "a//b": one folder, not two
    const std::string prefix = full.substr(0, slash + 1);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) continue;
    if (mkdir(prefix.c_str(), 0755) == 0) {
      if (made) made->push_back(prefix);
      continue;
    }
    const int err = errno;
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (failed) *failed = prefix;
    errno = err;  // the caller may name mkdir's reason
    return -1;
  }
  return 0;
}

double pause_scale() { return settings_cache().pause_scale; }

void fixed_pause_ms(long ms) {
  if (ms <= 0) return;
  double scaled = static_cast<double>(ms) * pause_scale();
  long total_ns = static_cast<long>(scaled * 1e6);
  timespec ts{total_ns / 1000000000L, total_ns % 1000000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool settings_file_exposed() {
  struct stat st;
  if (stat(root_path("carmaster.conf").c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return false;
  const SettingsCache &c = settings_cache();
  for (const char *secret : {"broker_password", "default_wifi_password"})
    if (c.file_values.count(secret)) return true;
  return false;
}

void settings_reload() {
  MutexLock lock(cache_mutex);
  cache.loaded = false;
  load_locked();
}
