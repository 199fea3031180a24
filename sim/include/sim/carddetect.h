// The card-detect switch of SD slot 0. The socket's switch pulls GPIO 67 low while a card is in;
// the same signal is source 24 of the interrupt controller, which the firmware senses on both
// edges. A real switch bounces as the card slides in or out: a scenario scripts the settling as a
// number of extra flips spaced by a gap.
//
// Scenario event:
//   <time> card-detect in|out [bounce <n> [<gap>]]
// At <time> the switch goes to the new state (no change when it is there already); with bounce
// it then leaves that state and comes back n times, each change <gap> after the one before
// (default 1ms; a gap of 0 puts every change at the same instant, so the firmware sees one edge
// and the final level). "card-detect in bounce 1 2us" on a card that is in is a short break of
// the contact.
//
// On the board the SD host model's card of slot 0 moves the switch too: "sd-insert 0 ..." and
// "sd-remove 0" close and open it at once (and power-on sets it from the socket); card-detect
// scripts the contact alone, for bounce and breaks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/memmap.h"
#include "sim/sched.h"

namespace sim {

class Intc;

class CardDetect {
 public:
  static constexpr unsigned LINE = SDQOV_CD_IRQ;
  static constexpr unsigned PIN = 67;

  explicit CardDetect(Intc& intc);
  // Board power-on: the switch keeps its state (the card stays in the socket); scripted changes
  // still to come are forgotten.
  void reset();

  // The switch now: true while a card is in (the pin is low).
  bool present() const { return present_; }
  bool pin_level() const { return !present_; }
  // Changes the switch at once.
  void set(bool present);
  // Schedules a change at `when` (absolute simulated time) with its bounce.
  void script(ns_t when, bool present, unsigned bounce = 0, ns_t gap = NS_PER_MS);
  // Parses the arguments of a scenario event and schedules them from now; "" or an error text.
  std::string script_args(const std::string& args);
  // A scenario event's arguments ("in|out [bounce N [GAP]]"); "" or an error text.
  static std::string parse_args(const std::string& args, bool* present, unsigned* bounce, ns_t* gap);
  // Level changes of the pin so far.
  uint64_t edges() const { return edges_; }

  // The GPIO side of the pin: called with the new level at every change.
  std::function<void(bool level)> on_pin;

 private:
  struct Change {
    Event ev;
    CardDetect* self;
    bool present;
  };
  static void fire(Event* e);
  void drive();
  Intc& intc_;
  bool present_ = false;
  uint64_t edges_ = 0;
  std::vector<std::unique_ptr<Change>> pending_;
};

}  // namespace sim
