// The media roots of drive D for every class, as the application's DCF set-up makes them.
#pragma once
#include "mw/dmf.h"
#include "mw/mw_util.h"

inline int32_t vireo_dcf_roots_on_d() {
  const int32_t drive = 3;
  mw_set_root_drive(&drive);
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const DMF_ROOT_REQ req{u'D', DMF_VR_ALL, DMF_ID_DCF, &cfg};
  int32_t first = -1;
  AMP_dmf_cmd(DMF_CREATE_ROOT, reinterpret_cast<uintptr_t>(&req),
              reinterpret_cast<uintptr_t>(&first));
  return dmf_config_map(DMF_VR_ALL, DMF_ID_DCF);
}
