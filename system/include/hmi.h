// The HMI message service: every input event reaches the application as one 32-bit word in one
// data queue; the eight timer slots whose cyclic handlers post their tick word into it; the
// fixed-word senders the USB device controller calls.
#pragma once
#include <array>
#include <cstdint>

#include "kernel.h"

// A message word: the class in the upper 16 bits, the detail in the lower 16.
using HMI_MSG = uint32_t;
constexpr uint32_t hmsg_class(HMI_MSG m) { return m >> 16; }
constexpr uint32_t hmsg_detail(HMI_MSG m) { return m & 0xFFFF; }

inline constexpr uint32_t HMI_QUEUE_SIZE = 128;
inline constexpr uint32_t HMI_TIMER_SLOTS = 8;

// ---- the message codes ----

// 0x0000: middleware state.
inline constexpr HMI_MSG HMSG_NEW_MW_STATE_PREVIEW = 0x00000001;
inline constexpr HMI_MSG HMSG_NEW_MW_STATE_FLOCK = 0x00000003;
inline constexpr HMI_MSG HMSG_NEW_MW_STATE_MULTI = 0x00000008;
inline constexpr HMI_MSG HMSG_NEW_MW_STATE_FILE_FLUSH = 0x00000012;

// 0x0001: card events of the card manager's slots.
inline constexpr uint32_t HMSG_CLASS_CARD = 0x0001;
constexpr HMI_MSG hmsg_card(uint32_t slot, uint32_t event) {
  return 0x00010000 + (slot << 8) + event;
}
inline constexpr uint32_t HMSG_CARD_PRESENT = 0x01;
inline constexpr uint32_t HMSG_CARD_REMOVED = 0x02;
inline constexpr uint32_t HMSG_CARD_SUSPENDED = 0x03;
inline constexpr uint32_t HMSG_CARD_RESUMED = 0x04;
inline constexpr uint32_t HMSG_CARD_NAND_UNUSABLE = 0x06;
inline constexpr HMI_MSG HMSG_SD_INSERT = 0x00010301;
inline constexpr HMI_MSG HMSG_SD_REMOVE = 0x00010302;
inline constexpr HMI_MSG HMSG_CALIB_FILE_PRESENT = 0x00010005;

// 0x0003: the USB cable and the simple bulk class.
inline constexpr HMI_MSG HMSG_USB_DETECT_REMOVE = 0x00030000;
inline constexpr HMI_MSG HMSG_USB_DETECT_CONNECT = 0x00030001;
inline constexpr HMI_MSG HMSG_USB_SIMPLE_DONE = 0x00030002;
inline constexpr HMI_MSG HMSG_USB_SENDER_0 = 0x00030003;
inline constexpr HMI_MSG HMSG_USB_SENDER_1 = 0x00030004;

// 0x0004: the SET key emulated by a USB vendor command.
inline constexpr HMI_MSG HMSG_USB_EMULATE_SET_KEY = 0x00040002;

// 0x0009: the USB device.
inline constexpr HMI_MSG HMSG_USB_ENUM_HIGH_SPEED = 0x00092000;
inline constexpr HMI_MSG HMSG_USB_ENUM_FULL_SPEED = 0x00092001;
inline constexpr HMI_MSG HMSG_USB_CLASS_STARTED = 0x00092002;
inline constexpr HMI_MSG HMSG_USB_CLASS_TERMINATED = 0x00092003;
inline constexpr HMI_MSG HMSG_USB_DEV_STATUS_BIT3 = 0x00092004;
inline constexpr HMI_MSG HMSG_USB_DEV_STATUS_BIT0 = 0x00092005;

// 0x000A: ticks of the timer slots.
inline constexpr uint32_t HMSG_CLASS_TIMER = 0x000A;
constexpr HMI_MSG hmsg_timer(uint32_t slot) { return 0x000A0000 + slot; }

// 0x0012: plugs.
inline constexpr HMI_MSG HMSG_PLUG_FLAG1_SET = 0x00120000;
inline constexpr HMI_MSG HMSG_PLUG_FLAG1_CLR = 0x00120001;
inline constexpr HMI_MSG HMSG_POWER_SOURCE_0 = 0x00120004;
inline constexpr HMI_MSG HMSG_POWER_SOURCE_1 = 0x00120005;
inline constexpr HMI_MSG HMSG_HDMI_PLUGGED = 0x0012000A;
inline constexpr HMI_MSG HMSG_HDMI_UNPLUGGED = 0x0012000B;
inline constexpr HMI_MSG HMSG_PLUG_FLAG4_SET = 0x0012000C;
inline constexpr HMI_MSG HMSG_PLUG_FLAG4_CLR = 0x0012000D;
inline constexpr HMI_MSG HMSG_AV_JACK_IN_SET = 0x0012000E;
inline constexpr HMI_MSG HMSG_AV_JACK_OUT = 0x0012000F;
inline constexpr HMI_MSG HMSG_PLUG_FLAG2_SET = 0x00120010;
inline constexpr HMI_MSG HMSG_PLUG_FLAG2_CLR = 0x00120011;
inline constexpr HMI_MSG HMSG_PLUG_FLAG3_SET = 0x00120012;
inline constexpr HMI_MSG HMSG_PLUG_FLAG3_CLR = 0x00120013;
inline constexpr HMI_MSG HMSG_MULTI_IN_SET = 0x00120014;

// 0x4003: photo capture and recorder events.
inline constexpr HMI_MSG HMSG_REC_MEDIA_EVENT = 0x40030003;
inline constexpr HMI_MSG HMSG_PHOTO_CAPTURE_START = 0x40030004;
inline constexpr HMI_MSG HMSG_PHOTO_CAPTURE_COMPLETE = 0x40030005;
inline constexpr HMI_MSG HMSG_PHOTO_QUICKVIEW_START = 0x40030006;
inline constexpr HMI_MSG HMSG_PHOTO_QUICKVIEW_COMPLETE = 0x40030007;

// 0x4004: thumbnails.
inline constexpr HMI_MSG HMSG_THUMB_OPEN_COMPLETE = 0x40040006;
inline constexpr HMI_MSG HMSG_THUMB_OPEN_COMPLETE2 = 0x40040007;

// 0x4005: a firmware update file on the card.
inline constexpr HMI_MSG HMSG_FW_UPDATE_FOUND = 0x40050003;

// 0x4006: file management and storage.
inline constexpr HMI_MSG HMSG_ASYNC_OPR_FINISH = 0x40060000;
inline constexpr HMI_MSG HMSG_STORAGE_RUNOUT = 0x40060003;
inline constexpr HMI_MSG HMSG_MEMORY_RUNOUT = 0x40060004;
inline constexpr HMI_MSG HMSG_ABNORMAL_TERMINATION = 0x4006000B;
inline constexpr HMI_MSG HMSG_STORAGE_IO_ERROR = 0x4006000C;
inline constexpr HMI_MSG HMSG_STORAGE_IDLE = 0x4006000E;
inline constexpr HMI_MSG HMSG_CARD_INSERT_TASK_DONE = 0x40060012;
inline constexpr HMI_MSG HMSG_MOVIE_NEXT_FILE = 0x40060013;
inline constexpr HMI_MSG HMSG_MOVIE_NEXT_FILE_2 = 0x40060014;
inline constexpr HMI_MSG HMSG_IMAGE_MEDIA_EVENT = 0x40060015;
inline constexpr HMI_MSG HMSG_MOVIE_NEXT_FILE_3 = 0x40060017;

// 0x4008: image pipeline.
inline constexpr HMI_MSG HMSG_ZOOM_MOVE_END = 0x40080006;
inline constexpr HMI_MSG HMSG_PHOTO_EXPOSURE_START = 0x40080009;

// 0x4009: an unsaved movie was deleted.
inline constexpr HMI_MSG HMSG_UNSAVED_MOVIE_DELETED = 0x40090001;

// 0xBm00: errors of middleware module m.
constexpr HMI_MSG hmsg_mw_error(uint32_t module, uint32_t code) {
  return 0xB0004000 | (module << 24) | code;
}

// 0xF002: the application framework's deferred work.
inline constexpr HMI_MSG HMSG_APP_SWITCH = 0xF0020001;
inline constexpr HMI_MSG HMSG_CARD_INSERT_FOLLOW_UP = 0xF0020003;

// 0xF100: a web-camera or audio control changed by the USB host.
constexpr HMI_MSG hmsg_usb_control(uint32_t control) { return 0xF1000000 + control; }

// 0xFFFE: keys; a press is 0xFFFE0000 + key, a release 0xFFFEA000 + key.
constexpr HMI_MSG hmsg_key_press(uint32_t key) { return 0xFFFE0000 + key; }
constexpr HMI_MSG hmsg_key_release(uint32_t key) { return 0xFFFEA000 + key; }
inline constexpr HMI_MSG HMSG_USER_DOWN_BUTTON = 0xFFFE0002;
inline constexpr HMI_MSG HMSG_USER_UP_BUTTON = 0xFFFE0003;
inline constexpr HMI_MSG HMSG_USER_ZOOM_8 = 0xFFFE0008;
inline constexpr HMI_MSG HMSG_USER_ZOOM_9 = 0xFFFE0009;
inline constexpr HMI_MSG HMSG_USER_POWER_BUTTON = 0xFFFE000A;
inline constexpr HMI_MSG HMSG_USER_RECORD_BUTTON = 0xFFFE000C;
inline constexpr HMI_MSG HMSG_USER_SNAP1_BUTTON = 0xFFFE000D;
inline constexpr HMI_MSG HMSG_USER_SNAP2_BUTTON = 0xFFFE000E;
inline constexpr HMI_MSG HMSG_USER_DEL_BUTTON = 0xFFFE0010;
inline constexpr HMI_MSG HMSG_USER_SET_BUTTON = 0xFFFE0011;
inline constexpr HMI_MSG HMSG_USER_DISPLAY_BUTTON = 0xFFFE001C;
inline constexpr HMI_MSG HMSG_MOTION_DETECTED = 0xFFFE0045;
inline constexpr HMI_MSG HMSG_APP_REPOST = 0xFFFE0046;
inline constexpr HMI_MSG HMSG_USER_SHAKE_BUTTON = 0xFFFE0067;
inline constexpr HMI_MSG HMSG_USER_DOWN_BUTTON_CLR = 0xFFFEA002;
inline constexpr HMI_MSG HMSG_USER_UP_BUTTON_CLR = 0xFFFEA003;
// Test and mode commands 0xFFFEFF01 to 0xFFFEFF0C.
constexpr HMI_MSG hmsg_test(uint32_t n) { return 0xFFFEFF00 + n; }
inline constexpr HMI_MSG HMSG_TEST_3A_TUNING = 0xFFFEFF02;

// ---- the service ----

// Clears the slots, creates the guard semaphore and the queue (from the system-service set-up).
void hmi_init();
// Posts one word with the forced send, in the form the calling context needs; never waits.
ER hmi_snd_msg(HMI_MSG msg);
ER hmi_rcv_msg(HMI_MSG* msg);
ER hmi_trcv_msg(HMI_MSG* msg, TMO tmout);
// Timer slots 0 to 7: a cyclic handler posting 0x000A0000 + slot every period (the first tick
// one period after the start). 0, or -1 for a bad slot or a failed creation.
int hmi_start_timer(uint32_t slot, uint32_t period_ms);
// A second argument that some callers pass is ignored.
int hmi_stop_timer(uint32_t slot, uint32_t unused = 0);
// The queue's id (tests and diagnostics).
ID hmi_queue_id();
void hmi_version_get(const char** build, uint32_t* date, uint32_t* rev);

// The USB event senders, in the order the USB device controller's driver calls them; entry 11
// posts nothing.
using usb_hmi_sender = void (*)();
inline constexpr unsigned USB_HMI_SENDERS = 12;
extern const std::array<usb_hmi_sender, USB_HMI_SENDERS> usb_hmi_senders;
// Calls one entry; an entry past the table does nothing.
void usb_hmi_send(unsigned entry);
