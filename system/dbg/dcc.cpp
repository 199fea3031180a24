// The debugger's frame transport over the processor's debug communications channel: frames of
// "DEP_HEAD", a big-endian length, a payload sum and a header sum, the payload padded to whole
// words and "END_DATA", moved one 32-bit word at a time. A task that finds the channel empty (or
// full) polls for a short window of the time base, then sleeps until the 1 ms poll wakes it.
#include <algorithm>
#include <cstring>

#include "abs.h"
#include "arch/cpu.h"
#include "arch/le.h"
#include "dbg.h"
#include "hwtimer.h"
#include "system.h"

namespace {

constexpr uint8_t HEAD[8] = {'D', 'E', 'P', '_', 'H', 'E', 'A', 'D'};
constexpr uint8_t TAIL[8] = {'E', 'N', 'D', '_', 'D', 'A', 'T', 'A'};
constexpr uint32_t W_DEP = 0x5F504544;   // "DEP_"
constexpr uint32_t W_HEAD = 0x44414548;  // "HEAD"
constexpr size_t FRAME_MAX = DCC_MAX_PAYLOAD + DCC_FRAME_OVERHEAD + 3;

struct DccState {
  uint32_t rd_timeout, wr_timeout;
  uint32_t step;
  uint32_t calibrated;
  int wlock;
  int cyc;
  volatile int reader, writer;
  uint8_t rx[FRAME_MAX];
  uint8_t tx[FRAME_MAX];
};
DccState dcc;
FW_BSS(dcc);

bool word_ready(bool reading) {
  const uint32_t c = arch_cp14_read(0);
  return reading ? (c & DCC_CTRL_RFULL) != 0 : (c & DCC_CTRL_WBUSY) == 0;
}

// Sleeps until the poll finds the register ready; a stray wake-up only sends it back to sleep.
void block(bool reading) {
  volatile int& who = reading ? dcc.reader : dcc.writer;
  for (;;) {
    who = abs_get_tid();
    if (word_ready(reading)) break;
    abs_slp_tsk();
    if (who == -1 && word_ready(reading)) break;
  }
  who = -1;
}

void wait_register(bool reading) {
  if (!dcc.calibrated) {
    if (!word_ready(reading)) block(reading);
    return;
  }
  const uint32_t limit = reading ? dcc.rd_timeout : dcc.wr_timeout;
  uint32_t prev = dcc_hook_timestamp(0), elapsed = 0;
  while (!word_ready(reading)) {
    const uint32_t now = dcc_hook_timestamp(0);
    elapsed += now >= prev ? now - prev : dcc.step;
    prev = now;
    if (elapsed > limit) return block(reading);
  }
}

uint32_t get_word() {
  wait_register(true);
  return arch_cp14_read(1);
}

void put_word(uint32_t w) {
  wait_register(false);
  arch_cp14_write(1, w);
}

void calibrate() {
  uint32_t first = dcc_hook_timestamp(0);
  uint32_t step = 0;
  for (int i = 0; i < 20 && step == 0; ++i) {
    arch_cp14_read(0);
    const uint32_t t = dcc_hook_timestamp(0);
    if (t > first) step = t - first;
  }
  dcc.step = std::max<uint32_t>(step, 1);
  ++dcc.calibrated;
}

void dcc_poll(VP_INT) {
  if (dcc.reader != -1 && (arch_cp14_read(0) & DCC_CTRL_RFULL)) {
    if (!dcc.calibrated) calibrate();
    const int id = dcc.reader;
    dcc.reader = -1;
    abs_iwup_tsk(id);
  }
  if (dcc.writer != -1 && !(arch_cp14_read(0) & DCC_CTRL_WBUSY)) {
    const int id = dcc.writer;
    dcc.writer = -1;
    abs_iwup_tsk(id);
  }
}

uint8_t sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

}  // namespace

// The board's free-running time stamp: the system tick's milliseconds.
uint32_t dcc_hook_timestamp(int) { return hwtimer_tick_count(); }
uint32_t dcc_hook_clock_rate(int) { return 1000; }
// Memory the host wrote needs no cache maintenance on this board.
void dcc_hook_memory_sync(uint32_t, uint32_t) {}

int dcc_open() {
  dcc.reader = -1;
  dcc.writer = -1;
  dcc.calibrated = 0;
  dcc.step = 1;
  // The poll runs only while a probe is attached: without one nobody will ever send a word, and
  // a board that merely idles costs no 1 ms tick.
  dcc.cyc = abs_cre_cyc(arch_debug_probe_attached() ? 1 : 0, 0, dcc_poll, 1);
  if (dcc.wlock <= 0) dcc.wlock = abs_cre_sem(1, 1);
  const uint32_t rate = dcc_hook_clock_rate(0);
  dcc.rd_timeout = dcc.wr_timeout = (rate / 1000 * 750) / 1000;
  return 0;
}

size_t dcc_frame_build(const void* data, size_t len, uint8_t* out) {
  std::memcpy(out, HEAD, 8);
  out[8] = static_cast<uint8_t>(len >> 8);
  out[9] = static_cast<uint8_t>(len);
  out[10] = len ? sum(static_cast<const uint8_t*>(data), len) : 0;
  out[11] = static_cast<uint8_t>(out[8] + out[9] + out[10]);
  if (len) std::memcpy(out + 12, data, len);
  size_t n = 12 + len;
  while (n & 3) out[n++] = 0;
  std::memcpy(out + n, TAIL, 8);
  return n + 8;
}

int dcc_write_frame(const void* data, size_t len) {
  if (len > DCC_MAX_PAYLOAD || (len && !data) || !arch_debug_probe_attached()) return -1;
  if (abs_wai_sem(dcc.wlock) != 0) return -1;
  const size_t n = dcc_frame_build(data, len, dcc.tx);
  for (size_t i = 0; i < n; i += 4) put_word(get_le32(dcc.tx + i));
  abs_sig_sem(dcc.wlock);
  return 0;
}

int dcc_read_frame(void* buf, size_t max_len, size_t min_len) {
  for (;;) {
    uint32_t w = get_word();
    // Hunt for "DEP_" "HEAD"; a "DEP_" where a length was expected starts over at once.
    for (;;) {
      while (w != W_DEP) w = get_word();
      w = get_word();
      while (w == W_DEP) w = get_word();
      if (w != W_HEAD) continue;
      w = get_word();
      const uint8_t b0 = w & 0xFF, b1 = (w >> 8) & 0xFF, b2 = (w >> 16) & 0xFF;
      if (static_cast<uint8_t>(b0 + b1 + b2) == (w >> 24)) break;
    }
    const size_t len = (size_t{static_cast<uint8_t>(w)} << 8) | ((w >> 8) & 0xFF);
    const uint8_t psum = (w >> 16) & 0xFF;
    // A payload longer than the receive buffer is not read in: the words that follow are
    // skipped by the hunt for the next frame start.
    if (len > DCC_MAX_PAYLOAD) continue;
    const size_t words = (len + 3) / 4 + 2;
    for (size_t i = 0; i < words; ++i) put_le32(dcc.rx + 4 * i, get_word());
    if (std::memcmp(dcc.rx + words * 4 - 8, TAIL, 8) != 0 || sum(dcc.rx, len) != psum) continue;
    // A frame that does not fit the caller's buffer is dropped whole, never cut.
    if (len > max_len || len < min_len) return 0;
    if (len) std::memcpy(buf, dcc.rx, len);
    return static_cast<int>(len);
  }
}
