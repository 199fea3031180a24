// The application's two video input sources in the video device registry: the OV2710 sensor
// (recording resolutions by core clock, photo sizes, per-mode timing, menu texts, stamp size)
// and the ADV7403 decoder (recording formats by input standard, the line-in signal check).
#pragma once
#include <array>
#include <cstdint>

// The run-time choice lists the sources fill and the menu reads.
struct app_vin_choice {
  uint32_t string_id;
  uint32_t value;
  uint32_t word;  // photo sizes: the size in tenths of a megapixel class
};
struct app_vin_lists_t {
  std::array<app_vin_choice, 6> res;
  uint32_t res_count;
  std::array<app_vin_choice, 4> photo;
  uint32_t photo_count;
  uint32_t photo_mask;
  uint8_t sensor_modes;  // the sensor's video modes are 0 to this less one
  uint8_t dzoom_ok;
  uint8_t stamp_size;
  uint32_t yuv_mask;  // recording formats the decoder's input allows
};
extern app_vin_lists_t app_vin_lists;

// The mode record of `vinsrc_sensor_mode_param`.
struct app_vin_mode_param {
  uint8_t sensor_mode;
  uint8_t rate_code;
  uint16_t reserved;
  uint32_t scan;
};
static_assert(sizeof(app_vin_mode_param) == 8);

inline constexpr uint32_t APP_VIN_PHOTO_SIZES = 4;
// The photo size table entry: {2, width, height, 2, frames per second}.
struct app_vin_size {
  uint32_t kind, width, height, kind2, fps;
};
static_assert(sizeof(app_vin_size) == 20);

// The entry of the sensor's photo size table that the photo-size preference chooses.
uint32_t app_vin_photo_index();
// The sensor's resolution and photo-size lists filled; a stored photo size the sensor does not
// allow is replaced by the first one it does.
void app_vin_sensor_lists_check();

int ov2710_vinsrc_register();
int adv7403_vinsrc_register();
// Both, as the start-up registers them; 0.
int app_vinsrc_register();
