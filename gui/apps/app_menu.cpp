/*
 * Runs the setup menu as a bar of tabs, each with a paged list of items whose handlers read, name
 * and store a setting. A message goes first to the focused list, then to the tab and menu keys,
 * and what remains goes to the parent application. Drawing a tab runs its enter handler, closes
 * gaps in its list and reads each item's current choice; list keys rely on the count and row this
 * leaves behind. The current tab, the focus record and the application's flags are shared by
 * nearly all of it. Installation must come before the first start, and stopping undoes the locks
 * and hidden layer that starting sets.
 */
#include "apps/app_menu.h"

#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "apps/app_vout.h"
#include "menu_items.h"
#include "apps/app_zoom.h"
#include "drv_time.h"
#include "hmi.h"
#include "printk.h"
#include "vireo/amp_play.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace {

// The print tabs' item titles: string ids from TITLE_BASE on, in this order.
constexpr uint32_t TITLE_BASE = 0x500;
// The position is the id, so new titles go at the end: "Copies" is entry 3 and has id 0x503.
constexpr const char* TITLES[] = {
    "Quality",     "Print date", "Print filename", "Copies",     "Crop image",
    "Image optimize", "Paper size", "Paper type",  "Print layout", "PictBridge",
};
// Finds a title's id at compile time by comparing characters. A text that is not in the table
// gives 0, which menu_item_title turns into an empty string.
constexpr uint32_t T(const char* text) {
  for (uint32_t i = 0; i < std::size(TITLES); ++i) {
    const char* a = TITLES[i];
    const char* b = text;
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at a difference or at the end of the table's text, so equality here means
    // both ended. "Print" does not match "Print date".
    if (*a == *b) return TITLE_BASE + i;
  }
  return 0;
}

// Until the print settings fill an item, it keeps its choice and offers no texts.
int keep_cur(menu_item_t* item) { return static_cast<int>(item->cur); }
uint32_t no_string(menu_item_t*, uint32_t) { return 0; }
int no_set(menu_item_t*, uint32_t) { return 0; }

// The icons of the ROM's bitmap table: per tab its icon, highlighted icon, and the icon of its
// rows, normal and highlighted.
constexpr uint32_t TAB_BMP = 40, ROW_BMP = 60;

// The upper digit of the id is the tab and picks the row icons: 0x73 gives tab 7 and bitmaps 74
// and 75.
constexpr menu_item_t item(uint32_t id, const char* title) {
  const uint32_t t = id >> 4;
  return {id,        {0, ROW_BMP + 2 * t, ROW_BMP + 2 * t + 1}, T(title), 0, 0, 0, 0, 0, keep_cur,
          no_string, no_set, menu_item_step_one};
}

menu_item_t print[] = {item(0x70, "Quality"),        item(0x71, "Print date"),
                       item(0x72, "Print filename"), item(0x73, "Copies"),
                       item(0x74, "Crop image"),     item(0x75, "Image optimize")};
menu_item_t printer[] = {item(0x80, "Paper size"),   item(0x81, "Paper type"),
                         item(0x82, "Print layout"), item(0x83, "PictBridge"),
                         item(0x84, "PictBridge"),   item(0x85, "PictBridge")};

using item_list = std::array<menu_item_t*, MENU_TAB_ITEMS + 1>;

// Places after the last item stay null, which the drawing code treats as empty. The items must fit
// the MENU_TAB_ITEMS + 1 places; the same holds for the other overload.
template <size_t N>
item_list list(menu_item_t (&items)[N]) {
  item_list l{};
  for (size_t i = 0; i < N; ++i) l[i] = &items[i];
  return l;
}
item_list list(std::initializer_list<menu_item_t*> items) {
  item_list l{};
  size_t i = 0;
  for (menu_item_t* it : items) l[i++] = it;
  return l;
}

// Builds tab n, where n must also be its position in tabs. Tab 4 gets mask 0x10 and icons 48 and
// 49. Handlers may be null, and the code that calls them tests for that.
menu_tab_t tab(int n, uint32_t enabled, item_list items, int (*enter)(menu_tab_t*) = nullptr,
               int (*set)(menu_tab_t*, uint32_t) = nullptr,
               int (*leave)(menu_tab_t*) = menu_tab_leave) {
  const auto bmp = TAB_BMP + 2 * static_cast<uint32_t>(n);
  return {uint32_t{1} << n, bmp, bmp + 1, enabled, 0, 0, 0, 0, 0, enter, set, leave, items};
}

// The rows' icons are the ROM's, by tab.
void row_icons(menu_item_t* it, int n) {
  // Slot 1 is the normal icon and slot 2 the highlighted one; slot 0 is left as it was.
  it->bmp[1] = ROW_BMP + 2 * static_cast<uint32_t>(n);
  it->bmp[2] = it->bmp[1] + 1;
}

namespace mi = menu_items;

// Tabs 3 and 6 are off in the static data; the applications' start operations choose the rest.
// The lists are those before any enter: each tab's enter fills its own.
menu_tab_t tabs[MENU_TABS] = {
    tab(0, 1, list({&mi::res, &mi::vquality, &mi::pre_record, &mi::time_lapse}), menu_video_enter,
        menu_video_set),
    tab(1, 1, list({&mi::pquality, &mi::photo_size, &mi::capture, &mi::aeb}), menu_photo_enter,
        menu_photo_set),
    tab(2, 1, list({}), menu_image_enter, menu_image_set),
    tab(3, 0, list({&mi::audio_type, &mi::audio_freq}), menu_audio_enter, menu_audio_set),
    tab(4, 1, list({&mi::play_options, &mi::movie_edit}), menu_playback_enter, menu_playback_set),
    tab(5, 1, list({&mi::time_setup, &mi::format, &mi::defaults}), menu_setup_enter, menu_setup_set,
        menu_setup_leave),
    tab(6, 0, list({&mi::gop, &mi::rc, &mi::loop_filter, &mi::mctf}), menu_encoder_enter,
        menu_encoder_set),
    tab(7, 1, list(print)),
    tab(8, 1, list(printer)),
};

}  // namespace

// Indexed by tab number, so the order must follow the bits that tab() puts in each mask.
std::array<menu_tab_t*, MENU_TABS> menu_tabs = {&tabs[0], &tabs[1], &tabs[2], &tabs[3], &tabs[4],
                                                &tabs[5], &tabs[6], &tabs[7], &tabs[8]};

// Replaces every tab's enabled flag: mask 0x21 leaves only tabs 0 and 5. Nothing is redrawn, and a
// current tab that has been disabled is replaced by the next menu_tab_bar_draw.
void menu_tabs_enable(uint32_t mask) {
  for (menu_tab_t* t : menu_tabs) t->enabled = (mask & t->mask) ? 1 : 0;
}

const char* menu_item_title(const menu_item_t* item) {
  if (!item || item->title < TITLE_BASE || item->title >= TITLE_BASE + std::size(TITLES)) return "";
  return TITLES[item->title - TITLE_BASE];
}

// ---- the Menu application ----

menu_focus_t menu_focus;
// When nonzero, the next menu_start draws nothing and posts the key that closes the menu; that
// start clears it again.
uint8_t menu_start_hidden;
// Position in menu_tabs, kept from one opening to the next; menu_tab_bar_draw moves it if that tab
// is disabled.
uint16_t menu_tab_cur;
// The bits MENU_DIALOG_A and MENU_DIALOG_B in the application's app_flags tell which one receives
// keys.
gui_dialog_t menu_dialog_a, menu_dialog_b;

namespace {

constexpr uint32_t KEY_UP = 0xFFFE0000, KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002,
                   KEY_R = 0xFFFE0003, KEY_REC = 0xFFFE000C, KEY_MENU = 0xFFFE0010,
                   KEY_SET = 0xFFFE0011, KEY_OSD = 0xFFFE001C;
constexpr uint32_t CARD_OUT_BUSY = 0xF0010001;
// The list has the focus.
constexpr uint32_t G_FOCUS = 0x40;

// Each group has six consecutive ids, one per tab icon or row, except the frame with its two. Row
// r adds r to the base, so more than six rows would run into the next group.
constexpr uint32_t OBJ_TAB = 0xA0, OBJ_FRAME = 0xA6, OBJ_ROW_FRAME = 0xA8, OBJ_ROW_ICON = 0xAE,
                   OBJ_ROW_TEXT = 0xB4;
// There are more tabs than icon objects, so only the first six enabled tabs get an icon.
constexpr uint32_t TAB_OBJS = 6;

// What the menu keeps besides its focus: the clock's minute the page was drawn at, the two
// status bytes reset at start and the output device the menu was opened on.
struct {
  // No real minute is -1, so the first clock tick redraws.
  int32_t minute = -1;
  uint8_t status[2];
  uint8_t vout_dev;
} mn;

APP_DESC& self() { return *app_table[APP_MENU]; }
// The remainder keeps the index inside the table whatever value menu_tab_cur holds.
menu_tab_t* cur_tab() { return menu_tabs[menu_tab_cur % MENU_TABS]; }
void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}

// The parent's on_message with the message; -1 without a parent.
int to_parent(int parent, uint32_t msg, uint32_t p1, uint32_t p2) {
  // The range is tested before the table is read, so a parent of -1 counts as no parent.
  const APP_DESC* p = parent >= 0 && parent < APP_IDS ? app_table[parent] : nullptr;
  return p && p->on_message ? p->on_message(msg, p1, p2) : -1;
}

// Back to the parent; the parent's id (the record forgets it when the menu closes).
int close_menu() {
  APP_DESC& a = self();
  const int parent = a.parent;
  if (a.switch_op) a.switch_op(parent);
  return parent;
}

void row_colours(uint32_t row, bool hl) {
  AMP_gobj_set_color(OBJ_ROW_FRAME + row, hl ? 0x24 : 0xFF, hl ? 0x24 : 0xFF);
  AMP_gobj_set_color(OBJ_ROW_ICON + row, hl ? 0x24 : 0x16, hl ? 0x2F : 0x1F);
  AMP_gobj_set_color(OBJ_ROW_TEXT + row, hl ? 0x24 : 0x16, hl ? 0x2F : 0x1F);
}

// The colours follow t->row and the icon follows t->cur, so both must name the same entry when
// this is called. On an empty slot only the colours change.
void highlight(menu_tab_t* t, bool hl) {
  const uint32_t row = t->row % MENU_ROWS;
  row_colours(row, hl);
  const menu_item_t* it = t->cur < MENU_TAB_ITEMS ? t->items[t->cur] : nullptr;
  if (it) AMP_gobj_set_bmp(OBJ_ROW_ICON + row, it->bmp[hl ? 2 : 1]);
  AMP_gobj_update();
}

void hide_rows() {
  for (uint32_t r = 0; r < MENU_ROWS; ++r) {
    AMP_gobj_hide(OBJ_ROW_ICON + r);
    AMP_gobj_hide(OBJ_ROW_TEXT + r);
  }
}

// Sets the application flag, the tab's mask bit and has_focus together. menu_on_message tests the
// first two before it offers a key to the list.
void take_focus(menu_tab_t* t) {
  self().gflags |= G_FOCUS;
  menu_focus.focus_mask |= t->mask;
  menu_focus.has_focus = 1;
  highlight(t, true);
}

// Clears the focus marks only; the row keeps its highlight colours until the caller resets them.
void drop_focus(menu_tab_t* t) {
  self().gflags &= ~G_FOCUS;
  menu_focus.focus_mask &= ~t->mask;
  menu_focus.has_focus = 0;
}

// Messages on which the menu first closes itself and then lets the parent handle them.
bool closes_menu(uint32_t msg) {
  switch (msg) {
    case 0x40060003: case 0x40060004: case 0x40060006: case 0x40060007: case 0x40060008:
    case 0x40060009: case 0x4006000A: case 0x4006000C: case 0x40060011:
    case 0xF0010001: case 0xF0020003: case 0xF0020004: return true;
    default: return false;
  }
}

// UP (-1) or DOWN (+1): the next enabled tab, wrapping; the same tab when it is the only one.
int next_tab(int from, int dir) {
  for (int i = 1; i < MENU_TABS; ++i) {
    // The remainder of a negative number is negative in C++, so MENU_TABS is added before the
    // second one: from tab 0 upwards, -1 becomes 8 with nine tabs.
    const int n = ((from + dir * i) % MENU_TABS + MENU_TABS) % MENU_TABS;
    if (menu_tabs[n]->enabled) return n;
  }
  return from;
}

// Takes the focus off the old tab, changes tabs if another is enabled, and gives the focus to
// whichever tab is then current. The last step follows the drawing, which sets the row to
// highlight.
int tab_key(uint32_t msg) {
  beep(2);
  menu_tab_t* old = cur_tab();
  drop_focus(old);
  row_colours(old->row % MENU_ROWS, false);
  old->row = 0;
  const int n = next_tab(menu_tab_cur, msg == KEY_UP ? -1 : 1);
  if (n != menu_tab_cur) {
    AMP_gobj_set_bmp(old->icon_obj, old->bmp);
    hide_rows();
    // Runs while menu_tab_cur still names the old tab.
    if (old->on_leave) old->on_leave(old);
    menu_tab_cur = static_cast<uint16_t>(n);
    menu_tab_t* t = cur_tab();
    AMP_gobj_set_bmp(t->icon_obj, t->bmp_hl);
    menu_tab_draw(t);
  }
  take_focus(cur_tab());
  return 0;
}

// Dialog A comes before B when both bits are set. -1 means no dialog is open, or is whatever the
// dialog returned for a key.
int dialog_key(menu_tab_t*, uint32_t msg) {
  const uint32_t f = self().app_flags;
  if (f & MENU_DIALOG_A) return gui_dialog_on_key(&menu_dialog_a, msg);
  if (f & MENU_DIALOG_B) return gui_dialog_on_key(&menu_dialog_b, msg);
  return -1;
}

}  // namespace

// Draws one page from item `first` on and returns how many rows it filled; menu_list_on_key uses
// that to find the last row. Icons are drawn in their normal form, so the caller highlights the
// selected row afterwards.
int menu_page_draw(menu_tab_t* t, uint32_t first) {
  int drawn = 0;
  for (uint32_t r = 0; r < MENU_ROWS; ++r) {
    AMP_gobj_hide(OBJ_ROW_ICON + r);
    AMP_gobj_hide(OBJ_ROW_TEXT + r);
    const uint32_t i = first + r;
    // Both limits are needed: count is where the list ends, MENU_TAB_ITEMS where its places end.
    menu_item_t* it = i < t->count && i < MENU_TAB_ITEMS ? t->items[i] : nullptr;
    if (!it) continue;
    AMP_gobj_set_bmp(OBJ_ROW_ICON + r, it->bmp[1]);
    AMP_gobj_show(OBJ_ROW_ICON + r);
    // An item whose handlers give no text for its choice shows none.
    if (const uint32_t str = it->choice_string ? it->choice_string(it, it->cur) : 0) {
      AMP_gobj_set_str(OBJ_ROW_TEXT + r, str);
      AMP_gobj_show(OBJ_ROW_TEXT + r);
    }
    ++drawn;
  }
  AMP_gobj_update();
  return drawn;
}

int menu_tab_draw(menu_tab_t* t) {
  // Runs on every draw and before the list is counted, because the enter handler may fill the
  // list.
  if (t->on_init) t->on_init(t);
  if (!t->built) {
    t->built = 1;
    t->row = 0;
    t->count = 0;
    // A gap takes the items after it, so that the list is whole; an `on_init` that left no
    // end is read no further than the list's slots.
    uint32_t n = 0;
    for (uint32_t i = 0; i < MENU_TAB_ITEMS; ++i)
      if (menu_item_t* it = t->items[i]) {
        // Cleared before the store, since n can equal i. With A, nothing, B the third place is
        // emptied and B moves to the second, giving a count of 2.
        t->items[i] = nullptr;
        t->items[n++] = it;
      }
    t->count = n;
    for (uint32_t i = 0; i < t->count; ++i) {
      menu_item_t* it = t->items[i];
      // Reads the choice from the setting behind the item; an item without a reader starts at 0.
      const int c = it->get_cur ? it->get_cur(it) : 0;
      it->cur = it->saved = static_cast<uint32_t>(c);
    }
  }
  // The list may have become shorter than the remembered selection.
  if (t->count && t->cur >= t->count) t->cur = 0;
  // Row and page both derive from cur, so that page * MENU_ROWS + row is the selected item.
  t->row = t->cur % MENU_ROWS;
  menu_focus.page = static_cast<int32_t>(t->cur / MENU_ROWS);
  return menu_page_draw(t, static_cast<uint32_t>(menu_focus.page) * MENU_ROWS);
}

int menu_tab_bar_draw() {
  AMP_gobj_show(OBJ_FRAME);
  AMP_gobj_show(OBJ_FRAME + 1);
  // Falls back to the first enabled tab; if none is enabled the current one stays.
  if (!cur_tab()->enabled) {
    for (int n = 0; n < MENU_TABS; ++n)
      if (menu_tabs[n]->enabled) {
        menu_tab_cur = static_cast<uint16_t>(n);
        break;
      }
  }
  // Icon objects go to enabled tabs in order, without gaps. With tabs 0, 1, 2 and 4 enabled, tab 4
  // gets 0xA3. Left-over objects are hidden below.
  uint32_t obj = OBJ_TAB;
  for (int n = 0; n < MENU_TABS && obj < OBJ_TAB + TAB_OBJS; ++n) {
    menu_tab_t* t = menu_tabs[n];
    if (!t->enabled) continue;
    t->icon_obj = obj++;
    AMP_gobj_set_bmp(t->icon_obj, n == menu_tab_cur ? t->bmp_hl : t->bmp);
    AMP_gobj_show(t->icon_obj);
  }
  for (; obj < OBJ_TAB + TAB_OBJS; ++obj) AMP_gobj_hide(obj);
  return AMP_gobj_update();
}

// Returns 0 when the key was used and -1 when menu_on_message should go on with it.
int menu_list_on_key(menu_tab_t* t, uint32_t msg) {
  // An open dialog sees the key first; the list gets it only if the dialog did not return 0.
  if ((self().app_flags & (MENU_DIALOG_A | MENU_DIALOG_B)) && dialog_key(t, msg) == 0) return 0;
  if (msg != KEY_L && msg != KEY_R && msg != KEY_SET) return -1;
  beep(2);
  if (msg == KEY_SET) {
    if (t->on_select) t->on_select(t, t->cur);
    return 0;
  }
  if (!t->count) return 0;
  // Has to come before cur and row move, since it works on the entry they name.
  highlight(t, false);
  const uint32_t old_page = t->cur / MENU_ROWS;
  bool wrapped = false;
  if (msg == KEY_L) {
    // KEY_L steps forward: in a list of 4, item 3 goes to item 0. KEY_R steps back, and from item
    // 0 it goes to item 3.
    wrapped = t->cur + 1 >= t->count;
    t->cur = wrapped ? 0 : t->cur + 1;
  } else {
    wrapped = t->cur == 0;
    t->cur = wrapped ? t->count - 1 : t->cur - 1;
  }
  const uint32_t page = t->cur / MENU_ROWS;
  // A wrap inside a single page must take this branch too, because the row then jumps to the other
  // end instead of moving by one.
  if (page != old_page || wrapped) {
    menu_focus.page = static_cast<int32_t>(page);
    const int drawn = menu_page_draw(t, page * MENU_ROWS);
    // Going back lands on the last filled row, which on a short last page is not the bottom row.
    t->row = msg == KEY_L ? 0 : static_cast<uint32_t>(drawn > 0 ? drawn - 1 : 0);
  } else {
    t->row = msg == KEY_L ? t->row + 1 : t->row - 1;
  }
  highlight(t, true);
  return 0;
}

int menu_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  APP_DESC& a = self();
  if (!(a.gflags & APP_STARTED)) {
    printk("Menu handles message for other application!");
    return -1;
  }
  menu_tab_t* t = cur_tab();
  if ((a.gflags & G_FOCUS) && (menu_focus.focus_mask & t->mask) && menu_list_on_key(t, msg) == 0)
    return 0;
  switch (msg) {
    // Swallowed so that they do not reach the parent while the menu is open.
    case KEY_OSD:
    case KEY_L:
    case KEY_R:
    case KEY_REC:
    case KEY_SET: return 0;
    case KEY_MENU:
      beep(2);
      close_menu();
      return 0;
    case KEY_UP:
    case KEY_DOWN: return tab_key(msg);
    default: break;
  }
  if (closes_menu(msg)) {
    const int parent = close_menu();
    return to_parent(parent, msg, p1, p2);
  }
  if ((a.app_flags & MENU_DIALOG_A) && msg == CARD_OUT_BUSY) {
    a.app_flags &= ~MENU_DIALOG_A;
    AMP_gobj_show(OBJ_FRAME);
    menu_tab_bar_draw();
  }
  return to_parent(a.parent, msg, p1, p2);
}

// Setting the flag sends the following keys to this dialog before the list; menu_dialog_close
// clears it.
int menu_dialog_open(uint32_t title) {
  APP_DESC& a = self();
  a.app_flags |= MENU_DIALOG_B;
  menu_dialog_b.type = 2;
  menu_dialog_b.title = title;
  menu_dialog_b.sel = 2;
  menu_dialog_b.highlight = 2;
  return gui_dialog_show(&menu_dialog_b);
}

int menu_dialog_close() {
  self().app_flags &= ~MENU_DIALOG_B;
  gui_dialog_hide();
  if (app_cur_id == 5) {
    AMP_gobj_show(0xBA);
    AMP_gobj_show(0xBB);
  }
  return AMP_gobj_update();
}

int menu_dialog_a_close() {
  self().app_flags &= ~MENU_DIALOG_A;
  return menu_tab_bar_draw();
}

void menu_clock_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) return;
  time_tm now{};
  // A failed clock read or an unchanged minute leaves the page alone, so it is redrawn at most
  // once per minute.
  if (__rtc_get_time(&now) < 0 || now.tm_min == mn.minute) return;
  mn.minute = now.tm_min;
  menu_tab_t* t = cur_tab();
  menu_page_draw(t, static_cast<uint32_t>(menu_focus.page) * MENU_ROWS);
  // Page drawing puts the normal icon back on the selected row, so the highlight is applied again.
  highlight(t, true);
}

int menu_mode_picture_show(uint32_t n) {
  char path[32];
  // The remainder keeps the number to two digits: 5 gives mode_menu05.jpg and 105 gives the same.
  std::snprintf(path, sizeof path, "Z:\\mode_menu%02u.jpg", static_cast<unsigned>(n % 100));
  char16_t wide[32];
  size_t i = 0;
  for (; path[i] && i + 1 < std::size(wide); ++i) wide[i] = static_cast<char16_t>(path[i]);
  wide[i] = 0;
  return AMP_play_open(wide, 0);
}

int menu_start() {
  APP_DESC& a = self();
  a.gflags |= 0x2 | APP_STARTED;
  menu_tabs[MENU_TAB_ENCODER]->enabled = sys_status.adv_menu ? 1 : 0;
  const int parent = a.parent;
  if (parent == APP_CAR_RECORDER) menu_tabs[MENU_TAB_PHOTO]->enabled = 0;
  if (parent == 27 || parent == 28 || parent == 30 || parent == 32)
    menu_tabs[MENU_TAB_SETUP]->enabled = 0;
  if (parent != APP_DSC_RECORDER && parent != APP_DV_RECORDER && parent != APP_PHOTO)
    AMP_display_set_mirror(0);
  // Follows the changes to the enabled flags, since it may move menu_tab_cur; cur_tab is read only
  // after it.
  menu_tab_bar_draw();
  mn.status[0] = mn.status[1] = 0xFF;
  mn.vout_dev = app_vout.dev;
  menu_tab_t* t = cur_tab();
  if (!menu_start_hidden) {
    AMP_gobj_show(OBJ_FRAME);
    AMP_gobj_show(OBJ_FRAME + 1);
    for (uint32_t r = 0; r < MENU_ROWS; ++r) {
      AMP_gobj_show(OBJ_ROW_FRAME + r);
      row_colours(r, false);
    }
    menu_tab_draw(t);
  } else {
    AMP_gobj_hide_all();
  }
  a.gflags |= APP_READY;
  // Highlights the row that menu_tab_draw has set, so it cannot come earlier.
  take_focus(t);
  // menu_stop releases this lock and shows layer 0 again.
  rec_zoom_keys_lock();
  AMP_gobj_hide_layer(0);
  AMP_gobj_update();
  if (menu_start_hidden) {
    menu_start_hidden = 0;
    // menu_on_message answers this key by closing, so a hidden start ends through the normal path.
    hmi_snd_msg(KEY_MENU);
  }
  printk("Menu (4) start");
  return 0;
}

int menu_stop() {
  APP_DESC& a = self();
  AMP_gobj_hide_all();
  gui_dialog_hide();
  a.app_flags &= ~(MENU_DIALOG_A | MENU_DIALOG_B);
  // A stop with APP_READY still set leaves the focus marks in place.
  if (!(a.gflags & APP_READY)) drop_focus(cur_tab());
  app_timer_unregister(TIMER_1HZ, menu_clock_tick);
  rec_zoom_keys_unlock();
  AMP_gobj_show_layer(0);
  AMP_gobj_update();
  printk("Menu (4) stop");
  return 0;
}

void app_menu_install() {
  // Replaces the icons given in the item definitions for tabs before the print tab; ids without an
  // item are skipped.
  for (int n = 0; n < MENU_TAB_PRINT; ++n)
    for (uint32_t id = 0; id < 32; ++id)
      if (menu_item_t* it = menu_item_find(n, id)) row_icons(it, n);
  menu_status = {};
  menu_focus = {};
  menu_start_hidden = 0;
  menu_tab_cur = 0;
  mn = {};
  mn.minute = -1;
  APP_DESC& a = self();
  a.on_message = menu_on_message;
  a.start = menu_start;
  a.stop = menu_stop;
}
