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

// The handlers of the compiled-in records, which live below the shell and cannot name them.
struct StaticHandler {
  const char* name;
  test_target_fn handler;
};
constexpr StaticHandler STATIC_HANDLERS[] = {
    {"help", t_help},
    {"iavinfo", iavinfo},
};

test_target_fn static_handler(const char* name) {
  for (const StaticHandler& s : STATIC_HANDLERS)
    if (std::strcmp(s.name, name) == 0) return s.handler;
  return nullptr;
}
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
    if (!fn) fn = static_handler(t->name);
    // A compiled-in target without a handler gives way to one a subsystem registered under its
    // name (the application's "app"); with none, it answers as an unknown one.
    if (!fn) continue;
    return fn(env, argc - 1, argv + 1);
  }
  qovsh_printf(env, "%s: test command not found!\n", argv[1]);
  return 0;
}
