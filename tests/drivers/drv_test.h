// Driver tests: a body runs in the root task of a kernel-test board and must run to its end,
// without a bus error.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "ktest.h"

namespace drv {

inline ktest::Result run(std::function<void()> body, sim::ns_t limit = 60 * sim::NS_PER_S) {
  bool done = false;
  ktest::Result r = ktest::run([&] {
    body();
    done = true;
    EXPECT_EQ(ktest::board().bus_errors(), 0u);
  }, limit);
  EXPECT_TRUE(done) << "the body stopped early: " << sim::stop_name(r.stop);
  return r;
}

inline sim::Board& B() { return ktest::board(); }

// What the firmware printed (its core log, as the board taps it), all or from a mark on.
inline const std::string& log() { return ktest::board().log_tap(); }
inline size_t log_mark() { return log().size(); }
inline std::string log_since(size_t mark) { return log().substr(mark); }

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace drv
