/*
 * Programs three hardware channels with a clock divider, pairs of values and a control word.
 * chblk_config loads a channel and saves the upper control bits, which chblk_start later combines
 * with its value, so configuration comes first. One semaphore, made by chblk_init, serialises the
 * register accesses.
 */
#include "chblk.h"

#include "arch/io.h"
#include "arch/memmap.h"
#include "kernel.h"
#include "rct.h"

namespace {

// Registers +0x300 on belong to the PWM pairs.
constexpr uint32_t CHANNELS = 3;
constexpr uint32_t CH_SIZE = 0x100;
constexpr uint32_t CTRL = 0x2c;
// The block's start word beside the HDMI transmitter's registers, cleared before a channel is set.
constexpr uint32_t START_WORD = HDMI_BASE + 0x4c;

struct ChblkState {
  ID sem = 0;
  uint32_t tmpl[CHANNELS] = {};
};
ChblkState chblk;

uint32_t reg(uint32_t ch, uint32_t off) { return CHBLK_BASE + ch * CH_SIZE + off; }

class SemGuard {
 public:
  SemGuard() { wai_sem(chblk.sem); }
  ~SemGuard() { sig_sem(chblk.sem); }
  SemGuard(const SemGuard&) = delete;
  SemGuard& operator=(const SemGuard&) = delete;
};

}  // namespace

// Rounds to the nearest divisor and returns it less one: 1000000 over 300000 gives 3, returned as
// 2. A frequency of 0 gives the largest divider.
uint32_t chblk_divider(uint32_t clock, uint32_t freq) {
  if (freq == 0) return CHBLK_DIV_MAX;
  uint32_t d = (clock + freq / 2) / freq;
  d = d ? d - 1 : 0;
  return d > CHBLK_DIV_MAX ? CHBLK_DIV_MAX : d;
}

void chblk_init() {
  T_CSEM csem{TA_TFIFO, 1, 2};
  chblk.sem = acre_sem(&csem);
  rct_set_chblk_freq(CHBLK_CLK_HZ);
}

int chblk_config(uint32_t ch, const chblk_settings* s, uint32_t freq, uint32_t flag, uint32_t a,
                 uint32_t b) {
  if (ch >= CHANNELS || !s) return -1;
  writel(START_WORD, 0);
  SemGuard g;
  uint32_t div = chblk_divider(rct_get_chblk_freq(), freq);
  writel(reg(ch, 0), div | uint32_t(s->first) << 16);
  for (uint32_t i = 0; i < 5; ++i) {
    writel(reg(ch, 4 + i * 8), s->pairs[i][0]);
    writel(reg(ch, 8 + i * 8), s->pairs[i][1]);
  }
  // Kept in memory only: flag in bit 31, a in bits 24 to 30, b in bits 16 to 23.
  chblk.tmpl[ch] = (flag & 1) << 31 | (a & 0x7F) << 24 | (b & 0xFF) << 16;
  return 0;
}

int chblk_start(uint32_t ch, uint32_t value) {
  if (ch >= CHANNELS) return -1;
  SemGuard g;
  writel(reg(ch, CTRL), value | chblk.tmpl[ch]);
  return 0;
}

int chblk_stop(uint32_t ch) {
  if (ch >= CHANNELS) return -1;
  SemGuard g;
  // Clears the low half and keeps the configured upper bits.
  writel(reg(ch, CTRL), readl(reg(ch, CTRL)) & 0xFFFF0000u);
  return 0;
}
