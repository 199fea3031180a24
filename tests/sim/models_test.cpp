// The board's block models driven directly through their registers, without firmware.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/dram.h"
#include "arch/io.h"
#include "ktest.h"
#include "sim/dma.h"
#include "sim/dram_model.h"
#include "sim/gpio.h"
#include "sim/i2c.h"
#include "sim/intc.h"
#include "sim/pwc.h"
#include "sim/rct.h"
#include "sim/sched.h"
#include "sim/timer.h"
#include "sim/uart.h"
#include "sim/wdt.h"

namespace {

using namespace sim;

// A fresh time line and an interrupt controller that latches rising edges and passes levels.
struct Fixture : ::testing::Test {
  // Declared in the base so that it exists before the derived fixtures' models, which take a
  // reference to it in their initializers.
  Intc intc;
  void SetUp() override {
    sched().reset();
    intc.reset();
  }
  // The scheduler is shared by the whole process, so it is reset on both sides of a test and
  // nothing queued carries over into the next one.
  void TearDown() override { sched().reset(); }
  // Reads EVENT back first to keep the other lines' bits. ENABLE_SET needs no such read, because
  // only the bits written as one take effect. The line must be below 32.
  void edge(unsigned line) {
    intc.write(Intc::EVENT, intc.read(Intc::EVENT, 4) | 1u << line, 4);
    intc.write(Intc::ENABLE_SET, 1u << line, 4);
  }
  // Selects level sensing before edge() enables the line, so it is never live in the wrong mode.
  // Such a line drops when the device lets go, without clear().
  void level(unsigned line) {
    intc.write(Intc::SENSE, intc.read(Intc::SENSE, 4) | 1u << line, 4);
    edge(line);
  }
  bool pending(unsigned line) { return (intc.pending() >> line) & 1; }
  void clear(unsigned line) { intc.write(Intc::EDGE_CLR, 1u << line, 4); }
  // Moves time relative to now, so successive calls add up. Events due exactly at the end also
  // fire, which the timer tests depend on.
  void run_for(ns_t dt) { sched().advance_to(sched().now() + dt); }
};

// ---- clock controller ----

struct RctTest : Fixture {
  Rct rct;
  uint64_t apb_seen = 0;
  void SetUp() override {
    Fixture::SetUp();
    // Hooked up before the reset, because the reset itself reports the bus rate and the first test
    // expects to have seen it.
    rct.on_apb_change = [this](uint64_t hz) { apb_seen = hz; };
    rct.reset();
  }
};

TEST_F(RctTest, PowerOnCoreIs216MHzAndApbReported) {
  EXPECT_EQ(rct.core_hz(), 216000000u);
  EXPECT_EQ(apb_seen, 108000000u);
  EXPECT_EQ(rct.read(Rct::LOCK, 4) & (Rct::LOCK_VO | Rct::LOCK_PLL3), Rct::LOCK_VO | Rct::LOCK_PLL3);
  EXPECT_NEAR(rct.vout_hz(), 27e6, 1);
  EXPECT_NEAR(rct.sensor_hz(), 27e6, 1);
}

TEST_F(RctTest, CoreFrequencyFromPllFields) {
  struct Row { uint32_t ctl, frac, ctl2; uint64_t hz; };
  // The integer field counts from zero in steps of 13.5 MHz: (15 + 1) x 13.5 = 216 and (14 + 1) x
  // 13.5 = 202.5. Multiplier field 1 doubles the 216 to 432, and divider field 1 halves that
  // again.
  const Row rows[] = {
      {0x0F000001, 0, 0, 216000000},           // integer 15
      {0x0E000001, 0, 0, 202500000},           // integer 14
      {0x0E000001, 0, 0x40, 216000000},        // +0x104 bit 6 adds one
      {0x0F001001, 0, 0, 432000000},           // multiplier field 1
      {0x0F011001, 0, 0, 216000000},           // divider field 1
      {0x0F000001, 0x80000000, 0, 216000000},  // minus zero is no fraction
      {0x0F000001, 0x00000001, 0, 0},          // fractional mode reports nothing
  };
  for (const Row& r : rows) {
    rct.write(Rct::CORE_CTL2, r.ctl2, 4);
    rct.write(Rct::CORE_FRAC, r.frac, 4);
    // Written last, when the other two registers already hold this row's values, so the rate
    // reported now belongs to the whole row and nothing is left of the row before.
    rct.write(Rct::CORE_CTL, r.ctl, 4);
    EXPECT_EQ(rct.core_hz(), r.hz) << std::hex << r.ctl << " " << r.frac;
    if (r.hz) {
      EXPECT_EQ(apb_seen, r.hz / 2);
    }
  }
}

TEST_F(RctTest, PllLosesAndRegainsLock) {
  rct.write(Rct::VO_CTL, 0x0D113108, 4);  // written without enable: not running, not locked
  EXPECT_EQ(rct.read(Rct::LOCK, 4) & Rct::LOCK_VO, 0u);
  run_for(Rct::LOCK_NS * 2);
  EXPECT_EQ(rct.read(Rct::LOCK, 4) & Rct::LOCK_VO, 0u);
  rct.write(Rct::VO_FRAC, 0xC0000000, 4);
  rct.write(Rct::VO_CTL, 0x0D113109, 4);
  // Enabling only starts the lock time. The bit is still clear right after the write and set once
  // LOCK_NS has passed.
  EXPECT_EQ(rct.read(Rct::LOCK, 4) & Rct::LOCK_VO, 0u);
  run_for(Rct::LOCK_NS);
  EXPECT_EQ(rct.read(Rct::LOCK, 4) & Rct::LOCK_VO, Rct::LOCK_VO);
  EXPECT_NEAR(rct.vout_hz(), 74250000.0, 1);
  // The sensor PLL is not disturbed, and a PLL that never locks stays unlocked.
  EXPECT_EQ(rct.read(Rct::LOCK, 4) & Rct::LOCK_PLL3, Rct::LOCK_PLL3);
  // The fault is set for one PLL only. The rewrite below takes its lock away, and even ten lock
  // times do not bring it back.
  rct.set_never_lock(Rct::LOCK_PLL3, true);
  rct.write(Rct::PLL3_CTL, 0x1F110101, 4);
  run_for(10 * Rct::LOCK_NS);
  EXPECT_EQ(rct.read(Rct::LOCK, 4) & Rct::LOCK_PLL3, 0u);
}

TEST_F(RctTest, WatchdogResetNeedsBothPermissions) {
  EXPECT_FALSE(rct.watchdog_may_reset());
  rct.write(Rct::WDT_RESET, 1, 4);
  EXPECT_FALSE(rct.watchdog_may_reset());
  // Permission takes a bit in each of two registers. Granting it resets nothing by itself, so the
  // cause stays None.
  rct.write(Rct::SOFT_RESET, 2, 4);
  EXPECT_TRUE(rct.watchdog_may_reset());
  EXPECT_EQ(rct.reset_cause(), ResetCause::None);
  // +0x078 reads back where the last reset came from, not the enable.
  EXPECT_EQ(rct.read(Rct::WDT_RESET, 4), 0u);
  rct.set_watchdog_reset_flag(true);
  EXPECT_EQ(rct.read(Rct::WDT_RESET, 4), 1u);
}

TEST_F(RctTest, SoftResetIsZeroThenOne) {
  // The value 2 has its lowest bit clear, yet it does not count as the zero. Only a write of 0
  // prepares the reset that the following 1 triggers.
  rct.write(Rct::SOFT_RESET, 2, 4);
  rct.write(Rct::SOFT_RESET, 1, 4);  // 1 without the 0 before it: nothing
  EXPECT_EQ(rct.reset_cause(), ResetCause::None);
  rct.write(Rct::SOFT_RESET, 0, 4);
  rct.write(Rct::SOFT_RESET, 1, 4);
  EXPECT_EQ(rct.reset_cause(), ResetCause::Software);
}

TEST_F(RctTest, VideoOutputStatusFollowsTheLock) {
  Vout vout(rct);
  vout.reset();
  EXPECT_EQ(vout.read(Vout::STATUS, 4) >> 30, 3u);
  // The next two reads are forced to 0 although the PLL is locked, then the true status returns.
  // They are counted too: 1 + 2 + 1 + 1 makes the five reads at the end.
  vout.fail_status_reads(2);
  EXPECT_EQ(vout.read(Vout::STATUS, 4), 0u);
  EXPECT_EQ(vout.read(Vout::STATUS, 4), 0u);
  EXPECT_EQ(vout.read(Vout::STATUS, 4) >> 30, 3u);
  rct.write(Rct::VO_CTL, 0x09111111, 4);  // held in reset
  EXPECT_EQ(vout.read(Vout::STATUS, 4), 0u);
  EXPECT_EQ(vout.status_reads(), 5u);
}

// ---- timers and watchdog ----

TEST_F(Fixture, TimerOneTicksEveryMillisecondWithItsInterrupt) {
  Timers t(intc);
  t.reset();
  edge(12);
  // The counter and its reload value are both set, so the first period is as long as the later
  // ones: 108000 ticks at 108 MHz are 1 ms.
  t.write(0x00, 108000, 4);
  t.write(0x04, 108000, 4);
  t.write(Timers::CONTROL, 1, 4);  // running without its interrupt
  run_for(NS_PER_MS);
  EXPECT_EQ(t.underflows(0), 1u);
  EXPECT_FALSE(pending(12));
  // Adding the interrupt bit does not restart the period. The earlier underflow is not raised
  // afterwards; the line waits for the next one.
  t.write(Timers::CONTROL, 5, 4);
  run_for(NS_PER_MS);
  EXPECT_EQ(t.underflows(0), 2u);
  EXPECT_TRUE(pending(12));
  clear(12);
  run_for(NS_PER_MS / 2);
  EXPECT_EQ(t.read(0x00, 4), 54000u);
  // Twice the clock: the same reload lasts half as long.
  t.set_apb_hz(216000000);
  // The change of clock keeps the 54000 ticks still to go, and at 216 MHz they take a quarter of a
  // millisecond.
  run_for(NS_PER_MS / 4);
  EXPECT_EQ(t.underflows(0), 3u);
}

TEST_F(Fixture, TimersTwoAndThreeRaiseTheirLines) {
  Timers t(intc);
  t.reset();
  edge(13);
  edge(14);
  t.write(0x10, 1080, 4);
  t.write(0x14, 1080, 4);
  t.write(0x20, 2160, 4);
  t.write(0x24, 2160, 4);
  // At 108 MHz, 1080 ticks are 10 us and 2160 are 20 us. Timer three is set up here but does not
  // run until 0x100 is added below, so its 20 us count from that second write.
  t.write(Timers::CONTROL, 0x10 | 0x600, 4);
  run_for(10 * NS_PER_US);
  EXPECT_TRUE(pending(13));
  EXPECT_FALSE(pending(14));
  t.write(Timers::CONTROL, 0x110 | 0x600, 4);
  run_for(20 * NS_PER_US);
  EXPECT_TRUE(pending(14));
  // The index counts from zero, so 2 is timer three.
  EXPECT_EQ(t.underflows(2), 1u);
}

struct WdtTest : Fixture {
  Rct rct;
  // Refers to both the interrupt controller and the clock controller, so it has to be declared
  // after rct.
  Wdt wdt{intc, rct};
  void SetUp() override {
    Fixture::SetUp();
    rct.reset();
    wdt.reset();
  }
  // The order matters: the key copies the reload value into the counter, so the reload must be
  // there first, and counting starts only after that.
  void start(uint32_t reload, uint32_t control) {
    wdt.write(Wdt::RELOAD, reload, 4);
    wdt.write(Wdt::RESTART, Wdt::RESTART_KEY, 4);
    wdt.write(Wdt::CONTROL, control, 4);
  }
};

TEST_F(WdtTest, CountsDownAndRestartsWithTheKeyOnly) {
  start(108000, 5);
  run_for(NS_PER_MS / 4);
  // A quarter of a millisecond is 27000 ticks: 108000 - 27000 = 81000. The wrong key must leave
  // that value alone, while the right one brings back the full 108000.
  EXPECT_EQ(wdt.read(Wdt::COUNTER, 4), 81000u);
  wdt.write(Wdt::RESTART, 0x1234, 4);
  EXPECT_EQ(wdt.read(Wdt::COUNTER, 4), 81000u);
  wdt.write(Wdt::RESTART, Wdt::RESTART_KEY, 4);
  EXPECT_EQ(wdt.read(Wdt::COUNTER, 4), 108000u);
  EXPECT_EQ(wdt.expiries(), 0u);
}

TEST_F(WdtTest, InterruptModeRaisesItsLineUntilCleared) {
  level(Wdt::LINE);
  start(1080, 5);
  run_for(10 * NS_PER_US);
  EXPECT_EQ(wdt.read(Wdt::STATUS, 4), 1u);
  EXPECT_TRUE(pending(Wdt::LINE));
  // The line is level sensed, so clearing the watchdog's own status is enough to drop it.
  wdt.write(Wdt::STATUS_CLR, 1, 4);
  EXPECT_FALSE(pending(Wdt::LINE));
  EXPECT_EQ(rct.reset_cause(), ResetCause::None);
}

TEST_F(WdtTest, ResetModeResetsTheChipOnlyWhenTheClockControllerLetsIt) {
  // Control 3 asks for a reset where 5 asked for an interrupt. The first expiry is counted but has
  // no effect, as the clock controller has not given permission.
  start(1080, 3);
  run_for(10 * NS_PER_US);
  EXPECT_EQ(wdt.expiries(), 1u);
  EXPECT_EQ(rct.reset_cause(), ResetCause::None);
  rct.write(Rct::WDT_RESET, 1, 4);
  rct.write(Rct::SOFT_RESET, 2, 4);
  // The counter reloads itself after an expiry, so a second one comes 10 us later without a
  // restart, this time with the reset allowed.
  run_for(10 * NS_PER_US);
  EXPECT_EQ(wdt.expiries(), 2u);
  EXPECT_EQ(rct.reset_cause(), ResetCause::Watchdog);
  // Stopped, it counts no more.
  wdt.write(Wdt::CONTROL, 0, 4);
  EXPECT_EQ(wdt.read(Wdt::CONTROL, 4), 0u);
  run_for(NS_PER_MS);
  EXPECT_EQ(wdt.expiries(), 2u);
}

// ---- GPIO ----

struct GpioTest : Fixture {
  Gpio gpio{intc};
  // Bank 1 holds pins 32 to 63, so bit n stands for pin 32 + n. The reference needs gpio to be
  // constructed first.
  GpioBank& b1 = gpio.bank(1);
  void SetUp() override {
    Fixture::SetUp();
    gpio.reset();
    level(11);
  }
};

TEST_F(GpioTest, DataWritesPassTheMaskAndReadsShowPinLevels) {
  b1.write(GpioBank::DIR, 0x0000ff00, 4);  // pins 40..47 outputs
  b1.write(GpioBank::MASK, 0x00000f00, 4);  // only 40..43 writable
  b1.write(GpioBank::DATA, 0xffffffff, 4);
  EXPECT_EQ(b1.out(), 0x00000f00u);
  gpio.set_input(33, true);
  gpio.set_input(44, true);  // an output pin ignores the board's level
  uint32_t data = b1.read(GpioBank::DATA, 4);
  // Looks only at pin 33 and pins 40 to 47. Bits 8 to 11 come from the output latch and bit 1 from
  // the board, while pin 44 reads low because the mask kept its output bit at 0.
  EXPECT_EQ(data & 0x0000ff02u, 0x00000f02u);
  EXPECT_TRUE(gpio.level(40));
  EXPECT_FALSE(gpio.level(44));
  EXPECT_TRUE(gpio.level(Gpio::AV_JACK)) << "the AV jack idles high (nothing plugged in)";
  EXPECT_TRUE(gpio.level(Gpio::USB_DETECT));
}

TEST_F(GpioTest, EdgeAndLevelInterruptsReachTheBankSource) {
  b1.write(GpioBank::ENABLE, 1, 4);
  // Pin 34 rising edge, pin 35 falling edge, pin 36 both edges, pin 37 low level.
  b1.write(GpioBank::SENSE, 1u << 5, 4);
  b1.write(GpioBank::BOTH, 1u << 4, 4);
  b1.write(GpioBank::EVENT, 1u << 2, 4);
  // Pins 35 and 37 must be high beforehand, or there would be no fall to see and the low level
  // would be active at once. Whatever these changes latched is cleared before the interrupts are
  // enabled.
  gpio.set_input(35, true);
  gpio.set_input(37, true);
  b1.write(GpioBank::CLEAR, 0xffffffff, 4);
  b1.write(GpioBank::IE, 0x3c, 4);
  EXPECT_FALSE(pending(11));
  struct Step { unsigned pin; bool level; uint32_t status; };
  const Step steps[] = {
      {34, true, 1u << 2},  {34, false, 0},  // rising edge latched, falling not
      {35, false, 1u << 3}, {36, true, 1u << 4}, {36, false, 1u << 4},
      {37, false, 1u << 5}, {37, true, 0},  // low level: pending only while low
  };
  for (const Step& s : steps) {
    gpio.set_input(s.pin, s.level);
    EXPECT_EQ(b1.read(GpioBank::STATUS, 4), s.status) << "pin " << s.pin;
    EXPECT_EQ(pending(11), s.status != 0);
    // Without this a latched edge would still show in the next step. The falling step of pin 34,
    // for instance, expects 0.
    b1.write(GpioBank::CLEAR, s.status, 4);
  }
  // A disabled pin or bank raises nothing.
  b1.write(GpioBank::IE, 0, 4);
  // The edge is latched although the pin's interrupt is off, so enabling it afterwards raises the
  // line with no new edge. The bank's own enable then silences even that.
  gpio.set_input(34, true);
  EXPECT_FALSE(pending(11));
  b1.write(GpioBank::IE, 1u << 2, 4);
  EXPECT_TRUE(pending(11));
  b1.write(GpioBank::ENABLE, 0, 4);
  EXPECT_FALSE(pending(11));
}

TEST_F(GpioTest, BoardDevicesWatchOutputs) {
  std::string seen;
  gpio.on_output(Gpio::SENSOR_RESET, [&](unsigned pin, bool lv) {
    seen += (seen.empty() ? "" : " ") + std::to_string(pin) + (lv ? "+" : "-");
  });
  GpioBank& b0 = gpio.bank(0);
  b0.write(GpioBank::MASK, 0xffffffff, 4);
  // The pin is still an input, so nothing is reported. The watcher hears of the high level only
  // when the direction changes.
  b0.write(GpioBank::DATA, 1u << 10, 4);
  b0.write(GpioBank::DIR, 1u << 10, 4);  // drives high now
  b0.write(GpioBank::DATA, 0, 4);
  b0.write(GpioBank::DATA, 1u << 10, 4);
  EXPECT_EQ(seen, "10+ 10- 10+");
}

// ---- I2C ----

struct I2cTest : Fixture {
  Gpio gpio{intc};
  I2c i2c{intc, gpio};
  // The number is how many bytes of register address the device expects after its bus address.
  I2cTestDevice dev{2};
  void SetUp() override {
    Fixture::SetUp();
    gpio.reset();
    i2c.reset();
    edge(I2c::LINE);
    // On the wire the address moves up one bit to make room for the direction: 0x36 becomes 0x6C
    // for writing and 0x6D for reading.
    i2c.attach(0, 0x36, &dev);
    // The prescaler is split over two registers. The value 269 gives the 100 kHz the first test
    // expects: 108 MHz / (4 x 270).
    i2c.write(I2c::PRESCALE_LO, 269 & 0xff, 4);
    i2c.write(I2c::PRESCALE_HI, 269 >> 8, 4);
    i2c.write(I2c::ENABLE, 1, 4);
  }
  // One step: the data byte (when given), the control word, then the time of the bits.
  bool step(uint32_t control, int byte = -1) {
    clear(I2c::LINE);
    if (byte >= 0) i2c.write(I2c::DATA, static_cast<uint32_t>(byte), 4);
    i2c.write(I2c::CONTROL, control, 4);
    run_for(200 * NS_PER_US);
    return pending(I2c::LINE);
  }
};

TEST_F(I2cTest, WriteAndReadWithRepeatedStart) {
  EXPECT_EQ(i2c.bus_hz(), 100000u);
  // In the control word 4 sends a start before the byte, 8 a stop, and 0 goes on with the next
  // byte. When reading, 0 acknowledges the byte and 1 refuses it, which tells the device it was
  // the last.
  EXPECT_TRUE(step(4, 0x6C));
  EXPECT_TRUE(step(0, 0x12));
  EXPECT_TRUE(step(0, 0x34));
  EXPECT_TRUE(step(0, 0xAB));
  EXPECT_TRUE(step(8));
  EXPECT_EQ(dev.mem()[0x1234], 0xAB);
  dev.mem()[0x1235] = 0xCD;
  EXPECT_TRUE(step(4, 0x6C));
  EXPECT_TRUE(step(0, 0x12));
  EXPECT_TRUE(step(0, 0x34));
  // A second start without a stop keeps the register address just sent, so reading begins at
  // 0x1234 and moves on to 0x1235.
  EXPECT_TRUE(step(4, 0x6D));
  EXPECT_TRUE(step(0));
  EXPECT_EQ(i2c.read(I2c::DATA, 4), 0xABu);
  EXPECT_TRUE(step(1));
  EXPECT_EQ(i2c.read(I2c::DATA, 4), 0xCDu);
  EXPECT_TRUE(step(8));
  EXPECT_EQ(i2c.trace(0),
            "S 6C A 12 A 34 A AB A P S 6C A 12 A 34 A S 6D A AB A CD N P");
  EXPECT_EQ(dev.log(), "S W 12 A 34 A AB A P S W 12 A 34 A S R AB A CD N P");
}

// The ten bits are the start, eight data bits and the acknowledge. The two waits end just before
// and just after the 100 us they take.
TEST_F(I2cTest, ByteTimeFollowsThePrescaler) {
  i2c.write(I2c::DATA, 0x6C, 4);
  clear(I2c::LINE);
  i2c.write(I2c::CONTROL, 4, 4);
  run_for(99 * NS_PER_US);  // ten bits at 100 kHz take 100 us
  EXPECT_FALSE(pending(I2c::LINE));
  run_for(2 * NS_PER_US);
  EXPECT_TRUE(pending(I2c::LINE));
}

TEST_F(I2cTest, NoAcknowledgeLeavesTheControllerSilentUntilTheStop) {
  EXPECT_FALSE(step(4, 0x50));  // nobody at 0x28
  // Nothing is sent after the refused address, and the trace shows no such byte. Only the stop
  // gets an interrupt again.
  EXPECT_FALSE(step(0, 0x00));
  EXPECT_TRUE(step(8));
  // The device accepts one byte after its address and refuses the next.
  dev.ack_bytes(1);
  EXPECT_TRUE(step(4, 0x6C));
  EXPECT_TRUE(step(0, 0x00));
  EXPECT_FALSE(step(0, 0x10));
  EXPECT_TRUE(step(8));
  EXPECT_EQ(i2c.trace(0), "S 50 N P S 6C A 00 A 10 N P");
  dev.set_present(false);
  EXPECT_FALSE(step(4, 0x6C));
}

TEST_F(I2cTest, BusFollowsTheFunctionOfPin87) {
  I2cTestDevice other{1};
  i2c.attach(1, 0x36, &other);
  GpioBank& b2 = gpio.bank(2);
  // Bank 2 starts at pin 64, so bit 23 is pin 87. Both devices answer to 0x36, so only the choice
  // of bus decides which one logs the transfer.
  b2.write(GpioBank::FUNC, 1u << 23, 4);
  EXPECT_TRUE(step(4, 0x6C));
  EXPECT_TRUE(step(8));
  EXPECT_EQ(i2c.last_bus(), 1u);
  EXPECT_EQ(other.log(), "S W P");
  EXPECT_EQ(dev.log(), "");
  b2.write(GpioBank::FUNC, 0, 4);
  EXPECT_TRUE(step(4, 0x6C));
  EXPECT_TRUE(step(8));
  EXPECT_EQ(dev.log(), "S W P");
  EXPECT_EQ(i2c.trace(1), "S 6C A P");
}

TEST_F(I2cTest, FifoSendsChunksAndStops) {
  clear(I2c::LINE);
  i2c.write(I2c::FIFO_CTL, 4, 4);
  for (uint8_t b : {0x6C, 0x01, 0x00, 0x11, 0x22}) i2c.write(I2c::FIFO_DATA, b, 4);
  i2c.write(I2c::CONTROL, 0, 4);  // ignored while the FIFO drives the bus
  i2c.write(I2c::FIFO_CTL, 2, 4);
  // Five bytes take about half a millisecond at 100 kHz, and the whole chunk ends in a single
  // interrupt.
  run_for(NS_PER_MS);
  EXPECT_TRUE(pending(I2c::LINE));
  clear(I2c::LINE);
  i2c.write(I2c::CONTROL, 1, 4);
  i2c.write(I2c::FIFO_DATA, 0x33, 4);
  i2c.write(I2c::FIFO_CTL, 0x0a, 4);
  run_for(NS_PER_MS);
  EXPECT_TRUE(pending(I2c::LINE));
  EXPECT_EQ(i2c.trace(0), "S 6C A 01 A 00 A 11 A 22 A 33 A P");
  EXPECT_EQ(dev.mem()[0x100], 0x11);
  // The second chunk carries no address: the transfer is still open, so 0x33 follows 0x11 and 0x22
  // at 0x100 and 0x101.
  EXPECT_EQ(dev.mem()[0x102], 0x33);
  // After the stop the controller is back in byte mode.
  EXPECT_TRUE(step(4, 0x6C));
  EXPECT_TRUE(step(8));
}

TEST_F(I2cTest, TenBitAddressing) {
  I2cTestDevice far{1};
  i2c.attach(0, 0x2A5, &far, true);
  // Address value 0x2A5 << 1: prefix 0xF0 | 5, then 0x4A.
  EXPECT_TRUE(step(4, 0xF5));
  EXPECT_TRUE(step(0, 0x4A));
  EXPECT_TRUE(step(0, 0x07));
  // The repeated start sends the prefix alone, without the second address byte, and turns the
  // transfer into a read: the device's log goes from W to R.
  EXPECT_TRUE(step(4, 0xF5));
  EXPECT_TRUE(step(1));
  EXPECT_TRUE(step(8));
  EXPECT_EQ(far.log(), "S W 07 A S R 00 N P");
}

TEST_F(I2cTest, EddcSegmentPointer) {
  EddcSink sink;
  sink.edid.assign(512, 0);
  // A segment is 256 bytes, so this is offset 0x10 of segment 1. The segment number is written to
  // address 0x30 and the offset to 0x50.
  sink.edid[256 + 0x10] = 0x5A;
  i2c.attach(1, 0x30, sink.segment_device());
  i2c.attach(1, 0x50, sink.edid_device());
  gpio.bank(2).write(GpioBank::FUNC, 1u << 23, 4);
  EXPECT_TRUE(step(4, 0x60));
  EXPECT_TRUE(step(0, 0x01));
  // The start is repeated rather than preceded by a stop, because a stop puts the segment back to
  // 0, as the last check shows.
  EXPECT_TRUE(step(4, 0xA0));
  EXPECT_TRUE(step(0, 0x10));
  EXPECT_TRUE(step(4, 0xA1));
  EXPECT_TRUE(step(1));
  EXPECT_EQ(i2c.read(I2c::DATA, 4), 0x5Au);
  EXPECT_TRUE(step(8));
  EXPECT_EQ(sink.segment(), 0u);
}

// ---- DMA ----

struct DmaTest : Fixture {
  Dma dma{intc};
  static constexpr uint32_t BUF = 0xC1000000;
  // Gives the host address of a physical one without any range check, so the caller must stay
  // inside DRAM.
  uint8_t* at(uint32_t phys) { return dram_base() + (phys - DRAM_PHYS_BASE); }
  void put(uint32_t phys, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      std::memcpy(at(phys), &w, 4);
      phys += 4;
    }
  }
  uint32_t word(uint32_t phys) {
    uint32_t w;
    std::memcpy(&w, at(phys), 4);
    return w;
  }
  void SetUp() override {
    Fixture::SetUp();
    // Memory starts as zeros, which lets a test tell untouched bytes from copied ones.
    dram_clear();
    dma.reset();
    level(Dma::LINE);
  }
};

TEST_F(DmaTest, SingleTransferCopiesAndInterrupts) {
  for (int i = 0; i < 4096; ++i) at(BUF)[i] = static_cast<uint8_t>(i * 7);
  // Channel registers lie 16 bytes apart, so + 32 is channel 2 and its bit in the interrupt status
  // is 1 << 2.
  dma.write(Dma::SRC + 32, BUF, 4);
  dma.write(Dma::DST + 32, BUF + 0x10000, 4);
  dma.write(Dma::CTL + 32, Dma::CTL_ENABLE | 4000, 4);
  EXPECT_FALSE(pending(Dma::LINE));
  run_for(NS_PER_MS);
  EXPECT_EQ(std::memcmp(at(BUF), at(BUF + 0x10000), 4000), 0);
  // The source byte at 4000 is 96 (4000 x 7 modulo 256), so a copy that ran one byte too far would
  // show here.
  EXPECT_EQ(at(BUF + 0x10000)[4000], 0);
  EXPECT_EQ(dma.read(Dma::INT_STATUS, 4), 1u << 2);
  EXPECT_EQ(dma.read(Dma::STATUS + 32, 4), uint32_t{Dma::ST_DONE});
  EXPECT_TRUE(pending(Dma::LINE));
  dma.write(Dma::STATUS + 32, 0, 4);
  EXPECT_FALSE(pending(Dma::LINE));
}

TEST_F(DmaTest, ChainWalksDescriptorsAndWritesStatusWords) {
  const uint32_t D = BUF + 0x8000, ST = BUF + 0x9000;
  std::memcpy(at(BUF), "abcdefghijklmnop", 16);
  // Six words make a descriptor: source, destination, next descriptor, address of the status word,
  // byte count and control. The third one points back to the first, and only the extra bit in its
  // control word, 0x01000000, ends the chain instead of going round again.
  put(D, {BUF, BUF + 0x100, D + 24, ST, 5, 0x00720003});
  put(D + 24, {BUF + 5, BUF + 0x200, D + 48, ST + 4, 6, 0x00720003});
  put(D + 48, {BUF + 11, BUF + 0x300, D, ST + 8, 5, 0x01720003});
  dma.write(Dma::DESC + 4, D, 4);
  dma.write(Dma::CTL + 16, 0xC0000000, 4);
  unsigned irqs = 0;
  uint32_t last = 0;
  // Steps of 50 ns are short enough to catch each descriptor's interrupt on its own. The limit of
  // 200 steps makes a stuck chain fail the test rather than hang it.
  for (int i = 0; i < 200 && last != Dma::ST_CHAIN_DONE; ++i) {
    run_for(50);
    if (dma.int_status() & 2) {
      ++irqs;
      // The status has to be read before the write below clears it, or the loop could not see the
      // chain's end.
      last = dma.read(Dma::STATUS + 16, 4);
      dma.write(Dma::STATUS + 16, 0, 4);
    }
  }
  EXPECT_EQ(irqs, 3u);
  EXPECT_EQ(last, uint32_t{Dma::ST_CHAIN_DONE});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(at(BUF + 0x100)), 5), "abcde");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(at(BUF + 0x200)), 6), "fghijk");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(at(BUF + 0x300)), 5), "lmnop");
  EXPECT_EQ(word(ST), uint32_t{Dma::DS_DONE | Dma::DS_FINISHED});
  EXPECT_EQ(word(ST + 8), uint32_t{Dma::DS_DONE | Dma::DS_FINISHED | Dma::DS_STOPPED});
  EXPECT_EQ(dma.blocks(1), 3u);
}

TEST_F(DmaTest, AddressesOutsideDramAreRefused) {
  struct Row { uint32_t src, dst, count; };
  const Row rows[] = {
      {0x70005000, BUF, 16},                          // a register block
      {BUF, 0xB0000000, 16},                          // below DRAM
      {DRAM_PHYS_BASE + DRAM_SIZE - 8, BUF, 16},      // runs off the end
  };
  for (const Row& r : rows) {
    dma.write(Dma::SRC, r.src, 4);
    dma.write(Dma::DST, r.dst, 4);
    dma.write(Dma::CTL, Dma::CTL_ENABLE | r.count, 4);
    run_for(NS_PER_MS);
    // A refused transfer still finishes, with the error as its status. That is cleared before the
    // next row so each row proves its own error.
    EXPECT_EQ(dma.read(Dma::STATUS, 4), uint32_t{Dma::ST_ERROR});
    dma.write(Dma::STATUS, 0, 4);
  }
  EXPECT_EQ(dma.errors(), 3u);
}

// ---- power controller's counter ----

TEST_F(Fixture, RtcCounterStrobesAndRuns) {
  Pwc pwc;
  pwc.restore({});
  pwc.reset();
  EXPECT_EQ(pwc.read(Pwc::STATUS, 4), 0u);
  pwc.write(Pwc::COUNTER_W, 1000, 4);
  // The counter written above waits in its register until the strobe goes to 1.
  EXPECT_EQ(pwc.read(Pwc::COUNTER_R, 4), 0u) << "nothing is latched before the strobe";
  pwc.write(Pwc::STROBE, 1, 4);
  pwc.write(Pwc::STROBE, 0, 4);
  EXPECT_EQ(pwc.read(Pwc::STATUS, 4), 2u);
  run_for(2 * NS_PER_S + NS_PER_S / 2);
  // Two and a half seconds add only two: the counter moves in whole seconds.
  EXPECT_EQ(pwc.read(Pwc::COUNTER_R, 4), 1002u);
  pwc.write(Pwc::ALARM_W, 5000, 4);
  // One strobe takes over the counter and the alarm together, so the current count is written back
  // to keep the clock from jumping. The top bit travels beside the count and reads back with it.
  pwc.write(Pwc::COUNTER_W, 1002 | 0x80000000, 4);
  pwc.write(Pwc::STROBE, 1, 4);
  EXPECT_EQ(pwc.read(Pwc::COUNTER_R, 4), 1002u | 0x80000000);
  EXPECT_EQ(pwc.read(Pwc::ALARM_R, 4), 5000u);
  RtcState s = pwc.state();
  RtcState back;
  ASSERT_TRUE(back.parse(s.to_text()));
  EXPECT_EQ(back, s);
  // The text has to be complete and hold nothing unknown: a lone field is refused, and so is a
  // full text with a line added.
  EXPECT_FALSE(back.parse("seconds 12\n"));
  EXPECT_FALSE(back.parse(s.to_text() + "extra 1\n"));
}

// ---- UART ----

TEST_F(Fixture, UartReceiveRaisesItsLevelWhileDataWait) {
  Uart u(intc);
  u.reset();
  level(Uart::LINE);
  u.receive("hi");
  EXPECT_FALSE(pending(Uart::LINE)) << "receive interrupt not enabled yet";
  // The characters came before the interrupt was enabled, but the line follows waiting data, so it
  // rises at once.
  u.write(Uart::IER, 5, 1);
  EXPECT_TRUE(pending(Uart::LINE));
  EXPECT_EQ(u.read(Uart::LSR, 1) & Uart::LSR_DR, 1u);
  EXPECT_EQ(u.read(Uart::DATA, 1), uint32_t{'h'});
  EXPECT_EQ(u.read(Uart::DATA, 1), uint32_t{'i'});
  // Reading the last character drops the line; nothing has to be acknowledged.
  EXPECT_FALSE(pending(Uart::LINE));
}

// ---- the board ----

TEST(Board, MapsEveryBlockAndKeepsTheRtcAcrossPowerCycles) {
  uint32_t seen[8] = {};
  RtcState left;
  // The body runs as firmware on a board that ktest powers up, and hands its results out through
  // the captured locals. Returning from it ends the run with a power-off.
  ktest::Result r = ktest::run([&] {
    sim::Board& b = ktest::board();
    b.pwc.write(Pwc::COUNTER_W, 500, 4);
    b.pwc.write(Pwc::STROBE, 1, 4);
    const uint32_t regs[] = {0x70170000, 0x60008400, 0x7000c00c, 0x70009000, 0x7000a000,
                             0x7000e000, 0x70003000, 0x600053f0};
    for (int i = 0; i < 8; ++i) seen[i] = readl(regs[i]);
    dly_tsk(3000);
    left = b.rtc_state();
  });
  EXPECT_EQ(r.stop, Stop::PowerOff);
  EXPECT_EQ(seen[0], 0x0F000001u);
  EXPECT_EQ(seen[1] >> 30, 3u);
  // The counter was set to 500 and the task then slept for 3000 ms.
  EXPECT_EQ(left.seconds, 503u);
  EXPECT_TRUE(left.valid);
  // The next board starts from there, and its counter keeps running over a power cycle.
  sim::BoardConfig cfg;
  cfg.rtc = left;
  sim::Board b(cfg);
  b.power_on();
  EXPECT_EQ(b.rtc_state(), left);
  // No firmware runs on this board; moving the time line by hand is enough for the counter to go
  // from 503 to 505.
  sched().advance_to(sched().now() + 2 * NS_PER_S);
  b.power_off();
  EXPECT_EQ(b.rtc_state().seconds, 505u);
  b.power_on();
  // No simulated time passes between power-off and power-on, so the count must come back
  // unchanged.
  EXPECT_EQ(b.rtc_state().seconds, 505u);
  EXPECT_EQ(b.bus_errors(), 0u);
}

}  // namespace
