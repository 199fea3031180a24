/*
 * Shows a three-way menu: hand the drives to a PC, stay and charge, or go to the car recorder.
 * Keys move usb_menu_state.choice and the set key carries it out, while a 1 Hz timer can open the
 * recorder if no key comes. Charging stays inside this application: the charging flag makes
 * usb_menu_draw hide the menu, and a 4 Hz timer draws the battery until a GPIO reports that
 * charging is done. app_usb_menu_install must run first, as it clears the shared state and fills
 * the table entry.
 */
#include "apps/app_usb_menu.h"

#include "appfw/amp_gfx.h"
#include "apps/app_status.h"
#include "gpio.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace {

// Messages the menu takes.
constexpr uint32_t KEY_L = 0xFFFE0002;
constexpr uint32_t KEY_R = 0xFFFE0003;
constexpr uint32_t KEY_SET = 0xFFFE0011;
constexpr uint32_t MSG_READY = 7;

// GUI objects: the frame, the highlights of the three choices, the charging battery and texts.
constexpr uint32_t OBJ_FRAME = 0x17F;      // 0x17F to 0x181
constexpr uint32_t OBJ_HIGHLIGHT = 0x182;  // + choice
constexpr uint32_t OBJ_BATTERY = 0x185;
constexpr uint32_t OBJ_CHARGING_TEXT = 0x186;
constexpr uint32_t OBJ_CHARGED_TEXT = 0x187;
constexpr uint32_t BMP_BATTERY = 0x5D;  // 0x5D to 0x60; 0x60 full
constexpr uint32_t BMP_FULL = 0x60;

constexpr uint32_t GPIO_CHARGE_DONE = 36;
constexpr int IDLE_SECONDS = 5;
constexpr uint8_t CHOICES = 3;

APP_DESC& self() { return *app_table[APP_USB_MENU]; }

void idle_timeout_remove() { app_timer_unregister(TIMER_1HZ, exit_menu_mode); }

// The frame objects and the three highlights have consecutive ids, so one run from 0x17F to 0x184
// covers them all and stops just short of the battery at 0x185.
void hide_menu() {
  for (uint32_t id = OBJ_FRAME; id < OBJ_HIGHLIGHT + CHOICES; ++id) AMP_gobj_hide(id);
}

int on_key(uint32_t msg) {
  usb_menu_state_t& s = usb_menu_state;
  app_hooks.beep(2);
  // The charging screen hands the keys back to the loop.
  if (s.charging) return 1;
  // The first key ends the idle timeout for good: a user is choosing.
  idle_timeout_remove();
  switch (msg) {
    case KEY_L:
      s.choice = static_cast<uint8_t>((s.choice + 1) % CHOICES);
      usb_menu_draw();
      return 0;
    case KEY_R:
      // Adding CHOICES - 1 steps back without going negative: from 0 it gives 2 % 3 = 2, and from
      // 2 it gives 4 % 3 = 1.
      s.choice = static_cast<uint8_t>((s.choice + CHOICES - 1) % CHOICES);
      usb_menu_draw();
      return 0;
    default: break;
  }
  switch (s.choice) {
    case 0: app_switch(APP_MSC); break;
    case 1:
      // Set before usb_menu_draw, which then hides the menu instead of drawing it. The battery
      // appears with the first timer tick.
      s.charging = 1;
      app_timer_register(TIMER_4HZ, usb_menu_charge_anim);
      usb_menu_draw();
      break;
    default:
      s.recorder_chosen = 1;
      app_switch(APP_CAR_RECORDER);
      break;
  }
  return 0;
}

}  // namespace

usb_menu_state_t usb_menu_state;

int app_usb_menu(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = self();
  if (!(a.gflags & APP_STARTED)) {
    printk("USB menu handles message for other application!");
    return -1;
  }
  switch (msg) {
    case KEY_L:
    case KEY_R:
    case KEY_SET: return on_key(msg);
    case MSG_READY: a.gflags |= APP_READY; return 0;
    default: break;
  }
  if (msg >= 0x12000A && msg <= 0x12000F) {
    printk("20120719:case %x", msg);
    if (!(a.gflags & APP_READY))
      printk("[app_usb_menu] System is not ready. Jack event will be handled later");
    else printk("20120719:usb_menu.func(USB_MENU_TV_JACK_CHANGED, msg, 0)");
    return 0;
  }
  return usb_menu_state.charging ? 1 : 0;
}

int app_usb_menu_start() {
  usb_menu_state_t& s = usb_menu_state;
  s.idle_ticks = 0;
  s.left_to_recorder = 0;
  self().gflags |= 0x2 | APP_STARTED;
  app_hooks.beep(0);
  // start_flag is used up by one start: if set, it is cleared and the player set-up is skipped,
  // and the next start does the set-up.
  if (app_rec_status.start_flag) {
    app_rec_status.start_flag = 0;
  } else {
    printk("APP_MAIN");
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
  }
  AMP_display_set_mirror(user_pref.u8(PREF_MIRROR) ? 2 : 0);
  app_timer_register(TIMER_1HZ, exit_menu_mode);
  printk("20130129:app_usb_menu_start:app_timer_register(TIMER_1HZ, exit_menu_mode)");
  usb_menu_draw();
  // The panel gets power only when neither plug flag is set, and only after the menu has been
  // drawn.
  if (!sys_status.hdmi_plugin_flag && !sys_status.cs_plugin_flag) lcd_power_gpio_set(1);
  return 0;
}

int app_usb_menu_stop() {
  printk("20120608:app_usb_menu_stop");
  // Choice 0 leads to the card-reader screen, which uses the menu's own background 0x0C, so the
  // colour changes only for the other choices.
  if (usb_menu_state.choice != 0) AMP_gobj_set_bg_color(0x3C);
  hide_menu();
  AMP_gobj_hide_all();
  AMP_gobj_update();
  idle_timeout_remove();
  return 0;
}

void exit_menu_mode(int32_t reason) {
  usb_menu_state_t& s = usb_menu_state;
  if (reason == APP_TIMER_REMOVED) {
    s.idle_ticks = 0;
    return;
  }
  ++s.idle_ticks;
  printk("20130129:exit_menu_mode:count = %d", static_cast<int>(s.idle_ticks));
  if (s.idle_ticks < IDLE_SECONDS) return;
  s.idle_ticks = 0;
  idle_timeout_remove();
  printk("20130129:exit_menu_mode:count == 5");
  // With any other preference value the menu simply stays; the timer is already gone, so it will
  // not ask again.
  if (user_pref.u8(PREF_USB_IN) != 1) return;
  printk("20130129:exit_menu_mode:if(app_pref_user->usb_in == 1)");
  s.left_to_recorder = 1;
  s.recorder_chosen = 1;
  // Set here because choice may still be 0 after an idle wait, and app_usb_menu_stop would then
  // leave the menu's colour in place.
  AMP_gobj_set_bg_color(0x3C);
  app_switch(APP_CAR_RECORDER);
}

void usb_menu_charge_anim(int32_t reason) {
  usb_menu_state_t& s = usb_menu_state;
  if (reason == APP_TIMER_REMOVED) {
    s.anim_ticks = 0;
    return;
  }
  ++s.anim_ticks;
  // Each picture lasts about three ticks: ticks 1 and 2 show 0x5D, 3 to 5 show 0x5E, 6 to 8 show
  // 0x5F, and tick 9 shows 0x60 and restarts the count. One round takes nine ticks, or 2.25
  // seconds.
  const int32_t frame = s.anim_ticks / 3;
  if (frame <= 3) AMP_gobj_set_bmp(OBJ_BATTERY, BMP_BATTERY + static_cast<uint32_t>(frame));
  if (frame >= 3) s.anim_ticks = 0;
  gpio_config(GPIO_CHARGE_DONE, GPIO_FUNC_IN);
  uint16_t done = 0;
  gpio_get(GPIO_CHARGE_DONE, &done);
  // Once charging is done the full battery replaces the frame just set, and the timer removes
  // itself so that the picture stays.
  if (done) {
    AMP_gobj_set_bmp(OBJ_BATTERY, BMP_FULL);
    app_timer_unregister(TIMER_4HZ, usb_menu_charge_anim);
    if (s.charging) {
      AMP_gobj_show(OBJ_BATTERY);
      AMP_gobj_show(OBJ_CHARGED_TEXT);
      AMP_gobj_hide(OBJ_CHARGING_TEXT);
    }
  } else {
    AMP_gobj_show(OBJ_BATTERY);
    AMP_gobj_show(OBJ_CHARGING_TEXT);
  }
  AMP_gobj_update();
}

// Returns 1 when the charging screen has replaced the menu and 0 when the menu was drawn. All
// highlights are hidden before one is shown, so the old choice never stays lit.
int usb_menu_draw() {
  if (usb_menu_state.charging) {
    hide_menu();
    AMP_gobj_update();
    return 1;
  }
  AMP_gobj_set_bg_color(0x0C);
  for (uint32_t c = 0; c < CHOICES; ++c) AMP_gobj_hide(OBJ_HIGHLIGHT + c);
  AMP_gobj_show(OBJ_HIGHLIGHT + usb_menu_state.choice);
  for (uint32_t id = OBJ_FRAME; id < OBJ_HIGHLIGHT; ++id) AMP_gobj_show(id);
  AMP_gobj_update();
  return 0;
}

void app_usb_menu_install() {
  usb_menu_state = {};
  APP_DESC& a = self();
  a.on_message = app_usb_menu;
  a.start = app_usb_menu_start;
  a.stop = app_usb_menu_stop;
}
