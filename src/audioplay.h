// Audio playback of clips that commands ask for.
#ifndef CARMASTER_AUDIOPLAY_H
#define CARMASTER_AUDIOPLAY_H

void audio_Init();
void audioplay_cycle();

#endif
