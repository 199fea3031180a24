// The PC camera's feed. The DSP codes the live view as Motion JPEG into a buffer object of the
// feed's own and the audio encoder codes the microphone as PCM into another; a task takes each
// picture and each sound block out of its object's ring (a block may wrap the ring's end), tells
// the stream its kind and writes it, then gives it back. The stream sends what the host's
// personality takes (pictures to a camera, sound to a microphone) and lets the rest go. The task
// ends at the pictures' end marker.
#include "mw/rec_pccam.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "audio/aud_rec.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "kernel.h"
#include "mw/dspusb.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t BITS = 2u << 20;  // a second of 640 x 480 pictures and more
constexpr uint32_t DESCS = 0x800;
constexpr uint32_t BLOCK_MAX = 0x40000;  // far above a 640 x 480 picture
constexpr uint32_t KIND_AUDIO = 0, KIND_MJPEG = 2;
constexpr uint8_t PCM = 0;
constexpr uint32_t AUDIO_RATE = 48000;
constexpr uint32_t AUDIO_UNITS = 256;
constexpr int32_t STREAM_MODE_UAC = 3;
constexpr RELTIM POLL_MS = 5;
constexpr PRI TASK_PRI = 60;

constexpr int32_t QUALITY_DEFAULT = 50;

struct feed_state {
  int32_t quality;  // 0: the default
  uint32_t obj;    // the pictures
  uint32_t audio;  // the sound, 0 without
  uint8_t mono;    // the host's microphone is mono: the left channel of the coder's pairs
  volatile uint8_t running;
  volatile uint8_t task_done;
  ER_ID task;
  STREAM_CONTEXT ctx;
  uint8_t* buf;
  void* buf_raw;
  iav_jpeg_encode_setup_rec jpeg;
  iav_mjpeg_capture_rec mjpeg;
  iav_audio_encode_rec pcm;
  alignas(8) uint8_t stack[0x2000];
};
feed_state feed;
FW_BSS(feed);

// Block `d` of `obj` into the feed's buffer; its length, 0 when it does not fit.
uint32_t take(uint32_t obj, const bits_info_t& d) {
  const uint32_t n = bits_pic_size(d);
  if (n == 0 || n > BLOCK_MAX) return 0;
  const uint32_t base = iavobj_get_bits_base(obj);
  const auto len = static_cast<uint32_t>(iavobj_get_bits_len(obj));
  if (d.start_addr < base || d.start_addr >= base + len || n > len) return 0;
  const uint32_t first = std::min(n, base + len - d.start_addr);
  std::memcpy(feed.buf, dram_ptr(d.start_addr), first);
  if (first < n) std::memcpy(feed.buf + first, dram_ptr(base), n - first);
  return n;
}

// 16-bit pairs to their left samples, in place; the new length.
uint32_t left_only(uint32_t n) {
  const uint32_t pairs = n / 4;
  for (uint32_t i = 0; i < pairs; ++i) std::memmove(feed.buf + 2 * i, feed.buf + 4 * i, 2);
  return pairs * 2;
}

enum class Took { None, Block, End };

// The oldest block of `obj` handed to the stream as `kind`.
Took hand_one(uint32_t obj, uint32_t kind) {
  if (iavobj_get_avail_desc_count(obj) <= 0) return Took::None;
  const uint32_t at = iavobj_peek_next_frame(obj, 1);
  if (at == IAVOBJ_NO_ADDR || at == 0) return Took::None;
  const bits_info_t d = *dram_at<bits_info_t>(at);
  if (bits_pic_size(d) == 0) return Took::None;
  if (bits_pic_size(d) == BITS_PIC_EOS) {
    iavobj_remove_next_frame(obj);
    return Took::End;
  }
  uint32_t n = take(obj, d);
  iavobj_remove_next_frame(obj);
  if (n == 0) {
    printk("pccam feed: a block of %u bytes skipped", static_cast<unsigned>(bits_pic_size(d)));
    return Took::Block;
  }
  if (kind == KIND_AUDIO && feed.mono) n = left_only(n);
  const uint32_t info[8] = {kind, d.aux, 0, dram_phys(feed.buf), 0, 0, 0, 0};
  mw_pccam_stream.func(MW_STREAM_FRAME_INFO, reinterpret_cast<uintptr_t>(&feed.ctx),
                       reinterpret_cast<uintptr_t>(info));
  mw_pccam_stream.write(&feed.ctx, static_cast<int32_t>(n), feed.buf);
  return Took::Block;
}

void feed_task(intptr_t) {
  bool audio_on = feed.audio != 0;
  while (feed.running) {
    const Took v = hand_one(feed.obj, KIND_MJPEG);
    if (v == Took::End) break;
    const Took a = audio_on ? hand_one(feed.audio, KIND_AUDIO) : Took::None;
    if (a == Took::End) audio_on = false;
    if (v == Took::None && a == Took::None) dly_tsk(POLL_MS);
  }
  feed.task_done = 1;
}

// The microphone into its own object as PCM; without it the pictures go alone.
void start_sound() {
  const uint32_t unit = aud_get_enc_bits_unit_size(PCM);
  feed.audio = unit ? iavobj_create(unit * AUDIO_UNITS, AUDIO_UNITS * sizeof(bits_info_t)) : 0;
  if (feed.audio == IAVOBJ_NO_ADDR) feed.audio = 0;
  if (!feed.audio) {
    printk("pccam feed: no sound object");
    return;
  }
  feed.pcm = iav_audio_encode_rec{};
  feed.pcm.format = PCM;
  feed.pcm.bits_obj = feed.audio;
  feed.pcm.in_sample_rate = AUDIO_RATE;
  if (dsp_audio_encode_setup(&feed.pcm) < 0 || audio_encode_chksta_rdy() != 0) {
    printk("pccam feed: the audio encoder refused its set-up");
    aud_stop_encode();
    iavobj_delete(feed.audio);
    feed.audio = 0;
    return;
  }
  // The input runs from now on.
  iav_aud_flush_ain_event2();
  const usb_stack_ops* st = mw_usb_stack();
  feed.mono = st && st->uavc_get_xu54 && st->uavc_get_xu54() == STREAM_MODE_UAC;
}

void stop_sound() {
  if (!feed.audio) return;
  iav_aud_ain_event3();
  if (audio_encode_chksta_rdy() != 0) printk("pccam feed: the audio encoder stays busy");
  aud_stop_encode();
}

void release() {
  for (uint32_t* o : {&feed.obj, &feed.audio}) {
    if (*o && *o != IAVOBJ_NO_ADDR) iavobj_delete(*o);
    *o = 0;
  }
  if (feed.buf_raw) rel_align_buf(feed.buf_raw, 1);
  feed.buf = nullptr;
  feed.buf_raw = nullptr;
}

}  // namespace

bool rec_pccam_running() { return feed.running != 0; }

void rec_pccam_set_quality(int32_t quality) { feed.quality = std::clamp<int32_t>(quality, 1, 100); }

int32_t rec_pccam_start() {
  if (feed.running) return 0;
  feed.mono = 0;
  void* blk = nullptr;
  if (get_align_buf(&blk, &feed.buf_raw, BLOCK_MAX, 32, 1) != 0 || !blk) {
    printk("pccam feed: no block buffer");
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
  mw_scale_jpeg_qtables(feed.jpeg.quant_matrix, feed.quality ? feed.quality : QUALITY_DEFAULT);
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
  start_sound();
  feed.running = 1;
  feed.task_done = 0;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, feed_task, TASK_PRI, sizeof feed.stack, feed.stack};
  feed.task = acre_tsk(&ctsk);
  if (feed.task <= 0) {
    feed.running = 0;
    stop_sound();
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
  stop_sound();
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
