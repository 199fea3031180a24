// The USB menu (application 1): the screen of a start on USB power, with the card reader, the
// charging screen and the car recorder to choose; after five idle seconds it leaves to the car
// recorder when the USB-in preference asks for it.
#pragma once
#include <cstdint>

struct usb_menu_state_t {
  uint8_t charging;
  uint8_t left_to_recorder;
  uint8_t recorder_chosen;
  uint8_t choice;  // 0 card reader, 1 charging screen, 2 car recorder
  int32_t idle_ticks;
  int32_t anim_ticks;
};
extern usb_menu_state_t usb_menu_state;

// on_message: 0 consumed, 1 handed back while the charging screen is shown.
int app_usb_menu(uint32_t msg, uint32_t p1, uint32_t p2);
int app_usb_menu_start();
int app_usb_menu_stop();
void exit_menu_mode(int32_t reason);
void usb_menu_charge_anim(int32_t reason);
int usb_menu_draw();
// Puts the USB menu's operations into its application record.
void app_usb_menu_install();
