// The two audio DMA rings: capture on channel 1 (I2S receive FIFO to memory), playback on
// channel 2 (memory to the I2S transmit FIFO). The engine follows the 16 descriptors in DRAM; the
// completion handler counts the finished ones, and the clock objects turn the count into
// messages for the audio tasks.
#include "audio/aud_hw.h"
#include "dma.h"
#include "drv_sys.h"
#include "dsp/iav_msg.h"
#include "printk.h"
#include "system.h"

namespace {

using ring_cb_t = int (*)();

struct DmaState {
  aud_dma_ring_t ring[2];
  ring_cb_t callbacks[4];
};
DmaState ad;
FW_BSS(ad);

void ring_poll(VP_INT arg) {
  aud_dma_ring_t& r = ad.ring[arg & 1];
  // One interrupt may stand for several descriptors finished back to back (a playback ring fills
  // the transmit FIFO faster than it plays): each one is counted, up to the one that stopped.
  for (uint32_t k = 0; r.running && k < r.count; ++k) {
    const uint32_t at = r.index;
    const unsigned step = dma_ring_step(r.descs, r.count, &r.index);
    if (step & DMA_RING_STOPPED) {
      r.stopped = 1;
      r.running = 0;
    }
    if (step & DMA_RING_FINISHED) {
      if (r.pts) r.pts[at] = iav_get_latest_pts_nolock();
      ++r.finished;
    }
    if (!(step & DMA_RING_FINISHED)) break;
  }
}

int no_op() { return 0; }

}  // namespace

const aud_dma_ring_t* aud_dma_ring(unsigned ring) { return &ad.ring[ring & 1]; }

void aud_dma_ring_init() {
  ad.ring[AUD_RING_PLAYBACK].running = ad.ring[AUD_RING_CAPTURE].running = 0;
  dma_add_handler(AUD_DMA_CHAN_CAPTURE, ring_poll, AUD_RING_CAPTURE);
  dma_add_handler(AUD_DMA_CHAN_PLAYBACK, ring_poll, AUD_RING_PLAYBACK);
  dma_enable_handler(AUD_DMA_CHAN_CAPTURE, ring_poll);
  dma_enable_handler(AUD_DMA_CHAN_PLAYBACK, ring_poll);
}

int aud_dma_ring_start(unsigned ring, aud_dma_desc_t* descs, uint32_t channel, uint32_t count,
                       uint32_t* pts, uint32_t start_index) {
  aud_dma_ring_t& r = ad.ring[ring & 1];
  {
    DrvCpuLock lock;
    r = aud_dma_ring_t{channel, descs, count, count * static_cast<uint32_t>(sizeof(aud_dma_desc_t)),
                       count ? start_index % count : 0, 0, 0, 0, pts};
  }
  int res = -1;
  if (descs && count)
    res = dma_start_desc(&descs[r.index], channel);
  if (res != 0) printk("Can not issue DMA");
  r.running = 1;
  return res;
}

void aud_dma_ring_stop(unsigned ring) {
  aud_dma_ring_t& r = ad.ring[ring & 1];
  if (!r.descs || !r.count) return;
  DrvCpuLock lock;
  for (uint32_t k = 1; k <= 3; ++k) r.descs[(r.index + k) % r.count].attr |= AUD_DMA_STOP;
}

void aud_dma_ring_status(unsigned ring, uint32_t* index, uint32_t* stopped, uint32_t* finished) {
  const aud_dma_ring_t& r = ad.ring[ring & 1];
  iloc_cpu();
  *index = r.index;
  *stopped = r.stopped;
  *finished = r.finished;
  iunl_cpu();
}

void aud_dma_ring_finished(unsigned ring, uint32_t* finished) {
  DrvCpuLock lock;
  *finished = ad.ring[ring & 1].finished;
}

void aud_dma_ring_ack_stop(unsigned ring) { ad.ring[ring & 1].stopped = 0; }

void aud_set_flg_any_ctx(ID flag, FLGPTN pattern) {
  if (sns_ctx()) iset_flg(flag, pattern);
  else set_flg(flag, pattern);
}

void aud_dma_register_callbacks() {
  for (ring_cb_t& cb : ad.callbacks) cb = no_op;
}

int aud_dma_start_out(aud_dma_desc_t* descs, uint32_t count, uint32_t* pts, uint32_t start) {
  return aud_dma_ring_start(AUD_RING_PLAYBACK, descs, AUD_DMA_CHAN_PLAYBACK, count, pts, start);
}
int aud_dma_start_in(aud_dma_desc_t* descs, uint32_t count, uint32_t* pts, uint32_t start) {
  return aud_dma_ring_start(AUD_RING_CAPTURE, descs, AUD_DMA_CHAN_CAPTURE, count, pts, start);
}
void aud_dma_stop_out() { aud_dma_ring_stop(AUD_RING_PLAYBACK); }
void aud_dma_stop_in() { aud_dma_ring_stop(AUD_RING_CAPTURE); }
