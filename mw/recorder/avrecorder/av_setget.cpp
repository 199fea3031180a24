// The movie pipe's settings commands: one row per command word, naming when the command acts, the
// framework lock bit it holds while it changes its record, and the function that stores, checks or
// reads the setting. Commands that start an action answer as unknown words do until the movie
// actions take them.
#include <array>
#include <cstring>

#include "../rec_priv.h"
#include "audio/aud_hw.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "mw/ext.h"
#include "mw/monitor.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

using Ctx = av_private_context;

constexpr TMO SHORT = 1000;
constexpr TMO LONG = 10000;
// Larger requests are cut to this value in set_split_size, not refused.
constexpr uint32_t SPLIT_SIZE_MAX = 3750;
constexpr uint32_t THUMB_W_MAX = 720;
constexpr uint32_t EXT_PERIOD_MIN = 500;
constexpr uint32_t IAV_KEEP = 0x40000;        // always kept back of the DSP pool
// This comes on top of IAV_KEEP: with the extra reserve on, 0x40000 + 0x80000 = 0xC0000 bytes of
// the pool are not offered to callers.
constexpr uint32_t IAV_EXTRA_KEEP = 0x80000;  // kept back too with the extra reserve
constexpr uint32_t CAVLC_MIN_CORE_HZ = 180000000;
constexpr uint32_t QUICKVIEW_RELEASE = 0x2000000;  // framework event bit
constexpr uint32_t MON_SLOW_SHUTTER = 0xB1008002;
constexpr uint32_t MON_AUDIO_RATE = 0xB100800C;
constexpr int EXT_TRACKS = 2;
constexpr int SECOND_STREAMS = 3;
// The dispatcher tests this for the rows marked RECORD; pause tests it itself because its row also
// accepts a plain value.
constexpr uintptr_t NO_RECORD_BELOW = 0x1000;

// When a row acts.
enum : uint8_t {
  // The values are bits and can be combined, as in RECORD | NOT_ENCODING. ALWAYS is zero, so none
  // of the dispatcher's bit tests fire for it.
  ALWAYS = 0,
  RUNNING = 1,       // only outside idle; 0 in idle
  NOT_ENCODING = 2,  // nothing while the pipe encodes; 0 then
  RECORD = 4,        // the argument is the address of a caller's record; -1 for none
};

// The dispatcher holds the row's lock for the whole call of fn. The functions that take a lock
// themselves all sit in rows with lock 0, so no lock is taken inside another; keep it so when
// giving a row a lock or adding one inside a function.
struct Row {
  uint8_t code;  // low byte of the command word
  uint8_t when;
  uint32_t lock;  // framework lock bit held around the row, 0 none
  TMO tmo;
  int32_t (*fn)(Ctx& c, uintptr_t arg);
};

using Lock = rec::FlagLock;

// The argument is used as an address without a test here. That holds only because each function
// using it has a row marked RECORD, for which the dispatcher has already turned away values below
// NO_RECORD_BELOW. A new row whose function calls this needs the same mark.
template <class T>
T& rec(uintptr_t arg) {
  return *reinterpret_cast<T*>(arg);
}
// Keeps only the bits that fit the type: val<uint8_t>(0x101) is 1.
template <class T>
T val(uintptr_t arg) {
  return static_cast<T>(arg);
}

av_preproc_t& preproc(Ctx& c) { return *reinterpret_cast<av_preproc_t*>(c.preproc); }
// Entry 0 is the fade-in length and entry 1 the fade-out length, both in frames, as set_fade
// stores them.
uint16_t* fade(Ctx& c) { return reinterpret_cast<uint16_t*>(c.fade); }

// Frames per second of a frame-rate code: 0 and 1 count as 30, 2 and 3 as 60.
uint32_t fps_of(uint32_t code) { return code <= 1 ? 30 : code <= 3 ? 60 : code; }
uint32_t video_fps(const Ctx& c) { return fps_of(c.video_cfg[0].vout_frame_rate); }

// Audio frames per second for the configured encoder type; types not listed count as 48. Both the
// frame-rate query and the reserve report use it, so a type with another frame rate needs its case
// here.
uint32_t audio_fps(const Ctx& c) {
  switch (c.audio_cfg->enc_type) {
    case 0x22: return 24;
    case 0x50: return 32;
    default: return 48;
  }
}

// Streams 0 and 1 exist. For a refused stream the callers leave that stream's settings alone and
// do not answer with an error: the printed line is the only sign.
bool stream_ok(uint32_t stream, const char* name) {
  if (stream < 2) return true;
  printk("%s: unsupport stream_id %d", name, static_cast<int>(stream));
  return false;
}

// Movie timing of the movie clock for the first stream's output frame rate.
void reset_movie_timing(Ctx& c) {
  // The rate is read from the stored configuration, so the caller has to store the new frame rate
  // before calling this. set_encoder_config stores a rate without coming here; the movie timing
  // then follows only with update_encoder_config.
  const uint32_t code = c.video_cfg[0].vout_frame_rate;
  const rec_movie_timing_t t = rec_movie_timing(code, 0, 0, false, 0, 0);
  c.movie_cfg[0].time_scale = t.time_scale;
  c.movie_cfg[0].frame_duration = t.duration;
}

// Copies an extension of up to four units and its terminator; none leaves it empty. The
// caller's string may be shorter than the field, so nothing past its terminator is read.
void copy_ext(uint16_t (&to)[5], const uint16_t* from) {
  // Clearing all five units first supplies the terminator, since the loop stops after index 3: a
  // five-letter extension keeps its first four letters.
  std::memset(to, 0, sizeof to);
  for (size_t i = 0; from && i + 1 < std::size(to) && from[i]; ++i) to[i] = from[i];
}

// Slot of a capture or still file kind in the kind table; -1 for the movie and unknown kinds.
int kind_slot(uint32_t kind) {
  // The position in this list is the index into c.set.kinds: kind 2 is slot 0, kind 4 slot 1 and
  // kind 9 slot 4. Reordering the list would move the stored settings to other kinds.
  constexpr uint32_t KINDS[5] = {2, 4, 7, 8, 9};
  for (int i = 0; i < 5; ++i)
    if (KINDS[i] == kind) return i;
  return -1;
}

void monitor_set(uint32_t id, uint32_t param, uint32_t value) {
  // 0xFF stands for no monitor attached, so callers can pass any of the stored ids without a test
  // of their own.
  if (id == 0xFF) return;
  // The command gets the address of this local record, which exists only until the call returns.
  const MW_MON_SET set{param, value};
  AMP_monitor_cmd(MW_MON_SET_PARAM, id, reinterpret_cast<uintptr_t>(&set));
}

uint32_t iav_free() {
  // A negative answer from the pool check counts as nothing free, so an error cannot turn into a
  // huge unsigned size.
  const int32_t f = mw_mpl_chk(MW_IAV_POOL);
  return static_cast<uint32_t>(f < 0 ? 0 : f);
}
uint32_t noncached_free() {
  const int32_t f = mw_mpl_chk(mw_get_mpl_id(3));
  return static_cast<uint32_t>(f < 0 ? 0 : f);
}

// ---- pipe mode words ----

int32_t set_audio_mode(Ctx& c, uintptr_t a) { return c.audio_mode = val<uint8_t>(a), 0; }
int32_t set_encode_type(Ctx& c, uintptr_t a) { return c.encode_type = val<uint32_t>(a), 0; }
int32_t get_state(Ctx& c, uintptr_t) { return c.state; }
int32_t set_encode_subtype(Ctx& c, uintptr_t a) {
  return c.set.encode_subtype = val<uint8_t>(a), 0;
}
int32_t set_interval_mode(Ctx& c, uintptr_t a) {
  // The flag is kept in two places that must agree: the pipe's own copy stops pause, resume and
  // the live slow-shutter command, while the copies per stream reach the encoder through
  // rec_fill_encode_start.
  c.set.interval_rec = c.enc_param->interval[0] = c.enc_param->interval[1] = val<uint8_t>(a);
  return 0;
}
int32_t set_car_surveillance(Ctx& c, uintptr_t a) {
  printk("ME_REC_SET_CAR_SURVEILLANCE_MODE %d", static_cast<int>(val<uint8_t>(a)));
  return c.set.car_surveillance = val<uint8_t>(a), 0;
}
int32_t get_car_surveillance(Ctx& c, uintptr_t a) {
  // The setting is stored as a byte but answered as a full 32-bit word, so the caller's record
  // needs room for four bytes.
  return rec<uint32_t>(a) = c.set.car_surveillance, 0;
}
int32_t set_encoder_option(Ctx& c, uintptr_t a) { return c.set.enc_option = val<uint8_t>(a), 0; }
int32_t set_cavlc(Ctx& c, uintptr_t a) {
  const auto v = val<uint32_t>(a);
  // The comparison is strict, so a core at exactly 180 MHz counts as too slow. A request for CAVLC
  // there prints the line and switches the setting off, yet the command still answers 0; a caller
  // can't tell from the result.
  if (rct_get_core_freq() > CAVLC_MIN_CORE_HZ) {
    c.set.cavlc = v != 0;
  } else if (v != 0) {
    printk("FATAL ERROR: K3R30 does not support CAVLC");
    c.set.cavlc = 0;
  }
  return 0;
}
int32_t end_quickview(Ctx&, uintptr_t) { return recorder_set_flags(QUICKVIEW_RELEASE), 0; }
int32_t unread_byte(Ctx& c, uintptr_t a) { return c.set.unread_b[0] = val<uint8_t>(a), 0; }
int32_t unread_byte2(Ctx& c, uintptr_t a) { return c.set.unread_b[1] = val<uint8_t>(a), 0; }
int32_t unread_word(Ctx& c, uintptr_t a) { return c.set.unread_w = val<uint32_t>(a), 0; }

// ---- video encoder ----

// The encode format of a stream: scan and frame-rate code, and for the first stream the encode
// size the video-format id is read from.
void encode_format(Ctx& c, uint32_t stream, uint16_t w, uint16_t h, uint8_t scan, uint16_t code) {
  const Lock lock(REC_LOCK_VIDEO_CFG, LONG);
  c.video_cfg[stream].mode = scan;
  c.video_cfg[stream].vout_frame_rate = code;
  // A size given for stream 1 is dropped here; only its scan and rate are kept.
  // get_video_format_id reads these two fields, so it describes the first stream alone.
  if (stream == 0) {
    preproc(c).enc_w = w;
    preproc(c).enc_h = h;
  }
}

int32_t set_encoder_config(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_encoder_config_arg>(a);
  if (!stream_ok(r.stream, "MW_REC_SET_ENCODER_CONFIG")) return 0;
  const auto code = static_cast<uint16_t>(r.frame_rate & 0x7F);
  // The low seven bits are the rate code and bit 7 is a scan flag that counts only for codes above
  // 9. Up to 9 the code itself decides: odd gives scan 1, even gives 2. So 0x81 is code 1 with
  // scan 1, 0x19 is code 25 with scan 1, and 0x99 is code 25 with scan 2.
  const uint8_t scan = code <= 9 ? (code & 1 ? 1 : 2) : (r.frame_rate & 0x80 ? 2 : 1);
  switch (r.kind) {
    case 1:
      encode_format(c, r.stream, static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height),
                    scan, code);
      break;
    case 2: {
      const Lock lock(REC_LOCK_STILL_CFG, SHORT);
      c.still_cfg->main_w = static_cast<uint16_t>(r.width);
      c.still_cfg->main_h = static_cast<uint16_t>(r.height);
      c.set.still_option = static_cast<uint8_t>(r.option);
      break;
    }
    case 4: {
      const Lock lock(REC_LOCK_JPEG_ENCODE, SHORT);
      const uint16_t size[4] = {static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height),
                                static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height)};
      // Fixed point with 15 fraction bits: a width of 640 becomes 640 * 32768 = 0x1400000.
      const uint32_t scale[2] = {r.width * 32768u, r.height * 32768u};
      // The record is written as raw bytes: the four 16-bit sizes take bytes 0 to 7 and the two
      // 32-bit scales bytes 8 to 15. The second copy depends on the size of the first array, so a
      // change to either array moves the layout.
      std::memcpy(c.jpeg_encode, size, sizeof size);
      std::memcpy(c.jpeg_encode + sizeof size, scale, sizeof scale);
      c.set.capture_option = static_cast<uint8_t>(r.option);
      break;
    }
    default: break;
  }
  return 0;
}

int32_t update_encoder_config(Ctx& c, uintptr_t) {
  {
    const Lock lock(REC_LOCK_VIDEO_CFG, LONG);
    // The second stream takes the input rate of the first, as both encode the same input. The
    // timing below needs no lock bit of its own here and is worked out after this one is released.
    c.video_cfg[1].vin_frame_rate = c.video_cfg[0].vin_frame_rate;
  }
  reset_movie_timing(c);
  return 0;
}
int32_t refresh_encoder(Ctx& c, uintptr_t) { return rec_refresh_encode_window(c.number); }

int32_t set_video_source(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_video_source_arg>(a);
  // This has to come first: the movie timing further down is worked out from the frame rate stored
  // here, and the live view's refresh at the end runs on the new size.
  encode_format(c, 0, r.width, r.height, r.scan, r.frame_rate);
  {
    // The live view shows the new source at its aspect: 4:3 for scan 1, else 16:9.
    MW_REC_FW_STATE& fw = rec::fw_mut();
    fw.scan = r.scan;
    fw.display_aspect = r.scan == 1 ? 1 : 2;
  }
  constexpr uint8_t SECOND_WINDOW[2] = {0, 1};
  constexpr uint16_t SECOND_SIZE[4] = {352, 240, 352, 240};
  // The window is raw bytes: two single bytes, then four 16-bit sizes from offset 2, ten bytes in
  // all. The second stream is thus put back to 352 by 240 whatever size the new source has.
  std::memcpy(c.second_window, SECOND_WINDOW, sizeof SECOND_WINDOW);
  std::memcpy(c.second_window + 2, SECOND_SIZE, sizeof SECOND_SIZE);
  {
    // encode_format has already released this lock bit, so it is taken again for the second
    // stream. Rate code 1 is 30 frames per second by fps_of.
    const Lock lock(REC_LOCK_VIDEO_CFG, LONG);
    c.video_cfg[1].vout_frame_rate = 1;
    c.video_cfg[1].mode = 1;
  }
  reset_movie_timing(c);
  // A new input under the live view left the DSP waiting in timer mode for it: the live view's
  // preprocessing, sized for the new source, brings the frames back before anything records.
  if (c.state == REC_ST_PREVIEW && iav_get_encode_op_mode() == TIMER_MODE) {
    // Both calls belong after all the stores above. Outside preview, or when the DSP is not in
    // timer mode, the new source is only recorded in the settings.
    rec_refresh_encode_window(c.number);
    rec_update_zoom(c.number);
  }
  return 0;
}

// The buffer reserves in 100 ms units at the rates just set; a rate that gives no bytes per
// second reads as no reserve at all.
void reserve_report(const Ctx& c) {
  const uint32_t afps = audio_fps(c);
  const uint32_t vfps = video_fps(c);
  // The bytes of one encoded audio frame; times the frames per second this gives the audio byte
  // rate used below.
  const uint32_t frame = aud_get_enc_bits_unit_size(static_cast<uint8_t>(c.audio_cfg->enc_type));
  printk("audio frame size: %d ", static_cast<int>(frame));
  const uint32_t bytes_per_s = c.video_cfg[0].average_bitrate / 8;
  // Tenths of a second that a buffer of this size lasts. For example 2,000,000 bytes at 8,000,000
  // bits per second, which is 1,000,000 bytes per second, give 20, or two seconds. The descriptor
  // lines count 16 bytes per frame: 4,800 bytes at 30 frames per second last 4800 * 10 / 480 = 100
  // units, ten seconds.
  auto per = [](uint32_t size, uint32_t rate) { return rate ? size * 10 / rate : 0; };
  printk("Video bitstream buffer Reserved time (100ms) = %d",
         static_cast<int>(per(c.set.video_bs.bits, bytes_per_s)));
  printk("Video descriptor buffer Reserved time (100ms) = %d",
         static_cast<int>(per(c.set.video_bs.desc, vfps * 16)));
  printk("Audio bitstream buffer Reserved time (100ms) = %d",
         static_cast<int>(per(c.set.audio_bs.bits, afps * frame)));
  printk("Audio descriptor buffer Reserved time (100ms) = %d",
         static_cast<int>(per(c.set.audio_bs.desc, afps * 16)));
}

// A rate every later timing can divide by, or -1 with the command's line.
bool rate_ok(uint32_t average, const char* name) {
  if (average >= REC_MIN_BITRATE) return true;
  printk("%s: bit rate %u too low", name, static_cast<unsigned>(average));
  return false;
}

int32_t apply_bitrate(Ctx& c, uint8_t mode, uint8_t stream, uint32_t average, uint32_t word) {
  // The word packs the limits relative to the average: bits 23 to 31 hold the peak in 1/64 and
  // bits 16 to 22 the minimum in percent. With an average of 8,000,000, a peak field of 96 gives
  // 12,000,000 and a minimum field of 50 gives 4,000,000. The word itself is handed on as well, so
  // the absolute values and the word have to describe the same limits.
  const rec_bitrate_t rate{
      mode, average, static_cast<uint32_t>(average * static_cast<double>(word >> 23) / 64.0),
      static_cast<uint32_t>(average * static_cast<double>((word >> 16) & 0x7F) / 100.0)};
  // The report is printed only after the rate was accepted, because it reads the stored average
  // back from the video configuration.
  if (rec_av_set_bitrate(c.number, stream, rate, word) < 0) return -1;
  reserve_report(c);
  return 0;
}

int32_t set_bitrate(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_bitrate_arg>(a);
  if (!stream_ok(r.stream, "MW_REC_VIDEO_SET_BITRATE")) return 0;
  if (!rate_ok(r.average, "MW_REC_VIDEO_SET_BITRATE")) return -1;
  c.set.range_flag = 0;
  return apply_bitrate(c, r.mode, r.stream, r.average, r.word);
}

int32_t set_bitrate_range(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_bitrate_range_arg>(a);
  if (!stream_ok(r.stream, "MW_REC_VIDEO_SET_BITRATE_RANGE")) return 0;
  // This test also guards the two divisions by the average below, so it must stay ahead of them.
  if (!rate_ok(r.average, "MW_REC_VIDEO_SET_BITRATE_RANGE")) return -1;
  c.set.range_flag = 1;
  // Both ratios are cut down to whole steps, 1 percent for the minimum and 1/64 for the peak.
  // apply_bitrate multiplies them back, so the limits in effect can lie slightly below those asked
  // for.
  const auto minimum = static_cast<uint32_t>(r.minimum / static_cast<double>(r.average) * 100);
  const auto peak = static_cast<uint32_t>(r.peak / static_cast<double>(r.average) * 64);
  // Packs the fields apply_bitrate unpacks. An average of 8,000,000 with a minimum of 4,000,000
  // and a peak of 12,000,000 gives 50 and 96, and the word 0x30323232. The peak field has nine
  // bits, so the largest ratio it holds is 511/64, just under eight times the average.
  const uint32_t word = 50u | 50u << 8 | (minimum & 0x7F) << 16 | peak << 23;
  return apply_bitrate(c, r.mode, r.stream, r.average, word);
}

int32_t set_loop_filter(Ctx& c, uintptr_t a) {
  rec_set_loop_filter(&rec<const uint8_t>(a), &c.enc_param->alpha);
  return 0;
}

int32_t set_gop(Ctx& c, uintptr_t a) {
  auto& r = rec<rec_gop_arg>(a);
  if (!stream_ok(r.stream, "MW_REC_VIDEO_SET_GOP")) return 0;
  if (rec_av_set_gop(c.number, r.stream, {r.type, r.M, r.N, r.idr}) < 0) return -1;
  // The caller's record is also the answer: N is rounded down to a multiple of M, and the IDR
  // distance to a multiple of that N. M = 3, N = 16 and idr = 40 come back as N = 15 and idr = 30.
  // This happens only once rec_av_set_gop has accepted the values, so a refused record comes back
  // unchanged.
  const uint32_t n = r.N / r.M * r.M;
  r.N = static_cast<uint8_t>(n);
  r.idr = static_cast<uint8_t>(r.idr / n * n);
  return 0;
}

int32_t set_first_gop_start_b(Ctx& c, uintptr_t a) {
  return c.enc_param->first_gop_start_b = val<uint8_t>(a), 0;
}
int32_t get_first_gop_start_b(Ctx& c, uintptr_t) { return c.enc_param->first_gop_start_b; }
int32_t set_piv_mode(Ctx& c, uintptr_t a) { return c.enc_param->piv_mode_sel = val<uint8_t>(a), 0; }
int32_t get_piv_mode(Ctx& c, uintptr_t) { return c.enc_param->piv_mode_sel; }

int32_t set_i_qp_adjust(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_i_qp_arg>(a);
  // Switching off clears all five values instead of keeping them for later. Their order matters,
  // since rec_fill_encode_start hands each entry to a field of its own by index.
  for (int i = 0; i < 5; ++i) c.enc_param->i_qp_adj[i] = r.enable ? r.v[i] : 0;
  return 0;
}

int32_t set_slow_shutter(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  const auto rate = static_cast<uint8_t>(r.b);
  {
    // The lock covers just the two stores; it is released before the monitors and the DSP are
    // told. The stored pair is what the next encode start picks up through rec_fill_encode_start.
    const Lock lock(REC_LOCK_ENC_PARAM, SHORT);
    c.enc_param->enable_slow_shutter = static_cast<uint8_t>(r.a);
    c.enc_param->slow_shutter_rate = rate;
  }
  for (const int m : {1, 0, 2}) monitor_set(c.monitor_ids[m], MON_SLOW_SHUTTER, rate);
  // A running encoder has already taken its start parameters, so it needs the rate as a command of
  // its own. In idle or in interval recording the stored value alone has to do.
  if (c.set.encoding && c.state != REC_ST_IDLE && !c.set.interval_rec)
    dsp_set_slow_shutter_upsampling_rate_cmd(&rate);
  return 0;
}

int32_t set_sony_avc(Ctx& c, uintptr_t a) {
  av_enc_param_t& e = *c.enc_param;
  e.sony_avc = val<uint8_t>(a);
  // Applying this again to its own result changes nothing, so the command may be repeated.
  e.vui_flags = rec_sony_avc_vui(e.vui_flags);
  e.log2_max_mv_h = e.log2_max_mv_v = 16;
  e.au_type = 1;
  return 0;
}

int32_t set_h264_rt_param(Ctx& c, uintptr_t a) {
  const auto& r = rec<const iav_encode_real_time_rec>(a);
  // While encoding, the record goes straight to the DSP and the stored parameters stay as they
  // were. The next recording therefore starts with the values last stored while not encoding.
  if (c.set.encoding) {
    dsp_h264_encode_real_time_param_setup(&r);
    return 0;
  }
  av_enc_param_t& e = *c.enc_param;
  // The order is fixed by rec_fill_encode_start, which reads mode_bias by index: 0 is intra 16x16
  // and 5 is direct 8x8. The signed values are stored as bytes and turned back into signed ones
  // there, so -3 survives the trip as 0xFD.
  const int8_t bias[6] = {r.intra16x16_bias, r.intra4x4_bias,    r.inter16x16_bias,
                          r.inter8x8_bias,   r.direct16x16_bias, r.direct8x8_bias};
  std::memcpy(e.mode_bias, bias, sizeof bias);
  e.me_lambda_qp_offset = static_cast<uint8_t>(r.me_lambda_qp_offset);
  e.aqp_strength = static_cast<uint8_t>(r.aqp_strength);
  e.alpha = static_cast<uint8_t>(r.alpha);
  e.beta = static_cast<uint8_t>(r.beta);
  return 0;
}

// The configured average times numerator / denominator, as the DSP's factor in 1/256, taken at
// the next frame.
int32_t set_bitrate_realtime(Ctx&, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  if (r.b == 0) {
    printk("MW_REC_SET_BITRATE_REALTIME: denominator 0");
    return -1;
  }
  // The product is made in 64 bits because a numerator from 16,777,216 up would overflow 32 bits
  // when multiplied by 256. 3/4 gives 192 and 1/1 gives 256, the unchanged rate; a result too
  // large for 32 bits is held at the maximum.
  const uint64_t factor = uint64_t{r.a} * 256 / r.b;
  rec_set_video_brate_realtime(static_cast<uint32_t>(factor > UINT32_MAX ? UINT32_MAX : factor));
  return 0;
}

// ---- movie files ----

int32_t set_file_format(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_file_format_arg>(a);
  if (r.kind == 1) {
    if (stream_ok(r.stream, "MW_REC_SET_FILE_FORMAT")) {
      const Lock lock(REC_LOCK_ENC_PARAM, SHORT);
      c.movie_cfg[r.stream].format = r.format;
      copy_ext(c.movie_cfg[r.stream].ext, r.ext);
    }
  }
  // The movie has no slot of its own in the table and shares that of kind 2. get_file_format maps
  // the same way, so it answers the movie and kind 2 with whichever format was set last, for
  // either stream.
  const int slot = kind_slot(r.kind == 1 ? 2 : r.kind);
  if (slot < 0) return 0;
  c.set.kinds[slot].format = r.format;
  copy_ext(c.set.kinds[slot].ext, r.ext);
  return 0;
}

int32_t get_file_format(Ctx& c, uintptr_t a) {
  const auto kind = val<uint32_t>(a);
  const int slot = kind_slot(kind == 1 ? 2 : kind);
  return slot < 0 ? 0 : static_cast<int32_t>(c.set.kinds[slot].format);
}

int32_t set_stream(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_stream_arg>(a);
  // Unlike the file format, a movie's stream words stay out of the kind table. The movie keeps two
  // words per stream, the other kinds one.
  if (r.kind == 1) {
    if (stream_ok(r.stream, "MW_REC_SET_STREAM")) {
      c.movie_cfg[r.stream].stream[0] = r.word;
      c.movie_cfg[r.stream].stream[1] = r.word2;
    }
    return 0;
  }
  const int slot = kind_slot(r.kind);
  if (slot >= 0) c.set.kinds[slot].stream = r.word;
  return 0;
}

int32_t set_split_type(Ctx& c, uintptr_t a) {
  c.movie_cfg[0].split_type = c.movie_cfg[1].split_type = val<uint32_t>(a);
  return 0;
}
int32_t set_split_size(Ctx& c, uintptr_t a) {
  const auto v = val<uint32_t>(a);
  c.movie_cfg[0].split_size = c.movie_cfg[1].split_size = v > SPLIT_SIZE_MAX ? SPLIT_SIZE_MAX : v;
  return 0;
}
int32_t set_split_time(Ctx& c, uintptr_t a) {
  return c.movie_cfg[0].split_time = val<uint32_t>(a), 0;
}

int32_t get_aspect_ratio_id(Ctx& c, uintptr_t) {
  struct Ar {
    uint32_t x, y;
    int32_t id;
  };
  constexpr Ar IDS[4] = {{16, 9, 2}, {4, 3, 1}, {3, 2, 3}, {1, 1, 4}};
  const uint32_t x = c.movie_cfg[0].ar_x, y = c.movie_cfg[0].ar_y;
  // The pair has to match exactly and is not reduced first: 16 by 9 gives 2, but 32 by 18 prints
  // the line and gives 0.
  for (const Ar& r : IDS)
    if (r.x == x && r.y == y) return r.id;
  printk("ar_x = %d  , ar_y = %d", static_cast<int>(x), static_cast<int>(y));
  return 0;
}

int32_t get_video_format_id(Ctx& c, uintptr_t) {
  const uint16_t h = preproc(c).enc_h, w = preproc(c).enc_w;
  const uint8_t mode = c.video_cfg[0].mode;
  // The height decides first, then the scan and, for 480 lines, the width. 1920 by 1080 gives 4
  // with scan 2 and 6 otherwise; 720 by 480 with scan 2 gives 1, while 848 by 480 gives 3 with
  // either scan. 1088 counts as 1080 because H.264 codes whole 16-line macroblocks. A height not
  // listed gives 0xFFFF.
  if (h == 720) return 5;
  if (h == 1080 || h == 1088) return mode == 2 ? 4 : 6;
  if (h == 480) return mode == 2 && w != 848 ? 1 : 3;
  if (h == 576) return 2;
  return 0xFFFF;
}

int32_t set_mux_option(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  c.movie_cfg[0].mux_opt[0] = static_cast<uint8_t>(r.a);
  c.movie_cfg[0].mux_opt[1] = static_cast<uint8_t>(r.b);
  return 0;
}
int32_t get_mux_option_a(Ctx& c, uintptr_t) { return c.movie_cfg[0].mux_opt[0]; }
int32_t get_mux_option_b(Ctx& c, uintptr_t) { return c.movie_cfg[0].mux_opt[1]; }
int32_t set_mux_entry_option(Ctx& c, uintptr_t a) {
  return c.set.mux_entry_option = val<uint8_t>(a), 0;
}

// The mux manager's requests: a split of every running movie at its next key frame, and the
// application's muxer requests (format switch, delayed muxer, split time, muxer entry) handed on
// as (target, request, p1, p2). The manager reports its own failures; the pipe answers 0.
int32_t mux_notify(Ctx&, uintptr_t) {
  mmgr_func_impl(~0u, MMGR_MSG_SPLIT_NOW, 0, 0);
  return 0;
}
int32_t mux_request(Ctx&, uintptr_t a) {
  const auto& r = rec<const rec_mux_request_arg>(a);
  mmgr_func_impl(r.target, r.request, r.p1, r.p2);
  return 0;
}

int32_t set_mux_format_entry(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_mux_format_entry_arg>(a);
  if (r.index >= SECOND_STREAMS) {
    printk("MW_REC_SET_MUX_FORMAT_ENTRY: no entry %d", static_cast<int>(r.index));
    return -1;
  }
  // The entry is built in a zeroed local and copied over the slot whole, so nothing of an earlier
  // entry remains and the parts not given read as zero.
  av_second_stream_t e{};
  e.enabled = r.enabled;
  const uint8_t b[10] = {r.b0, r.b1, r.b2, r.b3, r.b4, r.b5, r.b6, r.b7, r.b8, 0};
  std::memcpy(e.b, b, sizeof b);
  const uint32_t w[8] = {r.w0, r.w1, r.w2, r.w3, r.w4, r.w5, r.w6, r.w7};
  std::memcpy(e.w, w, sizeof w);
  // Takes at most seven units and stops at the terminator; a null name leaves the field empty.
  for (int i = 0; r.name && i < 7 && r.name[i]; ++i) e.name[i] = r.name[i];
  std::memcpy(c.second_streams + r.index * sizeof e, &e, sizeof e);
  return 0;
}

// ---- buffers ----

int32_t get_iav_free(Ctx& c, uintptr_t) {
  // With less free than is kept back, the subtraction wraps and the cast makes the answer
  // negative: 0x30000 free without the extra reserve reads as -0x10000. Callers must treat the
  // result as signed.
  return static_cast<int32_t>(iav_free() - IAV_KEEP - (c.set.extra_reserve ? IAV_EXTRA_KEEP : 0));
}
int32_t get_noncached_free(Ctx&, uintptr_t) { return static_cast<int32_t>(noncached_free()); }

// The sizes are stored when each fits what the pools have left beside the other buffers; the
// result is then the last limit measured, and -1 when a size does not fit (nothing stored).
int32_t set_bs_size(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_bs_size_arg>(a);
  // The limits below are measured from what is free at this moment, and sizes are only changed
  // while no recording is using the buffers they describe.
  if (c.set.encoding) {
    printk("MW_REC_SET_BS_SIZE: refused while encoding");
    return -1;
  }
  const auto iav = static_cast<int32_t>(iav_free());
  const auto nc = static_cast<int32_t>(noncached_free());
  auto over = [](uint32_t size, int32_t limit, const char* line) {
    // Compared in 64 bits because the limit can be below zero when the reserves exceed what is
    // free. As unsigned values such a limit would look huge and let any size through; here even a
    // size of 0 is over it.
    if (static_cast<int64_t>(size) <= limit) return false;
    printk("%s", line);
    return true;
  };
  switch (r.type) {
    case 0:
    case 2: {
      // Type 0 is the video stream and type 2 the audio stream. Each is measured beside the size
      // stored for the other one; the old size of the buffer being replaced is not counted.
      const bool video = r.type == 0;
      const av_bs_size_t& other = video ? c.set.audio_bs : c.set.video_bs;
      // With 0x400000 free, the extra reserve on and 0x100000 held for the other stream, the limit
      // is 0x400000 - 0x80000 - 0x100000 - 0x40000 = 0x240000.
      int32_t limit = iav - (c.set.extra_reserve ? static_cast<int32_t>(IAV_EXTRA_KEEP) : 0) -
                      static_cast<int32_t>(other.bits) - static_cast<int32_t>(IAV_KEEP);
      if (over(r.bits, limit,
               video ? "SET_VIDEO_ENCODE_SIZE over IAV buffer"
                     : "SET_AUDIO_ENCODE_SIZE over IAV buffer"))
        return -1;
      // The limit is reused for the descriptor pool, so on success the caller gets the descriptor
      // limit, not the one of the bitstream pool.
      limit = nc - static_cast<int32_t>(other.desc);
      if (over(r.desc, limit,
               video ? "SET_VIDEO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"
                     : "SET_AUDIO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"))
        return -1;
      (video ? c.set.video_bs : c.set.audio_bs) = {r.bits, r.threshold, r.desc, r.w4};
      (video ? c.video_reserve : c.audio_reserve) = r.reserve;
      return limit;
    }
    // The capture sizes are compared with all that is free: neither the reserves nor the movie's
    // buffers are taken off.
    case 3:
      if (over(r.bits, iav, "SET_CAPTURE_BITSTREAM_SIZE over IAV buffer") ||
          over(r.desc, nc, "SET_CAPTURE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"))
        return -1;
      c.set.capture_bs = {r.bits, r.threshold, r.desc, 0};
      return nc;
    case 4: {
      if (r.index >= EXT_TRACKS) {
        printk("track amount is out of define");
        return -1;
      }
      if (over(r.bits, iav, "SET_CAPTURE_BITSTREAM_SIZE over IAV buffer") ||
          over(r.desc, nc, "SET_CAPTURE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"))
        return -1;
      rec_gps_param_t& t = c.ext_tracks[r.index];
      // The state is set by set_ext_period, so a track has to be registered and given a period
      // with a non-zero state before its sizes are accepted.
      if (t.state == 0) {
        printk("track id  number not yet registor");
        return -1;
      }
      t.bits_size = r.bits;
      t.threshold = r.threshold;
      t.desc_size = r.desc;
      t.w6 = r.w4;
      return nc;
    }
    default: printk("REC_AV_PIPE: No such BS_type!"); return -1;
  }
}

int32_t get_audio_frame_rate(Ctx& c, uintptr_t) { return static_cast<int32_t>(audio_fps(c)); }
int32_t get_audio_frame_size(Ctx& c, uintptr_t) {
  return static_cast<int32_t>(
      aud_get_enc_bits_unit_size(static_cast<uint8_t>(c.audio_cfg->enc_type)));
}
int32_t get_video_frame_rate(Ctx& c, uintptr_t) { return static_cast<int32_t>(video_fps(c)); }

// ---- audio and fades ----

int32_t set_audio_config(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_audio_config_arg>(a);
  av_audio_cfg_t& au = *c.audio_cfg;
  // Read before the store below overwrites it; it decides whether the sampling frequency has to be
  // looked up again.
  const uint32_t old_rate = au.sample_rate[0];
  {
    const Lock lock(REC_LOCK_AUDIO_CFG, LONG);
    const auto type = static_cast<uint8_t>(r.type);
    au.enc_type = type;
    // The bit rate is kept only for types 0x20 to 0x22. Any other type clears the option, so a
    // value left from an earlier type does not carry over.
    c.set.enc_option = type >= 0x20 && type <= 0x22 ? static_cast<uint8_t>(r.bit_rate) : 0;
    for (int i = 0; i < 3; ++i) {
      au.sample_rate[i] = r.sample_rate;
      au.channels[i] = static_cast<uint8_t>(r.channels);
    }
  }
  if (r.sample_rate != old_rate) {
    // The lookup gets a buffer of two bytes, of which only the first is used. It starts as zero,
    // so the frequency code is defined even if nothing is written.
    uint8_t code[2] = {};
    adda_check_sample_freq(r.sample_rate, code);
    {
      // The audio lock is already released at this point: the two bits are held one after the
      // other, not nested.
      const Lock lock(REC_LOCK_VIDEO_CFG, SHORT);
      c.video_cfg[0].audio_in_freq = code[0];
    }
    // The wait comes after the video lock is released, so it does not hold up other users of that
    // record.
    dly_tsk(10);
  }
  // The monitor is told the rate on every call, also when it did not change.
  monitor_set(c.monitor_ids[2], MON_AUDIO_RATE, r.sample_rate);
  return 0;
}

int32_t set_fade(Ctx& c, uintptr_t a, bool in) {
  const auto& r = rec<const rec_pair_arg>(a);
  // The three bits are taken in one request because one fade spreads over three records: the gain
  // in the video configuration, the length in frames and the length for audio.
  const Lock lock(REC_LOCK_VIDEO_CFG | REC_LOCK_FADE | REC_LOCK_AUDIO_CFG, SHORT);
  (in ? c.video_cfg[0].initial_fade_in_gain : c.video_cfg[0].final_fade_out_gain) =
      static_cast<uint16_t>(r.a);
  // The length is turned into frames at the frame rate set now, while audio keeps it as given. A
  // later change of the frame rate does not recompute it, so the fade has to be set again after
  // one.
  fade(c)[in ? 0 : 1] = static_cast<uint16_t>(rec_fade_frames(c.video_cfg[0].vout_frame_rate, r.b));
  c.audio_cfg->v16[in ? 0 : 1] = static_cast<uint16_t>(r.b);
  return 0;
}
int32_t set_fade_in(Ctx& c, uintptr_t a) { return set_fade(c, a, true); }
int32_t set_fade_out(Ctx& c, uintptr_t a) { return set_fade(c, a, false); }

// ---- still and thumbnail ----

void still_thumb(Ctx& c, uint32_t w, uint32_t h) {
  const Lock lock(REC_LOCK_STILL_CFG, SHORT);
  c.still_cfg->thumb_w = static_cast<uint16_t>(w);
  c.still_cfg->thumb_h = static_cast<uint16_t>(h);
}
// Width must be a multiple of 32, so the largest that passes is 704; 720 itself is not one. Zero
// passes too. The default width of 160 is 5 * 32.
bool thumb_width_ok(uint32_t w) { return w % 32 == 0 && w <= THUMB_W_MAX; }

int32_t set_thumbnail_size(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  const uint32_t w = r.a & 0xFFFF, h = r.b & 0xFFFF;
  // With this framework setting off, the caller's size is ignored, 160 by 120 is stored and the
  // command still answers 0.
  if (mw_rec_fw_state().set_2004 == 0) {
    still_thumb(c, 160, 120);
    return 0;
  }
  if (!thumb_width_ok(w)) {
    still_thumb(c, 160, 120);
    // A refused width also switches the framework setting off, so later calls take the branch
    // above and ignore their sizes until it is switched on again.
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_2004, 0);
    return -1;
  }
  still_thumb(c, w, h);
  return 0;
}

int32_t set_still_thumbnail_size(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  // The whole 32-bit word is tested before the store narrows it to 16 bits, so a width with high
  // bits set is refused; the command above masks its width first.
  if (!thumb_width_ok(r.a)) {
    still_thumb(c, 160, 120);
    return -1;
  }
  still_thumb(c, r.a, r.b);
  return 0;
}

int32_t set_movie_thumbnail_size(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  c.thumb_w = static_cast<uint16_t>(r.a);
  c.thumb_h = static_cast<uint16_t>(r.b);
  return 0;
}
int32_t set_movie_thumbnail_window(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_thumb_window_arg>(a);
  c.thumb_w = static_cast<uint16_t>(r.width);
  c.thumb_h = static_cast<uint16_t>(r.height);
  c.set.thumb_c = static_cast<uint16_t>(r.d);
  c.set.thumb_d = static_cast<uint16_t>(r.c);
  return 0;
}
int32_t set_rec_thumbnail(Ctx& c, uintptr_t a) { return c.thumb_on = val<uint8_t>(a), 0; }
int32_t set_still_num(Ctx& c, uintptr_t a) {
  return c.still_cfg->still_number = val<uint32_t>(a), 0;
}
int32_t set_still_interval(Ctx& c, uintptr_t a) {
  return c.set.still_interval = val<uint32_t>(a), 0;
}
int32_t set_quickview(Ctx& c, uintptr_t a) { return c.quickview = val<uint8_t>(a), 0; }
int32_t get_quickview(Ctx& c, uintptr_t) { return c.quickview; }
int32_t set_still_done_mode(Ctx& c, uintptr_t a) { return c.still_done_mode = val<uint8_t>(a), 0; }
int32_t get_still_done_mode(Ctx& c, uintptr_t) { return c.still_done_mode; }

int32_t set_jpeg_quality(Ctx& c, uintptr_t a) {
  const auto q = val<uint32_t>(a);
  // 0xFF selects the automatic quality and leaves the quantisation tables as they stand; any other
  // value rescales them here under the main JPEG lock.
  c.set.jpeg_auto = q == 0xFF;
  if (q != 0xFF) {
    const Lock lock(REC_LOCK_MAIN_JPEG, SHORT);
    mw_scale_jpeg_qtables(c.main_jpeg->quant_matrix, static_cast<int32_t>(q));
  }
  return 0;
}
int32_t set_quality_callback(Ctx& c, uintptr_t a) {
  return c.set.quality_cb = reinterpret_cast<rec_quality_cb>(a), 0;
}
int32_t set_quality_param(Ctx& c, uintptr_t a) { return c.set.quality_param = val<uint16_t>(a), 0; }
int32_t set_encode_lookup(Ctx& c, uintptr_t a) {
  // Only the address is kept, so the caller's table has to stay in place for as long as it is in
  // use. The row is marked RECORD, so an argument of 0 is refused and cannot clear it.
  return c.set.lookup = reinterpret_cast<const void*>(a), 0;
}

int32_t set_vout_option(Ctx& c, uintptr_t a) {
  const auto v = val<uint32_t>(a);
  auto bit = [v](int n) { return (v >> n) & 1u; };
  // Two bits make one value from 0 to 2: neither or both set give 1, the lower alone 2, the upper
  // alone 0. Bits 0 and 1 form the first option, bits 4 and 5 the second, so 0x12 gives 0 and 2.
  c.set.vout_opt[0] = static_cast<uint8_t>(1 - bit(1) + bit(0));
  c.set.vout_opt[1] = static_cast<uint8_t>(1 - bit(5) + bit(4));
  return 0;
}

int32_t set_trick_factor(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  c.set.trick_num = static_cast<uint16_t>(r.a);
  c.set.trick_den = static_cast<uint16_t>(r.b);
  printk("AV_REC: Set trick record factor %d/%d", static_cast<int>(c.set.trick_num),
         static_cast<int>(c.set.trick_den));
  return 0;
}

// ---- preprocessing ----

int32_t set_is_strength(Ctx& c, uintptr_t a) { return preproc(c).is_strength = val<uint8_t>(a), 0; }
int32_t set_noise_filter(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  preproc(c).nf_strength = static_cast<uint8_t>(r.a);
  preproc(c).is_strength = static_cast<uint8_t>(r.b);
  return 0;
}
int32_t set_no_pipeline_flush(Ctx& c, uintptr_t a) {
  uint8_t& f = preproc(c).preview_format;
  // Bit 7 of the preview format carries this switch and the other seven bits are kept: 0x05 with
  // an argument of 1 becomes 0x85. The byte is read and written back, which is why the row holds
  // the preprocessing lock.
  f = static_cast<uint8_t>((f & 0x7F) | (val<uint32_t>(a) & 1) << 7);
  return 0;
}
int32_t set_sensor_readout_mode(Ctx& c, uintptr_t a) {
  return preproc(c).sensor_readout_mode = val<uint8_t>(a), 0;
}
int32_t get_video_preproc(Ctx& c, uintptr_t a) {
  // The caller's buffer must have room for a whole av_preproc_t. In idle the row's RUNNING mark
  // answers 0 before this is reached, and the buffer keeps its old contents.
  std::memcpy(reinterpret_cast<void*>(a), c.preproc, sizeof(av_preproc_t));
  return 0;
}

// ---- extension tracks ----

int32_t register_ext_track(Ctx& c, uintptr_t a) {
  for (int i = 0; i < EXT_TRACKS; ++i) {
    // A track id of 0 marks a free slot, so a caller's id must be non-zero in its low byte for the
    // slot to count as taken. The index answered is what the other track commands expect.
    if (c.ext_tracks[i].track_id != 0) continue;
    c.ext_tracks[i].track_id = val<uint8_t>(a);
    return i;
  }
  return 0;
}

bool track_ok(uint32_t index, const char* name) {
  if (index < EXT_TRACKS) return true;
  printk("%s: No such track", name);
  return false;
}

int32_t set_ext_period(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_ext_period_arg>(a);
  if (!track_ok(r.index, "MW_REC_SET_EXT_PERIOD")) return -1;
  rec_gps_param_t& t = c.ext_tracks[r.index];
  // Only a registered track takes a period. The command answers 0 here as well, so the printed
  // line is the only sign that nothing was stored.
  if (t.track_id == 0) {
    printk("The EXT_TRACK_id not yet register ");
    return 0;
  }
  t.state = static_cast<uint8_t>(r.state);
  t.period = r.period;
  // A period that is too short is raised, not refused: 200 is stored as 500 and the command goes
  // on to answer 0.
  if (r.period < EXT_PERIOD_MIN) {
    printk("MW_REC_SET_EXT_PERIOD: Period must >= 500ms");
    t.period = EXT_PERIOD_MIN;
  }
  t.param = r.param;
  return 0;
}

int32_t get_ext_state(Ctx& c, uintptr_t a) {
  return track_ok(val<uint32_t>(a), "MW_REC_GET_EXT_STATE") ? c.ext_tracks[a].state : -1;
}
int32_t get_ext_data_period(Ctx& c, uintptr_t a) {
  return track_ok(val<uint32_t>(a), "MW_REC_GET_EXT_DATA_PERIOD")
             ? static_cast<int32_t>(c.ext_tracks[a].period)
             : -1;
}
int32_t unregister_ext_track(Ctx& c, uintptr_t a) {
  const auto i = val<uint32_t>(a);
  // 0xFF frees both slots at once. It has to be tested before the index check, which would refuse
  // it.
  if (i == 0xFF) {
    c.ext_tracks[0].track_id = c.ext_tracks[1].track_id = 0;
    return 0;
  }
  if (!track_ok(i, "MW_REC_UNREGISTER_EXT_TRACK")) return -1;
  c.ext_tracks[i].track_id = 0;
  return 0;
}
int32_t set_ext_data(Ctx&, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  AMP_ext_cmd(EXT_SET_BUF_SIZE, r.b, r.a);
  return 0;
}
int32_t get_ext_data(Ctx&, uintptr_t a) {
  // Starts at 0 so that the answer is defined even when the command writes nothing.
  uint32_t v = 0;
  AMP_ext_cmd(EXT_GET_BUF_SIZE, reinterpret_cast<uintptr_t>(&v), a);
  return static_cast<int32_t>(v);
}

// ---- monitors and the rest ----

template <int N>
int32_t set_monitor(Ctx& c, uintptr_t a) {
  // The slot is fixed by the row that names it, 0x70 to 0x75 for slots 0 to 5. The slow-shutter
  // rate goes to slots 0 to 2 and the audio rate to slot 2.
  return c.monitor_ids[N] = val<uint32_t>(a), 0;
}

int32_t set_interval_rate(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  av_capture_t& cap = *c.capture;
  // A zero rate stores a count of -1 and a step of 0, which also keeps the division below from a
  // zero divisor.
  if (r.b == 0) {
    cap.count = -1;
    cap.step = 0;
  } else {
    // The managers fill their whole input record: room for all of it, its first byte the
    // frame-rate code. A word on the stack alone was overrun and the return address lost.
    rec_img_vin_t vin{};
    // The source kind picks which manager is asked. The record starts zeroed, so a manager that
    // writes nothing leaves code 0, taken as 30 frames per second.
    if (mw_rec_fw_state().source_kind == 1)
      AMP_yuv_img_cmd(0xB6000016, reinterpret_cast<uintptr_t>(&vin), 0);
    else AMP_sensor_img_cmd(0xB6000812, reinterpret_cast<uintptr_t>(&vin), 0);
    const uint32_t code = vin.head[0];
    // Frames from one capture to the next. Code 0 is 30 frames per second, so a rate of 5 gives a
    // step of 6. A rate of 60 would give 0 and is raised to 1, every frame.
    const uint32_t step = fps_of(code) / r.b;
    cap.count = static_cast<int32_t>(r.a);
    cap.step = static_cast<uint8_t>(step ? step : 1);
  }
  cap.enable = 1;
  return 0;
}

int32_t set_vout_buffer(Ctx&, uintptr_t a) {
  const auto* buf = reinterpret_cast<const iav_vout_image_cfg_t*>(a);
  // The row is not marked RECORD, so a null address gets through on purpose: it is passed on with
  // the flag 0 in place of 1.
  iav_set_vout0_buf_cfg(buf, buf ? 1 : 0);
  return 0;
}

// ---- pause and resume ----
// Neither does anything in interval recording. The resume is refused (with its line) once the
// encoder stopped for good; the pause answers with its record whatever the recorder did.

int32_t resume(Ctx& c, uintptr_t) {
  if (c.set.interval_rec == 1) return 0;
  rec_resume_movie_recorder(&c, c.stopping);
  return 0;
}

int32_t pause(Ctx& c, uintptr_t a) {
  if (c.set.interval_rec == 1) return 0;
  rec_pause_movie_recorder(&c);
  // The row takes any argument, so the address test is made here. With a plain value the pause
  // still happens and just the answer is left out; otherwise the caller's record needs room for
  // two pointer-sized words.
  if (a >= NO_RECORD_BELOW) {
    auto* answer = reinterpret_cast<uintptr_t*>(a);
    answer[0] = reinterpret_cast<uintptr_t>(c.set.pause_rec);
    answer[1] = 0;
  }
  return 0;
}

// One row per command word, in the order of the word's low byte.
constexpr Row ROWS[] = {
    {0x01, ALWAYS, 0, 0, set_audio_mode},
    {0x02, ALWAYS, 0, 0, set_encode_type},
    {0x03, ALWAYS, 0, 0, get_state},
    {0x04, ALWAYS, 0, 0, set_first_gop_start_b},
    {0x05, ALWAYS, 0, 0, get_first_gop_start_b},
    {0x06, RECORD, 0, 0, set_thumbnail_size},
    {0x07, ALWAYS, 0, 0, set_piv_mode},
    {0x08, ALWAYS, 0, 0, get_piv_mode},
    {0x0A, RECORD, 0, 0, set_encoder_config},
    {0x0B, ALWAYS, 0, 0, update_encoder_config},
    {0x0C, RECORD | NOT_ENCODING, 0, 0, set_bitrate},
    {0x0D, RECORD | NOT_ENCODING, 0, 0, set_bitrate_range},
    {0x0E, RECORD, REC_LOCK_ENC_PARAM, SHORT, set_loop_filter},
    {0x0F, ALWAYS, REC_LOCK_ENC_PARAM, SHORT, set_split_type},
    {0x10, ALWAYS, REC_LOCK_STILL_CFG, SHORT, set_still_num},
    {0x11, ALWAYS, 0, 0, set_still_interval},
    {0x12, ALWAYS, 0, 0, set_jpeg_quality},
    {0x13, ALWAYS, 0, 0, set_is_strength},
    {0x14, ALWAYS, 0, 0, set_vout_buffer},
    {0x15, RECORD, 0, 0, set_file_format},
    {0x16, RECORD, 0, 0, set_audio_config},
    {0x17, RECORD, 0, 0, set_fade_in},
    {0x18, RECORD, 0, 0, set_fade_out},
    {0x1A, ALWAYS, 0, 0, resume},
    {0x1B, ALWAYS, 0, 0, pause},
    {0x1E, RECORD, 0, 0, set_gop},
    {0x1F, ALWAYS, REC_LOCK_ENC_PARAM, SHORT, set_split_size},
    {0x20, RECORD, 0, 0, set_stream},
    {0x21, ALWAYS, 0, 0, set_interval_mode},
    {0x24, RECORD, 0, 0, set_bitrate_realtime},
    {0x25, ALWAYS, 0, 0, set_encoder_option},
    {0x26, ALWAYS, 0, 0, set_cavlc},
    {0x27, RECORD, 0, 0, set_still_thumbnail_size},
    {0x28, RECORD, 0, 0, set_movie_thumbnail_size},
    {0x29, RECORD, 0, 0, set_i_qp_adjust},
    {0x2D, ALWAYS, REC_LOCK_PREPROC, SHORT, set_no_pipeline_flush},
    {0x2E, RECORD, 0, 0, set_slow_shutter},
    {0x33, RECORD, 0, 0, set_noise_filter},
    {0x34, ALWAYS, 0, 0, get_video_format_id},
    {0x40, ALWAYS, 0, 0, set_rec_thumbnail},
    {0x41, RECORD, REC_LOCK_CAPTURE, LONG, set_interval_rate},
    {0x42, ALWAYS, 0, 0, set_quality_callback},
    {0x43, ALWAYS, 0, 0, set_quality_param},
    {0x45, ALWAYS, 0, 0, set_encode_subtype},
    {0x46, ALWAYS, REC_LOCK_PREPROC, SHORT, set_sensor_readout_mode},
    {0x4A, ALWAYS, 0, 0, set_mux_entry_option},
    {0x4B, ALWAYS, 0, 0, unread_byte2},
    {0x4F, ALWAYS, 0, 0, end_quickview},
    {0x5B, ALWAYS, 0, 0, refresh_encoder},
    {0x5D, ALWAYS, 0, 0, unread_byte},
    {0x5E, ALWAYS, 0, 0, set_quickview},
    {0x60, ALWAYS, 0, 0, get_iav_free},
    {0x61, RECORD, 0, 0, set_bs_size},
    {0x63, ALWAYS, 0, 0, get_noncached_free},
    {0x64, RECORD, 0, 0, set_trick_factor},
    {0x65, ALWAYS, 0, 0, get_audio_frame_rate},
    {0x66, ALWAYS, 0, 0, get_audio_frame_size},
    {0x67, ALWAYS, 0, 0, get_video_frame_rate},
    {0x68, ALWAYS, 0, 0, get_file_format},
    {0x69, RECORD, 0, 0, set_movie_thumbnail_window},
    {0x6A, ALWAYS, 0, 0, get_aspect_ratio_id},
    {0x6B, ALWAYS, 0, 0, set_car_surveillance},
    {0x6F, RECORD | RUNNING, 0, 0, get_video_preproc},
    {0x70, ALWAYS, 0, 0, set_monitor<0>},
    {0x71, ALWAYS, 0, 0, set_monitor<1>},
    {0x72, ALWAYS, 0, 0, set_monitor<2>},
    {0x73, ALWAYS, 0, 0, set_monitor<3>},
    {0x74, ALWAYS, 0, 0, set_monitor<4>},
    {0x75, ALWAYS, 0, 0, set_monitor<5>},
    {0x77, RECORD, 0, 0, set_video_source},
    {0x78, RECORD, 0, 0, set_encode_lookup},
    {0x7C, ALWAYS, REC_LOCK_ENC_PARAM, SHORT, set_sony_avc},
    {0x7E, RECORD, 0, 0, get_car_surveillance},
    {0x7F, RECORD, 0, 0, set_mux_option},
    {0x80, ALWAYS, 0, 0, get_mux_option_b},
    {0x81, ALWAYS, 0, 0, unread_word},
    {0x82, ALWAYS, 0, 0, get_mux_option_a},
    {0x84, ALWAYS, 0, 0, get_quickview},
    {0x85, ALWAYS, 0, 0, set_vout_option},
    {0x86, ALWAYS, 0, 0, set_split_time},
    {0x87, ALWAYS, 0, 0, register_ext_track},
    {0x88, RECORD, 0, 0, set_ext_period},
    {0x89, ALWAYS, 0, 0, get_ext_state},
    {0x8A, ALWAYS, 0, 0, get_ext_data_period},
    {0x8B, ALWAYS, 0, 0, unregister_ext_track},
    {0x8C, ALWAYS, 0, 0, set_still_done_mode},
    {0x8D, ALWAYS, 0, 0, get_still_done_mode},
    {0x8E, ALWAYS, 0, 0, get_ext_data},
    {0x8F, RECORD, 0, 0, set_ext_data},
    {0x90, ALWAYS, 0, 0, mux_notify},
    {0x93, RECORD, 0, 0, mux_request},
    {0x94, RECORD, 0, 0, set_mux_format_entry},
    {0x95, RECORD, 0, 0, set_h264_rt_param},
};

// Runs at compile time. Equal neighbours fail as well as falling ones, which catches a command
// word entered twice; row_of would stop at the first of the two and the second would not be
// reached.
constexpr bool rows_in_order() {
  for (size_t i = 1; i < std::size(ROWS); ++i)
    if (ROWS[i - 1].code >= ROWS[i].code) return false;
  return true;
}
static_assert(rows_in_order(), "one row per command word, in order");

// Null means the table does not know the word; the dispatcher then offers it to the movie actions.
const Row* row_of(uint8_t code) {
  for (const Row& r : ROWS)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

uint32_t rec_sony_avc_vui(uint32_t flags) {
  constexpr uint32_t ON = VUI_ASPECT_RATIO_INFO_PRESENT | VUI_TIMING_INFO_PRESENT |
                          VUI_FIXED_FRAME_RATE | VUI_NAL_HRD_PARAMETERS_PRESENT |
                          VUI_VCL_HRD_PARAMETERS_PRESENT | VUI_PIC_STRUCT_PRESENT |
                          VUI_BITSTREAM_RESTRICTION | VUI_MOTION_VECTORS_OVER_PIC_BOUNDARIES;
  // Flags outside the two sets pass through unchanged. VUI_ENABLE is not added here;
  // rec_fill_encode_start does that for a non-zero set.
  return (flags | ON) & ~uint32_t{VUI_OVERSCAN_INFO_PRESENT};
}

void rec_fill_encode_start(const av_enc_param_t& e, iav_encode_start_rec& st) {
  // In interval recording the encoder codes only the pictures each capture asks for; without
  // this it codes every frame and the movie runs at the live rate.
  st.interval_select = e.interval[st.stream & 1] == 1 ? 1 : 0;
  st.sony_avc = e.sony_avc;
  st.enable_slow_shutter = e.enable_slow_shutter;
  st.slow_shutter_upsampling_rate = e.slow_shutter_rate;
  st.alpha = static_cast<int8_t>(e.alpha);
  st.beta = static_cast<int8_t>(e.beta);
  st.en_loop_filter = e.en_loop_filter;
  // A flag asked for needs the VUI itself written.
  const auto vui = static_cast<uint16_t>(e.vui_flags);
  // The flags are added to those already in the start record, so the caller has to have
  // initialised that field. Without stored flags it stays as it was and VUI_ENABLE is not forced
  // on.
  st.vui_flags = static_cast<uint16_t>(st.vui_flags | vui | (vui ? VUI_ENABLE : 0));
  st.log2_max_mv_length_horizontal = e.log2_max_mv_h;
  st.log2_max_mv_length_vertical = e.log2_max_mv_v;
  st.piv_mode_sel = e.piv_mode_sel;
  // From here the five values go out in the order set_i_qp_adjust stored them.
  st.I_IDR_sp_rc_handle_mask = e.i_qp_adj[0];
  st.IDR_QP_adj_str = e.i_qp_adj[1];
  st.IDR_class_adj_limit = e.i_qp_adj[2];
  st.I_QP_adj_str = e.i_qp_adj[3];
  st.I_class_adj_limit = e.i_qp_adj[4];
  st.firstGOPstartB = e.first_gop_start_b;
  st.au_type = e.au_type;
  // The index order is the one in which set_h264_rt_param packs the biases; the casts give the
  // stored bytes their sign back.
  st.intra16x16_bias = static_cast<int8_t>(e.mode_bias[0]);
  st.intra4x4_bias = static_cast<int8_t>(e.mode_bias[1]);
  st.inter16x16_bias = static_cast<int8_t>(e.mode_bias[2]);
  st.inter8x8_bias = static_cast<int8_t>(e.mode_bias[3]);
  st.direct16x16_bias = static_cast<int8_t>(e.mode_bias[4]);
  st.direct8x8_bias = static_cast<int8_t>(e.mode_bias[5]);
  st.me_lambda_qp_offset = static_cast<int8_t>(e.me_lambda_qp_offset);
  st.aqp_strength = static_cast<int8_t>(e.aqp_strength);
}

int32_t mw_av_rec_setget(uint32_t cmd, int32_t instance, uintptr_t arg) {
  av_private_context* c = mw_av_rec_instance(instance);
  if (!c) return -1;
  // The upper 24 bits name the command family and the low byte the row: 0xBA00120C finds row 0x0C,
  // set_bitrate. A word of another family is answered with 0, not with an error.
  if ((cmd & 0xFFFFFF00u) != 0xBA001200u) return 0;
  const Row* r = row_of(static_cast<uint8_t>(cmd));
  if (!r) {
    // The action's result counts only when rec_av_action says it took the word; otherwise the
    // answer is 0, as for any unknown word.
    int32_t result = 0;
    return rec_av_action(cmd, *c, arg, &result) ? result : 0;
  }
  // The two state tests come before the argument test, so a command that does not apply now
  // answers 0 silently even when its argument is bad.
  if ((r->when & RUNNING) && c->state == REC_ST_IDLE) return 0;
  if ((r->when & NOT_ENCODING) && c->set.encoding) return 0;
  // No caller's record lies in the first page: a small value there is a value sent by mistake
  // (or a framework broadcast with a plain value), not an address.
  if ((r->when & RECORD) && arg < NO_RECORD_BELOW) {
    printk("mw_av_rec_setget: no argument record for %x", static_cast<unsigned>(cmd));
    return -1;
  }
  // Held until the function has returned, as the result is worked out before the lock's destructor
  // runs. The state tests above are made before the lock is taken.
  const Lock lock(r->lock, r->tmo);
  return r->fn(*c, arg);
}
