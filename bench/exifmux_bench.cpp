// The EXIF muxer on the recorder's firmware with an "instant" card in slot 0 (a timed program):
// photos of 1920x1080 with a 160x120 thumbnail (mode 9: the EXIF block with IFD1, the thumbnail
// and the main picture, their tables laid out again) written through the file stream, in photos
// per host CPU second, firmware and board included. The peer is the DSP model's JPEG coder making
// the same two pictures of each photo, in the same run. Best of three rounds each.
//   bench_exifmux [photos per round, default 20]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "exifrig.h"
#include "isorig.h"

using namespace exifrig;

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::atoi(argv[1]) : 20;
  double coder = 1e9, mux = 1e9;
  Bytes main_pic, thumb;
  for (int round = 0; round < 3; ++round) {
    const double c0 = bench::cpu_now();
    for (int i = 0; i < photos; ++i) {
      main_pic = dsp_jpeg(1920, 1080, static_cast<uint32_t>(i));
      thumb = dsp_jpeg(160, 120, static_cast<uint32_t>(i));
    }
    coder = std::min(coder, bench::cpu_now() - c0);
  }
  isorig::Card card(512 * mwrig::MiB);
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    ok = card.run([&] {
      Still st(8u << 20);
      still = &st;
      const double c0 = bench::cpu_now();
      for (int i = 0; i < photos && ok; ++i) {
        Photo ph;
        const std::string n = "D:\\DCIM\\P" + std::to_string(round * 1000 + i) + ".JPG";
        const std::u16string name(n.begin(), n.end());
        st.queue({{thumb, FMT_PIC_THUMB}, {main_pic, FMT_PIC_MAIN}});
        ok = ph.open(name, 1920, 1080, false, st) == 0 && ph.process(FMT_EXIF_FULL) == 0 &&
             ph.close() == 0;
      }
      mux = std::min(mux, bench::cpu_now() - c0);
      still = nullptr;
    }) && ok;
  }
  if (!ok) {
    std::printf("the photos were not written\n");
    return 1;
  }
  const double mux_rate = photos / mux, coder_rate = photos / coder;
  std::printf("EXIF muxer: %d photos of 1920x1080 with thumbnail (%zu + %zu bytes)\n", photos,
              main_pic.size(), thumb.size());
  std::printf("  muxed: %.1f photos per CPU second; the DSP model's coder: %.1f; ratio %.2f\n",
              mux_rate, coder_rate, mux_rate / coder_rate);
  return 0;
}
