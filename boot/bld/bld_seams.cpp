// Stand-ins for what the boot loader reaches through later work: the diagnostics and network
// boot, at power-on and from the prompt. Each answers as a board without that feature would.
#include "boot/bld.h"
#include "boot/console.h"

namespace boot {

void bld_net_setup() {}
void bld_net_stop() {}
int bld_netboot(const char*) { return -1; }

// Board and NAND diagnostics.
int bld_cmd_diag(int, char**) {
  uart_puts("not supported on this board\r\n");
  return -1;
}

// Network boot.
int bld_cmd_netboot(int, char**) {
  uart_puts("not supported on this board\r\n");
  return -1;
}

// Ping.
int bld_cmd_ping(int, char**) {
  uart_puts("not supported on this board\r\n");
  return -1;
}

}  // namespace boot
