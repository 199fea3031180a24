// The menu's list pop-up (application 5), which also hosts the licence-plate and over-speed
// keyboards: the setup tab sets the plate or over-speed mode before opening it; the pop-up then
// shows that window instead of its list, feeds it the keys and goes back to the menu when the
// window has closed. The value list itself is the menu's (`msel_list_hooks`).
#pragma once
#include <cstdint>

inline constexpr int APP_MSEL = 5;

struct msel_state_t {
  uint8_t active;           // 1 while started
  uint8_t mic_mode;         // set by the setup tab before opening for Mic
  uint8_t plate_mode;       // set by the setup tab before opening for the plate item
  uint8_t over_speed_mode;  // ... for over speed
};
extern msel_state_t msel_state;

// The value list of the edited item: drawn at start, its keys, its clean-up at stop. Until the
// menu's list lands they show nothing and leave a key to the parent (-1).
struct msel_list_hooks_t {
  int (*start)();
  int (*on_key)(uint32_t msg);
  void (*stop)();
};
extern msel_list_hooks_t msel_list_hooks;

// Puts the pop-up's operations into its application record.
void app_msel_install();
int msel_start();
int msel_stop();
int msel_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
