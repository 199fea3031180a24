// The "diag" command's words, and the board tests: the GPIO walking low, the infrared codes and
// the DRAM pattern test (the ADC monitor is the prompt's own).
#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "boot/bld.h"
#include "boot/console.h"
#include "boot/diag.h"
#include "boot/hal.h"
#include "bld_cmd.h"

namespace boot {

namespace {

// The help text of the prompt's table for "diag".
void diag_help() {
  char help[] = "help", diag[] = "diag";
  char* words[2] = {help, diag};
  bld_cmd_help(2, words);
}

// Waits until timer 1 counted more than `ticks` 100 ms periods from now; the processor sleeps
// between the ticks.
void wait_ticks(uint32_t ticks) {
  timer_reset_count(1);
  while (timer_get_count(1) <= ticks) arch_wait_for_interrupt();
}

// ---- GPIO ----

constexpr uint32_t WALK_BANKS[2] = {GPIO0_BASE, GPIO1_BASE};
constexpr uint32_t SAVED_REGS[5] = {GPIO_DATA, GPIO_DIR, GPIO_AFSEL, GPIO_MASK, GPIO_ENABLE};

void walk_step(uint32_t bank, uint32_t pin) {
  wait_ticks(1);
  writel(bank + GPIO_DATA, ~(1u << pin));
}

// ---- IR ----

constexpr uint32_t IR_CTRL = IR_BASE + 0x00, IR_COUNT = IR_BASE + 0x04, IR_DATA = IR_BASE + 0x08;
constexpr uint32_t IR_PIN = 35;

// ---- the "nand" words ----

int diag_nand(int argc, char** argv) {
  // argv[0] is "nand". The passes read their words up to a null one, not the count.
  const char* pass = argv[1];
  char verify_word[] = "verify";
  if (argc == 2) {
    char* none[2] = {verify_word, nullptr};
    if (string_cmp(pass, "erase") == 0) nand_stress_erase(0, none + 1);
    else if (string_cmp(pass, "read") == 0) nand_stress_read();
    else if (string_cmp(pass, "prog") == 0) nand_stress_prog();
    else if (string_cmp(pass, "verify") == 0) nand_stress_verify(1, none);
    else diag_help();
    return 0;
  }
  if (argc != 3 && argc != 4) {
    diag_help();
    return 0;
  }
  char* words[3] = {argv[2], argc == 4 ? argv[3] : nullptr, nullptr};
  if (string_cmp(pass, "verify") == 0) {
    nand_stress_verify(argc - 2, words);
  } else if (string_cmp(pass, "erase") == 0) {
    nand_stress_erase(1, words);
  } else if (string_cmp(pass, "rclm") == 0) {
    nand_reclaim_bad_blocks(argc - 2, words);
  } else if (string_cmp(pass, "part") == 0) {
    uint32_t times = 0;
    if (argc == 4) parse_number(argv[3], &times);
    return nand_part_crc_test(argv[2], times);
  } else {
    diag_help();
  }
  return 0;
}

}  // namespace

void diag_gpio() {
  uart_puts("running gpio diagnostics ... ");
  uint32_t saved[2][5];
  for (int b = 0; b < 2; ++b)
    for (int r = 0; r < 5; ++r) saved[b][r] = readl(WALK_BANKS[b] + SAVED_REGS[r]);
  for (uint32_t bank : WALK_BANKS) {
    writel(bank + GPIO_AFSEL, 0);
    writel(bank + GPIO_MASK, 0xffffffff);
    writel(bank + GPIO_DIR, 0xffffffff);
    writel(bank + GPIO_ENABLE, 0xffffffff);
    writel(bank + GPIO_DATA, 0xffffffff);
  }
  for (uint32_t pin = 0; pin < 32; ++pin) walk_step(GPIO0_BASE, pin);
  for (uint32_t pin = 0; pin < 32; ++pin) walk_step(GPIO1_BASE, pin);
  for (uint32_t pin = 32; pin-- > 0;) walk_step(GPIO1_BASE, pin);
  for (uint32_t pin = 32; pin-- > 0;) walk_step(GPIO0_BASE, pin);
  // The mask first, so that the data register takes every saved latch back.
  for (int b = 0; b < 2; ++b) {
    writel(WALK_BANKS[b] + GPIO_MASK, 0xffffffff);
    writel(WALK_BANKS[b] + GPIO_DATA, saved[b][0]);
    for (int r = 1; r < 5; ++r) writel(WALK_BANKS[b] + SAVED_REGS[r], saved[b][r]);
  }
  uart_puts("done!\r\n");
}

void diag_ir() {
  rct_set_ir_clk_div();
  gpio_config_hw(IR_PIN);
  uart_puts("running IR diagnostics...\r\n");
  uart_puts("press any key to quit!\r\n");
  writel(IR_CTRL, 0x4000);
  writel(IR_CTRL, 0x2000);
  uint32_t shown = 0;
  for (;;) {
    while (!readl(IR_COUNT) && !uart_rx_ready()) arch_wait_for_interrupt();
    if (uart_rx_ready()) break;
    uart_putdec(readl(IR_DATA));
    uart_puts(" ");
    ++shown;
    if (shown == 9 || (shown > 9 && (shown - 9) % 8 == 0)) uart_puts("\r\n");
  }
  writel(IR_CTRL, 0);
  uart_puts("\r\ndone!\r\n");
}

void diag_mem() {
  uart_puts("running memory test ...\r\n");
  uart_puts("region 0xc0000000 - 0xc00fffff skipped\r\n");
  constexpr uint32_t PATTERNS[2] = {0x55555555, 0xaaaaaaaa};
  for (uint32_t region = 0xc0100000; region <= 0xc7f00000; region += 0x100000) {
    uart_puts("testing 0x");
    uart_puthex32(region);
    uart_puts(" - 0x");
    uart_puthex32(region | 0xfffff);
    uart_puts(" ... ");
    for (uint32_t a = region; a <= (region | 0xffffc); a += 4) {
      const uint32_t old = dram_read32(a);
      for (uint32_t p : PATTERNS) {
        dram_write32(a, p);
        if (dram_read32(a) == p) continue;
        dram_write32(a, old);
        // The failing word itself, not only its megabyte: that is what a repair needs.
        uart_puts("\r\nmemory failure at 0x");
        uart_puthex32(a);
        uart_puts("!\r\n");
        return;
      }
      dram_write32(a, old);
    }
    uart_puts("done\r\n");
  }
}

int bld_cmd_diag(int argc, char** argv) {
  if (argc < 2) {
    diag_help();
    return 0;
  }
  const char* what = argv[1];
  if (string_cmp(what, "adc") == 0) return bld_cmd_diag_adc(argc, argv);
  else if (string_cmp(what, "gpio") == 0) diag_gpio();
  else if (string_cmp(what, "ir") == 0) diag_ir();
  else if (string_cmp(what, "mem") == 0) diag_mem();
  else if (string_cmp(what, "nand") == 0 && argc >= 3) return diag_nand(argc - 1, argv + 1);
  else if (string_cmp(what, "nand") == 0) diag_help();
  else if (string_cmp(what, "nor") == 0 && argc == 3 && string_cmp(argv[2], "verify") == 0)
    nor_verify_stub(argv + 2);
  else uart_puts("unrecognized diag command!\r\n");
  return 0;
}

}  // namespace boot
