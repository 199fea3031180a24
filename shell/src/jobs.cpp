// Jobs: a record and a task per command, redirections and pipes, lists, groups, if/while/until,
// Ctrl-C, background jobs and their reports, scripts and the start of the shell.
#include <cstdio>
#include <cstring>

#include "ffuc.h"
#include "pf.h"
#include "printk.h"
#include "qovsh_priv.h"
#include "sysmem.h"
#include "system.h"

qovsh_stats_t qovsh_stats;
FW_BSS(qovsh_stats);

namespace {

constexpr uint8_t CTRL_C = 3;

// What the shell keeps beside a job record: the job whose task made it. Indexed by task id.
struct JobSide {
  qovsh_env* starter;
  bool stopping;  // called off: it ends at its next request to the file server, silently
};

// Keys typed on a console while its shell waits for a foreground job: the shell reads them to
// see Ctrl-C and keeps the others, in order, for the console's next reader.
struct TypeAhead {
  qovsh_getc_fn getc;
  intptr_t dev;
  uint16_t head, tail;  // taken from head, put at tail (free-running)
  uint8_t bytes[256];
};

struct Shell {
  qovsh_env* job_list;
  JobSide side[TCB_NUM + 1];
  TypeAhead typeahead[2];
};
Shell S;
FW_BSS(S);

class CpuLock {
 public:
  CpuLock() { loc_cpu(); }
  ~CpuLock() { unl_cpu(); }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;
};

bool is_null_device(const char* name) {
  return std::strcmp(name, "/dev/null") == 0 || std::strcmp(name, "\\dev\\null") == 0;
}

void close_file(FF_FILE*& f) {
  if (!f) return;
  ff_fclose(f);
  f = nullptr;
  ++qovsh_stats.file_closes;
}

bool dormant(const qovsh_env* job) {
  T_RTSK r{};
  return ref_tsk(job->tid, &r) != E_OK || r.tskstat == TTS_DMT;
}

// Terminates a job's task unless it stands inside a request to the file server, whose answer is
// written into the requester's frame, or runs between two: then its work is called off at the
// file server, so that its next request fails and the job ends at that boundary with its files
// closed. True once the task is dormant.
bool try_terminate(qovsh_env* job) {
  T_RTSK r{};
  if (ref_tsk(job->tid, &r) != E_OK || r.tskstat == TTS_DMT) return true;
  const bool waiting = (r.tskstat & TTS_WAI) != 0;
  const bool suspended_only = r.tskstat == TTS_SUS;
  if ((waiting && !(r.tskwait & TTW_SLP)) || suspended_only) {
    ter_tsk(job->tid);
    return true;
  }
  pf_request_cancel(job->tid, 1);
  if (job->tid >= 1 && job->tid <= TCB_NUM) S.side[job->tid].stopping = true;
  return false;
}

TypeAhead* typeahead_of(qovsh_getc_fn getc, intptr_t dev, bool make) {
  TypeAhead* free_one = nullptr;
  for (TypeAhead& t : S.typeahead) {
    if (t.getc == getc && t.dev == dev) return &t;
    if (!t.getc && !free_one) free_one = &t;
  }
  if (!make || !free_one) return nullptr;
  free_one->getc = getc;
  free_one->dev = dev;
  free_one->head = free_one->tail = 0;
  return free_one;
}

void typeahead_put(qovsh_getc_fn getc, intptr_t dev, uint8_t b) {
  CpuLock lock;
  TypeAhead* t = typeahead_of(getc, dev, true);
  if (!t || static_cast<uint16_t>(t->tail - t->head) >= sizeof t->bytes) return;
  t->bytes[t->tail++ % sizeof t->bytes] = b;
}

// Terminates and releases the jobs that `job` started (and, with them, theirs).
void free_started(qovsh_env* job) {
  for (;;) {
    qovsh_env* victim = nullptr;
    for (qovsh_env* j = S.job_list; j; j = j->next)
      if (j != job && qovsh_job_starter(j) == job) {
        victim = j;
        break;
      }
    if (!victim) return;
    qovsh_job_terminate(victim);
    qovsh_job_free(victim);
  }
}

void append_job(qovsh_env* job) {
  CpuLock lock;
  if (!S.job_list) {
    S.job_list = job;
    return;
  }
  qovsh_env* j = S.job_list;
  while (j->next) j = j->next;
  j->next = job;
}

void unlink_job(qovsh_env* job) {
  CpuLock lock;
  for (qovsh_env** p = &S.job_list; *p; p = &(*p)->next)
    if (*p == job) {
      *p = job->next;
      job->next = nullptr;
      return;
    }
}

bool is_script_name(const char* w) {
  const size_t n = std::strlen(w);
  return n > 4 && std::strcmp(w + n - 4, ".ash") == 0;
}

int run_command(qovsh_env* env) {
  const qovsh_handler h = qovsh_cmd_lookup(env->argv[0]);
  if (!h) {
    qovsh_printf(env, "-qovsh: %s: command not found!\n", env->argv[0]);
    return -1;
  }
  return h(env, env->argc, env->argv);
}

int run_script(qovsh_env* env) {
  char dir[256];
  std::memcpy(dir, env->cwd, sizeof dir);
  dir[sizeof dir - 1] = 0;
  const size_t n = std::strlen(dir);
  if (n > 0 && dir[n - 1] == '\\') dir[n - 1] = 0;
  if (ff_chdir(dir) < 0) return -1;
  qovsh_parse_node* tree = shparse_file(env->argv[0]);
  if (!tree) tree = shparse_romfs_file(env->argv[0]);
  if (!tree) return run_command(env);
  qovsh_tree_ref* ref = qovsh_tree_hold(tree);
  if (!ref) {
    shparse_free(tree);
    qovsh_printf(env, "out of memory!\n");
    return -1;
  }
  qovsh_tree_ref* own = env->tree;
  env->tree = ref;
  const int st = qovsh_run_tree(env, tree);
  env->tree = own;
  qovsh_tree_release(ref);
  return st;
}

// A pipeline from its first element: every element's job is made and started in turn (each
// the parent of the next, whose input is its pipe), then the foreground ones are waited for
// from the last to the first.
int run_pipeline(qovsh_env* env, qovsh_parse_node* node) {
  qovsh_env* jobs[64];
  int count = 0;
  int status = 0;
  bool failed = false;
  qovsh_env* parent = env;
  for (qovsh_parse_node* e = node; e && count < 64; e = e->pipe_next) {
    if (e->type != SHNODE_CMD) {
      // A compound inside a pipeline runs alone, in this task.
      status = qovsh_run_tree(env, e);
      failed = true;
      break;
    }
    qovsh_env* j = qovsh_exec(parent, e);
    if (!j) {
      // The elements already started run to their end; the pipeline's status is the failure.
      status = -1;
      failed = true;
      break;
    }
    S.side[j->tid].starter = env;
    act_tsk(j->tid);
    jobs[count++] = j;
    parent = j;
  }
  bool interrupted = false;
  for (int i = count - 1; i >= 0; --i) {
    qovsh_env* j = jobs[i];
    if (j->node && j->node->background) continue;
    if (interrupted) {
      qovsh_job_terminate(j);
    } else {
      const int st = qovsh_wait_job(env, j);
      if ((i == count - 1 && !failed) || st == QOVSH_INTERRUPTED) status = st;
      if (st == QOVSH_INTERRUPTED) interrupted = true;
    }
    qovsh_job_free(j);
  }
  return status;
}

}  // namespace

qovsh_env* qovsh_job_list() { return S.job_list; }

bool qovsh_typeahead_take(qovsh_getc_fn getc, intptr_t dev, uint8_t* b) {
  // Only a shell that waited on a job keeps keys: a console nobody waited on reads without
  // taking the CPU lock (its readers need not even run as tasks).
  if (!S.typeahead[0].getc && !S.typeahead[1].getc) return false;
  CpuLock lock;
  TypeAhead* t = typeahead_of(getc, dev, false);
  if (!t || t->head == t->tail) return false;
  *b = t->bytes[t->head++ % sizeof t->bytes];
  return true;
}

void qovsh_job_terminate(qovsh_env* job) {
  while (!try_terminate(job)) dly_tsk(1);
}

bool qovsh_job_stopping(const qovsh_env* job) {
  return job && job->tid >= 1 && job->tid <= TCB_NUM && S.side[job->tid].stopping;
}

qovsh_env* qovsh_job_starter(const qovsh_env* job) {
  if (!job || job->tid < 1 || job->tid > TCB_NUM) return nullptr;
  return S.side[job->tid].starter;
}

qovsh_tree_ref* qovsh_tree_hold(qovsh_parse_node* root) {
  auto* ref = static_cast<qovsh_tree_ref*>(qovsh_alloc(sizeof(qovsh_tree_ref)));
  if (!ref) return nullptr;
  ref->root = root;
  ref->refs = 1;
  return ref;
}

void qovsh_tree_release(qovsh_tree_ref* ref) {
  if (!ref) return;
  bool last;
  {
    CpuLock lock;
    last = --ref->refs == 0;
  }
  if (!last) return;
  shparse_free(ref->root);
  qovsh_free(ref);
}

void qovsh_job_words(const qovsh_env* job, char out[64]) {
  out[0] = 0;
  if (job->argc == 0) {
    std::strcpy(out, "qovsh");
    return;
  }
  size_t n = 0;
  for (int i = 0; i < job->argc && n < 63; ++i)
    n += static_cast<size_t>(std::snprintf(out + n, 64 - n, "%s ", job->argv[i]));
  out[63] = 0;
}

qovsh_env* qovsh_exec(qovsh_env* parent, qovsh_parse_node* node) {
  FF_FILE* files[3] = {};
  bool null_dev = false;
  if (node) {
    const char* names[3] = {node->redir_in, node->redir_out, node->redir_append};
    static constexpr const char* MODES[3] = {"r", "w", "a"};
    for (int i = 0; i < 3; ++i) {
      if (!names[i][0]) continue;
      if (is_null_device(names[i])) {
        null_dev = true;
        break;
      }
      files[i] = ff_fopen(names[i], MODES[i]);
      if (!files[i]) {
        qovsh_printf(parent, "cannot open '%s'!\n", names[i]);
        for (FF_FILE*& f : files) close_file(f);
        return nullptr;
      }
      ++qovsh_stats.file_opens;
    }
  }
  qovsh_pipe* pipe = nullptr;
  if (node && node->pipe_next) {
    pipe = static_cast<qovsh_pipe*>(qovsh_alloc(sizeof(qovsh_pipe)));
    if (pipe) {
      ++qovsh_stats.pipe_mallocs;
      const T_CDTQ c{TA_TFIFO, QOVSH_PIPE_ITEMS, pipe->items};
      const ER_ID id = acre_dtq(&c);
      if (id > 0) {
        pipe->id = id;
      } else {
        qovsh_free(pipe);
        ++qovsh_stats.pipe_frees;
        pipe = nullptr;
      }
    }
    if (!pipe) {
      qovsh_printf(parent, "cannot create pipe!\n");
      for (FF_FILE*& f : files) close_file(f);
      return nullptr;
    }
  }
  auto drop_pipe = [&] {
    if (!pipe) return;
    del_dtq(pipe->id);
    qovsh_free(pipe);
    ++qovsh_stats.pipe_frees;
  };
  void* blk = qovsh_alloc(sizeof(qovsh_env));
  if (!blk) {
    qovsh_printf(parent, "out of memory!\n");
    for (FF_FILE*& f : files) close_file(f);
    drop_pipe();
    return nullptr;
  }
  ++qovsh_stats.env_mallocs;
  auto* job = static_cast<qovsh_env*>(blk);
  if (parent) std::memcpy(static_cast<void*>(job), parent, sizeof *job);
  else std::memset(static_cast<void*>(job), 0, sizeof *job);
  job->tid = 0;
  job->next = nullptr;
  job->parent = parent;
  job->node = node;
  job->subtree = node ? node->group : nullptr;
  for (int i = 0; i < SHPARSE_WORDS; ++i) job->argv[i] = job->args[i];
  std::memset(job->args, 0, sizeof job->args);
  job->argc = 0;
  if (node && node->type == SHNODE_CMD) {
    job->argc = node->argc;
    std::memcpy(job->args, node->args, sizeof job->args);
  }
  if (!parent) std::strcpy(job->cwd, "a:\\");
  job->status = 0;
  job->background = node ? node->background : 0;
  job->in_flags = job->out_flags = 0;
  job->in_file = job->out_file = job->append_file = nullptr;
  job->in_pipe = job->out_pipe = nullptr;
  // A job made by its parent's own task is a command of the parent's group or script; one made
  // by another task is the next element of the parent's pipeline.
  ID self = 0;
  get_tid(&self);
  const bool successor = parent && parent->tid != self;
  job->own_pipe = pipe;
  // A group's redirection files take its output before its pipe does.
  job->up_pipe = !parent                                                         ? nullptr
                 : successor                                                     ? parent->up_pipe
                 : parent->out_flags & (QOVSH_CH_FILE | QOVSH_CH_PARENT_FILE) ? nullptr
                                                                                 : parent->out_pipe;
  job->in_file = files[0];
  if (files[0]) job->in_flags |= QOVSH_CH_FILE;
  job->out_file = files[1];
  job->append_file = files[2];
  const bool own_output = files[1] || files[2];
  if (own_output) job->out_flags |= QOVSH_CH_FILE;
  job->out_pipe = pipe ? pipe : own_output || null_dev ? nullptr : job->up_pipe;
  if (job->out_pipe) job->out_flags |= QOVSH_CH_PIPE;
  if (successor && parent->own_pipe) job->in_pipe = parent->own_pipe;
  else if (parent && !successor && !files[0] && !null_dev) job->in_pipe = parent->in_pipe;
  if (job->in_pipe) job->in_flags |= QOVSH_CH_PIPE;
  if (!parent) {
    job->in_flags |= QOVSH_CH_CONSOLE;
    job->out_flags |= QOVSH_CH_CONSOLE;
    job->getc = qovsh_uart_getc;
    job->putc = qovsh_uart_putc;
    job->flush = qovsh_uart_flush;
    job->dev = 0;
  } else {
    // The next element of a pipeline reads its pipe, and takes only the files its parent took
    // over from the group around them.
    const uint32_t in_from = successor ? 0u : QOVSH_CH_FILE | QOVSH_CH_PARENT_FILE;
    const uint32_t out_from = successor ? QOVSH_CH_PARENT_FILE : QOVSH_CH_FILE | QOVSH_CH_PARENT_FILE;
    if (!job->in_file && (parent->in_flags & in_from)) {
      job->in_file = parent->in_file;
      job->in_flags |= QOVSH_CH_PARENT_FILE;
    } else if ((parent->in_flags & QOVSH_CH_CONSOLE) && !null_dev) {
      job->in_flags |= QOVSH_CH_CONSOLE;
    }
    if (!own_output && !job->out_pipe && (parent->out_flags & out_from)) {
      job->out_file = parent->out_file;
      job->append_file = parent->append_file;
      job->out_flags |= QOVSH_CH_PARENT_FILE;
    } else if ((parent->out_flags & QOVSH_CH_CONSOLE) && !null_dev) {
      job->out_flags |= QOVSH_CH_CONSOLE;
    }
  }
  const T_CTSK ctsk{TA_HLNG, reinterpret_cast<VP_INT>(job), qovsh_job_task, QOVSH_JOB_PRI,
                    QOVSH_STACK, job->stack};
  const ER_ID tid = acre_tsk(&ctsk);
  if (tid <= 0) {
    // No task left: nothing is made, and nobody waits on a task that does not exist.
    qovsh_printf(parent ? parent : job, "cannot create task!\n");
    for (FF_FILE*& f : files) close_file(f);
    drop_pipe();
    qovsh_free(job);
    ++qovsh_stats.env_frees;
    return nullptr;
  }
  job->tid = tid;
  S.side[tid].starter = nullptr;
  S.side[tid].stopping = false;
  pf_request_cancel(tid, 0);
  job->name_mode = static_cast<uint8_t>(ffuc_get_task(tid));
  ffuc_set_task(tid, 0);
  if (job->tree) {
    CpuLock lock;
    ++job->tree->refs;
  }
  append_job(job);
  return job;
}

void qovsh_job_task(VP_INT exinf) {
  auto* env = reinterpret_cast<qovsh_env*>(exinf);
  char name[64];
  qovsh_job_words(env, name);
  set_tsk_name(TSK_SELF, name);
  const int mode = ffuc_get();
  ffuc_set(0);
  if (env->subtree) {
    env->status = qovsh_run_tree(env, env->subtree);
  } else if (env->argc == 0) {
    qovsh_console(env);
  } else if (is_script_name(env->argv[0])) {
    env->status = run_script(env);
  } else {
    env->status = run_command(env);
  }
  free_started(env);
  // The task that waits for this job looks again at once. That is the job's starter: the parent
  // of a pipeline's element is the element before it, whose own wait must not be cut short.
  if (env->parent && !env->background) {
    const qovsh_env* waiter = qovsh_job_starter(env);
    rel_wai(waiter ? waiter->tid : env->parent->tid);
  }
  ffuc_set(mode);
  ext_tsk();
}

int qovsh_run_tree(qovsh_env* env, qovsh_parse_node* node) {
  int status = 0;
  for (qovsh_parse_node* n = node; n; n = n->next) {
    switch (n->type) {
      case SHNODE_CMD:
        status = run_pipeline(env, n);
        break;
      case SHNODE_IF: {
        status = qovsh_run_tree(env, n->kids.cond);
        if (status == QOVSH_INTERRUPTED) goto out;
        const int br = qovsh_run_tree(env, status == 0 ? n->kids.then_part : n->kids.else_part);
        if (br == QOVSH_INTERRUPTED) {
          status = br;
          goto out;
        }
        status = 0;
        break;
      }
      case SHNODE_WHILE:
      case SHNODE_UNTIL:
        for (;;) {
          status = qovsh_run_tree(env, n->kids.cond);
          if (status == QOVSH_INTERRUPTED) goto out;
          if ((n->type == SHNODE_WHILE) != (status == 0)) {
            if (n->type == SHNODE_UNTIL) status = 0;
            break;
          }
          const int body = qovsh_run_tree(env, n->kids.then_part);
          if (body == QOVSH_INTERRUPTED) {
            status = body;
            goto out;
          }
        }
        break;
      default: break;
    }
    env->status = status;
  }
out:
  env->status = status;
  if (env->out_flags & QOVSH_CH_CONSOLE) qovsh_flush(env);
  return status;
}

int qovsh_wait_job(qovsh_env* env, qovsh_env* job) {
  bool ctrl_c = false;
  for (;;) {
    if (dormant(job)) {
      return ctrl_c ? QOVSH_INTERRUPTED : job->status;
    }
    if (ctrl_c) try_terminate(job);
    if (!env || env->parent) {
      dly_tsk(1);
      continue;
    }
    // The top-level waiter reads its own input as its delay, and sees Ctrl-C there.
    uint8_t b = 0;
    bool waited = false;
    if (env->in_file) {
      waited = ff_fread(&b, 1, 1, env->in_file) == 1;
    } else if (env->in_pipe) {
      VP_INT item = 0;
      waited = prcv_dtq(env->in_pipe->id, &item) == E_OK;
    } else if ((env->in_flags & QOVSH_CH_CONSOLE) && env->getc) {
      waited = true;
      if (env->getc(env->dev, &b, 1) == 1) {
        if (b == CTRL_C) {
          ctrl_c = true;
          try_terminate(job);
        } else {
          typeahead_put(env->getc, env->dev, b);
        }
      }
    }
    if (!waited) dly_tsk(1);
  }
}

void qovsh_job_free(qovsh_env* job) {
  if (!job) return;
  free_started(job);
  if (job->in_flags & QOVSH_CH_FILE) close_file(job->in_file);
  if (job->out_flags & QOVSH_CH_FILE) {
    close_file(job->out_file);
    close_file(job->append_file);
  }
  if (job->own_pipe) {
    del_dtq(job->own_pipe->id);
    qovsh_free(job->own_pipe);
    job->own_pipe = job->out_pipe = nullptr;
    ++qovsh_stats.pipe_frees;
  }
  unlink_job(job);
  const ID tid = job->tid;
  if (tid > 0) {
    ffuc_set_task(tid, job->name_mode);
    S.side[tid].starter = nullptr;
    S.side[tid].stopping = false;
    pf_request_cancel(tid, 0);
  }
  qovsh_tree_release(job->tree);
  if (tid > 0) del_tsk(tid);
  std::memset(static_cast<void*>(job), 0, sizeof *job);
  qovsh_free(job);
  ++qovsh_stats.env_frees;
}

int qovsh_job_done(qovsh_env* env) {
  if (!env) return 0;
  int n = 0, running = 0;
  for (qovsh_env* j = env->next; j; j = j->next) {
    ++n;
    if (!dormant(j)) {
      ++running;
    } else if (j->background) {
      char words[64];
      qovsh_job_words(j, words);
      qovsh_printf(env, "[%d] Done\t%s\n", n, words);
      j->background = 0;
    }
  }
  if (running == 0)
    while (env->next) qovsh_job_free(env->next);
  return running;
}

int qovsh_kill_after(qovsh_env* env) {
  if (!env) return 0;
  int n = 0;
  while (qovsh_env* j = env->next) {
    qovsh_job_terminate(j);
    qovsh_job_free(j);
    ++n;
  }
  return n;
}

void qovsh_job_kill(qovsh_env* job) {
  if (!job) return;
  qovsh_kill_after(job);
  qovsh_job_terminate(job);
  qovsh_job_free(job);
}

void qovsh_exec_script(int n) {
  if (S.job_list) return;
  const int mode = ffuc_get();
  ffuc_set(0);
  dly_tsk(1000);
  if (n) {
    static constexpr const char* NAMES[] = {
        "a:\\autoexec.ash", "a:\\autoexec.tcl", "b:\\autoexec.ash", "b:\\autoexec.tcl",
        "c:\\autoexec.ash", "c:\\autoexec.tcl", "d:\\autoexec.ash", "d:\\autoexec.tcl",
        "e:\\autoexec.ash", "e:\\autoexec.tcl", "f:\\autoexec.ash", "f:\\autoexec.tcl",
        "g:\\autoexec.ash", "g:\\autoexec.tcl", "l:\\autoexec.ash", "l:\\autoexec.tcl",
        "z:\\autoexec.ash", "z:\\autoexec.tcl"};
    for (const char* name : NAMES) {
      FF_STAT st{};
      if (ff_fstat(name, &st) < 0) continue;
      printk("execute script: %s ...", name);
      qovsh_env* job = qovsh_exec(nullptr, nullptr);
      if (!job) break;
      std::memcpy(job->cwd, name, 3);
      job->cwd[3] = 0;
      std::snprintf(job->args[0], SHPARSE_WORD_LEN, "%s", name);
      job->argc = 1;
      act_tsk(job->tid);
      while (!dormant(job)) dly_tsk(100);
      qovsh_job_free(job);
      break;
    }
  }
  ffuc_set(mode);
  qovsh_start_console(0, qovsh_uart_getc, qovsh_uart_putc, qovsh_uart_flush);
}

qovsh_env* qovsh_start_console(intptr_t dev, qovsh_getc_fn getc, qovsh_putc_fn putc,
                               qovsh_flush_fn flush) {
  qovsh_env* job = qovsh_exec(nullptr, nullptr);
  if (!job) return nullptr;
  job->dev = dev;
  job->getc = getc;
  job->putc = putc;
  job->flush = flush;
  act_tsk(job->tid);
  return job;
}
