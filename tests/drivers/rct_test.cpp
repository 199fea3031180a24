// The clock controller driver against the board's clock controller model.
#include <gtest/gtest.h>

#include <string>

#include "drv_test.h"
#include "rct.h"

namespace {

using drv::run;
using drv::B;
using drv::count;
using sim::Rct;

uint32_t reg(uint32_t off) { return B().rct.reg(off); }

TEST(ClockController, CoreAndApbAt216MHz) {
  run([] {
    // The core PLL output is the root here: the APB runs at half of it, while the IDSP and NAND
    // clocks are expected to equal it.
    EXPECT_EQ(rct_get_core_freq(), 216000000u);
    EXPECT_EQ(rct_get_apb_freq(), 108000000u);
    EXPECT_EQ(rct_get_idsp_freq(), 216000000u);
    EXPECT_EQ(rct_get_nand_freq(), 216000000u);
    // A fractional core PLL reports nothing.
    B().rct.write(Rct::CORE_FRAC, 1, 4);
    EXPECT_EQ(rct_get_core_freq(), 0u);
    B().rct.write(Rct::CORE_FRAC, 0, 4);
  });
}

TEST(ClockController, StartUpProgramming) {
  run([] {
    rct_pll_init();
    EXPECT_EQ(reg(0x104), 0x00068300u);
    EXPECT_EQ(reg(0x12c), 0x00069300u);
    EXPECT_EQ(reg(0x100), 0x3F710000u);
    EXPECT_EQ(reg(0x130), 0x3F770000u);
    // The video output was running: its PLL was restarted.
    EXPECT_EQ(reg(Rct::VO_CTL), 169017605u);
    EXPECT_EQ(reg(Rct::VO_POST), 0x00010004u);
    EXPECT_EQ(reg(Rct::VO_DIV), 0x00010001u);
    EXPECT_EQ(reg(Rct::PLL3_CTL), 0x0B031101u);
    EXPECT_EQ(reg(Rct::PLL3_POST), 0x00010002u);
    EXPECT_EQ(reg(Rct::PLL3_DIV2), 0x00010002u);
    // Only the low half of the SD divider registers is compared, since the divider sits there and
    // rct_set_sd_clk_div keeps what the upper half holds. Start-up is expected to leave both
    // dividers at 1.
    EXPECT_EQ(reg(Rct::SD_CLK) & 0xffff, 1u);
    EXPECT_EQ(reg(Rct::SD2_DIV) & 0xffff, 1u);
    EXPECT_EQ(reg(Rct::SD2_REF), 0u);
  });
  run([] {
    // With the video output stopped its PLL is left alone.
    B().vout.set_running(false);
    rct_pll_init();
    EXPECT_EQ(reg(Rct::VO_CTL), 0x09111101u);
  });
}

TEST(ClockController, StorageDividersByCoreClock) {
  // The two storage dividers share one row per core clock, although their bands have different
  // edges: at 243 MHz both step, at 270 MHz only the SD divider does.
  struct Row { uint32_t core, sd, sd2; };
  // Pairs one hertz apart pin the band edges as inclusive lower bounds: 270000000 still gives 12
  // and 269999999 gives 11. The zero row matters because rct_get_core_freq returns 0 for a
  // fractional PLL, and the divider must then still be usable, here 5 and 0x10.
  const Row rows[] = {
      {300000000, 12, 0x18}, {270000000, 12, 0x18}, {269999999, 11, 0x18}, {243000000, 11, 0x18},
      {242999999, 10, 0x16}, {230000000, 10, 0x16}, {216000000, 9, 0x16}, {215999999, 8, 0x0B},
      {182250000, 8, 0x0B},  {162000000, 7, 0x0B},  {135000000, 6, 0x0B}, {134999999, 5, 0x10},
      {0, 5, 0x10},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rct_sd_clk_div_for(r.core), r.sd) << r.core;
    EXPECT_EQ(rct_sd2_clk_div_for(r.core), r.sd2) << r.core;
  }
  run([] {
    // At 216 MHz: 2 x 216 MHz / 9 = 48 MHz; the upper half of the register is kept.
    B().rct.write(Rct::SD_CLK, 0xABCD0001, 4);
    rct_set_sd_clk_div();
    rct_set_sd2_clk_div();
    EXPECT_EQ(reg(Rct::SD_CLK), 0xABCD0009u | 1u << 24);
    EXPECT_EQ(reg(Rct::SD2_DIV) & 0xffff, 0x16u);
    EXPECT_EQ(rct_get_sd_freq(), 48000000u);
    // Just below 216 MHz (202.5 MHz): the next bands down.
    B().rct.write(Rct::CORE_CTL, 0x0E000001, 4);
    // The top byte plus one, times 13.5 MHz, is the core clock in these tests: 0x0E gives 15 x
    // 13.5 = 202.5 MHz. The setters read the core clock when called, so they have to run again
    // after the PLL changes.
    rct_set_sd_clk_div();
    rct_set_sd2_clk_div();
    EXPECT_EQ(reg(Rct::SD_CLK) & 0xffff, 8u);
    EXPECT_EQ(reg(Rct::SD2_DIV) & 0xffff, 0x0Bu);
  });
}

TEST(ClockController, VideoOutputStandardTable) {
  const uint32_t freqs[] = {27000000, 13486513, 13500000, 24545430,  26973027,  27027000,
                            54000000, 74175824, 74250000, 108000000, 148351648, 148500000};
  run([&] {
    // The source has to be chosen before the frequency, because rct_set_vout_freq picks its table
    // from the source in force at that moment.
    rct_set_vout_clk_src(0);
    rct_set_vout_freq(0, 74250000);
    EXPECT_EQ(reg(Rct::VO_CTL), 0x0D113108u | 1);
    // The fraction is a sign bit and a magnitude in units of 1/2^32: 0xC0000000 is minus
    // 0x40000000, so minus one quarter. Bit 3 of the control word goes with it and marks
    // fractional mode; the integer rows below have it clear.
    EXPECT_EQ(reg(Rct::VO_FRAC), 0xC0000000u);
    // Or-ing the four path registers gives zero only if each of them is zero, which is the routing
    // expected for source 0.
    EXPECT_EQ(reg(Rct::VO_PATH_B0) | reg(Rct::VO_PATH_AC) | reg(Rct::VO_PATH_B8) |
                  reg(Rct::VO_PATH_BC), 0u);
    EXPECT_EQ(reg(0x11c), 0x3FF10000u);
    EXPECT_EQ(reg(0x120), 0x00069300u);
    rct_set_vout_freq(0, 148500000);
    EXPECT_EQ(reg(Rct::VO_CTL), 0x15110101u);
    EXPECT_EQ(reg(Rct::VO_POST), 0x00010002u);
    EXPECT_EQ(reg(0x11c), 0x3F770000u);
    rct_set_vout_freq(0, 27000000);
    EXPECT_EQ(reg(Rct::VO_CTL), 0x09111101u);
    EXPECT_EQ(reg(Rct::VO_POST), 0x0001000Au);
    // Every row gives its pixel clock on the chip, and the lock came back.
    for (uint32_t f : freqs) {
      // The model works out the pixel clock from the registers, while rct_get_vout_freq returns
      // what the driver recorded, so the two checks are independent. One hertz of tolerance covers
      // the finite resolution of the PLL fraction.
      rct_set_vout_freq(0, f);
      EXPECT_NEAR(B().rct.vout_hz(), f, 1.0) << f;
      EXPECT_EQ(rct_get_vout_freq(), f);
      EXPECT_TRUE(B().rct.read(Rct::LOCK, 4) & Rct::LOCK_VO);
    }
    // A frequency not in the table takes the end row.
    rct_set_vout_freq(0, 12345678);
    // The end row carries frequency 0, so an unknown request can be recognised afterwards by a
    // reading of 0 instead of the requested value.
    EXPECT_EQ(rct_get_vout_freq(), 0u);
  });
}

TEST(ClockController, VideoOutputExternalReference) {
  const uint32_t refs[] = {24000000, 95904096, 96000000};
  const uint32_t freqs[] = {26973027, 27000000, 27027000, 74175824, 74250000};
  run([&] {
    for (uint32_t src : {1u, 2u}) {
      rct_set_vout_clk_src(src);
      for (uint32_t ref : refs) {
        // The driver and the model each hold their own reference frequency, and both must be given
        // the same one. If only one were changed, the driver would pick a row for one reference
        // and the model would compute the pixel clock from another.
        rct_set_ext_ref_freq(ref);
        B().rct.set_external_ref_hz(ref);
        for (uint32_t f : freqs) {
          rct_set_vout_freq(1, f);
          EXPECT_NEAR(B().rct.vout_hz(), f, 1.0) << ref << " -> " << f;
          // VO_PATH_AC is set for both external sources; VO_PATH_BC is what tells source 2 from
          // source 1.
          EXPECT_EQ(reg(Rct::VO_PATH_AC), 1u);
          EXPECT_EQ(reg(Rct::VO_PATH_BC), src == 2 ? 1u : 0u);
        }
      }
    }
    rct_set_ext_ref_freq(24000000);
    rct_set_vout_freq(1, 27000000);
    // Source 2 is still selected from the end of the loop, so this is the external table's row for
    // 24 MHz to 27 MHz. It is an integer row: bit 3 is clear and the fraction is zero.
    EXPECT_EQ(reg(Rct::VO_CTL), 0x08100102u | 1);
    EXPECT_EQ(reg(Rct::VO_FRAC), 0u);
    EXPECT_EQ(rct_get_audio_ref_freq(), 24000000u);
    // A pair missing from the table falls back to the standard table.
    rct_set_vout_freq(1, 148500000);
    EXPECT_EQ(reg(Rct::VO_CTL), 0x15110101u);
    // An external pixel clock programs nothing.
    rct_set_vout_clk_src(3);
    // A recognisable value that no row contains is planted in the control register, so any
    // programming by the next call would show. The path register still changes, as the source
    // selection itself is written.
    B().rct.write(Rct::VO_CTL, 0x12345601, 4);
    rct_set_vout_freq(0, 74250000);
    EXPECT_EQ(reg(Rct::VO_CTL), 0x12345601u);
    EXPECT_EQ(reg(Rct::VO_PATH_B0), 1u);
  });
}

TEST(ClockController, VideoOutputRetriesWhileTheOutputIsNotRunning) {
  run([] {
    rct_set_vout_clk_src(1);
    rct_set_ext_ref_freq(24000000);
    B().rct.set_external_ref_hz(24000000);
    // The next three status reads report the output as not running, so the driver needs a fourth
    // to succeed. The number in each message is the attempts left: nine after the first failure,
    // then eight and seven.
    B().vout.fail_status_reads(3);
    unsigned before = B().vout.status_reads();
    rct_set_vout_freq(0, 74250000);
    EXPECT_EQ(B().vout.status_reads() - before, 4u);
    const std::string& con = drv::log();
    EXPECT_NE(con.find("Retry(9)\r\nRetry(8)\r\nRetry(7)\r\n"), std::string::npos) << con;
    EXPECT_EQ(con.find("Retry(6)"), std::string::npos);
    // Never running: ten attempts in all.
    size_t mark = drv::log_mark();
    B().vout.fail_status_reads(100);
    before = B().vout.status_reads();
    rct_set_vout_freq(0, 74250000);
    // Ten reads but nine messages: the last failed attempt has nothing left to retry, so the
    // countdown ends at Retry(1). The call returns even though the output never ran.
    EXPECT_EQ(B().vout.status_reads() - before, 10u);
    EXPECT_EQ(count(drv::log_since(mark), "Retry("), 9u);
    EXPECT_NE(drv::log_since(mark).find("Retry(1)"), std::string::npos);
    // Source 0 retries silently.
    mark = drv::log_mark();
    rct_set_vout_clk_src(0);
    // This count has to replace the old one, of which 90 failures are still unused. Two failures
    // and one success make the three reads expected below.
    B().vout.fail_status_reads(2);
    before = B().vout.status_reads();
    rct_set_vout_freq(0, 27000000);
    EXPECT_EQ(B().vout.status_reads() - before, 3u);
    EXPECT_EQ(drv::log_since(mark).find("Retry"), std::string::npos);
  });
}

TEST(ClockController, FineAdjustmentIsRelativeToTheRow) {
  // The delta is sign and magnitude, like the fraction. For the second row, the 74.25 MHz setting
  // holds magnitude 0x40000000 with the sign bit set; taking away 0x10000000 leaves 0x30000000,
  // and with the sign bit kept that is 0xB0000000.
  struct Row { uint32_t hz, delta, ctl, frac; };
  const Row rows[] = {
      {74250000, 0x10000000, 0x0D113109, 0xD0000000},  // magnitude grows
      {74250000, 0x90000000, 0x0D113109, 0xB0000000},  // shrinks
      {74250000, 0xD0000000, 0x0C113109, 0x70000000},  // below zero: integer down, sign flips
      {74250000, 0x50000000, 0x0D113109, 0x10000000},  // past one half: sign flips
      {27027000, 0x7E000000, 0x0A111109, 0x808F5C29},  // past one half from plus: integer up
      {27000000, 0x60000000, 0x09111109, 0x60000000},  // an integer row enters fractional mode
  };
  run([&] {
    rct_set_vout_clk_src(0);
    for (const Row& r : rows) {
      rct_set_vout_freq(0, r.hz);
      // The second pass must give the same registers as the first. It would drift if the driver
      // added the delta to the register's present value instead of the value in the table row.
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(rct_adjust_pll_frac(0, r.delta), 0);
        EXPECT_EQ(reg(Rct::VO_CTL), r.ctl) << std::hex << r.hz << " " << r.delta;
        EXPECT_EQ(reg(Rct::VO_FRAC), r.frac) << std::hex << r.hz << " " << r.delta;
      }
    }
    rct_set_vout_pll_adjust(0x10000000);
    EXPECT_EQ(rct_get_vout_pll_adjust(), 0x10000000u);
    // Minus zero changes nothing.
    uint32_t ctl = reg(Rct::VO_CTL), frac = reg(Rct::VO_FRAC);
    // Setting a video frequency writes register 0x11c, as the table test shows. Clearing it first
    // reveals any reprogramming, even one that would put the same values back into the PLL.
    B().rct.write(0x11c, 0, 4);
    EXPECT_EQ(rct_adjust_pll_frac(0, 0x80000000), 0);
    EXPECT_EQ(reg(Rct::VO_CTL), ctl);
    EXPECT_EQ(reg(Rct::VO_FRAC), frac);
    EXPECT_EQ(reg(0x11c), 0u);
    // PLL 3 from its own table; other PLLs are refused.
    rct_set_sensor_clk(24000000);
    // The 24 MHz row is an integer one with control word 0x1F110101, so the delta becomes the
    // whole fraction and bit 3 is added to the control word.
    EXPECT_EQ(rct_adjust_sensor_pll_frac(0x00100000), 0);
    EXPECT_EQ(reg(Rct::PLL3_CTL), 0x1F110109u);
    EXPECT_EQ(reg(Rct::PLL3_FRAC), 0x00100000u);
    EXPECT_EQ(rct_adjust_pll_frac(1, 5), -1);
    rct_set_vout_clk_src(3);
    // With source 3 the pixel clock comes from outside, so there is no PLL row to adjust: the call
    // returns -1 and logs why.
    EXPECT_EQ(rct_adjust_pll_frac(0, 5), -1);
    EXPECT_NE(drv::log().find("Not supported for the external cloc\r\n"), std::string::npos);
  });
}

TEST(ClockController, SensorClockTable) {
  const uint32_t freqs[] = {
      27000000, 9990009,  10000000, 11988012, 12000000, 13486513, 13500000, 14985015,
      15000000, 17982018, 18000000, 19980020, 20000000, 23976024, 24000000, 24975025,
      25000000, 26973027, 29970030, 30000000, 35964036, 36000000, 37087912, 37125000,
      47952048, 48000000, 53946054, 54000000, 59940060, 60000000, 71928072, 72000000,
      74175824, 74250000, 79920080, 80000000, 83916084, 84000000, 89910090, 90000000};
  run([&] {
    rct_set_sensor_clk(27000000);
    EXPECT_EQ(reg(Rct::PLL3_CTL), 0x0F110101u);
    EXPECT_EQ(reg(Rct::PLL3_POST), 0x00010008u);
    EXPECT_EQ(reg(Rct::PLL3_DIV2), 0x00010001u);
    rct_set_sensor_clk(24000000);
    EXPECT_EQ(reg(Rct::PLL3_CTL), 0x1F110101u);
    EXPECT_EQ(reg(Rct::PLL3_POST), 0x00010012u);
    for (uint32_t f : freqs) {
      rct_set_sensor_clk(f);
      EXPECT_NEAR(B().rct.sensor_hz(), f, 1.0) << f;
      EXPECT_EQ(rct_get_sensor_freq(), f);
    }
    rct_set_sensor_clk(12345);
    // For an unknown sensor frequency the driver records 0, yet the PLL does not stop: the end row
    // programs a real 27 MHz clock. Code that divides by the recorded value must expect the zero.
    EXPECT_EQ(rct_get_sensor_freq(), 0u);
    EXPECT_NEAR(B().rct.sensor_hz(), 27e6, 1.0);
    // The PWM clock derives from the sensor clock.
    rct_set_sensor_clk(24000000);
    rct_set_pwm_freq(1000000);
    // 24 MHz / 1 MHz = 24, and reading back gives 24 MHz / 24. The sensor clock must be set first,
    // since the divider is worked out from it.
    EXPECT_EQ(reg(Rct::PWM_DIV), 24u);
    EXPECT_EQ(rct_get_pwm_freq(), 1000000u);
  });
}

TEST(ClockController, DividersFlashTypeAndChip) {
  struct Boot { uint32_t word, type, bit15; };
  // Bit 0 of the boot word chooses type 1 or 2, unless bit 11 is set, which gives 4 whatever bit 0
  // says. Bit 8 adds 0x8000 to the type. So 0x8901 has bits 15, 11, 8 and 0 set and yields 0x8004,
  // with bit 15 reported separately.
  const Boot boots[] = {
      {0x0000, 1, 0},      {0x0001, 2, 0},      {0x0400, 1, 0}, {0x0401, 2, 0},
      {0x0800, 4, 0},      {0x0c01, 4, 0},      {0x0100, 0x8001, 0},
      {0x8901, 0x8004, 1},
  };
  for (const Boot& b : boots) {
    run([&] {
      B().rct.set_boot_mode(b.word);
      EXPECT_EQ(rct_get_flash_type(), b.type) << std::hex << b.word;
      EXPECT_EQ(rct_get_boot_bit15(), b.bit15);
    });
  }
  run([] {
    rct_set_uart_div(2);
    EXPECT_EQ(rct_get_uart_freq(), 13500000u);
    rct_set_spi_div(1);
    EXPECT_EQ(rct_get_spi_freq(), 108000000u);
    rct_set_ir_div(0x800);
    // The division truncates: 27000000 / 2048 is 13183.59 and gives 13183. The CHBLK divider below
    // is the same quotient, seen from the other side as a divider for a 2048 Hz request.
    EXPECT_EQ(rct_get_ir_freq(), 27000000u / 0x800);
    rct_set_chblk_freq(2048);
    EXPECT_EQ(reg(Rct::CHBLK_DIV), 13183u);
    EXPECT_EQ(rct_calc_rate(48000, 256, 3, 1), 48000u * 256 / 3 / 8);
    uint32_t f, v, r;
    rct_get_chip_version(&f, &v, &r);
    // One number checks all three outputs: 2, 1 and 0 make 210.
    EXPECT_EQ(f * 100 + v * 10 + r, 210u);
    EXPECT_EQ(rct_get_cec_freq(), 27000000u);
    rct_set_hdmi_clk_mode(2);
    // The mask 5 keeps bits 0 and 2. Mode 2 sets bit 0 alone, mode 1 sets both and mode 0 clears
    // both; going through them in this order also shows that bits left by the previous mode are
    // cleared.
    EXPECT_EQ(reg(Rct::HDMI_SEL) & 5, 1u);
    rct_set_hdmi_clk_mode(1);
    EXPECT_EQ(reg(Rct::HDMI_SEL) & 5, 5u);
    rct_set_hdmi_clk_mode(0);
    EXPECT_EQ(reg(Rct::HDMI_SEL) & 5, 0u);
  });
}

TEST(ClockController, UsbPhyClockAndPower) {
  run([] {
    rct_usb_phy_enable();
    EXPECT_EQ(reg(0x088) & 1, 1u);
    // The mask picks the two fields the PHY clock set-up writes, bits 16 to 20 and bits 0 to 7, so
    // other bits of the register do not affect the test.
    EXPECT_EQ(reg(0x07c) & 0x001F00FF, 0x00100012u);
    EXPECT_EQ(reg(Rct::POWER) & 6, 6u);
    rct_usb_phy_off();
    EXPECT_EQ(reg(Rct::POWER) & 6, 0u);
    // This has to come before the core clock is changed, because the last step of the test expects
    // this very message in the same log.
    EXPECT_EQ(drv::log().find("need external clock"), std::string::npos);
    B().rct.write(Rct::CORE_CTL, 0x0B000001, 4);  // 162 MHz
    rct_usb_phy_clk_setup();
    EXPECT_EQ(reg(0x07c) & 0x001F00FF, 0x0001001Bu);
    B().rct.write(Rct::CORE_CTL, 0x0E000001, 4);  // 202.5 MHz
    rct_usb_phy_clk_setup();
    // 202.5 MHz has no setting of its own: the fields are those used at 216 MHz, and the log asks
    // for an external clock.
    EXPECT_EQ(reg(0x07c) & 0x001F00FF, 0x00100012u);
    EXPECT_NE(drv::log().find("need external clock for usb phy\r\n"), std::string::npos);
  });
}

TEST(ClockController, PowerOffAndChipReset) {
  // These two cases call ktest::run directly because they need its result, the reason the board
  // stopped. The endless delay loop keeps the task alive, so the run can end only through the
  // power-off or reset under test, not by the task returning.
  ktest::Result r = ktest::run([] {
    rct_power_off();
    for (;;) dly_tsk(10);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  r = ktest::run([] {
    rct_reset_chip();
    for (;;) dly_tsk(10);
  });
  EXPECT_EQ(r.stop, sim::Stop::Reset);
}

}  // namespace
