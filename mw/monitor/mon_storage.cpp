// The storage monitor: watches the free space of the current drive while recording, counting the
// bytes still in memory (the asynchronous stream's buffers and, when asked, the DSP's bit-stream
// buffer) as used already; when space runs short it calls the registered preview post-processing
// and tells the recorder, and it estimates the recording time that remains.
#include <array>

#include "dsp/iavobj.h"
#include "mon_priv.h"
#include "mw/monitor.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint16_t REPORT_ONCE = 0, REPORTED = 1, REPORT_EVERY = 0xFF;
constexpr const char* PREFIX = "QOVA_STORAGEMON";

}  // namespace

struct StorageMon {
  std::array<uint8_t, 0x500> stack;
  mon::Base base;
  uint16_t report_mode;
  uint32_t period;
  uint32_t extra_reserve;  // KiB
  uint32_t reserve;        // KiB
  uint32_t count_dsp;
  uint32_t first_free;  // KiB
  uint32_t passes;
  uint32_t remain;  // seconds
  int32_t stream_id;
  std::array<uint8_t, 2> pp_enable;
  std::array<const preview_proc_t*, 2> pp;
};

extern StorageMon G_storagemon;
StorageMon G_storagemon;
FW_BSS(G_storagemon);

namespace {

StorageMon& sm = G_storagemon;

void check() {
  const int32_t root = AMP_system_cmd(0xB0000084, 0, 0);
  if (root < 0) return;
  const int32_t free = AMP_system_cmd(0xB0000075, static_cast<uintptr_t>('A' + root), 0);
  if (free <= 0) return;
  // Bytes held in the asynchronous stream's buffers; a stream that answers with an error holds
  // nothing we can count.
  int64_t async = AMP_stream_cmd(MW_STREAM_UNSAVED, static_cast<uintptr_t>(sm.stream_id), 0);
  if (async < 0) async = 0;
  const int32_t dsp = sm.count_dsp ? iavobj_get_unsaved_size(iavobj_role_id(IAV_OBJ_VIDEO_ENC)) : 0;
  const int64_t pending = (async + (dsp > 0 ? dsp : 0)) >> 10;
  const int64_t limit = int64_t{sm.reserve} + sm.extra_reserve + pending;
  // An error of the DSP interface (-1) leaves the count unknown: no report on it.
  if (free < limit && dsp != -1) {
    printk("STORAGE_MON: The memory space is running out!");
    printk("Freespace: %d, Reservspace: %d, Asyncunsaved: %d, Unsaved: %d", static_cast<int>(free),
           static_cast<int>(sm.reserve), static_cast<int>(async >> 10),
           static_cast<int>(dsp >> 10));
    for (size_t i = 0; i < sm.pp.size(); ++i)
      if (sm.pp_enable[i] == 1 && sm.pp[i] && sm.pp[i]->proc) sm.pp[i]->proc();
    if (sm.report_mode == REPORT_ONCE) {
      AMP_recorder_cmd(RECORDER_STORAGE_LOW, 0, 0);
      sm.report_mode = REPORTED;
    } else if (sm.report_mode == REPORT_EVERY) {
      AMP_recorder_cmd(RECORDER_STORAGE_LOW, 0, 0);
    }
  }
  if (sm.passes == 0) {
    sm.first_free = static_cast<uint32_t>(free);
  } else if (static_cast<uint32_t>(free) != sm.first_free) {
    // Seconds at the rate of consumption seen since validate.
    const double left = static_cast<double>(free - (int64_t{sm.reserve} + pending));
    const double used = static_cast<double>(int64_t{sm.first_free} - free);
    sm.remain =
        static_cast<uint32_t>(static_cast<int64_t>(left / used * sm.period / 1000.0 * sm.passes));
  }
}

void pass() {
  check();
  ++sm.passes;
}

uint32_t period_ms() { return sm.period; }

constexpr mon::Skeleton SKELETON{"Storage monitor", 83, PREFIX, pass, period_ms};

void task(VP_INT) { mon::run(sm.base, SKELETON); }

int32_t init() {
  sm = StorageMon{};
  sm.period = 1000;
  sm.stream_id = -1;
  return mon::start(sm.base, SKELETON, sm.stack, task);
}

int32_t set_param(uint32_t id, uint32_t value) {
  switch (id) {
    case MW_MON_PARAM_PERIOD:
      // A period of 0 would make the task run its check back to back.
      if (value == 0) return -1;
      sm.period = value;
      return 0;
    case MW_MON_PARAM_EXTRA_RESERVE: sm.extra_reserve = value; return 0;
    case MW_MON_PARAM_REPORT_EVERY: sm.report_mode = value ? REPORT_EVERY : REPORT_ONCE; return 0;
    default: printk("%s didn't have parameter %d", PREFIX, static_cast<int>(id)); return -1;
  }
}

int32_t get_param(uint32_t id, uint32_t* value) {
  uint32_t v = 0;
  switch (id) {
    case MW_MON_PARAM_PERIOD: v = sm.period; break;
    case MW_MON_PARAM_EXTRA_RESERVE: v = sm.extra_reserve; break;
    case MW_MON_PARAM_REMAIN_TIME: v = sm.remain; break;
    default: printk("%s didn't have parameter %d", PREFIX, static_cast<int>(id)); return -1;
  }
  if (!value) return -1;
  *value = v;
  return 0;
}

int32_t enable() { return mon::enable(sm.base, PREFIX); }
int32_t disable() { return mon::disable(sm.base, PREFIX); }

int32_t func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      return storagemon_validate(reinterpret_cast<const storagemon_valid_t*>(arg));
    case MW_MON_INVALIDATE: return storagemon_invalidate();
    case MW_MON_POSTPROC_REGISTER:
      return qova_preview_proc_register(reinterpret_cast<const preview_proc_t*>(arg));
    case MW_MON_POSTPROC_ENABLE: {
      const auto* s = reinterpret_cast<const storagemon_slot_t*>(arg);
      if (!s) return -1;
      return storagemon_set_postproc_enable(s->slot, static_cast<uint8_t>(s->value));
    }
    default:
      printk("%s: unknown monitor command %X", PREFIX, static_cast<unsigned>(cmd));
      return -1;
  }
}

}  // namespace

const MW_MONITOR_DESC mw_storage_monitor{init, set_param, get_param, enable, disable, func};

int32_t storagemon_validate(const storagemon_valid_t* v) {
  if (!v) return -1;
  // The words are in place before VALID lets the task make its next pass.
  sm.reserve = v->reserve_kb;
  sm.count_dsp = v->count_dsp;
  sm.stream_id = v->stream_id;
  sm.first_free = 0;
  sm.passes = 0;
  sm.remain = 0;
  if (sm.report_mode != REPORT_EVERY) sm.report_mode = REPORT_ONCE;
  printk("G_storagemon.reservspace %d", static_cast<int>(sm.reserve));
  return mon::set_valid(sm.base, "QOVA_storagemon set VALID flag error");
}

int32_t storagemon_invalidate() {
  const int32_t rc = mon::clear_valid(sm.base, "QOVA_STORAGEMON clear VALID flag error");
  if (rc != 0) return rc;
  sm.reserve = 0;
  sm.count_dsp = 0;
  sm.stream_id = -1;
  return 0;
}

int32_t storagemon_set_postproc_enable(uint32_t slot, uint8_t value) {
  if (slot >= sm.pp_enable.size()) return -1;
  sm.pp_enable[slot] = value;
  return 0;
}

int32_t qova_preview_proc_register(const preview_proc_t* impl) {
  int32_t rc = -1;
  if (!impl) {
    printk("qova_preview_proc_register: impl == NULL.");
  } else {
    for (size_t i = 0; i < sm.pp.size() && rc < 0; ++i) {
      if (sm.pp[i]) continue;
      sm.pp[i] = impl;
      rc = static_cast<int32_t>(i);
    }
    if (rc < 0) printk("qova_preview_proc_register: too many postproc functions.");
  }
  printk("qova_preview_proc_register %d %x", static_cast<int>(rc),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(impl)));
  return rc;
}
