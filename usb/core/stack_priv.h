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
