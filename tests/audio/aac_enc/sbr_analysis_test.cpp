// The SBR encoder's analysis parts against double-precision derivations of the standard's formulas:
// the 2:1 downsampler, the bit-rate tuning, the frequency band tables and the QMF analysis bank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "aac_enc/sbr.h"
#include "audio/sbr_tables.h"

namespace {

using namespace aacenc;

// ---------------------------------------------------------------------------------------------
// Downsampler

std::vector<int16_t> downsample(const std::vector<int16_t>& in) {
  // Each call starts from a zeroed filter state, so the first outputs hold the filter's run-in.
  // The helper checks that n input samples give n / 2 outputs.
  aacenc_ds2_t st{};
  EXPECT_EQ(aacenc_ds2_init(st, 48000, 24000), 0);
  std::vector<int16_t> out(in.size() / 2);
  int n = 0;
  aacenc_ds2_run(st, in.data(), static_cast<int>(in.size()), 1, out.data(), &n, 1);
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

TEST(SbrDownsampler, ConstantsAndSaturation) {
  struct Case { int16_t in; int16_t out; };
  // The taps' gain at zero frequency is 16501 / 16384, slightly above one. Full scale would become
  // about 33001 and has to clip at 32767 instead of wrapping round; the negative end clips
  // likewise.
  for (const Case c : {Case{16384, 16501}, Case{32767, 32767}, Case{-32768, -32768}, Case{0, 0}}) {
    const std::vector<int16_t> out = downsample(std::vector<int16_t>(200, c.in));
    // After 200 equal inputs the filter is full of the constant, so the last output is the settled
    // value.
    EXPECT_EQ(out.back(), c.out) << c.in;
  }
  aacenc_ds2_t st{};
  // A ratio other than 2:1 is refused with -1, yet the filter length is still set.
  EXPECT_EQ(aacenc_ds2_init(st, 44100, 24000), -1);
  EXPECT_EQ(st.length, kDs2Taps);
}

TEST(SbrDownsampler, FollowsTheTapsResponse) {
  for (double f : {100.0, 1000.0, 4000.0, 7000.0, 9000.0, 10000.0, 10500.0, 11000.0}) {
    double h_re = 0, h_im = 0;
    for (int k = 0; k < kDs2Taps; ++k) {
      // Only half of the symmetric filter is stored, with entry 24 as the centre: k = 25 reads
      // entry 23 and k = 48 reads entry 0.
      const int c = kDs2Half[static_cast<size_t>(k < 25 ? k : 48 - k)];
      h_re += c * std::cos(2 * M_PI * f / 48000 * k);
      h_im -= c * std::sin(2 * M_PI * f / 48000 * k);
    }
    const double gain_db = 20 * std::log10(std::hypot(h_re, h_im) / 16384);
    // Where the filter attenuates by more than 20 dB, rounding to 16 bits weighs too much in the
    // output for a tolerance of 0.05 dB.
    if (gain_db < -20) continue;
    std::vector<int16_t> in(48000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * f * i / 48000)));
    const std::vector<int16_t> out = downsample(in);
    // Least-squares amplitude at the known frequency over the settled part.
    double ss = 0, sc = 0, s2 = 0, c2 = 0;
    for (size_t i = 1000; i < out.size(); ++i) {
      const double s = std::sin(2 * M_PI * f * i / 24000), c = std::cos(2 * M_PI * f * i / 24000);
      ss += out[i] * s; sc += out[i] * c; s2 += s * s; c2 += c * c;
    }
    // Over so many samples sine and cosine are practically orthogonal, so the two amplitudes can
    // be solved separately. Their hypotenuse does not depend on the filter's delay.
    const double amp = std::hypot(ss / s2, sc / c2);
    EXPECT_NEAR(20 * std::log10(amp / 8000), gain_db, 0.05) << f;
  }
}

TEST(SbrDownsampler, InPlaceAndSplitCallsEqualOneCall) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-30000, 30000);
  std::vector<int16_t> in(4096);
  for (auto& v : in) v = static_cast<int16_t>(d(rng));
  const std::vector<int16_t> ref = downsample(in);
  // In place over an interleaved buffer (stride 2), in three calls.
  std::vector<int16_t> buf(2 * in.size(), 0);
  for (size_t i = 0; i < in.size(); ++i) buf[2 * i] = in[i];
  aacenc_ds2_t st{};
  aacenc_ds2_init(st, 48000, 24000);
  int n = 0, done = 0;
  // The state has to carry the filter history over the cuts at 1000 and 3000, otherwise the
  // outputs after each cut would differ from the single call.
  for (int part : {1000, 2000, 1096}) {
    // Reading starts at slot 2 x done and writing at slot done, so the output does not overtake
    // unread input. With stride 2, n counts buffer slots: 1000 inputs give 500 outputs spread over
    // 1000 slots.
    aacenc_ds2_run(st, buf.data() + 2 * done, part, 2, buf.data() + done, &n, 2);
    EXPECT_EQ(n, part);
    done += part;
  }
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(buf[2 * i], ref[i]) << i;
}

// ---------------------------------------------------------------------------------------------
// Tuning

TEST(SbrTuning, RowEdgesForBothVariants) {
  for (int i = 0; i < kSbrTuningRows; ++i) {
    const aacenc_sbr_tuning_row& r = aacenc_sbr_tuning[static_cast<size_t>(i)];
    EXPECT_EQ(aacenc_sbr_tuning_index(r.from, r.channels, r.core_rate), i);
    // A row covers the bit rates from `from` up to but excluding `below`. Both edges have to find
    // the row itself, and `below` has to find the row that starts there or none at all, so rows
    // leave no gap.
    EXPECT_EQ(aacenc_sbr_tuning_index(r.below - 1, r.channels, r.core_rate), i);
    const int next = aacenc_sbr_tuning_index(r.below, r.channels, r.core_rate);
    EXPECT_NE(next, i);
    if (next >= 0) {
      EXPECT_EQ(aacenc_sbr_tuning[static_cast<size_t>(next)].from, r.below);
    }
    for (int variant : {0, 1}) {
      aacenc_sbr_cfg_t cfg{};
      // The configuration is rebuilt for each variant so that values set by the first cannot leak
      // into the second.
      aacenc_sbr_defaults(cfg, 2, 1024);
      ASSERT_EQ(aacenc_sbr_configure(cfg, r.from, r.channels, r.core_rate, 8, 24000, 0, variant, 0, 0, 1000), 1);
      EXPECT_EQ(cfg.start_freq, variant ? r.start_v1 : r.start);
      EXPECT_EQ(cfg.stop_freq, variant ? r.stop_v1 : r.stop);
      EXPECT_EQ(cfg.noise_bands, r.noise_bands);
      EXPECT_EQ(cfg.freq_scale, r.freq_scale);
      // Envelope compensation is off for variant 1, and for variant 0 at low rates: mono below
      // 16000 bit/s, stereo below 20000. At exactly those rates it is on.
      const bool low = (r.channels == 1 && r.from < 16000) || (r.channels == 2 && r.from < 20000);
      EXPECT_EQ(cfg.env_compensation, variant || low ? 0 : 1);
    }
  }
}

TEST(SbrTuning, WorkedCases) {
  aacenc_sbr_cfg_t cfg{};
  int core = 0;
  ASSERT_EQ(aacenc_sbr_check(64000, 0, 2, 48000, &core), 1);
  // The core coder runs at half the input rate, 48000 / 2, the rate that the tuning lookup and the
  // configuration below take.
  EXPECT_EQ(core, 24000);
  aacenc_sbr_defaults(cfg, 2, 1024);
  EXPECT_EQ(cfg.header_period_ms, 1000);
  EXPECT_EQ(cfg.df_edge_1st, 9830);
  ASSERT_EQ(aacenc_sbr_configure(cfg, 64000, 2, 24000, 8, 24000, 0, 0, 0, 0, 1000), 1);
  EXPECT_EQ(cfg.start_freq, 14);
  EXPECT_EQ(cfg.stop_freq, 8);
  EXPECT_EQ(cfg.noise_bands, 3);
  // The defaults are loaded again so that the stereo case above leaves nothing behind for the mono
  // one with parametric stereo.
  aacenc_sbr_defaults(cfg, 2, 1024);
  ASSERT_EQ(aacenc_sbr_configure(cfg, 20000, 1, 22050, 8, 24000, 0, 0, 1, 0, 1000), 1);
  EXPECT_EQ(cfg.start_freq, 4);
  EXPECT_EQ(cfg.stop_freq, 8);
  EXPECT_EQ(cfg.ps_on, 1);
  EXPECT_EQ(cfg.ps_flags, kPsTenBands);
  EXPECT_EQ(aacenc_sbr_check(20000, 0, 1, 24000, &core), 0);  // input rates below 32000
  // The mono rows for a 16000 Hz core end just after 64000 bit/s: 64000 still finds row 8, one bit
  // per second more finds none.
  EXPECT_EQ(aacenc_sbr_tuning_index(64001, 1, 16000), -1);
  EXPECT_EQ(aacenc_sbr_tuning_index(64000, 1, 16000), 8);
}

// ---------------------------------------------------------------------------------------------
// Band tables against the standard's floating-point derivation

std::vector<int> master_ref(int k0, int k2, int scale, int alter) {
  // Returns the band edges, one more than there are bands. An empty vector means that no valid
  // table exists for these parameters.
  std::vector<int> t;
  if (scale == 0) {
    const int dk = alter ? 2 : 1;
    const int n = alter ? 2 * static_cast<int>((k2 - k0) / 4.0 + 0.5) : 2 * ((k2 - k0) / 2);
    if (n <= 0) return {};
    std::vector<int> d(static_cast<size_t>(n), dk);
    // The bands start with equal widths and diff is what they miss or exceed. Missing width is
    // added from the top band downwards, excess is taken from the bottom band upwards, so widths
    // do not shrink with frequency. From 10 to 15 with dk = 1: four bands, diff 1, edges 10, 11,
    // 12, 13, 15.
    int diff = k2 - (k0 + n * dk);
    int k = diff < 0 ? 0 : n - 1;
    const int incr = diff < 0 ? 1 : -1;
    while (diff != 0) { d[static_cast<size_t>(k)] -= incr; k += incr; diff += incr; }
    t.push_back(k0);
    for (int w : d) t.push_back(t.back() + w);
    return t;
  }
  const int bands = scale == 1 ? 12 : scale == 2 ? 10 : 8;
  // A span well above an octave is split at k1 = 2 k0, so that the upper part can use its own,
  // coarser spacing.
  const bool two = static_cast<double>(k2) / k0 > 2.2449;
  const int k1 = two ? 2 * k0 : k2;
  // Edges in geometric progression are rounded, and their differences are sorted so that bands
  // widen with frequency. From 10 to 20 in two bands the edges are 10, 14, 20 and the widths 4 and
  // 6.
  auto widths = [](int a, int b, int n) {
    std::vector<int> d;
    for (int k = 0; k < n; ++k)
      d.push_back(static_cast<int>(a * std::pow(double(b) / a, double(k + 1) / n) + 0.5) -
                  static_cast<int>(a * std::pow(double(b) / a, double(k) / n) + 0.5));
    std::sort(d.begin(), d.end());
    return d;
  };
  // Rounding half the count and doubling it makes the number of bands even. One octave at 10 bands
  // per octave gives 2 x INT(5.5) = 10.
  const int n0 = 2 * static_cast<int>(bands * std::log(double(k1) / k0) / (2 * std::log(2.0)) + 0.5);
  if (n0 <= 0) return {};
  std::vector<int> d0 = widths(k0, k1, n0), d1;
  if (two) {
    const double warp = alter ? 1.3 : 1.0;
    const int n1 = 2 * static_cast<int>(bands * std::log(double(k2) / k1) / (2 * std::log(2.0) * warp) + 0.5);
    if (n1 <= 0) return {};
    d1 = widths(k1, k2, n1);
    // If the narrowest upper band is narrower than the widest lower one, width moves from the
    // widest upper band to the narrowest. The sum stays the same, so the table still ends at k2,
    // and the cap of half the spread keeps the two from trading places.
    if (d1.front() < d0.back()) {
      const int change = std::min(d0.back() - d1.front(), (d1.back() - d1.front()) / 2);
      d1.front() += change;
      d1.back() -= change;
      std::sort(d1.begin(), d1.end());
    }
  }
  // Rounding can give two neighbouring edges the same value when k0 is small; after sorting, such
  // an empty band is at the front.
  if (d0.front() <= 0) return {};
  t.push_back(k0);
  for (int w : d0) t.push_back(t.back() + w);
  for (int w : d1) t.push_back(t.back() + w);
  return t;
}

TEST(SbrBands, K0K2WorkedCases) {
  int k0 = 0, k2 = 0;
  ASSERT_EQ(aacenc_sbr_k0_k2_check(44100, 64, 15, 14, 0, &k0, &k2), 0);
  EXPECT_EQ(k0, 32);
  // With stop index 14 the upper edge is twice k0: 2 x 32 = 64, and 2 x 31 = 62 in the next case.
  // The return value is 0 for a usable pair and 1 for a refused one.
  EXPECT_EQ(k2, 64);
  ASSERT_EQ(aacenc_sbr_k0_k2_check(48000, 64, 15, 14, 0, &k0, &k2), 0);
  EXPECT_EQ(k0, 31);
  EXPECT_EQ(k2, 62);
  EXPECT_EQ(aacenc_sbr_k0_k2_check(48000, 64, 15, 15, 0, &k0, &k2), 1);
  EXPECT_EQ(aacenc_sbr_k0_k2_check(16000, 64, 5, 9, 0, &k0, &k2), 1);
  EXPECT_EQ(aacenc_sbr_k0_k2_check(16000, 64, 5, 14, 0, &k0, &k2), 0);
  EXPECT_EQ(aacenc_sbr_start_freq_hz(16, 64, 48000), -1);
  EXPECT_EQ(aacenc_sbr_stop_freq_hz(14, 64, 48000), -1);
  // Start index 5 means QMF band 14 at this rate. A band is 44100 / 128 Hz wide, and the halving
  // with rounding gives (9646 + 1) >> 1 = 4823 Hz.
  EXPECT_EQ(aacenc_sbr_start_freq_hz(5, 64, 44100), (44100 * 14 / 64 + 1) >> 1);
}

TEST(SbrBands, TablesEqualTheStandardsDerivation) {
  int compared = 0;
  std::vector<std::string> diffs;
  for (int rate : {32000, 44100, 48000})
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop) {
        int k0 = 0, k2 = 0;
        // Index pairs that the encoder refuses are skipped; the remaining ones are tried with
        // every scale and alter setting.
        if (aacenc_sbr_k0_k2_check(rate, 64, start, stop, 0, &k0, &k2)) continue;
        for (int scale = 0; scale < 4; ++scale)
          for (int alter = 0; alter < 2; ++alter) {
            std::array<uint8_t, 65> master{}, high{}, low{};
            int n = 0;
            const std::vector<int> ref = master_ref(k0, k2, scale, alter);
            const bool ok = aacenc_sbr_master_table(master.data(), &n, k0, k2, scale, alter) == 0;
            // Decoders refuse more than 48 bands or a master table without bands.
            const bool ref_ok = ref.size() >= 2 && ref.size() <= 49;
            const std::string name = std::to_string(rate) + "/" + std::to_string(start) + "/" + std::to_string(stop) +
                                     "/" + std::to_string(scale) + "/" + std::to_string(alter);
            // Differences are collected instead of asserted, because the check at the end compares
            // the complete list with the one expected entry. A second deviation, or the loss of
            // the known one, fails there.
            if (ok != ref_ok) { diffs.push_back(name + " validity"); continue; }
            if (!ok) continue;
            ++compared;
            std::vector<int> got(master.begin(), master.begin() + n + 1);
            if (got != ref) { diffs.push_back(name); continue; }
            int x = 0, nh = 0, nl = 0;
            ASSERT_EQ(aacenc_sbr_hires_table(high.data(), &nh, master.data(), n, &x, 0, 64), 0);
            aacenc_sbr_lores_table(low.data(), &nl, high.data(), nh);
            // The low-resolution table keeps about every second edge, and an odd count rounds up:
            // 9 high bands give 5 low ones. The outer edges must coincide.
            EXPECT_EQ(nl, nh - nh / 2);
            EXPECT_EQ(low[0], high[0]);
            EXPECT_EQ(low[nl], high[nh]);
            for (int nb = 0; nb < 4; ++nb) {
              std::array<uint8_t, 6> noise{};
              int nq = 0;
              // The count is nb per octave of the high band's span, but at least one, so nb = 0
              // still gives a noise band. More than 5 must be refused with 1, and the array of 6
              // holds just the edges of 5 bands.
              const int nq_ref = std::max(1, static_cast<int>(nb * std::log2(double(low[nl]) / low[0]) + 0.5));
              const int r = aacenc_sbr_noise_table(noise.data(), &nq, nb, low.data(), nl);
              if (nq_ref > 5) { EXPECT_EQ(r, 1); continue; }
              ASSERT_EQ(r, 0) << name;
              EXPECT_EQ(nq, nq_ref) << name << " noise " << nb;
              int i = 0;
              for (int k = 1; k <= nq_ref; ++k) {
                // The low bands still left are shared among the noise bands still left, so the
                // last step lands on nl. For 7 low bands in 3 noise bands, i runs 2, 4, 7.
                i += (nl - i) / (nq_ref + 1 - k);
                EXPECT_EQ(noise[static_cast<size_t>(k)], low[static_cast<size_t>(i)]) << name;
              }
            }
          }
      }
  // Guards the sweep itself: if most combinations were skipped, the list of differences would be
  // short without proving anything.
  EXPECT_GT(compared, 2000);
  std::string all;
  for (const auto& d : diffs) all += d + " ";
  // The one known difference: 32 kHz, start 0, stop 6, 8 bands per octave with alter_scale. The
  // standard's upper band count is 2 INT(3.50001 + 0.5) = 8; the Q12 logarithm sees 3.4992 and
  // gives 6. No tuning row sends this header.
  EXPECT_EQ(all, "32000/0/6/3/1 ");
}

TEST(SbrBands, PatchesCoverTheHighBand) {
  for (int rate : {44100, 48000}) {
    int k0 = 0, k2 = 0, n = 0, x = 0, nh = 0;
    std::array<uint8_t, 65> master{}, high{};
    ASSERT_EQ(aacenc_sbr_k0_k2_check(rate, 64, 7, 8, 0, &k0, &k2), 0);
    ASSERT_EQ(aacenc_sbr_master_table(master.data(), &n, k0, k2, 2, 1), 0);
    aacenc_sbr_hires_table(high.data(), &nh, master.data(), n, &x, 0, 64);
    aacenc_sbr_patches_t p{};
    ASSERT_EQ(aacenc_sbr_patches(p, 2, high[0], master.data(), n, rate, 64), 0);
    ASSERT_GE(p.count, 1);
    // The crossover argument is 0, so the high band begins at k0 and the first patch has to begin
    // there too.
    EXPECT_EQ(p.patch[0].target_start, k0);
    for (int i = 0; i < p.count; ++i) {
      const aacenc_sbr_patch_t& pt = p.patch[static_cast<size_t>(i)];
      // Band 0 is not used as a source.
      EXPECT_GE(pt.src_start, 1);
      EXPECT_LE(pt.src_stop, k0);  // patches copy from the low band only
      EXPECT_EQ(pt.offset % 2, 0);  // an even shift keeps the spectrum's orientation
      if (i > 0) {
        // Each patch begins where the one before ended, so the copied bands have neither gaps nor
        // overlaps.
        ASSERT_EQ(pt.target_start, p.patch[static_cast<size_t>(i - 1)].target_start + p.patch[static_cast<size_t>(i - 1)].bands);
      }
    }
    // Below k0 the index maps a band to itself; above it, up to the end of the last patch, it
    // names the low band that the high band is copied from.
    for (int k = 0; k < k0; ++k) EXPECT_EQ(p.index[static_cast<size_t>(k)], k);
    for (int k = k0; k < p.patch[static_cast<size_t>(p.count - 1)].target_start + p.patch[static_cast<size_t>(p.count - 1)].bands; ++k) {
      EXPECT_GE(p.index[static_cast<size_t>(k)], 1) << rate << " band " << k;
      EXPECT_LT(p.index[static_cast<size_t>(k)], k0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// QMF analysis against a double-precision complex QMF with the standard's window

struct RefQmf {
  // 640 samples are ten slots of history, the full length of the window, and start as silence.
  std::vector<double> buf = std::vector<double>(640, 0.0);
  // 64 complex subband samples of the next 64 input samples (newest first in the buffer).
  std::vector<std::complex<double>> slot(const int16_t* in, int stride) {
    // Source and destination overlap and the data moves to higher indices, so the copy has to run
    // from the back.
    std::copy_backward(buf.begin(), buf.end() - 64, buf.end());
    for (int n = 0; n < 64; ++n) buf[static_cast<size_t>(63 - n)] = in[n * stride];
    // The windowed samples 128 apart are summed before the modulation, which folds 640 products
    // into 128 values.
    std::vector<double> u(128, 0.0);
    for (int n = 0; n < 128; ++n)
      for (int j = 0; j < 5; ++j)
        u[static_cast<size_t>(n)] += buf[static_cast<size_t>(n + 128 * j)] * sbr_qmf_window_q31[static_cast<size_t>(n + 128 * j)] / 2147483648.0;
    std::vector<std::complex<double>> x(64);
    for (int k = 0; k < 64; ++k)
      for (int n = 0; n < 128; ++n)
        x[static_cast<size_t>(k)] += u[static_cast<size_t>(n)] * std::polar(1.0, M_PI / 128 * (k + 0.5) * (2 * n - 0.5));
    return x;
  }
};

// Returns void because the ASSERT macros leave the function with a plain return. The same input
// goes through the fixed-point bank and the reference, slot by slot.
void compare_qmf(const std::vector<int16_t>& pcm, int frames, const char* what) {
  aacenc_qmf_t q{};
  ASSERT_EQ(aacenc_qmf_open(q, 0, 2048), 0);
  RefQmf ref;
  qmf_matrix re{}, im{};
  for (int f = 0; f < frames; ++f) {
    const int16_t* in = pcm.data() + 2048 * f;
    aacenc_qmf_analysis(in, 1, re, im, q);
    // The outputs are 16-bit values, so a shift beyond 15 would have no meaning for them.
    EXPECT_LE(q.prev_scale, 15);
    std::vector<std::vector<double>> e_ref(32, std::vector<double>(64));
    double peak = 0;
    for (int s = 0; s < 32; ++s) {
      const auto x = ref.slot(in + 64 * s, 1);
      for (int k = 0; k < 64; ++k) {
        e_ref[s][k] = std::norm(x[static_cast<size_t>(k)]) / 4;  // the bank's outputs are half the standard's
        peak = std::max(peak, e_ref[s][k]);
      }
    }
    // The skip comes after both banks have taken the frame; leaving the loop earlier would keep
    // the reference's history empty.
    if (f == 0) continue;  // the reference and the bank agree once both are filled
    int checked = 0;
    for (int s = 0; s < 32; ++s)
      for (int k = 0; k < 64; ++k) {
        // Bands more than 40 dB below the frame's peak are left out, since rounding to 16 bits
        // dominates their energy. The count of checked bands makes sure that the threshold has not
        // removed all of them.
        if (e_ref[s][k] < peak * 1e-4) continue;
        const double r = re[static_cast<size_t>(s)][static_cast<size_t>(k)], i = im[static_cast<size_t>(s)][static_cast<size_t>(k)];
        // The bank scales its outputs by 2^current_scale, so the power is divided by the square of
        // that factor: a scale of 3 divides by 64.
        const double e = (r * r + i * i) * std::pow(2.0, -2 * q.current_scale);
        ASSERT_NEAR(10 * std::log10(e / e_ref[s][k]), 0.0, 0.1) << what << " frame " << f << " slot " << s << " band " << k;
        ++checked;
      }
    EXPECT_GT(checked, 0);
  }
}

TEST(SbrQmf, EnergiesMatchADoubleBank) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 3000);
  std::vector<int16_t> noise(2048 * 3), sines(2048 * 3), quiet(2048 * 3), full(2048 * 3);
  for (size_t i = 0; i < noise.size(); ++i) {
    // A normal distribution is unbounded, and converting a double outside the target's range to an
    // integer is undefined, hence the clamp.
    noise[i] = static_cast<int16_t>(std::clamp(g(rng), -32768.0, 32767.0));
    sines[i] = static_cast<int16_t>(9000 * std::sin(0.3 * i) + 9000 * std::sin(2.1 * i) + 5000 * std::sin(1.234 * i));
    // A peak of at most 70 leaves most of the 16 bits empty, which exercises the bank's upscaling;
    // the full-scale square wave is the opposite extreme.
    quiet[i] = static_cast<int16_t>(std::lround(40 * std::sin(0.77 * i) + 30 * std::sin(2.5 * i)));
    full[i] = static_cast<int16_t>(i % 64 < 32 ? 32767 : -32768);
  }
  compare_qmf(noise, 3, "noise");
  compare_qmf(sines, 3, "sines");
  compare_qmf(quiet, 3, "quiet");
  compare_qmf(full, 3, "square");
}

TEST(SbrQmf, SilenceAndFullScale) {
  aacenc_qmf_t q{};
  aacenc_qmf_open(q, 0, 2048);
  qmf_matrix re{}, im{};
  std::vector<int16_t> zero(2048, 0);
  for (int f = 0; f < 4; ++f) {
    aacenc_qmf_analysis(zero.data(), 1, re, im, q);
    EXPECT_LE(q.prev_scale, 15);
    for (const auto& row : re) for (int16_t v : row) ASSERT_EQ(v, 0);
  }
  // A null input stands for a silent frame. The history is zero as well at this point, so the
  // outputs have to stay zero.
  aacenc_qmf_analysis(nullptr, 2, re, im, q);
  for (const auto& row : im) for (int16_t v : row) ASSERT_EQ(v, 0);
  std::vector<int16_t> full(2048);
  for (size_t i = 0; i < full.size(); ++i) full[i] = i % 2 ? -32768 : 32767;
  aacenc_qmf_analysis(full.data(), 1, re, im, q);
  EXPECT_EQ(q.prev_scale, 0);  // no input sample is shifted
  energy_matrix e{};
  std::array<int32_t*, 32> rows{};
  for (size_t i = 0; i < 32; ++i) rows[i] = e[i].data();
  aacenc_sbr_slot_energy(rows.data(), re, im, 64, 32);
  // Each energy row joins two slots, 32 slots into 16 rows, and halves the sum. Four full-scale
  // squares give 4 x 2^30 / 2 = 2^31, one above INT32_MAX, so the result has to saturate.
  for (int t = 0; t < 16; ++t)
    for (int k = 0; k < 64; ++k) {
      const int64_t a = re[2 * t][k], b = im[2 * t][k], c = re[2 * t + 1][k], d = im[2 * t + 1][k];
      EXPECT_EQ(e[t][k], std::min<int64_t>((a * a + b * b + c * c + d * d) / 2, INT32_MAX));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parametric stereo hybrid analysis

namespace ps_hybrid {

// Mean power per hybrid sub-band of a tone at `hz` (64-band QMF at 48 kHz, second frame on).
std::array<double, 16> subband_power(double hz) {
  aacenc_qmf_t q{};
  EXPECT_EQ(aacenc_qmf_open(q, 0, 2048), 0);
  static qmf_matrix re, im;
  // The history is twelve slots, held in two parts of six: the older part keeps only the three
  // lowest bands, which the hybrid filters split, the newer one whole slots.
  std::array<std::array<int16_t, 3>, 6> old_re{}, old_im{};
  std::array<std::array<int16_t, kQmfBands>, 6> new_re{}, new_im{};
  ps_hybrid_matrix hr{}, hi{};
  std::array<double, 16> p{};
  std::vector<int16_t> in(2048);
  for (int f = 0; f < 3; ++f) {
    // Counting samples over the frames keeps the tone's phase continuous; a jump at a frame edge
    // would spread power into other sub-bands.
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i + 2048 * f) / 48000)));
    aacenc_qmf_analysis(in.data(), 1, re, im, q);
    aacenc_ps_hybrid(old_re, old_im, new_re, new_im, re, im, hr, hi);
    for (size_t s = 0; s < 6; ++s) {
      // The last twelve slots of this frame become the history of the next, 20 to 25 as the older
      // part and 26 to 31 as the newer. Saving them before the hybrid call would present the
      // current frame as its own past.
      for (size_t k = 0; k < 3; ++k) old_re[s][k] = re[20 + s][k], old_im[s][k] = im[20 + s][k];
      new_re[s] = re[26 + s];
      new_im[s] = im[26 + s];
    }
    // The first frame still holds the run-in of both filters, so it feeds the history but not the
    // power sums.
    if (f == 0) continue;
    for (size_t s = 0; s < 32; ++s)
      for (size_t b = 0; b < 16; ++b) p[b] += double(hr[s][b]) * hr[s][b] + double(hi[s][b]) * hi[s][b];
  }
  return p;
}

}  // namespace ps_hybrid

TEST(PsHybrid, TonesLandInTheirSubBands) {
  // QMF bands are 375 Hz wide at 48 kHz: band 0 splits into eighths of its two-sided spectrum
  // (sub-bands 0..3 the positive half), bands 1 and 2 into quarters; band 1 is mirrored.
  struct tone {
    // Each tone lies mid-way in its sub-band. Slices of band 0 are 93.75 Hz wide, so 141 Hz sits
    // between 93.75 and 187.5. Those of bands 1 and 2 are 187.5 Hz wide, so 469 Hz sits between
    // 375 and 562.5.
    double hz;
    int sub;
  } tones[] = {{47, 0}, {141, 1}, {234, 2}, {328, 3}, {469, 10}, {656, 11}, {844, 12}, {1031, 13}};
  for (const tone& t : tones) {
    const auto p = ps_hybrid::subband_power(t.hz);
    const auto best = std::max_element(p.begin(), p.end()) - p.begin();
    EXPECT_EQ(best, t.sub) << t.hz << " Hz";
  }
}

TEST(PsHybrid, ExponentChangesKeepTheParameters) {
  // Left is right doubled (6 dB, index 3 of the IID grid; full coherence, ICC index 0) while the
  // QMF exponents of both channels change from frame to frame: the delay lines and the stored
  // half-frame sums follow them.
  static aacenc_ps_t ps;
  ASSERT_EQ(aacenc_ps_open(ps, 0), 0);
  static qmf_matrix lr, li, rr, ri;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> v(-1000, 1000);
  // Each pair is the left and right exponent of one frame. They rise, fall and cross, so history
  // stored under one exponent meets new data under another.
  const int scales[][2] = {{0, 0}, {2, 0}, {0, 3}, {3, 3}, {1, 2}, {0, 0}, {2, 1}};
  for (int f = 0; f < 7; ++f) {
    int32_t ls = scales[f][0], rs = scales[f][1];
    for (size_t s = 0; s < 32; ++s)
      for (size_t k = 0; k < 64; ++k) {
        const int a = v(rng), b = v(rng);
        // Mantissas grow with the exponent while the signal they stand for keeps its level. The
        // largest is 2 x 1000 x 2^3 = 16000, which fits 16 bits, so no clipping disturbs the 2:1
        // ratio.
        lr[s][k] = static_cast<int16_t>(2 * a * (1 << ls));
        li[s][k] = static_cast<int16_t>(2 * b * (1 << ls));
        rr[s][k] = static_cast<int16_t>(a * (1 << rs));
        ri[s][k] = static_cast<int16_t>(b * (1 << rs));
      }
    aacenc_ps_analyse(ps, lr, li, rr, ri, ls, rs);
    // The exponents go in and out by reference: the analysis brings both channels to a common one,
    // which the caller has to use afterwards.
    EXPECT_EQ(ls, rs);
    for (int b = 0; b < 20; ++b) {
      // An exponent missed in the delay lines or stored sums would scale one channel's energy by a
      // power of four and move the level index away from 3.
      EXPECT_EQ(ps.iid[static_cast<size_t>(b)], 3) << "frame " << f << " band " << b;
      EXPECT_EQ(ps.icc[static_cast<size_t>(b)], 0) << "frame " << f << " band " << b;
    }
  }
}
