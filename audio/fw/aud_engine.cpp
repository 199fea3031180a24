// The audio tasks' messages and loop, the interrupt-level senders and the audio clock objects.
#include "audio/aud_engine.h"

#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "hport.h"
#include "printk.h"
#include "system.h"

namespace {

// The interrupt-level senders' slots. A playback block's notice has one slot per ring index, so
// that blocks finished within one poll keep each their own index until their task takes them.
enum Slot : unsigned {
  ADEC_TICK, AENC_TICK, TICK, EXT_TICK, AIN_A, AIN_B, AOUT_A, AOUT_B, EXT_A, EXT_B, T8_A, T8_B,
  // The block slots follow the twelve named ones, so with 16 descriptors ring index 3 uses slot 12
  // + 3 = 15 and SLOTS is 28.
  AOUT_BLOCK, SLOTS = AOUT_BLOCK + AUD_RING_DESCS
};

struct EngineState {
  audio_msg_t slots[SLOTS];
  const audio_msg_t* current;
  audio_clk_obj_t* clk[AUD_CLK_OBJS];
};
EngineState eng;
FW_BSS(eng);

// The queue carries the slot's address, not a copy. A second send through the same slot before the
// task reads the first overwrites it, and both queue entries then show the newer contents.
int isend(Slot s, int16_t queue, uint16_t code, uint32_t p1, uint32_t p2) {
  audio_msg_t& m = eng.slots[s];
  m = audio_msg_t{code, p1, p2};
  ipsnd_dtq(queue, reinterpret_cast<VP_INT>(&m));
  return 0;
}

const aud_task_ids_t& ids(unsigned task) { return *aud_task_ids(task); }
constexpr unsigned T_ADEC = 0, T_AENC = 1, T_AIN = 2, T_AOUT = 3, T_EXT = 4;

// The watch step of a ring: one message per block finished since the last poll, then the stop.
// Returns the stopped flag.
template <class Post>
bool watch_ring(audio_clk_obj_t* o, uint32_t finished, uint32_t index, uint32_t stopped, Post post) {
  // A ring started afresh counts from 0 again: its blocks are new, not four thousand million.
  if (finished < o->last) o->last = 0;
  // The index is the descriptor after the last finished one, so the new blocks lie just behind it.
  // With last 5, finished 7, index 1 and 16 descriptors, n is 2 and the posts are 15, then 0.
  // Adding the ring size first keeps the sum from going below zero across the wrap.
  const uint32_t n = finished - o->last;
  for (uint32_t k = 0; k < n; ++k) post((index + AUD_RING_DESCS - n + k) % AUD_RING_DESCS);
  o->last = finished;
  return stopped != 0;
}

void empty_cb(VP_INT) {}

// Starting also turns the tick on, but only once the kernel has accepted the start; watch and last
// stay as they were.
ER clk_start(audio_clk_obj_t* o) {
  const ER er = sta_cyc(o->cyc);
  if (er == E_OK) o->tick = 1;
  return er;
}
ER clk_stop(audio_clk_obj_t* o) {
  const ER er = stp_cyc(o->cyc);
  if (er == E_OK) o->tick = 0;
  return er;
}

}  // namespace

// For task level, where a pool block can be taken. Once posted, the block belongs to the receiving
// task, which releases it in aud_task_step.
int aud_send_msg(int16_t queue, int16_t pool, uint16_t code, uint32_t param1, uint32_t param2) {
  VP blk = nullptr;
  if (pget_mpl(pool, sizeof(audio_msg_t), &blk) != E_OK) {
    printk("Send Audio message Error");
    return -1;
  }
  auto* m = static_cast<audio_msg_t*>(blk);
  *m = audio_msg_t{code, param1, param2};
  if (snd_dtq(queue, reinterpret_cast<VP_INT>(m)) != E_OK) {
    // Not posted: the block goes back rather than being lost.
    rel_mpl(pool, blk);
    printk("Send Audio message Error");
    return -1;
  }
  return 0;
}

// Waits until a message arrives. On failure *out is left untouched.
int aud_recv_msg(int16_t queue, audio_msg_t** out, void*) {
  VP_INT w = 0;
  if (rcv_dtq(queue, &w) != E_OK) return -1;
  *out = reinterpret_cast<audio_msg_t*>(w);
  return 0;
}

// Tells by address alone whether a message lies in the slot array, and so must not be released to
// a pool.
bool aud_is_static_msg(const audio_msg_t* msg) {
  return msg >= &eng.slots[0] && msg < &eng.slots[SLOTS];
}

const audio_msg_t* aud_current_msg() { return eng.current; }

// Handles one message per call: the class table picks the next state, and the pair of old and new
// state picks the handler. A message the gate turns away changes no state but still reaches the
// after hook and the release.
void aud_task_step(aud_task_run_t* run) {
  const aud_task_def_t& d = *run->def;
  audio_msg_t* m = nullptr;
  if (aud_recv_msg(run->ids->cmd_q, &m, nullptr) != 0) {
    *run->status |= AUD_ST_RECV_FAIL;
    rot_rdq(AUD_TASK_PRI);
    return;
  }
  // Code 0x5401 gives class 5, event 1. Bits 8 to 11 play no part here, so 0x5301 decodes to the
  // same pair.
  const unsigned cls = (m->code >> 12) & 0xF, ev = m->code & 0xFF;
  if (!run->gate || run->gate()) {
    const uint8_t state = run->sm->state;
    uint8_t next = state;
    // A class without a table keeps the state, so the handler for staying in that state runs.
    if (cls < AUD_CLASSES && d.cls[cls].next) {
      // A one-event table is a plain list indexed by state plus event. Otherwise each state has a
      // row: with 3 events, state 2 and event 1 read entry 7.
      const aud_class_table_t& t = d.cls[cls];
      // An event outside its table is refused like a refused one.
      if (t.events == 1) next = state + ev < d.states ? t.next[state + ev] : AUD_REFUSED;
      else next = ev < t.events ? t.next[state * t.events + ev] : AUD_REFUSED;
    }
    // Both state bounds must hold before the handler table is indexed, as it has states × states
    // entries.
    if (next == AUD_REFUSED || next >= d.states || state >= d.states) {
      *run->status |= AUD_ST_REFUSED;
    } else {
      // The state is copied from sm->next only after the handler returns, so a handler can still
      // redirect the transition by changing it.
      run->sm->next = next;
      run->msg = m;
      eng.current = m;
      if (run->before) run->before(m);
      // Rows are the old state, columns the new one: with 4 states, going from 1 to 2 calls entry
      // 6. Handlers take no argument and find the message through run->msg or aud_current_msg.
      d.handlers[state * d.states + next]();
      run->sm->state = run->sm->next;
      eng.current = nullptr;
    }
  }
  // Must come before the release, since the hook reads the message.
  if (run->after) run->after(m);
  // The slots of the interrupt-level senders are theirs; every other block (one a task posted
  // itself included) goes back to the pool it came from.
  if (!aud_is_static_msg(m)) rel_mpl(run->ids->msg_pool, m);
  rot_rdq(AUD_TASK_PRI);
}

int aud_isend_adec_tick(int16_t q, int16_t, uint16_t c, uint32_t p1, uint32_t p2) { return isend(ADEC_TICK, q, c, p1, p2); }
int aud_isend_aenc_tick(int16_t q, int16_t, uint16_t c, uint32_t p1, uint32_t p2) { return isend(AENC_TICK, q, c, p1, p2); }
// The external codec's tick carries the receiver's status words: a slot of its own, so that a
// tick of another task posted in the same period cannot overwrite them.
int aud_isend_tick(int16_t q, int16_t, uint16_t c, uint32_t p1, uint32_t p2) {
  return isend(c == 0x6700 ? EXT_TICK : TICK, q, c, p1, p2);
}
// The stop notice 0x5301 has its own slot, so it cannot overwrite a block notice still waiting in
// the queue.
int aud_isend_ain(int16_t q, int16_t, uint16_t c, uint32_t p1, uint32_t p2) {
  return isend(c == 0x5301 ? AIN_B : AIN_A, q, c, p1, p2);
}
int aud_isend_aout(int16_t q, int16_t, uint16_t c, uint32_t p1, uint32_t p2) {
  if (c == 0x5400) return isend(static_cast<Slot>(AOUT_BLOCK + p1 % AUD_RING_DESCS), q, c, p1, p2);
  return isend(c == 0x5401 ? AOUT_B : AOUT_A, q, c, p1, p2);
}
int aud_isend_ext(int16_t q, int16_t, uint16_t c, uint32_t p1, uint32_t p2) {
  return isend(c == 0x5401 || c == 0x5301 || c == 0x5701 ? EXT_B : EXT_A, q, c, p1, p2);
}
int aud_isend_task8(int16_t q, int16_t, uint16_t c, uint32_t p1, uint32_t p2) {
  return isend(c == 0x5801 ? T8_B : T8_A, q, c, p1, p2);
}

// ---- clock objects ----

ER create_audio_clk_obj(int16_t pool, uint32_t period_ms, audio_clk_cb_t cb, audio_clk_obj_t** out) {
  VP blk = nullptr;
  constexpr size_t A = alignof(audio_clk_obj_t);
  if (get_mpl(pool, sizeof(audio_clk_obj_t) + A, &blk) != E_OK) {
    printk("create_audio_clk_obj:: Can not allocate memory");
    return -1;
  }
  // Rounds up to the alignment, within the A spare bytes requested: with A = 8, a block at 0x1004
  // gives an object at 0x1008. The original address is kept in the object for the release.
  auto* o = reinterpret_cast<audio_clk_obj_t*>((reinterpret_cast<uintptr_t>(blk) + A - 1) & ~(A - 1));
  *o = audio_clk_obj_t{pool, 0, period_ms, cb, clk_stop, clk_start, 0, 0, 0, blk};
  // The object's address becomes the callback's argument. Attribute 0 creates the handler stopped,
  // so it cannot run before cyc is filled in and start is called.
  const T_CCYC ccyc{0, reinterpret_cast<VP_INT>(o), cb ? cb : empty_cb, period_ms, 0};
  const ER_ID id = acre_cyc(&ccyc);
  if (id <= 0) {
    // No handler: the object's memory goes back at once.
    rel_mpl(pool, blk);
    *out = nullptr;
    return id;
  }
  o->cyc = static_cast<int16_t>(id);
  *out = o;
  o->start(o);
  return E_OK;
}

ER audio_clk_start(audio_clk_obj_t* obj) { return obj->start(obj); }
ER audio_clk_stop(audio_clk_obj_t* obj) { return obj->stop(obj); }

ER delete_audio_clk_obj(audio_clk_obj_t* obj) {
  ER er = obj->stop(obj);
  if (er == E_OK) er = del_cyc(obj->cyc);
  // The pool needs the address it handed out, which may lie below obj. The object is gone after
  // this.
  if (rel_mpl(obj->pool, obj->block) != E_OK) {
    printk("delete_audio_clk_obj:: Can not free memory");
    return -1;
  }
  return er;
}

int aud_create_clk_objs() {
  struct Obj {
    uint32_t period;
    audio_clk_cb_t cb;
  };
  // The position here is the number aud_clk_obj takes; periods are in milliseconds.
  static constexpr Obj OBJS[AUD_CLK_OBJS] = {{10, aud_clk_out_cb},       {10, aud_clk_in_cb},
                                             {200, aud_clk_ain_tick_cb}, {200, aud_clk_aout_tick_cb},
                                             {400, aud_clk_beep_cb},     {10, aud_clk_ext_cb}};
  int failed = 0;
  for (unsigned i = 0; i < AUD_CLK_OBJS; ++i)
    if (create_audio_clk_obj(aud_ctx()->heap_id, OBJS[i].period, OBJS[i].cb, &eng.clk[i]) != E_OK)
      ++failed;
  if (failed) {
    printk("Create audio clock objects fail!");
    return failed;
  }
  // Creation left the ticks on. The cyclic handlers keep running, but send no tick until
  // aud_clk_tick_on.
  for (audio_clk_obj_t* o : eng.clk) o->tick = 0;
  return 0;
}

audio_clk_obj_t* aud_clk_obj(unsigned n) { return n < AUD_CLK_OBJS ? eng.clk[n] : nullptr; }

void aud_clk_tick_on(unsigned n) {
  if (audio_clk_obj_t* o = aud_clk_obj(n)) o->tick = 1;
}
void aud_clk_tick_off(unsigned n) {
  if (audio_clk_obj_t* o = aud_clk_obj(n)) o->tick = 0;
}
void aud_clk_watch_on(unsigned n) {
  // Object 4 is left out because its callback looks only at tick.
  if (audio_clk_obj_t* o = aud_clk_obj(n); o && n != 4) o->watch = 1;
}
void aud_clk_watch_off(unsigned n) {
  if (audio_clk_obj_t* o = aud_clk_obj(n); o && n != 4) {
    o->watch = 0;
    // The next watch then counts from the beginning of a ring.
    o->last = 0;
  }
}

void aud_clk_out_cb(VP_INT obj) {
  auto* o = reinterpret_cast<audio_clk_obj_t*>(obj);
  const aud_task_ids_t& out = ids(T_AOUT);
  if (o->tick) aud_isend_adec_tick(ids(T_ADEC).cmd_q, ids(T_ADEC).msg_pool, 0x6000, 0, 0);
  if (!o->watch) return;
  uint32_t index = 0, stopped = 0, finished = 0;
  aud_dma_ring_status(AUD_RING_PLAYBACK, &index, &stopped, &finished);
  if (!watch_ring(o, finished, index, stopped,
                  [&](uint32_t i) { aud_isend_aout(out.cmd_q, out.msg_pool, 0x5400, i, 0); }))
    return;
  aud_isend_aout(out.cmd_q, out.msg_pool, 0x5401, 0, 0);
  o->watch = 0;
  // Clears the shared stopped flag, so that neither a later watch nor the beep callback takes this
  // stop for a new one.
  aud_dma_ring_ack_stop(AUD_RING_PLAYBACK);
}

void aud_clk_in_cb(VP_INT obj) {
  auto* o = reinterpret_cast<audio_clk_obj_t*>(obj);
  const aud_task_ids_t& in = ids(T_AIN);
  if (o->tick) aud_isend_aenc_tick(ids(T_AENC).cmd_q, ids(T_AENC).msg_pool, 0x6000, 0, 0);
  if (!o->watch) return;
  uint32_t index = 0, stopped = 0, finished = 0;
  aud_dma_ring_status(AUD_RING_CAPTURE, &index, &stopped, &finished);
  // Capture notices carry no index; the number of messages alone tells the task how many blocks
  // finished.
  if (!watch_ring(o, finished, index, stopped,
                  [&](uint32_t) { aud_isend_ain(in.cmd_q, in.msg_pool, 0x5300, 0, 0); }))
    return;
  aud_isend_ain(in.cmd_q, in.msg_pool, 0x5301, 0, 0);
  o->watch = 0;
  aud_dma_ring_ack_stop(AUD_RING_CAPTURE);
}

// Shares a slot with the playback tick, which is harmless because both write the same code and
// zero parameters.
void aud_clk_ain_tick_cb(VP_INT obj) {
  if (reinterpret_cast<audio_clk_obj_t*>(obj)->tick)
    aud_isend_tick(ids(T_AIN).cmd_q, ids(T_AIN).msg_pool, 0x6000, 0, 0);
}

void aud_clk_aout_tick_cb(VP_INT obj) {
  if (reinterpret_cast<audio_clk_obj_t*>(obj)->tick)
    aud_isend_tick(ids(T_AOUT).cmd_q, ids(T_AOUT).msg_pool, 0x6000, 0, 0);
}

void aud_clk_beep_cb(VP_INT obj) {
  auto* o = reinterpret_cast<audio_clk_obj_t*>(obj);
  if (!o->tick) return;
  uint32_t index = 0, stopped = 0, finished = 0;
  aud_dma_ring_status(AUD_RING_PLAYBACK, &index, &stopped, &finished);
  if (!stopped) return;
  aud_isend_aout(ids(T_AOUT).cmd_q, ids(T_AOUT).msg_pool, 0x5402, 0, 0);
  // The tick serves as a one-shot here: one 0x5402 per stop, then silence until it is turned on
  // again.
  o->tick = 0;
  aud_dma_ring_ack_stop(AUD_RING_PLAYBACK);
}

void aud_clk_ext_cb(VP_INT obj) {
  auto* o = reinterpret_cast<audio_clk_obj_t*>(obj);
  const aud_task_ids_t& ext = ids(T_EXT);
  if (o->tick)
    aud_isend_tick(ext.cmd_q, ext.msg_pool, 0x6700, aud_adda_spdif_rx_flags(), aud_adda_spdif_rx_chstat());
  if (!o->watch) return;
  uint32_t count = 0, pos = 0, stopped = 0;
  hport_get_counters(&count, &pos, &stopped);
  if (!watch_ring(o, count, pos, stopped,
                  [&](uint32_t) { aud_isend_ext(ext.cmd_q, ext.msg_pool, 0x5700, 0, 0); }))
    return;
  // The ring has stopped: one notice, and the watch ends (the playback ring is not this one).
  aud_isend_ext(ext.cmd_q, ext.msg_pool, 0x5701, 0, 0);
  o->watch = 0;
}
