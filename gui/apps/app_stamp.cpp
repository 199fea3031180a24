// The recording stamp: the texts composed at every call, laid out for the encoded picture when
// asked, drawn through G-blending into the blending ids and handed to the recorder as one blend
// configuration. A text that did not change since its last drawing is handed over again with the
// buffers of that drawing. Application task only.
#include "apps/app_stamp.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "apps/gps.h"
#include "apps/rec_car.h"
#include "drv_time.h"
#include "printk.h"
#include "vireo/amp_rec.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

stamp_status_t stamp_status = {0, 35, 0, 432, 240, 0, 0};

namespace {

int fix_valid() { return gps_fix_valid(); }
int speed_kmh() { return gps_speed_kmh(); }
int no_still_size(uint32_t, uint32_t*, uint32_t*) { return -1; }

}  // namespace

app_stamp_hooks_t app_stamp_hooks = {fix_valid, speed_kmh, gps_lat_text, gps_lon_text,
                                     no_still_size};

namespace {

// Strings and GUI objects of the stamp texts.
constexpr uint32_t STR_DATE = 7, STR_TIME = 9, STR_SEC = 10, STR_MSG = 11, STR_PLATE = 986,
                   STR_GPS = 1012;
constexpr uint32_t OBJ_DATE = 12, OBJ_TIME = 14, OBJ_SEC = 15, OBJ_MSG = 16, OBJ_LOGO = 17,
                   OBJ_PLATE = 381, OBJ_GPS = 382;
constexpr uint8_t COLOUR_FG = 0x16, COLOUR_BG = 0x1F;
constexpr uint16_t PREF_PHOTO_SIZE = 0x50, PREF_PLATE_STAMP = 0xA4, PREF_PLATE = 0xA6,
                   PREF_OVER_SPEED = 0xB8, PREF_LOGO = 0xB4, PREF_COORD = 0xBD, PREF_SPEED = 0xBE;
constexpr uint32_t PLATE_FIELD = 12, OVER_SPEED_FIELD = 5;
constexpr int APP_PHOTO = 25;
constexpr uint32_t GPS_LINE = 34;

// The nine G-blending buffers: {flag word, bytes} for video and for still pictures.
constexpr gblend_cfg_t VIDEO_BUFS[GBLEND_AREAS] = {
    {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0xD860},
    {0x0000FF00, 0x12060}, {0x0000FF00, 0xF060},  {0x0000FF00, 0x6000},
    {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0},       {0x0000FF00, 0}};
constexpr gblend_cfg_t STILL_BUFS[GBLEND_AREAS] = {
    {0x0100FF00, 0x8A000}, {0x0100FF00, 0x48000}, {0x0100FF00, 0x1E000},
    {0x0100FF00, 0x9448},  {0x0100FF00, 0x3000},  {0x0100FF00, 0x3000},
    {0x0100FF00, 0x8A000}, {0x0100FF00, 0},       {0x0100FF00, 0}};

// The plate in a still: its blending buffer 3 (0x9448 bytes) is too small for a plate at the
// still's font (a 12-character plate at 35 pixels and more), which left the plate out of every
// photo. The plate takes the large buffer 6 in every style instead, which no other still text
// uses.
constexpr uint32_t STILL_PLATE_GB = 6;
static_assert(STILL_BUFS[STILL_PLATE_GB].capacity >= 0x48000);

struct drawn {
  uint32_t planes[3];
  uint32_t size[2];
};

struct {
  osd_blend_obj_t obj[STAMP_OBJS];
  std::array<stamp_blend_area, 3> area;
  rec_gblend_arg_t config;
  uint8_t mode_flag[6];  // modes 1 to 5 requested
  char last_date[64], last_time[16], last_sec[8], last_gps[GPS_LINE + 1];
  drawn buf[GBLEND_AREAS];
  uint32_t draws;
  int32_t font;  // the font height last given by the font operation
} st;

const uint32_t OBJ_GOBJ[STAMP_OBJS] = {OBJ_DATE, OBJ_TIME, OBJ_SEC, OBJ_PLATE,
                                       OBJ_GPS,  OBJ_LOGO, OBJ_MSG};

uint32_t res_choice() { return user_pref.u32(PREF_VIDEO_RES); }
uint8_t style() { return user_pref.u8(PREF_STAMP); }

void set_text(uint32_t str, const char* s) {
  char16_t w[64];
  size_t i = 0;
  for (; s[i] && i + 1 < std::size(w); ++i) w[i] = static_cast<unsigned char>(s[i]);
  w[i] = 0;
  AMP_gobj_set_str_text(0, str, w);
}

// ---- layout ----

enum class rule { generic, time, plate };

int32_t trunc(double v) { return static_cast<int32_t>(v); }

// Picture size and font of a layout type; false leaves the object as it is.
bool picture(int type, osd_blend_obj_t* o) {
  switch (type) {
    case 1:
    case 9:
    case 3:
      app_stamp_encode_size(o, 0);
      o->layout_id = app_stamp_font(res_choice());
      if (type == 3 && o->encode_w == 1440 &&
          (stamp_status.vout_dev == 2 || (stamp_status.vout_dev == 1 && stamp_status.tv_sel == 1)))
        o->encode_w = 1920;
      return true;
    case 2: {
      uint32_t w = 0, h = 0;
      if (app_stamp_hooks.still_size(stamp_status.still_size_idx, &w, &h) < 0)
        app_stamp_encode_size(o, 0);
      else
        o->encode_w = static_cast<int32_t>(w), o->encode_h = static_cast<int32_t>(h);
      o->layout_id = 35;
      return true;
    }
    case 8:
      o->encode_w = static_cast<int32_t>(stamp_status.small_pic_w);
      o->encode_h = static_cast<int32_t>(stamp_status.small_pic_h);
      o->layout_id = 12;
      return true;
    default: return false;
  }
}

void layout(int type, osd_blend_obj_t* o, uint32_t str, rule r) {
  if (!picture(type, o)) return;
  const int32_t W = o->encode_w, H = o->encode_h, font = o->layout_id;
  const uint32_t R = res_choice();
  const uint8_t s3 = style() == 3;
  const int32_t t = std::max(AMP_gobj_cmd1e(str, static_cast<uint32_t>(font)), 0);
  int32_t oy = H / 15, ox = 0, lift = 0;
  switch (r) {
    case rule::generic: break;
    case rule::time:
      oy += s3 ? (R == 15 ? -30 : R == 13 ? -55 : R == 9 ? -90 : -100) : (R == 15 ? 5 : -30);
      break;
    case rule::plate:
      oy += s3 ? (R == 2 ? -140 : R == 9 ? -80 : R == 13 ? -60 : R == 15 ? -40 : 0)
               : (R == 15 ? -50 : R == 2 ? -110 : -70);
      break;
  }
  ox = W < 848 ? oy : W / 15;
  if (s3 && r == rule::time)
    ox = R == 15 ? oy + 20 : R == 13 ? W / 15 - 30 : R == 9 ? oy + 90 : oy + 95;
  if (s3 && r == rule::plate)
    ox = R == 2 ? oy + 140 : R == 9 ? oy + 80 : R == 13 ? W / 15 - 30 : R == 15 ? oy + 30 : oy;
  if (!s3 && r == rule::plate && W < 848 && R == 15) ox = oy + 50;
  double scale = 1.0;
  if (type == 2) scale = std::max(static_cast<double>(H / 27) / font, 1.2);
  o->w = t + 6;
  o->h = font;
  int32_t dw = t, dh = font;
  if (r == rule::generic) {
    if (W == 640 || W == 848 || W == 1440) dw = trunc(0.75 * t), scale = 1.0;
    else if (type == 2) dw = trunc(t * scale), dh = trunc(font * scale);
    else if (type == 8) dw = trunc(0.6 * t), dh = trunc(0.6 * font);
  } else {
    if (W == 640 || W == 1440) dw = trunc(0.75 * t), scale = 1.0;
    else if (W == 848 || W == 1280) {
    } else if (type == 2) dw = trunc(t * scale), dh = trunc(font * scale);
  }
  int32_t xcut = 0;
  if (r == rule::plate) {
    if (W == 640 || W == 848 || W == 1440) lift = 80;
    else if (W == 1280) lift = 100;
    else if (type == 2) xcut = 100, lift = 100;
    else lift = 150;
  }
  o->x = W - ox - dw - xcut;
  o->y = H - oy - dh - lift;
  if (type == 2 && r != rule::generic) {
    const bool small = user_pref.u32(PREF_PHOTO_SIZE) == 1;
    dw = small ? trunc(0.75 * t) : t;
    dh = small ? trunc(0.75 * font) : font;
    lift = r == rule::time ? 20 : 150;
    o->x = W - ox - dw;
    o->y = H - oy - dh - lift;
  }
  o->offset_x = ox;
  o->offset_y = oy;
  o->draw_w = dw;
  o->draw_h = dh;
  o->scale = static_cast<float>(scale);
  o->valid = 1;
}

// ---- drawing ----

// Binds a stamp object to its string (colours and size in every layout) and draws it into a
// blending id; the planes and size of the drawing are kept for that id.
int draw(stamp_obj_id id, uint32_t str, uint32_t gb) {
  osd_blend_obj_t& o = st.obj[id];
  const uint32_t g = OBJ_GOBJ[id];
  const uint16_t ws[3] = {static_cast<uint16_t>(o.w), static_cast<uint16_t>(o.w),
                          static_cast<uint16_t>(o.w)};
  const uint16_t hs[3] = {static_cast<uint16_t>(o.h), static_cast<uint16_t>(o.h),
                          static_cast<uint16_t>(o.h)};
  if (id != STAMP_LOGO) {
    AMP_gobj_set_color(g, COLOUR_FG, COLOUR_BG);
    AMP_gobj_set_str(g, str);
  }
  AMP_gobj_set_size(g, ws, hs);
  const gblend_desc_t d{g, static_cast<uint32_t>(o.layout_id), static_cast<uint32_t>(o.draw_w),
                        static_cast<uint32_t>(o.draw_h), static_cast<uint32_t>(o.valid)};
  drawn out{};
  if (AMP_gobj_gblend_draw(gb, &d, out.planes, out.size) < 0) return -1;
  st.buf[gb] = out;
  ++st.draws;
  return 0;
}

// The area of a slot from the last drawing of a blending id, placed at (x, y). The recorder
// refuses an area whose rows (the padded pitch) pass the picture's edge, so such an area is
// moved back inside; one larger than the picture is left out. The rows it was moved up.
int32_t place(uint32_t slot, uint32_t gb, int32_t x, int32_t y, int32_t pic_w, int32_t pic_h) {
  stamp_blend_area& a = st.area[slot];
  a = stamp_blend_area{};
  const drawn& b = st.buf[gb];
  if (!b.size[0] || !b.size[1]) return 0;
  const auto w = static_cast<int32_t>(b.size[0]), h = static_cast<int32_t>(b.size[1]);
  const int32_t asked = y;
  if (pic_w > 0) {
    if (w > pic_w) return 0;
    x = std::min(x, (pic_w - w) & ~1);
  }
  if (pic_h > 0) {
    if (h > pic_h) return 0;
    y = std::min(y, (pic_h - h) & ~1);
  }
  a.enable = 1;
  a.width = static_cast<uint16_t>(w);
  a.pitch = static_cast<uint16_t>(w);
  a.height = static_cast<uint16_t>(h);
  a.x = static_cast<uint32_t>(std::max(x, 0));
  a.y = static_cast<uint32_t>(std::max(y, 0));
  a.y_addr = b.planes[0];
  a.uv_addr = b.planes[1];
  a.alpha_addr = b.planes[2];
  return std::max(asked - y, 0);
}

int request(uint8_t mode, uint8_t count) {
  st.config.target = mode;
  st.config.count = count;
  for (uint32_t i = 0; i < 3; ++i) st.config.area[i] = i < count ? &st.area[i] : nullptr;
  if (mode < std::size(st.mode_flag)) st.mode_flag[mode] = 1;
  return AMP_rec_set_blend_mode(reinterpret_cast<uintptr_t>(&st.config));
}

struct logo_pos {
  uint16_t ow, oh, dw, dh, x, y;
};

logo_pos logo_of() {
  const uint32_t R = res_choice();
  if (app_cur_id == APP_CAR_RECORDER) {
    switch (R) {
      case 2: return {310, 123, 150, 57, 1720, 60};
      case 9: return {320, 188, 128, 64, 1120, 65};
      case 13: return {320, 178, 128, 64, 710, 20};
      case 15: return {320, 180, 128, 64, 1790, 20};
      default: return {320, 128, 128, 64, 900, 120};
    }
  }
  switch (user_pref.u32(PREF_PHOTO_SIZE)) {
    case 1: return {256, 128, 200, 64, 1040, 60};
    case 2: return {256, 128, 288, 84, 1550, 120};
    case 3: return {256, 128, 288, 84, 1900, 120};
    case 4: return {256, 128, 288, 84, 2180, 120};
    default: return {256, 128, 128, 64, 1650, 120};
  }
}

void draw_logo(int32_t pic_w, int32_t pic_h) {
  const logo_pos p = logo_of();
  osd_blend_obj_t& o = st.obj[STAMP_LOGO];
  o.w = p.ow;
  o.h = p.oh;
  o.draw_w = p.dw;
  o.draw_h = p.dh;
  o.layout_id = 0;  // the bitmap from layout 0
  o.valid = 1;
  o.x = p.x;
  o.y = p.y;
  if (draw(STAMP_LOGO, 0, 0) == 0) place(0, 0, p.x, p.y, pic_w, pic_h);
}

// The start position of a stamp text in the video pass: the laid-out position moved by multiples
// of its drawn height in the car recorder and the photo capturer.
struct moves {
  double d[4][2];  // R 9, 13, 15, 2
};
enum class what { plate0, date1, plate1, time2, plate2, line3, gps3 };

void start_pos(what k, const osd_blend_obj_t& o, int32_t* X, int32_t* Y) {
  const double h = o.draw_h, hd = st.obj[STAMP_DATE].draw_h;
  const uint32_t R = res_choice();
  int32_t X0 = o.x, Y0 = o.y;
  if (k == what::time2) X0 = trunc(o.x - 2.8 * h);
  if (k == what::line3 || k == what::gps3) X0 = trunc(o.x + 2 * h);
  if (k == what::line3) Y0 = trunc(o.y + h);
  *X = X0;
  *Y = Y0;
  const auto add = [&](double dx, double dy) {
    *X = trunc(*X + dx);
    *Y = trunc(*Y + dy);
  };
  if (app_cur_id == APP_CAR_RECORDER) {
    static constexpr moves M[] = {
        {{{1.5, 1.7}, {1, 0.8}, {0.4, 1.5}, {2.3, 2.4}}},      // style 0 plate
        {{{1.3, 1}, {0.9, 0.6}, {0.4, 0.7}, {2.3, 1.3}}},      // style 1 date
        {{{1.3, 1}, {0.9, 0.2}, {0.4, 0.9}, {2.4, 1.6}}},      // style 1 plate
        {{{4.3, 0}, {3.8, -0.2}, {3.3, 1}, {4.8, 0.5}}},       // style 2 time
        {{{1.4, 1}, {0.9, 0.2}, {0.3, 1}, {2, 1.8}}},          // style 2 plate
        {{{-0.5, -0.2}, {-1, -0.5}, {-1.5, -0.5}, {0, 0}}},    // style 3 line
        {{{-0.5, -0.2}, {-1, -0.3}, {-1.5, -0.3}, {0, 0}}},    // style 3 GPS line
    };
    const int col = R == 9 ? 0 : R == 13 ? 1 : R == 15 ? 2 : R == 2 ? 3 : -1;
    if (col >= 0) add(M[int(k)].d[col][0] * h, M[int(k)].d[col][1] * h);
    return;
  }
  if (app_cur_id != APP_PHOTO) return;
  const double x = o.x, y = o.y;
  switch (k) {
    case what::plate0:
      *X = trunc(x + 1.5 * h);
      if (R == 9 || R == 13) *X = trunc(*X + 0.8 * h), *Y = trunc(y + 3.4 * h);
      else if (R == 15) *X = trunc(*X + 0.5 * h), *Y = trunc(y + 4 * h);
      else if (R == 2) *X = trunc(*X + 0.5 * h), *Y = trunc(y + 2.5 * h);
      break;
    case what::date1:
      *X = trunc(x + 2 * h), *Y = trunc(y + h);
      if (R == 15) *Y = trunc(*Y + 1.2 * h);
      break;
    case what::plate1:
      *X = trunc(x + 2 * h), *Y = trunc(y + 1.5 * h);
      if (R == 9 || R == 13) *Y = trunc(*Y + 1.5 * h);
      else if (R == 15) *Y = trunc(*Y + 2 * h);
      break;
    case what::time2:
      *X = trunc(X0 + 4.4 * hd), *Y = trunc(y + hd);
      if (R == 15) add(-0.3 * hd, hd / 2);
      break;
    case what::plate2:
      *X = trunc(x + 3 * h), *Y = trunc(y + 1.7 * h);
      if (R == 9) add(-h / 2, 1.4 * h);
      else if (R == 13) add(-h / 2, 1.3 * h);
      else if (R == 15) add(-h, 1.5 * h);
      else if (R == 2) add(-h, 0);
      break;
    default: break;
  }
}

// Draws a text into a blending id and places it in a slot at its video start position, `up`
// rows higher. With `if_changed`, an unchanged text keeps the buffers of its last drawing. The
// rows the area had to be moved up to fit the picture.
int32_t video_text(what k, stamp_obj_id id, uint32_t str, uint32_t gb, uint32_t slot, bool redraw,
                   int32_t up = 0) {
  const osd_blend_obj_t& o = st.obj[id];
  // A text that could not be drawn leaves its slot empty: the slot's last area belongs to
  // another drawing and would show it at this text's place.
  if (redraw && draw(id, str, gb) < 0) {
    st.area[slot] = stamp_blend_area{};
    return 0;
  }
  int32_t X = 0, Y = 0;
  start_pos(k, o, &X, &Y);
  return place(slot, gb, X, Y - up, o.encode_w, o.encode_h);
}

bool changed(char* last, size_t size, const char* now) {
  if (std::strncmp(last, now, size) == 0) return false;
  std::snprintf(last, size, "%s", now);
  return true;
}

struct texts {
  char date[64], time[16], sec[8], plate[PLATE_FIELD + 1], gps[GPS_LINE + 1];
};

void compose(texts* t) {
  time_tm now{};
  time_get(&now);
  if (now.tm_year > 2037) {
    now.tm_year = 2014;
    time_tm set = now;
    ++set.tm_sec;
    if (set.tm_sec > 59) set.tm_sec = 59;
    time_set(&set);
  }
  app_stamp_pref_text(PREF_PLATE, PLATE_FIELD, t->plate);
  std::snprintf(t->date, sizeof t->date, "%02d/%02d/%04d", static_cast<int>(now.tm_mday),
                static_cast<int>(now.tm_mon + 1), static_cast<int>(now.tm_year));
  std::snprintf(t->time, sizeof t->time, "%02d:%02d:%02d", static_cast<int>(now.tm_hour),
                static_cast<int>(now.tm_min), static_cast<int>(now.tm_sec));
  std::snprintf(t->sec, sizeof t->sec, "%02d", static_cast<int>(now.tm_sec));
  // A dynamic string's room is the text it holds: the date string is written once, with the
  // whole line in style 3.
  set_text(STR_TIME, t->time);
  set_text(STR_SEC, t->sec);
  if (style() == 3) {
    char line[sizeof t->date + sizeof t->time + sizeof t->plate + 2];
    if (t->plate[0])
      std::snprintf(line, sizeof line, "%s %s %s", t->plate, t->date, t->time);
    else
      std::snprintf(line, sizeof line, "%s %s", t->date, t->time);
    std::memcpy(t->date, line, sizeof t->date - 1);
    t->date[sizeof t->date - 1] = 0;
  }
  set_text(STR_DATE, t->date);
  set_text(STR_PLATE, t->plate);
  app_stamp_gps_line(t->gps);
  // Written at its full 34 characters, so that a shorter line leaves the string its room.
  char padded[GPS_LINE + 1];
  std::snprintf(padded, sizeof padded, "%-34s", t->gps);
  set_text(STR_GPS, padded);
}

void relayout(int type) {
  app_stamp_obj_layout(type, &st.obj[STAMP_DATE], STR_DATE);
  if (style() == 1 && app_cur_id == APP_PHOTO)
    app_stamp_str_dimension(type, &st.obj[STAMP_DATE], STR_DATE);
  else
    app_stamp_obj_layout(type, &st.obj[STAMP_GPS], STR_GPS);
  app_stamp_str_dimension(type, &st.obj[STAMP_TIME], STR_TIME);
  app_stamp_str_dimension(type, &st.obj[STAMP_SEC], STR_SEC);
  app_stamp_blend_obj_setup(type, &st.obj[STAMP_PLATE], STR_PLATE);
}

// The video pass: the areas of the style drawn (or reused) and their count.
uint8_t video_pass(const texts& t, bool date_changed, bool time_changed, bool gps_changed) {
  const uint8_t s = style();
  const bool logo = user_pref.u8(PREF_LOGO) || s == 3;
  const bool plate = user_pref.u8(PREF_PLATE_STAMP) != 0;
  const osd_blend_obj_t& d = st.obj[STAMP_DATE];
  if (logo) draw_logo(d.encode_w, d.encode_h);
  const uint32_t slot = logo ? 1 : 0;
  (void)t;
  switch (s) {
    case 0:
      if (!plate) return 0;
      video_text(what::plate0, STAMP_PLATE, STR_PLATE, 6, slot, true);
      return static_cast<uint8_t>(1 + logo);
    case 1:
      video_text(what::date1, STAMP_DATE, STR_DATE, 1, slot, date_changed);
      if (plate) video_text(what::plate1, STAMP_PLATE, STR_PLATE, 6, slot + 1, true);
      return static_cast<uint8_t>(1 + logo + plate);
    case 2:
      video_text(what::time2, STAMP_TIME, STR_TIME, 1, slot, time_changed);
      if (plate) video_text(what::plate2, STAMP_PLATE, STR_PLATE, 6, slot + 1, true);
      return static_cast<uint8_t>(1 + logo + plate);
    default: {
      // The GPS line stands a line above the date and time: when their area has to move up to
      // fit the picture's bottom, the GPS line moves with it instead of being drawn over.
      const int32_t up = video_text(what::line3, STAMP_DATE, STR_DATE, 1, 1, true);
      video_text(what::gps3, STAMP_GPS, STR_GPS, 6, 2, gps_changed, up);
      return 3;
    }
  }
}

void still_pass(bool date_changed, bool time_changed) {
  const uint8_t s = style();
  const bool logo = user_pref.u8(PREF_LOGO) != 0;
  const bool plate = user_pref.u8(PREF_PLATE_STAMP) != 0;
  if (logo) draw_logo(0, 0);
  if (stamp_status.stamp_relayout == 1) {
    stamp_status.stamp_relayout = 0;
    app_stamp_obj_layout(8, &st.obj[STAMP_DATE], STR_DATE);
    app_stamp_str_dimension(8, &st.obj[STAMP_TIME], STR_TIME);
    app_stamp_str_dimension(8, &st.obj[STAMP_SEC], STR_SEC);
    app_stamp_blend_obj_setup(2, &st.obj[STAMP_PLATE], STR_PLATE);
  }
  const uint32_t slot = logo ? 1 : 0;
  const auto at = [&](stamp_obj_id id, uint32_t str, uint32_t gb, uint32_t sl, bool redraw,
                      int32_t dy) {
    const osd_blend_obj_t& o = st.obj[id];
    if (redraw && draw(id, str, gb) < 0) {
      st.area[sl] = stamp_blend_area{};
      return;
    }
    place(sl, gb, o.x, o.y + dy, o.encode_w, o.encode_h);
  };
  uint8_t count = 0;
  switch (s) {
    case 0:
      if (!plate) return;
      at(STAMP_PLATE, STR_PLATE, STILL_PLATE_GB, slot, true, 0);
      count = static_cast<uint8_t>(1 + logo);
      break;
    case 1:
      at(STAMP_DATE, STR_DATE, 1, slot, date_changed, 0);
      if (plate) at(STAMP_PLATE, STR_PLATE, STILL_PLATE_GB, slot + 1, true, 0);
      count = static_cast<uint8_t>(1 + logo + plate);
      break;
    case 2:
      at(STAMP_TIME, STR_TIME, 4, slot, time_changed, 0);
      if (plate) at(STAMP_PLATE, STR_PLATE, STILL_PLATE_GB, slot + 1, true, 0);
      count = static_cast<uint8_t>(1 + logo + plate);
      break;
    default:
      // The still areas are prepared; no still request is made in this style.
      at(STAMP_DATE, STR_DATE, 1, 1, date_changed, -st.obj[STAMP_DATE].draw_h);
      return;
  }
  request(5, count);
}

}  // namespace

int app_stamp_font(uint32_t res) {
  if (res == 12 || res == 16) st.font = 20;
  else if (res == 19) st.font = 12;
  else if (res == 17 || res > 19) {
    if (!st.font) st.font = 35;
  } else st.font = 35;
  stamp_status.stamp_font = static_cast<uint8_t>(st.font);
  return st.font;
}

void app_stamp_encode_size(osd_blend_obj_t* o, int small) {
  if (small == 1) {
    o->encode_w = 432;
    o->encode_h = 240;
    return;
  }
  enc_format_t f{};
  if (app_get_enc_format(app_get_enc_format_index(res_choice()), &f) == 0) {
    o->encode_w = f.width;
    o->encode_h = f.height;
  }
}

void app_stamp_obj_layout(int type, osd_blend_obj_t* o, uint32_t str) {
  layout(type, o, str, rule::generic);
}
void app_stamp_str_dimension(int type, osd_blend_obj_t* o, uint32_t str) {
  layout(type, o, str, rule::time);
}
void app_stamp_blend_obj_setup(int type, osd_blend_obj_t* o, uint32_t str) {
  layout(type, o, str, rule::plate);
}

void app_stamp_pref_text(uint16_t off, uint32_t field, char* out) {
  // The field may hold no terminator: at most its size is read.
  uint32_t n = 0;
  while (n < field && off + n < USER_PREF_SIZE && user_pref.u8(static_cast<uint16_t>(off + n)))
    ++n;
  std::memcpy(out, &user_pref.b[off], n);
  out[n] = 0;
}

void app_stamp_gps_line(char* out) {
  std::memset(out, ' ', GPS_LINE);
  out[GPS_LINE] = 0;
  if (!app_stamp_hooks.fix_valid()) return;
  printk("gui_get_gps_data func 3");
  const int speed = app_stamp_hooks.speed_kmh();
  char limit_text[OVER_SPEED_FIELD + 1];
  app_stamp_pref_text(PREF_OVER_SPEED, OVER_SPEED_FIELD, limit_text);
  const int limit = static_cast<int>(std::strtol(limit_text, nullptr, 10));
  char lat[32] = {}, lon[32] = {};
  if (app_stamp_hooks.lat_text(lat) < 0 || app_stamp_hooks.lon_text(lon) < 0) return;
  if (std::strlen(lat) > 11 || std::strlen(lon) > 11) return;
  const bool over = limit < 0 || (limit > 0 && limit < speed);
  const bool coords = user_pref.u8(PREF_COORD) == 0;
  const bool show_speed = user_pref.u8(PREF_SPEED) == 0 && !over;
  char line[64];
  if (coords && show_speed)
    std::snprintf(line, sizeof line, "%s %s %3dKmH", lat, lon, speed);
  else if (show_speed)
    std::snprintf(line, sizeof line, "                        %3dKmH", speed);
  else if (coords)
    std::snprintf(line, sizeof line, "       %s %s", lat, lon);
  else
    std::snprintf(line, sizeof line, "%30s", "");
  const size_t n = std::min<size_t>(std::strlen(line), GPS_LINE);
  std::memcpy(out, line, n);
  out[n] = 0;
}

int app_stamp_reset() {
  int rc = 0;
  for (uint8_t m = 1; m <= 5; ++m) {
    if (!st.mode_flag[m]) continue;
    printk("config_info.mode = %d", m);
    st.config = rec_gblend_arg_t{m, 0, {nullptr, nullptr, nullptr}};
    rc = AMP_rec_set_blend_mode(reinterpret_cast<uintptr_t>(&st.config));
    st.mode_flag[m] = 0;
  }
  st.last_date[0] = st.last_time[0] = st.last_sec[0] = st.last_gps[0] = 0;
  return rc;
}

namespace {

// The modes off, the nine buffers configured anew (what was drawn is gone) and the recorder's
// placement check allowed for the stamp's areas.
int reset_with(const gblend_cfg_t* table) {
  app_stamp_reset();
  AMP_rec_framework_2011(1);
  AMP_gobj_cmd25(GBLEND_AREAS, table);
  std::memset(st.buf, 0, sizeof st.buf);
  return 0;
}

}  // namespace

int app_stamp_reset_video() { return reset_with(VIDEO_BUFS); }
int app_stamp_reset_photo() { return reset_with(STILL_BUFS); }

int app_stamp_date_time(int type) {
  texts t{};
  compose(&t);
  if (stamp_status.stamp_relayout == 1) {
    if (type != 2) stamp_status.stamp_relayout = 0;
    relayout(type == 2 ? 1 : type == 3 ? 3 : 9);
  }
  const bool date_changed = changed(st.last_date, sizeof st.last_date, t.date);
  const bool time_changed = changed(st.last_time, sizeof st.last_time, t.time);
  changed(st.last_sec, sizeof st.last_sec, t.sec);
  const bool gps_changed = changed(st.last_gps, sizeof st.last_gps, t.gps);
  const uint8_t count = video_pass(t, date_changed, time_changed, gps_changed);
  if (type == 1) {
    if (style() == 1) printk("app_stamp_date_time_one");
    if (count) request(1, count);
  } else if (type == 3 || type == 2) {
    if (count) request(4, count);
    if (type == 2) still_pass(date_changed, time_changed);
  }
  return 0;
}

int app_stamp_draw_msg(int type) {
  const uint8_t msg = sys_status.stamp_debug, logo = sys_status.stamp_logo;
  if (msg == 0 && logo <= 1) return -1;
  (void)type;
  const uint32_t slot = msg == 1 && logo == 1 ? 1 : 0;
  set_text(STR_MSG, "WWWWWGGGGGWWWWWGGGGGWWWWWGGGGG");
  AMP_gobj_set_color(OBJ_MSG, COLOUR_FG, COLOUR_BG);
  AMP_gobj_set_str(OBJ_MSG, STR_MSG);
  osd_blend_obj_t& o = st.obj[STAMP_MSG];
  app_stamp_str_dimension(1, &o, STR_MSG);
  printk("STR_OSD_BLEND_MSG = %d", static_cast<int>(AMP_gobj_cmd1e(STR_MSG, o.layout_id)));
  if (draw(STAMP_MSG, STR_MSG, 0) < 0) return 0;
  place(slot, 0, o.x, o.y, o.encode_w, o.encode_h);
  rec_gblend_arg_t c{1, 1, {&st.area[slot], nullptr, nullptr}};
  st.mode_flag[1] = 1;
  AMP_rec_set_blend_mode(reinterpret_cast<uintptr_t>(&c));
  return 0;
}

int app_stamp_plate_draw(int type) {
  texts t{};
  compose(&t);
  const uint32_t gb = type == 2 ? STILL_PLATE_GB : 5;
  osd_blend_obj_t& o = st.obj[STAMP_PLATE];
  if (draw(STAMP_PLATE, STR_PLATE, gb) < 0) return 0;
  place(0, gb, o.x, o.y, o.encode_w, o.encode_h);
  request(type == 2 ? 4 : type == 3 ? 4 : 1, 1);
  if (type == 2) request(5, 1);
  return 0;
}

const osd_blend_obj_t& app_stamp_obj(stamp_obj_id id) { return st.obj[id]; }
const rec_gblend_arg_t& app_stamp_config() { return st.config; }
const stamp_blend_area& app_stamp_area(uint32_t slot) { return st.area[slot % 3]; }
uint32_t app_stamp_draws() { return st.draws; }

void app_stamp_install() {
  const uint8_t keep_font = stamp_status.stamp_font;
  std::memset(&st, 0, sizeof st);
  for (uint32_t i = 0; i < STAMP_OBJS; ++i) {
    st.obj[i].gobj = static_cast<int32_t>(OBJ_GOBJ[i]);
    st.obj[i].scale = 1.0f;
  }
  stamp_status.stamp_font = keep_font;
  // Armed at the start of a recording, refreshed every second while it runs.
  rec_car_hooks.stamp_draw = [] {
    if (rec_car_state.rec_seconds == 0) {
      if (style() || sys_status.stamp_debug || sys_status.stamp_logo) app_stamp_reset_video();
      stamp_status.stamp_relayout = 1;
    }
    app_stamp_date_time(1);
  };
  rec_car_hooks.stamp_test = [] { app_stamp_draw_msg(1); };
}
