// The full image brings the drivers up from the main task: every block set up as its driver
// leaves it, without a bus error.
#include <gtest/gtest.h>

#include <string>

#include "sim/board.h"

namespace {

TEST(DriverStartUp, MainTaskRunsTheStartUpList) {
  sim::Board b;
  // A plug goes into the AV jack half a second in.
  ASSERT_EQ(b.scenario().parse("500ms gpio 41 0\n"), "");
  b.power_on();
  EXPECT_TRUE(b.gpio.input(41));
  // No DSP microcode on this board: the start-up waits out the DSP's boot before its picture.
  EXPECT_EQ(b.run_until(8 * sim::NS_PER_S), sim::Stop::TimeReached);
  EXPECT_EQ(b.bus_errors(), 0u);
  // The drivers come up after the banner.
  const std::string& log = b.log_tap();
  size_t banner = log.find("Branch: HEAD");
  size_t rtc = log.find("rtc in pwc mode\r\n");
  ASSERT_NE(banner, std::string::npos) << log;
  ASSERT_NE(rtc, std::string::npos) << log;
  EXPECT_LT(banner, rtc);
  // The interrupt lines of the drivers are unmasked at the controller.
  for (unsigned line : {9u, 10u, 11u, 12u, 13u, 14u, 15u, 19u, 30u})
    EXPECT_TRUE(b.intc.enabled() & (1u << line)) << line;
  // The UART driver leaves the console at 115200 baud (divisor 7); the application's start then
  // gives UART 0 to the GPS receiver at 9600 baud.
  EXPECT_EQ(b.uart.divisor(), 88);
  EXPECT_EQ(b.i2c.prescaler(), 269);
  EXPECT_EQ(b.timers.read(0x04, 4), 108000u);
  // PLL3 carries the sensor's clock, set when the car recorder selects the sensor.
  EXPECT_EQ(b.rct.reg(sim::Rct::PLL3_CTL), 0x0F110109u);
  for (unsigned bank = 0; bank < 3; ++bank) EXPECT_EQ(b.gpio.bank(bank).enabled(), 1u);
  EXPECT_TRUE(b.pwc.state().valid);
  EXPECT_FALSE(b.gpio.input(41));
  // No card in slot 0: its detect pin is high.
  EXPECT_TRUE(b.gpio.input(67));
}

}  // namespace
