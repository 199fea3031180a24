// Calls whose owners come later: the audio encoder keeps its own frame notification. Until it
// exists the call reaches this.
#include "dsp/iavobj.h"

void aud_enc_set_frame_thres(int16_t, uint32_t) {}
