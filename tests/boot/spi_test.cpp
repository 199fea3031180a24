// The boot SPI master through the board's SPI model and a loopback device, and the NOR stubs.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/io.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/spi.h"
#include "bootrun.h"

using namespace boot;
using bootrun::board;

namespace {

// The board clocks the SPI controller at core / 2 after spi_init.
void start() {
  rct_set_core_clock();
  uart_init();
  spi_init();
}

TEST(BootSpi, ModesGiveTheirFrameFormatsOnTheWire) {
  struct Row {
    uint8_t mode, format, polarity, phase, mw;
  };
  // Microwire control: handshake << 2 | direction (1 for a write) << 1 | sequential.
  const Row rows[] = {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {2, 0, 1, 0, 0},
                      {3, 0, 1, 1, 0}, {4, 1, 0, 0, 0}, {5, 2, 0, 1, 2},
                      {6, 2, 1, 0, 3}, {7, 2, 1, 1, 6}, {8, 2, 0, 0, 7}};
  bootrun::run([&] {
    start();
    sim::SpiLoopback dev;
    board().spi.attach(1, &dev);
    for (const Row& r : rows) {
      board().spi.clear_log();
      spi_config(1, r.mode, 0x07, 1000000);
      const spi_cfg& c = *spi_record(1);
      EXPECT_EQ(c.format, r.format) << int(r.mode);
      EXPECT_EQ(c.polarity, r.polarity) << int(r.mode);
      EXPECT_EQ(c.phase, r.phase) << int(r.mode);
      const uint16_t out[2] = {0x1A5, 0x03C};
      EXPECT_EQ(spi_write(1, out, 2), 0) << int(r.mode);
      const auto& log = board().spi.log();
      ASSERT_EQ(log.size(), 2u) << int(r.mode);
      EXPECT_EQ(log[0].word, 0xA5) << int(r.mode);  // 8-bit frames
      EXPECT_EQ(log[0].bits, 8) << int(r.mode);
      EXPECT_EQ(log[0].format, r.format) << int(r.mode);
      EXPECT_EQ(log[0].polarity, r.polarity) << int(r.mode);
      EXPECT_EQ(log[0].phase, r.phase) << int(r.mode);
      EXPECT_EQ(log[0].microwire, r.mw) << int(r.mode);
      EXPECT_EQ(readl(spi::SLAVE_SEL), 0u);
      EXPECT_EQ(readl(spi::ENABLE), 0u);
      if (r.format == SPI_MICROWIRE) {
        uint16_t in[2];
        EXPECT_EQ(spi_transfer(1, out, in, 2, 2), -1);
        EXPECT_EQ(spi_write(1, out, 1), -1);  // an odd count
      } else {
        // Full duplex: the loopback answers each frame with itself.
        uint16_t in[3] = {};
        const uint16_t words[3] = {0x11, 0x22, 0x33};
        EXPECT_EQ(spi_transfer(1, words, in, 3, 3), 0);
        EXPECT_EQ(in[0], 0x11);
        EXPECT_EQ(in[2], 0x33);
        // Command frames, then the reply to 0xFF frames stored as bytes.
        dev.answers = {0, 0xAB, 0xCD};
        uint8_t bytes[2] = {};
        EXPECT_EQ(spi_write_read(1, words, bytes, 1, 2), 0);
        EXPECT_EQ(bytes[0], 0xAB);
        EXPECT_EQ(bytes[1], 0xCD);
      }
    }
    board().spi.attach(1, nullptr);
  });
}

TEST(BootSpi, ConfigurationRecordsAndDividers) {
  auto r = bootrun::run([] {
    start();
    const uint32_t clk = rct_get_spi_freq();
    EXPECT_EQ(clk, 108000000u);
    struct Row {
      uint32_t speed;
      uint16_t div;
    };
    const Row rows[] = {{1000000, 108}, {13500000, 8},   {10000000, 10}, {54000000, 2},
                        {400000, 270},  {0xFFFFFFFF, 0}, {7000000, 16}};
    sim::SpiLoopback dev;
    board().spi.attach(3, &dev);
    for (const Row& row : rows) {
      spi_config(3, 0, 0x0F, row.speed);
      EXPECT_EQ(spi_record(3)->divider, row.div) << row.speed;
      // The same from the formula: (clock / speed + 1) with bit 0 cleared.
      if (row.speed != 0xFFFFFFFF) {
        EXPECT_EQ(row.div, (clk / row.speed + 1) & ~1u) << row.speed;
      }
      const uint16_t w = 1;
      spi_write(3, &w, 1);
      EXPECT_EQ(board().spi.divider(), row.div) << row.speed;
    }
    // Frame sizes: data size in the low nibble, control size in the high one.
    spi_config(3, 6, 0x3B, 1000000);
    EXPECT_EQ(spi_record(3)->data_size, 0xB);
    EXPECT_EQ(spi_record(3)->ctrl_size, 0x3);
    EXPECT_EQ(spi_record(3)->mw_handshake, 0);
    EXPECT_EQ(spi_record(3)->mw_sequential, 1);
    // A bad id or mode changes nothing.
    const spi_cfg before = *spi_record(3);
    spi_config(9, 0, 0x07, 1000000);
    spi_config(3, 9, 0x07, 1000000);
    EXPECT_EQ(std::memcmp(&before, spi_record(3), sizeof before), 0);
    const uint16_t w = 0;
    EXPECT_EQ(spi_write(8, &w, 1), -1);
    // Chip selects: id 2's pin function bit, ids 4..7 clear theirs.
    writel(spi::PIN_FUNCTION, 0xffffffff);
    spi_config(2, 0, 0x07, 1000000);
    spi_config(5, 0, 0x07, 1000000);
    EXPECT_TRUE(readl(spi::PIN_FUNCTION) & (1u << 22));
    EXPECT_FALSE(readl(spi::PIN_FUNCTION) & (1u << 19));
    EXPECT_TRUE(readl(GPIO1_BASE + 0x18) & (1u << 17));  // id 3: pin 49 to its function
    board().spi.attach(3, nullptr);
  });
  EXPECT_EQ(r.console, "Invalid SPI ID!\r\nInvalid SPI Mode!\r\nInvalid SPI ID!\r\n");
}

TEST(BootSpi, TwentyFramesGoThroughTheSixteenFrameFifo) {
  struct Row {
    uint8_t mode;
    unsigned queued, fed;
  };
  // Motorola and TI select the device first; Microwire loads the FIFO first.
  const Row rows[] = {{0, 0, 20}, {4, 0, 20}, {5, 16, 4}};
  bootrun::run([&] {
    start();
    sim::SpiLoopback dev;
    board().spi.attach(0, &dev);
    for (const Row& r : rows) {
      board().spi.clear_log();
      spi_config(0, r.mode, 0x0F, 1000000);
      uint16_t w[20];
      for (int i = 0; i < 20; ++i) w[i] = static_cast<uint16_t>(0x100 + i);
      EXPECT_EQ(spi_write(0, w, 20), 0);
      ASSERT_EQ(board().spi.bursts().size(), 1u);
      EXPECT_EQ(board().spi.bursts()[0].queued_at_select, r.queued) << int(r.mode);
      EXPECT_EQ(board().spi.bursts()[0].written_while_selected, r.fed) << int(r.mode);
      ASSERT_EQ(board().spi.log().size(), 20u);
      for (int i = 0; i < 20; ++i) EXPECT_EQ(board().spi.log()[i].word, w[i]);
      EXPECT_EQ(readl(spi::SLAVE_SEL), 0u);
    }
    board().spi.attach(0, nullptr);
  });
}

TEST(BootSpi, ReadsAndTheirLimits) {
  auto r = bootrun::run([] {
    start();
    sim::SpiLoopback dev;
    dev.answers = {0x10, 0x20, 0x30};
    board().spi.attach(2, &dev);
    spi_config(2, 3, 0x0F, 1000000);
    uint16_t in[3] = {};
    EXPECT_EQ(spi_read(2, in, 3), 0);
    EXPECT_EQ(in[2], 0x30);
    EXPECT_EQ(readl(spi::CTRL1), 2u);
    board().spi.attach(2, nullptr);
    // Nobody answers: the read gives up after its idle polls.
    const sim::ns_t t0 = board().now();
    EXPECT_EQ(spi_read(2, in, 3), -1);
    EXPECT_GE(board().now() - t0, spi::IDLE_POLLS * sim::Cpu::REG_ACCESS_NS);
    // A full-duplex transfer with nobody there still gets the frames clocked back.
    const uint16_t words[2] = {1, 2};
    EXPECT_EQ(spi_transfer(2, words, in, 2, 2), 0);
  });
  EXPECT_EQ(r.console, "");
}

TEST(BootSpi, AStuckControllerReportsAndGoesOn) {
  int rc = 99;
  auto r = bootrun::run([&] {
    start();
    spi_config(0, 0, 0x0F, 1000000);
    board().spi.stick_busy(true);
    const uint16_t w[4] = {1, 2, 3, 4};
    rc = spi_write(0, w, 4);
    board().spi.stick_busy(false);
    const uint16_t none = 0;
    spi_write(0, &none, 0);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r.console,
            "SPI hanged!Disable the SPI module!\r\n"
            "SPI hanged!\r\nDisable the SPI module!\r\n"
            "arguement wrong setting in spi_set_reg!\r\n");
}

TEST(BootSpi, NorStubsDoNothing) {
  uint32_t size = 5, word = 0;
  EXPECT_EQ(nor_init(), 0);
  EXPECT_EQ(nor_erase(0), -1);
  EXPECT_EQ(nor_program(0, &word, 4), -1);
  EXPECT_EQ(nor_read(0, &word, 4), -1);
  EXPECT_EQ(nor_get_info(&size), -1);
  EXPECT_EQ(size, 0u);
  nor_reset();
}

}  // namespace
