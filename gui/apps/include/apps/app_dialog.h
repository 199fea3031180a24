// The three-option dialog of the small applications (objects 0x136 to 0x13E) and the busy box
// with its step animation.
#pragma once
#include <cstddef>
#include <cstdint>

// A dialog's text: the id of a string of the GUI table, shown in the current language (0 a
// blank). Callers that have no id for a text yet may still give the text itself, which the
// dialog loads into a run-time string.
struct gui_text {
  uint32_t id = 0;
  const char* text = nullptr;
  constexpr gui_text() = default;
  constexpr gui_text(std::nullptr_t) {}
  constexpr gui_text(const char* t) : text(t) {}
  constexpr gui_text(uint32_t string_id) : id(string_id) {}
  constexpr gui_text(int string_id) : id(static_cast<uint32_t>(string_id)) {}
  // The text as the console reads it: the table's, in the current language, for an id (kept in
  // one of two rotating buffers), "" for a blank.
  const char* c_str() const;
  operator const char*() const { return c_str(); }
};

struct gui_dialog_option {
  gui_text str;  // blank when 0
  int (*handler)();
};
// type 1: one fixed choice; type 2: UP/DOWN step over options 0 and 2; type 3: step 1.
struct gui_dialog_t {
  uint32_t type;
  gui_text title;  // string id
  uint32_t word;
  uint32_t sel;        // the stored selection, kept from one showing to the next
  uint32_t highlight;  // the option highlighted when first shown
  gui_dialog_option opt[3];
};

inline constexpr uint32_t GUI_DIALOG_OBJ = 0x136;  // to 0x13E
inline constexpr uint32_t GUI_DIALOG_TITLE_OBJ = 0x139;

int gui_dialog_show(gui_dialog_t* d);
int gui_dialog_hide();
// The dialog's keys and messages (a dialog not on the screen is shown first). UP and DOWN step
// by the kind's step (none for kind 1), L and R are swallowed: 0. SET hides the dialog and runs
// the selected item, the menu key selects and runs item 2: the item's result. A card removed
// while busy (0xF0010001) and 0xF0020004 close it and go to the current application's parent
// (-1 in the calibration pop-up); a deferred switch (0xF0020001) closes it only while the
// current application is busy (-1). Any other message: -1.
int gui_dialog_on_key(gui_dialog_t* d, uint32_t msg);
// The dialog on the screen (null none).
const gui_dialog_t* gui_dialog_shown();

// The busy animation in the dialog's box: the text (a run-time string) on the title, a second
// string in the highlight colour on the last item, and `n` animation objects from 0x13E shown
// one more at each step and all hidden after the last.
struct gui_busy_t {
  uint32_t str;   // run-time string of the text
  uint32_t n;     // animation objects
  uint32_t step;  // of the animation
  uint32_t period;  // the text's steps: "Processing" with no dot to three dots
  uint32_t flags;
  uint32_t str2;       // the second line (0 none)
  uint32_t text_step;  // of the text
};
int gui_busy_start(gui_busy_t* b);
int gui_busy_stop(gui_busy_t* b);
int gui_busy_step(gui_busy_t* b);
int gui_busy_text_step(gui_busy_t* b);
inline constexpr uint32_t GUI_BUSY_FIRST_OBJ = 0x13E;
inline constexpr uint32_t GUI_BUSY_MAX = 9;  // 0x13E to 0x146

// The small applications' busy box: a busy animation with a title of their own.
int gui_busy_box_start(const char* title, int steps);
int gui_busy_box_stop();
int gui_busy_box_step();
// Rewrites the box's title.
int gui_busy_box_title(const char* title);
// The next of the four "Processing" texts on the title; its number, -1 with no box.
int gui_busy_box_text_step();
// What the console and the tests see of the box.
struct gui_busy_state {
  uint8_t shown;
  int32_t steps, step;
  char title[32];
};
const gui_busy_state& gui_busy_box();
