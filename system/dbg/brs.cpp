// The object browser on port "brs": browser modules that snapshot objects for the host (the
// kernel object module in slot 1, the file system's in slot 3), and the event trace with its
// filters and the deferred event request.
#include <algorithm>
#include <cstring>

#include "abs.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "dbg.h"
#include "dbg_agent.h"
#include "kobj_dump.h"
#include "sys_heap.h"
#include "system.h"

namespace {

constexpr int MODULES = 4;
// This bounds the filter count the host may send in command 0x10012. It equals FILTER_ENTRIES, so
// a count that passes the check also fits a FilterTable.
constexpr size_t STAGE_ENTRIES = 8;
constexpr size_t FILTER_ENTRIES = 8;
constexpr int NOTIFY_MAX = 5;

using Module = brs_module;

// A filter entry: four selector bytes, two words, a 16-bit value, the hit count, its threshold
// and the active word.
struct Filter {
  uint8_t sel[4];
  uint32_t w[2];
  uint16_t value;
  uint8_t hits;
  uint8_t threshold;
  uint32_t active;
};

struct FilterTable {
  uint32_t count;
  Filter e[FILTER_ENTRIES];
};

// TF_FROZEN and TF_RECORDING are independent bits. Freezing leaves TF_RECORDING set, so clearing
// the freeze lets a running trace carry on.
enum : uint32_t { TF_CONFIGURED = 1, TF_FROZEN = 2, TF_RECORDING = 4, TF_STOP_FULL = 8 };

struct Trace {
  uint32_t flags;
  uint32_t capacity;  // records of 32 bytes
  uint32_t count;
  // Both are record indexes, not byte offsets: wr is the next slot to fill, rd the oldest valid
  // record. They are equal both when the buffer is empty and when it is full, so count has to tell
  // the two apart.
  uint32_t wr, rd;
  uint8_t* buf;
  // Table 0 drops matching records, table 1 starts recording and table 2 stops it; see
  // brs_trace_record.
  FilterTable filters[3];
  int (*notify[NOTIFY_MAX])(int);
};

struct Browser {
  int port;
  // Slot numbers are 1-based in requests and registration, so slot n lives at mod[n - 1].
  Module* mod[MODULES];
  Module kobj;  // slot 1
  uint32_t busy;  // 1 while a module command runs, 2 while the modules reset
  Trace trace;
  // The deferred event request.
  bool waiting;
  uint32_t wait_addr;
  uint16_t wait_seq;
  // The trace buffer the browser owns.
  uint8_t* own_buf;
  uint32_t own_size;
  // True when own_buf came from the system heap. A host buffer is merely forgotten on release,
  // never freed here.
  bool owned;
  bool halves;
  // Pending event codes.
  int ring[BRS_PENDING];
  int ring_rd, ring_n;
  uint8_t* stage;  // 8 filter entries of 16 bytes in DRAM, filled by the host's bulk write
  uint8_t* info;   // the kernel object module's information record in DRAM
  kobj_work work;
} br;
FW_BSS(br);

// A value the information record points at; 0 for a null or foreign pointer.
uint32_t info_word(int i) { return get_le32(br.info + 4 * i); }
uint32_t deref32(uint32_t a) { return dram_phys_contains(a, 4) ? get_le32(static_cast<uint8_t*>(dram_ptr(a))) : 0; }
// The bool keeps a count of zero apart from a missing pointer, which lets kobj_enable fall back to
// the kernel's count in the second case alone. deref32 can't make that distinction.
bool deref16(uint32_t a, uint16_t* v) {
  if (!dram_phys_contains(a, 2)) return false;
  const auto* p = static_cast<const uint8_t*>(dram_ptr(a));
  *v = static_cast<uint16_t>(p[0] | p[1] << 8);
  return true;
}

// ---- the kernel object module ----

void kobj_enable(Module& m) {
  kobj_work& w = br.work;
  // Start from an empty work record so that limits from an earlier enable don't survive when the
  // host has since cleared a pointer.
  w = kobj_work{};
  w.stack_size = deref32(info_word(0));
  w.hdr_word1 = deref32(info_word(1));
  w.hdr_word2 = deref32(info_word(2));
  w.stack_low = info_word(37) && dram_phys_contains(info_word(37), 4) ? info_word(37) : 0;
  // The counts the host points at; where it gives none, the kernel's own (the control blocks
  // are the kernel's host records here, so the tables' own words are not read).
  uint16_t slots[KOBJ_KINDS], statics[KOBJ_KINDS];
  kobj_kernel_counts(slots, statics);
  for (int k = 0; k < KOBJ_KINDS; ++k) {
    uint16_t v;
    w.statics[k] = deref16(info_word(3 + k), &v) ? v : statics[k];
    // The host may lower the number of slots to dump but not raise it above the kernel's count:
    // with 32 kernel slots, a host value of 100 gives 32 and a value of 10 gives 10.
    w.slots[k] = deref16(info_word(13 + k), &v) ? std::min(v, slots[k]) : slots[k];
  }
  uint16_t n = 0;
  if (info_word(23) && deref16(info_word(23), &n)) {
    w.routines = n;
    w.routine_table = info_word(26);
  }
  // The dump command allocates exactly this many bytes, so the size must be computed after all the
  // limits above are final.
  m.dump_size = static_cast<uint32_t>(kobj_dump_size(w));
}
size_t kobj_fill(std::span<uint32_t> out) { return kobj_dump_fill(br.work, out); }

void noop() {}
int query_one() { return 1; }

void modules_init() {
  Module& k = br.kobj;
  k = Module{};
  br.mod[0] = &k;
  k.info_addr = dram_phys(br.info);
  k.info_size = BRS_INFO_SIZE;
  k.disable = noop;
  k.enable = kobj_enable;
  k.query = query_one;
  k.reset = noop;
  k.fill = kobj_fill;
}

// ---- the trace ----

void ring_clear() { br.ring_rd = br.ring_n = 0; }

void notify(int code) {
  for (auto* fn : br.trace.notify)
    if (fn) fn(code);
}

void trace_clear_filters() {
  for (auto& t : br.trace.filters) t = FilterTable{};
  for (auto*& fn : br.trace.notify) fn = nullptr;
}

void free_own() {
  if (br.owned && br.own_buf) sys_heap_free(br.own_buf);
  br.own_buf = nullptr;
  br.own_size = 0;
  br.owned = false;
}

// The size is rounded down to 64 bytes, halved and rounded again if halves is set, then divided
// into 32-byte records. For 1000 bytes that is 960, or 30 records; with halves it is 480, rounded
// to 448, or 14 records. Fewer than 64 bytes give 0, which brs_trace_record refuses.
uint32_t usable_records(uint32_t size, bool halves) {
  uint32_t u = size & ~63u;
  if (halves) u = (u / 2) & ~63u;
  return u / 32;
}

// A buffer: the host's (in DRAM) or one the browser allocates. Internal result 0, or -11 when
// no memory.
int take_buffer(uint32_t addr, uint32_t size) {
  uint8_t* p = nullptr;
  bool owned = false;
  if (addr == 0) {
    p = static_cast<uint8_t*>(sys_heap_alloc(size));
    if (!p) return -11;
    owned = true;
  } else {
    // Code 11 reaches the host as -21 through status_of.
    if (!dram_phys_contains(addr, size)) return 11;
    p = static_cast<uint8_t*>(dram_ptr(addr));
  }
  // The old buffer is released only once the new one is known to be good, so a failed request
  // leaves the current buffer and its records in place.
  free_own();
  br.own_buf = p;
  br.own_size = size;
  br.owned = owned;
  br.trace.buf = p;
  br.trace.capacity = usable_records(size, br.halves);
  br.trace.count = br.trace.wr = br.trace.rd = 0;
  return 0;
}

// Maps the positive internal codes to the host's status values, for example 4 to -13. Negative
// values, such as -11 from take_buffer or -131, are already in host form and pass through; an
// unlisted positive code becomes -22.
int status_of(int internal) {
  switch (internal) {
    case 0: return 0;
    case 1: return -17;
    case 2: return -3;
    case 3: return -19;
    case 4: return -13;
    case 5: return -12;
    case 6: return -18;
    case 10: return -20;
    case 11: return -21;
    default: return internal < 0 ? internal : -22;
  }
}

// A zero selector byte, a word of 0xFFFFFFFF and a zero value are wildcards. The value is compared
// with the 16 bits at byte 20 of the record.
bool filter_match(Filter& f, const uint8_t rec[32]) {
  if (!f.active) return false;
  for (int i = 0; i < 4; ++i)
    if (f.sel[i] && f.sel[i] != rec[i]) return false;
  if (f.w[0] != 0xFFFFFFFFu && f.w[0] != get_le32(rec + 4)) return false;
  if (f.w[1] != 0xFFFFFFFFu && f.w[1] != get_le32(rec + 8)) return false;
  if (f.value && f.value != static_cast<uint16_t>(get_le32(rec + 20))) return false;
  // The entry fires from the threshold-th match on. With threshold 3, the first two matches return
  // false, the third and later ones true. Thresholds 0 and 1 both fire at once. The count stops at
  // the threshold, so it can't wrap.
  if (f.hits < f.threshold) {
    ++f.hits;
    if (f.hits < f.threshold) return false;
  }
  return true;
}

bool table_match(int t, const uint8_t rec[32]) {
  FilterTable& ft = br.trace.filters[t];
  for (uint32_t i = 0; i < ft.count && i < FILTER_ENTRIES; ++i)
    if (filter_match(ft.e[i], rec)) {
      // A start trigger is one-shot: once fired, it stays inactive until the host loads the table
      // again.
      if (t == 1) ft.e[i].active = 0;
      return true;
    }
  return false;
}

void trace_reset_all(int arg) {
  trace_clear_filters();
  br.trace.flags &= ~(TF_RECORDING | TF_FROZEN | TF_STOP_FULL);
  if (arg) br.trace.flags = 0;
  free_own();
  if (!br.trace.buf || !(br.trace.flags & TF_CONFIGURED)) br.trace.buf = nullptr, br.trace.flags = 0;
  ring_clear();
}

// Runs with interrupts locked, since it drops the buffer that brs_trace_record writes to. It also
// cancels a deferred event request, so the host must send a new one after the reset.
int trace_reset_hook(int arg) {
  IrqLockNested g;
  trace_reset_all(arg);
  br.trace.flags = 0;
  br.trace.buf = nullptr;
  br.waiting = false;
  return 0;
}

int module_reset_hook(int) {
  // Refuse while a command is inside a module. In the other direction, busy value 2 makes
  // brs_module_command answer BRS_ERESET until the loop below is done.
  if (br.busy == 1) return -1;
  br.busy = 2;
  for (Module* m : br.mod)
    if (m && m->reset) m->reset();
  br.busy = 0;
  return 0;
}

}  // namespace

uint32_t brs_info_address() { return br.info ? dram_phys(br.info) : 0; }
uint32_t brs_trace_flags() { return br.trace.flags; }
uint32_t brs_trace_count() { return br.trace.count; }

// Slot 1 is refused because it belongs to the built-in kernel object module. The pointer is stored
// as it is, so the module must outlive its registration.
int brs_register_module(int slot, brs_module* m) {
  if (slot < 2 || slot > MODULES) return BRS_ERANGE;
  br.mod[slot - 1] = m;
  return 0;
}

void brs_init() {
  if (!br.info) br.info = static_cast<uint8_t*>(sys_heap_alloc(BRS_INFO_SIZE));
  if (!br.stage) br.stage = static_cast<uint8_t*>(sys_heap_alloc(STAGE_ENTRIES * 16));
  if (br.info) std::memset(br.info, 0, BRS_INFO_SIZE);
  if (br.stage) std::memset(br.stage, 0, STAGE_ENTRIES * 16);
  if (br.info) modules_init();
  dbg_register_hook(DBG_HOOK_TRACE_RESET, trace_reset_hook);
  dbg_register_hook(DBG_HOOK_MODULE_RESET, module_reset_hook);
  br.busy = 0;
}

// Returns the reply length, 12 bytes on every path: the status, then two result words that stay
// zero unless the command fills them.
size_t brs_module_command(const brs_request& req, uint32_t reply[3]) {
  reply[0] = reply[1] = reply[2] = 0;
  auto status = [&](int s) {
    reply[0] = static_cast<uint32_t>(s);
    return size_t{12};
  };
  if (br.busy == 2) return status(BRS_ERESET);
  const uint32_t n = req.w[1];
  if (n == 0 || n > MODULES) return status(BRS_ERANGE);
  if (!br.mod[n - 1] || !br.mod[n - 1]->fill) return status(BRS_EEMPTY);
  Module& m = *br.mod[n - 1];
  br.busy = 1;
  // Clears busy on every return below, including the error returns inside the switch.
  struct Done {
    ~Done() { br.busy = 0; }
  } done;
  switch (req.w[0]) {
    case 0x20001: reply[1] = m.info_addr; return status(0);
    case 0x20002: m.enable(m); m.enabled = 1; return status(0);
    case 0x20003: m.disable(); m.enabled = 0; return status(0);
    case 0x20004: reply[1] = static_cast<uint32_t>(m.query()); return status(0);
    case 0x20005: {
      // The size is the one the enable computed from the limits, so a dump never outgrows it.
      if (!m.enabled || !m.dump_size) return status(BRS_ECODE);
      // On success the host gets the physical address and keeps the buffer until it hands that
      // address back with command 0x20006.
      auto* buf = static_cast<uint32_t*>(sys_heap_alloc(m.dump_size));
      if (!buf) return status(BRS_ENOMEM);
      const size_t bytes = m.fill(std::span<uint32_t>(buf, m.dump_size / 4));
      reply[1] = dram_phys(buf);
      reply[2] = static_cast<uint32_t>(bytes);
      return status(0);
    }
    case 0x20006: {
      const uint32_t a = req.w[2];
      if (!dram_phys_contains(a, 4) || sys_heap_free(dram_ptr(a)) != 0) return status(-1);
      return status(0);
    }
    default: return status(BRS_ECODE);
  }
}

// Returns the reply length in bytes. Zero means that no reply is due yet, and brs_task then sends
// none.
size_t brs_trace_command(const brs_request& req, uint32_t reply[5], uint32_t addr, uint16_t seq) {
  Trace& t = br.trace;
  for (int i = 0; i < 5; ++i) reply[i] = 0;
  int r = 0;
  const bool configured = t.flags & TF_CONFIGURED, frozen = t.flags & TF_FROZEN,
             recording = t.flags & TF_RECORDING;
  switch (req.w[0]) {
    case 0x10001:
      if (!configured) r = 1;
      else if (frozen) r = 6;
      else if (!recording) r = 3;
      else t.count = t.wr = t.rd = 0;
      break;
    case 0x10002:
      if (!frozen) r = 10;
      else t.flags &= ~TF_FROZEN;
      break;
    case 0x10003:
      // The buffer is not released here. own_buf still records it, so the next take_buffer frees
      // it if it came from the heap.
      for (auto& f : t.filters) f = FilterTable{};
      t.flags = 0;
      for (auto*& fn : t.notify) fn = nullptr;
      ring_clear();
      break;
    case 0x10004: reply[1] = t.count; break;
    case 0x10005: reply[1] = t.capacity; break;
    case 0x10006:
      reply[1] = dcc_hook_clock_rate(0);
      if (!reply[1]) r = 2;
      break;
    case 0x10007: {
      if (configured) {
        r = 4;
        break;
      }
      br.halves = req.w[4] & 0xFF;
      // Must come before notify[0] is set below, because it clears the notify table along with the
      // filters.
      trace_clear_filters();
      r = take_buffer(req.w[1], req.w[2]);
      if (r) break;
      t.flags = TF_CONFIGURED | ((req.w[3] & 0xFF) ? uint32_t{TF_STOP_FULL} : 0u);
      t.notify[0] = brs_post_event;
      break;
    }
    case 0x10008: reply[1] = 0; break;
    case 0x10009:
      if (recording) r = 3;
      else r = take_buffer(req.w[1], req.w[2]);
      break;
    case 0x1000A: case 0x1000C: case 0x1000D:
      reply[1] = br.stage ? dram_phys(br.stage) : 0;
      r = -131;
      break;
    case 0x1000B:
      br.halves = req.w[1] != 0;
      t.capacity = usable_records(br.own_size, br.halves);
      // The old indexes may lie beyond the new capacity, so changing the split also discards the
      // recorded data.
      t.count = t.wr = t.rd = 0;
      break;
    case 0x1000E:
      if (!configured) r = 1;
      else if (frozen) r = 6;
      else if (recording) r = 3;
      else {
        t.count = t.wr = t.rd = 0;
        t.flags |= TF_RECORDING;
        notify(1);
      }
      break;
    case 0x1000F:
      if (!recording) r = 3;
      else {
        t.flags &= ~TF_RECORDING;
        notify(4);
      }
      break;
    case 0x10010:
      if (req.w[1]) t.flags |= TF_STOP_FULL;
      else t.flags &= ~TF_STOP_FULL;
      break;
    case 0x10011:
      if (!configured) {
        r = 1;
        break;
      }
      t.flags |= TF_FROZEN;
      // The valid records: from the oldest to the end of the buffer, then the wrapped part.
      reply[1] = t.buf ? dram_phys(t.buf) + t.rd * 32 : 0;
      // With capacity 4, count 4 and rd 1, the first part is 3 records starting at index 1, and
      // reply[4] reports the 1 remaining record at the start of the buffer. Without a wrap,
      // reply[4] is 0.
      reply[2] = std::min(t.count, t.capacity - t.rd);
      reply[3] = t.buf ? dram_phys(t.buf) : 0;
      reply[4] = t.count - reply[2];
      break;
    case 0x10012: {
      const uint32_t n = req.w[1], which = req.w[2];
      if (n > STAGE_ENTRIES || which > 2 || !br.stage) {
        r = 11;
        break;
      }
      FilterTable& ft = t.filters[which];
      // Clearing first makes n = 0 a way to empty the table, and it resets the hit counts of the
      // old entries.
      ft = FilterTable{};
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* s = br.stage + 16 * i;
        Filter& f = ft.e[i];
        std::memcpy(f.sel, s, 4);
        f.w[0] = get_le32(s + 4);
        f.w[1] = get_le32(s + 8);
        f.value = static_cast<uint16_t>(s[12] | s[13] << 8);
        f.hits = 0;
        f.threshold = s[15];
        f.active = 1;
      }
      ft.count = n;
      break;
    }
    case 0x10101:
      br.waiting = true;
      br.wait_addr = addr;
      br.wait_seq = seq;
      // The address and sequence number kept above let brs_deliver_event answer this request
      // later, when an event is pending.
      return 0;
    default:
      reply[0] = static_cast<uint32_t>(-4);
      return 20;
  }
  reply[0] = static_cast<uint32_t>(status_of(r));
  return 20;
}

// A full ring rejects the new event with -1 and keeps the older ones. notify ignores that result,
// so such an event is lost to the host.
int brs_post_event(int code) {
  IrqLockNested g;
  if (br.ring_n >= BRS_PENDING) return -1;
  br.ring[(br.ring_rd + br.ring_n) % BRS_PENDING] = code;
  ++br.ring_n;
  return 0;
}

// Reports zero while the host has no request outstanding, even if events are queued;
// brs_pending_events gives the raw number.
int brs_event_count() { return br.waiting ? br.ring_n : 0; }
int brs_pending_events() { return br.ring_n; }

int brs_deliver_event() {
  int code;
  {
    IrqLockNested g;
    if (!br.waiting || br.ring_n == 0) return -1;
    code = br.ring[br.ring_rd];
    br.ring_rd = (br.ring_rd + 1) % BRS_PENDING;
    --br.ring_n;
    // One request gets one event. Further events stay in the ring until the host asks again with
    // 0x10101.
    br.waiting = false;
  }
  uint32_t ans[5] = {0, static_cast<uint32_t>(code), 0, 0, 0};
  return port_reply(br.wait_addr, br.wait_seq, sizeof ans, ans);
}

// Returns -1 when the trace can't take records at all, and 0 otherwise, even if a filter dropped
// the record.
int brs_trace_record(const uint8_t rec[32]) {
  Trace& t = br.trace;
  if (!(t.flags & TF_CONFIGURED) || (t.flags & TF_FROZEN) || !t.buf || !t.capacity) return -1;
  if (!(t.flags & TF_RECORDING)) {
    // While stopped, a record is only checked against the start triggers. The one that fires goes
    // on to the steps below and can be stored itself, whereas the record that fires a stop trigger
    // is not stored.
    if (!table_match(1, rec)) return 0;
    t.flags |= TF_RECORDING;
    notify(2);
  } else if (table_match(2, rec)) {
    t.flags &= ~TF_RECORDING;
    notify(5);
    return 0;
  }
  if (table_match(0, rec)) return 0;
  std::memcpy(t.buf + 32 * t.wr, rec, 32);
  t.wr = (t.wr + 1) % t.capacity;
  if (t.count < t.capacity) {
    ++t.count;
  } else {
    // The buffer was full, so the write above replaced the oldest record and rd moves on to the
    // next oldest.
    t.rd = (t.rd + 1) % t.capacity;
  }
  // Checked after the store, so the record that fills the buffer is kept before recording ends.
  if ((t.flags & TF_STOP_FULL) && t.count == t.capacity) {
    t.flags &= ~TF_RECORDING;
    notify(7);
  }
  return 0;
}

void brs_task(VP_INT) {
  br.port = port_open(BRS_PORT, "brs");
  if (br.port <= 0) abs_ext_tsk();
  brs_init();
  for (;;) {
    // Zeroed for each message, so words that a short request leaves out read as zero.
    uint32_t req[5] = {};
    size_t reply_max = 0;
    port_sender from{};
    const int n = port_receive(br.port, sizeof req, req, &reply_max, &from);
    if (n < 0) continue;
    brs_request r;
    std::memcpy(r.w, req, sizeof r.w);
    if (n < 4) {
      const uint32_t err = static_cast<uint32_t>(-1);
      port_reply_error(from.addr, from.seq, std::min<size_t>(4, reply_max), &err);
      continue;
    }
    // The upper half of the command word picks the group: 0x10012 goes to the trace, 0x20005 to
    // the modules.
    switch (r.w[0] & 0xFFFF0000u) {
      case 0x10000: {
        uint32_t ans[5];
        const size_t len = brs_trace_command(r, ans, from.addr, from.seq);
        if (len) port_reply(from.addr, from.seq, std::min(len, reply_max), ans);
        break;
      }
      case 0x20000: {
        uint32_t ans[3];
        const size_t len = brs_module_command(r, ans);
        port_reply(from.addr, from.seq, std::min(len, reply_max), ans);
        break;
      }
      default: {
        const uint32_t err = static_cast<uint32_t>(-1);
        port_reply_error(from.addr, from.seq, std::min<size_t>(4, reply_max), &err);
      }
    }
  }
}
