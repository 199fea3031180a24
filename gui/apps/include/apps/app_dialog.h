// The three-option dialog of the small applications (objects 0x136 to 0x13E) and the busy box
// with its step animation.
#pragma once
#include <cstdint>

struct gui_dialog_option {
  const char* text;  // blank when null
  int (*handler)();
};
// type 1: one fixed choice; type 2: UP/DOWN step over options 0 and 2; type 3: step 1.
struct gui_dialog_t {
  uint32_t type;
  const char* title;
  uint32_t word;
  uint32_t sel;        // the stored selection, kept from one showing to the next
  uint32_t highlight;  // the option highlighted when first shown
  gui_dialog_option opt[3];
};

inline constexpr uint32_t GUI_DIALOG_OBJ = 0x136;  // to 0x13E
inline constexpr uint32_t GUI_DIALOG_TITLE_OBJ = 0x139;

int gui_dialog_show(gui_dialog_t* d);
int gui_dialog_hide();
// The dialog's keys: 0 when consumed, -1 when not. DOWN and UP step by the type's step, L and R
// are swallowed, SET hides the dialog and runs the selected option, the menu key selects and
// runs option 2; a deferred switch (0xF0020001) hides it and is refused (-1) while the owner is
// busy.
int gui_dialog_on_key(gui_dialog_t* d, uint32_t msg, bool owner_busy);
// The dialog on the screen (null none).
const gui_dialog_t* gui_dialog_shown();

// The busy box with a title and `steps` step objects.
int gui_busy_box_start(const char* title, int steps);
int gui_busy_box_stop();
// Shows step `n` of the box and hides those after the last; the next step.
int gui_busy_box_step();
// Rewrites the box's title (the firmware update's four-state text).
int gui_busy_box_title(const char* title);
// What the console and the tests see of the box.
struct gui_busy_state {
  uint8_t shown;
  int32_t steps, step;
  char title[32];
};
const gui_busy_state& gui_busy_box();
