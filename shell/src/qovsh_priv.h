// The shell's internals shared by its command list, jobs, console and commands.
#pragma once
#include <cstddef>

#include "qovsh.h"

// A parse tree shared by the jobs made from its nodes: freed with the last reference.
struct qovsh_tree_ref {
  qovsh_parse_node* root;
  int refs;
};
qovsh_tree_ref* qovsh_tree_hold(qovsh_parse_node* root);
void qovsh_tree_release(qovsh_tree_ref* ref);

// The job task's body.
void qovsh_job_task(VP_INT exinf);

// A key a console's shell kept while it waited for a foreground job (false when none is left);
// the console's readers take these first.
bool qovsh_typeahead_take(qovsh_getc_fn getc, intptr_t dev, uint8_t* b);

// The UART console device.
int qovsh_uart_getc(intptr_t dev, uint8_t* byte, int tmo_ms);
int qovsh_uart_putc(intptr_t dev, uint8_t byte, int unused);
int qovsh_uart_flush(intptr_t dev);

// A job's words joined, each followed by a blank, cut to 63 characters; "qovsh" without words.
void qovsh_job_words(const qovsh_env* job, char out[64]);

// Whether the internal drive's storage partition holds a file system the history may use.
bool qovsh_history_storage_ready();

// A pipe: the storage of a data queue of 256 one-word items, then the queue's id.
inline constexpr int QOVSH_PIPE_ITEMS = 256;
struct qovsh_pipe {
  VP_INT items[QOVSH_PIPE_ITEMS];
  ID id;
};

// Host-side bookkeeping of a job kept beside its record: which job's task made it, so that a
// job that ends takes down only the jobs it started.
qovsh_env* qovsh_job_starter(const qovsh_env* job);
// Whether the job was called off (Ctrl-C, kill) and ends at its next request to the file
// server: what it still writes is dropped, as a stopped program says nothing more.
bool qovsh_job_stopping(const qovsh_env* job);

// A block of the cached heap aligned for host records (null without memory), and its release.
void* qovsh_alloc(size_t size);
void qovsh_free(void* p);
