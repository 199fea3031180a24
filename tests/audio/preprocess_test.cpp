// Input pre-processing: the gain stage, the low-pass filter measured by a DFT of swept sines, the
// level measurements, the gain controls and the block-length fixer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <vector>

#include "adpcm_memory.h"
#include "audio/preprocess.h"

namespace {

uint32_t slot(int32_t s) { return static_cast<uint16_t>(s); }
int16_t sample(uint32_t slot) { return static_cast<int16_t>(slot & 0xFFFF); }

// The fixer's average of two frames' slots.
uint32_t avg(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>((int32_t{sample(a)} * 32767 + int32_t{sample(b)} * 32767) >> 16);
}

void run_fir(std::vector<uint32_t>& frames) {
  aud_preproc.input = aud_preproc.output = frames.data();
  aud_preproc.block_length = static_cast<uint16_t>(frames.size() / 2);
  aud_pp_fir();
}

// Amplitude of the component at `f` (cycles per sample) over whole periods of `x`.
double amplitude(const std::vector<double>& x, double f) {
  double re = 0, im = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    re += x[n] * std::cos(2 * std::numbers::pi * f * double(n));
    im -= x[n] * std::sin(2 * std::numbers::pi * f * double(n));
  }
  return 2 * std::hypot(re, im) / double(x.size());
}

// Gain in dB of the filter for a sine of frequency f on the left channel.
double fir_gain_db(double f) {
  aud_pp_fir_init();
  constexpr size_t kBlock = 1024, kBlocks = 4;
  constexpr double kAmp = 16000;
  std::vector<double> out;
  for (size_t b = 0; b < kBlocks; ++b) {
    std::vector<uint32_t> frames(2 * kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
      const double t = double(b * kBlock + i);
      frames[2 * i] = slot(int32_t(std::lround(kAmp * std::sin(2 * std::numbers::pi * f * t))));
      frames[2 * i + 1] = slot(12345);  // never read
    }
    run_fir(frames);
    for (size_t i = 0; i < kBlock; ++i) {
      EXPECT_EQ(frames[2 * i], frames[2 * i + 1]);
      if (b > 0) out.push_back(sample(frames[2 * i]));  // past the filter's settling
    }
  }
  return 20 * std::log10(amplitude(out, f) / kAmp + 1e-12);
}

TEST(PreprocGain, UnityHalfAndZero) {
  struct Case {
    int16_t gain;
    std::vector<int32_t> in, out;
  };
  const std::vector<Case> cases = {
      {0x7FFF, {-32768, -1, 0, 1, 1000, 32767}, {-32767, -1, 0, 0, 999, 32766}},
      {0x4000, {-32768, -1, 0, 1, 1000, 32767}, {-16384, -1, 0, 0, 500, 16383}},
      {0, {-32768, -1, 0, 1, 1000, 32767}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> slots;
    for (int32_t s : c.in) slots.push_back(0xABCD0000u | slot(s));  // a high half to clear
    aud_preproc.input = aud_preproc.output = slots.data();
    aud_preproc.block_length = static_cast<uint16_t>(slots.size());
    aud_preproc.actual_length = 0;
    aud_preproc.gain = c.gain;
    aud_pp_gain();
    EXPECT_EQ(aud_preproc.actual_length, slots.size());
    for (size_t i = 0; i < slots.size(); ++i)
      EXPECT_EQ(slots[i], slot(c.out[i])) << "gain " << c.gain << " sample " << c.in[i];
  }
}

TEST(PreprocFir, PassBandCutOffAndStopBand) {
  aud_pp_init();
  aud_pp_fir_init();
  for (double f : {0.01, 0.05, 0.1, 0.12}) EXPECT_NEAR(fir_gain_db(f), 0.0, 0.6) << f;
  // -3 dB at 0.139 of the sample rate.
  EXPECT_NEAR(fir_gain_db(0.139), -3.0, 0.5);
  EXPECT_GT(fir_gain_db(0.13), -3.0);
  EXPECT_LT(fir_gain_db(0.145), -3.0);
  // Above 0.2 of the rate: the worst point of the coefficients is 55.8 dB down (at 0.205).
  double worst = -1000;
  for (double f = 0.2; f < 0.5; f += 0.0025) worst = std::max(worst, fir_gain_db(f));
  worst = std::max(worst, fir_gain_db(0.2053));
  EXPECT_LT(worst, -55.5);
}

TEST(PreprocFir, LeftChannelOnBothOutputsRightIgnored) {
  aud_pp_fir_init();
  std::vector<uint32_t> frames(2 * 256);
  for (size_t i = 0; i < 256; ++i) frames[2 * i + 1] = slot(i % 2 ? 30000 : -30000);
  run_fir(frames);
  for (uint32_t s : frames) EXPECT_EQ(s, 0u);
  // An impulse on the left comes out as the coefficients, rounded to 16 bits, on both slots.
  aud_pp_fir_init();
  std::vector<uint32_t> imp(2 * 64);
  imp[0] = slot(32767);
  run_fir(imp);
  EXPECT_EQ(aud_preproc.actual_length, 64);
  for (size_t k = 0; k < 64; ++k) {
    const double want = aud_pp_fir_coefs[k] / 2147483648.0 * 32767;
    EXPECT_NEAR(sample(imp[2 * k]), want, 1.0) << k;
    EXPECT_EQ(imp[2 * k], imp[2 * k + 1]);
  }
}

// Builds `chunks` chunks of 512 frames, chunk c at constant samples l[c] and r[c].
std::vector<uint32_t> level_block(const std::vector<int16_t>& l, const std::vector<int16_t>& r) {
  std::vector<uint32_t> b;
  for (size_t c = 0; c < l.size(); ++c)
    for (uint32_t f = 0; f < AUD_PP_CHUNK; ++f) {
      b.push_back(slot(l[c]));
      b.push_back(slot(r[c]));
    }
  return b;
}

int64_t chunk_mean(int16_t s) {
  const int64_t q = std::min<int64_t>(2 * int64_t{s} * s, INT32_MAX);
  return 512 * (q >> 9);
}

TEST(PreprocLevel, MeterAndControlLevels) {
  const std::vector<int16_t> l = {1000, -2000, 3000}, r = {-32768, 0, 100};
  std::vector<uint32_t> b = level_block(l, r);
  aud_pp_meter = {.chunks = 3, .buffer = b.data(), .channels = 2};
  aud_pp_level();
  // Three chunks: each chunk's mean enters at a quarter (scale 8192, doubled), not a third.
  int64_t want_l = 0, want_r = 0;
  for (size_t c = 0; c < 3; ++c) {
    want_l += 2 * ((chunk_mean(l[c]) * 8192) >> 16);
    want_r += 2 * ((chunk_mean(r[c]) * 8192) >> 16);
  }
  EXPECT_EQ(aud_pp_meter.level_1, want_l);
  EXPECT_EQ(aud_pp_meter.level_2, want_r);
  EXPECT_EQ(aud_pp_meter.peak_1, 2 * 3000 * 3000);
  EXPECT_EQ(aud_pp_meter.peak_2, INT32_MAX);  // -32768 squared and doubled saturates

  // One chunk: the meter level is the block's mean square; the control level is half of it.
  std::vector<uint32_t> one = level_block({20000}, {-4}), copy = one;
  aud_pp_meter = {.chunks = 1, .buffer = one.data()};
  aud_pp_level();
  EXPECT_EQ(aud_pp_meter.level_1, 2 * ((chunk_mean(20000) * 32767) >> 16));
  aud_pp_agc_input = {.chunks = 1, .buffer = one.data()};
  aud_pp_agc_level();
  EXPECT_EQ(aud_pp_agc_input.level_1, (chunk_mean(20000) * 32767) >> 16);
  EXPECT_EQ(aud_pp_agc_input.level_2, (chunk_mean(-4) * 32767) >> 16);
  EXPECT_EQ(one, copy);  // measuring reads only
}

TEST(PreprocLevel, BlockShorterThanAChunkGivesZero) {
  // The capture blocks of 240 frames: no chunk, no scale entry to read, levels and peaks 0.
  adpcmtest::GuardedBuffer buf(240 * 8);
  std::memset(buf.data(), 0x55, buf.size());
  for (aud_level_t* rec : {&aud_pp_meter, &aud_pp_agc_input}) {
    *rec = {.chunks = 0,
            .buffer = reinterpret_cast<const uint32_t*>(buf.data()),
            .channels = 2,
            .level_1 = 7,
            .peak_1 = 7,
            .level_2 = 7,
            .peak_2 = 7};
  }
  aud_pp_level();
  aud_pp_agc_level();
  for (const aud_level_t* rec : {&aud_pp_meter, &aud_pp_agc_input}) {
    EXPECT_EQ(rec->level_1, 0);
    EXPECT_EQ(rec->peak_1, 0);
    EXPECT_EQ(rec->level_2, 0);
    EXPECT_EQ(rec->peak_2, 0);
  }
}

TEST(PreprocAgc, ControlAWithDefaultsNeverMoves) {
  aud_pp_agc_state = {};
  aud_pp_agc_state.gain_index = 17;
  for (int32_t level : {0, 100, INT32_MAX}) {
    aud_pp_agc_input = {.channels = 2, .level_1 = level, .level_2 = level};
    for (int i = 0; i < 100; ++i) aud_pp_agc();
  }
  EXPECT_EQ(aud_pp_agc_state.gain_index, 17u);
  EXPECT_EQ(aud_pp_agc_state.reduced, 0u);
}

TEST(PreprocAgc, ControlAHoldsAndControlBSteps) {
  aud_agc_t& a = aud_pp_agc_state;
  a = {};
  a.low_threshold = 1000;
  a.quiet_hold = 3;
  a.loud_hold = 2;
  a.min_index = 5;
  a.max_index = 8;
  a.gain_index = 7;
  // Stereo: the average of both levels; mono: the selected slot.
  aud_pp_agc_input = {.channels = 2, .level_1 = 500, .level_2 = 700};
  for (int i = 0; i < 3; ++i) aud_pp_agc();
  EXPECT_EQ(a.last_level, 600u);
  EXPECT_EQ(a.gain_index, 6u);
  EXPECT_EQ(a.reduced, 1u);
  aud_pp_agc_input = {.channels = 1, .left_select = 0, .level_1 = 0, .level_2 = 5000};
  for (int i = 0; i < 2; ++i) aud_pp_agc();
  EXPECT_EQ(a.gain_index, 7u);
  for (int i = 0; i < 2; ++i) aud_pp_agc();
  EXPECT_EQ(a.gain_index, 8u);
  for (int i = 0; i < 2; ++i) aud_pp_agc();  // at the maximum: the reduction ends
  EXPECT_EQ(a.gain_index, 8u);
  EXPECT_EQ(a.reduced, 0u);

  // Control B: loud steps down to its minimum, the middle band moves toward the target, quiet
  // steps up to its maximum, silence leaves it; the countdown spaces the steps.
  struct Case {
    int32_t level;
    uint32_t from, to;
  };
  a = {};
  a.low_threshold = 100;
  a.middle_threshold = 1000;
  a.high_threshold = 5000;
  a.up_step = 2;
  a.down_step = 3;
  a.b_min = 4;
  a.b_max = 20;
  a.max_index = 10;
  for (const Case& c : std::vector<Case>{{9000, 12, 9},
                                         {9000, 6, 4},
                                         {9000, 2, 4},
                                         {3000, 15, 12},
                                         {3000, 11, 10},
                                         {3000, 9, 10},
                                         {3000, 3, 5},
                                         {500, 12, 14},
                                         {500, 19, 20},
                                         {500, 25, 20},
                                         {50, 12, 12}}) {
    a.gain_index = c.from;
    aud_pp_agc_input = {.channels = 1, .left_select = 1, .level_1 = c.level};
    aud_pp_agc2();
    EXPECT_EQ(a.gain_index, c.to) << c.level << " from " << c.from;
  }
  a.reload = 2;
  a.gain_index = 12;
  aud_pp_agc_input = {.channels = 1, .left_select = 1, .level_1 = 9000};
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    aud_pp_agc2();
    seen.push_back(a.gain_index);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{9, 9, 9, 6}));
}

// Frames numbered so that every output frame tells where it came from.
std::vector<uint32_t> numbered(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) {
    v.push_back(slot(int32_t(i) * 16));
    v.push_back(slot(-int32_t(i) * 16));
  }
  return v;
}

TEST(PreprocFixLength, MergesAndInsertsAtExactPositions) {
  struct Case {
    uint32_t n, m, d;
    std::set<uint32_t> at;  // output frames that are averages
  };
  const std::vector<Case> cases = {
      {1030, 1024, 128, {1, 129, 257, 385, 513, 641}},
      {1018, 1024, 128, {1022, 894, 766, 638, 510, 382}},
      {1024, 1024, 128, {}},
      {1025, 1024, 1, {1}},
  };
  aud_pp_resample_init();
  for (const Case& c : cases) {
    for (bool in_place : {false, true}) {
      const std::vector<uint32_t> in = numbered(c.n);
      std::vector<uint32_t> buf = in, out(2 * std::max(c.n, c.m), 0xDEADBEEF);
      buf.resize(out.size());
      aud_preproc.input = buf.data();
      aud_preproc.output = in_place ? buf.data() : out.data();
      aud_preproc.actual_length = static_cast<uint16_t>(c.n);
      aud_preproc.block_length = static_cast<uint16_t>(c.m);
      aud_preproc.drift_interval = c.d;
      aud_pp_fix_length();
      const std::vector<uint32_t>& got = in_place ? buf : out;
      ASSERT_EQ(aud_preproc.output_count, c.m) << c.n;
      // Walk forward: an average of two neighbours in the output, a copy elsewhere.
      uint32_t i = 0;
      for (uint32_t o = 0; o < c.m; ++o) {
        SCOPED_TRACE(testing::Message() << c.n << "->" << c.m << " frame " << o);
        if (!c.at.count(o)) {
          ASSERT_EQ(got[2 * o], in[2 * i]);
          ASSERT_EQ(got[2 * o + 1], in[2 * i + 1]);
          i++;
        } else if (c.n > c.m) {  // two input frames become one
          ASSERT_EQ(got[2 * o], avg(in[2 * i], in[2 * i + 2]));
          ASSERT_EQ(got[2 * o + 1], avg(in[2 * i + 1], in[2 * i + 3]));
          i += 2;
        } else {  // a new frame between two input frames
          ASSERT_EQ(got[2 * o], avg(in[2 * i - 2], in[2 * i]));
          ASSERT_EQ(got[2 * o + 1], avg(in[2 * i - 1], in[2 * i + 1]));
        }
      }
      EXPECT_EQ(i, c.n);
    }
  }
}

TEST(PreprocFixLength, SameLengthSameBufferOnlyCounts) {
  std::vector<uint32_t> buf = numbered(100), copy = buf;
  aud_preproc.input = aud_preproc.output = buf.data();
  aud_preproc.actual_length = aud_preproc.block_length = 100;
  aud_preproc.output_count = 0;
  aud_pp_fix_length();
  EXPECT_EQ(aud_preproc.output_count, 100u);
  EXPECT_EQ(buf, copy);
}

TEST(PreprocFixLength, IntervalsTooLongForTheBlockStayInside) {
  // More insertions than the interval can place: the walk stays inside the block (the sanitizer
  // build watches the reads before it), and the block still comes out at its nominal length.
  for (uint32_t d : {0u, 512u, 4096u}) {
    std::vector<uint32_t> buf = numbered(1024);
    aud_preproc.input = aud_preproc.output = buf.data();
    aud_preproc.actual_length = 1000;
    aud_preproc.block_length = 1024;
    aud_preproc.drift_interval = d;
    aud_pp_fix_length();
    EXPECT_EQ(aud_preproc.output_count, 1024u);
  }
}

TEST(PreprocLibrary, InitTextsAndNoAllocation) {
  std::memset(&aud_preproc, 0, sizeof aud_preproc);
  aud_pp_init();
  aud_pp_init();
  EXPECT_STREQ(aud_preproc.revision, "1403");
  EXPECT_STREQ(aud_preproc.source, "cardv/audio/preprocess");
  EXPECT_EQ(aud_preproc.gain_step.in, &aud_preproc.input);
  EXPECT_EQ(aud_preproc.gain_step.out, &aud_preproc.output);

  std::vector<uint32_t> buf = numbered(2048);
  adpcmtest::AllocationWatch watch;
  aud_pp_resample_init();
  aud_pp_fir_init();
  aud_preproc.input = aud_preproc.output = buf.data();
  aud_preproc.block_length = 1024;
  aud_preproc.actual_length = 1030;
  aud_preproc.drift_interval = 128;
  aud_preproc.gain = 0x4000;
  aud_pp_fix_length();
  aud_pp_gain();
  aud_pp_fir();
  aud_pp_meter = {.chunks = 2, .buffer = buf.data(), .channels = 2};
  aud_pp_agc_input = aud_pp_meter;
  aud_pp_level();
  aud_pp_agc_level();
  aud_pp_agc();
  aud_pp_agc2();
  EXPECT_EQ(watch.count(), 0);
}

}  // namespace
