// ctest-labels: unit serial
// The NEC link on the simulated board: text to codes, the emitter's
// envelope as the board records it, and the receiver reading back what the
// emitter sent.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "board_gpio.h"
#include "infrared.h"
#include "sim_board.h"
#include "test_support.h"

using testsupport::monotonic_ns;

namespace {

// The link is timed by sleeps and by a receiver that polls on real time,
// as on the board, where nothing else competes with it. On a test machine
// busy with other work a scheduler slice of another process holds it off
// for milliseconds, longer than a bit. Where the system allows it (root or
// CAP_SYS_NICE), the sender and the receiver run with the lowest real-time
// priority for the scope, so that no ordinary process can hold them off;
// elsewhere they run as before.
class RealTimeScope {
 public:
  RealTimeScope() {
    pthread_getschedparam(pthread_self(), &policy_, &param_);
    sched_param rt{};
    rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
    raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  }
  ~RealTimeScope() {
    if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  RealTimeScope(const RealTimeScope &) = delete;
  RealTimeScope &operator=(const RealTimeScope &) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool raised_ = false;
};

}  // namespace

TEST(InfraredText, PaddedAndSplitIntoTwoCodes) {
  const struct {
    const char *text;
    uint32_t first, second;
  } cases[] = {
      {"1A2B3C", 0x0u, 0x1A2B3Cu},
      {"", 0x0u, 0x0u},
      {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"123456789abcdef0", 0x12345678u, 0x9ABCDEF0u},
      {"ABCDEF012", 0xAu, 0xBCDEF012u},
      {"ZZZZZZZZ12345678", 0x0u, 0x12345678u},  // a half without a digit reads 0
      {"12G4", 0x0u, 0x12u},                     // "000012G4": reading stops at G
      {"0x1F", 0x0u, 0x0u},                      // no prefix: "00000x1F" stops at x
  };
  for (const auto &c : cases) {
    uint32_t codes[2] = {7, 7};
    int count = -1;
    EXPECT_EQ(pad_and_convert(c.text, codes, &count), 0) << c.text;
    EXPECT_EQ(count, 2) << c.text;
    EXPECT_EQ(codes[0], c.first) << c.text;
    EXPECT_EQ(codes[1], c.second) << c.text;
  }
}

TEST(InfraredText, LongerThanSixteenOrMissingIsRefusedAndNothingSent) {
  sim::sim_reset();
  infrared_Init();
  sim::sim_clear_events();
  uint32_t codes[2] = {7, 7};
  int count = -1;
  EXPECT_EQ(pad_and_convert("10000000000000000", codes, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(pad_and_convert(nullptr, codes, &count), -1);
  EXPECT_EQ(sendHexString("10000000000000000"), -1);
  EXPECT_EQ(sendHexString(nullptr), -1);
  EXPECT_TRUE(sim::sim_events().empty());
}

TEST(Infrared, InitSetsTheEmitterToOutputAndTheDetectorToInput) {
  sim::sim_reset();
  EXPECT_EQ(infrared_Init(), 0);
  EXPECT_EQ(sim::sim_pin(kIrEmitterPin).mode, BOARD_OUTPUT);
  EXPECT_EQ(sim::sim_pin(kIrDetectorPin).mode, BOARD_INPUT);
}

namespace {

// The emitter's envelope is judged from its recorded level changes: each
// phase must last at least its nominal time (the waits are sleeps) and at
// most kTolUs and 2 % longer, and a 1's space is told from a 0's by its nominal
// length. A busy machine can keep the sender from running for milliseconds,
// stretching a phase (even a 0's space into a 1's), but never shortening
// one; so the send is repeated when needed and each phase is judged by its
// shortest run, which holds the sender's own timing once any attempt ran
// that phase undisturbed. A fault in the sender shows in every attempt.
constexpr double kTolUs = 200;
// Sends until every phase has had an undisturbed run; an idle machine needs
// one, a busy one a few (each send takes about 1.2 s).
constexpr int kSendAttempts = 10;
constexpr size_t kPerFrame = 2 + 64 + 2;  // leader, 32 bits, closing burst

struct Attempt {
  std::vector<int64_t> level;
  std::vector<double> us;  // phase lengths; the last one is the second pause
};

Attempt send_once(const char *text) {
  sim::sim_reset();
  infrared_Init();
  sim::sim_clear_events();
  Attempt a;
  int64_t returned;
  {
    RealTimeScope rt;
    if (sendHexString(text) != 0) return a;
    returned = monotonic_ns();
  }
  const std::vector<sim::Event> ev = sim::sim_events(sim::Op::DigitalWrite, kIrEmitterPin);
  for (size_t i = 0; i < ev.size(); ++i) {
    a.level.push_back(ev[i].value);
    const int64_t next = i + 1 < ev.size() ? ev[i + 1].t_ns : returned;
    a.us.push_back((next - ev[i].t_ns) / 1e3);
  }
  return a;
}

// Faults of the envelope (phase lengths us, levels level), and the codes.
std::string judge(const Attempt &a, uint32_t codes[2]) {
  std::string faults;
  auto phase = [&](size_t i, double nominal, const std::string &what) {
    const double tol = kTolUs + nominal * 0.02;  // long sleeps run longer
    if (a.us[i] < nominal - 5 || a.us[i] > nominal + tol)
      faults += what + ": " + std::to_string(static_cast<long>(a.us[i])) + " us; ";
  };
  if (a.us.size() != 2 * kPerFrame) return std::to_string(a.us.size()) + " level changes";
  for (size_t f = 0; f < 2; ++f) {
    const size_t o = f * kPerFrame;
    const std::string tag = "frame " + std::to_string(f);
    for (size_t i = 0; i < kPerFrame; ++i)
      if (a.level[o + i] != (i % 2 == 0 ? 1 : 0)) faults += tag + ": level out of turn; ";
    phase(o + 0, 9000, tag + " leader on");
    phase(o + 1, 4500, tag + " leader off");
    codes[f] = 0;
    for (int b = 0; b < 32; ++b) {
      const size_t on = o + 2 + 2 * b;
      const std::string bit = tag + " bit " + std::to_string(31 - b);
      phase(on, 560, bit + " on");
      const bool one = a.us[on + 1] >= 1690 - 5;
      phase(on + 1, one ? 1690 : 560, bit + " off");
      if (one) codes[f] |= 1u << (31 - b);
    }
    phase(o + 66, 560, tag + " closing burst");
    phase(o + 67, 500000, tag + " pause");  // emitter off for half a second
  }
  return faults;
}

}  // namespace

TEST(InfraredSend, TwoFramesWithTheirEnvelopeAndPauses) {
  const struct {
    const char *text;
    uint32_t first, second;
  } cases[] = {
      {"1A2B3C", 0x0u, 0x1A2B3Cu},
      {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"", 0x0u, 0x0u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    Attempt shortest;
    std::string faults = "not sent";
    uint32_t codes[2] = {0, 0};
    for (int attempt = 0; attempt < kSendAttempts && !(faults.empty() && codes[0] == c.first && codes[1] == c.second);
         ++attempt) {
      const Attempt a = send_once(c.text);
      ASSERT_EQ(a.us.size(), 2 * kPerFrame);
      EXPECT_EQ(sim::sim_pin(kIrEmitterPin).level, 0) << "emitter left on";
      EXPECT_TRUE(sim::sim_events(sim::Op::DigitalWrite, kIrDetectorPin).empty()) << "wrote the detector pin";
      if (attempt == 0) {
        shortest = a;
      } else {
        EXPECT_EQ(a.level, shortest.level);
        for (size_t i = 0; i < a.us.size(); ++i) shortest.us[i] = std::min(shortest.us[i], a.us[i]);
      }
      faults = judge(shortest, codes);
    }
    EXPECT_EQ(faults, "");
    EXPECT_EQ(codes[0], c.first);
    EXPECT_EQ(codes[1], c.second);
  }
}

namespace {

// What sendNEC emits for the codes, one frame after another, as the board
// recorded it on the emitter pin: (level, microseconds) from each change to
// the next, the last pause up to the return. The half-second pauses are
// played back as 30 ms: the receiver waits for a leader either way.
std::vector<std::pair<int, int>> emitted(const std::vector<uint32_t> &codes) {
  sim::sim_reset();
  infrared_Init();
  sim::sim_clear_events();
  int64_t returned;
  {
    RealTimeScope rt;
    for (uint32_t code : codes) sendNEC(code);
    returned = monotonic_ns();
  }
  const std::vector<sim::Event> ev = sim::sim_events(sim::Op::DigitalWrite, kIrEmitterPin);
  std::vector<std::pair<int, int>> s;
  for (size_t i = 0; i < ev.size(); ++i) {
    const int64_t next = i + 1 < ev.size() ? ev[i + 1].t_ns : returned;
    const int us = static_cast<int>((next - ev[i].t_ns) / 1000);
    s.push_back({static_cast<int>(ev[i].value), ev[i].value == 0 && us > 30000 ? 30000 : us});
  }
  return s;
}

std::string receive(int frames) {
  testing::internal::CaptureStdout();
  int rc;
  {
    RealTimeScope rt;
    rc = receiveNEC_Multi(frames);
  }
  std::string out = testing::internal::GetCapturedStdout();
  if (rc != 0) out = "rc " + std::to_string(rc) + ": " + out;
  return out;
}

}  // namespace

// Loopback on the simulated board: the emitter's own recorded envelope fed
// to the detector reads back as the codes sent, for one frame and for four,
// also after a stray short burst and a repeat code (a leader burst with a
// 2.25 ms space), neither of which is a frame. A busy machine can stretch
// the sender's sleeps (a 0's space into a 1's) or keep the polling receiver
// from looking; such an attempt is repeated, a fault shows in every one.
// The receiver has no time-out, so the line carries the frames three more
// times behind them: a receiver that lost its place still ends (with a
// wrong reading) instead of waiting for good on the idle line.
TEST(InfraredReceive, ReadsBackWhatTheEmitterSends) {
  const std::vector<std::pair<int, int>> noise = {{1, 300}, {0, 2000}, {1, 9000}, {0, 2250}, {1, 560}, {0, 40000}};
  const struct {
    std::vector<uint32_t> codes;
    bool after_noise;
    const char *printed;
  } cases[] = {
      {{0x1A2B3C4Du}, false, "Received HEX: 1A2B3C4D\n"},
      {{0x00000000u}, true, "Received HEX: 00000000\n"},
      {{0xFFFFFFFFu, 0x00FF00FFu, 0x80000001u, 0x7FFFFFFEu}, true,
       "Received HEX: FFFFFFFF00FF00FF800000017FFFFFFE\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.printed);
    std::string printed;
    // A send stretched by the machine is a different signal: sent again. A
    // good one is played back a few times, as the receiver is what a busy
    // machine disturbs most.
    for (int send = 0; send < 5 && printed != c.printed; ++send) {
      const std::vector<std::pair<int, int>> frames = emitted(c.codes);
      std::vector<std::pair<int, int>> line = c.after_noise ? noise : std::vector<std::pair<int, int>>{};
      for (int copy = 0; copy < 4; ++copy) line.insert(line.end(), frames.begin(), frames.end());
      for (int replay = 0; replay < 4 && printed != c.printed; ++replay) {
        sim::sim_ir_feed(line, sim::sim_now_ns());
        printed = receive(static_cast<int>(c.codes.size()));
      }
    }
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(InfraredReceive, FrameCountsOutsideOneToFourAreRefused) {
  sim::sim_reset();
  infrared_Init();
  for (int n : {0, -1, 5}) EXPECT_EQ(receive(n), "rc -1: ") << n;
}
