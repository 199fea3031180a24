// Builders of the decode commands (0x5xxx).
#include "dsp/dsp_cmd_dec.h"

#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_map.h"
#include "dsp/iavobj.h"
#include "dsp_cmd_frame.h"
#include "printk.h"
#include "sysmem.h"

namespace {

// Turns the caller's decode and capture records into DSP command structs and issues them, handing
// back the issue result. A builder takes its command table row, fills a zeroed struct and passes
// both to dsp_cmd_issue, mostly with a field table that serves the trace. Records that match the
// command layout are copied whole by mirror_cmd, one-byte commands go through byte_cmd, and the
// multi-scene and capture builders fill their fields one by one. Buffer addresses are translated
// with dsp_addr_of before they enter a command. The two captures also share one quantisation
// matrix buffer, which must be filled before the command is issued.
template <class T>
T cleared(uint32_t code) {
  T c;
  // Clearing by memset also zeroes padding bytes, which member initialisers need not do, so a
  // field or gap that a builder leaves alone goes out as zero and not as stack contents.
  std::memset(&c, 0, sizeof c);
  c.cmd_code = code;
  return c;
}

// The initialisers run: name, byte offset in the command, unit size in bytes, bit shift, bit
// count, element count, decimal flag, index. Those left out keep their defaults; a bit count of 0
// goes with a field that fills its whole unit.
constexpr dsp_cmd_field_t CODE_FIELD{"cmd_code", 0, 4};

// A field of the mirror record inside command C.
#define MF(C, m) dsp_cmd_field_t{#m, offsetof(C, f.m), sizeof(C::f.m)}
// Offsets are taken through the member f, so they count from the start of the whole command and
// already include cmd_code. The extra values only restate a plain single field in order to reach
// the decimal flag.
#define MF_DEC(C, m) dsp_cmd_field_t{#m, offsetof(C, f.m), sizeof(C::f.m), 0, 0, 1, true}

using H264Dec = dsp_h264_decode_cmd_t;
constexpr dsp_cmd_field_t H264_DECODE_FIELDS[] = {
    CODE_FIELD,
    MF(H264Dec, bits_fifo_start),
    MF(H264Dec, bits_fifo_end),
    MF_DEC(H264Dec, num_pics),
    MF_DEC(H264Dec, num_frame_decode),
    MF(H264Dec, first_frame_display),
    MF(H264Dec, fade_in_on),
    MF(H264Dec, fade_out_on),
};

using JpegDec = dsp_jpeg_decode_cmd_t;
constexpr dsp_cmd_field_t JPEG_DECODE_FIELDS[] = {
    CODE_FIELD,
    MF(JpegDec, bits_fifo_start),
    MF(JpegDec, bits_fifo_end),
    MF(JpegDec, rotation),
    MF(JpegDec, ycbcr_position),
    MF_DEC(JpegDec, frame_duration),
    MF_DEC(JpegDec, num_frame_decode),
    MF(JpegDec, already_decoded),
};

using RawDec = dsp_raw_pic_decode_cmd_t;
constexpr dsp_cmd_field_t RAW_PIC_DECODE_FIELDS[] = {
    CODE_FIELD,
    MF(RawDec, raw_pic_addr),
    MF_DEC(RawDec, input_width),
    MF_DEC(RawDec, input_height),
    MF_DEC(RawDec, input_pitch),
    MF(RawDec, rotation),
    MF(RawDec, bayer_pattern),
    MF(RawDec, resolution),
    MF(RawDec, already_decoded),
};

using Rescale = dsp_rescale_postproc_cmd_t;
constexpr dsp_cmd_field_t RESCALE_FIELDS[] = {
    CODE_FIELD,
    MF_DEC(Rescale, input_center_x),
    MF_DEC(Rescale, input_center_y),
    MF_DEC(Rescale, display_win_offset_x),
    MF_DEC(Rescale, display_win_offset_y),
    MF_DEC(Rescale, display_win_width),
    MF_DEC(Rescale, display_win_height),
    MF(Rescale, zoom_factor_x),
    MF(Rescale, zoom_factor_y),
    MF(Rescale, apply_yuv),
    MF(Rescale, apply_luma),
    MF(Rescale, apply_noise),
    MF(Rescale, pip_enable),
    MF_DEC(Rescale, pip_x_offset),
    MF_DEC(Rescale, pip_y_offset),
    MF_DEC(Rescale, pip_x_size),
    MF_DEC(Rescale, pip_y_size),
};

using Speed = dsp_h264_playback_speed_cmd_t;
constexpr dsp_cmd_field_t SPEED_FIELDS[] = {
    CODE_FIELD, MF(Speed, speed), MF(Speed, scan_mode), MF(Speed, direction)};

// This table and the next two describe the same one-byte command that byte_cmd fills: the value
// sits at offset 4, right after the code. Only the printed name differs.
constexpr dsp_cmd_field_t TRICKPLAY_FIELDS[] = {CODE_FIELD, {"mode", 4, 1}};
constexpr dsp_cmd_field_t STOP_FIELDS[] = {CODE_FIELD, {"stop_flag", 4, 1}};
constexpr dsp_cmd_field_t FREEZE_FIELDS[] = {CODE_FIELD, {"if_freeze", 4, 1}};

using Cfg = dsp_h264_decode_cfg_cmd_t;
constexpr dsp_cmd_field_t DECODE_CFG_FIELDS[] = {
    CODE_FIELD, MF(Cfg, if_low_pow_mode), MF(Cfg, if_default_mvmax), MF(Cfg, if_half_clipped),
    MF(Cfg, ver_mvmax)};

using MsSetup = dsp_multi_scene_setup_cmd_t;
constexpr dsp_cmd_field_t MULTI_SCENE_SETUP_FIELDS[] = {
    CODE_FIELD, MF(MsSetup, if_save_thumbnail), MF_DEC(MsSetup, total_thumbnail),
    MF_DEC(MsSetup, saving_thumbnail_width), MF_DEC(MsSetup, saving_thumbnail_height)};

// The multi-scene trace: the four bytes, then each scene's fields with the scene's index.
using Ms = dsp_multi_scene_decode_cmd_t;
// Byte offset of a member of scene s, counted from the start of the command. The result is cut to
// 8 bits, so the command must keep its scene fields below byte 256. With 20-byte scenes starting
// at byte 8, the last word of scene 5 is at 8 + 5 * 20 + 16 = 124. A larger scene or more of them
// could wrap without a compile error.
constexpr uint8_t scene_at(uint32_t s, uint32_t off) {
  return static_cast<uint8_t>(offsetof(Ms, scene) + s * sizeof(dsp_scene_t) + off);
}
// The last two entries read the same byte: end is its low four bits and fast_mode its high four,
// as dsp_multi_scene_decode_cmd packs them.
constexpr dsp_cmd_field_t MULTI_SCENE_HEAD_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD_DEC(Ms, total_scenes),
    DSP_FIELD_DEC(Ms, start_scene_num),
    DSP_FIELD_DEC(Ms, scene_num),
    DSP_FIELD_BITS(Ms, end_fast, "end", 0, 4),
    DSP_FIELD_BITS(Ms, end_fast, "fast_mode", 4, 4),
};
// The array is wrapped in a struct because a function cannot return a bare array, and scene_fields
// has to return one at compile time.
struct SceneFields {
  dsp_cmd_field_t f[10];
};
// The offsets inside a scene are written by hand and must follow dsp_scene_t; no assertion ties
// them to it. Three fields share the word at 12 (bits 0-23, 24-27 and 28-31) and two share the
// word at 16 (bits 0-3 and 4-7), which must agree with the packing in dsp_multi_scene_decode_cmd.
// The trailing s tags each field with its scene.
constexpr SceneFields scene_fields(uint8_t s) {
  return {{
      {"offset_x", scene_at(s, 0), 2, 0, 0, 1, true, s},
      {"offset_y", scene_at(s, 2), 2, 0, 0, 1, true, s},
      {"width", scene_at(s, 4), 2, 0, 0, 1, true, s},
      {"height", scene_at(s, 6), 2, 0, 0, 1, true, s},
      {"source_base", scene_at(s, 8), 4, 0, 0, 1, false, s},
      {"source_size", scene_at(s, 12), 4, 0, 24, 1, true, s},
      {"source_type", scene_at(s, 12), 4, 24, 4, 1, false, s},
      {"rotation", scene_at(s, 12), 4, 28, 4, 1, false, s},
      {"thumbnail_id", scene_at(s, 16), 4, 0, 4, 1, false, s},
      {"decode_only", scene_at(s, 16), 4, 4, 4, 1, false, s},
  }};
}
// Needs one entry per scene. If DSP_MULTI_SCENES grows, the array still compiles but the added
// scenes get default fields, so extend the list with it; if it shrinks, the surplus entries stop
// the build.
constexpr SceneFields SCENE_FIELDS[DSP_MULTI_SCENES] = {
    scene_fields(0), scene_fields(1), scene_fields(2),
    scene_fields(3), scene_fields(4), scene_fields(5)};

using CapVideo = dsp_capture_video_picture_cmd_t;
constexpr dsp_cmd_field_t CAPTURE_VIDEO_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(CapVideo, coded_pic_base),
    DSP_FIELD(CapVideo, coded_pic_limit),
    DSP_FIELD(CapVideo, quant_matrix_addr),
    DSP_FIELD_DEC(CapVideo, target_pic_width),
    DSP_FIELD_DEC(CapVideo, target_pic_height),
    DSP_FIELD(CapVideo, pic_structure),
    DSP_FIELD(CapVideo, thumbnail_pic_base),
    DSP_FIELD(CapVideo, thumbnail_pic_limit),
    DSP_FIELD_DEC(CapVideo, thumbnail_letterbox_strip_height),
    DSP_FIELD(CapVideo, thumbnail_letterbox_strip_y),
    DSP_FIELD(CapVideo, thumbnail_letterbox_strip_cb),
    DSP_FIELD(CapVideo, thumbnail_letterbox_strip_cr),
    DSP_FIELD_DEC(CapVideo, thumbnail_width),
    DSP_FIELD_DEC(CapVideo, thumbnail_height),
};

using CapStill = dsp_capture_still_picture_cmd_t;
// Unlike the video capture, the still capture has a letterbox strip width and no target size or
// picture structure, so the two tables are not interchangeable.
constexpr dsp_cmd_field_t CAPTURE_STILL_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(CapStill, coded_pic_base),
    DSP_FIELD(CapStill, coded_pic_limit),
    DSP_FIELD(CapStill, thumbnail_pic_base),
    DSP_FIELD(CapStill, thumbnail_pic_limit),
    DSP_FIELD_DEC(CapStill, thumbnail_width),
    DSP_FIELD_DEC(CapStill, thumbnail_height),
    DSP_FIELD_DEC(CapStill, thumbnail_letterbox_strip_width),
    DSP_FIELD_DEC(CapStill, thumbnail_letterbox_strip_height),
    DSP_FIELD(CapStill, thumbnail_letterbox_strip_y),
    DSP_FIELD(CapStill, thumbnail_letterbox_strip_cb),
    DSP_FIELD(CapStill, thumbnail_letterbox_strip_cr),
    DSP_FIELD(CapStill, quant_matrix_addr),
};

#undef MF
#undef MF_DEC

// A command whose fields after cmd_code are the record itself.
template <class C, class R>
int mirror_cmd(const dsp_cmd_info_t& row, const R* rec, std::span<const dsp_cmd_field_t> fields) {
  // The command may be longer than code plus record; the tail then stays zero from cleared. The
  // copy below is raw, so R must have the same member order and padding as C's f. This check
  // covers the size only: two swapped members of equal size would still build and reach the DSP in
  // each other's place.
  static_assert(sizeof(C) >= sizeof(uint32_t) + sizeof(R));
  auto c = cleared<C>(row.code);
  std::memcpy(&c.f, rec, sizeof(R));
  return dsp_cmd_issue(row, &c, fields);
}

// Shared by trickplay, stop and freeze, which differ in their row, in where the byte comes from
// and in the name the trace prints.
int byte_cmd(const dsp_cmd_info_t& row, uint8_t v, std::span<const dsp_cmd_field_t> fields) {
  auto c = cleared<dsp_dec_byte_cmd_t>(row.code);
  c.value = v;
  return dsp_cmd_issue(row, &c, fields);
}

// Where a capture of the shown picture puts its two JPEGs in the object's bits buffer: the main
// picture in [base, limit - 51200], the thumbnail in the last 51200 bytes. DSP addresses.
struct CaptureAreas {
  uint32_t coded_base, coded_limit, thumb_base, thumb_limit;
};
// Both limits are inclusive, hence the + 1 that starts the thumbnail one byte after the main
// picture's end. With bits base 0x100000, bits limit 0x1fffff and a thumbnail size of 51200
// (0xc800), the main picture gets 0x100000 to 0x1f37ff and the thumbnail 0x1f3800 to 0x1fffff,
// before translation to DSP addresses. The object's buffer must be larger than the thumbnail area,
// or the main limit would fall below its base.
CaptureAreas capture_areas(uint32_t obj) {
  const uint32_t base = iavobj_get_bits_base(obj);
  const uint32_t lim = iavobj_get_bits_limit(obj);
  return {dsp_addr_of(base), dsp_addr_of(lim - DSP_CAPTURE_THUMB_SIZE),
          dsp_addr_of(lim - DSP_CAPTURE_THUMB_SIZE + 1), dsp_addr_of(lim)};
}

// Copies the matrix into parameter buffer 0 and returns its DSP address; 0 when the buffers were
// never taken.
uint32_t put_quant_matrix(const uint8_t* m) {
  const uint32_t qbuf = dsp_cmd_buf(DSP_CMD_BUF_QMATRIX);
  // Zero doubles as the failure value, which both capture builders test before they build a
  // command.
  if (!qbuf) return 0;
  void* q = dram_ptr(qbuf);
  // The length comes from the buffer and not from the caller, so m must point to at least that
  // many bytes. Both captures write to this one buffer, so each call replaces the matrix of the
  // call before.
  std::memcpy(q, m, dsp_cmd_buf_size(DSP_CMD_BUF_QMATRIX));
  // The CPU's copy may still sit in the data cache. It has to be written back after the copy and
  // before the command is issued, otherwise the DSP could read the old matrix from memory.
  clean_d_cache_region(q, dsp_cmd_buf_size(DSP_CMD_BUF_QMATRIX));
  return dsp_addr_of(qbuf);
}

}  // namespace

int dsp_h264_decode_cmd(const iav_h264_decode_rec* rec) {
  // The row is looked up at compile time by name and code, and the assertion after it stops the
  // build when the table's size and the struct's size drift apart. The other builders repeat this
  // pair.
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_decode_cmd", 0x5002);
  static_assert(row.size == sizeof(dsp_h264_decode_cmd_t));
  // Translation works on a local copy, so the caller's record keeps its own addresses and can be
  // passed again without being translated twice.
  iav_h264_decode_rec r = *rec;
  r.bits_fifo_start = dsp_addr_of(r.bits_fifo_start);
  r.bits_fifo_end = dsp_addr_of(r.bits_fifo_end);
  return mirror_cmd<dsp_h264_decode_cmd_t>(row, &r, H264_DECODE_FIELDS);
}

int dsp_jpeg_decode_cmd(const iav_jpeg_decode_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_jpeg_decode_cmd", 0x5003);
  static_assert(row.size == sizeof(dsp_jpeg_decode_cmd_t));
  iav_jpeg_decode_rec r = *rec;
  r.bits_fifo_start = dsp_addr_of(r.bits_fifo_start);
  r.bits_fifo_end = dsp_addr_of(r.bits_fifo_end);
  return mirror_cmd<dsp_jpeg_decode_cmd_t>(row, &r, JPEG_DECODE_FIELDS);
}

int dsp_raw_pic_decode_cmd(const iav_raw_pic_decode_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_raw_pic_decode_cmd", 0x5004);
  static_assert(row.size == sizeof(dsp_raw_pic_decode_cmd_t));
  // Only the picture address needs translating; sizes, pitch and the mode fields go as they came.
  iav_raw_pic_decode_rec r = *rec;
  r.raw_pic_addr = dsp_addr_of(r.raw_pic_addr);
  return mirror_cmd<dsp_raw_pic_decode_cmd_t>(row, &r, RAW_PIC_DECODE_FIELDS);
}

int dsp_rescale_postproc_cmd(const iav_rescale_postproc_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_rescale_postproc_cmd", 0x5005);
  static_assert(row.size == sizeof(dsp_rescale_postproc_cmd_t));
  // This record holds no buffer address, so it is mirrored straight from the caller without a
  // local copy.
  return mirror_cmd<dsp_rescale_postproc_cmd_t>(row, rec, RESCALE_FIELDS);
}

int dsp_h264_decode_bits_fifo_update_cmd(const iav_h264_bits_fifo_update_rec* rec) {
  constexpr const dsp_cmd_info_t& row =
      dsp_cmd_row("dsp_h264_decode_bits_fifo_update_cmd", 0x5006);
  static_assert(row.size == sizeof(dsp_h264_decode_bits_fifo_update_cmd_t));
  iav_h264_bits_fifo_update_rec r = *rec;
  r.bits_fifo_start = dsp_addr_of(r.bits_fifo_start);
  r.bits_fifo_end = dsp_addr_of(r.bits_fifo_end);
  // The empty list means that no field is described for the trace, not even cmd_code. The command
  // itself is built and issued like the others.
  return mirror_cmd<dsp_h264_decode_bits_fifo_update_cmd_t>(row, &r, {});
}

int dsp_h264_playback_speed_cmd(const iav_h264_playback_speed_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_playback_speed_cmd", 0x5007);
  static_assert(row.size == sizeof(dsp_h264_playback_speed_cmd_t));
  return mirror_cmd<dsp_h264_playback_speed_cmd_t>(row, rec, SPEED_FIELDS);
}

int dsp_h264_trickplay_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_trickplay_cmd", 0x5008);
  static_assert(row.size == sizeof(dsp_dec_byte_cmd_t));
  // The value is the second byte of the record, so rec must point to at least two bytes. The stop
  // command reads the same position.
  return byte_cmd(row, static_cast<const uint8_t*>(rec)[1], TRICKPLAY_FIELDS);
}

int dsp_h264_decode_stop_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_decode_stop_cmd", 0x5009);
  static_assert(row.size == sizeof(dsp_dec_byte_cmd_t));
  return byte_cmd(row, static_cast<const uint8_t*>(rec)[1], STOP_FIELDS);
}

int dsp_multi_scene_decode_cmd(const iav_multi_scene_decode_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_multi_scene_decode_cmd", 0x5010);
  static_assert(row.size == sizeof(dsp_multi_scene_decode_cmd_t));
  auto c = cleared<dsp_multi_scene_decode_cmd_t>(row.code);
  c.total_scenes = rec->total_scenes;
  c.start_scene_num = rec->start_scene_num;
  c.scene_num = rec->scene_num;
  // Two four-bit values share the byte: end 1 with fast_mode 2 gives 0x21. Higher bits of either
  // are dropped, so they cannot spill into the other half.
  c.end_fast = static_cast<uint8_t>((rec->end & 0xf) | (rec->fast_mode & 0xf) << 4);
  // Every scene goes, whatever total_scenes says: the DSP takes the ones it counts.
  for (uint32_t s = 0; s < DSP_MULTI_SCENES; ++s) {
    const iav_scene_rec& in = rec->scene[s];
    dsp_scene_t& out = c.scene[s];
    out.offset_x = in.offset_x;
    out.offset_y = in.offset_y;
    out.width = in.width;
    out.height = in.height;
    out.source_base = in.source_base;
    // Size in the low 24 bits, type in the next four, rotation in the top four: size 0x1234, type
    // 2 and rotation 1 give 0x12001234. A size of 0x1000000 or more loses its upper bits. The
    // casts to uint32_t come before the shifts because a rotation of 8 or more, shifted by 28,
    // does not fit a signed int.
    out.source_bits = (in.source_size & 0xffffffu) | uint32_t(in.source_type & 0xf) << 24 |
                      uint32_t(in.rotation & 0xf) << 28;
    // Thumbnail 3 with decode_only 1 gives 0x13; the upper 24 bits stay zero.
    out.scene_bits = uint32_t(in.thumbnail_id & 0xf) | uint32_t(in.decode_only & 0xf) << 4;
  }
  // The 10 must equal the length of SceneFields::f. The two loops below then fill the array
  // exactly, the head fields first and the scenes in order, and the whole array is handed over
  // without a separate count.
  dsp_cmd_field_t fields[std::size(MULTI_SCENE_HEAD_FIELDS) + 10 * DSP_MULTI_SCENES];
  size_t n = 0;
  for (const auto& f : MULTI_SCENE_HEAD_FIELDS) fields[n++] = f;
  for (const auto& s : SCENE_FIELDS)
    for (const auto& f : s.f) fields[n++] = f;
  return dsp_cmd_issue(row, &c, fields);
}

int dsp_capture_video_picture_cmd(const iav_capture_video_picture_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_capture_video_picture_cmd", 0x5011);
  static_assert(row.size == sizeof(dsp_capture_video_picture_cmd_t));
  // The matrix goes first because it is the step that can fail: without a buffer the result is set
  // to -1 and no command is issued.
  const uint32_t q = put_quant_matrix(rec->quant_matrix);
  if (!q) {
    printk("capture video picture: no quantisation matrix buffer");
    return dsp_cmd_set_result(-1);
  }
  auto c = cleared<dsp_capture_video_picture_cmd_t>(row.code);
  const CaptureAreas a = capture_areas(rec->jpeg_obj);
  c.coded_pic_base = a.coded_base;
  c.coded_pic_limit = a.coded_limit;
  c.quant_matrix_addr = q;
  c.target_pic_width = rec->target_pic_width;
  c.target_pic_height = rec->target_pic_height;
  // Narrowed to the command's single byte, so only the low eight bits of the record's value
  // arrive.
  c.pic_structure = static_cast<uint8_t>(rec->pic_structure);
  c.thumbnail_pic_base = a.thumb_base;
  c.thumbnail_pic_limit = a.thumb_limit;
  c.thumbnail_letterbox_strip_height = rec->thumbnail_letterbox_strip_height;
  c.thumbnail_letterbox_strip_y = rec->thumbnail_letterbox_strip_y;
  c.thumbnail_letterbox_strip_cb = rec->thumbnail_letterbox_strip_cb;
  c.thumbnail_letterbox_strip_cr = rec->thumbnail_letterbox_strip_cr;
  c.thumbnail_width = rec->thumbnail_width;
  c.thumbnail_height = rec->thumbnail_height;
  return dsp_cmd_issue(row, &c, CAPTURE_VIDEO_FIELDS);
}

int dsp_jpeg_decode_freeze_cmd(int if_freeze) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_jpeg_decode_freeze_cmd", 0x5012);
  static_assert(row.size == sizeof(dsp_dec_byte_cmd_t));
  // The flag is narrowed to a byte and not reduced to 0 or 1: 2 is sent as 2, and 256 would be
  // sent as 0.
  return byte_cmd(row, static_cast<uint8_t>(if_freeze), FREEZE_FIELDS);
}

int dsp_h264_decode_cfg_cmd(const iav_h264_decode_cfg_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_decode_cfg_cmd", 0x5013);
  static_assert(row.size == sizeof(dsp_h264_decode_cfg_cmd_t));
  return mirror_cmd<dsp_h264_decode_cfg_cmd_t>(row, rec, DECODE_CFG_FIELDS);
}

int dsp_capture_still_picture_cmd(const iav_capture_still_picture_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_capture_still_picture_cmd", 0x5014);
  static_assert(row.size == sizeof(dsp_capture_still_picture_cmd_t));
  // Same order as in the video capture: the matrix is written and flushed before the command that
  // carries its address is built.
  const uint32_t q = put_quant_matrix(rec->quant_matrix);
  if (!q) {
    printk("capture still picture: no quantisation matrix buffer");
    return dsp_cmd_set_result(-1);
  }
  auto c = cleared<dsp_capture_still_picture_cmd_t>(row.code);
  const CaptureAreas a = capture_areas(rec->jpeg_obj);
  c.coded_pic_base = a.coded_base;
  c.coded_pic_limit = a.coded_limit;
  c.thumbnail_pic_base = a.thumb_base;
  c.thumbnail_pic_limit = a.thumb_limit;
  c.thumbnail_width = rec->thumbnail_width;
  c.thumbnail_height = rec->thumbnail_height;
  c.thumbnail_letterbox_strip_width = rec->thumbnail_letterbox_strip_width;
  c.thumbnail_letterbox_strip_height = rec->thumbnail_letterbox_strip_height;
  c.thumbnail_letterbox_strip_y = rec->thumbnail_letterbox_strip_y;
  c.thumbnail_letterbox_strip_cb = rec->thumbnail_letterbox_strip_cb;
  c.thumbnail_letterbox_strip_cr = rec->thumbnail_letterbox_strip_cr;
  c.quant_matrix_addr = q;
  return dsp_cmd_issue(row, &c, CAPTURE_STILL_FIELDS);
}

int dsp_multi_scene_setup_cmd(const iav_multi_scene_setup_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_multi_scene_setup_cmd", 0x5015);
  static_assert(row.size == sizeof(dsp_multi_scene_setup_cmd_t));
  return mirror_cmd<dsp_multi_scene_setup_cmd_t>(row, rec, MULTI_SCENE_SETUP_FIELDS);
}
