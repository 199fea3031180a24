// The dispatch rule: who runs when, seen as traces of task activity and of the switch hook.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ktest.h"
#include "sim/cpu.h"

namespace {

using ktest::run;
using ktest::task;
using ktest::Trace;

Trace trace;

void tagger(VP_INT exinf) {
  trace.add("t" + std::to_string(exinf));
  ext_tsk();
}

TEST(Scheduling, EqualPrioritiesFirstComeFirstServed) {
  trace = {};
  run([] {
    for (ID id = 2; id <= 4; ++id) {
      // Priority 60 is less urgent than the root, so TA_ACT only puts the task at the end of its
      // ready queue and cre_tsk returns to the root.
      T_CTSK pk = task(tagger, 60, id, TA_ACT);
      ASSERT_EQ(cre_tsk(id, &pk), E_OK);
    }
    trace.add("root-sleeps");
    dly_tsk(5);
    trace.add("root-back");
  });
  EXPECT_EQ(trace.text, "root-sleeps t2 t3 t4 root-back");
}

TEST(Scheduling, RotateReadyQueue) {
  trace = {};
  run([] {
    for (ID id = 2; id <= 4; ++id) {
      T_CTSK pk = task(tagger, 60, id, TA_ACT);
      ASSERT_EQ(cre_tsk(id, &pk), E_OK);
    }
    // The queue 2, 3, 4 becomes 3, 4, 2. None of these tasks has run yet, since the root has not
    // waited.
    EXPECT_EQ(rot_rdq(60), E_OK);  // task 2 goes behind 3 and 4
    EXPECT_EQ(rot_rdq(61), E_OK);  // nobody at 61: nothing happens
    dly_tsk(5);
  });
  EXPECT_EQ(trace.text, "t3 t4 t2");
}

TEST(Scheduling, MoreUrgentTaskRunsBeforeTheServiceReturns) {
  trace = {};
  run([] {
    T_CTSK pk = task(tagger, 10, 2);
    ASSERT_EQ(cre_tsk(2, &pk), E_OK);
    trace.add("before");
    EXPECT_EQ(act_tsk(2), E_OK);
    trace.add("after");
    T_CTSK same = task(tagger, ktest::ROOT_PRI, 3);
    ASSERT_EQ(cre_tsk(3, &same), E_OK);
    EXPECT_EQ(act_tsk(3), E_OK);  // equal priority: no preemption
    trace.add("still-root");
    // Task 3 shares the root's priority and stands behind it, so it gets the CPU only once the
    // root waits here. That puts t3 last in the trace.
    dly_tsk(1);
  });
  EXPECT_EQ(trace.text, "before t2 after still-root t3");
}

std::vector<std::pair<ID, ID>> switches;
void record_switch(ID now, ID old) { switches.emplace_back(now, old); }

TEST(Scheduling, SwitchHookSeesIdle) {
  switches.clear();
  run([] {
    // The hook is set only around the delay, so the switches that start and end the root stay out
    // of the record. With no other task ready, the delay yields two entries: root to idle,
    // reported as id 0, then idle to root.
    kernel_switch_hook = record_switch;
    dly_tsk(3);
    kernel_switch_hook = nullptr;
  });
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0], std::make_pair(ID{0}, ktest::ROOT_ID));
  EXPECT_EQ(switches[1], std::make_pair(ktest::ROOT_ID, ID{0}));
}

int runs = 0;
// Each run records its number, wake-up count and priority as found on entry. Run 1 then leaves a
// wake-up request and priority 70 behind; run 2 must find wup0 and pri40, which shows that a
// restart resets both.
void counted(VP_INT) {
  ++runs;
  T_RTSK r{};
  ref_tsk(TSK_SELF, &r);
  trace.add("run" + std::to_string(runs) + ":wup" + std::to_string(r.wupcnt) + ":pri" +
            std::to_string(r.tskpri));
  // Only the first run asks for another activation; otherwise the task would restart without end.
  if (runs == 1) {
    wup_tsk(TSK_SELF);
    chg_pri(TSK_SELF, 70);
    act_tsk(TSK_SELF);  // running: counted, restarts at ext_tsk
  }
  ext_tsk();
}

TEST(Scheduling, ActivatingARunningTaskRestartsItAtExit) {
  trace = {};
  runs = 0;
  run([] {
    T_CTSK pk = task(counted, 40, 0, TA_ACT);
    ASSERT_EQ(cre_tsk(2, &pk), E_OK);
    // At priority 40 the task starts inside cre_tsk, but chg_pri to 70 makes it less urgent than
    // the root, which then runs on. The task reaches act_tsk and ext_tsk only while the root waits
    // here.
    dly_tsk(2);
  });
  EXPECT_EQ(trace.text, "run1:wup0:pri40 run2:wup0:pri40");
}

void returns_without_ext_tsk(VP_INT) { trace.add("ran"); }

TEST(Scheduling, MainRoutineReturningEndsTheTask) {
  trace = {};
  run([] {
    // At 40 the task runs to the end of its routine before cre_tsk returns, so ref_tsk already
    // sees it dormant. act_tsk runs it a second time in the same way.
    T_CTSK pk = task(returns_without_ext_tsk, 40, 0, TA_ACT);
    ASSERT_EQ(cre_tsk(2, &pk), E_OK);
    T_RTSK r{};
    ASSERT_EQ(ref_tsk(2, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_DMT);
    EXPECT_EQ(act_tsk(2), E_OK);
    EXPECT_EQ(del_tsk(2), E_OK);
  });
  EXPECT_EQ(trace.text, "ran ran");
}

void sleeps_forever(VP_INT exinf) {
  trace.add("start" + std::to_string(exinf));
  slp_tsk();
  trace.add("never");
  ext_tsk();
}

TEST(Scheduling, TerminateWaitingTaskAndRestartWithPendingActivation) {
  trace = {};
  run([] {
    T_CTSK pk = task(sleeps_forever, 40, 7, TA_ACT);
    ASSERT_EQ(cre_tsk(2, &pk), E_OK);
    EXPECT_EQ(act_tsk(2), E_OK);  // counted while it sleeps
    T_RTSK r{};
    ASSERT_EQ(ref_tsk(2, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_WAI);
    EXPECT_EQ(r.tskwait, TTW_SLP);
    EXPECT_EQ(r.lefttmo, 0);
    EXPECT_EQ(ter_tsk(2), E_OK);  // ends it, then starts it again at once
    ASSERT_EQ(ref_tsk(2, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_WAI);
    EXPECT_EQ(r.actcnt, 0u);
    // The one counted activation was used up by the first ter_tsk, so this call leaves the task
    // dormant and the next one is refused with E_OBJ.
    EXPECT_EQ(ter_tsk(2), E_OK);
    ASSERT_EQ(ref_tsk(2, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_DMT);
    EXPECT_EQ(ter_tsk(2), E_OBJ);
  });
  EXPECT_EQ(trace.text, "start7 start7");
  EXPECT_EQ(sim::cpu().live_contexts(), 0u) << "every task context is gone after power-off";
}

TEST(Scheduling, RefTskOfATimedWait) {
  run([] {
    T_CTSK pk = task([](VP_INT) {
      tslp_tsk(100);
      ext_tsk();
    }, 40, 0, TA_ACT);
    ASSERT_EQ(cre_tsk(2, &pk), E_OK);
    dly_tsk(30);
    T_RTSK r{};
    ASSERT_EQ(ref_tsk(2, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_WAI);
    EXPECT_EQ(r.tskwait, TTW_SLP);
    EXPECT_EQ(r.tskpri, 40);
    EXPECT_EQ(r.tskbpri, 40);
    // Both waits began between the same two ticks; the root's 30 ms ended on the 31st tick,
    // which leaves 100 - 31 of the other wait.
    EXPECT_EQ(r.lefttmo, 69);
    ASSERT_EQ(ref_tsk(TSK_SELF, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_RUN);
    EXPECT_EQ(r.lefttmo, -1);
    EXPECT_EQ(rel_wai(2), E_OK);
  });
}

// Many tasks wake, sleep, suspend and resume each other in an order drawn from a fixed seed.
std::string stress_once(uint32_t seed) {
  // Static, so that the captureless task lambda can reach both. They are reset on every call,
  // since they outlive it and the next log must depend on its own seed.
  static std::string log;
  static std::mt19937 rng;
  log.clear();
  rng.seed(seed);
  constexpr int N = 12;
  run([] {
    for (ID id = 2; id < 2 + N; ++id) {
      T_CTSK pk = task([](VP_INT me) {
        for (int step = 0; step < 200; ++step) {
          // The tasks draw from one generator, so a change in their running order shifts the later
          // draws and shows up in the log. Ids go from 2 to 13; a call on a task not created yet
          // logs its error code.
          ID other = static_cast<ID>(2 + rng() % N);
          switch (rng() % 6) {
            case 0: log += std::to_string(me) + "w" + std::to_string(wup_tsk(other)) + ' '; break;
            case 1: log += std::to_string(me) + "s" + std::to_string(tslp_tsk(rng() % 4)) + ' '; break;
            case 2:
              if (other != me) log += std::to_string(me) + "S" + std::to_string(sus_tsk(other)) + ' ';
              break;
            case 3: log += std::to_string(me) + "r" + std::to_string(rsm_tsk(other)) + ' '; break;
            case 4: log += std::to_string(me) + "d" + std::to_string(dly_tsk(rng() % 3)) + ' '; break;
            default: log += std::to_string(me) + "o" + std::to_string(rot_rdq(TPRI_SELF)) + ' '; break;
          }
        }
        ext_tsk();
      }, 40 + static_cast<PRI>(id % 3), id, TA_ACT);
      ASSERT_EQ(cre_tsk(id, &pk), E_OK);
    }
    // Let everything settle; resume whatever is still suspended so every task can finish.
    for (int round = 0; round < 50; ++round) {
      dly_tsk(20);
      for (ID id = 2; id < 2 + N; ++id) {
        // Suspensions nest, so one resume may not be enough: the loop goes on until rsm_tsk
        // refuses.
        while (rsm_tsk(id) == E_OK) {
        }
        wup_tsk(id);
      }
    }
    for (ID id = 2; id < 2 + N; ++id) {
      T_RTSK r{};
      ref_tsk(id, &r);
      log += "end" + std::to_string(id) + ":" + std::to_string(r.tskstat) + ' ';
    }
  });
  return log;
}

TEST(Scheduling, SeededStressIsSerialAndRepeatable) {
  std::string a = stress_once(1234);
  EXPECT_EQ(sim::cpu().max_concurrent(), 1u);
  std::string b = stress_once(1234);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, stress_once(99));
  for (ID id = 2; id < 14; ++id)
    EXPECT_NE(a.find("end" + std::to_string(id) + ":16 "), std::string::npos) << "task " << id;
}

}  // namespace
