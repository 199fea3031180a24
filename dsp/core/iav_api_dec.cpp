// The DSP operation API, decode and audio sides: H.264, JPEG and multi-scene decoding, trick play,
// the captures of the shown picture, and the audio set-ups through the audio framework's calls.
#include <cstring>

#include "dsp/dsp_cmd.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "iav_api_int.h"
#include "printk.h"
#include "system.h"

using namespace iav_api;

namespace {

constexpr uint32_t BITS_ALIGN = 0x2000, BITS_MAX = 0x1ffe000;

// Lengths must be positive multiples of 0x2000. The H.264 set-up also applies the ceiling of
// 0x1ffe000, while the JPEG set-up passes false and accepts longer buffers.
bool bits_ok(uint32_t obj, bool with_max) {
  const int32_t len = iavobj_get_bits_len(obj);
  if (len <= 0 || len % BITS_ALIGN != 0) return false;
  return !with_max || static_cast<uint32_t>(len) <= BITS_MAX;
}

// Builds the two-byte record that the stop and trick-play commands take, with the value in the
// second byte. The record lives on the stack, so it is valid only while the builder runs.
int byte_cmd(int (*build)(const void*), uint8_t value) {
  const uint8_t r[2] = {0, value};
  return build(r);
}

}  // namespace

int dsp_jpeg_decode_setup(const iav_jpeg_decode_setup_rec* rec) {
  if (!rec || !bits_ok(rec->bits_obj, false) || !decode()) return -1;
  iavobj_set_obj_mode(IAV_OBJ_JPEG_DEC, rec->bits_obj);
  const int r = dsp_jpeg_decode_setup_cmd(rec);
  dly_tsk(60);
  return r;
}

int dsp_jpeg_decode(const iav_jpeg_decode_rec* rec) {
  return rec && decode() ? dsp_jpeg_decode_cmd(rec) : -1;
}

int dsp_raw_pic_decode(const iav_raw_pic_decode_rec* rec) {
  return rec && decode() ? dsp_raw_pic_decode_cmd(rec) : -1;
}

int dsp_multi_scene_setup(const iav_multi_scene_setup_rec* rec) {
  return rec && decode_only() ? dsp_multi_scene_setup_cmd(rec) : -1;
}

int dsp_multi_scene_decode(const iav_multi_scene_decode_rec* rec) {
  return rec && decode() ? dsp_multi_scene_decode_cmd(rec) : -1;
}

int dsp_h264_decode_setup(const iav_h264_decode_setup_rec* rec) {
  if (!rec || !bits_ok(rec->bits_obj_a, true) || !decode()) return -1;
  // The selector and the object modes are set before the set-up command is built. Selector 0 uses
  // two objects, so bits_obj_b is registered as well; with other selectors only bits_obj_a is.
  iav_set_decode_selector(static_cast<uint8_t>(rec->selector));
  if (rec->selector == 0) iavobj_set_obj_mode(IAV_OBJ_H264_DEC2, rec->bits_obj_b);
  iavobj_set_obj_mode(IAV_OBJ_H264_DEC, rec->bits_obj_a);
  return dsp_h264_decode_setup_cmd(rec);
}

int dsp_h264_decode_cfg(const iav_h264_decode_cfg_rec* rec) {
  return rec && decode_only() ? dsp_h264_decode_cfg_cmd(rec) : -1;
}

int dsp_h264_decode(const iav_h264_decode_rec* rec) {
  if (!rec || !decode()) return -1;
  // Marks the stream as playing, which set_video_trick_play() needs before it accepts a pause. The
  // state changes before the command is built and does not depend on its result.
  state().play_state = 1;
  return dsp_h264_decode_cmd(rec);
}

int dsp_h264_decode_stop(uint8_t value) {
  return decode() ? byte_cmd(dsp_h264_decode_stop_cmd, value) : -1;
}

int iav_h264_decode_stop(int flag) {
  if (!decode()) return -1;
  const uint8_t st = iav_get_decode_state();
  // Flag 0 stops from every state but DEC_IDLE_STATE and sends 0. Another flag value sends 1 and
  // also refuses DEC_H264DEC_IDLE_STATE.
  if (flag == 0) return st != DEC_IDLE_STATE ? byte_cmd(dsp_h264_decode_stop_cmd, 0) : -1;
  if (st == DEC_IDLE_STATE || st == DEC_H264DEC_IDLE_STATE) return -1;
  return byte_cmd(dsp_h264_decode_stop_cmd, 1);
}

int dsp_h264_playback_speed(const iav_h264_playback_speed_rec* rec) {
  return rec && decode() ? dsp_h264_playback_speed_cmd(rec) : -1;
}

int set_video_trick_play(int mode) {
  if (!decode()) return -1;
  struct Row { int mode; uint8_t needs; uint8_t byte; uint8_t after; const char* refused; };
  // In play_state, 1 is playing and 2 is paused. Pause leads from 1 to 2, resume from 2 to 1, and
  // a step needs 2 and stays there. A second pause in a row is thus refused, since it finds 2
  // where it needs 1.
  static constexpr Row TABLE[] = {
      {PLAYBACK_PAUSE, 1, 0, 2, "ERR : PLAYBACK_PAUSE command unsuitable"},
      {PLAYBACK_RESUME, 2, 1, 1, "ERR : PLAYBACK_RESUME command unsuitable"},
      {PLAYBACK_STEP, 2, 2, 2, "ERR : PLAYBACK_STEP command unsuitable"},
  };
  for (const Row& r : TABLE) {
    if (r.mode != mode) continue;
    iav_api_state_t& s = state();
    if (s.play_state != r.needs) {
      printk("%s", r.refused);
      return -1;
    }
    const int result = byte_cmd(dsp_h264_trickplay_cmd, r.byte);
    // The new state is recorded whatever the command returned, and the delay keeps the caller back
    // for 50 ms before it can send the next trick-play command.
    s.play_state = r.after;
    dly_tsk(50);
    return result;
  }
  printk("ERR : set_video_trick_play by wrong mode parameter");
  return -1;
}

int dsp_rescale_postproc(const iav_rescale_postproc_rec* rec) {
  return rec && decode() ? dsp_rescale_postproc_cmd(rec) : -1;
}

int dsp_capture_video_picture_setup(const iav_capture_video_picture_rec* rec) {
  if (!rec || !decode()) return -1;
  iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, rec->jpeg_obj);
  iavobj_flush(rec->jpeg_obj);
  // The record is kept by pointer for dsp_capture_video_picture(), so it must stay valid until the
  // last capture. The object is flushed here and not at each capture.
  state().capture_video_rec = rec;
  return 0;
}

int dsp_capture_video_picture() {
  // A picture can be captured only while playback is paused, that is after a pause or a step has
  // put play_state at 2.
  const iav_api_state_t& s = state();
  // Without a set-up there is no record and no object to capture into.
  if (!s.capture_video_rec || !decode() || s.play_state != 2) return -1;
  const int r = dsp_capture_video_picture_cmd(s.capture_video_rec);
  dly_tsk(60);
  return r;
}

int dsp_capture_still_picture_setup(const iav_capture_still_picture_rec* rec) {
  if (!rec || !decode_only()) return -1;
  iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, rec->jpeg_obj);
  iavobj_flush(rec->jpeg_obj);
  state().capture_still_rec = rec;
  return 0;
}

int dsp_capture_still_picture() {
  const iav_api_state_t& s = state();
  // Unlike the video capture, this one depends on the state reported by the DSP: a still JPEG must
  // be on show, and play_state is not looked at.
  if (!s.capture_still_rec || !decode_only() || iav_get_decode_state() != DEC_JPEGSTILL_STATE)
    return -1;
  return dsp_capture_still_picture_cmd(s.capture_still_rec);
}

// ---- audio ----

namespace {

constexpr uint32_t EXT_STEP_MS = 10, EXT_STEPS = 100;
constexpr uint32_t EXT_SETUP = 0x700, EXT_START = 0x701, EXT_FLUSH = 0x702, EXT_STOP = 0x703,
                   EXT_CLOSE = 0x704;

// Registers the audio-encode object when its bits buffer holds whole units of the codec.
int take_audio_enc_obj(uint32_t unit, uint32_t obj) {
  // The unit is set before the length is read and stays set when the object is refused. With a
  // unit of 320, a length of 64000 is accepted as 200 units and 64100 is refused.
  iavobj_set_bits_unit(0, unit);
  // A unit of 0 would make every length pass the check below.
  const int32_t len = iavobj_get_bits_len(obj);
  if (unit == 0 || len <= 0 || static_cast<uint32_t>(len) % unit != 0) return -1;
  state().audio_enc_obj = obj;
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_ENC, obj);
  return 0;
}

// Waits in steps of 10 ms for the external codec's state.
int wait_ext_state(int want, const char* what) {
  for (uint32_t i = 0; i < EXT_STEPS; ++i) {
    if (aud_ext_codec_state() == want) return 0;
    dly_tsk(EXT_STEP_MS);
  }
  // The state is read once more after the last sleep, so a change during the final 10 ms still
  // counts. The whole wait is bounded at 100 steps, about one second, and needs task context.
  if (aud_ext_codec_state() == want) return 0;
  printk("ERR: external audio codec did not %s in %u ms", what,
         static_cast<unsigned>(EXT_STEP_MS * EXT_STEPS));
  return -1;
}

}  // namespace

int dsp_audio_encode_setup(const iav_audio_encode_rec* rec) {
  if (!rec) return -1;
  if (take_audio_enc_obj(aud_get_enc_bits_unit_size(rec->format), rec->bits_obj) != 0) return -1;
  aud_start_encode(rec);
  return 0;
}

int dsp_ext_audio_encode_setup(const iav_ext_audio_encode_rec* rec) {
  if (!rec) return -1;
  if (take_audio_enc_obj(rec->unit, rec->bits_obj) != 0) return -1;
  // The codec gets its set-up first and 10 ms to act on it before the start event. No state is
  // checked in between, so a return of 0 means only that both events were sent.
  aud_ext_codec_event(EXT_SETUP, rec);
  dly_tsk(10);
  aud_ext_codec_event(EXT_START, nullptr);
  return 0;
}

int iav_aud_flush_ain_event2() {
  if (state().audio_enc_obj) iavobj_flush(state().audio_enc_obj);
  aud_ain_send_event2();
  return 0;
}

int iav_ext_audio_encode_flush() {
  // The object is emptied before the codec is told to flush, and the call then waits for codec
  // state 3. With no object registered the event is still sent.
  if (state().audio_enc_obj) iavobj_flush(state().audio_enc_obj);
  aud_ext_codec_event(EXT_FLUSH, nullptr);
  return wait_ext_state(3, "flush");
}

int iav_aud_ain_event3() {
  aud_ain_send_event3();
  return 0;
}

int iav_aud_ain_event3b() {
  aud_ain_half_level_event3();
  return 0;
}

int iav_ext_audio_encode_stop() {
  aud_ext_codec_event(EXT_STOP, nullptr);
  const int r = wait_ext_state(2, "stop");
  // The close event is sent even when the codec did not reach state 2 in time. The caller learns
  // of that from the returned -1, not from a skipped close.
  aud_ext_codec_event(EXT_CLOSE, nullptr);
  return r;
}

int dsp_audio_decode_setup(const iav_audio_decode_rec* rec, int flag) {
  if (!rec) return -1;
  // Decoding uses unit slot 1 and encoding slot 0, so the two can hold different unit sizes at the
  // same time. No length check is made on the decode object here.
  iavobj_set_bits_unit(1, aud_get_dec_bits_unit_size(rec->format, flag));
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, rec->bits_obj);
  aud_start_decode(rec);
  return 0;
}

int iav_aud_decode_run() {
  aud_decode_run();
  return 0;
}

int iav_aud_stop_output() {
  aud_stop_output();
  return 0;
}

int iav_aud_stop_output_if_running() {
  aud_stop_output_if_running();
  return 0;
}

int iav_aud_get_dec_sample_freq(iav_audio_freq_rec* rec) {
  if (!rec) return -1;
  rec->sample_freq = aud_get_dec_sample_freq();
  return 0;
}
