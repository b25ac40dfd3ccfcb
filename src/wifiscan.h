// Wi-Fi primitives: the active network, the scan answer (3003), connecting
// with a fall-back to the previous network, the internet probe, deleting a
// stored NetworkManager profile, and the Wi-Fi memory file
// "device_wifi.conf" under the install root, which records the network in
// use before a change.
//
// Called from the MQTT thread (messages 2003 and 2004) and once from the
// heartbeat thread (the start-up check), which may overlap. The texts
// current_ssid, wifi_Last_ssid and wifi_Last_password live in wifiscan.cpp
// and are read and written only under its own lock, through the functions
// below; no lock is held while a tool runs.
//
// Results: the WIFI_* outcomes, 0 / -1 or as stated. Threads: see above.
#ifndef CARMASTER_WIFISCAN_H
#define CARMASTER_WIFISCAN_H

#include <cstddef>
#include <string>
#include <vector>

// One scan table entry: an SSID (at most 127 bytes) and its signal.
struct wifi_entry {
  char ssid[128];
  int signal;
};

// Connection outcomes of connect_wifi / connect_wifi_with_fallback.
enum {
  WIFI_CONNECTED = 0,
  WIFI_TOOL_MISSING = -1,      // nmcli could not be started
  WIFI_NO_SUCH_SSID = -2,      // no network with that SSID in the air
  WIFI_BAD_PASSWORD = -3,      // pass phrase wrong or missing
  WIFI_OTHER_FAILURE = -4,     // anything else
  WIFI_FALLBACK_FAILED = -5,   // the attempt failed and so did the way back
};

// Refreshes current_ssid from the active network; keeps the old value when
// no network is active.
void get_current_wifi();
// The SSID last seen active ("" until one was).
std::string wifi_current_ssid();

// Handler of message 2003: builds the reply and publishes it on TOPIC3.
int scan_wifi_json();

// Index of the entry whose SSID equals ssid byte for byte, or -1.
int find_ssid(const wifi_entry *table, int count, const char *ssid);
// qsort order, strongest first: second signal minus first.
int cmp_signal_desc(const void *a, const void *b);

int connect_wifi(const char *ssid, const char *password);
int connect_wifi_with_fallback(const char *ssid, const char *password, const char *fallback_ssid);
// Connects with the network active just before as the fall-back; leaves
// current_ssid naming that network.
int change_wifi_connect(const char *ssid, const char *password);

// 0 when the probe host answered a ping (up to 4 tries), 1 otherwise. With
// no probe host set: 0 when a TCP connection to the broker opened (up to 4
// tries of a second each), 1 otherwise.
int can_access_internet();
// 0 deleted, -1 empty SSID, otherwise nmcli's exit status.
int delete_wifi_by_ssid(const char *ssid);

// The memory file.
int check_or_create_wifi_conf();  // 0 exists or created (mode 0600), -1 not
int write_wifi_conf();            // records the active network; 0 or -1
void delete_wifi_conf();
int extract_wifi_file();          // fills wifi_Last_ssid/password; 0 or -1
// -1 no memory file, 0 recorded SSID is the active one, 1 they differ.
int compare_ssid_with_file();
// What extract_wifi_file read last.
void wifi_last_network(std::string *ssid, std::string *password);

// Runs argv and puts the first line of its output (newline removed, at most
// size - 1 bytes) into buf. Returns buf, or nullptr when it could not start.
char *get_command_output(const std::vector<std::string> &argv, char *buf, size_t size);

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// The 3003 answer: runs the scan and returns the printed (indented) reply,
// or "" when nmcli could not be started.
std::string wifi_scan_reply_text();
// The memory file's path.
std::string wifi_conf_path();

#endif
