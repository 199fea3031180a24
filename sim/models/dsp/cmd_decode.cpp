// Decoding of DSP command slots into named fields.
#include "sim/dsp_cmd_decode.h"

namespace sim::dsp {

bool decode_command(const Cmd& cmd, CmdDecoding* out) {
  out->code = cmd_code(cmd);
  out->name = "unknown";
  out->fields.clear();
  return false;
}

}  // namespace sim::dsp
