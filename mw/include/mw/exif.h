// JPEG photos with EXIF data: the muxer that writes the recorder's snapshots (EXIF block with
// IFD0, the EXIF and interoperability IFDs, an optional GPS IFD and a thumbnail in IFD1, the
// screen-nail in APP2 segments, then the main picture), the demuxer that parses any JPEG for the
// photo player and feeds its pictures to the DSP's decoder (through the Huffman transcoder when
// its tables are not the standard ones), and the editor that changes the orientation and the
// maker note of a photo in place.
//
// The muxer takes its pictures through the mux manager's still-picture calls, handed over as a
// table by the recorder (or a test) before the first photo; the capture values come from the
// image context or, when it has none, from the 3A layer through its own table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/iavobj.h"
#include "mw/format.h"

extern const fmt_ops_t fmt_exifmux;
extern const fmt_ops_t fmt_exifdemux;
extern const fmt_ops_t fmt_exifedit;

// ---- the muxer ----
// `set` parameter: a tag's value for every later picture (record below).
inline constexpr uint32_t FMT_EXIF_SET_TAG = 0xB3002002;
struct fmt_exif_tag_set_t {
  uint16_t tag;
  uint32_t count;
  uintptr_t value;  // the value itself (at most 4 bytes), else the address of its bytes
};

// `process` modes of the muxer.
inline constexpr uint32_t FMT_EXIF_MAIN = 2;                 // the main picture alone
inline constexpr uint32_t FMT_EXIF_THM = 3;                  // a bare thumbnail file
inline constexpr uint32_t FMT_EXIF_FULL = 9;                 // the main picture with its thumbnail
// The process code the still writer gives a capture of three pictures (main, screen-nail,
// thumbnail): written as the full picture.
inline constexpr uint32_t FMT_EXIF_FULL_OF_THREE = 26;
inline constexpr uint32_t FMT_EXIF_RESERVED_THUMB = 0x6000;  // three-JPEG mode's thumbnail room
// Picture types of the still descriptors.
inline constexpr uint32_t FMT_PIC_MAIN = 5;
inline constexpr uint32_t FMT_PIC_THUMB = 6;

// The mux manager's still-picture calls.
struct fmt_exif_mmgr_ops_t {
  // Copies the n-th queued still descriptor (1 the first); 0, or an error code.
  int32_t (*copy_image_desc)(fmt_media_context_t* ctx, uint32_t n, bits_info_t* out);
  // The descriptors queued for this picture (1 or 2).
  int32_t (*image_desc_count)(fmt_media_context_t* ctx);
  // Releases one descriptor.
  int32_t (*image_desc_done)(fmt_media_context_t* ctx);
};
void fmt_exifmux_set_mmgr(const fmt_exif_mmgr_ops_t* ops);

// The capture values of a still, in the layout the image pipeline fills them (the capture record
// it keeps): rationals as (numerator, denominator) pairs, 16-bit settings between them, and two
// private words the writer never emits.
struct fmt_exif_capture_info_t {
  uint32_t exposure_time[2];
  uint32_t fnumber[2];
  uint32_t metering_mode;
  uint32_t focal_length[2];
  uint32_t subject_distance[2];
  uint16_t custom_rendered;
  uint16_t exposure_mode;
  uint16_t white_balance;
  uint16_t focal_length_35mm;
  uint16_t scene_capture_type;
  uint16_t contrast;
  uint16_t saturation;
  uint16_t sharpness;
  uint16_t subject_distance_range;
  uint16_t iso_speed;
  uint32_t shutter_speed[2];  // signed
  uint32_t aperture[2];
  uint32_t exposure_index[2];
  uint32_t max_aperture[2];
  uint32_t digital_zoom[2];
  uint16_t exposure_program;
  uint16_t light_source;
  uint8_t flashpix_version[4];
  uint16_t color_space;
  uint16_t sensing_method;
  uint32_t exposure_bias[2];  // signed
  uint16_t file_source;
  uint16_t scene_type;
  uint16_t flash;
  uint16_t iso;
  uint32_t private_value[2];
  uint8_t gain_control;
  uint8_t valid;  // the record holds values
  uint8_t reserved[2];
};
static_assert(sizeof(fmt_exif_capture_info_t) == 0x88);
static_assert(offsetof(fmt_exif_capture_info_t, fnumber) == 0x08 &&
              offsetof(fmt_exif_capture_info_t, metering_mode) == 0x10 &&
              offsetof(fmt_exif_capture_info_t, focal_length) == 0x14 &&
              offsetof(fmt_exif_capture_info_t, subject_distance) == 0x1C &&
              offsetof(fmt_exif_capture_info_t, custom_rendered) == 0x24 &&
              offsetof(fmt_exif_capture_info_t, white_balance) == 0x28 &&
              offsetof(fmt_exif_capture_info_t, scene_capture_type) == 0x2C &&
              offsetof(fmt_exif_capture_info_t, subject_distance_range) == 0x34 &&
              offsetof(fmt_exif_capture_info_t, shutter_speed) == 0x38 &&
              offsetof(fmt_exif_capture_info_t, aperture) == 0x40 &&
              offsetof(fmt_exif_capture_info_t, exposure_index) == 0x48 &&
              offsetof(fmt_exif_capture_info_t, max_aperture) == 0x50 &&
              offsetof(fmt_exif_capture_info_t, digital_zoom) == 0x58 &&
              offsetof(fmt_exif_capture_info_t, exposure_program) == 0x60 &&
              offsetof(fmt_exif_capture_info_t, light_source) == 0x62 &&
              offsetof(fmt_exif_capture_info_t, color_space) == 0x68 &&
              offsetof(fmt_exif_capture_info_t, sensing_method) == 0x6A &&
              offsetof(fmt_exif_capture_info_t, file_source) == 0x74 &&
              offsetof(fmt_exif_capture_info_t, scene_type) == 0x76 &&
              offsetof(fmt_exif_capture_info_t, flash) == 0x78 &&
              offsetof(fmt_exif_capture_info_t, iso) == 0x7A &&
              offsetof(fmt_exif_capture_info_t, private_value) == 0x7C);

// The 3A layer's call that fills the record of the last still capture of a mode; 0, or -1 when
// it has no values. Until the 3A layer hands over its table every capture has none.
struct fmt_exif_3a_ops_t {
  int32_t (*get_exif_capture_info)(uint32_t mode, fmt_exif_capture_info_t* out);
};
void fmt_exifmux_set_3a(const fmt_exif_3a_ops_t* ops);

// ---- what the parse leaves in an image context (its format data) ----
// Marker segments of one picture, by file position of their payload (after the length) and their
// length field.
struct fmt_jpeg_markers_t {
  uint32_t dqt_pos[3], dqt_len[3];
  uint32_t dht_pos[4], dht_len[4];
  uint32_t sof_pos, sof_len;
  uint32_t sos_pos, sos_len;
  uint32_t dri_pos, dri_len, dri_value;
  uint8_t dqt_count, dht_count;
  uint8_t h_samp, v_samp;
  int8_t huffman;  // 0 the standard tables, -1 others
  uint8_t pad[3];
};
static_assert(sizeof(fmt_jpeg_markers_t) == 92);

struct fmt_exif_gps_t {
  uint8_t version[4];
  char lat_ref, lon_ref, alt_ref, status, measure_mode, speed_ref, track_ref, img_dir_ref;
  char dest_lat_ref, dest_lon_ref, dest_bearing_ref, dest_distance_ref;
  uint32_t lat[6], lon[6];  // degrees, minutes, seconds as rationals
  uint32_t alt[2], dop[2], speed[2], track[2], img_dir[2];
  uint32_t time[6];
  uint32_t dest_lat[6], dest_lon[6], dest_bearing[2], dest_distance[2];
  uint32_t satellites_pos, satellites_count;
  uint32_t map_datum_pos, map_datum_count;
  uint32_t processing_pos, processing_count;
  uint32_t area_pos, area_count;
  char date_stamp[12];
  uint16_t differential;
  uint16_t pad;
};

struct fmt_exif_data_t {
  fmt_exif_capture_info_t capture;
  fmt_jpeg_markers_t markers[3];  // main picture, thumbnail, screen-nail
  fmt_exif_gps_t gps;
  uint32_t orientation_pos;
  uint32_t maker_note_count, maker_note_pos;
  uint32_t device_setting_count, device_setting_pos;
  uint32_t iptc_len, iptc_pos;
  uint32_t screen_chunks;  // APP2 segments holding the screen-nail
  uint8_t gps_present;
  uint8_t screen_present;
  uint8_t pad[2];
};
static_assert(sizeof(fmt_exif_data_t) <= sizeof(fmt_image_info_t::format_data));
inline constexpr int FMT_JPEG_MAIN = 0, FMT_JPEG_THUMB = 1, FMT_JPEG_SCREEN = 2;
fmt_exif_data_t* fmt_exif_data(fmt_media_context_t* ctx);

// Demuxer `process` modes beside information (1).
inline constexpr uint32_t FMT_EXIF_FEED_MAIN = 2;
inline constexpr uint32_t FMT_EXIF_FEED_THUMB = 3;
inline constexpr uint32_t FMT_EXIF_FEED_SCREEN = 4;
// The transcoder's work area and the limits of the pictures fed.
inline constexpr uint32_t FMT_EXIF_TC_WORK = 0xC0000;
inline constexpr uint32_t FMT_EXIF_MAX_WIDTH = 4608;
// The demuxer's pixel limit: 12 M, or 16 M on a system with 128 MB or more.
void fmt_exifdemux_set_big_memory(bool big);

// ---- the editor ----
inline constexpr uint32_t FMT_EXIF_ADD_MAKER = 0x17;
inline constexpr uint32_t FMT_EXIF_SET_ORIENTATION = 0x18;
inline constexpr uint32_t FMT_EXIF_MAKER_SIZE = 256;
// The request the editor manager hands over.
struct fmt_exif_edit_req_t {
  int32_t result;
  char16_t name[FMT_NAME_UNITS];
  int32_t stream_id;
};
