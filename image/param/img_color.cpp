// Colour processing: per-mode matrix, tone curves and conversion, the colour styles, the user's
// colour adjustment and the digital effects.
#include "image/img_color.h"

#include <algorithm>
#include <cstring>

#include "image/img_dsp.h"
#include "image/img_state.h"
#include "image/img_tables.h"

namespace {

// Hue rotation in steps of 2 degrees, -30..30 degrees, 2048 = 1.0.
constexpr int16_t HUE_COS[31] = {1774, 1808, 1841, 1871, 1899, 1924, 1948, 1969, 1987, 2003, 2017,
                                 2028, 2037, 2043, 2047, 2048, 2047, 2043, 2037, 2028, 2017, 2003,
                                 1987, 1969, 1948, 1924, 1899, 1871, 1841, 1808, 1774};
// Both tables are read at hue + 15, so entry 15 is no rotation (2048 and 0) and a hue of 15 is the
// full 30 degrees.
constexpr int16_t HUE_SIN[31] = {-1024, -961, -898, -833, -767, -700, -633, -565, -495, -426, -356,
                                 -285,  -214, -143, -71,  0,    71,   143,  214,  285,  356,  426,
                                 495,   565,  633,  700,  767,  833,  898,  961,  1024};
// The cosine must be even and the sine odd about entry 15, or opposite hue settings would not
// mirror each other; the check covers the end pair.
static_assert(HUE_COS[0] == HUE_COS[30] && HUE_SIN[0] == -HUE_SIN[30]);

// 1.0 for contrast and saturation, whose products are shifted right by 6.
constexpr uint16_t NEUTRAL_GAIN = 64;
constexpr uint8_t BLEND_NEUTRAL = 0x80;

int16_t s16(int32_t v) { return static_cast<int16_t>(v); }

// The saturation the ADJ layer scales when its enable byte says so.
uint16_t scaled_saturation(uint16_t s, bool adj_on) {
  // The product is formed in 32 bits and then cut to 16. A scale of 64 keeps the value; a
  // saturation of 64 with a scale of 96 gives 96.
  return adj_on ? static_cast<uint16_t>((uint32_t{s} * img_st.adj_sat_scale) >> 6) : s;
}

// Contrast scales the luma row, while saturation and hue turn the two chroma rows into each other.
// Inputs are limited here, so callers may pass raw settings. Saturation 64 with hue 0 gives c = 64
// and s = n = 0, which leaves the chroma as it was; hue 15 gives c = 55, s = 32, n = -32.
rgb2yuv_matrix adjust(const rgb2yuv_matrix& m, color_adjust a) {
  const int32_t bright = std::clamp<int32_t>(a.brightness, -255, 255);
  const int32_t contrast = std::min<int32_t>(a.contrast, 255);
  const int32_t sat = std::min<int32_t>(a.saturation, 255);
  const int32_t hue = std::clamp<int32_t>(a.hue, -15, 15);
  const int32_t c = (sat * HUE_COS[hue + 15]) >> 11;
  const int32_t s = (sat * HUE_SIN[hue + 15]) >> 11;
  // Computed on its own instead of as -s, because the right shift rounds down: saturation 1 with
  // hue 1 gives s = 0 but n = -1.
  const int32_t n = (sat * -HUE_SIN[hue + 15]) >> 11;
  rgb2yuv_matrix out = m;
  for (int i = 0; i < 3; ++i) {
    out.m[i] = s16((contrast * m.m[i]) >> 6);
    // Both chroma rows are read from m and written to out, since each new row needs both of the
    // old ones.
    out.m[3 + i] = s16((m.m[6 + i] * s + c * m.m[3 + i]) >> 6);
    out.m[6 + i] = s16((m.m[6 + i] * c + n * m.m[3 + i]) >> 6);
  }
  out.y_offset = s16(m.y_offset + bright);
  return out;
}

// num is in 64ths, so 96 is 1.5 and 80 is 1.25. The division rounds toward zero, which treats both
// signs alike.
void scale_chroma(rgb2yuv_matrix* m, int32_t num) {
  for (int i = 3; i < 9; ++i) m->m[i] = s16(m->m[i] * num / 64);
}

void zero_chroma(rgb2yuv_matrix* m) {
  for (int i = 3; i < 9; ++i) m->m[i] = 0;
}

// Effects 2..5, shared by both paths.
void effect_2_to_5(rgb2yuv_matrix* m, uint8_t e) {
  switch (e) {
    case IMG_EFFECT_SEPIA:
      zero_chroma(m);
      // With the chroma rows at zero the offsets alone set the colour, so the whole picture takes
      // one tint.
      m->u_offset = s16(m->u_offset - 25);
      m->v_offset = s16(m->v_offset + 25);
      break;
    case IMG_EFFECT_NEGATIVE: {
      // The luma sum has to be taken before the signs are turned. It comes from the matrix as
      // already adjusted, so the contrast moves the offset too.
      const int32_t sum = m->m[0] + m->m[1] + m->m[2];
      for (int16_t& v : m->m) v = s16(-v);
      m->y_offset = s16(m->y_offset + ((sum * 145) >> 10));
      break;
    }
    case IMG_EFFECT_BW: zero_chroma(m); break;
    case IMG_EFFECT_VIVID: scale_chroma(m, 96); break;
    default: break;
  }
}

// Each group of four entries takes the value of its first one.
void posterise(gamma_curve* g) {
  // A second pass changes nothing, so a curve that was kept already posterised can go through
  // again.
  for (uint16_t* c : {g->red, g->green, g->blue})
    for (int k = 0; k < 64; ++k) c[4 * k + 1] = c[4 * k + 2] = c[4 * k + 3] = c[4 * k];
}

// out holds the input curve and receives the result. From 0 to 0x80 the mix runs from low to the
// input, above that from the input to high: 0x40 gives the mean of low and input, 0xC0 the mean of
// input and high. 0xFF is a case of its own because the formula would still leave 1/128 of the
// input in.
void blend(uint16_t* out, const uint16_t* low, const uint16_t* high, uint32_t b) {
  for (int i = 0; i < 256; ++i) {
    const uint32_t in = out[i];
    if (b == 0) out[i] = low[i];
    else if (b < BLEND_NEUTRAL)
      out[i] = static_cast<uint16_t>((low[i] * (0x80 - b) + b * in) / 0x80);
    else if (b < 0xFF)
      out[i] = static_cast<uint16_t>((in * (0x100 - b) + (b - 0x80) * high[i]) / 0x80);
    else out[i] = high[i];
  }
}

bool adj_on() { return img_st.ctrl.adj_enable != 0; }

bool default_adj_on() {
  // Without this the default table is not read and the saturation goes unscaled.
  if (!img_ct.installed[1]) return false;
  return img_default()[img_default_at::AAA_CTRL + offsetof(aaa_ctrl, adj_enable)] != 0;
}

// The colour adjustment and gamma as the running mode takes them.
void apply_for_mode() {
  // Each pass starts from the unadjusted matrix and curve, so repeated settings do not add up.
  // Modes other than still are handled as video.
  if (img_st.mode == IMG_MODE_STILL) {
    img_apply_color_adjust(IMG_MODE_STILL, &img_param().still_rgb2yuv);
    img_set_gamma(IMG_MODE_STILL, &img_param().still_gamma);
  } else {
    const rgb2yuv_matrix base = img_st.style_rgb2yuv;
    const gamma_curve g = img_st.style_gamma;
    img_apply_color_adjust(IMG_MODE_VIDEO, &base);
    img_set_gamma(IMG_MODE_VIDEO, &g);
  }
}

// One value of the colour adjustment replaced, then all four applied.
template <class T>
int set_one(T color_adjust::*field, T v) {
  color_adjust a = img_st.color_adj;
  a.*field = v;
  return img_set_color_adjust(&a);
}

}  // namespace

// Calculates only: no state is written and the DSP is not reached. The enable byte comes from the
// default table here, while img_apply_color_adjust goes by the running control.
rgb2yuv_matrix img_calc_color_adjust(const rgb2yuv_matrix& m, const color_adjust& a) {
  color_adjust v = a;
  v.saturation = scaled_saturation(v.saturation, default_adj_on());
  return adjust(m, v);
}

int img_apply_color_adjust(uint8_t mode, const rgb2yuv_matrix* base) {
  img_state& s = img_st;
  color_adjust a = s.color_adj;
  a.saturation = scaled_saturation(a.saturation, adj_on());
  // Tested after the scaling: a saturation of 32 with a scale of 128 counts as neutral.
  const bool neutral =
      a.brightness == 0 && a.contrast == NEUTRAL_GAIN && a.saturation == NEUTRAL_GAIN && a.hue == 0;
  rgb2yuv_matrix m = neutral ? *base : adjust(*base, a);
  // Posterising raises the chroma by a quarter here and flattens the curve in img_set_gamma, so
  // both calls are needed for the full effect.
  if (s.digital_effect == IMG_EFFECT_POSTERISE) scale_chroma(&m, 80);
  else effect_2_to_5(&m, s.digital_effect);
  // The current copy and the DSP are written whichever mode is passed, so pass the one whose
  // picture is to change.
  s.rgb2yuv[img_copy_of(mode)] = m;
  s.rgb2yuv[IMG_COPY_CURRENT] = m;
  return img_dsp_rgb2yuv(m);
}

// Changes the caller's matrix and sends a curve to the DSP, but keeps neither in the state. An
// effect above IMG_EFFECT_VIVID returns -1 with nothing touched.
int img_apply_effect_table(rgb2yuv_matrix* m) {
  const uint8_t e = img_st.digital_effect;
  if (e > IMG_EFFECT_VIVID) return -1;
  effect_2_to_5(m, e);
  gamma_curve g = img_st.gamma[img_copy_of(img_st.mode)];
  if (e == IMG_EFFECT_POSTERISE) posterise(&g);
  return img_dsp_gamma(g);
}

int img_set_gamma(uint8_t mode, const gamma_curve* curve) {
  img_state& s = img_st;
  gamma_curve g = *curve;
  const uint8_t b = s.gamma_blend;
  if (adj_on() && b != BLEND_NEUTRAL) {
    blend(g.red, s.adj_gamma[0].red, s.adj_gamma[1].red, b);
    blend(g.green, s.adj_gamma[0].green, s.adj_gamma[1].green, b);
    blend(g.blue, s.adj_gamma[0].blue, s.adj_gamma[1].blue, b);
  }
  // Posterising comes after the blend, which would otherwise bring slopes back into the flat
  // steps.
  if (s.digital_effect == IMG_EFFECT_POSTERISE) posterise(&g);
  s.gamma[img_copy_of(mode)] = g;
  s.gamma[IMG_COPY_CURRENT] = g;
  return img_dsp_gamma(g);
}

int img_set_rgb2rgb(uint8_t mode, const rgb2rgb_matrix* m) {
  img_st.rgb2rgb[img_copy_of(mode)] = *m;
  img_st.rgb2rgb[IMG_COPY_CURRENT] = *m;
  return img_dsp_rgb2rgb(*m);
}

int img_set_color_table(uint8_t mode, const rgb2yuv_matrix* rec) {
  img_param_table& t = img_param_rw();
  (mode == IMG_MODE_STILL ? t.still_rgb2yuv : t.style_rgb2yuv[0]) = *rec;
  img_state& s = img_st;
  const bool still = s.mode == IMG_MODE_STILL;
  const int copy = img_copy_of(s.mode);
  rgb2yuv_matrix m =
      img_calc_color_adjust(still ? t.still_rgb2yuv : t.style_rgb2yuv[0], s.color_adj);
  // Also sends the running mode's curve. Its result is ignored, so an unknown effect leaves the
  // matrix merely adjusted.
  img_apply_effect_table(&m);
  s.rgb2yuv[copy] = m;
  // A matrix for a mode that is not running goes no further than the table; the running mode's
  // copy was only recalculated.
  if (img_copy_of(mode) != copy) return 0;
  s.rgb2yuv[IMG_COPY_CURRENT] = m;
  return img_dsp_rgb2yuv(m);
}

int img_set_color_adjust(const color_adjust* a) {
  // Stored as given; the limits apply on use, so img_get_color_adjust returns the caller's own
  // values.
  img_st.color_adj = *a;
  apply_for_mode();
  return 0;
}

int img_set_brightness(int16_t v) { return set_one(&color_adjust::brightness, v); }

int img_set_contrast(uint16_t v) { return set_one(&color_adjust::contrast, v); }

int img_set_saturation(uint16_t v) { return set_one(&color_adjust::saturation, v); }

int img_set_hue(int16_t v) { return set_one(&color_adjust::hue, v); }

int img_set_digital_effect(uint8_t e) {
  img_st.digital_effect = e;
  apply_for_mode();
  return 0;
}

int img_set_wb_shift(int32_t p) {
  img_st.wb_shift = p;
  // The shifted matrix is sent but not stored, so shifts do not pile up and p = 0 sends the kept
  // matrix again. With p = 5 a first-column 1024 becomes 1074 and a third-column one 974.
  rgb2rgb_matrix m = img_st.rgb2rgb[IMG_COPY_CURRENT];
  const int32_t warm = 1024 + 10 * p, cool = 1024 - 10 * p;
  for (int r = 0; r < 3; ++r) {
    m.m[3 * r] = s16((warm * m.m[3 * r]) >> 10);
    m.m[3 * r + 2] = s16((cool * m.m[3 * r + 2]) >> 10);
  }
  return img_dsp_rgb2rgb(m);
}

int img_set_color_style(uint8_t style) {
  // There are three styles; a number past the last selects style 0.
  const uint8_t i = style > 2 ? 0 : style;
  img_state& s = img_st;
  const img_param_table& t = img_param();
  s.color_style = i;
  s.style_rgb2rgb = t.style_rgb2rgb[i];
  s.style_gamma = t.style_gamma[i];
  s.style_rgb2yuv = t.style_rgb2yuv[i];
  s.rgb2rgb[IMG_COPY_VIDEO] = s.rgb2rgb[IMG_COPY_CURRENT] = s.style_rgb2rgb;
  img_dsp_rgb2rgb(s.style_rgb2rgb);
  // The style's values stay unadjusted in the state as the base for later changes. Passing them
  // through these two calls keeps the user's adjustment and the effect across a change of style.
  const rgb2yuv_matrix base = s.style_rgb2yuv;
  const gamma_curve g = s.style_gamma;
  img_apply_color_adjust(IMG_MODE_VIDEO, &base);
  img_set_gamma(IMG_MODE_VIDEO, &g);
  return 0;
}

uint8_t img_get_color_style() { return img_st.color_style; }

int img_set_yuv_input_matrix(const rgb2yuv_matrix* m) {
  img_st.yuv_source_rgb2yuv = *m;
  // For these sources the matrix is only kept. For the others it goes out as it stands, without
  // adjustment or effect.
  if (img_ct.source <= 19) return 0;
  img_st.rgb2yuv[IMG_COPY_CURRENT] = *m;
  return img_dsp_rgb2yuv_raw(*m);
}

int img_get_rgb2rgb(uint8_t mode, rgb2rgb_matrix* out) {
  *out = img_st.rgb2rgb[img_copy_of(mode)];
  return 0;
}

int img_get_gamma(uint8_t mode, gamma_curve* out) {
  *out = img_st.gamma[img_copy_of(mode)];
  return 0;
}

int img_get_color_table(uint8_t mode, rgb2yuv_matrix* out) {
  *out = img_st.rgb2yuv[img_copy_of(mode)];
  return 0;
}

int img_get_yuv_input_matrix(rgb2yuv_matrix* out) {
  *out = img_st.yuv_source_rgb2yuv;
  return 0;
}

int img_get_color_adjust(color_adjust* out) {
  *out = img_st.color_adj;
  return 0;
}

int32_t img_get_wb_shift() { return img_st.wb_shift; }

// Either pointer may be null to leave that part out; the second part starts at byte 16 of the
// results.
int img_get_adj_results(uint8_t out16[16], uint8_t out14[14]) {
  if (out16) std::memcpy(out16, img_st.adj_results, 16);
  if (out14) std::memcpy(out14, img_st.adj_results + 16, 14);
  return 0;
}
