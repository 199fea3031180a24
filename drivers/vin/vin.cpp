/*
 * Programs the video input block through its memory-mapped registers and keeps no copy in memory,
 * so the getters read the hardware back. vin_config and vin_set_control replace the whole control
 * word, while vin_enable, vin_disable and vin_restart start from its present value and so belong
 * after them. Black levels travel through a signed 15-bit form.
 */
#include "vin.h"

#include "arch/io.h"
#include "arch/memmap.h"

namespace {

constexpr uint32_t CTRL = 0x000, SIZE_C = 0x00C, SIZE_10 = 0x010, SIZE_14 = 0x014, SIZE_18 = 0x018,
                   MS0 = 0x01C, MS1 = 0x020, REG24 = 0x024, REG28 = 0x028, WIN_START = 0x02C, WIN_END = 0x030,
                   REG34 = 0x034, REG38 = 0x038, INFO = 0x03C, BLACK = 0x04C;
// Control bits of the twelve configuration bytes, in record order.
constexpr uint32_t CFG_BIT[12] = {16, 12, 11, 10, 9, 8, 5, 4, 3, 2, 1, 0};

uint32_t reg(uint32_t off) { return VIN_BASE + off; }

// Drops bit 15 of the two's complement value, so only -16384 to 16383 come back unchanged through
// from15; -5 becomes 0x7FFB.
uint16_t to15(int16_t v) { return static_cast<uint16_t>(v) & 0x7FFF; }
// Bit 14 is the sign, and subtracting 0x8000 extends it: 0x7FFB is 32763, and 32763 - 32768 is -5.
int16_t from15(uint32_t v) {
  v &= 0x7FFF;
  return static_cast<int16_t>(v & 0x4000 ? static_cast<int32_t>(v) - 0x8000 : static_cast<int32_t>(v));
}

}  // namespace

// Returns the polls still left when READY appeared, so non-zero means success and 0 a timeout.
uint32_t vin_reset() {
  writel(reg(CTRL), VIN_CTRL_RESET);
  for (uint32_t left = VIN_RESET_POLLS; left > 0; --left)
    if (readl(reg(CTRL)) & VIN_CTRL_READY) return left;
  return 0;
}

// Entry i drives bit CFG_BIT[i]: with only entries 0 and 11 set the word is 0x10001. A record
// longer than twelve entries would index past CFG_BIT.
uint32_t vin_cfg_word(const vin_cfg& cfg) {
  uint32_t w = 0;
  for (unsigned i = 0; i < cfg.size(); ++i)
    if (cfg[i]) w |= 1u << CFG_BIT[i];
  return w;
}

int vin_config(const vin_cfg& cfg) {
  writel(reg(CTRL), vin_cfg_word(cfg));
  return 0;
}

int vin_set_control(uint32_t word) {
  writel(reg(CTRL), word);
  return 0;
}

int vin_set_window(uint32_t xs, uint32_t ys, uint32_t xe, uint32_t ye) {
  writel(reg(WIN_START), (xs & 0xFFFF) << 16 | (ys & 0xFFFF));
  writel(reg(WIN_END), (xe & 0xFFFF) << 16 | (ye & 0xFFFF));
  return 0;
}

// Keeps 13 bits of x and 12 of y, fewer than the 16 that vin_set_window writes; a null pointer
// skips its value.
int vin_get_window(uint32_t* xs, uint32_t* ys, uint32_t* xe, uint32_t* ye) {
  uint32_t s = readl(reg(WIN_START)), e = readl(reg(WIN_END));
  if (xs) *xs = (s >> 16) & 0x1FFF;
  if (ys) *ys = s & 0xFFF;
  if (xe) *xe = (e >> 16) & 0x1FFF;
  if (ye) *ye = e & 0xFFF;
  return 0;
}

int vin_enable() {
  setbitsl(reg(CTRL), VIN_CTRL_ENABLE);
  return 0;
}

int vin_disable() {
  clrbitsl(reg(CTRL), VIN_CTRL_ENABLE);
  return 0;
}

// Recovery of a hung DSP: a restart pulse with the interface stopped, then on again.
int vin_restart() {
  uint32_t c = readl(reg(CTRL)) & ~VIN_CTRL_ENABLE;
  writel(reg(CTRL), c);
  writel(reg(CTRL), c | VIN_CTRL_RESTART);
  writel(reg(CTRL), c);
  writel(reg(CTRL), c | VIN_CTRL_ENABLE);
  return 0;
}

int vin_set_master_sync(unsigned output, const vin_master_sync& ms) {
  if (output > 1) return -1;
  writel(reg(output ? MS1 : MS0), uint32_t(ms.b0 & 1) << 29 | uint32_t(ms.b1 & 1) << 28 |
                                      uint32_t(ms.count) << 16 | ms.width);
  return 0;
}

int vin_set_black_level(int16_t a, int16_t b, int16_t c, int16_t d) {
  const int16_t v[4] = {a, b, c, d};
  for (unsigned i = 0; i < 4; ++i) writel(reg(BLACK + 4 * i), to15(v[i]));
  return 0;
}

int vin_get_black_level(int16_t* a, int16_t* b, int16_t* c, int16_t* d) {
  int16_t* out[4] = {a, b, c, d};
  for (unsigned i = 0; i < 4; ++i)
    if (out[i]) *out[i] = from15(readl(reg(BLACK + 4 * i)));
  return 0;
}

int vin_set_reg28(uint32_t, uint32_t value) {
  writel(reg(REG28), value);
  return 0;
}

int vin_set_reg24_34_38(const vin_reg24_rec& rec) {
  writel(reg(REG24), rec.r24);
  writel(reg(REG34), rec.r34);
  writel(reg(REG38), rec.r38);
  return 0;
}

int vin_read_info_words(uint32_t out[4]) {
  if (!out) return -1;
  for (uint32_t i = 0; i < 4; ++i) out[i] = readl(reg(INFO + 4 * i));
  return 0;
}

// Only b is stored less one. It must be at least 1, since 0 - 1 would set every bit of the word.
int vin_set_size_c(uint32_t a, uint32_t b) {
  writel(reg(SIZE_C), (b - 1) | a << 16);
  return 0;
}
int vin_set_size_10(uint32_t a, uint32_t b) {
  writel(reg(SIZE_10), b | a << 16);
  return 0;
}
// Both values are stored less one: 720 and 480 give 0x02CF01DF.
int vin_set_size_14(uint32_t a, uint32_t b) {
  writel(reg(SIZE_14), (b - 1) | (a - 1) << 16);
  return 0;
}
int vin_set_size_18(uint32_t a, uint32_t b) {
  writel(reg(SIZE_18), (b - 1) | (a - 1) << 16);
  return 0;
}
