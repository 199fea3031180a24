// System time to the tick: delays and time-outs, cyclic and alarm handlers, the 64-bit system
// time, and idle ticks that cost no task switch.
#include <gtest/gtest.h>

#include <vector>

#include "kcalls.h"
#include "kernel_impl.h"
#include "ktest.h"
#include "sim/cpu.h"

namespace {

using kcalls::Call;
using kcalls::PENDING;
using kcalls::spawn;
using ktest::now_ms;
using ktest::run;

// Tick numbers at which a handler ran.
std::vector<uint64_t> calls_at;
void record_tick(VP_INT) { calls_at.push_back(now_ms()); }

// Returns just after a tick, so that the next call is made between two ticks.
uint64_t align_to_tick() {
  dly_tsk(0);
  return now_ms();
}

TEST(Time, DelaysEndOnTheTickAfterTheirTime) {
  run([] {
    struct {
      RELTIM ms;
      uint64_t ticks;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {10, 11}, {250, 251}};
    for (auto c : cases) {
      const uint64_t t0 = align_to_tick();
      EXPECT_EQ(dly_tsk(c.ms), E_OK);
      EXPECT_EQ(now_ms() - t0, c.ticks) << "dly_tsk(" << c.ms << ")";
    }
    // A time-out of 1 ms also ends on the second tick.
    ID s;
    T_CSEM pk{TA_TFIFO, 0, 1};
    s = acre_sem(&pk);
    const uint64_t t0 = align_to_tick();
    EXPECT_EQ(twai_sem(s, 1), E_TMOUT);
    EXPECT_EQ(now_ms() - t0, 2u);
  });
}

TEST(Time, TimeOutsOfTheSameMillisecondExpireInCallOrder) {
  static Call a, b;
  static ktest::Trace trace;
  static uint64_t at_a, at_b;
  trace = {};
  run([] {
    align_to_tick();
    a = Call{};
    b = Call{};
    a.fn = [] { return tslp_tsk(10); };
    a.after = [] { trace.add("a"); at_a = now_ms(); };
    b.fn = [] { return tslp_tsk(10); };
    b.after = [] { trace.add("b"); at_b = now_ms(); };
    // Same priority: expiring in the same tick, they run in the order they were released.
    spawn(a, 40);
    spawn(b, 40);
    const uint64_t t0 = now_ms();
    dly_tsk(20);
    EXPECT_EQ(a.result, E_TMOUT);
    EXPECT_EQ(b.result, E_TMOUT);
    EXPECT_EQ(at_a, t0 + 11);
    EXPECT_EQ(at_b, t0 + 11);
  });
  EXPECT_EQ(trace.text, "a b");
}

TEST(Time, CyclicHandlerStartedBySta_cycRunsEveryPeriodAfterOnePeriod) {
  calls_at.clear();
  run([] {
    T_CCYC pk{TA_HLNG, 0, record_tick, 10, 0};
    ID c = acre_cyc(&pk);
    ASSERT_GT(c, 0);
    const uint64_t t0 = align_to_tick();
    ASSERT_EQ(sta_cyc(c), E_OK);
    T_RCYC r{};
    ASSERT_EQ(ref_cyc(c, &r), E_OK);
    EXPECT_EQ(r.cycstat, TCYC_STA);
    EXPECT_EQ(r.lefttim, 10u);
    dly_tsk(35);
    ASSERT_EQ(stp_cyc(c), E_OK);
    const std::vector<uint64_t> want = {t0 + 11, t0 + 21, t0 + 31};
    EXPECT_EQ(calls_at, want);
    // Restarting counts from the new moment; the phase is not kept.
    calls_at.clear();
    const uint64_t t1 = align_to_tick();
    ASSERT_EQ(sta_cyc(c), E_OK);
    dly_tsk(4);
    ASSERT_EQ(sta_cyc(c), E_OK);  // restarted 5 ticks later
    dly_tsk(12);
    EXPECT_EQ(calls_at, (std::vector<uint64_t>{t1 + 5 + 11}));
  });
}

TEST(Time, CyclicHandlerCreatedStartedRunsFromItsPhase) {
  struct {
    RELTIM phase, period;
    std::vector<uint64_t> want;  // ticks after the creation
  } cases[] = {{0, 5, {1, 6, 11}},
               {3, 5, {4, 9, 14}},
               {0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}};
  for (auto& c : cases) {
    calls_at.clear();
    uint64_t t0 = 0;
    run([&] {
      T_CCYC pk{TA_STA, 0, record_tick, c.period, c.phase};
      t0 = align_to_tick();
      ASSERT_GT(acre_cyc(&pk), 0);
      dly_tsk(13);  // up to tick 14, whose handlers run before the delay ends
    });
    std::vector<uint64_t> got;
    for (uint64_t t : calls_at) got.push_back(t - t0);
    EXPECT_EQ(got, c.want) << "phase " << c.phase << " period " << c.period;
  }
}

TEST(Time, AlarmRunsOnceAndCanBeRestarted) {
  calls_at.clear();
  run([] {
    T_CALM pk{TA_HLNG, 0, record_tick};
    ID a = acre_alm(&pk);
    const uint64_t t0 = align_to_tick();
    ASSERT_EQ(sta_alm(a, 100), E_OK);
    dly_tsk(150);
    EXPECT_EQ(calls_at, (std::vector<uint64_t>{t0 + 101}));
    T_RALM r{};
    ASSERT_EQ(ref_alm(a, &r), E_OK);
    EXPECT_EQ(r.almstat, TALM_STP);
    // sta_alm on a running alarm starts it again from the new moment.
    calls_at.clear();
    const uint64_t t1 = align_to_tick();
    ASSERT_EQ(sta_alm(a, 20), E_OK);
    dly_tsk(9);
    ASSERT_EQ(sta_alm(a, 20), E_OK);
    dly_tsk(40);
    EXPECT_EQ(calls_at, (std::vector<uint64_t>{t1 + 10 + 21}));
  });
}

// In the tick's non-task context, with interrupts enabled.
struct HandlerView {
  BOOL ctx = -1;
  bool irq_masked = true;
  ER tick_again = E_OK;
};
HandlerView view;
void look(VP_INT) {
  view.ctx = sns_ctx();
  view.irq_masked = arch_cpsr_get() & CPSR_I;
  view.tick_again = isig_tim();
}

TEST(Time, HandlersRunInTheTickWithInterruptsEnabled) {
  view = {};
  run([] {
    T_CALM pk{TA_HLNG, 0, look};
    ID a = acre_alm(&pk);
    ASSERT_EQ(sta_alm(a, 1), E_OK);
    const uint64_t t0 = now_ms();
    dly_tsk(5);
    EXPECT_EQ(view.ctx, 1);
    EXPECT_FALSE(view.irq_masked);
    EXPECT_EQ(view.tick_again, E_SYS) << "a tick while one is processed is dropped";
    EXPECT_EQ(now_ms() - t0, 6u) << "the dropped tick did not count";
  });
}

ID self_stopper;
void stop_self(VP_INT) {
  calls_at.push_back(now_ms());
  stp_cyc(self_stopper);
}

TEST(Time, CyclicHandlerThatStopsItselfStaysStopped) {
  calls_at.clear();
  run([] {
    T_CCYC pk{TA_STA, 0, stop_self, 3, 0};
    self_stopper = acre_cyc(&pk);
    dly_tsk(20);
    EXPECT_EQ(calls_at.size(), 1u);
    T_RCYC r{};
    ASSERT_EQ(ref_cyc(self_stopper, &r), E_OK);
    EXPECT_EQ(r.cycstat, TCYC_STP);
  });
}

TEST(Time, SystemTimeCarriesIntoTheUpperWord) {
  run([] {
    align_to_tick();
    kernel::ks.systim = 0xFFFFFFFFull - 1;  // two ticks before the lower word wraps
    EXPECT_EQ(dly_tsk(3), E_OK);
    SYSTIM t{};
    ASSERT_EQ(get_tim(&t), E_OK);
    EXPECT_EQ(t.utime, 1u);
    EXPECT_EQ(t.ltime, 2u);
    // Time-outs across the wrap still run their full length.
    const uint64_t t0 = align_to_tick();
    EXPECT_EQ(tslp_tsk(7), E_TMOUT);
    EXPECT_EQ(now_ms() - t0, 8u);
  });
}

// Three handlers tick along while the board idles: no tick makes a task ready, so no tick may
// hand the CPU to another host thread.
int idle_calls;
void count_call(VP_INT) { ++idle_calls; }

TEST(Time, IdleTicksCostNoTaskSwitch) {
  idle_calls = 0;
  uint64_t switches = 0;
  run([&] {
    for (RELTIM period : {1u, 7u, 30u}) {
      T_CCYC pk{TA_STA, 0, count_call, period, 0};
      ASSERT_GT(acre_cyc(&pk), 0);
    }
    align_to_tick();
    const uint64_t before = sim::cpu().context_switches();
    dly_tsk(2000);
    switches = sim::cpu().context_switches() - before;
  });
  EXPECT_EQ(switches, 0u);
  EXPECT_GE(idle_calls, 2000 + 2000 / 7 + 2000 / 30);
}

}  // namespace
