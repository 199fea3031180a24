// Exposure and white-balance application: the AE information per mode applied to the sensor and
// the lens with the frame-rate choice that lets long shutters slow the sensor down, the
// white-balance gains with the digital gain and the multiplier folded in, the AE and AWB records
// the 3A algorithms read, AE bracketing, the ISO, shutter and iris indexes and the sensor's
// exposure queries.
#pragma once
#include <cstdint>

#include "image/img_types.h"

// ---- image-manager messages ----
int img_set_ae_tables(const uint8_t* block);          // 30: 0x460 bytes
int img_set_ae_param(const ae_param* p);              // 31
int img_set_ae_meter_table(const uint8_t* t);         // 34: 210 bytes
int img_set_ev_bias(int16_t bias);                    // 36: 1/16 EV
int img_set_awb_params(const uint8_t* block);         // 37: 0x304 bytes
int img_set_awb_mode(uint8_t mode);                   // 38
int img_set_wb_gain(uint8_t mode, const wb_gain* g);  // 39
int img_set_ae_info(uint8_t mode, const ae_info* e);  // 50
int img_set_exposure_option(uint32_t w);              // 53
int img_stop_ae();                                    // 57
int img_set_aeb(const aeb_cfg* c);                    // 76

// ---- direct operations ----
int img_get_ae_param(ae_param* out);
int img_get_ae_info(uint8_t mode, ae_info* out);
int img_set_me_info(uint8_t mode, const ae_info* e);
int img_get_wb_gain(wb_gain* out);
int img_get_aeb(aeb_cfg* out);
int img_set_ae_reset_flag(uint8_t f);
int img_get_ae_reset_flag(uint8_t* out);
int img_set_flicker_cfg(const uint8_t rec[10]);
int img_get_flicker_cfg(uint8_t out[10]);
int img_get_awb_mode(uint8_t* out);
int img_set_dgain(uint16_t g);
// Tables of the exposure table block; an index outside its table gives -1 and changes nothing.
int img_set_iso_index(uint32_t i);
int img_set_shutter_index(uint32_t i);
int img_set_iris_index(uint32_t i);
int img_get_exposure_tables(uint8_t* out);  // 0x50C bytes
// The WB digital-gain multiplier (1024 = 1.0).
int img_set_wb_multiplier(uint16_t m);
uint16_t img_get_wb_multiplier();
int16_t img_get_ev_bias();
// EV value of the last applied exposure and the EV limit.
int img_get_ev_and_limit(uint16_t* ev, uint16_t* limit);
int img_set_ev_limit(uint16_t limit);
int img_get_ae_pair(uint16_t out[2]);
// One-push white balance from the four centre tiles: the gains {R, 1024, B} into `out`; -1 and
// `out` untouched when no centre tile has all three colours.
int img_wb_from_center(wb_gain* out);
// White balance from tile t, or from the centre block with t = 10001, applied for the pipeline
// mode; -1 (gains kept) for a tile past the grid, an empty block or a zero R or B.
inline constexpr uint32_t IMG_WB_CENTRE = 10001;
int img_wb_from_tiles(uint32_t t);
// v scaled by 2^(n/16).
uint32_t img_ev_scale(int32_t n, uint32_t v);
// The per-frame step's exposure bookkeeping: EV index, frame-rate request and exposure status.
int img_set_ae_status(const ae_info* e);

// The AE library's option flag (0xB6000827).
int img_set_ae_lib_option(uint8_t on);
uint8_t img_get_ae_lib_option();

// ---- sensor exposure queries ----
int img_get_sensor_defaults(uint16_t out[13]);
int img_get_sensor_shutter(uint16_t* out);
int img_get_sensor_agc_info(void* out);  // 20 bytes
// The shutter descriptor: five words, the first on when long shutters may slow the sensor down.
inline constexpr uint32_t IMG_SHUTTER_DESC_WORDS = 5;
int img_get_shutter_desc(uint32_t out[IMG_SHUTTER_DESC_WORDS]);
int img_get_exposure_line(uint8_t mode, uint16_t* out);

// The frame-rate request the exposure setters make of the slow-shutter control: the sensor's
// status byte and the frame rate. Counted and kept until the slow-shutter control takes them.
struct img_frame_rate_request {
  uint32_t count;
  uint8_t status_byte;
  uint16_t fps;
};
const img_frame_rate_request& img_last_frame_rate_request();
