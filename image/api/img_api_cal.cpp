// The image API's measurements for the calibration runs and the stabiliser switch. They run in
// the caller's task (the application task of a calibration run) and reach the image manager by
// messages; each settles the pipeline for its measurement and puts back what it changed.
#include "image/img_api_cal.h"

#include <cstring>

#include "arch/le.h"
#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_bpc.h"
#include "image/img_eis.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "kernel.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"

namespace {

constexpr uint16_t UNITY = 1024;
constexpr uint8_t AWB_CALIBRATION = 4;
constexpr int AGC_STEPS = 5;

int post(uint32_t code, const void* rec, uint32_t size, uint32_t v = 0) {
  return img_mgr_post(code, rec, size, nullptr, 0, v);
}
int post_mode(uint32_t code, uint8_t mode, const void* rec, uint32_t size) {
  return img_mgr_post(code, nullptr, 0, rec, size, mode);
}

// The black level of one raw frame: the largest of the four Bayer channels' rounded averages over
// the frame's centre half, negated; false without a frame.
bool frame_black_level(uint8_t readout, int16_t* out) {
  const uint16_t* f = nullptr;
  uint32_t w = 0, h = 0;
  uint8_t bayer = 0;
  if (!img_raw.capture || img_raw.capture(readout, &f, &w, &h, &bayer) != 0 || !f || w < 4 ||
      h < 4)
    return false;
  printk("### Raw Width:%d Raw Height:%d", static_cast<int>(w), static_cast<int>(h));
  uint64_t sum[4] = {};
  uint32_t n[4] = {};
  for (uint32_t y = h / 4; y < h * 3 / 4; ++y)
    for (uint32_t x = w / 4; x < w * 3 / 4; ++x) {
      const int c = static_cast<int>((y & 1) * 2 + (x & 1));
      sum[c] += f[size_t{y} * w + x] & 0xFFF;
      ++n[c];
    }
  int32_t top = 0;
  for (int c = 0; c < 4; ++c) {
    const int32_t avg = n[c] ? static_cast<int32_t>((sum[c] + n[c] / 2) / n[c]) : 0;
    if (avg > top) top = avg;
  }
  *out = static_cast<int16_t>(-top);
  return true;
}

}  // namespace

int qova_img_eis_switch(uint32_t on) { return sensor_img_set_eis(on ? 1 : 0); }

int qova_img_measure_black_level(int16_t out[20]) {
  if (!out) return -1;
  uint8_t saved_cal[IMG_BLC_CAL_SIZE] = {};
  img_get_blc_cal(saved_cal);
  const uint8_t zero_cal[IMG_BLC_CAL_SIZE] = {};
  img_set_blc_cal(zero_cal);
  int16_t saved_level[4] = {};
  std::memcpy(saved_level, img_st.black_level, sizeof saved_level);

  ov2710_agc_info agc{};
  ov2710_get_agc_info(&agc);
  uint16_t p[OV2710_DEFAULT_PARAMS] = {};
  ov2710_get_default_params(p);
  const uint16_t shutter = p[SENSOR_P_T30];
  int rc = 0;
  // The video read-out into entries 0 to 4, then the still read-out into 10 to 14.
  for (int half = 0; half < 2 && rc == 0; ++half) {
    const uint8_t mode = half == 0 ? IMG_MODE_VIDEO : IMG_MODE_STILL;
    const uint8_t readout = half == 0 ? 1 : 0;
    for (int k = 0; k < AGC_STEPS; ++k) {
      const int16_t zero[4] = {};
      post(4, zero, sizeof zero);
      ae_info e{};
      img_get_ae_info(mode, &e);
      const int32_t index = agc.highest_index - static_cast<int32_t>(k) * agc.per_octave;
      e.agc_index = static_cast<uint16_t>(index < 0 ? 0 : index);
      printk("$$$ updated_ae_info.agc_index: %d", e.agc_index);
      e.shutter_index = shutter;
      e.dgain = UNITY;
      post_mode(50, mode, &e, sizeof e);
      wb_gain g{};
      img_get_wb_gain(&g);
      post_mode(39, mode, &g, sizeof g);
      dly_tsk(600);
      if (!frame_black_level(readout, &out[half * 10 + k])) {
        rc = -1;
        break;
      }
      dly_tsk(100);
    }
  }
  img_set_blc_cal(saved_cal);
  post(4, saved_level, sizeof saved_level);
  return rc;
}

int qova_img_wb_calibrate(uint8_t* req) {
  if (!req) return -1;
  using namespace img_wb_cal_at;
  const uint8_t kind = req[KIND];
  uint16_t ref[3];
  for (int c = 0; c < 3; ++c) ref[c] = get_le16(req + REFERENCE + 2 * c);
  if ((kind == 1 || kind == 2) && ref[1] != UNITY && ref[1] != 0) {
    ref[0] = static_cast<uint16_t>(uint32_t{ref[0]} * UNITY / ref[1]);
    ref[2] = static_cast<uint16_t>(uint32_t{ref[2]} * UNITY / ref[1]);
    ref[1] = UNITY;
  }
  uint16_t rec[IMG_WB_CAL_VALUES];
  std::memcpy(rec, img_st.awb_params, sizeof rec);
  // Exposure stands still; the white balance runs only to collect its calibration captures.
  aaa_ctrl saved{};
  img_get_aaa_ctrl(&saved);
  aaa_ctrl c = saved;
  c.ae_enable = 0;
  c.awb_enable = 1;
  post(27, &c, sizeof c);

  if (kind <= 2) {
    // The algorithm's own mode byte (the first of its block), which it reads every frame: the
    // calibration capture fills its ring of grey-target means.
    uint8_t& awb_mode = img_default_rw()[img_default_at::AWB_BLOCK];
    const uint8_t was = awb_mode;
    awb_mode = AWB_CALIBRATION;
    dly_tsk(2000);
    uint16_t r = 0, g = 0, b = 0;
    awb_get_calibration_gains(&r, &g, &b);
    awb_mode = was;
    // The captures are the grey target's mean R, G, B: the gains bring R and B to G.
    const uint16_t gr = r ? static_cast<uint16_t>(uint32_t{g} * UNITY / r) : UNITY;
    const uint16_t gb = b ? static_cast<uint16_t>(uint32_t{g} * UNITY / b) : UNITY;
    const uint16_t measured[3] = {gr, UNITY, gb};
    for (int k = 0; k < 3; ++k) put_le16(req + MEASURED + 2 * k, measured[k]);
    if (kind == 1 || kind == 2) {
      const int at = kind == 1 ? 0 : 3;
      for (int k = 0; k < 3; ++k) {
        rec[at + k] = measured[k];
        rec[6 + at + k] = ref[k];
      }
      std::memcpy(img_st.awb_params, rec, sizeof rec);
    }
  } else if (kind == 3) {
    for (int k = 0; k < 6; ++k) put_le16(req + MEASURED + 2 * k, UNITY);
    for (uint16_t& v : rec) v = UNITY;
    std::memcpy(img_st.awb_params, rec, sizeof rec);
  } else if (kind == 4) {
    printk("WB calibration: %d %d %d %d %d %d / %d %d %d %d %d %d", rec[0], rec[1], rec[2], rec[3],
           rec[4], rec[5], rec[6], rec[7], rec[8], rec[9], rec[10], rec[11]);
  }
  post(27, &saved, sizeof saved);
  return 0;
}
