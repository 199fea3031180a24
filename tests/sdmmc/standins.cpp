// Small stand-ins for the SD stack's neighbours in storage management (card manager, storage task
// and debounce), with what they received kept for the tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "intc.h"
#include "sd_deps.h"
#include "sdtest.h"

namespace {

// Indexed 0 to 25; the functions below check that range before touching the table, and null marks
// an index without a drive.
STG_DRIVE* drives[26];
ID lock_mtx = 0;

}  // namespace

namespace sdtest {

// Has to run before scm_dev_lock() is called with take set, because lock_mtx holds no mutex until
// it is created here.
void standins_reset() {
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

void scm_register_drive(int index, STG_DRIVE* drive) {
  if (index >= 0 && index < 26) drives[index] = drive;
}

void scm_record_ioerr(int index, int32_t code, const char* text) {
  // Errors for an unregistered drive, or one without get_info, are dropped silently.
  if (index < 0 || index >= 26 || !drives[index] || !drives[index]->get_info) return;
  STG_DRIVE* d = drives[index];
  // ioerr_next names the entry to write next, so once the ring is full each new error replaces the
  // oldest.
  SCM_IOERR& e = d->ioerr[d->ioerr_next];
  get_tim(&e.time);
  e.code = code;
  std::snprintf(e.text, sizeof e.text, "%s", text ? text : "");
  d->ioerr_next = (d->ioerr_next + 1) % SCM_IOERR_RING;
}

int scm_read_ioerr(int index, SCM_IOERR* out, int max) {
  if (index < 0 || index >= 26 || !drives[index] || !drives[index]->get_info) return -1;
  // Zero entries count as success, while a negative max comes back unchanged as the result.
  if (max <= 0) return max < 0 ? max : 0;
  const STG_DRIVE* d = drives[index];
  int slot = d->ioerr_next;
  for (int i = 0; i < max && i < SCM_IOERR_RING; ++i) {
    // Steps back before each copy, giving newest first: with ioerr_next at 2 the order is 1, 0,
    // then SCM_IOERR_RING - 1. Unused entries are copied too.
    slot = slot == 0 ? SCM_IOERR_RING - 1 : slot - 1;
    out[i] = d->ioerr[slot];
  }
  return 0;
}

int scm_hold_insert(int, int) { return 0; }
int stg_boot_device() { return -1; }

int scm_dev_lock(int mode, int take) {
  // Taken before the pins are switched, so they do not move under another holder. With take at 0
  // the switch still happens, without the mutex.
  if (take) loc_mtx(lock_mtx);
  // The flash I/O controller's multiplexer gives the pins to the slot of the mode.
  if (mode == 3 || mode == 4) sdtest::board().sd.route(true, mode == 4 ? 1 : 0);
  return 0;
}

int scm_dev_unlock(int take) {
  if (take) unl_mtx(lock_mtx);
  return 0;
}

// These six wake no task: each adds its words to the one shared list, which keeps the order of the
// calls until standins_reset().
ER stk_post_d_insert() { sdtest::posts().push_back("stk d insert"); return E_OK; }
ER stk_post_l_insert() { sdtest::posts().push_back("stk l insert"); return E_OK; }
ER idebou_post_d_insert() { sdtest::posts().push_back("debou d insert"); return E_OK; }
ER idebou_post_d_eject() { sdtest::posts().push_back("debou d eject"); return E_OK; }
ER idebou_post_l_insert() { sdtest::posts().push_back("debou l insert"); return E_OK; }
ER idebou_post_l_eject() { sdtest::posts().push_back("debou l eject"); return E_OK; }
