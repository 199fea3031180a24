// Output post-processing: drift correction and gain, the crossfade mix, the beep mix and the
// clip feeder, on small periods whose every word can be checked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adpcm_memory.h"
#include "audio/postprocess.h"

namespace {

// Packs two samples into a word. Each half passes through uint16_t first, so a negative low half
// does not sign-extend into the high one: w(1, -1) is 0x0001FFFF.
uint32_t w(int16_t h, int16_t l) {
  return static_cast<uint32_t>(static_cast<uint16_t>(h)) << 16 | static_cast<uint16_t>(l);
}
int16_t hi(uint32_t x) { return static_cast<int16_t>(x >> 16); }
int16_t lo(uint32_t x) { return static_cast<int16_t>(x); }
// Averages each half on its own, rounding down: 500 and 600 give 550, while 0 and -1 give -1. The
// largest sum times 16384 still fits in an int.
uint32_t avg(uint32_t a, uint32_t b) {
  return w(static_cast<int16_t>((hi(a) + hi(b)) * 16384 >> 15),
           static_cast<int16_t>((lo(a) + lo(b)) * 16384 >> 15));
}

// Stage 0's output gain of 32767 applied to every word of `v`.
std::vector<uint32_t> gained(std::vector<uint32_t> v) {
  // The shift rounds down, so 1000 becomes 999 while -1000 stays -1000. Expected words therefore
  // go through this even where a stage passes them unaltered.
  for (uint32_t& x : v)
    x = w(static_cast<int16_t>(hi(x) * 32767 >> 15), static_cast<int16_t>(lo(x) * 32767 >> 15));
  return v;
}

// A fresh record with the given stage 0 parameters.
void fresh(uint16_t mode, uint32_t period, int16_t gain = 32767) {
  // Clearing the whole shared record also drops state from an earlier test, such as a pending
  // merge. It leaves count at 0, so a test must set count before a setup that is meant to succeed.
  std::memset(&postproc_config, 0, sizeof postproc_config);
  postproc_config.drift_mode = mode;
  postproc_config.drift_period = period;
  postproc_config.gain = gain;
}

// Runs one period through the drift stage and returns as many words as it reports. The buffers
// live just for this call, so the record's pointers are set anew each time, while drift state
// stays in the record for the next call. The output has twice the input's room and two words more,
// because inserting lengthens a period.
std::vector<uint32_t> drift(std::vector<uint32_t> in) {
  std::vector<uint32_t> out(2 * in.size() + 2, 0xDEADBEEF);
  postproc_config.buf_a = in.data();
  postproc_config.buf_c = out.data();
  postproc_config.count = static_cast<uint16_t>(in.size());
  postproc_drift();
  out.resize(postproc_config.out_count);
  return out;
}

// Words 1..n with both halves telling their number.
std::vector<uint32_t> words(int from, int n) {
  // The halves have opposite signs, so a swap of high and low would show. Word numbers must stay
  // at 327 or below for i * 100 to fit in 16 bits.
  std::vector<uint32_t> v;
  for (int i = from; i < from + n; ++i) v.push_back(w(int16_t(i * 100), int16_t(-i * 100)));
  return v;
}

// Ten input words become 9 when dropping, 12 when inserting and 10 otherwise. Words 5 and 6 merge
// to w(550, -550), which the output gain then turns into w(549, -550). Mode 7 with a period of 0
// shows that an unknown mode passes words through without using the period.
TEST(PostprocDrift, DropInsertAndGainOnly) {
  const std::vector<uint32_t> x = words(1, 10);
  struct Case {
    uint16_t mode;
    uint32_t period;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      // Drop: words 1-4 pass, 5 and 6 merge, 7-10 pass.
      {2, 4, {x[0], x[1], x[2], x[3], avg(x[4], x[5]), x[6], x[7], x[8], x[9]}},
      // Insert: at once (the average with the zero held word), then after four more words.
      {1,
       4,
       {avg(0, x[0]), x[0], x[1], x[2], x[3], x[4], avg(x[4], x[5]), x[5], x[6], x[7], x[8], x[9]}},
      {0, 4, x},
      {7, 0, x},
  };
  for (const Case& c : cases) {
    fresh(c.mode, c.period);
    postproc_config.count = 10;
    postproc_setup();
    EXPECT_EQ(drift(x), gained(c.want)) << "mode " << c.mode;
    EXPECT_EQ(postproc_config.out_count, c.want.size());
  }
}

// Setup runs once, before both periods, because the waiting word lives in the record and has to
// survive from one call to the next. Four words go in each time, but 3 and then 4 come out; the
// joined word is the average of 400 and 500, 450 in the high half.
TEST(PostprocDrift, MergeCutByThePeriodEndCompletesNext) {
  fresh(2, 3);
  postproc_config.count = 4;
  postproc_setup();
  const std::vector<uint32_t> a = words(1, 4), b = words(5, 4);
  // Words 1-3 pass, 4 waits for its partner ...
  EXPECT_EQ(drift(a), gained({a[0], a[1], a[2]}));
  EXPECT_EQ(postproc_config.merge_pending, 1u);
  // ... the first word of the next period.
  EXPECT_EQ(drift(b), gained({avg(a[3], b[0]), b[1], b[2], b[3]}));
  EXPECT_EQ(postproc_config.merge_pending, 0u);
}

TEST(PostprocDrift, GainUnityHalfZero) {
  const std::vector<uint32_t> x = {w(-32768, 32767), w(1000, -1000), w(1, -1)};
  struct Case {
    int16_t gain;
    std::vector<uint32_t> want;
  };
  // Products round down, not towards zero: at half gain 32767 gives 16383 and -1 stays -1. Even
  // the top gain takes one step off a positive sample, since 32767 is just short of 1.0 in this
  // scale.
  for (const Case& c : std::vector<Case>{
           {32767, {w(-32767, 32766), w(999, -1000), w(0, -1)}},
           {16384, {w(-16384, 16383), w(500, -500), w(0, -1)}},
           {0, {0, 0, 0}},
       }) {
    fresh(0, 0, c.gain);
    postproc_config.count = 3;
    postproc_setup();
    EXPECT_EQ(drift(x), c.want) << c.gain;
  }
}

TEST(PostprocSetup, CountsAndPeriodsOfZeroAreRefused) {
  struct Case {
    uint16_t mode;
    uint32_t period;
    uint16_t count;
  };
  // Both drift modes are tried with a period of 0, then a valid period with a count of 0. fresh
  // has nulled stage_out, so a null entry after setup means the stage was refused.
  for (const Case& c : std::vector<Case>{{1, 0, 8}, {2, 0, 8}, {0, 4, 0}}) {
    fresh(c.mode, c.period);
    postproc_config.count = c.count;
    postproc_setup();
    EXPECT_EQ(postproc_config.stage_out[0], nullptr) << c.mode << "/" << c.period;
    // The input holds 8 words and the output just 4, filled with a pattern, so a stage that ran in
    // spite of the refusal would alter it.
    std::vector<uint32_t> in = words(1, 8), out(4, 0xAAAAAAAA);
    postproc_config.buf_a = in.data();
    postproc_config.buf_c = out.data();  // smaller than any output: nothing may come
    postproc_drift();
    EXPECT_EQ(postproc_config.out_count, 0);
    EXPECT_EQ(out, std::vector<uint32_t>(4, 0xAAAAAAAA));
  }
  // The mixes: a count of 0, or a crossfade row off the table.
  fresh(0, 0);
  postproc_config.stage_param[POSTPROC_STAGE_MIX] = 2;
  postproc_mix_setup();
  postproc_beep_setup();
  EXPECT_EQ(postproc_config.stage_out[POSTPROC_STAGE_MIX], nullptr);
  EXPECT_EQ(postproc_config.stage_out[POSTPROC_STAGE_BEEP], nullptr);
  // With a valid count, the row alone is now at fault: 8 is the first one past the eight rows, 0
  // to 7.
  postproc_config.count = 4;
  postproc_config.stage_param[POSTPROC_STAGE_MIX] = 8;
  postproc_mix_setup();
  EXPECT_EQ(postproc_config.stage_out[POSTPROC_STAGE_MIX], nullptr);
}

TEST(PostprocMix, CrossfadeRows) {
  // Gains expected for buf_c by row, in units of 1/32768, so 2048 is 0.0625 and 16384 is 0.5.
  const int16_t second[8] = {2048, 6144, 10240, 16384, 18432, 22528, 26624, 30720};
  for (uint32_t row = 0; row < 8; ++row) {
    fresh(0, 0);
    std::vector<uint32_t> c = {w(20000, -20000), w(0, 100)}, b = {w(-8000, 8000), w(32767, 0)};
    postproc_config.count = 2;
    postproc_config.buf_b = b.data();
    postproc_config.buf_c = c.data();
    postproc_config.stage_param[POSTPROC_STAGE_MIX] = row;
    // The gain for buf_b is set by the caller, 0.375 here, while setup fills mix_gain_1 from the
    // row.
    postproc_config.mix_gain_2 = 12288;
    postproc_setup_ops[POSTPROC_STAGE_MIX]();
    EXPECT_EQ(postproc_config.mix_gain_1, second[row]);
    // stage_out holds the address of the buf_c field, not of the samples, so it still leads to the
    // right buffer when buf_c is changed. The mix is written over buf_c.
    EXPECT_EQ(postproc_config.stage_out[POSTPROC_STAGE_MIX], &postproc_config.buf_c);
    postproc_process_ops[POSTPROC_STAGE_MIX]();
    // Both products are added before the one shift, so rounding happens once. In row 0, 20000 *
    // 0.0625 - 8000 * 0.375 gives 1250 - 3000 = -1750. The 64-bit type leaves room for doubling
    // the sum.
    const auto mix = [&](int a, int bb) {
      return static_cast<int16_t>((2 * (int64_t{a} * second[row] + int64_t{bb} * 12288)) >> 16);
    };
    EXPECT_EQ(c[0], w(mix(20000, -8000), mix(-20000, 8000))) << row;
    EXPECT_EQ(c[1], w(mix(0, 32767), mix(100, 0))) << row;
  }
}

// At level 8 two samples of 1000 give 1999, not 1998, because the scaled values are summed before
// rounding down. The second word is near full scale, so adding the clip must saturate at 32767 and
// -32768 and not wrap.
TEST(PostprocBeep, LevelsZeroAndEight) {
  struct Case {
    uint32_t level;
    std::vector<uint32_t> want;
  };
  // Output at 32767/32768; the clip at nothing (level 0) or at 32767/32768 (level 8).
  for (const Case& c : std::vector<Case>{
           {0, {w(999, -1000), w(32766, -32767)}},
           {8, {w(1999, -2000), w(32767, -32768)}},
           {99, {w(1999, -2000), w(32767, -32768)}},  // off the table: the top level
       }) {
    fresh(0, 0);
    std::vector<uint32_t> out = {w(1000, -1000), w(32767, -32767)},
                          beep = {w(1000, -1000), w(1000, -1000)};
    postproc_config.count = 2;
    postproc_config.buf_c = out.data();
    postproc_config.buf_d = beep.data();
    postproc_config.stage_param[POSTPROC_STAGE_BEEP] = c.level;
    postproc_setup_ops[POSTPROC_STAGE_BEEP]();
    postproc_process_ops[POSTPROC_STAGE_BEEP]();
    EXPECT_EQ(out, c.want) << c.level;
  }
}

TEST(PostprocClip, RepeatDecimateAndStereo) {
  const std::vector<int16_t> mono = {1000, -2000, 3000, -4000, 5000};
  const std::vector<int16_t> stereo = {100, 200, 300, 400, 500, 600};
  struct Case {
    const std::vector<int16_t>* clip;
    // decimate decides what ratio means: at 0 each frame is repeated ratio times, otherwise ratio
    // is the step between the frames taken.
    uint32_t channels, ratio;
    uint8_t decimate, level;
    std::vector<uint32_t> want;
    // Words that came from the clip, not counting the zeros that fill up the period.
    uint32_t valid;
    bool finished;
  };
  const uint32_t z = 0;
  const std::vector<Case> cases = {
      // A clip shorter than the period: its samples, repeated, then zero words.
      {&mono,
       1,
       2,
       0,
       8,
       {w(999, 999), w(999, 999), w(-2000, -2000), w(-2000, -2000), w(2999, 2999), w(2999, 2999),
        w(-4000, -4000), w(-4000, -4000), w(4999, 4999), w(4999, 4999), z, z},
       10,
       true},
      {&mono,
       1,
       2,
       1,
       4,
       {w(500, 500), w(1500, 1500), z, z, z, z, z, z, z, z, z, z},
       2,
       true},  // decimate by 2: samples 0 and 2 at half volume; one frame left is no step
      {&mono,
       1,
       7,
       1,
       8,
       {w(999, 999), w(-2000, -2000), w(2999, 2999), w(-4000, -4000), w(4999, 4999), z, z, z, z, z,
        z, z},
       5,
       true},  // a decimation off 2-4 is 1
      {&stereo,
       2,
       1,
       0,
       8,
       {w(99, 199), w(299, 399), w(499, 599), z, z, z, z, z, z, z, z, z},
       3,
       true},  // a pair's first sample in the high half
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out(12, 0xDEADBEEF);
    // Assigning a whole record resets the members not named here, so nothing carries over from the
    // previous case. length counts frames, not samples: the six stereo samples make 3. The pattern
    // in out proves that the zero words are really written.
    postproc_clip = {.samples = c.clip->data(),
                     .channels = c.channels,
                     .length = static_cast<uint32_t>(c.clip->size() / c.channels),
                     .period = 12,
                     .ratio = c.ratio,
                     .decimate = c.decimate,
                     .level = c.level,
                     .output = out.data()};
    postproc_clip_feed();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(postproc_clip.valid, c.valid);
    EXPECT_EQ(postproc_clip.finished != 0, c.finished);
  }
}

TEST(PostprocClip, LongClipOverPeriodsAndRemainderEnds) {
  std::vector<int16_t> clip(11);
  // Each sample tells its index, so the output shows which frames were taken: 5999 is frame 6
  // after the level's rounding.
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<int16_t>(i * 1000);
  std::vector<uint32_t> out(4);
  postproc_clip = {.samples = clip.data(),
                   .channels = 1,
                   .length = 11,
                   .period = 4,
                   .ratio = 2,
                   .decimate = 1,
                   .level = 8,
                   .output = out.data()};
  // The record is not assigned again before the second feed, since it carries the place in the
  // clip from one call to the next.
  postproc_clip_feed();  // samples 0, 2, 4, 6
  EXPECT_EQ(postproc_clip.valid, 4u);
  EXPECT_EQ(postproc_clip.finished, 0);
  EXPECT_EQ(out[3], w(5999, 5999));
  // Sample 8; the one frame left makes no step of 2, so the clip ends here instead of never.
  postproc_clip_feed();
  EXPECT_EQ(postproc_clip.valid, 1u);
  EXPECT_EQ(out, (std::vector<uint32_t>{w(7999, 7999), 0, 0, 0}));
  EXPECT_EQ(postproc_clip.finished, 1);
  // A period or a repeat ratio of 0 feeds nothing and ends the clip instead of never ending.
  for (uint32_t period : {0u, 4u}) {
    // The two passes test one zero each: a period of 0 with ratio 2, then a period of 4 with ratio
    // 0. decimate is 0, so the ratio is a repeat count here.
    postproc_clip = {.samples = clip.data(),
                     .channels = 1,
                     .length = 9,
                     .period = period,
                     .ratio = period ? 0u : 2u,
                     .decimate = 0,
                     .level = 8,
                     .output = out.data()};
    postproc_clip_feed();
    EXPECT_EQ(postproc_clip.valid, 0u);
    EXPECT_EQ(postproc_clip.finished, 1);
  }
}

TEST(PostprocLibrary, VersionTablesAndNoAllocation) {
  fresh(2, 3);
  postproc_config.count = 8;
  postproc_setup();
  postproc_setup();
  EXPECT_STREQ(postproc_config.version.revision, "");
  EXPECT_STREQ(postproc_config.version.source, "cardv/audio/postprocess");
  // Stages 2 to 14 run before the test has supplied any buffers, so their table entries must be
  // callable without them.
  for (int s = 2; s < 15; ++s) {
    EXPECT_NE(postproc_setup_ops[s], nullptr);
    postproc_setup_ops[s]();
    postproc_process_ops[s]();
  }
  std::vector<uint32_t> a = words(1, 8), b = words(9, 8), c(16), d = words(3, 8);
  int16_t clip[4] = {1, 2, 3, 4};
  // The watch starts after the vectors are built, so their own allocations are not counted. From
  // here to the check, the test itself must not allocate either.
  adpcmtest::AllocationWatch watch;
  postproc_config.buf_a = a.data();
  postproc_config.buf_b = b.data();
  postproc_config.buf_c = c.data();
  postproc_config.buf_d = d.data();
  for (int s : {0, 1, 15}) {
    postproc_setup_ops[s]();
    postproc_process_ops[s]();
  }
  // Four frames repeated twice fill the period of 8 exactly, which is also the size of d. The
  // level is left at 0, as the samples are not checked here.
  postproc_clip = {
      .samples = clip, .channels = 1, .length = 4, .period = 8, .ratio = 2, .output = d.data()};
  postproc_clip_feed();
  EXPECT_EQ(watch.count(), 0);
}

}  // namespace
