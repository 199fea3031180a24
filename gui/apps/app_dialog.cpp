// The small applications' dialog and busy box: their state, their objects and one console line
// each time they change, so that what the user is asked can be followed on the console too.
#include "apps/app_dialog.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "appfw/amp_gfx.h"
#include "printk.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

constexpr uint32_t KEY_UP = 0xFFFE0000, KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002,
                   KEY_R = 0xFFFE0003, KEY_MENU = 0xFFFE0010, KEY_SET = 0xFFFE0011;
constexpr uint32_t CARD_OUT_BUSY = 0xF0010001, CLOSE = 0xF0020004, DEFERRED = 0xF0020001;
// The title has one run-time string and the options have three, so four literal texts can be on
// screen without overwriting each other.
constexpr uint32_t STR_TITLE = 0x3F1, STR_OPTION = 0x3F2;  // run-time strings, 0x3F2 to 0x3F4
// The three items take 0x13A to 0x13C and the busy object follows at once, so loops over the items
// must stop at OBJ_ITEM + 2.
constexpr uint32_t OBJ_FRAME = 0x136, OBJ_BAR = 0x137, OBJ_BORDER = 0x138, OBJ_ITEM = 0x13A,
                   OBJ_BUSY = 0x13D;
constexpr uint32_t NORMAL[2] = {22, 31}, HIGHLIGHT[2] = {36, 47};
constexpr const char* BUSY_TEXT[4] = {"Processing", "Processing.", "Processing..", "Processing..."};

// The dialog is borrowed from the caller, not copied, so it has to live for as long as it is
// shown.
struct {
  gui_dialog_t* shown;
  gui_busy_state busy;
  gui_busy_t box;  // the busy box's animation
} dv;

// Each byte becomes one 16-bit unit, which suits ASCII. At most 47 characters are kept, as the
// last cell holds the terminator, and a null text becomes an empty string. The text is stored
// under the current language only.
void set_text(uint32_t string, const char* text) {
  char16_t w[48];
  size_t i = 0;
  for (; text && text[i] && i + 1 < std::size(w); ++i) w[i] = static_cast<char16_t>(text[i]);
  w[i] = 0;
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), string, w);
}

void colour(uint32_t obj, const uint32_t (&c)[2]) { AMP_gobj_set_color(obj, c[0], c[1]); }

// A text on an object: its string id as it is, or a given text through the run-time string.
void put(uint32_t obj, const gui_text& t, uint32_t runtime) {
  if (t.id) {
    AMP_gobj_set_str(obj, t.id);
    return;
  }
  set_text(runtime, t.text ? t.text : "");
  AMP_gobj_set_str(obj, runtime);
}

// Draws the whole state from d, so a caller changes the selection and calls again. The selection
// must be 0 to 2 because it indexes the options in the console line.
void draw(const gui_dialog_t& d) {
  put(GUI_DIALOG_TITLE_OBJ, d.title, STR_TITLE);
  for (uint32_t i = 0; i < 3; ++i) {
    put(OBJ_ITEM + i, d.opt[i].str, STR_OPTION + i);
    colour(OBJ_ITEM + i, i == d.sel ? HIGHLIGHT : NORMAL);
  }
  // The frames, the title and the three items; the busy objects stay hidden.
  for (uint32_t o = GUI_DIALOG_OBJ; o <= OBJ_ITEM + 2; ++o) AMP_gobj_show(o);
  // Over the menu, the menu's own frame goes.
  if (app_cur_id == 4)
    for (uint32_t o = 0xA0; o <= 0xA5; ++o) AMP_gobj_hide(o);
  AMP_gobj_update();
  printk("dialog: %s [%s]", d.title.c_str(), d.opt[d.sel].str.c_str());
}

// Hiding comes before the handler, so a dialog which the handler opens is not hidden again. An
// option without a handler answers 0.
int run(gui_dialog_t* d, uint32_t option) {
  gui_dialog_hide();
  printk("dialog: %s -> %s", d->title.c_str(), d->opt[option].str.c_str());
  return d->opt[option].handler ? d->opt[option].handler() : 0;
}

// The message goes to the current application's parent; -1 without one.
int to_parent(uint32_t msg) {
  const APP_DESC* a = app_cur();
  // The range test protects the table index that follows.
  if (!a || a->parent < 0 || a->parent >= APP_IDS) return -1;
  const APP_DESC* p = app_table[a->parent];
  return p && p->on_message ? p->on_message(msg, 0, 0) : -1;
}

}  // namespace

const char* gui_text::c_str() const {
  if (!id) return text ? text : "";
  // Two texts may be read for one line.
  static char ring[2][64];
  // The two buffers take turns, so a result holds until the second lookup after it; a third text
  // in one line would overwrite the first.
  static uint32_t next;
  char* out = ring[next++ % 2];
  const char16_t* u = nullptr;
  size_t n = 0;
  // A failed lookup leaves the length at 0 and so gives an empty text.
  if (AMP_gobj_get_str(id, &u) >= 0 && u)
    for (; u[n] && n + 1 < sizeof ring[0]; ++n) out[n] = static_cast<char>(u[n]);
  out[n] = 0;
  return out;
}

int gui_dialog_show(gui_dialog_t* d) {
  if (!d) return -1;
  // A selection past the three options is replaced by the dialog's highlight; a valid one survives
  // reopening.
  if (d->sel > 2) d->sel = d->highlight;
  dv.shown = d;
  draw(*d);
  return 0;
}

int gui_dialog_hide() {
  dv.shown = nullptr;
  for (uint32_t o = GUI_DIALOG_OBJ; o <= GUI_BUSY_FIRST_OBJ + GUI_BUSY_MAX - 1; ++o) AMP_gobj_hide(o);
  AMP_gobj_update();
  return 0;
}

const gui_dialog_t* gui_dialog_shown() { return dv.shown; }

int gui_dialog_on_key(gui_dialog_t* d, uint32_t msg) {
  if (!d) return -1;
  if (dv.shown != d) gui_dialog_show(d);
  // Type 2 jumps between the outer options, 0 and 2, and type 3 visits all three. Other types have
  // a step of 0, so up and down change nothing.
  const uint32_t step = d->type == 2 ? 2 : d->type == 3 ? 1 : 0;
  switch (msg) {
    case KEY_DOWN:
    case KEY_UP: {
      // Signed arithmetic lets a move up from 0 come out negative and be refused. The selection
      // stops at the ends and does not wrap.
      const int32_t next = static_cast<int32_t>(d->sel) + (msg == KEY_DOWN ? 1 : -1) *
                                                              static_cast<int32_t>(step);
      if (step && next >= 0 && next <= 2) {
        d->sel = static_cast<uint32_t>(next);
        draw(*d);
      }
      return 0;
    }
    case KEY_L:
    case KEY_R: return 0;
    case KEY_SET:
      printk("HMSG_USER_SET_BUTTON_format");
      return run(d, d->sel);
    // The menu key takes the third option, whichever one is highlighted, and runs its handler.
    case KEY_MENU:
      d->sel = 2;
      return run(d, 2);
    case CARD_OUT_BUSY:
    case CLOSE:
      AMP_gobj_show_layer(0);
      gui_dialog_hide();
      return app_cur_id == APP_CAL_POPUP ? -1 : to_parent(msg);
    case DEFERRED: {
      const APP_DESC* a = app_cur();
      // Only a busy application loses its dialog here; otherwise it stays up and the answer is 0.
      if (!a || !(a->gflags & APP_BUSY)) return 0;
      AMP_gobj_show_layer(0);
      gui_dialog_hide();
      return -1;
    }
    default:
      printk("default 0x%08x", static_cast<unsigned>(msg));
      AMP_gobj_show_layer(0);
      AMP_gobj_update();
      return -1;
  }
}

// ---- the busy animation ----

int gui_busy_start(gui_busy_t* b) {
  if (!b) return -1;
  b->step = 0;
  for (uint32_t o : {OBJ_FRAME, OBJ_BAR, OBJ_BORDER}) AMP_gobj_show(o);
  AMP_gobj_set_str(GUI_DIALOG_TITLE_OBJ, b->str);
  AMP_gobj_show(GUI_DIALOG_TITLE_OBJ);
  AMP_gobj_show(OBJ_BUSY);
  // The second text borrows the third option's object, and an id of 0 leaves it out.
  if (b->str2) {
    AMP_gobj_set_str(OBJ_ITEM + 2, b->str2);
    colour(OBJ_ITEM + 2, HIGHLIGHT);
    AMP_gobj_show(OBJ_ITEM + 2);
  }
  return AMP_gobj_update();
}

// Each call shows one more block, and the call after the last hides them all. With 3 blocks the
// cycle takes 4 calls: one, two, three, none.
int gui_busy_step(gui_busy_t* b) {
  if (!b) return -1;
  const uint32_t n = std::min(b->n, GUI_BUSY_MAX);
  if (b->step >= n) {
    for (uint32_t i = 0; i < n; ++i) AMP_gobj_hide(GUI_BUSY_FIRST_OBJ + i);
    b->step = 0;
  } else {
    AMP_gobj_show(GUI_BUSY_FIRST_OBJ + b->step);
    ++b->step;
  }
  return AMP_gobj_update();
}

int gui_busy_text_step(gui_busy_t* b) {
  if (!b) return -1;
  // A period of 0 is taken as 1, since a remainder by 0 is undefined.
  b->text_step = (b->text_step + 1) % std::max<uint32_t>(b->period, 1);
  set_text(b->str, BUSY_TEXT[b->text_step % 4]);
  AMP_gobj_set_str(GUI_DIALOG_TITLE_OBJ, b->str);
  return AMP_gobj_update();
}

int gui_busy_stop(gui_busy_t* b) {
  if (!b) return -1;
  for (uint32_t o = OBJ_FRAME; o <= GUI_DIALOG_TITLE_OBJ; ++o) AMP_gobj_hide(o);
  const uint32_t n = std::min(b->n, GUI_BUSY_MAX);
  // The bound is inclusive because OBJ_BUSY itself is the first id: with n at 2, 0x13D to 0x13F
  // are hidden.
  for (uint32_t i = 0; i <= n; ++i) AMP_gobj_hide(OBJ_BUSY + i);
  for (uint32_t i = 0; i < 3; ++i) AMP_gobj_hide(OBJ_ITEM + i);
  b->step = 0;
  b->flags = 0;
  return AMP_gobj_update();
}

// ---- the small applications' busy box ----

int gui_busy_box_start(const char* title, int steps) {
  dv.busy = {};
  dv.busy.shown = 1;
  dv.busy.steps = steps;
  // A negative step count would turn into a huge unsigned number, so it is raised to 0.
  dv.box = {STR_TITLE, static_cast<uint32_t>(std::max(steps, 0)), 0, 4, 0, 0, 0};
  // The title goes into the run-time string first, because the start only attaches that string to
  // the title object.
  gui_busy_box_title(title);
  gui_busy_start(&dv.box);
  printk("busy: %s", dv.busy.title);
  return 0;
}

int gui_busy_box_stop() {
  // Without this test, a stop with no box up would hide objects that a dialog shares with it.
  if (!dv.busy.shown) return 0;
  dv.busy.shown = 0;
  return gui_busy_stop(&dv.box);
}

int gui_busy_box_step() {
  if (!dv.busy.shown || dv.busy.steps <= 0) return -1;
  gui_busy_step(&dv.box);
  // The state handed out by gui_busy_box mirrors the animation, so it is refreshed after each
  // step.
  dv.busy.step = static_cast<int32_t>(dv.box.step);
  return 0;
}

int gui_busy_box_title(const char* title) {
  std::snprintf(dv.busy.title, sizeof dv.busy.title, "%s", title ? title : "");
  set_text(STR_TITLE, dv.busy.title);
  return AMP_gobj_set_str(GUI_DIALOG_TITLE_OBJ, STR_TITLE);
}

int gui_busy_box_text_step() {
  if (!dv.busy.shown) return -1;
  gui_busy_text_step(&dv.box);
  // The animated text has just replaced the title on screen, and the state's copy follows it.
  std::snprintf(dv.busy.title, sizeof dv.busy.title, "%s", BUSY_TEXT[dv.box.text_step % 4]);
  return static_cast<int>(dv.box.text_step);
}

const gui_busy_state& gui_busy_box() { return dv.busy; }
