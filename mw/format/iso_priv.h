// What the ISO muxer's core, its box writers and its front ends share: the instance record, the
// box template tables and a buffered big-endian writer over the output stream.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

#include "fmt_priv.h"
#include "mux_priv.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isomux.h"

namespace mw::iso {

// The lists, in the order of their index areas and cache pointers.
enum List : uint32_t { A_SIZE, A_OFF, V_SIZE, V_OFF, SYNC, CTTS, X0_SIZE, X0_OFF, X1_SIZE, X1_OFF, LISTS };
inline constexpr std::array<uint32_t, LISTS> LIST_BLOCK = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10};
inline constexpr uint32_t x_size(uint32_t t) { return X0_SIZE + 2 * t; }
inline constexpr uint32_t x_off(uint32_t t) { return X0_OFF + 2 * t; }

// One box of the video track: enabled, kind, parent (255 = in the track), container flag, base
// size and the size computed at close.
struct iso_box_tmpl_t {
  uint8_t enabled;
  uint8_t kind;
  uint8_t parent;
  uint8_t container;
  uint32_t base;
  uint32_t size;
};
static_assert(sizeof(iso_box_tmpl_t) == 12);
inline constexpr int TMPL_COUNT = 23;
enum Tmpl : int {
  T_TKHD, T_EDTS, T_TAPT, T_MDIA, T_MDHD, T_HDLR_MDIA, T_MINF, T_VMHD, T_HDLR_MINF, T_DINF,
  T_STBL, T_STSD, T_PASP, T_CLAP, T_AVCC, T_BTRT, T_STTS, T_CTTS, T_STSC, T_STSZ, T_STCO, T_STSS,
  T_SDTP
};
using Templates = std::array<iso_box_tmpl_t, TMPL_COUNT>;

struct ctx_fmt_isomux_t {
  uint16_t slot;
  uint16_t in_use;
  uint8_t rollback;
  uint8_t pad_flags;
  uint8_t ver_major;
  uint8_t ver_minor;
  uint8_t vendor_size;
  uint16_t udta_reserve;
  uint16_t tail_cut;
  uint8_t text_prefix;
  uint32_t last_i;
  std::array<uint32_t, 20> snapshot;
  uint32_t sps_len;
  std::array<uint8_t, 64> sps;
  uint32_t pps_len;
  std::array<uint8_t, 64> pps;
  uint32_t sps_pad;
  uint32_t pps_pad;
  uint32_t ctime;
  uint32_t mtime;
  uint32_t kcfno;
  uint32_t sync_cached;
  uint8_t index_written;
  uint8_t index_video;
  std::array<uint32_t, LISTS> area;
  std::array<uint32_t, LISTS> wpos;
  uint32_t moov_size;
  uint32_t ftyp_size;
  uint32_t inserted;
  Templates* tmpl;
  std::array<uint32_t*, LISTS> cache;
  // Set by the moov-size calculator: the audio description and sample-size box sizes.
  uint32_t audio_desc_size;
  uint32_t audio_stsz_size;
  uint32_t type;
  bool index_open;
  // The tables follow the payload to the card every `keep_every` video samples (about a
  // second); `kept_at` is the sample count of the last time. Neither is part of the image.
  uint32_t keep_every;
  uint32_t kept_at;
  // The images in the index hold the parameter sets (a recovery needs them for `avcC`).
  bool images_have_sps;
  // An MSMP4 movie of a 360-degree camera: its `moov` ends in the box that tells players so.
  // Cleared at open; not part of the image.
  bool panorama;
};

inline uint32_t to_be32(uint32_t v) { return __builtin_bswap32(v); }

// The count of a composition pair is always 1 (one pair per sample, never merged into runs), so
// until close the top byte of that word carries the sample's `sdtp` byte: 8 (no picture depends
// on it) for a picture no other picture references, else 0. The `ctts` writer writes the count
// as 1 and the `sdtp` writer takes the byte, so the index keeps its layout.
inline constexpr uint32_t SDTP_DISPOSABLE = 8;
inline constexpr uint32_t composition_count(bool disposable) {
  return 1u | (disposable ? SDTP_DISPOSABLE : 0u) << 24;
}

// The user-data room and the vendor box's version.
inline constexpr uint16_t UDTA_RESERVE = 256;
inline constexpr uint8_t VENDOR_MAJOR = 1, VENDOR_MINOR = 2;

using mw::mux::BoxOut;

// ---- shared between the core and the box writers ----
// The composition delay: the edit list's media time and the base of every composition offset.
uint32_t composition_delay(const fmt_media_context_t* ctx);
// The index back-end of the context.
using mw::mux::index_ctx;
using mw::mux::index_desc;
// Thumbnail space of the module.
uint32_t thumb_space();

// ---- front ends (box writers) ----
int32_t put_header(uint32_t type, fmt_media_context_t* ctx, bool at_close);
uint32_t ftyp_size(uint32_t type, const fmt_movie_info_t& m);
// The bytes an MSMP4 movie written with its header put in front at close has before its payload.
uint32_t ms_front_size(const fmt_movie_info_t& m, uint32_t cs);
// Finds the chunk and composition runs of an MSMP4 movie before its moov is sized (0 for others).
int32_t prepare_tables(ctx_fmt_isomux_t* inst, fmt_media_context_t* ctx);
uint32_t calc_moov_size(ctx_fmt_isomux_t* inst, fmt_media_context_t* ctx, bool mov);
int32_t put_moov(ctx_fmt_isomux_t* inst, fmt_media_context_t* ctx, bool mov, uint32_t expected);
Templates* templates(uint32_t type);
// A sample-table box of `n` entries of a list lying in the index (`x->area`, read through the
// context's index block): the muxer's own at close, and an edited movie's from the temporary
// index of its output.
enum class ListBox : uint8_t { STSZ, STCO, STSS, CTTS, SDTP };
uint32_t list_box_size(ListBox b, uint32_t n);
int32_t put_list_box(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, ListBox b,
                     uint32_t list, uint32_t n);

}  // namespace mw::iso
