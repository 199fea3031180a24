// The setup menu's editors of one item: the value list of the list pop-up, the time setting, the
// encoder settings, the day exposure, the LCD adjustment and the bar. Each takes the item from
// the menu's current tab and goes back to the menu through its record's switch operation.
#include <algorithm>
#include <array>
#include <cstring>

#include "appfw/gobj.h"
#include "apps/app_enc.h"
#include "apps/app_msel.h"
#include "apps/thumb.h"
#include "drv_time.h"
#include "mpopup_util.h"
#include "printk.h"
#include "vdev.h"
#include "vireo/amp_rec.h"
#include "vireo/app_setting.h"
#include "vireo/app_widgets.h"

using namespace mpopup;

// The LCD editor copies its working values into live_lcd when it starts and after each step,
// before SET stores them.
menu_live_t menu_live;

// May return null: for a tab cursor past the item slots, or for a slot that holds no item.
menu_item_t* menu_cur_item() {
  menu_tab_t* t = menu_tabs[menu_tab_cur % MENU_TABS];
  return t->cur < MENU_TAB_ITEMS ? t->items[t->cur] : nullptr;
}

const char* menu_ev_text(int index) {
  static constexpr const char* EV[13] = {"-2.0 EV", "-1.7 EV", "-1.3 EV", "-1.0 EV", "-0.7 EV",
                                         "-0.3 EV", " 0.0 EV", "+0.3 EV", "+0.7 EV", "+1.0 EV",
                                         "+1.3 EV", "+1.7 EV", "+2.0 EV"};
  // Index 6 is 0.0 EV. An index outside the table shows the nearest end, so -3 reads "-2.0 EV" and
  // 20 reads "+2.0 EV".
  return EV[std::clamp(index, 0, 12)];
}

// Takes the month as 1..12, not the 0-based tm_mon. February has 29 days in 2000 and 2024 but 28
// in 2100.
int mtime_days_of_month(int year, int month) {
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  if (month == 2)
    return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
  return 31;
}

namespace {

constexpr uint32_t ROW_HL_BG = 0x24, ROW_BG = 0xFF;
// Objects shared by the row editors: header, frame, rows, labels, values.
constexpr uint32_t O_HDR_BMP = 0x114, O_HDR_TITLE = 0x115, O_FRAME = 0x116, O_FRAME_END = 0x121,
                   O_ROW_BG = 0x11D, O_LABEL = 0x122, O_VALUE = 0x131;

void row_colours(uint32_t bg, uint32_t label, uint32_t value, bool hl) {
  AMP_gobj_set_color(bg, hl ? ROW_HL_BG : ROW_BG, hl ? ROW_HL_BG : ROW_BG);
  AMP_gobj_set_color(label, hl ? 0x24 : 0x16, hl ? 0x2F : 0x1F);
  // Object id 0 means the row has no separate value, as in the value list, where the row's single
  // text is passed as the label.
  if (value) AMP_gobj_set_color(value, hl ? 0x24 : 0x16, hl ? 0x2F : 0x1F);
}

// The header of an editor with rows: the item's icon and title, the frame.
void header(const menu_item_t* it, const char* title) {
  AMP_gobj_set_bmp(O_HDR_BMP, it ? it->bmp[1] : 0);
  put(O_HDR_TITLE, STR_TITLE, title);
  for (uint32_t o = O_FRAME; o <= O_FRAME_END; ++o) AMP_gobj_show(o);
  AMP_gobj_set_bmp(0x119, 0x97);
  AMP_gobj_show(O_HDR_BMP);
  AMP_gobj_show(O_HDR_TITLE);
}
void label(uint32_t r, const char* s) {
  put(O_LABEL + r, STR_LABEL + r, s);
  AMP_gobj_show(O_ROW_BG + r);
  AMP_gobj_show(O_LABEL + r);
}
void value(uint32_t r, const char* s) {
  put(O_VALUE + r, STR_VALUE + r, s);
  AMP_gobj_show(O_VALUE + r);
}
void numval(uint32_t r, int v) {
  // Twelve bytes hold even the longest 32-bit number, a sign and ten digits, with its terminator.
  char t[12];
  std::snprintf(t, sizeof t, "%3d", v);
  value(r, t);
}

// ---- the list pop-up's value list ----

constexpr uint32_t L_HDR_BMP = 0xBA, L_TITLE = 0xBB, L_FRAME = 0xBC, L_FRAME_END = 0xC2,
                   L_ROW_BG = 0xC3, L_ROW_TEXT = 0xC8;
constexpr uint32_t MSEL_EDIT = 0x200;

// first is the value shown in the top row, row the highlighted row (0..4) and saved the value to
// restore on KEY_DEL. While the list is open, first + row equals the item's cur; each move below
// has to keep that true, or the highlight would mark a different value from the one SET stores.
struct {
  menu_tab_t* tab;
  menu_item_t* item;
  uint32_t first, saved, row;
} ml;

uint32_t ml_num() { return ml.item ? ml.item->count : 0; }
uint32_t ml_shown() { return std::min<uint32_t>(ml_num(), 5); }

void ml_paint(uint32_t row, bool hl) { row_colours(L_ROW_BG + row, L_ROW_TEXT + row, 0, hl); }
void ml_texts(uint32_t from) {
  // The caller picks from so that from + ml_shown() does not pass the item's count. An item
  // without choice_string gets string id 0 in its rows.
  for (uint32_t i = 0; i < ml_shown(); ++i) {
    const uint32_t v = from + i;
    const uint32_t s = ml.item->choice_string ? ml.item->choice_string(ml.item, v) : 0;
    AMP_gobj_set_str(L_ROW_TEXT + i, s);
    AMP_gobj_show(L_ROW_BG + i);
    AMP_gobj_show(L_ROW_TEXT + i);
  }
}

int ml_start() {
  APP_DESC& a = rec(APP_MSEL);
  ml.tab = menu_tabs[menu_tab_cur % MENU_TABS];
  ml.item = menu_cur_item();
  // With nothing to list, APP_READY stays as it was and nothing is drawn; ml_on_key then answers
  // KEY_DEL only.
  if (!ml.item || ml.item->count == 0) return 0;
  AMP_gobj_set_bmp(L_HDR_BMP, ml.item->bmp[1]);
  AMP_gobj_set_str(L_TITLE, ml.item->title);
  for (uint32_t o = L_FRAME; o <= L_FRAME_END; ++o) AMP_gobj_show(o);
  AMP_gobj_set_bmp(0xC1, 0x97);
  AMP_gobj_show(L_HDR_BMP);
  AMP_gobj_show(L_TITLE);
  // Cursor, window and saved value are set up only while the record is not ready. A repeated start
  // would otherwise take an already moved cur as the saved value, and KEY_DEL would no longer undo
  // the edit.
  if (!(a.gflags & APP_READY)) {
    // Saved before the range correction below, so KEY_DEL puts back exactly the value found here.
    ml.saved = ml.item->cur;
    if (ml.item->cur >= ml.item->count) ml.item->cur = 0;
    if (ml.item->cur < 5) {
      ml.first = 0;
      ml.row = ml.item->cur;
    } else {
      // Beyond the fifth value the window ends on the current one: cur 7 gives first 3 and row 4,
      // showing values 3 to 7.
      ml.first = ml.item->cur - 4;
      ml.row = 4;
    }
    for (uint32_t r = 0; r < 5; ++r) ml_paint(r, false);
    ml_paint(ml.row, true);
    ml_texts(ml.first);
    a.gflags |= APP_READY;
    AMP_gobj_hide_layer(0);
  }
  return AMP_gobj_update();
}

void ml_move_hl(uint32_t to) {
  ml_paint(ml.row, false);
  ml.row = to;
  ml_paint(ml.row, true);
}

// R: the previous value, wrapping to the last.
void ml_prev() {
  menu_item_t& it = *ml.item;
  const uint32_t num = it.count;
  // From the first value the window jumps to the list's end: with 8 values cur becomes 7, first 3
  // and row 4. With 3 values cur and row become 2, and the texts stay since they all fit.
  if (it.cur == 0) {
    it.cur = num - 1;
    ml_move_hl(std::min<uint32_t>(num - 1, 4));
    ml.first = num > 4 ? it.cur - 4 : 0;
    if (num > 4) ml_texts(ml.first);
    return;
  }
  --it.cur;
  // On the top row the window scrolls and the highlight stays; on any other row only the highlight
  // moves, so the texts need no redraw.
  if (ml.row == 0) {
    ml.first = it.cur;
    ml_texts(ml.first);
  } else {
    ml_move_hl(ml.row - 1);
  }
}

// L: the next value, wrapping to the first.
void ml_next() {
  menu_item_t& it = *ml.item;
  const uint32_t num = it.count;
  if (it.cur + 1 < num) {
    ++it.cur;
    // On the bottom row the window slides down by one: cur going from 4 to 5 makes first 1, with
    // the highlight still on row 4.
    if (ml.row == 4) {
      ml.first = it.cur - 4;
      ml_texts(ml.first);
    } else {
      ml_move_hl(ml.row + 1);
    }
    return;
  }
  it.cur = 0;
  ml_move_hl(0);
  ml.first = 0;
  if (num > 4) ml_texts(0);
}

int ml_set() {
  APP_DESC& a = rec(APP_MSEL);
  menu_item_t& it = *ml.item;
  // The item takes the value before the parent is told, so whatever the parent does on the message
  // comes after the change.
  if (it.set) it.set(&it, it.cur);
  const uint32_t slot = ml.tab ? ml.tab->cur : 0;
  // The message carries the tab in bits 8 and up and the slot below them: tab 2, slot 3 sends
  // 0xF0030203.
  to_parent(APP_MSEL, 0xF0030000 + (static_cast<uint32_t>(menu_tab_cur) << 8) + slot, 0, 0);
  // The flag serves one confirmation: it is cleared before the switch to application 35 or 36,
  // which replaces the normal return to the menu.
  if (a.app_flags & MSEL_EDIT) {
    a.app_flags &= ~MSEL_EDIT;
    printk("sys_status.m_action = %d", thumb_status.m_action);
    return go(thumb_status.m_action == 4 ? 35 : 36);
  }
  printk("msel_set_button_three");
  return (a.gflags & APP_READY) ? back(APP_MSEL) : 0;
}

int ml_on_key(uint32_t msg) {
  // This test must come first: the moves and ml_set dereference ml.item, and ml_prev would compute
  // count - 1 on an empty list.
  if (!ml.item || ml.item->count == 0) return msg == KEY_DEL ? back(APP_MSEL) : -1;
  switch (msg) {
    case KEY_R: ml_prev(); break;
    case KEY_L: ml_next(); break;
    case KEY_DEL:
      // The moves change the item's cur in place, so cancelling has to write the old value back.
      ml.item->cur = ml.saved;
      return back(APP_MSEL);
    case KEY_SET: return ml_set();
    default: return -1;
  }
  return AMP_gobj_update();
}

void ml_stop() {
  // While APP_READY is still set, first and row are kept, because the next ml_start will then not
  // compute them again.
  if (!(rec(APP_MSEL).gflags & APP_READY)) {
    ml.first = 0;
    ml_paint(ml.row, false);
  }
}

// ---- the time-setting pop-up ----

constexpr uint32_t T_VALUE = 0x10F;
constexpr const char* T_LABELS[5] = {"Year", "Month", "Day", "Hour", "Minute"};

struct {
  int32_t f[5];  // year, month 1..12, day, hour, minute
  uint32_t row;
} mt;

void mt_draw(uint32_t r) {
  app_gui_date_part(static_cast<int>(r), mt.f[r], T_VALUE + r);
  row_colours(O_ROW_BG + r, O_LABEL + r, T_VALUE + r, r == mt.row);
  AMP_gobj_show(T_VALUE + r);
}

int mt_start() {
  APP_DESC& a = rec(APP_MTIME);
  a.gflags |= 0x2 | APP_STARTED;
  time_tm tm{};
  time_get(&tm);
  // Has to run before the clamp below: a clock at 1970 opens the editor at 2014, whereas the clamp
  // alone would give 2008.
  if (tm.tm_year < 2008) tm.tm_year = 2014;
  mt.f[0] = tm.tm_year;
  // tm_mon counts from 0 and the editor from 1; KEY_SET subtracts the one again. tm_year holds the
  // full year here, not the C library's offset from 1900.
  mt.f[1] = tm.tm_mon + 1;
  mt.f[2] = tm.tm_mday;
  mt.f[3] = tm.tm_hour;
  mt.f[4] = tm.tm_min;
  // A clock beyond the editor's years comes back inside them.
  mt.f[0] = std::clamp(mt.f[0], 2008, 2037);
  // Set before the rows are drawn, as mt_draw compares each row with it to choose the highlight
  // colours.
  mt.row = 0;
  header(menu_cur_item(), "Time Setup");
  for (uint32_t r = 0; r < 5; ++r) {
    label(r, T_LABELS[r]);
    mt_draw(r);
  }
  a.gflags |= APP_READY;
  return AMP_gobj_update();
}

// Overshoot is not carried over: anything above hi becomes lo, so wrap(14, 1, 12) is 1 and not 2.
int wrap(int v, int lo, int hi) { return v < lo ? hi : v > hi ? lo : v; }

void mt_change(int dir) {
  static constexpr int LO[5] = {2008, 1, 1, 0, 0};
  // The day's limit follows the year and month being edited, so in April the day goes from 30 to
  // 1.
  int hi[5] = {2037, 12, mtime_days_of_month(mt.f[0], mt.f[1]), 23, 59};
  const uint32_t r = mt.row;
  mt.f[r] = wrap(mt.f[r] + dir, LO[r], hi[r]);
  // A new year or month can shorten the month under the chosen day: 29 February 2016 stepped to
  // 2017 becomes 28, and 31 March stepped back to February becomes 28 or 29. The day is cut and
  // redrawn here so that KEY_SET cannot store a date that does not exist.
  if (r <= 1) {
    const int days = mtime_days_of_month(mt.f[0], mt.f[1]);
    if (mt.f[2] > days) {
      mt.f[2] = days;
      mt_draw(2);
    }
  }
  mt_draw(r);
}

int mt_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  switch (msg) {
    case KEY_R:
    case KEY_L: {
      beep();
      const uint32_t old = mt.row;
      // Adding 4 modulo 5 is one row back, so KEY_R on row 0 lands on row 4. Both rows are drawn
      // after the change, since mt_draw tests mt.row: the old one loses the highlight and the new
      // one gains it.
      mt.row = (mt.row + (msg == KEY_L ? 1 : 4)) % 5;
      mt_draw(old);
      mt_draw(mt.row);
      return AMP_gobj_update();
    }
    case KEY_UP:
    case KEY_DOWN:
      beep();
      mt_change(msg == KEY_UP ? -1 : 1);
      return AMP_gobj_update();
    case KEY_SET: {
      beep();
      // The clock is written only here, so KEY_DEL has nothing to undo. Seconds restart at 0, and
      // the weekday is computed because the editor has no row for it.
      time_tm tm{};
      tm.tm_sec = 0;
      tm.tm_min = mt.f[4];
      tm.tm_hour = mt.f[3];
      tm.tm_mday = mt.f[2];
      tm.tm_mon = mt.f[1] - 1;
      tm.tm_year = mt.f[0];
      tm.tm_wday = time_weekday(tm.tm_year, tm.tm_mon + 1, tm.tm_mday);
      time_set(&tm);
      return back(APP_MTIME);
    }
    case KEY_DEL: beep(); return back(APP_MTIME);
    default: return to_parent(APP_MTIME, msg, p1, p2);
  }
}

int hide_all() {
  AMP_gobj_hide_all();
  return AMP_gobj_update();
}

// ---- the day-EV pop-up ----

const char* ev_text(int i) { return menu_ev_text(i); }

struct {
  int32_t v;
} me;

void me_draw() {
  value(0, ev_text(me.v));
  row_colours(O_ROW_BG, O_LABEL, O_VALUE, true);
}

int me_start() {
  APP_DESC& a = rec(APP_MDAYEV);
  a.gflags |= 0x2 | APP_STARTED;
  // A stored value outside the scale is brought into range before it is shown or stepped.
  me.v = std::clamp<int32_t>(s16(PREF_DAY_EV), 0, AE_BIAS_STEPS - 1);
  header(menu_cur_item(), "DAY EV");
  label(0, "DAY EV");
  me_draw();
  a.gflags |= APP_READY;
  return AMP_gobj_update();
}

int me_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  switch (msg) {
    case KEY_UP:
    case KEY_DOWN:
      beep();
      // The value stops at both ends instead of wrapping, so one press never jumps from the
      // darkest to the brightest setting.
      me.v = std::clamp(me.v + (msg == KEY_UP ? -1 : 1), 0, AE_BIAS_STEPS - 1);
      printk("rval = %d, step = %d", me.v, 1);
      me_draw();
      // Each step takes effect at once as a preview; the preference is not written before KEY_SET.
      app_set_ae_bias(me.v);
      return AMP_gobj_update();
    case KEY_L:
    case KEY_R: return 0;
    case KEY_SET:
      beep();
      user_pref.set16(PREF_DAY_EV, static_cast<uint16_t>(me.v));
      printk("tm.tm_hour = %d", me.v);
      return back(APP_MDAYEV);
    case KEY_DEL:
      beep();
      app_set_ae_bias(s16(PREF_AE_BIAS));
      return back(APP_MDAYEV);
    default: return to_parent(APP_MDAYEV, msg, p1, p2);
  }
}

int me_stop() {
  hide_all();
  // The preview ends with the pop-up, even after KEY_SET: the day value stays in PREF_DAY_EV while
  // the active bias returns to PREF_AE_BIAS.
  return app_set_ae_bias(s16(PREF_AE_BIAS));
}

// ---- the encoder-setting pop-up ----

// A row: label, field (offset from 0x13), range, how its value is shown, and the step kind.
enum step_kind : uint8_t { S_ONE, S_GOP_M, S_GOP_N, S_GOP_IDR, S_BITRATE, S_DEFAULT };
// lo and hi limit the S_ONE and S_BITRATE rows only. The GOP kinds and S_DEFAULT work out their
// own limits in step_row, so changing the numbers in those rows has no effect on stepping.
struct enc_row {
  const char* label;
  uint8_t field;
  int16_t lo, hi;
  uint8_t shown;  // gui_enc_setting
  step_kind step;
};
// Turns a preference offset into an index of the field array, which starts at offset 0x13: F(0x1D)
// is 10.
constexpr uint8_t F(uint16_t off) { return static_cast<uint8_t>(off - 0x13); }

constexpr enc_row GOP_ROWS[] = {{"GOP mode", F(0x1D), 0, 1, GUI_ENC_GOP, S_ONE},
                                {"M", F(0x1E), 1, 8, GUI_ENC_NUM, S_GOP_M},
                                {"N", F(0x1F), 1, 64, GUI_ENC_NUM, S_GOP_N},
                                {"Idr", F(0x20), 1, 255, GUI_ENC_NUM, S_GOP_IDR}};
constexpr enc_row LF_ROWS[] = {{"Alpha", F(0x21), -6, 6, GUI_ENC_NUM, S_ONE},
                               {"Beta", F(0x22), -6, 6, GUI_ENC_NUM, S_ONE},
                               {"Enable", F(0x23), 0, 2, GUI_ENC_NUM, S_ONE}};
constexpr enc_row RC_ROWS[] = {{"RC type", F(0x13), 0, 1, GUI_ENC_MODE, S_ONE},
                               {"RC mode", F(0x15), 1, 3, GUI_ENC_RC, S_ONE},
                               {"Bitrate", F(0x16), 1, 300, GUI_ENC_TENTHS, S_BITRATE},
                               {"Calibration", F(0x18), 0, 255, GUI_ENC_NUM, S_ONE},
                               {"Variability", F(0x19), 0, 255, GUI_ENC_NUM, S_ONE},
                               {"Min factor", F(0x1A), 0, 100, GUI_ENC_NUM, S_ONE},
                               {"MAX factor", F(0x1B), 0, 255, GUI_ENC_NUM, S_ONE},
                               {"Res R min", F(0x1C), 0, 100, GUI_ENC_NUM, S_ONE}};
// Zero in the first row's field selects the defaults: mc_locked then holds the cursor on that row
// and mc_store writes MCTF_DEFAULTS over the other values. 255 opens the remaining rows for
// editing.
constexpr enc_row MCTF_ROWS[] = {
    {"Use default", F(0x35), 0, 255, GUI_ENC_YES_NO, S_DEFAULT},
    {"Alpha 0", F(0x24), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Alpha 1", F(0x25), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Alpha 2", F(0x26), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Alpha 3", F(0x27), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 1_0", F(0x28), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 1_1", F(0x29), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 1_2", F(0x2A), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 1_3", F(0x2B), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 2_0", F(0x2C), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 2_1", F(0x2D), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 2_2", F(0x2E), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Threshold 2_3", F(0x2F), 0, 255, GUI_ENC_NUM, S_ONE},
    {"MV Coh", F(0x30), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Edge 1", F(0x31), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Edge 2", F(0x32), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Edge 3", F(0x33), 0, 255, GUI_ENC_NUM, S_ONE},
    {"Edge 4", F(0x34), 0, 255, GUI_ENC_NUM, S_ONE}};
constexpr uint8_t MCTF_DEFAULTS[17] = {0x40, 0x6E, 0xAA, 0xD2, 6,    6,    8,    8,   0x32,
                                       0x32, 0x2D, 0x28, 8,    0x20, 0x27, 0x2E, 0x36};

// The order must match ENC below, because enc_of casts a table index to this type and the editor
// indexes ENC with it. E_NONE doubles as the number of tables.
enum enc_item { E_GOP, E_LF, E_RC, E_MCTF, E_NONE };
struct enc_table {
  const char* title;
  const enc_row* rows;
  uint32_t n;
};
constexpr enc_table ENC[] = {{"GOP structure", GOP_ROWS, std::size(GOP_ROWS)},
                             {"Loop filter", LF_ROWS, std::size(LF_ROWS)},
                             {"RC mode", RC_ROWS, std::size(RC_ROWS)},
                             {"MCTF", MCTF_ROWS, std::size(MCTF_ROWS)}};

enc_item enc_of(const char* title) {
  // The whole title must match, so renaming a menu item without its entry in ENC leaves it without
  // an editor.
  for (int i = 0; i < E_NONE; ++i)
    if (std::strcmp(ENC[i].title, title) == 0) return static_cast<enc_item>(i);
  return E_NONE;
}

// f is the working copy of the preference bytes from 0x13 on, indexed through F. sel counts rows
// of the whole table and first is the top visible one, with first <= sel < first + 5.
struct {
  enc_item item;
  int32_t f[MENC_FIELDS];
  uint32_t sel, first;
} mc;

int bitrate_step(int v, int dir) {
  // A step down is sized by the value just below, so at a boundary it matches the step up: 15 goes
  // up by 5 to 20, and 20 goes down by 5 to 15. From 15 down, 14 is tested and the step is 1.
  const int at = dir > 0 ? v : v - 1;
  return at < 15 ? 1 : at < 76 ? 5 : at < 211 ? 10 : 20;
}

int step_row(const enc_row& r, int dir, int32_t* f) {
  // v refers into f, so the cases change the array itself. The GOP cases also read and write
  // neighbouring fields, so f has to be the full field array, not a single value.
  int32_t& v = f[r.field];
  switch (r.step) {
    case S_GOP_M: {
      // N is kept a multiple of M, and Idr a multiple of N. Both factors are taken before M
      // changes: M 3, N 15, Idr 60 gives 5 and 4, so M 4 yields N 20 and Idr 80. Values of zero or
      // less are replaced first to avoid a division by zero.
      const int32_t m = f[F(0x1E)] > 0 ? f[F(0x1E)] : 1;
      const int32_t n = f[F(0x1F)] > 0 ? f[F(0x1F)] : m;
      const int32_t nf = std::clamp(n / m, 1, 8);
      const int32_t idf = std::clamp(f[F(0x20)] / n, 1, 5);
      v = wrap(v + dir, 1, 8);
      f[F(0x1F)] = v * nf;
      f[F(0x20)] = f[F(0x1F)] * idf;
      break;
    }
    case S_GOP_N: {
      const int32_t m = std::max(f[F(0x1E)], 1);
      // The Idr factor must come from the old N. With M 3, N 15 and Idr 30 it is 2, so a step up
      // gives N 18 and Idr 36. N runs from M to 8 * M and wraps: 24 goes on to 3.
      const int32_t idf = std::clamp(f[F(0x20)] / std::max(v, 1), 1, 5);
      v = v + dir * m;
      if (v < m) v = 8 * m;
      if (v > 8 * m) v = m;
      f[F(0x20)] = v * idf;
      break;
    }
    case S_GOP_IDR: {
      // Idr moves in whole multiples of N, from one to five: with N 15 it goes 15, 30 and so on to
      // 75, then back to 15.
      const int32_t n = std::max(f[F(0x1F)], 1);
      v = v + dir * n;
      if (v < n) v = 5 * n;
      if (v > 5 * n) v = n;
      break;
    }
    // The step size varies but the wrap is to the exact limit: 300 + 20 passes the top and becomes
    // 1, and 1 - 1 becomes 300.
    case S_BITRATE: v = wrap(v + dir * bitrate_step(v, dir), r.lo, r.hi); break;
    // A switch between two values, so both directions do the same.
    case S_DEFAULT: v = v == 0 ? 255 : 0; break;
    case S_ONE: v = wrap(v + dir, r.lo, r.hi); break;
  }
  return v;
}

// The cursor stays on the first row while the item's first field switches the rest off.
bool mc_locked() {
  return (mc.item == E_RC && mc.f[F(0x13)] == 0) || (mc.item == E_MCTF && mc.f[F(0x35)] == 0);
}

void mc_draw() {
  const enc_table& t = ENC[mc.item];
  // At most five rows are on screen. For longer tables the cursor keys keep first at n - 5 or
  // below, so the row lookup stays inside the table.
  const uint32_t n = std::min<uint32_t>(t.n, 5);
  for (uint32_t i = 0; i < n; ++i) {
    const enc_row& r = t.rows[mc.first + i];
    label(i, r.label);
    char s[12];
    gui_enc_setting_str(r.shown, mc.f[r.field], s);
    value(i, s);
    row_colours(O_ROW_BG + i, O_LABEL + i, O_VALUE + i, mc.first + i == mc.sel);
  }
}

void mc_load() {
  for (int i = 0; i < MENC_FIELDS; ++i) {
    const uint16_t off = static_cast<uint16_t>(0x13 + i);
    mc.f[i] = user_pref.u8(off);
  }
  // These three fields do not fit the plain byte copy above: the bitrate takes two bytes, and
  // Alpha and Beta are signed. A stored 0xFA must load as -6; as 250 it would fall outside the
  // row's range.
  mc.f[F(0x16)] = user_pref.u16(PREF_BITRATE);
  mc.f[F(0x21)] = static_cast<int8_t>(user_pref.u8(0x21));
  mc.f[F(0x22)] = static_cast<int8_t>(user_pref.u8(0x22));
}

int mc_store() {
  const enc_table& t = ENC[mc.item];
  // Only the rows of the item being edited are written, so the other items' preferences keep their
  // values. The byte cast stores -6 as 0xFA, which mc_load turns back.
  for (uint32_t i = 0; i < t.n; ++i) {
    const enc_row& r = t.rows[i];
    const uint16_t off = static_cast<uint16_t>(0x13 + r.field);
    if (r.step == S_BITRATE) user_pref.set16(off, static_cast<uint16_t>(mc.f[r.field]));
    else user_pref.set8(off, static_cast<uint8_t>(mc.f[r.field]));
  }
  switch (mc.item) {
    case E_GOP: return app_set_gop_structure();
    case E_LF: {
      // Static because only the address is handed over, which thus stays valid after this function
      // returns. The order is Enable, Alpha, Beta, unlike that of the preferences.
      static uint8_t lf[3];
      lf[0] = user_pref.u8(0x23);
      lf[1] = user_pref.u8(0x21);
      lf[2] = user_pref.u8(0x22);
      return AMP_rec_cmd120e(reinterpret_cast<uintptr_t>(lf));
    }
    case E_RC: {
      // The video tab's Quality item: three qualities with a type-0 rate control, one otherwise.
      for (menu_item_t* it : menu_tabs[MENU_TAB_VIDEO]->items)
        if (it && std::strcmp(menu_item_title(it), "Quality") == 0) {
          if (user_pref.u8(PREF_RC_TYPE) == 0) {
            it->count = 3;
          } else {
            it->count = 1;
            // With one quality left, index 0 is the only valid choice.
            it->cur = 0;
          }
        }
      return app_rc_qmode_selector();
    }
    case E_MCTF: {
      // Runs after the rows were stored and before the copy below, so the defaults replace the
      // edited values both in the preferences and in the block sent to the encoder.
      if (user_pref.u8(0x35) == 0)
        for (uint32_t i = 0; i < std::size(MCTF_DEFAULTS); ++i)
          user_pref.set8(static_cast<uint16_t>(PREF_MCTF + i), MCTF_DEFAULTS[i]);
      static uint8_t mctf[18];
      for (uint32_t i = 0; i < 18; ++i) mctf[i] = user_pref.u8(static_cast<uint16_t>(PREF_MCTF + i));
      return AMP_rec_cmd1223(reinterpret_cast<uintptr_t>(mctf));
    }
    case E_NONE: break;
  }
  return 0;
}

int mc_start() {
  APP_DESC& a = rec(APP_MENC);
  a.gflags |= 0x2 | APP_STARTED;
  const menu_item_t* it = menu_cur_item();
  // An item whose title is not in ENC gives E_NONE: no rows are drawn, yet the record becomes
  // ready, so that SET or DEL can still leave.
  mc.item = enc_of(menu_item_title(it));
  mc.sel = mc.first = 0;
  mc_load();
  a.gflags |= APP_READY;
  if (mc.item == E_NONE) return 0;
  header(it, ENC[mc.item].title);
  mc_draw();
  return AMP_gobj_update();
}

int mc_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  // ENC has no entry for E_NONE, so this must return before the table is looked up.
  if (mc.item == E_NONE) return msg == KEY_DEL || msg == KEY_SET ? back(APP_MENC) : to_parent(APP_MENC, msg, p1, p2);
  const enc_table& t = ENC[mc.item];
  switch (msg) {
    case KEY_R:
      beep();
      if (mc.sel > 0) {
        --mc.sel;
        if (mc.sel < mc.first) mc.first = mc.sel;
      }
      break;
    case KEY_L:
      beep();
      if (!mc_locked() && mc.sel + 1 < t.n) {
        ++mc.sel;
        // The window follows the cursor past the fifth row: sel 5 makes first 1. KEY_R pulls it
        // back only once the cursor goes above first.
        if (mc.sel >= mc.first + 5) mc.first = mc.sel - 4;
      }
      break;
    case KEY_UP:
    case KEY_DOWN: {
      beep();
      // Changes the working copy only; preferences and encoder wait for mc_store, so KEY_DEL
      // simply leaves.
      const int v = step_row(t.rows[mc.sel], msg == KEY_UP ? -1 : 1, mc.f);
      printk("rval = %d, step = %d", v, 1);
      break;
    }
    case KEY_SET: beep(); mc_store(); return back(APP_MENC);
    case KEY_DEL: beep(); return back(APP_MENC);
    default: return to_parent(APP_MENC, msg, p1, p2);
  }
  mc_draw();
  return AMP_gobj_update();
}

// ---- the LCD adjustment pop-up ----

constexpr const char* LCD_LABELS[3] = {"Brightness", "Contrast", "Color balance"};

// stored tells mlcd_stop whether KEY_SET was pressed; without it the previewed values are taken
// back.
struct {
  int32_t v[3];
  uint32_t row;
  uint8_t stored;
} mlcd;

void lcd_apply(uint32_t r, int v) {
  const auto u = static_cast<uint32_t>(v);
  if (r == 0) lcd_set_brightness(0, u);
  else if (r == 1) lcd_set_contrast(0, u);
  else lcd_set_color_balance(0, u);
}

void mlcd_draw() {
  for (uint32_t r = 0; r < 3; ++r) {
    numval(r, mlcd.v[r]);
    row_colours(O_ROW_BG + r, O_LABEL + r, O_VALUE + r, r == mlcd.row);
  }
}

int mlcd_start() {
  APP_DESC& a = rec(APP_MLCD);
  a.gflags |= 0x2 | APP_STARTED;
  for (uint32_t r = 0; r < 3; ++r) {
    mlcd.v[r] = user_pref.u8(static_cast<uint16_t>(PREF_LCD + r));
    menu_live.live_lcd[r] = static_cast<uint8_t>(mlcd.v[r]);
    label(r, LCD_LABELS[r]);
  }
  mlcd.row = 0;
  mlcd.stored = 0;
  header(menu_cur_item(), "LCD Control");
  mlcd_draw();
  a.gflags |= APP_READY;
  return AMP_gobj_update();
}

int mlcd_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  switch (msg) {
    case KEY_R:
    case KEY_L:
      beep();
      // The cursor stops at the first and last row, unlike the time editor's, which wraps.
      mlcd.row = msg == KEY_L ? std::min<uint32_t>(mlcd.row + 1, 2) : (mlcd.row ? mlcd.row - 1 : 0);
      break;
    case KEY_UP:
    case KEY_DOWN: {
      beep();
      int32_t& v = mlcd.v[mlcd.row];
      // KEY_DOWN raises the value and KEY_UP lowers it. Going up, 253 is capped to 255 and the
      // next press gives 0. Going down, 6 gives 1, but 5 would give 0 and wraps to 255 instead.
      v = msg == KEY_DOWN ? (v >= 255 ? 0 : std::min(v + 5, 255)) : (v - 5 < 1 ? 255 : v - 5);
      printk("rval = %d, step = %d", v, 5);
      menu_live.live_lcd[mlcd.row] = static_cast<uint8_t>(v);
      lcd_apply(mlcd.row, v);
      break;
    }
    case KEY_SET:
      beep();
      for (uint32_t r = 0; r < 3; ++r) {
        lcd_apply(r, mlcd.v[r]);
        user_pref.set8(static_cast<uint16_t>(PREF_LCD + r), static_cast<uint8_t>(mlcd.v[r]));
      }
      mlcd.stored = 1;
      return back(APP_MLCD);
    case KEY_DEL: beep(); return back(APP_MLCD);
    default: return to_parent(APP_MLCD, msg, p1, p2);
  }
  mlcd_draw();
  return AMP_gobj_update();
}

int mlcd_stop() {
  hide_all();
  // Every way out except KEY_SET ends here with the panel still on preview values, so the stored
  // ones are applied again.
  if (!mlcd.stored)
    for (uint32_t r = 0; r < 3; ++r) lcd_apply(r, user_pref.u8(static_cast<uint16_t>(PREF_LCD + r)));
  return 0;
}

// ---- the bar pop-up ----

constexpr uint32_t B_BAR = 0xE8, B_TEXT = 0xE9;

struct {
  menu_item_t* item;
  int32_t v;
  // The bar's full width in each layout, as the layout gave it before the first showing
  // resized the object.
  uint16_t full[3];
} mb;

// The full width is the layout's own, taken before any showing resized the object (the records
// are changed in place); a layout without the object gives none.
void mb_full_widths() {
  // The static is filled on the first call only; later calls copy the same widths. Reading the
  // layouts again after mb_draw had run would return the resized bar as its full width.
  static const std::array<uint16_t, 3> stored = [] {
    std::array<uint16_t, 3> w{};
    for (uint32_t l = 0; l < 3; ++l) {
      const GOBJ_LAYOUT lay = l < gobj_builtin_layouts.count ? gobj_builtin_layout(l) : nullptr;
      w[l] = lay && B_BAR < gobj_layout_count(lay) ? lay[B_BAR]->w : 0;
    }
    return w;
  }();
  for (uint32_t l = 0; l < 3; ++l) mb.full[l] = stored[l];
}

void mb_draw() {
  const menu_item_t* it = mb.item;
  const int32_t num = it && it->count ? static_cast<int32_t>(it->count) : 1;
  const int32_t base = it ? it->base : 0;
  // Counts the values from base up to the current one: base 0, count 10 and v 4 fill 5 of 10
  // parts. Even the lowest value shows one part, and a value below base shows none.
  const int32_t filled = std::clamp(mb.v - base + 1, 0, num);
  uint16_t ws[3], hs[3];
  const GOBJ_LAYOUT lay0 = gobj_builtin_layout(0);
  for (uint32_t l = 0; l < 3; ++l) {
    // Scaled from the saved full width, not the object's present one, so the bar can grow again
    // after shrinking. Multiplying first keeps the fraction: 200 * 5 / 10 is 100. num is at least
    // 1, which rules out a division by zero.
    ws[l] = static_cast<uint16_t>(mb.full[l] * filled / num);
    const GOBJ_LAYOUT lay = l < gobj_builtin_layouts.count ? gobj_builtin_layout(l) : lay0;
    // The size call takes both dimensions, so the height is read from the layout and passed back
    // unchanged.
    hs[l] = lay && B_BAR < gobj_layout_count(lay) ? lay[B_BAR]->h : 0;
  }
  AMP_gobj_set_size(B_BAR, ws, hs);
  AMP_gobj_show(B_BAR);
  AMP_gobj_set_str(B_TEXT, it && it->choice_string ? it->choice_string(mb.item, static_cast<uint32_t>(mb.v)) : 0);
  AMP_gobj_show(B_TEXT);
}

int mb_start() {
  APP_DESC& a = rec(APP_MBAR);
  a.gflags |= 0x2 | APP_STARTED;
  mb.item = menu_cur_item();
  mb.v = mb.item && mb.item->get_cur ? mb.item->get_cur(mb.item) : 0;
  AMP_gobj_set_bmp(0xDD, mb.item ? mb.item->bmp[1] : 0);
  AMP_gobj_set_str(0xDE, mb.item ? mb.item->title : 0);
  for (uint32_t o = 0xDD; o <= 0xE7; ++o) AMP_gobj_show(o);
  mb_draw();
  a.gflags |= APP_READY;
  return AMP_gobj_update();
}

int mb_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  const menu_item_t* it = mb.item;
  const int32_t first = it ? it->base : 0;
  const int32_t last = first + (it && it->count ? static_cast<int32_t>(it->count) - 1 : 0);
  // The item's step function is asked with 0 for upwards and 1 for downwards; without one the bar
  // moves by 1.
  auto step = [it](int dir) { return it && it->step ? it->step(dir, 0) : 1; };
  switch (msg) {
    case KEY_R:
    case KEY_DOWN: beep(); mb.v = std::min(mb.v + step(0), last); break;
    case KEY_UP:
    case KEY_L: beep(); mb.v = std::max(mb.v - step(1), first); break;
    case KEY_SET:
      beep();
      // The item learns the value only here, so KEY_DEL leaves without restoring anything.
      if (mb.item && mb.item->set) mb.item->set(mb.item, static_cast<uint32_t>(mb.v));
      return back(APP_MBAR);
    case KEY_DEL: beep(); return back(APP_MBAR);
    default: return to_parent(APP_MBAR, msg, p1, p2);
  }
  mb_draw();
  return AMP_gobj_update();
}

// SET on a setup item whose editor lives here, for as long as the tab routes none itself.
int route_setup(menu_tab_t* t, uint32_t cur) {
  static constexpr struct {
    const char* title;
    int app;
  } EDITORS[] = {{"Time Setup", APP_MTIME}, {"Format", APP_MFORMAT}, {"Default setting", APP_MDEFAULT}};
  // Items are recognised by title, not by slot, so they may move within the tab. An empty slot or
  // another title returns 0 and opens nothing.
  const menu_item_t* it = cur < MENU_TAB_ITEMS ? t->items[cur] : nullptr;
  for (const auto& e : EDITORS)
    if (it && std::strcmp(menu_item_title(it), e.title) == 0) return go(e.app);
  return 0;
}

void install(int id, int (*on)(uint32_t, uint32_t, uint32_t), int (*start)(), int (*stop)()) {
  APP_DESC& a = rec(id);
  a.on_message = on;
  a.start = start;
  a.stop = stop;
}

}  // namespace

int menc_step(int item, int row, int dir, int32_t* fields) {
  // Item and row index ENC directly, so both are checked before step_row. fields must be laid out
  // like mc.f, starting at preference 0x13.
  if (item < 0 || item >= E_NONE) return -1;
  const enc_item e = static_cast<enc_item>(item);
  if (row < 0 || static_cast<uint32_t>(row) >= ENC[e].n) return -1;
  return step_row(ENC[e].rows[row], dir, fields);
}

void app_mpopup_install() {
  ml = {};
  // The value list plugs into the list pop-up through these hooks, while the editors below take
  // over the handlers of their own records.
  msel_list_hooks = {ml_start, ml_on_key, ml_stop};
  install(APP_MTIME, mt_on_message, mt_start, hide_all);
  install(APP_MDAYEV, me_on_message, me_start, me_stop);
  install(APP_MENC, mc_on_message, mc_start, hide_all);
  install(APP_MLCD, mlcd_on_message, mlcd_start, mlcd_stop);
  install(APP_MBAR, mb_on_message, mb_start, hide_all);
  // Clearing mb also wipes the full widths, so mb_full_widths has to follow it; with widths of 0
  // the bar would never show.
  mb = {};
  mb_full_widths();
  menu_tab_t* setup = menu_tabs[MENU_TAB_SETUP];
  // An on_select already set on the tab is kept; route_setup only fills the gap.
  if (!setup->on_select) setup->on_select = route_setup;
  app_madj_install();
  app_mformat_install();
  app_print_install();
}
