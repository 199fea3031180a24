// What every muxer of the format module shares: the mux manager's calls on a movie context, the
// index back-end's sizes and writes, the root drive's cluster size, and the explicit little-endian
// walk that turns an instance record into the copy kept beside the index for recovery.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "arch/dram.h"
#include "fmt_priv.h"
#include "kernel.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isomux.h"
#include "printk.h"

namespace mw::mux {

inline uint32_t round_up(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

inline uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

inline const INDEX_DESC* index_desc(const fmt_media_context_t* ctx) {
  return static_cast<const INDEX_DESC*>(ctx->movie.index_ops);
}
inline INDEX_CONTEXT* index_ctx(const fmt_media_context_t* ctx) {
  return static_cast<INDEX_CONTEXT*>(ctx->movie.index_instance);
}

// A size parameter of the context's index back-end; 512 when it gives none.
inline uint32_t index_param(const fmt_media_context_t* ctx, uint32_t id) {
  const INDEX_DESC* d = index_desc(ctx);
  uint32_t v = 0;
  if (!d || !d->get_param || d->get_param(index_ctx(ctx), id, &v) < 0 || v == 0) return 512;
  return v;
}

// 0, or the back-end's negative result (-1 for a short write).
inline int32_t index_write(const fmt_media_context_t* ctx, uint32_t at, uint32_t n, const void* p) {
  const INDEX_DESC* d = index_desc(ctx);
  if (!d) return -1;
  const int32_t rc = d->write(index_ctx(ctx), at, n, p);
  return rc == static_cast<int32_t>(n) ? 0 : (rc < 0 ? rc : -1);
}
inline int32_t index_read(const fmt_media_context_t* ctx, uint32_t at, uint32_t n, void* p) {
  const INDEX_DESC* d = index_desc(ctx);
  if (!d || !d->read) return -1;
  const int32_t rc = d->read(index_ctx(ctx), at, n, p);
  return rc == static_cast<int32_t>(n) ? 0 : (rc < 0 ? rc : -1);
}

// The movie context a 32-bit word of a request names: its DRAM address (the word cannot hold a
// host pointer); null for a word outside DRAM.
inline fmt_media_context_t* context_of_word(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE < DRAM_SIZE
             ? static_cast<fmt_media_context_t*>(dram_ptr(w))
             : nullptr;
}

// Prints the writer's line, marks the context's I/O error and answers a negative result.
inline int32_t fail_io(fmt_media_context_t* ctx, const char* msg, int32_t rc) {
  printk("%s", msg);
  ctx->head.io_error = 1;
  return rc < 0 ? rc : -1;
}

// A module's mutex held for a scope.
using ModuleLock = ::mw::format::MutexLock;

// Creates a module's mutex into `out`; false, with the module's line, when none is left.
inline bool create_mutex(ID* out, const char* fail_line) {
  const T_CMTX cm{TA_TFIFO, 0};
  const ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("%s", fail_line);
    return false;
  }
  *out = static_cast<ID>(mtx);
  return true;
}

// Takes the first free instance of a module's table under its mutex: zero-filled, marked in use
// with its slot; null, with the module's line, when every one is taken.
template <class Inst, size_t N>
Inst* take_instance(ID mtx, std::array<Inst, N>& table, const char* full_line) {
  Inst* x = nullptr;
  {
    ModuleLock lock(mtx);
    for (size_t i = 0; i < N && !x; ++i)
      if (!table[i].in_use) {
        x = &table[i];
        *x = Inst{};
        x->in_use = 1;
        x->slot = static_cast<decltype(x->slot)>(i);
      }
  }
  if (!x) printk("%s", full_line);
  return x;
}

// What a peek of an audio or extra-track frame means: 1, a frame to write; 0, the stream has
// ended (at its end marker, consumed, or with the video) and its time is all ones; -2 not ready;
// -1 a failed peek, with the muxer's line. A stream that follows the video ends with it.
template <class Consume>
int32_t follow_peek(const fmt_movie_info_t& m, int32_t rc, const bits_info_t* d, uint64_t& time,
                    const char* fail_line, Consume consume, bool follows_video = true) {
  if (rc & 0x80) {
    printk("%s", fail_line);
    return -1;
  }
  if (follows_video && m.video_last_pts == FMT_NO_TIME) {
    time = FMT_NO_TIME;
    return 0;
  }
  if (rc == 2) return FMT_MUX_NOT_READY;
  if (rc == 0x41) {
    consume();
    time = FMT_NO_TIME;
    return 0;
  }
  return rc == 0 && d ? 1 : -1;
}

// Whether `frames` sound frames last longer than the file's pictures: the close leaves the last
// one out of the tables then.
inline bool audio_runs_past(const fmt_movie_info_t& m, uint32_t frames) {
  return double(frames) * m.audio_frame_duration > double(m.video_frames) * m.video_tick;
}

// The root drive and its cluster size.
int32_t root_drive();
int32_t cluster_size();
int32_t free_space();

// ---- the mux manager's calls (the table the recorder handed over) ----
inline int32_t peek_video(fmt_media_context_t* c, uint32_t n, bits_info_t** d) {
  const fmt_mmgr_ops_t* o = fmt_mux_mmgr();
  return o && o->copy_index_desc ? o->copy_index_desc(c, n, d) : 0x81;
}
inline int32_t peek_audio(fmt_media_context_t* c, uint32_t n, bits_info_t** d) {
  const fmt_mmgr_ops_t* o = fmt_mux_mmgr();
  return o && o->peek_frame ? o->peek_frame(c, n, d) : 0x81;
}
inline int32_t peek_track(fmt_media_context_t* c, uint32_t t, uint32_t n, bits_info_t** d) {
  const fmt_mmgr_ops_t* o = fmt_mux_mmgr();
  return o && o->peek_track_frame ? o->peek_track_frame(c, t, n, d) : 0x81;
}
// One descriptor of the stream consumed: the context's read position first, then the manager.
inline int32_t video_consumed(fmt_media_context_t* c) {
  ++c->movie.video_read_pos;
  const fmt_mmgr_ops_t* o = fmt_mux_mmgr();
  return o && o->inc_index_count ? o->inc_index_count(c) : 0;
}
inline int32_t audio_consumed(fmt_media_context_t* c) {
  ++c->movie.audio_read_pos;
  const fmt_mmgr_ops_t* o = fmt_mux_mmgr();
  return o && o->frame_consumed ? o->frame_consumed(c) : 0;
}
inline int32_t track_consumed(fmt_media_context_t* c, uint32_t t) {
  ++c->movie.extra[t].read_count;
  const fmt_mmgr_ops_t* o = fmt_mux_mmgr();
  return o && o->track_frame_consumed ? o->track_frame_consumed(c, t) : 0;
}

// A sound frame that would run past the file's last picture waits for the next picture: when
// that one starts the next file (`split_at` answers its split result for the descriptor, 0 when it
// does not), the frame is left in its buffer for the next file, which starts with it, instead of
// going into this file past its pictures, where the close would leave it out of the tables and
// its samples would be lost between the two. 0: write the frame now; FMT_MUX_NOT_READY: the next
// picture is not known yet; otherwise the split.
template <class SplitAt>
int32_t audio_split_due(fmt_media_context_t* ctx, SplitAt split_at) {
  const fmt_movie_info_t& m = ctx->movie;
  if (!m.video_type || m.video_last_pts == FMT_NO_TIME || !audio_runs_past(m, m.audio_frames + 1))
    return 0;
  bits_info_t* d = nullptr;
  const int32_t rc = peek_video(ctx, 1, &d);
  if (rc == 2) return FMT_MUX_NOT_READY;
  // The end of the pictures or a failed peek: the video's own step tells.
  if (rc != 0 || !d) return 0;
  return split_at(*d);
}

// ---- explicit little-endian images of records: a walk over the fields with one of these ----
struct Writer {
  uint8_t* p;
  template <class T>
  void v(T& x) {
    for (size_t i = 0; i < sizeof(T); ++i)
      *p++ = static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * i));
  }
};
struct Reader {
  const uint8_t* p;
  template <class T>
  void v(T& x) {
    uint64_t r = 0;
    for (size_t i = 0; i < sizeof(T); ++i) r |= uint64_t{*p++} << (8 * i);
    x = static_cast<T>(r);
  }
};
struct Counter {
  size_t n = 0;
  template <class T>
  void v(T&) {
    n += sizeof(T);
  }
};

// The copy's check word over the bytes before it, at `at` (the copy's size - 4).
void seal_copy(uint8_t* copy, uint32_t at);
bool copy_sealed(const uint8_t* copy, uint32_t at);

// Writes gathered in a buffer and handed to the stream in large pieces, big-endian (the ISO
// boxes) or little-endian (RIFF); the first failing write is kept and every later call is a
// no-op. `pos` counts the bytes taken.
class BoxOut {
 public:
  BoxOut(const STREAM_DESC* s, STREAM_CONTEXT* c) : s_(s), c_(c) {}
  ~BoxOut() { flush(); }
  BoxOut(const BoxOut&) = delete;
  BoxOut& operator=(const BoxOut&) = delete;

  void u8(uint32_t v) { put(&v, 1, 0); }
  void be16(uint32_t v) { put(&v, 2, 0); }
  void be32(uint32_t v) { put(&v, 4, 0); }
  void be64(uint64_t v) {
    be32(static_cast<uint32_t>(v >> 32));
    be32(static_cast<uint32_t>(v));
  }
  void le16(uint32_t v) { put(&v, 2, 1); }
  void le32(uint32_t v) { put(&v, 4, 1); }
  void le64(uint64_t v) {
    le32(static_cast<uint32_t>(v));
    le32(static_cast<uint32_t>(v >> 32));
  }
  void fourcc(const char* t) { bytes(t, 4); }
  void head(uint32_t size, const char* t) {
    be32(size);
    fourcc(t);
  }
  void full(uint32_t size, const char* t, uint32_t vflags = 0) {
    head(size, t);
    be32(vflags);
  }
  void zeros(uint32_t n) {
    while (n && rc_ == 0) {
      if (used_ == buf_.size()) flush();
      const uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(buf_.size() - used_));
      std::memset(buf_.data() + used_, 0, k);
      used_ += k;
      pos_ += k;
      n -= k;
    }
  }
  void bytes(const void* p, uint32_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n && rc_ == 0) {
      if (used_ == buf_.size()) flush();
      const uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(buf_.size() - used_));
      std::memcpy(buf_.data() + used_, b, k);
      used_ += k;
      pos_ += k;
      b += k;
      n -= k;
    }
  }
  int32_t flush() {
    if (rc_ == 0 && used_) {
      const int32_t w = s_->write(c_, static_cast<int32_t>(used_), buf_.data());
      if (w != static_cast<int32_t>(used_)) rc_ = w < 0 ? w : -1;
    }
    used_ = 0;
    return rc_;
  }
  int32_t rc() const { return rc_; }
  uint64_t pos() const { return pos_; }

 private:
  void put(const uint32_t* v, int n, int little) {
    uint8_t b[4];
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(*v >> (8 * (little ? i : n - 1 - i)));
    bytes(b, static_cast<uint32_t>(n));
  }
  const STREAM_DESC* s_;
  STREAM_CONTEXT* c_;
  std::array<uint8_t, 16384> buf_{};
  uint32_t used_ = 0;
  uint64_t pos_ = 0;
  int32_t rc_ = 0;
};

// The vendor record's fields from the aspect ratio to the encoder's rate words (big-endian), as
// both the MP4 `QOVA` box and the AVI vendor record carry them.
inline void put_vendor_fields(BoxOut& o, const fmt_movie_info_t& m) {
  o.be16(m.aspect_x);
  o.be16(m.aspect_y);
  o.u8(m.field_mode & 0xFF);
  o.u8(m.m & 0xFF);
  o.u8(m.n & 0xFF);
  o.u8(m.hierarchy & 0xFF);
  o.be32(m.idr_interval);
  o.be32(m.frame_tick);
  o.be32(m.time_scale);
  o.be32(m.enc_rate[0]);
  o.be32(m.enc_rate[1]);
}

}  // namespace mw::mux
