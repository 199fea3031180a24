/*
 * Turns the board's key edges into HMI key messages, using a table that gives each key a behaviour
 * such as debounced, combination, long or self-releasing. app_button_event runs on the edge: it
 * stamps and filters it and puts it into a queue. A task takes the queue and posts presses and
 * releases; when the queue is empty it scans the keys for whatever depends on elapsed time. Both
 * sides share the table and btn, and the task side changes a key's state under the mutex.
 * app_button_init must come first, since it creates the mutex, flag and queue that
 * app_button_config and the task rely on.
 */
#include "vireo/app_button.h"

#include <array>

#include "hmi.h"
#include "key_input.h"
#include "printk.h"

// Added to the system time in each stamp. Changing it while keys are down shifts the elapsed times
// measured from older stamps.
uint32_t app_button_clock_base = 0;

namespace {

constexpr FLGPTN ENABLED = 0x2;
// Marks a free place or no code. Zero would not do, because it is a valid key number.
constexpr int32_t NONE = -1;

struct {
  ID task, flag, mtx, dtq;
  uint32_t enabled;
  APP_BUTTON_TABLE* table;
  // The combination keys now down, in order of pressing. A third key finds no place and does not
  // take part.
  int32_t held[2];
  // The long-press code already sent and not yet ended. There is one for all keys, so a second
  // long press waits until the first is over.
  int32_t long_code;
  // The combination code sent and still to be released by on_event.
  int32_t fired_code;
  // The bound for every key index; it must not exceed the number of records in the table.
  uint32_t key_count;
  uint32_t comb_hold_ms;
  uint32_t repeat_ms;
  // Starts at 1, which makes the first repeat wait two periods.
  uint32_t repeat_count;
  std::array<VP_INT, APP_BUTTON_QUEUE> queue;
  alignas(8) std::array<uint8_t, APP_BUTTON_STACK> stack;
} btn;

// The application's own table.
struct {
  std::array<APP_BUTTON_KEY, APP_KEYS> keys;
  std::array<APP_BUTTON_COMB, APP_BUTTON_COMBOS> combs;
  // btn.table keeps the address of this and it points to the two arrays above, so all three must
  // stay in place.
  APP_BUTTON_TABLE table;
} app_tbl;

// Holds the mutex for the length of a scope, so a return in between also gives it back. Copying is
// barred because each copy would unlock once more.
class Locked {
 public:
  Locked() { loc_mtx(btn.mtx); }
  ~Locked() { unl_mtx(btn.mtx); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Only the low word of the time is used, so the clock wraps after about 49.7 days. Times must
// therefore be compared through since, not by size.
uint32_t now_ms() {
  SYSTIM t{};
  const ER er = get_tim(&t);
  if (er != E_OK) printk("get_tim failed (%d)", static_cast<int>(er));
  return t.ltime + app_button_clock_base;
}

// Elapsed milliseconds on the 32-bit clock (unsigned difference: right across its wrap).
uint32_t since(uint32_t t, uint32_t now) { return now - t; }

// Null when no table is set or the key lies beyond key_count. The pointer is to the live record,
// so changes through it take effect at once.
APP_BUTTON_KEY* key_rec(uint32_t key) {
  if (!btn.table || !btn.table->keys || key >= btn.key_count) return nullptr;
  return &btn.table->keys[key];
}

// The enable field stops only the message. State, stamps and timers go on for a disabled key.
void post(const APP_BUTTON_KEY& k, HMI_MSG msg) {
  if (k.enable) hmi_snd_msg(msg);
}

// The order of the two keys does not matter: the pair 51 and 2 also matches 2 and 51.
bool comb_matches(const APP_BUTTON_COMB& c, int32_t a, int32_t b) {
  return (c.key_a == a && c.key_b == b) || (c.key_a == b && c.key_b == a);
}

const APP_BUTTON_COMB* find_comb(int32_t a, int32_t b) {
  if (!btn.table || !btn.table->combs) return nullptr;
  for (int i = 0; i < APP_BUTTON_COMBOS; ++i) {
    const APP_BUTTON_COMB& c = btn.table->combs[i];
    if (c.key_a != NONE && comb_matches(c, a, b)) return &c;
  }
  return nullptr;
}

void free_held() { btn.held[0] = btn.held[1] = NONE; }

void on_event(uint32_t key, uint16_t state) {
  APP_BUTTON_KEY* k = key_rec(key);
  if (!k) return;
  {
    Locked l;
    // The state is stored before the messages go out and the lock is left at once, so no message
    // is posted with the mutex held.
    k->state = state;
  }
  const bool press = state == BTN_PRESSED;
  switch (k->type) {
    case BTN_COMBO:
      if (press) {
        const auto in = static_cast<int32_t>(key);
        // A second press of a key already held must not take the other place, or the key would
        // pair with itself.
        if (btn.held[0] != in && btn.held[1] != in) {
          if (btn.held[0] == NONE) btn.held[0] = in;
          else if (btn.held[1] == NONE) btn.held[1] = in;
        }
        post(*k, hmsg_key_press(key));
        return;
      }
      // The first release after a combination ends it. With 51 and 2 down and 0x71 sent, letting
      // go of 2 posts the releases of 0x71 and 2; letting go of 51 later posts only its own.
      if (btn.fired_code != NONE) {
        const auto code = static_cast<uint32_t>(btn.fired_code);
        // The code's own record, when the table has one, no longer counts as held.
        if (APP_BUTTON_KEY* c = key_rec(code)) {
          Locked l;
          c->state = BTN_RELEASED;
        }
        post(*k, hmsg_key_release(code));
        post(*k, hmsg_key_release(key));
        btn.fired_code = NONE;
      } else {
        post(*k, hmsg_key_release(key));
      }
      // The release of one key empties both places, so a key still down has to be pressed again to
      // combine.
      free_held();
      return;
    case BTN_DEBOUNCED:
    case BTN_PLAIN: post(*k, press ? hmsg_key_press(key) : hmsg_key_release(key)); return;
    case BTN_LONG:
      if (press) {
        post(*k, hmsg_key_press(key));
        return;
      }
      // Frees the shared long code, but only if this key owns it, so another key's long press is
      // not cut off.
      if (btn.long_code == k->code2) btn.long_code = NONE;
      post(*k, hmsg_key_release(key));
      return;
    // The press is posted here; the matching release comes from scan when no more edges arrive.
    case BTN_SELF_REL:
    case BTN_SELF_LONG:
    case BTN_SELF_REL2: post(*k, hmsg_key_press(key)); return;
    case BTN_REPEAT:
      if (press) {
        post(*k, hmsg_key_press(key));
        return;
      }
      post(*k, hmsg_key_release(key));
      btn.repeat_count = 1;
      return;
    default: printk("APP_BUTTON TASK: Unknown button type"); return;
  }
}

void self_release(APP_BUTTON_KEY& k, uint32_t key, uint32_t after, uint32_t now) {
  // Strictly longer than time + after since the last stamp: with time 1000 and after 250 the
  // release comes once 1250 ms have passed.
  if (k.state != BTN_PRESSED || since(k.t_edge, now) <= k.time + after) return;
  {
    Locked l;
    k.state = BTN_RELEASED;
  }
  post(k, hmsg_key_release(key));
}

// One look at every key while no event waits: combinations, long presses, self-releases and
// repeats.
void scan(uint32_t now) {
  for (uint32_t key = 0; key < btn.key_count; ++key) {
    APP_BUTTON_KEY* k = key_rec(key);
    // A missing record means the table itself is gone, so going on to the next key would be
    // pointless.
    if (!k) return;
    const bool pressed = k->state == BTN_PRESSED;
    switch (k->type) {
      case BTN_COMBO: {
        if (btn.held[0] == NONE || btn.held[1] == NONE) break;
        const APP_BUTTON_COMB* c = find_comb(btn.held[0], btn.held[1]);
        const APP_BUTTON_KEY* second = key_rec(static_cast<uint32_t>(btn.held[1]));
        // The hold is counted from the press of the second key, the moment the pair was complete.
        if (!c || !second || since(second->t_edge, now) <= btn.comb_hold_ms) break;
        post(*k, hmsg_key_press(static_cast<uint32_t>(c->code)));
        // Emptying the places makes the combination fire once, although the loop meets further
        // combination keys in the same pass.
        free_held();
        btn.fired_code = c->code;
        break;
      }
      case BTN_LONG:
        // Setting long_code below keeps the code from being sent again on the next scan while the
        // key stays down.
        if (pressed && btn.long_code == NONE && since(k->t_edge, now) > k->time) {
          btn.long_code = k->code2;
          post(*k, hmsg_key_press(k->code2));
        }
        break;
      case BTN_SELF_REL: self_release(*k, key, 250, now); break;
      case BTN_SELF_REL2: self_release(*k, key, 300, now); break;
      case BTN_SELF_LONG:
        if (!pressed) break;
        // Measured from t_first, which repeated edges do not move. The end of the hold, further
        // down, is measured from t_edge, which they do.
        if (btn.long_code == NONE && since(k->t_first, now) > k->time + 300u) {
          btn.long_code = k->code2;
          post(*k, hmsg_key_press(k->code2));
        }
        if (since(k->t_edge, now) > k->time + 300u) {
          if (btn.long_code == k->code2) btn.long_code = NONE;
          {
            Locked l;
            k->state = BTN_RELEASED;
          }
          post(*k, hmsg_key_release(key));
          post(*k, hmsg_key_release(k->code2));
        }
        break;
      case BTN_REPEAT: {
        // The first repeat after two periods, then one a period.
        const uint32_t held = since(k->t_edge, now);
        // With a period of 100 ms and a count of 1 the first repeat comes after 200 ms. The count
        // is then 2 and the next needs more than 300 ms.
        if (pressed && held > 2 * btn.repeat_ms && held > (btn.repeat_count + 1) * btn.repeat_ms) {
          post(*k, hmsg_key_press(key));
          ++btn.repeat_count;
        }
        break;
      }
      default: break;
    }
  }
}

void button_task_body(VP_INT) {
  chg_pri(TSK_SELF, APP_BUTTON_RUN_PRI);
  for (;;) {
    FLGPTN p = 0;
    // The flag is not cleared by the wait, so the loop passes freely while enabled and stops here
    // once the bit is cleared.
    if (wai_flg(btn.flag, ENABLED, TWF_ANDW, &p) != E_OK) {
      printk("APP_BUTTON wait ENABLE flag error");
      continue;
    }
    VP_INT w = 0;
    // Does not wait. Queued edges are all handled before a scan, so the timing rules work on
    // current states.
    if (prcv_dtq(btn.dtq, &w) == E_OK) {
      const auto m = static_cast<uint32_t>(w);
      on_event(m >> 16, static_cast<uint16_t>(m & 0xFFFF));
      continue;
    }
    scan(now_ms());
    // Sets the pace of the scan; a time limit is noticed up to about one such delay late.
    dly_tsk(10);
  }
}

void set_key_field(APP_BUTTON_KEY& k, uint32_t field, uintptr_t v) {
  Locked l;
  switch (field) {
    case BTN_PARAM_TYPE: k.type = static_cast<uint8_t>(v); break;
    case BTN_PARAM_TIME: k.time = static_cast<uint16_t>(v); break;
    case BTN_PARAM_CODE2: k.code2 = static_cast<uint16_t>(v); break;
    // Covers both BTN_PARAM_ENABLE and BTN_PARAM_ENABLE_ALL. An unknown field would also land
    // here, so callers must check it first.
    default: k.enable = static_cast<uint8_t>(v); break;
  }
}

}  // namespace

int app_button_init() {
  btn.enabled = 0;
  btn.table = nullptr;
  free_held();
  btn.long_code = NONE;
  btn.fired_code = NONE;
  btn.key_count = 0;
  btn.comb_hold_ms = 0;
  btn.repeat_ms = 0;
  btn.repeat_count = 1;
  const T_CFLG cflg{TA_TFIFO | TA_WMUL, 0};
  btn.flag = acre_flg(&cflg);
  const T_CMTX cmtx{0, 0};
  btn.mtx = acre_mtx(&cmtx);
  const T_CDTQ cdtq{TA_TFIFO, APP_BUTTON_QUEUE, btn.queue.data()};
  btn.dtq = acre_dtq(&cdtq);
  // TA_ACT starts the task as soon as it is created, so the flag, mutex and queue have to exist by
  // now. The flag starts at 0 and holds the task back.
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, button_task_body, APP_BUTTON_CREATE_PRI, btn.stack.size(),
                    btn.stack.data()};
  btn.task = acre_tsk(&ctsk);
  if (btn.task > 0) set_tsk_name(btn.task, "APP Button Task");
  return 0;
}

int app_button_enable() {
  if (btn.enabled) return 0;
  if (set_flg(btn.flag, ENABLED) != E_OK) {
    printk("APP_BUTTON set ENABLE flag error");
    return 0;
  }
  // Noted only after the flag was set, so a failed attempt can be repeated. While it is 1 a
  // further call does nothing.
  btn.enabled = 1;
  // The board delivers edges to one callback: the application's takes the middleware's place.
  hmi_key_hook_disable();
  button_register_handler(app_button_event);
  return 0;
}

int app_button_disable() {
  if (!btn.enabled) return 0;
  // clr_flg keeps the bits set in its argument, hence the inverted pattern to clear just this one.
  if (clr_flg(btn.flag, ~ENABLED) != E_OK) {
    printk("APP_BUTTON clear ENABLE flag error");
    return 0;
  }
  btn.enabled = 0;
  button_unregister_handler(app_button_event);
  return 0;
}

void app_button_event(uint32_t key, uint32_t state) {
  const uint32_t now = now_ms();
  APP_BUTTON_KEY* k = key_rec(key);
  if (!k) return;  // a code the table has no record for
  const uint16_t st = state == BUTTON_RELEASE ? BTN_RELEASED : BTN_PRESSED;
  // Key in the upper half and state in the lower, as button_task_body takes it apart again.
  const auto msg = static_cast<VP_INT>(key << 16 | st);
  bool send = false;
  switch (k->type) {
    case BTN_COMBO:
    case BTN_PLAIN:
    case BTN_LONG:
    case BTN_REPEAT:
      // Both edges are stamped and queued without filtering; scan measures the hold from the
      // press.
      k->t_edge = now;
      send = true;
      break;
    case BTN_DEBOUNCED:
      if (st == BTN_PRESSED) {
        // A press within the key's time after the last accepted one is taken as bounce. With 200
        // ms, a press at 150 ms is dropped and does not move the stamp.
        if (since(k->t_edge, now) > k->time) {
          k->t_edge = now;
          send = true;
        }
      } else {
        // A release passes only if the task has recorded the press, so a press that was filtered
        // out brings no lone release.
        send = k->state == BTN_PRESSED;
      }
      break;
    case BTN_SELF_REL:
    case BTN_SELF_LONG:
      if (k->state == BTN_PRESSED) {
        // More edges while the key counts as down send nothing. They only move the stamp and so
        // put off the self-release.
        k->t_edge = now;
      } else if (since(k->t_edge, now) > k->time) {
        k->t_edge = k->t_first = now;
        send = true;
      }
      break;
    case BTN_SELF_REL2:
      // Unlike the two types above, this one sends a new press after its time even if the key
      // still counts as down.
      if (since(k->t_edge, now) > k->time) {
        k->t_edge = now;
        send = true;
      }
      break;
    default: printk("set up button table failed"); return;
  }
  // The forced send does not wait: when the queue is full the oldest entry is lost to make room
  // for this one.
  if (send) fsnd_dtq(btn.dtq, msg);
}

int app_button_set_param(uint32_t code, uintptr_t value) {
  // The low 12 bits of the code name the key and the rest the field. Fields that concern the whole
  // table accept only key 0.
  const uint32_t field = code & ~0xFFFu;
  const uint32_t key = code & 0xFFF;
  switch (field) {
    case BTN_PARAM_TABLE: {
      if (key != 0) break;
      Locked l;
      btn.table = reinterpret_cast<APP_BUTTON_TABLE*>(value);
      const uint32_t now = now_ms();
      // Stamps the keys up to key_count, so the count has to be set before the table. Starting
      // from now, a debounced press directly after the change is still filtered.
      for (uint32_t i = 0; btn.table && i < btn.key_count; ++i) btn.table->keys[i].t_edge = now;
      return 0;
    }
    case BTN_PARAM_TYPE:
    case BTN_PARAM_TIME:
    case BTN_PARAM_CODE2:
    case BTN_PARAM_ENABLE: {
      APP_BUTTON_KEY* k = key_rec(key);
      if (!k) return -1;
      set_key_field(*k, field, value);
      return 0;
    }
    case BTN_PARAM_ENABLE_ALL: {
      if (key != 0) break;
      for (uint32_t i = 0; i < btn.key_count; ++i) set_key_field(*key_rec(i), field, value);
      return 0;
    }
    case BTN_PARAM_KEY_COUNT:
      if (key != 0) break;
      btn.key_count = static_cast<uint32_t>(value);
      return 0;
    case BTN_PARAM_COMBO_HOLD:
      if (key != 0) break;
      btn.comb_hold_ms = static_cast<uint32_t>(value);
      return 0;
    case BTN_PARAM_REPEAT:
      if (key != 0) break;
      btn.repeat_ms = static_cast<uint32_t>(value);
      return 0;
    default: break;
  }
  printk("APP_BUTTON SET TABLE: Unknown parameter.");
  return -1;
}

// The caller's variable must fit the field: a table pointer, a byte for type and enable, 16 bits
// for time, second code and state.
int app_button_get_param(uint32_t code, void* out) {
  const uint32_t field = code & ~0xFFFu;
  const APP_BUTTON_KEY* k = key_rec(code & 0xFFF);
  if (out) {
    switch (field) {
      case BTN_PARAM_TABLE:
        if ((code & 0xFFF) != 0) break;
        *static_cast<APP_BUTTON_TABLE**>(out) = btn.table;
        return 0;
      case BTN_PARAM_TYPE:
      case BTN_PARAM_ENABLE:
        if (!k) return -1;
        *static_cast<uint8_t*>(out) = field == BTN_PARAM_TYPE ? k->type : k->enable;
        return 0;
      case BTN_PARAM_TIME:
      case BTN_PARAM_CODE2:
      case BTN_PARAM_STATE:
        if (!k) return -1;
        *static_cast<uint16_t*>(out) = field == BTN_PARAM_TIME    ? k->time
                                       : field == BTN_PARAM_CODE2 ? k->code2
                                                                  : k->state;
        return 0;
      default: break;
    }
  }
  printk("APP_BUTTON GET TABLE: Unknown parameter.");
  return -1;
}

int app_button_combkey(uint32_t cmd, uint32_t a1, uint32_t a2) {
  if (!btn.table || !btn.table->combs) return -1;
  APP_BUTTON_COMB* c = btn.table->combs;
  const auto a = static_cast<int32_t>(a1 & 0xFFFF);
  // a2 carries the second key in its upper half and the resulting code in its lower half.
  const auto b = static_cast<int32_t>(a2 >> 16);
  const auto code = static_cast<int32_t>(a2 & 0xFFFF);
  switch (cmd & ~0xF00u) {
    case BTN_COMB_ADD: {
      // The whole list is searched for the pair, in either order, before a free place is taken. A
      // single pass could store it ahead of an existing entry.
      for (int i = 0; i < APP_BUTTON_COMBOS; ++i) {
        if (c[i].key_a != NONE && comb_matches(c[i], a, b)) {
          printk("APP BUTTON COMBKEY: This set of COMBKEY was already set up");
          return -1;
        }
      }
      for (int i = 0; i < APP_BUTTON_COMBOS; ++i) {
        if (c[i].key_a == NONE) {
          c[i] = {a, b, code};
          return 0;
        }
      }
      printk("APP_BUTTON COMBKEY: Too many COMBKEYs were set up");
      return -1;
    }
    case BTN_COMB_REMOVE:
      for (int i = 0; i < APP_BUTTON_COMBOS; ++i) {
        if (c[i].key_a == NONE || !comb_matches(c[i], a, b)) continue;
        // Later entries move up one place to close the gap, and the last place is then marked
        // free.
        for (int j = i; j + 1 < APP_BUTTON_COMBOS; ++j) c[j] = c[j + 1];
        c[APP_BUTTON_COMBOS - 1] = {NONE, NONE, NONE};
        return 0;
      }
      printk("APP_BUTTON COMBKEY: Did not find this set of COMBKEY");
      return -1;
    case BTN_COMB_CLEAR:
      for (int i = 0; i < APP_BUTTON_COMBOS; ++i) c[i] = {NONE, NONE, NONE};
      return 0;
    default: printk("APP_BUTTON COMBKEY: Unknown command."); return -1;
  }
}

int app_button_cmd(uint32_t cmd, uint32_t a1, uint32_t a2) {
  switch (cmd & ~0xF00u) {
    case BTN_COMB_ADD:
    case BTN_COMB_REMOVE:
    case BTN_COMB_CLEAR: return app_button_combkey(cmd, a1, a2);
    default: printk("APP_BUTTON: unknown command %X", cmd >> 16); return -1;
  }
}

void app_button_config() {
  for (int i = 0; i < APP_KEYS; ++i) {
    APP_BUTTON_KEY& k = app_tbl.keys[i];
    // The starting point for each key: debounced with 200 ms, enabled, without a second code and
    // released. The lines below change only the exceptions.
    k = APP_BUTTON_KEY{BTN_DEBOUNCED, 1, 200, BTN_NO_CODE2, BTN_RELEASED, 0, 0};
    const bool combo = i == 1 || i == 2 || i == 3 || i == 13 || i == 14 || i == 51 || i >= 70;
    if (combo) k.type = BTN_COMBO;
    if (i == 51) k.time = 1000;
    // Replaces the whole record: holding key 15 for more than 2000 ms sends 0xFF02 in addition to
    // its own press.
    if (i == 15) k = APP_BUTTON_KEY{BTN_LONG, 1, 2000, 0xFF02, BTN_RELEASED, 0, 0};
    if (i == 16) k.time = 1000;
    if (i >= 57 && i <= 69) {
      k.type = BTN_SELF_REL;
      k.time = 1000;
    }
  }
  for (APP_BUTTON_COMB& c : app_tbl.combs) c = {NONE, NONE, NONE};
  app_tbl.table = {app_tbl.keys.data(), app_tbl.combs.data(), 15, 10};
  // The count goes first, because setting the table stamps just that many keys.
  app_button_set_param(BTN_PARAM_KEY_COUNT, APP_KEYS);
  app_button_set_param(BTN_PARAM_TABLE, reinterpret_cast<uintptr_t>(&app_tbl.table));
  app_button_set_param(BTN_PARAM_COMBO_HOLD, APP_COMBO_HOLD_MS);
  app_button_set_param(BTN_PARAM_REPEAT, APP_REPEAT_MS);
  constexpr uint32_t COMBOS[][3] = {{51, 2, 0x71}, {51, 3, 0x72}, {51, 1, 0x73}};
  // The row {51, 2, 0x71} is sent as 51 and 0x00020071.
  for (const auto& c : COMBOS) app_button_cmd(BTN_COMB_ADD, c[0], c[1] << 16 | c[2]);
  // Comes last, so the task and the board's callback start with a complete table.
  app_button_enable();
}
