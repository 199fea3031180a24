// Stand-in for what the boot loader reaches through later work: USB download, at power-on and
// from the prompt. It answers as a board without that feature would.
#include "boot/bld.h"
#include "boot/console.h"

namespace boot {

int bld_usb_connected() { return 0; }
void bld_usb_download_entry(uint32_t) {}
void bld_usb_detect_prepare() {}

// USB download mode.
int bld_cmd_usbdl(int, char**) {
  uart_puts("not supported on this board\r\n");
  return -1;
}

}  // namespace boot
