// The video-output recovery monitor: counts the second output's interrupts that fail to come
// within a frame period and, after two in a row, pulses the output's reset register.
#include <array>

#include "arch/io.h"
#include "arch/memmap.h"
#include "mon_priv.h"
#include "mw/monitor.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr const char* PREFIX = "QOVA_FRMON_VOUT2";
constexpr uint16_t IDLE_TIMEOUT = 1000;

}  // namespace

struct Vout2Mon {
  std::array<uint8_t, 0x800> stack;
  mon::Base base;
  uint16_t timeout;  // ms
  uint8_t code;
  uint8_t off;
  uint8_t misses;
  uint8_t miss_limit;
};

extern Vout2Mon G_vout2mon;
Vout2Mon G_vout2mon;
FW_BSS(G_vout2mon);

namespace {

Vout2Mon& rm = G_vout2mon;

// One frame period of the output plus 5 ms: 38 ms at 29.97 Hz, 21 ms at 59.94 Hz.
uint16_t frame_timeout(uint8_t code) {
  // Integer division rounds the period down before the 5 ms are added: code 25 gives 40 + 5 = 45,
  // code 60 gives 16 + 5 = 21. Codes 0 and 1 are handled first, which also keeps 0 from being a
  // divisor.
  if (code == 0) return 38;
  if (code == 1) return 21;
  return static_cast<uint16_t>(1000 / code + 5);
}

void check() {
  // The time-out is copied once so that the wait and the printed figure agree even if func changes
  // it meanwhile.
  const uint16_t tmo = rm.timeout;
  if (mon::wait_irq(mon::VOUT1_EVENTS, 1, tmo) == 0) {
    rm.misses = 0;
    return;
  }
  // Only misses in a row count, as an interrupt in time sets the counter back to 0. With a limit
  // of 2 and 38 ms the first miss returns here and the second goes on to the reset, printed as 76
  // ms.
  if (++rm.misses < rm.miss_limit) return;
  printk("QOVA_FRMON_VOUT2: lost VOUT more than %dms, reset VOUT",
         static_cast<int>(rm.miss_limit) * tmo);
  writel(VOUT_RST_REG, 0);
  dly_tsk(1);
  writel(VOUT_RST_REG, 1);
  dly_tsk(100);
  rm.misses = 0;
}

uint32_t period_ms() { return 0; }

constexpr mon::Skeleton SKELETON{"Framerate monitor (VOUT2)", 36, PREFIX, check, period_ms};

void task(VP_INT) { mon::run(rm.base, SKELETON); }

int32_t init() {
  rm = Vout2Mon{};
  rm.timeout = IDLE_TIMEOUT;
  // Nonzero means paused: VALIDATE then answers 0 without arming the monitor, so
  // MW_MON_PARAM_PAUSED must first be set to 0.
  rm.off = 0xFF;
  rm.miss_limit = 2;
  return mon::start(rm.base, SKELETON, rm.stack, task);
}

int32_t set_param(uint32_t id, uint32_t value) {
  switch (id) {
    // Only stored here: the time-out is worked out from it at the next VALIDATE.
    case MW_MON_PARAM_FRATE: rm.code = static_cast<uint8_t>(value); return 0;
    case MW_MON_PARAM_PAUSED: rm.off = static_cast<uint8_t>(value); return 0;
    case MW_MON_PARAM_PER_TOLERANCE:
      if (static_cast<uint8_t>(value) == 0) return -1;  // a limit of 0 would reset at every frame
      rm.miss_limit = static_cast<uint8_t>(value);
      return 0;
    default: return mon::unknown_param(PREFIX, id);
  }
}

int32_t get_param(uint32_t id, uint32_t* value) {
  uint32_t v = 0;
  switch (id) {
    case MW_MON_PARAM_FRATE: v = rm.code; break;
    case MW_MON_PARAM_PAUSED: v = rm.off; break;
    case MW_MON_PARAM_PER_TOLERANCE: v = rm.miss_limit; break;
    default: return mon::unknown_param(PREFIX, id);
  }
  return mon::give(value, v);
}

int32_t enable() { return mon::enable(rm.base, PREFIX); }
int32_t disable() { return mon::disable(rm.base, PREFIX); }

int32_t func(uint32_t cmd, uintptr_t) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      if (rm.off) return 0;
      // Time-out and counter are set before the flag, so a check that follows it starts with the
      // new frame period and no old misses.
      rm.timeout = frame_timeout(rm.code);
      rm.misses = 0;
      return mon::set_valid(rm.base, "QOVA_FRMON_VOUT2 set VALID flag error");
    case MW_MON_INVALIDATE: {
      const int32_t rc = mon::clear_valid(rm.base, "QOVA_FRMON_VOUT2 clear VALID flag error");
      rm.timeout = IDLE_TIMEOUT;
      return rc;
    }
    default: return mon::unknown_command(PREFIX, cmd);
  }
}

}  // namespace

const MW_MONITOR_DESC mw_vout2_monitor{init, set_param, get_param, enable, disable, func};
