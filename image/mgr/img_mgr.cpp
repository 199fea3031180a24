// The image manager: its initialisation, the task and its queue, the parameter-block pool, the
// dispatcher, the two interrupt callbacks, the video-input wait and the "Digital Zoom" task.
#include "image/img_bpc.h"
#include "image/img_mgr.h"
#include "image/img_adj_file.h"

#include <array>
#include <cstring>

#include "arch/dram.h"
#include "arch/memmap.h"
#include "dsp/iav_msg.h"
#include "image/img_aaa.h"
#include "image/img_capture.h"
#include "image/img_color.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "image/img_eis.h"
#include "image/gyro_cal.h"
#include "image/img_exif.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_param.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "image/lens.h"
#include "image/sensor_img.h"
#include "irq.h"
#include "mqueue.h"
#include "ov2710.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t MGR_STACK = 0x10000;
constexpr uint32_t DZOOM_STACK = 0x2000;
// TA_CLR resets the flag as a wait on it is satisfied. The zoom task relies on this, since it has
// no clear of its own: without it, one event would keep its loop running without a pause.
constexpr ATR FLAG_ATTR = TA_WMUL | TA_CLR;
constexpr uint32_t IRQ_FLAGS = IRQF_MASK_LINE | IRQF_SHARED;
// Two calls of img_wait_vin closer together than this make the later one give up its frame.
constexpr uint32_t SKIP_MS = 5;
// A video-input event that lags the DSP frame interrupt by more than this counts as left over from
// an earlier frame.
constexpr uint32_t STALE_MS = 8;

// Shared by the manager task, the zoom task and both interrupt handlers. img_mgr_init zeroes it
// first, so an id of 0 means that the object was not created.
struct mgr_state {
  img_mgr_rec rec;
  img_frame_timing timing;
  uint8_t dzoom_running;
  int16_t dzoom_flag;
  int16_t dzoom_task;
  uint8_t vin_enabled;
  img_dzoom_status dzoom;
  uint32_t vin_lost;  // waits that gave up since the last completed one
};
mgr_state m;
FW_BSS(m);
// The static stacks the tasks are created on (kept as the kernel's accounting).
alignas(8) uint8_t mgr_stack[MGR_STACK];
alignas(8) uint8_t dzoom_stack[DZOOM_STACK];

// Callers only subtract these times as unsigned 32-bit values, so a difference stays right when
// the counter wraps.
uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// ---- message shapes ----

using K = img_param_kind;
struct shape_row {
  uint16_t code;
  img_msg_shape shape;
};
// Both words are plain values, so nothing is released after the handler has run.
constexpr img_msg_shape V{K::VALUE, K::VALUE, 0, 0};
// The first word is the address of a pool block of n bytes and the second is a plain value; B2 is
// the mirror case.
constexpr img_msg_shape B1(uint16_t n) { return {K::BLOCK, K::VALUE, n, 0}; }
constexpr img_msg_shape B2(uint16_t n) { return {K::VALUE, K::BLOCK, 0, n}; }
// The codes whose parameters are not plain values: the block of each and its size.
constexpr shape_row SHAPES[] = {
    {4, B1(8)},
    {5, B2(9)},
    {6, B2(24)},
    {9, B2(18)},
    {10, B2(0x604)},
    {11, B2(24)},
    {12, B1(8)},
    {18, B1(20)},
    {19, B1(11)},
    {20, B1(10)},
    {26, B1(4)},
    {27, B1(8)},
    {28, B2(20)},
    {29, B2(20)},
    {30, B1(0x460)},
    {31, B1(24)},
    {34, B1(210)},
    {37, B1(0x304)},
    {39, B2(6)},
    {42, B1(14)},
    {43, B1(98)},
    {44, B1(12)},
    {46, B1(8)},
    {48, B1(8)},
    {50, {K::VALUE, K::ADDRESS, 0, 14}},
    {54, B2(10)},
    {63, B1(8)},
    {70, B1(2)},
    {71, B1(9)},
    {72, B1(80)},
    {76, B1(6)},
    {86, {K::BLOCK, K::BLOCK, 24, 17}},
    {89, B1(764)},
    {90, {K::BLOCK, K::BLOCK, 764, 764}},
    {91, {K::ADDRESS, K::VALUE, 0, 0}},
};

// Message words carry physical addresses, while the kernel wants back the pointer it handed out,
// hence the conversion. A zero word is no block and is ignored.
void release(uint32_t block) {
  if (block) rel_mpl(m.rec.pool, dram_ptr(block));
}

// ---- the handlers of this build ----

uint8_t ctl_blocks[2][764];
FW_BSS(ctl_blocks);

// Runs one message. A pointer made from a block word is good only until this returns, because the
// dispatcher then gives the block back to the pool; data needed later must be copied, as codes 42,
// 43, 89 and 90 do.
void handle(uint32_t code, uint32_t p1, uint32_t p2) {
  const auto bytes = [](uint32_t a) { return static_cast<const uint8_t*>(dram_ptr(a)); };
  const auto tile = [](uint32_t a) { return static_cast<const aaa_tile_cfg*>(dram_ptr(a)); };
  switch (code) {
    case 1:
    // p1 is the frame number given by the DSP interrupt. If 41 and 42 are both queued when the
    // counter stands at 42, img_vdsp_frame drops 41 and processes 42, unless a still capture is
    // already running.
    case IMG_MSG_FRAME: img_vdsp_frame(p1); break;
    case 2: img_hook_nop0(); break;
    case 3: (p1 & 0xFF) ? ov2710_hook_on() : ov2710_hook_off(); break;
    case 24: img_set_mode_request(static_cast<uint8_t>(p1), static_cast<uint16_t>(p2)); break;
    case 26: img_st.spare = bytes(p1)[0]; break;
    // The length comes from the destination, so the array must not grow past the 14 bytes that the
    // shape table gives this code.
    case 42: std::memcpy(img_st.af_cap, bytes(p1), sizeof img_st.af_cap); break;
    case 43: std::memcpy(img_st.af_area, bytes(p1), sizeof img_st.af_area); break;
    case 44: lens_init(bytes(p1)); break;
    case 45: lens_park(); break;
    case 46: {
      const uint8_t* r = bytes(p1);
      // The fields are little-endian and put together byte by byte, which needs no alignment:
      // bytes 0x2C, 0x01 at r[2] and r[3] give 300. The top byte is widened to unsigned first, so
      // that the shift by 24 cannot run into a sign bit.
      const uint32_t speed = r[2] | r[3] << 8,
                     steps = r[4] | r[5] << 8 | r[6] << 16 | uint32_t{r[7]} << 24;
      r[0] ? lens_zoom_out(speed, steps) : lens_zoom_in(speed, steps);
      break;
    }
    case 47: lens_zoom_stop(); break;
    case 48: img_lens_focus_move(bytes(p1)); break;
    case 49: lens_focus_stop(); break;
    case 25: img_enable_aaa_stat(static_cast<uint8_t>(p1)); break;
    case 27: img_set_aaa_ctrl(reinterpret_cast<const aaa_ctrl*>(bytes(p1))); break;
    case 28: img_set_aeawb_tile(static_cast<uint8_t>(p1), tile(p2)); break;
    case 29: img_store_af_tile(static_cast<uint8_t>(p1), tile(p2)); break;
    case 30: img_set_ae_tables(bytes(p1)); break;
    case 31: img_set_ae_param(reinterpret_cast<const ae_param*>(bytes(p1))); break;
    case 34: img_set_ae_meter_table(bytes(p1)); break;
    case 36: img_set_ev_bias(static_cast<int16_t>(p1)); break;
    case 37: img_set_awb_params(bytes(p1)); break;
    case 38: img_set_awb_mode(static_cast<uint8_t>(p1)); break;
    case 39:
      img_set_wb_gain(static_cast<uint8_t>(p1), reinterpret_cast<const wb_gain*>(bytes(p2)));
      break;
    case 50:
      // The shape table marks this word as an address, not a block, so it is not released
      // afterwards. The sender keeps ownership of the record and must leave it intact until the
      // message has been handled.
      img_set_ae_info(static_cast<uint8_t>(p1), reinterpret_cast<const ae_info*>(bytes(p2)));
      break;
    case 51: lens_set_iris(p1); break;
    case 53: img_set_exposure_option(p1); break;
    case 57: img_stop_ae(); break;
    case 60: img_set_ae_enable(static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)); break;
    case 61: img_set_awb_enable(static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)); break;
    case 62: img_set_af_enable(static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)); break;
    case 72: img_set_aaa_stat_setup(reinterpret_cast<const aaa_stat_setup*>(bytes(p1))); break;
    case 73: img_set_adj_enable(static_cast<uint8_t>(p1)); break;
    case 76: img_set_aeb(reinterpret_cast<const aeb_cfg*>(bytes(p1))); break;
    // Only the low 16 bits count, so the index passed on is 0 to 65535 and never negative.
    case 52: ov2710_set_agc_index(static_cast<int32_t>(p1 & 0xFFFF)); break;
    case 54: img_set_mode_window(static_cast<uint8_t>(p1), bytes(p2)); break;
    case 55: break;
    case 56:
      img_set_video_source(static_cast<uint8_t>(p1));
      img_eis_source_changed();
      break;
    case 66: ov2710_set_shutter(0, p1 & 0xFFFF); break;
    case 67: img_set_slowshutter(static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)); break;
    case 74: img_clock_hook_on(); break;
    case 75: img_clock_hook_off(); break;
    case 77: lens_hook(77, static_cast<uint8_t>(p1)); break;
    case 78: lens_hook(78, static_cast<uint8_t>(p1)); break;
    case 85: break;
    // Replaces the first block and leaves the second as it was; code 90 replaces both. The 764
    // here, in the array and in the shape table must change together.
    case 89: std::memcpy(ctl_blocks[0], bytes(p1), 764); break;
    case 90:
      std::memcpy(ctl_blocks[0], bytes(p1), 764);
      std::memcpy(ctl_blocks[1], bytes(p2), 764);
      break;
    // ---- colour, black level, filters ----
    case 4: img_set_black_level(reinterpret_cast<const int16_t*>(bytes(p1))); break;
    case 6: img_set_vignette(static_cast<uint8_t>(p1), bytes(p2)); break;
    case 7: img_set_sharpness(static_cast<uint8_t>(p1)); break;
    case 8: img_set_noise_filter(static_cast<uint8_t>(p1)); break;
    case 9:
      img_set_rgb2rgb(static_cast<uint8_t>(p1), reinterpret_cast<const rgb2rgb_matrix*>(bytes(p2)));
      break;
    case 10:
      img_set_gamma(static_cast<uint8_t>(p1), reinterpret_cast<const gamma_curve*>(bytes(p2)));
      break;
    case 11:
      img_set_color_table(static_cast<uint8_t>(p1),
                          reinterpret_cast<const rgb2yuv_matrix*>(bytes(p2)));
      break;
    case 12: img_set_color_adjust(reinterpret_cast<const color_adjust*>(bytes(p1))); break;
    case 13: img_set_brightness(static_cast<int16_t>(p1)); break;
    case 14: img_set_contrast(static_cast<uint16_t>(p1)); break;
    case 15: img_set_saturation(static_cast<uint16_t>(p1)); break;
    case 16: img_set_hue(static_cast<int16_t>(p1)); break;
    case 17: img_set_digital_effect(static_cast<uint8_t>(p1)); break;
    case 18: std::memcpy(img_st.raw_encode_opts, bytes(p1), sizeof img_st.raw_encode_opts); break;
    case 19: img_set_luma_sharpness(bytes(p1)); break;
    case 20: img_set_cfa_noise_filter(bytes(p1)); break;
    case 21: img_set_dgain_sat_level(static_cast<uint16_t>(p1)); break;
    case 22: img_set_chroma_median_filter(static_cast<uint8_t>(p1)); break;
    case 23: img_set_luma_dir_filter(static_cast<uint8_t>(p1)); break;
    case 40: img_set_wb_shift(static_cast<int32_t>(p1)); break;
    // The request is read in place from the pool block, which is released right after this call.
    case 63: img_dzoom_start(*static_cast<const img_dzoom_request*>(dram_ptr(p1))); break;
    case 64: img_dzoom_stop(); break;
    case 65: img_dzoom_reset(); break;
    case 86: img_load_vignette_cal(bytes(p1), bytes(p2)); break;
    case 5: img_bad_correction(static_cast<uint8_t>(p1), bytes(p2)); break;
    case 70: img_set_resampler_bandwidth(bytes(p1)[0], bytes(p1)[1]); break;
    case 71: img_set_cfa_leakage_filter(bytes(p1)); break;
    case 91: img_adj_install(bytes(p1), p2); break;
    default: break;  // codes whose handlers this build does not have are ignored
  }
}

// ---- tasks ----

void mgr_task(VP_INT) {
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    // A failed receive is followed by a delay, so that a lasting error does not turn this loop
    // into a spin that starves lower-priority tasks.
    if (rcv_mqueue(m.rec.queue, &code, &p1, &p2) < 0) {
      dly_tsk(10);
      continue;
    }
    img_mgr_dispatch(code, p1, p2);
  }
}

// Passes each video-input event on to the image manager's wait, then runs the zoom's frame: its
// higher priority orders a zoom step before the exposure writes of the same frame.
void dzoom_task(VP_INT) {
  m.dzoom_running = 1;
  for (;;) {
    FLGPTN ptn = 0;
    if (wai_flg(m.dzoom_flag, 1, TWF_ORW, &ptn) != E_OK) {
      dly_tsk(10);
      continue;
    }
    img_vin_flag_set();
    // The interrupt handler masked its own line, so each pass must enable it again, or no further
    // video-input event would arrive. The event has already been handed on by then.
    img_vin_irq_enable();
    img_dzoom_frame();
    img_dzoom_end();
    img_eis_wake();
  }
}

// TA_ACT makes the task ready at once, so whatever it uses must exist before this call: the queue
// for the manager, the flag for the zoom task. The stack is cleared here, so it must not belong to
// a running task. Returns the kernel's id, or its error code when that is not positive.
ID create_task(TASK_FP fn, PRI pri, uint8_t* stack, size_t size, const char* name) {
  std::memset(stack, 0, size);
  const T_CTSK t{TA_HLNG | TA_ACT, 0, fn, static_cast<uint16_t>(pri), size, stack};
  const ER_ID id = acre_tsk(&t);
  if (id > 0) set_tsk_name(id, name);
  return id;
}

// Kernel errors become 0, so callers need only test for a positive id.
int16_t create_flag() {
  const T_CFLG f{FLAG_ATTR, 0};
  const ER_ID id = acre_flg(&f);
  return static_cast<int16_t>(id > 0 ? id : 0);
}

}  // namespace

const img_mgr_rec& img_mgr() { return m.rec; }
const img_frame_timing& img_timing() { return m.timing; }
// Handed out writable. While its busy field is set, img_commit_mode puts off the mode change.
img_dzoom_status& img_dzoom_status_rec() { return m.dzoom; }
// The mask keeps any index inside the two blocks: 2 gives block 0 and 3 gives block 1.
const uint8_t* img_ctl_block(int i) { return ctl_blocks[i & 1]; }

// A code without a row counts as two plain values. A new message that carries a pool block
// therefore needs a row here, or its block is never returned.
img_msg_shape img_msg_shape_of(uint32_t code) {
  for (const shape_row& r : SHAPES)
    if (r.code == code) return r.shape;
  return V;
}

// Releases by the code's shape, not by what the sender did: code 86 frees both words, code 28 only
// the second, code 50 none. The shape is looked up after the handler, when the blocks are no
// longer needed.
void img_mgr_dispatch(uint32_t code, uint32_t p1, uint32_t p2) {
  handle(code, p1, p2);
  const img_msg_shape s = img_msg_shape_of(code);
  if (s.p1 == K::BLOCK) release(p1);
  if (s.p2 == K::BLOCK) release(p2);
}

// Copies a record into a pool block and returns its physical address, or 0 when there is no pool
// or no room. It polls instead of waiting for memory. A null record gives a zeroed block. The
// caller owns the block until a message carrying it is queued.
uint32_t img_mgr_block(const void* rec, uint32_t size) {
  if (m.rec.pool <= 0) return 0;
  VP blk = nullptr;
  if (pget_mpl(m.rec.pool, size, &blk) != E_OK || !blk) return 0;
  if (rec) std::memcpy(blk, rec, size);
  else std::memset(blk, 0, size);
  return dram_phys(blk);
}

// A nonzero size sends that word as a pool block and ignores v1 or v2; a zero size sends the value
// itself. The sizes must agree with the code's shape, because the dispatcher frees by shape alone.
// Once the send succeeds the blocks belong to the manager task; on each failure path they are
// released here and -1 is returned.
int img_mgr_post(uint32_t code, const void* rec1, uint32_t size1, const void* rec2, uint32_t size2,
                 uint32_t v1, uint32_t v2) {
  uint32_t w1 = v1, w2 = v2;
  if (size1) {
    w1 = img_mgr_block(rec1, size1);
    if (!w1) return -1;
  }
  if (size2) {
    w2 = img_mgr_block(rec2, size2);
    if (!w2) {
      if (size1) release(w1);
      return -1;
    }
  }
  if (m.rec.queue <= 0 || snd_mqueue(m.rec.queue, code, w1, w2) < 0) {
    if (size1) release(w1);
    if (size2) release(w2);
    return -1;
  }
  return 0;
}

int img_mgr_create_queue() {
  const int q = acre_mqueue(IMG_QUEUE_LEN);
  if (q <= 0) return -1;
  m.rec.queue = static_cast<int16_t>(q);
  return 0;
}

// ---- interrupts ----

void img_vdsp_isr(VP_INT) {
  // Stamped before the mode check, so that img_wait_vin has a current frame time in every DSP
  // mode.
  m.timing.last_vdsp_ms = now_ms();
  if (iav_get_dsp_op_mode() != ENCODE_MODE) return;
  const uint32_t n = ++img_st.frame_counters[1];
  // The polling send is used because an interrupt handler may not wait for room. When it fails,
  // the frame number has already moved on, so frames still queued are no longer the newest and are
  // skipped until a later send gets through.
  if (ipsnd_mqueue(m.rec.queue, IMG_MSG_FRAME, n, 0) != 0)
    printk("Warning: more than 128 messages!");
}

void img_vin_isr(VP_INT) {
  m.timing.last_vin_ms = now_ms();
  iset_flg(m.dzoom_flag, 1);
  // Masked until the zoom task has passed the event on.
  disable_irq(DSP_VIN_IRQ, img_vin_isr);
  // Must follow the masking: with the mark still set, img_vin_irq_enable would return early and
  // the line would stay masked.
  m.vin_enabled = 0;
}

// The mark keeps enables and disables paired, so repeated calls do no harm. The idle mode switches
// this interrupt off, and a mode request that leaves idle switches it on again.
void img_vdsp_irq_enable() {
  if (m.rec.vdsp_enabled) return;
  enable_irq(DSP_VDSP_IRQ, img_vdsp_isr);
  m.rec.vdsp_enabled = 1;
}

void img_vdsp_irq_disable() {
  if (!m.rec.vdsp_enabled) return;
  disable_irq(DSP_VDSP_IRQ, img_vdsp_isr);
  m.rec.vdsp_enabled = 0;
}

void img_vin_irq_enable() {
  if (m.vin_enabled) return;
  enable_irq(DSP_VIN_IRQ, img_vin_isr);
  m.vin_enabled = 1;
}

void img_vin_irq_disable() {
  if (!m.vin_enabled) return;
  disable_irq(DSP_VIN_IRQ, img_vin_isr);
  m.vin_enabled = 0;
}

int img_vin_flag_create() {
  m.timing.vin_flag = create_flag();
  return m.timing.vin_flag > 0 ? 0 : -1;
}

void img_vin_flag_set() { set_flg(m.timing.vin_flag, 1); }
// clr_flg takes the bits to keep, so this pattern clears bit 0 alone.
void img_vin_flag_clear() { clr_flg(m.timing.vin_flag, ~FLGPTN{1}); }

// Returns 1 once the frame's video-input event has come, and 0 when the frame is to be skipped;
// img_aaa_frame_step then leaves without writing exposure or filters.
int img_wait_vin() {
  const uint32_t t = now_ms();
  // With the last wait at 1000 ms, a call at 1003 is skipped and becomes the new reference, so a
  // call at 1007 is only 4 ms later and is skipped too.
  if (t - m.timing.last_wait_ms < SKIP_MS) {
    m.timing.last_wait_ms = t;
    printk("**** skip one VDSP ***** time:%d", static_cast<int>(t));
    return 0;
  }
  // Both interrupt handlers write these times, so they are locked out while the times are compared
  // and the flag is cleared.
  loc_cpu();
  // With the DSP frame at 1020 and the video input at 1008, the gap of 12 exceeds 8: a flag still
  // set belongs to an earlier frame and is dropped, so that the wait below takes the next event. A
  // gap of 5 keeps it.
  if (m.timing.last_vdsp_ms - m.timing.last_vin_ms > STALE_MS)
    clr_flg(m.timing.vin_flag, ~FLGPTN{1});
  unl_cpu();
  // A video input that stopped must not hold the task: every sender would block behind the full
  // queue. After a few frame periods the frame is skipped; the next one waits again.
  FLGPTN ptn = 0;
  if (twai_flg(m.timing.vin_flag, 1, TWF_ORW, &ptn, IMG_VIN_TIMEOUT_MS) != E_OK) {
    // Only the first timeout of an outage prints; later ones just raise the count, which is
    // reported when the input returns.
    if (m.vin_lost++ == 0) printk("img_wait_vin: no video input, frame skipped");
    return 0;
  }
  if (m.vin_lost)
    printk("img_wait_vin: video input back after %u skipped frames",
           static_cast<unsigned>(m.vin_lost));
  m.vin_lost = 0;
  img_vin_flag_clear();
  // Taken after the wait, so the spacing test measures from its completion, not from the call.
  m.timing.last_wait_ms = now_ms();
  return 1;
}

// Mirrors a byte grid in place: bit 0 of how swaps top and bottom, bit 1 left and right, and 3
// does both, a half turn. An empty or null grid is a success with nothing done. A row may hold at
// most 256 bytes, the size of the scratch buffer; the number of rows is not limited.
int img_flip_grid(uint32_t cols, uint32_t rows, uint8_t* bytes, uint32_t how) {
  if (how > 3) return -1;
  if (!bytes || !cols || !rows) return 0;
  std::array<uint8_t, 256> scratch{};
  if (cols > scratch.size()) return -1;
  if (how & 1)
    for (uint32_t r = 0; r < rows / 2; ++r) {
      // Only half the rows are visited, or each pair would be swapped back: with 5 rows, 0 trades
      // with 4 and 1 with 3, and row 2 stays.
      uint8_t* a = bytes + r * cols;
      uint8_t* b = bytes + (rows - 1 - r) * cols;
      std::memcpy(scratch.data(), a, cols);
      std::memcpy(a, b, cols);
      std::memcpy(b, scratch.data(), cols);
    }
  if (how & 2)
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* row = bytes + r * cols;
      // The reversed row is built aside, since writing in place would overwrite bytes not yet
      // read: 1 2 3 4 becomes 4 3 2 1.
      for (uint32_t c = 0; c < cols; ++c) scratch[c] = row[cols - 1 - c];
      std::memcpy(row, scratch.data(), cols);
    }
  return 0;
}

// ---- initialisation ----

void img_mgr_init() {
  std::memset(mgr_stack, 0, sizeof mgr_stack);
  // Forgets every id, so this must run before the tasks and interrupts exist, not as a restart.
  std::memset(&m, 0, sizeof m);
  // Step 2: the sensor, lens and stabilisation input.
  ov2710_info info{};
  ov2710_get_info(&info);
  img_st.sensor_kind = info.head[1];
  lens_info lens{};
  lens_get_info(&lens);
  img_st.lens_id = lens.lens_id;
  // The OV2710 reads out through a window the stabiliser may move.
  img_eis_reset();
  img_eis_set_state(1);
  gyro_info gi{};
  gyro_get_info(&gi);
  m.timing.eis_cfg = gi.b[gyro_at::TYPE];
  bool ok = true;
  // Step 3: the parameter-block pool.
  VP mem = nullptr;
  // Without this memory no queue, task or interrupt is set up, and img_mgr_post returns -1 because
  // the ids stay 0. The defaults at the end are still applied.
  if (get_mpl(HEAP_MPLID, IMG_POOL_SIZE, &mem) != E_OK || !mem) {
    printk("img buffer alloc memory error");
    printk(" Image Manager Init Fail!!");
  } else {
    m.rec.pool_mem = dram_phys(mem);
    const T_CMPL p{0, IMG_POOL_SIZE, mem};
    const ER_ID pool = acre_mpl(&p);
    m.rec.pool = static_cast<int16_t>(pool > 0 ? pool : 0);
    ok = pool > 0;
    // Step 4: queue and task.
    ok = img_mgr_create_queue() == 0 && ok;
    const ID task =
        create_task(mgr_task, IMG_MGR_PRI, mgr_stack, sizeof mgr_stack, "Image Manager");
    m.rec.task = static_cast<int16_t>(task > 0 ? task : 0);
    ok = ok && task > 0;
    // Step 5: the zoom task.
    m.dzoom_flag = create_flag();
    // Set before the zoom task is created, since that task may run at once.
    m.dzoom.increment = 1;
    m.dzoom_task = static_cast<int16_t>(
        create_task(dzoom_task, IMG_DZOOM_PRI, dzoom_stack, sizeof dzoom_stack, "Digital Zoom"));
    ok = ok && m.dzoom_task > 0;
    // Step 6: the stabiliser, on a board that has a stabilisation input.
    if (ok && m.timing.eis_cfg != GYRO_TYPE_NONE) {
      img_eis_init();
      ok = img_eis_start_task() == 0;
    }
    // Step 7: the links, statistics buffer, default layout, video-input flag, frame counter.
    sensor_img_link(m.rec.queue, m.rec.pool);
    // The call stands to the left of the && so that it is made even when an earlier step has
    // failed; the other way round it would be skipped.
    ok = img_create_stat_buffer() == 0 && ok;
    img_dsp_aaa_defaults();
    ok = img_vin_flag_create() == 0 && ok;
    // Cleared before the handler that counts it up is installed.
    img_st.frame_counters[1] = 0;
    // Step 8: the interrupts; only the video input's is enabled now.
    ok = request_irq(DSP_VDSP_IRQ, IRQ_FLAGS, img_vdsp_isr, 0) == 0 && ok;
    ok = request_irq(DSP_VIN_IRQ, IRQ_FLAGS, img_vin_isr, 0) == 0 && ok;
    // The DSP frame interrupt stays off until img_set_mode_request leaves the idle mode with a
    // source from 1 to 19.
    img_vin_irq_enable();
    if (!ok) printk(" Image Manager Init Fail!!");
  }
  printk_dsp_off();
  img_alloc_aaa_stat_buf();
  img_state_defaults();
  img_aaa_defaults();
  img_bad_pixel_init_maps();
  img_exif_info_defaults();
  img_dzoom_init();
}
