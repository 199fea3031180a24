// The host port against the block model: what the transmit FIFO receives, the descriptors of a
// send, the ring's completion counting and the receive parser's framing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "hport.h"
#include "input_test.h"
#include "sysmem.h"

namespace {

using drv::B;
using Bytes = std::vector<uint8_t>;

// A DRAM buffer of the cached heap.
uint8_t* dram_buf(uint32_t size) {
  // A failed allocation is reported without stopping the test, because gtest's fatal assertions
  // need a void function; the caller then gets the null that blk started with.
  VP blk = nullptr;
  EXPECT_EQ(get_mpl(HEAP_MPLID, size, &blk), E_OK);
  return static_cast<uint8_t*>(blk);
}

// Lays each word out low byte first whatever the host's byte order, so 0xC0DE0001 becomes 01 00 DE
// C0.
Bytes le_words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

TEST(HostPort, SendsHeaderAndDataInUnits) {
  drv::run([] {
    input::system_up();
    EXPECT_NE(drv::log().find("Initialize Host Port Tx Module"), std::string::npos);
    hport_tx_config(0, 5);
    EXPECT_EQ(B().hdmi.read(0x20, 4), 0x3E5u);
    EXPECT_EQ(B().hdmi.read(0x08, 4), 0x28u);
    EXPECT_EQ(B().hdmi.read(0x4c, 4) & 1, 1u);
    // Units of 256 bytes, eight at most, cap one send at 2048 bytes. The third argument is the
    // word that leads every send below.
    ASSERT_EQ(hport_tx_open(256, 8, 0xC0DE0001), 0);
    const uint32_t head[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(hport_tx_send_header(head), 0);
    EXPECT_EQ(hport_tx_wait(), 0);
    // A header sent alone is ten words, 40 bytes: the word given at open, a zero length, then the
    // eight header words.
    EXPECT_EQ(B().hdmi.hport.sent(), le_words({0xC0DE0001, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    B().hdmi.hport.clear_sent();

    uint8_t* data = dram_buf(1000);
    for (uint32_t i = 0; i < 1000; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(hport_tx_send_data(data, 1000), 0);
    uint32_t n = 0;
    const dma_req_t* d = hport_tx_descriptors(&n);
    // One descriptor carries the 40 header bytes and four carry the data: 1000 = 3 * 256 + 232.
    // Only the last has bit 24 set in its attributes.
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(d[0].src, dram_phys(hport_tx_header()));
    struct Want { uint32_t count, attr; };
    const Want want[] = {{40, 0x00720003}, {256, 0x00720003}, {256, 0x00720003},
                         {256, 0x00720003}, {232, 0x01720003}};
    for (uint32_t i = 0; i < n; ++i) {
      // Descriptors lie 64 bytes apart, so the step is taken in bytes; d[i] would step by the size
      // of the struct instead.
      const auto* di = reinterpret_cast<const dma_req_t*>(reinterpret_cast<const uint8_t*>(d) + 64 * i);
      EXPECT_EQ(di->count, want[i].count) << i;
      EXPECT_EQ(di->attr, want[i].attr) << i;
      EXPECT_EQ(di->dst, HPORT_TX_FIFO) << i;
      if (i) {
        EXPECT_EQ(di->src, dram_phys(data) + 256 * (i - 1)) << i;
      }
    }
    // The count is taken before the wait, which has to add exactly one drain.
    const uint64_t drains = B().hdmi.hport.drains();
    EXPECT_EQ(hport_tx_wait(), 0);
    EXPECT_EQ(B().hdmi.hport.drains(), drains + 1);
    // With data the length word is 0x800003E8, 1000 with the top bit set. The header words are
    // still those of the earlier header send, as the data send passes none.
    Bytes expect = le_words({0xC0DE0001, 1000 | 0x80000000u, 1, 2, 3, 4, 5, 6, 7, 8});
    expect.insert(expect.end(), data, data + 1000);
    EXPECT_EQ(B().hdmi.hport.sent(), expect);
    // More than the units opened for is refused before anything starts.
    EXPECT_EQ(hport_tx_send_data(data, 256 * 8 + 1), -1);
    EXPECT_EQ(hport_tx_stop(), 0);
    EXPECT_EQ(B().hdmi.read(0x24, 4) & 4, 0u) << "transmit off";
    EXPECT_EQ(hport_tx_send_data(data, 10), -1) << "closed";
  });
}

TEST(HostPort, FailedWaitGivesTheSemaphoreBack) {
  drv::run([] {
    input::system_up();
    hport_tx_config(1, 3);
    ASSERT_EQ(hport_tx_open(64, 4, 7), 0);
    uint8_t* data = dram_buf(100);
    hport_if_disable();  // the port takes nothing: the transfer fails
    // The send itself still returns 0; the failure shows only in the result of the wait.
    ASSERT_EQ(hport_tx_send_data(data, 100), 0);
    EXPECT_EQ(hport_tx_wait(), 1);
    hport_if_enable();
    B().hdmi.hport.clear_sent();
    ASSERT_EQ(hport_tx_send_data(data, 100), 0);
    EXPECT_EQ(hport_tx_wait(), 0);
    // 40 header bytes and 100 of data, all from the second send since the record was cleared
    // before it.
    EXPECT_EQ(B().hdmi.hport.sent().size(), 140u);
  });
}

TEST(HostPort, RingCompletionWrapsToTheStart) {
  drv::run([] {
    input::system_up();
    constexpr uint32_t N = 4;
    auto* ring = reinterpret_cast<dma_req_t*>(dram_buf(N * sizeof(dma_req_t)));
    auto* status = reinterpret_cast<uint32_t*>(dram_buf(N * 4));
    uint8_t* src = dram_buf(64);
    uint8_t* dst = dram_buf(64);
    for (uint32_t i = 0; i < N; ++i) {
      status[i] = 0;
      // Links are physical addresses and the last entry points back to the first, so the stop flag
      // on entry 3 is what ends the run after one lap.
      ring[i] = dma_req_t{dram_phys(src), dram_phys(dst), dram_phys(&ring[(i + 1) % N]),
                          dram_phys(&status[i]), 64, i + 1 == N ? 0x00710007u | DMA_DESC_STOP : 0x00710007u};
    }
    // The handler is registered and enabled on channel 2 before the ring starts on that channel,
    // so it is in place for the first completion.
    ASSERT_EQ(dma_add_handler(2, hport_tx_dma_isr_checked, 0), 0);
    dma_enable_handler(2, hport_tx_dma_isr_checked);
    ASSERT_EQ(hport_tx_ring_start(ring, N, 2), 0);
    dly_tsk(20);
    // The position starts at 9, outside the ring, so the 0 expected below has to come from the
    // call.
    uint32_t completed = 0, pos = 9, stopped = 0;
    hport_get_counters(&completed, &pos, &stopped);
    EXPECT_EQ(completed, N);
    EXPECT_EQ(pos, 0u) << "the last position wraps to 0";
    EXPECT_EQ(stopped, 1u);
    for (uint32_t i = 0; i < N; ++i) EXPECT_EQ(status[i], 0u) << "bits cleared";
    hport_tx_ring_rearm();
    for (uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(ring[i].attr & HPORT_DESC_ACTIVE);
    EXPECT_EQ(hport_tx_ring_start(nullptr, 0, 2), -1);
    EXPECT_NE(drv::log().find("Can not issue DMA"), std::string::npos);
  });
}

// The receive stream: one 16-bit unit in the low half of each 32-bit word.
struct Stream {
  Bytes bytes;
  void add(std::initializer_list<uint32_t> units) {
    for (uint32_t u : units) add1(u);
  }
  void add1(uint32_t u) {
    // The upper half of the word is zero: 0x5AA5 goes in as A5 5A 00 00.
    const Bytes w = le_words({u & 0xFFFF});
    bytes.insert(bytes.end(), w.begin(), w.end());
  }
  void pad(uint32_t unit_bytes) {
    while (bytes.size() % unit_bytes) bytes.push_back(0);
  }
};

TEST(HostPort, ReceiveParserFraming) {
  drv::run([] {
    input::system_up();
    hport_tx_config(0, 0);
    hport_rx_init();
    constexpr uint32_t UNIT = 64;  // 16 stream words a unit; buffers keep 32 words
    constexpr uint16_t S1 = 0x5AA5, S2 = 0xA55A;
    // The sync pair is packed with the first unit in the low half, giving 0xA55A5AA5.
    ASSERT_EQ(hport_rx_open(UNIT, 4, 16, 16, S1 | uint32_t{S2} << 16), 0);
    std::vector<uint16_t*> bufs;
    for (int i = 0; i < 4; ++i) {
      bufs.push_back(reinterpret_cast<uint16_t*>(dram_buf(UNIT)));
      ASSERT_EQ(hport_rx_give(bufs.back()), 0);
    }
    Stream s;
    // Noise, a lost sync (sync 1 then something else), then a frame of length 0x80000008:
    // 16 words skipped, 4 kept.
    s.add({0x1111, S1, 0x2222, S2, S1, S2, 0x0008, 0x8000});
    for (uint32_t i = 0; i < 16; ++i) s.add1(0xEEEE);
    s.add({0xA1, 0xA2, 0xA3, 0xA4});
    // A frame longer than a buffer is dropped whole; the parser finds the next sync.
    s.add({S1, S2, 0x0100, 0x8000, 0xBAD0, 0xBAD1});
    // A frame without the skip: 16 words kept.
    s.add({S1, S2, 0x0000, 0x0000});
    for (uint32_t i = 0; i < 16; ++i) s.add1(0x100 + i);
    // The stream is 54 words, 216 bytes, and is filled up with zeros to 256, four whole units.
    s.pad(UNIT);
    B().hdmi.hport.feed(s.bytes);
    ASSERT_EQ(hport_rx_wait_frame(500), E_OK);
    uint16_t* got = nullptr;
    ASSERT_EQ(hport_rx_take(&got), 0);
    EXPECT_EQ(got, bufs[0]);
    // The length arrives low half first, and its low part counts bytes: 8 bytes are these four
    // 16-bit values.
    EXPECT_EQ(std::vector<uint16_t>(got, got + 4), (std::vector<uint16_t>{0xA1, 0xA2, 0xA3, 0xA4}));
    // Gives the parser time to finish the second frame, since no frame wait comes before the next
    // take.
    dly_tsk(100);
    ASSERT_EQ(hport_rx_take(&got), 0);
    EXPECT_EQ(hport_rx_last_words(), 16u);
    for (uint16_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], 0x100 + i);
    EXPECT_EQ(hport_rx_take(&got), -1) << "the oversized frame gave nothing";
    // The dropped frame announced 0x100 bytes, 128 values against the 32 a buffer holds, yet only
    // two followed. The next frame is found because the search for a sync does not first count off
    // the announced length.
    EXPECT_EQ(hport_rx_frames(), 2u);
    hport_rx_close();
  });
}

}  // namespace
