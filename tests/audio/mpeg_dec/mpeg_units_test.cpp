// Units of the Layer I/II requantiser and the synthesis filterbank against the values they are
// built on, and the filterbank against the standard's synthesis formula in double.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "internal.h"
#include "audio/mpeg_dec.h"

namespace {

// D[i] of the standard's synthesis window, from the project's copy of the table.
std::vector<double> window_d() {
  std::ifstream f(std::string(MPEG_DATA_DIR) + "/synthesis_window_d512.tsv");
  std::string line;
  std::getline(f, line);
  std::vector<double> d;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    int i;
    long v;
    s >> i >> v;
    d.push_back(double(v) / 65536.0);
  }
  return d;
}

// The standard's synthesis of one channel in double, block by block.
struct RefSynth {
  std::vector<double> d = window_d();
  double v[1024] = {};
  void block(const double* s, double* out) {
    for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
    for (int i = 0; i < 64; ++i) {
      double acc = 0;
      for (int k = 0; k < 32; ++k) acc += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * s[k];
      v[i] = acc;
    }
    double u[512];
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 32; ++j) {
        u[i * 64 + j] = v[i * 128 + j];
        u[i * 64 + 32 + j] = v[i * 128 + 96 + j];
      }
    for (int j = 0; j < 32; ++j) {
      double acc = 0;
      for (int i = 0; i < 16; ++i) acc += u[j + 32 * i] * d[size_t(j + 32 * i)];
      out[j] = acc;
    }
  }
};

int16_t pcm_of(double x) { return int16_t(std::clamp(std::floor(x * 32768.0), -32768.0, 32767.0)); }

}  // namespace

TEST(MpegUnits, RequantisationValues) {
  mpeg_dec_setup();
  using mpegdec::kProduct;
  EXPECT_EQ(kProduct[2 * 64 + 0], 1431655765);
  EXPECT_EQ(kProduct[2 * 64 + 3], 715827882);
  EXPECT_EQ(kProduct[16 * 64 + 3], 32768);
  EXPECT_EQ(kProduct[26 * 64 + 0], 1908874353);
  EXPECT_EQ(kProduct[5 * 64 + 63], 0);
  // A 3-level grouped sample of level +1 (codeword 2: first sample at the top level) and a Layer I
  // 2-bit sample of level +1 (sample 2, allocation 1), both at scale-factor index 3.
  const auto& rows = mpegdec::g.group3[2];
  EXPECT_EQ(rows[0], 2);
  EXPECT_EQ(rows[1], 1);  // the second and third samples of codeword 2 are at the lowest level
  EXPECT_EQ(mpegdec::requant12(1, rows[0], 3), 357913941);
  EXPECT_EQ(mpegdec::requant12(2 + 1 - (1 << 1), 1 + 1, 3), 357913941);
  // Grouping tables: codeword v splits as v mod n, (v / n) mod n, v / n^2.
  EXPECT_EQ(mpegdec::g.group5[8][0], 19);   // 8 = 3 + 5 * 1 + 25 * 0: levels 3, 1, 0
  EXPECT_EQ(mpegdec::g.group5[8][1], 18);
  EXPECT_EQ(mpegdec::g.group5[8][2], 17);
  EXPECT_EQ(mpegdec::g.group9[728][2], 26);  // 728 = 9^3 - 1: the top level three times
  EXPECT_EQ(mpegdec::g.group9[729][0], 0);   // past the last codeword: level rows of 0
  // Products beyond 1.0 (scale factors above 1.0, the forbidden top level) keep their value.
  EXPECT_EQ(mpegdec::requant12(2, 2, 0), 1431655765);  // 2 x 2/3 x 2.0
  EXPECT_NEAR(mpegdec::requant12(-32767, 16, 0), -32767.0 * 4 / 65535 * (1 << 29), 1.0);
  EXPECT_NEAR(mpegdec::requant12(32767, 16, 1),
              32767.0 * 4 / 65535 * std::pow(2.0, -1.0 / 3) * (1 << 29), 1.0);
  EXPECT_EQ(mpegdec::kWindow[0], 0);
  int32_t mx = 0;
  for (int32_t w : mpegdec::kWindow) mx = std::max(mx, std::abs(w));
  EXPECT_EQ(mx, 1229422592);
  EXPECT_EQ(mpegdec::kDctFactor[0], 67189797);
  // The IMDCT windows' taps stay below 2^26, which keeps the windowed values inside 32 bits.
  for (int32_t w : mpegdec::kImdctWin) EXPECT_LT(std::abs(w), 1 << 26);
}

TEST(MpegUnits, SynthesisSilenceSaturationMonoCounter) {
  mpegdec_synth_state st{};
  st.bo = 1;
  int16_t out[64 * 20];
  const int32_t zero[32] = {};
  uint32_t counter = 0;
  for (int b = 0; b < 20; ++b) {
    uint32_t c0 = counter;
    mpeg_dec_synth(st, std::span<const int32_t, 32>(zero, 32), 0, out, c0);
    EXPECT_EQ(mpeg_dec_synth(st, std::span<const int32_t, 32>(zero, 32), 1, out, counter), 0);
  }
  EXPECT_EQ(counter, 20u * 128);
  for (int16_t v : out) EXPECT_EQ(v, 0);

  // Full-scale sub-band samples: the output saturates without wrapping, as the formula says.
  for (int sb : {0, 1, 7, 31, -1}) {
    mpegdec_synth_state s2{};
    s2.bo = 1;
    RefSynth ref;
    for (int b = 0; b < 24; ++b) {
      int32_t band[32] = {};
      double dband[32] = {};
      for (int k = 0; k < 32; ++k)
        if (sb < 0 || k == sb) {
          band[k] = (b / 3) % 2 ? -(1 << 29) : (1 << 29) - 1;
          dband[k] = band[k] / double(1 << 29);
        }
      int16_t o[64];
      uint32_t c = 0;
      mpeg_dec_synth_mono(s2, std::span<const int32_t, 32>(band, 32), o, c);
      EXPECT_EQ(c, 128u);
      double r[32];
      ref.block(dband, r);
      for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(o[2 * j], o[2 * j + 1]);
        if (sb >= 0) EXPECT_NEAR(o[2 * j], pcm_of(r[j]), 2) << sb << " " << b << " " << j;
        else if (std::abs(r[j]) > 1.5) { EXPECT_EQ(o[2 * j] < 0, r[j] < 0) << b << " " << j; }
      }
    }
  }
}

TEST(MpegUnits, SynthesisAgainstTheFormula) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int32_t> val(-(1 << 29) / 6, (1 << 29) / 6);
  mpegdec_synth_state st{};
  st.bo = 1;
  RefSynth ref[2];
  int worst = 0;
  for (int b = 0; b < 200; ++b) {
    int32_t band[2][32];
    double dband[2][32];
    for (int ch = 0; ch < 2; ++ch)
      for (int k = 0; k < 32; ++k) {
        band[ch][k] = (rng() % 4 == 0) ? 0 : val(rng);
        dband[ch][k] = band[ch][k] / double(1 << 29);
      }
    int16_t o[64];
    uint32_t counter = 0, c0 = 0;
    mpeg_dec_synth(st, std::span<const int32_t, 32>(band[0], 32), 0, o, c0);
    mpeg_dec_synth(st, std::span<const int32_t, 32>(band[1], 32), 1, o, counter);
    for (int ch = 0; ch < 2; ++ch) {
      double r[32];
      ref[ch].block(dband[ch], r);
      for (int j = 0; j < 32; ++j) worst = std::max(worst, std::abs(o[2 * j + ch] - pcm_of(r[j])));
    }
  }
  EXPECT_LE(worst, 2);
}
