// 3A control, statistics set-up and statistics. The layouts are corrected to fit the capture
// window, never refused; the statistics area holds the newest block in its fixed layout and the
// parse turns it into the per-tile means of the image state.
#include "image/img_aaa.h"

#include <cstring>

#include "arch/le.h"
#include "image/img_dsp.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_state.h"
#include "image/lens.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

struct aaa_rec {
  aaa_stat_block area;  // the newest block fetched
  // Word 1 carries the window width in its high half and word 2 the height in its low half;
  // capture_window refreshes both and leaves their other halves alone.
  uint32_t window[15];  // the 3A window record
  uint8_t adj_enable_seen;
};
aaa_rec st;
FW_BSS(st);

// The core has to run above this clock, not just at it, for focus statistics to stay on while a
// zoom step is set.
constexpr uint32_t AF_CORE_CLOCK = 180000000;
// The AF layouts of the image state: video, raw, two further ones of the parameter table, and
// the copy a window change scales from.
enum : int { AF_VIDEO = 0, AF_RAW = 1, AF_COPY = 4 };
enum : int { TILE_VIDEO = 0, TILE_STILL = 1 };

struct window_size {
  uint32_t w, h;
};

// The capture window the layouts must fit, kept in the 3A window record.
window_size capture_window() {
  img_vin_info v{};
  window_size s{};
  // If the query fails the size stays 0 by 0, which fit() takes as unknown and then leaves the
  // layout unchanged.
  if (img_get_vin_info(&v) == 0) s = {v.width, v.height};
  st.window[1] = (st.window[1] & 0xFFFF) | s.w << 16;
  st.window[2] = (st.window[2] & 0xFFFF0000) | (s.h & 0xFFFF);
  return s;
}

// The record starts zeroed, so a lens that reports nothing counts as one without focus.
bool lens_can_focus() {
  lens_info l{};
  lens_get_info(&l);
  return (l.capability & 2) != 0;
}

// Moves a layout into the capture window: tile size and start re-derived from the window when the
// grid with its margins does not fit.
void fit(aaa_tile_cfg* t, const window_size& win, const char* what) {
  // A grid of 24 columns of 80 with a start of 10 needs 1940 pixels. In a window of 1920 the width
  // becomes 1920 / 24 - 2 = 78 and the start (1920 - 1872) / 2 = 24. The test for zero columns
  // also protects the division.
  if (win.w && t->cols && win.w < uint32_t{t->width} * t->cols + 2u * t->col_start) {
    printk("WARNING: %s HORIZONTAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!", what);
    t->width = static_cast<uint16_t>(win.w / t->cols - 2);
    t->col_start = static_cast<uint16_t>((win.w - uint32_t{t->cols} * t->width) / 2);
  }
  // Rows are checked on their own, so a layout can be corrected in one direction and keep its
  // values in the other.
  if (win.h && t->rows && win.h < uint32_t{t->height} * t->rows + 2u * t->row_start) {
    printk("WARNING: %s VERTICAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!", what);
    t->height = static_cast<uint16_t>(win.h / t->rows - 2);
    t->row_start = static_cast<uint16_t>((win.h - uint32_t{t->rows} * t->height) / 2);
  }
}

// Decides whether a layout given for a mode also becomes the one in use now, or is only stored for
// later.
bool mode_in_use(uint8_t mode) { return mode == IMG_MODE_ANY || mode == img_st.mode; }

uint32_t tile_pixels(const aaa_tile_cfg& t) { return uint32_t{t.width} * t.height; }

// Mean of one per-tile array over the tiles of each area of a mask table; the means go to
// `area`, the weighted result is returned.
uint32_t area_means(const uint16_t* values, uint32_t tiles, const uint8_t* masks_le,
                    const uint8_t* weights, uint16_t area[16]) {
  uint32_t sum = 0, wsum = 0;
  for (int k = 0; k < 16; ++k) {
    uint32_t total = 0, n = 0;
    for (uint32_t i = 0; i < tiles; ++i)
      if (get_le16(masks_le + 2 * i) & (1u << k)) {
        // A tile whose mask has several bits set adds to several areas.
        total += values[i];
        ++n;
      }
    // An area without tiles reads 0, and its weight still enters the divisor. With weights 1 and 3
    // on areas of 100 and 200 and none elsewhere, the result is 700 / 4 = 175.
    area[k] = static_cast<uint16_t>(n ? total / n : 0);
    sum += uint32_t{weights[k]} * area[k];
    wsum += weights[k];
  }
  return wsum ? sum / wsum : 0;
}

// Works on the tile count of the last parse. With no tiles the maximum and mean are 0 and the
// minimum is start_min, which is also the highest minimum that can be reported.
void range_of(const uint16_t* v, uint32_t start_min, uint32_t* max, uint32_t* min, uint32_t* mean) {
  const uint32_t n = img_st.means.count;
  uint32_t hi = 0, lo = start_min, sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i] > hi) hi = v[i];
    if (v[i] < lo) lo = v[i];
    sum += v[i];
  }
  *max = hi;
  *min = lo;
  *mean = n ? sum / n : 0;
}

void merge_bins(const uint32_t* in, uint32_t n, uint32_t* out) {
  // n is the number of neighbouring bins added into one, not the number of results. With 64 bins,
  // n = 4 gives 16 sums, and n = 5 gives 12 sums from the first 60 bins.
  const uint32_t k = n ? AAA_HIST_BINS / n : AAA_HIST_BINS;
  // 0 and 1 both mean unmerged, so the caller's buffer must then hold the full histogram.
  if (k >= AAA_HIST_BINS || n <= 1) {
    std::memcpy(out, in, AAA_HIST_BINS * sizeof *in);
    return;
  }
  for (uint32_t i = 0; i < k; ++i) {
    uint32_t s = 0;
    for (uint32_t j = 0; j < n; ++j) s += in[n * i + j];
    out[i] = s;
  }
}

// Tells the caller how many sums merge_bins makes: with 64 bins, 16 for n = 4 and 64 for n = 0 or
// 1.
uint8_t bins_of(uint32_t n) {
  const uint32_t k = n ? AAA_HIST_BINS / n : AAA_HIST_BINS;
  return static_cast<uint8_t>(k < 1 ? 1 : (k > AAA_HIST_BINS ? AAA_HIST_BINS : k));
}

// Averages one focus value (fv1 for 0, fv2 for 1) over the tiles of each area. The tile count
// comes from the layout of the current mode, so that layout must be the one the held block was
// measured with.
int af_area_fv(int which, uint32_t out[16]) {
  const aaa_tile_cfg& t =
      img_st.mode == IMG_MODE_RAW ? img_st.af_tiles[AF_RAW] : img_st.af_tiles[AF_VIDEO];
  const uint32_t tiles = uint32_t{t.cols} * t.rows;
  // The 16-bit tile masks start after the first two bytes of the table.
  const uint8_t* masks = img_st.af_area + 2;
  for (int k = 0; k < 16; ++k) {
    uint32_t total = 0, n = 0;
    for (uint32_t i = 0; i < tiles && i < AAA_AF_TILES; ++i)
      if (get_le16(masks + 2 * i) & (1u << k)) {
        total += which ? st.area.af[i].fv2 : st.area.af[i].fv1;
        ++n;
      }
    out[k] = n ? total / n : 0;
    img_st.area_fv[which][k] = static_cast<uint16_t>(out[k]);
  }
  return 0;
}

// Rounds down to a power of two: 5120 gives 12, as 4096 is 2 to the 12th. Both 0 and 1 give 0.
uint8_t floor_log2(uint32_t v) {
  uint8_t r = 0;
  while (v >>= 1) ++r;
  return r;
}

}  // namespace

// Hands out the held block itself, not a copy: the next successful fetch changes what the
// reference shows.
const aaa_stat_block& img_aaa_stat_area() { return st.area; }

// ---- control ----

int img_enable_aaa_stat(uint8_t on) {
  img_state& s = img_st;
  // The flag is stored before the DSP is asked and keeps its new value if that call fails.
  s.stat_active = on;
  if (!on) return img_dsp_aaa_enable(0, 0, 0);
  // Focus statistics need a lens that can focus and, in addition, either the faster core clock or
  // zoom step 0.
  const bool af = lens_can_focus() &&
                  (rct_get_core_freq() > AF_CORE_CLOCK || img_dzoom_status_rec().cur_step == 0);
  return img_dsp_aaa_enable(1, af ? 1 : 0, 1);
}

// Changes the image state only and sends nothing to the DSP. A record with all three controls off
// also clears stat_active, which the bad pixel detection relies on.
int img_set_aaa_ctrl(const aaa_ctrl* c) {
  img_st.ctrl = *c;
  img_st.stat_active = c->ae_enable || c->awb_enable || c->af_enable;
  return 0;
}

int img_get_aaa_ctrl(aaa_ctrl* out) {
  *out = img_st.ctrl;
  return 0;
}

namespace {
int set_enable(uint8_t* enable, uint8_t* option, uint8_t e, uint8_t o) {
  *enable = e;
  *option = o;
  // Turning one control off leaves stat_active set, because another may still need the statistics.
  if (e) img_st.stat_active = 1;
  return 0;
}
}  // namespace

int img_set_ae_enable(uint8_t e, uint8_t o) {
  return set_enable(&img_st.ctrl.ae_enable, &img_st.ctrl.ae_option, e, o);
}
int img_set_awb_enable(uint8_t e, uint8_t o) {
  return set_enable(&img_st.ctrl.awb_enable, &img_st.ctrl.awb_option, e, o);
}
int img_set_af_enable(uint8_t e, uint8_t o) {
  return set_enable(&img_st.ctrl.af_enable, &img_st.ctrl.af_option, e, o);
}

int img_set_adj_enable(uint8_t enable) {
  img_st.ctrl.adj_enable = enable;
  return 0;
}

// ---- layouts ----

int img_set_aeawb_tile(uint8_t mode, const aaa_tile_cfg* in) {
  // The correction works on a copy, so the caller's layout is never changed; img_get_aeawb_tile
  // shows what was really taken.
  aaa_tile_cfg t = *in;
  fit(&t, capture_window(), "AEAWB");
  if (mode_in_use(mode)) img_st.aeawb_tile_in_use = t;
  // The layout goes to the DSP whatever the mode, and it is stored below even if the DSP call
  // reports an error.
  const int r = img_dsp_aeawb_tiles(t);
  // A still layout is kept apart so that aeawb_tile, by which the parse reads the block, is not
  // replaced.
  if (mode == IMG_MODE_STILL) img_st.tile_copies[TILE_STILL] = t;
  else img_st.aeawb_tile = t;
  return r;
}

int img_get_aeawb_tile(aaa_tile_cfg* out) {
  *out = img_st.aeawb_tile;
  return 0;
}

namespace {
// Reaches the DSP only when the mode is the current one; otherwise it returns 0 and the caller
// just stores the layout.
int place_af(uint8_t mode, const aaa_tile_cfg& t) {
  img_state& s = img_st;
  int r = 0;
  if (mode_in_use(mode)) {
    s.af_tile_in_use = t;
    r = img_dsp_af_tiles(t);
    // The filters are sent again after the tiles, with focus enabled only if the lens can focus
    // and statistics are active.
    img_dsp_af_filters(s.stat_setup, lens_can_focus() && s.stat_active ? 1 : 0);
  }
  return r;
}
}  // namespace

int img_set_af_tile(uint8_t mode, const aaa_tile_cfg* in) {
  aaa_tile_cfg t = *in;
  fit(&t, capture_window(), "AF");
  const int r = place_af(mode, t);
  // The scaling copy is not updated here, so the next img_fit_aaa_tiles still scales from the
  // layout last given to img_store_af_tile.
  img_st.af_tiles[mode == IMG_MODE_RAW ? AF_RAW : AF_VIDEO] = t;
  return r;
}

// Takes the layout as given, without fitting it to the window, and makes it the base for later
// window changes.
int img_store_af_tile(uint8_t mode, const aaa_tile_cfg* t) {
  const int r = place_af(mode, *t);
  // The layout and its copy.
  const int at = mode == IMG_MODE_RAW ? AF_RAW : AF_VIDEO;
  img_st.af_tiles[at] = *t;
  img_st.af_tiles[AF_COPY] = *t;
  return r;
}

int img_get_af_tile(uint8_t mode, aaa_tile_cfg* out) {
  *out = img_st.af_tiles[mode == IMG_MODE_RAW ? AF_RAW : AF_VIDEO];
  return 0;
}

int img_set_aaa_stat_setup(const aaa_stat_setup* s) {
  img_st.stat_setup = *s;
  return img_dsp_af_filters(*s, img_st.stat_active);
}

int img_get_aaa_stat_setup(aaa_stat_setup* out) {
  *out = img_st.stat_setup;
  return 0;
}

int img_get_aaa_tile_config(uint32_t out[15]) {
  // Refreshes the two size words first, so the caller does not get the window of an earlier mode.
  capture_window();
  std::memcpy(out, st.window, sizeof st.window);
  return 0;
}

// ---- statistics ----

int img_get_aaa_statistics(aaa_stat_block* out) {
  // Fetching into a local block keeps the held statistics whole when the DSP call fails. A null
  // out only refreshes the held block.
  aaa_stat_block b;
  if (img_dsp_fetch_stat(reinterpret_cast<uint8_t*>(&b)) < 0) return -1;
  st.area = b;
  if (out) *out = b;
  return 0;
}

// Needs a fetched block and the layout it was measured with in aeawb_tile. It fills the means that
// the area, range and tile readers below work from, so it has to run before them.
int img_parse_aeawb_stat() {
  img_state& s = img_st;
  const wb_gain& wb = s.wb[IMG_COPY_CURRENT];
  // Both gains are needed for the divisions below; on failure the means of the previous parse
  // stay.
  if (!wb.r || !wb.g) return -1;
  // The ratios are in 1/1024: gains of 1500 and 1000 give 1536. Dividing by them further down
  // takes the white balance back out, so a red mean of 300 becomes 200.
  const uint32_t r_ratio = uint32_t{wb.r} * 1024 / wb.g, b_ratio = uint32_t{wb.b} * 1024 / wb.g;
  const aaa_tile_cfg& t = s.aeawb_tile;
  const uint32_t pixels = tile_pixels(t);
  // The count is held in 8 bits, so columns times rows must stay below 256.
  const uint8_t n = static_cast<uint8_t>(t.cols * t.rows);
  aaa_tile_means& m = s.means;
  m.count = n;
  s.tile_grid[0] = s.tile_grid[2] = static_cast<uint8_t>(t.rows);
  s.tile_grid[1] = s.tile_grid[3] = static_cast<uint8_t>(t.cols);
  const uint8_t rgb_shift = static_cast<uint8_t>(t.b16);
  for (uint32_t i = 0; i < n && i < AAA_AEAWB_TILES; ++i) {
    const aaa_aeawb_tile_stat& a = st.area.aeawb[i];
    // A tile of 80 by 60 has 4800 pixels; a y of 7500 with shift 6 gives 480000 / 4800 = 100.
    m.luma[i] = static_cast<uint16_t>(pixels ? (uint32_t{a.y} << t.y_shift) / pixels : 0);
    // Pixels counted in below and above are taken out of the divisor of the colour means, but not
    // out of that of the luma mean.
    const uint32_t beyond = (uint32_t{a.below} + a.above) << t.b18;
    // Clamped at 0, since the unsigned difference would otherwise wrap to a huge count.
    const uint32_t valid = beyond >= pixels ? 0 : pixels - beyond;
    m.valid[i] = static_cast<uint16_t>(valid);
    if (!valid) {
      m.r[i] = m.g[i] = m.b[i] = 0;
      continue;
    }
    const uint32_t rm = (uint32_t{a.r} << rgb_shift) / valid;
    const uint32_t gm = (uint32_t{a.g} << rgb_shift) / valid;
    const uint32_t bm = (uint32_t{a.b} << rgb_shift) / valid;
    // The weights add up to 1019 of 1024, so a grey of 1000 gives 995. The means used here still
    // contain the white balance gains.
    const uint32_t y = (rm * 213 + gm * 732 + bm * 74) >> 10;
    m.y[i] = static_cast<uint16_t>(y > 0x3FFF ? 0x3FFF : y);
    m.r[i] = static_cast<uint16_t>(rm * 1024 / r_ratio);
    m.g[i] = static_cast<uint16_t>(gm);
    m.b[i] = static_cast<uint16_t>(b_ratio ? bm * 1024 / b_ratio : 0);
  }
  return 0;
}

// The metering table holds two leading bytes, one 16-bit mask for each possible tile, then 16
// weight bytes. The area means stay in the image state as a side effect.
int img_get_area_luma(uint32_t* mean) {
  const uint8_t* t = img_st.ae_meter;
  *mean = area_means(img_st.means.luma, img_st.means.count, t + 2, t + 2 + 2 * AAA_AEAWB_TILES,
                     img_st.area_luma);
  return 0;
}

int img_get_area_y(uint32_t* mean) {
  const uint8_t* t = img_st.ae_meter;
  *mean = area_means(img_st.means.y, img_st.means.count, t + 2, t + 2 + 2 * AAA_AEAWB_TILES,
                     img_st.area_y);
  return 0;
}

int img_get_tile_luma_range(uint32_t* max, uint32_t* min, uint32_t* mean) {
  range_of(img_st.means.luma, 0x7FFF, max, min, mean);
  return 0;
}

int img_get_tile_y_range(uint32_t* max, uint32_t* min, uint32_t* mean) {
  range_of(img_st.means.y, 0xFFFF, max, min, mean);
  return 0;
}

int img_get_histogram64(uint8_t* a, uint8_t* b, uint16_t hist[256]) {
  *a = static_cast<uint8_t>(img_st.aeawb_tile.rows);
  *b = static_cast<uint8_t>(img_st.aeawb_tile.cols);
  // Only every fourth of the 256 entries is filled: bin 10 lands in entry 40 and the three after
  // it stay 0.
  std::memset(hist, 0, 256 * sizeof *hist);
  const uint32_t* bins = st.area.hist[AAA_HIST_LUMA];
  uint64_t sum = 0;
  for (uint32_t i = 0; i < AAA_HIST_BINS; ++i) sum += bins[i];
  if (!sum) return 0;  // no pixel counted: an empty histogram
  // Scales the counts to a total of 4096, less rounding, so a bin with a quarter of the pixels
  // reads 1024. The product is 64 bits wide because counts of 1048576 and up would overflow 32.
  for (uint32_t i = 0; i < AAA_HIST_BINS; ++i)
    hist[4 * i] = static_cast<uint16_t>(uint64_t{bins[i]} * 4096 / sum);
  return 0;
}

int img_get_luma_histogram(uint32_t n, uint8_t* bins, uint32_t* out) {
  *bins = bins_of(n);
  merge_bins(st.area.hist[AAA_HIST_LUMA], n, out);
  return 0;
}

int img_get_rgb_histogram(uint32_t n, uint8_t* bins, uint32_t* r, uint32_t* g, uint32_t* b) {
  *bins = bins_of(n);
  merge_bins(st.area.hist[AAA_HIST_R], n, r);
  merge_bins(st.area.hist[AAA_HIST_G], n, g);
  merge_bins(st.area.hist[AAA_HIST_B], n, b);
  return 0;
}

int img_get_af_statistics(uint8_t* out) {
  const aaa_tile_cfg& t =
      img_st.mode == IMG_MODE_RAW ? img_st.af_tiles[AF_RAW] : img_st.af_tiles[AF_VIDEO];
  const uint16_t count = static_cast<uint8_t>(t.cols * t.rows);
  // The record is five 16-bit words, then all fv1, all fv2 and all luma values. Each array has its
  // full length whatever the count, so the offsets are fixed.
  const uint16_t head[5] = {t.width, t.height, t.cols, t.rows, count};
  uint8_t* p = out;
  for (uint16_t v : head) {
    put_le16(p, v);
    p += 2;
  }
  for (uint32_t i = 0; i < AAA_AF_TILES; ++i) put_le16(p + 2 * i, st.area.af[i].fv1);
  p += 2 * AAA_AF_TILES;
  for (uint32_t i = 0; i < AAA_AF_TILES; ++i) put_le16(p + 2 * i, st.area.af[i].fv2);
  p += 2 * AAA_AF_TILES;
  for (uint32_t i = 0; i < AAA_AF_TILES; ++i) put_le16(p + 2 * i, st.area.af[i].luma);
  return 0;
}

int img_get_af_area_fv1(uint32_t out[16]) { return af_area_fv(0, out); }
int img_get_af_area_fv2(uint32_t out[16]) { return af_area_fv(1, out); }

int img_get_dark_bright_ratio(uint32_t* bright, uint32_t* dark) {
  const uint32_t* bins = st.area.hist[AAA_HIST_LUMA];
  uint32_t d = 0, b = 0;
  // Seven bins at each end of the luma histogram count as dark and as bright.
  for (int i = 0; i <= 6; ++i) d += bins[i];
  for (int i = 57; i <= 63; ++i) b += bins[i];
  // Movie recording, the one mode past the record, reads through the video window.
  const uint8_t mode = img_st.mode < IMG_MODE_WINDOWS ? img_st.mode : uint8_t{IMG_MODE_VIDEO};
  const uint32_t n =
      uint32_t{get_le16(img_st.mode_window[mode] + 4)} * get_le16(img_st.mode_window[mode] + 6);
  // Without a window there is nothing to relate the counts to.
  if (!n) return -1;
  // The results are in 1/10000 of the window. Large windows divide first to keep the product
  // within 32 bits: 103650 dark pixels of 2073600 give 1036500 / 2073 = 500, that is 5 percent.
  if (n <= 10000) {
    *dark = d * 10000 / n;
    *bright = b * 10000 / n;
  } else {
    *dark = 10 * d / (n / 1000);
    *bright = 10 * b / (n / 1000);
  }
  return 0;
}

int img_get_tile_stats(uint8_t* out) {
  const aaa_tile_means& m = img_st.means;
  for (uint32_t i = 0; i < m.count && i < AAA_AEAWB_TILES; ++i) {
    // Tiles are 12 bytes apart, of which the first 10 are written.
    uint8_t* p = out + 12 * i;
    put_le16(p, m.luma[i]);
    put_le16(p + 2, m.r[i]);
    put_le16(p + 4, m.g[i]);
    put_le16(p + 6, m.b[i]);
    put_le16(p + 8, m.y[i]);
  }
  return 0;
}

int img_get_awb_tiles(uint8_t* out) {
  const aaa_tile_means& m = img_st.means;
  out[0] = img_st.tile_grid[0];
  out[1] = img_st.tile_grid[1];
  for (uint32_t i = 0; i < m.count && i < AAA_AEAWB_TILES; ++i) {
    // After the two grid bytes, rows first, tiles are 8 bytes apart with the first 6 written.
    uint8_t* p = out + 2 + 8 * i;
    put_le16(p, m.r[i]);
    put_le16(p + 2, m.g[i]);
    put_le16(p + 4, m.b[i]);
  }
  return 0;
}

// Derives both layouts for a window of w by h, where w0 by h0 is the window the stored focus
// layout belongs to. Only the image state changes; nothing is sent to the DSP here.
int img_fit_aaa_tiles(uint32_t w, uint32_t h, uint32_t w0, uint32_t h0) {
  img_state& s = img_st;
  aaa_tile_cfg t = s.aeawb_tile;
  if (!t.cols || !t.rows) return -1;
  const uint8_t src = img_ct.source;
  // The shares of width and height, in percent, that the grid covers. With 90 and 80, 1920 by 1080
  // and a grid of 24 by 16, tiles are 72 by 54 and start at 96, 108.
  uint32_t p = 90, q = 80;
  if (src == 1) p = 97, q = 96;
  else if (src == 3 || src == 13) p = 90, q = 75;
  else if (src == 11) p = 90, q = 70;
  else if (src == 5 || src == 16) p = 80, q = 80;
  const bool tall_source = src == 3 || src == 13;
  uint32_t tw = w * p / 100 / t.cols, th = h * q / 100 / t.rows;
  if (tall_source && th * t.rows > 490) th = 480 / t.rows;
  // Tiles of 16 pixels or less in either direction are not used; the earlier layout stays.
  if (tw > 16 && th > 16) {
    t.width = static_cast<uint16_t>(tw);
    t.height = static_cast<uint16_t>(th);
    t.col_start = static_cast<uint16_t>((w - tw * t.cols) / 2);
    uint32_t row_start = (h - th * t.rows) / 2;
    if (tall_source && row_start + th * t.rows > 490)
      row_start = th * t.rows <= 498 ? (500 - t.rows * th) / 2 : 0;
    t.row_start = static_cast<uint16_t>(row_start);
    // The parse shifts the colour sums back by this amount, so it follows the tile area: 72 by 54
    // is 3888 pixels, which gives 11.
    t.b16 = static_cast<int8_t>(floor_log2(tw * th));
    t.y_shift = 6;
    t.b18 = 0;
    s.aeawb_tile = t;
    if (w == w0 && h == h0) s.tile_copies[0] = t;
  }
  // The AF layout scaled from its copy.
  if (!w0 || !h0) return 0;
  // Scaling starts from the copy each time, so rounding does not build up over repeated window
  // changes.
  const aaa_tile_cfg& c = s.af_tiles[AF_COPY];
  const uint32_t aw = uint32_t{c.width} * w / w0, ah = uint32_t{c.height} * h / h0;
  if (aw > 16 && ah > 16) {
    aaa_tile_cfg a = c;
    a.col_start = static_cast<uint16_t>(uint32_t{c.col_start} * w / w0);
    a.row_start = static_cast<uint16_t>(uint32_t{c.row_start} * h / h0);
    a.width = static_cast<uint16_t>(aw);
    a.height = static_cast<uint16_t>(ah);
    a.w6 = static_cast<uint16_t>(uint32_t{c.w6} * w / w0);
    a.w7 = static_cast<uint16_t>(uint32_t{c.w7} * h / h0);
    a.y_shift = 7;
    // The focus values sum over the tile: the shift follows its area.
    a.b16 = static_cast<int8_t>(floor_log2(aw * ah) > 8 ? floor_log2(aw * ah) - 8 : 0);
    s.af_tiles[AF_VIDEO] = a;
  }
  return 0;
}
