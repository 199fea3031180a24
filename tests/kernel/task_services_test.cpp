// Task services against every id class and target state, their error codes and count limits.
#include <gtest/gtest.h>

#include <string>

#include "ktest.h"

namespace {

using ktest::run;
using ktest::task;

constexpr ID SELF_ID = ktest::ROOT_ID;  // the root task makes the calls
constexpr ID TARGET = 96;               // the highest id, the target of the calls

enum class State { Missing, Dormant, Sleeping, Ready, Suspended };

void sleeper(VP_INT) {
  slp_tsk();
  ext_tsk();
}

// Brings task TARGET into the state (the root runs at priority 50).
void prepare(State s) {
  if (s == State::Missing) return;
  if (s == State::Sleeping) {
    // Priority 40 is more urgent than the root, so the task runs into slp_tsk before cre_tsk
    // returns.
    T_CTSK pk = task(sleeper, 40, 0, TA_ACT);
    ASSERT_EQ(cre_tsk(TARGET, &pk), E_OK);
    return;
  }
  // At 60 the task cannot run while the root does. It stays ready, or dormant without TA_ACT, and
  // the Suspended case suspends it from the ready state, not from a wait.
  T_CTSK pk = task(sleeper, 60, 0, s == State::Dormant ? TA_HLNG : TA_ACT);
  ASSERT_EQ(cre_tsk(TARGET, &pk), E_OK);
  if (s == State::Suspended) {
    ASSERT_EQ(sus_tsk(TARGET), E_OK);
  }
}

// Calls the named service with arguments that are valid in themselves, so that the id and the
// target's state decide the result. An unknown name fails the test.
ER call(const std::string& svc, ID id) {
  PRI pri;
  T_RTSK rtsk;
  T_DTEX dtex{0, nullptr};
  T_CTSK pk = task(sleeper, 60);
  if (svc == "act_tsk") return act_tsk(id);
  if (svc == "del_tsk") return del_tsk(id);
  if (svc == "ter_tsk") return ter_tsk(id);
  if (svc == "chg_pri") return chg_pri(id, 45);
  if (svc == "get_pri") return get_pri(id, &pri);
  if (svc == "ref_tsk") return ref_tsk(id, &rtsk);
  if (svc == "wup_tsk") return wup_tsk(id);
  if (svc == "rel_wai") return rel_wai(id);
  if (svc == "sus_tsk") return sus_tsk(id);
  if (svc == "rsm_tsk") return rsm_tsk(id);
  if (svc == "def_tex") return def_tex(id, &dtex);
  if (svc == "cre_tsk") return cre_tsk(id, &pk);
  ADD_FAILURE() << "no service " << svc;
  return E_SYS;
}

struct Row {
  const char* svc;
  // Results for the ids 0, SELF_ID, 97, -1, then TARGET missing, dormant, sleeping, ready,
  // suspended.
  ER zero, self, over, neg, missing, dormant, sleeping, ready, suspended;
};

// sus_tsk on the caller itself is covered by its own test: it would suspend the root.
const Row rows[] = {
    {"act_tsk", E_OK, E_OK, E_ID, E_ID, E_NOEXS, E_OK, E_OK, E_OK, E_OK},
    {"del_tsk", E_ID, E_OBJ, E_ID, E_ID, E_NOEXS, E_OK, E_OBJ, E_OBJ, E_OBJ},
    {"ter_tsk", E_ILUSE, E_ILUSE, E_ID, E_ID, E_NOEXS, E_OBJ, E_OK, E_OK, E_OK},
    {"chg_pri", E_OK, E_OK, E_ID, E_ID, E_NOEXS, E_OBJ, E_OK, E_OK, E_OK},
    {"get_pri", E_OK, E_OK, E_ID, E_ID, E_NOEXS, E_OBJ, E_OK, E_OK, E_OK},
    {"ref_tsk", E_OK, E_OK, E_ID, E_ID, E_NOEXS, E_OK, E_OK, E_OK, E_OK},
    {"wup_tsk", E_OK, E_OK, E_ID, E_ID, E_NOEXS, E_OBJ, E_OK, E_OK, E_OK},
    {"rel_wai", E_OBJ, E_OBJ, E_ID, E_ID, E_NOEXS, E_OBJ, E_OK, E_OBJ, E_OBJ},
    {"sus_tsk", 1, 1, E_ID, E_ID, E_NOEXS, E_OBJ, E_OK, E_OK, E_OK},
    {"rsm_tsk", E_OBJ, E_OBJ, E_ID, E_ID, E_NOEXS, E_OBJ, E_OBJ, E_OBJ, E_OK},
    {"def_tex", E_OK, E_OK, E_ID, E_ID, E_NOEXS, E_OK, E_OK, E_OK, E_OK},
    {"cre_tsk", E_ID, E_OBJ, E_ID, E_ID, E_OK, E_OBJ, E_OBJ, E_OBJ, E_OBJ},
};

TEST(TaskServices, IdsAndStatesTable) {
  for (const Row& r : rows) {
    const std::string svc = r.svc;
    struct Case { ID id; State st; ER want; const char* what; };
    const Case cases[] = {
        {0, State::Missing, r.zero, "id 0"},
        {SELF_ID, State::Missing, r.self, "own id"},
        {97, State::Missing, r.over, "id 97"},
        {-1, State::Missing, r.neg, "id -1"},
        {TARGET, State::Missing, r.missing, "missing 96"},
        {TARGET, State::Dormant, r.dormant, "dormant 96"},
        {TARGET, State::Sleeping, r.sleeping, "sleeping 96"},
        {TARGET, State::Ready, r.ready, "ready 96"},
        {TARGET, State::Suspended, r.suspended, "suspended 96"},
    };
    for (const Case& c : cases) {
      // A 1 in the table marks a case that is not run: sus_tsk on id 0 and on the caller's own id.
      if (c.want == 1) continue;
      // This value stays in place if the run ends before the call is made, and no row expects it.
      ER got = E_SYS;
      // Every case gets its own run, so nothing a service did to the target carries over to the
      // next. The 12 rows of 9 results, less the 2 skipped, make 106 runs.
      auto res = run([&] {
        prepare(c.st);
        got = call(svc, c.id);
      });
      EXPECT_EQ(res.stop, sim::Stop::PowerOff) << svc << " " << c.what;
      EXPECT_EQ(got, c.want) << svc << " on " << c.what;
    }
  }
}

TEST(TaskServices, CreationPacketRefusals) {
  run([] {
    static uint8_t stk[64];
    const TASK_FP fn = sleeper;
    // Each refused packet differs from an acceptable one in a single field, and the last row shows
    // the same shape accepted at priority 255, so the named field is what causes the refusal.
    struct { T_CTSK pk; ER want; const char* what; } cases[] = {
        {{0, 0, fn, 10, 64, nullptr}, E_PAR, "null stack"},
        {{0, 0, fn, 10, 0, stk}, E_PAR, "zero stack size"},
        {{0, 0, fn, 256, 64, stk}, E_PAR, "priority above 255"},
        {{0, 0, fn, 0, 64, stk}, E_PAR, "priority 0"},
        {{0, 0, fn, 255, 64, stk}, E_OK, "priority 255"},
    };
    for (auto& c : cases) {
      // Id 20 serves for each packet in turn: a refused one leaves it free, and an accepted one is
      // deleted at once.
      EXPECT_EQ(cre_tsk(20, &c.pk), c.want) << c.what;
      if (c.want == E_OK) {
        EXPECT_EQ(del_tsk(20), E_OK);
      }
    }
    EXPECT_EQ(chg_pri(TSK_SELF, 256), E_PAR);
    EXPECT_EQ(chg_pri(TSK_SELF, -1), E_PAR);
    EXPECT_EQ(rot_rdq(256), E_PAR);
    EXPECT_EQ(tslp_tsk(-2), E_PAR);
    EXPECT_EQ(tslp_tsk(TMO_POL), E_TMOUT);
  });
}

TEST(TaskServices, AcreUsesEveryIdUpToTheLimit) {
  run([] {
    T_CTSK pk = task(sleeper, 60);
    for (ID want = 2; want <= TCB_NUM; ++want) ASSERT_EQ(acre_tsk(&pk), want);
    EXPECT_EQ(acre_tsk(&pk), E_NOID);
    // With every id in use, deleting one task leaves exactly one id free, and the next acre_tsk
    // must find it.
    EXPECT_EQ(del_tsk(TCB_NUM), E_OK);
    EXPECT_EQ(acre_tsk(&pk), TCB_NUM);
  });
}

TEST(TaskServices, CountsStopAt255) {
  run([] {
    // At 60 the task never gets the CPU, because the root does not wait in this test. So none of
    // its counts is used up while they rise to 255.
    T_CTSK pk = task(sleeper, 60, 0, TA_ACT);
    ASSERT_EQ(cre_tsk(5, &pk), E_OK);
    for (int i = 0; i < 255; ++i) {
      ASSERT_EQ(act_tsk(5), E_OK);
      ASSERT_EQ(wup_tsk(5), E_OK);
      ASSERT_EQ(sus_tsk(5), E_OK);
    }
    EXPECT_EQ(act_tsk(5), E_QOVR);
    EXPECT_EQ(wup_tsk(5), E_QOVR);
    EXPECT_EQ(sus_tsk(5), E_QOVR);
    T_RTSK r{};
    ASSERT_EQ(ref_tsk(5, &r), E_OK);
    EXPECT_EQ(r.actcnt, 255u);
    EXPECT_EQ(r.wupcnt, 255u);
    EXPECT_EQ(r.suscnt, 255u);
    EXPECT_EQ(r.tskstat, TTS_SUS);
    // Of the 255 nested suspensions 254 are taken back here, which leaves one, so the task is
    // still suspended. The next rsm_tsk makes it ready, and one more finds nothing to resume.
    for (int i = 0; i < 254; ++i) ASSERT_EQ(rsm_tsk(5), E_OK);
    ASSERT_EQ(ref_tsk(5, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_SUS);
    EXPECT_EQ(rsm_tsk(5), E_OK);
    ASSERT_EQ(ref_tsk(5, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_RDY);
    EXPECT_EQ(rsm_tsk(5), E_OBJ);
  });
}

TEST(TaskServices, WakeupRequestsAreRemembered) {
  run([] {
    EXPECT_EQ(wup_tsk(TSK_SELF), E_OK);
    EXPECT_EQ(slp_tsk(), E_OK);  // consumes the request without waiting
    uint64_t t0 = ktest::now_ms();
    // One request pays for one sleep: slp_tsk has used it up, so this call must run into its
    // time-out.
    EXPECT_EQ(tslp_tsk(10), E_TMOUT);
    EXPECT_EQ(ktest::now_ms() - t0, 11u) << "a 10 ms time-out ends on the 11th tick";
  });
}

TEST(TaskServices, SuspendSelfUntilResumed) {
  static ktest::Trace trace;
  trace = {};
  run([] {
    T_CTSK pk = task([](VP_INT) {
      trace.add("B-runs");
      EXPECT_EQ(rsm_tsk(ktest::ROOT_ID), E_OK);
      trace.add("B-resumed-root");
      ext_tsk();
    }, 60, 0, TA_ACT);
    ASSERT_EQ(cre_tsk(3, &pk), E_OK);
    trace.add("root-suspends");
    // Suspending itself, the root leaves the CPU to B at the less urgent 60. Once resumed, the
    // root goes on to the end of its function before B can record "B-resumed-root", which is why
    // the trace lacks that entry.
    EXPECT_EQ(sus_tsk(TSK_SELF), E_OK);
    trace.add("root-back");
  });
  // The resumed root is more urgent than B and runs before rsm_tsk returns to B.
  EXPECT_EQ(trace.text, "root-suspends B-runs root-back");
}

}  // namespace
