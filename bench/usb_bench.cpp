// Bulk data through the USB device stack: 64 KiB transmits on the bulk IN pipe moved by the
// driver task, the controller's driver and the controller model's DMA, and read by the host port
// packet by packet, against a plain memcpy loop of the same sizes in the same run. Rates are
// bytes per second of host CPU time of the whole process.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "usb_rig.h"

namespace {

constexpr uint32_t XFER = 64 * 1024;
constexpr int XFERS = 256;

void BM_UsbBulkIn(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run([] {
      usbrig::up();
      uint8_t* buf = usbrig::dram_buf(XFER);
      std::memset(buf, 0x3C, XFER);
      size_t got = 0;
      for (int i = 0; i < XFERS; ++i) {
        uint8_t status = 0;
        USB_TRANSFER_REQ r = usbrig::req(3, buf, XFER, &status, nullptr);
        if (USBSend(&r) != 0) return;
        size_t n = 0;
        while (n < XFER) {
          const size_t k = usbrig::host_read(1, XFER - n, nullptr, 1000).size();
          if (k == 0) return;
          n += k;
        }
        got += n;
      }
      benchmark::DoNotOptimize(got);
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * XFER * XFERS);
}
BENCHMARK(BM_UsbBulkIn)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The peer: the same bytes copied in 512-byte packets (the host port's packet size at high
// speed) from a buffer of the same size.
void BM_MemcpyPackets(benchmark::State& state) {
  std::vector<uint8_t> src(XFER, 0x3C), dst(512);
  for (auto _ : state) {
    for (int i = 0; i < XFERS; ++i)
      for (uint32_t off = 0; off < XFER; off += 512) {
        std::memcpy(dst.data(), src.data() + off, 512);
        benchmark::ClobberMemory();
      }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * XFER * XFERS);
}
BENCHMARK(BM_MemcpyPackets)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
