// Builders of the still-picture, JPEG and on-screen-display commands (0x4xxx).
#include "dsp/dsp_cmd_still.h"

#include <cstring>

#include "dsp/dsp_map.h"
#include "dsp/iavobj.h"
#include "dsp_cmd_frame.h"

namespace {

// Starts a command with all bytes 0, padding included, and sets its code. Several builders below
// rely on the zeros: fields they skip on purpose, such as the FIFO words of a capture without
// FIFO, are sent as 0.
template <class T>
T cleared(uint32_t code) {
  T c;
  std::memset(&c, 0, sizeof c);
  c.cmd_code = code;
  return c;
}

constexpr dsp_cmd_field_t CODE_FIELD{"cmd_code", 0, 4};

using Still = dsp_still_capture_cmd_t;
// Offsets and units come from the struct, so this table follows a change of layout by itself. The
// macros take a member's full size as the unit, which must be 1, 2 or 4; first_line_field is an
// array of 8 bytes and is therefore written out with unit 1 and count 8.
constexpr dsp_cmd_field_t STILL_CAPTURE_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(Still, output_select),
    DSP_FIELD(Still, input_format),
    DSP_FIELD(Still, vsync_skip),
    DSP_FIELD(Still, resume),
    DSP_FIELD_DEC(Still, number_frames_to_capture),
    DSP_FIELD_DEC(Still, vidcap_w),
    DSP_FIELD_DEC(Still, vidcap_h),
    DSP_FIELD_DEC(Still, main_w),
    DSP_FIELD_DEC(Still, main_h),
    DSP_FIELD_DEC(Still, encode_w),
    DSP_FIELD_DEC(Still, encode_h),
    DSP_FIELD_DEC(Still, encode_x),
    DSP_FIELD_DEC(Still, encode_y),
    DSP_FIELD_DEC(Still, preview_w),
    DSP_FIELD_DEC(Still, preview_h),
    DSP_FIELD_DEC(Still, thumbnail_w),
    DSP_FIELD_DEC(Still, thumbnail_h),
    DSP_FIELD(Still, input_center_x),
    DSP_FIELD(Still, input_center_y),
    DSP_FIELD(Still, zoom_factor_x),
    DSP_FIELD(Still, zoom_factor_y),
    DSP_FIELD(Still, jpeg_bits_fifo_start),
    DSP_FIELD(Still, jpeg_info_fifo_start),
    DSP_FIELD(Still, sensor_readout_mode),
    DSP_FIELD(Still, sensor_id),
    DSP_FIELD(Still, field_format),
    DSP_FIELD(Still, sensor_resolution),
    DSP_FIELD(Still, sensor_pattern),
    {"first_line_field", offsetof(Still, first_line_field), 1, 0, 0, 8, true},
    DSP_FIELD_DEC(Still, thumbnail_active_h),
};

using Proc = dsp_still_processing_from_memory_cmd_t;
// Resembles the capture table but describes another struct with its own offsets; the input's
// addresses, pitches and size take the place of the sensor fields.
constexpr dsp_cmd_field_t STILL_PROCESSING_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(Proc, output_select),
    DSP_FIELD(Proc, input_format),
    DSP_FIELD(Proc, bayer_pattern),
    DSP_FIELD(Proc, resolution),
    DSP_FIELD(Proc, input_address),
    DSP_FIELD(Proc, input_chroma_address),
    DSP_FIELD_DEC(Proc, input_pitch),
    DSP_FIELD_DEC(Proc, input_chroma_pitch),
    DSP_FIELD_DEC(Proc, input_h),
    DSP_FIELD_DEC(Proc, input_w),
    DSP_FIELD_DEC(Proc, main_w),
    DSP_FIELD_DEC(Proc, main_h),
    DSP_FIELD_DEC(Proc, encode_w),
    DSP_FIELD_DEC(Proc, encode_h),
    DSP_FIELD_DEC(Proc, encode_x),
    DSP_FIELD_DEC(Proc, encode_y),
    DSP_FIELD_DEC(Proc, preview_w),
    DSP_FIELD_DEC(Proc, preview_h),
    DSP_FIELD_DEC(Proc, thumbnail_w),
    DSP_FIELD_DEC(Proc, thumbnail_h),
    DSP_FIELD(Proc, input_center_x),
    DSP_FIELD(Proc, input_center_y),
    DSP_FIELD(Proc, zoom_factor_x),
    DSP_FIELD(Proc, zoom_factor_y),
    DSP_FIELD(Proc, jpeg_bits_fifo_start),
    DSP_FIELD(Proc, jpeg_info_fifo_start),
    DSP_FIELD_DEC(Proc, thumbnail_active_h),
};

constexpr dsp_cmd_field_t BITS_FIFO_UPDATE_FIELDS[] = {
    CODE_FIELD, DSP_FIELD(dsp_jpeg_bits_fifo_update_cmd_t, bits_fifo_end)};
// For a command that is nothing but its code.
constexpr dsp_cmd_field_t CODE_ONLY_FIELDS[] = {CODE_FIELD};

using Mjpeg = dsp_mjpeg_capture_cmd_t;
// The two "next" words are traced although the builder leaves them 0, so the trace shows them as
// they are sent.
constexpr dsp_cmd_field_t MJPEG_CAPTURE_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(Mjpeg, bits_fifo_next),
    DSP_FIELD(Mjpeg, info_fifo_next),
    DSP_FIELD_DEC(Mjpeg, start_encode_frame_no),
    DSP_FIELD_DEC(Mjpeg, encode_duration),
    DSP_FIELD_DEC(Mjpeg, framerate_control_M),
    DSP_FIELD_DEC(Mjpeg, framerate_control_N),
};

constexpr dsp_cmd_field_t FIN_FOUT_FIELDS[] = {CODE_FIELD,
                                               DSP_FIELD(dsp_video_fin_fout_cmd_t, cmd)};
// Shared by the two capture commands that go through enable_cmd.
constexpr dsp_cmd_field_t ENABLE_FIELDS[] = {CODE_FIELD,
                                             DSP_FIELD(dsp_capture_enable_cmd_t, enable)};

using Osd = dsp_osd_insert_cmd_t;
// The fields sit in the nested member `f`. They are written out by hand because DSP_FIELD turns
// the member expression into the printed name, which would then read "f.enable".
constexpr dsp_cmd_field_t OSD_INSERT_FIELDS[] = {
    CODE_FIELD,
    {"enable", offsetof(Osd, f.enable), 4},
    {"y_osd_addr_h264", offsetof(Osd, f.y_osd_addr_h264), 4},
    {"uv_osd_addr_h264", offsetof(Osd, f.uv_osd_addr_h264), 4},
    {"osd_width_h264", offsetof(Osd, f.osd_width_h264), 2, 0, 0, 1, true},
    {"osd_pitch_h264", offsetof(Osd, f.osd_pitch_h264), 2, 0, 0, 1, true},
    {"osd_height_h264", offsetof(Osd, f.osd_height_h264), 2, 0, 0, 1, true},
    {"osd_vertical_position_h264", offsetof(Osd, f.osd_vertical_position_h264), 2, 0, 0, 1, true},
    {"y_osd_addr_mjpeg", offsetof(Osd, f.y_osd_addr_mjpeg), 4},
    {"uv_osd_addr_mjpeg", offsetof(Osd, f.uv_osd_addr_mjpeg), 4},
    {"osd_width_mjpeg", offsetof(Osd, f.osd_width_mjpeg), 2, 0, 0, 1, true},
    {"osd_pitch_mjpeg", offsetof(Osd, f.osd_pitch_mjpeg), 2, 0, 0, 1, true},
    {"osd_height_mjpeg", offsetof(Osd, f.osd_height_mjpeg), 2, 0, 0, 1, true},
    {"osd_vertical_position_mjpeg", offsetof(Osd, f.osd_vertical_position_mjpeg), 2, 0, 0, 1,
     true},
};

using Blend = dsp_osd_blend_cmd_t;
// Three areas with the same kind of lines: the main one under osd_ and alpha_ names, then area 2
// and area 3. Field offsets are held in a uint8_t, so a member at 256 or beyond would not compile
// here.
constexpr dsp_cmd_field_t OSD_BLEND_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(Blend, chan_id),
    DSP_FIELD(Blend, stream_id),
    DSP_FIELD(Blend, enable),
    DSP_FIELD(Blend, still_osd),
    DSP_FIELD(Blend, osd_addr_y),
    DSP_FIELD(Blend, osd_addr_uv),
    DSP_FIELD(Blend, alpha_addr_y),
    DSP_FIELD(Blend, alpha_addr_uv),
    DSP_FIELD_DEC(Blend, osd_width),
    DSP_FIELD_DEC(Blend, osd_pitch),
    DSP_FIELD_DEC(Blend, osd_height),
    DSP_FIELD_DEC(Blend, osd_start_x),
    DSP_FIELD_DEC(Blend, osd_start_y),
    DSP_FIELD(Blend, blend_area2_enable),
    DSP_FIELD_DEC(Blend, blend_area2_width),
    DSP_FIELD_DEC(Blend, blend_area2_pitch),
    DSP_FIELD_DEC(Blend, blend_area2_height),
    DSP_FIELD_DEC(Blend, blend_area2_start_x),
    DSP_FIELD_DEC(Blend, blend_area2_start_y),
    DSP_FIELD(Blend, blend_area2_y_addr),
    DSP_FIELD(Blend, blend_area2_uv_addr),
    DSP_FIELD(Blend, blend_area2_alpha_addr),
    DSP_FIELD(Blend, blend_area3_enable),
    DSP_FIELD_DEC(Blend, blend_area3_width),
    DSP_FIELD_DEC(Blend, blend_area3_pitch),
    DSP_FIELD_DEC(Blend, blend_area3_height),
    DSP_FIELD_DEC(Blend, blend_area3_start_x),
    DSP_FIELD_DEC(Blend, blend_area3_start_y),
    DSP_FIELD(Blend, blend_area3_y_addr),
    DSP_FIELD(Blend, blend_area3_uv_addr),
    DSP_FIELD(Blend, blend_area3_alpha_addr),
};

// Written out by hand for the same reason as OSD_INSERT_FIELDS: the members belong to `f`.
constexpr dsp_cmd_field_t INTERVAL_CAPTURE_FIELDS[] = {
    CODE_FIELD,
    {"action", offsetof(dsp_interval_capture_cmd_t, f.action), 4},
    {"num_of_frame", offsetof(dsp_interval_capture_cmd_t, f.num_of_frame), 4, 0, 0, 1, true},
};

using Adjust = dsp_adjust_pts_and_rc_cmd_t;
// The mode is traced as a single bit, bit 7 of mode_bits, so a byte of 0x80 prints as 1. The shift
// must agree with the one in dsp_adjust_pts_and_rc_cmd.
constexpr dsp_cmd_field_t ADJUST_PTS_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD_DEC(Adjust, adjusted_new_frame_rate),
    DSP_FIELD_DEC(Adjust, average_bitrate_primary),
    DSP_FIELD_DEC(Adjust, average_bitrate_secondary),
    DSP_FIELD_BITS(Adjust, mode_bits, "adjusted_new_frame_rate_mode", 7, 1),
    DSP_FIELD_DEC(Adjust, adjusted_new_frame_rate_secondary),
};

constexpr dsp_cmd_field_t FRAME_SKIP_FIELDS[] = {
    CODE_FIELD,
    {"skip_mode", offsetof(dsp_frame_skip_cmd_t, f.skip_mode), 1},
    {"skip_rate", offsetof(dsp_frame_skip_cmd_t, f.skip_rate), 1, 0, 0, 1, true},
    {"skip_num", offsetof(dsp_frame_skip_cmd_t, f.skip_num), 4, 0, 0, 1, true},
};

// A command whose fields after cmd_code are the record itself.
template <class C, class R>
int mirror_cmd(const dsp_cmd_info_t& row, const R* rec, std::span<const dsp_cmd_field_t> fields) {
  // Makes sure the record fits behind the 4-byte code. The command may be longer than that; what
  // the record does not cover stays 0. It can't check the row's size, as the row is an ordinary
  // parameter here, so each caller does that.
  static_assert(sizeof(C) >= sizeof(uint32_t) + sizeof(R));
  auto c = cleared<C>(row.code);
  // A plain byte copy: R must have the same order and widths as `f`, and no address in it is
  // translated on the way.
  std::memcpy(&c.f, rec, sizeof(R));
  return dsp_cmd_issue(row, &c, fields);
}

// Sends the first word of `rec` unchanged as the enable value. As in mirror_cmd, the check of the
// row's size is left to the callers, where the row is a compile-time constant.
int enable_cmd(const dsp_cmd_info_t& row, const uint32_t* rec) {
  auto c = cleared<dsp_capture_enable_cmd_t>(row.code);
  c.enable = rec[0];
  return dsp_cmd_issue(row, &c, ENABLE_FIELDS);
}

}  // namespace

// Fills the command from the record in three ways: by name where the layouts differ, by one block
// copy for the run from vidcap_w up to the sensor fields, and by lookup for the JPEG FIFOs. The
// block's length is the distance between two members of the record, so a member inserted between
// them must be inserted in the command as well.
int dsp_still_capture_cmd(const iav_still_capture_rec* rec, int no_fifo) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_still_capture_cmd", 0x4001);
  static_assert(row.size == sizeof(dsp_still_capture_cmd_t));
  auto c = cleared<dsp_still_capture_cmd_t>(row.code);
  c.output_select = rec->output_select;
  c.input_format = rec->input_format;
  c.vsync_skip = rec->vsync_skip;
  c.resume = rec->resume;
  c.number_frames_to_capture = rec->number_frames_to_capture;
  // The twelve sizes, the centre and zoom values lie alike in record and command.
  std::memcpy(&c.vidcap_w, &rec->vidcap_w, offsetof(iav_still_capture_rec, sensor_readout_mode) -
                                               offsetof(iav_still_capture_rec, vidcap_w));
  // With no_fifo set, the JPEG object is not looked up at all and both start words go out as 0.
  if (!no_fifo) {
    // Bits and descriptors are two separate FIFOs of the same object; each start is translated
    // from its ARM address to the DSP's.
    c.jpeg_bits_fifo_start = dsp_addr_of(iavobj_get_bits_base(rec->jpeg_obj));
    c.jpeg_info_fifo_start = dsp_addr_of(iavobj_get_desc_base(rec->jpeg_obj));
  }
  c.sensor_readout_mode = rec->sensor_readout_mode;
  c.sensor_id = rec->sensor_id;
  c.field_format = rec->field_format;
  c.sensor_resolution = rec->sensor_resolution;
  c.sensor_pattern = rec->sensor_pattern;
  // The length is taken from the command's array, so the record must supply at least that many
  // bytes.
  std::memcpy(c.first_line_field, rec->first_line_field, sizeof c.first_line_field);
  // The command has 16 bits for this height, and higher bits of the record's value are dropped:
  // 65656 would be sent as 120.
  c.thumbnail_active_h = static_cast<uint16_t>(rec->thumbnail_active_h);
  return dsp_cmd_issue(row, &c, STILL_CAPTURE_FIELDS);
}

// Like dsp_still_capture_cmd, but the picture comes from memory instead of the sensor. The block
// copy runs from input_h up to thumbnail_active_h, and the same rule holds: the members between
// them must stay alike in record and command.
int dsp_still_processing_from_memory_cmd(const iav_still_processing_rec* rec) {
  constexpr const dsp_cmd_info_t& row =
      dsp_cmd_row("dsp_still_processing_from_memory_cmd", 0x4002);
  static_assert(row.size == sizeof(dsp_still_processing_from_memory_cmd_t));
  auto c = cleared<dsp_still_processing_from_memory_cmd_t>(row.code);
  c.output_select = rec->output_select;
  c.input_format = rec->input_format;
  c.bayer_pattern = rec->bayer_pattern;
  c.resolution = rec->resolution;
  // Both input addresses are passed on as the record gives them, while the FIFO starts further
  // down are translated here.
  c.input_address = rec->input_address;
  c.input_chroma_address = rec->input_chroma_address;
  c.input_pitch = rec->input_pitch;
  // Cut to 16 bits to fit the command, so the chroma pitch must stay below 65536.
  c.input_chroma_pitch = static_cast<uint16_t>(rec->input_chroma_pitch);
  // input_h to thumbnail_h, then the centre and zoom values: alike in record and command.
  std::memcpy(&c.input_h, &rec->input_h, offsetof(iav_still_processing_rec, thumbnail_active_h) -
                                             offsetof(iav_still_processing_rec, input_h));
  // There is no switch to leave out the FIFOs as in dsp_still_capture_cmd: the record must always
  // name a JPEG object.
  c.jpeg_bits_fifo_start = dsp_addr_of(iavobj_get_bits_base(rec->jpeg_obj));
  c.jpeg_info_fifo_start = dsp_addr_of(iavobj_get_desc_base(rec->jpeg_obj));
  c.thumbnail_active_h = static_cast<uint16_t>(rec->thumbnail_active_h);
  return dsp_cmd_issue(row, &c, STILL_PROCESSING_FIELDS);
}

// `fifo_end` is an ARM address; it is translated before it is sent.
int dsp_jpeg_bits_fifo_update_cmd(uint32_t fifo_end) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_jpeg_bits_fifo_update_cmd", 0x4003);
  static_assert(row.size == sizeof(dsp_jpeg_bits_fifo_update_cmd_t));
  auto c = cleared<dsp_jpeg_bits_fifo_update_cmd_t>(row.code);
  c.bits_fifo_end = dsp_addr_of(fifo_end);
  return dsp_cmd_issue(row, &c, BITS_FIFO_UPDATE_FIELDS);
}

int dsp_jpeg_stop_cmd() {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_jpeg_stop_cmd", 0x4005);
  static_assert(row.size == sizeof(uint32_t));
  // A bare word serves as the whole command, which is why the size check compares the row with a
  // uint32_t and no struct is cleared.
  const uint32_t c = row.code;
  return dsp_cmd_issue(row, &c, CODE_ONLY_FIELDS);
}

// Passes on the frame to start at, the duration and the two frame rate control values by name.
int dsp_mjpeg_capture_cmd(const iav_mjpeg_capture_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_mjpeg_capture_cmd", 0x4006);
  static_assert(row.size == sizeof(dsp_mjpeg_capture_cmd_t));
  auto c = cleared<dsp_mjpeg_capture_cmd_t>(row.code);
  // The DSP starts the motion-JPEG FIFOs where the set-up put them: the "next" words stay 0.
  c.start_encode_frame_no = rec->start_encode_frame_no;
  c.encode_duration = rec->encode_duration;
  c.framerate_control_M = rec->framerate_control_M;
  c.framerate_control_N = rec->framerate_control_N;
  return dsp_cmd_issue(row, &c, MJPEG_CAPTURE_FIELDS);
}

int dsp_video_fin_fout_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_video_fin_fout_cmd", 0x4007);
  static_assert(row.size == sizeof(dsp_video_fin_fout_cmd_t));
  auto c = cleared<dsp_video_fin_fout_cmd_t>(row.code);
  // Only the byte at offset 2 is used, so `rec` must have at least three bytes; the first two play
  // no part in this command.
  c.cmd = static_cast<const uint8_t*>(rec)[2];
  return dsp_cmd_issue(row, &c, FIN_FOUT_FIELDS);
}

// Differs from dsp_jpeg_with_h264_capture_cmd only in its row; both send one enable word through
// enable_cmd.
int dsp_mjpeg_with_h264_capture_cmd(const uint32_t* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_mjpeg_with_h264_capture_cmd", 0x4008);
  // Checked here and not in enable_cmd, because a static_assert needs the row as a constant
  // expression.
  static_assert(row.size == sizeof(dsp_capture_enable_cmd_t));
  return enable_cmd(row, rec);
}

int dsp_jpeg_with_h264_capture_cmd(const uint32_t* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_jpeg_with_h264_capture_cmd", 0x400a);
  static_assert(row.size == sizeof(dsp_capture_enable_cmd_t));
  return enable_cmd(row, rec);
}

// The record is sent whole, so its H.264 and motion-JPEG halves must both be filled in by the
// caller, and its addresses must already be in the form the DSP expects.
int dsp_osd_insert_cmd(const iav_osd_insert_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_osd_insert_cmd", 0x4009);
  static_assert(row.size == sizeof(dsp_osd_insert_cmd_t));
  return mirror_cmd<dsp_osd_insert_cmd_t>(row, rec, OSD_INSERT_FIELDS);
}

// Assembles the main area and two further ones. Each area is a block of sizes and positions plus
// its addresses; the blocks are copied whole, the switches and addresses by name because record
// and command place them differently. Addresses go out as they stand in the record.
int dsp_osd_blend_cmd(const iav_osd_blend_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_osd_blend_cmd", 0x4013);
  static_assert(row.size == sizeof(dsp_osd_blend_cmd_t));
  auto c = cleared<dsp_osd_blend_cmd_t>(row.code);
  c.chan_id = rec->chan_id;
  c.stream_id = rec->stream_id;
  c.enable = rec->enable;
  c.still_osd = rec->still_osd;
  c.osd_addr_y = rec->osd_addr_y;
  c.osd_addr_uv = rec->osd_addr_uv;
  c.alpha_addr_y = rec->alpha_addr_y;
  c.alpha_addr_uv = rec->alpha_addr_uv;
  // Writes on from osd_width over the pitch, height and start position that follow it, so
  // rec->main must list them in that same order.
  std::memcpy(&c.osd_width, &rec->main, sizeof rec->main);
  // A disabled area is still sent whole: the DSP keeps its place for when it is enabled.
  c.blend_area2_enable = rec->blend_area2_enable;
  // The same pattern as for the main area, starting at the width of area 2; the three addresses
  // behind the block are set one by one.
  std::memcpy(&c.blend_area2_width, &rec->area2, sizeof rec->area2);
  c.blend_area2_y_addr = rec->area2_y_addr;
  c.blend_area2_uv_addr = rec->area2_uv_addr;
  c.blend_area2_alpha_addr = rec->area2_alpha_addr;
  c.blend_area3_enable = rec->blend_area3_enable;
  // Area 3 repeats the steps of area 2. A field added to one area's block needs its counterpart in
  // the struct and in OSD_BLEND_FIELDS.
  std::memcpy(&c.blend_area3_width, &rec->area3, sizeof rec->area3);
  c.blend_area3_y_addr = rec->area3_y_addr;
  c.blend_area3_uv_addr = rec->area3_uv_addr;
  c.blend_area3_alpha_addr = rec->area3_alpha_addr;
  return dsp_cmd_issue(row, &c, OSD_BLEND_FIELDS);
}

int dsp_interval_capture_cmd(const iav_interval_capture_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_interval_capture_cmd", 0x4014);
  static_assert(row.size == sizeof(dsp_interval_capture_cmd_t));
  return mirror_cmd<dsp_interval_capture_cmd_t>(row, rec, INTERVAL_CAPTURE_FIELDS);
}

// Copied by name and not through mirror_cmd, because the mode is packed into a bit on the way.
int dsp_adjust_pts_and_rc_cmd(const iav_adjust_pts_and_rc_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_adjust_pts_and_rc_cmd", 0x4017);
  static_assert(row.size == sizeof(dsp_adjust_pts_and_rc_cmd_t));
  auto c = cleared<dsp_adjust_pts_and_rc_cmd_t>(row.code);
  c.adjusted_new_frame_rate = rec->adjusted_new_frame_rate;
  c.average_bitrate_primary = rec->average_bitrate_primary;
  c.average_bitrate_secondary = rec->average_bitrate_secondary;
  // Puts the lowest bit of the mode into bit 7 and leaves bits 0 to 6 at 0. Mode 1 gives 0x80 and
  // mode 0 gives 0; higher bits of the mode are ignored, so 2 also gives 0.
  c.mode_bits = static_cast<uint8_t>((rec->adjusted_new_frame_rate_mode & 1) << 7);
  c.adjusted_new_frame_rate_secondary = rec->adjusted_new_frame_rate_secondary;
  return dsp_cmd_issue(row, &c, ADJUST_PTS_FIELDS);
}

// The record mirrors the command: two single bytes for mode and rate, then a 32-bit count. The
// bytes between them are copied along with the rest.
int dsp_frame_skip_cmd(const iav_frame_skip_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_frame_skip_cmd", 0x4018);
  static_assert(row.size == sizeof(dsp_frame_skip_cmd_t));
  return mirror_cmd<dsp_frame_skip_cmd_t>(row, rec, FRAME_SKIP_FIELDS);
}
