// The shared widgets. Every text goes through a run-time string of the string table and is
// assigned to its object; the strings' ids and the objects' ids are the layouts' and the string
// table's own, so that the texts and the places belong to the resources.
#include "vireo/app_widgets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "appfw/gobj.h"
#include "drv_time.h"
#include "image/img_dzoom.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_edit.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace {

constexpr uint32_t OBJ_STATUS = 0x39;
constexpr uint32_t OBJ_BOX_TEXT = 1, OBJ_BOX = 2;
constexpr uint32_t STR_BLANK = 0x11;

// Message id -> string id; id 1 shows nothing and ids beyond the table the blank. 14 is the
// format advice ("Format card?").
constexpr uint16_t STATUS_STRINGS[] = {0x11, 0,    0x16, 0x167, 0x168, 0x166, 0x16B, 0x1A,
                                       0x19, 0x1B, 0xA8, 0x18,  0x169, 0x16A, 0x5};
// Ties the table's 15 entries to the highest id, 14: changing one without the other stops the
// build.
static_assert(std::size(STATUS_STRINGS) == GUI_STATUS_FORMAT_ADVICE + 1);

// Preferences the widgets read.
constexpr uint16_t P_ENC_MODE = 0x13, P_QUALITY = 0x14, P_RC = 0x15, P_LIGHT = 0x5D,
                   P_DATETIME = 0x5E;

// The OSD mode's layers: shown (bit set) or hidden.
constexpr uint8_t OSD_LAYERS[3] = {0x7F, 0x2B, 0x29};

// Kept between calls. bar_full and the zoom_* sizes are read from the layout once, guarded by
// bar_taken and zoom_taken, and later draws scale from these full sizes rather than from an
// already scaled one.
struct {
  gui_status_state_t status{0, 0, 1};
  char card_text[16];
  uint16_t bar_full[2][2];  // progress bar's fill: full width and height per layout
  bool bar_taken;
  int32_t icon_ticks;
  int32_t file_secs;  // the file page's movie duration
  // The zoom bar's track (origin, length) and highlight width per layout, from the layout.
  uint16_t zoom_x[3], zoom_y[3], zoom_len[3], zoom_hl[3];
  bool zoom_taken;
  int32_t zoom_ticks;
} w;

// Sets the run-time string for the language in use, cut to 95 characters so that the widened copy
// and its terminator fit u. No object is assigned here; put does that.
void text(uint32_t string, const char* s) {
  char16_t u[96];
  char b[96];
  std::snprintf(b, sizeof b, "%s", s);
  gui_str_to_ustr(u, b);
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), string, u);
}
// A run-time string's text on an object.
int put(uint32_t string, uint32_t obj, const char* s) {
  text(string, s);
  return AMP_gobj_set_str(obj, string);
}

void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}
// False when there is no current app, so callers need no null check.
bool cur_flag(uint32_t f) {
  const APP_DESC* a = app_cur();
  return a && (a->gflags & f);
}

// Writes the last two decimal digits and no terminator: 7 gives "07", 123 gives "23".
void two_digits(char* out, uint32_t v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// The current file's path as bytes (the label counts the folder number back from the '.').
int dmf_cur_file(uint32_t vrtype, char* out, uint32_t size) {
  char16_t path[128];
  if (AMP_dmf_get_cur_file(vrtype, path, 128) < 0) return -1;
  uint32_t n = 0;
  // Keeps the low byte of each character and stops one short of size to leave room for the
  // terminator. An empty path counts as a failure.
  for (; n + 1 < size && n < 128 && path[n]; ++n) out[n] = static_cast<char>(path[n] & 0xFF);
  out[n] = 0;
  return n ? 0 : -1;
}
// Default for label sources that have not been set: its failure makes app_get_cur_play_file blank
// the labels.
int none(char*, uint32_t) { return -1; }
// Fails if either query fails and then leaves both outputs untouched. The total is the low 16 bits
// of the first info word.
int dzoom_steps(int32_t* total, int32_t* cur) {
  uint32_t info[2];
  img_dzoom_report r{};
  if (img_get_dzoom_info(info) < 0 || img_get_dzoom_status(&r) < 0) return -1;
  *total = static_cast<int32_t>(info[0] & 0xFFFF);
  *cur = r.step;
  return 0;
}
int prefix_zero() { return 0; }

}  // namespace

// These tables can be replaced at run time. Their entries are called without a null check, so a
// replacement has to fill each of them.
gui_label_hooks_t gui_label_hooks = {dmf_cur_file, none, none, none, none, prefix_zero};
gui_label_status_t gui_label_status;
gui_file_hooks_t gui_file_hooks = {AMP_dmf_get_cur_file, AMP_get_media_info, AMP_dmf_get_file_size};
gui_player_hooks_t gui_player_hooks = {app_player_picture_rect};
gui_dzoom_hooks_t gui_dzoom_hooks = {dzoom_steps};
gui_bar_flags_t gui_bar_flags;

// Widens byte by byte and returns the length without the terminator; dst needs strlen(src) + 1
// units. The cast through uint8_t keeps a byte such as 0xE9 at 0x00E9, where a signed char would
// turn into 0xFFE9.
int gui_str_to_ustr(char16_t* dst, const char* src) {
  int n = 0;
  for (; src[n]; ++n) dst[n] = static_cast<char16_t>(static_cast<uint8_t>(src[n]));
  dst[n] = 0;
  return n;
}

// ---- status messages ----

uint32_t gui_status_msg_string(int id) {
  if (id < 0 || id >= static_cast<int>(std::size(STATUS_STRINGS))) return STR_BLANK;
  return STATUS_STRINGS[id];
}

// Id 1 returns before anything changes, so a message already on screen goes on blinking. Another
// id replaces that message and restarts the blink count.
int gui_status_msg_show(int id, int blink) {
  printk("--- gui_status_msg_show  msg id = %d  blink_mode=%d--- ", id, blink);
  if (id == 1) return 0;
  w.status.id = id;
  AMP_gobj_set_str(OBJ_STATUS, gui_status_msg_string(id));
  // Dropping an old registration calls gui_status_blink_tick with APP_TIMER_REMOVED, which zeroes
  // the count and hides the object. This has to come before the show below, or the new message
  // would start hidden.
  app_timer_unregister(TIMER_2HZ, gui_status_blink_tick);
  AMP_gobj_show(OBJ_STATUS);
  w.status.shown = 1;
  app_timer_register(TIMER_2HZ, gui_status_blink_tick);
  return AMP_gobj_update();
}

// Odd ticks hide the message and beep, even ticks show it. Undisturbed, a message gets eight beeps
// and ends on tick 16.
void gui_status_blink_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    w.status.blinks = 0;
    AMP_gobj_hide(OBJ_STATUS);
    AMP_gobj_update();
    return;
  }
  ++w.status.blinks;
  // The count goes on while this flag is set, but drawing and beeping stop. If it has reached 16
  // by then, the message ends on the first tick after the flag clears.
  if (cur_flag(0x40)) return;
  if (w.status.blinks % 2 == 0) {
    AMP_gobj_show(OBJ_STATUS);
  } else {
    AMP_gobj_hide(OBJ_STATUS);
    beep(4);
  }
  if (w.status.blinks >= 16 && w.status.shown) {
    AMP_gobj_hide(OBJ_STATUS);
    w.status.shown = 0;
    w.status.id = 1;
    // Calls back into this function with APP_TIMER_REMOVED, which zeroes the count for the next
    // message.
    app_timer_unregister(TIMER_2HZ, gui_status_blink_tick);
  }
  AMP_gobj_update();
}

int gui_status_msg_hide() {
  printk(" ?????  gui_status_msg_hide      ??????");
  app_timer_unregister(TIMER_2HZ, gui_status_blink_tick);
  w.status.shown = 0;
  w.status.id = 1;
  // Needed besides the unregister: when no blink is registered, the callback is not called and
  // would not hide the object.
  AMP_gobj_hide(OBJ_STATUS);
  return AMP_gobj_update();
}

const gui_status_state_t& gui_status_state() { return w.status; }

// ---- message box ----

const char* gui_card_state_msg_show() {
  // Hidden first because an empty text below draws no new box, and an old one would otherwise stay
  // up.
  AMP_gobj_hide(OBJ_BOX);
  AMP_gobj_hide(OBJ_BOX_TEXT);
  const int act = sys_status.card_act, state = sys_status.card_state;
  // The internal drive is where the recorder falls back to without a card: usable, it still
  // leaves the user without one.
  const char* t = act == 0 || (act == ACT_CARD_NAND && state > 0) ? "No Card"
                  : act == -1 && state == -2                      ? "Invalid Card"
                  : state == 0                                    ? "Not Formated"
                  : state == -3                                   ? "Invalid Format"
                                                                  : "";
  // The copy lives in w, so the returned pointer stays valid, but its text changes with the next
  // call.
  std::snprintf(w.card_text, sizeof w.card_text, "%s", t);
  if (*t) gui_msg_box_show(t);
  else AMP_gobj_update();
  return w.card_text;
}

int gui_msg_box_show(const char* t) {
  put(0, OBJ_BOX_TEXT, t);
  AMP_gobj_show(OBJ_BOX);
  AMP_gobj_show(OBJ_BOX_TEXT);
  return AMP_gobj_update();
}

int gui_msg_box_hide() {
  AMP_gobj_hide(OBJ_BOX);
  AMP_gobj_hide(OBJ_BOX_TEXT);
  return AMP_gobj_update();
}

// ---- times ----

void gui_time_text(char* out, uint32_t s) {
  // Hours wrap at 100: 3661 gives "01:01:01" and 360000 gives "00:00:00". out needs 9 bytes.
  two_digits(out, s / 3600 % 100);
  out[2] = ':';
  two_digits(out + 3, s % 3600 / 60);
  out[5] = ':';
  two_digits(out + 6, s % 60);
  out[8] = 0;
}

int gui_rec_time_draw(int32_t seconds) {
  char t[12];
  // Clamped before the cast, since a negative count would become a huge unsigned one.
  gui_time_text(t, static_cast<uint32_t>(std::max(seconds, 0)));
  return put(1, 3, t);
}

int gui_play_time_draw(int32_t seconds) {
  char t[12];
  gui_time_text(t, static_cast<uint32_t>(std::max(seconds, 0)));
  std::strcat(t, "/");
  return put(2, 6, t);
}

// Zero or less counts as not known and shows "unknown"; 75 shows "00:01:15".
int gui_media_info_draw(int32_t seconds) {
  char t[12] = "unknown";
  if (seconds > 0) gui_time_text(t, static_cast<uint32_t>(seconds));
  return put(3, 7, t);
}

int app_gui_show_obj3(int on) { return on ? AMP_gobj_show(3) : AMP_gobj_hide(3); }
int app_gui_show_obj6(int on) { return on ? AMP_gobj_show(6) : AMP_gobj_hide(6); }
int app_gui_show_obj7(int on) { return on ? AMP_gobj_show(7) : AMP_gobj_hide(7); }

// ---- date and time ----

int app_gui_datetime_format(char* date, char* time_text, int sec, int min, int hour, int day,
                            int month, int year) {
  const char* suffix = hour >= 12 && hour <= 23 ? "PM" : "AM";
  // Twelve-hour clock: hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 01 PM.
  const int shown = hour > 12 ? hour - 12 : hour == 0 ? 12 : hour;
  std::snprintf(time_text, 16, "%02d:%02d%s", shown % 100, min % 100, suffix);
  std::snprintf(date, 16, "%04d/%02d/%02d", year % 10000, month % 100, day % 100);
  // This one moment returns -1 although both texts are filled in. app_gui_datetime_str still draws
  // them and passes the result on to its caller.
  const bool reset = year == 2007 && month == 1 && day == 1 && hour == 0 && min == 0 && sec == 0;
  return reset ? -1 : 0;
}

int app_gui_datetime_str(int sec, int min, int hour, int day, int month, int year) {
  char date[16], t[16];
  const int rc = app_gui_datetime_format(date, t, sec, min, hour, day, month, year);
  gui_datetime_set(date, t);
  return rc;
}

int gui_datetime_set(const char* date, const char* time_text) {
  put(5, 10, date);
  put(6, 11, time_text);
  // For 0 to 3, bit 0 of the preference shows the date and bit 1 the time. Another value leaves
  // the visibility as it was, though the texts are already updated.
  switch (user_pref.u8(P_DATETIME)) {
    case 0: AMP_gobj_hide(10), AMP_gobj_hide(11); break;
    case 1: AMP_gobj_show(10), AMP_gobj_hide(11); break;
    case 2: AMP_gobj_hide(10), AMP_gobj_show(11); break;
    case 3: AMP_gobj_show(10), AMP_gobj_show(11); break;
    default: break;
  }
  return AMP_gobj_update();
}

void gui_datetime_draw(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  time_tm t{};
  time_get(&t);
  // A year outside 2008 to 2037 is replaced by midnight on 1 January 2014, which is also written
  // to the clock. tm_year holds the full year but tm_mon counts from 0, hence the + 1 in the call
  // below.
  if (t.tm_year < 2008 || t.tm_year > 2037) {
    t = time_tm{0, 0, 0, 1, 0, 2014, 0, 0, 0};
    time_set(&t);
    printk("reset max time\n");
  }
  app_gui_datetime_str(t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_year);
}

// ---- bit rate ----

void app_gui_bitrate_text(char* out, uint32_t rate) {
  static constexpr const char* PRESETS[5] = {"Quality: S.Fine", "Quality: Fine", "Quality: Normal",
                                             "Quality: Manual control", "Quality: Auto"};
  // In mode 0 a preset name is given in place of the rate, and a preference past the five presets
  // gives an empty text. Otherwise rate counts tenths of a Mbps: 85 with rc 3 gives "VBR  8.5
  // Mbps". out needs 32 bytes.
  if (user_pref.u8(P_ENC_MODE) == 0) {
    const uint8_t q = user_pref.u8(P_QUALITY);
    std::snprintf(out, 32, "%s", q < 5 ? PRESETS[q] : "");
    return;
  }
  const uint8_t rc = user_pref.u8(P_RC);
  const char* kind = rc == 2 ? "PCBR" : rc == 3 ? "VBR" : "CBR";
  std::snprintf(out, 32, "%s %2d.%d Mbps", kind, static_cast<int>(rate / 10 % 100),
                static_cast<int>(rate % 10));
}

int app_gui_bitrate_str(uint32_t rate) {
  // The presets have their own strings from 0x90 on, so mode 0 only switches the object's string
  // id; a formatted rate needs the run-time string 0x96.
  if (user_pref.u8(P_ENC_MODE) == 0) return AMP_gobj_set_str(0x35, 0x90 + user_pref.u8(P_QUALITY));
  char t[32];
  app_gui_bitrate_text(t, rate);
  return put(0x96, 0x35, t);
}

// ---- file labels ----

gui_label_kind gui_label_kind_of(int app, uint32_t browse_app, uint8_t label_mode,
                                 uint16_t play_source) {
  // The app is looked at before the play source. The modes differ for app 34 and sources 3 to 5,
  // which give A here and D in mode 1, and for browse app 38, which counts only here.
  if (label_mode == 0) {
    if (app == 47 || app == 34 || browse_app == 38) return GUI_LABEL_A;
    if (app == 33) return GUI_LABEL_B;
    switch (play_source) {
      case 0: return GUI_LABEL_C;
      case 1: return GUI_LABEL_B;
      case 2: case 3: case 4: case 5: return GUI_LABEL_A;
      default: return GUI_LABEL_NONE;
    }
  }
  if (label_mode == 1) {
    if (app == 47) return GUI_LABEL_A;
    if (app == 33) return GUI_LABEL_B;
    if (app == 34) return GUI_LABEL_D;
    switch (play_source) {
      case 0: return GUI_LABEL_C;
      case 1: return GUI_LABEL_B;
      case 2: return GUI_LABEL_A;
      case 3: case 4: case 5: return GUI_LABEL_D;
      default: return GUI_LABEL_NONE;
    }
  }
  return GUI_LABEL_NONE;
}

// Cuts a short label out of the name and returns its length. A name without a '.' gives an empty
// label. The longest result is B's 9 characters, so out needs 10 bytes.
int gui_file_label(char* out, const char* name, int prefix_mode, gui_label_kind kind) {
  const char* dot = std::strchr(name, '.');
  out[0] = 0;
  if (!dot) return 0;
  const auto at = static_cast<size_t>(dot - name);
  const size_t len = std::strlen(name);
  // Characters [from, from + n) of the name, cut to what the name holds.
  size_t o = 0;
  const auto take = [&](ptrdiff_t from, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const ptrdiff_t p = from + static_cast<ptrdiff_t>(i);
      if (p >= 0 && static_cast<size_t>(p) < len) out[o++] = name[p];
    }
  };
  const auto before_dot = [&](size_t n) {
    n = std::min(n, at);
    take(static_cast<ptrdiff_t>(at - n), n);
  };
  switch (kind) {
    case GUI_LABEL_A: {
      // The folder number's distance from the '.' depends on prefix_mode. With 17,
      // "C:\DCIM\100MEDIA\ABCD0001.MP4" has its '.' at 25, so characters 8 to 10 give "100" and
      // the label becomes "100-0001". A name too short for the distance gets only the part before
      // the '.'.
      const size_t dist = prefix_mode == 2 ? 18 : prefix_mode == 3 || prefix_mode == 4 ? 22 : 17;
      if (at >= dist) {
        take(static_cast<ptrdiff_t>(at - dist), 3);
        out[o++] = '-';
      }
      before_dot(4);
      break;
    }
    // Counts from the start of the name, not back from the '.', so with a short name it can run
    // into the extension.
    case GUI_LABEL_B: take(9, 9); break;
    case GUI_LABEL_C: before_dot(4); break;
    case GUI_LABEL_D: before_dot(5); break;
    default: break;
  }
  out[o] = 0;
  return static_cast<int>(o);
}

// Asks the hook that fits the app and play source for the name, then cuts the label and the number
// from it. Sources 2, 3, 5 and unknown ones fall through to the current file.
int app_get_cur_play_file(uint32_t vrtype) {
  char name[65] = {};
  const uint32_t size = sizeof name;
  const int app = app_cur_id;
  const uint16_t src = gui_label_status.play_source;
  int rc;
  if (app == 47) rc = gui_label_hooks.cur_file(vrtype, name, size);
  else if (app == 33) rc = gui_label_hooks.thumb_audio_file(name, size);
  else if (app == 34 || sys_status.browse_app == 38) rc = gui_label_hooks.cur_file(vrtype, name, size);
  else if (src == 0) rc = gui_label_hooks.playlist_name(name, size);
  else if (src == 1) rc = gui_label_hooks.audio_file(name, size);
  else if (src == 4) rc = gui_label_hooks.playlist_mark(name, size);
  else rc = gui_label_hooks.cur_file(vrtype, name, size);
  // Ends the name even if a hook filled the whole buffer, since the searches below rely on a
  // terminator.
  name[size - 1] = 0;
  if (rc < 0 || !std::strchr(name, '.')) {
    for (uint32_t o : {0x3Bu, 0x52u, 0x58u}) AMP_gobj_set_str(o, STR_BLANK);
    return -1;
  }
  const gui_label_kind kind =
      gui_label_kind_of(app, sys_status.browse_app, gui_label_status.label_mode, src);
  char label[32];
  gui_file_label(label, name, gui_label_hooks.prefix_mode(), kind);
  // Set once: the three objects below share string 0x12.
  text(0x12, label);
  for (uint32_t o : {0x3Bu, 0x52u, 0x58u}) AMP_gobj_set_str(o, 0x12);
  // The number: characters 4 to 8 of the label, as many as it has.
  char number[8] = {};
  const size_t n = std::strlen(label);
  // For "100-0001" this gives "0001"; a label of four characters or fewer leaves the number empty.
  if (n > 4) std::snprintf(number, sizeof number, "%.5s", label + 4);
  put(0x3EC, 0x57, number);
  return 0;
}

// ---- counters and small texts ----

int gui_delete_progress_draw(int done, int total, uint32_t obj) {
  char t[40];
  std::snprintf(t, sizeof t, "Deleting %d of %d", done, total);
  return put(0x162, obj, t);
}

int app_gui_show_fraction(int value, int total, uint32_t obj) {
  char t[16];
  // The remainders keep each number to four digits so that the pair fits t: 10005 shows as 5.
  std::snprintf(t, sizeof t, "%d/%d", value % 10000, total % 10000);
  return put(0x14, obj, t);
}

// Only prepares the text and returns its string id, 0x12D to 0x12F, for the caller to put on an
// object. Separate slots let three numbers be on screen together.
int gui_num_str_set(int number, int slot) {
  if (slot < 0 || slot > 2) return -1;
  char t[16];
  std::snprintf(t, sizeof t, "%3d", number);
  text(0x12D + static_cast<uint32_t>(slot), t);
  return 0x12D + slot;
}

int gui_dzoom_ratio_draw(uint32_t tenths) {
  char t[16];
  // The ratio comes in tenths: 25 gives "x2.5".
  std::snprintf(t, sizeof t, "x%u.%u", tenths / 10 % 1000, tenths % 10);
  put(0x15, 0x38, t);
  AMP_gobj_show(0x38);
  return AMP_gobj_update();
}

int app_gui_date_dmy_str(int day, int month, int year, int hour, int min) {
  char t[32];
  std::snprintf(t, sizeof t, "%d.%d.%4d %02d:%02d", day % 100, month % 100, year % 10000,
                hour % 100, min % 100);
  text(0x51, t);
  return 0;
}

// Each part has its own string, 0x52 + part, so setting one leaves the others' texts alone. Part 0
// has no leading zero and the rest have two digits: 5 gives "5" or "05".
int app_gui_date_part(int part, int value, uint32_t obj) {
  if (part < 0 || part > 4) return -1;
  char t[8];
  std::snprintf(t, sizeof t, part == 0 ? "%d" : "%02d", value % 10000);
  return put(0x52 + static_cast<uint32_t>(part), obj, t);
}

// out needs 8 bytes, and the remainders below keep the numbers within that: 125 as tenths gives
// "12.5". An unknown setting gives an empty text and -1.
int gui_enc_setting_str(int setting, int value, char* out) {
  switch (setting) {
    case GUI_ENC_YES_NO: std::snprintf(out, 8, "%s", value ? "Yes" : "No"); break;
    case GUI_ENC_GOP: std::snprintf(out, 8, "%s", value ? "ADV" : "SIM"); break;
    case GUI_ENC_MODE: std::snprintf(out, 8, "%s", value ? "QLTY" : "MANU"); break;
    case GUI_ENC_RC: std::snprintf(out, 8, "%s", value == 3 ? "VBR" : value == 2 ? "PCBR" : "CBR"); break;
    case GUI_ENC_NUM: std::snprintf(out, 8, "%3d", value % 1000); break;
    case GUI_ENC_TENTHS: std::snprintf(out, 8, "%d.%d", value / 10 % 1000, value % 10); break;
    default: out[0] = 0; return -1;
  }
  return 0;
}

// ---- OSD modes ----

int app_osd_mode_cycle() {
  // Goes 0, 1, 2 and back to 0. A stored value above 2 also returns to 0, which keeps the index
  // into OSD_LAYERS in range.
  sys_status.osd_mode = static_cast<uint8_t>(sys_status.osd_mode >= 2 ? 0 : sys_status.osd_mode + 1);
  const uint8_t on = OSD_LAYERS[sys_status.osd_mode];
  // Bit l stands for layer l: 0x7F shows layers 0 to 6, 0x2B shows 0, 1, 3 and 5, and 0x29 shows
  // 0, 3 and 5.
  for (uint32_t l = 0; l <= 6; ++l) {
    if (on >> l & 1) AMP_gobj_show_layer(l);
    else AMP_gobj_hide_layer(l);
  }
  AMP_gobj_update();
  return sys_status.osd_mode;
}

// ---- bars ----

int gui_process_bar_draw(int, int percent, int show) {
  printk("gui_process_bar_draw--len: %d", percent);
  constexpr uint32_t FRAME[4] = {0x1A0, 0x19F, 0x1A1, 0x1A2}, FILL = 0x1A3;
  // Taken on the first call, before this function has resized the fill. A null layout counts as
  // size 0.
  if (!w.bar_taken) {
    for (uint32_t l = 0; l < 2; ++l) {
      const GOBJ_LAYOUT lay = gobj_builtin_layout(l);
      w.bar_full[l][0] = lay ? lay[FILL]->w : 0;
      w.bar_full[l][1] = lay ? lay[FILL]->h : 0;
    }
    w.bar_taken = true;
  }
  if (!show) {
    printk("playback_rect hide 3");
    for (uint32_t o : FRAME) AMP_gobj_hide(o);
    AMP_gobj_hide(FILL);
    return AMP_gobj_update();
  }
  const int p = std::clamp(percent, 0, 100);
  uint16_t ws[3], hs[3];
  // Width and height both scale, rounded down: 50 percent of 200 by 40 is 100 by 20, and 1 percent
  // of a height of 40 is 0.
  for (uint32_t l = 0; l < 2; ++l) {
    ws[l] = static_cast<uint16_t>(p * w.bar_full[l][0] / 100);
    hs[l] = static_cast<uint16_t>(p * w.bar_full[l][1] / 100);
  }
  ws[2] = ws[0];
  hs[2] = hs[0];
  // Comes after the hide branch, so the bar can be hidden whatever this flag says; only showing
  // depends on it.
  if (!gui_bar_flags.bar_on) return 0;
  printk("playback_rect show1");
  for (uint32_t o : FRAME) AMP_gobj_show(o);
  AMP_gobj_set_size(FILL, ws, hs);
  // A height rounded down to 0 hides the fill while the frame stays up.
  if (hs[0] != 0 && gui_bar_flags.fill_on) {
    printk("playback_rect show2");
    AMP_gobj_show(FILL);
  } else {
    printk("playback_rect hide 2");
    AMP_gobj_hide(FILL);
  }
  return AMP_gobj_update();
}

int gui_volume_bar_show() {
  AMP_gobj_show(0x6D);
  AMP_gobj_show(0x6E);
  return AMP_gobj_update();
}

int gui_volume_fill_draw(int value, int max) {
  // Full widths and fixed heights per layout. 50 of 100 gives widths of 250, 125 and 444; a max of
  // 0 gives an empty fill instead of a division by zero.
  constexpr int FULL[3] = {500, 250, 888};
  constexpr uint16_t H[3] = {20, 10, 36};
  uint16_t ws[3];
  for (int l = 0; l < 3; ++l)
    ws[l] = static_cast<uint16_t>(max == 0 ? 0 : std::clamp(value * FULL[l] / max, 0, FULL[l]));
  AMP_gobj_set_size(0x6C, ws, H);
  return gui_volume_fill_show();
}

int gui_volume_fill_show() {
  AMP_gobj_show(0x6B);
  AMP_gobj_show(0x6C);
  return AMP_gobj_update();
}

int app_pbar_set_knob_pos(int position, int total) {
  constexpr int LEN[3] = {246, 123, 437}, ORIGIN[3] = {174, 27, 96}, KNOB[3] = {20, 10, 36};
  constexpr uint16_t Y[3] = {400, 200, 800};
  uint16_t xs[3];
  for (int l = 0; l < 3; ++l) {
    // Halfway in layout 0 is 174 + 123 = 297. The end would be 420, but the clamp stops at 400, so
    // that the 20 wide knob stays inside the track. Without a total the knob rests at the origin.
    const int x = total > 0 ? ORIGIN[l] + position * LEN[l] / total : ORIGIN[l];
    xs[l] = static_cast<uint16_t>(std::clamp(x, ORIGIN[l], ORIGIN[l] + LEN[l] - KNOB[l]));
  }
  // Only moves the knob; showing it and calling AMP_gobj_update are left to the caller.
  return AMP_gobj_set_pos(0x6E, xs, Y);
}

// ---- icons ----

int gui_play_speed_bitmap(int direction, int state, uint32_t speed) {
  // State 1 has one bitmap whatever the direction or speed, and state 2 looks only at the
  // direction, so both are settled before the speed is read.
  if (state == 1) return 0xF1;
  if (state == 2) return direction == 1 ? 0x106 : 0x107;
  if (state != 0 || (direction != 1 && direction != 2)) return -1;
  const bool fast = speed >= 0x100;
  // speed is in 1/256 of normal: 0x400 is step 4 fast and 0x40 is step 4 slow, giving 0xEE and
  // 0xFD forward. Zero is caught before the division and matches no step.
  const uint32_t step = speed == 0 ? 0 : speed == 0x100 ? 1 : fast ? speed / 256 : 256 / speed;
  static constexpr uint32_t STEPS[7] = {1, 2, 4, 8, 16, 32, 64};
  // Columns: forward fast, forward slow, backward fast, backward slow.
  static constexpr uint16_t BMP[7][4] = {
      {0xF2, 0xF2, 0xF3, 0xF3},    {0xEC, 0xFB, 0x101, 0xF5}, {0xEE, 0xFD, 0x103, 0xF7},
      {0xF0, 0xFF, 0x105, 0xF9},   {0xEB, 0xFA, 0x100, 0xF4}, {0xED, 0xFC, 0x102, 0xF6},
      {0xEF, 0xFE, 0x104, 0xF8}};
  // The step has to match a row exactly: 0x300 gives 3 and so -1, while 0x180 is cut to 1 and
  // shows the normal-speed icon.
  for (uint32_t i = 0; i < 7; ++i)
    if (STEPS[i] == step) return BMP[i][(direction == 2 ? 2 : 0) + (fast ? 0 : 1)];
  return -1;
}

int gui_play_speed_icon_draw(int direction, int state, uint32_t speed) {
  const int b = gui_play_speed_bitmap(direction, state, speed);
  // With no bitmap for this combination the icon is left as it was.
  if (b < 0) return 0;
  AMP_gobj_set_bmp(0x36, static_cast<uint32_t>(b));
  AMP_gobj_show(0x36);
  return AMP_gobj_update();
}

int gui_light_icon_set() {
  static constexpr uint16_t BMP[3] = {0x80, 0x7F, 0x7E};
  const uint8_t l = user_pref.u8(P_LIGHT);
  AMP_gobj_set_bmp(24, l < 3 ? BMP[l] : 0x9D);
  AMP_gobj_show(24);
  return AMP_gobj_update();
}

void gui_rec_icon_blink_handler(int32_t reason) {
  // The unregister calls below re-enter this handler with APP_TIMER_REMOVED; returning here keeps
  // that nested call from drawing.
  if (reason == APP_TIMER_REMOVED) return;
  // In apps 22 and 25 the icon is shown, and the timer goes on only while the preference is 0. In
  // another app the icon is hidden and the handler drops itself.
  if (app_cur_id == 22 || app_cur_id == 25) {
    AMP_gobj_show(24);
    if (user_pref.u8(P_LIGHT) != 0) app_timer_unregister(TIMER_4HZ, gui_rec_icon_blink_handler);
  } else {
    AMP_gobj_hide(24);
    app_timer_unregister(TIMER_4HZ, gui_rec_icon_blink_handler);
  }
  AMP_gobj_update();
}

// ---- the player's widgets ----

int app_hook_nop_a() { return 0; }
int app_hook_nop_b() { return 0; }
int app_hook_nop_c() { return 0; }
int app_hook_nop_d() { return 0; }

namespace {

// Characters [from, from + n) of a text of at most `room` bytes, as far as the text goes.
size_t take_text(char* out, const char* text, size_t room, size_t from, size_t n) {
  // The field may fill its room without a terminator, so strnlen bounds the read. A text shorter
  // than from gives an empty result.
  const size_t len = strnlen(text, room);
  size_t o = 0;
  for (size_t i = from; i < from + n && i < len; ++i) out[o++] = text[i];
  out[o] = 0;
  return o;
}

// Both layouts' values, the third output's like the panel's.
template <typename F>
void per_layout(uint16_t (&v)[3], F f) {
  for (uint32_t l = 0; l < 2; ++l) v[l] = f(l);
  v[2] = v[0];
}

// An object's heights in the layouts.
void heights(uint32_t obj, uint16_t (&hs)[3]) {
  per_layout(hs, [&](uint32_t l) {
    const GOBJ_LAYOUT lay = gobj_builtin_layout(l);
    return lay ? lay[obj]->h : uint16_t{0};
  });
}

}  // namespace

// The info words are read as bytes at fixed offsets: type 2 holds one date and time text at 24,
// type 1 a date at 64 and a time at 88. Another type leaves out empty. out needs 12 bytes.
void app_gui_file_date_text(const uint32_t* info, char* out) {
  const auto* b = reinterpret_cast<const char*>(info);
  out[0] = 0;
  if (info[0] == 2) {
    // "YYYY:MM:DD hh:mm:ss" gives "MM.DD hh:mm".
    if (take_text(out, b + 24, 36, 5, 11) > 2 && out[2] == ':') out[2] = '.';
  } else if (info[0] == 1 && info[25] + info[26] < 32) {
    // From "2014-03-05" this takes "03-05", and the dot replaces the separator to give "03.05".
    // The first five characters of "12:34:56" follow, for "03.05 12:34".
    size_t n = take_text(out, b + 64, 24, 5, 5);
    if (n > 2) out[2] = '.';
    out[n++] = ' ';
    take_text(out + n, b + 88, 12, 0, 5);
  }
}

// Seconds of the last type 1 file that app_gui_filesize_str drew; files of another type do not
// change it.
int32_t gui_file_duration() { return w.file_secs; }

int app_gui_filesize_str(uint32_t vrtype) {
  char16_t path[128] = {};
  uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
  // The second hook needs the path from the first, and || skips it when there is none.
  if (gui_file_hooks.cur_file(vrtype, path, 128) < 0 || gui_file_hooks.media_info(path, info) < 0) {
    printk(">>>>>Get media info failed!");
    AMP_gobj_hide(0x54);
    AMP_gobj_update();
    return -1;
  }
  char t[24];
  app_gui_file_date_text(info, t);
  put(0x3EA, 0x54, t);
  AMP_gobj_show(0x54);
  uint32_t size = 0;
  if (gui_file_hooks.file_size(vrtype, path, &size) < 0) size = 0;
  // Whole units of 1,048,576 bytes, rounded down: 1,500,000 bytes shows 1MB and 1,000,000 shows
  // 0MB. A failed size query also shows 0MB.
  std::snprintf(t, sizeof t, "%dMB", static_cast<int>(size >> 20));
  put(0x3EB, 0x55, t);
  AMP_gobj_show(0x55);
  if (info[0] == 1) {
    w.file_secs = static_cast<int32_t>(info[4] / 1000);
    // Sets string 3 for object 7. Object 0x56 is then pointed at the same string, so the duration
    // is formatted once for both.
    gui_media_info_draw(w.file_secs);
    AMP_gobj_set_str(0x56, 3);
    AMP_gobj_show(0x56);
  } else {
    AMP_gobj_hide(0x56);
  }
  AMP_gobj_update();
  return 0;
}

// The edit bar's origin, width and line per layout (the third output's like the panel's).
namespace {
constexpr uint16_t EDIT_X[3] = {180, 67, 180}, EDIT_W[3] = {600, 225, 600},
                   EDIT_Y[3] = {420, 210, 420};
constexpr uint32_t EDIT_KNOB = 0x148, EDIT_RANGE = 0x149, EDIT_IN = 0x14A, EDIT_OUT = 0x14B;
}  // namespace

uint16_t gui_edit_bar_x(uint32_t layout, uint32_t p, uint32_t t) {
  if (layout > 2) return 0;
  // Without a length there is nothing to divide by, so the position is the bar's left end.
  if (t == 0) return EDIT_X[layout];
  p = std::min(p, t);
  // Adding half of the divisor rounds to the nearest pixel. In layout 1, p = 3 of t = 4 is 168.75,
  // so (1350 + 4) / 8 gives 169 and x is 236. The product is taken in 64 bits because p times the
  // width can pass 32.
  const uint64_t scaled = (uint64_t{p} * EDIT_W[layout] * 2 + t) / (2 * uint64_t{t});
  return static_cast<uint16_t>(EDIT_X[layout] + scaled);
}

int gui_edit_knob_draw(uint32_t p, uint32_t t) {
  uint16_t xs[3];
  per_layout(xs, [&](uint32_t l) { return gui_edit_bar_x(l, p, t); });
  AMP_gobj_set_pos(EDIT_KNOB, xs, EDIT_Y);
  AMP_gobj_show(EDIT_KNOB);
  return AMP_gobj_update();
}

int gui_edit_mark_draw(int out_mark, uint32_t p, uint32_t t) {
  const uint32_t o = out_mark ? EDIT_OUT : EDIT_IN;
  uint16_t xs[3];
  per_layout(xs, [&](uint32_t l) { return gui_edit_bar_x(l, p, t); });
  AMP_gobj_set_bmp(o, 0xE5);
  AMP_gobj_set_pos(o, xs, EDIT_Y);
  AMP_gobj_show(o);
  return AMP_gobj_update();
}

int gui_edit_range_draw(uint32_t in, uint32_t out, uint32_t t) {
  // The two marks may come in either order.
  if (out < in) std::swap(in, out);
  uint16_t xs[3], ws[3];
  per_layout(xs, [&](uint32_t l) { return gui_edit_bar_x(l, in, t); });
  // The width is the difference of the two rounded ends, so the range meets the marks drawn by
  // gui_edit_mark_draw. The minimum of 1 keeps an empty range visible.
  per_layout(ws, [&](uint32_t l) {
    return static_cast<uint16_t>(std::max(1, gui_edit_bar_x(l, out, t) - gui_edit_bar_x(l, in, t)));
  });
  AMP_gobj_set_color(EDIT_RANGE, 10, 10);
  AMP_gobj_set_pos(EDIT_RANGE, xs, EDIT_Y);
  uint16_t hs[3];
  // Only the width changes, but AMP_gobj_set_size takes both, so the layout's own height is passed
  // along.
  heights(EDIT_RANGE, hs);
  AMP_gobj_set_size(EDIT_RANGE, ws, hs);
  AMP_gobj_show(EDIT_RANGE);
  return AMP_gobj_update();
}

int gui_edit_bar_hide() {
  for (uint32_t o : {EDIT_KNOB, EDIT_RANGE, EDIT_IN, EDIT_OUT}) AMP_gobj_hide(o);
  return AMP_gobj_update();
}

int gui_audio_meter_draw(int n, const uint8_t* levels) {
  // Per layout: the first bar's x, the base line, a bar's width and pitch, the full height.
  constexpr uint16_t X[3] = {860, 322, 860}, BASE[3] = {460, 230, 460}, BW[3] = {8, 3, 8},
                     PITCH[3] = {10, 4, 10}, FULL[3] = {120, 60, 120};
  n = std::clamp(n, 0, GUI_METER_BARS);
  for (int i = 0; i < GUI_METER_BARS; ++i) {
    const uint32_t o = 0x27 + static_cast<uint32_t>(i);
    // Bars past n, and the whole row when levels is null, count as 0 and are hidden. A level above
    // 100 counts as 100, which keeps the bar within its full height.
    const uint32_t level = i < n && levels ? std::min<uint32_t>(levels[i], 100) : 0;
    if (level == 0) {
      AMP_gobj_hide(o);
      continue;
    }
    uint16_t xs[3], ys[3], ws[3], hs[3];
    for (uint32_t l = 0; l < 3; ++l) {
      // A bar stands on the base line and grows upward: level 50 in layout 0 is 60 high with its
      // top at 400. Level 1 would round down to 0 in layout 1, hence the minimum of 1.
      hs[l] = static_cast<uint16_t>(std::max<uint32_t>(1, level * FULL[l] / 100));
      xs[l] = static_cast<uint16_t>(X[l] + static_cast<uint32_t>(i) * PITCH[l]);
      ys[l] = static_cast<uint16_t>(BASE[l] - hs[l]);
      ws[l] = BW[l];
    }
    AMP_gobj_set_pos(o, xs, ys);
    AMP_gobj_set_size(o, ws, hs);
    AMP_gobj_show(o);
  }
  return AMP_gobj_update();
}

int app_gui_show_objs_136_137(int on) {
  uint16_t r[4];
  // The hook is asked only when switching on. If it fails, both objects are hidden, since r would
  // hold no rectangle to place them by.
  if (!on || gui_player_hooks.picture_rect(r) < 0) {
    AMP_gobj_hide(0x89);
    AMP_gobj_hide(0x88);
    return AMP_gobj_update();
  }
  // One rectangle is used for the three outputs, unlike the bars, which have a place per layout.
  const uint16_t xs[3] = {r[0], r[0], r[0]}, ys[3] = {r[1], r[1], r[1]};
  const uint16_t ws[3] = {r[2], r[2], r[2]}, hs[3] = {r[3], r[3], r[3]};
  for (uint32_t o : {0x89u, 0x88u}) {
    AMP_gobj_set_pos_disp(o, xs, ys);
    AMP_gobj_set_size_disp(o, ws, hs);
  }
  AMP_gobj_set_color(0x89, 36, 60);
  AMP_gobj_set_color(0x88, 11, 60);
  AMP_gobj_show(0x89);
  AMP_gobj_show(0x88);
  return AMP_gobj_update();
}

int gui_dzoom_bar_draw() {
  constexpr uint32_t TRACK = 0xEC, HL = 0xF0;
  // Read once, before this function has moved or resized the highlight, so later positions start
  // from the layout's own track.
  if (!w.zoom_taken) {
    for (uint32_t l = 0; l < 2; ++l) {
      const GOBJ_LAYOUT lay = gobj_builtin_layout(l);
      w.zoom_x[l] = lay ? lay[TRACK]->x : 0;
      w.zoom_y[l] = lay ? lay[TRACK]->y : 0;
      w.zoom_len[l] = lay ? lay[TRACK]->w : 0;
      w.zoom_hl[l] = lay ? lay[HL]->w : 0;
    }
    w.zoom_x[2] = w.zoom_x[0], w.zoom_y[2] = w.zoom_y[0];
    w.zoom_len[2] = w.zoom_len[0], w.zoom_hl[2] = w.zoom_hl[0];
    w.zoom_taken = true;
  }
  int32_t total = 0, cur = 0;
  // A failed query draws the highlight at the left end of the track.
  if (gui_dzoom_hooks.steps(&total, &cur) < 0) total = cur = 0;
  // The track runs backwards: cur equal to total gives the left end and cur at 0 the right. The
  // clamp keeps a cur outside that span from leaving the track.
  int32_t value = total - cur;
  if (total != 0 && cur <= 0) value = total;
  value = std::clamp(value, 0, std::max(total, 0));
  uint16_t xs[3], ws[3];
  for (uint32_t l = 0; l < 3; ++l) {
    // The highlight is at least 51 wide. With a track at 100, 400 long, total 10 and cur 4, value
    // is 6 and x is 340; at value 10, x would be 500 and is pulled back to 449.
    ws[l] = std::max<uint16_t>(w.zoom_hl[l], 51);
    const int32_t len = w.zoom_len[l];
    int32_t x = w.zoom_x[l] + (total > 0 ? len * value / total : 0);
    // Pulled back so that the highlight ends inside the bar.
    x = std::max<int32_t>(w.zoom_x[l], std::min(x, w.zoom_x[l] + len - ws[l]));
    xs[l] = static_cast<uint16_t>(x);
  }
  printk("@@cur/total = %d / %d, hl_w[0]=%d,hl_w[1] = %d,hl_w[2] = %d, bar_pos_y[0]=%d,bar_w[0] = %d",
         static_cast<int>(cur), static_cast<int>(total), w.zoom_hl[0], w.zoom_hl[1], w.zoom_hl[2],
         w.zoom_y[0], w.zoom_len[0]);
  for (uint32_t o : {0xEDu, 0xECu, 0xEEu, 0xEFu}) AMP_gobj_show(o);
  uint16_t hs[3];
  heights(HL, hs);
  AMP_gobj_set_size(HL, ws, hs);
  AMP_gobj_set_pos(HL, xs, w.zoom_y);
  printk("AMP_gobj_show(GUI_DZOOM_RECT_HL);");
  AMP_gobj_show(HL);
  return AMP_gobj_update();
}

// Hides the bar on the 20th tick. Drawing the bar again does not restart the count, and neither
// does registering while already registered; the count returns to 0 only through
// APP_TIMER_REMOVED, so a restart takes an unregister and a new register.
void gui_dzoom_bar_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    w.zoom_ticks = 0;
    return;
  }
  if (++w.zoom_ticks < 20) return;
  for (uint32_t o : {0xEDu, 0xEEu, 0xECu, 0xEFu, 0xF0u}) AMP_gobj_hide(o);
  AMP_gobj_update();
  // Calls this function again with APP_TIMER_REMOVED, which zeroes the count for the next time the
  // bar is up.
  app_timer_unregister(TIMER_4HZ, gui_dzoom_bar_tick);
}
