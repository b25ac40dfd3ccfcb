// Owns the Wi-Fi change protocol: message 2004 and its 3004 answers, the
// switch to the default network, and the start-up check.
//
// The memory file device_wifi.conf (wifiscan.cpp) is the state that outlives
// a run: while it exists a change is pending, and it names the network to
// return to. A change that takes effect is finished by a reboot; the start-up
// check of the next run then reports it or undoes it.
//
// Threads: wifi_change_recmqtt runs on the MQTT thread and holds it for the
// whole change (15 s waits included); wifi_change_sendmqtt_init runs once on
// the heartbeat thread and may overlap with a change request. Neither takes
// a lock of its own; the shared texts are guarded inside wifiscan.cpp.
#include "wifichange.h"

#include <cjson/cJSON.h>

#include <string>

#include "fileopen.h"
#include "holders.h"
#include "log.h"
#include "proc.h"
#include "publish.h"
#include "settings.h"

// SSID of the default network the daemon falls back to.
static const char kDefaultWifiSsid[] = "depot";

namespace {

std::string default_password() {
  if (!setting_present("default_wifi_password")) my_zlog_warn("default_wifi_password is not set");
  return setting("default_wifi_password", "");
}

bool online() { return can_access_internet() == 0; }

int connect_default() {
  const std::string password = default_password();
  return change_wifi_connect(kDefaultWifiSsid, password.c_str());
}

// "sudo reboot" returns at once; whatever follows still runs until the
// system stops the daemon.
void request_reboot() {
  (void)run_program({"sudo", "reboot"});
  my_zlog_debug("重启成功");
}

// Deletes the stored profile of a network the device is leaving for good,
// unless it is the network the device is to stay on: deleting that one
// would leave nothing to connect to after the reboot.
void delete_left_profile(const std::string &left, const char *staying_on) {
  if (left == staying_on) return;
  delete_wifi_by_ssid(left.c_str());
}

}  // namespace

std::string wifichange_reply_text(int status) {
  get_current_wifi();
  cJSON *body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "wifi_status", status);
  cJSON_AddStringToObject(body, "wifi_ssid", wifi_current_ssid().c_str());
  JsonPtr root(mqtt_envelope(MSG_WIFI_CHANGE_REPLY, body));
  if (!root) return "";
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string();
}

// Publishes the 3004 answer with the status on TOPIC3.
static void wifichange_sendmqtt(int status) {
  topic_middle_value();
  const std::string text = wifichange_reply_text(status);
  if (text.empty()) return;
  my_zlog_debug("%s", text.c_str());
  (void)mqtt_publish_text(TOPIC3, text.c_str());
}

int wifi_change_recmqtt(cJSON *body) {
  const cJSON *ssid_item = cJSON_GetObjectItem(body, "wifi_ssid");
  const cJSON *password_item = cJSON_GetObjectItem(body, "wifi_password");
  if (!cJSON_IsString(ssid_item) || !cJSON_IsString(password_item)) return 0;
  const std::string ssid = ssid_item->valuestring;
  const std::string password = password_item->valuestring;

  if (check_or_create_wifi_conf() == 0) my_zlog_debug("文件已创建");
  if (write_wifi_conf() == 0) my_zlog_debug("写入成功");
  const int rc = change_wifi_connect(ssid.c_str(), password.c_str());
  // The network active before the attempt (change_wifi_connect leaves it
  // in current_ssid).
  const std::string before = wifi_current_ssid();
  fixed_pause_ms(15000);

  if (ssid == kDefaultWifiSsid) {
    // Only a device that reached the default network has left the one
    // before: after a failed attempt it is back on that network (or on
    // none), and its profile is the way it stays on or comes back.
    if (rc == WIFI_CONNECTED) delete_left_profile(before, ssid.c_str());
    my_zlog_debug("%s", before.c_str());
    delete_wifi_conf();
    request_reboot();
  }

  if (rc == WIFI_CONNECTED) {
    if (online()) {
      delete_left_profile(before, ssid.c_str());
      my_zlog_debug("%s", before.c_str());
      request_reboot();
      // The start-up check after the reboot answers with status 1.
    } else {
      delete_wifi_conf();
      if (connect_default() == WIFI_CONNECTED) {
        // current_ssid now names the new network that had no internet.
        delete_left_profile(wifi_current_ssid(), kDefaultWifiSsid);
      }
      my_zlog_debug("无网切回默认WiFi");
      fixed_pause_ms(15000);
      wifichange_sendmqtt(8);
    }
    return 0;
  }

  switch (rc) {
    case WIFI_TOOL_MISSING: wifichange_sendmqtt(4); break;
    case WIFI_NO_SUCH_SSID: wifichange_sendmqtt(5); break;
    case WIFI_BAD_PASSWORD: wifichange_sendmqtt(6); break;
    default:
      wifichange_sendmqtt(7);
      request_reboot();
      break;
  }
  return 0;
}

// Records the active network, moves to "depot" and reboots there when it
// reaches the internet.
static void connect_wifi_depot() {
  if (check_or_create_wifi_conf() == 0) my_zlog_debug("文件已创建");
  if (write_wifi_conf() == 0) my_zlog_debug("写入成功");
  connect_default();
  fixed_pause_ms(15000);
  if (online()) request_reboot();
}

int wifi_change_sendmqtt_init() {
  const int cmp = compare_ssid_with_file();

  if (cmp == -1) {
    // No change pending.
    if (!online()) {
      get_current_wifi();
      if (wifi_current_ssid() == kDefaultWifiSsid) {
        my_zlog_debug("没有更改WiFi");
        return 0;
      }
      check_or_create_wifi_conf();
      write_wifi_conf();
      if (connect_default() == WIFI_CONNECTED) {
        // Only once the device is on the default network: the profile of
        // the network without internet is what it still holds on to
        // otherwise.
        delete_left_profile(wifi_current_ssid(), kDefaultWifiSsid);
      }
    }
    if (wifi_current_ssid() == kDefaultWifiSsid) wifichange_sendmqtt(0);
    return 0;
  }

  if (cmp == 1) {
    get_current_wifi();
    if (wifi_current_ssid() == kDefaultWifiSsid) {
      // On the default network; the recorded network is the one to return to.
      extract_wifi_file();
      std::string last_ssid, last_password;
      wifi_last_network(&last_ssid, &last_password);
      const int rc = change_wifi_connect(last_ssid.c_str(), last_password.c_str());
      if (rc != WIFI_CONNECTED) {
        connect_default();
        my_zlog_debug("说明不止一次更换wifi过");
        return 0;
      }
      fixed_pause_ms(15000);
      if (online()) {
        delete_wifi_by_ssid(wifi_current_ssid().c_str());
        delete_wifi_conf();
        my_zlog_debug("成功回朔到上次WiFi");
        return 0;
      }
      connect_default();
      my_zlog_debug("成功回朔到上次WiFi但没网回到默认wifi");
      return 0;
    }
    // On a new network.
    if (online()) {
      wifichange_sendmqtt(1);
      my_zlog_debug("wifi更改成功");
      delete_wifi_conf();
    } else {
      if (connect_default() == WIFI_CONNECTED) delete_wifi_conf();
      my_zlog_debug("WiFi无网切回");
      fixed_pause_ms(10000);
    }
    return 0;
  }

  // The change did not take effect: the device is on the recorded network.
  if (online()) {
    wifichange_sendmqtt(2);
    my_zlog_debug("wifi更改失败，继续使用原WiFi，可使用查询指令查询");
    delete_wifi_conf();
  } else {
    wifichange_sendmqtt(3);
    my_zlog_debug("在WiFi更改失败情况下使用默认连接depot");
    delete_wifi_conf();
    connect_wifi_depot();
  }
  return 0;
}
