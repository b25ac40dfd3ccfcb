// What every harness needs before its first input: a private install root
// in /tmp, the daemon's settings pointed at it, the fixed pauses shrunk to
// nothing, and a PATH of harmless stand-ins for the programs the daemon
// starts (each is a link to /bin/true, or a small script where a harness
// scripts the output), so no real reboot, nmcli, pactl, su or browser can
// run whatever the input asks for. The log, when a harness opens it, writes
// to /dev/null: the format calls run, the disk does not fill.
#ifndef CARMASTER_FUZZ_SUPPORT_H
#define CARMASTER_FUZZ_SUPPORT_H

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_backend.h"
#include "log.h"
#include "settings.h"

namespace fuzzsupport {

inline const char *const kTools[] = {"sudo", "reboot", "pkill",  "nmcli",            "iwgetid", "ping",
                                     "pactl", "ffplay", "su",    "chromium-browser", "xdotool"};

inline void write_text(const std::string &path, const std::string &text, mode_t mode = 0644) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  chmod(path.c_str(), mode);
}

// Removes every entry of a folder that holds only files.
inline void empty_folder(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

inline int count_entries(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

inline std::string &made_root() {
  static std::string path;
  return path;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// The root goes when the run ends normally; after a crash it stays, for a
// look at what the input left behind.
inline void remove_made_root() {
  if (!made_root().empty()) nftw(made_root().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

struct Root {
  std::string path;  // the install root
  std::string bin;   // the stand-in tools
  std::string file(const char *rel) const { return path + "/" + rel; }
  // Replaces a stand-in by a script (run with /bin/sh and the tool's arguments).
  void script_tool(const char *tool, const std::string &body) const {
    const std::string p = bin + "/" + tool;
    unlink(p.c_str());
    write_text(p, "#!/bin/sh\n" + body + "\n", 0755);
  }
};

// Makes the root and the settings; call once, from LLVMFuzzerInitialize.
inline Root make_root(const char *name) {
  Root r;
  char tmpl[128];
  std::snprintf(tmpl, sizeof tmpl, "/tmp/carmaster-fuzz-%s-XXXXXX", name);
  if (!mkdtemp(tmpl)) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  r.path = tmpl;
  made_root() = r.path;
  std::atexit(remove_made_root);
  r.bin = r.path + "/bin";
  mkdir(r.bin.c_str(), 0755);
  for (const char *tool : kTools) {
    if (symlink("/bin/true", (r.bin + "/" + tool).c_str()) != 0) {
      std::perror("fuzz: symlink");
      std::abort();
    }
  }
  mkdir((r.path + "/nm").c_str(), 0755);
  setenv("PATH", r.bin.c_str(), 1);
  setenv("CARMASTER_ROOT", r.path.c_str(), 1);
  setenv("CARMASTER_PAUSE_SCALE", "0.000001", 1);
  setenv("CARMASTER_NM_CONNECTIONS_DIR", (r.path + "/nm").c_str(), 1);
  setenv("CARMASTER_THERMAL_FILE", (r.path + "/thermal").c_str(), 1);
  setenv("CARMASTER_XAUTHORITY_FILE", (r.path + "/xauthority").c_str(), 1);
  setenv("CARMASTER_PROBE_HOST", "127.0.0.1", 1);
  setenv("CARMASTER_CAMERA_HOST", "127.0.0.1", 1);
  setenv("CARMASTER_DEFAULT_WIFI_PASSWORD", "fuzz-default-pass", 1);
  unsetenv("CARMASTER_SIM_TRACE");
  unsetenv("CARMASTER_SIM_INPUT");
  unsetenv("CARMASTER_BROKER_HOST");
  settings_reload();
  // The harnesses drive the daemon's modules on the simulated board.
  if (board_use("sim") != 0) std::abort();
  return r;
}

// Opens the daemon's log with every level going to /dev/null.
inline void open_quiet_log(const Root &r) {
  write_text(r.file("zlog.conf"),
             "[global]\nstrict init = true\nbuffer min = 1024\nbuffer max = 2MB\n"
             "[formats]\nmillisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
             "[rules]\nmy_log.* \"/dev/null\"; millisecond\n");
  if (logprject_Init() != 0) {
    std::fprintf(stderr, "fuzz: cannot open the log\n");
    std::abort();
  }
}

}  // namespace fuzzsupport

#endif
