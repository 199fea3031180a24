// Variable-size pools against a reference model of first fit, the edge cases of carving and
// merging, refused releases, and the service of waiting tasks without overtaking.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "kcalls.h"
#include "ktest.h"

namespace {

using kcalls::Call;
using kcalls::PENDING;
using kcalls::spawn;
using ktest::run;

alignas(8) uint8_t area[8192];

uint32_t off(VP p) { return static_cast<uint32_t>(static_cast<uint8_t*>(p) - area); }

ID make_pool(uint32_t size, ATR atr = TA_TFIFO) {
  T_CMPL pk{static_cast<uint16_t>(atr), size, area};
  return acre_mpl(&pk);
}

T_RMPL state(ID p) {
  T_RMPL r{};
  EXPECT_EQ(ref_mpl(p, &r), E_OK);
  return r;
}

// First fit as the allocator is meant to behave, written independently: free extents by
// address; a block is the request plus a 4-byte size word, at least 16 bytes, in whole words;
// it is cut from the end of the lowest free extent that holds it, or takes the whole extent
// when less than 16 bytes would remain.
class FirstFit {
 public:
  explicit FirstFit(uint32_t size) { free_[0] = size; }

  // The address handed out (offset of the caller's memory), or -1.
  int64_t get(uint32_t request) {
    uint32_t b = request + 4;
    b = (b + 3) / 4 * 4;
    if (b < 16) b = 16;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      const uint32_t start = it->first, size = it->second;
      if (size < b) continue;
      uint32_t at;
      if (size - b < 16) {
        at = start;
        b = size;
        free_.erase(it);
      } else {
        it->second = size - b;
        at = start + size - b;
      }
      used_[at] = b;
      return at + 4;
    }
    return -1;
  }

  void release(uint32_t user) {
    const uint32_t at = user - 4;
    const uint32_t size = used_.at(at);
    used_.erase(at);
    auto next = free_.lower_bound(at);
    uint32_t start = at, len = size;
    if (next != free_.end() && next->first == at + size) {
      len += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        start = prev->first;
        len += prev->second;
        free_.erase(prev);
      }
    }
    free_[start] = len;
  }

  uint32_t total() const {
    uint32_t t = 0;
    for (auto& [s, n] : free_) t += n;
    return t;
  }
  uint32_t largest() const {
    uint32_t l = 0;
    for (auto& [s, n] : free_) l = std::max(l, n);
    return l;
  }
  const std::map<uint32_t, uint32_t>& used() const { return used_; }

 private:
  std::map<uint32_t, uint32_t> free_, used_;
};

TEST(VariablePools, SameAddressesAsFirstFitOverALongRandomSequence) {
  run([] {
    constexpr uint32_t SIZE = 8192;
    ID p = make_pool(SIZE);
    ASSERT_GT(p, 0);
    FirstFit model(SIZE);
    std::mt19937 rng(20240611);
    std::vector<uint32_t> out;  // offsets of the blocks held
    int refused = 0;
    for (int step = 0; step < 20000; ++step) {
      const unsigned pick = rng() % 100;
      if (pick < 55 || out.empty()) {
        const uint32_t n = (rng() % 8 == 0) ? 1 + rng() % 2000 : 1 + rng() % 120;
        VP blk = nullptr;
        const ER er = pget_mpl(p, n, &blk);
        const int64_t want = model.get(n);
        if (want < 0) {
          ASSERT_EQ(er, E_TMOUT) << "step " << step << " request " << n;
          ++refused;
        } else {
          ASSERT_EQ(er, E_OK) << "step " << step << " request " << n;
          ASSERT_EQ(off(blk), want) << "step " << step << " request " << n;
          out.push_back(off(blk));
        }
      } else if (pick < 95) {
        const size_t i = rng() % out.size();
        ASSERT_EQ(rel_mpl(p, area + out[i]), E_OK) << "step " << step;
        model.release(out[i]);
        out[i] = out.back();
        out.pop_back();
      } else {
        // Releases that must be refused, leaving the pool as it was.
        const T_RMPL before = state(p);
        const uint32_t held = out[rng() % out.size()];
        EXPECT_EQ(rel_mpl(p, area + held + 4), E_PAR) << "inside a block";
        EXPECT_EQ(rel_mpl(p, area + held - 2), E_PAR) << "misaligned";
        VP again = nullptr;
        if (pget_mpl(p, 8, &again) == E_OK) {
          ASSERT_EQ(off(again), model.get(8));
          ASSERT_EQ(rel_mpl(p, again), E_OK);
          model.release(off(again));
          EXPECT_EQ(rel_mpl(p, again), E_PAR) << "released twice";
        }
        const T_RMPL after = state(p);
        EXPECT_EQ(after.fmplsz, before.fmplsz);
        EXPECT_EQ(after.fblksz, before.fblksz);
      }
      if (step % 97 == 0) {
        const T_RMPL r = state(p);
        ASSERT_EQ(r.fmplsz, model.total()) << "step " << step;
        ASSERT_EQ(r.fblksz, model.largest()) << "step " << step;
      }
    }
    EXPECT_GT(refused, 100) << "the sequence should reach a full pool often";
    for (uint32_t o : out) ASSERT_EQ(rel_mpl(p, area + o), E_OK);
    const T_RMPL r = state(p);
    EXPECT_EQ(r.fmplsz, SIZE);
    EXPECT_EQ(r.fblksz, SIZE) << "everything merged back into one block";
  });
}

TEST(VariablePools, CarvingFromTheTopAndMerging) {
  run([] {
    ID p = make_pool(1024);
    T_RMPL r = state(p);
    EXPECT_EQ(r.fmplsz, 1024u);
    EXPECT_EQ(r.fblksz, 1024u);
    EXPECT_EQ(r.wtskid, 0);
    VP a, b, c;
    ASSERT_EQ(pget_mpl(p, 100, &a), E_OK);
    EXPECT_EQ(off(a), 1024u - 104 + 4);
    ASSERT_EQ(pget_mpl(p, 100, &b), E_OK);
    EXPECT_EQ(off(b), 1024u - 208 + 4);
    ASSERT_EQ(pget_mpl(p, 1, &c), E_OK);
    EXPECT_EQ(state(p).fmplsz, 1024u - 208 - 16) << "1 byte takes a 16-byte block";
    // Adjacent blocks merge whichever goes first.
    ASSERT_EQ(rel_mpl(p, a), E_OK);
    ASSERT_EQ(rel_mpl(p, c), E_OK);
    ASSERT_EQ(rel_mpl(p, b), E_OK);
    r = state(p);
    EXPECT_EQ(r.fmplsz, 1024u);
    EXPECT_EQ(r.fblksz, 1024u);
    ASSERT_EQ(pget_mpl(p, 100, &a), E_OK);
    ASSERT_EQ(pget_mpl(p, 100, &b), E_OK);
    ASSERT_EQ(rel_mpl(p, b), E_OK);
    ASSERT_EQ(rel_mpl(p, a), E_OK);
    EXPECT_EQ(state(p).fblksz, 1024u);
    EXPECT_EQ(rel_mpl(p, a), E_PAR) << "given back twice";
    // A request that would leave 12 bytes takes the whole free block.
    ASSERT_EQ(pget_mpl(p, 1008, &a), E_OK);
    EXPECT_EQ(off(a), 4u);
    EXPECT_EQ(state(p).fmplsz, 0u);
    ASSERT_EQ(pget_mpl(p, 1, &b), E_TMOUT);
    ASSERT_EQ(rel_mpl(p, a), E_OK);
    EXPECT_EQ(state(p).fmplsz, 1024u);
  });
}

TEST(VariablePools, RefusedRequestsAndCreations) {
  run([] {
    ID p = make_pool(1024);
    VP b;
    EXPECT_EQ(pget_mpl(p, 0, &b), E_PAR);
    EXPECT_EQ(get_mpl(p, 1025, &b), E_PAR) << "larger than the pool";
    EXPECT_EQ(get_mpl(p, 1024, &b), E_PAR) << "with its size word the block could never fit";
    EXPECT_EQ(pget_mpl(p, 1020, &b), E_OK);
    EXPECT_EQ(rel_mpl(p, nullptr), E_PAR);
    EXPECT_EQ(rel_mpl(p, area), E_PAR) << "no room for a size word before it";
    EXPECT_EQ(rel_mpl(p, area + 2000), E_PAR) << "past the area";
    T_CMPL bad[] = {{TA_TFIFO, 0, area}, {TA_TFIFO, 64, nullptr}, {TA_TFIFO, 15, area}};
    for (auto& pk : bad) EXPECT_EQ(acre_mpl(&pk), E_PAR);
    // A size that is not a whole number of words keeps within the caller's area.
    T_CMPL odd{TA_TFIFO, 1022, area + 2048};
    ID q = acre_mpl(&odd);
    ASSERT_GT(q, 0);
    EXPECT_EQ(state(q).fmplsz, 1020u);
    EXPECT_EQ(cre_mpl(q, &odd), E_OBJ);
    EXPECT_EQ(del_mpl(q), E_OK);
    T_RMPL r;
    EXPECT_EQ(ref_mpl(q, &r), E_NOEXS);
  });
}

// One waiter asks 500 bytes, a later one 10: freeing 100 serves neither, freeing enough for
// 500 serves both in order.
TEST(VariablePools, WaitersAreServedInOrderWithoutOvertaking) {
  static Call w1, w2;
  static VP b1, b2;
  static ktest::Trace trace;
  trace = {};
  run([] {
    ID p = make_pool(1024);
    VP a, c, b;
    ASSERT_EQ(pget_mpl(p, 600, &a), E_OK);  // 604 bytes at the top
    ASSERT_EQ(pget_mpl(p, 96, &c), E_OK);   // 100 bytes below it
    ASSERT_EQ(pget_mpl(p, 300, &b), E_OK);  // 304 bytes; 16 bytes stay free at the bottom
    EXPECT_EQ(state(p).fmplsz, 16u);
    w1 = Call{};
    w2 = Call{};
    w1.fn = [p] { return get_mpl(p, 500, &b1); };
    w1.after = [] { trace.add("w1"); };
    w2.fn = [p] { return get_mpl(p, 10, &b2); };
    w2.after = [] { trace.add("w2"); };
    ID id1 = spawn(w1, 40);
    spawn(w2, 40);
    EXPECT_EQ(w2.result, PENDING) << "10 bytes would fit, but the first waiter comes first";
    EXPECT_EQ(state(p).wtskid, id1);
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(id1, &rt), E_OK);
    EXPECT_EQ(rt.tskwait, TTW_MPL);
    EXPECT_EQ(rt.wobjid, p);
    ASSERT_EQ(rel_mpl(p, c), E_OK);
    EXPECT_EQ(w1.result, PENDING);
    EXPECT_EQ(w2.result, PENDING);
    trace.add("free-600");
    ASSERT_EQ(rel_mpl(p, a), E_OK);
    EXPECT_EQ(w1.result, E_OK);
    EXPECT_EQ(w2.result, E_OK);
    EXPECT_EQ(off(b1), 1024u - 504 + 4);
    EXPECT_EQ(off(b2), 4u) << "the 16 free bytes at the bottom";
    trace.add("root");
  });
  EXPECT_EQ(trace.text, "free-600 w1 w2 root");
}

// When the first waiter leaves without memory, the next one may fit.
TEST(VariablePools, NextWaiterIsServedWhenTheFirstLeaves) {
  static Call w1, w2;
  static VP b1, b2;
  for (int how = 0; how < 2; ++how) {
    run([how] {
      ID p = make_pool(1024);
      VP a;
      ASSERT_EQ(pget_mpl(p, 900, &a), E_OK);
      w1 = Call{};
      w2 = Call{};
      w1.fn = [p] { return get_mpl(p, 500, &b1); };
      w2.fn = [p] { return get_mpl(p, 10, &b2); };
      ID id1 = spawn(w1, 40);
      spawn(w2, 40);
      EXPECT_EQ(w2.result, PENDING);
      if (how == 0) {
        EXPECT_EQ(rel_wai(id1), E_OK);
        EXPECT_EQ(w1.result, E_RLWAI);
      } else {
        EXPECT_EQ(ter_tsk(id1), E_OK);
      }
      EXPECT_EQ(w2.result, E_OK) << (how == 0 ? "rel_wai" : "ter_tsk");
    });
  }
}

TEST(VariablePools, PriorityPoolLetsAnUrgentCallerPassAWaiter) {
  static Call waiter, urgent;
  static VP wb, ub;
  for (ATR atr : {TA_TPRI, TA_TFIFO}) {
    run([atr] {
      ID p = make_pool(1024, atr);
      VP a;
      ASSERT_EQ(pget_mpl(p, 1000, &a), E_OK);  // 1004 bytes; 20 stay free
      waiter = Call{};
      waiter.fn = [p] { return get_mpl(p, 100, &wb); };
      spawn(waiter, 20);
      urgent = Call{};
      urgent.fn = [p] { return pget_mpl(p, 4, &ub); };
      spawn(urgent, 5);
      EXPECT_EQ(urgent.result, atr == TA_TPRI ? E_OK : E_TMOUT);
      // A priority change reorders a priority pool's waiters and serves them anew.
      static Call second;
      second = Call{};
      second.fn = [p] { return get_mpl(p, 8, &ub); };
      ID sid = spawn(second, 30);
      EXPECT_EQ(second.result, PENDING);
      EXPECT_EQ(chg_pri(sid, 10), E_OK);
      EXPECT_EQ(second.result, PENDING) << "nothing free for it yet";
      ASSERT_EQ(rel_mpl(p, a), E_OK);
      EXPECT_EQ(waiter.result, E_OK);
      EXPECT_EQ(second.result, E_OK);
    });
  }
}

TEST(VariablePools, DeletionReleasesWaiters) {
  static Call w;
  static VP b;
  run([] {
    ID p = make_pool(64);
    w = Call{};
    w.fn = [p] { return get_mpl(p, 50, &b); };
    VP a;
    ASSERT_EQ(pget_mpl(p, 40, &a), E_OK);
    spawn(w);
    EXPECT_EQ(w.result, PENDING);
    EXPECT_EQ(del_mpl(p), E_OK);
    EXPECT_EQ(w.result, E_DLT);
    EXPECT_EQ(get_mpl(p, 8, &b), E_NOEXS);
  });
}

}  // namespace
