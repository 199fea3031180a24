// SBR QMF synthesis kernels: the bands below and above kx arrive at exponents of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "sbr/sbr_internal.h"

namespace {

struct kernel_case {
  int set;    // 1 complex, 0 real-valued
  int bands;  // 64, or 32 in the down-sampled bank
};

// One slot whose true values are multiples of 2^4 below 2^20, so that any region exponent from
// -4 to 5 holds them exactly.
void make_slot(uint32_t seed, int32_t* re, int32_t* im) {
  for (int k = 0; k < 64; ++k) {
    seed = seed * 1664525u + 1013904223u;
    re[k] = static_cast<int32_t>(seed) >> 12 & ~15;
    seed = seed * 1664525u + 1013904223u;
    im[k] = static_cast<int32_t>(seed) >> 12 & ~15;
  }
}

int32_t at_exponent(int32_t v, int e) { return e >= 0 ? v * (1 << e) : v >> -e; }

}  // namespace

// The same slot through the kernel once with every band at the synthesis exponent and once with
// the low and high bands stored at other exponents (each region's shift telling the kernel how
// to take it back): the outputs agree to the bits the lower stored precision costs (about 2^-13
// of the peak with a region four bits down), where one band of a region off by a factor of two
// would miss by some 2^-7. Shifts equal in both regions, apart, of either sign, and a border at
// each end of the band range; slots whose bands from some top band on are zero, as above the SBR
// range, on either side of the middle band.
TEST(SbrQmf, KernelBandShiftsScaleTheirRegions) {
  const kernel_case cases[] = {{1, 64}, {0, 64}, {1, 32}, {0, 32}};
  const int exps[][2] = {{0, 0}, {3, 3}, {-4, -4}, {5, -2}, {-2, 5}, {-4, 0}, {0, 4}};
  for (const kernel_case& c : cases) {
    aacdec_sbr_install_routines(c.set);
    const auto kernel = aacdec_sbr_routines.syn_kernel;
    for (int kx : {1, 20, 31, c.bands}) {
      for (const auto& [seed, top] : {std::pair{1u, 64}, {99u, 64}, {5u, 47}, {6u, 33}, {7u, 32}, {8u, 9}, {9u, 0}}) {
        int32_t re[64], im[64];
        make_slot(seed, re, im);
        std::fill(re + top, re + 64, 0);
        std::fill(im + top, im + 64, 0);
        int32_t want[128], got[128];
        kernel(re, im, c.bands, kx, 0, 0, want);
        int32_t peak = 1;
        for (int n = 0; n < 2 * c.bands; ++n) peak = std::max(peak, std::abs(want[n]));
        ASSERT_LT(peak, INT32_MAX / 4);  // far from saturation
        for (const auto& e : exps) {
          int32_t sre[64], sim[64];
          for (int k = 0; k < 64; ++k) {
            const int x = k < kx ? e[0] : e[1];
            sre[k] = at_exponent(re[k], x);
            sim[k] = at_exponent(im[k], x);
          }
          kernel(sre, sim, c.bands, kx, -e[0], -e[1], got);
          int32_t err = 0;
          for (int n = 0; n < 2 * c.bands; ++n) err = std::max(err, std::abs(got[n] - want[n]));
          EXPECT_LE(err, peak >> 11) << "set " << c.set << " bands " << c.bands << " kx " << kx << " top " << top << " exponents "
                                    << e[0] << " " << e[1];
        }
      }
    }
  }
  aacdec_sbr_install_routines(1);
}
