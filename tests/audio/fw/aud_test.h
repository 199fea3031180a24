// The audio framework's tests: a kernel-test board with the system up and helpers to read what the
// codec chip saw.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "drv_test.h"
#include "input_test.h"
#include "sim/tlv320aic31.h"

namespace audtest {

using Access = sim::Tlv320aic31::Access;
inline Access W(uint8_t reg, uint8_t v) { return {true, reg, v}; }
inline Access R(uint8_t reg, uint8_t v) { return {false, reg, v}; }

inline std::string show(const std::vector<Access>& t) {
  std::string s;
  char b[16];
  for (const Access& a : t) {
    std::snprintf(b, sizeof b, "%c%u=%02x ", a.write ? 'W' : 'R', a.reg, a.value);
    s += b;
  }
  return s;
}

inline sim::Tlv320aic31& codec() { return drv::B().codec; }

// A block of the non-cached heap (DRAM that DMA reaches).
inline uint8_t* nc_block(uint32_t size) {
  VP blk = nullptr;
  EXPECT_EQ(pget_mpl(2, size, &blk), E_OK);
  return static_cast<uint8_t*>(blk);
}

}  // namespace audtest
