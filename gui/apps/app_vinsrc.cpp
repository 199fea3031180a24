/*
 * Describes two video sources, the ov2710 sensor and the adv7403 decoder, as descriptors of
 * callbacks that app_vinsrc_register hands to the vdev layer. The sensor side fills app_vin_lists
 * with the recording and photo choices that suit the core clock, supplies their texts and turns a
 * recording mode into sensor settings. The decoder side picks the modes allowed for the detected
 * signal and sets the input up again when that signal changes. The photo helpers at the end rely
 * on the same lists to keep the stored photo size valid.
 */
#include "apps/app_vinsrc.h"

#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "appfw/amp_gfx.h"
#include "printk.h"
#include "vdev.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"

app_vin_lists_t app_vin_lists;

namespace {

constexpr uint32_t SLOW_CORE_HZ = 180000000;
constexpr uint32_t STR_RES_FIRST = 122, STR_PHOTO_FIRST = 394;

constexpr app_vin_size PHOTO_SIZES[APP_VIN_PHOTO_SIZES] = {
    {2, 1280, 720, 2, 30}, {2, 1920, 1080, 2, 30}, {2, 2304, 1296, 2, 30}, {2, 2560, 1440, 2, 30}};
constexpr uint32_t PHOTO_WORDS[4] = {2, 15, 20, 24};

struct res_choice {
  uint32_t string_id, mode;
};
// The string ids depend on the core speed, because res_text writes different texts to the same
// ids. On a fast core 126 is the fifth text, 1280x720 30p, paired with mode 9; on a slow core 126
// is 320x240 30p, paired with mode 16. Change these tables and the texts together.
constexpr res_choice FAST_RES[] = {{122, 2}, {126, 9}, {127, 13}, {129, 15}};
constexpr res_choice SLOW_RES[] = {{122, 9}, {123, 13}, {124, 14}, {125, 15}, {126, 16}, {127, 26}};

// Builds a mask with one bit per listed number, so {1, 2, 3, 4} gives 0x1E. Each number must be
// below 32.
constexpr uint32_t mask_of(std::initializer_list<uint32_t> bits) {
  uint32_t m = 0;
  for (uint32_t b : bits) m |= uint32_t{1} << b;
  return m;
}

// The photo sizes the sensor allows, as preference values (bits 1 to 4).
constexpr uint32_t PHOTO_MASK = mask_of({1, 2, 3, 4});

// Exactly 180 MHz still counts as slow.
bool slow_core() { return app_enc_hooks.core_freq() <= SLOW_CORE_HZ; }

// ---- the OV2710 source ----

int sensor_setup() {
  app_vin_lists_t& l = app_vin_lists;
  l.sensor_modes = 27;
  l.dzoom_ok = 1;
  // The list is rebuilt from the start on each call; without this reset a second set-up would
  // append behind the first.
  l.res_count = 0;
  if (!slow_core()) {
    sys_status.sensor_mask = mask_of({2, 9, 13, 15});
    for (const res_choice& c : FAST_RES) l.res[l.res_count++] = {c.string_id, c.mode, 0};
  } else {
    // The mask must name the same modes as the list filled below it, here the six modes of
    // SLOW_RES.
    sys_status.sensor_mask = mask_of({9, 13, 14, 15, 16, 26});
    for (const res_choice& c : SLOW_RES) l.res[l.res_count++] = {c.string_id, c.mode, 0};
  }
  l.photo_mask = PHOTO_MASK;
  // The stored value is i + 1, which matches bits 1 to 4 of PHOTO_MASK.
  for (uint32_t i = 0; i < 4; ++i) l.photo[i] = {STR_PHOTO_FIRST + i, i + 1, PHOTO_WORDS[i]};
  l.photo_count = 4;
  return 0;
}

int check_sel(uint32_t sel, uint32_t mask) {
  app_bitmask_get_index(&sel, &mask);
  return 0;
}

// The sensor mode the application keeps for each size class of the recording modes.
constexpr uint8_t CLASS_SENSOR_MODE[7] = {0, 0, 1, 2, 10, 3, 18};
// Returns 1 to 6, so entry 0 of CLASS_SENSOR_MODE is not reached. Mode 9, for example, is class 3
// and gives sensor mode 2; unlisted modes fall into class 1.
uint8_t size_class(uint32_t mode) {
  switch (mode) {
    case 8: return 2;
    case 9:
    case 14: return 3;
    case 10:
    case 13: return 4;
    case 11:
    case 12:
    case 15:
    case 16: return 5;
    case 4:
    case 26: return 6;
    default: return 1;
  }
}

int sensor_mode_param(uint32_t mode, void* out) {
  // Modes 1 to 16 and 26 are accepted. For others out is left unwritten and the result is still 0,
  // so the caller cannot tell from the return value.
  if (mode == 0 || (mode > 16 && mode != 26)) {
    printk("Sensor ov2710 doesn't support this resolution");
    return 0;
  }
  const size_t col = user_pref.u8(PREF_VIDEO_SYSTEM) ? 1 : 0;
  // Modes 2 and 6 run at the timing of the first entry.
  const uint32_t entry = mode == 2 || mode == 6 ? 1 : mode;
  enc_format_t f{};
  app_get_enc_format(app_enc_index_table[entry][col], &f);
  auto* p = static_cast<app_vin_mode_param*>(out);
  // Uses the mode as asked for, not the replaced timing entry: mode 6 takes its rate from entry 1
  // but its sensor mode from its own class.
  p->sensor_mode = CLASS_SENSOR_MODE[size_class(mode)];
  p->rate_code = static_cast<uint8_t>(f.rate_code);
  p->scan = f.scan;
  return 0;
}

// The cast only fits the callback's type. The table is constant, so callers must not write through
// the pointer.
void* size_table() { return const_cast<app_vin_size*>(PHOTO_SIZES); }

// Widens each character by itself, so the text must be plain ASCII. At most 31 characters are
// copied, which leaves the zero at the end in place.
void set_text(uint32_t id, const char* s) {
  char16_t u[32] = {};
  for (size_t i = 0; s[i] && i + 1 < std::size(u); ++i) u[i] = static_cast<char16_t>(s[i]);
  AMP_gobj_set_str_text(0, id, u);
}

int res_text() {
  const bool pal = user_pref.u8(PREF_VIDEO_SYSTEM) != 0;
  static constexpr const char* FAST[2][10] = {
      {"1920x1080 30p 16:9", "1920x1080 15p 16:9", "1440x1080 30p 16:9", "1280x720 60p 16:9",
       "1280x720 30p 16:9", "848x480 60p 16:9", "848x480 30p 16:9", "640x480 30p 4:3",
       "320x240 30p 4:3", "320x240 120p 4:3"},
      {"1920x1080 25p 16:9", "1920x1080 15p 16:9", "1440x1080 25p 16:9", "1280x720 50p 16:9",
       "1280x720 25p 16:9", "848x480 50p 16:9", "848x480 25p 16:9", "640x480 25p 4:3",
       "320x240 25p 4:3", "320x240 120p 4:3"}};
  static constexpr const char* SLOW[2][6] = {
      {"1280x720 30p 16:9", "848x480 60p 16:9", "848x480 30p 16:9", "640x480 30p 4:3",
       "320x240 30p 4:3", "320x240 120p 4:3"},
      {"1280x720 25p 16:9", "848x480 50p 16:9", "848x480 25p 16:9", "640x480 25p 4:3",
       "320x240 25p 4:3", "320x240 120p 4:3"}};
  static constexpr const char* PHOTO[4] = {"0.9M 1280x720 16:9", "2.0M 1920x1080 16:9",
                                           "2.9M 2304x1296 16:9", "3.5M 2560x1440 16:9"};
  if (!slow_core()) {
    for (uint32_t i = 0; i < 10; ++i) set_text(STR_RES_FIRST + i, FAST[pal][i]);
  } else {
    for (uint32_t i = 0; i < 6; ++i) set_text(STR_RES_FIRST + i, SLOW[pal][i]);
  }
  for (uint32_t i = 0; i < 4; ++i) set_text(STR_PHOTO_FIRST + i, PHOTO[i]);
  return 0;
}

// Modes 12 and 16 are tested first because the last range would also match them. Mode 17 and modes
// from 20 up change nothing and return the size stored earlier.
int stamp_size(uint32_t mode) {
  uint8_t& s = app_vin_lists.stamp_size;
  if (mode == 12 || mode == 16) s = 20;
  else if (mode == 19) s = 12;
  else if (mode <= 18 && mode != 17) s = 35;
  return s;
}

// ---- the ADV7403 source ----

uint8_t yuv_default(int which) {
  return static_cast<uint8_t>(app_mode_table[static_cast<size_t>(7 + which)]);
}

int yuv_setup() {
  uint32_t& m = app_vin_lists.yuv_mask;
  switch (sys_status.vin_mode) {
    case 100:
    case 116: m = mask_of({19, 20, 22, 24}); break;
    case 101:
    case 117:
      m = mask_of({20, 23, 24});
      if (sys_status.fast_core) m |= mask_of({18});
      break;
    case 102:
    case 118: m = mask_of({21, 22, 24}); break;
    case 103:
    case 119: m = mask_of({22, 24}); break;
    case 104:
    case 115:
    case 120:
    case 123: m = mask_of({23, 24}); break;
    // An unknown signal keeps the mask from the previous set-up.
    default: printk("Unknown YUV signal"); break;
  }
  return 0;
}

int yuv_default_input(uint8_t* input_mode, uint8_t* input_kind) {
  *input_mode = yuv_default(0);
  *input_kind = 1;
  return 0;
}

void yuv_rearm(uint8_t mode, uint8_t kind) {
  app_yuv_input_setup();
  app_set_video_encode_format(mode, kind, app_get_video_res());
}

// Returns -1 without a lock, 0 with a lock but no recognised standard, and otherwise the lock
// flags. Both arguments are read and updated, so the caller must pass in the current mode and
// kind.
int yuv_signal_check(uint8_t* input_mode, uint8_t* input_kind) {
  int flags = yuvdec_get_lock();
  if (flags == 0 || flags == 0x80) {
    // Without a lock, another set-up is tried once before giving up: mode 1 is replaced by the
    // default mode with kind 3, and any other mode is kept with kind 1.
    if (*input_mode != 1) {
      *input_kind = 1;
    } else {
      *input_mode = yuv_default(0);
      *input_kind = 3;
      app_yuv_input_setup();
    }
    app_set_video_encode_format(*input_mode, *input_kind, app_get_video_res());
    flags = yuvdec_get_lock();
    if (flags == 0 || flags == 0x80) return -1;
  }
  const auto kind =
      static_cast<uint8_t>(app_capture_kind_next(static_cast<int>(yuv_flags_to_mode(flags))));
  if (kind != sys_status.vin_submode) {
    *input_mode = kind == 2 || kind == 3 ? yuv_default(0) : yuv_default(1);
    *input_kind = kind;
    yuv_rearm(*input_mode, *input_kind);
  }
  // A new standard changes the input set-up, so it is detected a second time to see whether it
  // holds; two passes bound the loop. Code 16 becomes mode 116, the numbering that yuv_setup uses.
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t std_code = 0xFF;
    yuvdec_detect_std(&std_code);
    if (std_code == 0xFF) return 0;
    const auto mode = static_cast<uint8_t>(std_code + 100);
    if (mode == *input_mode) break;
    *input_mode = mode;
    yuv_rearm(*input_mode, *input_kind);
  }
  return flags;
}

vinsrc_sensor_desc sensor_desc() {
  vinsrc_sensor_desc d{};
  const char16_t name[] = u"ov2710";
  // The loop copies no terminator; the zero after the name comes from the empty initialisation of
  // d.
  for (size_t i = 0; name[i]; ++i) d.name[i] = name[i];
  d.setup = sensor_setup;
  d.check_sel = check_sel;
  d.mode_param = sensor_mode_param;
  d.get_size_table = size_table;
  d.res_text = res_text;
  d.stamp_size = stamp_size;
  return d;
}

vinsrc_yuvdec_desc yuvdec_desc() {
  vinsrc_yuvdec_desc d{};
  const char16_t name[] = u"adv7403";
  for (size_t i = 0; name[i]; ++i) d.name[i] = name[i];
  d.setup = yuv_setup;
  d.default_input = yuv_default_input;
  d.check_sel = check_sel;
  d.signal_check = yuv_signal_check;
  return d;
}

}  // namespace

int ov2710_vinsrc_register() {
  const vinsrc_sensor_desc d = sensor_desc();
  return vinsrc_sensor_register(&d);
}

int adv7403_vinsrc_register() {
  const vinsrc_yuvdec_desc d = yuvdec_desc();
  return vinsrc_yuvdec_register(&d);
}

int app_vinsrc_register() {
  ov2710_vinsrc_register();
  adv7403_vinsrc_register();
  return 0;
}

void app_vin_sensor_lists_check() {
  // The set-up has to come first, since sensor_setup is what fills the photo_mask read below.
  vinsrc_sensor_setup();
  uint32_t sel = user_pref.u32(PREF_PHOTO_SIZE), mask = app_vin_lists.photo_mask;
  if (app_bitmask_get_index(&sel, &mask)) user_pref.set32(PREF_PHOTO_SIZE, sel);
}

uint32_t app_vin_photo_index() {
  // The preference holds the menu's value; the size table is indexed by its place among the
  // allowed values, a value not allowed taking the first allowed one.
  uint32_t sel = user_pref.u32(PREF_PHOTO_SIZE), mask = PHOTO_MASK;
  // Afterwards mask holds a position instead of bits: preference 3 is the third allowed value, so
  // position 2 picks 2304x1296. Only local copies change, so the stored preference stays as it
  // was.
  app_bitmask_get_index(&sel, &mask);
  return mask < APP_VIN_PHOTO_SIZES ? mask : 0;
}
