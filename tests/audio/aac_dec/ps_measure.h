// The parametric-stereo tests' measures of a decoded stereo signal: the lag at which a reference
// decode matches ours, and per PS band the level difference, coherence and each channel's energy.
// Test code only, built optimised and without the sanitizers (cardv_test_helpers()).
#pragma once
#include <cstddef>
#include <vector>

namespace pstest {

// Interleaved stereo as doubles.
using stereo = std::vector<double>;

// The lag (in samples, within +-max_lag) at which b best matches a, on the sum of both channels.
long best_lag(const stereo& a, const stereo& b, long max_lag);

// Per band (QMF band ranges at the output rate) the left/right level difference in dB, the
// inter-channel coherence and each channel's energy in dB, from 1024-point STFTs.
struct band_stats {
  std::vector<double> ild, coh, el, er;
};
// QMF band edges of the measured bands: parameter bands of the 20-band grid (the lowest ones
// merged, where 1024-point bins are too coarse to split them).
inline const std::vector<int> kEdges = {1, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 48};

band_stats stats(const stereo& x, size_t from, size_t count, int rate);

}  // namespace pstest
