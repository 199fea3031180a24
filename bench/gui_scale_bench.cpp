// The OSD canvas scaler of the GUI against libswscale's nearest-neighbour scale of the same
// canvas (a timed program): the whole 960x480 canvas of layout 0 to the panel's 720x540 OSD, and
// layout 1's 360x240 canvas to the same OSD, in host CPU microseconds per full-screen scale,
// best of five rounds, the ratio in the same run.
//   bench_gui_scale [repetitions per round, default 200]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "appfw/gscale.h"
#include "bench_clock.h"
#include "osd_canvas_buf.h"

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 200;
  const struct {
    const char* name;
    int sw, sh, dw, dh;
  } cases[] = {{"layout 0, 960x480 -> 720x540", 960, 480, 720, 540},
               {"layout 1, 360x240 -> 720x540", 360, 240, 720, 540}};
  for (const auto& k : cases) {
    osd_canvas_buf src(k.sw, k.sh), dst(k.dw, k.dh);
    for (size_t i = 0; i < src.px.size(); ++i) src.px[i] = uint8_t(i * 7 + i / 4093);
    const GOBJ_RECT all{0, 0, uint16_t(k.sw - 1), uint16_t(k.sh - 1)};
    const double ours = bench::best_of(
        5, reps, [&] { return gobj_scale_periodic(src.c, all, dst.c, nullptr) == 0; });
    SwsContext* sws = sws_getContext(k.sw, k.sh, AV_PIX_FMT_GRAY8, k.dw, k.dh, AV_PIX_FMT_GRAY8,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws || ours < 0) {
      std::printf("%s: failed\n", k.name);
      return 1;
    }
    const uint8_t* in[4] = {src.px.data()};
    uint8_t* out[4] = {dst.px.data()};
    const int inl[4] = {k.sw}, outl[4] = {k.dw};
    const double peer = bench::best_of(
        5, reps, [&] { return sws_scale(sws, in, inl, 0, k.sh, out, outl) == k.dh; });
    sws_freeContext(sws);
    std::printf("%s: scaler %.0f us per screen, libswscale %.0f us, ratio %.2f\n", k.name,
                ours / reps * 1e6, peer / reps * 1e6, peer / ours);
  }
  return 0;
}
