// What the movie demuxers share: the cached file record, the index window block laid out the same
// for every container (audio, video sizes and offsets, the key-picture table, the presentation
// times, the misc tracks), and the feeding over those windows: forward and trick play, IDR-only
// play, backward and anchor play, the step back and the time search. A container supplies its
// window loads and how a picture's bytes reach the decoder's ring.
#pragma once
#include <array>
#include <cstdint>

#include "arch/le.h"
#include "fmt_priv.h"
#include "mw/fmt_io.h"
#include "mw/format.h"
#include "mw/isodemux.h"
#include "mw/stream.h"

namespace mw::demux {

inline constexpr uint32_t WIN = 8192;
// Frames the player may ask for at once; bounds every loop that walks frames.
constexpr uint32_t MAX_SAMPLES = 1u << 24;
// A sample is at most 64 MiB (the size field of the frame-type word).
constexpr uint32_t MAX_SAMPLE_SIZE = 0x3FFFFFF;

struct local_t;
struct Index;

// The container's own steps, and the names its messages carry ("ISODEMUX", "isodemux").
struct demux_ops_t {
  const char* tag;
  const char* name;
  // Bytes the ring must hold beyond a picture (and the parameter sets kept in the record).
  uint32_t room_pad;
  // Loads the window that holds vno (from the key picture before it); false on a damaged index.
  bool (*fw_load_v)(fmt_media_context_t* c, local_t* l, uint32_t vno);
  // Loads misc track t's window from its sample `off`.
  bool (*load_misc_at)(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t t,
                       uint32_t off);
  // Leaves the audio cursor inside its window (null without audio).
  bool (*keep_a)(fmt_media_context_t* c, local_t* l);
  // A picture's bytes from the source's position into the video ring.
  bool (*read_frame)(fmt_media_context_t* c, local_t* l, uint32_t vno, uint32_t size);
  // The parameter sets in front of an anchor picture (null when the pictures carry their own).
  bool (*put_sets)(fmt_media_context_t* c, const local_t* l);
  // Takes the index block and loads the first window around the current frame.
  bool (*init_mem)(fmt_media_context_t* c, local_t* l, bool backward);
};

struct misc_t {
  uint32_t fourcc, stts_count, delta, count, stco_count;
  uint32_t pos_stsz, pos_stco, last_off, last_size;
  uint32_t off, n, mno, window, step;
};

struct local_t {
  uint32_t slot;
  char16_t name[FMT_NAME_UNITS];
  uint32_t flen;
  uint8_t valid, prof_present, prof, vendor_found, not_multiple, ver_major, ver_minor, sdtp;
  uint32_t spc;
  uint32_t sps_len, pps_len;
  std::array<uint8_t, 64> sps, pps;
  uint32_t ctime, mtime;
  uint32_t stsz_v, stco_v, ctts_v, idr_count;
  uint32_t pos_vstsz, pos_vstco, pos_vstss, pos_vctts, pos_vstsc;
  uint32_t pos_astsz, pos_astco, pos_astsc;
  uint32_t media_ts_v;
  misc_t misc[2];
  uint32_t nmisc;
  uint32_t first_vsize, first_voff, last_idr;
  int64_t comp_base;
  uint32_t audio_bpf, stsz_a, stco_a;
  uint32_t inf_pos, inf_size, udta_size, thumb_w, thumb_h;
  // Chunks of several samples: the video layout (with run-length composition entries), the audio
  // stsc entry count and whether audio chunks hold several frames.
  uint8_t msmp4, vchunked, achunked;
  uint32_t stsc_a;
  // play state
  uint32_t wa, widr;  // window entries: audio, IDR table
  // Where the composition runs and the audio stsc runs were last entered: the first sample of a
  // run and the run's number (slot 0 stays at the start of the table).
  struct RunMark {
    uint32_t sample, run;
  } ctts_mark[3], stsc_mark[2];
  uint32_t ctts_next, stsc_next;
  uint32_t off_v, nv, off_a, na, idr_no, level_run, trick;
  uint8_t idr_loaded;
  // What differs between the container formats that play through the shared feeding.
  const demux_ops_t* ops;
};

inline fmt_movie_info_t& M(fmt_media_context_t* c) { return c->movie; }

inline uint32_t be(uint32_t v) { return bswap32(v); }

// The file name narrowed to 8 bits for messages.
struct Narrow {
  char s[FMT_NAME_UNITS + 1];
  explicit Narrow(const char16_t* w) {
    size_t i = 0;
    for (; i < FMT_NAME_UNITS && w[i]; ++i) s[i] = static_cast<char>(w[i]);
    s[i] = 0;
  }
};

inline int32_t io_fail(fmt_media_context_t* c) {
  c->head.io_error = 1;
  return -1;
}

// ---- the index block ----
// Audio sizes and offsets (A each), video sizes and offsets (8192 each), the IDR table, the
// presentation times (8192 pairs of words, high first) and each misc track's sizes and offsets.
struct Index {
  uint32_t *asz, *aoff, *vsz, *voff, *idr, *pts, *msz[2], *moff[2];
};
inline Index index_of(fmt_media_context_t* c, const local_t* l) {
  Index x{};
  auto* p = static_cast<uint32_t*>(M(c).index_block);
  if (!p) return x;
  x.asz = p;
  x.aoff = p + l->wa;
  x.vsz = x.aoff + l->wa;
  x.voff = x.vsz + WIN;
  x.idr = x.voff + WIN;
  x.pts = x.idr + l->widr;
  uint32_t* q = x.pts + 2 * WIN;
  for (uint32_t t = 0; t < l->nmisc; ++t) {
    x.msz[t] = q;
    x.moff[t] = q + l->misc[t].window;
    q += 2 * l->misc[t].window;
  }
  return x;
}

// ---- reading ----
struct Src {
  const STREAM_DESC* s;
  STREAM_CONTEXT* c;
  bool ok = true;
  uint32_t u32() {
    uint32_t v = 0;
    if (ok && get_be32(s, c, &v) < 0) ok = false;
    return ok ? v : 0;
  }
  uint16_t u16() {
    uint16_t v = 0;
    if (ok && get_be16(s, c, &v) < 0) ok = false;
    return ok ? v : 0;
  }
  uint8_t u8() {
    uint8_t v = 0;
    if (ok && get_byte(s, c, &v) < 0) ok = false;
    return ok ? v : 0;
  }
  bool bytes(void* p, uint32_t n) {
    if (ok && n && s->read(c, static_cast<int32_t>(n), p) != static_cast<int32_t>(n)) ok = false;
    return ok;
  }
  int64_t tell() { return s->tell ? s->tell(c) : -1; }
  bool seek(int64_t pos) {
    if (ok && s->seek(c, pos, 0) < 0) ok = false;
    return ok;
  }
  bool skip(int64_t n) {
    const int64_t at = tell();
    return at >= 0 && seek(at + n);
  }
};

inline Src src(fmt_media_context_t* c) { return Src{M(c).stream1, M(c).stream1_ctx}; }

// Reads n 32-bit words at pos through the index stream into the window, as they lie.
inline bool load_words(fmt_media_context_t* c, uint64_t pos, uint32_t* out, uint32_t n) {
  if (!n) return true;
  return fmt_demux_seek_read(M(c).stream2, M(c).stream2_ctx, pos, n * 4, out) ==
         static_cast<int32_t>(n * 4);
}

// ---- the shared feeding ----

uint32_t frames_of(fmt_media_context_t* c);
// S(k): the 1-based frame number of key picture k; 0 for k = 0, the frame count + 1 past the table.
uint32_t S(fmt_media_context_t* c, const local_t* l, const Index& x, uint32_t k);
uint32_t period(fmt_media_context_t* c);
void match_k_v(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t vno);
// Tags the window's size words with each picture's type and level.
void tag_window(fmt_media_context_t* c, local_t* l, const Index& x);
bool check_entries(const uint32_t* sz, const uint32_t* off, uint32_t n, uint64_t fsize,
                   uint32_t fixed);
uint64_t vpts(const Index& x, const local_t* l, uint32_t vno);
inline void put_vpts(const Index& x, uint32_t i, uint64_t t) {
  x.pts[2 * i] = be(static_cast<uint32_t>(t >> 32));
  x.pts[2 * i + 1] = be(static_cast<uint32_t>(t));
}
bool in_v(const local_t* l, uint32_t vno);
bool in_a(const local_t* l, uint32_t ano);
bool bw_load_v(fmt_media_context_t* c, local_t* l, uint32_t vno);
void release_mem(fmt_media_context_t* c, const demux_ops_t* ops);
const iavobj_t* vobj(fmt_media_context_t* c);
bool has_room(fmt_media_context_t* c, const local_t* l, uint32_t size);
bool seek_to(fmt_media_context_t* c, uint64_t pos, const char* who);
bool video_ended(const fmt_movie_info_t& m);

struct Play {
  uint32_t s;    // step
  bool audio;    // audio and video
  bool special;  // an s = N run on a 1920-wide or MSMP4 movie
};
bool wide_or_msmp4(fmt_media_context_t* c, const local_t* l);
int32_t forward(fmt_media_context_t* c, local_t* l, uint32_t want, const Play& p);
int32_t forward_idr(fmt_media_context_t* c, local_t* l, uint32_t want, uint32_t s);
// The step back to the previous anchor of class cls (1 IDR, 2 I or IDR).
bool point_to_prev(fmt_media_context_t* c, local_t* l, uint32_t cls);
int32_t backward_anchor(fmt_media_context_t* c, local_t* l, uint32_t want, bool idr_only,
                        uint32_t gap);
int32_t backward(fmt_media_context_t* c, local_t* l, uint32_t want, uint32_t s);
// The audio frame at time t.
uint32_t audio_index_at(const fmt_movie_info_t& m, uint64_t t);
int32_t time_search(fmt_media_context_t* c, local_t* l, uint64_t t, bool backward_load);
// Trick play by direction << 16 | speed; 0 fed, or -1.
int32_t trick(fmt_media_context_t* c, local_t* l, uint32_t op, uint32_t want);

// ---- what the modules' operations share ----

bool same_name(const char16_t* a, const char16_t* b);
// The playing state of a file just opened.
void reset_play(fmt_media_context_t* c, local_t* l);
// Opens the file's source stream and resets the playing state; -1 (I/O error set) when it cannot.
int32_t open_source(fmt_media_context_t* c, local_t* l);
// The index block of `bytes` and the index stream on the file; false (with the message) on failure.
bool take_index_block(fmt_media_context_t* c, const local_t* l, uint64_t bytes);
// The key-picture table from pos into the window block; false when it does not rise strictly
// inside the movie.
bool load_key_table(fmt_media_context_t* c, local_t* l, const Index& x, uint64_t pos);
// The step back to the anchor the player's speed a calls for; the trick counter cleared.
int32_t step_back(fmt_media_context_t* c, local_t* l, uint32_t a);
// Time search, taking the index block first when it is not held.
int32_t search(fmt_media_context_t* c, local_t* l, uint64_t t, bool backward);
// One picture for a thumbnail: the first (t = 0) or the anchor of class cls at time t.
int32_t thumb_at(fmt_media_context_t* c, local_t* l, uint64_t t, uint32_t cls, const char* who,
                 const char* fail);
int32_t close_file(fmt_handle_t* h, const demux_ops_t* ops);
// A process call: the parse when the file's information is not held, then `run`.
int32_t process(fmt_handle_t* h, const demux_ops_t* ops, int32_t (*parse)(fmt_handle_t*),
                int32_t (*run)(fmt_handle_t*, uint32_t, uint32_t, uint32_t), uint32_t op,
                uint32_t a, uint32_t b);

}  // namespace mw::demux
