// What a still capture of the movie pipe checks and waits for: the room for one photo on its
// stream, and the quick view held before live view comes back.
#include "../rec_priv.h"
#include "mw/format.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "system.h"

int32_t rec_photo_space_check(av_private_context& c, const av_file_kind_t& kind) {
  MW_REC_FW_STATE& fw = rec::fw_mut();
  const rec::FlagLock lock(REC_LOCK_STILL_CFG, REC_WAIT_MS);
  av_still_cfg_t& s = *c.still_cfg;
  if (!s.main_w || !s.main_h) {
    // No size set yet: the picture the input captures.
    const av_preproc_t& pp = *reinterpret_cast<const av_preproc_t*>(c.preproc);
    s.main_w = pp.vidcap_w ? pp.vidcap_w : pp.enc_w;
    s.main_h = pp.vidcap_h ? pp.vidcap_h : pp.enc_h;
  }
  if (!mmgr_stream_is_file(static_cast<int32_t>(kind.stream))) {
    fw.space_ok = 1;
    return 1;
  }
  const int32_t free_kb = rec_get_free_space();
  const uint32_t count = fw.set_2006 ? 1 : s.still_number;
  const uint32_t query[10] = {s.main_w, s.main_h, count, 0, 0,
                              0,        0,        0,     0, static_cast<uint32_t>(free_kb)};
  const int32_t need =
      AMP_format_cmd(FMT_FN_NEED_SPACE, kind.format, reinterpret_cast<uintptr_t>(query));
  fw.required_kb = static_cast<uint32_t>(need < 0 ? 0 : need);
  fw.space_ok = static_cast<int32_t>(fw.required_kb) < free_kb ? 1 : 0;
  if (!fw.space_ok)
    printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb,
           static_cast<int32_t>(fw.required_kb));
  return fw.space_ok;
}

void rec_quickview_hold(uint32_t remaining_ms) {
  recorder_set_flags(REC_EV_QUICKVIEW_HOLD);
  recorder_wait_flags(REC_EV_QUICKVIEW_HOLD, REC_WAIT_MS);
  // While the application looks at the picture the hold lasts until it releases it, or half the
  // time the still interval still asks for.
  for (uint32_t n = 0; mw_rec_fw_state().space_ok && n < remaining_ms / 2; ++n) {
    if (recorder_ref_flags(REC_EV_QUICKVIEW_HOLD) == 0) break;
    dly_tsk(1);
  }
}

uint32_t rec_still_interval_left(const av_private_context& c) {
  SYSTIM now{};
  get_tim(&now);
  const uint32_t since = static_cast<uint32_t>(now.ltime) - c.last_yuv_ms;
  return since >= c.set.still_interval ? 0 : c.set.still_interval - since;
}
