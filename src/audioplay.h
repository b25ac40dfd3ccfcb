// Audio playback of clips that commands ask for.
#ifndef CARMASTER_AUDIOPLAY_H
#define CARMASTER_AUDIOPLAY_H

struct cJSON;

void audio_Init();
// Message 2001: takes a play request (MQTT thread).
int audioplay_mqtt_receive(cJSON *body);
void audioplay_cycle();

#endif
