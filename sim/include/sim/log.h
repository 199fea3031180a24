// Messages of the simulated board itself (not of the firmware): bus errors, supervisor events,
// the simulation watchdog. They go to standard error with a "[board]" prefix.
#pragma once

namespace sim {
void board_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void board_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace sim
