// The two small on-screen keyboards of the recording stamp: the licence plate (5 x 5 keys, up to
// ten characters) and the over-speed limit (4 x 3 keys, up to three digits). A pop-up of the menu
// opens one, feeds it its key messages and closes it when its closed byte is set; the typed text
// reaches the preference block only on confirm.
#pragma once
#include <cstdint>

// Set to 1 whenever the window closes, for the pop-up that hosts it.
extern uint8_t platewin_closed;
extern uint8_t speedwin_closed;

// Both windows' edit state, as the console and the tests see it.
struct keywin_state_t {
  int32_t length;
  char text[12];
  int32_t row, col;
  int32_t handled;  // 1 while a key message is the window's, 0 for one it does not take
  int32_t open;
  int32_t msg_show, msg_state;  // the plate window's hint message
};

void plate_window_start();
void plate_window_on_msg(uint32_t msg);
int plate_window_is_open();
// Shows the hint "Number plate:" under the text.
void plate_window_show_msg();
const keywin_state_t& plate_window_state();

void over_speed_window_start();
void over_speed_window_on_msg(uint32_t msg);
int over_speed_window_is_open();
const keywin_state_t& over_speed_window_state();
