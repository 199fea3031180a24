#include <cstring>

#include "mpl_holes.h"
#include "objects.h"

using namespace kernel;

ER ref_mpl_holes(ID mplid, VP* area, UINT* size, T_MPLHOLE* holes, int max, int* count) {
  KSVC_NOCHECK();
  MPLCB* c;
  if (ER er = obj_lookup(mpl_table, mplid, &c); er != E_OK) return er;
  *area = c->area;
  *size = c->size;
  int n = 0;
  // The free list is kept in address order; a lap of more links than the area has words is a
  // broken list, and the walk stops there.
  for (uint32_t f = c->free_head, steps = 0; f != MPL_NIL && f < c->size && steps <= c->size / 4;
       ++steps) {
    uint32_t next = 0, sz = 0;
    std::memcpy(&next, c->area + f, sizeof next);
    std::memcpy(&sz, c->area + f + 8, sizeof sz);
    if (n < max && holes) holes[n] = T_MPLHOLE{c->area + f, sz};
    ++n;
    f = next;
  }
  *count = n;
  return E_OK;
}
