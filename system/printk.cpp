// The debug print service. Writers format one line under the CPU lock and append it to the core
// log ring; the print daemon, at low priority, copies new text to UART 0 while the ARM output
// switch is on and turns the DSP's log records into lines. Every piece of text appended to the
// ring is also handed to the board's debug port, which taps the log.
#include "printk.h"

#include "arch/dsp_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "sysmem.h"
#include "system.h"

static_assert(MEMLOG_DSP == DSP_LOG_BASE && DSP_LMSG_COUNT == DSP_LOG_RECORDS);
static_assert(MEMLOG_DSP_SIZE == DSP_LOG_RECORDS * sizeof(dsp_lmsg));

namespace {

constexpr uint32_t UART0 = UART0_BASE;
constexpr uint32_t UART_LSR = UART0 + 0x14;
constexpr uint8_t LSR_THRE = 0x20;
constexpr uint32_t DBGPORT = DBGPORT_BASE;
constexpr uint32_t DBGPORT_ADDR = DBGPORT + 0x00;
constexpr uint32_t DBGPORT_LEN = DBGPORT + 0x04;
constexpr FLGPTN WAKE = 0x1;
// DSP format addresses are offsets in the DSP's address space from the section's base.
constexpr uint32_t DSP_ADDR_BIAS = 0x10000000;

struct PrintState {
  alignas(8) uint8_t daemon_stack[PRINT_DAEMON_STACK];
  uint32_t ring_base;
  uint32_t ring_size;
  uint32_t rd;
  uint32_t wr;  // may equal ring_size; the next append wraps
  int32_t msg_start[PRINTK_MSG_SLOTS];
  uint32_t msg_next;
  uint32_t dsp_base;
  uint32_t dsp_count;
  uint32_t dsp_rd;
  uint32_t dsp_expect;
  dsp_lmsg_fn hook;
  void* hook_arg;
  int run;
  ID daemon_id;
  ID flag_id;
  int arm_on;
  int dsp_on;
  uint32_t sec_code;
  uint32_t sec_mdxf;
  uint32_t sec_memd;
  uint32_t dropped;
  bool ring_ready;
};
PrintState ps;

char line_buf[PRINTK_LINE_SIZE];
char raw_buf[PRINTK_LINE_SIZE];
int initialised;
int color_level;
char tsk_names[TCB_NUM][TSK_NAME_SIZE];
FW_BSS(ps);
FW_BSS(line_buf);
FW_BSS(raw_buf);
FW_BSS(initialised);
FW_BSS(color_level);
FW_BSS(tsk_names);

uint8_t* ring() { return dram_at<uint8_t>(ps.ring_base); }
const dsp_lmsg* dsp_rec(uint32_t i) {
  return dram_at<const dsp_lmsg>(ps.dsp_base + i * sizeof(dsp_lmsg));
}

// The CPU lock in the form the caller's context needs.
class PrintLock {
 public:
  PrintLock() : isr_(sns_ctx()) { isr_ ? iloc_cpu() : loc_cpu(); }
  ~PrintLock() { isr_ ? iunl_cpu() : unl_cpu(); }
  PrintLock(const PrintLock&) = delete;
  PrintLock& operator=(const PrintLock&) = delete;
  bool isr() const { return isr_; }

 private:
  bool isr_;
};

// The rings themselves need no kernel object, so a print from any context can set them up; the
// daemon waits for the first print from a task.
void ring_init() {
  std::memset(dram_ptr(MEMLOG_CORE), 0, MEMLOG_CORE_SIZE);
  std::memset(dram_ptr(MEMLOG_DSP), 0, MEMLOG_DSP_SIZE);
  ps.ring_base = MEMLOG_CORE;
  ps.ring_size = MEMLOG_CORE_SIZE;
  ps.rd = ps.wr = 0;
  for (auto& m : ps.msg_start) m = -1;
  ps.msg_next = 0;
  ps.dsp_base = MEMLOG_DSP;
  ps.dsp_count = DSP_LMSG_COUNT;
  ps.dsp_rd = 0;
  ps.dsp_expect = 1;
  ps.hook = nullptr;
  ps.hook_arg = nullptr;
  ps.arm_on = ps.dsp_on = 0;
  ps.sec_code = ps.sec_mdxf = ps.sec_memd = 0;
  ps.dropped = 0;
  color_level = 1;
  ps.ring_ready = true;
}

void print_start() {
  if (!ps.ring_ready) ring_init();
  if (initialised || sns_ctx()) return;
  initialised = 1;
  ID self = 0;
  get_tid(&self);
  const T_CFLG cflg{TA_CLR, 0};
  const ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) return;
  ps.flag_id = flg;
  const T_CTSK ctsk{TA_ACT, static_cast<VP_INT>(self), print_daemon_task, PRINT_DAEMON_PRI,
                    sizeof ps.daemon_stack, ps.daemon_stack};
  const ER_ID tid = acre_tsk(&ctsk);
  if (tid <= 0) return;
  ps.daemon_id = tid;
  set_tsk_name(tid, "print_daemon_task");
  slp_tsk();
}

uint32_t pending() {
  const uint32_t r = ps.rd % ps.ring_size, w = ps.wr % ps.ring_size;
  return (w + ps.ring_size - r) % ps.ring_size;
}

void tap(uint32_t off, uint32_t n) {
  if (!n) return;
  writel(DBGPORT_ADDR, ps.ring_base + off);
  writel(DBGPORT_LEN, n);
}

// Appends n bytes (CPU locked). Unsent text that the new bytes would overwrite is given up: the
// read position moves past it and the bytes are counted, so that a full ring never reads as
// empty. At most ring_size - 1 bytes wait.
void ring_put(const char* p, uint32_t n) {
  const uint32_t size = ps.ring_size;
  const uint32_t waiting = pending();
  if (waiting + n > size - 1) {
    const uint32_t drop = waiting + n - (size - 1);
    ps.rd = (ps.rd % size + drop) % size;
    ps.dropped += drop;
  }
  const uint32_t w = ps.wr;
  if (w + n > size) {
    const uint32_t first = size - w;
    std::memcpy(ring() + w, p, first);
    std::memcpy(ring(), p + first, n - first);
    ps.wr = n - first;
    tap(w, first);
    tap(0, n - first);
  } else {
    std::memcpy(ring() + w, p, n);
    ps.wr = w + n;
    tap(w, n);
  }
}

void note_message(uint32_t start) {
  ps.msg_start[ps.msg_next] = static_cast<int32_t>(start);
  ps.msg_next = (ps.msg_next + 1) % PRINTK_MSG_SLOTS;
}

// Formats into buf (capacity cap, NUL included) and returns the length; a line that does not fit
// is cut and ends in the truncation mark.
uint32_t format_line(char* buf, size_t cap, const char* fmt, va_list ap) {
  const int n = std::vsnprintf(buf, cap, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  if (static_cast<size_t>(n) < cap) return static_cast<uint32_t>(n);
  const size_t len = cap - 1;
  std::memcpy(buf + len - (sizeof PRINTK_TRUNC_MARK - 1), PRINTK_TRUNC_MARK,
              sizeof PRINTK_TRUNC_MARK - 1);
  return static_cast<uint32_t>(len);
}

int vprint_line(const char* fmt, va_list ap) {
  if (!fmt) return 0;
  print_start();
  uint32_t n;
  {
    PrintLock lk;
    n = format_line(line_buf, PRINTK_LINE_SIZE - 1, fmt, ap);
    line_buf[n++] = '\r';
    line_buf[n++] = '\n';
    const uint32_t start = ps.wr % ps.ring_size;  // a message after the ring's end begins at 0
    ring_put(line_buf, n);
    note_message(start);
    // Setting the flag may switch to the daemon: leave the lock first.
    if (lk.isr()) return static_cast<int>(n);
  }
  if (ps.flag_id > 0) set_flg(ps.flag_id, WAKE);
  return static_cast<int>(n);
}

void uart_write_polled(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    while (!(readb(UART_LSR) & LSR_THRE)) {
    }
    writeb(UART0, p[i]);
  }
}

// The next stretch of unsent text: [r, r + len).
bool next_chunk(uint32_t* r, uint32_t* len, bool* to_end) {
  if (ps.rd == ps.wr) return false;
  *r = ps.rd;
  *to_end = !(ps.wr > ps.rd);
  *len = *to_end ? ps.ring_size - ps.rd : ps.wr - ps.rd;
  return true;
}

void advance(uint32_t r, uint32_t len, bool to_end) {
  ps.rd = r + len;
  if (to_end && ps.rd >= ps.ring_size) ps.rd = 0;
}

void drain_ring() {
  for (;;) {
    uint32_t r, len;
    bool to_end;
    loc_cpu();
    if (!next_chunk(&r, &len, &to_end)) {
      unl_cpu();
      return;
    }
    if (!ps.arm_on) {
      ps.rd = ps.wr;
      unl_cpu();
      return;
    }
    unl_cpu();
    uart_write_polled(ring() + r, len);
    loc_cpu();
    // A writer that overran the ring moved the read position itself: keep its choice.
    if (ps.rd == r) advance(r, len, to_end);
    unl_cpu();
  }
}

const char* section_label(uint8_t s) { return s == 0 ? "code" : s == 2 ? "mdxf" : "memd"; }

// Copies a NUL-terminated string that lies at a physical address into buf (capacity cap); false
// when the address is not in DRAM.
bool copy_dram_string(uint32_t phys, char* buf, size_t cap) {
  if (phys < DRAM_PHYS_BASE || phys - DRAM_PHYS_BASE >= DRAM_SIZE) return false;
  const size_t avail = DRAM_SIZE - (phys - DRAM_PHYS_BASE);
  const auto* s = static_cast<const char*>(dram_ptr(phys));
  size_t i = 0;
  for (; i + 1 < cap && i < avail && s[i]; ++i) buf[i] = s[i];
  buf[i] = '\0';
  return true;
}

// A "%s" argument of a DSP line: a DSP address in the format string's section.
bool section_string(const void* ctx, uint32_t addr, char* buf, size_t cap) {
  const uint32_t base = *static_cast<const uint32_t*>(ctx);
  return copy_dram_string(base + addr + DSP_ADDR_BIAS, buf, cap);
}

int format_dsp(char* out, size_t cap, const dsp_lmsg* rec, uint32_t code, uint32_t mdxf,
               uint32_t memd) {
  out[0] = '\0';
  if (rec->fmt == 0) return 0;
  const uint32_t base = rec->section == 0 ? code : rec->section == 2 ? mdxf : memd;
  size_t pos = 0;
  const char* label = section_label(rec->section);
  if (rec->thread)
    printk_append(out, cap, &pos, "[%s:th%d:%d] ", label, rec->thread - 1,
                  static_cast<int>(rec->seq));
  else
    printk_append(out, cap, &pos, "[%s::%d] ", label, static_cast<int>(rec->seq));
  char fmt[PRINTK_LINE_SIZE];
  if (base == 0 || !copy_dram_string(base + rec->fmt + DSP_ADDR_BIAS, fmt, sizeof fmt))
    printk_append(out, cap, &pos, "???");
  else
    printk_format_dsp_body(out, cap, &pos, fmt, rec->arg, section_string, &base);
  return static_cast<int>(pos);
}

void drain_dsp() {
  const dsp_lmsg* rec = dsp_rec(ps.dsp_rd);
  inv_d_cache_region(rec, sizeof *rec);
  // A full lap at most: records the DSP writes meanwhile wait for the next pass.
  for (uint32_t k = 0; k < ps.dsp_count && rec->seq >= ps.dsp_expect; ++k) {
    if (ps.dsp_on) {
      VP blk = nullptr;
      if (get_mpl(HEAP_MPLID, PRINTK_LINE_SIZE, &blk) == E_OK) {
        char* line = static_cast<char*>(blk);
        int n = format_dsp(line, PRINTK_LINE_SIZE - 1, rec, ps.sec_code, ps.sec_mdxf,
                           ps.sec_memd);
        if (n > 0 && line[n - 1] == '\n') --n;
        line[n++] = '\r';
        line[n++] = '\n';
        loc_cpu();
        ring_put(line, static_cast<uint32_t>(n));
        unl_cpu();
        rel_mpl(HEAP_MPLID, blk);
      } else {
        printk("out of memory");
      }
    }
    if (ps.hook) ps.hook(ps.hook_arg, rec, sizeof *rec);
    ps.dsp_expect = rec->seq + 1;
    ps.dsp_rd = (ps.dsp_rd + 1) % ps.dsp_count;
    rec = dsp_rec(ps.dsp_rd);
    inv_d_cache_region(rec, sizeof *rec);
  }
}

}  // namespace

void printk_append(char* out, size_t cap, size_t* pos, const char* fmt, ...) {
  if (*pos + 1 >= cap) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out + *pos, cap - *pos, fmt, ap);
  va_end(ap);
  if (n > 0) *pos = std::min(*pos + static_cast<size_t>(n), cap - 1);
}

void printk_format_dsp_body(char* out, size_t cap, size_t* pos, const char* fmt,
                            const uint32_t* args, dsp_text_fn text, const void* ctx) {
  int next = 0;
  for (const char* p = fmt; *p && *pos + 1 < cap;) {
    if (*p != '%') {
      out[(*pos)++] = *p++;
      out[*pos] = '\0';
      continue;
    }
    const uint32_t arg = next < 5 ? args[next] : 0;
    ++next;
    char spec[32] = "%";
    size_t sl = 1;
    ++p;
    while (*p && std::strchr("-+ #0", *p) && sl < 8) spec[sl++] = *p++;
    while (*p >= '0' && *p <= '9' && sl < 12) spec[sl++] = *p++;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      spec[sl++] = *p++;
      while (*p >= '0' && *p <= '9' && sl < 20) spec[sl++] = *p++;
      while (*p >= '0' && *p <= '9') ++p;
    }
    while (*p && std::strchr("hlLqjzt", *p)) ++p;  // every argument is a 32-bit word
    const char conv = *p ? *p++ : '\0';
    spec[sl] = conv;
    spec[sl + 1] = '\0';
    switch (conv) {
      case '%': printk_append(out, cap, pos, "%%"); break;
      case 'd': case 'i': printk_append(out, cap, pos, spec, static_cast<int32_t>(arg)); break;
      case 'u': case 'o': case 'x': case 'X': printk_append(out, cap, pos, spec, arg); break;
      case 'c': printk_append(out, cap, pos, spec, static_cast<int>(arg & 0xFF)); break;
      case 'p': printk_append(out, cap, pos, "0x%x", arg); break;
      case 's': {
        char str[PRINTK_LINE_SIZE];
        const char* s = "(null)";
        if (arg) s = text(ctx, arg, str, sizeof str) ? str : "???";
        printk_append(out, cap, pos, spec, s);
        break;
      }
      default: printk_append(out, cap, pos, "%s", spec); break;  // %n and the like stay as text
    }
  }
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vprint_line(fmt, ap);
  va_end(ap);
  return n;
}

int printk_flag(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vprint_line(fmt, ap);
  va_end(ap);
  return n;
}

int printk_lvl(int, int level, int, const char* fmt, ...) {
  if (level > 1) return 0;
  va_list ap;
  va_start(ap, fmt);
  const int n = vprint_line(fmt, ap);
  va_end(ap);
  return n;
}

int printk_raw(const char* fmt, ...) {
  if (!fmt) return 0;
  print_start();
  uint32_t n;
  {
    PrintLock lk;
    va_list ap;
    va_start(ap, fmt);
    n = format_line(raw_buf, PRINTK_LINE_SIZE, fmt, ap);
    va_end(ap);
    const uint32_t start = ps.wr % ps.ring_size;  // a message after the ring's end begins at 0
    ring_put(raw_buf, n);
    note_message(start);
    if (lk.isr()) return static_cast<int>(n);
  }
  if (ps.flag_id > 0) set_flg(ps.flag_id, WAKE);
  return static_cast<int>(n);
}

int printk_set_color_level(int level) {
  color_level = level;
  return 0;
}

int printk_color(int level, const char* fmt, ...) {
  if (!fmt) return 0;
  print_start();
  if (level > color_level) return 0;
  static constexpr const char* colours[] = {"[0;31m", "[0;32m", "[0;33m", "[0;34m", "[0;35m"};
  const char* colour = level >= 0 && level <= 4 ? colours[level] : "[0m";
  static constexpr char reset[] = "\x1b[0m\r\n";
  uint32_t body;
  {
    PrintLock lk;
    size_t pos = 0;
    raw_buf[pos++] = '\x1b';
    const size_t clen = std::strlen(colour);
    std::memcpy(raw_buf + pos, colour, clen);
    pos += clen;
    va_list ap;
    va_start(ap, fmt);
    body = format_line(raw_buf + pos, PRINTK_LINE_SIZE - pos - (sizeof reset - 1), fmt, ap);
    va_end(ap);
    pos += body;
    std::memcpy(raw_buf + pos, reset, sizeof reset - 1);
    pos += sizeof reset - 1;
    const uint32_t start = ps.wr % ps.ring_size;  // a message after the ring's end begins at 0
    ring_put(raw_buf, static_cast<uint32_t>(pos));
    note_message(start);
    if (lk.isr()) return static_cast<int>(body);
  }
  if (ps.flag_id > 0) set_flg(ps.flag_id, WAKE);
  return static_cast<int>(body);
}

void printk_rtos_on() {
  loc_cpu();
  ps.arm_on = 1;
  unl_cpu();
}
void printk_rtos_off() {
  loc_cpu();
  ps.arm_on = 0;
  unl_cpu();
}
void printk_dsp_on() {
  loc_cpu();
  ps.dsp_on = 1;
  unl_cpu();
}
void printk_dsp_off() {
  loc_cpu();
  ps.dsp_on = 0;
  unl_cpu();
}

void printk_get_onoff(int* arm, int* dsp) {
  if (arm) *arm = ps.arm_on;
  if (dsp) *dsp = ps.dsp_on;
}

void printk_flush() {
  if (!ps.ring_ready) return;
  uint32_t r, len;
  bool to_end;
  while (next_chunk(&r, &len, &to_end)) {
    uart_write_polled(ring() + r, len);
    advance(r, len, to_end);
  }
}

void printk_set_dsp_sections(uint32_t code, uint32_t mdxf, uint32_t memd) {
  loc_cpu();
  ps.sec_code = code;
  ps.sec_mdxf = mdxf;
  ps.sec_memd = memd;
  unl_cpu();
}

void printk_get_dsp_sections(uint32_t* code, uint32_t* mdxf, uint32_t* memd) {
  if (code) *code = ps.sec_code;
  if (mdxf) *mdxf = ps.sec_mdxf;
  if (memd) *memd = ps.sec_memd;
}

// out: the start of the oldest message reached, the write position, the ring's base and end.
int printk_get_rtos_lmsg(int n, uint32_t out[4]) {
  if (!ps.ring_ready) return -1;
  out[0] = ps.ring_base;
  out[1] = ps.ring_base + ps.wr;
  out[2] = ps.ring_base;
  out[3] = ps.ring_base + ps.ring_size;
  int walked = 0;
  uint32_t i = ps.msg_next;
  for (; walked < n && walked < static_cast<int>(PRINTK_MSG_SLOTS); ++walked) {
    i = (i + PRINTK_MSG_SLOTS - 1) % PRINTK_MSG_SLOTS;
    if (ps.msg_start[i] < 0) break;
    out[0] = ps.ring_base + static_cast<uint32_t>(ps.msg_start[i]);
  }
  return walked;
}

// out: the last record reached, the record at the read index, the log's base, its last slot,
// and the three section bases.
int printk_get_dsp_lmsg(int n, uint32_t out[7]) {
  if (!ps.ring_ready) return -1;
  const uint32_t rec = sizeof(dsp_lmsg);
  out[0] = ps.dsp_base + ps.dsp_rd * rec;
  out[1] = out[0];
  out[2] = ps.dsp_base;
  out[3] = ps.dsp_base + (ps.dsp_count - 1) * rec;
  out[4] = ps.sec_code;
  out[5] = ps.sec_mdxf;
  out[6] = ps.sec_memd;
  int walked = 0;
  for (uint32_t i = ps.dsp_rd; walked < n; ++walked) {
    out[0] = ps.dsp_base + i * rec;
    i = (i + ps.dsp_count - 1) % ps.dsp_count;
  }
  return walked;
}

int printk_format_dsp_lmsg(char* out, const dsp_lmsg* rec, uint32_t code, uint32_t mdxf,
                           uint32_t memd) {
  return format_dsp(out, PRINTK_LINE_SIZE, rec, code, mdxf, memd);
}

int printk_set_dsp_hook(dsp_lmsg_fn fn, void* arg) {
  loc_cpu();
  if (ps.hook) {
    unl_cpu();
    return -1;
  }
  ps.hook = fn;
  ps.hook_arg = arg;
  unl_cpu();
  return 0;
}

int printk_unset_dsp_hook(dsp_lmsg_fn drain, void** arg) {
  loc_cpu();
  if (!ps.hook) {
    unl_cpu();
    return -1;
  }
  void* a = ps.hook_arg;
  ps.hook = nullptr;
  ps.hook_arg = nullptr;
  unl_cpu();
  if (arg) *arg = a;
  if (!drain) return 0;
  uint32_t i = ps.dsp_rd, expect = ps.dsp_expect;
  for (uint32_t k = 0; k < ps.dsp_count; ++k) {
    const dsp_lmsg* rec = dsp_rec(i);
    inv_d_cache_region(rec, sizeof *rec);
    if (rec->seq < expect) break;
    drain(a, rec, sizeof *rec);
    expect = rec->seq + 1;
    i = (i + 1) % ps.dsp_count;
  }
  return 0;
}

uint32_t printk_get_dropped() { return ps.dropped; }

void print_daemon_task(VP_INT exinf) {
  wup_tsk(static_cast<ID>(exinf));
  ps.run = 1;
  while (ps.run) {
    FLGPTN ptn = 0;
    twai_flg(ps.flag_id, WAKE, TWF_ORW, &ptn, PRINT_DAEMON_TMO);
    drain_ring();
    drain_dsp();
  }
  ext_tsk();
}

void tsk_name_init() { std::memset(tsk_names, 0, sizeof tsk_names); }

void set_tsk_name(ID tskid, const char* name) {
  if (!name) return;
  if (tskid == TSK_SELF && get_tid(&tskid) != E_OK) return;
  if (tskid < 1 || tskid > TCB_NUM) return;
  char* slot = tsk_names[tskid - 1];
  const size_t n = strnlen(name, TSK_NAME_MAX);
  std::memcpy(slot, name, n);
  slot[n] = '\0';
}

const char* get_tsk_name(ID tskid) {
  if (tskid == TSK_SELF && get_tid(&tskid) != E_OK) return "?";
  if (tskid < 1 || tskid > TCB_NUM || !tsk_names[tskid - 1][0]) return "?";
  return tsk_names[tskid - 1];
}
