// The stills' capture information. The record is the EXIF writer's own layout, so the writer takes
// it as it stands; the slots keep what differs between the shots of a burst, since the writer may
// code a shot after the next one was exposed.
#include "image/img_exif.h"

#include <cstring>

#include "image/img_mgr.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "ov2710.h"
#include "system.h"

namespace {

struct exif_slot {
  uint32_t exposure_time[2];
  uint32_t shutter_speed[2];
  uint16_t iso;
};

struct exif_state {
  fmt_exif_capture_info_t info;
  exif_slot slot[IMG_EXIF_SLOTS];
  uint32_t last_slot;  // the slot the last fill wrote, the one the writer reads
  uint8_t count, index;
  uint8_t program;  // 0 normal, 1 manual, 2 aperture priority
  char version[4];
};
exif_state ex;
FW_BSS(ex);

constexpr uint32_t WB_MODE_AT = 0x54E;  // image-default byte: 0 automatic white balance
// The light source each white-balance mode stands for (EXIF LightSource): automatic, daylight,
// cloudy, tungsten, fluorescent, flash.
constexpr uint8_t LIGHT_OF_WB[][2] = {{0, 0}, {1, 1}, {2, 10}, {3, 3}, {4, 2}, {5, 4}};

void rat(uint32_t (&r)[2], uint32_t num, uint32_t den) {
  r[0] = num;
  r[1] = den;
}

void to_slot(exif_slot& s, const fmt_exif_capture_info_t& c) {
  std::memcpy(s.exposure_time, c.exposure_time, sizeof s.exposure_time);
  std::memcpy(s.shutter_speed, c.shutter_speed, sizeof s.shutter_speed);
  s.iso = c.iso;
}
void from_slot(fmt_exif_capture_info_t& c, const exif_slot& s) {
  std::memcpy(c.exposure_time, s.exposure_time, sizeof s.exposure_time);
  std::memcpy(c.shutter_speed, s.shutter_speed, sizeof s.shutter_speed);
  c.iso = s.iso;
}

// The writer's call: the record of the last capture, with the exposure of its shot.
int32_t writer_capture_info(uint32_t, fmt_exif_capture_info_t* out) {
  return img_exif_slot_load(ex.last_slot, out);
}
constexpr fmt_exif_3a_ops_t WRITER_OPS{writer_capture_info};

uint32_t slot_now() {
  if (img_st.mode == IMG_MODE_MOVIE || ex.count == 0) return 0;
  const uint32_t s = ex.count - ex.index;
  return s < IMG_EXIF_SLOTS ? s : IMG_EXIF_SLOTS - 1;
}

}  // namespace

void img_exif_info_defaults() {
  fmt_exif_capture_info_t& c = ex.info;
  c = fmt_exif_capture_info_t{};
  rat(c.exposure_time, 1, 60);
  rat(c.fnumber, 28, 10);
  c.metering_mode = 2;
  rat(c.focal_length, 670, 100);
  rat(c.subject_distance, 0, 100);
  rat(c.shutter_speed, 5906, 1000);
  rat(c.aperture, 297, 100);
  rat(c.exposure_index, 0, 16);
  rat(c.max_aperture, 0, 100);
  rat(c.digital_zoom, 1000, 1000);
  rat(c.exposure_bias, 0, 16);
  c.color_space = 1;
  c.sensing_method = 2;
  c.file_source = 3;
  c.scene_type = 1;
  c.flash = 0x20;
  c.iso = 100;
  std::memcpy(c.flashpix_version, "0100", 4);
  c.valid = 1;
  for (exif_slot& s : ex.slot) to_slot(s, c);
  ex.last_slot = 0;
  fmt_exifmux_set_3a(&WRITER_OPS);
}

void img_exif_set_capture(uint8_t count, uint8_t index) {
  ex.count = count;
  ex.index = index;
}

uint16_t img_exif_flash(uint8_t image_mode, uint8_t lens_flash, uint16_t fired,
                        uint8_t flash_mode) {
  if (image_mode == IMG_MODE_MOVIE || lens_flash == 0) return 0x20;
  constexpr uint16_t MODE_BITS[3] = {0x10, 0x18, 0x08};
  return static_cast<uint16_t>((fired ? 1 : 0) | (flash_mode < 3 ? MODE_BITS[flash_mode] : 0));
}

int img_fill_exif_info() {
  fmt_exif_capture_info_t& c = ex.info;
  const bool video = img_st.mode == IMG_MODE_MOVIE;
  const uint32_t n = slot_now();
  exif_slot& s = ex.slot[n];
  // The shot's own exposure (the first for a picture taken from video): its ISO with it.
  const aaa_result& r = img_aaa_result();
  const ae_info& shot = r.capture_ae[video ? 0 : (ex.count ? ex.index % 5 : 0)];
  ov2710_status st{};
  // A sensor that has not exposed yet has no exposure to report: the slot keeps what it holds.
  if (ov2710_get_status(&st) >= 0 && st.shutter_den && st.ev_den) {
    rat(s.exposure_time, st.shutter_num, st.shutter_den);
    rat(s.shutter_speed, static_cast<uint32_t>(st.shutter_ev), st.ev_den);
  }
  s.iso = shot.iso;
  uint16_t iris[5] = {};
  if (lens_get_iris_status(iris) >= 0) {
    rat(c.fnumber, iris[3], 100);
    rat(c.aperture, iris[4], 100);
  }
  lens_info li{};
  lens_get_info(&li);
  rat(c.max_aperture, li.aperture & 0xFFFF, 100);
  lens_zoom_status z{};
  if (lens_get_zoom_status(&z) >= 0 && z.focal_length) rat(c.focal_length, z.focal_length, 100);
  lens_focus_status f{};
  rat(c.subject_distance, lens_get_focus_status(&f) < 0 ? 0 : f.position, 100);
  // The still path keeps the zoom at its first step.
  rat(c.digital_zoom, 1000, 1000);
  c.metering_mode = 2;
  c.custom_rendered = 0;
  c.exposure_mode = 0;
  rat(c.exposure_index, img_st.ev_limit, 16);
  const uint8_t wb_mode = img_default()[WB_MODE_AT];
  c.light_source = 0;
  for (const auto& row : LIGHT_OF_WB)
    if (row[0] == wb_mode) c.light_source = row[1];
  c.color_space = 1;
  c.sensing_method = 2;
  c.file_source = 3;
  c.scene_type = 1;
  c.flash = img_exif_flash(img_st.mode, li.reserved, r.capture_ae[0].flash, img_manual.preflash);
  c.white_balance = wb_mode ? 1 : 0;
  c.scene_capture_type = c.contrast = c.saturation = c.sharpness = 0;
  constexpr uint16_t PROGRAM_OF[3] = {2, 1, 3};
  c.exposure_program = ex.program < 3 ? PROGRAM_OF[ex.program] : 0;
  std::memcpy(ex.version, "0100", 4);
  std::memcpy(c.flashpix_version, ex.version, 4);
  c.valid = 1;
  from_slot(c, s);
  ex.last_slot = n;
  return 0;
}

int img_exif_fill_forward() { return img_fill_exif_info(); }

int img_exif_slot_load(uint32_t slot, fmt_exif_capture_info_t* out) {
  if (slot >= IMG_EXIF_SLOTS || !out) return -1;
  from_slot(ex.info, ex.slot[slot]);
  *out = ex.info;
  return 0;
}
int img_exif_slot_load_first(fmt_exif_capture_info_t* out) { return img_exif_slot_load(0, out); }

int img_exif_slot_save(uint32_t slot, const fmt_exif_capture_info_t* in) {
  if (slot >= IMG_EXIF_SLOTS || !in) return -1;
  ex.info = *in;
  to_slot(ex.slot[slot], ex.info);
  return 0;
}
int img_exif_slot_save_first(const fmt_exif_capture_info_t* in) {
  return img_exif_slot_save(0, in);
}

int img_exif_set_private(uint32_t a, uint32_t b) {
  ex.info.private_value[0] = a;
  ex.info.private_value[1] = b;
  return 0;
}

const fmt_exif_capture_info_t& img_exif_record() { return ex.info; }
