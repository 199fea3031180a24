// The debugger's link layer: every block on the channel starts with a 12-byte link header. The
// target's data frames are numbered and wait for the host's acknowledgement (five tries of 10 s,
// timed by a 200 ms handler); the host's data frames are acknowledged and repeats dropped; the
// keep-alive probe is answered; bulk reads and writes of target memory run inside the link.
#include <algorithm>
#include <cstring>

#include "abs.h"
#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "dbg.h"
#include "system.h"

namespace {

constexpr uint8_t EXPECT_ACK = 0x40, EXPECT_CANCELLED = 0x20;
constexpr uint32_t W_WAITING = 1, W_ARRIVED = 2, W_TIMEOUT = 4;

struct Waiter {
  volatile uint32_t flags;
  volatile int tid;
  volatile int32_t remain;
  volatile uint32_t busy;
};

struct LinkState {
  volatile uint8_t expect;
  int retries;
  int32_t ack_timeout, tick;
  int last_err;
  uint8_t seq;
  uint8_t inflight;  // sequence number of the data frame that waits for its acknowledgement
  uint8_t tx[HLINK_HDR + HLINK_DATA_MAX];
  int send_lock, txbuf_lock, waiter_lock, write_lock;
  int cyc;
  Waiter w;
  uint8_t last_rx;
  uint8_t bounce[HLINK_BULK_FRAME + 1];
  uint8_t direct[HLINK_HDR + HLINK_DATA_MAX];
};
LinkState lk;
FW_BSS(lk);

struct Hdr {
  uint8_t type, seq;
  uint32_t len, arg;
};

Hdr parse(const uint8_t* p) { return {p[0], p[1], get_le32(p + 4), get_le32(p + 8)}; }

void put_hdr(uint8_t* p, uint8_t type, uint8_t seq, uint32_t len, uint32_t arg) {
  p[0] = type;
  p[1] = seq;
  p[2] = p[3] = 0;
  put_le32(p + 4, len);
  put_le32(p + 8, arg);
}

// A link-level answer; a failure is kept as the last error and otherwise ignored.
void answer(uint8_t type, uint8_t seq, uint32_t len = 0, uint32_t arg = 0) {
  uint8_t h[HLINK_HDR];
  put_hdr(h, type, seq, len, arg);
  if (dcc_write_frame(h, sizeof h) != 0) lk.last_err = HLINK_EREPLY;
}

using Lock = AbsSemGuard;

// The acknowledgement (or a cancel) arrived: the waiting sender wakes unless it timed out.
void ack_arrived() {
  Lock g(lk.waiter_lock);
  lk.w.busy = 1;
  lk.w.flags = lk.w.flags | W_ARRIVED;
  const bool wake = (lk.w.flags & W_WAITING) && !(lk.w.flags & W_TIMEOUT);
  lk.w.busy = 0;
  if (wake) abs_wup_tsk(lk.w.tid);
}

void on_ack(uint8_t seq) {
  if (seq != lk.inflight || lk.expect != EXPECT_ACK) return;
  lk.expect = 0;
  ack_arrived();
}

// Waits for the acknowledgement of the frame just written; true when it timed out.
bool wait_ack() {
  abs_wai_sem(lk.waiter_lock);
  lk.w.busy = 1;
  if (lk.w.flags & W_ARRIVED) {
    lk.w.flags = 0;
    lk.w.busy = 0;
    abs_sig_sem(lk.waiter_lock);
    return false;
  }
  lk.w.tid = abs_get_tid();
  lk.w.remain = lk.ack_timeout;
  lk.w.flags = W_WAITING;
  lk.w.busy = 0;
  abs_sig_sem(lk.waiter_lock);
  while (!(lk.w.flags & (W_ARRIVED | W_TIMEOUT))) abs_slp_tsk();
  abs_wai_sem(lk.waiter_lock);
  lk.w.busy = 1;
  const bool timed_out = (lk.w.flags & W_TIMEOUT) != 0;
  lk.w.flags = timed_out && (lk.w.flags & W_ARRIVED) ? W_ARRIVED : 0;
  lk.w.tid = 0;
  lk.w.remain = -1;
  lk.w.busy = 0;
  abs_sig_sem(lk.waiter_lock);
  return timed_out;
}

void timeout_tick(VP_INT) {
  Waiter& w = lk.w;
  if (w.flags != W_WAITING || w.remain == -1) return;
  if (w.remain <= lk.tick) {
    if (w.busy) return;
    w.flags = w.flags | W_TIMEOUT;
    w.remain = -1;
    abs_iwup_tsk(w.tid);
  } else {
    w.remain = w.remain - lk.tick;
  }
}

// Target memory the host may read or write: DRAM only, never across its end.
void* memory(uint32_t addr, uint32_t len) {
  if (!dram_phys_contains(addr, len)) return nullptr;
  return len ? dram_ptr(addr) : nullptr;
}

bool is_ack_probe(int n, const Hdr& h) {
  return n == static_cast<int>(HLINK_HDR) && h.type == HLINK_ACK && h.len == 0 && h.arg == 0;
}

void bulk_read(const Hdr& req) {
  auto* base = static_cast<uint8_t*>(memory(req.arg, req.len));
  if (!base) return;  // outside target memory: not accepted
  Lock g(lk.write_lock);
  answer(HLINK_READ_ACCEPT, req.seq);
  uint32_t block = 1, off = 0;
  int64_t remain = req.len;
  for (;;) {
    const int n = dcc_read_frame(lk.bounce, HLINK_BULK_FRAME, HLINK_HDR);
    if (n < static_cast<int>(HLINK_HDR)) continue;
    const Hdr h = parse(lk.bounce);
    if (is_ack_probe(n, h)) {
      on_ack(h.seq);
      continue;
    }
    if (h.seq != req.seq || h.type == HLINK_ACK) return;
    if (h.type == HLINK_READ_REQ) {
      answer(HLINK_READ_ACCEPT, req.seq);
      continue;
    }
    if (h.type != HLINK_READ_BLOCK_REQ) return;
    if (h.arg != block) {
      if (h.arg != block % 127 + 1) return;
      off += HLINK_READ_BLOCK_BYTES;
      remain -= HLINK_READ_BLOCK_BYTES;
      if (remain <= 0) return;
      block = h.arg;
    }
    // Never more than a block, nor past the end of what the request covered.
    const uint32_t take = static_cast<uint32_t>(
        std::min<int64_t>({h.len, HLINK_READ_BLOCK_BYTES, remain}));
    put_hdr(lk.bounce, HLINK_READ_BLOCK, req.seq, take, block);
    std::memcpy(lk.bounce + HLINK_HDR, base + off, take);
    if (dcc_write_frame(lk.bounce, HLINK_HDR + take) != 0) return;
  }
}

void bulk_write(const Hdr& req) {
  auto* base = static_cast<uint8_t*>(memory(req.arg, req.len));
  if (!base && req.len) return;  // outside target memory: not accepted
  Lock g(lk.write_lock);
  answer(HLINK_WRITE_ACCEPT, req.seq);
  uint32_t expect = 1, acked = 0, off = 0, remain = req.len;
  bool first = true, ended = false;
  while (remain > 0 && !ended) {
    const uint32_t size = remain > HLINK_WRITE_BLOCK_BYTES ? HLINK_WRITE_BLOCK_BYTES : remain;
    lk.bounce[size] = 0xFF;
    const int n = dcc_read_frame(lk.bounce, HLINK_BULK_FRAME + 1, 0);
    if (n == static_cast<int>(size + 1) && lk.bounce[size] == expect) {
      std::memcpy(base + off, lk.bounce, size);
      remain -= size;
      off += size;
      acked = expect;
      expect = expect % 127 + 1;
      first = false;
      answer(HLINK_WRITE_BLOCK_ACK, req.seq, 0, acked);
      continue;
    }
    if (n == static_cast<int>(size + 1) && lk.bounce[size] == acked) {
      answer(HLINK_WRITE_BLOCK_ACK, req.seq, 0, acked);
      continue;
    }
    const Hdr h = n >= static_cast<int>(HLINK_HDR) ? parse(lk.bounce) : Hdr{0, 0, 0, 0};
    if (n == static_cast<int>(HLINK_HDR) && first && h.type == HLINK_WRITE_REQ &&
        h.seq == req.seq) {
      answer(HLINK_WRITE_ACCEPT, req.seq);
    } else if (is_ack_probe(n, h)) {
      on_ack(h.seq);
    } else {
      ended = true;
    }
  }
  const uint32_t last = req.len ? (req.len - 1) % HLINK_WRITE_BLOCK_BYTES + 1 : 0;
  while (!ended) {
    const int n = dcc_read_frame(lk.bounce, HLINK_BULK_FRAME + 1, 0);
    const Hdr h = n >= static_cast<int>(HLINK_HDR) ? parse(lk.bounce) : Hdr{0, 0, 0, 0};
    if (n == static_cast<int>(HLINK_HDR) && h.type == HLINK_WRITE_END && h.seq == req.seq) break;
    if (acked && n == static_cast<int>(last + 1) && lk.bounce[last] == acked) {
      answer(HLINK_WRITE_BLOCK_ACK, req.seq, 0, acked);
      continue;
    }
    ended = true;
  }
  dcc_hook_memory_sync(req.arg, req.len);
}

}  // namespace

int hlink_open(int) {
  const int rc = dcc_open();
  if (rc != 0) return rc;
  lk.expect = 0;
  lk.retries = HLINK_RETRIES;
  lk.ack_timeout = HLINK_ACK_TIMEOUT_MS;
  lk.tick = HLINK_TICK_MS;
  lk.last_err = 0;
  lk.seq = 1;
  lk.last_rx = 0xFF;
  lk.w = {0, 0, -1, 0};
  // Like the channel's poll, the time-out handler only runs while a probe can answer.
  lk.cyc = abs_cre_cyc(arch_debug_probe_attached() ? 1 : 0, 0, timeout_tick,
                       static_cast<uint32_t>(lk.tick));
  for (int* s : {&lk.send_lock, &lk.txbuf_lock, &lk.waiter_lock, &lk.write_lock})
    if (*s <= 0) *s = abs_cre_sem(1, 1);
  return 0;
}

size_t hlink_max_payload() { return HLINK_MAX_PAYLOAD; }
int hlink_last_error() { return lk.last_err; }

int hlink_send(const void* part1, size_t len1, const void* part2, size_t len2) {
  const size_t len = len1 + len2;
  if (len == 0 || len > HLINK_DATA_MAX || (len1 && !part1) || (len2 && !part2))
    return lk.last_err = HLINK_EARGS;
  Lock send(lk.send_lock);
  {
    Lock g(lk.txbuf_lock);
    lk.inflight = ++lk.seq;
    put_hdr(lk.tx, HLINK_DATA, lk.seq, static_cast<uint32_t>(len), 0);
    if (len1) std::memcpy(lk.tx + HLINK_HDR, part1, len1);
    if (len2) std::memcpy(lk.tx + HLINK_HDR + len1, part2, len2);
  }
  int rc = HLINK_ENOACK;
  for (int attempt = 0; attempt < lk.retries; ++attempt) {
    {
      Lock w(lk.write_lock);
      Lock t(lk.txbuf_lock);
      lk.expect = EXPECT_ACK;
      if (const int e = dcc_write_frame(lk.tx, len + HLINK_HDR); e != 0) {
        rc = e;
        break;
      }
    }
    if (!wait_ack()) {
      rc = 0;
      break;
    }
    bool again;
    {
      Lock t(lk.txbuf_lock);
      again = lk.expect == EXPECT_ACK;
      if (again) lk.expect = 0;
    }
    if (again) continue;
    // An acknowledgement or a cancel came as the time ran out: one more wait settles it.
    if (wait_ack()) {
      rc = HLINK_ENOACK;
      break;
    }
    lk.expect = 0;
  }
  lk.expect = 0;
  if (rc != 0) lk.last_err = rc;
  return rc;
}

int hlink_send_direct(const void* data, size_t len, void* reply, size_t reply_max) {
  if (len == 0 || len > HLINK_DATA_MAX || !data || !reply || reply_max < HLINK_HDR)
    return lk.last_err = HLINK_EARGS;
  // The receive task sends this way; it must not wait for another sender's acknowledgement,
  // which only it can read, so it does not queue behind the send lock and keeps its own buffer.
  Lock w(lk.write_lock);
  const uint8_t seq = ++lk.seq;
  put_hdr(lk.direct, HLINK_DATA, seq, static_cast<uint32_t>(len), 0);
  std::memcpy(lk.direct + HLINK_HDR, data, len);
  auto* r = static_cast<uint8_t*>(reply);
  for (int attempt = 0; attempt < lk.retries; ++attempt) {
    if (dcc_write_frame(lk.direct, len + HLINK_HDR) != 0) return -1;
    const int n = dcc_read_frame(r, std::min(len + HLINK_HDR, reply_max), 0);
    if (n < static_cast<int>(HLINK_HDR)) continue;
    const Hdr h = parse(r);
    if (h.type == HLINK_ACK && h.seq == seq) return 0;
    if (h.type == HLINK_ACK) on_ack(h.seq);
  }
  return -1;
}

int hlink_receive(void* buf, size_t max_len) {
  auto* b = static_cast<uint8_t*>(buf);
  if (max_len < HLINK_HDR) return HLINK_EARGS;
  for (;;) {
    const int n = dcc_read_frame(b, max_len, HLINK_HDR);
    if (n < static_cast<int>(HLINK_HDR)) continue;
    const Hdr h = parse(b);
    switch (h.type) {
      case HLINK_DATA: {
        answer(HLINK_ACK, h.seq);
        if (h.seq == lk.last_rx) break;  // a repeat after a lost acknowledgement
        // Only a payload that came whole and fits the caller's buffer is handed on.
        if (h.len == 0 || h.len > static_cast<uint32_t>(n) - HLINK_HDR) break;
        lk.last_rx = h.seq;
        std::memmove(b, b + HLINK_HDR, h.len);
        return static_cast<int>(h.len);
      }
      case HLINK_PING: answer(HLINK_PONG, h.seq); break;
      case HLINK_ACK: on_ack(h.seq); break;
      case HLINK_CANCEL:
        lk.expect = EXPECT_CANCELLED;
        ack_arrived();
        break;
      case HLINK_READ_REQ: bulk_read(h); break;
      case HLINK_WRITE_REQ: bulk_write(h); break;
      default: break;
    }
  }
}
