// HE-AAC v2 playback: the library's own encoder makes parametric-stereo streams from sox signals;
// our decode is judged per PS band against ffmpeg's and faad's decodes of the same stream.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "aac_enc/aacenc.h"
#include "aac_enc_harness.h"
#include "aac_ps_writer.h"
#include "aac_sbr_streams.h"
#include "aacdec_driver.h"
#include "ps_measure.h"

namespace {

using namespace aactest;

using pstest::band_stats;
using pstest::best_lag;
using pstest::kEdges;
using pstest::stats;
using pstest::stereo;

stereo from_s16(const std::vector<int16_t>& v) {
  stereo s(v.size());
  for (size_t i = 0; i < v.size(); ++i) s[i] = v[i] / 32768.0;
  return s;
}

stereo ffmpeg_stereo(const std::string& aac) {
  const std::string out = aac + ".ff.raw";
  if (run("ffmpeg -y -v error -i " + aac + " -ac 2 -f s16le " + out) != 0) return {};
  return from_s16(read_s16(out));
}
stereo faad_stereo(const std::string& aac) {
  const std::string out = aac + ".faad.raw";
  if (run("faad -q -f 2 -b 1 -o " + out + " " + aac) != 0) return {};
  return from_s16(read_s16(out));
}

stereo ours(const std::vector<uint8_t>& data, int* channels) {
  sbr_options o;
  o.enabled = true;
  const decoded d = decode(AACDEC_ADTS, data, 0, nullptr, SIZE_MAX, o);
  *channels = d.channels;
  return from_s16(d.pcm16);
}

// sox from `input` (options and file) to 16-bit raw at `rate`, then `effects`; the samples.
std::vector<int16_t> sox_raw(const std::string& input, int rate, int channels, const std::string& effects) {
  const std::string path = temp_dir() + "/ps_signal.raw";
  if (run("sox -R " + input + " -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
          " -b 16 -e signed -t raw " + path + " " + effects) != 0)
    return {};
  return read_s16(path);
}

// Pink noise panned by `db` (left louder for positive values; above 60 dB the right is silent).
std::vector<int16_t> panned(int rate, double db) {
  const auto m = sox_raw("-n", rate, 1, "synth 2 pinknoise vol 0.3");
  const double gl = db >= 0 ? 1.0 : std::pow(10, db / 20), gr = db >= 0 ? (db > 60 ? 0 : std::pow(10, -db / 20)) : 1.0;
  std::vector<int16_t> st(2 * m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    st[2 * i] = static_cast<int16_t>(std::lround(m[i] * gl));
    st[2 * i + 1] = static_cast<int16_t>(std::lround(m[i] * gr));
  }
  return st;
}
// Independent noises in left and right.
std::vector<int16_t> independent(int rate) {
  return sox_raw("-n", rate, 2, "synth 2 pinknoise whitenoise vol 0.3");
}
// Speech from espeak-ng, 4 dB to the left.
std::vector<int16_t> speech(int rate) {
  const std::string wav = temp_dir() + "/ps_speech.wav";
  if (run("espeak-ng -w " + wav + " 'A dash camera records the road ahead, day and night, in every kind of weather.'") != 0)
    return {};
  auto st = sox_raw(wav, rate, 2, "");
  for (size_t i = 1; i < st.size(); i += 2) st[i] = static_cast<int16_t>(st[i] * 0.63);
  return st;
}

struct ps_case {
  const char* name;
  int rate;
  int bitrate;  // below 21000 the encoder sends 10 bands
  int signal;   // 0 panned pink noise, 1 independent noise, 2 speech
  double pan_db;
};

class PsStreams : public ::testing::TestWithParam<ps_case> {};

// Our decode against ffmpeg's and faad's (each aligned on ours) per measuring band: level
// difference within 1 dB, coherence within 0.1, each channel's energy within 0.5 dB where both
// references agree on the mono SBR level; and the core range (below the crossover) nearly equal
// sample by sample.
TEST_P(PsStreams, MatchOutsideDecodersPerBand) {
  const ps_case& c = GetParam();
  const std::string dir = temp_dir();
  std::vector<int16_t> pcm;
  if (c.signal == 0) pcm = panned(c.rate, c.pan_db);
  if (c.signal == 1) pcm = independent(c.rate);
  if (c.signal == 2) pcm = speech(c.rate);
  ASSERT_GT(pcm.size(), 40000u);
  const Encoded e = encode(pcm, c.rate, 2, c.bitrate, aacenc::TP_ADTS, 0, 3);
  ASSERT_EQ(e.rc, 0);
  const std::string path = dir + "/" + c.name + ".aac";
  write_file(path, e.stream);
  int channels = 0;
  const stereo me = ours(e.stream, &channels);
  ASSERT_EQ(channels, 2);
  const stereo ff = ffmpeg_stereo(path), fa = faad_stereo(path);
  ASSERT_EQ(ff.size(), me.size());           // ffmpeg: the same length
  ASSERT_EQ(fa.size() + 2 * 2048, me.size());  // faad drops the first frame
  const size_t n = me.size() / 2, from = 8192, count = n - 16384;
  const band_stats a = stats(me, from, count, c.rate);
  if (c.signal == 0 && c.pan_db == 0) {
    // Identical channels: equal levels and full coherence in every band.
    for (size_t j = 0; j < a.ild.size(); ++j) {
      EXPECT_NEAR(a.ild[j], 0.0, 0.1) << kEdges[j];
      EXPECT_GT(a.coh[j], 0.99) << kEdges[j];
    }
  }
  for (int judge = 0; judge < 2; ++judge) {
    const stereo& ref = judge == 0 ? ff : fa;
    const long lag = judge == 0 ? 0 : -2048;
    ASSERT_EQ(best_lag(me, ref, 3000), lag);
    stereo aligned(me.size(), 0.0), diff(me.size(), 0.0);
    for (size_t i = 0; i < n; ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || static_cast<size_t>(j) >= ref.size() / 2) continue;
      for (size_t ch = 0; ch < 2; ++ch) {
        aligned[2 * i + ch] = ref[2 * static_cast<size_t>(j) + ch];
        diff[2 * i + ch] = me[2 * i + ch] - aligned[2 * i + ch];
      }
    }
    const band_stats b = stats(aligned, from, count, c.rate), d = stats(diff, from, count, c.rate);
    const char* who = judge == 0 ? "ffmpeg" : "faad";
    for (size_t j = 0; j < a.ild.size(); ++j) {
      const std::string where = std::string(who) + " band " + std::to_string(kEdges[j]);
      if (b.el[j] < 0 && b.er[j] < 0) continue;  // nothing there (speech's top)
      EXPECT_NEAR(a.ild[j], b.ild[j], 1.0) << where;
      EXPECT_NEAR(a.coh[j], b.coh[j], 0.1) << where;
      if (kEdges[j] < 35) {  // faad's top SBR band runs below ffmpeg's and ours
        EXPECT_NEAR(a.el[j], b.el[j], 0.5) << where;
        EXPECT_NEAR(a.er[j], b.er[j], 0.5) << where;
      }
      if (kEdges[j] < 9) {  // below every crossover: the same samples but for rounding
        EXPECT_GT(b.el[j] - d.el[j], 40.0) << where;
        EXPECT_GT(b.er[j] - d.er[j], 40.0) << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PsStreams,
    ::testing::Values(ps_case{"centre48", 48000, 32000, 0, 0}, ps_case{"left4_48", 48000, 32000, 0, 4},
                      ps_case{"right10_44", 44100, 32000, 0, -10}, ps_case{"left18_48_10bands", 48000, 16000, 0, 18},
                      ps_case{"right18_44", 44100, 40000, 0, -18}, ps_case{"right4_44_10bands", 44100, 20999, 0, -4},
                      ps_case{"left_only48", 48000, 32000, 0, 100}, ps_case{"independent44", 44100, 32000, 1, 0},
                      ps_case{"independent48_10bands", 48000, 16000, 1, 0},
                      ps_case{"speech44", 44100, 32000, 2, 0}),
    [](const auto& tc) { return std::string(tc.param.name); });


// ---------------------------------------------------------------------------------------------
// What the encoder never writes: ps_data() by hand in mono SBR streams (ffmpeg's core, the test
// tree's SBR payloads), judged by ffmpeg.

std::vector<int> rep(int v, int n) { return std::vector<int>(static_cast<size_t>(n), v); }
// Frequency deltas that give `first` in every band.
std::vector<int> flat(int first, int n) {
  auto v = rep(0, n);
  v[0] = first;
  return v;
}

struct crafted_case {
  const char* name;
  std::function<ps_frame(int frame)> frame;
  // > 0: ours must also show left and right within this many dB in every band (the mono and the
  // decorrelated signals are not exactly orthogonal over a short signal).
  double equal_levels;
};

class PsCrafted : public ::testing::TestWithParam<crafted_case> {};

TEST_P(PsCrafted, MatchesFfmpeg) {
  const crafted_case& c = GetParam();
  sbr_stream_params p;
  p.out_rate = 44100;
  p.channels = 1;
  p.ps = [&](int f) { return write_ps(c.frame(f)); };
  const he_stream s = make_stream(std::string("ps_") + c.name, p, "pinknoise vol 0.3", 2.0);
  ASSERT_FALSE(s.data.empty());
  int channels = 0;
  const stereo me = ours(s.data, &channels);
  ASSERT_EQ(channels, 2);
  const stereo ff = ffmpeg_stereo(s.path);
  ASSERT_FALSE(ff.empty());
  const long lag = best_lag(me, ff, 3000);
  const size_t n = me.size() / 2;
  stereo aligned(me.size(), 0.0);
  for (size_t i = 0; i < n; ++i) {
    const long j = static_cast<long>(i) + lag;
    if (j < 0 || static_cast<size_t>(j) >= ff.size() / 2) continue;
    aligned[2 * i] = ff[2 * static_cast<size_t>(j)];
    aligned[2 * i + 1] = ff[2 * static_cast<size_t>(j) + 1];
  }
  const size_t from = 8192, count = n - 16384;
  const band_stats a = stats(me, from, count, 44100), b = stats(aligned, from, count, 44100);
  for (size_t j = 0; j < a.ild.size(); ++j) {
    const std::string where = "band " + std::to_string(kEdges[j]);
    EXPECT_NEAR(a.ild[j], b.ild[j], 1.0) << where;
    EXPECT_NEAR(a.coh[j], b.coh[j], 0.1) << where;
    if (c.equal_levels > 0) {
      EXPECT_NEAR(a.ild[j], 0.0, c.equal_levels) << where;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PsCrafted,
    ::testing::Values(
        // Variable class, borders 10 and 20: a closing envelope repeats the second up to slot 32.
        crafted_case{"variable_closing",
                     [](int) {
                       ps_frame f;
                       f.iid_mode = f.icc_mode = 1;
                       f.variable = true;
                       f.borders = {10, 20};
                       f.iid = {flat(4, 20), flat(-4, 20)};
                       f.icc = {flat(2, 20), flat(5, 20)};
                       return f;
                     },
                     0},
        // 34-band IID and ICC, taken onto 20 bands.
        crafted_case{"bands34",
                     [](int) {
                       ps_frame f;
                       f.iid_mode = f.icc_mode = 2;
                       f.iid = {flat(-3, 34)};
                       f.icc = {flat(3, 34)};
                       return f;
                     },
                     0},
        // Fine IID (mode 4: 20 bands on the 31-step grid).
        crafted_case{"fine_iid",
                     [](int) {
                       ps_frame f;
                       f.iid_mode = 4;
                       f.icc_mode = 1;
                       f.iid = {flat(11, 20)};
                       f.icc = {flat(1, 20)};
                       return f;
                     },
                     0},
        // Time-coded deltas across frames: the level difference swings between 2 and 6 steps.
        crafted_case{"time_deltas",
                     [](int frame) {
                       ps_frame f;
                       f.iid_mode = f.icc_mode = 0;
                       if (frame == 0) {
                         f.iid = {flat(2, 10)};
                       } else {
                         f.iid = {rep(frame % 2 ? 4 : -4, 10)};
                         f.iid_dt = {true};
                       }
                       f.icc = {flat(2, 10)};
                       return f;
                     },
                     0},
        // Every other frame without an envelope: the previous values hold.
        crafted_case{"no_envelope",
                     [](int frame) {
                       ps_frame f;
                       f.iid_mode = f.icc_mode = 1;
                       if (frame % 2) {
                         f.fixed_env = 0;
                       } else {
                         f.iid = {flat(frame % 4 ? 5 : -5, 20)};
                         f.icc = {flat(3, 20)};
                       }
                       return f;
                     },
                     0},
        // An extension of 20 bytes (escape count) is skipped.
        crafted_case{"extension",
                     [](int) {
                       ps_frame f;
                       f.iid_mode = f.icc_mode = 1;
                       f.iid = {flat(6, 20)};
                       f.icc = {flat(4, 20)};
                       f.ext_bytes = 20;
                       return f;
                     },
                     0},
        // IID disabled from the first frame on: equal levels with the coded coherence.
        crafted_case{"iid_off",
                     [](int) {
                       ps_frame f;
                       f.icc_mode = 1;
                       f.icc = {flat(4, 20)};
                       return f;
                     },
                     0.5}),
    [](const auto& tc) { return std::string(tc.param.name); });


// ---------------------------------------------------------------------------------------------
// The tool's hooks, fed element lists directly.

// One SBR payload of a mono stream at 44.1 kHz (header in frame 0) with `ps` as its extended data.
aacdec_sbr_element_list_t mono_list(const sbr_stream_params& p, int frame, const bit_writer& ps) {
  const aacdec_sbr_freq_bands_t t = tables_for(p);
  std::vector<channel_data> ch(1);
  for (int e = 0; e < p.n_env; ++e) ch[0].env.push_back(rep(12, t.n_hi));
  const bit_writer pw = sbr_payload(p, t, ch, frame == 0, &ps);
  // Four zero bits, then the payload.
  bit_writer w;
  w.put(0, 4);
  for (size_t b = 0; b < pw.bits; ++b) w.put((pw.out[b / 8] >> (7 - b % 8)) & 1, 1);
  aacdec_sbr_element_list_t list{};
  list.count = 1;
  list.element[0].element_type = 0;
  list.element[0].extension_type = 13;
  list.element[0].byte_count = static_cast<int32_t>(w.out.size());
  std::memcpy(list.element[0].payload, w.out.data(), w.out.size());
  return list;
}

// Core output: noise in channel 0 at half scale.
void core_noise(int32_t* pcm, uint32_t& seed) {
  for (int i = 0; i < 4096; ++i) {
    seed = seed * 1664525u + 1013904223u;
    pcm[i] = i < 1024 ? static_cast<int32_t>(seed) >> 4 : 0;
  }
}

ps_frame panned_frame() {
  ps_frame f;
  f.iid_mode = f.icc_mode = 1;
  f.iid = {flat(5, 20)};
  f.icc = {flat(1, 20)};
  return f;
}

TEST(PsHooks, StereoOnlyForAMonoOpenedToolWithoutDownmix) {
  struct hook_case {
    const char* name;
    int mono_open;
    int downmix;
    int channels;
    int down_sampled;
  } cases[] = {{"mono", 1, 0, 2, 0}, {"down_sampled", 1, 0, 2, 1}, {"downmix", 1, 1, 1, 0}, {"stereo_opened", 0, 0, 1, 0}};
  sbr_stream_params p;
  for (const hook_case& c : cases) {
    aacdec_sbr_t* tool = aacdec_sbr_open(22050, 1024, 0, c.mono_open);
    ASSERT_NE(tool, nullptr);
    static int32_t pcm[4096];
    uint32_t seed = 1;
    double left = 0, right = 0;
    for (int f = 0; f < 6; ++f) {
      const aacdec_sbr_element_list_t list = mono_list(p, f, write_ps(panned_frame()));
      core_noise(pcm, seed);
      int ch = 1;
      ASSERT_EQ(aacdec_sbr_decode(tool, &list, pcm, &ch, c.down_sampled, c.downmix, 1), 0) << c.name;
      EXPECT_EQ(ch, c.channels) << c.name << " frame " << f;
      if (f < 2 || ch < 2) continue;
      for (int i = 0; i < (c.down_sampled ? 1024 : 2048); ++i) {
        left += double(pcm[i]) * pcm[i];
        right += double(pcm[2048 + i]) * pcm[2048 + i];
      }
    }
    if (c.channels == 2) {
      EXPECT_NEAR(10 * std::log10(left / right), 14.0, 1.0) << c.name;  // IID index 5: 14 dB
    }
  }
}

// The PS decorrelator's lines lie over channel 1's overlap and analysis memory, which a mono
// stream does not use. A stream that turns to two channels and back hands that memory over:
// channel 1 starts clean (from silence, then at channel 0's level) and PS again places the
// sources as before.
TEST(PsHooks, ChannelOneMemoryChangesHandsWithTheLayout) {
  sbr_stream_params p;
  const aacdec_sbr_freq_bands_t t = tables_for(p);
  // Two single-channel payloads without PS, parsed as two channels.
  auto two_list = [&]() {
    std::vector<channel_data> ch(1);
    for (int e = 0; e < p.n_env; ++e) ch[0].env.push_back(rep(12, t.n_hi));
    const bit_writer pw = sbr_payload(p, t, ch, false);
    bit_writer w;
    w.put(0, 4);
    for (size_t b = 0; b < pw.bits; ++b) w.put((pw.out[b / 8] >> (7 - b % 8)) & 1, 1);
    aacdec_sbr_element_list_t list{};
    list.count = 2;
    for (int i = 0; i < 2; ++i) {
      list.element[i].element_type = 0;
      list.element[i].extension_type = 13;
      list.element[i].byte_count = static_cast<int32_t>(w.out.size());
      std::memcpy(list.element[i].payload, w.out.data(), w.out.size());
    }
    return list;
  };
  aacdec_sbr_t* tool = aacdec_sbr_open(22050, 1024, 0, 1);
  ASSERT_NE(tool, nullptr);
  static int32_t pcm[4096];
  uint32_t seed = 1;
  for (int f = 0; f < 14; ++f) {
    const bool two = f >= 5 && f < 9;
    const aacdec_sbr_element_list_t list = two ? two_list() : mono_list(p, f, write_ps(panned_frame()));
    core_noise(pcm, seed);
    if (two)
      for (int i = 1024; i < 2048; ++i) {
        seed = seed * 1664525u + 1013904223u;
        pcm[i] = static_cast<int32_t>(seed) >> 4;
      }
    int ch = two ? 2 : 1;
    ASSERT_EQ(aacdec_sbr_decode(tool, &list, pcm, &ch, 0, 0, 1), 0) << f;
    ASSERT_EQ(ch, 2) << f;
    double e0 = 0, e1 = 0;
    for (int i = 0; i < 2048; ++i) {
      e0 += double(pcm[i]) * pcm[i];
      e1 += double(pcm[2048 + i]) * pcm[2048 + i];
    }
    const double db = 10 * std::log10(e0 / e1);
    if (f == 5) {
      // Channel 1's banks start from silence (the banks' delay is about half a frame): quieter
      // than channel 0, never louder (no burst from what the PS left in the memory).
      EXPECT_GT(db, 0.5) << "frame " << f;
      EXPECT_LT(db, 6.0) << "frame " << f;
    } else if (two) {
      EXPECT_NEAR(db, 0.0, 1.5) << "frame " << f;
    } else if (f >= 11) {
      EXPECT_NEAR(db, 14.0, 1.5) << "frame " << f;  // IID index 5 as before the change
    }
  }
}

// The matrix lies over the caller's PCM buffer: the PS output must come from the core input
// alone, whatever the words past it held (the last frame's output or anything else).
TEST(PsHooks, OutputComesFromTheCoreInputAlone) {
  sbr_stream_params p;
  for (int down_sampled : {0, 1}) {
    std::vector<int32_t> runs[2];
    for (int garbage : {0, 1}) {
      aacdec_sbr_t* tool = aacdec_sbr_open(22050, 1024, 0, 1);
      ASSERT_NE(tool, nullptr);
      static int32_t pcm[4096];
      uint32_t seed = 1, junk = 7;
      for (int f = 0; f < 4; ++f) {
        const aacdec_sbr_element_list_t list = mono_list(p, f, write_ps(panned_frame()));
        core_noise(pcm, seed);
        for (int i = 1024; i < 4096 && garbage; ++i) pcm[i] = static_cast<int32_t>(junk = junk * 69069u + 1u);
        int ch = 1;
        ASSERT_EQ(aacdec_sbr_decode(tool, &list, pcm, &ch, down_sampled, 0, 1), 0);
        ASSERT_EQ(ch, 2);
        const int n = down_sampled ? 1024 : 2048;
        runs[garbage].insert(runs[garbage].end(), pcm, pcm + n);
        runs[garbage].insert(runs[garbage].end(), pcm + 2048, pcm + 2048 + n);
      }
    }
    EXPECT_EQ(runs[0], runs[1]) << "down-sampled " << down_sampled;
  }
}

// Bad PS input through the whole tool: each frame decodes (a payload that runs past its end is
// concealed with the previous parameters; out-of-range values are limited) and the output stays
// finite and two-channel once PS has started.
TEST(PsHooks, BadInputDecodesWithTheExpectedOutcome) {
  struct bad_case {
    const char* name;
    std::function<bit_writer()> ps;
    bool frame_error;
  };
  auto truncated = [] {
    // Four envelopes announced, the data cut short: the reader runs past the extension.
    ps_frame f = panned_frame();
    f.fixed_env = 3;
    f.iid = {flat(5, 20), flat(5, 20), flat(5, 20), flat(5, 20)};
    f.icc = f.iid;
    bit_writer w = write_ps(f);
    w.bits = 12;
    w.out.resize(2);
    return w;
  };
  auto mode7 = [] {
    bit_writer w;
    w.put(1, 1);  // header
    w.put(1, 1);
    w.put(7, 3);  // IID mode 7
    w.put(0, 1);
    w.put(0, 1);
    for (int i = 0; i < 3; ++i) w.put(0x5A, 8);
    return w;
  };
  auto past_limits = [] {
    ps_frame f = panned_frame();
    f.iid = {rep(3, 20)};  // the running sum reaches 60: held at 7
    f.icc = {rep(2, 20)};  // held at 7
    return write_ps(f);
  };
  auto bad_borders = [] {
    ps_frame f = panned_frame();
    f.variable = true;
    f.borders = {20, 8, 8};  // out of order: limited
    f.iid = {flat(5, 20), flat(-5, 20), flat(2, 20)};
    f.icc = {flat(1, 20), flat(1, 20), flat(1, 20)};
    return write_ps(f);
  };
  const bad_case cases[] = {{"truncated", truncated, true},
                            {"mode7", mode7, false},
                            {"past_limits", past_limits, false},
                            {"bad_borders", bad_borders, false}};
  sbr_stream_params p;
  for (const bad_case& c : cases) {
    aacdec_sbr_t* tool = aacdec_sbr_open(22050, 1024, 0, 1);
    ASSERT_NE(tool, nullptr);
    static int32_t pcm[4096];
    uint32_t seed = 7;
    for (int f = 0; f < 4; ++f) {
      // Frames 0 and 1 carry good PS data, 2 the bad one, 3 good again.
      const aacdec_sbr_element_list_t list = mono_list(p, f, f == 2 ? c.ps() : write_ps(panned_frame()));
      core_noise(pcm, seed);
      int ch = 1;
      ASSERT_EQ(aacdec_sbr_decode(tool, &list, pcm, &ch, 0, 0, 1), 0) << c.name << " frame " << f;
      EXPECT_EQ(ch, 2) << c.name << " frame " << f;
      if (f == 2) {
        // A failed payload (concealed) and undecodable modes leave the previous parameters.
        double l = 0, r = 0;
        for (int i = 0; i < 2048; ++i) {
          l += double(pcm[i]) * pcm[i];
          r += double(pcm[2048 + i]) * pcm[2048 + i];
        }
        const double ild = 10 * std::log10(l / r);
        if (c.frame_error || std::string(c.name) == "mode7") {
          EXPECT_NEAR(ild, 14.0, 1.5) << c.name;  // the previous parameters hold
        } else {
          EXPECT_TRUE(std::isfinite(ild)) << c.name;
        }
      }
    }
  }
}

TEST(PsStreamsRobust, FullScaleLeftOnlyPeaksLikeFaad) {
  const std::string dir = temp_dir();
  auto pcm = sox_raw("-n", 48000, 1, "synth 1 whitenoise vol 1.0");
  std::vector<int16_t> st(2 * pcm.size(), 0);
  for (size_t i = 0; i < pcm.size(); ++i) st[2 * i] = pcm[i];
  const Encoded e = encode(st, 48000, 2, 32000, aacenc::TP_ADTS, 0, 3);
  ASSERT_EQ(e.rc, 0);
  write_file(dir + "/full_left.aac", e.stream);
  int channels = 0;
  const stereo me = ours(e.stream, &channels);
  const stereo fa = faad_stereo(dir + "/full_left.aac");
  ASSERT_FALSE(fa.empty());
  double pm = 0, pf = 0;
  for (size_t i = 0; i < me.size(); i += 2) pm = std::max(pm, std::abs(me[i]));
  for (size_t i = 0; i < fa.size(); i += 2) pf = std::max(pf, std::abs(fa[i]));
  EXPECT_GT(pf, 0.5);
  EXPECT_LT(20 * std::log10(pm / pf), 0.5) << pm << " " << pf;
}

TEST(PsStreamsRobust, MutatedV2StreamsDecodeWithoutHarm) {
  const auto pcm = panned(44100, 6);
  const Encoded e = encode(std::vector<int16_t>(pcm.begin(), pcm.begin() + 2 * 44100), 44100, 2, 24000,
                           aacenc::TP_ADTS, 0, 3);
  ASSERT_EQ(e.rc, 0);
  uint32_t seed = 4321;
  for (int round = 0; round < 12; ++round) {
    std::vector<uint8_t> m = e.stream;
    for (int k = 0; k < 30; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const size_t at = (seed >> 8) % m.size();
      if (at % 100 < 7) continue;  // keep most ADTS headers
      m[at] = static_cast<uint8_t>(m[at] ^ (1u << (seed & 7)));
    }
    sbr_options o;
    o.enabled = true;
    const decoded d = decode(AACDEC_ADTS, m, 0, nullptr, SIZE_MAX, o);
    EXPECT_FALSE(d.frames.empty());
  }
}

}  // namespace
