// ctest-labels: unit serial
// The NEC link on the simulated board: text to codes, the emitter's
// envelope as the board records it, and the receiver against a fed
// detector waveform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "board_gpio.h"
#include "infrared.h"
#include "sim_board.h"
#include "test_support.h"

using testsupport::monotonic_ns;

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
  if (sendHexString(text) != 0) return a;
  const int64_t returned = monotonic_ns();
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

// The receiver finds each bit by the detector's rising edge and samples it
// 500 us later: high is a 1, after which it skips 1500 us, low a 0, after
// which it skips 500 us; the leader is skipped 8500 us from its rising edge.
// The waveform makes each high level as long as the earliest sample or skip
// end allows (a 1's high 1900 us, a 0's 450 us, ending before its sample)
// and puts the next rising edge 3000 us after the earliest skip end. It
// waits for the receiver: the leader's and a 0's high hold until read once
// (the edge), a 1's until read twice (edge and sample), the low after a 0
// until read once (its sample), so a receiver that a busy machine holds
// off still decodes what it would on time. What it
// does wrong shows all the same: a sample before a 0's high is over, a
// skip too short for a 1's high, and in the times of the reads, a wait
// shorter than its nominal or a sample always late.
constexpr int kSlackUs = 3000;
constexpr size_t kStepsPerFrame = 2 + 64 + 1;  // leader, 32 bits, quiet line

std::vector<sim::IrStep> detector_waveform(const std::vector<uint32_t> &codes) {
  std::vector<sim::IrStep> s;
  s.push_back({0, 3000, 0});  // quiet line before the first leader
  for (uint32_t code : codes) {
    s.push_back({1, 4000, 1});  // leader
    s.push_back({0, 4500 + kSlackUs, 0});
    for (int bit = 31; bit >= 0; --bit) {
      if ((code >> bit) & 1u) {
        s.push_back({1, 1900, 2});
        s.push_back({0, 100 + kSlackUs, 0});
      } else {
        s.push_back({1, 450, 1});
        s.push_back({0, 550 + kSlackUs, 1});  // holds for a late sample
      }
    }
    s.push_back({0, 3000, 0});
  }
  return s;
}

std::string receive(int frames) {
  testing::internal::CaptureStdout();
  const int rc = receiveNEC_Multi(frames);
  std::string out = testing::internal::GetCapturedStdout();
  if (rc != 0) out = "rc " + std::to_string(rc) + ": " + out;
  return out;
}

// The receiver's waits in the read times: from each edge to its sample at
// least 500 us, from the sample to the next read at least the bit's skip,
// from the leader's edge to the next read at least 8500 us; and the
// quickest sample of all within 400 us of its 500, which a receiver that
// always samples late never is.
std::string judge_reads(const std::vector<uint32_t> &codes, const std::vector<std::vector<int64_t>> &reads) {
  std::string faults;
  auto first = [&](size_t step) { return reads[step].empty() ? -1 : reads[step][0]; };
  auto us = [](int64_t from, int64_t to) { return (to - from) / 1e3; };
  double quickest = 1e9;
  for (size_t f = 0; f < codes.size(); ++f) {
    const size_t o = 1 + f * kStepsPerFrame;
    const std::string tag = "frame " + std::to_string(f);
    // The read after the leader's edge: a second one of its high, else the
    // first of its low, else the first of the first bit's high.
    const int64_t after_leader = reads[o].size() > 1 ? reads[o][1] : first(o + 1) >= 0 ? first(o + 1) : first(o + 2);
    if (first(o) < 0 || after_leader < 0 || us(first(o), after_leader) < 8500)
      faults += tag + ": leader skipped short; ";
    for (int b = 0; b < 32; ++b) {
      const size_t high = o + 2 + 2 * b;
      const bool one = (codes[f] >> (31 - b)) & 1u;
      const int64_t edge = first(high);
      const int64_t sample = one ? (reads[high].size() > 1 ? reads[high][1] : -1) : first(high + 1);
      const int64_t next = one ? first(high + 1) : (reads[high + 1].size() > 1 ? reads[high + 1][1] : -1);
      const std::string what = tag + " bit " + std::to_string(31 - b);
      if (edge < 0 || sample < 0) {
        faults += what + ": not read; ";
        continue;
      }
      quickest = std::min(quickest, us(edge, sample));
      if (us(edge, sample) < 500) faults += what + ": sampled after " + std::to_string(us(edge, sample)) + " us; ";
      // The next read after a 1's skip falls into the low after it, after a
      // 0's skip it is the low's second read (its first was the sample).
      if (next >= 0 && us(sample, next) < (one ? 1500 : 500)) faults += what + ": skip too short; ";
    }
  }
  if (quickest > 900) faults += "every sample late: the quickest after " + std::to_string(quickest) + " us; ";
  return faults;
}

}  // namespace

TEST(InfraredReceive, DecodesTheFedFramesAndPrintsThemInHex) {
  const struct {
    std::vector<uint32_t> codes;
    const char *printed;
  } cases[] = {
      {{0x00FF00FFu, 0x1A2B3C4Du}, "Received HEX: 00FF00FF1A2B3C4D\n"},
      {{0x80000001u}, "Received HEX: 80000001\n"},
      {{0xFFFFFFFFu, 0x7FFFFFFEu, 0xFFFF0FFFu, 0xEFFFFFF7u}, "Received HEX: FFFFFFFF7FFFFFFEFFFF0FFFEFFFFFF7\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.printed);
    sim::sim_reset();
    infrared_Init();
    sim::sim_ir_feed_paced(detector_waveform(c.codes), sim::sim_now_ns());
    EXPECT_EQ(receive(static_cast<int>(c.codes.size())), c.printed);
    EXPECT_EQ(judge_reads(c.codes, sim::sim_ir_step_reads()), "");
  }
}

TEST(InfraredReceive, FrameCountsOutsideOneToFourAreRefused) {
  sim::sim_reset();
  infrared_Init();
  for (int n : {0, -1, 5}) EXPECT_EQ(receive(n), "rc -1: ") << n;
}
