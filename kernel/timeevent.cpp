// The cyclic and alarm handler core: creation, (re)queueing on the time-event queue and the
// expiry that the tick runs.
#include "objects.h"

namespace kernel {

namespace {

// Handlers run in the tick's non-task context with interrupts enabled.
void call_handler(const TEVCB* c) {
  const CYC_FP hdr = c->hdr;
  const VP_INT exinf = c->exinf;
  const uint32_t cpsr = arch_cpsr_get();
  arch_cpsr_set(cpsr & ~(CPSR_I | CPSR_F));
  hdr(exinf);
  arch_cpsr_set(arch_cpsr_get() | (cpsr & (CPSR_I | CPSR_F)));
}

void cyc_expire(DeltaNode* n) {
  TEVCB* c = container_of(n, &TEVCB::node);
  c->sbyte &= static_cast<uint8_t>(~TEV_FIRST);
  // Queued again before the call, charged this same tick by the tick's loop: the period is
  // exact, and a handler that stops itself stays stopped.
  delta_insert(&ks.tev_queue, &c->node, c->cyctim);
  call_handler(c);
}

void alm_expire(DeltaNode* n) {
  TEVCB* c = container_of(n, &TEVCB::node);
  c->sbyte &= static_cast<uint8_t>(~TEV_FIRST);
  call_handler(c);
}

}  // namespace

void tev_start(TEVCB* c, RELTIM t) {
  tev_stop(c);
  c->sbyte |= TEV_FIRST;
  delta_insert(&ks.tev_queue, &c->node, t);
  ++c->stamp;
}

void tev_stop(TEVCB* c) {
  if (c->node.link.linked()) delta_remove(&ks.tev_queue, &c->node);
  ++c->stamp;
}

ER cyc_create(TEVCB* c, const T_CCYC* pk) {
  // A period of 0 would expire again within the same tick for ever; a handler is needed.
  if (!pk || pk->cyctim == 0 || !pk->cychdr) return E_PAR;
  c->node.link.init();
  c->node.rel = 0;
  c->node.expire = cyc_expire;
  c->state = OBJ_EXISTS;
  c->atr = static_cast<uint8_t>(pk->cycatr);
  c->sbyte = 0;
  c->cyctim = pk->cyctim;
  c->cycphs = pk->cycphs;
  c->hdr = pk->cychdr;
  c->exinf = pk->exinf;
  if (pk->cycatr & TA_STA) tev_start(c, pk->cycphs);
  return E_OK;
}

ER alm_create(TEVCB* c, const T_CALM* pk) {
  if (!pk || !pk->almhdr) return E_PAR;
  c->node.link.init();
  c->node.rel = 0;
  c->node.expire = alm_expire;
  c->state = OBJ_EXISTS;
  c->atr = static_cast<uint8_t>(pk->almatr | ALM_KIND);
  c->sbyte = 0;
  c->cyctim = c->cycphs = 0;
  c->hdr = pk->almhdr;
  c->exinf = pk->exinf;
  return E_OK;
}

RELTIM tev_left(const TEVCB* c) {
  return c->node.link.linked() ? delta_left(&ks.tev_queue, &c->node) : 0;
}

}  // namespace kernel
