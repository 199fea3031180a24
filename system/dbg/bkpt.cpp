// Breakpoints, step breakpoints, trace points and stepping over a breakpoint. A breakpoint is an
// undefined instruction carrying flags: in the ARM word itself, or for Thumb in a side-table
// entry the halfword indexes. Several owners may share one address; the flags say who is there,
// and the displaced instruction is put back only when the last owner goes.
#include <array>
#include <cstring>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "dbg.h"
#include "dbg_agent.h"
#include "sys_heap.h"
#include "system.h"

namespace {

// Everything needed to undo one step over a breakpoint: up to two temporary traps with the words
// they displaced, and the breakpoint pattern that was lifted. The `target` fields mean something
// only when `two` is set.
struct StepOver {
  uint32_t fall, target;
  uint32_t fall_instr, target_instr;
  bool fall_thumb, target_thumb;
  bool two;
  uint32_t bp_addr, bp_instr;
  bool bp_thumb;
};

// One record holds all breakpoint state. There is a single `so`, so only one step-over can be
// outstanding: a second dbg_step_over before dbg_step_over_done would overwrite the words needed
// for the undo.
struct BkptState {
  dbg_host_bp host[DBG_HOST_BPS];
  dbg_step_bp step[DBG_CONTEXTS][2];
  dbg_trace_point trace[DBG_TRACE_POINTS];
  uint32_t side[DBG_SIDE_ENTRIES];
  StepOver so;
  uint32_t so_flags;
  dbg_ctx_query ctx;
} st;
FW_BSS(st);

// With no callback installed, each context counts as active and none as bound to a task, so
// own_bits falls back to BKF_EVERY_TASK.
bool ctx_active(int c) { return st.ctx.active ? st.ctx.active(c) : true; }
bool ctx_bound(int c) { return st.ctx.bound_to_task ? st.ctx.bound_to_task(c) : false; }

// Table updates and patches with interrupts masked, so that the exception hook never sees a
// half-written pattern.
using Masked = IrqLockNested;

// Copies bytewise, so the address needs no alignment here, then passes exactly the patched range
// to dcc_hook_memory_sync. Patches go through write32 or write16 so that this call is not missed.
void write32(uint32_t a, uint32_t v) {
  std::memcpy(dram_ptr(a), &v, 4);
  dcc_hook_memory_sync(a, 4);
}
void write16(uint32_t a, uint16_t v) {
  std::memcpy(dram_ptr(a), &v, 2);
  dcc_hook_memory_sync(a, 2);
}

bool is_arm_bp(uint32_t w) { return (w & BKPT_ARM_MASK) == BKPT_ARM; }
bool is_thumb_bp(uint16_t h) { return (h & BKPT_THUMB_MASK) == BKPT_THUMB; }
// Inverse of side_pattern: entry 3 is encoded as BKPT_THUMB + 24, and 24 >> 3 gives 3 again.
int side_index(uint16_t h) { return (h - BKPT_THUMB) >> 3; }
uint16_t side_pattern(int i) { return static_cast<uint16_t>(BKPT_THUMB + i * 8); }

// Whether a pattern is at the address, and its flags.
bool pattern_at(uint32_t a, bool thumb, uint32_t* flags) {
  if (thumb) {
    const uint16_t h = dbg_code_read16(a);
    if (!is_thumb_bp(h)) return false;
    *flags = st.side[side_index(h)];
    return true;
  }
  const uint32_t w = dbg_code_read32(a);
  if (!is_arm_bp(w)) return false;
  *flags = w & ~BKPT_ARM;
  return true;
}

// Sets the flags of the pattern already at the address.
void set_flags(uint32_t a, bool thumb, uint32_t flags) {
  // Bit 0 marks a side entry as taken, since plant_fresh treats zero as free. Callers strip that
  // bit from flags they have read, because in an ARM word it would become part of the pattern;
  // here it is added back for Thumb only.
  if (thumb) st.side[side_index(dbg_code_read16(a))] = flags | 1;
  else write32(a, BKPT_ARM | flags);
}

// Writes a fresh pattern over a plain instruction; -1 when the Thumb side table is full.
int plant_fresh(uint32_t a, bool thumb, uint32_t flags) {
  if (!thumb) {
    write32(a, BKPT_ARM | flags);
    return 0;
  }
  // The first zero entry wins. ARM never gets here, as its flags travel in the word itself and
  // need no table space.
  for (int i = 0; i < DBG_SIDE_ENTRIES; ++i) {
    if (st.side[i]) continue;
    // The entry is filled before the halfword that refers to it is written, so a pattern in memory
    // never points at an empty entry.
    st.side[i] = flags | 1;
    write16(a, side_pattern(i));
    return 0;
  }
  return -1;
}

// Puts the displaced instruction back (and frees the side entry).
void restore(uint32_t a, bool thumb, uint32_t displaced) {
  if (thumb) {
    // The halfword must be read before it is overwritten, because it is the only record of which
    // side entry belongs to this address.
    const uint16_t h = dbg_code_read16(a);
    if (is_thumb_bp(h)) st.side[side_index(h)] = 0;
    write16(a, static_cast<uint16_t>(displaced));
  } else {
    write32(a, displaced);
  }
}

// Returns whatever is in memory, which is a real instruction only if no pattern is there.
// dbg_step_over relies on this to save the pattern itself.
uint32_t plain_instr(uint32_t a, bool thumb) {
  return thumb ? dbg_code_read16(a) : dbg_code_read32(a);
}

// The displaced instruction of a patched address, from whichever owner keeps it.
bool displaced_at(uint32_t a, uint32_t* out) {
  // Any owner's copy will do: an owner joining an occupied address takes its displaced instruction
  // from here and not from memory, so all the copies agree.
  for (const auto& b : st.host)
    if (b.used && b.planted && b.addr == a) return *out = b.displaced, true;
  for (const auto& c : st.step)
    for (const auto& s : c)
      if (s.in_use && s.addr == a) return *out = s.displaced, true;
  for (const auto& t : st.trace)
    if (t.used && t.addr == a) return *out = t.displaced, true;
  return false;
}

// Passing -1 as `self` excludes nobody, which is how step removal asks whether any host breakpoint
// is planted at the address.
bool other_host_at(int self, uint32_t a) {
  for (int i = 0; i < DBG_HOST_BPS; ++i)
    if (i != self && st.host[i].used && st.host[i].planted && st.host[i].addr == a) return true;
  return false;
}

bool other_step_at(int ctx, int slot, uint32_t a) {
  for (int c = 0; c < DBG_CONTEXTS; ++c)
    for (int s = 0; s < 2; ++s)
      if ((c != ctx || s != slot) && st.step[c][s].in_use && st.step[c][s].addr == a) return true;
  return false;
}

bool trace_at(int self, uint32_t a) {
  for (int i = 0; i < DBG_TRACE_POINTS; ++i)
    if (i != self && st.trace[i].used && st.trace[i].addr == a) return true;
  return false;
}

// This host breakpoint's own bits.
uint32_t own_bits(int index) {
  // Worked out afresh both when planting and when removing. Options, kind, condition and context
  // of an entry must therefore stay the same while it is planted, or removal would clear different
  // bits from those that were set.
  const dbg_host_bp& b = st.host[index];
  uint32_t f = 0;
  if (b.options) {
    f |= static_cast<uint32_t>(index) << BKF_INDEX_SHIFT;
    if (b.kind != 1) f |= BKF_OPT2;
    if (b.options & BKF_OPT1) f |= BKF_OPT1;
  }
  // The three cases exclude each other: a condition takes precedence over the context, and a
  // context bit is used only when that context is bound to a task.
  if (b.cond) f |= BKF_COND;
  else if (ctx_bound(b.ctx)) f |= 1u << (BKF_CTX_SHIFT + b.ctx);
  else f |= BKF_EVERY_TASK;
  return f;
}

}  // namespace

bool dbg_code_ok(uint32_t addr, size_t len) {
  return dram_phys_contains(addr, len);
}
// An address outside DRAM reads as 0 and does not fault, so callers that must tell the two apart
// check dbg_code_ok first.
uint32_t dbg_code_read32(uint32_t addr) {
  if (!dbg_code_ok(addr, 4)) return 0;
  uint32_t v;
  std::memcpy(&v, dram_ptr(addr), 4);
  return v;
}
uint16_t dbg_code_read16(uint32_t addr) {
  if (!dbg_code_ok(addr, 2)) return 0;
  uint16_t v;
  std::memcpy(&v, dram_ptr(addr), 2);
  return v;
}

// These tables are writable on purpose: the caller fills in address, Thumb state and options
// through the pointer, then calls the matching set function, which reads them from the entry.
dbg_host_bp* dbg_bp_table() { return st.host; }
dbg_step_bp* dbg_step_table(int ctx) { return st.step[ctx]; }
dbg_trace_point* dbg_trace_table() { return st.trace; }
const uint32_t* dbg_side_table() { return st.side; }
uint32_t dbg_step_over_flags() { return st.so_flags; }

// Clears the tables but keeps the installed context callbacks. Code memory is not touched, so
// displaced instructions of patterns still planted are forgotten and not put back.
void dbg_bkpt_reset() {
  const dbg_ctx_query q = st.ctx;
  st = BkptState{};
  st.ctx = q;
}

void dbg_bkpt_set_ctx_query(const dbg_ctx_query& q) { st.ctx = q; }

// Returns 0 when there is no pattern. For a Thumb pattern the result also includes bit 0, the side
// entry's in-use mark.
uint32_t dbg_flags_at(uint32_t addr, bool thumb) {
  uint32_t f = 0;
  return dbg_code_ok(addr, thumb ? 2 : 4) && pattern_at(addr, thumb, &f) ? f : 0;
}

int dbg_set_breakpoint(int index) {
  if (index < 0 || index >= DBG_HOST_BPS) return -1;
  dbg_host_bp& b = st.host[index];
  if (b.ctx < 0) return -1;
  // An inactive context is reported as success with nothing patched. `planted` stays false, so a
  // later call can still plant the entry.
  if (!ctx_active(b.ctx)) return 0;
  if (b.planted) return 0;
  // Thumb code needs a halfword-aligned address and ARM a word-aligned one; for example 0x8002 is
  // accepted for Thumb and refused for ARM.
  if (!dbg_code_ok(b.addr, b.thumb ? 2 : 4) || (b.thumb ? (b.addr & 1) : (b.addr & 3))) return -1;
  Masked m;
  uint32_t flags = 0;
  const bool existing = pattern_at(b.addr, b.thumb, &flags);
  uint32_t displaced = 0;
  if (existing) {
    const uint32_t owners = flags & (BKF_STOP | BKF_STEP | BKF_TRACE | BKF_STEPOVER);
    // A step-over trap is temporary and its displaced word is kept in `so`, not in the tables.
    // dbg_step_over_done will write that word back, which would wipe out anything added here.
    if (owners & BKF_STEPOVER) return -1;
    // The flags have room for one breakpoint index, so a second breakpoint with options cannot
    // join one whose option bits are already showing, unless a step bit is present.
    if ((flags & BKF_STOP) && !(flags & BKF_STEP) && b.options && (flags & (BKF_OPT1 | BKF_OPT2)))
      return -1;
    if (!(flags & (BKF_STOP | BKF_TRACE))) return -1;  // a pattern nobody here owns
    // Memory holds the pattern at this point, so the real instruction has to come from an existing
    // owner. Saving the pattern as `displaced` would make the last removal restore a breakpoint
    // instead of code.
    if (!displaced_at(b.addr, &displaced)) return -1;
  } else {
    displaced = plain_instr(b.addr, b.thumb);
  }
  const uint32_t add = BKF_STOP | own_bits(index);
  if (existing) set_flags(b.addr, b.thumb, (flags | add) & ~1u);
  else if (plant_fresh(b.addr, b.thumb, add) != 0) return -1;
  // Recorded only after the patch has succeeded, so a full side table leaves the entry unplanted
  // and removal will not touch memory for it.
  b.displaced = displaced;
  b.planted = true;
  return 0;
}

int dbg_remove_breakpoint(int index, bool clear_entry) {
  if (index < 0 || index >= DBG_HOST_BPS) return -1;
  dbg_host_bp& b = st.host[index];
  {
    Masked m;
    if (b.used && b.planted) {
      uint32_t flags = 0;
      const bool other_host = other_host_at(index, b.addr);
      b.planted = false;
      // If the pattern has gone, for instance because the code was overwritten, memory is left
      // alone; writing the old instruction back would damage the new contents.
      if (pattern_at(b.addr, b.thumb, &flags)) {
        const bool others = other_host || (flags & BKF_STEP) || (flags & BKF_TRACE);
        if (others) {
          uint32_t clear = own_bits(index);
          // The whole index field is cleared, not just the bits set in this index. The loop below
          // then spares whatever bits the other host breakpoints contribute.
          if (b.options) clear |= BKF_OPT1 | BKF_OPT2 | (0x1Fu << BKF_INDEX_SHIFT);
          // BKF_STOP is shared: a step breakpoint uses it together with BKF_STEP, so it goes only
          // when neither another host breakpoint nor a step remains, which leaves a pure trace
          // pattern.
          if (!other_host && !(flags & BKF_STEP)) clear |= BKF_STOP;
          // Bits another host breakpoint of the address still needs stay.
          for (int i = 0; i < DBG_HOST_BPS; ++i)
            if (i != index && st.host[i].used && st.host[i].planted && st.host[i].addr == b.addr)
              clear &= ~own_bits(i);
          set_flags(b.addr, b.thumb, flags & ~clear & ~1u);
        } else {
          restore(b.addr, b.thumb, b.displaced);
        }
      }
    }
  }
  // Without `clear_entry` the entry keeps its address and options, so dbg_set_breakpoint can plant
  // it again.
  if (clear_entry) {
    b = dbg_host_bp{};
  }
  return 0;
}

// The caller fills in the slot's address and Thumb state first. Unlike a host breakpoint, the slot
// may share any pattern that has BKF_STOP or BKF_TRACE.
int dbg_set_step_breakpoint(int ctx, int slot) {
  if (ctx < 0 || ctx >= DBG_CONTEXTS || slot < 0 || slot > 1) return -1;
  dbg_step_bp& s = st.step[ctx][slot];
  if (!dbg_code_ok(s.addr, s.thumb ? 2 : 4)) return -1;
  Masked m;
  uint32_t flags = 0;
  if (pattern_at(s.addr, s.thumb, &flags)) {
    uint32_t displaced = 0;
    // A step always shows as BKF_STOP with BKF_STEP, so joining a pure trace point has to add
    // both. Removal takes BKF_STOP away again if no host breakpoint needs it.
    if (flags & BKF_STOP) flags |= BKF_STEP;
    else if (flags & BKF_TRACE) flags |= BKF_STEP | BKF_STOP;
    else return -1;
    if (!displaced_at(s.addr, &displaced)) return -1;
    set_flags(s.addr, s.thumb, flags & ~1u);
    s.displaced = displaced;
  } else {
    // Must be read before the patch below overwrites it.
    const uint32_t plain = plain_instr(s.addr, s.thumb);
    // The ARM write cannot run out of table space, so the comma expression makes that branch yield
    // false, meaning no failure.
    if (s.thumb ? plant_fresh(s.addr, true, 0x22) != 0 : (write32(s.addr, BKPT_ARM_STEP), false))
      return -1;
    s.displaced = plain;
  }
  s.in_use = true;
  return 0;
}

int dbg_remove_step_breakpoint(int ctx, int slot, bool clear_entry) {
  if (ctx < 0 || ctx >= DBG_CONTEXTS || slot < 0 || slot > 1) return -1;
  dbg_step_bp& s = st.step[ctx][slot];
  Masked m;
  if (s.in_use) {
    // Cleared even if the pattern is no longer in memory, so displaced_at stops offering this
    // slot's copy.
    s.in_use = false;
    uint32_t flags = 0;
    if (pattern_at(s.addr, s.thumb, &flags)) {
      const bool host = other_host_at(-1, s.addr);
      if (other_step_at(ctx, slot, s.addr)) {
        // Another context's step breakpoint keeps 0x02 and 0x20.
      } else if (host || (flags & BKF_TRACE)) {
        // The address still has a host breakpoint or trace point, so only the step's share is
        // withdrawn and the pattern stays.
        flags &= ~BKF_STEP;
        if (!host) flags &= ~BKF_STOP;
        set_flags(s.addr, s.thumb, flags & ~1u);
      } else {
        restore(s.addr, s.thumb, s.displaced);
      }
    }
  }
  if (clear_entry) s = dbg_step_bp{};
  return 0;
}

int dbg_set_trace_point(int index) {
  if (index < 0 || index >= DBG_TRACE_POINTS) return -1;
  dbg_trace_point& t = st.trace[index];
  if (!dbg_code_ok(t.addr, t.thumb ? 2 : 4)) return -1;
  Masked m;
  uint32_t flags = 0;
  if (pattern_at(t.addr, t.thumb, &flags)) {
    uint32_t displaced = 0;
    // A trace point can join only a pattern that has BKF_STOP. A second trace point on an address
    // that holds nothing but a trace is therefore refused.
    if (!(flags & BKF_STOP) || !displaced_at(t.addr, &displaced)) return -1;
    set_flags(t.addr, t.thumb, (flags | BKF_TRACE) & ~1u);
    t.displaced = displaced;
  } else {
    const uint32_t plain = plain_instr(t.addr, t.thumb);
    if (t.thumb ? plant_fresh(t.addr, true, 0x08) != 0 : (write32(t.addr, BKPT_ARM_TRACE), false))
      return -1;
    t.displaced = plain;
  }
  t.used = true;
  return 0;
}

int dbg_remove_trace_point(int index) {
  if (index < 0 || index >= DBG_TRACE_POINTS) return -1;
  dbg_trace_point& t = st.trace[index];
  Masked m;
  if (t.used) {
    t.used = false;
    uint32_t flags = 0;
    if (pattern_at(t.addr, t.thumb, &flags)) {
      // With BKF_STOP set, a host or step breakpoint remains and only the trace bit goes; without
      // it the trace was the last owner and the instruction returns.
      if ((flags & BKF_STOP) && !trace_at(index, t.addr)) set_flags(t.addr, t.thumb, flags & ~BKF_TRACE & ~1u);
      else if (!(flags & BKF_STOP) && !trace_at(index, t.addr)) restore(t.addr, t.thumb, t.displaced);
    }
  }
  // Unlike the other two removals, this one always empties the entry, so the address must be
  // filled in again before reuse.
  t = dbg_trace_point{};
  return 0;
}

// ---- the next instruction ----

namespace {

// Flips the sign bit, then subtracts it. For 0xFFFFFE in 24 bits: the XOR gives 0x7FFFFE, and
// subtracting 0x800000 gives 0xFFFFFFFE, which is -2. Bits above the field must already be zero.
uint32_t sx(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

int popcount16(uint32_t list) {
  // The 256-entry bit-count table applied to both bytes.
  static constexpr auto table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(__builtin_popcount(i));
    return t;
  }();
  return table[list & 0xFF] + table[(list >> 8) & 0xFF];
}

// A load from outside DRAM yields 0, so the predicted target is then 0 as well.
uint32_t mem32(uint32_t a) { return dbg_code_read32(a); }

// r[15] must hold the address of the instruction itself. `plus` adds the pipeline offset that the
// processor shows when PC is read: 8 in ARM state, 4 in Thumb, and 12 for an ARM operand shifted
// by a register.
uint32_t reg_pc(const dbg_regs& r, uint32_t n, uint32_t plus) { return n == 15 ? r.r[15] + plus : r.r[n]; }

// Result codes of the rules: 2 means the target is certain, 1 means execution may also fall
// through, and 0 from dbg_next_pc means no change of flow. Condition 0xE is "always".
int cond_result(uint32_t instr) { return (instr >> 28) == 0xE ? 2 : 1; }

// A shift by an immediate (the register rules' LSL 0 is no shift).
uint32_t shift_imm(uint32_t v, uint32_t type, uint32_t n, bool carry) {
  // An encoded amount of 0 means 32 for LSR and ASR, and RRX for ROR. Handling it apart also
  // avoids a C++ shift by 32, which is undefined.
  switch (type) {
    case 0: return v << n;
    case 1: return n == 0 ? 0 : v >> n;
    case 2: return n == 0 ? static_cast<uint32_t>(static_cast<int32_t>(v) >> 31)
                          : static_cast<uint32_t>(static_cast<int32_t>(v) >> n);
    default:
      if (n == 0) return (carry ? 0x80000000u : 0) | v >> 1;  // RRX
      return v >> n | v << (32 - n);
  }
}

uint32_t shift_reg(uint32_t v, uint32_t type, uint32_t s) {
  // Only the low byte of the register counts, and amounts of 32 or more are legal: LSL and LSR
  // give 0, ASR fills with the sign, and ROR uses the amount modulo 32.
  s &= 0xFF;
  if (s == 0) return v;
  switch (type) {
    case 0: return s >= 32 ? 0 : v << s;
    case 1: return s >= 32 ? 0 : v >> s;
    case 2: return static_cast<uint32_t>(static_cast<int32_t>(v) >> (s > 32 ? 31 : (s == 32 ? 31 : s)));
    default: {
      const uint32_t n = s & 31;
      return n == 0 ? v : v >> n | v << (32 - n);
    }
  }
}

// Interworking rule: bit 0 selects Thumb. 0x8001 becomes 0x8000 in Thumb state, while 0x8002
// becomes 0x8000 in ARM state.
void arm_target(uint32_t v, uint32_t* target, bool* thumb) {
  *thumb = v & 1;
  *target = *thumb ? v & ~1u : v & ~3u;
}

// User mode (0x10) and system mode (0x1F) have no SPSR, so the exception-return forms do not apply
// to them.
bool privileged_not_system(uint32_t cpsr) {
  const uint32_t mode = cpsr & 0x1F;
  return mode != 0x10 && mode != 0x1F;
}

int r_register(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  arm_target(reg_pc(r, i & 0xF, 8), t, th);
  return cond_result(i);
}
// The offset counts words from the instruction's address plus 8. For 0xEAFFFFFE at 0x8000 the
// field is -2, so the target is 0x8000 + 8 - 8, a branch to itself.
int r_branch(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  *t = r.r[15] + 8 + (sx(i & 0xFFFFFF, 24) << 2);
  *th = false;
  return cond_result(i);
}
// BLX with an immediate: bit 24 adds a halfword, since a Thumb target need not be word aligned.
// The condition field is part of the opcode here, so the branch is always taken.
int r_branch_thumb(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  *t = r.r[15] + 8 + (sx(i & 0xFFFFFF, 24) << 2) + ((i >> 24) & 1) * 2;
  *th = true;
  return 2;
}
int r_load(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  const uint32_t base = reg_pc(r, (i >> 16) & 0xF, 8);
  uint32_t off;
  if (i & (1u << 25)) off = shift_imm(reg_pc(r, i & 0xF, 8), (i >> 5) & 3, (i >> 7) & 31, r.cpsr & (1u << 29));
  else off = i & 0xFFF;
  // Post-indexed loads (bit 24 clear) read from the unchanged base, and the offset matters only
  // for write-back, which does not affect the target.
  const uint32_t addr = (i & (1u << 24)) ? ((i & (1u << 23)) ? base + off : base - off) : base;
  arm_target(mem32(addr), t, th);
  return cond_result(i);
}
int r_load_multiple(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  const uint32_t base = reg_pc(r, (i >> 16) & 0xF, 8);
  const uint32_t n = static_cast<uint32_t>(popcount16(i & 0xFFFF));
  const bool up = i & (1u << 23), pre = i & (1u << 24);
  // PC is the highest register, so it comes from the highest address of the block. For LDMIA sp!,
  // {r4, pc} n is 2 and PC is read from sp + 4. The descending forms end at base - 4 or at base,
  // whatever n is.
  const uint32_t addr = up ? (pre ? base + 4 * n : base + 4 * (n - 1)) : (pre ? base - 4 : base);
  const uint32_t v = mem32(addr);
  arm_target(v, t, th);
  if ((i & (1u << 22)) && privileged_not_system(r.cpsr)) {
    *th = r.cpsr & 0x20;
    *t = v & (*th ? ~1u : ~3u);
  }
  return cond_result(i);
}
int r_data(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  const bool carry = r.cpsr & (1u << 29);
  uint32_t op2;
  if (i & (1u << 25)) {
    const uint32_t rot = ((i >> 8) & 0xF) * 2, imm = i & 0xFF;
    // A rotation of 0 is treated apart, as 32 - rot would otherwise be an undefined shift by 32.
    op2 = rot ? imm >> rot | imm << (32 - rot) : imm;
  } else if (i & 0x10) {
    op2 = shift_reg(reg_pc(r, i & 0xF, 12), (i >> 5) & 3, r.r[(i >> 8) & 0xF]);
  } else {
    const uint32_t n = (i >> 7) & 31, type = (i >> 5) & 3;
    const uint32_t v = reg_pc(r, i & 0xF, 8);
    op2 = (type == 0 && n == 0) ? v : shift_imm(v, type, n, carry);
  }
  const uint32_t rn = reg_pc(r, (i >> 16) & 0xF, 8);
  const uint32_t c = carry ? 1 : 0;
  uint32_t v = 0;
  switch ((i >> 21) & 0xF) {
    case 0: v = rn & op2; break;
    case 1: v = rn ^ op2; break;
    case 2: v = rn - op2; break;
    case 3: v = op2 - rn; break;
    case 4: v = rn + op2; break;
    case 5: v = rn + op2 + c; break;
    // Subtract with carry borrows one when carry is clear: with rn 10, op2 3 and carry 0 the
    // result is 6.
    case 6: v = rn - op2 + c - 1; break;
    case 7: v = op2 - rn + c - 1; break;
    case 12: v = rn | op2; break;
    case 13: v = op2; break;
    case 14: v = rn & ~op2; break;
    case 15: v = ~op2; break;
    default: return 0;
  }
  *t = v;
  *th = false;
  if ((i & (1u << 20)) && privileged_not_system(r.cpsr)) *th = r.cpsr & 0x20;
  if (*th) *t &= ~1u;
  return cond_result(i);
}

// Thumb rules: `i` holds the first halfword low, the second high.
int t_long(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  // Joins the two 11-bit halves of a BL pair. For 0xF000 followed by 0xF802 the offset is 2
  // halfwords, so from 0x8000 the target is 0x8008.
  const uint32_t off = (i & 0x7FF) << 11 | ((i >> 16) & 0x7FF);
  *t = r.r[15] + 4 + (sx(off, 22) << 1);
  *th = true;
  return 2;
}
int t_long_arm(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  // Same offset as the Thumb form, but the destination is ARM code, so the address is rounded down
  // to a word.
  t_long(i, r, t, th);
  *t &= ~3u;
  *th = false;
  return 2;
}
int t_hi_mov(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  // Bit 6 is the register number's top bit, which gives access to r8 to r15.
  const uint32_t m = ((i >> 3) & 7) | ((i & 0x40) ? 8 : 0);
  *t = reg_pc(r, m, 4);
  *th = true;
  return 2;
}
int t_exchange(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  arm_target(reg_pc(r, (i >> 3) & 0xF, 4), t, th);
  return 2;
}
int t_cond(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  *t = r.r[15] + 4 + (sx(i & 0xFF, 8) << 1);
  *th = true;
  return 1;
}
int t_pop(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  // PC lies above the low registers in the list. For 0xBD30, which pops r4, r5 and PC, two bits
  // are set and PC is read from sp + 8.
  const uint32_t v = mem32(r.r[13] + 4 * static_cast<uint32_t>(__builtin_popcount(i & 0xFF)));
  *th = v & 1;
  *t = v & ~1u;
  return 2;
}
int t_branch(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  *t = r.r[15] + 4 + (sx(i & 0x7FF, 11) << 1);
  *th = true;
  return 2;
}
int t_hi_add(uint32_t i, const dbg_regs& r, uint32_t* t, bool* th) {
  const uint32_t m = ((i >> 3) & 0xF);
  *t = r.r[15] + reg_pc(r, m, 4) + 4;
  *th = true;
  return 2;
}

// A row matches when the masked instruction equals `value`. A zero mask ends the table, so no real
// row may use one.
struct Row {
  uint32_t mask, value;
  dbg_next_pc_fn rule;
};

// The first match wins, so order matters: r_branch_thumb must precede the branch rows, whose mask
// ignores the condition field and would also accept 0xFA and 0xFB. Data-processing opcodes 8 to 11
// are left out because they write no result register.
constexpr Row ARM_ROWS[] = {
    {0x0FFFFFF0, 0x012FFF10, r_register},
    {0x0FFFFFF0, 0x012FFF30, r_register},
    {0xFE000000, 0xFA000000, r_branch_thumb},
    {0x0F000000, 0x0A000000, r_branch},
    {0x0F000000, 0x0B000000, r_branch},
#define DP(op) {0x0DE0F000, 0x0000F000 + (op) * 0x200000u, r_data}
    DP(0), DP(1), DP(2), DP(3), DP(4), DP(5), DP(6), DP(7), DP(12), DP(13), DP(14), DP(15),
#undef DP
    {0x0C10F000, 0x0410F000, r_load},
    {0x0E108000, 0x08108000, r_load_multiple},
    {0, 0, nullptr},
};

// The two long-branch rows test both halfwords; the rest ignore the upper one, which belongs to
// the next instruction. Conditions 14 and 15 are omitted, as those encodings are not conditional
// branches.
constexpr Row THUMB_ROWS[] = {
    {0xF800F800, 0xF800F000, t_long},
    {0xF800F800, 0xE800F000, t_long_arm},
    {0x0000FF87, 0x00004687, t_hi_mov},
    {0x0000FF00, 0x00004700, t_exchange},
    {0x0000FF87, 0x00004780, t_exchange},
#define TC(c) {0x0000FF00, 0x0000D000 + (c) * 0x100u, t_cond}
    TC(0), TC(1), TC(2), TC(3), TC(4), TC(5), TC(6), TC(7), TC(8), TC(9), TC(10), TC(11), TC(12),
    TC(13),
#undef TC
    {0x0000FF00, 0x0000BD00, t_pop},
    {0x0000F800, 0x0000E000, t_branch},
    {0x0000FF87, 0x00004487, t_hi_add},
    {0, 0, nullptr},
};

}  // namespace

// The T bit of `regs.cpsr` chooses the table. When 0 is returned `target` and `thumb` are left
// unwritten, so the caller sets defaults.
int dbg_next_pc(uint32_t instr, const dbg_regs& regs, uint32_t* target, bool* thumb) {
  const Row* rows = (regs.cpsr & 0x20) ? THUMB_ROWS : ARM_ROWS;
  for (const Row* row = rows; row->mask; ++row)
    if ((instr & row->mask) == row->value) return row->rule(instr, regs, target, thumb);
  return 0;
}

// Lifts the pattern at `addr`, predicts where the instruction can go, and traps each of those
// places. dbg_step_over_done must follow once a trap is hit. A null `rule` means dbg_next_pc.
int dbg_step_over(uint32_t addr, const dbg_regs& regs, dbg_next_pc_fn rule) {
  Masked m;
  uint32_t displaced = 0;
  bool thumb = false, found = false;
  for (const auto& b : st.host)
    if (!found && b.used && b.planted && b.addr == addr) found = true, displaced = b.displaced, thumb = b.thumb;
  for (const auto& c : st.step)
    for (const auto& s : c)
      if (!found && s.in_use && s.addr == addr) found = true, displaced = s.displaced, thumb = s.thumb;
  if (!found) {
    // Bit 3 records that no host or step breakpoint was found at the address; the next successful
    // lookup clears it.
    st.so_flags |= 8;
    return -1;
  }
  st.so_flags &= ~8u;
  StepOver& so = st.so;
  so.bp_addr = addr;
  so.bp_thumb = thumb;
  // Saves the pattern with its current flags, not the instruction, and must do so before the write
  // below replaces it.
  so.bp_instr = plain_instr(addr, thumb);
  if (thumb) write16(addr, static_cast<uint16_t>(displaced));
  else write32(addr, displaced);
  // The following address and the rule's view of the instruction.
  uint32_t instr = displaced;
  uint32_t follow = addr + (thumb ? 2 : 4);
  if (thumb) {
    instr = (displaced & 0xFFFF) | uint32_t{dbg_code_read16(addr + 2)} << 16;
    // A BL pair is stepped as one unit, so the following address lies beyond both halfwords.
    if ((instr & 0xF800) == 0xF000) follow = addr + 4;  // the first half of a BL pair
  }
  // Works on a copy so that the caller's registers stay intact, with PC and the T bit forced to
  // match the breakpoint, as the rules require.
  dbg_regs r = regs;
  r.r[15] = addr;
  r.cpsr = (r.cpsr & ~0x20u) | (thumb ? 0x20u : 0u);
  uint32_t target = 0;
  bool target_thumb = thumb;
  const int res = (rule ? rule : dbg_next_pc)(instr, r, &target, &target_thumb);
  so.two = false;
  // A certain target needs one trap, and `fall` then holds that target instead of the following
  // address.
  if (res == 2) {
    so.fall = target;
    so.fall_thumb = target_thumb;
  } else {
    so.fall = follow;
    so.fall_thumb = thumb;
    // A conditional branch 0x0A000002 at 0x8000 gives 0x8004 and 0x8010, hence two traps. If both
    // were the same address, the second trap would save the first as its displaced instruction.
    if (res == 1 && target != follow) {
      so.two = true;
      so.target = target;
      so.target_thumb = target_thumb;
    }
  }
  auto trap = [](uint32_t a, bool th, uint32_t* keep) {
    // An address outside DRAM gets no trap; the same check in dbg_step_over_done skips it, so the
    // unset saved word is never written.
    if (!dbg_code_ok(a, th ? 2 : 4)) return;
    *keep = plain_instr(a, th);
    if (th) write16(a, BKPT_THUMB_STEPOVER);
    else write32(a, BKPT_ARM_STEPOVER);
  };
  trap(so.fall, so.fall_thumb, &so.fall_instr);
  if (so.two) trap(so.target, so.target_thumb, &so.target_instr);
  st.so_flags |= 1;
  return 0;
}

void dbg_step_over_done() {
  Masked m;
  // Calling this with no step-over outstanding does nothing, so stale saved words are not written
  // to memory.
  if (!(st.so_flags & 1)) return;
  StepOver& so = st.so;
  auto put = [](uint32_t a, bool th, uint32_t v) {
    if (!dbg_code_ok(a, th ? 2 : 4)) return;
    if (th) write16(a, static_cast<uint16_t>(v));
    else write32(a, v);
  };
  if (so.two) put(so.target, so.target_thumb, so.target_instr);
  put(so.fall, so.fall_thumb, so.fall_instr);
  // The breakpoint goes back last. For a branch to itself the trap sits on `bp_addr`, and the line
  // above puts the plain instruction there; in the reverse order the breakpoint would be lost.
  put(so.bp_addr, so.bp_thumb, so.bp_instr);
  st.so_flags &= ~1u;
}
