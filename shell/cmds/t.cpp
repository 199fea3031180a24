#include <cstring>

#include "cmds.h"
#include "test_target.h"

namespace {
// The "help" target's handler: the compiled-in record lives below the shell and cannot name it.
int t_help(qovsh_env* env, int, char**) {
  qovsh_printf(env, "The 't' command is a collection of unit tests.\n");
  return 0;
}

bool valid(const test_target* t) { return t && t->magic == TEST_TARGET_MAGIC; }
}  // namespace

int cmd_t(qovsh_env* env, int argc, char** argv) {
  test_target* head = cmd_list_head();
  // A head without a successor is an empty chain (the compiled-in records were not linked).
  const test_target* first = head && head->next ? head : nullptr;
  if (argc < 2) {
    qovsh_printf(env, "supported test commands:\n");
    for (const test_target* t = first; valid(t); t = t->next) qovsh_printf(env, "\t%s\n", t->name);
    return 0;
  }
  for (const test_target* t = first; valid(t); t = t->next) {
    if (!t->name || std::strcmp(t->name, argv[1]) != 0) continue;
    test_target_fn fn = t->handler;
    if (!fn && std::strcmp(t->name, "help") == 0) fn = t_help;
    // Targets whose handlers come with later subsystems answer as unknown ones.
    if (!fn) break;
    return fn(env, argc - 1, argv + 1);
  }
  qovsh_printf(env, "%s: test command not found!\n", argv[1]);
  return 0;
}
