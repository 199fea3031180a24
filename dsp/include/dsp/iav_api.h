// The DSP operation API: the mode-checked calls through which the recorder, the players and the
// audio set-ups ask the DSP to act. A refused call sends nothing and returns -1; a call that sent
// commands returns the OR of their queueing results (0 when all were queued).
#pragma once
#include <cstdint>

// Real-time rate-control factor (in 1/256; the bit-rate monitor keeps it within 100 to 512),
// sent while encoding or while the default configuration is built; -1 in any other mode.
int dsp_set_rate_control(uint32_t factor);
