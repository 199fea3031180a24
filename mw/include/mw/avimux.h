// The AVI muxer, the dummy (raw stream) muxer and the pre-record muxer as registered formats.
//
// The AVI muxer writes its media chunks from byte 0 while recording, keeps their index entries in
// the movie context's index buffer (spilled into the index back-end with copies of the movie
// context and of its instance) and, at close, puts the RIFF header, the vendor record and the
// OpenDML standard indexes in front by inserting whole clusters. The frames come through the mux
// manager's table (fmt_isomux_set_mmgr).
#pragma once
#include <cstdint>

#include "mw/format.h"

extern const fmt_ops_t fmt_avimux;
extern const fmt_ops_t fmt_dummymux;
extern const fmt_ops_t fmt_precmux;

// Module parameters (instance 0).
inline constexpr uint32_t FMT_AVI_THUMB_SPACE = 0xB3002005;
inline constexpr uint32_t FMT_PREC_INSTANCES = 0xB3002001;
inline constexpr uint32_t FMT_PREC_TIME = 0xB3002063;
inline constexpr uint32_t FMT_PREC_MUX_TYPE = 0xB3002066;

// Where the recovery copies lie in the temporary index.
inline constexpr uint32_t FMT_AVI_MOVIE_COPY_AT = 0;
inline constexpr uint32_t FMT_AVI_INSTANCE_COPY_AT = 1536;
inline constexpr uint32_t FMT_AVI_INSTANCE_COPY_SIZE = 512;

// The areas of the temporary index, in the order of `area` and `wpos`.
enum : uint32_t {
  FMT_AVI_AUDIO,
  FMT_AVI_VIDEO,
  FMT_AVI_KEYS,
  FMT_AVI_PTS,
  FMT_AVI_MISC0,
  FMT_AVI_MISC1,
  FMT_AVI_AREAS
};

// The instance copy as it lies in the index (little-endian, closed by a check word), read back for
// checks and recovery. -1 for a torn or foreign copy.
struct fmt_avi_copy_t {
  uint32_t kcfno;
  uint32_t key_cached;
  uint8_t index_spilled;
  uint8_t snapshot_written;
  uint32_t area[FMT_AVI_AREAS];
  uint32_t wpos[FMT_AVI_AREAS];
  uint32_t movi_start;
  uint32_t max_video, max_audio;
  uint64_t vdelta;
};
int32_t fmt_avimux_copy_read(const uint8_t* in, fmt_avi_copy_t* out);

// Rebuilds a recording whose close never ran from the copies in its temporary index (`copy` the
// instance copy, `ctx` the movie restored from its copy with a live stream and index back-end,
// `index_size` the index's size): the movie is cut after its last whole group of pictures that
// reached the card with its sound, the clusters behind it go and the header and indexes go in
// front as the close puts them. 0, or negative with the file unchanged when the copies cannot be
// trusted or the movie is too short. Run again after a power cut, it finishes the same movie.
int32_t fmt_avimux_recover(const uint8_t* copy, fmt_media_context_t* ctx, uint32_t index_size);

// Settings no recorder command reaches, fixed at init to their values: a RIFF size limit in MB
// after which a second RIFF ("AVIX") begins at the next key picture (0xFFFFFFFF: never), and a
// tail cut in ms that drops the last whole groups of pictures from the index of a movie whose
// context enables the cut (0: none).
void fmt_avimux_fixed_settings(uint32_t riff_limit_mb, uint16_t tail_cut_ms);

int32_t fmt_avimux_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
// The index requirement (command 0xB3001202): `req` word 0 the movie context; fills words 2 to 5
// and 7.
int32_t fmt_avimux_index_size(uint32_t* req);
