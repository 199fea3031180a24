// What kill, suspend and resume share: the task id word and the texts of the kernel's errors.
#pragma once
#include <cstdlib>

#include "qovsh.h"

struct TaskErText {
  ER er;
  const char* text;  // null: returned without a message
};

// Runs op on the id word and prints the outcome; returns the kernel's code.
template <size_t N>
int task_cmd(qovsh_env* env, int argc, char** argv, ER (*op)(ID), const char* done,
             const TaskErText (&texts)[N]) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [tid]\n", argv[0]);
    return -1;
  }
  const auto tid = static_cast<ID>(static_cast<int16_t>(std::strtol(argv[1], nullptr, 10)));
  // Id 0 names the caller itself to the kernel: the command's own job would end or stop for
  // good, so only real task ids are passed on.
  const ER er = tid < 1 ? E_ID : op(tid);
  if (er == E_OK) {
    qovsh_printf(env, "%s: %d %s\n", argv[0], static_cast<int>(tid), done);
    return 0;
  }
  for (const TaskErText& t : texts)
    if (t.er == er && t.text) qovsh_printf(env, t.text, argv[0]);
  return er;
}
