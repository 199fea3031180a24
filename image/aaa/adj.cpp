// Image adjustment: the exposure in use turned into image-processing settings. The AGC index
// (gain in use) picks noise filter, sharpness, resampler, bad-pixel and black-level settings; the
// EV index (how dark the scene is) picks the AE target, the white-balance bias, saturation, knee
// and gamma ratio. Each is interpolated between two rows of the installed ADJ tables, and a DSP
// setting is marked for sending only when it changed (noise filter and sharpness every frame).
#include <cstring>

#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_color.h"
#include "image/img_dsp.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"

namespace {

// One table row covers 1024 index units, so index 2560 lies halfway between rows 2 and 3.
constexpr uint32_t ROW_SPACING = 1024;
// Seven rows up: a shutter at the T30 setting with no gain gives an EV index of exactly row 7,
// leaving rows below it for brighter scenes.
constexpr uint32_t EV_BASE = 0x1C00;
constexpr int8_t SCENE_LAST_ROW = -2;

// State kept between frames. The saturation targets come from the EV rows and sat_capture and
// sat_video creep towards them. video_row and capture_row hold what was last handed over, so that
// filters() can tell what changed.
struct adj_ctrl_rec {
  uint8_t started;
  uint8_t force;
  uint8_t video_sat_target, still_sat_target;
  uint8_t last_capture_style, last_video_style;
  int16_t sat_capture, sat_video;
  int32_t gamma_ratio, knee;
  adj_ev_row exposure;
  adj_agc_row video_row, capture_row;
  uint8_t video_row_valid;
  uint32_t last_agc_index;
  uint8_t prints;
  uint8_t force_gamma, force_knee;
  int8_t scene;
  uint8_t knee_moving, gamma_moving;
  adj_agc_row still_row;
};
adj_ctrl_rec adj;
FW_BSS(adj);

// The EV row that adj_exposure() hands out until adj_video_set_ev first runs.
constexpr adj_ev_row EXPOSURE_START{{128, 128}, {128, 128}, {128, 128}, 160,
                                    0,          {0, 0, 0},  {0, 0, 0}};

// Every access goes through here, so the start values are in place whichever entry is called
// first. With force set and both last styles at 0xFF, which no table style uses, the first filter
// pass sends every setting. 128 is the neutral saturation.
adj_ctrl_rec& ctl() {
  if (!adj.started) {
    adj.started = 1;
    adj.force = 1;
    adj.exposure = EXPOSURE_START;
    adj.sat_capture = adj.sat_video = 128;
    adj.video_sat_target = adj.still_sat_target = 128;
    adj.gamma_ratio = adj.knee = 128;
    adj.last_video_style = adj.last_capture_style = 0xFF;
  }
  return adj;
}

// Video tables lie back to back, one per style; a style of 3 or more falls back to table 0 instead
// of reading past them.
const adj_table& video_table(uint8_t style) {
  return *reinterpret_cast<const adj_table*>(img_adj_rw(0) +
                                             IMG_ADJ_TABLE_SIZE * (style < 3 ? style : 0));
}
const adj_table& still_table() { return *reinterpret_cast<const adj_table*>(img_adj_rw(1)); }

// Interpolation of a packed row of fields between rows i and i + 1.
template <class Row, class Each>
Row interp(const Row* rows, uint8_t n, uint32_t index, Each each) {
  if (n == 0) return Row{};
  if (n > 16) n = 16;
  // Anything at or past the last row takes that row unblended, so i + 1 below stays inside the
  // table. With 10 rows this starts at index 9216.
  if (ctl().scene == SCENE_LAST_ROW || index >= ROW_SPACING * (n - 1u)) return rows[n - 1];
  if (index == 0) return rows[0];
  const uint32_t i = index / ROW_SPACING;
  const int32_t w1 = static_cast<int32_t>(index - ROW_SPACING * i);
  const int32_t w0 = static_cast<int32_t>(ROW_SPACING * (i + 1) - index);
  Row out{};
  // The weights add up to 1024, so a result stays between its two inputs and fits the field's
  // type. For index 2304, i is 2, w1 is 256 and w0 is 768: fields of 40 and 80 give 50. Arguments
  // go by value because fields of a packed row cannot be bound to references.
  const auto mix = [&](auto a, auto b) {
    return static_cast<decltype(a)>((w1 * static_cast<int32_t>(b) + w0 * static_cast<int32_t>(a)) /
                                    static_cast<int32_t>(ROW_SPACING));
  };
  each(out, rows[i], rows[i + 1], mix);
  return out;
}

// The shutter setting that belongs to a frame rate; rates not listed use the one for 60.
uint32_t base_shutter(uint32_t fps, const uint16_t* p) {
  switch (fps) {
    case 30: return p[SENSOR_P_T30];
    case 25: return p[SENSOR_P_T25];
    case 50: return p[SENSOR_P_T50];
    case 100: return p[SENSOR_P_T100];
    case 120: return p[SENSOR_P_T120];
    case 15: return p[SENSOR_P_T15];
    case 2: return p[SENSOR_P_T2];
    default: return p[SENSOR_P_T60];
  }
}

// The luma deficit while AE is at its limit: the steps the picture stays too dark, x 1024 / 128.
uint32_t deficit() {
  // Below its limit AE can still brighten the picture itself, so a dark frame adds nothing to the
  // indices.
  if (!ae_at_limit()) return 0;
  uint32_t luma = ae_luma_stat();
  const uint32_t target = ae_running_target();
  if (luma >= target) return 0;
  // The floor keeps a nearly black frame from giving an extreme delta.
  if (luma < 8) luma = 8;
  int32_t steps = ae_ev_delta(target, luma);
  steps = steps < 0 ? -steps : steps;
  // At most 384 steps, or three rows. Above 256 the value moves in blocks of 32, so small luma
  // changes do not shift the index: 300 steps become 288, which returns 2304.
  if (steps > 384) steps = 384;
  if (steps > 256) steps = steps / 32 * 32;
  return static_cast<uint32_t>(steps) * 1024 / 128;
}

struct sensor_facts {
  uint16_t p[OV2710_DEFAULT_PARAMS];
  uint32_t agc_steps, agc_max, fps;
};
// Asks the sensor driver anew on each call. The fallbacks, 16 gain steps per octave and 30 frames
// per second, keep later divisions and the shutter lookup valid when the driver gives no answer.
sensor_facts facts() {
  sensor_facts f{};
  ov2710_get_default_params(f.p);
  ov2710_agc_info gi{};
  ov2710_get_agc_info(&gi);
  f.agc_steps = gi.per_octave ? gi.per_octave : 16;
  f.agc_max = gi.highest_index;
  ov2710_status st{};
  f.fps = ov2710_get_status(&st) >= 0 ? st.cur_fps : 30;
  return f;
}

// The sensor's gain index counts downwards: its highest value means no gain, and each octave below
// it adds 1024. With 16 steps per octave, 24 steps below the highest give 1536. Digital gain above
// 1024 (unity) is added on the same scale.
uint32_t gain_index(const ae_info& e, const sensor_facts& f) {
  const int32_t agc = static_cast<int16_t>(e.agc_index);
  int32_t g = (static_cast<int32_t>(f.agc_max) - agc) * 1024 / static_cast<int32_t>(f.agc_steps);
  if (e.dgain > 1024) {
    const int32_t d = -ae_ev_delta(e.dgain, 1024);  // 1/S-EV steps of the digital gain
    g += d * 1024 / 128;
  }
  return g < 0 ? 0 : static_cast<uint32_t>(g);
}

// Moves one step per call, faster when far off: from 128 towards 60 the distance is 68, so the
// first step goes to 124. No step is larger than the distance left, so the value lands on the
// target without swinging around it.
void smooth_saturation(int16_t* s, int32_t target) {
  const int32_t d = *s - target;
  int32_t v = *s;
  if (d > 100) v -= 8;
  else if (d > 40) v -= 4;
  else if (d > 10) v -= 2;
  else if (d > 0) v -= 1;
  else if (d < -100) v += 8;
  else if (d < -40) v += 4;
  else if (d < -10) v += 2;
  else if (d < 0) v += 1;
  *s = static_cast<int16_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Nothing is marked for sending when a gain is zero or when bit 0 of the table's colour flags is
// clear. The copy of the video matrix only supplies a start; its nine coefficients are
// overwritten.
void send_color(const adj_table& t, int16_t sat, uint16_t r, uint16_t b) {
  aaa_result& res = img_aaa_result();
  rgb2rgb_matrix m = img_st.rgb2rgb[IMG_COPY_VIDEO];
  uint8_t table[2] = {};
  if (adj_color_control(sat, r, 1024, b, t, &m, table) == 0 && (t.color_flags & 1)) {
    res.rgb2rgb = m;
    res.rgb2rgb_update = 1;
  }
}

// The CFA noise filter and luma sharpness settings of an AGC row over the ones in use.
void cfa_noise_rec(const adj_agc_row& row, uint8_t out[10]) {
  std::memcpy(out, img_st.cfa_noise, 10);
  out[1] = row.cfa1;
  out[2] = row.cfa2;
  out[3] = row.cfa3;
  for (int k = 0; k < 3; ++k) {
    out[4 + 2 * k] = static_cast<uint8_t>(row.cfa_level);
    out[5 + 2 * k] = static_cast<uint8_t>(row.cfa_level >> 8);
  }
}
// Bytes 0 to 6 stay as they are in use; the row replaces the last four.
void luma_sharpness_rec(const adj_agc_row& row, uint8_t out[11]) {
  std::memcpy(out, img_st.luma_sharpness, 11);
  out[7] = row.sharp1;
  out[8] = row.sharp2;
  out[9] = static_cast<uint8_t>(row.sharp_level);
  out[10] = static_cast<uint8_t>(row.sharp_level >> 8);
}

// Shared by the video and capture paths, each with its own last style and kept row. Results are
// only marked in the frame's aaa_result here; nothing goes to the DSP directly.
void filters(const adj_table& t, uint32_t agc_index, uint8_t style, uint8_t* last_style,
             adj_agc_row* kept) {
  adj_ctrl_rec& c = ctl();
  aaa_result& res = img_aaa_result();
  adj_agc_row row = adj_interp_agc(t, agc_index);
  // The table's resampler values are dropped on this path. The kept row then holds zeros too, so
  // the resampler is sent only on a forced pass or a style change.
  row.resamp1 = row.resamp2 = 0;
  if (c.prints && agc_index != c.last_agc_index)
    printk("------  agc_index : %5d, %5d%5d%5d%5d  %5d%5d%5d  %5d%5d %5d %5d %5d%5d",
           static_cast<int>(agc_index), row.cfa1, row.cfa2, row.cfa3, row.cfa_level, row.sharp1,
           row.sharp2, row.sharp_level, row.resamp1, row.resamp2, row.bad_pixel, row.black_level,
           row.ctab1, row.ctab2);
  c.last_agc_index = agc_index;
  // A new style means another table, so everything is resent even where single values happen to
  // match.
  const bool all = c.force || style != *last_style;
  *last_style = style;
  // Noise filter and sharpness every frame.
  static_assert(sizeof res.cfa_noise == 10 && sizeof res.luma_sharpness == 11);
  cfa_noise_rec(row, res.cfa_noise);
  res.cfa_noise_update = 1;
  luma_sharpness_rec(row, res.luma_sharpness);
  res.luma_sharpness_update = 1;
  if (all || row.resamp1 != kept->resamp1 || row.resamp2 != kept->resamp2) {
    res.resampler[0] = row.resamp1;
    res.resampler[1] = row.resamp2;
    res.resampler_update = 1;
  }
  if (all || row.bad_pixel != kept->bad_pixel) {
    res.bad_pixel_strength = row.bad_pixel;
    res.bad_pixel_update = 1;
  }
  if (all || row.black_level != kept->black_level) {
    for (int16_t& v : res.black_level) v = row.black_level;
    res.black_level_update = 1;
  }
  *kept = row;
  // The AGC row takes the start of adj_results and adj_video_set_ev writes the EV row at offset
  // 16, so this row must not outgrow 16 bytes.
  std::memcpy(img_st.adj_results, &row, sizeof row);
  // One flag serves both paths, so whichever runs first uses it up. adj_video_set_ev also reads it
  // and therefore has to run before the filters in a frame.
  c.force = 0;
}

}  // namespace

// A reference to the live record: its contents change with the next adj_video_set_ev.
const adj_ev_row& adj_exposure() { return ctl().exposure; }

adj_agc_row adj_interp_agc(const adj_table& t, uint32_t index) {
  return interp(t.agc, t.agc_rows, index,
                [](adj_agc_row& o, const adj_agc_row& a, const adj_agc_row& b, auto mix) {
                  o.cfa1 = mix(a.cfa1, b.cfa1);
                  o.cfa2 = mix(a.cfa2, b.cfa2);
                  o.cfa3 = mix(a.cfa3, b.cfa3);
                  o.cfa_level = mix(a.cfa_level, b.cfa_level);
                  o.sharp1 = mix(a.sharp1, b.sharp1);
                  o.sharp2 = mix(a.sharp2, b.sharp2);
                  o.sharp_level = mix(a.sharp_level, b.sharp_level);
                  // Taken from the lower row until the index reaches the next one, so index 1023
                  // still gives row 0's values.
                  o.resamp1 = a.resamp1;  // not interpolated
                  o.resamp2 = a.resamp2;
                  o.bad_pixel = mix(a.bad_pixel, b.bad_pixel);
                  o.black_level = mix(a.black_level, b.black_level);
                  o.ctab1 = mix(a.ctab1, b.ctab1);
                  o.ctab2 = mix(a.ctab2, b.ctab2);
                });
}

adj_ev_row adj_interp_ev(const adj_table& t, uint32_t index) {
  return interp(t.ev, t.ev_rows, index,
                [](adj_ev_row& o, const adj_ev_row& a, const adj_ev_row& b, auto mix) {
                  // The row is blended byte by byte, which holds only while every field is a
                  // single unsigned byte. A wider or signed field would need its own mix call, as
                  // in adj_interp_agc.
                  const uint8_t* pa = reinterpret_cast<const uint8_t*>(&a);
                  const uint8_t* pb = reinterpret_cast<const uint8_t*>(&b);
                  uint8_t* po = reinterpret_cast<uint8_t*>(&o);
                  for (size_t k = 0; k < sizeof o; ++k) po[k] = mix(pa[k], pb[k]);
                });
}

// Gain plus any exposure longer than the frame rate's base shutter, plus the deficit. A smaller
// shutter index means a longer exposure, and SENSOR_P_S index steps count as one row.
uint32_t adj_get_agc_index(const ae_info& e) {
  const sensor_facts f = facts();
  uint32_t g = gain_index(e, f);
  const uint32_t base = base_shutter(f.fps, f.p);
  const int32_t sh = static_cast<int16_t>(e.shutter_index);
  if (sh < static_cast<int32_t>(base))
    g += 1024 * (base - static_cast<uint32_t>(sh)) / f.p[SENSOR_P_S];
  return g + deficit();
}

// Unlike the AGC index, the shutter term works both ways: a shutter two octaves shorter than T30
// with no gain gives 7168 - 2048 = 5120, row 5. The sum is cut at 0 before the deficit is added.
uint32_t adj_get_ev_index(const ae_info& e) {
  const sensor_facts f = facts();
  const int32_t ref = f.p[SENSOR_P_T30];
  int32_t v = static_cast<int32_t>(EV_BASE) +
              (ref - static_cast<int16_t>(e.shutter_index)) * 1024 / f.p[SENSOR_P_S] +
              static_cast<int32_t>(gain_index(e, f));
  if (v < 0) v = 0;
  return static_cast<uint32_t>(v) + deficit();
}

// Counts the pixels in histogram bins lo to hi, both included and in either order; the bins must
// lie below 256. The count slides the result from low to mid across t0..t1 and from mid to high
// across t2..t3; any other count gives mid. With t0 = 100, t1 = 200, low = 100 and mid = 128, a
// count of 150 gives 114.
int32_t adj_auto_target(const uint16_t hist[256], const adj_auto_cfg& c, uint8_t low, uint8_t mid,
                        uint8_t high) {
  const uint32_t a = c.lo < c.hi ? c.lo : c.hi, z = c.lo < c.hi ? c.hi : c.lo;
  int32_t sum = 0;
  for (uint32_t i = a; i <= z; ++i) sum += hist[i];
  const int32_t t0 = c.t[0], t1 = c.t[1], t2 = c.t[2], t3 = c.t[3];
  // The range test already implies t1 > t0, so the division cannot be by zero; the same holds for
  // t3 and t2 below.
  if (sum >= t0 && sum < t1) return low + (mid - low) * (sum - t0) / (t1 - t0);
  if (sum > t2 && sum <= t3) return mid + (high - mid) * (sum - t2) / (t3 - t2);
  return mid;
}

// One step per call with hysteresis: movement starts when the value is more than 12 off and goes
// on until it is within 6. For the gamma ratio, 128 with target 141 starts moving and stops at
// 135. A knee at rest takes one step to 129 and stops there, since a step of +1 does not set the
// moving flag.
int32_t adj_auto_smooth(int32_t value, int32_t target, uint8_t* moving, bool knee) {
  const int32_t dead = *moving ? 6 : 12;
  const int32_t d = value - target;
  int32_t step = 0;
  if (d > 150) step = -6;
  else if (d > 100) step = -3;
  else if (d > 50) step = -2;
  else if (d > dead) step = -1;
  else if (d < -120) step = 8;
  else if (d < -80) step = 4;
  else if (d < -40) step = 2;
  else if (d < -dead) step = 1;
  // A single upward step of the knee leaves the dead band as it was.
  if (!(knee && step == 1)) *moving = step != 0;
  const int32_t v = value + step;
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Each word toggles its switch, so sending it twice restores normal working; unknown words do
// nothing. "gamma" and "knee" pin their value at 128.
void adj_debug_command(const char* word) {
  adj_ctrl_rec& c = ctl();
  if (!word) return;
  if (!std::strcmp(word, "gamma")) c.force_gamma = !c.force_gamma;
  else if (!std::strcmp(word, "knee")) c.force_knee = !c.force_knee;
  else if (!std::strcmp(word, "video")) c.prints = !c.prints;
}

int32_t adj_knee() { return ctl().knee; }
int32_t adj_gamma_ratio() { return ctl().gamma_ratio; }

// Has to come before adj_video_set_color and adj_video_set_filters in a frame: it leaves the
// saturation target for the first and needs the force flag that the second clears.
void adj_video_set_ev(uint32_t ev_index, uint8_t style) {
  adj_ctrl_rec& c = ctl();
  const adj_table& t = video_table(style);
  c.exposure = adj_interp_ev(t, ev_index);
  // The table is packed: its curves sit at odd offsets, so they are copied as bytes.
  std::memcpy(&img_st.adj_gamma[0], &t.gamma_a, sizeof t.gamma_a);
  std::memcpy(&img_st.adj_gamma[1], &t.gamma_b, sizeof t.gamma_b);
  c.video_sat_target = c.exposure.saturation;
  // The middle entries are the fixed values used when automatic mode is off; in automatic mode
  // they are the centre of the target range.
  int32_t knee = c.exposure.knee[1], ratio = c.exposure.gamma_ratio[1];
  adj_params ap;
  std::memcpy(&ap, img_param().adj_params, sizeof ap);
  if (ap.mode & (ADJ_AUTO_KNEE | ADJ_AUTO_GAMMA)) {
    uint16_t hist[256];
    uint8_t rows = 0, cols = 0;
    // Fetched once for both automatic modes, and only when at least one is on.
    img_get_histogram64(&rows, &cols, hist);
    const adj_ev_row& e = c.exposure;
    if (ap.mode & ADJ_AUTO_KNEE)
      knee = adj_auto_smooth(c.knee, adj_auto_target(hist, ap.knee, e.knee[0], e.knee[1], e.knee[2]),
                             &c.knee_moving, true);
    if (ap.mode & ADJ_AUTO_GAMMA)
      ratio = adj_auto_smooth(
          c.gamma_ratio,
          adj_auto_target(hist, ap.gamma, e.gamma_ratio[0], e.gamma_ratio[1], e.gamma_ratio[2]),
          &c.gamma_moving, false);
  }
  // The pinned value is also stored as the current one, so when the switch is released automatic
  // smoothing continues from 128.
  if (c.force_knee) knee = 128;
  if (c.force_gamma) ratio = 128;
  // Compared before the stored values are overwritten below.
  const bool changed = ratio != c.gamma_ratio || knee != c.knee;
  if (ratio != c.gamma_ratio || c.force) img_st.gamma_blend = static_cast<uint8_t>(ratio);
  c.knee = knee;
  c.gamma_ratio = ratio;
  std::memcpy(img_st.adj_results + 16, &c.exposure, sizeof c.exposure);
  if (c.prints && changed)
    printk("------  ev_index : %5d, auto_knee : %5d, gamma_ratio : %5d", static_cast<int>(ev_index),
           static_cast<int>(knee), static_cast<int>(ratio));
}

// The zero-gain check sits further down in adj_color_control, so the saturation moves on even in a
// frame that sends no matrix.
void adj_video_set_color(uint16_t r_gain, uint16_t b_gain, uint8_t style) {
  adj_ctrl_rec& c = ctl();
  smooth_saturation(&c.sat_video, c.video_sat_target);
  send_color(video_table(style), c.sat_video, r_gain, b_gain);
}

void adj_video_set_filters(uint32_t agc_index, uint8_t style) {
  adj_ctrl_rec& c = ctl();
  filters(video_table(style), agc_index, style, &c.last_video_style, &c.video_row);
}

// Only the saturation of the still EV row is used. adj_still_set_color applies it at once, while
// adj_capture_set_color approaches it step by step.
void adj_still_set_ev(uint32_t ev_index) {
  adj_ctrl_rec& c = ctl();
  const adj_ev_row row = adj_interp_ev(still_table(), ev_index);
  c.still_sat_target = row.saturation;
}

// Sets the DSP directly instead of marking an aaa_result, and sends every setting without
// comparing. Here the table's resampler values do count.
void adj_still_set_filters(uint32_t agc_index) {
  adj_ctrl_rec& c = ctl();
  adj_agc_row row = adj_interp_agc(still_table(), agc_index);
  uint8_t cfa[10], sharp[11];
  cfa_noise_rec(row, cfa);
  img_dsp_cfa_noise(cfa);
  luma_sharpness_rec(row, sharp);
  img_dsp_luma_sharpness(sharp);
  img_dsp_main_resampler(row.resamp1, row.resamp2);
  // The bad-pixel strength is kept with the still settings: the correction's set-up takes it.
  const int16_t black[4] = {row.black_level, row.black_level, row.black_level, row.black_level};
  img_set_black_level(black);
  std::memcpy(img_st.adj_results, &row, sizeof row);
  c.still_row = row;
}

void adj_still_set_color(uint16_t r_gain, uint16_t b_gain) {
  adj_ctrl_rec& c = ctl();
  rgb2rgb_matrix m = img_st.rgb2rgb[IMG_COPY_STILL];
  // With a zero gain the matrix is left unsent, but the colour table below still goes out.
  if (adj_color_control(c.still_sat_target, r_gain, 1024, b_gain, still_table(), &m, nullptr) == 0)
    img_set_rgb2rgb(IMG_MODE_STILL, &m);
  const rgb2yuv_matrix conv = img_param().still_rgb2yuv;
  img_set_color_table(IMG_MODE_STILL, &conv);
}

const adj_agc_row& adj_still_row() { return ctl().still_row; }

void adj_capture_set_color(uint16_t r_gain, uint16_t b_gain) {
  adj_ctrl_rec& c = ctl();
  smooth_saturation(&c.sat_capture, c.still_sat_target);
  send_color(still_table(), c.sat_capture, r_gain, b_gain);
}

// Reads video table 1 whatever the style; the style only decides whether everything is resent.
void adj_capture_set_filters(uint32_t agc_index, uint8_t style) {
  adj_ctrl_rec& c = ctl();
  filters(video_table(1), agc_index, style, &c.last_capture_style, &c.capture_row);
}

// Has to follow adj_capture_set_filters, which has just put the video table's black level into the
// result and the kept row. Where the still table differs, its level overwrites that one before the
// frame's result is used.
void adj_capture_set_black_level(uint32_t agc_index) {
  adj_ctrl_rec& c = ctl();
  const adj_agc_row row = adj_interp_agc(still_table(), agc_index);
  if (c.prints && agc_index != c.last_agc_index)
    printk("------  agc_index : %5d, %5d %5d%5d", static_cast<int>(agc_index), row.black_level,
           row.ctab1, row.ctab2);
  if (row.black_level != c.capture_row.black_level) {
    aaa_result& res = img_aaa_result();
    for (int16_t& v : res.black_level) v = row.black_level;
    res.black_level_update = 1;
  }
  c.capture_row.black_level = row.black_level;
  c.capture_row.ctab1 = row.ctab1;
  c.capture_row.ctab2 = row.ctab2;
}

// Picks a matrix by the red to green gain ratio, then bends it by the saturation. On a zero gain
// it returns -1 and leaves the matrix untouched.
int adj_color_control(int32_t sat, uint16_t r, uint16_t g, uint16_t b, const adj_table& t,
                      rgb2rgb_matrix* matrix, uint8_t* color_table) {
  if (!r || !g || !b) {
    printk("\n------ color control error!!-------\n");
    return -1;
  }
  // The ratio is in units of 1024: r = 1536 with g = 2048 gives 768.
  const uint32_t ratio = g == 1024 ? r : uint32_t{r} * 1024 / g;
  const adj_color_point &lo = t.color[0], &mid = t.color[1], &hi = t.color[2];
  int16_t m[9];
  // The first three colour points must have ascending keys. Between keys 1000 and 2000, a ratio of
  // 1500 turns coefficients 1024 and 1280 into 1152.
  const auto between = [&](const adj_color_point& a, const adj_color_point& z) {
    const int32_t span = static_cast<int32_t>(z.key) - a.key;
    const int32_t w = static_cast<int32_t>(ratio) - a.key;
    for (int k = 0; k < 9; ++k)
      m[k] = static_cast<int16_t>(span ? a.m[k] + (z.m[k] - a.m[k]) * w / span : a.m[k]);
  };
  if (ratio <= lo.key) std::memcpy(m, lo.m, sizeof m);
  else if (ratio < mid.key) between(lo, mid);
  else if (ratio == mid.key) std::memcpy(m, mid.m, sizeof m);
  else if (ratio < hi.key) between(mid, hi);
  else std::memcpy(m, hi.m, sizeof m);
  // Through the packed points themselves: a plain pointer to their words would be misaligned.
  const adj_color_point &p0 = t.color[3], &p255 = t.color[4];
  // Saturation 128 keeps the matrix, 0 gives point 3 and 255 gives point 4, with a linear blend
  // between. At 64 the result is half point 3 and half the matrix; the upper side divides by 127
  // because 128 to 255 is 127 steps.
  for (int k = 0; k < 9; ++k) {
    int32_t v = m[k];
    if (sat <= 0) v = p0.m[k];
    else if (sat < 128) v = (p0.m[k] * (128 - sat) + m[k] * sat) / 128;
    else if (sat > 128 && sat < 255) v = (m[k] * (255 - sat) + p255.m[k] * (sat - 128)) / 127;
    else if (sat >= 255) v = p255.m[k];
    matrix->m[k] = static_cast<int16_t>(v);
  }
  (void)color_table;
  return 0;
}

// Puts the last video row back into the published results, which a still may have overwritten, and
// makes the next filter pass resend everything. Saturation, knee and gamma ratio keep their
// smoothed values.
void adj_reset() {
  adj_ctrl_rec& c = ctl();
  std::memcpy(img_st.adj_results, &c.video_row, sizeof c.video_row);
  c.force = 1;
}
