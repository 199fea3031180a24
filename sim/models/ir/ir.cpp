/*
 * Plays queued infrared pulse trains in simulated time and turns their edges into 16-bit widths in
 * a FIFO that software reads. send() queues edges, fire_edge() takes them out when due, and push()
 * stores them while the receiver runs. The interrupt comes from the fill threshold or from the
 * idle timeout, whichever finds armed_ set first, and then not again until a CTRL write arms it.
 */
#include "sim/ir.h"

#include "sim/intc.h"

namespace sim {

namespace {
constexpr uint64_t GAP = ~uint64_t{0};  // an edge whose width is the idle time before it
constexpr uint64_t MAX_COUNT = 0xFFFF;
}  // namespace

IrReceiver::IrReceiver(Intc& intc) : intc_(intc) {
  edge_ev_.fire = fire_edge;
  edge_ev_.owner = this;
  idle_ev_.fire = fire_idle;
  idle_ev_.owner = this;
}

IrReceiver::~IrReceiver() {
  sched().cancel(&edge_ev_);
  sched().cancel(&idle_ev_);
}

void IrReceiver::reset() {
  sched().cancel(&edge_ev_);
  sched().cancel(&idle_ev_);
  edges_.clear();
  fifo_.clear();
  ctrl_ = 0;
  overflow_ = pending_ = armed_ = false;
  last_edge_ = air_end_ = sched().now();
  lost_ = 0;
  update_line();
}

uint32_t IrReceiver::counts(uint64_t us) {
  // The cap comes before the multiplication, which would overflow 64 bits for a very long gap; 10
  // s is already past the 16-bit limit. Below it the result is rounded: 9000 us gives 118.65, so
  // 119.
  if (us >= 10'000'000) return MAX_COUNT;
  const uint64_t c = (us * 27'000'000 + 1'024'000'000) / 2'048'000'000;
  return static_cast<uint32_t>(c > MAX_COUNT ? MAX_COUNT : c);
}

void IrReceiver::update_line() { intc_.set_line(LINE, pending_ && interrupting()); }

void IrReceiver::push(uint64_t width_ns) {
  if (!running()) return;
  // A full FIFO keeps its old words and drops the new one. overflow_ then stays set until a reset
  // or a rearm.
  if (fifo_.size() >= FIFO_DEPTH) {
    overflow_ = true;
    ++lost_;
  } else {
    fifo_.push_back(static_cast<uint16_t>(counts(width_ns / 1000)));
  }
  if (armed_ && fifo_.size() >= THRESHOLD) {
    armed_ = false;
    pending_ = true;
    update_line();
  }
}

void IrReceiver::send(const std::vector<uint32_t>& durations_us) {
  if (durations_us.empty()) return;
  // A train starts no earlier than the end of the air time already queued, so calls made back to
  // back play in turn and edges_ stays sorted by time.
  ns_t at = air_end_ > sched().now() ? air_end_ : sched().now();
  edges_.push_back({at, GAP});
  for (uint32_t d : durations_us) {
    at += ns_t{d} * 1000;
    edges_.push_back({at, ns_t{d} * 1000});
  }
  air_end_ = at;
  if (!edge_ev_.scheduled()) sched().schedule_at(&edge_ev_, edges_.front().at);
}

void IrReceiver::pause(uint64_t us) {
  air_end_ = (air_end_ > sched().now() ? air_end_ : sched().now()) + us * 1000;
}

void IrReceiver::fire_edge(Event* e) {
  auto& self = *static_cast<IrReceiver*>(e->owner);
  const ns_t now = sched().now();
  while (!self.edges_.empty() && self.edges_.front().at <= now) {
    const Edge edge = self.edges_.front();
    self.edges_.pop_front();
    self.push(edge.width_ns == GAP ? now - self.last_edge_ : edge.width_ns);
    self.last_edge_ = now;
  }
  if (!self.edges_.empty()) sched().schedule_at(&self.edge_ev_, self.edges_.front().at);
  sched().schedule_in(&self.idle_ev_, IDLE_NS);
}

void IrReceiver::fire_idle(Event* e) {
  auto& self = *static_cast<IrReceiver*>(e->owner);
  if (self.armed_ && !self.fifo_.empty()) {
    self.armed_ = false;
    self.pending_ = true;
    self.update_line();
  }
}

uint32_t IrReceiver::read(uint32_t offset, unsigned) {
  switch (offset) {
    case CTRL: return ctrl_ | (overflow_ ? ST_OVERFLOW : 0u);
    case COUNT: return static_cast<uint32_t>(fifo_.size());
    case DATA: {
      if (fifo_.empty()) return 0;
      const uint16_t w = fifo_.front();
      fifo_.pop_front();
      return w;
    }
    default: return 0;
  }
}

void IrReceiver::write(uint32_t offset, uint32_t v, unsigned) {
  if (offset != CTRL) return;
  if (v & CTL_RESET) {
    fifo_.clear();
    overflow_ = pending_ = armed_ = false;
    ctrl_ = 0;
    last_edge_ = sched().now();
    update_line();
    return;
  }
  const bool was_running = running();
  ctrl_ = v & ~(ST_OVERFLOW | CTL_REARM);
  if (v & CTL_REARM) overflow_ = false;
  if (running() && (!was_running || (v & CTL_REARM))) {
    armed_ = true;
    pending_ = false;
    // Words may already be waiting at the moment of arming. With no edge or idle event left to
    // announce them, the interrupt has to be raised here.
    if (fifo_.size() >= THRESHOLD ||
        (!fifo_.empty() && !idle_ev_.scheduled() && !edge_ev_.scheduled())) {
      armed_ = false;
      pending_ = true;
    }
  }
  // The first gap after enabling counts from this moment, not from an edge that passed while the
  // receiver was off.
  if (!was_running && running()) last_edge_ = sched().now();
  update_line();
}

}  // namespace sim
