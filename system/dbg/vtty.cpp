// The virtual terminal service: the server on port 4 through which the host opens the service,
// attaches terminals to tasks and delivers the data that answer a read, and the transfer with
// which the console device "/dev/vtty" writes a task's output to its terminal and reads input,
// through the host's terminal port.
#include <algorithm>
#include <cstring>

#include "abs.h"
#include "arch/le.h"
#include "dbg.h"
#include "dbg_agent.h"
#include "sys_heap.h"
#include "system.h"

namespace {

constexpr int SERVER_PRIORITY = 5;
constexpr size_t SERVER_STACK = 0x400;
constexpr int XFER_DONE = 3, XFER_FAILED = 4, XFER_CLOSED = 5;

struct Att {
  Att* next;
  Att* prev;
  int32_t tid;
  uint32_t term;
  vtty_xfer* read;     // the read being served, null when none
  int32_t delivered;   // bytes of that read delivered so far
  volatile int32_t handshake;
  int32_t wanted;      // the most bytes that read takes
};

struct VttyState {
  int open;
  Att list;  // sentinel: newest first
  Att* pool;
  Att recs[VTTY_RECORDS];
  size_t maxfrag;
  uint8_t* rx;
  int port;
};
VttyState vt;
FW_BSS(vt);

using IrqLock = IrqLockNested;

void unlink(Att* a) {
  a->prev->next = a->next;
  a->next->prev = a->prev;
  a->next = vt.pool;
  vt.pool = a;
}

Att* by_term(uint32_t term) {
  for (Att* a = vt.list.next; a != &vt.list; a = a->next)
    if (a->term == term) return a;
  return nullptr;
}

// The task's own terminal, else the earliest attached default terminal. Interrupts masked.
Att* choose(int32_t tid) {
  Att* dflt = nullptr;
  for (Att* a = vt.list.next; a != &vt.list; a = a->next) {
    if (a->tid == tid) return a;
    if (a->term == 0) dflt = a;
  }
  return dflt;
}

void pool_init() {
  vt.list.next = vt.list.prev = &vt.list;
  vt.pool = nullptr;
  for (int i = VTTY_RECORDS - 1; i >= 0; --i) {
    vt.recs[i].next = vt.pool;
    vt.pool = &vt.recs[i];
  }
}

void end_read(Att* a, int32_t result) {
  vtty_xfer* r = a->read;
  a->read = nullptr;
  *r->count = result;
  IrqLock g;
  if (a->handshake) {
    a->handshake = 0;
    abs_wup_tsk(r->tid);
  } else {
    a->handshake = 1;
  }
}

void deliver(const uint8_t* m, size_t len) {
  const size_t n = len - VTTY_MSG_HDR;
  const auto total = static_cast<int32_t>(get_le32(m + 12));
  Att* a;
  {
    IrqLock g;
    a = by_term(get_le32(m + 4));
    if (!a || !a->read) return;
  }
  // A piece that would pass the announced total or the count the reader asked for, or a total
  // of -1, ends the read as a failure; nothing lands beyond the reader's buffer.
  const int64_t end = int64_t{a->delivered} + static_cast<int64_t>(n);
  if (total < 0 || end > total || end > a->wanted) return end_read(a, -1);
  std::memcpy(static_cast<uint8_t*>(a->read->buf) + a->delivered, m + VTTY_MSG_HDR, n);
  a->delivered = static_cast<int32_t>(end);
  if (a->delivered == total) end_read(a, total);
}

uint32_t serve(uint8_t* m, size_t len) {
  // Every message starts with its four words; a shorter one is refused.
  if (len < VTTY_MSG_HDR) return VTTY_ERROR;
  switch (get_le32(m)) {
    case VTTY_OPEN:
      if (vt.open) return VTTY_ERROR;
      vt.open = 1;
      return VTTY_OK;
    case VTTY_CLOSE: {
      if (!vt.open) return VTTY_ERROR;
      vt.open = 0;
      uint8_t msg[VTTY_MSG_HDR] = {};
      put_le32(msg, VTTY_CLOSED);
      const int n = port_call(VTTY_HOST_PORT, msg, sizeof msg, sizeof msg, msg);
      return n > 0 && get_le32(msg) == VTTY_OK ? VTTY_OK : VTTY_ERROR;
    }
    case VTTY_ATTACH: {
      IrqLock g;
      const uint32_t term = get_le32(m + 4);
      if (by_term(term) || !vt.pool) return VTTY_ERROR;
      Att* a = vt.pool;
      vt.pool = a->next;
      *a = {vt.list.next, &vt.list, static_cast<int32_t>(get_le32(m + 8)), term, nullptr, 0, 0, 0};
      vt.list.next->prev = a;
      vt.list.next = a;
      return VTTY_OK;
    }
    case VTTY_DETACH: {
      IrqLock g;
      Att* a = by_term(get_le32(m + 4));
      if (!a) return VTTY_ERROR;
      unlink(a);
      return VTTY_OK;
    }
    case VTTY_DATA: deliver(m, len); return VTTY_OK;
    default: return VTTY_ERROR;
  }
}

int call_host(uint8_t* x, size_t len, size_t reply_max) {
  return port_call(VTTY_HOST_PORT, x, len, reply_max, x);
}

}  // namespace

int vtty_reset(int) {
  IrqLock g;
  while (vt.list.next != &vt.list) unlink(vt.list.next);
  return 0;
}

void vtty_agent_server(VP_INT) {
  pool_init();
  for (;;) {
    vt.port = port_open(VTTY_PORT, "vtty_agent_server");
    vt.maxfrag = port_max_fragment();
    if (vt.port && vt.maxfrag && !vt.rx) vt.rx = static_cast<uint8_t*>(sys_heap_alloc(vt.maxfrag));
    if (vt.port && vt.maxfrag && vt.rx) break;
    if (vt.port) port_close(vt.port);
    abs_slp_tsk();
  }
  for (;;) {
    size_t reply_max = 0;
    port_sender from{};
    const int n = port_receive(vt.port, vt.maxfrag, vt.rx, &reply_max, &from);
    if (n <= 0) continue;
    uint8_t ans[VTTY_MSG_HDR] = {};
    std::memcpy(ans, vt.rx, std::min<size_t>(static_cast<size_t>(n), VTTY_MSG_HDR));
    put_le32(ans, serve(vt.rx, static_cast<size_t>(n)));
    port_reply(from.addr, from.seq, std::min<size_t>(sizeof ans, reply_max), ans);
  }
}

int vtty_start() {
  console_set_transfer(vtty_transfer);
  // The agent's connect and reset forget every attachment.
  if (!dbg_find_hook(DBG_HOOK_VTTY_RESET)) dbg_register_hook(DBG_HOOK_VTTY_RESET, vtty_reset);
  return abs_create_task(1, vtty_agent_server, SERVER_PRIORITY, SERVER_STACK) > 0 ? 0 : -1;
}

int vtty_transfer(vtty_xfer* req, void* xbuf) {
  if (!vt.open) return XFER_CLOSED;
  uint32_t term;
  {
    IrqLock g;
    Att* a = choose(req->tid);
    if (!a || !xbuf) return XFER_FAILED;
    term = a->term;
  }
  auto* x = static_cast<uint8_t*>(xbuf);
  const size_t chunk_max = vt.maxfrag - VTTY_MSG_HDR;
  auto head = [&](uint32_t code, int32_t w3) {
    put_le32(x, code);
    put_le32(x + 4, term);
    put_le32(x + 8, static_cast<uint32_t>(req->tid));
    put_le32(x + 12, static_cast<uint32_t>(w3));
  };
  if (req->op == VTTY_XFER_WRITE) {
    const int32_t count = *req->count;
    if (count < 0) return XFER_FAILED;
    auto* src = static_cast<const uint8_t*>(req->buf);
    int32_t off = 0;
    head(VTTY_WRITE, count);
    do {
      const size_t chunk = std::min<size_t>(static_cast<size_t>(count - off), chunk_max);
      if (chunk) std::memcpy(x + VTTY_MSG_HDR, src + off, chunk);
      const int n = call_host(x, VTTY_MSG_HDR + chunk, VTTY_MSG_HDR + chunk);
      const auto took = static_cast<int32_t>(get_le32(x + 12));
      // The host never takes more than it was sent.
      if (n <= 0 || get_le32(x) != VTTY_OK || took <= 0 || took > static_cast<int32_t>(chunk)) {
        *req->count = count <= static_cast<int32_t>(chunk_max) ? 0 : off;
        return XFER_CLOSED;
      }
      // A write that fits one message is done with its one answer, whatever the host took.
      if (count <= static_cast<int32_t>(chunk_max)) {
        *req->count = took;
        return XFER_DONE;
      }
      off += took;
      put_le32(x, VTTY_WRITE);
      put_le32(x + 12, static_cast<uint32_t>(count));
    } while (off < count);
    *req->count = off;
    return XFER_DONE;
  }
  if (req->op != VTTY_XFER_READ) return XFER_FAILED;
  Att* a;
  {
    IrqLock g;
    a = choose(req->tid);
    if (!a) return XFER_FAILED;
    if (a->read) {
      *req->count = 0;
      return XFER_FAILED;
    }
    term = a->term;
    a->read = req;
    a->delivered = 0;
    a->handshake = 0;
    a->wanted = std::max<int32_t>(*req->count, 0);
  }
  head(VTTY_READ, a->wanted);
  const int n = call_host(x, VTTY_MSG_HDR, VTTY_MSG_HDR);
  if (n > 0 && get_le32(x) == VTTY_OK) {
    irq_lock_nested();
    if (!a->handshake) {
      a->handshake = 1;
      irq_unlock_nested();
      while (a->handshake) abs_slp_tsk();
    } else {
      irq_unlock_nested();
    }
    // A read the host ended with -1, or overran, failed: no bytes count as read.
    if (*req->count < 0) {
      *req->count = 0;
      return XFER_FAILED;
    }
    return XFER_DONE;
  }
  {
    IrqLock g;
    if (Att* b = by_term(term)) b->read = nullptr;
  }
  *req->count = 0;
  return XFER_FAILED;
}
