// The ISO muxer core: the two instances, open with the index layout, the samples written from
// the encoder's rings with their tables kept in the index cache, and close with the header put in
// front of the payload by inserting clusters (or behind it when the header was written at open).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "drv_time.h"
#include "ff.h"
#include "iso_priv.h"
#include "mux_priv.h"
#include "mw/fmt_io.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "system.h"

using namespace mw::iso;
using namespace mw::mux;
using mw::format::MOD_FORMAT;

namespace {

// The main and second stream's files, and the event clips written beside them (two while an
// overlapped clip hands over to the next).
constexpr uint32_t MAX_INSTANCES = 4;
constexpr uint64_t FOUR_GIB = 1ull << 32;

struct Module {
  bool inited;
  uint32_t types;
  ID mtx;
  std::array<ctx_fmt_isomux_t, MAX_INSTANCES> inst;
  uint32_t header_at_open;
  uint8_t rollback;
  uint16_t tail_cut;
  uint8_t pad_flags;
  uint8_t text_prefix;
  uint32_t thumb;
  const fmt_mmgr_ops_t* mmgr;
  const fmt_silent_frame_t* silent;
  uint32_t silent_count;
} st;
// Zero at every boot; the first init sets the defaults.
FW_BSS(st);

fmt_movie_info_t& M(fmt_media_context_t* ctx) { return ctx->movie; }

// ---- the instance copy ----

template <class IO>
void walk(IO& io, ctx_fmt_isomux_t& x) {
  io.v(x.slot);
  io.v(x.in_use);
  io.v(x.rollback);
  io.v(x.pad_flags);
  io.v(x.ver_major);
  io.v(x.ver_minor);
  io.v(x.vendor_size);
  io.v(x.udta_reserve);
  io.v(x.tail_cut);
  io.v(x.text_prefix);
  io.v(x.last_i);
  for (uint32_t& w : x.snapshot) io.v(w);
  io.v(x.sps_len);
  for (uint8_t& b : x.sps) io.v(b);
  io.v(x.pps_len);
  for (uint8_t& b : x.pps) io.v(b);
  io.v(x.sps_pad);
  io.v(x.pps_pad);
  io.v(x.ctime);
  io.v(x.mtime);
  io.v(x.kcfno);
  io.v(x.sync_cached);
  io.v(x.index_written);
  io.v(x.index_video);
  for (uint32_t& w : x.area) io.v(w);
  for (uint32_t& w : x.wpos) io.v(w);
  io.v(x.moov_size);
  io.v(x.ftyp_size);
  io.v(x.inserted);
  io.v(x.type);
}

// The instance copy's check word: the last four bytes of its 576.
constexpr uint32_t COPY_CHECK_AT = FMT_ISO_INSTANCE_COPY_SIZE - 4;

size_t copy_bytes() {
  Counter c;
  ctx_fmt_isomux_t x{};
  walk(c, x);
  return c.n;
}

// Writes the movie context at 0 and the instance behind it, both rounded up to the sector size.
int32_t write_copies(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x) {
  const uint32_t s = index_param(ctx, IDX_PARAM_SECTOR), p = index_param(ctx, IDX_PARAM_PAGE);
  std::vector<uint8_t> buf(round_up(FMT_MOVIE_COPY_SIZE, s), 0);
  if (fmt_movie_copy_write(ctx, std::span<uint8_t, FMT_MOVIE_COPY_SIZE>(buf.data(), FMT_MOVIE_COPY_SIZE)) < 0)
    return -1;
  int32_t rc = index_write(ctx, 0, static_cast<uint32_t>(buf.size()), buf.data());
  if (rc < 0) return rc;
  std::vector<uint8_t> ib(round_up(FMT_ISO_INSTANCE_COPY_SIZE, s), 0);
  Writer w{ib.data()};
  walk(w, *x);
  // A check word closes the copy so that one torn by a power cut is recognised.
  seal_copy(ib.data(), COPY_CHECK_AT);
  if (x->sps_len) x->images_have_sps = true;
  return index_write(ctx, round_up(FMT_MOVIE_COPY_SIZE, p), static_cast<uint32_t>(ib.size()), ib.data());
}

// ---- rates ----

struct Rates {
  uint32_t vd, vf, af, kf;
  std::array<uint32_t, 2> xf;
};

Rates rates_of(const fmt_movie_info_t& m) {
  Rates r{};
  const double ratio = m.rate_factor > 0 ? m.rate_factor : 1.0;
  r.vd = static_cast<uint32_t>(m.frame_tick * (1.0 / ratio));
  if (m.video_type && r.vd) r.vf = (m.time_scale + m.frame_tick / 2) / r.vd;
  if (m.audio_type && m.audio_samples_per_frame)
    r.af = (m.sample_rate + m.audio_samples_per_frame / 2u) / m.audio_samples_per_frame;
  const uint32_t per = uint32_t{m.n} * m.idr_interval;
  if (m.video_type) r.kf = (m.idr_interval == 0 || per > r.vf || per == 0) ? 1 : r.vf / per + 1;
  for (uint32_t t = 0; t < std::min<uint32_t>(m.extra_count, 2); ++t)
    r.xf[t] = m.extra[t].period ? (m.time_scale + m.extra[t].period - 1) / m.extra[t].period : 0;
  return r;
}

// ---- cache spills ----

uint32_t entry_bytes(uint32_t list) { return list == CTTS ? 8 : 4; }

// Whole lists (audio, video): written at the write position, which moves by the bytes written.
int32_t spill_whole(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t list, uint32_t n,
                    uint32_t s) {
  const uint32_t bytes = round_up(n * entry_bytes(list), s);
  const int32_t rc = index_write(ctx, x->wpos[list], bytes, x->cache[list]);
  if (rc < 0) return rc;
  x->wpos[list] += bytes;
  return 0;
}

// Lists that fill at their own pace (sync samples, extra tracks): written rounded up to the
// sector, but only whole sectors count as done; the rest moves to the front of the cache.
int32_t spill_partial(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t list, uint32_t& count,
                      uint32_t s, bool lower_count) {
  const uint32_t per = s / 4, whole = count / per * per;
  const int32_t rc = index_write(ctx, x->wpos[list], round_up(count * 4, s), x->cache[list]);
  if (rc < 0) return rc;
  x->wpos[list] += whole * 4;
  std::memmove(x->cache[list], x->cache[list] + whole, (count - whole) * 4);
  if (lower_count) count -= whole;
  return 0;
}

int32_t spill_extra(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t t, uint32_t s) {
  uint32_t& c = M(ctx).extra[t].index_blocks;
  int32_t rc = spill_partial(ctx, x, x_size(t), c, s, false);
  if (rc == 0) rc = spill_partial(ctx, x, x_off(t), c, s, true);
  return rc;
}

int32_t keep_tables(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t s);

int32_t spill_video(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t s, uint32_t n) {
  fmt_movie_info_t& m = M(ctx);
  int32_t rc = spill_whole(ctx, x, V_SIZE, n, s);
  if (rc == 0) rc = spill_whole(ctx, x, V_OFF, n, s);
  if (rc == 0) rc = spill_whole(ctx, x, CTTS, n, s);
  if (rc == 0) rc = spill_partial(ctx, x, SYNC, x->sync_cached, s, true);
  for (uint32_t t = 0; rc == 0 && t < m.extra_count; ++t) rc = spill_extra(ctx, x, t, s);
  if (rc < 0) return rc;
  m.video_block_frames = 0;
  x->kept_at = m.video_frames;
  x->index_written = x->index_video = 1;
  rc = write_copies(ctx, x);
  if (rc == 0 && index_desc(ctx)->sync) index_desc(ctx)->sync(index_ctx(ctx));
  // The audio and the lists filled at their own pace follow the new images at once.
  if (rc == 0) rc = keep_tables(ctx, x, s);
  return rc;
}

// The tables as far as the payload reached, brought to the card about once a second of video, so
// that a recording cut by a power loss comes back to within that second and not only to the last
// whole block of its lists (1024 entries: half a minute of video). The images stay as the spills
// write them; the lists' ends since go into one sector of their own (the keep record) in the room
// the first list area leaves behind the instance copy, so that a cut tears nothing: the record is
// written whole or not at all. The payload reaches the card first and the partial blocks of the
// lists next (where the next whole spill writes them again), so that the record names nothing the
// card lacks.
constexpr uint32_t KEEP_MAGIC = 0x5045454B;  // "KEEP"
constexpr uint32_t KEEP_ENDS_AT = 12, KEEP_CHECK_AT = KEEP_ENDS_AT + 4 * LISTS;

// Where the keep record lies, or 0 when the first list area leaves no sector for it.
uint32_t keep_record_at(const ctx_fmt_isomux_t& x, uint32_t p, uint32_t s) {
  const uint32_t at =
      round_up(round_up(FMT_MOVIE_COPY_SIZE, p) + round_up(FMT_ISO_INSTANCE_COPY_SIZE, s), s);
  return s >= KEEP_CHECK_AT + 4 && at + s <= x.area[A_SIZE] ? at : 0;
}

int32_t keep_tables(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t s) {
  fmt_movie_info_t& m = M(ctx);
  x->kept_at = m.video_frames;
  const uint32_t at = keep_record_at(*x, index_param(ctx, IDX_PARAM_PAGE), s);
  if (!at) return 0;
  if (m.stream1->func(MW_STREAM_FLUSH, reinterpret_cast<uintptr_t>(ctx->head.name), 0) < 0)
    return -1;
  // The images written at open came before the first key frame gave the parameter sets.
  if (!x->images_have_sps && x->sps_len) {
    if (const int32_t rc = write_copies(ctx, x); rc < 0) return rc;
  }
  std::array<uint32_t, LISTS> counts{};
  for (uint32_t l : {V_SIZE, V_OFF, CTTS}) counts[l] = m.video_block_frames;
  for (uint32_t l : {A_SIZE, A_OFF}) counts[l] = m.audio_consumed;
  counts[SYNC] = x->sync_cached;
  for (uint32_t t = 0; t < m.extra_count; ++t)
    counts[x_size(t)] = counts[x_off(t)] = m.extra[t].index_blocks;
  int32_t rc = 0;
  std::vector<uint8_t> rec(s, 0);
  put_le32(&rec[0], KEEP_MAGIC);
  put_le32(&rec[4], x->ctime);
  put_le32(&rec[8], x->area[V_SIZE]);
  for (uint32_t l = 0; l < LISTS; ++l) {
    const uint32_t n = counts[l], bytes = n * entry_bytes(l);
    if (rc == 0 && n) rc = index_write(ctx, x->wpos[l], round_up(bytes, s), x->cache[l]);
    put_le32(&rec[KEEP_ENDS_AT + 4 * l], x->wpos[l] + bytes);
  }
  seal_copy(rec.data(), KEEP_CHECK_AT);
  const INDEX_DESC* d = index_desc(ctx);
  if (rc == 0 && d->sync) rc = d->sync(index_ctx(ctx));
  if (rc == 0) rc = index_write(ctx, at, s, rec.data());
  if (rc == 0 && d->sync) rc = d->sync(index_ctx(ctx));
  return rc < 0 ? rc : 0;
}

// ---- samples ----

struct Ring {
  uint8_t* base;
  uint8_t* limit;
};

Ring video_ring(const fmt_movie_info_t& m) {
  return {static_cast<uint8_t*>(dram_ptr(m.video_ring_base)), static_cast<uint8_t*>(dram_ptr(m.video_ring_limit))};
}
Ring audio_ring(const fmt_movie_info_t& m) {
  return {static_cast<uint8_t*>(dram_ptr(m.audio_ring_base)), static_cast<uint8_t*>(dram_ptr(m.audio_ring_limit))};
}

// The bytes still fitting below 4 GiB once the header of the movie so far is put in front:
// the largest header the tables could need, and the cluster rounding.
uint64_t header_bound(const ctx_fmt_isomux_t* x, const fmt_movie_info_t& m, uint32_t extra_v) {
  const uint64_t v = uint64_t{m.video_frames} + extra_v;
  uint64_t b = 16384 + uint64_t{x->udta_reserve} + st.thumb + x->vendor_size + 2 * 64;
  b += v * 21 + uint64_t{m.audio_frames + 1024} * 8;
  for (uint32_t t = 0; t < m.extra_count; ++t) b += uint64_t{m.extra[t].frames + 1024} * 8;
  return b + 2 * 65536;
}

// Writes one NAL unit of the ring as the file holds it: its big-endian length in place of the
// start code at p, then its n bytes behind the start code. The ring is only read: other readers
// of the same frame (a second muxer, the pre-record or event copy, a thumbnail, a USB stream)
// must still find the start codes.
int32_t write_nal(const STREAM_DESC* s, STREAM_CONTEXT* c, const Ring& r, uint8_t* p, uint32_t n,
                  uint32_t length) {
  const uint8_t be[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  if (s->write(c, 4, be) != 4) return -1;
  return n ? fmt_write_stream(s, c, n, fmt_add_ptr(4, p, r.base, r.limit), r.base, r.limit) : 0;
}

// Writes one access unit: the delimiter, the SEIs and the slice, each behind its length (the
// parameter sets between the delimiter and the rest are left out, kept in the header). `slice`
// gets the slice's NAL header byte.
int32_t write_access_unit(fmt_media_context_t* ctx, const Ring& r, uint8_t* p, uint32_t size,
                          uint32_t h, uint32_t pad, uint8_t& slice) {
  fmt_movie_info_t& m = M(ctx);
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  if (size < h + 10) return -1;
  if (write_nal(s, c, r, p, 2, 2) < 0) return -1;
  uint8_t* q = fmt_add_ptr(6 + h, p, r.base, r.limit);
  uint32_t k = 0;
  for (;;) {
    const uint32_t sei = fmt_h264_get_sei_size(q, r.base, r.limit);
    if (sei == 0 || h + k + sei + 4 + 10 > size) break;
    if (write_nal(s, c, r, q, sei, sei) < 0) return -1;
    k += sei + 4;
    q = fmt_add_ptr(sei + 4, q, r.base, r.limit);
  }
  slice = *fmt_add_ptr(4, q, r.base, r.limit);
  const uint32_t rest = size - h - k - 10;
  if (write_nal(s, c, r, q, rest, rest + pad) < 0) return -1;
  if (pad && put_zeros(s, c, static_cast<int32_t>(pad)) < 0) return -1;
  return 0;
}

// The parameter sets that follow the delimiter of a key frame: their length with start codes
// (0 when the frame has none), or -1 when they do not fit the instance's fields.
int32_t take_parameter_sets(ctx_fmt_isomux_t* x, const Ring& r, uint8_t* p, uint32_t size) {
  std::array<uint8_t, 512> buf{};
  const uint32_t n = std::min<uint32_t>(size > 6 ? size - 6 : 0, buf.size());
  fmt_write_stream_mem(buf.data(), n, fmt_add_ptr(6, p, r.base, r.limit), r.base, r.limit);
  if (n < 5 || buf[0] || buf[1] || buf[2] != 0 || buf[3] != 1 || (buf[4] & 0x1F) != 7) return 0;
  const uint32_t h = fmt_h264_extract_sps_pps(&x->sps_len, &x->pps_len, x->sps, x->pps,
                                              std::span<const uint8_t>(buf.data(), n), &x->sps_pad, &x->pps_pad);
  if (h == 0) {
    printk("ISOMUX: SPS or PPS longer than %u bytes", static_cast<unsigned>(x->sps.size()));
    return -1;
  }
  return static_cast<int32_t>(h);
}

// The split a picture of type `type` whose first part has `size1` bytes, written at `pos`, starts:
// only at an IDR picture other than the file's first, so that every file begins with one; 0 when
// it starts none.
int32_t split_due(const fmt_movie_info_t& m, const ctx_fmt_isomux_t* x, uint32_t type,
                  uint32_t size1, uint64_t pos) {
  if (type != FMT_PIC_IDR || m.video_frames == 0) return 0;
  // A frame limit of 0 is a split asked for: it is taken at this key frame.
  if (m.video_frames >= m.frame_limit) return FMT_MUX_FRAME_SPLIT;
  const uint64_t kb = pos / 1024;
  const uint32_t limit_kb = m.size_limit & ~0x80000000u;
  // The file must stay below 4 GiB with its header put in front, so the split comes a GOP
  // (and the largest header the tables could need) early.
  const uint64_t gop = uint64_t{m.n ? m.n : 1u} * (uint64_t{size1} + 64) * 4;
  const uint64_t room = header_bound(x, m, m.n);
  if ((limit_kb && kb >= limit_kb) || pos + gop + room >= FOUR_GIB) return FMT_MUX_SIZE_SPLIT;
  return 0;
}

int32_t video_sample(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t limit, uint32_t& pictures) {
  fmt_movie_info_t& m = M(ctx);
  bits_info_t* d = nullptr;
  int32_t rc = peek_video(ctx, 1, &d);
  if (rc & 0x80) {
    printk("ISOMUX peek fail. request fno = %d", limit);
    return -1;
  }
  if (rc == 2) return FMT_MUX_NOT_READY;
  if (rc == 0x41) {
    printk(" Isomux met EOS %d %x %d stream_id=%d", m.video_frames, d ? d->size_flags : 0, m.video_read_pos,
           ctx->head.stream_index);
    video_consumed(ctx);
    m.video_last_pts = m.video_last_pts_copy = FMT_NO_TIME;
    return 0;
  }
  if (rc != 0 || !d) return -1;
  const bits_info_t first = *d;
  bits_info_t second{};
  const uint32_t type = bits_frame_type(first);
  const bool pair = (bits_flags(first) & FMT_PIC_FIELD_PAIR) != 0;
  if (pair) {
    bits_info_t* d2 = nullptr;
    rc = peek_video(ctx, 2, &d2);
    if (rc == 2) return FMT_MUX_NOT_READY;
    if (rc != 0 || !d2) return -1;
    second = *d2;
  }
  const uint32_t size1 = bits_pic_size(first);
  if (m.first_pts == 0) m.first_pts = first.aux;
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const int64_t pos = s->tell(c);
  if (pos < 0) return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
  if (const int32_t split = split_due(m, x, type, size1, static_cast<uint64_t>(pos)); split != 0)
    return split;
  const Ring r = video_ring(m);
  uint8_t* p = static_cast<uint8_t*>(dram_ptr(first.start_addr));
  if (!p || !r.base || p < r.base || p >= r.limit) return -1;
  if (fmt_calc_frame_time(ctx, first.aux) < 0) return -1;
  int64_t t = static_cast<int64_t>(m.frame_time);
  if (type == FMT_PIC_IDR || type == FMT_PIC_I) x->last_i = m.video_frames;
  const uint32_t mm = m.m ? m.m : 1;
  if (m.video_frames == x->last_i + mm - 1) {
    x->snapshot = {m.audio_frames + 1, m.audio_consumed + 1, m.video_frames + 1, m.video_block_frames + 1,
                   x->kcfno, x->sync_cached};
  }
  // Composition offset against the decode time.
  const uint32_t delay = composition_delay(ctx);
  if (m.frame_tick == 3003 && m.time_scale == 180000) t = ((t + 751) * 2 / 3003) * 3003 / 2;
  const auto vlow = static_cast<uint32_t>(m.video_last_pts == FMT_NO_TIME ? 0 : m.video_last_pts);
  uint32_t offset = static_cast<uint32_t>(t) - vlow + delay;
  if (m.video_frames < mm && static_cast<int32_t>(static_cast<uint32_t>(t)) < 0) offset = delay - vlow;
  const uint32_t slot = m.video_block_frames;
  x->cache[CTTS][2 * slot + 1] = to_be32(offset);
  // The header must still fit in front of this sample once it is written.
  const uint64_t total = size1 + (pair ? bits_pic_size(second) : 0) + 8;
  if (static_cast<uint64_t>(pos) + total + header_bound(x, m, 0) >= FOUR_GIB) {
    printk("ISOMUX: the file would reach 4 GiB");
    return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
  }
  x->cache[V_OFF][slot] = static_cast<uint32_t>(pos);
  uint32_t h = 0;
  if (type == FMT_PIC_IDR || type == FMT_PIC_I) {
    const int32_t got = take_parameter_sets(x, r, p, size1);
    if (got < 0) return -1;
    h = static_cast<uint32_t>(got);
  }
  const uint32_t rem = (size1 - h) % 4;
  const uint32_t pad = (x->pad_flags & 2) && rem ? 4 - rem : 0;
  uint8_t slice = 0;
  if (write_access_unit(ctx, r, p, size1, h, pad, slice) < 0)
    return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
  // A picture that no other picture references (nal_ref_idc 0) is one a player may skip.
  bool disposable = (slice & 0x60) == 0;
  video_consumed(ctx);
  m.prev_desc = m.last_desc;
  m.last_desc = first;
  ++pictures;
  uint32_t sample = size1 - h + pad;
  if (pair) {
    const uint32_t size2 = bits_pic_size(second);
    const uint32_t rem2 = size2 % 4;
    const uint32_t pad2 = (x->pad_flags & 2) && rem2 ? 4 - rem2 : 0;
    uint8_t* p2 = static_cast<uint8_t*>(dram_ptr(second.start_addr));
    if (!p2 || p2 < r.base || p2 >= r.limit) return -1;
    if (write_access_unit(ctx, r, p2, size2, 0, pad2, slice) < 0)
      return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
    disposable = disposable && (slice & 0x60) == 0;
    video_consumed(ctx);
    m.last_desc = second;
    ++pictures;
    sample += size2 + pad2;
  }
  x->cache[V_SIZE][slot] = to_be32(sample);
  x->cache[CTTS][2 * slot] = to_be32(composition_count(disposable));
  if (m.video_frames == 0) m.first_video_size = sample;
  ++m.video_frames;
  ++m.video_block_frames;
  ++m.video_frame_counter;
  if (type == FMT_PIC_IDR) {
    x->cache[SYNC][x->sync_cached++] = to_be32(m.video_frames);
    ++x->kcfno;
  }
  const auto v = static_cast<uint64_t>(m.video_tick * 16777216.0);
  m.video_last_pts = m.video_start + ((uint64_t{m.video_frames} * v) >> 24);
  m.video_last_pts_copy = m.video_last_pts;
  return 0;
}

int32_t audio_sample(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x) {
  fmt_movie_info_t& m = M(ctx);
  bits_info_t* d = nullptr;
  const int32_t rc = peek_audio(ctx, 1, &d);
  const int32_t next = follow_peek(m, rc, d, m.audio_last_pts, "ISOMUX peek fail. request fno = 1",
                                   [&] { audio_consumed(ctx); });
  if (next <= 0) {
    m.audio_last_pts_copy = m.audio_last_pts;
    return next;
  }
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const int64_t pos = s->tell(c);
  const uint32_t size = bits_pic_size(*d);
  const uint32_t pad = (x->pad_flags & 4) && size % 4 ? 4 - size % 4 : 0;
  // The next picture is judged where it would go, behind this frame.
  const int32_t due = audio_split_due(ctx, [&](const bits_info_t& v) {
    return pos < 0 ? 0
                   : split_due(m, x, bits_frame_type(v), bits_pic_size(v),
                               static_cast<uint64_t>(pos) + size + pad);
  });
  if (due != 0) return due;
  if (pos < 0 || static_cast<uint64_t>(pos) + size + 4 + header_bound(x, m, 0) >= FOUR_GIB)
    return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
  const uint32_t slot = m.audio_consumed;
  x->cache[A_OFF][slot] = static_cast<uint32_t>(pos);
  const Ring r = audio_ring(m);
  auto* p = static_cast<uint8_t*>(dram_ptr(d->start_addr));
  if (!p || p < r.base || p >= r.limit) return -1;
  if (fmt_write_stream(s, c, size, p, r.base, r.limit) < 0 || (pad && put_zeros(s, c, static_cast<int32_t>(pad)) < 0))
    return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
  audio_consumed(ctx);
  x->cache[A_SIZE][slot] = to_be32(size + pad);
  ++m.audio_consumed;
  ++m.audio_frames;
  if (m.sample_rate) {
    const auto a = static_cast<uint64_t>(m.audio_frame_duration * 16777216.0);
    m.audio_last_pts = m.audio_start + ((uint64_t{m.audio_frames} * a) >> 24);
    m.audio_last_pts_copy = m.audio_last_pts;
  }
  return 0;
}

int32_t track_sample(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t t) {
  fmt_movie_info_t& m = M(ctx);
  fmt_extra_track_t& tr = m.extra[t];
  bits_info_t* d = nullptr;
  const int32_t rc = peek_track(ctx, t, 1, &d);
  const int32_t next =
      follow_peek(m, rc, d, tr.last_pts, "ISOMUX peek fail.", [&] { track_consumed(ctx, t); });
  if (next <= 0) return next;
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const int64_t pos = s->tell(c);
  const uint32_t size = bits_pic_size(*d);
  if (pos < 0 || static_cast<uint64_t>(pos) + size + 2 + header_bound(x, m, 0) >= FOUR_GIB)
    return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
  const Ring r{static_cast<uint8_t*>(dram_ptr(tr.ring_base)), static_cast<uint8_t*>(dram_ptr(tr.ring_limit))};
  auto* p = static_cast<uint8_t*>(dram_ptr(d->start_addr));
  if (!p || !r.base || p < r.base || p >= r.limit) return -1;
  const uint32_t slot = tr.index_blocks;
  x->cache[x_off(t)][slot] = static_cast<uint32_t>(pos);
  if ((x->text_prefix && put_be16(s, c, static_cast<uint16_t>(size)) < 0) ||
      fmt_write_stream(s, c, size, p, r.base, r.limit) < 0)
    return fail_io(ctx, "fmt_isomux_process(): Detect write error.", -1);
  x->cache[x_size(t)][slot] = to_be32(size + (x->text_prefix ? 2 : 0));
  track_consumed(ctx, t);
  ++tr.index_blocks;
  ++tr.frames;
  const auto per = static_cast<uint64_t>(double(tr.period) * 16777216.0);
  tr.last_pts = tr.start + ((uint64_t{tr.frames} * per) >> 24);
  return 0;
}

// An MSMP4 movie keeps a group of pictures in one run of the file: once it has begun, the video
// goes on (waiting for the encoder if need be) until the next I picture.
bool gop_open(fmt_media_context_t* ctx) {
  const fmt_movie_info_t& m = M(ctx);
  if (m.video_frames == 0 || m.video_last_pts == FMT_NO_TIME) return false;
  bits_info_t* d = nullptr;
  const int32_t rc = peek_video(ctx, 1, &d);
  if (rc == 2) return true;
  if (rc != 0 || !d) return false;
  const uint32_t type = bits_frame_type(*d);
  return type != FMT_PIC_IDR && type != FMT_PIC_I;
}

// Pads an MSMP4 movie's audio with silent frames up to the video's end, so that players keep the
// tracks together; without a silent frame for its rate and channels the audio stays short.
int32_t pad_silence(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x) {
  fmt_movie_info_t& m = M(ctx);
  if (x->type != FMT_ISO_MSMP4 || m.audio_type != 255 || m.audio_frame_duration <= 0) return 0;
  const fmt_silent_frame_t* f = nullptr;
  for (uint32_t i = 0; i < st.silent_count; ++i)
    if (st.silent[i].sample_rate == m.sample_rate && st.silent[i].channels == m.channels &&
        st.silent[i].size)
      f = &st.silent[i];
  if (!f) return 0;
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const uint32_t S = index_param(ctx, IDX_PARAM_SECTOR), N = fmt_index_block_entries();
  const double vdur = double(m.video_frames) * m.frame_tick;
  while (double(m.audio_frames + 1) * m.audio_frame_duration <= vdur) {
    if (m.audio_consumed >= N) {
      if (spill_whole(ctx, x, A_SIZE, N, S) < 0 || spill_whole(ctx, x, A_OFF, N, S) < 0) return -1;
      m.audio_consumed = 0;
      x->index_written = 1;
    }
    const int64_t pos = s->tell(c);
    if (pos < 0 || static_cast<uint64_t>(pos) + f->size + header_bound(x, m, 0) >= FOUR_GIB)
      return -1;
    if (s->write(c, static_cast<int32_t>(f->size), f->data) != static_cast<int32_t>(f->size))
      return -1;
    x->cache[A_OFF][m.audio_consumed] = static_cast<uint32_t>(pos);
    x->cache[A_SIZE][m.audio_consumed] = to_be32(f->size);
    ++m.audio_consumed;
    ++m.audio_frames;
  }
  return 0;
}

void release(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x) {
  if (x->index_open && index_desc(ctx)) index_desc(ctx)->close(index_ctx(ctx));
  *x = ctx_fmt_isomux_t{};
}

// ---- close paths ----

int32_t tail(fmt_media_context_t* ctx, uint64_t end) {
  fmt_movie_info_t& m = M(ctx);
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const int64_t len = s->get_length(c);
  if (len < 0) return static_cast<int32_t>(len);
  if (static_cast<uint64_t>(len) == end) return 0;
  if (s->seek(c, static_cast<int64_t>(end), 0) < 0) return -1;
  const uint64_t excess = static_cast<uint64_t>(len) > end ? static_cast<uint64_t>(len) - end : 0;
  const uint32_t size = excess >= 8 ? static_cast<uint32_t>(excess) : 8;
  if (put_be32(s, c, size) < 0 || put_be32(s, c, 0x66726565) < 0) return -1;
  return 0;
}

// The payload and the files on the card as far as written: the steps of a recovery reach the card
// in order, so that the one a power cut found done tells what a second run finds.
int32_t settle(const fmt_media_context_t* ctx) {
  return ctx->movie.stream1->func(MW_STREAM_FLUSH, 0, 0);
}

// `have`: the bytes already inserted in front by an earlier run of a recovery (0: insert them now);
// `ordered`: the header settled on the card before the `mdat` header that makes it valid.
int32_t insert_path(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, uint32_t have = 0,
                    bool ordered = false) {
  fmt_movie_info_t& m = M(ctx);
  FF_STAT fs{};
  if (ff_fstat(reinterpret_cast<const char*>(ctx->head.name), &fs) < 0) {
    printk("ISOMUX: File didn't exist. Card removed.");
    return -1;
  }
  const int32_t cl = cluster_size();
  if (cl <= 0) return -1;
  const uint32_t head = x->ftyp_size + x->moov_size;
  uint32_t clusters = (head + 8 + static_cast<uint32_t>(cl) - 1) / static_cast<uint32_t>(cl);
  // A gap of 1 to 7 bytes could not hold a `free` box: take one more cluster.
  const uint32_t gap0 = clusters * static_cast<uint32_t>(cl) - 8 - head;
  if (gap0 > 0 && gap0 < 8) ++clusters;
  if (have) {
    const uint32_t g = have - 8 - head;
    if (have < head + 8 || (g > 0 && g < 8)) {
      printk("ISOMUX: %u bytes in front cannot hold a header of %u", have, head);
      return -1;
    }
    x->inserted = have;
  } else {
    STREAM_CLUSTER_INSERT req{0, clusters};
    const int32_t got =
        m.stream1->func(MW_STREAM_CLUSTER_INSERT, reinterpret_cast<uintptr_t>(m.stream1_ctx),
                        reinterpret_cast<uintptr_t>(&req));
    if (got != static_cast<int32_t>(clusters)) {
      printk("ERROR pad=%d er=%d free=%d %d", clusters, got, free_space(), ff_errnum());
      return -1;
    }
    x->inserted = clusters * static_cast<uint32_t>(cl);
  }
  m.end_pos += x->inserted;
  if (m.stream1->seek(m.stream1_ctx, 0, 0) < 0) return -1;
  int32_t rc = put_header(x->type, ctx, true);
  if (rc == 0) rc = put_moov(x, ctx, x->type == FMT_ISO_MOV, x->moov_size);
  if (rc == 0 && ordered) rc = settle(ctx);
  if (rc < 0) return rc;
  BoxOut out(m.stream1, m.stream1_ctx);
  // What an MSMP4 movie wrote in front at open lies under the `free` box now.
  const uint32_t front = x->type == FMT_ISO_MSMP4 ? ms_front_size(m, static_cast<uint32_t>(cl)) : 0;
  const uint32_t gap = x->inserted + front - 8 - head;
  if (gap) {
    out.head(gap, "free");
    out.zeros(gap - 8);
  }
  out.head(m.end_pos - x->inserted - front + 8, "mdat");
  if ((rc = out.flush()) < 0) return rc;
  return tail(ctx, m.end_pos);
}

int32_t in_place_path(fmt_media_context_t* ctx, ctx_fmt_isomux_t* x, bool ordered = false) {
  fmt_movie_info_t& m = M(ctx);
  const STREAM_DESC* s = m.stream1;
  STREAM_CONTEXT* c = m.stream1_ctx;
  const int32_t cl = cluster_size();
  if (cl <= 0) return -1;
  uint32_t dist = (static_cast<uint32_t>(cl) - m.end_pos % static_cast<uint32_t>(cl)) % static_cast<uint32_t>(cl);
  if (dist > 0 && dist < 8) dist += static_cast<uint32_t>(cl);
  {
    BoxOut out(s, c);
    if (dist) {
      out.head(dist, "free");
      out.zeros(dist - 8);
    }
    if (out.flush() < 0) return out.rc();
  }
  int32_t rc = put_moov(x, ctx, x->type == FMT_ISO_MOV, x->moov_size);
  if (rc == 0 && ordered) rc = settle(ctx);
  if (rc < 0) return rc;
  const int64_t p = s->tell(c);
  if (p < 0 || s->seek(c, x->ftyp_size, 0) < 0) {
    printk("fmt_isomux_close(): Cannot seek.");
    return -1;
  }
  if ((rc = put_be32(s, c, m.end_pos - x->ftyp_size)) < 0) return rc;
  return tail(ctx, static_cast<uint64_t>(p));
}

}  // namespace

// ---- shared with the box writers ----

namespace mw::iso {

uint32_t composition_delay(const fmt_media_context_t* ctx) {
  const fmt_movie_info_t& m = ctx->movie;
  if (m.hierarchy == 0) return static_cast<uint32_t>(std::ceil(m.video_tick));
  return static_cast<uint32_t>((m.m >> 1) * m.video_tick);
}
uint32_t thumb_space() { return st.thumb; }

}  // namespace mw::iso

void fmt_isomux_set_mmgr(const fmt_mmgr_ops_t* ops) { st.mmgr = ops; }
void fmt_msmp4mux_set_silent_frames(const fmt_silent_frame_t* table, uint32_t count) {
  st.silent = table;
  st.silent_count = table ? count : 0;
}
const fmt_mmgr_ops_t* fmt_mux_mmgr() { return st.mmgr; }

int32_t fmt_isomux_init(uint32_t type) {
  static constexpr std::array<uint32_t, 5> bits = {0, 0x1, 0x4, 0x2, 0x8};
  static constexpr std::array<const char*, 5> names = {"", "QOVA msmp4mux was inited before",
                                                       "QOVA movmux was inited before", "QOVA mp4mux was inited before",
                                                       "QOVA 3gpmux was inited before"};
  if (type < 1 || type > 4) {
    printk("ISOMUX: Unknown type, return -1.");
    return -1;
  }
  if (!st.inited) {
    if (!create_mutex(&st.mtx, "QOVA Isomux can't create mutex")) return -1;
    st.inst.fill(ctx_fmt_isomux_t{});
    st.pad_flags = 2;
    st.text_prefix = 1;
    st.thumb = 90000;
    st.inited = true;
  }
  if (st.types & bits[type]) {
    printk("%s", names[type]);
    return -1;
  }
  st.types |= bits[type];
  return 0;
}

int32_t fmt_isomux_set(uintptr_t instance, uintptr_t param, uintptr_t value) {
  if (instance != 0) {
    if (st.inited) ModuleLock lock(st.mtx);
    return -1;
  }
  switch (param) {
    case FMT_ISO_THUMB_SPACE:
      // Below a box header there is no room to reserve.
      if (value != 0 && value < 8) return -1;
      st.thumb = static_cast<uint32_t>(value);
      return 0;
    case FMT_ISO_HEADER_AT_OPEN: st.header_at_open = value ? 1 : 0; return 0;
    default: return -1;
  }
}

int32_t fmt_isomux_get(uintptr_t instance, uintptr_t, uintptr_t) {
  if (instance != 0 && st.inited) ModuleLock lock(st.mtx);
  return -1;
}

int32_t fmt_isomux_copy_read(const uint8_t* in, fmt_iso_copy_t* out) {
  if (!in || !out || !copy_sealed(in, COPY_CHECK_AT)) return -1;
  ctx_fmt_isomux_t x{};
  Reader r{in};
  walk(r, x);
  if (x.in_use != 1 || x.slot >= MAX_INSTANCES || x.sps_len > x.sps.size() || x.pps_len > x.pps.size()) return -1;
  out->type = x.type;
  out->ctime = x.ctime;
  out->last_i = x.last_i;
  out->kcfno = x.kcfno;
  out->sync_cached = x.sync_cached;
  out->index_written = x.index_written;
  std::copy(x.area.begin(), x.area.end(), out->area);
  std::copy(x.wpos.begin(), x.wpos.end(), out->wpos);
  out->sps_len = x.sps_len;
  out->pps_len = x.pps_len;
  return 0;
}

int32_t fmt_isomux_open(fmt_handle_t* h, uint32_t type) {
  static_assert(FMT_ISO_INSTANCE_COPY_SIZE >= 512);
  if (!h || !h->ctx || !st.inited || copy_bytes() > COPY_CHECK_AT) return -1;
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  // Only audio that the sample descriptions can state goes in: PCM has no sizes in MP4.
  if (m.audio_type != 0 && m.audio_type != 1 && m.audio_type != 17 && m.audio_type != 255) {
    printk("ISOMUX: audio type %u cannot be stored", m.audio_type);
    return -1;
  }
  if (m.audio_type == 1 && type != FMT_ISO_MOV) {
    printk("ISOMUX: PCM audio is stored in MOV files only");
    return -1;
  }
  // The MSMP4 movie describes AAC only and carries no extra tracks.
  if (type == FMT_ISO_MSMP4 && ((m.audio_type != 0 && m.audio_type != 255) || m.extra_count)) {
    printk("MSMP4MUX: audio type %u or %u extra tracks cannot be stored", m.audio_type,
           m.extra_count);
    return -1;
  }
  if (m.extra_count > 2 || !m.stream1 || !m.stream1_ctx || !index_desc(ctx) || !m.index_block) return -1;
  ctx_fmt_isomux_t* x = take_instance(st.mtx, st.inst, "QOVA isomux has too many instances");
  if (!x) return -1;
  h->instance = x;
  x->type = type;
  x->rollback = st.rollback;
  x->pad_flags = st.pad_flags;
  x->ver_major = VENDOR_MAJOR;
  x->ver_minor = VENDOR_MINOR;
  x->vendor_size = VENDOR_MAJOR ? 0x80 : VENDOR_MINOR ? 0x28 : 0x24;
  x->udta_reserve = UDTA_RESERVE;
  x->tail_cut = st.tail_cut;
  x->text_prefix = st.text_prefix;
  m.thumb_size = st.thumb;
  m.header_at_open = st.header_at_open;
  fmt_reset_mux_state(ctx);
  time_tm tm{};
  time_get(&tm);
  std::snprintf(m.date, sizeof m.date, "%.4d-%.2d-%.2d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday);
  x->ctime = x->mtime = static_cast<uint32_t>(time_to_sec(&tm) + 2082844800);
  const Rates r = rates_of(m);
  if (r.vd == 0 || m.time_scale == 0) {
    *x = ctx_fmt_isomux_t{};
    h->instance = nullptr;
    return -1;
  }
  // The MS flavour keeps its index in a file of its own, which no recovery reads.
  x->keep_every = type == FMT_ISO_MSMP4 ? UINT32_MAX : std::max<uint32_t>(r.vf, 1);
  x->kept_at = 0;
  printk("fmt_isomux_open(): sizeof p_movie %d, sizeof ctx_fmt_isomux_t %d", 1224, 576);
  uint32_t dur = static_cast<uint32_t>(uint64_t{m.frame_limit} * r.vd / m.time_scale);
  if (type == FMT_ISO_MSMP4) {
    // The movie's index is laid out for its longest run: no longer than the card's free space
    // holds at the encoder's rate, and the run stops there. One shorter than five seconds, with
    // no card to hold it or with an index buffer too small for its lists, is refused before
    // anything is written.
    const int32_t free_kb = root_drive() < 0 ? -1 : free_space();
    if (free_kb < 0) {
      printk("No card?");
      *x = ctx_fmt_isomux_t{};
      h->instance = nullptr;
      return -1;
    }
    const uint64_t rate = m.enc_rate[0] / 8;
    if (rate) {
      const uint64_t fit = uint64_t(free_kb) * 1024 / rate;
      if (fit < dur) {
        dur = static_cast<uint32_t>(fit);
        m.frame_limit = static_cast<uint32_t>(fit * m.time_scale / r.vd);
      }
    }
    const uint32_t need = fmt_index_block_entries() * 4 * FMT_ISO_CACHE_BLOCKS;
    if (m.index_block_size && m.index_block_size < need) {
      printk("MSMP4MUX: Index buffer too small: %d", m.index_block_size);
      *x = ctx_fmt_isomux_t{};
      h->instance = nullptr;
      return -1;
    }
    if (dur < 5) {
      printk("MSMP4MUX: Duration too small: %d", dur);
      *x = ctx_fmt_isomux_t{};
      h->instance = nullptr;
      return -1;
    }
    printk("MSMP4MUX: max_vcfno=%d", m.frame_limit);
  }
  const uint32_t t0 = now_ms();
  const uint32_t P = index_param(ctx, IDX_PARAM_PAGE), C = index_param(ctx, IDX_PARAM_CLUSTER),
                 S = index_param(ctx, IDX_PARAM_SECTOR);
  const uint64_t secs = uint64_t{dur} + 5;
  auto area = [&](uint32_t at, uint64_t bytes) -> uint32_t { return static_cast<uint32_t>(at + bytes); };
  uint32_t e = round_up(round_up(FMT_MOVIE_COPY_SIZE, P) + round_up(FMT_ISO_INSTANCE_COPY_SIZE, S), C);
  x->area[A_SIZE] = e;
  e = area(e, 4 * r.af * secs);
  x->area[A_OFF] = e = round_up(e, P);
  e = area(e, 4 * r.af * secs);
  x->area[V_SIZE] = e = round_up(e, C);
  e = area(e, 4 * r.vf * secs);
  x->area[V_OFF] = e = round_up(e, P);
  e = area(e, 4 * r.vf * secs);
  x->area[CTTS] = e = round_up(e, P);
  e = area(e, 8 * r.vf * secs);
  x->area[SYNC] = e = round_up(e, C);
  e = area(e, 4 * r.kf * secs);
  for (uint32_t t = 0; t < m.extra_count; ++t) {
    x->area[x_size(t)] = e = round_up(e, C);
    e = area(e, 4 * r.xf[t] * secs);
    x->area[x_off(t)] = e = round_up(e, C);
    e = area(e, 4 * r.xf[t] * secs);
  }
  e = round_up(e, C) + (m.extra_count ? C : 0);
  x->wpos = x->area;
  const INDEX_DESC* id = index_desc(ctx);
  if (id->open(index_ctx(ctx), m.index_name, static_cast<int32_t>(e)) < 0) {
      printk("fmt_isomux_open(): Detect write error.");
    ctx->head.io_error = 1;
    release(ctx, x);
    h->instance = nullptr;
    return -1;
  }
  x->index_open = true;
  printk("ISO muxer[%d] takes %d ms to open the index file %d %d vdelta %f", ctx->head.stream_index,
         now_ms() - t0, m.size_limit, m.frame_limit, m.video_tick);
  const uint32_t entries = fmt_index_block_entries();
  m.index_block_size = entries * 4 * FMT_ISO_CACHE_BLOCKS;
  auto* cache = static_cast<uint32_t*>(m.index_block);
  for (uint32_t l = 0; l < LISTS; ++l) x->cache[l] = cache + LIST_BLOCK[l] * entries;
  x->tmpl = templates(type);
  int32_t rc = 0;
  if (m.header_at_open || type == FMT_ISO_MSMP4) rc = put_header(type, ctx, false);
  if (rc == 0) rc = write_copies(ctx, x);
  if (rc < 0) {
    printk("fmt_isomux_open(): Detect write error.");
    ctx->head.io_error = 1;
    release(ctx, x);
    h->instance = nullptr;
    return rc;
  }
  printk("fmt_isomux_open done");
  return 0;
}

int32_t fmt_isomux_process(fmt_handle_t* h, uint32_t op, uint32_t limit) {
  ctx_fmt_isomux_t* x = nullptr;
  {
    ModuleLock lock(st.mtx);
    x = h ? static_cast<ctx_fmt_isomux_t*>(h->instance) : nullptr;
  }
  if (!x || !h->ctx) return -1;
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  if (op != FMT_OP_FORWARD) {
    printk("fmt_isomux_process(): mode != FMT_OP_FORWARD");
    return -1;
  }
  if (m.video_last_pts == FMT_NO_TIME && m.audio_last_pts == FMT_NO_TIME) return FMT_MUX_ENDED;
  const uint32_t at_entry = m.video_frames;
  const uint32_t S = index_param(ctx, IDX_PARAM_SECTOR);
  const uint32_t N = fmt_index_block_entries();
  const bool msmp4 = x->type == FMT_ISO_MSMP4;
  const uint32_t bound = !limit ? UINT32_MAX : msmp4 ? limit + limit / 2 : 2 * limit;
  uint32_t pictures = 0;
  while (pictures < bound) {
    int32_t rc = 0;
    if (m.video_block_frames >= N) rc = spill_video(ctx, x, S, N);
    if (rc == 0 && m.video_block_frames && m.video_frames - x->kept_at >= x->keep_every)
      rc = keep_tables(ctx, x, S);
    if (rc == 0 && m.audio_consumed >= N) {
      rc = spill_whole(ctx, x, A_SIZE, N, S);
      if (rc == 0) rc = spill_whole(ctx, x, A_OFF, N, S);
      if (rc == 0) {
        m.audio_consumed = 0;
        x->index_written = 1;
      }
    }
    // Lists that fill faster than the video (every frame a key frame, busy extra tracks) go out
    // on their own before they overrun their blocks.
    if (rc == 0 && x->sync_cached >= N) {
      rc = spill_partial(ctx, x, SYNC, x->sync_cached, S, true);
      x->index_written = 1;
    }
    for (uint32_t t = 0; rc == 0 && t < m.extra_count; ++t)
      if (m.extra[t].index_blocks >= N) {
        rc = spill_extra(ctx, x, t, S);
        x->index_written = 1;
      }
    if (rc < 0) {
      printk("fmt_isomux_process(): Detect index write error.");
      ctx->head.io_error = 1;
      return -1;
    }
    // The stream with the earliest decode time; a tie goes to the video.
    int which = m.video_last_pts <= m.audio_last_pts ? 0 : 1;
    uint64_t best = which == 0 ? m.video_last_pts : m.audio_last_pts;
    for (uint32_t t = 0; t < m.extra_count; ++t)
      if (m.extra[t].last_pts < best) {
        best = m.extra[t].last_pts;
        which = 2 + static_cast<int>(t);
      }
    if (msmp4 && which == 1 && gop_open(ctx)) which = 0;
    rc = which == 0   ? video_sample(ctx, x, limit, pictures)
         : which == 1 ? audio_sample(ctx, x)
                      : track_sample(ctx, x, static_cast<uint32_t>(which - 2));
    if (rc < 0) return rc;
    if (m.video_last_pts == FMT_NO_TIME && m.audio_last_pts == FMT_NO_TIME) return FMT_MUX_ENDED;
  }
  return static_cast<int32_t>(m.video_frames - at_entry);
}

int32_t fmt_isomux_close(fmt_handle_t* h, uint32_t type) {
  if (!st.inited) return -1;
  ModuleLock lock(st.mtx);
  printk("closing mp4..");
  auto* x = h ? static_cast<ctx_fmt_isomux_t*>(h->instance) : nullptr;
  if (!x || !h->ctx) {
    printk("fmt_isomux_close ctx is NULL");
    return -1;
  }
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  const uint32_t t0 = now_ms();
  int32_t result = 0;
  auto finish = [&](int32_t rc) {
    release(ctx, x);
    h->instance = nullptr;
    printk("isomux close done");
    return rc;
  };
  if (m.video_last_pts != FMT_NO_TIME || m.audio_last_pts != FMT_NO_TIME) {
    printk("ISOMUX: vdts %llx adts %llx != MAX_TIMESTAMP", static_cast<unsigned long long>(m.video_last_pts),
           static_cast<unsigned long long>(m.audio_last_pts));
    return finish(-1);
  }
  (void)type;
  if (pad_silence(ctx, x) < 0) {
    printk("fmt_msmp4mux_close(): Detect write error");
    ctx->head.io_error = 1;
    return finish(-1);
  }
  if (x->index_written) {
    int32_t rc = 0;
    auto put = [&](uint32_t list, uint32_t n) {
      if (rc == 0 && n) rc = index_write(ctx, x->wpos[list], n * entry_bytes(list), x->cache[list]);
    };
    put(A_SIZE, m.audio_consumed);
    put(A_OFF, m.audio_consumed);
    put(V_SIZE, m.video_block_frames);
    put(V_OFF, m.video_block_frames);
    put(SYNC, x->sync_cached);
    put(CTTS, m.video_block_frames);
    for (uint32_t t = 0; t < m.extra_count; ++t) {
      put(x_size(t), m.extra[t].index_blocks);
      put(x_off(t), m.extra[t].index_blocks);
    }
    if (rc < 0) {
      printk("fmt_isomux_close(): Detect index write error");
      ctx->head.io_error = 1;
      return finish(rc);
    }
  }
  if (m.audio_type && m.audio_frames && audio_runs_past(m, m.audio_frames)) {
    printk("audio duration > video duraion, acfno --");
    --m.audio_frames;
  }
  if ((x->pad_flags & 1) == 0) {
    x->sps_len -= x->sps_pad;
    x->pps_len -= x->pps_pad;
  }
  x->ftyp_size = ftyp_size(x->type, m);
  if (prepare_tables(x, ctx) < 0) {
    printk("fmt_msmp4mux_close(): Detect index write error");
    ctx->head.io_error = 1;
    return finish(-1);
  }
  x->moov_size = calc_moov_size(x, ctx, x->type == FMT_ISO_MOV);
  const int64_t end = m.stream1->tell(m.stream1_ctx);
  m.end_pos = static_cast<uint32_t>(end < 0 ? 0 : end);
  printk("Before insert, p_movie->end_pos=%x %u", m.end_pos, m.header_at_open);
  result = m.header_at_open ? in_place_path(ctx, x) : insert_path(ctx, x);
  if (result < 0) {
    printk("isomux close: put moov failed.");
    printk("fmt_isomux_close(): Detect write error");
    ctx->head.io_error = 1;
    return finish(result);
  }
  printk("ISO muxer takes %d ms to close the ISO file", now_ms() - t0);
  x->moov_size = 0;
  return finish(0);
}

int32_t fmt_isomux_calculate_needed_index_size(uint32_t* req, uint32_t type) {
  if (!req) return -1;
  const char* which = type == FMT_ISO_MOV ? "%s:mov" : type == FMT_ISO_MP4 ? "%s:mp4" : "%s:default..";
  printk_lvl(MOD_FORMAT, 5, 0, which, "fmt_isomux_calculate_needed_index_size");
  printk_lvl(MOD_FORMAT, 5, 0, which, "_get_all_metadata_rates");
  auto* ctx = context_of_word(req[0]);
  if (!ctx) return -1;
  const fmt_movie_info_t& m = ctx->movie;
  const Rates r = rates_of(m);
  uint32_t T = 0;
  for (uint32_t t = 0; t < std::min<uint32_t>(m.extra_count, 2); ++t) T += r.xf[t];
  const uint32_t R = 16 * r.vf + 4 * r.kf + 8 * r.af + 8 * T;
  const uint32_t L = 6;  // enabled rows: video ids 1, 3, 4, 5; audio ids 3, 4
  const uint32_t P = index_param(ctx, IDX_PARAM_PAGE), C = index_param(ctx, IDX_PARAM_CLUSTER);
  req[2] += 5 * L * R;
  req[2] += round_up(round_up(FMT_MOVIE_COPY_SIZE, P) + FMT_ISO_INSTANCE_COPY_SIZE, C) - 1805 + 5 * C;
  req[2] += (P - 1) * (L + 2 * m.extra_count);
  const uint32_t g = (uint32_t{m.n} * m.idr_interval) % 65536;
  uint32_t ga = 0;
  if (m.audio_type && m.time_scale && m.audio_samples_per_frame)
    ga = static_cast<uint32_t>((uint64_t{m.n} * r.vd * m.idr_interval * m.sample_rate /
                                    (uint64_t{m.time_scale} * m.audio_samples_per_frame) +
                                1) %
                               65536);
  uint32_t y = 16 * g + 8 * ga + 4;
  for (uint32_t t = 0; t < std::min<uint32_t>(m.extra_count, 2); ++t)
    if (m.time_scale) y += static_cast<uint32_t>(uint64_t{m.idr_interval} * m.n * r.vd / m.time_scale) * r.xf[t] * 8;
  req[3] = y + y / 64;
  req[4] = m.idr_interval * m.n * r.vd;
  req[5] = m.time_scale;
  req[7] = uint32_t{m.n} * m.idr_interval;
  return 0;
}

int32_t fmt_isomux_estimate_space(const uint32_t* q) {
  if (!q) return -1;
  const uint32_t n = q[0] >> 13;
  if (n == 0 || q[1] == 0) return -1;
  uint32_t t = q[9] / n;
  t += t / 8;
  const uint32_t u = (q[2] + q[1] / 2) / q[1];
  const uint32_t c = q[3] > 1 ? 2 : 1;
  const uint64_t z = q[8] == 0 ? 0
                               : uint64_t{12 + 8 * c} * t * u + uint64_t{t} * ((q[7] + 512) >> 10) * 8 + 0x3800;
  return static_cast<int32_t>(5 * n + (z >> 9));
}

// ---- recovery of a recording that stopped before its close ----

namespace {

constexpr uint32_t WINDOW = 512, WINDOWS = 8;
constexpr uint32_t TABLE_BUFFER = 48 * 1024;

// Index entries read through 512-byte windows, one per list (the walk goes along several lists
// at once).
struct EntryReader {
  fmt_media_context_t* ctx;
  uint8_t* win;  // WINDOWS windows of WINDOW bytes
  std::array<uint32_t, WINDOWS> base;
  int32_t rc = 0;
  EntryReader(fmt_media_context_t* c, uint8_t* w) : ctx(c), win(w) { base.fill(UINT32_MAX); }
  const uint8_t* at(uint32_t list, uint32_t pos) {
    const uint32_t k = list % WINDOWS, b = pos / WINDOW * WINDOW;
    uint8_t* w = win + k * WINDOW;
    if (b != base[k]) {
      if ((rc = index_read(ctx, b, WINDOW, w)) < 0) return nullptr;
      base[k] = b;
    }
    return w + (pos - b);
  }
  // Sizes and sync numbers are kept big-endian, chunk offsets in the processor's order.
  bool be(uint32_t list, uint32_t pos, uint32_t& out) {
    const uint8_t* p = at(list, pos);
    if (p) out = get_be32(p);
    return p != nullptr;
  }
  bool ne(uint32_t list, uint32_t pos, uint32_t& out) {
    const uint8_t* p = at(list, pos);
    if (p) out = get_le32(p);
    return p != nullptr;
  }
};

using mw::format::PoolBlock;

// The entries a list holds in the index, or -1 when its region is not one the index can hold.
int64_t entries_of(const ctx_fmt_isomux_t& x, uint32_t list, uint32_t index_size) {
  const uint32_t w = entry_bytes(list);
  const uint32_t a = x.area[list], p = x.wpos[list];
  if (a < FMT_MOVIE_COPY_SIZE || p < a || p > index_size || (p - a) % w) return -1;
  return (p - a) / w;
}

// Every value the recovery divides by, indexes with or compares against is checked before use:
// a torn, foreign or damaged image leaves the file alone.
bool images_sane(const ctx_fmt_isomux_t& x, const fmt_media_context_t* ctx, uint32_t index_size) {
  const fmt_movie_info_t& m = ctx->movie;
  if (x.in_use != 1 || x.slot >= MAX_INSTANCES || x.sps_len > x.sps.size() ||
      x.pps_len > x.pps.size() || x.sps_pad > x.sps_len || x.pps_pad > x.pps_len)
    return false;
  if (x.type != FMT_ISO_MOV && x.type != FMT_ISO_MP4 && x.type != FMT_ISO_3GP) return false;
  if (m.video_type == 0 || m.m == 0 || m.n == 0 || m.frame_tick == 0 || m.time_scale == 0 ||
      m.width == 0 || m.height == 0 || m.header_at_open > 1 || m.extra_count > 2 ||
      uint32_t{m.m} > m.n || m.idr_interval > 0xFFFF)
    return false;
  if (m.audio_type && (m.sample_rate == 0 || m.audio_samples_per_frame == 0)) return false;
  for (uint32_t t = 0; t < m.extra_count; ++t)
    if (m.extra[t].period == 0) return false;
  for (uint32_t l : {V_SIZE, V_OFF, CTTS, SYNC})
    if (entries_of(x, l, index_size) < 0) return false;
  if (m.audio_type &&
      (entries_of(x, A_SIZE, index_size) < 0 || entries_of(x, A_OFF, index_size) < 0))
    return false;
  for (uint32_t t = 0; t < m.extra_count; ++t)
    if (entries_of(x, x_size(t), index_size) < 0 || entries_of(x, x_off(t), index_size) < 0)
      return false;
  bool named = false;
  for (char16_t u : ctx->head.name) named = named || u == 0;
  return named && ctx->head.name[0] != 0;
}

// The keep record, when it continues these images (the same recording, no list behind their
// write positions), gives the lists' ends since the last spill; anything else leaves the images
// as they are.
void take_keep_record(ctx_fmt_isomux_t& x, fmt_media_context_t* ctx, uint32_t index_size) {
  const uint32_t s = index_param(ctx, IDX_PARAM_SECTOR), p = index_param(ctx, IDX_PARAM_PAGE);
  if (s < 512 || s > 4096 || p == 0) return;
  const uint32_t at = keep_record_at(x, p, s);
  std::vector<uint8_t> rec(s);
  if (!at || index_read(ctx, at, s, rec.data()) < 0) return;
  if (get_le32(&rec[0]) != KEEP_MAGIC || !copy_sealed(rec.data(), KEEP_CHECK_AT) ||
      get_le32(&rec[4]) != x.ctime || get_le32(&rec[8]) != x.area[V_SIZE])
    return;
  ctx_fmt_isomux_t kept = x;
  for (uint32_t l = 0; l < LISTS; ++l) {
    kept.wpos[l] = get_le32(&rec[KEEP_ENDS_AT + 4 * l]);
    if (kept.wpos[l] < x.wpos[l]) return;
  }
  kept.sync_cached = 0;
  if (!images_sane(kept, ctx, index_size)) return;
  x = kept;
  for (uint32_t t = 0; t < ctx->movie.extra_count; ++t) ctx->movie.extra[t].index_blocks = 0;
}

// The file's chain cut to its size: a write the power cut short may have linked clusters on
// past the size the card kept, which no cluster deletion at the tail reaches when the new end
// falls in the same cluster.
void trim_chain(const fmt_media_context_t* ctx) {
  FF_FILE* f =
      ff_fopen(reinterpret_cast<const char*>(ctx->head.name), reinterpret_cast<const char*>(u"r+"));
  if (!f) return;
  if (ff_ftrim(f) < 0)
    printk("fmt_isomux_recover(): the chain past the file stays %d", ff_errnum());
  ff_fclose(f);
}

// Reads n bytes at a file position.
bool read_at(const fmt_movie_info_t& m, uint64_t pos, void* buf, int32_t n) {
  return m.stream1->seek(m.stream1_ctx, static_cast<int64_t>(pos), 0) >= 0 &&
         m.stream1->read(m.stream1_ctx, n, buf) == n;
}

}  // namespace

int32_t fmt_isomux_recover(std::span<const uint8_t, FMT_ISO_INSTANCE_COPY_SIZE> image,
                           fmt_media_context_t* ctx, uint32_t index_size) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE || !ctx->movie.stream1 || !ctx->movie.stream1_ctx ||
      !index_desc(ctx))
    return -1;
  fmt_movie_info_t& m = ctx->movie;
  bool opened = false;
  auto fail = [&](const char* line, int32_t rc = -1) {
    if (line) printk("%s", line);
    if (opened) m.stream1->close(m.stream1_ctx);
    printk("fmt_isomux_recover(): Detect write error.");
    ctx->head.io_error = 1;
    return rc < 0 ? rc : -1;
  };
  const int32_t cl = cluster_size();
  if (cl <= 0) return fail(nullptr);
  const auto cs = static_cast<uint32_t>(cl);
  PoolBlock window(WINDOW * WINDOWS);
  if (!window.p) return fail("fmt_isomux_recover(): Cannot get HEAP");
  printk("%s: Width=%d Height=%d %u", "fmt_isomux_recover", m.width, m.height, m.header_at_open);
  ctx_fmt_isomux_t x{};
  if (!copy_sealed(image.data(), COPY_CHECK_AT))
    return fail("fmt_isomux_recover(): the muxer image is torn or foreign");
  Reader rd{image.data()};
  walk(rd, x);
  const uint32_t media = fmt_get_media_type_by_ext(ctx->head.name);
  if (!images_sane(x, ctx, index_size) || (media != FMT_TYPE_MOV && media != FMT_TYPE_MP4) ||
      (media == FMT_TYPE_MOV) != (x.type == FMT_ISO_MOV))
    return fail("fmt_isomux_recover(): the images hold values out of range");
  take_keep_record(x, ctx, index_size);

  // Entries written, and the frames of whole anchor groups among them.
  const uint32_t M = m.m, N = m.n;
  const auto v = static_cast<uint32_t>(
      std::min({entries_of(x, V_SIZE, index_size), entries_of(x, V_OFF, index_size),
                entries_of(x, CTTS, index_size)}));
  const uint32_t C = v - v % M;
  const bool audio = m.audio_type != 0;
  const auto a = audio ? static_cast<uint32_t>(std::min(entries_of(x, A_SIZE, index_size),
                                                        entries_of(x, A_OFF, index_size)))
                       : 0u;
  // Lists filled at their own pace keep their last partial sector in the index too.
  auto partial = [&](uint32_t list, uint32_t cached) {
    const uint64_t n = uint64_t(entries_of(x, list, index_size)) + cached;
    return static_cast<uint32_t>(std::min<uint64_t>(n, (index_size - x.area[list]) / 4));
  };
  const uint32_t K = partial(SYNC, x.sync_cached);
  const double vdur = m.frame_tick;
  const double adur =
      audio ? double(m.time_scale) * m.audio_samples_per_frame / m.sample_rate : 1.0;
  std::array<uint32_t, 2> xn{}, xlimit{};
  for (uint32_t t = 0; t < m.extra_count; ++t) {
    xn[t] = std::min(partial(x_size(t), m.extra[t].index_blocks),
                     partial(x_off(t), m.extra[t].index_blocks));
    xlimit[t] = static_cast<uint32_t>(C * vdur / m.extra[t].period);
  }
  // Audio counts only when the movie has audio: a recording with the microphone off recovers.
  if ((m.idr_interval && N * m.idr_interval > C) || 2 * N > C || (audio && 2 * N > a)) {
    printk("fmt_isomux_recover(): Not enough video frames");
    return fail(nullptr);
  }
  if ((x.pad_flags & 1) == 0) {
    x.sps_len -= x.sps_pad;
    x.pps_len -= x.pps_pad;
  }
  m.video_tick = vdur;
  m.audio_frame_duration = adur;
  const int32_t orc = m.stream1->open(m.stream1_ctx, ctx->head.name, u"r+");
  if (orc != 0) {
    printk("fmt_isomux_recover(): r_sink->open() return %d", orc);
    return fail(nullptr);
  }
  opened = true;
  const uint64_t fsize = mw_get_file_size(ctx->head.name);
  if (fsize == 0) return fail("fmt_isomux_recover(): No bitstream");

  EntryReader ix{ctx, static_cast<uint8_t*>(window.p)};
  // Where the payload lies now. A recording without its header begins with its first picture;
  // an earlier run of the recovery, cut by a power loss, may have left clusters inserted in front
  // (the picture behind them) or a whole header (its `mdat` naming the payload's end). The
  // header is then written again where it lies, never a second one in front.
  uint64_t shift = 0, bound = fsize;
  uint8_t b8[8] = {};
  const uint32_t ftyp = x.type == FMT_ISO_MOV ? 24u : 32u;
  if (m.header_at_open) {
    if (!read_at(m, ftyp, b8, 8) || std::memcmp(b8 + 4, "mdat", 4) != 0)
      return fail("fmt_isomux_recover(): no mdat behind the file type");
    if (const uint32_t msz = get_be32(b8)) bound = std::min<uint64_t>(fsize, uint64_t{ftyp} + msz);
  } else {
    uint32_t voff0 = 0;
    if (!ix.ne(V_OFF, x.area[V_OFF], voff0))
      return fail("fmt_isomux_recover(): idx_func->read() fail");
    bool found = false;
    if (read_at(m, 0, b8, 8) && std::memcmp(b8 + 4, "ftyp", 4) == 0) {
      uint64_t at = 0;
      for (int boxes = 0; boxes < 8 && at + 8 <= fsize && read_at(m, at, b8, 8); ++boxes) {
        const uint32_t bs = get_be32(b8);
        if (std::memcmp(b8 + 4, "mdat", 4) == 0) {
          shift = at + 8;
          bound = std::min<uint64_t>(fsize, at + bs) - std::min<uint64_t>(shift, at + bs);
          found = bs >= 8 && shift % cs == 0;
          break;
        }
        if (bs < 8) break;
        at += bs;
      }
    }
    for (uint64_t d = 0; !found && d + voff0 + 5 <= fsize; d += cs) {
      uint8_t sig[5] = {};
      if (read_at(m, d + voff0, sig, 5) && get_be32(sig) == 2 && (sig[4] & 0x1F) == 9) {
        found = true;
        shift = d;
        bound = fsize - d;
      }
    }
    if (!found)
      return fail("fmt_isomux_recover(): the first picture is not where the index puts it");
  }

  // The last key frame whose group's anchor, audio and extra samples all lie in the file.
  uint32_t s_ok = 0, i_ok = 0;
  uint64_t end = 0, last_v = 0, last_a = 0;
  std::array<uint64_t, 2> last_x{};
  uint32_t prev_s = 0;
  for (uint32_t i = 0; i < K; ++i) {
    uint32_t s = 0;
    if (!ix.be(SYNC, x.area[SYNC] + 4 * i, s)) break;
    if (s == 0 || s <= prev_s) break;
    prev_s = s;
    const uint32_t k = s - 1;
    if (uint64_t{M} + k > C || uint64_t{M} + k >= v) break;
    const uint32_t vi = M + k;
    uint32_t off = 0, size = 0;
    if (!ix.ne(V_OFF, x.area[V_OFF] + 4 * vi, off) || !ix.be(V_SIZE, x.area[V_SIZE] + 4 * vi, size))
      break;
    if (uint64_t{off} + size > bound || off < last_v) break;
    uint64_t e = uint64_t{off} + size;
    uint32_t aoff = 0, asize = 0;
    if (audio) {
      const auto j = static_cast<uint64_t>(vi * vdur / adur);
      if (j >= a || !ix.ne(A_OFF, x.area[A_OFF] + 4 * static_cast<uint32_t>(j), aoff) ||
          !ix.be(A_SIZE, x.area[A_SIZE] + 4 * static_cast<uint32_t>(j), asize))
        break;
      if (uint64_t{aoff} + asize > bound || aoff < last_a) break;
      e = std::max<uint64_t>(e, uint64_t{aoff} + asize);
    }
    bool ok = true;
    std::array<uint32_t, 2> xo{};
    for (uint32_t t = 0; ok && t < m.extra_count; ++t) {
      const auto j = static_cast<uint64_t>(vi * vdur / m.extra[t].period);
      uint32_t xs = 0;
      ok = j <= xlimit[t] && j < xn[t] &&
           ix.ne(x_off(t), x.area[x_off(t)] + 4 * static_cast<uint32_t>(j), xo[t]) &&
           ix.be(x_size(t), x.area[x_size(t)] + 4 * static_cast<uint32_t>(j), xs) &&
           uint64_t{xo[t]} + xs <= bound && xo[t] >= last_x[t];
      if (ok) e = std::max<uint64_t>(e, uint64_t{xo[t]} + xs);
    }
    if (!ok) break;
    s_ok = s;
    i_ok = i + 1;
    last_v = off;
    last_a = aoff;
    for (uint32_t t = 0; t < 2; ++t) last_x[t] = xo[t];
    end = std::max(end, e);
  }
  if (ix.rc < 0) {
    printk("fmt_isomux_recover(): idx_func->read() return %d", ix.rc);
    return fail(nullptr);
  }
  // The tables cut before that key frame: the movie ends on a whole group of pictures. (Keeping
  // the key frame with the pictures decoded right after it would leave B pictures whose later
  // anchor is missing, pictures a player never shows.)
  if (s_ok < 2) {
    printk("fmt_isomux_recover(): Not enough video frames");
    return fail(nullptr);
  }
  m.video_frames = s_ok - 1;
  x.kcfno = i_ok - 1;
  m.audio_frames = audio ? std::min(a, static_cast<uint32_t>(m.video_frames * vdur / adur)) : 0;
  for (uint32_t t = 0; t < m.extra_count; ++t)
    m.extra[t].frames =
        std::min(xn[t], static_cast<uint32_t>(m.video_frames * vdur / m.extra[t].period));
  // The payload keeps the bytes up to the end of every sample the walk accepted, so that a second
  // run after a cut, bounded by the payload it wrote, accepts the same key frame.
  x.index_written = 1;
  x.index_open = false;
  x.tmpl = templates(x.type);
  m.end_pos = static_cast<uint32_t>(end);

  PoolBlock table(TABLE_BUFFER);
  if (!table.p) return fail("fmt_isomux_recover(): Cannot get HEAP");
  m.index_block = table.p;
  m.index_block_size = TABLE_BUFFER;
  printk("Recover : r_movie->end_pos = %x", m.end_pos);
  if (m.stream1->seek(m.stream1_ctx, static_cast<int64_t>(end + shift), 0) < 0)
    return fail("fmt_isomux_recover(): Cannot r_sink->seek");
  x.ftyp_size = ftyp_size(x.type, m);
  x.moov_size = calc_moov_size(&x, ctx, x.type == FMT_ISO_MOV);
  int32_t rc = 0;
  if (m.header_at_open) {
    // The payload's end goes down first: a second run after a cut keeps to it.
    BoxOut o(m.stream1, m.stream1_ctx);
    if (m.stream1->seek(m.stream1_ctx, x.ftyp_size, 0) < 0)
      return fail("fmt_isomux_recover(): Cannot r_sink->seek");
    o.be32(m.end_pos - x.ftyp_size);
    rc = o.flush();
    if (rc == 0) rc = settle(ctx);
    if (rc == 0 && m.stream1->seek(m.stream1_ctx, static_cast<int64_t>(end), 0) < 0) rc = -1;
    if (rc == 0) rc = in_place_path(ctx, &x, true);
  } else {
    rc = insert_path(ctx, &x, static_cast<uint32_t>(shift), true);
  }
  if (rc < 0) return fail("fmt_isomux_recover(): put moov failed.", rc);
  m.stream1->close(m.stream1_ctx);
  opened = false;
  if (m.header_at_open) {
    trim_chain(ctx);
    return 0;
  }

  // The clusters behind the payload go, and one `free` box fills what is left of the last.
  const char* path = reinterpret_cast<const char*>(ctx->head.name);
  const uint64_t L = (uint64_t{m.end_pos} + cs - 1) / cs * cs;
  const uint64_t size_now = mw_get_file_size(ctx->head.name);
  const uint64_t Z = (size_now + cs - 1) / cs * cs;
  if (Z > L) {
    const auto n = static_cast<uint32_t>((Z - L) / cs);
    const int got = ff_cdelete(path, static_cast<uint32_t>(L / cs), n);
    if (got != static_cast<int>(n)) {
      printk("fmt_isomux_recover(): pf_cdelete failed %d", ff_errnum());
      return fail(nullptr);
    }
  }
  const uint64_t left = mw_get_file_size(ctx->head.name);
  if (left != m.end_pos) {
    if (m.stream1->open(m.stream1_ctx, ctx->head.name, u"r+") != 0) return fail(nullptr);
    opened = true;
    if (m.stream1->seek(m.stream1_ctx, m.end_pos, 0) < 0)
      return fail("fmt_isomux_recover(): Cannot r_sink->seek");
    BoxOut o(m.stream1, m.stream1_ctx);
    const uint64_t rest = left > m.end_pos ? left - m.end_pos : 0;
    // A box header needs 8 bytes: a shorter rest grows into the smallest box, inside the file.
    if (rest < 9) {
      o.head(9, "free");
      o.u8(0);
    } else {
      o.head(static_cast<uint32_t>(rest), "free");
      o.zeros(static_cast<uint32_t>(rest - 8));
    }
    if (o.flush() < 0) return fail("fmt_isomux_recover(): put_be32() fail.");
    m.stream1->close(m.stream1_ctx);
    opened = false;
  }
  trim_chain(ctx);
  return 0;
}
