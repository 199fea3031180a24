// The mailbox core: creation.
#include "objects.h"

namespace kernel {

ER mbx_create(MBXCB* c, const T_CMBX* pk) {
  if (!pk) return E_PAR;
  qhead_init(&c->q, WK_MBX, static_cast<uint8_t>(pk->mbxatr & (TA_TPRI | TA_MPRI)), 0);
  c->head = c->tail = nullptr;
  return E_OK;
}

}  // namespace kernel
