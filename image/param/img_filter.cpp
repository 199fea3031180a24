// Black level, sharpness, filters and the vignette records.
#include "image/img_filter.h"

#include <cstring>

#include "arch/le.h"
#include "image/img_capture.h"
#include "image/img_dsp.h"
#include "image/img_param.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "vin.h"

namespace {

enum : uint8_t { R = 0, GR = 1, GB = 2, B = 3 };
// Each row lists, for one Bayer code, which colour goes in each of the four sensor registers. With
// code 0, register 0 takes B and register 3 takes R.
constexpr uint8_t BAYER_ORDER[4][4] = {
    {B, GB, GR, R},
    {R, GR, GB, B},
    {GB, B, R, GR},
    {GR, R, B, GB},
};

// The Bayer pattern code of the sensor description the image state holds.
uint32_t bayer_code() { return img_st.sensor_bytes[3]; }

// Sharpness levels 1..5.
constexpr uint8_t SHARPNESS_LEVELS[5] = {0x10, 0x18, 0x20, 0x30, 0x40};
// The level that leaves a saved value as it was, because scale_rows multiplies by the level and
// shifts right by 5: 32 * v >> 5 is v.
constexpr uint8_t SHARPNESS_UNITY = 0x20;
constexpr int ADJ_ROWS = 10, ADJ_ROW = 16;
// The saved fields of a row: bytes 1, 2, 3, 6, 7 and the 16-bit words at 4 and 8.
enum : int { SAVED_B1, SAVED_B2, SAVED_B3, SAVED_B6, SAVED_B7, SAVED_W4, SAVED_W8 };

// Keeps the unscaled fields of the ten rows, grouped by field and then by row. It has to run
// before the first scale_rows on the same table, which overwrites some of these bytes.
void save_rows(int t, const uint8_t* table) {
  for (int r = 0; r < ADJ_ROWS; ++r) {
    const uint8_t* row = table + ADJ_ROW * r;
    uint32_t(&s)[7][10] = img_ct.sharpness_rows[t];
    s[SAVED_B1][r] = row[1];
    s[SAVED_B2][r] = row[2];
    s[SAVED_B3][r] = row[3];
    s[SAVED_B6][r] = row[6];
    s[SAVED_B7][r] = row[7];
    s[SAVED_W4][r] = get_le16(row + 4);
    s[SAVED_W8][r] = get_le16(row + 8);
  }
}

// Scales from the saved values and not from the table's current bytes, so repeated level changes
// do not build on each other. A saved 20 becomes 30 at level 0x30 (48 * 20 = 960, 960 >> 5 = 30)
// and 10 at level 0x10.
void scale_rows(int t, uint8_t* table, uint32_t level) {
  const uint32_t(&s)[7][10] = img_ct.sharpness_rows[t];
  for (int r = 0; r < ADJ_ROWS; ++r) {
    uint8_t* row = table + ADJ_ROW * r;
    row[6] = static_cast<uint8_t>((level * s[SAVED_B6][r]) >> 5);
    row[7] = static_cast<uint8_t>((level * s[SAVED_B7][r]) >> 5);
    if (level > SHARPNESS_UNITY) put_le16(row + 8, static_cast<uint16_t>(s[SAVED_W8][r] * 3 / 2));
  }
}

uint8_t* vignette_of(uint8_t mode) { return img_st.vignette[mode == IMG_MODE_STILL ? 1 : 0]; }

// Tiles needed to cover `len` pixels with tiles of `tile`: one more than fits, one more again for
// a part tile.
uint8_t tiles_over(uint32_t len, uint32_t tile) {
  // A length of 1920 with tiles of 128 gives 15 + 1 = 16; 1080 with tiles of 64 gives 16 + 1 + 1 =
  // 18, the last for the 56 pixels left over.
  return static_cast<uint8_t>(len / tile + 1 + (len % tile ? 1 : 0));
}

}  // namespace

// Callers must handle the null returned for codes of 4 and up.
const uint8_t* img_bayer_order(uint32_t code) { return code < 4 ? BAYER_ORDER[code] : nullptr; }

// Takes levels in R, GR, GB, B order and stores them without the calibration offset, which is
// added only to the values sent. The stored levels can therefore be passed in again, as the
// preview start does, without adding the offset twice.
int img_set_black_level(const int16_t v[4]) {
  const int16_t* off = img_ct.blc_offset[img_st.mode == IMG_MODE_STILL ? 1 : 0];
  int16_t sum[4];
  for (int i = 0; i < 4; ++i) {
    img_st.black_level[i] = v[i];
    sum[i] = static_cast<int16_t>(v[i] + off[i]);
  }
  // With an unknown Bayer code the registers keep these zeros, and zeros are what is sent.
  int16_t reg[4] = {};
  if (const uint8_t* order = img_bayer_order(bayer_code()))
    for (int i = 0; i < 4; ++i) reg[i] = sum[order[i]];
  return vin_set_black_level(reg[0], reg[1], reg[2], reg[3]);
}

// Reads the levels through the video input and not from img_st.black_level, and does not take off
// the calibration offsets that img_set_black_level adds. An unknown Bayer code gives four zeros
// and still returns 0.
int img_get_black_level(int16_t out[4]) {
  int16_t reg[4] = {};
  vin_get_black_level(&reg[0], &reg[1], &reg[2], &reg[3]);
  const uint8_t* order = img_bayer_order(bayer_code());
  for (int i = 0; i < 4; ++i) out[i] = 0;
  if (!order) return 0;
  // The reverse of the mapping used when setting: with code 0, register 0 goes back to out[3],
  // which is B.
  for (int i = 0; i < 4; ++i) out[order[i]] = reg[i];
  return 0;
}

// Turns the calibrated levels into offsets from the parameter table's black levels: a video word
// of 70 against a reference of 64 stores 6. The parameter table has to be in place first, and the
// new offsets reach the sensor only at the next img_set_black_level.
int img_set_blc_cal(const uint8_t* rec) {
  const int16_t video = static_cast<int16_t>(get_le16(rec + 4));
  const int16_t still = static_cast<int16_t>(get_le16(rec + 24));
  const uint16_t* ref = img_param().black_level;
  for (int i = 0; i < 4; ++i) {
    img_ct.blc_offset[0][i] = video ? static_cast<int16_t>(video - ref[i]) : 0;
    img_ct.blc_offset[1][i] = video ? static_cast<int16_t>(still - ref[i]) : 0;
  }
  return 0;
}

// One channel is enough to rebuild the words, since the same calibrated level was stored for all
// four less each one's own reference. Only the words at 4 and 24 are written; the rest of rec
// stays as the caller left it.
int img_get_blc_cal(uint8_t* rec) {
  const uint16_t ref = img_param().black_level[3];
  put_le16(rec + 4, static_cast<uint16_t>(img_ct.blc_offset[0][3] + ref));
  put_le16(rec + 24, static_cast<uint16_t>(img_ct.blc_offset[1][3] + ref));
  return 0;
}

int img_set_sharpness(uint8_t level) {
  if (level == 0) return -1;
  // Levels 1 to 5 pick a preset and larger values are used directly as the multiplier, so 5 means
  // 0x40 but 6 means 6/32 of the saved values.
  const uint32_t l = level <= 5 ? SHARPNESS_LEVELS[level - 1] : level;
  img_st.sharpness_level = static_cast<uint8_t>(l);
  uint8_t* video = img_adj_rw(0);
  uint8_t* still = img_adj_rw(1);
  // The rows are saved once, at the first call, and later scaling starts from that copy. The
  // adjustment tables should be installed before then, or the saved rows will not be theirs.
  if (!img_ct.sharpness_saved) {
    save_rows(0, video);
    save_rows(1, still);
    img_ct.sharpness_saved = 1;
  }
  scale_rows(0, video, l);
  scale_rows(1, still, l);
  return 0;
}

int img_set_noise_filter(uint8_t strength) {
  img_st.noise_filter = img_st.noise_filter_copy = strength;
  return img_dsp_noise_filter(strength);
}

// The record is stored before it is sent, so it stays in the image state even when the DSP call
// fails, and img_resend_filters will send it again.
int img_set_luma_sharpness(const uint8_t rec[11]) {
  std::memcpy(img_st.luma_sharpness, rec, sizeof img_st.luma_sharpness);
  return img_dsp_luma_sharpness(img_st.luma_sharpness) < 0 ? -1 : 0;
}

int img_set_cfa_noise_filter(const uint8_t rec[10]) {
  std::memcpy(img_st.cfa_noise, rec, sizeof img_st.cfa_noise);
  return img_dsp_cfa_noise(img_st.cfa_noise) < 0 ? -1 : 0;
}

int img_set_cfa_leakage_filter(const uint8_t rec[9]) {
  std::memcpy(img_st.cfa_leakage, rec, sizeof img_st.cfa_leakage);
  return img_dsp_cfa_leakage(img_st.cfa_leakage) < 0 ? -1 : 0;
}

int img_set_dgain_sat_level(uint16_t level) {
  img_st.dgain_sat = level;
  return img_dsp_dgain_sat(level);
}

int img_set_chroma_median_filter(uint8_t enable) {
  img_st.chroma_median = enable;
  return img_dsp_chroma_median(enable);
}

int img_set_luma_dir_filter(uint8_t strength) {
  img_st.luma_dir = strength;
  return img_dsp_luma_dir(strength);
}

// Both values are kept because the DSP call takes them as a pair and img_resend_filters needs both
// to repeat it.
int img_set_resampler_bandwidth(uint8_t main, uint8_t cfa) {
  img_st.resampler[0] = main;
  img_st.resampler[1] = cfa;
  return img_dsp_main_resampler(main, cfa);
}

// Stores the configuration for the given mode, then builds the DSP record with tile counts worked
// out from the current input size; bytes 2 and 3 of cfg are stored but not used for the record.
int img_set_vignette(uint8_t mode, const uint8_t cfg[24]) {
  img_vin_info vin{};
  // For a source that is not a sensor this call fails and leaves vin at zero, so both tile counts
  // come out as 1.
  img_get_vin_info(&vin);
  std::memcpy(vignette_of(mode), cfg, 24);
  iav_vignette_rec r{};
  r.enable = cfg[0];
  r.tile_size = cfg[1];
  // Bit 1 of the tile size byte selects tiles 128 wide and bit 0 tiles 128 high; a clear bit means
  // 64.
  r.num_tiles_horizontal = tiles_over(vin.width, (cfg[1] & 2) ? 128 : 64);
  r.num_tiles_vertical = tiles_over(vin.height, (cfg[1] & 1) ? 128 : 64);
  r.lookup_shift = cfg[4];
  for (int i = 0; i < 4; ++i) r.gain_addr[i] = get_le32(cfg + 8 + 4 * i);
  // Settings for the copy that is not in use are only stored, so they do not disturb the running
  // pipeline.
  if (img_copy_of(mode) != img_copy_of(img_st.mode)) return 0;
  return img_dsp_vignette(&r);
}

// Sends the record as given, with the caller's own tile counts, and stores nothing in the image
// state.
int img_send_vignette(const uint8_t cfg[24]) {
  iav_vignette_rec r{};
  r.enable = cfg[0];
  r.tile_size = cfg[1];
  r.num_tiles_horizontal = cfg[2];
  r.num_tiles_vertical = cfg[3];
  r.lookup_shift = cfg[4];
  for (int i = 0; i < 4; ++i) r.gain_addr[i] = get_le32(cfg + 8 + 4 * i);
  return img_dsp_vignette(&r);
}

int img_get_vignette_info(uint8_t mode, uint8_t out[24]) {
  std::memcpy(out, vignette_of(mode), 24);
  return 0;
}

// Changes only the stored enable bytes of both modes and the active flag; the DSP sees the change
// when a vignette record is next sent.
int img_enable_vignette(uint8_t on) {
  const uint8_t v = on ? 1 : 0;
  img_st.vignette[0][0] = img_st.vignette[1][0] = v;
  img_st.vignette_active = v;
  return 0;
}

// With vignetting inactive a new flip is only recorded. Otherwise calibrated tables are extracted
// again before the record is sent.
int img_set_sensor_flip(uint32_t flip) {
  if (flip == img_ct.flip) return 0;
  img_ct.flip = flip;
  // The calibrated flag is the calibration record's first byte.
  if (img_st.vignette_cal[0] && img_st.vignette_active) img_extract_vignette();
  if (img_st.vignette_active) img_set_vignette(img_st.mode, img_st.vignette[0]);
  return 0;
}

uint32_t img_get_sensor_flip() { return img_ct.flip; }

// Repeats the stored settings to the DSP without changing them and ignores the results. The
// preview start calls it when the DSP is in encode mode.
void img_resend_filters() {
  const img_state& s = img_st;
  img_dsp_cfa_noise(s.cfa_noise);
  img_dsp_luma_sharpness(s.luma_sharpness);
  img_dsp_luma_dir(s.luma_dir);
  img_dsp_chroma_median(s.chroma_median);
  img_dsp_dgain_sat(s.dgain_sat);
  img_dsp_main_resampler(s.resampler[0], s.resampler[1]);
  img_dsp_cfa_leakage(s.cfa_leakage);
}
