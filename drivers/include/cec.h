// Consumer Electronics Control on the HDMI cable: the transmitter's CEC controller and a small
// recording device on top of it that claims a logical address when a sink is plugged in, reports
// the physical address from the sink's EDID, answers a TV's standard queries and sends the
// one-touch play, standby, recording and deck messages. The HDMI transmitter starts it through
// `hdmi_cec` (hdmi.h).
#pragma once
#include <cstdint>

#include "arch/memmap.h"

inline constexpr unsigned CEC_FRAME_MAX = 16;
inline constexpr unsigned CEC_CALLBACKS = 4;
inline constexpr uint8_t CEC_UNREGISTERED = 0xF, CEC_BROADCAST = 0xF;
inline constexpr uint16_t CEC_PHYS_UNKNOWN = 0xFFFF;

// A frame as the controller carries it: header (initiator << 4 | destination), opcode, operands.
struct cec_msg {
  uint8_t len;
  uint8_t data[CEC_FRAME_MAX];
};

// One entry of the message table.
struct cec_msg_desc {
  uint8_t opcode;
  uint8_t operands;
  char name[24];
  uint8_t reserved;
  uint8_t addressing;   // 1 directed only, 2 broadcast only, 3 either
  uint8_t answer_kind;  // 0 none, 1 an answer with `answer` is expected, 2 routing/vendor/OSD text
  uint8_t answer;
};
static_assert(sizeof(cec_msg_desc) == 30);
inline constexpr unsigned CEC_MESSAGES = 40;
const cec_msg_desc* cec_msg_lookup(uint8_t opcode);

// Opcodes.
enum : uint8_t {
  CEC_FEATURE_ABORT = 0x00,
  CEC_IMAGE_VIEW_ON = 0x04,
  CEC_TUNER_STEP_INCREMENT = 0x05,
  CEC_TUNER_STEP_DECREMENT = 0x06,
  CEC_TUNER_DEVICE_STATUS = 0x07,
  CEC_GIVE_TUNER_DEVICE_STATUS = 0x08,
  CEC_RECORD_ON = 0x09,
  CEC_RECORD_STATUS = 0x0A,
  CEC_RECORD_OFF = 0x0B,
  CEC_DECK_STATUS = 0x1B,
  CEC_GIVE_DECK_STATUS = 0x1A,
  CEC_SET_MENU_LANGUAGE = 0x32,
  CEC_STANDBY = 0x36,
  CEC_PLAY = 0x41,
  CEC_DECK_CONTROL = 0x42,
  CEC_GIVE_OSD_NAME = 0x46,
  CEC_SET_OSD_NAME = 0x47,
  CEC_ACTIVE_SOURCE = 0x82,
  CEC_GIVE_PHYS_ADDR = 0x83,
  CEC_REPORT_PHYS_ADDR = 0x84,
  CEC_REQUEST_ACTIVE_SOURCE = 0x85,
  CEC_DEVICE_VENDOR_ID = 0x87,
  CEC_VENDOR_COMMAND = 0x89,
  CEC_VENDOR_REMOTE_BUTTON_DOWN = 0x8A,
  CEC_VENDOR_REMOTE_BUTTON_UP = 0x8B,
  CEC_GIVE_DEVICE_VENDOR_ID = 0x8C,
  CEC_MENU_REQUEST = 0x8D,
  CEC_MENU_STATUS = 0x8E,
  CEC_GIVE_POWER_STATUS = 0x8F,
  CEC_REPORT_POWER_STATUS = 0x90,
  CEC_ABORT = 0xFF,
};

// Status byte.
enum : uint8_t {
  CEC_POWER_MASK = 0x3,
  CEC_POWER_OFF = 0,
  CEC_POWER_STANDBY = 1,
  CEC_POWER_ON = 2,
  CEC_RECORDING = 0x4,
  CEC_DECK_ACTIVE = 0x8,
  CEC_MENU_ACTIVE = 0x10,
};

using cec_callback = void (*)(const cec_msg* msg);

// The descriptor the HDMI device holds, operations in order.
struct cec_dev {
  char name[16];
  int (*init)();
  int (*deinit)();
  int (*send)(cec_msg* msg);
  int (*receive)(cec_msg* out);
  int (*attach)(cec_callback fn);
  int (*detach)(cec_callback fn);
  void (*plug)(uint32_t plugged);
};
const cec_dev* cec_get_dev();

// receive: 0 a message was taken; -4 not for this device, -1 a poll (under 2 bytes), -2 an
// opcode outside the table, -3 too few operands, -5 broadcast/directed against the table, -6
// nothing waiting.
int cec_init();
int cec_deinit();
int cec_send(cec_msg* msg);
int cec_receive(cec_msg* out);
int cec_attach_callback(cec_callback fn);
int cec_detach_callback(cec_callback fn);
void cec_send_edid_ready();
void cec_wait_edid_ready();
void cec_status_print();

// What the device holds now.
uint8_t cec_logical_addr();
uint16_t cec_phys_addr();
uint8_t cec_status();
uint8_t cec_deck_info();

// Message senders (direction 1) and handlers of a received one (direction 0): 0 or -1.
int cec_msg_active_source(int dir, const cec_msg* in);
int cec_msg_image_view_on(int dir, const cec_msg* in);
int cec_msg_standby(int dir, const cec_msg* in);
int cec_msg_record_on(int dir, const cec_msg* in);
int cec_msg_record_off(int dir, const cec_msg* in);
int cec_msg_report_phys_addr(int dir, const cec_msg* in);
int cec_msg_power_status(int dir, const cec_msg* in);
int cec_msg_deck_control(int dir, const cec_msg* in);
int cec_msg_deck_status(int dir, const cec_msg* in);
int cec_msg_give_deck_status(int dir, const cec_msg* in);
int cec_msg_play(int dir, const cec_msg* in);
int cec_msg_set_osd_name(int dir, const cec_msg* in);
int cec_msg_set_menu_language(int dir, const cec_msg* in);
int cec_msg_feature_abort(int dir, const cec_msg* in);
int cec_msg_menu_request(int dir, const cec_msg* in);
int cec_msg_menu_status(int dir, const cec_msg* in);
int cec_msg_give_tuner_status(int dir, const cec_msg* in);
int cec_msg_tuner_status(int dir, const cec_msg* in);
int cec_msg_tuner_step_decrement(int dir, const cec_msg* in);
int cec_msg_tuner_step_increment(int dir, const cec_msg* in);
int cec_msg_vendor_id(int dir, const cec_msg* in);
int cec_msg_give_vendor_id(int dir, const cec_msg* in);
int cec_msg_vendor_command(int dir, const cec_msg* in);
int cec_msg_vendor_button_down(int dir, const cec_msg* in);
int cec_msg_vendor_button_up(int dir, const cec_msg* in);
// The shell's test menu: shows the choices, then sends the one chosen by number (0 only shows
// them); -1 for an unknown choice, a refusal or a failed send. Its lines go to `print` (each
// without its line end), or to the log without one.
using cec_print = void (*)(void* ctx, const char* line);
int cec_test_menu(int choice, cec_print print = nullptr, void* ctx = nullptr);
