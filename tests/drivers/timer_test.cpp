// The hardware timers, the clock-change registry and the watchdog against the board's models.
#include <gtest/gtest.h>

#include "hwtimer.h"
#include "drv_test.h"

namespace {

using drv::run;
using drv::B;
using drv::count;
using sim::Wdt;

uint32_t tmr(uint32_t off) { return B().timers.read(off, 4); }

TEST(Timers, TickEveryMillisecondAtTheApbClock) {
  run([] {
    // The reload is the number of clock ticks in a millisecond: 108000 at 108 MHz.
    EXPECT_EQ(tmr(0x04), 108000u);
    EXPECT_EQ(tmr(0x30) & 0x605, 0x605u);
    uint32_t t0 = hwtimer_tick_count();
    uint64_t k0 = ktest::now_ms();
    dly_tsk(50);
    EXPECT_EQ(hwtimer_tick_count() - t0, ktest::now_ms() - k0);
    // Without this, two clocks that both stood still would also agree.
    EXPECT_GE(ktest::now_ms() - k0, 50u);
  });
}

int seen_calls;
uint32_t seen_freq;
// Adds up the registered arguments, so the sum shows which registrations were called. The results
// are globals because a plain function cannot capture locals.
void watcher(VP_INT arg, uint32_t, uint32_t freq) {
  seen_calls += static_cast<int>(arg);
  seen_freq = freq;
}

TEST(Timers, ClockChangeRegistry) {
  run([] {
    // Mask 2 reaches no tick handler: the reload stays.
    B().timers.write(0x04, 1234, 4);
    clk_change_notify(2, 216000000);
    EXPECT_EQ(tmr(0x04), 1234u);
    clk_change_notify(1, 216000000);
    // The handler halves the given frequency and takes a thousandth: 216000000 gives 108000, and
    // 162000000 gives 81000.
    EXPECT_EQ(tmr(0x04), 108000u);
    clk_change_notify(1, 162000000);
    EXPECT_EQ(tmr(0x04), 81000u);
    clk_change_notify(1, 216000000);
    // The tick's handler holds one slot; seven more fit.
    seen_calls = 0;
    EXPECT_EQ(clk_change_register(nullptr, 0, 1), -1);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(clk_change_register(watcher, 1 + i, 2), 0);
    EXPECT_EQ(clk_change_register(watcher, 100, 2), -1);
    clk_change_notify(2, 5);
    // The sum 28 needs all seven watchers called once each.
    EXPECT_EQ(seen_calls, 1 + 2 + 3 + 4 + 5 + 6 + 7);
    EXPECT_EQ(seen_freq, 5u);
    EXPECT_EQ(clk_change_unregister(watcher, 3), 0);
    // A second removal of the same entry fails, but the slot it freed can be taken again.
    EXPECT_EQ(clk_change_unregister(watcher, 3), -1);
    EXPECT_EQ(clk_change_register(watcher, 100, 2), 0);
  });
}

TEST(Timers, TimersTwoAndThreeSetTheirFlags) {
  run([] {
    const int bad[] = {0, 3, -1};
    uint32_t v;
    for (int id : bad) {
      EXPECT_EQ(hwtimer_enable(id), -1);
      EXPECT_EQ(hwtimer_disable(id), -1);
      EXPECT_EQ(hwtimer_set(id, 1, 1), -1);
      EXPECT_EQ(hwtimer_get(id, &v), -1);
    }
    for (int id : {1, 2}) {
      FLGPTN p = 0;
      EXPECT_EQ(hwtimer_set(id, 108000, 108000), 0);
      // The wait of 5 ms is longer than the timer's period of 1 ms, so a timer that was already
      // running would have set the flag.
      EXPECT_EQ(twai_flg(hwtimer_flag(id), 1, TWF_ORW, &p, 5), E_TMOUT) << "not running yet";
      EXPECT_EQ(hwtimer_enable(id), 0);
      EXPECT_EQ(tmr(0x30) & (id == 1 ? 0x10u : 0x100u), id == 1 ? 0x10u : 0x100u);
      EXPECT_EQ(twai_flg(hwtimer_flag(id), 1, TWF_ORW, &p, 5), E_OK);
      EXPECT_EQ(hwtimer_get(id, &v), 0);
      EXPECT_LE(v, 108000u);
      EXPECT_EQ(hwtimer_disable(id), 0);
      EXPECT_EQ(tmr(0x30) & 0x110u, 0u);
    }
  });
}

TEST(Watchdog, StartReloadStop) {
  run([] {
    EXPECT_EQ(wdt_get_mode(), WDT_MODE_RESET);
    EXPECT_EQ(wdt_set_mode(2), -1);
    EXPECT_EQ(wdt_get_mode(), WDT_MODE_RESET);
    wdt_start(2000);
    // 2000 ms at 108000 ticks each.
    EXPECT_EQ(B().wdt.reload(), 216000000u);
    // Bit 0 is set in both modes while the watchdog runs; bit 1 goes with reset mode and bit 2
    // with interrupt mode, where the word is 5.
    EXPECT_EQ(B().wdt.control(), 3u);
    EXPECT_TRUE(B().rct.watchdog_may_reset());
    dly_tsk(500);
    EXPECT_NEAR(wdt_get_remaining(), 1500.0, 2.0);
    wdt_restart();
    EXPECT_NEAR(wdt_get_remaining(), 2000.0, 1.0);
    wdt_reload(300);
    EXPECT_EQ(B().wdt.reload(), 300u * 108000);
    wdt_stop();
    EXPECT_EQ(B().wdt.control(), 0u);
    // A time longer than the reload holds takes the longest.
    wdt_start(40000);
    // 40000 ms would need 4320000000 ticks, more than 32 bits hold.
    EXPECT_EQ(B().wdt.reload(), 0xFFFFFFFFu);
    wdt_stop();
    wdt_set_reset_width(0x20);
    EXPECT_EQ(B().wdt.read(Wdt::PULSE_WIDTH, 4), 0x20u);
    EXPECT_EQ(wdt_get_reset_flag(), 0);
  });
}

TEST(Watchdog, InterruptModeExpires) {
  run([] {
    EXPECT_EQ(wdt_set_mode(WDT_MODE_IRQ), 0);
    // A tenth of a millisecond, so it has surely run out after the delay of 2 ms.
    wdt_start_ticks(10800);
    EXPECT_EQ(B().wdt.control(), 5u);
    EXPECT_EQ(wdt_is_expired(), 0);
    dly_tsk(2);
    EXPECT_EQ(wdt_is_expired(), 1);
    wdt_clear_status();
    EXPECT_EQ(wdt_is_expired(), 0);
    wdt_stop();
  });
}

TEST(Watchdog, LeftUnfedItResetsTheBoard) {
  ktest::Result r = ktest::run([] {
    wdt_start(100);
    // Each delay is half the timeout, so the board survives the loop and is reset only once the
    // feeding stops.
    for (int i = 0; i < 5; ++i) {
      dly_tsk(50);
      wdt_restart();
    }
    for (;;) dly_tsk(1000);
  });
  EXPECT_EQ(r.stop, sim::Stop::Reset);
  // Fed for five delays of at least 50 ms, then 100 ms until the reset.
  EXPECT_GE(r.at, 350 * sim::NS_PER_MS);
  // The margin of 10 ms allows for delays that last slightly longer than asked.
  EXPECT_LT(r.at, 360 * sim::NS_PER_MS);
}

}  // namespace
