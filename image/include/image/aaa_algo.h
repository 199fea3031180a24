// The 3A algorithms: the 3A run the image manager calls once per statistics frame, the auto
// exposure with its ratio tables, gain lines and program lines, and the image adjustment by gain
// and exposure index. Everything here runs in the "Image Manager" task.
#pragma once
#include <cstddef>
#include <cstdint>

#include "image/img_types.h"

// Entries of the sensor's default parameters: the number of shutter indexes, the AE steps per
// EV, then the base shutters by frame rate (T60 is also the slow-shutter shutter).
enum : int {
  SENSOR_P_NSH = 0,
  SENSOR_P_S = 1,
  SENSOR_P_T120 = 5,
  SENSOR_P_T100 = 6,
  SENSOR_P_T60 = 7,
  SENSOR_P_T50 = 8,
  SENSOR_P_T30 = 9,
  SENSOR_P_T25 = 10,
  SENSOR_P_T15 = 11,
  SENSOR_P_T2 = 12
};

// A tile's luma on the 14-bit scale the AE's brightness curves and the flicker detector's energy
// thresholds are laid out for; the statistics give 10-bit means.
inline uint32_t aaa_tile_luma14(const aaa_tile_means& m, uint32_t i) {
  const uint32_t v = uint32_t{m.luma[i]} << 4;
  return v > 0x3FFF ? 0x3FFF : v;
}

// ---- the 3A run ----

// The record handed to the AE step: the ready bytes, the exposure-changed flag, the live-view
// exposure and the five capture exposures (the first carries the flash decision).
struct ae_algo_io {
  uint8_t ae_ready, awb_ready, af_ready, exposure_changed;
  ae_info video;
  ae_info capture[5];
};
static_assert(offsetof(ae_algo_io, video) == 4 && sizeof(ae_algo_io) == 4 + 6 * sizeof(ae_info));

struct awb_algo_io {
  uint8_t awb_ready, awb_converged, reserved, gains_changed;
  uint16_t cur[3];  // R, G, B; 1024 = unity
  uint16_t cap[3];
};
static_assert(sizeof(awb_algo_io) == 16);

// Slots 0 and 1 of the 3A callback table. kind: 0 all, 1 AE, 2 AWB, 3 AF.
int aaa_algo_init(uint32_t kind);
int aaa_algo_run(img_state* st, aaa_result* res);
// The callback table with both entries (registered through 0xB6000856).
extern const aaa_algo_ops aaa_algo_table;
// The AF status record with the image manager's last AF result in its third word.
int aaa_get_af_status(uint32_t out[4]);
// AE ready, AWB ready, AF ready: what a capture waits on.
const uint8_t* aaa_capture_status();
uint32_t aaa_capture_count();

// ---- auto exposure ----

// Entry i of the up (dir 0) or down (dir 1) ratio table of S steps per EV: round(1024 x 2^(+-i/S)).
uint32_t ae_ratio_of(uint32_t s, int dir, uint32_t i);
uint32_t ae_ratio_top(uint32_t s);
// The signed number of 1/S-EV steps between two positive values (positive when a <= b).
int32_t ae_ev_delta(uint32_t a, uint32_t b);
int ae_algo_init();
// The gain and program lines of a frame rate and flicker rate (1 = 60 Hz, 2 = 50 Hz); the key.
int ae_build_tables(uint32_t fps, uint8_t flicker_rate);
void ae_algo_run(ae_algo_io* io);
// kind 1 re-selects the program line, 0 is the normal step. Returns the index applied.
int32_t ae_set_exposure(int kind, int32_t index, ae_info* out);
int ae_set_dark_gain_threshold(uint16_t t);
int ae_dark_gain_lock(int set, uint8_t* byte);
int ae_get_index_info(uint16_t* index, uint16_t* offset);
int ae_set_test_mode(uint8_t mode, uint16_t length);
void ae_debug_command(const char* word, int32_t value);

// The tables and state the tests and the console read.
inline constexpr uint32_t AE_LINE_LEN = 4000;
struct ae_program_line {
  int16_t shutter[AE_LINE_LEN];  // 0: no exposure at this index
  int16_t agc[AE_LINE_LEN];
  int16_t iris[AE_LINE_LEN];
  int16_t dgain[AE_LINE_LEN];
  uint16_t count;
  uint8_t s;
};
struct ae_limits {
  int32_t slow_min, table_min, min_30, table_max, still_max, ng, nt;
};
const ae_program_line& ae_line(int which);  // 0 or 1
const ae_limits& ae_get_limits();
int32_t ae_current_index();
uint8_t ae_line_in_use();
uint8_t ae_at_limit();
uint16_t ae_luma_stat();
uint16_t ae_running_target();
uint8_t ae_frame_key();
uint8_t ae_tolerance();
// The luma of the last measure and the bands of the last step (0 when AE has not stepped).
struct ae_bands {
  uint32_t target, hi, lo, hi2, lo2;
};
ae_bands ae_last_bands();
// The speed profile of a frame rate: zone values 1..5, their speeds, zone values -1..-6, speeds.
struct ae_speed {
  int8_t up[5];
  uint8_t up_speed[5];
  int8_t down[6];
  uint8_t down_speed[6];
};
ae_speed ae_speed_profile(uint8_t profile, uint32_t fps);
// The flicker rate the tables follow (1 = 60 Hz, 2 = 50 Hz) and the largest tile luma / 16 of the
// last measure.
uint8_t ae_flicker_rate();
uint32_t ae_max_tile();

// ---- still exposures ----

// The capture's exposure settings: bracketing on (the shots and their offsets from the AE
// bracketing record), fixed ISO (0 automatic, 1..8), the gain-to-shutter trade strength (0..10)
// and the measured flash level (0 none, 1..200). The still capture sequence sets them.
struct ae_capture_param {
  uint8_t bracketing, fixed_iso, trade, flash_level;
};
void ae_set_capture_param(const ae_capture_param* p);
ae_capture_param ae_get_capture_param();
// The ISO number of the record's AGC index, into its ISO field.
void ae_iso_from_agc(ae_info* e);
// Under mains light no shutter longer than 1/60 s (1/50 s), then the trade of gain for shutter.
void ae_still_shutter_limits(ae_info* e);
// The shutter moved onto 1, 2, 4 or 8 light periods, the difference into the gain.
void ae_still_banding(ae_info* e);
void ae_still_fixed_iso(ae_info* e);
// The flash shutter, the flash table's level and AGC offset.
void ae_flash_exposure(ae_info* e);
// The capture exposures of an exposure index (mode 3: pre-flash); the number of shots.
int ae_still_exposure(uint8_t mode, int32_t index, ae_info out[5]);

// ---- auto white balance ----

inline constexpr uint32_t AWB_ZONES = 12, AWB_PRESETS = 15;
inline constexpr uint32_t AWB_BLOCK_AT = 0x0550;  // in the default table
#pragma pack(push, 1)
// b >= slope * r / 1024 + offset (lines 1 and 3) or <= (lines 2 and 4), in gain-ratio units.
struct awb_line {
  int16_t slope, offset;
};
// A white zone in the plane of a tile's R ratio (1024 * G / R) and B ratio (1024 * G / B).
struct awb_zone {
  int8_t weight;  // 0 unused, -1 only when asked for, other negative values reject the tile
  uint8_t reserved;
  uint16_t r_min, r_max, b_min, b_max;
  awb_line line[4];
};
// The AWB parameter block (586 bytes at AWB_BLOCK_AT).
struct awb_param_block {
  awb_zone zones[AWB_ZONES];
  uint8_t default_weight[AWB_ZONES];  // the zones' weights in use
  // The ratio correction (x / 1024): R ratio at the warm and the cool blend, B likewise.
  uint16_t correction[4];
  uint8_t reserved[0xBE];
  uint8_t luma_class[64];  // by 8-bit tile luma / 4: 0 the tile is not used, else its weight
};
#pragma pack(pop)
static_assert(sizeof(awb_zone) == 26 && offsetof(awb_zone, line) == 10);
static_assert(offsetof(awb_param_block, default_weight) == 0x138 &&
              offsetof(awb_param_block, correction) == 0x144 &&
              offsetof(awb_param_block, luma_class) == 0x20A && sizeof(awb_param_block) == 586);

// What the presets give: the blends of presets 1 and 2 ((3 p2 + 2 p1) / 5 warm, (3 p1 + 2 p2) /
// 5 cool), the flash white point (presets 4 and 5), the two spreads of the automatic speed and
// the four colour-temperature breakpoints by R gain, warm to cool.
struct awb_derived {
  wb_gain warm, cool, flash;
  int32_t spread_big, spread_small;
  int32_t bp[4];
};
awb_derived awb_derive(const wb_gain presets[AWB_PRESETS]);
// The zone (1-based) a tile of these ratios falls into among zones first..first + count - 1: the
// largest weight wins, the first on ties; 0 none, -1 rejected by a negative-weight zone.
int awb_tile_zone(const awb_zone* zones, uint32_t first, uint32_t count, uint16_t r_ratio,
                  uint16_t b_ratio);
int awb_algo_init();
void awb_algo_run(awb_algo_io* io);
// 0 and the gains (R, G, B) when at least one tile lies in a zone of the set; else non-zero.
int awb_white_check(uint32_t first, uint32_t count, uint16_t gains[3]);
int awb_get_calibration_gains(uint16_t* r, uint16_t* g, uint16_t* b);
void awb_debug_command(const char* word);
// The face white balance: the mean gain ratios of the tiles under the detected faces, scaled by
// the skin-tone factors; 0 with the gains, or -1 when off, without faces or with a tile invalid.
int awb_face_wb(uint16_t* r, uint16_t* b);
void awb_print_white_check();
const awb_derived& awb_derived_now();
const uint8_t* awb_tile_zones();  // the zone of every tile at the last white check
int32_t awb_speed();

// ---- anti-flicker ----

struct flicker_status {
  uint8_t enabled, running, rate, reserved;  // rate 50 or 60, 0 none
};
static_assert(sizeof(flicker_status) == 4);
// One detector step once per frame; reset clears everything first; run 0 only resets.
void aaa_flicker_detect(int run, int reset);
void aaa_enable_flicker_detect(uint8_t on);
void aaa_flicker_reset();
void aaa_get_flicker_status(flicker_status* out);
uint8_t aaa_get_flicker_rate();
// The AE side: the new flicker-detection state (10 waiting, 11 detecting, 20 idle, 22 switched).
uint8_t ae_flicker_control(uint8_t state);
void aaa_flicker_debug(uint8_t level);
// The rate the exposure tables follow in automatic mode once detected: 1 = 60 Hz, 2 = 50 Hz,
// 0 none yet; the AE side's frame count cleared.
uint8_t aaa_flicker_found();
void aaa_flicker_count_clear();
// The detector's coefficient class of a frame rate (0: 15 fps, 1: 25 and 30, 2: other rates)
// and its two filters' last outputs of row `row` (60 Hz filter, then 50 Hz).
int flicker_class_of(uint32_t fps);
struct flicker_coefs {
  double a[5];  // a0 = 65536
  double k;     // b = (k, 0, -2k, 0, k)
};
const flicker_coefs& flicker_filter(int cls, int which);  // which 0: 60 Hz, 1: 50 Hz
void flicker_outputs(int row, double out[2]);

// ---- image adjustment ----

// The ADJ table: AGC rows, EV rows, colour points and two gamma curves (0xEC9 bytes).
#pragma pack(push, 1)
struct adj_agc_row {
  uint8_t cfa1, cfa2, cfa3;
  uint16_t cfa_level;
  uint8_t sharp1, sharp2;
  uint16_t sharp_level;
  uint8_t resamp1, resamp2;
  uint8_t bad_pixel;
  int16_t black_level;
  uint8_t ctab1, ctab2;
};
struct adj_ev_row {
  uint8_t wb_warm[2], wb_mid[2], wb_cool[2];  // R, B; 128 = unity
  uint8_t ae_target;
  uint8_t saturation;
  uint8_t knee[3];
  uint8_t gamma_ratio[3];
};
struct adj_color_point {
  uint16_t key;  // R ratio
  uint16_t reserved;
  int16_t m[9];
};
struct adj_table {
  uint8_t agc_rows;
  adj_agc_row agc[16];
  uint8_t ev_rows;
  adj_ev_row ev[16];
  uint8_t unused[0x70];
  uint8_t color_flags;       // bit 0 send the matrix, bit 1 send the colour table
  adj_color_point color[5];  // low, middle, high, saturation 0, saturation 255
  gamma_curve gamma_a;
  gamma_curve gamma_b;
};
#pragma pack(pop)
static_assert(sizeof(adj_agc_row) == 16 && sizeof(adj_ev_row) == 14 &&
              sizeof(adj_color_point) == 22);
static_assert(offsetof(adj_table, agc) == 0x001 && offsetof(adj_table, ev_rows) == 0x101 &&
              offsetof(adj_table, ev) == 0x102 && offsetof(adj_table, unused) == 0x1E2 &&
              offsetof(adj_table, color_flags) == 0x252 && offsetof(adj_table, color) == 0x253 &&
              offsetof(adj_table, gamma_a) == 0x2C1 && offsetof(adj_table, gamma_b) == 0x8C5);
static_assert(sizeof(adj_table) == 0xEC9);

// The ADJ parameters of the image parameter table (28 bytes; this project's layout): mode bit 0
// auto knee, bit 1 auto gamma; for each, the histogram's entries from bin `lo` to `hi` (of the
// 256-entry normalised histogram) are summed and placed against thresholds t0 < t1 <= t2 < t3.
struct adj_auto_cfg {
  uint8_t lo, hi;
  uint16_t t[4];
};
struct adj_params {
  uint8_t reserved;
  uint8_t mode;
  adj_auto_cfg knee, gamma;
  uint8_t spare[6];
};
static_assert(sizeof(adj_auto_cfg) == 10 && sizeof(adj_params) == 28 &&
              offsetof(adj_params, knee) == 2 && offsetof(adj_params, gamma) == 12);
inline constexpr uint8_t ADJ_AUTO_KNEE = 1, ADJ_AUTO_GAMMA = 2;
// The value the histogram asks for: low..mid between t0 and t1, mid..high between t2 and t3,
// otherwise the row's (mid) value.
int32_t adj_auto_target(const uint16_t hist[256], const adj_auto_cfg& c, uint8_t low, uint8_t mid,
                        uint8_t high);
// One smoothing step of an auto value toward its target; `moving` keeps the dead band's state.
int32_t adj_auto_smooth(int32_t value, int32_t target, uint8_t* moving, bool knee);
// The test command words "gamma", "knee" (force 128) and "video" (prints).
void adj_debug_command(const char* word);
// The knee and gamma ratio in use.
int32_t adj_knee();
int32_t adj_gamma_ratio();
// The still sequence's steps: the still table at the AGC index sent for still mode, and the still
// RGB-to-RGB matrix and colour conversion.
void adj_still_set_filters(uint32_t agc_index);
void adj_still_set_color(uint16_t r_gain, uint16_t b_gain);
// The still settings the last still step sent.
const adj_agc_row& adj_still_row();

uint32_t adj_get_agc_index(const ae_info& e);
uint32_t adj_get_ev_index(const ae_info& e);
// Row interpolation at an index (row spacing 1024): n rows in use.
adj_agc_row adj_interp_agc(const adj_table& t, uint32_t index);
adj_ev_row adj_interp_ev(const adj_table& t, uint32_t index);
void adj_video_set_ev(uint32_t ev_index, uint8_t style);
void adj_video_set_color(uint16_t r_gain, uint16_t b_gain, uint8_t style);
void adj_video_set_filters(uint32_t agc_index, uint8_t style);
void adj_still_set_ev(uint32_t ev_index);
void adj_capture_set_color(uint16_t r_gain, uint16_t b_gain);
void adj_capture_set_filters(uint32_t agc_index, uint8_t style);
void adj_capture_set_black_level(uint32_t agc_index);
int adj_color_control(int32_t saturation, uint16_t r, uint16_t g, uint16_t b, const adj_table& t,
                      rgb2rgb_matrix* matrix, uint8_t* color_table);
void adj_reset();
// The ADJ exposure record (the interpolated EV row) AE and AWB read.
const adj_ev_row& adj_exposure();
