/*
 * Points the file API at the job's working directory and supplies the path helpers and the removal
 * loop that file commands build on. The removal loop enters the directory first, so that a
 * relative pattern is resolved there, and then lets fcmd_walk feed it the matches. The first
 * failed removal ends the walk, leaving later matches in place.
 */
#include "fcmd.h"

bool fcmd_enter_cwd(qovsh_env* env) {
  char dir[sizeof env->cwd];
  std::memcpy(dir, env->cwd, sizeof dir);
  dir[sizeof dir - 1] = 0;
  const size_t n = std::strlen(dir);
  // A drive root such as "a:\" (three characters) keeps its backslash; "a:\dir\" is entered as
  // "a:\dir".
  if (n != 3 && n > 0 && dir[n - 1] == '\\') dir[n - 1] = 0;
  if (ff_chdir(dir) == 0) return true;
  qovsh_printf(env, "cwd '%s' is offline!\n", env->cwd);
  return false;
}

bool fcmd_join(const char* dir, const char* name, char* out) {
  const size_t a = std::strlen(dir), b = std::strlen(name);
  // The 1 is the terminator, so a joined path has at most 255 characters.
  if (a + b + 1 > FCMD_PATH) return false;
  std::memcpy(out, dir, a);
  std::memcpy(out + a, name, b + 1);
  return true;
}

size_t fcmd_dir_len(const char* path) {
  const char* last = std::strrchr(path, '\\');
  return last ? static_cast<size_t>(last - path) + 1 : 0;
}

bool fcmd_is_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int fcmd_remove_each(qovsh_env* env, int argc, char** argv, const char* what, bool dirs,
                     int (*remove)(const char*), const char* fail_fmt) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [%s]\n", argv[0], what);
    return -1;
  }
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  bool any = false;
  const int rc = fcmd_walk(argv[1], [&](const FcmdMatch& m) {
    const bool dir = (fcmd_attr(*m.dta) & 0x10) != 0;
    if (dir != dirs || (dir && fcmd_is_dot(m.name))) return 0;
    any = true;
    if (remove(m.path) != 0) {
      qovsh_printf(env, fail_fmt, argv[0], m.path, qovsh_ferr_text());
      return -2;
    }
    return 0;
  });
  if (rc < 0) return rc;
  // The walk also returns 0 when its matches were all of the other kind, so the flag decides, not
  // rc.
  if (!any) {
    qovsh_printf(env, "%s: %s not found!\n", argv[0], argv[1]);
    return -3;
  }
  return 0;
}
