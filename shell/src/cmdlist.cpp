// The command list, the output and input calls of handlers and the texts of file errors.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../cmds/cmds.h"
#include "kernel.h"
#include "pf.h"
#include "qovsh_priv.h"
#include "system.h"
#include "uart.h"

namespace {

// The compiled-in commands in the list's order. Commands that come with later work keep their
// places as comments; until then the shell answers them as not found.
qovsh_cmd command_table[] = {
    {QOVSH_CMD_MAGIC, "bp", cmd_bp, nullptr},
    {QOVSH_CMD_MAGIC, "cardmgr", cmd_cardmgr, nullptr},
    {QOVSH_CMD_MAGIC, "cat", cmd_cat, nullptr},
    {QOVSH_CMD_MAGIC, "cd", cmd_cd, nullptr},
    {QOVSH_CMD_MAGIC, "chmod", cmd_chmod, nullptr},
    {QOVSH_CMD_MAGIC, "config", cmd_config, nullptr},
    {QOVSH_CMD_MAGIC, "cp", cmd_cp, nullptr},
    {QOVSH_CMD_MAGIC, "cpu", cmd_cpu, nullptr},
    {QOVSH_CMD_MAGIC, "date", cmd_date, nullptr},
    {QOVSH_CMD_MAGIC, "deletedir", cmd_deletedir, nullptr},
    {QOVSH_CMD_MAGIC, "dmesg", cmd_dmesg, nullptr},
    {QOVSH_CMD_MAGIC, "dramcfg", cmd_dramcfg, nullptr},
    {QOVSH_CMD_MAGIC, "drives", cmd_drives, nullptr},
    {QOVSH_CMD_MAGIC, "dsputil", cmd_dsputil, nullptr},
    {QOVSH_CMD_MAGIC, "echo", cmd_echo, nullptr},
    {QOVSH_CMD_MAGIC, "eeprom", cmd_eeprom, nullptr},
    {QOVSH_CMD_MAGIC, "eval", cmd_eval, nullptr},
    {QOVSH_CMD_MAGIC, "false", cmd_false, nullptr},
    {QOVSH_CMD_MAGIC, "ffuc", cmd_ffuc, nullptr},
    {QOVSH_CMD_MAGIC, "format", cmd_format, nullptr},
    {QOVSH_CMD_MAGIC, "help", cmd_help, nullptr},
    {QOVSH_CMD_MAGIC, "history", cmd_history, nullptr},
    {QOVSH_CMD_MAGIC, "ioerr", cmd_ioerr, nullptr},
    {QOVSH_CMD_MAGIC, "jobs", cmd_jobs, nullptr},
    {QOVSH_CMD_MAGIC, "kill", cmd_kill, nullptr},
    {QOVSH_CMD_MAGIC, "ls", cmd_ls, nullptr},
    {QOVSH_CMD_MAGIC, "md5", cmd_md5, nullptr},
    {QOVSH_CMD_MAGIC, "mesg", cmd_mesg, nullptr},
    {QOVSH_CMD_MAGIC, "mkboot", cmd_mkboot, nullptr},
    {QOVSH_CMD_MAGIC, "mkdir", cmd_mkdir, nullptr},
    // morph: with the boot programs' image hand-over
    {QOVSH_CMD_MAGIC, "mv", cmd_mv, nullptr},
    {QOVSH_CMD_MAGIC, "nanddb", cmd_nanddb, nullptr},
    {QOVSH_CMD_MAGIC, "nice", cmd_nice, nullptr},
    {QOVSH_CMD_MAGIC, "poweroff", cmd_poweroff, nullptr},
    {QOVSH_CMD_MAGIC, "pref", cmd_pref, nullptr},
    {QOVSH_CMD_MAGIC, "ps", cmd_ps, nullptr},
    {QOVSH_CMD_MAGIC, "pwd", cmd_pwd, nullptr},
    {QOVSH_CMD_MAGIC, "ramdisk", cmd_ramdisk, nullptr},
    {QOVSH_CMD_MAGIC, "readb", cmd_readb, nullptr},
    {QOVSH_CMD_MAGIC, "readl", cmd_readl, nullptr},
    {QOVSH_CMD_MAGIC, "readw", cmd_readw, nullptr},
    {QOVSH_CMD_MAGIC, "reboot", cmd_reboot, nullptr},
    {QOVSH_CMD_MAGIC, "reset", cmd_reset, nullptr},
    {QOVSH_CMD_MAGIC, "resume", cmd_resume, nullptr},
    {QOVSH_CMD_MAGIC, "rm", cmd_rm, nullptr},
    {QOVSH_CMD_MAGIC, "rmdir", cmd_rmdir, nullptr},
    {QOVSH_CMD_MAGIC, "savebin", cmd_savebin, nullptr},
    {QOVSH_CMD_MAGIC, "sleep", cmd_sleep, nullptr},
    {QOVSH_CMD_MAGIC, "suspend", cmd_suspend, nullptr},
    {QOVSH_CMD_MAGIC, "sysmon", cmd_sysmon, nullptr},
    {QOVSH_CMD_MAGIC, "t", cmd_t, nullptr},
    {QOVSH_CMD_MAGIC, "test", cmd_test, nullptr},
    {QOVSH_CMD_MAGIC, "time", cmd_time, nullptr},
    {QOVSH_CMD_MAGIC, "touch", cmd_touch, nullptr},
    {QOVSH_CMD_MAGIC, "trap", cmd_trap, nullptr},
    {QOVSH_CMD_MAGIC, "true", cmd_true, nullptr},
    {QOVSH_CMD_MAGIC, "vol", cmd_vol, nullptr},
    {QOVSH_CMD_MAGIC, "writeb", cmd_writeb, nullptr},
    {QOVSH_CMD_MAGIC, "writel", cmd_writel, nullptr},
    {QOVSH_CMD_MAGIC, "writew", cmd_writew, nullptr},
    {QOVSH_CMD_MAGIC, "yyinfo", cmd_yyinfo, nullptr},
    // usbclass: with the USB device stack
    {QOVSH_CMD_MAGIC, "ver", cmd_ver, nullptr},
    {QOVSH_CMD_MAGIC, "vin", cmd_vin, nullptr},
    {QOVSH_CMD_MAGIC, "sm", cmd_sm, nullptr},
    {QOVSH_CMD_MAGIC, "corefreq", cmd_corefreq, nullptr},
    {QOVSH_CMD_MAGIC, "dramfreq", cmd_dramfreq, nullptr},
    {QOVSH_CMD_MAGIC, "idspfreq", cmd_idspfreq, nullptr},
    {QOVSH_CMD_MAGIC, "dll", cmd_dll, nullptr},
    {QOVSH_CMD_MAGIC, "cleandir", cmd_cleandir, nullptr},
    {QOVSH_CMD_MAGIC, "volcfg", cmd_volcfg, nullptr},
    {QOVSH_CMD_MAGIC, "firmfl", cmd_firmfl, nullptr},
    {QOVSH_CMD_MAGIC, "nvd", cmd_nvd, nullptr},
    {QOVSH_CMD_MAGIC, "nftl", cmd_nftl, nullptr},
    {QOVSH_CMD_MAGIC, "romfs", cmd_romfs, nullptr},
    {0, nullptr, nullptr, nullptr},
};

// Walks start here and end at the table's closing record, whose magic is 0.
qovsh_cmd* const list_head = &command_table[0];

// Whether qovsh_init has linked the list in this boot. The table's links outlive a boot of the
// board in a host process, so walks follow them only once linked: before that the list is its
// first record.
bool linked;
FW_BSS(linked);

// Pairs a number that ff_errnum can give with the text shown for it.
struct PfErrorText {
  int number;
  const char* text;
};
// The numbers have gaps, so qovsh_pf_strerror searches the table instead of indexing it, and a
// number that is absent gets a fallback text.
constexpr PfErrorText PF_ERROR_TEXTS[] = {
    {-1, "system error(general error)"},
    {1, "Operation is not possible"},
    {2, "No such file or directory"},
    {5, "I/O Error(Driver Error)"},
    {8, "Not Executable by internal"},
    {9, "Bad file descriptor"},
    {12, "Not enough system memory"},
    {13, "Permission denied"},
    {16, "Can not use system resouces"},
    {17, "File already exists"},
    {21, "find directory when file req"},
    {22, "Invalid argument"},
    {23, "Too many open files(system)"},
    {24, "Too many open files(user)"},
    {27, "Over file size limit(4GB-1)"},
    {28, "Device out of space"},
    {46, "Can not lock the file"},
    {88, "Not implement function"},
    {90, "Directory is not empty"},
    {4096, "Driver Error"},
};

// Writes buf to a file, repeating for the rest: a ">" file stops at a write that takes fewer
// bytes than asked, a ">>" file only at one that fails or takes nothing.
int write_file(FF_FILE* f, const char* buf, int len, bool stop_short) {
  // Counts the bytes taken so far, which is also the result. If 60 of 100 bytes are taken,
  // stop_short ends with 60, while the other mode asks again for the remaining 40.
  int done = 0;
  while (done < len) {
    const uint32_t asked = static_cast<uint32_t>(len - done);
    const uint32_t n = ff_fwrite(buf + done, 1, asked, f);
    // A count above the request cannot be a real one, so it ends the loop like a failure and done
    // never passes len.
    if (n == 0 || n > asked) break;
    done += static_cast<int>(n);
    if (stop_short && n < asked) break;
  }
  return done;
}

// A byte into a pipe; a full pipe drops its oldest item so that the writer never waits.
void pipe_put(qovsh_pipe* p, uint8_t b);

}  // namespace

// Has to run before the list is walked past its first record. Running it again writes the same
// links.
void qovsh_init() {
  // The last command gets linked to the closing record and not to null, so a walker must test
  // magic as well as the pointer.
  for (qovsh_cmd* c = command_table; c->magic == QOVSH_CMD_MAGIC; ++c) c->next = c + 1;
  linked = true;
  shparse_reset();
}

const qovsh_cmd* qovsh_cmd_list() { return list_head; }

const qovsh_cmd* qovsh_cmd_next(const qovsh_cmd* c) { return linked ? c->next : nullptr; }

// Compares whole names, case included, and gives nullptr for a null or unknown name. run_command
// turns that into its "command not found" message.
qovsh_handler qovsh_cmd_lookup(const char* name) {
  if (!name) return nullptr;
  for (const qovsh_cmd* c = list_head; c && c->magic == QOVSH_CMD_MAGIC; c = qovsh_cmd_next(c))
    if (std::strcmp(c->name, name) == 0) return c->handler;
  return nullptr;
}

// Sends the data to each output the job has and returns the count of the last one used, or -1
// without a job record. The console serves as the output when there is no other, or when the last
// one took nothing.
int qovsh_write(qovsh_env* env, const void* data, int len) {
  if (!env) return -1;
  // A job that is being called off reports full success without writing, so its handler runs on
  // quietly to the point where it ends.
  if (qovsh_job_stopping(env)) return len;
  const char* buf = static_cast<const char*>(data);
  // Exactly one closing zero byte is dropped, so "ok" passed with its terminator as 3 bytes writes
  // 2. Binary data that ends in a zero byte loses that byte too.
  if (len > 0 && buf[len - 1] == 0) --len;
  if (len < 0) len = 0;
  int last = 0;
  bool ran = false;
  if (env->out_file) {
    last = write_file(env->out_file, buf, len, true);
    ran = true;
  }
  if (env->append_file) {
    last = write_file(env->append_file, buf, len, false);
    ran = true;
  }
  if (env->out_pipe) {
    // pipe_put does not wait, so the whole length counts as written even if older items were
    // pushed out.
    for (int i = 0; i < len; ++i) pipe_put(env->out_pipe, static_cast<uint8_t>(buf[i]));
    last = len;
    ran = true;
  }
  // Here last == 0 means that the file took nothing, for example because its first write failed;
  // the text then goes to the console if the job has that channel.
  if ((env->out_flags & QOVSH_CH_CONSOLE) && (!ran || last == 0) && env->putc) {
    for (int i = 0; i < len; ++i) {
      // A line feed alone would leave a terminal in the same column, so a carriage return goes
      // first. It is not counted in the result.
      if (buf[i] == '\n') env->putc(env->dev, '\r', 0);
      env->putc(env->dev, static_cast<uint8_t>(buf[i]), 0);
    }
    last = len;
  }
  return last;
}

// Formats into a buffer on the caller's stack, so a handler needs over 1 KB of free stack for the
// call. The result is that of qovsh_write, or -1 if the formatting fails.
int qovsh_printf(qovsh_env* env, const char* fmt, ...) {
  if (!env) return -1;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf returns the length the full text would have had. For 1500 characters n becomes 1023,
  // which is what the buffer really holds.
  if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
  // The terminator is passed along because qovsh_write removes one closing zero; with n alone, a
  // zero byte that ends the text itself would be lost.
  return qovsh_write(env, buf, n + 1);
}

// Acts on the console channel only; for files and pipes it does nothing and still returns 0.
int qovsh_flush(qovsh_env* env) {
  if (!env) return -1;
  if ((env->out_flags & QOVSH_CH_CONSOLE) && env->flush) env->flush(env->dev);
  return 0;
}

// Finds the job record of the calling task by its task id, or nullptr if the task does not belong
// to a job.
qovsh_env* qovsh_job_of_task() {
  ID tid = 0;
  if (get_tid(&tid) != E_OK) return nullptr;
  for (qovsh_env* e = qovsh_job_list(); e; e = e->next)
    if (e->tid == tid) return e;
  return nullptr;
}

// For code that is not handed a job record: it looks up the caller's own and prints there. Outside
// a job's task it prints nothing and returns -1.
int qovsh_task_printf(const char* fmt, ...) {
  qovsh_env* env = qovsh_job_of_task();
  if (!env) return -1;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
  return qovsh_write(env, buf, n + 1);
}

// Tries the file, then the pipe, and the console only if those gave nothing. The result is the
// number of bytes stored, which may be less than len, or a negative console error. The time limit
// applies to the console alone.
int qovsh_read(qovsh_env* env, void* data, int len, int tmo_ms) {
  if (!env) return -1;
  auto* buf = static_cast<uint8_t*>(data);
  int got = 0;
  if (env->in_file) {
    while (got < len) {
      const uint32_t n = ff_fread(buf + got, 1, static_cast<uint32_t>(len - got), env->in_file);
      // Zero means the end of the file or an error; a count above the request is treated the same
      // way, to keep got within len.
      if (n == 0 || n > static_cast<uint32_t>(len - got)) break;
      got += static_cast<int>(n);
    }
  }
  if (env->in_pipe) {
    for (int i = 0; i < len; ++i) {
      VP_INT item = 0;
      // Waits without a time limit for each item, so a reader asking for 10 bytes stays here until
      // all have come or the wait is broken off with an error.
      if (rcv_dtq(env->in_pipe->id, &item) != E_OK) break;
      buf[i] = static_cast<uint8_t>(item);
      got = i + 1;
    }
  }
  if ((env->in_flags & QOVSH_CH_CONSOLE) && got == 0 && env->getc) {
    for (int i = 0; i < len; ++i) {
      // Keys that the shell set aside while it waited for a foreground job come before new ones,
      // which keeps them in typing order.
      if (!qovsh_typeahead_take(env->getc, env->dev, buf + i)) {
        const int r = env->getc(env->dev, buf + i, tmo_ms);
        // The error replaces the count, even if earlier bytes are already in the buffer.
        if (r < 0) return r;
      }
      got = i + 1;
    }
  }
  return got;
}

// A limit of 0 makes qovsh_uart_getc wait until a byte arrives.
int qovsh_read_wait(qovsh_env* env, void* buf, int len) { return qovsh_read(env, buf, len, 0); }

// Reads a line for a handler, without the editing of qovsh_readline. It returns -1 for bad
// arguments and -2 when input or output is not purely the console.
int qovsh_gets(qovsh_env* env, char* buf, int size, int echo, char echo_char) {
  if (!env || !buf || size < 0) return -1;
  // The flags must equal the console bit exactly; a file or pipe bit beside it is refused too.
  if (env->in_flags != QOVSH_CH_CONSOLE || env->out_flags != QOVSH_CH_CONSOLE) return -2;
  // The parent's wait loop must not take the keys meanwhile.
  const bool hold = env->parent && env->parent->tid > 0;
  if (hold) sus_tsk(env->parent->tid);
  int n = 0;
  // One byte is kept for the terminator: a size of 4 takes at most 3 keys, and sizes 0 and 1 take
  // none.
  while (n < size - 1) {
    uint8_t c = 0;
    if (qovsh_read(env, &c, 1, 0) != 1) break;
    buf[n++] = static_cast<char>(c);
    if (echo) {
      // With an echo_char of 0 the typed key itself is shown; any other value is shown in place of
      // every key, the line end included.
      const char shown = echo_char ? echo_char : static_cast<char>(c);
      qovsh_write(env, &shown, 1);
      qovsh_flush(env);
    }
    if (c == '\n' || c == '\r') break;
  }
  if (size > 0) buf[n] = 0;
  // Every path after sus_tsk has to come through here, since a return in between would leave the
  // parent suspended.
  if (hold) rsm_tsk(env->parent->tid);
  int len = n;
  // The line end stays in the buffer but is not counted: "ab" and Enter store 3 characters and
  // return 2.
  if (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) --len;
  return len;
}

const char* qovsh_pf_strerror() {
  const int e = ff_errnum();
  for (const PfErrorText& t : PF_ERROR_TEXTS)
    if (t.number == e) return t.text;
  return "unkonwn rividu error";
}

const char* qovsh_ferr_text() {
  uint32_t kind = 0;
  int32_t code = 0;
  ff_get_error(&kind, &code);
  // The ROM file system is not in this build; its codes read as the file API's.
  if (kind == 2 || kind == 3) return ff_strerror(code);
  return qovsh_pf_strerror();
}

// Runs the handler whose name equals argv[1]. It returns -1 if no subcommand was given and -2 if
// none matches; a handler's own result is passed on unchanged, so the same values can come from
// there. The table ends at a record without a name or a handler.
int shell_subcmd_dispatch(qovsh_env* env, const shell_subcmd* table, int argc, char** argv) {
  if (argc < 2) return -1;
  // The handler gets the arguments moved up by one, so its argv[0] is its own name: "cmd sub x"
  // arrives as argc 2 with "sub" and "x".
  for (const shell_subcmd* r = table; r && r->name && r->handler; ++r)
    if (std::strcmp(r->name, argv[1]) == 0) return r->handler(env, argc - 1, argv + 1);
  return -2;
}

int qovsh_uart_getc(intptr_t, uint8_t* byte, int tmo_ms) {
  // A limit of zero or less selects the call without a time limit.
  const int c = tmo_ms <= 0 ? uart_getc_wait(0) : uart_getc(0, tmo_ms);
  // On a negative result the byte is left untouched.
  if (c < 0) return c;
  *byte = static_cast<uint8_t>(c);
  return 1;
}

int qovsh_uart_putc(intptr_t, uint8_t byte, int) {
  uart_putc(0, byte);
  return 1;
}

int qovsh_uart_flush(intptr_t) { return 0; }

namespace {
void pipe_put(qovsh_pipe* p, uint8_t b) {
  // The polling calls return at once instead of waiting, so a writer is not held up by a reader
  // that has stopped.
  if (psnd_dtq(p->id, b) == E_OK) return;
  VP_INT dropped = 0;
  // Taking one item out makes room for the new one: a full pipe holding a, b, c that is given d
  // then holds b, c, d.
  prcv_dtq(p->id, &dropped);
  psnd_dtq(p->id, b);
}
}  // namespace
