// The software scaler of the OSD canvases. The periodic path serves the common unturned case
// with per-period index tables and whole-line copies; the pixel-by-pixel path with its repeat
// tables serves turned outputs.
#include "appfw/gscale.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Size of the static lookup tables, so a longer axis is refused before a table is filled.
constexpr int32_t AXIS_MAX = 1920;

// One axis of the periodic path: the reduced ratio and the source index of each destination
// pixel of a period.
struct axis {
  uint32_t p, q;
  uint16_t idx[AXIS_MAX];
  // Reduces the ratio by its gcd: 1280 to 1920 gives p = 2, q = 3 and idx = {0, 0, 1}, so two
  // source pixels fill three.
  bool make(uint32_t from, uint32_t to) {
    if (!from || !to || from > AXIS_MAX || to > AXIS_MAX) return false;
    const uint32_t g = gobj_gcd(from, to);
    p = from / g;
    q = to / g;
    for (uint32_t i = 0; i < q; ++i) idx[i] = static_cast<uint16_t>(p * i / q);
    return true;
  }
};

}  // namespace

int32_t gobj_scale_periodic(const osd_canvas_t& src, GOBJ_RECT r, const osd_canvas_t& dst,
                            GOBJ_RECT* out) {
  static axis cols, rows;  // the engine runs in one task at a time
  if (!src.rows || !dst.rows || !cols.make(src.width, dst.width) ||
      !rows.make(src.height, dst.height))
    return -1;
  // Whole periods, clipped to the canvas.
  const uint32_t x1 = r.x1 / cols.p * cols.p, y1 = r.y1 / rows.p * rows.p;
  // The width is a multiple of p, so the clipped end still closes a period and the division for
  // dx2 is exact.
  const uint32_t x2 = std::min<uint32_t>((r.x2 / cols.p + 1) * cols.p, src.width) - 1;
  const uint32_t y2 = std::min<uint32_t>((r.y2 / rows.p + 1) * rows.p, src.height) - 1;
  const uint32_t dx1 = x1 / cols.p * cols.q, dy1 = y1 / rows.p * rows.q;
  const uint32_t dx2 = (x2 + 1) / cols.p * cols.q - 1, dy2 = (y2 + 1) / rows.p * rows.q - 1;
  int32_t last = -1;
  for (uint32_t dy = dy1; dy <= dy2; ++dy) {
    const int32_t sy = static_cast<int32_t>(dy / rows.q * rows.p + rows.idx[dy % rows.q]);
    uint8_t* d = dst.rows[dy];
    // A repeated source row is copied from the finished line above. Since last starts at -1, the
    // first line never reads dy - 1.
    if (sy == last) {
      std::memcpy(d + dx1, dst.rows[dy - 1] + dx1, dx2 - dx1 + 1);
      continue;
    }
    last = sy;
    const uint8_t* s = src.rows[sy];
    if (cols.p == cols.q) {
      std::memcpy(d + dx1, s + x1, dx2 - dx1 + 1);
      continue;
    }
    // The bound is tested only between periods, which relies on the span being a multiple of q.
    for (uint32_t sx = x1, dx = dx1; dx <= dx2; sx += cols.p)
      for (uint32_t i = 0; i < cols.q; ++i) d[dx++] = s[sx + cols.idx[i]];
  }
  if (out)
    *out = {static_cast<uint16_t>(dx1), static_cast<uint16_t>(dy1), static_cast<uint16_t>(dx2),
            static_cast<uint16_t>(dy2)};
  return 0;
}

// Fills t[i] with the number of times source pixel i is drawn. For a = 8, c = 11 the periods are 4
// and 8, giving 3,1,1,1,2,1,1,1, which sums to 11.
int32_t gobj_repeat_table(int32_t a, int32_t c, int8_t* t) {
  if (a <= 0 || a > AXIS_MAX || c <= 0 || !t) return -1;
  std::fill(t, t + a, int8_t{1});
  if (c == a) return 0;
  // The difference as a list of periods: every |p|-th source pixel gives one pixel more (p > 0)
  // or one less (p < 0).
  int32_t d = c - a, periods[20], n = 0;
  const int32_t sign = d < 0 ? -1 : 1;
  while (n < 20) {
    if (a % d == 0) {
      periods[n++] = a / d;
      break;
    }
    int32_t half = a, step = sign;
    // Halves a until it is below the remaining difference; doubling step alongside gives the
    // period that adds or drops about that many pixels.
    while (half >= std::abs(d)) {
      half /= 2;
      step *= 2;
    }
    periods[n++] = step;
    d -= sign * half;
    if (!d) break;
  }
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = periods[k], every = std::abs(p);
    for (int32_t i = 0; i < a; i += every) {
      if (p > 0) {
        ++t[i];
        continue;
      }
      // An already dropped pixel cannot be dropped again, so the next one still drawn is taken,
      // keeping counts from going negative.
      int32_t j = i;
      while (j < a && t[j] == 0) ++j;
      if (j < a) --t[j];
    }
  }
  return 0;
}

int32_t gobj_scale_turned(const osd_canvas_t& src, GOBJ_RECT r, const osd_canvas_t& dst, int32_t dw,
                          int32_t dh, int32_t rotation, int32_t off_x, int32_t off_y,
                          uint8_t transparent) {
  static int8_t col[AXIS_MAX], row[AXIS_MAX];
  if (rotation % 90 || rotation < 0 || rotation > 270) return -1;
  if (!src.rows || !dst.rows || gobj_repeat_table(src.width, dw, col) ||
      gobj_repeat_table(src.height, dh, row))
    return -1;
  // A nonzero offset is a size, so 640 becomes last index 639, where a negated coordinate starts.
  const int32_t ox = off_x ? off_x - 1 : 0, oy = off_y ? off_y - 1 : 0;
  const int32_t x2 = std::min<int32_t>(r.x2, src.width - 1),
                y2 = std::min<int32_t>(r.y2, src.height - 1);
  int32_t X0 = 0, Y = 0;
  // Summing the repeats before the rectangle puts a partial redraw where a full one would.
  for (int32_t x = 0; x < r.x1; ++x) X0 += col[x];
  for (int32_t y = 0; y < r.y1; ++y) Y += row[y];
  // With equal widths every col entry is 1, so X equals x and rows can be copied whole.
  const bool whole_rows = rotation == 0 && dw == src.width;
  for (int32_t y = r.y1; y <= y2; ++y) {
    const uint8_t* s = src.rows[y];
    for (int32_t ry = 0; ry < row[y]; ++ry, ++Y) {
      if (whole_rows) {
        if (Y < dst.height) std::memcpy(dst.rows[Y] + r.x1, s + r.x1, x2 - r.x1 + 1);
        continue;
      }
      int32_t X = X0;
      for (int32_t x = r.x1; x <= x2; ++x) {
        for (int32_t rx = 0; rx < col[x]; ++rx, ++X) {
          // Skipping still advances X, so later pixels keep their place.
          if (s[x] == transparent) continue;
          int32_t px = X, py = Y;
          switch (rotation) {
            case 90: px = -Y, py = X; break;
            case 180: px = -X, py = -Y; break;
            case 270: px = Y, py = -X; break;
            default: break;
          }
          px = std::clamp(px + ox, 0, dst.width - 1);
          py = std::clamp(py + oy, 0, dst.height - 1);
          dst.rows[py][px] = s[x];
        }
      }
    }
  }
  return 0;
}

// Gives the offsets for gobj_scale_turned. At 90 x is the turned picture's right edge, at 270 y is
// its bottom edge, because those coordinates are negated there.
void gobj_rotation_offsets(int32_t rotation, uint32_t mode, int32_t cw, int32_t ch, int32_t a,
                           int32_t b, int32_t* x, int32_t* y) {
  if (rotation == 0) {
    *x = *y = 0;
    return;
  }
  if (rotation == 180) {
    *x = cw;
    *y = ch;
    return;
  }
  // Outside 1 to 9 the outputs stay untouched, so the caller must have set them.
  if (mode < 1 || mode > 9) return;
  // Mode 5 gives col 1 and at 1, centred both ways: at 90 with cw = 1000 and a = 600, x is 800.
  const uint32_t col = (mode - 1) / 3, at = (mode - 1) % 3;
  if (rotation == 90) {
    const int32_t xs[3] = {a, (cw + a) / 2, cw}, ys[3] = {0, (ch - b) / 2, ch - b};
    *x = xs[col];
    *y = ys[at];
  } else if (rotation == 270) {
    const int32_t xs[3] = {0, (cw - a) / 2, cw - a}, ys[3] = {b, b - (b - ch) / 2, ch};
    *x = xs[col];
    *y = ys[at];
  }
}
