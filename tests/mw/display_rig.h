// What the display and graphics tests share: the board with the DSP's output running, the
// panel and TV drivers, the resource manager and the display manager installed; a palette; and
// the Python that has Pillow.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dspboot.h"
#include "host.h"
#include "ktest.h"
#include "mw/display.h"
#include "mw/resource.h"
#include "mwboard.h"
#include "peripheral.h"
#include "sim/capture.h"

namespace display_rig {

inline std::string run_board(std::function<void()> body) {
  return mwboard::run_board(std::move(body), 120 * sim::NS_PER_S);
}

// The DSP booted with its VOUT running, the drivers of the panel and the TV, the middleware's
// interrupt flags, the resource manager and the display manager.
inline void start_display() {
  peripheral_init();
  mwboard::panel_power_on();
  dspboot::init(0x100000);
  iav_default_cmd_config(1);
  iav_default_cmd_config(0);
  ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
  std::memset(&mw_ctx, 0, sizeof mw_ctx);
  mw_irq_flags_init();
  AMP_resource_cmd(MWRES_INSTALL, reinterpret_cast<uintptr_t>(&mw_resource_desc), 0);
  ASSERT_GE(AMP_display_cmd(D1_INSTALL, reinterpret_cast<uintptr_t>(&d1_display_desc), 0), 0);
}

// Colours: 0 see-through, 1 opaque red, 2 opaque blue.
inline vout_rgb palette[256];
inline uint8_t alpha[256];
inline void set_palette() {
  std::memset(palette, 0, sizeof palette);
  std::memset(alpha, 0, sizeof alpha);
  palette[1] = {255, 0, 0};
  palette[2] = {0, 0, 255};
  alpha[1] = alpha[2] = 15;
  ASSERT_EQ(AMP_display_cmd(D1_SET_PALETTE, reinterpret_cast<uintptr_t>(palette),
                            reinterpret_cast<uintptr_t>(alpha)),
            0);
}

// The bounding box {x0, y0, x1, y1} (ends exclusive) of the red or blue pixels of a capture;
// all -1 when there are none.
struct Box {
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << "(" << b.x0 << "," << b.y0 << " " << b.x1 << "," << b.y1 << ")";
}
inline Box find(const sim::Picture& p, bool red) {
  Box b;
  for (unsigned y = 0; y < p.height; ++y)
    for (unsigned x = 0; x < p.width; ++x) {
      const uint8_t* c = &p.rgb[(size_t(y) * p.width + x) * 3];
      const bool hit =
          red ? c[0] > 200 && c[1] < 60 && c[2] < 60 : c[2] > 200 && c[0] < 60 && c[1] < 60;
      if (!hit) continue;
      if (b.x0 < 0) b = {int(x), int(y), int(x) + 1, int(y) + 1};
      b.x0 = std::min(b.x0, int(x));
      b.y0 = std::min(b.y0, int(y));
      b.x1 = std::max(b.x1, int(x) + 1);
      b.y1 = std::max(b.y1, int(y) + 1);
    }
  return b;
}

// Waits until the output has shown a few frames of what is in the OSD.
inline void settle() {
  const uint64_t f = ktest::board().dsp.vout().frames;
  while (ktest::board().dsp.vout().frames < f + 3) dly_tsk(5);
}

}  // namespace display_rig
