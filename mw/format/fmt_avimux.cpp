// The AVI muxer: two instances; media chunks written from byte 0 straight from the encoder's rings,
// their index entries gathered in the movie context's index buffer and spilled into the temporary
// index with the recovery copies; at close the RIFF header, the INFO list, the JUNK chunk with the
// thumbnail space and the vendor record, and the OpenDML standard indexes go in front of the
// chunks by inserting whole clusters, so that no media byte moves.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "drv_time.h"
#include "ff.h"
#include "mux_priv.h"
#include "mw/avimux.h"
#include "mw/fmt_io.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "system.h"

using namespace mw::mux;
using mw::format::PoolBlock;

namespace {

constexpr uint32_t MAX_INSTANCES = 2;
constexpr uint64_t FOUR_GIB = 1ull << 32;
constexpr uint32_t COPY_CHECK_AT = FMT_AVI_INSTANCE_COPY_SIZE - 4;
constexpr uint32_t MOVIE_COPY_AREA = FMT_AVI_INSTANCE_COPY_AT;
constexpr uint32_t NOT_KEY = 0x80000000u;
constexpr uint32_t INFO_SIZE = 306;
// The header in front of the chunks without the INFO list and extension streams: RIFF, hdrl with
// avih, the video and audio stream lists, odml, and the movi list header.
constexpr uint32_t HEAD_FIXED = 88, HEAD_VIDEO = 328, HEAD_AUDIO = 162, HEAD_MISC = 124,
                   HEAD_MOVI = 12;
constexpr uint32_t STD_INDEX_HEAD = 32;
constexpr uint32_t VENDOR_FIXED = 48;
// RIFF, its size, AVIX, LIST, its size, movi.
constexpr uint32_t AVIX_HEAD = 24;

enum Area : uint32_t { A_AUD = FMT_AVI_AUDIO, A_VID, A_KEY, A_PTS, A_X0, A_X1, AREAS };

struct ctx_fmt_avimux_t {
  uint8_t slot;
  uint8_t in_use;
  uint8_t index_spilled;
  uint8_t snapshot_written;
  uint32_t kcfno;
  uint32_t key_cached;
  std::array<uint32_t, 2> misc_id;
  uint32_t junk_size;
  std::array<uint32_t, AREAS> area;
  std::array<uint32_t, AREAS> wpos;
  uint32_t vendor_size;
  uint32_t movi_start;
  // The second RIFF ("AVIX"): where its movi data starts (0 while there is one RIFF), the first
  // RIFF's size, the first movi list's data length, and the frames written when it began.
  uint32_t avix_start;
  uint32_t riff1_size;
  uint32_t movi1_len;
  uint32_t avix_acfno;
  uint32_t avix_vcfno;
  std::array<uint32_t, 4> ix_pos;
  uint32_t max_video;
  uint32_t max_audio;
  std::array<uint32_t, 2> max_misc;
  uint32_t info_size;
  uint32_t last_end;
  uint64_t vdelta;
  uint64_t adelta;
  std::array<uint64_t, 2> xdelta;
  // The end of each area: a spill that would cross it (a file longer than open allowed for) fails
  // rather than overwriting the next area.
  std::array<uint32_t, AREAS> area_end;
  bool index_open;
};

template <class IO>
void walk(IO& io, ctx_fmt_avimux_t& x) {
  io.v(x.slot);
  io.v(x.in_use);
  io.v(x.index_spilled);
  io.v(x.snapshot_written);
  io.v(x.kcfno);
  io.v(x.key_cached);
  for (uint32_t& w : x.misc_id) io.v(w);
  io.v(x.junk_size);
  for (uint32_t& w : x.area) io.v(w);
  for (uint32_t& w : x.wpos) io.v(w);
  io.v(x.vendor_size);
  io.v(x.movi_start);
  io.v(x.avix_start);
  io.v(x.riff1_size);
  io.v(x.movi1_len);
  io.v(x.avix_acfno);
  io.v(x.avix_vcfno);
  for (uint32_t& w : x.ix_pos) io.v(w);
  io.v(x.max_video);
  io.v(x.max_audio);
  for (uint32_t& w : x.max_misc) io.v(w);
  io.v(x.info_size);
  io.v(x.last_end);
  io.v(x.vdelta);
}

struct Module {
  bool inited;
  ID mtx;
  std::array<ctx_fmt_avimux_t, MAX_INSTANCES> inst;
  // Settings the recorder never changes: the vendor record carries the key and PTS tables, no
  // title or software text; the first RIFF is never closed early and nothing is cut from the tail
  // unless fmt_avimux_fixed_settings says otherwise.
  uint8_t vendor_tables;
  uint32_t thumb;
  uint32_t riff_limit_mb;
  uint16_t tail_cut_ms;
} st;
FW_BSS(st);

constexpr uint32_t fourcc(const char* t) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t FCC_00DC = fourcc("00dc"), FCC_01WB = fourcc("01wb"), FCC_MJPG = fourcc("MJPG");

uint64_t fixed24(double v) { return static_cast<uint64_t>(v * 16777216.0); }

struct Rates {
  uint32_t vd, vf, af, kf, nf, secs;
  std::array<uint32_t, 2> xf;
};

// Frames per second of each stream and the longest file in seconds, for the index areas.
Rates rates_of(const fmt_movie_info_t& m, bool tables) {
  Rates r{};
  const double ratio = m.rate_factor > 0 ? m.rate_factor : 1.0;
  r.vd = static_cast<uint32_t>(m.frame_tick * (1.0 / ratio));
  if (m.video_type && r.vd) r.vf = (m.time_scale + r.vd / 2) / r.vd;
  if (m.audio_type && m.audio_samples_per_frame)
    r.af = (m.sample_rate + m.audio_samples_per_frame / 2u) / m.audio_samples_per_frame;
  r.nf = m.field_mode > 1 ? 2 : 1;
  const uint32_t per =
      static_cast<uint16_t>(uint32_t{m.n} << (tables ? r.nf - 1 : 0)) * m.idr_interval;
  r.kf = (m.idr_interval == 0 || per == 0 || per > r.vf) ? 1 : r.vf / per + 1;
  for (uint32_t t = 0; t < std::min<uint32_t>(m.extra_count, 2); ++t)
    r.xf[t] = m.extra[t].period ? (m.time_scale + m.extra[t].period - 1) / m.extra[t].period : 0;
  if (m.time_scale) r.secs = static_cast<uint32_t>(uint64_t{m.frame_limit} * r.vd / m.time_scale);
  return r;
}

// ---- the audio the header can describe ----

struct AudioDesc {
  uint32_t handler, scale, sample_size, avg, block_align, bits;
  bool ok;
};

AudioDesc audio_desc(const fmt_movie_info_t& m) {
  const uint32_t spf = m.audio_samples_per_frame, ch = m.channels, rate = m.sample_rate;
  switch (m.audio_type) {
    case 0xFF:
      return {fourcc("mp4a"), spf, 0, 16000, 1024, 0, fmt_aac_audio_specific_config(rate, ch) != 0};
    case 0x11: {
      const uint32_t ba = ch * 4 + (ch * (spf - 1) * 4) / 8;
      return {fourcc("ms\0\x11"), spf, 0, spf ? rate * ba / spf : 0, ba, 4, spf > 1 && ch > 0};
    }
    case 1: {
      const uint32_t ba = ch * m.bits_per_sample / 8;
      return {fourcc("\0\0\0\1"), 1, ba, ba * rate, ba, m.bits_per_sample, ba > 0};
    }
    case 0x2000: return {fourcc("mp4a"), spf, 0, ch == 6 ? 48000u : 24000u, 1536, 0, true};
    case 0x55: return {0, spf, 0, 0, 0, 0, true};
    default: return {0, spf, 0, 0, 0, 0, false};
  }
}

// ---- the index buffer ----

struct Buffer {
  uint32_t* base;
  uint32_t n;
  uint32_t* video() const { return base; }                         // {offset, size} x N
  uint32_t* audio() const { return base + 2 * n; }                 // {offset, size} x N
  uint32_t* keys() const { return base + 4 * n; }                  // big-endian x N
  uint32_t* pts() const { return base + 5 * n; }                   // big-endian x N
  uint32_t* misc(uint32_t j) const { return base + (6 + j) * n; }  // {offset, size} x N / 2
};

Buffer buffer_of(const fmt_media_context_t* ctx) {
  return {static_cast<uint32_t*>(ctx->movie.index_block), fmt_index_block_entries()};
}

// ---- the recovery copies ----

int32_t write_instance_copy(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x) {
  std::array<uint8_t, FMT_AVI_INSTANCE_COPY_SIZE> b{};
  Writer w{b.data()};
  walk(w, *x);
  seal_copy(b.data(), COPY_CHECK_AT);
  return index_write(ctx, FMT_AVI_INSTANCE_COPY_AT, static_cast<uint32_t>(b.size()), b.data());
}

int32_t write_movie_copy(fmt_media_context_t* ctx) {
  std::vector<uint8_t> b(MOVIE_COPY_AREA, 0);
  if (fmt_movie_copy_write(
          ctx, std::span<uint8_t, FMT_MOVIE_COPY_SIZE>(b.data(), FMT_MOVIE_COPY_SIZE)) < 0)
    return -1;
  return index_write(ctx, FMT_AVI_MOVIE_COPY_AT, static_cast<uint32_t>(b.size()), b.data());
}

// ---- spills ----

int32_t spill_area(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, Area a, const uint32_t* from,
                   uint32_t bytes) {
  if (bytes == 0) return 0;
  if (x->wpos[a] + uint64_t{bytes} > x->area_end[a]) {
    printk("AVIMUX: index area %u full", static_cast<unsigned>(a));
    return -1;
  }
  const int32_t rc = index_write(ctx, x->wpos[a], bytes, from);
  if (rc == 0) x->wpos[a] += bytes;
  return rc;
}

int32_t spill_misc(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b, uint32_t j) {
  fmt_extra_track_t& t = ctx->movie.extra[j];
  const int32_t rc = spill_area(ctx, x, Area(A_X0 + j), b.misc(j), 8 * t.index_blocks);
  if (rc == 0) t.index_blocks = 0;
  return rc;
}

int32_t spill_video(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b) {
  fmt_movie_info_t& m = ctx->movie;
  int32_t rc = spill_area(ctx, x, A_VID, b.video(), 8 * m.video_block_frames);
  if (rc == 0 && st.vendor_tables) {
    rc = spill_area(ctx, x, A_PTS, b.pts(), 4 * m.video_block_frames);
    if (rc == 0) rc = spill_area(ctx, x, A_KEY, b.keys(), 4 * x->key_cached);
  }
  if (rc < 0) return rc;
  m.video_block_frames = 0;
  x->key_cached = 0;
  for (uint32_t j = 0; rc == 0 && j < m.extra_count; ++j) rc = spill_misc(ctx, x, b, j);
  if (rc < 0) return rc;
  x->index_spilled = 1;
  if (m.audio_type == 0 || x->wpos[A_AUD] > x->area[A_AUD]) {
    x->snapshot_written = 1;
    rc = write_movie_copy(ctx);
    if (rc == 0) rc = write_instance_copy(ctx, x);
    if (rc == 0 && index_desc(ctx)->sync) index_desc(ctx)->sync(index_ctx(ctx));
  }
  return rc;
}

// ---- the header's size bound ----

uint32_t head_size(const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x) {
  return HEAD_FIXED + (m.video_type ? HEAD_VIDEO : 0) + (m.audio_type ? HEAD_AUDIO : 0) +
         HEAD_MISC * m.extra_count + x->info_size + HEAD_MOVI;
}

// Everything that goes in front of the chunks when the file holds `v` more pictures and a margin
// of audio and extension entries, with the largest cluster rounding.
uint64_t header_bound(const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x, uint32_t v) {
  const uint64_t pics = uint64_t{m.video_frames} + v;
  uint64_t b = head_size(m, x) + uint64_t{m.thumb_size} + 9 + VENDOR_FIXED +
               4 * (uint64_t{x->kcfno} + v + pics);
  b += 4 * STD_INDEX_HEAD + 8 * (pics + m.audio_frames + 1024);
  for (uint32_t t = 0; t < m.extra_count; ++t) b += 8 * (uint64_t{m.extra[t].frames} + 1024);
  return b + 65536;
}

// ---- chunks ----

struct Ring {
  uint8_t* base;
  uint8_t* limit;
};

Ring ring_of(uint32_t base, uint32_t limit) {
  return {static_cast<uint8_t*>(dram_ptr(base)), static_cast<uint8_t*>(dram_ptr(limit))};
}

const uint8_t* in_ring(const Ring& r, uint32_t addr) {
  auto* p = static_cast<uint8_t*>(dram_ptr(addr));
  return p && r.base && p >= r.base && p < r.limit ? p : nullptr;
}

int32_t put_chunk_head(fmt_media_context_t* ctx, uint32_t id, uint32_t size) {
  uint8_t h[8];
  put_le32(h, id);
  put_le32(h + 4, size);
  const int32_t w = ctx->movie.stream1->write(ctx->movie.stream1_ctx, 8, h);
  return w == 8 ? 0 : (w < 0 ? w : -1);
}

// The bytes of one part from its ring and its zeros.
int32_t put_part(fmt_media_context_t* ctx, const Ring& r, const uint8_t* p, uint32_t size,
                 uint32_t pad) {
  const fmt_movie_info_t& m = ctx->movie;
  if (fmt_write_stream(m.stream1, m.stream1_ctx, size, p, r.base, r.limit) < 0) return -1;
  return pad && put_zeros(m.stream1, m.stream1_ctx, static_cast<int32_t>(pad)) < 0 ? -1 : 0;
}

constexpr uint32_t pad4(uint32_t n) { return (4 - n % 4) % 4; }
// RIFF keeps every chunk on a word boundary: a chunk of odd size gets one pad byte outside its
// size, so that a reader walking the chunks in order keeps its place.
constexpr uint32_t riff_pad(uint32_t n) { return n & 1; }

int32_t chunk_fail(fmt_media_context_t* ctx) {
  return fail_io(ctx, "fmt_avimux_process(): Detect write error.", -1);
}

// The file must stay below 4 GiB with its header in front: a chunk that would reach it fails the
// file rather than wrapping a 32-bit size or offset.
bool would_reach_limit(const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x, uint64_t pos,
                       uint64_t bytes) {
  return pos + bytes + header_bound(m, x, 1) >= FOUR_GIB;
}

// The first RIFF ends here and a second one of form "AVIX" begins, its movi list open to the end.
int32_t begin_avix(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, uint64_t pos) {
  const fmt_movie_info_t& m = ctx->movie;
  if (pos + AVIX_HEAD >= FOUR_GIB) return -1;
  uint8_t h[AVIX_HEAD] = {};
  put_le32(h, fourcc("RIFF"));
  put_le32(h + 8, fourcc("AVIX"));
  put_le32(h + 12, fourcc("LIST"));
  put_le32(h + 20, fourcc("movi"));
  if (m.stream1->write(m.stream1_ctx, AVIX_HEAD, h) != static_cast<int32_t>(AVIX_HEAD)) return -1;
  x->avix_start = static_cast<uint32_t>(pos + AVIX_HEAD);
  x->riff1_size = static_cast<uint32_t>(pos - 8);
  x->movi1_len = static_cast<uint32_t>(pos - x->movi_start);
  x->avix_acfno = m.audio_frames;
  x->avix_vcfno = m.video_frames;
  return 0;
}

// The split a picture of `chunk` bytes to be written at `pos` starts: only at a key picture other
// than the file's first, so that every file begins with one; 0 when it starts none.
int32_t split_due(const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x, bool key, uint32_t chunk,
                  uint64_t pos) {
  if (!key || m.video_frames == 0) return 0;
  // A frame limit of 0 is a split asked for: it is taken at this key frame.
  if (m.frame_limit <= m.video_frames) return FMT_MUX_FRAME_SPLIT;
  const uint32_t limit_kb = m.size_limit & ~0x80000000u;
  // A GOP of pictures like this one must still fit below 4 GiB with the header in front.
  const uint64_t gop = uint64_t{m.n ? m.n : 1u} * (uint64_t{chunk} + 64) * 4;
  if ((limit_kb && pos / 1024 >= limit_kb) || pos + gop + header_bound(m, x, m.n) >= FOUR_GIB)
    return FMT_MUX_SIZE_SPLIT;
  return 0;
}

// The split the next picture, known by its first descriptor, would start `ahead` bytes past where
// the file ends now.
int32_t next_picture_split(fmt_media_context_t* ctx, const ctx_fmt_avimux_t* x,
                           const bits_info_t& first, uint32_t ahead) {
  const fmt_movie_info_t& m = ctx->movie;
  const uint32_t type = bits_frame_type(first), size1 = bits_pic_size(first);
  uint32_t chunk = size1 + pad4(size1);
  if (bits_flags(first) & FMT_PIC_FIELD_PAIR) {
    bits_info_t* d2 = nullptr;
    const int32_t rc = peek_video(ctx, 2, &d2);
    if (rc == 2) return FMT_MUX_NOT_READY;
    if (rc != 0 || !d2) return 0;
    chunk += bits_pic_size(*d2) + pad4(bits_pic_size(*d2));
  }
  const int64_t tell = m.stream1->tell(m.stream1_ctx);
  return tell < 0
             ? 0
             : split_due(m, x, type == 1 || type == 5, chunk, static_cast<uint64_t>(tell) + ahead);
}

int32_t video_chunk(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b,
                    uint32_t& taken) {
  fmt_movie_info_t& m = ctx->movie;
  bits_info_t* d = nullptr;
  int32_t rc = peek_video(ctx, 1, &d);
  if (rc & 0x80) {
    printk("AVIMUX peek fail.");
    return -1;
  }
  if (rc == 2) return FMT_MUX_NOT_READY;
  if (rc == 0x41) {
    printk(" Avimux met EOS %d %x %d stream_id=%d", m.video_frames, d ? d->size_flags : 0,
           m.video_read_pos, ctx->head.stream_index);
    video_consumed(ctx);
    m.video_last_pts = m.video_last_pts_copy = FMT_NO_TIME;
    return 0;
  }
  if (rc != 0 || !d) return -1;
  const bits_info_t first = *d;
  bits_info_t second{};
  const uint32_t type = bits_frame_type(first);
  const bool key = type == 1 || type == 5;
  const bool pair = (bits_flags(first) & FMT_PIC_FIELD_PAIR) != 0;
  if (pair) {
    bits_info_t* d2 = nullptr;
    rc = peek_video(ctx, 2, &d2);
    if (rc == 2) return FMT_MUX_NOT_READY;
    if (rc != 0 || !d2) return -1;
    second = *d2;
  }
  const uint32_t size1 = bits_pic_size(first), size2 = pair ? bits_pic_size(second) : 0;
  if (st.vendor_tables) {
    if (m.first_pts == 0) m.first_pts = first.aux;
    if (fmt_calc_frame_time(ctx, first.aux) < 0) return -1;
  }
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const int64_t tell = s->tell(c);
  if (tell < 0) return chunk_fail(ctx);
  auto pos = static_cast<uint64_t>(tell);
  const uint32_t chunk = size1 + pad4(size1) + size2 + pad4(size2);
  if (const int32_t split = split_due(m, x, key, chunk, pos); split != 0) return split;
  if (key && m.video_frames != 0) {
    if (x->avix_start == 0 && ((pos - x->movi_start) >> 20) >= st.riff_limit_mb) {
      if (begin_avix(ctx, x, pos) < 0) return chunk_fail(ctx);
      pos += AVIX_HEAD;
    }
  }
  if (would_reach_limit(m, x, pos, uint64_t{chunk} + 8)) {
    printk("AVIMUX: the file would reach 4 GiB");
    return chunk_fail(ctx);
  }
  const uint32_t slot = m.video_block_frames;
  if (st.vendor_tables) {
    const uint64_t vdts = m.video_last_pts == FMT_NO_TIME ? 0 : m.video_last_pts;
    const uint32_t mm = m.m ? m.m : 1;
    const uint32_t D =
        m.hierarchy == 0 ? static_cast<uint32_t>(x->vdelta >> 24) + ((x->vdelta & 0xFFFFFF) ? 1 : 0)
                         : static_cast<uint32_t>(((mm / 2) * x->vdelta) >> 24);
    uint32_t off = D + static_cast<uint32_t>(m.frame_time - vdts);
    if (m.video_frames < mm && static_cast<int32_t>(static_cast<uint32_t>(m.frame_time)) < 0)
      off = D - static_cast<uint32_t>(vdts);
    b.pts()[slot] = bswap32(off);
  }
  const Ring r = ring_of(m.video_ring_base, m.video_ring_limit);
  const uint8_t* p1 = in_ring(r, first.start_addr);
  const uint8_t* p2 = pair ? in_ring(r, second.start_addr) : nullptr;
  if (!p1 || (pair && !p2)) return -1;
  b.video()[2 * slot] = static_cast<uint32_t>(pos - x->movi_start + 12);
  if (put_chunk_head(ctx, FCC_00DC, chunk) < 0 || put_part(ctx, r, p1, size1, pad4(size1)) < 0)
    return chunk_fail(ctx);
  video_consumed(ctx);
  m.prev_desc = m.last_desc;
  m.last_desc = first;
  ++taken;
  if (pair) {
    if (put_part(ctx, r, p2, size2, pad4(size2)) < 0) return chunk_fail(ctx);
    video_consumed(ctx);
    m.last_desc = second;
    ++taken;
  }
  b.video()[2 * slot + 1] = chunk | (key ? 0 : NOT_KEY);
  if (key && st.vendor_tables) {
    b.keys()[x->key_cached++] = bswap32(m.video_frames + 1);
    ++x->kcfno;
  }
  ++m.video_block_frames;
  ++m.video_frames;
  ++m.video_frame_counter;
  x->max_video = std::max(x->max_video, chunk);
  m.video_last_pts = m.video_start + ((uint64_t{m.video_frames} * x->vdelta) >> 24);
  m.video_last_pts_copy = m.video_last_pts;
  return 0;
}

int32_t audio_chunk(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b) {
  fmt_movie_info_t& m = ctx->movie;
  bits_info_t* d = nullptr;
  const int32_t rc = peek_audio(ctx, 1, &d);
  // Without video the audio is the movie and ends only at its own end.
  const int32_t next = follow_peek(
      m, rc, d, m.audio_last_pts, "AVIMUX peek fail.", [&] { audio_consumed(ctx); },
      m.video_type != 0);
  if (next <= 0) {
    m.audio_last_pts_copy = m.audio_last_pts;
    return next;
  }
  // The chunk's size is the frame's, as its index entry says: a reader taking the chunk gets the
  // frame and nothing more.
  const uint32_t size = bits_pic_size(*d), pad = riff_pad(size);
  // The next picture is judged where it would go, behind this frame's chunk.
  const int32_t due = audio_split_due(
      ctx, [&](const bits_info_t& v) { return next_picture_split(ctx, x, v, 8 + size + pad); });
  if (due != 0) return due;
  const int64_t tell = m.stream1->tell(m.stream1_ctx);
  if (tell < 0) return chunk_fail(ctx);
  const auto pos = static_cast<uint64_t>(tell);
  if (would_reach_limit(m, x, pos, uint64_t{size} + pad + 8)) {
    printk("AVIMUX: the file would reach 4 GiB");
    return chunk_fail(ctx);
  }
  const Ring r = ring_of(m.audio_ring_base, m.audio_ring_limit);
  const uint8_t* p = in_ring(r, d->start_addr);
  if (!p) return -1;
  const uint32_t slot = m.audio_consumed;
  if (put_chunk_head(ctx, FCC_01WB, size) < 0 || put_part(ctx, r, p, size, pad) < 0)
    return chunk_fail(ctx);
  audio_consumed(ctx);
  b.audio()[2 * slot] = static_cast<uint32_t>(pos - x->movi_start + 12);
  b.audio()[2 * slot + 1] = size;
  ++m.audio_consumed;
  ++m.audio_frames;
  x->max_audio = std::max(x->max_audio, size);
  m.audio_last_pts = m.audio_start + ((uint64_t{m.audio_frames} * x->adelta) >> 24);
  m.audio_last_pts_copy = m.audio_last_pts;
  return 0;
}

int32_t misc_chunk(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b, uint32_t j) {
  fmt_movie_info_t& m = ctx->movie;
  fmt_extra_track_t& t = m.extra[j];
  bits_info_t* d = nullptr;
  const int32_t rc = peek_track(ctx, j, 1, &d);
  const int32_t next =
      follow_peek(m, rc, d, t.last_pts, "AVIMUX peek fail.", [&] { track_consumed(ctx, j); });
  if (next <= 0) return next;
  const uint32_t size = bits_pic_size(*d);
  const int64_t tell = m.stream1->tell(m.stream1_ctx);
  if (tell < 0) return chunk_fail(ctx);
  const auto pos = static_cast<uint64_t>(tell);
  if (would_reach_limit(m, x, pos, uint64_t{size} + 9)) {
    printk("AVIMUX: the file would reach 4 GiB");
    return chunk_fail(ctx);
  }
  const Ring r = ring_of(t.ring_base, t.ring_limit);
  const uint8_t* p = in_ring(r, d->start_addr);
  if (!p) return -1;
  if (put_chunk_head(ctx, x->misc_id[j], size) < 0 || put_part(ctx, r, p, size, riff_pad(size)) < 0)
    return chunk_fail(ctx);
  track_consumed(ctx, j);
  uint32_t* e = b.misc(j) + 2 * t.index_blocks;
  e[0] = static_cast<uint32_t>(pos - x->movi_start + 12);
  e[1] = size;
  ++t.index_blocks;
  ++t.frames;
  x->max_misc[j] = std::max(x->max_misc[j], size);
  t.last_pts = t.start + ((uint64_t{t.frames} * x->xdelta[j]) >> 24);
  return 0;
}

// ---- the header writers, one per chunk ----

uint32_t stream_count(const fmt_movie_info_t& m) {
  return (m.video_type ? 1 : 0) + (m.audio_type ? 1 : 0) + m.extra_count;
}

bool done(BoxOut& o, const char* msg) {
  if (o.rc() == 0) return true;
  printk("%s", msg);
  return false;
}

bool write_avih(BoxOut& o, const fmt_movie_info_t& m, uint32_t frames) {
  o.fourcc("avih");
  o.le32(56);
  o.le32(m.video_type && m.time_scale
             ? static_cast<uint32_t>((1000000ull * m.frame_tick + m.time_scale / 2) / m.time_scale)
             : 0);
  o.le32(0);
  o.le32(0);
  o.le32(0x110);
  o.le32(frames);
  o.le32(0);
  o.le32(stream_count(m));
  o.le32(0);
  o.le32(m.display_width);
  o.le32(m.display_height);
  o.zeros(16);
  return done(o, "fmt_avimux_write_avih(): Detect write error");
}

// The super index of a stream: one entry naming its standard index.
bool write_indx(BoxOut& o, uint32_t id, uint64_t at, uint32_t entries) {
  o.fourcc("indx");
  o.le32(40);
  o.le16(4);
  o.u8(0);
  o.u8(0);
  o.le32(1);
  o.le32(id);
  o.zeros(12);
  o.le64(at);
  o.le32(STD_INDEX_HEAD + 8 * entries);
  o.le32(entries);
  return done(o, "fmt_avimux_write_indx(): Detect write error.");
}

void strh(BoxOut& o, const char* kind, uint32_t handler, uint32_t scale, uint32_t rate,
          uint32_t length, uint32_t bufsize, uint32_t quality, uint32_t sample_size) {
  o.fourcc("strh");
  o.le32(56);
  o.fourcc(kind);
  o.le32(handler);
  o.le32(0);
  o.le32(0);
  o.le32(0);
  o.le32(scale);
  o.le32(rate);
  o.le32(0);
  o.le32(length);
  o.le32(bufsize);
  o.le32(quality);
  o.le32(sample_size);
}

bool write_video_strl(BoxOut& o, const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x) {
  const uint32_t w = m.display_width, h = m.display_height, nf = m.field_mode > 1 ? 2 : 1;
  o.fourcc("LIST");
  o.le32(272);
  o.fourcc("strl");
  strh(o, "vids", m.video_type, m.frame_tick, m.time_scale, m.video_frames, x->max_video, 10000, 0);
  o.le16(0);
  o.le16(0);
  o.le16(m.width & 0xFFFF);
  o.le16(m.height & 0xFFFF);
  o.fourcc("strf");
  o.le32(40);
  o.le32(40);
  o.le32(w);
  o.le32(h);
  o.le16(1);
  o.le16(24);
  o.le32(m.video_type);
  o.le32(6 * w * h);
  o.zeros(16);
  o.fourcc("vprp");
  o.le32(36 + 32 * nf);
  o.le32(0);
  o.le32(0);
  o.le32(m.frame_tick ? (m.time_scale + m.frame_tick - 1) / m.frame_tick : 0);
  o.le32(w);
  o.le32(h);
  o.le32(uint32_t{m.aspect_x} << 16 | m.aspect_y);
  o.le32(w);
  o.le32(h);
  o.le32(nf);
  for (uint32_t f = 0; f < nf; ++f) {
    o.le32(h >> (nf - 1));
    o.le32(w);
    o.le32(h >> (nf - 1));
    o.le32(w);
    o.zeros(16);
  }
  if (nf == 1) {
    o.fourcc("JUNK");
    o.le32(24);
    o.zeros(24);
  }
  return done(o, "fmt_avimux_write_video_strl(): Detect write error") &&
         write_indx(o, FCC_00DC, x->ix_pos[0], m.video_frames);
}

bool write_audio_strl(BoxOut& o, const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x) {
  const AudioDesc a = audio_desc(m);
  const uint32_t length =
      m.audio_type == 1 ? m.audio_frames * m.audio_samples_per_frame : m.audio_frames;
  o.fourcc("LIST");
  o.le32(154);
  o.fourcc("strl");
  strh(o, "auds", a.handler, a.scale, m.sample_rate, length, x->max_audio, 0, a.sample_size);
  o.le32(0);
  o.le32(0);
  o.fourcc("strf");
  o.le32(30);
  o.le16(m.audio_type);
  o.le16(m.channels);
  o.le32(m.sample_rate);
  o.le32(a.avg);
  o.le16(a.block_align);
  o.le16(a.bits);
  switch (m.audio_type) {
    case 0xFF:
      o.le16(2);
      o.be16(fmt_aac_audio_specific_config(m.sample_rate, m.channels));
      o.zeros(10);
      break;
    case 0x11:
      o.le16(2);
      o.le16(m.audio_samples_per_frame);
      o.zeros(10);
      break;
    case 0x55:
      o.le16(12);
      o.le16(1);
      o.le32(2);
      o.le16(0);
      o.le16(1);
      o.le16(1393);
      break;
    default: o.zeros(14); break;
  }
  return done(o, "fmt_avimux_write_audio_strl(): Detect write error") &&
         write_indx(o, FCC_01WB, x->ix_pos[1], m.audio_frames);
}

bool write_misc_strl(BoxOut& o, const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x, uint32_t j) {
  const fmt_extra_track_t& t = m.extra[j];
  o.fourcc("LIST");
  o.le32(116);
  o.fourcc("strl");
  strh(o, "dats", t.type, t.period, m.time_scale, t.frames, x->max_misc[j], 0, 0);
  o.le32(0);
  o.le32(0);
  return done(o, "fmt_avimux_write_misc_strl(): Detect write error") &&
         write_indx(o, x->misc_id[j], x->ix_pos[2 + j], t.frames);
}

bool write_odml(BoxOut& o, const fmt_movie_info_t& m) {
  o.fourcc("LIST");
  o.le32(40);
  o.fourcc("odml");
  o.fourcc("dmlh");
  o.le32(28);
  o.le32(m.video_frames);
  o.zeros(24);
  return done(o, "fmt_avimux_write_odml(): Detect write error");
}

bool write_info(BoxOut& o, const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x) {
  o.fourcc("LIST");
  o.le32(x->info_size - 8);
  o.fourcc("INFO");
  o.fourcc("ICRD");
  o.le32(12);
  o.bytes(m.date, 10);
  o.zeros(2);
  o.fourcc("ICRT");
  o.le32(10);
  o.bytes(m.time, 8);
  o.zeros(2);
  o.fourcc("ICMT");
  o.le32(248);
  o.zeros(248);
  return done(o, "fmt_avimux_write_info(): Detect write error");
}

// Copies `count` 32-bit words of an area, from the buffer when nothing was spilled, else from the
// index through the buffer; `each` sees every word as stored.
template <class F>
int32_t for_each_word(fmt_media_context_t* ctx, const ctx_fmt_avimux_t* x, const Buffer& b, Area a,
                      const uint32_t* held, uint32_t count, F each) {
  if (!x->index_spilled) {
    for (uint32_t i = 0; i < count; ++i) each(held[i]);
    return 0;
  }
  const uint32_t load = 12 * b.n;
  for (uint32_t done_words = 0; done_words < count;) {
    const uint32_t k = std::min(load, count - done_words);
    if (index_read(ctx, x->area[a] + 4 * done_words, 4 * k, b.base) < 0) return -1;
    for (uint32_t i = 0; i < k; ++i) each(b.base[i]);
    done_words += k;
  }
  return 0;
}

// The JUNK chunk: the thumbnail space, the vendor record with its key and PTS tables, zeros.
bool write_priv_data(BoxOut& o, fmt_media_context_t* ctx, const ctx_fmt_avimux_t* x,
                     const Buffer& b) {
  const fmt_movie_info_t& m = ctx->movie;
  o.fourcc("JUNK");
  o.le32(x->junk_size - 8);
  const uint64_t start = o.pos();
  if (m.thumb_size) {
    o.bytes("\xA9thm", 4);
    o.le32(m.thumb_size - 8);
    o.zeros(m.thumb_size - 8);
  }
  if (st.vendor_tables) {
    o.fourcc("QOVA");
    put_vendor_fields(o, m);
    o.be32(m.vendor);
    o.fourcc("kfrm");
    o.be32(x->kcfno);
    // Both tables are kept big-endian: they go out as they lie.
    auto raw = [&](uint32_t w) { o.bytes(&w, 4); };
    if (for_each_word(ctx, x, b, A_KEY, b.keys(), x->kcfno, raw) < 0) {
      printk("fmt_avimux_put_video_ix_a(): Detect index read error");
      return false;
    }
    o.fourcc("pts ");
    if (for_each_word(ctx, x, b, A_PTS, b.pts(), m.video_frames, raw) < 0) {
      printk("fmt_avimux_put_video_ix_a(): Detect index read error");
      return false;
    }
  }
  o.zeros(static_cast<uint32_t>(x->junk_size - 8 - (o.pos() - start)));
  return done(o, "fmt_avimux_priv_data(): Detect write error");
}

// A standard index: its header, then the entries with every offset moved by the indexes' size.
bool put_ix_a(BoxOut& o, fmt_media_context_t* ctx, const ctx_fmt_avimux_t* x, const Buffer& b,
              const char* name, uint32_t id, Area a, const uint32_t* held, uint32_t entries,
              const char* msg) {
  const uint32_t X = ctx->movie.std_index_size;
  o.fourcc(name);
  o.le32(24 + 8 * entries);
  o.le16(2);
  o.u8(0);
  o.u8(1);
  o.le32(entries);
  o.le32(id);
  o.le64(x->movi_start - 4);
  o.le32(0);
  uint32_t i = 0;
  const int32_t rc = for_each_word(ctx, x, b, a, held, 2 * entries,
                                   [&](uint32_t w) { o.le32(i++ % 2 == 0 ? w + X : w); });
  if (rc < 0) {
    printk("fmt_avimux_put_ix_a(): Detect index read error");
    return false;
  }
  return done(o, msg);
}

// The whole header from position 0: it fills the inserted clusters exactly.
int32_t write_header(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b,
                     uint32_t block) {
  fmt_movie_info_t& m = ctx->movie;
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  if (s->seek(c, 0, 0) < 0) {
    printk("fmt_avimux_write_header(): p_sink->seek() fail.");
    return -1;
  }
  BoxOut o(s, c);
  const uint32_t hdrl = 4 + 64 + (m.video_type ? HEAD_VIDEO : 0) + (m.audio_type ? HEAD_AUDIO : 0) +
                        HEAD_MISC * m.extra_count;
  // With a second RIFF the first one ends where it began; its frames are the ones it holds.
  const uint32_t riff_end = x->avix_start ? x->riff1_size + 8 : m.end_pos;
  o.fourcc("RIFF");
  o.le32(riff_end - 8);
  o.fourcc("AVI ");
  o.fourcc("LIST");
  o.le32(hdrl);
  o.fourcc("hdrl");
  bool ok = write_avih(o, m, x->avix_start ? x->avix_vcfno : m.video_frames);
  if (ok && m.video_type) ok = write_video_strl(o, m, x);
  if (ok && m.audio_type) ok = write_audio_strl(o, m, x);
  for (uint32_t j = 0; ok && j < m.extra_count; ++j) ok = write_misc_strl(o, m, x, j);
  if (ok && m.video_type) ok = write_odml(o, m);
  ok = ok && write_info(o, m, x) && write_priv_data(o, ctx, x, b);
  if (ok) {
    o.fourcc("LIST");
    o.le32(riff_end - x->movi_start + 4);
    o.fourcc("movi");
    ok = done(o, "fmt_avimux_write_header(): Detect write error fail.");
  }
  if (ok) printk("Putting ODML_ix chunk");
  if (ok && m.video_type)
    ok = put_ix_a(o, ctx, x, b, "ix00", FCC_00DC, A_VID, b.video(), m.video_frames,
                  "fmt_avimux_put_video_ix_a(): Detect write error");
  if (ok && m.audio_type)
    ok = put_ix_a(o, ctx, x, b, "ix01", FCC_01WB, A_AUD, b.audio(), m.audio_frames,
                  "fmt_avimux_put_audio_ix(): Detect write error");
  for (uint32_t j = 0; ok && j < m.extra_count; ++j) {
    char name[5] = {'i', 'x', '0', static_cast<char>('0' + stream_count(m) - m.extra_count + j), 0};
    ok = put_ix_a(o, ctx, x, b, name, x->misc_id[j], Area(A_X0 + j), b.misc(j), m.extra[j].frames,
                  "fmt_avimux_put_ix_a(): Detect write error");
  }
  if (o.flush() < 0 || !ok) return o.rc() < 0 ? o.rc() : -1;
  if (o.pos() != block) {
    printk("AVIMUX: header of %u bytes for a block of %u", static_cast<unsigned>(o.pos()), block);
    return -1;
  }
  return 0;
}

// Bytes a reserving stream left past the end of the movie become a JUNK chunk behind it.
int32_t cover_tail(fmt_media_context_t* ctx) {
  const fmt_movie_info_t& m = ctx->movie;
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const int64_t len = s->get_length(c);
  if (len < 0) return static_cast<int32_t>(len);
  if (static_cast<uint64_t>(len) <= m.end_pos + 8ull) return 0;
  if (s->seek(c, m.end_pos, 0) < 0) return -1;
  uint8_t h[8];
  put_le32(h, fourcc("JUNK"));
  put_le32(h + 4, static_cast<uint32_t>(static_cast<uint64_t>(len) - m.end_pos - 8));
  return s->write(c, 8, h) == 8 ? 0 : -1;
}

// ---- the tail cut and the second RIFF ----

// Drops the last whole groups of pictures of the tail cut from the indexes, with the audio and
// extension samples of the same time; their chunks stay in the file under a JUNK chunk. Returns 1
// when something was cut, 0 when not, -1 on an index read error.
int32_t cut_tail(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b) {
  fmt_movie_info_t& m = ctx->movie;
  const uint32_t c = st.tail_cut_ms;
  const double vd = m.video_tick;
  if (c == 0 || m.cut_enable == 0 || !m.video_type || vd <= 0) return 0;
  const uint32_t M = m.m ? m.m : 1;
  const double per_ms = double(m.time_scale / 1000);
  const uint32_t span = static_cast<uint32_t>(c * per_ms / vd) + M;
  const uint32_t cv = span - span % M;
  const uint32_t r = (m.video_frames + (m.fixed_offset ? M - 1 : 0)) % M;
  const auto keep = static_cast<uint32_t>(500 * per_ms / vd);
  if (m.video_frames <= cv + r + keep) return 0;
  printk("==>Cut last %d msec, vcfno %d -> %d", c, m.video_frames, m.video_frames - cv - r);
  m.video_frames -= cv + r;
  if (m.audio_type && m.audio_frame_duration > 0) {
    const auto a = static_cast<uint32_t>(cv * vd / m.audio_frame_duration);
    if (m.audio_frames > a) {
      printk("==>Cut last %d msec, acfno %d -> %d", c, m.audio_frames, m.audio_frames - a);
      m.audio_frames -= a;
    }
  }
  if (st.vendor_tables && m.idr_interval == 0) {
    printk("==>Cut last %d msec, Only one key frame, kcfno %d == 1", c, x->kcfno);
  } else if (st.vendor_tables) {
    uint32_t i = 0, kept = 0, key = 0;
    const int32_t rc = for_each_word(ctx, x, b, A_KEY, b.keys(), x->kcfno, [&](uint32_t w) {
      ++i;
      if (bswap32(w) <= m.video_frames) {
        kept = i;
        key = bswap32(w);
      }
    });
    if (rc < 0) {
      printk("fmt_avimux_close(): detect index read error.");
      return -1;
    }
    printk("==>Cut last %d msec, kcfno %d -> %d, key frm %d", c, x->kcfno, kept, key);
    x->kcfno = kept;
  }
  for (uint32_t j = 0; j < m.extra_count; ++j) {
    fmt_extra_track_t& t = m.extra[j];
    const uint32_t n = t.period ? static_cast<uint32_t>(cv * vd / t.period) : 0;
    printk("===>Cut last %d msec, mcfno[%d] %d -> %d", c, j, t.frames, t.frames - n);
    if (n < t.frames) t.frames -= n;
  }
  return 1;
}

// Entry `i` of a stream's index {offset, size}: from the buffer when nothing was spilled, else
// from the index.
int32_t entry_of(fmt_media_context_t* ctx, const ctx_fmt_avimux_t* x, Area a, const uint32_t* held,
                 uint32_t i, uint32_t (&e)[2]) {
  if (!x->index_spilled) {
    e[0] = held[2 * i];
    e[1] = held[2 * i + 1];
  } else if (index_read(ctx, x->area[a] + 8 * i, 8, e) < 0) {
    printk("fmt_avimux_put_ix_a(): Detect index read error");
    return -1;
  }
  return 0;
}

// Where the chunk of a stream's last index entry ends, its padding to `unit` included, counted
// from the movi FourCC once the header is in front; the largest over the streams is kept.
int32_t last_chunk_end(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, Area a, const uint32_t* held,
                       uint32_t entries, uint32_t unit) {
  if (entries == 0) return 0;
  uint32_t e[2];
  if (entry_of(ctx, x, a, held, entries - 1, e) < 0) return -1;
  const uint32_t end = e[0] + ctx->movie.std_index_size + round_up(e[1] & ~NOT_KEY, unit);
  x->last_end = std::max(x->last_end, end);
  return 0;
}

int32_t kept_end(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b) {
  const fmt_movie_info_t& m = ctx->movie;
  x->last_end = 0;
  int32_t rc = last_chunk_end(ctx, x, A_VID, b.video(), m.video_frames, 4);
  if (rc == 0) rc = last_chunk_end(ctx, x, A_AUD, b.audio(), m.audio_frames, 2);
  for (uint32_t j = 0; rc == 0 && j < m.extra_count; ++j)
    rc = last_chunk_end(ctx, x, Area(A_X0 + j), b.misc(j), m.extra[j].frames, 2);
  return rc;
}

int32_t put_le32_at(const fmt_movie_info_t& m, uint64_t at, uint32_t v, const char* seek_msg,
                    const char* write_msg) {
  if (m.stream1->seek(m.stream1_ctx, static_cast<int64_t>(at), 0) < 0) {
    printk("%s", seek_msg);
    return -1;
  }
  uint8_t w[4];
  put_le32(w, v);
  if (m.stream1->write(m.stream1_ctx, 4, w) != 4) {
    printk("%s", write_msg);
    return -1;
  }
  return 0;
}

// The second RIFF and its movi list run to the end of the file.
int32_t update_ext(const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x) {
  const char* seek = "fmt_avimux_update_ext(): p_sink->seek() fail.";
  const char* write = "fmt_avimux_update_ext(): Detect write error.";
  const int32_t rc =
      put_le32_at(m, x->avix_start - 20, m.end_pos - x->avix_start + 16, seek, write);
  return rc < 0 ? rc
                : put_le32_at(m, x->avix_start - 8, m.end_pos - x->avix_start + 4, seek, write);
}

// The chunks the tail cut left out lie under one JUNK chunk from the end of the last one kept.
int32_t cover_cut(const fmt_movie_info_t& m, const ctx_fmt_avimux_t* x) {
  const uint64_t at = uint64_t{x->movi_start} - 4 + x->last_end;
  if (at + 8 > m.end_pos) return 0;
  const char* seek = "fmt_avimux_close(): p_sink->seek() fail.";
  const int32_t rc =
      put_le32_at(m, at, fourcc("JUNK"), seek, "fmt_avimux_close(): Detect write error");
  return rc < 0 ? rc
                : put_le32_at(m, at + 4, static_cast<uint32_t>(m.end_pos - at - 8), seek,
                              "fmt_avimux_close(): Detect write error");
}

void release(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, bool keep_index) {
  if (x->index_open && !keep_index && index_desc(ctx)) index_desc(ctx)->close(index_ctx(ctx));
  *x = ctx_fmt_avimux_t{};
}

size_t copy_bytes() {
  Counter c;
  ctx_fmt_avimux_t x{};
  walk(c, x);
  return c.n;
}

// ---- operations ----

int32_t avi_init() {
  if (st.inited) {
    printk("QOVA Avimux was inited before");
    return -1;
  }
  if (!create_mutex(&st.mtx, "QOVA Avimux can't create mutex!!!")) return -1;
  st.inst.fill(ctx_fmt_avimux_t{});
  st.vendor_tables = 1;
  st.thumb = 0;
  st.riff_limit_mb = 0xFFFFFFFF;
  st.tail_cut_ms = 0;
  st.inited = true;
  return 0;
}

int32_t zero() { return 0; }

int32_t avi_set(uintptr_t instance, uintptr_t param, uintptr_t value) {
  if (instance != 0 || !st.inited) return -1;
  ModuleLock lock(st.mtx);
  if (param == FMT_AVI_THUMB_SPACE) {
    // Below a chunk header there is no room to reserve.
    if (value != 0 && value < 8) return -1;
    st.thumb = static_cast<uint32_t>(value);
    return 0;
  }
  printk("AVIMUX set: No such parameter 0x%x", static_cast<unsigned>(param));
  return -1;
}

int32_t avi_get(uintptr_t instance, uintptr_t, uintptr_t) {
  if (instance != 0 && st.inited) ModuleLock lock(st.mtx);
  return -1;
}

int32_t avi_open(fmt_handle_t* h) {
  static_assert(FMT_AVI_INSTANCE_COPY_AT >= FMT_MOVIE_COPY_SIZE);
  if (!h || !h->ctx || !st.inited || copy_bytes() > COPY_CHECK_AT) return -1;
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  // Audio that the stream header cannot describe would make a file no player reads.
  if (m.audio_type && !audio_desc(m).ok) {
    printk("AVIMUX: audio type 0x%x cannot be stored", m.audio_type);
    return -1;
  }
  if (m.extra_count > 2 || !m.stream1 || !m.stream1_ctx || !index_desc(ctx) || !m.index_block)
    return -1;
  ctx_fmt_avimux_t* x = take_instance(st.mtx, st.inst, "QOVA avimux has too many instances");
  if (!x) return -1;
  h->instance = x;
  fmt_reset_mux_state(ctx);
  x->info_size = INFO_SIZE;
  m.thumb_size = st.thumb;
  x->vdelta = fixed24(m.video_tick);
  x->adelta = fixed24(m.audio_frame_duration);
  const Rates r = rates_of(m, false);
  if (m.video_type && (r.vd == 0 || m.time_scale == 0)) {
    release(ctx, x, false);
    h->instance = nullptr;
    return -1;
  }
  const uint32_t first_misc = (m.video_type ? 1 : 0) + (m.audio_type ? 1 : 0);
  for (uint32_t j = 0; j < m.extra_count; ++j) {
    const uint32_t t = m.extra[j].type;
    x->misc_id[j] = uint32_t{'0'} | uint32_t('0' + first_misc + j) << 8 | (t & 0xFFFF) << 16;
    x->xdelta[j] = fixed24(double(m.extra[j].period));
  }
  const uint32_t t0 = now_ms();
  const uint32_t S = index_param(ctx, IDX_PARAM_SECTOR), P = index_param(ctx, IDX_PARAM_PAGE),
                 C = index_param(ctx, IDX_PARAM_CLUSTER);
  const uint64_t T = uint64_t{r.secs} + 1;
  auto at = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0x7FFFFFFF)); };
  uint32_t e = std::max(round_up(round_up(FMT_MOVIE_COPY_SIZE, S) + 160, P),
                        FMT_AVI_INSTANCE_COPY_AT + FMT_AVI_INSTANCE_COPY_SIZE);
  x->area[A_VID] = e;
  e = at(e + 8 * r.vf * T);
  x->area[A_AUD] = e = round_up(e, P);
  e = at(e + 8 * r.af * T);
  if (st.vendor_tables) {
    x->area[A_PTS] = e = round_up(e, P);
    e = at(e + 4ull * r.vf * r.nf * T);
    x->area[A_KEY] = e = round_up(e, P);
    e = at(e + 4ull * r.kf * T);
    e = round_up(e, C);
  } else {
    e = round_up(e, P);
  }
  for (uint32_t j = 0; j < m.extra_count; ++j) {
    x->area[A_X0 + j] = e = j ? round_up(e, P) : e;
    e = at(e + 8ull * r.xf[j] * T);
  }
  e = round_up(e, P);
  x->wpos = x->area;
  // Each area ends where the next one present begins; the last at the end of the index.
  for (uint32_t a = 0; a < AREAS; ++a) {
    x->area_end[a] = e;
    for (uint32_t b2 = 0; b2 < AREAS; ++b2)
      if (x->area[b2] > x->area[a] && x->area[b2] < x->area_end[a]) x->area_end[a] = x->area[b2];
  }
  if (index_desc(ctx)->open(index_ctx(ctx), m.index_name, static_cast<int32_t>(e)) < 0) {
    fail_io(ctx, "fmt_avimux_open(): Detect write error.", -1);
    release(ctx, x, false);
    h->instance = nullptr;
    return -1;
  }
  x->index_open = true;
  time_tm tm{};
  time_get(&tm);
  std::snprintf(m.date, sizeof m.date, "%.4d-%.2d-%.2d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(m.time, sizeof m.time, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  x->movi_start = 0;
  printk("AVI muxer[%d] takes %d ms to open the index file %d %d vdelta %f", ctx->head.stream_index,
         now_ms() - t0, m.size_limit, m.frame_limit, m.video_tick);
  m.index_block_size = 48 * fmt_index_block_entries();
  const int32_t rc = write_movie_copy(ctx);
  if (rc < 0) return fail_io(ctx, "fmt_avimux_open(): Detect write error.", rc);
  return 0;
}

int32_t avi_process(fmt_handle_t* h, uint32_t, uint32_t limit, uint32_t) {
  ctx_fmt_avimux_t* x = nullptr;
  {
    if (!st.inited) return -1;
    ModuleLock lock(st.mtx);
    x = h ? static_cast<ctx_fmt_avimux_t*>(h->instance) : nullptr;
  }
  if (!x || !h->ctx) return -1;
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  if (m.video_last_pts == FMT_NO_TIME && m.audio_last_pts == FMT_NO_TIME) return FMT_MUX_ENDED;
  const Buffer b = buffer_of(ctx);
  for (uint32_t j = 0; j < m.extra_count; ++j)
    if ((6 + j) * b.n >= 12 * b.n) {
      printk("fmt_avimux_process(): INDEX_BUFFER is not big enough!!!");
      return -1;
    }
  const uint32_t at_entry = m.video_frames;
  const uint32_t budget = limit ? 2 * limit : 0x7FFFFFFF;
  uint32_t taken = 0;
  while (taken < budget) {
    int32_t rc = 0;
    if (m.video_block_frames >= b.n) rc = spill_video(ctx, x, b);
    if (rc == 0 && m.audio_consumed >= b.n) {
      rc = spill_area(ctx, x, A_AUD, b.audio(), 8 * b.n);
      if (rc == 0) {
        m.audio_consumed = 0;
        x->index_spilled = 1;
      }
    }
    // An extension stream faster than half the video would overrun its part of the buffer: it
    // goes out on its own first.
    for (uint32_t j = 0; rc == 0 && j < m.extra_count; ++j)
      if (m.extra[j].index_blocks >= b.n / 2) {
        rc = spill_misc(ctx, x, b, j);
        x->index_spilled = 1;
      }
    if (rc < 0) return fail_io(ctx, "fmt_avimux_process(): Detect index write error.", rc);
    int which = m.video_last_pts <= m.audio_last_pts ? 0 : 1;
    uint64_t best = which == 0 ? m.video_last_pts : m.audio_last_pts;
    for (uint32_t j = 0; j < m.extra_count; ++j)
      if (m.extra[j].last_pts < best) {
        best = m.extra[j].last_pts;
        which = 2 + static_cast<int>(j);
      }
    if (which == 0) {
      rc = video_chunk(ctx, x, b, taken);
    } else if (which == 1) {
      rc = audio_chunk(ctx, x, b);
      if (rc == 0 && !m.video_type) ++taken;
    } else {
      rc = misc_chunk(ctx, x, b, static_cast<uint32_t>(which - 2));
    }
    if (rc < 0) return rc;
    if (m.video_last_pts == FMT_NO_TIME && m.audio_last_pts == FMT_NO_TIME) return FMT_MUX_ENDED;
  }
  return static_cast<int32_t>(m.video_frames - at_entry);
}

// Puts the header, the vendor record and the standard indexes in front of chunks that end at
// `E`: whole clusters inserted ahead of them (or the `present` bytes of clusters a recovery cut
// by a power loss left there, which must be as many), the second RIFF's sizes, a JUNK chunk over
// what a tail cut left out and over bytes past the end. Shared by the close and the recovery.
int32_t put_header(fmt_media_context_t* ctx, ctx_fmt_avimux_t* x, const Buffer& b, uint64_t E,
                   bool cut, uint64_t present) {
  fmt_movie_info_t& m = ctx->movie;
  const uint32_t H = head_size(m, x);
  uint64_t X = 0;
  if (m.video_type) X += STD_INDEX_HEAD + 8ull * m.video_frames;
  if (m.audio_type) X += STD_INDEX_HEAD + 8ull * m.audio_frames;
  for (uint32_t j = 0; j < m.extra_count; ++j) X += STD_INDEX_HEAD + 8ull * m.extra[j].frames;
  const uint64_t Q = st.vendor_tables ? VENDOR_FIXED + 4ull * x->kcfno + 4ull * m.video_frames : 0;
  x->vendor_size = static_cast<uint32_t>(Q);
  FF_STAT fs{};
  if (ff_fstat(reinterpret_cast<const char*>(ctx->head.name), &fs) < 0) {
    printk("AVIMUX: File didn't exist. Card removed.");
    return -1;
  }
  const int32_t cl = cluster_size();
  if (cl <= 0) return -1;
  const uint64_t C = static_cast<uint32_t>(cl);
  const uint64_t L = X + H + Q + m.thumb_size + 9;
  const uint64_t pad = L % C ? C - L % C : 0;
  const uint64_t block = L + pad;
  if (block % C != 0) {
    printk("fmt_avimux_close(): (totalsz%%cs)!=0");
    return -1;
  }
  // Every 32-bit size and offset of the file must hold: the movie with its header below 4 GiB.
  if (E + block >= FOUR_GIB) {
    printk("AVIMUX: the file would reach 4 GiB");
    return -1;
  }
  m.std_index_size = static_cast<uint32_t>(X);
  x->junk_size = static_cast<uint32_t>(9 + pad + Q + m.thumb_size);
  const auto clusters = static_cast<uint32_t>(block / C);
  STREAM_CLUSTER_INSERT req{0, clusters};
  if (present && present != block) {
    printk("AVIMUX: %u bytes in front of the chunks for a header of %u",
           static_cast<unsigned>(present), static_cast<unsigned>(block));
    return -1;
  }
  const int32_t got = !present ? m.stream1->func(MW_STREAM_CLUSTER_INSERT,
                                                 reinterpret_cast<uintptr_t>(m.stream1_ctx),
                                                 reinterpret_cast<uintptr_t>(&req))
                               : static_cast<int32_t>(clusters);
  if (got != static_cast<int32_t>(clusters)) {
    printk("ERROR cluster=%d er=%d free=%d %d", clusters, got, free_space(), ff_errnum());
    return -1;
  }
  x->movi_start = static_cast<uint32_t>(block - X);
  uint64_t ix = x->movi_start;
  if (m.video_type) {
    x->ix_pos[0] = static_cast<uint32_t>(ix);
    ix += STD_INDEX_HEAD + 8ull * m.video_frames;
  }
  if (m.audio_type) {
    x->ix_pos[1] = static_cast<uint32_t>(ix);
    ix += STD_INDEX_HEAD + 8ull * m.audio_frames;
  }
  for (uint32_t j = 0; j < m.extra_count; ++j) {
    x->ix_pos[2 + j] = static_cast<uint32_t>(ix);
    ix += STD_INDEX_HEAD + 8ull * m.extra[j].frames;
  }
  m.end_pos = static_cast<uint32_t>(E + block);
  if (x->avix_start) {
    x->avix_start += static_cast<uint32_t>(block);
    x->riff1_size += static_cast<uint32_t>(block);
    x->movi1_len += static_cast<uint32_t>(X);
  }
  if (cut && kept_end(ctx, x, b) < 0) return -1;
  // A cut reaching back into the first RIFF leaves one RIFF: the second one's header lies under
  // the JUNK chunk with the chunks cut.
  if (cut && x->avix_start && uint64_t{x->movi_start} - 4 + x->last_end < x->avix_start)
    x->avix_start = 0;
  int32_t rc = write_header(ctx, x, b, static_cast<uint32_t>(block));
  if (rc == 0 && x->avix_start && (rc = update_ext(m, x)) < 0)
    printk("fmt_avimux_update_header(): fmt_avimux_update_ext() fail.");
  if (rc == 0 && cut) rc = cover_cut(m, x);
  if (rc == 0) rc = cover_tail(ctx);
  if (rc < 0) return fail_io(ctx, "fmt_avimux_close(): Detect write error", rc);
  return 0;
}

int32_t avi_close(fmt_handle_t* h) {
  if (!st.inited) return -1;
  ModuleLock lock(st.mtx);
  printk("==>closing avi..");
  auto* x = h ? static_cast<ctx_fmt_avimux_t*>(h->instance) : nullptr;
  if (!x || !h->ctx) return -1;
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  const uint32_t t0 = now_ms();
  auto fail = [&](int32_t rc) {
    release(ctx, x, x->snapshot_written != 0);
    h->instance = nullptr;
    return rc < 0 ? rc : -1;
  };
  if (m.video_last_pts != FMT_NO_TIME || m.audio_last_pts != FMT_NO_TIME) return fail(-1);
  const Buffer b = buffer_of(ctx);
  if (x->index_spilled) {
    int32_t rc = spill_area(ctx, x, A_VID, b.video(), 8 * m.video_block_frames);
    if (rc == 0 && st.vendor_tables) {
      rc = spill_area(ctx, x, A_PTS, b.pts(), 4 * m.video_block_frames);
      if (rc == 0) rc = spill_area(ctx, x, A_KEY, b.keys(), 4 * x->key_cached);
    }
    if (rc == 0) rc = spill_area(ctx, x, A_AUD, b.audio(), 8 * m.audio_consumed);
    for (uint32_t j = 0; rc == 0 && j < m.extra_count; ++j) rc = spill_misc(ctx, x, b, j);
    if (rc < 0) return fail(fail_io(ctx, "fmt_avimux_close(): Detect index write error", rc));
  }
  const int32_t cut = cut_tail(ctx, x, b);
  if (cut < 0) return fail(-1);
  // The sound that runs past the last picture loses its last frame from the index, and its chunk
  // becomes a JUNK chunk, so that a reader walking the movi list finds no frame the index lacks.
  uint32_t dropped[2] = {};
  if (m.audio_type && m.audio_frames && audio_runs_past(m, m.audio_frames)) {
    printk("==>audio duration > video duraion, acfno --");
    --m.audio_frames;
    if (entry_of(ctx, x, A_AUD, b.audio(), m.audio_frames, dropped) < 0) return fail(-1);
  }
  const int64_t tell = m.stream1->tell(m.stream1_ctx);
  if (tell < 0) return fail(fail_io(ctx, "fmt_avimux_close(): Detect write error", -1));
  int32_t rc = put_header(ctx, x, b, static_cast<uint64_t>(tell), cut != 0, 0);
  if (rc == 0 && dropped[0] &&
      put_le32_at(m, uint64_t{x->movi_start} - 4 + m.std_index_size + dropped[0] - 8,
                  fourcc("JUNK"), "fmt_avimux_close(): p_sink->seek() fail.",
                  "fmt_avimux_close(): Detect write error") < 0) {
    ctx->head.io_error = 1;
    rc = -1;
  }
  if (rc < 0) return fail(rc);
  release(ctx, x, false);
  h->instance = nullptr;
  printk("AVI muxer takes %d ms to close the AVI file", now_ms() - t0);
  return 0;
}

// ---- recovery ----

// The values a recovery takes from the copies, checked before any is used: a copy that names
// areas outside the index, write positions before their area or out of step with its entries, a
// movie already closed, or a picture shape or rate of zero is refused.
bool copies_sane(const ctx_fmt_avimux_t& x, const fmt_movie_info_t& m, uint32_t index_size) {
  if (m.m == 0 || m.n == 0 || m.frame_tick == 0 || m.time_scale == 0 || !m.video_type ||
      x.movi_start != 0 || m.extra_count > 2)
    return false;
  if (m.audio_type && (m.sample_rate == 0 || m.audio_samples_per_frame == 0)) return false;
  for (uint32_t j = 0; j < m.extra_count; ++j)
    if (m.extra[j].period == 0) return false;
  auto area_ok = [&](Area a, uint32_t unit) {
    return x.area[a] >= FMT_AVI_INSTANCE_COPY_AT + FMT_AVI_INSTANCE_COPY_SIZE &&
           x.area[a] <= x.wpos[a] && x.wpos[a] <= index_size && (x.wpos[a] - x.area[a]) % unit == 0;
  };
  bool ok = area_ok(A_VID, 8) && (!m.audio_type || area_ok(A_AUD, 8));
  if (st.vendor_tables) ok = ok && area_ok(A_KEY, 4) && area_ok(A_PTS, 4);
  for (uint32_t j = 0; ok && j < m.extra_count; ++j) ok = area_ok(Area(A_X0 + j), 8);
  return ok && (!x.avix_start || (x.avix_vcfno > 0 && x.avix_start >= AVIX_HEAD));
}

// One index entry {offset, size}, read through a 512-byte window.
struct EntryWindow {
  fmt_media_context_t* ctx;
  uint8_t* w;
  uint32_t at = UINT32_MAX;
  int32_t rc = 0;
  // `pos` is a multiple of 4: a word never straddles two windows.
  bool word(uint32_t pos, uint32_t& v) {
    const uint32_t base = pos / 512 * 512;
    if (base != at) {
      rc = index_read(ctx, base, 512, w);
      if (rc < 0) return false;
      at = base;
    }
    std::memcpy(&v, w + pos - base, 4);
    return true;
  }
};

}  // namespace

int32_t fmt_avimux_recover(const uint8_t* copy, fmt_media_context_t* ctx, uint32_t index_size) {
  if (!copy || !ctx || !st.inited || !ctx->movie.stream1 || !ctx->movie.stream1_ctx ||
      !index_desc(ctx))
    return -1;
  fmt_movie_info_t& m = ctx->movie;
  bool opened = false;
  auto fail = [&](const char* line, int32_t rc = -1) {
    if (line) printk("%s", line);
    if (opened) m.stream1->close(m.stream1_ctx);
    printk("fmt_avimux_recover(): Detect write error.");
    ctx->head.io_error = 1;
    return rc < 0 ? rc : -1;
  };
  PoolBlock window(512);
  if (!window.p) return fail("fmt_avimux_recover(): Cannot get HEAP");
  printk("%s: Width=%d Height=%d", "fmt_avimux_recover", m.width, m.height);
  if (!copy_sealed(copy, COPY_CHECK_AT)) return fail("fmt_avimux_recover(): the copy is torn");
  ctx_fmt_avimux_t x{};
  Reader rd{copy};
  walk(rd, x);
  if (x.in_use != 1 || !copies_sane(x, m, index_size))
    return fail("fmt_avimux_recover(): the copies hold values out of range");
  const uint32_t M = m.m, N = m.n;
  const bool audio = m.audio_type != 0;
  const uint32_t v = (x.wpos[A_VID] - x.area[A_VID]) / 8;
  const uint32_t C = m.fixed_offset ? v - (v - 1 + M) % M : v - v % M;
  const uint32_t a = audio ? (x.wpos[A_AUD] - x.area[A_AUD]) / 8 : 0;
  const uint32_t keys = st.vendor_tables ? (x.wpos[A_KEY] - x.area[A_KEY]) / 4 : 0;
  std::array<uint32_t, 2> xn{};
  for (uint32_t j = 0; j < m.extra_count; ++j) xn[j] = (x.wpos[A_X0 + j] - x.area[A_X0 + j]) / 8;
  if (v == 0 || (m.idr_interval && N * m.idr_interval > C) || 2 * N > C) {
    printk("fmt_avimux_recover(): Not enough video frames");
    return -1;
  }
  const double vd = m.frame_tick;
  const double ad = audio ? double(m.time_scale) * m.audio_samples_per_frame / m.sample_rate : 1.0;
  m.video_tick = vd;
  m.audio_frame_duration = ad;
  const char16_t* name = ctx->head.name;
  const uint64_t fsize = mw_get_file_size(name);
  if (fsize == 0) {
    printk("fmt_avimux_recover(): No bitstream");
    return -1;
  }
  const int32_t cl = cluster_size();
  if (cl <= 0) return fail(nullptr);
  const auto cs = static_cast<uint32_t>(cl);
  const int32_t orc = m.stream1->open(m.stream1_ctx, name, u"r+");
  if (orc != 0) {
    printk("fmt_avimux_recover(): r_sink->open() return %d", orc);
    return fail(nullptr);
  }
  opened = true;
  EntryWindow ix{ctx, static_cast<uint8_t*>(window.p)};
  // Where the chunks lie now: from byte 0, or behind the clusters an earlier run of the recovery
  // inserted before a power loss stopped it (the first chunk's header found at a cluster
  // boundary). The header then goes into those clusters again, never a second time in front.
  uint32_t off0 = 0, size0 = 0;
  if (!ix.word(x.area[A_VID], off0) || !ix.word(x.area[A_VID] + 4, size0) || off0 < 12)
    return fail("fmt_avimux_recover(): idx_func->read() return -1");
  uint64_t shift = UINT64_MAX;
  for (uint64_t d = 0; d + off0 - 4 <= fsize && d <= 4096ull * cs; d += cs) {
    uint8_t h[8];
    if (m.stream1->seek(m.stream1_ctx, static_cast<int64_t>(d + off0 - 12), 0) < 0 ||
        m.stream1->read(m.stream1_ctx, 8, h) != 8)
      break;
    if (get_le32(h) == FCC_00DC && get_le32(h + 4) == (size0 & ~NOT_KEY)) {
      shift = d;
      break;
    }
  }
  if (shift == UINT64_MAX)
    return fail("fmt_avimux_recover(): the first picture is not where the index puts it");
  const uint64_t bound = fsize - shift;
  // The physical end of an entry's sample in the file without its header.
  auto end_of = [](uint32_t off, uint32_t size) { return uint64_t{off} + (size & ~NOT_KEY) - 4; };
  // The last key picture whose group's anchor, audio and extension samples all reached the card.
  uint32_t s_ok = 0, i_ok = 0, prev_s = 0;
  uint64_t E = 0, last_v = 0, last_a = 0;
  std::array<uint64_t, 2> last_x{};
  for (uint32_t i = 0; i < keys; ++i) {
    uint32_t sw = 0;
    if (!ix.word(x.area[A_KEY] + 4 * i, sw)) break;
    const uint32_t s = bswap32(sw);
    if (s == 0 || s <= prev_s) break;
    prev_s = s;
    const uint64_t vi = uint64_t{M} + s - 1;
    if (vi > C || vi >= v) break;
    uint32_t off = 0, size = 0;
    const auto at = static_cast<uint32_t>(x.area[A_VID] + 8 * vi);
    if (!ix.word(at, off) || !ix.word(at + 4, size)) break;
    if (off < 12 || end_of(off, size) > bound || off < last_v) break;
    uint64_t e = end_of(off, size);
    uint32_t aoff = 0;
    if (audio) {
      const auto j = static_cast<uint64_t>(double(vi) * vd / ad);
      uint32_t asize = 0;
      const auto aat = static_cast<uint32_t>(x.area[A_AUD] + 8 * j);
      if (j >= a || !ix.word(aat, aoff) || !ix.word(aat + 4, asize)) break;
      if (aoff < 12 || end_of(aoff, asize) > bound || aoff < last_a) break;
      e = std::max(e, end_of(aoff, asize));
    }
    bool ok = true;
    std::array<uint32_t, 2> xo{};
    for (uint32_t t = 0; ok && t < m.extra_count; ++t) {
      const auto j = static_cast<uint64_t>(double(vi) * vd / m.extra[t].period);
      uint32_t xs = 0;
      const auto xat = static_cast<uint32_t>(x.area[A_X0 + t] + 8 * j);
      ok = j < xn[t] && ix.word(xat, xo[t]) && ix.word(xat + 4, xs);
      if (ok && (xo[t] < 12 || end_of(xo[t], xs) > bound || xo[t] < last_x[t])) {
        printk("tempfile[%d] %dth m_off 0x%x + m_sz 0x%x is more than bitstream 0x%x", t,
               static_cast<int>(j), xo[t], xs, static_cast<uint32_t>(bound));
        printk("reserve key frame from %d to %d %d", keys, i, s_ok);
        ok = false;
      }
      if (ok) e = std::max(e, end_of(xo[t], xs));
    }
    if (!ok) break;
    s_ok = s;
    i_ok = i + 1;
    last_v = off;
    last_a = aoff;
    last_x = {xo[0], xo[1]};
    E = std::max(E, e);
  }
  if (ix.rc < 0) {
    printk("fmt_avimux_recover(): idx_func->read() return %d", ix.rc);
    return fail(nullptr);
  }
  // The tables end before that key picture: the movie ends on a whole group of pictures. The
  // chunks up to the end of every sample the walk accepted stay, so that a second run after a
  // power cut, bounded by them, accepts the same key picture.
  if (s_ok < 2) {
    printk("fmt_avimux_recover(): Not enough video frames");
    return fail(nullptr);
  }
  m.video_frames = s_ok - 1;
  x.kcfno = i_ok - 1;
  m.audio_frames = audio ? std::min(a, static_cast<uint32_t>(m.video_frames * vd / ad)) : 0;
  for (uint32_t t = 0; t < m.extra_count; ++t)
    m.extra[t].frames =
        std::min(xn[t], static_cast<uint32_t>(m.video_frames * vd / m.extra[t].period));
  // A second RIFF begun after the last picture kept goes with the chunks behind it.
  if (x.avix_start && (m.video_frames < x.avix_vcfno || x.avix_start > E)) x.avix_start = 0;
  x.index_spilled = 1;
  x.key_cached = 0;
  m.video_block_frames = 0;
  m.audio_consumed = 0;
  x.wpos[A_VID] = x.area[A_VID] + 8 * m.video_frames;
  x.wpos[A_AUD] = x.area[A_AUD] + 8 * m.audio_frames;
  x.wpos[A_KEY] = x.area[A_KEY] + 4 * x.kcfno;
  x.wpos[A_PTS] = x.area[A_PTS] + 4 * m.video_frames;
  // The tail: the clusters behind the kept chunks go, and a JUNK chunk fills the last one from
  // E. Fewer than 8 bytes left cannot hold its header: it then runs through one more cluster, so
  // that no chunk ever runs past the file's end.
  uint64_t pad = E % cs ? cs - E % cs : 0;
  if (pad > 0 && pad < 8) pad += cs;
  const uint64_t keep = shift + E + pad;
  m.stream1->close(m.stream1_ctx);
  opened = false;
  const uint64_t have = (fsize + cs - 1) / cs;
  if (have > keep / cs)
    ff_cdelete(reinterpret_cast<const char*>(name), static_cast<uint32_t>(keep / cs),
               static_cast<uint32_t>(have - keep / cs));
  const int32_t rrc = m.stream1->open(m.stream1_ctx, name, u"r+");
  if (rrc != 0) {
    printk("fmt_avimux_recover(): Cannot open file.");
    return fail(nullptr);
  }
  opened = true;
  if (pad) {
    std::vector<uint8_t> junk(pad, 0);
    put_le32(junk.data(), fourcc("JUNK"));
    put_le32(junk.data() + 4, static_cast<uint32_t>(pad - 8));
    if (m.stream1->seek(m.stream1_ctx, static_cast<int64_t>(shift + E), 0) < 0)
      return fail("fmt_avimux_recover(): p_sink->seek() fail.");
    if (m.stream1->write(m.stream1_ctx, static_cast<int32_t>(pad), junk.data()) !=
        static_cast<int32_t>(pad))
      return fail(nullptr);
  }
  PoolBlock table(48 * fmt_index_block_entries());
  if (!table.p) return fail("fmt_avimux_recover(): Cannot get HEAP");
  m.index_block = table.p;
  m.index_block_size = 48 * fmt_index_block_entries();
  const Buffer b = buffer_of(ctx);
  m.thumb_size = st.thumb;
  x.info_size = INFO_SIZE;
  // The chunks behind the last one kept (up to the end of the samples accepted) lie under one
  // JUNK chunk with the tail, as a tail cut leaves them: no reader finds a picture there.
  const int32_t rc = put_header(ctx, &x, b, E + pad, true, shift);
  m.index_block = nullptr;
  if (rc < 0) return fail(nullptr, rc);
  m.stream1->close(m.stream1_ctx);
  opened = false;
  return 0;
}

void fmt_avimux_fixed_settings(uint32_t riff_limit_mb, uint16_t tail_cut_ms) {
  if (!st.inited) return;
  ModuleLock lock(st.mtx);
  st.riff_limit_mb = riff_limit_mb;
  st.tail_cut_ms = tail_cut_ms;
}

int32_t fmt_avimux_copy_read(const uint8_t* in, fmt_avi_copy_t* out) {
  if (!in || !out || !copy_sealed(in, COPY_CHECK_AT)) return -1;
  ctx_fmt_avimux_t x{};
  Reader r{in};
  walk(r, x);
  if (x.in_use != 1 || x.slot >= MAX_INSTANCES) return -1;
  out->kcfno = x.kcfno;
  out->key_cached = x.key_cached;
  out->index_spilled = x.index_spilled;
  out->snapshot_written = x.snapshot_written;
  std::copy(x.area.begin(), x.area.end(), out->area);
  std::copy(x.wpos.begin(), x.wpos.end(), out->wpos);
  out->movi_start = x.movi_start;
  out->max_video = x.max_video;
  out->max_audio = x.max_audio;
  out->vdelta = x.vdelta;
  return 0;
}

int32_t fmt_avimux_index_size(uint32_t* req) {
  if (!req) return -1;
  auto* ctx = context_of_word(req[0]);
  if (!ctx) return -1;
  const fmt_movie_info_t& m = ctx->movie;
  const uint32_t P = index_param(ctx, IDX_PARAM_PAGE), S = index_param(ctx, IDX_PARAM_SECTOR);
  const bool t = m.video_type != FCC_MJPG && st.vendor_tables;
  const Rates r = rates_of(m, true);
  const uint32_t V = P * ((S * ((S + 1223) / S) + P + 159) / P);
  uint32_t xs = 0;
  for (uint32_t j = 0; j < std::min<uint32_t>(m.extra_count, 2); ++j) xs += r.xf[j];
  const uint32_t B1 = 8 * (r.af + r.vf + xs) + (t ? 4 * (r.nf * r.vf + r.kf) : 0);
  req[2] = V + 5 * B1 + P * (m.extra_count + (t ? 5 : 3));
  const uint32_t gop = static_cast<uint16_t>(uint32_t{m.n} * m.idr_interval);
  uint32_t B2 = 0;
  if (m.video_type) B2 += 8 * gop;
  if (m.audio_type && m.time_scale && m.audio_samples_per_frame)
    B2 += 8 * static_cast<uint16_t>(uint64_t{m.frame_tick} * m.n * m.idr_interval * m.sample_rate /
                                        (uint64_t{m.time_scale} * m.audio_samples_per_frame) +
                                    1);
  if (t) B2 += 4 * r.nf * (uint32_t{m.n} * m.idr_interval) + 4;
  for (uint32_t j = 0; j < std::min<uint32_t>(m.extra_count, 2); ++j)
    if (m.time_scale && m.extra[j].period)
      B2 += 8 * ((uint32_t{m.n} * m.frame_tick * m.idr_interval / m.time_scale) *
                     ((m.time_scale + m.extra[j].period - 1) / m.extra[j].period + 1) +
                 1);
  req[3] = B2 + B2 / 2;
  req[4] = m.frame_tick * m.n * m.idr_interval;
  req[5] = m.time_scale;
  req[7] = uint32_t{m.n} * m.idr_interval;
  return 0;
}

int32_t fmt_avimux_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      return ext && AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(ext),
                                   reinterpret_cast<uintptr_t>(u"AVI")) == 0
                 ? 1
                 : -1;
    }
    case FMT_FN_INDEX_SPACE:
      return arg ? fmt_avimux_index_size(reinterpret_cast<uint32_t*>(arg)) : 0;
    case 0xB3001203: return -1;
    case FMT_FN_KIND: return FMT_KIND_MUXER;
    case FMT_FN_NEED_SPACE: return 0x400;
    default: printk("AVIMUX fmt_avimux_func() no such command 0x%x", cmd); return -1;
  }
}

const fmt_ops_t fmt_avimux = {avi_init,        zero, zero,     avi_set,   avi_get,
                              fmt_avimux_func, zero, avi_open, avi_close, avi_process};
