// The OSD blending areas stamped into the encoded pictures: the placement and size checks and the
// sending of one area to the DSP.
#include "dsp/iav_api.h"
#include "mw/rec_av.h"
#include "printk.h"

namespace {

// A placement check is allowed only once the application turned blending placement on.
bool placement_allowed() { return mw_rec_fw_state().set_200f[2] != 0; }

int32_t check_placement(const rec_blend_req_t& req) {
  if (!placement_allowed()) return -1;
  int32_t ok = 1;
  for (uint8_t a = 0; a < req.count && a < 3; ++a) {
    if (!req.areas[a]) continue;
    for (const rec_blend_sub_t& s : req.areas[a]->sub) {
      if (!s.enabled) continue;
      // An area past the picture would be blended over memory that is not the picture's.
      if (s.x + s.pitch > req.enc_w) {
        printk("ERR: area[%d] offset_x %d + pitch %d > encode_w %d !", a, s.x, s.pitch, req.enc_w);
        ok = 0;
      }
      if (s.y + s.height > req.enc_h) {
        printk("ERR: area[%d] offset_y %d + height %d > encode_h %d !", a, s.y, s.height,
               req.enc_h);
        ok = 0;
      }
    }
  }
  return ok;
}

int32_t check_size(const rec_blend_req_t& req) {
  for (uint8_t a = 0; a < req.count && a < 3; ++a) {
    if (!req.areas[a]) continue;
    uint32_t total = 0;
    for (const rec_blend_sub_t& s : req.areas[a]->sub)
      if (s.enabled) total += uint32_t{s.pitch} * s.height;
    if (total > REC_BLEND_LIMIT) {
      printk("ERR: blending area %d cannot exceed 75*32*32 !", a);
      return 0;
    }
  }
  return 1;
}

}  // namespace

int32_t rec_check_blend_areas(uint32_t mode, const rec_blend_req_t& req) {
  if (mode == 1) return check_placement(req);
  if (mode == 2) return check_size(req);
  return -1;
}

int32_t rec_do_blend(const rec_blend_req_t& req) {
  if ((req.mode == 1 || req.mode == 3) && rec_check_blend_areas(1, req) != 1) return -1;
  if ((req.mode == 2 || req.mode == 3) && rec_check_blend_areas(2, req) != 1) return -1;
  if (req.selected >= 3 || !req.areas[req.selected]) return -1;
  const rec_blend_area_t& area = *req.areas[req.selected];
  iav_osd_blend_rec r{};
  r.enable = 1;
  auto fill = [](const rec_blend_sub_t& s) {
    return dsp_blend_area_sizes_t{s.pitch, s.pitch, s.height, s.x, s.y};
  };
  r.enable = area.sub[0].enabled;
  r.main = fill(area.sub[0]);
  r.blend_area2_enable = area.sub[1].enabled;
  r.area2 = fill(area.sub[1]);
  r.blend_area3_enable = area.sub[2].enabled;
  r.area3 = fill(area.sub[2]);
  return dsp_osd_blend(&r) < 0 ? -1 : 0;
}
