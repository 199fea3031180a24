#include "apps/app_menu.h"

#include <iterator>

namespace {

// Item titles: string ids from TITLE_BASE on, in this order.
constexpr uint32_t TITLE_BASE = 0x500;
constexpr const char* TITLES[] = {
    "Resolution",
    "Quality",
    "Pre-recording",
    "Time lapse",
    "Dual streams",
    "Photo size",
    "Capture ",
    "AEB mode",
    "type",
    "Freq.",
    "Play options",
    "Real movie edit",
    "Playlist edit",
    "TV type",
    "File number",
    "Time Setup",
    "Format",
    "Default setting",
    "LCD Control",
    "Date/Time stamp",
    "Poweroff Setting",
    "Flashlight Setting",
    "GOP structure",
    "RC mode",
    "Loop filter",
    "MCTF",
    "Print date",
    "Print filename",
    "Copies",
    "Crop image",
    "Image optimize",
    "Paper size",
    "Paper type",
    "Print layout",
    "PictBridge",
};
constexpr uint32_t T(const char* text) {
  for (uint32_t i = 0; i < std::size(TITLES); ++i) {
    const char* a = TITLES[i];
    const char* b = text;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return TITLE_BASE + i;
  }
  return 0;
}

// Until the setup-menu handlers fill an item, it keeps its choice and offers no texts.
int keep_cur(menu_item_t* item) { return static_cast<int>(item->cur); }
uint32_t no_string(menu_item_t*, uint32_t) { return 0; }
int no_set(menu_item_t*, uint32_t) { return 0; }
int always(menu_item_t*) { return 1; }

constexpr menu_item_t item(uint32_t id, const char* title) {
  return {id, {0, 0, 0}, T(title), 0, 0, 0, 0, 0, keep_cur, no_string, no_set, always};
}

menu_item_t video[] = {item(0x00, "Resolution"), item(0x01, "Quality"), item(0x02, "Pre-recording"),
                       item(0x03, "Time lapse"), item(0x04, "Dual streams")};
menu_item_t photo[] = {item(0x10, "Quality"), item(0x11, "Photo size"), item(0x12, "Capture "),
                       item(0x13, "AEB mode")};
menu_item_t tab3[] = {item(0x30, "type"), item(0x31, "Freq.")};
menu_item_t playback[] = {item(0x40, "Play options"), item(0x41, "Real movie edit"),
                          item(0x42, "Playlist edit")};
menu_item_t setup[] = {item(0x50, "TV type"),           item(0x51, "File number"),
                       item(0x52, "Time Setup"),        item(0x53, "Format"),
                       item(0x54, "Default setting"),   item(0x55, "LCD Control"),
                       item(0x56, "Date/Time stamp"),   item(0x57, "Poweroff Setting"),
                       item(0x58, "Flashlight Setting")};
menu_item_t encoder[] = {item(0x60, "GOP structure"), item(0x61, "RC mode"),
                         item(0x62, "Loop filter"), item(0x63, "MCTF")};
menu_item_t print[] = {item(0x70, "Quality"),        item(0x71, "Print date"),
                       item(0x72, "Print filename"), item(0x73, "Copies"),
                       item(0x74, "Crop image"),     item(0x75, "Image optimize")};
menu_item_t printer[] = {item(0x80, "Paper size"),   item(0x81, "Paper type"),
                         item(0x82, "Print layout"), item(0x83, "PictBridge"),
                         item(0x84, "PictBridge"),   item(0x85, "PictBridge")};

static_assert(std::size(setup) <= MENU_TAB_ITEMS && std::size(printer) <= MENU_TAB_ITEMS);

template <size_t N>
std::array<menu_item_t*, MENU_TAB_ITEMS + 1> list(menu_item_t (&items)[N]) {
  std::array<menu_item_t*, MENU_TAB_ITEMS + 1> l{};
  for (size_t i = 0; i < N; ++i) l[i] = &items[i];
  return l;
}
std::array<menu_item_t*, MENU_TAB_ITEMS + 1> none() { return {}; }

menu_tab_t tab(int n, uint32_t enabled, std::array<menu_item_t*, MENU_TAB_ITEMS + 1> items) {
  return {uint32_t{1} << n, 0, 0, enabled, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, items};
}

// Tabs 3 and 6 are off in the static data; the applications' start operations choose the rest.
menu_tab_t tabs[MENU_TABS] = {
    tab(0, 1, list(video)),   tab(1, 1, list(photo)),    tab(2, 1, none()),
    tab(3, 0, list(tab3)),    tab(4, 1, list(playback)), tab(5, 1, list(setup)),
    tab(6, 0, list(encoder)), tab(7, 1, list(print)),    tab(8, 1, list(printer)),
};

}  // namespace

std::array<menu_tab_t*, MENU_TABS> menu_tabs = {&tabs[0], &tabs[1], &tabs[2], &tabs[3], &tabs[4],
                                                &tabs[5], &tabs[6], &tabs[7], &tabs[8]};

void menu_tabs_enable(uint32_t mask) {
  for (menu_tab_t* t : menu_tabs) t->enabled = (mask & t->mask) ? 1 : 0;
}

const char* menu_item_title(const menu_item_t* item) {
  if (!item || item->title < TITLE_BASE || item->title >= TITLE_BASE + std::size(TITLES)) return "";
  return TITLES[item->title - TITLE_BASE];
}
