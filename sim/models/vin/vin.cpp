/*
 * Models a video input block as a register file plus one event that stands for the sensor's frame
 * clock. CTRL writes start, stop or reset that event, and each tick raises FRAME_IRQ, runs the
 * frame hooks and arms the next one. Reads work out the ready and status bits from the reset and
 * frame state.
 */
#include "sim/vin.h"

#include "sim/intc.h"

namespace sim {

Vin::Vin(Intc& intc) : intc_(intc) {
  ev_.fire = tick;
  ev_.owner = this;
}

Vin::~Vin() { sched().cancel(&ev_); }

void Vin::reset() {
  sched().cancel(&ev_);
  for (auto& r : regs_) r = 0;
  reads_since_reset_ = frames_ = resets_ = restarts_ = 0;
  resetting_ = never_ready_ = false;
  signal_ = true;
  frame_start_ = frame_len_ = 0;
  start_window_due_ = true;
  start_window_ = {};
}

Vin::Window Vin::window() const {
  const uint32_t s = regs_[WIN_START / 4], e = regs_[WIN_END / 4];
  return {(s >> 16) & 0x1FFF, s & 0xFFF, (e >> 16) & 0x1FFF, e & 0xFFF};
}

void Vin::schedule() {
  // The period is asked for anew on each call, so a change takes effect from the next frame; with
  // no hook or a zero period the event stops.
  double ns = frame_ns ? frame_ns() : 0;
  frame_len_ = static_cast<ns_t>(ns);
  if (enabled() && ns > 0) sched().schedule_in(&ev_, frame_len_);
  else sched().cancel(&ev_);
}

void Vin::tick(Event* e) {
  Vin* v = static_cast<Vin*>(e->owner);
  if (!v->enabled()) return;
  if (v->on_sensor_frame) v->on_sensor_frame();
  if (v->signal()) {
    ++v->frames_;
    v->frame_start_ = sched().now();
    v->intc_.pulse(FRAME_IRQ);
    if (v->on_frame) v->on_frame();
  }
  v->schedule();
}

uint32_t Vin::read(uint32_t offset, unsigned) {
  if (offset >= sizeof regs_) return 0;
  // Software polls for the end of a reset: the read that reaches READY_AFTER_READS already returns
  // bit 31 clear and bit 30 set.
  if (offset == CTRL && resetting_ && !never_ready_ && ++reads_since_reset_ >= READY_AFTER_READS) {
    resetting_ = false;
    regs_[0] = (regs_[0] & ~(1u << 31)) | (1u << 30);
  }
  if (offset == STATUS)
    return signal() && frames_ && sched().now() - frame_start_ < frame_len_ / 2 ? 0x40 : 0;
  uint32_t v = regs_[offset / 4];
  if (offset == WIN_START || offset == WIN_END) return (v & 0x1FFF0000) | (v & 0xFFF);
  return v;
}

void Vin::write(uint32_t offset, uint32_t v, unsigned) {
  // The status word and the four information words at 0x03C to 0x048 are the block's own.
  if (offset >= sizeof regs_ || offset == STATUS || (offset >= 0x03C && offset <= 0x048)) return;
  if (offset == BLACK || offset == BLACK + 4 || offset == BLACK + 8 || offset == BLACK + 12)
    v &= 0x7FFF;
  if (offset == CTRL) {
    bool was = enabled();
    // Bit 31 drops the other CTRL bits and the pending frame, and lets the next window be captured
    // again.
    if (v & (1u << 31)) {
      ++resets_;
      resetting_ = true;
      reads_since_reset_ = 0;
      regs_[0] = 1u << 31;
      start_window_due_ = true;
      sched().cancel(&ev_);
      return;
    }
    if ((v & (1u << 10)) && !(regs_[0] & (1u << 10))) ++restarts_;
    // The ready bit is the block's own.
    regs_[0] = (v & ~(1u << 30)) | (regs_[0] & (1u << 30));
    // Rescheduling only on a change keeps the frame phase when CTRL is rewritten.
    if (enabled() != was) schedule();
    return;
  }
  regs_[offset / 4] = v;
  // The window's end is written after its start: the pair is whole.
  if (offset == WIN_END && start_window_due_) {
    start_window_ = window();
    start_window_due_ = false;
  }
}

}  // namespace sim
