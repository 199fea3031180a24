// The SBR encoder's detectors: transients and frame splitting on signals with known events, and
// the time-grid generator driven by random transient sequences, every grid held to the limits of
// the standard's sbr_grid() and to what a decoder derives from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "aac_enc/sbr.h"

namespace {

using namespace aacenc;

// QMF analysis, slot energies and the detectors over a mono 48 kHz signal; one vector per frame.
std::vector<aacenc_sbr_tran_vec> detect(const std::vector<int16_t>& pcm, int k_lo = 16, int k_hi = 48) {
  aacenc_qmf_t q{};
  aacenc_qmf_open(q, 0, 2048);
  aacenc_sbr_tran_t t{};
  EXPECT_EQ(aacenc_sbr_tran_open(t, 2048, 48000, 24000, 48000, 13000, 1, 20, 16, 64, 4), 0);
  qmf_matrix re{}, im{};
  energy_matrix e{};
  std::array<int32_t*, 32> rows{};
  for (size_t i = 0; i < 32; ++i) rows[i] = e[i].data();
  std::array<int32_t, 2> scales{0, 0};
  std::array<uint8_t, 9> hi{16, 20, 24, 28, 32, 36, 40, 44, 48};
  std::vector<aacenc_sbr_tran_vec> out;
  for (size_t f = 0; f + 2048 <= pcm.size(); f += 2048) {
    aacenc_qmf_analysis(pcm.data() + f, 1, re, im, q);
    aacenc_sbr_slot_energy(rows.data() + 16, re, im, 64, 32);
    scales[1] = 2 * q.current_scale;
    aacenc_sbr_tran_vec v{};
    aacenc_sbr_tran_detect(rows.data(), scales.data(), t, k_lo, k_hi, v, 1);
    aacenc_sbr_frame_split(rows.data(), scales.data(), t, hi.data(), 8, 2, 32, v);
    out.push_back(v);
    for (size_t i = 0; i < 16; ++i) std::swap(rows[i], rows[i + 16]);
    scales[0] = scales[1];
  }
  return out;
}

std::vector<int16_t> noise(size_t n, double level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, level);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(std::clamp(g(rng), -32768.0, 32767.0));
  return v;
}

TEST(SbrTransient, ClicksGiveTheirPosition) {
  // A click in time slot s of frame 3 (16 slots of 128 samples) is reported by the detector of
  // the frame that codes it: its position p puts the border at slot p + 4, where the QMF bank's
  // delay of 2.5 slots shows the click (s + 2).
  for (int slot = 0; slot < 16; ++slot) {
    std::vector<int16_t> pcm = noise(2048 * 7, 30, 11);
    const size_t at = 2048 * 3 + static_cast<size_t>(slot) * 128 + 40;
    for (size_t i = at; i < at + 24; ++i) pcm[i] = static_cast<int16_t>(i % 2 ? 20000 : -20000);
    const auto v = detect(pcm);
    int found = 0;
    for (size_t f = 2; f < v.size(); ++f)  // frames 0 and 1 see the noise start from silence
      if (v[f][1]) {
        ++found;
        const int border = static_cast<int>(f) * 16 - 16 + v[f][0] + 4;  // in slots of the signal, from frame 0
        EXPECT_NEAR(border, 3 * 16 + slot + 2, 1) << "click at slot " << slot;
      }
    EXPECT_EQ(found, 1) << "click at slot " << slot;
  }
}

TEST(SbrTransient, SteadySignalsNeverGiveATransient) {
  std::vector<std::vector<int16_t>> signals;
  signals.push_back(noise(2048 * 20, 3000, 5));
  std::vector<int16_t> sweep(2048 * 20), sines(2048 * 20);
  double ph = 0;
  for (size_t i = 0; i < sweep.size(); ++i) {
    ph += 2 * M_PI * (7000 + 12000.0 * i / sweep.size()) / 48000;  // inside the detected range
    sweep[i] = static_cast<int16_t>(12000 * std::sin(ph));
    sines[i] = static_cast<int16_t>(8000 * std::sin(0.5 * i) + 8000 * std::sin(2.0 * i));
  }
  signals.push_back(sweep);
  signals.push_back(sines);
  for (size_t s = 0; s < signals.size(); ++s) {
    const auto v = detect(signals[s]);
    for (size_t f = 2; f < v.size(); ++f) EXPECT_EQ(v[f][1], 0) << "signal " << s << " frame " << f;
  }
}

TEST(SbrTransient, SilenceNeverSplits) {
  std::vector<int16_t> low(2048 * 8);
  for (size_t i = 0; i < low.size(); ++i) low[i] = static_cast<int16_t>(8000 * std::sin(0.05 * i));  // nothing above band 16
  for (const auto& v : detect(std::vector<int16_t>(2048 * 8, 0))) EXPECT_EQ(v, (aacenc_sbr_tran_vec{0, 0}));
  const auto lv = detect(low);
  for (size_t f = 2; f < lv.size(); ++f) EXPECT_EQ(lv[f][1], 0);  // after the start from silence
}

TEST(SbrTransient, ALevelStepSplitsTheFrame) {
  // Noise whose level rises 20 dB over 40 ms in the middle of a frame: too slow for a transient,
  // enough for two envelopes.
  std::vector<int16_t> pcm = noise(2048 * 8, 1000, 21);
  const size_t at = 2048 * 4 + 1024 - 960;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double ramp = i < at ? 0.0 : i > at + 1920 ? 1.0 : double(i - at) / 1920;
    pcm[i] = static_cast<int16_t>(std::clamp(pcm[i] * (0.1 + 0.9 * ramp) * 3, -32768.0, 32767.0));
  }
  const auto v = detect(pcm);
  int splits = 0;
  for (size_t f = 2; f < v.size(); ++f) {
    EXPECT_EQ(v[f][1], 0) << f;
    splits += v[f][0];
  }
  EXPECT_GE(splits, 1);
}

TEST(SbrTransient, SplitThreshold) {
  EXPECT_EQ(aacenc_sbr_split_threshold(2048, 44100, 24000, 0), 56);
  EXPECT_EQ(aacenc_sbr_split_threshold(2048, 44100, 48000, 48000), 56);
  EXPECT_EQ(aacenc_sbr_split_threshold(2048, 44100, 48000, 24000), 112);
  aacenc_sbr_tran_t t{};
  EXPECT_EQ(aacenc_sbr_tran_open(t, 2048, 48000, 24000, 24000, 13000, 1, 20, 16, 64, 4), 0);
  EXPECT_EQ(t.avg_len, 4);
  EXPECT_EQ(t.threshold, 203);
  EXPECT_EQ(aacenc_sbr_tran_open(t, 2048, 44100, 24000, 24000, 13000, 1, 20, 16, 64, 4), 0);
  EXPECT_EQ(t.avg_len, 3);
  EXPECT_EQ(aacenc_sbr_tran_open(t, 2048, 44100, 24000, 24000, 13000, 1, 20, 30, 64, 4), -1);
}

TEST(SbrGrid, RandomTransientSequencesGiveValidGrids) {
  std::mt19937 rng(1234);
  for (int allow_spread : {0, 1}) {
    aacenc_sbr_grid_gen_t g{};
    ASSERT_EQ(aacenc_sbr_grid_open(g, allow_spread, 2, 0, 16, 1), 0);
    int prev_class = FIXFIX, prev_trail = 16, fallbacks = 0;
    std::array<int, 4> classes{};
    for (int f = 0; f < 20000; ++f) {
      aacenc_sbr_tran_vec tv{};
      const int r = static_cast<int>(rng() % 10);
      if (r < 4) tv = {static_cast<int32_t>(rng() % 16), 1};
      else if (r < 6) tv = {1, 0};
      const auto& info = aacenc_sbr_grid_frame(g, tv);
      const aacenc_sbr_grid_t& gr = g.grid;
      aacenc_sbr_frame_info_t derived{};
      ASSERT_TRUE(aacenc_sbr_grid_info(gr, derived)) << "frame " << f;
      EXPECT_EQ(derived.n_env, info.n_env);
      EXPECT_EQ(derived.borders, info.borders);
      EXPECT_EQ(derived.noise_borders, info.noise_borders);
      EXPECT_EQ(derived.tran_env, info.tran_env);
      // Continuity: each frame starts where the previous one ended.
      EXPECT_EQ(info.borders[0], prev_trail - 16) << "frame " << f;
      ASSERT_GE(info.n_env, 1);
      ASSERT_LE(info.n_env, 5);
      EXPECT_LE(info.borders[static_cast<size_t>(info.n_env)], 19);
      EXPECT_GE(info.borders[static_cast<size_t>(info.n_env)], 16);
      // Class order: after FIXFIX or VARFIX only FIXFIX or FIXVAR; after FIXVAR or VARVAR only
      // VARFIX or VARVAR.
      if (prev_class == FIXFIX || prev_class == VARFIX) EXPECT_TRUE(gr.frame_class == FIXFIX || gr.frame_class == FIXVAR);
      else EXPECT_TRUE(gr.frame_class == VARFIX || gr.frame_class == VARVAR);
      if (gr.frame_class == FIXVAR && tv[1] == 0) ++fallbacks;
      ++classes[static_cast<size_t>(gr.frame_class)];
      if (gr.frame_class == FIXVAR || gr.frame_class == VARVAR) {
        // A border lies where the detector put the transient (slot p + 4), or at most dmin - 1
        // slots before it where a carried border already stood there.
        if (tv[1]) {
          bool at = false;
          for (int i = 0; i <= info.n_env; ++i)
            at = at || (info.borders[static_cast<size_t>(i)] <= tv[0] + 4 && info.borders[static_cast<size_t>(i)] > tv[0]);
          at = at || tv[0] + 4 >= info.borders[static_cast<size_t>(info.n_env)];
          EXPECT_TRUE(at) << "frame " << f << " p " << tv[0];
        }
      }
      prev_class = gr.frame_class;
      prev_trail = info.borders[static_cast<size_t>(info.n_env)];
    }
    EXPECT_EQ(fallbacks, 0);
    for (int c = 0; c < 4; ++c) EXPECT_GT(classes[static_cast<size_t>(c)], 100) << "class " << c;
  }
}

TEST(SbrGrid, SteadyFramesAreFixFix) {
  aacenc_sbr_grid_gen_t g{};
  aacenc_sbr_grid_open(g, 1, 2, 0, 16, 1);
  auto info = aacenc_sbr_grid_frame(g, {0, 0});
  EXPECT_EQ(g.grid.frame_class, FIXFIX);
  EXPECT_EQ(info.n_env, 1);
  EXPECT_EQ(info.noise_borders[1], 16);
  info = aacenc_sbr_grid_frame(g, {1, 0});
  EXPECT_EQ(info.n_env, 2);
  EXPECT_EQ(info.noise_borders, (std::array<int32_t, 3>{0, 8, 16}));
  info = aacenc_sbr_grid_frame(g, {5, 1});
  EXPECT_EQ(g.grid.frame_class, FIXVAR);
  info = aacenc_sbr_grid_frame(g, {0, 0});
  EXPECT_TRUE(g.grid.frame_class == VARFIX || g.grid.frame_class == VARVAR);
  aacenc_sbr_grid_open(g, 1, 2, 0, 20, 1);
  EXPECT_EQ(aacenc_sbr_grid_open(g, 1, 2, 0, 20, 1), 1);
}

}  // namespace

namespace {

using namespace aacenc;

aacenc_sbr_bands_t bands_48k(int start = 7, int stop = 8) {
  aacenc_sbr_bands_t b{};
  int k0 = 0, k2 = 0, x = 0;
  EXPECT_EQ(aacenc_sbr_k0_k2_check(48000, 64, start, stop, 0, &k0, &k2), 0);
  EXPECT_EQ(aacenc_sbr_master_table(b.master.data(), &b.n_master, k0, k2, 2, 1), 0);
  aacenc_sbr_hires_table(b.high.data(), &b.n_high, b.master.data(), b.n_master, &x, 0, 64);
  aacenc_sbr_lores_table(b.low.data(), &b.n_low, b.high.data(), b.n_high);
  EXPECT_EQ(aacenc_sbr_noise_table(b.noise.data(), &b.n_noise, 2, b.low.data(), b.n_low), 0);
  return b;
}

// Quotas (Q11) of the last frame of a signal, per QMF band, both estimates averaged.
std::array<int32_t, 64> quotas(const std::vector<int16_t>& pcm, aacenc_sbr_toncorr_t& tc, const aacenc_sbr_bands_t& b) {
  aacenc_qmf_t q{};
  aacenc_qmf_open(q, 0, 2048);
  qmf_matrix re{}, im{};
  EXPECT_EQ(aacenc_sbr_toncorr_open(tc, b, 48000, 2, 6, 0, 0, 4, 2), 0);
  for (size_t f = 0; f + 2048 <= pcm.size(); f += 2048) {
    aacenc_qmf_analysis(pcm.data() + f, 1, re, im, q);
    aacenc_sbr_tonality(tc, re, im, 64, q.current_scale);
  }
  std::array<int32_t, 64> out{};
  for (size_t k = 0; k < 64; ++k) out[k] = (tc.quota[2][k] + tc.quota[3][k]) / 2;
  return out;
}

double db(int32_t q11) { return 10 * std::log10(std::max(q11, 1) / 2048.0); }

TEST(SbrTonality, SineAndNoise) {
  const aacenc_sbr_bands_t b = bands_48k();
  aacenc_sbr_toncorr_t tc{};
  std::vector<int16_t> sine(2048 * 4);
  // Centre of QMF band 30: (30 + 0.5) * 375 Hz.
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 30.5 * 375 * i / 48000));
  EXPECT_GT(db(quotas(sine, tc, b)[30]), 19.0);
  const auto qn = quotas(noise(2048 * 4, 3000, 9), tc, b);
  double mean = 0;
  for (int k = 10; k < 60; ++k) mean += db(qn[static_cast<size_t>(k)]) / 50;
  EXPECT_NEAR(mean, 0.0, 4.0);
  // Far below the measurable: quota 0.
  const auto qs = quotas(std::vector<int16_t>(2048 * 2, 0), tc, b);
  for (int32_t v : qs) EXPECT_EQ(v, 0);
}

TEST(SbrTonality, InverseFilteringRegions) {
  // Region tables as the detector reads them.
  const auto& p = aacenc_sbr_invf_params[0];
  EXPECT_EQ(p.regions[0][0], 2);
  EXPECT_EQ(p.regions[3][1], 3);
  EXPECT_EQ(p.regions_transient[0][0], 1);
  EXPECT_EQ(aacenc_sbr_invf_params[1].regions[0][1], 2);
  // Noise in, noise patched: no whitening needed beyond the low modes; a tonal input over a noisy
  // source asks for none; a tonal source under a noisy input asks for strong filtering.
  const aacenc_sbr_bands_t b = bands_48k();
  aacenc_sbr_toncorr_t tc{};
  std::vector<int16_t> pcm = noise(2048 * 6, 3000, 2);
  quotas(pcm, tc, b);
  aacenc_sbr_frame_info_t info{};
  info.n_env = 1; info.borders = {0, 16}; info.n_noise = 1; info.noise_borders = {0, 16};
  aacenc_sbr_toncorr_out_t out{};
  for (int i = 0; i < 3; ++i) aacenc_sbr_toncorr_frame(tc, b, info, {0, 0}, out);
  for (int nb = 0; nb < b.n_noise; ++nb) EXPECT_LE(out.invf_mode[static_cast<size_t>(nb)], 2);
  // Tonal low band (the patch source) under a noise-like high band: strong inverse filtering.
  std::vector<int16_t> mix = noise(2048 * 6, 2000, 4);
  for (size_t i = 0; i < mix.size(); ++i) {
    double v = mix[i];
    for (int k = 1; k < b.high[0]; ++k) v += 1800 * std::sin(2 * M_PI * (k + 0.5) * 375 * i / 48000 + k);
    mix[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  quotas(mix, tc, b);
  for (int i = 0; i < 3; ++i) aacenc_sbr_toncorr_frame(tc, b, info, {0, 0}, out);
  for (int nb = 0; nb < b.n_noise; ++nb) EXPECT_GE(out.invf_mode[static_cast<size_t>(nb)], 2) << nb;
}

TEST(SbrNoiseFloor, LevelsQuantiseToTheStandardsRange) {
  EXPECT_EQ(aacenc_sbr_noise_index(0), 30);
  EXPECT_EQ(aacenc_sbr_noise_index(0x7FFFFFFF), 4);
  for (int32_t v = 1; v > 0 && v < 0x40000000; v *= 3) {
    const int q = aacenc_sbr_noise_index(v);
    EXPECT_GE(q, 0);
    EXPECT_LE(q, 30);
  }
  const aacenc_sbr_bands_t b = bands_48k();
  aacenc_sbr_toncorr_t tc{};
  std::vector<int16_t> sine(2048 * 6);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 30.5 * 375 * i / 48000));
  quotas(sine, tc, b);
  aacenc_sbr_frame_info_t info{};
  info.n_env = 2; info.borders = {0, 8, 16}; info.n_noise = 2; info.noise_borders = {0, 8, 16};
  aacenc_sbr_toncorr_out_t out{};
  // A detection frame (a transient at the frame start) lets the sine in as a missing harmonic.
  aacenc_sbr_toncorr_frame(tc, b, info, {0, 1}, out);
  for (int8_t c : out.compensation) EXPECT_LE(std::abs(c), 2);
  for (int e = 0; e < 2; ++e)
    for (int nb = 0; nb < b.n_noise; ++nb) {
      const int q = aacenc_sbr_noise_index(out.noise[static_cast<size_t>(e)][static_cast<size_t>(nb)]);
      EXPECT_GE(q, 0);
      EXPECT_LE(q, 30);
    }
  int band = -1;
  for (int i = 0; i < b.n_high; ++i)
    if (b.high[static_cast<size_t>(i)] <= 30 && 30 < b.high[static_cast<size_t>(i + 1)]) band = i;
  ASSERT_GE(band, 0);
  EXPECT_EQ(out.add_harmonic_flag, 1);
  EXPECT_EQ(out.add_harmonic[static_cast<size_t>(band)], 1);
  // Held in the next frames while the sine stays; no new band appears outside a detection frame.
  for (int i = 0; i < 3; ++i) {
    aacenc_sbr_toncorr_frame(tc, b, info, {0, 0}, out);
    EXPECT_EQ(out.add_harmonic[static_cast<size_t>(band)], 1);
  }
}

TEST(SbrMissingHarmonics, NotPickedUpOutsideADetectionFrame) {
  const aacenc_sbr_bands_t b = bands_48k();
  aacenc_sbr_toncorr_t tc{};
  std::vector<int16_t> sine(2048 * 6);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 30.5 * 375 * i / 48000));
  quotas(sine, tc, b);
  aacenc_sbr_frame_info_t info{};
  info.n_env = 1; info.borders = {0, 16}; info.n_noise = 1; info.noise_borders = {0, 16};
  aacenc_sbr_toncorr_out_t out{};
  for (int i = 0; i < 3; ++i) {
    aacenc_sbr_toncorr_frame(tc, b, info, {0, 0}, out);
    EXPECT_EQ(out.add_harmonic_flag, 0);
  }
}

}  // namespace

namespace {

using namespace aacenc;

struct PsBits {
  const aacenc_ps_t& ps;
  size_t pos = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((ps.buf[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
  }
};

void fill(qmf_matrix& m, unsigned seed) {
  std::mt19937 rng(seed);
  for (auto& row : m)
    for (int16_t& v : row) v = static_cast<int16_t>(static_cast<int>(rng() % 8001) - 4000);
}

TEST(SbrPs, IdenticalChannelsSendNothingOutsideHeaderFrames) {
  for (int flags : {0, kPsTenBands}) {
    static aacenc_ps_t ps;
    aacenc_ps_open(ps, flags);
    EXPECT_EQ(ps.n_bands, flags ? 10 : 20);
    static qmf_matrix lr, li, rr, ri;
    for (int f = 0; f < 4; ++f) {
      fill(lr, 1 + f);
      fill(li, 11 + f);
      rr = lr;
      ri = li;
      int32_t ls = 3, rs = 3;
      aacenc_ps_analyse(ps, lr, li, rr, ri, ls, rs);
      for (int b = 0; b < ps.n_bands; ++b) {
        EXPECT_EQ(ps.iid[static_cast<size_t>(b)], 0);
        EXPECT_EQ(ps.icc[static_cast<size_t>(b)], 0);
      }
      const bool header = f == 0;
      const int bits = aacenc_ps_write(ps, header);
      PsBits r{ps};
      EXPECT_EQ(r.get(2), 2u);  // parametric stereo
      const bool ps_header = r.get(1);
      EXPECT_EQ(ps_header, header);
      if (ps_header) {
        EXPECT_EQ(r.get(1), 0u);  // IID off
        EXPECT_EQ(r.get(1), 0u);  // ICC off
        EXPECT_EQ(r.get(1), 0u);  // no extension
      }
      EXPECT_EQ(r.get(1), 0u);                  // frame_class
      EXPECT_EQ(r.get(2), header ? 1u : 0u);    // no envelope outside header frames
      EXPECT_EQ(bits, static_cast<int>(r.pos));
      EXPECT_EQ(aacenc_ps_write(ps, 0), -1);     // still holding the last bits
      ps.bits = 0;
    }
  }
}

TEST(SbrPs, PannedChannelsSendTheirBandModes) {
  for (int flags : {0, kPsTenBands}) {
    static aacenc_ps_t ps;
    aacenc_ps_open(ps, flags);
    static qmf_matrix lr, li, rr, ri;
    fill(lr, 5);
    fill(li, 6);
    for (size_t s = 0; s < 32; ++s)
      for (size_t k = 0; k < 64; ++k) {
        rr[s][k] = static_cast<int16_t>(lr[s][k] / 10);  // 20 dB left
        ri[s][k] = static_cast<int16_t>(li[s][k] / 10);
      }
    int32_t ls = 0, rs = 0;
    aacenc_ps_analyse(ps, lr, li, rr, ri, ls, rs);
    aacenc_ps_analyse(ps, lr, li, rr, ri, ls, rs);
    for (int b = 0; b < ps.n_bands; ++b) EXPECT_EQ(ps.iid[static_cast<size_t>(b)], 6) << b;  // 16 to 21.5 dB
    aacenc_ps_write(ps, 1);
    PsBits r{ps};
    r.get(2);
    EXPECT_EQ(r.get(1), 1u);
    EXPECT_EQ(r.get(1), 1u);                       // IID on
    EXPECT_EQ(r.get(3), flags ? 0u : 1u);          // iid_mode: 10 or 20 bands
  }
}

}  // namespace
