// The PC camera's feed: while the web camera encodes, the DSP's Motion-JPEG pictures of the live
// view go one by one into the PC-camera stream, which sends them to the host.
#pragma once
#include <cstdint>

// Starts the DSP's Motion JPEG at `quality` (the JPEG quality scale, 1-100) and the task that
// hands its pictures to the stream. The DSP must be in live view. 0, or -1 with a line.
int32_t rec_pccam_start(int32_t quality);
// Ends the Motion JPEG, waits for the task to have handed its last picture, closes the stream.
void rec_pccam_stop();
bool rec_pccam_running();
// Pictures handed to the stream since the last start.
uint32_t rec_pccam_frames();
