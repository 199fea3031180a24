#include <strings.h>

#include "arch/cpu.h"
#include "cmds.h"

// Raises a processor exception on the job's own task, so that the exception handlers and their
// reports can be tried from the console.
int cmd_trap(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [res|pre|dat|und|swi|div0|fdiv0]\n", argv[0]);
    return -1;
  }
  struct word_action {
    const char* word;
    int vector;  // -1: accepted, raises nothing
  };
  static constexpr word_action actions[] = {
      {"res", ARCH_VEC_RESET}, {"pre", ARCH_VEC_PABT}, {"dat", ARCH_VEC_DABT},
      {"und", ARCH_VEC_UNDEF}, {"swi", ARCH_VEC_SWI},  {"div0", -1},
      {"fdiv0", -1},
  };
  for (const word_action& a : actions) {
    if (strcasecmp(argv[1], a.word) != 0) continue;
    if (a.vector >= 0) arch_raise(static_cast<arch_vector>(a.vector));
    return 0;
  }
  qovsh_printf(env, "Usage: %s [res|pre|dat|und|swi|div0|fdiv0]\n", argv[0]);
  return -2;
}
