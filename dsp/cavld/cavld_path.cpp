// The software H.264 decode path around the CAVLD library: the job ring the demuxers fill, the
// worker that converts one job per tick, the start-up batch, the thumbnail conversion in place,
// trick-play pacing and the decoder's buffers.
#include "dsp/cavld_path.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_map.h"
#include "dsp/iavobj.h"
#include "mqueue.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t I_SLICE = 2;
constexpr RELTIM STOP_POLL_MS = 100;

struct cavld_path_t {
  bool out_created;
  uint32_t out_size;
  uint32_t out_obj;
  bool skip;
  int32_t skip_counter;
  int32_t skip_step;
  cavld_worker_t* worker;
  cavlc_job_t* ring;
  // Pool blocks held.
  void* stage_out_blk;
  void* stage_in_blk;
  void* work_blk;
};

cavld_path_t ps;
cavld_io_t io;
FW_BSS(ps);
FW_BSS(io);

// --- helpers ---

uint8_t* ptr(uint32_t a) { return dram_at<uint8_t>(a); }
uint32_t phys(const uint8_t* p) { return dram_phys(p); }

void give_back(void*& blk) {
  if (blk) rel_mpl(HEAP_MPLID, blk);
  blk = nullptr;
}

bool take(void*& blk, uint32_t size) {
  if (blk) return true;
  if (pget_mpl(HEAP_MPLID, size, &blk) != E_OK) {
    blk = nullptr;
    return false;
  }
  return true;
}

// The conversion's working blocks (its staging out and in, its work area) taken from the heap and
// named to the converter; 1 to 3 tells which one could not be had.
int take_stages() {
  if (!take(ps.stage_out_blk, CAVLD_STAGE_OUT_BYTES)) return 1;
  io.stage_out = static_cast<uint32_t*>(ps.stage_out_blk);
  if (!take(ps.stage_in_blk, CAVLD_STAGE_IN_BYTES)) return 2;
  io.stage_in = static_cast<uint8_t*>(ps.stage_in_blk);
  if (!take(ps.work_blk, CAVLD_WORK_BYTES)) return 3;
  io.work = static_cast<uint8_t*>(ps.work_blk);
  return 0;
}

// The working blocks back to the heap, the converter told so.
void give_back_stages() {
  give_back(ps.stage_out_blk);
  give_back(ps.stage_in_blk);
  give_back(ps.work_blk);
  io.stage_out = nullptr;
  io.stage_in = nullptr;
  io.work = nullptr;
}

// Bytes from start to end inclusive, counted round the input ring when end lies before start.
uint32_t ring_span(uint32_t start, uint32_t end) {
  if (end >= start) return end - start + 1;
  return phys(io.in_limit) - start + 1 + end - phys(io.in_base) + 1;
}

// Points the library at the unit of a job: in place, or staged when it wraps round the input
// ring. False when a wrapped unit does not fit the staging buffer.
bool set_frame(const cavlc_job_t& job) {
  io.dec_wp = io.stage_out;
  const uint32_t base = phys(io.in_base), limit = phys(io.in_limit);
  if (job.start < base || job.start > limit || job.end < base || job.end > limit) {
    printk("cavld: a unit at 0x%08x..0x%08x outside the input buffer, dropped", job.start, job.end);
    return false;
  }
  if (job.end >= job.start) {
    io.frame_start = io.read_ptr = ptr(job.start);
    io.frame_end = ptr(job.end);
    return true;
  }
  const uint32_t first = limit - job.start + 1;
  const uint32_t second = job.end - base + 1;
  if (uint64_t{first} + second > CAVLD_STAGE_IN_BYTES) {
    printk("cavld: a wrapped unit of %u bytes does not fit the staging buffer, dropped",
           first + second);
    return false;
  }
  std::memcpy(io.stage_in, ptr(job.start), first);
  std::memcpy(io.stage_in + first, io.in_base, second);
  io.frame_start = io.read_ptr = io.stage_in;
  io.frame_end = io.stage_in + first + second - 1;
  return true;
}

// Converts the staged unit. A unit whose output would pass the output staging buffer is dropped
// like one that does not fit stage_in: the stream goes on, and the library's error word is left
// as it was, since the stream itself is not at fault.
bool convert() {
  const uint32_t err_before = io.err;
  const int rc = cavld_decode_unit(&io);
  if (rc == 0 && io.out_bytes) return true;
  if (io.err & CAVLD_ERR_OUTPUT) {
    printk("cavld: the output of a unit passes the %u-byte staging buffer, dropped",
           CAVLD_STAGE_OUT_BYTES);
    io.err = err_before;
  } else {
    printk("cavld: unit not converted, err 0x%x", io.err);
  }
  return false;
}

// The converted bytes to out_wp, each 32-bit word most significant byte first, split at
// out_limit; out_end = the last byte written.
void copy_out() {
  io.out_bytes = static_cast<uint32_t>(io.dec_wp - io.stage_out) * 4;
  const uint32_t n = io.out_bytes;
  if (n == 0) return;
  const uint32_t wp = phys(io.out_wp), limit = phys(io.out_limit), base = phys(io.out_base);
  const uint32_t first = std::min(n, limit - wp + 1);
  const uint32_t words = n / 4;
  if (first % 4 == 0) {
    uint8_t* d = io.out_wp;
    for (uint32_t i = 0; i < words; i++) {
      if (i == first / 4) d = io.out_base;
      const uint32_t w = __builtin_bswap32(io.stage_out[i]);
      std::memcpy(d, &w, 4);
      d += 4;
    }
  } else {
    const auto* s = reinterpret_cast<const uint8_t*>(io.stage_out);
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t b = s[(i & ~3u) | (3 - (i & 3))];
      if (i < first)
        io.out_wp[i] = b;
      else
        io.out_base[i - first] = b;
    }
  }
  const uint32_t last = n <= first ? wp + n - 1 : base + (n - first) - 1;
  io.out_end = ptr(last);
}

// out_wp from the output object, copy out, advance the object's write pointer.
void deliver() {
  io.out_wp = ptr(iavobj_get_bits_buf_wp(ps.out_obj));
  copy_out();
  iavobj_update_bits_buf_wp(ps.out_obj, io.out_bytes);
}

void release_input(uint32_t start, uint32_t end) {
  if (ps.worker) iavobj_dsp_update_bits_rp(static_cast<uint32_t>(ps.worker->in_obj), ring_span(start, end));
}

// --- worker ---

void cyc_handler(VP_INT exinf) {
  isig_sem(reinterpret_cast<cavld_worker_t*>(exinf)->sem_id);
}

void worker_task(VP_INT exinf) {
  auto* w = reinterpret_cast<cavld_worker_t*>(exinf);
  for (;;) {
    if (wai_sem(w->sem_id) == E_OK) cavld_job_step();
  }
}

int worker_start(cavld_worker_t* w) {
  if (w->running) return 0;
  act_tsk(w->tsk_id);
  sta_cyc(w->cyc_id);
  w->running = true;
  return 0;
}

int worker_stop(cavld_worker_t* w) {
  if (!w->running) return 1;
  stp_cyc(w->cyc_id);
  // Only a worker that has finished its job and waits for the next tick is terminated.
  for (;;) {
    T_RTSK r{};
    if (ref_tsk(w->tsk_id, &r) != E_OK || r.tskstat == TTS_DMT) break;
    if ((r.tskstat & TTS_WAI) && r.tskwait == TTW_SEM &&
        (r.wobjid == 0 || r.wobjid == static_cast<uint16_t>(w->sem_id)))
      break;
    dly_tsk(STOP_POLL_MS);
  }
  ter_tsk(w->tsk_id);
  w->running = false;
  return 0;
}

int16_t id16(ER_ID id) { return static_cast<int16_t>(id > 0 ? id : -1); }

}  // namespace

// --- ring ---

void cavlcq_reset() {
  cavld_worker_t* w = ps.worker;
  if (!w) return;
  loc_mtx(w->mtx_id);
  w->rd = w->wr = w->count = 0;
  unl_mtx(w->mtx_id);
}

uint32_t cavlcq_count() {
  cavld_worker_t* w = ps.worker;
  if (!w) return 0;
  loc_mtx(w->mtx_id);
  const uint32_t n = w->count;
  unl_mtx(w->mtx_id);
  return n >= 1 && n <= CAVLD_JOBS ? n : 0;
}

uint32_t cavlcq_space() {
  cavld_worker_t* w = ps.worker;
  if (!w) return 0;
  loc_mtx(w->mtx_id);
  const uint32_t n = w->count;
  unl_mtx(w->mtx_id);
  return n >= CAVLD_JOBS ? 0 : CAVLD_JOBS - n;
}

cavlc_job_t* cavlcq_peek() {
  if (!ps.worker || !ps.ring) return nullptr;
  return &ps.ring[ps.worker->rd];
}

void cavlcq_pop() {
  cavld_worker_t* w = ps.worker;
  if (!w) return;
  w->rd = (w->rd + 1) % CAVLD_JOBS;
  loc_mtx(w->mtx_id);
  w->count--;
  unl_mtx(w->mtx_id);
}

int cavlcq_push(uint32_t start, uint32_t end, uint32_t num_pics) {
  cavld_worker_t* w = ps.worker;
  if (!w || !ps.ring) return -1;
  // A full ring would overwrite a job not yet converted: the new one is refused instead.
  if (cavlcq_space() == 0) {
    printk("cavld: job ring full, unit at 0x%08x refused", start);
    return -1;
  }
  cavlc_job_t& j = ps.ring[w->wr];
  j.start = start;
  j.end = end;
  j.num_pics = num_pics;
  w->wr = (w->wr + 1) % CAVLD_JOBS;
  loc_mtx(w->mtx_id);
  w->count++;
  unl_mtx(w->mtx_id);
  return 0;
}

void cavlcq_set_last_end(uint32_t end) {
  cavld_worker_t* w = ps.worker;
  if (!w || !ps.ring) return;
  ps.ring[w->wr == 0 ? CAVLD_JOBS - 1 : w->wr - 1].end = end;
}

// --- worker ---

void cavld_worker_create(cavld_worker_t* w, ID pool) {
  *w = cavld_worker_t{};
  w->pool_id = static_cast<int16_t>(pool);
  w->stack_size = CAVLD_STACK_BYTES;
  if (pget_mpl(pool, CAVLD_STACK_BYTES, &w->stack) != E_OK) w->stack = nullptr;
  const T_CMTX mx{0, 0};
  w->mtx_id = id16(acre_mtx(&mx));
  w->mq_id = static_cast<int16_t>(acre_mqueue(static_cast<int>(CAVLD_JOBS)));
  const T_CCYC cy{0, reinterpret_cast<VP_INT>(w), cyc_handler, CAVLD_TICK_MS, 0};
  w->cyc_id = id16(acre_cyc(&cy));
  const T_CSEM sm{0, 0, 1000};
  w->sem_id = id16(acre_sem(&sm));
  const T_CTSK tk{TA_HLNG, reinterpret_cast<VP_INT>(w), worker_task, CAVLD_WORKER_PRI,
                  CAVLD_STACK_BYTES, w->stack};
  w->tsk_id = id16(acre_tsk(&tk));
  w->start = worker_start;
  w->stop = worker_stop;
}

int cavld_start() { return ps.worker ? ps.worker->start(ps.worker) : -1; }
int cavld_stop() { return ps.worker ? ps.worker->stop(ps.worker) : 1; }

void cavld_job_step() {
  if (ps.skip) {
    if (++ps.skip_counter == ps.skip_step)
      ps.skip_counter = 0;
    else if (ps.skip_counter != 0)
      return;
  }
  if (cavlcq_count() == 0 || !io.stage_out) return;
  if (iavobj_query_bits_space(ps.out_obj) < static_cast<int32_t>(CAVLD_MIN_OUT_SPACE)) return;
  const cavlc_job_t job = *cavlcq_peek();
  if (set_frame(job) && convert()) {
    deliver();
    const iav_h264_bits_fifo_update_rec u{dsp_addr_of(phys(io.out_wp)),
                                          dsp_addr_of(phys(io.out_end)), job.num_pics};
    dsp_h264_decode_bits_fifo_update_cmd(&u);
  }
  release_input(job.start, job.end);
  cavlcq_pop();
}

// --- set-up ---

void cavlc_decode_init() {
  printk("========== cavlc decode init ===========");
  cavld_io_clear();
  if (!ps.worker) {
    // Pool blocks are 4-byte aligned; the worker record holds pointers.
    void* blk = nullptr;
    if (pget_mpl(HEAP_MPLID, sizeof(cavld_worker_t) + alignof(cavld_worker_t), &blk) != E_OK) {
      printk("cavld: no memory for the decode worker");
      return;
    }
    const auto at = reinterpret_cast<uintptr_t>(blk);
    ps.worker = reinterpret_cast<cavld_worker_t*>((at + alignof(cavld_worker_t) - 1) &
                                                  ~uintptr_t{alignof(cavld_worker_t) - 1});
    cavld_worker_create(ps.worker, HEAP_MPLID);
  }
}

uint32_t cavld_create_output(uint32_t size) {
  if (ps.out_created) return ps.out_obj;
  size &= ~31u;
  const uint32_t id = iavobj_create(size, 0);
  if (id == 0) return 0;
  ps.out_created = true;
  ps.out_size = size;
  ps.out_obj = id;
  io.out_base = ptr(iavobj_get_bits_base(id));
  io.out_limit = ptr(iavobj_get_bits_limit(id));
  return id;
}

int cavld_alloc_buffers() {
  if (const int r = take_stages(); r != 0) return r;
  void* ring = ps.ring;
  if (!take(ring, CAVLD_RING_BYTES)) return 4;
  ps.ring = static_cast<cavlc_job_t*>(ring);
  return 0;
}

void cavld_setup(uint32_t in_obj) {
  if (ps.worker) ps.worker->in_obj = static_cast<int16_t>(in_obj);
  if (io.work) std::memset(io.work, 0, CAVLD_WORK_BYTES);
  if (ps.ring) std::memset(ps.ring, 0, CAVLD_RING_BYTES);
  cavlcq_reset();
  io.slices = 0;
  io.in_base = ptr(iavobj_get_bits_base(in_obj));
  io.in_limit = ptr(iavobj_get_bits_limit(in_obj));
  cavld_layout(&io);
  cavld_open(&io);
}

void cavld_free() {
  if (ps.out_created) {
    iavobj_delete(ps.out_obj);
    ps.out_created = false;
    ps.out_obj = 0;
    io.out_base = io.out_limit = nullptr;
  }
  give_back_stages();
  void* ring = ps.ring;
  give_back(ring);
  ps.ring = nullptr;
}

void cavld_end() { cavld_close(); }

void cavld_set_trick_speed(uint32_t speed) {
  int32_t step = speed == 2 ? 8 : speed == 4 ? 4 : speed == 8 ? 2 : 0;
  ps.skip = step != 0;
  ps.skip_counter = step ? -1 : 0;
  ps.skip_step = step;
}

void cavld_decode_frames(cavlc_job_t* job) {
  io.slices = 0;
  uint32_t n = 0, i_slices = 0, last_end = 0;
  bool taken = false;
  while (n < CAVLD_BATCH_UNITS && n < job->num_pics && cavlcq_count() > 0 && io.stage_out) {
    const cavlc_job_t unit = *cavlcq_peek();
    const bool ok = set_frame(unit) && convert();
    if (ok) {
      n++;
      deliver();
    }
    cavlcq_pop();
    last_end = unit.end;
    taken = true;
    if (ok && io.status == I_SLICE && ++i_slices == CAVLD_BATCH_I_SLICES) break;
  }
  if (taken) release_input(job->start, last_end);
  job->start = phys(io.out_base);
  job->end = iavobj_get_bits_buf_wp(ps.out_obj) - 1;
  job->num_pics = n;
}

// --- thumbnails ---

int cavld_thumb_alloc() { return take_stages(); }

void cavld_thumb_free() { give_back_stages(); }

// The buffers the path holds stay with it.
void cavld_io_clear() {
  io = cavld_io_t{};
  io.stage_out = static_cast<uint32_t*>(ps.stage_out_blk);
  io.stage_in = static_cast<uint8_t*>(ps.stage_in_blk);
  io.work = static_cast<uint8_t*>(ps.work_blk);
}

void cavld_prepare_input(uint32_t obj) {
  if (io.work) std::memset(io.work, 0, CAVLD_WORK_BYTES);
  io.in_base = io.out_base = ptr(iavobj_get_bits_base(obj));
  io.in_limit = io.out_limit = ptr(iavobj_get_bits_limit(obj));
  cavld_layout(&io);
  cavld_open(&io);
}

uint32_t cavld_thumb_convert(uint32_t start, uint32_t length) {
  if (length == 0 || !io.stage_out) return 0;
  io.frame_start = io.read_ptr = ptr(start);
  io.frame_end = ptr(start + length - 1);
  io.dec_wp = io.stage_out;
  if (!convert()) return 0;
  io.out_wp = ptr(start);
  copy_out();
  return io.out_bytes;
}

void cavld_thumb_end() { cavld_close(); }

cavld_io_t* cavld_io_get() { return &io; }
const cavld_worker_t* cavld_worker_get() { return ps.worker; }
uint32_t cavld_output_obj() { return ps.out_obj; }
