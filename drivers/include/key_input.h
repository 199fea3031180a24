// The keys, the jacks and the USB cable as input events. Ten keys: the power key on GPIO 38 and
// nine read as voltage windows on ADC channels 0 and 2. A cyclic scanner samples them every 30 ms,
// debounces them and hands press and release events to the button task, which calls one
// callback; the application installs the key hook, which turns events into HMI words. The same
// scanner watches the AV jack (GPIO 41) and the USB/power detect pin (GPIO 53); a second cyclic
// handler polls the USB cable's supply every 300 ms.
#pragma once
#include <cstdint>

#include "hmi.h"
#include "kernel.h"

// ---- key codes (the detail of the HMI key words) ----
inline constexpr uint32_t KEY_UP = 0x00, KEY_DOWN = 0x01, KEY_L = 0x02, KEY_R = 0x03,
                          KEY_PWR = 0x0A, KEY_REC = 0x0C, KEY_MODE = 0x0F, KEY_DEL = 0x10,
                          KEY_SET = 0x11, KEY_PLY = 0x1C;
inline constexpr unsigned KEY_ROWS = 10;
inline constexpr uint32_t KEY_SCAN_MS = 30;
inline constexpr uint32_t USB_CABLE_POLL_MS = 300;
inline constexpr uint32_t GPIO_POWER_KEY = 38, GPIO_GSENSOR_RESET = 40, GPIO_AV_JACK = 41,
                          GPIO_USB_DETECT = 53;

// ---- the button task ----

// Button events: 0 press, 1 release, 2 press without the repetition filter.
inline constexpr uint32_t BUTTON_PRESS = 0, BUTTON_RELEASE = 1, BUTTON_PRESS_ONCE = 2;
inline constexpr uint32_t BUTTON_KEYS = 54, BUTTON_EVENTS = 3;
inline constexpr unsigned BUTTON_QUEUE_WORDS = 32;
inline constexpr PRI BUTTON_TASK_PRI = 101;
inline constexpr size_t BUTTON_TASK_STACK = 1280;
constexpr uint32_t button_word(uint32_t key, uint32_t event) {
  return key << 16 | 0x1000 | (event & 0xFFF);
}
using button_handler = void (*)(uint32_t key, uint32_t event);

void button_init();
void button_task(VP_INT exinf);
// One callback slot: a second registration while it is taken is ignored.
void button_register_handler(button_handler h);
void button_unregister_handler(button_handler h);
// Posts an event with the forced send (the oldest word is lost when the queue is full): from a
// task, and from handler context.
void button_snd_event(uint32_t key, uint32_t event);
void button_isnd_event(uint32_t key, uint32_t event);
// A held key's last word is dispatched again every `ms` until its release; 0 switches it off.
void button_set_repeat(uint32_t ms);
ID button_task_id();

// ---- the key hook: button events into HMI words ----

void hmi_key_hook(uint32_t key, uint32_t event);
void hmi_key_hook_init();
void hmi_key_hook_enable();
void hmi_key_hook_disable();
// A second press of the same key (codes 0..9) within `ms` of the last accepted one is dropped.
void hmi_key_set_interval(uint32_t ms);

// ---- the scanner ----

// The board's user-interface start: ADC sampler, input pins, G-sensor, key scanner.
void hmi_input_start();
void hmi_key_scan(VP_INT exinf);
void disable_button();
void enable_button();
// Direction-key remaps (on 0 or 1); each acts only when `on` differs from its own state.
void hmi_key_swap_dirs(uint32_t on);
void hmi_key_swap_dirs_alt(uint32_t on);
void hmi_key_rotate(uint32_t on);
void hmi_key_rotate_back(uint32_t on);
// A row of the key table: its key code and name (tests and the shell).
uint32_t hmi_key_code(unsigned row);
const char* hmi_key_name(unsigned row);
// Key events the scanner reported; the operation that takes one back (down to 0).
uint32_t hmi_key_event_count();
void hmi_key_event_count_dec();

// ---- the USB cable ----

// Creates the cable poll (once the USB driver holds its sender table), then sets the device
// controller up.
void usb_hmi_init();
uint32_t usb_cable_get_state();
// The poll's cyclic handler id; 0 before usb_hmi_init.
ID usb_cable_poll_get_id();
void usb_cable_poll(VP_INT exinf);
// Whether the USB cable's supply is present (bit 0 of the interrupt controller's +0x08).
int usb_supply_present();

// The input layer's calls into modules built above the drivers: each fills its entries when
// it starts; an empty entry stands for a module not in the build (the supply tests then read the
// interrupt controller's bit themselves, and the other calls do nothing).
struct HMI_INPUT_LINKS {
  void (*gsensor_init)();
  // The middleware's cable test (1 when the USB supply is present).
  int (*check_usb_cable)();
  // The USB device controller's driver: the supply test, the detach on removal, the operation
  // after an insertion, the endpoint set-up and the reset.
  int (*vbus_detect)();
  void (*ctrl_detach)();
  void (*ctrl_attached)();
  void (*init_endpoints)();
  void (*reset)();
  // The USB event sender table the USB start hands to the device controller's driver.
  const usb_hmi_sender* senders;
};
extern HMI_INPUT_LINKS hmi_input_links;
