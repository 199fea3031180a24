// Helpers of the middleware tests that run on a kernel-test board: the board run with the system
// services up, and counting in its output.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "gpio.h"
#include "irq.h"
#include "ktest.h"
#include "systest.h"

namespace mwboard {

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The panel's supply (GPIO 49), which the application switches on at its start: rigs that run
// without the application light the panel themselves.
inline void panel_power_on() {
  gpio_config(49, GPIO_FUNC_OUT);
  gpio_set(49);
}

// Runs `body` after the system services and the interrupt table are up; the board's log text.
inline std::string run_board(std::function<void()> body, sim::ns_t limit) {
  auto r = ktest::run(
      [&] {
        systest::system_start();
        irq_table_init();
        body();
      },
      limit);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console << r.tap;
  return r.tap;
}

}  // namespace mwboard
