#include "sim/bus.h"

#include <cinttypes>
#include <cstdio>

#include "sim/log.h"

namespace sim {

namespace {
constexpr unsigned PAGE_SHIFT = 12;
}

Bus& bus() {
  static Bus b;
  return b;
}

Bus::Bus() : pages_(size_t{1} << (32 - PAGE_SHIFT), Mapping{0, nullptr}) {}

void Bus::map(uint32_t base, uint32_t size, Model* m) {
  for (uint64_t a = base; a < uint64_t{base} + size; a += 1u << PAGE_SHIFT)
    pages_[a >> PAGE_SHIFT] = Mapping{base, m};
}

void Bus::unmap_all() {
  for (auto& p : pages_) p = Mapping{0, nullptr};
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
