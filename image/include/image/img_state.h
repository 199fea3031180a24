// The image state: every image-processing parameter of the camera in one record, beside the
// image control record and the manual-exposure record. Only the "Image Manager" task writes
// them, apart from the single-record writes of the direct commands; readers take what they find.
#pragma once
#include <cstdint>

#include "image/img_types.h"

// Per-mode copies: video, still, then the current (last sent) one.
enum : int { IMG_COPY_VIDEO = 0, IMG_COPY_STILL = 1, IMG_COPY_CURRENT = 2 };
// The copy a mode argument selects: 4 the still copy, any other the video copy.
constexpr int img_copy_of(uint32_t mode) {
  return mode == IMG_MODE_STILL ? IMG_COPY_STILL : IMG_COPY_VIDEO;
}

// Windows kept per pipeline mode 0..4 (idle to still capture): 16-bit width at byte 4, height at
// byte 6. Movie recording runs on the video read-out and has no window of its own.
inline constexpr uint32_t IMG_MODE_WINDOWS = 5;
inline constexpr uint32_t IMG_MODE_WINDOW_SIZE = 10;

// The faces white balance may judge a capture by: up to 20 detected faces as rectangles of
// AE/AWB tiles, and the skin tone's R and B factors (1024 = 1.0) that take a face to grey. Filled
// by the face detector's hooks; this board has no detector, so it stays off.
inline constexpr uint32_t IMG_FACES = 20;
struct img_face_wb {
  uint8_t enable;
  uint8_t count;
  struct {
    uint8_t col, row, cols, rows;
  } face[IMG_FACES];
  uint16_t skin[2];
};

struct img_state {
  uint8_t mode;          // pipeline mode
  uint8_t mode_request;  // next mode asked for
  uint16_t capture_flags;
  uint8_t digital_effect;
  uint8_t color_style;
  rgb2rgb_matrix style_rgb2rgb;
  rgb2rgb_matrix rgb2rgb[3];
  gamma_curve style_gamma;
  gamma_curve gamma[3];
  rgb2yuv_matrix style_rgb2yuv;
  rgb2yuv_matrix rgb2yuv[3];
  color_adjust color_adj;
  uint16_t ae_option[4];
  uint8_t aaa_inited[3];  // AE, AWB, AF
  aaa_ctrl ctrl;
  uint8_t stat_active;
  uint32_t stat_block;  // ARM address of the current statistics block
  uint8_t tile_grid[4];
  wb_gain wb[3];
  ae_info ae[3];  // video, still, last applied
  uint16_t ev_index;
  uint16_t ae_word_pair[2];
  uint16_t ev_limit;
  uint8_t first_frame;
  aaa_tile_cfg aeawb_tile;
  aaa_tile_means means;  // parsed from the newest statistics
  uint8_t exposure_status;
  uint8_t ae_reset;
  uint16_t dgain;  // 1024 = 1.0
  int16_t ev_bias;
  uint8_t aeb[6];
  uint8_t capture_status;
  uint16_t awb_params[12];
  img_exposure_tables exposure_tables;
  uint8_t flicker_cfg[10];
  uint8_t adj_results[16 + 14];
  uint8_t adj_sat_scale;
  uint8_t gamma_blend;
  gamma_curve adj_gamma[2];
  int16_t black_level[4];
  uint8_t bad_pixel[72];
  uint8_t lens_id;
  uint8_t sensor_kind;
  uint32_t frame_counters[2];  // frames in the current mode, latest frame number
  uint32_t frame_word;
  uint8_t request_param;
  uint8_t request5_param;
  uint8_t vignette[2][24];
  uint8_t vignette_cal[80];
  uint8_t vignette_active;  // compensation on
  uint8_t sharpness_level;
  uint8_t noise_filter;
  rgb2yuv_matrix default_rgb2yuv;
  rgb2yuv_matrix yuv_source_rgb2yuv;
  // Filter settings.
  uint8_t cfa_noise[10];
  uint16_t dgain_sat;
  uint8_t chroma_median;
  aaa_tile_cfg af_tile_in_use;
  uint8_t af_tile_pad[8];
  aaa_tile_cfg aeawb_tile_in_use;
  uint8_t luma_dir;
  uint8_t luma_sharpness[11];
  uint8_t resampler[2];
  uint8_t cfa_leakage[9];
  uint8_t noise_filter_copy;
  uint8_t spare;
  aaa_tile_cfg tile_copies[3];
  uint16_t area_luma[16];
  uint16_t area_y[16];
  uint8_t ae_tables[0x460];
  uint8_t ae_param[24];
  uint16_t ae_pair[2];
  uint8_t ae_meter[210];
  int32_t wb_shift;
  uint32_t ev_per_mode[5];
  uint32_t exposure_option;
  uint8_t mode_window[IMG_MODE_WINDOWS][IMG_MODE_WINDOW_SIZE];
  uint32_t af_result;
  aaa_tile_cfg af_tiles[5];
  uint8_t af_stat[0x130];
  uint8_t af_cap[14];
  uint8_t af_area[98];
  uint16_t area_fv[2][16];
  aaa_stat_setup stat_setup;
  uint32_t shutter_desc;
  uint8_t eis[0x88];
  uint8_t sensor_bytes[12];
  uint8_t raw_encode_opts[20];
  aaa_algo_ops aaa_ops;
  img_face_wb face_wb;
  uint32_t frames_in_mode() const { return frame_counters[0]; }
};

struct img_ctl {
  uint8_t source;  // 0 none; 1..16 sensor read-outs; 100..131 YUV inputs
  uint8_t ref_set;
  uint8_t sharpness_saved;
  int16_t lens_word;
  uint32_t flip;
  uint32_t installed[4];  // parameter, default, video ADJ, still ADJ
  uint32_t face_detect_installed;
  uint32_t stat_obj;
  uint32_t debug_word;
  int16_t blc_offset[2][4];
  uint32_t sharpness_rows[2][7][10];
};

struct img_manual_exposure {
  uint8_t manual;
  uint8_t video_manual_wb;
  wb_gain video_wb;
  wb_gain still_wb;
  uint8_t video_manual_ae;
  ae_info video_ae;
  ae_info still_ae;
  uint16_t shutter_index;
  uint16_t further;
  uint8_t preflash;
};

extern img_state img_st;
extern img_ctl img_ct;
extern img_manual_exposure img_manual;

// The pipeline mode, the mode request and the capture flags.
void img_get_pipeline_state(uint8_t* mode, uint8_t* request, uint16_t* flags);
// Creates the 0x1400-byte statistics buffer object and keeps its id.
int img_create_stat_buffer();
// The defaults of the image state (initialisation step 11): pipeline idle, the colour adjustment,
// the conversion for YUV sources, and whatever the installed tables give.
void img_state_defaults();
// The parameter table's per-source tile layouts and windows applied to the image state.
void img_apply_param_table();
void img_apply_default_table();
// Message 2 (the middleware core keeps it, since its reset path calls it too): 0.
int img_hook_nop0();
