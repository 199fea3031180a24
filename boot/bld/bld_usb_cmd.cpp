// The boot loader's ways into USB download mode: its start-up (the device block's usbdl_mode with
// a cable in) and the prompt's "usbdl" command.
#include "boot/bld.h"
#include "boot/bld_usb.h"
#include "boot/console.h"

namespace boot {

namespace {

// The highest address "usbdl ADDRESS" takes.
constexpr uint32_t USBDL_ADDR_MAX = 0xc4000000;

// Ties a fixed first argument to the mode and run flag handed on to usb_download; the load address
// stays at its default for these words.
struct usbdl_word {
  const char* word;
  uint32_t mode;
  int run;
};
constexpr usbdl_word WORDS[] = {{"fwprog", USBDL_MODE_FWPROG, 1},
                                {"kernel", USBDL_MODE_KERNEL, 1},
                                {"upload", USBDL_MODE_UPLOAD, 0}};

}  // namespace

int bld_usb_connected() { return usb_connected(); }
void bld_usb_download_entry(uint32_t mode) { usb_download_entry(static_cast<uint8_t>(mode)); }
void bld_usb_detect_prepare() { usb_detect_prepare(); }

// Settles address, run flag and mode from the arguments first, so a rejected command returns
// before the PHY is started. Returns 0 on success, -1 on bad arguments or a failed transfer.
int bld_cmd_usbdl(int argc, char** argv) {
  if (argc > 3) {
    uart_puts("Invalid parameter\r\n");
    return -1;
  }
  uint32_t addr = USBDL_FREE_START, mode = USBDL_MODE_LOOP;
  int run = 0;
  // A bare "usbdl" is complete already: it keeps the defaults, and known being true keeps the
  // tests below from reading argv[1].
  bool known = argc == 1;
  for (const usbdl_word& w : WORDS) {
    if (argc < 2 || string_cmp(argv[1], w.word) != 0) continue;
    mode = w.mode;
    run = w.run;
    known = true;
  }
  // Only records the oscillator choice; a transfer needs another "usbdl" command.
  if (!known && string_cmp(argv[1], "ext") == 0) {
    uart_puts("Using external osc for USB\r\n");
    usbdl_set_ext_osc(true);
    return 0;
  }
  if (!known && string_cmp(argv[1], "test") == 0) {
    mode = USBDL_MODE_TEST_DL;
    // "test" alone, like "test download", keeps USBDL_MODE_TEST_DL.
    if (argc == 3 && string_cmp(argv[2], "pll") == 0) {
      mode = USBDL_MODE_TEST_PLL;
    } else if (argc == 3 && string_cmp(argv[2], "download") != 0) {
      uart_puts("Invalid test\r\n");
      return -1;
    }
    known = true;
  }
  if (!known) {
    // An address: only free memory above the boot loader itself.
    if (parse_number(argv[1], &addr) < 0 || addr < USBDL_FREE_START || addr > USBDL_ADDR_MAX) {
      uart_puts("Invalid hex address\r\n");
      return -1;
    }
    mode = USBDL_MODE_ADDR;
    // 0xc0200000 with "exec" or "1" gives run = 1; with another third word, or none, the program
    // is loaded but run stays 0.
    run = argc == 3 && (string_cmp(argv[2], "exec") == 0 || string_cmp(argv[2], "1") == 0);
  }
  uart_puts("Start transferring using USB...\r\n");
  usb_phy_start();
  const int32_t n = usb_download(addr, run, mode);
  // Zero bytes still counts as success.
  if (n < 0) {
    uart_puts("\r\ntransfer failed!\r\n");
    return -1;
  }
  uart_puts("\r\nSuccessfully transferred ");
  uart_putdec(static_cast<uint32_t>(n));
  uart_puts(" bytes.\r\n");
  return 0;
}

}  // namespace boot
