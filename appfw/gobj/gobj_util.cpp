// Geometry and text helpers shared by the GUI drawing code: inclusive rectangles, whole-degree
// sine and cosine, UTF-16 string helpers, placement of content in an object's box and the layout
// size queries.
#include <algorithm>

#include "appfw/gobj.h"
#include "mw/osd_draw.h"

namespace {

// Where content goes on one axis: 0 start, 1 centre, 2 end.
int32_t place(int32_t at, int32_t box, int32_t drawn, int32_t where) {
  return where == 0 ? at : where == 1 ? at + (box - drawn) / 2 : at + box - drawn;
}

}  // namespace

int32_t gobj_rect_width(const GOBJ_RECT& r) { return r.x2 - r.x1 + 1; }
int32_t gobj_rect_height(const GOBJ_RECT& r) { return r.y2 - r.y1 + 1; }

int32_t gobj_rect_contains(const GOBJ_RECT& o, const GOBJ_RECT& i) {
  return i.x1 >= o.x1 && i.y1 >= o.y1 && i.x2 <= o.x2 && i.y2 <= o.y2;
}

int32_t gobj_rect_inside(const GOBJ_RECT& r, int32_t x, int32_t y) {
  return x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2;
}

int32_t gobj_rect_overlap(const GOBJ_RECT& a, const GOBJ_RECT& b) {
  return a.x1 <= b.x2 && b.x1 <= a.x2 && a.y1 <= b.y2 && b.y1 <= a.y2;
}

int32_t gobj_rect_intersect(GOBJ_RECT* a, const GOBJ_RECT& b) {
  a->x1 = std::max(a->x1, b.x1);
  a->y1 = std::max(a->y1, b.y1);
  a->x2 = std::min(a->x2, b.x2);
  a->y2 = std::min(a->y2, b.y2);
  return 0;
}

int32_t gobj_rect_union(GOBJ_RECT* a, const GOBJ_RECT& b) {
  if (!a->x1 && !a->y1 && !a->x2 && !a->y2) {
    *a = b;
    return 0;
  }
  a->x1 = std::min(a->x1, b.x1);
  a->y1 = std::min(a->y1, b.y1);
  a->x2 = std::max(a->x2, b.x2);
  a->y2 = std::max(a->y2, b.y2);
  return 0;
}

void gobj_rect_shrink(GOBJ_RECT* r, int32_t n) {
  r->x1 = static_cast<uint16_t>(r->x1 + n);
  r->y1 = static_cast<uint16_t>(r->y1 + n);
  r->x2 = static_cast<uint16_t>(r->x2 - n);
  r->y2 = static_cast<uint16_t>(r->y2 - n);
}

// The drawing primitives keep the one sine table.
void gobj_sincos_deg(int32_t deg, int32_t* sine, int32_t* cosine) {
  osd_sincos_deg(deg, sine, cosine);
}

int32_t gobj_ustr_len(const char16_t* s) {
  int32_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

void gobj_ustr_ncopy(char16_t* dst, const char16_t* src, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = src[i];
    if (!src[i]) return;
  }
}

void gobj_align_in_box(const GOBJ& o, int32_t cw, int32_t ch, int32_t* x, int32_t* y, int32_t* w,
                       int32_t* h) {
  int32_t dw = cw * static_cast<int32_t>((o.extra >> 8) & 0xFF) / 100;
  int32_t dh = ch * static_cast<int32_t>(o.extra & 0xFF) / 100;
  if (!dw) dw = cw;
  if (!dh) dh = ch;
  const int32_t a = static_cast<int32_t>(gobj_align(o));
  const bool grid = a >= 4 && a <= 12;
  // Columns of the 3 x 3 grid: 4-6 left, 7-9 centre, 10-12 right; within each group the first is
  // centred vertically, the second at the top and the third at the bottom.
  const int32_t hw = grid ? (a - 4) / 3 : 0;
  const int32_t vt = grid ? ((a - 4) % 3 == 0 ? 1 : (a - 4) % 3 == 1 ? 0 : 2) : 1;
  *x = place(o.x, o.w, dw, hw);
  *y = place(o.y, o.h, dh, vt);
  *w = dw;
  *h = dh;
}

uint32_t gobj_gcd(uint32_t a, uint32_t b) {
  while (b) {
    const uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

uint32_t gobj_layout_count(GOBJ_LAYOUT layout) {
  uint32_t n = 0;
  while (layout && layout[n]) ++n;
  return n;
}

namespace {

// The first layout whose screen area (divided by `div`) beats the best so far by `better`,
// starting from `bound`.
template <class Better>
int32_t pick_layout(const GOBJ_LAYOUT_SET& set, uint32_t div, uint32_t bound, Better better,
                    uint16_t* w, uint16_t* h) {
  int32_t best = -1;
  for (uint32_t i = 0; i < set.count; ++i) {
    const GOBJ* s = set.layouts[i] ? set.layouts[i][0] : nullptr;
    if (!s) continue;
    const uint32_t a = uint32_t{s->w} * s->h / div;
    if ((best < 0 && div == 1) || better(a, bound)) {
      best = static_cast<int32_t>(i);
      bound = a;
      if (w) *w = s->w;
      if (h) *h = s->h;
    }
  }
  return best;
}

}  // namespace

int32_t gobj_layout_largest(const GOBJ_LAYOUT_SET& set, uint16_t* w, uint16_t* h) {
  return pick_layout(
      set, 1, 0, [](uint32_t a, uint32_t b) { return a > b; }, w, h);
}

int32_t gobj_layout_smallest(const GOBJ_LAYOUT_SET& set, uint16_t* w, uint16_t* h) {
  return pick_layout(
      set, 8, 4000000, [](uint32_t a, uint32_t b) { return a < b; }, w, h);
}
