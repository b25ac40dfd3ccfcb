// Owns the audio request state and the audio thread's playback loop.
//  - The MQTT thread writes urlbuf, keybuf, audio_status and audio_volume in
//    the 2001 handler; the audio thread reads them when it takes a request
//    and when it builds the reply, and writes audio_status with the outcome.
//    All of it is guarded by audio_mutex; the player runs with no lock held.
//  - The audio thread sleeps on audio_wakeup until a request sets the status
//    to 0, so a play request is taken at once and the idle thread costs no
//    processor time.
//  - A request that arrives during a playback changes the shared state at
//    once (the reply then carries its link and key) but is not played: the
//    outcome of the running clip is written over its status 0.
#include "audioplay.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdio>

#include "fileopen.h"
#include "holders.h"
#include "log.h"
#include "proc.h"
#include "publish.h"
#include "settings.h"

char urlbuf[512];
char keybuf[256];
int audio_status = 7;
double audio_volume = 0.8;
Mutex audio_mutex;

static std::condition_variable_any audio_wakeup;

void audio_Init() {
  // Capture device first, then the playback device of the same card.
  int source = run_program({"sudo", "pactl", "load-module", "module-alsa-source", "device=hw:2,0"});
  fixed_pause_ms(3000);
  int sink = run_program({"sudo", "pactl", "load-module", "module-alsa-sink", "device=hw:2,0"});
  if (source == 0 && sink == 0) {
    my_zlog_debug("命令执行成功！");
    return;
  }
  // Contract: the raw wait statuses are logged; an exit code of 1 shows as 256.
  if (source != 0) my_zlog_warn("麦命令执行失败，返回状态码: %d", source);
  if (sink != 0) my_zlog_warn("喇叭命令执行失败，返回状态码: %d", sink);
}

int audioplay_mqtt_receive(cJSON *body) {
  // Member names are matched exactly; each member is taken on its own.
  const cJSON *link = cJSON_GetObjectItemCaseSensitive(body, "audioLink");
  const cJSON *key = cJSON_GetObjectItemCaseSensitive(body, "key");
  const cJSON *status = cJSON_GetObjectItemCaseSensitive(body, "status");
  const cJSON *volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
  bool wake = false;
  {
    MutexLock lock(audio_mutex);
    if (cJSON_IsString(link) && link->valuestring) {
      my_zlog_debug("音频链接: %s", link->valuestring);
      std::snprintf(urlbuf, sizeof urlbuf, "%s", link->valuestring);
    } else {
      my_zlog_warn("错误：无法解析音频链接字段");
    }
    if (cJSON_IsString(key) && key->valuestring) {
      std::snprintf(keybuf, sizeof keybuf, "%s", key->valuestring);
    } else {
      my_zlog_warn("错误：无法解析音频链接");
      audio_status = 5;
    }
    if (cJSON_IsNumber(status)) {
      my_zlog_debug("标志: %d", status->valueint);
      audio_status = status->valueint;
    } else {
      my_zlog_warn("错误：无法解析标志字段");
    }
    if (cJSON_IsNumber(volume)) {
      my_zlog_debug("声量大小: %1f", volume->valuedouble);
      audio_volume = volume->valuedouble;
    } else {
      my_zlog_warn("错误：无法解析声量字段");
    }
    wake = audio_status == 0;
  }
  if (wake) audio_wakeup.notify_one();
  return 0;
}

std::vector<std::string> audioplay_player_argv(const std::string &link, double volume) {
  char volume_arg[400];
  std::snprintf(volume_arg, sizeof volume_arg, "volume=%1f", volume);
  // The link is one argument, the last: no shell ever sees it. At level
  // "error" the player says why a clip did not open; it exits 0 even then.
  return {"sudo", "ffplay", "-nodisp", "-autoexit", "-loglevel", "error", "-af", volume_arg, link};
}

bool audioplay_link_allowed(const std::string &link) {
  return link.compare(0, 7, "http://") == 0 || link.compare(0, 8, "https://") == 0;
}

// The player's error lines in its captured output (the lines sudo itself
// prints left out), each ended by LF; "" when it reported none. The player
// exits 0 for a missing file, an HTTP error or a refused connection: these
// lines are how such a clip shows as not played.
static std::string audioplay_player_errors(const std::string &output) {
  std::string errors;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (!line.empty() && line.compare(0, 5, "sudo:") != 0) errors += line + "\n";
    at = end + 1;
  }
  return errors;
}

// The reply envelope from the current shared state (the caller releases it).
static cJSON *audioplay_reply() {
  JsonPtr body(cJSON_CreateObject());
  if (!body) return nullptr;
  {
    MutexLock lock(audio_mutex);
    cJSON_AddStringToObject(body.get(), "type", "audio");
    cJSON_AddStringToObject(body.get(), "audioLink", urlbuf);
    cJSON_AddStringToObject(body.get(), "key", keybuf);
    cJSON_AddNumberToObject(body.get(), "status", audio_status);
    cJSON_AddNumberToObject(body.get(), "volume", audio_volume);
  }
  return mqtt_envelope(MSG_AUDIO_OUTCOME, body.release());
}

// Builds the 3001 reply from the shared state and publishes it on TOPIC3.
static void audioplay_send_mqtt() {
  JsonPtr root(audioplay_reply());
  if (!root) return;
  JsonText text(cJSON_PrintUnformatted(root.get()));
  if (!text) return;
  my_zlog_debug("%s", text.get());
  topic_middle_value();
  // A reply that cannot be handed to the broker is not repeated.
  (void)mqtt_publish_text(TOPIC3, text.get());
}

void audioplay_play_next() {
  std::string link;
  double volume;
  {
    UniqueLock lock(audio_mutex);
    while (audio_status != 0) audio_wakeup.wait(lock);
    link = urlbuf;
    volume = audio_volume;
  }
  my_zlog_debug("播放地址: %s\n", link.c_str());

  int outcome = 2;
  if (!audioplay_link_allowed(link)) {
    // The player runs as root: a path or a device would be opened, and a
    // text starting with "-" read as an option.
    my_zlog_warn("只播放 http:// 或 https:// 链接: %s", link.c_str());
  } else {
    // One fetch per clip: the player's own run decides, by its status and
    // by what it reports at level "error".
    std::string output;
    const int st = run_program_output(audioplay_player_argv(link, volume), &output, 4096, true);
    const std::string errors = audioplay_player_errors(output);
    if (st == -1) my_zlog_error("播放失败");
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || !errors.empty()) {
      if (!errors.empty()) my_zlog_debug("ffplay: %s", errors.substr(0, errors.find('\n')).c_str());
      my_zlog_warn("播放失败或中断: %s ", link.c_str());
    } else {
      my_zlog_debug("播放已成功完成 : %s ", link.c_str());
      outcome = 1;
    }
  }
  {
    MutexLock lock(audio_mutex);
    audio_status = outcome;
  }
  audioplay_send_mqtt();
}

void audioplay_cycle() {
  for (;;) audioplay_play_next();
}
