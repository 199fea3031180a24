// Still-picture, OSD and decode DSP commands: every builder's slot as the DSP model decodes it,
// the cases that matter byte for byte (no-FIFO still capture, MJPEG "next" words, disabled blend
// areas, multi-scene packing, the capture split of the JPEG object), the CAVLC results report and
// its refusal of an oversized batch, and the firmware's trace lines against the model's reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/dram.h"
#include "dsp/cavlc.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_cavlc.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iavobj.h"
#include "dsptest.h"
#include "sim/dsp_cmd_decode.h"

namespace {

using dsptest::Fields;

using Bench = dsptest::CmdBench;

using dsptest::fields_of;

// Callers pass the command's size as `from`, so this checks that the rest of the slot is padding
// of zeros. When `from` is at or past the end there is nothing to scan and the answer is true.
bool all_zero_from(const sim::dsp::Cmd& c, uint32_t from) {
  for (uint32_t i = from; i < c.size(); ++i)
    if (c[i]) return false;
  return true;
}

// The values of the field lines of every traced command in a console text, cmd_code first.
std::vector<std::vector<uint32_t>> trace_values(const std::string& text) {
  std::vector<std::vector<uint32_t>> out;
  const std::string tag = "DSP_LOG: ";
  size_t at = 0;
  while ((at = text.find(tag, at)) != std::string::npos) {
    at += tag.size();
    const size_t eq = text.find(" = ", at);
    const std::string name = text.substr(at, eq - at);
    // Twelve characters are enough for 0xffffffff or -2147483648, and stoll stops at the first
    // character that is not part of the number. Base 0 accepts both decimal and 0x forms. Going
    // through a 64-bit value lets -1 and 4294967295 both end up as 0xffffffff, so a signed print
    // still equals the model's unsigned field.
    const auto v = static_cast<uint32_t>(std::stoll(text.substr(eq + 3, 12), nullptr, 0));
    if (name == "cmd_code") out.emplace_back();
    else if (!out.empty()) out.back().push_back(v);
  }
  return out;
}

// One row of the command table: how to queue the command, and what the single slot it yields must
// decode to.
struct Case {
  std::string what;
  // Queues exactly one command and returns the builder's result, where 0 means accepted.
  std::function<int()> build;
  uint32_t code;
  std::string name;
  // Length of the command in bytes, code word included; whatever follows it in the slot must be
  // zero.
  uint32_t size;
  Fields want;  // the fields that matter; every other decoded field must be 0 unless listed
  // False for a command that must leave no trace lines; its values are then kept out of the
  // comparison with the console text.
  bool traced = true;
};

// The decoded fields must hold `want` and zero elsewhere.
void expect_fields(const Fields& got, const Fields& want) {
  for (const auto& [n, v] : got) {
    uint32_t expect = 0;
    // There is no early exit, so if a name is listed twice the later value wins.
    for (const auto& [wn, wv] : want)
      if (wn == n) expect = wv;
    EXPECT_EQ(v, expect) << n;
  }
  for (const auto& [wn, wv] : want) {
    bool found = false;
    for (const auto& g : got) found |= g.first == wn;
    EXPECT_TRUE(found) << "no field " << wn;
  }
}

// Builds each command in turn, delivers it alone and checks its decoding, while collecting the
// decoded values of the traced ones. After the bench run has ended, the console text is parsed and
// must give the same values in the same order.
TEST(DspCmdStillDec, EveryCommandAsTheModelReadsIt) {
  // Static so that the capture-free lambda can fill it and the code after the run can still read
  // it. It is cleared because a repeated run in the same process would otherwise find the old
  // entries.
  static std::vector<std::vector<uint32_t>> decoded;
  decoded.clear();
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_cmd_log(1);
    const uint32_t jpeg = iavobj_create(0x100000, 0x400);  // 1 MB bits buffer
    ASSERT_NE(jpeg, 0u);
    // Object handles count from 1, with 0 meaning that creation failed, so handle n is entry n - 1
    // of the table.
    const iavobj_t& j = iavobj_hdr_get()->obj[jpeg - 1];
    // Turns an ARM address into the DSP's view by dropping the top four bits, for example
    // 0xc2000000 becomes 0x02000000. Only some commands convert their addresses; others are
    // expected to carry them as given, and the table below records which.
    auto dsp = [](uint32_t arm) { return arm & 0x0fffffffu; };
    const uint32_t qaddr = dsp(dsp_cmd_state_get()->cmd_buf[DSP_CMD_BUF_QMATRIX]);

    // The larger records are static so that the capture-free builders in the table can name them.
    // They are filled by position, so the order of the values must follow the order of the
    // struct's members.
    static iav_still_capture_rec still;
    still = {1, 2, 3, 4, 5, 4000, 3000, 3840, 2160, 3200, 1800, 16, 8, 960, 540, 160, 120,
             0x11111111, 0x22222222, 0x33333333, 0x44444444, 7, 0x21, 0x22, 0x23, 0x24,
             {1, 2, 3, 4, 5, 6, 7, 8}, 0xabcd0078, jpeg};
    // Everything the two still-capture cases share. The two FIFO words are missing on purpose: the
    // case with FIFOs adds them, and the case without relies on unlisted fields having to be 0.
    // The record's 0xabcd0078 must arrive as thumbnail_active_h 0x78, with the upper half cut off.
    const Fields still_common = {
        {"output_select", 1}, {"input_format", 2}, {"vsync_skip", 3}, {"resume", 4},
        {"number_frames_to_capture", 5}, {"vidcap_w", 4000}, {"vidcap_h", 3000},
        {"main_w", 3840}, {"main_h", 2160}, {"encode_w", 3200}, {"encode_h", 1800},
        {"encode_x", 16}, {"encode_y", 8}, {"preview_w", 960}, {"preview_h", 540},
        {"thumbnail_w", 160}, {"thumbnail_h", 120}, {"input_center_x", 0x11111111},
        {"input_center_y", 0x22222222}, {"zoom_factor_x", 0x33333333},
        {"zoom_factor_y", 0x44444444}, {"sensor_readout_mode", 7}, {"sensor_id", 0x21},
        {"field_format", 0x22}, {"sensor_resolution", 0x23}, {"sensor_pattern", 0x24},
        {"first_line_field[0]", 1}, {"first_line_field[1]", 2}, {"first_line_field[2]", 3},
        {"first_line_field[3]", 4}, {"first_line_field[4]", 5}, {"first_line_field[5]", 6},
        {"first_line_field[6]", 7}, {"first_line_field[7]", 8}, {"thumbnail_active_h", 0x78}};
    // Takes the first list by value, so the shared lists stay unchanged for the next case that
    // extends them.
    auto plus = [](Fields f, const Fields& more) {
      f.insert(f.end(), more.begin(), more.end());
      return f;
    };

    static iav_still_processing_rec proc;
    // Two values are wider than their fields: 0x12340780 must come out as the chroma pitch 0x0780,
    // and 0x10078 as thumbnail_active_h 0x78. The two input addresses must keep their top bits.
    proc = {1, 2, 3, 4, 0xc1234560, 0xc2345670, 1920, {}, 0x12340780, 1080, 1920, 1920, 1080,
            1280, 720, 0, 0, 640, 360, 160, 120, 1, 2, 3, 4, 0x10078, jpeg};

    static iav_osd_blend_rec blend;
    blend = {};
    blend.chan_id = 1;
    blend.stream_id = 2;
    blend.enable = 1;
    blend.osd_addr_y = 0xc0100000;
    blend.osd_addr_uv = 0xc0110000;
    blend.alpha_addr_y = 0xc0120000;
    blend.alpha_addr_uv = 0xc0130000;
    blend.main = {320, 384, 32, 16, 1040};
    blend.blend_area2_enable = 0;  // disabled: still sent whole
    blend.area2 = {200, 208, 24, 1600, 40};
    blend.area2_y_addr = 0xc0200000;
    blend.area2_uv_addr = 0xc0210000;
    blend.area2_alpha_addr = 0xc0220000;
    blend.blend_area3_enable = 1;
    blend.area3 = {100, 112, 20, 8, 8};
    blend.area3_y_addr = 0xc0300000;
    blend.area3_uv_addr = 0xc0310000;
    blend.area3_alpha_addr = 0xc0320000;

    static iav_multi_scene_decode_rec ms;
    // Static storage keeps its contents between repeated runs, so the record is reset before the
    // members are set.
    ms = {};
    ms.total_scenes = 2;  // all six are sent anyway
    ms.start_scene_num = 1;
    ms.scene_num = 2;
    // Both values have stray high bits: only the low nibble may reach the command, so 0x31 gives
    // end 1 and 0x52 gives fast_mode 2.
    ms.end = 0x31;
    ms.fast_mode = 0x52;
    // Each scene gets its own offsets, base, source type and thumbnail id, so swapped or repeated
    // scenes would show up. The size 0xff123456 has a top byte that must be dropped, and the four
    // small values carry high nibbles that must not spill into their neighbours.
    for (uint32_t s = 0; s < DSP_MULTI_SCENES; ++s)
      ms.scene[s] = {uint16_t(s * 100), uint16_t(s * 10), 160, 120, 0xc4000000 + s * 0x10000,
                     0xff123456, uint8_t(0x11 + s), 0x13, uint8_t(0x20 + s), 0x31};

    static iav_capture_video_picture_rec capv;
    // Counts 1 to 128, while the still-picture matrix below runs from 200 down to 73. The two
    // agree at no index (i + 1 = 200 - i has no whole solution), so a matrix left in the buffer by
    // the earlier capture command cannot pass for the later one.
    for (uint32_t i = 0; i < 128; ++i) capv.quant_matrix[i] = static_cast<uint8_t>(i + 1);
    capv.target_pic_width = 1920;
    capv.target_pic_height = 1080;
    // Only the low bits may survive: 0x1203 is expected as pic_structure 3.
    capv.pic_structure = 0x1203;
    capv.thumbnail_width = 160;
    capv.thumbnail_height = 120;
    capv.thumbnail_letterbox_strip_height = 15;
    capv.thumbnail_letterbox_strip_y = 16;
    capv.thumbnail_letterbox_strip_cb = 128;
    capv.thumbnail_letterbox_strip_cr = 129;
    capv.jpeg_obj = jpeg;
    static iav_capture_still_picture_rec caps;
    caps = {160, 120, 160, 12, 16, 128, 130, {}, 0, jpeg};
    // Must come after the assignment above, which replaces the whole record, matrix included.
    for (uint32_t i = 0; i < 128; ++i) caps.quant_matrix[i] = static_cast<uint8_t>(200 - i);

    // The capture split: main picture in [base, limit - 51200], thumbnail in the last 51200.
    const uint32_t base = dsp(j.bits_base), lim = dsp(j.bits_lim);
    ASSERT_EQ(lim - base + 1, 1048576u);
    // Shared by both capture commands. With inclusive limits the main picture ends at lim - 51200
    // and the thumbnail starts one byte later, so the areas neither overlap nor leave a gap:
    // 997376 bytes plus 51200 make the full 1048576.
    const Fields split = {{"coded_pic_base", base},
                          {"coded_pic_limit", lim - 51200},
                          {"thumbnail_pic_base", lim - 51200 + 1},
                          {"thumbnail_pic_limit", lim},
                          {"quant_matrix_addr", qaddr}};
    EXPECT_EQ((lim - 51200) - base + 1, 1048576u - 51200u);

    static cavlc_config_t cst;
    cst = {};
    for (uint32_t i = 0; i < 3; ++i) {
      // The source keeps the four counts together per result, while the command keeps one array
      // per count. Result 1 is {101, 201, 301, 401} and must be spread over cavlcBits_A[1], B[1],
      // C[1] and D[1]. The distinct hundreds make a mix-up of arrays visible, the distinct units a
      // mix-up of results.
      cst.slot_stats[i] = {100 + i, 200 + i, 300 + i, 400 + i};
      cst.slot_sizes[i] = 1000 + i;
    }
    // Each array has room for six entries, so the command is 4 + 4 + 5 * 6 * 4 = 128 bytes.
    // Entries 3 to 5 are not listed and must therefore be 0.
    const Fields cavlc3 = {
        {"num_of_cavlc_results", 3}, {"cavlcBits_A[0]", 100}, {"cavlcBits_A[1]", 101},
        {"cavlcBits_A[2]", 102},      {"cavlcBits_B[0]", 200}, {"cavlcBits_B[1]", 201},
        {"cavlcBits_B[2]", 202},      {"cavlcBits_C[0]", 300}, {"cavlcBits_C[1]", 301},
        {"cavlcBits_C[2]", 302},      {"cavlcBits_D[0]", 400}, {"cavlcBits_D[1]", 401},
        {"cavlcBits_D[2]", 402},      {"totCavlcBits[0]", 1000}, {"totCavlcBits[1]", 1001},
        {"totCavlcBits[2]", 1002}};

    Fields ms_want = {{"total_scenes", 2}, {"start_scene_num", 1}, {"scene_num", 2},
                      {"end", 1}, {"fast_mode", 2}};
    // Expected values after narrowing. For scene 5: offset_x 500, source_type 0x16 & 0xf = 6,
    // thumbnail_id 0x25 & 0xf = 5, and the size 0xff123456 cut to its low 24 bits.
    for (uint32_t s = 0; s < DSP_MULTI_SCENES; ++s) {
      const std::string p = "scene" + std::to_string(s) + "_";
      ms_want.insert(ms_want.end(), {{p + "offset_x", s * 100}, {p + "offset_y", s * 10},
                                     {p + "width", 160}, {p + "height", 120},
                                     {p + "source_base", 0xc4000000 + s * 0x10000},
                                     {p + "source_size", 0x123456},
                                     {p + "source_type", (0x11 + s) & 0xf}, {p + "rotation", 3},
                                     {p + "thumbnail_id", (0x20 + s) & 0xf},
                                     {p + "decode_only", 1}});
    }

    // Each row's record is either one of the statics above or a local of its lambda. A local is
    // gone by the time the command is delivered, so these rows also require the builder to have
    // copied what it needs before it returns.
    const std::vector<Case> cases = {
        {"still capture", [] { return dsp_still_capture_cmd(&still, 0); }, 0x4001,
         "still_capture", 80,
         plus(still_common, {{"jpeg_bits_fifo_start", dsp(j.bits_base)},
                             {"jpeg_info_fifo_start", dsp(j.desc_base)}})},
        {"still capture without FIFOs: both FIFO words 0, the rest copied",
         [] { return dsp_still_capture_cmd(&still, 1); }, 0x4001, "still_capture", 80,
         still_common},
        {"still processing from memory", [] { return dsp_still_processing_from_memory_cmd(&proc); },
         0x4002, "still_processing_from_memory", 72,
         {{"output_select", 1}, {"input_format", 2}, {"bayer_pattern", 3}, {"resolution", 4},
          {"input_address", 0xc1234560}, {"input_chroma_address", 0xc2345670},
          {"input_pitch", 1920}, {"input_chroma_pitch", 0x0780}, {"input_h", 1080},
          {"input_w", 1920}, {"main_w", 1920}, {"main_h", 1080}, {"encode_w", 1280},
          {"encode_h", 720}, {"preview_w", 640}, {"preview_h", 360}, {"thumbnail_w", 160},
          {"thumbnail_h", 120}, {"input_center_x", 1}, {"input_center_y", 2},
          {"zoom_factor_x", 3}, {"zoom_factor_y", 4}, {"jpeg_bits_fifo_start", dsp(j.bits_base)},
          {"jpeg_info_fifo_start", dsp(j.desc_base)}, {"thumbnail_active_h", 0x78}}},
        {"JPEG bits FIFO update", [] { return dsp_jpeg_bits_fifo_update_cmd(0xc1230000); },
         0x4003, "jpeg_bits_fifo_update", 8, {{"bits_fifo_end", 0x01230000}}},
        {"JPEG stop", [] { return dsp_jpeg_stop_cmd(); }, 0x4005, "jpeg_stop", 4, {}},
        {"MJPEG capture: the next words are always 0",
         [] {
           // The last two words are non-zero so that copying them into the command would be
           // noticed.
           const iav_mjpeg_capture_rec r{12, 300, 1, 2, {0xff, 0xff}};
           return dsp_mjpeg_capture_cmd(&r);
         },
         0x4006, "mjpeg_capture", 24,
         {{"bits_fifo_next", 0}, {"info_fifo_next", 0}, {"start_encode_frame_no", 12},
          {"encode_duration", 300}, {"framerate_control_M", 1}, {"framerate_control_N", 2}}},
        {"fade: byte 2 of the record",
         [] {
           // The 9s are decoys: reading any byte other than index 2 gives the wrong cmd.
           const uint8_t r[4] = {9, 9, 2, 9};
           return dsp_video_fin_fout_cmd(r);
         },
         0x4007, "video_fin_fout", 8, {{"cmd", 2}}},
        {"MJPEG with H.264",
         [] {
           // Only the first word belongs in the command. The second is all ones, so if it were
           // copied as well, the check for zeros after byte 8 would fail.
           const uint32_t r[2] = {1, 0xffffffff};
           return dsp_mjpeg_with_h264_capture_cmd(r);
         },
         0x4008, "mjpeg_with_h264_capture", 8, {{"enable", 1}}},
        {"OSD insert: addresses unchanged",
         [] {
           const iav_osd_insert_rec r{1, 0xc0400000, 0xc0410000, 720, 736, 64, 400,
                                      0xc0500000, 0xc0510000, 360, 368, 32, 200};
           return dsp_osd_insert_cmd(&r);
         },
         0x4009, "osd_insert", 40,
         {{"enable", 1}, {"y_osd_addr_h264", 0xc0400000}, {"uv_osd_addr_h264", 0xc0410000},
          {"osd_width_h264", 720}, {"osd_pitch_h264", 736}, {"osd_height_h264", 64},
          {"osd_vertical_position_h264", 400}, {"y_osd_addr_mjpeg", 0xc0500000},
          {"uv_osd_addr_mjpeg", 0xc0510000}, {"osd_width_mjpeg", 360}, {"osd_pitch_mjpeg", 368},
          {"osd_height_mjpeg", 32}, {"osd_vertical_position_mjpeg", 200}}},
        {"JPEG with H.264",
         [] {
           // A value with bits in both halves shows that enable is passed as a full word and not
           // reduced to 0 or 1.
           const uint32_t r[1] = {0x10001};
           return dsp_jpeg_with_h264_capture_cmd(r);
         },
         0x400a, "jpeg_with_h264_capture", 8, {{"enable", 0x10001}}},
        {"CAVLC report of three results: entries 3 to 5 zero",
         [] { return dsp_cavlc_results_report_cmd(&cst, 3); }, 0x4011, "cavlc_results_report",
         128, cavlc3},
        {"OSD blend with area 2 disabled: its fields still sent", [] { return dsp_osd_blend_cmd(&blend); },
         0x4013, "osd_blend", 84,
         {{"chan_id", 1}, {"stream_id", 2}, {"enable", 1}, {"still_osd", 0},
          {"osd_addr_y", 0xc0100000}, {"osd_addr_uv", 0xc0110000}, {"alpha_addr_y", 0xc0120000},
          {"alpha_addr_uv", 0xc0130000}, {"osd_width", 320}, {"osd_pitch", 384},
          {"osd_height", 32}, {"osd_start_x", 16}, {"osd_start_y", 1040},
          {"blend_area2_enable", 0}, {"blend_area2_width", 200}, {"blend_area2_pitch", 208},
          {"blend_area2_height", 24}, {"blend_area2_start_x", 1600},
          {"blend_area2_start_y", 40}, {"blend_area2_y_addr", 0xc0200000},
          {"blend_area2_uv_addr", 0xc0210000}, {"blend_area2_alpha_addr", 0xc0220000},
          {"blend_area3_enable", 1}, {"blend_area3_width", 100}, {"blend_area3_pitch", 112},
          {"blend_area3_height", 20}, {"blend_area3_start_x", 8}, {"blend_area3_start_y", 8},
          {"blend_area3_y_addr", 0xc0300000}, {"blend_area3_uv_addr", 0xc0310000},
          {"blend_area3_alpha_addr", 0xc0320000}}},
        {"interval capture",
         [] {
           const iav_interval_capture_rec r{2, 1000};
           return dsp_interval_capture_cmd(&r);
         },
         0x4014, "interval_capture", 12, {{"action", 2}, {"num_of_frame", 1000}}},
        {"adjust PTS and rate control: the mode in bit 7",
         [] {
           // The mode is given as 0xff but must decode to 1, since it has a single bit to live in
           // and must not touch the bits below it.
           const iav_adjust_pts_and_rc_rec r{15, {}, 8000000, 2000000, 0xff, 10, {}};
           return dsp_adjust_pts_and_rc_cmd(&r);
         },
         0x4017, "adjust_pts_and_rc", 20,
         {{"adjusted_new_frame_rate", 15}, {"average_bitrate_primary", 8000000},
          {"average_bitrate_secondary", 2000000}, {"adjusted_new_frame_rate_mode", 1},
          {"adjusted_new_frame_rate_secondary", 10}}},
        {"frame skip",
         [] {
           const iav_frame_skip_rec r{1, 2, {}, 30};
           return dsp_frame_skip_cmd(&r);
         },
         0x4018, "frame_skip", 12, {{"skip_mode", 1}, {"skip_rate", 2}, {"skip_num", 30}}},
        {"H.264 decode: addresses made DSP addresses",
         [] {
           // The frame count of 0xffffffff must pass through at full width, while both FIFO
           // addresses lose their top four bits.
           const iav_h264_decode_rec r{0xc2000000, 0xc20fffff, 3, 0xffffffff, 1, 0, 1};
           return dsp_h264_decode_cmd(&r);
         },
         0x5002, "h264_decode", 32,
         {{"bits_fifo_start", 0x02000000}, {"bits_fifo_end", 0x020fffff}, {"num_pics", 3},
          {"num_frame_decode", 0xffffffff}, {"first_frame_display", 1}, {"fade_out_on", 1}}},
        {"JPEG decode",
         [] {
           const iav_jpeg_decode_rec r{0xc2000000, 0xc2012345, 1, 2, {}, 33, 1, 1, {}};
           return dsp_jpeg_decode_cmd(&r);
         },
         0x5003, "jpeg_decode", 28,
         {{"bits_fifo_start", 0x02000000}, {"bits_fifo_end", 0x02012345}, {"rotation", 1},
          {"ycbcr_position", 2}, {"frame_duration", 33}, {"num_frame_decode", 1},
          {"already_decoded", 1}}},
        {"raw picture decode",
         [] {
           const iav_raw_pic_decode_rec r{0xc3000000, 1920, 1080, 3840, 1, 2, 3, 0, {}};
           return dsp_raw_pic_decode_cmd(&r);
         },
         0x5004, "raw_pic_decode", 20,
         {{"raw_pic_addr", 0x03000000}, {"input_width", 1920}, {"input_height", 1080},
          {"input_pitch", 3840}, {"rotation", 1}, {"bayer_pattern", 2}, {"resolution", 3}}},
        {"rescale and picture-in-picture",
         [] {
           const iav_rescale_postproc_rec r{960, 540, 10, 20, 640, 360, 0x10000, 0x20000,
                                            1, 1, 0, 1, 400, 300, 200, 100};
           return dsp_rescale_postproc_cmd(&r);
         },
         0x5005, "rescale_postproc", 36,
         {{"input_center_x", 960}, {"input_center_y", 540}, {"display_win_offset_x", 10},
          {"display_win_offset_y", 20}, {"display_win_width", 640}, {"display_win_height", 360},
          {"zoom_factor_x", 0x10000}, {"zoom_factor_y", 0x20000}, {"apply_yuv", 1},
          {"apply_luma", 1}, {"pip_enable", 1}, {"pip_x_offset", 400}, {"pip_y_offset", 300},
          {"pip_x_size", 200}, {"pip_y_size", 100}}},
        {"bits FIFO update: not traced",
         [] {
           // Being untraced, this command adds nothing to the decoded list. If it did print trace
           // lines, the count of traced commands at the end would be one too many.
           const iav_h264_bits_fifo_update_rec r{0xc2000100, 0xc2004000, 2};
           return dsp_h264_decode_bits_fifo_update_cmd(&r);
         },
         0x5006, "h264_decode_bits_fifo_update", 16,
         {{"bits_fifo_start", 0x02000100}, {"bits_fifo_end", 0x02004000}, {"num_pics", 2}},
         false},
        {"playback speed",
         [] {
           const iav_h264_playback_speed_rec r{0x200, 1, 1};
           return dsp_h264_playback_speed_cmd(&r);
         },
         0x5007, "h264_playback_speed", 8, {{"speed", 0x200}, {"scan_mode", 1}, {"direction", 1}}},
        {"trick play: byte 1 of the record",
         [] {
           // The leading 7 is a decoy: the mode is taken from index 1. The decode stop record
           // below is laid out the same way.
           const uint8_t r[2] = {7, 2};
           return dsp_h264_trickplay_cmd(r);
         },
         0x5008, "h264_trickplay", 8, {{"mode", 2}}},
        {"decode stop",
         [] {
           const uint8_t r[2] = {7, 1};
           return dsp_h264_decode_stop_cmd(r);
         },
         0x5009, "h264_decode_stop", 8, {{"stop_flag", 1}}},
        {"multi-scene: low bits kept, all six scenes", [] { return dsp_multi_scene_decode_cmd(&ms); },
         0x5010, "multi_scene_decode", 128, ms_want},
        {"capture video picture: the 51200-byte split",
         [] { return dsp_capture_video_picture_cmd(&capv); }, 0x5011, "capture_video_picture", 40,
         plus(split, {{"target_pic_width", 1920}, {"target_pic_height", 1080},
                      {"pic_structure", 3}, {"thumbnail_letterbox_strip_height", 15},
                      {"thumbnail_letterbox_strip_y", 16}, {"thumbnail_letterbox_strip_cb", 128},
                      {"thumbnail_letterbox_strip_cr", 129}, {"thumbnail_width", 160},
                      {"thumbnail_height", 120}})},
        {"JPEG decode freeze", [] { return dsp_jpeg_decode_freeze_cmd(1); }, 0x5012,
         "jpeg_decode_freeze", 8, {{"if_freeze", 1}}},
        {"decode configuration",
         [] {
           const iav_h264_decode_cfg_rec r{1, 0, 1, 64};
           return dsp_h264_decode_cfg_cmd(&r);
         },
         0x5013, "h264_decode_cfg", 8,
         {{"if_low_pow_mode", 1}, {"if_half_clipped", 1}, {"ver_mvmax", 64}}},
        {"capture still picture: the same split",
         [] { return dsp_capture_still_picture_cmd(&caps); }, 0x5014, "capture_still_picture", 36,
         plus(split, {{"thumbnail_width", 160}, {"thumbnail_height", 120},
                      {"thumbnail_letterbox_strip_width", 160},
                      {"thumbnail_letterbox_strip_height", 12},
                      {"thumbnail_letterbox_strip_y", 16}, {"thumbnail_letterbox_strip_cb", 128},
                      {"thumbnail_letterbox_strip_cr", 130}})},
        {"multi-scene setup",
         [] {
           const iav_multi_scene_setup_rec r{1, 6, 160, 120, {}};
           return dsp_multi_scene_setup_cmd(&r);
         },
         0x5015, "multi_scene_setup", 12,
         {{"if_save_thumbnail", 1}, {"total_thumbnail", 6}, {"saving_thumbnail_width", 160},
          {"saving_thumbnail_height", 120}}},
    };

    // Each case is delivered before the next is built, so the slot examined can only come from
    // that case. A failed ASSERT leaves the whole lambda, which skips the remaining cases and the
    // stop; the EXPECTs let the loop go on.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(c.build(), 0);
      const auto got = b.deliver();
      ASSERT_EQ(got.size(), 1u);
      sim::dsp::CmdDecoding d;
      ASSERT_TRUE(sim::dsp::decode_command(got[0], &d));
      EXPECT_EQ(d.code, c.code);
      EXPECT_EQ(d.name, c.name);
      expect_fields(fields_of(d), c.want);
      // Catches a builder that writes past its command or leaves bytes of an earlier command in
      // the slot.
      EXPECT_TRUE(all_zero_from(got[0], c.size));
      if (c.code == 0x5011 || c.code == 0x5014) {
        // The matrix went into parameter buffer 0, whose address the command carries.
        const uint8_t* q = dram_at<uint8_t>(dsp_cmd_state_get()->cmd_buf[DSP_CMD_BUF_QMATRIX]);
        const uint8_t* want = c.code == 0x5011 ? capv.quant_matrix : caps.quant_matrix;
        EXPECT_EQ(std::memcmp(q, want, 128), 0);
      }
      if (!c.traced) continue;
      std::vector<uint32_t> vals;
      for (const auto& f : d.fields) vals.push_back(f.value);
      if (c.code == 0x4011) {
        // The model reads arrays whole; the trace prints per array the three present.
        std::vector<uint32_t> v{3};
        // Field 0 is the count, and after it come five arrays of six, so entry i of array a sits
        // at 1 + a * 6 + i. For example a = 1, i = 2 is field 9, cavlcBits_B[2], which is 202. The
        // list is cut to 1 + 5 * 3 = 16 values to match the trace.
        for (uint32_t a = 0; a < 5; ++a)
          for (uint32_t i = 0; i < 3; ++i) v.push_back(d.fields[1 + a * 6 + i].value);
        vals = v;
      }
      decoded.push_back(vals);
    }
    b.stop();
  });
  const auto traced = trace_values(res.tap);
  // Must be an ASSERT, because the loop below indexes both lists with the same k.
  ASSERT_EQ(traced.size(), decoded.size());
  for (size_t k = 0; k < traced.size(); ++k) EXPECT_EQ(traced[k], decoded[k]) << "command " << k;
}

// A CAVLC batch above six results is refused whole: -1, nothing queued; so is an empty one.
TEST(DspCmdStillDec, CavlcReportRefusesMoreThanSix) {
  dsptest::run([] {
    Bench b;
    b.start();
    static cavlc_config_t st;
    st = {};
    // Covers both sides of the allowed range: 0 is just below it, 7 just above and 100 far
    // outside. Besides the return value, the refusal must show in last_result and leave nothing to
    // deliver.
    for (uint32_t n : {0u, 7u, 100u}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(dsp_cavlc_results_report_cmd(&st, n), -1);
      EXPECT_EQ(dsp_cmd_state_get()->last_result, -1);
      EXPECT_TRUE(b.deliver().empty());
    }
    // Six is the largest accepted batch. It is sent on the same bench, which also shows that the
    // refusals have not blocked the queue.
    EXPECT_EQ(dsp_cavlc_results_report_cmd(&st, 6), 0);
    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 1u);
    // The count follows the four-byte command code, so byte 4 holds its low byte.
    EXPECT_EQ(got[0][4], 6);
    b.stop();
  });
}

// A few slots byte for byte.
TEST(DspCmdStillDec, GoldenSlots) {
  dsptest::run([] {
    Bench b;
    b.start();
    // Zeroed first, so scenes 1 to 4 stay empty; only the first and last are filled, to check both
    // ends of the array.
    iav_multi_scene_decode_rec ms{};
    ms.total_scenes = 1;
    ms.end = 0xf1;
    ms.fast_mode = 0x12;
    ms.scene[0] = {1, 2, 3, 4, 0xc4000000, 0x87654321, 0x25, 0x13, 0x37, 0x41};
    ms.scene[5] = {5, 6, 7, 8, 0xc5000000, 0x00000010, 1, 2, 3, 4};
    ASSERT_EQ(dsp_multi_scene_decode_cmd(&ms), 0);
    const iav_h264_bits_fifo_update_rec up{0xc2000000, 0xc2001000, 1};
    ASSERT_EQ(dsp_h264_decode_bits_fifo_update_cmd(&up), 0);
    // Both commands are queued before this one delivery, and they must arrive in the order in
    // which they were built.
    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 2u);
    // An 8-byte header, then scene 0 in 20 bytes. Header byte 7 is 0x21: fast_mode 2 in the high
    // nibble, end 1 in the low. The size 0x87654321 keeps three bytes, 21 43 65, and shares its
    // word with 0x35, rotation 3 over source type 5. Next comes 0x17, decode_only 1 over thumbnail
    // id 7. The source base keeps its top bits.
    const uint8_t scene0[] = {0x10, 0x50, 0x00, 0x00, 0x01, 0x00, 0x00, 0x21,
                              0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00,
                              0x00, 0x00, 0x00, 0xc4, 0x21, 0x43, 0x65, 0x35,
                              0x17, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(got[0].data(), scene0, sizeof scene0), 0);
    const uint8_t scene5[] = {0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00,
                              0x00, 0x00, 0x00, 0xc5, 0x10, 0x00, 0x00, 0x21, 0x43, 0x00, 0x00,
                              0x00};
    // Scene 5 starts at 8 + 5 * 20 = 108 and ends at byte 128.
    EXPECT_EQ(std::memcmp(got[0].data() + 108, scene5, sizeof scene5), 0);
    // Here the addresses are converted, unlike the scene bases above: 0xc2001000 becomes
    // 0x02001000, stored as 00 10 00 02.
    const uint8_t update[] = {0x06, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                              0x00, 0x10, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(got[1].data(), update, sizeof update), 0);
    b.stop();
  });
}

}  // namespace
