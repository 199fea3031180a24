// The YUV signal monitor: every period it asks the video decoder whether its input is locked and
// tells the recorder once each time the lock is lost.
#include <array>

#include "mon_priv.h"
#include "mw/monitor.h"
#include "printk.h"
#include "system.h"
#include "vdev.h"

namespace {

constexpr const char* PREFIX = "QOVA_YUVMON";
// What the decoder registry answers when no decoder is there.
constexpr int NO_DECODER = 0x80;
constexpr uint8_t NO_STANDARD = 0xFF;

}  // namespace

struct YuvMon {
  std::array<uint8_t, 0x500> stack;
  mon::Base base;
  uint32_t period;  // ms
  uint32_t input_mode;
  uint32_t spare;
  uint32_t locked;  // the latch
};

extern YuvMon G_yuvmon;
YuvMon G_yuvmon;
FW_BSS(G_yuvmon);

namespace {

YuvMon& ym = G_yuvmon;

// The status bit of the decoder's lock word that the input mode watches; 0 for none.
uint32_t lock_bit(uint32_t mode) {
  switch (mode) {
    case 1: return 0x1;
    case 2:
    case 3: return 0x2;
    case 4: return 0x8;
    case 5: return 0x10;
    default: return 0;
  }
}

void check() {
  const int status = yuvdec_get_lock();
  uint8_t standard = 0;
  yuvdec_detect_std(&standard);
  const uint32_t bit = lock_bit(ym.input_mode);
  const bool locked =
      bit && status >= 0 && (static_cast<uint32_t>(status) & bit) && standard != NO_STANDARD;
  if (locked) {
    ym.locked = 1;
  } else if (ym.locked) {
    AMP_recorder_cmd(RECORDER_SIGNAL_LOST, 0, 0);
    ym.locked = 0;
    printk("YUV signal is unlocked");
  }
}

uint32_t period_ms() { return ym.period; }

constexpr mon::Skeleton SKELETON{"Qova YUV signal monitor", 85, PREFIX, check, period_ms};

void task(VP_INT) { mon::run(ym.base, SKELETON); }

int32_t init() {
  ym = YuvMon{};
  ym.period = 500;
  return mon::start(ym.base, SKELETON, ym.stack, task);
}

int32_t set_param(uint32_t id, uint32_t value) {
  switch (id) {
    case MW_MON_PARAM_PERIOD:
      if (value == 0) return -1;
      ym.period = value;
      return 0;
    case MW_MON_PARAM_INPUT_MODE: ym.input_mode = value; return 0;
    case MW_MON_PARAM_SPARE: ym.spare = value; return 0;
    default: return mon::unknown_param(PREFIX, id);
  }
}

int32_t get_param(uint32_t id, uint32_t* value) {
  uint32_t v = 0;
  switch (id) {
    case MW_MON_PARAM_PERIOD: v = ym.period; break;
    case MW_MON_PARAM_INPUT_MODE: v = ym.input_mode; break;
    case MW_MON_PARAM_SPARE: v = ym.spare; break;
    default: return mon::unknown_param(PREFIX, id);
  }
  return mon::give(value, v);
}

int32_t enable() { return mon::enable(ym.base, PREFIX); }
int32_t disable() { return mon::disable(ym.base, PREFIX); }

int32_t func(uint32_t cmd, uintptr_t) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      if (yuvdec_get_lock() == NO_DECODER) {
        printk("QOVA_YUVMON: the YUV device didn't support auto detect");
        return -1;
      }
      ym.locked = 1;
      return mon::set_valid(ym.base, "QOVA_YUVMON set VALID flag error");
    case MW_MON_INVALIDATE: return mon::clear_valid(ym.base, "QOVA_YUVMON clear VALID flag error");
    default: return mon::unknown_command(PREFIX, cmd);
  }
}

}  // namespace

const MW_MONITOR_DESC mw_yuv_monitor{init, set_param, get_param, enable, disable, func};
