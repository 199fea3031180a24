// The SPI master, the PWM channels and the channel block against their models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/io.h"
#include "arch/memmap.h"
#include "chblk.h"
#include "drv_test.h"
#include "gpio.h"
#include "peripheral.h"
#include "pwm.h"
#include "rct.h"
#include "spi.h"

namespace {

using drv::B;
using drv::count;
using drv::run;

// Runs first in its process: nothing has set the PWM driver up yet.
TEST(Pwm, CallsBeforeTheSetUpOnlyPrint) {
  run([] {
    // Taking the mark first limits the later count to text logged from here on, so each of the
    // five refused calls must print its message exactly once.
    size_t m = drv::log_mark();
    pwm_cfg c{10, 10, 20, 1, 1, 0, 0};
    pwm_config(0, &c);
    pwm_enable(0);
    pwm_disable(0);
    // A read before the set-up gives 0. That differs from the 0xFFFF an unknown channel gives once
    // the driver is up, which UnknownChannels checks.
    EXPECT_EQ(pwm_get_lvl(0), 0u);
    pwm_set_lvl(0, 5);
    std::string out = drv::log_since(m);
    for (const char* fn : {"pwm_config", "pwm_enable", "pwm_disable", "pwm_get_lvl", "pwm_set_lvl"})
      EXPECT_EQ(count(out, std::string(fn) + "() called before pwm_init() is done"), 1u) << fn;
    // The refused calls must leave the hardware alone: neither level 10 from the configuration nor
    // level 5 may reach the registers.
    EXPECT_EQ(B().pwm0.read(sim::Pwm0::LEVEL, 4), 0u);
    EXPECT_EQ(B().pwm0.read(sim::Pwm0::ENABLE, 4), 0u);
  });
}

// The divider is the truncated quotient plus one with its lowest bit cleared. 27000000 / 2000000
// truncates to 13 and gives 14; 54000000 / 1000000 is 54, becomes 55 and drops back to 54. A
// quotient too big for 16 bits is held at 0xFFFE, the largest even value.
TEST(Spi, Dividers) {
  struct Row { uint32_t clk, baud; uint16_t div; };
  const Row rows[] = {
      {108000000, 1000000, 108},   // 109 rounded down to even
      {108000000, 500000, 216},    // 217
      {108000000, 108000000, 2},
      {108000000, 1, 0xFFFE},      // limited
      {54000000, 1000000, 54},
      {27000000, 2000000, 14},     // 13 + 1
  };
  for (const Row& r : rows) EXPECT_EQ(spi_divider(r.clk, r.baud), r.div) << r.clk << " " << r.baud;
}

TEST(Spi, ConfigKeepsEachSlaveAndRefusesBaudZero) {
  run([] {
    peripheral_init();
    uint32_t clk = rct_get_spi_freq();
    // Mode 3 must come back as cpha and cpol both 1. Slave 1 is read back only after slave 2 has
    // been configured, so settings shared between slaves would show up as slave 2's divider.
    EXPECT_EQ(spi_config(0, 1, 3, 0x0F, 1000000), 0);
    EXPECT_EQ(spi_config(0, 2, 0, 0x07, 500000), 0);
    spi_slave_cfg s{};
    ASSERT_EQ(spi_get_slave_cfg(0, 1, &s), 0);
    EXPECT_EQ(s.baudr, spi_divider(clk, 1000000));
    EXPECT_EQ(s.cpha, 1);
    EXPECT_EQ(s.cpol, 1);
    EXPECT_EQ(s.dfs, 0xF);
    EXPECT_EQ(s.frf, 0);
    ASSERT_EQ(spi_get_slave_cfg(0, 2, &s), 0);
    EXPECT_EQ(s.baudr, spi_divider(clk, 500000));
    // Slave 1's chip select is GPIO 6, slave 2's GPIO 48 (and bit 22 of bank 2's functions).
    EXPECT_TRUE(B().gpio.bank(0).func() & (1u << 6));
    // GPIO 48 is bit 16 of bank 1, since each bank holds 32 pins.
    EXPECT_TRUE(B().gpio.bank(1).func() & (1u << 16));
    EXPECT_TRUE(B().gpio.bank(2).func() & (1u << 22));
    // A kept divider survives a reconfiguration without a rate; a rate of 0 is refused.
    EXPECT_EQ(spi_config(0, 1, 0, 0x0F, SPI_BAUD_KEEP), 0);
    ASSERT_EQ(spi_get_slave_cfg(0, 1, &s), 0);
    EXPECT_EQ(s.baudr, spi_divider(clk, 1000000));
    EXPECT_EQ(spi_config(0, 1, 0, 0x0F, 0), -1);
    ASSERT_EQ(spi_get_slave_cfg(0, 1, &s), 0);
    // Slave 1 started in mode 3 and the later calls pass mode 0, so cpha has dropped to 0 although
    // the divider was kept.
    EXPECT_EQ(s.cpha, 0);
    EXPECT_EQ(spi_config(0, 8, 0, 0x0F, 1000000), -1);
    EXPECT_EQ(spi_config(1, 0, 0, 0x0F, 1000000), -1);
  });
}

// Stands in for a device on a chip select. It stores each word the controller sends and answers
// with a number that goes up by one per frame, so a lost, repeated or swapped frame is visible in
// either direction.
struct Recorder : sim::SpiSlave {
  std::vector<uint16_t> got;
  uint16_t next = 0x100;
  uint16_t frame(uint16_t out, sim::ns_t) override {
    got.push_back(out);
    return next++;
  }
};

TEST(Spi, WritesOfEverySizeArriveInOrder) {
  // A transfer first fills the 16-entry queue and only then selects the slave; the rest is fed
  // while the slave is selected. So queued is the smaller of count and 16, and fed is what
  // remains: 20 words give 16 and 4. Rows 15, 16 and 17 sit around the full queue.
  struct Row { uint32_t count, queued, fed; };
  const Row rows[] = {{1, 1, 0}, {15, 15, 0}, {16, 16, 0}, {17, 16, 1}, {20, 16, 4}, {100, 16, 84}};
  for (const Row& r : rows) {
    // Each row gets its own run, because the burst and frame logs checked below must start empty.
    run([&] {
      peripheral_init();
      Recorder dev;
      B().spi.attach(1, &dev);
      ASSERT_EQ(spi_config(0, 1, 3, 0x0F, 1000000), 0);
      std::vector<uint16_t> words(r.count);
      for (uint32_t i = 0; i < r.count; ++i) words[i] = static_cast<uint16_t>(0x4000 + i);
      EXPECT_EQ(spi_write(0, words.data(), r.count, 1), 0);
      EXPECT_EQ(dev.got, words) << r.count;
      // One burst means the slave stayed selected from the first word to the last. A queue running
      // dry in the middle would split the transfer in two.
      ASSERT_EQ(B().spi.bursts().size(), 1u);
      EXPECT_EQ(B().spi.bursts()[0].slave, 1u);
      EXPECT_EQ(B().spi.bursts()[0].queued_at_select, r.queued) << r.count;
      EXPECT_EQ(B().spi.bursts()[0].written_while_selected, r.fed) << r.count;
      ASSERT_EQ(B().spi.log().size(), r.count);
      // Transmit only, the slave's mode and frame size; deselected and disabled afterwards.
      EXPECT_EQ((B().spi.frame_control() >> 8) & 3, 1u);
      // Under mask 0xCF the low four bits are the frame size 0xF, and bits 6 and 7 are the two
      // mode bits, both set in mode 3.
      EXPECT_EQ(B().spi.frame_control() & 0xCF, 0xCFu);
      EXPECT_EQ(B().spi.read(sim::Spi::SER, 4), 0u);
      EXPECT_EQ(B().spi.read(sim::Spi::SSIENR, 4), 0u);
      EXPECT_EQ(B().spi.divider(), spi_divider(rct_get_spi_freq(), 1000000));
      // The model was given the address of the local dev, so it is detached before dev goes out of
      // scope.
      B().spi.attach(1, nullptr);
    });
  }
}

TEST(Spi, ReadClocksTheFramesIn) {
  run([] {
    peripheral_init();
    Recorder dev;
    B().spi.attach(3, &dev);
    ASSERT_EQ(spi_config(0, 3, 0, 0x0F, 1000000), 0);
    uint16_t in[5] = {};
    EXPECT_EQ(spi_read(0, 3, in, 5), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(in[i], 0x100 + i);
    // The register holds the number of frames minus one, so 5 frames read as 4.
    EXPECT_EQ(B().spi.read(sim::Spi::CTRLR1, 4), 4u);
    B().spi.attach(3, nullptr);
  });
}

TEST(Spi, AStuckControllerHaltsTheSystem) {
  bool returned = false;
  ktest::Result r = ktest::run([&] {
    peripheral_init();
    spi_config(0, 1, 3, 0x0F, 1000000);
    // Set after the configuration, so the set-up runs on a working controller and the write is
    // what meets the busy flag that never clears.
    B().spi.stick_busy(true);
    const uint16_t w[4] = {1, 2, 3, 4};
    spi_write(0, w, 4, 1);
    returned = true;
  }, 120 * sim::NS_PER_S);
  EXPECT_FALSE(returned);
  // Halted also rules out that the run merely reached its limit of 120 simulated seconds.
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  EXPECT_EQ(count(r.tap, "SPI hanged!"), 1u);
  // The poll ran its 2^28 rounds first (two register reads each).
  EXPECT_GE(r.at, 2 * (sim::ns_t{1} << 28) * sim::Cpu::REG_ACCESS_NS);
}

TEST(Pwm, LevelWords) {
  // The word packs on minus one into the upper half and off minus one into the lower. Level 30
  // gives 29 (0x1D) and 69 (0x45); level 0 is treated as 1 and gives 0 and 98 (0x62).
  struct Row { uint32_t level, word; };
  // Total levels 100: on = level, off = 100 - level, each minus one; kept within 1..99.
  const Row rows[] = {
      {30, 0x001D0045}, {1, 0x00000062}, {99, 0x00620000}, {0, 0x00000062}, {100, 0x00620000},
      {5000, 0x00620000},
  };
  run([&] {
    peripheral_init();
    // The last argument is the total that pwm_set_lvl subtracts the level from, so it has to be
    // set before the rows run.
    pwm_config_levels(0, 10, 90, 100);
    for (const Row& r : rows) {
      pwm_set_lvl(0, r.level);
      EXPECT_EQ(B().pwm0.read(sim::Pwm0::LEVEL, 4), r.word) << r.level;
      // The level is read back as the stored field, without adding the one again: after setting 30
      // it returns 29.
      EXPECT_EQ(pwm_get_lvl(0), r.word >> 16) << r.level;
    }
    pwm_config_levels(3, 10, 90, 100);
    pwm_set_lvl(3, 30);
    // Channel 3 lies in the channel block and packs its word differently: off minus one from bit
    // 0, on minus one from bit 10. The model decodes it back to 30 and 70.
    EXPECT_EQ(B().chblk.reg(0x310), uint32_t{0x45 | 0x1D << 10});
    EXPECT_EQ(pwm_get_lvl(3), 0x1Du);
    EXPECT_EQ(B().chblk.pwm(3).on_ticks, 30u);
    EXPECT_EQ(B().chblk.pwm(3).off_ticks, 70u);
  });
}

TEST(Pwm, ConfigChannelZero) {
  run([] {
    peripheral_init();
    pwm_cfg c{25, 75, 100, 0, 4, 1, 0};
    pwm_config(0, &c);
    EXPECT_EQ(B().pwm0.read(sim::Pwm0::LEVEL, 4), uint32_t{24u << 16 | 74u});
    EXPECT_EQ(B().pwm0.shadow(), uint32_t{24u << 16 | 74u});
    // The 4 in the configuration is stored minus one from bit 1 up, and the 1 after it lands in
    // bit 0.
    EXPECT_EQ(B().pwm0.control(), uint32_t{3u << 1 | 1u});
    EXPECT_TRUE(B().gpio.bank(0).func() & (1u << 16));
    // Clock divider 0 means 1: the PWM clock is the sensor clock.
    EXPECT_EQ(rct_get_pwm_freq(), rct_get_sensor_freq());
    pwm_enable(0);
    sim::PwmOutput o = B().pwm0.output();
    EXPECT_TRUE(o.enabled);
    EXPECT_EQ(o.period(), 100u);
    EXPECT_EQ(o.on_ticks, 25u);
    // Reconfigured while running.
    pwm_config_levels(0, 50, 50, 100);
    EXPECT_EQ(B().pwm0.output().on_ticks, 50u);
    EXPECT_TRUE(B().pwm0.output().enabled);
    pwm_cfg k{};
    // Unlike pwm_get_lvl, this adds the one back and reports 50. The divider given as 0 is
    // reported as the 1 that was really used.
    pwm_get_config(0, &k);
    EXPECT_EQ(k.on_ticks, 50);
    EXPECT_EQ(k.clk_div, 1u);
    pwm_disable(0);
    EXPECT_FALSE(B().pwm0.output().enabled);
  });
}

// Channels 1 and 2 share the enable register at 0x304, channels 3 and 4 the one at 0x314.
// Configuring a complementary pair sets bit 31 and pwm_enable adds bit 0, so the register is
// checked after each step.
TEST(Pwm, PairsAndComplementaryEnables) {
  struct Row {
    uint32_t ch;
    uint16_t comp;
    uint32_t enable_reg, enable_after_config, enable_after_enable;
    uint32_t pin, partner;
  };
  const Row rows[] = {
      {1, 0, 0x304, 0x00000000, 0x00000001, 45, 46},
      {1, 1, 0x304, 0x80000000, 0x80000001, 45, 46},
      {2, 0, 0x304, 0x00000000, 0x00000001, 46, 45},
      {2, 1, 0x304, 0x80000000, 0x80000001, 46, 45},
      {3, 1, 0x314, 0x80000000, 0x80000001, 50, 51},
      {4, 1, 0x314, 0x80000000, 0x80000001, 51, 50},
  };
  for (const Row& r : rows) {
    run([&] {
      peripheral_init();
      pwm_cfg c{20, 40, 60, 2, 1, 0, r.comp};
      pwm_config(r.ch, &c);
      EXPECT_EQ(B().chblk.reg(r.enable_reg), r.enable_after_config) << r.ch << " " << r.comp;
      pwm_enable(r.ch);
      EXPECT_EQ(B().chblk.reg(r.enable_reg), r.enable_after_enable) << r.ch << " " << r.comp;
      sim::PwmOutput o = B().chblk.pwm(r.ch);
      EXPECT_EQ(o.on_ticks, 20u);
      EXPECT_EQ(o.off_ticks, 40u);
      EXPECT_EQ(o.complementary, r.comp == 1);
      // Reads whether a pin is in its hardware function: pin 45 is bit 13 of bank 1.
      auto hw = [](uint32_t pin) { return (B().gpio.bank(pin / 32).func() >> (pin % 32)) & 1; };
      EXPECT_EQ(hw(r.pin), 1u);
      // Bank 1 starts with every pin but 58 in its hardware function; the partner is put there
      // anyway only for a complementary pair, so look at it after making it a software pin.
      gpio_config(r.partner, GPIO_FUNC_OUT);
      // The second configuration must claim the partner pin again for a complementary pair, and
      // leave it as a software pin otherwise.
      pwm_config(r.ch, &c);
      EXPECT_EQ(hw(r.partner), r.comp ? 1u : 0u) << r.ch;
      EXPECT_EQ(rct_get_pwm_freq(), rct_get_sensor_freq() / 2);
      pwm_disable(r.ch);
      EXPECT_FALSE(B().chblk.pwm(r.ch).enabled);
    });
  }
}

TEST(Pwm, UnknownChannels) {
  run([] {
    peripheral_init();
    size_t m = drv::log_mark();
    pwm_cfg c{1, 1, 2, 1, 1, 0, 0};
    pwm_enable(5);
    pwm_disable(5);
    pwm_set_lvl(5, 1);
    pwm_config(7, &c);
    EXPECT_EQ(pwm_get_lvl(5), 0xFFFFu);
    // Channel 5 is used in four calls and channel 7 in one, each printing the message once.
    EXPECT_EQ(count(drv::log_since(m), "Unknow PWM ID"), 5u);
    EXPECT_EQ(B().pwm0.read(sim::Pwm0::ENABLE, 4), 0u);
    EXPECT_EQ(B().chblk.reg(0x304), 0u);
    EXPECT_EQ(B().chblk.reg(0x314), 0u);
  });
}

// What sits at the HDMI block's address for the channel block's start word.
struct WordLog : sim::Model {
  // Offset and value of each write, in order of arrival.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  const char* name() const override { return "word-log"; }
  uint32_t read(uint32_t, unsigned) override { return 0; }
  void write(uint32_t off, uint32_t v, unsigned) override { writes.push_back({off, v}); }
};

TEST(ChannelBlock, SetUpAndDividers) {
  // The divider is the quotient rounded to the nearest whole number, minus one, and at most 0xFFF.
  // 2048 / 3 is 682.67, rounds to 683 and gives 682; 27000000 / 6593 is 4095.25 and gives 4094.
  struct Row { uint32_t clock, freq, div; };
  const Row rows[] = {
      {2048, 1, 2047}, {2048, 2, 1023}, {2048, 3, 682}, {27000000, 1, 0xFFF}, {27000000, 6592, 0xFFF},
      {27000000, 6591, 0xFFF}, {27000000, 6593, 4094}, {27000000, 13500000, 1}, {2048, 2048, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(chblk_divider(r.clock, r.freq), r.div) << r.clock << " " << r.freq;
  run([] {
    peripheral_init();
    EXPECT_EQ(B().rct.read(0x040, 4), 0x337Fu);
    EXPECT_EQ(rct_get_chblk_freq(), 2048u);
    WordLog wl;
    // Mapped before chblk_config runs, because that call writes its start word into this address
    // range.
    sim::bus().map(HDMI_BASE, 0x1000, &wl);
    chblk_settings s{0x5A, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}};
    EXPECT_EQ(chblk_config(1, &s, 1, 1, 0x12, 0x34), 0);
    ASSERT_EQ(wl.writes.size(), 1u);
    EXPECT_EQ(wl.writes[0].first, 0x4Cu);
    EXPECT_EQ(wl.writes[0].second, 0u);
    // The low part is the divider for 2048 and a frequency of 1; the 0x5A of the settings sits
    // from bit 16. The five pairs then fill ten registers in a row from 0x104.
    EXPECT_EQ(B().chblk.reg(0x100), 2047u | 0x5Au << 16);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(B().chblk.reg(0x104 + 4 * i), i + 1);
    EXPECT_EQ(chblk_start(1, 0x77), 0);
    // The 0x12 and 0x34 were handed to chblk_config but show here, at bits 24 and 16. Starting
    // adds the 0x77 in the low bits, and stopping clears only that part.
    EXPECT_EQ(B().chblk.reg(0x12c), 0x80000000u | 0x12u << 24 | 0x34u << 16 | 0x77u);
    EXPECT_EQ(chblk_stop(1), 0);
    EXPECT_EQ(B().chblk.reg(0x12c), 0x80000000u | 0x12u << 24 | 0x34u << 16);
    EXPECT_EQ(chblk_config(3, &s, 1, 0, 0, 0), -1);
  });
}

}  // namespace
