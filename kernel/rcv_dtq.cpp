/*
 * Three receive services hand over to dtq_receive, each with its own time-out: endless, polling,
 * or the caller's tmout passed on unchanged.
 */
#include "objects.h"

using namespace kernel;

ER rcv_dtq(ID dtqid, VP_INT* p_data) {
  KSVC_TASK(rcv_dtq, 50);
  return dtq_receive(dtqid, p_data, TMO_FEVR);
}

ER prcv_dtq(ID dtqid, VP_INT* p_data) {
  KSVC_TASK(prcv_dtq, 50);
  return dtq_receive(dtqid, p_data, TMO_POL);
}

ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout) {
  KSVC_TASK(trcv_dtq, 51);
  return dtq_receive(dtqid, p_data, tmout);
}
