// What the controller driver reaches of the stack: the interrupt event ring, the driver task's
// wake-up and the device flags.
#pragma once
#include <cstdint>

// Device flags bits.
inline constexpr uint16_t USB_FLAG_SUSPENDED = 1u << 1, USB_FLAG_ATTACHED = 1u << 2,
                          USB_FLAG_RESET_SEEN = 1u << 3, USB_FLAG_QUEUE_FULL = 1u << 4,
                          USB_FLAG_QUEUE_OVERFLOW = 1u << 5;

// Interrupt context: one event code into the ring.
void usb_post_irq_event(uint8_t code);
// Interrupt context: wakes the driver task for the ring.
void usb_wake_for_ring();
uint16_t& usb_flags();
void usb_clear_config_value();

// ---- what the control side (usb_ctrl.cpp) reaches of the stack's state ----
struct usb_ctrl_view {
  uint8_t* setup;  // the current SETUP packet, 8 bytes
  uint8_t* config;
  uint8_t* alt;  // interfaces 0 to 2
  const uint8_t* const* descs;
};
usb_ctrl_view usb_ctrl_state();
// Calls the event-handler slot when it is filled.
void usb_raise(unsigned slot, uintptr_t arg);
// Ends every pending transfer with the status.
void usb_complete_all(uint8_t status);
// Queues a transfer with no completion notification; the driver task moves it on the pipe's
// events. False when the pipe is busy.
bool usb_queue_quiet(unsigned pipe, const uint8_t* buf, uint32_t len, uint16_t options);
// Whether a transfer is pending on the pipe.
bool usb_pipe_pending(unsigned pipe);
// Ends the pipe's transfer with the status.
void usb_complete_pipe(unsigned pipe, uint8_t status);
// Whether the event-handler slot is filled.
bool usb_has_handler(unsigned slot);

// The control side's handlers of the driver task's events.
void usb_ctrl_setup();                // 19: a SETUP packet
void usb_ctrl_hw_request(bool intf);  // 12 / 13: a request the controller answered itself
// Parses the descriptor set into the eight slots; false when one stays empty.
bool usb_ctrl_parse(const uint8_t* const* descs);
// Forgets the descriptor slots, the OS descriptors and the class descriptor table.
void usb_ctrl_reset();
// Whether the stack itself answered the current request (the OS descriptors).
bool usb_ctrl_answered();
// Forgets the descriptor slots only.
void usb_ctrl_reset_slots();
// A bus reset or a detach: remote wake-up off.
void usb_ctrl_bus_reset();

// The class layer's side of the stack's life (usb_class_layer.cpp).
void udf_class_init();
void udf_class_install_handlers();
int32_t udf_class_mng_start();
void udf_class_mng_stop();
void udf_class_reset();
int32_t udf_class_post(uint32_t code);
