// The board's hooks called at start-up.
#pragma once

// One fixed write to the clock controller (the main task, before the system services start).
void board_clock_setup();
// The board's user-interface start (the main task, after the user-interface step).
void board_ui_start();
// Whether a jack (0 to 7) is plugged: 1 the AV jack, 4 the HDMI cable, 5 the video input (the boot
// option yuv=enable); 3 and 7 never. Jack 6 is the power source: 1 external, 2 the battery. Any
// other jack is reported as unknown and reads 0.
int jack_detect(int jack);
