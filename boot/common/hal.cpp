// The boot programs' hardware layer. The state of the layer is the three timer interrupt counters
// and the interrupt handlers of the drivers that take interrupts.
#include "boot/hal.h"

#include <cstdio>

#include "arch/cpu.h"
#include "arch/io.h"

namespace boot {

namespace {

// Shared between the interrupt handlers and the polling code: the counts are volatile so that a
// loop waiting on one rereads it. Timer n uses index n - 1. The handler pointers start out null,
// which irq_dispatch takes as no handler.
struct hal_state {
  volatile uint32_t timer_count[3];
  isr_fn usb_isr, eth_isr;
};
hal_state H;

// The audio clock the boot programs report (no user).
constexpr uint32_t AUDIO_HZ = 12288000;

// Guards the n - 1 index and the shifts of the callers; boot_stop does not return, so they need no
// error path.
void check_timer(uint32_t n) {
  if (n < 1 || n > 3) {
    char why[48];
    std::snprintf(why, sizeof why, "bad timer number %u", n);
    boot_stop(why);
  }
}

// The bank and bit of a pin; false for pins above 95.
bool pin_at(uint32_t pin, uint32_t* base, uint32_t* bit) {
  // The outputs stay unset on false, so callers must test the result before using them.
  if (pin >= 96) return false;
  *base = GPIO_BANK_BASE[pin / 32];
  *bit = 1u << (pin % 32);
  return true;
}

// Applies one cache operation to each line the range touches, rounding the start down and the end
// up. Address 0x1010 with length 0x20 gives 0x1000 to 0x1040, two lines. An aligned address with
// length 0 gives no lines, yet one is still processed.
void line_ops(uint32_t addr, uint32_t len, unsigned crm) {
  const uint32_t start = addr & ~(CACHE_LINE - 1);
  const uint32_t end = (addr + len + CACHE_LINE - 1) & ~(CACHE_LINE - 1);
  const uint32_t lines = (end - start) / CACHE_LINE;
  for (uint32_t i = 0; i < (lines ? lines : 1); ++i)
    arch_cp15_write(7, crm, 1, start + i * CACHE_LINE);
}

}  // namespace

// ---- cache maintenance ----

void drain_write_buffer() { arch_cp15_write(7, 10, 4, 0); }
// The ARM926 test-and-clean operation handles a little of the cache per read and sets bit 30 once
// no dirty line is left, hence the empty loop. flush_d_cache works alike but also invalidates.
void clean_d_cache() {
  while (!(arch_cp15_read(7, 10, 3) & (1u << 30))) {}
}
void flush_d_cache() {
  while (!(arch_cp15_read(7, 14, 3) & (1u << 30))) {}
}
void flush_i_d_cache() {
  flush_d_cache();
  arch_cp15_write(7, 5, 0, 0);
}

void clean_d_cache_region(uint32_t addr, uint32_t len) {
  // From 64 KB on, the whole cache is treated instead of stepping through 2048 lines or more.
  if (len >= WHOLE_CACHE_FROM) clean_d_cache();
  else line_ops(addr, len, 10);
  // Cleaned lines may still sit in the write buffer; a DMA engine reading memory before the drain
  // could see old data.
  drain_write_buffer();
}

void flush_d_cache_region(uint32_t addr, uint32_t len) {
  if (len >= WHOLE_CACHE_FROM) flush_d_cache();
  else line_ops(addr, len, 14);
  drain_write_buffer();
}

void inv_d_cache_region(uint32_t addr, uint32_t len) {
  // Invalidating discards a line without writing it back, so a partly covered line would lose its
  // neighbour's data. Address and length must both be multiples of 32.
  if ((addr | len) & (CACHE_LINE - 1)) {
    char why[80];
    std::snprintf(why, sizeof why, "misaligned cache invalidate 0x%08x+0x%x", addr, len);
    boot_stop(why);
  }
  for (uint32_t i = 0; i < len / CACHE_LINE; ++i) arch_cp15_write(7, 6, 1, addr + i * CACHE_LINE);
}

// ---- GPIO ----

void gpio_init() {
  struct bank_init {
    uint32_t afsel, dir, mask, data, enable;
  };
  // One row per bank. Bit 26 of the second bank (pin 58) and bit 0 of the third (pin 64) are left
  // as software inputs, with their mask bits set for software access.
  static constexpr bank_init INIT[3] = {
      {0xffffffff, 0, 0xffffffff, 0, 0xffffffff},
      {0xfbffffff, 0xfbffffff, 0x04000000, 0, 0xffffffff},
      {0xfffffffe, 0xfffffffe, 0x00000001, 0, 0xffffffff},
  };
  for (unsigned b = 0; b < 3; ++b) {
    const uint32_t base = GPIO_BANK_BASE[b];
    writel(base + GPIO_AFSEL, INIT[b].afsel);
    writel(base + GPIO_DIR, INIT[b].dir);
    writel(base + GPIO_MASK, INIT[b].mask);
    writel(base + GPIO_DATA, INIT[b].data);
    writel(base + GPIO_ENABLE, INIT[b].enable);
  }
  clrbitsl(GPIO2_BASE + GPIO_AFSEL, 1);
  clrbitsl(GPIO2_BASE + GPIO_DIR, 1);
}

// The reverse of config_sw for the function and mask bits; the direction bit is left as it was.
void gpio_config_hw(uint32_t pin) {
  uint32_t base, bit;
  if (!pin_at(pin, &base, &bit)) return;
  setbitsl(base + GPIO_AFSEL, bit);
  clrbitsl(base + GPIO_MASK, bit);
}

namespace {
// A software pin: direction as asked, hardware function off, software access on.
void config_sw(uint32_t pin, bool out) {
  uint32_t base, bit;
  if (!pin_at(pin, &base, &bit)) return;
  if (out)
    setbitsl(base + GPIO_DIR, bit);
  else
    clrbitsl(base + GPIO_DIR, bit);
  // The direction is already set when the pin leaves its hardware function, so it does not drive
  // the wrong way in between.
  clrbitsl(base + GPIO_AFSEL, bit);
  setbitsl(base + GPIO_MASK, bit);
}
}  // namespace

void gpio_config_in(uint32_t pin) { config_sw(pin, false); }
void gpio_config_out(uint32_t pin) { config_sw(pin, true); }

void gpio_set(uint32_t pin) {
  uint32_t base, bit;
  if (pin_at(pin, &base, &bit)) setbitsl(base + GPIO_DATA, bit);
}

void gpio_clr(uint32_t pin) {
  uint32_t base, bit;
  if (pin_at(pin, &base, &bit)) clrbitsl(base + GPIO_DATA, bit);
}

uint32_t gpio_get(uint32_t pin) {
  uint32_t base, bit;
  if (!pin_at(pin, &base, &bit)) return 0;
  return (readl(base + GPIO_DATA) & bit) ? 1 : 0;
}

// ---- interrupts ----

void irq_enable() { arch_cpsr_set(arch_cpsr_get() & ~CPSR_I); }
void irq_fiq_disable() { arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F); }

void vic_init() {
  irq_fiq_disable();
  writel(VIC_SENSE, 0);
  writel(VIC_BOTH_EDGES, 0);
  writel(VIC_EVENT, 0);
  writel(VIC_SELECT, 0);
  writel(VIC_ENABLE, 0);
  writel(VIC_ENABLE_CLR, 0xffffffff);
  writel(VIC_EDGE_CLR, 0xffffffff);
  irq_enable();
}

void vic_set_type(uint32_t line, uint32_t type) {
  if (line > 31) return;
  uint32_t sense = readl(VIC_SENSE), both = readl(VIC_BOTH_EDGES), event = readl(VIC_EVENT);
  const uint32_t bit = 1u << line;
  struct row {
    uint8_t sense, both, event;
  };
  // Indexed by vic_type, so the row order must match that enum. A type of 5 or more writes the
  // three registers back unchanged.
  static constexpr row TYPES[5] = {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0, 1}};
  if (type < 5) {
    const row& r = TYPES[type];
    sense = r.sense ? sense | bit : sense & ~bit;
    both = r.both ? both | bit : both & ~bit;
    event = r.event ? event | bit : event & ~bit;
  }
  writel(VIC_SENSE, sense);
  writel(VIC_BOTH_EDGES, both);
  writel(VIC_EVENT, event);
}

void vic_enable(uint32_t line) {
  if (line <= 31) setbitsl(VIC_ENABLE, 1u << line);
}
void vic_disable(uint32_t line) {
  // The clear register takes a mask of lines to switch off, so no read-modify-write is needed
  // here, unlike in vic_enable.
  if (line <= 31) writel(VIC_ENABLE_CLR, 1u << line);
}
void vic_clear(uint32_t line) {
  if (line <= 31) writel(VIC_EDGE_CLR, 1u << line);
}

// The timer lines are edge-triggered, so the handler must clear the latched edge itself or the
// interrupt would be taken again on return.
void timer1_isr() {
  H.timer_count[0] = H.timer_count[0] + 1;
  vic_clear(TIMER1_IRQ);
}
void timer2_isr() {
  H.timer_count[1] = H.timer_count[1] + 1;
  vic_clear(TIMER2_IRQ);
}
void timer3_isr() {
  H.timer_count[2] = H.timer_count[2] + 1;
  vic_clear(TIMER3_IRQ);
}

void irq_set_usb_handler(isr_fn fn) { H.usb_isr = fn; }
void irq_set_eth_handler(isr_fn fn) { H.eth_isr = fn; }

// Works from one snapshot of the status. Ethernet is served first and does not end the round;
// after it at most one of the other lines runs, in table order. Lines left over stay pending and
// bring the processor back here. A zero status returns quietly.
void irq_dispatch() {
  const uint32_t status = readl(VIC_STATUS);
  bool served = false;
  if (status & (1u << ETH_LINE) && H.eth_isr) {
    H.eth_isr();
    served = true;
  }
  struct route {
    uint32_t line;
    isr_fn fn;
  };
  // Built on each call because the USB handler can change at run time; a null one is passed over.
  const route ROUTES[4] = {{USB_LINE, H.usb_isr},
                           {TIMER1_IRQ, timer1_isr},
                           {TIMER2_IRQ, timer2_isr},
                           {TIMER3_IRQ, timer3_isr}};
  for (const route& r : ROUTES) {
    if (!(status & (1u << r.line)) || !r.fn) continue;
    r.fn();
    served = true;
    break;
  }
  if (!served && status) {
    // On the chip the line would be taken again at once, for ever.
    char why[64];
    // Finds the lowest pending line: status 0x08000000 without an Ethernet handler reports 27. The
    // status is nonzero here, so stopping at 31 is correct for the top bit.
    unsigned line = 0;
    while (line < 31 && !(status & (1u << line))) ++line;
    std::snprintf(why, sizeof why, "interrupt line %u pending with no handler", line);
    boot_stop(why);
  }
}

// ---- clock controller ----

uint32_t rct_calc_core_freq(uint32_t c) {
  if (readl(rct::CORE_FRAC) & 0x7fffffff) return 0;
  const uint32_t n = (c >> 24) & 0x7f, m = (c >> 12) & 0xf, p = (c >> 16) & 0xf;
  const uint32_t e = (readl(rct::PLL_AUX1) >> 6) & 1;
  const uint32_t f = rct::REF_HZ * (n + e + 1) * (m + 1) / (p + 1);
  return f / 2;
}

uint32_t rct_get_core_freq() { return rct_calc_core_freq(readl(rct::CORE_PLL)); }
uint32_t rct_get_dram_freq() { return rct_get_core_freq(); }
uint32_t rct_get_nand_freq() { return rct_get_core_freq(); }
uint32_t rct_get_apb_freq() { return rct_get_core_freq() / 2; }

uint32_t rct_get_sd_freq() {
  const uint32_t d = readl(rct::SD_CLK) & 0xffff;
  // With the core at 216 MHz and divider 10 this gives 43.2 MHz; a zero divider reads as 0 instead
  // of dividing by it.
  return d ? rct_get_core_freq() * 2 / d : 0;
}

namespace {
uint32_t ref_over(uint32_t reg, uint32_t mask = 0xffffffff) {
  const uint32_t d = readl(reg) & mask;
  return d ? rct::REF_HZ / d : 0;
}
uint32_t half_core_over(uint32_t reg) {
  const uint32_t d = readl(reg);
  return d ? rct_get_core_freq() / 2 / d : 0;
}
}  // namespace

uint32_t rct_get_uart_freq() { return ref_over(rct::UART_DIV); }
uint32_t rct_get_spi_freq() { return half_core_over(rct::SPI_DIV); }
uint32_t rct_get_ir_freq() { return ref_over(rct::IR_DIV); }
uint32_t rct_get_audio_freq() { return AUDIO_HZ; }
uint32_t rct_get_div40_freq() { return ref_over(rct::DIV_40); }
uint32_t rct_get_div48_freq() { return half_core_over(rct::DIV_48); }
// Only the low byte is the divider: the 0x00010006 from rct_boot_setup gives 27 MHz / 6 = 4.5 MHz.
uint32_t rct_get_div9c_freq() { return ref_over(rct::DIV_9C, 0xff); }

void rct_boot_setup() {
  setbitsl(rct::CORE_PLL, 1u << 20);
  writel(rct::PLL_AUX1, 0x00068300);
  writel(rct::PLL_AUX0, 0x3f710000);
  writel(rct::DIV_9C, 0x00010006);
  clrbitsl(rct::CHIP_RESET, 1);
}

// Writes the word with bit 0 clear and then set, so that bit always makes a transition, then waits
// without a time limit for status bit 6.
void rct_set_core_pll(uint32_t control) {
  writel(rct::CORE_PLL, control & ~1u);
  writel(rct::CORE_PLL, control | 1u);
  while (!(readl(rct::PLL_STATUS) & (1u << 6))) {}
}

void rct_set_core_clock() {
  // Bit 0 is ignored because rct_set_core_pll leaves it set; a PLL already at this setting is not
  // restarted.
  if ((readl(rct::CORE_PLL) & ~1u) != rct::CORE_PLL_216MHZ) rct_set_core_pll(rct::CORE_PLL_216MHZ);
  if (rct_get_flash_type() & BOOT_PROM) writel(rct::SERIAL_FLASH, 0x5ef2);
}

uint32_t rct_sd_divider(uint32_t c) {
  struct row {
    uint32_t from_hz, div;
  };
  // Thresholds must stay in descending order, since the first one reached wins. Clocks below 135
  // MHz, including the 0 of an unknown clock, get 5.
  static constexpr row ROWS[] = {
      {270000000, 12}, {243000000, 11}, {216000000, 10}, {182250000, 8}, {135000000, 6}};
  for (const row& r : ROWS)
    if (c >= r.from_hz) return r.div;
  return 5;
}

void rct_set_sd_clk_div() {
  const uint32_t d = rct_sd_divider(rct_get_core_freq());
  // Replaces the low 16 bits that rct_get_sd_freq reads, sets bit 24 and keeps the rest of the
  // upper half.
  writel(rct::SD_CLK, (readl(rct::SD_CLK) & 0xffff0000) | 0x01000000 | d);
}

void rct_set_uart_clk_div() { writel(rct::UART_DIV, 2); }
void rct_set_spi_clk_div() { writel(rct::SPI_DIV, 1); }
void rct_set_ir_clk_div() { writew(rct::IR_DIV, 0x800); }

void rct_storage_reset_pulse() {
  writel(rct::STORAGE_RESET, 15);
  arch_spin(65535);
  writel(rct::STORAGE_RESET, 0);
  arch_spin(65535);
}

void rct_reset_chip() {
  // Writing 0 first makes the following 1 a change of the bit, whatever it held before.
  writel(rct::CHIP_RESET, 0);
  writel(rct::CHIP_RESET, 1);
}

void rct_usb_phy_on() { setbitsl(rct::USB_PHY_POWER, 0x6); }
void rct_usb_phy_off() { clrbitsl(rct::USB_PHY_POWER, 0x6); }
void rct_usb_pll_off() { setbitsl(rct::USB_CLK_SRC, 1u << 5); }
void rct_usb_pll_on() {
  clrbitsl(rct::USB_CLK_SRC, 1u << 5);
  arch_spin(65536);
}
void rct_spin_64k() { arch_spin(65536); }

void rct_usb_clk_setup() {
  const uint32_t c = rct_get_core_freq();
  // These two clocks change only the fields under the mask; any other clock overwrites the whole
  // PHY clock register.
  if (c == 216000000 || c == 162000000) {
    setbitsl(rct::USB_CLK_SRC, 1);
    const uint32_t cfg = c == 216000000 ? 0x00100012 : 0x0001001b;
    writel(rct::USB_PHY_CLK, (readl(rct::USB_PHY_CLK) & ~0x001f00ffu) | cfg);
  } else {
    writel(rct::USB_PHY_CLK, 0x00100012);
    writel(rct::USB_CLK_SRC, (readl(rct::USB_CLK_SRC) & ~0xfu) | 1);
  }
}

// Bit 10 selects NAND or NOR by bit 0, bit 11 adds PROM, and with neither set the NAND/NOR choice
// applies again. So 0 gives 1, 0x401 gives 2, 0xc00 gives 5 and 0x900 gives 0x8004.
uint32_t rct_flash_type_of(uint32_t v) {
  const uint32_t nand = (v & 1) ? 2 : 1;
  uint32_t r = 0;
  if (v & (1u << 10)) r = nand;
  if (v & (1u << 11)) r |= 4;
  if (!(v & (3u << 10))) r |= nand;
  if (v & (1u << 8)) r |= 0x8000;
  return r;
}

uint32_t rct_get_flash_type() { return rct_flash_type_of(readl(rct::BOOT_MODE)); }
uint32_t rct_eth_enabled() { return (readl(rct::BOOT_MODE) >> 15) & 1; }

uint32_t rct_get_chip_version(uint32_t* a, uint32_t* b, uint32_t* c) {
  *a = 2;
  *b = 1;
  *c = 0;
  return 1;
}

void fio_clear_mode_bit() { clrbitsl(FIO_CTRL, 1u << 1); }

void board_hook() {}
void early_board_hook() {}
void blink_on_hook() {}
void blink_off_hook() {}

// ---- timers ----

void timer_init() {
  const uint32_t apb = rct_get_apb_freq();
  for (auto& c : H.timer_count) c = 0;
  writel(TIMER_CTRL, 0);
  vic_set_type(TIMER1_IRQ, VIC_RISING);
  vic_enable(TIMER1_IRQ);
  vic_set_type(TIMER2_IRQ, VIC_RISING);
  vic_enable(TIMER2_IRQ);
  writel(TIMER_CTRL, 0);
  // At a 216 MHz core the APB clock is 108 MHz, so the reloads are 10800000 (100 ms) and 108000 (1
  // ms). They depend on the core clock, which must be set before this runs.
  const uint32_t reload[3] = {apb / 10, apb / 1000, 0};
  for (unsigned n = 1; n <= 3; ++n) {
    writel(timer_reg(n, 0x0), reload[n - 1]);
    writel(timer_reg(n, 0x4), reload[n - 1]);
    writel(timer_reg(n, 0x8), 0);
    writel(timer_reg(n, 0xc), 0);
  }
  // Starts timer 1 alone; timer 2 is ready but waits for timer_enable(2).
  writel(TIMER_CTRL, 5);
}

void timer_enable(uint32_t n) {
  check_timer(n);
  // Each timer owns four control bits, of which 5 sets the first and third: timer 2 gets 0x50.
  // timer_disable clears all four.
  setbitsl(TIMER_CTRL, 5u << (4 * (n - 1)));
}

void timer_disable(uint32_t n) {
  check_timer(n);
  clrbitsl(TIMER_CTRL, 0xfu << (4 * (n - 1)));
}

void timer_reset_count(uint32_t n) {
  check_timer(n);
  H.timer_count[n - 1] = 0;
}

uint32_t timer_get_count(uint32_t n) {
  check_timer(n);
  return H.timer_count[n - 1];
}

// Takes timer 1 over as a down-counter from the top value, which ends the 100 ms period set by
// timer_init; the two uses exclude each other.
void cnt_init() {
  writel(TIMER_CTRL, 0);
  writel(timer_reg(1, 0x0), 0xffffffff);
  writel(timer_reg(1, 0x4), 0xffffffff);
  writel(timer_reg(1, 0x8), 0);
  writel(timer_reg(1, 0xc), 0);
  writel(TIMER_CTRL, 5);
}
void cnt_start() { setbitsl(TIMER_CTRL, 5); }
void cnt_stop() {
  clrbitsl(TIMER_CTRL, 0xf);
  writel(timer_reg(1, 0x0), 0xffffffff);
}
uint32_t cnt_read() { return readl(timer_reg(1, 0x0)); }
uint32_t cnt_elapsed_ms(uint32_t earlier, uint32_t later) {
  const uint32_t per_ms = rct_get_core_freq() / 2 / 1000;
  // The counter runs down, so earlier minus later is the elapsed count, and unsigned arithmetic
  // keeps it right across one wrap. At 216 MHz a millisecond is 108000 counts and a wrap comes
  // after about 39.7 s, so intervals must be shorter.
  return per_ms ? (earlier - later) / per_ms : 0;
}
void cnt_delay_ms(uint32_t ms) {
  // Stopping also refills the counter, so the delay starts from the top and disturbs any
  // measurement in progress on it.
  cnt_stop();
  cnt_start();
  const uint32_t start = cnt_read();
  while (cnt_elapsed_ms(start, cnt_read()) < ms) {}
}

int dram_check_range(uint32_t a, uint32_t b) {
  // Both bounds are inclusive: b must be the last byte, not one past it. The order of a and b is
  // not checked.
  auto in = [](uint32_t x) { return x >= BOOT_DRAM_START && x <= BOOT_DRAM_END; };
  return in(a) && in(b) ? 0 : -1;
}

// ---- blink codes, stops and the jump ----

void blink_delay() { arch_spin(0x400000); }

void blink_once() {
  blink_on_hook();
  blink_delay();
  blink_off_hook();
  blink_delay();
}

// The leading off period separates the code from whatever was shown before; n of 0 gives just that
// pause.
void blink_code(uint32_t n) {
  blink_off_hook();
  blink_delay();
  for (uint32_t i = 0; i < n; ++i) blink_once();
}

void blink_forever(uint32_t n, const char* what) {
  arch_spin(0x1000000);
  blink_code(n);
  char why[64];
  std::snprintf(why, sizeof why, "blink code %u (%s)", n, what);
  boot_stop(why);
}

void boot_stop(const char* why) { arch_halt_because(why); }

void jump_to_image(uint32_t entry, uint32_t tags) {
  // Dirty lines must reach memory while the D cache is still on, or the image and its tags could
  // be incomplete once it is off.
  flush_i_d_cache();
  // Control register: I cache (bit 12) off; D cache (2) and write buffer (3) off.
  uint32_t ctl = arch_cp15_read(1, 0, 0);
  ctl &= ~(1u << 12);
  arch_cp15_write(1, 0, 0, ctl);
  ctl &= ~((1u << 2) | (1u << 3));
  arch_cp15_write(1, 0, 0, ctl);
  irq_fiq_disable();
  // One update: I cache on, MMU (bit 0) off, high vectors (bit 13) off.
  ctl = (ctl | (1u << 12)) & ~((1u << 0) | (1u << 13));
  arch_cp15_write(1, 0, 0, ctl);
  // Replaces the five mode bits with supervisor mode and keeps the interrupt masks set above, as
  // an ARM Linux kernel expects at entry.
  arch_cpsr_set((arch_cpsr_get() & ~0x1fu) | CPSR_MODE_SVC);
  arch_jump(entry, 0, MACHINE_NUMBER, tags);
}

}  // namespace boot
