// The setup menu's tab and item records: static data the applications enable by tab.
#pragma once
#include <array>
#include <cstdint>

#include "apps/app_dialog.h"

struct menu_item_t;
struct menu_tab_t;

struct menu_item_t {
  uint32_t id;
  uint32_t bmp[3];  // [1] the row icon, [2] the row icon when highlighted
  uint32_t title;   // string id
  uint32_t reserved0;
  uint32_t count;  // choices
  uint32_t cur;
  uint32_t saved;
  uint32_t reserved1;
  int (*get_cur)(menu_item_t* item);
  uint32_t (*choice_string)(menu_item_t* item, uint32_t choice);
  int (*set)(menu_item_t* item, uint32_t choice);
  int (*available)(menu_item_t* item);
};

inline constexpr int MENU_TABS = 9;
inline constexpr int MENU_TAB_ITEMS = 18;

struct menu_tab_t {
  uint32_t mask;  // 1 << tab
  uint32_t bmp, bmp_hl;
  uint32_t enabled;
  uint32_t built;
  uint32_t icon_obj;
  uint32_t count;
  uint32_t cur;
  uint32_t row;
  int (*on_init)(menu_tab_t* tab);
  int (*on_select)(menu_tab_t* tab, uint32_t cur);
  int (*on_leave)(menu_tab_t* tab);
  std::array<menu_item_t*, MENU_TAB_ITEMS + 1> items;  // null-terminated
};

enum : int {
  MENU_TAB_VIDEO = 0,
  MENU_TAB_PHOTO = 1,
  MENU_TAB_2 = 2,
  MENU_TAB_3 = 3,
  MENU_TAB_PLAYBACK = 4,
  MENU_TAB_SETUP = 5,
  MENU_TAB_ENCODER = 6,
  MENU_TAB_PRINT = 7,
  MENU_TAB_PRINTER = 8,
};

extern std::array<menu_tab_t*, MENU_TABS> menu_tabs;
// Enables the tabs whose bit is in `mask` and disables the others.
void menu_tabs_enable(uint32_t mask);
// The title text of an item's string id (the language table's English text).
const char* menu_item_title(const menu_item_t* item);

// ---- the Menu application (id 4) ----
inline constexpr int APP_MENU = 4;
inline constexpr int MENU_ROWS = 6;

// The list's focus: the current page and the tabs whose list has the focus.
struct menu_focus_t {
  uint8_t has_focus;
  int32_t page;
  uint32_t focus_mask;
};
extern menu_focus_t menu_focus;
// Opens the menu with every object hidden (it closes again at once).
extern uint8_t menu_start_hidden;
// The current tab (kept with the recorders' status).
extern uint16_t menu_tab_cur;

// Puts the menu's operations into its application record.
void app_menu_install();
int menu_start();
int menu_stop();
int menu_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
// 0 consumed, -1 not.
int menu_list_on_key(menu_tab_t* tab, uint32_t msg);
int menu_tab_bar_draw();
int menu_tab_draw(menu_tab_t* tab);
// The rows of the page from `first`: the number of rows drawn.
int menu_page_draw(menu_tab_t* tab, uint32_t first);
// Timer 1: the page again when the clock's minute changed.
void menu_clock_tick(int32_t reason);
// Shows "Z:\mode_menuNN.jpg" in the photo player; the open's result.
int menu_mode_picture_show(uint32_t n);

// The menu's two dialogs: the first is the handlers' own (application flag 0x80), the second
// opened by `menu_dialog_open` (flag 0x800).
inline constexpr uint32_t MENU_DIALOG_A = 0x80, MENU_DIALOG_B = 0x800;
extern gui_dialog_t menu_dialog_a, menu_dialog_b;
int menu_dialog_open(const char* title);
int menu_dialog_close();
int menu_dialog_a_close();
