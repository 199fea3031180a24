#include "cmds.h"
#include "fcmd.h"

int cmd_rmdir(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [dir]\n", argv[0]);
    return -1;
  }
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  bool any = false;
  const int rc = fcmd_walk(argv[1], [&](const FcmdMatch& m) {
    if (!(fcmd_attr(*m.dta) & 0x10) || fcmd_is_dot(m.name)) return 0;
    any = true;
    if (ff_rmdir(m.path) != 0) {
      qovsh_printf(env, "%s: '%s' %s!\n", argv[0], m.path, qovsh_ferr_text());
      return -2;
    }
    return 0;
  });
  if (rc < 0) return rc;
  if (!any) {
    qovsh_printf(env, "%s: %s not found!\n", argv[0], argv[1]);
    return -3;
  }
  return 0;
}
