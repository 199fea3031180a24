// The PC camera's feed. The DSP codes the live view as Motion JPEG into a buffer object of the
// feed's own; a task takes each picture out of the object's ring (a picture may wrap its end),
// tells the stream it is a Motion-JPEG frame and writes it, then gives the picture back. The
// task ends at the capture's end marker.
#include "mw/rec_pccam.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "kernel.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t BITS = 2u << 20;      // a second of 640 x 480 pictures and more
constexpr uint32_t DESCS = 0x800;
constexpr uint32_t PICTURE_MAX = 0x40000;  // far above a 640 x 480 picture
constexpr uint32_t KIND_MJPEG = 2;
constexpr RELTIM POLL_MS = 5;
constexpr PRI TASK_PRI = 60;

struct feed_state {
  uint32_t obj;
  volatile uint8_t running;
  volatile uint8_t task_done;
  ER_ID task;
  uint32_t frames;
  STREAM_CONTEXT ctx;
  uint8_t* buf;
  void* buf_raw;
  iav_jpeg_encode_setup_rec jpeg;
  iav_mjpeg_capture_rec mjpeg;
  alignas(8) uint8_t stack[0x2000];
};
feed_state feed;
FW_BSS(feed);

// Picture `d` of the object into the feed's buffer; its length, 0 when it does not fit.
uint32_t take(const bits_info_t& d) {
  const uint32_t n = bits_pic_size(d);
  if (n == 0 || n > PICTURE_MAX) return 0;
  const uint32_t base = iavobj_get_bits_base(feed.obj);
  const auto len = static_cast<uint32_t>(iavobj_get_bits_len(feed.obj));
  if (d.start_addr < base || d.start_addr >= base + len) return 0;
  const uint32_t first = std::min(n, base + len - d.start_addr);
  std::memcpy(feed.buf, dram_ptr(d.start_addr), first);
  if (first < n) std::memcpy(feed.buf + first, dram_ptr(base), n - first);
  return n;
}

void feed_task(intptr_t) {
  while (feed.running) {
    if (iavobj_get_avail_desc_count(feed.obj) <= 0) {
      dly_tsk(POLL_MS);
      continue;
    }
    const uint32_t at = iavobj_peek_next_frame(feed.obj, 1);
    if (at == IAVOBJ_NO_ADDR || at == 0) {
      dly_tsk(POLL_MS);
      continue;
    }
    const bits_info_t d = *dram_at<bits_info_t>(at);
    if (bits_pic_size(d) == 0) {
      dly_tsk(POLL_MS);
      continue;
    }
    if (bits_pic_size(d) == BITS_PIC_EOS) break;
    const uint32_t n = take(d);
    iavobj_remove_next_frame(feed.obj);
    if (n == 0) {
      printk("pccam feed: a picture of %u bytes skipped", static_cast<unsigned>(bits_pic_size(d)));
      continue;
    }
    const uint32_t info[8] = {KIND_MJPEG, d.aux, 0, dram_phys(feed.buf), 0, 0, 0, 0};
    mw_pccam_stream.func(MW_STREAM_FRAME_INFO, reinterpret_cast<uintptr_t>(&feed.ctx),
                         reinterpret_cast<uintptr_t>(info));
    mw_pccam_stream.write(&feed.ctx, static_cast<int32_t>(n), feed.buf);
    ++feed.frames;
  }
  feed.task_done = 1;
}

void release() {
  if (feed.obj && feed.obj != IAVOBJ_NO_ADDR) iavobj_delete(feed.obj);
  feed.obj = 0;
  if (feed.buf_raw) rel_align_buf(feed.buf_raw, 1);
  feed.buf = nullptr;
  feed.buf_raw = nullptr;
}

}  // namespace

bool rec_pccam_running() { return feed.running != 0; }
uint32_t rec_pccam_frames() { return feed.frames; }

int32_t rec_pccam_start(int32_t quality) {
  if (feed.running) return 0;
  feed.frames = 0;
  void* blk = nullptr;
  if (get_align_buf(&blk, &feed.buf_raw, PICTURE_MAX, 32, 1) != 0 || !blk) {
    printk("pccam feed: no picture buffer");
    return -1;
  }
  feed.buf = static_cast<uint8_t*>(blk);
  feed.obj = iavobj_create(BITS, DESCS);
  if (feed.obj == 0 || feed.obj == IAVOBJ_NO_ADDR) {
    feed.obj = 0;
    printk("pccam feed: no buffer object of %u bytes", static_cast<unsigned>(BITS));
    release();
    return -1;
  }
  feed.jpeg = iav_jpeg_encode_setup_rec{};
  mw_scale_jpeg_qtables(feed.jpeg.quant_matrix, quality);
  feed.jpeg.bits_obj = feed.obj;
  if (dsp_jpeg_encode_setup(&feed.jpeg, 0) < 0) {
    printk("pccam feed: the DSP takes no JPEG set-up (not in live view)");
    release();
    return -1;
  }
  if (mw_pccam_stream.open(&feed.ctx, u"USB", u"w") != 0) {
    release();
    return -1;
  }
  feed.mjpeg = iav_mjpeg_capture_rec{};
  feed.mjpeg.encode_duration = 0xFFFFFFFFu;  // until stopped
  feed.mjpeg.framerate_control_M = 1;
  feed.mjpeg.framerate_control_N = 1;
  if (dsp_mjpeg_capture(&feed.mjpeg) < 0) {
    printk("pccam feed: the DSP refused the Motion JPEG");
    mw_pccam_stream.close(&feed.ctx);
    release();
    return -1;
  }
  feed.running = 1;
  feed.task_done = 0;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, feed_task, TASK_PRI, sizeof feed.stack, feed.stack};
  feed.task = acre_tsk(&ctsk);
  if (feed.task <= 0) {
    feed.running = 0;
    dsp_jpeg_stop();
    mw_pccam_stream.close(&feed.ctx);
    release();
    return -1;
  }
  set_tsk_name(feed.task, "PC camera feed");
  return 0;
}

void rec_pccam_stop() {
  if (!feed.running) return;
  // The DSP ends the Motion JPEG with an end marker: the task leaves on it, so that nothing of
  // the DSP's reaches the object after it is gone.
  dsp_jpeg_stop();
  for (int i = 0; i < 200 && !feed.task_done; ++i) dly_tsk(POLL_MS);
  feed.running = 0;
  for (int i = 0; i < 4 && !feed.task_done; ++i) dly_tsk(POLL_MS);
  if (!feed.task_done) ter_tsk(feed.task);
  del_tsk(feed.task);
  feed.task = 0;
  mw_pccam_stream.close(&feed.ctx);
  release();
}
