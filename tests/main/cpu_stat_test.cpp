// CPU-load statistics: a busy task gains its running time, the timers' handlers are charged to
// the task they interrupt and other handlers are timed on their own; snapshot and reset.
#include <gtest/gtest.h>

#include "arch/io.h"
#include "cpu_stat.h"
#include "hwtimer.h"
#include "ktest.h"
#include "systest.h"

namespace {

// Runs on the CPU, without waiting, until `ms` system ticks have passed.
void busy_ms(uint32_t ms) {
  const uint32_t until = hwtimer_tick_count() + ms;
  while (static_cast<int32_t>(hwtimer_tick_count() - until) < 0) readl(0x7000b000);
}

// The same where no tick comes (in a handler): by timer 3, which counts down at 108 MHz.
void busy_in_handler_ms(uint32_t ms) {
  hwtimer_set(2, 0xFFFFFFFF, 0xFFFFFFFF);
  hwtimer_enable(2);
  uint32_t now = 0;
  do hwtimer_get(2, &now);
  while (0xFFFFFFFF - now < ms * 108000);
  hwtimer_disable(2);
}

ID busy_id;
void busy_task(VP_INT ms) {
  get_tid(&busy_id);
  busy_ms(static_cast<uint32_t>(ms));
}

TEST(CpuStat, ABusyTaskGainsItsRunningTime) {
  auto r = ktest::run([] {
    systest::system_start();
    T_CTSK t = ktest::task(busy_task, 10, 40, TA_ACT);
    ASSERT_GT(acre_tsk(&t), 0);
    uint32_t ms = 0;
    EXPECT_EQ(cpu_stat_task_time(busy_id, &ms), 0);
    // The tick handler's time (interrupt 12) is the task's own.
    EXPECT_GE(ms, 39u);
    EXPECT_LE(ms, 41u);
    EXPECT_EQ(cpu_stat_irq_count(12), 0u);
    EXPECT_EQ(cpu_stat_task_time(TCB_NUM + 1, &ms), -1);
    EXPECT_EQ(cpu_stat_task_time(-1, &ms), -1);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(CpuStat, OtherHandlersAreTimedApart) {
  static float irq_ms;
  static uint32_t task_ms;
  auto r = ktest::run([] {
    systest::system_start();
    ID self = 0;
    get_tid(&self);
    uint32_t before = 0;
    cpu_stat_task_time(self, &before);
    // 20 ms in a handler of line 5: the handler's time, not the task's.
    systest::in_isr([] { busy_in_handler_ms(20); });
    cpu_stat_task_time(self, &task_ms);
    task_ms -= before;
    EXPECT_EQ(cpu_stat_irq_count(systest::TEST_LINE), 1u);
    EXPECT_EQ(cpu_stat_irq_time(systest::TEST_LINE, &irq_ms), 0);
    cpu_stat_snapshot();
    cpu_stat_reset();
    EXPECT_EQ(cpu_stat_irq_count(systest::TEST_LINE), 0u);
    EXPECT_EQ(cpu_stat_irq_count_snap(systest::TEST_LINE), 1u);
    float snap = 0;
    EXPECT_EQ(cpu_stat_irq_time_snap(systest::TEST_LINE, &snap), 0);
    EXPECT_EQ(snap, irq_ms);
    EXPECT_EQ(cpu_stat_irq_time(128, &snap), -1);
    EXPECT_EQ(cpu_stat_irq_count(128), 0u);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_LE(task_ms, 1u);
  // Timer 2 counts at 108 MHz; 9 ns a count, in units of 1024 ns: within a few per cent.
  EXPECT_GT(irq_ms, 17.5f);
  EXPECT_LT(irq_ms, 20.5f);
}

}  // namespace
