// The indicators choose their bitmap from the preferences or from the encode format being
// recorded; the bitmaps are those of the ROM's resource, one per size, rate and value.
#include "apps/app_icons.h"

#include <cstdio>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "vireo/amp_rec.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"

// The recording's size, scan and rate and the photo size, read by the indicators when the start
// mode is 3; in the lower modes they read the preferences instead.
app_icon_status_t app_icon_status;

namespace {

struct size_icon {
  uint16_t w, h;
  uint32_t bmp;
};
// By width; a width with several heights has a row for each.
constexpr size_icon SIZES[] = {
    {1920, 1080, 90}, {1440, 1080, 91}, {1440, 810, 92}, {1280, 720, 93}, {1280, 960, 94},
    {960, 540, 95},   {848, 480, 96},   {720, 480, 97},  {720, 576, 98},  {640, 480, 99},
    {640, 360, 100},  {432, 240, 101},  {352, 240, 102}, {352, 288, 103}, {320, 240, 104},
    {2304, 1296, 105}, {2560, 1440, 106},
};

// Only code 25 has two different bitmaps, 114 progressive and 115 interlaced.
struct rate_icon {
  uint16_t code;
  uint32_t progressive, interlaced;
};
// Codes recorded only progressive keep their icon for either scan.
constexpr rate_icon RATES[] = {
    {0, 110, 110}, {1, 111, 111}, {3, 112, 112},   {15, 113, 113},  {25, 114, 115},
    {50, 116, 116}, {120, 117, 117}, {180, 118, 118}, {240, 119, 119}, {300, 120, 120},
};

constexpr uint32_t INDEXED[12] = {130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141};
// Indexed by the preference value, not in bitmap order: value 0 gives 162 and value 3 gives 159,
// so sorting the entries would show the wrong quality.
constexpr uint32_t PHOTO_QUALITY[4] = {162, 160, 161, 159};
constexpr uint32_t VIDEO_QUALITY[3] = {0x9C, 0x9A, 0x9B};
constexpr uint32_t FACE[3] = {ICON_BLANK, 0xE6, 0xE7};
constexpr uint32_t STR_MADJ = 0x12D;

uint8_t start_mode() { return user_pref.u8(PREF_START_MODE); }

int show(uint32_t obj, uint32_t bmp) {
  AMP_gobj_set_bmp(obj, bmp);
  AMP_gobj_show(obj);
  return AMP_gobj_update();
}

// The encode format the resolution preference selects; false without one.
bool pref_format(enc_format_t* f) {
  // A negative index means no format, and the short circuit keeps it from reaching
  // app_get_enc_format.
  const int index = app_get_enc_format_index(app_get_video_res());
  return index >= 0 && app_get_enc_format(index, f) == 0;
}

// Writes the text into string 0x12D + slot and returns that string's id. Slots 0 to 2 exist; a
// higher one returns 0 with nothing written. Text beyond 15 characters is cut so that the
// terminator fits.
uint32_t set_text(const char* text, uint32_t slot) {
  if (slot > 2) return 0;
  char16_t w[16];
  size_t i = 0;
  for (; text[i] && i + 1 < std::size(w); ++i) w[i] = static_cast<char16_t>(text[i]);
  w[i] = 0;
  AMP_gobj_set_str_text(0, STR_MADJ + slot, w);
  return STR_MADJ + slot;
}

}  // namespace

// Both dimensions must match a row exactly: 1440x810 gives 92, while 1440x900 has no row and gives
// the blank icon.
uint32_t gui_size_icon(uint32_t width, uint32_t height) {
  for (const size_icon& s : SIZES)
    if (s.w == width && s.h == height) return s.bmp;
  return ICON_BLANK;
}

// A scan of 2 picks the interlaced bitmap, any other value the progressive one; an unlisted rate
// code gives the blank icon.
uint32_t gui_rate_icon(uint32_t scan, uint32_t rate_code) {
  for (const rate_icon& r : RATES)
    if (r.code == rate_code) return scan == 2 ? r.interlaced : r.progressive;
  return ICON_BLANK;
}

// Start mode 2, or a resolution preference without a format, leaves the blank bitmap, which is
// still drawn and so replaces an earlier icon.
int gui_icon_video_size(uint32_t obj) {
  uint32_t bmp = ICON_BLANK;
  enc_format_t f{};
  if ((start_mode() == 0 || start_mode() == 1) && pref_format(&f)) bmp = gui_size_icon(f.width, f.height);
  else if (start_mode() == 3) bmp = gui_size_icon(app_icon_status.rec_w, app_icon_status.rec_h);
  return show(obj, bmp);
}

int gui_icon_frame_rate(uint32_t obj) {
  uint32_t bmp = ICON_BLANK;
  enc_format_t f{};
  if ((start_mode() == 0 || start_mode() == 1) && pref_format(&f)) bmp = gui_rate_icon(f.scan, f.rate_code);
  else if (start_mode() == 3) bmp = gui_rate_icon(app_icon_status.rec_scan, app_icon_status.rec_rate);
  return show(obj, bmp);
}

// Unlike the video size, start mode 2 also reads the preference here.
int gui_icon_photo_size(uint32_t obj) {
  uint32_t bmp = ICON_BLANK;
  uint32_t w = 0, h = 0;
  if (start_mode() <= 2 && app_photo_size(&w, &h) == 0) bmp = gui_size_icon(w, h);
  else if (start_mode() == 3) bmp = gui_size_icon(app_icon_status.photo_w, app_icon_status.photo_h);
  return show(obj, bmp);
}

// Above start mode 2 the object is left as it was, not blanked; only an out-of-range preference
// value shows the blank icon.
int gui_icon_photo_quality(uint32_t obj) {
  if (start_mode() > 2) return 0;
  const uint8_t q = user_pref.u8(0x4F);
  return show(obj, q < std::size(PHOTO_QUALITY) ? PHOTO_QUALITY[q] : ICON_BLANK);
}

int gui_icon_video_quality(uint32_t obj) {
  if (start_mode() > 1 || user_pref.u8(0x13) != 0) return 0;
  const uint8_t q = user_pref.u8(0x14);
  return show(obj, q < std::size(VIDEO_QUALITY) ? VIDEO_QUALITY[q] : ICON_BLANK);
}

int gui_icon_face_detect(uint32_t obj, uint32_t mode) {
  const uint8_t v = user_pref.u8(0x4A);
  uint32_t bmp = v < std::size(FACE) ? FACE[v] : ICON_BLANK;
  // In mode 1 the value 2 shares the icon of value 1.
  if (v == 2 && mode == 1) bmp = 0xE6;
  return show(obj, bmp);
}

// Values 0 to 11 map to bitmaps 130 to 141; from 12 on the icon is blank.
int gui_icon_indexed(uint32_t obj, uint32_t value) {
  return show(obj, value < std::size(INDEXED) ? INDEXED[value] : ICON_BLANK);
}

uint32_t menu_madj_show_value(int32_t value, uint32_t slot) {
  char s[16];
  std::snprintf(s, sizeof s, "%3d", static_cast<int>(value));
  return set_text(s, slot);
}

// Zero counts as positive and reads "+0"; a negative value brings its own sign from the
// conversion.
uint32_t menu_madj_show_signed_value(int32_t value, uint32_t slot) {
  char s[16];
  std::snprintf(s, sizeof s, value >= 0 ? "+%d" : "%d", static_cast<int>(value));
  return set_text(s, slot);
}

// Keeps the low byte of each unit, so only characters up to 0xFF survive. There is no length
// limit: dst needs room for the whole of src and a terminator. A null src gives an empty string.
void utf16_to_narrow(char* dst, const char16_t* src) {
  size_t i = 0;
  for (; src && src[i]; ++i) dst[i] = static_cast<char>(src[i] & 0xFF);
  dst[i] = 0;
}
