/*
 * Sets up the GPIO banks and gives access to single pins by number. Each pin number is split into
 * a bank and a bit, and changes are made by reading a bank register, altering one bit and writing
 * it back. gpio_init prepares the banks and their shared interrupt lines before pins are
 * configured one by one.
 */
#include "gpio.h"

#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "intc.h"
#include "irq.h"

namespace {

constexpr const uint32_t (&BANK)[3] = GPIO_BANK_BASE;
constexpr uint32_t DATA = 0x00, DIR = 0x04, FUNC = 0x18, CLEAR = 0x24, MASK = 0x28, ENABLE = 0x2c;
constexpr INTNO BANK_LINE[3] = {10, 11, 30};

// Pin 40 is bit 8 of bank 1.
uint32_t reg(uint32_t pin, uint32_t off) { return BANK[pin / 32] + off; }
uint32_t bit(uint32_t pin) { return 1u << (pin % 32); }

// The read and write are separate, so another change to the same register between them would be
// lost; gpio_set and gpio_clr hold the CPU lock for this.
void set_bits(uint32_t addr, uint32_t b, bool on) {
  uint32_t v = readl(addr);
  writel(addr, on ? v | b : v & ~b);
}

void bank_setup(unsigned b, uint32_t func_dir, uint32_t mask) {
  writel(BANK[b] + ENABLE, 1);
  writel(BANK[b] + FUNC, func_dir);
  writel(BANK[b] + DIR, b == 0 ? 0 : func_dir);
  writel(BANK[b] + MASK, mask);
  writel(BANK[b] + DATA, 0);
  writel(BANK[b] + CLEAR, 0xffffffff);
}

// The bank lines only cascade the pins' interrupts; the kernel's entry demultiplexes them.
void bank_isr(VP_INT) {}

}  // namespace

void gpio_init() {
  bank_setup(0, 0xffffffff, 0xffffffff);
  // One pin in each of these banks starts outside the hardware function: bit 26 here is pin 58,
  // and bit 0 of the next bank is pin 64.
  bank_setup(1, ~(1u << 26), 1u << 26);
  bank_setup(2, ~1u, 1u);
  for (INTNO line : BANK_LINE) {
    intc_set_trigger(line, 4);
    request_irq(line, IRQF_MASK_LINE | IRQF_SHARED, bank_isr, 0);
    enable_irq(line, bank_isr);
  }
}

void gpio_config(uint32_t pin, uint32_t func) {
  if (pin >= GPIO_PINS) return;
  uint32_t b = bit(pin);
  if (func == GPIO_FUNC_IN || func == GPIO_FUNC_OUT) {
    // The pin leaves its hardware function before its direction is set.
    set_bits(reg(pin, FUNC), b, false);
    set_bits(reg(pin, MASK), b, true);
    set_bits(reg(pin, DIR), b, func == GPIO_FUNC_OUT);
  } else if (func == GPIO_FUNC_HW) {
    set_bits(reg(pin, FUNC), b, true);
    set_bits(reg(pin, MASK), b, false);
  }
  set_bits(reg(pin, MASK), b, true);
}

void gpio_set(uint32_t pin) {
  if (pin >= GPIO_PINS) return;
  DrvCpuLock lock;
  set_bits(reg(pin, DATA), bit(pin), true);
}

void gpio_clr(uint32_t pin) {
  if (pin >= GPIO_PINS) return;
  DrvCpuLock lock;
  set_bits(reg(pin, DATA), bit(pin), false);
}

// A pin out of range leaves *level unwritten.
void gpio_get(uint32_t pin, uint16_t* level) {
  if (pin >= GPIO_PINS || !level) return;
  *level = (readl(reg(pin, DATA)) & bit(pin)) ? 1 : 0;
}

// Either pointer may be null when that answer is not wanted.
void gpio_get_status(uint32_t pin, uint8_t* hw, uint8_t* level) {
  if (pin >= GPIO_PINS) return;
  if (hw) *hw = (readl(reg(pin, FUNC)) & bit(pin)) ? 1 : 0;
  if (level) *level = (readl(reg(pin, DATA)) & bit(pin)) ? 1 : 0;
}

uint32_t gpio_get_count() { return 81; }
