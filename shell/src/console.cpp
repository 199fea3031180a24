// The console: the banner, the line editor with its escape sequences, the history ring and its
// file, and the loop that reads, parses and runs command lines.
#include <cstdio>
#include <cstring>

#include "printk.h"
#include "qovsh_priv.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint8_t ESC = 0x1b;
constexpr uint8_t BACKSPACE = 8;
constexpr uint8_t CTRL_C = 3;
constexpr int SEQ_MAX = 10;

// Ties the characters that follow ESC to the code the editor switches on.
struct KeySeq {
  const char* seq;
  int code;
};
// The editor's escape sequences (after ESC), in the order they are compared.
constexpr KeySeq qovsh_key_seq[] = {
    {"[A", 1}, {"[B", 2}, {"[C", 3}, {"[D", 4}, {"[1~", 5},
    {"[2~", 6}, {"[3~", 7}, {"[4~", 8}, {"[5~", 9}, {"[6~", 10},
};
// The values must stay in step with the codes in qovsh_key_seq: "[A" gives 1, which is KEY_UP, and
// "[D" gives 4, which is KEY_LEFT.
enum { KEY_UP = 1, KEY_DOWN, KEY_RIGHT, KEY_LEFT, KEY_INSERT, KEY_HOME, KEY_DEL, KEY_KEY4,
       KEY_END, KEY_KEY6 };

constexpr const char* HISTORY_FILE = "a:\\.history";

struct Console {
  // Set once qovsh_history has returned 0 or more; it is shared by all consoles, not kept per
  // ring.
  bool history_loaded;
};
Console C;
FW_BSS(C);

void put(qovsh_env* env, const char* s) { qovsh_write(env, s, static_cast<int>(std::strlen(s))); }

void print_banner(qovsh_env* env) {
  char stars[66], blank[66], title[66];
  std::memset(stars, '*', 65);
  stars[65] = 0;
  std::snprintf(blank, sizeof blank, "*%63s*", "");
  // The widths add up to the 65 stars: 1 + 27 + 8 for the name + 28 + 1. A longer or shorter name
  // needs other padding.
  std::snprintf(title, sizeof title, "*%27s%s%28s*", "", "qovsh ;)", "");
  qovsh_printf(env, "%s\n%s\n%s\n%s\n%s\n\n", stars, blank, title, blank, stars);
  int arm = 0, dsp = 0;
  printk_get_onoff(&arm, &dsp);
  qovsh_printf(env, "rtos mesg %s\n", arm ? "enabled" : "disabled");
  qovsh_printf(env, "dsp mesg %s\n", dsp ? "enabled" : "disabled");
  qovsh_printf(env, "type 'help' for help\n\n");
}

// Adding the ring size first keeps the remainder from going negative, so stepping back from slot 0
// gives the last slot.
int wrap(int i) { return (i + QOVSH_HISTORY_LINES) % QOVSH_HISTORY_LINES; }

// Adds a line (with its line feed) as the newest of the ring.
void ring_add(qovsh_history_ring* h, const char* line, size_t n) {
  if (n > QOVSH_LINE - 1) n = QOVSH_LINE - 1;
  std::memcpy(h->lines[h->next], line, n);
  h->lines[h->next][n] = 0;
  h->next = wrap(h->next + 1);
  // The slot at next is always kept empty, so browsing down past the newest line shows an empty
  // one. The ring therefore holds one line fewer than it has slots.
  h->lines[h->next][0] = 0;
  // When next meets oldest, the oldest line is given up. With 4 slots, oldest 0 and next 3, a new
  // line fills slot 3, next becomes 0 and oldest 1.
  if (h->next == h->oldest) h->oldest = wrap(h->oldest + 1);
  h->browse = h->next;
}

bool ring_on(const qovsh_env* env) { return env->history && env->history->enabled; }

// The flag is set only on success, so a failed load is tried again with the next line entered.
void load_history_once(qovsh_env* env) {
  if (C.history_loaded) return;
  if (qovsh_history(env) >= 0) C.history_loaded = true;
}

void save_history(qovsh_env* env) {
  if (!qovsh_history_storage_ready()) return;
  qovsh_history_ring* h = env->history;
  FF_FILE* f = ff_fopen(HISTORY_FILE, C.history_loaded ? "w" : "a");
  if (f) {
    for (int i = h->oldest; i != h->next; i = wrap(i + 1))
      ff_fwrite(h->lines[i], 1, static_cast<uint32_t>(std::strlen(h->lines[i])), f);
    ff_fclose(f);
  }
  if (!C.history_loaded) {
    if (qovsh_history(env) >= 0) C.history_loaded = true;
    h->browse = h->next;
  }
}

// Erases `n` characters left of the cursor on the screen.
void erase_back(qovsh_env* env, int n) {
  // Each round moves the cursor left and deletes the character there, so the cursor must stand
  // right after the text to be erased.
  for (int i = 0; i < n; ++i) put(env, "\033[D\033[P");
}

// The line being edited. It keeps 0 <= cursor <= len, and buf has no terminator until
// qovsh_readline finishes.
struct Line {
  char* buf;
  int len;
  int cursor;
};

void cursor_to_end(qovsh_env* env, Line& l) {
  // Skipped at the end of the line because terminals take a count of 0 as 1 and would move too
  // far.
  if (l.cursor < l.len) qovsh_printf(env, "\033[%dC", l.len - l.cursor);
  l.cursor = l.len;
}

// Replaces the edited line with the previous or next one of the ring. What was typed before is not
// kept. At either end of the ring the text stays, with the cursor at its end.
void browse(qovsh_env* env, Line& l, bool up, int echo) {
  if (!env->history) return;
  qovsh_history_ring* h = env->history;
  // Browsing starts afresh at the newest line once the file has been read; a drive that is not
  // ready leaves the ring and the place in it as they are.
  if (h->enabled && !C.history_loaded && qovsh_history(env) >= 0) {
    C.history_loaded = true;
    h->browse = h->next;
  }
  // The cursor has to reach the end first, since erase_back below removes l.len characters to its
  // left.
  if (echo) cursor_to_end(env, l);
  else l.cursor = l.len;
  if (up) {
    if (h->browse == h->oldest) return;
    h->browse = wrap(h->browse - 1);
  } else {
    if (h->browse == h->next) return;
    h->browse = wrap(h->browse + 1);
  }
  if (echo) erase_back(env, l.len);
  const char* src = h->lines[h->browse];
  int n = 0;
  while (src[n] && src[n] != '\n' && src[n] != '\r' && n < QOVSH_LINE - 3) ++n;
  std::memcpy(l.buf, src, static_cast<size_t>(n));
  l.len = l.cursor = n;
  if (echo) qovsh_write(env, l.buf, n);
}

}  // namespace

bool qovsh_history_storage_ready() {
  // The internal NAND drive's translation layer is not in this build: its storage partition
  // is never initialised, and the history lives in memory only.
  return false;
}

int qovsh_history(qovsh_env* env) {
  if (!qovsh_history_storage_ready()) return -1;
  FF_STAT st{};
  // A file that does not exist counts as an empty history and not as an error.
  if (ff_fstat(HISTORY_FILE, &st) < 0) return 0;
  FF_FILE* f = ff_fopen(HISTORY_FILE, "r");
  if (!f) return -3;
  void* blk = st.size ? qovsh_alloc(static_cast<size_t>(st.size)) : nullptr;
  if (!blk) return ff_fclose(f) < 0 ? -6 : 0;
  char* text = static_cast<char*>(blk);
  const uint32_t n = ff_fread(text, 1, static_cast<uint32_t>(st.size), f);
  if (env->history) {
    uint32_t start = 0;
    for (uint32_t i = 0; i < n && i < st.size; ++i) {
      if (text[i] != '\n') continue;
      // The length includes the line feed: in "ls\npwd\n" the first line starts at 0 with length
      // 3, the second at 3 with length 4. Text after the last line feed is not added.
      const uint32_t len = i + 1 - start;
      if (len < QOVSH_LINE) ring_add(env->history, text + start, len);
      start = i + 1;
    }
  }
  qovsh_flush(env);
  qovsh_free(blk);
  return ff_fclose(f) < 0 ? -6 : 0;
}

// Reads and edits one line. A positive result is its length with the line feed; 0 is an empty line
// or Ctrl-C; -1 a bad argument or failed read; -2 a byte of 0x80 or more; -3 an escape sequence
// that is unknown or not handled.
int qovsh_readline(qovsh_env* env, char* buf, int size, int echo) {
  if (!env || !buf || size < 3) return -1;
  Line l{buf, 0, 0};
  bool in_seq = false;
  char seq[SEQ_MAX + 1] = {};
  int seq_len = 0;
  for (;;) {
    if (l.len >= size - 1) {  // a full line ends as Enter would end it
      if (echo) put(env, "\n");
      break;
    }
    uint8_t c = 0;
    if (qovsh_read(env, &c, 1, 0) != 1) return -1;
    if (c >= 0x80) return -2;
    if (in_seq) {
      seq[seq_len++] = static_cast<char>(c);
      if (seq_len >= SEQ_MAX) seq_len = 0;  // the position wraps
      seq[seq_len] = 0;
      int code = 0;
      bool longer = false;
      // After each byte the sequence so far is compared with the table. "[" only begins longer
      // entries, so reading goes on; "[A" matches and gives 1; "[9" begins none and abandons the
      // line.
      for (const KeySeq& k : qovsh_key_seq) {
        const int kl = static_cast<int>(std::strlen(k.seq));
        if (kl == seq_len && std::memcmp(k.seq, seq, static_cast<size_t>(seq_len)) == 0) {
          code = k.code;
          break;
        }
        if (kl > seq_len && std::memcmp(k.seq, seq, static_cast<size_t>(seq_len)) == 0)
          longer = true;
      }
      if (!code) {
        if (longer) continue;
        return -3;
      }
      in_seq = false;
      switch (code) {
        case KEY_UP:
        case KEY_DOWN: browse(env, l, code == KEY_UP, echo); break;
        case KEY_RIGHT:
          if (l.cursor < l.len) {
            ++l.cursor;
            if (echo) put(env, "\033[C");
          }
          break;
        case KEY_LEFT:
          if (l.cursor > 0) {
            --l.cursor;
            if (echo) put(env, "\033[D");
          }
          break;
        case KEY_INSERT:
          if (echo) put(env, "\033[4h");
          break;
        case KEY_HOME:
          // A count of 0 would still move a terminal by one column, hence the test of the cursor.
          if (l.cursor > 0 && echo) qovsh_printf(env, "\033[%dD", l.cursor);
          l.cursor = 0;
          break;
        case KEY_END:
          if (echo) cursor_to_end(env, l);
          l.cursor = l.len;
          break;
        default: return -3;  // keys the editor does not handle abandon the line
      }
      if (echo) qovsh_flush(env);
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (echo) put(env, "\n");
      break;
    }
    if (c == BACKSPACE) {
      if (l.len > 0 && l.cursor > 0) {
        if (echo) put(env, "\033[D\033[P");
        // Closes the gap left of the cursor: in "abc" with the cursor at 2, the "c" moves to place
        // 1, giving "ac" and cursor 1.
        std::memmove(l.buf + l.cursor - 1, l.buf + l.cursor, static_cast<size_t>(l.len - l.cursor));
        --l.cursor;
        --l.len;
      }
    } else if (c == CTRL_C) {
      if (echo) put(env, "\n");
      // The typed text is dropped without entering the history, and the result 0 makes the console
      // show a new prompt.
      l.len = 0;
      buf[0] = 0;
      if (echo) qovsh_flush(env);
      return 0;
    } else if (c == ESC) {
      in_seq = true;
      seq_len = 0;
      continue;
    } else if (c >= 0x20) {
      // Opens a gap at the cursor: typing b into "ac" at 1 moves the "c" to place 2. Other control
      // bytes below 0x20 match no branch and are ignored.
      std::memmove(l.buf + l.cursor + 1, l.buf + l.cursor, static_cast<size_t>(l.len - l.cursor));
      l.buf[l.cursor] = static_cast<char>(c);
      ++l.len;
      if (echo) {
        // The terminal inserts at the cursor (insert mode), so one byte redraws the line.
        const char ch = static_cast<char>(c);
        qovsh_write(env, &ch, 1);
      }
      ++l.cursor;
    }
    if (echo) qovsh_flush(env);
  }
  if (echo) qovsh_flush(env);
  if (l.len == 0) {
    buf[0] = 0;
    return 0;
  }
  // The line feed is part of the result and of the stored history line; the empty line has already
  // returned above, so it is not recorded.
  buf[l.len] = '\n';
  buf[l.len + 1] = 0;
  ++l.len;
  if (ring_on(env)) {
    load_history_once(env);
    ring_add(env->history, buf, static_cast<size_t>(l.len));
  }
  return l.len;
}

// The main loop of a shell task, which does not return. Each round prompts, reads a line, parses
// it and runs the tree; any failure on the way leads to the next prompt.
void qovsh_console(qovsh_env* env) {
  // Puts the terminal in insert mode, which the editor's one-byte redraw relies on. Only the UART
  // console is sent this.
  if (env->putc == qovsh_uart_putc) put(env, "\033[4h");
  print_banner(env);
  if (!env->history) {
    if (void* blk = qovsh_alloc(sizeof(qovsh_history_ring))) {
      // Zeroed indices mean an empty ring. If the allocation fails the shell works on without
      // history, as ring_on and browse both check the pointer.
      std::memset(blk, 0, sizeof(qovsh_history_ring));
      env->history = static_cast<qovsh_history_ring*>(blk);
      env->history->enabled = 1;
    }
  }
  char line[QOVSH_LINE];
  for (;;) {
    // Reports finished background jobs before the prompt, and releases the job records once none
    // is running.
    qovsh_job_done(env);
    qovsh_printf(env, "%s> ", env->cwd);
    qovsh_flush(env);
    std::memset(line, 0, sizeof line);
    // The size is two below the buffer's, which leaves room for the line feed and the terminator
    // after a full line.
    const int n = qovsh_readline(env, line, QOVSH_LINE - 2, 1);
    if (n <= 0) continue;
    if (ring_on(env)) save_history(env);
    qovsh_parse_node* tree = shparse_text(line, static_cast<size_t>(n));
    if (!tree) {
      qovsh_printf(env, "%s\n", shparse_status());
      continue;
    }
    // The tree is counted because background jobs can still use its nodes when the next line is
    // read: qovsh_exec adds a reference for each job it makes.
    qovsh_tree_ref* ref = qovsh_tree_hold(tree);
    if (!ref) {
      // Without the counted holder nothing else owns the tree, so it is freed directly.
      shparse_free(tree);
      qovsh_printf(env, "out of memory!\n");
      continue;
    }
    env->tree = ref;
    qovsh_run_tree(env, tree);
    // Cleared before the release, which may free the holder; a job record copied from env later
    // must not inherit the old pointer.
    env->tree = nullptr;
    qovsh_tree_release(ref);
  }
}
