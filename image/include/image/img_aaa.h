// 3A control, statistics set-up and statistics: the switches of the DSP's measurements, the AE/AWB
// and AF tile layouts checked against the capture window, the AF filter set-up, the fetch of the
// newest statistics block into its fixed layout, its parse into per-tile colour and luma, and the
// measures the 3A algorithms and the tuning tools derive from it.
#pragma once
#include <cstdint>

#include "image/img_types.h"

// ---- image-manager messages ----
int img_enable_aaa_stat(uint8_t on);                          // 25
int img_set_aaa_ctrl(const aaa_ctrl* c);                      // 27
int img_set_aeawb_tile(uint8_t mode, const aaa_tile_cfg* t);  // 28
int img_store_af_tile(uint8_t mode, const aaa_tile_cfg* t);   // 29
int img_set_ae_enable(uint8_t enable, uint8_t option);        // 60
int img_set_awb_enable(uint8_t enable, uint8_t option);       // 61
int img_set_af_enable(uint8_t enable, uint8_t option);        // 62
int img_set_aaa_stat_setup(const aaa_stat_setup* s);          // 72
int img_set_adj_enable(uint8_t enable);                       // 73

// ---- direct operations ----
int img_get_aaa_ctrl(aaa_ctrl* out);
int img_get_aeawb_tile(aaa_tile_cfg* out);
int img_get_af_tile(uint8_t mode, aaa_tile_cfg* out);
int img_get_aaa_stat_setup(aaa_stat_setup* out);
// The 60-byte 3A window record: word 1 the capture width in its upper half, word 2 the capture
// height in its lower half.
int img_get_aaa_tile_config(uint32_t out[15]);
int img_set_af_tile(uint8_t mode, const aaa_tile_cfg* t);
// The newest block into `out` (may be null) and the image state's statistics area; -1 when the
// DSP has reported none.
int img_get_aaa_statistics(aaa_stat_block* out);
const aaa_stat_block& img_aaa_stat_area();
int img_parse_aeawb_stat();
int img_get_af_statistics(uint8_t* out);
// Entry 4 x i of 256 = luma bin i x 4096 / all pixels; a and b the grid rows and columns.
int img_get_histogram64(uint8_t* a, uint8_t* b, uint16_t hist[256]);
int img_get_luma_histogram(uint32_t n, uint8_t* bins, uint32_t* out);
int img_get_rgb_histogram(uint32_t n, uint8_t* bins, uint32_t* r, uint32_t* g, uint32_t* b);
int img_get_area_luma(uint32_t* mean);
int img_get_area_y(uint32_t* mean);
int img_get_tile_luma_range(uint32_t* max, uint32_t* min, uint32_t* mean);
int img_get_tile_y_range(uint32_t* max, uint32_t* min, uint32_t* mean);
int img_get_tile_stats(uint8_t* out);  // 12 bytes per tile
int img_get_awb_tiles(uint8_t* out);
int img_get_af_area_fv1(uint32_t out[16]);
int img_get_af_area_fv2(uint32_t out[16]);
int img_get_dark_bright_ratio(uint32_t* bright, uint32_t* dark);
int img_fit_aaa_tiles(uint32_t w, uint32_t h, uint32_t w0, uint32_t h0);
