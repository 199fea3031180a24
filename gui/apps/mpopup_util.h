// What the menu's editors share: their records, the current item, the way back, the beep and
// run-time texts. Only the editors' sources include it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "appfw/amp_gfx.h"
#include "apps/app_mpopup.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace mpopup {

inline constexpr uint32_t KEY_UP = 0xFFFE0000, KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002,
                          KEY_R = 0xFFFE0003, KEY_REC = 0xFFFE000C, KEY_DEL = 0xFFFE0010,
                          KEY_SET = 0xFFFE0011;

// The editors' run-time strings: five row labels, the values (the sliders' own), the title, and
// the print screens' two lines. Ids the built-in table gives no text of its own (the print
// layouts' hold ids 569 to 818).
inline constexpr uint32_t STR_LABEL = 944, STR_VALUE = 0x12D, STR_TITLE = 949, STR_LINE1 = 954,
                          STR_LINE2 = 955;

inline APP_DESC& rec(int id) { return *app_table[id]; }

inline void beep() {
  if (app_hooks.beep) app_hooks.beep(2);
}

// The message to the parent's on_message; -1 without a parent.
inline int to_parent(int id, uint32_t msg, uint32_t p1, uint32_t p2) {
  const APP_DESC& a = rec(id);
  const APP_DESC* p = a.parent >= 0 && a.parent < APP_IDS ? app_table[a.parent] : nullptr;
  return p && p->on_message ? p->on_message(msg, p1, p2) : -1;
}

// Through the current application's switch operation.
inline int go(int to) {
  APP_DESC* cur = app_cur();
  return cur && cur->switch_op ? cur->switch_op(to) : -1;
}
inline int back(int id) { return go(rec(id).parent); }

// A run-time string's text (English table and the current language), then on an object.
inline void text(uint32_t string, const char* s) {
  char16_t u[64];
  int i = 0;
  for (; s[i] && i < 63; ++i) u[i] = static_cast<unsigned char>(s[i]);
  u[i] = 0;
  AMP_gobj_set_str_text(0, string, u);
  if (user_pref.u8(PREF_LANGUAGE) != 0) AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), string, u);
}
inline void put(uint32_t obj, uint32_t string, const char* s) {
  text(string, s);
  AMP_gobj_set_str(obj, string);
}

inline int16_t s16(uint16_t off) { return static_cast<int16_t>(user_pref.u16(off)); }

}  // namespace mpopup
