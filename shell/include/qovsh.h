// The console shell qovsh: command records and the command list, the job environment record
// every handler receives, the output and input calls of handlers, jobs, scripts and the console.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ff.h"
#include "kernel.h"
#include "shparse.h"

struct qovsh_env;
struct qovsh_pipe;
struct qovsh_history_ring;
struct qovsh_tree_ref;

using qovsh_handler = int (*)(qovsh_env* env, int argc, char** argv);
using qovsh_getc_fn = int (*)(intptr_t dev, uint8_t* byte, int tmo_ms);
using qovsh_putc_fn = int (*)(intptr_t dev, uint8_t byte, int unused);
using qovsh_flush_fn = int (*)(intptr_t dev);

inline constexpr uint32_t QOVSH_CMD_MAGIC = 0x2315679f;
inline constexpr int QOVSH_INTERRUPTED = static_cast<int>(0xfac6804fu);
inline constexpr size_t QOVSH_STACK = 0x8000;
inline constexpr PRI QOVSH_JOB_PRI = 120;

// Channel bits of in_flags and out_flags.
inline constexpr uint32_t QOVSH_CH_CONSOLE = 1u << 0;
inline constexpr uint32_t QOVSH_CH_PIPE = 1u << 4;
inline constexpr uint32_t QOVSH_CH_FILE = 1u << 8;
inline constexpr uint32_t QOVSH_CH_PARENT_FILE = 1u << 9;

struct qovsh_cmd {
  uint32_t magic;
  const char* name;
  qovsh_handler handler;
  qovsh_cmd* next;
};

struct shell_subcmd {
  const char* name;
  qovsh_handler handler;
};

struct qovsh_env {
  // The job task's stack as the chip accounts it; the host thread has a stack of its own.
  uint8_t stack[QOVSH_STACK];
  ID tid;
  uint8_t name_mode;
  qovsh_env* parent;
  qovsh_env* next;
  qovsh_parse_node* node;
  qovsh_parse_node* subtree;
  char args[SHPARSE_WORDS][SHPARSE_WORD_LEN];
  int32_t argc;
  char* argv[SHPARSE_WORDS];
  int32_t background;
  qovsh_history_ring* history;
  int32_t status;
  char cwd[256];
  intptr_t dev;
  uint32_t in_flags;
  qovsh_getc_fn getc;
  FF_FILE* in_file;
  qovsh_pipe* in_pipe;
  uint32_t out_flags;
  qovsh_putc_fn putc;
  qovsh_flush_fn flush;
  FF_FILE* out_file;
  FF_FILE* append_file;
  qovsh_pipe* out_pipe;
  // The parse tree this job's node (or the tree it runs) belongs to, counted so that the tree
  // lives until the last job made from it is released.
  qovsh_tree_ref* tree;
  // The pipe this job made (released with it), and the output pipe of the group or pipeline
  // around it, which its commands write into when they have no pipe of their own.
  qovsh_pipe* own_pipe;
  qovsh_pipe* up_pipe;
};

struct qovsh_stats_t {
  uint32_t env_mallocs, env_frees;
  uint32_t pipe_mallocs, pipe_frees;
  uint32_t file_opens, file_closes;
};
extern qovsh_stats_t qovsh_stats;

// ---- command list, output and input (Part of the command records) ----
void qovsh_init();
qovsh_handler qovsh_cmd_lookup(const char* name);
// The list head (for walks such as "help").
const qovsh_cmd* qovsh_cmd_list();
const qovsh_cmd* qovsh_cmd_next(const qovsh_cmd* c);
int qovsh_printf(qovsh_env* env, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int qovsh_write(qovsh_env* env, const void* buf, int len);
int qovsh_flush(qovsh_env* env);
int qovsh_task_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
qovsh_env* qovsh_job_of_task();
int qovsh_read(qovsh_env* env, void* buf, int len, int tmo_ms);
int qovsh_read_wait(qovsh_env* env, void* buf, int len);
int qovsh_gets(qovsh_env* env, char* buf, int size, int echo, char echo_char);
const char* qovsh_ferr_text();
const char* qovsh_pf_strerror();
// A command with sub-commands: dispatches argv[1] over the table (rows end at a null name or
// handler); -2 when no row matches, -1 with fewer than two words. The caller prints its texts.
int shell_subcmd_dispatch(qovsh_env* env, const shell_subcmd* table, int argc, char** argv);

// ---- jobs ----
qovsh_env* qovsh_exec(qovsh_env* parent, qovsh_parse_node* node);
int qovsh_run_tree(qovsh_env* env, qovsh_parse_node* node);
int qovsh_wait_job(qovsh_env* env, qovsh_env* job);
void qovsh_job_free(qovsh_env* job);
// Ends a job's task, waiting first for any request of it that the file server is serving (the
// answer is written into the requester's frame); returns once the task is dormant.
void qovsh_job_terminate(qovsh_env* job);
int qovsh_job_done(qovsh_env* env);
int qovsh_kill_after(qovsh_env* env);
void qovsh_job_kill(qovsh_env* job);
void qovsh_exec_script(int n);
// Registers the driver test list's targets of the "t" command ("idc", "stepper_motor").
void t_drv_register();
// Registers the storage targets of the "t" command ("flash", "flash_op", "sd").
void t_stg_register();
qovsh_env* qovsh_start_console(intptr_t dev, qovsh_getc_fn getc, qovsh_putc_fn putc,
                               qovsh_flush_fn flush);
// The head of the job list (the console's record once it runs).
qovsh_env* qovsh_job_list();

// ---- console ----
inline constexpr int QOVSH_HISTORY_LINES = 256;
inline constexpr int QOVSH_LINE = 256;

struct qovsh_history_ring {
  char lines[QOVSH_HISTORY_LINES][QOVSH_LINE];
  int32_t enabled;
  int32_t oldest;
  int32_t next;
  int32_t browse;
};
static_assert(sizeof(qovsh_history_ring) == 65552);

[[noreturn]] void qovsh_console(qovsh_env* env);
int qovsh_readline(qovsh_env* env, char* buf, int size, int echo);
int qovsh_history(qovsh_env* env);

// The user-interface start of the main task: the shell's command list and the keys' button task.
void ui_init();
