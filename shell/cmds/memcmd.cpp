// readb, readw, readl, writeb, writew, writel: one memory word at a physical address. DRAM is
// reached through the DRAM helpers, register blocks through the bus accessors; an address that
// neither answers takes the data abort, as the chip's bus would give it.
#include <cstring>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "cmds.h"
#include "sysutil.h"

namespace {

bool in_dram(uint32_t addr, unsigned size) {
  // The whole access must lie in DRAM: for 4 bytes the last offset accepted is DRAM_SIZE - 4.
  // Comparing the offset avoids addr + size, which could wrap near the top of the address space,
  // and the first test keeps the subtraction from going below zero.
  return addr >= DRAM_PHYS_BASE && addr - DRAM_PHYS_BASE <= DRAM_SIZE - size;
}

uint32_t phys_read(uint32_t addr, unsigned size) {
  if (in_dram(addr, size)) {
    // Two and four byte values are copied with memcpy, so an odd address needs no misaligned load.
    const auto* p = static_cast<const uint8_t*>(dram_ptr(addr));
    uint32_t v = 0;
    if (size == 1) v = p[0];
    else if (size == 2) { uint16_t h; std::memcpy(&h, p, 2); v = h; }
    else std::memcpy(&v, p, 4);
    return v;
  }
  // An access that starts in DRAM but runs past its end also arrives here and is judged as a
  // register address.
  if (!io_claimed(addr)) arch_raise(ARCH_VEC_DABT);
  // Registers are accessed once, at the width asked for, rather than read wider and cut down.
  if (size == 1) return readb(addr);
  if (size == 2) return readw(addr);
  return readl(addr);
}

void phys_write(uint32_t addr, uint32_t value, unsigned size) {
  if (in_dram(addr, size)) {
    auto* p = static_cast<uint8_t*>(dram_ptr(addr));
    // Narrow writes keep the low bits only: writing 0x1234 with size 1 stores 0x34. The register
    // path below cuts the value in the same way.
    if (size == 1) p[0] = static_cast<uint8_t>(value);
    else if (size == 2) { const uint16_t h = static_cast<uint16_t>(value); std::memcpy(p, &h, 2); }
    else std::memcpy(p, &value, 4);
    return;
  }
  if (!io_claimed(addr)) arch_raise(ARCH_VEC_DABT);
  if (size == 1) writeb(addr, static_cast<uint8_t>(value));
  else if (size == 2) writew(addr, static_cast<uint16_t>(value));
  else writel(addr, value);
}

// fmt must hold exactly one conversion, for an unsigned 32-bit value, because the result arrives
// in that type whatever the size.
int read_cmd(qovsh_env* env, int argc, char** argv, unsigned size, const char* fmt) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s <addr>\n", argv[0]);
    return -1;
  }
  uint32_t addr = 0;
  str_to_u32(argv[1], &addr);
  qovsh_printf(env, fmt, phys_read(addr, size));
  return 0;
}

int write_cmd(qovsh_env* env, int argc, char** argv, unsigned size) {
  if (argc != 3) {
    qovsh_printf(env, "Usage: %s <addr> <val>\n", argv[0]);
    return -1;
  }
  uint32_t addr = 0, value = 0;
  str_to_u32(argv[1], &addr);
  str_to_u32(argv[2], &value);
  // Success prints nothing, and the value is not read back, so the write is the only access made.
  phys_write(addr, value, size);
  return 0;
}

}  // namespace

// The formats ask for two digits per byte, so leading zeros show the width: a halfword of 5 prints
// as 0x0005.
int cmd_readb(qovsh_env* env, int argc, char** argv) { return read_cmd(env, argc, argv, 1, "0x%.2x\n"); }
int cmd_readw(qovsh_env* env, int argc, char** argv) { return read_cmd(env, argc, argv, 2, "0x%.4x\n"); }
int cmd_readl(qovsh_env* env, int argc, char** argv) { return read_cmd(env, argc, argv, 4, "0x%.8x\n"); }
int cmd_writeb(qovsh_env* env, int argc, char** argv) { return write_cmd(env, argc, argv, 1); }
int cmd_writew(qovsh_env* env, int argc, char** argv) { return write_cmd(env, argc, argv, 2); }
int cmd_writel(qovsh_env* env, int argc, char** argv) { return write_cmd(env, argc, argv, 4); }
