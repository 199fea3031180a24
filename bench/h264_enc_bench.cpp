// The DSP model's cost per picture in its three production modes, in frames per host CPU second:
// full (the scene rendered through the image settings and encoded by libx264, as the model's
// worker does for each frame), small (the same at a quarter of each side) and replay (a kept
// coded picture copied into a bits FIFO). The peer is libx264 alone on a picture rendered once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/video.h"

namespace {

using namespace sim::video;

EncoderConfig config(int w, int h) {
  EncoderConfig c;
  c.cheap = w < 1920;  // the small mode's preset
  c.width = w;
  c.height = h;
  c.M = 3;
  c.N = 15;
  c.bitrate = static_cast<uint32_t>(12000000ull * w * h / (1920 * 1080));
  return c;
}

void BM_FullMode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Scene scene;
  H264Encoder enc;
  enc.open(config(w, h));
  View v;
  v.out_w = w;
  v.out_h = h;
  ImageSettings s;
  Yuv pic;
  std::vector<Coded> out;
  uint64_t n = 0;
  for (auto _ : state) {
    scene.render(n, v, s, &pic);
    enc.encode(pic, static_cast<int64_t>(n), &out);
    ++n;
    out.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FullMode)->Args({1920, 1080})->Args({480, 270})->Unit(benchmark::kMillisecond);

// The peer: libx264 alone, the picture rendered once.
void BM_EncodeOnly(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Scene scene;
  H264Encoder enc;
  enc.open(config(w, h));
  View v;
  v.out_w = w;
  v.out_h = h;
  Yuv pic;
  scene.render(0, v, ImageSettings{}, &pic);
  std::vector<Coded> out;
  int64_t n = 0;
  for (auto _ : state) {
    enc.encode(pic, n++, &out);
    out.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeOnly)->Args({1920, 1080})->Args({480, 270})->Unit(benchmark::kMillisecond);

// Replay at 1920x1080: the first IDR period's pictures copied in turn into a 4 MB ring.
void BM_ReplayMode(benchmark::State& state) {
  FrameSource src(config(1920, 1080));
  src.set_length(15);
  std::vector<std::vector<uint8_t>> kept;
  FrameSource::Frame f;
  while (src.next(&f)) kept.push_back(f.bytes);
  std::vector<uint8_t> ring(4u << 20);
  size_t at = 0, i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& p = kept[i++ % kept.size()];
    const size_t first = std::min(p.size(), ring.size() - at);
    std::memcpy(ring.data() + at, p.data(), first);
    std::memcpy(ring.data(), p.data() + first, p.size() - first);
    at = (at + p.size()) % ring.size();
    benchmark::DoNotOptimize(ring.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplayMode);

}  // namespace

BENCHMARK_MAIN();
