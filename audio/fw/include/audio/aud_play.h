// The playback side's calls that other subsystems make: the decoder's notices to the player, the
// middleware's flag word of the decoder, the output's volume, post-processing control and played
// time, and the beep calls.
#pragma once
#include <cstdint>

// The player's event-flag bits that the decode and output tasks set: the video pipe's (after an
// audio request), the sound pipe's (playing started, or the prefill failed) and the sound pipe's
// output-stopped bit. The player registers them; until then they are not set.
struct aud_player_signals_t {
  void (*video_audio)();
  void (*sound_adec)();
  void (*sound_aout_stopped)();
};
void aud_set_player_signals(const aud_player_signals_t* s);
void aud_signal_video_audio();
void aud_signal_sound_adec();
void aud_signal_sound_aout_stopped();

// The AC-3 decoder's options of a decode request, in the decoder record's order.
struct aud_ac3_opts_t {
  uint8_t karaoke_row, compression_mode, stereo_mode, dual_mono_mode, output_mode, lfe_out;
  uint16_t channel_order, word_length, out_channels;
  int32_t boost, cut, pcm_scale;
  uint8_t byte_order;
};

// The decode start request (the player's): the stream, how it is played, the codec's options.
struct aud_dec_request_t {
  uint8_t format;
  uint8_t object;  // the audio decode buffer object
  uint8_t user;    // 0 movie playback (kept in step with the video), else sound playback
  uint8_t aac_type;
  uint8_t out_mode;
  uint8_t clk_mode;
  uint32_t pp_word;
  uint32_t rate;
  uint8_t channels;
  uint32_t aac_word;
  uint8_t out_channels;
  aud_ac3_opts_t ac3;
  uint16_t fade_in_ms, fade_out_ms;
  uint32_t adpcm_samples;  // samples per ADPCM block (0: the frame table's)
  uint32_t prefill_ms;     // sound playback: the longest wait for the first 16 frames
};

// Fills the decode and output records, sets the output rate, takes the decode flow memory and
// sets both tasks up: 0, or -1 (a format not decoded, a flow running, no memory).
int aud_start_decode(const aud_dec_request_t* r);
// The first video time stamp a movie's sound is matched to (before the run).
void aud_set_first_vpts(uint32_t pts);
// Starts decoding (muted while the output is muted) once both tasks are ready.
void fw_decode_run();
// Sound playback: resumes from the pause; movie playback: as the run.
void aud_send_decode_event6();
void aud_pause_output();
void fw_stop_output();
void fw_stop_output_if_running();
void aud_send_aout_event9();
// Both tasks back to idle and the flow memory given back: 0, or 1 when they did not get there
// within 3 s (the memory then stays).
int aud_stop_decode();
int aud_wait_output_ready();
int aud_wait_output_paused();
int aud_wait_decode_running();
int aud_dec_or_out_busy();
uint32_t aud_get_dec_end();
// The output's frames the decoder announced and will not hand over go back (a failed prefill).
void aud_aout_cleanup();
// The capture starts with the video encoder: the receiver is switched on once.
void aud_venc_started();
extern const uint16_t aud_fade_speed[4];

// The player's queue for the decoder's notices; returns it.
int32_t aud_set_adec_notify_queue(int32_t queue);
// Posts {0x50000024, 0, 0} (sound playback stopped) to that queue, waiting for room.
void aud_adec_notify();

void aud_dec_flag_set();
void aud_dec_flag_clear();

// A non-zero argument switches the output's drift-and-gain stage on with it (message 0x401).
void aud_output_ctl(uint32_t arg);
// The time played in ms, in the output's 500 ms steps, halved while the slot mode carries extra
// channels.
void aud_get_play_time_ms(uint32_t* out);

// The output task's record as the calls see it (under the output mutex).
uint8_t aud_get_aout_beeping();
uint8_t aud_get_aout_tx_on();
// The target gain of the output for a volume level 0 to 64 (above 64: 64).
void aud_set_aout_volume_gain(uint32_t level);
// Lets the output task's state machine take its messages again.
void aud_aout_enable();
// The output's fade steps from durations in ms (the input's rule with the output's gain).
void aout_set_fade_steps(uint16_t fade_in_ms, uint16_t fade_out_ms);
// The output's A/V verdict on a finished block of time stamp `apts` against the video time stamp
// latched with it (0xFFFFFFFF: none): a skip or a repeat request for the decoder, or neither.
void aout_av_decide(uint32_t apts, uint32_t vpts);
// The time stamp of the frame played last (0xFFFFFFFF: none).
void aud_get_aout_frame_pts(uint32_t* out);
// The fade-out step becomes half the gain now, so that a stop fades out within two blocks.
void aud_aout_halve_level();
// The video output has started (the DSP layer): a movie's sound waiting for it is switched on.
void aud_vout_started(uint32_t value);

// The clips of the ROM file system and the shared clip buffer (the audio start-up).
void aud_beep_init();
// How the clip of `id` reaches the output rate: samples repeated or dropped, and by how much.
void aud_beep_set_ratio(uint8_t id);
// A beep by id: 0 once it has played and beeps are allowed again, -1 when it cannot start (the
// beep calls are taken, beeps are not allowed, the output is busy or the last beep did not end
// within 50 ms, or there is no clip buffer).
int aud_beep_play(uint8_t id);
// The same without waiting for its end: `timeout_ms` for the last beep to end.
int aud_beep_play_nowait(uint8_t id, uint32_t timeout_ms);
// A beep at a volume level 0 to 8 (above 8: 8), without waiting for its end.
int aud_beep_play_vol(uint8_t id, uint32_t volume);
// 0 once the beep in progress has ended and the output is no longer busy with it, -1 when the beep
// calls are taken or it has not ended within 2 s. New beeps are not allowed until a flow starts.
int aud_wait_beep_end();
// The volume level (0 to 8) of the beeps played through the beep calls.
void aud_set_beep_volume_level(uint32_t level);
// The output muted (and the codec chip with it) or unmuted.
void aud_mute_output();
void aud_unmute_output();
