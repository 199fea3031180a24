/*
 * Moves or renames the files that a source pattern matches. The drives of both arguments are
 * compared first: different drives hand the whole job to ff_move_any, while a shared drive walks
 * the matches and moves each one with ff_move. A path without a drive takes the letter of the
 * current directory, which is why that directory is entered before the comparison.
 */
#include <cctype>
#include <cstring>

#include "cmds.h"
#include "fdest.h"

int cmd_mv(qovsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    qovsh_printf(env, "Usage: %s [from] [to]\n", argv[0]);
    return -1;
  }
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  const char* from = argv[1];
  const char* to = argv[2];
  const int src_drive = std::tolower(static_cast<unsigned char>(fcmd_absolute(from) ? from[0] : env->cwd[0]));
  const int dst_drive = std::tolower(static_cast<unsigned char>(fcmd_absolute(to) ? to[0] : env->cwd[0]));
  if (src_drive != dst_drive) {
    const int r = ff_move_any(from, to);
    if (r < 0) qovsh_printf(env, "%s: %s!\n", argv[0], qovsh_ferr_text());
    return r;
  }
  const bool wildcard = std::strchr(from, '*') != nullptr;
  bool any = false;
  const int rc = fcmd_walk(from, [&](const FcmdMatch& m) {
    // Entries with attribute bit 0x10 are passed over before any is set, so a pattern that matches
    // nothing else ends in the not-found message.
    if (fcmd_attr(*m.dta) & 0x10) return 0;
    any = true;
    char dest[FCMD_PATH];
    if (!fcmd_dest(to, wildcard, m.name, dest)) {
      qovsh_printf(env, "%s: %s!\n", argv[0], "Invalid argument");
      return -2;
    }
    if (ff_move(m.path, dest) != 0) {
      qovsh_printf(env, "%s: %s!\n", argv[0], qovsh_ferr_text());
      return -2;
    }
    return 0;
  });
  if (rc < 0) return rc;
  if (!any) {
    qovsh_printf(env, "%s: %s not found!\n", argv[0], from);
    return -3;
  }
  return 0;
}
