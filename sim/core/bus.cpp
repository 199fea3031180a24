#include "sim/bus.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>

#include "sim/log.h"

namespace sim {

namespace {
constexpr unsigned PAGE_SHIFT = 12;
constexpr size_t TABLE_ENTRIES = size_t{1} << (32 - PAGE_SHIFT);
}

Bus& bus() {
  static Bus b;
  return b;
}

// Writing the whole table cost each process that booted a board the page faults of 16 MiB (up to
// half a CPU second on a loaded virtual machine); an anonymous mapping reads as zero, which is
// {0, nullptr}. It stays for the process's life, as the board's threads may still look a
// register up while it exits.
Bus::Bus() {
  void* p = mmap(nullptr, TABLE_ENTRIES * sizeof(Mapping), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) board_fatal("cannot map the bus's page table");
  pages_ = static_cast<Mapping*>(p);
}

void Bus::map(uint32_t base, uint32_t size, Model* m) {
  for (uint64_t a = base; a < uint64_t{base} + size; a += 1u << PAGE_SHIFT)
    pages_[a >> PAGE_SHIFT] = Mapping{base, m};
}

void Bus::unmap_all() {
  // The pages go back and read as zero again.
  madvise(pages_, TABLE_ENTRIES * sizeof(Mapping), MADV_DONTNEED);
}

Bus::Mapping* Bus::lookup(uint32_t addr) {
  Mapping* m = &pages_[addr >> PAGE_SHIFT];
  return m->model ? m : nullptr;
}

void Bus::error(const char* what, uint32_t addr, unsigned size) {
  ++errors_;
  char buf[96];
  std::snprintf(buf, sizeof buf, "bus error: %u-bit %s at 0x%08" PRIx32, size * 8, what, addr);
  last_error_ = buf;
  board_log("%s", buf);
}

uint32_t Bus::read(uint32_t addr, unsigned size) {
  if (Mapping* m = lookup(addr)) return m->model->read(addr - m->base, size);
  error("read", addr, size);
  return 0;
}

void Bus::write(uint32_t addr, uint32_t value, unsigned size) {
  if (Mapping* m = lookup(addr)) return m->model->write(addr - m->base, value, size);
  error("write", addr, size);
}

}  // namespace sim
