// The recording stamp: date, time, licence plate, GPS position and speed and an optional logo,
// each a text object of the GUI layer rendered through G-blending into buffers that the recorder
// hands to the DSP as blend areas, burnt into the encoded pictures (not into live view).
#pragma once
#include <cstdint>

#include "mw/rec_av.h"

// One stamp text, laid out for the picture it is blended into.
struct osd_blend_obj_t {
  int32_t unused0;
  int32_t x, y;  // top-left inside the encoded picture
  int32_t w, h;  // GUI object size: text width + 6, font height
  int32_t unused1[4];
  int32_t layout_id;  // font height (35, 20 or 12)
  int32_t draw_w, draw_h;
  int32_t encode_w, encode_h;
  int32_t offset_x, offset_y;
  float scale;
  int32_t valid;
  int32_t gobj;
};
static_assert(sizeof(osd_blend_obj_t) == 76);

// The area record the recorder copies into the DSP's blend command.
using stamp_blend_area = rec_gblend_area_t;

enum stamp_obj_id : uint32_t { STAMP_DATE, STAMP_TIME, STAMP_SEC, STAMP_PLATE, STAMP_GPS,
                               STAMP_LOGO, STAMP_MSG, STAMP_OBJS };

// The stamp's status fields (the application's status record keeps them for the stamp).
struct stamp_status_t {
  uint8_t stamp_relayout, stamp_font;
  uint32_t still_size_idx;
  uint32_t small_pic_w, small_pic_h;
  uint8_t vout_dev, tv_sel;
};
extern stamp_status_t stamp_status;

// What the stamp reads of the board that other work owns: the GPS fix and texts, the still
// sizes of the sensor and the clock; tests replace them.
struct app_stamp_hooks_t {
  int (*fix_valid)();
  int (*speed_kmh)();
  int (*lat_text)(char* buf);
  int (*lon_text)(char* buf);
  // The sensor's still size of a size index; -1 when none.
  int (*still_size)(uint32_t idx, uint32_t* w, uint32_t* h);
};
extern app_stamp_hooks_t app_stamp_hooks;

int app_stamp_reset();
int app_stamp_reset_video();
int app_stamp_reset_photo();
int app_stamp_date_time(int type);
int app_stamp_draw_msg(int type);
int app_stamp_plate_draw(int type);
void app_stamp_obj_layout(int type, osd_blend_obj_t* o, uint32_t str);
void app_stamp_str_dimension(int type, osd_blend_obj_t* o, uint32_t str);
void app_stamp_blend_obj_setup(int type, osd_blend_obj_t* o, uint32_t str);
void app_stamp_encode_size(osd_blend_obj_t* o, int small);
// The stamp font height of a resolution choice (the sensor descriptor's font operation).
int app_stamp_font(uint32_t res);
// The GPS line (34 bytes and a terminator) as the preferences and the fix make it.
void app_stamp_gps_line(char* out);
// The plate and over-speed texts of the preference block, at most their field's size.
void app_stamp_pref_text(uint16_t off, uint32_t field, char* out);

// What the tests read back: the stamp objects, the area records and the last blend request.
const osd_blend_obj_t& app_stamp_obj(stamp_obj_id id);
const rec_gblend_arg_t& app_stamp_config();
const stamp_blend_area& app_stamp_area(uint32_t slot);
uint32_t app_stamp_draws();  // G-blending draws since start
// Fills the car recorder's stamp seams.
void app_stamp_install();
