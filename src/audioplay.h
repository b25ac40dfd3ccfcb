// Audio playback of clips that commands ask for: the sound card set-up at
// start-up, the 2001 request handler (MQTT thread), the audio thread that
// plays the requested link and the 3001 outcome reply.
//
// Results: 0 from the handler; the rest as stated. Threads: the MQTT thread
// (2001) and the audio thread; the shared state under audio_mutex.
#ifndef CARMASTER_AUDIOPLAY_H
#define CARMASTER_AUDIOPLAY_H

#include <string>
#include <vector>

#include "locks.h"

struct cJSON;

// The shared audio request state, written by the MQTT thread (request) and
// the audio thread (outcome); every access holds audio_mutex.
extern Mutex audio_mutex;
extern char urlbuf[512] GUARDED_BY(audio_mutex);  // link to play, at most 511 characters
extern char keybuf[256] GUARDED_BY(audio_mutex);  // key echoed in the reply, at most 255 characters
// 7 idle since start, 0 play, 1 played, 2 failed, 5 no key
extern int audio_status GUARDED_BY(audio_mutex);
extern double audio_volume GUARDED_BY(audio_mutex);

// Start-up: attaches the sound card's capture and playback devices to the
// sound server. Never stops start-up.
void audio_Init();
// Message 2001: stores the request's link, key, status and volume, and
// wakes the audio thread when the status asks for playback. 0.
int audioplay_mqtt_receive(cJSON *body);
// Audio thread body: plays every request, forever.
void audioplay_cycle();

// ---- Extra entry points for tests: no other unit of the daemon calls these ----
// One pass of the audio thread: waits (blocked, using no processor) until a
// request asks for playback, plays it, records the outcome and publishes
// the reply.
void audioplay_play_next();
// The player's argument vector for a link and a volume factor.
std::vector<std::string> audioplay_player_argv(const std::string &link, double volume);
// Only links beginning with "http://" or "https://" are played; anything
// else (a path, a device, a text the player would read as an option) is a
// failed playback without starting the player.
bool audioplay_link_allowed(const std::string &link);

#endif
