#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "cmds.h"
#include "printk.h"
#include "sysutil.h"

namespace {

// A DSP record's text lies at an offset of at most 20 bits from its image's base.
constexpr uint32_t SECTION_SPAN = 0x100000;
constexpr uint32_t SECTION_MASK = SECTION_SPAN - 1;

// One line buffer for all dmesg jobs; a second job waits its turn.
char line_buf[PRINTK_LINE_SIZE];
std::atomic_flag line_busy = ATOMIC_FLAG_INIT;

struct LineGuard {
  LineGuard() {
    while (line_busy.test_and_set(std::memory_order_acquire)) dly_tsk(1);
  }
  ~LineGuard() { line_busy.clear(std::memory_order_release); }
  LineGuard(const LineGuard&) = delete;
  LineGuard& operator=(const LineGuard&) = delete;
};

int usage(qovsh_env* env, const char* cmd, int rc) {
  qovsh_printf(env, "usage: %s [rtos|dsp|dsp_debug] -[num lines]\n", cmd);
  return rc;
}

bool in_dram(uint32_t phys, uint32_t len) {
  return phys >= DRAM_PHYS_BASE && phys - DRAM_PHYS_BASE <= DRAM_SIZE - len;
}

// Copies the text at base + the low 20 bits of off, stopping at the image section's end and at
// DRAM's end; false for a base of 0 or a text that does not start inside DRAM.
bool section_text(uint32_t base, uint32_t off, char* buf, size_t cap) {
  if (base == 0) return false;
  const uint64_t start = static_cast<uint64_t>(base) + (off & SECTION_MASK);
  const uint64_t dram_end = static_cast<uint64_t>(DRAM_PHYS_BASE) + DRAM_SIZE;
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(base) + SECTION_SPAN, dram_end);
  if (start < DRAM_PHYS_BASE || start >= end) return false;
  const char* s = dram_at<const char>(static_cast<uint32_t>(start));
  const size_t avail = static_cast<size_t>(end - start);
  size_t i = 0;
  for (; i + 1 < cap && i < avail && s[i]; ++i) buf[i] = s[i];
  buf[i] = '\0';
  return true;
}

// A "%s" argument: an offset into the image section at base.
bool section_string(const void* ctx, uint32_t off, char* buf, size_t cap) {
  return section_text(*static_cast<const uint32_t*>(ctx), off, buf, cap);
}

void print_record(qovsh_env* env, uint32_t phys, uint32_t code, uint32_t memd) {
  if (!in_dram(phys, sizeof(dsp_lmsg))) return;
  dsp_lmsg rec;
  std::memcpy(&rec, dram_at<const dsp_lmsg>(phys), sizeof rec);
  if (rec.fmt == 0) return;
  const uint32_t base = rec.section == 0 ? code : memd;
  LineGuard guard;
  const size_t cap = sizeof line_buf - 1;  // room for the added newline
  size_t pos = 0;
  line_buf[0] = '\0';
  printk_append(line_buf, cap, &pos, "[%s:%d] ", rec.section == 0 ? "core" : "memd",
      static_cast<int>(rec.seq));
  char fmt[PRINTK_LINE_SIZE];
  if (section_text(base, rec.fmt, fmt, sizeof fmt))
    printk_format_dsp_body(line_buf, cap, &pos, fmt, rec.arg, section_string, &base);
  else
    printk_append(line_buf, cap, &pos, "???");
  if (pos == 0 || line_buf[pos - 1] != '\n') line_buf[pos++] = '\n';
  qovsh_write(env, line_buf, static_cast<int>(pos));
}

// Records from first to last inclusive, 32 bytes apart, wrapping at the area's last record.
void print_records(qovsh_env* env, uint32_t first, uint32_t last, uint32_t area, uint32_t area_last,
                   uint32_t code, uint32_t memd) {
  constexpr uint32_t step = sizeof(dsp_lmsg);
  if (area_last < area) return;
  if (last < first) {
    for (uint32_t a = first; a <= area_last && a >= first; a += step) print_record(env, a, code, memd);
    first = area;
  }
  for (uint32_t a = first; a <= last && a >= first; a += step) print_record(env, a, code, memd);
}

void write_range(qovsh_env* env, uint32_t from, uint32_t to) {
  if (to <= from || !in_dram(from, to - from)) return;
  qovsh_write(env, dram_at<const char>(from), static_cast<int>(to - from));
}

}  // namespace

int cmd_dmesg(qovsh_env* env, int argc, char** argv) {
  if (argc != 3) return usage(env, argv[0], -1);
  const char* which = argv[1];
  const bool rtos = std::strcmp(which, "rtos") == 0;
  const bool dsp = std::strcmp(which, "dsp") == 0;
  const bool debug = std::strcmp(which, "dsp_debug") == 0;
  if (!rtos && !dsp && !debug) return usage(env, argv[0], -1);
  if (argv[2][0] != '-') return usage(env, argv[0], -2);
  uint32_t n = 0;
  str_to_u32(argv[2] + 1, &n);
  const int count = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
  if (rtos) {
    uint32_t r[4] = {};
    if (count == 0 || printk_get_rtos_lmsg(count, r) <= 0) return 0;
    if (r[1] >= r[0]) {
      write_range(env, r[0], r[1]);
    } else {
      write_range(env, r[0], r[3]);
      write_range(env, r[2], r[1]);
    }
    return 0;
  }
  uint32_t d[7] = {};
  if (debug) {
    if (printk_get_dsp_lmsg(1, d) < 0) return 0;
    print_records(env, d[2], d[3], d[2], d[3], d[4], d[6]);
    return 0;
  }
  if (count == 0 || printk_get_dsp_lmsg(count, d) <= 0) return 0;
  print_records(env, d[0], d[1], d[2], d[3], d[4], d[6]);
  return 0;
}
