// The picture scaler in memory (system command 0xB0000091). Nearest-neighbour by repeat tables:
// each source sample of an axis is written as many times as its table entry says (0 drops it),
// and the tables come from a short list of periods that spread the difference of the two extents
// over the source.
#include "mw/scale.h"

#include <array>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

struct ScaleState {
  std::array<int8_t, MW_SCALE_COLS> cols;
  std::array<int8_t, MW_SCALE_ROWS> rows;
  std::array<int8_t, MW_SCALE_PAIR_COLS> pairs;
  std::array<int32_t, MW_SCALE_PERIODS> periods;
};
ScaleState ss;

// The period list of one axis, ending with 0; false when it would not fit.
bool period_list(int32_t n, int32_t d, std::array<int32_t, MW_SCALE_PERIODS>& out) {
  size_t k = 0;
  auto put = [&](int32_t p) {
    if (k + 1 >= out.size()) return false;  // room for the ending 0
    out[k++] = p;
    return true;
  };
  // Each pass takes away at least half of what is left of d, so d never reaches 0.
  while (n % d != 0) {
    int32_t g = n;
    int32_t e = d < 0 ? -1 : 1;
    while (g >= std::abs(d)) {
      g /= 2;
      e *= 2;
    }
    if (!put(e)) return false;
    d = d < 0 ? d + g : d - g;
  }
  if (!put(n / d)) return false;
  out[k] = 0;
  return true;
}

bool axis(uint32_t n, uint32_t big_n, std::span<int8_t> tab) {
  if (tab.empty()) return true;
  if (n > tab.size()) return false;
  for (uint32_t i = 0; i < n; ++i) tab[i] = 1;
  if (n == big_n || n == 0) return true;
  const auto sn = static_cast<int32_t>(n);
  if (!period_list(sn, static_cast<int32_t>(big_n) - sn, ss.periods)) return false;
  for (size_t k = 0; ss.periods[k] != 0; ++k) {
    const int32_t p = ss.periods[k];
    const int32_t step = std::abs(p);
    for (int32_t i = 0; i < sn; i += step) {
      if (p > 0) {
        ++tab[static_cast<size_t>(i)];
        continue;
      }
      for (int32_t j = i; j < sn; ++j) {
        if (tab[static_cast<size_t>(j)] != 0) {
          --tab[static_cast<size_t>(j)];
          break;
        }
      }
    }
  }
  return true;
}

// Sum of the entries before `end`: where a rectangle starting there lands.
uint32_t placement(std::span<const int8_t> tab, uint32_t end) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < end; ++i) s += static_cast<uint32_t>(tab[i] > 0 ? tab[i] : 0);
  return s;
}

// The checks every kind makes, on its own horizontal units: the source rectangle lies inside
// its picture and the source has at least two samples each way.
bool fits(const mw_scale_record& r, uint32_t unit) {
  const uint64_t sx = r.src_x / unit, sw = r.src_w / unit;
  const uint64_t dx = r.dst_x / unit, dw = r.dst_w / unit;
  return r.src_pitch / unit >= sx + sw && r.src_rows >= uint64_t{r.src_y} + r.src_h &&
         r.dst_pitch / unit + 1 >= dx + dw &&
         uint64_t{r.dst_rows} + 1 >= uint64_t{r.dst_y} + r.dst_h && sw > 1 && r.src_h > 1;
}

// The copy: `units` source units from column `first` of each line, each written as its entry
// says, `step` bytes apart; `width` bytes per unit are copied each time (2 for pairs). The row
// table decides how often each line is emitted. Returns the written rectangle.
struct Written {
  uint32_t col, row, w, h;
};
Written copy(const mw_scale_record& r, std::span<const int8_t> cols, uint32_t first, uint32_t units,
             uint32_t width, uint32_t step, uint32_t byte0, uint32_t place_col) {
  const uint32_t place_row = placement(ss.rows, r.src_y);
  const uint32_t pitch = r.dst_pitch;
  uint32_t j = place_row;
  uint32_t last = place_col;
  for (uint32_t i = r.src_y; i < r.src_y + r.src_h && j < r.dst_rows; ++i) {
    const int8_t times = ss.rows[i];
    if (times <= 0) continue;
    uint8_t* out = r.dst + static_cast<size_t>(j) * pitch;
    const uint8_t* in = r.src + static_cast<size_t>(i) * r.src_pitch + byte0;
    uint32_t count = place_col;
    for (uint32_t u = first; u < first + units && count < pitch; ++u) {
      const uint8_t* s = in + static_cast<size_t>(u) * step;
      const auto k = static_cast<uint32_t>(cols[u] > 0 ? cols[u] : 0);
      if (width == 1 && step == 1) {
        if (k == 1) {
          out[count++] = s[0];
        } else {
          const uint32_t n = std::min(k, pitch - count);
          std::memset(out + count, s[0], n);
          count += n;
        }
        continue;
      }
      for (uint32_t rep = 0; rep < k && count < pitch; ++rep) {
        for (uint32_t b = 0; b < width && count < pitch; ++b) out[count++] = s[b];
        count += step - width;
      }
    }
    last = std::min(count, pitch);
    ++j;
    // A line emitted again is the same bytes: copied whole from the first emission.
    for (int8_t e = 1; e < times && j < r.dst_rows; ++e, ++j)
      std::memcpy(r.dst + static_cast<size_t>(j) * pitch + place_col, out + place_col,
                  last - place_col);
  }
  return {place_col, place_row, last > place_col ? last - place_col : 0, j - place_row};
}

void report(mw_scale_record& r, const Written& w) {
  if (!r.report) return;
  r.dst_x = w.col;
  r.dst_y = w.row;
  r.dst_w = w.w;
  r.dst_h = w.h;
}

int32_t scale_plane(mw_scale_record& r) {
  if (!fits(r, 1)) return -1;
  if (mw_scale_pattern(r.src_x + r.src_w, r.src_y + r.src_h, r.dst_x + r.dst_w, r.dst_y + r.dst_h,
                       ss.cols, ss.rows) != 0)
    return -1;
  report(r, copy(r, ss.cols, r.src_x, r.src_w, 1, 1, 0, placement(ss.cols, r.src_x)));
  return 0;
}

int32_t scale_pairs(mw_scale_record& r) {
  if (!fits(r, 1)) return -1;
  const uint32_t sx = r.src_x / 2, end = (r.src_x + r.src_w) / 2;
  if (mw_scale_pattern(end, r.src_y + r.src_h, (r.dst_x + r.dst_w) / 2, r.dst_y + r.dst_h, ss.pairs,
                       ss.rows) != 0)
    return -1;
  report(r, copy(r, ss.pairs, sx, end - sx, 2, 2, 0, 2 * placement(ss.pairs, sx)));
  return 0;
}

int32_t scale_interleaved(mw_scale_record& r) {
  if (!fits(r, 2)) return -1;
  const uint32_t sx = r.src_x / 2, sw = r.src_w / 2;
  if (mw_scale_pattern(sx + sw, r.src_y + r.src_h, r.dst_x / 2 + r.dst_w / 2, r.dst_y + r.dst_h,
                       std::span<int8_t>(ss.cols), ss.rows) != 0)
    return -1;
  const uint32_t place = 2 * placement(ss.cols, sx);
  copy(r, ss.cols, sx, sw, 1, 2, 0, place);
  Written w = copy(r, ss.cols, sx, sw, 1, 2, 1, place + 1);
  // The second run starts one byte later; the rectangle is that of both channels.
  w.col -= 1;
  report(r, w);
  return 0;
}

}  // namespace

int32_t mw_scale_pattern(uint32_t n, uint32_t rows, uint32_t big_n, uint32_t big_rows,
                         std::span<int8_t> cols, std::span<int8_t> row_tab) {
  return axis(n, big_n, cols) && axis(rows, big_rows, row_tab) ? 0 : -1;
}

int32_t mw_scale_image(mw_scale_record* r) {
  if (!r || !r->src || !r->dst) return -1;
  switch (r->kind) {
    case MW_SCALE_PAIRS: return scale_pairs(*r);
    case MW_SCALE_INTERLEAVED: return scale_interleaved(*r);
    case MW_SCALE_PLANE: return scale_plane(*r);
    default: return -1;
  }
}
