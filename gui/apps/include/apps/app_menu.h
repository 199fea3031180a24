// The setup menu's tab and item records: static data the applications enable by tab.
#pragma once
#include <array>
#include <cstdint>

#include "apps/app_dialog.h"

struct menu_item_t;
struct menu_tab_t;

// One item of a tab: 14 words. The names are those the Menu application reads; the pop-ups that
// edit an item use `base`, `saved` (the value they highlight), `row` and `step` as well.
struct menu_item_t {
  uint32_t id;
  uint32_t bmp[3];  // [0] the pop-up's header icon, [1] the row icon, [2] the row icon when lit
  uint32_t title;   // string id
  int32_t base;     // first choice value
  uint32_t count;   // choices: `base` to `base` + `count` - 1
  uint32_t cur;
  uint32_t saved;  // the value a pop-up highlights while it edits the item
  uint32_t row;    // the row of `saved` in the pop-up's window, 0 to 4
  // The value kept in the settings.
  int (*get_cur)(menu_item_t* item);
  // The string id of a value's text (0 when it has none).
  uint32_t (*choice_string)(menu_item_t* item, uint32_t choice);
  // Stores and applies a value; 0 on success.
  int (*set)(menu_item_t* item, uint32_t choice);
  // How many values a cursor moves (direction 0 forward, 1 backward).
  int (*step)(int direction, int row);
};
int menu_item_step_one(int direction, int row);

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

// ---- the tabs' handlers and the items' run-time state ----

// What the items keep while the device runs, besides the preferences.
struct menu_status_t {
  int32_t res_index_sensor;  // the current entry of the sensor's resolution list
  int32_t res_index_yuv;     // ... of the YUV list (a negative one is invalid)
  uint32_t photo_size_index;
  uint32_t pending_res_code;  // the resolution a busy recorder is still to take
  uint8_t sensor_lists_stale;  // the video tab was last shown with YUV input
  uint8_t memory_sel;          // 0 card, 1 internal memory
  uint32_t refusal;            // string id of the last refusal shown
};
extern menu_status_t menu_status;

// The YUV resolution list the decoder's formats allow: {string id, resolution code}.
struct menu_res_choice {
  uint32_t str, code;
};
inline constexpr uint32_t MENU_YUV_RES_MAX = 7;
struct menu_yuv_list_t {
  menu_res_choice res[MENU_YUV_RES_MAX];
  uint32_t count;
};
extern menu_yuv_list_t menu_yuv_list;
void menu_yuv_list_build();

// White balance: the stored value of each choice (its text is string 0xC4 plus the value).
inline constexpr uint8_t MENU_WB_VALUES[9] = {0, 1, 2, 3, 4, 5, 8, 13, 14};
// ISO: the stored value of each choice, and the choice of each stored value 0 to 6.
inline constexpr uint8_t MENU_ISO_VALUES[6] = {0, 2, 3, 4, 5, 6};
inline constexpr uint8_t MENU_ISO_INDEX[7] = {0, 1, 1, 2, 3, 4, 5};
// Exposure bracketing as the image pipeline takes it: the shot count, then one signed offset a
// shot (1/32 EV).
struct menu_aeb_record {
  uint8_t shots;
  int8_t offset[5];
};
inline constexpr menu_aeb_record MENU_AEB_RECORDS[3] = {
    {0, {0}}, {3, {32, 0, -32}}, {5, {64, 32, 0, -32, -64}}};
// The record of an AEB preference; null past the table.
const menu_aeb_record* menu_aeb_record_of(uint8_t v);

// The tabs' handlers (the tab records point at them).
int menu_video_enter(menu_tab_t* tab);
int menu_photo_enter(menu_tab_t* tab);
int menu_image_enter(menu_tab_t* tab);
int menu_audio_enter(menu_tab_t* tab);
int menu_playback_enter(menu_tab_t* tab);
int menu_setup_enter(menu_tab_t* tab);
int menu_encoder_enter(menu_tab_t* tab);
int menu_video_set(menu_tab_t* tab, uint32_t index);
int menu_photo_set(menu_tab_t* tab, uint32_t index);
int menu_image_set(menu_tab_t* tab, uint32_t index);
int menu_audio_set(menu_tab_t* tab, uint32_t index);
int menu_playback_set(menu_tab_t* tab, uint32_t index);
int menu_setup_set(menu_tab_t* tab, uint32_t index);
int menu_encoder_set(menu_tab_t* tab, uint32_t index);
int menu_setup_leave(menu_tab_t* tab);
int menu_tab_leave(menu_tab_t* tab);
// The application that edits an item of a tab (-1: none, the item only shows).
int menu_editor_of(int tab, uint32_t item_id);
// Every item of a tab that any of its lists can hold (null-ended), for a lookup by id.
menu_item_t* menu_item_find(int tab, uint32_t item_id);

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
// The second dialog with its title (a string id of the GUI table).
int menu_dialog_open(uint32_t title);
int menu_dialog_close();
int menu_dialog_a_close();
