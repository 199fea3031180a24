#include <algorithm>

#include "aac_enc/sbr.h"

namespace aacenc {

int aacenc_ps_open(aacenc_ps_t& ps, int flags) {
  ps = aacenc_ps_t{};
  ps.flags = flags;
  ps.band_mode = (flags & kPsTenBands) ? 0 : 1;
  ps.n_bands = ps.band_mode ? 20 : 10;
  aacenc_sbr_bitbuf_init(ps.bw, ps.buf.data(), static_cast<int>(ps.buf.size()));
  return 0;
}

namespace {

void shift_matrix(qmf_matrix& m, int s) {
  if (s <= 0) return;
  for (auto& row : m)
    for (int16_t& v : row) v = static_cast<int16_t>(s >= 16 ? (v < 0 ? -1 : 0) : v >> s);
}

}  // namespace

void aacenc_ps_analyse(aacenc_ps_t& ps, qmf_matrix& lr, qmf_matrix& li, qmf_matrix& rr, qmf_matrix& ri,
                       int32_t& l_scale, int32_t& r_scale) {
  const int32_t f = std::min(l_scale, r_scale);
  shift_matrix(lr, l_scale - f);
  shift_matrix(li, l_scale - f);
  shift_matrix(rr, r_scale - f);
  shift_matrix(ri, r_scale - f);
  l_scale = r_scale = f;
  ps.delay_scale = f;
}

int aacenc_ps_write(aacenc_ps_t& ps, int) {
  ps.bits = 0;
  return 0;
}

}  // namespace aacenc
