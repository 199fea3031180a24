// The DSP's three interrupts, the result queue and its cursor, the ARM copies of the DSP's
// messages with their accessors, the tasks "iav_vdsp" and "iav_vout", the command-window
// watchdog, and the copy and cursor steps of the encode and decode message flows.
#include <cstdarg>
#include <cstring>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/le.h"
#include "arch/memmap.h"
#include "dsp/cavlc_task.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_api.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_intr.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "intc.h"
#include "irq.h"
#include "mqueue.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "vin.h"

namespace {

// In ITRON a smaller number is a higher priority, so the output task runs ahead of the encode task
// when both are ready.
constexpr PRI VDSP_PRI = 15, VOUT_PRI = 14;
constexpr size_t TASK_STACK = 4096;
// watchdog() takes a literal 4 off its countdown at each tick, so this period and that step must
// change together.
constexpr RELTIM WDOG_MS = 4;
// The length invalidated in the cache for each statistics block; iav_dsp_bind_obj() writes the
// same 0xa00 as a literal.
constexpr uint32_t STAT_BYTES = 0xa00;

// One static record shared by the three handlers, the two tasks and the accessors. The message
// copies enc and dec are filled under CpuLock, so that a locked reader sees values of a single
// message. data.op_mode decides which of the two flows may run.
struct IntrState {
  iav_state_t st;
  iav_data_t data;
  iav_rq_cursor_t rq;
  dsp_encode_msg_t enc;
  dsp_decode_msg_t dec;
  ID vdsp_flg, vout_flg, eos_flg, mode_flg;
  ID vdsp_tsk, vout_tsk;
  uint8_t vdsp_running, vout_running;
  uint32_t vin_shadow;  // ARM address of the VIN shadow registers
  uint8_t vdsp_stack[TASK_STACK];
  uint8_t vout_stack[TASK_STACK];
};
IntrState is;
FW_BSS(is);

uint32_t ms_now() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

// The CPU lock in the form of the calling context.
struct CpuLock {
  // The context is sampled once and kept, so that the destructor unlocks in the form that locked.
  // ITRON does not count CPU locks: the destructor of a nested CpuLock would also end the outer
  // one.
  CpuLock() : isr_(sns_ctx() != 0) { isr_ ? iloc_cpu() : loc_cpu(); }
  ~CpuLock() { isr_ ? iunl_cpu() : unl_cpu(); }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool isr_;
};

// The first word of the queue, where the DSP's operating mode is read, and not the slot at the
// cursor. It is nullptr until iav_set_result_queue() has given a base.
uint32_t* rq_head() { return is.rq.base ? dram_at<uint32_t>(is.rq.base) : nullptr; }

// An id of 0 is what make_flag() returns on failure and what the fields hold before start-up; such
// a flag is skipped.
void set_flag(ID f, FLGPTN bits) {
  if (f > 0) sns_ctx() ? iset_flg(f, bits) : set_flg(f, bits);
}

void clear_counts() {
  is.st.vdsp_count = is.st.vin_count = is.st.vout_count = 0;
  is.st.vdsp_passes = is.st.vout_passes = 0;
}

// The zeroed counters matter as much as the state, because the message flow works out new pictures
// as differences from them.
void reset_decode_copy() {
  is.dec = dsp_decode_msg_t{};
  is.dec.state = DEC_UNKNOWN_STATE;
}

void reset_encode_copy() {
  is.enc = dsp_encode_msg_t{};
  is.enc.state = ENC_UNKNOWN_STATE;
}

// The switch is complete: the new mode is in the queue head.
void complete_switch() {
  is.st.switching = is.st.to_decode = is.st.to_encode = 0;
  iav_mode_switch_set(0);
  // The cursor goes back to the first slot, so that the first flow pass in the new mode reads from
  // the queue's start.
  iav_rq_reset();
  clear_counts();
  // The waiter is woken last, when the switch marks, cursor and counts are already in their new
  // state.
  set_flag(is.mode_flg, IAV_MODE_FLG_SWITCHED);
}

void vin_isr(VP_INT) {
  ++is.st.vin_count;
  // Only the field bit is copied to the shadow word in DRAM; with no shadow address set the
  // interrupt is just counted.
  if (is.vin_shadow) *dram_at<uint32_t>(is.vin_shadow) = readl(VIN_BASE + VIN_STATUS) & VIN_STATUS_FID;
  clear_irq(DSP_VIN_IRQ, 1);
}

// Besides waking the encode task, this handler does half of each mode switch. It starts the way
// out of ENCODE_MODE by marking the queue head and setting to_decode, which vout_isr() then
// completes; in the other direction it completes what vout_isr() began with to_encode.
void vdsp_isr(VP_INT) {
  iav_state_t& st = is.st;
  uint32_t* head = rq_head();
  // vout_isr() has put 0xffffffff in the head, so op_mode follows that marker until the word
  // changes. Nothing but ENCODE_MODE ends the switch.
  if (st.to_encode && head) {
    is.data.op_mode = *head;
    if (is.data.op_mode == ENCODE_MODE) {
      reset_decode_copy();
      complete_switch();
    }
  }
  // The marker replaces the old mode in the head, so that the old value cannot be taken for the
  // DSP's answer. Setting to_decode keeps this step from running again and wiping that answer.
  if (st.switching && !st.to_decode && is.data.op_mode == ENCODE_MODE && head) {
    *head = 0xffffffffu;
    st.to_decode = 1;
    // A last wake-up for the encode task: with to_decode set, the test further down no longer
    // raises this flag.
    set_flag(is.vdsp_flg, IAV_VDSP_FLG_MSG);
  }
  ++st.vdsp_count;
  iav_vdsp_isr_count_add();
  // A request to close the window (1) takes effect at the next interrupt when timer_direct is set,
  // and otherwise at the second one: the first only sets second_int, the next moves the window to
  // 2.
  if (st.cmd_window == 1) {
    if (st.timer_direct) {
      st.cmd_window = 2;
      st.reenable = 1;
    } else if (!st.second_int) {
      st.second_int = 1;
    } else {
      st.cmd_window = 2;
      st.second_int = 0;
      st.reenable = 1;
    }
  }
  // While a switch to decode is under way the command ring is still copied, but the task is no
  // longer woken.
  if (is.data.op_mode == ENCODE_MODE && !st.to_decode) {
    iav_cmd_copy_ring(0);
    set_flag(is.vdsp_flg, IAV_VDSP_FLG_MSG);
  } else if (st.to_decode) {
    iav_cmd_copy_ring(0);
  }
  const uint32_t now = ms_now();
  iav_cmd_trace(1, iav_vdsp_log_on(), "vdsp %d, delta %d", static_cast<int>(now),
                static_cast<int>(now - st.last_vdsp_ms));
  // Updated after the trace, which prints the distance from the previous interrupt.
  st.last_vdsp_ms = now;
  // Commands are taken again at each encode interrupt while the window is 0 or 1, which undoes a
  // closing by watchdog(). Enabling comes before the copy of the waiting commands.
  if (is.data.op_mode == ENCODE_MODE && (st.cmd_window <= 1 || st.reenable)) {
    iav_cmd_enable();
    iav_cmd_copy_temp();
  }
  clear_irq(DSP_VDSP_IRQ, 1);
}

void vout_isr(VP_INT) {
  // Without an output area the interrupt is only acknowledged: it is not counted, wakes no task
  // and moves no mode switch forward.
  if (!iav_vout_has_area(0)) {
    clear_irq(DSP_VOUT_IRQ, 1);
    return;
  }
  iav_state_t& st = is.st;
  uint32_t* head = rq_head();
  // The mirror of the step in vdsp_isr(): the head was marked there, and only DECODE_MODE in it
  // ends the switch.
  if (st.to_decode && head) {
    is.data.op_mode = *head;
    if (is.data.op_mode == DECODE_MODE) {
      reset_encode_copy();
      complete_switch();
      // vdsp_isr() enables commands in ENCODE_MODE only, so on entering DECODE_MODE it has to be
      // done here.
      iav_cmd_enable();
    }
  }
  // complete_switch() above clears switching, so an interrupt that has just ended one switch does
  // not start another.
  if (st.switching && !st.to_encode && is.data.op_mode == DECODE_MODE && head) {
    *head = 0xffffffffu;
    st.to_encode = 1;
    set_flag(is.vout_flg, IAV_VOUT_FLG_MSG);
  }
  ++st.vout_count;
  // This copy and the one after iav_vout_update() exclude each other through to_encode, so the
  // ring is copied at most once per interrupt.
  if (is.data.op_mode == DECODE_MODE && !st.to_encode) {
    iav_cmd_copy_ring(0);
    set_flag(is.vout_flg, IAV_VOUT_FLG_MSG);
  }
  iav_vout_update(0);
  if (st.to_encode) iav_cmd_copy_ring(0);
  clear_irq(DSP_VOUT_IRQ, 1);
}

// The countdown is loaded before the cyclic handler starts, so that the first tick already finds a
// full period.
void restart_watchdog() {
  is.st.wdog_countdown = is.st.wdog_reload;
  if (is.st.wdog_id > 0) sta_cyc(is.st.wdog_id);
  is.st.wdog_running = 1;
}

// Every 4 ms: counts the window down and closes it. The countdown is compared signed, so that a
// period that is not a multiple of 4 ms closes the window at the tick after it.
void watchdog(VP_INT) {
  iav_state_t& st = is.st;
  // iav_set_watchdog_period() stores the period plus 1. For 8 ms the countdown runs 9, 5, 1 and
  // closes at the second tick; for 10 ms it runs 11, 7, 3, -1 and closes at the third, after 12
  // ms.
  if (st.wdog_countdown > 1) st.wdog_countdown -= 4;
  // A countdown of 0 means already closed or not loaded, so the window is closed once and later
  // ticks do nothing.
  if (st.wdog_countdown <= 1 && st.wdog_countdown != 0) {
    if (st.cmd_window <= 1) iav_cmd_disable();
    st.wdog_countdown = 0;
  }
}

// One pass per wake-up: stop the watchdog, step the command window, then handle one DSP message.
// The watchdog is started again before the message is handled, so its period covers the handling
// too.
void vdsp_task(VP_INT) {
  is.vdsp_running = 1;
  while (is.vdsp_running) {
    FLGPTN p = 0;
    if (wai_flg(is.vdsp_flg, IAV_VDSP_FLG_MSG, TWF_ORW, &p) != E_OK) continue;
    iav_state_t& st = is.st;
    // The message came, so the countdown is halted; the cases below decide whether it starts
    // again.
    if (st.wdog_running) {
      stp_cyc(st.wdog_id);
      st.wdog_running = 0;
    }
    // Reopening takes two passes: a request (3) becomes 4 in the first, and the second sets the
    // window to 0 and restarts the watchdog. A closed window (2) falls to the default and leaves
    // the watchdog stopped.
    switch (st.cmd_window) {
      case 0: case 1:
        if (is.data.op_mode == ENCODE_MODE) restart_watchdog();
        break;
      case 3:
        st.cmd_window = 4;
        break;
      case 4:
        if (is.data.op_mode == ENCODE_MODE) {
          restart_watchdog();
          st.cmd_window = 0;
        }
        break;
      default:
        break;
    }
    // The mode is tested again because an interrupt may have changed it between raising the flag
    // and this point.
    if (is.data.op_mode == ENCODE_MODE) {
      ++st.vdsp_passes;
      iav_encode_msg_flow(st.obj_id[IAV_OBJ_VIDEO_ENC], st.obj_id[IAV_OBJ_JPEG_ENC]);
    }
  }
  ext_tsk();
}

// The decode counterpart of vdsp_task(), with no command window to keep. A wake-up that finds
// another mode leaves the cursor where it is.
void vout_task(VP_INT) {
  is.vout_running = 1;
  while (is.vout_running) {
    FLGPTN p = 0;
    if (wai_flg(is.vout_flg, IAV_VOUT_FLG_MSG, TWF_ORW, &p) != E_OK) continue;
    if (is.data.op_mode == DECODE_MODE) {
      ++is.st.vout_passes;
      iav_decode_msg_flow();
    }
  }
  ext_tsk();
}

ID make_flag(ATR atr) {
  const T_CFLG f{static_cast<uint16_t>(atr), 0};
  const ER_ID id = acre_flg(&f);
  return id > 0 ? id : 0;
}

// The slot at the cursor, or nullptr before the queue is set, in which case both flows return
// without doing anything.
const uint8_t* slot_now() {
  return is.rq.cur ? static_cast<const uint8_t*>(dram_ptr(is.rq.cur)) : nullptr;
}

uint32_t w32(const uint8_t* m, uint32_t off) { return get_le32(m + off); }
// DSP_ADDR_NONE passes through untranslated, so that later tests of the copied addresses against
// it still hold.
uint32_t arm(uint32_t dsp) { return dsp == DSP_ADDR_NONE ? dsp : arm_addr_of(dsp); }

// For news that may be lost: the result of the queue is dropped. Where a refusal must be noticed,
// send() is used.
void notify(int q, uint32_t code) {
  if (q > 0) sns_ctx() ? ipsnd_mqueue(q, code, 0, 0) : psnd_mqueue(q, code, 0, 0);
}

// A notification with its parameters; true when the queue took it.
bool send(int q, uint32_t code, uint32_t p1, uint32_t p2 = 0) {
  // A missing queue counts as a refusal. Callers that clear a counter or set a latch only on true
  // thus keep their state and try again at a later message.
  if (q <= 0) return false;
  return (sns_ctx() ? ipsnd_mqueue(q, code, p1, p2) : psnd_mqueue(q, code, p1, p2)) == 0;
}

// The notification record of a role's object (nullptr when none is registered).
const iavobj_sync_t* sync_of(uint32_t id) { return id ? iavobj_sync_of(id) : nullptr; }

// The run-out measure of a record: unsaved bytes (type 1) or available descriptors (type 2).
int32_t runout_value(uint32_t id, const iavobj_sync_t& s) {
  // For a type other than 1 or 2 the measure is 0.
  if (s.mem_runout_type == 1) return iavobj_get_unsaved_size(id);
  if (s.mem_runout_type == 2) return iavobj_get_avail_desc_count(id);
  return 0;
}

// The slot after the newest published descriptor of an object (nullptr without a ring).
bits_info_t* next_desc_slot(uint32_t id) {
  const iavobj_hdr_t* h = iavobj_hdr_get();
  for (const iavobj_t& o : h->obj) {
    if (o.id != id || !o.desc_len) continue;
    // desc_wp is the last byte of the newest descriptor and desc_lim the last byte of the ring.
    // With base 0x1000, limit 0x13ff and desc_wp 0x13ff, the next address 0x1400 lies past the
    // limit and becomes 0x1000.
    const uint32_t next = o.desc_wp + 1 > o.desc_lim ? o.desc_base : o.desc_wp + 1;
    return dram_at<bits_info_t>(next);
  }
  return nullptr;
}

void publish(uint32_t id, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) iavobj_dsp_add_desc(id);
}

// Publishes the descriptors the DSP wrote up to and including its end-of-stream descriptor. The
// drain stops at the first slot the DSP has not written, so that a lost end of stream or a
// ring caught up with its reader cannot keep the task here.
void drain_to_eos(uint32_t id) {
  const iavobj_hdr_t* h = iavobj_hdr_get();
  // The ring's descriptor count bounds the loop to one round; it stays 0 for an unknown id, and
  // nothing is published then.
  uint32_t slots = 0;
  for (const iavobj_t& o : h->obj)
    if (o.id == id) slots = o.total_desc_count;
  for (uint32_t i = 0; i < slots; ++i) {
    const bits_info_t* d = next_desc_slot(id);
    // A picture size of 0 marks a slot not yet written.
    if (!d || bits_pic_size(*d) == 0) return;
    // The end mark is read before publishing, since after that the slot is in the readers' hands.
    const bool eos = d->frame_num == 0xffffffffu;
    iavobj_dsp_add_desc(id);
    if (eos) return;
  }
}

// Reports once when the measure reaches the threshold and not again until it has fallen below it.
// With a threshold of 1000, a value of 1200 sends and sets the latch, 1500 is silent, and 900
// clears the latch. A threshold of 0 sends nothing.
void enc_runout(uint32_t id, uint32_t code) {
  const iavobj_sync_t* s = sync_of(id);
  if (!s) return;
  dsp_encode_msg_t& e = is.enc;
  const int32_t v = runout_value(id, *s);
  const uint32_t value = v < 0 ? 0 : static_cast<uint32_t>(v);
  if (s->mem_runout_param <= value && e.over_thresh_flg == 0) {
    // The latch is set only when the queue took the message, so a refused one is sent again at the
    // next pass.
    if (s->mem_runout_param && send(s->mem_runout_queue, code, value)) e.over_thresh_flg = 1;
  } else if (s->mem_runout_param > value && e.over_thresh_flg == 1) {
    e.over_thresh_flg = 0;
  }
}

// The end of a video session: the frames counted so far are dropped and the readers told.
void end_video_session(int q) {
  dsp_encode_msg_t& e = is.enc;
  e.h264_pic_counter = 0;
  is.st.enc_session = 0;
  is.data.pause_pts = -1;
  is.st.large_pts_jumps = 0;
  // 0xffff stands in the place of the picture count and tells the reader that the stream has
  // ended.
  if (q > 0) send(q, 0x50000000, 0xffff);
}

// Handles one message in VIDEO_MODE. pre_state remembers what the earlier messages led to: busy or
// paused publishes pictures and notifies, while idle closes the stream once, on the change from a
// state other than idle.
void video_mode(uint32_t video, uint32_t n_h, uint32_t n_j, uint32_t pts_delta) {
  dsp_encode_msg_t& e = is.enc;
  iav_state_t& st = is.st;
  // The timer phase is over. Going back to 0 lets the flow see a later TIMER_MODE that nobody
  // requested as a lost signal.
  if (st.timer_request == 2) st.timer_request = 0;
  const iavobj_sync_t* s = sync_of(video);
  const int fq = s ? s->frame_thres_queue : 0;
  const uint32_t thres = s ? s->frame_thres_frames : 0;
  // A stream that goes from idle straight to pause: the picture time is kept for
  // iav_get_pause_pts() and the reader is told. Changing pre_state stops a repeat at the next
  // message.
  if (e.pre_state == ENC_IDLE_STATE && e.state == ENC_PAUSE_STATE) {
    is.data.pause_pts = static_cast<int32_t>(e.pts_value);
    if (fq > 0) send(fq, 0x50000040, 0);
    e.pre_state = ENC_PAUSE_STATE;
  }
  if ((e.state == ENC_BUSY_STATE || e.state == ENC_PAUSE_STATE) && e.error_code == 0) {
    e.pre_state = ENC_BUSY_STATE;
    // The difference is unsigned, so a picture time that steps back wraps to a large value and is
    // counted too.
    if (pts_delta > 300000u) ++st.large_pts_jumps;
    if (!cavlc_is_enabled()) {
      publish(video, n_h + n_j);
      // The first pictures of a session are reported at once, whatever the threshold. With a
      // threshold of 30, the first message goes out at one picture and the following ones at 30
      // each.
      if (e.h264_pic_counter >= 1 && st.enc_session == 0 && fq > 0 && thres) {
        send(fq, 0x50000000, e.h264_pic_counter);
        e.h264_pic_counter = 0;
        st.enc_session = 1;
      } else {
        // From here on a counter is cleared only when the queue took the message; a refused count
        // keeps growing and is offered again.
        if (fq > 0 && thres && e.h264_pic_counter >= thres && send(fq, 0x50000000, e.h264_pic_counter))
          e.h264_pic_counter = 0;
        if (fq > 0 && e.jpeg_pic_counter >= 1 && send(fq, 0x50000001, e.jpeg_pic_counter))
          e.jpeg_pic_counter = 0;
      }
    } else if (n_h + n_j >= 1) {
      // With CAVLC enabled the descriptors are not published here: its task gets the number of new
      // pictures and the object.
      const cavlc_task_ids_t* c = cavlc_task_ids();
      cavlc_send_msg(c->dtq, c->mpl, 0, static_cast<int32_t>(n_h + n_j), video);
    }
    enc_runout(video, 0x50000009);
    return;
  }
  if (e.state != ENC_IDLE_STATE) return;
  // Idle after idle: there is no stream to close.
  if (e.pre_state == ENC_IDLE_STATE) {
    st.enc_session = 0;
    return;
  }
  e.over_thresh_flg = 0;
  e.pre_state = ENC_IDLE_STATE;
  if (!cavlc_is_enabled()) {
    // Descriptors first, then the end message, then the flag, so that whoever wakes on IAV_EOS_FLG
    // finds the stream already published.
    drain_to_eos(video);
    end_video_session(fq);
    iav_eos_flag_set(IAV_EOS_FLG);
  } else {
    // The end goes to the CAVLC task as message kind 1. Passing 0 as the queue resets the session
    // here without telling the reader, and the end-of-stream flag is not set on this path.
    const cavlc_task_ids_t* c = cavlc_task_ids();
    cavlc_send_msg(c->dtq, c->mpl, 1, 1, video);
    end_video_session(0);
  }
}

// The DSP fell into timer mode by itself (input signal lost): the running stream is closed with
// an end-of-stream descriptor written here, since the DSP will not write one.
void close_video_on_lost_signal(uint32_t video) {
  dsp_encode_msg_t& e = is.enc;
  // Without a running session there is no stream to close.
  if (!is.st.enc_session) return;
  e.over_thresh_flg = 0;
  e.pre_state = ENC_IDLE_STATE;
  const iavobj_hdr_t* h = iavobj_hdr_get();
  uint32_t slots = 0;
  for (const iavobj_t& o : h->obj)
    if (o.id == video) slots = o.total_desc_count;
  bits_info_t* d = next_desc_slot(video);
  // Pictures already written are published first, for at most one round of the ring, so that the
  // end mark lands behind them.
  for (uint32_t i = 0; d && bits_pic_size(*d) != 0 && i < slots; ++i) {
    iavobj_dsp_add_desc(video);
    d = next_desc_slot(video);
  }
  // A slot that already carries the end mark is left alone.
  if (d && d->frame_num != 0xffffffffu) {
    d->frame_num = 0xffffffffu;
    // The flags of the slot are kept; the size becomes 0xffffff, which is not 0 and so does not
    // read as an unwritten slot.
    d->size_flags = bits_size_flags(0xffffff, bits_flags(*d));
    iavobj_dsp_add_desc(video);
  }
  const iavobj_sync_t* s = sync_of(video);
  end_video_session(s ? s->frame_thres_queue : 0);
  iav_eos_flag_set(IAV_EOS_FLG);
}

// Still pictures with their thumbnails (RJPEG_MODE).
void rjpeg_mode(uint32_t jpeg, uint32_t n) {
  // Handles one message of a still session in fixed order: publish, run-out, raw picture ready,
  // YUV picture ready, picture count, end. Two queues are served: fq gets the picture counts, rq
  // the run-out and address messages.
  dsp_encode_msg_t& e = is.enc;
  iav_data_t& d = is.data;
  const iavobj_sync_t* s = sync_of(jpeg);
  const int fq = s ? s->frame_thres_queue : 0;
  const int rq = s ? s->mem_runout_queue : 0;
  bool raw_step = true;
  if (e.state == ENC_BUSY_STATE) {
    e.pre_state = ENC_BUSY_STATE;
    publish(jpeg, n);
    const int32_t v = s ? runout_value(jpeg, *s) : 0;
    const uint32_t value = v < 0 ? 0 : static_cast<uint32_t>(v);
    if (s && s->mem_runout_param <= value && e.over_thresh_flg == 0) {
      if (rq <= 0) {
        raw_step = false;
      } else if (s->mem_runout_param != 0) {
        if (send(rq, 0x5000000a, value)) {
          printk("send IMAGE_UNSAVED_OVER_THRESHOLD");
          e.over_thresh_flg = 1;
        } else {
          printk("ERR: snd IMAGE_UNSAVED_OVER_THRESHOLD");
        }
      }
    } else if (s && s->mem_runout_param > value && e.over_thresh_flg == 1) {
      e.over_thresh_flg = 0;
    }
  } else if (e.state == ENC_IDLE_STATE && n > 0) {
    // Pictures that arrived with the idle state: they are published here, not at the end.
    e.pre_state = ENC_BUSY_STATE;
    publish(jpeg, n);
    // Zeroed so that the closing branch, which runs in this same pass, does not publish these
    // pictures a second time. Setting pre_state to busy is what lets that branch run even when no
    // busy message was seen.
    n = 0;
  }
  // A raw picture is announced once per address. The address is remembered only after the queue
  // took the message, so a refusal leads to another try.
  if (raw_step && rq > 0 && e.raw_pic_addr != DSP_ADDR_NONE && e.raw_pic_addr != d.last_raw_addr) {
    if (send(rq, 0x50000002, 0)) {
      printk("send raw_addr_ready_msg, time = %d, addr = %X", static_cast<int>(ms_now()),
             static_cast<unsigned>(e.raw_pic_addr));
      d.last_raw_addr = e.raw_pic_addr;
    } else {
      printk("ERR: snd msg in jpeg encode mode");
    }
  }
  // When the DSP withdraws the address the memory is cleared too, so that the same buffer can be
  // announced for the next picture.
  if (e.raw_pic_addr == DSP_ADDR_NONE) d.last_raw_addr = DSP_ADDR_NONE;
  if (e.encode_y_pic_addr != DSP_ADDR_NONE) {
    if (e.encode_y_pic_addr != d.last_yuv_addr && rq > 0) {
      if (send(rq, 0x50000003, 0)) {
        printk("send yuv_enc_addr_ready_msg, time = %d", static_cast<int>(ms_now()));
        d.last_yuv_addr = e.encode_y_pic_addr;
      } else {
        printk("ERR: snd msg in jpeg encode mode");
      }
    }
  } else {
    d.last_yuv_addr = DSP_ADDR_NONE;
  }
  // While busy the registered threshold applies, and 0 turns the message off. In other states one
  // picture is enough, so that a remainder below the threshold is still reported.
  const uint32_t thres = e.state == ENC_BUSY_STATE ? (s ? s->frame_thres_frames : 0) : 1;
  if (thres && e.total_still_pic_counter >= thres && (fq > 0 || rq > 0)) {
    if (fq > 0) {
      if (send(fq, 0x50000001, e.total_still_pic_counter)) {
        printk("send IMAGE_DATA_READY at BUSY");
        printk("jpeg_pic_counter = %d", static_cast<int>(e.jpeg_pic_counter));
        printk("thumb_pic_counter = %d", static_cast<int>(e.thumb_pic_counter));
        // total_still_pic_counter is worked out as the sum of these two at each message, so
        // clearing them restarts it.
        e.jpeg_pic_counter = e.thumb_pic_counter = 0;
      } else {
        printk("ERR: snd IMAGE_DATA_READY at BUSY");
      }
    }
    if (rq > 0) {
      if (send(rq, 0x50000004, e.total_still_pic_counter))
        printk("send JPEG_IMAGE_DATA_READY at BUSY");
      else
        printk("ERR: snd JPEG_IMAGE_DATA_READY at BUSY");
    }
  }
  // Reached once per session, because pre_state becomes idle here.
  if (e.state == ENC_IDLE_STATE && e.pre_state != ENC_IDLE_STATE) {
    is.st.enc_session = 0;
    printk("ENC_IDLE_STATE");
    e.pre_state = ENC_IDLE_STATE;
    // The new pictures, then what the DSP wrote up to its end-of-stream descriptor.
    publish(jpeg, n);
    drain_to_eos(jpeg);
    e.total_still_pic_counter = e.jpeg_pic_counter = e.thumb_pic_counter = 0;
    if (fq > 0) {
      if (send(fq, 0x50000001, 0xffff))
        printk("send IMAGE_DATA_READY (EOS)");
      else
        printk("ERR: snd IMAGE_DATA_READY (EOS)");
    }
    // The end of a still session is reported through the queues; IAV_EOS_FLG is not set in this
    // branch.
    if (rq > 0 && !send(rq, 0x50000011, 0)) printk("ERR: snd RJPEG_SESSION_COMPLETE");
  }
}

// Motion JPEG.
void mjpeg_mode(uint32_t jpeg, uint32_t n_j) {
  // While busy, pictures are published and counted against the threshold. The first idle message
  // afterwards publishes the rest, drains to the end mark, tells the reader and sets the
  // end-of-stream flag, in that order.
  dsp_encode_msg_t& e = is.enc;
  const iavobj_sync_t* s = sync_of(jpeg);
  const int fq = s ? s->frame_thres_queue : 0;
  const uint32_t thres = s ? s->frame_thres_frames : 0;
  if (e.state == ENC_BUSY_STATE) {
    e.pre_state = ENC_BUSY_STATE;
    publish(jpeg, n_j);
    if (fq > 0 && thres && e.jpeg_pic_counter >= thres && send(fq, 0x50000005, e.jpeg_pic_counter))
      e.jpeg_pic_counter = 0;
    enc_runout(jpeg, 0x5000000b);
  } else if (e.state == ENC_IDLE_STATE && e.pre_state != ENC_IDLE_STATE) {
    e.pre_state = ENC_IDLE_STATE;
    publish(jpeg, n_j);
    drain_to_eos(jpeg);
    e.jpeg_pic_counter = 0;
    if (fq > 0) send(fq, 0x50000005, 0xffff);
    iav_eos_flag_set(IAV_EOS_FLG);
  }
}

}  // namespace

// ---- start-up ----

int iav_intr_init() {
  // With the mode unknown neither task runs its flow, and neither handler wakes a task.
  is.data.op_mode = UNKNOWN_MODE;
  is.data.pause_pts = -1;
  is.data.dec_selector = 1;
  is.data.last_raw_addr = is.data.last_yuv_addr = DSP_ADDR_NONE;
  reset_encode_copy();
  reset_decode_copy();
  // A base of 0 makes rq_head() and slot_now() return nullptr until the queue is set.
  is.rq = iav_rq_cursor_t{};
  intc_set_trigger(DSP_VIN_IRQ, 0);
  int r = request_irq(DSP_VIN_IRQ, IRQF_MASK_LINE | IRQF_SHARED, vin_isr, 0);
  intc_set_trigger(DSP_VDSP_IRQ, 1);
  r |= request_irq(DSP_VDSP_IRQ, IRQF_MASK_LINE | IRQF_SHARED, vdsp_isr, 0);
  intc_set_trigger(DSP_VOUT_IRQ, 0);
  r |= request_irq(DSP_VOUT_IRQ, IRQF_MASK_LINE | IRQF_SHARED, vout_isr, 0);
  if (r != 0) printk("iav_intr_init: the DSP interrupts cannot be had");
  // Interrupts can arrive from here on, before the event flags exist; set_flag() skips their ids
  // while they are 0.
  enable_irq(DSP_VIN_IRQ, vin_isr);
  enable_irq(DSP_VDSP_IRQ, vdsp_isr);
  enable_irq(DSP_VOUT_IRQ, vout_isr);
  // TA_CLR clears the flag when the wait ends, so the task loop needs no clr_flg. Several
  // interrupts before the task runs merge into one wake-up.
  is.vdsp_flg = make_flag(TA_WMUL | TA_CLR);
  // TA_ACT starts the task as soon as it is created, so its flag has to exist first.
  const T_CTSK vd{TA_HLNG | TA_ACT, 0, vdsp_task, VDSP_PRI, TASK_STACK, is.vdsp_stack};
  const ER_ID vdt = is.vdsp_flg ? acre_tsk(&vd) : -1;
  if (vdt > 0) {
    is.vdsp_tsk = vdt;
    set_tsk_name(vdt, "iav_vdsp");
  }
  is.vout_flg = make_flag(TA_WMUL | TA_CLR);
  const T_CTSK vo{TA_HLNG | TA_ACT, 0, vout_task, VOUT_PRI, TASK_STACK, is.vout_stack};
  const ER_ID vot = is.vout_flg ? acre_tsk(&vo) : -1;
  if (vot > 0) {
    is.vout_tsk = vot;
    set_tsk_name(vot, "iav_vout");
  }
  // Made without TA_CLR: the bits stay set after a wait until iav_eos_flag_clear() removes them.
  is.eos_flg = make_flag(TA_WMUL);
  // Created stopped, as TA_STA is not given; restart_watchdog() starts it.
  const T_CCYC c{TA_HLNG, 0, watchdog, WDOG_MS, 0};
  const ER_ID cyc = acre_cyc(&c);
  if (cyc > 0) is.st.wdog_id = static_cast<int16_t>(cyc);
  if (vdt <= 0 || vot <= 0 || !is.eos_flg || cyc <= 0) {
    printk("iav_intr_init: the interface tasks cannot be made");
    return -1;
  }
  return r == 0 ? 0 : -1;
}

void iav_set_vin_shadow(uint32_t arm_addr) { is.vin_shadow = arm_addr; }

void iav_set_result_queue(uint32_t base, uint32_t size, uint16_t msg_size) {
  is.rq.msg_size = msg_size;
  is.rq.queue_size = static_cast<uint16_t>(size);
  is.rq.base = is.rq.cur = base;
  // The limit is the last byte of the queue, not the one after it, and iav_rq_advance() compares
  // against it in that sense.
  is.rq.limit = base + size - 1;
}

void iav_rq_reset() { is.rq.cur = is.rq.base; }

void iav_rq_advance() {
  if (!is.rq.base) return;
  // With a queue of 0x400 bytes and messages of 0x100, the cursor visits offsets 0, 0x100, 0x200
  // and 0x300. The next step gives 0x400, past the limit 0x3ff, and returns to the base.
  is.rq.cur += is.rq.msg_size;
  if (is.rq.cur > is.rq.limit) is.rq.cur = is.rq.base;
}

uint32_t iav_rq_current() { return is.rq.cur; }

// Only marks the request. The interrupt of the present mode then marks the queue head, and the
// interrupt of the other mode completes the switch and raises IAV_MODE_FLG_SWITCHED.
void iav_begin_mode_switch() {
  CpuLock lock;
  is.st.switching = 1;
  is.st.to_decode = is.st.to_encode = 0;
  iav_mode_switch_set(1);
}

// Sets the mode directly, without waiting for the interrupts. It is written to the queue head as
// well, so that the head and op_mode agree.
void iav_end_mode_switch(uint32_t mode) {
  CpuLock lock;
  is.st.switching = is.st.to_decode = is.st.to_encode = 0;
  iav_mode_switch_set(0);
  is.data.op_mode = mode;
  if (uint32_t* head = rq_head()) *head = mode;
}

void iav_set_mode_flag(ID flg) { is.mode_flg = flg; }
ID iav_mode_flag() { return is.mode_flg; }

// These return the live records, without a lock: handlers and tasks may change them between two
// reads.
const iav_state_t* iav_state_get() { return &is.st; }
const iav_data_t* iav_data_get() { return &is.data; }
const dsp_encode_msg_t* iav_encode_msg_get() { return &is.enc; }
const dsp_decode_msg_t* iav_decode_msg_get() { return &is.dec; }
dsp_encode_msg_t* iav_encode_msg_rw() { return &is.enc; }
dsp_decode_msg_t* iav_decode_msg_rw() { return &is.dec; }
iav_state_t* iav_state_rw() { return &is.st; }
iav_data_t* iav_data_rw() { return &is.data; }

// ---- accessors ----

uint32_t iav_get_dsp_op_mode() { return is.data.op_mode & 0xff; }
void iav_set_dsp_op_mode(uint32_t mode) { is.data.op_mode = mode; }
uint8_t iav_get_encode_op_mode() { return is.enc.encode_op_mode; }
uint8_t iav_get_encode_state() { return is.enc.state; }
uint8_t iav_get_decode_state() { return is.dec.state; }

uint8_t iav_get_capture_state() {
  CpuLock lock;
  return is.enc.capture_state;
}

namespace {
// Only the low byte of the mode is compared here, while the handlers and tasks compare the whole
// word.
bool in_mode(uint32_t mode) { return (is.data.op_mode & 0xff) == mode; }
}  // namespace

uint32_t iav_get_latest_stat_buf() {
  CpuLock lock;
  return in_mode(ENCODE_MODE) ? is.st.latest_stat : 0;
}

// Outside H.264 playback there is no picture time to keep sound in step with: none is given.
uint32_t iav_get_latest_pts_nolock() {
  // Takes no lock of its own, so a caller that holds the CPU lock keeps it.
  const bool playing =
      is.dec.state == DEC_H264DEC_STATE || is.dec.state == DEC_H264DEC_IDLE_STATE;
  return in_mode(DECODE_MODE) && playing ? is.dec.latest_pts : 0xFFFFFFFFu;
}

int32_t iav_get_latest_pts() {
  CpuLock lock;
  // Outside DECODE_MODE the answer is -1. The decode state is not looked at, so in idle the time
  // of the last message is returned.
  return in_mode(DECODE_MODE) ? static_cast<int32_t>(is.dec.latest_pts) : -1;
}

int32_t iav_get_decoded_pic_number() {
  CpuLock lock;
  return in_mode(DECODE_MODE) ? static_cast<int32_t>(is.dec.decoded_pic_number) : -1;
}

int iav_get_pts_and_clock(uint32_t out[2]) {
  // Both values are read under one lock, so the picture time and the clock belong to the same
  // message.
  CpuLock lock;
  if (!in_mode(DECODE_MODE)) return -1;
  out[0] = is.dec.latest_pts;
  out[1] = is.dec.latest_clock_counter;
  return 0;
}

int iav_get_raw_pic_info(uint32_t out[4]) {
  CpuLock lock;
  // On -1 the output array is left untouched. The address may be DSP_ADDR_NONE when the DSP
  // reported no raw picture.
  if (!in_mode(ENCODE_MODE)) return -1;
  out[0] = is.enc.raw_pic_addr, out[1] = is.enc.raw_pic_pitch;
  out[2] = is.enc.raw_pic_width, out[3] = is.enc.raw_pic_height;
  return 0;
}

uint32_t iav_get_raw_pic_addr() {
  CpuLock lock;
  return in_mode(ENCODE_MODE) ? is.enc.raw_pic_addr : 0;
}

int iav_get_thumbnail_info(uint32_t out[3]) {
  CpuLock lock;
  if (!in_mode(ENCODE_MODE)) return -1;
  out[0] = is.enc.thumbnail_pic_y_addr, out[1] = is.enc.thumbnail_pic_uv_addr;
  out[2] = is.enc.thumbnail_pic_y_pitch;
  return 0;
}

int iav_get_thumbnail_addr(uint32_t out[2]) {
  CpuLock lock;
  if (!in_mode(ENCODE_MODE)) return -1;
  out[0] = is.enc.thumbnail_pic_y_addr, out[1] = is.enc.thumbnail_pic_uv_addr;
  return 0;
}

uint32_t iav_get_total_h264_pics() {
  CpuLock lock;
  return in_mode(ENCODE_MODE) ? is.enc.total_pic_encoded_h264_mode : 0;
}

uint32_t iav_get_total_jpeg_pics() {
  CpuLock lock;
  return in_mode(ENCODE_MODE)
             ? is.enc.total_pic_encoded_jpeg_mode + is.enc.total_thumbnail_encoded_jpeg_mode
             : 0;
}

int iav_get_encode_yuv_info(uint32_t out[3]) {
  CpuLock lock;
  if (!in_mode(ENCODE_MODE)) return -1;
  out[0] = is.enc.encode_y_pic_addr, out[1] = is.enc.encode_uv_pic_addr;
  out[2] = is.enc.encode_yuv_pitch;
  return 0;
}

int iav_get_preview_yuv_info(uint32_t out[3]) {
  CpuLock lock;
  if (!in_mode(ENCODE_MODE)) return -1;
  out[0] = is.enc.preview_y_pic_addr, out[1] = is.enc.preview_uv_pic_addr;
  out[2] = is.enc.preview_yuv_pitch;
  return 0;
}

uint32_t iav_get_encode_pts() {
  CpuLock lock;
  return in_mode(ENCODE_MODE) ? is.enc.pts_value : 0;
}

uint32_t iav_get_fade_gain() {
  CpuLock lock;
  return in_mode(ENCODE_MODE) ? is.enc.fade_in_out_gain : 0;
}

int32_t iav_get_pause_pts() {
  CpuLock lock;
  // In ENCODE_MODE, -1 means that no pause has been recorded.
  return in_mode(ENCODE_MODE) ? is.data.pause_pts : 0;
}

int iav_get_decode_yuv_addr(uint32_t out[2]) {
  CpuLock lock;
  if (!in_mode(DECODE_MODE)) return -1;
  // Given as they stand in the DSP's message: the decode flow stores them without the translation
  // that arm() does for the encode addresses.
  out[0] = is.dec.yuv422_y_addr, out[1] = is.dec.yuv422_uv_addr;
  return 0;
}

int iav_get_jpeg_decode_info(uint32_t out[5]) {
  CpuLock lock;
  if (!in_mode(DECODE_MODE)) return -1;
  out[0] = is.dec.jpeg_y_addr, out[1] = is.dec.jpeg_uv_addr, out[2] = is.dec.jpeg_pitch;
  out[3] = is.dec.jpeg_width, out[4] = is.dec.jpeg_height;
  return 0;
}

int iav_get_jpeg_rescale_info(uint32_t* pitch, uint16_t* width, uint16_t* height, uint32_t* y,
                              uint32_t* uv) {
  CpuLock lock;
  // A pitch of 0 means there is no rescaled picture, and the outputs are left unwritten.
  if (!in_mode(DECODE_MODE) || !is.dec.jpeg_rescale_pitch) return -1;
  *pitch = is.dec.jpeg_rescale_pitch, *width = is.dec.jpeg_rescale_width;
  *height = is.dec.jpeg_rescale_height, *y = is.dec.jpeg_rescale_y_addr;
  *uv = is.dec.jpeg_rescale_uv_addr;
  return 0;
}

uint32_t iav_get_decode_error_count() {
  CpuLock lock;
  return in_mode(DECODE_MODE) ? is.dec.total_error_count : 0;
}

// ---- control operations ----

void iav_arm_audio_in_start() {
  CpuLock lock;
  // The encode flow turns 1 into 2 at its next message and starts the input at the one after.
  is.st.audio_request = 1;
}

void iav_arm_audio_start2(uint32_t pts, uint32_t window) {
  CpuLock lock;
  // The same request field as for the input, but the decode flow waits for a picture time between
  // pts and pts plus window.
  is.st.audio_request = 1;
  is.data.audio_start_pts = pts;
  is.st.audio_window = window;
}

int iav_set_illegal_vsig_id(int queue) {
  printk("register illegal video signal id");
  is.st.illegal_vsig_q = queue;
  return 0;
}

void iav_set_decode_selector(uint8_t value) { is.data.dec_selector = value; }

void iav_set_pts_window_a(uint32_t pts, uint32_t tolerance, uint8_t arm_it) {
  // The lower bound stops at 0 instead of wrapping. A time of 1000 with a tolerance of 300 gives
  // 700 to 1300. h264_step() disarms the window at its first hit.
  is.st.pts_a_lower = pts > tolerance ? pts - tolerance : 0;
  is.st.pts_a_upper = pts + tolerance;
  is.st.pts_a_armed = arm_it;
}

int iav_set_dec_thresholds(uint32_t pts, uint32_t tolerance, uint8_t arm_it) {
  // This window starts 100 before the time and is as long as the tolerance: 5000 with 600 gives
  // 4900 to 5500.
  is.st.pts_b_lower = pts > 100 ? pts - 100 : 0;
  is.st.pts_b_upper = pts + tolerance - 100;
  is.st.pts_b_armed = arm_it;
  return 0;
}

int iav_eos_flag_set(uint32_t bits) { return set_flg(is.eos_flg, bits) == E_OK ? 0 : -1; }
// clr_flg keeps the bits set in its pattern, hence the inversion.
int iav_eos_flag_clear(uint32_t bits) { return clr_flg(is.eos_flg, ~bits) == E_OK ? 0 : -1; }
int iav_eos_flag_wait(uint32_t bits) {
  // A DSP that never reports the end of its stream must not hold the stopper for ever.
  constexpr TMO EOS_WAIT_MS = 3000;
  FLGPTN p = 0;
  // TWF_ANDW waits for all the bits given, and they remain set afterwards.
  if (twai_flg(is.eos_flg, bits, TWF_ANDW, &p, EOS_WAIT_MS) == E_OK) return 0;
  printk("ERR: wait for end of stream timed out");
  return -1;
}

void iav_set_cmd_window_state(uint8_t state) {
  CpuLock lock;
  // Reopening an open window, or asking to close one that is already closed, is ignored; either
  // would otherwise restart the sequence of states.
  if (state == 3 && is.st.cmd_window == 0) return;
  if (state == 1 && is.st.cmd_window == 2) return;
  is.st.cmd_window = state;
}

void iav_set_timer_cmd_direct(uint8_t value) { is.st.timer_direct = value; }

void iav_set_watchdog_period(int which, int32_t ms) {
  // The extra 1 makes a period that is a multiple of 4 end at 1, which watchdog() closes on,
  // rather than at 0, which it takes for already closed.
  if (which == 0) is.st.wdog_reload = ms + 1;
}

void iav_clear_irq_counts() {
  CpuLock lock;
  clear_counts();
}

// ---- buffer objects bound on the DSP side ----

void iav_dsp_bind_obj(uint32_t role, const iavobj_t* obj) {
  if (role >= sizeof is.st.obj_id / sizeof is.st.obj_id[0]) return;
  CpuLock lock;
  // A null object unbinds the role: id 0 has no notification record.
  is.st.obj_id[role] = obj ? obj->id : 0;
  if (!obj) return;
  switch (role) {
    case IAV_OBJ_H264_DEC:
      // The first decoder's buffer is used only while the selector is 1; the second role sets the
      // same fields without this test.
      if (is.data.dec_selector != 1) break;
      [[fallthrough]];
    case IAV_OBJ_H264_DEC2:
      // The starting point from which h264_step() measures how far the DSP has read.
      is.dec.h264_bits_fifo = obj->bits_base;
      is.dec.bits_fifo_length = obj->bits_len;
      break;
    case IAV_OBJ_JPEG_DEC:
      is.dec.jpeg_bits_fifo = obj->bits_base;
      break;
    case IAV_OBJ_STAT_6:
      is.enc.aaa_data_fifo = obj->bits_base;
      is.enc.aaa_data_size = 0xa00;
      // Gives the readers an address before the DSP has completed its first block.
      is.st.latest_stat = obj->bits_base;
      break;
    default:
      break;
  }
}

// ---- the flows: copy and cursor, and the timer-mode step ----

uint32_t iav_encode_msg_flow(uint32_t video, uint32_t jpeg) {
  // Copies one message under the lock, then handles audio, the step of the reported mode and the
  // cursor. The return value is the number of new H.264 pictures.
  const uint8_t* m = slot_now();
  if (!m) return 0;
  using namespace iav_enc_msg;
  dsp_encode_msg_t& e = is.enc;
  uint32_t n_h = 0, n_j = 0, n_t = 0, pts_delta = 0;
  {
    // The lock covers the copy only. Publishing and sending come after it, since in ITRON most
    // service calls are not allowed with the CPU locked.
    CpuLock lock;
    pts_delta = w32(m, PTS) - e.pts_value;
    e.pts_value = w32(m, PTS);
    e.fade_in_out_gain = w32(m, FADE);
    e.encode_op_mode = m[OP_MODE];
    e.state = m[STATE];
    e.capture_state = m[CAP_STATE];
    e.num_cmds = w32(m, NUM_CMDS);
    e.error_code = w32(m, ERROR);
    const uint32_t total = w32(m, TOTAL_H264);
    // A total of 0 means the DSP's count started afresh. After 120, a total of 123 gives 3 new
    // pictures; a total of 0 clears the base, so the difference is 0 and not a wrapped number.
    if (total == 0) e.total_pic_encoded_h264_mode = e.h264_pic_counter = 0;
    n_h = total - e.total_pic_encoded_h264_mode;
    e.h264_pic_counter += n_h;
    e.total_pic_encoded_h264_mode = total;
    // A still session starts when the DSP turns to RJPEG_MODE from video or timer mode, or
    // while it is busy: its counts start again from 0.
    if (is.st.enc_session == 0 && e.encode_op_mode == RJPEG_MODE &&
        (e.prev_encode_op_mode == VIDEO_MODE || e.prev_encode_op_mode == TIMER_MODE ||
         e.state == ENC_BUSY_STATE)) {
      is.st.enc_session = 1;
      e.total_still_pic_counter = e.total_pic_encoded_jpeg_mode = e.jpeg_pic_counter = 0;
      e.total_thumbnail_encoded_jpeg_mode = e.thumb_pic_counter = 0;
      // Forgotten so that the first raw and YUV pictures of the session are announced even at an
      // address used before.
      is.data.last_raw_addr = is.data.last_yuv_addr = DSP_ADDR_NONE;
    }
    // Updated only after the session test, which needs the mode of the previous message.
    e.prev_encode_op_mode = e.encode_op_mode;
    const uint32_t tj = w32(m, TOTAL_JPEG), tt = w32(m, TOTAL_THUMB);
    if (tj == 0) e.total_pic_encoded_jpeg_mode = e.jpeg_pic_counter = 0;
    n_j = tj - e.total_pic_encoded_jpeg_mode;
    e.jpeg_pic_counter += n_j;
    e.total_pic_encoded_jpeg_mode = tj;
    if (tt == 0) e.total_thumbnail_encoded_jpeg_mode = e.thumb_pic_counter = 0;
    n_t = tt - e.total_thumbnail_encoded_jpeg_mode;
    e.thumb_pic_counter += n_t;
    e.total_thumbnail_encoded_jpeg_mode = tt;
    e.total_still_pic_counter = e.jpeg_pic_counter + e.thumb_pic_counter;
    e.raw_pic_addr = arm(w32(m, RAW_ADDR));
    e.raw_pic_width = w32(m, RAW_W), e.raw_pic_height = w32(m, RAW_H);
    e.raw_pic_pitch = w32(m, RAW_PITCH);
    e.thumbnail_pic_y_addr = arm(w32(m, THUMB_Y)), e.thumbnail_pic_uv_addr = arm(w32(m, THUMB_UV));
    e.thumbnail_pic_y_pitch = w32(m, THUMB_PITCH);
    e.encode_y_pic_addr = arm(w32(m, ENC_Y)), e.encode_uv_pic_addr = arm(w32(m, ENC_UV));
    e.encode_yuv_pitch = w32(m, ENC_PITCH);
    e.preview_y_pic_addr = arm(w32(m, PREV_Y)), e.preview_uv_pic_addr = arm(w32(m, PREV_UV));
    e.preview_yuv_pitch = w32(m, PREV_PITCH);
    const uint32_t stat = w32(m, AAA_FIFO);
    if (stat != DSP_ADDR_NONE) {
      // The previous block is complete now: it becomes the latest one the 3A side reads.
      if (e.aaa_data_fifo) {
        // The DSP writes this memory behind the CPU's cache, so stale lines must go before the
        // block is read.
        inv_d_cache_region(dram_ptr(e.aaa_data_fifo), STAT_BYTES);
        is.st.latest_stat = e.aaa_data_fifo;
      }
      e.aaa_data_fifo = arm(stat);
      e.aaa_data_size = w32(m, AAA_SIZE);
    } else if (e.aaa_data_fifo) {
      inv_d_cache_region(dram_ptr(e.aaa_data_fifo), STAT_BYTES);
    }
  }
  iav_state_t& st = is.st;
  // The audio input starts at the second message after its request.
  if (st.audio_request == 2) {
    st.audio_request = 0;
    aud_ain_start();
  } else if (st.audio_request == 1) {
    // The test for 2 comes first, so one message cannot both advance the request and start the
    // input.
    st.audio_request = 2;
  }
  if (e.encode_op_mode == VIDEO_MODE) {
    video_mode(video, n_h, n_j, pts_delta);
  } else if (e.encode_op_mode == RJPEG_MODE) {
    // Thumbnails have descriptors of their own, so they are added to the number to publish.
    rjpeg_mode(jpeg, n_j + n_t);
  } else if (e.encode_op_mode == MJPEG_MODE) {
    mjpeg_mode(jpeg, n_j);
  } else if (e.encode_op_mode == TIMER_MODE) {
    // 1 is a timer mode that was asked for, confirmed through the flag if there is no error; 0 is
    // one the DSP entered by itself. The 2 stored below makes further timer messages pass without
    // effect.
    if (st.timer_request == 1) {
      if (e.error_code == 0) set_flag(is.mode_flg, IAV_MODE_FLG_TIMER);
    } else if (st.timer_request == 0) {
      printk("Illegal signal detected by DSP. Enter TIMER_MODE automatically.");
      close_video_on_lost_signal(video);
      notify(st.illegal_vsig_q, 0x50000041);
    }
    st.timer_request = 2;
  }
  // Last, because m points into the slot that is being left.
  iav_rq_advance();
  return n_h;
}

namespace {

// Decode errors are reported at the first and then at every growth of ten.
void dec_errors() {
  dsp_decode_msg_t& d = is.dec;
  iav_state_t& st = is.st;
  const iavobj_sync_t* s = sync_of(st.obj_id[IAV_OBJ_H264_DEC]);
  const int fq = s ? s->frame_thres_queue : 0;
  if (d.error_status != 0 && fq > 0) {
    // With a first report at 1 error, the next one goes out when the total reaches 11.
    if (st.last_dec_errors == 0 || d.total_error_count >= st.last_dec_errors + 10) {
      send(fq, 0x50000050, d.error_status, d.total_error_count);
      st.last_dec_errors = d.total_error_count;
    }
  } else if (d.error_status == 0 && d.total_error_count == 0) {
    st.last_dec_errors = 0;
  }
}

// A picture captured as JPEG during playback: the main picture and its thumbnail, which takes the
// last 51200 bytes of the bits buffer.
void publish_capture(const uint8_t* m) {
  using namespace iav_dec_msg;
  dsp_decode_msg_t& d = is.dec;
  const uint32_t jpeg = is.st.obj_id[IAV_OBJ_JPEG_ENC];
  d.jpeg_bits_fifo = w32(m, JPEG_SIZE);
  d.jpeg_thumbnail_size = w32(m, THUMB_SIZE);
  if (!jpeg) return;
  const bits_info_t pic{1, 0, iavobj_get_bits_base(jpeg), bits_size_flags(d.jpeg_bits_fifo, 5)};
  // The limit is the last byte of the buffer, so subtracting 0xc7ff (51199) leaves exactly 51200
  // bytes up to and including it.
  const bits_info_t thumb{1, 0, iavobj_get_bits_limit(jpeg) - 0xc7ff, bits_size_flags(d.jpeg_thumbnail_size, 6)};
  iavobj_add_desc(jpeg, &pic);
  iavobj_add_desc(jpeg, &thumb);
  const iavobj_sync_t* s = sync_of(jpeg);
  // The count is 2: the picture and its thumbnail.
  if (s) send(s->frame_thres_queue, 0x50000001, 2);
}

void h264_step(const uint8_t* m) {
  using namespace iav_dec_msg;
  dsp_decode_msg_t& d = is.dec;
  iav_state_t& st = is.st;
  const uint32_t a = arm(w32(m, H264_RP));
  const uint32_t obj = is.data.dec_selector == 1 ? st.obj_id[IAV_OBJ_H264_DEC] : st.obj_id[IAV_OBJ_H264_DEC2];
  if (obj && d.h264_bits_fifo) {
    const uint32_t base = iavobj_get_bits_base(obj), lim = iavobj_get_bits_limit(obj);
    // Bytes read since the last message, across the wrap if needed. With a buffer from 0x1000 to
    // 0x1fff, going from 0x1f00 to 0x1100 gives 0x100 up to the end plus 0x100 from the base,
    // 0x200 in all.
    const uint32_t used = d.h264_bits_fifo <= a ? a - d.h264_bits_fifo : (lim - d.h264_bits_fifo + 1) + (a - base);
    if (used) {
      iavobj_dsp_update_bits_rp(obj, used);
      d.h264_bits_fifo = a;
    }
  }
  const uint32_t num = w32(m, DECODED);
  const int32_t delta = static_cast<int32_t>(num - d.decoded_pic_number);
  // A count lower than the last one means the DSP began again, so the whole new count is added:
  // from 50 to 3 adds 3.
  d.decode_count += delta < 0 ? num : static_cast<uint32_t>(delta);
  d.decoded_pic_number = num;
  const iavobj_sync_t* s = sync_of(st.obj_id[IAV_OBJ_H264_DEC]);
  const int fq = s ? s->frame_thres_queue : 0;
  // The threshold is subtracted instead of clearing the counter, so the surplus carries over: 12
  // decoded with a threshold of 10 leaves 2.
  if (s && fq > 0 && s->frame_thres_frames && d.decode_count >= s->frame_thres_frames &&
      send(fq, 0x50000000, s->frame_thres_frames))
    d.decode_count -= s->frame_thres_frames;
  // Works once: the window is disarmed at the first hit even when there is no queue to tell.
  if (st.pts_a_armed && st.pts_a_lower <= d.latest_pts && d.latest_pts <= st.pts_a_upper) {
    if (fq > 0) send(fq, 0x50000022, 0);
    st.pts_a_armed = 0;
    st.pts_a_lower = st.pts_a_upper = 0;
  }
  if (st.pts_b_armed && st.pts_b_lower <= d.latest_pts && d.latest_pts <= st.pts_b_upper) {
    if (fq > 0) send(fq, 0x50000023, 0);
    st.pts_b_armed = 0;
    st.pts_b_lower = st.pts_b_upper = 0;
  }
  if (s && obj) {
    int32_t v = 0;
    if (s->mem_runout_type == 1) v = iavobj_get_undecoded_size(obj);
    if (s->mem_runout_type == 2) v = iavobj_get_avail_desc_count(obj);
    const uint32_t value = v < 0 ? 0 : static_cast<uint32_t>(v);
    // Reports a low level, the opposite of enc_runout(), and has no latch: the message is sent at
    // each pass while the value is at or below the threshold.
    if (s->mem_runout_param && s->mem_runout_param >= value) send(s->mem_runout_queue, 0x5000000d, value);
  }
}

}  // namespace

void iav_decode_msg_flow() {
  const uint8_t* m = slot_now();
  if (!m) return;
  using namespace iav_dec_msg;
  dsp_decode_msg_t& d = is.dec;
  {
    // Held for the copy only, so that accessors never see half of one message and half of the
    // next.
    CpuLock lock;
    d.state = m[STATE];
    d.num_cmds = w32(m, NUM_CMDS);
    d.error_status = w32(m, ERROR);
    d.total_error_count = w32(m, ERRORS);
    d.latest_clock_counter = w32(m, CLOCK);
    d.latest_pts = w32(m, PTS);
    d.yuv422_y_addr = w32(m, YUV_Y), d.yuv422_uv_addr = w32(m, YUV_UV);
    d.jpeg_rescale_pitch = w32(m, RESCALE_PITCH);
    d.jpeg_rescale_width = static_cast<uint16_t>(get_le16(m + RESCALE_W));
    d.jpeg_rescale_height = static_cast<uint16_t>(get_le16(m + RESCALE_H));
    d.jpeg_rescale_y_addr = w32(m, RESCALE_Y), d.jpeg_rescale_uv_addr = w32(m, RESCALE_UV);
    d.jpeg_y_addr = w32(m, JPEG_Y), d.jpeg_uv_addr = w32(m, JPEG_UV);
    d.jpeg_pitch = w32(m, JPEG_PITCH), d.jpeg_width = w32(m, JPEG_W), d.jpeg_height = w32(m, JPEG_H);
  }
  dec_errors();
  iav_state_t& st = is.st;
  // The sound starts once, when a picture has been decoded and its time lies in the window. A
  // start of 9000 with a window of 3000 accepts 9000 to 12000.
  if (st.audio_request == 1 && w32(m, DECODED) != 0 && is.data.audio_start_pts <= d.latest_pts &&
      d.latest_pts <= is.data.audio_start_pts + st.audio_window) {
    aud_aout_start();
    st.audio_request = 0;
  }
  const uint32_t decoded = w32(m, DECODED);
  switch (d.state) {
    case DEC_IDLE_STATE:
      d.decoded_pic_number = decoded;
      // Leaving playback clears the counts, so that the next playback is not measured against the
      // old one.
      if (d.pre_state == DEC_H264DEC_STATE) d.decode_count = d.decoded_pic_number = d.jpeg_frame_count = 0;
      d.pre_state = DEC_IDLE_STATE;
      break;
    case DEC_JPEGSTILL_STATE: {
      d.decoded_pic_number = decoded;
      d.pre_state = DEC_JPEGSTILL_STATE;
      const uint32_t n = w32(m, JPEG_CAPTURES) - d.jpeg_capture_count;
      d.jpeg_capture_count = w32(m, JPEG_CAPTURES);
      d.jpeg_frame_count = w32(m, JPEG_FRAMES);
      // Only a step of exactly one is published, since the message describes a single capture.
      if (n == 1) publish_capture(m);
      break;
    }
    case DEC_H264DEC_STATE: {
      // The still state leaves its own value in this counter, so playback starts from 0 to find
      // new captures.
      if (d.pre_state == DEC_JPEGSTILL_STATE) d.jpeg_frame_count = 0;
      d.pre_state = DEC_H264DEC_STATE;
      const uint32_t n = w32(m, JPEG_FRAMES) - d.jpeg_frame_count;
      d.jpeg_frame_count = w32(m, JPEG_FRAMES);
      if (n == 1) publish_capture(m);
      h264_step(m);
      break;
    }
    default:
      break;
  }
  iav_rq_advance();
}

// ---- forced end of a video session, and the audio decoder's run-out check ----

void iav_force_video_eos() {
  printk("detect ENC_BUSY_STATE");
  const uint32_t video = is.st.obj_id[IAV_OBJ_VIDEO_ENC];
  // The end descriptor is written into the next slot without waiting for the DSP. With no ring,
  // the session is still reset and the reader still told.
  if (bits_info_t* d = next_desc_slot(video)) {
    d->size_flags = bits_size_flags(0xffffff, bits_flags(*d));
    d->start_addr = DSP_ADDR_NONE;
    iavobj_dsp_add_desc(video);
  }
  dsp_encode_msg_t& e = is.enc;
  e.total_pic_encoded_h264_mode = e.h264_pic_counter = 0;
  is.st.enc_session = 0;
  // With pre_state idle, an idle message that follows finds no stream to close, so the end is not
  // reported twice.
  e.pre_state = ENC_IDLE_STATE;
  is.data.pause_pts = -1;
  const iavobj_sync_t* s = sync_of(video);
  if (s) send(s->frame_thres_queue, 0x50000000, 0xffff);
}

void iav_check_audio_dec_runout() {
  const uint32_t obj = iavobj_role_id(IAV_OBJ_AUDIO_DEC);
  const iavobj_sync_t* s = sync_of(obj);
  // The check applies only to records that measure free descriptors.
  if (!s || s->mem_runout_type != 2) return;
  const int32_t n = iavobj_get_avail_desc_count(obj);
  const uint32_t count = n < 0 ? 0 : static_cast<uint32_t>(n);
  // Reports a count at or below the threshold, through the ipsnd_mqueue form that send() uses when
  // sns_ctx() reports a non-task context.
  if (s->mem_runout_param && s->mem_runout_param >= count && s->mem_runout_queue > 0)
    ipsnd_mqueue(s->mem_runout_queue, 0x50000010, count, 0);
}
