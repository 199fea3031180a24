// The video source and its video-input information, the lens access, the control blocks, the
// clock hooks, the IDSP memory print, the WB gains and the preview start of the settings this
// build has.
#include <cstring>

#include "arch/le.h"
#include "dsp/dsp_cmd.h"
#include "dsp/iav_msg.h"
#include "image/img_aaa.h"
#include "image/img_bpc.h"
#include "image/img_color.h"
#include "image/img_capture.h"
#include "image/img_dsp.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_slowshutter.h"
#include "image/aaa_algo.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "kernel.h"
#include "ov2710.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

constexpr uint8_t SENSOR_SOURCES[] = {1, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16};

struct source_state {
  uint8_t preview_started, pipeline_started, aaa_inited, still_task_created, last_source;
  uint8_t selected, option;  // the source and option byte last selected
  uint32_t adj_resets;
  img_encode_size encode_size;
};
source_state src;
FW_BSS(src);

}  // namespace

bool img_is_sensor_source(uint32_t s) {
  for (uint8_t v : SENSOR_SOURCES)
    if (v == s) return true;
  return false;
}

uint8_t img_get_video_source() { return img_ct.source; }

void img_set_encode_size(const img_encode_size& size) { src.encode_size = size; }

img_encode_size img_get_encode_size() { return src.encode_size; }

int img_set_mode_window(uint8_t mode, const uint8_t* rec) {
  // The record holds modes 0..4 only; behind it lie the AF result and tiles.
  if (mode >= IMG_MODE_WINDOWS || !rec) return -1;
  std::memcpy(img_st.mode_window[mode], rec, IMG_MODE_WINDOW_SIZE);
  return 0;
}

int img_set_video_source(uint8_t s) {
  img_ct.source = s;
  if (s == 0) return 0;
  if (img_is_sensor_source(s)) {
    if (img_ct.installed[0]) img_apply_param_table();
    return 0;
  }
  if (s >= 100 && s <= 131) {
    img_st.frame_counters[0] = img_st.frame_counters[1] = 0;
    return 0;
  }
  return -1;
}

namespace {

// The sensor mode each sensor source starts the sensor in.
struct source_mode {
  uint8_t source, mode;
};
constexpr source_mode SOURCE_MODES[] = {{1, 0},  {3, 1},   {4, 2},   {5, 3},  {6, 4},
                                        {8, 5},  {9, 6},   {10, 7},  {11, 8}, {12, 9},
                                        {13, 10}, {14, 11}, {16, 18}};
// The image manager takes message 56 in its own task; the selection waits for it, but not for
// ever when the manager is not running.
constexpr int SOURCE_POLL_MS = 10, SOURCE_POLLS = 200;

}  // namespace

int img_sensor_mode_of(uint8_t source) {
  for (const source_mode& m : SOURCE_MODES)
    if (m.source == source) return m.mode;
  return -1;
}

// The signal monitor is stopped by the recorder's framework around the change, which alone knows
// its id.
int img_select_video_source(uint8_t source, uint8_t option) {
  printk("qova_img_select_video_source +++ > start");
  src.selected = source;
  src.option = option;
  const int mode = img_sensor_mode_of(source);
  printk("qova_img_select_video_source > sensor_init(%d), option %d", mode, option);
  if (source != 0) {
    if (mode < 0) {
      printk("qova_img_select_video_source: unknown video source %d", source);
      return -1;
    }
    sensor_init(static_cast<uint32_t>(mode));
    img_slowshutter_set_mode(static_cast<uint8_t>(mode));
  }
  aaa_flicker_reset();
  if (img_mgr_post(56, nullptr, 0, nullptr, 0, source, 0) < 0) return -1;
  int polls = 0;
  while (img_get_video_source() != source) {
    if (++polls > SOURCE_POLLS) {
      printk("qova_img_select_video_source: the image manager did not take source %d", source);
      return -1;
    }
    dly_tsk(SOURCE_POLL_MS);
  }
  if (source >= 1 && source <= 19 && mode >= 0) {
    const uint32_t fps = option == 0 ? 30 : option == 1 ? 60 : option;
    ov2710_set_slow_shutter(static_cast<uint32_t>(mode), fps);
  }
  printk("qova_img_select_video_source > 3");
  return 0;
}

int img_get_vin_info(img_vin_info* out) {
  const uint8_t s = img_ct.source;
  if (!img_is_sensor_source(s)) return -1;
  // The entry of the mode the sensor runs in: a source's number is not its mode's.
  const int slot = ov2710_current_slot();
  ov2710_info info{};
  if (slot < 0 || ov2710_get_info(&info) < 0) return -1;
  std::memset(out, 0, sizeof *out);
  const ov2710_window_slot& w = info.slot[slot];
  out->bayer = info.head[3];
  out->info_tail = static_cast<uint8_t>(info.reserved[2]);
  out->readout_type = w.rate;
  out->readout_byte = w.aspect;
  out->info_a = info.head[0];
  out->info_b = info.head[1];
  out->width = w.crop_w;
  out->height = w.crop_h;
  out->type_a = w.ro_w;
  out->type_b = w.ro_h;
  out->info_w = info.max_w;
  out->info_h = info.max_h;
  out->readout_word = w.last;
  out->info_word = info.binning;
  out->source = s;
  return 0;
}

int img_lens_focus_move(const uint8_t* r) {
  const uint32_t speed = get_le16(r + 2);
  const int32_t steps = static_cast<int32_t>(get_le32(r + 4));
  switch (r[0]) {
    case 0: {
      lens_focus_status st{};
      lens_get_focus_status(&st);
      return st.position > steps ? lens_focus_far(speed, st.position - steps)
                                 : lens_focus_near(speed, steps - st.position);
    }
    case 1: return lens_focus_far(speed, static_cast<uint32_t>(steps));
    case 2: return lens_focus_near(speed, static_cast<uint32_t>(steps));
    default: return -1;
  }
}

namespace {

// A lens axis: its capability bit as the lens reports it, then its six points and speeds.
int lens_axis_info(uint16_t out[7], uint16_t capability, const uint16_t (&fields)[6]) {
  out[0] = capability;
  std::memcpy(out + 1, fields, sizeof fields);
  return 0;
}

}  // namespace

int img_get_lens_zoom_info(uint16_t out[7]) {
  lens_info l{};
  lens_get_info(&l);
  return lens_axis_info(
      out, l.capability & 1,
      {l.zoom_range, l.zoom_pi, l.zoom_wide, l.zoom_tele, l.zoom_speed, l.zoom_micro});
}

int img_get_lens_focus_info(uint16_t out[7]) {
  lens_info l{};
  lens_get_info(&l);
  return lens_axis_info(
      out, l.capability & 2,
      {l.focus_range, l.focus_pi, l.focus_inf, l.focus_end, l.focus_speed, l.focus_micro});
}

int img_get_lens_iris_info(uint8_t out[10]) {
  lens_info l{};
  lens_get_info(&l);
  std::memset(out, 0, 10);
  out[0] = (l.capability >> 3) & 1;
  if (out[0]) out[1] = (l.capability >> 4) & 1;
  const uint16_t pts[4] = {l.iris_range, l.iris_open, l.iris_small, l.iris_double};
  std::memcpy(out + 2, pts, sizeof pts);
  return 0;
}

int img_get_ctl_block(uint8_t* out) {
  std::memcpy(out, img_ctl_block(0), 764);
  return 0;
}

int img_clock_hook_on() {
  if (img_st.sensor_kind != 2) return 0;
  ov2710_aux_hook_on();
  ov2710_status st{};
  ov2710_get_status(&st);
  const uint32_t fps = st.cur_fps ? st.cur_fps : 30;
  dly_tsk(20 * (60 / fps));
  rct_set_vout_path_byte(1);
  return 0;
}

int img_clock_hook_off() {
  if (img_st.sensor_kind != 2) return 0;
  rct_set_vout_path_byte(0);
  dly_tsk(1);
  ov2710_aux_hook_off();
  return 0;
}

int img_print_idsp_mem(uint32_t a) {
  if (a == 0) return -1;
  img_ct.debug_word = a & 0x0FFFFFFF;
  printk("The idsp memory address is %x", static_cast<unsigned>(img_ct.debug_word));
  img_dsp_debug0(img_ct.debug_word);
  dly_tsk(100);
  img_ct.debug_word = 0xFFFFFFFF;
  img_dsp_debug0(img_ct.debug_word);
  return 0;
}

int img_preview_start() {
  img_state& s = img_st;
  // 1: a zoom step in progress keeps the bad-pixel map and the exposure as they are.
  const bool zooming = img_dzoom_status_rec().moving != 0;
  // 2
  if (!src.still_task_created) {
    src.still_task_created = 1;
    if (s.aaa_ops.still_task_create) s.aaa_ops.still_task_create();
  }
  // 3
  const uint8_t source = img_ct.source;
  if (source != src.last_source && s.ctrl.ae_enable) src.aaa_inited = 0;
  src.last_source = source;
  // 4: a YUV input (or none) has no sensor settings to bring; step 14 alone.
  if (source >= 1 && source <= 19) {
    // 5
    if (!src.aaa_inited) {
      src.aaa_inited = 1;
      if (s.aaa_ops.init) s.aaa_ops.init(0);
      s.dgain = 0x400;
      img_set_color_style(s.color_style);
    }
    // 6
    src.pipeline_started = 1;
    // 7: a detection running keeps its black level of zero and its exposure.
    const bool detecting = img_bpc_get_detect_flag() != 0;
    if (!detecting) {
      const int16_t level[4] = {s.black_level[0], s.black_level[1], s.black_level[2],
                                s.black_level[3]};
      img_set_black_level(level);
    }
    // 8: the map of the mode, unpacked only when the stored one was not yet (or turned since).
    if (!zooming) img_load_bad_pixel_map(s.mode);
    // 9
    iav_sensor_input_rec in{};
    in.sensor_pattern = s.sensor_bytes[3];
    img_dsp_sensor_input(&in);
    img_dsp_no_delay_on(DSP_NO_DELAY_WB_GAIN);
    const int copy = img_copy_of(s.mode);
    img_set_wb_gain(s.mode == IMG_MODE_STILL ? IMG_MODE_STILL : IMG_MODE_VIDEO, &s.wb[copy]);
    // 10: calibrated tables cut for the capture window (the calibrated flag is the calibration
    // record's first byte), then compensation.
    if (s.vignette_cal[0]) img_extract_vignette();
    if (s.vignette_active) img_set_vignette(s.mode, s.vignette[copy]);
    // 11
    if (!zooming && !detecting) {
      const ae_info e = s.ae[IMG_COPY_VIDEO];
      img_set_ae_info(IMG_MODE_VIDEO, &e);
    }
    // 12
    img_dsp_rgb2rgb(s.rgb2rgb[copy]);
    if (s.mode == IMG_MODE_STILL) {
      img_apply_color_adjust(IMG_MODE_STILL, &img_param().still_rgb2yuv);
    } else {
      const rgb2yuv_matrix base = s.style_rgb2yuv;
      img_apply_color_adjust(IMG_MODE_VIDEO, &base);
    }
    const aaa_tile_cfg ae_tiles = s.aeawb_tile_in_use;
    const aaa_tile_cfg af_tiles = s.af_tile_in_use;
    img_set_aeawb_tile(s.mode, &ae_tiles);
    img_set_af_tile(s.mode, &af_tiles);
    img_dsp_gamma(s.gamma[copy]);
    // 13
    if (s.stat_active) img_enable_aaa_stat(1);
    if (iav_get_dsp_op_mode() == ENCODE_MODE) img_resend_filters();
    src.preview_started = 1;
  }
  // 14: the image adjustment starts again from its first row (the ADJ layer's own reset).
  ++src.adj_resets;
  return 0;
}

uint32_t img_preview_adj_resets() { return src.adj_resets; }
