// The DSP's reading of the still-picture, JPEG and on-screen-display commands (0x4xxx) and of the
// decode commands (0x5xxx).
#include <array>

#include "cmd_layout.h"

namespace sim::dsp {

namespace {

using F = FieldLayout;

// Each entry gives offset and size, then optionally lsb, width and count. The first_line_field
// array takes eight single bytes, 68 to 75, which is why thumbnail_active_h follows at 76.
constexpr F STILL_CAPTURE[] = {
    {"output_select", 4, 1},         {"input_format", 5, 1},
    {"vsync_skip", 6, 1},            {"resume", 7, 1},
    {"number_frames_to_capture", 8, 4},
    {"vidcap_w", 12, 2},             {"vidcap_h", 14, 2},
    {"main_w", 16, 2},               {"main_h", 18, 2},
    {"encode_w", 20, 2},             {"encode_h", 22, 2},
    {"encode_x", 24, 2},             {"encode_y", 26, 2},
    {"preview_w", 28, 2},            {"preview_h", 30, 2},
    {"thumbnail_w", 32, 2},          {"thumbnail_h", 34, 2},
    {"input_center_x", 36, 4},       {"input_center_y", 40, 4},
    {"zoom_factor_x", 44, 4},        {"zoom_factor_y", 48, 4},
    {"jpeg_bits_fifo_start", 52, 4}, {"jpeg_info_fifo_start", 56, 4},
    {"sensor_readout_mode", 60, 4},  {"sensor_id", 64, 1},
    {"field_format", 65, 1},         {"sensor_resolution", 66, 1},
    {"sensor_pattern", 67, 1},       {"first_line_field", 68, 1, 0, 0, 8},
    {"thumbnail_active_h", 76, 2},
};

// From main_w to jpeg_info_fifo_start the fields keep the order and sizes of STILL_CAPTURE but sit
// 8 bytes later, for example main_w at 24 instead of 16. The input size is stored height first,
// unlike the width-first pairs after it.
constexpr F STILL_PROCESSING[] = {
    {"output_select", 4, 1},          {"input_format", 5, 1},
    {"bayer_pattern", 6, 1},          {"resolution", 7, 1},
    {"input_address", 8, 4},          {"input_chroma_address", 12, 4},
    {"input_pitch", 16, 2},           {"input_chroma_pitch", 18, 2},
    {"input_h", 20, 2},               {"input_w", 22, 2},
    {"main_w", 24, 2},                {"main_h", 26, 2},
    {"encode_w", 28, 2},              {"encode_h", 30, 2},
    {"encode_x", 32, 2},              {"encode_y", 34, 2},
    {"preview_w", 36, 2},             {"preview_h", 38, 2},
    {"thumbnail_w", 40, 2},           {"thumbnail_h", 42, 2},
    {"input_center_x", 44, 4},        {"input_center_y", 48, 4},
    {"zoom_factor_x", 52, 4},         {"zoom_factor_y", 56, 4},
    {"jpeg_bits_fifo_start", 60, 4},  {"jpeg_info_fifo_start", 64, 4},
    {"thumbnail_active_h", 68, 2},
};

// This update carries just the new end, at byte 4. The decode class has its own update,
// BITS_FIFO_UPDATE, where byte 4 is the start and the end is at byte 8.
constexpr F BITS_FIFO_END[] = {{"bits_fifo_end", 4, 4}};
constexpr F MJPEG_CAPTURE[] = {
    {"bits_fifo_next", 4, 4},        {"info_fifo_next", 8, 4},
    {"start_encode_frame_no", 12, 4}, {"encode_duration", 16, 4},
    {"framerate_control_M", 20, 1},  {"framerate_control_N", 21, 1},
};
// CmdConfig takes this byte straight from cmd[4] and not by field name, so a change of offset here
// has to be repeated there.
constexpr F FIN_FOUT[] = {{"cmd", 4, 1}};
// Shared by 0x4008 and 0x400a. The flag is a full 32-bit word, so a nonzero value in its upper
// bytes also shows up in the decoded field.
constexpr F ENABLE32[] = {{"enable", 4, 4}};

// After the enable word come two blocks of 16 bytes with the same inner order, h264 at byte 8 and
// mjpeg at byte 24. A field added to one block would shift the other.
constexpr F OSD_INSERT[] = {
    {"enable", 4, 4},
    {"y_osd_addr_h264", 8, 4},           {"uv_osd_addr_h264", 12, 4},
    {"osd_width_h264", 16, 2},           {"osd_pitch_h264", 18, 2},
    {"osd_height_h264", 20, 2},          {"osd_vertical_position_h264", 22, 2},
    {"y_osd_addr_mjpeg", 24, 4},         {"uv_osd_addr_mjpeg", 28, 4},
    {"osd_width_mjpeg", 32, 2},          {"osd_pitch_mjpeg", 34, 2},
    {"osd_height_mjpeg", 36, 2},         {"osd_vertical_position_mjpeg", 38, 2},
};

// Five arrays of six 32-bit words lie back to back, 24 bytes each, from byte 8 to byte 127. The
// decoder numbers the elements, so cavlcBits_B[2] is read at 32 + 2 * 4 = 40.
constexpr F CAVLC_RESULTS[] = {
    {"num_of_cavlc_results", 4, 1},
    {"cavlcBits_A", 8, 4, 0, 0, 6},
    {"cavlcBits_B", 32, 4, 0, 0, 6},
    {"cavlcBits_C", 56, 4, 0, 0, 6},
    {"cavlcBits_D", 80, 4, 0, 0, 6},
    {"totCavlcBits", 104, 4, 0, 0, 6},
};

// The area 2 and area 3 blocks have the same shape, 24 bytes apart: the enables are at 36 and 60,
// the widths at 38 and 62, the alpha addresses at 56 and 80. The first area differs from them in
// having separate alpha addresses for y and uv.
constexpr F OSD_BLEND[] = {
    {"chan_id", 4, 1},
    {"stream_id", 5, 1},
    {"enable", 6, 1},
    {"still_osd", 7, 1},
    {"osd_addr_y", 8, 4},
    {"osd_addr_uv", 12, 4},
    {"alpha_addr_y", 16, 4},
    {"alpha_addr_uv", 20, 4},
    {"osd_width", 24, 2},
    {"osd_pitch", 26, 2},
    {"osd_height", 28, 2},
    {"osd_start_x", 30, 2},
    {"osd_start_y", 32, 2},
    {"blend_area2_enable", 36, 1},
    {"blend_area2_width", 38, 2},
    {"blend_area2_pitch", 40, 2},
    {"blend_area2_height", 42, 2},
    {"blend_area2_start_x", 44, 2},
    {"blend_area2_start_y", 46, 2},
    {"blend_area2_y_addr", 48, 4},
    {"blend_area2_uv_addr", 52, 4},
    {"blend_area2_alpha_addr", 56, 4},
    {"blend_area3_enable", 60, 1},
    {"blend_area3_width", 62, 2},
    {"blend_area3_pitch", 64, 2},
    {"blend_area3_height", 66, 2},
    {"blend_area3_start_x", 68, 2},
    {"blend_area3_start_y", 70, 2},
    {"blend_area3_y_addr", 72, 4},
    {"blend_area3_uv_addr", 76, 4},
    {"blend_area3_alpha_addr", 80, 4},
};

constexpr F INTERVAL_CAPTURE[] = {{"action", 4, 4}, {"num_of_frame", 8, 4}};
// The mode is the top bit of byte 16, so 0x80 decodes to 1 and 0x7f to 0. The low seven bits of
// that byte are not reported.
constexpr F ADJUST_PTS_RC[] = {
    {"adjusted_new_frame_rate", 4, 1},
    {"average_bitrate_primary", 8, 4},
    {"average_bitrate_secondary", 12, 4},
    {"adjusted_new_frame_rate_mode", 16, 1, 7, 1},
    {"adjusted_new_frame_rate_secondary", 17, 1},
};
// Bytes 6 and 7 belong to no field; skip_num starts at the next 4-byte boundary.
constexpr F FRAME_SKIP[] = {{"skip_mode", 4, 1}, {"skip_rate", 5, 1}, {"skip_num", 8, 4}};

// No entry here carries a stream, so word 0 must equal the code in full for a match. An entry with
// an empty field list, such as 0x4005, still decodes successfully and yields a name with no
// fields.
constexpr CmdLayout STILL_LAYOUTS[] = {
    {0x4001, false, "still_capture", STILL_CAPTURE},
    {0x4002, false, "still_processing_from_memory", STILL_PROCESSING},
    {0x4003, false, "jpeg_bits_fifo_update", BITS_FIFO_END},
    {0x4005, false, "jpeg_stop", {}},
    {0x4006, false, "mjpeg_capture", MJPEG_CAPTURE},
    {0x4007, false, "video_fin_fout", FIN_FOUT},
    {0x4008, false, "mjpeg_with_h264_capture", ENABLE32},
    {0x4009, false, "osd_insert", OSD_INSERT},
    {0x400a, false, "jpeg_with_h264_capture", ENABLE32},
    {0x4011, false, "cavlc_results_report", CAVLC_RESULTS},
    {0x4013, false, "osd_blend", OSD_BLEND},
    {0x4014, false, "interval_capture", INTERVAL_CAPTURE},
    {0x4017, false, "adjust_pts_and_rc", ADJUST_PTS_RC},
    {0x4018, false, "frame_skip", FRAME_SKIP},
};

// Word 0 holds the command code, so parameters start at byte 4. Here even the two fade switches
// take a whole 32-bit word.
constexpr F H264_DECODE[] = {
    {"bits_fifo_start", 4, 4},  {"bits_fifo_end", 8, 4},      {"num_pics", 12, 4},
    {"num_frame_decode", 16, 4}, {"first_frame_display", 20, 4}, {"fade_in_on", 24, 4},
    {"fade_out_on", 28, 4},
};
// The first two fields agree with H264_DECODE, but the rest do not: num_frame_decode is at byte 20
// here and at 16 there.
constexpr F JPEG_DECODE[] = {
    {"bits_fifo_start", 4, 4}, {"bits_fifo_end", 8, 4},    {"rotation", 12, 1},
    {"ycbcr_position", 13, 1}, {"frame_duration", 16, 4}, {"num_frame_decode", 20, 4},
    {"already_decoded", 24, 1},
};
constexpr F RAW_PIC_DECODE[] = {
    {"raw_pic_addr", 4, 4}, {"input_width", 8, 2},    {"input_height", 10, 2},
    {"input_pitch", 12, 2}, {"rotation", 14, 1},      {"bayer_pattern", 15, 1},
    {"resolution", 16, 1},  {"already_decoded", 17, 1},
};
// The input centre is 16 bits wide here, against 32 bits in the still-capture tables. The decoder
// returns raw unsigned values, so a consumer that wants a signed offset has to convert it itself.
constexpr F RESCALE_POSTPROC[] = {
    {"input_center_x", 4, 2},       {"input_center_y", 6, 2},
    {"display_win_offset_x", 8, 2}, {"display_win_offset_y", 10, 2},
    {"display_win_width", 12, 2},   {"display_win_height", 14, 2},
    {"zoom_factor_x", 16, 4},       {"zoom_factor_y", 20, 4},
    {"apply_yuv", 24, 1},           {"apply_luma", 25, 1},
    {"apply_noise", 26, 1},         {"pip_enable", 27, 1},
    {"pip_x_offset", 28, 2},        {"pip_y_offset", 30, 2},
    {"pip_x_size", 32, 2},          {"pip_y_size", 34, 2},
};
// These three fields have the same offsets as the first three of H264_DECODE.
constexpr F BITS_FIFO_UPDATE[] = {
    {"bits_fifo_start", 4, 4}, {"bits_fifo_end", 8, 4}, {"num_pics", 12, 4}};
constexpr F PLAYBACK_SPEED[] = {{"speed", 4, 2}, {"scan_mode", 6, 1}, {"direction", 7, 1}};
constexpr F TRICKPLAY[] = {{"mode", 4, 1}};
constexpr F DECODE_STOP[] = {{"stop_flag", 4, 1}};
constexpr F FREEZE[] = {{"if_freeze", 4, 1}};
constexpr F DECODE_CFG[] = {
    {"if_low_pow_mode", 4, 1}, {"if_default_mvmax", 5, 1}, {"if_half_clipped", 6, 1},
    {"ver_mvmax", 7, 1}};
constexpr F MULTI_SCENE_SETUP[] = {
    {"if_save_thumbnail", 4, 1}, {"total_thumbnail", 5, 1},
    {"saving_thumbnail_width", 6, 2}, {"saving_thumbnail_height", 8, 2}};

// The multi-scene decode: five header fields, then six scenes of 20 bytes each.
constexpr std::array<F, 5 + 10 * 6> multi_scene() {
  // The array has 5 + 10 * 6 = 65 entries, and the code below fills every one. An entry left out
  // would keep a null name, which the decoder would then turn into a std::string.
  std::array<F, 5 + 10 * 6> a{};
  a[0] = {"total_scenes", 4, 1};
  a[1] = {"start_scene_num", 5, 1};
  a[2] = {"scene_num", 6, 1};
  // Byte 7 is split in two: end is the low four bits and fast_mode the high four, so 0x21 gives
  // end 1 and fast_mode 2.
  a[3] = {"end", 7, 1, 0, 4};
  a[4] = {"fast_mode", 7, 1, 4, 4};
  // FieldLayout keeps a bare pointer to its name. The names are therefore written out as string
  // literals, which live for the whole program, while this local table of pointers goes away when
  // the function returns.
  constexpr const char* names[6][10] = {
      {"scene0_offset_x", "scene0_offset_y", "scene0_width", "scene0_height", "scene0_source_base",
       "scene0_source_size", "scene0_source_type", "scene0_rotation", "scene0_thumbnail_id",
       "scene0_decode_only"},
      {"scene1_offset_x", "scene1_offset_y", "scene1_width", "scene1_height", "scene1_source_base",
       "scene1_source_size", "scene1_source_type", "scene1_rotation", "scene1_thumbnail_id",
       "scene1_decode_only"},
      {"scene2_offset_x", "scene2_offset_y", "scene2_width", "scene2_height", "scene2_source_base",
       "scene2_source_size", "scene2_source_type", "scene2_rotation", "scene2_thumbnail_id",
       "scene2_decode_only"},
      {"scene3_offset_x", "scene3_offset_y", "scene3_width", "scene3_height", "scene3_source_base",
       "scene3_source_size", "scene3_source_type", "scene3_rotation", "scene3_thumbnail_id",
       "scene3_decode_only"},
      {"scene4_offset_x", "scene4_offset_y", "scene4_width", "scene4_height", "scene4_source_base",
       "scene4_source_size", "scene4_source_type", "scene4_rotation", "scene4_thumbnail_id",
       "scene4_decode_only"},
      {"scene5_offset_x", "scene5_offset_y", "scene5_width", "scene5_height", "scene5_source_base",
       "scene5_source_size", "scene5_source_type", "scene5_rotation", "scene5_thumbnail_id",
       "scene5_decode_only"},
  };
  for (int s = 0; s < 6; ++s) {
    // Scene s starts at byte 8 + 20 * s: scene 0 at 8, scene 1 at 28, scene 5 at 108. The last one
    // ends at byte 127, so the offsets fit the uint8_t of FieldLayout.
    const auto o = static_cast<uint8_t>(8 + 20 * s);
    // Skips the five header entries and ten for each earlier scene; scene 2 fills a[25] to a[34].
    // The order of the ten names above must match f[0] to f[9].
    F* f = &a[5 + 10 * s];
    f[0] = {names[s][0], o, 2};
    // o + 2 is computed as int, and brace initialization rejects a narrowing from a non-constant
    // int, so the cast is required.
    f[1] = {names[s][1], static_cast<uint8_t>(o + 2), 2};
    f[2] = {names[s][2], static_cast<uint8_t>(o + 4), 2};
    f[3] = {names[s][3], static_cast<uint8_t>(o + 6), 2};
    f[4] = {names[s][4], static_cast<uint8_t>(o + 8), 4};
    // The next three fields share the word at o + 12: size in bits 0-23, type in 24-27, rotation
    // in 28-31. A word of 0x21000800 gives size 0x800, type 1 and rotation 2.
    f[5] = {names[s][5], static_cast<uint8_t>(o + 12), 4, 0, 24};
    f[6] = {names[s][6], static_cast<uint8_t>(o + 12), 4, 24, 4};
    f[7] = {names[s][7], static_cast<uint8_t>(o + 12), 4, 28, 4};
    // The last word of a scene is used in its low byte alone, with the thumbnail id in bits 0-3
    // and decode_only in bits 4-7.
    f[8] = {names[s][8], static_cast<uint8_t>(o + 16), 4, 0, 4};
    f[9] = {names[s][9], static_cast<uint8_t>(o + 16), 4, 4, 4};
  }
  return a;
}
// Built at compile time and kept as a namespace-level constant, because DEC_LAYOUTS holds a span
// that points into it.
constexpr auto MULTI_SCENE = multi_scene();

// The letterbox strip is described by four single bytes at 32 to 35. In CAPTURE_STILL the strip
// height takes two bytes and a strip width is added, so the two tables cannot be shared.
constexpr F CAPTURE_VIDEO[] = {
    {"coded_pic_base", 4, 4},
    {"coded_pic_limit", 8, 4},
    {"quant_matrix_addr", 12, 4},
    {"target_pic_width", 16, 2},
    {"target_pic_height", 18, 2},
    {"pic_structure", 20, 1},
    {"thumbnail_pic_base", 24, 4},
    {"thumbnail_pic_limit", 28, 4},
    {"thumbnail_letterbox_strip_height", 32, 1},
    {"thumbnail_letterbox_strip_y", 33, 1},
    {"thumbnail_letterbox_strip_cb", 34, 1},
    {"thumbnail_letterbox_strip_cr", 35, 1},
    {"thumbnail_width", 36, 2},
    {"thumbnail_height", 38, 2},
};
// The thumbnail addresses come right after the coded picture range, at 12 and 16, where
// CAPTURE_VIDEO has the matrix address and target size. Here the matrix address comes last, at
// byte 32, after the unnamed byte 31.
constexpr F CAPTURE_STILL[] = {
    {"coded_pic_base", 4, 4},
    {"coded_pic_limit", 8, 4},
    {"thumbnail_pic_base", 12, 4},
    {"thumbnail_pic_limit", 16, 4},
    {"thumbnail_width", 20, 2},
    {"thumbnail_height", 22, 2},
    {"thumbnail_letterbox_strip_width", 24, 2},
    {"thumbnail_letterbox_strip_height", 26, 2},
    {"thumbnail_letterbox_strip_y", 28, 1},
    {"thumbnail_letterbox_strip_cb", 29, 1},
    {"thumbnail_letterbox_strip_cr", 30, 1},
    {"quant_matrix_addr", 32, 4},
};

// The numbering goes from 0x5009 straight to 0x5010, so the codes cannot serve as an index. The
// decoder searches by comparing codes, which also means that the order of the rows does not matter
// while the codes stay distinct.
constexpr CmdLayout DEC_LAYOUTS[] = {
    {0x5002, false, "h264_decode", H264_DECODE},
    {0x5003, false, "jpeg_decode", JPEG_DECODE},
    {0x5004, false, "raw_pic_decode", RAW_PIC_DECODE},
    {0x5005, false, "rescale_postproc", RESCALE_POSTPROC},
    {0x5006, false, "h264_decode_bits_fifo_update", BITS_FIFO_UPDATE},
    {0x5007, false, "h264_playback_speed", PLAYBACK_SPEED},
    {0x5008, false, "h264_trickplay", TRICKPLAY},
    {0x5009, false, "h264_decode_stop", DECODE_STOP},
    {0x5010, false, "multi_scene_decode", MULTI_SCENE},
    {0x5011, false, "capture_video_picture", CAPTURE_VIDEO},
    {0x5012, false, "jpeg_decode_freeze", FREEZE},
    {0x5013, false, "h264_decode_cfg", DECODE_CFG},
    {0x5014, false, "capture_still_picture", CAPTURE_STILL},
    {0x5015, false, "multi_scene_setup", MULTI_SCENE_SETUP},
};

}  // namespace

// The spans returned here and below refer to constants with static storage, so a caller may keep
// them.
std::span<const CmdLayout> still_cmd_layouts() { return STILL_LAYOUTS; }
std::span<const CmdLayout> dec_cmd_layouts() { return DEC_LAYOUTS; }

}  // namespace sim::dsp
