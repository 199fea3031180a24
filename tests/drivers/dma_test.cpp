// The DMA driver against the DMA engine model: bytes moved within DRAM, descriptor chains,
// completion handlers, status decoding and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/dram.h"
#include "dma.h"
#include "drv_test.h"
#include "peripheral.h"

namespace {

using drv::B;
using drv::run;

// The tests drive the driver through plain calls inside a root task, then judge it by what it
// leaves in DRAM, by the channel's status word and by the letters its completion handlers append
// to one shared string. Source, destination and descriptors sit 4 MiB apart in physical memory, so
// even the 65537-byte copy stays clear of the next area. Each body sets up the peripherals before
// its first DMA call.
constexpr uint32_t SRC = 0xC4000000, DST = 0xC4400000, DESC = 0xC4800000;
uint8_t* at(uint32_t phys) { return dram_at<uint8_t>(phys); }

// The i >> 8 term keeps 256-byte pages from repeating, since i * 13 alone wraps to the same value
// every 256 bytes. With seed 1, byte 0 is 1 and byte 256 is 2, so a copy shifted by a page shows
// up.
void fill(uint32_t phys, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) at(phys)[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
}

// Outlives a single test, so it is cleared before each sequence that is compared. The character
// tells the handler and, for ha and hb, its argument: hb with 1 adds 'B'.
std::string calls;
void ha(VP_INT arg) { calls += static_cast<char>('a' + arg); }
void hb(VP_INT arg) { calls += static_cast<char>('A' + arg); }
void hc(VP_INT) { calls += '3'; }
void hd(VP_INT) { calls += '4'; }

TEST(Dma, SingleTransferCopiesExactBytes) {
  run([] {
    peripheral_init();
    const uint32_t sizes[] = {1, 3, 4096, 65537};
    for (uint32_t n : sizes) {
      fill(SRC, n, static_cast<uint8_t>(n));
      // Wipes the previous round's copy and leaves a guard after the count, so a transfer that
      // moved nothing or ran over is noticed.
      std::memset(at(DST), 0xEE, n + 16);
      dma_req_t req{SRC, DST, 0, 0, n, 0};
      EXPECT_EQ(dma_start(&req, 2), 0);
      EXPECT_EQ(dma_wait_chan(2), 0) << n;
      EXPECT_EQ(std::memcmp(at(SRC), at(DST), n), 0) << n;
      EXPECT_EQ(at(DST)[n], 0xEE) << "nothing past the count";
      EXPECT_EQ(dma_get_status(2), 0x00400000u);
    }
    // Start and wait in one.
    dma_req_t req{SRC + 1, DST + 3, 0, 0, 100, 0};
    // Source and destination are misaligned by different amounts, 1 and 3 bytes.
    EXPECT_EQ(dma_xfer(&req, 0), 0);
    EXPECT_EQ(std::memcmp(at(SRC + 1), at(DST + 3), 100), 0);
  });
}

TEST(Dma, ChainedTransferFollowsItsDescriptors) {
  run([] {
    peripheral_init();
    fill(SRC, 3000, 1);
    std::memset(at(DST), 0, 4000);
    auto* d = dram_at<dma_req_t>(DESC);
    uint32_t* st = dram_at<uint32_t>(DESC + 0x100);
    const uint32_t len[3] = {1000, 7, 1993};
    uint32_t off = 0;
    for (int i = 0; i < 3; ++i) {
      st[i] = 0;
      // Sources are contiguous but each destination skips 8 more bytes: offsets 0, 1008 and 1023.
      // A copy that ignored the later descriptors' own addresses would fail the compare. The last
      // one has no next address and differs in bit 24 of its final word.
      d[i] = dma_req_t{SRC + off, DST + off + 8 * static_cast<uint32_t>(i),
                       i < 2 ? dram_phys(&d[i + 1]) : 0, dram_phys(&st[i]), len[i],
                       i < 2 ? 0x00720003u : 0x01720003u};
      off += len[i];
    }
    calls.clear();
    ASSERT_EQ(dma_add_handler(1, ha, 0), 0);
    ASSERT_EQ(dma_enable_handler(1, ha), 0);
    EXPECT_EQ(dma_start(&d[0], 1), 0);
    EXPECT_EQ(dma_wait_chan(1), 0);
    EXPECT_EQ(calls, "aaa") << "a handler call per descriptor";
    EXPECT_EQ(dma_get_status(1), 0x18400000u);
    off = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::memcmp(at(SRC + off), at(DST + off + 8 * static_cast<uint32_t>(i)), len[i]), 0) << i;
      off += len[i];
    }
    EXPECT_EQ(st[0], DMA_DESC_DONE | DMA_DESC_FINISHED);
    EXPECT_EQ(st[1], DMA_DESC_DONE | DMA_DESC_FINISHED);
    EXPECT_EQ(st[2], DMA_DESC_DONE | DMA_DESC_FINISHED | DMA_DESC_STOPPED);
    // The same chain again through its descriptor start.
    std::memset(at(DST), 0, 4000);
    EXPECT_EQ(dma_start_desc(&d[0], 1), 0);
    EXPECT_EQ(dma_wait_chan(1), 0);
    EXPECT_EQ(std::memcmp(at(SRC), at(DST), 1000), 0);
  });
}

TEST(Dma, StatusDecoding) {
  struct Row { uint32_t status; int full, result; };
  // The second argument selects which pattern passes: 0x18400000 is good only with 1, 0x08400000
  // only with 0. Low bits such as 0x123 do not spoil a good status.
  const Row rows[] = {
      {0x18400000, 1, 0},  {0x18400123, 1, 0},  {0x18400000, 0, -1}, {0x08400000, 0, 0},
      {0x08400000, 1, -1}, {0x00400000, 1, -1}, {0x00400000, 0, -1}, {0x18000000, 1, -1},
      {0x00000001, 0, -1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(dma_check_status(r.status, r.full), r.result) << std::hex << r.status << " " << r.full;
}

TEST(Dma, RefusedBufferAndTimeOut) {
  run([] {
    peripheral_init();
    // A register block is not DRAM: the engine refuses, the wait reports the failure.
    dma_req_t req{0x70005000, DST, 0, 0, 64, 0};
    // The start still returns 0 for a bad address, so a caller learns of the refusal only from the
    // wait.
    EXPECT_EQ(dma_start(&req, 3), 0);
    EXPECT_EQ(dma_wait_chan(3), -1);
    EXPECT_EQ(dma_get_status(3), 1u);
    EXPECT_EQ(B().dma.errors(), 1u);
    // Begins inside DRAM with 32 bytes left but asks for 64, so only the end is out of range.
    dma_req_t tail{DRAM_PHYS_BASE + DRAM_SIZE - 32, DST, 0, 0, 64, 0};
    EXPECT_EQ(dma_start(&tail, 3), 0);
    EXPECT_EQ(dma_wait_chan(3), -1);
    // Nothing started: the wait ends after 5 s with the kernel's time-out.
    uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(dma_wait_chan(4), E_TMOUT);
    EXPECT_GE(ktest::now_ms() - t0, 5000u);
    // The flag operations.
    EXPECT_EQ(dma_set_flag_task(4), 0);
    EXPECT_EQ(dma_clr_flag(4), 0);
    EXPECT_EQ(dma_set_flag(9), -1);
  }, 120 * sim::NS_PER_S);
}

TEST(Dma, CompletionHandlers) {
  run([] {
    peripheral_init();
    calls.clear();
    EXPECT_EQ(dma_add_handler(0, ha, 0), 0);
    EXPECT_EQ(dma_add_handler(0, hb, 1), 0);
    EXPECT_EQ(dma_add_handler(0, hc, 2), 0);
    EXPECT_EQ(dma_add_handler(0, hd, 3), 0);
    EXPECT_EQ(dma_add_handler(0, ha, 4), -1) << "a fifth";
    EXPECT_EQ(dma_remove_handler(0, hd), 0);
    for (dma_handler_t h : {ha, hb, hc}) EXPECT_EQ(dma_enable_handler(0, h), 0);
    EXPECT_EQ(dma_enable_handler(0, hd), -1);
    EXPECT_EQ(dma_disable_handler(0, hd), -1);
    dma_req_t req{SRC, DST, 0, 0, 16, 0};
    dma_xfer(&req, 0);
    // Handlers run in the order they were added, and have run by the time dma_xfer returns.
    EXPECT_EQ(calls, "aB3");
    // Removing the first of three leaves two, moved down and both still called.
    EXPECT_EQ(dma_remove_handler(0, ha), 0);
    EXPECT_EQ(dma_remove_handler(0, ha), -1);
    calls.clear();
    dma_xfer(&req, 0);
    EXPECT_EQ(calls, "B3");
    // Disabling silences hb but does not unregister it.
    EXPECT_EQ(dma_disable_handler(0, hb), 0);
    calls.clear();
    dma_xfer(&req, 0);
    EXPECT_EQ(calls, "3");
    // The slot freed at the end takes a new handler.
    EXPECT_EQ(dma_add_handler(0, hd, 0), 0);
    EXPECT_EQ(dma_add_handler(0, ha, 0), 0);
    // hb, hc, hd and ha are registered by now, so this is a fifth again.
    EXPECT_EQ(dma_add_handler(0, ha, 0), -1);
  });
}

}  // namespace
