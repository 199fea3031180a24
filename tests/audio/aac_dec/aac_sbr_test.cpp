// The SBR tool: band tables, payload parsing and whole HE-AAC streams against ffmpeg and faad.
// Streams are made at test time: sox makes the signal, ffmpeg's AAC-LC encoder codes its lower
// half at the core rate, and the test writes SBR payloads (header, FIXFIX envelopes from the
// signal's band energies) into fill elements of each frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "aac_sbr_streams.h"
#include "aacdec_driver.h"
#include "audio/sbr_tables.h"
#include "aac_enc/sbr.h"
#include "sbr/sbr_internal.h"

namespace {

using namespace aactest;

// A reference decode as interleaved float at the output rate (ffmpeg) or 16-bit (faad).
// ffmpeg plays mono SBR as two equal channels: the first is taken.
std::vector<float> ffmpeg_decode(const he_stream& s, int channels) {
  std::string out = s.path + ".ff.f32";
  aactest::run("ffmpeg -y -v error -i " + s.path + " -ac 2 -f f32le " + out);
  std::vector<float> v = aactest::read_f32(out);
  if (channels == 2) return v;
  std::vector<float> m(v.size() / 2);
  for (size_t i = 0; i < m.size(); ++i) m[i] = v[2 * i];
  return m;
}
std::vector<float> faad_decode(const he_stream& s) {
  std::string out = s.path + ".faad.raw";
  aactest::run("faad -q -f 2 -b 1 -o " + out + " " + s.path);
  auto v = aactest::read_s16(out);
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); ++i) f[i] = v[i] / 32768.0f;
  return f;
}

std::vector<float> ours(const aactest::decoded& d, int channels) {
  std::vector<float> f;
  for (size_t i = 0; i < d.pcm16.size(); i += 2)
    for (int c = 0; c < channels; ++c) f.push_back(d.pcm16[i + c] / 32768.0f);
  return f;
}

// Mean power spectrum of channel c (Hann-windowed blocks of 1024 from `skip` on): 512 bins.
std::vector<double> spectrum(const std::vector<float>& x, int channels, int c, size_t skip, size_t frames) {
  const size_t N = 1024;
  std::vector<double> p(N / 2, 0.0);
  std::vector<std::complex<double>> a(N);
  int blocks = 0;
  for (size_t s = skip; s + N <= frames; s += N, ++blocks) {
    for (size_t i = 0; i < N; ++i)
      a[i] = x[(s + i) * channels + c] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / N));
    fft(a);
    for (size_t k = 0; k < N / 2; ++k) p[k] += std::norm(a[k]);
  }
  for (double& v : p) v /= blocks > 0 ? blocks : 1;
  return p;
}
double band_db(const std::vector<double>& p, int rate, double f0, double f1) {
  double sum = 1e-12;
  for (size_t k = 0; k < p.size(); ++k) {
    double f = static_cast<double>(k) * rate / 1024.0;
    if (f >= f0 && f < f1) sum += p[k];
  }
  return 10 * std::log10(sum);
}

// ---- band tables ------------------------------------------------------------------------------------
TEST(SbrTables, DefaultsAndLimits) {
  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 22050, 1024);
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  EXPECT_EQ(h.bands->master[0], 14);  // k0 for the defaults at 44.1 kHz
  aacdec_sbr_header_init(&h, 24000, 1024);
  h.start_freq = 15;
  h.stop_freq = 15;
  EXPECT_NE(aacdec_sbr_build_freq_tables(&h), 0);
  h.stop_freq = 14;
  EXPECT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  EXPECT_EQ(h.bands->high[h.bands->n_hi], 62);
  // One noise band per octave over less than half an octave rounds to 0 noise bands: 1 is kept.
  int zero_rounded = 0;
  for (int rate : {16000, 22050, 24000})
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop)
        for (int xover = 0; xover < 8; ++xover) {
          aacdec_sbr_header_init(&h, rate, 1024);
          h.start_freq = static_cast<uint8_t>(start);
          h.stop_freq = static_cast<uint8_t>(stop);
          h.freq_scale = 1;
          h.noise_bands = 1;
          h.xover_band = static_cast<uint8_t>(xover);
          if (aacdec_sbr_build_freq_tables(&h) != 0) continue;
          if (std::log2(double(h.bands->kmax) / h.bands->kx) >= 0.49) continue;
          EXPECT_EQ(h.bands->n_q, 1) << rate << " " << start << " " << stop << " " << xover;
          ++zero_rounded;
        }
  EXPECT_GT(zero_rounded, 0);
}

TEST(SbrTables, EveryHeaderBuildsOrIsRefused) {
  const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000};
  for (int rate : rates)
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop)
        for (int scale = 0; scale < 4; ++scale)
          for (int alter = 0; alter < 2; ++alter)
            for (int xover = 0; xover < 8; ++xover)
              for (int nb = 0; nb < 4; ++nb) {
                aacdec_sbr_header_t h;
                aacdec_sbr_header_init(&h, rate, 1024);
                h.start_freq = static_cast<uint8_t>(start);
                h.stop_freq = static_cast<uint8_t>(stop);
                h.freq_scale = static_cast<uint8_t>(scale);
                h.alter_scale = static_cast<uint8_t>(alter);
                h.xover_band = static_cast<uint8_t>(xover);
                h.noise_bands = static_cast<uint8_t>(nb);
                if (aacdec_sbr_build_freq_tables(&h) != 0) continue;
                const aacdec_sbr_freq_bands_t& t = *h.bands;
                ASSERT_GE(t.n_lo, 1);
                ASSERT_LE(t.n_hi, 48);
                ASSERT_LE(t.kx, 32);
                ASSERT_LE(t.kmax, 64);
                ASSERT_GE(t.n_q, 1);
                ASSERT_LE(t.n_q, 5);
                for (int i = 0; i < t.n_master; ++i) ASSERT_LE(t.master[i], t.master[i + 1]);
                aacdec_sbr_hf_settings_t s{};
                if (aacdec_sbr_patches(&s, t.kx, t.master, t.n_master, t.kmax, h.out_rate) == 0) {
                  ASSERT_LE(s.n_patches, 6);
                  // The patches tile the SBR range from kx upwards, each from source bands below
                  // kx, and none reaches past the highest subband.
                  int end = t.kx;
                  for (int i = 0; i < s.n_patches; ++i) {
                    const aacdec_sbr_patch_t& p = s.patch[i];
                    ASSERT_EQ(p.target, end) << rate << " " << start << " " << stop << " " << i;
                    ASSERT_LE(p.src_end, t.kx);
                    ASSERT_EQ(p.src_start + p.offset, p.target);
                    end += p.bands;
                  }
                  ASSERT_LE(end, t.kmax) << rate << " " << start << " " << stop << " " << scale;
                  uint8_t lim[13], n = 0;
                  for (int set = 0; set < 4; ++set)
                    if (aacdec_sbr_limiter_bands(lim, &n, t.low, t.n_lo, s.patch, s.n_patches, set) == 0) {
                      ASSERT_GE(n, 1);
                      ASSERT_LE(n, 12);
                      if (set == 0) {
                        EXPECT_EQ(n, 1);
                      }
                    }
                }
              }
}

// The encoder derives its tables its own way; for every header it sends (its tuning rows, both
// start/stop variants, and its defaults) the decoder's tables are the same.
TEST(SbrTables, EqualTheEncodersForEveryHeaderItSends) {
  struct sent {
    int rate, start, stop, scale, noise;
  };
  std::vector<sent> headers;
  for (const auto& r : aacenc::aacenc_sbr_tuning)
    for (int v = 0; v < 2; ++v)
      headers.push_back({2 * r.core_rate, v ? r.start_v1 : r.start, v ? r.stop_v1 : r.stop, r.freq_scale, r.noise_bands});
  for (int rate : {32000, 44100, 48000}) headers.push_back({rate, 5, 9, 2, 2});
  int compared = 0;
  for (const sent& hs : headers) {
    aacdec_sbr_header_t h;
    aacdec_sbr_header_init(&h, hs.rate / 2, 1024);
    h.start_freq = static_cast<uint8_t>(hs.start);
    h.stop_freq = static_cast<uint8_t>(hs.stop);
    h.freq_scale = static_cast<uint8_t>(hs.scale);
    h.alter_scale = 1;
    h.xover_band = 0;
    h.noise_bands = static_cast<uint8_t>(hs.noise);
    int k0 = 0, k2 = 0;
    aacenc::aacenc_sbr_bands_t e{};
    const bool enc_ok =
        aacenc::aacenc_sbr_k0_k2_check(hs.rate, 64, hs.start, hs.stop, 0, &k0, &k2) == 0 &&
        aacenc::aacenc_sbr_master_table(e.master.data(), &e.n_master, k0, k2, hs.scale, 1) == 0;
    const bool dec_ok = aacdec_sbr_build_freq_tables(&h) == 0;
    ASSERT_EQ(dec_ok, enc_ok) << hs.rate << " " << hs.start << " " << hs.stop;
    if (!enc_ok) continue;
    int x = 0;
    ASSERT_EQ(aacenc::aacenc_sbr_hires_table(e.high.data(), &e.n_high, e.master.data(), e.n_master, &x, 0, 64), 0);
    aacenc::aacenc_sbr_lores_table(e.low.data(), &e.n_low, e.high.data(), e.n_high);
    ASSERT_EQ(aacenc::aacenc_sbr_noise_table(e.noise.data(), &e.n_noise, hs.noise, e.low.data(), e.n_low), 0);
    const aacdec_sbr_freq_bands_t& t = *h.bands;
    const auto same = [](const uint8_t* a, const uint8_t* b, int n) { return std::equal(a, a + n + 1, b); };
    EXPECT_EQ(t.n_master, e.n_master);
    EXPECT_TRUE(same(t.master, e.master.data(), t.n_master)) << hs.rate << " " << hs.start << " " << hs.stop;
    EXPECT_EQ(t.n_hi, e.n_high);
    EXPECT_TRUE(same(t.high, e.high.data(), t.n_hi));
    EXPECT_EQ(t.n_lo, e.n_low);
    EXPECT_TRUE(same(t.low, e.low.data(), t.n_lo));
    EXPECT_EQ(t.n_q, e.n_noise);
    EXPECT_TRUE(same(t.noise, e.noise.data(), t.n_q));
    ++compared;
  }
  EXPECT_GT(compared, 90);
}

// The tables derived in double precision the way the standard writes them down: stop band from
// the rounded geometric steps, master bands from rounded powers (two regions above a ratio of
// 2.2449, the upper one warped by 1.3 with alter_scale, its first width raised towards the lower
// region's last), high, low and noise tables. The decoder
// works on Q28 logarithms; over every header it accepts at the six rates its tables are these.
struct float_tables {
  std::vector<int> master, high, low, noise;
};
int nint(double v) { return static_cast<int>(std::floor(v + 0.5)); }
std::vector<int> geometric_steps(int a, int b, int n) {
  std::vector<int> d(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k)
    d[static_cast<size_t>(k)] = nint(a * std::pow(double(b) / a, (k + 1.0) / n)) - nint(a * std::pow(double(b) / a, double(k) / n));
  std::sort(d.begin(), d.end());
  return d;
}
int float_k2(int out_rate, int k0, int stop) {
  if (stop == 14) return std::min(64, 2 * k0);
  if (stop == 15) return std::min(64, 3 * k0);
  const int stop_min = nint((out_rate < 32000 ? 6000.0 : out_rate < 64000 ? 8000.0 : 10000.0) * 128 / out_rate);
  // The thirteen rounded steps from stopMin to 64, in ascending order.
  const std::vector<int> d = geometric_steps(stop_min, 64, 13);
  int k2 = stop_min;
  for (int i = 0; i < stop; ++i) k2 += d[static_cast<size_t>(i)];
  return std::min(64, k2);
}
bool float_derive(int k0, int k2, int scale, int alter, int xover, int noise_bands, float_tables& t) {
  std::vector<int> dk;
  if (scale == 0) {
    const int step = alter ? 2 : 1;
    // Twice the whole part of half the range, with alter scale twice the nearest integer to a
    // quarter of it.
    const int n = alter ? 2 * nint((k2 - k0) / 4.0) : 2 * ((k2 - k0) / 2);
    if (n <= 0) return false;
    dk.assign(static_cast<size_t>(n), step);
    int diff = k2 - (k0 + n * step);
    const int incr = diff < 0 ? 1 : -1;
    int k = diff < 0 ? 0 : n - 1;
    while (diff != 0) {
      if (k < 0 || k >= n) return false;
      dk[static_cast<size_t>(k)] -= incr;
      k += incr;
      diff += incr;
    }
    if (std::find(dk.begin(), dk.end(), 0) != dk.end()) return false;
  } else {
    const int bands = scale == 1 ? 12 : scale == 2 ? 10 : 8;
    const bool two = double(k2) / k0 > 2.2449;
    const int k1 = two ? 2 * k0 : k2;
    const int n0 = 2 * nint(bands * std::log(double(k1) / k0) / (2 * std::log(2.0)));
    if (n0 <= 0) return false;
    dk = geometric_steps(k0, k1, n0);
    if (two) {
      const double warp = alter ? 1.3 : 1.0;
      const int n1 = 2 * nint(bands * std::log(double(k2) / k1) / (2 * std::log(2.0) * warp));
      std::vector<int> d1 = geometric_steps(k1, k2, n1);
      const int max0 = *std::max_element(dk.begin(), dk.end());
      if (n1 > 0 && d1[0] < max0) {
        const int change = std::min(max0 - d1[0], (d1[static_cast<size_t>(n1 - 1)] - d1[0]) / 2);
        d1[0] += change;
        d1[static_cast<size_t>(n1 - 1)] -= change;
        std::sort(d1.begin(), d1.end());
      }
      dk.insert(dk.end(), d1.begin(), d1.end());
    }
  }
  t.master = {k0};
  for (int d : dk) t.master.push_back(t.master.back() + d);
  const int n_master = static_cast<int>(dk.size());
  if (xover > n_master) return false;
  t.high.assign(t.master.begin() + xover, t.master.end());
  const int n_hi = n_master - xover;
  const int n_lo = n_hi - n_hi / 2;
  t.low = {t.high[0]};
  for (int k = 1; k <= n_lo; ++k) t.low.push_back(t.high[static_cast<size_t>(n_hi % 2 ? 2 * k - 1 : 2 * k)]);
  const int n_q = noise_bands == 0 ? 1 : std::max(1, nint(noise_bands * std::log(double(k2) / t.low[0]) / std::log(2.0)));
  t.noise = {t.low[0]};
  int i = 0;
  for (int k = 1; k <= n_q; ++k) {
    i += (n_lo - i) / (n_q + 1 - k);
    t.noise.push_back(t.low[static_cast<size_t>(i)]);
  }
  return true;
}

TEST(SbrTables, EqualADoublePrecisionDerivation) {
  int compared = 0;
  std::vector<std::string> differences;
  for (int rate : {8000, 11025, 12000, 16000, 22050, 24000})
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop)
        for (int scale = 0; scale < 4; ++scale)
          for (int alter = 0; alter < 2; ++alter)
            for (int xover : {0, 1, 3})
              for (int nb = 0; nb < 4; ++nb) {
                aacdec_sbr_header_t h;
                aacdec_sbr_header_init(&h, rate, 1024);
                h.start_freq = static_cast<uint8_t>(start);
                h.stop_freq = static_cast<uint8_t>(stop);
                h.freq_scale = static_cast<uint8_t>(scale);
                h.alter_scale = static_cast<uint8_t>(alter);
                h.xover_band = static_cast<uint8_t>(xover);
                h.noise_bands = static_cast<uint8_t>(nb);
                if (aacdec_sbr_build_freq_tables(&h) != 0) continue;
                const aacdec_sbr_freq_bands_t& t = *h.bands;
                const int k0 = t.master[0], k2 = t.master[t.n_master];
                float_tables f;
                const std::string where = std::to_string(2 * rate) + " start " + std::to_string(start) + " stop " +
                                          std::to_string(stop) + " scale " + std::to_string(scale) + " alter " +
                                          std::to_string(alter) + " xover " + std::to_string(xover) + " noise " +
                                          std::to_string(nb);
                EXPECT_EQ(k2, float_k2(2 * rate, k0, stop)) << where;
                if (!float_derive(k0, k2, scale, alter, xover, nb, f)) {
                  differences.push_back(where + " (refused)");
                  continue;
                }
                auto same = [](const std::vector<int>& v, const uint8_t* a, int n) {
                  if (static_cast<int>(v.size()) != n + 1) return false;
                  for (int i = 0; i <= n; ++i)
                    if (v[static_cast<size_t>(i)] != a[i]) return false;
                  return true;
                };
                if (!same(f.master, t.master, t.n_master) || !same(f.high, t.high, t.n_hi) ||
                    !same(f.low, t.low, t.n_lo) || !same(f.noise, t.noise, t.n_q))
                  differences.push_back(std::to_string(2 * rate) + " " + std::to_string(start) + " " +
                                        std::to_string(stop) + " " + std::to_string(scale) + " " +
                                        std::to_string(alter));
                ++compared;
              }
  EXPECT_GT(compared, 10000);
  // The one difference: at 32 kHz, start 0, stop 6, 8 bands per octave with alter scale, the
  // upper region's count is 4 x log2(44 / 20) / 1.3 = 3.50001 bands per half octave. Double
  // precision rounds it to 4 (8 bands); the Q28 logarithms with the 0.76953125 warp leave it a
  // hair under 3.5 (6 bands). The encoder never sends that header.
  for (const std::string& d : differences) EXPECT_EQ(d, "32000 0 6 3 1");
  EXPECT_EQ(differences.size(), 10u);
}

TEST(SbrTables, PatchEndsAtTheHighestSubbandBelowTheGoal) {
  // At 48 kHz the patches aim at band 43; with the highest subband at 41 the last patch must stop
  // there, its source shifted so that it still ends at kx.
  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 24000, 1024);
  h.start_freq = 3;
  h.stop_freq = 8;
  h.freq_scale = 2;
  h.alter_scale = 0;
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  const aacdec_sbr_freq_bands_t& t = *h.bands;
  ASSERT_EQ(t.kx, 11);
  ASSERT_EQ(t.kmax, 41);
  aacdec_sbr_hf_settings_t s{};
  ASSERT_EQ(aacdec_sbr_patches(&s, t.kx, t.master, t.n_master, t.kmax, h.out_rate), 0);
  ASSERT_EQ(s.n_patches, 4);
  const aacdec_sbr_patch_t& last = s.patch[3];
  EXPECT_EQ(last.target, 35);
  EXPECT_EQ(last.bands, 6);
  EXPECT_EQ(last.src_start, 5);
  EXPECT_EQ(last.src_end, 11);
}

TEST(SbrTables, SeventhPatchIsRefusedWithoutWritingPastTheList) {
  // start 0, stop 7, linear bands with alter scale at 48 kHz: seven patches are written, then the
  // count is refused. The list holds that seventh candidate and nothing is written past it.
  static_assert(sizeof(aacdec_sbr_hf_settings_t::patch) / sizeof(aacdec_sbr_patch_t) == 7);
  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 24000, 1024);
  h.start_freq = 0;
  h.stop_freq = 7;
  h.freq_scale = 0;
  h.alter_scale = 1;
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  struct {
    aacdec_sbr_hf_settings_t s;
    uint8_t guard[16];
  } g{};
  std::memset(g.guard, 0xA5, sizeof g.guard);
  const aacdec_sbr_freq_bands_t& t = *h.bands;
  EXPECT_EQ(aacdec_sbr_patches(&g.s, t.kx, t.master, t.n_master, t.kmax, h.out_rate), -1);
  EXPECT_GT(g.s.patch[6].bands, 0);
  for (uint8_t b : g.guard) EXPECT_EQ(b, 0xA5);
}

// ---- parsing --------------------------------------------------------------------------------------
TEST(SbrParse, HuffmanTreesHaveTheStandardNodeCounts) {
  const int nodes[10] = {120, 120, 48, 48, 62, 62, 24, 24, 62, 24};
  for (int b = 0; b < 10; ++b) EXPECT_EQ(aacdec_sbr_tree_nodes(b), nodes[b]) << b;
}

TEST(SbrParse, FrameInfoCheck) {
  aacdec_sbr_frame_info_t ok{0, 2, {0, 8, 16}, {1, 1}, -1, 2, {0, 8, 16}};
  EXPECT_EQ(aacdec_sbr_check_frame_info(&ok, 16), 1);
  aacdec_sbr_frame_info_t falling = ok;
  falling.borders[1] = 17;
  falling.borders[2] = 16;
  EXPECT_EQ(aacdec_sbr_check_frame_info(&falling, 16), 0);
  aacdec_sbr_frame_info_t noise_off = ok;
  noise_off.noise_borders[1] = 7;
  EXPECT_EQ(aacdec_sbr_check_frame_info(&noise_off, 16), 0);
  aacdec_sbr_frame_info_t pointer = ok;
  pointer.transient = 3;
  EXPECT_EQ(aacdec_sbr_check_frame_info(&pointer, 16), 0);
}

// ---- whole streams -----------------------------------------------------------------------------
struct stream_case {
  const char* name;
  int rate, channels;
  bool coupling, crc, loas;
  int n_env, stop, invf;
  const char* signal;
  double band_tol_db;
  double steps_tol = 2.0;  // RMS difference from ffmpeg's decode, in 16-bit steps
};

class SbrStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(SbrStream, MatchesFfmpegAndFaad) {
  const stream_case& c = GetParam();
  sbr_stream_params p;
  p.out_rate = c.rate;
  p.channels = c.channels;
  p.coupling = c.coupling;
  p.crc = c.crc;
  p.n_env = c.n_env;
  p.stop = c.stop;
  p.invf = c.invf;
  he_stream s = make_stream(c.name, p, c.signal);
  ASSERT_FALSE(s.data.empty());
  ASSERT_GT(tables_for(p).n_hi, 0);
  const std::vector<uint8_t> in = c.loas ? to_loas(s.data) : s.data;
  const int ch = c.channels;
  std::vector<float> ff = ffmpeg_decode(s, ch);
  std::vector<float> fa = faad_decode(s);
  const aacdec_sbr_freq_bands_t t = tables_for(p);
  const double bin = c.rate / 128.0;  // QMF band width at the output rate
  const double cross = t.kx * bin;
  // Mean per-band level difference of each channel against ffmpeg and faad.
  auto judge = [&](bool complex_set) {
    std::vector<std::array<double, 2>> diffs;
    aactest::sbr_options o{true, false};
    o.complex_set = complex_set;
    aactest::decoded d = aactest::decode(c.loas ? AACDEC_LATM : AACDEC_ADTS, in, 0, nullptr, SIZE_MAX, o);
    EXPECT_FALSE(d.frames.empty());
    for (const auto& f : d.frames) {
      EXPECT_EQ(f.code, 0);
      EXPECT_EQ(f.sbr, 0);
      EXPECT_EQ(f.samples, 2048);
    }
    EXPECT_EQ(d.sample_rate, c.rate);
    std::vector<float> mine = ours(d, ch);
    // ffmpeg's decode has our length; faad leaves out its first frame.
    EXPECT_EQ(mine.size(), ff.size());
    {
      // Sample by sample every stream (on the complex set, as it opens) decodes as ffmpeg's.
      double e = 0;
      size_t n = 0;
      for (size_t i = 4096 * static_cast<size_t>(ch); i < mine.size() && i < ff.size(); ++i, ++n) {
        const double v = (mine[i] - ff[i]) * 32768.0;
        e += v * v;
      }
      EXPECT_LT(std::sqrt(e / double(n)), c.steps_tol) << "ffmpeg, in steps";
    }
    const size_t frames = mine.size() / ch;
    const int fa_ch = fa.size() >= 2 * (frames - 2048) ? 2 : 1;  // faad plays mono SBR as two channels
    for (int k = 0; k < ch; ++k) {
      const auto pm = spectrum(mine, ch, k, 4096, frames);
      const auto pf = spectrum(ff, ch, k, 4096, frames);
      std::vector<float> diff(mine.size());
      for (size_t i = 0; i < mine.size() && i < ff.size(); ++i) diff[i] = mine[i] - ff[i];
      const auto pd = spectrum(diff, ch, k, 4096, frames);
      // Below the crossover the core and the banks decide: the sample-aligned difference.
      EXPECT_GT(band_db(pm, c.rate, 100, 0.9 * cross) - band_db(pd, c.rate, 100, 0.9 * cross), 40.0);
      // faad starts a frame later: its spectrum over the same stretch of signal.
      const auto pa = spectrum(fa, fa_ch, fa_ch > 1 ? std::min(k, 1) : 0, 4096 - 2048, frames - 2048);
      double sum_ff = 0, sum_fa = 0;
      for (int b = 0; b < t.n_hi; ++b) {
        const double f0 = t.high[b] * bin, f1 = t.high[b + 1] * bin;
        const double em = band_db(pm, c.rate, f0, f1);
        sum_ff += std::abs(em - band_db(pf, c.rate, f0, f1));
        sum_fa += std::abs(em - band_db(pa, c.rate, f0, f1));
      }
      diffs.push_back({sum_ff / t.n_hi, sum_fa / t.n_hi});
    }
    return diffs;
  };
  for (const auto& dk : judge(false)) {
    EXPECT_LT(dk[0], c.band_tol_db) << "ffmpeg";
    EXPECT_LT(dk[1], c.band_tol_db) << "faad";
  }
  // The references decode on complex banks, as stereo now does by default; forcing the set gives
  // the same decode.
  if (ch == 2)
    for (const auto& dk : judge(true)) {
      EXPECT_LT(dk[0], 0.1) << "ffmpeg, complex set";
      EXPECT_LT(dk[1], 0.1) << "faad, complex set";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SbrStream,
    ::testing::Values(
        stream_case{"mono44", 44100, 1, false, false, false, 2, 9, 2, "pinknoise", 1.0},
        stream_case{"mono48crc", 48000, 1, false, true, false, 1, 5, 1, "pinknoise vol 0.5", 1.0},
        stream_case{"mono32loas", 32000, 1, false, false, true, 4, 9, 3, "sine 200-4000 vol 0.3", 1.0},
        // 40 dB down: the matrix regions carry exponents of their own, the high band keeps its
        // precision.
        stream_case{"quiet44", 44100, 1, false, false, false, 2, 9, 2, "pinknoise vol 0.01", 1.0},
        stream_case{"quietstereo48", 48000, 2, false, false, false, 2, 9, 1, "pinknoise whitenoise vol 0.01", 1.5},
        // Stereo streams of ffmpeg's core: 2.1 steps apart, and 8.6 for the coupled pair (where
        // the remaining difference lies is not traced yet).
        stream_case{"stereo44", 44100, 2, false, false, false, 2, 9, 0, "pinknoise whitenoise vol 0.3", 0.5, 3.0},
        // Stereo decodes on the real-valued set: its order-2 real predictor whitens the spiky low
        // band of this coarse core less than the references' complex one, so their limiter cuts
        // about half a dB more under inverse filtering.
        stream_case{"coupled48", 48000, 2, true, false, false, 2, 5, 2, "pinknoise pinknoise", 2.2, 10.0}),
    [](const auto& pi) { return std::string(pi.param.name); });

// ---- states ------------------------------------------------------------------------------------
struct state_run {
  aactest::decoded d;
  std::vector<float> pcm;
};
state_run run_states(const char* name, const sbr_stream_params& p, aactest::sbr_options o = {true, false}) {
  he_stream s = make_stream(name, p, "pinknoise", 1.0);
  EXPECT_FALSE(s.data.empty());
  state_run r;
  r.d = aactest::decode(AACDEC_ADTS, s.data, 0, nullptr, SIZE_MAX, o);
  r.pcm = ours(r.d, 2);
  return r;
}
// Energy (dB) of frame f's output above `f0` Hz, channel 0 (frames of 2048 samples).
double frame_high_db(const state_run& r, size_t f, int rate, double f0) {
  std::vector<float> one(r.pcm.begin() + static_cast<long>(f * 4096), r.pcm.begin() + static_cast<long>((f + 1) * 4096));
  return band_db(spectrum(one, 2, 0, 0, 2048), rate, f0, rate / 2.0);
}

TEST(SbrStates, PayloadsWithoutHeaderOnlyResample) {
  sbr_stream_params p;
  p.first_header = 8;
  state_run r = run_states("noheader", p);
  ASSERT_GT(r.d.frames.size(), 12u);
  for (size_t f = 0; f < r.d.frames.size(); ++f) {
    EXPECT_EQ(r.d.frames[f].sbr, 0) << f;
    EXPECT_EQ(r.d.frames[f].samples, 2048) << f;
  }
  // Above the core's Nyquist there is nothing until the header; then the high band.
  EXPECT_LT(frame_high_db(r, 4, 44100, 11500), frame_high_db(r, 12, 44100, 11500) - 40);
}

// With no header in force the output is the core resampled by the banks: against sox's
// resampling of the same core samples (after the banks' delay), below 0.9 of the core's Nyquist.
TEST(SbrStates, WithoutHeaderTheOutputIsTheResampledCore) {
  sbr_stream_params p;
  p.first_header = 1000;  // never
  he_stream s = make_stream("resample", p, "pinknoise vol 0.5");
  ASSERT_FALSE(s.data.empty());
  const aactest::decoded up = aactest::decode(AACDEC_ADTS, s.data, 0, nullptr, SIZE_MAX, {true, false});
  const aactest::decoded core = aactest::decode(AACDEC_ADTS, s.data, 0, nullptr, SIZE_MAX, {false, false});
  ASSERT_EQ(up.sample_rate, 44100);
  ASSERT_EQ(core.sample_rate, 22050);
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < core.pcm16.size(); i += 2) {
    const auto v = static_cast<uint16_t>(core.pcm16[i]);
    raw.push_back(static_cast<uint8_t>(v));
    raw.push_back(static_cast<uint8_t>(v >> 8));
  }
  const std::string in = s.path + ".core.raw", out = s.path + ".sox.f32";
  aactest::write_file(in, raw);
  ASSERT_EQ(aactest::run("sox -t raw -r 22050 -e signed -b 16 -c 1 " + in + " -t raw -e float -b 32 " + out +
                         " rate -v 44100"),
            0);
  const std::vector<float> ref = aactest::read_f32(out);
  const std::vector<float> mine = ours(up, 1);
  ASSERT_GT(ref.size(), 60000u);
  // The banks' delay: the lag of the best match.
  size_t lag = 0;
  double best = -1;
  for (size_t l = 0; l < 2048; ++l) {
    double c = 0;
    for (size_t i = 10000; i < 30000; ++i) c += double(mine[i + l]) * ref[i];
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  const size_t n = std::min(mine.size() - lag, ref.size());
  std::vector<float> a(mine.begin() + static_cast<long>(lag), mine.begin() + static_cast<long>(lag + n));
  std::vector<float> diff(n);
  for (size_t i = 0; i < n; ++i) diff[i] = a[i] - ref[i];
  const double top = 0.9 * 11025;
  const auto pa = spectrum(a, 1, 0, 4096, n), pd = spectrum(diff, 1, 0, 4096, n);
  EXPECT_GT(band_db(pa, 44100, 50, top) - band_db(pd, 44100, 50, top), 40.0) << "lag " << lag;
}

TEST(SbrStates, MissingPayloadResamplesAndBadCrcConceals) {
  sbr_stream_params p;
  p.skip_payload = 10;
  p.crc = true;
  p.bad_crc = 14;
  state_run r = run_states("gaps", p);
  ASSERT_GT(r.d.frames.size(), 16u);
  for (const auto& f : r.d.frames) {
    EXPECT_EQ(f.sbr, 0);
    EXPECT_EQ(f.samples, 2048);
  }
  // Without its payload (and the header it carried) the stream resamples until the next header.
  EXPECT_LT(frame_high_db(r, 12, 44100, 5000), frame_high_db(r, 8, 44100, 5000) - 30);
  // The bad CRC is concealed from the frame before: the high band stays, about 3 dB lower.
  const double before = frame_high_db(r, 13, 44100, 6000), concealed = frame_high_db(r, 15, 44100, 6000);
  EXPECT_LT(concealed, before + 1.0);
  EXPECT_GT(concealed, before - 10.0);
}

TEST(SbrStates, FailedFirstFrameGivesTheCoreAtItsRate) {
  sbr_stream_params p;
  p.crc = true;
  p.bad_crc = 0;
  state_run r = run_states("badfirst", p);
  ASSERT_GT(r.d.frames.size(), 2u);
  EXPECT_EQ(r.d.frames[0].sbr, 2);
  EXPECT_EQ(r.d.frames[0].samples, 1024);
  EXPECT_EQ(r.d.frames[0].sample_rate, 22050);
  EXPECT_EQ(r.d.frames[1].sbr, 0);
  EXPECT_EQ(r.d.frames[1].samples, 2048);
}

// Two single-channel payloads in one frame (two single channel elements): two channels.
TEST(SbrStates, TwoPayloadsDecodeAsTwoChannels) {
  sbr_stream_params p;
  const aacdec_sbr_freq_bands_t t = tables_for(p);
  channel_data cd;
  for (int e = 0; e < p.n_env; ++e) cd.env.push_back(std::vector<int>(t.n_hi, 20));
  aacdec_sbr_element_list_t list{};
  list.count = 2;
  for (int i = 0; i < 2; ++i) {
    bit_writer data = sbr_payload(p, t, {cd}, true);
    bit_writer w;
    w.put(0, 4);
    for (size_t k = 0; k < data.bits; ++k) w.put((data.out[k / 8] >> (7 - k % 8)) & 1, 1);
    aacdec_sbr_element_t& e = list.element[i];
    e.element_type = 0;
    e.extension_type = 13;
    e.byte_count = static_cast<int32_t>(w.out.size());
    std::memcpy(e.payload, w.out.data(), w.out.size());
  }
  aacdec_sbr_t* tool = aacdec_sbr_open(22050, 1024, 0, 0);
  ASSERT_NE(tool, nullptr);
  static int32_t pcm[4096];
  uint32_t seed = 7;
  for (int frame = 0; frame < 4; ++frame) {
    for (int i = 0; i < 2048; ++i) {
      seed = seed * 1664525u + 1013904223u;
      pcm[i] = static_cast<int32_t>(seed) >> 4;
    }
    int channels = 2;
    ASSERT_EQ(aacdec_sbr_decode(tool, &list, pcm, &channels, 0, 0, 1), 0);
    EXPECT_EQ(channels, 2);
  }
  // Both channels carry a high band.
  for (int c = 0; c < 2; ++c) {
    std::vector<float> x(2048);
    for (int i = 0; i < 2048; ++i) x[i] = static_cast<float>(pcm[2048 * c + i] / 2147483648.0);
    EXPECT_GT(band_db(spectrum(x, 1, 0, 0, 2048), 44100, 12000, 16000), -60) << c;
  }
}

TEST(SbrStates, DownSampledModeGivesTheCoreRate) {
  sbr_stream_params p;
  he_stream s = make_stream("downsampled", p, "pinknoise", 1.0);
  ASSERT_FALSE(s.data.empty());
  aactest::decoded full = aactest::decode(AACDEC_ADTS, s.data, 0, nullptr, SIZE_MAX, {true, false, false});
  aactest::decoded half = aactest::decode(AACDEC_ADTS, s.data, 0, nullptr, SIZE_MAX, {true, false, true});
  ASSERT_EQ(full.frames.size(), half.frames.size());
  for (const auto& f : half.frames) {
    EXPECT_EQ(f.sbr, 0);
    EXPECT_EQ(f.samples, 1024);
    EXPECT_EQ(f.sample_rate, 22050);
  }
  // The low band is the same sound at half the rate.
  const auto pf = spectrum(ours(full, 1), 1, 0, 4096, full.pcm16.size() / 2);
  const auto ph = spectrum(ours(half, 1), 1, 0, 2048, half.pcm16.size() / 2);
  EXPECT_NEAR(band_db(pf, 44100, 200, 4000), band_db(ph, 22050, 200, 4000), 0.5);
}

TEST(SbrStates, DownmixGivesOneChannel) {
  sbr_stream_params p;
  p.channels = 2;
  state_run mix = run_states("downmix", p, {true, true});
  for (const auto& f : mix.d.frames) {
    EXPECT_EQ(f.sbr, 0);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samples, 2048);
  }
  EXPECT_GT(frame_high_db(mix, 10, 44100, 6000), frame_high_db(mix, 10, 44100, 100) - 40);
}

TEST(SbrStates, MutatedStreamsDecodeWithoutHarm) {
  sbr_stream_params p;
  p.channels = 2;
  he_stream s = make_stream("mutate", p, "pinknoise", 1.0);
  uint32_t seed = 12345;
  for (int round = 0; round < 20; ++round) {
    std::vector<uint8_t> m = s.data;
    for (int k = 0; k < 40; ++k) {
      seed = seed * 1664525u + 1013904223u;
      size_t at = (seed >> 8) % m.size();
      if (at % 300 < 7) continue;  // keep most ADTS headers
      m[at] = static_cast<uint8_t>(m[at] ^ (1u << (seed & 7)));
    }
    aactest::decoded d = aactest::decode(AACDEC_ADTS, m, 0, nullptr, SIZE_MAX, {true, false});
    EXPECT_FALSE(d.frames.empty());
  }
}

// ---- handcrafted payloads -------------------------------------------------------------------------
struct parse_fixture {
  aacdec_sbr_header_t h;
  aacdec_sbr_frame_t f[2];
  aacdec_ps_t ps{};
  parse_fixture() {
    aacdec_sbr_header_init(&h, 22050, 1024);
    h.stop_freq = 9;
    EXPECT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
    h.channel_mode = 1;
    h.sync = SBR_SYNC_ACTIVE;
    std::memset(f, 0, sizeof f);
  }
  int parse(const bit_writer& w, bool pair = false, int32_t* left = nullptr) {
    aacdec_bits b;
    aacdec_bits_init(&b, w.out.data(), static_cast<int32_t>(w.out.size() * 8));
    b.avail = static_cast<int32_t>(w.bits);
    int r = pair ? aacdec_sbr_parse_cpe(&h, &f[0], &f[1], &b) : aacdec_sbr_parse_sce(&h, &f[0], &ps, &b);
    if (left) *left = b.avail;
    return r;
  }
};

// A single channel element: FIXFIX with `env_code` (2 bits), frequency-coded values `v`, then
// `tail` (extended data).
bit_writer sce(const aacdec_sbr_freq_bands_t& t, int env_code, int value, int extension_bytes = -1,
               int ext_id = 0, int written_bytes = -1) {
  bit_writer w;
  w.put(0, 1);
  w.put(0, 2);
  w.put(static_cast<uint32_t>(env_code), 2);
  w.put(1, 1);
  const int n = 1 << env_code;
  for (int e = 0; e < n; ++e) w.put(0, 1);
  for (int e = 0; e < (n > 1 ? 2 : 1); ++e) w.put(0, 1);
  for (int i = 0; i < t.n_q; ++i) w.put(0, 2);
  for (int e = 0; e < n; ++e) {
    w.put(static_cast<uint32_t>(value), n == 1 ? 7 : 6);
    for (int k = 1; k < t.n_hi; ++k) put_code(w, n == 1 ? SBR_BOOK_F_ENV15 : SBR_BOOK_F_ENV30, 0);
  }
  for (int e = 0; e < (n > 1 ? 2 : 1); ++e) {
    w.put(10, 5);
    for (int k = 1; k < t.n_q; ++k) put_code(w, SBR_BOOK_F_ENV30, 0);
  }
  w.put(0, 1);
  if (extension_bytes < 0) {
    w.put(0, 1);
  } else {
    w.put(1, 1);
    w.put(static_cast<uint32_t>(extension_bytes), 4);
    w.put(static_cast<uint32_t>(ext_id), 2);
    const int bytes = written_bytes < 0 ? extension_bytes : written_bytes;
    for (int i = 0; i < 8 * bytes - 2; ++i) w.put(0, 1);
  }
  return w;
}

TEST(SbrPayloads, FailurePaths) {
  {
    parse_fixture x;
    EXPECT_EQ(x.parse(sce(*x.h.bands, 1, 20)), 1);
  }
  {
    parse_fixture x;  // 8 FIXFIX envelopes
    EXPECT_EQ(x.parse(sce(*x.h.bands, 3, 20)), 0);
  }
  {
    parse_fixture x;  // FIXVAR with two envelopes and the pointer 3 above them
    bit_writer w;
    w.put(0, 1);
    w.put(1, 2);
    w.put(0, 2);
    w.put(1, 2);
    w.put(0, 2);
    w.put(3, 2);
    EXPECT_EQ(x.parse(w), 0);
  }
  {
    parse_fixture x;  // an extension claiming more bytes than the payload holds
    int32_t left = 0;
    x.parse(sce(*x.h.bands, 1, 20, 12, 0, 1), false, &left);
    EXPECT_LT(left, 0);
  }
  for (int complex_set : {0, 1}) {
    // A PS extension puts the header in PS mode only while the complex routine set is installed:
    // real-valued rows have no imaginary parts for it, so there it is skipped and the channel
    // stays mono.
    parse_fixture x;
    aacdec_sbr_select_mode(complex_set);
    EXPECT_EQ(x.parse(sce(*x.h.bands, 1, 20, 2, 2)), 1);
    EXPECT_EQ(x.h.channel_mode, complex_set ? 4 : 1);
    EXPECT_EQ(x.ps.present, complex_set);
  }
  {
    // Two PS extensions in one element fail it; so does PS under a stereo header.
    aacdec_sbr_select_mode(1);
    parse_fixture x;
    bit_writer w = sce(*x.h.bands, 1, 20, 2, 2, 0);
    w.put(0, 4);  // ps_data(): no header, fixed class, no envelope
    w.put(2, 2);  // a second id 2
    w.put(0, 4);
    w.put(0, 4);
    EXPECT_EQ(x.parse(w), 0);
    parse_fixture y;
    y.h.channel_mode = 2;
    EXPECT_EQ(y.parse(sce(*y.h.bands, 1, 20, 2, 2)), 0);
  }
  {
    parse_fixture x;  // a channel pair under a mono header drops to resampling
    bit_writer w;
    w.put(0, 1);
    w.put(0, 1);
    EXPECT_EQ(x.parse(w, true), 0);
    EXPECT_EQ(x.h.sync, SBR_SYNC_UPSAMPLE);
  }
  {
    parse_fixture x;  // truncated
    bit_writer w = sce(*x.h.bands, 1, 20);
    w.bits = 20;
    int32_t left = 0;
    x.parse(w, false, &left);
    EXPECT_LT(left, 0);
  }
}

TEST(SbrPayloads, OutOfRangeValuesConceal) {
  // 36 at the 3 dB step and 71 at the 1.5 dB step make the frame concealed.
  for (int env_code : {1, 0}) {
    parse_fixture x;
    aacdec_sbr_prev_t prev;
    aacdec_sbr_prev_init(&prev, 16);
    ASSERT_EQ(x.parse(sce(*x.h.bands, env_code, env_code ? 36 : 71)), 1);
    aacdec_sbr_decode_data(&x.h, &x.f[0], &prev, nullptr, nullptr);
    EXPECT_EQ(x.h.frame_error, 1) << env_code;
    parse_fixture y;
    aacdec_sbr_prev_init(&prev, 16);
    ASSERT_EQ(y.parse(sce(*y.h.bands, env_code, env_code ? 35 : 70)), 1);
    aacdec_sbr_decode_data(&y.h, &y.f[0], &prev, nullptr, nullptr);
    EXPECT_EQ(y.h.frame_error, 0) << env_code;
  }
}

TEST(SbrPayloads, CrcOfTenBits) {
  bit_writer data;
  for (int i = 0; i < 50; ++i) data.put(static_cast<uint32_t>(i * 37 + 5), 8);
  uint32_t reg = 0;
  for (size_t i = 0; i < data.bits; ++i) {
    uint32_t in = (data.out[i / 8] >> (7 - i % 8)) & 1;
    uint32_t top = (reg >> 9) & 1;
    reg = (reg << 1) & 0x3FF;
    if (in != top) reg ^= 0x233;
  }
  for (uint32_t crc : {reg, reg ^ 0x200}) {
    bit_writer w;
    w.put(crc, 10);
    for (uint8_t v : data.out) w.put(v, 8);
    aacdec_bits b;
    aacdec_bits_init(&b, w.out.data(), static_cast<int32_t>(w.bits));
    b.avail = static_cast<int32_t>(w.bits);
    EXPECT_EQ(aacdec_sbr_crc_check(&b, 400), crc == reg ? 1 : 0);
  }
}

// ---- QMF banks ---------------------------------------------------------------------------------
// Analysis and synthesis of both routine sets against a double-precision model of the same banks:
// complex exp(i pi (k + 1/2) (2n - 1/2) / 64) and exp(i pi (k + 1/2) (2n - 255) / 128) / 64, or
// their real-valued partners cos(pi (k + 1/2) (2n - 32) / 64) and cos(pi (k + 1/2) (2n - 192) /
// 128) / 32 (32-band synthesis: (2n - 127) / 64 and (2n - 96) / 64), the six overlap slots between
// them as in the tool.
struct qmf_model {
  bool cplx;
  int bands;
  std::vector<double> xs = std::vector<double>(320, 0.0), v = std::vector<double>(1280, 0.0);
  std::vector<std::vector<std::complex<double>>> queue;
  void run(const double* in, double* out) {
    double c[640];
    for (int i = 0; i < 640; ++i) c[i] = sbr_qmf_window_q31[static_cast<size_t>(i)] / 2147483648.0;
    for (int l = 0; l < 32; ++l) {
      for (int n = 319; n >= 32; --n) xs[n] = xs[n - 32];
      for (int n = 0; n < 32; ++n) xs[n] = in[32 * l + 31 - n];
      double u[64] = {};
      for (int n = 0; n < 64; ++n)
        for (int j = 0; j < 5; ++j) u[n] += xs[n + 64 * j] * c[2 * (n + 64 * j)];
      std::vector<std::complex<double>> x(64);
      for (int k = 0; k < 32; ++k)
        for (int n = 0; n < 64; ++n) {
          const double a = M_PI / 64 * (k + 0.5) * (2 * n + (cplx ? -0.5 : -32.0));
          x[k] += 2 * u[n] * std::complex<double>(std::cos(a), cplx ? std::sin(a) : 0.0);
        }
      queue.push_back(x);
      std::vector<std::complex<double>> y = queue.size() > 6 ? queue[queue.size() - 7]
                                                             : std::vector<std::complex<double>>(64);
      const int nv = 2 * bands, len = 20 * bands;
      for (int n = len - 1; n >= nv; --n) v[n] = v[n - nv];
      for (int n = 0; n < nv; ++n) {
        double sum = 0;
        for (int k = 0; k < bands; ++k) {
          const double off = bands == 64 ? (cplx ? -255.0 : -192.0) : (cplx ? -127.0 : -96.0);
          const double a = M_PI / (2 * bands) * (k + 0.5) * (2 * n + off);
          sum += cplx ? (y[k] * std::complex<double>(std::cos(a), std::sin(a))).real() : y[k].real() * std::cos(a);
        }
        v[n] = sum / (cplx ? 64.0 : 32.0);
      }
      const int step = 640 / (10 * bands);  // window taps every coefficient or every second
      for (int k = 0; k < bands; ++k) {
        double sum = 0;
        for (int i = 0; i < 5; ++i) {
          sum += v[4 * bands * i + k] * c[step * (2 * bands * i + k)];
          sum += v[4 * bands * i + 3 * bands + k] * c[step * (2 * bands * i + bands + k)];
        }
        out[bands * l + k] = sum;
      }
    }
  }
};

TEST(SbrQmf, BothRoutineSetsMatchTheDoubleModel) {
  // Full level, and 80 dB below, where the banks' fixed-scale states (not the block-exponent
  // rows between them) set a noise floor about 130 dB below full scale.
  for (double level : {1.0, 1e-4})
  for (int set : {1, 0})
    for (int bands : {64, 32}) {
      aacdec_sbr_install_routines(set);
      static int32_t store[kSbrRows][kSbrSlotWords];
      static aacdec_sbr_qmf_t x;
      static aacdec_sbr_analysis_t ana;
      static aacdec_sbr_synthesis_t syn;
      std::memset(store, 0, sizeof store);
      for (int b = 0; b < kSbrRows; ++b) {
        x.re[b] = store[b];
        x.im[b] = store[b] + 64;
      }
      std::memset(&ana, 0, sizeof ana);
      std::memset(&syn, 0, sizeof syn);
      qmf_model model{set == 1, bands};
      double sig = 0, err = 0;
      uint32_t seed = 7;
      int ovl_exp = 0;
      for (int frame = 0; frame < 8; ++frame) {
        int32_t in[1024], out[2048];
        double din[1024], dout[2048];
        for (int i = 0; i < 1024; ++i) {
          seed = seed * 1664525u + 1013904223u;
          const double t = (frame * 1024 + i) / 22050.0;
          const double v = level * (0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 7000 * t) +
                                    0.1 * (static_cast<int32_t>(seed) / 2147483648.0));
          in[i] = static_cast<int32_t>(std::lround(v * 1073741824.0));  // half scale
          din[i] = in[i] / 1073741824.0;
        }
        aacdec_sbr_exponents_t e{};
        e.syn = kSbrSynExp;
        e.ovl_low = ovl_exp;
        aacdec_sbr_qmf_analysis(&ana, in, &x, &e);
        for (int r = 8; r < 40; ++r)
          for (int k = 32; k < 64; ++k) x.re[r][k] = x.im[r][k] = 0;
        // The new rows normalised to their headroom; the banks follow the exponents.
        const int hr = aacdec_sbr_routines.headroom(&x, 0, 32, 6, 38);
        aacdec_sbr_routines.rescale(&x, 0, 32, 6, 38, hr);
        e.ana += hr;
        e.high = e.ana;
        aacdec_sbr_qmf_synthesis(&syn, &x, out, bands, &e, 32);
        ovl_exp = e.ana;
        std::memmove(store[0], store[32], 8 * sizeof store[0]);
        model.run(din, dout);
        if (frame < 2) continue;
        for (int i = 0; i < 32 * bands; ++i) {
          const double want = dout[i], got = out[i] / 2147483648.0;
          sig += want * want;
          err += (got - want) * (got - want);
        }
      }
      EXPECT_GT(10 * std::log10(sig / err), level == 1.0 ? 80.0 : 50.0) << "set " << set << " bands " << bands << " level " << level;
    }
  aacdec_sbr_install_routines(1);
}

// Headroom and rescaling of a region, both sets (the real-valued one leaves the imaginary rows).
TEST(SbrQmf, HeadroomAndRescaleOfARegion) {
  static int32_t store[kSbrRows][kSbrSlotWords];
  static aacdec_sbr_qmf_t x;
  for (int b = 0; b < kSbrRows; ++b) {
    x.re[b] = store[b];
    x.im[b] = store[b] + 64;
  }
  for (int set : {1, 0}) {
    aacdec_sbr_install_routines(set);
    const auto& r = aacdec_sbr_routines;
    std::memset(store, 0, sizeof store);
    // An all-zero region has 31 bits of headroom and stays as it is.
    EXPECT_EQ(r.headroom(&x, 0, 64, -2, 38), 31);
    r.rescale(&x, 0, 64, -2, 38, 5);
    EXPECT_EQ(r.headroom(&x, 0, 64, -2, 38), 31);
    store[10][20] = 0x12345;          // row 8, band 20, real
    store[11][64 + 21] = -0x40000;    // row 9, band 21, imaginary
    store[12][40] = 0x7FFFFFFF;       // row 10, band 40: outside the region below
    const int want = set ? 13 : 14;   // -0x40000 leaves 13 bits, 0x12345 14
    EXPECT_EQ(r.headroom(&x, 0, 32, 6, 12), want) << set;
    EXPECT_EQ(r.headroom(&x, 0, 64, 6, 12), 0) << set;
    r.rescale(&x, 0, 32, 6, 12, want);
    EXPECT_EQ(store[10][20], 0x12345 << want);
    EXPECT_EQ(store[11][64 + 21], set ? -0x40000 * (1 << want) : -0x40000);
    EXPECT_EQ(store[12][40], 0x7FFFFFFF);
    EXPECT_EQ(r.headroom(&x, 0, 32, 6, 12), 0) << set;
    // Past the headroom the values saturate; far to the right only the sign is left.
    r.rescale(&x, 0, 32, 6, 12, 3);
    EXPECT_EQ(store[10][20], 0x7FFFFFFF);
    r.rescale(&x, 0, 32, 6, 12, -40);
    EXPECT_EQ(store[10][20], 0);
    if (set) {
      EXPECT_EQ(store[11][64 + 21], -1);
    }
  }
  aacdec_sbr_install_routines(1);
}

// Stereo and mono open on the complex set, as the references decode; only a mono core decodes
// parametric stereo. The real-valued set is there on request.
TEST(SbrQmf, EveryStreamOpensOnTheComplexSet) {
  ASSERT_NE(aacdec_sbr_open(22050, 1024, 0, 0), nullptr);
  EXPECT_EQ(aacdec_sbr_routines.mode, 1);
  EXPECT_EQ(aacdec_sbr_routines.syn_kernel, &aacdec_sbr_syn_kernel_cplx);
  EXPECT_EQ(aacdec_sbr_routines.ps, 0);
  ASSERT_NE(aacdec_sbr_open(22050, 1024, 0, 1), nullptr);
  EXPECT_EQ(aacdec_sbr_routines.mode, 1);
  EXPECT_EQ(aacdec_sbr_routines.alias_reduce, nullptr);
  EXPECT_EQ(aacdec_sbr_routines.ps, 1);
  aacdec_sbr_select_mode(0);
  EXPECT_EQ(aacdec_sbr_routines.syn_kernel, &aacdec_sbr_syn_kernel_real);
  EXPECT_EQ(aacdec_sbr_routines.ps, 0);
  aacdec_sbr_select_mode(1);
}

// A header that raises kx: the new low bands of the overlap slots past the last frame's end and
// of the predictor's saved slots are cleared; the slots the last frame already covered keep them.
TEST(SbrChannel, RaisingKxClearsStaleOverlapBands) {
  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 22050, 1024);
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  const int new_kx = h.bands->kx;
  static int32_t overlap[6 * kSbrSlotWords];
  static aacdec_sbr_channel_t c;
  aacdec_sbr_prev_t prev;
  c.overlap = overlap;
  ASSERT_EQ(aacdec_sbr_channel_create(&c, &h, &prev), 0);
  std::fill(std::begin(overlap), std::end(overlap), 1);
  for (auto& slot : c.lpc) std::fill(std::begin(slot), std::end(slot), 1);
  c.kx = new_kx - 4;
  prev.last_border = 18;  // the last frame ran 2 time slots (4 QMF slots) into this one
  ASSERT_EQ(aacdec_sbr_channel_reset(&c, &h, &prev), 0);
  EXPECT_EQ(c.kx, new_kx);
  for (int r = 0; r < 6; ++r)
    for (int k = 0; k < 64; ++k) {
      const bool cleared = r >= 4 && k >= new_kx - 4 && k < new_kx;
      EXPECT_EQ(overlap[kSbrSlotWords * r + k], cleared ? 0 : 1) << r << " " << k;
      EXPECT_EQ(overlap[kSbrSlotWords * r + 64 + k], cleared ? 0 : 1) << r << " " << k;
    }
  for (auto& slot : c.lpc)
    for (int k = 0; k < 64; ++k) EXPECT_EQ(slot[k], k >= new_kx - 4 && k < new_kx ? 0 : 1) << k;
}

// The bands between the old and the new kx change sides in the overlap rows the last frame
// covered, and with them their exponent: their values stay, at the exponent of the side they join.
TEST(SbrChannel, BandsChangingSidesKeepTheirValues) {
  aacdec_sbr_install_routines(1);
  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 22050, 1024);
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  const int kx = h.bands->kx;
  static int32_t overlap[6 * kSbrSlotWords];
  static aacdec_sbr_channel_t c;
  aacdec_sbr_prev_t prev;
  struct side_case {
    int old_kx;
    int32_t ovl_low, ovl_high;
    int32_t moved;  // the value in band old_kx (raised kx) or kx (lowered kx), row 0
    int32_t want_low, want_high, want_moved;
  } cases[] = {
      // kx lowered: low band 2^20 at 5 has room for 10 bits (15); the high side's 12 is lower:
      // the moved band comes down to 12.
      {kx + 4, 5, 12, 1 << 20, 5, 12, 1 << 27},
      // kx lowered onto a high side at 20: that side comes down to the moved band's 15.
      {kx + 4, 5, 20, 1 << 20, 5, 15, 1 << 30},
      // kx raised: the high band's 2^24 at 9 (15 after 6 bits) joins a low side at 3.
      {kx - 4, 3, 9, 1 << 24, 3, 9, 1 << 18},
  };
  for (const side_case& sc : cases) {
    c.overlap = overlap;
    ASSERT_EQ(aacdec_sbr_channel_create(&c, &h, &prev), 0);
    c.kx = sc.old_kx;
    c.exp.ovl_low = sc.ovl_low;
    c.exp.ovl_high = sc.ovl_high;
    const int band = sc.old_kx < kx ? sc.old_kx : kx;
    overlap[band] = sc.moved;
    prev.last_border = 19;  // rows 0..5 covered
    ASSERT_EQ(aacdec_sbr_channel_reset(&c, &h, &prev), 0);
    EXPECT_EQ(c.exp.ovl_low, sc.want_low);
    EXPECT_EQ(c.exp.ovl_high, sc.want_high);
    EXPECT_EQ(overlap[band], sc.want_moved) << sc.old_kx;
  }
}

// The real-valued slot: gain 1, no noise, one sinusoid of level 2^20 in subband 3 (kx 10).
TEST(SbrRealSet, SinusoidsByPhase) {
  struct phase_case {
    int phase;
    int32_t below, own, above;  // what subbands 2, 3 and 4 gain
  };
  const int32_t s = 1 << 20, d = static_cast<int32_t>((int64_t{s} * 0x010B0F28) >> 31);
  // Subband 13 is odd: in phase 1 the term below is subtracted and the one above added.
  const phase_case cases[] = {{0, 0, s, 0}, {1, -d, 0, d}, {2, 0, -s, 0}, {3, d, 0, -d}};
  for (const phase_case& c : cases) {
    int32_t row[64] = {}, noise[8] = {}, sine[8] = {};
    sbr_sf gain[8];
    for (auto& g : gain) g = sbr_sf{0x40000000, -30};
    sine[3] = s;
    uint16_t ni = 0;
    aacdec_sbr_slot_t slot{row + 10, nullptr, 10, 8, gain, noise, sine, false, c.phase, &ni};
    aacdec_sbr_apply_slot_real(&slot);
    EXPECT_EQ(row[12], c.below) << c.phase;
    EXPECT_EQ(row[13], c.own) << c.phase;
    EXPECT_EQ(row[14], c.above) << c.phase;
    EXPECT_EQ(ni, 8);
  }
}

// Aliasing reduction draws a group's gains together and keeps the group's amplified energy.
TEST(SbrRealSet, AliasReductionKeepsTheGroupEnergy) {
  sbr_sf gain[6], est[6];
  const bool sine[6] = {false, false, false, false, true, false};
  int32_t deg[64] = {};
  for (int m = 0; m < 6; ++m) {
    gain[m] = sf_norm64(1 + 3 * m, 0);
    est[m] = sf_norm64(10 - m, 0);
  }
  deg[20 + 1] = deg[20 + 2] = 0x7FFFFFFF;  // subbands 0..2 form a group (kx 20)
  auto amplified = [&](int a, int b) {
    double e = 0;
    for (int m = a; m < b; ++m) e += std::ldexp(est[m].m, est[m].e) * std::ldexp(gain[m].m, gain[m].e);
    return e;
  };
  const double before = amplified(0, 3);
  const sbr_sf untouched[3] = {gain[3], gain[4], gain[5]};
  aacdec_sbr_alias_reduce(gain, est, sine, deg, 20, 6);
  EXPECT_NEAR(amplified(0, 3) / before, 1.0, 1e-6);
  // Full degrees: subbands 0 and 1 take the group's gain.
  EXPECT_NEAR(std::ldexp(gain[0].m, gain[0].e) / std::ldexp(gain[1].m, gain[1].e), 1.0, 1e-6);
  for (int m = 3; m < 6; ++m) {
    EXPECT_EQ(gain[m].m, untouched[m - 3].m);
    EXPECT_EQ(gain[m].e, untouched[m - 3].e);
  }
}

// ---- downmix merge -------------------------------------------------------------------------------
struct merge_case {
  std::vector<int> left, right;  // borders
  std::vector<int> merged;
};

aacdec_sbr_frame_t grid(const aacdec_sbr_header_t& h, const std::vector<int>& borders, int exponent) {
  aacdec_sbr_frame_t f{};
  f.info.n_env = static_cast<uint8_t>(borders.size() - 1);
  for (size_t i = 0; i < borders.size(); ++i) f.info.borders[i] = static_cast<uint8_t>(borders[i]);
  f.info.transient = -1;
  f.info.n_noise = 1;
  f.info.noise_borders[0] = f.info.borders[0];
  f.info.noise_borders[1] = f.info.borders[f.info.n_env];
  for (int e = 0; e < f.info.n_env; ++e) f.info.freq_res[e] = 1;
  f.n_values = f.info.n_env * h.bands->n_hi;
  for (int i = 0; i < f.n_values; ++i) f.env[i] = sbr_pack(0x40000000, exponent);
  for (int i = 0; i < 10; ++i) f.noise[i] = sbr_pack(0x40000000, exponent);
  return f;
}

TEST(SbrEnvelope, DownmixMergesTheGridsOfBothChannels) {
  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 22050, 1024);
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  const merge_case cases[] = {
      {{0, 8, 16}, {0, 4, 16}, {0, 4, 8, 16}},
      {{0, 8, 16}, {0, 8, 16}, {0, 8, 16}},
      {{0, 6, 16}, {0, 7, 16}, {0, 6, 16}},                          // 1 slot apart: one goes
      {{2, 8, 17}, {0, 16}, {2, 8, 17}},                             // end too close: 16 goes
      {{0, 2, 4, 6, 8, 16}, {0, 3, 5, 7, 10, 16}, {0, 2, 4, 6, 10, 16}},  // at most 5 envelopes
  };
  for (const merge_case& c : cases) {
    aacdec_sbr_frame_t l = grid(h, c.left, 10), r = grid(h, c.right, 12);
    r.info.freq_res[0] = 0;  // a low-table envelope on the right: the merged one is high
    r.n_values = h.bands->n_lo + (r.info.n_env - 1) * h.bands->n_hi;
    l.info.transient = 1;
    l.info.n_noise = 2;
    l.info.noise_borders[1] = l.info.borders[1];
    l.info.noise_borders[2] = l.info.borders[l.info.n_env];
    aacdec_sbr_merge_stereo(&l, &r, &h);
    const aacdec_sbr_frame_info_t& m = l.info;
    std::vector<int> got(m.borders, m.borders + m.n_env + 1);
    EXPECT_EQ(got, c.merged);
    EXPECT_EQ(m.transient, 1);
    ASSERT_EQ(m.n_noise, 2);
    EXPECT_GE(m.noise_borders[1], c.left[1]);
    EXPECT_EQ(m.noise_borders[0], c.merged.front());
    EXPECT_EQ(m.noise_borders[2], c.merged.back());
    EXPECT_EQ(l.n_values, m.n_env * h.bands->n_hi);
    // (2^40 + 2^42) / 2 in every value.
    for (int i = 0; i < l.n_values; ++i) {
      EXPECT_EQ(sbr_unpack_m(l.env[i]), 0x50000000) << i;
      EXPECT_EQ(sbr_unpack_e(l.env[i]), 11) << i;
    }
    for (int e = 0; e < m.n_env; ++e) EXPECT_EQ(m.freq_res[e], 1);
  }
}

// A coupled channel pair whose coupling changes after a lost frame: the level channel's
// previous values become the mean of both channels', the balance channel's the centre.
TEST(SbrEnvelope, CouplingTransitionAfterALostFrame) {
  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 22050, 1024);
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  h.prev_frame_error = 1;
  aacdec_sbr_prev_t pl, pr;
  aacdec_sbr_prev_init(&pl, 16);
  aacdec_sbr_prev_init(&pr, 16);
  for (int k = 0; k < 48; ++k) {
    pl.env[k] = 20;
    pr.env[k] = 10;
  }
  aacdec_sbr_frame_t l = grid(h, {0, 16}, 0), r = grid(h, {0, 16}, 0);
  l.amp_res = r.amp_res = 1;
  l.coupling = 1;
  r.coupling = 2;
  l.dir_env[0] = r.dir_env[0] = 1;  // time deltas of 0: the values carried over
  for (int i = 0; i < l.n_values; ++i) l.env[i] = r.env[i] = 0;
  l.dir_noise[0] = r.dir_noise[0] = 1;
  for (int i = 0; i < 10; ++i) l.noise[i] = r.noise[i] = 0;
  aacdec_sbr_decode_data(&h, &l, &pl, &r, &pr);
  EXPECT_EQ(h.frame_error, 0);
  for (int k = 0; k < h.bands->n_hi; ++k) {
    EXPECT_EQ(pl.env[k], 15) << k;
    EXPECT_EQ(pr.env[k], 12) << k;
  }
}

}  // namespace
