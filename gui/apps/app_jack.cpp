/*
 * Runs a popup with three answers over a parent application: the down and up keys move the
 * highlight, and the set key stores the choice in sys_status.ext_dev_kind, sends the matching
 * message to the parent and switches back to it. Messages the popup has no use for go on to the
 * parent. app_jack_install hooks up the handlers, and app_jack refuses messages while APP_STARTED,
 * which app_jack_start sets, is clear.
 */
#include "apps/app_jack.h"

#include "appfw/amp_gfx.h"
#include "apps/app_zoom.h"
#include "printk.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"

jack_state_t jack_state;

namespace {

constexpr uint32_t G_RUN = 0x2;
constexpr uint32_t OBJ_FACE = 218;   // + answer
constexpr uint32_t OBJ_TEXT = 213;   // + answer
constexpr uint8_t ANSWERS = 3;
// What each answer tells the parent, and the use it stands for.
constexpr uint32_t ANSWER_MSG[ANSWERS] = {0x00120000, 0x00120012, 0x0012000E};

APP_DESC& me() { return *app_table[APP_JACK]; }

// The old answer is restored before the new one is coloured, so that when both are the same, as on
// a reopening, it ends up highlighted.
void draw() {
  AMP_gobj_set_color(OBJ_FACE + jack_state.drawn, 0x16, 0x1F);
  AMP_gobj_set_color(OBJ_TEXT + jack_state.drawn, 0xFF, 0xFF);
  AMP_gobj_set_color(OBJ_FACE + jack_state.selected, 0x24, 0x2F);
  AMP_gobj_set_color(OBJ_TEXT + jack_state.selected, 0x24, 0x24);
  jack_state.drawn = jack_state.selected;
  AMP_gobj_update();
}

// Returns 0 when the parent id is out of range or is this popup itself, which would otherwise call
// itself without end.
int to_parent(uint32_t msg, uint32_t p1, uint32_t p2) {
  APP_DESC& a = me();
  APP_DESC* parent = a.parent >= 0 && a.parent < APP_IDS ? app_table[a.parent] : nullptr;
  return parent && parent != &a ? parent->on_message(msg, p1, p2) : 0;
}

int close_popup() { return app_switch(me().parent); }

}  // namespace

int app_jack(uint32_t msg, uint32_t p1, uint32_t p2) {
  APP_DESC& a = me();
  if (!(a.gflags & APP_STARTED)) {
    printk("JACK handles message for other application!");
    return -1;
  }
  switch (msg) {
    case 0xFFFE0002:
      app_beep(2);
      jack_state.selected = static_cast<uint8_t>((jack_state.selected + 1) % ANSWERS);
      draw();
      return 0;
    case 0xFFFE0003:
      app_beep(2);
      // Adding ANSWERS - 1 steps back without going below zero: from 0, (0 + 2) % 3 gives 2.
      jack_state.selected = static_cast<uint8_t>((jack_state.selected + ANSWERS - 1) % ANSWERS);
      draw();
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
    case 0xFFFE000C:
    case 0xFFFE000D:
    case 0xFFFE000E:
    case 0xFFFE0010: return 0;
    case 0xFFFE0011: {
      app_beep(2);
      // The answer acts only once the card's scan is over.
      if (sys_status.boot_stage <= 1) return 0;
      const uint8_t n = jack_state.selected;
      sys_status.ext_dev_kind = static_cast<uint8_t>(n + 1);
      to_parent(ANSWER_MSG[n], 0, 0);
      // If the parent's handling has already stopped the popup, APP_READY is clear and no second
      // switch is made.
      if (a.gflags & APP_READY) close_popup();
      return 0;
    }
    case 0x00120011: return close_popup();
    default: return to_parent(msg, p1, p2);
  }
}

int app_jack_start() {
  APP_DESC& a = me();
  a.gflags |= G_RUN | APP_STARTED;
  for (uint32_t id = 205; id <= 208; ++id) AMP_gobj_show(id);
  for (uint32_t id = 213; id <= 220; ++id) AMP_gobj_show(id);
  draw();
  a.gflags |= APP_READY;
  rec_zoom_keys_lock();
  return 0;
}

int app_jack_stop() {
  AMP_gobj_hide_all();
  AMP_gobj_update();
  me().gflags &= ~APP_READY;
  rec_zoom_keys_unlock();
  return 0;
}

void app_jack_install() {
  jack_state = {};
  APP_DESC& a = me();
  a.on_message = app_jack;
  a.start = app_jack_start;
  a.stop = app_jack_stop;
}
