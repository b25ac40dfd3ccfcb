// NEC infrared emitter and receiver. Owns no state: every call drives or
// samples the pins for the whole transfer on the calling thread, so only one
// thread at a time may use the link. The emitter's timed waits are Delay_us
// sleeps; the receiver polls the pin and measures each level on the
// monotonic clock. The detector follows the emitter's envelope: high while
// a burst is on.
#include "infrared.h"

#include <cstdio>
#include <cstring>

#include "board_gpio.h"
#include "seams.h"

namespace {

constexpr int kLeaderOnUs = 9000;
constexpr int kLeaderOffUs = 4500;
constexpr int kBitOnUs = 560;
constexpr int kZeroOffUs = 560;
constexpr int kOneOffUs = 1690;
constexpr int kFramePauseUs = 500000;

// What the receiver accepts. A leader is a burst of at least 4 ms followed
// by a space of at least 3 ms (a repeat code's 2.25 ms space is none); a
// bit's value is the length of the space after its burst, 1 when it lasts
// longer than the midpoint between a 0's 560 us and a 1's 1690 us.
constexpr int64_t kLeaderMinOnNs = 4000 * 1000LL;
constexpr int64_t kLeaderMinOffNs = 3000 * 1000LL;
constexpr int64_t kOneMinSpaceNs = (kZeroOffUs + kOneOffUs) / 2 * 1000LL;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight characters as a hexadecimal number, stopping at the first one that
// is not a digit. A half without a leading digit reads as 0, the value the
// padding itself gives an absent half: the sender always has two defined
// codes to send. (No "0x" prefix is taken: "0x12" reads as 0.)
uint32_t read_half(const char *half) {
  uint32_t code = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = hex_digit(half[i]);
    if (d < 0) break;
    code = (code << 4) | static_cast<uint32_t>(d);
  }
  return code;
}

void emit(int level, int us) {
  digitalWrite(kIrEmitterPin, level);
  Delay_us(us);
}

// Polls until the detector reads level; the time it was seen.
int64_t wait_for(int level) {
  while (digitalRead(kIrDetectorPin) != level) {
  }
  return monotonic_ns();
}

// Polls until the detector reads high or limit_ns have passed since from_ns;
// true when it went high in time.
bool high_within(int64_t from_ns, int64_t limit_ns) {
  while (digitalRead(kIrDetectorPin) != BOARD_HIGH) {
    if (monotonic_ns() - from_ns >= limit_ns) return false;
  }
  return true;
}

// Waits (without a time-out) for a leader and returns once the first data
// burst has begun.
void wait_for_leader() {
  for (;;) {
    const int64_t on = wait_for(BOARD_HIGH);
    const int64_t off = wait_for(BOARD_LOW);
    if (off - on < kLeaderMinOnNs) continue;
    if (wait_for(BOARD_HIGH) - off >= kLeaderMinOffNs) return;
  }
}

// One frame, decoded by the space after each of its 32 bursts. The last
// bit's space ends with the closing burst (a 1 is known at the midpoint
// already, so its end is not waited for).
uint32_t receive_frame() {
  wait_for_leader();
  uint32_t code = 0;
  for (int bit = 31; bit >= 0; --bit) {
    const int64_t space_from = wait_for(BOARD_LOW);
    if (high_within(space_from, kOneMinSpaceNs)) continue;  // a 0: the next burst has begun
    code |= 1U << bit;
    if (bit > 0) wait_for(BOARD_HIGH);
  }
  return code;
}

}  // namespace

int infrared_Init() {
  pinMode(kIrEmitterPin, BOARD_OUTPUT);
  pinMode(kIrDetectorPin, BOARD_INPUT);
  return 0;
}

// A text longer than 16 characters is refused rather than cut: either half
// of it could be the one meant, and sending a different value than asked is
// worse than sending none.
int pad_and_convert(const char *hex, uint32_t codes[2], int *count) {
  codes[0] = codes[1] = 0;
  *count = 0;
  if (hex == nullptr) return -1;
  const size_t len = std::strlen(hex);
  if (len > static_cast<size_t>(kIrMaxHexChars)) return -1;
  char padded[kIrMaxHexChars + 1];
  std::memset(padded, '0', kIrMaxHexChars);
  std::memcpy(padded + (kIrMaxHexChars - len), hex, len);
  padded[kIrMaxHexChars] = '\0';
  codes[0] = read_half(padded);
  codes[1] = read_half(padded + 8);
  *count = 2;
  return 0;
}

int sendHexString(const char *hex) {
  uint32_t codes[2];
  int count = 0;
  if (pad_and_convert(hex, codes, &count) != 0) return -1;
  for (int i = 0; i < count; ++i) sendNEC(codes[i]);
  return 0;
}

// The frame ends with a 560 us burst after the last bit: a receiver that
// measures the space after each burst (as NEC decoders do) cannot otherwise
// tell the last bit, whose space would run into the half-second pause.
void sendNEC(uint32_t code) {
  emit(BOARD_HIGH, kLeaderOnUs);
  emit(BOARD_LOW, kLeaderOffUs);
  for (int bit = 31; bit >= 0; --bit) {
    emit(BOARD_HIGH, kBitOnUs);
    emit(BOARD_LOW, (code >> bit) & 1U ? kOneOffUs : kZeroOffUs);
  }
  emit(BOARD_HIGH, kBitOnUs);
  emit(BOARD_LOW, kFramePauseUs);
}

// At most 4 frames: receiving has no time-out, so a count beyond what a
// sender gives in one go would block for good; refusing it (and a count
// below 1) is clearer than quietly receiving fewer frames than asked.
int receiveNEC_Multi(int frames) {
  if (frames < 1 || frames > kIrMaxFrames) return -1;
  uint32_t codes[kIrMaxFrames] = {0, 0, 0, 0};
  for (int f = 0; f < frames; ++f) codes[f] = receive_frame();
  char line[16 + 8 * kIrMaxFrames + 2];
  // Contract: "Received HEX: " and the codes as %08X, one line, on standard output.
  int used = std::snprintf(line, sizeof line, "Received HEX: ");
  for (int f = 0; f < frames; ++f)
    used += std::snprintf(line + used, sizeof line - used, "%08X", static_cast<unsigned>(codes[f]));
  std::snprintf(line + used, sizeof line - used, "\n");
  std::fputs(line, stdout);
  (void)std::fflush(stdout);
  return 0;
}
