// The OS abstraction layer: folded results, the sixteen task slots with heap stacks, the task
// queries and the time stamp.
#include <gtest/gtest.h>

#include <vector>

#include "abs.h"
#include "ktest.h"
#include "printk.h"
#include "sys_heap.h"
#include "systest.h"

namespace {

int64_t heap_free() {
  int64_t n = 0;
  for (const sys_heap_cfg* c = sys_heap_regions; c->start; ++c) n += sys_heap_free_units(c->start);
  return n;
}

void sleeper(VP_INT) { abs_slp_tsk(); }

TEST(Abs, SixteenTasksThenTheSeventeenthIsRefused) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    tsk_name_init();
    const int64_t heap = heap_free();
    std::vector<int> ids;
    for (int i = 0; i < ABS_TASK_SLOTS; ++i) {
      const int id = abs_create_task(1, sleeper, ktest::ROOT_PRI - 1, 0x100);
      ASSERT_GT(id, 0) << i;
      EXPECT_EQ(abs_tsk_alive(id), 1) << "activated and now asleep";
      EXPECT_STREQ(get_tsk_name(static_cast<ID>(id)), "abs_rtktask");
      ids.push_back(id);
    }
    const int64_t full = heap_free();
    EXPECT_LT(full, heap) << "the stacks come from the C-library heap";
    // The seventeenth: no slot, no task, no stack.
    EXPECT_EQ(abs_create_task(1, sleeper, ktest::ROOT_PRI - 1, 0x100), -1);
    EXPECT_EQ(heap_free(), full);
    const T_CTSK probe = ktest::task(sleeper, ktest::ROOT_PRI + 1);
    const ER_ID next = acre_tsk(&probe);
    EXPECT_EQ(next, ids.back() + 1) << "no task was made in between";
    // A task it did not make.
    EXPECT_EQ(abs_delete_task(next), -1);
    EXPECT_EQ(abs_delete_task(ktest::ROOT_ID), -1);
    EXPECT_EQ(abs_delete_task(0), -1);
    EXPECT_EQ(del_tsk(next), E_OK);
    // A living task cannot be deleted; terminated, it can, and its slot and stack come back.
    EXPECT_EQ(abs_delete_task(ids[0]), E_OBJ);
    for (int id : ids) {
      EXPECT_EQ(abs_ter_tsk(id), 0);
      EXPECT_EQ(abs_tsk_alive(id), 0);
      EXPECT_EQ(abs_delete_task(id), E_OK);
    }
    EXPECT_EQ(heap_free(), heap);
    const int again = abs_create_task(0, sleeper, 7, 0x100);
    ASSERT_GT(again, 0);
    EXPECT_EQ(abs_tsk_alive(again), 0) << "not activated";
    EXPECT_EQ(abs_get_pri(again), 7) << "a dormant task's initial priority";
    EXPECT_EQ(abs_act_tsk(again), 0);
    EXPECT_EQ(abs_get_pri(again), 7);
    EXPECT_EQ(abs_ter_tsk(again), 0);
    EXPECT_EQ(abs_delete_task(again), E_OK);
  });
}

TEST(Abs, FoldedResults) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    const int sem = abs_cre_sem(1, 1);
    ASSERT_GT(sem, 0);
    EXPECT_EQ(abs_wai_sem(sem), 0);
    EXPECT_EQ(abs_sig_sem(sem), 0);
    EXPECT_EQ(abs_sig_sem(sem), ABS_FAIL) << "above the maximum count";
    EXPECT_EQ(abs_del_sem(sem), E_OK);
    EXPECT_EQ(abs_sig_sem(sem), ABS_FAIL) << "a deleted semaphore";
    EXPECT_EQ(abs_wai_sem(sem), ABS_FAIL);
    EXPECT_EQ(abs_del_sem(sem), E_NOEXS) << "the kernel's result, unfolded";
    EXPECT_LT(abs_cre_sem(2, 1), 0);
    EXPECT_EQ(abs_wup_tsk(90), ABS_FAIL);
    EXPECT_EQ(abs_act_tsk(90), ABS_FAIL);
    EXPECT_EQ(abs_ter_tsk(ktest::ROOT_ID), ABS_FAIL) << "not itself";
    EXPECT_EQ(abs_sus_tsk(90), -1);
    EXPECT_EQ(abs_rsm_tsk(90), -1);
    EXPECT_EQ(abs_unsupported_1(), ABS_FAIL);
    EXPECT_EQ(abs_unsupported_2(), ABS_FAIL);
    EXPECT_EQ(abs_get_pri(ktest::ROOT_ID), ktest::ROOT_PRI);
    EXPECT_EQ(abs_get_pri(95), ABS_FAIL);
    EXPECT_EQ(abs_tsk_alive(ktest::ROOT_ID), 1);
    EXPECT_EQ(abs_tsk_alive(95), 0);
    const int cyc = abs_cre_cyc(0, 0, [](VP_INT) {}, 10);
    ASSERT_GT(cyc, 0);
    EXPECT_EQ(abs_sta_cyc(cyc), E_OK);
    EXPECT_EQ(abs_stp_cyc(cyc), E_OK);
    EXPECT_EQ(abs_del_cyc(cyc), E_OK);
    EXPECT_EQ(abs_del_cyc(cyc), E_NOEXS);
  });
}

int idle_tid = -1;
int isr_flag = -1;

TEST(Abs, TaskIdAndInterruptContext) {
  ktest::run([] {
    EXPECT_EQ(abs_get_tid(), ktest::ROOT_ID);
    EXPECT_EQ(abs_in_isr(), 0);
    systest::in_isr([] { isr_flag = abs_in_isr(); });
    EXPECT_EQ(isr_flag, 1);
    // A cyclic handler that fires while every task sleeps finds no running task, as before
    // the first dispatch.
    idle_tid = -1;
    const int cyc = abs_cre_cyc(1, 0, [](VP_INT) {
      if (idle_tid < 0) idle_tid = abs_get_tid();
    }, 5);
    ASSERT_GT(cyc, 0);
    dly_tsk(20);
    EXPECT_EQ(abs_del_cyc(cyc), E_OK);
    EXPECT_EQ(idle_tid, 0);
  });
}

TEST(Abs, TimeStampsNeverGoBack) {
  ktest::run([] {
    abs_time_init();
    uint32_t last[2] = {0, 0};
    abs_get_time(last);
    uint32_t distinct_ms = 0;
    for (int round = 0; round < 20; ++round) {
      dly_tsk(1);
      for (int i = 0; i < 2000; ++i) {
        uint32_t t[2];
        abs_get_time(t);
        ASSERT_TRUE(t[0] > last[0] || (t[0] == last[0] && t[1] >= last[1]))
            << "round " << round << ": " << t[0] << "." << t[1] << " after " << last[0] << "."
            << last[1];
        distinct_ms += t[0] != last[0];
        last[0] = t[0];
        last[1] = t[1];
      }
    }
    EXPECT_GT(distinct_ms, 3u) << "the readings spanned several timer periods";
  });
}

TEST(Abs, StampCorrectionAcrossTheTimerWrap) {
  ktest::run([] {
    abs_time_init();
    // Readings (milliseconds, down-counter) with a period of 100 ticks folded in order; the
    // third reading saw the counter reload before the tick counted the millisecond.
    struct Reading {
      uint32_t ms, count, out_ms, out_ticks;
    };
    uint32_t period = 0;
    {
      uint32_t t[2];
      abs_time_fold(0, 0, t);
      period = t[1];  // a count of 0 reads as a whole period
    }
    ASSERT_GT(period, 10u);
    const Reading seq[] = {
        {10, period - 5, 10, 5},
        {10, 1, 10, period - 1},
        {10, period - 2, 11, 2},   // wrapped: moved forward one period
        {11, period - 3, 11, 3},
        {11, period - 1, 12, 1},   // behind again: a whole period forward
        {12, period - 1, 12, 1},
    };
    for (const Reading& r : seq) {
      uint32_t t[2];
      abs_time_fold(r.ms, r.count, t);
      EXPECT_EQ(t[0], r.out_ms) << r.ms << "/" << r.count;
      EXPECT_EQ(t[1], r.out_ticks) << r.ms << "/" << r.count;
    }
  });
}

}  // namespace
