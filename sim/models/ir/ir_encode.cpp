/*
 * Turns a remote-control code into durations in microseconds that alternate mark and space.
 * ir_encode() hands the code to the encoder of the chosen format, and an unknown protocol gives an
 * empty list. Each train starts and ends with a mark, so the space after it is left to the caller.
 */
#include "sim/ir_encode.h"

namespace sim {

namespace {

// Mark and space pairs of the pulse-distance formats (NEC, AEHA): one mark, then a short or long
// space per bit.
void distance_bits(std::vector<uint32_t>& out, uint64_t bits, unsigned n, uint32_t mark,
                   uint32_t zero, uint32_t one) {
  for (unsigned i = n; i-- > 0;) {
    out.push_back(mark);
    out.push_back((bits >> i) & 1 ? one : zero);
  }
}

std::vector<uint32_t> nec(uint32_t code) {
  std::vector<uint32_t> out{9000, 4500};
  distance_bits(out, code, 32, 562, 562, 1687);
  out.push_back(562);
  return out;
}

std::vector<uint32_t> aeha(uint32_t code, uint32_t maker) {
  constexpr uint32_t T = 425;
  std::vector<uint32_t> out{8 * T, 4 * T};
  // The maker's low 16 bits go above the code: maker 0x1234 with code 0x56789ABC makes
  // 0x123456789ABC, sent from the top bit down.
  distance_bits(out, uint64_t{maker & 0xFFFF} << 32 | code, 48, T, T, 3 * T);
  out.push_back(T);
  return out;
}

std::vector<uint32_t> sirc(uint32_t code) {
  const uint32_t command = code & 0x7F, address = (code >> 16) & 0x1F;
  // Command 0x15 with address 1 gives 0x95. It goes out lowest bit first, and the length of the
  // mark carries the bit.
  const uint32_t bits = command | address << 7;
  std::vector<uint32_t> out{2400};
  for (unsigned i = 0; i < 12; ++i) {
    out.push_back(600);
    out.push_back((bits >> i) & 1 ? 1200 : 600);
  }
  return out;
}

std::vector<uint32_t> rc5(uint32_t code, uint32_t toggle) {
  constexpr uint32_t HALF = 889;
  const uint32_t command = code & 0x3F, address = (code >> 16) & 0x1F;
  const uint32_t bits = 1u << 13 | 1u << 12 | (toggle & 1) << 11 | address << 6 | command;
  // The half-bit levels (true = mark), then runs of equal levels.
  std::vector<bool> half;
  for (unsigned i = 14; i-- > 0;) {
    const bool one = (bits >> i) & 1;
    // A one is space then mark, a zero is mark then space. Differing neighbours therefore merge
    // into a run of two halves, 1778 us, while equal ones keep single halves of 889 us.
    half.push_back(!one);
    half.push_back(one);
  }
  half.erase(half.begin());  // the first start bit's space is the idle line
  // A final zero bit ends in a space that cannot be told from the idle line, so it is dropped.
  if (!half.back()) half.pop_back();
  std::vector<uint32_t> out;
  for (size_t i = 0; i < half.size();) {
    size_t j = i;
    while (j < half.size() && half[j] == half[i]) ++j;
    out.push_back(static_cast<uint32_t>(j - i) * HALF);
    i = j;
  }
  return out;
}

}  // namespace

std::vector<uint32_t> ir_encode(unsigned protocol, uint32_t code, uint32_t extra) {
  switch (protocol) {
    case IR_NEC: return nec(code);
    case IR_AEHA: return aeha(code, extra);
    case IR_SIRC: return sirc(code);
    case IR_RC5: return rc5(code, extra);
    default: return {};
  }
}

std::vector<uint32_t> ir_encode_nec_repeat() { return {9000, 2250, 562}; }

uint32_t ir_period_us(unsigned protocol) {
  switch (protocol) {
    case IR_NEC: return IR_NEC_PERIOD_US;
    case IR_AEHA: return IR_AEHA_PERIOD_US;
    case IR_SIRC: return IR_SIRC_PERIOD_US;
    case IR_RC5: return IR_RC5_PERIOD_US;
    default: return 0;
  }
}

bool ir_protocol_by_name(const std::string& name, unsigned* protocol) {
  static const struct { const char* name; const char* code; unsigned protocol; } names[] = {
      {"nec", "0x10", IR_NEC}, {"aeha", "0x20", IR_AEHA}, {"sirc", "0x30", IR_SIRC},
      {"rc5", "0x40", IR_RC5},
  };
  for (const auto& n : names) {
    // The code is compared as text, so "0x10" matches and "16" does not.
    if (name != n.name && name != n.code) continue;
    *protocol = n.protocol;
    return true;
  }
  return false;
}

}  // namespace sim
