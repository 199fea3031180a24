// Decode DSP commands (0x5xxx): their layouts as the DSP reads them, the records their builders
// take, and the builders. The decode set-ups 0x1004 and 0x1005 are in dsp_cmd_sys.h.
#pragma once
#include <cstddef>
#include <cstdint>

// The last bytes of a JPEG object's bits buffer that a capture of the shown picture keeps for
// the thumbnail; the main picture goes before them.
inline constexpr uint32_t DSP_CAPTURE_THUMB_SIZE = 51200;

// ---- Mirror records (the command's fields after cmd_code) and their commands ----

struct iav_h264_decode_rec {
  uint32_t bits_fifo_start;  // addresses: made DSP addresses by the builder
  uint32_t bits_fifo_end;
  uint32_t num_pics;
  uint32_t num_frame_decode;
  uint32_t first_frame_display;
  uint32_t fade_in_on;
  uint32_t fade_out_on;
};
// Embeds the record whole, so each field sits 4 bytes later than in the record. A field added to
// the record also grows the command: 4 + 7 * 4 = 32 has to stay equal to the size in the 0x5002
// row of dsp_cmd_table, which is what the queue is handed.
struct dsp_h264_decode_cmd_t {  // 0x5002
  uint32_t cmd_code;
  iav_h264_decode_rec f;
};
static_assert(sizeof(dsp_h264_decode_cmd_t) == 32);

// The reserved bytes are spelled out so that no hidden padding arises: two bring frame_duration to
// record byte 12, three round the record up to 24.
struct iav_jpeg_decode_rec {
  uint32_t bits_fifo_start;
  uint32_t bits_fifo_end;
  uint8_t rotation;
  uint8_t ycbcr_position;
  uint8_t reserved[2];
  uint32_t frame_duration;
  uint32_t num_frame_decode;
  uint8_t already_decoded;
  uint8_t reserved2[3];
};
struct dsp_jpeg_decode_cmd_t {  // 0x5003
  uint32_t cmd_code;
  iav_jpeg_decode_rec f;
};
static_assert(sizeof(dsp_jpeg_decode_cmd_t) == 28);
// Offsets here are the command's, 4 more than the record's: rotation is record byte 8 and command
// byte 12.
static_assert(offsetof(dsp_jpeg_decode_cmd_t, f.rotation) == 12);
static_assert(offsetof(dsp_jpeg_decode_cmd_t, f.frame_duration) == 16);
static_assert(offsetof(dsp_jpeg_decode_cmd_t, f.already_decoded) == 24);

// Four address bytes and three 16-bit sizes put rotation at record byte 10; already_decoded is
// byte 13, hence 17 in the command.
struct iav_raw_pic_decode_rec {
  uint32_t raw_pic_addr;
  uint16_t input_width;
  uint16_t input_height;
  uint16_t input_pitch;
  uint8_t rotation;
  uint8_t bayer_pattern;
  uint8_t resolution;
  uint8_t already_decoded;
  uint8_t reserved[2];
};
struct dsp_raw_pic_decode_cmd_t {  // 0x5004
  uint32_t cmd_code;
  iav_raw_pic_decode_rec f;
};
static_assert(sizeof(dsp_raw_pic_decode_cmd_t) == 20);
static_assert(offsetof(dsp_raw_pic_decode_cmd_t, f.input_pitch) == 12);
static_assert(offsetof(dsp_raw_pic_decode_cmd_t, f.rotation) == 14);
static_assert(offsetof(dsp_raw_pic_decode_cmd_t, f.already_decoded) == 17);

// The six 16-bit fields fill exactly 12 bytes, which keeps zoom_factor_x aligned without padding.
// Adding or removing a single one would shift everything after it.
struct iav_rescale_postproc_rec {
  uint16_t input_center_x, input_center_y;
  uint16_t display_win_offset_x, display_win_offset_y;
  uint16_t display_win_width, display_win_height;
  uint32_t zoom_factor_x, zoom_factor_y;
  uint8_t apply_yuv, apply_luma, apply_noise, pip_enable;
  uint16_t pip_x_offset, pip_y_offset, pip_x_size, pip_y_size;
};
struct dsp_rescale_postproc_cmd_t {  // 0x5005
  uint32_t cmd_code;
  iav_rescale_postproc_rec f;
};
static_assert(sizeof(dsp_rescale_postproc_cmd_t) == 36);
static_assert(offsetof(dsp_rescale_postproc_cmd_t, f.zoom_factor_x) == 16);
static_assert(offsetof(dsp_rescale_postproc_cmd_t, f.apply_yuv) == 24);
static_assert(offsetof(dsp_rescale_postproc_cmd_t, f.pip_y_size) == 34);

// Same first three fields in meaning and order as iav_h264_decode_rec, but a type of its own: it
// lacks the frame count, first-frame and fade words.
struct iav_h264_bits_fifo_update_rec {
  uint32_t bits_fifo_start;
  uint32_t bits_fifo_end;
  uint32_t num_pics;
};
struct dsp_h264_decode_bits_fifo_update_cmd_t {  // 0x5006
  uint32_t cmd_code;
  iav_h264_bits_fifo_update_rec f;
};
static_assert(sizeof(dsp_h264_decode_bits_fifo_update_cmd_t) == 16);

struct iav_h264_playback_speed_rec {
  uint16_t speed;
  uint8_t scan_mode;
  uint8_t direction;
};
struct dsp_h264_playback_speed_cmd_t {  // 0x5007
  uint32_t cmd_code;
  iav_h264_playback_speed_rec f;
};
static_assert(sizeof(dsp_h264_playback_speed_cmd_t) == 8);

// 0x5008 (mode), 0x5009 (stop_flag), 0x5012 (if_freeze): one byte after cmd_code.
struct dsp_dec_byte_cmd_t {
  // Since three commands share this layout, only the code tells the DSP whether value is a mode, a
  // stop flag or a freeze flag.
  uint32_t cmd_code;
  uint8_t value;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_dec_byte_cmd_t) == 8);
// Trick-play modes.
enum : uint8_t { DSP_TRICK_PAUSE = 0, DSP_TRICK_RESUME = 1, DSP_TRICK_STEP = 2 };

struct iav_h264_decode_cfg_rec {
  uint8_t if_low_pow_mode, if_default_mvmax, if_half_clipped, ver_mvmax;
};
struct dsp_h264_decode_cfg_cmd_t {  // 0x5013
  uint32_t cmd_code;
  iav_h264_decode_cfg_rec f;
};
static_assert(sizeof(dsp_h264_decode_cfg_cmd_t) == 8);

// Ends in two reserved bytes that make it 8 long, so that the command is a whole number of words:
// 4 + 8 = 12.
struct iav_multi_scene_setup_rec {
  uint8_t if_save_thumbnail;
  uint8_t total_thumbnail;
  uint16_t saving_thumbnail_width;
  uint16_t saving_thumbnail_height;
  uint8_t reserved[2];
};
struct dsp_multi_scene_setup_cmd_t {  // 0x5015
  uint32_t cmd_code;
  iav_multi_scene_setup_rec f;
};
static_assert(sizeof(dsp_multi_scene_setup_cmd_t) == 12);
static_assert(offsetof(dsp_multi_scene_setup_cmd_t, f.saving_thumbnail_height) == 8);

// ---- Multi-scene decode 0x5010 ----

inline constexpr uint32_t DSP_MULTI_SCENES = 6;

// As long as dsp_scene_t, and alike in its first 12 bytes, but not interchangeable with it: the
// last 8 bytes are plain fields here and packed bit fields there.
struct iav_scene_rec {
  uint16_t offset_x, offset_y, width, height;
  uint32_t source_base;
  // The largest size that survives is 0xffffff (16777215); 0x1000000 would arrive as 0.
  uint32_t source_size;  // low 24 bits sent
  uint8_t source_type;   // low 4 bits sent
  uint8_t rotation;      // low 4 bits sent
  // Four bits hold 0 to 15, so an id of 16 would arrive as 0.
  uint8_t thumbnail_id;  // low 4 bits sent
  uint8_t decode_only;   // low 4 bits sent
};
static_assert(sizeof(iav_scene_rec) == 20);

// Has the command's 128 bytes only by coincidence: 4 + 6 * 20 + 4 here, 4 + 4 + 6 * 20 there. The
// scenes start at byte 4 here and at byte 8 in the command, so a block copy would not give a valid
// command.
struct iav_multi_scene_decode_rec {
  uint8_t total_scenes, start_scene_num, scene_num, end;
  iav_scene_rec scene[DSP_MULTI_SCENES];
  uint8_t fast_mode;
  uint8_t reserved[3];
};
static_assert(sizeof(iav_multi_scene_decode_rec) == 128);
static_assert(offsetof(iav_multi_scene_decode_rec, fast_mode) == 124);

struct dsp_scene_t {
  uint16_t offset_x, offset_y, width, height;
  uint32_t source_base;
  // Example: size 0x012345, type 2 and rotation 1 pack to 0x12012345.
  uint32_t source_bits;  // bits 0-23 size, 24-27 type, 28-31 rotation
  // Example: thumbnail_id 3 with decode_only 1 gives 0x13.
  uint32_t scene_bits;   // bits 0-3 thumbnail_id, 4-7 decode_only
};
static_assert(sizeof(dsp_scene_t) == 20);

struct dsp_multi_scene_decode_cmd_t {  // 0x5010
  uint32_t cmd_code;
  uint8_t total_scenes, start_scene_num, scene_num;
  // Packing fast_mode in here, instead of giving it the record's trailing word, is what makes room
  // for cmd_code within 128 bytes. end 1 with fast_mode 1 gives 0x11.
  uint8_t end_fast;  // bits 0-3 end, 4-7 fast_mode
  dsp_scene_t scene[DSP_MULTI_SCENES];
};
static_assert(sizeof(dsp_multi_scene_decode_cmd_t) == 128);
static_assert(offsetof(dsp_multi_scene_decode_cmd_t, scene) == 8);

// ---- Captures of the shown picture ----

struct iav_capture_video_picture_rec {
  // Carried by value in the record, while the command holds only an address; DSP_CMD_BUF_QMATRIX
  // is the parameter buffer of the same 128 bytes.
  uint8_t quant_matrix[128];
  uint16_t target_pic_width;
  uint16_t target_pic_height;
  // 32 bits wide here but one byte in the command: 0x102 would arrive as 2.
  uint32_t pic_structure;  // low 8 bits used
  uint16_t thumbnail_width;
  uint16_t thumbnail_height;
  uint8_t thumbnail_letterbox_strip_height;
  uint8_t thumbnail_letterbox_strip_y;
  uint8_t thumbnail_letterbox_strip_cb;
  uint8_t thumbnail_letterbox_strip_cr;
  uint32_t jpeg_obj;  // the JPEG buffer object
};
static_assert(sizeof(iav_capture_video_picture_rec) == 148);
static_assert(offsetof(iav_capture_video_picture_rec, pic_structure) == 132);
static_assert(offsetof(iav_capture_video_picture_rec, thumbnail_letterbox_strip_height) == 140);
static_assert(offsetof(iav_capture_video_picture_rec, jpeg_obj) == 144);

// One JPEG object supplies both address ranges: the thumbnail gets the last DSP_CAPTURE_THUMB_SIZE
// bytes, the coded picture what precedes them. A 1048576-byte buffer leaves 997376 for the
// picture, and one of 51200 bytes or less leaves nothing.
struct dsp_capture_video_picture_cmd_t {  // 0x5011
  uint32_t cmd_code;
  uint32_t coded_pic_base;
  uint32_t coded_pic_limit;
  uint32_t quant_matrix_addr;
  uint16_t target_pic_width;
  uint16_t target_pic_height;
  uint8_t pic_structure;
  uint8_t reserved[3];
  uint32_t thumbnail_pic_base;
  uint32_t thumbnail_pic_limit;
  // The strip bytes come before the thumbnail size here but after it in the record, so these
  // fields have to be assigned by name, not copied as a run.
  uint8_t thumbnail_letterbox_strip_height;
  uint8_t thumbnail_letterbox_strip_y;
  uint8_t thumbnail_letterbox_strip_cb;
  uint8_t thumbnail_letterbox_strip_cr;
  uint16_t thumbnail_width;
  uint16_t thumbnail_height;
};
static_assert(sizeof(dsp_capture_video_picture_cmd_t) == 40);
static_assert(offsetof(dsp_capture_video_picture_cmd_t, pic_structure) == 20);
static_assert(offsetof(dsp_capture_video_picture_cmd_t, thumbnail_pic_base) == 24);
static_assert(offsetof(dsp_capture_video_picture_cmd_t, thumbnail_letterbox_strip_height) == 32);
static_assert(offsetof(dsp_capture_video_picture_cmd_t, thumbnail_width) == 36);

// Unlike the video picture record, it has a strip width too, and both strip sizes are 16 bits.
struct iav_capture_still_picture_rec {
  uint16_t thumbnail_width;
  uint16_t thumbnail_height;
  uint16_t thumbnail_letterbox_strip_width;
  uint16_t thumbnail_letterbox_strip_height;
  uint8_t thumbnail_letterbox_strip_y;
  uint8_t thumbnail_letterbox_strip_cb;
  uint8_t thumbnail_letterbox_strip_cr;
  // Starts at the odd offset 11, after four 16-bit sizes and three colour bytes, so it must be
  // read as bytes and not through a wider pointer. It ends at 139, and the reserved byte aligns
  // jpeg_obj at 140.
  uint8_t quant_matrix[128];
  uint8_t reserved;
  uint32_t jpeg_obj;  // the JPEG buffer object
};
static_assert(sizeof(iav_capture_still_picture_rec) == 144);
static_assert(offsetof(iav_capture_still_picture_rec, quant_matrix) == 11);
static_assert(offsetof(iav_capture_still_picture_rec, jpeg_obj) == 140);

// Not ordered like 0x5011: the matrix address is the last word here (byte 32) and the fourth word
// there (byte 12).
struct dsp_capture_still_picture_cmd_t {  // 0x5014
  uint32_t cmd_code;
  uint32_t coded_pic_base;
  uint32_t coded_pic_limit;
  uint32_t thumbnail_pic_base;
  uint32_t thumbnail_pic_limit;
  uint16_t thumbnail_width;
  uint16_t thumbnail_height;
  uint16_t thumbnail_letterbox_strip_width;
  uint16_t thumbnail_letterbox_strip_height;
  uint8_t thumbnail_letterbox_strip_y;
  uint8_t thumbnail_letterbox_strip_cb;
  uint8_t thumbnail_letterbox_strip_cr;
  uint8_t reserved;
  uint32_t quant_matrix_addr;
};
static_assert(sizeof(dsp_capture_still_picture_cmd_t) == 36);
static_assert(offsetof(dsp_capture_still_picture_cmd_t, thumbnail_width) == 20);
static_assert(offsetof(dsp_capture_still_picture_cmd_t, thumbnail_letterbox_strip_y) == 28);
static_assert(offsetof(dsp_capture_still_picture_cmd_t, quant_matrix_addr) == 32);

// ---- Builders: each returns the queueing result (0 queued, -1 refused or lost) ----

int dsp_h264_decode_cmd(const iav_h264_decode_rec* rec);
// Every 0x5xxx row in dsp_cmd_table has path R, so these commands are meant for ring 0 even while
// the boot's default configuration is being built.
int dsp_jpeg_decode_cmd(const iav_jpeg_decode_rec* rec);
int dsp_raw_pic_decode_cmd(const iav_raw_pic_decode_rec* rec);
int dsp_rescale_postproc_cmd(const iav_rescale_postproc_rec* rec);
// Not traced: it goes with every piece of stream the player hands over.
int dsp_h264_decode_bits_fifo_update_cmd(const iav_h264_bits_fifo_update_rec* rec);
int dsp_h264_playback_speed_cmd(const iav_h264_playback_speed_rec* rec);
// Read byte 1 of rec.
int dsp_h264_trickplay_cmd(const void* rec);
// The untyped pointer lets any record through the compiler; the caller must supply at least two
// readable bytes, with the flag in the second.
int dsp_h264_decode_stop_cmd(const void* rec);
int dsp_multi_scene_decode_cmd(const iav_multi_scene_decode_rec* rec);
int dsp_capture_video_picture_cmd(const iav_capture_video_picture_rec* rec);
// Takes its value directly instead of a record; it has to fit the single value byte of
// dsp_dec_byte_cmd_t.
int dsp_jpeg_decode_freeze_cmd(int if_freeze);
int dsp_h264_decode_cfg_cmd(const iav_h264_decode_cfg_rec* rec);
int dsp_capture_still_picture_cmd(const iav_capture_still_picture_rec* rec);
int dsp_multi_scene_setup_cmd(const iav_multi_scene_setup_rec* rec);
