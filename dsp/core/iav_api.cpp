// The DSP operation API: mode checks and the encode-side operations.
#include "dsp/iav_api.h"

#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_msg.h"

namespace {

bool encode_only_or_building() {
  return iav_get_dsp_op_mode() == ENCODE_MODE || iav_default_cmd_building();
}

}  // namespace

int dsp_set_rate_control(uint32_t factor) {
  if (!encode_only_or_building()) return -1;
  return dsp_rate_control_value_cmd(factor);
}
