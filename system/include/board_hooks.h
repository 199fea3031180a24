// The board's hooks called at start-up.
#pragma once

// One fixed write to the clock controller (the main task, before the system services start).
void board_clock_setup();
// The board's user-interface start (the main task, after the user-interface step).
void board_ui_start();
