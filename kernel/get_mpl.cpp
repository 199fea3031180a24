/*
 * Both forms share mpl_get; its last argument says whether the caller may wait for a block.
 */
#include "objects.h"

using namespace kernel;

ER get_mpl(ID mplid, UINT blksz, VP* p_blk) {
  KSVC_TASK(get_mpl, 50);
  return mpl_get(mplid, blksz, p_blk, true);
}

ER pget_mpl(ID mplid, UINT blksz, VP* p_blk) {
  KSVC_TASK(pget_mpl, 50);
  return mpl_get(mplid, blksz, p_blk, false);
}
