// The handlers of the video, photo, audio, encoder and image items of the setup menu: most read a
// preference byte, name its values by the texts after the item's title and store a new value
// with its apply service; the resolution, photo size, scene, white balance, ISO and the texts
// with numbers do more.
#include <cstdio>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/app_vinsrc.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "menu_items.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/amp_rec.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"

using namespace menu_str;

// Selected list positions, and the resolution code left pending when a change cannot be applied at
// once. app_menu_install clears it.
menu_status_t menu_status;
// Filled by menu_yuv_list_build and read by the resolution handlers when the input is YUV.
menu_yuv_list_t menu_yuv_list;

namespace {

constexpr uint32_t IMG_SET_AE_RESET = 0xB6000887, IMG_DZOOM_RESET = 0xB60008A6;

uint8_t pref(uint16_t off) { return user_pref.u8(off); }
bool yuv_input() { return app_vin_is_yuv(sys_status.vin_mode); }

// ---- the common family: one byte, the texts after the title, an apply service ----

enum apply_t : uint8_t { NONE, TIME_LAPSE, AEB, AUDIO, FLICKER, EFFECT, SCENE, DZOOM };
// One row ties an item to its preference byte. The stored byte is the choice index itself, so no
// conversion table is needed.
struct simple_t {
  menu_item_t* item;
  uint16_t off;
  // Must equal the count given in the item's simple_item definition.
  uint8_t texts;
  apply_t apply;
  bool always_cur;  // `cur` follows the value even when the byte kept it
};
// Looked up by the item's address. Every item made with simple_item needs a row here, as the
// lookup otherwise falls back to the first row and would use the recycle setting.
const simple_t SIMPLE[] = {
    {&menu_items::recycle, PREF_RECYCLE, 6, NONE, true},
    {&menu_items::motion, PREF_MOTION, 2, NONE, false},
    {&menu_items::manual_on, 0xA0, 2, NONE, false},
    {&menu_items::usb_out, PREF_PARKING, 5, NONE, true},
    {&menu_items::led, PREF_LED, 2, NONE, true},
    {&menu_items::pre_record, PREF_PRE_RECORD, 2, NONE, false},
    {&menu_items::time_lapse, 0x11, 4, TIME_LAPSE, false},
    {&menu_items::pquality, PREF_PHOTO_QUALITY, 3, NONE, true},
    {&menu_items::capture, PREF_CAPTURE_MODE, 3, NONE, true},
    {&menu_items::aeb, PREF_BRACKETING, 3, AEB, true},
    {&menu_items::audio_type, PREF_AUDIO_FORMAT, 3, AUDIO, true},
    {&menu_items::audio_freq, PREF_AUDIO_RATE, 8, AUDIO, true},
    {&menu_items::flicker, PREF_ANTI_FLICKER, 3, FLICKER, true},
    {&menu_items::effect, PREF_COLOR_EFFECT, 6, EFFECT, true},
    {&menu_items::meter, PREF_METERING, 3, SCENE, true},
    {&menu_items::dzoom, 0x65, 2, DZOOM, true},
    {&menu_items::day_to_night, 0xBF, 3, NONE, true},
    {&menu_items::night_to_day, 0xC0, 3, NONE, true},
};

// A linear search, run anew by each handler, so the handlers keep nothing between calls.
const simple_t& simple(const menu_item_t* it) {
  for (const simple_t& s : SIMPLE)
    if (s.item == it) return s;
  return SIMPLE[0];
}

int simple_init(menu_item_t* it) {
  const simple_t& s = simple(it);
  const int v = pref(s.off);
  if (it == &menu_items::recycle) printk("recycle_get no = %d", v);
  return v;
}

uint32_t simple_str(menu_item_t* it, uint32_t v) {
  const simple_t& s = simple(it);
  return menu_text(it->title, s.texts, v);
}

// Stores the choice, updates cur and then applies the setting. It does not check v against the
// number of texts, so the caller must pass a valid choice.
int simple_set(menu_item_t* it, uint32_t v) {
  const simple_t& s = simple(it);
  const uint8_t old = pref(s.off);
  // Stored before the switch, because the tests below read the byte back and the apply services
  // are given no value.
  user_pref.set8(s.off, static_cast<uint8_t>(v));
  // When the byte already held v, an item without always_cur keeps its old cur.
  if (s.always_cur || old != v) it->cur = v;
  switch (s.apply) {
    case NONE: break;
    case TIME_LAPSE:
      // Only choice 0 acts at once; other choices are just stored.
      if (!pref(s.off)) AMP_rec_set_flag1221(0);
      break;
    case AEB: app_set_aeb(); break;
    case AUDIO: app_setup_audio_encode(); break;
    case FLICKER:
      app_set_ae_scene();
      // Sent only for choice 0, after the scene has been applied.
      if (!pref(s.off)) AMP_sensor_img_cmd(IMG_SET_AE_RESET, 1, 0);
      break;
    case EFFECT: app_set_color_effect(); break;
    case SCENE: app_set_ae_scene(); break;
    case DZOOM:
      if (!pref(s.off)) AMP_sensor_img_cmd(IMG_DZOOM_RESET, 0, 0);
      break;
  }
  return 0;
}

// ---- video quality ----

int quality_init(menu_item_t* it) {
  // A nonzero byte 0x13 means manual control: the item then offers a single choice, and
  // quality_set refuses changes. Otherwise byte 0x14 holds one of three qualities.
  if (pref(0x13)) {
    it->count = 1;
    it->cur = it->saved = 0;
    return 0;
  }
  it->count = 3;
  return pref(0x14);
}
uint32_t quality_str(menu_item_t* it, uint32_t v) {
  if (pref(0x13)) return it->title + 4;  // "Quality: Manual control"
  return menu_text(it->title, 3, v);
}
int quality_set(menu_item_t* it, uint32_t v) {
  // Returns 0 although nothing is stored, so the caller does not see this as a failure.
  if (pref(0x13)) return 0;
  user_pref.set8(0x14, static_cast<uint8_t>(v));
  // Called without the new quality, so byte 0x14 has to be written first.
  app_rc_qmode_selector();
  it->cur = v;
  return 0;
}

// ---- resolution ----

// The entry of the list the input uses: {string, code}; false past its end.
bool res_entry(bool yuv, uint32_t i, menu_res_choice* out) {
  if (yuv) {
    if (i >= menu_yuv_list.count) return false;
    *out = menu_yuv_list.res[i];
    return true;
  }
  // The count is checked against the array as well, so a count that is too large cannot read past
  // its end.
  if (i >= app_vin_lists.res_count || i >= app_vin_lists.res.size()) return false;
  *out = {app_vin_lists.res[i].string_id, app_vin_lists.res[i].value};
  return true;
}

// Sets the number of choices from the list of the current input and returns the selected position
// in it, not the resolution code.
int res_init(menu_item_t* it) {
  if (app_vin_is_sensor(sys_status.vin_mode)) {
    it->count = app_vin_lists.res_count;
    return menu_status.res_index_sensor;
  }
  it->count = menu_yuv_list.count;
  if (menu_status.res_index_yuv < 0) {
    printk("YUV encode resolution is wrong!!");
    // Used as an index by the list and the rows: the first entry stands in for it.
    menu_status.res_index_yuv = 0;
  }
  return menu_status.res_index_yuv;
}

// Past the end of the list it gives 0, which the page draws as no text.
uint32_t res_str(menu_item_t*, uint32_t i) {
  menu_res_choice e{};
  return res_entry(yuv_input(), i, &e) ? e.str : 0;
}

// Stores the new code and, when it differs from the old one, applies it. How far it goes depends
// on photo mode, the kind of input and whether an application is busy.
int res_set(menu_item_t* it, uint32_t i) {
  const bool yuv = yuv_input();
  menu_res_choice e{};
  if (!res_entry(yuv, i, &e)) return -1;
  // Only the low byte is the code; the comparison below and the apply call use it as the old
  // resolution.
  const uint32_t old = user_pref.u32(PREF_VIDEO_RES) & 0xFF;
  // Written before the comparison, so the whole word is replaced even when the code is unchanged.
  user_pref.set32(PREF_VIDEO_RES, e.code);
  if (e.code == old) return 0;
  // Reset on every real change of resolution, in photo mode as well.
  user_pref.set8(0xB2, 0);
  (yuv ? menu_status.res_index_yuv : menu_status.res_index_sensor) = static_cast<int32_t>(i);
  // In photo mode the choice is only stored and selected; the sensor and the video output are not
  // touched.
  if (app_rec_status.photo_mode == 1) {
    it->cur = i;
    return 0;
  }
  if (app_vin_is_sensor(sys_status.vin_mode)) {
    if (app_get_busy_app() && pref(PREF_START_MODE) == 1) {
      // While an application is busy and the start mode is 1, the sensor is not switched. The old
      // code is kept here, and the preference already holds the new one.
      menu_status.pending_res_code = old;
    } else {
      // The output is off while the sensor mode, output mode and resolution change, and comes back
      // on only after app_apply_video_resolution. Keep the steps between the two calls in this
      // order.
      app_vout_disable(1);
      app_update_sensor_mode();
      const uint8_t m = app_get_rec_vout_mode();
      app_vout_set_res_limit_flag(app_select_vout_mode(m));
      app_check_dzoom_stop();
      app_apply_video_resolution(old, e.code);
      AMP_display_notify(2);
      app_vout_enable(1);
      app_set_eis();
    }
  } else {
    // An input that is not a sensor needs no sensor or output switch, only the new resolution.
    app_apply_video_resolution(old, e.code);
  }
  it->cur = i;
  // Same condition and command as in simple_set: with anti-flicker at 0 the reset is sent again
  // after the change.
  if (!pref(PREF_ANTI_FLICKER)) AMP_sensor_img_cmd(IMG_SET_AE_RESET, 1, 0);
  return 0;
}

// ---- photo size ----

int photo_size_init(menu_item_t* it) {
  // The number of choices comes from the input's photo list, so it is refreshed on each read.
  it->count = app_vin_lists.photo_count;
  return static_cast<int>(menu_status.photo_size_index);
}
uint32_t photo_size_str(menu_item_t*, uint32_t i) {
  return i < app_vin_lists.photo_count && i < app_vin_lists.photo.size()
             ? app_vin_lists.photo[i].string_id
             : 0;
}
// Keeps the size's value in the preference block and its position in menu_status, since
// photo_size_init returns the position. A position outside the list changes nothing and gives -1.
int photo_size_set(menu_item_t* it, uint32_t i) {
  if (i >= app_vin_lists.photo_count || i >= app_vin_lists.photo.size()) return -1;
  user_pref.set32(PREF_PHOTO_SIZE, app_vin_lists.photo[i].value);
  menu_status.photo_size_index = i;
  it->cur = i;
  // Called after the new size is stored, as it receives no size.
  app_set_lcd_window_by_aspect(0);
  return 0;
}

// ---- auto exposure: the scene table the image tab rebuilds ----

struct scene_t {
  uint32_t str;
  uint8_t value;
};
// Empty until menu_ae_scene_table_build runs; until then the string ids are 0 and the rows show no
// text.
scene_t scenes[10];

// The stored scene value serves directly as the position, which works because the table gives
// entry i the value i. Reordering the table would need a search here, as in wb_init.
int ae_init(menu_item_t*) { return pref(PREF_SCENE); }
uint32_t ae_str(menu_item_t* it, uint32_t i) { return i < it->count && i < 10 ? scenes[i].str : 0; }
int ae_set(menu_item_t* it, uint32_t i) {
  if (i >= 10) return -1;
  user_pref.set8(PREF_SCENE, scenes[i].value);
  app_set_ae_scene();
  it->cur = i;
  return 0;
}

// ---- white balance and ISO ----

int wb_init(menu_item_t*) {
  // Finds the position of the stored value, since the menu order differs from the numbering kept
  // in the preference. A value not in the table selects the first entry.
  for (uint32_t i = 0; i < std::size(MENU_WB_VALUES); ++i)
    if (MENU_WB_VALUES[i] == pref(PREF_WHITE_BALANCE)) return static_cast<int>(i);
  return 0;
}
// The text follows the white balance value and not the row, so changing the menu order keeps names
// and values together.
uint32_t wb_str(menu_item_t*, uint32_t i) {
  return i < std::size(MENU_WB_VALUES) ? WB_FIRST + MENU_WB_VALUES[i] : 0;
}
int wb_set(menu_item_t* it, uint32_t i) {
  if (i >= std::size(MENU_WB_VALUES)) return -1;
  user_pref.set8(PREF_WHITE_BALANCE, MENU_WB_VALUES[i]);
  app_set_white_balance();
  it->cur = i;
  return 0;
}

int iso_init(menu_item_t*) {
  const uint8_t v = pref(PREF_ISO);
  // MENU_ISO_INDEX turns the stored value into a menu position, the opposite of MENU_ISO_VALUES in
  // iso_set, so the two tables must be changed together. A value beyond the table gives position
  // 0.
  return v < std::size(MENU_ISO_INDEX) ? MENU_ISO_INDEX[v] : 0;
}
uint32_t iso_str(menu_item_t* it, uint32_t i) { return menu_text(it->title, 6, i); }
int iso_set(menu_item_t* it, uint32_t i) {
  if (i >= std::size(MENU_ISO_VALUES)) return -1;
  user_pref.set8(PREF_ISO, MENU_ISO_VALUES[i]);
  app_set_ae_scene();
  it->cur = i;
  return 0;
}

// ---- contrast and sharpness: the title, ": " and a signed number ----

int zero_init(menu_item_t*) { return 0; }
// Accepts a choice without storing it, for items whose value is edited outside this list.
int no_change(menu_item_t*, uint32_t) { return 0; }

// "<title>: " then at most three characters of the sign and the magnitude.
uint32_t signed_text(uint32_t id, const char16_t* title, int n) {
  char digits[16];
  // The sign is written apart from the magnitude: -6 gives "-6", 6 gives "+6" and 0 gives "0"
  // without a sign.
  std::snprintf(digits, sizeof digits, "%s%d", n > 0 ? "+" : n < 0 ? "-" : "", n < 0 ? -n : n);
  char16_t text[40];
  size_t k = 0;
  // At most 30 title characters, two for ": ", three for the number and the ending zero make 36,
  // which fits the 40 places.
  for (; title[k] && k < 30; ++k) text[k] = title[k];
  text[k++] = u':';
  text[k++] = u' ';
  // Three characters are enough for "-20" and "+20", the ends of the contrast slider.
  for (size_t d = 0; digits[d] && d < 3; ++d) text[k++] = static_cast<char16_t>(digits[d]);
  text[k] = 0;
  // Loads the finished text under the id, which is then returned like that of a fixed string. Each
  // call replaces the text, so the row shows the value at the last draw.
  menu_load_text(id, text);
  return id;
}

uint32_t contrast_str(menu_item_t*, uint32_t) {
  printk("contrast_get");
  printk("sys_status.pref->contrast = %d", pref(PREF_CONTRAST));
  printk("contrast_get_one");
  const bool ru = menu_russian();
  printk(ru ? "contrast_get_RUSS" : "contrast_get_english");
  // The byte is stored with 64 added: 64 reads "Contrast: 0" and 70 reads "Contrast: +6".
  return signed_text(CONTRAST, ru ? u"Контраст" : u"Contrast", pref(PREF_CONTRAST) - 64);
}
// Applies the contrast that is already stored; the choice passed in is ignored and cur does not
// change.
int contrast_set(menu_item_t*, uint32_t) {
  app_set_contrast();
  return 0;
}
uint32_t sharpness_str(menu_item_t*, uint32_t) {
  printk("contrast_get");
  printk("sys_status.pref->contrast = %d", pref(PREF_SHARPNESS));
  printk("contrast_get_one");
  const bool ru = menu_russian();
  printk(ru ? "contrast_get_RUSS" : "contrast_get_english");
  // Stored with 3 added, so bytes 1 to 5 read -2 to +2.
  return signed_text(SHARPNESS, ru ? u"Резкость" : u"Sharpness", pref(PREF_SHARPNESS) - 3);
}

// ---- EV: fixed texts by the signed 16-bit index ----

uint32_t day_ev_str(menu_item_t*, uint32_t) {
  // Read as signed so that a negative index is rejected instead of becoming a large string offset.
  // Both EV rows show no text outside 0 to AE_BIAS_STEPS - 1.
  const auto i = static_cast<int16_t>(user_pref.u16(0x68));
  return i >= 0 && i < AE_BIAS_STEPS ? DAY_EV_FIRST + static_cast<uint32_t>(i) : 0;
}
uint32_t night_ev_str(menu_item_t*, uint32_t) {
  printk("ae_bias_night_get");
  const auto i = static_cast<int16_t>(user_pref.u16(0x6A));
  return i >= 0 && i < AE_BIAS_STEPS ? NIGHT_EV_FIRST + static_cast<uint32_t>(i) : 0;
}

// ---- encoder items: fixed texts; pop-up 8 edits them ----

uint32_t gop_str(menu_item_t* it, uint32_t) { return it->title + 1; }
// The text follows byte 0x13, the same manual control switch that quality_init reads, and not the
// item's choice.
uint32_t rc_str(menu_item_t* it, uint32_t) { return it->title + (pref(0x13) ? 2 : 1); }
// Moves the selection only; no preference is written.
int cur_only(menu_item_t* it, uint32_t v) {
  it->cur = v;
  return 0;
}

constexpr uint32_t ICON = 0x9D;
// Takes three consecutive bitmaps from `icon` on. cur and saved start at 0, and menu_tab_draw
// fills them through init.
constexpr menu_item_t item(uint32_t id, uint32_t title, uint32_t n, int (*init)(menu_item_t*),
                           uint32_t (*str)(menu_item_t*, uint32_t),
                           int (*set)(menu_item_t*, uint32_t), uint32_t icon = ICON) {
  return {id, {icon, icon + 1, icon + 2}, title, 0, n, 0, 0, 0, init, str, set,
          menu_item_step_one};
}
constexpr menu_item_t simple_item(uint32_t id, uint32_t title, uint32_t n,
                                  uint32_t icon = ICON) {
  return item(id, title, n, simple_init, simple_str, simple_set, icon);
}

}  // namespace

int menu_item_step_one(int, int) { return 1; }

namespace menu_items {
// Count 0 is a placeholder that res_init replaces with the length of the input's list.
menu_item_t res = item(0, S_RES, 0, res_init, res_str, res_set);
// Shares its id and handlers with res. The handlers choose the list by the current input and not
// by which of the two items was passed.
menu_item_t res_yuv = item(0, S_RES_YUV, 0, res_init, res_str, res_set);
menu_item_t vquality = item(1, S_VQUAL, 3, quality_init, quality_str, quality_set);
menu_item_t recycle = simple_item(2, S_RECYCLE, 6);
menu_item_t motion = simple_item(3, S_MOTION, 2);
menu_item_t manual_on = simple_item(5, S_MANUAL, 2);
menu_item_t usb_out = simple_item(8, S_USBOUT, 5);
menu_item_t led = simple_item(9, S_LED, 2);
menu_item_t pre_record = simple_item(10, S_PREREC, 2);
menu_item_t time_lapse = simple_item(11, S_TLAPSE, 4);
menu_item_t pquality = simple_item(0, S_PQUAL, 3);
menu_item_t photo_size = item(1, S_PSIZE, 0, photo_size_init, photo_size_str, photo_size_set);
menu_item_t capture = simple_item(2, S_CAPTURE, 3);
menu_item_t aeb = simple_item(3, S_AEB, 3, 0xDB);
menu_item_t audio_type = simple_item(0, S_ATYPE, 3, 0xDB);
menu_item_t audio_freq = simple_item(1, S_AFREQ, 8, 0xDB);
menu_item_t flicker = simple_item(0, S_FLICKER, 3);
menu_item_t ae = item(2, S_AE, 10, ae_init, ae_str, ae_set);
menu_item_t wb = item(3, S_WB, 9, wb_init, wb_str, wb_set);
menu_item_t effect = simple_item(4, S_DE, 6);
menu_item_t contrast = item(5, S_CONTRAST, 0, zero_init, contrast_str, contrast_set);
menu_item_t sharpness = item(6, S_SHARP, 0, zero_init, sharpness_str, no_change);
menu_item_t meter = simple_item(7, S_METER, 3);
menu_item_t iso = item(8, S_ISO, 6, iso_init, iso_str, iso_set);
menu_item_t dzoom = simple_item(11, S_DZOOM, 2);
menu_item_t day_ev = item(12, S_DAYEV, 0, zero_init, day_ev_str, no_change);
menu_item_t night_ev = item(13, S_NIGHTEV, 0, zero_init, night_ev_str, no_change);
menu_item_t day_to_night = simple_item(14, S_D2N, 3);
menu_item_t night_to_day = simple_item(15, S_N2D, 3);
// The four encoder items show a fixed text and keep a selection, but store nothing themselves.
menu_item_t gop = item(0, S_GOP, 4, zero_init, gop_str, cur_only, 0x84);
menu_item_t rc = item(1, S_RC, 8, zero_init, rc_str, cur_only, 0x84);
menu_item_t loop_filter = item(2, S_LOOP, 3, zero_init, gop_str, cur_only, 0x84);
menu_item_t mctf = item(3, S_MCTF, 18, zero_init, gop_str, cur_only, 0x84);
}  // namespace menu_items

// Scene i has the text i + 1 places after the title and the stored value i; ae_init depends on
// that match.
void menu_ae_scene_table_build() {
  for (uint8_t i = 0; i < 10; ++i) scenes[i] = {S_AE + 1 + i, i};
  menu_items::ae.count = 10;
}

// Lists the resolutions from code 18 to 24 that the input's mask allows and writes a text for
// each, in the stored video system. It starts from an empty list, so it can be run again after the
// input or the system changes.
void menu_yuv_list_build() {
  menu_yuv_list.count = 0;
  const bool pal = pref(PREF_VIDEO_SYSTEM) != 0;
  for (uint32_t code = 18; code <= 24 && menu_yuv_list.count < MENU_YUV_RES_MAX; ++code) {
    if (!(app_vin_lists.yuv_mask & (uint32_t{1} << code))) continue;
    // Ids follow the number of entries and not the code, so they have no gaps: if only 19 and 22
    // are allowed, they get the first two ids after the title.
    const uint32_t str = S_RES_YUV + 1 + menu_yuv_list.count;
    enc_format_t f{};
    app_get_enc_format(app_enc_index_table[code][pal ? 1 : 0], &f);
    char t[24];
    // Gives texts such as "720x480i", with i when scan is 2 and p otherwise. Even two ten-digit
    // numbers fit the 24 places.
    std::snprintf(t, sizeof t, "%ux%u%c", static_cast<unsigned>(f.width),
                  static_cast<unsigned>(f.height), f.scan == 2 ? 'i' : 'p');
    char16_t u[24];
    size_t k = 0;
    // Both arrays have the same length, so the widened text and its ending zero fit.
    for (; t[k]; ++k) u[k] = static_cast<char16_t>(t[k]);
    u[k] = 0;
    menu_load_text(str, u);
    menu_yuv_list.res[menu_yuv_list.count++] = {str, code};
  }
}

// Null for a value past the table, so callers must test the result.
const menu_aeb_record* menu_aeb_record_of(uint8_t v) {
  return v < std::size(MENU_AEB_RECORDS) ? &MENU_AEB_RECORDS[v] : nullptr;
}
