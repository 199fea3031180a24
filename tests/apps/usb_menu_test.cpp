// The USB menu served by the application's loop in virtual time: five idle seconds leave to the
// car recorder when the USB-in preference asks for it and not otherwise; the first key ends the
// idle timeout for good; the charging screen hands the keys back.
#include <gtest/gtest.h>

#include <string>

#include "apps/app_usb_menu.h"
#include "apps/apps.h"
#include "hmi.h"
#include "ktest.h"
#include "standin.h"
#include "systest.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace {

using namespace standin;

// The application as a start on USB power leaves it: the USB menu current.
void up(ktest::Trace& t, uint8_t usb_in) {
  apps_link();
  fresh(t);
  user_pref.set8(PREF_USB_IN, usb_in);
  stand_in<APP_CAR_RECORDER>(1);
  stand_in<APP_MSC>(1);
  t0 = ktest::now_ms();
  app_switch(APP_USB_MENU);
  t.text.clear();
}

bool idle_timeout_registered() {
  for (app_timer_cb cb : app_timer_get(TIMER_1HZ).callbacks)
    if (cb == exit_menu_mode) return true;
  return false;
}

struct Case {
  const char* name;
  uint8_t usb_in;
  uint64_t key_at_ms;  // 0: none
  uint32_t key;
  int current;  // after 20 s
  const char* want;
};

const Case CASES[] = {
    {"IdleLeavesToTheRecorder", 1, 0, 0, APP_CAR_RECORDER, "20:start@5"},
    {"IdleStaysWithoutUsbIn", 0, 0, 0, APP_USB_MENU, ""},
    {"KeyRemovesTheTimeout", 1, 3000, 0xFFFE0002, APP_USB_MENU, ""},
    {"KeyAtTheLastSecond", 1, 4800, 0xFFFE0003, APP_USB_MENU, ""},
};

}  // namespace

class UsbMenu : public testing::TestWithParam<Case> {};

TEST_P(UsbMenu, IdleTimeout) {
  const Case& c = GetParam();
  ktest::run([&c] {
    ktest::Trace t;
    up(t, c.usb_in);
    EXPECT_EQ(app_cur_id, APP_USB_MENU);
    EXPECT_TRUE(idle_timeout_registered());
    if (c.key_at_ms) {
      serve_until(c.key_at_ms);
      hmi_snd_msg(c.key);
    }
    serve_until(20000);
    EXPECT_EQ(app_cur_id, c.current);
    EXPECT_EQ(t.text, c.want);
    EXPECT_FALSE(idle_timeout_registered()) << "removed after five seconds or at the key";
    EXPECT_EQ(usb_menu_state.left_to_recorder, c.current == APP_CAR_RECORDER ? 1 : 0);
  });
}
INSTANTIATE_TEST_SUITE_P(Apps, UsbMenu, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// L and R move the highlight round the three choices; SET on the charging screen keeps the menu
// and from then on the keys are handed back; SET on the recorder switches to it.
TEST(UsbMenuKeys, ChoicesAndTheChargingScreen) {
  ktest::run([] {
    ktest::Trace t;
    up(t, 0);
    const auto key = [](uint32_t k) { return app_table[APP_USB_MENU]->on_message(k, 0, 0); };
    EXPECT_EQ(key(0xFFFE0003), 0);
    EXPECT_EQ(usb_menu_state.choice, 2) << "R from the first choice wraps to the last";
    EXPECT_EQ(key(0xFFFE0002), 0);
    EXPECT_EQ(usb_menu_state.choice, 0);
    key(0xFFFE0002);
    EXPECT_EQ(usb_menu_state.choice, 1);
    EXPECT_EQ(key(0xFFFE0011), 0);
    EXPECT_EQ(usb_menu_state.charging, 1);
    EXPECT_EQ(app_cur_id, APP_USB_MENU);
    EXPECT_EQ(key(0xFFFE0002), 1) << "handed back";
    EXPECT_EQ(key(0xFFFE0011), 1);
    EXPECT_EQ(key(0x12345678), 1);
    bool anim = false;
    for (app_timer_cb cb : app_timer_get(TIMER_4HZ).callbacks)
      anim = anim || cb == usb_menu_charge_anim;
    EXPECT_TRUE(anim) << "the charging animation runs on timer 3";
    serve_until(2000);
    usb_menu_state.charging = 0;
    key(0xFFFE0002);
    EXPECT_EQ(usb_menu_state.choice, 2);
    key(0xFFFE0011);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
    EXPECT_EQ(usb_menu_state.recorder_chosen, 1);
  });
}
