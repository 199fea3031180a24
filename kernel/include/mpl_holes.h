// The free holes of a variable pool, for the pool report of the system services.
#pragma once
#include "kernel.h"

struct T_MPLHOLE {
  VP addr;
  UINT size;
};

// Fills the pool's area and size and at most `max` holes in address order; `count` is the
// number of holes the pool has (it may exceed `max`).
ER ref_mpl_holes(ID mplid, VP* area, UINT* size, T_MPLHOLE* holes, int max, int* count);
