// The bit-rate monitor: compares the bytes written to the movie file with what the set bit rate
// (plus the audio's share) should produce, and steers the DSP's rate control against the error.
#include <algorithm>
#include <array>

#include "dsp/iav_api.h"
#include "mon_priv.h"
#include "mw/monitor.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr const char* PREFIX = "QOVA_PCBRMON";

}  // namespace

struct PcbrMon {
  std::array<uint8_t, 0x400> stack;
  mon::Base base;
  uint32_t period;   // ms
  uint32_t bitrate;  // bits per second
  int32_t error;     // KiB written beyond what was expected
  uint32_t divisor;
  uint32_t passes;
  const STREAM_DESC* stream;
  STREAM_CONTEXT* ctx;
  int64_t last_pos;
};

extern PcbrMon G_pcbrmon;
PcbrMon G_pcbrmon;
FW_BSS(G_pcbrmon);

namespace {

PcbrMon& pm = G_pcbrmon;

// The audio's bits per second, written beside the video.
constexpr int64_t AUDIO_BPS = 192000;

void pass() {
  const int64_t pos = pm.stream && pm.stream->tell ? pm.stream->tell(pm.ctx) : -1;
  if (pos < 0) {
    ++pm.passes;
    return;
  }
  if (pm.passes > 1) {
    const int64_t written_kb = (pos - pm.last_pos) >> 10;
    const int64_t expected_kb = ((int64_t{pm.bitrate} + AUDIO_BPS) * (pm.period / 1000)) >> 13;
    pm.error += static_cast<int32_t>(written_kb - expected_kb);
  }
  // A bit rate below 8192 leaves no divisor: nothing to steer by.
  if (pm.divisor != 0) {
    const int64_t e = pm.error;
    int64_t factor = e > 0 ? 256 - (e * 256) / pm.divisor : 256 + (-e * 256) / pm.divisor;
    factor = std::clamp<int64_t>(factor, 100, 512);
    if (factor != 256) dsp_set_rate_control(static_cast<uint32_t>(factor));
  }
  pm.last_pos = pos;
  ++pm.passes;
}

uint32_t period_ms() { return pm.period; }

constexpr mon::Skeleton SKELETON{"PCBR monitor", 84, PREFIX, pass, period_ms};

void task(VP_INT) { mon::run(pm.base, SKELETON); }

int32_t init() {
  pm = PcbrMon{};
  pm.period = 10000;
  return mon::start(pm.base, SKELETON, pm.stack, task);
}

int32_t set_param(uint32_t id, uint32_t value) {
  switch (id) {
    case MW_MON_PARAM_PERIOD:
      if (value == 0) return -1;
      pm.period = value;
      return 0;
    case MW_MON_PARAM_BITRATE: pm.bitrate = value; return 0;
    default: printk("%s didn't have parameter %d", PREFIX, static_cast<int>(id)); return -1;
  }
}

int32_t get_param(uint32_t id, uint32_t* value) {
  uint32_t v = 0;
  switch (id) {
    case MW_MON_PARAM_PERIOD: v = pm.period; break;
    case MW_MON_PARAM_BITRATE: v = pm.bitrate; break;
    default: printk("%s didn't have parameter %d", PREFIX, static_cast<int>(id)); return -1;
  }
  if (!value) return -1;
  *value = v;
  return 0;
}

int32_t enable() { return mon::enable(pm.base, PREFIX); }
int32_t disable() { return mon::disable(pm.base, PREFIX); }

int32_t func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_MON_VALIDATE: {
      const auto* v = reinterpret_cast<const pcbrmon_valid_t*>(arg);
      if (!v || !v->stream || !v->ctx) return -1;
      // In place before VALID lets the task make its next pass.
      pm.stream = v->stream;
      pm.ctx = v->ctx;
      pm.error = 0;
      pm.passes = 0;
      pm.divisor = (pm.bitrate >> 13) << 6;
      return mon::set_valid(pm.base, "QOVA_PCBRMON set VALID flag error");
    }
    case MW_MON_INVALIDATE: return mon::clear_valid(pm.base, "QOVA_PCBRMON clear VALID flag error");
    default:
      printk("%s: unknown monitor command %X", PREFIX, static_cast<unsigned>(cmd));
      return -1;
  }
}

}  // namespace

const MW_MONITOR_DESC mw_pcbr_monitor{init, set_param, get_param, enable, disable, func};
