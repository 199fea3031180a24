// Small stand-ins for the SD stack's neighbours (interrupt registration, GPIO, clock controller,
// card manager, storage task and debounce), with what they received kept for the tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "intc.h"
#include "sd_deps.h"
#include "sdtest.h"

namespace {

struct Handler {
  irq_handler_t fn = nullptr;
  VP_INT arg = 0;
  bool enabled = false;
  bool mask_line = false;
};
Handler handlers[128];

void trampoline(INTNO line) {
  Handler& h = handlers[line];
  if (!h.fn || !h.enabled) return;
  // A handler that asked for it runs with its line masked: kernel services unmask the
  // processor on their way out.
  if (h.mask_line) intc_disable(line);
  h.fn(h.arg);
  if (h.mask_line) intc_enable(line);
}

STG_DRIVE* drives[26];
ID lock_mtx = 0;

}  // namespace

namespace sdtest {

void standins_reset() {
  for (Handler& h : handlers) h = Handler{};
  for (STG_DRIVE*& d : drives) d = nullptr;
  const T_CMTX cmtx{TA_INHERIT, 0};
  lock_mtx = acre_mtx(&cmtx);
  posts().clear();
}

STG_DRIVE* drive(int index) { return index >= 0 && index < 26 ? drives[index] : nullptr; }

std::vector<std::string>& posts() {
  static std::vector<std::string> v;
  return v;
}

}  // namespace sdtest

int request_irq(uint32_t line, uint32_t flags, irq_handler_t handler, VP_INT arg) {
  if (line >= 128) return -1;
  handlers[line] = Handler{handler, arg, false, (flags & IRQF_MASK_LINE) != 0};
  const T_DINH dinh{0, trampoline};
  def_inh(line, &dinh);
  return 0;
}

void enable_irq(uint32_t line, irq_handler_t handler) {
  if (line < 128 && handlers[line].fn == handler) {
    handlers[line].enabled = true;
    ena_int(line);
  }
}

void clear_irq(uint32_t line, uint32_t do_clear) {
  if (do_clear) intc_clear(line);
}

void gpio_config(uint32_t, uint32_t) {}
void gpio_set(uint32_t) {}
void gpio_clr(uint32_t) {}
void gpio_get(uint32_t pin, uint16_t* level) {
  // The card-detect switch of slot 0 pulls its pin low while a card is in.
  if (pin == SDQOV_CD_GPIO) *level = sdtest::board().sd.card(0) ? 0 : 1;
  else *level = 1;
}

uint32_t rct_get_sd_freq() { return static_cast<uint32_t>(sdtest::board().sd.base_clock_hz()); }
void rct_set_sd_clk_div() {}
uint32_t rct_sd_clk_hook(uint32_t v) { return v; }

void scm_register_drive(int index, STG_DRIVE* drive) {
  if (index >= 0 && index < 26) drives[index] = drive;
}

void scm_record_ioerr(int index, int32_t code, const char* text) {
  if (index < 0 || index >= 26 || !drives[index] || !drives[index]->get_info) return;
  STG_DRIVE* d = drives[index];
  SCM_IOERR& e = d->ioerr[d->ioerr_next];
  get_tim(&e.time);
  e.code = code;
  std::snprintf(e.text, sizeof e.text, "%s", text ? text : "");
  d->ioerr_next = (d->ioerr_next + 1) % SCM_IOERR_RING;
}

int scm_read_ioerr(int index, SCM_IOERR* out, int max) {
  if (index < 0 || index >= 26 || !drives[index] || !drives[index]->get_info) return -1;
  if (max <= 0) return max < 0 ? max : 0;
  const STG_DRIVE* d = drives[index];
  int slot = d->ioerr_next;
  for (int i = 0; i < max && i < SCM_IOERR_RING; ++i) {
    slot = slot == 0 ? SCM_IOERR_RING - 1 : slot - 1;
    out[i] = d->ioerr[slot];
  }
  return 0;
}

int scm_hold_insert(int, int) { return 0; }
int stg_boot_device() { return -1; }

int scm_dev_lock(int mode, int take) {
  if (take) loc_mtx(lock_mtx);
  // The flash I/O controller's multiplexer gives the pins to the slot of the mode.
  if (mode == 3 || mode == 4) sdtest::board().sd.route(true, mode == 4 ? 1 : 0);
  return 0;
}

int scm_dev_unlock(int take) {
  if (take) unl_mtx(lock_mtx);
  return 0;
}

ER stk_post_d_insert() { sdtest::posts().push_back("stk d insert"); return E_OK; }
ER stk_post_l_insert() { sdtest::posts().push_back("stk l insert"); return E_OK; }
ER idebou_post_d_insert() { sdtest::posts().push_back("debou d insert"); return E_OK; }
ER idebou_post_d_eject() { sdtest::posts().push_back("debou d eject"); return E_OK; }
ER idebou_post_l_insert() { sdtest::posts().push_back("debou l insert"); return E_OK; }
ER idebou_post_l_eject() { sdtest::posts().push_back("debou l eject"); return E_OK; }
