// The image DSP command wrappers: the gate, the conversions of the image records into the command
// fields and the statistics set-up the wrappers keep between calls.
#include "image/img_dsp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "image/img_state.h"
#include "printk.h"
#include "system.h"

namespace {

// The enable flags, the tile layout and the marks for which parts of it have been set. The DSP
// takes them in one command, so a change to one part is sent together with the remembered rest.
img_dsp_stat_rec stat;
FW_BSS(stat);

constexpr uint32_t DSP_MODE_5 = 5;
constexpr uint32_t STAT_BLOCK = AAA_STAT_BLOCK_SIZE;

uint8_t chip_type() {
  uint8_t t[2] = {};
  iav_get_system_type(t);
  return t[0];
}

// Mode 0 or the default queue: the wrappers that mode 5 does not qualify for.
bool encode_or_default() {
  return iav_get_dsp_op_mode() == ENCODE_MODE || iav_default_cmd_building();
}

// A 16-bit value kept as `bits`-bit two's complement.
int16_t twos(int32_t v, int bits) { return static_cast<int16_t>(v < 0 ? v + (1 << bits) : v); }

// The same tile record serves both statistics with different meanings: `w6` and `w7` are the pixel
// maximum and minimum here, but the active width and height in tiles_to_af. The AE/AWB shifts live
// in the `tiles` part, beside the AF fields.
void tiles_to_grid(const aaa_tile_cfg& t) {
  dsp_aaa_grid_t& g = stat.layout.grid;
  g.ae_awb_tile_num_col = t.cols;
  g.ae_awb_tile_num_row = t.rows;
  g.ae_awb_tile_col_start = t.col_start;
  g.ae_awb_tile_row_start = t.row_start;
  g.ae_awb_tile_width = t.width;
  g.ae_awb_tile_height = t.height;
  g.ae_awb_pix_min_value = t.w7;
  g.ae_awb_pix_max_value = t.w6;
  stat.layout.tiles.ae_awb_tile_rgb_shift = static_cast<uint16_t>(t.b16);
  stat.layout.tiles.ae_awb_tile_y_shift = t.y_shift;
  stat.layout.tiles.ae_awb_tile_min_max_shift = t.b18;
}

// Writes only the AF fields of `tiles`, so the AE/AWB shifts stored there survive and the two
// conversions can run in either order.
void tiles_to_af(const aaa_tile_cfg& t) {
  dsp_aaa_af_tiles_t& a = stat.layout.tiles;
  a.af_tile_num_col = t.cols;
  a.af_tile_num_row = t.rows;
  a.af_tile_col_start = t.col_start;
  a.af_tile_row_start = t.row_start;
  a.af_tile_width = t.width;
  a.af_tile_height = t.height;
  a.af_tile_active_width = t.w6;
  a.af_tile_active_height = t.w7;
  a.af_tile_focus_value_shift = static_cast<uint16_t>(t.b16);
  a.af_tile_y_shift = t.y_shift;
  stat.layout.af_tile_strength = t.b18;
}

// Masks a copy of the enable flags, so a part that was asked for before its tiles were set goes
// out as off, yet the request is remembered. Once img_dsp_af_tiles has marked its layout, the same
// request is sent with AF on.
int send_stat() {
  iav_aaa_enable_rec en = stat.enable;
  if (!stat.aeawb_set) en.ae_awb = 0;
  if (!stat.af_set) en.af = 0;
  stat.layout.stat_obj = img_ct.stat_obj;
  return dsp_aaa_statistics_setup_cmd(&stat.layout, &en);
}

// The statistics buffer is usable for layouts: whole blocks, registered as the DSP's statistics.
bool stat_buffer_ready() {
  const int32_t len = iavobj_get_bits_len(img_ct.stat_obj);
  if (len <= 0 || len % STAT_BLOCK != 0) return false;
  iavobj_set_obj_mode(6, img_ct.stat_obj);
  return true;
}

}  // namespace

// Most wrappers ask this first and return -1 without sending anything when it is closed. Mode 5
// passes here but not in encode_or_default.
bool img_dsp_gate() {
  const uint32_t m = iav_get_dsp_op_mode();
  return m == ENCODE_MODE || m == DSP_MODE_5 || iav_default_cmd_building();
}

// A reference to the live state, so a holder sees later changes as well.
const img_dsp_stat_rec& img_dsp_stat() { return stat; }

int img_dsp_bad_pixel_correct(const iav_bad_pixel_correct_rec* rec) {
  return img_dsp_gate() ? dsp_bad_pixel_correct_setup_cmd(rec) : -1;
}

int img_dsp_vignette(const iav_vignette_rec* rec) {
  return img_dsp_gate() ? dsp_vignette_compensation_cmd(rec) : -1;
}

int img_dsp_rgb_gain(const iav_rgb_gain_rec* rec) {
  return img_dsp_gate() ? dsp_rgb_gain_adjustment_cmd(rec) : -1;
}

int img_dsp_rgb2rgb(const rgb2rgb_matrix& m) {
  return img_dsp_gate() ? dsp_rgb_to_rgb_setup_cmd(&m) : -1;
}

// Needs chip type 1 and the narrower condition, so mode 5 is refused here, unlike for the
// matrices.
int img_dsp_gamma(const gamma_curve& g) {
  if (chip_type() != 1 || !encode_or_default()) return -1;
  return dsp_gamma_curve_lookup_table_setup_cmd(&g);
}

// Every value is checked before the first is converted, so a matrix out of range is reported and
// nothing is sent. The limits are the largest magnitudes of the field widths used below: 4095 for
// 13 bits, 1023 for 11 and 255 for 9.
int img_dsp_rgb2yuv(const rgb2yuv_matrix& m) {
  if (!img_dsp_gate()) return -1;
  for (int16_t v : m.m)
    if (v < -4095 || v > 4095) {
      printk("Exceed rgb to yuv matrix_value range, please check it's value");
      return -1;
    }
  if (m.y_offset < -1023 || m.y_offset > 1023) {
    printk("Exceed rgb to yuv y_offset value, please check it's value");
    return -1;
  }
  if (m.u_offset < -255 || m.u_offset > 255) {
    printk("Exceed rgb to yuv u_offset value, please check it's value");
    return -1;
  }
  if (m.v_offset < -255 || m.v_offset > 255) {
    printk("Exceed rgb to yuv v_offset value, please check it's value");
    return -1;
  }
  // Works on a copy, so the caller's matrix keeps its signed values.
  rgb2yuv_matrix e = m;
  for (int16_t& v : e.m) v = twos(v, 13);
  e.y_offset = twos(m.y_offset, 11);
  e.u_offset = twos(m.u_offset, 9);
  e.v_offset = twos(m.v_offset, 9);
  return dsp_rgb_to_yuv_setup_cmd(&e);
}

// Skips the gate, the range check and the conversion; the caller must pass values already in the
// form of the command fields.
int img_dsp_rgb2yuv_raw(const rgb2yuv_matrix& m) { return dsp_rgb_to_yuv_setup_cmd(&m); }

int img_dsp_noise_filter(uint32_t strength) {
  // The upper limit of 10 applies to chip type 1 only; on other types the strength goes through as
  // given.
  if (chip_type() == 1 && strength > 10) return -1;
  return img_dsp_gate() ? dsp_noise_filter_setup_cmd(static_cast<int>(strength)) : -1;
}

int img_dsp_luma_sharpen(uint32_t strength) {
  if (strength >= 6 || !img_dsp_gate()) return -1;
  return dsp_luma_sharpen_setup_cmd(static_cast<int>(strength));
}

int img_dsp_aaa_enable(uint8_t ae_awb, uint8_t af, uint8_t histogram) {
  // Stored before sending and kept even if the command fails, so later tile calls act on the
  // newest request.
  stat.enable = {ae_awb, af, histogram};
  return send_stat();
}

// With AE/AWB statistics off the layout is only stored and the result is 0; it goes to the DSP
// with the next statistics command. The limits allow 12 x 8 = 96 tiles.
int img_dsp_aeawb_tiles(const aaa_tile_cfg& t) {
  if (!stat_buffer_ready() || !encode_or_default()) return -1;
  if (t.cols > 12 || t.rows > 8) return -1;
  tiles_to_grid(t);
  stat.aeawb_set = 1;
  return stat.enable.ae_awb ? send_stat() : 0;
}

// Works as img_dsp_aeawb_tiles does, with at most 8 x 5 = 40 tiles.
int img_dsp_af_tiles(const aaa_tile_cfg& t) {
  if (!stat_buffer_ready() || !encode_or_default()) return -1;
  if (t.cols > 8 || t.rows > 5) return -1;
  tiles_to_af(t);
  stat.af_set = 1;
  return stat.enable.af ? send_stat() : 0;
}

// `out` must have room for a whole statistics block. The result is -1, with `out` untouched, while
// no statistics buffer has been delivered.
int img_dsp_fetch_stat(uint8_t* out) {
  const uint32_t at = iav_get_latest_stat_buf();
  if (!at) return -1;
  // The DSP packs its block by the layout it measured: the AE/AWB tiles, the AF tiles only while
  // AF statistics are on, then the histograms. The fixed layout keeps every part in its place.
  const uint8_t* in = static_cast<const uint8_t*>(dram_ptr(at));
  const uint32_t tiles = std::min<uint32_t>(
      uint32_t{stat.layout.grid.ae_awb_tile_num_col} * stat.layout.grid.ae_awb_tile_num_row,
      AAA_AEAWB_TILES);
  // The same condition as in send_stat: AF that was requested without a layout was sent as off, so
  // its tiles take no room in the packed block and must not be skipped over.
  const bool af_on = stat.enable.af && stat.af_set;
  const uint32_t af_tiles = af_on ? std::min<uint32_t>(uint32_t{stat.layout.tiles.af_tile_num_col} *
                                                           stat.layout.tiles.af_tile_num_row,
                                                       AAA_AF_TILES)
                                  : 0;
  // Tiles that were not measured read as 0 rather than as leftovers of an earlier block.
  std::memset(out, 0, STAT_BLOCK);
  const uint32_t ae_bytes = tiles * sizeof(aaa_aeawb_tile_stat);
  const uint32_t af_bytes = af_tiles * sizeof(aaa_af_tile_stat);
  std::memcpy(out + offsetof(aaa_stat_block, aeawb), in, ae_bytes);
  // The source offset follows the measured tile count, the target offset the fixed layout. With 6
  // x 4 AE/AWB tiles the AF part is read right after 24 tile records, but still lands at its usual
  // place in `out`.
  std::memcpy(out + offsetof(aaa_stat_block, af), in + ae_bytes, af_bytes);
  std::memcpy(out + offsetof(aaa_stat_block, hist), in + ae_bytes + af_bytes,
              sizeof(aaa_stat_block::hist));
  return 0;
}

// Open to chip types 1 to 4, where the other chip checks in these wrappers ask for type 1.
int img_dsp_cfa_leakage(const uint8_t rec[9]) {
  const uint8_t t = chip_type();
  if (t < 1 || t > 4 || !img_dsp_gate()) return -1;
  return dsp_cfa_domain_leakage_filter_setup_cmd(rec);
}

int img_dsp_slow_shutter_rate(uint8_t rate) {
  return img_dsp_gate() ? dsp_set_slow_shutter_upsampling_rate_cmd(&rate) : -1;
}

int img_dsp_cfa_noise(const uint8_t rec[10]) {
  return img_dsp_gate() ? dsp_cfa_noise_filter_setup_cmd(rec) : -1;
}

int img_dsp_dgain_sat(uint16_t level) {
  return img_dsp_gate() ? dsp_digital_gain_sat_level_cmd(&level) : -1;
}

int img_dsp_chroma_median(uint8_t enable) {
  return img_dsp_gate() ? dsp_chroma_median_filter_setup_cmd(&enable) : -1;
}

int img_dsp_luma_dir(uint8_t strength) {
  return img_dsp_gate() ? dsp_luma_direction_filter_setup_cmd(&strength) : -1;
}

int img_dsp_luma_sharpness(const uint8_t rec[11]) {
  return img_dsp_gate() ? dsp_luma_sharpeness_setup_cmd(rec) : -1;
}

int img_dsp_main_resampler(uint8_t luma, uint8_t chroma) {
  // Bandwidths from 0 to 20 are accepted; both must fit or neither is sent.
  if (luma > 20 || chroma > 20 || !img_dsp_gate()) return -1;
  return dsp_main_resampler_bandwidth_cmd(luma, chroma);
}

int img_dsp_cfa_resampler(uint8_t bw) {
  if (bw > 20 || !img_dsp_gate()) return -1;
  return dsp_cfa_resampler_bandwidth_cmd(bw);
}

// Goes out whatever the operating mode is, as do the other debug and special wrappers.
int img_dsp_debug0(uint32_t addr) { return dsp_debug_0_cmd(&addr); }

int img_dsp_sensor_input(const iav_sensor_input_rec* rec) {
  return dsp_sensor_input_setup_cmd(rec);
}

int img_dsp_no_delay_on(uint8_t bits) {
  if (chip_type() != 1 || !encode_or_default()) return -1;
  return dsp_enable_no_delay_cmd(bits);
}

int img_dsp_no_delay_off(uint8_t bits) {
  if (chip_type() != 1 || !encode_or_default()) return -1;
  return dsp_disable_no_delay_cmd(bits);
}

namespace {
// Stricter than encode_or_default: the default queue does not qualify, and the command's own bit
// must be set in the mask of the command state.
bool no_delay_open(uint8_t bit) {
  return chip_type() == 1 && iav_get_dsp_op_mode() == ENCODE_MODE &&
         (dsp_cmd_state_get()->no_delay_mask & bit);
}
}  // namespace

int img_dsp_nd_bayer(uint32_t pattern) {
  if (!no_delay_open(DSP_NO_DELAY_BAYER)) {
    printk("Not enable dsp bayerpattern turbo command");
    return -1;
  }
  return dsp_no_delay_bayerpattern_setup(&pattern);
}

int img_dsp_nd_wb_gain(const uint32_t gains[4]) {
  if (!no_delay_open(DSP_NO_DELAY_WB_GAIN)) {
    printk("Not enable dsp wb gain turbo command");
    return -1;
  }
  return dsp_no_delay_wb_gain_setup(gains);
}

int img_dsp_bad_pixel_crop(const iav_bad_pixel_mask_cropping_rec* rec) {
  return img_dsp_gate() ? dsp_bad_pixel_mask_cropping_cmd(rec) : -1;
}

int img_dsp_fast_aaa(const iav_fast_aaa_capture_rec* rec) {
  return img_dsp_gate() ? dsp_fast_aaa_capture_cmd(rec) : -1;
}

int img_dsp_debug1(uint32_t addr) { return dsp_debug_1_cmd(&addr); }

int img_dsp_special(const iav_special_rec* rec) { return dsp_special_cmd(rec); }

int img_dsp_vout_eis(uint8_t enable) {
  return img_dsp_gate() ? dsp_switch_vout_in_encoding_cmd(enable) : -1;
}

// Sends the AF filter set-up together with the remembered layout and the AE/AWB and histogram
// flags, so these stay as they are. `af_enable` is used for this command only and is not stored in
// the kept flags.
int img_dsp_af_filters(const aaa_stat_setup& setup, uint8_t af_enable) {
  if (chip_type() != 1 || !encode_or_default()) return -1;
  const uint8_t* b = setup.bytes;
  iav_af_statistics_rec r{};
  r.ae_awb_enb = stat.enable.ae_awb;
  r.histogram_enb = stat.enable.histogram;
  r.af_enb = af_enable;
  r.grid = stat.layout.grid;
  r.tiles = stat.layout.tiles;
  // One filter takes 30 bytes: four mode and stage bytes, seven gains from 4, four shifts from 18,
  // the bias at 26 and the threshold at 28. The second filter therefore starts at 0x1E and the FV
  // words at 0x3C.
  const auto filter = [b](int at, dsp_af_filter_t& f) {
    f.mode = b[at];
    f.stage1_enb = b[at + 1];
    f.stage2_enb = b[at + 2];
    f.stage3_enb = b[at + 3];
    for (int i = 0; i < 7; ++i) f.gain[i] = get_le16(b + at + 4 + 2 * i);
    for (int i = 0; i < 4; ++i) f.shift[i] = get_le16(b + at + 18 + 2 * i);
    f.bias_off = get_le16(b + at + 26);
    f.vertical_thresh = get_le16(b + at + 28);
  };
  filter(0x00, r.filter1);
  filter(0x1E, r.filter2);
  for (int i = 0; i < 4; ++i) {
    r.fv1[i] = get_le16(b + 0x3C + 2 * i);
    r.fv2[i] = get_le16(b + 0x44 + 2 * i);
  }
  r.filter1_thresh = get_le16(b + 0x4C);
  r.filter2_thresh = get_le16(b + 0x4E);
  r.stat_obj = img_ct.stat_obj;
  return dsp_aaa_statistics_debug1_cmd(&r);
}

int img_dsp_nd_eis_crop(const uint32_t words[6]) {
  if (!no_delay_open(DSP_NO_DELAY_EIS_CROP)) return -1;
  return dsp_no_delay_eis_bad_crop_setup(words);
}

int img_dsp_nd_bad_pixel(const uint32_t words[4]) {
  if (!no_delay_open(DSP_NO_DELAY_BAD_PIXEL)) return -1;
  return dsp_no_delay_bad_pixel_correction(words);
}

// Fills in the largest layouts the tile calls allow, but does not mark them as set. send_stat goes
// on masking both statistics until the tile calls have been made.
void img_dsp_aaa_defaults() {
  if (chip_type() != 1) return;
  aaa_tile_cfg ae{0, 0, 64, 64, 12, 8, 0, 100, 6, 6, 0, 0};
  aaa_tile_cfg af{0, 0, 90, 96, 8, 5, 90, 96, 7, 12, 1, 0};
  tiles_to_grid(ae);
  tiles_to_af(af);
}
