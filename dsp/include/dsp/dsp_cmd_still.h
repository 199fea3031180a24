// Still-picture, JPEG and on-screen-display DSP commands (0x4xxx): their layouts as the DSP reads
// them, the records their builders take, and the builders. The CAVLC results report 0x4011 is in
// dsp_cmd_cavlc.h.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Command layouts (little-endian, as the DSP reads them) ----

struct dsp_still_capture_cmd_t {  // 0x4001
  uint32_t cmd_code;
  uint8_t output_select;
  uint8_t input_format;
  uint8_t vsync_skip;
  uint8_t resume;
  uint32_t number_frames_to_capture;
  // Twelve 16-bit values run from here to thumbnail_h and fill bytes 12 to 35, so the 32-bit words
  // after them are aligned without hidden padding. One more value here would push each later field
  // on by 4 bytes.
  uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h, encode_x, encode_y;
  uint16_t preview_w, preview_h, thumbnail_w, thumbnail_h;
  uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  // The record has no field for this word or the next; it names a JPEG buffer object in jpeg_obj
  // instead. These 8 extra bytes are why input_center_x moves by 4 from record to command (32 to
  // 36) but sensor_readout_mode by 12 (48 to 60).
  uint32_t jpeg_bits_fifo_start;
  uint32_t jpeg_info_fifo_start;
  uint32_t sensor_readout_mode;
  // From here to the end of first_line_field are the same twelve bytes, in the same order, that
  // command 0x2001 carries after its cmd_code.
  uint8_t sensor_id, field_format, sensor_resolution, sensor_pattern;
  uint8_t first_line_field[8];
  uint16_t thumbnail_active_h;
  uint8_t reserved[2];
};
// The struct is not declared packed, so its layout rests on natural alignment. These checks stop
// the build when an edit moves one of the checked fields away from where the DSP reads it.
static_assert(sizeof(dsp_still_capture_cmd_t) == 80);
static_assert(offsetof(dsp_still_capture_cmd_t, number_frames_to_capture) == 8);
static_assert(offsetof(dsp_still_capture_cmd_t, vidcap_w) == 12);
static_assert(offsetof(dsp_still_capture_cmd_t, thumbnail_h) == 34);
static_assert(offsetof(dsp_still_capture_cmd_t, input_center_x) == 36);
static_assert(offsetof(dsp_still_capture_cmd_t, jpeg_bits_fifo_start) == 52);
static_assert(offsetof(dsp_still_capture_cmd_t, sensor_readout_mode) == 60);
static_assert(offsetof(dsp_still_capture_cmd_t, sensor_id) == 64);
static_assert(offsetof(dsp_still_capture_cmd_t, first_line_field) == 68);
static_assert(offsetof(dsp_still_capture_cmd_t, thumbnail_active_h) == 76);

// Works on a picture already in memory, so it carries input addresses and pitches where 0x4001 has
// sensor fields and a frame count. The bytes from input_h to zoom_factor_y (20 to 59) sit at the
// same offsets as in iav_still_processing_rec, but the fields before and after them do not.
struct dsp_still_processing_from_memory_cmd_t {  // 0x4002
  uint32_t cmd_code;
  uint8_t output_select, input_format, bayer_pattern, resolution;
  uint32_t input_address;
  uint32_t input_chroma_address;
  // The input size is given height first, while the other size pairs here are width first. Both
  // are 16-bit, so the compiler will not notice a swap.
  uint16_t input_pitch, input_chroma_pitch, input_h, input_w, main_w, main_h;
  uint16_t encode_w, encode_h, encode_x, encode_y, preview_w, preview_h, thumbnail_w, thumbnail_h;
  uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  // In the record, thumbnail_active_h follows zoom_factor_y directly at byte 60. Here the two FIFO
  // words come between them and move it to 68.
  uint32_t jpeg_bits_fifo_start;
  uint32_t jpeg_info_fifo_start;
  uint16_t thumbnail_active_h;
  uint8_t reserved[2];
};
static_assert(sizeof(dsp_still_processing_from_memory_cmd_t) == 72);
static_assert(offsetof(dsp_still_processing_from_memory_cmd_t, input_address) == 8);
static_assert(offsetof(dsp_still_processing_from_memory_cmd_t, input_pitch) == 16);
static_assert(offsetof(dsp_still_processing_from_memory_cmd_t, thumbnail_h) == 42);
static_assert(offsetof(dsp_still_processing_from_memory_cmd_t, input_center_x) == 44);
static_assert(offsetof(dsp_still_processing_from_memory_cmd_t, jpeg_bits_fifo_start) == 60);
static_assert(offsetof(dsp_still_processing_from_memory_cmd_t, thumbnail_active_h) == 68);

struct dsp_jpeg_bits_fifo_update_cmd_t {  // 0x4003
  uint32_t cmd_code;
  uint32_t bits_fifo_end;
};
static_assert(sizeof(dsp_jpeg_bits_fifo_update_cmd_t) == 8);

// The last twelve bytes match iav_mjpeg_capture_rec field for field. The two FIFO words before
// them have no counterpart in the record, so byte 0 of the record corresponds to byte 12 here.
struct dsp_mjpeg_capture_cmd_t {  // 0x4006
  uint32_t cmd_code;
  uint32_t bits_fifo_next;  // always 0
  uint32_t info_fifo_next;  // always 0
  uint32_t start_encode_frame_no;
  uint32_t encode_duration;
  uint8_t framerate_control_M;
  uint8_t framerate_control_N;
  uint8_t reserved[2];
};
static_assert(sizeof(dsp_mjpeg_capture_cmd_t) == 24);
static_assert(offsetof(dsp_mjpeg_capture_cmd_t, start_encode_frame_no) == 12);
static_assert(offsetof(dsp_mjpeg_capture_cmd_t, framerate_control_M) == 20);

// Carries a single byte, unlike 0x200b, which has a similar name but holds the two fade durations.
struct dsp_video_fin_fout_cmd_t {  // 0x4007
  uint32_t cmd_code;
  uint8_t cmd;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_video_fin_fout_cmd_t) == 8);

// Both commands share this layout, so cmd_code alone tells them apart.
struct dsp_capture_enable_cmd_t {  // 0x4008, 0x400a
  uint32_t cmd_code;
  uint32_t enable;
};
static_assert(sizeof(dsp_capture_enable_cmd_t) == 8);

// The OSD insert's fields after cmd_code; the builder takes this record.
struct iav_osd_insert_rec {
  // This record is embedded whole in the command, so any change to it also changes what the DSP
  // reads. Each field lies 4 bytes further on in the command.
  uint32_t enable;
  uint32_t y_osd_addr_h264;
  uint32_t uv_osd_addr_h264;
  uint16_t osd_width_h264, osd_pitch_h264, osd_height_h264, osd_vertical_position_h264;
  // The MJPEG half repeats the H.264 half's 16-byte arrangement: bytes 4 to 19 for H.264, 20 to 35
  // for MJPEG.
  uint32_t y_osd_addr_mjpeg;
  uint32_t uv_osd_addr_mjpeg;
  uint16_t osd_width_mjpeg, osd_pitch_mjpeg, osd_height_mjpeg, osd_vertical_position_mjpeg;
};
static_assert(sizeof(iav_osd_insert_rec) == 36);
struct dsp_osd_insert_cmd_t {  // 0x4009
  uint32_t cmd_code;
  iav_osd_insert_rec f;
};
static_assert(sizeof(dsp_osd_insert_cmd_t) == 40);
static_assert(offsetof(dsp_osd_insert_cmd_t, f.osd_width_h264) == 16);
static_assert(offsetof(dsp_osd_insert_cmd_t, f.y_osd_addr_mjpeg) == 24);
static_assert(offsetof(dsp_osd_insert_cmd_t, f.osd_vertical_position_mjpeg) == 38);

// One blend area's sizes and addresses, as both the record and the command hold them.
struct dsp_blend_area_sizes_t {
  // With only 16-bit members this needs just 2-byte alignment, so it can start at byte 58 of the
  // blend record without padding. The command lists the same five values in the same order as
  // separate fields, and the area's addresses are held outside this struct.
  uint16_t width, pitch, height, start_x, start_y;
};
static_assert(sizeof(dsp_blend_area_sizes_t) == 10);

struct dsp_osd_blend_cmd_t {  // 0x4013
  uint32_t cmd_code;
  uint8_t chan_id, stream_id, enable, still_osd;
  uint32_t osd_addr_y, osd_addr_uv, alpha_addr_y, alpha_addr_uv;
  uint16_t osd_width, osd_pitch, osd_height, osd_start_x, osd_start_y;
  // Fills bytes 34 and 35, which puts blend_area2_enable at 36. The record has no gap at this
  // point.
  uint8_t reserved[2];
  uint8_t blend_area2_enable;
  uint8_t reserved2;
  // The enable and reserved bytes put this at 38, and five 16-bit values end at 48, so the
  // addresses that follow are aligned. Area 3 repeats the same 24-byte pattern from byte 60.
  uint16_t blend_area2_width, blend_area2_pitch, blend_area2_height, blend_area2_start_x,
      blend_area2_start_y;
  uint32_t blend_area2_y_addr, blend_area2_uv_addr, blend_area2_alpha_addr;
  uint8_t blend_area3_enable;
  uint8_t reserved3;
  uint16_t blend_area3_width, blend_area3_pitch, blend_area3_height, blend_area3_start_x,
      blend_area3_start_y;
  uint32_t blend_area3_y_addr, blend_area3_uv_addr, blend_area3_alpha_addr;
};
static_assert(sizeof(dsp_osd_blend_cmd_t) == 84);
static_assert(offsetof(dsp_osd_blend_cmd_t, osd_addr_y) == 8);
static_assert(offsetof(dsp_osd_blend_cmd_t, osd_width) == 24);
static_assert(offsetof(dsp_osd_blend_cmd_t, osd_start_y) == 32);
static_assert(offsetof(dsp_osd_blend_cmd_t, blend_area2_enable) == 36);
static_assert(offsetof(dsp_osd_blend_cmd_t, blend_area2_width) == 38);
static_assert(offsetof(dsp_osd_blend_cmd_t, blend_area2_y_addr) == 48);
static_assert(offsetof(dsp_osd_blend_cmd_t, blend_area3_enable) == 60);
static_assert(offsetof(dsp_osd_blend_cmd_t, blend_area3_width) == 62);
static_assert(offsetof(dsp_osd_blend_cmd_t, blend_area3_y_addr) == 72);
static_assert(offsetof(dsp_osd_blend_cmd_t, blend_area3_alpha_addr) == 80);

// The interval capture's fields after cmd_code.
struct iav_interval_capture_rec {
  // Embedded in the command, so a field added here also lengthens 0x4014; the size check on the
  // command catches that.
  uint32_t action;
  uint32_t num_of_frame;
};
struct dsp_interval_capture_cmd_t {  // 0x4014
  uint32_t cmd_code;
  iav_interval_capture_rec f;
};
static_assert(sizeof(dsp_interval_capture_cmd_t) == 12);

struct dsp_adjust_pts_and_rc_cmd_t {  // 0x4017
  uint32_t cmd_code;
  uint8_t adjusted_new_frame_rate;
  uint8_t reserved[3];
  uint32_t average_bitrate_primary;
  uint32_t average_bitrate_secondary;
  // The record holds this flag in bit 0 of its own byte, so it has to be shifted and cannot be
  // copied as it is: a record value of 1 corresponds to 0x80 here.
  uint8_t mode_bits;  // bit 7 adjusted_new_frame_rate_mode
  uint8_t adjusted_new_frame_rate_secondary;
  uint8_t reserved2[2];
};
static_assert(sizeof(dsp_adjust_pts_and_rc_cmd_t) == 20);
static_assert(offsetof(dsp_adjust_pts_and_rc_cmd_t, mode_bits) == 16);

// The frame skip's fields after cmd_code.
struct iav_frame_skip_rec {
  uint8_t skip_mode;
  uint8_t skip_rate;
  // Keeps skip_num on a 4-byte boundary, at byte 4 here and byte 8 in the command.
  uint8_t reserved[2];
  uint32_t skip_num;
};
struct dsp_frame_skip_cmd_t {  // 0x4018
  uint32_t cmd_code;
  iav_frame_skip_rec f;
};
static_assert(sizeof(dsp_frame_skip_cmd_t) == 12);
static_assert(offsetof(dsp_frame_skip_cmd_t, f.skip_num) == 8);

// ---- Records the builders take ----

struct iav_still_capture_rec {
  uint8_t output_select, input_format, vsync_skip, resume;
  uint32_t number_frames_to_capture;
  uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h, encode_x, encode_y;
  uint16_t preview_w, preview_h, thumbnail_w, thumbnail_h;
  uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  uint32_t sensor_readout_mode;
  uint8_t sensor_id, field_format, sensor_resolution, sensor_pattern;
  uint8_t first_line_field[8];
  // The command has only 16 bits for this, so a larger value loses its upper half: 0x10078 would
  // arrive as 0x78, which is 120.
  uint32_t thumbnail_active_h;  // low 16 bits used
  uint32_t jpeg_obj;            // the JPEG encode buffer object
};
static_assert(sizeof(iav_still_capture_rec) == 72);
static_assert(offsetof(iav_still_capture_rec, vidcap_w) == 8);
static_assert(offsetof(iav_still_capture_rec, input_center_x) == 32);
static_assert(offsetof(iav_still_capture_rec, sensor_readout_mode) == 48);
static_assert(offsetof(iav_still_capture_rec, sensor_id) == 52);
static_assert(offsetof(iav_still_capture_rec, thumbnail_active_h) == 64);
static_assert(offsetof(iav_still_capture_rec, jpeg_obj) == 68);

// Not a plain image of the command: the early fields sit 4 bytes lower, the middle ones line up,
// and the tail differs. It has to be transferred by field, not as one block.
struct iav_still_processing_rec {
  uint8_t output_select, input_format, bayer_pattern, resolution;
  uint32_t input_address;
  uint32_t input_chroma_address;
  uint16_t input_pitch;
  uint8_t reserved[2];
  // This is 32 bits wide here and 16 in the command. Together with the reserved bytes before it,
  // it takes up the 4 bytes that cmd_code occupies there, so input_h is at 20 in both.
  uint32_t input_chroma_pitch;  // low 16 bits used
  uint16_t input_h, input_w, main_w, main_h, encode_w, encode_h, encode_x, encode_y;
  uint16_t preview_w, preview_h, thumbnail_w, thumbnail_h;
  uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  uint32_t thumbnail_active_h;  // low 16 bits used
  uint32_t jpeg_obj;            // the JPEG encode buffer object
};
static_assert(sizeof(iav_still_processing_rec) == 68);
static_assert(offsetof(iav_still_processing_rec, input_chroma_pitch) == 16);
static_assert(offsetof(iav_still_processing_rec, input_h) == 20);
static_assert(offsetof(iav_still_processing_rec, thumbnail_h) == 42);
static_assert(offsetof(iav_still_processing_rec, input_center_x) == 44);
static_assert(offsetof(iav_still_processing_rec, thumbnail_active_h) == 60);
static_assert(offsetof(iav_still_processing_rec, jpeg_obj) == 64);

struct iav_mjpeg_capture_rec {
  uint32_t start_encode_frame_no;
  uint32_t encode_duration;
  uint8_t framerate_control_M;
  uint8_t framerate_control_N;
  uint8_t reserved[2];
};
static_assert(sizeof(iav_mjpeg_capture_rec) == 12);

// Most fields lie 4 bytes lower than in 0x4013, but those from blend_area2_enable to the end of
// area2 lie 6 lower (30 against 36, 32 against 38), so one block copy cannot fill the command.
struct iav_osd_blend_rec {
  uint8_t chan_id, stream_id, enable, still_osd;
  uint32_t osd_addr_y, osd_addr_uv, alpha_addr_y, alpha_addr_uv;
  dsp_blend_area_sizes_t main;
  uint8_t blend_area2_enable;
  uint8_t reserved;
  dsp_blend_area_sizes_t area2;
  // The record has its two filler bytes after the area 2 sizes, while the command has them before
  // the area 2 enable. From area2_y_addr on, the distance is 4 again (44 against 48).
  uint8_t reserved2[2];
  uint32_t area2_y_addr, area2_uv_addr, area2_alpha_addr;
  uint8_t blend_area3_enable;
  uint8_t reserved3;
  dsp_blend_area_sizes_t area3;
  uint32_t area3_y_addr, area3_uv_addr, area3_alpha_addr;
};
static_assert(sizeof(iav_osd_blend_rec) == 80);
static_assert(offsetof(iav_osd_blend_rec, main) == 20);
static_assert(offsetof(iav_osd_blend_rec, blend_area2_enable) == 30);
static_assert(offsetof(iav_osd_blend_rec, area2) == 32);
static_assert(offsetof(iav_osd_blend_rec, area2_y_addr) == 44);
static_assert(offsetof(iav_osd_blend_rec, blend_area3_enable) == 56);
static_assert(offsetof(iav_osd_blend_rec, area3) == 58);
static_assert(offsetof(iav_osd_blend_rec, area3_y_addr) == 68);

struct iav_adjust_pts_and_rc_rec {
  uint8_t adjusted_new_frame_rate;
  uint8_t reserved[3];
  uint32_t average_bitrate_primary;
  uint32_t average_bitrate_secondary;
  // Bits above bit 0 are ignored, so 3 counts as 1 and 2 counts as 0.
  uint8_t adjusted_new_frame_rate_mode;  // bit 0 used
  uint8_t adjusted_new_frame_rate_secondary;
  uint8_t reserved2[2];
};
static_assert(sizeof(iav_adjust_pts_and_rc_rec) == 16);

// ---- Builders: each returns the queueing result (0 queued, -1 refused or lost) ----

// With no_fifo non-zero both JPEG FIFO fields are 0.
int dsp_still_capture_cmd(const iav_still_capture_rec* rec, int no_fifo);
// There is no no_fifo switch here as there is for still capture.
int dsp_still_processing_from_memory_cmd(const iav_still_processing_rec* rec);
// The end of the JPEG FIFO, an ARM address.
int dsp_jpeg_bits_fifo_update_cmd(uint32_t fifo_end);
// A result of 0 says that the command was queued, not that the DSP has already stopped.
int dsp_jpeg_stop_cmd();
// The caller cannot set the two FIFO words, which are 0 in the command.
int dsp_mjpeg_capture_cmd(const iav_mjpeg_capture_rec* rec);
// Reads byte 2 of rec.
int dsp_video_fin_fout_cmd(const void* rec);
// Read the first word of rec.
int dsp_mjpeg_with_h264_capture_cmd(const uint32_t* rec);
// The typed pointer calls for a 4-byte aligned word, unlike the builders that take a void pointer
// and read single bytes.
int dsp_jpeg_with_h264_capture_cmd(const uint32_t* rec);
int dsp_osd_insert_cmd(const iav_osd_insert_rec* rec);
// The command's padding differs from the record's around area 2, so keep both layouts in view when
// changing either.
int dsp_osd_blend_cmd(const iav_osd_blend_rec* rec);
int dsp_interval_capture_cmd(const iav_interval_capture_rec* rec);
int dsp_adjust_pts_and_rc_cmd(const iav_adjust_pts_and_rc_rec* rec);
int dsp_frame_skip_cmd(const iav_frame_skip_rec* rec);
