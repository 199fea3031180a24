// Input tests: a board whose drivers and HMI service are up, short scenarios played from now in
// virtual time, and the HMI words they post, in order.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drv_test.h"
#include "hmi.h"
#include "ktest.h"
#include "peripheral.h"
#include "printk.h"
#include "sim/scenario.h"
#include "sysmem.h"
#include "bootparam.h"

namespace input {

// What the main task does before and in its user-interface step, without the shell.
inline void system_up() {
  bp_load();
  mmu_setup();
  tsk_name_init();
  rtksys_init();
  peripheral_init();
}

// Scenario lines ("<time> <event> [args]") played from now on; the lines must pass the load
// checks.
inline void play(const std::string& text) {
  struct Pending {
    sim::Event ev;
    sim::Scenario::Entry entry;
  };
  static std::vector<std::unique_ptr<Pending>> pending;
  pending.clear();
  sim::Scenario s;
  const std::string err = s.parse(text);
  ASSERT_EQ(err, "");
  for (const auto& e : s.entries()) {
    auto p = std::make_unique<Pending>();
    p->entry = e;
    p->ev.owner = p.get();
    p->ev.fire = [](sim::Event* ev) {
      auto* me = static_cast<Pending*>(ev->owner);
      (*sim::Scenario::handler(me->entry.event))(drv::B(), me->entry.args);
    };
    sim::sched().schedule_in(&p->ev, e.when);
    pending.push_back(std::move(p));
  }
}

// The words posted from now until `ms` have passed, with their arrival times from now.
using Arrivals = std::vector<std::pair<uint64_t, HMI_MSG>>;
inline Arrivals receive_for(uint64_t ms) {
  Arrivals got;
  const uint64_t t0 = ktest::now_ms(), end = t0 + ms;
  for (uint64_t now = t0; now < end; now = ktest::now_ms()) {
    HMI_MSG m = 0;
    if (hmi_trcv_msg(&m, static_cast<TMO>(end - now)) == E_OK)
      got.emplace_back(ktest::now_ms() - t0, m);
  }
  return got;
}

inline std::vector<HMI_MSG> words(const Arrivals& a) {
  std::vector<HMI_MSG> w;
  for (const auto& x : a) w.push_back(x.second);
  return w;
}

inline std::vector<HMI_MSG> words_for(uint64_t ms) { return words(receive_for(ms)); }

}  // namespace input
