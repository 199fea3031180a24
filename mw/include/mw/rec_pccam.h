// The PC camera's feed: while the web camera encodes, the DSP's Motion-JPEG pictures of the live
// view and the microphone's sound go block by block into the PC-camera stream, which sends them
// to the host.
#pragma once
#include <cstdint>

// The Motion JPEG's quality on the JPEG scale (1-100, 50 the standard tables; values outside
// are taken to the nearest end) for the next start; 50 until set.
void rec_pccam_set_quality(int32_t quality);
// Starts the DSP's Motion JPEG at the quality set, the microphone's PCM, and the task that hands
// both to the stream. The DSP must be in live view. 0, or -1 with a line.
int32_t rec_pccam_start();
// Ends the Motion JPEG, waits for the task to have handed its last picture, closes the stream.
void rec_pccam_stop();
bool rec_pccam_running();
