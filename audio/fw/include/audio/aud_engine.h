// The audio tasks' messages and their table-driven loop, the interrupt-level senders and the
// audio clock objects that poll the DMA rings.
//
// A message code: bits 15..12 the sending class (0 control calls, 1 decode, 2 encode, 3 input,
// 4 output, 5 an interrupt-level DMA watch, 6 an interrupt-level tick), bits 11..8 the target
// task's number, bits 7..0 the event.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

struct audio_msg_t {
  uint16_t code;
  uint32_t param1;
  uint32_t param2;
};
static_assert(sizeof(audio_msg_t) == 12 && offsetof(audio_msg_t, param1) == 4 &&
                  offsetof(audio_msg_t, param2) == 8,
              "12-byte blocks of the message pools");

inline constexpr unsigned AUD_CLASSES = 7;
inline constexpr uint8_t AUD_REFUSED = 0xFF;
inline constexpr uint32_t AUD_ST_REFUSED = 0x10000;
inline constexpr uint32_t AUD_ST_RECV_FAIL = 0x20000;
inline constexpr PRI AUD_TASK_PRI = 64;
inline constexpr uint32_t AUD_CMDQ_ENTRIES = 64;

// The kernel objects of one task (-1: none).
struct aud_task_ids_t {
  int16_t task;
  int16_t cmd_q;
  int16_t msg_pool;
  int16_t mutex;
  int16_t frame_q;
  int16_t frame_pool;
  int16_t spare_q;
  int16_t flow_mark;
};

using aud_handler_t = void (*)();

// One class's transition table: T[state][event] (a one-column table is indexed state + event).
struct aud_class_table_t {
  const uint8_t* next;  // null: the class leaves the state as it is
  uint8_t events;
};

// A task's state machine: its tables, its handlers H[state][next] and its static codes (the
// codes of its interrupt-level senders, never taken from its pool).
struct aud_task_def_t {
  const char* name;
  uint8_t number;
  uint8_t states;
  aud_class_table_t cls[AUD_CLASSES];
  const aud_handler_t* handlers;  // states x states
  const uint16_t* static_codes;
  uint8_t static_count;
};

// The head of every task's state record.
struct aud_sm_t {
  uint8_t state;
  uint8_t next;
};

// What one pass of a task's loop works on.
struct aud_task_run_t {
  const aud_task_def_t* def;
  aud_sm_t* sm;
  const aud_task_ids_t* ids;
  uint32_t* status;
  // The task's own variations (each may be null): whether the message is looked up at all, a
  // step between the lookup and the handler, and a step after it either way.
  bool (*gate)();
  void (*before)(const audio_msg_t* msg);
  void (*after)(const audio_msg_t* msg);
  // The message being handled (handlers read their parameters from it).
  const audio_msg_t* msg;
};

// The control calls' polls: 0 as soon as `ok` holds, checked before each of `steps` waits of
// `step_ms` and once after them; else 1.
template <class Pred>
int aud_poll(uint32_t step_ms, uint32_t steps, Pred ok) {
  for (uint32_t i = 0; i < steps; ++i) {
    if (ok()) return 0;
    dly_tsk(step_ms);
  }
  return ok() ? 0 : 1;
}

int aud_send_msg(int16_t queue, int16_t pool, uint16_t code, uint32_t param1, uint32_t param2);
int aud_recv_msg(int16_t queue, audio_msg_t** out, void* scratch);

// One pass of a task's loop: receive, look up, handle, release, rotate the ready queue.
void aud_task_step(aud_task_run_t* run);
// The message the running pass handles (for handlers).
const audio_msg_t* aud_current_msg();
// Whether a message is one of the interrupt-level senders' slots (never returned to a pool).
bool aud_is_static_msg(const audio_msg_t* msg);

// Interrupt-level senders: fill a slot of their own and post it without waiting; the pool is not
// used; a full queue loses the message. Always 0.
int aud_isend_adec_tick(int16_t queue, int16_t pool, uint16_t code, uint32_t param1,
                        uint32_t param2);
int aud_isend_aenc_tick(int16_t queue, int16_t pool, uint16_t code, uint32_t param1,
                        uint32_t param2);
int aud_isend_tick(int16_t queue, int16_t pool, uint16_t code, uint32_t param1, uint32_t param2);
int aud_isend_ain(int16_t queue, int16_t pool, uint16_t code, uint32_t param1, uint32_t param2);
int aud_isend_aout(int16_t queue, int16_t pool, uint16_t code, uint32_t param1, uint32_t param2);
int aud_isend_ext(int16_t queue, int16_t pool, uint16_t code, uint32_t param1, uint32_t param2);
int aud_isend_task8(int16_t queue, int16_t pool, uint16_t code, uint32_t param1, uint32_t param2);

// ---- audio clock objects ----
struct audio_clk_obj_t;
using audio_clk_cb_t = void (*)(VP_INT obj);
struct audio_clk_obj_t {
  int16_t pool;
  int16_t cyc;
  uint32_t period_ms;
  audio_clk_cb_t callback;
  ER (*stop)(audio_clk_obj_t*);
  ER (*start)(audio_clk_obj_t*);
  uint32_t tick;
  uint32_t last;
  uint32_t watch;
  void* block;  // the pool block the object lies in (a pool block alone is not aligned for it)
};

inline constexpr unsigned AUD_CLK_OBJS = 6;
ER create_audio_clk_obj(int16_t pool, uint32_t period_ms, audio_clk_cb_t cb, audio_clk_obj_t** out);
ER delete_audio_clk_obj(audio_clk_obj_t* obj);
ER audio_clk_start(audio_clk_obj_t* obj);
ER audio_clk_stop(audio_clk_obj_t* obj);
// The six objects: 0 if all were created, else the number of failures.
int aud_create_clk_objs();
audio_clk_obj_t* aud_clk_obj(unsigned n);
void aud_clk_out_cb(VP_INT obj);
void aud_clk_in_cb(VP_INT obj);
void aud_clk_ain_tick_cb(VP_INT obj);
void aud_clk_aout_tick_cb(VP_INT obj);
void aud_clk_beep_cb(VP_INT obj);
void aud_clk_ext_cb(VP_INT obj);
// Flag switches: tick and watch of object n (object 4 has no watch).
void aud_clk_tick_on(unsigned n);
void aud_clk_tick_off(unsigned n);
void aud_clk_watch_on(unsigned n);
void aud_clk_watch_off(unsigned n);
