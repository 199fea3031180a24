// The plate and over-speed keyboards. One engine serves both: a window is its grid, its keys'
// objects and characters, its preference field and its strings; the edit state is the window's
// own and is cleared each time it opens.
#include "apps/app_keywin.h"

#include <algorithm>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_vout.h"
#include "printk.h"
#include "vireo/app_pref.h"
#include "vireo/app_widgets.h"

uint8_t platewin_closed;
uint8_t speedwin_closed;

namespace {

constexpr uint32_t KEY_LEFT = 0xFFFE0000, KEY_RIGHT = 0xFFFE0001, KEY_DOWN = 0xFFFE0002,
                   KEY_UP = 0xFFFE0003, KEY_SET = 0xFFFE0011, KEY_CLOSE = 0xFFFE0026;
constexpr uint32_t OBJ_HINT = 353, STR_HINT = 975;
// What a key does besides typing its character.
constexpr char CONFIRM = 1, DELETE = 2;

struct window_desc {
  const char* name;  // "plate" or "over_speed", as the console names the field
  uint16_t pref, field;  // preference offset and size
  int32_t rows, cols, max_len;
  bool no_leading_zero;
  uint32_t str_text;
  const uint16_t* key_obj;  // by key index
  const char* keys;         // by key index: the character, CONFIRM or DELETE
  uint32_t key_bmp;         // the keys' bitmaps: normal at + 2 x index, highlighted one above
  uint32_t frame[3];        // the window's other objects; [1] shows the typed text
  uint8_t* closed;
  bool clear_after_confirm;
};

constexpr uint16_t PLATE_OBJ[25] = {356, 357, 358, 359, 360, 361, 362, 363, 364, 365, 366, 367, 368,
                                    369, 370, 371, 372, 373, 374, 375, 376, 377, 378, 379, 380};
constexpr uint16_t SPEED_OBJ[12] = {404, 405, 406, 407, 408, 409, 410, 411, 412, 403, 402, 401};
// Confirm, delete, space, the ten digits and the twelve letters a plate uses.
constexpr char PLATE_KEYS[] = "\1\2 0123456789ABEKMHOPCTYX";
constexpr char SPEED_KEYS[] = "1234567890\2\1";
static_assert(sizeof PLATE_KEYS - 1 == 25 && sizeof SPEED_KEYS - 1 == 12);

const window_desc PLATE{"plate", 0xA6, 12, 5, 5, 10, false, 588, PLATE_OBJ, PLATE_KEYS, 164,
                       {352, 354, 355}, &platewin_closed, true};
const window_desc SPEED{"over_speed", 0xB8, 5, 4, 3, 3, true, 1014, SPEED_OBJ, SPEED_KEYS, 264,
                       {352, 400, 355}, &speedwin_closed, false};

struct window {
  const window_desc& d;
  keywin_state_t s;
};
window plate{PLATE, {}};
window speed{SPEED, {}};

int32_t key_index(const window& w) { return w.s.row * w.d.cols + w.s.col; }

void draw(window& w) {
  const int32_t cur = key_index(w);
  for (int32_t i = 0; i < w.d.rows * w.d.cols; ++i)
    AMP_gobj_set_bmp(w.d.key_obj[i], w.d.key_bmp + 2 * static_cast<uint32_t>(i) + (i == cur));
  char t[sizeof w.s.text + 1];
  std::memcpy(t, w.s.text, sizeof w.s.text);
  t[std::clamp<int32_t>(w.s.length, 0, w.d.field - 1)] = 0;
  char16_t u[sizeof t];
  gui_str_to_ustr(u, t);
  AMP_gobj_set_str_text(0, w.d.str_text, u);
  // Assigned again so that the text object is drawn anew with the new text.
  AMP_gobj_set_str(w.d.frame[1], w.d.str_text);
}

void show_objects(const window& w, bool on) {
  const auto op = on ? AMP_gobj_show : AMP_gobj_hide;
  for (uint32_t o : w.d.frame) op(o);
  for (int32_t i = 0; i < w.d.rows * w.d.cols; ++i) op(w.d.key_obj[i]);
  if (!on) AMP_gobj_hide(OBJ_HINT);
  AMP_gobj_update();
}

void redraw(window& w) {
  if (w.s.open) {
    draw(w);
    show_objects(w, true);
  } else {
    show_objects(w, false);
  }
}

void close(window& w, int saved) {
  w.s.open = 0;
  show_objects(w, false);
  printk(">>>>> platewin_exit %d", saved);
}

void start(window& w) {
  // A monitor on HDMI or AV gets the output mode again, so that the window is drawn on it.
  if (sys_status.hdmi_plugin_flag || sys_status.cs_plugin_flag)
    app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
  w.s = {};
  // The stored text may lack its terminator: never read past the field.
  const auto* f = reinterpret_cast<const char*>(&user_pref.b[w.d.pref]);
  const auto n = static_cast<int32_t>(strnlen(f, w.d.field));
  w.s.length = std::min(n, w.d.max_len);
  std::memcpy(w.s.text, f, static_cast<size_t>(w.s.length));
  draw(w);
  show_objects(w, true);
  w.s.open = 1;
}

void confirm(window& w) {
  uint8_t* f = &user_pref.b[w.d.pref];
  std::memset(f, 0, w.d.field);
  w.s.text[w.s.length] = 0;
  std::memcpy(f, w.s.text, static_cast<size_t>(w.s.length));
  printk("p_data.%s = %s", w.d.name, w.s.text);
  app_pref_save();
  *w.d.closed = 1;
  close(w, 1);
  if (w.d.clear_after_confirm) {
    std::memset(w.s.text, 0, sizeof w.s.text);
    w.s.length = 0;
  }
}

void press(window& w) {
  printk("HMSG_USER_SET_BUTTON");
  const char k = w.d.keys[key_index(w)];
  if (k == CONFIRM) {
    confirm(w);
  } else if (k == DELETE) {
    if (w.s.length == 0) {
      *w.d.closed = 1;
      close(w, 0);
    } else {
      w.s.text[--w.s.length] = 0;
    }
  } else if (w.s.length < w.d.max_len && !(w.d.no_leading_zero && w.s.length == 0 && k == '0')) {
    printk("add_char");
    w.s.text[w.s.length++] = k;
  }
}

void on_msg(window& w, uint32_t msg) {
  w.s.handled = 1;
  switch (msg) {
    case KEY_LEFT: w.s.col = w.s.col == 0 ? w.d.cols - 1 : w.s.col - 1; break;
    case KEY_RIGHT: w.s.col = w.s.col == w.d.cols - 1 ? 0 : w.s.col + 1; break;
    case KEY_DOWN: w.s.row = w.s.row == w.d.rows - 1 ? 0 : w.s.row + 1; break;
    case KEY_UP: w.s.row = w.s.row == 0 ? w.d.rows - 1 : w.s.row - 1; break;
    case KEY_SET: press(w); break;
    case KEY_CLOSE:
      *w.d.closed = 1;
      close(w, 0);
      break;
    default: w.s.handled = 0; return;
  }
  redraw(w);
}

}  // namespace

void plate_window_start() { start(plate); }
void plate_window_on_msg(uint32_t msg) { on_msg(plate, msg); }
int plate_window_is_open() { return plate.s.open; }
void plate_window_show_msg() {
  plate.s.msg_show = 1;
  AMP_gobj_set_str(OBJ_HINT, STR_HINT);
  AMP_gobj_show(OBJ_HINT);
  AMP_gobj_update();
}
const keywin_state_t& plate_window_state() { return plate.s; }

void over_speed_window_start() { start(speed); }
void over_speed_window_on_msg(uint32_t msg) { on_msg(speed, msg); }
int over_speed_window_is_open() { return speed.s.open; }
const keywin_state_t& over_speed_window_state() { return speed.s; }
