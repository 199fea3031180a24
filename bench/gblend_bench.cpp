// One recording-stamp draw (the date and time text of G-blending area 1 drawn into its Y, UV and
// alpha planes: glyphs on the OSD canvases, the 2 x 2 chroma reduction, the copy at the padded
// pitch) against libswscale converting a 32-bit canvas of the same padded size to 4:2:0 (a timed
// program on a board with the display and graphics modules; host CPU time of the drawing thread,
// best of five rounds, the ratio in the same run).
//   bench_gblend [repetitions per round, default 200]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "appfw/gblend.h"
#include "bench_clock.h"
#include "gui_board.h"

namespace {

constexpr uint32_t OBJ_DATE = 12, STR_DATE = 7;

}  // namespace

int main(int argc, char** argv) {
  using namespace display_rig;
  const int reps = argc > 1 ? std::atoi(argv[1]) : 200;
  double ours = -1, peer = -1;
  uint32_t size[2] = {};
  run_board([&] {
    palette[0x1F] = {255, 255, 255};
    palette[0x16] = {40, 40, 40};
    alpha[0x1F] = alpha[0x16] = 15;
    if (gui_board::start(palette, alpha) != 0) return;
    AMP_gobj_set_color(OBJ_DATE, 0x16, 0x1F);
    AMP_gobj_set_str(OBJ_DATE, STR_DATE);
    AMP_gobj_set_str_text(0, STR_DATE, u"2014/01/02 03:04:05");
    const gblend_cfg_t areas[GBLEND_AREAS] = {
        {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0xD860},
        {0x0000FF00, 0x12060}, {0x0000FF00, 0xF060},  {0x0000FF00, 0x6000},
        {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0},       {0x0000FF00, 0}};
    if (AMP_gobj_gblend_config(0x200000) < 0 || AMP_gobj_cmd25(GBLEND_AREAS, areas) < 0) return;
    const int32_t width = AMP_gobj_cmd1e(STR_DATE, 35);
    const gblend_desc_t d{OBJ_DATE, 35, static_cast<uint32_t>(width + 6), 35, 0};
    uint32_t planes[3];
    if (AMP_gobj_gblend_draw(1, &d, planes, size) < 0) return;
    ours = bench::thread_best_per_call(reps, [&] { AMP_gobj_gblend_draw(1, &d, planes, size); });
    const int w = static_cast<int>(size[0]), h = static_cast<int>(size[1]);
    std::vector<uint8_t> bgra(size_t(w) * h * 4), y(size_t(w) * h), u(size_t(w) * h / 4),
        v(size_t(w) * h / 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 7 + i / 251);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    if (!sws) return;
    const uint8_t* in[4] = {bgra.data()};
    uint8_t* out[4] = {y.data(), u.data(), v.data()};
    const int inl[4] = {w * 4}, outl[4] = {w, w / 2, w / 2};
    peer = bench::thread_best_per_call(reps, [&] { sws_scale(sws, in, inl, 0, h, out, outl); });
    sws_freeContext(sws);
  });
  if (ours < 0 || peer < 0) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("stamp draw %ux%u (Y, UV, alpha): %.1f us per draw, libswscale BGRA -> 4:2:0 of "
              "the same size %.1f us, ratio %.2f\n",
              size[0], size[1], ours * 1e6, peer * 1e6, ours / peer);
  return 0;
}
