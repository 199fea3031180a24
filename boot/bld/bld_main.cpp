// The boot loader's main routine: the board, the device block's repair, the 50 ms key window,
// then USB download, auto-boot, network boot and the prompt.
#include "arch/cpu.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/nand.h"
#include "boot/sm.h"

namespace boot {

namespace {

constexpr char RULE[] = "----------------------------------------------------------\r\n";
static_assert(sizeof RULE - 3 == 58);

}  // namespace

void bld_print_logo() {
  uart_puts("\r\n");
  uart_puts("   __ _  _____   __  __                 _   \r\n");
  uart_puts("  / _` |/ _ \\ \\ / / |  _ \\  ___   ___ | |_ \r\n");
  uart_puts(" | (_| | (_) \\ V /  | |_) |/ _ \\ / _ \\| __|\r\n");
  uart_puts("  \\__, |\\___/ \\_/   |____/ \\___/ \\___/ \\__|\r\n");
  uart_puts("     |_|                                    \r\n");
  uart_puts(RULE);
}

namespace {

// The prompt's console is idle until a key comes: the processor waits for the next event
// rather than read an empty receiver again and again.
void wait_for_key() {
  while (!uart_rx_ready()) arch_wait_for_interrupt();
}

}  // namespace

int bld_main() {
  const uint32_t kind = rct_get_flash_type();
  rct_boot_setup();
  rct_set_core_clock();
  rct_set_sd_clk_div();
  rct_storage_reset_pulse();
  fio_clear_mode_bit();
  board_hook();
  vic_init();
  uart_init();
  timer_init();
  irq_enable();
  bld_cmd_link();
  uart_puts("\x1b[4l\r\n");
  rct_usb_clk_setup();
  if (boot_medium_setup(kind) < 0) {
    uart_puts("Unknow boot device\r\n");
    return -1;
  }
  ptb t;
  if (fwprog_get_ptb(&t) == 0 && get_le32(t.b + dev::MAGIC) != PTB_MAGIC) {
    mem_zero(t.b + dev::AT, dev::SIZE);
    t.b[dev::AUTO_BOOT] = 1;
    string_lcpy(reinterpret_cast<char*>(t.b + dev::CMDLINE), DEFAULT_CMDLINE, dev::CMDLINE_SIZE);
    put_le32(t.b + dev::MAGIC, PTB_MAGIC);
    if (fwprog_set_ptb(&t) == 0) uart_puts("sanitized ptb.dev\r\n");
  }
  bool interrupted = false;
  if (t.b[dev::AUTO_BOOT] || t.b[dev::USBDL_MODE]) interrupted = uart_wait_key(50) != 0;
  bool usb = false;
  if (!interrupted && t.b[dev::USBDL_MODE] && bld_usb_connected()) {
    usb = true;
    bld_usb_download_entry(t.b[dev::USBDL_MODE]);
  }
  if (!usb) bld_usb_detect_prepare();
  const char* cmdline = reinterpret_cast<const char*>(t.b + dev::CMDLINE);
  if (!interrupted && t.b[dev::AUTO_BOOT]) {
    // This board's hook never asks for the alternative image.
    bld_boot(cmdline, 0);
  }
  bld_net_setup();
  if (!interrupted && t.b[dev::AUTO_DL]) {
    uart_puts("auto-boot from network\r\n");
    bld_netboot(cmdline);
  }
  bld_print_logo();
  uart_puts("core freq: ");
  uart_putdec(rct_get_core_freq());
  uart_puts("\r\ndram freq: ");
  uart_putdec(rct_get_dram_freq());
  uart_puts("\r\n");
  for (;;) {
    uart_puts("qovboot> ");
    wait_for_key();
    char line[256];
    if (uart_getline(line, sizeof line, 0) >= 1) bld_cmd_dispatch(line);
  }
}

}  // namespace boot
