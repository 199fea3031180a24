// Rings and what travels through them: position arithmetic and copies between the DSP's
// bit-stream rings and streams or memory, the H.264 start codes, SEI and parameter sets found in
// them, and the feeding of the decoders' rings with the timing and end-of-sequence NAL units,
// audio frames, thumbnails and extra-track data. Descriptors carry ARM (physical) addresses.
#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "fmt_priv.h"
#include "mw/format.h"

namespace {

using mw::format::MOD_FORMAT;

// Keeps the low 32 bits of the address so that it fits the %x conversions of the log lines.
unsigned lo(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// True when p lies in a sound ring; otherwise the helper's line.
bool in_ring(const char* who, const void* p, const void* base, const void* limit,
             bool colon = false) {
  const auto* b = static_cast<const uint8_t*>(base);
  const auto* l = static_cast<const uint8_t*>(limit);
  const auto* q = static_cast<const uint8_t*>(p);
  // The ring is half open: p equal to limit is refused, so a caller that has reached the end must
  // already have wrapped to base. A null or empty ring fails here too, which keeps the size used
  // as a divisor later above zero.
  if (b && l > b && q >= b && q < l) return true;
  if (colon)
    printk_lvl(MOD_FORMAT, 1, 0, "%s: FMT: ptr %x out of (%x, %x)", who, lo(p), lo(base), lo(limit));
  else
    printk_lvl(MOD_FORMAT, 1, 0, "%s FMT: ptr %x out of (%x, %x)", who, lo(p), lo(base), lo(limit));
  return false;
}

// Reducing n first keeps the sum below twice the size, so a huge n cannot overflow it. It needs
// off below size and size above zero. With off 6, n 5 and size 8 the result is 3.
size_t advance(size_t off, size_t n, size_t size) { return (off + n % size) % size; }

// Byte k after p in the ring.
uint8_t at(const uint8_t* p, size_t k, const uint8_t* base, size_t size) {
  return base[advance(static_cast<size_t>(p - base), k, size)];
}

// The four bytes are read through at(), so a start code split across the ring's end is still
// recognised.
bool start_code_at(const uint8_t* p, const uint8_t* base, size_t size) {
  return at(p, 0, base, size) == 0 && at(p, 1, base, size) == 0 && at(p, 2, base, size) == 0 &&
         at(p, 3, base, size) == 1;
}

// An object's ring in host memory: [base, limit).
struct Ring {
  uint8_t* base = nullptr;
  uint8_t* limit = nullptr;
};
Ring ring_of(const iavobj_t* o) {
  // A null object or one without a bit buffer gives a null base. Callers test base before they use
  // the object's id.
  if (!o || !o->bits_len) return {};
  auto* b = dram_at<uint8_t>(o->bits_base);
  return {b, b + o->bits_len};
}

// A most-significant-first bit writer over a fixed area.
struct Bits {
  uint8_t* out;
  size_t bit = 0;
  // Bits are cleared as well as set, so the area may hold old contents. The caller answers for its
  // length, as nothing here checks it.
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++bit)
      if (v >> i & 1) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      else out[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  // A 32-bit value as two halves, each closed by a marker bit.
  void word(uint32_t v) {
    put(v >> 16, 16);
    // The marker bits limit a run of zeros in the value to 16 bits, while a start code needs at
    // least 23, so a zero value cannot imitate one inside the NAL unit.
    put(1, 1);
    put(v & 0xFFFF, 16);
    put(1, 1);
  }
};

}  // namespace

int32_t fmt_put_bits(const iavobj_t* o, const uint8_t* bytes, uint32_t n) {
  const Ring r = ring_of(o);
  if (!r.base) return -1;
  const int32_t room = iavobj_query_bits_space(o->id);
  const uint32_t wp = iavobj_get_bits_buf_wp(o->id);
  // The free room has to be checked here, because the copy below compares n with the ring's whole
  // size and would overwrite bytes the reader has not taken yet.
  if (room < 0 || static_cast<uint32_t>(room) < n || wp == IAVOBJ_NO_ADDR) {
    FMT_FAIL();
    return -1;
  }
  if (!fmt_read_stream_mem(bytes, n, dram_at<uint8_t>(wp), r.base, r.limit)) return -1;
  // The write position moves after the copy, so the reader does not see bytes that are still
  // missing. With n zero nothing moves and the result is 0.
  return n && iavobj_update_bits_buf_wp(o->id, n) < 0 ? -1 : 0;
}


// There is no error value: a pointer outside the ring is logged and replaced by base, or returned
// as it came when the limit is not above base.
uint8_t* fmt_add_ptr(uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit) {
  if (!in_ring("fmt_add_ptr", p, base, limit)) return limit > base ? base : p;
  const auto size = static_cast<size_t>(limit - base);
  return base + advance(static_cast<size_t>(p - base), n, size);
}

uint8_t* fmt_minus_ptr(uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit) {
  if (!in_ring("fmt_minus_ptr", p, base, limit)) return limit > base ? base : p;
  const auto size = static_cast<size_t>(limit - base);
  // Going back n is done as going forward size - n % size, which stays unsigned. With size 8,
  // offset 2 and n 5 it steps 3 ahead to offset 5; n zero steps a full turn and lands on p.
  return base + advance(static_cast<size_t>(p - base), size - n % size, size);
}

// Ring to stream, in one write or in two when the range wraps. A failure in the second write
// leaves the first part already in the stream.
int32_t fmt_write_stream(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t n, const uint8_t* p,
                         const uint8_t* base, const uint8_t* limit) {
  if (!in_ring("fmt_write_stream", p, base, limit, true)) return -1;
  const auto size = static_cast<size_t>(limit - base);
  // n is passed on as int32_t, hence the second bound; more than the ring's size would send some
  // bytes twice.
  if (!s || !s->write || n > size || n > INT32_MAX) {
    FMT_FAIL();
    return -1;
  }
  // The part up to the ring's end comes first. In a ring of 16 bytes with p at offset 12, n of 10
  // gives 4 bytes from p and 6 from base.
  const auto first = static_cast<uint32_t>(std::min<size_t>(n, static_cast<size_t>(limit - p)));
  if (first && s->write(c, static_cast<int32_t>(first), p) != static_cast<int32_t>(first)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_write_stream: short write of %u bytes", first);
    return -1;
  }
  const uint32_t rest = n - first;
  if (rest && s->write(c, static_cast<int32_t>(rest), base) != static_cast<int32_t>(rest)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_write_stream: short write of %u bytes", rest);
    return -1;
  }
  return 0;
}

// Stream to ring, split at the end like fmt_write_stream. Returns the position after the data, or
// null; a failed read may already have overwritten ring bytes. The object's write position is left
// for the caller to move.
uint8_t* fmt_read_stream(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t n, uint8_t* p,
                         uint8_t* base, uint8_t* limit) {
  if (!in_ring("fmt_read_stream", p, base, limit)) return nullptr;
  const auto size = static_cast<size_t>(limit - base);
  if (!s || !s->read || n > size || n > INT32_MAX) {
    FMT_FAIL();
    return nullptr;
  }
  const auto first = static_cast<uint32_t>(std::min<size_t>(n, static_cast<size_t>(limit - p)));
  if (first && s->read(c, static_cast<int32_t>(first), p) != static_cast<int32_t>(first)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_read_stream: short read of %u bytes", first);
    return nullptr;
  }
  const uint32_t rest = n - first;
  if (rest && s->read(c, static_cast<int32_t>(rest), base) != static_cast<int32_t>(rest)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_read_stream: short read of %u bytes", rest);
    return nullptr;
  }
  return fmt_add_ptr(n, p, base, limit);
}

// Copies out of the ring into dst and returns the ring position after the data, wrapped; when n
// equals the ring's size that is p again.
const uint8_t* fmt_write_stream_mem(uint8_t* dst, uint32_t n, const uint8_t* p,
                                    const uint8_t* base, const uint8_t* limit) {
  if (!in_ring("fmt_write_stream_mem", p, base, limit)) return nullptr;
  const auto size = static_cast<size_t>(limit - base);
  if ((!dst && n) || n > size) {
    FMT_FAIL();
    return nullptr;
  }
  const size_t first = std::min<size_t>(n, static_cast<size_t>(limit - p));
  // A null dst is allowed when n is zero, and memcpy may not be given a null pointer even for zero
  // bytes.
  if (first) std::memcpy(dst, p, first);
  if (n > first) std::memcpy(dst + first, base, n - first);
  return base + advance(static_cast<size_t>(p - base), n, size);
}

// The opposite direction: memory into the ring at p. Free room is not considered here, so
// fmt_put_bits checks it beforehand.
uint8_t* fmt_read_stream_mem(const uint8_t* src, uint32_t n, uint8_t* p, uint8_t* base,
                             uint8_t* limit) {
  if (!in_ring("fmt_read_stream_mem", p, base, limit)) return nullptr;
  const auto size = static_cast<size_t>(limit - base);
  if ((!src && n) || n > size) {
    FMT_FAIL();
    return nullptr;
  }
  const size_t first = std::min<size_t>(n, static_cast<size_t>(limit - p));
  if (first) std::memcpy(p, src, first);
  if (n > first) std::memcpy(base, src + first, n - first);
  return base + advance(static_cast<size_t>(p - base), n, size);
}

int32_t fmt_align_bits_wp(const iavobj_t* obj, uint32_t align) {
  // The mask arithmetic below holds for powers of two alone, so other alignments are refused.
  if (!obj || align == 0 || (align & (align - 1))) {
    FMT_FAIL();
    return -1;
  }
  const uint32_t wp = iavobj_get_bits_buf_wp(obj->id);
  if (wp == IAVOBJ_NO_ADDR) {
    FMT_FAIL();
    return -1;
  }
  // The outer mask turns a full step into zero for a position already aligned. For align 32 and an
  // address ending in 0x25, the remainder is 5 and the pad 27.
  uint32_t pad = (align - (wp & (align - 1))) & (align - 1);
  static constexpr std::array<uint8_t, 64> zeros{};
  // Larger pads go out in pieces of 64 bytes. The zeros are handed to the reader like data and
  // need free room; if a later piece fails, the earlier ones stay in the ring.
  while (pad) {
    const uint32_t n = std::min<uint32_t>(pad, zeros.size());
    if (fmt_put_bits(obj, zeros.data(), n) < 0) return -1;
    pad -= n;
  }
  return 0;
}

// The search begins at p itself and goes once round the ring, so the result can lie before p in
// memory. It matches the four-byte form of the start code.
const uint8_t* fmt_h264_find_start_code(const uint8_t* p, const uint8_t* base,
                                        const uint8_t* limit) {
  if (!in_ring("fmt_h264_find_start_code", p, base, limit)) return nullptr;
  const auto size = static_cast<size_t>(limit - base);
  // In a ring shorter than four bytes the wrapped reads would meet the same byte twice.
  if (size <= 4) return nullptr;
  const auto from = static_cast<size_t>(p - base);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t* q = base + advance(from, i, size);
    if (start_code_at(q, base, size)) return q;
  }
  return nullptr;
}

// Expects p on a start code, so byte 4 is the NAL header, whose low five bits are 6 for SEI. The
// size counts from that header to the next start code; 0 means no SEI or no end found.
uint32_t fmt_h264_get_sei_size(const uint8_t* p, const uint8_t* base, const uint8_t* limit) {
  if (!in_ring("fmt_h264_get_sei_size", p, base, limit)) return 0;
  const auto size = static_cast<size_t>(limit - base);
  if (size <= 5 || (at(p, 4, base, size) & 0x1F) != 6) return 0;
  const uint8_t* header = base + advance(static_cast<size_t>(p - base), 4, size);
  const uint8_t* next = fmt_h264_find_start_code(header, base, limit);
  if (!next) return 0;
  // Adding the size corrects a negative distance after a wrap. In a ring of 1024 bytes, a header
  // at 1000 and the next code at 20 give 44.
  return static_cast<uint32_t>((static_cast<size_t>(next - header) + size) % size);
}

uint32_t fmt_h264_extract_sps_pps(uint32_t* sps_len, uint32_t* pps_len, std::span<uint8_t> sps,
                                  std::span<uint8_t> pps, std::span<const uint8_t> frame,
                                  uint32_t* sps_pad, uint32_t* pps_pad) {
  if (!sps_len || !pps_len || !sps_pad || !pps_pad) return 0;
  // A nonzero *sps_len means the sets were extracted earlier, so the caller must zero it before
  // the first call. The stored lengths include padding; removing it and adding two start codes
  // repeats the first call's result.
  if (*sps_len) return *sps_len + *pps_len - *sps_pad - *pps_pad + 8;
  auto start_code = [&](size_t i) {
    return i + 4 <= frame.size() && frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 0 &&
           frame[i + 3] == 1;
  };
  auto next_code = [&](size_t from) {
    size_t i = from;
    while (i + 4 <= frame.size() && !start_code(i)) ++i;
    // Without a further start code the frame's end closes the unit, which lets the PPS be the last
    // thing in the frame.
    return i + 4 <= frame.size() ? i : frame.size();
  };
  if (frame.size() < 5 || !start_code(0) || (frame[4] & 0x1F) != 7) return 0;
  const size_t sps_end = next_code(4);
  // An SPS that runs to the end of the frame has no PPS after it.
  if (sps_end == frame.size()) return 0;
  const size_t pps_from = sps_end + 4;
  const size_t pps_end = next_code(pps_from);
  const size_t sn = sps_end - 4, pn = pps_end - pps_from;
  // Each set is padded to a multiple of four: 10 bytes get 2 more, 12 bytes get none because of
  // the outer modulo.
  const size_t spad = (4 - sn % 4) % 4, ppad = (4 - pn % 4) % 4;
  // A set longer than its buffer is refused whole.
  if (sn + spad > sps.size() || pn + ppad > pps.size() || pn == 0) return 0;
  // Writing starts after all the checks, so a refused frame leaves *sps_len at zero and a later
  // frame can be tried.
  std::memcpy(sps.data(), frame.data() + 4, sn);
  std::memset(sps.data() + sn, 0, spad);
  std::memcpy(pps.data(), frame.data() + pps_from, pn);
  std::memset(pps.data() + pn, 0, ppad);
  *sps_len = static_cast<uint32_t>(sn + spad);
  *pps_len = static_cast<uint32_t>(pn + ppad);
  *sps_pad = static_cast<uint32_t>(spad);
  *pps_pad = static_cast<uint32_t>(ppad);
  return static_cast<uint32_t>(sn + pn + 8);
}

int32_t fmt_timing_nal(std::span<uint8_t, FMT_TIMING_NAL_SIZE> out, uint32_t a, uint32_t b,
                       uint32_t c, uint32_t d, uint32_t frame_tick, uint32_t time_scale,
                       uint64_t start) {
  if (frame_tick == 0 || time_scale == 0) {
    FMT_FAIL();
    return -1;
  }
  // The start snapped to the frame grid: n = x / tick + 0.49, truncated.
  const auto x = static_cast<uint64_t>(static_cast<unsigned __int128>(start) * 90000 / time_scale);
  // Quotient and remainder allow the rounding in integers: r / tick + 0.49 reaches 1 when r * 100
  // >= tick * 51. With a tick of 3003, x = 4534 leaves r = 1531 and stays at frame 1, while x =
  // 4535 goes to frame 2.
  const uint64_t q = x / frame_tick, r = x % frame_tick;
  const uint64_t n = q + (r * 100 >= uint64_t{frame_tick} * 51 ? 1 : 0);
  // The time keeps 31 bits, the same mask the audio and extra-track descriptors use, so these
  // times wrap at the same value.
  const auto t = static_cast<uint32_t>(n * frame_tick) & 0x7FFFFFFF;
  // The fill supplies the three zero bytes that open the start code.
  std::fill(out.begin(), out.end(), 0);
  out[3] = 1;
  out[4] = 0x7A;
  out[5] = 1;
  out[6] = 1;
  // The writer covers bytes 7 to 19 exactly: two single bits and three words of 34 bits make 104
  // bits, or 13 bytes. A change to these fields moves the two bytes stored after them.
  Bits w{out.data() + 7};
  w.put(a & 1, 1);
  w.put(b & 1, 1);
  w.word(frame_tick);
  w.word(time_scale);
  w.word(t);
  out[20] = static_cast<uint8_t>(d);
  // The low four bits of c go into the high half of the byte: 5 is stored as 0x50.
  out[21] = static_cast<uint8_t>(c << 4);
  return 0;
}

int32_t fmt_demux_feed_timing_nal(fmt_media_context_t* ctx, uint32_t a, uint32_t b, uint32_t c,
                                  uint32_t d, uint64_t start) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE) return -1;
  std::array<uint8_t, FMT_TIMING_NAL_SIZE> nal{};
  if (fmt_timing_nal(nal, a, b, c, d, ctx->movie.frame_tick, ctx->movie.time_scale, start) < 0)
    return -1;
  // A missing video object or too little room is reported by fmt_put_bits as -1, with nothing
  // written.
  return fmt_put_bits(ctx->movie.video_obj, nal.data(), nal.size());
}

int32_t fmt_demux_feed_eos(fmt_media_context_t* ctx) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE) return -1;
  // A four-byte start code and a NAL header whose low five bits are 10, the H.264 end of sequence.
  static constexpr std::array<uint8_t, 5> EOS = {0, 0, 0, 1, 0x0A};
  return fmt_put_bits(ctx->movie.video_obj, EOS.data(), EOS.size());
}

// Returns n when the frame was queued, 0 when there is no ring or no free descriptor, and -1 on an
// error; the sound demuxer's feed loop stops at 0 and fails on -1. The stream must already stand
// at the frame, and the caller advances the frame counters afterwards.
int32_t fmt_demux_feed_audio(uint32_t type, fmt_media_context_t* ctx, uint32_t n, uint32_t end) {
  if (!ctx || (type != FMT_CTX_MOVIE && type != FMT_CTX_SOUND)) return 0;
  const bool movie = type == FMT_CTX_MOVIE;
  const iavobj_t* o = movie ? ctx->movie.audio_obj : ctx->sound.obj;
  const STREAM_DESC* s = movie ? ctx->movie.stream1 : ctx->sound.stream1;
  STREAM_CONTEXT* sc = movie ? ctx->movie.stream1_ctx : ctx->sound.stream1_ctx;
  const Ring r = ring_of(o);
  if (!r.base) return 0;
  if (movie && ctx->movie.time_scale == 0) {
    FMT_FAIL();
    return -1;
  }
  // The descriptor is asked for before the stream is read, so a 0 here consumes nothing and the
  // same frame can be offered again.
  const uint32_t desc = iavobj_get_desc_buf_wp(o->id);
  if (desc == IAVOBJ_NO_ADDR) return 0;
  const uint32_t unit = iavobj_hdr_get()->aud_dec_unit;
  // A unit of zero sets no limit of its own; the ring's length still bounds the frame.
  if (n == 0 || n > o->bits_len || (unit && n > unit)) {
    FMT_FAIL();
    return -1;
  }
  const uint32_t slot = iavobj_get_desc_bitsbuf(o->id);
  if (slot == IAVOBJ_NO_ADDR || !fmt_read_stream(s, sc, n, dram_at<uint8_t>(slot), r.base, r.limit)) {
    ctx->head.io_error = 1;
    FMT_FAIL();
    return -1;
  }
  bits_info_t info{};
  info.start_addr = slot;
  uint32_t flags = 0;
  if (movie) {
    const fmt_movie_info_t& m = ctx->movie;
    info.frame_num = m.audio_consumed;
    // On a player's timeline the file's sound lies where the file begins (its start offset).
    const uint64_t at = m.audio_last_pts + static_cast<uint64_t>(std::max<int64_t>(m.start_offset, 0));
    info.aux =
        static_cast<uint32_t>(static_cast<unsigned __int128>(at) * 90000 / m.time_scale) & 0x7FFFFFFF;
    // audio_consumed does not yet include this frame: of 100 frames, the last arrives with a count
    // of 99. In other play modes the end is marked through the end argument alone.
    const bool last = m.audio_consumed + 1 == m.audio_frames &&
                      (m.play_mode == 0 || m.play_mode == 2 || m.play_mode == 3);
    if (end || last) {
      flags = 1;
      printk_lvl(MOD_FORMAT, 1, 0, "%s: feed audio eos", "fmt_demux_feed_audio");
    }
  } else {
    // last_pts is already in 90000ths of a second here, so it is masked without scaling. No end
    // flag is set for sound files; their demuxer queues a separate end descriptor.
    info.frame_num = ctx->sound.frames;
    info.aux = static_cast<uint32_t>(ctx->sound.last_pts) & 0x7FFFFFFF;
  }
  info.size_flags = bits_size_flags(n, flags);
  *dram_at<bits_info_t>(desc) = info;
  // Data and descriptor must both be in place before this step makes them visible. Only the
  // descriptor position moves, since the data went to the address that belongs to the descriptor.
  if (iavobj_update_desc_buf_wp(o->id) < 0) return -1;
  return static_cast<int32_t>(n);
}

int32_t fmt_demux_feed_thumb(fmt_media_context_t* ctx, const STREAM_DESC* s, STREAM_CONTEXT* c,
                             uint64_t pos) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE || !s || !s->seek) return -1;
  const int64_t sk = s->seek(c, static_cast<int64_t>(pos), 0);
  if (sk < 0) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_demux_feed_thumb() p_source->seek fail %d",
               static_cast<int>(sk));
    ctx->head.io_error = 1;
    return -1;
  }
  const iavobj_t* o = ctx->movie.video_obj;
  const Ring r = ring_of(o);
  const uint32_t n = ctx->movie.thumb_data_size;
  // Aligning moves the write position, so room and position are queried after it.
  if (!r.base || fmt_align_bits_wp(o, 32) < 0) return -1;
  const int32_t room = iavobj_query_bits_space(o->id);
  const uint32_t wp = iavobj_get_bits_buf_wp(o->id);
  // The extra 32 bytes keep room for the closing pad, at most 31 bytes. A frame of 1000 bytes from
  // an aligned start needs 24.
  if (n == 0 || room < 0 || static_cast<uint32_t>(room) < n + 32 || wp == IAVOBJ_NO_ADDR ||
      !fmt_read_stream(s, c, n, dram_at<uint8_t>(wp), r.base, r.limit)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_demux_feed_thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  if (iavobj_update_bits_buf_wp(o->id, n) < 0) return -1;
  return fmt_align_bits_wp(o, 32);
}

// Returns what the read returned: a short count is logged but passed on, so the caller has to
// compare it with size. -1 also covers a missing operation or a failed seek.
int32_t fmt_demux_seek_read(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t pos, uint32_t size,
                            void* buf) {
  if (!s || !s->seek || !s->read) return -1;
  const int64_t sk = s->seek(c, static_cast<int64_t>(pos), 0);
  if (sk < 0) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_demux_seek_read: seek to %u failed (%d)",
               static_cast<unsigned>(pos), static_cast<int>(sk));
    return -1;
  }
  const int32_t rc = s->read(c, static_cast<int32_t>(size), buf);
  if (rc != static_cast<int32_t>(size))
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_demux_seek_read: read %d of %u", static_cast<int>(rc),
               static_cast<unsigned>(size));
  return rc;
}

int32_t fmt_demux_feed_misc(fmt_media_context_t* ctx, uint32_t t, const STREAM_DESC* s,
                            STREAM_CONTEXT* c, uint32_t n, bits_info_t* out) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE || t >= ctx->movie.extra_count || t >= 2) return -1;
  const fmt_extra_track_t& x = ctx->movie.extra[t];
  const Ring r = ring_of(x.obj);
  // The base is tested first because a null object also gives a null base, and its id must not be
  // read then.
  const uint32_t wp = r.base ? iavobj_get_bits_buf_wp(x.obj->id) : IAVOBJ_NO_ADDR;
  const uint32_t desc = r.base ? iavobj_get_desc_buf_wp(x.obj->id) : IAVOBJ_NO_ADDR;
  // Both positions are required before the stream is read, so no data is taken that could not be
  // described.
  if (wp == IAVOBJ_NO_ADDR || desc == IAVOBJ_NO_ADDR || n == 0 ||
      !fmt_read_stream(s, c, n, dram_at<uint8_t>(wp), r.base, r.limit)) {
    ctx->head.io_error = 1;
    FMT_FAIL();
    return -1;
  }
  bits_info_t info{};
  // This frame is numbered one past the frames counted so far and timed one period after the last:
  // 3000 with a period of 1500 gives 4500. The track is not changed here, so the caller advances
  // its counters.
  info.frame_num = x.frames + 1;
  info.aux = static_cast<uint32_t>(x.period + x.last_pts) & 0x7FFFFFFF;
  info.start_addr = wp;
  info.size_flags = bits_size_flags(n, 0);
  *dram_at<bits_info_t>(desc) = info;
  // The bytes are handed over before the descriptor that points to them. The caller's copy is
  // filled after both steps succeed.
  if (iavobj_update_bits_buf_wp(x.obj->id, n) < 0 || iavobj_update_desc_buf_wp(x.obj->id) < 0)
    return -1;
  if (out) *out = info;
  return 0;
}
