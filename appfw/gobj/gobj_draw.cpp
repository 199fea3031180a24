// Text and bitmap objects drawn from the resource files through the OSD drawing primitives, each
// placed in its box by the object's alignment grid.
#include <algorithm>

#include "appfw/gres.h"

namespace {

// The alignment grid: column 0 left, 1 centre, 2 right; row 0 top, 1 centre, 2 bottom. Values
// outside the grid are left and top.
void grid(uint32_t a, int32_t* col, int32_t* row) {
  // Keeps the subtraction below from wrapping: an alignment of 0 to 3 would otherwise give a huge
  // unsigned value.
  if (a < 4 || a > 12) {
    *col = *row = 0;
    return;
  }
  *col = static_cast<int32_t>(a - 4) / 3;
  // Within a column the values run centre, top, bottom: 4 is left centre, 5 left top, 6 left
  // bottom. 9 gives column 1 and remainder 2, so bottom centre.
  const uint32_t r = (a - 4) % 3;
  *row = r == 0 ? 1 : r == 1 ? 0 : 2;
}

int32_t offset(int32_t where, int32_t room, int32_t used) {
  // Content larger than its room gets a negative offset unless it is left or top: room 100 and
  // used 140 give -20 centred and -40 at the far edge. The clip then cuts the overhang.
  return where == 0 ? 0 : where == 1 ? (room - used) / 2 : room - used;
}

void draw_text(uint32_t vout, const GOBJ& o, const osd_rect_t& clip) {
  const char16_t* s = gobj_load_str_pages(vout, o.id, 0);
  const osd_font_t* f = gobj_get_font(vout);
  if (!s) return;
  // A line height of zero must stop here, since it divides the box height below.
  if (!f || !f->head[3]) return;
  osd_state.font[vout] = f;
  const int32_t fh = f->head[3], limit = std::max(o.w - 5, 1);
  int32_t col, row;
  grid(gobj_align(o), &col, &row);
  int32_t lines = 0;
  // Counts the lines that fit whole, so the block can be placed vertically before drawing. A box
  // 50 high with a 16 pixel font holds three; one lower than the font draws nothing.
  for (const char16_t* l = s; l && *l && lines < o.h / fh; l = osd_str_next_line(f, s, l, limit, 1))
    ++lines;
  int32_t y = o.y + offset(row, o.h, lines * fh);
  // Body in c2, outline in c1.
  const uint8_t colours[2] = {static_cast<uint8_t>(o.colour >> 8), static_cast<uint8_t>(o.colour)};
  const char16_t* line = s;
  for (int32_t i = 0; i < lines && line && *line; ++i, y += fh) {
    const char16_t* next = osd_str_next_line(f, s, line, limit, 1);
    // Line-end characters are dropped from the length so that they do not count in the width used
    // for centring or right alignment.
    int32_t n = next ? static_cast<int32_t>(next - line) : gobj_ustr_len(line);
    while (n > 0 && (line[n - 1] == u'\n' || line[n - 1] == u'\r')) --n;
    const int32_t x = o.x + offset(col, o.w, osd_str_width(f, line, n));
    osd_draw_text(vout, x, y, &clip, line, n, colours);
    line = next;
  }
}

void draw_bitmap(uint32_t vout, const GOBJ& o, const osd_rect_t& clip) {
  const osd_bitmap_t* b =
      gobj_subkind(o) == GOBJ_SRC_MEMORY ? gres_mem_bmp(vout, o.id) : gobj_load_one_bmp(vout, o.id);
  if (!b) return;
  int32_t col, row;
  grid(gobj_align(o), &col, &row);
  osd_draw_bitmap(vout, o.x + offset(col, o.w, b->width), o.y + offset(row, o.h, b->height), &clip,
                  b, OSD_MODE_INDEX);
}

}  // namespace

int32_t gobj_draw_content(uint32_t vout, const GOBJ& o) {
  if (vout > 1) return -1;
  if (!o.w || !o.h) return 0;
  osd_rect_t clip{o.x, o.y, static_cast<uint16_t>(o.x + o.w - 1),
                  static_cast<uint16_t>(o.y + o.h - 1)};
  const osd_rect_t& c = osd_state.clip;
  // Edges are inclusive. Cutting the box by the caller's clip confines content that overhangs the
  // box or the area being redrawn.
  clip = {std::max(clip.x1, c.x1), std::max(clip.y1, c.y1), std::min(clip.x2, c.x2),
          std::min(clip.y2, c.y2)};
  if (clip.x1 > clip.x2 || clip.y1 > clip.y2) return 0;
  if (gobj_type(o) == GOBJ_TYPE_TEXT) draw_text(vout, o, clip);
  if (gobj_type(o) == GOBJ_TYPE_BITMAP) draw_bitmap(vout, o, clip);
  return 0;
}
