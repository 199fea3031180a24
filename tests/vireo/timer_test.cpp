// The application timers on a kernel-test board in virtual time: the callback table's rules and
// the tick messages of the HMI timer slots they start and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmi.h"
#include "ktest.h"
#include "systest.h"
#include "vireo/app_timer.h"

namespace {

ktest::Trace* trace;

template <int N>
void cb(int32_t reason) {
  trace->add(std::to_string(N) + ":" + std::to_string(reason));
}
// Removes itself on its tick, then the one after it.
void self_remover(int32_t reason) {
  trace->add("s:" + std::to_string(reason));
  if (reason == APP_TIMER_TICK) {
    app_timer_unregister(TIMER_10HZ, self_remover);
    app_timer_unregister(TIMER_10HZ, cb<2>);
  }
}

struct Case {
  const char* name;
  void (*steps)();
  const char* want;  // the callbacks' calls
  int count;         // callbacks left on timer 4
};

void register_twice() {
  EXPECT_EQ(app_timer_register(TIMER_10HZ, cb<1>), 0);
  EXPECT_EQ(app_timer_register(TIMER_10HZ, cb<1>), 0);
  app_timer_handler(TIMER_10HZ);
}
void ninth_ignored() {
  const app_timer_cb cbs[] = {cb<1>, cb<2>, cb<3>, cb<4>, cb<5>, cb<6>, cb<7>, cb<8>, cb<9>};
  for (app_timer_cb c : cbs) EXPECT_EQ(app_timer_register(TIMER_10HZ, c), 0);
  app_timer_handler(TIMER_10HZ);
}
void removal_reason() {
  app_timer_register(TIMER_10HZ, cb<1>);
  app_timer_register(TIMER_10HZ, cb<2>);
  EXPECT_EQ(app_timer_unregister(TIMER_10HZ, cb<1>), 0);
  EXPECT_EQ(app_timer_unregister(TIMER_10HZ, cb<3>), 0);  // not there: nothing called
  app_timer_handler(TIMER_10HZ);
}
void bad_arguments() {
  EXPECT_EQ(app_timer_register(8, cb<1>), -1);
  EXPECT_EQ(app_timer_register(TIMER_10HZ, nullptr), -1);
  EXPECT_EQ(app_timer_unregister(TIMER_10HZ, cb<1>), -1);  // empty timer
  EXPECT_EQ(app_timer_unregister(8, cb<1>), -1);
  EXPECT_EQ(app_timer_handler(TIMER_10HZ), -1);
  EXPECT_EQ(app_timer_handler(9), -1);
}
void self_removal() {
  app_timer_register(TIMER_10HZ, cb<1>);
  app_timer_register(TIMER_10HZ, self_remover);
  app_timer_register(TIMER_10HZ, cb<2>);
  app_timer_register(TIMER_10HZ, cb<3>);
  app_timer_handler(TIMER_10HZ);
  app_timer_handler(TIMER_10HZ);
}
void reset_keeps_timer_0() {
  app_timer_register(TIMER_10S, cb<1>);
  app_timer_register(TIMER_10HZ, cb<2>);
  app_timer_reset_all();
  app_timer_handler(TIMER_10S);
  EXPECT_EQ(app_timer_handler(TIMER_10HZ), -1);
}

const Case CASES[] = {
    {"RegisteringTwiceKeepsOne", register_twice, "1:1", 1},
    {"NinthIsNotAdded", ninth_ignored, "1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1", 8},
    {"RemovalCallsWithTwo", removal_reason, "1:2 2:1", 1},
    {"BadArguments", bad_arguments, "", 0},
    {"SelfRemovalDuringTheWalk", self_removal, "1:1 s:1 s:2 2:2 3:1 1:1 3:1", 2},
    {"ResetAllKeepsTimerZero", reset_keeps_timer_0, "1:1", 0},
};

class Rules : public testing::TestWithParam<Case> {};

TEST_P(Rules, Calls) {
  const Case& c = GetParam();
  ktest::run([&c] {
    systest::system_start();
    ktest::Trace t;
    trace = &t;
    app_timer_init();
    c.steps();
    EXPECT_EQ(t.text, c.want);
    EXPECT_EQ(app_timer_get(TIMER_10HZ).count, c.count);
    app_timer_reset_all();
  });
}

INSTANTIATE_TEST_SUITE_P(Timers, Rules, testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// The tick words received until `until` ms after t0, each with its arrival time from t0.
std::vector<std::string> ticks(uint64_t t0, uint64_t until) {
  std::vector<std::string> got;
  HMI_MSG m = 0;
  for (;;) {
    const uint64_t now = ktest::now_ms();
    if (now >= t0 + until) break;
    if (hmi_trcv_msg(&m, static_cast<TMO>(t0 + until - now)) != E_OK) break;
    char s[40];
    // To 10 ms: the cyclic handler's phase against the tick is the kernel's.
    const auto at = static_cast<unsigned long long>((ktest::now_ms() - t0 + 5) / 10 * 10);
    std::snprintf(s, sizeof s, "%llu:%X", at, m);
    got.emplace_back(s);
  }
  return got;
}

TEST(Timers, TicksOnlyWhileACallbackIsRegisteredAndRestartWithAFullPeriod) {
  ktest::run([] {
    systest::system_start();
    ktest::Trace t;
    trace = &t;
    app_timer_init();
    uint64_t t0 = ktest::now_ms();
    app_timer_register(TIMER_10HZ, cb<1>);
    EXPECT_EQ(ticks(t0, 350), (std::vector<std::string>{"100:A0004", "200:A0004", "300:A0004"}));
    app_timer_unregister(TIMER_10HZ, cb<1>);
    t0 = ktest::now_ms();
    EXPECT_EQ(ticks(t0, 300), std::vector<std::string>{});
    // 50 ms into what would have been a period: the restart waits a full one.
    dly_tsk(50);
    t0 = ktest::now_ms();
    app_timer_register(TIMER_10HZ, cb<1>);
    EXPECT_EQ(ticks(t0, 150), std::vector<std::string>{"100:A0004"});
    app_timer_reset_all();
    EXPECT_EQ(t.text, "1:2");
  });
}

}  // namespace
