// What the speaker played against a reference decode: where the reference starts in it and how
// far a lossy decode is from it.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace audcmp {

// Where `want` begins in `got` (interleaved stereo; the speaker's silence before the first block
// skipped): the first frame from which `len` samples match within `tol`, or got.size(). A steady
// tone matches itself a whole number of periods away: a lossy decode of one, close to periodic,
// needs a match longer than its blocks.
inline size_t start_of(const std::vector<int16_t>& got, const std::vector<int16_t>& want, int tol,
                       size_t from = 0, size_t len = 64) {
  if (want.size() < len) return got.size();
  for (size_t at = from; at + len < got.size(); at += 2) {
    bool ok = true;
    for (size_t i = 0; i < len && ok; ++i) ok = std::abs(got[at + i] - want[i]) <= tol;
    if (ok) return at;
  }
  return got.size();
}

// The largest difference between `want` and `got` from `at` on (the whole of `want` must lie in
// `got`, else INT_MAX).
inline int worst_from(const std::vector<int16_t>& got, size_t at,
                      const std::vector<int16_t>& want) {
  if (at + want.size() > got.size()) return 1 << 30;
  int worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[at + i] - want[i]));
  return worst;
}

// The signal-to-noise ratio of `got` against `ref` (left channel, the second from 0.5 s on) at the
// lag that matches them best.
inline double snr_db(const std::vector<int16_t>& got, const std::vector<int16_t>& ref) {
  const size_t n = 48000, from = 24000;
  double best = -1e9;
  for (long lag = -4096; lag <= 4096; ++lag) {
    double sig = 0, err = 0;
    bool inside = true;
    for (size_t i = from; i < from + n && inside; i += 1) {
      const long g = static_cast<long>(i) + lag;
      if (2 * i >= ref.size() || g < 0 || 2 * static_cast<size_t>(g) >= got.size()) {
        inside = false;
        break;
      }
      const double r = ref[2 * i], d = r - got[2 * g];
      sig += r * r;
      err += d * d;
      if (err > sig) break;
    }
    if (inside && sig > 0 && err < sig)
      best = std::max(best, 10 * std::log10(sig / std::max(err, 1.0)));
  }
  return best;
}

}  // namespace audcmp
