// The image pipeline's DSP command wrappers: each decides whether the DSP may take the command
// now (the DSP in encode mode or mode 5, or its default command queue being built), turns the
// image parameter record into the command's fields and hands it to the command builder. A refused
// command answers -1 and sends nothing.
#pragma once
#include <cstdint>

#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/dsp_cmd_sys.h"
#include "image/img_types.h"

// 1 when the gated wrappers may send now.
bool img_dsp_gate();

int img_dsp_bad_pixel_correct(const iav_bad_pixel_correct_rec* rec);
int img_dsp_vignette(const iav_vignette_rec* rec);
// gains: r, g even, g odd, b.
int img_dsp_rgb_gain(const iav_rgb_gain_rec* rec);
int img_dsp_rgb2rgb(const rgb2rgb_matrix& m);
int img_dsp_gamma(const gamma_curve& g);
// Checks the ranges (coefficients -4095..4095, y_offset -1023..1023, u and v offsets -255..255)
// and encodes negative values as 13-, 11- and 9-bit two's complement.
int img_dsp_rgb2yuv(const rgb2yuv_matrix& m);
int img_dsp_rgb2yuv_raw(const rgb2yuv_matrix& m);
int img_dsp_noise_filter(uint32_t strength);
int img_dsp_luma_sharpen(uint32_t strength);
// Enables: AE/AWB, AF, histogram; each tile layout must have been set before its statistics.
int img_dsp_aaa_enable(uint8_t ae_awb, uint8_t af, uint8_t histogram);
int img_dsp_aeawb_tiles(const aaa_tile_cfg& t);
int img_dsp_af_tiles(const aaa_tile_cfg& t);
// Copies the newest statistics block into `out` (0xA00 bytes); -1 when the DSP has reported none.
int img_dsp_fetch_stat(uint8_t* out);
int img_dsp_cfa_leakage(const uint8_t rec[9]);
int img_dsp_slow_shutter_rate(uint8_t rate);
int img_dsp_cfa_noise(const uint8_t rec[10]);
int img_dsp_dgain_sat(uint16_t level);
int img_dsp_chroma_median(uint8_t enable);
int img_dsp_luma_dir(uint8_t strength);
int img_dsp_luma_sharpness(const uint8_t rec[11]);
int img_dsp_main_resampler(uint8_t luma, uint8_t chroma);
int img_dsp_cfa_resampler(uint8_t bw);
int img_dsp_debug0(uint32_t addr);
int img_dsp_sensor_input(const iav_sensor_input_rec* rec);
int img_dsp_no_delay_on(uint8_t bits);
int img_dsp_no_delay_off(uint8_t bits);
int img_dsp_nd_bayer(uint32_t pattern);
// gains: r, g even, g odd, b.
int img_dsp_nd_wb_gain(const uint32_t gains[4]);
int img_dsp_bad_pixel_crop(const iav_bad_pixel_mask_cropping_rec* rec);
int img_dsp_fast_aaa(const iav_fast_aaa_capture_rec* rec);
int img_dsp_debug1(uint32_t addr);
int img_dsp_special(const iav_special_rec* rec);
int img_dsp_vout_eis(uint8_t enable);
// The two AF filter commands: the filter set-up with the AE/AWB and AF tile fields in use, AF
// statistics on or off; the second only after the first was taken.
int img_dsp_af_filters(const aaa_stat_setup& setup, uint8_t af_enable);
// x_direct, y_direct, eis_vector_x, eis_vector_y, eis_max_vin_width, eis_max_vin_height.
int img_dsp_nd_eis_crop(const uint32_t words[6]);
// bad_pixel_mask_addr, num_rows, pitch_per_row, num_columns.
int img_dsp_nd_bad_pixel(const uint32_t words[4]);
// The default statistics layout of the start-up.
void img_dsp_aaa_defaults();
// The layouts and enables as last set (tests and the console).
struct img_dsp_stat_rec {
  iav_aaa_layout_rec layout;
  iav_aaa_enable_rec enable;
  uint8_t aeawb_set, af_set;
};
const img_dsp_stat_rec& img_dsp_stat();
