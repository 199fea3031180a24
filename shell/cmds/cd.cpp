/*
 * Changes the shell's working directory. The file system must accept the new path before the text
 * is stored, so a failed change leaves the old one in place. Stored paths end in a backslash,
 * which the root test and later joins rely on.
 */
#include <cstring>

#include "cmds.h"
#include "fcmd.h"

namespace {
// Sets the job's and its parent's working directory, ending it with a '\'.
void set_cwd(qovsh_env* env, const char* text) {
  char t[sizeof env->cwd];
  std::strncpy(t, text, sizeof t - 1);
  t[sizeof t - 1] = 0;
  const size_t n = std::strlen(t);
  if (n == 0 || t[n - 1] != '\\') std::strcat(t, "\\");
  std::memcpy(env->cwd, t, sizeof t);
  // The parent holds its own copy, which would otherwise keep the old directory.
  if (env->parent) std::memcpy(env->parent->cwd, t, sizeof t);
}

// Removes a trailing "\.." (or "..") and the directory name before it.
void cut_dotdot(char* t) {
  size_t n = std::strlen(t);
  if (n >= 2) n -= 2;  // the ".."
  while (n > 0 && t[n - 1] == '\\') --n;
  while (n > 0 && t[n - 1] != '\\') --n;
  while (n > 3 && t[n - 1] == '\\') --n;
  // "A:\DIR\SUB\.." is cut to "A:\DIR", and "A:\DIR\.." to "A:\", as the last loop stops at three
  // characters.
  t[n] = 0;
}
}  // namespace

int cmd_cd(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [path]\n", argv[0]);
    return -1;
  }
  const char* path = argv[1];
  const size_t cwd_len = std::strlen(env->cwd);
  if (std::strcmp(path, ".") == 0) return 0;
  // Three characters is a bare root such as "A:\", which has no parent.
  if (std::strcmp(path, "..") == 0 && cwd_len == 3) return 0;
  if (fcmd_absolute(path)) {
    // The text must still take its closing '\'.
    if (std::strlen(path) + 2 > sizeof env->cwd || ff_chdir(path) != 0) {
      qovsh_printf(env, "%s: '%s': %s!\n", argv[0], path,
                   std::strlen(path) + 2 > sizeof env->cwd ? "Invalid argument"
                                                           : qovsh_ferr_text());
      return -2;
    }
    set_cwd(env, path);
    return 0;
  }
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  char joined[FCMD_PATH];
  if (!fcmd_join(env->cwd, path, joined) || std::strlen(joined) + 2 > sizeof env->cwd) {
    qovsh_printf(env, "%s '%s%s' %s\n", argv[0], env->cwd, path, "Invalid argument");
    return -2;
  }
  if (ff_chdir(joined) != 0) {
    qovsh_printf(env, "%s '%s' %s\n", argv[0], joined, qovsh_ferr_text());
    return -2;
  }
  if (std::strcmp(path, "..") == 0) cut_dotdot(joined);
  set_cwd(env, joined);
  return 0;
}
