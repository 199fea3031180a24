// The H.264 encode stop command.
#include "dsp/dsp_cmd_enc.h"

#include <cstring>

#include "dsp/dsp_cmd_sys.h"
#include "dsp_cmd_frame.h"

namespace {

constexpr dsp_cmd_field_t ENCODE_STOP_FIELDS[] = {
    {"cmd_code", 0, 4}, DSP_FIELD(dsp_h264_encode_stop_cmd_t, stop_method)};

}  // namespace

int dsp_h264_encode_stop_cmd(const iav_encode_stop_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_encode_stop_cmd", 0x3007);
  static_assert(row.size == sizeof(dsp_h264_encode_stop_cmd_t));
  if (!rec) return dsp_cmd_set_result(-1);
  dsp_h264_encode_stop_cmd_t c;
  std::memset(&c, 0, sizeof c);
  c.cmd_code = dsp_cmd_code_for(row.code, rec->channel, rec->stream);
  c.stop_method = rec->stop_method;
  return dsp_cmd_issue(row, &c, ENCODE_STOP_FIELDS);
}
