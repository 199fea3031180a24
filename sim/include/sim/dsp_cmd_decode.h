// Decoding of DSP commands into named fields, for the DSP model's trace and for tests that
// compare a command slot with what the firmware meant to build.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/dsp_io.h"

namespace sim::dsp {

struct CmdField {
  std::string name;  // as the command's layout names it; array elements as "name[i]"
  uint32_t value;
};

struct CmdDecoding {
  uint32_t code = 0;
  std::string name;  // the command's name, or "unknown"
  std::vector<CmdField> fields;
};

// Fills *out from one 128-byte command slot. Returns false when no class table knows the code
// (out then holds the code and the name "unknown", no fields).
bool decode_command(const Cmd& cmd, CmdDecoding* out);

}  // namespace sim::dsp
