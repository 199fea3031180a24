// The image state, the image control record and the four tuning tables: installation once per
// power cycle, their application to the image state, and the statistics buffer object.
#include "image/img_state.h"

#include <cstring>

#include "arch/le.h"
#include "dsp/iavobj.h"
#include "image/img_tables.h"
#include "ov2710.h"
#include "system.h"

// img_st holds the working settings, which applying a table overwrites. img_ct holds, among other
// things, the installed flags that decide whether a table may still be loaded and whether it is
// applied again.
img_state img_st;
img_ctl img_ct;
img_manual_exposure img_manual;
FW_BSS(img_st);
FW_BSS(img_ct);
FW_BSS(img_manual);

namespace {

// Indexes into img_ct.installed. img_set_video_source tests element 0 directly for the parameter
// table, so PARAM has to stay 0.
enum : int { PARAM = 0, DEFAULT = 1, VIDEO_ADJ = 2, STILL_ADJ = 3 };

// Own copies of the loaded tables, so the caller's buffers are not needed after loading and the
// tables can be applied again later.
struct installed_tables {
  img_param_table param;
  uint8_t deflt[IMG_DEFAULT_TABLE_SIZE];
  uint8_t video_adj[IMG_VIDEO_ADJ_SIZE];
  uint8_t still_adj[IMG_ADJ_TABLE_SIZE];
};
installed_tables tables;
FW_BSS(tables);

// Index of the byte in ae_param that img_load_default_table replaces when the sensor runs at 15
// frames per second.
constexpr uint8_t AE_PARAM_FRAME_RATE = 20;
constexpr uint32_t STAT_BUFFER_SIZE = 0x1400;

// The tile layouts of the parameter table for a sensor read-out; read-outs 4 and 9 keep the
// default layouts at the core clocks where their read-out codes do.
void tiles_of_source(const img_param_table& t, uint8_t source, aaa_tile_cfg* aeawb,
                     aaa_tile_cfg* af) {
  // Stays null for sources without a case, such as 1, 6 and 16, which then take the default
  // layouts.
  const img_tile_pair* pair = nullptr;
  switch (source) {
    case 3:
    case 4:
    case 8:
    case 9: pair = &t.ro_3_4_8_9; break;
    case 5:
    case 10: pair = &t.ro_5_10; break;
    case 11:
    case 12: pair = &t.ro_11_12; break;
    case 13:
    case 14: pair = &t.ro_13_14; break;
    default: break;
  }
  *aeawb = pair ? pair->aeawb : t.aeawb_default;
  *af = pair ? pair->af : t.af_default;
}

}  // namespace

const img_param_table& img_param() { return tables.param; }
const uint8_t* img_default() { return tables.deflt; }
// Writes through this pointer change the installed copy; the image state follows only when the
// table is applied again.
uint8_t* img_default_rw() { return tables.deflt; }
img_param_table& img_param_rw() { return tables.param; }
// Any nonzero value selects the still table. For 0 the pointer is the start of the video tables,
// so img_set_sharpness, which walks ten rows of 16 bytes, changes their first 160 bytes.
uint8_t* img_adj_rw(int which) { return which ? tables.still_adj : tables.video_adj; }

// Puts the table's settings back into the image state, replacing white balance, colour style and
// exposure changed since. It sends nothing to the DSP. It reads img_ct.source for the tile
// layouts, which is why img_set_video_source stores the new source before calling it.
void img_apply_param_table() {
  const img_param_table& t = tables.param;
  img_state& s = img_st;
  for (int i = 0; i < 4; ++i) s.black_level[i] = static_cast<int16_t>(t.black_level[i]);
  const wb_gain start{t.wb_start[0], t.wb_start[1], t.wb_start[2]};
  for (wb_gain& g : s.wb) g = start;
  std::memcpy(s.awb_params, t.awb_params, sizeof s.awb_params);
  // The working style matrices and gamma come from entry 0 of the style tables, matching the
  // color_style of 0 set below; the still copies have entries of their own.
  s.style_rgb2rgb = t.style_rgb2rgb[0];
  s.rgb2rgb[IMG_COPY_VIDEO] = t.style_rgb2rgb[0];
  s.rgb2rgb[IMG_COPY_STILL] = t.still_rgb2rgb;
  s.style_gamma = t.style_gamma[0];
  s.gamma[IMG_COPY_VIDEO] = t.style_gamma[0];
  s.gamma[IMG_COPY_STILL] = t.still_gamma;
  s.style_rgb2yuv = t.style_rgb2yuv[0];
  s.rgb2yuv[IMG_COPY_VIDEO] = t.style_rgb2yuv[0];
  s.rgb2yuv[IMG_COPY_STILL] = t.still_rgb2yuv;
  std::memcpy(s.cfa_noise, t.cfa_noise, sizeof s.cfa_noise);
  s.dgain_sat = t.dgain_sat;
  s.chroma_median = t.chroma_median;
  s.luma_dir = t.luma_dir;
  std::memcpy(s.luma_sharpness, t.luma_sharpness, sizeof s.luma_sharpness);
  std::memcpy(s.resampler, t.resampler, sizeof s.resampler);
  std::memcpy(s.cfa_leakage, t.cfa_leakage, sizeof s.cfa_leakage);
  tiles_of_source(t, img_ct.source, &s.aeawb_tile, &s.af_tiles[0]);
  // The layouts in use are separate copies, and these are the ones the preview start sends.
  s.aeawb_tile_in_use = s.aeawb_tile;
  s.af_tile_in_use = s.af_tiles[0];
  s.af_tiles[1] = t.af_raw;
  s.tile_copies[0] = s.aeawb_tile;
  s.tile_copies[1] = t.aeawb_still;
  s.tile_copies[2] = t.further_tile;
  s.af_tiles[2] = s.af_tiles[3] = t.further_af_tile;
  s.af_tiles[4] = s.af_tiles[0];  // the copy a window change scales from
  const ae_info start_ae{0, 0, 0, 0, 1024, 0, 0};
  s.ae[IMG_COPY_VIDEO] = s.ae[IMG_COPY_STILL] = start_ae;
  s.color_style = 0;
  s.first_frame = 1;
}

// Copies the default table into the image state, except for the AE_PARAM block, which callers copy
// themselves afterwards.
void img_apply_default_table() {
  using namespace img_default_at;
  const uint8_t* d = tables.deflt;
  img_state& s = img_st;
  std::memcpy(&s.ctrl, d + AAA_CTRL, sizeof s.ctrl);
  // Statistics count as active if at least one of the three controls is enabled, so ctrl has to be
  // copied first. The preview start turns the statistics on by this flag.
  s.stat_active = s.ctrl.ae_enable || s.ctrl.awb_enable || s.ctrl.af_enable;
  std::memcpy(s.ae_tables, d + AE_TABLES, AE_TABLES_SIZE);
  std::memcpy(s.ae_meter, d + AE_METER, AE_METER_SIZE);
  s.ae_pair[0] = get_le16(d + AE_PAIR);
  s.ae_pair[1] = get_le16(d + AE_PAIR + 2);
  // A zero descriptor in the table means none is given, and the one already in the state is kept.
  if (const uint32_t desc = get_le32(d + SHUTTER_DESC)) s.shutter_desc = desc;
  s.ev_index = get_le16(d + START_EV);
  std::memcpy(s.af_area, d + AF_AREA, AF_AREA_SIZE);
  s.flicker_cfg[0] = d[FLICKER_12];
  s.flicker_cfg[1] = d[FLICKER_12 + 1];
  s.flicker_cfg[2] = d[FLICKER_3];
  // Element 3 is skipped: the single bytes fill elements 0 to 2 and this block starts at 4.
  std::memcpy(s.flicker_cfg + 4, d + FLICKER_WORDS, 6);
  s.ev_limit = get_le16(d + EV_LIMIT);
}

namespace {

// Copies a table in once. A second load returns -1, even with a null pointer; a null before that
// returns 0 without setting the flag, so a real table can still follow. src must hold at least
// size bytes.
int install(int which, const void* src, void* dst, uint32_t size) {
  if (img_ct.installed[which]) return -1;
  if (!src) return 0;
  std::memcpy(dst, src, size);
  img_ct.installed[which] = 1;
  return 0;
}

}  // namespace

int img_load_param_table(const void* table) {
  if (img_ct.installed[PARAM]) return -1;
  if (!table) return 0;
  std::memcpy(&tables.param, table, sizeof tables.param);
  // Applying reads the installed copy and not the argument, so the copy above has to come first.
  img_apply_param_table();
  img_ct.installed[PARAM] = 1;
  return 0;
}

int img_load_default_table(const void* table) {
  if (img_ct.installed[DEFAULT]) return -1;
  if (!table) return 0;
  ov2710_status st{};
  const bool have_status = ov2710_get_status(&st) >= 0;
  std::memcpy(tables.deflt, table, sizeof tables.deflt);
  img_apply_default_table();
  std::memcpy(img_st.ae_param, tables.deflt + img_default_at::AE_PARAM, sizeof img_st.ae_param);
  // Has to follow the copy of ae_param, which would otherwise overwrite the 15. If the sensor
  // status could not be read, the table's own value stands.
  if (have_status && st.cur_fps == 15) img_st.ae_param[AE_PARAM_FRAME_RATE] = 15;
  img_ct.installed[DEFAULT] = 1;
  return 0;
}

int img_load_video_adj_tables(const void* table) {
  return install(VIDEO_ADJ, table, tables.video_adj, sizeof tables.video_adj);
}

int img_load_still_adj_table(const void* table) {
  return install(STILL_ADJ, table, tables.still_adj, sizeof tables.still_adj);
}

// Each output is optional; a null pointer skips it.
void img_get_pipeline_state(uint8_t* mode, uint8_t* request, uint16_t* flags) {
  if (mode) *mode = img_st.mode;
  if (request) *request = img_st.mode_request;
  if (flags) *flags = img_st.capture_flags;
}

int img_create_stat_buffer() {
  img_ct.stat_obj = iavobj_create(STAT_BUFFER_SIZE, 0);
  return img_ct.stat_obj ? 0 : -1;
}

// Sets the fixed start values, then applies whichever tables are installed. The installed flags
// are left alone, so this restores table settings without loading the tables again.
void img_state_defaults() {
  img_state& s = img_st;
  s.mode = s.mode_request = 0;
  s.color_adj = color_adjust{0, 0x40, 0x40, 0};
  s.adj_sat_scale = 64;
  s.gamma_blend = 0x80;
  s.dgain = 1024;
  // The conversion of YUV-decoder sources: the identity on YUV input.
  s.yuv_source_rgb2yuv = rgb2yuv_matrix{{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}, 0, 0, 0};
  if (img_ct.installed[PARAM]) img_apply_param_table();
  if (img_ct.installed[DEFAULT]) {
    img_apply_default_table();
    std::memcpy(s.ae_param, tables.deflt + img_default_at::AE_PARAM, sizeof s.ae_param);
  }
  // Taken last because applying the parameter table replaces the video matrix; an earlier copy
  // would hold the previous one.
  s.default_rgb2yuv = s.rgb2yuv[IMG_COPY_VIDEO];
}
