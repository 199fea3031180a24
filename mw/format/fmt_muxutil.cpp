// The muxers' shared services on the root drive and the check word of their recovery copies.
#include "arch/le.h"
#include "crc32.h"
#include "mux_priv.h"
#include "mw/mw.h"

namespace mw::mux {

int32_t root_drive() { return static_cast<int32_t>(AMP_system_cmd(0xB0000084, 0, 0)); }

int32_t cluster_size() {
  return static_cast<int32_t>(
      AMP_system_cmd(0xB0000073, static_cast<uintptr_t>('A' + root_drive()), 0));
}

int32_t free_space() {
  return static_cast<int32_t>(
      AMP_system_cmd(0xB0000075, static_cast<uintptr_t>('A' + root_drive()), 0));
}

void seal_copy(uint8_t* copy, uint32_t at) { put_le32(copy + at, crc32(copy, at)); }

bool copy_sealed(const uint8_t* copy, uint32_t at) {
  return get_le32(copy + at) == crc32(copy, at);
}

}  // namespace mw::mux
