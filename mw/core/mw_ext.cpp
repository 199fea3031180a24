// Extension tracks: two instances, each with its own task ("EXT encode/decode tsk") that runs
// one period per interval on absolute deadlines of the system's millisecond count, writing
// generated frames into a buffer object when recording or delivering frames from it in step with
// the decoder when playing.
#include "mw/ext.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr PRI CREATE_PRI = 100, RUN_PRI = 68;
constexpr uint32_t DEFAULT_INTERVAL = 100;
constexpr uint32_t DEFAULT_BUF = 0x200;
constexpr uint8_t DIR_READ = 0, DIR_WRITE = 1;
constexpr uint8_t STOPPED = 0, RUNNING = 1, PAUSED = 2;

struct ExtInstance {
  alignas(8) uint8_t stack[0x2000];
  uint32_t in_use;
  int16_t task;
  uint32_t interval;
  uint8_t dir;
  uint8_t run;
  uint32_t elapsed, start, deadline;
  uint32_t obj;
  uint32_t bits_start, bits_last;
  uint32_t last_size;
  uint32_t seq;
  uint8_t* fbuf;
  uint32_t fbuf_size;
  ext_gen_fn gen;
  ext_consumer_fn consumer;
  uint32_t start_delay;
  uint32_t dropped;
  uint8_t activated;
  int16_t period_mtx;  // held while the task runs a period, and by a stop
};

struct ExtState {
  uint32_t inited;
  int16_t mtx;
  uint8_t enable;
  std::array<ExtInstance, EXT_INSTANCES> inst;
  uint8_t dummy[20];  // the default generator's text
};
ExtState es;
FW_BSS(es);

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The instance a command names: below the count and in use; null otherwise.
ExtInstance* named(uintptr_t index) {
  if (index >= EXT_INSTANCES) return nullptr;
  ExtInstance& x = es.inst[index];
  return x.in_use ? &x : nullptr;
}

// Copies `n` bytes out of the bits ring from `addr`, in two pieces where it wraps.
void ring_read(const ExtInstance& x, uint32_t addr, uint8_t* out, uint32_t n) {
  const uint32_t first = std::min(n, x.bits_last - addr + 1);
  std::memcpy(out, dram_ptr(addr), first);
  if (n > first) std::memcpy(out + first, dram_ptr(x.bits_start), n - first);
}

void ring_write(const ExtInstance& x, uint32_t addr, const uint8_t* in, uint32_t n) {
  const uint32_t first = std::min(n, x.bits_last - addr + 1);
  std::memcpy(dram_ptr(addr), in, first);
  if (n > first) std::memcpy(dram_ptr(x.bits_start), in + first, n - first);
}

void consume(const ExtInstance& x, uint32_t size) {
  if (size) iavobj_dsp_update_bits_rp(x.obj, size);
  iavobj_update_desc_buf_rp(x.obj);
}

// Playback: the first frame still ahead of the decoder is delivered; frames it has passed are
// consumed unseen. One frame at most per period.
void read_period(ExtInstance& x) {
  const int32_t latest = iav_get_latest_pts();
  for (;;) {
    const uint32_t at = iavobj_get_desc_buf_rp(x.obj);
    if (at == IAVOBJ_NO_ADDR) return;
    const bits_info_t d = *dram_at<bits_info_t>(at);
    const uint32_t size = bits_pic_size(d);
    const uint32_t padded = (size + 31) / 32 * 32;
    if (iavobj_get_bits_buf_rp(x.obj) != d.start_addr)
      printk("EXT info parsing error. data length mis-match");
    if (latest < static_cast<int32_t>(d.aux)) {
      if (size > x.fbuf_size) {
        // Left in place it would block every later frame: it is dropped and counted.
        printk("ext frame size %u exceeds buffer size %u!!!", size, x.fbuf_size);
        ++x.dropped;
        consume(x, padded);
        return;
      }
      ring_read(x, d.start_addr, x.fbuf, size);
      consume(x, padded);
      x.last_size = size;
      if (x.consumer) x.consumer(size, x.fbuf);
      return;
    }
    consume(x, padded);
  }
}

// Recording: the end of the track's frames, a descriptor without data that tells the muxers
// reading the object that no frame follows (a muxer waiting for the track's next frame would wait
// for ever once the task stopped).
void write_end(ExtInstance& x) {
  const uint32_t slot = iavobj_get_desc_buf_wp(x.obj);
  const uint32_t wp = iavobj_get_bits_buf_wp(x.obj);
  if (slot == IAVOBJ_NO_ADDR || wp == IAVOBJ_NO_ADDR) {
    printk("%s:%u", "ext_main_task", __LINE__);
    return;
  }
  bits_info_t& d = *dram_at<bits_info_t>(slot);
  d.frame_num = BITS_FRAME_EOS;
  d.aux = x.elapsed * 90;
  d.start_addr = wp;
  d.size_flags = bits_size_flags(BITS_PIC_EOS, 0);
  iavobj_update_desc_buf_wp(x.obj);
}

// Recording: one generated frame with its descriptor.
void write_period(ExtInstance& x) {
  uint32_t size = 0;
  const uint8_t* data = nullptr;
  if (!x.gen || x.gen(&size, &data) != 0 || !data) return;
  const uint32_t slot = iavobj_get_desc_buf_wp(x.obj);
  const uint32_t wp = iavobj_get_bits_buf_wp(x.obj);
  const uint32_t len = x.bits_last - x.bits_start + 1;
  const uint32_t padded = (size + 31) / 32 * 32;
  if (slot == IAVOBJ_NO_ADDR || wp == IAVOBJ_NO_ADDR || size == 0 || padded >= len) {
    printk("%s:%u", "ext_main_task", __LINE__);
    return;
  }
  bits_info_t& d = *dram_at<bits_info_t>(slot);
  d.frame_num = x.seq++;
  d.aux = x.elapsed * 90;
  d.start_addr = wp;
  d.size_flags = size << 8 | (d.size_flags & 0xFF);
  ring_write(x, wp, data, size);
  iavobj_update_bits_buf_wp(x.obj, padded);
  iavobj_update_desc_buf_wp(x.obj);
}

// Waits for the next deadline of the period; a task that fell behind by a whole interval or more
// starts again from now, without catching up.
void wait_deadline(ExtInstance& x) {
  x.deadline += x.interval;
  const uint32_t now = now_ms();
  const uint32_t ahead = x.deadline - now;  // modulo 2^32: the count may have wrapped
  if (ahead == 0) return;
  if (ahead <= x.interval) {
    dly_tsk(ahead);
    return;
  }
  x.deadline = now;
}

void ext_task(VP_INT arg) {
  ExtInstance& x = es.inst[static_cast<size_t>(arg)];
  for (;;) {
    x.elapsed = now_ms() - x.start;
    // A stop waits for the period under way: its end marker comes after the last frame.
    loc_mtx(x.period_mtx);
    if (x.dir == DIR_READ) read_period(x);
    else write_period(x);
    unl_mtx(x.period_mtx);
    wait_deadline(x);
  }
}

int32_t create() {
  ExtInstance* x = nullptr;
  uintptr_t index = 0;
  for (; index < EXT_INSTANCES && !x; ++index)
    if (!es.inst[index].in_use) x = &es.inst[index];
  if (!x) {
    printk("ext_task_create(): create task fail due to max task number.");
    return -1;
  }
  --index;
  const T_CTSK ctsk{TA_HLNG, static_cast<VP_INT>(index), ext_task, CREATE_PRI, sizeof x->stack,
                    x->stack};
  const ER_ID task = acre_tsk(&ctsk);
  if (task <= 0) {
    printk("ext_task_create: can't get task id");
    return -1;
  }
  x->task = static_cast<int16_t>(task);
  set_tsk_name(task, "EXT encode/decode tsk");
  x->gen = ext_dummy_gen;
  x->consumer = nullptr;
  x->interval = DEFAULT_INTERVAL;
  x->run = STOPPED;
  x->dropped = 0;
  x->activated = 0;
  VP blk = nullptr;
  x->fbuf = pget_mpl(HEAP_MPLID, x->fbuf_size, &blk) == E_OK ? static_cast<uint8_t*>(blk) : nullptr;
  if (!x->fbuf) {
    del_tsk(task);
    printk("ext_task_create: can't get frame buffer");
    return -1;
  }
  x->in_use = 1;
  return static_cast<int32_t>(index);
}

void start(ExtInstance& x) {
  if (x.run == STOPPED) {
    x.elapsed = 0;
    x.last_size = 0;
    x.seq = 1;
  }
  if (x.start_delay) dly_tsk(x.start_delay);
  x.start = x.deadline = now_ms();
  x.run = RUNNING;
  chg_pri(x.task, RUN_PRI);
  // A task that never ran is started; a suspended one resumes.
  if (!x.activated) {
    x.activated = 1;
    act_tsk(x.task);
  } else {
    rsm_tsk(x.task);
  }
}

int32_t ext_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (cmd == EXT_CREATE) return create();
  ExtInstance* x = named(a2);
  if (!x) return -1;
  switch (cmd) {
    case EXT_SET_INTERVAL:
      x->interval = std::max<uint32_t>(static_cast<uint32_t>(a1), EXT_MIN_INTERVAL);
      return 0;
    case EXT_SET_READ:
      x->dir = DIR_READ;
      x->interval = EXT_MIN_INTERVAL;
      return 0;
    case EXT_SET_WRITE: x->dir = DIR_WRITE; return 0;
    case EXT_RESET: x->run = STOPPED; return 0;
    case EXT_START: start(*x); return 0;
    case EXT_PAUSE:
    case EXT_STOP: {
      loc_mtx(x->period_mtx);
      const bool ran = x->run != STOPPED && x->activated;
      if (x->run == RUNNING) sus_tsk(x->task);
      x->run = cmd == EXT_PAUSE ? PAUSED : STOPPED;
      // A recording track that stops ends its frames for the muxers.
      if (cmd == EXT_STOP && ran && x->dir == DIR_WRITE && x->obj) write_end(*x);
      unl_mtx(x->period_mtx);
      return 0;
    }
    case EXT_SET_OBJ: {
      x->obj = static_cast<uint32_t>(a1);
      iavobj_set_ext_use_mode(x->obj);
      uint32_t info[6] = {};
      iavobj_get_bits_buf_info(x->obj, info);
      x->bits_start = info[1];
      x->bits_last = info[2];
      return 0;
    }
    case EXT_SET_GEN: x->gen = reinterpret_cast<ext_gen_fn>(a1); return 0;
    case EXT_GET_LAST:
      if (auto* out = reinterpret_cast<ext_last_frame*>(a1)) {
        out->size = x->last_size;
        out->data = x->fbuf;
      }
      return 0;
    case EXT_SET_CONSUMER: x->consumer = reinterpret_cast<ext_consumer_fn>(a1); return 0;
    case EXT_DELETE:
      ter_tsk(x->task);
      del_tsk(x->task);
      if (x->fbuf) rel_mpl(HEAP_MPLID, x->fbuf);
      x->fbuf = nullptr;
      x->in_use = 0;
      x->run = STOPPED;
      return 0;
    case EXT_SET_BUF_SIZE: x->fbuf_size = static_cast<uint32_t>(a1); return 0;
    case EXT_GET_BUF_SIZE:
      if (a1) *reinterpret_cast<uint32_t*>(a1) = x->fbuf_size;
      return 0;
    case EXT_SET_DELAY: x->start_delay = static_cast<uint32_t>(a1); return 0;
    default: return -1;
  }
}

int32_t ext_init() {
  if (es.inited) {
    printk("EXT ext_init: Already initialized");
    return 0;
  }
  es = ExtState{};
  const T_CMTX cmtx{0, 0};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) {
    printk("GSP ext_init: cannot create mutex");
    return -1;
  }
  es.mtx = static_cast<int16_t>(mtx);
  for (auto& x : es.inst) {
    x.fbuf_size = DEFAULT_BUF;
    // One per instance: a suspended task that was handed its lock blocks no other track.
    const ER_ID m = acre_mtx(&cmtx);
    if (m <= 0) {
      printk("GSP ext_init: cannot create mutex");
      return -1;
    }
    x.period_mtx = static_cast<int16_t>(m);
  }
  es.inited = 1;
  return 0;
}

int32_t set_enable(uint8_t on) {
  loc_mtx(es.mtx);
  es.enable = on;
  unl_mtx(es.mtx);
  return 0;
}
int32_t ext_enable(uintptr_t, uintptr_t) { return set_enable(1); }
int32_t ext_disable(uintptr_t, uintptr_t) { return set_enable(0); }
int32_t ext_set(uintptr_t, uintptr_t) {
  loc_mtx(es.mtx);
  unl_mtx(es.mtx);
  return -1;
}
int32_t ext_get(uintptr_t, uintptr_t) { return -1; }

}  // namespace

const MW_MODULE_DESC mw_ext_desc = {ext_init, ext_enable, ext_disable, ext_set,
                                    ext_get,  ext_func,   nullptr};

int32_t mw_ext_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (!mw_ctx.ext || !mw_ctx.ext->func) {
    printk("No EXT was registered.");
    return -1;
  }
  return mw_ctx.ext->func(cmd, a1, a2);
}

int32_t ext_dummy_gen(uint32_t* size, const uint8_t** data) {
  auto& text = es.dummy;
  if (!text[0]) std::memcpy(text, "0:I am Dummy >_Ob ", sizeof "0:I am Dummy >_Ob ");
  text[0] = text[0] >= '9' ? '0' : static_cast<uint8_t>(text[0] + 1);
  if (size) *size = sizeof text;
  if (data) *data = text;
  return 0;
}

namespace {
// Outside the module state: the start-up fills it whether or not the module is initialised.
struct ExtGenerators {
  std::array<ext_gen_fn, EXT_GEN_ROWS> row;
};
ExtGenerators gens;
FW_BSS(gens);
}  // namespace

int32_t ext_add_generator(ext_gen_fn gen) {
  if (!gen) return -1;
  if (gen == ext_dummy_gen) return 0;
  int32_t free_row = -1;
  for (uint32_t r = 1; r < EXT_GEN_ROWS; ++r) {
    if (gens.row[r] == gen) return static_cast<int32_t>(r);
    if (!gens.row[r] && free_row < 0) free_row = static_cast<int32_t>(r);
  }
  if (free_row > 0) gens.row[static_cast<uint32_t>(free_row)] = gen;
  return free_row;
}

ext_gen_fn ext_generator(uint32_t row) {
  if (row == 0) return ext_dummy_gen;
  return row < EXT_GEN_ROWS ? gens.row[row] : nullptr;
}

uint32_t ext_dropped_frames(int instance) {
  return instance >= 0 && instance < EXT_INSTANCES ? es.inst[instance].dropped : 0;
}
