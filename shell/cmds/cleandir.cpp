// cleandir: removes the files of a directory that a pattern matches.
#include "cmds.h"
#include "ff.h"

int cmd_cleandir(qovsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    qovsh_printf(env, "Usage: %s [path] [pattern]\n", argv[0]);
    return -1;
  }
  // Plain files, archived or not; folders, hidden and system files stay.
  uint32_t count = 0;
  return ff_remove_pattern(argv[1], argv[2], 0x00020020, &count);
}
