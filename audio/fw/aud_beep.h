// Between the beep calls and the output task that plays the clips (private to the framework).
#pragma once
#include <cstdint>

#include "audio/aud_engine.h"

inline constexpr uint32_t AUD_BEEP_DONE = 0x1, AUD_BEEPS_ALLOWED = 0x2;

// The output task's beep steps. Alone on the playback ring: 0 once the ring runs, -1 when the
// clip ended at once (nothing to play: the beep is over and its done bit set).
int aud_beep_start(uint8_t id, uint32_t level);
// A block of the beep ring finished: the next period is fed.
void aud_beep_feed();
// The beep ring stopped or the beep was called off: the transmitter goes off, the beep is over.
void aud_beep_end();
// Into the playback: stage 15 mixes the clip from the next played frame on.
void aud_beep_mix_start(uint8_t id, uint32_t level, uint32_t words);
// Stage 15's hook, once per played frame.
void aud_beep_mix_stage();
// The beep is over: the output no longer beeps and the waiters hear of it.
void aud_beep_done();

// The output task's definition and its loop's variations: messages are looked up only while the
// output is enabled; the beep ring's stop is cleaned up after every lookup.
extern const aud_task_def_t aout_task_def;
bool aout_gate();
void aout_before(const audio_msg_t* m);
void aout_after(const audio_msg_t* m);

// 32-bit words per stereo frame on the I2S port: 2 while its slots carry 24-bit samples.
uint32_t aud_out_slot_words();
// `words` stereo words (16-bit halves) at the start of `buf` laid out for the port's slots, in
// place: with 24-bit slots the buffer must hold twice as many words.
void aud_out_to_slots(uint32_t* buf, uint32_t words);
