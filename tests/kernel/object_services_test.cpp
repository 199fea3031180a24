// Conformance of the object services: for each kind, the services against the situations that
// give each of their results, waits ended by deletion and rel_wai, and the queue orders.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hwtimer.h"
#include "kcalls.h"
#include "ktest.h"

namespace {

using kcalls::Call;
using kcalls::PENDING;
using kcalls::spawn;
using ktest::run;

// The system set-up gives timers 2 and 3 an event flag each; tests that need every flag id
// free delete them first.
void free_timer_flags() {
  // The argument counts timers from 0: 1 and 2 here are the timers called 2 and 3 above. These are
  // kernel calls, so they have to be made inside run().
  del_flg(hwtimer_flag(1));
  del_flg(hwtimer_flag(2));
}

// One situation: `act` builds it and makes the call under test, returning its result.
struct Row {
  const char* svc;
  const char* situation;
  // For a creation with an automatic id this is the id itself, not E_OK.
  ER want;
  std::function<ER()> act;
};

// Each row runs on a freshly booted board.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // PENDING is neither E_OK nor an error code, so a row waiting for one of those fails if its
    // call never comes back.
    ER got = PENDING;
    auto res = run([&] { got = r.act(); });
    // Checked apart from the result: a row could store the right value and still leave the board
    // halted.
    EXPECT_EQ(res.stop, sim::Stop::PowerOff) << r.svc << ": " << r.situation;
    EXPECT_EQ(got, r.want) << r.svc << ": " << r.situation;
  }
}

// The result of a call made by a task that waits in it, after the root did `then` (given the
// waiter's id).
ER waiter_result(std::function<ER()> wait, std::function<void(ID)> then) {
  // Static because the waiting task works on it through a pointer and may outlive this function;
  // the assignment below wipes what an earlier row left in it.
  static Call c;
  c = Call{};
  c.fn = std::move(wait);
  // Spawned at priority 40 against the root's 50, and a lower number is more urgent. The task
  // therefore runs before spawn returns, and stops at its wait.
  ID w = spawn(c);
  EXPECT_EQ(c.result, PENDING) << "the waiter did not wait";
  then(w);
  // Gives the released task time to finish its call and store the result before it is read.
  dly_tsk(1);
  return c.result;
}

// The usual `then` of waiter_result: it also checks that the forced release itself was accepted.
void rel(ID waiter) { EXPECT_EQ(rel_wai(waiter), E_OK); }

// Like the other new_ helpers this returns what the creation call gave, unchecked: an id, or an
// error code that the next service will refuse as an id. The defaults make an empty semaphore with
// a maximum of 1.
ID new_sem(uint32_t cnt = 0, uint32_t max = 1, ATR atr = TA_TFIFO) {
  T_CSEM pk{static_cast<uint16_t>(atr), cnt, max};
  return acre_sem(&pk);
}
// TA_WMUL by default, so that several tasks may wait on the flag. Passing TA_TFIFO alone makes a
// flag that accepts a single waiter.
ID new_flg(FLGPTN init = 0, ATR atr = TA_WMUL) {
  T_CFLG pk{static_cast<uint16_t>(atr), init};
  return acre_flg(&pk);
}

// A second wait (a poll by the root) on a flag of attribute `atr` that a task waits on already.
ER wait_beside_a_waiter(ATR atr) {
  // The flag stays 0, so the poll cannot succeed either way. With TA_WMUL it fails as an ordinary
  // poll, E_TMOUT; without it the second wait is refused as such, E_ILUSE.
  ID f = new_flg(0, atr);
  // The task is still waiting when this function returns, so its Call must not live on the stack.
  static Call c;
  c = Call{};
  c.fn = [f] { FLGPTN p; return wai_flg(f, 1, TWF_ORW, &p); };
  spawn(c);
  FLGPTN p;
  return pol_flg(f, 1, TWF_ORW, &p);
}

// `ceil` counts for TA_CEILING mutexes; the other kinds pass 0.
ID new_mtx(ATR atr = TA_TFIFO, PRI ceil = 0) {
  T_CMTX pk{static_cast<uint16_t>(atr), static_cast<uint16_t>(ceil)};
  return acre_mtx(&pk);
}
// One ring serves the queues made by new_dtq, so a test may keep words in one queue at a time, and
// `cnt` must not exceed 64.
VP_INT dtq_ring[64];
ID new_dtq(uint32_t cnt, ATR atr = TA_TFIFO) {
  // A queue of 0 words gets no ring: sender and receiver then have to meet.
  T_CDTQ pk{static_cast<uint16_t>(atr), cnt, cnt ? dtq_ring : nullptr};
  return acre_dtq(&pk);
}
ID new_mbx(ATR atr = TA_TFIFO) {
  T_CMBX pk{static_cast<uint16_t>(atr), 0, nullptr};
  return acre_mbx(&pk);
}
// Shared by the fixed and the variable pools of these tests. Pools alive together overlap, so
// blocks may be used from one pool at a time; count times block size must stay within 4096 bytes.
alignas(8) uint8_t pool_area[4096];
ID new_mpf(uint32_t cnt = 4, uint32_t sz = 32) {
  T_CMPF pk{TA_TFIFO, cnt, sz, pool_area};
  return acre_mpf(&pk);
}
// An address just below the pool area.
VP pool_below() { return reinterpret_cast<VP>(reinterpret_cast<uintptr_t>(pool_area) - 32); }
ID new_mpl(uint32_t size = 1024, ATR atr = TA_TFIFO) {
  T_CMPL pk{static_cast<uint16_t>(atr), size, pool_area};
  return acre_mpl(&pk);
}
void nop_handler(VP_INT) {}
// With the default attribute the handler is created stopped. TA_STA creates it running.
ID new_cyc(RELTIM period = 10, ATR atr = TA_HLNG) {
  T_CCYC pk{static_cast<uint16_t>(atr), 0, nop_handler, period, 0};
  return acre_cyc(&pk);
}
ID new_alm() {
  T_CALM pk{TA_HLNG, 0, nop_handler};
  return acre_alm(&pk);
}

// ---- ids ----

TEST(ObjectServices, IdsOutsideTheLimitsAndMissingObjects) {
  // Targets for the output parameters. The calls are all expected to fail, so what ends up in
  // these is not looked at.
  FLGPTN ptn;
  VP_INT word;
  T_MSG* msg;
  T_MSG m{};
  VP blk;
  T_RSEM rsem;
  T_RFLG rflg;
  T_RMPL rmpl;
  T_RCYC rcyc;
  T_RALM ralm;
  struct Svc {
    const char* name;
    // Highest valid id of the kind; the range is 1 to limit.
    int limit;
    std::function<ER(ID)> call;
  };
  // The waiting services are called by the root itself: they have to refuse the id before any
  // wait, or the root would block. Other arguments are plausible ones, so that the id is what gets
  // refused.
  const std::vector<Svc> svcs = {
      {"del_sem", SEM_NUM, [](ID id) { return del_sem(id); }},
      {"sig_sem", SEM_NUM, [](ID id) { return sig_sem(id); }},
      {"wai_sem", SEM_NUM, [](ID id) { return wai_sem(id); }},
      {"pol_sem", SEM_NUM, [](ID id) { return pol_sem(id); }},
      {"twai_sem", SEM_NUM, [](ID id) { return twai_sem(id, 5); }},
      {"ref_sem", SEM_NUM, [&](ID id) { return ref_sem(id, &rsem); }},
      {"del_flg", FLG_NUM, [](ID id) { return del_flg(id); }},
      {"set_flg", FLG_NUM, [](ID id) { return set_flg(id, 1); }},
      {"clr_flg", FLG_NUM, [](ID id) { return clr_flg(id, 0); }},
      {"wai_flg", FLG_NUM, [&](ID id) { return wai_flg(id, 1, TWF_ORW, &ptn); }},
      {"pol_flg", FLG_NUM, [&](ID id) { return pol_flg(id, 1, TWF_ORW, &ptn); }},
      {"twai_flg", FLG_NUM, [&](ID id) { return twai_flg(id, 1, TWF_ORW, &ptn, 5); }},
      {"ref_flg", FLG_NUM, [&](ID id) { return ref_flg(id, &rflg); }},
      {"del_mtx", MTX_NUM, [](ID id) { return del_mtx(id); }},
      {"loc_mtx", MTX_NUM, [](ID id) { return loc_mtx(id); }},
      {"unl_mtx", MTX_NUM, [](ID id) { return unl_mtx(id); }},
      {"del_dtq", DTQ_NUM, [](ID id) { return del_dtq(id); }},
      {"snd_dtq", DTQ_NUM, [](ID id) { return snd_dtq(id, 1); }},
      {"psnd_dtq", DTQ_NUM, [](ID id) { return psnd_dtq(id, 1); }},
      {"fsnd_dtq", DTQ_NUM, [](ID id) { return fsnd_dtq(id, 1); }},
      {"rcv_dtq", DTQ_NUM, [&](ID id) { return rcv_dtq(id, &word); }},
      {"prcv_dtq", DTQ_NUM, [&](ID id) { return prcv_dtq(id, &word); }},
      {"trcv_dtq", DTQ_NUM, [&](ID id) { return trcv_dtq(id, &word, 5); }},
      {"del_mbx", MBX_NUM, [](ID id) { return del_mbx(id); }},
      {"snd_mbx", MBX_NUM, [&](ID id) { return snd_mbx(id, &m); }},
      {"rcv_mbx", MBX_NUM, [&](ID id) { return rcv_mbx(id, &msg); }},
      {"del_mpf", MPF_NUM, [](ID id) { return del_mpf(id); }},
      {"pget_mpf", MPF_NUM, [&](ID id) { return pget_mpf(id, &blk); }},
      {"rel_mpf", MPF_NUM, [](ID id) { return rel_mpf(id, pool_area); }},
      {"del_mpl", MPL_NUM, [](ID id) { return del_mpl(id); }},
      {"get_mpl", MPL_NUM, [&](ID id) { return get_mpl(id, 16, &blk); }},
      {"pget_mpl", MPL_NUM, [&](ID id) { return pget_mpl(id, 16, &blk); }},
      {"rel_mpl", MPL_NUM, [](ID id) { return rel_mpl(id, pool_area + 4); }},
      {"ref_mpl", MPL_NUM, [&](ID id) { return ref_mpl(id, &rmpl); }},
      {"del_cyc", CYC_NUM, [](ID id) { return del_cyc(id); }},
      {"sta_cyc", CYC_NUM, [](ID id) { return sta_cyc(id); }},
      {"stp_cyc", CYC_NUM, [](ID id) { return stp_cyc(id); }},
      {"ref_cyc", CYC_NUM, [&](ID id) { return ref_cyc(id, &rcyc); }},
      {"del_alm", ALM_NUM, [](ID id) { return del_alm(id); }},
      {"sta_alm", ALM_NUM, [](ID id) { return sta_alm(id, 5); }},
      {"stp_alm", ALM_NUM, [](ID id) { return stp_alm(id); }},
      {"ref_alm", ALM_NUM, [&](ID id) { return ref_alm(id, &ralm); }},
  };
  run([&] {
    // Without this the flag services could find one of the timers' flags at id 1 or at the limit
    // and not answer E_NOEXS.
    free_timer_flags();
    for (const Svc& s : svcs) {
      // Probes both ends of the range from outside, then from inside. An id out of range is E_ID,
      // while one in range with no object behind it is E_NOEXS.
      EXPECT_EQ(s.call(0), E_ID) << s.name << " id 0";
      EXPECT_EQ(s.call(-1), E_ID) << s.name << " id -1";
      EXPECT_EQ(s.call(s.limit + 1), E_ID) << s.name << " id above the limit";
      EXPECT_EQ(s.call(1), E_NOEXS) << s.name << " id 1, never created";
      EXPECT_EQ(s.call(s.limit), E_NOEXS) << s.name << " highest id, never created";
    }
  });
}

TEST(ObjectServices, CreationWithAnId) {
  run([] {
    T_CSEM csem{TA_TFIFO, 0, 1};
    T_CFLG cflg{TA_TFIFO, 0};
    T_CMPL cmpl{TA_TFIFO, 64, pool_area};
    T_CCYC ccyc{TA_HLNG, 0, nop_handler, 10, 0};
    // Four kinds stand for the creation calls that take an id. Their packets are valid, so the id
    // decides the result.
    struct {
      const char* name;
      int limit;
      std::function<ER(ID)> cre;
    } kinds[] = {
        {"cre_sem", SEM_NUM, [&](ID id) { return cre_sem(id, &csem); }},
        {"cre_flg", FLG_NUM, [&](ID id) { return cre_flg(id, &cflg); }},
        {"cre_mpl", MPL_NUM, [&](ID id) { return cre_mpl(id, &cmpl); }},
        {"cre_cyc", CYC_NUM, [&](ID id) { return cre_cyc(id, &ccyc); }},
    };
    for (auto& k : kinds) {
      EXPECT_EQ(k.cre(0), E_ID) << k.name;
      EXPECT_EQ(k.cre(-1), E_ID) << k.name;
      EXPECT_EQ(k.cre(k.limit + 1), E_ID) << k.name;
      // The highest id is legal. The object it leaves behind is what the next line needs to get
      // E_OBJ.
      EXPECT_EQ(k.cre(k.limit), E_OK) << k.name;
      EXPECT_EQ(k.cre(k.limit), E_OBJ) << k.name << " id in use";
    }
  });
}

TEST(ObjectServices, AutomaticIdsUpToTheLimit) {
  run([] {
    struct {
      const char* name;
      int limit;
      // Returns the new id when positive, else an error code.
      std::function<ER_ID()> acre;
      std::function<ER(ID)> del;
    } kinds[] = {
        {"acre_sem", SEM_NUM, [] { return new_sem(); }, del_sem},
        {"acre_flg", FLG_NUM, [] { return new_flg(); }, del_flg},
        {"acre_mtx", MTX_NUM, [] { return new_mtx(); }, del_mtx},
        {"acre_dtq", DTQ_NUM, [] { return new_dtq(2); }, del_dtq},
        {"acre_mbx", MBX_NUM, [] { return new_mbx(); }, del_mbx},
        {"acre_mpf", MPF_NUM, [] { return new_mpf(); }, del_mpf},
        {"acre_mpl", MPL_NUM, [] { return new_mpl(); }, del_mpl},
        {"acre_cyc", CYC_NUM, [] { return new_cyc(); }, del_cyc},
        {"acre_alm", ALM_NUM, [] { return new_alm(); }, del_alm},
    };
    // The count below starts at id 1 and needs every flag id unused.
    free_timer_flags();
    for (auto& k : kinds) {
      // Ids are handed out from the lowest up. ASSERT, because after one skipped id each later
      // comparison would fail as well.
      for (ID want = 1; want <= k.limit; ++want) ASSERT_EQ(k.acre(), want) << k.name;
      EXPECT_EQ(k.acre(), E_NOID) << k.name;
      // The kind is full here, so deleting object 3 leaves exactly one hole and the next creation
      // has to land in it.
      EXPECT_EQ(k.del(3), E_OK) << k.name;
      EXPECT_EQ(k.acre(), 3) << k.name << " reuses a deleted id";
    }
  });
}

// ---- semaphores ----

TEST(Semaphores, Conformance) {
  // Rows may use the fixed id 1, as no semaphore of an earlier row survives the reboot. The
  // locked-section row keeps the result in `er` and unlocks before returning, so that the root can
  // go on and end normally.
  check_rows({
      {"cre_sem", "initial count above the maximum", E_PAR,
       [] { T_CSEM pk{TA_TFIFO, 3, 2}; return cre_sem(1, &pk); }},
      {"cre_sem", "initial count at the maximum", E_OK,
       [] { T_CSEM pk{TA_TFIFO, 2, 2}; return cre_sem(1, &pk); }},
      {"acre_sem", "null packet", E_PAR, [] { return acre_sem(nullptr); }},
      {"del_sem", "existing", E_OK, [] { return del_sem(new_sem()); }},
      {"del_sem", "twice", E_NOEXS,
       [] { ID s = new_sem(); del_sem(s); return del_sem(s); }},
      {"sig_sem", "no waiter, below the maximum", E_OK, [] { return sig_sem(new_sem(0, 1)); }},
      {"sig_sem", "count at the maximum", E_QOVR, [] { return sig_sem(new_sem(1, 1)); }},
      {"wai_sem", "count positive", E_OK, [] { return wai_sem(new_sem(1, 1)); }},
      {"pol_sem", "count 0", E_TMOUT, [] { return pol_sem(new_sem(0, 1)); }},
      {"twai_sem", "time-out below -1", E_PAR, [] { return twai_sem(new_sem(), -2); }},
      {"twai_sem", "time-out 0 is a poll", E_TMOUT, [] { return twai_sem(new_sem(), TMO_POL); }},
      {"twai_sem", "time-out runs out", E_TMOUT, [] { return twai_sem(new_sem(), 3); }},
      {"wai_sem", "inside a locked section", E_CTX,
       [] { ID s = new_sem(); loc_cpu(); ER er = wai_sem(s); unl_cpu(); return er; }},
      {"wai_sem", "wait ended by rel_wai", E_RLWAI,
       [] { ID s = new_sem(); return waiter_result([s] { return wai_sem(s); }, rel); }},
      {"wai_sem", "semaphore deleted while waiting", E_DLT,
       [] { ID s = new_sem(); return waiter_result([s] { return wai_sem(s); }, [s](ID) { del_sem(s); }); }},
      {"twai_sem", "semaphore deleted while waiting", E_DLT,
       [] { ID s = new_sem(); return waiter_result([s] { return twai_sem(s, 50); }, [s](ID) { del_sem(s); }); }},
      {"wai_sem", "signalled while waiting", E_OK,
       [] { ID s = new_sem(); return waiter_result([s] { return wai_sem(s); }, [s](ID) { sig_sem(s); }); }},
      {"wai_sem", "after deletion", E_NOEXS, [] { ID s = new_sem(); del_sem(s); return wai_sem(s); }},
  });
}


// Waiters of equal priority run in the order they were released.
TEST(Semaphores, DeletionReleasesWaitersInQueueOrder) {
  // Static, as are the calls: the captureless lambda given to run() can reach them, and the tasks
  // keep pointers into the array.
  static ktest::Trace trace;
  static Call calls[3];
  trace = {};
  run([] {
    ID s = new_sem();
    const char* names[3] = {"A", "B", "C"};
    // Each task runs up to its wait before the next one is made, which fixes the queue order as A,
    // B, C.
    for (int i = 0; i < 3; ++i) {
      calls[i] = Call{};
      calls[i].fn = [s] { return wai_sem(s); };
      calls[i].after = [i, names] {
        // The result can be read here because the task stores it before it runs `after`. Another
        // code than E_DLT shows up as "-?" in the trace.
        trace.add(std::string(names[i]) + (calls[i].result == E_DLT ? "-dlt" : "-?"));
      };
      spawn(calls[i], 40);
    }
    T_RSEM r{};
    ASSERT_EQ(ref_sem(s, &r), E_OK);
    // The first task spawned on a fresh board has id 2.
    EXPECT_EQ(r.wtskid, 2) << "the first waiter";
    EXPECT_EQ(r.semcnt, 0u);
    // The three released tasks are more urgent than the root, so they all log before del_sem
    // returns and "root" comes last.
    EXPECT_EQ(del_sem(s), E_OK);
    trace.add("root");
    EXPECT_EQ(wai_sem(s), E_NOEXS);
  });
  EXPECT_EQ(trace.text, "A-dlt B-dlt C-dlt root");
}

TEST(Semaphores, PriorityOrderedWaitersAndCounting) {
  static ktest::Trace trace;
  static Call calls[3];
  trace = {};
  run([] {
    // TA_TPRI queues the waiters by urgency: spawned as 45, 41, 43, they are released as 41, 43,
    // 45.
    ID s = new_sem(0, 5, TA_TPRI);
    const PRI pris[3] = {45, 41, 43};
    for (int i = 0; i < 3; ++i) {
      calls[i] = Call{};
      calls[i].fn = [s] { return wai_sem(s); };
      calls[i].after = [i, pris] { trace.add(std::to_string(pris[i])); };
      spawn(calls[i], pris[i]);
    }
    // Each signal goes to the head of the queue, and that task runs at once, so the trace shows
    // the release order. The count stays 0 meanwhile.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sig_sem(s), E_OK);
    // No waiter left: the count goes up to the maximum, then E_QOVR and the count stays.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sig_sem(s), E_OK);
    // The count has gone from 0 to 5, the maximum given at creation. This sixth signal is refused,
    // and the count must still read 5 below.
    EXPECT_EQ(sig_sem(s), E_QOVR);
    T_RSEM r{};
    ASSERT_EQ(ref_sem(s, &r), E_OK);
    EXPECT_EQ(r.semcnt, 5u);
    EXPECT_EQ(r.wtskid, 0);
    // A waiting task seen from ref_tsk.
    static Call w;
    // A separate semaphore and task, so that the wait is not mixed up with the counting above.
    w = Call{};
    ID s2 = new_sem();
    w.fn = [s2] { return twai_sem(s2, 100); };
    ID wid = spawn(w);
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(wid, &rt), E_OK);
    EXPECT_EQ(rt.tskstat, TTS_WAI);
    EXPECT_EQ(rt.tskwait, TTW_SEM);
    EXPECT_EQ(rt.wobjid, s2);
    // The whole time-out is still left, since no tick has passed between the wait and this look at
    // it.
    EXPECT_EQ(rt.lefttmo, 100);
    EXPECT_EQ(del_sem(s2), E_OK);
  });
  EXPECT_EQ(trace.text, "41 43 45");
}

// ---- event flags ----

TEST(EventFlags, Conformance) {
  // Pattern examples: 1 and 2 share no bit, so that poll fails; 3 and 2 share bit 1, so that one
  // succeeds. Waiting rows go through waiter_result, whose waiter keeps the returned pattern in a
  // local of its own.
  check_rows({
      {"acre_flg", "null packet", E_PAR, [] { return acre_flg(nullptr); }},
      {"set_flg", "zero pattern", E_OK, [] { return set_flg(new_flg(), 0); }},
      {"clr_flg", "existing", E_OK, [] { return clr_flg(new_flg(7), 1); }},
      {"del_flg", "existing", E_OK, [] { return del_flg(new_flg()); }},
      {"wai_flg", "wait pattern 0", E_PAR,
       [] { FLGPTN p; return wai_flg(new_flg(1), 0, TWF_ORW, &p); }},
      {"pol_flg", "condition fails", E_TMOUT,
       [] { FLGPTN p; return pol_flg(new_flg(1), 2, TWF_ORW, &p); }},
      {"pol_flg", "condition holds", E_OK,
       [] { FLGPTN p; return pol_flg(new_flg(3), 2, TWF_ORW, &p); }},
      {"twai_flg", "time-out below -1", E_PAR,
       [] { FLGPTN p; return twai_flg(new_flg(), 1, TWF_ORW, &p, -2); }},
      {"twai_flg", "time-out runs out", E_TMOUT,
       [] { FLGPTN p; return twai_flg(new_flg(), 1, TWF_ORW, &p, 3); }},
      {"wai_flg", "second waiter without TA_WMUL", E_ILUSE,
       [] { return wait_beside_a_waiter(TA_TFIFO); }},
      {"wai_flg", "second waiter with TA_WMUL", E_TMOUT,
       [] { return wait_beside_a_waiter(TA_WMUL); }},
      {"wai_flg", "wait ended by rel_wai", E_RLWAI, [] {
         ID f = new_flg();
         return waiter_result([f] { FLGPTN p; return wai_flg(f, 1, TWF_ORW, &p); }, rel);
       }},
      {"wai_flg", "flag deleted while waiting", E_DLT, [] {
         ID f = new_flg();
         return waiter_result([f] { FLGPTN p; return wai_flg(f, 1, TWF_ORW, &p); },
                              [f](ID) { del_flg(f); });
       }},
      {"wai_flg", "after deletion", E_NOEXS,
       [] { ID f = new_flg(); del_flg(f); FLGPTN p; return wai_flg(f, 1, TWF_ORW, &p); }},
  });
}

TEST(EventFlags, WaitModesAndReturnedPatterns) {
  run([] {
    // AND wait for 0x3 on 0x1 waits; setting 0x2 releases it with the pattern 0x3.
    ID f = new_flg(0x1);
    // Static so that the waiting task can store into them from its own context; they are reset by
    // hand before each new wait.
    static Call c;
    static FLGPTN got;
    c = Call{};
    got = 0;
    c.fn = [f] { return wai_flg(f, 0x3, TWF_ANDW, &got); };
    spawn(c);
    EXPECT_EQ(c.result, PENDING);
    // 0x1 | 0x2 = 0x3 completes the AND condition. The waiter is more urgent than the root and has
    // finished by the time set_flg returns, so its result can be checked without a delay.
    EXPECT_EQ(set_flg(f, 0x2), E_OK);
    EXPECT_EQ(c.result, E_OK);
    EXPECT_EQ(got, 0x3u);

    // A failing poll and a time-out still report the flag's pattern.
    FLGPTN p = 0;
    // The flag has no TA_CLR and still holds 0x3, which shares no bit with 0x4.
    EXPECT_EQ(pol_flg(f, 0x4, TWF_ANDW, &p), E_TMOUT);
    EXPECT_EQ(p, 0x3u);
    // Cleared so that the next check cannot pass on the value left by the poll.
    p = 0;
    EXPECT_EQ(twai_flg(f, 0x8, TWF_ORW, &p, 2), E_TMOUT);
    EXPECT_EQ(p, 0x3u);
    // So does a deletion: the pattern of that moment.
    c = Call{};
    got = 0;
    c.fn = [f] { return wai_flg(f, 0x10, TWF_ORW, &got); };
    spawn(c);
    // 0x3 & ~0x2 = 0x1, the pattern the deletion has to report. The waiter wants 0x10 and stays in
    // its wait.
    EXPECT_EQ(clr_flg(f, ~FLGPTN{0x2}), E_OK);  // AND with the argument
    EXPECT_EQ(del_flg(f), E_OK);
    EXPECT_EQ(c.result, E_DLT);
    EXPECT_EQ(got, 0x1u);

    // OR wait: any common bit.
    ID g = new_flg(0);
    c = Call{};
    c.fn = [g] { return wai_flg(g, 0x30, TWF_ORW, &got); };
    spawn(c);
    // 0x1 has no bit in common with 0x30, so the task keeps waiting, but the bit stays set in the
    // flag.
    EXPECT_EQ(set_flg(g, 0x1), E_OK);
    EXPECT_EQ(c.result, PENDING);
    EXPECT_EQ(set_flg(g, 0x20), E_OK);
    EXPECT_EQ(c.result, E_OK);
    // The waiter gets the flag's whole pattern, 0x1 | 0x20, and not just the bits it asked for.
    EXPECT_EQ(got, 0x21u);
    T_RFLG r{};
    ASSERT_EQ(ref_flg(g, &r), E_OK);
    EXPECT_EQ(r.flgptn, 0x21u);
    EXPECT_EQ(r.wtskid, 0);
  });
}

TEST(EventFlags, ClearingFlagReleasesOnlyTheFirstOfTwoSatisfiedWaiters) {
  static Call a, b;
  static FLGPTN pa, pb;
  run([] {
    // TA_CLR empties the whole pattern on a release, whichever bits the waiter asked for; TA_WMUL
    // is needed to let the second task wait.
    ID f = new_flg(0, TA_WMUL | TA_CLR);
    a = Call{};
    b = Call{};
    pa = pb = 0;
    a.fn = [f] { return wai_flg(f, 0x1, TWF_ORW, &pa); };
    b.fn = [f] { return wai_flg(f, 0x1, TWF_ORW, &pb); };
    spawn(a);
    ID bid = spawn(b);
    // 0x5 satisfies both waiters by itself. Releasing `a` empties the flag before `b` is
    // considered, so `b` goes on waiting and becomes the head of the queue.
    EXPECT_EQ(set_flg(f, 0x5), E_OK);
    EXPECT_EQ(a.result, E_OK);
    EXPECT_EQ(pa, 0x5u);
    EXPECT_EQ(b.result, PENDING);
    T_RFLG r{};
    ASSERT_EQ(ref_flg(f, &r), E_OK);
    EXPECT_EQ(r.flgptn, 0u);
    EXPECT_EQ(r.wtskid, bid);
    // A wait that is satisfied at once clears the pattern too.
    EXPECT_EQ(set_flg(f, 0x1), E_OK);  // releases b
    EXPECT_EQ(b.result, E_OK);
    EXPECT_EQ(set_flg(f, 0x6), E_OK);
    FLGPTN p = 0;
    // No task is waiting, so 0x6 stays until this poll takes it. The poll returns the pattern from
    // before the clearing, and the flag then reads 0.
    EXPECT_EQ(pol_flg(f, 0x2, TWF_ORW, &p), E_OK);
    EXPECT_EQ(p, 0x6u);
    ASSERT_EQ(ref_flg(f, &r), E_OK);
    EXPECT_EQ(r.flgptn, 0u);
  });
}

TEST(EventFlags, SetReleasesEverySatisfiedWaiterInQueueOrder) {
  static ktest::Trace trace;
  static Call calls[3];
  trace = {};
  run([] {
    // No TA_CLR here: the pattern survives a release, which is what lets one set_flg free several
    // tasks.
    ID f = new_flg(0, TA_WMUL);
    const FLGPTN want[3] = {0x1, 0x2, 0x3};
    for (int i = 0; i < 3; ++i) {
      calls[i] = Call{};
      calls[i].fn = [f, i, want] {
        FLGPTN p;
        return wai_flg(f, want[i], TWF_ANDW, &p);
      };
      calls[i].after = [i] { trace.add("w" + std::to_string(i)); };
      spawn(calls[i], 40);
    }
    // With 0x2 set, only the second condition is complete: the first lacks its bit and the third
    // needs 0x3. Adding 0x1 makes 0x3, which completes the first and the third in queue order.
    EXPECT_EQ(set_flg(f, 0x2), E_OK);
    trace.add("root");
    EXPECT_EQ(set_flg(f, 0x1), E_OK);
  });
  EXPECT_EQ(trace.text, "w1 root w0 w2");
}


// ---- mutexes ----

PRI my_pri() {
  // The current priority, including a raise by a held mutex. The base priority is read through
  // ref_tsk where a test needs it.
  PRI p = 0;
  get_pri(TSK_SELF, &p);
  return p;
}

TEST(Mutexes, Conformance) {
  // The root starts at priority 50, so a ceiling of 50 just admits it. A ceiling of 20 refuses it
  // once its base is 10, since a ceiling must be at least as urgent as the base priority of each
  // task that locks.
  check_rows({
      {"acre_mtx", "null packet", E_PAR, [] { return acre_mtx(nullptr); }},
      {"loc_mtx", "free", E_OK, [] { return loc_mtx(new_mtx()); }},
      {"loc_mtx", "already owned by the caller", E_ILUSE,
       [] { ID m = new_mtx(); loc_mtx(m); return loc_mtx(m); }},
      {"loc_mtx", "ceiling less urgent than the caller's base priority", E_ILUSE,
       [] { ID m = new_mtx(TA_CEILING, 20); chg_pri(TSK_SELF, 10); return loc_mtx(m); }},
      {"loc_mtx", "ceiling equal to the caller's priority", E_OK,
       [] { ID m = new_mtx(TA_CEILING, 50); return loc_mtx(m); }},
      {"unl_mtx", "owner", E_OK, [] { ID m = new_mtx(); loc_mtx(m); return unl_mtx(m); }},
      {"unl_mtx", "free mutex", E_ILUSE, [] { return unl_mtx(new_mtx()); }},
      {"unl_mtx", "owned by another task", E_ILUSE, [] {
         ID m = new_mtx();
         static Call c;
         c = Call{};
         // The task sleeps after locking because a task that ends gives its mutexes back, and the
         // row needs a living owner.
         c.fn = [m] { loc_mtx(m); return slp_tsk(); };
         spawn(c);
         return unl_mtx(m);
       }},
      {"loc_mtx", "wait ended by rel_wai", E_RLWAI, [] {
         ID m = new_mtx();
         // The root takes the mutex first, or the second task would get it without waiting.
         loc_mtx(m);
         return waiter_result([m] { return loc_mtx(m); }, rel);
       }},
      {"loc_mtx", "mutex deleted while waiting", E_DLT, [] {
         ID m = new_mtx();
         loc_mtx(m);
         return waiter_result([m] { return loc_mtx(m); }, [m](ID) { del_mtx(m); });
       }},
      {"loc_mtx", "after deletion", E_NOEXS, [] { ID m = new_mtx(); del_mtx(m); return loc_mtx(m); }},
      {"del_mtx", "owned by the caller", E_OK, [] { ID m = new_mtx(); loc_mtx(m); return del_mtx(m); }},
      {"chg_pri", "holder of a ceiling mutex, more urgent than the ceiling", E_ILUSE,
       [] { ID m = new_mtx(TA_CEILING, 20); loc_mtx(m); return chg_pri(TSK_SELF, 10); }},
      {"chg_pri", "holder of a ceiling mutex, at the ceiling", E_OK,
       [] { ID m = new_mtx(TA_CEILING, 20); loc_mtx(m); return chg_pri(TSK_SELF, 20); }},
  });
}

TEST(Mutexes, InheritanceRaisesTheOwnerAndUnlockRestoresIt) {
  static Call w;
  static ktest::Trace trace;
  trace = {};
  run([] {
    ID m = new_mtx(TA_INHERIT);
    ASSERT_EQ(loc_mtx(m), E_OK);
    EXPECT_EQ(my_pri(), 50);
    w = Call{};
    w.fn = [m] { return loc_mtx(m); };
    // Runs in the waiter's task. An unlock is accepted from the owner alone, so E_OK here proves
    // that ownership was handed over.
    w.after = [m] {
      trace.add("waiter-owns");
      EXPECT_EQ(unl_mtx(m), E_OK) << "the waiter became the owner";
    };
    ID wid = spawn(w, 10);
    EXPECT_EQ(w.result, PENDING);
    // The root now runs at 10, level with its waiter, so tasks of priority 11 to 49 can no longer
    // hold it up while the waiter needs the mutex.
    EXPECT_EQ(my_pri(), 10) << "raised to the waiter's priority";
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(TSK_SELF, &rt), E_OK);
    EXPECT_EQ(rt.tskpri, 10);
    // Inheritance changes the current priority; the base priority stays 50 and is what the unlock
    // returns to.
    EXPECT_EQ(rt.tskbpri, 50);
    ASSERT_EQ(ref_tsk(wid, &rt), E_OK);
    EXPECT_EQ(rt.tskwait, TTW_MTX);
    EXPECT_EQ(rt.wobjid, m);
    trace.add("root-unlocks");
    // Unlocking drops the root to 50 and hands the mutex to the waiter at 10, which runs before
    // this call returns. Hence "waiter-owns" comes between the root's two entries.
    EXPECT_EQ(unl_mtx(m), E_OK);
    trace.add("root-back");
    EXPECT_EQ(my_pri(), 50);
    EXPECT_EQ(w.result, E_OK);
  });
  EXPECT_EQ(trace.text, "root-unlocks waiter-owns root-back");
}

// A waiter's priority change passes on to the owner of the inheritance mutex it waits for.
TEST(Mutexes, WaiterPriorityChangeIsPassedToTheOwner) {
  static Call w;
  run([] {
    ID m = new_mtx(TA_INHERIT);
    ASSERT_EQ(loc_mtx(m), E_OK);
    w = Call{};
    w.fn = [m] { return loc_mtx(m); };
    w.after = [m] { unl_mtx(m); };
    ID wid = spawn(w, 20);
    EXPECT_EQ(my_pri(), 20);
    // The owner's priority is worked out afresh, not just raised: it follows its waiter from 20
    // down to 30 as well as up to 10.
    ASSERT_EQ(chg_pri(wid, 30), E_OK);
    EXPECT_EQ(my_pri(), 30);
    ASSERT_EQ(chg_pri(wid, 10), E_OK);
    EXPECT_EQ(my_pri(), 10);
    // The more urgent of base 50 and waiter 60 is 50.
    ASSERT_EQ(chg_pri(wid, 60), E_OK);
    EXPECT_EQ(my_pri(), 50) << "never below the owner's own base priority";
    ASSERT_EQ(unl_mtx(m), E_OK);
    EXPECT_EQ(w.result, PENDING) << "the new owner is less urgent than the root now";
    // The waiter owns the mutex at priority 60 but gets the processor only when the root sleeps.
    EXPECT_EQ(dly_tsk(1), E_OK);
    EXPECT_EQ(w.result, E_OK);
  });
}

TEST(Mutexes, CeilingRunsTheOwnerAtTheCeilingUntilItUnlocks) {
  run([] {
    ID m = new_mtx(TA_CEILING, 20);
    // The base must not be more urgent than the ceiling of 20, or loc_mtx would refuse. 30 is
    // allowed, and the lock raises it to 20.
    ASSERT_EQ(chg_pri(TSK_SELF, 30), E_OK);
    ASSERT_EQ(loc_mtx(m), E_OK);
    EXPECT_EQ(my_pri(), 20);
    // A base priority change keeps the raise.
    ASSERT_EQ(chg_pri(TSK_SELF, 35), E_OK);
    EXPECT_EQ(my_pri(), 20);
    // Back to the base set in the meantime, 35, and not to the 30 that was in force at the lock.
    ASSERT_EQ(unl_mtx(m), E_OK);
    EXPECT_EQ(my_pri(), 35);
  });
}

TEST(Mutexes, UnlockKeepsTheRaiseOfTheMutexesStillHeld) {
  static Call w;
  run([] {
    ID inherit = new_mtx(TA_INHERIT);
    ID ceil = new_mtx(TA_CEILING, 30);
    ASSERT_EQ(loc_mtx(inherit), E_OK);
    ASSERT_EQ(loc_mtx(ceil), E_OK);
    // The TA_INHERIT mutex has no waiter yet, so the ceiling of the other one alone sets the 30.
    EXPECT_EQ(my_pri(), 30);
    w = Call{};
    w.fn = [inherit] { return loc_mtx(inherit); };
    w.after = [inherit] { unl_mtx(inherit); };
    // A waiter at 15 beats the ceiling of 30: the root runs at the most urgent level that any
    // mutex it holds asks for.
    spawn(w, 15);
    EXPECT_EQ(my_pri(), 15);
    // Releasing the ceiling mutex takes away the 30 only. A plain return to base 50 here would
    // lose the inheritance still owed to the waiter.
    ASSERT_EQ(unl_mtx(ceil), E_OK);
    EXPECT_EQ(my_pri(), 15) << "the inheritance mutex still has its waiter";
    ASSERT_EQ(unl_mtx(inherit), E_OK);
    EXPECT_EQ(my_pri(), 50);
    EXPECT_EQ(w.result, E_OK);
  });
}

TEST(Mutexes, CeilingMutexHandedOverRaisesTheNewOwner) {
  static Call w;
  static PRI pri_as_owner;
  run([] {
    // The ceiling applies as soon as the mutex is locked, with no one waiting for it: the root
    // goes from 50 to 40.
    ID m = new_mtx(TA_CEILING, 40);
    ASSERT_EQ(loc_mtx(m), E_OK);
    EXPECT_EQ(my_pri(), 40);
    w = Call{};
    pri_as_owner = 0;
    w.fn = [m] { return loc_mtx(m); };
    w.after = [m] {
      // Has to be read before the unlock, which takes the task back to its own 45.
      pri_as_owner = my_pri();
      unl_mtx(m);
    };
    spawn(w, 45);  // less urgent than the root at the ceiling: it waits only after this sleep
    EXPECT_EQ(dly_tsk(1), E_OK);
    EXPECT_EQ(w.result, PENDING);
    // The waiter becomes owner at the ceiling, 40, and runs to its end before the root, back at
    // 50, goes on.
    ASSERT_EQ(unl_mtx(m), E_OK);
    EXPECT_EQ(my_pri(), 50);
    EXPECT_EQ(w.result, E_OK);
    EXPECT_EQ(pri_as_owner, 40);
  });
}

TEST(Mutexes, EndingTaskReleasesEveryMutexItHolds) {
  static Call holder, b, c, d;
  static ktest::Trace trace;
  trace = {};
  run([] {
    // One mutex of each kind, so that the clean-up at the end of a task is tried on all three.
    ID m1 = new_mtx(TA_TFIFO), m2 = new_mtx(TA_INHERIT), m3 = new_mtx(TA_CEILING, 30);
    holder = Call{};
    holder.fn = [=] {
      loc_mtx(m1);
      loc_mtx(m2);
      loc_mtx(m3);
      return slp_tsk();
    };
    holder.after = [] { ext_tsk(); };
    ID hid = spawn(holder, 40);
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(hid, &rt), E_OK);
    EXPECT_EQ(rt.tskpri, 30) << "ceiling";
    // One waiter per mutex, all at 45: less urgent than the holder, more urgent than the root, so
    // each gets to its wait before the next is spawned.
    for (auto [call, mtx, name] : {std::tuple{&b, m1, "b"}, std::tuple{&c, m2, "c"},
                                   std::tuple{&d, m3, "d"}}) {
      *call = Call{};
      call->fn = [mtx] { return loc_mtx(mtx); };
      call->after = [mtx, name] {
        trace.add(name);
        EXPECT_EQ(unl_mtx(mtx), E_OK) << name << " owns its mutex";
      };
      spawn(*call, 45);
    }
    ASSERT_EQ(ref_tsk(hid, &rt), E_OK);
    // The waiter at 45 on the TA_INHERIT mutex changes nothing, as the ceiling already keeps the
    // holder at 30.
    EXPECT_EQ(rt.tskpri, 30);
    // The holder never unlocks anything itself. Since `c` and `b` have the same priority, the
    // trace also shows that m2 was given up before m1, the reverse of the locking order.
    EXPECT_EQ(wup_tsk(hid), E_OK);  // the holder ends with ext_tsk
    trace.add("root");
  });
  // d runs first, at the ceiling of the mutex it received; c and b in the order of release.
  EXPECT_EQ(trace.text, "d c b root");

  // The second half ends the holder from outside with ter_tsk, which must hand the mutex over just
  // as ext_tsk does.
  trace = {};
  run([] {
    ID m = new_mtx(TA_INHERIT);
    holder = Call{};
    holder.fn = [m] {
      loc_mtx(m);
      return slp_tsk();
    };
    ID hid = spawn(holder, 40);
    b = Call{};
    b.fn = [m] { return loc_mtx(m); };
    // The unlock's result goes into the trace, so a mutex released without a new owner would show
    // as "b-not-owner".
    b.after = [m] { trace.add(unl_mtx(m) == E_OK ? "b-owned" : "b-not-owner"); };
    spawn(b, 45);
    EXPECT_EQ(ter_tsk(hid), E_OK);
    trace.add("root");
  });
  EXPECT_EQ(trace.text, "b-owned root");
}

// ---- data queues ----

TEST(DataQueues, Conformance) {
  // Of the two creations without a ring, the one with 16 words is an error and the one with 0
  // words is legal; it expects 1, the first id on a fresh board. Polling calls fill a ring
  // beforehand, as they cannot block the root.
  check_rows({
      {"acre_dtq", "16 words, null ring", E_PAR,
       [] { T_CDTQ pk{TA_TFIFO, 16, nullptr}; return acre_dtq(&pk); }},
      {"acre_dtq", "no ring, 0 words", 1, [] { T_CDTQ pk{TA_TFIFO, 0, nullptr}; return acre_dtq(&pk); }},
      {"psnd_dtq", "ring full", E_TMOUT,
       [] { ID q = new_dtq(1); psnd_dtq(q, 1); return psnd_dtq(q, 2); }},
      {"psnd_dtq", "no ring, no receiver", E_TMOUT, [] { return psnd_dtq(new_dtq(0), 1); }},
      {"fsnd_dtq", "no ring", E_ILUSE, [] { return fsnd_dtq(new_dtq(0), 1); }},
      {"fsnd_dtq", "ring full", E_OK,
       [] { ID q = new_dtq(1); psnd_dtq(q, 1); return fsnd_dtq(q, 2); }},
      {"prcv_dtq", "empty", E_TMOUT, [] { VP_INT w; return prcv_dtq(new_dtq(2), &w); }},
      {"trcv_dtq", "time-out below -1", E_PAR,
       [] { VP_INT w; return trcv_dtq(new_dtq(2), &w, -2); }},
      {"trcv_dtq", "time-out runs out", E_TMOUT,
       [] { VP_INT w; return trcv_dtq(new_dtq(2), &w, 3); }},
      {"rcv_dtq", "wait ended by rel_wai", E_RLWAI, [] {
         ID q = new_dtq(2);
         return waiter_result([q] { VP_INT w; return rcv_dtq(q, &w); }, rel);
       }},
      {"snd_dtq", "wait ended by rel_wai", E_RLWAI, [] {
         // With no ring and no receiver, a send has nowhere to put its word and has to wait.
         ID q = new_dtq(0);
         return waiter_result([q] { return snd_dtq(q, 1); }, rel);
       }},
      {"rcv_dtq", "queue deleted while waiting", E_DLT, [] {
         ID q = new_dtq(2);
         return waiter_result([q] { VP_INT w; return rcv_dtq(q, &w); }, [q](ID) { del_dtq(q); });
       }},
      {"snd_dtq", "queue deleted while waiting", E_DLT, [] {
         ID q = new_dtq(1);
         // Fills the single place, so that the second send waits.
         psnd_dtq(q, 1);
         return waiter_result([q] { return snd_dtq(q, 2); }, [q](ID) { del_dtq(q); });
       }},
      {"snd_dtq", "after deletion", E_NOEXS, [] { ID q = new_dtq(1); del_dtq(q); return snd_dtq(q, 1); }},
  });
}

// Takes words by polling until the first error and so leaves the queue empty. It never blocks, and
// the order of the result is the order of receipt.
std::vector<VP_INT> drain(ID q) {
  std::vector<VP_INT> out;
  VP_INT w;
  while (prcv_dtq(q, &w) == E_OK) out.push_back(w);
  return out;
}

TEST(DataQueues, ForcedSendDropsTheOldestWord) {
  run([] {
    ID q = new_dtq(3);
    for (VP_INT w : {1, 2, 3}) ASSERT_EQ(snd_dtq(q, w), E_OK);
    // The refused word must leave the ring as it was, which the drain below confirms with 1, 2, 3.
    EXPECT_EQ(psnd_dtq(q, 4), E_TMOUT);
    EXPECT_EQ(drain(q), (std::vector<VP_INT>{1, 2, 3}));
    for (VP_INT w : {1, 2, 3}) ASSERT_EQ(snd_dtq(q, w), E_OK);
    // The forced send always finds room by giving up the oldest word: 1 goes and 4 joins the end.
    EXPECT_EQ(fsnd_dtq(q, 4), E_OK);
    EXPECT_EQ(drain(q), (std::vector<VP_INT>{2, 3, 4}));
    // Around the ring's end many times.
    for (VP_INT w = 0; w < 10; ++w) ASSERT_EQ(fsnd_dtq(q, w), E_OK);
    EXPECT_EQ(drain(q), (std::vector<VP_INT>{7, 8, 9}));
  });
}

TEST(DataQueues, WaitingReceiverTakesTheWordPastTheRing) {
  static Call r;
  static VP_INT got;
  run([] {
    ID q = new_dtq(3);
    r = Call{};
    got = 0;
    r.fn = [q] { return rcv_dtq(q, &got); };
    ID rid = spawn(r);
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(rid, &rt), E_OK);
    EXPECT_EQ(rt.tskwait, TTW_RDTQ);
    EXPECT_EQ(rt.wobjid, q);
    // The word goes straight to the waiting task, which finishes its receive before this call
    // returns.
    EXPECT_EQ(snd_dtq(q, 7), E_OK);
    EXPECT_EQ(r.result, E_OK);
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(drain(q).empty()) << "the ring stays empty";
  });
}

TEST(DataQueues, QueueWithoutRingIsARendezvous) {
  static Call s, r;
  static VP_INT got;
  static ktest::Trace trace;
  trace = {};
  run([] {
    ID q = new_dtq(0);
    s = Call{};
    s.fn = [q] { return snd_dtq(q, 11); };
    s.after = [] { trace.add("sender-done"); };
    // The sender waits with its word, since there is no ring to leave it in.
    ID sid = spawn(s);
    EXPECT_EQ(s.result, PENDING) << "no receiver yet";
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(sid, &rt), E_OK);
    EXPECT_EQ(rt.tskwait, TTW_SDTQ);
    VP_INT w = 0;
    trace.add("receive");
    // Taking the word releases the sender, which is more urgent than the root and logs
    // "sender-done" before this receive returns.
    EXPECT_EQ(rcv_dtq(q, &w), E_OK);
    EXPECT_EQ(w, 11);
    trace.add("received");
    // The other way round.
    r = Call{};
    got = 0;
    r.fn = [q] { return rcv_dtq(q, &got); };
    spawn(r);
    EXPECT_EQ(snd_dtq(q, 12), E_OK);
    EXPECT_EQ(got, 12);
    // The receiver has gone by now. A forced send has no oldest word to drop without a ring, so it
    // is a wrong use, while a polled send merely fails for want of a receiver.
    EXPECT_EQ(fsnd_dtq(q, 1), E_ILUSE);
    EXPECT_EQ(psnd_dtq(q, 1), E_TMOUT);
  });
  EXPECT_EQ(trace.text, "receive sender-done received");
}

TEST(DataQueues, ReceivingFromAFullQueueAdmitsTheFirstWaitingSender) {
  static Call s1, s2;
  run([] {
    // TA_TPRI orders the waiting senders; the words in the ring stay first in, first out.
    ID q = new_dtq(2, TA_TPRI);
    for (VP_INT w : {1, 2}) ASSERT_EQ(snd_dtq(q, w), E_OK);
    s1 = Call{};
    s2 = Call{};
    s1.fn = [q] { return snd_dtq(q, 3); };
    s2.fn = [q] { return snd_dtq(q, 4); };
    spawn(s1, 45);
    spawn(s2, 41);  // more urgent: first in the priority-ordered send queue
    VP_INT w = 0;
    // Taking 1 frees a place, and the word 4 of the more urgent sender moves into it, so the ring
    // holds 2, 4. The next receive takes 2 and lets 3 in, which leaves 4, 3.
    EXPECT_EQ(rcv_dtq(q, &w), E_OK);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(s2.result, E_OK);
    EXPECT_EQ(s1.result, PENDING);
    EXPECT_EQ(rcv_dtq(q, &w), E_OK);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(s1.result, E_OK);
    EXPECT_EQ(drain(q), (std::vector<VP_INT>{4, 3}));
  });
}

// ---- mailboxes ----

TEST(Mailboxes, Conformance) {
  // Static because a mailbox passes the message's address on and does not own the storage. The
  // rows can reuse one message as each starts with new mailboxes.
  static T_MSG msg;
  check_rows({
      {"acre_mbx", "null packet", E_PAR, [] { return acre_mbx(nullptr); }},
      {"snd_mbx", "null message", E_PAR, [] { return snd_mbx(new_mbx(), nullptr); }},
      {"snd_mbx", "no receiver", E_OK, [] { return snd_mbx(new_mbx(), &msg); }},
      {"rcv_mbx", "message queued", E_OK,
       [] { ID b = new_mbx(); snd_mbx(b, &msg); T_MSG* m; return rcv_mbx(b, &m); }},
      {"rcv_mbx", "inside a locked section", E_CTX,
       [] { ID b = new_mbx(); T_MSG* m; loc_cpu(); ER er = rcv_mbx(b, &m); unl_cpu(); return er; }},
      {"rcv_mbx", "wait ended by rel_wai", E_RLWAI, [] {
         ID b = new_mbx();
         return waiter_result([b] { T_MSG* m; return rcv_mbx(b, &m); }, rel);
       }},
      {"rcv_mbx", "mailbox deleted while waiting", E_DLT, [] {
         ID b = new_mbx();
         return waiter_result([b] { T_MSG* m; return rcv_mbx(b, &m); }, [b](ID) { del_mbx(b); });
       }},
      {"rcv_mbx", "after deletion", E_NOEXS,
       [] { ID b = new_mbx(); del_mbx(b); T_MSG* m; return rcv_mbx(b, &m); }},
  });
}

TEST(Mailboxes, PriorityMessagesAndArrivalOrder) {
  run([] {
    // TA_MPRI sorts the messages, not the receivers. Sent with priorities 5, 3, 5, 1, they arrive
    // as 1, 3, 5, 5, and the two fives keep their order of sending.
    ID b = new_mbx(TA_MPRI);
    static T_MSG_PRI msgs[4];
    const uint16_t pris[4] = {5, 3, 5, 1};
    for (int i = 0; i < 4; ++i) {
      msgs[i].msgpri = pris[i];
      ASSERT_EQ(snd_mbx(b, &msgs[i].msgque), E_OK);
    }
    const T_MSG_PRI* want[4] = {&msgs[3], &msgs[1], &msgs[0], &msgs[2]};
    for (const T_MSG_PRI* w : want) {
      T_MSG* m = nullptr;
      ASSERT_EQ(rcv_mbx(b, &m), E_OK);
      // Compares addresses: the receiver gets the sender's own message back, through its `msgque`
      // header.
      EXPECT_EQ(m, &w->msgque) << "priority " << w->msgpri;
    }
    ID f = new_mbx(TA_TFIFO);
    static T_MSG plain[3];
    for (auto& m : plain) ASSERT_EQ(snd_mbx(f, &m), E_OK);
    for (auto& want_msg : plain) {
      T_MSG* m = nullptr;
      ASSERT_EQ(rcv_mbx(f, &m), E_OK);
      EXPECT_EQ(m, &want_msg);
    }
    // Deletion drops what is queued.
    ASSERT_EQ(snd_mbx(f, &plain[0]), E_OK);
    // Deletion succeeds with a message still queued. The message is the sender's static storage,
    // so nothing has to be given back.
    EXPECT_EQ(del_mbx(f), E_OK);
  });
}

TEST(Mailboxes, WaitingReceiversInPriorityOrder) {
  static Call r1, r2;
  static T_MSG* got1;
  static T_MSG* got2;
  run([] {
    // TA_TPRI sorts the receivers: r2 at 42 passes r1 at 45, though r1 began to wait first.
    ID b = new_mbx(TA_TPRI);
    r1 = Call{};
    r2 = Call{};
    got1 = got2 = nullptr;
    r1.fn = [b] { return rcv_mbx(b, &got1); };
    r2.fn = [b] { return rcv_mbx(b, &got2); };
    spawn(r1, 45);
    spawn(r2, 42);
    static T_MSG a, c;
    ASSERT_EQ(snd_mbx(b, &a), E_OK);
    EXPECT_EQ(got2, &a) << "the more urgent receiver first";
    EXPECT_EQ(r1.result, PENDING);
    ASSERT_EQ(snd_mbx(b, &c), E_OK);
    EXPECT_EQ(got1, &c);
  });
}

// ---- fixed pools ----

TEST(FixedPools, Conformance) {
  // The area, block count and block size must all be non-zero. The release rows check the address:
  // four blocks of 32 end at offset 128, the first offset that is refused for being too high.
  check_rows({
      {"acre_mpf", "0 blocks", E_PAR, [] { T_CMPF pk{0, 0, 16, pool_area}; return acre_mpf(&pk); }},
      {"acre_mpf", "block size 0", E_PAR, [] { T_CMPF pk{0, 4, 0, pool_area}; return acre_mpf(&pk); }},
      {"acre_mpf", "null area", E_PAR, [] { T_CMPF pk{0, 4, 16, nullptr}; return acre_mpf(&pk); }},
      {"pget_mpf", "all blocks out", E_TMOUT, [] {
         ID p = new_mpf(1, 16);
         VP b;
         pget_mpf(p, &b);
         return pget_mpf(p, &b);
       }},
      {"rel_mpf", "one block past the area's end", E_PAR,
       [] { ID p = new_mpf(4, 32); return rel_mpf(p, pool_area + 4 * 32); }},
      {"rel_mpf", "below the area", E_PAR,
       [] { ID p = new_mpf(4, 32); return rel_mpf(p, pool_below()); }},
      {"rel_mpf", "inside a block", E_PAR, [] {
         ID p = new_mpf(4, 32);
         VP b;
         pget_mpf(p, &b);
         // Offset 4 lies in the area but not on a multiple of the block size, so it cannot be the
         // start of a block.
         return rel_mpf(p, static_cast<uint8_t*>(b) + 4);
       }},
      {"rel_mpf", "block given back twice", E_PAR, [] {
         // This address is a proper block start, so a range and alignment check would accept it.
         // The pool has to know which of its blocks are out.
         ID p = new_mpf(4, 32);
         VP b;
         pget_mpf(p, &b);
         rel_mpf(p, b);
         return rel_mpf(p, b);
       }},
      {"rel_mpf", "block never taken", E_PAR,
       [] { ID p = new_mpf(4, 32); return rel_mpf(p, pool_area + 64); }},
  });
}

TEST(FixedPools, BlocksInAddressOrderAndTheLastReleasedFirst) {
  run([] {
    // A block size of 30 is rounded up to 32.
    T_CMPF pk{TA_TFIFO, 4, 30, pool_area};
    ID p = acre_mpf(&pk);
    ASSERT_GT(p, 0);
    VP b[4];
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(pget_mpf(p, &b[i]), E_OK);
      // A new pool hands its blocks out from the start of the area, 32 bytes apart, although 30
      // were asked for.
      EXPECT_EQ(b[i], pool_area + 32 * i);
    }
    VP x;
    EXPECT_EQ(pget_mpf(p, &x), E_TMOUT);
    // With the other three blocks out, the one just released is the only one that can come back.
    EXPECT_EQ(rel_mpf(p, b[1]), E_OK);
    ASSERT_EQ(pget_mpf(p, &x), E_OK);
    EXPECT_EQ(x, b[1]);
    // Released as 3 then 0 and taken back as 0 then 3: the free blocks work as a stack.
    EXPECT_EQ(rel_mpf(p, b[3]), E_OK);
    EXPECT_EQ(rel_mpf(p, b[0]), E_OK);
    ASSERT_EQ(pget_mpf(p, &x), E_OK);
    EXPECT_EQ(x, b[0]);
    ASSERT_EQ(pget_mpf(p, &x), E_OK);
    EXPECT_EQ(x, b[3]);
    // All four blocks are out at this point, and that does not stop the deletion.
    EXPECT_EQ(del_mpf(p), E_OK);
    EXPECT_EQ(pget_mpf(p, &x), E_NOEXS);
  });
}

// ---- cyclic and alarm handlers ----

TEST(TimeHandlers, Conformance) {
  // Stopping a stopped handler and starting a running one are both accepted, whereas a period or
  // an alarm time of 0 is refused.
  check_rows({
      {"cre_cyc", "period 0", E_PAR,
       [] { T_CCYC pk{TA_HLNG, 0, nop_handler, 0, 0}; return cre_cyc(1, &pk); }},
      {"cre_cyc", "no handler", E_PAR,
       [] { T_CCYC pk{TA_HLNG, 0, nullptr, 5, 0}; return cre_cyc(1, &pk); }},
      {"acre_alm", "no handler", E_PAR, [] { T_CALM pk{TA_HLNG, 0, nullptr}; return acre_alm(&pk); }},
      {"sta_alm", "time 0", E_PAR, [] { return sta_alm(new_alm(), 0); }},
      {"stp_cyc", "stopped", E_OK, [] { return stp_cyc(new_cyc()); }},
      {"stp_alm", "stopped", E_OK, [] { return stp_alm(new_alm()); }},
      {"sta_cyc", "started", E_OK, [] { ID c = new_cyc(); sta_cyc(c); return sta_cyc(c); }},
      {"del_cyc", "started", E_OK, [] { ID c = new_cyc(5, TA_STA); return del_cyc(c); }},
      {"del_alm", "started", E_OK, [] { ID a = new_alm(); sta_alm(a, 5); return del_alm(a); }},
      {"sta_cyc", "after deletion", E_NOEXS, [] { ID c = new_cyc(); del_cyc(c); return sta_cyc(c); }},
  });
  run([] {
    ID c = new_cyc(10);
    T_RCYC rc{};
    ASSERT_EQ(ref_cyc(c, &rc), E_OK);
    EXPECT_EQ(rc.cycstat, TCYC_STP);
    // A stopped cyclic handler reports 0 left, not its period of 10.
    EXPECT_EQ(rc.lefttim, 0u);
    ID a = new_alm();
    T_RALM ra{};
    ASSERT_EQ(sta_alm(a, 40), E_OK);
    ASSERT_EQ(ref_alm(a, &ra), E_OK);
    EXPECT_EQ(ra.almstat, TALM_STA);
    // Read before any tick has passed, so the full 40 is left.
    EXPECT_EQ(ra.lefttim, 40u);
    ASSERT_EQ(stp_alm(a), E_OK);
    ASSERT_EQ(ref_alm(a, &ra), E_OK);
    EXPECT_EQ(ra.almstat, TALM_STP);
    // Stopping drops the remaining time rather than freezing it at 40.
    EXPECT_EQ(ra.lefttim, 0u);
  });
}

}  // namespace
