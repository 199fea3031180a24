// A seeded random load: worker tasks and interrupt, cyclic and alarm handlers use every object
// kind at once. Checked: no signal or word is lost, no time-out ends early, mutual exclusion
// holds, pool blocks never overlap, the run is the same every time, and exactly one firmware
// context runs at any moment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "intc.h"
#include "ktest.h"
#include "sim/cpu.h"
#include "sim/sched.h"

namespace {

constexpr int WORKERS = 6;
constexpr int ROUNDS = 1500;
constexpr INTNO EVENT_LINE = 22;
constexpr uint32_t MSG_MAGIC = 0x4D534721;

// The header comes first because the mailbox hands back a pointer to it, which the worker casts to
// the whole Msg. One Msg fills one block of the fixed pool.
struct Msg {
  T_MSG_PRI head;
  uint32_t magic;
  uint32_t from;
};

struct Load {
  uint32_t seed = 0;
  ID sem = 0, flg = 0, done = 0, dtq = 0, mbx = 0, mtx = 0, mpf = 0, mpl = 0, cyc = 0, alm = 0;
  // Accounting of what was handed over and taken.
  uint64_t sem_given = 0, sem_taken = 0;
  uint64_t words_sent = 0, words_taken = 0, word_sum_sent = 0, word_sum_taken = 0;
  uint64_t msgs_sent = 0, msgs_taken = 0;
  uint64_t early_timeouts = 0, exclusion_broken = 0, overlaps = 0, bad_messages = 0;
  uint64_t unexpected = 0;
  uint64_t waits_released = 0, timeouts = 0;
  int inside = 0;
  uint64_t shared_counter = 0;
  uint64_t irqs = 0, cyc_calls = 0, alm_calls = 0;
  uint64_t digest = 1469598103934665603ull;  // FNV-1a over every event
  std::mt19937 irq_rng;    // the handler's choices
  std::mt19937 board_rng;  // the intervals of the event source
  std::mt19937 worker_rng[WORKERS];
  ID worker_id[WORKERS] = {};
  sim::Event source;
};

Load L;
alignas(8) VP_INT ring[8];
alignas(8) uint8_t mpf_area[16 * sizeof(Msg)];
alignas(8) uint8_t mpl_area[4096];

// Feeds the eight bytes of v into the digest, lowest first. The multiplication after each XOR
// makes the result depend on the order of events, so, barring a collision, two runs agree only if
// they noted the same values in the same order.
void note(uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    L.digest ^= (v >> (8 * i)) & 0xFF;
    L.digest *= 1099511628211ull;
  }
}

void expect_one_of(ER er, std::initializer_list<ER> ok) {
  for (ER e : ok)
    if (er == e) return;
  ++L.unexpected;
  ADD_FAILURE() << "unexpected result " << er;
}

// ---- handlers ----

void event_handler(INTNO n) {
  clr_int(n);
  ++L.irqs;
  const uint32_t r = L.irq_rng();
  switch (r % 4) {
    case 0:
      if (isig_sem(L.sem) == E_OK) ++L.sem_given;
      break;
    case 1: {
      const VP_INT w = static_cast<VP_INT>(r >> 8);
      // A full queue refuses the word; it is then left out of the count and the sum, which must
      // match what the workers take.
      if (ipsnd_dtq(L.dtq, w) == E_OK) {
        ++L.words_sent;
        L.word_sum_sent += static_cast<uint64_t>(w);
      }
      break;
    }
    // The % binds tighter than the <<, so the bit is one of 0 to 7. For r = 0x502, r % 4 is 2, r
    // >> 8 is 5, and bit 5, 0x20, is set. Bit 8 is left to the alarm.
    case 2: iset_flg(L.flg, 1u << (r >> 8) % 8); break;
    case 3: iwup_tsk(L.worker_id[(r >> 8) % WORKERS]); break;
  }
  note(0x1000 + r % 4);
}

void fire_source(sim::Event* e) {
  ktest::board().intc.pulse(EVENT_LINE);
  // The next event in 50 to 700 us.
  sim::sched().schedule_in(e, 50 * sim::NS_PER_US + L.board_rng() % (650 * sim::NS_PER_US));
}

void cyclic(VP_INT) {
  ++L.cyc_calls;
  if (isig_sem(L.sem) == E_OK) ++L.sem_given;
  note(0x2000);
}

void alarm(VP_INT) {
  ++L.alm_calls;
  iset_flg(L.flg, 0x100);
  note(0x3000);
}

// ---- workers ----

uint64_t now() {
  SYSTIM t{};
  get_tim(&t);
  return (uint64_t{t.utime} << 32) | t.ltime;
}

// A timed wait: a time-out never ends before its full time has passed.
void timed(ER er, uint64_t t0, TMO tmo) {
  // With tmo 3, a time-out is early if fewer than 4 ms lie between t0 and now. The extra one is
  // there because the call falls between two ticks, so the first tick ends only part of a
  // millisecond.
  if (er == E_TMOUT && now() - t0 < static_cast<uint64_t>(tmo) + 1) ++L.early_timeouts;
}

void worker(VP_INT exinf) {
  const int me = static_cast<int>(exinf);
  std::mt19937& rng = L.worker_rng[me];
  for (int round = 0; round < ROUNDS; ++round) {
    const uint32_t op = rng() % 10;
    // Values run from 0 to 5. At 0 a call only polls and fails at once, so the check for early
    // time-outs is made for positive values only. E_RLWAI is accepted from the waits because
    // another worker may call rel_wai.
    const TMO tmo = static_cast<TMO>(rng() % 6);
    const uint64_t t0 = now();
    ER er = E_OK;
    switch (op) {
      case 0: {  // semaphore: take what the handlers give
        er = twai_sem(L.sem, tmo);
        expect_one_of(er, {E_OK, E_TMOUT, E_RLWAI});
        if (er == E_OK) ++L.sem_taken;
        if (tmo > 0) timed(er, t0, tmo);
        break;
      }
      case 1: {  // data queue: words from the handlers
        VP_INT w = 0;
        er = trcv_dtq(L.dtq, &w, tmo);
        expect_one_of(er, {E_OK, E_TMOUT, E_RLWAI});
        if (er == E_OK) {
          ++L.words_taken;
          L.word_sum_taken += static_cast<uint64_t>(w);
        }
        if (tmo > 0) timed(er, t0, tmo);
        break;
      }
      case 2: {  // event flag
        FLGPTN p = 0;
        er = twai_flg(L.flg, 0x1FF, TWF_ORW, &p, tmo);
        expect_one_of(er, {E_OK, E_TMOUT, E_RLWAI});
        // clr_flg keeps the bits that are set in its argument, so ~p clears just the bits this
        // wait saw and leaves the others for the next waiter.
        if (er == E_OK) clr_flg(L.flg, ~p);
        if (tmo > 0) timed(er, t0, tmo);
        break;
      }
      case 3: {  // mutex around a shared counter
        er = loc_mtx(L.mtx);
        expect_one_of(er, {E_OK, E_RLWAI});
        if (er != E_OK) break;
        if (L.inside++ != 0) ++L.exclusion_broken;
        // The counter is read before the delay and written after it, so a second worker inside the
        // section would overwrite an increment. It would also find inside above 0 on entry.
        const uint64_t c = L.shared_counter;
        dly_tsk(rng() % 2);  // others run meanwhile
        L.shared_counter = c + 1;
        --L.inside;
        expect_one_of(unl_mtx(L.mtx), {E_OK});
        break;
      }
      case 4: {  // mailbox: a message from the fixed pool, sent, then one received
        VP blk = nullptr;
        if (pget_mpf(L.mpf, &blk) != E_OK) break;
        auto* m = static_cast<Msg*>(blk);
        m->magic = MSG_MAGIC;
        m->from = static_cast<uint32_t>(me);
        m->head.msgpri = static_cast<uint16_t>(1 + rng() % 4);
        expect_one_of(snd_mbx(L.mbx, &m->head.msgque), {E_OK});
        ++L.msgs_sent;
        T_MSG* got = nullptr;
        // No time limit is needed: each worker sends one message before it takes one, so its own
        // send covers this receive. The message it gets may be another worker's.
        er = rcv_mbx(L.mbx, &got);
        expect_one_of(er, {E_OK, E_RLWAI});
        if (er == E_OK) {
          ++L.msgs_taken;
          auto* r = reinterpret_cast<Msg*>(got);
          if (r->magic != MSG_MAGIC) ++L.bad_messages;
          // Wiped before the block goes back to the pool, so a message delivered a second time
          // fails the magic check.
          r->magic = 0;
          expect_one_of(rel_mpf(L.mpf, got), {E_OK});
        }
        break;
      }
      case 5: {  // variable pool: a block filled with our mark, checked before release
        VP blk = nullptr;
        const UINT size = 1 + rng() % 300;
        er = get_mpl(L.mpl, size, &blk);
        expect_one_of(er, {E_OK, E_RLWAI});
        if (er != E_OK) break;
        // The marks 0xA0 to 0xA5 differ by worker. If two blocks overlapped, a fill made during
        // the delay would change bytes that the loop below compares.
        std::memset(blk, 0xA0 + me, size);
        dly_tsk(rng() % 2);
        for (UINT i = 0; i < size; ++i)
          if (static_cast<uint8_t*>(blk)[i] != 0xA0 + me) {
            ++L.overlaps;
            // Leaves only the byte loop: an overlap counts once per block, and the block is still
            // released.
            break;
          }
        expect_one_of(rel_mpl(L.mpl, blk), {E_OK});
        break;
      }
      case 6: {  // sleep, woken by a handler or timing out
        // A sleep of 0 would only poll, so it is raised to 1 and the time check below can apply to
        // every sleep.
        er = tslp_tsk(tmo == 0 ? 1 : tmo);
        expect_one_of(er, {E_OK, E_TMOUT, E_RLWAI});
        timed(er, t0, tmo == 0 ? 1 : tmo);
        break;
      }
      case 7:  // the alarm, (re)started
        expect_one_of(sta_alm(L.alm, 1 + rng() % 7), {E_OK});
        break;
      case 8: {  // end another worker's wait
        // An entry stays 0 until acre_tsk has returned in the root. rel_wai on 0 addresses the
        // caller and gives E_OBJ, the same result as for a victim that is not waiting.
        const ID victim = L.worker_id[rng() % WORKERS];
        if (victim != L.worker_id[me]) expect_one_of(rel_wai(victim), {E_OK, E_OBJ});
        break;
      }
      case 9:  // give way to the other worker of this priority
        expect_one_of(rot_rdq(TPRI_SELF), {E_OK});
        break;
    }
    if (er == E_RLWAI) ++L.waits_released;
    if (er == E_TMOUT) ++L.timeouts;
    // The worker sits in bits 40 and up, the operation in bits 32 to 39, the time from bit 8, and
    // the low byte of the result in bits 0 to 7. The fields stay apart while now() is below 2^24.
    note((static_cast<uint64_t>(me) << 40) | (uint64_t{op} << 32) | (now() << 8) |
         static_cast<uint8_t>(er));
  }
  set_flg(L.done, 1u << me);
  ext_tsk();
}

std::string run_load(uint32_t seed, uint64_t* digest, sim::Stop* stop) {
  // Must come first: it clears the counts, ids and digest of the run before, and seeding
  // afterwards sets the generators. With seed 7 the board gets 50 and the workers get 917 to 922.
  L = Load{};
  L.seed = seed;
  L.irq_rng.seed(seed);
  L.board_rng.seed(seed * 7 + 1);
  for (int i = 0; i < WORKERS; ++i) L.worker_rng[i].seed(seed * 131 + i);
  auto res = ktest::run([] {
    T_CSEM csem{TA_TPRI, 0, 1000000};
    L.sem = acre_sem(&csem);
    T_CFLG cflg{TA_WMUL, 0};
    L.flg = acre_flg(&cflg);
    L.done = acre_flg(&cflg);
    T_CDTQ cdtq{TA_TFIFO, 8, ring};
    L.dtq = acre_dtq(&cdtq);
    T_CMBX cmbx{TA_MPRI | TA_TPRI, 0, nullptr};
    L.mbx = acre_mbx(&cmbx);
    T_CMTX cmtx{TA_INHERIT, 0};
    L.mtx = acre_mtx(&cmtx);
    T_CMPF cmpf{TA_TFIFO, 16, sizeof(Msg), mpf_area};
    L.mpf = acre_mpf(&cmpf);
    T_CMPL cmpl{TA_TPRI, sizeof mpl_area, mpl_area};
    L.mpl = acre_mpl(&cmpl);
    T_CCYC ccyc{TA_STA, 0, cyclic, 3, 1};
    L.cyc = acre_cyc(&ccyc);
    T_CALM calm{TA_HLNG, 0, alarm};
    L.alm = acre_alm(&calm);
    T_DINH dinh{0, event_handler};
    def_inh(EVENT_LINE, &dinh);
    intc_set_trigger(EVENT_LINE, 0);
    // The line is enabled only after its handler is defined and the semaphore, queue and flag it
    // signals exist.
    ena_int(EVENT_LINE);
    L.source.fire = fire_source;
    sim::sched().schedule_in(&L.source, 100 * sim::NS_PER_US);
    for (int i = 0; i < WORKERS; ++i) {
      T_CTSK pk = ktest::task(worker, 30 + 3 * (i / 2), i, TA_ACT);  // two of each priority
      L.worker_id[i] = acre_tsk(&pk);
    }
    FLGPTN p;
    const ER er = wai_flg(L.done, (1u << WORKERS) - 1, TWF_ANDW, &p);
    EXPECT_EQ(er, E_OK);
    // The event source, the cyclic handler and the alarm stop before anything is counted; a late
    // signal would upset the balance checks below.
    sim::sched().cancel(&L.source);
    stp_cyc(L.cyc);
    stp_alm(L.alm);
    // What is left in the objects completes the accounting.
    T_RSEM rs{};
    ref_sem(L.sem, &rs);
    EXPECT_EQ(L.sem_given, L.sem_taken + rs.semcnt) << "semaphore signals lost";
    VP_INT w;
    while (prcv_dtq(L.dtq, &w) == E_OK) {
      ++L.words_taken;
      L.word_sum_taken += static_cast<uint64_t>(w);
    }
    // Messages left behind by a receive that rel_wai ended.
    while (L.msgs_taken < L.msgs_sent) {
      // The counts bound this loop because rcv_mbx on an empty mailbox would wait without end.
      T_MSG* m = nullptr;
      if (rcv_mbx(L.mbx, &m) != E_OK) break;
      ++L.msgs_taken;
      rel_mpf(L.mpf, m);
    }
    T_RMPL rm{};
    ref_mpl(L.mpl, &rm);
    EXPECT_EQ(rm.fmplsz, sizeof mpl_area) << "every pool block came back";
    EXPECT_EQ(rm.fblksz, sizeof mpl_area);
    // One slot more than the pool has blocks, so that the 17th request is made too and must fail.
    VP b[17];
    int free_blocks = 0;
    while (free_blocks < 17 && pget_mpf(L.mpf, &b[free_blocks]) == E_OK) ++free_blocks;
    EXPECT_EQ(free_blocks, 16) << "every message block came back";
  }, 600 * sim::NS_PER_S);
  *digest = L.digest;
  *stop = res.stop;
  return res.console;
}

TEST(Stress, EveryObjectKindUnderInterrupts) {
  uint64_t d1 = 0, d2 = 0, d3 = 0;
  sim::Stop s1, s2, s3;
  // L holds only the latest run, so the checks on it have to stand before the second run_load
  // resets it.
  run_load(7, &d1, &s1);
  EXPECT_EQ(s1, sim::Stop::PowerOff);
  EXPECT_EQ(L.words_sent, L.words_taken) << "data-queue words lost";
  EXPECT_EQ(L.word_sum_sent, L.word_sum_taken);
  EXPECT_EQ(L.msgs_sent, L.msgs_taken) << "messages lost";
  EXPECT_EQ(L.early_timeouts, 0u);
  EXPECT_EQ(L.exclusion_broken, 0u);
  EXPECT_EQ(L.overlaps, 0u);
  EXPECT_EQ(L.bad_messages, 0u);
  EXPECT_EQ(L.unexpected, 0u);
  // The load really ran.
  EXPECT_GT(L.irqs, 1000u);
  EXPECT_GT(L.cyc_calls, 100u);
  EXPECT_GT(L.alm_calls, 10u);
  EXPECT_GT(L.sem_taken, 50u);
  EXPECT_GT(L.words_taken, 50u);
  EXPECT_GT(L.msgs_taken, 50u);
  EXPECT_GT(L.shared_counter, 50u);
  EXPECT_GT(L.waits_released, 10u);
  EXPECT_GT(L.timeouts, 50u);
  EXPECT_EQ(sim::cpu().max_concurrent(), 1u);
  run_load(7, &d2, &s2);
  EXPECT_EQ(d1, d2) << "the same seed gives the same run";
  run_load(8, &d3, &s3);
  EXPECT_NE(d1, d3) << "another seed gives another run";
  EXPECT_EQ(sim::cpu().max_concurrent(), 1u);
}

}  // namespace
