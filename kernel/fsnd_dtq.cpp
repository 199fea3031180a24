/*
 * The task and interrupt forms share one forced send and differ only in their context check.
 */
#include "objects.h"

using namespace kernel;

ER fsnd_dtq(ID dtqid, VP_INT data) {
  KSVC_TASK(fsnd_dtq, 52);
  return dtq_force_send(dtqid, data);
}

ER ifsnd_dtq(ID dtqid, VP_INT data) {
  KSVC_INT(ifsnd_dtq, 52);
  return dtq_force_send(dtqid, data);
}
