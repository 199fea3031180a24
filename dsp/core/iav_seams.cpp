// Calls whose owners come later. The audio framework installs its calls through one table when it
// starts; until then every call does nothing and the audio units are 0. The audio encoder keeps its
// own frame notification. The image pipeline keeps a copy of the video pre-processing record.
#include <cstring>

#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "system.h"

namespace {

// Holds the installed table by pointer and the pre-processing record by value, so the caller's
// record may go away after the call while the table may not.
struct Seams {
  const iav_audio_ops_t* audio;
  iav_video_preproc_rec preproc;
};
Seams seams;
FW_BSS(seams);

const iav_audio_ops_t* ops() { return seams.audio; }

}  // namespace

// Every forwarder here tests the table and then the entry, so a table may leave out calls it does
// not support.
void aud_enc_set_frame_thres(int16_t queue, uint32_t frames) {
  if (ops() && ops()->enc_set_frame_thres) ops()->enc_set_frame_thres(queue, frames);
}

// Null is accepted and puts all the calls back to their defaults.
void iav_set_audio_ops(const iav_audio_ops_t* o) { seams.audio = o; }

// Without an encoder installed this returns 0, the same as a start function that returns 0.
int aud_start_encode(const iav_audio_encode_rec* rec) {
  return ops() && ops()->start_encode ? ops()->start_encode(rec) : 0;
}
int aud_start_decode(const iav_audio_decode_rec* rec) {
  return ops() && ops()->start_decode ? ops()->start_decode(rec) : 0;
}
void aud_decode_run() {
  if (ops() && ops()->decode_run) ops()->decode_run();
}
void aud_stop_output() {
  if (ops() && ops()->stop_output) ops()->stop_output();
}
void aud_stop_output_if_running() {
  if (ops() && ops()->stop_output_if_running) ops()->stop_output_if_running();
}
void aud_ain_send_event2() {
  if (ops() && ops()->ain_send_event2) ops()->ain_send_event2();
}
void aud_ain_send_event3() {
  if (ops() && ops()->ain_send_event3) ops()->ain_send_event3();
}
void aud_ain_half_level_event3() {
  if (ops() && ops()->ain_half_level_event3) ops()->ain_half_level_event3();
}
void aud_ain_start() {
  if (ops() && ops()->ain_start) ops()->ain_start();
}
void aud_aout_start() {
  if (ops() && ops()->aout_start) ops()->aout_start();
}
void aud_ext_codec_event(uint32_t event, const iav_ext_audio_encode_rec* rec) {
  if (ops() && ops()->ext_codec_event) ops()->ext_codec_event(event, rec);
}
// The default is -1 rather than 0, so a caller can tell a missing codec function from a state of
// 0.
int aud_ext_codec_state() {
  return ops() && ops()->ext_codec_state ? ops()->ext_codec_state() : -1;
}
uint32_t aud_get_dec_sample_freq() {
  return ops() && ops()->get_dec_sample_freq ? ops()->get_dec_sample_freq() : 0;
}
uint32_t aud_get_enc_bits_unit_size(uint8_t format) {
  return ops() && ops()->enc_bits_unit_size ? ops()->enc_bits_unit_size(format) : 0;
}
// The default depends on the flag: 4096 when it is exactly 1, otherwise 0. An installed function
// replaces both values.
uint32_t aud_get_dec_bits_unit_size(uint8_t format, int flag) {
  if (ops() && ops()->dec_bits_unit_size) return ops()->dec_bits_unit_size(format, flag);
  return flag == 1 ? 4096 : 0;
}

// A null record leaves the stored copy as it was and still returns 0.
int img_set_video_preproc(const iav_video_preproc_rec* rec) {
  if (rec) std::memcpy(&seams.preproc, rec, sizeof seams.preproc);
  return 0;
}
// The pointer is to the live copy, so a later img_set_video_preproc changes what its holder reads.
const iav_video_preproc_rec* img_get_video_preproc() { return &seams.preproc; }
