// The small applications' dialog and busy box: their state, their objects and one console line
// each time they change, so that what the user is asked can be followed on the console too.
#include "apps/app_dialog.h"

#include <cstdio>

#include "appfw/amp_gfx.h"
#include "printk.h"
#include "vireo/app_pref.h"

namespace {

constexpr uint32_t KEY_UP = 0xFFFE0000, KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002,
                   KEY_R = 0xFFFE0003, KEY_MENU = 0xFFFE0010, KEY_SET = 0xFFFE0011;
constexpr uint32_t STR_TITLE = 0x3F1, STR_OPTION = 0x3F2;  // run-time strings, 0x3F2 to 0x3F4
constexpr uint32_t BUSY_STEP_OBJ = 0x13E;                  // + step

struct {
  gui_dialog_t* shown;
  gui_busy_state busy;
} dv;

void set_text(uint32_t string, const char* text) {
  char16_t w[48];
  size_t i = 0;
  for (; text && text[i] && i + 1 < std::size(w); ++i) w[i] = static_cast<char16_t>(text[i]);
  w[i] = 0;
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), string, w);
}

void draw(const gui_dialog_t& d) {
  set_text(STR_TITLE, d.title);
  AMP_gobj_set_str(GUI_DIALOG_TITLE_OBJ, STR_TITLE);
  for (uint32_t i = 0; i < 3; ++i) {
    set_text(STR_OPTION + i, d.opt[i].text ? d.opt[i].text : "");
    AMP_gobj_set_str(GUI_DIALOG_OBJ + 4 + i, STR_OPTION + i);
    AMP_gobj_set_color(GUI_DIALOG_OBJ + 4 + i, i == d.sel ? 36 : 22, i == d.sel ? 47 : 31);
  }
  // The frames, the title and the three items; the busy box's step objects stay hidden.
  for (uint32_t o = GUI_DIALOG_OBJ; o <= GUI_DIALOG_OBJ + 6; ++o) AMP_gobj_show(o);
  AMP_gobj_update();
  const char* chosen = d.opt[d.sel].text ? d.opt[d.sel].text : "";
  printk("dialog: %s [%s]", d.title, chosen);
}

int run(gui_dialog_t* d, uint32_t option) {
  gui_dialog_hide();
  printk("dialog: %s -> %s", d->title, d->opt[option].text ? d->opt[option].text : "");
  return d->opt[option].handler ? d->opt[option].handler() : 0;
}

}  // namespace

int gui_dialog_show(gui_dialog_t* d) {
  if (!d) return -1;
  if (d->sel > 2) d->sel = d->highlight;
  dv.shown = d;
  draw(*d);
  return 0;
}

int gui_dialog_hide() {
  if (!dv.shown) return 0;
  dv.shown = nullptr;
  for (uint32_t o = GUI_DIALOG_OBJ; o <= GUI_DIALOG_OBJ + 8; ++o) AMP_gobj_hide(o);
  AMP_gobj_update();
  return 0;
}

const gui_dialog_t* gui_dialog_shown() { return dv.shown; }

int gui_dialog_on_key(gui_dialog_t* d, uint32_t msg, bool owner_busy) {
  if (!d) return -1;
  const uint32_t step = d->type == 2 ? 2 : d->type == 3 ? 1 : 0;
  switch (msg) {
    case KEY_DOWN:
    case KEY_UP: {
      const int32_t next = static_cast<int32_t>(d->sel) + (msg == KEY_DOWN ? 1 : -1) *
                                                              static_cast<int32_t>(step);
      if (next >= 0 && next <= 2) d->sel = static_cast<uint32_t>(next);
      if (dv.shown == d) draw(*d);
      return 0;
    }
    case KEY_L:
    case KEY_R: return 0;
    case KEY_SET: run(d, d->sel); return 0;
    case KEY_MENU:
      d->sel = 2;
      run(d, 2);
      return 0;
    case 0xF0020001:
      gui_dialog_hide();
      return owner_busy ? -1 : 0;
    default: return -1;
  }
}

int gui_busy_box_start(const char* title, int steps) {
  dv.busy = {};
  dv.busy.shown = 1;
  dv.busy.steps = steps;
  gui_busy_box_title(title);
  AMP_gobj_show(GUI_DIALOG_OBJ);
  AMP_gobj_show(GUI_DIALOG_TITLE_OBJ);
  AMP_gobj_update();
  printk("busy: %s", dv.busy.title);
  return 0;
}

int gui_busy_box_stop() {
  if (!dv.busy.shown) return 0;
  dv.busy.shown = 0;
  AMP_gobj_hide(GUI_DIALOG_OBJ);
  AMP_gobj_hide(GUI_DIALOG_TITLE_OBJ);
  for (int32_t i = 0; i < dv.busy.steps; ++i) AMP_gobj_hide(BUSY_STEP_OBJ + static_cast<uint32_t>(i));
  AMP_gobj_update();
  return 0;
}

int gui_busy_box_step() {
  if (!dv.busy.shown || dv.busy.steps <= 0) return -1;
  const int32_t n = dv.busy.step;
  AMP_gobj_show(BUSY_STEP_OBJ + static_cast<uint32_t>(n));
  if (n == dv.busy.steps - 1)
    for (int32_t i = 0; i < dv.busy.steps; ++i) AMP_gobj_hide(BUSY_STEP_OBJ + static_cast<uint32_t>(i));
  dv.busy.step = (n + 1) % dv.busy.steps;
  AMP_gobj_update();
  return 0;
}

int gui_busy_box_title(const char* title) {
  std::snprintf(dv.busy.title, sizeof dv.busy.title, "%s", title ? title : "");
  set_text(STR_TITLE, dv.busy.title);
  return AMP_gobj_set_str(GUI_DIALOG_TITLE_OBJ, STR_TITLE);
}

const gui_busy_state& gui_busy_box() { return dv.busy; }
