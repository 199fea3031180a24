// The mux manager: up to eight marked mux contexts in run order, and the task "Recorder Mux
// Manager" that offers every message (the recorders' requests, the DSP's frame notices) to the
// handler of each context's recorder, pass after pass while a context asks again, gives frames
// back after each pass and finishes the contexts that stopped. Lock order: the request mutex,
// then the context mutex; the context mutex is given back around each handler call.
#include <algorithm>
#include <array>
#include <cstring>

#include "mqueue.h"
#include "mw/format.h"
#include "mw/recorder.h"
#include "printk.h"
#include "rec_priv.h"
#include "system.h"

namespace {

constexpr const char* SRC = "mw/recorder/mmgr.cpp";
#define MMGR_FAIL() rec::fail(SRC, __LINE__)

constexpr PRI MMGR_CREATE_PRI = 100;
constexpr PRI MMGR_RUN_PRI = 81;
constexpr int MMGR_QUEUE_LEN = 128;
constexpr size_t MMGR_STACK = 16384;
constexpr int MMGR_REQUESTS = 8;
constexpr int MMGR_FINISH_TRIES = 7;

struct mark_slot {
  uint8_t in_use;
  uint8_t rec_id;
  uint8_t instance;
  uint8_t spare;
  mmgr_context* ctx;
};

struct MMGR_STATE {
  uint8_t stack[MMGR_STACK];  // kept as the task's stack area
  int16_t task;
  int16_t queue;
  int16_t ctx_flag;
  int16_t ctx_mutex;
  std::array<mark_slot, MMGR_MARKS> marks;
  int16_t gate_flag;
  int16_t req_mutex;
};
MMGR_STATE mm;
FW_BSS(mm);

// The run list, in marking order.
struct RunList {
  int32_t count;
  std::array<mark_slot*, MMGR_MARKS> slot;
};
RunList run;
FW_BSS(run);

std::array<mmgr_request, MMGR_REQUESTS> requests;
FW_BSS(requests);

// The mode word (1 at start): 1 lets the task start at once, 0 makes it wait for mmgr_start.
// Kept inverted so that it starts as 1 with the cleared data; the state's clearing keeps it.
uint32_t mode_off;
FW_BSS(mode_off);

void (*release_op)();
FW_BSS(release_op);

using Again = std::array<uint8_t, MMGR_MARKS>;

int32_t slot_number(const mark_slot* s) { return static_cast<int32_t>(s - mm.marks.data()); }

ER lock_ctx() { return loc_mtx(mm.ctx_mutex); }
void unlock_ctx() { unl_mtx(mm.ctx_mutex); }

// Both mutexes in their order for a request or a cycle; false (with the line) when one cannot be
// taken, nothing held then.
bool lock_both() {
  if (loc_mtx(mm.req_mutex) != E_OK) {
    MMGR_FAIL();
    return false;
  }
  if (lock_ctx() != E_OK) {
    MMGR_FAIL();
    unl_mtx(mm.req_mutex);
    return false;
  }
  return true;
}
void unlock_both() {
  unlock_ctx();
  unl_mtx(mm.req_mutex);
}

int32_t handler_of(const mark_slot& s, uint32_t word, uint32_t p1, uint32_t p2) {
  const MW_RECORDER_DESC* d = s.rec_id < MW_RECORDER_MAX ? mw_ctx.recorders[s.rec_id] : nullptr;
  return d && d->mux_msg ? d->mux_msg(word, p1, slot_number(&s), p2) : 0;
}

// The secondary stream of a dual-stream movie splits at its next key frame with its primary.
void split_secondaries() {
  for (int32_t i = 0; i < run.count; ++i) {
    mmgr_context* c = run.slot[static_cast<size_t>(i)]->ctx;
    if (c && c->type == MMGR_TYPE_MOVIE && c->status_kind == 1 && c->role == 2 && c->media)
      c->media->movie.frame_limit = 0;
  }
}

// One pass over the run list; whether some context asked to run again.
bool process_contexts(uint32_t word, uint32_t p1, uint32_t p2, Again& again) {
  bool posted = false, more = false, picture_ran = false;
  for (int32_t i = 0; i < run.count; ++i) {
    const auto k = static_cast<size_t>(i);
    if (!again[k]) continue;
    again[k] = 0;
    mark_slot* s = run.slot[k];
    mmgr_context* c = s->ctx;
    if (!c || (c->state & MMGR_CTX_FINISHING)) continue;
    if (c->type == MMGR_TYPE_PICTURE) {
      if (picture_ran) continue;
      picture_ran = true;
    }
    unlock_ctx();
    const int32_t rc = handler_of(*s, word, p1, p2);
    if (lock_ctx() != E_OK) MMGR_FAIL();
    if (rc & MMGR_RES_ERROR) {
      printk("!!! MMGR TASK: Error %x detected on context %x", static_cast<unsigned>(rc),
             static_cast<unsigned>(i));
      if (!posted) {
        mw_post_event(MMGR_EV_ERROR);
        mw_post_event(MMGR_EV_REC_ERROR);
        posted = true;
      }
    } else if (rc & MMGR_RES_AGAIN) {
      // The handler may have unmarked its context meanwhile: read it only while still marked.
      if (rc == MMGR_RES_SPLIT && s->in_use && s->ctx == c && c->type == MMGR_TYPE_MOVIE &&
          c->status_kind == 1 && c->role == 1)
        split_secondaries();
      again[k] = 1;
      more = true;
    }
  }
  return more;
}

// Finishes every finishing context that holds no frame; -2 while one still does.
int32_t finish_check() {
  int32_t rc = 0;
  std::array<mark_slot*, MMGR_MARKS> list{};
  const int32_t n = run.count;
  std::copy_n(run.slot.begin(), n, list.begin());
  for (int32_t i = 0; i < n; ++i) {
    mark_slot* s = list[static_cast<size_t>(i)];
    mmgr_context* c = s->ctx;
    if (!s->in_use || !c || !(c->state & MMGR_CTX_FINISHING)) continue;
    if (c->unreleased) {
      rc = -2;
      continue;
    }
    const uint8_t state = c->state;
    if (recorder_mmgr_set_flags(1, static_cast<uint32_t>(slot_number(s))) < 0 || !c->finish ||
        c->finish(c) < 0) {
      MMGR_FAIL();
      rc = -1;
      continue;
    }
    if (state == MMGR_CTX_ENDED) mw_post_event(MMGR_EV_CTX_DONE);
  }
  return rc;
}

int32_t finish_contexts(bool stop) {
  int32_t rc = finish_check();
  if (rc != -2) return rc;
  const int tries = stop ? MMGR_FINISH_TRIES : 1;
  for (int k = 0; k < tries; ++k) {
    mmgr_release_frames();
    rc = finish_check();
    if (rc != -2) return rc;
  }
  return stop ? -2 : 0;
}

// A request carried out in the caller's task: one pass, then the finish; both mutexes held.
int32_t run_request(uint32_t word, uint32_t p1, uint32_t p2) {
  Again again;
  again.fill(1);
  process_contexts(word, p1, p2, again);
  return finish_contexts(false) == 0 ? 0 : -1;
}

int32_t send(uint32_t word, uint32_t p1, uint32_t p2) {
  return snd_mqueue(mm.queue, word, p1, p2) < 0 ? -1 : 0;
}

void mmgr_task(VP_INT) {
  chg_pri(TSK_SELF, MMGR_RUN_PRI);
  printk("Recorder Mux Manager ready, mbxid = %d", mm.queue);
  FLGPTN got = 0;
  const ER er = wai_flg(mm.gate_flag, 1, TWF_ANDW, &got);
  if (er != E_OK) printk("%s Fatal Error(%d)!!", "mmgr", static_cast<int>(er));
  for (;;) {
    uint32_t word = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(mm.queue, &word, &p1, &p2) < 0) {
      MMGR_FAIL();
      dly_tsk(10);
      continue;
    }
    if (!lock_both()) continue;
    Again again;
    again.fill(1);
    bool more = false;
    do {
      more = process_contexts(word, p1, p2, again);
      mmgr_release_frames();
    } while (more);
    if (finish_contexts(word == MMGR_MSG_STOP_ALL) < 0) MMGR_FAIL();
    unlock_both();
    if (word == MMGR_MSG_EXIT) break;
  }
  ext_tsk();
}

bool is_run_word(uint32_t w) {
  switch (w) {
    case MMGR_MSG_MOVIE_START:
    case MMGR_MSG_MOVIE_RESUME:
    case MMGR_MSG_MOVIE_PAUSE:
    case MMGR_MSG_MOVIE_16:
    case MMGR_MSG_STILL_STOP:
    case MMGR_MSG_PIV_ABORT:
    case MMGR_MSG_31:
    case MMGR_MSG_31 + 1:
    case MMGR_MSG_33: return true;
    default: return false;
  }
}

void undo_init() {
  if (mm.req_mutex > 0) del_mtx(mm.req_mutex);
  if (mm.gate_flag > 0) del_flg(mm.gate_flag);
  if (mm.ctx_flag > 0) del_flg(mm.ctx_flag);
  if (mm.queue > 0) del_mqueue(mm.queue);
  if (mm.ctx_mutex > 0) del_mtx(mm.ctx_mutex);
  mm = MMGR_STATE{};
}

}  // namespace

int32_t mmgr_init() {
  std::memset(&mm, 0, sizeof mm);
  run = RunList{};
  requests = {};
  const T_CMTX cmtx{};
  const T_CFLG ctx_flag{TA_WMUL, 0xFFFF};
  const T_CFLG gate{TA_WMUL, mode_off ? 0u : 1u};
  const auto made = [](ER_ID id, int16_t& into) {
    if (id > 0) into = static_cast<int16_t>(id);
    return id > 0;
  };
  bool ok = made(acre_mtx(&cmtx), mm.ctx_mutex) && made(acre_mqueue(MMGR_QUEUE_LEN), mm.queue) &&
            made(acre_flg(&ctx_flag), mm.ctx_flag) && made(acre_flg(&gate), mm.gate_flag) &&
            made(acre_mtx(&cmtx), mm.req_mutex);
  if (ok) {
    const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, mmgr_task, MMGR_CREATE_PRI, sizeof mm.stack, mm.stack};
    ok = made(acre_tsk(&ctsk), mm.task);
    if (ok) set_tsk_name(mm.task, "Recorder Mux Manager");
  }
  if (!ok) {
    undo_init();
    MMGR_FAIL();
    mw_post_event(MMGR_EV_REC_ERROR);
    return -1;
  }
  return 0;
}

int32_t mmgr_queue() { return mm.queue; }

int32_t mmgr_start() { return set_flg(mm.gate_flag, 1) == E_OK ? 0 : -1; }

int32_t mw_mmgr_set_mode(uint32_t mode) {
  if (mode > 1) {
    printk("%s(%u) : no such mode.", "mw_mmgr_set_mode", mode);
    return -1;
  }
  mode_off = mode ? 0 : 1;
  return 0;
}

int32_t mw_mmgr_mark(uint32_t rec_id, uint32_t instance, mmgr_context* ctx) {
  for (int32_t n = 0; n < MMGR_MARKS; ++n) {
    mark_slot& s = mm.marks[static_cast<size_t>(n)];
    if (s.in_use) continue;
    s = mark_slot{1, static_cast<uint8_t>(rec_id), static_cast<uint8_t>(instance), 0, ctx};
    run.slot[static_cast<size_t>(run.count++)] = &s;
    if (recorder_mmgr_clr_flags(1, static_cast<uint32_t>(n)) < 0) return -1;
    return n;
  }
  printk("%s(%u): too many instances", "mw_mmgr_mark", rec_id);
  mw_post_event(MMGR_EV_REC_ERROR);
  return -1;
}

int32_t mw_mmgr_unmark(int32_t slot) {
  int32_t at = -1;
  for (int32_t i = 0; i < run.count; ++i)
    if (slot_number(run.slot[static_cast<size_t>(i)]) == slot) at = i;
  if (at < 0) {
    printk("%s(%u): not found", "mw_mmgr_unmark", static_cast<unsigned>(slot));
    mw_post_event(MMGR_EV_REC_ERROR);
    return -1;
  }
  mark_slot& s = mm.marks[static_cast<size_t>(slot)];
  s.in_use = 0;
  s.spare = 0;
  s.ctx = nullptr;
  for (int32_t i = at; i + 1 < run.count; ++i)
    run.slot[static_cast<size_t>(i)] = run.slot[static_cast<size_t>(i + 1)];
  run.slot[static_cast<size_t>(--run.count)] = nullptr;
  return 0;
}

int32_t mmgr_lock() { return lock_ctx() == E_OK ? 0 : -1; }
int32_t mmgr_unlock() { return unl_mtx(mm.ctx_mutex) == E_OK ? 0 : -1; }

// Queued words are sent with no mutex held: a sender waiting for room in a full queue must not
// hold what the task needs to empty it.
int32_t mmgr_post(uint32_t word) {
  if (word == MMGR_MSG_MOVIE_STOP || word == MMGR_MSG_34) return send(word, 0, 0);
  if (word == MMGR_MSG_STILL_KIND || word == MMGR_MSG_PIV_KIND || word == MMGR_MSG_MJPEG_KIND)
    return 0;
  if (!is_run_word(word)) return -1;
  if (!lock_both()) return -1;
  const int32_t rc = run_request(word, 0, 0);
  unlock_both();
  return rc;
}

int32_t mmgr_func_impl(uint32_t id, uint32_t op, uint32_t a, uint32_t b) {
  if (id == ~0u) return send(op, a, b);
  if (op == 1) return send(MMGR_MSG_START_ONE, id, a);
  if (op > 5) {
    printk("%s(%x, %x, %x, %x) not supported!!", "mmgr_func_impl", id, op, a, b);
    return -1;
  }
  if (!lock_both()) return -1;
  int32_t rc = 0;
  switch (op) {
    case 0: rc = run_request(MMGR_MSG_SWITCH_STREAM, id, a); break;
    case 2:
    case 5: {
      uint32_t n = 0;
      while (n < MMGR_REQUESTS && requests[n].in_use) ++n;
      if (n == MMGR_REQUESTS) {
        MMGR_FAIL();
        rc = -1;
        break;
      }
      requests[n] = mmgr_request{a, b, static_cast<uint8_t>(op == 2 ? 1 : 0), 1};
      rc = run_request(MMGR_MSG_SWITCH_FORMAT, id, n);
      break;
    }
    case 3: rc = run_request(MMGR_MSG_SET_INTERVAL, id, a); break;
    case 4: rc = run_request(MMGR_MSG_SET_SPLIT_TIME, id, a); break;
    default: break;
  }
  unlock_both();
  if (rc != 0) MMGR_FAIL();
  return rc;
}

int32_t mmgr_stop_all() {
  int32_t rc = send(MMGR_MSG_STOP_ALL, 0, 0);
  const TMO tmo = static_cast<TMO>(mw_rec_fw_state().mux_wait_ms);
  for (uint32_t n = 0; n < MMGR_MARKS; ++n) {
    if (recorder_mmgr_wait_flags(1, tmo, n) < 0) rc = -1;
    if (recorder_mmgr_set_flags(1, n) < 0) rc = -1;
  }
  return rc;
}

void mmgr_set_release_op(void (*op)()) { release_op = op; }

void mmgr_release_frames() {
  if (release_op) release_op();
}

mmgr_request* mmgr_request_slot(uint32_t n) { return n < MMGR_REQUESTS ? &requests[n] : nullptr; }

int32_t mmgr_run_list(mmgr_context** out, int32_t cap) {
  for (int32_t i = 0; i < run.count && i < cap; ++i) out[i] = run.slot[static_cast<size_t>(i)]->ctx;
  return run.count;
}

// ---- the context flag ----

int32_t recorder_mmgr_set_flags(uint32_t value, uint32_t shift) {
  if (set_flg(mm.ctx_flag, value << shift) != E_OK) {
    MMGR_FAIL();
    return -1;
  }
  return 0;
}

int32_t recorder_mmgr_clr_flags(uint32_t value, uint32_t shift) {
  if (clr_flg(mm.ctx_flag, ~(value << shift)) != E_OK) {
    MMGR_FAIL();
    return -1;
  }
  return 0;
}

int32_t recorder_mmgr_test_flags(uint32_t value, uint32_t shift) {
  T_RFLG r{};
  if (ref_flg(mm.ctx_flag, &r) != E_OK) {
    MMGR_FAIL();
    return -1;
  }
  const FLGPTN want = value << shift;
  return (r.flgptn & want) == want ? 0 : -1;
}

int32_t recorder_mmgr_poll_flags(uint32_t value, uint32_t shift) {
  const FLGPTN want = value << shift;
  for (;;) {
    T_RFLG r{};
    if (ref_flg(mm.ctx_flag, &r) != E_OK) {
      MMGR_FAIL();
      return -1;
    }
    if ((r.flgptn & want) == want) return 0;
    dly_tsk(1);
  }
}

int32_t recorder_mmgr_wait_flags(uint32_t value, TMO timeout, uint32_t shift) {
  const FLGPTN want = value << shift;
  FLGPTN got = 0;
  const ER er = twai_flg(mm.ctx_flag, want, TWF_ANDW, &got, timeout);
  if (er == E_TMOUT) {
    printk("%s(0x%08x, %d, %u) : timeout waiting", "recorder_mmgr_wait_flags", value,
           static_cast<int>(timeout), shift);
  } else if (er != E_OK) {
    MMGR_FAIL();
  }
  clr_flg(mm.ctx_flag, ~want);
  return er == E_OK ? 0 : -1;
}
