// The skeleton every monitor's task follows, and its enable and valid bits.
#pragma once
#include <cstdint>
#include <span>

#include "kernel.h"
#include "mw/monitor.h"

namespace mon {

// What the framework keeps of a monitor, after its task's stack in its state record.
struct Base {
  int16_t task;
  int16_t flag;
  uint32_t enabled;
};

struct Skeleton {
  const char* task_name;
  PRI pri;
  const char* prefix;       // for the flag-error lines, "QOVA_STORAGEMON"
  void (*check)();          // one pass
  uint32_t (*period_ms)();  // read at every pass: users may change it at any time
};

// Creates the event flag (several waiters, pattern 0) and the task, started at once; 0 or -1.
int32_t start(Base& b, const Skeleton& s, std::span<uint8_t> stack, TASK_FP entry);
// The task's body: wait for ENABLE and VALID, one check, sleep the period less the pass's own
// time; never returns.
[[noreturn]] void run(Base& b, const Skeleton& s);
int32_t enable(Base& b, const char* prefix);
int32_t disable(Base& b, const char* prefix);
// Sets or clears VALID; on failure the given line and -1.
int32_t set_valid(const Base& b, const char* fail_line);
int32_t clear_valid(const Base& b, const char* fail_line);

// The lines and results of what a monitor does not know: "<prefix> didn't have parameter %d"
// and "<prefix>: unknown monitor command %X", -1 after each.
int32_t unknown_param(const char* prefix, uint32_t id);
int32_t unknown_command(const char* prefix, uint32_t cmd);
// A read-back value handed out: 0, or -1 without a place for it.
int32_t give(uint32_t* out, uint32_t v);

// Milliseconds since boot, from the low word of the system time.
uint32_t now_ms();

// Waits for n interrupt events through the system module's paced waits (`cmd` 0xB0000022,
// 0xB0000024), each within `tmo_ms`; 0 for the events, nonzero for a time-out. A wait that fails
// at once (the DSP not in a paced mode) still takes its time-out: a monitor looping on it must
// never keep the CPU from the tasks below it.
// VOUT1_EVENTS waits for the second output's own interrupt events (the system module's command
// for them answers at once).
int32_t wait_irq(uint32_t cmd, uint32_t n, uint32_t tmo_ms);
inline constexpr uint32_t VOUT1_EVENTS = 0xB0000027;

// A 32-bit timestamp (the encode timestamp, the audio clock) extended to 64 bits: the high word
// grows by one when the new value falls below the last one and the last one's top nibble is 0xF.
uint64_t extend_ts(uint64_t last, uint32_t ts);

// The three callback slots of the frame-rate monitors.
struct Callbacks {
  const mon_callback_t* slot[3];
  int32_t add(const mon_callback_t* cb);
  int32_t remove(const mon_callback_t* cb);
  void call(uint32_t code) const;
};

// The recorder's answer word to a query of the AV pipe (0 when there is no pipe).
uint32_t recorder_query(uint32_t cmd);

// A frame period in seconds, num / den, kept as a fraction so that 1/30 s at 12288000 ticks per
// second is exactly 409600 ticks.
struct Period {
  uint64_t num, den;
  double ticks(uint32_t clock) const {
    return den ? double(clock) * double(num) / double(den) : 0.0;
  }
};
// The period of a frame-rate code's low 7 bits: 0 is 1001/30000, 1 is 1001/60000, 2 (only where
// `with_120`) 1001/120000, any other n 1/n.
Period code_period(uint32_t code, bool with_120);
// The recorder's car-surveillance pace, 27.5 frames per second.
inline constexpr Period SURVEILLANCE_PERIOD{2, 55};
// The recorder queries the frame-rate monitors make.
inline constexpr uint32_t REC_QUERY_STATE = 0xBA00123C;
inline constexpr uint32_t REC_QUERY_SURVEILLANCE = 0xBA00127E;

// The audio PLL frequency, ticks per second; the default when the audio layer answers 0.
uint32_t audio_clock();
inline constexpr uint32_t DEFAULT_CLOCK = 12288000;

}  // namespace mon

// What tests reach of the frame-rate monitors without their tasks: one check of each on the
// values it would read.
namespace mon::step {
// The VDSP monitor's check of one event at encode timestamp `ts` (time-out: `timed_out`).
void vdsp(uint32_t ts, bool timed_out);
// The A/V-sync monitor's check of one event.
void avsync(uint32_t ts, uint32_t frames);
// The video-output monitor's check at video timestamp `vts` and audio clock `clk`.
void vout(uint32_t vts, uint32_t clk);
}  // namespace mon::step
