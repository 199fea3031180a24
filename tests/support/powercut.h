// Test support: a power-cut sweep for any medium. An operation runs on the same starting image
// once for every number N of media writes: power fails after write N (the medium acknowledges
// later writes but keeps none), the system boots again on what the medium kept, and the caller
// judges the result. The sweep ends with the first run the cut no longer reaches.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace powercut {

// What the sweep needs of a medium model.
struct Medium {
  std::function<void()> restore;           // puts the starting image back
  std::function<void(int64_t)> cut_after;  // power fails after this many writes; -1: never
  std::function<bool()> cut_fell;          // a write was lost since cut_after
};

struct Run {
  std::function<void()> boot;              // starts the system on the medium as it is
  std::function<void()> operation;         // what the cut interrupts
  std::function<void(int64_t cut)> check;  // judges the medium after power returns
};

struct Outcome {
  int64_t cuts = 0;    // runs a cut interrupted (each one checked)
  int64_t writes = 0;  // the operation's writes when nothing cuts it
  bool ended = false;  // a run finished before `limit`
};

// One run cut after write `n`; false when the operation ended before it (`out` then ended).
inline bool cut_once(const Medium& m, const Run& r, int64_t n, Outcome& out) {
  m.restore();
  r.boot();
  m.cut_after(n);
  r.operation();
  const bool cut = m.cut_fell();
  m.cut_after(-1);
  r.boot();
  r.check(n);
  if (!cut) {
    out.writes = n;
    out.ended = true;
    return false;
  }
  ++out.cuts;
  return true;
}

inline Outcome sweep(const Medium& m, const Run& r, int64_t limit = 4096) {
  Outcome out;
  for (int64_t n = 0; n < limit && cut_once(m, r, n, out);) ++n;
  return out;
}

// The same at chosen cut points only (in rising order), where every write would cost too much:
// an operation's boundaries and a few writes within each of its steps.
inline Outcome sweep(const Medium& m, const Run& r, const std::vector<int64_t>& points) {
  Outcome out;
  for (int64_t n : points)
    if (!cut_once(m, r, n, out)) break;
  return out;
}

}  // namespace powercut
