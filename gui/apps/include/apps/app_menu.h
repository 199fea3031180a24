// The setup menu's tab and item records: static data the applications enable by tab.
#pragma once
#include <array>
#include <cstdint>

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
