/*
 * Drives five PWM channels: channel 0 has its own registers, while channels 1 and 2, and 3 and 4,
 * share one level and one enable register per pair. pwm_init must come first. pwm_config writes
 * the hardware and caches the settings; the levels and clocks variants change a copy of that cache
 * and pass it back through pwm_config. The semaphore covers configuration, so it may sleep,
 * whereas enabling and level changes only hold the CPU lock.
 */
#include "pwm.h"

#include <array>

#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "gpio.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"

namespace {

// Channel 0's block.
constexpr uint32_t P0_LEVEL = PWM0_BASE + 0x00, P0_ENABLE = PWM0_BASE + 0x04,
                   P0_CTRL = PWM0_BASE + 0x08, P0_SHADOW = PWM0_BASE + 0x0c;
// The pairs inside the channel block: channels 1 and 2, channels 3 and 4.
constexpr uint32_t PAIR_LEVEL[2] = {CHBLK_BASE + 0x300, CHBLK_BASE + 0x310};
constexpr uint32_t PAIR_ENABLE[2] = {CHBLK_BASE + 0x304, CHBLK_BASE + 0x314};
constexpr uint32_t PAIR_COMPLEMENT = 1u << 31;

struct Pin { uint32_t out, partner; };
// Within a pair each channel's partner is the other one's output pin: channel 1 has 45 and 46,
// channel 2 has 46 and 45.
constexpr std::array<Pin, PWM_CHANNELS> PIN = {{{16, 16}, {45, 46}, {46, 45}, {50, 51}, {51, 50}}};

struct PwmState {
  bool initialised = false;
  ID sem = 0;
  std::array<pwm_cfg, PWM_CHANNELS> cfg{};
  std::array<uint16_t, PWM_CHANNELS> total{};
};
PwmState pwm;

// Channels 1 and 2 give 0, channels 3 and 4 give 1. Channel 0 must be handled before the call: 0 -
// 1 wraps and the index would lie far outside the tables.
uint32_t pair_of(uint32_t ch) { return (ch - 1) / 2; }

bool check(uint32_t ch, const char* fn) {
  if (!pwm.initialised) {
    printk("%s() called before pwm_init() is done", fn);
    return false;
  }
  if (ch >= PWM_CHANNELS) {
    printk("Unknow PWM ID");
    return false;
  }
  return true;
}

class SemGuard {
 public:
  SemGuard() { wai_sem(pwm.sem); }
  ~SemGuard() { sig_sem(pwm.sem); }
  SemGuard(const SemGuard&) = delete;
  SemGuard& operator=(const SemGuard&) = delete;
};

}  // namespace

void pwm_init() {
  if (pwm.initialised) return;
  pwm = {};
  pwm.initialised = true;
  T_CSEM csem{TA_TFIFO, 1, 1};
  pwm.sem = acre_sem(&csem);
}

void pwm_config(uint32_t ch, const pwm_cfg* in) {
  if (!check(ch, "pwm_config") || !in) return;
  pwm_cfg c = *in;
  if (c.clk_div == 0) c.clk_div = 1;
  // There is a single PWM divider, so the clk_div configured last applies to all five channels.
  rct_set_pwm_freq(rct_get_sensor_freq() / c.clk_div);
  SemGuard g;
  pwm.cfg[ch] = c;
  pwm.total[ch] = c.total_levels;
  if (ch == 0) {
    uint32_t pulse = c.pulse_div ? c.pulse_div : 1;
    gpio_config(PIN[0].out, GPIO_FUNC_HW);
    uint32_t level = pwm_level_word0(c.on_ticks, c.off_ticks);
    // Bit 0 is the sync flag and the pulse divider less one starts at bit 1: a divider of 4 with
    // sync gives 3 << 1 | 1 = 7.
    uint32_t ctrl = (pulse - 1) << 1 | (c.sync_vin & 1);
    if (readl(P0_ENABLE) & 1) {
      // A running channel takes the new level at its next period; write until it holds.
      do writel(P0_LEVEL, level);
      while (readl(P0_LEVEL) != level);
      writel(P0_SHADOW, level);
      writel(P0_CTRL, ctrl);
    } else {
      writel(P0_CTRL, 0);
      writel(P0_LEVEL, level);
      writel(P0_SHADOW, level);
      writel(P0_CTRL, ctrl);
    }
    return;
  }
  uint32_t p = pair_of(ch);
  bool comp = c.complementary == 1;
  gpio_config(PIN[ch].out, GPIO_FUNC_HW);
  writel(PAIR_LEVEL[p], pwm_level_word_pair(c.on_ticks, c.off_ticks));
  if (comp) gpio_config(PIN[ch].partner, GPIO_FUNC_HW);
  if (ch == 1 || ch == 3) {
    writel(PAIR_ENABLE[p], 0);
    uint32_t en = readl(PAIR_ENABLE[p]) & 1;
    writel(PAIR_ENABLE[p], en | (comp ? PAIR_COMPLEMENT : 0));
  } else {
    // Bit 0 is written as 0, so the pair stops, and pwm_enable has to follow. The register is
    // shared, so this also affects the pair's other channel.
    writel(PAIR_ENABLE[p], comp ? PAIR_COMPLEMENT : 0);
  }
}

void pwm_get_config(uint32_t ch, pwm_cfg* out) {
  if (ch >= PWM_CHANNELS) {
    printk("Unknow PWM ID");
    return;
  }
  if (!out) return;
  DrvCpuLock lock;
  *out = pwm.cfg[ch];
}

void pwm_config_levels(uint32_t ch, uint16_t on, uint16_t off, uint16_t total) {
  if (!check(ch, "pwm_config")) return;
  pwm_cfg c = pwm.cfg[ch];
  c.on_ticks = on;
  c.off_ticks = off;
  c.total_levels = total;
  pwm_config(ch, &c);
}

void pwm_config_clocks(uint32_t ch, uint32_t clk_div, uint32_t pulse_div, uint8_t sync) {
  if (!check(ch, "pwm_config")) return;
  pwm_cfg c = pwm.cfg[ch];
  c.clk_div = clk_div;
  c.pulse_div = pulse_div;
  c.sync_vin = sync;
  pwm_config(ch, &c);
}

void pwm_enable(uint32_t ch) {
  if (!check(ch, "pwm_enable")) return;
  DrvCpuLock lock;
  if (ch == 0)
    writel(P0_ENABLE, 1);
  else
    setbitsl(PAIR_ENABLE[pair_of(ch)], 1);
}

void pwm_disable(uint32_t ch) {
  if (!check(ch, "pwm_disable")) return;
  DrvCpuLock lock;
  if (ch == 0)
    writel(P0_ENABLE, 0);
  else
    clrbitsl(PAIR_ENABLE[pair_of(ch)], 1);
}

void pwm_set_lvl(uint32_t ch, uint32_t level) {
  if (!check(ch, "pwm_set_lvl")) return;
  uint32_t total = pwm.total[ch];
  // Neither the on nor the off field may be 0 ticks: its "minus one" would wrap into the other.
  if (total < 2) return;
  // Limits the level to 1..total - 1: with total 100, level 0 becomes 1 on and 99 off, and level
  // 100 becomes 99 on and 1 off. The cached configuration is not updated, so pwm_get_config still
  // reports the earlier ticks.
  if (level < 1) level = 1;
  if (level > total - 1) level = total - 1;
  DrvCpuLock lock;
  if (ch == 0)
    writel(P0_LEVEL, pwm_level_word0(level, total - level));
  else
    writel(PAIR_LEVEL[pair_of(ch)], pwm_level_word_pair(level, total - level));
}

uint32_t pwm_get_lvl(uint32_t ch) {
  if (!pwm.initialised) {
    printk("pwm_get_lvl() called before pwm_init() is done");
    return 0;
  }
  if (ch >= PWM_CHANNELS) {
    printk("Unknow PWM ID");
    // Cannot be a reading of channels 1 to 4, whose field has 10 bits.
    return 0xFFFF;
  }
  if (ch == 0) return readl(P0_LEVEL) >> 16;
  return (readl(PAIR_LEVEL[pair_of(ch)]) >> 10) & 0x3FF;
}
