// The command paths to the DSP: ring 0 delivered once per pacing interrupt, the temporary
// buffer, the direct write, the hold, the default command queue and the trace log.
#include "dsp/iav_cmd.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/iav_intr.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

struct DefaultQueue {
  uint8_t* next;
  uint32_t* count;
  uint32_t max;
};

struct CmdState {
  iav_cmd_ctrl_t ctrl;
  // The blocks behind the control record's pointers: taken once, kept across boots.
  void* raw[4];
  int ready;
  DefaultQueue dq;
  iav_msg_t msg;
  void* msg_raw;
};
CmdState cs;
FW_BSS(cs);

constexpr uint32_t SLOT = DSP_CMD_SIZE;
constexpr FLGPTN HOLD_RELEASED = 1;

// The CPU lock of the task side.
struct CpuLock {
  CpuLock() { loc_cpu(); }
  ~CpuLock() { unl_cpu(); }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;
};

uint32_t code_of(const void* cmd) {
  uint32_t c;
  std::memcpy(&c, cmd, sizeof c);
  return c;
}

uint32_t ms_now() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The byte-ring arithmetic shared by the rings and the temporary buffer.
uint32_t free_bytes(uint32_t wp, uint32_t rp, uint32_t size, uint32_t count) {
  if (rp > wp) return rp - wp;
  // Equal pointers with commands stored mean a full ring, never an empty one.
  if (rp == wp && count) return 0;
  return rp + size - wp;
}

uint32_t waiting_bytes(uint32_t wp, uint32_t rp, uint32_t size, uint32_t count) {
  if (wp > rp) return wp - rp;
  return count ? wp + size - rp : 0;
}

// Clears the slot after wp and copies the command into it, each in at most two pieces.
void write_slot(std::span<uint8_t> data, uint32_t* wp, const void* cmd, uint32_t len) {
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint32_t start = (*wp + 1 == size) ? 0 : *wp + 1;
  const uint32_t first = std::min(SLOT, size - start);
  std::memset(&data[start], 0, first);
  std::memset(&data[0], 0, SLOT - first);
  const auto* src = static_cast<const uint8_t*>(cmd);
  const uint32_t head = std::min(len, first);
  std::memcpy(&data[start], src, head);
  std::memcpy(&data[0], src + head, len - head);
  *wp = (*wp + SLOT) % size;
}

// Copies `bytes` from after rp into dst, in at most two pieces, and advances rp.
void read_bytes(std::span<const uint8_t> data, uint32_t* rp, uint8_t* dst, uint32_t bytes) {
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint32_t start = (*rp + 1 == size) ? 0 : *rp + 1;
  const uint32_t first = std::min(bytes, size - start);
  std::memcpy(dst, &data[start], first);
  std::memcpy(dst + first, &data[0], bytes - first);
  *rp = (*rp + bytes) % size;
}

bool cmd_ok(const void* cmd, uint32_t len) {
  if (cmd && len >= 4 && len <= DSP_CMD_SIZE) return true;
  printk("bad dsp command: %u bytes", len);
  return false;
}

void cmd_log_line() {
  if (iav_dsp_cmd_log_on()) printk("CMD: vdsp_isr_count = %d", static_cast<int>(iav_vdsp_isr_count()));
}

void trace_codes(const char* head, const dsp_cmd_t* cmds, uint32_t n) {
  iav_cmd_trace(0, 0, "%s", head);
  for (uint32_t i = 0; i < n; ++i) iav_cmd_trace(0, 0, " 0x%x", cmds[i].cmd_code);
  iav_cmd_trace(1, 0, "%s", "");
}

void ring_reset(iav_cmd_ring_t* r) {
  r->wp = r->rp = IAV_CMD_RING_SIZE - 1;
  r->size = IAV_CMD_RING_SIZE;
  r->pending = 0;
}

// Step 2 of a send: while another task holds the command path, wait for its release.
// Returns true when the caller is the holder.
bool wait_hold(ID self) {
  iav_cmd_hold_t* h = cs.ctrl.hold;
  for (;;) {
    {
      CpuLock lock;
      if (!h->held) return false;
      if (h->owner == self) return true;
    }
    FLGPTN p = 0;
    wai_flg(h->flg_id, HOLD_RELEASED, TWF_ORW, &p);
  }
}

// Step 3: a ring never holds more than the area's 31 commands; wait for the delivery that
// makes room. The flag wakes every waiter, so each one looks again.
void wait_space(int ring) {
  iav_cmd_ring_t* r = &cs.ctrl.ring[ring];
  const FLGPTN bit = FLGPTN{1} << ring;
  for (;;) {
    {
      CpuLock lock;
      if (r->pending + 1 <= DSP_CMD_MAX) return;
      r->waiting = 1;
    }
    printk("----iav wait flg----");
    FLGPTN p = 0;
    wai_flg(cs.ctrl.sync->flg_id, bit, TWF_ORW, &p);
    clr_flg(cs.ctrl.sync->flg_id, ~bit);
    printk("----iav get flg----");
  }
}

}  // namespace

const iav_cmd_ctrl_t* iav_cmd_ctrl_get() { return cs.ready ? &cs.ctrl : nullptr; }

uint32_t iav_cmd_ring_free(const iav_cmd_ring_t* r) {
  return free_bytes(r->wp, r->rp, r->size, r->pending);
}

uint32_t iav_cmd_ring_waiting(const iav_cmd_ring_t* r) {
  return waiting_bytes(r->wp, r->rp, r->size, r->pending);
}

int iav_cmd_ring_init(uint32_t area) {
  const uint32_t sizes[4] = {sizeof(iav_cmd_ring_t) * IAV_CMD_RING_NUM, sizeof(iav_cmd_sync_t),
                             sizeof(iav_cmd_hold_t), sizeof(iav_cmd_tmp_t)};
  void* aligned[4] = {};
  if (!cs.raw[0]) {
    for (int i = 0; i < 4; ++i) {
      if (get_align_buf(&aligned[i], &cs.raw[i], sizes[i], 32, 1) != 0) {
        for (int j = 0; j < i; ++j) rel_align_buf(cs.raw[j], 1);
        std::fill(std::begin(cs.raw), std::end(cs.raw), nullptr);
        cs.ready = 0;
        printk("iav_cmd_ring_init: no memory for the command rings");
        return -1;
      }
      std::memset(aligned[i], 0, sizes[i]);
    }
    cs.ctrl.ring = static_cast<iav_cmd_ring_t*>(aligned[0]);
    cs.ctrl.sync = static_cast<iav_cmd_sync_t*>(aligned[1]);
    cs.ctrl.hold = static_cast<iav_cmd_hold_t*>(aligned[2]);
    cs.ctrl.tmp = static_cast<iav_cmd_tmp_t*>(aligned[3]);
  }
  iav_cmd_ctrl_t& c = cs.ctrl;
  // The flags outlive a boot; everything else starts afresh.
  const iav_cmd_sync_t kept = *c.sync;
  const int16_t hold_flg = c.hold->flg_id;
  std::memset(static_cast<void*>(c.ring), 0, sizes[0]);
  std::memset(static_cast<void*>(c.sync), 0, sizes[1]);
  std::memset(static_cast<void*>(c.hold), 0, sizes[2]);
  std::memset(static_cast<void*>(c.tmp), 0, sizes[3]);
  c.hold->owner = IAV_HOLD_NOBODY;
  for (int i = 0; i < IAV_CMD_RING_NUM; ++i) {
    iav_cmd_ring_t* r = &c.ring[i];
    ring_reset(r);
    r->dsp_area = dram_at<dsp_cmd_area>(area + static_cast<uint32_t>(i) * DSP_CMD_AREA_SIZE);
    r->waiting = 0;
  }
  c.tmp->wp = c.tmp->rp = IAV_CMD_TMP_SIZE - 1;
  c.tmp->size = IAV_CMD_TMP_SIZE;
  c.tmp->count = 0;
  if (kept.created) {
    c.sync->flg_id = kept.flg_id;
    c.hold->flg_id = hold_flg;
    c.sync->created = 1;
  } else {
    // Several waiters, and no clearing on release: a release must wake every waiter, and each
    // waiter clears what it waited for.
    const T_CFLG f{TA_WMUL, 0};
    const ER_ID space = acre_flg(&f);
    const ER_ID hold = acre_flg(&f);
    if (space <= 0 || hold <= 0) {
      if (space > 0) del_flg(space);
      if (hold > 0) del_flg(hold);
      cs.ready = 0;
      printk("iav_cmd_ring_init: no event flag for the command rings");
      return -1;
    }
    c.sync->flg_id = static_cast<int16_t>(space);
    c.hold->flg_id = static_cast<int16_t>(hold);
    c.sync->created = 1;
  }
  cs.ready = 1;
  return 0;
}

int iav_send_dsp_cmd(int ring, const void* cmd, uint32_t len, int reset) {
  if (!cs.ready || ring < 0 || ring >= IAV_CMD_RING_NUM || !cmd_ok(cmd, len)) return -1;
  const uint32_t code = code_of(cmd);
  iav_cmd_sync_t* s = cs.ctrl.sync;
  iav_cmd_ring_t* r = &cs.ctrl.ring[ring];
  if (s->switching) {
    printk("Reject dsp command 0x%x during switch mode", code);
    return -1;
  }
  ID self = 0;
  get_tid(&self);
  const bool holder = wait_hold(self);
  if (!holder && reset != 1) wait_space(ring);
  if (s->to_temp) return iav_cmd_write_temp(cmd, len);
  bool full = false;
  {
    CpuLock lock;
    if (reset == 1) {
      ring_reset(r);
      s->switching = 1;
    }
    // The area takes 31 commands: a ring never holds more, even for a sender that skipped
    // the wait.
    full = iav_cmd_ring_free(r) < SLOT || r->pending >= DSP_CMD_MAX;
    if (!full) {
      ++r->pending;
      write_slot(r->data, &r->wp, cmd, len);
    }
  }
  if (full) {
    printk("sp_ring[%d] buffer full", ring);
    return -1;
  }
  iav_cmd_trace(1, iav_cmd_dbg_on(), "wr to ring 0x%x, %d", code, static_cast<int>(ms_now()));
  cmd_log_line();
  return 0;
}

void iav_cmd_copy_ring(int ring) {
  if (!cs.ready || ring < 0 || ring >= IAV_CMD_RING_NUM) return;
  iav_cmd_ring_t* r = &cs.ctrl.ring[ring];
  if (!iav_mode_switch_in_progress()) cs.ctrl.sync->switching = 0;
  dsp_cmd_area* a = r->dsp_area;
  ++a->counter;
  const uint32_t bytes = iav_cmd_ring_waiting(r);
  if (cs.ctrl.hold->frozen || bytes == 0) {
    a->num_cmds = 0;
    clean_d_cache_region(a, 8);
    return;
  }
  a->num_cmds = r->pending;
  read_bytes(r->data, &r->rp, reinterpret_cast<uint8_t*>(a->cmd), bytes);
  if (r->waiting) {
    iset_flg(cs.ctrl.sync->flg_id, FLGPTN{1} << ring);
    r->waiting = 0;
  }
  clean_d_cache_region(a, 8 + bytes);
  trace_codes("copy from ring to command area", a->cmd, a->num_cmds);
  r->pending = 0;
}

int iav_cmd_write_temp(const void* cmd, uint32_t len) {
  if (!cs.ready || !cmd_ok(cmd, len)) return -1;
  const uint32_t code = code_of(cmd);
  iav_cmd_tmp_t* t = cs.ctrl.tmp;
  bool full = false;
  {
    CpuLock lock;
    full = t->count >= DSP_CMD_MAX || t->count + cs.ctrl.ring[0].pending >= DSP_CMD_MAX;
    if (!full) {
      ++t->count;
      write_slot(t->data, &t->wp, cmd, len);
    }
  }
  if (full) {
    printk("ERR: temp command buffer full, cmd 0x%x is skipped", code);
    return -1;
  }
  iav_cmd_trace(1, iav_cmd_dbg_on(), "wr to tmp 0x%x, %d", code, static_cast<int>(ms_now()));
  cmd_log_line();
  return 0;
}

void iav_cmd_copy_temp() {
  if (!cs.ready) return;
  iav_cmd_tmp_t* t = cs.ctrl.tmp;
  const uint32_t bytes = waiting_bytes(t->wp, t->rp, t->size, t->count);
  if (cs.ctrl.hold->frozen || bytes == 0) return;
  dsp_cmd_area* a = cs.ctrl.ring[0].dsp_area;
  // The area holds 31 commands; what does not fit now goes with the next batch.
  const uint32_t room = a->num_cmds < DSP_CMD_MAX ? DSP_CMD_MAX - a->num_cmds : 0;
  const uint32_t n = std::min(t->count, room);
  if (n == 0) return;
  const uint32_t first = a->num_cmds;
  read_bytes(t->data, &t->rp, reinterpret_cast<uint8_t*>(&a->cmd[first]), n * SLOT);
  a->num_cmds = first + n;
  clean_d_cache_region(&a->num_cmds, 4);
  clean_d_cache_region(&a->cmd[first], n * SLOT);
  trace_codes("copy from tmp to ring", &a->cmd[first], n);
  t->count -= n;
}

void iav_cmd_disable() {
  if (!cs.ready) return;
  cs.ctrl.sync->to_temp = 1;
  iav_cmd_trace(1, iav_vdsp_log_on() && iav_cmd_dbg_on(), "CMD DISABLE %d", static_cast<int>(ms_now()));
}

void iav_cmd_end_switch() {
  if (cs.ready) cs.ctrl.sync->switching = 0;
}

void iav_cmd_enable() {
  if (!cs.ready) return;
  cs.ctrl.sync->to_temp = 0;
  iav_cmd_trace(1, iav_vdsp_log_on() && iav_cmd_dbg_on(), "CMD ENABLE %d", static_cast<int>(ms_now()));
}

int iav_send_dsp_cmd_direct(const void* cmd, uint32_t len) {
  if (!cs.ready || !cmd_ok(cmd, len)) return -1;
  const uint32_t code = code_of(cmd);
  dsp_cmd_area* a = cs.ctrl.ring[0].dsp_area;
  bool written = false;
  if (!cs.ctrl.sync->to_temp) {
    CpuLock lock;
    if (a->num_cmds < DSP_CMD_MAX) {
      dsp_cmd_t* slot = &a->cmd[a->num_cmds];
      std::memset(slot, 0, SLOT);
      std::memcpy(slot, cmd, len);
      ++a->num_cmds;
      clean_d_cache_region(&a->num_cmds, 4);
      clean_d_cache_region(slot, SLOT);
      written = true;
    }
  }
  if (written) {
    iav_cmd_trace(1, iav_cmd_dbg_on(), "wr cmd directly 0x%x, %d", code, static_cast<int>(ms_now()));
    cmd_log_line();
    return 0;
  }
  if (cs.ctrl.sync->to_temp) return iav_cmd_write_temp(cmd, len) == 0 ? 1 : -1;
  iav_cmd_trace(1, iav_cmd_dbg_on(), "buf full, 0x%x wr to tmp", code);
  return iav_send_dsp_cmd(0, cmd, len, 0) == 0 ? 1 : -1;
}

int iav_cmd_hold() {
  if (!cs.ready) return -1;
  iav_cmd_hold_t* h = cs.ctrl.hold;
  ID self = 0;
  get_tid(&self);
  {
    CpuLock lock;
    if (h->held) return -1;
    h->held = 1;
    h->owner = static_cast<int16_t>(self);
    // Cleared together with taking the hold, so that no sender passes on an old release.
    clr_flg(h->flg_id, ~HOLD_RELEASED);
  }
  // The batch that was already queued goes out first. A DSP that has stopped its frames never
  // takes it: the hold is given back and refused, so that its caller sends nothing.
  constexpr uint32_t HOLD_WAIT_MS = 3000;
  const uint32_t seen = iav_vdsp_isr_count();
  const uint32_t t0 = ms_now();
  while (iav_vdsp_isr_count() == seen) {
    if (ms_now() - t0 >= HOLD_WAIT_MS) {
      printk("ERR: command hold: no DSP frame in %u ms", static_cast<unsigned>(HOLD_WAIT_MS));
      iav_cmd_release();
      return -1;
    }
    dly_tsk(1);
  }
  h->frozen = 1;
  return 0;
}

int iav_cmd_release() {
  if (!cs.ready) return 0;
  iav_cmd_hold_t* h = cs.ctrl.hold;
  ID self = 0;
  get_tid(&self);
  bool released = false;
  {
    CpuLock lock;
    if (h->held && h->owner == self) {
      h->held = 0;
      h->owner = IAV_HOLD_NOBODY;
      h->frozen = 0;
      released = true;
    }
  }
  if (released) set_flg(h->flg_id, HOLD_RELEASED);
  return 0;
}

int iav_default_cmd_init(uint32_t area, uint32_t capacity) {
  auto* a = dram_at<dsp_cmd_area>(area);
  cs.dq.next = reinterpret_cast<uint8_t*>(a->cmd);
  cs.dq.count = &a->num_cmds;
  *cs.dq.count = 0;
  // The area has room for 31 commands whatever the capacity asked.
  cs.dq.max = std::min(capacity ? capacity - 1 : 0, DSP_CMD_MAX);
  return 0;
}

int iav_default_cmd_append(const void* cmd, uint32_t len) {
  if (!cs.dq.count || !cmd_ok(cmd, len)) return -1;
  if (*cs.dq.count >= cs.dq.max) {
    printk("ERR: default command is over MAX command = %d, cmd 0x%x is skipped",
           static_cast<int>(cs.dq.max), code_of(cmd));
    return -1;
  }
  std::memset(cs.dq.next, 0, SLOT);
  std::memcpy(cs.dq.next, cmd, len);
  clean_d_cache_region(cs.dq.next, SLOT);
  ++*cs.dq.count;
  clean_d_cache_region(cs.dq.count, 4);
  cs.dq.next += SLOT;
  return 0;
}

const iav_msg_t* iav_msg_get() { return &cs.msg; }

int iav_msg_mem_init() {
  const iav_msg_t old = cs.msg;
  cs.msg = iav_msg_t{};
  void* buf = nullptr;
  if (cs.msg_raw) {
    buf = old.base;  // taken once, reused
  } else if (get_align_buf(&buf, &cs.msg_raw, IAV_MSG_SIZE, 32, 0) != 0) {
    cs.msg_raw = nullptr;
    printk("loacte 0x%x byte non-cache memory for iav msg failed", IAV_MSG_SIZE);
    return -1;
  }
  std::memset(buf, 0, IAV_MSG_SIZE);
  cs.msg.base = cs.msg.wp = static_cast<char*>(buf);
  cs.msg.last = cs.msg.base + IAV_MSG_SIZE - 1;
  printk("iav_msg.base at 0x%x size 0x%x", dram_phys(buf), IAV_MSG_SIZE);
  return 0;
}

int iav_cmd_trace(int eol, int console, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  const uint32_t len = n < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(n), sizeof line - 1);
  if (len && console) printk("%s", line);
  iav_msg_t& m = cs.msg;
  if (!m.base) return -1;
  auto put = [&m](char c) {
    *m.wp = c;
    m.wp = (m.wp == m.last) ? m.base : m.wp + 1;
    m.count = std::min(m.count + 1, IAV_MSG_SIZE);
  };
  for (uint32_t i = 0; i < len; ++i) put(line[i]);
  if (eol) put('\n');
  return 0;
}

int iav_vdsp_log_on() { return cs.msg.vdsp_on; }
int iav_cmd_dbg_on() { return cs.msg.cmd_dbg_on; }
void iav_set_trace_switches(int vdsp, int cmd_dbg) {
  cs.msg.vdsp_on = static_cast<uint8_t>(vdsp != 0);
  cs.msg.cmd_dbg_on = static_cast<uint8_t>(cmd_dbg != 0);
}
