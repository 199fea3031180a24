// The handlers of the playback and setup items of the setup menu: the action items that work on
// the browser's current file, and the system settings (numbering, clock, stamps, power-off,
// light, microphone, language and the texts with the user's plate, zone and speed limit).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_msel.h"
#include "apps/app_stamp.h"
#include "apps/thumb.h"
#include "drv_time.h"
#include "hmi.h"
#include "menu_items.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "pf.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_widgets.h"

using namespace menu_str;

namespace {

// Set per firmware release.
constexpr const char16_t* FIRMWARE_VERSION = u"1.0.0 CarDV";

// Posted by memory_set when the storage choice changes: the first for choice 0, the second for
// choice 1.
constexpr uint32_t MSG_SLOT3_IN = 0x00010301, MSG_SLOT3_OUT = 0x00010302;

uint8_t pref(uint16_t off) { return user_pref.u8(off); }

// The list pop-up is on the screen: action items show their value texts only then.
bool msel_active() { return msel_state.active == 1; }

// Counts UTF-16 units up to the NUL, so the buffer must already hold an ended string.
size_t ustrlen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
// Appends 8-bit text to a UTF-16 buffer of `room` units.
void append(char16_t* out, size_t room, const char* s) {
  // Writing starts at the old text's end, so the buffer must be NUL-ended before the first call.
  // The callers here zero theirs when they declare it.
  size_t n = ustrlen(out);
  // The test n + 1 < room keeps the last unit for the NUL, so a text that does not fit is cut. The
  // step through unsigned char keeps a byte such as 0xC0 as 0x00C0; where char is signed, it would
  // otherwise widen to 0xFFC0.
  for (; *s && n + 1 < room; ++s) out[n++] = static_cast<char16_t>(static_cast<unsigned char>(*s));
  out[n] = 0;
}
// The UTF-16 overload; `max` limits the units taken from `s`, apart from the room left in `out`.
void append(char16_t* out, size_t room, const char16_t* s, size_t max = 0xFFFF) {
  size_t n = ustrlen(out);
  for (size_t k = 0; s[k] && k < max && n + 1 < room; ++k) out[n++] = s[k];
  out[n] = 0;
}
// A user text kept in the preferences (8-bit, NUL-ended within `len`).
void append_pref_text(char16_t* out, size_t room, uint16_t off, size_t len, size_t max) {
  // Zeroed, and the loop fills at most 23 of the 24 bytes, so the text is ended even when the
  // stored field has no NUL.
  char t[24] = {};
  for (size_t k = 0; k < len && k < sizeof t - 1; ++k) t[k] = static_cast<char>(pref(off + k));
  // Cuts the text to `max` characters. The plate, with len 12 and max 11, copies bytes 0 to 11 and
  // then overwrites t[11] with the NUL, leaving 11 at most.
  t[std::min(max, sizeof t - 1)] = 0;
  append(out, room, t);
}

// ---- the simple members ----

struct simple_t {
  // The key of the lookup: rows are matched by the item's address, not by its id, which repeats
  // between tabs.
  menu_item_t* item;
  uint16_t off;
  uint8_t texts;
};
// One row for each item whose choice is a single preference byte: the byte's offset and the number
// of value texts. The rows hold addresses only, so the items may be defined further down.
const simple_t SIMPLE[] = {
    {&menu_items::play_options, 0x5C, 4}, {&menu_items::slide_show, PREF_SLIDE_SHOW, 2},
    {&menu_items::screen_save, PREF_SCREEN_SAVER, 5}, {&menu_items::coords, 0xBD, 2},
    {&menu_items::speed, 0xBE, 2},
};
const simple_t& simple(const menu_item_t* it) {
  for (const simple_t& s : SIMPLE)
    if (s.item == it) return s;
  // An item without a row gets the first one, and simple_set on it would then write play_options'
  // byte at 0x5C. An item wired to simple_init or simple_set needs its own row.
  return SIMPLE[0];
}
// The stored byte is itself the index of the choice, with no translation as language_init has.
int simple_init(menu_item_t* it) { return pref(simple(it).off); }
uint32_t simple_str(menu_item_t* it, uint32_t v) { return menu_text(it->title, simple(it).texts, v); }
// The preference and `cur` are set together, so what is stored and what the item holds stay the
// same.
int simple_set(menu_item_t* it, uint32_t v) {
  user_pref.set8(simple(it).off, static_cast<uint8_t>(v));
  it->cur = v;
  return 0;
}

// For items with no stored choice of their own: the actions start at entry 0, and the rest are
// edited in another application or only show a text.
int zero_init(menu_item_t*) { return 0; }
// For items with a choice count of 0, which have nothing to pick from a list; `cur` stays as it
// is.
int no_set(menu_item_t*, uint32_t) { return 0; }
// The value texts follow the title in the string table, so title + 1 is the first one. The value
// is ignored.
uint32_t first_text(menu_item_t* it, uint32_t) { return it->title + 1; }

// ---- the action items ----

uint32_t action_str(menu_item_t* it, uint32_t v, uint32_t n, bool active) {
  // Without the list the row shows the bare title, since an action has no current value to report.
  if (!active) return it->title;
  return menu_text(it->title, n, v);
}
// Goes by the started flag of the list application, not by msel_state.active as listed_str does.
// The table slot is tested first because it may be empty.
uint32_t protect_str(menu_item_t* it, uint32_t v) {
  return action_str(it, v, 3, app_table[APP_MSEL] && (app_table[APP_MSEL]->gflags & APP_STARTED));
}
uint32_t movie_edit_str(menu_item_t* it, uint32_t v) {
  return action_str(it, v, 4, app_table[APP_MSEL] && (app_table[APP_MSEL]->gflags & APP_STARTED));
}
// Play options, Delete file, Copy file and File lock: by the list pop-up's active flag.
uint32_t listed_str(menu_item_t* it, uint32_t v, uint32_t n) {
  printk(msel_active() ? "protect_file_get" : "protect_file_get_on");
  return action_str(it, v, n, msel_active());
}
uint32_t play_options_str(menu_item_t* it, uint32_t v) { return listed_str(it, v, 4); }
uint32_t delete_str(menu_item_t* it, uint32_t v) { return listed_str(it, v, 2); }
uint32_t copy_str(menu_item_t* it, uint32_t v) { return listed_str(it, v, 2); }
// The application id is only logged; the text depends on the pop-up's active flag alone.
uint32_t lock_str(menu_item_t* it, uint32_t v) {
  printk("curapp-id = %d", app_cur_id);
  return listed_str(it, v, 2);
}

// Choices 0, 1 and 2 become m_action 4, 5 and 6. movie_edit_set puts its choices 0 to 3 in the
// same field, so the two ranges must not overlap. Another value leaves m_action as it was.
int protect_set(menu_item_t* it, uint32_t v) {
  if (v == 0) thumb_status.m_action = 4;
  // The selection application the list pop-up opens next protects the folder's files.
  if (v == 1 || v == 2) thumb_status.m_action = static_cast<int8_t>(v == 1 ? 5 : 6);
  it->cur = v;
  return 0;
}

// Only records the choice, unshifted, in m_action; no file is touched here.
int movie_edit_set(menu_item_t* it, uint32_t v) {
  thumb_status.m_action = static_cast<int8_t>(v);
  it->cur = v;
  return 0;
}

// Keeps the low byte of each unit, so ASCII names come through unchanged while U+0416 would become
// 0x16. `room` must be at least 1, because the NUL is written in any case.
void to_8bit(const char16_t* in, char* out, size_t room) {
  size_t k = 0;
  for (; in[k] && k + 1 < room; ++k) out[k] = static_cast<char>(in[k] & 0xFF);
  out[k] = 0;
}

// The switch to the browser comes first, then the tab that was open is started again from
// thumb_status. The result is that of the tab start.
int back_to_browser() {
  app_switch_to(static_cast<int>(sys_status.browse_app));
  return thumb_tab_start(thumb_status.thumb_tab);
}

// Choice 0 means no and leaves without switching. Otherwise control goes back to the browser
// whether or not a file was deleted; 1 is returned only for a locked file.
int delete_set(menu_item_t* it, uint32_t v) {
  if (v == 0) return 0;
  // The DMF root follows the browser's tab: 0 for photos, 2 for movies, 3 for the remaining tabs.
  const uint32_t root = thumb_status.thumb_tab == THUMB_TAB_PHOTO   ? 0
                        : thumb_status.thumb_tab == THUMB_TAB_MOVIE ? 2
                                                                    : 3;
  // With an empty root there is no current file to ask for, so the deletion is skipped and only
  // the return to the browser remains.
  if (AMP_dmf_get_total_fnum(root) > 0) {
    char16_t name[64] = {};
    AMP_dmf_get_cur_file(root, name, 64);
    uint32_t mode = 0;
    AMP_dmf_get_file_mode(root, name, &mode);
    // Bit 0 of the mode is the lock, and it has to be read before the delete call.
    if (mode & 1) {
      // A locked file stays.
      back_to_browser();
      return 1;
    }
    AMP_dmf_del_file(root, name);
    char path[64];
    // The 8-bit copy serves the log and the path of the side file. It can be made after the
    // deletion because `name` is a local buffer.
    to_8bit(name, path, sizeof path);
    printk("==========>>>>>>>>>>>> fdelete file:%s \n", path);
    user_pref.set8(0xB2, 0);
    char info[64];
    // The movie's sensor and GPS log goes with it; a missing one is no fault.
    if ((path[0] == 'D' || path[0] == 'd') && app_info_path_of(path, info)) pf_remove(info);
  }
  // Entry 0 is the choice that deletes nothing, so the item does not stay on the confirming one.
  it->cur = 0;
  back_to_browser();
  return 0;
}

// This choice lives in menu_status and is not written to the preferences.
int memory_init(menu_item_t*) { return menu_status.memory_sel; }
int memory_set(menu_item_t* it, uint32_t v) {
  printk("memory_set");
  // Picking the storage already in use sends no message and leaves the card state and the root
  // alone.
  if (v != menu_status.memory_sel) {
    menu_status.memory_sel = static_cast<uint8_t>(v);
    // The same byte delete_set clears after removing a file.
    user_pref.set8(0xB2, 0);
    if (v == 0) {
      printk("memory_set-----sel==0");
      hmi_snd_msg(MSG_SLOT3_IN);
      sys_status.card_act = ACT_CARD_SD;
      // Choice 0 works on drive D: with the SD card state, choice 1 on A: with the NAND state. The
      // root and card_act have to change as a pair.
      AMP_set_root(u"D:");
    } else if (v == 1) {
      printk("memory_set-----sel==1");
      hmi_snd_msg(MSG_SLOT3_OUT);
      sys_status.card_act = ACT_CARD_NAND;
      AMP_set_root(u"A:");
    }
  }
  menu_status.memory_sel = static_cast<uint8_t>(v);
  it->cur = v;
  return 0;
}

// No copying happens here: the choice is left in copy_request and the browser takes over. Choice 0
// is stored too, so it clears an earlier request.
int copy_set(menu_item_t* it, uint32_t v) {
  thumb_status.copy_request = static_cast<uint8_t>(v);
  it->cur = 0;
  app_switch_to(static_cast<int>(sys_status.browse_app));
  return 0;
}

int lock_set(menu_item_t* it, uint32_t v) {
  user_pref.set8(0xB5, static_cast<uint8_t>(v));
  it->cur = 0;
  char16_t name[64] = {};
  // By the time the file is looked up, 0xB5 is 0 for either choice: v = 1 wrote 1 above and is
  // reset here, v = 0 wrote 0 already.
  if (v != 0) user_pref.set8(0xB5, 0);
  // Root 2 is the one delete_set uses for the movie tab. A current file whose media type is not 1
  // keeps its protection state.
  AMP_dmf_get_cur_file(2, name, 64);
  if (AMP_get_media_type(name) == 1) {
    app_set_file_protect(2, name, v != 0 ? 1 : 0);
    printk(v != 0 ? "protect_file_set" : "protect_file_set_no");
  }
  char n8[64];
  to_8bit(name, n8, sizeof n8);
  printk("fn = %s", n8);
  user_pref.set8(0xB5, 0);
  return 0;
}

// ---- setup ----

int file_number_init(menu_item_t*) { return pref(PREF_KEEP_FILE_IDS); }
uint32_t file_number_str(menu_item_t* it, uint32_t v) { return menu_text(it->title, 2, v); }
// The choice is kept twice, in the preference and as a flag in the DCF configuration. The
// preference and `cur` are written first, so -1 means only that the DMF part failed.
int file_number_set(menu_item_t* it, uint32_t v) {
  if (v <= 1) user_pref.set8(PREF_KEEP_FILE_IDS, static_cast<uint8_t>(v));
  it->cur = v;
  // The whole configuration record goes through the value argument; the DMF id is not used.
  DCF_CONFIG cfg{};
  const int32_t g = AMP_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  if (g < 0) {
    printk("Fail to MW_DMF_GET_CONFIG (%d)\n", g);
    return -1;
  }
  // Only the KEEP_DIR bit changes. The record was read just before so that its other flags and
  // fields go back as they were.
  cfg.flags = v == 1 ? (cfg.flags | DCF_FL_KEEP_DIR) : (cfg.flags & ~DCF_FL_KEEP_DIR);
  const int32_t s = AMP_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  if (s < 0) {
    printk("Fail to MW_DMF_SET_CONFIG (%d)\n", s);
    return -1;
  }
  // The current ids are saved only for choice 1, and only after the new configuration was
  // accepted.
  if (v == 1) app_pref_keep_cur_ids();
  return 0;
}

// Drawing this row can also set the clock. A year outside 2008 to 2037, such as 1970, is replaced
// by 1 January 2014, 00:00, and written back, so the next call finds a valid date. The seconds
// stay as read.
uint32_t time_str(menu_item_t*, uint32_t) {
  time_tm t{};
  time_get(&t);
  if (t.tm_year < 2008 || t.tm_year > 2037) {
    printk("reset max time\n");
    t.tm_year = 2014;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 0;
    t.tm_min = 0;
    time_set(&t);
  }
  // tm_mon counts from 0, so January goes out as 1; tm_year is used as the full year, as the range
  // test above shows.
  app_gui_date_dmy_str(t.tm_mday, t.tm_mon + 1, t.tm_year, t.tm_hour, t.tm_min);
  return DATE_TIME;
}
// Only remembers the value; the clock itself is set by the time editor, not through this item.
int cur_only(menu_item_t* it, uint32_t v) {
  it->cur = v;
  return 0;
}

int stamp_init(menu_item_t*) { return pref(PREF_STAMP); }
uint32_t stamp_str(menu_item_t* it, uint32_t v) { return menu_text(it->title, 4, v); }
int stamp_set(menu_item_t* it, uint32_t v) {
  user_pref.set8(PREF_STAMP, static_cast<uint8_t>(v));
  it->cur = v;
  // Switching the stamp off also resets the stamp state, after the preference already says 0.
  if (v == 0) app_stamp_reset();
  return 0;
}

int poweroff_init(menu_item_t*) { return pref(PREF_AUTO_POWEROFF); }
uint32_t poweroff_str(menu_item_t* it, uint32_t v) { return menu_text(it->title, 3, v); }
int poweroff_set(menu_item_t* it, uint32_t v) {
  user_pref.set8(PREF_AUTO_POWEROFF, static_cast<uint8_t>(v));
  it->cur = v;
  // The hold flag is the inverse of the choice: 1 while automatic power-off is choice 0, and 0 for
  // choices 1 and 2.
  user_pref.set16(PREF_AUTO_POWEROFF_HOLD, v == 0 ? 1 : 0);
  return 0;
}

int flash_init(menu_item_t*) { return pref(0x8B); }
uint32_t flash_str(menu_item_t* it, uint32_t v) { return menu_text(it->title, 3, v); }
// The picked value is not used: both light bytes and `cur` go to 0. They are written before
// app_flashlight_set, which takes no argument.
int flash_set(menu_item_t* it, uint32_t) {
  user_pref.set8(PREF_LIGHT, 0);
  user_pref.set8(0x8B, 0);
  it->cur = 0;
  app_flashlight_set();
  return 0;
}

int mic_init(menu_item_t*) {
  printk("mic_option_init");
  return pref(PREF_MIC);
}
uint32_t mic_str(menu_item_t* it, uint32_t v) {
  printk("curapp->id = %d", app_cur_id);
  // menu_setup_set raises mic_mode before it opens the list, and then `v` is the entry to name.
  // Otherwise the row shows the stored setting whatever `v` is.
  if (!msel_state.mic_mode) {
    printk("curapp->id != APP_MSEL");
    v = pref(PREF_MIC);
  }
  printk("mic_option_get_no = %d", v);
  return menu_text(it->title, 2, v);
}
// PREF_MIC and PREF_MIC_COPY must stay equal, so they are written together, before the microphone
// is switched.
int mic_set(menu_item_t* it, uint32_t v) {
  user_pref.set8(PREF_MIC, static_cast<uint8_t>(v));
  user_pref.set8(PREF_MIC_COPY, static_cast<uint8_t>(v));
  app_mic_onoff(static_cast<int>(v));
  it->cur = v;
  return 0;
}

// The preference holds a language code, 0 or 5, while the list counts 0 and 1; code 5 becomes
// index 1 here.
int language_init(menu_item_t*) {
  printk("language_init-----handling\n");
  return pref(PREF_LANGUAGE) == 5 ? 1 : 0;
}
uint32_t language_str(menu_item_t* it, uint32_t v) {
  printk("language_get-----handling\n");
  printk("sys_status.pref->language = %d", pref(PREF_LANGUAGE));
  printk("no = %d", v);
  // language_set leaves the code 5 in `cur`, while language_init gives the index 1, so both have
  // to lead to the Russian text.
  if (v == 5) v = 1;
  if (v == 0) {
    printk("language_get-----handling STR_LANGUAGE_ENG\n");
    return it->title + 1;
  }
  if (v == 1) {
    printk("language_get-----handling STR_LANGUAGE_RUS\n");
    return RUSSIAN;
  }
  // 0 stands for no text: the value is neither of the two languages.
  return 0;
}
// Turns the index back into the code: 1 becomes 5, the rest 0. The preference is written too,
// because menu_russian and menu_load_text read it for the texts built later.
int language_set(menu_item_t* it, uint32_t v) {
  const uint8_t b = v == 1 ? 5 : 0;
  user_pref.set8(PREF_LANGUAGE, b);
  it->cur = b;
  printk("language_set-----handling\n");
  AMP_gobj_set_language(b);
  return 0;
}

// Plate number at 0xA6, speed limit at 0xB8 (8-bit texts the keyboards wrote).
constexpr uint16_t PLATE_TEXT = 0xA6, PLATE_LEN = 12, SPEED_TEXT = 0xB8, SPEED_LEN = 5;

// A first byte other than 0 means a plate is stored. The filled and the empty row use separate
// string ids, and the text is loaded before its id is returned.
uint32_t plate_str(menu_item_t*, uint32_t) {
  printk("20130227:menu_setup_plate_get_tab_str");
  char16_t text[48] = {};
  if (pref(PLATE_TEXT)) {
    printk("plate_get_one");
    const bool ru = menu_russian();
    printk(ru ? "plate_get_RUSS" : "plate_get_english");
    append(text, std::size(text), ru ? u"Номер" : u"Plate set");
    append(text, std::size(text), ":");
    append_pref_text(text, std::size(text), PLATE_TEXT, PLATE_LEN, 11);
    menu_load_text(PLATE, text);
    return PLATE;
  }
  printk("plate_get_two");
  menu_load_text(PLATE_EMPTY, u"Plate set:");
  return PLATE_EMPTY;
}

uint32_t time_zone_str(menu_item_t*, uint32_t) {
  // The byte is signed: 0xFD reads as -3.
  const auto z = static_cast<int8_t>(pref(PREF_TIME_ZONE));
  char digits[8];
  // %d prints only a minus, so the plus is added for zones above 0: 3 gives "+3", 0 gives "0", -3
  // gives "-3". The longest result, "-128", fits the buffer.
  std::snprintf(digits, sizeof digits, z > 0 ? "+%d" : "%d", z);
  char16_t text[40] = {};
  append(text, std::size(text), menu_russian() ? u"Часовой пояс: " : u"Time Zone: ");
  append(text, std::size(text), digits);
  menu_load_text(TIME_ZONE, text);
  return TIME_ZONE;
}

uint32_t over_speed_str(menu_item_t*, uint32_t) {
  char16_t text[40] = {};
  append(text, std::size(text), menu_russian() ? u"Превышение" : u"Over speed");
  append(text, std::size(text), ": ");
  // At most three characters of the five-byte field are shown; when the field is empty the row
  // ends after the colon.
  append_pref_text(text, std::size(text), SPEED_TEXT, SPEED_LEN, 3);
  menu_load_text(OVER_SPEED, text);
  return OVER_SPEED;
}

// Works on two strings: the caption is loaded under title_id, while the id returned is that of the
// on or off text taken from it->title.
uint32_t on_off_str(menu_item_t* it, uint32_t v, uint32_t title_id, const char16_t* en,
                    const char16_t* ru) {
  menu_load_text(title_id, menu_russian() ? ru : en);
  return menu_text(it->title, 2, v);
}
uint32_t coords_str(menu_item_t* it, uint32_t v) {
  return on_off_str(it, v, COORD_TITLE, u"Coordinates stamp", u"Штамп координат");
}
uint32_t speed_str(menu_item_t* it, uint32_t v) {
  return on_off_str(it, v, SPEED_TITLE, u"Speed stamp", u"Штамп скорости");
}

// Built anew at each call, so the caption follows a change of language.
uint32_t version_str(menu_item_t*, uint32_t) {
  char16_t text[48] = {};
  append(text, std::size(text), menu_russian() ? u"версия:" : u"version:");
  append(text, std::size(text), FIRMWARE_VERSION);
  menu_load_text(VERSION, text);
  return VERSION;
}

// The first of three consecutive icon ids; item() turns 0x9D into 0x9D, 0x9E and 0x9F.
constexpr uint32_t ICON = 0x9D;
// Fills menu_item_t by position, so the list must follow the order of its fields. `n` is the
// number of choices and belongs with the count in the item's text callback: stamp has 4 in both.
constexpr menu_item_t item(uint32_t id, uint32_t title, uint32_t n, int (*init)(menu_item_t*),
                           uint32_t (*str)(menu_item_t*, uint32_t),
                           int (*set)(menu_item_t*, uint32_t), uint32_t icon = ICON) {
  return {id, {icon, icon + 1, icon + 2}, title, 0, n, 0, 0, 0, init, str, set,
          menu_item_step_one};
}

}  // namespace

namespace menu_items {
// Ids are unique only within a tab, and menu_editor_of and the tabs' set functions test them as
// plain numbers. Changing an id here means changing it there as well.
menu_item_t protect = item(0, S_FPROT, 3, zero_init, protect_str, protect_set);
menu_item_t play_options = item(1, S_PLAYOPT, 4, simple_init, play_options_str, simple_set);
menu_item_t slide_show = item(2, S_SLIDE, 2, simple_init, simple_str, simple_set);
menu_item_t movie_edit = item(3, S_RME, 4, zero_init, movie_edit_str, movie_edit_set);
menu_item_t del = item(6, S_DELETE, 2, zero_init, delete_str, delete_set);
menu_item_t memory = item(7, S_MEMORY, 2, memory_init, simple_str, memory_set);
menu_item_t copy = item(8, S_COPY, 2, zero_init, copy_str, copy_set);
menu_item_t lock = item(9, S_LOCK, 2, zero_init, lock_str, lock_set);
menu_item_t file_number =
    item(1, S_FILENUM, 2, file_number_init, file_number_str, file_number_set, 0x125);
// A count of 0 marks a row without a list of choices.
menu_item_t time_setup = item(2, S_TIME, 0, zero_init, time_str, cur_only);
menu_item_t format = item(4, S_FORMAT, 0, zero_init, first_text, no_set);
menu_item_t defaults = item(5, S_DEFAULT, 0, zero_init, first_text, no_set);
menu_item_t stamp = item(7, S_STAMP, 4, stamp_init, stamp_str, stamp_set);
menu_item_t poweroff = item(8, S_POWEROFF, 3, poweroff_init, poweroff_str, poweroff_set);
menu_item_t flash = item(9, S_FLASH, 3, flash_init, flash_str, flash_set, 0x72);
menu_item_t volume = item(10, S_VOLUME, 0, zero_init, first_text, no_set);
menu_item_t mic = item(11, S_MIC, 2, mic_init, mic_str, mic_set, 0xDB);
menu_item_t language = item(12, S_LANG, 2, language_init, language_str, language_set);
menu_item_t gsensor = item(13, S_GSENSOR, 0, zero_init, first_text, no_set);
menu_item_t screen_save = item(14, S_SCREEN, 5, simple_init, simple_str, simple_set);
menu_item_t plate = item(15, S_PLATE, 0, zero_init, plate_str, no_set);
menu_item_t time_zone = item(18, S_TZONE, 0, zero_init, time_zone_str, no_set);
menu_item_t coords = item(19, S_COORD, 2, simple_init, coords_str, simple_set);
menu_item_t speed = item(20, S_SPEED, 2, simple_init, speed_str, simple_set);
menu_item_t over_speed = item(21, S_OVERSPEED, 0, zero_init, over_speed_str, no_set);
menu_item_t version = item(22, S_VERSION, 0, zero_init, version_str, no_set);
}  // namespace menu_items

// Any code but 0 counts as Russian; language_set stores 0 or 5.
bool menu_russian() { return user_pref.u8(PREF_LANGUAGE) != 0; }

// The text is set for the stored language only, so after a change of language it has to be loaded
// again. The text callbacks do that at each call.
void menu_load_text(uint32_t id, const char16_t* text) {
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), id, text);
}
