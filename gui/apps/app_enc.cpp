/*
 * Turns the recording preferences into encoder settings and sends them to the recorder. The input
 * and resolution pick an entry of the encode format table, the resolution and quality pick a
 * bitrate, and that bitrate helps decide how files are split. Results are kept in app_rc_state,
 * app_split_state and app_rec_status, so the rate has to be chosen before the split mode. Starting
 * a pre-record applies these settings before it changes the recorder's state. The core clock, YUV
 * set-up and colour style are reached through replaceable hooks.
 */
#include "apps/app_enc.h"

#include "apps/app_dcf.h"
#include "apps/app_status.h"
#include "apps/app_zoom.h"
#include "bootparam.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "rct.h"
#include "vireo/amp.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

// Settings of the recording set-up in the preference block.
enum : uint16_t {
  P_DUAL_STREAM = 0x12,
  P_RATE_MODE = 0x13,  // 0 automatic, 1 manual (rate and GOP)
  P_QUALITY = 0x14,
  P_MANUAL_RC = 0x15,
  P_MANUAL_RATE = 0x16,  // 16-bit, 100 kbit/s
  P_RC_PARAM = 0x18,     // 0x18 to 0x1C
  P_GOP_TYPE = 0x1D,     // 0x1D to 0x20 the manual GOP
  P_SPLIT_MODE = 0x36,
  P_COLOR_STYLE = 0x90,
  P_TIME_LAPSE = 0x11,
};

constexpr uint32_t CMD_SET_GOP = 0xBA00121E;
constexpr uint32_t CMD_DUAL_STREAM = 0xBA00125C;
constexpr uint32_t CMD_AVCHD_PARAMS = 0xB3002004;
constexpr uint32_t SLOW_CORE_HZ = 180000000;
constexpr uint32_t AUTO_FALLBACK_BPS = 4000000;

// Defaults for the hooks: a YUV set-up nobody has provided is a failure, while a missing colour
// style is accepted silently.
int no_yuv(uint32_t, uint32_t) { return -1; }
int no_style(uint32_t) { return 0; }
uint32_t core_freq() { return rct_get_core_freq(); }

// Encode format entries are those of the 57-entry table the recorder defines (the shared table
// holds further entries after them).
constexpr int ENC_ENTRIES = 57;

}  // namespace

// [resolution] = {NTSC entry, PAL entry}.
constexpr std::array<std::array<uint8_t, 2>, REC_RES_COUNT> ENC_INDEX = {{
    {13, 39}, {0, 27},  {2, 29},  {1, 28},  {3, 3},   {4, 30},  {6, 32},  {5, 31},
    {10, 36}, {11, 37}, {12, 38}, {13, 39}, {26, 52}, {15, 41}, {16, 42}, {18, 44},
    {24, 50}, {0, 27},  {1, 28},  {4, 30},  {5, 31},  {10, 36}, {12, 38}, {14, 40},
    {26, 52}, {1, 1},   {54, 54}, {55, 55}, {56, 56},
}};
const std::array<std::array<uint8_t, 2>, REC_RES_COUNT> app_enc_index_table = ENC_INDEX;

// Evaluated at compile time, so an entry number past the format table stops the build instead of
// reaching the recorder.
constexpr bool index_table_ok() {
  for (const auto& row : ENC_INDEX)
    for (uint8_t e : row)
      if (e >= ENC_ENTRIES) return false;
  return true;
}
static_assert(index_table_ok(), "every resolution names an entry of the encode format table");
// 1080p at frame-rate code 15 (entry 3) serves resolution 4 in both video systems.
static_assert(ENC_INDEX[4][0] == 3 && ENC_INDEX[4][1] == 3);
// Only the high-frame-rate resolutions use the entries after the empty one.
static_assert(ENC_INDEX[26][0] == 54 && ENC_INDEX[27][1] == 55 && ENC_INDEX[28][1] == 56);

namespace {
// Rates in kbit/s for quality settings 0, 1 and 2, never rising from one to the next.
struct rate3 {
  uint16_t q0, q1, q2;
};
constexpr rate3 R15{15000, 12000, 10000}, R12{12000, 10000, 8000}, R6{6000, 5000, 4000},
    R12b{12000, 9000, 6000}, R8{8000, 6000, 4000}, R4{4000, 3000, 2000}, R07{700, 600, 500},
    R5{5000, 4000, 3000}, R4a{4000, 4000, 4000};
// One row per resolution, in the same order as ENC_INDEX. A row left out would be zero, which the
// rate selector replaces with the 4 Mbit/s fallback.
constexpr std::array<rate3, REC_RES_COUNT> RATES = {
    R4a, R15, R12, R15, R6,  R15, R12,  R15, R12b, R8,  R8,  R4, R07, R8, R5,
    R4,  R07, R12, R12, R12, R12, R12b, R8,  R4,   R07, R07, R4, R5,  R6,
};
constexpr std::array<std::array<uint16_t, 3>, REC_RES_COUNT> make_rates() {
  std::array<std::array<uint16_t, 3>, REC_RES_COUNT> t{};
  for (size_t i = 0; i < REC_RES_COUNT; ++i) t[i] = {RATES[i].q0, RATES[i].q1, RATES[i].q2};
  return t;
}
}  // namespace

constexpr std::array<std::array<uint16_t, 3>, REC_RES_COUNT> BITRATES = make_rates();
const std::array<std::array<uint16_t, 3>, REC_RES_COUNT> app_bitrate_table = BITRATES;
// Spot checks along the table: a row inserted or dropped by mistake would shift the later ones and
// is likely to fail here.
static_assert(BITRATES[0][0] == 4000 && BITRATES[1][2] == 10000 && BITRATES[12][0] == 700 &&
              BITRATES[28][1] == 5000 && BITRATES[27][2] == 3000 && BITRATES[21][1] == 9000);

// The same state the automatic mode leaves when the table has no rate: mode 1, 4 Mbit/s, no
// parameter and 50.
app_rc_state_t app_rc_state = {1, AUTO_FALLBACK_BPS, 0, 50};
app_split_state_t app_split_state;
app_enc_hooks_t app_enc_hooks = {core_freq, no_yuv, no_style};

uint32_t app_get_video_res() { return user_pref.u32(PREF_VIDEO_RES); }
// The sensor and YUV ranges do not touch, so an input such as 0 or 50 belongs to neither and
// callers cannot treat one test as the opposite of the other.
bool app_vin_is_sensor(uint32_t vin) { return vin >= 1 && vin <= 19; }
bool app_vin_is_yuv(uint32_t vin) { return vin >= 100 && vin <= 131; }

namespace {

// The column of the table for input `vin`: 0 NTSC, 1 PAL, -1 not supported.
int column_of(uint32_t vin) {
  // A sensor can run in either system, so the user's preference decides; for a YUV input the mode
  // number itself fixes the column.
  if (app_vin_is_sensor(vin)) return user_pref.u8(PREF_VIDEO_SYSTEM) ? 1 : 0;
  if ((vin >= 100 && vin <= 104) || vin == 115) return 0;
  if ((vin >= 116 && vin <= 120) || vin == 123 || vin == 131) return 1;
  // Some inputs that app_vin_is_yuv accepts still end here, such as 105 to 114.
  return -1;
}

// With a sensor input, PAL selected and resolution 2, the row {2, 29} gives entry 29. The
// resolution is tested before it indexes the table.
int index_for(uint32_t vin, uint32_t res) {
  const int col = column_of(vin);
  if (col < 0) {
    printk("The YUV input is not supported !!!");
    return -1;
  }
  if (res >= REC_RES_COUNT) return -1;
  return ENC_INDEX[res][static_cast<size_t>(col)];
}

// Pre-recording counts too, so whatever this guards is locked before the actual recording begins.
bool recording() {
  return app_rec_status.rec_state == REC_STATE_PRERECORD ||
         app_rec_status.rec_state == REC_STATE_RECORD;
}

}  // namespace

int app_get_enc_format_index(uint32_t res) { return index_for(sys_status.vin_mode, res); }

int app_set_video_encode_format(uint32_t vin, uint32_t scan, uint32_t res) {
  const int idx = index_for(vin, res);
  // Without a table entry the video source stays as it is.
  if (idx < 0) return -1;
  return app_set_video_source(vin, scan, idx);
}

namespace {

// The byte the recorder hands on beside the input mode: a YUV input's kind.
uint32_t vin_option(uint32_t vin, uint32_t res) {
  if (!app_vin_is_sensor(vin)) return sys_status.vin_submode;
  // The image manager starts a sensor's read-out at the rate this byte asks for: 0 for 30, 1 for
  // 60, another value for itself. It asks for the recording's own rate, which the encode format's
  // frame-rate code gives (30 for codes 0 and 1, 60 for 3, else the code), so that the read-out
  // is not set to a rate its mode lacks.
  enc_format_t f{};
  const int idx = index_for(vin, res);
  // When the entry is missing or cannot be read, 0 asks for 30 frames.
  if (idx < 0 || app_get_enc_format(idx, &f) != 0) return 0;
  switch (f.rate_code) {
    case 0:
    case 1: return 0;
    case 3: return 1;
    default: return f.rate_code;
  }
}

}  // namespace

// Brings the input, the colour style and the encoder in line with the stored resolution. A YUV
// input gets its own set-up, and a sensor input gets its mode and style; the other kind's steps
// are skipped.
int app_setup_video_input(int) {
  const uint32_t res = app_get_video_res();
  app_yuv_input_setup();
  if (app_vin_is_sensor(sys_status.vin_mode)) {
    app_update_sensor_mode();
    // Style 3 follows the project: the car recorder takes its own style preference.
    uint32_t style = app_rec_status.color_style;
    if (style == 3) {
      // In project 2 a style preference of 0 gives 1 and any other value gives 2; every other
      // project gets 1.
      style = user_pref.u8(PREF_PROJECT) != 2 ? 1 : user_pref.u8(P_COLOR_STYLE) == 0 ? 1 : 2;
    }
    app_enc_hooks.color_style(style);
  }
  // Read only now, because the sensor update above may have replaced the mode; an earlier copy
  // would select the encoder for the old input.
  const uint32_t vin = sys_status.vin_mode;
  return app_set_video_encode_format(vin, vin_option(vin, res), res);
}

// Rules are applied in turn and a later one wins, even over a manual GOP. Automatic mode with type
// 0 starts as {0, 4, 32, 128}, but at resolution 27 it ends as {1, 7, 49, 196}.
int app_set_gop_structure(std::array<uint8_t, 4>* out) {
  std::array<uint8_t, 4> g{};
  if (user_pref.u8(P_RATE_MODE) == 1) {
    for (uint16_t i = 0; i < 4; ++i) g[i] = user_pref.u8(static_cast<uint16_t>(P_GOP_TYPE + i));
  } else {
    g = user_pref.u8(P_GOP_TYPE) == 0 ? std::array<uint8_t, 4>{0, 4, 32, 128}
                                      : std::array<uint8_t, 4>{1, 3, 15, 60};
  }
  const uint32_t res = app_get_video_res();
  // Resolutions 12 and 16 are also the ones for which a pre-record switches CAVLC on, so the two
  // conditions have to stay alike.
  if (app_rec_status.cavlc && (res == 12 || res == 16)) g = {1, 1, 8, 32};
  if (res >= 26 && res <= 28) {
    printk("High frame-rate mode. Set GOP structure (7, 49, 196)");
    g = {1, 7, 49, 196};
  }
  if (res == 2 || res == 4) g = {1, 1, 8, 32};
  // The caller may pass null; otherwise it receives the structure after all the overrides, just as
  // it is sent.
  if (out) *out = g;
  rec_gop_arg a{g[0], g[1], g[2], g[3], 0};
  return amp_rec_send(CMD_SET_GOP, ROLE_MOVIE, reinterpret_cast<uintptr_t>(&a));
}

// Refuses with -1 during a pre-record or a recording, so the rate does not change under a running
// encoder. The outcome stays in app_rc_state, where app_set_split_mode reads it.
int app_rc_qmode_selector() {
  if (recording()) return -1;
  app_rc_state_t& rc = app_rc_state;
  if (user_pref.u8(P_RATE_MODE) == 0) {
    const uint32_t res = app_get_video_res();
    // A row has three columns, so a quality past 2 falls back to the first.
    const uint32_t q = user_pref.u8(P_QUALITY) < 3 ? user_pref.u8(P_QUALITY) : 0;
    const uint32_t kbps = res < REC_RES_COUNT ? BITRATES[res][q] : 0;
    // The table is in kbit/s and the recorder takes bit/s: resolution 2 at quality 1 gives 10000,
    // so 10000000. A resolution outside the table gets the fallback.
    rc.bitrate = kbps ? kbps * 1000 : AUTO_FALLBACK_BPS;
    rc.mode = 1;
    rc.param = 0;
    rc.byte_param = 50;
    // This parameter block is fixed and does not follow the rate chosen above.
    if (user_pref.u8(PREF_FS_TYPE) == 1) {
      const uint32_t avchd[9] = {18000000, 0,     13000000, 16000000, 2000000,
                                 2250000,  18640, 80000,    80000};
      amp_rec_entries.format(CMD_AVCHD_PARAMS, reinterpret_cast<uintptr_t>(avchd), 0);
    }
    // The second number is the tenths digit: 4500000 prints as 4.5.
    printk("app_rc_qmode_selector ==> CBR %d.%d Mbps", static_cast<int>(rc.bitrate / 1000000),
           static_cast<int>(rc.bitrate / 100000 % 10));
  } else {
    // A manual rate of 0 goes to the recorder as it is: only the automatic table falls back.
    rc.bitrate = uint32_t{user_pref.u16(P_MANUAL_RATE)} * 100000;
    const uint8_t m = user_pref.u8(P_MANUAL_RC);
    // Modes 2 and 3 alone use the stored parameters; any other preference value becomes mode 1
    // with the automatic defaults.
    if (m == 2 || m == 3) {
      rc.mode = m;
      // Packs four bytes with the lowest first. The third gives only 7 bits, so the fourth starts
      // at bit 23 and bit 31 stays clear: bytes 1, 2, 3, 4 give 0x02030201.
      rc.param = uint32_t{user_pref.u8(P_RC_PARAM)} | uint32_t{user_pref.u8(P_RC_PARAM + 1)} << 8 |
                 uint32_t{user_pref.u8(P_RC_PARAM + 2) & 0x7Fu} << 16 |
                 uint32_t{user_pref.u8(P_RC_PARAM + 3)} << 23;
      rc.byte_param = user_pref.u8(P_RC_PARAM + 4);
    } else {
      rc.mode = 1;
      rc.param = 0;
      rc.byte_param = 50;
    }
  }
  // Whole Mbit/s, rounded down, beside the finer figure: 2250000 is kept as 2 here and as 2250
  // below.
  app_rec_status.rec_bitrate = static_cast<uint8_t>(rc.bitrate / 1000000);
  app_rec_status.rec_kbps = rc.bitrate / 1000;
  rec_bitrate_arg a{rc.mode, rc.bitrate, rc.param, rc.byte_param, 0};
  AMP_rec_setup_bs_buffers(reinterpret_cast<uintptr_t>(&a));
  return 0;
}

// Looks the mode up and sends only what its row sets. Mode 1, for example, changes the kind to 2
// and the size to 950 but keeps the time limit already in force.
int app_apply_split_mode(uint32_t mode) {
  struct split_row {
    uint32_t mode;
    int32_t kind;  // -1 unchanged
    int32_t time;  // s, -1 unchanged
    uint32_t size;
  };
  constexpr split_row ROWS[] = {
      {0, 3, 0, 30400},
      {1, 2, -1, 950},
      {2, 2, 0, 1900},
      {3, 2, -1, 3750},
      {SPLIT_LOOP_1MIN, 3, 60, 1900},
      {SPLIT_LOOP_2MIN, 3, 120, 1900},
      {SPLIT_LOOP_5MIN, 3, 300, 1900},
      {SPLIT_LOOP_10MIN, 3, 600, 1900},
      {SPLIT_LOOP_15MIN, 3, 900, 1900},
  };
  // A mode without a row keeps these defaults: kind and time stay untouched, while a size of 0 is
  // still stored and sent.
  split_row r{mode, -1, -1, 0};
  for (const split_row& row : ROWS)
    if (row.mode == mode) r = row;
  app_split_state.mode = mode;
  if (r.kind >= 0) {
    app_split_state.kind = static_cast<uint32_t>(r.kind);
    AMP_rec_set_gop_mode(app_split_state.kind);
  }
  if (r.time >= 0) {
    app_split_state.time_s = static_cast<uint32_t>(r.time);
    AMP_rec_set_time_ms(app_split_state.time_s);
  }
  app_split_state.size = r.size;
  AMP_rec_cmd121f(r.size);
  return 0;
}

// Three sources in rising priority: the bitrate, project 2, then the recycle preference. At 6
// Mbit/s the rate suggests 3, but a recycle value of 1 makes it the one-minute loop. Recycle
// values past 5 leave the earlier choice.
uint32_t app_set_split_mode() {
  const uint32_t mbps = app_rc_state.bitrate / 1000000;
  uint32_t mode = mbps < 2 ? 1 : mbps == 2 ? 2 : 3;
  if (user_pref.u8(PREF_PROJECT) == 2) mode = sys_status.emergency_type == 1 ? 0xF1 : 0xF0;
  switch (user_pref.u8(PREF_RECYCLE)) {
    case 0: mode = 2; break;
    case 1: mode = SPLIT_LOOP_1MIN; break;
    case 2: mode = SPLIT_LOOP_2MIN; break;
    case 3: mode = SPLIT_LOOP_5MIN; break;
    case 4: mode = SPLIT_LOOP_10MIN; break;
    case 5: mode = SPLIT_LOOP_15MIN; break;
    default: break;
  }
  user_pref.set8(P_SPLIT_MODE, static_cast<uint8_t>(mode));
  app_apply_split_mode(mode);
  return mode;
}

int app_set_time_lapse_flag() {
  // Only a preference of 0 is acted on, by clearing the flag; other values leave it as it stands.
  if (user_pref.u8(P_TIME_LAPSE) == 0) return AMP_rec_set_flag1221(0);
  return 0;
}

int app_set_dual_stream() {
  const uint8_t v = user_pref.u8(P_DUAL_STREAM);
  // Values other than 0 and 1 are not sent, and the recorder keeps its present setting.
  if (v > 1) return 0;
  return amp_rec_send(CMD_DUAL_STREAM, ROLE_MOVIE, v);
}

// Moves the recorder between live and pre-record. It answers -1 only when the preference is off; a
// request that does not fit the present state changes nothing and still returns 0.
int app_precord_onoff(int app_id, int on) {
  if (user_pref.u8(PREF_PRE_RECORD) == 0) return -1;
  if (!on) {
    // Only a pre-record is brought back to preview, so an off request during a real recording does
    // not stop it.
    if (app_rec_status.rec_state == REC_STATE_PRERECORD) {
      AMP_config(STM_REC_PREVIEW, STM_PIPE_MOVIE);
      app_rec_status.rec_state = REC_STATE_LIVE;
    }
    return 0;
  }
  if (!app_switch_ready() || app_rec_status.rec_state != REC_STATE_LIVE) return 0;
  if (app_id == APP_DSC_RECORDER || app_id == APP_DV_RECORDER || app_id == 0x36) {
    app_check_dzoom_stop();
    if (bp_exists("thm_mode", "auto")) app_rec_thumb_config(0);
    // Cleared first and set again only for the two resolutions that use it, so the choice of an
    // earlier resolution does not linger.
    AMP_rec_set_cavlc(0);
    const uint32_t res = app_get_video_res();
    if (app_rec_status.cavlc && (res == 12 || res == 16)) AMP_rec_set_cavlc(1);
    app_set_gop_structure();
    // Has to run before the split mode, which reads the new bitrate, and before the state becomes
    // pre-record, in which it would refuse.
    app_rc_qmode_selector();
    app_set_split_mode();
  } else if (app_id == APP_LINEIN_RECORDER) {
    // The line-in recorder takes only the rate and the split mode here; its GOP, CAVLC and zoom
    // are left alone.
    app_rc_qmode_selector();
    app_set_split_mode();
  }
  AMP_config(STM_REC_PRERECORD, STM_PIPE_MOVIE);
  app_rec_status.rec_state = REC_STATE_PRERECORD;
  return 0;
}

int app_check_play_capability(const app_movie_info& m) {
  if (!app_rec_status.cavlc && !m.cavlc) {
    // Neither side codes CAVLC: the decoder of this system cannot take the movie.
    printk("Not support CAVLC. Cannot playback it");
    return -1;
  }
  // A slow core refuses widths of 1440 and 1920 at any frame rate, but 1280 only above 30: 1280 at
  // 30 passes and at 60 does not. Other widths are not limited here.
  if (app_enc_hooks.core_freq() <= SLOW_CORE_HZ) {
    if (m.width == 1440 || m.width == 1920) {
      printk("The K3/K3R/K3M core frequency under 135MHz does not support 1080p/i decode");
      return -1;
    }
    if (m.width == 1280 && m.fps > 30) {
      printk("The K3/K3R/K3M core frequency under 135MHz does not support 720p60 decode");
      return -1;
    }
  }
  return 0;
}
