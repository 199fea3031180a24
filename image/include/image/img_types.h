// The records the image pipeline shares with its callers, the DSP wrappers and the tuning tables:
// colour records, white-balance gains, exposure records, the 3A control record and the statistics
// tile layout. Every record that a table or a caller passes as bytes keeps its byte layout.
#pragma once
#include <cstddef>
#include <cstdint>

// Pipeline modes (the mode byte of the image state).
enum : uint8_t {
  IMG_MODE_IDLE = 0,
  IMG_MODE_VIDEO = 1,
  IMG_MODE_RAW = 2,
  IMG_MODE_PREFLASH = 3,
  IMG_MODE_STILL = 4,
  IMG_MODE_MOVIE = 5,
};
// The mode argument of the setters: 4 the still copy, 0xFF the copy of the running mode, any
// other value the video copy.
inline constexpr uint8_t IMG_MODE_ANY = 0xFF;

struct rgb2rgb_matrix {
  int16_t m[9];
};
static_assert(sizeof(rgb2rgb_matrix) == 18);

struct gamma_curve {
  uint16_t red[256];
  uint16_t green[256];
  uint16_t blue[256];
  uint8_t tail[4];  // stored, never sent
};
static_assert(sizeof(gamma_curve) == 0x604);
static_assert(offsetof(gamma_curve, green) == 512 && offsetof(gamma_curve, tail) == 0x600);

struct rgb2yuv_matrix {
  int16_t m[9];
  int16_t y_offset;
  int16_t u_offset;
  int16_t v_offset;
};
static_assert(sizeof(rgb2yuv_matrix) == 24);
static_assert(offsetof(rgb2yuv_matrix, y_offset) == 18 && offsetof(rgb2yuv_matrix, v_offset) == 22);

struct color_adjust {
  int16_t brightness;
  uint16_t contrast;    // 64 = 1.0
  uint16_t saturation;  // 64 = 1.0
  int16_t hue;          // steps of 2 degrees
};
static_assert(sizeof(color_adjust) == 8);

struct wb_gain {
  uint16_t r, g, b;  // 1024 = 1.0
};
static_assert(sizeof(wb_gain) == 6);

struct ae_info {
  uint16_t ev_index;
  uint16_t shutter_index;
  uint16_t agc_index;
  uint16_t iris_index;
  uint16_t dgain;  // 1024 = 1.0
  uint16_t iso;
  uint16_t flash;
};
static_assert(sizeof(ae_info) == 14);
static_assert(offsetof(ae_info, dgain) == 8 && offsetof(ae_info, flash) == 12);

struct aaa_ctrl {
  uint8_t ae_enable, awb_enable, af_enable, adj_enable;
  uint8_t ae_option, awb_option, af_option;
  uint8_t reserved;
};
static_assert(sizeof(aaa_ctrl) == 8);

// A statistics tile layout: AE/AWB (at most 12 x 8 tiles) or AF (at most 8 x 5).
struct aaa_tile_cfg {
  uint16_t col_start, row_start;
  uint16_t width, height;
  uint16_t cols, rows;
  uint16_t w6;  // AE/AWB: pixel maximum; AF: active width
  uint16_t w7;  // AE/AWB: pixel minimum; AF: active height
  int8_t b16;   // AE/AWB: RGB shift; AF: focus value shift
  uint8_t y_shift;
  uint8_t b18;  // AE/AWB: min/max count shift; AF: strength
  uint8_t reserved;
};
static_assert(sizeof(aaa_tile_cfg) == 20);
static_assert(offsetof(aaa_tile_cfg, cols) == 8 && offsetof(aaa_tile_cfg, b16) == 16);

// One statistics block as the image manager keeps it, whatever tile counts the DSP delivered:
// the AE/AWB tiles, the AF tiles, then the luma, R, G and B histograms of 64 bins.
struct aaa_aeawb_tile_stat {
  uint16_t g, r, y, b;
  uint16_t below, above;  // pixels under the minimum / over the maximum, shifted
};
static_assert(sizeof(aaa_aeawb_tile_stat) == 12);
struct aaa_af_tile_stat {
  uint16_t luma, fv1, fv2, reserved;
};
static_assert(sizeof(aaa_af_tile_stat) == 8);
inline constexpr uint32_t AAA_AEAWB_TILES = 96, AAA_AF_TILES = 40, AAA_HIST_BINS = 64;
inline constexpr uint32_t AAA_STAT_BLOCK_SIZE = 0xA00;
enum : int { AAA_HIST_LUMA = 0, AAA_HIST_R = 1, AAA_HIST_G = 2, AAA_HIST_B = 3 };
struct aaa_stat_block {
  aaa_aeawb_tile_stat aeawb[AAA_AEAWB_TILES];
  aaa_af_tile_stat af[AAA_AF_TILES];
  uint32_t hist[4][AAA_HIST_BINS];
  uint8_t pad[0x40];
};
static_assert(sizeof(aaa_stat_block) == AAA_STAT_BLOCK_SIZE);
static_assert(offsetof(aaa_stat_block, af) == 0x480 && offsetof(aaa_stat_block, hist) == 0x5C0);

// The per-tile values parsed from a block (index = row x columns + column): R, G and B with the
// white-balance gains taken out, the luma mean, the RGB-weighted Y and the valid pixel count.
struct aaa_tile_means {
  uint8_t count;
  uint16_t r[AAA_AEAWB_TILES], g[AAA_AEAWB_TILES], b[AAA_AEAWB_TILES];
  uint16_t luma[AAA_AEAWB_TILES], y[AAA_AEAWB_TILES], valid[AAA_AEAWB_TILES];
};

// The exposure table block the AE fills: ISO index with the sensor-gain and digital-gain tables
// it selects from, shutter index and shutter table, iris index and iris table.
inline constexpr uint32_t IMG_ISO_ROWS = 64, IMG_SHUTTER_ROWS = 450, IMG_IRIS_ROWS = 64;
#pragma pack(push, 1)
struct img_exposure_tables {
  uint16_t iso_index;
  uint16_t iso_agc[IMG_ISO_ROWS];
  uint16_t iso_dgain[IMG_ISO_ROWS];
  uint16_t shutter_index;
  uint16_t shutter[IMG_SHUTTER_ROWS];
  uint16_t iris_index;
  uint16_t iris[IMG_IRIS_ROWS];
  uint16_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(img_exposure_tables) == 0x50C);
static_assert(offsetof(img_exposure_tables, shutter_index) == 0x102);

// The AE parameter record (24 bytes): option bytes, the exposure limits and the slow-shutter rate.
struct ae_param {
  uint8_t option0, slow_shutter, metering, option3;
  uint16_t limit[4];   // each 9..36, non-decreasing over the first three
  uint16_t dlimit[4];  // each at most 24
  uint8_t slow_rate;   // 15 when the sensor runs at 15 frames per second
  uint8_t option21, option22;
  uint8_t spare;  // not compared
};
static_assert(sizeof(ae_param) == 24);
static_assert(offsetof(ae_param, dlimit) == 12 && offsetof(ae_param, slow_rate) == 20);

// AE bracketing: 0 off, 3 or 5 shots, each a signed step in 1/32 EV.
struct aeb_cfg {
  uint8_t count;
  int8_t step[5];
};
static_assert(sizeof(aeb_cfg) == 6);

// The AF filter set-up (field names those of the DSP's AF filter fields).
struct aaa_stat_setup {
  uint8_t bytes[80];
};
static_assert(sizeof(aaa_stat_setup) == 80);

// The 3A result of one run: the apply flag and the update flags the per-frame step acts on, each
// followed by its data.
struct aaa_result {
  uint8_t apply;
  uint8_t wb_changed;
  wb_gain wb;
  uint8_t exposure_changed;
  ae_info video_ae;
  uint8_t focus_move;
  uint8_t focus[8];
  uint8_t gamma_update;
  gamma_curve gamma;
  uint8_t rgb2rgb_update;
  rgb2rgb_matrix rgb2rgb;
  uint8_t conversion_update;
  uint8_t aeawb_tile_update;
  aaa_tile_cfg aeawb_tile;
  uint8_t af_tile_update;
  aaa_tile_cfg af_tile;
  uint8_t black_level_update;
  int16_t black_level[4];
  uint8_t bad_pixel_update;
  uint8_t bad_pixel_strength;
  uint8_t cfa_noise_update;
  uint8_t cfa_noise[10];
  uint8_t luma_sharpness_update;
  uint8_t luma_sharpness[11];
  uint8_t dgain_sat_update;
  uint16_t dgain_sat;
  uint8_t chroma_median_update;
  uint8_t chroma_median;
  uint8_t luma_dir_update;
  uint8_t luma_dir;
  uint8_t resampler_update;
  uint8_t resampler[2];
  // The capture exposures and gains the 3A run hands over to a pending still capture.
  ae_info capture_ae[5];
  wb_gain capture_wb;
  uint8_t af_report[0x192];
};

struct img_state;
// The 3A callback table: init (kind), run (state, result), still task create, still step (state,
// result; 1 = still capture finished), EXIF fill.
struct aaa_algo_ops {
  int (*init)(uint32_t kind);
  int (*run)(img_state* st, aaa_result* res);
  int (*still_task_create)();
  uint8_t (*still_step)(img_state* st, aaa_result* res);
  int (*exif_fill)();
};
