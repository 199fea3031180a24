// The picture scaler against libswscale's nearest-neighbour scale of the same picture (a timed
// program): a 1920x1080 plane of single bytes down to 1280x720 and up to 2560x1440, and the same
// sizes as byte pairs (YUYV-like, against libswscale's YUYV422 point scale), in megapixels of
// destination per CPU second, best of five rounds, the ratio in the same run.
//   bench_scale [repetitions per round, default 40]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bench_clock.h"
#include "mw/scale.h"

namespace {

struct Case {
  const char* name;
  uint32_t kind;
  AVPixelFormat fmt;
  int bpp;  // bytes per pixel in a line
  int sw, sh, dw, dh;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 40;
  const Case cases[] = {
      {"plane 1920x1080 -> 1280x720", MW_SCALE_PLANE, AV_PIX_FMT_GRAY8, 1, 1920, 1080, 1280, 720},
      {"plane 1280x720 -> 1920x1080", MW_SCALE_PLANE, AV_PIX_FMT_GRAY8, 1, 1280, 720, 1920, 1080},
      {"pairs 960x540 -> 640x360", MW_SCALE_PAIRS, AV_PIX_FMT_YUYV422, 2, 960, 540, 640, 360},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> src(size_t(c.sw) * c.bpp * c.sh), dst(size_t(c.dw) * c.bpp * c.dh);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    const uint32_t sp = static_cast<uint32_t>(c.sw * c.bpp),
                   dp = static_cast<uint32_t>(c.dw * c.bpp);
    const double ours = bench::best_of(5, reps, [&] {
      mw_scale_record r{src.data(),
                        sp,
                        static_cast<uint32_t>(c.sh),
                        dst.data(),
                        dp,
                        static_cast<uint32_t>(c.dh),
                        0,
                        0,
                        sp,
                        static_cast<uint32_t>(c.sh),
                        0,
                        0,
                        dp,
                        static_cast<uint32_t>(c.dh),
                        c.kind,
                        0};
      return mw_scale_image(&r) == 0;
    });
    SwsContext* sws =
        sws_getContext(c.sw, c.sh, c.fmt, c.dw, c.dh, c.fmt, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws || ours < 0) {
      std::printf("%s: failed\n", c.name);
      return 1;
    }
    const uint8_t* in[4] = {src.data()};
    uint8_t* out[4] = {dst.data()};
    const int inl[4] = {static_cast<int>(sp)}, outl[4] = {static_cast<int>(dp)};
    const double peer = bench::best_of(
        5, reps, [&] { return sws_scale(sws, in, inl, 0, c.sh, out, outl) == c.dh; });
    sws_freeContext(sws);
    const double mpix = double(c.dw) * c.dh * reps / 1e6;
    std::printf("%s: scaler %.0f megapixels per CPU second, libswscale %.0f, ratio %.2f\n", c.name,
                mpix / ours, mpix / peer, peer / ours);
  }
  return 0;
}
