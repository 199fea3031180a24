// The USB 2.0 device controller's driver: eight endpoints (index = the stack's pipe number: 0
// EP0 OUT, 1 EP0 IN, 2 EP1 OUT, 3 EP1 IN, 4 EP2 OUT, 5 EP2 IN, 6 EP3 OUT, 7 EP3 IN), the
// descriptor chains of every transmit and receive, the interrupt service that turns controller
// causes into one-byte events for the stack's driver task, endpoint operations, connection
// control, speed, VBUS and the option setters. Everything but the interrupt service, the VBUS
// test, the detach, the reset and the option setters runs in the stack's driver task.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hmi.h"

inline constexpr unsigned UDC_EPS = 8;

// A DMA descriptor as the controller reads it (little-endian words, physical addresses).
struct udc_desc {
  uint32_t status;    // 31-30 buffer status, 29-28 transfer status, 27 last, 15-0 byte count
  uint32_t reserved;  // written 0xFFFFFFFF
  uint32_t buf;
  uint32_t next;  // 0 ends a chain
};
static_assert(sizeof(udc_desc) == 16);
static_assert(offsetof(udc_desc, buf) == 8 && offsetof(udc_desc, next) == 12);

inline constexpr uint32_t UDC_BS_MASK = 3u << 30, UDC_BS_HOST_READY = 0, UDC_BS_DMA_BUSY = 1u << 30,
                          UDC_BS_DMA_DONE = 2u << 30, UDC_BS_HOST_BUSY = 3u << 30,
                          UDC_DESC_LAST = 1u << 27, UDC_DESC_COUNT = 0xFFFF;

// udc_ep_ctrl operations.
enum : uint32_t {
  UDC_EP_FLUSH = 2,
  UDC_EP_STALL = 3,
  UDC_EP_CLEAR_STALL = 4,
  UDC_EP_ZLP = 5,
  UDC_EP_ZLP_RX = 6
};

// ---- start-up and initialisation ----
void udc_init_endpoints();
int udc_hw_init();
void udc_ep_config();
// The interrupt service of line 4.
void udc_isr(VP_INT arg);
// The USB start-up's links: the cable poll reaches the driver through them.
void udc_install_links();
// The bring-up's USB start: the links, then the cable poll.
void udc_usb_start();

// ---- transfers ----
// 1 started, 0 deferred (transfer mode 1).
int udc_tx_start(unsigned index, const void* buf, uint32_t len);
void udc_rx_start(unsigned index, void* buf, uint32_t len);
// 0, or 0xFF for an index of 8 or more.
uint32_t udc_ep_ctrl(unsigned index, uint32_t op);
void _flush_fifo(unsigned index, uint32_t dir, int wait);
uint32_t _get_last_desc(unsigned index);
int udc_ep_check_errors(unsigned index);
int set_tx_desc_all4one(unsigned index, const void* buf, uint32_t len);
// Whether the driver refused a transmit that is to be retried (transfer mode 1).
int udc_tx_retry_pending(unsigned index);
// Bytes the receive DMA moved into the endpoint's current chain (the done descriptors' counts).
uint32_t udc_rx_count(unsigned index);
// The status word of the endpoint's current (last) descriptor.
uint32_t udc_rx_desc_status(unsigned index);
// Stops the endpoint's DMA: NAK, its descriptors taken back (receive) or its FIFO flushed
// (transmit), its interrupt masked.
void udc_ep_abort(unsigned index);
// Clears the receive DMA enable.
void udc_rx_dma_off();
// Resets the EP1 OUT ring to host busy with the last bit, and re-enables receive DMA.
void udc_rx_ring_reset();

// ---- connection, suspend and status ----
void udc_ctrl(uint32_t op);
void udc_ctrl_detach();
// The class layer's hooks: a class started (HMI 0x00092002) or terminated (0x00092003).
void udc_class_hook(int started);
// The mass-storage class saw a bus reset (HMI 0x00030002).
void udc_msc_reset_recovery();
void udc_reset();
void udc_connect(int on);
int udc_vbus_detect();
int udc_get_state(int what);
int udc_get_speed();
int udc_is_connected();
void udc_get_status(uint16_t* out);
void udc_get_setup(uint8_t out[8]);
void udc_arm_status_out();
int udc_ep_halted(unsigned index);
void udc_rx_resume(unsigned index);
uint32_t udc_get_frame_number();
int udc_iso_sync();
// Isochronous mode: the start-of-frame service (its 300 ms alarm), and the wait for the flag
// the alarm sets when no carry is left.
void udc_sof_service();
void udc_iso_wait();
void udc_dump_regs();
// The controller side of the stack's events: speed enumeration (18), a configuration or
// interface the hardware handled (12, 13), the re-initialisation after a bus reset (15).
void udc_speed_enum_done();
void udc_hw_config_done();
void udc_bus_reset_reinit();
// Flushes every IN FIFO and drains the receive FIFO.
void udc_flush_all();
// Masks and clears every controller interrupt.
void udc_mask_all();

// ---- options ----
void udc_set_multi_desc(int on);
void udc_set_bulk_chunk(uint32_t a, uint32_t b);
void udc_set_in_token_wait(int on);
void udc_set_deferred_poll(int on);
void udc_set_xfer_mode(uint32_t mode);
void udc_set_rx_all4one(int on);
void udc_set_tx_all4one(int on);
void udc_set_iso_interval(uint32_t frames);
void udc_set_iso_lead(uint32_t frames);
void udc_set_ep_mps(unsigned index, uint32_t mps);
void udc_set_chip_version(uint32_t family, uint32_t variant);
void udc_set_self_powered(int on);
void udc_set_mode_flag(int32_t v);
int32_t udc_get_mode_flag();
uint32_t udc_get_mps(unsigned index);
int udc_get_multi_desc();
// The hook table: eleven operations (a longer table may give a twelfth, called after a flush
// finds data in the receive FIFO).
void udc_set_hooks(const usb_hmi_sender* hooks, size_t count);
