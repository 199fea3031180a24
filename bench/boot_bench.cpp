// One power-on to the firmware's entry through the boot chain (the bootstrap from NAND block 0,
// the boot loader reading the table, loading, checking and inflating the firmware image, the tag
// list and the jump), on a chip the flash programmer wrote with this build's fwprog.bin, against
// zlib's own inflate and CRC-32 of the same stored firmware image in the same run: the work the
// boot loader cannot do without.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "arch/hostimg.h"
#include "arch/le.h"
#include "boot/ptb.h"
#include "fwprog_board.h"
#include "host.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes& programmer_file() {
  static const bytes f = hosttest::read_file(BOOT_DIR "/fwprog.bin");
  return f;
}

// The stored firmware image's body (gzip) in the programmer file, behind its 256-byte header.
bytes stored_pri() {
  const bytes& file = programmer_file();
  const uint32_t at = get_le32(file.data() + HI_LAYOUT);
  const uint32_t start = get_le32(file.data() + at + 8 * 3),
                 end = get_le32(file.data() + at + 8 * 3 + 4);
  return bytes(file.begin() + start + 256, file.begin() + end);
}

void BM_BootToTheFirmware(benchmark::State& state) {
  if (programmer_file().empty()) return state.SkipWithError("no " BOOT_DIR "/fwprog.bin");
  std::string console;
  const sim::NandChip::Cells cells = fwprog_board::program({}, programmer_file(), &console);
  for (auto _ : state) {
    if (!fwprog_board::boot_chain(cells).entered) return state.SkipWithError("the firmware was not entered");
  }
  state.counters["pri_bytes"] = static_cast<double>(stored_pri().size());
}
// The board runs the boot programs on threads of its own: the process's CPU time is the cost.
BENCHMARK(BM_BootToTheFirmware)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ZlibInflateAndCrc32(benchmark::State& state) {
  const bytes pri = stored_pri();
  bytes out(64 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::crc32(0, pri.data(), static_cast<uInt>(pri.size())));
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<Bytef*>(pri.data());
    z.avail_in = static_cast<uInt>(pri.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return state.SkipWithError("the stored image does not inflate");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pri_bytes"] = static_cast<double>(pri.size());
}
BENCHMARK(BM_ZlibInflateAndCrc32)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
