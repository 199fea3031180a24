/*
 * Returns a block to a variable pool; a successful release may have woken waiters, hence the
 * dispatch check.
 */
#include "objects.h"

using namespace kernel;

ER rel_mpl(ID mplid, VP blk) {
  KSVC_TASK(rel_mpl, 50);
  MPLCB* c;
  if (ER er = obj_lookup(mpl_table, mplid, &c); er != E_OK) return er;
  ER er = mpl_release(c, blk);
  if (er == E_OK) dispatch_check();
  return er;
}
