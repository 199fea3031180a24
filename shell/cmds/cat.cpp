/*
 * Prints each file matching a pattern to the shell, walking the matches from the job's working
 * directory. Directories are skipped, and a pattern that matches only directories counts as not
 * found.
 */
#include "cmds.h"
#include "fcmd.h"

int cmd_cat(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return -1;
  }
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  bool any = false;
  const int rc = fcmd_walk(argv[1], [&](const FcmdMatch& m) {
    if (fcmd_attr(*m.dta) & 0x10) return 0;
    any = true;
    FF_FILE* f = ff_fopen(m.path, "r");
    if (!f) {
      qovsh_printf(env, "%s: '%s' %s!\n", argv[0], m.path, qovsh_ferr_text());
      return -2;
    }
    char buf[255];
    for (;;) {
      const uint32_t n = ff_fread(buf, 1, sizeof buf, f);
      // A count above the buffer size is taken as a read error, and ends the file like a zero
      // count.
      if (n == 0 || n > sizeof buf) break;
      qovsh_write(env, buf, static_cast<int>(n));
    }
    ff_fclose(f);
    return 0;
  });
  if (rc < 0) return rc;
  if (!any) {
    qovsh_printf(env, "%s: %s not found!\n", argv[0], argv[1]);
    return -3;
  }
  return 0;
}
