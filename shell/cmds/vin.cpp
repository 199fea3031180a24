// vin: the video-input block's registers, the measured input and output frame rates, and the
// sensor-interface status words of the clock controller.
#include <cstring>
#include <new>

#include "arch/io.h"
#include "arch/memmap.h"
#include "cmds.h"
#include "irq.h"
#include "kernel.h"
#include "rct.h"
#include "sysutil.h"

namespace {

constexpr uint32_t VIN_ALT_BASE = 0x70110000;  // the block's place on later chip families
constexpr uint32_t VIN_ALT_ENABLE = 0x70118000;
constexpr int VIN_WORDS = 64;
constexpr int IRQ_LINES = 64;

struct Chip {
  uint32_t family, variant;
};
// The version call fills three values; the revision is dropped, since the choices below depend on
// family and variant alone.
Chip chip() {
  Chip c{};
  uint32_t rev = 0;
  rct_get_chip_version(&c.family, &c.variant, &rev);
  return c;
}

// The video-input registers of this chip; false for a family the command does not serve.
bool copy_vin_regs(uint32_t out[VIN_WORDS]) {
  const Chip c = chip();
  uint32_t base;
  // out stays unwritten for these families, so a caller must test the result before it reads the
  // array.
  if (c.family == 0 || c.family == 4) return false;
  // Family 5 has its registers at the later place except for variant 5, which reads from VIN_BASE
  // as families 1 and 2 do.
  if (c.family == 3 || c.family == 6 || (c.family == 5 && c.variant != 5)) {
    // Families 5 and 6 need this write ahead of the first register read; family 3 uses the same
    // base without it.
    if (c.family == 6 || c.family == 5) writel(VIN_ALT_ENABLE, 0x100);
    base = VIN_ALT_BASE;
  } else {
    base = VIN_BASE;
  }
  // Registers are 32 bits wide and 4 bytes apart, so out[11] holds the one at offset 0x2c.
  for (int i = 0; i < VIN_WORDS; ++i) out[i] = readl(base + 4u * static_cast<uint32_t>(i));
  return true;
}

// The shift binds tighter than the mask, so this tests the single bit: set means rising, clear
// means falling.
const char* edge(uint32_t w, unsigned bit) { return w >> bit & 1 ? "rising edge" : "falling edge"; }

// Takes its words counted from its own name, so argv[1] is dump or parse. The word is checked
// before any register is touched, and both forms then print from one copy, so the fields of a
// parse come from a single pass over the block.
int vin_info(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  const bool dump = std::strcmp(argv[1], "dump") == 0;
  if (!dump && std::strcmp(argv[1], "parse") != 0) {
    qovsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  uint32_t r[VIN_WORDS];
  if (!copy_vin_regs(r)) {
    qovsh_printf(env, "Unsupported\n");
    return -1;
  }
  if (dump) {
    for (int i = 0; i < VIN_WORDS; ++i) {
      // The row label is the index of the row's first word, not a byte offset: the second row
      // starts with 00000004.
      if (i % 4 == 0) qovsh_printf(env, "%.8x: ", i);
      qovsh_printf(env, "%.8x ", r[i]);
      // The last row gets its line end after the loop, which avoids an empty line.
      if (i % 4 == 3 && i != VIN_WORDS - 1) qovsh_printf(env, "\n");
    }
    qovsh_printf(env, "\n");
    return 0;
  }
  const uint32_t c = r[0];
  qovsh_printf(env, "S_Control:\t\t0x%x\n", c);
  qovsh_printf(env, "vs_pol:\t\t\t%s\n", edge(c, 0));
  qovsh_printf(env, "hs_pol:\t\t\t%s\n", edge(c, 1));
  qovsh_printf(env, "daata edge:\t\t\t%s\n", edge(c, 2));
  qovsh_printf(env, "emb_sync:\t\t\t%s\n", c >> 4 & 1 ? "CCIR656" : "601");
  qovsh_printf(env, "sync_dir:\t\t\t%s\n", c >> 5 & 1 ? "master" : "slave");
  qovsh_printf(env, "win_en :\t\t%d\n", static_cast<int>(c >> 7 & 1));
  qovsh_printf(env, "field0_pol :\t\t%d\n", static_cast<int>(c >> 8 & 1));
  qovsh_printf(env, "sony_field_mode :\t\t%d\n", static_cast<int>(c >> 9 & 1));
  qovsh_printf(env, "vin_reset_on_interrupt_en:\t\t%d\n", static_cast<int>(c >> 11 & 1));
  qovsh_printf(env, "yuv_mode :\t\t0x%x\n", c >> 12 & 0xF);
  qovsh_printf(env, "input_select :\t\t0x%x\n", c >> 16 & 0x3);
  // Bit 31 takes precedence over bit 30: 0xc0000000 prints reset, and run is printed just when
  // both are clear.
  if (c >> 31 & 1) qovsh_printf(env, "state :\t\t\treset\n");
  else if (c >> 30 & 1) qovsh_printf(env, "state:\t\t\tidle\n");
  else qovsh_printf(env, "state:\t\t\trun\n");
  qovsh_printf(env, "\n\n");
  const uint32_t s = r[2];
  qovsh_printf(env, "S_Status:\t\t0x%x\n", s);
  qovsh_printf(env, s & 1 ? "vsync: vsync detected\n" : "vsync: no vsync\n");
  if (s >> 3 & 1) qovsh_printf(env, "fifo to idsp: overflow\n");
  if (s >> 4 & 1) qovsh_printf(env, "short frame\n");
  if (s >> 5 & 1) qovsh_printf(env, "short line\n");
  qovsh_printf(env, "\n");
  // The size and position words pack two numbers, the horizontal one in bits 16 to 28 and the
  // vertical one at the bottom: 0x02d001e0 gives 720 and 480.
  auto hi = [](uint32_t w) { return static_cast<int>(w >> 16 & 0x1FFF); };
  auto lo12 = [](uint32_t w) { return static_cast<int>(w & 0xFFF); };
  qovsh_printf(env, "S_Hwidth:\t\t%d\n", hi(r[3]));
  qovsh_printf(env, "S_Vwidth:\t\t%d\n", lo12(r[3]));
  qovsh_printf(env, "S_Hoffset_bot:\t\t%d\n", hi(r[4]));
  qovsh_printf(env, "S_Hoffset_top:\t\t%d\n", lo12(r[4]));
  qovsh_printf(env, "S_H:\t\t%d\n", hi(r[5]));
  // The low field of this word is 13 bits wide, so lo12 would lose its top bit.
  qovsh_printf(env, "S_V:\t\t%d\n", static_cast<int>(r[5] & 0x1FFF));
  qovsh_printf(env, "S_Hcap_start:\t\t%d\n", hi(r[11]));
  qovsh_printf(env, "S_Vcap_start:\t\t%d\n", lo12(r[11]));
  qovsh_printf(env, "S_Hcap_end:\t\t%d\n", hi(r[12]));
  qovsh_printf(env, "S_Vcap_end:\t\t%d\n", lo12(r[12]));
  return 0;
}

// The kernel's millisecond tick and the interrupt counts of the input and output lines, taken
// together.
struct Counts {
  uint32_t ms, vin, vout;
};
// The CPU lock keeps interrupts from being served between the tick and the counts, so both
// describe the same moment. The caller supplies records with room for IRQ_LINES entries, and
// nothing is allocated under the lock.
Counts snapshot(irq_info* records, unsigned vout_line) {
  Counts c{};
  loc_cpu();
  SYSTIM t{};
  get_tim(&t);
  c.ms = t.ltime;
  irq_get_info(records, IRQ_LINES, 0, IRQ_LINES - 1);
  c.vin = records[DSP_VIN_IRQ].count_lo;
  c.vout = records[vout_line].count_lo;
  unl_cpu();
  return c;
}

// Derives the frame rates from two snapshots with a delay between them, counting one interrupt as
// one frame. A time of 0 can leave no measured interval, and both rates are then printed as 0.
int vin_irq(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [time_sec]\n", argv[0]);
    return -1;
  }
  uint32_t seconds = 0;
  str_to_u32(argv[1], &seconds);
  const Chip ch = chip();
  const unsigned vout_line =
      ch.family < 3 || (ch.family == 5 && (ch.variant == 1 || ch.variant == 5)) ? DSP_VOUT_IRQ : 42;
  // One buffer serves both snapshots, because the counts needed are copied out each time.
  auto* records = new (std::nothrow) irq_info[IRQ_LINES]{};
  if (!records) return -1;
  const Counts a = snapshot(records, vout_line);
  // The product needs 64 bits: 4294968 seconds would wrap to 704 ms in 32. The delay is then
  // capped at 0x7fffffff ms, nearly 25 days.
  const uint64_t ms = uint64_t{seconds} * 1000;
  dly_tsk(static_cast<RELTIM>(ms < 0x7FFFFFFF ? ms : 0x7FFFFFFF));
  const Counts b = snapshot(records, vout_line);
  delete[] records;
  // The measured time is used, not the requested one, since the delay may run longer. Unsigned
  // subtraction stays right when the tick wraps once between the snapshots.
  const uint32_t elapsed = b.ms - a.ms;
  // Without a measured interval there is no rate to give.
  if (elapsed == 0) {
    qovsh_printf(env, "Vin frame rate:\t\t%.3f\n", 0.0);
    qovsh_printf(env, "Vout frame rate:\t%.3f\n", 0.0);
    return 0;
  }
  // 300 interrupts in 10010 ms give 29.970.
  const float vin = static_cast<float>((b.vin - a.vin) * 1000) / static_cast<float>(elapsed);
  const float vout = static_cast<float>((b.vout - a.vout) * 1000) / static_cast<float>(elapsed);
  qovsh_printf(env, "Vin frame rate:\t\t%.3f\n", static_cast<double>(vin));
  qovsh_printf(env, "Vout frame rate:\t%.3f\n", static_cast<double>(vout));
  return 0;
}

// Reads the first four words of the clock controller and either dumps them or derives the sensor
// interface mode from them.
int vin_rct(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  const Chip c = chip();
  if (c.family == 0 || c.family == 4) {
    qovsh_printf(env, "Unsupported\n");
    return -1;
  }
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = readl(RCT_BASE + 4u * static_cast<uint32_t>(i));
  if (std::strcmp(argv[1], "dump") == 0) {
    qovsh_printf(env, "%.8x: ", 0);
    for (uint32_t v : w) qovsh_printf(env, "%.8x ", v);
    qovsh_printf(env, "\n");
    return 0;
  }
  if (std::strcmp(argv[1], "parse") != 0) {
    qovsh_printf(env, "Usage: %s [dump|parse]\n", argv[0]);
    return -1;
  }
  qovsh_printf(env, "LVDS_LVCMOS and LVDS_ASYNC Status: ");
  // Stays null when the bits match no known pattern and for families other than 3 and 5; the
  // command then returns -1.
  const char* mode = nullptr;
  if (c.family == 3) {
    // The low 22 bits must agree: all set is LVCMOS, all clear is LVDS, and a mixture names no
    // mode.
    const uint32_t f = w[0] & 0x3FFFFF;
    mode = f == 0x3FFFFF ? "LVCMOS mode" : f == 0 ? "LVDS mode" : nullptr;
  } else if (c.family == 5) {
    // Here 20 bits decide on LVCMOS. When they are all clear, bits 24 to 27 of the second word
    // separate LVDS (all set) from SLVS (all clear).
    const uint32_t f = w[0] & 0xFFFFF, g = w[1] >> 24 & 0xF;
    if (f == 0xFFFFF) mode = "LVCMOS mode";
    else if (f == 0 && g == 0xF) mode = "LVDS mode";
    else if (f == 0 && g == 0) mode = "SLVS mode";
  }
  if (!mode) return -1;
  qovsh_printf(env, "%s\n", mode);
  return 0;
}

// The null row ends the walks in cmd_vin as well as the dispatcher's, so it must stay last.
constexpr shell_subcmd VIN_SUBCMDS[] = {
    {"info", vin_info}, {"irq", vin_irq}, {"rct", vin_rct}, {nullptr, nullptr}};

}  // namespace

// Looks the word up before dispatching, so that a missing or unknown one prints the list of
// sub-commands. With fewer than two words the loop does not run and argv[1] is not read.
int cmd_vin(qovsh_env* env, int argc, char** argv) {
  bool known = false;
  for (const shell_subcmd* r = VIN_SUBCMDS; argc >= 2 && r->name; ++r)
    known = known || std::strcmp(r->name, argv[1]) == 0;
  if (!known) {
    qovsh_printf(env, "valid command for vin are:\n");
    for (const shell_subcmd* r = VIN_SUBCMDS; r->name; ++r) qovsh_printf(env, "\t%s\n", r->name);
    return argc < 2 ? -1 : -2;
  }
  return shell_subcmd_dispatch(env, VIN_SUBCMDS, argc, argv);
}
