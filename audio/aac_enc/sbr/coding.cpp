/*
 * Turns a frame's quantised envelope or noise values into deltas for Huffman coding, choosing per
 * envelope between steps along frequency and steps against the envelope before. The coder state
 * keeps the values a decoder would rebuild, at high band resolution, and carries them from one
 * call to the next. Open the state and then set its resolution before coding any values. The
 * payload writer has to pick its books with the same arguments as were used here.
 */
#include <algorithm>
#include <cstdlib>

#include "aac_enc/sbr.h"
#include "aac_enc/sbr_books.h"

namespace aacenc {

sbr_book sbr_env_book(int amp_res, bool time, bool balance) {
  if (amp_res == 0) {
    if (balance) return time ? sbr_book::of(sbr_books[SBR_BOOK_T_BAL15]) : sbr_book::of(sbr_books[SBR_BOOK_F_BAL15]);
    return time ? sbr_book::of(sbr_books[SBR_BOOK_T_ENV15]) : sbr_book::of(sbr_books[SBR_BOOK_F_ENV15]);
  }
  if (balance) return time ? sbr_book::of(sbr_books[SBR_BOOK_T_BAL30]) : sbr_book::of(sbr_books[SBR_BOOK_F_BAL30]);
  return time ? sbr_book::of(sbr_books[SBR_BOOK_T_ENV30]) : sbr_book::of(sbr_books[SBR_BOOK_F_ENV30]);
}

sbr_book sbr_noise_book(bool time, bool balance) {
  if (balance) return time ? sbr_book::of(sbr_books[SBR_BOOK_T_NOISE_BAL30]) : sbr_book::of(sbr_books[SBR_BOOK_F_BAL30]);
  return time ? sbr_book::of(sbr_books[SBR_BOOK_T_NOISE30]) : sbr_book::of(sbr_books[SBR_BOOK_F_ENV30]);
}

int aacenc_sbr_code_open(aacenc_sbr_code_env_t& s, int n_low, int n_high, int df_first_env, int df_edge_1st,
                         int df_edge_incr) {
  s = aacenc_sbr_code_env_t{};
  // Number of low-resolution bands that equal one high-resolution band; the rest cover two. With 7
  // high and 4 low bands it is 1: low band 0 is high band 0, low band 1 is high bands 1 and 2.
  s.offset = 2 * n_low - n_high;
  s.n_low = n_low;
  s.n_high = n_high;
  s.df_first_env = df_first_env;
  s.df_edge_1st = df_edge_1st;
  s.df_edge_incr = df_edge_incr;
  s.start_bits = 7;
  s.lav = 60;
  return 0;
}

int aacenc_sbr_code_set_res(aacenc_sbr_code_env_t& env, aacenc_sbr_code_env_t& noise, int amp_res) {
  if (amp_res != 0 && amp_res != 1) return 1;
  env.start_bits = amp_res ? 6 : 7;
  env.lav = amp_res ? 31 : 60;
  noise.start_bits = 5;
  noise.lav = 31;
  return 0;
}

namespace {

// The high-resolution entry a low-resolution band reads, and the entries it writes.
int low_to_high(const aacenc_sbr_code_env_t& s, int k) { return k < s.offset ? k : 2 * k - s.offset; }

}  // namespace

void aacenc_sbr_code_values(int32_t* values, const uint8_t* res, aacenc_sbr_code_env_t& s, int32_t* df, int count,
                            bool noise, bool header_active, int amp_res, bool balance) {
  const sbr_book fb = noise ? sbr_noise_book(false, balance) : sbr_env_book(amp_res, false, balance);
  const sbr_book tb = noise ? sbr_noise_book(true, balance) : sbr_env_book(amp_res, true, balance);
  const int lav = fb.lav;
  // Halved balance values need one bit less than levels. The envelope writer repeats this choice,
  // so change both together.
  const int start_bits = balance && !noise ? (amp_res ? 5 : 6) : s.start_bits;
  const int32_t vmax = (1 << start_bits) - 1;
  // Clearing valid forces the first envelope into the frequency direction. It is set again after
  // that envelope, so the later ones may still use time.
  if (header_active || !s.df_first_env) s.valid = 0;
  int32_t* v = values;
  // Balance values go out halved; the decoder doubles them.
  if (balance) {
    int total = 0;
    for (int e = 0; e < count; ++e) total += noise || res[e] ? s.n_high : s.n_low;
    for (int i = 0; i < total; ++i) v[i] >>= 1;
  }
  for (int e = 0; e < count; ++e) {
    const bool high = noise || res[e];
    const int n = noise ? s.n_high : high ? s.n_high : s.n_low;
    std::array<int32_t, kSbrMaxHiBands> fd{}, td{}, fdec{}, tdec{};
    // Frequency direction.
    int fcost = start_bits;
    int32_t prev = std::clamp(v[0], 0, vmax);
    fd[0] = prev;
    fdec[0] = prev;
    for (int k = 1; k < n; ++k) {
      // prev follows the clipped deltas, so the next step makes up for a clipped one: with lav 31,
      // the values 10, 50, 50 code as 10, 31, 9.
      const int32_t d = std::clamp(v[k] - prev, -lav, lav);
      fcost += fb.length(static_cast<size_t>(d + lav));
      fd[static_cast<size_t>(k)] = d;
      prev += d;
      fdec[static_cast<size_t>(k)] = prev;
    }
    // Time direction.
    int tcost = 1 << 30;
    if (s.valid) {
      tcost = 0;
      for (int k = 0; k < n; ++k) {
        const int32_t ref = s.prev[static_cast<size_t>(noise || high ? k : low_to_high(s, k))];
        const int32_t d = std::clamp(v[k] - ref, -lav, lav);
        // A step beyond the book's range would rebuild a wrong value, so the penalty steers the
        // choice to frequency.
        if (std::abs(v[k] - ref) > lav) tcost += 10000;
        tcost += tb.length(static_cast<size_t>(d + lav));
        td[static_cast<size_t>(k)] = d;
        tdec[static_cast<size_t>(k)] = ref + d;
      }
    }
    bool time;
    // Ties go to frequency. For the first envelope the time cost is scaled by a Q15 factor that
    // grows with run: with both edge constants at 9830 it is 1.3 at run 0 and 1.6 at run 1.
    if (e > 0) time = s.valid && tcost < fcost;
    else time = s.valid && ((int64_t{tcost} * (32768 + s.df_edge_1st + int64_t{s.df_edge_incr} * s.run)) >> 15) < fcost;
    df[e] = time ? 1 : 0;
    const auto& dec = time ? tdec : fdec;
    const auto& out = time ? td : fd;
    for (int k = 0; k < n; ++k) v[k] = out[static_cast<size_t>(k)];
    // The decoder's view of this envelope, kept at high resolution.
    if (noise || high) {
      for (int k = 0; k < n; ++k) s.prev[static_cast<size_t>(k)] = dec[static_cast<size_t>(k)];
    } else {
      for (int k = 0; k < n; ++k) {
        if (k < s.offset) {
          s.prev[static_cast<size_t>(k)] = dec[static_cast<size_t>(k)];
        } else {
          // Both high-resolution bands under a low one get its value, so the next envelope can use
          // either resolution. The last low band ends at n_high - 1.
          s.prev[static_cast<size_t>(2 * k - s.offset)] = dec[static_cast<size_t>(k)];
          if (2 * k - s.offset + 1 < kSbrMaxHiBands) s.prev[static_cast<size_t>(2 * k - s.offset + 1)] = dec[static_cast<size_t>(k)];
        }
      }
    }
    s.valid = 1;
    v += n;
  }
}

}  // namespace aacenc
