// The SBR payloads of the library's own encoder read back by the decoder's parser: every frame's
// header, grid, coding directions, inverse filtering, envelope and noise values and harmonics are
// the ones the encoder wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aac_enc/sbr.h"
#include "aac_enc_harness.h"
#include "aac_sbr_streams.h"
#include "aacdec_driver.h"
#include "sbr/sbr_internal.h"

namespace {

struct enc_case {
  const char* name;
  int channels;
  int stereo_mode;  // 0 left/right only, 3 level and balance where cheaper
  int crc;
  int core_rate, bitrate;
  bool same_channels;  // right equals left up to a small offset (the pair couples)
};

// What the encoder wrote for one channel of one frame, taken from its state after the frame.
struct written {
  aacenc::aacenc_sbr_frame_info_t info;
  int frame_class;
  int amp_res;
  std::array<int32_t, 5> df_env;
  std::array<int32_t, 2> df_noise;
  std::array<uint8_t, 5> invf;
  int harmonic_flag;
  std::array<uint8_t, aacenc::kSbrMaxHiBands> harmonic;
  std::array<int32_t, 5 * aacenc::kSbrMaxHiBands> env;
  std::array<int32_t, 10> noise;
};

written record(const aacenc::aacenc_sbr_chan_t& c) {
  written w{};
  w.info = c.info;
  w.frame_class = c.grid_rec.frame_class;
  w.amp_res = c.amp_res;
  w.df_env = c.df_env;
  w.df_noise = c.df_noise;
  w.invf = c.tco.invf_mode;
  w.harmonic_flag = c.tco.add_harmonic_flag;
  w.harmonic = c.tco.add_harmonic;
  w.env = c.env;
  w.noise = c.noise;
  return w;
}

// A signal that keeps the grid generator busy: noise, a rising sweep, and clicks every few frames,
// after a silent first frame (whose grid never carries a transient).
std::vector<int16_t> signal(int channels, bool same, int frames) {
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0, 2500);
  std::vector<int16_t> pcm(static_cast<size_t>(2048 * frames * channels));
  double ph = 0;
  for (size_t i = 0; i < pcm.size() / static_cast<size_t>(channels); ++i) {
    ph += 2 * M_PI * (300.0 + 6000.0 * static_cast<double>(i) / static_cast<double>(2048 * frames)) / 48000.0;
    const double click = (i % (2048 * 5)) > 1200 && (i % (2048 * 5)) < 1240 ? 20000.0 * ((i & 1) ? 1 : -1) : 0.0;
    const double on = i < 2048 ? 0.0 : 1.0;
    const double l = on * (g(rng) + 4000 * std::sin(ph) + click);
    pcm[i * channels] = static_cast<int16_t>(std::clamp(l, -32000.0, 32000.0));
    if (channels == 2) {
      const double r = on * (same ? 0.9 * l + 0.05 * g(rng) : g(rng) + 3000 * std::sin(3 * ph));
      pcm[i * 2 + 1] = static_cast<int16_t>(std::clamp(r, -32000.0, 32000.0));
    }
  }
  return pcm;
}

class SbrEncoderPayloads : public ::testing::TestWithParam<enc_case> {};

TEST_P(SbrEncoderPayloads, ParsedRecordsEqualWhatTheEncoderWrote) {
  const enc_case& c = GetParam();
  using namespace aacenc;
  aacenc_sbr_cfg_t cfg{};
  aacenc_sbr_defaults(cfg, 2, 1024);
  ASSERT_EQ(aacenc_sbr_configure(cfg, c.bitrate, c.channels, c.core_rate, 8, c.core_rate, 0, 0, 0, 0, 100), 1);
  cfg.crc = static_cast<int16_t>(c.crc);
  if (c.channels == 2) cfg.stereo_mode = static_cast<int8_t>(c.stereo_mode);
  static aacenc_sbr_t sbr;
  ASSERT_EQ(aacenc_sbr_open(sbr, cfg, nullptr), 0);
  static std::array<qmf_matrix, 2> re, im;
  const int frames = 40;
  const std::vector<int16_t> pcm = signal(c.channels, c.same_channels, frames);

  aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, c.core_rate, 1024);
  std::vector<std::array<written, 2>> sent;  // per encoded frame
  std::vector<bool> header_sent;
  int headers = 0, coupled = 0, lr = 0, var_grids = 0, compared = 0;
  for (int f = 0; f < frames; ++f) {
    std::array<uint8_t, 256> buf{};
    int n = 0;
    ASSERT_EQ(aacenc_sbr_encode_frame(sbr, re, im, pcm.data() + static_cast<size_t>(2048 * c.channels * f),
                                      c.channels, &n, buf.data(), 0),
              0);
    sent.push_back({record(sbr.ch[0]), record(sbr.ch[1])});
    header_sent.push_back(sbr.header_active != 0);
    ASSERT_GT(n, 0);
    // The payload goes out one frame late (the first one twice).
    const int src = f == 0 ? 0 : f - 1;
    const std::array<written, 2>& w = sent[static_cast<size_t>(src)];
    SCOPED_TRACE("frame " + std::to_string(f));

    aacdec_bits b;
    aacdec_bits_init(&b, buf.data(), n * 8);
    b.avail = n * 8;
    const uint32_t ext = aacdec_bits_get(&b, 4);
    ASSERT_EQ(ext, c.crc ? 14u : 13u);
    if (c.crc) {
      EXPECT_TRUE(aacdec_sbr_crc_check(&b, n * 8 - 14));
    }
    const bool header = aacdec_bits_get(&b, 1) != 0;
    EXPECT_EQ(header, header_sent[static_cast<size_t>(src)]);
    if (header) {
      ++headers;
      const int changed = aacdec_sbr_parse_header(&h, &b, c.channels == 2 ? 1 : 0);
      EXPECT_EQ(changed != 0, h.sync != SBR_SYNC_ACTIVE);
      EXPECT_EQ(h.amp_res, sbr.header.amp_res);
      EXPECT_EQ(h.start_freq, sbr.header.start_freq);
      EXPECT_EQ(h.stop_freq, sbr.header.stop_freq);
      EXPECT_EQ(h.xover_band, sbr.header.xover_band);
      // Fields of an extra part the encoder leaves out take their defaults.
      const aacenc_sbr_header_t& eh = sbr.header;
      EXPECT_EQ(h.freq_scale, eh.extra_1 ? eh.freq_scale : 2);
      EXPECT_EQ(h.alter_scale, eh.extra_1 ? eh.alter_scale : 1);
      EXPECT_EQ(h.noise_bands, eh.extra_1 ? eh.noise_bands : 2);
      EXPECT_EQ(h.limiter_bands, eh.extra_2 ? eh.limiter_bands : 2);
      EXPECT_EQ(h.limiter_gains, eh.extra_2 ? eh.limiter_gains : 2);
      EXPECT_EQ(h.interpol_freq, eh.extra_2 ? eh.interpol_freq : 1);
      EXPECT_EQ(h.smoothing_mode, eh.extra_2 ? eh.smoothing_mode : 1);
      if (changed) {
        ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
        h.sync = SBR_SYNC_ACTIVE;
      }
    }
    ASSERT_EQ(h.sync, SBR_SYNC_ACTIVE);
    const aacdec_sbr_freq_bands_t& t = *h.bands;
    ASSERT_EQ(t.n_hi, sbr.bands.n_high);
    ASSERT_EQ(t.n_lo, sbr.bands.n_low);
    ASSERT_EQ(t.n_q, sbr.bands.n_noise);

    aacdec_sbr_frame_t fr[2];
    std::memset(fr, 0, sizeof fr);
    aacdec_ps_t ps{};
    const int ok = c.channels == 2 ? aacdec_sbr_parse_cpe(&h, &fr[0], &fr[1], &b)
                                   : aacdec_sbr_parse_sce(&h, &fr[0], &ps, &b);
    ASSERT_TRUE(ok);
    EXPECT_GE(b.avail, 0);
    EXPECT_LT(b.avail, 8);  // only the byte alignment is left

    const bool pair_coupled = c.channels == 2 && fr[0].coupling == 1;
    (pair_coupled ? coupled : lr) += c.channels == 2;
    for (int ch = 0; ch < c.channels; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      const written& e = w[static_cast<size_t>(ch)];
      const aacdec_sbr_frame_t& d = fr[ch];
      // A coupled pair's balance channel follows the level channel's grid.
      const written& g = pair_coupled ? w[0] : e;
      EXPECT_EQ(d.coupling, pair_coupled ? ch + 1 : 0);
      EXPECT_EQ(d.info.frame_class, g.frame_class);
      var_grids += g.frame_class != 0;
      ASSERT_EQ(d.info.n_env, g.info.n_env);
      for (int i = 0; i <= g.info.n_env; ++i) EXPECT_EQ(d.info.borders[i], g.info.borders[i]) << i;
      for (int i = 0; i < g.info.n_env; ++i) EXPECT_EQ(d.info.freq_res[i], g.info.freq_res[i]) << i;
      EXPECT_EQ(d.info.transient, g.info.tran_env == 0 ? -1 : g.info.tran_env);
      ASSERT_EQ(d.info.n_noise, g.info.n_noise);
      for (int i = 0; i <= g.info.n_noise; ++i) EXPECT_EQ(d.info.noise_borders[i], g.info.noise_borders[i]) << i;
      EXPECT_EQ(d.amp_res, e.amp_res);
      for (int i = 0; i < g.info.n_env; ++i) EXPECT_EQ(d.dir_env[i], e.df_env[static_cast<size_t>(i)]) << i;
      for (int i = 0; i < g.info.n_noise; ++i) EXPECT_EQ(d.dir_noise[i], e.df_noise[static_cast<size_t>(i)]) << i;
      // A coupled pair sends one set of inverse filtering modes, the level channel's.
      const written& inv = pair_coupled ? w[0] : e;
      for (int i = 0; i < t.n_q; ++i) EXPECT_EQ(d.invf[i], inv.invf[static_cast<size_t>(i)]) << i;
      int values = 0;
      for (int i = 0; i < g.info.n_env; ++i) values += g.info.freq_res[static_cast<size_t>(i)] ? t.n_hi : t.n_lo;
      EXPECT_EQ(d.n_values, values);
      // The parser keeps a balance channel's values at the level channel's step (twice the
      // coded value) and each noise envelope at a stride of five.
      const int unit = d.coupling == 2 ? 2 : 1;
      for (int i = 0; i < values; ++i) ASSERT_EQ(d.env[i], unit * e.env[static_cast<size_t>(i)]) << "value " << i;
      for (int i = 0; i < g.info.n_noise; ++i)
        for (int k = 0; k < t.n_q; ++k)
          ASSERT_EQ(d.noise[5 * i + k], unit * e.noise[static_cast<size_t>(i * t.n_q + k)]) << "noise " << i << " " << k;
      for (int i = 0; i < t.n_hi; ++i)
        EXPECT_EQ(d.harmonic[i], e.harmonic_flag ? e.harmonic[static_cast<size_t>(i)] : 0) << "band " << i;
      ++compared;
    }
  }
  EXPECT_EQ(compared, frames * c.channels);
  EXPECT_GT(headers, 2);
  EXPECT_GT(var_grids, 0);  // the clicks bring grids other than FIXFIX
  if (c.channels == 2 && c.stereo_mode == 0) {
    EXPECT_EQ(coupled, 0);
  }
  if (c.channels == 2 && c.same_channels) {
    EXPECT_GT(coupled, frames / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, SbrEncoderPayloads,
    ::testing::Values(enc_case{"mono48", 1, 0, 0, 24000, 24000, false},
                      enc_case{"mono44crc", 1, 0, 1, 22050, 17999, false},
                      enc_case{"mono32", 1, 0, 0, 16000, 14000, false},
                      enc_case{"independent44", 2, 0, 0, 22050, 36000, false},
                      enc_case{"independent48crc", 2, 0, 1, 24000, 40000, false},
                      enc_case{"coupled48", 2, 3, 0, 24000, 40000, true},
                      enc_case{"coupled44crc", 2, 3, 1, 22050, 36000, true}),
    [](const auto& pi) { return std::string(pi.param.name); });

// ---- whole HE-AAC v1 streams of the library's encoder against faad and ffmpeg ----------------
struct v1_case {
  const char* name;
  int rate, channels, bitrate;
  bool loas;
  double band_tol_db;
};

// Channel `ch` of interleaved `channels`-channel samples as doubles.
std::vector<double> channel_of(const std::vector<int16_t>& v, int channels, int ch) {
  std::vector<double> o(v.size() / static_cast<size_t>(channels));
  for (size_t i = 0; i < o.size(); ++i) o[i] = v[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] / 32768.0;
  return o;
}

// Power per bin of Hann-windowed 1024-point blocks, one row per block starting at `from`, `count`
// samples.
std::vector<std::vector<double>> blocks(const std::vector<double>& x, size_t from, size_t count) {
  const size_t N = 1024;
  std::vector<std::vector<double>> out;
  std::vector<std::complex<double>> a(N);
  for (size_t s = from; s + N <= from + count && s + N <= x.size(); s += N) {
    for (size_t i = 0; i < N; ++i) a[i] = x[s + i] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / N));
    aactest::fft(a);
    std::vector<double> p(N / 2);
    for (size_t k = 0; k < N / 2; ++k) p[k] = std::norm(a[k]);
    out.push_back(p);
  }
  return out;
}
// Sum of bins between QMF bands q0 and q1 (64 bands across half the output rate: 8 bins each).
double qmf_sum(const std::vector<double>& p, int q0, int q1) {
  double e = 1e-15;
  for (int k = q0 * 8; k < q1 * 8 && k < static_cast<int>(p.size()); ++k) e += p[static_cast<size_t>(k)];
  return e;
}

class SbrEncoderStreams : public ::testing::TestWithParam<v1_case> {};

// Our decode of the encoder's stream: ffmpeg's length and faad's (one frame shorter); below 0.9 of
// the crossover faad's samples after alignment at 40 dB SNR; the energy of each SBR band over each
// stretch of two frames within the case's tolerance of faad's and ffmpeg's on average.
TEST_P(SbrEncoderStreams, MatchFaadAndFfmpeg) {
  const v1_case& c = GetParam();
  const std::string dir = aactest::temp_dir();
  const std::string raw = dir + "/v1_" + c.name + ".raw";
  ASSERT_EQ(aactest::run("sox -R -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                         " -b 16 -e signed -t raw " + raw +
                         " synth 3 pinknoise " + (c.channels == 2 ? "whitenoise" : "") + " vol 0.3"),
            0);
  const std::vector<int16_t> pcm = aactest::read_s16(raw);
  ASSERT_GT(pcm.size(), 90000u);
  const aactest::Encoded adts = aactest::encode(pcm, c.rate, c.channels, c.bitrate, aacenc::TP_ADTS, 0, 1);
  ASSERT_EQ(adts.rc, 0);
  const std::string path = dir + "/v1_" + c.name + ".aac";
  aactest::write_file(path, adts.stream);
  std::vector<uint8_t> ours_in = adts.stream;
  std::string ff_in = path;
  if (c.loas) {
    // The same raw blocks in LOAS frames.
    ours_in = aactest::to_loas(adts.stream);
    ff_in = dir + "/v1_" + c.name + ".latm";
    aactest::write_file(ff_in, ours_in);
  }
  aactest::sbr_options o;
  o.enabled = true;
  const aactest::decoded d = aactest::decode(c.loas ? AACDEC_LATM : AACDEC_ADTS, ours_in, 0, nullptr, SIZE_MAX, o);
  ASSERT_FALSE(d.frames.empty());
  for (const auto& f : d.frames) {
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.sbr, 0);
    EXPECT_EQ(f.samples, 2048);
  }
  EXPECT_EQ(d.sample_rate, c.rate);
  EXPECT_EQ(d.channels, c.channels);
  const size_t n = d.pcm16.size() / 2;
  // ffmpeg gives mono SBR two equal channels; faad leaves out the first frame.
  const std::string ffo = path + ".ff.raw", fao = path + ".faad.raw";
  ASSERT_EQ(aactest::run("ffmpeg -y -v error -i " + ff_in + " -ac 2 -f s16le " + ffo), 0);
  ASSERT_EQ(aactest::run("faad -q -f 2 -b 1 -o " + fao + " " + path), 0);
  const std::vector<int16_t> ff = aactest::read_s16(ffo), fa_raw = aactest::read_s16(fao);
  EXPECT_EQ(ff.size() / 2, n);
  const int fa_ch = fa_raw.size() == 2 * (n - 2048) ? 2 : 1;
  EXPECT_EQ(fa_raw.size() / static_cast<size_t>(fa_ch), n - 2048);

  aacenc::aacenc_sbr_cfg_t cfg{};
  aacenc::aacenc_sbr_defaults(cfg, 2, 1024);
  ASSERT_EQ(aacenc::aacenc_sbr_configure(cfg, c.bitrate, c.channels, c.rate / 2, 8, c.rate / 2, 0, 0, 0, 0, 100), 1);
  static aacenc::aacenc_sbr_t sbr;
  ASSERT_EQ(aacenc::aacenc_sbr_open(sbr, cfg, nullptr), 0);
  const int kx = sbr.bands.high[0];
  const size_t from = 4 * 2048, count = n - 8 * 2048;
  // Sample by sample, in 16-bit steps: ffmpeg and faad decode these streams alike (faad one frame
  // later), and so does this decoder, high band included (0.0 to 0.3 steps RMS on most streams,
  // 3.4 on stereo44's left channel; on a sweep 1 to 3, see SbrQuietCore).
  auto rms_steps = [&](const std::vector<int16_t>& a, int a_ch, size_t a_skip, const std::vector<int16_t>& b,
                       int b_ch, size_t b_skip, int ch) {
    double e = 0;
    for (size_t i = from; i < from + count; ++i) {
      const double v = a[(i - a_skip) * static_cast<size_t>(a_ch) + static_cast<size_t>(std::min(ch, a_ch - 1))] -
                       b[(i - b_skip) * static_cast<size_t>(b_ch) + static_cast<size_t>(std::min(ch, b_ch - 1))];
      e += v * v;
    }
    return std::sqrt(e / double(count));
  };
  for (int ch = 0; ch < c.channels; ++ch) {
    const double me_ff = rms_steps(d.pcm16, 2, 0, ff, 2, 0, ch);
    const double me_fa = rms_steps(d.pcm16, 2, 0, fa_raw, fa_ch, 2048, ch);
    const double ff_fa = rms_steps(ff, 2, 0, fa_raw, fa_ch, 2048, ch);
    EXPECT_LT(me_ff, 4.0) << "ffmpeg, channel " << ch;
    // faad's 48 kHz high band is its own (the references part there by hundreds of steps).
    if (ff_fa < 2.0) {
      EXPECT_LT(me_fa, 4.0) << "faad, channel " << ch;
    }
  }
  for (int ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const std::vector<double> me = channel_of(d.pcm16, 2, ch);
    const std::vector<double> ref_ff = channel_of(ff, 2, ch);
    // faad's samples moved onto ours: it starts one frame later.
    std::vector<double> ref_fa(n, 0.0);
    const std::vector<double> fa1 = channel_of(fa_raw, fa_ch, std::min(ch, fa_ch - 1));
    for (size_t i = 2048; i < n; ++i) ref_fa[i] = fa1[i - 2048];
    std::vector<double> diff(n);
    for (size_t i = 0; i < n; ++i) diff[i] = me[i] - ref_fa[i];
    const auto pm = blocks(me, from, count), pd = blocks(diff, from, count);
    double sig = 0, err = 0;
    const int low_top = static_cast<int>(0.9 * kx);
    for (size_t b = 0; b < pm.size(); ++b) {
      sig += qmf_sum(pm[b], 0, low_top);
      err += qmf_sum(pd[b], 0, low_top);
    }
    EXPECT_GT(10 * std::log10(sig / err), 40.0);
    for (int judge = 0; judge < 2; ++judge) {
      const auto pr = blocks(judge ? ref_fa : ref_ff, from, count);
      double sum = 0;
      int terms = 0;
      for (size_t b = 0; b + 1 < pm.size(); b += 2)
        for (int k = 0; k < sbr.bands.n_high; ++k) {
          const int q0 = sbr.bands.high[static_cast<size_t>(k)], q1 = sbr.bands.high[static_cast<size_t>(k) + 1];
          const double em = qmf_sum(pm[b], q0, q1) + qmf_sum(pm[b + 1], q0, q1);
          const double er = qmf_sum(pr[b], q0, q1) + qmf_sum(pr[b + 1], q0, q1);
          sum += std::abs(10 * std::log10(em / er));
          ++terms;
        }
      EXPECT_LT(sum / terms, c.band_tol_db) << (judge ? "faad" : "ffmpeg");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, SbrEncoderStreams,
    ::testing::Values(v1_case{"mono32", 32000, 1, 14000, false, 1.0}, v1_case{"mono44loas", 44100, 1, 17999, true, 1.0},
                      v1_case{"mono48", 48000, 1, 24000, false, 1.0},
                      // The band tolerances date from the real-valued stereo set; on the
                      // complex set stereo decodes as the references do (checked above).
                      v1_case{"stereo32loas", 32000, 2, 40000, true, 1.2},
                      // Crossover at QMF band 32: the whole core band is source.
                      v1_case{"stereo32hi", 32000, 2, 64000, false, 1.7},
                      v1_case{"stereo44", 44100, 2, 36000, false, 2.3},
                      v1_case{"stereo48", 48000, 2, 59999, false, 1.7}),
    [](const auto& pi) { return std::string(pi.param.name); });

// A high band built over a nearly silent core: a steady tone above the crossover and a sweep
// through it (whose middle the encoder leaves to the noise floor alone). The high band's gains
// reach the limiter's cap and amplify the low band by 2^16 and more, so the low band's precision
// and the cap's value show sample by sample against ffmpeg and faad.
struct quiet_core_case {
  const char* name;
  const char* synth;
};
class SbrQuietCore : public ::testing::TestWithParam<quiet_core_case> {};

TEST_P(SbrQuietCore, MatchesFaadAndFfmpegSampleBySample) {
  const quiet_core_case& c = GetParam();
  const std::string dir = aactest::temp_dir();
  const std::string raw = dir + "/quiet_" + c.name + ".raw", path = dir + "/quiet_" + c.name + ".aac";
  ASSERT_EQ(aactest::run("sox -R -n -r 44100 -c 1 -b 16 -e signed -t raw " + raw + " synth " + c.synth + " vol 0.3"),
            0);
  const std::vector<int16_t> pcm = aactest::read_s16(raw);
  const aactest::Encoded adts = aactest::encode(pcm, 44100, 1, 32000, aacenc::TP_ADTS, 0, 1);
  ASSERT_EQ(adts.rc, 0);
  aactest::write_file(path, adts.stream);
  aactest::sbr_options o;
  o.enabled = true;
  const aactest::decoded d = aactest::decode(AACDEC_ADTS, adts.stream, 0, nullptr, SIZE_MAX, o);
  ASSERT_EQ(d.sample_rate, 44100);
  const std::string ffo = path + ".ff.raw", fao = path + ".faad.raw";
  ASSERT_EQ(aactest::run("ffmpeg -y -v error -i " + path + " -ac 2 -f s16le " + ffo), 0);
  ASSERT_EQ(aactest::run("faad -q -f 2 -b 1 -o " + fao + " " + path), 0);
  const std::vector<int16_t> ff = aactest::read_s16(ffo), fa = aactest::read_s16(fao);
  const size_t n = d.pcm16.size() / 2;
  ASSERT_EQ(ff.size() / 2, n);
  const size_t fa_ch = fa.size() == 2 * (n - 2048) ? 2 : 1;
  ASSERT_EQ(fa.size() / fa_ch, n - 2048);
  // faad starts one frame later. Before the mend: 27 (tone) and 29 (sweep) steps RMS.
  double e_ff = 0, e_fa = 0, sig = 0;
  const size_t from = 2 * 2048, to = n - 2 * 2048;
  for (size_t i = from; i < to; ++i) {
    const double me = d.pcm16[2 * i];
    e_ff += (me - ff[2 * i]) * (me - ff[2 * i]);
    e_fa += (me - fa[(i - 2048) * fa_ch]) * (me - fa[(i - 2048) * fa_ch]);
    sig += me * me;
  }
  const double count = static_cast<double>(to - from);
  EXPECT_GT(std::sqrt(sig / count), 3000.0);
  EXPECT_LT(std::sqrt(e_ff / count), 4.0) << "ffmpeg";
  EXPECT_LT(std::sqrt(e_fa / count), 4.0) << "faad";
}

INSTANTIATE_TEST_SUITE_P(Signals, SbrQuietCore,
                         ::testing::Values(quiet_core_case{"tone12k", "3 sine 12000"},
                                           quiet_core_case{"sweep", "5 sine 100:20000"}),
                         [](const auto& pi) { return std::string(pi.param.name); });

}  // namespace
