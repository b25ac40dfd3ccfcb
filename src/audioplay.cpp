// Audio playback: the audio thread waits for play requests.
#include "audioplay.h"

#include <unistd.h>

void audio_Init() {}

void audioplay_cycle() {
  for (;;) pause();
}
