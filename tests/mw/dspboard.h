// The DSP and the panel brought up by hand on the full image, for rigs that drive a pipe without
// the application: the microcode put where the loader leaves it, the panel lit and configured.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "arch/dram.h"
#include "dsp/ucld.h"
#include "lcd.h"
#include "mw/display.h"
#include "mwboard.h"
#include "ucode/ucode_gen.h"

namespace dspboard {

// The board of these tests has no flash to load the DSP's microcode from: the images are put in
// their load slots as the loader leaves them, so that the DSP boots.
inline void load_microcode() {
  for (int i = 0; i < ucode::IMAGES; ++i) {
    const auto img = ucode::make_image(static_cast<ucode::Image>(i));
    std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
  }
  ucld_mark_done(UCLD_ST_UCODE);
}

// The 320-pixel panel on output 0 with its video layer.
inline void panel_on() {
  mwboard::panel_power_on();
  const d1_vout_key_t key{D1_DEV_LCD, LCD_MODE_320, 0, 0};
  ASSERT_EQ(AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&key)), 0);
  ASSERT_EQ(AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO), 0);
}

}  // namespace dspboard
