// The CAVLC encode service: rings, the task and its message, the per-picture step around the
// re-encoding library, the results report and the muxer's notifications.
#include "dsp/cavlc_task.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_cmd_cavlc.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mqueue.h"
#include "printk.h"
#include "rct.h"
#include "sysmem.h"

namespace {

// EOS_COUNT takes the place of the picture count in the NOTIFY_FRAMES message that closes a drain.
constexpr uint32_t NOTIFY_FRAMES = 0x50000000, NOTIFY_OTHERS = 0x50000001, EOS_COUNT = 0xffff;
constexpr uint32_t DTQ_COUNT = 64, MPL_SIZE = 2816, STACK_SIZE = 8192;
constexpr PRI TASK_PRI = 47;

// The kernel objects are built directly on dtq_area, mpl_area and stack, so this state needs
// static storage for as long as the task exists. An id of -1 means that object was not created.
struct cavlc_task_state_t {
  cavlc_stats_t stats;
  cavlc_task_ids_t ids{-1, -1, -1, -1};
  VP_INT dtq_area[DTQ_COUNT];
  alignas(8) uint8_t mpl_area[MPL_SIZE];
  alignas(8) uint8_t stack[STACK_SIZE];
  // Non-null means the ring is held. These are the pointers rel_mpl needs; the ring base itself is
  // rounded up and may lie past the start of the block.
  void* pj_blk;  // the rings' pool blocks
  void* hdr_blk;
};

cavlc_task_state_t ts;

// Rounds up to a cache line: 33 gives 64, while 0 and exact multiples of 32 stay as they are.
uint32_t round32(uint32_t v) { return (v + 31) & ~31u; }

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

// Invalidates [addr, addr + len) of a ring, in two pieces when it passes the ring's limit.
void inv_ring(uint32_t base, uint32_t limit, uint32_t addr, uint32_t len) {
  // The limit is the ring's last byte, not one past it. With base 0x000, limit 0x0FF, addr 0x0E0
  // and len 0x40 the first piece is 0x20 bytes and the other 0x20 start again at base. The length
  // must not exceed the ring.
  if (len == 0 || addr < base || addr > limit) return;
  if (addr + len - 1 <= limit) {
    inv_d_cache_region(dram_ptr(addr), round32(len));
    return;
  }
  uint32_t first = limit - addr + 1;
  inv_d_cache_region(dram_ptr(addr), round32(first));
  inv_d_cache_region(dram_ptr(base), round32(len - first));
}

// Wraps at most once, so n must not exceed the ring. For a ring 0x1000 to 0x1FFF, wp 0x1FE0 plus
// 0x40 is 0x2020, which becomes 0x1020; landing exactly on 0x2000 gives 0x1000.
uint32_t out_advance(const cavlc_config_t& es, uint32_t wp, uint32_t n) {
  uint32_t p = wp + n;
  return p > es.bits_end ? es.bits_start + (p - es.bits_end - 1) : p;
}

// Takes the pointer by reference so that it is cleared with the release, and a second call does
// nothing.
void give_back(void*& blk) {
  if (blk) rel_mpl(HEAP_MPLID, blk);
  blk = nullptr;
}

// Besides the block, the addresses in the shared encoder state are zeroed, so they do not go on
// naming memory that is back in the pool.
void release_pjpeg(cavlc_config_t& es) {
  if (!ts.pj_blk) {
    printk("========== pjpeg memory had been released ==========");
    return;
  }
  give_back(ts.pj_blk);
  es.aux_block = es.aux_start = es.aux_end = 0;
  printk("========== pjpeg memory release done ===========");
}

void release_header(cavlc_config_t& es) {
  if (!ts.hdr_blk) {
    printk("========== header memory had been released ===========");
    return;
  }
  give_back(ts.hdr_blk);
  es.src_block = es.src_start = es.src_end = 0;
  printk("========== header memory release done ==========");
}

// One ring from pool 1: a 32-aligned base inside a block 32 bytes larger than the ring.
bool take_ring(uint32_t size, void*& blk, uint32_t& block, uint32_t& base, uint32_t& limit) {
  // The size is rounded down, so 100 becomes 96 and anything under 32 becomes 0 and fails. The
  // extra 32 bytes requested make up for what rounding the base up can lose.
  size &= ~31u;
  if (size == 0 || pget_mpl(HEAP_MPLID, size + 32, &blk) != E_OK) {
    // The callers take a non-null block as an allocated ring, so a failure must leave it null.
    blk = nullptr;
    return false;
  }
  block = dram_phys(blk);
  // A block at 0x1010 for a ring of 0x100 bytes gives base 0x1020 and limit 0x111F, inside the
  // block's end at 0x1130.
  base = round32(block);
  limit = base + size - 1;
  return true;
}

// Sends nothing for an empty batch. Resetting slot makes the next picture use the first result
// entry again.
void send_report(cavlc_config_t& es) {
  if (es.slot == 0) return;
  dsp_cavlc_results_report_cmd(&es, es.slot);
  es.slot = 0;
}

// Without a sync record or a queue nothing is sent and the counts keep adding up until a later
// call can deliver them.
void notify(uint32_t obj) {
  cavlc_stats_t& s = ts.stats;
  const iavobj_sync_t* sync = iavobj_sync_of(obj);
  int q = sync ? sync->frame_thres_queue : 0;
  uint32_t t = sync ? sync->frame_thres_frames : 0;
  if (s.pics_pending > 0 && s.first_sent == 0) {
    // The first pictures of a recording go out at once, whatever the threshold.
    if (q > 0 && t > 0) {
      psnd_mqueue(q, NOTIFY_FRAMES, s.pics_pending, 0);
      s.first_sent = 1;
      s.pics_pending = 0;
    }
  } else if (q > 0 && t > 0 && t <= s.pics_pending) {
    // The count is cleared only after a successful send, so pictures from a failed one are
    // included in the next message.
    if (psnd_mqueue(q, NOTIFY_FRAMES, s.pics_pending, 0) == 0)
      s.pics_pending = 0;
    else
      printk("ERR: snd msg in cavlc encode busy mode");
  }
  // Other frames have no threshold: one pending frame is enough.
  if (s.others_pending >= 1 && q > 0) {
    if (psnd_mqueue(q, NOTIFY_OTHERS, s.others_pending, 0) == 0)
      s.others_pending = 0;
    else
      printk("ERR: snd msg in video encode mode");
  }
}

// The next descriptor the DSP wrote, or null when the object has no slot to look at.
bits_info_t* next_desc(uint32_t obj) {
  // The result points into DRAM, not at a copy, so what cavlc_encode_frame writes through it
  // changes the descriptor itself.
  uint32_t a = iavobj_get_desc_buf_wp(obj);
  return a == IAVOBJ_NO_ADDR ? nullptr : dram_at<bits_info_t>(a);
}

// Copies a frame that is not coded (a JPEG picture) from the header ring to the output.
void copy_other(cavlc_config_t& es, uint32_t src, uint32_t len) {
  // Works with offsets, and each pass stops at the nearest of the data's end, the source ring's
  // end and the output's end. bits_pos is only read here; the caller advances it after recording
  // the frame's start.
  const uint8_t* hb = dram_at<uint8_t>(es.src_start);
  uint8_t* ob = dram_at<uint8_t>(es.bits_start);
  uint32_t hsize = es.src_end - es.src_start + 1, osize = es.bits_end - es.bits_start + 1;
  uint32_t s = (src - es.src_start) % hsize, d = es.bits_pos - es.bits_start;
  while (len > 0) {
    uint32_t n = std::min({len, hsize - s, osize - d});
    std::memmove(ob + d, hb + s, n);
    s = (s + n) % hsize;
    d = (d + n) % osize;
    len -= n;
  }
}

void task_main(VP_INT) {
  printk("CAVLC Boot.........");
  for (;;) {
    VP_INT data = 0;
    if (rcv_dtq(ts.ids.dtq, &data) != E_OK) continue;
    auto* blk = reinterpret_cast<cavlc_msg_t*>(data);
    // The message is copied out and its block released before the work starts, so a long encode
    // does not hold pool space that senders need.
    cavlc_msg_t msg = *blk;
    rel_mpl(ts.ids.mpl, blk);
    cavlc_handle_msg(&msg);
  }
}

}  // namespace

const cavlc_task_ids_t* cavlc_task_ids() { return &ts.ids; }
const cavlc_stats_t* cavlc_stats_get() { return &ts.stats; }

// Call this once and before cavlc_alloc_mem: it forgets ring blocks without giving them back to
// the pool.
void cavlc_task_init() {
  ts.stats = {};
  ts.pj_blk = ts.hdr_blk = nullptr;
  const T_CDTQ dq{0, DTQ_COUNT, ts.dtq_area};
  ER_ID d = acre_dtq(&dq);
  ts.ids.dtq = static_cast<int16_t>(d > 0 ? d : -1);
  const T_CMPL mp{0, MPL_SIZE, ts.mpl_area};
  ER_ID p = acre_mpl(&mp);
  ts.ids.mpl = static_cast<int16_t>(p > 0 ? p : -1);
  const T_CMTX mx{0, 2};
  ER_ID x = acre_mtx(&mx);
  ts.ids.mtx = static_cast<int16_t>(x > 0 ? x : -1);
  std::memset(ts.stack, 0, sizeof ts.stack);
  printk("Initialize cavlc task");
  // TA_ACT makes the task ready as soon as it is created, so the queue and the pool it uses must
  // exist by now.
  const T_CTSK tk{TA_HLNG | TA_ACT, 0, task_main, TASK_PRI, STACK_SIZE, ts.stack};
  ER_ID t = acre_tsk(&tk);
  ts.ids.tsk = static_cast<int16_t>(t > 0 ? t : -1);
  if (t > 0) set_tsk_name(t, "cavlc_task");
}

// Returns 0, or 1 or 2 for the ring that failed. A ring already held is kept at its old size,
// whatever size is asked for now.
int cavlc_alloc_mem(uint32_t pjpeg_size, uint32_t header_size) {
  cavlc_config_t& es = *cavlc_enc_state_get();
  ts.stats.enabled = 1;
  if (ts.pj_blk) {
    printk("========== pjpeg memory had been allocated ==========");
  } else if (take_ring(pjpeg_size, ts.pj_blk, es.aux_block, es.aux_start, es.aux_end)) {
    inv_d_cache_region(dram_ptr(es.aux_start), es.aux_end - es.aux_start + 1);
    printk("pjpeg mem base/limit/size 0x%x, 0x%x, %x", es.aux_start, es.aux_end,
           es.aux_end - es.aux_start + 1);
  } else {
    printk("===========alloc pjpeg memory error===========");
    ts.stats.enabled = 0;
    return 1;
  }
  if (ts.hdr_blk) {
    printk("========== header memory had been allocated ==========");
  } else if (take_ring(header_size, ts.hdr_blk, es.src_block, es.src_start, es.src_end)) {
    printk("header mem base/limit/size 0x%x, 0x%x, %x", es.src_start, es.src_end,
           es.src_end - es.src_start + 1);
  } else {
    printk("======== alloc header memory error ==========");
    // The second ring failed, so the first is given back too: the service has both rings or
    // neither. The header release finds no block and only logs.
    release_pjpeg(es);
    release_header(es);
    ts.stats.enabled = 0;
    return 2;
  }
  return 0;
}

void cavlc_release_mem() {
  cavlc_config_t& es = *cavlc_enc_state_get();
  release_pjpeg(es);
  release_header(es);
  cavlc_stats_t& s = ts.stats;
  s.enabled = 0;
  if (s.i_count == 0 || s.p_count == 0) return;
  uint32_t i_t = s.i_time / s.i_count, p_t = s.p_time / s.p_count;
  uint32_t i_b = s.i_bytes / s.i_count, p_b = s.p_bytes / s.p_count;
  printk("CAVLC ENC I: TIME_AVE= %d ms, SIZE_AVE=%d byte, FRAME=%d", i_t, i_b, s.i_count);
  printk("CAVLC ENC P: TIME_AVE =%d ms, SIZE_AVE=%d byte ,FRAME=%d", p_t, p_b, s.p_count);
  // One I and 29 P pictures a second.
  uint32_t mips = ((i_t + 29 * p_t) * (rct_get_core_freq() / 1000000) + 500) / 1000;
  uint32_t kbps = (i_b + 29 * p_b) * 8 / 1000;
  printk("CAVLC ENC MIPS=%d, BITRATE=%d kbps,", mips, kbps);
}

// Clears the ring addresses too, so it belongs before cavlc_alloc_mem, which does not fill them in
// again for a block it already holds.
void cavlc_encode_init(cavlc_config_t** state_out) {
  printk("========== cavlc encode init ===========");
  cavlc_config_t* es = cavlc_enc_state_get();
  *es = {};
  if (state_out) *state_out = es;
}

// Points the output at the object's bitstream buffer and restarts the counters, so the averages
// cover the time since the last setup. The input rings are left alone.
void cavlc_encode_setup(uint32_t obj) {
  printk("========== cavlc encode setup ===========");
  cavlc_config_t& es = *cavlc_enc_state_get();
  es.bits_start = iavobj_get_bits_base(obj);
  es.bits_end = iavobj_get_bits_limit(obj);
  es.bits_pos = es.bits_start;
  cavlc_stats_t& s = ts.stats;
  s.first_sent = s.pics_pending = s.others_pending = 0;
  cavlc_lib_setup();
  s.i_time = s.p_time = s.i_count = s.p_count = s.i_bytes = s.p_bytes = 0;
}

uint32_t cavlc_is_enabled() { return ts.stats.enabled; }

// On success the block belongs to the receiver, which releases it after copying; on failure it is
// released here. The pool is polled, so an exhausted one fails at once.
int cavlc_send_msg(ID dtq_id, ID mpl_id, uint16_t mode, int32_t count, uint32_t obj) {
  VP blk = nullptr;
  if (pget_mpl(mpl_id, sizeof(cavlc_msg_t), &blk) != E_OK) {
    printk("Send CAVLC message Error");
    return -1;
  }
  auto* m = static_cast<cavlc_msg_t*>(blk);
  m->mode = mode;
  m->count = count;
  m->obj = obj;
  if (snd_dtq(dtq_id, reinterpret_cast<VP_INT>(m)) != E_OK) {
    rel_mpl(mpl_id, blk);
    printk("Send CAVLC message Error");
    return -1;
  }
  return 0;
}

// Handles the descriptor at the object's write position and rewrites it to point into the output
// ring. It does not step to the next one: the caller does that with iavobj_dsp_add_desc.
int cavlc_encode_frame(uint32_t obj) {
  cavlc_stats_t& s = ts.stats;
  if (s.enabled == 0) return CAVLC_FRAME_OFF;
  bits_info_t* d = next_desc(obj);
  if (!d) return CAVLC_FRAME_OFF;
  cavlc_config_t& es = *cavlc_enc_state_get();
  // The type is in the low three bits and the byte count in the upper 24: 0x00123402 is type 2
  // with 0x1234 bytes.
  uint32_t type = d->size_flags & 7, size = d->size_flags >> 8;
  if (d->frame_num == BITS_FRAME_EOS) {
    if (type < 5)
      s.pics_pending++;
    else
      s.others_pending++;
    return CAVLC_FRAME_EOS;
  }
  if (type <= 4) {
    s.pics_pending++;
    es.src_addr = d->start_addr | DSP_ARM_BASE;
    es.src_bytes = size;
    // Cached lines over this input are dropped before the library runs, so it reads what the DSP
    // wrote to DRAM.
    inv_ring(es.src_start, es.src_end, es.src_addr, size);
    uint32_t slot = es.slot % CAVLC_RESULTS_MAX;
    es.slot_stats[slot] = {};
    uint32_t t0 = now_ms();
    cavlc_lib_encode();
    // Unsigned subtraction stays right when the millisecond counter wraps between the two
    // readings.
    uint32_t elapsed = now_ms() - t0;
    if (es.slice_type == 2) {
      s.i_count++;
      s.i_time += elapsed;
      s.i_bytes += es.consumed;
    } else if (es.slice_type == 0) {
      s.p_count++;
      s.p_time += elapsed;
      s.p_bytes += es.consumed;
    }
    // The start must be recorded before bits_pos moves on. The size below replaces the upper 24
    // bits and keeps the low eight flag bits.
    d->start_addr = es.bits_pos;
    d->size_flags = es.consumed << 8 | (d->size_flags & 0xff);
    es.slot_sizes[slot] = es.consumed * 8;
    // The position moves in steps of 32 while the descriptor keeps the exact size: 100 bytes use
    // up 128.
    es.bits_pos = out_advance(es, es.bits_pos, round32(es.consumed));
    es.slot++;
    if (es.cavlc_error != 0)
      printk("========== CAVLC ENC ERROR Slice_type: %d, ErrorCode: %x ==========", es.slice_type,
             es.cavlc_error);
    return CAVLC_FRAME_CODED;
  }
  s.others_pending++;
  if (size == 0) {
    d->start_addr = es.bits_pos;
    return CAVLC_FRAME_OTHER;
  }
  uint32_t len = round32(size);
  uint32_t src = d->start_addr | DSP_ARM_BASE;
  // The rounded length is tested because that is what gets copied. Passing this check also meets
  // the single-wrap condition of inv_ring and out_advance.
  if (len > es.src_end - es.src_start + 1 || len > es.bits_end - es.bits_start + 1 ||
      src < es.src_start || src > es.src_end) {
    // A frame that cannot lie in the header ring or fit the output is not copied: it goes out
    // empty rather than over the pictures before it.
    printk("ERR: cavlc frame of %u bytes at 0x%x not copied", size, src);
    d->start_addr = es.bits_pos;
    d->size_flags &= 0xff;
    return CAVLC_FRAME_OTHER;
  }
  inv_ring(es.src_start, es.src_end, src, len);
  copy_other(es, src, len);
  d->start_addr = es.bits_pos;
  es.bits_pos = out_advance(es, es.bits_pos, len);
  return CAVLC_FRAME_OTHER;
}

void cavlc_handle_msg(const cavlc_msg_t* msg) {
  cavlc_stats_t& s = ts.stats;
  cavlc_config_t& es = *cavlc_enc_state_get();
  s.cur_msg = msg;
  uint32_t obj = msg->obj;
  if (msg->mode == CAVLC_MODE_CODE) {
    es.slot = 0;
    for (int32_t i = 0; i < msg->count; i++) {
      int r = cavlc_encode_frame(obj);
      // With the service disabled the loop goes on, so the descriptors are still passed along
      // uncoded.
      if (r == CAVLC_FRAME_OFF && s.enabled != 0) break;  // no descriptor slot left
      iavobj_dsp_add_desc(obj);
      // A report carries six pictures: larger batches go out six at a time.
      if (es.slot == CAVLC_RESULTS_MAX) send_report(es);
    }
    // Sends the remainder: a batch of eight has reported six in the loop and reports two here.
    send_report(es);
    notify(obj);
  } else if (msg->mode == CAVLC_MODE_DRAIN) {
    printk("===CAVLC_ENCODE_IDLE===");
    // Every descriptor slot at most once: a stream whose end never comes stops there.
    int32_t slots = iavobj_get_desc_len(obj) / static_cast<int32_t>(sizeof(bits_info_t));
    es.slot = 0;
    for (int32_t i = 0; i < slots; i++) {
      int r = cavlc_encode_frame(obj);
      if (r == CAVLC_FRAME_OFF) break;
      // The end descriptor is passed along as well, before the loop stops on it.
      iavobj_dsp_add_desc(obj);
      if (r == CAVLC_FRAME_EOS) break;
      es.slot = 0;  // the encoder is idle: nothing reports these bits back
    }
    const iavobj_sync_t* sync = iavobj_sync_of(obj);
    if (sync && sync->frame_thres_queue > 0) psnd_mqueue(sync->frame_thres_queue, NOTIFY_FRAMES, EOS_COUNT, 0);
    iav_eos_flag_set(IAV_EOS_FLG);
    // Lets the first pictures of the next recording go out without waiting for the threshold.
    s.first_sent = 0;
  } else {
    printk("ERR: unknown cavlc encode mode %d", msg->mode);
  }
}
