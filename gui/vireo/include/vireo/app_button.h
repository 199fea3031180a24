// The application's button task ("APP Button Task"): turns the board's raw key edges into HMI
// messages by a table of key records (debounce, long press, repeat, self-releasing remote keys)
// and of combinations of two held keys. A press posts 0xFFFE0000 + code, a release 0xFFFEA000 +
// code.
#pragma once
#include <cstdint>

#include "kernel.h"

// Key types.
inline constexpr uint8_t BTN_COMBO = 0xF1;      // may form a combination with another
inline constexpr uint8_t BTN_DEBOUNCED = 0xF2;  // a press only after `time` ms since the last
inline constexpr uint8_t BTN_PLAIN = 0xF3;      // every edge
inline constexpr uint8_t BTN_LONG = 0xF4;       // long-press code after `time` ms held
inline constexpr uint8_t BTN_SELF_REL = 0xF5;   // released `time` + 250 ms after its last report
inline constexpr uint8_t BTN_SELF_LONG = 0xF6;  // self-releasing with a long-press code
inline constexpr uint8_t BTN_REPEAT = 0xF7;     // repeats while held
inline constexpr uint8_t BTN_SELF_REL2 = 0xF8;  // released `time` + 300 ms after its last report

inline constexpr uint16_t BTN_NO_CODE2 = 0xFFFF;
inline constexpr uint16_t BTN_PRESSED = 0, BTN_RELEASED = 1;

struct APP_BUTTON_KEY {
  uint8_t type;
  uint8_t enable;
  uint16_t time;   // ms: debounce, long-press or release time
  uint16_t code2;  // the long-press code
  uint16_t state;  // the last edge seen
  uint32_t t_edge;
  uint32_t t_first;
};
static_assert(sizeof(APP_BUTTON_KEY) == 16);

inline constexpr int APP_BUTTON_COMBOS = 6;
struct APP_BUTTON_COMB {
  int32_t key_a, key_b, code;  // all -1 when free
};
static_assert(sizeof(APP_BUTTON_COMB) == 12);

struct APP_BUTTON_TABLE {
  APP_BUTTON_KEY* keys;
  APP_BUTTON_COMB* combs;
  uint32_t word2, word3;
};

inline constexpr PRI APP_BUTTON_CREATE_PRI = 100;
inline constexpr PRI APP_BUTTON_RUN_PRI = 102;
inline constexpr uint32_t APP_BUTTON_STACK = 0x2000;
inline constexpr uint32_t APP_BUTTON_QUEUE = 20;

// The application's table: its size and timings.
inline constexpr int APP_KEYS = 75;
inline constexpr uint32_t APP_COMBO_HOLD_MS = 1500;
inline constexpr uint32_t APP_REPEAT_MS = 500;

// Parameter codes (the low 12 bits carry the key where a key is meant).
enum : uint32_t {
  BTN_PARAM_TABLE = 0xB9012000,
  BTN_PARAM_TYPE = 0xB9022000,
  BTN_PARAM_TIME = 0xB9032000,
  BTN_PARAM_CODE2 = 0xB9042000,
  BTN_PARAM_ENABLE = 0xB9052000,
  BTN_PARAM_ENABLE_ALL = 0xB9062000,
  BTN_PARAM_KEY_COUNT = 0xB9072000,
  BTN_PARAM_STATE = 0xB9082000,
  BTN_PARAM_COMBO_HOLD = 0xB9092000,
  BTN_PARAM_REPEAT = 0xB90A2000,
};
// Combination commands.
enum : uint32_t {
  BTN_COMB_ADD = 0xB9011000,
  BTN_COMB_REMOVE = 0xB9021000,
  BTN_COMB_CLEAR = 0xB9031000,
};

int app_button_init();
int app_button_enable();
int app_button_disable();
// The board's key callback: state 0 press, 1 release.
void app_button_event(uint32_t key, uint32_t state);
int app_button_set_param(uint32_t code, uintptr_t value);
int app_button_get_param(uint32_t code, void* out);
// Key A in the low half of `a1`; key B in the high half of `a2` and the code in its low half.
int app_button_combkey(uint32_t cmd, uint32_t a1, uint32_t a2);
int app_button_cmd(uint32_t cmd, uint32_t a1, uint32_t a2);
void app_button_config();
// Added to the system time the task measures with (tests start it near the 32-bit wrap).
extern uint32_t app_button_clock_base;
