// The audio framework's tests: a kernel-test board with the system up and helpers to read what the
// codec chip saw.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/aud_fw.h"
#include "arch/dram.h"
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

// A ring of the 16 descriptors over `bufs` (each `bytes` long), in DRAM.
struct Ring {
  aud_dma_desc_t* desc;
  uint32_t* status;
};
inline Ring make_ring(bool capture, uint8_t* const* bufs, uint32_t bytes) {
  Ring r{reinterpret_cast<aud_dma_desc_t*>(nc_block(AUD_RING_DESCS * sizeof(aud_dma_desc_t))),
         reinterpret_cast<uint32_t*>(nc_block(AUD_RING_DESCS * 4))};
  for (uint32_t i = 0; i < AUD_RING_DESCS; ++i) {
    r.status[i] = 0;
    const uint32_t buf = dram_phys(bufs[i]);
    r.desc[i] = aud_dma_desc_t{capture ? I2S_RX_FIFO : buf, capture ? buf : I2S_TX_FIFO,
                               dram_phys(&r.desc[(i + 1) % AUD_RING_DESCS]), dram_phys(&r.status[i]),
                               bytes, capture ? AUD_DMA_CTL_CAPTURE : AUD_DMA_CTL_PLAYBACK};
  }
  return r;
}

inline uint32_t finished(unsigned ring) {
  uint32_t n = 0;
  aud_dma_ring_finished(ring, &n);
  return n;
}

}  // namespace audtest
