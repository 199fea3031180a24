// The USB device stack's core (see usb/usb_stack.h).
#include "usb/usb_stack.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "arch/io.h"
#include "arch/memmap.h"
#include "cpu_helpers.h"
#include "intc.h"
#include "irq.h"
#include "printk.h"
#include "stack_priv.h"
#include "system.h"
#include "usb/udc.h"

namespace {

// Runs the device stack around one driver task, which takes controller events from a ring and task
// requests from a queue and dispatches both through one handler table. A transfer is first
// recorded in its pipe's slot, then moved on chunk by chunk by the driver task until completion
// reports it to the caller. A cyclic handler counts time-outs down and a second task ends the
// expired transfers. USBStackInit has to come before USBStackStart, and transfers need the objects
// that USBStackStart creates.
constexpr PRI DRV_TSK_PRI = 35, ALARM_TSK_PRI = 34;
constexpr size_t DRV_TSK_STACK = 2048, ALARM_TSK_STACK = 512;
constexpr uint32_t TIMER_DEFAULT_MS = 30000;
constexpr unsigned RING_SIZE = 1024, QUEUE_SIZE = 32;
// Equal to EVENTS, so an empty take falls just outside the handler table and the driver task's
// range check discards it.
constexpr uint8_t NO_EVENT = 29;
constexpr unsigned EVENTS = 29;

// Requests.
enum : uint8_t {
  // The values index both DONE_BIT and the first ten entries of HANDLERS, so the three have to
  // change together.
  RQ_STOP = 0,
  RQ_SEND = 1,
  RQ_RECV = 2,
  RQ_ABORT = 3,
  RQ_FLUSH = 4,
  RQ_STALL = 5,
  RQ_CLEAR_STALL = 6,
  RQ_WAKEUP = 7,
  RQ_STATUS = 8,
  RQ_INFO = 9
};
// Request completion bits.
constexpr FLGPTN DONE_BIT[10] = {0x20, 0, 0, 0x01, 0x08, 0x10, 0x10, 0x04, 0x02, 0x40};
// Wake-up flag bits.
constexpr FLGPTN WAKE_RING = 1, WAKE_QUEUE = 2;

// Holds one transfer at a time. The semaphore guards taking and releasing the slot; completion
// clears the transfer's fields but keeps num and sem.
struct Pipe {
  uint8_t num;
  uint8_t flags;  // bit 0 busy
  // The transfer.
  uint32_t remaining;
  uint8_t* cur;
  uint16_t status;
  uint16_t options;
  uint32_t timeout;
  uint32_t moved;
  // The notification.
  int16_t flag_id;
  uint32_t ptn;
  // Optional result locations in the caller's memory, which have to stay valid until the transfer
  // completes.
  uint8_t* st_out;
  uint32_t* len_out;
  ID sem;
};

// An active timer whose count is 0 has expired and waits for the alarm task; the period survives a
// stop so that a later start can reuse it.
struct SwTimer {
  uint8_t active;
  uint32_t period;
  uint32_t count;
};

struct OsIds {
  ID drv_tsk, alarm_tsk;
  ID pipe_sem[USB_PIPES];
  ID queue_sem;
  ID wake_flg, alarm_flg, xfer_flg, req_flg;
  ID cyc;
};

struct StackState {
  uint8_t setup[8];
  uint8_t config;
  uint8_t reserved;
  uint8_t alt[3];
  uint16_t flags;
  Pipe pipes[USB_PIPES];
  usb_event_handler handlers[USB_EVENT_SLOTS];
  SwTimer timers[USB_PIPES];
  uint16_t active_timers;
  OsIds os;
  const uint8_t* const* descs;
  bool running;
  bool irq_requested;
};
StackState st;
FW_BSS(st);

struct Request {
  uint8_t code, pipe, nosig;
};
struct Queues {
  uint8_t ring[RING_SIZE];
  uint16_t wr, rd;
  // Equal indexes mean either empty or full, and this flag tells the two apart, so all 1024
  // entries can be used.
  bool ring_full;
  Request req[QUEUE_SIZE];
  uint8_t qwr, qrd, qcount;
  // Operands of the request taken last; the next take_queue that finds an entry overwrites them.
  uint8_t cur_pipe, cur_nosig;
};
Queues q;
FW_BSS(q);

alignas(8) uint8_t drv_stack[DRV_TSK_STACK];
alignas(8) uint8_t alarm_stack[ALARM_TSK_STACK];

// The handler runs synchronously in the caller's task, and a slot without one is skipped.
void raise(unsigned slot, uintptr_t arg) {
  if (slot < USB_EVENT_SLOTS && st.handlers[slot]) st.handlers[slot](arg);
}

bool in_drv_task() {
  ID tid = 0;
  return st.os.drv_tsk > 0 && get_tid(&tid) == E_OK && tid == st.os.drv_tsk;
}

// ---- the request queue ----
// A poster outside the driver task waits for a free entry; the driver task never waits, and a
// request of its own that finds the queue full is dropped (it answers false).
bool post_request(uint8_t code, uint8_t pipe, bool nosig) {
  const bool self = in_drv_task();
  if (wai_sem(st.os.queue_sem) != E_OK) return false;
  while (q.qcount == QUEUE_SIZE) {
    // The semaphore is given back before sleeping: the driver task, which empties the queue, would
    // otherwise block on it when posting a request of its own.
    sig_sem(st.os.queue_sem);
    if (self) return false;
    dly_tsk(1);
    if (wai_sem(st.os.queue_sem) != E_OK) return false;
  }
  q.req[q.qwr] = Request{code, pipe, static_cast<uint8_t>(nosig ? 1 : 0)};
  // The semaphore only keeps posters apart. take_queue lowers qcount without it, so the count has
  // to change under the CPU lock, after the entry is filled.
  loc_cpu();
  q.qwr = static_cast<uint8_t>((q.qwr + 1) % QUEUE_SIZE);
  ++q.qcount;
  unl_cpu();
  set_flg(st.os.wake_flg, WAKE_QUEUE);
  sig_sem(st.os.queue_sem);
  return true;
}

// Posts a request and, outside the driver task, waits for its completion bit.
void request(uint8_t code, uint8_t pipe) {
  const bool self = in_drv_task();
  if (!post_request(code, pipe, self) || self) return;
  // The code needs a non-zero completion bit; sends and receives have none and go through
  // post_request directly.
  const FLGPTN bit = DONE_BIT[code];
  FLGPTN got = 0;
  // Only this request's bit is cleared: with got 0x22 and bit 0x20, the 0x02 of another waiter
  // stays set.
  if (wai_flg(st.os.req_flg, bit, TWF_ORW, &got) == E_OK) clr_flg(st.os.req_flg, ~(got & bit));
}

void signal_done(uint8_t code) {
  // A request posted without a waiter must not set its bit, which would release the next caller
  // before its own request had run.
  if (!q.cur_nosig && code < 10 && DONE_BIT[code]) set_flg(st.os.req_flg, DONE_BIT[code]);
}

uint8_t take_ring() {
  loc_cpu();
  uint8_t code = NO_EVENT;
  if (q.rd != q.wr || q.ring_full) {
    code = q.ring[q.rd];
    q.rd = static_cast<uint16_t>((q.rd + 1) % RING_SIZE);
    // Taking one entry makes room, so a full ring is no longer full.
    q.ring_full = false;
    st.flags &= static_cast<uint16_t>(~USB_FLAG_QUEUE_FULL);
  }
  unl_cpu();
  return code;
}

uint8_t take_queue() {
  loc_cpu();
  uint8_t code = NO_EVENT;
  if (q.qcount) {
    const Request r = q.req[q.qrd];
    q.qrd = static_cast<uint8_t>((q.qrd + 1) % QUEUE_SIZE);
    --q.qcount;
    code = r.code;
    q.cur_pipe = r.pipe;
    q.cur_nosig = r.nosig;
  }
  unl_cpu();
  return code;
}

// Drops the task requests not yet handled; a poster waiting for one is woken (its request is
// answered as handled), so that nobody waits for a request that will never run.
void drop_requests() {
  for (;;) {
    // take_queue also loads cur_nosig, which signal_done needs. Queued sends and receives vanish
    // without a signal; their pipes are ended by the complete_all that follows a drop.
    const uint8_t code = take_queue();
    if (code == NO_EVENT) break;
    signal_done(code);
  }
}

// ---- transfers ----
void complete(unsigned p, uint8_t status) {
  Pipe& pp = st.pipes[p];
  usb_timer_stop(p);
  wai_sem(pp.sem);
  // Only a busy pipe reports, so completing an idle one or completing twice notifies nobody.
  if (pp.flags & 1) {
    // Status and length are stored before the flag is set, so that a woken waiter finds them
    // filled in.
    if (pp.st_out) *pp.st_out = status;
    if (pp.len_out) *pp.len_out = pp.moved;
    if (pp.flag_id) set_flg(pp.flag_id, pp.ptn);
  }
  pp.remaining = 0;
  pp.cur = nullptr;
  pp.status = pp.options = 0;
  pp.timeout = pp.moved = 0;
  pp.flag_id = 0;
  pp.ptn = 0;
  pp.st_out = nullptr;
  pp.len_out = nullptr;
  pp.flags &= static_cast<uint8_t>(~1u);
  sig_sem(pp.sem);
}

void complete_all(uint8_t status) {
  for (unsigned p = 0; p < USB_PIPES; ++p) complete(p, status);
}

// Only claims and fills the slot; the hardware is started later by tx_progress or rx_progress. A
// busy pipe is refused at once instead of waited for.
int32_t queue_transfer(const USB_TRANSFER_REQ& r) {
  Pipe& pp = st.pipes[r.pipe];
  wai_sem(pp.sem);
  if (pp.flags & 1) {
    sig_sem(pp.sem);
    return USB_ERR_BUSY;
  }
  pp.flag_id = r.flag_id;
  pp.ptn = r.flag_ptn;
  pp.st_out = r.status;
  pp.len_out = r.actual;
  pp.remaining = r.length;
  pp.cur = static_cast<uint8_t*>(r.buffer);
  pp.options = r.options;
  pp.timeout = r.timeout_ms;
  pp.moved = 0;
  pp.flags |= 1;
  pp.status = 1;
  sig_sem(pp.sem);
  if (r.options & USB_OPT_TIMEOUT) usb_timer_start(r.pipe, r.timeout_ms);
  return 0;
}

// The most handed to the controller in one start. With 512-byte packets and no multi-descriptor
// mode, pipe 3 gets 16384 bytes, pipe 7 gets 8192 and the others 512.
uint32_t tx_chunk_max(unsigned p) {
  const uint32_t mps = udc_get_mps(p) ? udc_get_mps(p) : 64;
  switch (p) {
    case 3: return udc_get_multi_desc() ? 0xFFF0 : 32 * mps;
    case 7: return 16 * mps;
    default: return mps;
  }
}

// Serves both the first start and each later transmit event. On pipe 5 with 512-byte packets, 1200
// bytes go out as 512, 512 and 176, and the call after that completes the transfer.
void tx_progress(unsigned p) {
  Pipe& pp = st.pipes[p];
  if (!(pp.flags & 1)) return;
  if (pp.remaining) {
    const uint32_t n = std::min(pp.remaining, tx_chunk_max(p));
    // When the start answers false the position stays, so the next call offers the same chunk
    // again; pipe 7 moves on regardless.
    if (udc_tx_start(p, pp.cur, n) || p == 7) {
      pp.cur += n;
      pp.remaining -= n;
      pp.moved += n;
    }
    return;
  }
  if (pp.options & USB_OPT_ZLP) {
    // Cleared first so that the zero-length packet goes out once, and set again if the controller
    // still has to retry it.
    pp.options &= static_cast<uint16_t>(~USB_OPT_ZLP);
    udc_ep_ctrl(p, UDC_EP_ZLP);
    if (udc_tx_retry_pending(p)) pp.options |= USB_OPT_ZLP;
    return;
  }
  complete(p, USB_XFER_DONE);
  // Pipe 1 carries the control data stage, so its end has to make room for the host's status
  // packet.
  if (p == 1) udc_arm_status_out();
}

// Also the threshold for a short transfer: less than this from one start means the host ended
// early.
uint32_t rx_capacity(unsigned p) {
  const uint32_t mps = udc_get_mps(p) ? udc_get_mps(p) : 64;
  if (p == 2) return udc_get_multi_desc() ? 0xFFF0 : 32 * mps;
  return mps;
}

void rx_complete(unsigned p, uint8_t status) {
  // The ring is reset before the pipe is released, so a new transfer cannot be queued ahead of the
  // reset.
  if (p == 2) udc_rx_ring_reset();
  complete(p, status);
}

void rx_progress(unsigned p, bool event) {
  Pipe& pp = st.pipes[p];
  if (!(pp.flags & 1)) return;
  uint32_t count = 0;
  if (event) {
    if (udc_ep_check_errors(p)) return;
    // Limiting the count to what remains keeps the unsigned subtraction below from wrapping.
    count = std::min(udc_rx_count(p), pp.remaining);
    pp.cur += count;
    pp.moved += count;
    pp.remaining -= count;
  }
  if (pp.remaining) {
    // On pipe 4 with 512-byte packets and 1000 bytes wanted, 512 bytes leave 488 and restart
    // reception; 300 more are below 512, so the transfer ends short with 812 moved. Pipe 6 goes on
    // receiving after small packets.
    if (event && p != 6 && count < rx_capacity(p)) return rx_complete(p, USB_XFER_SHORT);
    udc_rx_start(p, pp.cur, pp.remaining);
    return;
  }
  if (pp.options & USB_OPT_ZLP) {
    // One more packet is awaited after the data; with the option gone, the event it brings
    // completes the transfer.
    pp.options &= static_cast<uint16_t>(~USB_OPT_ZLP);
    udc_ep_ctrl(p, UDC_EP_ZLP_RX);
    return;
  }
  rx_complete(p, USB_XFER_DONE);
}

// ---- bus reset and detach ----
void bus_reset_or_detach(bool vbus) {
  // Waiting posters are released and transfers ended before the handlers are raised, so a handler
  // finds the pipes free.
  drop_requests();
  complete_all(vbus ? USB_XFER_RESET : USB_XFER_DETACHED);
  usb_ctrl_bus_reset();
  if (vbus) {
    // Cleared before slots 4 and 3 are raised, so their handlers already see an unconfigured
    // device.
    st.config = 0;
    udc_bus_reset_reinit();
    st.flags = static_cast<uint16_t>((st.flags & ~USB_FLAG_SUSPENDED) | USB_FLAG_RESET_SEEN);
    raise(4, 0);
    raise(3, 4);
  } else {
    st.flags &= static_cast<uint16_t>(~USB_FLAG_ATTACHED);
    raise(3, 0);
  }
}

// ---- the event handlers ----
void ev_stop() {
  // The signal comes after masking and reset, so USBStackStop deletes nothing earlier. The task
  // then sleeps for good, looping in case something wakes it, until it is terminated.
  udc_mask_all();
  udc_reset();
  signal_done(RQ_STOP);
  for (;;) slp_tsk();
}
void ev_send() { tx_progress(q.cur_pipe); }
void ev_recv() { rx_progress(q.cur_pipe, false); }
void ev_abort() {
  // Signalled only after the endpoint was aborted, because callers report the transfer as ended
  // next.
  udc_ep_abort(q.cur_pipe);
  signal_done(RQ_ABORT);
}
void ev_flush() {
  udc_ep_ctrl(q.cur_pipe, UDC_EP_FLUSH);
  signal_done(RQ_FLUSH);
}
void ev_stall() {
  udc_ep_ctrl(q.cur_pipe, UDC_EP_STALL);
  udc_ep_ctrl(q.cur_pipe, UDC_EP_FLUSH);
  signal_done(RQ_STALL);
}
void ev_clear_stall() {
  udc_ep_ctrl(q.cur_pipe, UDC_EP_CLEAR_STALL);
  signal_done(RQ_CLEAR_STALL);
}
void ev_wakeup() { signal_done(RQ_WAKEUP); }
void ev_status() {
  udc_get_status(nullptr);
  udc_get_state(0);
  signal_done(RQ_STATUS);
}
// Does no work of its own; the round trip just places the caller's read after the events the
// driver task handled first.
void ev_info() { signal_done(RQ_INFO); }
void ev_10() { raise(3, 4); }
void ev_detach() { bus_reset_or_detach(false); }
void ev_idle() {}
// A reset event without bus voltage is handled as a detach.
void ev_reset() { bus_reset_or_detach(udc_vbus_detect() != 0); }
void ev_suspend() {
  st.flags |= USB_FLAG_SUSPENDED;
  raise(2, 2);
}
void ev_sof() { udc_sof_service(); }
void ev_enum() { udc_speed_enum_done(); }
void ev_setup() { usb_ctrl_setup(); }
void ev_hw_set_config() { usb_ctrl_hw_request(false); }
void ev_hw_set_intf() { usb_ctrl_hw_request(true); }
void ev_status_stage() { udc_arm_status_out(); }
void ev_ep0_out() {
  if ((udc_rx_desc_status(0) >> 28) == 0x8) rx_progress(0, true);
}
// The pipe is fixed at compile time because a ring code carries no operand, unlike a request,
// which brings cur_pipe.
template <unsigned P>
void ev_tx() {
  tx_progress(P);
}
template <unsigned P>
void ev_rx() {
  rx_progress(P, true);
}

// Indexed by event code: 0 to 9 are the requests, 10 to 28 the controller's events, so ev_setup is
// 19 and ev_tx<7> is 28. A list that is too short still compiles and leaves null entries at the
// end.
constexpr std::array<void (*)(), EVENTS> HANDLERS = {
    ev_stop,          ev_send,        ev_recv,         ev_abort,   ev_flush,   ev_stall,
    ev_clear_stall,   ev_wakeup,      ev_status,       ev_info,    ev_10,      ev_detach,
    ev_hw_set_config, ev_hw_set_intf, ev_idle,         ev_reset,   ev_suspend, ev_sof,
    ev_enum,          ev_setup,       ev_status_stage, ev_ep0_out, ev_tx<1>,   ev_rx<2>,
    ev_tx<3>,         ev_rx<4>,       ev_tx<5>,        ev_rx<6>,   ev_tx<7>,
};

void udc_drv_tsk(VP_INT) {
  for (;;) {
    uint8_t code;
    // Controller events go before task requests. This look is taken without a lock, and the take
    // functions check again under one.
    if (q.rd != q.wr || q.ring_full) {
      code = take_ring();
    } else if (q.qcount) {
      code = take_queue();
    } else {
      FLGPTN got = 0;
      if (wai_flg(st.os.wake_flg, WAKE_RING | WAKE_QUEUE, TWF_ORW, &got) != E_OK) continue;
      clr_flg(st.os.wake_flg, ~(got & (WAKE_RING | WAKE_QUEUE)));
      // If both bits were set only the queue is read now; the ring's entries are not lost, since
      // the next pass checks the indexes before waiting.
      if (got & WAKE_QUEUE) code = take_queue();
      else if (got & WAKE_RING) code = take_ring();
      else continue;
    }
    if (code < EVENTS) HANDLERS[code]();
  }
}

// A time-out ends the transfer only after the endpoint's DMA was stopped, so that nothing is
// written into the caller's buffer once the caller was told the transfer ended.
void UTMMalarmtsk(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(st.os.alarm_flg, 1, TWF_ORW, &got) != E_OK) continue;
    // Cleared before the scan, so a timer that expires during it sets the flag again and causes
    // another pass.
    clr_flg(st.os.alarm_flg, ~1u);
    for (unsigned p = 0; p < USB_PIPES; ++p) {
      if (!st.timers[p].active || st.timers[p].count) continue;
      usb_timer_stop(p);
      request(RQ_ABORT, static_cast<uint8_t>(p));
      complete(p, USB_XFER_TIMEOUT);
    }
  }
}

void tick(VP_INT) {
  for (SwTimer& t : st.timers) {
    // A count already at 0 is skipped, so an expired timer raises the alarm once and does not
    // wrap.
    if (!t.active || !t.count) continue;
    if (--t.count == 0) iset_flg(st.os.alarm_flg, 1);
  }
}

// Also cleans up after a creation that failed halfway: identifiers that are not positive are
// skipped. The tasks go first, as they use the other objects.
int32_t delete_objects() {
  OsIds& o = st.os;
  bool ok = true;
  for (ID t : {o.drv_tsk, o.alarm_tsk}) {
    if (t <= 0) continue;
    ter_tsk(t);
    ok &= del_tsk(t) == E_OK;
  }
  for (ID s : o.pipe_sem) {
    if (s <= 0) continue;
    sig_sem(s);
    ok &= del_sem(s) == E_OK;
  }
  if (o.queue_sem > 0) ok &= del_sem(o.queue_sem) == E_OK;
  for (ID f : {o.wake_flg, o.alarm_flg, o.xfer_flg, o.req_flg})
    if (f > 0) ok &= del_flg(f) == E_OK;
  if (o.cyc > 0) {
    stp_cyc(o.cyc);
    ok &= del_cyc(o.cyc) == E_OK;
  }
  o = OsIds{};
  return ok ? 0 : USB_ERR_OS;
}

// On failure the objects made so far stay recorded, and the caller has to run delete_objects. The
// tasks come last because TA_ACT starts them at once and they wait on the flags.
int32_t create_objects() {
  OsIds& o = st.os;
  o = OsIds{};
  const T_CSEM csem{TA_TFIFO, 1, 1};
  for (ID& s : o.pipe_sem)
    if ((s = acre_sem(&csem)) <= 0) return USB_ERR_OS;
  if ((o.queue_sem = acre_sem(&csem)) <= 0) return USB_ERR_OS;
  const T_CFLG cflg{TA_TFIFO | TA_WMUL, 0};
  for (ID* f : {&o.wake_flg, &o.alarm_flg, &o.xfer_flg, &o.req_flg})
    if ((*f = acre_flg(&cflg)) <= 0) return USB_ERR_OS;
  // Created stopped; the first active timer starts it.
  const T_CCYC ccyc{TA_HLNG, 0, tick, 1, 0};
  if ((o.cyc = acre_cyc(&ccyc)) <= 0) return USB_ERR_OS;
  const T_CTSK drv{TA_HLNG | TA_ACT, 0, udc_drv_tsk, DRV_TSK_PRI, sizeof drv_stack, drv_stack};
  if ((o.drv_tsk = acre_tsk(&drv)) <= 0) return USB_ERR_OS;
  set_tsk_name(o.drv_tsk, "udc_drv_tsk");
  const T_CTSK alm{TA_HLNG | TA_ACT,   0,          UTMMalarmtsk, ALARM_TSK_PRI,
                   sizeof alarm_stack, alarm_stack};
  if ((o.alarm_tsk = acre_tsk(&alm)) <= 0) return USB_ERR_OS;
  set_tsk_name(o.alarm_tsk, "UTMMalarmtsk");
  return 0;
}

const uint8_t* config_descriptor() {
  if (!st.descs) return nullptr;
  for (const uint8_t* const* d = st.descs; *d; ++d)
    if ((*d)[1] == 2) return *d;
  return nullptr;
}

int32_t transfer(USB_TRANSFER_REQ* r, bool send) {
  if (!r) return USB_ERR_PARAM;
  if (r->pipe >= USB_PIPES) return USB_ERR_PIPE;
  // A send may omit the buffer when its length is 0, while a receive needs one in either case.
  if (send ? (!r->buffer && r->length) : !r->buffer) return USB_ERR_PARAM;
  uint16_t flags = 0;
  USBGetDeviceStatus(&flags);
  if (!(flags & USB_FLAG_ATTACHED)) return USB_ERR_DETACHED;
  if (flags & USB_FLAG_SUSPENDED) {
    const int32_t e = USBRemoteWakeup();
    if (e) return e;
  }
  // The slot is filled before the request is posted, so the driver task finds the transfer when it
  // handles the code.
  const int32_t e = queue_transfer(*r);
  if (udc_get_speed() == 0) dly_tsk(1);
  if (e) return e;
  post_request(send ? RQ_SEND : RQ_RECV, r->pipe, true);
  return 0;
}

int32_t transfer_wait(USB_TRANSFER_REQ* r, bool send) {
  if (!r) return USB_ERR_PARAM;
  if (r->pipe >= USB_PIPES) return USB_ERR_PIPE;
  // The caller's own flag settings are overwritten: each pipe waits on its own bit of the shared
  // flag, pipe 3 on 0x08.
  r->flag_id = static_cast<int16_t>(st.os.xfer_flg);
  r->flag_ptn = 1u << r->pipe;
  const int32_t e = transfer(r, send);
  if (e) return e;
  FLGPTN got = 0;
  if (wai_flg(st.os.xfer_flg, r->flag_ptn, TWF_ORW, &got) == E_OK)
    clr_flg(st.os.xfer_flg, ~(got & r->flag_ptn));
  // The controller wrote the buffer by DMA, so stale cache lines must go before the caller reads
  // it. The 0 below says only that the wait is over; the outcome is in the status location.
  if (!send) clean_inv_dcache_all();
  return 0;
}

}  // namespace

// ---- what the controller driver reaches ----
void usb_post_irq_event(uint8_t code) {
  // Only stores the code; usb_wake_for_ring has to follow to wake a sleeping driver task.
  q.ring[q.wr] = code;
  q.wr = static_cast<uint16_t>((q.wr + 1) % RING_SIZE);
  if (q.ring_full) {
    // The oldest unread code is overwritten.
    q.rd = q.wr;
    st.flags = static_cast<uint16_t>((st.flags & ~USB_FLAG_QUEUE_FULL) | USB_FLAG_QUEUE_OVERFLOW);
  } else if (q.wr == q.rd) {
    q.ring_full = true;
    st.flags |= USB_FLAG_QUEUE_FULL;
  }
}

void usb_wake_for_ring() {
  // Uses the interrupt-context call, and does nothing until the flag exists.
  if (st.os.wake_flg > 0) iset_flg(st.os.wake_flg, WAKE_RING);
}

uint16_t& usb_flags() { return st.flags; }
void usb_clear_config_value() { st.config = 0; }

// ---- timers ----
void usb_timer_start(unsigned pipe, uint32_t period_ms) {
  if (pipe >= USB_PIPES) return;
  SwTimer& t = st.timers[pipe];
  loc_cpu();
  // A running timer is left alone; its count is not restarted.
  if (t.active) {
    unl_cpu();
    return;
  }
  t.active = 1;
  // A period of 0 reuses the last one, which is 30000 after USBStackStart.
  if (period_ms) t.period = period_ms;
  t.count = t.period;
  // The cyclic handler runs only while some timer is active, so just the change from 0 to 1 starts
  // it.
  const bool first = st.active_timers++ == 0;
  unl_cpu();
  if (first && st.os.cyc > 0) sta_cyc(st.os.cyc);
}

// Stopping an inactive timer changes nothing, which keeps active_timers from dropping below 0.
void usb_timer_stop(unsigned pipe) {
  if (pipe >= USB_PIPES) return;
  SwTimer& t = st.timers[pipe];
  loc_cpu();
  if (!t.active) {
    unl_cpu();
    return;
  }
  t.active = 0;
  const bool last = --st.active_timers == 0;
  unl_cpu();
  if (last && st.os.cyc > 0) stp_cyc(st.os.cyc);
}

// ---- the public operations ----
int32_t USBStackInit(const uint8_t* const* descriptors) {
  // The object identifiers are carried across the wipe, so objects that already exist can still be
  // deleted.
  const OsIds keep = st.os;
  st = StackState{};
  st.os = keep;
  st.descs = descriptors;
  // Nothing in the hardware has been touched yet when an incomplete descriptor set is refused.
  if (!usb_ctrl_parse(descriptors)) {
    st.descs = nullptr;
    return -1;
  }
  udc_init_endpoints();
  udc_hw_init();
  intc_set_trigger(USB_IRQ, 4);
  // Remembers whether there is an interrupt line for usb_dev_shutdown to release.
  if (request_irq(USB_IRQ, IRQF_MASK_LINE | IRQF_SHARED, udc_isr, 0) == 0) st.irq_requested = true;
  udf_class_init();
  if (udc_vbus_detect()) udc_connect(1);
  return 0;
}

int32_t USBStackStart() {
  udf_class_install_handlers();
  if (udf_class_mng_start() != 0) return -1;
  if (create_objects() != 0) {
    delete_objects();
    return -1;
  }
  for (unsigned p = 0; p < USB_PIPES; ++p) {
    st.pipes[p] = Pipe{};
    st.pipes[p].num = static_cast<uint8_t>(p);
    // Pipe{} has just cleared the semaphore, so its identifier is copied in again.
    st.pipes[p].sem = st.os.pipe_sem[p];
    st.timers[p] = SwTimer{0, TIMER_DEFAULT_MS, 0};
  }
  st.active_timers = 0;
  q = Queues{};
  clr_flg(st.os.wake_flg, 0);
  st.running = true;
  udc_connect(1);
  // Enabled only after the ring and queue were reset, which would otherwise discard events already
  // posted.
  enable_irq(USB_IRQ, udc_isr);
  usb_install_mw_ops();
  return 0;
}

int32_t USBStackStop() {
  // The driver task cannot stop the stack, since it would wait for itself and then be terminated.
  if (in_drv_task()) return -1;
  if (!st.running) return -1;
  udf_class_mng_stop();
  request(RQ_STOP, 0);
  st.running = false;
  return delete_objects() == 0 ? 0 : -1;
}

int32_t USBSend(USB_TRANSFER_REQ* req) { return transfer(req, true); }
int32_t USBRecv(USB_TRANSFER_REQ* req) { return transfer(req, false); }
int32_t USBSendWait(USB_TRANSFER_REQ* req) { return transfer_wait(req, true); }
int32_t USBRecvWait(USB_TRANSFER_REQ* req) { return transfer_wait(req, false); }

int32_t USBAbortPipe(uint32_t pipe) {
  if (pipe >= USB_PIPES) return USB_ERR_PIPE;
  // The same order as for a time-out: DMA is stopped first, then the caller is told. An idle pipe
  // also answers 0.
  request(RQ_ABORT, static_cast<uint8_t>(pipe));
  usb_timer_stop(pipe);
  complete(pipe, USB_XFER_ABORTED);
  return 0;
}

int32_t USBSetPipeStall(uint32_t pipe, uint32_t on) {
  if (pipe >= USB_PIPES) return USB_ERR_PIPE;
  request(on ? RQ_STALL : RQ_CLEAR_STALL, static_cast<uint8_t>(pipe));
  return 0;
}

int32_t USBGetDeviceStatus(uint16_t* flags) {
  if (!flags) return USB_ERR_PARAM;
  // Goes through the driver task so the flags are read after its status handler ran; the driver
  // task itself reads them directly.
  if (!in_drv_task()) request(RQ_STATUS, 0);
  *flags = st.flags;
  return 0;
}

int32_t USBGetDeviceInfo(uint8_t info[5]) {
  if (!info) return USB_ERR_PARAM;
  request(RQ_INFO, 0);
  info[0] = st.config;
  info[1] = st.reserved;
  std::copy(std::begin(st.alt), std::end(st.alt), info + 2);
  return 0;
}

int32_t USBRemoteWakeup() {
  uint16_t flags = 0;
  USBGetDeviceStatus(&flags);
  if (!(flags & USB_FLAG_ATTACHED)) return USB_ERR_DETACHED;
  uint8_t info[5] = {};
  USBGetDeviceInfo(info);
  // Without a chosen configuration there is no descriptor to consult, and the answer is
  // USB_ERR_RANGE.
  const uint8_t* cfg = info[0] ? config_descriptor() : nullptr;
  if (!cfg) return USB_ERR_RANGE;
  // Byte 7 of a configuration descriptor holds its attributes, where bit 5 announces remote
  // wake-up.
  if (!(cfg[7] & 0x20)) return USB_ERR_NO_WAKEUP;
  request(RQ_WAKEUP, 0);
  return 0;
}

// A later handler replaces the earlier one. Null is refused, so a slot is emptied only by
// USBStackInit.
int32_t USBSetEventHandler(uint32_t index, usb_event_handler fn) {
  if (index >= USB_EVENT_SLOTS) return USB_ERR_RANGE;
  if (!fn) return USB_ERR_PARAM;
  st.handlers[index] = fn;
  return 0;
}

const char* usb_stack_version() {
  static char text[40];
  std::snprintf(text, sizeof text, "RiZOV: %s %s", "Aug 11 2010", "16:50:01");
  return text;
}

void usb_dev_shutdown() {
  // Posted while the class manager still runs, because USBStackStop ends it.
  if (st.running) udf_class_post(2);
  udc_ctrl_detach();
  // Has to precede USBStackStop, which deletes the pipe semaphores that completion takes.
  complete_all(USB_XFER_ABORTED);
  USBStackStop();
  st.descs = nullptr;
  usb_ctrl_reset_slots();
  udf_class_reset();
  if (st.irq_requested) {
    disable_irq(USB_IRQ, udc_isr);
    free_irq(USB_IRQ, udc_isr);
    st.irq_requested = false;
  }
  udc_rx_dma_off();
  udc_flush_all();
  usb_ctrl_reset();
}

// The view points into the live state, so what the control side writes through it takes effect at
// once.
usb_ctrl_view usb_ctrl_state() { return {st.setup, &st.config, st.alt, st.descs}; }
void usb_raise(unsigned slot, uintptr_t arg) { raise(slot, arg); }
void usb_complete_all(uint8_t status) { complete_all(status); }
void usb_complete_pipe(unsigned pipe, uint8_t status) {
  if (pipe < USB_PIPES) complete(pipe, status);
}
bool usb_pipe_pending(unsigned pipe) { return pipe < USB_PIPES && (st.pipes[pipe].flags & 1); }
bool usb_has_handler(unsigned slot) { return slot < USB_EVENT_SLOTS && st.handlers[slot]; }
// Leaves flag and result locations null, so completion tells nobody. No request is posted either:
// the next transmit event on the pipe moves the data on. False means the pipe was busy.
bool usb_queue_quiet(unsigned pipe, const uint8_t* buf, uint32_t len, uint16_t options) {
  USB_TRANSFER_REQ r{};
  r.pipe = static_cast<uint8_t>(pipe);
  r.buffer = const_cast<uint8_t*>(buf);
  r.length = len;
  r.options = options;
  return queue_transfer(r) == 0;
}

ID usb_drv_task_id() { return st.os.drv_tsk; }
bool usb_in_drv_task() { return in_drv_task(); }
