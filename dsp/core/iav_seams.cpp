// Calls whose owners come later: binding an object on the DSP side belongs to the DSP's message
// records, and the audio encoder keeps its own frame notification. Until they exist the calls
// reach these.
#include "dsp/iavobj.h"

void iav_dsp_bind_obj(uint32_t, const iavobj_t*) {}
void aud_enc_set_frame_thres(int16_t, uint32_t) {}
