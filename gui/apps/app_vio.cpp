// VIO (application 3): the choice of the video input (the sensor or the YUV decoder's detection)
// and of the video output (HDMI, the TV jacks, the panel); done once both lists are confirmed.
#include <initializer_list>

#include "appfw/amp_gfx.h"
#include "apps/app_vio.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "hmi.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_widgets.h"

// vio_focus is 1 for the input list and 2 for the output list. vio_chosen gathers the bits of the
// confirmed lists and becomes 0xF once both are in, which also sets vio_configured.
vio_status_t vio_status;

namespace {

constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t OBJ_HEAD_IN[2] = {0x8A, 0x8E}, OBJ_HEAD_OUT[2] = {0x8B, 0x8F};
// The row backgrounds, 0x94 to 0x99, lie inside the frame range, so start() shows them with the
// frame. The row texts follow from 0x9A and appear only through show_entries().
constexpr uint32_t OBJ_FRAME_FIRST = 0x92, OBJ_FRAME_LAST = 0x99, OBJ_ROW_BG = 0x94,
                   OBJ_ROW_TEXT = 0x9A;
// String ids of the entries (run-time strings of the two lists).
constexpr uint32_t STR_FIRST = 0x3F5;

struct vio_list {
  // One bit serves two words: in app_flags it marks the list as open, in vio_chosen as confirmed.
  // The two lists need bits 1 and 2, since list_key() tests for 3.
  uint32_t bit;
  // cursor indexes entries and row is the lit line; they are set to the same value everywhere
  // because the list does not scroll, which limits count to the six rows.
  int count, selected, cursor, row;
  void (*handler)(vio_list& l, int index);
  const char* entries[6];
};

void input_chosen(vio_list& l, int index);
void output_chosen(vio_list& l, int index);

struct {
  APP_DESC rec;
  vio_list lists[2];
} vio;

// Any focus value other than 2 falls back to the input list, so a zeroed status still gives a
// valid one.
vio_list& focused() { return vio.lists[vio_status.vio_focus == 2 ? 1 : 0]; }

void headings(int list, bool focus) {
  const uint32_t* h = list == 0 ? OBJ_HEAD_IN : OBJ_HEAD_OUT;
  if (focus) {
    AMP_gobj_set_color(h[0], 0x24, 0x24);
    AMP_gobj_set_color(h[1], 0x24, 0x2F);
  } else {
    AMP_gobj_set_color(h[0], 0x1F, 0x19);
    AMP_gobj_set_color(h[1], 0x16, 0x1F);
  }
}

void row_colour(int row, bool lit) {
  const auto r = static_cast<uint32_t>(row);
  if (lit) {
    AMP_gobj_set_color(OBJ_ROW_BG + r, 0x24, 0x24);
    AMP_gobj_set_color(OBJ_ROW_TEXT + r, 0x24, 0x2F);
  } else {
    AMP_gobj_set_color(OBJ_ROW_BG + r, 0xFF, 0xFF);
    AMP_gobj_set_color(OBJ_ROW_TEXT + r, 0x16, 0x1F);
  }
}

void show_entries(const vio_list& l) {
  for (int i = 0; i < 6; ++i) {
    const uint32_t obj = OBJ_ROW_TEXT + static_cast<uint32_t>(i);
    // The count is tested before the entry is read, because the entries past it are null pointers.
    if (i >= l.count) {
      AMP_gobj_hide(obj);
      continue;
    }
    char16_t w[24] = {};
    // At most 23 characters are copied, so the last element of the zeroed buffer stays the
    // terminator.
    for (int c = 0; l.entries[i][c] && c < 23; ++c) w[c] = static_cast<char16_t>(l.entries[i][c]);
    const uint32_t str = STR_FIRST + static_cast<uint32_t>(i);
    // Both lists write into the same six string ids, so the texts must be set again at each change
    // of focus, here for the language in use.
    AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), str, w);
    AMP_gobj_set_str(obj, str);
    AMP_gobj_show(obj);
  }
  AMP_gobj_update();
}

void focus_list(int list) {
  // The old list is fetched and its row unlit before vio_focus changes, since focused() follows
  // that field.
  vio_list& old = focused();
  for (int i = 0; i < 6; ++i) AMP_gobj_hide(OBJ_ROW_TEXT + static_cast<uint32_t>(i));
  row_colour(old.row, false);
  headings(vio_status.vio_focus == 2 ? 1 : 0, false);
  vio_status.vio_focus = static_cast<uint8_t>(list + 1);
  vio_list& l = focused();
  l.row = l.cursor = 0;
  headings(list, true);
  show_entries(l);
}

// Ends the choice: the busy flag has to fall before the blocked work is run, and the switch away
// happens only if message 7 has already set APP_READY.
void done() {
  vio.rec.gflags &= ~APP_BUSY;
  app_do_blocked();
  if (!(vio.rec.gflags & APP_READY)) return;
  const int parent = vio.rec.parent;
  // From parent 0 or 2 the boot application comes next; a negative boot id means no switch, and
  // the screen stays.
  if (parent == 0 || parent == 2) {
    const int boot = app_get_boot_app();
    if (boot >= 0) vio.rec.switch_op(boot);
  } else {
    vio.rec.switch_op(parent);
  }
}

// The open list's keys: 0 when taken, -1 when the main table is to act.
int list_key(uint32_t msg) {
  vio_list& l = focused();
  switch (msg) {
    case 0xFFFE0002:
    case 0xFFFE0003: {
      app_beep(2);
      const int next = l.cursor + (msg == 0xFFFE0002 ? 1 : -1);
      // A step past either end is swallowed after its beep, without wrapping: with two entries the
      // cursor stays within 0 and 1.
      if (next < 0 || next >= l.count) return 0;
      row_colour(l.row, false);
      l.cursor = l.row = next;
      row_colour(l.row, true);
      AMP_gobj_update();
      return 0;
    }
    case 0xFFFE0000:
    // These two move the focus in the main table; taking them here keeps the focus on the open
    // list, whose bit and row are still to be cleared.
    case 0xFFFE0001: return 0;
    case 0xFFFE0011:
      app_beep(2);
      // The handler runs before vio_configured can be set, so input_chosen() does not touch the
      // video output during the first-time choice.
      l.handler(l, l.cursor);
      vio_status.vio_chosen |= static_cast<uint8_t>(l.bit);
      // On a first visit, input then output gives 1 | 2 = 3 and completes the choice. A later
      // visit starts at 1, so there confirming the output alone completes it, while confirming the
      // input leaves 1.
      if ((vio_status.vio_chosen & 3) == 3) {
        vio_status.vio_chosen = 0xF;
        vio_status.vio_configured = 1;
      }
      vio.rec.gflags &= ~G_MODAL;
      vio.rec.app_flags &= ~l.bit;
      row_colour(l.row, false);
      AMP_gobj_update();
      if (vio_status.vio_chosen == 0xF) done();
      return 0;
    default: return -1;
  }
}

int on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  if (!(vio.rec.gflags & APP_STARTED)) {
    printk("VIO handles message for other application!");
    return -1;
  }
  // A message the open list does not take falls through to the main table, so message 7 or a card
  // removal still gets handled.
  if ((vio.rec.gflags & G_MODAL) && (vio.rec.app_flags & focused().bit) && list_key(msg) == 0)
    return 0;
  switch (msg) {
    case 0xFFFE0000:
    case 0xFFFE0001:
      app_beep(2);
      focus_list(vio_status.vio_focus == 2 ? 0 : 1);
      return 0;
    case 0xFFFE0002:
    case 0xFFFE0011:
      app_beep(2);
      vio.rec.gflags |= G_MODAL;
      vio.rec.app_flags |= focused().bit;
      row_colour(focused().row, true);
      AMP_gobj_update();
      return 0;
    case 0xFFFE0003:
    case 0xFFFE0010:
    case 0xF0020004: return 0;
    case 7: vio.rec.gflags |= APP_READY; return 0;
    case 0xFFFE0033:
      // This message leaves the screen only when a complete choice has been made before.
      if (vio_status.vio_configured == 1) vio.rec.switch_op(vio.rec.parent);
      return 0;
    case 0xF0010001: {
      app_card_removed_while_busy();
      return 0;
    }
    default: {
      const int parent = vio.rec.parent;
      // The remaining messages go to the parent's handler; the range test comes first because the
      // parent id indexes app_table.
      APP_DESC* p = parent > 0 && parent < APP_IDS ? app_table[parent] : nullptr;
      return p && p->on_message ? p->on_message(msg, p1, p2) : 0;
    }
  }
}

int start() {
  APP_DESC& r = vio.rec;
  r.gflags |= G_FIRST | APP_STARTED;
  if (vio_status.vio_configured == 1) {
    r.gflags |= APP_READY;
    // The input counts as already confirmed, and vio_focus keeps its value from the last visit.
    vio_status.vio_chosen = 1;
  } else {
    // The application stays busy until done(), and APP_READY is left for message 7 to set.
    r.gflags |= APP_BUSY;
    vio_status.vio_focus = 1;
    app_set_vout_mode(app_select_vout_mode(app_vout.req));
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
    vio_status.vio_chosen = vio_status.vio_configured;
  }
  if (r.parent != 21 && r.parent != 22 && r.parent != 25) AMP_display_set_mirror(0);
  vio_status.vio_prev_vout_dev = app_vout.dev;
  // Layer 3 is left out here and in stop(), which shows the same five layers again.
  for (uint32_t layer : {0u, 1u, 2u, 4u, 5u}) AMP_gobj_hide_layer(layer);
  for (uint32_t o : {OBJ_HEAD_IN[0], OBJ_HEAD_IN[1], OBJ_HEAD_OUT[0], OBJ_HEAD_OUT[1]})
    AMP_gobj_show(o);
  for (uint32_t o = OBJ_FRAME_FIRST; o <= OBJ_FRAME_LAST; ++o) AMP_gobj_show(o);
  const int list = vio_status.vio_focus == 2 ? 1 : 0;
  headings(list, true);
  headings(1 - list, false);
  focused().row = focused().cursor = 0;
  show_entries(focused());
  printk("VIO (3) start");
  return 0;
}

int stop() {
  AMP_gobj_cmd17(3);
  for (uint32_t layer : {0u, 1u, 2u, 4u, 5u}) AMP_gobj_show_layer(layer);
  // Leaving may happen with the list still open, so its modal flag, its bit and its lit row are
  // cleared here too.
  vio_list& l = focused();
  vio.rec.gflags &= ~G_MODAL;
  vio.rec.app_flags &= ~l.bit;
  row_colour(l.row, false);
  const uint32_t* h = l.bit == 1 ? OBJ_HEAD_IN : OBJ_HEAD_OUT;
  AMP_gobj_set_color(h[0], 0x19, 0x19);
  AMP_gobj_set_color(h[1], 0x16, 0x1F);
  AMP_gobj_update();
  return 0;
}

void input_chosen(vio_list& l, int index) {
  l.selected = index;
  const uint32_t* table = vio_status.mode_table;
  if (index == 1) {
    sys_status.vin_mode = static_cast<uint8_t>(table[9]);
    vio_status.vin_type = 1;
  } else {
    // vio_mode_entry() may replace the resolution, so the value is stored back whether or not it
    // changed. A negative entry leaves vin_mode as it was.
    uint32_t res = user_pref.u32(0x0C);
    const int entry = vio_mode_entry(&res, vio_status.sensor_code);
    user_pref.set32(0x0C, res);
    if (entry >= 0) sys_status.vin_mode = static_cast<uint8_t>(table[entry]);
    vio_status.vin_type = 0;
  }
  if (vio_status.vio_configured == 1 && user_pref.u8(PREF_START_MODE) == 1) {
    // With an application busy the output is not touched; the pending flag records the change
    // instead.
    if (app_get_busy_app()) {
      sys_status.vout_change_pending = 1;
      return;
    }
    app_set_vout_mode(app_select_vout_mode(app_vout.req));
    // The recorder's mode is worked out after the new vin_mode is set, because
    // app_get_rec_vout_mode() depends on it.
    const uint8_t m = app_select_vout_mode(app_get_rec_vout_mode());
    app_vout_set_res_limit_flag(m);
    app_set_vout_mode(m);
    AMP_display_notify(2);
  }
}

void output_chosen(vio_list& l, int index) {
  // All four flags are cleared first so that exactly one output is set afterwards; index 3 ends in
  // the LCD default.
  sys_status.hdmi_plugin_flag = 0;
  vio_status.component_plugin_flag = 0;
  sys_status.cs_plugin_flag = 0;
  vio_status.lcd_out_flag = 0;
  switch (index) {
    case 0: sys_status.hdmi_plugin_flag = 1; break;
    case 1: vio_status.component_plugin_flag = 1; break;
    case 2: sys_status.cs_plugin_flag = 1; break;
    default: vio_status.lcd_out_flag = 1; break;
  }
  if (index < 3) AMP_display_set_mirror(0);
  // The bracketing around a busy recorder is left out: nothing sets it on.
  l.selected = index;
  vio_status.vout_sel = app_vout.req;
  sys_status.audio_path_on = 0;
  app_audio_output_select();
}

}  // namespace

// Returns an index into the mode table, 0 to 5, or -1 when the resolution has no entry. Resolution
// 2 gives 0 with sensor 4, 1 with sensor 12 and -1 with sensor 5.
int vio_mode_entry(uint32_t* res, uint32_t sensor) {
  auto in = [sensor](std::initializer_list<uint32_t> codes) {
    for (uint32_t c : codes)
      if (c == sensor) return true;
    return false;
  };
  switch (*res) {
    case 1:
    case 3:
    case 5:
    case 7:
      // A sensor outside this list cannot keep the resolution: 5 with sensor 5 becomes 8 and gives
      // entry 2, the same as asking for 8.
      if (in({4, 6, 7, 9, 10, 11, 12, 13, 16, 18, 28})) return 0;
      *res = 8;
      return 2;
    case 2:
    case 6:
      if (in({4, 7, 23, 27, 32, 33, 34})) return 0;
      if (in({12, 13, 15})) return 1;
      return -1;
    case 8: return 2;
    case 9:
    case 14: return 3;
    case 10:
    case 13: return 4;
    case 11:
    case 12:
    case 15:
    case 16: return 5;
    default: return -1;
  }
}

void app_vio_install() {
  vio.rec = APP_DESC{3, 4, 0, 0, 0, 0x8, 0, on_message, app_switch, start, stop};
  // The order matters: focused() and headings() take index 0 as the input list and 1 as the output
  // list. The values fill vio_list by position.
  vio.lists[0] = {1, 2, 0, 0, 0, input_chosen, {"Sensor", "YUV auto detect"}};
  vio.lists[1] = {2, 4, 0, 0, 0, output_chosen, {"HDMI", "TV Component", "TV Composite", "LCD"}};
  app_table[3] = &vio.rec;
}
