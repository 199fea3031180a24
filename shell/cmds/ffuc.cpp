/*
 * Shows or sets how the file API treats names, per task. The number of words picks the form: one
 * lists the tasks, two or three work without a task id, four name the task. Mode words are turned
 * into numbers before a setter is called, so a misspelt mode changes nothing and prints the usage.
 */
#include <cstring>

#include "cmds.h"
#include "ffuc.h"
#include "sysutil.h"

namespace {
// The words are the file API's mode numbers: 8-bit names, UTF-16 names, chosen per name.
constexpr const char* MODE_NAMES[3] = {"none", "always", "auto"};
// The index in the table doubles as the mode number; the build stops if the constants and the word
// order part ways.
static_assert(FFUC_NONE == 0 && FFUC_ALWAYS == 1 && FFUC_AUTO == 2);

// A number outside 0 to 2, such as a negative error code, prints as "?" instead of indexing past
// the table.
const char* mode_name(int mode) { return mode >= 0 && mode < 3 ? MODE_NAMES[mode] : "?"; }

int mode_of(const char* word) {
  for (int i = 0; i < 3; ++i)
    if (std::strcmp(word, MODE_NAMES[i]) == 0) return i;
  return -1;
}

int usage(qovsh_env* env, const char* cmd) {
  qovsh_printf(env,
               "Usage: %s get\n          set [mode]\n          set [task] [mode]\n"
               "  where mode is { none, always, auto }\n",
               cmd);
  return -1;
}
}  // namespace

int cmd_ffuc(qovsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    for (ID id = 1; id < TCB_NUM; ++id) {
      T_RTSK r{};
      // Ids that ref_tsk refuses are passed over, and so are tasks with state bit 0x10, which is
      // dormant in uITRON.
      if (ref_tsk(id, &r) != E_OK || (r.tskstat & 0x10)) continue;
      qovsh_printf(env, "%3d: %s\n", static_cast<int>(id), mode_name(ffuc_get_task(id)));
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "get") == 0) {
    ID tid = 0;
    if (get_tid(&tid) != E_OK) tid = -1;
    qovsh_printf(env, "%3d: %s\n", static_cast<int>(tid), mode_name(ffuc_get()));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "set") == 0) {
    const int mode = mode_of(argv[2]);
    if (mode < 0) return usage(env, argv[0]);
    return ffuc_set(mode);
  }
  if (argc == 4 && std::strcmp(argv[1], "set") == 0) {
    const int mode = mode_of(argv[3]);
    if (mode < 0) return usage(env, argv[0]);
    uint32_t tid = 0;
    str_to_u32(argv[2], &tid);
    return ffuc_set_task(static_cast<int>(tid), mode);
  }
  return usage(env, argv[0]);
}
