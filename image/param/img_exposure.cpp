// Exposure and white-balance application. The setters keep every value per mode in the image
// state and the default table, and reach the sensor, the lens and the DSP only as the mode rules
// say, so that the per-frame step can send a mode's copy again when the mode is entered.
#include "image/img_exposure.h"

#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_mgr.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"

namespace {

// Reached through rec() alone, so that no reader sees the cleared values before the start values
// are set.
struct exposure_rec {
  uint8_t started;  // the initialised values below are set
  uint16_t wb_multiplier;
  uint8_t awb_mode_running;  // the AWB mode AWB last initialised with
  uint8_t ae_lib_option;
  uint8_t last_ae_param[24];
  img_frame_rate_request request;
};
exposure_rec ex_rec;
FW_BSS(ex_rec);

// The record with its start values: a reset clears it, the first use after it sets them.
exposure_rec& rec() {
  exposure_rec& r = ex_rec;
  if (!r.started) {
    r.started = 1;
    r.wb_multiplier = 1024;
    // Filled with 0xFF so that the first comparison in img_set_ae_param finds a change.
    std::memset(r.last_ae_param, 0xFF, sizeof r.last_ae_param);
    r.last_ae_param[23] = 0;
  }
  return r;
}

// The sensor's limits of the frame-rate choice: entries 7, 9 and 11 of its default parameters.
constexpr int L60_AT = 7, L30_AT = 9, L15_AT = 11;
constexpr uint16_t CAPTURE_SHUTTER_MODE2 = 0x10;  // capture flag bit 4
// While this is set, img_set_ae_status records the EV index but leaves the status alone.
constexpr uint8_t EXPOSURE_STATUS_HELD = 0xFE;
constexpr uint8_t EXPOSURE_STATUS_OVER = 0xFF;
constexpr uint32_t AEB_WORD = 0xBA001005, AEB_ARG = 0xBA002006;

bool is_capture(uint8_t mode) { return mode == IMG_MODE_STILL || mode == IMG_MODE_RAW; }

uint32_t default_ae_at(uint8_t mode) {
  return mode == IMG_MODE_STILL ? img_default_at::STILL_AE : img_default_at::VIDEO_AE;
}

struct sensor_now {
  uint16_t l60, l30, l15;
  uint16_t fps;         // current read-out
  uint8_t status_byte;  // the byte two before the frame-rate word
};

sensor_now read_sensor() {
  sensor_now n{};
  uint16_t d[OV2710_DEFAULT_PARAMS] = {};
  ov2710_get_default_params(d);
  n.l60 = d[L60_AT];
  n.l30 = d[L30_AT];
  n.l15 = d[L15_AT];
  ov2710_status st{};
  // On failure fps stays 0, which rules out 60 and 30 in frame_rate_for but not 15.
  if (ov2710_get_status(&st) >= 0) {
    // The read-out's own rate: a sensor slowed down must be able to ask for it again.
    n.fps = st.mode_fps & 0xFF;
    n.status_byte = static_cast<uint8_t>(st.mode_fps);
  }
  return n;
}

// The request is recorded even when the sensor's status cannot be read; only the slow-shutter call
// is then left out. The count rises each time, so a repeat of the same rate can still be told
// apart.
void request_frame_rate(uint8_t status_byte, uint16_t fps) {
  ++rec().request.count;
  rec().request.status_byte = status_byte;
  rec().request.fps = fps;
  ov2710_status st{};
  if (ov2710_get_status(&st) >= 0) img_set_slowshutter(st.mode, static_cast<uint8_t>(fps));
}

// The frame rate a shutter asks for: 60, 30 or 15, or 0 to leave it.
template <class T>
uint16_t frame_rate_for(T s, const sensor_now& n) {
  // The highest rate is tried first, and 60 and 30 are given only if the read-out already reaches
  // them. With limits of 500, 300 and 100, a shutter of 350 asks for 30 at a 60 fps read-out and
  // for 15 at 24 fps. The limits are cast to the shutter's type so that signed indexes compare as
  // signed.
  if (s >= static_cast<T>(n.l60) && n.fps >= 60) return 60;
  if (s >= static_cast<T>(n.l30) && n.fps >= 30) return 30;
  if (s >= static_cast<T>(n.l15)) return 15;
  return 0;
}

void record_ev(uint8_t mode, uint16_t ev) {
  img_st.ev_index = ev;
  // Modes from 5 up share the video entry, which keeps the write inside the array.
  img_st.ev_per_mode[mode < 5 ? mode : uint8_t{IMG_MODE_VIDEO}] = ev;
}

img_exposure_tables& tables() { return img_st.exposure_tables; }

}  // namespace

const img_frame_rate_request& img_last_frame_rate_request() { return rec().request; }

// ---- AE information ----

int img_set_ae_info(uint8_t mode, const ae_info* e) {
  img_state& s = img_st;
  // Refused until AE is initialised, before anything reaches the sensor or the lens.
  if (!s.aaa_inited[0]) return -1;
  uint32_t shutter_mode = 0;
  // A capture picks its shutter mode from the flags. It neither records an EV index nor asks for
  // another frame rate, so the video's values survive the shot.
  if (is_capture(mode)) {
    shutter_mode = (s.capture_flags & CAPTURE_SHUTTER_MODE2) ? 2 : 1;
  } else {
    record_ev(mode, e->ev_index);
    const sensor_now n = read_sensor();
    if (const uint16_t f = frame_rate_for(static_cast<int16_t>(e->shutter_index), n))
      request_frame_rate(n.status_byte, f);
  }
  ov2710_set_shutter(shutter_mode, e->shutter_index);
  ov2710_set_agc_index(static_cast<int16_t>(e->agc_index));
  lens_set_iris(e->iris_index);
  // Only stored here: the digital gain reaches the DSP as a factor in the next img_set_wb_gain.
  s.dgain = e->dgain;
  std::memcpy(img_default_rw() + default_ae_at(mode), e, sizeof *e);
  s.ae[img_copy_of(mode)] = *e;
  s.ae[IMG_COPY_CURRENT] = *e;
  return 0;
}

// Records what AE reached and how far the shutter has fallen behind the read-out rate. It sets no
// shutter, gain or iris, though it may ask for another frame rate.
int img_set_ae_status(const ae_info* e) {
  img_state& s = img_st;
  if (!s.aaa_inited[0]) return -1;
  record_ev(s.mode, e->ev_index);
  if (s.exposure_status == EXPOSURE_STATUS_HELD) return 0;
  uint16_t f = 0;
  const sensor_now n = read_sensor();
  // Without a shutter descriptor whose first word is set, or during a capture, f stays 0 and the
  // rate comparison below is skipped.
  if (s.shutter_desc && get_le32(static_cast<const uint8_t*>(dram_ptr(s.shutter_desc))) &&
      !is_capture(s.mode)) {
    // Taken before the request, so the status is judged against the rate the sensor was running
    // at.
    f = n.fps;
    if (const uint16_t want = frame_rate_for(static_cast<int16_t>(e->shutter_index), n))
      request_frame_rate(n.status_byte, want);
  }
  const int16_t sh = static_cast<int16_t>(e->shutter_index);
  // The status counts the rate steps lost: at 60 fps, a shutter that reaches only the 30 fps limit
  // gives 1 and only the 15 fps limit gives 2. Below the lowest limit the earlier status stays.
  if (f >= 60) {
    if (sh >= n.l60) s.exposure_status = 0;
    else if (sh >= n.l30) s.exposure_status = 1;
    else if (sh >= n.l15) s.exposure_status = 2;
  } else if (f >= 30) {
    if (sh >= n.l30) s.exposure_status = 0;
    else if (sh >= n.l15) s.exposure_status = 1;
  }
  // Comes last so that passing the EV limit overrides the rate steps.
  if (e->ev_index > s.ev_limit) s.exposure_status = EXPOSURE_STATUS_OVER;
  return 0;
}

int img_get_ae_info(uint8_t mode, ae_info* out) {
  *out = img_st.ae[img_copy_of(mode)];
  return 0;
}

// Keeps the manual exposure and its table record only; the sensor and the lens are not touched.
// Video also raises its manual flag.
int img_set_me_info(uint8_t mode, const ae_info* e) {
  if (is_capture(mode)) {
    img_manual.still_ae = *e;
    std::memcpy(img_default_rw() + img_default_at::STILL_AE, e, sizeof *e);
  } else {
    img_manual.video_manual_ae = 1;
    img_manual.video_ae = *e;
    std::memcpy(img_default_rw() + img_default_at::VIDEO_AE, e, sizeof *e);
  }
  return 0;
}

// ---- white balance ----

int img_set_wb_gain(uint8_t mode, const wb_gain* g) {
  img_state& s = img_st;
  // A zero digital gain or multiplier would scale every channel to zero, so the call fails and the
  // gains in use stay.
  if (!g->r || !g->g || !s.dgain || !rec().wb_multiplier) {
    printk("\n------Set wb gain zero!!-------\n");
    return -1;
  }
  // Both factors have 1024 as 1.0: a digital gain of 2048 with a multiplier of 1024 gives a scale
  // of 2048, which turns a gain of 1536 into 3072.
  const uint32_t scale = uint32_t{s.dgain} * rec().wb_multiplier / 1024;
  const auto sc = [scale](uint16_t v) { return static_cast<uint16_t>(scale * v / 1024); };
  const uint32_t r = sc(g->r), gg = sc(g->g), b = sc(g->b);
  if (mode == IMG_MODE_STILL) {
    // The DSP takes 64 times the scaled gain, so 1024 goes out as 65536. Green is sent twice,
    // between red and blue.
    const iav_rgb_gain_rec rec{r * 64, gg * 64, gg * 64, b * 64};
    img_dsp_rgb_gain(&rec);
  } else {
    const uint32_t gains[4] = {r * 64, gg * 64, gg * 64, b * 64};
    img_dsp_nd_wb_gain(gains);
  }
  const uint32_t at = mode == IMG_MODE_STILL ? img_default_at::STILL_WB : img_default_at::VIDEO_WB;
  // The gains are kept as given, without the scale. They can therefore be passed in again, as
  // img_set_iso_index does, without the digital gain being applied twice.
  std::memcpy(img_default_rw() + at, g, sizeof *g);
  s.wb[IMG_COPY_CURRENT] = *g;
  s.wb[img_copy_of(mode)] = *g;
  return 0;
}

int img_get_wb_gain(wb_gain* out) {
  *out = img_st.wb[IMG_COPY_CURRENT];
  return 0;
}

int img_set_wb_multiplier(uint16_t m) {
  // Takes effect with the next img_set_wb_gain; a multiplier of 0 makes that call fail.
  rec().wb_multiplier = m;
  return 0;
}
uint16_t img_get_wb_multiplier() { return rec().wb_multiplier; }

// Averages the per-tile ratios with green as 1024, so a tile with green 200 and red 100 adds 2048
// for red. It works on the means already in the state and only returns the gains.
int img_wb_from_center(wb_gain* out) {
  // The four centre tiles of the 12 x 8 grid.
  constexpr int CENTRE[] = {41, 42, 53, 54};
  const aaa_tile_means& m = img_st.means;
  uint32_t sum_r = 0, sum_b = 0, counted = 0;
  for (int t : CENTRE) {
    // A tile with an empty channel is left out, which also keeps the divisions below from dividing
    // by zero.
    if (!m.r[t] || !m.g[t] || !m.b[t]) continue;
    sum_r += uint32_t{m.g[t]} * 1024 / m.r[t];
    sum_b += uint32_t{m.g[t]} * 1024 / m.b[t];
    ++counted;
  }
  if (!counted) return -1;
  *out =
      wb_gain{static_cast<uint16_t>(sum_r / counted), 1024, static_cast<uint16_t>(sum_b / counted)};
  return 0;
}

int img_wb_from_tiles(uint32_t t) {
  img_state& s = img_st;
  // The statistics have to be fetched and parsed first, since the means used below come from the
  // state.
  img_get_aaa_statistics(nullptr);
  img_parse_aeawb_stat();
  const aaa_tile_cfg& layout = s.mode == IMG_MODE_STILL ? s.tile_copies[1] : s.aeawb_tile;
  const aaa_tile_means& m = s.means;
  uint32_t r = 0, g = 0, b = 0;
  // A number below the tile count picks that single tile. IMG_WB_CENTRE takes the middle of the
  // layout, and other values fail.
  if (t < m.count) {
    r = m.r[t];
    g = m.g[t];
    b = m.b[t];
  } else if (t == IMG_WB_CENTRE) {
    const int rows = layout.rows, cols = layout.cols;
    // r1 is included in the loop and c1 is not: 8 rows and 12 columns take rows 3 to 5 and columns
    // 5 and 6. The limits hold small layouts inside their edges.
    const int r0 = rows / 2 - 1 < 0 ? 0 : rows / 2 - 1, r1 = rows / 2 + 1;
    const int c0 = cols / 2 - 1 < 0 ? 0 : cols / 2 - 1,
              c1 = cols / 2 + 1 > cols ? cols : cols / 2 + 1;
    uint32_t counted = 0;
    for (int y = r0; y <= r1 && y < rows; ++y)
      for (int x = c0; x < c1; ++x) {
        const int i = y * cols + x;
        // The layout and the arrays have separate sizes, so the index is checked against the
        // arrays.
        if (i >= static_cast<int>(AAA_AEAWB_TILES)) continue;
        r += m.r[i];
        g += m.g[i];
        b += m.b[i];
        ++counted;
      }
    if (!counted) return -1;
  } else {
    return -1;
  }
  // A colour that measured nothing gives no gain: the gains in use stay.
  if (!r || !b) return -1;
  // This is a ratio of sums, so bright tiles weigh more than in img_wb_from_center. If green
  // measured nothing the red gain is 0, which img_set_wb_gain refuses.
  const wb_gain gains{static_cast<uint16_t>(g * 1024 / r), 1024,
                      static_cast<uint16_t>(g * 1024 / b)};
  return img_set_wb_gain(s.mode, &gains);
}

// ---- AE and AWB records ----

int img_set_ae_tables(const uint8_t* block) {
  std::memcpy(img_st.ae_tables, block, sizeof img_st.ae_tables);
  return 0;
}

int img_set_ae_param(const ae_param* p) {
  ov2710_status st{};
  const bool have = ov2710_get_status(&st) >= 0;
  ae_param a = *p;
  // Done before the comparison below, so a sensor that has dropped to 15 fps can by itself count
  // as a change.
  if (have && st.cur_fps == 15) a.slow_rate = 15;
  // The limits are held to 9..36 and then made non-decreasing, the second before the third so that
  // a raise carries on. 40, 5, 12 becomes 36, 9, 12 and ends as 36, 36, 36.
  for (uint16_t& l : a.limit) l = l < 9 ? 9 : (l > 36 ? 36 : l);
  for (uint16_t& l : a.dlimit)
    if (l > 24) l = 24;
  if (a.limit[1] < a.limit[0]) a.limit[1] = a.limit[0];
  if (a.limit[2] < a.limit[1]) a.limit[2] = a.limit[1];
  // Stored before img_aaa_ae_init, so the new values are in the state when AE starts again.
  std::memcpy(img_st.ae_param, &a, sizeof a);
  // The comparison stops at spare, so a difference from there on does not restart AE.
  const bool changed = std::memcmp(&a, rec().last_ae_param, offsetof(ae_param, spare)) != 0;
  if (changed && img_st.aaa_inited[0]) img_aaa_ae_init();
  std::memcpy(rec().last_ae_param, &a, sizeof a);
  return 0;
}

int img_get_ae_param(ae_param* out) {
  std::memcpy(out, img_st.ae_param, sizeof *out);
  return 0;
}

int img_set_ae_meter_table(const uint8_t* t) {
  std::memcpy(img_st.ae_meter, t, sizeof img_st.ae_meter);
  return 0;
}

int img_set_ev_bias(int16_t bias) {
  img_st.ev_bias = bias;
  return 0;
}
int16_t img_get_ev_bias() { return img_st.ev_bias; }

int img_set_awb_params(const uint8_t* block) {
  std::memcpy(img_default_rw() + img_default_at::AWB_BLOCK, block, img_default_at::AWB_BLOCK_SIZE);
  return 0;
}

int img_set_awb_mode(uint8_t mode) {
  img_default_rw()[img_default_at::AWB_MODE] = mode;
  // AWB restarts only for a new mode and only once it is initialised. The mode is noted either
  // way, so setting it again later does not restart AWB.
  if (mode != rec().awb_mode_running && img_st.aaa_inited[1]) img_aaa_awb_init();
  rec().awb_mode_running = mode;
  return 0;
}

int img_get_awb_mode(uint8_t* out) {
  *out = img_default()[img_default_at::AWB_MODE];
  return 0;
}

int img_set_exposure_option(uint32_t w) {
  img_st.exposure_option = w;
  return 0;
}

int img_stop_ae() {
  img_state& s = img_st;
  s.ctrl.ae_enable = 0;
  // White balance and focus use the statistics too, so these stay active while either is enabled.
  s.stat_active = s.ctrl.awb_enable || s.ctrl.af_enable;
  return 0;
}

int img_set_aeb(const aeb_cfg* c) {
  std::memcpy(img_st.aeb, c, sizeof img_st.aeb);
  AMP_recorder_cmd(AEB_WORD, AEB_ARG, c->count);
  return 0;
}

int img_get_aeb(aeb_cfg* out) {
  std::memcpy(out, img_st.aeb, sizeof *out);
  return 0;
}

int img_set_ae_reset_flag(uint8_t f) {
  img_st.ae_reset = f;
  return 0;
}
int img_get_ae_reset_flag(uint8_t* out) {
  *out = img_st.ae_reset;
  return 0;
}

int img_set_flicker_cfg(const uint8_t rec[10]) {
  std::memcpy(img_st.flicker_cfg, rec, sizeof img_st.flicker_cfg);
  return 0;
}
int img_get_flicker_cfg(uint8_t out[10]) {
  std::memcpy(out, img_st.flicker_cfg, sizeof img_st.flicker_cfg);
  return 0;
}

// Either pointer may be null. The EV index is that of the exposure last applied, and the limit is
// read from the default table.
int img_get_ev_and_limit(uint16_t* ev, uint16_t* limit) {
  if (ev) *ev = img_st.ae[IMG_COPY_CURRENT].ev_index;
  if (limit) *limit = get_le16(img_default() + img_default_at::EV_LIMIT);
  return 0;
}

int img_set_ev_limit(uint16_t limit) {
  // Both places are needed: img_get_ev_and_limit reads the table, img_set_ae_status the state.
  put_le16(img_default_rw() + img_default_at::EV_LIMIT, limit);
  img_st.ev_limit = limit;
  return 0;
}

int img_get_ae_pair(uint16_t out[2]) {
  out[0] = get_le16(img_default() + img_default_at::AE_PAIR);
  out[1] = get_le16(img_default() + img_default_at::AE_PAIR + 2);
  return 0;
}

// ---- ISO, shutter and iris indexes ----

int img_set_dgain(uint16_t g) {
  img_st.dgain = g;
  return 0;
}

int img_set_iso_index(uint32_t i) {
  if (i >= IMG_ISO_ROWS) return -1;
  img_state& s = img_st;
  img_exposure_tables& t = tables();
  t.iso_index = static_cast<uint16_t>(i);
  const uint16_t agc = t.iso_agc[i], dgain = t.iso_dgain[i];
  ov2710_set_agc_index(static_cast<int16_t>(agc));
  s.dgain = dgain;
  // Sent again because the digital gain reaches the DSP only through the white-balance gains;
  // s.dgain must be set before this.
  img_set_wb_gain(IMG_MODE_VIDEO, &s.wb[IMG_COPY_VIDEO]);
  // Every mode's copy is changed, so a copy sent again later carries the new gain.
  for (ae_info& e : s.ae) {
    e.agc_index = agc;
    e.dgain = dgain;
  }
  return 0;
}

int img_set_shutter_index(uint32_t i) {
  img_exposure_tables& t = tables();
  const uint32_t cur = t.shutter_index;
  // One call moves at most 8 rows: from 20, a request for 40 lands on 28 and one for 5 on 12. The
  // lower test adds to i because cur - 8 would wrap for a cur below 8.
  if (i > cur + 8) i = cur + 8;
  if (i + 8 < cur) i = cur - 8;
  // Checked after the step limit, so a request far past the end still moves by 8 while that row
  // exists.
  if (i >= IMG_SHUTTER_ROWS) return -1;
  t.shutter_index = static_cast<uint16_t>(i);
  const uint16_t v = t.shutter[i];
  for (ae_info& e : img_st.ae) e.shutter_index = v;
  const sensor_now n = read_sensor();
  if (const uint16_t f = frame_rate_for(v, n)) request_frame_rate(n.status_byte, f);
  ov2710_set_shutter(0, v);
  return 0;
}

int img_set_iris_index(uint32_t i) {
  if (i >= IMG_IRIS_ROWS) return -1;
  img_exposure_tables& t = tables();
  t.iris_index = static_cast<uint16_t>(i);
  const uint16_t v = t.iris[i];
  for (ae_info& e : img_st.ae) e.iris_index = v;
  lens_set_iris(v);
  return 0;
}

int img_get_exposure_tables(uint8_t* out) {
  std::memcpy(out, &img_st.exposure_tables, sizeof img_st.exposure_tables);
  return 0;
}

// n is in sixteenths of a stop: whole stops are shifts and the rest comes from the tables. For v =
// 100, n = 20 gives 200 * 1218 / 1024 = 237 and n = -20 gives 50 * 861 / 1024 = 42. Keep n within
// -511..511 for a valid shift, and the shifted value below 2^21 so that the 32-bit product cannot
// wrap.
uint32_t img_ev_scale(int32_t n, uint32_t v) {
  // round(1024 x 2^(k/16)) and round(1024 x 2^(-k/16)), k = 0..15.
  static constexpr uint16_t UP[16] = {1024, 1069, 1117, 1166, 1218, 1272, 1328, 1387,
                                      1448, 1512, 1579, 1649, 1722, 1798, 1878, 1961};
  static constexpr uint16_t DOWN[16] = {1024, 981, 939, 899, 861, 825, 790, 756,
                                        724,  693, 664, 636, 609, 583, 558, 535};
  if (n > 0) return (v << (n / 16)) * UP[n % 16] / 1024;
  if (n < 0) return (v >> (-n / 16)) * DOWN[-n % 16] / 1024;
  return v;
}

int img_set_ae_lib_option(uint8_t on) {
  rec().ae_lib_option = on;
  return 0;
}
uint8_t img_get_ae_lib_option() { return rec().ae_lib_option; }

// ---- sensor exposure queries ----

int img_get_sensor_defaults(uint16_t out[13]) { return ov2710_get_default_params(out); }
int img_get_sensor_shutter(uint16_t* out) { return ov2710_get_shutter(out); }
// out must point to a whole ov2710_agc_info, although the type does not show it.
int img_get_sensor_agc_info(void* out) {
  return ov2710_get_agc_info(static_cast<ov2710_agc_info*>(out));
}
int img_get_shutter_desc(uint32_t out[IMG_SHUTTER_DESC_WORDS]) {
  // Without a descriptor the call fails and out keeps its contents; otherwise out needs room for
  // IMG_SHUTTER_DESC_WORDS words.
  if (!img_st.shutter_desc) return -1;
  std::memcpy(out, dram_ptr(img_st.shutter_desc), IMG_SHUTTER_DESC_WORDS * sizeof(uint32_t));
  return 0;
}
int img_get_exposure_line(uint8_t, uint16_t* out) {
  uint32_t v = 0;
  const int r = ov2710_query_stub(&v);
  (void)out;  // this sensor's conversion hook answers nothing
  return r;
}
