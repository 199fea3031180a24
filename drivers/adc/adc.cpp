// The ADC's direct reads and its cyclic sampler. The sampler runs in handler context: watcher
// notices go through the peripheral event task, and acquisitions are served by setting their
// flags. Watcher and acquisition lists change under the CPU lock.
#include "adc.h"

#include <array>
#include <cstdlib>
#include <new>

#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "sysmem.h"
#include "system.h"

namespace {

// The control register carries the start, done and third bits named below. The channel results
// follow it from offset 4, one word per channel.
constexpr uint32_t ADC_CTRL = ADC_BASE + 0x00;
constexpr uint32_t ADC_DATA0 = ADC_BASE + 0x04;
constexpr uint32_t ADC_POWER = ADC_BASE + 0x14;
constexpr uint32_t ADC_ENABLE = ADC_BASE + 0x18;
constexpr uint32_t CTRL_START = 2;
constexpr uint32_t CTRL_DONE = 1;
constexpr uint32_t CTRL_BIT2 = 4;
// A conversion takes some microseconds; a converter still busy after this many polls is taken
// as broken, so that no handler spins on it for ever.
constexpr unsigned POLL_LIMIT = 20000;
constexpr RELTIM SAMPLER_PHASE_MS = 5;

// One registered acquisition.
struct acq_node {
  // The caller's object is kept by pointer, so it must stay valid until adc_del_acq has unlinked
  // the node.
  adc_acq* acq;
  ID flgid;
  // Samples stored since the flag was last set; the sampler returns it to zero each time it
  // signals.
  uint32_t count;
  // Zero until adc_wait_acq sets it, and while it is zero the sampler stores samples without
  // counting or signalling.
  uint32_t threshold;
  acq_node* next;
  VP blk;  // the pool's block the node sits in (the pool hands out 4-byte aligned blocks)
};

// State shared by the sampler, which runs in handler context, and the task-side calls.
struct AdcState {
  std::array<adc_watcher, ADC_WATCHERS> watchers;
  acq_node* head;
  uint32_t n_watchers, triggers, n_acqs, served;
  uint32_t enabled;
  uint32_t rate;
  // Zero means that no cyclic handler exists; the start, stop and delete paths all test for it.
  ID cyc_id;
  bool cyc_running;
  // Values of the previous finished conversion, against which the watchers' thresholds are
  // measured.
  std::array<uint32_t, ADC_CHANNELS> last;
  uint32_t sampled;
};
AdcState adc;
FW_BSS(adc);

// Runs one conversion of all channels by polling. Results are masked to ten bits, 0 to 1023, and v
// is left untouched when the poll limit is reached.
bool convert(std::array<uint32_t, ADC_CHANNELS>& v) {
  writel(ADC_CTRL, CTRL_START);
  unsigned polls = 0;
  while (!(readl(ADC_CTRL) & CTRL_DONE))
    if (++polls >= POLL_LIMIT) return false;
  for (unsigned c = 0; c < ADC_CHANNELS; ++c) v[c] = readl(ADC_DATA0 + 4 * c) & 0x3FF;
  return true;
}

// Converts every channel and returns one. A reading is at most 1023, so -1 can only mean a failed
// conversion.
int read_one(unsigned c) {
  std::array<uint32_t, ADC_CHANNELS> v{};
  return convert(v) ? static_cast<int>(v[c]) : -1;
}

// Takes one sample, then serves watchers, then acquisitions, and stores the new values last
// because the watchers need the former ones.
void sampler(VP_INT) {
  std::array<uint32_t, ADC_CHANNELS> v{};
  // A converter that does not finish leaves the last values as they were.
  if (!convert(v)) return;
  ++adc.sampled;
  for (const adc_watcher& w : adc.watchers) {
    if (!w.cb) continue;
    uint32_t mask = 0;
    for (unsigned c = 0; c < ADC_CHANNELS; ++c) {
      // The difference is taken signed so that a fall counts like a rise: 500 to 480 gives 20, not
      // a huge unsigned number.
      const uint32_t moved = static_cast<uint32_t>(std::abs(static_cast<int>(v[c]) -
                                                            static_cast<int>(adc.last[c])));
      // A threshold of zero leaves the channel unwatched. If channels 0 and 2 moved far enough,
      // the mask is 5.
      if (w.threshold[c] && moved >= w.threshold[c]) mask |= 1u << c;
    }
    if (mask) {
      peri_task_dispatch_adc(w.cb, static_cast<VP_INT>(mask), v[0], v[1], v[2], v[3]);
      ++adc.triggers;
    }
  }
  for (acq_node* n = adc.head; n; n = n->next) {
    bool stored = false;
    for (unsigned c = 0; c < ADC_CHANNELS; ++c) {
      adc_acq_chan& ch = n->acq->ch[c];
      // A channel without a buffer or with size zero is skipped, which also keeps the modulo below
      // from dividing by zero.
      if (!ch.buf || !ch.size) continue;
      ch.buf[ch.wr] = static_cast<uint16_t>(v[c]);
      // The buffer is a ring: with size 4, index 3 is followed by 0 and the oldest sample is
      // overwritten.
      ch.wr = (ch.wr + 1) % ch.size;
      stored = true;
    }
    // The order of the tests matters: the count advances only for a node with a threshold and at
    // least one stored channel. With threshold 10 the flag is set on every tenth such sample.
    if (n->threshold && stored && ++n->count >= n->threshold) {
      iset_flg(n->flgid, 1);
      n->count = 0;
      ++adc.served;
    }
  }
  // This happens on every finished sample, triggered or not, so a slow drift of 3 per sample never
  // reaches a threshold of 10.
  adc.last = v;
}

// Creates the cyclic handler stopped, with the current rate as its period. On failure cyc_id
// becomes 0 and later starts do nothing.
void create_sampler() {
  const T_CCYC ccyc{0, 0, sampler, adc.rate, SAMPLER_PHASE_MS};
  const ER_ID id = acre_cyc(&ccyc);
  adc.cyc_id = id > 0 ? id : 0;
  adc.cyc_running = false;
}

// Harmless to repeat: it acts only on an existing, stopped handler, and marks it running only if
// the kernel accepted the start.
void start_sampler() {
  if (adc.cyc_id > 0 && !adc.cyc_running && sta_cyc(adc.cyc_id) == E_OK) adc.cyc_running = true;
}

// Callers hold the CPU lock. When prev is given, it receives null if the match is the list's head.
acq_node* find(const adc_acq* acq, acq_node** prev = nullptr) {
  acq_node* p = nullptr;
  for (acq_node* n = adc.head; n; p = n, n = n->next) {
    if (n->acq != acq) continue;
    if (prev) *prev = p;
    return n;
  }
  return nullptr;
}

}  // namespace

// The caller's array is written only after a successful conversion.
int adc_read_all(uint32_t values[ADC_CHANNELS]) {
  std::array<uint32_t, ADC_CHANNELS> v{};
  if (!convert(v)) return -1;
  for (unsigned c = 0; c < ADC_CHANNELS; ++c) values[c] = v[c];
  return 0;
}

int adc_read4(uint32_t* v0, uint32_t* v1, uint32_t* v2, uint32_t* v3) {
  std::array<uint32_t, ADC_CHANNELS> v{};
  if (!convert(v)) return -1;
  *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
  return 0;
}

int adc_read_ch0() { return read_one(0); }
int adc_read_ch1() { return read_one(1); }
int adc_read_ch2() { return read_one(2); }
int adc_read_ch3() { return read_one(3); }

// Returns -1 for a channel out of range or a failed conversion, and leaves *value alone in both
// cases.
int adc_read(uint32_t channel, uint32_t* value) {
  if (channel >= ADC_CHANNELS) return -1;
  const int v = read_one(channel);
  if (v < 0) return -1;
  *value = static_cast<uint32_t>(v);
  return 0;
}

void adc_sampler_init() {
  writel(ADC_POWER, 1);
  adc = AdcState{};
  // The first sample is compared with ADC_MAX, so a watched channel that reads at least its
  // threshold below that triggers at once.
  adc.last.fill(ADC_MAX);
  adc.rate = ADC_DEFAULT_RATE_MS;
  create_sampler();
  if (adc.enabled) start_sampler();
}

void adc_enable() {
  adc.enabled = 1;
  if (readl(ADC_ENABLE) == 0) writel(ADC_ENABLE, 1);
  writel(ADC_CTRL, readl(ADC_CTRL) & ~(CTRL_BIT2 | CTRL_START | CTRL_DONE));
  start_sampler();
}

// The handler is stopped before the converter is switched off, so no sample starts on a disabled
// converter. It is not deleted, so adc_enable can start it again.
void adc_disable() {
  adc.enabled = 0;
  if (adc.cyc_id > 0 && adc.cyc_running) stp_cyc(adc.cyc_id);
  adc.cyc_running = false;
  writel(ADC_ENABLE, 0);
}

// The period is fixed when the handler is created, so a new rate means deleting it and creating
// another. Rate 0 also disables sampling; after it, both a nonzero rate and adc_enable are needed
// to sample again.
void adc_set_rate(uint32_t ms) {
  if (ms == adc.rate) return;
  if (adc.cyc_id > 0) del_cyc(adc.cyc_id);
  adc.cyc_id = 0;
  adc.cyc_running = false;
  adc.rate = ms;
  if (ms == 0) {
    adc_disable();
    return;
  }
  create_sampler();
  if (adc.enabled) start_sampler();
}

// The watcher is copied into the first slot whose callback is null. With all slots taken, the call
// returns without registering it.
void adc_add_watcher(const adc_watcher* w) {
  if (!w) return;
  DrvCpuLock lock;
  for (adc_watcher& slot : adc.watchers) {
    if (slot.cb) continue;
    slot = *w;
    ++adc.n_watchers;
    return;
  }
}

// Matching is by callback alone, so every slot with this callback is emptied whatever its
// thresholds.
void adc_del_watcher(const adc_watcher* w) {
  if (!w) return;
  DrvCpuLock lock;
  for (adc_watcher& slot : adc.watchers) {
    if (!slot.cb || slot.cb != w->cb) continue;
    slot = adc_watcher{};
    --adc.n_watchers;
  }
}

void adc_add_acq(adc_acq* acq) {
  if (!acq) return;
  VP blk = nullptr;
  // The extra alignof bytes leave room to round the node's address up inside the block.
  if (pget_mpl(HEAP_MPLID, sizeof(acq_node) + alignof(acq_node), &blk) != E_OK) return;
  const T_CFLG cflg{TA_CLR, 0};
  const ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) {
    rel_mpl(HEAP_MPLID, blk);
    return;
  }
  // For an alignment of 8, a block at 0x1004 gives a node at 0x1008. The block's own address is
  // kept in blk, since that is what the pool takes back.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(blk) + alignof(acq_node) - 1) &
                       ~uintptr_t{alignof(acq_node) - 1};
  auto* node = new (reinterpret_cast<void*>(at)) acq_node{acq, flg, 0, 0, nullptr, blk};
  // The node is complete before the lock is taken; only the append at the list's end needs it.
  DrvCpuLock lock;
  acq_node** tail = &adc.head;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  ++adc.n_acqs;
}

// Sets the number of samples per signal and waits for the next signal. An unregistered acquisition
// returns E_OK at once.
ER adc_wait_acq(adc_acq* acq, uint32_t threshold) {
  ID flg = 0;
  {
    DrvCpuLock lock;
    acq_node* n = find(acq);
    if (!n) return E_OK;
    n->threshold = threshold;
    flg = n->flgid;
  }
  // The wait comes after the lock is released, because a task cannot block with the CPU locked.
  FLGPTN ptn = 0;
  return wai_flg(flg, 1, TWF_ORW, &ptn);
}

// The node is unlinked under the lock first, so the sampler can no longer reach it when its flag
// and memory go. Deleting the flag releases a task still waiting on it with an error.
void adc_del_acq(adc_acq* acq) {
  acq_node* n = nullptr;
  {
    DrvCpuLock lock;
    acq_node* prev = nullptr;
    n = find(acq, &prev);
    if (!n) return;
    (prev ? prev->next : adc.head) = n->next;
    --adc.n_acqs;
  }
  del_flg(n->flgid);
  rel_mpl(HEAP_MPLID, n->blk);
}

void adc_get_status(adc_status* out) {
  if (!out) return;
  *out = adc_status{adc.enabled, adc.rate, adc.sampled, adc.n_watchers, adc.triggers, adc.n_acqs,
                    adc.served};
}
