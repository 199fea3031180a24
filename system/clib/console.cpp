// The console device "/dev/vtty": each task's output is gathered in a line record of its own and
// goes to the host's virtual terminal one line at a time, so that two tasks' lines never mix.
#include <algorithm>
#include <cstring>

#include "abs.h"
#include "clib.h"
#include "posix.h"
#include "sys_heap.h"
#include "system.h"

namespace {

constexpr uint32_t VTTY_TYPE = PX_DEV_CHAR | PX_DEV_TERMINAL;
constexpr int XFER_DONE = 3;
constexpr int XFER_CLOSED = 5;
constexpr size_t XHDR = 16;

struct Line {
  Line* next;
  Line* prev;
  int32_t tid;
  int32_t len;
  char text[VTTY_LINE];
};

struct ConsoleState {
  int sem;
  Line ring;  // sentinel
  vtty_transfer_fn transfer;
};
ConsoleState con;
FW_BSS(con);

// The calling task's line record, made at its first use; null when no memory.
Line* line_of(int32_t tid) {
  AbsSemGuard g(con.sem);
  for (Line* l = con.ring.next; l != &con.ring; l = l->next)
    if (l->tid == tid) return l;
  auto* l = static_cast<Line*>(sys_heap_alloc(sizeof(Line)));
  if (!l) return nullptr;
  l->tid = tid;
  l->len = 0;
  l->prev = con.ring.prev;
  l->next = &con.ring;
  con.ring.prev->next = l;
  con.ring.prev = l;
  return l;
}

bool done(int rc) { return (rc & 3) == 3; }

int transfer(uint32_t op, int32_t tid, int32_t* count, void* buf, size_t xbytes) {
  if (!con.transfer) return XFER_CLOSED;
  void* xbuf = sys_heap_alloc(xbytes);
  if (!xbuf) return XFER_CLOSED;
  vtty_xfer req{op, tid, count, buf};
  const int rc = con.transfer(&req, xbuf);
  sys_heap_free(xbuf);
  return rc;
}

// Sends the task's unfinished line; the line is spent whatever the answer.
bool flush_line(Line* l) {
  if (l->len == 0) return true;
  int32_t n = l->len;
  const int rc = transfer(VTTY_XFER_WRITE, l->tid, &n, l->text,
                          std::min(static_cast<size_t>(l->len) + XHDR, VTTY_XBUF_MAX));
  l->len = 0;
  return done(rc);
}

int console_write(const char* buf, int32_t* count) {
  Line* l = line_of(abs_get_tid());
  if (!l) return PX_ENOMEM;
  bool ok = true;
  for (int32_t i = 0; i < *count; ++i) {
    const char c = buf[i];
    l->text[l->len++] = c;
    if (c == '\r' || c == '\n' || l->len == VTTY_LINE) ok = flush_line(l) && ok;
  }
  // The whole length counts as written.
  return ok ? 0 : -1;
}

int console_read(void* buf, int32_t* count) {
  const int32_t tid = abs_get_tid();
  Line* l = line_of(tid);
  if (l) flush_line(l);
  const int rc = transfer(VTTY_XFER_READ, tid, count, buf, XHDR);
  if (!done(rc)) {
    *count = 0;
    return -1;
  }
  return 0;
}

}  // namespace

void console_set_transfer(vtty_transfer_fn fn) { con.transfer = fn; }

int console_handler(uintptr_t* r) {
  switch (r[0]) {
    case PX_OP_OPEN: case PX_OP_CLOSE: case PX_OP_CONTROL: return 0;
    case PX_OP_READ:
      return console_read(reinterpret_cast<void*>(r[3]), reinterpret_cast<int32_t*>(r[4]));
    case PX_OP_WRITE:
      return console_write(reinterpret_cast<const char*>(r[3]), reinterpret_cast<int32_t*>(r[4]));
    default: return -1;
  }
}

uintptr_t vtty_register() {
  // A second registration keeps the first one's semaphore and lines.
  if (con.sem <= 0) {
    const int sem = abs_cre_sem(1, 1);
    if (sem <= 0) {
      sys_errno = PX_ENOMEM;
      return 0;
    }
    con.sem = sem;
    con.ring.next = con.ring.prev = &con.ring;
  }
  return posix_register_device("/dev/vtty", VTTY_TYPE, console_handler);
}
