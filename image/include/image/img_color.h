// Colour processing: the colour-correction matrix, the tone curves and the RGB-to-YUV conversion
// per mode, the three colour styles of the parameter table, the user's brightness, contrast,
// saturation and hue folded into the conversion, the digital effects, the gamma blend with the
// ADJ curves and the warm/cool shift of the matrix.
#pragma once
#include <cstdint>

#include "image/img_types.h"

// Digital effects.
enum : uint8_t {
  IMG_EFFECT_NONE = 0,
  IMG_EFFECT_POSTERISE = 1,
  IMG_EFFECT_SEPIA = 2,
  IMG_EFFECT_NEGATIVE = 3,
  IMG_EFFECT_BW = 4,
  IMG_EFFECT_VIVID = 5,
};

// ---- image-manager messages ----
int img_set_rgb2rgb(uint8_t mode, const rgb2rgb_matrix* m);      // 9
int img_set_gamma(uint8_t mode, const gamma_curve* g);           // 10
int img_set_color_table(uint8_t mode, const rgb2yuv_matrix* m);  // 11
int img_set_color_adjust(const color_adjust* a);                 // 12
int img_set_brightness(int16_t v);                               // 13
int img_set_contrast(uint16_t v);                                // 14
int img_set_saturation(uint16_t v);                              // 15
int img_set_hue(int16_t v);                                      // 16
int img_set_digital_effect(uint8_t e);                           // 17
int img_set_wb_shift(int32_t p);                                 // 40

// ---- direct operations ----
int img_set_color_style(uint8_t style);
uint8_t img_get_color_style();
int img_set_yuv_input_matrix(const rgb2yuv_matrix* m);
int img_get_rgb2rgb(uint8_t mode, rgb2rgb_matrix* out);
int img_get_gamma(uint8_t mode, gamma_curve* out);
int img_get_color_table(uint8_t mode, rgb2yuv_matrix* out);
int img_get_yuv_input_matrix(rgb2yuv_matrix* out);
int img_get_color_adjust(color_adjust* out);
int32_t img_get_wb_shift();
// The two ADJ result blocks (16 and 14 bytes).
int img_get_adj_results(uint8_t out16[16], uint8_t out14[14]);

// Adjusts and applies the effect to `base`, keeps the result as the conversion of `mode` and the
// current one and sends it (the per-frame step calls it when the ADJ layer changed the colour).
int img_apply_color_adjust(uint8_t mode, const rgb2yuv_matrix* base);
// The adjustment alone, without the neutral short cut and without the effect.
rgb2yuv_matrix img_calc_color_adjust(const rgb2yuv_matrix& m, const color_adjust& a);
// The effects 2..5 on a colour-table record and the gamma of the pipeline mode sent again
// (posterised for effect 1); -1 and nothing sent for an unknown effect.
int img_apply_effect_table(rgb2yuv_matrix* m);
