// The OSD drawing primitives. Every write goes through one pixel or row store that keeps it
// inside the current canvas, so that a caller's coordinates, a font or a bitmap from the card can
// never reach memory outside it; the clip rectangle narrows what each primitive draws further.
#include "mw/osd_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel.h"
#include "mw/display.h"
#include "printk.h"
#include "sysmem.h"

// Shared by all the primitives. osd_canvas() reads the channel and its drawing index afresh at
// each call, so changing either one redirects the writes that follow.
osd_draw_state_t osd_state{};

osd_canvas_t& osd_canvas() {
  // An out-of-range channel falls back to channel 0, and the low bit of the drawing index picks
  // one of two canvases, so both array accesses stay in bounds.
  const uint32_t ch = osd_state.channel < OSD_DRAW_CHANNELS ? osd_state.channel : 0;
  return osd_state.canvas[ch][osd_state.drawing[ch] & 1];
}

namespace {

// The upper bounds are exclusive here, while clip rectangles include their x2 and y2. A canvas
// with no row table contains no point.
bool in_canvas(const osd_canvas_t& c, int32_t x, int32_t y) {
  return c.rows && x >= 0 && y >= 0 && x < c.width && y < c.height;
}

// Drops points off the canvas but doesn't look at the clip. A caller that needs clipping tests
// in_clip() first, as the ellipse outline does.
void put(int32_t x, int32_t y, uint8_t colour) {
  osd_canvas_t& c = osd_canvas();
  if (in_canvas(c, x, y)) c.rows[y][x] = colour;
}

bool in_clip(int32_t x, int32_t y) {
  const osd_rect_t& k = osd_state.clip;
  return x >= k.x1 && x <= k.x2 && y >= k.y1 && y <= k.y2;
}

// Bytes x1..x2 of row y, cut to the canvas.
void row_fill(int32_t x1, int32_t x2, int32_t y, uint8_t colour) {
  osd_canvas_t& c = osd_canvas();
  if (!c.rows || y < 0 || y >= c.height) return;
  x1 = std::max(x1, 0);
  // The right end is inclusive. With x1 = -5 and x2 = 3, four bytes are written from column 0; a
  // start beyond the right edge leaves x1 > x2 and writes nothing.
  x2 = std::min<int32_t>(x2, c.width - 1);
  if (x1 <= x2) std::memset(c.rows[y] + x1, colour, static_cast<size_t>(x2 - x1 + 1));
}

// The colour table of channel 0's OSD, for the Y, Cb and Cr write modes.
const uint8_t* colour_table() {
  d1_osd_t o{};
  // Null after a failed command is an accepted result: mode_value() then stores the plain index.
  if (AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o)) != 0) return nullptr;
  return o.clut;
}

uint8_t mode_value(uint8_t index, uint32_t mode, const uint8_t* clut) {
  switch (mode) {
    case OSD_MODE_Y:
    case OSD_MODE_CB:
    // The table has three bytes an entry, and the mode's distance from OSD_MODE_Y is the byte
    // within it. Index 5 at distance 1 reads clut[16].
    case OSD_MODE_CR: return clut ? clut[3 * index + (mode - OSD_MODE_Y)] : index;
    // The blend value belongs to the stamp as a whole, so the index is ignored. An out-of-range
    // stamp, or an entry whose byte 53 is zero, gives 0.
    case OSD_MODE_BLEND: {
      const uint32_t s = osd_state.stamp;
      if (s >= OSD_STAMP_ENTRIES || !osd_state.stamp_table[s][53]) return 0;
      return osd_state.stamp_table[s][0];
    }
    default: return index;
  }
}

// Span tables of the filled shapes: the smallest and largest x of each row, from pool 1 per call.
struct spans {
  int32_t* t = nullptr;
  // lo and hi are absolute y values, not table indices. They start crossed, so a loop from lo to
  // hi does nothing when no row was added.
  int32_t rows = 0, top = 0, lo = 0x7FFFFFFF, hi = -1;
  spans(int32_t first_row, int32_t n, int32_t init_min) : rows(n), top(first_row) {
    void* p = nullptr;
    // Each row takes two 32-bit values, hence 8 bytes. If the allocation fails, t stays null and
    // add() does nothing, so users test t before reading the table.
    if (n > 0 && pget_mpl(HEAP_MPLID, static_cast<uint32_t>(n) * 8, &p) == E_OK) {
      t = static_cast<int32_t*>(p);
      for (int32_t i = 0; i < n; ++i) {
        // Callers pass the canvas width as the starting minimum. It lies above the starting
        // maximum of 0, so an untouched row reads as empty.
        t[2 * i] = init_min;
        t[2 * i + 1] = 0;
      }
    }
  }
  ~spans() {
    if (t) rel_mpl(HEAP_MPLID, t);
  }
  // The destructor releases the block, so a copy would release it a second time.
  spans(const spans&) = delete;
  spans& operator=(const spans&) = delete;
  // Widens a row to take in x0..x1; x0 moves only the minimum and x1 only the maximum. Adding 10
  // and then 40 yields 10..40 with the gap included, so a shape must have a single run in each
  // row.
  void add(int32_t y, int32_t x0, int32_t x1) {
    const int32_t i = y - top;
    if (!t || i < 0 || i >= rows) return;
    t[2 * i] = std::min(t[2 * i], x0);
    t[2 * i + 1] = std::max(t[2 * i + 1], x1);
    lo = std::min(lo, y);
    hi = std::max(hi, y);
  }
};

// ---- arcs ----

// The eight points of one midpoint step, each with the test value its octant compares.
struct octant_point {
  int32_t x, y, t;
};
// Here a is the smaller offset and b the larger. Index k is the octant from 45*k degrees, counted
// anticlockwise from the right. Each test value is a coordinate, negated where needed, so that it
// grows with the angle; y is mirrored about cy to point upward.
void octant_points(int32_t cx, int32_t cy, int32_t a, int32_t b, octant_point out[8]) {
  out[0] = {cx + b, cy - a, cy + a};
  out[1] = {cx + a, cy - b, -(cx + a)};
  out[2] = {cx - a, cy - b, -(cx - a)};
  out[3] = {cx - b, cy - a, -(cy + a)};
  out[4] = {cx - b, cy + a, -(cy - a)};
  out[5] = {cx - a, cy + b, cx - a};
  out[6] = {cx + a, cy + b, cx + a};
  out[7] = {cx + b, cy + a, cy - a};
}
// The same test applied to an end point given in the upward-y frame.
int32_t octant_test(int32_t k, int32_t x, int32_t y_up) {
  // Axis and sign must match octant_points() for each octant, or pixels and end points would no
  // longer be comparable.
  switch (k) {
    case 0:
    case 7: return y_up;
    case 1:
    case 2: return -x;
    case 5:
    case 6: return x;
    default: return -y_up;
  }
}

// Decides which part of each octant belongs to the arc: 0 none, 1 from the start on, 2 whole, 3 up
// to the end, 4 between the two, 5 all but the gap between them. Both angles must already be in
// 0..359, since angle / 45 indexes the arrays.
struct arc_modes {
  uint8_t mode[8] = {};
  int32_t lo[8] = {}, hi[8] = {};
  arc_modes(int32_t start, int32_t end, int32_t cx, int32_t cy, int32_t r) {
    const int32_t s = start / 45, e = end / 45;
    // Equal angles also land here and select just that one direction.
    if (s == e && end >= start) {
      mode[s] = 4;
    } else if (s == e) {
      // The end lies before the start in the same octant, so the arc goes nearly all the way
      // round. From 40 to 10 degrees, the other seven octants are whole and octant 0 loses only
      // what lies between 10 and 40.
      for (uint8_t& m : mode) m = 2;
      mode[s] = 5;
    } else {
      mode[s] = 1;
      mode[e] = 3;
      // The index wraps past 7. From 320 to 60 degrees, s is 7 and e is 1, so only octant 0 is
      // marked whole.
      for (int32_t k = (s + 1) % 8; k != e; k = (k + 1) % 8) mode[k] = 2;
    }
    int32_t ss, sc, es, ec;
    osd_sincos_deg(start, &ss, &sc);
    osd_sincos_deg(end, &es, &ec);
    // Sines are scaled by 1024 and y points upward here, as octant_test() expects. At 30 degrees
    // with r = 100, sy is cy + 512 * 100 / 1024 = cy + 50.
    const int32_t sx = cx + sc * r / 1024, sy = cy + ss * r / 1024;
    const int32_t ex = cx + ec * r / 1024, ey = cy + es * r / 1024;
    for (int32_t k = 0; k < 8; ++k) {
      lo[k] = octant_test(k, sx, sy);
      hi[k] = octant_test(k, ex, ey);
    }
  }
  bool pass(int32_t k, int32_t t) const {
    switch (mode[k]) {
      case 1: return t >= lo[k];
      case 2: return true;
      case 3: return t <= hi[k];
      case 4: return t >= lo[k] && t <= hi[k];
      case 5: return t <= hi[k] || t >= lo[k];
      default: return false;
    }
  }
};

// Brings an angle into 0..359, so 360 becomes 0. A corner arc from 270 to 360 therefore runs from
// octant 6 through 7 to the first point of octant 0.
int32_t norm_deg(int32_t a) {
  while (a < 0) a += 360;
  while (a >= 360) a -= 360;
  return a;
}

// One step of the circle's midpoint walk on the half-pixel grid: i up by one, j down when the
// decision d says so.
inline void circle_step(int32_t& i, int32_t& j, int32_t& d) {
  // Adding i before and after the increment adds 2i + 1, the difference of two squares; j is
  // subtracted likewise. With J = 2r and the callers' start values, d stays i*i + j*j - J*J - J.
  d += i;
  ++i;
  d += i;
  if (d >= 0) {
    d -= j;
    --j;
    d -= j;
  }
}

// The circle's larger offset where its smaller one is `small`, by the midpoint steps.
int32_t circle_other(int32_t r, int32_t small) {
  int32_t i = 0, j = 2 * r, d = -2 * r;
  // Uses the same steps as the drawn arc, so the result lies on that arc. For r = 10 and small =
  // 6, the walk stops at i = 12 with j = 16 and returns 8.
  while (i <= j && i / 2 < small) {
    circle_step(i, j, d);
  }
  return j / 2;
}

void span_line(spans& sp, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t canvas_h) {
  // A Bresenham line that records row extents instead of drawing. One pass may step both x and y,
  // which gives the diagonal moves.
  const int32_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int32_t err = dx - dy;
  for (;;) {
    if (y0 >= 0 && y0 < canvas_h) sp.add(y0, x0, x0);
    if (x0 == x1 && y0 == y1) break;
    const int32_t e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      x0 += sx;
    }
    if (e2 < dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void fill_sector(int32_t cx, int32_t cy, int32_t r, int32_t start, int32_t end, uint8_t colour) {
  // Gathers the extents of the two radii and the arc, then paints each row from its smallest to
  // its largest x. That holds only for sectors of up to 180 degrees, which is why osd_draw_arc()
  // splits wider ones.
  const osd_canvas_t& c = osd_canvas();
  // The table starts at row 0, so y indexes it directly in the fill loop below.
  spans sp(0, c.height, c.width);
  if (!sp.t) return;
  const arc_modes m(start, end, cx, cy, r);
  // The two radii, their ends moved onto the circle (y downward from here on).
  for (int32_t a : {start, end}) {
    int32_t s, co;
    osd_sincos_deg(a, &s, &co);
    int32_t dx = co * r / 1024, dy = -(s * r / 1024);
    // The rounded sine and cosine can miss the drawn circle by a pixel. The smaller offset is kept
    // and the larger one is taken from the circle walk.
    if (std::abs(dx) <= std::abs(dy)) dy = (dy < 0 ? -1 : 1) * circle_other(r, std::abs(dx));
    else dx = (dx < 0 ? -1 : 1) * circle_other(r, std::abs(dy));
    span_line(sp, cx, cy, cx + dx, cy + dy, c.height);
  }
  int32_t i = 0, j = 2 * r, d = -2 * r;
  while (i <= j) {
    // The walk moves in half pixels, so only even i bring a new whole offset.
    if (i % 2 == 0) {
      octant_point pts[8];
      octant_points(cx, cy, i / 2, j / 2, pts);
      for (int32_t k = 0; k < 8; ++k)
        if (m.pass(k, pts[k].t) && pts[k].y >= 0 && pts[k].y < c.height)
          sp.add(pts[k].y, pts[k].x, pts[k].x);
    }
    circle_step(i, j, d);
  }
  for (int32_t y = sp.lo; y <= sp.hi; ++y)
    if (sp.t[2 * y] <= sp.t[2 * y + 1]) osd_fill_rows(sp.t[2 * y], sp.t[2 * y + 1], y, 1, colour);
}

// ---- glyphs ----

const osd_font_page_t* page_of(const osd_font_t* f, char16_t code) {
  int guard = 0;  // a page list from the card may loop
  // The first page in list order that covers the code and has an offset table wins, so
  // glyph_span() can rely on offsets being present.
  for (const osd_font_page_t* p = f ? f->pages : nullptr; p && guard < 256; p = p->next, ++guard)
    if (code >= p->first && code <= p->last && p->offsets) return p;
  return nullptr;
}

// The glyph's strip columns, or false when the page cannot hold it.
bool glyph_span(const osd_font_page_t* p, char16_t code, uint32_t* from, uint32_t* to) {
  // The offset table needs one entry beyond the last code, since a glyph ends where the next
  // begins. Four columns share a byte, so a pitch of 10 allows offsets up to 40; a reversed pair
  // is refused because its width would wrap.
  const uint32_t i = static_cast<uint32_t>(code - p->first);
  const uint32_t a = p->offsets[i], b = p->offsets[i + 1];
  if (b < a || b > uint32_t{p->pitch} * 4) return false;
  *from = a;
  *to = b;
  return true;
}

}  // namespace

// Gives sine and cosine scaled by 1024 from a quarter-wave table built on the first call. Either
// output pointer may be null.
void osd_sincos_deg(int32_t deg, int32_t* sine, int32_t* cosine) {
  static int16_t table[91];
  static bool ready = false;
  if (!ready) {
    for (int i = 0; i <= 90; ++i)
      table[i] = static_cast<int16_t>(std::lround(std::sin(i * M_PI / 180.0) * 1024));
    ready = true;
  }
  deg = norm_deg(deg);
  // Folds the angle into the stored quarter by symmetry: 210 degrees becomes -table[30], or -512.
  // The cosine is the sine 90 degrees further on.
  const auto q = [](int32_t a) -> int32_t {  // sine of 0..359
    if (a <= 90) return table[a];
    if (a <= 180) return table[180 - a];
    if (a <= 270) return -table[a - 180];
    return -table[360 - a];
  };
  if (sine) *sine = q(deg);
  if (cosine) *cosine = q(norm_deg(deg + 90));
}

// Cuts to the canvas only; osd_fill_rect() is the variant that applies the clip rectangle. A count
// of zero or less draws nothing.
int32_t osd_fill_rows(int32_t x1, int32_t x2, int32_t y, int32_t rows, uint8_t colour) {
  for (int32_t r = 0; r < rows; ++r) row_fill(x1, x2, y + r, colour);
  return 0;
}

int32_t osd_fill_block(int32_t y1, int32_t y2, int32_t x, int32_t width, uint8_t colour) {
  for (int32_t y = y1; y <= y2; ++y) row_fill(x, x + width - 1, y, colour);
  return 0;
}

int32_t osd_fill_rect(int32_t x1, int32_t x2, int32_t y1, int32_t y2, uint8_t colour) {
  // Corners may come in either order, so they are sorted before the clip is applied; otherwise a
  // reversed pair would look empty.
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  const osd_rect_t& k = osd_state.clip;
  x1 = std::max<int32_t>(x1, k.x1);
  x2 = std::min<int32_t>(x2, k.x2);
  y1 = std::max<int32_t>(y1, k.y1);
  y2 = std::min<int32_t>(y2, k.y2);
  if (x1 > x2 || y1 > y2) return 0;
  return osd_fill_rows(x1, x2, y1, y2 - y1 + 1, colour);
}

// Draws the border and shrinks *r to the area inside it, which is then filled if the style asks.
// When it returns -1, nothing has been drawn and *r is unchanged.
int32_t osd_draw_rect_frame(osd_rect_t* r, const osd_style_t* s, uint32_t widths) {
  if (!r || !s) return -1;
  // The low half is the width of the side bars, the high half that of the top and bottom bars.
  // 0x00020003 means 3 and 2 pixels; a zero high half reuses the low one, and a zero low half
  // draws no border.
  const int32_t wv = widths & 0xFFFF;
  const int32_t wh = (widths >> 16) ? static_cast<int32_t>(widths >> 16) : wv;
  if (wv) {
    if (r->y1 + wh - 1 >= r->y2) {
      printk("ERR: Horizontal line width is too large to draw a too small rectangle.");
      printk("ERR: Rectangle info: (top,bottom,width) = (%d,%d,%d)", r->y1, r->y2,
             static_cast<int>(wh));
      return -1;
    }
    if (r->x1 + wv - 1 >= r->x2) {
      printk("ERR: Vertical line width is too large to draw a too small rectangle.");
      printk("ERR: Rectangle info: (left,right,width) = (%d,%d,%d)", r->x1, r->x2,
             static_cast<int>(wv));
      return -1;
    }
    osd_fill_rect(r->x1, r->x2, r->y1, r->y1 + wh - 1, s->line);
    // y1 and y2 move in before the sides are drawn, so the bars don't overlap. For rows 10..50 and
    // wh = 2, the sides cover 12..48.
    r->y1 = static_cast<uint16_t>(r->y1 + wh);
    osd_fill_rect(r->x1, r->x2, r->y2 - wh + 1, r->y2, s->line);
    r->y2 = static_cast<uint16_t>(r->y2 - wh);
    osd_fill_rect(r->x1, r->x1 + wv - 1, r->y1, r->y2, s->line);
    r->x1 = static_cast<uint16_t>(r->x1 + wv);
    osd_fill_rect(r->x2 - wv + 1, r->x2, r->y1, r->y2, s->line);
    r->x2 = static_cast<uint16_t>(r->x2 - wv);
  }
  if ((s->flags & OSD_STYLE_FILL) && r->x1 <= r->x2)
    osd_fill_rect(r->x1, r->x2, r->y1, r->y2, s->fill);
  return 0;
}

int32_t osd_draw_round_rect(osd_rect_t* r, const osd_style_t* s, int32_t w, int32_t rad) {
  if (!r || !s) return -1;
  const int32_t x1 = r->x1, y1 = r->y1, x2 = r->x2, y2 = r->y2;
  // The corner centres sit rad + w inside each edge. A rectangle too small to keep them apart
  // draws nothing and still returns 0; unlike osd_draw_rect_frame(), *r is left as it was.
  const int32_t ax1 = x1 + rad + w, ay1 = y1 + rad + w, ax2 = x2 - rad - w, ay2 = y2 - rad - w;
  if (!(ax2 > ax1 && ay2 > ay1)) return 0;
  // With a fill style, each arc also fills its own quarter, and the three rectangles at the end
  // fill the rest.
  osd_draw_arc(ax2, ay1, rad, 0, 90, s, w);
  osd_draw_arc(ax1, ay1, rad, 90, 180, s, w);
  osd_draw_arc(ax1, ay2, rad, 180, 270, s, w);
  osd_draw_arc(ax2, ay2, rad, 270, 360, s, w);
  osd_fill_rows(ax1, ax2, y1, w, s->line);
  osd_fill_rows(ax1, ax2, y2 - w, w, s->line);
  osd_fill_block(ay1, ay2, x1, w, s->line);
  osd_fill_block(ay1, ay2, x2 - w, w, s->line);
  if ((s->flags & OSD_STYLE_FILL) && x1 <= x2) {
    osd_fill_rect(x1 + w, ax1, ay1, ay2, s->fill);
    osd_fill_rect(ax1, ax2, y1 + w, y2 - w, s->fill);
    osd_fill_rect(ax2, x2 - w, ay1, ay2, s->fill);
  }
  return 0;
}

int32_t osd_draw_arc(int32_t cx, int32_t cy, int32_t radius, int32_t start, int32_t end,
                     const osd_style_t* s, int32_t width) {
  if (!s) return -1;
  start = norm_deg(start);
  end = norm_deg(end);
  if (radius - width / 2 < 1) radius = 1;
  // The line thickens outward, one circle at a time, from radius to radius + width - 1. The fill
  // below uses the inner radius.
  for (int32_t k = 0; k < width; ++k) {
    const int32_t R = radius + k;
    const arc_modes m(start, end, cx, cy, R);
    int32_t i = 0, j = 2 * R, d = -2 * R;
    while (i <= j) {
      octant_point pts[8];
      octant_points(cx, cy, i / 2, j / 2, pts);
      for (int32_t o = 0; o < 8; ++o)
        if (m.pass(o, pts[o].t)) put(pts[o].x, pts[o].y, s->line);
      circle_step(i, j, d);
    }
  }
  if (s->flags & OSD_STYLE_FILL) {
    int32_t span = norm_deg(end - start);
    // A row of a wider sector could need two separate runs, which the span table can't hold. From
    // 30 to 270 degrees, it is filled as 30..210 and 210..270.
    if (span > 180) {
      fill_sector(cx, cy, radius, start, norm_deg(start + 180), s->fill);
      fill_sector(cx, cy, radius, norm_deg(start + 180), end, s->fill);
    } else {
      fill_sector(cx, cy, radius, start, end, s->fill);
    }
  }
  return 0;
}

int32_t osd_draw_ellipse(osd_rect_t* r, const osd_style_t* s, int32_t w) {
  if (!r || !s) return -1;
  const int32_t cx = (r->x1 + r->x2) / 2, cy = (r->y1 + r->y2) / 2;
  // B is the horizontal half axis and A the vertical. The products need 64 bits: with both at
  // 1100, 2 * a * b * b is about 2.66e9, too large for a signed 32-bit value.
  int64_t B = (r->x2 - r->x1 + 1 - 1) / 2, A = (r->y2 - r->y1 + 1 - 1) / 2;
  if (A <= 1 || B <= 1) return 0;
  // Walks both regions, handing every step's (i, j) to `f`. A region steps u and follows v
  // down: the first steps i with j from 2A, the second j with i from 2B.
  const auto walk = [](int64_t a, int64_t b, auto f) {
    const int64_t a2 = a * a, b2 = b * b;
    const auto region = [&f](int64_t cu, int64_t cv, int64_t v, bool second) {
      // Each region runs from its axis to the point where the two weighted offsets meet, and the
      // other region covers the rest from the other axis.
      for (int64_t u = 0, d = 0; u * cu <= v * cv;) {
        // The second region steps vertically, so its arguments are swapped to hand f the
        // horizontal offset first in both cases.
        if (second) f(v, u);
        else f(u, v);
        d += u * cu;
        ++u;
        d += u * cu;
        if (d > 0) {
          d -= v * cv;
          --v;
          d -= v * cv;
        }
      }
    };
    region(a2, b2, 2 * a, false);
    region(b2, a2, 2 * b, true);
  };
  if (w > 0) {
    int64_t a = A, b = B;
    // The line thickens inward, with both half axes one smaller on each pass, and ends early if
    // either reaches zero.
    for (int32_t pass = 0; pass < w && a > 0 && b > 0; ++pass, --a, --b) {
      walk(a, b, [&](int64_t i, int64_t j) {
        const auto px = static_cast<int32_t>(i / 2), py = static_cast<int32_t>((j + 1) / 2);
        for (int32_t sx : {-1, 1})
          for (int32_t sy : {-1, 1})
            if (in_clip(cx + sx * px, cy + sy * py)) put(cx + sx * px, cy + sy * py, s->line);
      });
    }
    r->x1 = static_cast<uint16_t>(r->x1 + w);
    r->y1 = static_cast<uint16_t>(r->y1 + w);
    r->x2 = static_cast<uint16_t>(r->x2 - w);
    r->y2 = static_cast<uint16_t>(r->y2 - w);
  }
  if (s->flags & OSD_STYLE_FILL) {
    const int32_t y1 = r->y1, y2 = r->y2;
    // The table begins at y1, after any shrinking for the outline, so the loops below index it
    // with y - y1 while lo and hi stay absolute.
    spans sp(y1, y2 - y1 + 1, osd_canvas().width);
    if (!sp.t) return 0;
    walk(A, B, [&](int64_t i, int64_t j) {
      const auto px = static_cast<int32_t>(i / 2), py = static_cast<int32_t>((j + 1) / 2);
      for (int32_t y : {cy - py, cy + py})
        if (y >= y1 && y <= y2) sp.add(y, cx - px, cx + px);
    });
    // With osd_scaling set, the columns are bounded by the rectangle itself, otherwise by the
    // current clip.
    const int32_t lo = osd_state.osd_scaling ? r->x1 : osd_state.clip.x1;
    const int32_t hi = osd_state.osd_scaling ? r->x2 : osd_state.clip.x2;
    for (int32_t y = sp.lo; y <= sp.hi; ++y) {
      const int32_t a = std::max(sp.t[2 * (y - y1)], lo), b = std::min(sp.t[2 * (y - y1) + 1], hi);
      if (a <= b) osd_fill_rows(a, b, y, 1, s->fill);
    }
  }
  return 0;
}

// A character without a usable glyph counts as 0 wide, which matches osd_draw_text_run(), where it
// is skipped without advancing x.
int32_t osd_char_width(const osd_font_t* font, char16_t c) {
  const osd_font_page_t* p = page_of(font, c);
  uint32_t a, b;
  return p && glyph_span(p, c, &a, &b) ? static_cast<int32_t>(b - a) : 0;
}

int32_t osd_str_width(const osd_font_t* font, const char16_t* text, int32_t n) {
  int32_t w = 0;
  for (int32_t i = 0; text && i < n && text[i]; ++i) w += osd_char_width(font, text[i]);
  return w;
}

// ch selects only the font; the canvas comes from osd_state.channel. The clip is the one passed
// in, not osd_state.clip.
int32_t osd_draw_text_run(uint32_t ch, int32_t x, int32_t y, const osd_rect_t* clip,
                          const char16_t* text, int32_t count, const uint8_t* colours,
                          uint32_t mode) {
  if (!clip || !text || !colours || ch >= OSD_DRAW_CHANNELS) return -1;
  const osd_font_t* font = osd_state.font[ch];
  const uint8_t* clut = mode >= OSD_MODE_Y && mode <= OSD_MODE_CR ? colour_table() : nullptr;
  const int32_t height = font ? font->head[3] : 0;
  osd_canvas_t& cv = osd_canvas();
  if (!cv.rows) return 0;
  // The rows and columns that are both in the clip and on the canvas.
  const int32_t row_lo = std::max<int32_t>(clip->y1, 0),
                row_hi = std::min<int32_t>(clip->y2, cv.height - 1);
  const int32_t col_lo = std::max<int32_t>(clip->x1, 0),
                col_hi = std::min<int32_t>(clip->x2, cv.width - 1);
  for (int32_t n = 0; n < count && text[n] && x <= clip->x2; ++n) {
    const osd_font_page_t* p = page_of(font, text[n]);
    uint32_t from, to;
    if (!p || !p->strip || !glyph_span(p, text[n], &from, &to)) continue;
    int32_t gw = static_cast<int32_t>(to - from);
    // Limits the glyph to its visible columns, g_hi being exclusive. At x = -3 with the clip
    // starting at 0, g_lo is 3. The pixel store below bypasses put(), so these limits and the row
    // limits are what keep it on the canvas.
    const int32_t g_lo = std::max(col_lo - x, 0), g_hi = std::min(gw, col_hi - x + 1);
    const int32_t r_lo = std::max(row_lo, y), r_hi = std::min(row_hi, y + height - 1);
    // Glyph value 1 takes colours[1] and value 2 takes colours[0], while 0 and 3 leave the canvas
    // alone. Transparency is tested on the colour index before conversion, so it holds alike in
    // each plane.
    const uint8_t out[4] = {0, mode_value(colours[1], mode, clut),
                            mode_value(colours[0], mode, clut), 0};
    const bool skip[4] = {true, colours[1] == osd_state.transparent,
                          colours[0] == osd_state.transparent, true};
    for (int32_t row = r_lo; row <= r_hi; ++row) {
      const uint64_t base = uint64_t(row - y) * p->pitch;  // the strip row
      if (base + p->pitch > p->size) break;                // past the strip's data
      const uint8_t* line = p->strip + base;
      uint8_t* dst = cv.rows[row];
      for (int32_t gx = g_lo; gx < g_hi; ++gx) {
        const uint32_t off = from + static_cast<uint32_t>(gx);
        // Each byte packs four pixels of two bits, the leftmost in the top bits. Column 5 is in
        // byte 1, shifted right by 4.
        const uint32_t v = (line[off / 4] >> (6 - 2 * (off & 3))) & 3;
        if (!skip[v]) dst[x + gx] = out[v];
      }
    }
    x += gw;
  }
  return 0;
}

namespace {

// Draws once in mode 0, or with a stamp being drawn into the four stamp planes in turn.
template <class F>
void on_planes(F draw) {
  if (osd_state.stamp == OSD_STAMP_NONE) {
    draw(OSD_MODE_INDEX);
    return;
  }
  const uint32_t saved = osd_state.channel;
  // Channel 6 takes two planes, Cb on canvas 0 and Cr on canvas 1, so its drawing index changes
  // during the loop and has to be put back.
  const uint8_t saved6 = osd_state.drawing[6];
  const struct {
    uint32_t ch;
    uint8_t canvas;
    uint32_t mode;
  } planes[] = {
      {5, 0, OSD_MODE_Y}, {6, 0, OSD_MODE_CB}, {6, 1, OSD_MODE_CR}, {7, 0, OSD_MODE_BLEND}};
  for (const auto& p : planes) {
    // This redirects osd_canvas(), so draw must fetch the canvas inside its own call and not keep
    // a reference from an earlier plane.
    osd_state.channel = p.ch;
    osd_state.drawing[p.ch] = p.canvas;
    draw(p.mode);
  }
  osd_state.drawing[6] = saved6;
  osd_state.channel = saved;
}

}  // namespace

int32_t osd_draw_text(uint32_t ch, int32_t x, int32_t y, const osd_rect_t* clip,
                      const char16_t* text, int32_t count, const uint8_t* colours) {
  if (ch >= OSD_DRAW_CHANNELS) return -1;
  const osd_font_t* f = osd_state.font[ch];
  if (!f || !(f->head[0] & 6)) return 0;
  on_planes([&](uint32_t mode) {
    // In the stamp planes the glyphs come from the font of the channel drawn for.
    const osd_font_t* keep = osd_state.font[osd_state.channel];
    // osd_draw_text_run() looks up the font by channel, so f is lent to the current plane's
    // channel for the one call.
    osd_state.font[osd_state.channel] = f;
    osd_draw_text_run(osd_state.channel, x, y, clip, text, count, colours, mode);
    osd_state.font[osd_state.channel] = keep;
  });
  return 0;
}

// Returns where the next line starts, or null when the text ends first. A negative step walks
// backward and stops at start.
const char16_t* osd_str_next_line(const osd_font_t* font, const char16_t* start,
                                  const char16_t* pos, int32_t width, int32_t step) {
  if (!start || !pos) return nullptr;
  int32_t sum = 0;
  const char16_t* brk = nullptr;
  for (const char16_t* c = pos;; c += step) {
    if (step < 0 && c <= start) return start;
    if (*c == 0) return nullptr;
    if (*c == u'\r') {
      if (c[1] == u'\n') return c[2] ? c + 2 : nullptr;
      return c + 1;
    }
    if (*c == u'\n') return c[1] ? c + 1 : nullptr;
    sum += osd_char_width(font, *c);
    // A line must stay narrower than width. With glyphs 10 wide and width 35, "ab cd" overflows at
    // c, and the result is the character after the space. Without a break character, the line is
    // cut at the overflowing one, but a first character that is too wide is stepped over so that
    // the caller advances.
    if (sum >= width) {
      if (brk) return brk + step;
      return c == pos ? c + step : c;
    }
    if (*c == u' ' || *c == u',' || *c == u'-') brk = c;
  }
}

int32_t osd_draw_bitmap(uint32_t ch, int32_t x, int32_t y, const osd_rect_t* clip,
                        const osd_bitmap_t* bmp, uint32_t mode) {
  if (!clip || !bmp || !bmp->data || ch >= OSD_DRAW_CHANNELS) return -1;
  const uint8_t* clut = mode >= OSD_MODE_Y && mode <= OSD_MODE_CR ? colour_table() : nullptr;
  const bool has_key = bmp->flags & OSD_BMP_TRANSPARENT;
  const auto key = static_cast<uint8_t>(bmp->transparent);
  const uint8_t* d = bmp->data;
  const uint8_t* const end = bmp->data + bmp->size;
  const int32_t w = bmp->width, h = bmp->height;
  const osd_canvas_t& c = osd_canvas();
  for (int32_t row = 0; row < h && d < end; ++row) {
    const int32_t py = y + row;
    if (py > clip->y2 || py >= c.height) break;
    // Rows above the clip are still decoded, because the packed data gives no other way to find
    // where the next row begins.
    const bool shown = py >= clip->y1 && py >= 0;
    // One row of runs; every run is cut to the pixels left in the row and the data left.
    for (int32_t col = 0; col < w && d < end;) {
      const uint8_t ctl = *d++;
      const bool literal = ctl >= 0x80;
      // 0x04 then 0x09 is five pixels of value 9, while 0x82 announces three literal bytes. A
      // control byte always stands for at least one pixel.
      const int32_t want = literal ? (ctl & 0x7F) + 1 : ctl + 1;
      const int32_t n = std::min(want, w - col);
      if (!literal && d >= end) break;
      const uint8_t fillv = literal ? 0 : *d;
      for (int32_t k = 0; k < n; ++k) {
        if (literal && d + k >= end) break;
        const uint8_t v = literal ? d[k] : fillv;
        const int32_t px = x + col + k;
        // The key is compared with the stored value before mode conversion, so the same pixels
        // stay clear in each plane.
        if (shown && !(has_key && v == key) && px >= clip->x1 && px <= clip->x2)
          put(px, py, mode_value(v, mode, clut));
      }
      // A literal run is consumed at its full length even when the row cut it short, so its excess
      // doesn't spill into the next row.
      d += literal ? std::min<ptrdiff_t>(want, end - d) : 1;
      col += n;
    }
  }
  return 0;
}
