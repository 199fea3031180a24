// The AF exchange of the 3A run: the engine of the lens id initialised, the AF block filled from
// the frame's statistics and the lens status, and the engine's focus target turned into a lens
// move. With a lens id outside both engines' ranges (the fixed lens) AF answers -1 and nothing
// moves.
#include <cstring>

#include "image/af.h"
#include "image/img_aaa.h"
#include "image/img_mgr.h"
#include "image/img_state.h"
#include "system.h"

namespace {
af_block blk;
FW_BSS(blk);
}  // namespace

int img_aaa_af_init() {
  if (img_st.ctrl.af_enable != 1) return 0;
  switch (af_engine_for(img_st.lens_id)) {
    case AF_ENGINE_HI: return afh_init();
    default: return -1;
  }
}

int img_aaa_af_run() {
  if (img_st.ctrl.af_enable != 1) return 0;
  if (af_engine_for(img_st.lens_id) != AF_ENGINE_HI) return -1;
  return af_frame(img_st.mode, img_st.mode_request);
}

int af_frame(uint8_t mode, uint8_t mode_request) {
  af_block& b = blk;
  const aaa_stat_block& s = img_aaa_stat_area();
  std::memcpy(b.stat, s.af, sizeof b.stat);
  b.tile = img_st.af_tiles[img_st.mode == IMG_MODE_RAW ? 1 : 0];
  b.fresh = 1;
  b.mode = mode;
  b.mode_request = mode_request;
  lens_get_focus_status(&b.focus);
  lens_get_zoom_status(&b.zoom);
  b.zoom_pos = b.zoom.position;
  b.frame_rate = 30;
  b.focus_target = b.focus.position;
  const int r = afh_run(&b);
  if (r != 0) return r;
  if (b.focus.status == 0 && b.focus_target != b.focus.position) {
    const int32_t d = b.focus_target - b.focus.position;
    if (d > 0) lens_focus_near(b.focus_speed, static_cast<uint32_t>(d));
    else lens_focus_far(b.focus_speed, static_cast<uint32_t>(-d));
  }
  return 0;
}

const af_block& img_af_block() { return blk; }
