// The start of the DSP interface that its tests and benchmarks share: what the start-up and the
// microcode loader leave before the first boot.
#pragma once
#include <cstdint>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_boot.h"
#include "dsp/ucld.h"
#include "irq.h"
#include "systest.h"
#include "ucode/ucode_gen.h"

namespace dspboot {

// The microcode images in their load slots and the loader's mark set (one byte of image `flip`
// changed when it names one), then the interface initialised with `pool` bytes for the buffer
// objects.
inline void init(uint32_t pool, int flip = -1) {
  for (int i = 0; i < ucode::IMAGES; ++i) {
    auto img = ucode::make_image(static_cast<ucode::Image>(i));
    if (i == flip) img[100] ^= 1;
    std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
  }
  ucld_mark_done(UCLD_ST_UCODE);
  iav_init(0xc3500000, 0x4b00000, pool);
}

// The system services started and the interrupt table set, then `init`.
inline void start(uint32_t pool, int flip = -1) {
  systest::system_start();
  irq_table_init();
  init(pool, flip);
}

}  // namespace dspboot
