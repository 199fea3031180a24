// The index back-end and the ring copies on the recorder's firmware with a card in slot 0 (a
// timed program):
//  1. a 48 MB temporary index opened and closed again and again on a 32 GiB card image (each open
//     creates the file and inserts every cluster, each close removes it), in opens per host CPU
//     second, on an "instant" card;
//  2. ring-to-stream copies (fmt_write_stream of a region that wraps) into a MEM IO stream, in GB
//     per host CPU second, against memcpy of the same two pieces in the same boot.
//   bench_idx [opens, default 20] [MiB to copy, default 4096]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_clock.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "sysmem.h"
#include "tools.h"

namespace {

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
constexpr int MEMIO_ID = 1;
volatile uint8_t sink;

}  // namespace

int main(int argc, char** argv) {
  const int opens = argc > 1 ? std::atoi(argv[1]) : 20;
  const uint32_t copy_mib = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 4096;
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 32ull << 30);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  if (!rig.ready()) return 1;
  bool ok = true;
  double idx_cpu = 0, cluster = 0, stream_cpu = 0, memcpy_cpu = 0;
  rig.on_task([&] {
    const int32_t root = 3;
    mw_set_root_drive(&root);
    cluster = mw_get_cluster_size('D');
    int32_t id = -1;
    const INDEX_DESC* d = nullptr;
    INDEX_CONTEXT* c = nullptr;
    if (AMP_index_cmd(IDX_CMD_REGISTER, U(&idx_temp_desc), U(&id)) != 0 ||
        AMP_index_cmd(IDX_CMD_GET_DESC, static_cast<uintptr_t>(id), U(&d)) != 0 ||
        AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c)) != 0) {
      ok = false;
      return;
    }
    const double t0 = bench::cpu_now();
    for (int i = 0; i < opens && ok; ++i) {
      ok = d->open(c, u"D:\\MOV0001.MP4", 48 << 20) == (48 << 20) && d->close(c) == 0;
    }
    idx_cpu = bench::cpu_now() - t0;

    // A 2 MiB ring, copied from its middle so that every copy wraps once. The MEM IO stream
    // takes its buffer from the firmware's heap, which keeps under 4 MiB in one piece once the
    // middleware has started.
    constexpr uint32_t RING = 2 << 20;
    void* ring_raw = nullptr;
    void* ring = nullptr;
    void* dst_raw = nullptr;
    void* dst = nullptr;
    if (get_align_buf(&ring, &ring_raw, RING, 32, 1) != 0 ||
        get_align_buf(&dst, &dst_raw, RING, 32, 1) != 0) {
      ok = false;
      return;
    }
    auto* b = static_cast<uint8_t*>(ring);
    for (uint32_t i = 0; i < RING; ++i) b[i] = static_cast<uint8_t>(i * 7);
    const STREAM_DESC* s = nullptr;
    STREAM_CONTEXT* sc = nullptr;
    AMP_stream_cmd(MW_STREAM_GET_DESC, MEMIO_ID, U(&s));
    AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&sc));
    if (!s || !sc || s->set_param(nullptr, MW_STREAM_MEM_SIZE, RING) != 0 ||
        s->open(sc, u"", u"w") != 0) {
      ok = false;
      return;
    }
    const uint32_t rounds = copy_mib / (RING >> 20);
    const double t1 = bench::cpu_now();
    for (uint32_t r = 0; r < rounds && ok; ++r) {
      s->seek(sc, 0, 0);
      ok = fmt_write_stream(s, sc, RING, b + RING / 2 + 32, b, b + RING) == 0;
    }
    stream_cpu = bench::cpu_now() - t1;
    auto* o = static_cast<uint8_t*>(dst);
    const double t2 = bench::cpu_now();
    for (uint32_t r = 0; r < rounds; ++r) {
      std::memcpy(o, b + RING / 2 + 32, RING / 2 - 32);
      std::memcpy(o + RING / 2 - 32, b, RING / 2 + 32);
      sink = o[r % RING];
    }
    memcpy_cpu = bench::cpu_now() - t2;
    s->close(sc);
    AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(sc));
    rel_align_buf(ring_raw, 1);
    rel_align_buf(dst_raw, 1);
  });
  if (!ok) {
    std::fprintf(stderr, "bench_idx: a step failed\n%s\n", rig.board().log_tap().c_str());
    return 1;
  }
  std::printf("48 MB temporary index, %d opens and closes on a 32 GiB card (%.0f-byte clusters)\n",
              opens, cluster);
  std::printf("  %.1f opens per CPU second\n", opens / idx_cpu);
  const double gb = copy_mib / 1024.0 * (1024.0 * 1024 * 1024) / 1e9;
  std::printf("ring-to-stream copies of 2 MiB (wrapping once) into a MEM IO stream, %u MiB\n",
              copy_mib);
  std::printf("  fmt_write_stream: %.2f GB per CPU second\n", gb / stream_cpu);
  std::printf("  memcpy of the same pieces: %.2f GB per CPU second (ratio %.2f)\n", gb / memcpy_cpu,
              memcpy_cpu / stream_cpu);
  return 0;
}
