// The application's button task in virtual time: key edges as the board's button task delivers
// them, and the HMI messages the task posts, with the time of each since the first edge. One
// table of key scripts; the combination table's own commands; the task's clock near its wrap.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hmi.h"
#include "key_input.h"
#include "ktest.h"
#include "systest.h"
#include "vireo/app_button.h"

namespace {

struct Edge {
  uint32_t at_ms;
  uint32_t key;
  uint32_t state;  // 0 press, 1 release
};

struct Script {
  const char* name;
  std::vector<Edge> edges;
  uint32_t until_ms;
  const char* want;  // message@ms, rounded to 100 ms
};

uint64_t t0;

// Collects what reaches the HMI queue until `until`, giving the edges at their times.
std::string play(const std::vector<Edge>& edges, uint32_t until) {
  std::string out;
  size_t next = 0;
  for (;;) {
    const uint64_t now = ktest::now_ms() - t0;
    if (next < edges.size() && edges[next].at_ms <= now) {
      app_button_event(edges[next].key, edges[next].state);
      ++next;
      continue;
    }
    const uint64_t stop = next < edges.size() ? edges[next].at_ms : until;
    if (now >= until) return out;
    HMI_MSG m = 0;
    if (stop > now && hmi_trcv_msg(&m, static_cast<TMO>(stop - now)) == E_OK) {
      char s[32];
      std::snprintf(s, sizeof s, "%X@%u", m,
                    static_cast<unsigned>((ktest::now_ms() - t0 + 50) / 100 * 100));
      if (!out.empty()) out += ' ';
      out += s;
    }
  }
}

void up(uint32_t clock_base = 0) {
  systest::system_start();
  app_button_clock_base = clock_base;
  app_button_init();
  app_button_config();
  dly_tsk(1100);  // past every key's debounce and release time from the table's installation
  t0 = ktest::now_ms();
}

const Script SCRIPTS[] = {
    {"LongPressKey15", {{0, 15, 0}, {2500, 15, 1}}, 3000, "FFFE000F@0 FFFEFF02@2000 FFFEA00F@2500"},
    {"ShortPressKey15HasNoLongCode", {{0, 15, 0}, {1500, 15, 1}}, 3000, "FFFE000F@0 FFFEA00F@1500"},
    {"DebounceDropsASecondPressWithin200ms",
     {{0, 4, 0}, {50, 4, 1}, {150, 4, 0}, {200, 4, 1}, {500, 4, 0}, {600, 4, 1}},
     1000,
     "FFFE0004@0 FFFEA004@100 FFFE0004@500 FFFEA004@600"},
    {"CombinationOfKeys51And2",
     {{0, 51, 0}, {100, 2, 0}, {1700, 2, 1}, {1800, 51, 1}},
     2000,
     "FFFE0033@0 FFFE0002@100 FFFE0071@1600 FFFEA071@1700 FFFEA002@1700 FFFEA033@1800"},
    {"CombinationKeysReleasedEarly",
     {{0, 51, 0}, {100, 3, 0}, {1000, 3, 1}, {1100, 51, 1}},
     3000,
     "FFFE0033@0 FFFE0003@100 FFFEA003@1000 FFFEA033@1100"},
    {"SelfReleasingKeyReportedOnce", {{0, 60, 0}}, 2000, "FFFE003C@0 FFFEA03C@1300"},
    {"SelfReleasingKeyReportedAgainWhileHeld",
     {{0, 60, 0}, {900, 60, 0}},
     3000,
     "FFFE003C@0 FFFEA03C@2200"},
    {"CodesOf75AndAboveIgnored", {{0, 75, 0}, {100, 200, 0}, {200, 75, 1}}, 1000, ""},
};

class Keys : public testing::TestWithParam<Script> {};

TEST_P(Keys, Script) {
  const Script& s = GetParam();
  for (const uint32_t base : {0u, 0xFFFFFFFFu - 1000u}) {
    ktest::run([&s, base] {
      up(base);
      EXPECT_EQ(play(s.edges, s.until_ms), s.want) << "clock base " << base;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Button, Keys, testing::ValuesIn(SCRIPTS),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Button, RepeatingKeyRepeatsEveryPeriodAfterTwo) {
  ktest::run([] {
    up();
    ASSERT_EQ(app_button_set_param(BTN_PARAM_TYPE + 12, BTN_REPEAT), 0);
    EXPECT_EQ(play({{0, 12, 0}, {2300, 12, 1}, {2400, 12, 0}, {2500, 12, 1}}, 3500),
              "FFFE000C@0 FFFE000C@1000 FFFE000C@1500 FFFE000C@2000 FFFEA00C@2300 "
              "FFFE000C@2400 FFFEA00C@2500");
  });
}

TEST(Button, DisabledKeyPostsNothing) {
  ktest::run([] {
    up();
    ASSERT_EQ(app_button_set_param(BTN_PARAM_ENABLE + 15, 0), 0);
    EXPECT_EQ(play({{0, 15, 0}, {2500, 15, 1}}, 3000), "");
    uint16_t st = 0;
    ASSERT_EQ(app_button_get_param(BTN_PARAM_STATE + 15, &st), 0);
    EXPECT_EQ(st, BTN_RELEASED);
  });
}

// Through the board's button task: the enabled task takes the board's edges; disabled, the
// board delivers none.
TEST(Button, DisablingTheTaskStopsTheBoardsEvents) {
  ktest::run([] {
    button_init();
    up();
    app_button_disable();
    button_snd_event(17, BUTTON_PRESS);
    dly_tsk(100);
    button_snd_event(17, BUTTON_RELEASE);
    HMI_MSG m = 0;
    EXPECT_NE(hmi_trcv_msg(&m, 500), E_OK) << std::hex << m;
    app_button_enable();
    button_snd_event(17, BUTTON_PRESS);
    dly_tsk(100);
    button_snd_event(17, BUTTON_RELEASE);
    ASSERT_EQ(hmi_trcv_msg(&m, 500), E_OK);
    EXPECT_EQ(m, 0xFFFE0011u);
    ASSERT_EQ(hmi_trcv_msg(&m, 500), E_OK);
    EXPECT_EQ(m, 0xFFFEA011u);
  });
}

TEST(Button, CombinationTable) {
  ktest::run([] {
    up();
    // Three are installed; three more fit, a seventh does not.
    EXPECT_EQ(app_button_cmd(BTN_COMB_ADD, 2, 51u << 16 | 0x99), -1) << "same keys, other order";
    for (uint32_t b = 4; b < 7; ++b) EXPECT_EQ(app_button_cmd(BTN_COMB_ADD, 1, b << 16 | b), 0);
    EXPECT_EQ(app_button_cmd(BTN_COMB_ADD | 0x300, 1, 9u << 16 | 9), -1);
    EXPECT_EQ(app_button_cmd(BTN_COMB_REMOVE, 3, 51u << 16), 0);
    EXPECT_EQ(app_button_cmd(BTN_COMB_REMOVE, 3, 51u << 16), -1);
    EXPECT_EQ(app_button_cmd(BTN_COMB_ADD, 1, 9u << 16 | 9), 0);
    EXPECT_EQ(app_button_cmd(0xB9041000, 0, 0), -1);
    EXPECT_EQ(app_button_combkey(0xB9041000, 0, 0), -1);
    APP_BUTTON_TABLE* t = nullptr;
    ASSERT_EQ(app_button_get_param(BTN_PARAM_TABLE, &t), 0);
    ASSERT_NE(t, nullptr);
    // The removed entry's followers moved up; the new one is last.
    EXPECT_EQ(t->combs[1].code, 0x73);
    EXPECT_EQ(t->combs[5].code, 9);
    EXPECT_EQ(app_button_cmd(BTN_COMB_CLEAR, 0, 0), 0);
    for (int i = 0; i < APP_BUTTON_COMBOS; ++i) EXPECT_EQ(t->combs[i].key_a, -1);
    EXPECT_EQ(app_button_set_param(0xB90B2000, 0), -1);
    uint16_t v = 0;
    EXPECT_EQ(app_button_get_param(BTN_PARAM_KEY_COUNT, &v), -1);
    EXPECT_EQ(app_button_set_param(BTN_PARAM_TIME + 80, 5), -1) << "beyond the table";
  });
}

}  // namespace
