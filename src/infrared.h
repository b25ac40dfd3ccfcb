// A small infrared link in the NEC pulse-distance format: an emitter on pin
// 25 (high = on, the bare envelope; the emitter stage modulates) and a
// detector on pin 6. Nothing in the daemon calls it yet; its pins are not
// set up at start-up, and pin 6 (and on most models pin 25) is also in the
// models' output tables, so a user must pick pins the model leaves free.
//
// Results: 0, or -1 as stated. Threads: one caller at a time.
#ifndef CARMASTER_INFRARED_H
#define CARMASTER_INFRARED_H

#include <cstdint>

constexpr int kIrEmitterPin = 25;
constexpr int kIrDetectorPin = 6;
constexpr int kIrMaxHexChars = 16;
constexpr int kIrMaxFrames = 4;

// Pin 25 to output, pin 6 to input; 0.
int infrared_Init();
// The text, left-padded with "0" to 16 characters, as two codes (characters
// 1-8, then 9-16); *count is set to 2. 0, or -1 (codes 0, *count 0) for a
// missing text or one longer than 16 characters.
int pad_and_convert(const char *hex, uint32_t codes[2], int *count);
// Sends the text's two codes as two frames; 0, or -1 (nothing sent) when
// pad_and_convert refuses it. Holds the caller a little over a second.
int sendHexString(const char *hex);
// One frame: leader, 32 bits most significant first, closing burst, then a
// half-second pause with the emitter off.
void sendNEC(uint32_t code);
// Receives frames (1..4) from the detector, each found by its leader and
// read by the space after each burst (the detector high while a burst is
// on, as the emitter drives it), and prints them as
// "Received HEX: " and "%08X" per code on standard output; 0, or -1 for a
// count outside 1..4 (nothing received). Blocks until all have arrived.
int receiveNEC_Multi(int frames);

#endif
