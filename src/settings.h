// Settings: the install root, the settings file "carmaster.conf" in it, and
// the environment overrides (CARMASTER_<KEY>). Read once at first use and
// cached; values do not change while the daemon runs. Tests call
// settings_reload() after changing the environment.
//
// Results: values, or 0 / -1 as stated. Threads: any, after the first
// read; settings_reload only from tests before the daemon's threads.
#ifndef CARMASTER_SETTINGS_H
#define CARMASTER_SETTINGS_H

#include <string>
#include <vector>

// "/home/orangepi/car/master" unless CARMASTER_ROOT says otherwise.
const std::string &install_root();
// A file or folder under the install root; rel has no leading "/".
std::string root_path(const char *rel);

// Environment CARMASTER_<KEY in capitals> wins over the settings file, which
// wins over fallback. An empty value counts as set.
std::string setting(const char *key, const char *fallback = "");
bool setting_present(const char *key);
long setting_long(const char *key, long fallback);

// The one "mkdir -p": creates dir and every missing folder above it, each
// with mode 0755; a folder that exists already, or that someone else makes
// meanwhile, is as good as a new one. 0, or -1 with *failed naming the
// folder that could not be made (written with a trailing "/"). Each folder
// it made is appended to *made when given. Nothing is logged here (the log
// itself needs its folder first): the callers say what failed.
int make_directories(const std::string &dir, std::string *failed, std::vector<std::string> *made = nullptr);

// Sleeps a fixed pause of the given milliseconds, scaled by pause_scale().
void fixed_pause_ms(long ms);

// True when the settings file holds a secret and is readable by group or
// others.
bool settings_file_exposed();

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// Reads the settings again after a test changed the environment; before
// any daemon thread exists.
void settings_reload();
// Test-only factor on the daemon's fixed pauses (identity pause, thread
// start delays, Wi-Fi waits); 1.0 in production. Periods are never scaled.
double pause_scale();

#endif
