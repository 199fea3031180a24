// The DSP model judges the firmware's coders: it never sees the firmware's DSP headers.
#include "dsp/mb_exchange.h"
