// The DSP interface is below the middleware.
#include "mw/mw.h"
