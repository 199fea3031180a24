// The container-format framework: the media context every muxer and demuxer works on (one per
// open file: its name, its streams and everything learned or to be written), the movie time
// bookkeeping that turns the encoder's 30-bit time stamps into track time, the media type of a
// file name and the recorder's split-duration decision.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/iavobj.h"
#include "mw/stream.h"

struct fmt_ops_t;

// Context type words and the sizes of the three pools' records.
inline constexpr uint32_t FMT_CTX_MOVIE = 0x20001;
inline constexpr uint32_t FMT_CTX_SOUND = 0x20002;
inline constexpr uint32_t FMT_CTX_IMAGE = 0x20003;
inline constexpr uint32_t FMT_CTX_MAGIC = 0x12345678;
inline constexpr size_t FMT_MOVIE_CTX_SIZE = 0x4C8;
inline constexpr size_t FMT_IMAGE_CTX_SIZE = 0x4A0;
inline constexpr size_t FMT_SOUND_CTX_SIZE = 0x130;
inline constexpr int FMT_NAME_UNITS = 64;
inline constexpr uint64_t FMT_NO_TIME = ~uint64_t{0};

struct fmt_ctx_head_t {
  uint32_t type;
  uint32_t magic;
  uint32_t capture_kind;  // images: 11 a raw sensor capture
  uint32_t stream_index;  // 0 main video, 1 second video, 2 still picture
  uint64_t file_size;     // when the information was read
  uint8_t info_present;
  uint8_t file_parsed;
  uint8_t io_error;
  uint8_t byte_order;  // images: 1 when the TIFF data is little-endian
  char16_t ext[8];
  char16_t name[FMT_NAME_UNITS];
};

// An extra track (GPS, sensor data) beside the video and audio.
struct fmt_extra_track_t {
  uint32_t type;
  iavobj_t* obj;
  uint32_t ring_base;
  uint32_t ring_limit;
  uint32_t index_blocks;
  uint32_t frames;
  uint32_t period;
  uint64_t last_pts;
  uint32_t start;
  uint16_t read_count;
};

struct fmt_movie_info_t {
  char date[24];
  char16_t index_name[FMT_NAME_UNITS];
  const STREAM_DESC* stream1;
  STREAM_CONTEXT* stream1_ctx;
  const STREAM_DESC* stream2;
  STREAM_CONTEXT* stream2_ctx;
  char time[12];
  uint8_t vendor;
  uint32_t size_limit;  // KB while muxing (bit 31 a flag); demuxers: the duration in ms
  uint32_t frame_limit;
  uint32_t play_mode;
  uint32_t split_time;
  uint32_t end_pos;
  uint8_t cut_enable;
  uint32_t video_frame_counter;
  // audio
  uint32_t audio_type;  // WAVE format tag; 0 none
  uint32_t channels;
  uint32_t sample_rate;
  uint64_t audio_last_pts;
  uint32_t audio_start;
  iavobj_t* audio_obj;
  uint32_t audio_ring_base;
  uint32_t audio_ring_limit;
  uint8_t bits_per_sample;
  uint32_t enc_rate[2];
  // video
  uint32_t video_type;  // 0 none
  uint16_t field_mode;
  uint16_t hierarchy;
  uint16_t m;
  uint16_t n;
  uint32_t idr_interval;
  uint16_t aspect_x;
  uint16_t aspect_y;
  uint32_t width;
  uint32_t height;
  uint32_t time_scale;
  uint32_t frame_tick;
  uint32_t pts_clock;
  uint64_t video_last_pts;
  uint64_t frame_time;
  uint64_t unwrapped_pts;
  int64_t start_offset;
  uint32_t video_start;
  iavobj_t* video_obj;
  uint32_t video_ring_base;
  uint32_t video_ring_limit;
  uint32_t audio_frames;
  uint32_t audio_consumed;
  uint32_t video_frames;
  uint32_t video_block_frames;
  uint64_t first_pts;
  void* index_block;
  uint16_t audio_samples_per_frame;
  uint16_t rate_divisor;
  uint8_t extra_count;
  fmt_extra_track_t extra[2];
  uint32_t index_block_size;
  uint32_t std_index_size;
  uint32_t date_len;
  uint32_t time_len;
  uint32_t comment_len;
  uint32_t comment_pos;
  uint32_t first_video_size;
  uint32_t thumb_size;
  uint32_t thumb_data_size;
  uint32_t thumb_data_pos;
  // Muxing: the JPEG thumbnail of the file (thumb_data_size bytes) that its thumbnail box
  // carries; null leaves the box empty.
  const uint8_t* thumb_jpeg;
  uint32_t fixed_offset;
  uint32_t sw_decode;  // 0 CAVLC, 1 CABAC
  uint32_t h264_state[8];
  const void* index_ops;
  void* index_instance;
  uint16_t par_h;
  uint16_t par_v;
  uint16_t display_width;
  uint16_t display_height;
  double audio_frame_duration;
  double video_tick;
  uint16_t audio_read_pos;
  uint16_t video_read_pos;
  double rate_factor;
  uint32_t vendor_word[2];
  uint32_t time_offset;
  uint64_t video_last_pts_copy;
  uint64_t audio_last_pts_copy;
  uint32_t header_at_open;
  uint32_t reset_video_frames;
  bits_info_t last_desc;
  bits_info_t prev_desc;
};

struct fmt_image_info_t {
  char date[20];
  const STREAM_DESC* stream1;
  STREAM_CONTEXT* stream1_ctx;
  const STREAM_DESC* stream2;
  STREAM_CONTEXT* stream2_ctx;
  uint32_t width;
  uint32_t height;
  uint32_t thumb_width;
  uint32_t thumb_height;
  uint32_t thumb_pos;
  uint32_t thumb_size;
  uint32_t screen_width;
  uint32_t screen_height;
  uint32_t screen_pos;
  uint32_t screen_size;
  uint32_t thumb_len_pos;
  iavobj_t* still_obj;
  uint32_t still_ring_base;
  uint32_t still_ring_limit;
  uint16_t screen_nail;
  uint16_t picture_counter;
  uint32_t main_pos;
  uint32_t main_size;
  uint8_t luma_sampling;
  uint8_t exif_present;
  uint8_t orientation;
  // The EXIF capture values, marker tables and GPS fields of the image formats follow here.
  alignas(4) uint8_t format_data[800];
};

struct fmt_sound_info_t {
  const STREAM_DESC* stream1;
  STREAM_CONTEXT* stream1_ctx;
  const STREAM_DESC* stream2;
  STREAM_CONTEXT* stream2_ctx;
  uint32_t info[5];
  uint16_t info16;
  uint16_t format_code;
  iavobj_t* obj;
  uint32_t ring_base;
  uint32_t ring_limit;
  uint32_t frames;
  uint64_t last_pts;
  uint32_t read_size;
  uint32_t data_start;
};

struct fmt_media_context_t {
  fmt_ctx_head_t head;
  union {
    fmt_movie_info_t movie;
    fmt_image_info_t image;
    fmt_sound_info_t sound;
    uint8_t raw[FMT_MOVIE_CTX_SIZE - sizeof(fmt_ctx_head_t)];
  };
};
// The pools carve records of these sizes; an image or sound context is the head and its own type
// data only.
static_assert(sizeof(fmt_media_context_t) == FMT_MOVIE_CTX_SIZE);
static_assert(offsetof(fmt_media_context_t, movie) + sizeof(fmt_movie_info_t) <= FMT_MOVIE_CTX_SIZE);
static_assert(offsetof(fmt_media_context_t, image) + sizeof(fmt_image_info_t) <= FMT_IMAGE_CTX_SIZE);
static_assert(offsetof(fmt_media_context_t, sound) + sizeof(fmt_sound_info_t) <= FMT_SOUND_CTX_SIZE);
// The record size of a context type word; 0 for an unknown one.
constexpr size_t fmt_ctx_size(uint32_t type) {
  return type == FMT_CTX_MOVIE   ? FMT_MOVIE_CTX_SIZE
         : type == FMT_CTX_IMAGE ? FMT_IMAGE_CTX_SIZE
         : type == FMT_CTX_SOUND ? FMT_SOUND_CTX_SIZE
                                 : 0;
}

// ---- context helpers ----
int32_t fmt_reset_media_context(fmt_media_context_t* ctx, const char16_t* name);
int32_t fmt_copy_media_context(fmt_media_context_t* dst, const fmt_media_context_t* src);
int32_t fmt_reset_mux_state(fmt_media_context_t* ctx);
int32_t fmt_reset_video_time(fmt_media_context_t* ctx);
uint32_t fmt_desc_to_stream_index(const bits_info_t* desc);
int32_t fmt_frame_type_from_flags(uint32_t flags, int32_t* out);

// Media type codes by extension.
enum : uint32_t {
  FMT_TYPE_NONE = 0,
  FMT_TYPE_MOV = 2,
  FMT_TYPE_MP4 = 3,
  FMT_TYPE_JPG = 5,
  FMT_TYPE_THM = 0x10,
  FMT_TYPE_PLAYLIST = 0x11,
  FMT_TYPE_AAC = 0x12,
  FMT_TYPE_AC3 = 0x13,
  FMT_TYPE_PCM = 0x14,
  FMT_TYPE_MP3 = 0x15,
  FMT_TYPE_WAV = 0x16,
  FMT_TYPE_TDT = 0x18,
  FMT_TYPE_AVI = 0x19,
  FMT_TYPE_TS = 0x1000,
  FMT_TYPE_M2TS = 0x1002,
};
uint32_t fmt_get_media_type_by_ext(const char16_t* name);

// ---- movie time ----
// Computes the frame time of the video frame with the 30-bit encoder time stamp; 0, or -1 when a
// divisor of the context (rate divisor, frame tick, time scale, PTS clock) is 0.
int32_t fmt_calc_frame_time(fmt_media_context_t* ctx, uint32_t pts);
// Follows an encoder frame-rate change; 0, or -1 when it cannot be followed.
int32_t fmt_set_vfr_scale(fmt_media_context_t* ctx, uint64_t dts, uint32_t pic_type);
// The recorder's split decision before each file: duration (s), reserve (KB), working time (s).
int32_t enc_duration_callback(uint32_t rate, uint32_t split_size, uint32_t index_limit,
                              uint32_t index_rate, uint32_t index_base, uint32_t* duration,
                              uint32_t* reserve, uint32_t* working);
// The same decision for a given free space in KB (the callback reads it from the root drive).
int32_t fmt_duration_for_space(uint32_t free_kb, uint32_t rate, uint32_t split_size,
                               uint32_t index_limit, uint32_t index_rate, uint32_t index_base,
                               uint32_t* duration, uint32_t* reserve, uint32_t* working);

// ---- the movie context kept beside the index for recovery ----
// An explicit little-endian image of the movie context's own values (no references), closed by
// a check word so that a copy cut short by a power cut is recognised.
inline constexpr size_t FMT_MOVIE_COPY_SIZE = 1224;
int32_t fmt_movie_copy_write(const fmt_media_context_t* ctx,
                             std::span<uint8_t, FMT_MOVIE_COPY_SIZE> out);
// Fills a movie context's values from a copy (references cleared); -1 for a torn or foreign copy,
// the context untouched.
int32_t fmt_movie_copy_read(fmt_media_context_t* ctx,
                            std::span<const uint8_t, FMT_MOVIE_COPY_SIZE> in);

// ---- the format module (command byte 0xB3) ----
struct fmt_handle_t {
  uint32_t type;  // the context's type word
  fmt_media_context_t* ctx;
  void* instance;  // the format's, between open and close
};

// A registered container format: ten operations in slot order.
struct fmt_ops_t {
  int32_t (*init)();
  int32_t (*reserved1)();
  int32_t (*reserved2)();
  int32_t (*set)(uintptr_t instance, uintptr_t id, uintptr_t value);
  int32_t (*get)(uintptr_t instance, uintptr_t id, uintptr_t out);
  int32_t (*func)(uintptr_t instance, uint32_t cmd, uintptr_t arg);
  int32_t (*reserved6)();
  int32_t (*open)(fmt_handle_t* h);
  int32_t (*close)(fmt_handle_t* h);
  int32_t (*process)(fmt_handle_t* h, uint32_t mode, uint32_t a, uint32_t b);
};

// The request to take a media context.
struct fmt_open_param_t {
  char16_t name[FMT_NAME_UNITS];
  const fmt_ops_t* demuxer;  // null: no media information is gathered
  fmt_handle_t* handle;
  const STREAM_DESC* stream1;
  const STREAM_DESC* stream2;
  uint32_t refresh;  // 1 reads the information again even when cached
};

inline constexpr int FMT_HANDLES = 32;
inline constexpr uint32_t FMT_OP_INFO = 1;
inline constexpr uint32_t FMT_OP_FORWARD = 5;

// Framework commands.
inline constexpr uint32_t FMT_REGISTER = 0xB3001001;
inline constexpr uint32_t FMT_GET_OPS = 0xB3001002;
inline constexpr uint32_t FMT_PUT_OPS = 0xB3001003;
inline constexpr uint32_t FMT_SET = 0xB3001004;
inline constexpr uint32_t FMT_GET = 0xB3001005;
inline constexpr uint32_t FMT_INFO_BY_ID = 0xB3001101;
inline constexpr uint32_t FMT_INFO_BY_ID_REC = 0xB3001102;
inline constexpr uint32_t FMT_POOL_SETUP = 0xB3001103;
inline constexpr uint32_t FMT_CACHE_MOVIE = 0xB3001104;
inline constexpr uint32_t FMT_CACHE_IMAGE = 0xB3001105;
inline constexpr uint32_t FMT_CACHE_SOUND = 0xB3001106;
inline constexpr uint32_t FMT_FRAME_TICK = 0xB3001108;
inline constexpr uint32_t FMT_FRAME_TO_TIME = 0xB3001109;
inline constexpr uint32_t FMT_FRAME_TO_TICKS = 0xB300110A;
inline constexpr uint32_t FMT_CHUNK_RULE = 0xB300110B;
inline constexpr uint32_t FMT_STREAM_INDEX = 0xB300110C;
inline constexpr uint32_t FMT_AUDIO_POS = 0xB300110D;
inline constexpr uint32_t FMT_TAKE_HANDLE = 0xB300110F;
inline constexpr uint32_t FMT_GIVE_HANDLE = 0xB3001110;
inline constexpr uint32_t FMT_POOL_SIZES = 0xB3001113;
inline constexpr uint32_t FMT_PROBE = 0xB3001115;
inline constexpr uint32_t FMT_FIND_DEMUXER = 0xB300111C;
inline constexpr uint32_t FMT_FIND_KIND = 0xB300111D;
inline constexpr uint32_t FMT_TAKE_MOVIE = 0xB3001120;
inline constexpr uint32_t FMT_TAKE_IMAGE = 0xB3001121;
inline constexpr uint32_t FMT_TAKE_SOUND = 0xB3001122;
inline constexpr uint32_t FMT_GIVE_MOVIE = 0xB3001123;
inline constexpr uint32_t FMT_GIVE_IMAGE = 0xB3001124;
inline constexpr uint32_t FMT_GIVE_SOUND = 0xB3001125;
inline constexpr uint32_t FMT_FLUSH = 0xB3001126;
inline constexpr uint32_t FMT_INDEX_ENTRIES = 0xB3001127;
// The general functions every format answers through func(0, command, argument).
inline constexpr uint32_t FMT_FN_PROBE = 0xB3001201;
inline constexpr uint32_t FMT_FN_INDEX_SPACE = 0xB3001202;
inline constexpr uint32_t FMT_FN_KIND = 0xB3001204;
inline constexpr uint32_t FMT_FN_NEED_SPACE = 0xB3001205;
inline constexpr uint32_t FMT_KIND_MUXER = 1;
inline constexpr uint32_t FMT_KIND_DEMUXER = 2;
inline constexpr uint32_t FMT_KIND_EDITOR = 4;
// Look-up results.
inline constexpr int32_t FMT_NOT_FOUND = -42;
inline constexpr int32_t FMT_TIMEOUT = -50;

// Argument records.
struct fmt_info_by_id_t {
  const fmt_ops_t* demuxer;
  uint32_t unused;
  int32_t stream1_id;
  int32_t stream2_id;  // -1: none
};
struct fmt_info_by_id_rec_t {
  fmt_media_context_t* ctx;
  const fmt_ops_t* demuxer;
  int32_t stream1_id;
  int32_t stream2_id;
};
struct fmt_frame_conv_t {
  fmt_media_context_t* ctx;
  uint32_t n;
  uint64_t* out;
};
struct fmt_chunk_args_t {
  uint16_t a;
  uint16_t b;
  uint32_t c;
  uint32_t d;
};
struct fmt_audio_pos_t {
  uint32_t pts;
  uint32_t base;
  uint32_t counter;
  uint32_t sample_rate;
};
struct fmt_find_kind_t {
  const char16_t* name;
  uint32_t kind;
};
struct fmt_find_result_t {
  uint32_t* index;
  uint32_t* answer;
};

int32_t AMP_format_cmd(uint32_t cmd, uintptr_t p1, uintptr_t p2);
int32_t mw_format_func(uint32_t cmd, uintptr_t p1, uintptr_t p2);
int32_t fmt_get_media_info_impl(const fmt_ops_t* demuxer, fmt_media_context_t* ctx,
                                const STREAM_DESC* stream1, const STREAM_DESC* stream2);
int32_t fmt_flush_cache(const char16_t* name, uint32_t type);
int32_t fmt_edit_frame_to_time(fmt_media_context_t* ctx, uint32_t n, uint64_t* out);
int32_t fmt_edit_frame_to_ticks(fmt_media_context_t* ctx, uint32_t n, uint64_t* out);
// The index-block entry count the muxers and the recovery use (0xB3001127; 1024 at start).
uint32_t fmt_index_block_entries();

// ---- helpers the formats share ----
// The code unit after the last '.' of the name; null for an empty name or one without '.'.
const char16_t* fmt_get_file_ext(const char16_t* name);
// Stores the stream's position and writes a zero 32-bit box size; the write's result.
int32_t fmt_put_box_start(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t* pos);
// Writes the box's big-endian size at its start and comes back; 0, or the failing step's result.
int32_t fmt_put_box_end(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t start);
// The 2-byte AAC-LC AudioSpecificConfig; 0 for a rate without a sampling-frequency index.
uint32_t fmt_aac_audio_specific_config(uint32_t sample_rate, uint32_t channels);
// Temporal level of a frame in a (hierarchical) group of pictures; frame 0 builds the table.
uint32_t fmt_gop_level(const fmt_media_context_t* ctx, uint32_t frame);

// ---- rings ----
// A ring is [base, limit): a position that reaches the limit continues at the base. A position
// outside its ring is reported and nothing outside the ring is read or written.
uint8_t* fmt_add_ptr(uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit);
uint8_t* fmt_minus_ptr(uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit);
// n ring bytes from p to the stream (two writes when they wrap); 0, or -1 on a short write.
int32_t fmt_write_stream(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t n, const uint8_t* p,
                         const uint8_t* base, const uint8_t* limit);
// n stream bytes into the ring at p; the position after them, or null on a short read.
uint8_t* fmt_read_stream(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t n, uint8_t* p,
                         uint8_t* base, uint8_t* limit);
// The same with linear memory; the ring position after the bytes (null when refused).
const uint8_t* fmt_write_stream_mem(uint8_t* dst, uint32_t n, const uint8_t* p,
                                    const uint8_t* base, const uint8_t* limit);
uint8_t* fmt_read_stream_mem(const uint8_t* src, uint32_t n, uint8_t* p, uint8_t* base,
                             uint8_t* limit);
// Pads a decode object's bits write position with zeros to a power-of-two alignment; 0 or -1.
int32_t fmt_align_bits_wp(const iavobj_t* obj, uint32_t align);

// ---- H.264 ----
// The first 00 00 00 01 at or after p, scanning round the ring once; null when none.
const uint8_t* fmt_h264_find_start_code(const uint8_t* p, const uint8_t* base,
                                        const uint8_t* limit);
// For an SEI NAL unit behind the start code at p, its size up to the next start code; else 0.
uint32_t fmt_h264_get_sei_size(const uint8_t* p, const uint8_t* base, const uint8_t* limit);
// Copies the SPS and PPS that open an IDR frame (start code, SPS, start code, PPS, start code)
// into the buffers, each zero-padded to a multiple of 4 (lengths include the padding); answers
// the unpadded lengths + 8. With an SPS length already set, the stored total. 0 for a frame
// without them, or a set that does not fit its buffer.
uint32_t fmt_h264_extract_sps_pps(uint32_t* sps_len, uint32_t* pps_len, std::span<uint8_t> sps,
                                  std::span<uint8_t> pps, std::span<const uint8_t> frame,
                                  uint32_t* sps_pad, uint32_t* pps_pad);

// ---- feeding the decoders ----
inline constexpr size_t FMT_TIMING_NAL_SIZE = 22;
// The timing NAL unit the decoder takes before a movie: the start time snapped to the frame
// grid. -1 when the frame tick or the time scale is 0.
int32_t fmt_timing_nal(std::span<uint8_t, FMT_TIMING_NAL_SIZE> out, uint32_t a, uint32_t b,
                       uint32_t c, uint32_t d, uint32_t frame_tick, uint32_t time_scale,
                       uint64_t start);
// Writes it into the movie's video ring at the write position and hands it over; 0 or -1.
int32_t fmt_demux_feed_timing_nal(fmt_media_context_t* ctx, uint32_t a, uint32_t b, uint32_t c,
                                  uint32_t d, uint64_t start);
// The end-of-sequence NAL unit into the video ring; 0 or -1.
int32_t fmt_demux_feed_eos(fmt_media_context_t* ctx);
// One audio frame of n bytes from the context's first stream with its descriptor; n, 0 when no
// descriptor is free (or for a context without audio), -1 on failure.
int32_t fmt_demux_feed_audio(uint32_t type, fmt_media_context_t* ctx, uint32_t n, uint32_t end);
// The thumbnail data at the position into the video ring, padded to 32 bytes before and after.
int32_t fmt_demux_feed_thumb(fmt_media_context_t* ctx, const STREAM_DESC* s, STREAM_CONTEXT* c,
                             uint64_t pos);
// Seek, then read; the read's result (-1 when the seek fails).
int32_t fmt_demux_seek_read(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t pos, uint32_t size,
                            void* buf);
// n bytes of extra track t into its ring with a descriptor (copied to `out`); 0 or -1.
int32_t fmt_demux_feed_misc(fmt_media_context_t* ctx, uint32_t t, const STREAM_DESC* s,
                            STREAM_CONTEXT* c, uint32_t n, bits_info_t* out);

// ---- media information for the application ----
inline constexpr uint32_t FMT_ALIGN_BITS = 0xB3001107;
inline constexpr uint32_t FMT_MEDIA_INFO2 = 0xB3001114;
inline constexpr size_t FMT_MEDIA_INFO_WORDS = 36;
// The request of 0xB3001114: the record's word 0 names the media kind (1 movie, 2 image, 3 sound).
struct fmt_media_info_req_t {
  const fmt_ops_t* demuxer;
  const char16_t* name;
  uint32_t* info;  // FMT_MEDIA_INFO_WORDS words
  int32_t stream_id;
};
// The media-file layer's files of one recording, asked of the serving id with the media-file
// argument blocks: 0xBC00002B {vrtype, name} answers their count, 0xBC00002A {vrtype, name, out,
// unused, n} writes the name of file n (0 the first).
inline constexpr uint32_t FMT_DMF_SPLIT_COUNT = 0xBC00002B;
inline constexpr uint32_t FMT_DMF_SPLIT_NAME = 0xBC00002A;
int32_t fmt_get_media_info2(const fmt_media_info_req_t* req);

// ---- creating and deleting contexts with their stream contexts ----
// The request for the name: its demuxer and a handle taken, the streams and refresh word stored;
// -1 when no demuxer takes the name or no handle is free.
int32_t fmt_fill_open_param(fmt_open_param_t* p, const char16_t* name, const STREAM_DESC* s1,
                            const STREAM_DESC* s2, uint32_t refresh);
fmt_media_context_t* fmt_create_movie_context(const char16_t* name, const STREAM_DESC* s1,
                                              const STREAM_DESC* s2, uint32_t refresh);
fmt_media_context_t* fmt_create_movie_context_by_id(const char16_t* name, int32_t id1, int32_t id2);
fmt_media_context_t* fmt_dup_movie_context(const char16_t* name, const fmt_media_context_t* src,
                                           const STREAM_DESC* s1, const STREAM_DESC* s2);
int32_t fmt_delete_movie_context(fmt_media_context_t* ctx);
int32_t fmt_delete_dup_movie_context(fmt_media_context_t* ctx);
int32_t fmt_delete_movie_context_by_id(fmt_media_context_t* ctx);
fmt_media_context_t* fmt_create_image_context(const char16_t* name, const STREAM_DESC* s1,
                                              uint32_t refresh);
fmt_media_context_t* fmt_create_image_context_by_id(const char16_t* name, int32_t id1);
fmt_media_context_t* fmt_dup_image_context(const char16_t* name, const fmt_media_context_t* src,
                                           const STREAM_DESC* s1);
int32_t fmt_delete_image_context(fmt_media_context_t* ctx);
int32_t fmt_delete_dup_image_context(fmt_media_context_t* ctx);
int32_t fmt_delete_image_context_by_id(fmt_media_context_t* ctx);
fmt_media_context_t* fmt_create_sound_context(const char16_t* name, const STREAM_DESC* s1,
                                              const STREAM_DESC* s2, uint32_t refresh);
fmt_media_context_t* fmt_create_sound_context_by_id(const char16_t* name, int32_t id1, int32_t id2);
fmt_media_context_t* fmt_dup_sound_context(const char16_t* name, const fmt_media_context_t* src,
                                           const STREAM_DESC* s1, const STREAM_DESC* s2);
int32_t fmt_delete_sound_context(fmt_media_context_t* ctx);
int32_t fmt_delete_dup_sound_context(fmt_media_context_t* ctx);
int32_t fmt_delete_sound_context_by_id(fmt_media_context_t* ctx);
