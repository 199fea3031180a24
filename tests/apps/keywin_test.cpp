// The plate and over-speed keyboards driven by their key messages on a board with the "pref"
// store: what each edge case leaves in the preference block is judged after a reboot, by the
// block the start-up loads from the NAND again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/app_keywin.h"
#include "apps/app_mpopup.h"
#include "apps/app_msel.h"
#include "host.h"
#include "nandtest.h"
#include "nftl.h"
#include "nvd.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

using namespace nandtest;

namespace {

constexpr uint32_t LEFT = 0xFFFE0000, RIGHT = 0xFFFE0001, DOWN = 0xFFFE0002, UP = 0xFFFE0003,
                   SET = 0xFFFE0011, CLOSE = 0xFFFE0026;
constexpr uint16_t PLATE = 0xA6, OVER_SPEED = 0xB8;
// Where each character sits on the plate's grid (index = row x 5 + column).
constexpr char PLATE_KEYS[] = "\1\2 0123456789ABEKMHOPCTYX";

struct Rig {
  hosttest::TempDir dir;
  Options opt;
  Rig() {
    opt.geo = row_geometry(1);
    opt.image = dir / "nand.img";
  }
  // One boot: the stores and the preferences up, then `body`; the firmware's log.
  std::string boot(const std::function<void()>& body) {
    const auto r = run(
        [&] {
          for (int p = 0; p < NFTL_PARTS; ++p) nftl_api_init_lock(p);
          for (int i = 0; i < NVD_INSTANCES; ++i) nvd_init_lock(i);
          app_pref_init();
          body();
        },
        opt);
    EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
    return r.tap;
  }
  // The preference field as the next start loads it (up to its terminator).
  std::string stored(uint16_t field, size_t size) {
    std::string s;
    boot([&] {
      const auto* p = reinterpret_cast<const char*>(&user_pref.b[field]);
      s.assign(p, strnlen(p, size));
    });
    return s;
  }
};

void set_field(uint16_t field, size_t size, const char* text) {
  std::memset(&user_pref.b[field], 0, size);
  std::memcpy(&user_pref.b[field], text, std::strlen(text));
  app_pref_save();
}

// The cursor moved to a key by DOWN and RIGHT (both wrap) and the key pressed.
void press(void (*on_msg)(uint32_t), const keywin_state_t& s, int cols, int index) {
  while (s.row != index / cols) on_msg(DOWN);
  while (s.col != index % cols) on_msg(RIGHT);
  on_msg(SET);
}
void type_plate(const char* text) {
  for (const char* c = text; *c; ++c)
    press(plate_window_on_msg, plate_window_state(), 5,
          static_cast<int>(std::strchr(PLATE_KEYS + 2, *c) - PLATE_KEYS));
}
void type_speed(const char* digits) {
  for (const char* c = digits; *c; ++c)
    press(over_speed_window_on_msg, over_speed_window_state(), 3, *c == '0' ? 9 : *c - '1');
}

TEST(PlateWindow, TheEleventhCharacterIsIgnoredAndConfirmSaves) {
  Rig rig;
  std::string text;
  const std::string tap = rig.boot([&] {
    set_field(PLATE, 12, "OLD");
    plate_window_start();
    EXPECT_EQ(std::string(plate_window_state().text), "OLD");
    for (int i = 0; i < 3; ++i) press(plate_window_on_msg, plate_window_state(), 5, 1);
    type_plate("AB 1234567X");  // eleven: the X is ignored
    text = plate_window_state().text;
    press(plate_window_on_msg, plate_window_state(), 5, 0);
    EXPECT_EQ(plate_window_is_open(), 0);
    EXPECT_EQ(platewin_closed, 1);
  });
  EXPECT_EQ(text, "AB 1234567");
  EXPECT_NE(tap.find("p_data.plate = AB 1234567"), std::string::npos) << tap;
  EXPECT_NE(tap.find(">>>>> platewin_exit 1"), std::string::npos);
  EXPECT_EQ(rig.stored(PLATE, 12), "AB 1234567");
}

TEST(PlateWindow, DeleteOnAnEmptyTextClosesAndKeepsTheOldText) {
  Rig rig;
  const std::string tap = rig.boot([] {
    set_field(PLATE, 12, "OLD");
    plate_window_start();
    for (int i = 0; i < 3; ++i) press(plate_window_on_msg, plate_window_state(), 5, 1);
    EXPECT_EQ(plate_window_state().length, 0);
    EXPECT_EQ(plate_window_is_open(), 1);
    plate_window_on_msg(SET);  // delete once more
    EXPECT_EQ(plate_window_is_open(), 0);
    EXPECT_EQ(platewin_closed, 1);
  });
  EXPECT_NE(tap.find(">>>>> platewin_exit 0"), std::string::npos) << tap;
  EXPECT_EQ(rig.stored(PLATE, 12), "OLD");
}

TEST(PlateWindow, AnEmptyPlateConfirmedEmptiesThePreference) {
  Rig rig;
  rig.boot([] {
    set_field(PLATE, 12, "AB");
    plate_window_start();
    for (int i = 0; i < 2; ++i) press(plate_window_on_msg, plate_window_state(), 5, 1);
    press(plate_window_on_msg, plate_window_state(), 5, 0);
  });
  EXPECT_EQ(rig.stored(PLATE, 12), "");
}

TEST(PlateWindow, AStoredTextWithoutTerminatorIsReadToItsFieldAndCut) {
  Rig rig;
  rig.boot([] {
    std::memset(&user_pref.b[PLATE], 'A', 12);
    user_pref.set8(PLATE + 12, 'Z');
    plate_window_start();
    EXPECT_EQ(std::string(plate_window_state().text, 10), std::string(10, 'A'));
    EXPECT_EQ(plate_window_state().length, 10);
  });
}

TEST(KeyWindows, CursorWrapsOnBothGridsAndForeignMessagesAreNotHandled) {
  Rig rig;
  rig.boot([] {
    plate_window_start();
    plate_window_on_msg(UP);
    EXPECT_EQ(plate_window_state().row, 4);
    plate_window_on_msg(LEFT);
    EXPECT_EQ(plate_window_state().col, 4);
    plate_window_on_msg(DOWN);
    plate_window_on_msg(RIGHT);
    EXPECT_EQ(plate_window_state().row, 0);
    EXPECT_EQ(plate_window_state().col, 0);
    EXPECT_EQ(plate_window_state().handled, 1);
    plate_window_on_msg(0xFFFE0010);
    EXPECT_EQ(plate_window_state().handled, 0);
    plate_window_on_msg(CLOSE);
    EXPECT_EQ(plate_window_is_open(), 0);

    over_speed_window_start();
    over_speed_window_on_msg(UP);
    EXPECT_EQ(over_speed_window_state().row, 3);
    over_speed_window_on_msg(LEFT);
    EXPECT_EQ(over_speed_window_state().col, 2);
    over_speed_window_on_msg(RIGHT);
    over_speed_window_on_msg(DOWN);
    EXPECT_EQ(over_speed_window_state().row, 0);
    EXPECT_EQ(over_speed_window_state().col, 0);
  });
}

TEST(OverSpeedWindow, ZeroFirstRefusedFourthDigitIgnored) {
  Rig rig;
  std::string text;
  const std::string tap = rig.boot([&] {
    set_field(OVER_SPEED, 5, "80");
    over_speed_window_start();
    press(over_speed_window_on_msg, over_speed_window_state(), 3, 10);
    press(over_speed_window_on_msg, over_speed_window_state(), 3, 10);
    type_speed("0");  // refused as the first digit
    EXPECT_EQ(over_speed_window_state().length, 0);
    type_speed("1205");
    text = over_speed_window_state().text;
    press(over_speed_window_on_msg, over_speed_window_state(), 3, 11);
    EXPECT_EQ(speedwin_closed, 1);
  });
  EXPECT_EQ(text, "120");
  EXPECT_NE(tap.find("p_data.over_speed = 120"), std::string::npos) << tap;
  EXPECT_EQ(rig.stored(OVER_SPEED, 5), "120");
}


// ---- hosted by the menu's list pop-up ----

std::vector<uint32_t> menu_msgs;
int menu_on_message(uint32_t msg, uint32_t, uint32_t) {
  menu_msgs.push_back(msg);
  return 0;
}
// The menu open over the root, then the pop-up over it in the given mode.
void open_popup(uint8_t& mode) {
  app_table_init();
  app_msel_install();
  app_table[4]->on_message = menu_on_message;
  menu_msgs.clear();
  ASSERT_EQ(app_switch_to(4), 0);
  mode = 1;
  ASSERT_EQ(app_switch_to(APP_MSEL), 0);
}
// A key through the current application, as the message loop hands it on.
void key(uint32_t msg) { app_cur()->on_message(msg, 0, 0); }

TEST(MenuPopup, OpensThePlateWindowFeedsItAndReturnsToTheMenuOnConfirm) {
  Rig rig;
  int open_at_start = 0, cur_after = -1, active_after = -1, mode_after = -1;
  std::vector<uint32_t> to_menu;
  const std::string tap = rig.boot([&] {
    set_field(PLATE, 12, "");
    open_popup(msel_state.plate_mode);
    open_at_start = plate_window_is_open() && app_cur_id == APP_MSEL && msel_state.active;
    mode_after = msel_state.plate_mode;
    key(0xFFFE0033);  // not the pop-up's: to the menu
    const auto to = [&](int index) {
      while (plate_window_state().row != index / 5) key(DOWN);
      while (plate_window_state().col != index % 5) key(RIGHT);
      key(SET);
    };
    for (char c : std::string("K7")) to(static_cast<int>(std::strchr(PLATE_KEYS + 2, c) - PLATE_KEYS));
    to(0);  // confirm
    cur_after = app_cur_id;
    active_after = msel_state.active;
    to_menu = menu_msgs;
  });
  EXPECT_EQ(open_at_start, 1);
  EXPECT_EQ(mode_after, 0);
  EXPECT_EQ(to_menu, std::vector<uint32_t>{0xFFFE0033});
  EXPECT_EQ(cur_after, 4);
  EXPECT_EQ(active_after, 0);
  EXPECT_NE(tap.find("msel_start"), std::string::npos);
  EXPECT_NE(tap.find("plate_window_on_msg"), std::string::npos);
  EXPECT_EQ(rig.stored(PLATE, 12), "K7");
}

TEST(MenuPopup, AnOverSpeedWindowClosedByDeleteReturnsAndKeepsTheLimit) {
  Rig rig;
  int open_at_start = 0, cur_after = -1, closed_byte = -1;
  rig.boot([&] {
    set_field(OVER_SPEED, 5, "90");
    open_popup(msel_state.over_speed_mode);
    open_at_start = over_speed_window_is_open() && !plate_window_is_open();
    // The cursor to the delete key (index 10), then three deletes: "9", "", and the close.
    while (over_speed_window_state().row != 3) key(DOWN);
    key(RIGHT);
    for (int i = 0; i < 3; ++i) key(SET);
    cur_after = app_cur_id;
    closed_byte = speedwin_closed;
  });
  EXPECT_EQ(open_at_start, 1);
  EXPECT_EQ(cur_after, 4);
  EXPECT_EQ(closed_byte, 0);  // seen and cleared by the pop-up
  EXPECT_EQ(rig.stored(OVER_SPEED, 5), "90");
}

TEST(MenuPopup, WithoutAWindowTheListTakesTheKeysAndTheRestGoesToTheMenu) {
  Rig rig;
  std::vector<uint32_t> to_menu;
  int cur_after = -1;
  rig.boot([&] {
    open_popup(msel_state.mic_mode);  // no window mode: the list
    key(0xFFFE0000);  // the menu's UP: the list's, which moves nothing until the list lands
    key(0xFFFE0002);  // L: the list does not take it yet, so the menu sees it
    key(0x12345);
    cur_after = app_cur_id;
    to_menu = menu_msgs;
  });
  EXPECT_EQ(cur_after, APP_MSEL);
  EXPECT_EQ(to_menu, (std::vector<uint32_t>{0xFFFE0002, 0x12345}));
}

}  // namespace

// ---- the default-setting pop-up ----

// "Yes" stores the restore request (u32 0x78 = 1) in the stored block at once and changes no
// setting now; the next start brings the defaults back. "No" stores 0 and keeps the settings.
TEST(DefaultSetting, YesArmsTheResetInTheStoreAtOnceNoDoesNot) {
  for (bool yes : {true, false}) {
    Rig rig;
    uint32_t request = 99;
    int cur_after_yes = -1, volume_now = -1, volume_next = -1;
    rig.boot([&] {
      user_pref.set8(PREF_VOLUME, 0x10);
      app_pref_save();
      app_table_init();
      app_mpopup_install();
      ASSERT_EQ(app_switch_to(4), 0);
      ASSERT_EQ(app_switch_to(APP_MDEFAULT), 0);
      if (yes) key(0xFFFE0000);  // up to "Yes"
      key(SET);
      USER_PREF stored{};
      ASSERT_EQ(nvd_api_load(PREF_NVD_INST, PREF_NVD_ID, stored.b.data(), USER_PREF_SIZE), 0);
      request = stored.u32(PREF_RESET);
      cur_after_yes = app_cur_id;
      volume_now = user_pref.u8(PREF_VOLUME);
      key(SET);  // the notice's "OK"
    });
    rig.boot([&] { volume_next = user_pref.u8(PREF_VOLUME); });
    EXPECT_EQ(request, yes ? 1u : 0u);
    EXPECT_EQ(cur_after_yes, yes ? APP_MDEFAULT : 4) << "the notice stays until OK";
    EXPECT_EQ(volume_now, 0x10) << "nothing changes now";
    EXPECT_EQ(volume_next, yes ? USER_PREF_DEFAULT[PREF_VOLUME] : 0x10);
  }
}
