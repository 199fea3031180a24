// Builders of the image-pipeline DSP commands: sensor input, gains, lens shading, statistics,
// colour matrices, tone curves, filters and bad-pixel correction.
#include "dsp/dsp_cmd_idsp.h"

#include <cstring>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "dsp_cmd_frame.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Makes a zeroed command of type T with its code filled in. The memset covers padding and reserved
// bytes as well as named fields, so whatever a builder leaves alone goes to the DSP as 0 and not
// as stack contents. T must be a plain struct with a cmd_code member.
template <class T>
T cleared(uint32_t code) {
  T c;
  std::memset(&c, 0, sizeof c);
  c.cmd_code = code;
  return c;
}

// A little-endian 16-bit value at any alignment.
uint16_t le16(const void* p, uint32_t off) {
  // Reading single bytes avoids an unaligned 16-bit load, which matters for records that put such
  // a value at an odd offset: the luma sharpness record has one at offset 9.
  const auto* b = static_cast<const uint8_t*>(p) + off;
  // Low byte first: bytes 0x34, 0x12 give 0x1234. The shift binds tighter than the OR, and the sum
  // is formed as int before the cast narrows it.
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint8_t byte_at(const void* p, uint32_t off) { return static_cast<const uint8_t*>(p)[off]; }

using F = dsp_cmd_field_t;
// Heads every field table below, since each command starts with its 32-bit code at offset 0.
constexpr F CODE_FIELD{"cmd_code", 0, 4};
// A single unit printed with %d, for sizes, counts and durations.
constexpr F dec(const char* name, uint8_t off, uint8_t unit) { return F{name, off, unit, 0, 0, 1, true}; }
// An array of `count` units lying back to back from `off`; its printed indexes start at 0. `unit`
// is the size of one element, not of the array.
constexpr F arr(const char* name, uint8_t off, uint8_t unit, uint8_t count) {
  return F{name, off, unit, 0, 0, count};
}

// The offsets in this and the following tables are literal byte positions in the command struct,
// so a change to the struct's layout has to be repeated here or the trace will print the wrong
// bytes. The tables serve the trace only; what is queued comes from the struct.
constexpr F SENSOR_INPUT_FIELDS[] = {CODE_FIELD,
                                     {"sensor_id", 4, 1},
                                     {"field_format", 5, 1},
                                     {"sensor_resolution", 6, 1},
                                     {"sensor_pattern", 7, 1},
                                     arr("first_line_field", 8, 1, 8)};
constexpr F RGB_GAIN_FIELDS[] = {CODE_FIELD, {"r_gain", 4, 4}, {"g_even_gain", 8, 4},
                                 {"g_odd_gain", 12, 4}, {"b_gain", 16, 4}};
// The four addresses are traced as the DSP gets them, that is, pointing into the parameter buffers
// and not at the caller's tables.
constexpr F VIGNETTE_FIELDS[] = {CODE_FIELD,
                                 {"enable", 4, 1},
                                 dec("tile_size", 5, 1),
                                 dec("num_tiles_horizontal", 6, 1),
                                 dec("num_tiles_vertical", 7, 1),
                                 {"tile_gain_addr_red", 8, 4},
                                 {"tile_gain_addr_green_even", 12, 4},
                                 {"tile_gain_addr_green_odd", 16, 4},
                                 {"tile_gain_addr_blue", 20, 4},
                                 {"lookup_shift", 24, 1}};

// The grid and tile lines shared by the statistics commands.
#define AAA_COMMON_FIELDS                                                                     \
  CODE_FIELD, {"ae_awb_enb", 4, 1}, {"histogram_enb", 5, 1}, {"af_enb", 6, 1},                \
      {"data_fifo_base", 8, 4}, {"data_fifo_limit", 12, 4}, dec("ae_awb_tile_num_col", 16, 2), \
      dec("ae_awb_tile_num_row", 18, 2), dec("ae_awb_tile_col_start", 20, 2),                  \
      dec("ae_awb_tile_row_start", 22, 2), dec("ae_awb_tile_width", 24, 2),                    \
      dec("ae_awb_tile_height", 26, 2), {"ae_awb_pix_min_value", 28, 4},                       \
      {"ae_awb_pix_max_value", 32, 4}, {"ae_awb_tile_rgb_shift", 36, 2},                       \
      {"ae_awb_tile_y_shift", 38, 2}, {"ae_awb_tile_min_max_shift", 40, 2},                    \
      dec("af_tile_num_col", 42, 2), dec("af_tile_num_row", 44, 2),                            \
      dec("af_tile_col_start", 46, 2), dec("af_tile_row_start", 48, 2),                        \
      dec("af_tile_width", 50, 2), dec("af_tile_height", 52, 2),                               \
      dec("af_tile_active_width", 54, 2), dec("af_tile_active_height", 56, 2),                 \
      {"af_tile_focus_value_shift", 58, 2}, {"af_tile_y_shift", 60, 2}

// The shared lines end with a 2-byte unit at offset 60, so the part that differs between the
// statistics commands starts at 62.
constexpr F AAA_SETUP_FIELDS[] = {AAA_COMMON_FIELDS, {"af_tile_strength", 62, 2}};
// The arrays fix the offsets that follow them: 7 gains of 2 bytes from 66 end at 80, and 4 shifts
// of 2 bytes from there end at 88.
constexpr F AAA_DEBUG1_FIELDS[] = {AAA_COMMON_FIELDS,
                                   {"af_horizontal_filter1_mode", 62, 1},
                                   {"af_horizontal_filter1_stage1_enb", 63, 1},
                                   {"af_horizontal_filter1_stage2_enb", 64, 1},
                                   {"af_horizontal_filter1_stage3_enb", 65, 1},
                                   arr("af_horizontal_filter1_gain", 66, 2, 7),
                                   arr("af_horizontal_filter1_shift", 80, 2, 4),
                                   {"af_horizontal_filter1_bias_off", 88, 2},
                                   {"af_vertical_filter1_thresh", 90, 2},
                                   {"af_tile_fv1_horizontal_shift", 92, 2},
                                   {"af_tile_fv1_vertical_shift", 94, 2},
                                   {"af_tile_fv1_horizontal_weight", 96, 2},
                                   {"af_tile_fv1_vertical_weight", 98, 2},
                                   {"af_horizontal_filter1_thresh", 100, 2}};
// Same offsets and units as AAA_DEBUG1_FIELDS, because both commands are built in one struct; only
// the printed names say filter 2. A layout change has to be made in both tables.
constexpr F AAA_DEBUG2_FIELDS[] = {AAA_COMMON_FIELDS,
                                   {"af_horizontal_filter2_mode", 62, 1},
                                   {"af_horizontal_filter2_stage1_enb", 63, 1},
                                   {"af_horizontal_filter2_stage2_enb", 64, 1},
                                   {"af_horizontal_filter2_stage3_enb", 65, 1},
                                   arr("af_horizontal_filter2_gain", 66, 2, 7),
                                   arr("af_horizontal_filter2_shift", 80, 2, 4),
                                   {"af_horizontal_filter2_bias_off", 88, 2},
                                   {"af_vertical_filter2_thresh", 90, 2},
                                   {"af_tile_fv2_horizontal_shift", 92, 2},
                                   {"af_tile_fv2_vertical_shift", 94, 2},
                                   {"af_tile_fv2_horizontal_weight", 96, 2},
                                   {"af_tile_fv2_vertical_weight", 98, 2},
                                   {"af_horizontal_filter2_thresh", 100, 2}};
#undef AAA_COMMON_FIELDS

// For commands whose value is one byte at offset 4; the three bytes after it are not traced.
constexpr F STRENGTH8_FIELDS[] = {CODE_FIELD, {"strength", 4, 1}};
// For commands whose value fills the whole word at offset 4. The table must match the struct given
// to value_cmd, or the trace shows the wrong width.
constexpr F STRENGTH32_FIELDS[] = {CODE_FIELD, {"strength", 4, 4}};
constexpr F RGB_TO_RGB_FIELDS[] = {CODE_FIELD, arr("matrix_values", 4, 2, 9)};
// Nine 2-byte coefficients from offset 4 end at 22, where the three offsets follow directly.
constexpr F RGB_TO_YUV_FIELDS[] = {CODE_FIELD, arr("matrix_values", 4, 2, 9), {"y_offset", 22, 2},
                                   {"u_offset", 24, 2}, {"v_offset", 26, 2}};
constexpr F GAMMA_FIELDS[] = {CODE_FIELD, {"tone_curve_addr_red", 4, 4},
                              {"tone_curve_addr_green", 8, 4}, {"tone_curve_addr_blue", 12, 4}};
// Offsets 5 to 7 are not traced: the address after the one-byte enable starts at the next multiple
// of 4. The 32 one-byte thresholds run from 36 to 67.
constexpr F BAD_PIXEL_FIELDS[] = {CODE_FIELD,
                                  {"dynamic_bad_pixel_enable", 4, 1},
                                  {"bad_pixel_input_addr", 8, 4},
                                  dec("bad_pixel_buf_size", 12, 4),
                                  dec("bad_pixel_input_pitch", 16, 4),
                                  dec("window_offset_vertical", 20, 4),
                                  dec("window_offset_horizontal", 24, 4),
                                  dec("window_width", 28, 4),
                                  dec("window_height", 32, 4),
                                  arr("hot_pixel_detection_threshold", 36, 1, 32),
                                  {"k3r_thresh_tables_addr", 68, 4},
                                  {"shift0_to_4", 72, 2},
                                  {"shift5", 74, 1},
                                  {"mode", 75, 1}};
constexpr F FIN_FOUT_FIELDS[] = {CODE_FIELD, dec("fade_in_duration", 4, 2),
                                 dec("fade_out_duration", 6, 2)};
constexpr F CFA_LEAKAGE_FIELDS[] = {CODE_FIELD,         {"alpha_rr", 4, 1},
                                    {"alpha_rb_duration", 5, 1}, {"alpha_br", 6, 1},
                                    {"alpha_bb", 7, 1},       {"saturation_level", 8, 2},
                                    {"threah_k0", 10, 2},     {"threah_k1", 12, 1}};
// Three tables of four bytes, then six single bytes: the fields fill offsets 4 to 21 without a
// gap, which lets the builder copy them in one piece.
constexpr F MCTF_FIELDS[] = {CODE_FIELD,
                             arr("alpha_table", 4, 1, 4),
                             arr("threshold_1", 8, 1, 4),
                             arr("threshold_2", 12, 1, 4),
                             {"mv_coh", 16, 1},
                             {"edge_1", 17, 1},
                             {"edge_2", 18, 1},
                             {"edge_3", 19, 1},
                             {"edge_4", 20, 1},
                             {"selection_mode", 21, 1}};
constexpr F SLOW_SHUTTER_FIELDS[] = {CODE_FIELD, dec("slow_shutter_upsampling_rate", 4, 1)};
constexpr F REPEAT_FRAME_FIELDS[] = {CODE_FIELD, dec("repeat_frame", 4, 4)};
constexpr F SECOND_STREAM_FIELDS[] = {CODE_FIELD,
                                      {"primary_stream_channel", 4, 4},
                                      dec("output_width", 8, 2),
                                      dec("output_height", 10, 2),
                                      dec("encode_width", 12, 2),
                                      dec("encode_height", 14, 2)};
// Each value takes a full word here, though the caller's record holds it in one or two bytes.
constexpr F CFA_NOISE_FIELDS[] = {CODE_FIELD,
                                  {"enable", 4, 4},
                                  {"center_weight_red", 8, 4},
                                  {"center_weight_green", 12, 4},
                                  {"center_weight_blue", 16, 4},
                                  {"thresh_red", 20, 4},
                                  {"thresh_green", 24, 4},
                                  {"thresh_blue", 28, 4}};
constexpr F SAT_LEVEL_FIELDS[] = {CODE_FIELD, {"level", 4, 4}};
constexpr F ENABLE32_FIELDS[] = {CODE_FIELD, {"enable", 4, 4}};
// Six 4-byte coefficients from offset 8 end at 32, where alpha_max_pos starts.
constexpr F LUMA_SHARPNESS_FIELDS[] = {CODE_FIELD,           {"control", 4, 4},
                                       arr("lp_coef", 8, 4, 6), {"alpha_max_pos", 32, 4},
                                       {"alpha_max_neg", 36, 4}, {"thresh_gradient", 40, 4}};
constexpr F MAIN_RESAMPLER_FIELDS[] = {CODE_FIELD, {"strength_luma", 4, 1},
                                       {"strength_chroma", 5, 1}};

// The vignette sets: the toggle is 1 at start and inverted at every command, so the first
// command fills set A while the DSP may still be reading set B. Kept inverted so that the
// cleared record is the start state.
struct IdspModule {
  // 0 when the next command fills set A, 1 when it fills set B.
  uint8_t vignette_toggle_inv;
};
IdspModule im;
FW_BSS(im);

// Builds and issues a command that has a single `value` after its code. The size check inside
// covers the struct only, so the row passed in must also describe an 8-byte command: that is the
// length queued from `c`.
template <class T>
int value_cmd(const dsp_cmd_info_t& row, uint32_t value, std::span<const F> fields) {
  auto c = cleared<T>(row.code);
  // Narrows to the width of the command's own field. With a one-byte field only the low 8 bits
  // survive: 300 is sent as 44, and -1 as 255. Callers wanting a limit must apply it before.
  c.value = static_cast<decltype(c.value)>(value);
  static_assert(sizeof(T) == 8);
  return dsp_cmd_issue(row, &c, fields);
}

// The statistics object's bits FIFO as the DSP sees it.
void stat_fifo(uint32_t obj, uint32_t* base, uint32_t* limit) {
  *base = dsp_addr_of(iavobj_get_bits_base(obj));
  *limit = dsp_addr_of(iavobj_get_bits_limit(obj));
}

// Copies `len` bytes into parameter buffer i and writes the cache back; its DSP address, or 0
// when the buffers were never taken.
uint32_t to_param_buf(uint32_t i, const void* src, uint32_t len) {
  // The buffer number is the caller's choice, and its buffer must hold `len` bytes; the length is
  // not compared with anything here.
  const uint32_t arm = dsp_cmd_buf(i);
  // Leaves before any memory is touched, so callers can use a 0 address as their sign of failure.
  if (!arm) return 0;
  void* p = dram_ptr(arm);
  std::memcpy(p, src, len);
  // Has to come after the copy and before the command is queued: the DSP reads DRAM, not the ARM's
  // data cache, and could otherwise fetch the table's old contents.
  clean_d_cache_region(p, len);
  // The ARM address was needed for the copy and the cache; only the command wants the DSP's view
  // of the same buffer.
  return dsp_addr_of(arm);
}

}  // namespace

// Tells which set the next vignette command will fill, 0 for A and 1 for B, without changing it.
// Ask before calling dsp_vignette_compensation_cmd, which moves on to the other set.
int dsp_vignette_next_set() { return im.vignette_toggle_inv; }

// Sends the sensor record as it stands: the record has to be laid out like the command from
// sensor_id onwards.
int dsp_sensor_input_setup_cmd(const iav_sensor_input_rec* rec) {
  // Being constexpr, the row is found during compilation from the builder's name and the command
  // code. That is what allows the size check below to stop the build when the row and the struct
  // disagree.
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_sensor_input_setup_cmd", 0x2001);
  static_assert(row.size == sizeof(dsp_sensor_input_setup_cmd_t));
  auto c = cleared<dsp_sensor_input_setup_cmd_t>(row.code);
  // One copy that starts at sensor_id and runs on over the fields behind it. A member added to the
  // record must be added at the same place in the command.
  std::memcpy(&c.sensor_id, rec, sizeof *rec);
  return dsp_cmd_issue(row, &c, SENSOR_INPUT_FIELDS);
}

// Copies the gains by name, so the record's order of members need not match the command's.
int dsp_rgb_gain_adjustment_cmd(const iav_rgb_gain_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_rgb_gain_adjustment_cmd", 0x2002);
  static_assert(row.size == sizeof(dsp_rgb_gain_adjustment_cmd_t));
  auto c = cleared<dsp_rgb_gain_adjustment_cmd_t>(row.code);
  c.r_gain = rec->r_gain;
  c.g_even_gain = rec->g_even_gain;
  c.g_odd_gain = rec->g_odd_gain;
  c.b_gain = rec->b_gain;
  return dsp_cmd_issue(row, &c, RGB_GAIN_FIELDS);
}

// Copies four gain tables into the set of buffers whose turn it is and sends their DSP addresses.
// The tables are copied even when `enable` is 0, so all four addresses in the record must lead to
// DSP_VIGNETTE_TABLE_SIZE readable bytes. The caller may reuse its tables after the return, as the
// command points at the copies.
int dsp_vignette_compensation_cmd(const iav_vignette_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_vignette_compensation_cmd", 0x2003);
  static_assert(row.size == sizeof(dsp_vignette_compensation_cmd_t));
  // Must be read before the toggle is flipped on the next line. With the toggle at 0 the tables go
  // to buffers DSP_CMD_BUF_VIGNETTE_A + 0 to + 3, so the four buffers of a set must be numbered
  // consecutively.
  const uint32_t first = im.vignette_toggle_inv ? DSP_CMD_BUF_VIGNETTE_B : DSP_CMD_BUF_VIGNETTE_A;
  im.vignette_toggle_inv ^= 1;
  auto c = cleared<dsp_vignette_compensation_cmd_t>(row.code);
  c.enable = rec->enable;
  c.tile_size = rec->tile_size;
  c.num_tiles_horizontal = rec->num_tiles_horizontal;
  c.num_tiles_vertical = rec->num_tiles_vertical;
  // Same order as rec->gain_addr and as the buffers of a set: red, green even, green odd, blue.
  // The index i ties all three together.
  uint32_t* const dst[4] = {&c.tile_gain_addr_red, &c.tile_gain_addr_green_even,
                            &c.tile_gain_addr_green_odd, &c.tile_gain_addr_blue};
  for (uint32_t i = 0; i < 4; ++i) {
    *dst[i] = to_param_buf(first + i, dram_ptr(rec->gain_addr[i]), DSP_VIGNETTE_TABLE_SIZE);
    if (!*dst[i]) {
      printk("vignette compensation: no table buffer");
      // dsp_cmd_issue is not reached on this path, so the failure is recorded here; last_result
      // would otherwise still show an earlier command.
      return dsp_cmd_set_result(-1);
    }
  }
  c.lookup_shift = rec->lookup_shift;
  return dsp_cmd_issue(row, &c, VIGNETTE_FIELDS);
}

// Joins two records: `enable` holds the three switches, `layout` the tiles and the object whose
// FIFO receives the statistics.
int dsp_aaa_statistics_setup_cmd(const iav_aaa_layout_rec* layout, const iav_aaa_enable_rec* enable) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_aaa_statistics_setup_cmd", 0x2004);
  static_assert(row.size == sizeof(dsp_aaa_statistics_setup_cmd_t));
  auto c = cleared<dsp_aaa_statistics_setup_cmd_t>(row.code);
  c.ae_awb_enb = enable->ae_awb;
  c.histogram_enb = enable->histogram;
  c.af_enb = enable->af;
  // The command carries the FIFO's base and limit as DSP addresses, taken from the statistics
  // object at the time of the call.
  stat_fifo(layout->stat_obj, &c.data_fifo_base, &c.data_fifo_limit);
  // Grid and tiles are copied whole; together they fill the stretch between the FIFO limit and the
  // strength, offsets 16 to 61.
  c.grid = layout->grid;
  c.tiles = layout->tiles;
  c.af_tile_strength = layout->af_tile_strength;
  return dsp_cmd_issue(row, &c, AAA_SETUP_FIELDS);
}

namespace {

// Common body of the two debug commands, which differ in row, filter, weights, threshold and trace
// names. Switches, FIFO, grid and tiles come from the same record both times, so the two commands
// agree on them.
int aaa_debug_cmd(const dsp_cmd_info_t& row, const iav_af_statistics_rec* rec,
                  const dsp_af_filter_t& filter, const uint16_t* fv, uint16_t thresh,
                  std::span<const F> fields) {
  auto c = cleared<dsp_aaa_statistics_debug_cmd_t>(row.code);
  c.ae_awb_enb = rec->ae_awb_enb;
  c.histogram_enb = rec->histogram_enb;
  c.af_enb = rec->af_enb;
  stat_fifo(rec->stat_obj, &c.data_fifo_base, &c.data_fifo_limit);
  c.grid = rec->grid;
  c.tiles = rec->tiles;
  c.filter = filter;
  // `fv` must have four entries in this order: horizontal shift, vertical shift, horizontal
  // weight, vertical weight.
  c.af_tile_fv_horizontal_shift = fv[0];
  c.af_tile_fv_vertical_shift = fv[1];
  c.af_tile_fv_horizontal_weight = fv[2];
  c.af_tile_fv_vertical_weight = fv[3];
  c.af_horizontal_filter_thresh = thresh;
  return dsp_cmd_issue(row, &c, fields);
}

}  // namespace

// Sends two commands for one record: code 0xff04 with the first filter, then 0xff05 with the
// second. Both rows are listed under this builder's name, so the code is what tells them apart.
int dsp_aaa_statistics_debug1_cmd(const iav_af_statistics_rec* rec) {
  constexpr const dsp_cmd_info_t& row1 = dsp_cmd_row("dsp_aaa_statistics_debug1_cmd", 0xff04);
  constexpr const dsp_cmd_info_t& row2 = dsp_cmd_row("dsp_aaa_statistics_debug1_cmd", 0xff05);
  static_assert(row1.size == sizeof(dsp_aaa_statistics_debug_cmd_t));
  static_assert(row2.size == sizeof(dsp_aaa_statistics_debug_cmd_t));
  const int r = aaa_debug_cmd(row1, rec, rec->filter1, rec->fv1, rec->filter1_thresh, AAA_DEBUG1_FIELDS);
  // A negative result ends the call, and the second command is not tried. If the second one fails
  // instead, the first is already queued and is not taken back; the caller sees only the second
  // result.
  if (r < 0) return r;
  return aaa_debug_cmd(row2, rec, rec->filter2, rec->fv2, rec->filter2_thresh, AAA_DEBUG2_FIELDS);
}

// Only the low byte of `strength` reaches the DSP, see value_cmd.
int dsp_luma_sharpen_setup_cmd(int strength) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_luma_sharpen_setup_cmd", 0x2005);
  return value_cmd<dsp_byte_value_cmd_t>(row, static_cast<uint32_t>(strength), STRENGTH8_FIELDS);
}

// Reads nine little-endian 16-bit coefficients, 18 bytes in all, from a record that may lie at any
// address.
int dsp_rgb_to_rgb_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_rgb_to_rgb_setup_cmd", 0x2006);
  static_assert(row.size == sizeof(dsp_rgb_to_rgb_setup_cmd_t));
  auto c = cleared<dsp_rgb_to_rgb_setup_cmd_t>(row.code);
  // The cast restores the sign: bytes 0x00, 0xff are read as 0xff00 and stored as -256.
  for (uint32_t i = 0; i < 9; ++i) c.matrix_values[i] = static_cast<int16_t>(le16(rec, 2 * i));
  return dsp_cmd_issue(row, &c, RGB_TO_RGB_FIELDS);
}

// Reads 24 bytes: the nine coefficients as in dsp_rgb_to_rgb_setup_cmd, then three signed offsets.
int dsp_rgb_to_yuv_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_rgb_to_yuv_setup_cmd", 0x2007);
  static_assert(row.size == sizeof(dsp_rgb_to_yuv_setup_cmd_t));
  auto c = cleared<dsp_rgb_to_yuv_setup_cmd_t>(row.code);
  for (uint32_t i = 0; i < 9; ++i) c.matrix_values[i] = static_cast<int16_t>(le16(rec, 2 * i));
  // The matrix takes 9 * 2 = 18 bytes, so the offsets lie at 18, 20 and 22 in the record and 4
  // bytes further on in the command, behind its code.
  c.y_offset = static_cast<int16_t>(le16(rec, 18));
  c.u_offset = static_cast<int16_t>(le16(rec, 20));
  c.v_offset = static_cast<int16_t>(le16(rec, 22));
  return dsp_cmd_issue(row, &c, RGB_TO_YUV_FIELDS);
}

// Expects 3 * 512 = 1536 bytes at `rec`: the red, green and blue tables one after the other. They
// are copied to three consecutive parameter buffers, the same ones at each call, and the command
// carries only their addresses.
int dsp_gamma_curve_lookup_table_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_gamma_curve_lookup_table_setup_cmd", 0x2008);
  static_assert(row.size == sizeof(dsp_gamma_curve_lookup_table_setup_cmd_t));
  auto c = cleared<dsp_gamma_curve_lookup_table_setup_cmd_t>(row.code);
  const auto* b = static_cast<const uint8_t*>(rec);
  uint32_t* const dst[3] = {&c.tone_curve_addr_red, &c.tone_curve_addr_green, &c.tone_curve_addr_blue};
  for (uint32_t i = 0; i < 3; ++i) {
    // Byte pairs copied as they are: the tables are little-endian like the DSP.
    *dst[i] = to_param_buf(DSP_CMD_BUF_GAMMA + i, b + 512 * i, 512);
    // Refuses the whole command when a buffer is absent, so no command with a 0 table address is
    // queued; the -1 is recorded because dsp_cmd_issue is skipped.
    if (!*dst[i]) {
      printk("gamma curve lookup table setup: no table buffer");
      return dsp_cmd_set_result(-1);
    }
  }
  return dsp_cmd_issue(row, &c, GAMMA_FIELDS);
}

int dsp_noise_filter_setup_cmd(int strength) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_noise_filter_setup_cmd", 0x2009);
  return value_cmd<dsp_byte_value_cmd_t>(row, static_cast<uint32_t>(strength), STRENGTH8_FIELDS);
}

// Sends the record with one field changed, the address of the bad-pixel map. The map itself is not
// copied: the DSP reads it from the caller's buffer, which must therefore stay in place after the
// return.
int dsp_bad_pixel_correct_setup_cmd(const iav_bad_pixel_correct_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_bad_pixel_correct_setup_cmd", 0x200a);
  static_assert(row.size == sizeof(dsp_bad_pixel_correct_setup_cmd_t));
  // The record has to be exactly the command without its 4-byte code; otherwise the single copy
  // below would leave a tail unset or write past the end of `c`.
  static_assert(sizeof(iav_bad_pixel_correct_rec) == sizeof(dsp_bad_pixel_correct_setup_cmd_t) - 4);
  // Writes the map back from the cache to DRAM before the DSP is told of it. This uses the ARM
  // address still in the record, and is skipped when there is no map or its size is 0.
  if (rec->bad_pixel_input_addr && rec->bad_pixel_buf_size)
    clean_d_cache_region(dram_ptr(rec->bad_pixel_input_addr), rec->bad_pixel_buf_size);
  auto c = cleared<dsp_bad_pixel_correct_setup_cmd_t>(row.code);
  std::memcpy(&c.dynamic_bad_pixel_enable, rec, sizeof *rec);
  // Has to follow the copy, which has just put the ARM address into this field.
  c.bad_pixel_input_addr = dsp_addr_of(rec->bad_pixel_input_addr);
  return dsp_cmd_issue(row, &c, BAD_PIXEL_FIELDS);
}

int dsp_video_fin_fout_setup_cmd(const iav_fin_fout_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_video_fin_fout_setup_cmd", 0x200b);
  static_assert(row.size == sizeof(dsp_video_fin_fout_setup_cmd_t));
  auto c = cleared<dsp_video_fin_fout_setup_cmd_t>(row.code);
  c.fade_in_duration = rec->fade_in_duration;
  c.fade_out_duration = rec->fade_out_duration;
  return dsp_cmd_issue(row, &c, FIN_FOUT_FIELDS);
}

// Unpacks a 9-byte record field by field, since its 16-bit values at 4 and 6 may be unaligned in
// memory.
int dsp_cfa_domain_leakage_filter_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_cfa_domain_leakage_filter_setup_cmd", 0x200c);
  static_assert(row.size == sizeof(dsp_cfa_domain_leakage_filter_setup_cmd_t));
  auto c = cleared<dsp_cfa_domain_leakage_filter_setup_cmd_t>(row.code);
  c.alpha_rr = byte_at(rec, 0);
  c.alpha_rb_duration = byte_at(rec, 1);
  c.alpha_br = byte_at(rec, 2);
  c.alpha_bb = byte_at(rec, 3);
  c.saturation_level = le16(rec, 4);
  c.threah_k0 = le16(rec, 6);
  c.threah_k1 = byte_at(rec, 8);
  return dsp_cmd_issue(row, &c, CFA_LEAKAGE_FIELDS);
}

int dsp_mctf_strength_parameters_setup_cmd(const iav_mctf_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_mctf_strength_parameters_setup_cmd", 0x200d);
  static_assert(row.size == sizeof(dsp_mctf_strength_parameters_setup_cmd_t));
  auto c = cleared<dsp_mctf_strength_parameters_setup_cmd_t>(row.code);
  // Starts at alpha_table but is meant to run past it, over both threshold tables and the single
  // bytes up to selection_mode. The record must keep the command's order.
  std::memcpy(c.alpha_table, rec, sizeof *rec);
  return dsp_cmd_issue(row, &c, MCTF_FIELDS);
}

// Uses only the first byte of the record.
int dsp_set_slow_shutter_upsampling_rate_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_set_slow_shutter_upsampling_rate_cmd", 0x200e);
  return value_cmd<dsp_byte_value_cmd_t>(row, byte_at(rec, 0), SLOW_SHUTTER_FIELDS);
}

int dsp_set_sensor_repeat_frame_cmd(uint32_t repeat_frame) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_set_sensor_repeat_frame_cmd", 0x200f);
  return value_cmd<dsp_word_value_cmd_t>(row, repeat_frame, REPEAT_FRAME_FIELDS);
}

int dsp_enable_second_stream_cmd(const iav_second_stream_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_enable_second_stream_cmd", 0x2125);
  static_assert(row.size == sizeof(dsp_enable_second_stream_cmd_t));
  auto c = cleared<dsp_enable_second_stream_cmd_t>(row.code);
  c.primary_stream_channel = rec->primary_stream_channel;
  c.output_width = rec->output_width;
  c.output_height = rec->output_height;
  c.encode_width = rec->encode_width;
  c.encode_height = rec->encode_height;
  return dsp_cmd_issue(row, &c, SECOND_STREAM_FIELDS);
}

// Widens a packed 10-byte record into 32-bit words: four single bytes at 0 to 3, then three 16-bit
// thresholds at 4, 6 and 8. The upper bits of each word are 0.
int dsp_cfa_noise_filter_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_cfa_noise_filter_setup_cmd", 0xf001);
  static_assert(row.size == sizeof(dsp_cfa_noise_filter_setup_cmd_t));
  auto c = cleared<dsp_cfa_noise_filter_setup_cmd_t>(row.code);
  c.enable = byte_at(rec, 0);
  c.center_weight_red = byte_at(rec, 1);
  c.center_weight_green = byte_at(rec, 2);
  c.center_weight_blue = byte_at(rec, 3);
  c.thresh_red = le16(rec, 4);
  c.thresh_green = le16(rec, 6);
  c.thresh_blue = le16(rec, 8);
  return dsp_cmd_issue(row, &c, CFA_NOISE_FIELDS);
}

// The level is an unsigned 16-bit value at the start of the record, sent in a 32-bit field: 0xffff
// goes out as 65535, not as -1.
int dsp_digital_gain_sat_level_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_digital_gain_sat_level_cmd", 0xf002);
  return value_cmd<dsp_word_value_cmd_t>(row, le16(rec, 0), SAT_LEVEL_FIELDS);
}

// The record's first byte is passed on as a 32-bit word; it is not reduced to 0 or 1.
int dsp_chroma_median_filter_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_chroma_median_filter_setup_cmd", 0xf003);
  return value_cmd<dsp_word_value_cmd_t>(row, byte_at(rec, 0), ENABLE32_FIELDS);
}

// Takes one byte like the chroma median filter, but is traced as a strength, hence the 32-bit
// strength table.
int dsp_luma_direction_filter_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_luma_direction_filter_setup_cmd", 0xf004);
  return value_cmd<dsp_word_value_cmd_t>(row, byte_at(rec, 0), STRENGTH32_FIELDS);
}

// Unpacks an 11-byte record: control at 0, six coefficients at 1 to 6, the two alpha limits at 7
// and 8, the gradient threshold at 9 and 10.
int dsp_luma_sharpeness_setup_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_luma_sharpeness_setup_cmd", 0xf005);
  static_assert(row.size == sizeof(dsp_luma_sharpeness_setup_cmd_t));
  auto c = cleared<dsp_luma_sharpeness_setup_cmd_t>(row.code);
  c.control = byte_at(rec, 0);
  // Each coefficient grows from one byte in the record to a 32-bit word in the command, so a block
  // copy would not do.
  for (uint32_t i = 0; i < 6; ++i) c.lp_coef[i] = byte_at(rec, 1 + i);
  c.alpha_max_pos = byte_at(rec, 7);
  c.alpha_max_neg = byte_at(rec, 8);
  c.thresh_gradient = le16(rec, 9);
  return dsp_cmd_issue(row, &c, LUMA_SHARPNESS_FIELDS);
}

// Both strengths are cut to their low 8 bits; the caller keeps them within 0 to 255.
int dsp_main_resampler_bandwidth_cmd(int strength_luma, int strength_chroma) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_main_resampler_bandwidth_cmd", 0xf006);
  static_assert(row.size == sizeof(dsp_main_resampler_bandwidth_cmd_t));
  auto c = cleared<dsp_main_resampler_bandwidth_cmd_t>(row.code);
  c.strength_luma = static_cast<uint8_t>(strength_luma);
  c.strength_chroma = static_cast<uint8_t>(strength_chroma);
  return dsp_cmd_issue(row, &c, MAIN_RESAMPLER_FIELDS);
}

int dsp_cfa_resampler_bandwidth_cmd(int strength) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_cfa_resampler_bandwidth_cmd", 0xf007);
  return value_cmd<dsp_byte_value_cmd_t>(row, static_cast<uint32_t>(strength), STRENGTH8_FIELDS);
}
