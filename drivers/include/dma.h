// The DMA controller (DMA_BASE, DMA_IRQ), five channels: single transfers, descriptor chains
// the engine follows by itself, a completion flag per channel and up to four completion handlers
// per channel called from the interrupt handler.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

inline constexpr unsigned DMA_CHANNELS = 5;
inline constexpr unsigned DMA_HANDLERS = 4;

// A transfer request, read by the engine when it is the first descriptor of a chain: source,
// destination, next descriptor (not 0: the request heads a chain), the address of its status
// word, byte count, attributes (bit 24: the chain stops after this one). Addresses are physical.
struct dma_req_t {
  uint32_t src;
  uint32_t dst;
  uint32_t desc;
  uint32_t status_addr;
  uint32_t count;
  uint32_t attr;
};
static_assert(sizeof(dma_req_t) == 24 && offsetof(dma_req_t, count) == 16 &&
              offsetof(dma_req_t, attr) == 20, "the engine reads this layout");

inline constexpr uint32_t DMA_DESC_STOP = 1u << 24;
// The engine's done bit, which it sets in the status word as in its channel status.
inline constexpr uint32_t DMA_DESC_DONE = 1u << 22;
inline constexpr uint32_t DMA_DESC_FINISHED = 1u << 27;
inline constexpr uint32_t DMA_DESC_STOPPED = 1u << 28;

using dma_handler_t = void (*)(VP_INT arg);

void dma_init();
int dma_add_handler(unsigned chan, dma_handler_t h, VP_INT arg);
int dma_enable_handler(unsigned chan, dma_handler_t h);
int dma_disable_handler(unsigned chan, dma_handler_t h);
int dma_remove_handler(unsigned chan, dma_handler_t h);
int dma_start(const dma_req_t* req, unsigned chan);
int dma_start_desc(const dma_req_t* desc, unsigned chan);
// 0 completed, -1 failed, or the kernel's error of a wait that timed out (5 s per wait).
int dma_wait_chan(unsigned chan);
int dma_wait_chan_forever(unsigned chan);
int dma_xfer(const dma_req_t* req, unsigned chan);
// 0 when the status shows a completed chain (full) or descriptor (not full).
int dma_check_status(uint32_t status, int full);
uint32_t dma_get_status(unsigned chan);
int dma_clr_flag(unsigned chan);
int dma_set_flag(unsigned chan);
int dma_set_flag_task(unsigned chan);
void dma_isr(VP_INT arg);

// One completion on a descriptor ring (from a channel's completion handler): reads the status
// word of descriptor *pos, clears what it reports and returns it as DMA_RING_ bits; a finished
// descriptor advances *pos (wrapping at count).
inline constexpr unsigned DMA_RING_STOPPED = 1, DMA_RING_FINISHED = 2;
unsigned dma_ring_step(const dma_req_t* ring, uint32_t count, uint32_t* pos);
