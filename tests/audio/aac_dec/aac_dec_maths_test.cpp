// Maths, small FFT, IMDCT and windowing against double references and the worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../../../audio/aac_dec/aacdec_internal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The standard's IMDCT: 2N outputs of N lines, normalised by 2 / (2N). The cosine's argument is
// pi m / (2 N2) with the integer m = (2 i + 2 n0)(2 k + 1), so one table of 4 N2 values serves.
std::vector<double> imdct_ref(const std::vector<double>& X) {
  int n = static_cast<int>(X.size());
  int N2 = 2 * n;
  static std::vector<double> tables[2];
  // Slot 0 serves n = 1024 and slot 1 any other length, filled on first use. Just one other
  // length, here 128, may be used in a process: a third would read the cosines of the wrong size.
  std::vector<double>& cosv = tables[n == 1024 ? 0 : 1];
  if (cosv.empty())
    for (int m = 0; m < 4 * N2; ++m) cosv.push_back(std::cos(kPi * m / (2.0 * N2)));
  std::vector<double> z(N2);
  for (int i = 0; i < N2; ++i) {
    // a is 2 i + 2 n0 with n0 = (N2 / 2 + 1) / 2, which keeps the argument an integer. The
    // remainder by 4 N2 below is exact, since the cosine repeats after 2 pi.
    long a = 2L * i + N2 / 2 + 1;
    double s = 0;
    for (int k = 0; k < n; ++k) s += X[k] * cosv[static_cast<size_t>((a * (2L * k + 1)) % (4L * N2))];
    z[i] = 2.0 / N2 * s;
  }
  return z;
}

double snr_db(const std::vector<double>& ref, const std::vector<double>& got) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    sig += ref[i] * ref[i];
    err += (ref[i] - got[i]) * (ref[i] - got[i]);
  }
  // An exact match has err = 0; the tiny divisor then gives a huge finite ratio instead of a
  // division by zero.
  return 10 * std::log10(sig / (err > 0 ? err : 1e-300));
}

// Output samples of one transform as the standard's samples, from the scaled values y.
std::vector<double> unfold(const int32_t* y, int n) {
  // The 2n samples hold n independent values: the first half is odd about its middle, the second
  // half even. With n = 1024, y[512] gives z[0] and, negated, z[1023]; y[511] negated gives both
  // z[1024] and z[2047].
  std::vector<double> z(2 * n);
  for (int k = 0; k < n / 2; ++k) {
    z[k] = y[n / 2 + k] / 32768.0;
    z[n - 1 - k] = -z[k];
    z[n + k] = z[2 * n - 1 - k] = -y[n / 2 - 1 - k] / 32768.0;
  }
  return z;
}

// A channel record with its own arrays, laid out as in the work area.
struct test_channel {
  alignas(8) uint8_t area[0x3C4 + 0x290 + 4096 + 256];
  aacdec_channel* ch;
  test_channel() {
    std::memset(area, 0, sizeof area);
    ch = reinterpret_cast<aacdec_channel*>(area);
    // Offsets are in bytes from the start of the record. The 0x290 bytes after it hold 16 of
    // window exponents, 256 each of band exponents and scalefactors, and 128 of codebooks; the
    // spectrum and the mask follow.
    int32_t a = 0x3C4;
    ch->off_window_exponent = a;
    ch->off_band_exponent = a + 16;
    ch->off_scalefactor = a + 16 + 256;
    ch->off_codebook = a + 16 + 512;
    ch->off_spectrum = a + 0x290 + 4;  // 4-byte alignment
    ch->off_ms_mask = a + 0x290 + 4 + 4096;
    ch->off_pair_flags = ch->off_ms_mask + 0x42;
    ch->off_noise_seed = ch->off_pair_flags + 16;
  }
};

TEST(AacDecImdct, LongAndShortAgainstDoubleAtManyExponents) {
  std::mt19937 rng(7);
  for (int n : {1024, 128}) {
    for (int amp_bits : {24, 28, 30}) {
      // Aligned spectra keep their largest band at full scale; the window exponent varies.
      std::vector<int32_t> x(n);
      std::vector<double> X(n);
      std::uniform_int_distribution<int32_t> dist(-(1 << amp_bits), (1 << amp_bits));
      for (int k = 0; k < n; ++k) {
        x[k] = dist(rng);
        // The reference input is saved first, because the transform overwrites x in place.
        X[k] = x[k];
      }
      int e = n == 1024 ? aacdec_imdct_long(x.data()) : aacdec_imdct_short(x.data());
      // The transform's exponent e: values x 2^e are the standard's IMDCT x N... compare shapes.
      std::vector<double> ref = imdct_ref(X);
      std::vector<double> got = unfold(x.data(), n);
      // Scale: a line of value v at window exponent W = 31 gives time samples in the standard's
      // units x 2^15 after the shift W + e - 26 (long) or - 23 (short).
      int shift = 31 + e - (n == 1024 ? 26 : 23);
      // The two factors of 32768 cancel, so the net gain is 2^shift: e + 5 for the long transform,
      // e + 8 for the short one.
      for (double& g : got) g = g * 32768.0 * std::ldexp(1.0, shift) / 32768.0;
      double s = snr_db(ref, got);
      EXPECT_GT(s, 90.0) << "n " << n << " amplitude bits " << amp_bits << " exp " << e;
    }
  }
}

}  // namespace

namespace {

// ---- fixed-point routines -------------------------------------------------------------------------
TEST(AacDecMaths, NormHeadroomAndShift) {
  // norm counts the left shifts that keep the sign: 0x00010000 has bit 16 set and needs 14 to
  // reach bit 30. Zero is a special case that returns 0, not 31.
  EXPECT_EQ(aacdec_norm(0), 0);
  EXPECT_EQ(aacdec_norm(-1), 31);
  EXPECT_EQ(aacdec_norm(0x40000000), 0);
  EXPECT_EQ(aacdec_norm(0x00010000), 14);
  EXPECT_EQ(aacdec_norm(INT32_MIN), 0);
  int32_t zero[4] = {};
  EXPECT_EQ(aacdec_headroom(zero, 4), 31);
  int32_t a[3] = {0, 0x100, -0x1000};
  // The array's headroom is that of its largest magnitude: -0x1000 allows 19 shifts and 0x100
  // allows 22, so the answer is 19. The zero entry does not pull it down to norm(0) = 0.
  EXPECT_EQ(aacdec_headroom(a, 3), 19);
  aacdec_shift_array(a, 3, 4);
  EXPECT_EQ(a[1], 0x1000);
  // Negative counts shift right: -0x1000 became -0x10000 with the shift of 4, and 8 back gives
  // -0x100.
  aacdec_shift_array(a, 3, -8);
  EXPECT_EQ(a[2], -0x100);
}

TEST(AacDecMaths, DivisionAndRootsAgainstDouble) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> dist(1, INT32_MAX);
  for (int i = 0; i < 2000; ++i) {
    int32_t x = dist(rng), y = dist(rng);
    // The quotient is a fraction with 31 bits after the point, so it has to stay below 1: the
    // smaller value goes on top and equal values are skipped.
    if (x > y) std::swap(x, y);
    if (x == y) continue;
    double want = static_cast<double>(x) / y;
    EXPECT_NEAR(aacdec_div(x, y) / 2147483648.0, want, 0.006) << x << " / " << y;
    double r = std::sqrt(y / 2147483648.0);
    EXPECT_NEAR(aacdec_isqrt(y, 32) / 2147483648.0, r, 1e-8);
    // Mantissa-exponent values: (m / 2^31) x 2^e.
    auto val = [](aacdec_me v) { return std::ldexp(v.m, v.e - 31); };
    aacdec_me q = aacdec_me_div(x, 3, y, -2);
    // The exponents subtract, 3 - (-2) = 5, hence the factor 32 on the plain quotient.
    EXPECT_NEAR(val(q) / (want * 32), 1.0, 0.006);
    aacdec_me s = aacdec_me_sqrt(y, i % 7);
    // i % 7 runs through even and odd exponents; an odd one cannot simply be halved by the root.
    EXPECT_NEAR(val(s) / std::sqrt(std::ldexp(y, i % 7 - 31)), 1.0, 0.004);
    aacdec_me sum = aacdec_me_add(x, 2, y, -1);
    // One mantissa step of the sum is worth 2^(e - 31), so the tolerance is four steps at the
    // result's own exponent.
    EXPECT_NEAR(val(sum), std::ldexp(x, 2 - 31) + std::ldexp(y, -1 - 31), std::ldexp(1.0, sum.e - 29));
  }
  // A negative radicand gives a zero mantissa with exponent -32, not an error.
  aacdec_me z = aacdec_me_sqrt(-5, 3);
  EXPECT_EQ(z.m, 0);
  EXPECT_EQ(z.e, -32);
  EXPECT_EQ(aacdec_recip_table[0], static_cast<int32_t>(std::lround(256.0 / 257 * 2147483648.0)));
  EXPECT_EQ(aacdec_root_table[255], 0x7FFFFFFF);
}

TEST(AacDecMaths, SmallFftAgainstDftAndWorkedCases) {
  for (int n : {8, 16, 32}) {
    std::vector<int32_t> x(2 * n, 0);
    x[0] = 1 << 30;
    aacdec_fft_small(x.data(), n, -1);
    for (int k = 0; k < n; ++k) {
      // The forward transform divides by n: an impulse of 2^30 gives 2^27 in each bin for n = 8.
      // The backward one below does not scale, so forward then backward restores the input.
      EXPECT_NEAR(x[2 * k], (1 << 30) / n, 2);
      EXPECT_NEAR(x[2 * k + 1], 0, 2);
    }
    std::fill(x.begin(), x.end(), 0);
    x[0] = 12345678;
    aacdec_fft_small(x.data(), n, 1);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(x[2 * k], 12345678, 2);
    // Random input: forward against a double DFT / n, then back.
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_int_distribution<int32_t> d(-(1 << 28), 1 << 28);
    std::vector<int32_t> in(2 * n);
    for (auto& v : in) v = d(rng);
    x = in;
    aacdec_fft_small(x.data(), n, -1);
    for (int k = 0; k < n; ++k) {
      double re = 0, im = 0;
      for (int t = 0; t < n; ++t) {
        double a = -2 * kPi * t * k / n;
        re += in[2 * t] * std::cos(a) - in[2 * t + 1] * std::sin(a);
        im += in[2 * t] * std::sin(a) + in[2 * t + 1] * std::cos(a);
      }
      EXPECT_NEAR(x[2 * k], re / n, 8);
      EXPECT_NEAR(x[2 * k + 1], im / n, 8);
    }
    aacdec_fft_small(x.data(), n, 1);
    // The backward sum adds up the rounding errors of n bins, so the tolerance grows with n.
    for (int t = 0; t < 2 * n; ++t) EXPECT_NEAR(x[t], in[t], 8 * n);
  }
}

TEST(AacDecMaths, WindowTables) {
  for (int n = 0; n < 1024; ++n) {
    EXPECT_NEAR(aacdec_sine_long[n], std::sin(kPi * (n + 0.5) / 2048) * 2147483648.0, 1.5);
    double a = aacdec_kbd_long[n] / 2147483648.0, b = aacdec_kbd_long[1023 - n] / 2147483648.0;
    // The overlap-add restores the signal only if the squares of a window value and its mirror
    // image add up to 1.
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-8);  // power complementary
  }
  for (int n = 0; n < 128; ++n) {
    double a = aacdec_kbd_short[n] / 2147483648.0, b = aacdec_kbd_short[127 - n] / 2147483648.0;
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-8);
  }
}

// ---- windowing and overlap-add against the standard's filterbank in double --------------------------
double win_long(int shape, int n) {
  // The tables hold the rising half; callers get the falling half by reading the index backwards,
  // as in 1023 - m.
  return (shape ? aacdec_kbd_long : aacdec_sine_long)[n] / 2147483648.0;
}
double win_short(int shape, int n) {
  return (shape ? aacdec_kbd_short : aacdec_sine_short)[n] / 2147483648.0;
}

// One frame of the standard's windowed IMDCT output (2048 samples).
std::vector<double> frame_ref(const std::vector<double>& X, int seq, int left, int right) {
  // left is the previous frame's shape and right the current one's: a frame rises with the shape
  // its predecessor fell with.
  std::vector<double> out(2048, 0.0);
  if (seq == EIGHT_SHORT_SEQUENCE) {
    for (int j = 0; j < 8; ++j) {
      std::vector<double> Xj(X.begin() + 128 * j, X.begin() + 128 * (j + 1));
      std::vector<double> z = imdct_ref(Xj);
      for (int m = 0; m < 256; ++m) {
        // Only the first short block rises with the previous frame's shape; the other seven follow
        // a block of this same frame.
        double w = m < 128 ? win_short(j == 0 ? left : right, m) : win_short(right, 255 - m);
        // Blocks of 256 start 128 apart, so neighbours overlap and must be added. They cover
        // samples 448 to 1599; the rest of the frame stays zero.
        out[448 + 128 * j + m] += z[m] * w;
      }
    }
    return out;
  }
  std::vector<double> z = imdct_ref(X);
  for (int n = 0; n < 2048; ++n) {
    double w;
    if (n < 1024) {
      // A stop window follows short blocks: 448 zeros, a short rise of 128 samples, then ones up
      // to the middle. The start window below is its mirror image.
      if (seq == LONG_STOP_SEQUENCE) w = n < 448 ? 0 : n < 576 ? win_short(left, n - 448) : 1;
      else w = win_long(left, n);
    } else {
      int m = n - 1024;
      if (seq == LONG_START_SEQUENCE) w = m < 448 ? 1 : m < 576 ? win_short(right, 127 - (m - 448)) : 0;
      else w = win_long(right, 1023 - m);
    }
    out[n] = z[n] * w;
  }
  return out;
}

struct fb_case {
  int seq[3], shape[3];
};

// Runs frames through the fixed-point filterbank and the double reference; returns the SNR of
// the last two frames' output.
double run_frames(const std::vector<std::pair<int, int>>& frames, std::mt19937& rng, bool zero_last = false) {
  static test_channel tc;
  // 512 values are enough for an overlap of 1024 samples, since the second half of a transform is
  // symmetric, as unfold shows.
  alignas(8) static int32_t overlap[512];
  aacdec_filterbank fb;
  aacdec_filterbank_init(&fb, overlap);
  std::uniform_int_distribution<int32_t> d(-(1 << 29), 1 << 29);
  std::vector<double> prev(2048, 0.0);
  int prev_shape = 0;
  std::vector<double> ref_all, got_all;
  for (size_t f = 0; f < frames.size(); ++f) {
    auto [seq, shape] = frames[f];
    aacdec_channel* ch = tc.ch;
    ch->ics.window_sequence = static_cast<uint8_t>(seq);
    ch->ics.window_shape = static_cast<uint8_t>(shape);
    std::vector<double> X(1024);
    const int W = 15;
    bool zero = zero_last && f + 1 == frames.size();
    for (int k = 0; k < 1024; ++k) {
      // The level halves every 128 lines, from 2^29 down to 2^22. In a short sequence k / 128 is
      // the window number, so each window is quieter than the one before.
      int32_t v = zero ? 0 : d(rng) >> (k / 128);  // a falling spectrum
      ch->spectrum()[k] = v;
      // A line v at window exponent W stands for v x 2^(W - 31): with W = 15, 2^29 is 8192.
      X[k] = std::ldexp(v, W - 31);
    }
    for (int w = 0; w < 8; ++w) ch->window_exponent()[w] = W;
    int32_t out[1024];
    if (seq == EIGHT_SHORT_SEQUENCE) aacdec_filterbank_short(&fb, ch, out, 1);
    else aacdec_filterbank_long(&fb, ch, out, 1);
    std::vector<double> cur = frame_ref(X, seq, prev_shape, shape);
    // Earlier frames are left out of the ratio: the first one's output also depends on what the
    // overlap store held at the start.
    if (f + 2 >= frames.size()) {
      for (int n = 0; n < 1024; ++n) {
        // The output is the first half of this frame plus the second half of the one before, so
        // prev has to be updated after this sum.
        ref_all.push_back(cur[n] + prev[1024 + n]);
        got_all.push_back(out[n] / 32768.0);
      }
    }
    prev = cur;
    prev_shape = shape;
  }
  return snr_db(ref_all, got_all);
}

TEST(AacDecFilterbank, EveryPairOfSequencesAndShapes) {
  std::mt19937 rng(11);
  for (int ps = 0; ps < 4; ++ps)
    for (int cs = 0; cs < 4; ++cs)
      for (int psh = 0; psh < 2; ++psh)
        for (int csh = 0; csh < 2; ++csh) {
          // The leading long sine frame gives every pair the same history. Both sides merely
          // overlap-add, so pairs that a valid stream does not contain, such as a long start
          // followed by a plain long window, still have a defined result.
          double s = run_frames({{0, 0}, {ps, psh}, {cs, csh}}, rng);
          EXPECT_GT(s, 80.0) << "previous " << ps << "/" << psh << " current " << cs << "/" << csh;
        }
}

TEST(AacDecFilterbank, ZeroInZeroOutAndTheTailEmptiesTheStore) {
  static test_channel tc;
  alignas(8) static int32_t overlap[512];
  aacdec_filterbank fb;
  aacdec_filterbank_init(&fb, overlap);
  int32_t out[1024];
  aacdec_filterbank_long(&fb, tc.ch, out, 1);
  for (int32_t v : out) ASSERT_EQ(v, 0);
  // One line, then a zero frame: the tail plays, then the store is empty.
  tc.ch->spectrum()[5] = 1 << 30;
  tc.ch->window_exponent()[0] = 15;
  aacdec_filterbank_long(&fb, tc.ch, out, 1);
  // 4096 bytes are the 1024 lines, so nothing of the previous frame's spectrum can feed the next
  // one.
  std::memset(tc.ch->spectrum(), 0, 4096);
  aacdec_filterbank_long(&fb, tc.ch, out, 1);
  int64_t tail = 0;
  // The sum is 64 bits wide because 1024 large 32-bit samples could overflow an int32_t.
  for (int32_t v : out) tail += std::abs(v);
  EXPECT_GT(tail, 0);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(overlap[i], 0);
  aacdec_filterbank_long(&fb, tc.ch, out, 1);
  for (int32_t v : out) ASSERT_EQ(v, 0);
}

TEST(AacDecFilterbank, AShapeChangeActsOneFrameLater) {
  std::mt19937 a(3), b(3);
  // Frames 2 and 3 differ only in frame 2's shape; frame 2's own output is the same.
  static test_channel tc;
  alignas(8) static int32_t ov1[512], ov2[512];
  aacdec_filterbank f1, f2;
  aacdec_filterbank_init(&f1, ov1);
  aacdec_filterbank_init(&f2, ov2);
  std::uniform_int_distribution<int32_t> d(-(1 << 28), 1 << 28);
  int32_t o1[1024], o2[1024];
  std::vector<int32_t> spec(1024);
  for (int frame = 0; frame < 3; ++frame) {
    for (auto& v : spec) v = d(a);
    for (int k = 0; k < 2; ++k) {
      aacdec_filterbank* fb = k ? &f2 : &f1;
      // Each filterbank gets a fresh copy of the same lines, so the shape stays the one difference
      // between the two runs.
      std::memcpy(tc.ch->spectrum(), spec.data(), 4096);
      tc.ch->window_exponent()[0] = 15;
      tc.ch->ics.window_sequence = 0;
      tc.ch->ics.window_shape = (k == 1 && frame == 1) ? 1 : 0;
      aacdec_filterbank_long(fb, tc.ch, k ? o2 : o1, 1);
    }
    // The shapes differ at index 1, but that frame still rises with the shape of frame 0. Its
    // falling half, added into frame 2, is the first to differ.
    if (frame < 2) EXPECT_EQ(std::memcmp(o1, o2, sizeof o1), 0) << frame;
    else EXPECT_NE(std::memcmp(o1, o2, sizeof o1), 0);
  }
  (void)b;
}

// ---- tools, worked cases ----------------------------------------------------------------------------
struct pair_fixture {
  alignas(8) uint8_t area[2 * 0x3C4 + 2 * 0x290 + 2 * 4096 + 0x200] = {};
  aacdec_channel* ch[2];
  pair_fixture() {
    for (int c = 0; c < 2; ++c) {
      ch[c] = reinterpret_cast<aacdec_channel*>(area + 0x3C4 * c);
      // The two records lie back to back, followed by both table blocks, both spectra and the
      // shared area. Each offset counts from its own record, so 0x3C4 * c is taken off again.
      int32_t base = 2 * 0x3C4 + 0x290 * c - 0x3C4 * c;
      ch[c]->off_window_exponent = base;
      ch[c]->off_band_exponent = base + 16;
      ch[c]->off_scalefactor = base + 16 + 256;
      ch[c]->off_codebook = base + 16 + 512;
      ch[c]->off_spectrum = 2 * 0x3C4 + 2 * 0x290 + 4096 * c - 0x3C4 * c;
      // With the record's own position added, both channels reach the same address: the pair
      // shares one mask, and with it the pair flags and the noise seed.
      ch[c]->off_ms_mask = 2 * 0x3C4 + 2 * 0x290 + 2 * 4096 - 0x3C4 * c;
      ch[c]->off_pair_flags = ch[c]->off_ms_mask + 0x42;
      ch[c]->off_noise_seed = ch[c]->off_pair_flags + 16;
      ch[c]->ics.sfi = 3;
      ch[c]->ics.num_swb = 49;
      ch[c]->ics.max_sfb = 2;
      ch[c]->ics.num_window_groups = 1;
      ch[c]->ics.window_group_length[0] = 1;
      ch[c]->common_window = 1;
    }
  }
};

TEST(AacDecTools, MsAlignsBandExponents) {
  pair_fixture p;
  p.ch[0]->band_exponent()[1] = 3;
  p.ch[1]->band_exponent()[1] = 1;
  p.ch[0]->codebook()[1] = p.ch[1]->codebook()[1] = 1;
  p.ch[0]->ms_mask()[0] = 1;
  p.ch[0]->ms_mask()[2] = 1;  // band 1, group 0
  for (int k = 4; k < 8; ++k) {
    p.ch[0]->spectrum()[k] = 0x40000000;
    p.ch[1]->spectrum()[k] = 0x40000000;
  }
  aacdec_ms_stereo(p.ch[0], p.ch[1]);
  // The larger exponent, 3, plus one bit of room for the sum gives 4. 0x40000000 moves right by 1
  // in the first channel and by 3 in the second, hence 0x20000000 and 0x08000000.
  EXPECT_EQ(p.ch[0]->band_exponent()[1], 4);
  EXPECT_EQ(p.ch[1]->band_exponent()[1], 4);
  EXPECT_EQ(p.ch[0]->spectrum()[4], 0x20000000 + 0x08000000);
  EXPECT_EQ(p.ch[1]->spectrum()[4], 0x20000000 - 0x08000000);
}

TEST(AacDecTools, IntensityPositionZeroCopiesTheFirstChannel) {
  pair_fixture p;
  p.ch[0]->common_window = p.ch[1]->common_window = 0;
  p.ch[1]->codebook()[0] = INTENSITY_HCB;
  p.ch[1]->scalefactor()[0] = -100;  // position 0
  p.ch[0]->band_exponent()[0] = 7;
  for (int k = 0; k < 4; ++k) p.ch[0]->spectrum()[k] = 0x40000000 - k * 1000;
  aacdec_intensity_stereo(p.ch[0], p.ch[1]);
  // One exponent step up and halved mantissas cancel, so the value equals the first channel's: a
  // gain of 1. The test lines are even, which makes the halving exact.
  EXPECT_EQ(p.ch[1]->band_exponent()[0], 8);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(p.ch[1]->spectrum()[k], p.ch[0]->spectrum()[k] / 2);
}

TEST(AacDecTools, TnsAddsTwoToTheWindowExponent) {
  pair_fixture p;
  p.ch[0]->band_exponent()[0] = 5;
  p.ch[0]->ics.window_sequence = 0;
  aacdec_align_long(p.ch[0]);
  EXPECT_EQ(p.ch[0]->window_exponent()[0], 5);
  p.ch[0]->tns_present = 1;
  aacdec_align_long(p.ch[0]);
  // 5 from the band plus 2: the lines get two bits of headroom for the gain of the TNS filter.
  EXPECT_EQ(p.ch[0]->window_exponent()[0], 7);
}

TEST(AacDecTools, NoiseGeneratorAndPairedNoise) {
  uint16_t seed = 0;
  int32_t line;
  aacdec_noise_fill(&line, 1, 0x08000000, 0, &seed);
  EXPECT_EQ(seed, 14975);
  aacdec_noise_fill(&line, 1, 0x08000000, 0, &seed);
  // The generator is seed x 1321 + 14975, kept to 16 bits: 0 gives 14975, which then gives
  // 19796950 mod 65536 = 5078.
  EXPECT_EQ(seed, static_cast<uint16_t>(14975 * 1321 + 14975));

  pair_fixture p;
  aacdec_noise_reset();
  for (int c = 0; c < 2; ++c) {
    p.ch[c]->codebook()[1] = NOISE_HCB;
    p.ch[c]->scalefactor()[1] = 40;
    p.ch[c]->noise_bands[0] = 2;
    p.ch[c]->ics.window_sequence = 0;
  }
  // On a band that is noise in both channels, the mask asks for the same noise in both instead of
  // M/S.
  p.ch[0]->ms_mask()[0] = 1;
  p.ch[0]->ms_mask()[2] = 1;
  aacdec_process_pair(p.ch[0], p.ch[1]);
  bool nonzero = false;
  for (int k = 4; k < 8; ++k) {
    EXPECT_EQ(p.ch[0]->spectrum()[k], p.ch[1]->spectrum()[k]);
    // Two silent channels would also compare equal, so some line has to be nonzero.
    nonzero |= p.ch[0]->spectrum()[k] != 0;
  }
  EXPECT_TRUE(nonzero);
  EXPECT_EQ(p.ch[0]->ms_mask()[2], 0);  // no M/S on the shared noise
}

TEST(AacDecTools, TnsFilterAgainstADoubleLatticeInBothDirections) {
  for (int dir : {1, -1}) {
    pair_fixture p;
    aacdec_channel* ch = p.ch[0];
    ch->ics.window_sequence = 0;
    ch->ics.max_sfb = 40;
    ch->tns_present = 1;
    ch->n_filt[0] = 1;
    aacdec_tns_filt& f = ch->tns_filter[0][0];
    // The range is the bands from 10 up to, but not including, 30, and lies below max_sfb = 40.
    f.start_band = 10;
    f.end_band = 30;
    f.direction = static_cast<int8_t>(dir);
    f.coef_bits = 4;
    f.order = 4;
    const int8_t coef[4] = {5, -3, 2, -1};
    std::memcpy(f.coef, coef, 4);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int32_t> d(-(1 << 24), 1 << 24);
    std::vector<double> x(1024);
    for (int k = 0; k < 1024; ++k) x[k] = ch->spectrum()[k] = d(rng);
    aacdec_tns_filter(ch);
    // Reference: parcor -> direct form by the step-up recursion, then the all-pole filter.
    double k4[4];
    // 4-bit coefficients run from -8 to 7, so 8 is added for the index: 5 reads entry 13 and -3
    // reads entry 5.
    for (int i = 0; i < 4; ++i) k4[i] = aacdec_tns_coef4[coef[i] + 8] / 2147483648.0;
    double a[5] = {1, 0, 0, 0, 0};
    for (int m = 1; m <= 4; ++m) {
      double b[5];
      // b holds the new values until the row is done, because a[i] and a[m - i] both need the old
      // ones. For m = 2, a[1] becomes k0 + k1 k0 and a[2] is k1.
      for (int i = 1; i < m; ++i) b[i] = a[i] + k4[m - 1] * a[m - i];
      for (int i = 1; i < m; ++i) a[i] = b[i];
      a[m] = k4[m - 1];
    }
    const uint16_t* off = aac_swb_long[3].offset.data();
    int start = off[10], end = off[30];
    // Starting from a copy of x makes the expected lines outside the filter's range equal to the
    // input.
    std::vector<double> y = x;
    std::vector<double> hist(4, 0.0);
    for (int i = 0; i < end - start; ++i) {
      // Direction -1 starts at the last line of the range and runs down; the history is then of
      // higher lines.
      int k = dir > 0 ? start + i : end - 1 - i;
      double v = x[k];
      for (int j = 1; j <= 4; ++j) v -= a[j] * hist[j - 1];
      for (int j = 3; j > 0; --j) hist[j] = hist[j - 1];
      // hist holds outputs, newest first, since the filter is recursive; the shift above must run
      // from the oldest entry down.
      hist[0] = v;
      y[k] = v;
    }
    std::vector<double> got(1024);
    for (int k = 0; k < 1024; ++k) got[k] = ch->spectrum()[k];
    EXPECT_GT(snr_db(y, got), 70.0) << dir;
    for (int k = 0; k < start; ++k) EXPECT_EQ(got[k], x[k]);
    // A filter above max_sfb changes nothing.
    std::vector<int32_t> before(ch->spectrum(), ch->spectrum() + 1024);
    f.start_band = 42;
    f.end_band = 49;
    // Band 42 is already past max_sfb = 40, so the range is empty and the spectrum must stay the
    // same bit for bit.
    aacdec_tns_filter(ch);
    EXPECT_EQ(std::memcmp(before.data(), ch->spectrum(), 4096), 0);
  }
}

}  // namespace
