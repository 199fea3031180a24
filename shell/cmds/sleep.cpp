#include <cstdlib>

#include "cmds.h"

int cmd_sleep(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [sec]\n", argv[0]);
    return -1;
  }
  const long sec = std::strtol(argv[1], nullptr, 10);
  // Long sleeps are cut into pieces the kernel's relative time can hold.
  unsigned long ms = sec > 0 ? static_cast<unsigned long>(sec) * 1000ul : 0ul;
  while (ms > 0) {
    const RELTIM step = ms > 0x7fffffffu ? 0x7fffffffu : static_cast<RELTIM>(ms);
    dly_tsk(step);
    ms -= step;
  }
  return 0;
}
