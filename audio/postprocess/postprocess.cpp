/*
 * Corrects, scales and mixes stereo words one period at a time. Setups record in the shared
 * postproc_config where a stage finds its buffers, and the process functions look that up on each
 * run, so a setup must come before its process. Stage 0 overwrites buffer C while stages 1 and 15
 * mix into it in place, so stage 0 has to run first. The clip feeder keeps separate state in
 * postproc_clip.
 */
#include "audio/postprocess.h"

#include <algorithm>

#include "audio/fixed.h"

postproc_config_t postproc_config;
postproc_clip_t postproc_clip;

const int16_t postproc_crossfade[8][2] = {
    {30720, 2048},  {24576, 6144}, {20480, 10240}, {16384, 16384},
    {12288, 18432}, {8192, 22528}, {4096, 26624},  {2048, 30720},
};
// Steps of 4096 per level; level 8 would be 32768, which int16_t cannot hold, so it ends at 32767.
const int16_t postproc_beep_volume[9] = {0, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 32767};

namespace {

constexpr int16_t kUnity = 32767;
constexpr int16_t kHalf = 16384;

inline int16_t lo(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
inline int16_t hi(uint32_t w) { return static_cast<int16_t>(w >> 16); }
inline uint32_t word(int32_t h, int32_t l) {
  return static_cast<uint32_t>(static_cast<uint16_t>(h)) << 16 | static_cast<uint16_t>(l);
}

// Sample times a Q15 gain, truncated to 16 bits.
inline int32_t scale(int16_t s, int16_t g) { return (int32_t{s} * g) >> 15; }
inline uint32_t gain_word(uint32_t w, int16_t g) { return word(scale(hi(w), g), scale(lo(w), g)); }

// Per half: both samples taken at 0.5 with saturation.
inline int32_t average(int16_t a, int16_t b) {
  // The sum stays within 2^30 in magnitude, and the shift rounds down: 100 and 201 give 150, -1
  // and 0 give -1.
  return fx::add_sat(int32_t{a} * kHalf, int32_t{b} * kHalf) >> 15;
}
inline uint32_t average_word(uint32_t a, uint32_t b) {
  return word(average(hi(a), hi(b)), average(lo(a), lo(b)));
}

// Per half: the two weighted samples added, doubled with saturation, upper 16 bits.
inline int32_t mix(int16_t a, int16_t wa, int16_t b, int16_t wb) {
  // Summed in 64 bits because doubling can exceed 32: 20000 and 20000, both at weight 32767, give
  // 2621360000, which is clamped so that the result is 32767 and not a wrapped negative.
  return fx::sat32(2 * (int64_t{a} * wa + int64_t{b} * wb)) >> 16;
}
inline uint32_t mix_word(uint32_t a, int16_t wa, uint32_t b, int16_t wb) {
  return word(mix(hi(a), wa, hi(b), wb), mix(lo(a), wa, lo(b), wb));
}

// Stores the addresses of the record's buffer pointers, not the pointers themselves, so a buffer
// swapped between periods is picked up without another setup.
void bind(int stage, uint32_t** in1, uint32_t** in2, uint32_t** out) {
  postproc_config_t& c = postproc_config;
  c.stage_in1[stage] = in1;
  c.stage_in2[stage] = in2;
  c.stage_out[stage] = out;
}

void unbind(int stage) { bind(stage, nullptr, nullptr, nullptr); }

// The buffers a bound stage works on; false for an unbound stage.
bool buffers(int stage, uint32_t*& in1, uint32_t*& in2, uint32_t*& out) {
  const postproc_config_t& c = postproc_config;
  if (c.stage_out[stage] == nullptr || c.stage_in1[stage] == nullptr) return false;
  in1 = *c.stage_in1[stage];
  in2 = c.stage_in2[stage] ? *c.stage_in2[stage] : nullptr;
  out = *c.stage_out[stage];
  return in1 != nullptr && out != nullptr;
}

// C = w1 x first input + w2 x second input over `count` words.
void mix_stage(int stage, int16_t w1, int16_t w2) {
  uint32_t *a, *b, *out;
  if (!buffers(stage, a, b, out) || b == nullptr) return;
  // With out equal to a this still works, because each word is read before it is overwritten.
  for (uint32_t i = 0; i < postproc_config.count; ++i) out[i] = mix_word(a[i], w1, b[i], w2);
}

bool drift_mode_corrects(uint16_t mode) {
  return mode == POSTPROC_DRIFT_INSERT || mode == POSTPROC_DRIFT_DROP;
}

void noop() {}

}  // namespace

void postproc_setup() {
  postproc_config_t& c = postproc_config;
  const codec_library* lib = codec_library_find("postprocess");
  if (lib != nullptr) codec_version_copy(c.version, *lib);
  c.held = 0;
  c.merge_pending = 0;
  c.drift_count = 0;
  if (c.count == 0 || (drift_mode_corrects(c.drift_mode) && c.drift_period == 0)) {
    unbind(POSTPROC_STAGE_DRIFT);
    return;
  }
  bind(POSTPROC_STAGE_DRIFT, &c.buf_a, nullptr, &c.buf_c);
  if (c.drift_mode == POSTPROC_DRIFT_DROP) {
    // The first countdown: the reload the caller left, or on a fresh record a whole period.
    if (c.drift_reload == 0) c.drift_reload = c.drift_period;
    c.drift_count = static_cast<int32_t>(c.drift_reload);
  }
}

void postproc_drift() {
  postproc_config_t& c = postproc_config;
  c.out_count = 0;
  uint32_t *in, *unused, *out;
  if (!buffers(POSTPROC_STAGE_DRIFT, in, unused, out)) return;
  const uint32_t n = c.count;
  uint32_t o = 0;
  // Gain is applied only on output and held keeps the raw input word, so a merged or inserted word
  // is scaled once.
  const auto put = [&](uint32_t w) { out[o++] = gain_word(w, c.gain); };
  if (c.drift_mode == POSTPROC_DRIFT_DROP) {
    uint32_t i = 0;
    while (i < n) {
      // drift_count was already reloaded when this merge began, so finishing it uses up no step of
      // the countdown.
      if (c.merge_pending) {  // a merge the last period ended in
        put(average_word(c.held, in[i++]));
        c.merge_pending = 0;
      } else if (c.drift_count > 0) {
        put(in[i++]);
        c.drift_count--;
      } else {
        // A changed drift_period takes effect here, at the next correction. With period and
        // countdown both 3, six words come out as w0, w1, w2, the average of w3 and w4, then w5:
        // five words, with 2 left to count.
        c.drift_reload = c.drift_period;
        c.drift_count = static_cast<int32_t>(c.drift_reload);
        c.held = in[i++];
        c.merge_pending = 1;
        // The period ended on the first half, so it yields one word less and the next run merges
        // held with its first input.
        if (i == n) break;
        put(average_word(c.held, in[i++]));
        c.merge_pending = 0;
      }
    }
  } else if (c.drift_mode == POSTPROC_DRIFT_INSERT) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t x = in[i];
      if (c.drift_count > 0) {
        c.drift_count--;
      } else {
        c.drift_count = static_cast<int32_t>(c.drift_period);
        // The extra word is the midpoint of the previous input and x. Output runs ahead of input
        // from here on, so C must not overlap A and needs room for more than count words.
        put(average_word(c.held, x));
      }
      put(x);
      c.held = x;
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) put(in[i]);
  }
  c.out_count = static_cast<uint16_t>(o);
}

void postproc_mix_setup() {
  postproc_config_t& c = postproc_config;
  const uint32_t row = c.stage_param[POSTPROC_STAGE_MIX];
  if (c.count == 0 || row >= 8) {
    unbind(POSTPROC_STAGE_MIX);
    return;
  }
  bind(POSTPROC_STAGE_MIX, &c.buf_c, &c.buf_b, &c.buf_c);
  c.mix_gain_1 = postproc_crossfade[row][1];
}

void postproc_mix() {
  const postproc_config_t& c = postproc_config;
  mix_stage(POSTPROC_STAGE_MIX, c.mix_gain_1, c.mix_gain_2);
}

void postproc_beep_setup() {
  postproc_config_t& c = postproc_config;
  if (c.count == 0) {
    unbind(POSTPROC_STAGE_BEEP);
    return;
  }
  bind(POSTPROC_STAGE_BEEP, &c.buf_c, &c.buf_d, &c.buf_c);
}

void postproc_beep_mix() {
  // Read on each run, so the level can change without a setup; the clamp keeps it inside the
  // table.
  const uint32_t level = std::min<uint32_t>(postproc_config.stage_param[POSTPROC_STAGE_BEEP], 8);
  mix_stage(POSTPROC_STAGE_BEEP, kUnity, postproc_beep_volume[level]);
}

const postproc_op_t postproc_setup_ops[POSTPROC_STAGES] = {postproc_setup, postproc_mix_setup,
                                                           noop,           noop,
                                                           noop,           noop,
                                                           noop,           noop,
                                                           noop,           noop,
                                                           noop,           noop,
                                                           noop,           noop,
                                                           noop,           postproc_beep_setup};
const postproc_op_t postproc_process_ops[POSTPROC_STAGES] = {
    postproc_drift, postproc_mix, noop, noop, noop, noop, noop, noop,
    noop,           noop,         noop, noop, noop, noop, noop, postproc_beep_mix};

void postproc_clip_feed() {
  postproc_clip_t& k = postproc_clip;
  const uint32_t p = k.period;
  uint32_t* out = k.output;
  k.valid = 0;
  const bool stereo = k.channels == 2;
  const uint32_t r = k.decimate ? (k.ratio >= 2 && k.ratio <= 4 ? k.ratio : 1) : k.ratio;
  if (p == 0 || r == 0 || out == nullptr || k.samples == nullptr) {
    k.finished = 1;
    return;
  }
  const int16_t g = postproc_beep_volume[std::min<uint32_t>(k.level, 8)];
  const uint32_t left = k.length > k.position ? k.length - k.position : 0;
  // One clip frame as a stereo word: a mono sample in both halves, a pair's first sample high.
  const auto frame = [&](uint32_t f) {
    const int16_t* s = k.samples + size_t{f} * (stereo ? 2 : 1);
    return stereo ? word(scale(s[0], g), scale(s[1], g)) : word(scale(s[0], g), scale(s[0], g));
  };
  uint32_t words = 0;
  if (!k.decimate) {
    // 64 bits because r * left may exceed 32. With r = 4, p = 8 and 5 frames left, min(8, 20)
    // gives 8 words: two frames, four copies each.
    words = static_cast<uint32_t>(std::min<uint64_t>(p, uint64_t{r} * left));
    for (uint32_t w = 0; w < words; w += r) {
      const uint32_t v = frame(k.position++);
      for (uint32_t j = 0; j < r && w + j < words; ++j) out[w + j] = v;
    }
  } else {
    // Keeps the first frame of each group of r. With r = 3, p = 8 and 10 frames left, 3 words are
    // written and position advances by 9; the odd frame is then skipped.
    words = std::min(p, left / r);
    for (uint32_t w = 0; w < words; ++w, k.position += r) out[w] = frame(k.position);
    // Fewer frames than one step are left: nothing more comes of them, the clip is over.
    if (k.length - k.position < r) k.position = k.length;
  }
  for (uint32_t w = words; w < p; ++w) out[w] = 0;
  k.valid = words;
  // The call that writes the clip's last words can also set this, so valid still counts for that
  // period.
  if (k.position >= k.length) k.finished = 1;
}
