// The DSP interface is below the shell, which prints its diagnostics.
#include "qovsh.h"
