// The key hook: the application's button callback that turns press and release events into HMI
// words. A second press of a direction or power key (codes 0..9) that comes within the minimum
// interval of the last accepted one is dropped; presses of event 2 are posted once until another
// key's.
#include "key_input.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t NO_KEY = 0xFF;
constexpr uint32_t FILTERED_KEYS_LAST = 9;

struct HookState {
  uint32_t last_key;
  uint32_t last_key_once;
  uint32_t interval_ms;
  SYSTIM last_time;
  uint32_t enabled;
  ID mtxid;
};
HookState hook;
FW_BSS(hook);

void read_time(SYSTIM* t) {
  const ER er = get_tim(t);
  if (er != E_OK) printk("get_tim failed (%d)", static_cast<int>(er));
}

class HookMutex {
 public:
  HookMutex() { loc_mtx(hook.mtxid); }
  ~HookMutex() { unl_mtx(hook.mtxid); }
  HookMutex(const HookMutex&) = delete;
  HookMutex& operator=(const HookMutex&) = delete;
};

}  // namespace

void hmi_key_hook(uint32_t key, uint32_t event) {
  key &= 0xFFFF;
  switch (event) {
    case BUTTON_PRESS: {
      SYSTIM now{};
      read_time(&now);
      if (key > FILTERED_KEYS_LAST) {
        hmi_snd_msg(hmsg_key_press(key));
        return;
      }
      if (key == hook.last_key) {
        // Unsigned difference: safe across the wrap of the low word.
        if (now.ltime - hook.last_time.ltime <= hook.interval_ms) return;
      } else {
        hook.last_key = key;
      }
      hook.last_time = now;
      hmi_snd_msg(hmsg_key_press(key));
      return;
    }
    case BUTTON_RELEASE:
      hmi_snd_msg(hmsg_key_release(key));
      hook.last_key = NO_KEY;
      return;
    case BUTTON_PRESS_ONCE:
      if (key == hook.last_key_once) return;
      hmi_snd_msg(hmsg_key_press(key));
      hook.last_key_once = key;
      return;
    default: return;
  }
}

void hmi_key_hook_init() {
  const T_CMTX cmtx{TA_TFIFO, 0};
  hook = HookState{};
  hook.mtxid = acre_mtx(&cmtx);
  hook.last_key = NO_KEY;
  hook.last_key_once = NO_KEY;
  hook.interval_ms = 0;
  hook.enabled = 0;
  read_time(&hook.last_time);
}

void hmi_key_hook_enable() {
  if (hook.enabled) return;
  HookMutex m;
  hook.enabled = 1;
  button_register_handler(hmi_key_hook);
}

void hmi_key_hook_disable() {
  if (!hook.enabled) return;
  HookMutex m;
  hook.enabled = 0;
  button_unregister_handler(hmi_key_hook);
}

void hmi_key_set_interval(uint32_t ms) { hook.interval_ms = ms; }
