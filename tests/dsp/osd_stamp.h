// Blend areas for the stamp tests: three areas drawn into memory as the graphics layer draws
// them (luma, interleaved 4:2:0 chroma, alpha) and sent with the OSD blend command; the second
// is drawn but disabled, so that the picture under it must stay as it was.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/iavobj.h"

namespace osdstamp {

struct Area {
  int x, y, w, h;
  uint8_t luma, alpha;
  bool on;
};
// Clear of the scene's frame counter, which the tests read back.
constexpr Area AREAS[3] = {{64, 32, 64, 32, 235, 255, true},
                           {160, 96, 64, 32, 16, 255, false},
                           {192, 160, 64, 32, 235, 128, true}};

// Draws the areas and sends the blend for a target (`still_osd` 0: the H.264 stream 0 of
// channel 0; 1 the still's main picture). Returns the command's result.
inline int send(uint8_t still_osd) {
  const uint32_t obj = iavobj_create(64 * 1024, 0);
  uint32_t at = iavobj_get_bits_base(obj);
  uint32_t y[3], uv[3], a[3];
  for (int i = 0; i < 3; ++i) {
    const Area& r = AREAS[i];
    const size_t n = static_cast<size_t>(r.w) * r.h;
    y[i] = at;
    std::memset(dram_ptr(at), r.luma, n);
    uv[i] = at + static_cast<uint32_t>(n);
    std::memset(dram_ptr(uv[i]), 128, n / 2);
    a[i] = uv[i] + static_cast<uint32_t>(n / 2);
    std::memset(dram_ptr(a[i]), r.alpha, n);
    at = a[i] + static_cast<uint32_t>(n);
  }
  const auto sizes = [](const Area& r) {
    return dsp_blend_area_sizes_t{static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.w),
                                  static_cast<uint16_t>(r.h), static_cast<uint16_t>(r.x),
                                  static_cast<uint16_t>(r.y)};
  };
  iav_osd_blend_rec rec{};
  rec.still_osd = still_osd;
  rec.enable = AREAS[0].on;
  rec.osd_addr_y = y[0];
  rec.osd_addr_uv = uv[0];
  rec.alpha_addr_y = a[0];
  rec.main = sizes(AREAS[0]);
  rec.blend_area2_enable = AREAS[1].on;
  rec.area2 = sizes(AREAS[1]);
  rec.area2_y_addr = y[1];
  rec.area2_uv_addr = uv[1];
  rec.area2_alpha_addr = a[1];
  rec.blend_area3_enable = AREAS[2].on;
  rec.area3 = sizes(AREAS[2]);
  rec.area3_y_addr = y[2];
  rec.area3_uv_addr = uv[2];
  rec.area3_alpha_addr = a[2];
  return dsp_osd_blend_cmd(&rec);
}

// Mean luma over an area, its border of 4 pixels left out (coding blurs the edges).
inline double mean(const uint8_t* luma, int w, const Area& r) {
  double sum = 0;
  int n = 0;
  for (int y = r.y + 4; y < r.y + r.h - 4; ++y)
    for (int x = r.x + 4; x < r.x + r.w - 4; ++x, ++n) sum += luma[static_cast<size_t>(y) * w + x];
  return n ? sum / n : 0;
}

// A luma value as a decoder that expands video range to full range (ffmpeg's grey) gives it.
inline double full_range(double v) { return std::clamp((v - 16) * 255 / 219, 0.0, 255.0); }

// Checks one stamped picture against the same picture taken without the blend; `expanded` when
// the pictures were decoded to full range.
inline void expect_stamped(const uint8_t* stamped, const uint8_t* plain, int w, double tolerance,
                           bool expanded = false) {
  for (int i = 0; i < 3; ++i) {
    const Area& r = AREAS[i];
    const double under = mean(plain, w, r), got = mean(stamped, w, r);
    const double luma = expanded ? full_range(r.luma) : r.luma;
    const double want = !r.on ? under : (luma * r.alpha + under * (255 - r.alpha)) / 255.0;
    EXPECT_NEAR(got, want, tolerance) << "area " << i + 1;
  }
}

}  // namespace osdstamp
