// The debugger's run-control half: the breakpoint tables and their patterns over code in DRAM,
// the next-instruction computation for ARM and Thumb, stepping over a breakpoint; the object
// browser on port "brs" (kernel object dump, event trace); the debug agent on port "DBG"
// (debug contexts, stop and continue of single tasks, registers, memory, program launchers)
// and the hook registry the agents share.
//
// Firmware code runs as host code here and cannot be patched: breakpoints live in a patchable
// code region in DRAM holding ARM and Thumb instructions (the programs the agent launches, and
// what the tests place there). Instruction addresses are physical addresses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel.h"

// ---- patterns ----
inline constexpr uint32_t BKPT_ARM = 0xE6000011;
inline constexpr uint32_t BKPT_ARM_MASK = 0xFE000091;
inline constexpr uint16_t BKPT_THUMB = 0xDE01;
inline constexpr uint16_t BKPT_THUMB_MASK = 0xFE03;
enum : uint32_t {
  BKF_STOP = 0x02, BKF_STEPOVER = 0x04, BKF_TRACE = 0x08, BKF_STEP = 0x20, BKF_COND = 0x40,
  BKF_OPT1 = 0x100, BKF_OPT2 = 0x200, BKF_INDEX_SHIFT = 10, BKF_CTX_SHIFT = 15,
  BKF_EVERY_TASK = 0x1000000,
};
inline constexpr uint32_t BKPT_ARM_STEP = 0xE6000033, BKPT_ARM_TRACE = 0xE6000019;
inline constexpr uint32_t BKPT_ARM_STEPOVER = 0xE6000015;
inline constexpr uint16_t BKPT_THUMB_STEPOVER = 0xDE05;
inline constexpr int DBG_CONTEXTS = 9, DBG_HOST_BPS = 32, DBG_TRACE_POINTS = 16;
inline constexpr int DBG_SIDE_ENTRIES = 64;

// The register record of the next-instruction rules: r0..r15 (r15 the instruction's address),
// then the status word.
struct dbg_regs {
  uint32_t r[16];
  uint32_t cpsr;
};

struct dbg_host_bp {
  uint32_t addr;
  uint32_t displaced;
  bool used;
  int ctx;           // owning context
  bool planted;
  bool thumb;
  uint32_t cond;     // condition word (0: none)
  uint32_t kind;     // stop 1, trace start 0x10, trace stop 0x20
  uint32_t options;  // BKF_OPT1 / BKF_OPT2 as set by the host
  uint8_t data[12];
  uint32_t counters[3];
};

struct dbg_step_bp {
  uint32_t addr;
  uint32_t displaced;
  bool in_use;
  bool thumb;
};

struct dbg_trace_point {
  uint32_t addr;
  uint32_t displaced;
  bool thumb;
  bool used;
  uint8_t data[12];
};

// The tables (all in the agent's record); cleared by dbg_bkpt_reset.
dbg_host_bp* dbg_bp_table();
dbg_step_bp* dbg_step_table(int ctx);  // two slots
dbg_trace_point* dbg_trace_table();
const uint32_t* dbg_side_table();
uint32_t dbg_step_over_flags();
void dbg_bkpt_reset();

// The debug context facts the planting rules read; the agent installs them.
struct dbg_ctx_query {
  bool (*active)(int ctx);
  bool (*bound_to_task)(int ctx);  // false: applies to every task
};
void dbg_bkpt_set_ctx_query(const dbg_ctx_query& q);

// Planting and removing; 0 or -1 (the pattern and the tables unchanged on -1).
int dbg_set_breakpoint(int index);
int dbg_remove_breakpoint(int index, bool clear_entry);
int dbg_set_step_breakpoint(int ctx, int slot);
int dbg_remove_step_breakpoint(int ctx, int slot, bool clear_entry);
int dbg_set_trace_point(int index);
int dbg_remove_trace_point(int index);
// The flags a patched address carries (0 when no pattern is there); the Thumb flag is given.
uint32_t dbg_flags_at(uint32_t addr, bool thumb);

// 0: no row matches (the next instruction follows), 1: conditional (target or the following),
// 2: always to the target.
int dbg_next_pc(uint32_t instr, const dbg_regs& regs, uint32_t* target, bool* thumb);
using dbg_next_pc_fn = int (*)(uint32_t instr, const dbg_regs& regs, uint32_t* target, bool* thumb);
// Starts stepping over the breakpoint at `addr` (registers of the stopped task, r15 = addr);
// `rule` replaces the decode table when given. 0, or -1 (nothing to step over: flag bit 3).
int dbg_step_over(uint32_t addr, const dbg_regs& regs, dbg_next_pc_fn rule = nullptr);
void dbg_step_over_done();

// Code access in the patchable region: reads and writes of instructions by physical address.
bool dbg_code_ok(uint32_t addr, size_t len);
uint32_t dbg_code_read32(uint32_t addr);
uint16_t dbg_code_read16(uint32_t addr);

// ---- hook registry ----
enum : int {
  DBG_HOOK_AGENT_RESET = 1, DBG_HOOK_TRACE_RESET = 2, DBG_HOOK_MODULE_RESET = 3,
  DBG_HOOK_VTTY_RESET = 4, DBG_HOOK_MEM_BUSY = 5,
};
using dbg_hook_fn = int (*)(int);
int dbg_register_hook(int kind, dbg_hook_fn fn);
dbg_hook_fn dbg_find_hook(int kind);

// ---- object browser ----
inline constexpr int BRS_PORT = 2;
inline constexpr size_t BRS_INFO_SIZE = 244;
inline constexpr int BRS_PENDING = 16;
enum : int {
  BRS_ERESET = -11, BRS_ERANGE = -14, BRS_EEMPTY = -15, BRS_ECODE = -16, BRS_ENOMEM = -7,
};
struct brs_request {
  uint32_t w[5];
};
static_assert(sizeof(brs_request) == 20);
// The browser's record and tables ready; the task opens the port.
void brs_init();
void brs_task(VP_INT);
// Runs one request of a class into `reply` (12 bytes for modules, 20 for the trace); the reply's
// length, or 0 when the request is held (the deferred event request).
size_t brs_module_command(const brs_request& req, uint32_t reply[3]);
size_t brs_trace_command(const brs_request& req, uint32_t reply[5], uint32_t addr, uint16_t seq);
int brs_post_event(int code);
int brs_event_count();  // while an event request waits
int brs_pending_events();
int brs_deliver_event();
// The information record's physical address (the host writes it before enabling module 1).
uint32_t brs_info_address();
// A browser module: the browser runs its operations on the host's commands and never looks
// inside its dump.
struct brs_module {
  uint32_t dump_size;  // bytes of one dump, set by the enable; 0 until then
  uint32_t enabled;
  uint32_t info_addr;  // what the host reads or writes to prepare the module
  uint32_t info_size;
  void (*disable)();
  void (*enable)(brs_module& m);
  int (*query)();
  void (*reset)();
  size_t (*fill)(std::span<uint32_t> out);  // writes one dump; its length in bytes
};
// Puts a module in slot 2..4 (slot 1 is the kernel's, slot 3 the file system's); null empties
// the slot. 0, or BRS_ERANGE.
int brs_register_module(int slot, brs_module* m);
// A trace record from a trace point: the 32-byte record, filtered as the trace's tables say.
int brs_trace_record(const uint8_t rec[32]);
// The trace's record count and flags, for the tests.
uint32_t brs_trace_flags();
uint32_t brs_trace_count();

// ---- debug agent ----
inline constexpr int DBG_PORT = 1;
inline constexpr size_t DBG_REQ_MAX = 5600;
enum : uint32_t { DBG_CONNECT_MAGIC = 1101181273, DBG_CONNECT_VERSION = 0x14000 };
// The agent's tasks, handlers and hooks and the browser's task (through the OS abstraction
// layer), after the port layer: 0 or -1.
int dbg_agent_start();
void dbg_request_task(VP_INT);
void dbg_event_task(VP_INT);
void dbg_init();
// Called by the exception entries' handlers with the faulting instruction's address (bit 0 set
// for Thumb): kind 1 undefined instruction, 2 software interrupt, 3 prefetch abort, 4 data
// abort. In non-task context it does nothing.
void dbg_exception_hook(int kind, uint32_t pc);
// The state of a context (1 attached, 2 stopped, 4 attached with a stop asked for), 0 when free.
uint32_t dbg_context_state(int ctx);
int dbg_context_task(int ctx);
bool dbg_busy();
// The access sizes a memory request's copy uses, in order (at most 64 entries).
void dbg_mem_copy_plan(uint32_t addr, size_t len, uint32_t size, uint8_t* log, size_t* nlog);
