// The playback side's calls that other subsystems make: the decoder's notices to the player, the
// middleware's flag word of the decoder, the output's post-processing control and played time, and
// the beep calls.
#pragma once
#include <cstdint>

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

// A beep by id (at a volume level 0 to 8, or the beep volume): 0 once it has played, -1 when it
// cannot start. No beep clips are played on this build: every request is refused.
int aud_beep_play(uint8_t id);
int aud_beep_play_vol(uint8_t id, uint32_t volume);
// 0 once the beep in progress has ended and the output is no longer busy with it, -1 when the beep
// calls are taken or it has not ended within 2 s. New beeps are not allowed until a flow starts.
int aud_wait_beep_end();
