// The two per-frame stabilisers: gyro rates or the DSP's motion-vector histograms in, an offset of
// the stabilised window in 1/256 pixel (Q8) out, handed to img_eis_capwin_ctrl. Both keep per
// axis 32-entry rings of motions, pan flags, positions and filtered positions, and tell a pan (a
// sustained camera movement, followed) from hand-shake (cancelled).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

// The DSP's motion-vector record of a frame (result area + 0x800): two 64-bin histograms of
// block motions in units of two pixels (bin i: i below 32, i - 64 above), five block counts and
// a word that says whether the frame had vectors at all.
struct dis_mv_record {
  uint8_t head[16];
  int16_t hist_x[64];
  int16_t hist_y[64];
  uint16_t blocks[5];
  int16_t valid;
};
static_assert(sizeof(dis_mv_record) == 0x11C);
static_assert(offsetof(dis_mv_record, hist_x) == 0x10 && offsetof(dis_mv_record, hist_y) == 0x90 &&
              offsetof(dis_mv_record, blocks) == 0x110 && offsetof(dis_mv_record, valid) == 0x11A);

// Eight words: reserved, mean X, mean Y, dead band X, dead band Y, sensitivity X, Y, reserved.
struct gyro_params {
  int32_t w[8];
};
namespace gyro_param_at {
inline constexpr unsigned MEAN_X = 1, MEAN_Y = 2, DEAD_X = 3, DEAD_Y = 4, SENSE_X = 5, SENSE_Y = 6;
}
static_assert(sizeof(gyro_params) == 32);

// What the control layer tells the algorithms every frame.
struct stab_env {
  uint8_t rate;          // the sensor's frame rate
  int16_t zoom_step;     // current digital zoom step
  uint8_t binning0, binning;  // of zoom step 0 and of the current step
  uint8_t integrate;     // running, no window change under way, sensor not frozen
  uint8_t frozen;
  uint8_t zoom_busy;     // the optical zoom moves
  uint8_t zoom_lens;     // the lens zooms (Z follows its focal length every frame)
  uint32_t focal;        // the lens's focal length (1/100 mm)
  uint16_t stab_w, stab_h;  // the stabilised window
  uint16_t mv_w, mv_h;      // the area the motion vectors were measured on
  int32_t limit[2];         // offset limits, Q8
  int32_t cell[2];          // cell sizes (the same units as the scale record's)
};

// The gyro algorithm's input: the frame's samples (ADC value << 16), the bias record {mean X,
// mean Y, dead band X, dead band Y} and the scale record.
struct eis_gyro_input {
  const uint8_t* samples;  // per frame
  const int32_t* x;
  const int32_t* y;
  int32_t* bias;
  int64_t K, Ex, Ey;
};

// The algorithms' state as a boot finds it (no rings, no parameters).
void stab_reset();
void eis_algo_init(const eis_gyro_input* in, const stab_env* env);
void dis_algo_init(const stab_env* env);
// One gyro frame from the means (bias taken away); the two speeds out.
void eis_algo_step(uint16_t speed[2], const int32_t mean[2]);
// One DIS frame from the motion-vector record (null: none arrived); the speeds out.
void dis_algo_step(uint16_t speed[2], const dis_mv_record* mv);
// The stabiliser's gyro parameters from a calibration record (selector 0 sensitivity, 1 zero
// rate); 0 or -1.
int init_gyro_params(uint32_t selector, const uint8_t* record);
void gyro_get_params(gyro_params* out);
void dis_set_hist_test(int32_t amplitude, uint8_t axis, uint16_t frames);

// ---- the pieces, for their tests ----
inline constexpr unsigned STAB_RING = 32;
inline constexpr unsigned STAB_TAPS = 15;
inline constexpr unsigned STAB_FILTER_SETS = 6;
// The low-pass of ring `x` whose latest entry is at `p` with coefficient set `set`.
int32_t stab_lowpass(const int32_t* x, unsigned p, unsigned set);
std::span<const int32_t, STAB_TAPS> stab_taps(unsigned set);
// The global motion of a histogram (motion in pixels, pan flag) as the DIS frame takes it.
struct dis_axis_motion {
  int32_t motion;
  uint8_t unreliable;
};
dis_axis_motion dis_hist_motion(const int16_t hist[64]);
// The algorithm's per-axis state, read by tests.
struct stab_axis_view {
  int8_t pan;
  uint16_t pos_run, neg_run, still;
  int32_t motion, position, filtered, offset, speed;
  unsigned ring_pos;  // write position of the position ring
};
stab_axis_view stab_axis(unsigned axis);
// The integer motion of a gyro rate on `axis` as the frame step computes it (rings untouched).
int32_t eis_gyro_motion_of(unsigned axis, int32_t rate);
// The calibration record the parameters were last read from (null when none) and the eight
// words themselves, which the gyro algorithm's bias record points into.
const uint8_t* gyro_params_record();
int32_t* gyro_params_words();
