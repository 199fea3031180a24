// The exception reports. Every fatal path prints its banner and what the entry saved, hands all
// text still in the log to the UART at once and stops with interrupts masked: after a crash the
// print daemon will never run again.
#include "exc_report.h"

#include "arch/dram.h"
#include "exc.h"
#include "printk.h"
#include "system.h"

namespace {

// The C library's trap-enable bits and the trap causes they stand for.
constexpr uint32_t FP_TRAP_SHIFT = 8;
constexpr uint32_t FP_CAUSE_FIRST = 0x4000000;
constexpr int FP_CAUSES = 5;

struct ExcState {
  uint32_t fp_status;
  sigfpe_fn fpe_handler;
};
ExcState es;
FW_BSS(es);

constexpr const char* MODE_NAMES[32] = {
    "USER_26", "FIQ_26",  "IRQ_26",  "SVC_26",  "UK4_26",  "UK5_26",  "UK6_26",  "UK7_26",
    "UK8_26",  "UK9_26",  "UK10_26", "UK11_26", "UK12_26", "UK13_26", "UK14_26", "UK15_26",
    "USER_32", "FIQ_32",  "IRQ_32",  "SVC_32",  "UK4_32",  "UK5_32",  "UK6_32",  "ABT_32",
    "UK8_32",  "UK9_32",  "UK10_32", "UND_32",  "UK12_32", "UK13_32", "UK14_32", "SYS_32",
};

[[noreturn]] void stop() {
  arch_cpsr_set(arch_cpsr_get() | CPSR_I);
  arch_halt();
}

[[noreturn]] void fatal(const char* banner, exc_area area) {
  printk("%s", banner);
  const arch_exc_frame* f = exc_save_area(area);
  exc_dump_regs(f);
  backtrace(f->r[11], f->cpsr);
  printk_flush();
  stop();
}

void reset_handler() { printk("--- ARM RESET EXCEPTION ---"); }
void undef_handler() { fatal("--- ARM UNDEFINED INSTRUCTION EXCEPTION ---", EXC_AREA_UNDEF); }
void swi_handler() { fatal("--- ARM SWI EXCEPTION ---", EXC_AREA_SWI); }
void pabt_handler() { fatal("--- ARM PREFETCH EXCEPTION ---", EXC_AREA_PABT); }
void dabt_handler() { fatal("--- ARM ABORT EXCEPTION ---", EXC_AREA_DABT); }
void reserved_handler() { fatal("--- ARM RESERVED EXCEPTION ---", EXC_AREA_RESERVED); }

const char* fp_cause_name(uint32_t cause) {
  switch (cause) {
    case 0x4000000: return "Invalid Operation";
    case 0x8000000: return "Divide by Zero";
    case 0x10000000: return "Overflow";
    case 0x20000000: return "Underflow";
    case 0x40000000: return "Inexact Result";
    default: return "Unknown";
  }
}

char flag(uint32_t cpsr, int bit, char name) {
  return (cpsr >> bit) & 1 ? name : static_cast<char>(name - 'A' + 'a');
}

// The four words of a frame record, [fp - 12, fp + 4), must lie in DRAM.
bool frame_in_memory(uint32_t fp) {
  return (fp & 3) == 0 && fp >= DRAM_PHYS_BASE + 12 &&
         uint64_t{fp} + 4 <= uint64_t{DRAM_PHYS_BASE} + DRAM_SIZE;
}

}  // namespace

const std::array<void (*)(), 6> exc_report_handlers = {
    reset_handler, undef_handler, swi_handler, pabt_handler, dabt_handler, reserved_handler};

void exc_dump_regs(const arch_exc_frame* f) {
  auto ul = [](uint32_t v) { return static_cast<unsigned long>(v); };
  printk("Oops: CPU Exception!");
  printk("pc : [<%08lx>]    lr : [<%08lx>]", ul(f->pc), ul(f->lr));
  printk("sp : %08lx  ip : %08lx  fp : %08lx", ul(f->sp), ul(f->r[12]), ul(f->r[11]));
  printk("r10: %08lx  r9 : %08lx  r8 : %08lx", ul(f->r[10]), ul(f->r[9]), ul(f->r[8]));
  printk("r7 : %08lx  r6 : %08lx  r5 : %08lx", ul(f->r[7]), ul(f->r[6]), ul(f->r[5]));
  printk("r4 : %08lx  r3 : %08lx  r2 : %08lx", ul(f->r[4]), ul(f->r[3]), ul(f->r[2]));
  printk("r1 : %08lx  r0 : %08lx", ul(f->r[1]), ul(f->r[0]));
  const uint32_t c = f->cpsr;
  printk("Flags: %c%c%c%c", flag(c, 31, 'N'), flag(c, 30, 'Z'), flag(c, 29, 'C'),
         flag(c, 28, 'V'));
  printk("IRQs %s  FIQs %s  Mode %s%s", (c & CPSR_I) ? "off" : "on", (c & CPSR_F) ? "off" : "on",
         MODE_NAMES[c & 0x1F], "");
}

// A corrupt chain must not take the report down with it: the walk ends at a frame record
// outside memory, at a frame pointer that does not lie above the one before (a loop), and after
// BACKTRACE_MAX_FRAMES frames.
void backtrace(uint32_t fp, uint32_t cpsr) {
  if (cpsr & 0x20) {
    printk("backtrace (THUMB/ACPS): not supported!");
    return;
  }
  printk("backtrace (ARM/ACPS):");
  int frames = 0;
  while (fp != 0 && frames < BACKTRACE_MAX_FRAMES && frame_in_memory(fp)) {
    const uint32_t* w = dram_at<const uint32_t>(fp - 12);
    const uint32_t next = w[0], sp = w[1], lr = w[2], pc = w[3];
    printk("[pc : 0x%8x] <lr : 0x%8x> <sp : 0x%8x> <fp : 0x%8x>", pc, lr, sp, next);
    ++frames;
    if (next <= fp) break;
    fp = next;
  }
  printk("backtraced %d stack frames", frames);
}

uint32_t fp_ieee_status(uint32_t mask, uint32_t flags) {
  const uint32_t old = es.fp_status;
  es.fp_status = (old & ~mask) | (flags & mask);
  uint32_t causes = 0;
  for (int i = 0; i < FP_CAUSES; ++i)
    if (es.fp_status & (1u << (FP_TRAP_SHIFT + i))) causes |= FP_CAUSE_FIRST << i;
  arch_fp_traps_enable(causes);
  return old;
}

sigfpe_fn fp_signal(int sig, sigfpe_fn handler) {
  if (sig != CLIB_SIGFPE) return nullptr;
  const sigfpe_fn old = es.fpe_handler;
  es.fpe_handler = handler;
  return old;
}

void fp_traps_init() {
  fp_ieee_status(FP_TRAP_ENABLE_MASK, FP_TRAP_DIVBYZERO);
  fp_signal(CLIB_SIGFPE, sigfpe_handler);
}

void sigfpe_handler(int, uint32_t cause) {
  printk("--- SIGFPE (%s) Trapped! ---", fp_cause_name(cause));
  printk_flush();
  stop();
}

// The trap entries come here once the registers are saved.
void exc_div0_trapped() { fatal("--- DIV0 Trapped! ---", EXC_AREA_DIV0); }

void exc_fp_trapped(uint32_t cause) {
  if (es.fpe_handler) es.fpe_handler(CLIB_SIGFPE, cause);
  fatal("--- FP DIV0 Trapped! ---", EXC_AREA_FP);
}
