// The DSP operation API, encode side: the mode checks, the module record, the video encode set-up,
// start and stop with their holds and waits, the timer mode, still and Motion JPEG captures, the
// video pre-processing with its watchdog periods, the statistics history and the operations that
// need no mode check.
#include "dsp/iav_api.h"

#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "iav_api_int.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t POLL_MS = 17;
constexpr uint32_t BITS_ALIGN = 0x2000, DESC_ALIGN = 1024, BITS_MAX = 0x1ffe000;

iav_api_state_t api;
FW_BSS(api);

uint32_t ms_now() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

// A negative length has to be refused before the remainder, which is taken unsigned: -0x2000 would
// otherwise pass as a multiple of BITS_ALIGN. Of the positive lengths, 0x6000 passes and 0x5000
// does not.
bool bits_ok(uint32_t obj, bool with_max) {
  const int32_t len = iavobj_get_bits_len(obj);
  if (len <= 0 || len % BITS_ALIGN != 0) return false;
  // The ceiling is 4095 units of 0x2000, one unit short of 32 MB, so a buffer of exactly 32 MB is
  // refused. The video set-up asks for this test, the JPEG set-up does not.
  return !with_max || static_cast<uint32_t>(len) <= BITS_MAX;
}

bool desc_ok(uint32_t obj) {
  const int32_t len = iavobj_get_desc_len(obj);
  return len > 0 && len % DESC_ALIGN == 0;
}

bool idle_or_paused() {
  const uint8_t s = iav_get_encode_state();
  return s == ENC_IDLE_STATE || s == ENC_PAUSE_STATE;
}

// Works on the object kept by the last dsp_jpeg_encode_setup() that passed its checks. While none
// is kept the flush is skipped and the capture that called goes ahead.
void flush_jpeg() {
  if (api.jpeg_obj) iavobj_flush(api.jpeg_obj);
}

// The interval capture runs through three actions: 1 is sent with the start of the encode, 2 by
// start_interval_capture() with its count, and 3 by dsp_stop_video_encode() before the streams are
// stopped.
int interval_cmd(uint32_t action, uint32_t n) {
  const iav_interval_capture_rec r{action, n};
  return dsp_interval_capture_cmd(&r);
}

}  // namespace

namespace iav_api {

bool encode() {
  const uint32_t m = iav_get_dsp_op_mode();
  return m == ENCODE_MODE || m == 5;
}
// Set-up calls use this wider check because their commands may also be collected into the default
// configuration, at a time when the DSP need not be in an encode mode. Calls that act on a running
// DSP use encode() alone.
bool encode_or_building() { return encode() || iav_default_cmd_building(); }
bool encode_only() { return iav_get_dsp_op_mode() == ENCODE_MODE; }
bool encode_only_or_building() { return encode_only() || iav_default_cmd_building(); }
bool decode() {
  const uint32_t m = iav_get_dsp_op_mode();
  return m == DECODE_MODE || m == 6;
}
bool decode_only() { return iav_get_dsp_op_mode() == DECODE_MODE; }

iav_api_state_t& state() { return api; }

// The calling task sleeps between polls, so this needs task context. The condition is a plain
// function pointer, which means a lambda passed here cannot capture anything.
bool poll_until(bool (*done)(), const char* what) {
  const uint32_t t0 = ms_now();
  while (!done()) {
    // The unsigned difference stays right when the millisecond count wraps: a start at 0xfffffff0
    // and a reading of 0x10 give 32 ms. The condition is tested before the clock, so one that
    // already holds returns true without a sleep.
    if (ms_now() - t0 >= IAV_API_WAIT_MS) {
      printk("ERR: %s: the DSP did not report in %u ms", what, static_cast<unsigned>(IAV_API_WAIT_MS));
      return false;
    }
    dly_tsk(POLL_MS);
  }
  return true;
}

}  // namespace iav_api

using namespace iav_api;

const iav_api_state_t* iav_api_state_get() { return &api; }

// ---- encode side ----

int dsp_jpeg_encode_setup(const iav_jpeg_encode_setup_rec* rec, int no_fifo) {
  if (!rec || !bits_ok(rec->bits_obj, false) || !desc_ok(rec->bits_obj)) return -1;
  if (!encode_or_building()) return -1;
  // The object is remembered before the command is built, because the later Motion JPEG captures
  // and still processing flush it through flush_jpeg() without being given it again.
  api.jpeg_obj = rec->bits_obj;
  iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, rec->bits_obj);
  return dsp_jpeg_encode_setup_cmd(rec, no_fifo);
}

// Skips the buffer checks and the object registration, and leaves api.jpeg_obj alone, so a later
// flush_jpeg() still works on the object of the last full set-up.
int dsp_jpeg_encode_setup_nofifo(const iav_jpeg_encode_setup_rec* rec) {
  if (!rec) return -1;
  return dsp_jpeg_encode_setup_cmd(rec, 1);
}

int dsp_raw_encode_obj_setup(const uint32_t* rec) {
  if (!rec || !encode()) return -1;
  iavobj_set_obj_mode(IAV_OBJ_RAW_ENC, rec[0]);
  return 0;
}

int dsp_still_capture(const iav_still_capture_rec* rec, int no_fifo) {
  if (!rec || !encode() || !idle_or_paused()) return -1;
  // The flush uses the object named in this record, not the one kept by the JPEG set-up, and is
  // left out when the caller asks for no FIFO or names no object.
  if (rec->jpeg_obj && no_fifo == 0) iavobj_flush(rec->jpeg_obj);
  return dsp_still_capture_cmd(rec, no_fifo);
}

int dsp_mjpeg_capture(const iav_mjpeg_capture_rec* rec) {
  if (!rec || !encode() || !idle_or_paused()) return -1;
  flush_jpeg();
  const int r = dsp_mjpeg_capture_cmd(rec);
  iav_eos_flag_clear(IAV_EOS_FLG);
  return r;
}

int dsp_mjpeg_with_h264_capture(const uint32_t* rec) {
  if (!rec || !encode() || iav_get_encode_state() != ENC_BUSY_STATE) return -1;
  return dsp_mjpeg_with_h264_capture_cmd(rec);
}

int dsp_jpeg_with_h264_capture(const uint32_t* rec) {
  if (!rec || !encode_only() || iav_get_encode_state() != ENC_BUSY_STATE) return -1;
  return dsp_jpeg_with_h264_capture_cmd(rec);
}

int dsp_still_processing_from_memory(const iav_still_processing_rec* rec) {
  if (!rec || !encode() || !idle_or_paused()) return -1;
  flush_jpeg();
  return dsp_still_processing_from_memory_cmd(rec);
}

int dsp_still_processing_from_raw(const iav_still_capture_rec* src) {
  if (!src) return 0;
  const uint32_t w = src->vidcap_w, h = src->vidcap_h;
  const uint32_t raw = iav_get_raw_pic_addr();
  // Start offsets of the four quarters of the raw picture, at w bytes a line. With w = 4000 and h
  // = 3000 they are 0, 2000, 6000000 and 6002000: top left, top right, bottom left and bottom
  // right.
  const uint32_t offset[4] = {0, w / 2, w * h / 2, w * h / 2 + w / 2};
  iav_still_processing_rec r{};
  r.output_select = 5;
  r.input_format = src->input_format;
  r.bayer_pattern = src->sensor_pattern;
  r.resolution = src->sensor_resolution;
  // The quarter follows stat_index, which iav_save_stat_history() moves on by one at each call, so
  // the quarter processed here changes in step with the history slot.
  r.input_address = raw + offset[api.stat_index & 3];
  r.input_chroma_address = 0;
  // The pitch stays that of the full picture while the input size below is halved. With a halved
  // pitch the lines of a quarter would be read from the wrong places.
  r.input_pitch = static_cast<uint16_t>(w);
  r.input_chroma_pitch = w;
  const uint16_t hh = static_cast<uint16_t>(h / 2), hw = static_cast<uint16_t>(w / 2);
  r.input_h = hh, r.input_w = hw, r.main_w = hw, r.main_h = hh, r.encode_w = hw, r.encode_h = hh;
  r.preview_w = src->preview_w, r.preview_h = src->preview_h;
  r.thumbnail_w = src->thumbnail_w, r.thumbnail_h = src->thumbnail_h;
  r.jpeg_obj = src->jpeg_obj;
  if (encode() && idle_or_paused()) {
    flush_jpeg();
    dsp_still_processing_from_memory_cmd(&r);
  }
  return 0;
}

int dsp_jpeg_stop() { return encode() ? dsp_jpeg_stop_cmd() : -1; }

int dsp_h264_encode_stop() {
  if (!encode()) return -1;
  const iav_encode_stop_rec r{0, 0, 0};
  return dsp_h264_encode_stop_cmd(&r);
}

int dsp_set_sensor_repeat_frame(const uint32_t* rec) {
  if (!rec || !encode()) return -1;
  return dsp_set_sensor_repeat_frame_cmd(rec[0]);
}

int dsp_enable_second_stream(const iav_second_stream_rec* rec) {
  if (!rec || !encode_or_building()) return -1;
  return dsp_enable_second_stream_cmd(rec);
}

int dsp_video_preprocessing() {
  // The record is kept by the set-up; without one there is nothing to send.
  if (!api.preproc_rec) return -1;
  return dsp_video_preprocessing_cmd(api.preproc_rec);
}

namespace {

// The command-window watchdog period for the VIN frame-rate word; 0 for a word not known.
int32_t watchdog_period(uint16_t rate) {
  struct Row { uint16_t rate; int32_t ms; };
  static constexpr Row TABLE[] = {{0x18, 36}, {0x19, 36}, {0x00, 28}, {0x78, 28},
                                  {0x01, 12}, {0x0f, 50}, {0x32, 16}};
  // A linear search: 0x0f gives 50 ms, and a word outside the table, such as 0x02, gives 0. Since
  // 0x00 is a valid word with a period of 28 ms, callers must test the returned period and not the
  // rate.
  for (const Row& r : TABLE)
    if (r.rate == rate) return r.ms;
  return 0;
}

}  // namespace

int set_video_preproc(const iav_video_preproc_rec* rec) {
  if (!rec || !encode_or_building()) return -1;
  // Only the pointer is kept, and dsp_video_preprocessing() sends from it again later. The
  // caller's record must therefore outlive this call, and changes made to it in the meantime go
  // out with the next send.
  api.preproc_rec = rec;
  const int r = dsp_video_preprocessing_cmd(rec);
  const int32_t period = watchdog_period(rec->vin_frame_rate);
  // An unknown frame-rate word leaves the watchdog period as it was and prints a line, but the
  // rest of the set-up still runs and the command's result is still returned.
  if (period)
    iav_set_watchdog_period(0, period);
  else
    printk("ERR: wrong vin_frame_rate in set_video_preproc()");
  iav_set_cmd_window_state(3);
  img_set_video_preproc(rec);
  return r;
}

int iav_setup_video_encode(const iav_encode_setup_rec* recs, int count) {
  if (!recs || count < 1 || count > 2) return -1;
  // The records are copied so that the channel can be forced to 0 without writing to the caller's
  // data. The count is checked first because it sets the size of the copy into a two-element
  // array.
  iav_encode_setup_rec r[2] = {};
  std::memcpy(r, recs, sizeof r[0] * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    r[i].channel = 0;
    if (r[i].stream > 1) return -1;
  }
  // Both streams share the object of the first record: only that one is checked, registered and
  // kept for the flush at the start of encoding.
  const uint32_t obj = r[0].bits_obj;
  if (!bits_ok(obj, true) || !desc_ok(obj)) return -1;
  if (!encode_or_building()) return -1;
  api.video_obj = obj;
  iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, obj);
  int result = 0;
  // Results are combined with OR, so one failing command makes the whole result nonzero while the
  // other stream's command is still sent.
  for (int i = 0; i < count; ++i) result |= dsp_h264_encode_setup_cmd(&r[i]);
  return result;
}

int dsp_video_fin_fout_setup(const iav_fin_fout_rec* rec) {
  if (!rec || !encode_or_building()) return -1;
  return dsp_video_fin_fout_setup_cmd(rec);
}

int dsp_video_fin_fout(uint8_t value) {
  if (!encode()) return -1;
  const uint8_t r[3] = {0, 0, value};
  return dsp_video_fin_fout_cmd(r);
}

int dsp_start_video_encode(const iav_encode_start_rec* recs, int count) {
  if (!recs || count < 1 || count > 2) return -1;
  iav_encode_start_rec r[2] = {};
  std::memcpy(r, recs, sizeof r[0] * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    r[i].channel = 0;
    if (r[i].stream > 1) return -1;
  }
  // A start is accepted only from the idle state. A paused or running encode has to go through
  // dsp_stop_video_encode() first.
  if (!encode() || iav_get_encode_state() != ENC_IDLE_STATE) return -1;
  // Flushing comes before any start command, so that the object is emptied of the previous
  // recording before the DSP can write new pictures into it.
  if (api.video_obj) iavobj_flush(api.video_obj);
  int result = 0;
  // One stream without interval capture is a single command and needs no hold. Two streams with
  // interval_select 1 make three held commands: the first stream, the second stream, then interval
  // action 1.
  if (count == 1 && r[0].interval_select == 0) {
    result = dsp_h264_encode_cmd(&r[0]);
  } else {
    // Everything of the start must reach the DSP in one batch.
    if (iav_cmd_hold() != 0) return -1;
    result = dsp_h264_encode_cmd(&r[0]);
    if (count == 2) result |= dsp_h264_encode_cmd(&r[1]);
    if (r[0].interval_select == 1) {
      result |= interval_cmd(1, 1);
      api.interval_active = 1;
    }
    iav_cmd_release();
  }
  printk("start_enc_time = %d", static_cast<int>(ms_now()));
  // Clears an end-of-stream flag left from an earlier recording; otherwise the wait in
  // dsp_stop_video_encode() could be satisfied by that old flag and return before this recording
  // has ended.
  iav_eos_flag_clear(IAV_EOS_FLG);
  // The picture count returning to 0 is the sign that the DSP has taken up the new recording. On a
  // time-out the call returns -1 although the start commands were already sent.
  if (!poll_until([] { return iav_get_total_h264_pics() == 0; }, "dsp encoded frame reset"))
    return -1;
  printk("dsp encoded frame reset, time = %d", static_cast<int>(ms_now()));
  if (api.interval_active == 1) {
    if (!poll_until([] { return iav_get_capture_state() != CAP_BUSY_STATE; }, "interval capture start"))
      return -1;
    printk("dsp enter interval capture mode, time = %d", static_cast<int>(ms_now()));
  }
  return result;
}

int dsp_stop_video_encode(const iav_encode_stop_rec* recs, int count) {
  // One or two streams only, checked before anything is copied.
  if (!recs || count < 1 || count > 2) return -1;
  iav_encode_stop_rec r[2] = {};
  for (int i = 0; i < count; ++i) {
    r[i] = recs[i];
    r[i].channel = 0;
    if (r[i].stream > 1) return -1;
  }
  const uint8_t st = iav_get_encode_state();
  if (!encode() || (st != ENC_BUSY_STATE && st != ENC_PAUSE_STATE)) return -1;
  int result = 0;
  // Interval capture is closed before the streams are stopped. The capture state must first leave
  // busy, then action 3 is sent, and the wait for a state other than idle confirms that the DSP
  // acted on it.
  if (api.interval_active == 1) {
    if (!poll_until([] { return iav_get_capture_state() != CAP_BUSY_STATE; }, "interval capture busy"))
      return -1;
    result |= interval_cmd(3, 0);
    api.interval_active = 0;
    if (!poll_until([] { return iav_get_capture_state() != CAP_IDLE_STATE; }, "interval capture end"))
      return -1;
  }
  if (count == 1) {
    result |= dsp_h264_encode_stop_cmd(&r[0]);
  } else {
    // The second stream is stopped first, in the same batch.
    if (iav_cmd_hold() != 0) return -1;
    result |= dsp_h264_encode_stop_cmd(&r[1]);
    result |= dsp_h264_encode_stop_cmd(&r[0]);
    iav_cmd_release();
  }
  // Only stop methods 1 to 3 wait here for the end-of-stream flag. With another value the call
  // returns once the commands are handed over, and the caller must not take the stream as
  // finished.
  if (r[0].stop_method >= 1 && r[0].stop_method <= 3 && iav_eos_flag_wait(IAV_EOS_FLG) != 0)
    return -1;
  return result;
}

int dsp_adjust_frame_rate(const iav_adjust_frame_rate_rec* rec) {
  if (!rec || !encode_only()) return -1;
  return dsp_adjust_frame_rate_cmd(rec);
}

int dsp_h264_encode_real_time_param_setup(const iav_encode_real_time_rec* rec) {
  if (!rec || !encode_only()) return -1;
  return dsp_h264_encode_real_time_param_setup_cmd(rec);
}

int start_interval_capture(uint32_t n) {
  if (iav_get_dsp_op_mode() != ENCODE_MODE) {
    printk("ERR: start_interval_capture API at wrong time");
    return -1;
  }
  // interval_active is set only by a start with interval_select 1 on its first record and is
  // cleared by the stop, so this refuses captures outside such a recording.
  if (api.interval_active == 0) {
    printk("ERR: start_interval_capture API: dsp is not in interval capture mode");
    return -1;
  }
  if (iav_get_capture_state() != CAP_IDLE_STATE) {
    printk("ERR: start_interval_capture API: dsp is not in capture idle mode");
    return -1;
  }
  return interval_cmd(2, n);
}

int set_video_encode_info(const iav_video_encode_info_t* rec) {
  if (!rec || !encode_or_building()) return -1;
  const uint8_t op = iav_get_encode_op_mode();
  if (op == TIMER_MODE) {
    printk("DSP is already in timer mode");
    return 0;
  }
  if (op != VIDEO_MODE && op != RJPEG_MODE) {
    printk("ERR: set_video_timer_mode API should be in VIDEO_MODE or RJPEG_MODE");
    return -1;
  }
  const int r = dsp_vin_timer_mode_cmd(rec);
  if (rec->timer_scaler >= 1 && rec->timer_scaler <= 4)
    printk("ERR: timer_scaler %d of set_video_encode_info not supported", rec->timer_scaler);
  // Direct timer commands are switched on after the command has been built and switched off again
  // when the builder returns 1. Other results, errors included, leave them on.
  iav_set_timer_cmd_direct(1);
  if (r == 1) iav_set_timer_cmd_direct(0);
  iav_set_cmd_window_state(1);
  // With no_wait at 0 the task sleeps on the mode flag until the timer bit is set or
  // IAV_API_WAIT_MS runs out. With another value the caller has to watch the encode operation mode
  // itself.
  if (rec->no_wait == 0) {
    iav_state_rw()->timer_request = 1;
    printk("wait for entering timer mode");
    FLGPTN p = 0;
    if (twai_flg(iav_mode_flag(), IAV_MODE_FLG_TIMER, TWF_ORW, &p,
                 static_cast<TMO>(IAV_API_WAIT_MS)) != E_OK) {
      printk("ERR: wait for timer mode timed out");
      return -1;
    }
    printk("entering timer mode successfully");
  }
  return r;
}

// Differs from set_video_encode_info() in that it waits for VIDEO_MODE instead of refusing other
// modes, and polls the operation mode instead of sleeping on the flag. The timer request and the
// command window stay untouched.
int iav_enter_vin_timer_mode(const iav_video_encode_info_t* rec) {
  if (!rec || !encode()) return -1;
  if (!poll_until([] { return iav_get_encode_op_mode() == VIDEO_MODE; }, "VIDEO_MODE before timer mode"))
    return -1;
  const int r = dsp_vin_timer_mode_cmd(rec);
  dly_tsk(POLL_MS);
  if (!poll_until([] { return iav_get_encode_op_mode() == TIMER_MODE; }, "timer mode"))
    return -1;
  return r;
}

int dsp_hd_echo_setup(const uint8_t* rec) {
  if (!rec || !encode_only_or_building()) return -1;
  const int r = dsp_hd_echo_setup_cmd(rec[0]);
  dly_tsk(33);
  return r;
}

int dsp_mctf_strength_parameters_setup(const iav_mctf_rec* rec) {
  if (!rec || !encode_only_or_building()) return -1;
  return dsp_mctf_strength_parameters_setup_cmd(rec);
}

int dsp_rate_control_setup(int value) {
  if (!encode_only_or_building()) return -1;
  return dsp_rate_control_cmd(value);
}

int dsp_set_rate_control(uint32_t factor) {
  if (!encode_only_or_building()) return -1;
  return dsp_rate_control_value_cmd(factor);
}

int dsp_frame_skip(const iav_frame_skip_rec* rec) {
  if (!rec || !encode_only_or_building()) return -1;
  return dsp_frame_skip_cmd(rec);
}

int dsp_switch_vout_in_encoding(int value) {
  const uint32_t m = iav_get_dsp_op_mode();
  if (m != ENCODE_MODE && m != UNKNOWN_MODE) return -1;
  return dsp_switch_vout_in_encoding_cmd(value);
}

// ---- no mode check ----

int dsp_osd_insert(const iav_osd_insert_rec* rec) { return rec ? dsp_osd_insert_cmd(rec) : -1; }
int dsp_osd_blend(const iav_osd_blend_rec* rec) { return rec ? dsp_osd_blend_cmd(rec) : -1; }
int dsp_system_info_setup(const iav_system_info_rec* rec) {
  return rec ? dsp_system_info_setup_cmd(rec) : -1;
}

int dsp_chip_select() {
  uint8_t type[2];
  iav_get_system_type(type);
  // Types 0 to 3 are passed on as they are, and a higher one is sent as -1. The command goes out
  // in both cases.
  return dsp_chip_select_cmd(type[0] <= 3 ? type[0] : -1);
}

int dsp_jpeg_decode_freeze(const uint8_t* rec) {
  uint8_t type[2];
  iav_get_system_type(type);
  if (!rec || (type[0] != 1 && type[0] != 3)) return -1;
  return dsp_jpeg_decode_freeze_cmd(rec[0]);
}

// ---- operations of other chip variants ----

int dsp_jpeg_with_h264_capture2(const uint32_t*) { return -1; }
int iav_setup_video_encode2(const void*, int) { return -1; }
int dsp_set_image_param1(const void*) { return -1; }
int dsp_set_image_param2(const void*) { return -1; }

// ---- statistics history ----

int iav_save_stat_history() {
  // Each round of four snapshots begins with a cleared history, so a slot whose snapshot is
  // missing reads as zeros and not as data from the round before.
  if (api.stat_index == 0) std::memset(api.stat_history, 0, sizeof api.stat_history);
  const uint32_t blk = iav_get_latest_stat_buf();
  if (blk) {
    const auto* s = static_cast<const uint8_t*>(dram_ptr(blk));
    struct Part { uint32_t from, len, at; };
    // Each part has room for four snapshots side by side, so its place is the previous place plus
    // four lengths: 4 * 1152 = 4608, then 4608 + 4 * 320 = 5888. For index 2 the second part goes
    // to 4608 + 640 = 5248.
    static constexpr Part PARTS[] = {{0, 1152, 0},       {1152, 320, 4608}, {1472, 256, 5888},
                                     {1728, 256, 6912},  {1984, 256, 7936}, {2240, 256, 8960}};
    static_assert(2240 + 256 <= IAV_STAT_BLOCK_SIZE && 8960 + 4 * 256 == IAV_STAT_HISTORY_SIZE);
    for (const Part& p : PARTS)
      std::memcpy(api.stat_history + p.at + p.len * api.stat_index, s + p.from, p.len);
  }
  // The index moves on even when there was no statistics block, which keeps the slots in step with
  // the calls.
  api.stat_index = (api.stat_index + 1) % 4;
  return 0;
}

const uint8_t* iav_get_stat_history() {
  return iav_get_dsp_op_mode() == ENCODE_MODE ? api.stat_history : nullptr;
}
