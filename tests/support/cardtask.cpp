/*
 * Test and firmware task meet in one shared state: the task polls it between delays, while the
 * test advances the board in 10 ms slices and watches the flags the task sets.
 */
#include "cardtask.h"

#include <gtest/gtest.h>

#include "card.h"
#include "ffuc.h"
#include "kernel.h"
#include "pf.h"

namespace cardtask {

namespace {

struct State {
  volatile bool unmount_asked = false;
  volatile bool unmounted = false;
  volatile bool work_done = false;
  bool utf16 = false;
  std::function<void()> work;
};
State st;

void task_body() {
  if (st.utf16) ffuc_set(FFUC_ALWAYS);
  while (!st.unmount_asked) {
    if (st.work && !st.work_done) {
      st.work();
      // Set only after the work returns, so the wait in run() cannot end halfway through it.
      st.work_done = true;
    }
    dly_tsk(5);
  }
  pf_unmount('d', 0);
  st.unmounted = true;
}

}  // namespace

void arm(bool utf16_names) {
  st.unmount_asked = false;
  st.unmounted = false;
  st.work_done = false;
  st.utf16 = utf16_names;
  st.work = nullptr;
  on_card_ready(task_body);
}

void disarm() { on_card_ready(nullptr); }

bool run(sim::Board& board, std::function<void()> work, sim::ns_t limit) {
  st.work_done = false;
  st.work = std::move(work);
  const sim::ns_t end = board.now() + limit;
  while (!st.work_done && board.now() < end) {
    // The limit is checked between slices, so 25 ms allows three slices, 30 ms.
    if (board.run_for(10 * sim::NS_PER_MS) != sim::Stop::TimeReached) break;
  }
  st.work = nullptr;
  return st.work_done;
}

void unmount(sim::Board& board) {
  st.unmount_asked = true;
  // At most 1000 slices of 10 ms: 10 s of board time.
  for (int i = 0; i < 1000 && !st.unmounted; ++i) {
    if (board.run_for(10 * sim::NS_PER_MS) != sim::Stop::TimeReached) return;
  }
  EXPECT_TRUE(st.unmounted);
}

bool unmounted() { return st.unmounted; }

}  // namespace cardtask
