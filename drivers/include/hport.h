// The host port (HPORT_BASE): the chip's parallel interface, fed by DMA descriptor chains. The
// transmit side sends a 40-byte header and then data in units through DMA channel 4; a transmit
// ring tracks the descriptors of a running chain from the DMA completion handler (the audio path
// of an external codec); the receive side parses framed data out of a descriptor ring on DMA
// channel 3 in its own task (built, not started by the system).
#pragma once
#include <cstddef>
#include <cstdint>

#include "dma.h"
#include "kernel.h"

inline constexpr unsigned HPORT_TX_CHAN = 4;
inline constexpr unsigned HPORT_RX_CHAN = 3;
inline constexpr uint32_t HPORT_HEADER_BYTES = 40;
inline constexpr uint32_t HPORT_ATTR_TX = 0x00720003;
inline constexpr uint32_t HPORT_ATTR_TX_LAST = 0x01720003;
inline constexpr uint32_t HPORT_ATTR_RX_RING = 0x00B20007;
inline constexpr uint32_t HPORT_DESC_ACTIVE = 1u << 24;  // a ring descriptor's re-arm bit
inline constexpr PRI HPORT_RX_TASK_PRI = 40;
inline constexpr size_t HPORT_RX_TASK_STACK = 0x400;
inline constexpr unsigned HPORT_RX_QUEUE_WORDS = 16;
// The receive task's flag: a ring unit completed; a stop was asked; (readers) a frame is ready.
inline constexpr FLGPTN HPORT_RX_UNIT_DONE = 1u << 0;
inline constexpr FLGPTN HPORT_RX_FRAME = 1u << 1;
inline constexpr FLGPTN HPORT_RX_STOP = 1u << 31;

// ---- register access ----
void hport_write_config(uint32_t mode, uint32_t value);
void hport_if_enable();
void hport_if_disable();
void hport_tx_on();
void hport_tx_off();
void hport_rx_on();
void hport_rx_off();
void hport_drain();
void hport_set_44_48(uint32_t v44, uint32_t v48);
uint32_t hport_status();

// ---- transmit ----
void hport_tx_init();
void hport_tx_config(uint32_t mode, uint32_t value);
// 0, or -1 when an area could not be allocated (the side stays unconfigured).
int hport_tx_open(uint32_t unit_size, uint32_t unit_count, uint32_t header_word);
void hport_tx_close();
// Start a transfer (the semaphore is held until the wait): 0, or -1 when the side is not open
// or the data does not fit its descriptors.
int hport_tx_send_header(const uint32_t words[8]);
int hport_tx_send_data(const void* data, uint32_t length);
// 0 when the transfer ended and the port drained; 1 when the DMA failed (the semaphore is given
// back all the same, so later sends are not blocked).
int hport_tx_wait();
// 0 when stopped; 1 when busy and the wait failed ("Host Port Tx is busy....").
int hport_tx_stop();
// The descriptors the last send built (tests and diagnostics): the first one and how many.
const dma_req_t* hport_tx_descriptors(uint32_t* count);
const uint32_t* hport_tx_header();

// ---- transmit ring (the audio path) ----
int hport_tx_ring_start(dma_req_t* ring, uint32_t count, unsigned chan);
void hport_tx_ring_rearm();
void hport_tx_dma_isr(VP_INT arg);
// The same, for a ring that may not be running.
void hport_tx_dma_isr_checked(VP_INT arg);
void hport_get_counters(uint32_t* completed, uint32_t* position, uint32_t* stopped);
// Ends a running ring within three blocks: the three descriptors after the current one stop
// the chain. Always 0.
int hport_ring_stop();

// ---- second serial port (the block's receive side, data port HPORT_RX_FIFO) ----
void sport_rx_enable();

// ---- receive ----
void hport_rx_init();
// Buffers handed to the input queue hold unit_size bytes: unit_size / 2 kept 16-bit words. The
// unit count is a power of two. sync: sync 1 in the low half, sync 2 in the high half. 0 or -1.
int hport_rx_open(uint32_t unit_size, uint32_t count, uint32_t in_depth, uint32_t out_depth,
                  uint32_t sync);
void hport_rx_close();
// An empty buffer for the parser (polling send): 0, or -1 when the queue is full.
int hport_rx_give(uint16_t* buf);
// A parsed buffer (polling receive): 0, or -1 when none is ready.
int hport_rx_take(uint16_t** buf);
// The words kept of the last frame parsed.
uint32_t hport_rx_last_words();
ER hport_rx_wait_frame(TMO tmo);
// 0, or -1 when the ring did not stop ("Wait Host Port DMA RX Descriptor Stop TimeOut !!!").
int hport_rx_stop();
uint32_t hport_rx_frames();
void hport_rx_task(VP_INT exinf);
