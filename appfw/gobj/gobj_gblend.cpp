// G-blending: areas configured from a pool of the cached heap, one object drawn at a time into
// the major planes (canvases 5 luma, 6 the two colour differences, 7 alpha) through the ordinary
// OSD primitives, then copied at the padded pitch into the area's free plane set.
//
// The configuration's alpha values say how much of the video shows through (0xFF: the video
// alone), as the application's tables give them; the DSP's alpha plane counts how much the
// overlay covers, so the plane handed over holds 255 minus the drawn value.
#include "appfw/gblend.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "appfw/gengine.h"
#include "appfw/gres.h"
#include "arch/dram.h"
#include "kernel.h"
#include "mw/display.h"
#include "mw/mw_util.h"
#include "mw/osd_draw.h"
#include "printk.h"
#include "sysmem.h"

namespace {

// Size of the row pointer tables, and so the greatest height gblend_draw accepts.
constexpr uint32_t ROWS_MAX = 2048;
// Spare bytes added to a requested pool size: 192 for each area, then 223, which is a further 192
// plus the 31 that rounds up to a multiple of 32.
constexpr uint32_t AREA_OVERHEAD = 192, POOL_SLACK = 223;

// All G-blending state. The areas and major planes are blocks of the pool, so they go when the
// pool is deleted. configured is set last in gblend_config, and gblend_draw refuses to work
// without it.
struct {
  ID pool;            // 0 while there is none
  void* pool_block;   // its memory, from the cached heap
  uint32_t pool_size;
  std::array<gb_area_t, GBLEND_AREAS> areas;
  void* major_block;  // the four major planes in one block
  uint8_t* major[4];  // luma, Cb, Cr, alpha
  uint32_t major_size;  // bytes of each major plane
  uint32_t major_w, major_h;
  uint32_t configured;
  uint8_t* rows[4][ROWS_MAX];
} gb;

uint8_t* at(uint32_t phys) { return static_cast<uint8_t*>(dram_ptr(phys)); }

void frame_top(const char* title) {
  printk("ERR: =================================================");
  printk("%s", title);
  printk("ERR: =================================================");
}

// The shortage is an unsigned difference, so it is called with the requirement above what was
// allocated.
void config_report(uint32_t area, uint32_t require, uint32_t allocated) {
  frame_top("ERR: --------- Gblend_Config Shortage Report ---------");
  printk("ERR:  Gblend ID   Require(total)  Allocated Shortage  ");
  printk("ERR: [G_BLEND%2d]   %8d      %8d  %8d         ", static_cast<int>(area),
         static_cast<int>(require), static_cast<int>(allocated),
         static_cast<int>(require - allocated));
  printk("ERR: =================================================\n");
}

void max_report(uint32_t require, uint32_t remain) {
  frame_top("ERR: ------ Gblend_Set_Max_Size Shortage Report ------");
  printk("ERR:  Gblend ID   Require(total)    Remain  Shortage  ");
  printk("ERR: [G_MAJOR]     %8d      %8d  %8d            ", static_cast<int>(require),
         static_cast<int>(remain), static_cast<int>(require - remain));
  printk("ERR: =================================================\n");
}

// Accepts null, so a set of blocks that was allocated in part can be passed here whole.
void give_back(void* blk) {
  if (blk && rel_mpl(gb.pool, blk) != E_OK) printk("ERR: free mpl from gblend buffer");
}

void release_all() {
  for (gb_area_t& a : gb.areas) {
    if (a.valid) {
      // The block addresses are kept apart from the aligned plane addresses because the pool must
      // get back the very pointer it gave out.
      give_back(dram_ptr(a.luma_block));
      give_back(dram_ptr(a.chroma_block));
      give_back(dram_ptr(a.alpha_block));
    }
    a = gb_area_t{};
  }
  give_back(gb.major_block);
  gb.major_block = nullptr;
  std::memset(gb.major, 0, sizeof gb.major);
  gb.major_size = 0;
  gb.configured = 0;
}

// 0x1001 becomes 0x1020. At most 31 bytes are skipped, which the 32 extra bytes of each plane
// block cover.
uint32_t align32(uint32_t phys) { return (phys + 31) & ~31u; }

// The object's pixels as the drawing state has them while one area is drawn; put back after.
struct draw_guard {
  osd_draw_state_t saved = osd_state;
  ~draw_guard() {
    // If VOUT 0 had no font before the draw, the one the draw has set is kept instead of going
    // back to null.
    const auto keep_font = osd_state.font[0];
    osd_state.stamp = OSD_STAMP_NONE;
    osd_state.clip = saved.clip;
    // Channels from 5 up are the ones gblend_draw redirects to the major planes.
    for (uint32_t ch = 5; ch < OSD_DRAW_CHANNELS; ++ch) {
      osd_state.canvas[ch][0] = saved.canvas[ch][0];
      osd_state.canvas[ch][1] = saved.canvas[ch][1];
      osd_state.drawing[ch] = saved.drawing[ch];
    }
    osd_state.font[0] = saved.font[0] ? saved.font[0] : keep_font;
    osd_state.channel = saved.channel;
  }
};

// The background's Y, U, V from the palette of VOUT 0.
void palette_yuv(uint8_t colour, uint8_t* y, uint8_t* u, uint8_t* v) {
  d1_osd_t o{};
  // The palette has three bytes an entry, so colour 10 is read from bytes 30 to 32. Without a
  // palette the result is black: Y 0 with neutral U and V of 0x80.
  if (AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o)) == 0 && o.clut) {
    *y = o.clut[3 * colour];
    *u = o.clut[3 * colour + 1];
    *v = o.clut[3 * colour + 2];
    return;
  }
  *y = 0;
  *u = *v = 0x80;
}

}  // namespace

void gblend_reset() {
  // Clears the record without returning a pool to the heap; gobj_gblend_buf_alloc does that when
  // it replaces one.
  std::memset(&gb, 0, sizeof gb);
}

uint32_t gblend_pad_width(uint32_t w) {
  // Rounds up to a multiple of 32, with 64 as the least: 20 and 33 both give 64, and 65 gives 96.
  const uint32_t p = (w + 31) & ~31u;
  return p <= 32 ? 64 : p;
}
// Has no such minimum: 20 gives 32 and 33 gives 64.
uint32_t gblend_pad_height(uint32_t h) { return (h + 31) & ~31u; }

// Makes one colour value from a 2 by 2 block without blurring edges: a value held by three pixels
// wins, then the partner of a neutral pair, then the average.
uint8_t gblend_reduce(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  // Testing the first two is enough, since a value found three times in four must be one of them:
  // 9, 5, 5, 5 is settled by the second.
  for (int i = 0; i < 2; ++i) {
    int same = 0;
    for (uint8_t x : v) same += x == v[i];
    if (same >= 3) return v[i];
  }
  // Two equal pairs, one of them the neutral 0x80: the other pair's value keeps the edge.
  const uint8_t pairs[3][2][2] = {{{a, b}, {c, d}}, {{a, c}, {b, d}}, {{a, d}, {b, c}}};
  // Tries the three ways to split four values into pairs. 0x80, 0x40, 0x80, 0x40 matches the
  // second and gives 0x40, where the average would be 0x60.
  for (const auto& p : pairs) {
    if (p[0][0] != p[0][1] || p[1][0] != p[1][1]) continue;
    if (p[0][0] == 0x80) return p[1][0];
    if (p[1][0] == 0x80) return p[0][0];
  }
  return static_cast<uint8_t>((a + b + c + d) / 4);
}

void gblend_copy_2d(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t pitch) {
  // The source rows are packed at w bytes. Bytes between w and the pitch are not written, so the
  // caller fills the padding beforehand.
  for (uint32_t r = 0; r < h; ++r) std::memcpy(dst + size_t(r) * pitch, src + size_t(r) * w, w);
}

const gb_area_t* gblend_area(uint32_t area) {
  return area < GBLEND_AREAS ? &gb.areas[area] : nullptr;
}

int32_t gobj_gblend_buf_alloc(uint32_t size) {
  const uint32_t want = (size + GBLEND_AREAS * AREA_OVERHEAD + POOL_SLACK) & ~31u;
  // A pool that is large enough stays as it is, along with the areas configured on it.
  if (gb.pool && want <= gb.pool_size) return 0;
  if (gb.pool) {
    // The areas lie in the old pool: they are configured again on the new one.
    std::memset(&gb.areas, 0, sizeof gb.areas);
    gb.major_block = nullptr;
    gb.configured = 0;
    // The pool is deleted before the memory under it goes back to the heap. If the new allocation
    // then fails there is no pool at all, and gblend_config fails until one is made.
    del_mpl(gb.pool);
    rel_mpl(HEAP_MPLID, gb.pool_block);
    gb.pool = 0;
    gb.pool_block = nullptr;
    gb.pool_size = 0;
  }
  void* blk = nullptr;
  if (pget_mpl(HEAP_MPLID, want, &blk) != E_OK || !blk) return -1;
  // The new pool is laid over the heap block, so that block must live as long as the pool; if
  // creation fails it is returned.
  const T_CMPL c{0, want, blk};
  const ER_ID id = acre_mpl(&c);
  if (id <= 0) {
    rel_mpl(HEAP_MPLID, blk);
    return -1;
  }
  gb.pool = id;
  gb.pool_block = blk;
  gb.pool_size = want;
  printk("@@@@@@ (G-Blending Buffer) Remain HEAP_MPLID: %d @@@@@@",
         static_cast<int>(mw_mpl_chk(HEAP_MPLID)));
  return 0;
}

int32_t gblend_config(uint32_t count, const gblend_cfg_t* configs) {
  if (!configs && count) return -1;
  // Each call starts afresh: every earlier plane goes back to the pool, so addresses handed out by
  // gblend_draw no longer hold.
  if (gb.pool) release_all();
  count = std::min(count, GBLEND_AREAS);
  for (uint32_t i = 0; i < count; ++i) {
    const gblend_cfg_t& c = configs[i];
    // An entry without a word or a capacity leaves its area unused, and the others keep their
    // numbers.
    if (!c.word || !c.capacity) continue;
    gb_area_t& a = gb.areas[i];
    // The word is unpacked from the low byte up: 0x01204080 gives reserved 0x80, alpha 0x40,
    // colour 0x20 and mode 1.
    a.reserved = static_cast<uint8_t>(c.word);
    a.alpha = static_cast<uint8_t>(c.word >> 8);
    a.colour = static_cast<uint8_t>(c.word >> 16);
    a.mode = static_cast<uint8_t>(c.word >> 24);
    a.capacity = c.capacity;
    // The capacity covers two sets of three equal planes, hence the 6. Each block holds both sets
    // of one plane plus 32 bytes for alignment: 61440 gives 10240 a plane and a block of 20512.
    const uint32_t block = (c.capacity / 6 & ~3u) * 2 + 32;
    void* b[3] = {};
    uint32_t got = 0;
    for (void*& p : b) {
      if (!gb.pool || pget_mpl(gb.pool, block, &p) != E_OK) {
        p = nullptr;
        break;
      }
      got += block;
    }
    // An area that can't have all three blocks gives back what it got and stays unused; the
    // remaining areas are still tried.
    if (!b[0] || !b[1] || !b[2]) {
      for (void* p : b) give_back(p);
      config_report(i, 3 * block, got);
      a = gb_area_t{};
      continue;
    }
    a.luma_block = dram_phys(b[0]);
    a.chroma_block = dram_phys(b[1]);
    a.alpha_block = dram_phys(b[2]);
    // Both sets start at one address, because the second can't be placed until gblend_draw knows
    // the padded size.
    a.luma[0] = a.luma[1] = align32(a.luma_block);
    a.chroma[0] = a.chroma[1] = align32(a.chroma_block);
    a.alpha_buf[0] = a.alpha_buf[1] = align32(a.alpha_block);
    a.valid = 1;
  }
  // The major planes share what is left of the pool, so this must follow the allocation of the
  // areas.
  const int32_t free_bytes = gb.pool ? mw_mpl_chk(gb.pool) : 0;
  const int32_t remain = free_bytes - static_cast<int32_t>(AREA_OVERHEAD);
  if (remain < static_cast<int32_t>(AREA_OVERHEAD)) {
    max_report(2 * AREA_OVERHEAD, static_cast<uint32_t>(std::max(remain, 0)));
    return -1;
  }
  void* m = nullptr;
  if (pget_mpl(gb.pool, static_cast<uint32_t>(remain), &m) != E_OK || !m) {
    max_report(static_cast<uint32_t>(remain), 0);
    return -1;
  }
  gb.major_block = m;
  // A quarter each, rounded down to 32 bytes: 10000 left over gives four planes of 2496.
  gb.major_size = static_cast<uint32_t>(remain) / 4 & ~31u;
  for (uint32_t p = 0; p < 4; ++p) gb.major[p] = static_cast<uint8_t*>(m) + p * gb.major_size;
  gb.configured = 1;
  return 0;
}

int32_t gblend_draw(uint32_t area, const gblend_draw_t* d) {
  if (area >= GBLEND_AREAS || !d || !d->desc || !d->planes || !d->size) return -1;
  const gblend_desc_t& desc = *d->desc;
  gb_area_t& a = gb.areas[area];
  // Kept so that the resource table of VOUT 0 can be selected again after a bitmap has been drawn
  // from another layout.
  const int32_t vlayout = gobj_cmd_vout_layout(0);
  const GOBJ_LAYOUT layout0 = gobj_cmd_layout(0);
  // The descriptor's font field has two meanings: for a bitmap it is the number of the layout to
  // take the object from, for text it is the font height. The type is read from layout 0 to
  // decide.
  const bool bitmap_layout = layout0 && desc.object < gobj_layout_count(layout0) &&
                             gobj_type(*layout0[desc.object]) == GOBJ_TYPE_BITMAP;
  const GOBJ_LAYOUT layout = bitmap_layout ? gobj_cmd_layout(desc.font) : layout0;
  if (!layout || desc.object >= gobj_layout_count(layout)) return -1;
  // Works on a copy, so the changes to box, alignment and state below do not reach the layout.
  GOBJ o = *layout[desc.object];
  uint32_t w = 0, h = 0;
  int32_t t = 0;
  if (gobj_type(o) == GOBJ_TYPE_TEXT) {
    t = gobj_get_str_width(o.id, desc.font);
    // A fixed size is taken as given. Otherwise the width grows to the text and the height to the
    // font, with the descriptor's values as minimum.
    w = desc.fixed ? desc.width : std::max<uint32_t>(desc.width, t > 0 ? uint32_t(t) : 0);
    h = desc.fixed ? desc.height : std::max(desc.height, desc.font);
  } else if (gobj_type(o) == GOBJ_TYPE_BITMAP) {
    w = desc.fixed ? desc.width : o.w;
    h = desc.fixed ? desc.height : o.h;
  } else {
    printk("ERR: unsupported GUI type %X in gblend_draw", static_cast<unsigned>(gobj_type(o)));
    return -1;
  }
  if (!w || !h || h > ROWS_MAX) return -1;
  const uint32_t pw = gblend_pad_width(w), ph = gblend_pad_height(h);
  // The same 6 as in gblend_config: 100 by 40 is padded to 128 by 64, or 8192 bytes a plane, and
  // needs a capacity of 49152.
  if (pw * ph * 6 > a.capacity) {
    config_report(area, pw * ph * 6, a.capacity);
    return -1;
  }
  if (!gb.configured || w * h * 4 > gb.major_size * 4) {
    max_report(w * h * 4, gb.major_size * 4);
    return -1;
  }
  // On a new padded size the second set is placed straight after the first: at 128 by 64 it begins
  // 8192 bytes on.
  if (pw != a.width || ph != a.height) {
    a.width = pw;
    a.height = ph;
    a.luma[1] = a.luma[0] + pw * ph;
    a.chroma[1] = a.chroma[0] + pw * ph;
    a.alpha_buf[1] = a.alpha_buf[0] + pw * ph;
    a.current = 0;
  }
  // Declared before the first change to the drawing state, so that its destructor puts the state
  // back when the function returns.
  draw_guard guard;
  if (gb.major_w != w || gb.major_h != h) {
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t r = 0; r < h; ++r) gb.rows[p][r] = gb.major[p] + size_t(r) * w;
    gb.major_w = w;
    gb.major_h = h;
  }
  // These canvases are exactly w by h with no padding, which is why the results are copied row by
  // row to the padded pitch afterwards.
  const auto canvas = [&](uint32_t p) {
    return osd_canvas_t{gb.rows[p], static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  };
  osd_state.canvas[5][0] = canvas(0);
  osd_state.canvas[6][0] = canvas(1);
  osd_state.canvas[6][1] = canvas(2);
  osd_state.canvas[7][0] = canvas(3);
  osd_state.stamp = static_cast<uint8_t>(area);
  std::memcpy(osd_state.stamp_table[area], &a, sizeof a);
  osd_state.clip = {0, 0, static_cast<uint16_t>(w - 1), static_cast<uint16_t>(h - 1)};
  // draw_text breaks lines at the box width less 5, so the 6 added below gives a text of 100
  // pixels a limit of 101 and it stays on one line.
  o.x = o.y = 0;
  // The box keeps the whole text on one line; what passes the planes is cut by the clip.
  o.w = static_cast<uint16_t>(std::max<uint32_t>(w, t > 0 ? uint32_t(t) + 6 : 0));
  o.h = static_cast<uint16_t>(h);
  // Alignment 0 is off the grid, which places the object at the top left of the planes.
  o.attr = static_cast<uint16_t>(o.attr & ~0xF0u);
  o.state = 0;
  uint8_t y0 = 0, u0 = 0x80, v0 = 0x80, a0 = 0xFF;
  if (a.valid) {
    palette_yuv(a.colour, &y0, &u0, &v0);
    a0 = a.alpha;
  }
  // The planes still hold the previous object, so they are filled with the area's background and
  // alpha before drawing.
  const size_t n = size_t(w) * h;
  std::memset(gb.major[0], y0, n);
  std::memset(gb.major[1], u0, n);
  std::memset(gb.major[2], v0, n);
  std::memset(gb.major[3], a0, n);
  if (gobj_type(o) == GOBJ_TYPE_TEXT) {
    // The text in the font of the descriptor's height, the VOUT's own font given back after.
    // The VOUT's chain starts at that font for the draw (its line height is the font's), and
    // at the layout's own font again after, as a change of the font heights leaves it.
    const GOBJ* screen = layout0 ? layout0[0] : nullptr;
    const char16_t sub = screen ? static_cast<char16_t>(screen->colour) : u' ';
    const char16_t* str = gobj_get_str(o.id);
    gres_set_vout_font(0, desc.font, sub);
    gobj_load_one_page(0, desc.font, str && *str ? *str : u' ');
    gobj_draw_content(0, o);
    if (screen) {
      gres_set_vout_font(0, screen->id, sub);
      gobj_load_one_page(0, screen->id, u' ');
    }
  } else {
    // The bitmap id is looked up in the table of the layout it came from; VOUT 0's own table, or
    // table 0 if it has none, is selected again afterwards.
    gres_set_vout_table(0, desc.font);
    gobj_draw_content(0, o);
    gres_set_vout_table(0, vlayout >= 0 ? static_cast<uint32_t>(vlayout) : 0);
  }
  // Writes the set that was not handed out last, so the planes from the previous draw stay intact
  // while this one is prepared.
  a.current ^= 1;
  const uint32_t s = a.current;
  uint8_t* ly = at(a.luma[s]);
  uint8_t* lc = at(a.chroma[s]);
  uint8_t* la = at(a.alpha_buf[s]);
  // Covers the padding too, so that the strip beyond w and h shows the background. A configured
  // alpha of 0xFF becomes 0 here, which leaves the video alone.
  std::memset(ly, y0, size_t(pw) * ph);
  std::memset(la, static_cast<uint8_t>(255 - a0), size_t(pw) * ph);
  // The colour plane alternates U and V bytes. The padded width is a multiple of 32, so the pairs
  // come out even.
  for (size_t i = 0; i < size_t(pw) * ph; i += 2) lc[i] = u0, lc[i + 1] = v0;
  gblend_copy_2d(gb.major[0], w, h, ly, pw);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) la[size_t(r) * pw + c] = 255 - gb.major[3][size_t(r) * w + c];
  const uint8_t* U = gb.major[1];
  const uint8_t* V = gb.major[2];
  // Mode 1 keeps every row of colour and halves it across: even columns take U from their own
  // pixel, odd columns take V from theirs.
  if (a.mode == 1) {
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c)
        lc[size_t(r) * pw + c] = (c & 1 ? V : U)[size_t(r) * w + c];
  } else {
    for (uint32_t r = 0; r + 1 < h + 1 && 2 * r < h; ++r) {
      // With an odd height or width the last row or column stands in for its missing neighbour: at
      // height 5 the third colour row reads row 4 twice.
      const uint32_t r1 = std::min(2 * r + 1, h - 1);
      for (uint32_t k = 0; 2 * k < w; ++k) {
        const uint32_t c0 = 2 * k, c1 = std::min(2 * k + 1, w - 1);
        const auto red = [&](const uint8_t* p) {
          return gblend_reduce(p[size_t(2 * r) * w + c0], p[size_t(2 * r) * w + c1],
                               p[size_t(r1) * w + c0], p[size_t(r1) * w + c1]);
        };
        lc[size_t(r) * pw + 2 * k] = red(U);
        lc[size_t(r) * pw + 2 * k + 1] = red(V);
      }
    }
  }
  // The caller gets physical addresses and the padded size, not w and h. The next draw of the same
  // size leaves these planes alone; the one after it writes them again.
  d->planes[0] = a.luma[s];
  d->planes[1] = a.chroma[s];
  d->planes[2] = a.alpha_buf[s];
  d->size[0] = pw;
  d->size[1] = ph;
  return 0;
}
