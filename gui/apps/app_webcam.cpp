/*
 * Runs the device as a USB web camera. app_webcam_start() selects the USB variant and restarts the
 * class; the host's requests then reach app_webcam() as messages, which start or stop the encoding
 * or pass picture values from the class to the image pipeline. The state is spread over the
 * application's flags, webcam_state and the class's own UAVC_ENCODING status, and these must
 * change together. Encoding needs G_CAMERA set first, and it has to be stopped before the class
 * task is ended.
 */
#include "apps/app_webcam.h"

#include <algorithm>
#include <array>

#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/app_usb.h"
#include "apps/app_vout.h"
#include "bootparam.h"
#include "hmi.h"
#include "image/img_types.h"
#include "kernel.h"
#include "mw/display.h"
#include "mw/dspusb.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/stream.h"
#include "printk.h"
#include "usb/uavc.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_widgets.h"

webcam_state_t webcam_state;

// The host's size number is the index, so the order is part of the interface. The first entry,
// 640x480, is the fallback for MJPEG and the last, 320x240, the one for raw H.264.
const webcam_size_t webcam_sizes[WEBCAM_SIZES] = {
    {3, 640, 480, 0, 30}, {3, 640, 576, 0, 30}, {3, 640, 288, 0, 30}, {3, 352, 576, 0, 30},
    {3, 352, 480, 0, 30}, {3, 352, 288, 0, 30}, {3, 352, 240, 0, 30}, {3, 320, 240, 0, 30},
};

namespace {

constexpr uint32_t G_RUN = 0x2;
constexpr uint32_t G_ENCODE = APP_BUSY;         // the host asked for the encoding
constexpr uint32_t G_CAMERA = APP_BUSY_CARD;    // the web camera runs
constexpr uint32_t A_ENCODING = 0x2;            // the recorder is in its encoding mode
constexpr uint32_t OBJ_USB = 334;
// webcam_state.vout_mode holds this value once the encode format is set, so camera_setup() and
// usb_start_encode() do not set it twice.
constexpr uint32_t VOUT_ENCODE = 5;
constexpr uint8_t FORMAT_RAW_H264 = 12;
constexpr uint32_t RAW_W = 320, RAW_H = 240;
// 100 polls of 100 ms make a wait of up to about ten seconds.
constexpr uint32_t FRAME_POLLS = 100, FRAME_POLL_MS = 100;
constexpr uint32_t SLOW_CORE_HZ = 180000000;
constexpr uint32_t UAC_CHANNELS = 1;  // the microphone the UAC variant describes is mono
constexpr uint32_t REC_AUDIO_CONFIG = 0xBA001216;
constexpr uint32_t REC_FILE_FORMAT = 0xBA001215, REC_STREAM = 0xBA001220;
constexpr uint32_t REC_PREVIEW_WINDOW = 1;
constexpr uint32_t IMG_SET_BRIGHTNESS = 0xB600082F, IMG_SET_CONTRAST = 0xB6000830,
                   IMG_SET_SATURATION = 0xB6000831, IMG_SET_HUE = 0xB6000832,
                   IMG_SET_EFFECT = 0xB6000833, IMG_SET_LUMA_SHARPNESS = 0xB6000834,
                   IMG_GET_COLOR_ADJUST = 0xB6000845, IMG_SET_AE_PARAM = 0xB6000858,
                   IMG_GET_AE_PARAM = 0xB6000859, IMG_CMD_85C = 0xB600085C,
                   IMG_SET_EIS = 0xB60008D1;
constexpr uint32_t STM_ENCODE_PIPE = 0x60000000;
constexpr uint32_t STM_LEAVE_ENCODE = 0x90080000;

// The image pipeline's luma sharpening by the host's value 0 (off) to 5: one low-pass kernel, the
// sharpening's gain either way rising and the gradient it starts from falling with the value.
struct luma_sharpness_rec {
  uint8_t control;
  uint8_t lp_coef[6];
  uint8_t alpha_max_pos, alpha_max_neg;
  uint8_t thresh_gradient[2];  // little-endian
};
// The record is handed over by address, so its byte layout counts: 1 + 6 + 2 + 2 = 11, with no
// padding.
static_assert(sizeof(luma_sharpness_rec) == 11);
constexpr luma_sharpness_rec sharp(uint8_t on, uint8_t pos, uint8_t neg, uint8_t gradient) {
  return {on, {4, 8, 16, 24, 16, 8}, pos, neg, {gradient, 0}};
}
// The value is the index: 3 gives gains of 48 and 24 with a gradient of 8. The negative gain is
// half the positive one in each entry.
constexpr std::array<luma_sharpness_rec, 6> SHARPNESS{
    sharp(0, 0, 0, 16),   sharp(1, 16, 8, 16),  sharp(1, 32, 16, 12),
    sharp(1, 48, 24, 8),  sharp(1, 64, 32, 6),  sharp(1, 80, 40, 4),
};

struct rec_file_format_rec {
  uint32_t kind, format, stream;
  const uint16_t* ext;
};
struct rec_stream_rec {
  uint32_t kind, stream, index, spare;
};

constexpr int APP_WEBCAM = 52;

// app_table must already hold a descriptor at 52, as the pointer is followed without a test, in
// app_webcam_install() as well.
APP_DESC& me() { return *app_table[APP_WEBCAM]; }

bool uvc_variant() { return bp_exists("webcam", "uvc") != 0; }
bool uac_variant() { return bp_exists("webcam", "uac") != 0; }
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }

// Turns a record's address into the integer the commands take. Records such as p and c are locals,
// so the address is good only until the calling function returns.
template <typename T>
uintptr_t arg(const T& r) {
  return reinterpret_cast<uintptr_t>(&r);
}

void encoder_config(const webcam_size_t& s) {
  rec_encoder_config_arg r{};
  r.kind = 1;
  r.width = s.width;
  r.height = s.height;
  r.option = s.scan;
  r.frame_rate = static_cast<uint8_t>(s.fps);
  r.stream = static_cast<uint8_t>(s.stream);
  AMP_rec_set_encoder_config(&r);
}

void audio_config(uint32_t codec, uint32_t channels) {
  const rec_audio_config_arg a{codec, 0, 48000, channels};
  amp_rec_send(REC_AUDIO_CONFIG, ROLE_MOVIE, arg(a));
}

void restart_class() {
  // A class that is already running is stopped first, so the video class starts afresh with the
  // variant just selected.
  if (mw_usb_get_class() != USB_CLASS_NONE) mw_usb_stop_class();
  mw_usb_start_video_class();
}

void flicker_mode(uint8_t mode) {
  ae_param p{};
  // The record is read, changed in one field and written back, which keeps the other exposure
  // values. After a failed read nothing is written, since p would still be all zeros.
  if (AMP_sensor_img_cmd(IMG_GET_AE_PARAM, arg(p), 0) < 0) return;
  p.option0 = mode;
  AMP_sensor_img_cmd(IMG_SET_AE_PARAM, arg(p), 0);
}

// The host's picture values back into the class from what the image pipeline runs with.
void settings_to_class() {
  color_adjust c{};
  // If the read fails, the class keeps the four values it has; the sharpness goes to 0 either way.
  if (AMP_sensor_img_cmd(IMG_GET_COLOR_ADJUST, arg(c), 0) == 0) {
    uavc_set_hue(c.hue);
    uavc_set_saturation(c.saturation);
    uavc_set_brightness(c.brightness);
    uavc_set_contrast(c.contrast);
  }
  uavc_set_sharpness(0);
}

// The camera's picture on the HD outputs: the first two windows at the top, the others 48 lines
// down.
constexpr uint32_t CAMERA_WINDOW_MODES[4] = {0, 1, 3, 12};

// These are the two rectangles app_rec_window_row() gives for resolution 15.
void camera_windows() {
  for (size_t i = 0; i < 4; ++i) {
    const d1_vout_key_t key{D1_DEV_HDMI, CAMERA_WINDOW_MODES[i], 0, 0};
    d1_rect_t r{40, static_cast<uint16_t>(i < 2 ? 0 : 48), 640, 480};
    AMP_display_set_win(&key, 1, &r);
  }
}

void camera_setup() {
  // The stabilisation is turned off while the camera runs; app_webcam_stop() turns it on again if
  // the preference asks for it.
  AMP_sensor_img_cmd(IMG_SET_EIS, 0, 0);
  webcam_state.power_line = 0;
  webcam_apply_power_line();
  camera_windows();
  if (webcam_state.vout_mode != VOUT_ENCODE) {
    webcam_state.vout_mode = VOUT_ENCODE;
    app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
    app_set_video_encode_format(VOUT_ENCODE, 0, 15);
  }
  // The settings are read back only half a second after the output change above.
  dly_tsk(500);
  settings_to_class();
}

}  // namespace

void webcam_preview_window() {
  const uint8_t k = uavc_get_enc_size();
  // An index outside the table leaves the window as it is, unlike usb_start_encode(), which falls
  // back to an entry.
  if (k >= WEBCAM_SIZES) return;
  const webcam_size_t& s = webcam_sizes[k];
  printk("--- set preview window to %dx%d ---", static_cast<int>(s.width), static_cast<int>(s.height));
  AMP_rec_cmd1250(REC_PREVIEW_WINDOW, static_cast<uint16_t>(s.width),
                  static_cast<uint16_t>(s.height));
}

namespace {

// The camera's end: with the encoding stopped first, so the stream no longer feeds the class.
void cable_out(APP_DESC& a) {
  // Both flags are tested because app_webcam_start() sets G_ENCODE before anything is encoded;
  // A_ENCODING comes only from usb_start_encode().
  if ((a.gflags & G_ENCODE) && (a.app_flags & A_ENCODING)) usb_stop_encode();
  uavc_task_terminate();
  a.gflags &= ~(G_ENCODE | G_CAMERA);
  app_usb_windows(true);
  // The blocked work is run only after both busy flags are down.
  app_do_blocked();
  app_usb_return(false);
}

}  // namespace

// A nonzero power_line is the wanted mode plus one, so 3 gives mode 2. Zero means choosing by the
// class's video system: system 0 gives mode 1, any other gives mode 2.
void webcam_apply_power_line() {
  if (webcam_state.power_line != 0) {
    flicker_mode(static_cast<uint8_t>(webcam_state.power_line - 1));
    return;
  }
  const uint8_t mode = uavc_get_video_system() == 0 ? 1 : 2;
  printk("set flick mode to %d", mode);
  flicker_mode(mode);
}

void usb_start_encode() {
  APP_DESC& a = me();
  if (!(a.gflags & G_CAMERA)) {
    printk("[Error] usb_start_encode(): usb webcam is not running.");
    return;
  }
  if (uavc_test_dev_status(UAVC_ENCODING)) {
    printk("[Warning] usb_start_encode(): device is in encode state.");
    return;
  }
  // The status is set before the slow configuration, so a second request is turned away by the
  // test above until usb_stop_encode() clears it.
  uavc_set_dev_status(UAVC_ENCODING);
  printk("usb_start_encode().");
  if (uvc_variant() && uavc_get_xu8() == FORMAT_RAW_H264) {
    printk("raw H.264 encoding");
    const uint8_t k = uavc_get_h264_size();
    encoder_config(webcam_sizes[k < WEBCAM_SIZES ? k : WEBCAM_SIZES - 1]);
    AMP_rec_cmd1250(REC_PREVIEW_WINDOW, RAW_W, RAW_H);
    // usb_stop_encode() reads this to skip the stream flush, which belongs to the MJPEG path. The
    // raw path also returns without waiting for frames.
    webcam_state.raw_h264 = 1;
    a.gflags |= G_ENCODE;
    a.app_flags |= A_ENCODING;
    return;
  }
  webcam_state.raw_h264 = 0;
  printk("MJPEG + PCM encoding.");
  if (webcam_state.vout_mode != VOUT_ENCODE) {
    webcam_state.vout_mode = VOUT_ENCODE;
    app_set_video_encode_format(VOUT_ENCODE, 0, user_pref.u32(PREF_VIDEO_RES));
  }
  // The audio goes to the host as codec 0, with one channel for the UAC variant and two otherwise.
  audio_config(0, uac_variant() ? UAC_CHANNELS : 2);
  const uint8_t k = uavc_get_enc_size();
  const webcam_size_t& s = webcam_sizes[k < WEBCAM_SIZES ? k : 0];
  printk("[WEBCAM] set encode window to %dx%d.", static_cast<int>(s.width),
         static_cast<int>(s.height));
  encoder_config(s);
  const rec_file_format_rec f{3, 15, 0, nullptr};
  amp_rec_send(REC_FILE_FORMAT, ROLE_PIPE6, arg(f));
  const rec_stream_rec st{3, 6, 0, 0};
  amp_rec_send(REC_STREAM, ROLE_PIPE6, arg(st));
  // The recorder enters its encoding mode only after audio, size, file format and stream are
  // configured.
  AMP_config(STM_REC_STATE6, STM_ENCODE_PIPE);
  a.gflags |= G_ENCODE;
  a.app_flags |= A_ENCODING;
  // This wait runs inside the message handler, so the application takes no further message until
  // it ends. A timeout is only printed: the flags stay set and a later usb_stop_encode() can still
  // undo the encoding.
  for (uint32_t i = 0; i < FRAME_POLLS; ++i) {
    if (uavc_test_dev_status(UAVC_DSP_OUT)) {
      printk("[Success] DSP output frames.");
      return;
    }
    dly_tsk(FRAME_POLL_MS);
  }
  printk("[Fail] DSP dones't output frames.");
}

void usb_stop_encode() {
  APP_DESC& a = me();
  if (!uavc_test_dev_status(UAVC_ENCODING)) {
    printk("[Webcam] usb_stop_encode(): not in encoding state.");
    return;
  }
  if (!(a.gflags & G_ENCODE)) return;
  if (a.app_flags & A_ENCODING) {
    // The flag falls together with the recorder's mode, and the recorder's windows are then pushed
    // to the display again.
    a.app_flags &= ~A_ENCODING;
    AMP_config(STM_PLAY, STM_LEAVE_ENCODE);
    app_rec_update_windows();
  }
  a.gflags &= ~G_ENCODE;
  if (!webcam_state.raw_h264)
    AMP_stream_cmd(MW_STREAM_FLUSH, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_STREAM_PCCAM]), 0);
  webcam_state.raw_h264 = 0;
  dly_tsk(500);
  // The recording's own audio encoding comes back.
  switch (sys_status.audio_codec) {
    case 1: audio_config(0x60, 2); break;
    case 2: audio_config(0x50, 2); break;
    default:
      // Stereo needs a core clock above 180 MHz; at exactly 180 MHz or below, the audio is set to
      // one channel and input 0.
      if (app_enc_hooks.core_freq() > SLOW_CORE_HZ) {
        audio_config(0x20, 2);
      } else {
        app_rec_status.audio_input = 0;
        audio_config(0x20, 1);
      }
      break;
  }
  uavc_flush_fifo_guard();
  // The status is cleared last, so usb_start_encode() refuses to begin until the audio is restored
  // and the FIFO flushed.
  uavc_clr_dev_status(UAVC_ENCODING);
}

// Messages pass through in a fixed order: card messages, the first switch, the plug messages, then
// the second switch. The cable's removal is caught in the first switch, so cable_out() handles it
// and not app_usb_plug().
int app_webcam(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = me();
  if (!(a.gflags & APP_STARTED)) {
    printk("USB handles message for other application!");
    return -1;
  }
  if (app_usb_card_msg(msg)) return 0;
  switch (msg) {
    case 0x00120010:
    case 0x00120011:
    case 0x00120014: return 0;
    case 0x00000007:
      // Before APP_READY is set, message 7 is swallowed without a trace.
      if (a.gflags & APP_READY) usb_apps.usb_msg7 = 1;
      return 0;
    case 0xF0020001: sys_status.mode_changed = 0; return 0;
    case 0xF1000009: app_vout_enable(0); return 0;
    case 0xF100000A: app_vout_disable(0); return 0;
    case HMSG_USB_DETECT_REMOVE: cable_out(a); return 0;
    default: break;
  }
  if (app_usb_is_plug_msg(msg)) return app_usb_plug(a, msg);
  switch (msg) {
    case 0x0000000A:
      // With G_CAMERA down, usb_start_encode() refuses to run.
      a.gflags &= ~(G_ENCODE | G_CAMERA);
      app_usb_windows(true);
      app_do_blocked();
      return 0;
    case 0x40060004:
      printk("[@@@@@] memory run out, stop encode.");
      // The encoding is restarted as a whole, so this message can take the half second of the stop
      // plus the frame wait of the start.
      usb_stop_encode();
      usb_start_encode();
      return 0;
    case 0xF100000C: {
      const int32_t v = uavc_get_sharpness();
      // The host's number is limited to the table: -2 becomes 0 and 9 becomes 5.
      const auto k = static_cast<size_t>(std::clamp<int32_t>(v, 0, SHARPNESS.size() - 1));
      AMP_sensor_img_cmd(IMG_SET_LUMA_SHARPNESS, arg(SHARPNESS[k]), 0);
      return 0;
    }
    case 0xF100000D:
      // This and the three picture values below are cut to 16 bits, so -1 travels as 65535.
      AMP_sensor_img_cmd(IMG_SET_SATURATION, static_cast<uint16_t>(uavc_get_saturation()), 0);
      return 0;
    case 0xF100000E:
      AMP_sensor_img_cmd(IMG_SET_BRIGHTNESS, static_cast<uint16_t>(uavc_get_brightness()), 0);
      return 0;
    case 0xF1000010:
      AMP_sensor_img_cmd(IMG_SET_CONTRAST, static_cast<uint16_t>(uavc_get_contrast()), 0);
      return 0;
    case 0xF1000011:
      AMP_sensor_img_cmd(IMG_SET_HUE, static_cast<uint16_t>(uavc_get_hue()), 0);
      return 0;
    case 0xF100000F:
      AMP_sensor_img_cmd(IMG_CMD_85C, static_cast<uintptr_t>(uavc_get_img_param() - 4), 0);
      return 0;
    case 0xF100001F: AMP_rec_cmd1237(uavc_get_mjpeg_quality()); return 0;
    case 0xF1000006: usb_start_encode(); return 0;
    case 0xF1000007: usb_stop_encode(); return 0;
    case 0xF1000001: camera_setup(); return 0;
    case 0xF1000003:
    case 0xF1000004:
      // Zero drops any fixed mode, and the class's video system then decides.
      webcam_state.power_line = 0;
      webcam_apply_power_line();
      return 0;
    case 0xF100002F:
      printk("[WEBCAM] set ain volume to %d.", static_cast<int>(uavc_get_ain_volume()));
      mw_adda_opE();
      return 0;
    default: return 0;
  }
}

int app_webcam_start() {
  APP_DESC& a = me();
  webcam_state = {};
  a.gflags |= G_RUN;
  // This part is done once per run of the application: a start with APP_STARTED already set skips
  // the output flag, the colour effect and the player setup.
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
    app_vout_set_res_limit_flag(mode);
    if (user_pref.u8(PREF_COLOR_EFFECT) && sys_status.vin_mode < 100)
      AMP_sensor_img_cmd(IMG_SET_EFFECT, 0, 0);
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
  }
  app_usb_windows(false);
  a.gflags |= APP_READY | G_ENCODE | G_CAMERA;
  // UVC is tested first and wins if both boot parameters exist. The selection has to come before
  // restart_class(), which starts the class with it.
  if (uvc_variant()) {
    printk("[WEBCAM] use UVC Webcam.");
    uavc_select_uvc();
  } else if (uac_variant()) {
    printk("[WEBCAM] use UAC Webcam.");
    uavc_select_uac();
  } else {
    printk("[WEBCAM] no webcam=uvc boot param, use proprietary Webcam.");
    uavc_select_proprietary();
  }
  AMP_gobj_set_bg_color(0x0C);
  AMP_gobj_show(OBJ_USB);
  AMP_gobj_update();
  restart_class();
  sys_status.usb_app_mode = USB_STATE_RUNNING;
  app_aaa_enable();
  webcam_state.xu9 = static_cast<uint32_t>(uavc_get_xu9());
  webcam_state.video_system = uavc_get_video_system();
  return 0;
}

int app_webcam_stop() {
  APP_DESC& a = me();
  if (sensor_input() && user_pref.u8(PREF_EIS) == 1) AMP_sensor_img_cmd(IMG_SET_EIS, 1, 0);
  // The class is stopped before the mode, the screen and the USB windows are put back.
  mw_usb_stop_class();
  sys_status.usb_app_mode = USB_STATE_NONE;
  webcam_state.aux = 0;
  if (user_pref.u8(PREF_COLOR_EFFECT)) app_set_color_effect();
  AMP_gobj_set_bg_color(0);
  AMP_gobj_hide_all();
  AMP_gobj_update();
  app_usb_windows(true);
  int id = 0;
  // A slot counts only with an id above 0; otherwise card_act is cleared and the user is told
  // there is no card.
  if (app_card_get_active_slot(&id) >= 0 && id > 0) {
    app_card_write_test(app_card_get_act_drive());
  } else {
    sys_status.card_act = 0;
    gui_msg_box_show("No Card");
  }
  a.gflags &= ~0x40u;
  return 0;
}

void app_webcam_install() {
  webcam_state = {};
  APP_DESC& a = me();
  a.on_message = app_webcam;
  a.start = app_webcam_start;
  a.stop = app_webcam_stop;
}
