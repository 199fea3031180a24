/*
 * Simulates a card slot's detect pin, contact bounce included. A "card-detect" event is parsed and
 * laid out as a series of timed changes, which wait in pending_ with their scheduler events. When
 * one fires it leaves the list, and a real change of level goes to the interrupt line and the
 * on_pin listener. A reset drops the waiting changes but keeps the card's state.
 */
#include "sim/carddetect.h"

#include <sstream>

#include "sim/board.h"
#include "sim/intc.h"
#include "sim/log.h"
#include "sim/scenario.h"

namespace sim {

namespace {

const bool registered = [] {
  Scenario::register_event("card-detect", [](Board& b, const std::string& args) {
    return b.card_detect.script_args(args);
  });
  Scenario::register_check("card-detect", [](const std::string& args) -> std::string {
    bool present = false;
    unsigned bounce = 0;
    ns_t gap = 0;
    return CardDetect::parse_args(args, &present, &bounce, &gap);
  });
  return true;
}();

}  // namespace

CardDetect::CardDetect(Intc& intc) : intc_(intc) { (void)registered; }

void CardDetect::reset() {
  // The events live inside the Change objects, so they must leave the scheduler before clear()
  // frees them.
  for (auto& c : pending_) sched().cancel(&c->ev);
  pending_.clear();
  drive();
}

void CardDetect::drive() {
  intc_.set_line(LINE, pin_level());
  if (on_pin) on_pin(pin_level());
}

void CardDetect::set(bool present) {
  if (present == present_) return;
  present_ = present;
  ++edges_;
  drive();
}

void CardDetect::fire(Event* e) {
  auto* c = static_cast<Change*>(e->owner);
  CardDetect* self = c->self;
  // Copied first, because the erase below frees c and the event within it.
  const bool present = c->present;
  for (size_t i = 0; i < self->pending_.size(); ++i) {
    if (self->pending_[i].get() == c) {
      self->pending_.erase(self->pending_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  self->set(present);
}

void CardDetect::script(ns_t when, bool present, unsigned bounce, ns_t gap) {
  ns_t at = when;
  // Even steps carry the wanted state, so the series ends on it: "in bounce 2" with the default 1
  // ms gap gives in, out, in, out, in at 0 to 4 ms.
  for (unsigned k = 0; k <= 2 * bounce; ++k, at += gap) {
    auto c = std::make_unique<Change>();
    c->ev.fire = fire;
    c->ev.owner = c.get();
    c->self = this;
    c->present = (k % 2 == 0) ? present : !present;
    sched().schedule_at(&c->ev, at);
    pending_.push_back(std::move(c));
  }
}

std::string CardDetect::parse_args(const std::string& args, bool* present, unsigned* bounce,
                                   ns_t* gap) {
  std::istringstream in(args);
  std::string state, word, gap_text;
  in >> state;
  if (state != "in" && state != "out") return "'" + args + "': expected in or out";
  *present = state == "in";
  *bounce = 0;
  *gap = NS_PER_MS;
  if (in >> word) {
    if (word != "bounce" || !(in >> *bounce)) return "'" + args + "': expected bounce <n> [<gap>]";
    if (in >> gap_text && !Scenario::parse_time(gap_text, gap))
      return "'" + args + "': bad gap '" + gap_text + "'";
    if (in >> word) return "'" + args + "': unexpected '" + word + "'";
  }
  return {};
}

std::string CardDetect::script_args(const std::string& args) {
  bool present = false;
  unsigned bounce = 0;
  ns_t gap = 0;
  std::string err = parse_args(args, &present, &bounce, &gap);
  if (err.empty()) script(sched().now(), present, bounce, gap);
  return err;
}

}  // namespace sim
