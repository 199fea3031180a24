// The USB device stack's core: eight pipes (pipe n is controller endpoint index n; even pipes
// receive, odd pipes transmit), transfers queued on them and moved chunk by chunk by the driver
// task `udc_drv_tsk`, which takes interrupt events from a 1024-entry ring and requests of other
// tasks from a 32-entry queue; 1 ms software timers served by `UTMMalarmtsk` end transfers that
// take too long.
#pragma once
#include <cstdint>

#include "kernel.h"

inline constexpr unsigned USB_PIPES = 8;

// Result codes.
inline constexpr int32_t USB_ERR_PARAM = -4331, USB_ERR_RANGE = -4332, USB_ERR_PIPE = -4598,
                         USB_ERR_DETACHED = -13142, USB_ERR_IDLE = -8407, USB_ERR_BUSY = -8408,
                         USB_ERR_OS = -10437, USB_ERR_CONTEXT = -2201, USB_ERR_NO_WAKEUP = -2204;

// Transfer status values.
inline constexpr uint8_t USB_XFER_DONE = 1, USB_XFER_SHORT = 4, USB_XFER_DETACHED = 8,
                         USB_XFER_RESET = 0x10, USB_XFER_ABORTED = 0x20, USB_XFER_TIMEOUT = 0x40;

// Options.
inline constexpr uint16_t USB_OPT_TIMEOUT = 1u << 2, USB_OPT_ZLP = 1u << 3;

// One transfer, as a class driver fills it (zeroed first).
struct USB_TRANSFER_REQ {
  uint8_t pipe;
  void* buffer;
  uint32_t length;
  int16_t flag_id;    // completion flag, 0 for none (the waiting calls write it)
  uint32_t flag_ptn;  // pattern set on it at the end
  uint8_t* status;    // transfer status out (may be null)
  uint32_t* actual;   // bytes moved out (may be null)
  uint16_t options;
  uint32_t timeout_ms;  // with USB_OPT_TIMEOUT; 0 keeps the pipe timer's period
};

// The argument is a number, or the address of the SETUP packet for the request slots.
using usb_event_handler = void (*)(uintptr_t arg);
inline constexpr unsigned USB_EVENT_SLOTS = 18;

// The descriptor set is the null-terminated pointer list a class hands over.
int32_t USBStackInit(const uint8_t* const* descriptors);
int32_t USBStackStart();
int32_t USBStackStop();
int32_t USBSend(USB_TRANSFER_REQ* req);
int32_t USBRecv(USB_TRANSFER_REQ* req);
int32_t USBSendWait(USB_TRANSFER_REQ* req);
int32_t USBRecvWait(USB_TRANSFER_REQ* req);
int32_t USBAbortPipe(uint32_t pipe);
int32_t USBSetPipeStall(uint32_t pipe, uint32_t on);
int32_t USBGetDeviceStatus(uint16_t* flags);
int32_t USBGetDeviceInfo(uint8_t info[5]);
int32_t USBRemoteWakeup();
int32_t USBSetEventHandler(uint32_t index, usb_event_handler fn);
const char* usb_stack_version();
// Registers the Microsoft OS descriptors (string 0xEE of 18 bytes, the compatible-ID and the
// extended-properties descriptors), kept by pointer until usb_dev_shutdown; -1 for a string
// length other than 18.
int32_t USBSetMsOsDescriptors(const uint8_t* str, uint16_t str_len, const uint8_t* compat,
                              uint16_t compat_len, const uint8_t* props, uint16_t props_len);
// Copies a class-specific descriptor (answered to GET_DESCRIPTOR of its type); -1 with ten
// already kept, -2 for a length of 64 or more.
int32_t USBAddClassDescriptor(uint16_t type, const void* data, uint16_t len);
void usb_dev_shutdown();

// The software timers of the pipes.
void usb_timer_start(unsigned pipe, uint32_t period_ms);
void usb_timer_stop(unsigned pipe);

// Fills the middleware's table of USB services (the bring-up's USB start and USBStackStart do).
void usb_install_mw_ops();

// The driver task's id (0 while the stack is not running).
ID usb_drv_task_id();
// Whether the caller is the driver task.
bool usb_in_drv_task();
