// The debugger's datagram ports: numbered, named ports on the target, request/reply exchanges
// with the host's ports over the link, messages split into fragments of at most 1400 bytes, and
// the receive task that reads the link and hands each datagram to its port or waiting caller.
#include <algorithm>
#include <cstring>

#include "abs.h"
#include "dbg.h"
#include "sys_heap.h"
#include "system.h"

namespace {

constexpr size_t HDR = sizeof(dgram_hdr);
constexpr int RECENT = 10;
constexpr int RX_PRIORITY = 3;
constexpr size_t RX_STACK = 0x600;

// A received datagram: its header, then its data.
struct Rec {
  Rec* next;
  dgram_hdr h;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// A queue owns its records: push takes one over, take hands one back to the caller, who must free
// it, and clear frees the rest. When it is empty head and tail are both null, which push relies
// on.
struct Queue {
  Rec* head;
  Rec* tail;
  void push(Rec* r) {
    r->next = nullptr;
    (tail ? tail->next : head) = r;
    tail = r;
  }
  // The first record that `want` accepts, unlinked; null when none.
  template <class F>
  Rec* take(F want) {
    // pp is the link that leads to the record and prev the record holding that link. Taking B from
    // A, B sets A's link to null and tail back to A; taking a sole record leaves tail null.
    for (Rec **pp = &head, *prev = nullptr; *pp; prev = *pp, pp = &(*pp)->next) {
      if (!want(*pp)) continue;
      Rec* r = *pp;
      *pp = r->next;
      if (tail == r) tail = prev;
      return r;
    }
    return nullptr;
  }
  void clear() {
    while (head) {
      Rec* r = head;
      head = r->next;
      sys_heap_free(r);
    }
    tail = nullptr;
  }
};

// waiter is the task asleep in port_receive, 0 when there is none; assembling is the id of a
// message of which some fragments have arrived, 0 between messages. The name is the port's own
// heap copy.
struct Port {
  Port* next;
  Queue q;
  int number;
  int waiter;
  uint16_t assembling;
  char* name;
};

// Lives on the stack of port_call_answer while the receive task reaches it through ps.calls, so it
// must be unlinked before that function returns. seq changes with each fragment of the request.
struct Call {
  Call* next;
  uint16_t port;
  uint16_t seq;
  Queue q;
  int tid;
  int kind;        // 0 reply, 1 error reply, -1 no such port
  uint32_t follow; // fragments of the answer still to come
  bool done;       // the answer is complete (or will never be)
  bool broken;     // the host broke the fragment rules, or restarted
  bool final;      // the fragment in flight is the request's last
};

struct Ctx {
  Ctx* next;
  uint16_t port, seq, reply_max;
  uint32_t addr;
};

struct PortState {
  bool up;
  size_t maxfrag;
  uint32_t own;
  uint16_t seq, msg_id;
  Call* calls;
  Ctx* ctxs;
  Port* ports;
  int err;
  int state_lock, call_lock;
  // A call that ends before its answer leaves its port and number here; to_call then parks an
  // answer that still comes, and the next call frees it.
  struct {
    bool armed;
    uint16_t port, seq;
    Rec* reply;
  } late;
  uint32_t recent_addr[RECENT];
  uint16_t recent_seq[RECENT];
  uint8_t recent_used[RECENT];
};
PortState ps;
FW_BSS(ps);

int fail(int e) { return ps.err = e; }

void lock() {
  if (abs_wai_sem(ps.state_lock) != 0) ps.err = PORT_ESEM;
}
void unlock() {
  if (abs_sig_sem(ps.state_lock) != 0) ps.err = PORT_ESEM;
}

Port* find_port(int number) {
  for (Port* p = ps.ports; p; p = p->next)
    if (p->number == number) return p;
  return nullptr;
}

// A fresh sequence number: never 0 (the host's restart mark), never one a pending call to the
// same port still uses.
int new_seq(uint16_t port) {
  for (int tries = 0; tries < 0xFFFF; ++tries) {
    // The counter has 16 bits: after 0xFFFF it wraps to 0 and is stepped once more to 1. The
    // result is an int so that a negative error can be told from a number.
    const uint16_t s = ++ps.seq ? ps.seq : ++ps.seq;
    bool used = false;
    for (Call* c = ps.calls; c; c = c->next) used |= c->port == port && c->seq == s;
    if (!used) return s;
  }
  return PORT_ESEM;
}

Rec* new_rec(const dgram_hdr& h, const void* data, size_t len) {
  auto* r = static_cast<Rec*>(sys_heap_alloc(sizeof(Rec) + len));
  if (!r) return nullptr;
  r->next = nullptr;
  r->h = h;
  r->h.len = static_cast<uint16_t>(len);
  if (len) std::memcpy(r->data(), data, len);
  return r;
}

void free_ctx(Ctx* c) {
  for (Ctx** pp = &ps.ctxs; *pp; pp = &(*pp)->next)
    if (*pp == c) {
      *pp = c->next;
      break;
    }
  sys_heap_free(c);
}

// A reply (or no-port) datagram for a pending call; the caller wakes once the answer is whole.
// With the state lock held.
void to_call(Rec* r) {
  // r belongs to this function from here on: it is queued, parked in ps.late or freed. The match
  // is on the port and on the number of the request fragment being answered.
  Call* c = ps.calls;
  while (c && !(c->port == r->h.port && c->seq == r->h.reply_or_req_seq)) c = c->next;
  if (!c || c->done) {
    if (!c && ps.late.armed && ps.late.port == r->h.port && ps.late.seq == r->h.reply_or_req_seq) {
      if (ps.late.reply) sys_heap_free(ps.late.reply);
      ps.late.reply = r;
      return;
    }
    sys_heap_free(r);
    return;
  }
  const int kind = r->h.type == DGRAM_REPLY ? 0 : r->h.type == DGRAM_ERROR_REPLY ? 1 : -1;
  // The fragments of one answer count down to 0; an answer to a request's inner fragment is one
  // empty fragment. Anything else ends the call with an error rather than a wait for ever.
  const bool first = c->q.head == nullptr;
  // An answer of three fragments carries follow 2, 1, 0. After the one with 2 the next must have
  // 1, as 1 + 1 == 2; a 0 there would mark the call as broken, and so would a change of kind.
  if ((!first && (r->h.follow + 1 != c->follow || kind != c->kind)) ||
      (!c->final && kind != -1 && (r->h.follow != 0 || r->h.len != 0))) {
    c->broken = true;
  }
  c->kind = kind;
  c->follow = r->h.follow;
  c->q.push(r);
  if (c->broken || kind == -1 || r->h.follow == 0) {
    c->done = true;
    abs_wup_tsk(c->tid);
  }
}

// Sends one fragment to the host or hands it to a local pending call or port.
int send_fragment(bool local, const dgram_hdr& h, const void* data, size_t len);

void to_port(Rec* r) {
  Port* p = find_port(r->h.port);
  if (!p) {
    sys_heap_free(r);
    return;
  }
  p->q.push(r);
  // A waiter in the middle of a message is not woken for another message's fragment. With
  // assembling at 7, a record of message 9 stays queued while 7 is being put together.
  if (p->waiter && (!p->assembling || r->h.msg_id == p->assembling)) abs_wup_tsk(p->waiter);
}

int reply_ctx(Ctx* c, uint16_t type, size_t len, const void* data) {
  const bool local = c->addr == PORT_LOCAL_ADDR;
  // There are q + 1 fragments, the last holding the remainder, possibly nothing. With 1400 per
  // fragment, 3000 bytes go as 1400, 1400 and 200 with follow 2, 1, 0; 1400 bytes go as 1400 and
  // an empty one; no data go as one empty fragment.
  const size_t q = len / ps.maxfrag;
  auto* b = static_cast<const uint8_t*>(data);
  int rc = 0;
  for (int pass = 0; pass < 2; ++pass) {
    rc = 0;
    for (size_t i = 0; i <= q && rc == 0; ++i) {
      const size_t n = i < q ? ps.maxfrag : len - ps.maxfrag * q;
      lock();
      const int s = new_seq(c->port);
      unlock();
      if (s < 0) return fail(s);
      dgram_hdr h{};
      h.type = type;
      h.port = c->port;
      h.len = static_cast<uint16_t>(n);
      h.reply_or_req_seq = c->seq;
      h.seq = static_cast<uint16_t>(s);
      h.sender = ps.own;
      h.follow = static_cast<uint32_t>(q - i);
      rc = send_fragment(local, h, b + i * ps.maxfrag, n);
    }
    if (rc == 0) break;
  }
  return rc;
}

// Must be called without the state lock: the local way takes it here, and the way to the host
// sleeps until the receive task, which needs that lock for each datagram, has read the
// acknowledgement.
int send_fragment(bool local, const dgram_hdr& h, const void* data, size_t len) {
  if (!local) return hlink_send(&h, HDR, data, len) == 0 ? 0 : PORT_ELINK;
  dgram_hdr lh = h;
  lh.sender = PORT_LOCAL_ADDR;
  Rec* r = new_rec(lh, data, len);
  if (!r) return PORT_ENOMEM;
  lock();
  if (h.type == DGRAM_REQUEST) {
    if (find_port(h.port)) {
      to_port(r);
    } else {
      // No such port here: the call hears so at once, as from the host.
      r->h.type = DGRAM_NO_PORT;
      r->h.reply_or_req_seq = h.seq;
      r->h.len = 0;
      to_call(r);
    }
  } else {
    to_call(r);
  }
  unlock();
  return 0;
}

// Ends every pending exchange: the host restarted.
void host_restart() {
  while (ps.ctxs) free_ctx(ps.ctxs);
  for (Call* c = ps.calls; c; c = c->next) {
    if (c->done) continue;
    // broken makes port_call_answer return PORT_EBROKEN, and done ends its wait. A call already
    // done keeps its answer.
    c->broken = c->done = true;
    abs_wup_tsk(c->tid);
  }
  std::memset(ps.recent_used, 0, sizeof ps.recent_used);
}

// True when the pair was seen among the ten most recent; otherwise it becomes the newest.
bool repeated(uint32_t addr, uint16_t seq) {
  for (int i = 0; i < RECENT; ++i)
    if (ps.recent_used[i] && ps.recent_addr[i] == addr && ps.recent_seq[i] == seq) return true;
  std::memmove(ps.recent_addr + 1, ps.recent_addr, sizeof(uint32_t) * (RECENT - 1));
  std::memmove(ps.recent_seq + 1, ps.recent_seq, sizeof(uint16_t) * (RECENT - 1));
  std::memmove(ps.recent_used + 1, ps.recent_used, RECENT - 1);
  ps.recent_addr[0] = addr;
  ps.recent_seq[0] = seq;
  ps.recent_used[0] = 1;
  return false;
}

void stop_for_good() {
  for (;;) abs_slp_tsk();
}

}  // namespace

int port_init() {
  // The semaphores outlive the wipe below, so a second start reuses them instead of creating new
  // ones.
  const int state = ps.state_lock, call = ps.call_lock;
  ps = {};
  ps.state_lock = state;
  ps.call_lock = call;
  ps.own = PORT_OWN_ADDR;
  ps.maxfrag = hlink_max_payload();
  if (hlink_open(0) != 0) return -1;
  if (ps.state_lock <= 0) ps.state_lock = abs_cre_sem(1, 1);
  if (ps.call_lock <= 0) ps.call_lock = abs_cre_sem(1, 1);
  if (ps.state_lock <= 0 || ps.call_lock <= 0) return -1;
  ps.up = true;
  return 0;
}

int port_start() {
  if (port_init() != 0) return -1;
  return abs_create_task(1, port_rx_task, RX_PRIORITY, RX_STACK) > 0 ? 0 : -1;
}

int port_errno() { return ps.err; }
size_t port_max_fragment() { return ps.maxfrag; }

int port_open(int number, const char* name) {
  // Number 0 asks for the lowest free one. Failures return 0, which is no port's number, and leave
  // the reason in ps.err.
  if (number < 0 || number >= 0x8000 || !name) return fail(PORT_EARG), 0;
  lock();
  int rc = 0;
  if (port_find_by_name(name)) {
    rc = PORT_EARG;
  } else if (number && find_port(number)) {
    rc = PORT_ENOPORT;
  } else if (!number) {
    for (number = 1; number < 0x8000 && find_port(number); ++number) {}
    if (number == 0x8000) rc = PORT_ESEM;
  }
  if (rc == 0) {
    auto* p = static_cast<Port*>(sys_heap_alloc(sizeof(Port)));
    auto* n = static_cast<char*>(sys_heap_alloc(std::strlen(name) + 1));
    if (!p || !n) {
      if (p) sys_heap_free(p);
      if (n) sys_heap_free(n);
      rc = PORT_ENOMEM;
    } else {
      std::strcpy(n, name);
      *p = {ps.ports, {nullptr, nullptr}, number, 0, 0, n};
      ps.ports = p;
    }
  }
  unlock();
  if (rc) return fail(rc), 0;
  return number;
}

int port_close(int number) {
  lock();
  Port** pp = &ps.ports;
  while (*pp && (*pp)->number != number) pp = &(*pp)->next;
  Port* p = *pp;
  if (!p) {
    unlock();
    return fail(PORT_ENOPORT);
  }
  *pp = p->next;
  // Read before the port is freed. The woken receiver looks the port up again, finds it gone and
  // returns PORT_ENOPORT.
  const int waiter = p->waiter;
  p->q.clear();
  sys_heap_free(p->name);
  sys_heap_free(p);
  unlock();
  if (waiter) abs_wup_tsk(waiter);
  return 0;
}

int port_find_by_name(const char* name) {
  if (!name) return 0;
  // port_open calls this with the state lock held; the lock is a semaphore of one count, so taking
  // it here would block for ever.
  for (Port* p = ps.ports; p; p = p->next)
    if (std::strcmp(p->name, name) == 0) return p->number;
  return 0;
}

int port_get_name(int number, char* out, size_t out_size) {
  const Port* p = find_port(number);
  if (!p || !out || !out_size) return fail(PORT_ENOPORT);
  std::strncpy(out, p->name, out_size - 1);
  out[out_size - 1] = 0;
  return 0;
}

int port_call(uint32_t dest, const void* req, size_t req_len, size_t reply_max, void* reply) {
  return port_call_answer(dest, req, req_len, reply_max, reply, nullptr);
}

int port_call_answer(uint32_t dest, const void* req, size_t req_len, size_t reply_max,
                     void* reply, bool* error_reply) {
  if (error_reply) *error_reply = false;
  const uint32_t port = dest & 0xFFFF, kind = dest & 0xFFFF0000;
  if (!req || (reply_max && !reply)) return fail(PORT_EARG);
  if (port == 0 || port > 0x8000) return fail(PORT_ENOPORT);
  if (kind != PORT_DEST_HOST && kind != PORT_DEST_LOCAL) return fail(PORT_EKIND);
  if (!ps.up) return fail(PORT_ELINK);
  const bool local = kind == PORT_DEST_LOCAL;
  // Held for the whole exchange, so one call runs at a time. It is taken before the state lock and
  // given back after it; waiting for it with the state lock held would stop the receive task, and
  // with it the answer awaited.
  abs_wai_sem(ps.call_lock);
  lock();
  if (ps.late.reply) sys_heap_free(ps.late.reply);
  ps.late = {};
  // 0 is skipped because assembling uses it for no message.
  if (!++ps.msg_id) ++ps.msg_id;
  Call c{};
  c.port = static_cast<uint16_t>(port);
  c.tid = abs_get_tid();
  c.next = ps.calls;
  ps.calls = &c;
  const size_t q = req_len / ps.maxfrag;
  auto* b = static_cast<const uint8_t*>(req);
  int result = 0;
  bool again = true;
  for (int pass = 0; again && pass < 2; ++pass) {
    again = false;
    for (size_t i = 0; i <= q; ++i) {
      const size_t n = i < q ? ps.maxfrag : req_len - ps.maxfrag * q;
      const int s = new_seq(c.port);
      if (s < 0) {
        result = s;
        break;
      }
      c.q.clear();
      c.seq = static_cast<uint16_t>(s);
      // Reset before sending, since the answer can reach to_call before send_fragment returns, as
      // it does for a local port that does not exist.
      c.done = c.broken = false;
      c.kind = 0;
      c.follow = 0;
      c.final = i == q;
      dgram_hdr h{};
      h.type = DGRAM_REQUEST;
      h.port = c.port;
      h.len = static_cast<uint16_t>(n);
      // A request carries the longest reply it can take in this field, a reply the number it
      // answers. The limit is cut to 16 bits: 70000 goes out as 65535.
      h.reply_or_req_seq = static_cast<uint16_t>(std::min<size_t>(reply_max, 0xFFFF));
      h.seq = c.seq;
      h.sender = ps.own;
      h.follow = static_cast<uint32_t>(q - i);
      h.msg_id = ps.msg_id;
      unlock();
      const int rc = send_fragment(local, h, b + i * ps.maxfrag, n);
      lock();
      if (rc != 0) {
        result = rc;
        break;
      }
      while (!c.done) {
        unlock();
        abs_slp_tsk();
        lock();
      }
      if (c.broken) {
        result = PORT_EBROKEN;
        break;
      }
      if (c.kind == -1) {
        if (pass == 0) again = true;
        else result = PORT_EDEST;
        break;
      }
      if (i < q) continue;
      // The reply is written only after the request has been sent in full, so a caller may pass
      // one buffer for both, as hostfs_call does. What exceeds reply_max is dropped.
      size_t total = 0;
      for (Rec* r = c.q.head; r; r = r->next) {
        const size_t take = std::min<size_t>(r->h.len, reply_max - total);
        if (take) std::memcpy(static_cast<uint8_t*>(reply) + total, r->data(), take);
        total += take;
      }
      result = c.kind == 1 ? -static_cast<int>(total) : static_cast<int>(total);
      if (error_reply) *error_reply = c.kind == 1;
    }
  }
  if (!c.done) ps.late = {true, c.port, c.seq, nullptr};
  c.q.clear();
  for (Call** pp = &ps.calls; *pp; pp = &(*pp)->next)
    if (*pp == &c) {
      *pp = c.next;
      break;
    }
  unlock();
  abs_sig_sem(ps.call_lock);
  if (result < 0 && c.kind != 1) ps.err = result;
  return result;
}

int port_receive(int port, size_t max_len, void* buf, size_t* out_reply_max, port_sender* from) {
  if (!buf && max_len) return fail(PORT_EARG);
  lock();
  Port* p = find_port(port);
  if (!p) {
    unlock();
    return fail(PORT_ENOPORT);
  }
  if (p->waiter) {
    unlock();
    return fail(PORT_EWAITING);
  }
  size_t total = 0;
  for (;;) {
    Rec* r;
    while (!(r = p->q.take([&](Rec* x) { return !p->assembling || x->h.msg_id == p->assembling; }))) {
      p->waiter = abs_get_tid();
      unlock();
      abs_slp_tsk();
      lock();
      // The port may have been closed, and its memory freed, while the lock was open, so the old
      // pointer is not used again.
      if (!(p = find_port(port))) {
        unlock();
        return fail(PORT_ENOPORT);
      }
      p->waiter = 0;
    }
    auto* c = static_cast<Ctx*>(sys_heap_alloc(sizeof(Ctx)));
    if (!c) {
      sys_heap_free(r);
      p->assembling = 0;
      unlock();
      return fail(PORT_ENOMEM);
    }
    *c = {ps.ctxs, r->h.port, r->h.seq, 0, r->h.sender};
    ps.ctxs = c;
    // Data beyond max_len are dropped, but the remaining fragments are still taken and answered,
    // so the caller's message runs to its end.
    const size_t take = std::min<size_t>(r->h.len, max_len - total);
    if (take) std::memcpy(static_cast<uint8_t*>(buf) + total, r->data(), take);
    total += take;
    if (r->h.follow > 0) {
      // An inner fragment: its empty answer lets the caller send the next one.
      p->assembling = r->h.msg_id ? r->h.msg_id : 0xFFFF;
      sys_heap_free(r);
      unlock();
      reply_ctx(c, DGRAM_REPLY, 0, nullptr);
      lock();
      free_ctx(c);
      if (!(p = find_port(port))) {
        unlock();
        return fail(PORT_ENOPORT);
      }
      continue;
    }
    // The context of the last fragment stays in ps.ctxs until a reply takes it; from carries the
    // address and number that port_reply must be given.
    c->reply_max = r->h.reply_or_req_seq;
    if (out_reply_max) *out_reply_max = c->reply_max;
    if (from) *from = {c->addr, c->seq};
    p->assembling = 0;
    sys_heap_free(r);
    unlock();
    return static_cast<int>(total);
  }
}

namespace {
int reply_as(uint16_t type, uint32_t addr, uint16_t seq, size_t len, const void* data) {
  if (len && !data) return fail(PORT_EARG);
  lock();
  Ctx* c = ps.ctxs;
  while (c && !(c->addr == addr && c->seq == seq)) c = c->next;
  // A reply that is too long is refused with the context kept, so a shorter one can follow: 120
  // bytes against a limit of 100 gives PORT_ECONTEXT. Once sending starts the context is gone,
  // even if the link fails.
  if (!c || len > c->reply_max) {
    unlock();
    return fail(PORT_ECONTEXT);
  }
  // Unlinked while the fragments go, so that no other reply takes it meanwhile.
  Ctx ctx = *c;
  free_ctx(c);
  unlock();
  const int rc = reply_ctx(&ctx, type, len, data);
  return rc ? fail(rc) : 0;
}
}  // namespace

int port_reply(uint32_t addr, uint16_t seq, size_t len, const void* data) {
  return reply_as(DGRAM_REPLY, addr, seq, len, data);
}

int port_reply_error(uint32_t addr, uint16_t seq, size_t len, const void* data) {
  return reply_as(DGRAM_ERROR_REPLY, addr, seq, len, data);
}

void port_rx_task(VP_INT) {
  // hlink_receive reads the link header into this buffer too before it moves the payload to the
  // front.
  const size_t cap = ps.maxfrag + HDR + HLINK_HDR;
  auto* buf = static_cast<uint8_t*>(sys_heap_alloc(cap));
  if (!buf) stop_for_good();
  for (;;) {
    const int n = hlink_receive(buf, cap);
    if (n <= 0) {
      ps.err = PORT_ELINK;
      continue;
    }
    if (static_cast<size_t>(n) < HDR) continue;  // too short to be a datagram
    dgram_hdr h;
    std::memcpy(&h, buf, HDR);
    // The data are what arrived, never more than the header claims.
    const size_t len = std::min<size_t>(h.len, static_cast<size_t>(n) - HDR);
    lock();
    // This comes before the repeat check: it empties the list, so a second restart is not dropped
    // because the first also had number 0. The datagram itself is then handled like any other.
    if (h.seq == 0) host_restart();
    if (repeated(h.sender, h.seq)) {
      ps.err = PORT_EDEST;
      unlock();
      continue;
    }
    Rec* r = new_rec(h, buf + HDR, len);
    if (!r) {
      ps.err = PORT_ENOMEM;
      unlock();
      stop_for_good();
    }
    if (h.type == DGRAM_REQUEST) {
      if (find_port(h.port)) {
        to_port(r);
        unlock();
        continue;
      }
      sys_heap_free(r);
      int s = new_seq(h.port);
      unlock();
      dgram_hdr np{};
      np.type = DGRAM_NO_PORT;
      np.port = h.port;
      np.reply_or_req_seq = h.seq;
      np.seq = static_cast<uint16_t>(s < 0 ? 1 : s);
      np.sender = ps.own;
      // This task is the one that reads acknowledgements, so hlink_send would wait here for an
      // answer nobody reads. buf is overwritten as the reply buffer; what is needed from it was
      // copied to h.
      hlink_send_direct(&np, HDR, buf, cap);
      ps.err = PORT_ENOMEM;
      continue;
    }
    if (h.type == DGRAM_REPLY || h.type == DGRAM_ERROR_REPLY || h.type == DGRAM_NO_PORT) {
      to_call(r);
    } else {
      sys_heap_free(r);
    }
    unlock();
  }
}
