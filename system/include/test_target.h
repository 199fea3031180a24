// The targets of the shell's "t" test command: a chain of records, the compiled-in ones first,
// then the ones subsystems register at run time, the most recent first.
#pragma once
#include <cstdint>

struct qovsh_env;
using test_target_fn = int (*)(qovsh_env* env, int argc, char** argv);

inline constexpr uint32_t TEST_TARGET_MAGIC = 0x9385671a;

struct test_target {
  uint32_t magic;
  const char* name;
  test_target_fn handler;
  test_target* next;
};

// Links the compiled-in targets into a chain (the main task, unless test=disable).
void cmd_static_link();
// 0; -1 for a null name, -2 for a null handler, -3 when no memory is left (nothing is added).
int cmd_register(const char* name, test_target_fn handler);
// 0, or -1 when no registered target has both the name and the handler.
int cmd_unregister(const char* name, test_target_fn handler);
// Gives the compiled-in record of that name its handler, for a layer the shell cannot name; 0, or
// -1 when no compiled-in record has the name or the handler is null. The record answers only
// while the compiled-in records are linked.
int cmd_static_handler(const char* name, test_target_fn handler);
// The first compiled-in record, the head of the chain (never null).
test_target* cmd_list_head();
