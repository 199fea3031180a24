// The ISO movie demuxer: reads the MP4 and MOV movies of the ISO muxer back for the player. Open
// takes a cached local context per file name; the first process call walks the box tree into the
// movie context; later calls feed the decoders' rings forward, backward and by time from windows
// of the sample tables held in an index block.
#pragma once
#include <cstdint>

#include "mw/format.h"

extern const fmt_ops_t fmt_isodemux;

// Module parameter (instance 0): the FourCC of the run-time user box located inside `udta`.
inline constexpr uint32_t FMT_ISODEMUX_USER_BOX = 0xB3002003;
inline constexpr int FMT_ISODEMUX_LOCALS = 64;

// Process operations beside FMT_OP_INFO and FMT_OP_FORWARD.
enum : uint32_t {
  FMT_OP_THUMB = 3,
  FMT_OP_RESUME_AUDIO = 10,
  FMT_OP_STEP_BACK = 11,
  FMT_OP_STEP_BACK2 = 12,
  FMT_OP_SEARCH_FW = 13,
  FMT_OP_SEARCH_BW = 14,
  FMT_OP_EOS = 15,
  FMT_OP_SPLIT = 16,
};
// Trick play: direction in the upper half (1 forward, 2 backward), speed in the lower.
constexpr uint32_t fmt_trick_op(uint32_t dir, uint32_t speed) {
  return dir << 16 | (speed & 0xFFFF);
}

// Frame-type word of the index windows: type in bits 31-29, reference level 28-26, size 25-0.
enum : uint32_t { FMT_FT_IDR = 1, FMT_FT_I = 2, FMT_FT_P = 3, FMT_FT_B = 4 };
constexpr uint32_t fmt_ft_type(uint32_t w) { return w >> 29; }
constexpr uint32_t fmt_ft_level(uint32_t w) { return w >> 26 & 7; }
constexpr uint32_t fmt_ft_size(uint32_t w) { return w & 0x3FFFFFF; }
constexpr uint32_t fmt_ft_word(uint32_t type, uint32_t level, uint32_t size) {
  return type << 29 | (level & 7) << 26 | (size & 0x3FFFFFF);
}

// What the parse learned beyond the movie context, for tests and the editors: the sample tables'
// box positions and counts of the video track, and the trick counter of the play state.
struct fmt_isodemux_view_t {
  uint32_t idr_count, last_idr, stco_count, ctts_count, samples_per_chunk;
  uint32_t sps_len, pps_len;
  int64_t comp_base;
  uint8_t vendor_major, vendor_minor, vendor_found, not_multiple;
  uint32_t vno, off_v, ano, off_a, idr_no, trick;
};
// The view of the local context the handle holds; -1 without one.
int32_t fmt_isodemux_view(const fmt_handle_t* h, fmt_isodemux_view_t* out);
// The presentation time the index window holds for frame `vno` of the handle's movie; -1 when
// the frame lies outside the loaded window.
int32_t fmt_isodemux_window_pts(const fmt_handle_t* h, uint32_t vno, uint64_t* out);

// The editors' cut point: the key frame at or before time `t` of the handle's movie (opened and
// parsed), found as the player finds it (the time search, then the step back to the IDR
// picture); its frame number from 0 and its file position. 0, or the step that failed.
enum : int32_t { FMT_CUT_INIT_MEM = -1, FMT_CUT_TIME_SEARCH = -2, FMT_CUT_PREV_IDR = -3 };
int32_t fmt_isodemux_cut_point(fmt_handle_t* h, uint64_t t, uint32_t* vno, uint64_t* pos);
