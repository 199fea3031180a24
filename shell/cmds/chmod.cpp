/*
 * Changes file attributes from + and - flag words, gathering them into a set mask and a clear mask
 * before any file is touched, so a bad word changes nothing. With -d the masks go to ff_chmoddir
 * for a directory and a pattern; otherwise a walk rewrites the attributes of the matching files.
 */
#include <cctype>
#include <cstring>
#include <utility>

#include "cmds.h"
#include "fcmd.h"

namespace {
void usage(qovsh_env* env, const char* cmd) {
  qovsh_printf(env, "Usage1: %s [+-R|+-A|+-S|+-H] [file]\n", cmd);
  qovsh_printf(env, "Usage2: %s -d [+-R|+-A|+-S|+-H] [dir] [file]\n", cmd);
}

// Adds one flag word to the masks; false for a word that is not a flag.
bool take_flag(const char* w, uint32_t* set, uint32_t* clear) {
  if (std::strlen(w) != 2 || (w[0] != '+' && w[0] != '-')) return false;
  uint32_t bit = 0;
  switch (std::toupper(static_cast<unsigned char>(w[1]))) {
    case 'R': bit = 0x01; break;
    case 'H': bit = 0x02; break;
    case 'S': bit = 0x04; break;
    case 'A': bit = 0x20; break;
    default: return false;
  }
  if (w[0] == '+') *set |= bit;
  else *clear |= bit;
  return true;
}
}  // namespace

int cmd_chmod(qovsh_env* env, int argc, char** argv) {
  if (argc < 3 || argc > 8) {
    usage(env, argv[0]);
    return -1;
  }
  // Just the first two characters count, so any word that starts with -d selects the directory
  // form.
  const bool dir_form = std::strncmp(argv[1], "-d", 2) == 0;
  if (dir_form && argc < 5) {
    usage(env, argv[0]);
    return -1;
  }
  const int first = dir_form ? 2 : 1;
  const int end = dir_form ? argc - 2 : argc - 1;
  uint32_t set = 0, clear = 0;
  for (int i = first; i < end; ++i) {
    if (!take_flag(argv[i], &set, &clear)) {
      usage(env, argv[0]);
      return -2;
    }
  }
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  if (dir_form) {
    const char* dir = argv[argc - 2];
    const char* pattern = argv[argc - 1];
    // Setting and clearing are separate calls, set first; an empty mask is skipped, and a failed
    // set leaves the clear undone.
    for (const auto& [bits, op] : {std::pair{set, 0x2000u}, std::pair{clear, 0x4000u}}) {
      if (!bits) continue;
      uint32_t count = 0;
      const int r = ff_chmoddir(dir, pattern, 0x2007F, bits + op, &count);
      if (r != 0) {
        qovsh_printf(env, "number of change: %d\n", static_cast<int>(count));
        qovsh_printf(env, "do_chmoddir fail!\n");
        return r;
      }
    }
    return 0;
  }
  // With -R +H an attribute of 0x21 becomes 0x21 & 0xFE | 0x02 = 0x22; a flag both cleared and set
  // ends up set.
  const uint32_t and_mask = 0xFF & ~clear;
  const int rc = fcmd_walk(argv[argc - 1], [&](const FcmdMatch& m) {
    if ((fcmd_attr(*m.dta) & 0x10) || fcmd_is_dot(m.name)) return 0;
    FF_STAT st{};
    if (ff_fstat(m.path, &st) != 0) {
      qovsh_printf(env, "%s: '%s' %s!\n", argv[0], m.path, qovsh_ferr_text());
      return -3;
    }
    if (ff_attrib(m.path, ((st.attr & and_mask) | set) & 0xFF) != 0) {
      qovsh_printf(env, "%s: '%s' %s!\n", argv[0], m.path, qovsh_ferr_text());
      return -4;
    }
    return 0;
  });
  return rc < 0 ? rc : 0;
}
