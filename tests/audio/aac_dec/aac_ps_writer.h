// ps_data() written by hand over the shared Huffman books, for the parametric-stereo tests.
#pragma once

#include <algorithm>
#include <vector>

#include "aacdec_driver.h"
#include "audio/sbr_tables.h"

namespace aactest {

inline void put_ps_code(bit_writer& w, const sbr_huff_book& b, int v) {
  const aac_huff_code c = b.codes[static_cast<size_t>(v + b.lav)];
  w.put(c.code, c.length);
}

struct ps_frame {
  int iid_mode = -1;  // -1: IID disabled
  int icc_mode = -1;
  bool variable = false;
  std::vector<int> borders;  // variable class: coded borders (1..32)
  int fixed_env = 1;         // fixed class: 2-bit code of {0, 1, 2, 4}
  std::vector<std::vector<int>> iid, icc;  // per envelope, frequency deltas
  std::vector<bool> iid_dt, icc_dt;
  int ext_bytes = -1;  // -1: no extension
};

inline bit_writer write_ps(const ps_frame& f) {
  bit_writer w;
  w.put(1, 1);
  w.put(f.iid_mode >= 0, 1);
  if (f.iid_mode >= 0) w.put(static_cast<uint32_t>(f.iid_mode), 3);
  w.put(f.icc_mode >= 0, 1);
  if (f.icc_mode >= 0) w.put(static_cast<uint32_t>(f.icc_mode), 3);
  w.put(f.ext_bytes >= 0, 1);
  w.put(f.variable, 1);
  if (f.variable) {
    w.put(static_cast<uint32_t>(f.borders.size() - 1), 2);
    for (int b : f.borders) w.put(static_cast<uint32_t>(b - 1), 5);
  } else {
    w.put(static_cast<uint32_t>(f.fixed_env), 2);
  }
  const bool fine = f.iid_mode >= 3 && f.iid_mode <= 5;
  // All envelopes' IID data, then all envelopes' ICC data.
  for (size_t e = 0; e < f.iid.size() && f.iid_mode >= 0; ++e) {
    const bool dt = e < f.iid_dt.size() && f.iid_dt[e];
    w.put(dt, 1);
    const sbr_huff_book& bk = fine ? (dt ? ps_iid_fine_dt : ps_iid_fine_df) : (dt ? ps_iid_dt : ps_iid_df);
    for (int v : f.iid[e]) put_ps_code(w, bk, v);
  }
  for (size_t e = 0; e < f.icc.size() && f.icc_mode >= 0; ++e) {
    const bool dt = e < f.icc_dt.size() && f.icc_dt[e];
    w.put(dt, 1);
    for (int v : f.icc[e]) put_ps_code(w, dt ? ps_icc_dt : ps_icc_df, v);
  }
  if (f.ext_bytes >= 0) {
    w.put(static_cast<uint32_t>(std::min(f.ext_bytes, 15)), 4);
    if (f.ext_bytes >= 15) w.put(static_cast<uint32_t>(f.ext_bytes - 15), 8);
    for (int i = 0; i < f.ext_bytes; ++i) w.put(0xA5, 8);
  }
  return w;
}


}  // namespace aactest
