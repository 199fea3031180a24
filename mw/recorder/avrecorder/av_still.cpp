// The still geometry: the main picture's size and aspect from the image manager's sizes, its
// place in the input, the screen-nail window on the output and the thumbnail's height.
#include "../rec_priv.h"
#include "mw/rec_av.h"

namespace {

uint16_t up16(uint32_t v) { return static_cast<uint16_t>((v + 15) & ~15u); }

// The thumbnail's height for its width at the aspect code; a configured height that already
// fits the picture is kept.
uint16_t thumb_height(uint16_t w, uint16_t configured, uint8_t aspect) {
  const uint32_t h = aspect == 3 ? w * 2u / 3 : aspect == 2 ? w * 9u / 16 : w * 3u / 4;
  return configured <= up16(h) ? configured : static_cast<uint16_t>(h);
}

}  // namespace

rec_still_geom_t rec_still_geometry(uint32_t which, const rec_still_src_t& src,
                                    const rec_vout_view_t& out, uint16_t out_w,
                                    const uint8_t multipliers[2], uint16_t thumb_w,
                                    uint16_t thumb_h) {
  rec_still_geom_t g{};
  g.main_w = which == 0 ? src.still_w : src.live_w;
  g.main_h = which == 0 ? src.still_h : src.live_h;
  g.aspect = rec_aspect_code(g.main_w, g.main_h);
  g.scrnail_code = rec_scrnail_code(g.main_w, g.main_h);
  rec::fw_mut().still_aspect = g.aspect;
  const uint16_t h = src.interlaced ? static_cast<uint16_t>(g.main_h * 2) : g.main_h;
  g.window = rec_place_window(src.sensor, src.in_w, src.in_h, g.main_w, h, 2);
  g.screen = rec_calc_preview_window(out_w, out.out_h, g.aspect, out, false, src.input_mode);
  g.strides[0] = uint32_t{multipliers[0]} * g.screen.w;
  g.strides[1] = uint32_t{multipliers[1]} * g.screen.w;
  g.thumb_w = thumb_w;
  g.thumb_h = thumb_height(thumb_w, thumb_h, g.aspect);
  return g;
}
