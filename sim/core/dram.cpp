// The board's 128 MiB of DRAM: one host mapping, deliberately not at its physical address.
#include "arch/dram.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstring>
#include <vector>

#include "sim/dram_model.h"
#include "sim/log.h"

namespace sim {

uint8_t* dram_base() {
  // The lambda runs on the first call only, so later calls return the same mapping and host
  // pointers into it stay valid across dram_clear.
  static uint8_t* base = [] {
    void* p = mmap(nullptr, DRAM_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) board_fatal("cannot map %u bytes of DRAM", DRAM_SIZE);
    return static_cast<uint8_t*>(p);
  }();
  return base;
}

void dram_clear() {
  // Give the pages back rather than writing 128 MiB: they read as zero afterwards.
  madvise(dram_base(), DRAM_SIZE, MADV_DONTNEED);
}

namespace {
struct stuck_word {
  uint32_t phys, mask, value;
};
std::vector<stuck_word>& faults() {
  static std::vector<stuck_word> f;
  return f;
}
// Masked bits come from the fault, the rest from v: 0x12345678 with mask 0xFF and value 0 gives
// 0x12345600. Faults on one word apply in injection order, so the latest wins a shared bit.
uint32_t stuck(uint32_t phys, uint32_t v) {
  for (const stuck_word& f : faults())
    if (f.phys == phys) v = (v & ~f.mask) | (f.value & f.mask);
  return v;
}
}  // namespace

void dram_inject_stuck(uint32_t phys, uint32_t mask, uint32_t value) {
  // Dropping the low two bits files the fault under its word: an address ending in 6 becomes one
  // ending in 4.
  faults().push_back({phys & ~3u, mask, value});
}
void dram_clear_faults() { faults().clear(); }

}  // namespace sim

using sim::dram_base;

uint32_t dram_read32(uint32_t phys) {
  const uint32_t v = get_le32(static_cast<uint8_t*>(dram_ptr(phys)));
  return sim::faults().empty() ? v : sim::stuck(phys, v);
}

void dram_write32(uint32_t phys, uint32_t value) {
  // Memory itself takes the stuck bits, so they show through dram_ptr too and outlast
  // dram_clear_faults until the word is rewritten.
  if (!sim::faults().empty()) value = sim::stuck(phys, value);
  put_le32(static_cast<uint8_t*>(dram_ptr(phys)), value);
}

bool dram_contains(const void* p, size_t len) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(dram_base());
  // Testing len first keeps DRAM_SIZE - len from wrapping. With len 0 the address one past the end
  // passes, though dram_phys refuses it.
  return a >= b && len <= DRAM_SIZE && a - b <= DRAM_SIZE - len;
}

uint32_t dram_phys(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(dram_base());
  if (a < b || a - b >= DRAM_SIZE)
    sim::board_fatal("dram_phys: pointer %p is not in DRAM (a stack buffer or host allocation "
                     "handed to hardware?)", p);
  return DRAM_PHYS_BASE + static_cast<uint32_t>(a - b);
}

void* dram_ptr(uint32_t phys) {
  if (phys < DRAM_PHYS_BASE || phys - DRAM_PHYS_BASE >= DRAM_SIZE)
    sim::board_fatal("dram_ptr: physical address 0x%08" PRIx32 " is not in DRAM", phys);
  return dram_base() + (phys - DRAM_PHYS_BASE);
}
