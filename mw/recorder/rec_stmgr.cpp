// The state transition manager: one task that carries out every change of a pipe's state and
// every recording notice of the DSP, one message at a time, so that transitions of different
// pipes and the DSP's notices never overlap.
#include <cstring>

#include "dsp/iav_msg.h"
#include "mqueue.h"
#include "mw/recorder.h"
#include "printk.h"
#include "rec_priv.h"
#include "system.h"

namespace {

constexpr PRI STMGR_PRI = 41;
constexpr int STMGR_QUEUE_LEN = 128;
constexpr size_t STMGR_STACK = 0x2000;

struct StmgrState {
  uint8_t stack[STMGR_STACK];  // kept as the task's stack area
  uint32_t ready;
  int16_t task;
  int16_t queue;
};
StmgrState sm;
FW_BSS(sm);

// The target state of each transition word 0xBA001101 to 0xBA001108; any other word asks for
// idle.
constexpr uint8_t TARGET[8] = {
    REC_ST_IDLE, REC_ST_PREVIEW,  REC_ST_MRECORD, REC_ST_STILL_PREP, REC_ST_STILL_CAPTURE, 6,
    9,           REC_ST_PRERECORD};

uint8_t target_of(uint32_t cmd) {
  const uint32_t n = (cmd & ~MW_REC_OPT_MASK) - MW_REC_TO_IDLE;
  return n < 8 ? TARGET[n] : uint8_t{REC_ST_IDLE};
}

void deliver(const RECORDER_PIPE& p, uint32_t msg, uint32_t param) {
  if (p.rec->state_msg) p.rec->state_msg(msg, param, p.instance);
}

void stmgr_task(VP_INT) {
  printk("State transition manager ready, mbx_id = %d", sm.queue);
  sm.ready = 1;
  for (;;) {
    uint32_t msg = 0, param = 0, pipe = 0;
    if (rcv_mqueue(sm.queue, &msg, &param, &pipe) < 0) {
      rec::fail("mw/recorder/rec_stmgr.cpp", __LINE__);
      dly_tsk(10);
      continue;
    }
    if (pipe != 0) {
      // A message for a pipe released meanwhile has nobody to go to.
      if (const RECORDER_PIPE* p = rec::pipe_slot(static_cast<int32_t>(pipe)))
        deliver(*p, msg, param);
      continue;
    }
    for (int n = 1; n < REC_PIPES; ++n) {
      const RECORDER_PIPE* p = rec::pipe_slot(n);
      if (p && p->in_use == 1 && rec::pipe_state(*p) != REC_ST_IDLE) deliver(*p, msg, param);
    }
  }
}

}  // namespace

namespace rec {

int32_t stmgr_init() {
  std::memset(&sm, 0, sizeof sm);
  const int q = acre_mqueue(STMGR_QUEUE_LEN);
  if (q <= 0) return -1;
  sm.queue = static_cast<int16_t>(q);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, stmgr_task, STMGR_PRI, sizeof sm.stack, sm.stack};
  const ER_ID task = acre_tsk(&ctsk);
  if (task <= 0) return -1;
  sm.task = static_cast<int16_t>(task);
  set_tsk_name(task, "Recorder State Transition Manager");
  iav_set_illegal_vsig_id(sm.queue);
  return 0;
}

// Only one pipe may be out of idle: a request for another pipe is refused while one is.
int32_t pipe_transit(uint32_t cmd, int32_t pipe) {
  const RECORDER_PIPE* p = pipe_slot(pipe);
  if (!p) {
    printk("ID unknow pipe");
    return -1;
  }
  for (int n = 1; n < REC_PIPES; ++n) {
    const RECORDER_PIPE* other = pipe_slot(n);
    if (!other || other->in_use != 1) continue;
    if (pipe_state(*other) != REC_ST_IDLE && n != pipe) {
      printk("other recorder pipe is action");
      return -1;
    }
  }
  const uint8_t target = target_of(cmd);
  rec_stmgr_snd_msg(REC_STMGR_TRANSIT, target | (cmd & MW_REC_OPT_MASK),
                    static_cast<uint32_t>(pipe));
  if (!(cmd & MW_REC_OPT_WAIT)) return 0;
  if (p->rec->wait_state) p->rec->wait_state(p->instance, REC_PIPE_TRANSIT_DONE);
  return pipe_state(*p) == target ? 0 : -1;
}

}  // namespace rec

int32_t rec_stmgr_queue() { return sm.queue; }

int32_t rec_stmgr_snd_msg(uint32_t msg, uint32_t param, uint32_t pipe) {
  snd_mqueue(sm.queue, msg, param, pipe);
  return 0;
}
