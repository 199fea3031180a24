// The four tuning tables the application installs once: the image parameter table, the image
// default table and the video and still ADJ tables. Their byte layouts are what a tuning file
// holds, so every field is placed at its offset and checked.
#pragma once
#include <cstddef>
#include <cstdint>

#include "image/img_types.h"

inline constexpr uint32_t IMG_PARAM_TABLE_SIZE = 0x1A70;
inline constexpr uint32_t IMG_DEFAULT_TABLE_SIZE = 0x9D8;
inline constexpr uint32_t IMG_ADJ_TABLE_SIZE = 0xEC9;
inline constexpr uint32_t IMG_VIDEO_ADJ_SIZE = 3 * IMG_ADJ_TABLE_SIZE;

#pragma pack(push, 1)
// A statistics tile pair of one group of read-outs: AE/AWB, then AF.
struct img_tile_pair {
  aaa_tile_cfg aeawb;
  aaa_tile_cfg af;
};

struct img_param_table {
  uint16_t black_level[4];  // R, Gr, Gb, B
  uint8_t free0[0x12];
  uint16_t wb_start[3];  // R, G, B
  uint8_t awb_params[24];
  rgb2rgb_matrix style_rgb2rgb[3];
  rgb2rgb_matrix still_rgb2rgb;
  gamma_curve style_gamma[3];
  gamma_curve still_gamma;
  rgb2yuv_matrix style_rgb2yuv[3];
  rgb2yuv_matrix still_rgb2yuv;
  uint8_t cfa_noise[10];
  uint16_t dgain_sat;
  uint8_t chroma_median;
  uint8_t luma_dir;
  uint8_t luma_sharpness[11];
  uint8_t resampler[2];  // main, CFA
  uint8_t cfa_leakage[9];
  aaa_tile_cfg aeawb_default;
  aaa_tile_cfg aeawb_still;
  aaa_tile_cfg af_default;
  aaa_tile_cfg af_raw;
  img_tile_pair ro_3_4_8_9;
  img_tile_pair ro_5_10;
  img_tile_pair ro_11_12;
  aaa_tile_cfg further_tile;
  aaa_tile_cfg further_af_tile;
  img_tile_pair ro_13_14;
  uint8_t free1[0x1A54 - 0x1A2C];
  uint8_t adj_params[28];
};
#pragma pack(pop)
static_assert(sizeof(img_param_table) == IMG_PARAM_TABLE_SIZE);
static_assert(offsetof(img_param_table, black_level) == 0x0000);
static_assert(offsetof(img_param_table, wb_start) == 0x001A);
static_assert(offsetof(img_param_table, awb_params) == 0x0020);
static_assert(offsetof(img_param_table, style_rgb2rgb) == 0x0038);
static_assert(offsetof(img_param_table, still_rgb2rgb) == 0x006E);
static_assert(offsetof(img_param_table, style_gamma) == 0x0080);
static_assert(offsetof(img_param_table, still_gamma) == 0x128C);
static_assert(offsetof(img_param_table, style_rgb2yuv) == 0x1890);
static_assert(offsetof(img_param_table, still_rgb2yuv) == 0x18D8);
static_assert(offsetof(img_param_table, cfa_noise) == 0x18F0);
static_assert(offsetof(img_param_table, dgain_sat) == 0x18FA);
static_assert(offsetof(img_param_table, chroma_median) == 0x18FC);
static_assert(offsetof(img_param_table, luma_dir) == 0x18FD);
static_assert(offsetof(img_param_table, luma_sharpness) == 0x18FE);
static_assert(offsetof(img_param_table, resampler) == 0x1909);
static_assert(offsetof(img_param_table, cfa_leakage) == 0x190B);
static_assert(offsetof(img_param_table, aeawb_default) == 0x1914);
static_assert(offsetof(img_param_table, aeawb_still) == 0x1928);
static_assert(offsetof(img_param_table, af_default) == 0x193C);
static_assert(offsetof(img_param_table, af_raw) == 0x1950);
static_assert(offsetof(img_param_table, ro_3_4_8_9) == 0x1964);
static_assert(offsetof(img_param_table, ro_5_10) == 0x198C);
static_assert(offsetof(img_param_table, ro_11_12) == 0x19B4);
static_assert(offsetof(img_param_table, further_tile) == 0x19DC);
static_assert(offsetof(img_param_table, further_af_tile) == 0x19F0);
static_assert(offsetof(img_param_table, ro_13_14) == 0x1A04);
static_assert(offsetof(img_param_table, adj_params) == 0x1A54);

// The default table's fields overlap (the exposure records and the EV limit lie inside the AE
// table block), so it is kept as bytes and read at these offsets.
namespace img_default_at {
inline constexpr uint32_t AAA_CTRL = 0x0001;
inline constexpr uint32_t AE_TABLES = 0x000C, AE_TABLES_SIZE = 0x460;
inline constexpr uint32_t VIDEO_AE = 0x0028;
inline constexpr uint32_t STILL_AE = 0x0036;
inline constexpr uint32_t EV_LIMIT = 0x0070;
inline constexpr uint32_t FLICKER_12 = 0x0072;
inline constexpr uint32_t AE_PARAM = 0x0446;
inline constexpr uint32_t AE_METER = 0x046C, AE_METER_SIZE = 210;
inline constexpr uint32_t AE_PAIR = 0x053E;
inline constexpr uint32_t SHUTTER_DESC = 0x0544;
inline constexpr uint32_t START_EV = 0x0548;
inline constexpr uint32_t AWB_BLOCK = 0x054A, AWB_BLOCK_SIZE = 0x304;
inline constexpr uint32_t AWB_MODE = 0x054E;
inline constexpr uint32_t VIDEO_WB = 0x083A;
inline constexpr uint32_t STILL_WB = 0x0840;
inline constexpr uint32_t FLICKER_3 = 0x0846;
inline constexpr uint32_t FLICKER_WORDS = 0x0848;
inline constexpr uint32_t AF_AREA = 0x096E, AF_AREA_SIZE = 98;
inline constexpr uint32_t EIS_SELECT = 0x09D0;
}  // namespace img_default_at
static_assert(img_default_at::AAA_CTRL + sizeof(aaa_ctrl) <= img_default_at::AE_TABLES);
static_assert(img_default_at::VIDEO_AE + sizeof(ae_info) == img_default_at::STILL_AE);
static_assert(img_default_at::AE_TABLES + img_default_at::AE_TABLES_SIZE ==
              img_default_at::AE_METER);
static_assert(img_default_at::AE_PARAM + 24 <= img_default_at::AE_METER);
static_assert(img_default_at::AE_METER + img_default_at::AE_METER_SIZE == img_default_at::AE_PAIR);
static_assert(img_default_at::AE_PAIR + 4 + 2 == img_default_at::SHUTTER_DESC);
static_assert(img_default_at::START_EV + 2 == img_default_at::AWB_BLOCK);
static_assert(img_default_at::AWB_BLOCK + img_default_at::AWB_BLOCK_SIZE <=
              img_default_at::AF_AREA);
static_assert(img_default_at::VIDEO_WB + sizeof(wb_gain) == img_default_at::STILL_WB);
static_assert(img_default_at::STILL_WB + sizeof(wb_gain) == img_default_at::FLICKER_3);
static_assert(img_default_at::AF_AREA + img_default_at::AF_AREA_SIZE == img_default_at::EIS_SELECT);
static_assert(img_default_at::EIS_SELECT + 8 == IMG_DEFAULT_TABLE_SIZE);

// The neutral tables of this build (image/tuning/gen_tuning_tables.py).
extern const uint8_t img_tuning_param[IMG_PARAM_TABLE_SIZE];
extern const uint8_t img_tuning_default[IMG_DEFAULT_TABLE_SIZE];
extern const uint8_t img_tuning_video_adj[IMG_VIDEO_ADJ_SIZE];
extern const uint8_t img_tuning_still_adj[IMG_ADJ_TABLE_SIZE];

// Installation: once each; -1 when already installed, 0 otherwise (a null pointer installs
// nothing and answers 0).
int img_load_param_table(const void* table);
int img_load_default_table(const void* table);
int img_load_video_adj_tables(const void* table);
int img_load_still_adj_table(const void* table);
// The installed copies.
const img_param_table& img_param();
const uint8_t* img_default();
// The default table as the exposure setters keep their per-mode copies in it.
uint8_t* img_default_rw();
// The parameter table as the colour-table setter replaces its conversion slots in it.
img_param_table& img_param_rw();
// The first video ADJ table (0) or the still ADJ table (1), as the sharpness level rescales them.
uint8_t* img_adj_rw(int which);
