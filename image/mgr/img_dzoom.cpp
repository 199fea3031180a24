// The digital zoom's record at rest: the step count and maximum ratio come from the zoom table
// of the current source's sensor mode.
#include "image/img_dzoom.h"

#include "image/img_mgr.h"
#include "image/img_param.h"
#include "ov2710.h"

namespace {

// The sensor mode each sensor source reads out in (the zoom table is the mode's descriptor).
int mode_of(uint8_t source) {
  constexpr uint8_t SOURCES[] = {1, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16};
  constexpr uint8_t MODES[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18};
  for (unsigned i = 0; i < sizeof SOURCES; ++i)
    if (SOURCES[i] == source) return MODES[i];
  return -1;
}

}  // namespace

int img_get_dzoom_info(uint32_t out[2]) {
  uint32_t last = 0, ratio = 0;
  const int mode = mode_of(img_get_video_source());
  if (const ov2710_desc* d = mode >= 0 ? ov2710_mode_desc(static_cast<uint32_t>(mode)) : nullptr) {
    if (d->count) {
      last = d->count - 1;
      ratio = d->steps[last].ratio;
    }
  }
  out[0] = (last & 0xFFFF) | ratio << 16;
  out[1] = 0;
  return 0;
}

int img_get_dzoom_status(img_dzoom_report* out) {
  const img_dzoom_status& z = img_dzoom_status_rec();
  *out = {z.state, z.busy, static_cast<uint16_t>(z.cur_step)};
  return 0;
}

int img_dzoom_stop() { return 0; }
