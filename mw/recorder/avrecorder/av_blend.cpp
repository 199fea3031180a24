// The OSD blending areas stamped into the encoded pictures: the placement and size checks, the
// sending of one area to the DSP, and the records waiting for a movie or a still.
#include "../rec_priv.h"
#include "dsp/iav_api.h"
#include "mw/rec_av.h"
#include "printk.h"

namespace {

// A placement check is allowed only once the application turned blending placement on.
bool placement_allowed() { return mw_rec_fw_state().set_200f[2] != 0; }

// Gives 1 when the enabled sub-areas fit, 0 when one does not, and -1 when placement is not turned
// on. The scan goes on after a misfit, so one call logs each of them. Null areas are skipped.
// Touching the edge is allowed: x 1800 with pitch 120 fits a width of 1920.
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

// The limit holds for each area separately and is shared by its enabled sub-areas. The first area
// above it ends the check with 0.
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

// Compare the result with 1, not with zero: 0 is a failed check, and -1 is an unknown mode or
// placement that was not turned on.
int32_t rec_check_blend_areas(uint32_t mode, const rec_blend_req_t& req) {
  if (mode == 1) return check_placement(req);
  if (mode == 2) return check_size(req);
  return -1;
}

int32_t rec_do_blend(const rec_blend_req_t& req) {
  // Mode 3 runs both checks, placement first.
  if ((req.mode == 1 || req.mode == 3) && rec_check_blend_areas(1, req) != 1) return -1;
  if ((req.mode == 2 || req.mode == 3) && rec_check_blend_areas(2, req) != 1) return -1;
  if (req.selected >= 3 || !req.areas[req.selected]) return -1;
  const rec_blend_area_t& area = *req.areas[req.selected];
  iav_osd_blend_rec r{};
  r.enable = 1;
  auto fill = [](const rec_blend_sub_t& s) {
    // The pitch fills both leading size fields; rec_blend_area_of reads back a single one.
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

// The reverse of fill in rec_do_blend, so that a ready-made DSP record can go through the same
// checks as a request.
rec_blend_area_t rec_blend_area_of(const iav_osd_blend_rec& r) {
  const auto sub = [](uint8_t on, const dsp_blend_area_sizes_t& a) {
    return rec_blend_sub_t{on, a.pitch, a.height, a.start_x, a.start_y};
  };
  return {{sub(r.enable, r.main), sub(r.blend_area2_enable, r.area2),
           sub(r.blend_area3_enable, r.area3)}};
}

int32_t rec_blend_record(const iav_osd_blend_rec& r, uint16_t w, uint16_t h) {
  const rec_blend_area_t area = rec_blend_area_of(r);
  const rec_blend_req_t req{w, h, 1, 0, 3, {&area, nullptr, nullptr}};
  if (rec_check_blend_areas(1, req) != 1 || rec_check_blend_areas(2, req) != 1) return -1;
  // The caller's record itself is sent, not one rebuilt from the area, so fields the checks do not
  // look at reach the DSP unchanged.
  return dsp_osd_blend(&r) < 0 ? -1 : 0;
}

namespace {

constexpr uint32_t BLEND_RECORD = sizeof(iav_osd_blend_rec);
// Three records of 80 bytes, at offsets 0, 80 and 160; blend_record's arithmetic depends on this
// for indexes 0 to 2.
static_assert(BLEND_RECORD * 3 == 240, "the blending block holds three records");

iav_osd_blend_rec& blend_record(av_private_context& c, int i) {
  return *reinterpret_cast<iav_osd_blend_rec*>(c.blend_areas + i * BLEND_RECORD);
}

}  // namespace

int32_t rec_setup_movie_blend(av_private_context& c) {
  c.blend_active = 1;
  const av_preproc_t& pp = *reinterpret_cast<const av_preproc_t*>(c.preproc);
  int32_t r = 0;
  for (int i = 0; i < 3; ++i) {
    // Zero means nothing is waiting in this slot; 1 marks a record for the movie.
    const uint8_t target = c.blend_pending[i];
    if (!target) continue;
    if (target != 1) {
      printk("ERR: blending mode %d is not allowed!", target);
      r = -1;
    } else {
      const rec::FlagLock lock(REC_LOCK_PREPROC, REC_WAIT_MS);
      if (rec_blend_record(blend_record(c, i), pp.enc_w, pp.enc_h) != 0) r = -1;
    }
    // Cleared after a failure too, so a refused record is dropped and not tried again. The loop
    // still handles the remaining slots, and r keeps the -1.
    c.blend_pending[i] = 0;
  }
  return r;
}

// Looks at the first two slots: target 4 is checked against the main picture, 5 against the
// thumbnail. A slot holding the movie's 1 is refused and cleared here. still_cfg must be set
// whenever one of these slots is pending.
int32_t rec_setup_still_blend(av_private_context& c) {
  int32_t r = 0;
  for (int i = 0; i < 2; ++i) {
    const uint8_t target = c.blend_pending[i];
    if (!target) continue;
    const av_still_cfg_t& s = *c.still_cfg;
    if (target == 4 || target == 5) {
      const rec::FlagLock lock(REC_LOCK_STILL_CFG, REC_WAIT_MS);
      const uint16_t w = target == 4 ? s.main_w : s.thumb_w, h = target == 4 ? s.main_h : s.thumb_h;
      if (rec_blend_record(blend_record(c, i), w, h) != 0) r = -1;
    } else {
      printk("ERR: blending mode %d is not allowed!", target);
      r = -1;
    }
    c.blend_pending[i] = 0;
  }
  return r;
}
