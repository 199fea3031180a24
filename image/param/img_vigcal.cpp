/*
 * Measures how a flat raw frame falls off towards its edges and turns that into a table of
 * correction gains. The calibration entry freezes 3A, captures one frame through the raw hook and
 * passes it to the measuring function, which takes a median per tile and channel, checks the
 * spread and fills the gain planes. Only after a successful measurement are the zoom position and
 * window added and the planes saved. A run counter shared by the saving code numbers the files of
 * one run alike. The 3A settings are read before they are cleared and are put back on both the
 * failing and the normal way out.
 */
#include "image/img_vigcal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch/le.h"
#include "ff.h"
#include "ffuc.h"
#include "image/img_aaa.h"
#include "image/img_capture.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_state.h"
#include "image/lens.h"
#include "printk.h"

namespace {

enum : uint8_t { R = 0, GR = 1, GB = 2, B = 3 };
// Odd, so that the window reaches equally far both ways: 9 / 2 is 4, giving offsets -4 to +4.
constexpr int CELLS = 9;  // 9 x 9 two-by-two cells around a point
// The gain 1.0 when lookup_shift is not 0: a tile equal to its channel's maximum comes out as 128.
constexpr uint8_t UNITY = 0x80;

// The four channels in measuring order (red, blue, green of the even rows, green of the odd
// rows) as positions in the two-by-two cell.
struct channels {
  // Indexed by measuring order. The value's bit 0 is the column in the cell and bit 1 the row.
  int pos[4];
};

// Greens are told apart by their row, not by their GR or GB label. An order of R, GR, GB, B gives
// pos = {0, 3, 1, 2}. False when the pattern has no order.
bool channels_of(uint8_t bayer, channels* out) {
  const uint8_t* order = img_bayer_order(bayer);
  if (!order) return false;
  for (int p = 0; p < 4; ++p) {
    const bool green = order[p] == GR || order[p] == GB;
    if (order[p] == R) out->pos[0] = p;
    else if (order[p] == B) out->pos[1] = p;
    else if (green && p < 2) out->pos[2] = p;
    else out->pos[3] = p;
  }
  return true;
}

// Sorts the caller's array in place. An even count yields the upper of the two middle values, and
// an empty array yields 0.
uint16_t median(uint16_t* v, int n) {
  for (int i = 1; i < n; ++i)  // insertion sort of at most 81 samples
    for (int j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
  return n ? v[n / 2] : 0;
}

}  // namespace

// The request's output must be a valid buffer, since it is not checked here. Each -1 return comes
// before the table is touched, but tiles_h, tiles_v and max_ratio are already set when the
// threshold refuses the frame.
int img_vignette_measure(std::span<const uint16_t> raw, uint32_t width, uint32_t height,
                         uint8_t bayer, img_vignette_cal_req* req) {
  channels ch{};
  if (!channels_of(bayer, &ch)) {
    printk("Error: Unknown bayer pattern!");
    return -1;
  }
  // Rows are taken as exactly `width` samples apart, without padding. The cast keeps the product
  // from wrapping at 32 bits where size_t is wider.
  if (raw.size() < static_cast<size_t>(width) * height) return -1;
  const uint32_t s = req->grid == 3 ? 128 : 64;
  const uint32_t nh = vig_points(width, s), nv = vig_points(height, s);
  req->tiles_h = static_cast<uint8_t>(nh);
  req->tiles_v = static_cast<uint8_t>(nv);
  printk("#### t_img num_tiles_horizontal:%d num_tiles_vertical:%d", static_cast<int>(nh),
         static_cast<int>(nv));
  const uint32_t tiles = nh * nv;
  std::vector<uint32_t> value[4];
  for (auto& v : value) v.assign(tiles, 0);
  // The minimum starts above any 12-bit sample, so the first tile replaces it.
  uint32_t mx[4] = {0, 0, 0, 0}, mn[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  const int32_t cw = static_cast<int32_t>(width / 2), chh = static_cast<int32_t>(height / 2);
  for (uint32_t ty = 0; ty < nv; ++ty)
    for (uint32_t tx = 0; tx < nh; ++tx) {
      // A point past the frame is pulled back to its edge, then halved from pixels to cells.
      const int32_t cx = static_cast<int32_t>(std::min(tx * s, width) / 2);
      const int32_t cy = static_cast<int32_t>(std::min(ty * s, height) / 2);
      for (int c = 0; c < 4; ++c) {
        uint16_t samples[CELLS * CELLS];
        int n = 0;
        for (int32_t y = cy - CELLS / 2; y <= cy + CELLS / 2; ++y)
          for (int32_t x = cx - CELLS / 2; x <= cx + CELLS / 2; ++x) {
            // Windows at the border shrink instead of reading outside the frame: the point at cell
            // (0, 0) keeps 5 x 5 = 25 samples.
            if (x < 0 || y < 0 || x >= cw || y >= chh) continue;
            // Back from cells to pixels: position 2 adds 0 to the column and 1 to the row.
            const uint32_t px = static_cast<uint32_t>(2 * x + (ch.pos[c] & 1));
            const uint32_t py = static_cast<uint32_t>(2 * y + (ch.pos[c] >> 1));
            samples[n++] = static_cast<uint16_t>(raw[py * width + px] & 0xFFF);
          }
        const uint32_t v = median(samples, n);
        value[c][ty * nh + tx] = v;
        mx[c] = std::max(mx[c], v);
        mn[c] = std::min(mn[c], v);
      }
    }
  printk("max_r:%d min_r:%d", static_cast<int>(mx[0]), static_cast<int>(mn[0]));
  printk("max_b:%d min_b:%d", static_cast<int>(mx[1]), static_cast<int>(mn[1]));
  printk("max_ge:%d min_ge:%d", static_cast<int>(mx[2]), static_cast<int>(mn[2]));
  printk("max_go:%d min_go:%d", static_cast<int>(mx[3]), static_cast<int>(mn[3]));
  constexpr const char* ZERO[4] = {"ERR: raw data min_r = 0", "ERR: raw data min_b = 0",
                                   "ERR: raw data min_g_even = 0", "ERR: raw data min_g_odd = 0"};
  uint32_t ratio = 0;
  for (int c = 0; c < 4; ++c) {
    // Both the ratio and the gains divide by these values, so zeros are raised to 1 in the tiles
    // as well as in the minimum.
    if (mn[c] == 0) {
      printk("%s", ZERO[c]);
      mn[c] = 1;
      for (uint32_t& v : value[c]) v = std::max<uint32_t>(v, 1);
    }
    // Scaled so that 1024 means no falloff: 3000 against 1000 gives 3072. The largest product,
    // 4095 * 1024, fits 32 bits.
    ratio = std::max(ratio, mx[c] * 1024 / mn[c]);
  }
  printk("Max Shading Ratio:%d", static_cast<int>(ratio));
  req->max_ratio = static_cast<uint16_t>(std::min<uint32_t>(ratio, 0xFFFF));
  // A threshold of 0 turns the check off. The comparison uses the full ratio, not the one capped
  // at 16 bits for the request.
  if (req->threshold != 0 && ratio >= req->threshold) {
    printk("Calibration fail: Max/Min ratio exceed threshold");
    return -1;
  }
  uint8_t* t = req->output;
  t[0] = 1;
  t[1] = req->grid == 3 ? 3 : 0;
  t[2] = static_cast<uint8_t>(nh);
  t[3] = static_cast<uint8_t>(nv);
  t[4] = req->lookup_shift;
  // Entries that no tile reaches, such as the rest of a 20-wide row, keep this fill.
  for (uint32_t at : VIG_PLANE_AT) std::memset(t + at, UNITY, VIG_PLANE_SIZE);
  // The share of the falloff to correct, in 1/1024. It must not exceed 1024, because 1024 - k is
  // unsigned.
  const uint32_t k = req->compensate_ratio;
  const uint32_t stride = req->mode == 0 ? nh : 20;
  for (uint32_t ty = 0; ty < nv; ++ty)
    for (uint32_t tx = 0; tx < nh; ++tx) {
      const uint32_t i = ty * nh + tx;
      uint32_t g[4];
      for (int c = 0; c < 4; ++c) {
        const uint64_t v = value[c][i];
        // Blends unity with the full correction. For a maximum of 3000 and a tile of 1500, k =
        // 1024 gives 256 and k = 512 gives 192; a lookup_shift of 0 halves these.
        g[c] = static_cast<uint32_t>(((1024 - k) * 128 * v + uint64_t{k} * 128 * mx[c]) / 1024 / v);
        if (req->lookup_shift == 0) g[c] /= 2;
      }
      const uint32_t top = *std::max_element(g, g + 4);
      // All four channels shrink by the same factor, so a tile keeps its colour balance: 300 and
      // 200 become 255 and 170. Clipping each alone would tint it.
      if (top > 255)
        for (uint32_t& x : g) x = x * 255 / top;
      const uint32_t at = ty * stride + tx;
      if (at >= VIG_PLANE_SIZE) continue;
      // Plane p is the channel at position p of the pattern's cell.
      for (int c = 0; c < 4; ++c) t[VIG_PLANE_AT[ch.pos[c]] + at] = static_cast<uint8_t>(g[c]);
    }
  return 0;
}

namespace {

// The calibrations run since the start, numbering their files.
struct vigcal_state {
  uint32_t counter;
};
vigcal_state vs;

enum : uint8_t { SAVE_RAW_BEFORE = 0x01, SAVE_GAINS_BINARY = 0x10, SAVE_GAINS_TEXT = 0x20 };

// True only when all bytes were written and the close succeeded. The close stands first in the
// test, so a short write still releases the file.
bool write_all(const char* path, const void* data, size_t size) {
  // The names are 8-bit whatever the calling task's own file-name mode.
  const ffuc_scope narrow(FFUC_NONE);
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return false;
  const bool ok = ff_fwrite(data, 1, static_cast<uint32_t>(size), f) == size;
  return ff_fclose(f) == 0 && ok;
}

// The gain planes as files: plane p holds the channel at position p of the Bayer cell.
void save_gains(const img_vignette_cal_req& req, uint8_t bayer) {
  const uint8_t* order = img_bayer_order(bayer);
  if (!order) return;
  constexpr const char* NAME[4] = {"R", "Gr", "Gb", "B"};
  const uint32_t nh = req.tiles_h, nv = req.tiles_v;
  for (int p = 0; p < 4; ++p) {
    const uint8_t* plane = req.output + VIG_PLANE_AT[p];
    char name[48];
    if (req.save & SAVE_GAINS_BINARY) {
      std::snprintf(name, sizeof name, "D:\\vigcal_gain_%s_%u.bin", NAME[order[p] & 3],
                    static_cast<unsigned>(vs.counter));
      if (!write_all(name, plane, size_t{nh} * nv)) printk("cannot write %s", name);
    }
    if (req.save & SAVE_GAINS_TEXT) {
      std::string text;
      for (uint32_t r = 0; r < nv; ++r) {
        for (uint32_t q = 0; q < nh; ++q) text += std::to_string(plane[r * nh + q]) + ",";
        text += "\n";
      }
      std::snprintf(name, sizeof name, "D:\\vigcal_gain_%s_%u.txt", NAME[order[p] & 3],
                    static_cast<unsigned>(vs.counter));
      if (!write_all(name, text.data(), text.size())) printk("cannot write %s", name);
    }
  }
}

}  // namespace

// Returns 0 with the table filled, or -1 for a missing request or output, a failed capture or a
// refused measurement.
int qova_img_cal_vignette(img_vignette_cal_req* req) {
  if (!req || !req->output) return -1;
  // Counted before anything can fail, so a failed run uses up a number too.
  ++vs.counter;
  img_enable_vignette(0);
  // 3A stands still over the capture; the given exposure is the capture's.
  aaa_ctrl saved{};
  img_get_aaa_ctrl(&saved);
  const aaa_ctrl off{};
  img_set_aaa_ctrl(&off);
  if (req->ae) img_set_ae_info(IMG_MODE_STILL, static_cast<const ae_info*>(req->ae));
  const uint16_t* frame = nullptr;
  uint32_t w = 0, h = 0;
  uint8_t bayer = 0;
  // The hook may be unset. Success without a frame pointer counts as a failure as well.
  if (!img_raw.capture || img_raw.capture(req->mode, &frame, &w, &h, &bayer) != 0 || !frame) {
    img_set_aaa_ctrl(&saved);
    return -1;
  }
  printk("### Raw Width:%d Raw Height:%d", static_cast<int>(w), static_cast<int>(h));
  // Saved ahead of the measurement, so the frame is on the card even when the measurement then
  // refuses it. Samples take two bytes each.
  if (req->save & SAVE_RAW_BEFORE) {
    char name[48];
    std::snprintf(name, sizeof name, "D:\\vigcal_before_%u.raw", static_cast<unsigned>(vs.counter));
    printk("----");
    printk("rawfn: %s", name);
    printk("----");
    if (!write_all(name, frame, size_t{w} * h * 2)) printk("cannot write %s", name);
  }
  const int rc = img_vignette_measure({frame, static_cast<size_t>(w) * h}, w, h, bayer, req);
  if (rc == 0) {
    // The table's header: the optical zoom position it was measured at and the window of the
    // mode, so that the tables are cut for other windows against it.
    lens_zoom_status zoom{};
    lens_get_zoom_status(&zoom);
    put_le32(req->output + VIG_ZOOM_AT, zoom.position);
    img_vignette_window(req->mode == 0 ? IMG_MODE_STILL : IMG_MODE_VIDEO,
                        req->output + VIG_WINDOW_AT);
    save_gains(*req, bayer);
  }
  img_set_aaa_ctrl(&saved);
  return rc;
}
