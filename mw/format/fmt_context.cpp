// Media contexts: reset, copy and the mux-state resets, the media type of a file name, and the
// recovery copy of a movie context.
#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "arch/le.h"
#include "crc32.h"
#include "fmt_priv.h"
#include "mw/format.h"

namespace {

// A null src gives an empty name. At most FMT_NAME_UNITS - 1 units are copied and the second loop
// zeroes the rest, so dst ends in a zero even when a long name is cut.
void copy_name(char16_t (&dst)[FMT_NAME_UNITS], const char16_t* src) {
  size_t i = 0;
  for (; src && i + 1 < FMT_NAME_UNITS && src[i]; ++i) dst[i] = src[i];
  for (; i < FMT_NAME_UNITS; ++i) dst[i] = 0;
}

}  // namespace

// The type is read before the wipe because it selects the size to clear and has to be put back
// afterwards. name must not point into ctx: the memset runs before the name is copied.
int32_t fmt_reset_media_context(fmt_media_context_t* ctx, const char16_t* name) {
  const uint32_t type = ctx ? ctx->head.type : 0;
  const size_t size = fmt_ctx_size(type);
  if (size == 0) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "%s(0x%08x, 0x%08x) : unknown media context type [%x]!!",
               __func__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(name)), type);
    return -1;
  }
  // Only the record's own size is touched: image and sound contexts are shorter than a movie's.
  std::memset(static_cast<void*>(ctx), 0, size);
  ctx->head.type = type;
  ctx->head.magic = FMT_CTX_MAGIC;
  copy_name(ctx->head.name, name);
  return 0;
}

// Copies in two pieces around the name, so dst keeps its own name while taking the type and data
// of src. dst's previous type is not looked at; its storage must hold a context of src's type.
int32_t fmt_copy_media_context(fmt_media_context_t* dst, const fmt_media_context_t* src) {
  const uint32_t type = src ? src->head.type : 0;
  const size_t size = fmt_ctx_size(type);
  if (!dst || size == 0) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "%s(0x%08x, 0x%08x) : unknown media context type [%x]!!",
               __func__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(dst)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(src)), type);
    return -1;
  }
  std::memcpy(static_cast<void*>(dst), src, offsetof(fmt_ctx_head_t, name));
  const size_t data = offsetof(fmt_media_context_t, raw);
  std::memcpy(reinterpret_cast<uint8_t*>(dst) + data, reinterpret_cast<const uint8_t*>(src) + data,
              size - data);
  return 0;
}

int32_t fmt_reset_mux_state(fmt_media_context_t* ctx) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE) {
    FMT_FAIL();
    return -1;
  }
  // Clears the top bit of size_limit and keeps the lower 31. The frame count is saved in
  // reset_video_frames before it is zeroed, so these assignments cannot be swapped.
  fmt_movie_info_t& m = ctx->movie;
  m.size_limit &= ~0x80000000u;
  m.reset_video_frames = m.video_frames;
  m.prev_desc = m.last_desc;
  m.audio_frames = m.audio_consumed = 0;
  m.video_frames = m.video_block_frames = 0;
  // A track that does not exist is marked FMT_NO_TIME, the value the demuxers read as ended. An
  // existing track keeps its last time.
  if (m.audio_type == 0) m.audio_last_pts = m.audio_last_pts_copy = FMT_NO_TIME;
  if (m.video_type == 0) m.video_last_pts = m.video_last_pts_copy = FMT_NO_TIME;
  for (fmt_extra_track_t& t : m.extra) t.index_blocks = t.frames = 0;
  return 0;
}

// With M = 3 and a frame tick of 1001 the start offset becomes -2002; with M = 1 it is 0. A
// non-zero fixed_offset leaves start_offset as it was.
int32_t fmt_reset_video_time(fmt_media_context_t* ctx) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE) {
    FMT_FAIL();
    return -1;
  }
  fmt_movie_info_t& m = ctx->movie;
  // The first frames out of a B-frame encoder come M - 1 frames late; starting the track that
  // much later keeps every composition time positive.
  if (m.fixed_offset == 0 && m.m > 0)
    m.start_offset = -static_cast<int64_t>(m.frame_tick) * (static_cast<int64_t>(m.m) - 1);
  m.video_frame_counter = 0;
  m.first_pts = 0;
  m.unwrapped_pts = 0;
  m.frame_time = 0;
  return 0;
}

// The picture type is tested first, so 5 or 6 gives 2 whatever frame_num holds. Otherwise
// 0x7FFFFFFF and numbers with the top bit set, such as 0x80000003, give 1, while 0xFFFFFFFF is
// excluded and gives 0.
uint32_t fmt_desc_to_stream_index(const bits_info_t* desc) {
  if (!desc) return 0;
  const uint32_t pic = bits_frame_type(*desc);
  if (pic == 5 || pic == 6) return 2;
  if (desc->frame_num != 0xFFFFFFFFu && (desc->frame_num == 0x7FFFFFFF || (desc->frame_num >> 31)))
    return 1;
  return 0;
}

// The highest flag wins: 0xC000 yields 2, not 0. A stored type of -1 is a valid result, so callers
// must check the return value, which is -1 when none of the four flags is set and out is left
// untouched.
int32_t fmt_frame_type_from_flags(uint32_t flags, int32_t* out) {
  int32_t t;
  if (flags & 0x8000) t = 2;
  else if (flags & 0x4000) t = 0;
  else if (flags & 0x2000) t = 1;
  else if (flags & 0x1000) t = -1;
  else return -1;
  if (out) *out = t;
  return 0;
}

// ---- media type by extension ----

namespace {

struct ext_row {
  std::u16string_view ext;
  uint32_t code;
};
// Extensions must be in upper case, since the lookup folds just the file name's side. The array
// size must equal the number of rows: a spare row would have an empty extension and match a name
// ending in a dot.
constexpr std::array<ext_row, 16> ext_table = {{
    {u"MP4", FMT_TYPE_MP4},     {u"MOV", FMT_TYPE_MOV},      {u"TS", FMT_TYPE_TS},
    {u"M2TS", FMT_TYPE_M2TS},   {u"MTS", FMT_TYPE_M2TS},     {u"JPG", FMT_TYPE_JPG},
    {u"THM", FMT_TYPE_THM},     {u"PLS", FMT_TYPE_PLAYLIST}, {u"MPL", FMT_TYPE_PLAYLIST},
    {u"AAC", FMT_TYPE_AAC},     {u"AC3", FMT_TYPE_AC3},      {u"PCM", FMT_TYPE_PCM},
    {u"MP3", FMT_TYPE_MP3},     {u"WAV", FMT_TYPE_WAV},      {u"TDT", FMT_TYPE_TDT},
    {u"AVI", FMT_TYPE_AVI},
}};

constexpr char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

}  // namespace

// The text after the last dot counts, so "a.b.mp4" is looked up as "mp4". A name without a dot
// returns quietly; an extension outside the table is logged first.
uint32_t fmt_get_media_type_by_ext(const char16_t* name) {
  if (!name || !name[0]) return FMT_TYPE_NONE;
  const std::u16string_view s(name);
  const size_t dot = s.rfind(u'.');
  if (dot == std::u16string_view::npos) return FMT_TYPE_NONE;
  const std::u16string_view ext = s.substr(dot + 1);
  for (const ext_row& r : ext_table) {
    if (r.ext.size() != ext.size()) continue;
    size_t i = 0;
    while (i < ext.size() && upper(ext[i]) == r.ext[i]) ++i;
    if (i == ext.size()) return r.code;
  }
  printk("FMT_UNKNOWN");
  return FMT_TYPE_NONE;
}

// ---- the recovery copy ----

namespace {

constexpr uint32_t COPY_MAGIC = 0x5854434D;  // "MCTX"
// Swapping two fields of equal width in walk() leaves the payload length unchanged, so this number
// has to change for a reader to tell the layouts apart.
constexpr uint32_t COPY_VERSION = 1;
constexpr size_t COPY_CHECK_AT = FMT_MOVIE_COPY_SIZE - 4;

// One walk over the values, shared by the writer and the reader so that the two cannot disagree.
template <class IO>
void walk(IO& io, fmt_media_context_t& c) {
  // The order of these calls is the stored layout. Type and magic are not stored, since the reader
  // sets them itself; neither are the stream and object pointers, which mean nothing in another
  // run.
  fmt_ctx_head_t& h = c.head;
  io.v(h.capture_kind);
  io.v(h.stream_index);
  io.v(h.file_size);
  io.v(h.info_present);
  io.v(h.file_parsed);
  io.v(h.io_error);
  io.v(h.byte_order);
  for (char16_t& u : h.ext) io.v(u);
  for (char16_t& u : h.name) io.v(u);
  fmt_movie_info_t& m = c.movie;
  for (char& ch : m.date) io.v(ch);
  for (char16_t& u : m.index_name) io.v(u);
  for (char& ch : m.time) io.v(ch);
  io.v(m.vendor);
  io.v(m.size_limit);
  io.v(m.frame_limit);
  io.v(m.play_mode);
  io.v(m.split_time);
  io.v(m.end_pos);
  io.v(m.cut_enable);
  io.v(m.video_frame_counter);
  io.v(m.audio_type);
  io.v(m.channels);
  io.v(m.sample_rate);
  io.v(m.audio_last_pts);
  io.v(m.audio_start);
  io.v(m.audio_ring_base);
  io.v(m.audio_ring_limit);
  io.v(m.bits_per_sample);
  for (uint32_t& w : m.enc_rate) io.v(w);
  io.v(m.video_type);
  io.v(m.field_mode);
  io.v(m.hierarchy);
  io.v(m.m);
  io.v(m.n);
  io.v(m.idr_interval);
  io.v(m.aspect_x);
  io.v(m.aspect_y);
  io.v(m.width);
  io.v(m.height);
  io.v(m.time_scale);
  io.v(m.frame_tick);
  io.v(m.pts_clock);
  io.v(m.video_last_pts);
  io.v(m.frame_time);
  io.v(m.unwrapped_pts);
  io.v(m.start_offset);
  io.v(m.video_start);
  io.v(m.video_ring_base);
  io.v(m.video_ring_limit);
  io.v(m.audio_frames);
  io.v(m.audio_consumed);
  io.v(m.video_frames);
  io.v(m.video_block_frames);
  io.v(m.first_pts);
  io.v(m.audio_samples_per_frame);
  io.v(m.rate_divisor);
  io.v(m.extra_count);
  for (fmt_extra_track_t& t : m.extra) {
    io.v(t.type);
    io.v(t.ring_base);
    io.v(t.ring_limit);
    io.v(t.index_blocks);
    io.v(t.frames);
    io.v(t.period);
    io.v(t.last_pts);
    io.v(t.start);
    io.v(t.read_count);
  }
  io.v(m.index_block_size);
  io.v(m.std_index_size);
  io.v(m.date_len);
  io.v(m.time_len);
  io.v(m.comment_len);
  io.v(m.comment_pos);
  io.v(m.first_video_size);
  io.v(m.thumb_size);
  io.v(m.thumb_data_size);
  io.v(m.thumb_data_pos);
  io.v(m.fixed_offset);
  io.v(m.sw_decode);
  for (uint32_t& w : m.h264_state) io.v(w);
  io.v(m.par_h);
  io.v(m.par_v);
  io.v(m.display_width);
  io.v(m.display_height);
  io.v(m.audio_frame_duration);
  io.v(m.video_tick);
  io.v(m.audio_read_pos);
  io.v(m.video_read_pos);
  io.v(m.rate_factor);
  for (uint32_t& w : m.vendor_word) io.v(w);
  io.v(m.time_offset);
  io.v(m.video_last_pts_copy);
  io.v(m.audio_last_pts_copy);
  io.v(m.header_at_open);
  io.v(m.reset_video_frames);
  for (bits_info_t* d : {&m.last_desc, &m.prev_desc}) {
    io.v(d->frame_num);
    io.v(d->aux);
    io.v(d->start_addr);
    io.v(d->size_flags);
  }
}

// Every value is stored little-endian at its own width; doubles by their bits.
struct Writer {
  std::span<uint8_t> out;
  size_t at = 12;
  template <class T>
  void v(T& x) {
    // Negative values are sign-extended to 64 bits, but just the low sizeof(T) bytes are stored:
    // an int32_t of -2 becomes FE FF FF FF, and the reader's cast restores it.
    uint64_t bits = 0;
    if constexpr (std::is_same_v<T, double>) std::memcpy(&bits, &x, 8);
    else bits = static_cast<uint64_t>(x);
    for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<uint8_t>(bits >> (8 * i));
    at += sizeof(T);
  }
};

struct Reader {
  std::span<const uint8_t> in;
  size_t at = 12;
  template <class T>
  void v(T& x) {
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<uint64_t>(in[at + i]) << (8 * i);
    if constexpr (std::is_same_v<T, double>) std::memcpy(&x, &bits, 8);
    else x = static_cast<T>(bits);
    at += sizeof(T);
  }
};

// Measures the payload by walking with the same start offset as Writer and Reader. The 12 bytes
// skipped are the magic, version and length words, so all three must start at the same place.
struct Counter {
  size_t at = 12;
  template <class T>
  void v(T&) {
    at += sizeof(T);
  }
};

size_t payload_end() {
  static const size_t end = [] {
    Counter c;
    static fmt_media_context_t scratch{};
    walk(c, scratch);
    return c.at;
  }();
  return end;
}

}  // namespace

int32_t fmt_movie_copy_write(const fmt_media_context_t* ctx,
                             std::span<uint8_t, FMT_MOVIE_COPY_SIZE> out) {
  // Writer has no bounds check of its own; this comparison keeps the payload clear of the checksum
  // word.
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE || payload_end() > COPY_CHECK_AT) {
    FMT_FAIL();
    return -1;
  }
  // Zeroing first gives the gap between payload and checksum a fixed content, which matters
  // because the checksum covers it. The checksum is computed last, over header, payload and gap.
  std::fill(out.begin(), out.end(), uint8_t{0});
  put_le32(out.data(), COPY_MAGIC);
  put_le32(out.data() + 4, COPY_VERSION);
  put_le32(out.data() + 8, static_cast<uint32_t>(payload_end()));
  Writer w{out};
  walk(w, const_cast<fmt_media_context_t&>(*ctx));  // the writer only reads the values
  put_le32(out.data() + COPY_CHECK_AT, crc32(out.data(), COPY_CHECK_AT));
  return 0;
}

int32_t fmt_movie_copy_read(fmt_media_context_t* ctx,
                            std::span<const uint8_t, FMT_MOVIE_COPY_SIZE> in) {
  if (!ctx || get_le32(in.data()) != COPY_MAGIC || get_le32(in.data() + 4) != COPY_VERSION ||
      get_le32(in.data() + 8) != payload_end() ||
      get_le32(in.data() + COPY_CHECK_AT) != crc32(in.data(), COPY_CHECK_AT)) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "%s: not a whole movie context copy", __func__);
    return -1;
  }
  // Values are read into a local context, so a rejected copy leaves ctx untouched. On success the
  // whole of ctx is overwritten, including stream and object pointers, which the caller has to set
  // again.
  fmt_media_context_t c{};
  c.head.type = FMT_CTX_MOVIE;
  c.head.magic = FMT_CTX_MAGIC;
  Reader r{in};
  walk(r, c);
  std::memcpy(static_cast<void*>(ctx), &c, sizeof c);
  return 0;
}
