// The AVI movie demuxer: reads the AVI movies of the AVI muxer back for the player. Open takes a
// cached file record per file name; the first process call walks the RIFF chunks into the movie
// context; later calls feed the decoder's ring forward, backward and by time from windows of the
// OpenDML standard indexes held in an index block. AVI sound is not played: a file with an audio
// stream is refused.
#pragma once
#include <cstdint>

#include "mw/format.h"
#include "mw/isodemux.h"

extern const fmt_ops_t fmt_avidemux;

inline constexpr int FMT_AVIDEMUX_LOCALS = 64;

// Video index entries one window holds.
uint32_t fmt_avidemux_window_len();

// What a test or the editor may look at in an open file's record.
struct fmt_avidemux_view_t {
  uint32_t kcfno, last_key, vdts_off, front;
  uint32_t off_v, nv, key_no, trick;
  uint32_t first_size, first_pos;
  uint8_t title_present, soft_present;
  char title[14], soft[4];
};
int32_t fmt_avidemux_view(const fmt_handle_t* h, fmt_avidemux_view_t* out);
// The presentation time of frame vno from the loaded window; -1 outside it.
int32_t fmt_avidemux_window_pts(const fmt_handle_t* h, uint32_t vno, uint64_t* out);
