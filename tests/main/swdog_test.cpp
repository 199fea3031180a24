// The software watchdog on the board's hardware watchdog: reloads while every dog lives, the
// report and the chip reset when one falls silent, the registry of dogs and the status copy.
#include <gtest/gtest.h>

#include <string>

#include "ktest.h"
#include "swdog.h"
#include "systest.h"

namespace {

sim::Wdt& wdt() { return ktest::board().wdt; }

void start() {
  systest::system_start();
  swdog_init();
}

TEST(Swdog, WithoutDogsTheHardwareWatchdogIsReloadedEveryHalfTimeOut) {
  auto r = ktest::run([] {
    start();
    swdog_stat st{};
    swdog_get_stat(&st);
    EXPECT_EQ(st.enabled, 0u);
    EXPECT_EQ(st.ms, 10u);
    EXPECT_EQ(wdt().control(), 0u) << "not started by the initialisation";
    swdog_enable(1);
    EXPECT_EQ(wdt().control(), 3u) << "enabled, resetting the chip";
    EXPECT_EQ(wdt().reload(), 10u * 108000u);
    dly_tsk(1000);
    swdog_get_stat(&st);
    EXPECT_EQ(st.enabled, 1u);
    EXPECT_GE(st.wdtsets, 199u);
    EXPECT_LE(st.wdtsets, 200u);
    EXPECT_EQ(wdt().expiries(), 0u);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

int barked;
VP_INT bark_arg;
void bark(VP_INT arg) {
  ++barked;
  bark_arg = arg;
}

// A dog with a 100 ms limit fed every 50 ms.
int feeder_dog;
int feeds_left;
void feeder(VP_INT) {
  while (feeds_left-- > 0) {
    swdog_feed(feeder_dog);
    dly_tsk(50);
  }
}

TEST(Swdog, ASilentDogIsReportedAndTheChipResets) {
  static uint64_t fed_until, silent_at;
  auto r = ktest::run([] {
    start();
    barked = 0;
    feeder_dog = swdog_register(100);
    ASSERT_EQ(feeder_dog, 0);
    EXPECT_EQ(swdog_set_bark(feeder_dog, bark, 77), 0);
    EXPECT_EQ(swdog_dog_enable(feeder_dog, 1), 0);
    swdog_enable(1);
    feeds_left = 20;
    T_CTSK t = ktest::task(feeder, 10, 0, TA_ACT);
    ASSERT_GT(acre_tsk(&t), 0);
    // Fed for a second: never silent.
    dly_tsk(1000);
    fed_until = ktest::now_ms();
    swdog_stat st{};
    swdog_get_stat(&st);
    EXPECT_EQ(st.dogs[0].barks, 20u);
    EXPECT_EQ(barked, 0);
    // Left alone it is reported on the pass where its ticks reach the limit; the hardware
    // watchdog is no longer reloaded and resets the chip.
    while (barked == 0) dly_tsk(1);
    silent_at = ktest::now_ms();
    EXPECT_EQ(bark_arg, 77);
    dly_tsk(1000);
    ADD_FAILURE() << "the chip was not reset";
  });
  EXPECT_EQ(r.stop, sim::Stop::Reset);
  // Reported on each check pass (every 5 ms) until the hardware watchdog, no longer reloaded,
  // resets the chip a time-out after the last reload.
  EXPECT_EQ(r.tap, "dog 0 silent (100 >= 100)!\r\ndog 0 silent (105 >= 100)!\r\n");
  // The last feed was at about 970 ms; silent 100 ms later.
  EXPECT_GT(silent_at, fed_until);
  EXPECT_LE(silent_at, fed_until + 80);
  EXPECT_LE(r.at / sim::NS_PER_MS, silent_at + 15);
}

TEST(Swdog, TimeOutHasAFloor) {
  auto r = ktest::run([] {
    start();
    swdog_stat st{};
    swdog_set_timeout(3);
    swdog_get_stat(&st);
    EXPECT_EQ(st.ms, 10u);
    swdog_set_timeout(200);
    swdog_get_stat(&st);
    EXPECT_EQ(st.ms, 200u);
    swdog_enable(1);
    EXPECT_EQ(wdt().reload(), 200u * 108000u);
    dly_tsk(1000);
    swdog_get_stat(&st);
    EXPECT_EQ(st.wdtsets, 10u) << "every 100 ms";
    EXPECT_EQ(swdog_register(3), 0);
    swdog_get_stat(&st);
    EXPECT_EQ(st.dogs[0].ms, 10u);
    swdog_enable(0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(Swdog, OnlyZeroSwitchesItOff) {
  auto r = ktest::run([] {
    start();
    swdog_stat st{};
    swdog_enable(1);
    swdog_enable(1);
    swdog_get_stat(&st);
    EXPECT_EQ(st.enabled, 1u) << "a second start leaves it running";
    EXPECT_EQ(wdt().control(), 3u);
    dly_tsk(100);
    swdog_get_stat(&st);
    EXPECT_GE(st.wdtsets, 19u);
    swdog_enable(0);
    swdog_get_stat(&st);
    EXPECT_EQ(st.enabled, 0u);
    EXPECT_EQ(wdt().control(), 0u);
    const uint32_t sets = st.wdtsets;
    swdog_enable(0);
    // Off: no reloads and no reset, however long.
    dly_tsk(2000);
    swdog_get_stat(&st);
    EXPECT_EQ(st.wdtsets, sets);
    swdog_enable(1);
    dly_tsk(100);
    swdog_get_stat(&st);
    EXPECT_GT(st.wdtsets, sets) << "on again";
    swdog_enable(0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(Swdog, DogRegistry) {
  auto r = ktest::run([] {
    start();
    for (int i = 0; i < SWDOG_DOGS; ++i) EXPECT_EQ(swdog_register(100 + i), i);
    EXPECT_EQ(swdog_register(100), -1);
    EXPECT_EQ(swdog_release(4), 0);
    EXPECT_EQ(swdog_register(500), 4);
    swdog_stat st{};
    swdog_get_stat(&st);
    EXPECT_EQ(st.dogs[4].ms, 500u);
    EXPECT_EQ(st.dogs[4].in_use, 1u);
    EXPECT_EQ(st.dogs[4].enabled, 0u);
    for (int bad : {10, 11, -1}) {
      EXPECT_EQ(swdog_dog_enable(bad, 1), -1);
      EXPECT_EQ(swdog_release(bad), -1);
      EXPECT_EQ(swdog_set_bark(bad, bark, 0), -1);
      EXPECT_EQ(swdog_clear_bark(bad), -1);
      swdog_feed(bad);
    }
    EXPECT_EQ(swdog_set_bark(2, bark, 5), 0);
    EXPECT_EQ(swdog_clear_bark(2), 0);
    swdog_get_stat(&st);
    EXPECT_EQ(st.dogs[2].bark, nullptr);
    // Fed from a task and from an interrupt handler.
    swdog_feed(3);
    systest::in_isr([] { swdog_feed(3); });
    swdog_get_stat(&st);
    EXPECT_EQ(st.dogs[3].barks, 2u);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(Swdog, DisabledDogsAreNotWatched) {
  auto r = ktest::run([] {
    start();
    const int quiet = swdog_register(20);
    const int watched = swdog_register(1000);
    swdog_dog_enable(watched, 1);
    swdog_enable(1);
    dly_tsk(500);
    swdog_stat st{};
    swdog_get_stat(&st);
    EXPECT_EQ(st.dogs[quiet].ticks, 0u);
    EXPECT_GE(st.dogs[watched].ticks, 495u);
    swdog_enable(0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(r.tap.find("silent"), std::string::npos);
}

}  // namespace
