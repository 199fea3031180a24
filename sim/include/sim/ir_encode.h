// Remote-control pulse trains from the formats' published timings, for scenarios and tests: a
// list of mark and space durations in microseconds, beginning with a mark (what a remote's
// light looks like after the receiver's demodulator). The bits of a code go out in the order the
// board's receiver reads them back:
//   0x10 (NEC): 9000/4500 leader, 32 bits (the code's four bytes from the top, each from its
//        bit 7) of 562 mark + 562 or 1687 space, a 562 stop mark; its repeat frame 9000/2250/562.
//   0x20 (AEHA): T = 425: 8T/4T leader, 48 bits of T mark + T or 3T space (a 16-bit maker code,
//        then the code's four bytes from the top, each from its bit 7), a T trailer mark.
//   0x30 (SIRC 12-bit): a 2400 start mark, then per bit a 600 space and a 1200 (1) or 600 (0)
//        mark: 7 command bits then 5 address bits, each from bit 0 (code = command | address << 16).
//   0x40 (RC-5): 889 us half-bits, bi-phase (1 = space then mark), start bits 1 1, the toggle bit,
//        5 address and 6 command bits from the top (code = command | address << 16).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr unsigned IR_NEC = 0x10, IR_AEHA = 0x20, IR_SIRC = 0x30, IR_RC5 = 0x40;
// The time from the start of one frame to the start of the next when a key is held.
inline constexpr uint32_t IR_NEC_PERIOD_US = 108000;
inline constexpr uint32_t IR_AEHA_PERIOD_US = 130000;
inline constexpr uint32_t IR_SIRC_PERIOD_US = 45000;
inline constexpr uint32_t IR_RC5_PERIOD_US = 113778;

// A frame for `code` in `protocol` (empty for another protocol); `extra` is AEHA's maker code
// or RC-5's toggle bit.
std::vector<uint32_t> ir_encode(unsigned protocol, uint32_t code, uint32_t extra = 0x2002);
// NEC's repeat frame.
std::vector<uint32_t> ir_encode_nec_repeat();
// The frame period of a protocol (0 for another).
uint32_t ir_period_us(unsigned protocol);
// "nec", "aeha", "sirc", "rc5" (or the codes "0x10" .. "0x40"); false for another name.
bool ir_protocol_by_name(const std::string& name, unsigned* protocol);

}  // namespace sim
