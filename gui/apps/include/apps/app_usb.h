// The applications a PC meets on the USB cable: the still-image link, the card reader (which
// also tells a PC from a charger) and the tuning link; the plug handling and the return rule
// that they share with the web camera, the jack pop-up and the mode pages.
#pragma once
#include <cstdint>

struct APP_DESC;

// `usb_state` values (the status record's `usb_app_mode`; the jack's use is its `ext_dev_kind`,
// a plug message kept while an application is not ready its `pending_msg`).
inline constexpr uint8_t USB_STATE_NONE = 0;
inline constexpr uint8_t USB_STATE_CHARGER = 1;
inline constexpr uint8_t USB_STATE_RUNNING = 2;

// What the USB applications keep across their switches.
struct usb_apps_t {
  uint8_t charger_flag;  // cleared when the charger time-out fires
  uint8_t usb_busy;      // cleared when the cable is pulled
  uint8_t usb_msg7;
  uint8_t ptp_all_dirs;  // the still-image link offers every DCF folder, not the current one
  int32_t return_app;         // where the start mode 3 returns to
  int32_t msg_count;          // msc_msg_handler's count
  int32_t charger_count;      // msc_charger_detection_handler's count
};
extern usb_apps_t usb_apps;

// Application timer 4's counts (100 ms each): the charger suspicion and its time-out.
inline constexpr int32_t MSC_MSG_COUNT = 15;
inline constexpr int32_t MSC_CHARGER_COUNT = 200;

// The plug messages 0x00120000 to 0x00120014 for `a`: kept in `pending_plug_msg` while `a` is
// not ready (0x00120010, 0x00120011 and 0x00120014 are then dropped). 0.
int app_usb_plug(APP_DESC& a, uint32_t msg);
// The display windows of the HD outputs taken away while a PC's screen shows (false), or back at
// their 1920 x 960 (true).
void app_usb_windows(bool on);
// Whether `msg` is one of the plug messages.
bool app_usb_is_plug_msg(uint32_t msg);
// The card-insert and card-remove messages; true when `msg` was one.
bool app_usb_card_msg(uint32_t msg);
// Where the cable pulled leads: `msc` selects the card reader's own branch. 0.
int app_usb_return(bool msc);
// Whether the internal drive of `sectors` of `sector_size` bytes is offered to the PC.
bool app_msc_offers_internal(uint32_t sectors, uint32_t sector_size);

void msc_msg_handler(int32_t reason);
void msc_charger_detection_handler(int32_t reason);

int app_usb_image(uint32_t msg, uint32_t p1, uint32_t p2);
int app_usb_image_start();
int app_usb_image_stop();
int app_msc(uint32_t msg, uint32_t p1, uint32_t p2);
int app_msc_start();
int app_msc_stop();
int app_aaa(uint32_t msg, uint32_t p1, uint32_t p2);
int app_aaa_start();
int app_aaa_stop();

void app_usb_install();
