// The software watchdog. Tasks change the record under the CPU lock, the check reads and changes
// it under the interrupt form of the lock.
#include "swdog.h"

#include "hwtimer.h"
#include "printk.h"
#include "system.h"

namespace {

struct SwdogState {
  ID cyc_id;
  swdog_stat st;
};
SwdogState sw;
FW_BSS(sw);

// The CPU lock in the form the caller's context needs.
class Lock {
 public:
  Lock() : isr_(sns_ctx()) { isr_ ? iloc_cpu() : loc_cpu(); }
  ~Lock() { isr_ ? iunl_cpu() : unl_cpu(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  bool isr_;
};

bool valid(int dog) { return dog >= 0 && dog < SWDOG_DOGS; }

// Runs every time-out / 2 ms. A silent dog ends the pass without a reload; its report is printed
// and its function called once the lock is given back.
void swdog_check(VP_INT exinf) {
  auto* s = reinterpret_cast<SwdogState*>(exinf);
  int silent = -1;
  swdog_dog dog{};
  iloc_cpu();
  const uint32_t step = s->st.ms / 2;
  for (int i = 0; i < SWDOG_DOGS; ++i) {
    swdog_dog& d = s->st.dogs[i];
    if (!d.in_use || !d.enabled) continue;
    d.ticks += step;
    if (d.ticks >= d.ms) {
      silent = i;
      dog = d;
      break;
    }
  }
  if (silent < 0) {
    wdt_reload(s->st.ms);
    ++s->st.wdtsets;
  }
  iunl_cpu();
  if (silent < 0) return;
  printk("dog %d silent (%d >= %d)!", silent, static_cast<int>(dog.ticks),
         static_cast<int>(dog.ms));
  if (dog.bark) dog.bark(dog.arg);
}

}  // namespace

void swdog_init() {
  sw = SwdogState{};
  sw.st.ms = SWDOG_MIN_MS;
}

void swdog_set_timeout(uint32_t ms) {
  Lock lk;
  sw.st.ms = ms < SWDOG_MIN_MS ? SWDOG_MIN_MS : ms;
}

// Asking for the state the watchdog is already in changes nothing: only 0 switches it off.
void swdog_enable(int on) {
  if (on && !sw.st.enabled) {
    if (sw.cyc_id > 0) {
      del_cyc(sw.cyc_id);
      sw.cyc_id = 0;
    }
    const RELTIM period = sw.st.ms / 2;
    const T_CCYC ccyc{TA_HLNG, reinterpret_cast<VP_INT>(&sw), swdog_check, period, period};
    const ER_ID id = acre_cyc(&ccyc);
    if (id <= 0) {
      printk("swdog_enable: no cyclic handler (%d)", static_cast<int>(id));
      return;
    }
    sw.cyc_id = id;
    sta_cyc(id);
    wdt_start(sw.st.ms);
    sw.st.enabled = 1;
  } else if (!on && sw.st.enabled) {
    stp_cyc(sw.cyc_id);
    del_cyc(sw.cyc_id);
    sw.cyc_id = 0;
    wdt_stop();
    sw.st.enabled = 0;
  }
}

int swdog_register(uint32_t ms) {
  Lock lk;
  for (int i = 0; i < SWDOG_DOGS; ++i) {
    swdog_dog& d = sw.st.dogs[i];
    if (d.in_use) continue;
    d = swdog_dog{};
    d.in_use = 1;
    d.ms = ms < SWDOG_MIN_MS ? SWDOG_MIN_MS : ms;
    return i;
  }
  return -1;
}

int swdog_dog_enable(int dog, int value) {
  if (!valid(dog)) return -1;
  Lock lk;
  sw.st.dogs[dog].enabled = value ? 1 : 0;
  return 0;
}

int swdog_release(int dog) {
  if (!valid(dog)) return -1;
  Lock lk;
  sw.st.dogs[dog] = swdog_dog{};
  return 0;
}

int swdog_set_bark(int dog, swdog_bark_fn fn, VP_INT arg) {
  if (!valid(dog)) return -1;
  Lock lk;
  sw.st.dogs[dog].bark = fn;
  sw.st.dogs[dog].arg = arg;
  return 0;
}

int swdog_clear_bark(int dog) { return swdog_set_bark(dog, nullptr, 0); }

void swdog_feed(int dog) {
  if (!valid(dog)) return;
  Lock lk;
  ++sw.st.dogs[dog].barks;
  sw.st.dogs[dog].ticks = 0;
}

void swdog_get_stat(swdog_stat* out) {
  Lock lk;
  *out = sw.st;
}
