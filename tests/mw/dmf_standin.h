// A test's own DMF implementation in place of the DCF: registered under the strict-naming id and
// given a root of every class on drive D, so that look-ups and rescans of D reach it.
#pragma once
#include <cstdint>

#include "mw/dmf.h"

inline int32_t dmf_stand_in(const MW_MODULE_DESC* desc) {
  int32_t id = DMF_ID_DCF;
  const int32_t rc = AMP_dmf_cmd(DMF_REGISTER, reinterpret_cast<uintptr_t>(desc),
                                 reinterpret_cast<uintptr_t>(&id));
  const DMF_ROOT_REQ root{u'D', DMF_VR_ALL, DMF_ID_DCF, nullptr};
  AMP_dmf_cmd(DMF_CREATE_ROOT, reinterpret_cast<uintptr_t>(&root), 0);
  return rc;
}
