// Stand-ins for what the boot loader reaches through later work: the prompt's commands (the
// command shell and its settings) and network boot. Each answers as a board
// without that feature would.
#include "boot/bld.h"
#include "boot/console.h"

namespace boot {

void bld_cmd_link() {}

void bld_cmd_dispatch(char* line) {
  char* w = line;
  while (*w == ' ' || *w == '\t') ++w;
  if (!*w) return;
  char* e = w;
  while (*e && *e != ' ' && *e != '\t') ++e;
  *e = 0;
  uart_puts("'");
  uart_puts(w);
  uart_puts("' is not a recognized command! ");
  uart_puts("Type 'help' for help...\r\n");
}

void bld_net_setup() {}
void bld_net_stop() {}
int bld_netboot(const char*) { return -1; }

}  // namespace boot
