// firmfl: firmware update from a file, its pre- and post-processing alone, and a firmware file
// generated from the flash partitions.
#include <cstring>

#include "cmds.h"
#include "fcmd.h"
#include "ff.h"
#include "firmfl.h"
#include "stgcmd.h"

namespace {

constexpr size_t FIRMFL_CWD = 128;

// The carriage return without a newline makes the next report overwrite this one. arg is the env
// that was handed over together with the callback.
void firmfl_progress(int percent, void* arg) {
  qovsh_printf(static_cast<qovsh_env*>(arg), "progress: %.2d%%\r", percent);
}

// Enters the job's directory as the operations' current directory: false (with its message)
// when it is too long for the path buffer or cannot be entered.
bool firmfl_enter(qovsh_env* env) {
  char cwd[FIRMFL_CWD];
  const size_t n = strnlen(env->cwd, sizeof env->cwd);
  // The copy below takes n + 1 bytes, so the test must come first; 127 characters is the longest
  // directory accepted.
  if (n >= sizeof cwd) {
    qovsh_printf(env, "cwd '%s' is too long!\n", env->cwd);
    return false;
  }
  std::memcpy(cwd, env->cwd, n + 1);
  // Only paths longer than a drive root lose their last backslash: "d:\" stays, "d:\fw\" becomes
  // "d:\fw".
  if (n > 3 && cwd[n - 1] == '\\') cwd[n - 1] = 0;
  if (ff_chdir(cwd) != 0) {
    qovsh_printf(env, "cwd '%s' is offline!\n", env->cwd);
    return false;
  }
  return true;
}

enum class Op { Prog, ProgOnly, Prepro, Postpro };

int firmfl_file(qovsh_env* env, int argc, char** argv, Op op) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return 0;
  }
  if (!firmfl_enter(env)) return FCMD_OFFLINE;
  // Puts an ANSI terminal in replace mode, so that progress reports overprint each other. Insert
  // mode is set again after the switch, whether the operation worked or not.
  qovsh_printf(env, "\033[4l");
  int r = -1;
  switch (op) {
    case Op::Prog: r = firmfl_prog(argv[1], firmfl_progress, env); break;
    case Op::ProgOnly: r = firmfl_prog_only(argv[1], firmfl_progress, env); break;
    case Op::Prepro: r = firmfl_prepro(argv[1]); break;
    case Op::Postpro: r = firmfl_postpro(argv[1]); break;
  }
  qovsh_printf(env, "\033[4h");
  // Any negative result becomes -1; zero and positive results both count as success.
  return r < 0 ? -1 : 0;
}

// The subcommand table holds plain functions with no room for an Op, so each wrapper binds one.
int ff_prog(qovsh_env* e, int c, char** v) { return firmfl_file(e, c, v, Op::Prog); }
int ff_prog_only(qovsh_env* e, int c, char** v) { return firmfl_file(e, c, v, Op::ProgOnly); }
int ff_prepro(qovsh_env* e, int c, char** v) { return firmfl_file(e, c, v, Op::Prepro); }
int ff_postpro(qovsh_env* e, int c, char** v) { return firmfl_file(e, c, v, Op::Postpro); }

int ff_gen(qovsh_env* env, int argc, char** argv) {
  const uint32_t count = argc >= 2 ? stgcmd_num(argv[1]) : 0;
  // argc counts the subcommand, the number, the partitions and the file, hence count + 3. The
  // example "gen 3 bld pri dsp file" has 6 words and 3 + 3 = 6. A count of 0 is refused because
  // argc must be at least 4.
  if (argc < 4 || uint64_t{count} + 3 != static_cast<uint64_t>(argc)) {
    qovsh_printf(env,
                 "Usage: %s [number of partition] [bst] [bld] [pri] [rmd] [rom] [dsp] "
                 "[filename]\r\n",
                 argv[0]);
    qovsh_printf(env, "Ex: %s 3 bld pri dsp d:\\qovboot_kernel_dsp.bin\r\n", argv[0]);
    return -1;
  }
  qovsh_printf(env, "\033[4l");
  // The partition names start at argv[2] and the file is the last word, which the count check
  // above guarantees.
  const int r = firmfl_gen(argv[argc - 1], static_cast<int>(count), argv + 2, firmfl_progress, env);
  qovsh_printf(env, "\033[4h");
  return r;
}

// The table is passed on without a length, so the null pair has to stay last and new entries go
// before it.
constexpr shell_subcmd FIRMFL_SUBCMDS[] = {{"prog", ff_prog},     {"prog_only", ff_prog_only},
                                           {"prepro", ff_prepro}, {"postpro", ff_postpro},
                                           {"gen", ff_gen},       {nullptr, nullptr}};

}  // namespace

int cmd_firmfl(qovsh_env* env, int argc, char** argv) {
  return stgcmd_dispatch(env, "valid targets for firmfl are:\n", FIRMFL_SUBCMDS, argc, argv);
}
