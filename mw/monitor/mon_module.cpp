// The monitor module's counted registry and command entry, and the task skeleton the monitors
// share. Registration happens once, in the start-up task, before users exist: nothing is locked.
#include <cstdio>

#include "audio/aud_hw.h"

#include "mon_priv.h"
#include "mw/monitor.h"
#include "mw_registry.h"
#include "printk.h"

namespace {

// Gives the descriptor for a monitor id; the wrappers below turn a null result into -1.
const MW_MONITOR_DESC* lookup(int32_t mon) {
  return mw::counted_lookup<MW_MONITOR_DESC>(mw_ctx.monitor_count, mw_ctx.monitors, mon);
}

}  // namespace

// Adds the descriptor to the table and reports its id through the pointer. The id is what the
// other calls take as mon.
int32_t mw_monitor_register(const MW_MONITOR_DESC* desc, int32_t* id) {
  return mw::counted_register<MW_MONITOR_DESC>(
      mw_ctx.monitor_count, mw_ctx.monitors, desc, id,
      "Too many MW monitor implementation were registered.");
}

// As in the other wrappers, a descriptor may leave an operation null; calling it then returns -1.
int32_t mw_monitor_set_param(int32_t mon, uint32_t id, uint32_t value) {
  const MW_MONITOR_DESC* d = lookup(mon);
  return d && d->set_param ? d->set_param(id, value) : -1;
}

int32_t mw_monitor_get_param(int32_t mon, uint32_t id, uint32_t* value) {
  const MW_MONITOR_DESC* d = lookup(mon);
  return d && d->get_param ? d->get_param(id, value) : -1;
}

int32_t mw_monitor_enable(int32_t mon) {
  const MW_MONITOR_DESC* d = lookup(mon);
  return d && d->enable ? d->enable() : -1;
}

int32_t mw_monitor_disable(int32_t mon) {
  const MW_MONITOR_DESC* d = lookup(mon);
  return d && d->disable ? d->disable() : -1;
}

int32_t mw_monitor_func(int32_t mon, uint32_t cmd, uintptr_t arg) {
  const MW_MONITOR_DESC* d = lookup(mon);
  return d && d->func ? d->func(cmd, arg) : -1;
}

// Single entry for all commands. a1 is the monitor's id, except for MW_MON_REGISTER, where it is
// the descriptor's address. a2 points to the argument block of the set and get commands.
int32_t AMP_monitor_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  const auto mon = static_cast<int32_t>(a1);
  switch (cmd) {
    case MW_MON_REGISTER:
      return mw_monitor_register(reinterpret_cast<const MW_MONITOR_DESC*>(a1),
                                 reinterpret_cast<int32_t*>(a2));
    case MW_MON_SET_PARAM: {
      const auto* p = reinterpret_cast<const MW_MON_SET*>(a2);
      if (!lookup(mon) || !p) return -1;
      return mw_monitor_set_param(mon, p->id, p->value);
    }
    case MW_MON_GET_PARAM: {
      const auto* p = reinterpret_cast<const MW_MON_GET*>(a2);
      if (!lookup(mon) || !p) return -1;
      return mw_monitor_get_param(mon, p->id, p->value);
    }
    case MW_MON_ENABLE: return mw_monitor_enable(mon);
    case MW_MON_DISABLE: return mw_monitor_disable(mon);
    // Other commands go to the monitor's func with their code unchanged; validation and the
    // callback commands take this way.
    default: return mw_monitor_func(mon, cmd, a2);
  }
}

// Folds recorder codes into monitor codes: 0 and 1 give 0, 2 and 3 give 1, 4 to 127 stay as they
// are, and anything above has no rate. Code 3 thus becomes 1, which code_period reads as
// 1001/60000 s.
uint32_t mw_monitor_frate_of(uint32_t rec_code) {
  if (rec_code <= 1) return 0;
  if (rec_code <= 3) return 1;
  return rec_code <= 0x7F ? rec_code : MW_MON_NO_FRATE;
}

int32_t mw_monitor_set_frate(uint32_t mon, uint32_t rec_code) {
  const uint32_t code = mw_monitor_frate_of(rec_code);
  if (mon == 0xFF || code == MW_MON_NO_FRATE) return -1;
  // May live on the stack, since the command reads its fields before it returns.
  const MW_MON_SET set{MW_MON_PARAM_FRATE, code};
  return AMP_monitor_cmd(MW_MON_SET_PARAM, mon, reinterpret_cast<uintptr_t>(&set));
}

namespace mon {

// The flag comes first and is stored in b before the task is created: TA_ACT starts the task at
// once, and run waits on that flag. The stack belongs to the caller and must last as long as the
// task.
int32_t start(Base& b, const Skeleton& s, std::span<uint8_t> stack, TASK_FP entry) {
  const T_CFLG cflg{TA_WMUL, 0};
  const ER_ID flag = acre_flg(&cflg);
  if (flag <= 0) {
    printk("%s can't create flag", s.prefix);
    return -1;
  }
  b.flag = static_cast<int16_t>(flag);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0,           entry, static_cast<uint16_t>(s.pri),
                    stack.size(),     stack.data()};
  const ER_ID task = acre_tsk(&ctsk);
  if (task <= 0) {
    printk("%s can't create task", s.prefix);
    return -1;
  }
  b.task = static_cast<int16_t>(task);
  set_tsk_name(task, s.task_name);
  return 0;
}

// The task body, which does not return. It needs both the enable and the valid bit, and since the
// wait does not clear them it keeps going round until one is cleared; a check already running is
// finished first.
void run(Base& b, const Skeleton& s) {
  for (;;) {
    FLGPTN ptn = 0;
    if (wai_flg(b.flag, MW_MON_ENABLE_BIT | MW_MON_VALID_BIT, TWF_ANDW, &ptn) != E_OK) {
      printk("%s wait ENABLE flag error", s.prefix);
      // A flag that cannot be waited on would make this loop spin: give the CPU away.
      dly_tsk(s.period_ms());
      continue;
    }
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    s.check();
    get_tim(&t1);
    // The difference stays right when the millisecond counter wraps.
    const auto elapsed = static_cast<int32_t>(t1.ltime - t0.ltime);
    const auto rest = static_cast<int64_t>(s.period_ms()) - elapsed;
    // The check's own time counts towards the period: with 100 ms, a check of 30 ms is followed by
    // a 70 ms delay and one of 130 ms by none.
    if (rest > 0) dly_tsk(static_cast<RELTIM>(rest));
  }
}

// Enabling twice is a successful no-op. The field is rolled back if the flag call fails, so that a
// retry is not taken for already done.
int32_t enable(Base& b, const char* prefix) {
  if (b.enabled) return 0;
  b.enabled = 1;
  if (set_flg(b.flag, MW_MON_ENABLE_BIT) != E_OK) {
    printk("%s set ENABLE flag error", prefix);
    b.enabled = 0;
    return -1;
  }
  return 0;
}

int32_t disable(Base& b, const char* prefix) {
  if (!b.enabled) return 0;
  b.enabled = 0;
  // clr_flg keeps the bits that are 1 in its pattern, so the complement clears just this one and
  // leaves the valid bit alone.
  if (clr_flg(b.flag, ~MW_MON_ENABLE_BIT) != E_OK) {
    printk("%s clear ENABLE flag error", prefix);
    b.enabled = 1;
    return -1;
  }
  return 0;
}

// Unlike enable, keeps no record of its own; setting a bit that is already set changes nothing.
int32_t set_valid(const Base& b, const char* fail_line) {
  if (set_flg(b.flag, MW_MON_VALID_BIT) != E_OK) {
    printk("%s", fail_line);
    return -1;
  }
  return 0;
}

int32_t clear_valid(const Base& b, const char* fail_line) {
  if (clr_flg(b.flag, ~MW_MON_VALID_BIT) != E_OK) {
    printk("%s", fail_line);
    return -1;
  }
  return 0;
}

int32_t unknown_param(const char* prefix, uint32_t id) {
  printk("%s didn't have parameter %d", prefix, static_cast<int>(id));
  return -1;
}

int32_t unknown_command(const char* prefix, uint32_t cmd) {
  printk("%s: unknown monitor command %X", prefix, static_cast<unsigned>(cmd));
  return -1;
}

int32_t give(uint32_t* out, uint32_t v) {
  if (!out) return -1;
  *out = v;
  return 0;
}

// Low word of the system time, which wraps; use it for differences.
uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// Returns 0 when the events came. On a failure it sleeps for what is left of the time-out, so a
// wait that is refused at once cannot make the task spin: with 1000 ms and an error after 5 ms it
// delays 995 ms.
int32_t wait_irq(uint32_t cmd, uint32_t n, uint32_t tmo_ms) {
  const uint32_t t0 = now_ms();
  const auto tmo = static_cast<TMO>(tmo_ms);
  const int32_t rc = cmd == VOUT1_EVENTS ? mw_wait_vout1_events(static_cast<int32_t>(n), tmo)
                                         : AMP_system_cmd(cmd, static_cast<uintptr_t>(n),
                                                          static_cast<uintptr_t>(tmo));
  if (rc == 0) return 0;
  // Whatever made the wait fail, it takes at least its time-out before the monitor looks again.
  const uint32_t spent = now_ms() - t0;
  if (spent < tmo_ms) dly_tsk(tmo_ms - spent);
  return rc;
}

// Widens a 32-bit timestamp with the upper half of the last one. A smaller value counts as a wrap
// only if the last was in the top sixteenth of the range: after 0x1F0000010, 0x20 becomes
// 0x200000020. Elsewhere a smaller value is a step back and keeps the upper half.
uint64_t extend_ts(uint64_t last, uint32_t ts) {
  uint64_t high = last & ~uint64_t{0xFFFFFFFF};
  const auto low = static_cast<uint32_t>(last);
  if (ts < low && (low >> 28) == 0xF) high += uint64_t{1} << 32;
  return high | ts;
}

// Stores the pointer, not a copy, so the structure must stay alive until it is removed. Duplicates
// are not detected: one added twice is called twice. Returns -1 when no slot is free.
int32_t Callbacks::add(const mon_callback_t* cb) {
  if (!cb) return -1;
  for (const mon_callback_t*& s : slot) {
    if (!s) {
      s = cb;
      return 0;
    }
  }
  return -1;
}

int32_t Callbacks::remove(const mon_callback_t* cb) {
  for (const mon_callback_t*& s : slot) {
    // Without the null test a null argument would match an empty slot and report success.
    if (cb && s == cb) {
      s = nullptr;
      return 0;
    }
  }
  return -1;
}

// enabled is read at each call, so an owner can mute its callback without removing it.
void Callbacks::call(uint32_t code) const {
  for (const mon_callback_t* s : slot)
    if (s && s->enabled && s->fn) s->fn(code);
}

// Returns 0 both for a failed query and for a real 0, so callers cannot tell them apart; compute
// takes either as not surveillance.
uint32_t recorder_query(uint32_t cmd) {
  // The AV recorder's instance, once the start-up made it.
  const int32_t pipe = mw_monitor_ids[MW_MON_ROW_AV_PIPE];
  if (pipe <= 0 || pipe == 0xff) return 0;
  uint32_t word = 0;
  if (AMP_recorder_cmd(cmd, static_cast<uintptr_t>(pipe), reinterpret_cast<uintptr_t>(&word)) != 0)
    return 0;
  return word;
}

// Seconds per frame as a fraction. Just the low 7 bits count, which leaves bit 31 to the caller.
// Code 2 is 120000/1001 frames per second if the caller allows it, otherwise 2 per second. The
// denominator is never 0.
Period code_period(uint32_t code, bool with_120) {
  switch (const uint32_t n = code & 0x7F) {
    case 0: return {1001, 30000};
    case 1: return {1001, 60000};
    case 2:
      if (with_120) return {1001, 120000};
      return {1, 2};
    default: return {1, n};
  }
}

// Falls back to the default when the PLL reports 0, since callers divide by the result.
uint32_t audio_clock() {
  const uint32_t f = get_audio_pll_freq();
  return f ? f : DEFAULT_CLOCK;
}

}  // namespace mon
