// The ISO movie muxer: MP4 and MOV files written straight from the encoder's rings. The payload
// goes through the movie context's output stream as the frames arrive; the sample tables wait in
// memory caches that spill into the context's index back-end; close puts the `moov` box in front
// of the payload by inserting whole clusters (or, with the header written at open, behind it).
//
// The frames come from the recorder's mux manager, which sits above this layer: it hands the
// muxer its calls as a table before the first movie.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/iavobj.h"
#include "mw/format.h"

// The mux manager's calls. Results 0 (descriptor given), 2 (not yet filled), 0x41 (end of
// stream), bit 0x80 set (error).
struct fmt_mmgr_ops_t {
  // The n-th next video descriptor from the context's video read position.
  int32_t (*copy_index_desc)(fmt_media_context_t* ctx, uint32_t n, bits_info_t** out);
  // One more video frame consumed.
  int32_t (*inc_index_count)(fmt_media_context_t* ctx);
  // The n-th next audio descriptor from the context's audio read position.
  int32_t (*peek_frame)(fmt_media_context_t* ctx, uint32_t n, bits_info_t** out);
  // One more audio frame consumed.
  int32_t (*frame_consumed)(fmt_media_context_t* ctx);
  // The n-th next descriptor of extra track t.
  int32_t (*peek_track_frame)(fmt_media_context_t* ctx, uint32_t t, uint32_t n, bits_info_t** out);
  int32_t (*track_frame_consumed)(fmt_media_context_t* ctx, uint32_t t);
  // The video frames queued beyond those taken, and the newest descriptor; negative on failure.
  int32_t (*get_frames)(fmt_media_context_t* ctx, bits_info_t* last);
};
// One table for every muxer (ISO, AVI, dummy and pre-record).
void fmt_isomux_set_mmgr(const fmt_mmgr_ops_t* ops);
const fmt_mmgr_ops_t* fmt_mux_mmgr();

// Descriptor flags.
inline constexpr uint32_t FMT_PIC_IDR = 1;
inline constexpr uint32_t FMT_PIC_I = 2;
inline constexpr uint32_t FMT_PIC_FIELD_PAIR = 0x80;

// Format types of the core.
inline constexpr uint32_t FMT_ISO_MSMP4 = 1;
inline constexpr uint32_t FMT_ISO_MOV = 2;
inline constexpr uint32_t FMT_ISO_MP4 = 3;
inline constexpr uint32_t FMT_ISO_3GP = 4;

// Module parameters (instance 0).
inline constexpr uint32_t FMT_ISO_THUMB_SPACE = 0xB3002005;
inline constexpr uint32_t FMT_ISO_HEADER_AT_OPEN = 0xB3002006;

// Process results beside the count of video samples written.
inline constexpr int32_t FMT_MUX_NOT_READY = -2;
inline constexpr int32_t FMT_MUX_SIZE_SPLIT = -3;
inline constexpr int32_t FMT_MUX_FRAME_SPLIT = -4;
inline constexpr int32_t FMT_MUX_ENDED = -6;

// The size of the index cache: 12 blocks of the index block length.
inline constexpr uint32_t FMT_ISO_CACHE_BLOCKS = 12;
// The instance's serialised copy in the index.
inline constexpr uint32_t FMT_ISO_INSTANCE_COPY_SIZE = 576;

int32_t fmt_isomux_init(uint32_t type);
int32_t fmt_isomux_set(uintptr_t instance, uintptr_t param, uintptr_t value);
int32_t fmt_isomux_get(uintptr_t instance, uintptr_t param, uintptr_t out);
int32_t fmt_isomux_open(fmt_handle_t* h, uint32_t type);
int32_t fmt_isomux_process(fmt_handle_t* h, uint32_t op, uint32_t limit);
int32_t fmt_isomux_close(fmt_handle_t* h, uint32_t type);
int32_t fmt_isomux_calculate_needed_index_size(uint32_t* req, uint32_t type);
int32_t fmt_isomux_estimate_space(const uint32_t* req);

// The instance copy as it lies in the index (little-endian, closed by a check word), read back
// for checks and recovery: counts and list positions. The lists in the order of `area` and
// `wpos`: audio sizes, audio offsets, video sizes, video offsets, sync samples, composition
// pairs (the top byte of each count word holding the sample's `sdtp` byte), then each extra
// track's sizes and offsets. -1 for a torn or foreign copy.
struct fmt_iso_copy_t {
  uint32_t type;
  uint32_t ctime;
  uint32_t last_i;
  uint32_t kcfno;
  uint32_t sync_cached;
  uint8_t index_written;
  uint32_t area[10];
  uint32_t wpos[10];
  uint32_t sps_len, pps_len;
};
int32_t fmt_isomux_copy_read(const uint8_t* in, fmt_iso_copy_t* out);

// The two front ends as registered formats.
extern const fmt_ops_t fmt_movmux;
extern const fmt_ops_t fmt_mp4mux;
int32_t fmt_movmux_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
int32_t fmt_mp4mux_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
// The 3GP writer (brand "3gp6"): an MP4 movie in all but its file type, not in the format table;
// its user calls fmt_isomux_init, _open, _process and _close with FMT_ISO_3GP.
int32_t fmt_3gpmux_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
// The MSMP4 writer (brand "MSNV") on the same core: not in the format table, called directly after
// fmt_isomux_init(FMT_ISO_MSMP4).
int32_t fmt_msmp4mux_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
int32_t fmt_msmp4mux_open(fmt_handle_t* h);
int32_t fmt_msmp4mux_process(fmt_handle_t* h, uint32_t op, uint32_t limit);
int32_t fmt_msmp4mux_close(fmt_handle_t* h);
// A silent AAC frame (raw, without ADTS header) for a rate and channel count. The audio layer
// hands over its table; an MSMP4 movie whose audio stops short of the video is padded with the
// frame of its rate and channels, and stays short while there is none.
struct fmt_silent_frame_t {
  uint32_t sample_rate;
  uint32_t channels;
  const uint8_t* data;
  uint32_t size;
};
void fmt_msmp4mux_set_silent_frames(const fmt_silent_frame_t* table, uint32_t count);

// Rebuilds a playable movie from a recording that stopped before its close (power lost, card
// pulled): the muxer's copy as it lies in the index (FMT_ISO_INSTANCE_COPY_SIZE bytes) and the
// movie context restored from its copy, its stream and index back-end live and the index open
// with `index_size` bytes. Keeps the groups of pictures that reached the card whole, writes the
// header with the muxer's own close and drops the clusters behind the payload. 0, or negative
// with the file as it was (up to the header, when writing it failed).
int32_t fmt_isomux_recover(std::span<const uint8_t, FMT_ISO_INSTANCE_COPY_SIZE> image,
                           fmt_media_context_t* movie, uint32_t index_size);
