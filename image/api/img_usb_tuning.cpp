// The image pipeline's side of the USB tuning class: the records the PC tool reads come from the
// image state, the records it writes go to the "Image Manager" task through the image API's
// message entries (the adjustment tables are overwritten in place). A command the pipeline has no
// service for answers failure. The mode is 4 for the still pipeline, anything else video; the
// records of a mode start with the mode's byte, as the PC sent it.
#include <cstring>

#include "arch/le.h"
#include "image/img_aaa.h"
#include "image/img_api.h"
#include "image/img_color.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_param.h"
#include "image/img_tables.h"
#include "image/img_types.h"
#include "usb/aaa.h"


namespace {

constexpr uint8_t STILL = 4;

template <class T>
int32_t copy_out(uint8_t* out, uint32_t len, int rc, const T& v) {
  if (rc != 0 || len < sizeof(T)) return -1;
  std::memcpy(out, &v, sizeof(T));
  return 0;
}

int32_t get(uint32_t cmd, uint8_t mode, uint8_t* out, uint32_t len) {
  switch (cmd) {
    case 0x104: return len == 20 ? img_get_sensor_agc_info(out) : -1;
    case 0x105:
      if (len != IMG_ADJ_TABLE_SIZE) return -1;
      std::memcpy(out, img_adj_rw(mode == 0 ? 0 : 1), IMG_ADJ_TABLE_SIZE);
      return 0;
    case 0x10B: {
      uint16_t d[13] = {};
      const int rc = img_get_sensor_defaults(d);
      for (unsigned i = 0; i < 13 && 2 * i + 2 <= len; ++i) put_le16(out + 2 * i, d[i]);
      return rc == 0 && len == 26 ? 0 : -1;
    }
    case 0x10C: return len == 10 ? img_get_lens_iris_info(out) : -1;
    case 0x200: {
      aaa_ctrl c{};
      return copy_out(out, len, img_get_aaa_ctrl(&c), c);
    }
    case 0x202: {
      aaa_tile_cfg t{};
      return copy_out(out, len, img_get_aeawb_tile(&t), t);
    }
    case 0x203: {
      aaa_tile_cfg t{};
      return copy_out(out, len, img_get_af_tile(mode, &t), t);
    }
    case 0x205: {
      static aaa_stat_block b;
      return copy_out(out, len, img_get_aaa_statistics(&b), b);
    }
    case 0x206: {
      aaa_stat_setup s{};
      return copy_out(out, len, img_get_aaa_stat_setup(&s), s);
    }
    case 0x217: {
      ae_info e{};
      return copy_out(out, len, img_get_ae_info(mode, &e), e);
    }
    case 0x300: {
      int16_t v[4] = {};
      const int rc = img_get_black_level(v);
      for (unsigned i = 0; i < 4; ++i) put_le16(out + 2 * i, static_cast<uint16_t>(v[i]));
      return rc == 0 && len == 8 ? 0 : -1;
    }
    case 0x304: {
      wb_gain g{};
      out[0] = mode;
      return copy_out(out + 1, len - 1, img_get_wb_gain(&g), g);
    }
    case 0x306:
      if (len != 25) return -1;
      out[0] = mode;
      return img_get_vignette_info(mode, out + 1);
    case 0x308: {
      rgb2rgb_matrix m{};
      return copy_out(out, len, img_get_rgb2rgb(mode, &m), m);
    }
    case 0x30A: {
      gamma_curve g{};
      return copy_out(out, len, img_get_gamma(mode, &g), g);
    }
    case 0x30C: {
      rgb2yuv_matrix m{};
      return copy_out(out, len, img_get_color_table(mode, &m), m);
    }
    case 0x30E: {
      color_adjust a{};
      return copy_out(out, len, img_get_color_adjust(&a), a);
    }
    default: return -1;
  }
}

int32_t set(uint32_t cmd, uint32_t param, const uint8_t* in, uint32_t len) {
  const uint8_t mode = static_cast<uint8_t>(param);
  switch (cmd) {
    case 0x106:
      if (len != IMG_ADJ_TABLE_SIZE) return -1;
      std::memcpy(img_adj_rw(mode == 0 ? 0 : 1), in, IMG_ADJ_TABLE_SIZE);
      return 0;
    case 0x109: return qova_img_set_raw_encode_opts(in);
    case 0x201: return qova_img_set_aaa_ctrl(in);
    case 0x207: return qova_img_set_aaa_stat_setup(in);
    case 0x20C: return qova_img_lens_zoom_move(in);
    case 0x20E: return qova_img_lens_focus_move(in);
    case 0x218: return qova_img_set_ae_info(mode, in);
    case 0x301: return qova_img_set_black_level(in);
    case 0x305: return qova_img_set_wb_gain(mode == STILL ? STILL : 0, in + 1);
    case 0x307: return qova_img_set_vignette(mode, in + 1);
    case 0x309: return qova_img_set_rgb2rgb(mode, in);
    case 0x30B: return qova_img_set_gamma(mode, in);
    case 0x30D: return qova_img_set_color_table(mode, in);
    case 0x30F: return qova_img_set_color_adjust(in);
    case 0x311: return qova_img_set_luma_sharpness(in);
    case 0x315: return qova_img_set_cfa_noise_filter(in);
    case 0x317: return qova_img_set_dgain_sat_level(get_le16(in));
    case 0x319: return qova_img_set_chroma_median_filter(in[0]);
    case 0x31B: return qova_img_set_luma_dir_filter(in[0]);
    case 0x31D: return qova_img_set_resampler_bandwidth(in);
    default: return -1;
  }
}

const usb_aaa_services SERVICES{get, set, nullptr};

}  // namespace

// Hands the tuning class its services; 0.
int img_usb_tuning_install() {
  usb_aaa_set_services(&SERVICES);
  return 0;
}
