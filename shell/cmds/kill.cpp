/*
 * Terminates tasks by giving the shared task_cmd the kernel call ter_tsk, the word for success and
 * a message for each of four error codes.
 */
#include "cmds.h"
#include "taskcmd.h"

namespace {
constexpr TaskErText TEXTS[] = {{E_ID, "%s: illegal ID!\n"},
                                {E_ILUSE, "%s: illegal use!\n"},
                                {E_OBJ, "%s: object state error!\n"},
                                {E_NOEXS, "%s: does not exist!\n"}};
}

int cmd_kill(qovsh_env* env, int argc, char** argv) {
  return task_cmd(env, argc, argv, ter_tsk, "killed", TEXTS);
}
