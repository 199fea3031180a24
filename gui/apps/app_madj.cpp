// The seven sliders of the setup menu: volume, G-sensor sensitivity, black-and-white level, night
// exposure, time zone, contrast and sharpness. Each edits its rows' values with a live preview,
// stores them into the preference block on SET, and puts the live value back when it is left
// without SET.
#include <algorithm>
#include <array>
#include <iterator>

#include "mpopup_util.h"
#include "printk.h"
#include "vireo/app_setting.h"

using namespace mpopup;

namespace {

// Row ids are the base plus the row number 0 to 4, so the labels run from 0x122 to 0x126 and the
// next group starts at 0x127. The frame range ends at 0x121 and therefore also takes in the five
// row backgrounds from 0x11D.
constexpr uint32_t O_HDR_BMP = 0x114, O_HDR_TITLE = 0x115, O_FRAME = 0x116, O_FRAME_END = 0x121,
                   O_ROW_BG = 0x11D, O_LABEL = 0x122, O_ARROW_A = 0x127, O_ARROW_B = 0x12C,
                   O_VALUE = 0x131;

enum show_kind : uint8_t { SHOW_NUM, SHOW_SIGNED, SHOW_PLUS, SHOW_EV };
// The order must match MEMBERS, because a slider's number indexes both that table and madj.s.
enum slider : uint8_t { VOLUME, GSENSOR, BW, NIGHT_EV, TIME_ZONE, CONTRAST, SHARPNESS };

// One member: its application, its row labels and how many rows carry a value, its range,
// step and ends, and how its value is shown; what it previews, stores and restores is in the
// switches below.
struct member {
  int app;
  const char* labels[3];
  // From 1 to 3: labels and slider_state.value have three places, and on_message computes rows - 1
  // without a sign.
  uint8_t rows;
  // In displayed units, not stored ones; load, preview and store convert. Contrast, for example,
  // runs from -20 to 20 here and from 44 to 84 in the preference block.
  int8_t lo, hi, step;
  // Whether a step past one end continues at the other or stays at the end it reached.
  bool wraps;
  show_kind shown;
  bool to_menu_app;  // leaves to application 4 rather than to the parent
  const char* title;
};
constexpr member MEMBERS[] = {
    {APP_MADJ_VOLUME, {"Volume"}, 1, 0, 8, 1, true, SHOW_NUM, false, "Volume"},
    {APP_MADJ_GSENSOR, {"G-Sensor X", "G-Sensor Y", "G-Sensor Z"}, 3, 0, 10, 1, true, SHOW_NUM,
     false, "G-Sensor"},
    {APP_MADJ_BW, {"B/W Level"}, 1, 1, 7, 1, true, SHOW_NUM, true, "B/W Level"},
    {APP_MADJ_NIGHT_EV, {"Night EV"}, 1, 0, 12, 1, false, SHOW_EV, false, "Night EV"},
    {APP_MADJ_TIME_ZONE, {"Time Zone"}, 1, -12, 12, 1, true, SHOW_SIGNED, true, "Time Zone"},
    {APP_MADJ_CONTRAST, {"Contrast"}, 1, -20, 20, 2, true, SHOW_PLUS, false, "Contrast"},
    {APP_MADJ_SHARPNESS, {"Sharpness"}, 1, -2, 2, 1, true, SHOW_PLUS, false, "Sharpness"},
};

struct slider_state {
  // The menu's current item at start. It can be null, in which case the header gets bitmap 0.
  menu_item_t* item;
  // Set to 1 by KEY_SET and cleared by the first start; stop restores the stored value while it is
  // 0.
  int32_t saved;
  // The edited values in displayed units, clamped on load to lo and hi of the member.
  int32_t value[3];
  uint32_t sel, row;  // the selected row and its screen row
};
struct {
  std::array<slider_state, std::size(MEMBERS)> s;
} madj;

// Gives -1 when no image hook is installed. The callers here ignore the result, so the preference
// and live values change with or without the hook.
int img_set(uint32_t what, int32_t v) {
  return app_setting_hooks.img ? app_setting_hooks.img(what, v) : -1;
}

// Formats the value into the row's own string id and puts it on the row's value object.
// SHOW_SIGNED and SHOW_PLUS print alike: 3 gives "+3", 0 gives "0" and -3 gives "-3".
void show_value(const member& m, uint32_t r, int32_t v) {
  char t[12];
  switch (m.shown) {
    case SHOW_NUM: std::snprintf(t, sizeof t, "%3d", static_cast<int>(v)); break;
    case SHOW_SIGNED:
    case SHOW_PLUS: std::snprintf(t, sizeof t, v > 0 ? "+%d" : "%d", static_cast<int>(v)); break;
    case SHOW_EV: std::snprintf(t, sizeof t, "%s", menu_ev_text(v)); break;
  }
  put(O_VALUE + r, STR_VALUE + r, t);
}

// Changes colours and arrow bitmaps only. The caller must follow with AMP_gobj_update once both
// the old and the new row are painted.
void paint(uint32_t r, bool hl) {
  AMP_gobj_set_color(O_ROW_BG + r, hl ? 0x24 : 0xFF, hl ? 0x24 : 0xFF);
  AMP_gobj_set_color(O_LABEL + r, hl ? 0x24 : 0x16, hl ? 0x2F : 0x1F);
  AMP_gobj_set_color(O_VALUE + r, hl ? 0x24 : 0x16, hl ? 0x2F : 0x1F);
  AMP_gobj_set_bmp(O_ARROW_A + r, hl ? 0x95 : 0x94);
  AMP_gobj_set_bmp(O_ARROW_B + r, hl ? 0xE1 : 0xDF);
}

// Paints all five screen rows as not selected, fills those the member uses, hides the arrows of
// the others, and highlights the selected row last so that the loop does not undo it.
void draw_rows(const member& m, slider_state& st) {
  const uint32_t n = std::min<uint32_t>(m.rows, 5);
  for (uint32_t r = 0; r < 5; ++r) {
    paint(r, false);
    if (r < n) {
      put(O_LABEL + r, STR_LABEL + r, m.labels[r]);
      show_value(m, r, st.value[r]);
      for (uint32_t o : {O_ROW_BG + r, O_LABEL + r, O_VALUE + r, O_ARROW_A + r, O_ARROW_B + r})
        AMP_gobj_show(o);
    } else {
      for (uint32_t o : {O_ARROW_A + r, O_ARROW_B + r}) AMP_gobj_hide(o);
    }
  }
  paint(st.row, true);
}

// What the preference holds for the member now.
void load(slider k, slider_state& st) {
  const USER_PREF& p = user_pref;
  switch (k) {
    case VOLUME:
      // Eight stored units make one step, and the division rounds down: 40 and 44 both show 5. The
      // live volume takes the stored byte itself, so opening the slider does not change it.
      st.value[0] = p.u8(PREF_VOLUME) / 8;
      menu_live.live_volume = p.u8(PREF_VOLUME);
      break;
    case GSENSOR:
      for (uint32_t i = 0; i < 3; ++i) {
        st.value[i] = p.u8(static_cast<uint16_t>(PREF_GSENSOR + i));
        menu_live.live_gsensor[i] = static_cast<uint8_t>(st.value[i]);
      }
      break;
    case BW: st.value[0] = p.u8(PREF_BW_LEVEL); break;
    case NIGHT_EV: st.value[0] = static_cast<int16_t>(p.u16(PREF_NIGHT_EV)); break;
    // The byte is read as signed, so 0xFB becomes -5.
    case TIME_ZONE: st.value[0] = static_cast<int8_t>(p.u8(PREF_TIME_ZONE)); break;
    case CONTRAST:
      // Stored with 64 added so that the byte stays positive: 64 is shown as 0 and 84 as +20.
      st.value[0] = p.u8(PREF_CONTRAST) - 64;
      menu_live.live_contrast = p.u8(PREF_CONTRAST);
      break;
    case SHARPNESS: st.value[0] = p.u8(PREF_SHARPNESS) - 3; break;
  }
  const member& m = MEMBERS[k];
  // A stored value outside the range would otherwise be shown and stepped from. A contrast byte of
  // 0 gives -64 and is raised to -20; the live copy set above keeps the stored byte.
  for (uint32_t i = 0; i < m.rows; ++i) st.value[i] = std::clamp<int32_t>(st.value[i], m.lo, m.hi);
}

// Puts the selected row's value into the live state or the hardware without touching the
// preference block, which is what lets restore go back to the stored value.
void preview(slider k, slider_state& st, bool up) {
  const int32_t v = st.value[st.sel];
  switch (k) {
    case VOLUME:
      menu_live.live_volume = static_cast<uint8_t>(v * 8);
      app_set_volume(menu_live.live_volume);
      break;
    case GSENSOR: menu_live.live_gsensor[st.sel] = static_cast<uint8_t>(v); break;
    case BW: menu_live.live_bw_level = static_cast<uint8_t>(v); break;
    case NIGHT_EV: app_set_ae_bias(v); break;
    case TIME_ZONE: menu_live.live_time_zone = static_cast<int8_t>(v); break;
    case CONTRAST:
      menu_live.live_contrast = static_cast<uint8_t>(v + 64);
      img_set(IMG_CONTRAST, v + 64);
      printk(up ? "left_madj_val[0] = %d" : "right_madj_val[0] = %d", v);
      break;
    case SHARPNESS:
      menu_live.sharpness = static_cast<uint8_t>(v + 3);
      img_set(IMG_SHARPNESS, v + 3);
      printk("sys_status.sharpness = %d", v + 3);
      break;
  }
}

// Converts back to stored units and writes the preference block. Volume, contrast and sharpness
// are also sent to the hardware again. All G-sensor rows are written together, whichever is
// selected.
void store(slider k, const slider_state& st) {
  USER_PREF& p = user_pref;
  const int32_t v = st.value[0];
  switch (k) {
    case VOLUME:
      // The reverse of load, in whole steps: a stored 44 is shown as 5 and becomes 40 on SET, even
      // if no key changed it.
      p.set8(PREF_VOLUME, static_cast<uint8_t>(v * 8));
      app_set_volume(v * 8);
      printk("sys_status.pref->volume\t= %d ", p.u8(PREF_VOLUME));
      break;
    case GSENSOR:
      for (uint32_t i = 0; i < 3; ++i)
        p.set8(static_cast<uint16_t>(PREF_GSENSOR + i), static_cast<uint8_t>(st.value[i]));
      break;
    case BW: p.set8(PREF_BW_LEVEL, static_cast<uint8_t>(v)); break;
    case NIGHT_EV: p.set16(PREF_NIGHT_EV, static_cast<uint16_t>(v)); break;
    case TIME_ZONE: p.set8(PREF_TIME_ZONE, static_cast<uint8_t>(static_cast<int8_t>(v))); break;
    case CONTRAST:
      img_set(IMG_CONTRAST, v + 64);
      p.set8(PREF_CONTRAST, static_cast<uint8_t>(v + 64));
      printk("madj_val[0] = %d", v);
      printk("sys_status.pref->contrast = %d", p.u8(PREF_CONTRAST));
      break;
    case SHARPNESS:
      p.set8(PREF_SHARPNESS, static_cast<uint8_t>(v + 3));
      img_set(IMG_SHARPNESS, v + 3);
      printk("sys_status.pref->sharpness = %d", p.u8(PREF_SHARPNESS));
      break;
  }
}

// Leaving without SET: the live value and the hardware go back to what is stored, so that a
// cancelled preview does not stay in force behind the menu.
void restore(slider k) {
  const USER_PREF& p = user_pref;
  switch (k) {
    case VOLUME:
      menu_live.live_volume = p.u8(PREF_VOLUME);
      app_set_volume(menu_live.live_volume);
      break;
    case GSENSOR: break;
    case BW: menu_live.live_bw_level = p.u8(PREF_BW_LEVEL); break;
    case NIGHT_EV: app_set_ae_bias(static_cast<int16_t>(p.u16(PREF_AE_BIAS))); break;
    case TIME_ZONE: menu_live.live_time_zone = static_cast<int8_t>(p.u8(PREF_TIME_ZONE)); break;
    case CONTRAST:
      menu_live.live_contrast = p.u8(PREF_CONTRAST);
      img_set(IMG_CONTRAST, p.u8(PREF_CONTRAST));
      break;
    case SHARPNESS:
      menu_live.sharpness = p.u8(PREF_SHARPNESS);
      img_set(IMG_SHARPNESS, p.u8(PREF_SHARPNESS));
      break;
  }
}

// The target is chosen by the member, and both SET and DEL leave through here.
int leave(const member& m) { return go(m.to_menu_app ? APP_MENU : rec(m.app).parent); }

// One instance per slider, since the application record holds plain function pointers that carry
// no slider number.
template <int K>
int start() {
  const member& m = MEMBERS[K];
  slider_state& st = madj.s[K];
  APP_DESC& a = rec(m.app);
  a.gflags |= 0x2;
  if (K == VOLUME) printk("madj_volume_start");
  // Loading and drawing happen only on the first start. A call while APP_STARTED is set keeps the
  // edited values and just refreshes the screen.
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    st.item = menu_cur_item();
    load(static_cast<slider>(K), st);
    // Must be cleared here, or a SET from an earlier visit would make stop skip the restore.
    st.saved = 0;
    // Every member starts on its first row: the item's own selection is the menu's, not a row.
    st.sel = st.row = 0;
    if (K == BW || K == TIME_ZONE) {
      printk("madj_volume_start");
      printk("madj_item->num = %d", m.rows);
      printk("madj_item->sel = %d", st.sel);
      printk("madj_item->start = %d", 0);
      printk("madj_item->hl = %d", st.row);
    }
    AMP_gobj_set_bmp(O_HDR_BMP, st.item ? st.item->bmp[1] : 0);
    put(O_HDR_TITLE, STR_TITLE, m.title);
    AMP_gobj_show(O_HDR_BMP);
    AMP_gobj_show(O_HDR_TITLE);
    // This also shows the five row backgrounds, so draw_rows afterwards only sets their colours
    // and shows those of used rows again.
    for (uint32_t o = O_FRAME; o <= O_FRAME_END; ++o) AMP_gobj_show(o);
    AMP_gobj_set_bmp(0x119, 0x97);
    draw_rows(m, st);
    a.gflags |= APP_READY;
  }
  return AMP_gobj_update();
}

// Covers the exits that did not go through SET, such as a message that makes the parent switch
// applications.
template <int K>
int stop() {
  AMP_gobj_hide_all();
  if (!madj.s[K].saved) restore(static_cast<slider>(K));
  return AMP_gobj_update();
}

template <int K>
int on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  const member& m = MEMBERS[K];
  slider_state& st = madj.s[K];
  const bool lr = msg == KEY_L || msg == KEY_R;
  // Night EV swallows left and right before the beep, so they make no sound; contrast and
  // sharpness beep and then ignore them.
  if (K == NIGHT_EV && lr) return 0;
  switch (msg) {
    case KEY_R:
    case KEY_L: {
      beep();
      if (K == CONTRAST || K == SHARPNESS) return 0;
      const uint32_t last = m.rows - 1;
      // KEY_L goes to the next row and KEY_R to the previous one, without wrapping. With three
      // G-sensor rows, KEY_L on row 2 stays on row 2.
      const uint32_t to = msg == KEY_R ? (st.sel > 0 ? st.sel - 1 : 0) : std::min(st.sel + 1, last);
      if (to == st.sel) return 0;
      paint(st.row, false);
      st.sel = to;
      // Limited to the last screen row; with at most three value rows it equals sel.
      st.row = std::min<uint32_t>(to, 4);
      paint(st.row, true);
      return AMP_gobj_update();
    }
    case KEY_UP:
    case KEY_DOWN: {
      beep();
      if (st.sel >= m.rows) return 0;
      int32_t& v = st.value[st.sel];
      // KEY_UP lowers the value and KEY_DOWN raises it.
      const int32_t next = v + (msg == KEY_UP ? -m.step : m.step);
      // Volume at 8 plus 1 gives 9, which is past hi and wraps to 0. Contrast at 20 plus 2 gives
      // 22 and wraps to -20. Night EV does not wrap and stays at 12.
      if (next < m.lo) v = m.wraps ? m.hi : m.lo;
      else if (next > m.hi) v = m.wraps ? m.lo : m.hi;
      else v = next;
      printk("rval = %d, step = %d", v, m.step);
      show_value(m, st.row, v);
      // preview reads st.value, so it has to follow the assignment through v.
      preview(static_cast<slider>(K), st, msg == KEY_UP);
      return AMP_gobj_update();
    }
    case KEY_SET:
      beep();
      store(static_cast<slider>(K), st);
      // Must be set before leaving, because stop tests it to decide whether to restore.
      st.saved = 1;
      return leave(m);
    case KEY_DEL:
      // saved stays 0 here, so a later stop repeats the same writes from the preference block.
      restore(static_cast<slider>(K));
      return leave(m);
    default: return to_parent(m.app, msg, p1, p2);
  }
}

template <int K>
void install_one() {
  APP_DESC& a = rec(MEMBERS[K].app);
  a.on_message = on_message<K>;
  a.start = start<K>;
  a.stop = stop<K>;
}

}  // namespace

// Clears the state of all sliders and then hooks each into its application record, so those
// records must exist before this call.
void app_madj_install() {
  madj = {};
  install_one<VOLUME>();
  install_one<GSENSOR>();
  install_one<BW>();
  install_one<NIGHT_EV>();
  install_one<TIME_ZONE>();
  install_one<CONTRAST>();
  install_one<SHARPNESS>();
}
