// Printing the card's photos on a directly connected printer: the print client (its calls and
// their fixed results while no still-image class serves them), the capability report that turns
// the printer's masks into the print items' value lists, the print preview (47), the print
// setting pop-up (48) and the printing application (49).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "apps/app_msel.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "mpopup_util.h"
#include "mw/dspusb.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

using namespace mpopup;

namespace {
constexpr uint32_t VR_IMAGE = 0;  // the image root of the media-file layer
// A picture's media information: its type in word 0, its size in words 2 and 3, its date text
// from byte 24.
constexpr uint32_t MEDIA_IMAGE = 2;
constexpr size_t MEDIA_DATE_AT = 24, MEDIA_DATE_BYTES = 36;
}

// The printing code reaches the printer through this table of calls, so replacing its entries
// changes who serves a job without touching the screens.
print_client_t print_client;
// The identity call is handed this record to fill, and reports_of_size overwrites its paper type
// and layout masks for the size being looked at.
print_caps_t print_caps;
// The list settings hold bit numbers of the printer's masks, not positions in a list: a quality of
// 2 is bit 2, wherever it stands in the list shown.
print_settings_t print_settings;
// Each list holds string ids for the menu. list_val holds the matching bit numbers at the same
// positions, so the two must be filled together.
print_list_t print_lists[PC_COUNT];

namespace {

// With these fixed results a plain print is refused at once, while index and print-all jobs are
// accepted.
int fail_job(const print_job_t*) { return -1; }
int ok_job(const print_job_t*) { return 0; }
int ok_cancel(int) { return 0; }
int fail() { return -1; }
int fail_mask(uint32_t, uint32_t*) { return -1; }
int fail_identity(print_caps_t*) { return -1; }
int fail_status(print_status_t*) { return -1; }
int fail_progress(print_progress_t*) { return -1; }

// The print strings: ids of the GUI table and their texts.
struct cat_desc {
  // With def set, bit n gets string def + n: for quality, bit 2 gives 0x1EB + 2 = 0x1ED, the draft
  // text.
  uint32_t na, def;   // N/A and Default string ids (0: the bit number itself is stored)
  // How many bits of the mask are read. It also fixes the mask's least length: 34 bits need two
  // words, 256 need eight.
  uint32_t bits;
  const char* def_log;
  const char* bit_log;
};
// Indexed directly by print_cat, so the rows must stay in the order of that enum.
constexpr cat_desc CATS[PC_COUNT] = {
    {0x1EA, 0x1EB, 4, "Quality default is supported.", "Quality %d is supported"},
    {0, 0, 31, "File type default is supported.", "File type %d is supported"},
    {0x1F0, 0x1F1, 34, "Paper size default is supported.", "Paper size %d is supported"},
    {0x214, 0x215, 4, "Paper type default is supported.", "Paper type %d is supported"},
    {0x21A, 0x21B, 3, "Date print default is supported.", "Date print %d is supported"},
    {0x21F, 0x220, 3, "Filename print default is supported.", "Filename print %d is supported"},
    {0x237, 0x238, 256, "Layout default is supported.", "%d UP is supported"},
    {0x336, 0x337, 3, "Optimize default is supported.", "Optimize %d is supported"},
    {0x1E5, 0, 3, "Cropping default is supported.", "Cropping %d is supported"},
};
// Layout bits 254 and 255 need ids of their own: by the def + n rule they would land on 0x336 and
// 0x337, which are the optimize texts.
constexpr uint32_t STR_LAYOUT_INDEX = 0x333, STR_LAYOUT_BORDERLESS = 0x334;

// Every value of a list: the setting it stands for (the bit), kept beside its string id so that
// the layouts past the numbered ones (index, borderless) keep their own value.
uint32_t list_val[PC_COUNT][PRINT_LIST_MAX];

struct named {
  uint32_t id;
  const char* text;
};
// Only texts that cannot be computed stand here. print_str looks here first and builds the
// numbered paper sizes and layouts between these entries itself.
constexpr named TEXTS[] = {
    {0x1E5, "Crop N/A"},
    {0x1EA, "Quality : N/A"},       {0x1EB, "Quality : Default "}, {0x1EC, "Quality : Normal"},
    {0x1ED, "Quality : Draft"},     {0x1EE, "Quality : Fine"},     {0x1F0, "Paper size: N/A"},
    {0x1F1, "Paper size: Default"}, {0x1F2, "Paper size: 3x5"},    {0x212, "Paper size: 210MMR"},
    {0x214, "Paper type: N/A"},     {0x215, "Paper type: Default"}, {0x216, "Paper type: Plain"},
    {0x217, "Paper type: Photo"},   {0x218, "Paper type: Fastphoto"},
    {0x21A, "Date    : N/A"},       {0x21B, "Date    : Default"},   {0x21C, "Date    : Off"},
    {0x21D, "Date    : On"},        {0x21F, "Filename: N/A"},       {0x220, "Filename: Default"},
    {0x221, "Filename: Off"},       {0x222, "Filename: On"},        {0x237, "Layout: N/A"},
    {0x238, "Layout: Default"},     {0x333, "Layout: Index"},       {0x334, "Layout: Borderless"},
    {0x336, "Optimize: N/A"},       {0x337, "Optimize: Default"},   {0x338, "Optimize: Off"},
    {0x339, "Optimize: On"},        {0x1D9, "USB connecting"},      {0x1DB, "PictBridge connecting"},
};

// In this and the three tables below, the position is the detail code that print_error_text
// receives, so entries may not be reordered.
constexpr const char* PAPER_ERR[] = {"Error:Paper related", "Error:Paper empty", "Error:Paper load",
                                     "Error:Paper eject", "Error:Paper media", "Error:Paper jam",
                                     "Error:Paper nearly empty", "Error:Paper combination"};
constexpr const char* INK_ERR[] = {"Error:Ink related", "Error:Ink empty", "Error:Ink low",
                                   "Error:Ink waste"};
constexpr const char* HW_ERR[] = {"Error:HW related", "Error:HW fatal", "Error:HW service call",
                                  "Error:HW unavailable", "Error:HW busy", "Error:HW level",
                                  "Error:HW cover open", "Error:HW no marking agent",
                                  "Error:HW ink cover open", "Error:HW no ink cartridge"};
constexpr const char* FILE_ERR[] = {"Error:File related", "Error:File printinfo",
                                    "Error:File decode"};

// Bit 33, for example, is bit 1 of word 1. No length is checked here; the caller bounds n by the
// category's bit count.
bool bit(const uint32_t* mask, uint32_t n) { return (mask[n / 32] >> (n % 32)) & 1; }

}  // namespace

// The entries are given by position and must follow the field order of print_client_t.
void print_client_reset() {
  print_client = {fail_job,  ok_job,        ok_job,        ok_cancel,   fail,
                  fail_mask, fail_mask,     fail_identity, fail_status, fail_progress};
}

// A computed text lives in one static buffer, so it holds only until the next computed one. An id
// outside the table and both ranges gives an empty string, not null.
const char* print_str(uint32_t id) {
  for (const named& n : TEXTS)
    if (n.id == id) return n.text;
  static char t[32];
  // The number is the layout's bit: 0x24C gives 0x24C - 0x238 = 20, "Layout: 20 up".
  if (id > 0x238 && id < STR_LAYOUT_INDEX) {
    std::snprintf(t, sizeof t, "Layout: %u up", id - 0x238);
    return t;
  }
  // The ends of the run, 0x1F2 and 0x212, have fixed texts in the table. Between them the bit
  // number is shown, so 0x1F3 reads "Paper size: 2".
  if (id > 0x1F2 && id < 0x212) {
    std::snprintf(t, sizeof t, "Paper size: %u", id - 0x1F1);
    return t;
  }
  return "";
}

// Null means that the class or detail is unknown; the status handling then shows no error and
// leaves the printer merely paused.
const char* print_error_text(int32_t cls, int32_t detail) {
  // Both bounds are checked because the detail comes from the printer's status and is signed.
  auto pick = [detail](const char* const* t, int32_t n) -> const char* {
    return detail >= 0 && detail < n ? t[detail] : nullptr;
  };
  switch (cls) {
    case 0: return detail == 0 ? "Error:No reason" : nullptr;
    case 1: return pick(PAPER_ERR, std::size(PAPER_ERR));
    case 2: return pick(INK_ERR, std::size(INK_ERR));
    case 3: return pick(HW_ERR, std::size(HW_ERR));
    case 4: return pick(FILE_ERR, std::size(FILE_ERR));
    default: return nullptr;
  }
}

// Rebuilds one category's list from the printer's mask and returns its length, or -1 for a
// category out of range. A quality mask of 0x5 has bits 0 and 2 set, which gives ids 0x1EB and
// 0x1ED with values 0 and 2, and returns 2. A null mask counts as having no bits.
int print_report(print_cat cat, const uint32_t* mask) {
  if (cat < 0 || cat >= PC_COUNT) return -1;
  const cat_desc& c = CATS[cat];
  print_list_t& l = print_lists[cat];
  l.n = 0;
  for (uint32_t n = 0; n < c.bits && mask; ++n) {
    if (!bit(mask, n)) continue;
    printk(n == 0 ? c.def_log : c.bit_log, n);
    // File type and cropping have no def, so their lists carry the bare bit numbers; type_accepted
    // relies on that.
    uint32_t id = c.def ? c.def + n : n;
    if (cat == PC_LAYOUT && n == 254) id = STR_LAYOUT_INDEX;
    if (cat == PC_LAYOUT && n == 255) id = STR_LAYOUT_BORDERLESS;
    list_val[cat][l.n] = n;
    l.id[l.n++] = id;
  }
  // The file type list may stay empty, since it is no menu list: an empty one makes type_accepted
  // refuse the job.
  if (cat == PC_FTYPE) {
    print_settings.print_ftype_num = l.n;
    return static_cast<int>(l.n);
  }
  // Every other list keeps at least one entry, N/A with value 0, so that its menu item has
  // something to show.
  if (l.n == 0) {
    list_val[cat][0] = 0;
    l.id[l.n++] = c.na;
  }
  return static_cast<int>(l.n);
}

namespace {

// ---- the print items of the menu ----

// The items of the two print tabs by their slot: the list each one shows and the setting it
// holds.
struct print_item {
  int tab;
  uint32_t slot;
  print_cat cat;
  // A pointer to the member lets one pair of functions, item_string and item_set, serve all the
  // items.
  uint32_t print_settings_t::*setting;
};
// Slots 3 and 4 of the print tab are missing on purpose: route_print sends them to the print
// setting, not to a value list.
constexpr print_item PRINT_ITEMS[] = {
    {MENU_TAB_PRINT, 0, PC_QUALITY, &print_settings_t::print_quality},
    {MENU_TAB_PRINT, 1, PC_DATE, &print_settings_t::print_date},
    {MENU_TAB_PRINT, 2, PC_FNAME, &print_settings_t::print_fname},
    {MENU_TAB_PRINT, 5, PC_OPTIMIZE, &print_settings_t::print_optimize},
    {MENU_TAB_PRINTER, 0, PC_PAPER_SIZE, &print_settings_t::print_paper_size},
    {MENU_TAB_PRINTER, 1, PC_PAPER_TYPE, &print_settings_t::print_paper_type},
    {MENU_TAB_PRINTER, 2, PC_LAYOUT, &print_settings_t::print_layout},
};

// Items are recognised by address, so the tabs must still hold the same item objects that
// hook_items equipped.
const print_item* item_of(const menu_item_t* it) {
  for (const print_item& p : PRINT_ITEMS)
    if (menu_tabs[p.tab]->items[p.slot] == it) return &p;
  // An item of another tab has no row; both callbacks check for this null.
  return nullptr;
}
// The slot may be empty, which is why the callers test the result.
menu_item_t* menu_item(int tab, uint32_t slot) { return menu_tabs[tab]->items[slot]; }

// Paper types and layouts depend on the paper size, so both are asked for again for the given one.
// If the client fails, the mask is zeroed and the list falls back to N/A instead of keeping the
// values of the size before.
void reports_of_size(uint32_t size) {
  uint32_t types = 0, layouts[8] = {};
  if (print_client.paper_types(size, &types) < 0) types = 0;
  if (print_client.layouts(size, layouts) < 0) std::fill(std::begin(layouts), std::end(layouts), 0u);
  print_caps.paper_type = types;
  std::copy(std::begin(layouts), std::end(layouts), print_caps.layout);
  print_report(PC_PAPER_TYPE, &print_caps.paper_type);
  print_report(PC_LAYOUT, print_caps.layout);
  // The menu items keep their own copy of the list length, which has to follow the rebuilt lists.
  for (uint32_t s : {1u, 2u})
    if (menu_item_t* it = menu_item(MENU_TAB_PRINTER, s)) it->count = print_lists[s == 1 ? PC_PAPER_TYPE : PC_LAYOUT].n;
}

// Does more than return a string id: drawing entry i also puts its value into the settings.
// Calling it just to look up a text would change what is printed.
uint32_t item_string(menu_item_t* it, uint32_t i) {
  const print_item* p = item_of(it);
  if (!p) return 0;
  const print_list_t& l = print_lists[p->cat];
  if (i >= l.n) return 0;
  // The value drawn last is in force until SET, as the list is walked.
  print_settings.*(p->setting) = list_val[p->cat][i];
  // Walking over the sizes queries the printer for each one drawn, so the type and layout lists
  // match the size in force.
  if (p->cat == PC_PAPER_SIZE) reports_of_size(list_val[p->cat][i]);
  // A numbered layout's string may hold another screen's run-time text (20 up is the plate
  // window's typed text): its own goes back before it is shown.
  if (p->cat == PC_LAYOUT && l.id[i] > 0x238 && l.id[i] < STR_LAYOUT_INDEX)
    text(l.id[i], print_str(l.id[i]));
  return l.id[i];
}

// Takes a list position and stores the bit number behind it; only the item's cur keeps the
// position. A position past the list is refused with -1 and nothing is changed.
int item_set(menu_item_t* it, uint32_t v) {
  const print_item* p = item_of(it);
  if (!p || v >= print_lists[p->cat].n) return -1;
  const uint32_t value = list_val[p->cat][v];
  print_settings.*(p->setting) = value;
  it->cur = v;
  // The comparison needs print_paper_prev because item_string has already written the walked value
  // into print_paper_size, so comparing with that would find no change. On a real change the type
  // and layout chosen for the old paper are dropped to 0.
  if (p->cat == PC_PAPER_SIZE && value != print_settings.print_paper_prev) {
    print_settings.print_paper_prev = value;
    print_settings.print_paper_type = 0;
    print_settings.print_layout = 0;
    for (uint32_t s : {1u, 2u})
      if (menu_item_t* m = menu_item(MENU_TAB_PRINTER, s)) m->cur = 0;
  }
  return 0;
}
int item_init(menu_item_t*) { return 0; }

// Copies the list lengths into the items, so it has to run again after the lists are rebuilt.
// Empty slots are passed over.
void hook_items() {
  for (const print_item& p : PRINT_ITEMS)
    if (menu_item_t* it = menu_item(p.tab, p.slot)) {
      it->choice_string = item_string;
      it->set = item_set;
      it->get_cur = item_init;
      it->count = print_lists[p.cat].n;
    }
}

// Builds each list from the masks now in print_caps. The items are hooked last because they take
// over the finished lengths.
void all_reports() {
  print_report(PC_QUALITY, &print_caps.quality);
  print_report(PC_FTYPE, &print_caps.file_type);
  print_report(PC_PAPER_SIZE, print_caps.paper_size);
  print_report(PC_DATE, &print_caps.date_print);
  print_report(PC_FNAME, &print_caps.fname_print);
  print_report(PC_OPTIMIZE, &print_caps.optimize);
  print_report(PC_CROP, &print_caps.cropping);
  print_report(PC_PAPER_TYPE, &print_caps.paper_type);
  print_report(PC_LAYOUT, print_caps.layout);
  hook_items();
}

// ---- the print preview ----

constexpr uint32_t O_LINE1 = 0x150, O_LINE2 = 0x151;
// PRE_DECODING is raised by pre_open and lowered by the player's messages; while it is set, no
// other picture can be opened. PRE_SHOWN gates most of the keys, and PRE_ZOOMED decides whether
// the arrows pan or change the picture.
constexpr uint32_t PRE_CONNECTED = 0x1, PRE_SHOWN = 0x2, PRE_ZOOMED = 0x4, PRE_DECODING = 0x8;
constexpr uint32_t KEY_ZOOM_IN = 0xFFFE0008, KEY_ZOOM_OUT = 0xFFFE0009, KEY_OSD = 0xFFFE001C;
constexpr uint32_t O_STATUS = 0x39, O_NAME = 0x3B, O_DATE = 0x38, O_PRINTER = 0x20;
constexpr int32_t ZOOM_MIN = 100, ZOOM_MAX = 800, ZOOM_STEP = 10;

// What a held key repeats on timer 2.
enum repeat_t : uint8_t { R_NONE, R_ZOOM_IN, R_ZOOM_OUT, R_PAN_UP, R_PAN_DOWN, R_PAN_RIGHT,
                          R_PAN_LEFT };

// This state outlives stop and start of the preview, so a return from the menu finds it unchanged;
// only app_print_install clears it.
struct {
  // Makes the first start alone reset the print settings, so that later returns to the preview
  // keep the user's choices.
  uint8_t first_done;
  uint8_t storage_state;  // 1 the card is being read, 2 read
  int32_t zoom;           // per cent of the whole picture
  // Worked out by pre_open from the picture's height.
  int32_t pan_step;       // pixels a pan moves
  repeat_t repeat;
  // Set once the key has been held until the timer's tick; from then on each 0x4004000A message
  // brings the next step.
  uint8_t repeat_on;
  uint8_t in_thumb;  // the thumbnail mode was asked for (its answer must not ask again)
  char16_t name[THUMB_NAME_UNITS];
  int date[6];  // the picture's year, month, day, hour, minute, second (year 0: none)
} pv;

// The flag goes up before the mode is asked for, so the answer already finds it set and does not
// ask a second time.
void thumb_mode() {
  pv.in_thumb = 1;
  AMP_config(STM_THUMB, 0);
}
void photo_player() {
  pv.in_thumb = 0;
  AMP_config(STM_PLAY, STM_PHOTO_PLYR);
}

APP_DESC& pre() { return rec(APP_PICTB_PRE); }
bool pre_flag(uint32_t f) { return pre().app_flags & f; }
void pre_set(uint32_t f, bool on) {
  if (on) pre().app_flags |= f;
  else pre().app_flags &= ~f;
}

// Writes and shows one of the two message lines. The caller still has to call AMP_gobj_update,
// which lets several changes go out together.
void line(uint32_t obj, const char* s) {
  put(obj, obj == O_LINE1 ? STR_LINE1 : STR_LINE2, s);
  AMP_gobj_show(obj);
}

bool card_usable() { return sys_status.card_act >= 1 && sys_status.card_format >= 1; }

// The photo player started on the image root's files, or "No Files" when it has none.
void play_or_no_files() {
  // Only the player is started here. The picture itself is opened later, when message 7 reports in
  // and calls pre_open(0).
  if (AMP_dmf_get_total_fnum(VR_IMAGE) > 0) {
    photo_player();
    return;
  }
  AMP_gobj_set_str(O_STATUS, 0x16);
  AMP_gobj_show(O_STATUS);
}

void zoom_ratio_draw() {
  // The ratio is drawn in tenths: 250 per cent is passed as 25.
  gui_dzoom_ratio_draw(static_cast<uint32_t>(pv.zoom) / 10);
  AMP_gobj_update();
}

// The picture's name and its date as the preview shows them.
void name_and_date() {
  // Each 16-bit unit is cut to its low byte, which keeps ASCII names intact. The loop stops one
  // short of the buffer to leave room for the ending zero.
  char n8[THUMB_NAME_UNITS];
  size_t i = 0;
  for (; i + 1 < sizeof n8 && pv.name[i]; ++i) n8[i] = static_cast<char>(pv.name[i]);
  n8[i] = 0;
  const char* base = std::strrchr(n8, '\\');
  put(O_NAME, STR_LINE2, base ? base + 1 : n8);
  AMP_gobj_show(O_NAME);
  const int* d = pv.date;
  // A year of 0 marks a picture without a readable date; the date object is then hidden so that
  // the previous picture's date does not stay on screen.
  if (d[0]) {
    const int str = app_gui_datetime_str(d[5], d[4], d[3], d[2], d[1], d[0]);
    if (str > 0) AMP_gobj_set_str(O_DATE, static_cast<uint32_t>(str));
    AMP_gobj_show(O_DATE);
  } else {
    AMP_gobj_hide(O_DATE);
  }
  AMP_gobj_update();
}

// Opens the current (0), next (1) or previous (2) photo of the image root.
int pre_open(int which) {
  // Refused with -1 until the player is ready, while a picture is still being decoded, or when the
  // file layer has no such file. In these cases the zoom and date of the current picture stay
  // untouched.
  if (!(pre().gflags & APP_READY)) {
    printk("AMP_config has not complete.");
    return -1;
  }
  if (pre_flag(PRE_DECODING)) {
    printk("The previous jpeg has not decoded yet.");
    return -1;
  }
  const uint32_t bytes = sizeof pv.name;
  // The file layer keeps the position, so asking for the next or previous file also moves what a
  // later "current" returns.
  const int32_t rc = which == 1   ? AMP_dmf_get_next_file(VR_IMAGE, pv.name, bytes)
                     : which == 2 ? AMP_dmf_get_prev_file(VR_IMAGE, pv.name, bytes)
                                  : AMP_dmf_get_cur_file(VR_IMAGE, pv.name, bytes);
  if (rc < 0) return -1;
  // Zeroed first and read only on success: without media information the height is 0 and the date
  // text stays empty.
  uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
  const bool info_ok = AMP_get_media_info(pv.name, info) >= 0;
  const uint32_t h = info_ok ? info[3] : 0;
  // The date text "YYYY:MM:DD HH:MM:SS" of the media information.
  char when[MEDIA_DATE_BYTES + 1] = {};
  // The text buffer is one byte longer than the copy and starts as zeros, so sscanf finds an end
  // even when all 36 bytes are used.
  if (info_ok) std::memcpy(when, reinterpret_cast<const char*>(info) + MEDIA_DATE_AT, MEDIA_DATE_BYTES);
  int* d = pv.date;
  // A partial match may already have written some fields, so all six are cleared unless every one
  // was read.
  if (std::sscanf(when, "%d:%d:%d %d:%d:%d", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5]) != 6)
    std::fill(std::begin(pv.date), std::end(pv.date), 0);
  // A thirty-second of the height, rounded up to a multiple of 4: 1080 gives 33, then 36. A height
  // of 0 gives a step of 0, and panning does nothing.
  pv.pan_step = static_cast<int32_t>((h / 32 + 3) & ~3u);
  pv.zoom = ZOOM_MIN;
  pre_set(PRE_ZOOMED, false);
  char n8[THUMB_NAME_UNITS];
  size_t i = 0;
  for (; i + 1 < sizeof n8 && pv.name[i]; ++i) n8[i] = static_cast<char>(pv.name[i]);
  n8[i] = 0;
  printk("Start playing %s", n8);
  // Both flags go up before the open and are taken back if it is refused, since no decode message
  // would then come to clear PRE_DECODING and each later open would be turned away.
  pre().gflags |= APP_BUSY;
  pre_set(PRE_DECODING, true);
  if (AMP_play_open(pv.name, 100) < 0) {
    pre().gflags &= ~APP_BUSY;
    pre_set(PRE_DECODING, false);
    return -1;
  }
  name_and_date();
  return 0;
}

// One step of the zoom or pan the key asks for.
void pre_step(repeat_t r) {
  const auto z = static_cast<uint32_t>(pv.zoom);
  // Moves to the negative side are passed as wrapped unsigned values: a step of 36 becomes
  // 0xFFFFFFDC.
  const auto s = static_cast<uint32_t>(pv.pan_step), ms = static_cast<uint32_t>(-pv.pan_step);
  switch (r) {
    case R_ZOOM_IN:
    case R_ZOOM_OUT:
      // Clamping makes further zoom steps at either end harmless repeats of the limit: 800 stays
      // 800.
      pv.zoom = std::clamp(pv.zoom + (r == R_ZOOM_IN ? ZOOM_STEP : -ZOOM_STEP), ZOOM_MIN, ZOOM_MAX);
      AMP_play_set_disp_size(0, 0, static_cast<uint32_t>(pv.zoom));
      zoom_ratio_draw();
      break;
    case R_PAN_UP: AMP_play_set_disp_size(0, ms, z); break;
    case R_PAN_DOWN: AMP_play_set_disp_size(0, s, z); break;
    case R_PAN_RIGHT: AMP_play_set_disp_size(ms, 0, z); break;
    case R_PAN_LEFT: AMP_play_set_disp_size(s, 0, z); break;
    default: break;
  }
  // Back at 100 per cent the flag drops, and the up and down keys change the picture again.
  pre_set(PRE_ZOOMED, pv.zoom > ZOOM_MIN);
}

// Fires once per key press: it takes itself off the timer, marks the key as held and makes the
// second step. The following steps are driven by the player's messages, not by this timer.
void pre_repeat_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  app_timer_unregister(TIMER_2HZ, pre_repeat_tick);
  pv.repeat_on = 1;
  pre_step(pv.repeat);
}

// The first step comes at once and repeating only after the timer's tick. Clearing repeat_on first
// keeps the message caused by that first step from starting the repeat early.
void pre_repeat_start(repeat_t r) {
  pv.repeat = r;
  pv.repeat_on = 0;
  pre_step(r);
  app_timer_register(TIMER_2HZ, pre_repeat_tick);
}

// The timer is removed as well, because the key may be released before the tick has come.
void pre_repeat_end() {
  pv.repeat_on = 0;
  pv.repeat = R_NONE;
  app_timer_unregister(TIMER_2HZ, pre_repeat_tick);
}

// The card's refresh: its text blinks until the refresh is done.
void refresh_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  static bool lit;
  // The blink state is static, so it carries over from one refresh to the next. The end of the
  // refresh hides the text itself, whichever phase was last.
  lit = !lit;
  if (lit) AMP_gobj_show(O_STATUS);
  else AMP_gobj_hide(O_STATUS);
  AMP_gobj_update();
}

int pre_leave() {
  APP_DESC& a = rec(APP_PICTB_PRE);
  a.gflags &= ~(APP_BUSY | 0x80u);
  app_do_blocked();
  app_timer_reset_all();
  const uint8_t project = user_pref.u8(PREF_PROJECT), mode = user_pref.u8(PREF_START_MODE);
  const bool sensor = sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19;
  int to = 23;
  // Without a sensor, that is with vin_mode outside 1 to 19, the way leads to application 23. With
  // one, project 1 goes to 21 in start mode 1 and otherwise to 25, project 2 to the car recorder,
  // and any other project to 22.
  if (sensor) to = project == 1 ? (mode == 1 ? 21 : 25) : project == 2 ? APP_CAR_RECORDER : 22;
  return go(to);
}

// Two things must come together before a picture is opened: the printer's connection (0x00091002)
// and the card having been read (0x4006000E). Whichever is second calls play_or_no_files; the
// player then answers with message 7, which sets PRE_SHOWN and opens the current file.
int pre_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = rec(APP_PICTB_PRE);
  if (!(a.gflags & APP_STARTED)) {
    printk("PICTB_PRE handles message for other application!");
    return -1;
  }
  const bool shown = a.app_flags & PRE_SHOWN;
  const bool zoomed = a.app_flags & PRE_ZOOMED;
  switch (msg) {
    case 0x00091002:
      // A repeated connection message is dropped, so the lists and the screen are set up once per
      // connection.
      if (a.app_flags & PRE_CONNECTED) return 0;
      a.app_flags |= PRE_CONNECTED;
      if (print_client.identity(&print_caps) >= 0) {
        printk("vendor : %s", print_caps.vendor ? print_caps.vendor : "");
        printk("version: %s", print_caps.version ? print_caps.version : "");
        printk("product: %s", print_caps.product ? print_caps.product : "");
      }
      AMP_gobj_set_bg_color(0);
      AMP_gobj_hide_all();
      // Must follow the identity call, which supplies the masks the lists are built from. If that
      // call failed, the lists are built from what print_caps held before.
      all_reports();
      AMP_gobj_set_bmp(O_PRINTER, 0x70);
      AMP_gobj_show(O_PRINTER);
      if (!card_usable()) gui_card_state_msg_show();
      else if (pv.storage_state == 2) play_or_no_files();
      return AMP_gobj_update();
    case 0x00092002: line(O_LINE1, "USB connecting"); return AMP_gobj_update();
    case 0x00091000: line(O_LINE1, "PictBridge connecting"); return AMP_gobj_update();
    case 0x00030000:
    case 0x00091001: return pre_leave();
    case 0x00000007:
      if (!(a.gflags & APP_READY)) return 0;
      // Before a printer is connected, readiness leads to the thumbnail mode instead, and in_thumb
      // ends the round when that mode reports ready in turn.
      if (a.app_flags & PRE_CONNECTED) {
        a.app_flags |= PRE_SHOWN;
        const uint8_t m = app_get_vout_mode_720p();
        // The output is switched only when the mode differs, sparing a needless change each time
        // the player becomes ready.
        if (m != app_vout.mode) app_set_vout_mode(m);
        pre_open(0);
      } else if (!pv.in_thumb) {
        thumb_mode();
      }
      return 0;
    case KEY_UP:
    case KEY_DOWN:
      if (!shown) return 0;
      // The comma drops pre_open's result: having no further picture still counts as a handled
      // key.
      if (!zoomed) return pre_open(msg == KEY_UP ? 2 : 1), 0;
      pre_repeat_start(msg == KEY_UP ? R_PAN_UP : R_PAN_DOWN);
      return 0;
    case KEY_L:
    case KEY_R:
      if (shown && zoomed) pre_repeat_start(msg == KEY_L ? R_PAN_RIGHT : R_PAN_LEFT);
      return 0;
    case KEY_ZOOM_IN:
    case KEY_ZOOM_OUT:
      if (shown) pre_repeat_start(msg == KEY_ZOOM_IN ? R_ZOOM_IN : R_ZOOM_OUT);
      return 0;
    case 0xFFFEA000:
    case 0xFFFEA001:
    case 0xFFFEA002:
    case 0xFFFEA003:
    case 0xFFFEA008:
    case 0xFFFEA009:
      // Ends what pre_repeat_start began; with nothing repeating, the call has no effect on the
      // picture.
      pre_repeat_end();
      return 0;
    case KEY_SET:
      if (!shown) return 0;
      // While zoomed, SET only goes back to the whole picture; it takes a second press to reach
      // the menu.
      if (zoomed) {
        pv.zoom = ZOOM_MIN;
        AMP_play_set_disp_size(0, 0, static_cast<uint32_t>(pv.zoom));
        pre_set(PRE_ZOOMED, false);
        zoom_ratio_draw();
        return 0;
      }
      return go(APP_MENU);
    case KEY_DEL: return shown ? go(APP_MENU) : 0;
    case KEY_OSD: app_osd_mode_cycle(); return 0;
    case 0x40040008:
      if (!shown) return 0;
      a.gflags &= ~APP_BUSY;
      a.app_flags &= ~PRE_DECODING;
      name_and_date();
      zoom_ratio_draw();
      return 0;
    case 0x40040009: a.app_flags &= ~PRE_DECODING; return 0;
    case 0x4004000A:
      // This is what keeps a held key going: the next step waits for this message, so steps do not
      // pile up faster than the player reports.
      if (shown && pv.repeat_on && pv.repeat != R_NONE) pre_step(pv.repeat);
      return 0;
    case 0x4006000D:
      pv.storage_state = 1;
      AMP_gobj_set_str(O_STATUS, 0x161);
      AMP_gobj_show(O_STATUS);
      app_timer_register(TIMER_2HZ, refresh_tick);
      return AMP_gobj_update();
    case 0x4006000E:
      pv.storage_state = 2;
      app_timer_unregister(TIMER_2HZ, refresh_tick);
      AMP_gobj_hide(O_STATUS);
      // The saved file positions are put back before the player starts, because pre_open(0) opens
      // whatever the image root then calls current.
      if (user_pref.u8(PREF_KEEP_FILE_IDS) == 1) {
        AMP_dmf_set_cur_id(2, user_pref.u32(PREF_FILE_ID_2));
        AMP_dmf_set_cur_id(0, user_pref.u32(PREF_FILE_ID_0));
        AMP_dmf_set_cur_id(1, user_pref.u32(PREF_FILE_ID_1));
      }
      // If no printer is connected yet, nothing is started here; the connection message finds
      // storage_state at 2 and does it.
      if (a.app_flags & PRE_CONNECTED) play_or_no_files();
      return AMP_gobj_update();
    case 0xF0020003:
      if (!shown) return 0;
      if (card_usable()) {
        AMP_gobj_hide(O_STATUS);
        AMP_gobj_set_bg_color(0);
        photo_player();
      } else {
        thumb_mode();
        gui_card_state_msg_show();
      }
      return AMP_gobj_update();
    case 0xF0020004:
      if (shown) {
        // With PRE_SHOWN cleared, the picture keys are ignored until message 7 sets it again.
        a.app_flags &= ~PRE_SHOWN;
        AMP_gobj_hide_all();
        AMP_gobj_show(O_PRINTER);
        thumb_mode();
      }
      gui_card_state_msg_show();
      return AMP_gobj_update();
    default: return 0;
  }
}

int pre_start() {
  APP_DESC& a = rec(APP_PICTB_PRE);
  if (!pv.first_done) {
    pv.first_done = 1;
    print_settings = {};
    print_settings.print_copies = 1;
  }
  // The card the preview opens on was read before it.
  if (!pv.storage_state) pv.storage_state = 2;
  // USB is brought up only when the application is not already marked as started; a return with
  // the mark still set keeps the running class and the printer's connection.
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= 0x2 | APP_STARTED;
    // A class already in use is stopped before the one for the printer is started.
    if (mw_usb_get_class() != 0) mw_usb_stop_class();
    mw_usb_start_class4();
    sys_status.usb_app_mode = 2;
    menu_tabs_enable((1u << MENU_TAB_PRINT) | (1u << MENU_TAB_PRINTER));
    a.app_flags &= ~(PRE_CONNECTED | PRE_SHOWN);
    // Until a printer answers, the class is still being brought up on the cable.
    line(O_LINE1, "USB connecting");
  }
  a.gflags |= APP_READY;
  // pre_stop hid every object, so the printer's picture has to be drawn again on a return with the
  // connection still up.
  if (a.app_flags & PRE_CONNECTED) {
    AMP_gobj_set_bmp(0x20, 0x70);
    AMP_gobj_show(0x20);
  }
  return AMP_gobj_update();
}

int pre_stop() {
  APP_DESC& a = rec(APP_PICTB_PRE);
  pre_repeat_end();
  app_timer_unregister(TIMER_2HZ, refresh_tick);
  AMP_gobj_hide_all();
  AMP_gobj_set_bg_color(0);
  // While APP_READY is still set, the USB class is left running, so the menu, the print setting
  // and the printing screen can be visited without losing the printer.
  if (!(a.gflags & APP_READY)) {
    mw_usb_stop_class();
    sys_status.usb_app_mode = 0;
  }
  return AMP_gobj_update();
}

// ---- the print-setting pop-up ----

struct {
  bool crop;
  int32_t copies, ratio, x, y;
  // The crop row being edited: 0 the ratio, 1 the x offset, 2 the y offset.
  uint32_t row;
  // Both stay 0 when the current file has no usable image information, which also holds the
  // offsets at 0.
  uint32_t pic_w, pic_h;
} ps;

// The side of the crop window: each ratio step takes off a twentieth. A side of 1600 at ratio 3
// gives 1600 - 240 = 1360, and ratio 10 leaves half.
uint32_t win(uint32_t size) { return size - size * static_cast<uint32_t>(ps.ratio) / 20; }

// Keeps the crop window inside the picture. At ratio 0 the window is the whole picture and can
// only start at the origin; at ratio 3 on a width of 1600, x may run from 0 to 240.
void ps_clamp() {
  if (ps.ratio == 0) {
    ps.x = ps.y = 0;
    return;
  }
  ps.x = std::clamp<int32_t>(ps.x, 0, static_cast<int32_t>(ps.pic_w - win(ps.pic_w)));
  ps.y = std::clamp<int32_t>(ps.y, 0, static_cast<int32_t>(ps.pic_h - win(ps.pic_h)));
}

void ps_draw() {
  char t[24];
  if (!ps.crop) {
    std::snprintf(t, sizeof t, "%02d", static_cast<int>(ps.copies));
    put(0x131, 0x12D, t);
    AMP_gobj_show(0x131);
    return;
  }
  // The same scale as win(): ratio 3 shows as 85%.
  std::snprintf(t, sizeof t, "%d%%", static_cast<int>(100 - 5 * ps.ratio));
  put(0x131, 0x12D, t);
  std::snprintf(t, sizeof t, "%4d", static_cast<int>(ps.x));
  put(0x132, 0x12E, t);
  std::snprintf(t, sizeof t, "%4d", static_cast<int>(ps.y));
  put(0x133, 0x12F, t);
  for (uint32_t o = 0x131; o <= 0x133; ++o) AMP_gobj_show(o);
}

int ps_start() {
  APP_DESC& a = rec(APP_PRINT_SET);
  a.gflags |= 0x2 | APP_STARTED;
  const menu_tab_t* t = menu_tabs[MENU_TAB_PRINT];
  // The pop-up serves two menu slots: slot 4 edits the cropping, and slot 3, the other one routed
  // here, the number of copies.
  ps.crop = t->cur == 4;
  ps.copies = std::clamp<int32_t>(static_cast<int32_t>(print_settings.print_copies), 1, 99);
  ps.ratio = static_cast<int32_t>(std::min<uint32_t>(print_settings.print_crop_ratio, 10));
  ps.x = static_cast<int32_t>(print_settings.print_crop_x);
  ps.y = static_cast<int32_t>(print_settings.print_crop_y);
  ps.row = 0;
  ps.pic_w = ps.pic_h = 0;
  char16_t path[64] = {};
  uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
  if (AMP_dmf_get_cur_file(VR_IMAGE, path, sizeof path) >= 0 && AMP_get_media_info(path, info) >= 0 &&
      info[0] == MEDIA_IMAGE) {
    ps.pic_w = info[2];
    ps.pic_h = info[3];
  }
  // The stored offsets may come from a larger picture, so they are fitted to the current one
  // before being drawn.
  ps_clamp();
  ps_draw();
  a.gflags |= APP_READY;
  return AMP_gobj_update();
}

int ps_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  switch (msg) {
    case KEY_L:
    case KEY_R:
      beep();
      // The left key goes on to the next row and the right key back; both stop at the ends. For
      // copies there is just one value, and the keys only beep.
      if (ps.crop) ps.row = msg == KEY_L ? std::min<uint32_t>(ps.row + 1, 2) : (ps.row ? ps.row - 1 : 0);
      return 0;
    case KEY_UP:
    case KEY_DOWN: {
      beep();
      const int d = msg == KEY_DOWN ? 1 : -1;
      if (!ps.crop) ps.copies = std::clamp(ps.copies + d, 1, 99);
      else if (ps.row == 0) ps.ratio = std::clamp(ps.ratio + d, 0, 10);
      else if (ps.row == 1) ps.x += d;
      else ps.y += d;
      // Offsets are changed freely above and brought into range here. A ratio change also needs
      // this, since a growing window leaves less room to move.
      ps_clamp();
      ps_draw();
      return AMP_gobj_update();
    }
    case KEY_SET: {
      beep();
      print_settings_t& s = print_settings;
      // Only the values this visit could edit are written, so setting the copies leaves the
      // cropping alone and the other way round.
      if (!ps.crop) {
        s.print_copies = static_cast<uint32_t>(ps.copies);
      } else {
        s.print_crop_ratio = static_cast<uint32_t>(ps.ratio);
        s.print_crop_x = static_cast<uint32_t>(ps.x);
        s.print_crop_y = static_cast<uint32_t>(ps.y);
        // The window's size is stored along with the ratio because the job carries pixels, not a
        // ratio.
        s.print_crop_w = win(ps.pic_w);
        s.print_crop_h = win(ps.pic_h);
      }
      return back(APP_PRINT_SET);
    }
    case KEY_DEL: beep(); return back(APP_PRINT_SET);
    default: return to_parent(APP_PRINT_SET, msg, p1, p2);
  }
}

int ps_stop() {
  AMP_gobj_hide_all();
  return AMP_gobj_update();
}

// ---- the printing application ----

constexpr uint32_t P_PRINTING = 0x1, P_IDLE = 0x2, P_PAUSED = 0x4, P_ERROR = 0x8;

struct {
  uint32_t kind;  // 3 print now, 4 print index, 5 print all
  // Kept outside send_job because the client is handed a pointer to it; the job stays in place
  // after the call returns.
  print_job_t job;
  uint32_t ticks;
} pj;

void finished_tick(int32_t reason) {
  // Other reasons do not count, as the test stops before the increment. The first tick only
  // counts; the second removes the timer and returns to the preview.
  if (reason != APP_TIMER_TICK || ++pj.ticks < 2) return;
  app_timer_unregister(TIMER_1HZ, finished_tick);
  go(APP_PICTB_PRE);
}

const char* printing_text() {
  return pj.kind == 4 ? "Printing index..." : pj.kind == 5 ? "Printing all..." : "Printing...";
}

// Besides the texts it raises P_ERROR, which makes the delete key lead back to the preview.
void error_lines(const char* a, const char* b) {
  line(O_LINE1, a);
  line(O_LINE2, b);
  rec(APP_PRINTING).app_flags |= P_ERROR;
}

// Cuts the text to n - 1 characters and always ends it with a zero, so n must be at least 1. Only
// the low byte of each unit is kept.
void copy_ascii(char* out, size_t n, const char16_t* s) {
  size_t i = 0;
  for (; s[i] && i + 1 < n; ++i) out[i] = static_cast<char>(s[i]);
  out[i] = 0;
}

// The file type list holds bit numbers, and one of 0, 1 or 3 is enough. An empty list, as before a
// printer has reported its types, refuses the job.
bool type_accepted() {
  const print_list_t& l = print_lists[PC_FTYPE];
  for (uint32_t i = 0; i < print_settings.print_ftype_num && i < l.n; ++i)
    if (l.id[i] == 0 || l.id[i] == 1 || l.id[i] == 3) return true;
  return false;
}

int send_job() {
  char16_t path[64] = {};
  // Checked before the job is built, so a missing file or an unaccepted type does not reach the
  // printer.
  if (AMP_dmf_get_cur_file(VR_IMAGE, path, sizeof path) < 0 || path[0] == 0 || !type_accepted()) {
    error_lines("Error:File related", "File unavailable");
    return -1;
  }
  print_job_make(pj.kind, path, &pj.job);
  const int rc = pj.kind == 3   ? print_client.print(&pj.job)
                 : pj.kind == 4 ? print_client.print_index(&pj.job)
                                : print_client.print_all(&pj.job);
  // The failure is already put on screen here, which is why pr_start can leave the result unused.
  if (rc < 0) error_lines("Error:HW related", "Service unavailable");
  return rc;
}

int pr_start() {
  APP_DESC& a = rec(APP_PRINTING);
  a.gflags |= 0x2 | APP_STARTED;
  const menu_tab_t* t = menu_tabs[MENU_TAB_PRINTER];
  const menu_item_t* it = menu_cur_item();
  // The kind is the menu slot itself: route_print sends slots 3 and up here.
  pj.kind = t->cur;
  AMP_gobj_set_bmp(0x114, it ? it->bmp[1] : 0);
  AMP_gobj_show(0x114);
  AMP_gobj_set_str(0x115, it ? it->title : 0);
  AMP_gobj_show(0x115);
  a.gflags |= APP_READY;
  // Cleared before the job is sent, since send_job may raise it again.
  a.app_flags &= ~P_ERROR;
  line(O_LINE1, "");
  line(O_LINE2, "");
  line(O_LINE1, printing_text());
  send_job();
  return AMP_gobj_update();
}

int pr_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = rec(APP_PRINTING);
  switch (msg) {
    case KEY_SET:
      if (a.app_flags & P_PAUSED) print_client.resume();
      return 0;
    case KEY_DEL:
      // Tested before the paused case because a paused printer with an error has both flags set.
      // Delete then goes to the preview without cancelling the job.
      if (a.app_flags & P_ERROR) {
        a.app_flags &= ~P_ERROR;
        return go(APP_PICTB_PRE);
      }
      if (a.app_flags & (P_PRINTING | P_PAUSED)) {
        print_client.cancel(0);
        return back(APP_PRINTING);
      }
      return 0;
    case 0xF0020001: {  // a switch that waited for the job
      rec(APP_PICTB_PRE).gflags &= ~(APP_BUSY | 0x80u);
      // The target is read and cleared before the switch, so the same request is not carried out
      // twice.
      const int to = sys_status.mode_changed;
      sys_status.mode_changed = 0;
      return go(to);
    }
    case 0x00091003:
      line(O_LINE2, "Job finished");
      AMP_gobj_update();
      // The notice stays for two seconds of the board's time before the preview returns.
      pj.ticks = 0;
      return app_timer_register(TIMER_1HZ, finished_tick);
    case 0x00091005: {
      print_progress_t p{};
      // Without progress figures the second line keeps what it showed.
      if (print_client.progress(&p) != 0) return 0;
      printk("Printing status:  (%d/%d) %d", p.done, p.total, p.state);
      char t[24];
      std::snprintf(t, sizeof t, "%d / %d", static_cast<int>(p.done), static_cast<int>(p.total));
      printk("str = %s", t);
      line(O_LINE2, t);
      return AMP_gobj_update();
    }
    case 0x00091006: a.app_flags = 0; return 0;
    case 0x00091007: {
      print_status_t st{};
      if (print_client.status(&st) < 0) return 0;
      printk("Printer status: %d", st.state);
      // Remembered before the flags are cleared, as the idle case below needs it.
      const bool was_printing = a.app_flags & P_PRINTING;
      a.app_flags = 0;
      line(O_LINE2, "");
      bool error_shown = false;
      if (st.state == 0) {
        a.app_flags |= P_PRINTING;
        line(O_LINE1, printing_text());
      } else if (st.state == 1) {
        a.app_flags |= P_IDLE;
        // A printer that turns idle straight after printing keeps the printing text; "Idle"
        // appears only if the state before was not printing.
        line(O_LINE1, was_printing ? printing_text() : "Idle");
      } else if (st.state == 2) {
        a.app_flags |= P_PAUSED;
        // Without an error, or with one that has no text, the pause stays a plain pause, and SET
        // can resume it.
        const char* e = st.error_present ? print_error_text(st.error_class, st.error_detail) : nullptr;
        if (e) {
          line(O_LINE1, e);
          line(O_LINE2, "Select action");
          // P_PAUSED is left set, so SET can still resume the job after an error.
          a.app_flags &= ~(P_PRINTING | P_IDLE);
          a.app_flags |= P_ERROR;
          AMP_gobj_show(0xBF);
          AMP_gobj_show(0x152);
          error_shown = true;
        }
      }
      // Takes away the error objects that an earlier status may have left on screen.
      if (!error_shown) {
        AMP_gobj_hide(0xBF);
        AMP_gobj_hide(0x152);
      }
      return AMP_gobj_update();
    }
    default: return 0;
  }
}

int pr_stop() {
  AMP_gobj_hide_all();
  rec(APP_PRINTING).app_flags = 0;
  return AMP_gobj_update();
}

// SET on a print item, for as long as the tab routes none itself: the lists to the list
// pop-up, copies and cropping to the print setting, the three print commands to printing.
int route_print(menu_tab_t* t, uint32_t cur) {
  // An empty slot or one past the tab's end is ignored, so SET on it goes nowhere.
  if (cur >= MENU_TAB_ITEMS || !t->items[cur]) return 0;
  if (t == menu_tabs[MENU_TAB_PRINT]) return go(cur == 3 || cur == 4 ? APP_PRINT_SET : APP_MSEL);
  return go(cur >= 3 ? APP_PRINTING : APP_MSEL);
}

void install(int id, int (*on)(uint32_t, uint32_t, uint32_t), int (*start)(), int (*stop)()) {
  APP_DESC& a = rec(id);
  a.on_message = on;
  a.start = start;
  a.stop = stop;
}

}  // namespace

void print_job_make(uint32_t kind, const char16_t* path, print_job_t* out) {
  const print_settings_t& s = print_settings;
  print_job_t& j = *out;
  // Clearing the whole job first gives fields left unset below a 0 and ends the texts, whose copy
  // loops do not write a zero themselves.
  j = {};
  for (uint32_t i = 0; i < std::size(j.path) - 1 && path[i]; ++i) j.path[i] = path[i];
  j.one = 1;
  j.paper_size = s.print_paper_size;
  j.paper_type = s.print_paper_type;
  j.quality = s.print_quality;
  j.optimize = s.print_optimize;
  if (kind != 3) {
    // Index and all: the folder of the file, one copy, no crop, no texts, no layout.
    char16_t* cut = nullptr;
    // Finds the last backslash and cuts there: "A\B\C.JPG" becomes "A\B". A path without one is
    // left whole.
    for (char16_t* c = j.path; *c; ++c)
      if (*c == u'\\') cut = c;
    if (cut) *cut = 0;
    char folder[64];
    copy_ascii(folder, sizeof folder, j.path);
    printk("print file: %s", folder);
    j.copies = 1;
    return;
  }
  j.copies = s.print_copies;
  j.crop_x = s.print_crop_x;
  j.crop_y = s.print_crop_y;
  j.crop_w = s.print_crop_w;
  j.crop_h = s.print_crop_h;
  // 2 is the bit of the "On" entry: 0x21B + 2 = 0x21D. The default and off settings leave the date
  // text empty.
  if (s.print_date == 2) {
    // The picture's date up to its first blank, its ':' as '/'.
    uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
    if (AMP_get_media_info(path, info) >= 0 && info[0] == MEDIA_IMAGE) {
      const auto* d = reinterpret_cast<const char*>(info) + MEDIA_DATE_AT;
      // "2013:05:07 10:20:30" becomes "2013/05/07". The loop also stops one short of the field,
      // which leaves the ending zero in place.
      for (size_t i = 0; i + 1 < sizeof j.date && i < MEDIA_DATE_BYTES && d[i] && d[i] != ' '; ++i)
        j.date[i] = d[i] == ':' ? '/' : d[i];
    }
    printk("print date %s", j.date);
  }
  // As with the date, 2 is "On" (0x220 + 2 = 0x222). The name is what follows the last backslash,
  // or the whole path if there is none.
  if (s.print_fname == 2) {
    const char16_t* name = path;
    for (const char16_t* c = path; *c; ++c)
      if (*c == u'\\') name = c + 1;
    copy_ascii(j.name, sizeof j.name, name);
    printk("print file: %s", j.name);
  }
  // 0xFF is bit 255, borderless: it is sent as no layout present with a layout of 1. Any other
  // value goes out as it is, so 4 means present with layout 4.
  j.layout_present = s.print_layout == 0xFF ? 0 : 1;
  j.layout = s.print_layout == 0xFF ? 1 : s.print_layout;
}

// The menu tabs must exist before this runs, since the items are hooked here.
void app_print_install() {
  print_client_reset();
  print_caps = {};
  print_settings = {};
  print_settings.print_copies = 1;
  pv = {};
  // With the capabilities just cleared, the menu lists start as a single N/A entry each and the
  // file type list starts empty, until a printer connects.
  all_reports();
  // A tab that already has its own selection handler keeps it.
  for (int tab : {MENU_TAB_PRINT, MENU_TAB_PRINTER})
    if (!menu_tabs[tab]->on_select) menu_tabs[tab]->on_select = route_print;
  install(APP_PICTB_PRE, pre_on_message, pre_start, pre_stop);
  install(APP_PRINT_SET, ps_on_message, ps_start, ps_stop);
  install(APP_PRINTING, pr_on_message, pr_start, pr_stop);
}
