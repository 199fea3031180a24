/*
 * Runs task_cmd with sus_tsk as the kernel call and a table giving the message for each of five
 * kernel errors, and returns its result.
 */
#include "cmds.h"
#include "taskcmd.h"

namespace {
constexpr TaskErText TEXTS[] = {{E_ID, "%s: illegal ID!\n"},
                                {E_CTX, "%s: context error!\n"},
                                {E_OBJ, "%s: object state error!\n"},
                                {E_NOEXS, "%s: does not exist!\n"},
                                {E_QOVR, "%s: queue overflow!\n"}};
}

int cmd_suspend(qovsh_env* env, int argc, char** argv) {
  return task_cmd(env, argc, argv, sus_tsk, "suspended", TEXTS);
}
