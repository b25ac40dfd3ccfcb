// Audio playback: the audio thread waits for play requests.
#include "audioplay.h"

#include <unistd.h>

void audio_Init() {}

int audioplay_mqtt_receive(cJSON *) { return 0; }

void audioplay_cycle() {
  for (;;) pause();
}
