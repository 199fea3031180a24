// The list pop-up of the menu as the keyboards' host: which window it opens, where each key goes,
// and the way back to the menu once the window has closed.
#include "apps/app_msel.h"

#include "appfw/amp_gfx.h"
#include "apps/app_dialog.h"
#include "apps/app_keywin.h"
#include "printk.h"
#include "vireo/app_main.h"
#include "vireo/app_switch.h"

msel_state_t msel_state;

namespace {

constexpr uint32_t KEY_UP = 0xFFFE0000, KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002,
                   KEY_R = 0xFFFE0003, KEY_DEL = 0xFFFE0010, KEY_SET = 0xFFFE0011;
// Application flags: a dialog of the pop-up is open; the menu's own dialog.
constexpr uint32_t MSEL_DIALOG = 0x3, MSEL_EDIT = 0x200, MENU_DIALOG = 0x800;

int no_list() { return 0; }
int no_list_key(uint32_t) { return -1; }
void no_list_stop() {}

APP_DESC& self() { return *app_table[APP_MSEL]; }

// One keyboard as the pop-up sees it.
struct hosted {
  int (*is_open)();
  void (*on_msg)(uint32_t);
  uint8_t* closed;
  const char* name;
};
const hosted PLATE{plate_window_is_open, plate_window_on_msg, &platewin_closed,
                   "plate_window_on_msg"};
const hosted SPEED{over_speed_window_is_open, over_speed_window_on_msg, &speedwin_closed,
                   "over_speed_window_on_msg"};

const hosted* open_window() {
  if (PLATE.is_open()) return &PLATE;
  if (SPEED.is_open()) return &SPEED;
  return nullptr;
}

int back_to_menu() {
  APP_DESC& a = self();
  return a.switch_op ? a.switch_op(a.parent) : -1;
}

int to_parent(uint32_t msg, uint32_t p1, uint32_t p2) {
  const APP_DESC& a = self();
  const APP_DESC* p = a.parent >= 0 && a.parent < APP_IDS ? app_table[a.parent] : nullptr;
  return p && p->on_message ? p->on_message(msg, p1, p2) : -1;
}

void beep() {
  if (app_hooks.beep) app_hooks.beep(2);
}

// The key to the open window; once the window has closed (confirmed, or cancelled by delete on
// an empty text or the close key) the pop-up has nothing left to show and goes back.
int to_window(const hosted& w, uint32_t msg) {
  w.on_msg(msg);
  if (msg == KEY_SET) printk("%s", w.name);
  if (*w.closed) {
    *w.closed = 0;
    back_to_menu();
  }
  return 0;
}

}  // namespace

msel_list_hooks_t msel_list_hooks = {no_list, no_list_key, no_list_stop};

int msel_start() {
  printk("msel_start");
  APP_DESC& a = self();
  a.gflags |= 0x2 | APP_STARTED;
  msel_state.active = 1;
  platewin_closed = speedwin_closed = 0;
  if (msel_state.plate_mode) {
    msel_state.plate_mode = 0;
    plate_window_start();
    return 0;
  }
  if (msel_state.over_speed_mode) {
    msel_state.over_speed_mode = 0;
    over_speed_window_start();
    return 0;
  }
  return msel_list_hooks.start();
}

int msel_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  APP_DESC& a = self();
  const APP_DESC* menu = a.parent >= 0 && a.parent < APP_IDS ? app_table[a.parent] : nullptr;
  if (((a.app_flags & MSEL_DIALOG) || (menu && (menu->app_flags & MENU_DIALOG))) &&
      gui_dialog_shown() &&
      gui_dialog_on_key(const_cast<gui_dialog_t*>(gui_dialog_shown()), msg) == 0)
    return 0;
  const hosted* w = open_window();
  switch (msg) {
    case KEY_L:
    case KEY_R:
    case KEY_UP:
    case KEY_DOWN:
    case KEY_DEL:
    case KEY_SET:
      beep();
      if (w) return to_window(*w, msg);
      if (msg == KEY_UP || msg == KEY_DOWN) return 0;
      return msel_list_hooks.on_key(msg) < 0 ? to_parent(msg, p1, p2) : 0;
    default:
      // The window's own close key too, then everything else goes to the menu.
      if (w && msg == 0xFFFE0026) return to_window(*w, msg);
      return to_parent(msg, p1, p2);
  }
}

int msel_stop() {
  APP_DESC& a = self();
  msel_state.mic_mode = 0;
  msel_state.active = 0;
  AMP_gobj_hide_all();
  gui_dialog_hide();
  a.app_flags &= ~MSEL_EDIT;
  msel_list_hooks.stop();
  AMP_gobj_show_layer(0);
  return AMP_gobj_update();
}

void app_msel_install() {
  msel_state = {};
  APP_DESC& a = self();
  a.on_message = msel_on_message;
  a.start = msel_start;
  a.stop = msel_stop;
}
