/*
 * Carries the user's preferences to the hardware: picture settings to the image manager, volume
 * and routing to the audio codec, plus the light, night mode, motion detection and the count of
 * remaining photos. A setter reads its preference, turns it into a device value by a table or a
 * small formula, and sends it through a hook or an image command. Records shared with the image
 * manager are read, changed in part and written back, so fields not set here survive. Light and
 * night mode follow the measured brightness in 4 Hz timer handlers. The photo functions pass their
 * estimate and counts to each other through user_pref, so the estimate must be made before a count
 * is taken from it.
 */
#include "vireo/app_setting.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "audio/aud_hw.h"
#include "audio/aud_rec.h"
#include "audio/aud_settings.h"
#include "ff.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_boot.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_md.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "wstr.h"

namespace {

constexpr uint32_t IMG_SET_SHARPNESS = 0xB600082A, IMG_SET_CONTRAST = 0xB6000830,
                   IMG_SET_SATURATION = 0xB6000831, IMG_SET_EFFECT = 0xB6000833,
                   IMG_SET_AEB = 0xB6000847, IMG_SET_AAA_CTRL = 0xB6000857,
                   IMG_SET_AE_PARAM = 0xB6000858, IMG_GET_AE_PARAM = 0xB6000859,
                   IMG_SET_WB_GAIN = 0xB6000866, IMG_WB_FROM_CENTER = 0xB6000868,
                   IMG_SET_AF_CAP = 0xB6000879, IMG_GET_AAA_CTRL = 0xB6000885,
                   IMG_SET_EIS = 0xB60008D1;

// The image manager's records as it reads them.
struct img_aeb_rec {
  uint8_t count;
  int8_t step[5];  // 1/32 EV
};
// The records cross the interface as bare addresses, so their layout is the contract; the build
// stops if padding or a new field changes it.
static_assert(sizeof(img_aeb_rec) == 6);
struct img_af_cap_rec {
  uint8_t mode, range_near, range_far;
  uint8_t rest[11];
};
static_assert(sizeof(img_af_cap_rec) == 14);
struct img_aaa_ctrl_rec {
  uint8_t ae, awb, af, adj;
  uint8_t options[4];
};
static_assert(sizeof(img_aaa_ctrl_rec) == 8);
// Byte 0 anti-flicker, 1 the scene mode (1 night, with the slow shutter), 2 metering, 3 ISO,
// 20 the slow-shutter frame rate, 21 the lock.
struct img_ae_param_rec {
  uint8_t flicker, mode, metering, iso;
  uint16_t limits[8];
  uint8_t slow_fps, lock, option, spare;
};
static_assert(sizeof(img_ae_param_rec) == 24);
static_assert(offsetof(img_ae_param_rec, slow_fps) == 20);
struct img_wb_rec {
  uint16_t r, g, b;
};
static_assert(sizeof(img_wb_rec) == 6);

// Indexed by the bracketing preference: none, three shots one EV apart (32 / 32), or five from +2
// to -2 EV. The count must match the steps filled in.
constexpr img_aeb_rec AEB_TABLE[3] = {{0, {}}, {3, {32, 0, -32}}, {5, {64, 32, 0, -32, -64}}};
// Indexed by the focus preference, 0 to 3, which img_words checks before the look-up.
constexpr img_af_cap_rec FOCUS_CAPS[4] = {{7, 0, 0, {}}, {7, 1, 1, {}}, {7, 3, 3, {}}, {4, 1, 1, {}}};

// Gives a record's address as a command argument. The get commands write through it, so the record
// must be a variable that is not const and is alive during the call.
template <typename T>
uintptr_t rec(const T& r) {
  return reinterpret_cast<uintptr_t>(&r);
}

// The settings through the sensor image manager's words.
int img_words(uint32_t what, int32_t value) {
  // Through 32 bits first, so a negative value is not sign-extended into a wider word; -1 masked
  // with 0xFF arrives as 255.
  const auto v = static_cast<uintptr_t>(static_cast<uint32_t>(value));
  switch (what) {
    case IMG_SHARPNESS: return AMP_sensor_img_cmd(IMG_SET_SHARPNESS, v & 0xFF, 0);
    case IMG_CONTRAST: return AMP_sensor_img_cmd(IMG_SET_CONTRAST, v & 0xFFFF, 0);
    case IMG_COLOR_EFFECT: return AMP_sensor_img_cmd(IMG_SET_EFFECT, v & 0xFF, 0);
    case IMG_SATURATION: return AMP_sensor_img_cmd(IMG_SET_SATURATION, v & 0xFFFF, 0);
    case IMG_EIS: return AMP_sensor_img_cmd(IMG_SET_EIS, v & 0xFF, 0);
    case IMG_AEB:
      // A value outside the table sends nothing and counts as done; an unknown setting gives -1.
      return value >= 0 && value <= 2 ? AMP_sensor_img_cmd(IMG_SET_AEB, rec(AEB_TABLE[value]), 0)
                                      : 0;
    case IMG_FOCUS:
      return value >= 0 && value <= 3
                 ? AMP_sensor_img_cmd(IMG_SET_AF_CAP, rec(FOCUS_CAPS[value]), 0)
                 : 0;
    default: return -1;
  }
}

int refuse() { return -1; }
int refuse_u32(uint32_t) { return -1; }
// What the DCF numbering can still take: objects per folder times the folders the search walks,
// less the objects there are.
int dcf_capacity(uint32_t* cap) {
  DCF_CONFIG cfg{};
  const int32_t rc = AMP_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  if (rc < 0) return rc;
  // Multiplied in 64 bits, so the product cannot overflow. 999 files in 100 folders are 99900, and
  // 900 existing ones leave 99000. A failed count is taken as no files, and the result never goes
  // below 0.
  const int64_t all = int64_t{cfg.max_file_num} * cfg.dir_count_limit;
  const int32_t used = AMP_dmf_get_total_fnum(3);
  const int64_t left = all - (used > 0 ? used : 0);
  *cap = left > 0 ? static_cast<uint32_t>(left) : 0;
  return 0;
}
int motion(int start) {
  if (start) md_start(start);
  else md_reset();
  return 0;
}
// Code 0, which app_slow_shutter_fps turns into 30.
uint32_t fps_code_30() { return 0; }

constexpr const char* AE_LABELS[] = {"0.3", "0.7", "1.0", "1.3", "1.7", "2.0"};
constexpr uint32_t NIGHT_THRESHOLDS[] = {250, 230, 210, 190, 170, 150, 132, 128};
constexpr uint32_t SAMPLE_RATES[] = {48000, 44100, 32000, 24000, 22050, 48000, 12000, 11025};
// For qualities 0 to 2. Quality 3 has no entry, as app_set_photo_quality works it out from the
// free space.
constexpr uint8_t JPEG_QUALITY[] = {95, 90, 80};

constexpr uint32_t IMG_SET_EV_BIAS = 0xB6000861;
constexpr uint32_t IMG_SET_AWB_AUTO = 0xB6000864;
constexpr uint32_t IMG_GET_AE_INFO = 0xB600086E;

constexpr uint32_t GOBJ_AE_BIAS_ICON = 0x13, GOBJ_AE_BIAS_TEXT = 0x14;
constexpr uint32_t BMP_BLANK = 0x9D, BMP_AE_MINUS = 0x7C, BMP_AE_PLUS = 0x7D;
constexpr uint32_t STR_AE_BIAS = 12;
constexpr uint32_t FREE_RESERVE_KB = 10240;

struct {
  // Makes the next night tick apply its result even when the brightness state has not changed.
  uint32_t night_force;
  // The state last applied, with 1 for dark; a tick that finds the same state does nothing.
  uint32_t night_dark;
} st;

// A vin_mode outside both ranges is neither input: decoder_input lets the picture commands
// through, but functions that need sensor_input stop.
bool decoder_input() { return sys_status.vin_mode >= 100 && sys_status.vin_mode <= 131; }
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }

int img(uint32_t what, int32_t value) {
  // Answers 0, so a caller does not report a failure for a setting that has no meaning here.
  if (decoder_input()) return 0;  // the decoder's picture has no image pipeline
  return app_setting_hooks.img(what, value);
}

void light_pin(bool on) { app_gpio_drive(GPIO_LIGHT, on); }

// Writes at most n - 1 characters and the terminator, so n must be at least 1. Returns the number
// of characters.
uint32_t ascii_to_u16(const char* s, char16_t* out, uint32_t n) {
  uint32_t i = 0;
  for (; s[i] && i + 1 < n; ++i) out[i] = static_cast<char16_t>(s[i]);
  out[i] = 0;
  return i;
}

int jpeg_quality(uint32_t q) { return AMP_rec_set_jpeg_quality(q); }

}  // namespace

// Filled by position, so a new hook needs its default at the matching place.
app_setting_hooks_t app_setting_hooks = {img_words,  refuse,     jpeg_quality, refuse_u32,
                                         dcf_capacity, motion,   fps_code_30};

const char* app_ae_bias_label(int index) {
  if (index < 0 || index >= AE_BIAS_STEPS || index == AE_BIAS_ZERO) return "";
  // The distance from zero picks the label: three steps to either side both give "1.0". The text
  // has no sign; app_set_ae_bias shows that by the icon.
  const int d = index < AE_BIAS_ZERO ? AE_BIAS_ZERO - index : index - AE_BIAS_ZERO;
  return AE_LABELS[d - 1];
}

// Level 1 gives 250 and level 8 gives 128. Any other level gives 0, and since no reading is below
// 0, night mode then never finds it dark.
uint32_t app_night_threshold(uint8_t bw_level) {
  return bw_level >= 1 && bw_level <= 8 ? NIGHT_THRESHOLDS[bw_level - 1] : 0;
}

uint32_t app_audio_sample_rate(uint8_t pref) { return pref < 8 ? SAMPLE_RATES[pref] : 48000; }

uint32_t app_volume_to_dac(int level) {
  // (8 - level / 8) x 7.5 + 4, with level / 8 towards 0, in halves to stay in integers.
  const int halves = (8 - level / 8) * 15 + 8;
  const int v = halves / 2;
  return static_cast<uint32_t>(v < 0 ? 0 : v > 64 ? 64 : v);
}

// Codes 0, 1 and 3 stand for fixed rates. Any other code is taken as a frame rate and halved,
// rounding up: 60 gives 30 and 25 gives 13.
uint32_t app_slow_shutter_fps(uint32_t code) {
  if (code == 0 || code == 3) return 30;
  if (code == 1) return 15;
  return (code + 1) / 2;
}

int app_set_ae_bias(int index) {
  if (index < 0) {
    printk("app_set_ae_bias: nagtive ae_val_index!!!");
    return -1;
  }
  if (index >= AE_BIAS_STEPS) {
    printk("app_set_ae_bias: ae_val_index %d out of range", index);
    return -1;
  }
  if (index == AE_BIAS_ZERO) {
    AMP_gobj_set_bmp(GOBJ_AE_BIAS_ICON, BMP_BLANK);
    AMP_gobj_hide(GOBJ_AE_BIAS_ICON);
    AMP_gobj_hide(GOBJ_AE_BIAS_TEXT);
  } else {
    AMP_gobj_set_bmp(GOBJ_AE_BIAS_ICON, index < AE_BIAS_ZERO ? BMP_AE_MINUS : BMP_AE_PLUS);
  }
  // The cast keeps the bit pattern of a negative bias, so -32 is sent as 0xFFE0.
  AMP_sensor_img_cmd(IMG_SET_EV_BIAS, static_cast<uint16_t>(AE_BIAS_TABLE[index]), 0);
  char16_t label[8];
  ascii_to_u16(app_ae_bias_label(index), label, 8);
  // The text goes into the string slot of the current language first; the object is then pointed
  // at that slot. At zero bias the label is empty and the object is already hidden.
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), STR_AE_BIAS, label);
  AMP_gobj_set_str(GOBJ_AE_BIAS_TEXT, STR_AE_BIAS);
  return 0;
}

int app_set_eis() {
  if (decoder_input()) return 0;
  const uint32_t res = user_pref.u32(PREF_VIDEO_RES);
  // Resolutions 26 to 28 switch stabilisation off whatever the preference says; the preference
  // itself is not changed.
  if (res >= 26 && res <= 28) return img(IMG_EIS, 0) < 0 ? -1 : 0;
  const uint8_t v = user_pref.u8(PREF_EIS);
  if (v > 1) return 0;
  return img(IMG_EIS, v) < 0 ? -1 : 0;
}

int app_set_aeb() {
  const uint8_t v = user_pref.u8(PREF_BRACKETING);
  // A preference outside the table leaves the present bracketing in place and is not an error.
  if (v > 2) return 0;
  return img(IMG_AEB, v) < 0 ? -1 : 0;
}

int app_set_sharpness() { return img(IMG_SHARPNESS, user_pref.u8(PREF_SHARPNESS)) < 0 ? -1 : 0; }
int app_set_contrast() { return img(IMG_CONTRAST, user_pref.u8(PREF_CONTRAST)) < 0 ? -1 : 0; }
int app_set_color_effect() {
  return img(IMG_COLOR_EFFECT, user_pref.u8(PREF_COLOR_EFFECT)) < 0 ? -1 : 0;
}

int app_set_white_balance() {
  if (decoder_input()) return 0;
  if (user_pref.u8(PREF_WHITE_BALANCE) != WB_MANUAL)
    return AMP_sensor_img_cmd(IMG_SET_AWB_AUTO, 0, 0) < 0 ? -1 : 0;
  // Manual white balance: the gains seen at its first use are kept in the preferences.
  img_wb_rec g{user_pref.u16(PREF_WB_GAINS), user_pref.u16(PREF_WB_GAINS + 2),
               user_pref.u16(PREF_WB_GAINS + 4)};
  // Three zeros mean that no gains have been kept yet. They are then taken from the centre of the
  // picture and saved; later calls use the kept ones, so a new measurement needs all three set to
  // 0 first.
  if (!g.r && !g.g && !g.b) {
    if (AMP_sensor_img_cmd(IMG_WB_FROM_CENTER, rec(g), 0) < 0) return -1;
    user_pref.set16(PREF_WB_GAINS, g.r);
    user_pref.set16(PREF_WB_GAINS + 2, g.g);
    user_pref.set16(PREF_WB_GAINS + 4, g.b);
    app_pref_save();
  }
  return AMP_sensor_img_cmd(IMG_SET_WB_GAIN, 1, rec(g)) < 0 ? -1 : 0;
}

namespace {

// Reads the AE parameters, sets the scene mode (and the slow shutter with it) and the user's
// flicker, metering, ISO and lock, and writes them back.
int ae_param_write(uint8_t mode, bool scene) {
  if (decoder_input()) return 0;
  img_ae_param_rec p{};
  // Read first, so the limits and the option byte go back unchanged. If the read fails nothing is
  // written.
  if (AMP_sensor_img_cmd(IMG_GET_AE_PARAM, rec(p), 0) < 0) return -1;
  p.mode = mode;
  // The slow-shutter rate belongs to the night scene. The reset path passes false and leaves the
  // rate as it was read.
  if (scene && mode == AE_NIGHT) {
    const uint32_t fps = app_slow_shutter_fps(app_setting_hooks.enc_fps_code());
    printk("AE_NIGHT_SCENE_1: slowshutter_fps: %d", static_cast<int>(fps));
    p.slow_fps = static_cast<uint8_t>(fps);
  }
  p.flicker = user_pref.u8(PREF_ANTI_FLICKER);
  p.metering = user_pref.u8(PREF_METERING);
  p.iso = user_pref.u8(PREF_ISO);
  const uint8_t f = sys_status.ae_param_flag;
  // The flag is inverted: 0 gives lock 1 and 1 gives lock 0. Other values also leave the lock at
  // 0.
  p.lock = f <= 1 ? static_cast<uint8_t>(1 - f) : 0;
  return AMP_sensor_img_cmd(IMG_SET_AE_PARAM, rec(p), 0) < 0 ? -1 : 0;
}

}  // namespace

// Scenes 0 to 8 are their own AE mode, scene 9 is mode 13, and anything higher keeps the mode in
// force.
uint8_t app_scene_ae_mode(uint8_t scene, uint8_t current) {
  if (scene == 9) return 13;
  return scene <= 8 ? scene : current;
}

// The first read supplies the current mode for a scene out of range. ae_param_write reads again,
// and its failure is the one reported.
int app_set_ae_scene() {
  if (decoder_input()) return 0;
  img_ae_param_rec now{};
  AMP_sensor_img_cmd(IMG_GET_AE_PARAM, rec(now), 0);
  return ae_param_write(app_scene_ae_mode(user_pref.u8(PREF_SCENE), now.mode), true);
}

int app_reset_ae_param() { return ae_param_write(0, false); }

// The focus setting goes out for any input that is not the decoder; the control record follows
// only for a sensor input and a start mode other than 4. A refused focus setting still gives -1 at
// the end, though the record was written.
int app_set_focus_mode() {
  const int rc = img(IMG_FOCUS, user_pref.u8(PREF_FOCUS_MODE)) < 0 ? -1 : 0;
  if (!sensor_input() || user_pref.u8(PREF_START_MODE) == 4) return rc;
  img_aaa_ctrl_rec c{};
  if (AMP_sensor_img_cmd(IMG_GET_AAA_CTRL, rec(c), 0) < 0) return -1;
  c.ae = 1;
  // Manual white balance turns the automatic one off; every other choice turns it on.
  c.awb = user_pref.u8(PREF_WHITE_BALANCE) == WB_MANUAL ? 0 : 1;
  c.af = user_pref.u8(PREF_FOCUS_MODE) ? 1 : 0;
  c.adj = 1;
  return AMP_sensor_img_cmd(IMG_SET_AAA_CTRL, rec(c), 0) < 0 ? -1 : rc;
}

int app_aaa_enable() { return app_set_focus_mode(); }

// Clears `ae` alone; white balance and focus control stay as read. app_aaa_enable sets it again.
int app_aaa_disable() {
  if (!sensor_input() || user_pref.u8(PREF_START_MODE) == 4) return 0;
  img_aaa_ctrl_rec c{};
  if (AMP_sensor_img_cmd(IMG_GET_AAA_CTRL, rec(c), 0) < 0) return -1;
  c.ae = 0;
  return AMP_sensor_img_cmd(IMG_SET_AAA_CTRL, rec(c), 0) < 0 ? -1 : 0;
}

// Each setter runs whatever the ones before it answered, and the result is 0 in any case; a caller
// that must know about a failure has to call the setter itself.
int app_apply_image_prefs() {
  if (!sensor_input() || user_pref.u8(PREF_START_MODE) == 4) return 0;
  app_set_ae_scene();
  app_set_white_balance();
  app_set_color_effect();
  app_set_contrast();
  app_set_sharpness();
  printk("sys_status.pref->sharpness = %d", user_pref.u8(PREF_SHARPNESS));
  app_set_aeb();
  app_set_eis();
  // Stored as 16 unsigned bits and read back with its sign, so 0xFFFF arrives as -1 and is
  // refused.
  app_set_ae_bias(static_cast<int16_t>(user_pref.u16(PREF_AE_BIAS)));
  return 0;
}

int app_get_capture_number() {
  const uint8_t m = user_pref.u8(PREF_CAPTURE_MODE);
  const int n = m == 1 ? 2 : m == 2 ? 3 : 1;
  printk("Set capture number %d", n);
  return n;
}

namespace {

int32_t act_free_kb() { return mw_get_free_space(static_cast<uint32_t>(app_card_get_act_drive())); }

}  // namespace

// Qualities 0 to 2 send a fixed JPEG quality. From 3 on, a target is computed from the space that
// is left, and each such call also lowers both picture counts by the shots of one capture, so it
// belongs to a capture and not to a mere refresh.
int app_set_photo_quality() {
  const uint8_t q = user_pref.u8(PREF_PHOTO_QUALITY);
  if (q < 3) return app_setting_hooks.jpeg_quality(JPEG_QUALITY[q]) < 0 ? -1 : 0;
  const int32_t free = act_free_kb();
  const uint8_t aeb = user_pref.u8(PREF_BRACKETING);
  // Bracketing decides before the capture mode: 3 or 5 shots, else 1 to 3 by mode. The count is
  // never 0, so it can divide below.
  const int32_t count = aeb == 1 ? 3 : aeb == 2 ? 5 : aeb ? 1 : app_get_capture_number();
  const auto size = static_cast<int32_t>(user_pref.u32(PREF_PIC_SIZE_KB));
  const auto remaining = static_cast<int32_t>(user_pref.u32(PREF_PICS_LEFT));
  // Space beyond what the remaining pictures and the reserve need is shared among the shots. With
  // 60240 kB free, 40 pictures of 1000 kB and 2 shots, (60240 - 40000 - 10240) / 2 is 5000, so
  // each shot may take 6000 kB.
  const int32_t share = static_cast<int32_t>(
      (static_cast<int64_t>(free) - int64_t{size} * remaining - 10240) / count);
  const int32_t per = share + size;
  // Used when the share leaves nothing or the picture size is unknown; with a target set, 0xFF
  // goes out instead.
  uint32_t quality = 50;
  uint32_t w = 0, h = 0;
  if (per > 0 && app_photo_size(&w, &h) == 0 && w && h) {
    // Bits per pixel times 4096. At 6000 kB and 4000 x 3000, 49152000 bits / 4000 is 12288, times
    // 4096 and / 3000 gives 16777, about 4.1 bits for each pixel.
    const uint64_t target = (uint64_t(per) * 8192 / w * 4096) / h;
    app_setting_hooks.jpeg_target(static_cast<uint32_t>(target));
    quality = 0xFF;
  }
  app_setting_hooks.jpeg_quality(quality);
  user_pref.set32(PREF_PICS_FIT, user_pref.u32(PREF_PICS_FIT) - static_cast<uint32_t>(count));
  user_pref.set32(PREF_PICS_LEFT, user_pref.u32(PREF_PICS_LEFT) - static_cast<uint32_t>(count));
  return 0;
}

namespace {

// The remaining pictures of a drive for the estimated size: 0x84 by the space, 0x80 the smaller
// of that and what the numbering can still take.
int remain_on(int32_t free, uint32_t size) {
  // A size of 0 is caught here because it divides below.
  if (free <= static_cast<int32_t>(FREE_RESERVE_KB) || size == 0) {
    user_pref.set32(PREF_PICS_FIT, 0);
    user_pref.set32(PREF_PICS_LEFT, 0);
    return 0;
  }
  // With 110240 kB free and 1000 kB a picture this gives 100.
  const uint32_t left = (static_cast<uint32_t>(free) - FREE_RESERVE_KB) / size;
  user_pref.set32(PREF_PICS_LEFT, left);
  uint32_t cap = 0;
  const int rc = app_setting_hooks.dcf_capacity(&cap);
  // The count by space is already stored; the smaller count keeps its earlier value, and the
  // answer is still 0.
  if (rc < 0) {
    printk("app_set_photo_quality_control(): Failed to MW_DMF_GET_CONFIG (%d)\n", rc);
    return 0;
  }
  user_pref.set32(PREF_PICS_FIT, cap < left ? cap : left);
  return 0;
}

}  // namespace

int app_calc_remain_pics() {
  uint32_t w = 0, h = 0;
  if (app_photo_size(&w, &h) != 0) return -1;
  // An estimate in kB from the pixels: 4000 x 3000 / 7000 gives 1714.
  const uint32_t size = w * h / 7000;
  // In quality 3 the counts are lowered shot by shot, and a recount at the same size would undo
  // that, so it is skipped.
  if (user_pref.u8(PREF_PHOTO_QUALITY) == 3 && size == user_pref.u32(PREF_PIC_SIZE_KB)) return 0;
  user_pref.set32(PREF_PIC_SIZE_KB, size);
  return remain_on(act_free_kb(), size);
}

// Slot 0 is drive 'A' and slot 3 is 'D'. Uses the size kept by app_calc_remain_pics, so that must
// have run; with size 0 the counts become 0.
int app_set_photo_quality_control(int slot) {
  const int32_t free = mw_get_free_space(static_cast<uint32_t>('A' + slot));
  return remain_on(free, user_pref.u32(PREF_PIC_SIZE_KB));
}

// Hides the number first and shows it again when quality 3, the card and the current application
// all allow it. `out` is filled in either case, so a caller can have the count without the
// display.
int gui_remain_pics_draw(uint32_t* out) {
  constexpr uint32_t GOBJ_REMAIN = 8, STR_REMAIN = 0x95;
  AMP_gobj_hide(GOBJ_REMAIN);
  const uint32_t n = user_pref.u32(PREF_PICS_FIT);
  if (out) *out = n;
  char text[12];
  char16_t wide[12];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(n));
  ascii_to_u16(text, wide, 12);
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), STR_REMAIN, wide);
  const APP_DESC* cur = app_cur();
  if (user_pref.u8(PREF_PHOTO_QUALITY) == 3 && sys_status.card_act > 0 &&
      sys_status.card_state > 0 && cur && (cur->id == APP_DV_RECORDER || cur->id == APP_PHOTO)) {
    AMP_gobj_set_str(GOBJ_REMAIN, STR_REMAIN);
    if (cur->gflags & APP_READY) AMP_gobj_show(GOBJ_REMAIN);
  }
  return 0;
}

// Gives 0 for an existing file of another type, also one without an extension. A null path, a
// missing file and a "pcm" extension in any case all give -1.
int app_check_not_pcm(const char16_t* path) {
  if (!path) return -1;
  char narrow[128];
  wstrntostr(path, narrow, sizeof narrow);
  FF_STAT st{};
  if (ff_fstat(narrow, &st) != 0) return -1;
  const char* dot = std::strrchr(narrow, '.');
  if (dot && strcasecmp(dot + 1, "pcm") == 0) return -1;
  return 0;
}

int app_beep(int sound) { return mw_beep(static_cast<uint32_t>(sound)); }
int app_beep_wait(int sound) { return mw_beep_play(static_cast<uint32_t>(sound)); }

int app_set_volume(int level) {
  tlv320aic31_set_dac_volume(app_volume_to_dac(level));
  return 0;
}

int app_mic_onoff(int on) {
  if (on != 0 && on != 1) return 0;
  sys_status.microphone = static_cast<uint8_t>(on);
  // The codec call takes the opposite sense: 0 with the microphone on.
  tlv320aic31_mic_onoff(on ? 0 : 1);
  return 0;
}

// One output wins, in the order HDMI 8, AV 4, external audio 2, and 1 when none is plugged in.
// Muting around the change keeps the switching from being heard.
int app_audio_output_select() {
  const SYS_STATUS& s = sys_status;
  uint32_t flags = 1;
  if (s.hdmi_plugin_flag == 1) flags = 8;
  else if (s.cs_plugin_flag == 1 || (s.ext_dev_flag == 1 && s.ext_dev_kind == 3)) flags = 4;
  else if (s.ext_audio_flag == 1 || (s.ext_dev_flag == 1 && s.ext_dev_kind == 2)) flags = 2;
  tlv320aic31_mute();
  tlv320aic31_set_outputs(flags);
  tlv320aic31_unmute();
  return 0;
}

namespace {

// Up to 100 checks 10 ms apart that the audio layer is idle; the line when it never is.
void wait_audio_idle() {
  if (aud_wait_enc_in_idle() != 0) printk("error command!!!");
}

}  // namespace

// Acts on a change of state alone: a second call with on does nothing, even with another route.
// app_audio_path_set changes the route of an open path. Closing goes back through bypass, meter
// and idle wait before the mark is cleared.
int app_audio_path_onoff(int on, int route) {
  SYS_STATUS& s = sys_status;
  if (on && !s.audio_path_on) {
    tlv320aic31_set_rate(48000, 0);
    wait_audio_idle();
    aud_ain_meter_on();
    tlv320aic31_set_bypass(route == 1 ? 1 : 0);
    s.audio_path_on = 1;
  } else if (!on && s.audio_path_on) {
    tlv320aic31_set_bypass(0);
    aud_ain_meter_off();
    wait_audio_idle();
    s.audio_path_on = 0;
  }
  return 0;
}

// Changes the bypass but neither the meter nor audio_path_on, so it does not replace opening the
// path.
int app_audio_path_set(int on, int route) {
  if (on) {
    wait_audio_idle();
    tlv320aic31_set_bypass(route == 1 ? 1 : 0);
  } else {
    tlv320aic31_set_bypass(0);
  }
  return 0;
}

// With restore 0 the default input is written back before the outputs are chosen; any other value
// just chooses them.
int app_audio_output_reselect(int restore) {
  if (restore == 0) {
    sys_status.vin_mode = static_cast<uint8_t>(app_mode_table[MODE_DEFAULT_INPUT]);
    sys_status.vin_submode = 0;
    sys_status.out_mode[0] = 0;
  }
  return app_audio_output_select();
}

int app_setup_audio_encode() {
  const app_audio_encode e =
      app_audio_encode_of(user_pref.u8(PREF_AUDIO_FORMAT), user_pref.u8(PREF_AUDIO_RATE));
  // The container format goes first; if it is refused the audio configuration is left as it was.
  if (AMP_rec_set_mux_format(5, e.mux_format) < 0) return -1;
  return AMP_rec_set_audio_cfg7(e.enc) < 0 ? -1 : 0;
}

// Format 1 with rate preference 1 gives mux format 0x0A and {0x20, 1, 44100, 2}. Formats other
// than 1 and 2 use the last line.
app_audio_encode app_audio_encode_of(uint8_t format, uint8_t rate_pref) {
  const uint32_t rate = app_audio_sample_rate(rate_pref);
  if (format == 1) return {0x0A, {0x20, 1, rate, 2}};
  if (format == 2) return {8, {0x20, 2, rate, 2}};
  return {0x16, {0x60, 0, rate, 2}};
}

void app_light_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    light_pin(false);
    return;
  }
  // Exactly 1 lights it, so a failed query, -1 from the default hook included, leaves the light
  // off.
  light_pin(app_setting_hooks.ae_low_light() == 1);
}

int app_light_set(int mode) {
  // The preference overrules the caller: while it is 0, every mode means off.
  if (user_pref.u8(PREF_LIGHT) == 0) mode = 0;
  switch (mode) {
    case 0:
      app_timer_unregister(TIMER_4HZ, app_light_tick);
      light_pin(false);
      return 0;
    case 1: app_timer_register(TIMER_4HZ, app_light_tick); return 0;
    case 2:
      // Off the timer before the pin is driven, since a later tick would set the light by the
      // brightness and a removal tick would turn it off.
      app_timer_unregister(TIMER_4HZ, app_light_tick);
      light_pin(true);
      return 0;
    default: return 0;
  }
}

// Clears the preference in memory too, so app_light_set keeps the light off until the user chooses
// again.
int app_light_off() {
  user_pref.set8(PREF_LIGHT, 0);
  app_timer_unregister(TIMER_4HZ, app_light_tick);
  light_pin(false);
  return 0;
}

// Preference 0 is colour and 1 is black and white, both fixed with the scene put back to 0. From 2
// on, the handler follows the brightness, and the force mark makes its first successful reading
// count.
int app_night_mode_set() {
  const uint8_t m = user_pref.u8(PREF_DAY_NIGHT);
  const bool bw = m == 1;
  user_pref.set8(PREF_COLOR_EFFECT, bw ? 4 : 0);
  img(IMG_COLOR_EFFECT, bw ? 4 : 0);
  img(IMG_SATURATION, bw ? 0 : 64);
  if (m <= 1) {
    user_pref.set8(PREF_SCENE, 0);
    app_timer_unregister(TIMER_4HZ, night_mode_handler);
  } else {
    app_timer_register(TIMER_4HZ, night_mode_handler);
  }
  if (m >= 1) st.night_force = 1;
  return 0;
}

int app_night_mode_stop() { return app_timer_unregister(TIMER_4HZ, night_mode_handler); }

void night_mode_handler(int32_t reason) {
  const uint8_t level = user_pref.u8(PREF_BW_LEVEL);
  printk("night_mode_handler----sys_status.pref->bw_level: %d", level);
  if (reason == APP_TIMER_REMOVED) return;
  uint32_t threshold = app_night_threshold(level);
  // Resolution 13 raises the threshold by about a fifth: 250 becomes 300, and 132 becomes 158
  // because the tenth is cut to 13.
  if (user_pref.u32(PREF_VIDEO_RES) == 13) threshold += 2 * (threshold / 10);
  uint16_t info[7] = {};
  // On a failed read the force mark stays set, so the next tick tries again.
  if (AMP_sensor_img_cmd(IMG_GET_AE_INFO, reinterpret_cast<uintptr_t>(info), 0) < 0) return;
  const uint32_t dark = info[0] < threshold ? 1 : 0;
  if (st.night_force == 0 && dark == st.night_dark) return;
  st.night_force = 0;
  const bool mode3 = user_pref.u8(PREF_DAY_NIGHT) == 3;
  // Preference 3 also takes the colour out in the dark and puts it back in the light; other values
  // change the scene alone.
  if (mode3) {
    img(IMG_COLOR_EFFECT, dark ? 4 : user_pref.u8(PREF_COLOR_EFFECT));
    img(IMG_SATURATION, dark ? 0 : 64);
  }
  // Stored before the call, because app_set_ae_scene takes the scene from the preference. This
  // replaces a scene the user had chosen.
  user_pref.set8(PREF_SCENE, dark ? 1 : 0);
  app_set_ae_scene();
  st.night_dark = dark;
}

// Runs once: the first tick takes it off the timer, then starts detection with 3, or resets it
// with 0 when the preference is off.
void app_motion_detect_arm(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) return;
  app_timer_unregister(TIMER_1HZ, app_motion_detect_arm);
  app_setting_hooks.md(user_pref.u8(PREF_MOTION) ? 3 : 0);
}

namespace {

// A refused descriptor makes app_vignette_update return 0 with nothing changed, so it may be
// called without a calibrated lens.
int no_vignette(app_vignette_desc*) { return -1; }
int no_zoom(uint32_t*) { return -1; }
int no_load(uint8_t) { return -1; }

}  // namespace

app_vignette_hooks_t app_vignette_hooks = {no_vignette, no_zoom, no_load};
app_vignette_state app_vignette;

int app_vignette_update() {
  app_vignette_desc d{};
  if (app_vignette_hooks.descriptor(&d) < 0 || !d.present || d.count == 0) return 0;
  app_vignette_state& v = app_vignette;
  const uint32_t n = d.count < APP_VIGNETTE_MAX ? d.count : APP_VIGNETTE_MAX;
  // The thresholds are worked out on the first call with a descriptor and kept; clearing
  // `computed` is what makes later calibration data count.
  if (!v.computed) {
    // Each threshold between two calibrated zoom positions, by the weights (the midpoint).
    for (uint32_t i = 0; i < APP_VIGNETTE_MAX; ++i) v.weight[i] = 64;
    // Weight 64 of 128 is the midpoint, so positions 100 and 200 give threshold 150. The sum is
    // formed in 64 bits so that large positions do not overflow.
    for (uint32_t i = 0; i + 1 < n; ++i)
      v.threshold[i] = static_cast<uint32_t>(
          (uint64_t{v.weight[i]} * d.position[i] + uint64_t{128u - v.weight[i]} * d.position[i + 1]) /
          128);
    v.threshold[n - 1] = d.position[n - 1];
    v.computed = 1;
  }
  uint32_t zoom = 0;
  if (app_vignette_hooks.zoom_position(&zoom) < 0) return -1;
  // The first threshold at or above the zoom wins: with 150, zoom 150 takes table 0 and 151 goes
  // on to the next. Past the last threshold the last table stays.
  uint32_t index = n - 1;
  for (uint32_t i = 0; i < n; ++i) {
    if (zoom <= v.threshold[i]) {
      index = i;
      break;
    }
  }
  // The table is loaded on a change alone, so frequent calls at a steady zoom cost no reload.
  if (index != v.index) {
    v.index = static_cast<uint8_t>(index);
    app_vignette_hooks.load(v.index);
    printk("Changing vignette table to %d", static_cast<int>(index));
  }
  return 0;
}

// A refused rectangle does not stop the others; the answer is -1 if any one failed.
int app_face_detect_rects(const app_face_rects* rec) {
  if (!rec) return -1;
  int rc = 0;
  for (const auto& r : rec->rect)
    if (AMP_sensor_img_cmd(0xB60008C4, reinterpret_cast<uintptr_t>(r), 0) < 0) rc = -1;
  return rc;
}
