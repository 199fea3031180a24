// The recording side of the audio framework: the input task that turns the capture ring into PCM
// blocks, the encode task that codes them into the DSP layer's audio encode buffer object, the
// control calls that start and stop them, and the frame notices to the recorder.
#pragma once
#include <cstdint>

#include "audio/aud_engine.h"
#include "audio/aud_hw.h"

// The encode start request, filled by the recorder.
struct aud_enc_request_t {
  uint8_t reserved;
  uint8_t format;
  uint8_t clk_mode;
  uint8_t format_index;
  uint32_t rate;
  uint8_t notify;
  uint32_t frames_per_notice;
  uint32_t silence;  // samples of silence before the first captured one
  uint32_t object;
  uint8_t channels;
  uint8_t ac3_acmod;
  uint32_t ac3_bit_rate;
  uint16_t fade_in_ms, fade_out_ms;
  uint8_t drift_shift;  // PCM capture: the input's drift-margin shift
};

// The task definitions of the encode and input tasks (tables and handlers).
extern const aud_task_def_t aenc_task_def;
extern const aud_task_def_t ain_task_def;

// ---- control calls (run in the caller's task) ----
// 0, or -1 for a format the encoder cannot code or tasks that are not idle.
int aud_start_encode(const aud_enc_request_t* r);
// The input's fade steps from the request's fade durations.
void aud_set_ain_fade_req(const aud_enc_request_t* r);
// The capture start and stop calls (aud_ain_send_event2, aud_ain_send_event3,
// aud_ain_half_level_event3) are reached through the DSP layer's calls of those names.
// 0 when encode and input are both ready, 1 after 100 polls of 10 ms.
int audio_encode_chksta_rdy();
int aud_wait_aenc_ain_running();
// 0 when both tasks went idle and the flow memory was given back; 1 on time-out (the memory
// stays, since a task may still use it); -1 when nothing was running.
int aud_stop_encode();
void aud_notify_aout_stopped();
// Mute fades the capture out and keeps it running muted; unmute fades it in again. `speed`
// 0 (fastest) to 3 picks the fade step; a larger value is taken as 3.
void aud_mute_input(uint8_t speed);
void aud_unmute_input(uint8_t speed);
// Both tasks back to idle from any state (the flow memory stays until aud_stop_encode).
void aud_reset_encode();
void aud_send_encode_event2();
// The capture start without the mute test of aud_ain_send_event2.
void aud_ain_send_start();
// 0 when the condition held within 100 polls, else 1: encode and input idle (10 ms steps,
// the first poll after one step), encode settled in 0, 1 or 5 (30 ms), input running (10 ms).
int aud_wait_enc_in_idle();
int aud_wait_encode_settled();
int aud_wait_ain_running();
// The audio framework's calls in the DSP layer's seam.
void aud_install_dsp_ops();

// ---- the input task's calls ----
uint32_t ain_get_start_pts();
void ain_clear_start_pts();
void aud_ain_halve_level();
void ain_set_fade_steps(uint16_t fade_in_ms, uint16_t fade_out_ms);
uint16_t ain_fade_step_for(uint16_t ms);
uint32_t ain_get_level_index(uint32_t channel);
void ain_request_drop(uint32_t n);
void ain_request_insert(uint32_t n);
void ain_set_drift_margin(uint32_t shift);
void ain_set_channel_select(uint8_t ch);
void ain_clear_channel_select();
void ain_set_channel_dup(uint8_t ch);
void ain_clear_channel_dup();
// The capture ring's descriptors (16) once built, else null.
const aud_dma_desc_t* ain_ring_descs();

// ---- notices ----
void aud_enc_set_frame_thres_fw(int16_t queue, uint32_t frames);
void aud_enc_frame_notice();
void aud_enc_frame_notice_flush();
void aud_enc_drop_samples(uint32_t n);
void aud_enc_insert_samples(uint32_t n);

// ---- settings ----
// Capture only this input slot, as mono; back to both slots.
void aud_set_ain_setting(uint8_t channel);
void aud_clear_ain_setting();
// This input slot in both channels of a stereo capture; back to both slots.
void aud_set_ain_dup(uint8_t channel);
void aud_clear_ain_dup();
// The level meter's reading of channels 0 and 1 (as many as `count` asks, at most two): 0 is full
// scale, each step 2 dB of the meter's level lower, -59 the lowest.
void aud_get_meter_levels(int32_t* values, uint32_t count);
// The noise-floor measurement over 16 << index captured blocks (index 0 to 7, above 7 taken as 7):
// the average of the meter's level and the highest of its peaks. Busy is non-zero until it ends.
void aud_ain_noise_floor_start(uint32_t index);
uint32_t aud_ain_noise_floor_busy();
uint32_t aud_ain_noise_floor_max();
uint32_t aud_ain_noise_floor_avg();
// The milliseconds captured since the capture started.
void aud_get_ain_time(uint32_t* out);
uint32_t aud_get_ain_start_pts();
// The bytes of a decode object's bitstream buffer not yet consumed.
int32_t aud_get_undecoded_size(uint32_t object);

// ---- PCM capture without an encoder: blocks go to the PCM callback ----
struct ain_pcm_cb_rec_t;
void ain_set_pcm_callback(void (*cb)(const ain_pcm_cb_rec_t* rec));
int aud_pcm_capture_start(const aud_enc_request_t* r);
void aud_pcm_capture_run();
void aud_pcm_capture_end();
// 0 when the input went idle and the flow memory was given back, 1 on time-out.
int aud_pcm_capture_stop();
int aud_wait_ain_ready();
