// The debug agent on port "DBG": debug contexts bound to tasks, stop and continue of one task
// while the rest of the system runs, its register record, memory access, host breakpoints and
// trace points, the program launchers, the context reports, and the hook registry the agents
// share. A stop on request suspends the task at its next interrupt point; its host thread keeps
// its own registers, so the record holds what can be told: the entry address as PC, the stack
// top of the task's area as SP.
#include <algorithm>
#include <cstring>
#include <vector>

#include "abs.h"
#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "dbg.h"
#include "dbg_agent.h"
#include "kobj_dump.h"
#include "sys_heap.h"
#include "system.h"

namespace {

constexpr int HOOKS = 10;
constexpr int REG_WORDS = 18;
constexpr int REQUEST_PRIORITY = 5, EVENT_PRIORITY = 1, LAUNCH_PRIORITY = 10;
constexpr size_t REQUEST_STACK = 0x600, EVENT_STACK = 0x600, LAUNCH_STACK = 0x1000;
constexpr int OUT_RING = 8, STOP_RING = 9, EVENTS = 8, PROGRAMS = 8;

// The CS values are a context's state. CS_PROGRAM is added on top of one of them, so tests for an
// active context mask the low byte. The CF values tell how a context stopped, and the W values are
// the bits of the event task's work word.
enum : uint32_t {
  CS_RUNNING = 1, CS_STOPPED = 2, CS_STOP_AT_ATTACH = 4, CS_PROGRAM = 0x80000000u,
  CF_EXCEPTION = 1u << 28, CF_SUSPENDED = 1u << 29,
  W_EXCEPTION = 0x100, W_RESUME = 0x80, W_PROGRAMS = 0x40, W_OUTPUT = 0x10, W_STOPS = 0x08,
};

// A null fn marks a free slot.
struct Hook {
  int kind;
  dbg_hook_fn fn;
};

// State 0 is a free context. The report fields keep the address of the continue request that waits
// for the next stop; one report uses them up. In regs, index 13 is SP, 15 is PC and 16 is the
// CPSR; bit i of changed belongs to regs[i].
struct Context {
  uint32_t state;
  int task;  // -1: every task
  bool has_report;
  uint32_t report_addr;
  uint16_t report_seq;
  uint32_t flags;
  uint32_t regs[REG_WORDS];
  uint32_t changed;
  // Kept one above the index so that 0 can mean no hit.
  int last_hit;  // host breakpoint index + 1 of the last hit
};

// Filled by the task that hit the exception and emptied by the event task. The slots keep no
// order: the first used one is taken next.
struct Event {
  bool used;
  int task;
  int kind;
  uint32_t pc;
};

// The launch request is answered at once, yet its address stays here, because a second reply to it
// carries the exit value when the program finishes or is deleted.
struct Program {
  bool used;
  uint32_t state;  // 2 created, 3 started, 4 waiting to start
  int task;
  uint32_t entry;
  uint32_t argc;
  uint32_t argv[8];
  uint32_t reply_addr;
  uint16_t reply_seq;
  uint32_t flags;  // bit 1 finished, bit 2 start requested, bit 3 running
  uint32_t exit_value;
};

// The reason may have BKF_EVERY_TASK set beside its number, so readers mask it before they compare
// or send it.
struct StopReq {
  int ctx;
  uint32_t reason;
};

// Shared by the request task, the event task, the poll handler and the tasks that hit exceptions.
// Work bits, events and stop requests are queued and taken under the interrupt lock; host
// breakpoints are planted and removed under BpLock, which may sleep and so must not be taken
// inside the interrupt lock.
struct Agent {
  int port;
  size_t maxfrag;
  uint8_t* rx;
  bool busy;
  bool mem_running;
  Hook hooks[HOOKS];
  Context ctx[DBG_CONTEXTS];
  // Bit n stands for context n.
  uint16_t stopped_mask, step_mask;
  uint32_t work;
  int event_sem;
  int bp_lock;
  int event_task;
  int request_task;
  int poll_cyc;
  Event events[EVENTS];
  StopReq stops[STOP_RING];
  int nstops;
  // The output ring and the held requests.
  uint32_t out[OUT_RING][2];
  // out_rd is the index of the oldest record and out_n the number waiting.
  int out_rd, out_n;
  bool held17;
  uint32_t held17_addr;
  uint16_t held17_seq;
  bool held23;
  uint32_t held23_addr;
  uint16_t held23_seq;
  Program programs[PROGRAMS];
  void (*halt)();
} ag;
FW_BSS(ag);

void mask_irq_fiq() { arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F); }


// Sends a reply until the port layer takes it (at most `tries` attempts).
int send(uint32_t addr, uint16_t seq, const void* data, size_t len, int tries = 3) {
  int r = -1;
  for (int i = 0; i < tries && r < 0; ++i) r = port_reply(addr, seq, len, data);
  return r;
}
void error_reply(uint32_t addr, uint16_t seq) {
  const uint32_t w = static_cast<uint32_t>(-1);
  port_reply_error(addr, seq, 4, &w);
}

// The bit is stored before the semaphore is signalled, so the woken event task finds it. Bits of
// several calls may merge into one pass; the surplus signals then find no work and the task waits
// again. Interrupt context needs the separate signal call.
void signal_event(uint32_t work) {
  {
    IrqLockNested g;
    ag.work |= work;
  }
  if (ag.event_sem > 0) {
    if (abs_in_isr()) abs_isig_sem(ag.event_sem);
    else abs_sig_sem(ag.event_sem);
  }
}

// The semaphore has a single count, so the lock does not nest: a task that takes it twice waits
// for itself for good. Functions that take it, such as remove_step_bps and full_reset, must be
// called without it. Before the semaphore exists the lock does nothing.
struct BpLock {
  BpLock() {
    if (ag.bp_lock > 0) abs_wai_sem(ag.bp_lock);
  }
  ~BpLock() {
    if (ag.bp_lock > 0) abs_sig_sem(ag.bp_lock);
  }
};

bool ctx_active(int c) {
  return c >= 0 && c < DBG_CONTEXTS && (ag.ctx[c].state & 0xFF) != 0;
}
// Contexts for every task (-1) and unbound ones (0) are not bound.
bool ctx_bound(int c) { return c >= 0 && c < DBG_CONTEXTS && ag.ctx[c].task > 0; }

// The register record a suspended task's host thread can give.
void fetch_regs(Context& c) {
  // The old record is kept for the comparison below: if only the PC moved, changed becomes 1 << 15
  // = 0x8000. Registers that cannot be known read as 0.
  uint32_t before[REG_WORDS];
  std::memcpy(before, c.regs, sizeof before);
  std::memset(c.regs, 0, sizeof c.regs);
  T_RSTK s{};
  // The stack grows down, so its top is base plus size: an area of 0x600 bytes gives base + 0x600.
  // A stack outside DRAM leaves SP at 0.
  if (ref_tsk_stk(static_cast<ID>(c.task), &s) == E_OK && s.stk && dram_contains(s.stk, s.stksz))
    c.regs[13] = dram_phys(s.stk) + static_cast<uint32_t>(s.stksz);
  c.regs[15] = kobj_task_entry(static_cast<ID>(c.task));
  c.regs[16] = 0x1F;  // system mode, ARM state
  c.changed = 0;
  for (int i = 0; i < REG_WORDS; ++i)
    if (before[i] != c.regs[i]) c.changed |= 1u << i;
}

// Holds at most one request for each context. A second one replaces the reason only if the waiting
// reason is 2; otherwise the first stands. When the queue is full a new request is dropped, but
// the event task is still woken.
void queue_stop(int ctx, uint32_t reason) {
  {
    IrqLockNested g;
    for (int i = 0; i < ag.nstops; ++i)
      if (ag.stops[i].ctx == ctx) {
        if (ag.stops[i].reason == 2) ag.stops[i].reason = reason;
        // The jump leaves the block, which releases the interrupt lock before the signal.
        goto queued;
      }
    if (ag.nstops < STOP_RING) ag.stops[ag.nstops++] = StopReq{ctx, reason};
  }
queued:
  signal_event(W_STOPS);
}

void remove_step_bps(int c) {
  BpLock l;
  dbg_remove_step_breakpoint(c, 0, true);
  dbg_remove_step_breakpoint(c, 1, true);
  ag.step_mask &= static_cast<uint16_t>(~(1u << c));
}

// The context report: reason, the task, its PC, the changed registers, and the host
// breakpoints removed with it.
void send_report(Context& c, int n, uint32_t reason, bool collect) {
  // With no request waiting nothing is consumed: the changed bits stay for a later report and the
  // host breakpoints stay planted.
  if (!c.has_report) return;
  // The header takes 44 bytes and each removed breakpoint 12 (address, first counter, first data
  // word), so a report with two of them is 68 bytes long.
  uint8_t buf[44 + 12 * DBG_HOST_BPS] = {};
  put_le32(buf, reason);
  uint32_t count = 0;
  // Reason 6 only releases a waiting request: it goes out with no task, no registers and a count
  // of 0.
  if (reason != 6) {
    put_le32(buf + 8, static_cast<uint32_t>(c.task));
    put_le32(buf + 12, c.regs[15]);
    put_le32(buf + 16, c.changed);
    c.changed = 0;
    if (collect) {
      BpLock l;
      dbg_host_bp* bps = dbg_bp_table();
      for (int i = 0; i < DBG_HOST_BPS; ++i) {
        if (!bps[i].used || bps[i].ctx != n || !bps[i].planted) continue;
        uint8_t* e = buf + 44 + 12 * count;
        put_le32(e, bps[i].addr);
        put_le32(e + 4, bps[i].counters[0]);
        uint32_t d;
        std::memcpy(&d, bps[i].data, 4);
        put_le32(e + 8, d);
        // continue_context plants the context's used entries again.
        dbg_remove_breakpoint(i, false);
        ++count;
      }
    }
  }
  put_le32(buf + 40, count);
  c.has_report = false;
  send(c.report_addr, c.report_seq, buf, 44 + 12 * count);
}

// Takes the oldest request first. The interrupt lock covers only the removal from the queue,
// because the work that follows waits on semaphores and sends replies.
void stop_contexts() {
  for (;;) {
    StopReq s;
    {
      IrqLockNested g;
      if (ag.nstops == 0) return;
      s = ag.stops[0];
      std::memmove(ag.stops, ag.stops + 1, sizeof(StopReq) * static_cast<size_t>(--ag.nstops));
    }
    if (s.ctx < 0 || s.ctx >= DBG_CONTEXTS) continue;
    Context& c = ag.ctx[s.ctx];
    remove_step_bps(s.ctx);
    // take_exceptions and stop_context mark the context stopped before they queue it, so the task
    // is not suspended a second time here. Suspensions may nest, and a continue resumes just once.
    if ((s.reason & 0xFF) == 2 && c.state != CS_STOPPED && c.task > 0) {
      c.state = CS_STOPPED;
      abs_sus_tsk(c.task);
    }
    send_report(c, s.ctx, s.reason & 0xFFFFFF, true);
    // Contexts that cover every task and have a request waiting are told too, by a bare report
    // with reason 2.
    if (s.reason & BKF_EVERY_TASK)
      for (int i = 0; i < DBG_CONTEXTS; ++i)
        if (ag.ctx[i].state && ag.ctx[i].task == -1 && i != s.ctx) {
          uint8_t b[44] = {};
          put_le32(b, 2);
          if (ag.ctx[i].has_report) {
            ag.ctx[i].has_report = false;
            send(ag.ctx[i].report_addr, ag.ctx[i].report_seq, b, 44);
          }
        }
  }
}

// A context that covers a stop of `task` at `pc`: the owner of a host breakpoint there, or a
// context stepping this task.
int analyse(int task, uint32_t pc, bool thumb, uint32_t* reason) {
  const uint32_t flags = dbg_flags_at(pc, thumb);
  if (!flags) return -1;
  *reason = 2;
  // Context 0 is never chosen, and the lowest matching number wins. A step match needs the
  // context's bit in step_mask; a stop match needs a breakpoint for every task, one that names
  // this context, or a conditional one.
  for (int n = 1; n < DBG_CONTEXTS; ++n) {
    const Context& c = ag.ctx[n];
    if (!(c.state & 0xFF) || (c.task != task && c.task != -1)) continue;
    if ((flags & BKF_STEP) && (ag.step_mask & (1u << n))) return n;
    if ((flags & BKF_STOP) && (flags & (BKF_EVERY_TASK | (1u << (BKF_CTX_SHIFT + n)) | BKF_COND))) {
      if (flags & BKF_EVERY_TASK) *reason |= BKF_EVERY_TASK;
      return n;
    }
  }
  return -1;
}

// Each event first suspends its task, so each way out must settle that suspension. A finished
// step-over and a stop that no context claims resume the task here; a claimed stop leaves it
// suspended until a continue, detach or reset.
void take_exceptions() {
  for (;;) {
    Event e;
    {
      IrqLockNested g;
      Event* p = nullptr;
      for (auto& ev : ag.events)
        if (ev.used) {
          p = &ev;
          break;
        }
      if (!p) return;
      e = *p;
      p->used = false;
    }
    abs_sus_tsk(e.task);
    dbg_regs r{};
    // Bit 0 of the event's PC marks Thumb state: 0x1001 becomes PC 0x1000 with CPSR 0x1F | 0x20 =
    // 0x3F.
    r.r[15] = e.pc & ~1u;
    r.cpsr = 0x1F | ((e.pc & 1) ? 0x20 : 0);
    const bool thumb = e.pc & 1;
    const uint32_t flags = dbg_flags_at(r.r[15], thumb);
    if (flags == 0 && (dbg_step_over_flags() & 1)) {
      // The step-over trap: the breakpoint goes back and the task goes on.
      dbg_step_over_done();
      abs_rsm_tsk(e.task);
      continue;
    }
    uint32_t reason = 0;
    const int n = analyse(e.task, r.r[15], thumb, &reason);
    if (n < 0) {
      // No context asks for this stop: a trace point records and the task goes on past it.
      if (flags & BKF_TRACE) {
        uint8_t rec[32] = {10, 0, 3, 0};
        put_le32(rec + 4, static_cast<uint32_t>(e.task));
        put_le32(rec + 8, r.r[15]);
        brs_trace_record(rec);
      }
      // A breakpoint is still planted at this address, so resuming without the step-over would hit
      // it again at once.
      if (flags) dbg_step_over(r.r[15], r);
      abs_rsm_tsk(e.task);
      continue;
    }
    Context& c = ag.ctx[n];
    c.state = CS_STOPPED;
    c.flags = CF_EXCEPTION | 2;
    fetch_regs(c);
    // fetch_regs puts the task's entry address into the PC. The real stop address replaces it, and
    // its changed bit is set by hand because the comparison was made with the other value.
    c.regs[15] = r.r[15];
    c.regs[16] = r.cpsr;
    c.changed |= 1u << 15;
    ag.stopped_mask |= static_cast<uint16_t>(1u << n);
    {
      IrqLockNested g;
      // A stop already queued for this context keeps its reason. No signal is needed, since this
      // runs in the event task and calls stop_contexts itself.
      for (int i = 0; i < ag.nstops; ++i)
        if (ag.stops[i].ctx == n) goto queued;
      if (ag.nstops < STOP_RING) ag.stops[ag.nstops++] = StopReq{n, reason};
    }
  queued:
    stop_contexts();
    // The held request 23 is answered by the first claimed stop and then forgotten; the host must
    // send another to hear of the next.
    if (ag.held23) {
      uint32_t ans[4] = {2, r.r[15], static_cast<uint32_t>(e.kind), static_cast<uint32_t>(e.task)};
      ag.held23 = false;
      send(ag.held23_addr, ag.held23_seq, ans, sizeof ans);
    }
  }
}

void send_output() {
  if (!ag.held17) return;
  uint32_t rec[2];
  {
    IrqLockNested g;
    if (ag.out_n == 0) return;
    std::memcpy(rec, ag.out[ag.out_rd], sizeof rec);
    // The index wraps after the last slot: (7 + 1) % 8 = 0.
    ag.out_rd = (ag.out_rd + 1) % OUT_RING;
    --ag.out_n;
    ag.held17 = false;
  }
  // The two words go out in the reverse of their order in the ring.
  const uint32_t ans[2] = {rec[1], rec[0]};
  send(ag.held17_addr, ag.held17_seq, ans, sizeof ans);
}

void report_programs() {
  for (auto& p : ag.programs) {
    if (!p.used || !(p.flags & 2)) continue;
    const uint32_t ans[2] = {static_cast<uint32_t>(p.task), p.exit_value};
    // The slot is freed even if both attempts fail, so a host that is gone cannot fill the table.
    send(p.reply_addr, p.reply_seq, ans, sizeof ans, 2);
    p = Program{};
  }
}

void context_poll(VP_INT) {
  // The event task has no branch for 0x200. Any nonzero work word makes it run one pass, and the
  // end of each pass delivers the waiting trace events.
  if (brs_event_count() > 0) signal_event(0x200);
  if (ag.held17 && ag.out_n) signal_event(W_OUTPUT);
}

void full_reset() {
  // The lock is held to the end, so the step breakpoints are removed directly instead of through
  // remove_step_bps, which would wait for the same lock. Breakpoints go before the stopped tasks
  // are resumed, so that those tasks do not run into them again.
  BpLock l;
  dbg_host_bp* bps = dbg_bp_table();
  for (int i = 0; i < DBG_HOST_BPS; ++i) dbg_remove_breakpoint(i, true);
  for (int c = 0; c < DBG_CONTEXTS; ++c) {
    dbg_remove_step_breakpoint(c, 0, true);
    dbg_remove_step_breakpoint(c, 1, true);
  }
  for (int i = 0; i < DBG_TRACE_POINTS; ++i) dbg_remove_trace_point(i);
  (void)bps;
  // Stopped tasks go on: nobody will continue them.
  for (auto& c : ag.ctx) {
    if (c.state == CS_STOPPED && c.task > 0) abs_rsm_tsk(c.task);
    c = Context{};
  }
  ag.stopped_mask = ag.step_mask = 0;
  ag.nstops = 0;
  ag.out_n = ag.out_rd = 0;
  ag.held17 = ag.held23 = false;
}

void call_hooks(int kind, int arg) {
  // Calls each hook of the kind and ignores the results, unlike dbg_find_hook, which hands back
  // the first.
  for (auto& h : ag.hooks)
    if (h.fn && h.kind == kind) h.fn(arg);
}

int mem_busy_hook(int) { return ag.mem_running ? -1 : 0; }
int agent_reset_hook(int) {
  full_reset();
  return 0;
}

// ---- memory ----

// Copies with the access size: single bytes, halfwords or words until the address is aligned to
// it, then the size itself (8 as word pairs), the tail with halving sizes.
void copy_sized(uint8_t* dst, const uint8_t* src, size_t len, uint32_t size, uint32_t addr,
                uint8_t* log, size_t* nlog) {
  auto one = [&](size_t n) {
    std::memcpy(dst, src, n);
    dst += n, src += n, len -= n, addr += static_cast<uint32_t>(n);
    if (log && *nlog < 64) log[(*nlog)++] = static_cast<uint8_t>(n);
  };
  // Example: 14 bytes at 0x1001 with size 4 are copied as 1, 2, 4, 4, 2, 1. The first two reach
  // the boundary at 0x1004, the last two are the tail. Size 8 aligns to 8 but then moves words.
  const size_t step = size == 8 ? 4 : size;
  while (len && size > 1 && (addr & (size - 1))) {
    size_t n = 1;
    while (n * 2 < size && !(addr & (n * 2 - 1)) && len >= n * 2) n *= 2;
    if (addr & 1) n = 1;
    else if ((addr & 2) && size >= 4) n = 2;
    // At a halfword address n is 2 even when one byte is left; the minimum keeps the copy within
    // len.
    one(std::min(n, len));
  }
  while (len >= step) one(step);
  for (size_t n = step / 2; n && len; n /= 2)
    while (len >= n) one(n);
}

}  // namespace

// Runs the copy on scratch buffers, so addr serves only for the alignment and its memory is not
// touched. The log receives the size of each access, at most 64 of them, and must have room for
// that many.
void dbg_mem_copy_plan(uint32_t addr, size_t len, uint32_t size, uint8_t* log, size_t* nlog) {
  std::vector<uint8_t> a(len), b(len);
  *nlog = 0;
  copy_sized(a.data(), b.data(), len, size, addr, log, nlog);
}

namespace {

using Reply = void (*)(uint32_t, uint16_t, size_t, const uint8_t*, size_t);

// View of one request in the shared receive buffer, valid until the next receive. A word past the
// end reads as 0: with 12 bytes, w(2) is the last real one. Handlers therefore call has() where a
// missing word must be told from a zero.
struct Req {
  const uint8_t* p;
  size_t len;
  size_t reply_max;
  uint32_t addr;
  uint16_t seq;
  uint32_t w(size_t i) const { return 4 * (i + 1) <= len ? get_le32(p + 4 * i) : 0; }
  bool has(size_t words) const { return len >= 4 * words; }
};

void reply_words(const Req& r, std::initializer_list<uint32_t> words) {
  // Room for eight words at most. The reply is cut to what the sender accepts.
  uint8_t b[32];
  size_t n = 0;
  for (uint32_t v : words) put_le32(b + 4 * n++, v);
  send(r.addr, r.seq, b, std::min(4 * n, r.reply_max));
}

void memory_request(const Req& r) {
  const uint32_t code = r.w(0);
  ag.mem_running = true;
  // Clears the flag on each way out. While it is set, mem_busy_hook answers -1 to those who ask
  // through the hook registry.
  struct Done {
    ~Done() { ag.mem_running = false; }
  } done;
  // Sends success too, as status 0. The others are -1 for a bad argument, -2 for a request that is
  // too short, -3 for an unknown code and -7 for no memory.
  auto fail = [&](int32_t s) { reply_words(r, {static_cast<uint32_t>(s)}); };
  const uint32_t size = r.w(4);
  auto size_ok = [](uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; };
  switch (code) {
    case 0x40009: {
      if (!r.has(5)) return fail(-2);
      const uint32_t addr = r.w(2), len = r.w(3);
      // The length is also tested alone, because len + 4 wraps in 32 bits: 0xFFFFFFFC would give 0
      // and pass the first test.
      if (!size_ok(size) || len == 0 || len + 4 > r.reply_max || len > DBG_REQ_MAX - 4 ||
          !dram_phys_contains(addr, len))
        return fail(-1);
      auto* out = static_cast<uint8_t*>(sys_heap_alloc(len + 4));
      if (!out) return fail(-7);
      put_le32(out, 0);
      size_t nlog = 0;
      copy_sized(out + 4, static_cast<const uint8_t*>(dram_ptr(addr)), len, size, addr, nullptr, &nlog);
      send(r.addr, r.seq, out, len + 4, 8);
      sys_heap_free(out);
      return;
    }
    case 0x4000A: {
      if (!r.has(5)) return fail(-2);
      const uint32_t addr = r.w(2);
      // Read as signed, so that lengths from 0x80000000 up are refused together with 0. The data
      // starts at byte 20, after five words.
      const int32_t len = static_cast<int32_t>(r.w(3));
      if (len <= 0) return fail(-1);
      if (r.len < 20 + static_cast<size_t>(len)) return fail(-2);
      if (!size_ok(size) || !dram_phys_contains(addr, static_cast<size_t>(len))) return fail(-1);
      size_t nlog = 0;
      copy_sized(static_cast<uint8_t*>(dram_ptr(addr)), r.p + 20, static_cast<size_t>(len), size,
                 addr, nullptr, &nlog);
      dcc_hook_memory_sync(addr, static_cast<uint32_t>(len));
      return fail(0);
    }
    case 0x4000C: {
      if (!r.has(5)) return fail(-2);
      const uint32_t addr = r.w(2), plen = r.w(3), count = r.w(4);
      if (r.w(1) != 0 || plen == 0 || plen > 0x2000 - 20 || r.len < 20 + plen) return fail(-1);
      // The product needs 64 bits: a pattern of 0x1000 bytes repeated 0x100000 times would be 0 in
      // 32 bits and pass the range check.
      const uint64_t total = uint64_t{plen} * count;
      if (total > DRAM_SIZE || !dram_phys_contains(addr, static_cast<size_t>(total))) return fail(-1);
      auto* d = static_cast<uint8_t*>(dram_ptr(addr));
      for (uint32_t i = 0; i < count; ++i) std::memcpy(d + size_t{i} * plen, r.p + 20, plen);
      dcc_hook_memory_sync(addr, static_cast<uint32_t>(total));
      return fail(0);
    }
    case 0x4000E: {
      const uint32_t n = r.w(1), total = r.w(2);
      if (!r.has(3 + 2 * size_t{n})) return fail(-2);
      // Gathers several ranges into one reply. The length of each sits in the upper half of its
      // second word, so 0x00100000 means 16 bytes. All ranges are checked, and their sum must
      // match the announced total, before the buffer is sized by it.
      uint64_t sum = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = r.w(3 + 2 * i), l = r.w(4 + 2 * i) >> 16;
        if (!dram_phys_contains(a, l)) return fail(-1);
        sum += l;
      }
      if (sum != total || total + 4 > r.reply_max || total > DBG_REQ_MAX) return fail(-1);
      auto* out = static_cast<uint8_t*>(sys_heap_alloc(total + 4));
      if (!out) return fail(-7);
      put_le32(out, total);
      size_t at = 4;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = r.w(3 + 2 * i), l = r.w(4 + 2 * i) >> 16;
        std::memcpy(out + at, dram_ptr(a), l);
        at += l;
      }
      send(r.addr, r.seq, out, total + 4, 8);
      sys_heap_free(out);
      return;
    }
    case 0x4000F: {
      const uint32_t n = r.w(1);
      size_t at = 8;
      // Every part is checked before any is written.
      for (int pass = 0; pass < 2; ++pass) {
        at = 8;
        for (uint32_t i = 0; i < n; ++i) {
          if (r.len < at + 8) return fail(-2);
          const uint32_t a = get_le32(r.p + at), l = get_le32(r.p + at + 4) >> 16;
          // Data in the request is padded to whole words: a part of 5 bytes takes 8, so with its
          // two header words the next part begins 16 bytes further on.
          const size_t padded = (l + 3u) & ~3u;
          if (r.len < at + 8 + padded) return fail(-2);
          if (!dram_phys_contains(a, l)) return fail(-1);
          if (pass) {
            std::memcpy(dram_ptr(a), r.p + at + 8, l);
            dcc_hook_memory_sync(a, l);
          }
          at += 8 + padded;
        }
      }
      return fail(0);
    }
    default: return fail(-3);
  }
}

int popcount(uint32_t m) { return __builtin_popcount(m); }

// Host breakpoints of a request: each takes a free entry and is planted when its context is
// active. A 33rd, a kind of 0 or a pattern the planting refuses answers -1; what the request
// planted before stays.
int set_breakpoints(const Req& r) {
  const uint32_t n = r.w(1), c = r.w(2);
  if (c >= DBG_CONTEXTS) return -1;
  if (!r.has(3 + 4 * size_t{n})) return -2;
  // The data words of all breakpoints follow the last four-word record: with two breakpoints they
  // start at byte 4 * (3 + 8) = 44. The upper half of a kind word tells how many belong to that
  // breakpoint, and at most 3 are taken.
  size_t data_at = 4 * (3 + 4 * size_t{n});
  BpLock l;
  dbg_host_bp* bps = dbg_bp_table();
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t addr = r.w(3 + 4 * k), kind = r.w(4 + 4 * k), th = r.w(6 + 4 * k);
    if ((kind & 0xFFFF) == 0) return -1;
    int i = 0;
    while (i < DBG_HOST_BPS && bps[i].used) ++i;
    if (i == DBG_HOST_BPS) return -1;
    dbg_host_bp& b = bps[i];
    b = dbg_host_bp{};
    b.used = true;
    b.ctx = static_cast<int>(c);
    b.addr = addr;
    b.kind = kind & 0xFFFF;
    b.thumb = th & 1;
    b.cond = th >> 1;
    b.displaced = r.w(5 + 4 * k);
    const size_t ndata = std::min<size_t>(kind >> 16, 3);
    for (size_t d = 0; d < ndata && data_at + 4 <= r.len; ++d, data_at += 4)
      std::memcpy(b.data + 4 * d, r.p + data_at, 4);
    // The entry must be filled in before planting, which gets only its index. A refused entry is
    // freed again.
    if (dbg_set_breakpoint(i) != 0) {
      b = dbg_host_bp{};
      return -1;
    }
  }
  return 0;
}

int remove_breakpoints(const Req& r) {
  const uint32_t n = r.w(1), c = r.w(2);
  if (!r.has(3 + 2 * size_t{n})) return -2;
  BpLock l;
  dbg_host_bp* bps = dbg_bp_table();
  int status = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t addr = r.w(3 + 2 * k);
    bool found = false;
    for (int i = 0; i < DBG_HOST_BPS; ++i)
      if (bps[i].used && bps[i].ctx == static_cast<int>(c) && bps[i].addr == addr) {
        dbg_remove_breakpoint(i, true);
        found = true;
        break;
      }
    // An unknown address makes the final status -1, but the rest of the list is still removed.
    if (!found) status = -1;
  }
  return status;
}

int stop_context(int n) {
  if (n == 0) return -1;
  if (n < 0 || n >= DBG_CONTEXTS) return -8;
  Context& c = ag.ctx[n];
  if (c.state != CS_RUNNING || (ag.stopped_mask & (1u << n))) return -8;
  if (c.task <= 0 || !abs_tsk_alive(c.task)) return -6;
  // The agent cannot suspend its own two tasks: nobody would be left to take the request or send
  // the report.
  if (c.task == abs_get_tid() || c.task == ag.event_task) return -5;
  // Marked before the suspension and put back if that fails, so a failed stop leaves the context
  // running.
  c.state = CS_STOPPED;
  if (abs_sus_tsk(c.task) != 0) {
    c.state = CS_RUNNING;
    return -1;
  }
  c.flags = CF_SUSPENDED | 2;
  fetch_regs(c);
  ag.stopped_mask |= static_cast<uint16_t>(1u << n);
  // The report itself is sent by the event task.
  queue_stop(n, 1);
  return 0;
}

// Continue or step (command 8). Nothing is answered now unless an error stops it: the next
// context report goes to this request.
void continue_context(const Req& r) {
  // Bit 31 marks a program, bit 30 a quick continue, the rest is the context number: 0xC0000003 is
  // context 3 with both.
  const uint32_t word = r.w(1);
  const int n = static_cast<int>(word & 0x3FFFFFFF);
  const bool program = word & 0x80000000u, quick = word & 0x40000000u;
  const uint32_t s0 = ag.ctx[0].state & 0xFF;
  if (s0 != 1 && s0 != 2 && s0 != 4) return reply_words(r, {static_cast<uint32_t>(-1)});
  if (n <= 0 || n >= DBG_CONTEXTS || !ag.ctx[n].state) {
    if (program) send(r.addr, r.seq, nullptr, 0);
    return;
  }
  Context& c = ag.ctx[n];
  // A program's request is answered with an empty reply at the end instead of waiting for a
  // report.
  if (!program) {
    c.has_report = true;
    c.report_addr = r.addr;
    c.report_seq = r.seq;
  }
  if (!quick) {
    if (r.w(2)) ag.step_mask |= static_cast<uint16_t>(1u << n);
    else ag.step_mask &= static_cast<uint16_t>(~(1u << n));
    if (!program) {
      // Words 3 and 4 are the two step addresses, 5 and 6 their Thumb flags, 7 and 8 the displaced
      // instructions.
      dbg_step_bp* s = dbg_step_table(n);
      for (int k = 0; k < 2; ++k) {
        s[k] = dbg_step_bp{};
        s[k].addr = r.w(3 + k);
        s[k].thumb = r.w(5 + k) & 1;
        s[k].displaced = r.w(7 + k);
      }
    }
  }
  // The request is answered here, so its claim on the next report has to be withdrawn.
  auto refuse = [&] {
    c.has_report = false;
    reply_words(r, {static_cast<uint32_t>(-1)});
  };
  if (s0 == 4 && !quick) return refuse();
  if (c.task <= 0) return refuse();
  if (c.state == CS_RUNNING && !quick) return refuse();
  c.state = program ? (CS_PROGRAM | CS_RUNNING) : CS_RUNNING;
  {
    BpLock l;
    if (!quick) {
      dbg_step_bp* s = dbg_step_table(n);
      if (s[0].addr) dbg_set_step_breakpoint(n, 0);
      if (s[1].addr && s[1].addr != s[0].addr) dbg_set_step_breakpoint(n, 1);
    }
    dbg_host_bp* bps = dbg_bp_table();
    for (int i = 0; i < DBG_HOST_BPS; ++i)
      if (bps[i].used && bps[i].ctx == n) {
        // The breakpoint the task stands on is left out of this round and remembered. It is
        // planted further down, right before the step-over that carries the task past it.
        if (bps[i].addr == c.regs[15] && (c.flags & CF_EXCEPTION)) c.last_hit = i + 1;
        else dbg_set_breakpoint(i);
      }
  }
  // stop_context refuses a context whose bit is set, so it is cleared before the task can run
  // again.
  ag.stopped_mask &= static_cast<uint16_t>(~(1u << n));
  if (c.flags & CF_EXCEPTION) {
    // Stopped on a breakpoint: the displaced instruction runs once, the pattern stays.
    dbg_regs regs{};
    std::memcpy(regs.r, c.regs, sizeof regs.r);
    regs.cpsr = c.regs[16];
    if (c.last_hit) {
      BpLock l;
      dbg_set_breakpoint(c.last_hit - 1);
      dbg_step_over(c.regs[15], regs);
      c.last_hit = 0;
    }
  }
  // Resumed last, when the breakpoints are in place.
  abs_rsm_tsk(c.task);
  c.flags = 1;
  if (program) send(r.addr, r.seq, nullptr, 0);
}

void run_control(const Req& r) {
  const uint32_t code = r.w(0) & 0xFFFF;
  auto status = [&](int32_t s) { reply_words(r, {static_cast<uint32_t>(s)}); };
  switch (code) {
    // Reads registers. The count must equal the number of mask bits: mask 0xA000 selects SP and
    // PC, needs count 2 and gives 12 bytes, the count first. Context 0 has no registers, so only a
    // count of 0 is accepted for it.
    case 4: {
      if (!r.has(4)) return status(-2);
      const uint32_t n = r.w(1), count = r.w(2), mask = r.w(3) & 0x3FFFF;
      if (n >= DBG_CONTEXTS) return status(-1);
      if (n == 0) return count == 0 ? reply_words(r, {0}) : status(-1);
      if (count != static_cast<uint32_t>(popcount(mask))) return status(-1);
      uint8_t b[4 + 4 * REG_WORDS];
      put_le32(b, count);
      size_t at = 4;
      for (int i = 0; i < REG_WORDS; ++i)
        if (mask & (1u << i)) put_le32(b + at, ag.ctx[n].regs[i]), at += 4;
      send(r.addr, r.seq, b, std::min(at, r.reply_max));
      return;
    }
    // Writes registers into the context's record only; the values start at word 9, which is why
    // the length must be 36 bytes plus 4 for each.
    case 5: {
      if (!r.has(4)) return status(-2);
      const uint32_t n = r.w(1), count = r.w(2), mask = r.w(3) & 0x3FFFF;
      if (n == 0 || n >= DBG_CONTEXTS || count != static_cast<uint32_t>(popcount(mask)) ||
          r.len != 36 + 4 * size_t{count})
        return status(-1);
      size_t k = 0;
      for (int i = 0; i < REG_WORDS; ++i)
        if (mask & (1u << i)) ag.ctx[n].regs[i] = r.w(9 + k++);
      return status(0);
    }
    case 6: return status(set_breakpoints(r));
    case 7: return status(remove_breakpoints(r));
    case 8: return continue_context(r);
    case 9:
      full_reset();
      call_hooks(DBG_HOOK_TRACE_RESET, 0);
      call_hooks(DBG_HOOK_MODULE_RESET, 0);
      return status(0);
    case 11: {
      const uint32_t n = r.w(1);
      if (!r.has(2 + size_t{n})) return status(-2);
      BpLock l;
      dbg_trace_point* t = dbg_trace_table();
      for (uint32_t k = 0; k < n; ++k) {
        int i = 0;
        while (i < DBG_TRACE_POINTS && t[i].used) ++i;
        if (i == DBG_TRACE_POINTS) return status(-1);
        t[i] = dbg_trace_point{};
        // Bit 0 of the address is the Thumb flag: 0x1001 means Thumb code at 0x1000.
        t[i].addr = r.w(2 + k) & ~1u;
        t[i].thumb = r.w(2 + k) & 1;
        if (dbg_set_trace_point(i) != 0) {
          t[i] = dbg_trace_point{};
          return status(-1);
        }
      }
      return status(0);
    }
    case 12: {
      const uint32_t n = r.w(1);
      if (!r.has(2 + size_t{n})) return status(-2);
      BpLock l;
      dbg_trace_point* t = dbg_trace_table();
      int s = 0;
      for (uint32_t k = 0; k < n; ++k) {
        int i = 0;
        while (i < DBG_TRACE_POINTS && !(t[i].used && t[i].addr == (r.w(2 + k) & ~1u))) ++i;
        if (i == DBG_TRACE_POINTS) s = -1;
        else dbg_remove_trace_point(i);
      }
      return status(s);
    }
    case 13: {
      if (!r.has(4)) return status(-2);
      const uint32_t n = r.w(1);
      const int task = static_cast<int>(r.w(2));
      if (n >= DBG_CONTEXTS) return status(-8);
      // A task as urgent as the event task, or more so, could keep it from running and is refused.
      // Binding to every task (-1) has no single priority to check.
      if (task != -1) {
        const int pri = abs_get_pri(task);
        if (pri < 0) return status(-6);
        // 0: a dormant task whose creation priority nobody kept; it is judged when it runs.
        if (pri > 0 && pri <= EVENT_PRIORITY) return status(-9);
      }
      Context& c = ag.ctx[n];
      c = Context{};
      c.task = task;
      c.state = r.w(3) ? CS_STOP_AT_ATTACH : CS_RUNNING;
      return reply_words(r, {c.state});
    }
    case 14: {
      const uint32_t n = r.w(1);
      if (n >= DBG_CONTEXTS) return status(-8);
      Context& c = ag.ctx[n];
      // Comes before the block below because it takes the breakpoint lock itself. The task is
      // resumed only after its breakpoints are gone, and the context is cleared last, since its
      // task number is needed until then.
      remove_step_bps(static_cast<int>(n));
      {
        BpLock l;
        dbg_host_bp* bps = dbg_bp_table();
        for (int i = 0; i < DBG_HOST_BPS; ++i)
          if (bps[i].used && bps[i].ctx == static_cast<int>(n)) dbg_remove_breakpoint(i, true);
      }
      if (c.state == CS_STOPPED && c.task > 0) abs_rsm_tsk(c.task);
      ag.stopped_mask &= static_cast<uint16_t>(~(1u << n));
      c = Context{};
      return status(0);
    }
    case 16:
      full_reset();
      call_hooks(DBG_HOOK_TRACE_RESET, 0);
      call_hooks(DBG_HOOK_MODULE_RESET, 0);
      call_hooks(DBG_HOOK_VTTY_RESET, 1);
      call_hooks(DBG_HOOK_MEM_BUSY, 1);
      return reply_words(r, {0, DBG_CONNECT_VERSION, DBG_CONNECT_MAGIC});
    case 17:
      if (ag.held17) return status(-1);  // one held request at a time
      ag.held17 = true;
      ag.held17_addr = r.addr;
      ag.held17_seq = r.seq;
      // Records may have come before the request; the signal has them answered without waiting for
      // the poll.
      if (ag.out_n) signal_event(W_OUTPUT);
      return;
    // Releases waiting requests: bit 0 ends a context's wait with reason 6, bit 1 ends the held
    // request 17 and drops the queued output, bit 2 ends the held request 23.
    case 18: {
      const uint32_t bits = r.w(1);
      if (bits & 1) {
        const uint32_t n = r.w(2);
        if (n > 0 && n < DBG_CONTEXTS && ag.ctx[n].state == CS_RUNNING) queue_stop(static_cast<int>(n), 6);
      }
      if ((bits & 2) && ag.held17) {
        ag.held17 = false;
        ag.out_n = ag.out_rd = 0;
        const uint32_t ans[2] = {0, 0x40};
        send(ag.held17_addr, ag.held17_seq, ans, sizeof ans);
      }
      if ((bits & 4) && ag.held23) {
        ag.held23 = false;
        const uint32_t ans[4] = {1, 0, 0, 0};
        send(ag.held23_addr, ag.held23_seq, ans, sizeof ans);
      }
      return status(0);
    }
    case 21:
      // The reply has to go out first, because the halt function set by dbg_init masks both
      // interrupts.
      status(0);
      if (ag.halt) ag.halt();
      return;
    case 22: {
      if (!r.has(2)) return status(-2);
      return status(stop_context(static_cast<int>(r.w(1))));
    }
    case 23:
      ag.held23 = true;
      ag.held23_addr = r.addr;
      ag.held23_seq = r.seq;
      return;
    default: return status(-3);
  }
}

void program_control(const Req& r) {
  const uint32_t code = r.w(0) & 0xFFFF;
  switch (code) {
    case 2: {
      // Only creates the task; commands 3 and 4 start it. When it runs, it finds its program
      // record by its own task number and exits if there is none.
      const int id = abs_create_task(0, [](VP_INT) {
        const int me = abs_get_tid();
        Program* p = nullptr;
        for (auto& q : ag.programs)
          if (q.used && q.task == me) p = &q;
        if (!p) abs_ext_tsk();
        p->flags |= 8;
        // The entry lies in the patchable region: an ARM program this board cannot run, so its
        // run ends at once with the value 0.
        p->exit_value = 0;
        // The finished flag is set before the signal, because report_programs skips records
        // without it.
        p->flags = (p->flags & ~8u) | 2;
        signal_event(W_PROGRAMS);
        abs_ext_tsk();
      }, LAUNCH_PRIORITY, LAUNCH_STACK);
      if (id <= 0) return reply_words(r, {static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)});
      return reply_words(r, {static_cast<uint32_t>(id), 0});
    }
    case 3: case 4: {
      if ((ag.ctx[0].state & 0xFF) != CS_RUNNING) return reply_words(r, {static_cast<uint32_t>(-4)});
      Program* p = nullptr;
      for (auto& q : ag.programs)
        if (!q.used && !p) p = &q;
      const uint32_t argc = std::min<uint32_t>(r.w(3), 8);
      if (!p || !r.has(4 + argc)) return reply_words(r, {static_cast<uint32_t>(-1)});
      *p = Program{};
      p->used = true;
      p->task = static_cast<int>(r.w(1));
      p->entry = r.w(2);
      p->argc = argc;
      for (uint32_t i = 0; i < argc; ++i) p->argv[i] = r.w(4 + i);
      p->reply_addr = r.addr;
      p->reply_seq = r.seq;
      p->state = 3;
      // The record is complete before the task is activated, since the task looks itself up in it.
      // A failed activation frees the slot.
      if (abs_act_tsk(p->task) != 0) {
        *p = Program{};
        return reply_words(r, {static_cast<uint32_t>(-1)});
      }
      return reply_words(r, {0});
    }
    case 5: {
      const int id = static_cast<int>(r.w(1));
      // The launch request still waits for its exit value, so it is answered before the task goes
      // away.
      for (auto& p : ag.programs)
        if (p.used && p.task == id) {
          const uint32_t ans[2] = {static_cast<uint32_t>(id), p.exit_value};
          send(p.reply_addr, p.reply_seq, ans, sizeof ans, 2);
          p = Program{};
        }
      // With the lock held here, the task cannot own it when it is terminated; otherwise it would
      // stay taken for good. Terminating comes first because a task must be dormant to be deleted.
      BpLock l;
      abs_ter_tsk(id);
      if (abs_delete_task(id) != 0) return reply_words(r, {0, static_cast<uint32_t>(-1)});
      return reply_words(r, {static_cast<uint32_t>(id), 0});
    }
    case 6: return reply_words(r, {0, static_cast<uint32_t>(-3)});
    case 7: {
      uint8_t b[8 * PROGRAMS];
      size_t at = 0;
      // The host says how many entries it can take; each is 8 bytes, the task and its entry
      // address.
      const uint32_t room = r.w(1);
      for (auto& p : ag.programs)
        if (p.used && at / 8 < room) put_le32(b + at, static_cast<uint32_t>(p.task)), put_le32(b + at + 4, p.entry), at += 8;
      send(r.addr, r.seq, b, std::min(at, r.reply_max));
      return;
    }
    default: return reply_words(r, {static_cast<uint32_t>(-3)});
  }
}

}  // namespace

// Takes the first free slot and answers -1 when all are in use. Registering the same function
// twice fills two slots, and call_hooks then calls it twice.
int dbg_register_hook(int kind, dbg_hook_fn fn) {
  IrqLockNested g;
  for (auto& h : ag.hooks)
    if (!h.fn) {
      h = Hook{kind, fn};
      return 0;
    }
  return -1;
}

dbg_hook_fn dbg_find_hook(int kind) {
  for (auto& h : ag.hooks)
    if (h.fn && h.kind == kind) return h.fn;
  return nullptr;
}

uint32_t dbg_context_state(int n) { return n >= 0 && n < DBG_CONTEXTS ? ag.ctx[n].state : 0; }
int dbg_context_task(int n) { return n >= 0 && n < DBG_CONTEXTS ? ag.ctx[n].task : 0; }
bool dbg_busy() { return ag.busy; }

void dbg_init() {
  dbg_bkpt_reset();
  // Gives the breakpoint layer a way to ask about contexts without access to the agent's state.
  dbg_bkpt_set_ctx_query(dbg_ctx_query{ctx_active, ctx_bound});
  for (auto& c : ag.ctx) c = Context{};
  for (auto& e : ag.events) e = Event{};
  for (auto& p : ag.programs) p = Program{};
  ag.halt = mask_irq_fiq;
  if (ag.poll_cyc <= 0) ag.poll_cyc = abs_cre_cyc(1, 0, context_poll, 100);
  dbg_register_hook(DBG_HOOK_AGENT_RESET, agent_reset_hook);
  dbg_register_hook(DBG_HOOK_MEM_BUSY, mem_busy_hook);
}

// Runs in the task that hit the exception and only records it; the suspension is left to the event
// task. With all slots in use the event is dropped.
void dbg_exception_hook(int kind, uint32_t pc) {
  const int task = abs_get_tid();
  if (task <= 0) return;
  {
    IrqLockNested g;
    Event* e = nullptr;
    for (auto& ev : ag.events)
      if (!ev.used) {
        e = &ev;
        break;
      }
    if (!e) return;
    *e = Event{true, task, kind, pc};
  }
  signal_event(W_EXCEPTION);
}

void dbg_event_task(VP_INT) {
  for (;;) {
    uint32_t work;
    {
      IrqLockNested g;
      // Read and cleared in one locked step, so a bit set during the pass is kept for the next.
      // The task waits only when no bit is set, and a signal given just before the wait is held by
      // the semaphore's count.
      work = ag.work;
      ag.work = 0;
    }
    if (!work) {
      abs_wai_sem(ag.event_sem);
      continue;
    }
    if (work & W_EXCEPTION) take_exceptions();
    if (work & W_STOPS) stop_contexts();
    if (work & W_OUTPUT) send_output();
    if (work & W_PROGRAMS) report_programs();
    while (brs_event_count() > 0) brs_deliver_event();
  }
}

void dbg_request_task(VP_INT) {
  ag.port = port_open(DBG_PORT, "DBG");
  if (ag.port <= 0) abs_ext_tsk();
  ag.maxfrag = port_max_fragment();
  if (!ag.rx) ag.rx = static_cast<uint8_t*>(sys_heap_alloc(DBG_REQ_MAX));
  if (!ag.rx) abs_ext_tsk();
  ag.busy = false;
  for (;;) {
    size_t reply_max = 0;
    port_sender from{};
    int n = port_receive(ag.port, DBG_REQ_MAX, ag.rx, &reply_max, &from);
    // A failed receive is tried once more before the loop starts over. Fewer than 4 bytes cannot
    // hold a code and get an error reply.
    if (n < 0) n = port_receive(ag.port, DBG_REQ_MAX, ag.rx, &reply_max, &from);
    if (n < 4) {
      if (n >= 0) error_reply(from.addr, from.seq);
      continue;
    }
    Req r{ag.rx, static_cast<size_t>(n), reply_max, from.addr, from.seq};
    uint32_t code = r.w(0);
    // Tested before the busy check, as it is the request that ends the busy state.
    if (code == 0x210000) {
      ag.busy = false;
      send(from.addr, from.seq, nullptr, 0);
      continue;
    }
    if (ag.busy) {
      error_reply(from.addr, from.seq);
      continue;
    }
    // This flag reserves the agent: the request itself is served, later ones get an error until
    // 0x210000 arrives. The handlers read the code again from the buffer, so the flag is removed
    // there too: 0x120008 becomes 0x20008, command 8 of run_control.
    if (code & 0x100000) {
      ag.busy = true;
      code &= ~0x100000u;
      put_le32(ag.rx, code);
    }
    switch (code & 0xFFFF0000u) {
      case 0x10000: program_control(r); break;
      case 0x20000: run_control(r); break;
      case 0x40000: memory_request(r); break;
      default: error_reply(from.addr, from.seq);
    }
  }
}

int dbg_agent_start() {
  // Both semaphores must exist before the tasks that wait on them. A repeated start keeps those
  // already made.
  if (ag.event_sem <= 0) ag.event_sem = abs_cre_sem(0, 1000);
  if (ag.bp_lock <= 0) ag.bp_lock = abs_cre_sem(1, 1);
  if (ag.event_sem <= 0 || ag.bp_lock <= 0) return -1;
  dbg_init();
  ag.event_task = abs_create_task(1, dbg_event_task, EVENT_PRIORITY, EVENT_STACK);
  ag.request_task = abs_create_task(1, dbg_request_task, REQUEST_PRIORITY, REQUEST_STACK);
  const int brs = abs_create_task(1, brs_task, 5, 0x700);
  return ag.event_task > 0 && ag.request_task > 0 && brs > 0 ? 0 : -1;
}
