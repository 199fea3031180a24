// The external codec task (IEC 61937 bursts from the I2S receive FIFO or the second serial port
// into a DSP buffer object) and the calls that drive it.
#pragma once
#include <cstdint>

#include "audio/aud_engine.h"

// The start request, filled by the caller.
struct aud_ext_request_t {
  uint8_t buffers;  // receive blocks in the ring
  uint8_t opt0, opt1;
  uint8_t input_sel;  // non-zero: the I2S receive FIFO; 0: the second serial port
  uint32_t sample_rate;
  uint32_t words_per_buffer;  // 8-byte frames per receive block
  uint8_t port_cfg;           // the second port's configuration byte
  uint32_t object;            // the buffer object the bursts go to
};

extern const aud_task_def_t ext_task_def;
// The task's step before each handler (the tick's status words) and its start.
void extaud_before(const audio_msg_t* m);
void extaud_task_start();
void extaud_prepare_input();

// ---- control calls (run in the caller's task) ----
// Copies the request, prepares the input, takes the memory and asks for the set-up: 0, or -1
// (a bad request, the task busy, or memory that could not be taken).
int aud_ext_start(const aud_ext_request_t* r);
void aud_ext_ready();
void aud_ext_stream();
void aud_ext_stop();
// Back to idle, then the memory given back: 0, or 1 when the task did not go idle in time (the
// memory stays, since the ring may still be in use).
int aud_ext_close();
void aud_ext_reset();
// 0 when the task reached ready / streaming within 100 polls of 10 ms, else 1.
int aud_wait_ext_ready();
int aud_wait_ext_stream();
void aud_ext_tick_on();
void aud_ext_tick_off();

// ---- slots and notices ----
void aud_ext_set_notice(int16_t queue, uint32_t frames);
// The next slot of the buffer object (its bitstream address in `start`): 0, or -1 when none.
int aud_ext_get_slot(uint32_t* start);
void aud_ext_commit_slot(uint32_t frame_no, uint32_t payload_bytes);
// The end-of-stream slot (the held one, else the next): 0, or -1 when no slot was free.
int aud_ext_write_eos();
void aud_ext_notify_frames();
void aud_ext_notify_final();
