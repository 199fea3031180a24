/*
 * Resumes suspended tasks by handing rsm_tsk and its own error texts to the shared task_cmd.
 */
#include "cmds.h"
#include "taskcmd.h"

namespace {
constexpr TaskErText TEXTS[] = {{E_ID, "%s: illegal ID!\n"},
                                {E_OBJ, "%s: object state error!\n"},
                                {E_NOEXS, "%s: does not exist!\n"}};
}

int cmd_resume(qovsh_env* env, int argc, char** argv) {
  return task_cmd(env, argc, argv, rsm_tsk, "resumed", TEXTS);
}
