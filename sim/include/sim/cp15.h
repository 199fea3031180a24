// The system control coprocessor of the board's ARM core. It identifies the core (main ID and
// cache type), keeps the registers the firmware writes (control, translation-table base, domain
// access, lock-down) and counts every access, so that tests can see which cache and write-buffer
// operations ran. The host has no caches and no MMU: the operations change nothing else.
#pragma once
#include <array>
#include <cstdint>

namespace sim {

class Cp15 {
 public:
  // What the core answers in c0: an ARMv5TEJ core with separate 16 KB, 4-way, 32-byte-line
  // write-back instruction and data caches with lock-down.
  static constexpr uint32_t MAIN_ID = 0x41069265;
  static constexpr uint32_t CACHE_TYPE = 0x1D152152;
  // Reset value of the control register: everything off but the write buffer's "should be one"
  // bits.
  static constexpr uint32_t CONTROL_RESET = 0x00050078;

  static constexpr unsigned key(unsigned crn, unsigned crm, unsigned op2) {
    return (crn << 8) | (crm << 4) | op2;
  }

  uint32_t read(unsigned crn, unsigned crm, unsigned op2);
  void write(unsigned crn, unsigned crm, unsigned op2, uint32_t value);
  void reset();

  // Accesses (reads and writes) of one register or operation since power-on.
  uint64_t count(unsigned crn, unsigned crm, unsigned op2) const;
  uint32_t value(unsigned crn, unsigned crm, unsigned op2) const;

 private:
  // Indexed by key(): the firmware cleans and invalidates its buffers line by line, so every
  // access must cost no more than an array's.
  static constexpr unsigned KEYS = (15u << 8 | 15u << 4 | 7u) + 1;
  // The instruction's fields are 4, 4 and 3 bits wide.
  static constexpr unsigned slot(unsigned crn, unsigned crm, unsigned op2) {
    return key(crn & 15, crm & 15, op2 & 7);
  }
  std::array<uint32_t, KEYS> regs_{};
  std::array<uint64_t, KEYS> counts_{};
};

Cp15& cp15();

}  // namespace sim
