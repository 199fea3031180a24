// The Bayer-domain and luma settings: the black level per Bayer channel with its calibration
// offsets, the sharpness level that scales the ADJ tables' sharpness rows, the filters and the
// vignette records.
#pragma once
#include <cstdint>

// ---- image-manager messages ----
int img_set_black_level(const int16_t v[4]);                 // 4: R, Gr, Gb, B
int img_set_vignette(uint8_t mode, const uint8_t cfg[24]);   // 6
int img_set_sharpness(uint8_t level);                        // 7
int img_set_noise_filter(uint8_t strength);                  // 8
int img_set_luma_sharpness(const uint8_t rec[11]);           // 19
int img_set_cfa_noise_filter(const uint8_t rec[10]);         // 20
int img_set_dgain_sat_level(uint16_t level);                 // 21
int img_set_chroma_median_filter(uint8_t enable);            // 22
int img_set_luma_dir_filter(uint8_t strength);               // 23
int img_set_resampler_bandwidth(uint8_t main, uint8_t cfa);  // 70
int img_set_cfa_leakage_filter(const uint8_t rec[9]);        // 71

// ---- direct operations ----
// The registers read back (15-bit two's complement) in R, Gr, Gb, B order.
int img_get_black_level(int16_t out[4]);
// Calibration record: 16-bit signed video level at byte 4, still level at byte 24.
inline constexpr uint32_t IMG_BLC_CAL_SIZE = 26;
int img_set_blc_cal(const uint8_t* rec);
int img_get_blc_cal(uint8_t* rec);
int img_get_vignette_info(uint8_t mode, uint8_t out[24]);
// The record to the DSP as it stands: its tile counts and tables unchanged.
int img_send_vignette(const uint8_t cfg[24]);
int img_enable_vignette(uint8_t on);
int img_set_sensor_flip(uint32_t flip);
uint32_t img_get_sensor_flip();

// The filters of the image state sent again: CFA noise, luma sharpness, luma direction, chroma
// median, digital-gain saturation, resampler bandwidth, CFA leakage.
void img_resend_filters();

// Read-out order of R, Gr, Gb, B for a Bayer pattern code: entry i names the channel the i-th
// register holds; nullptr for a code the pipeline does not know.
const uint8_t* img_bayer_order(uint32_t code);
