/*
 * Three entries share dtq_send; only snd_dtq passes true as its last argument, the others pass
 * false.
 */
#include "objects.h"

using namespace kernel;

ER snd_dtq(ID dtqid, VP_INT data) {
  KSVC_TASK(snd_dtq, 50);
  return dtq_send(dtqid, data, true);
}

ER psnd_dtq(ID dtqid, VP_INT data) {
  KSVC_TASK(psnd_dtq, 50);
  return dtq_send(dtqid, data, false);
}

ER ipsnd_dtq(ID dtqid, VP_INT data) {
  KSVC_INT(ipsnd_dtq, 50);
  return dtq_send(dtqid, data, false);
}
