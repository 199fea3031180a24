// The contrast auto-focus engines and the AF block they exchange with the 3A run: the engine for
// lens ids 64..127 (`af_engine_hi`) and the choice of engine by lens id. The board's fixed lens
// (0x80) has no engine.
#pragma once
#include <cstdint>

#include "image/img_types.h"
#include "image/lens.h"

enum af_engine : uint8_t { AF_ENGINE_NONE = 0, AF_ENGINE_HI = 1, AF_ENGINE_LO = 2 };
af_engine af_engine_for(uint8_t lens_id);

// What the 3A run hands an engine each statistics frame and what it reads back.
struct af_block {
  aaa_tile_cfg tile;                       // the AF tile layout
  aaa_af_tile_stat stat[AAA_AF_TILES];     // luma, FV1, FV2 per tile
  uint8_t fresh;                           // the statistics are a new frame's
  uint8_t mode, mode_request;              // image modes
  uint16_t zoom_pos;
  lens_focus_status focus;
  lens_zoom_status zoom;
  uint16_t frame_rate;
  uint8_t range;                           // the single search's range byte
  int32_t focus_target;
  uint16_t focus_speed;
  int32_t zoom_target;
  uint16_t zoom_speed;
  uint8_t zoom_move;
  uint8_t busy, ready, in_focus;
  uint8_t result;                          // 1 peak, 2 none
};

// One frame of the engine with the image modes given: the AF block filled from the newest
// statistics and the lens, the engine run, its focus target sent to the lens.
int af_frame(uint8_t mode, uint8_t mode_request);
// The AF block of the last frame the 3A run handed an engine.
const af_block& img_af_block();

// ---- af_engine_hi ----
int afh_init();
int afh_run(af_block* b);
// The fall threshold (1/1024 of the maximum) and the step for the maximum focus value of a search.
uint32_t afh_threshold(uint32_t fv_max);
uint32_t afh_step_size(uint32_t fv_max, uint32_t base);
// The frame's focus value over the tiles of the current scan mode.
uint32_t afh_focus_value(const af_block& b);
// The focus position of the last peak's place between the lens's focus curves at a zoom
// position (-1 before a peak).
int32_t afh_target_position(uint32_t zoom);
// The engine's state byte and its continuous (0) or single (1) search.
uint8_t afh_state();
uint8_t afh_single();

// ---- the lens 5..63 engine's measure and rules ----

inline constexpr int AFL_AREAS = 7;
// The tile weights of an AF area, 8 columns x 5 rows row by row.
extern const uint8_t afl_area_weights[AFL_AREAS][AAA_AF_TILES];

// One set of tiles' measure of a frame.
struct afl_set {
  uint32_t n;                       // tiles in the set
  uint32_t l, f1, f2;               // means
  uint64_t f1sq, f2sq;              // sums of squares, shifted
  uint32_t dl, dfv1, dfv2;          // summed changes against the previous frame
  uint16_t max_fv1, max_fv2;
};
struct afl_frame {
  afl_set inner, outer;
  uint64_t fv;  // inner (kind 3) or outer (kind 1) sum of FV2 squares
};

// The lens mode's parameter set (by lens id).
struct afl_lens_mode {
  uint32_t af_result;
  uint8_t shift[4];  // inner f1^2, inner f2^2, outer f1^2, outer f2^2
  uint8_t gain_div;
  uint8_t ev_limit;
  uint8_t min_check;
  uint16_t zoom_limit;
  int8_t range_k;    // -1: the full-range variant
  char rule;         // 'A', 'B' or 'C'
};
afl_lens_mode afl_lens_mode_params(uint8_t lens_id);

// The frame's measure over the area's tiles; `single` is the single search's variant (inner set
// every weighted tile, outer set all tiles, no gain band). The previous frame's tile values are
// kept for the changes.
void afl_measure(const aaa_af_tile_stat* tiles, const aaa_tile_cfg& cfg, uint8_t area,
                 uint8_t kind, uint32_t gain_band, const afl_lens_mode& mode, bool single,
                 afl_frame* out);

// Scan range and full range {upper, lower} from the AF block's four focus positions.
struct afl_ranges {
  int32_t full_hi, full_lo, scan_hi, scan_lo;
};
void afl_scan_range(const afl_lens_mode& mode, uint8_t range, const int32_t p[4], afl_ranges* r);

// The search's small rules: an exposure-index move that abandons the search; the single search's
// time-out; the end hits (kind 3 becomes kind 1 once both ends were hit twice; in kind 1 the
// same ends the search: true); the adaptive index's move; the interpolated peak offset.
bool afl_ev_abandons(int32_t prev, int32_t now, uint8_t limit);
bool afl_single_timed_out(uint32_t limit_ms, uint32_t frames, uint32_t af_rate);
bool afl_both_ends(uint8_t* kind, uint8_t* upper_hits, uint8_t* lower_hits);
uint8_t afl_adapt_index(uint8_t k, bool grew);
int32_t afl_peak_offset(int32_t step, uint32_t fv_before, uint32_t fv_peak, uint32_t fv_after,
                        bool before_valid, bool after_valid);

// The AF data log: rows of 16 values, at most AFL_LOG_ROWS; each written as one 105-byte line.
inline constexpr uint32_t AFL_LOG_ROWS = 3600, AFL_LOG_LINE = 105;
int afl_log_start();
void afl_log_row(const int32_t v[16]);
uint32_t afl_log_rows();
// The row's line into `out` (AFL_LOG_LINE + 1 bytes with its NUL); its length.
int afl_log_line(uint32_t row, char* out);
// Writes the rows to "d:\log_%d.txt" and frees the log: 0, or -1 when the file cannot be made.
int afl_log_save();
void afl_log_stop();

// The search history: a ring of 128 entries of a focus position and 16 measures of a frame
// (sums of squares f1, f2 of the inner then outer set; mean luminance inner, outer; luminance,
// FV1 and FV2 changes inner then outer over the frames per step; mean f1, f2 inner then outer).
inline constexpr int AFL_HISTORY = 128;
void afl_history_reset(uint8_t window);
void afl_history_push(int32_t pos, const afl_frame& f, uint32_t frames_per_step);
// Statistics over the window's entries with the frame's and the previous frame's luminance
// histograms (64 bins) and focus values.
struct afl_stats {
  uint32_t v2, v3, v4, v5, v6, v7;
  uint32_t p;    // per-step focus-value change
  uint32_t sec;  // scene-change value
};
void afl_scene_stats(const uint32_t hist[64], const uint32_t hist_prev[64], uint64_t fv,
                     uint64_t prev_fv, uint32_t frames_per_step, afl_stats* out);

// The search rule of the lens mode ('A', 'B' or 'C'): threshold factor, threshold, focus step and
// pacing for the state of the search, from the search's best focus value and the statistics.
struct afl_rule_in {
  char rule;
  uint8_t engine_mode;  // 1 continuous, 2 single
  uint8_t state;
  uint8_t sensor_mode;
  uint16_t af_rate;
  int32_t z, p, b, e;   // zoom position; focus position; upper and lower end of the full range
  uint32_t frames;      // F: frames of this search
  uint8_t k;            // adaptive index (kept between frames)
  uint32_t s, q;        // brightness exponent, gain band
  uint32_t v4, v7, p_change, sel_fv1, sel_luma;
  uint8_t reversals;
  bool gain_changed, grew;
  uint32_t c;           // the lens's step count
  uint32_t check;       // check interval of the wait state
  uint64_t best, ref;   // best focus value of the search; reference of the wait state
};
struct afl_rule_out {
  uint32_t a;
  uint64_t threshold;
  uint32_t f_step, n, sec_th;
  uint64_t wait_th;
  uint8_t k, reversals;
};
void afl_search_rule(const afl_rule_in& in, afl_rule_out* out);
