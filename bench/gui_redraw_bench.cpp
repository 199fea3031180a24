// A full-screen redraw of the GUI's 960x480 layout 0 with every object shown (texts and icons from
// the built-in resource files), scaled into the panel's 360x240 OSD, against libswscale's
// nearest-neighbour scale of the same canvas alone (a timed program, on a kernel-test board for
// the resource loaders' pool; host CPU time of the drawing thread, best of five rounds).
//   bench_gui_redraw [repetitions per round, default 50]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "appfw/gengine.h"
#include "bench_clock.h"
#include "appfw/gres.h"
#include "gres_host_io.h"
#include "ktest.h"
#include "osd_canvas_buf.h"
#include "systest.h"

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 50;
  double ours = -1, peer = -1;
  uint32_t shown = 0;
  ktest::run(
      [&] {
        systest::system_start();
        gres_host::use(CARDV_ROMFS_BUILD);
        gres_reset();
        if (gobj_load_fonts_rom() || gobj_load_strings_rom() || gobj_load_bitmaps_rom()) return;
        gobj_builtin_reset();
        gobj_engine_reset();
        osd_canvas_buf work(960, 480), osd(360, 240);
        const GOBJ_LAYOUT layout = gobj_builtin_layout(0);
        gobj_engine_set_canvas(0, layout, 0, osd.c, {});
        gobj_engine_set_work(0, work.c);
        for (uint32_t id = 1; id < gobj_layout_count(layout); ++id)
          if (gobj_show(id) == 0) ++shown;
        gobj_update();
        ours = bench::thread_best_per_call(reps, [] {
          gobj_engine_redraw();
          gobj_update();
        });
        SwsContext* sws = sws_getContext(960, 480, AV_PIX_FMT_GRAY8, 360, 240, AV_PIX_FMT_GRAY8,
                                         SWS_POINT, nullptr, nullptr, nullptr);
        if (!sws) return;
        const uint8_t* in[4] = {work.px.data()};
        uint8_t* out[4] = {osd.px.data()};
        const int inl[4] = {960}, outl[4] = {360};
        peer = bench::thread_best_per_call(reps, [&] { sws_scale(sws, in, inl, 0, 480, out, outl); });
        sws_freeContext(sws);
        gres_reset();
        gres_set_io(nullptr);
      },
      3600 * sim::NS_PER_S);
  if (ours < 0 || peer < 0) {
    std::printf("failed\n");
    return 1;
  }
  std::printf(
      "layout 0, %u objects shown, redraw 960x480 + scale to 360x240: %.0f us per screen, "
      "libswscale scale alone %.0f us, ratio %.2f\n",
      shown, ours * 1e6, peer * 1e6, ours / peer);
  return 0;
}
