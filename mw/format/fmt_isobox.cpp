// The ISO movie's boxes, one small writer each, the sample descriptions and tables read back from
// the index cache or the index, and the MP4 and MOV front ends: their format tables, function
// commands, box templates, `ftyp`, moov-size calculators and moov writers.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "iso_priv.h"
#include "mw/mw.h"

using namespace mw::iso;

namespace {

constexpr Templates make_templates(bool mov) {
  const uint8_t o = mov ? 1 : 0;
  return {{{1, 3, 255, 0, 92, 0}, {1, 2, 255, 0, 36, 0}, {o, 2, 255, 0, 68, 0}, {1, 3, 255, 1, 8, 0},
           {1, 3, 3, 0, 32, 0},   {1, 1, 3, 0, 46, 0},   {1, 3, 3, 1, 8, 0},    {1, 3, 6, 0, 20, 0},
           {o, 0, 6, 0, 46, 0},   {1, 3, 6, 0, 36, 0},   {1, 3, 6, 1, 8, 0},    {1, 3, 10, 1, 102, 0},
           {o, 2, 11, 0, 16, 0},  {o, 2, 11, 0, 40, 0},  {1, 3, 11, 0, 19, 0},  {o, 2, 11, 0, 20, 0},
           {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 28, 0},  {1, 3, 10, 0, 20, 0},
           {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 16, 0},  {1, 2, 10, 0, 12, 0}}};
}
Templates mov_tmpl = make_templates(true);
Templates mp4_tmpl = make_templates(false);
// The MSMP4 movie: 20-byte handler names, chunk tables sized by their entries, no `sdtp`.
constexpr Templates make_ms_templates() {
  Templates t = make_templates(false);
  t[T_HDLR_MDIA].base = 52;
  t[T_STSC].base = 16;
  t[T_SDTP].enabled = 0;
  return t;
}
Templates ms_tmpl = make_ms_templates();

bool is_ms(const ctx_fmt_isomux_t* x) { return x->type == FMT_ISO_MSMP4; }

// The tables of an MSMP4 movie, found at close: samples lying back to back in the file form one
// chunk (the muxer writes a group of pictures, and the audio between two groups, in one run),
// chunks of equal sample counts share one `stsc` entry, and equal composition offsets in a row
// share one `ctts` entry.
struct Chunked {
  std::vector<uint32_t> offset;               // of each chunk, before the insertion
  std::vector<std::array<uint32_t, 2>> stsc;  // first chunk (from 1), samples per chunk
};
struct MsTables {
  Chunked v, a;
  std::vector<std::array<uint32_t, 2>> ctts;  // count, offset (big-endian as kept)
} ms;

// The UUID tail shared by the PROF and USMT boxes.
constexpr uint8_t MS_UUID_TAIL[12] = {0x21, 0xD2, 0x4F, 0xCE, 0xBB, 0x88,
                                      0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40};
constexpr uint32_t MS_USMT_SIZE = 52;
// The 360-adapter box: the UUID header, then one MTDT record whose text field (51 bytes) holds
// "360-panorama" in big-endian UTF-16, zero-filled.
constexpr uint32_t MS_PANORAMA_SIZE = 95;
constexpr uint32_t MS_PANORAMA_TEXT = 51;
constexpr uint16_t MS_LANGUAGE = 0x55C4;

// An audio track without samples would have a sample-to-chunk entry for no chunk, which players
// refuse: a file whose audio ended before it began carries no audio track.
bool has_audio(const fmt_media_context_t* ctx) { return ctx->movie.audio_type != 0 && ctx->movie.audio_frames != 0; }

constexpr uint32_t MATRIX[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

struct Counts {
  uint32_t v, a, k;
  uint64_t vdur, adur, mdur;
};

Counts counts(const ctx_fmt_isomux_t* x, const fmt_media_context_t* ctx) {
  const fmt_movie_info_t& m = ctx->movie;
  Counts c{m.video_frames, m.audio_frames, x->kcfno, 0, 0, 0};
  c.vdur = uint64_t{c.v} * m.frame_tick;
  if (m.audio_type && m.sample_rate)
    c.adur = uint64_t{c.a} * m.audio_samples_per_frame * m.time_scale / m.sample_rate;
  c.mdur = std::max(c.vdur, c.adur);
  return c;
}

// ---- header boxes ----

void put_matrix(BoxOut& o) {
  for (uint32_t w : MATRIX) o.be32(w);
}

void put_mvhd(BoxOut& o, uint32_t ts, uint32_t ct, uint32_t mt, uint32_t dur, uint32_t next) {
  o.full(108, "mvhd");
  o.be32(ct);
  o.be32(mt);
  o.be32(ts);
  o.be32(dur);
  o.be32(0x00010000);
  o.be16(0x0100);
  o.zeros(10);
  put_matrix(o);
  o.zeros(24);
  o.be32(next);
}

void put_vendor(BoxOut& o, const ctx_fmt_isomux_t* x, const fmt_movie_info_t& m) {
  o.head(x->vendor_size, "QOVA");
  mw::mux::put_vendor_fields(o, m);
  if (x->vendor_size >= 0x28) o.be32(m.vendor);
  if (x->vendor_size == 0x80) {
    o.zeros(86);
    o.u8(x->ver_major);
    o.u8(x->ver_minor);
  }
}

void put_udta(BoxOut& o, const ctx_fmt_isomux_t* x, const fmt_media_context_t* ctx) {
  const uint32_t thumb = ctx->movie.thumb_size;
  o.head(x->udta_reserve + thumb + x->vendor_size, "udta");
  if (thumb) {
    o.be32(thumb);
    o.be32(0xA974686D);  // "©thm"
    // The picture's byte count, then the JPEG as the encoder made it; the rest stays zero. A
    // picture that does not fit leaves the box empty (a zero count).
    const fmt_movie_info_t& m = ctx->movie;
    if (thumb >= 12) {
      const uint32_t n = m.thumb_jpeg && m.thumb_data_size <= thumb - 12 ? m.thumb_data_size : 0;
      o.be32(n);
      o.bytes(m.thumb_jpeg, n);
      o.zeros(thumb - 12 - n);
    } else {
      o.zeros(thumb - 8);
    }
  }
  put_vendor(o, x, ctx->movie);
  const uint32_t used = 8;  // the header; the table of user boxes is empty
  if (used != x->udta_reserve) {
    o.head(x->udta_reserve - used, "free");
    o.zeros(x->udta_reserve - used - 8);
  }
}

void put_tkhd(BoxOut& o, uint32_t id, uint32_t ct, uint32_t mt, uint32_t dur, uint32_t volume, uint32_t w,
              uint32_t h, uint32_t layer) {
  o.full(92, "tkhd", 7);
  o.be32(ct);
  o.be32(mt);
  o.be32(id);
  o.be32(0);
  o.be32(dur);
  o.zeros(8);
  o.be16(layer);
  o.be16(0);
  o.be16(volume);
  o.be16(0);
  put_matrix(o);
  o.be32(w << 16);
  o.be32(h << 16);
}

void put_edts(BoxOut& o, uint32_t dur, uint32_t media_time) {
  o.head(36, "edts");
  o.full(28, "elst");
  o.be32(1);
  o.be32(dur);
  o.be32(media_time);
  o.be16(1);
  o.be16(0);
}

void put_video_edts(BoxOut& o, const fmt_media_context_t* ctx, uint32_t vdur) {
  put_edts(o, vdur, composition_delay(ctx));
}

void put_tapt(BoxOut& o, const fmt_movie_info_t& m) {
  o.head(68, "tapt");
  const uint32_t dims[3][2] = {{m.display_width, m.display_height}, {m.display_width, m.display_height},
                               {m.width, m.height}};
  const char* names[3] = {"clef", "prof", "enof"};
  for (int i = 0; i < 3; ++i) {
    o.full(20, names[i]);
    o.be32(dims[i][0] << 16);
    o.be32(dims[i][1] << 16);
  }
}

// An MSMP4 movie ends the media header with its language code.
void put_mdhd(BoxOut& o, uint32_t ct, uint32_t mt, uint32_t ts, uint32_t dur, bool msmp4 = false) {
  o.full(32, "mdhd");
  o.be32(ct);
  o.be32(mt);
  o.be32(ts);
  o.be32(dur);
  if (msmp4) {
    o.be16(MS_LANGUAGE);
    o.be16(0);
  } else {
    o.be32(0);
  }
}

// The name is a counted string in 14 bytes, or in an MSMP4 movie a NUL-terminated one in 20.
void put_hdlr(BoxOut& o, const char* type, const char* name, bool msmp4 = false) {
  o.full(msmp4 ? 52 : 46, "hdlr");
  o.be32(0);
  o.fourcc(type);
  o.zeros(12);
  const auto n = static_cast<uint32_t>(std::strlen(name));
  if (!msmp4) o.u8(n);
  o.bytes(name, n);
  o.zeros((msmp4 ? 20 : 13) - n);
}

// The per-track metadata box of an MSMP4 movie: one MTDT record.
void put_uuid_usmt(BoxOut& o) {
  o.head(MS_USMT_SIZE, "uuid");
  o.fourcc("USMT");
  o.bytes(MS_UUID_TAIL, sizeof MS_UUID_TAIL);
  o.head(28, "MTDT");
  o.be16(1);
  o.be16(18);
  o.be32(10);
  o.be16(MS_LANGUAGE);
  o.be16(0);
  o.be32(1);
  o.be32(0);
}

void put_uuid_panorama(BoxOut& o) {
  static constexpr char TEXT[] = "360-panorama";
  o.head(MS_PANORAMA_SIZE, "uuid");
  o.fourcc("USMT");
  o.bytes(MS_UUID_TAIL, sizeof MS_UUID_TAIL);
  o.head(MS_PANORAMA_SIZE - 24, "MTDT");
  o.be16(1);
  o.be16(10 + MS_PANORAMA_TEXT);  // the record: its size, type, language, encoding and text
  o.be32(1);
  o.be16(MS_LANGUAGE);
  o.be16(1);  // UTF-16
  for (const char ch : std::string_view(TEXT)) o.be16(static_cast<uint8_t>(ch));
  o.zeros(MS_PANORAMA_TEXT - 2 * (sizeof TEXT - 1));
}
static_assert(24 + 8 + 2 + 10 + MS_PANORAMA_TEXT == MS_PANORAMA_SIZE);

void put_dinf(BoxOut& o, const char* ref) {
  o.head(36, "dinf");
  o.full(28, "dref");
  o.be32(1);
  o.full(12, ref, 1);
}

// ---- lists ----

// How a list's entries go into their box: as they lie, as chunk offsets (the bytes inserted in
// front added, big-endian), as composition pairs (the count word without the `sdtp` byte) or as
// the `sdtp` bytes the composition pairs carry.
enum class Emit { AS_IS, OFFSETS, COMPOSITION, DEPENDENCY };

// Hands `count` entries of a list to `fn` block by block: from the cache, or from its index area
// through the index cache once anything spilled.
template <class Fn>
int32_t for_blocks(const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t list,
                   uint32_t count, Fn&& fn) {
  const uint32_t width = list == CTTS ? 8 : 4;
  if (!x->index_written) {
    fn(static_cast<const uint32_t*>(x->cache[list]), count);
    return 0;
  }
  const INDEX_DESC* d = index_desc(ctx);
  auto* buf = static_cast<uint32_t*>(ctx->movie.index_block);
  const uint32_t per = ctx->movie.index_block_size / width;
  uint32_t at = x->area[list];
  while (count) {
    const uint32_t n = std::min(count, per);
    if (d->read(index_ctx(ctx), at, n * width, buf) != static_cast<int32_t>(n * width)) {
      printk("fmt_isomux_put_stco(): Detect index read error.");
      return -1;
    }
    fn(static_cast<const uint32_t*>(buf), n);
    at += n * width;
    count -= n;
  }
  return 0;
}

// Emits `count` entries of a list from the cache, or from its index area through the index
// cache once anything spilled.
int32_t put_list(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t list,
                 uint32_t count, Emit how) {
  const uint32_t width = list == CTTS ? 8 : 4;
  auto emit = [&](const uint32_t* p, uint32_t n) {
    switch (how) {
      case Emit::AS_IS: o.bytes(p, n * width); break;
      case Emit::OFFSETS:
        for (uint32_t i = 0; i < n; ++i) o.be32(p[i] + x->inserted);
        break;
      case Emit::COMPOSITION:
        for (uint32_t i = 0; i < n; ++i) {
          o.be32(1);
          o.bytes(p + 2 * i + 1, 4);
        }
        break;
      case Emit::DEPENDENCY:
        // The count word is big-endian in memory: its top byte comes first.
        for (uint32_t i = 0; i < n; ++i) o.u8(*reinterpret_cast<const uint8_t*>(p + 2 * i));
        break;
    }
  };
  if (for_blocks(x, ctx, list, count, emit) < 0) return -1;
  return o.rc();
}

// The whole of a list, word by word.
int32_t load_list(const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t list,
                  uint32_t count, std::vector<uint32_t>& out) {
  const uint32_t words = list == CTTS ? 2 : 1;
  out.clear();
  out.reserve(size_t{count} * words);
  return for_blocks(x, ctx, list, count, [&](const uint32_t* p, uint32_t n) {
    out.insert(out.end(), p, p + size_t{n} * words);
  });
}

// Splits a track's samples into chunks of samples that lie back to back; a key picture (its
// number, from 1, in the big-endian `keys`) begins a chunk of its own.
int32_t chunk_track(const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t size_list,
                    uint32_t off_list, uint32_t count, const std::vector<uint32_t>& keys,
                    Chunked& c) {
  std::vector<uint32_t> size, off;
  c.offset.clear();
  c.stsc.clear();
  if (load_list(x, ctx, size_list, count, size) < 0 || load_list(x, ctx, off_list, count, off) < 0)
    return -1;
  uint32_t run = 0;
  size_t key = 0;
  auto end_chunk = [&] {
    const auto chunk = static_cast<uint32_t>(c.offset.size() - 1);
    if (c.stsc.empty() || c.stsc.back()[1] != run) c.stsc.push_back({chunk, run});
  };
  for (uint32_t i = 0; i < count; ++i) {
    bool at_key = false;
    while (key < keys.size() && to_be32(keys[key]) <= i + 1) at_key = to_be32(keys[key++]) == i + 1;
    // Sizes are kept as they go into `stsz` (big-endian), offsets as numbers.
    if (i == 0 || at_key || off[i] != off[i - 1] + to_be32(size[i - 1])) {
      if (i) end_chunk();
      c.offset.push_back(off[i]);
      run = 0;
    }
    ++run;
  }
  if (count) end_chunk();
  return 0;
}

int32_t merge_ctts(const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t count) {
  std::vector<uint32_t> pairs;
  ms.ctts.clear();
  if (load_list(x, ctx, CTTS, count, pairs) < 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t off = pairs[2 * i + 1];
    if (!ms.ctts.empty() && ms.ctts.back()[1] == off) ++ms.ctts.back()[0];
    else ms.ctts.push_back({1, off});
  }
  return 0;
}

void put_stts(BoxOut& o, uint32_t count, uint32_t delta) {
  o.full(24, "stts");
  o.be32(1);
  o.be32(count);
  o.be32(delta);
}

void put_stsc(BoxOut& o, uint32_t per_chunk) {
  o.full(28, "stsc");
  o.be32(1);
  o.be32(1);
  o.be32(per_chunk);
  o.be32(1);
}

int32_t put_stsz(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t list, uint32_t n) {
  o.full(20 + 4 * n, "stsz");
  o.be32(0);
  o.be32(n);
  return put_list(o, x, ctx, list, n, Emit::AS_IS);
}

int32_t put_stco(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t list, uint32_t n) {
  o.full(16 + 4 * n, "stco");
  o.be32(n);
  return put_list(o, x, ctx, list, n, Emit::OFFSETS);
}

// The chunk tables of an MSMP4 track.
void put_ms_stsc(BoxOut& o, const Chunked& c) {
  o.full(16 + 12 * static_cast<uint32_t>(c.stsc.size()), "stsc");
  o.be32(static_cast<uint32_t>(c.stsc.size()));
  for (const auto& e : c.stsc) {
    o.be32(e[0] + 1);
    o.be32(e[1]);
    o.be32(1);
  }
}
void put_ms_stco(BoxOut& o, const ctx_fmt_isomux_t* x, const Chunked& c) {
  o.full(16 + 4 * static_cast<uint32_t>(c.offset.size()), "stco");
  o.be32(static_cast<uint32_t>(c.offset.size()));
  for (uint32_t off : c.offset) o.be32(off + x->inserted);
}

// ---- video ----

void put_video_stsd(BoxOut& o, const ctx_fmt_isomux_t* x, const fmt_movie_info_t& m) {
  const Templates& t = *x->tmpl;
  o.full(t[T_STSD].size, "stsd");
  o.be32(1);
  o.head(t[T_STSD].size - 16, "avc1");
  o.zeros(6);
  o.be16(1);
  o.zeros(16);
  o.be16(m.width);
  o.be16(m.height);
  o.be32(0x00480000);
  o.be32(0x00480000);
  o.be32(0);
  o.be16(1);
  const char* name = is_ms(x) ? "AVC Coding" : "Zarvenic AVC encoder";
  const auto n = static_cast<uint32_t>(std::strlen(name));
  o.u8(n);
  o.bytes(name, n);
  o.zeros(31 - n);
  o.be16(0x18);
  o.be16(0xFFFF);
  if (t[T_PASP].enabled) {
    o.head(16, "pasp");
    o.be32(m.par_h);
    o.be32(m.par_v);
  }
  if (t[T_CLAP].enabled) {
    o.head(40, "clap");
    for (uint32_t v : {m.width, 1u, m.height, 1u, 0u, 1u, 0u, 1u}) o.be32(v);
  }
  o.head(19 + x->sps_len + x->pps_len, "avcC");
  o.u8(1);
  o.bytes(x->sps.data() + 1, 3);
  o.u8(0xFF);
  o.u8(0xE1);
  o.be16(x->sps_len);
  o.bytes(x->sps.data(), x->sps_len);
  o.u8(1);
  o.be16(x->pps_len);
  o.bytes(x->pps.data(), x->pps_len);
  if (t[T_BTRT].enabled) {
    o.head(20, "btrt");
    o.zeros(12);
  }
}

// One byte per sample, from the picture itself: a key or reference picture is depended on (0), a
// picture nothing references is disposable (8), whatever its place in the group of pictures.
int32_t put_sdtp(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t v) {
  o.full(12 + v, "sdtp");
  return put_list(o, x, ctx, CTTS, v, Emit::DEPENDENCY);
}

int32_t put_video_stbl(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, const Counts& c) {
  const Templates& t = *x->tmpl;
  const fmt_movie_info_t& m = ctx->movie;
  o.head(t[T_STBL].size, "stbl");
  if (t[T_STSD].enabled) put_video_stsd(o, x, m);
  if (t[T_STTS].enabled) put_stts(o, c.v, m.frame_tick);
  if (t[T_CTTS].enabled && is_ms(x)) {
    o.full(16 + 8 * static_cast<uint32_t>(ms.ctts.size()), "ctts");
    o.be32(static_cast<uint32_t>(ms.ctts.size()));
    for (const auto& e : ms.ctts) {
      o.be32(e[0]);
      o.bytes(&e[1], 4);
    }
  } else if (t[T_CTTS].enabled && put_list_box(o, x, ctx, ListBox::CTTS, CTTS, c.v) < 0) {
    return -1;
  }
  if (t[T_STSC].enabled) {
    if (is_ms(x)) put_ms_stsc(o, ms.v);
    else put_stsc(o, 1);
  }
  if (t[T_STSZ].enabled && put_stsz(o, x, ctx, V_SIZE, c.v) < 0) return -1;
  if (t[T_STCO].enabled && is_ms(x)) put_ms_stco(o, x, ms.v);
  else if (t[T_STCO].enabled && put_stco(o, x, ctx, V_OFF, c.v) < 0) return -1;
  if (t[T_STSS].enabled && put_list_box(o, x, ctx, ListBox::STSS, SYNC, c.k) < 0) return -1;
  if (t[T_SDTP].enabled && put_sdtp(o, x, ctx, c.v) < 0) return -1;
  return o.rc();
}

// An MSMP4 movie of 6006-tick video states its movie and video track durations in a clock three
// times finer.
uint32_t ms_scale(const ctx_fmt_isomux_t* x, const fmt_movie_info_t& m) {
  return is_ms(x) && m.frame_tick == 6006 ? 3 : 1;
}

int32_t put_video_trak(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, const Counts& c, bool mov) {
  const Templates& t = *x->tmpl;
  const fmt_movie_info_t& m = ctx->movie;
  uint32_t size = 8 + (is_ms(x) ? MS_USMT_SIZE : 0);
  for (const iso_box_tmpl_t& b : t)
    if (b.parent == 255 && b.enabled) size += b.size;
  o.head(size, "trak");
  const auto vdur = static_cast<uint32_t>(c.vdur);
  if (t[T_TKHD].enabled)
    put_tkhd(o, 1, x->ctime, x->mtime, vdur * ms_scale(x, m), 0, m.display_width, m.display_height,
             0);
  if (t[T_EDTS].enabled) put_video_edts(o, ctx, vdur);
  if (t[T_TAPT].enabled) put_tapt(o, m);
  o.head(t[T_MDIA].size, "mdia");
  put_mdhd(o, x->ctime, x->mtime, m.time_scale, vdur, is_ms(x));
  put_hdlr(o, "vide", is_ms(x) ? "Video Media Handler" : "Zarvenic AVC", is_ms(x));
  o.head(t[T_MINF].size, "minf");
  o.full(20, "vmhd", 1);
  o.zeros(8);
  if (t[T_HDLR_MINF].enabled) put_hdlr(o, "alis", "Zarvenic AVC");
  put_dinf(o, mov ? "alis" : "url ");
  if (put_video_stbl(o, x, ctx, c) < 0) return -1;
  if (is_ms(x)) put_uuid_usmt(o);
  if (o.rc() < 0) {
    printk(is_ms(x) ? "fmt_msmp4mux_put_video_trak(): Detect write error."
           : mov    ? "fmt_movmux_put_video_trak(): Detect write error."
                    : "fmt_mp4mux_put_video_trak(): Detect write error.");
    return -1;
  }
  return 0;
}

// ---- audio ----

// The head of a version-1 sound description (IMA ADPCM and PCM in MOV): after it come the four
// words of samples per packet, bytes per packet, bytes per frame and bytes per sample.
void put_sound_v1_head(BoxOut& o, uint32_t ch, uint32_t bits, uint32_t sr) {
  o.zeros(6);
  o.be16(1);
  o.be16(1);
  o.be16(0);
  o.be32(0);
  o.be16(ch);
  o.be16(bits);
  o.be16(0xFFFF);
  o.be16(0);
  o.be32(sr << 16);
}

void put_audio_stsd(BoxOut& o, const ctx_fmt_isomux_t* x, const fmt_movie_info_t& m) {
  const uint32_t ch = m.channels, sr = m.sample_rate, spf = m.audio_samples_per_frame, bits = m.bits_per_sample;
  o.full(x->audio_desc_size, "stsd");
  o.be32(1);
  if (m.audio_type == 17) {
    const uint32_t e = 4 * ch + (4 * ch * (spf - 1)) / 8;
    o.be32(108);
    o.be32(0x6D730011);
    put_sound_v1_head(o, ch, bits, sr);
    o.be32(spf);
    o.be32(e);
    o.be32(e);
    o.be32(2);
    o.head(56, "wave");
    o.head(12, "frma");
    o.be32(0x6D730011);
    o.be32(28);
    o.be32(0x6D730011);
    const uint8_t wfx[20] = {17,
                             0,
                             static_cast<uint8_t>(ch),
                             static_cast<uint8_t>(ch >> 8),
                             static_cast<uint8_t>(sr),
                             static_cast<uint8_t>(sr >> 8),
                             static_cast<uint8_t>(sr >> 16),
                             static_cast<uint8_t>(sr >> 24),
                             0,
                             0,
                             0,
                             0,
                             static_cast<uint8_t>(e),
                             static_cast<uint8_t>(e >> 8),
                             4,
                             0,
                             2,
                             0,
                             static_cast<uint8_t>(spf),
                             static_cast<uint8_t>(spf >> 8)};
    uint8_t w[20];
    std::memcpy(w, wfx, 20);
    const uint32_t avg = spf ? sr * e / spf : 0;
    for (int i = 0; i < 4; ++i) w[8 + i] = static_cast<uint8_t>(avg >> (8 * i));
    o.bytes(w, 20);
    o.be32(8);
    o.be32(0);
    return;
  }
  if (m.audio_type == 1) {
    if (sr > 65535) {
      o.be32(72);
      o.fourcc("lpcm");
      o.zeros(6);
      o.be16(1);
      o.be16(2);
      o.be16(0);
      o.be32(0);
      for (uint32_t v : {0x00030010u, 0xFFFE0000u, 0x00010000u, 72u}) o.be32(v);
      double rate = sr;
      uint64_t bitsd;
      std::memcpy(&bitsd, &rate, 8);
      o.be64(bitsd);
      for (uint32_t v : {ch, 0x7F000000u, bits, 12u, ch * bits / 8, 1u}) o.be32(v);
      return;
    }
    const bool b24 = bits == 24;
    o.be32(b24 ? 90 : 52);
    o.fourcc(b24 ? "in24" : spf == 1024 ? "sowt" : "twos");
    put_sound_v1_head(o, ch, bits, sr);
    o.be32(1);
    o.be32(bits / 8);
    o.be32(ch * bits / 8);
    o.be32(2);
    if (b24) {
      o.head(38, "wave");
      o.head(12, "frma");
      o.fourcc("in24");
      o.head(10, "enda");
      o.be16(1);
      o.be32(8);
      o.be32(0);
    }
    return;
  }
  // AAC
  o.head(86, "mp4a");
  o.zeros(6);
  o.be16(1);
  o.zeros(8);
  o.be16(ch);
  o.be16(16);
  o.be16(0xFFFE);
  o.be16(0);
  o.be32(sr << 16);
  o.full(50, "esds");
  const uint32_t rate = ch == 1 ? 64000 : 128000;
  const uint32_t asc = fmt_aac_audio_specific_config(sr, ch);
  const uint8_t es[38] = {3, 0x80, 0x80, 0x22, 0, 0, 0, 4, 0x80, 0x80, 0x16, 0x40, 0x15,
                          0, 0x20, 0,
                          static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                          static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate),
                          static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                          static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate),
                          5, 0x80, 0x80, 5, static_cast<uint8_t>(asc >> 8), static_cast<uint8_t>(asc), 0, 0, 0,
                          6, 0x80, 0x80, 1, 2};
  o.bytes(es, 38);
}

// The sizes of the audio track's nested boxes.
struct AudioSizes {
  uint32_t stbl, minf, mdia, trak;
};
AudioSizes audio_sizes(const ctx_fmt_isomux_t* x, uint32_t a, bool mov) {
  const bool msmp4 = is_ms(x);
  const uint32_t stsc = msmp4 ? 16 + 12 * static_cast<uint32_t>(ms.a.stsc.size()) : 28;
  const uint32_t stco = 16 + 4 * (msmp4 ? static_cast<uint32_t>(ms.a.offset.size()) : a);
  AudioSizes z{};
  z.stbl = 8 + x->audio_desc_size + 24 + stsc + x->audio_stsz_size + stco;
  z.minf = z.stbl + 8 + 16 + 36 + (mov ? 46 : 0);
  z.mdia = z.minf + 8 + 32 + (msmp4 ? 52 : 46);
  z.trak = z.mdia + 8 + 92 + (msmp4 ? 36 + MS_USMT_SIZE : 0);
  return z;
}

int32_t put_audio_trak(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, const Counts& c, bool mov) {
  const fmt_movie_info_t& m = ctx->movie;
  const uint32_t A = c.a;
  const bool aac = m.audio_type != 1 && m.audio_type != 17;
  const bool msmp4 = is_ms(x);
  const uint32_t spf = m.audio_samples_per_frame;
  const AudioSizes z = audio_sizes(x, A, mov);
  o.head(z.trak, "trak");
  put_tkhd(o, 2, x->ctime, x->mtime, static_cast<uint32_t>(c.adur), 0x0100, 0, 0, 0);
  if (msmp4) put_edts(o, static_cast<uint32_t>(c.adur), 0);
  o.head(z.mdia, "mdia");
  put_mdhd(o, x->ctime, x->mtime, m.sample_rate, A * spf, msmp4);
  put_hdlr(o, "soun", msmp4 ? "Sound Media Handler" : "Zarvenic AAC", msmp4);
  o.head(z.minf, "minf");
  o.full(16, "smhd");
  o.be32(0);
  if (mov) put_hdlr(o, "alis", "Zarvenic AAC");
  put_dinf(o, mov ? "alis" : "url ");
  o.head(z.stbl, "stbl");
  put_audio_stsd(o, x, m);
  if (aac) {
    put_stts(o, A, spf);
    if (msmp4) put_ms_stsc(o, ms.a);
    else put_stsc(o, 1);
    if (put_stsz(o, x, ctx, A_SIZE, A) < 0) return -1;
  } else {
    put_stts(o, A * spf, 1);
    put_stsc(o, spf);
    o.full(20, "stsz");
    o.be32(m.sample_rate > 65535 ? m.channels * m.bits_per_sample / 8 : 1);
    o.be32(A * spf);
  }
  if (msmp4) {
    put_ms_stco(o, x, ms.a);
    put_uuid_usmt(o);
  } else if (put_stco(o, x, ctx, A_OFF, A) < 0) {
    return -1;
  }
  if (o.rc() < 0) {
    printk(msmp4 ? "fmt_msmp4mux_put_audio_trak(): Detect write error."
           : mov ? "fmt_movmux_put_audio_minf(): Detect write error."
                 : "fmt_mp4mux_put_audio_trak(): Detect write error.");
    return -1;
  }
  return 0;
}

// ---- extra (text) tracks ----

int32_t put_misc_trak(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, uint32_t t, bool mov) {
  const fmt_movie_info_t& m = ctx->movie;
  const uint32_t n = m.extra[t].frames, h = mov ? 46 : 0, dur = n * m.extra[t].period;
  o.head(483 + 8 * n + h, "trak");
  put_tkhd(o, 2 + (has_audio(ctx) ? 1 : 0) + t, x->ctime, x->mtime, dur, 0, 0, 0, 0xFFFF);
  o.head(383 + 8 * n + h, "mdia");
  put_mdhd(o, x->ctime, x->mtime, m.time_scale, dur);
  put_hdlr(o, "text", "Zarvenic EXT");
  o.head(297 + 8 * n + h, "minf");
  o.head(76, "gmhd");
  o.full(24, "gmin");
  o.be16(0x40);
  o.be16(0x8000);
  o.be16(0x8000);
  o.be16(0x8000);
  o.be32(0);
  o.head(44, "text");
  for (uint32_t v : {0x01000000u, 0u, 0u, 0u, 0x01000000u, 0u, 0u, 0u, 0x00400000u}) o.be32(v);
  if (mov) put_hdlr(o, "alis", "Zarvenic EXT");
  put_dinf(o, "alis");
  o.head(177 + 8 * n, "stbl");
  o.full(81, "stsd");
  o.be32(1);
  o.head(65, "text");
  o.zeros(6);
  o.be16(1);
  o.be32(0x00006000);
  o.be32(1);
  o.zeros(6 + 16 + 4 + 1 + 2 + 6);
  o.bytes("Geneva", 6);
  put_stts(o, n, m.extra[t].period);
  put_stsc(o, 1);
  if (put_stsz(o, x, ctx, x_size(t), n) < 0 || put_stco(o, x, ctx, x_off(t), n) < 0 || o.rc() < 0) {
    printk("fmt_movmux_put_misc_trak(): Detect write error.");
    return -1;
  }
  return 0;
}

}  // namespace

namespace mw::iso {

Templates* templates(uint32_t type) {
  return type == FMT_ISO_MOV ? &mov_tmpl : type == FMT_ISO_MSMP4 ? &ms_tmpl : &mp4_tmpl;
}

namespace {

// The profile box of an MSMP4 movie; its audio record is there when the movie has audio at all.
uint32_t prof_size(const fmt_movie_info_t& m) { return m.audio_type ? 148 : 104; }

void put_uuid_prof(BoxOut& o, const fmt_movie_info_t& m) {
  const bool audio = m.audio_type != 0;
  o.head(prof_size(m), "uuid");
  o.fourcc("PROF");
  o.bytes(MS_UUID_TAIL, sizeof MS_UUID_TAIL);
  o.be32(0);
  o.be32(audio ? 3 : 2);
  o.full(20, "FPRF");
  o.be32(0);
  o.be32(0);
  if (audio) {
    o.full(44, "APRF");
    o.be32(2);
    o.fourcc("mp4a");
    for (uint32_t v : {0x229u, 0u, 128u, 128u, m.sample_rate, m.channels}) o.be32(v);
  }
  // Three size classes: 720 and 1080 lines, 640 x 480, and anything else.
  const bool hd = m.height == 720 || m.height == 1080 || m.height == 1088;
  const bool vga = m.width == 640 && m.height == 480;
  o.full(52, "VPRF");
  o.be32(1);
  o.fourcc("avc1");
  o.be32(hd ? 0x014D0028 : vga ? 0x014D401E : 0x014D4015);
  o.be32(0x00020002);
  o.be32(m.enc_rate[0] / 1024);
  o.be32(hd ? 16000 : vga ? 10000 : 4000);
  const uint32_t tick = m.frame_tick / 3;
  const uint32_t fps = tick ? static_cast<uint32_t>((uint64_t{m.time_scale / 3} << 16) / tick) : 0;
  o.be32(fps);
  o.be32(fps);
  o.be32((uint32_t{m.width} << 16) + m.height);
  o.be16(1);
  o.be16(1);
}

}  // namespace

uint32_t ftyp_size(uint32_t type, const fmt_movie_info_t& m) {
  return type == FMT_ISO_MOV ? 24 : type == FMT_ISO_MSMP4 ? 28 + prof_size(m) : 32;
}

// An MSMP4 movie with its header put in front at close begins at open with its file type, its
// profile and a `free` box about a cluster long, so that the payload starts past them.
uint32_t ms_free_size(const fmt_movie_info_t& m, uint32_t cs) {
  const bool audio = m.audio_type != 0;
  return cs * (1 + (audio ? 512 : 468) / cs) + (audio ? 0 : 44) - 180;
}
uint32_t ms_front_size(const fmt_movie_info_t& m, uint32_t cs) {
  return ftyp_size(FMT_ISO_MSMP4, m) + ms_free_size(m, cs) + 8;
}

int32_t put_header(uint32_t type, fmt_media_context_t* ctx, bool at_close) {
  BoxOut o(ctx->movie.stream1, ctx->movie.stream1_ctx);
  if (type == FMT_ISO_MSMP4) {
    o.head(28, "ftyp");
    o.fourcc("MSNV");
    o.be32(0x01320057);
    o.fourcc("MSNV");
    o.fourcc("mp42");
    o.fourcc("isom");
    put_uuid_prof(o, ctx->movie);
  } else if (type == FMT_ISO_3GP) {
    o.head(32, "ftyp");
    o.fourcc("3gp6");
    o.be32(0);
    o.fourcc("3gp6");
    o.fourcc("3gp5");
    o.fourcc("3gp4");
    o.fourcc("avc1");
  } else if (type == FMT_ISO_MOV) {
    o.head(24, "ftyp");
    o.fourcc("qt  ");
    o.be32(0);
    o.fourcc("qt  ");
    o.be32(0);
  } else {
    o.head(32, "ftyp");
    o.fourcc("avc1");
    o.be32(0);
    o.fourcc("avc1");
    o.fourcc("isom");
    o.zeros(8);
  }
  if (!at_close && ctx->movie.header_at_open) o.head(0, "mdat");
  if (!at_close && !ctx->movie.header_at_open && type == FMT_ISO_MSMP4) {
    const int32_t cs = mw::mux::cluster_size();
    if (cs <= 0) return -1;
    const uint32_t free = ms_free_size(ctx->movie, static_cast<uint32_t>(cs));
    o.head(free, "free");
    o.zeros(free - 8);
    o.head(0, "mdat");
  }
  if (o.flush() < 0) {
    printk(type == FMT_ISO_MSMP4 ? "fmt_msmp4mux_put_header(): Detect write error."
           : type == FMT_ISO_MOV ? "fmt_movmux_put_header(): Detect write error."
           : type == FMT_ISO_3GP ? "fmt_3gpmux_put_header(): Detect write error"
                                 : "fmt_mp4mux_put_header(): Detect write error.");
    return o.rc();
  }
  return 0;
}

int32_t prepare_tables(ctx_fmt_isomux_t* x, fmt_media_context_t* ctx) {
  if (!is_ms(x)) return 0;
  const Counts c = counts(x, ctx);
  std::vector<uint32_t> keys;
  if (load_list(x, ctx, SYNC, c.k, keys) < 0 ||
      chunk_track(x, ctx, V_SIZE, V_OFF, c.v, keys, ms.v) < 0 || merge_ctts(x, ctx, c.v) < 0)
    return -1;
  ms.a = Chunked{};
  if (has_audio(ctx) && chunk_track(x, ctx, A_SIZE, A_OFF, c.a, {}, ms.a) < 0) return -1;
  return 0;
}

uint32_t calc_moov_size(ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, bool mov) {
  const fmt_movie_info_t& m = ctx->movie;
  const Counts c = counts(x, ctx);
  const bool msmp4 = is_ms(x);
  // moov, mvhd and the video trak's header; an MSMP4 movie carries no user data, and its track
  // carries a metadata box.
  uint32_t s = 116 + 8;
  if (!msmp4) s += x->udta_reserve + m.thumb_size + x->vendor_size;
  else s += MS_USMT_SIZE + (x->panorama ? MS_PANORAMA_SIZE : 0);
  Templates& t = *x->tmpl;
  for (iso_box_tmpl_t& b : t) b.size = 0;
  for (int i = 0; i < TMPL_COUNT; ++i) {
    iso_box_tmpl_t& b = t[static_cast<size_t>(i)];
    if (!b.enabled) continue;
    uint32_t extra = 0;
    switch (i) {
      case T_STSZ: extra = 4 * c.v; break;
      case T_STCO: extra = 4 * (msmp4 ? static_cast<uint32_t>(ms.v.offset.size()) : c.v); break;
      case T_CTTS: extra = 8 * (msmp4 ? static_cast<uint32_t>(ms.ctts.size()) : c.v); break;
      case T_STSC: extra = msmp4 ? 12 * static_cast<uint32_t>(ms.v.stsc.size()) : 0; break;
      case T_SDTP: extra = c.v; break;
      case T_STSS: extra = 4 * c.k; break;
      case T_AVCC: extra = x->sps_len + x->pps_len; break;
      case T_STTS: extra = 8; break;
      default: break;
    }
    b.size += b.base + extra;
    const uint32_t add = b.base + extra;
    for (uint8_t p = b.parent; p != 255; p = t[p].parent) t[p].size += add;
    s += add;
  }
  x->audio_desc_size = x->audio_stsz_size = 0;
  if (has_audio(ctx)) {
    if (m.audio_type == 17) {
      x->audio_desc_size = 124;
      x->audio_stsz_size = 20;
    } else if (m.audio_type == 1) {
      x->audio_desc_size = m.sample_rate >= 65536 ? 88 : m.bits_per_sample == 24 ? 106 : 68;
      x->audio_stsz_size = 20;
    } else {
      x->audio_desc_size = 102;
      x->audio_stsz_size = 20 + 4 * c.a;
    }
    s += audio_sizes(x, c.a, mov).trak;
  }
  for (uint32_t i = 0; i < m.extra_count; ++i) s += 8 * m.extra[i].frames + (mov ? 529 : 483);
  return s;
}

uint32_t list_box_size(ListBox b, uint32_t n) {
  switch (b) {
    case ListBox::STSZ: return 20 + 4 * n;
    case ListBox::STCO:
    case ListBox::STSS: return 16 + 4 * n;
    case ListBox::CTTS: return 16 + 8 * n;
    case ListBox::SDTP: return 12 + n;
  }
  return 0;
}

int32_t put_list_box(BoxOut& o, const ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, ListBox b,
                     uint32_t list, uint32_t n) {
  switch (b) {
    case ListBox::STSZ: return put_stsz(o, x, ctx, list, n);
    case ListBox::STCO: return put_stco(o, x, ctx, list, n);
    case ListBox::STSS:
      o.full(list_box_size(b, n), "stss");
      o.be32(n);
      return put_list(o, x, ctx, list, n, Emit::AS_IS);
    case ListBox::CTTS:
      o.full(list_box_size(b, n), "ctts");
      o.be32(n);
      return put_list(o, x, ctx, list, n, Emit::COMPOSITION);
    case ListBox::SDTP: return put_sdtp(o, x, ctx, n);
  }
  return -1;
}

int32_t put_moov(ctx_fmt_isomux_t* x, fmt_media_context_t* ctx, bool mov, uint32_t expected) {
  const fmt_movie_info_t& m = ctx->movie;
  const Counts c = counts(x, ctx);
  BoxOut o(m.stream1, m.stream1_ctx);
  o.head(expected, "moov");
  const bool audio = has_audio(ctx);
  const uint32_t k = ms_scale(x, m);
  if (is_ms(x)) {
    put_mvhd(o, m.time_scale * k, x->ctime, x->mtime, static_cast<uint32_t>(c.mdur) * k, 3);
  } else {
    const uint32_t next = (mov ? (audio ? 3 : 2) : 1 + 1 + (audio ? 1 : 0)) + m.extra_count;
    put_mvhd(o, m.time_scale, x->ctime, x->mtime, static_cast<uint32_t>(c.mdur), next);
    put_udta(o, x, ctx);
  }
  int32_t rc = put_video_trak(o, x, ctx, c, mov);
  if (rc == 0 && audio) rc = put_audio_trak(o, x, ctx, c, mov);
  for (uint32_t t = 0; rc == 0 && t < m.extra_count; ++t) rc = put_misc_trak(o, x, ctx, t, mov);
  if (rc == 0 && is_ms(x) && x->panorama) put_uuid_panorama(o);
  if (rc == 0) rc = o.flush();
  // The size was written ahead: a writer that disagrees with its calculator would leave the
  // payload off its cluster boundary.
  if (rc == 0 && o.pos() != expected) {
    printk("moov size %u, written %u", expected, static_cast<unsigned>(o.pos()));
    rc = -1;
  }
  if (rc < 0) {
    printk(is_ms(x) ? "fmt_msmp4mux_put_moov(): Detect write error."
           : mov    ? "fmt_movmux_put_moov(): Detect write error."
                    : "fmt_mp4mux_put_moov(): Detect write error.");
    ctx->head.io_error = 1;
    return rc < 0 ? rc : -1;
  }
  return 0;
}

}  // namespace mw::iso

// ---- the front ends ----

namespace {

int32_t zero() { return 0; }
int32_t init_mov() { return fmt_isomux_init(FMT_ISO_MOV); }
int32_t init_mp4() { return fmt_isomux_init(FMT_ISO_MP4); }
int32_t open_mov(fmt_handle_t* h) { return fmt_isomux_open(h, FMT_ISO_MOV); }
int32_t open_mp4(fmt_handle_t* h) { return fmt_isomux_open(h, FMT_ISO_MP4); }
int32_t close_mov(fmt_handle_t* h) { return fmt_isomux_close(h, FMT_ISO_MOV); }
int32_t close_mp4(fmt_handle_t* h) { return fmt_isomux_close(h, FMT_ISO_MP4); }
int32_t process(fmt_handle_t* h, uint32_t mode, uint32_t limit, uint32_t) {
  return fmt_isomux_process(h, mode, limit);
}

int32_t func(uint32_t type, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      const char16_t* want = type == FMT_ISO_MOV ? u"MOV" : type == FMT_ISO_3GP ? u"3GP" : u"MP4";
      return ext && AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(ext), reinterpret_cast<uintptr_t>(want)) == 0
                 ? 1
                 : -1;
    }
    case FMT_FN_INDEX_SPACE:
      // A 3GP movie's index is an MP4 movie's.
      return arg ? fmt_isomux_calculate_needed_index_size(reinterpret_cast<uint32_t*>(arg),
                                                          type == FMT_ISO_3GP ? FMT_ISO_MP4 : type)
                 : 0;
    case 0xB3001203: return -1;
    case FMT_FN_KIND: return FMT_KIND_MUXER;
    case FMT_FN_NEED_SPACE: return fmt_isomux_estimate_space(reinterpret_cast<const uint32_t*>(arg));
    default:
      printk(type == FMT_ISO_MOV   ? "MOVMUX fmt_movmux_func() no such command 0x%x"
             : type == FMT_ISO_3GP ? "3GPMUX fmt_3gpmux_func() no such command 0x%x"
                                   : "MP4MUX fmt_mp4mux_func() no such command 0x%x",
             cmd);
      return -1;
  }
}

}  // namespace

int32_t fmt_movmux_func(uintptr_t, uint32_t cmd, uintptr_t arg) { return func(FMT_ISO_MOV, cmd, arg); }

// The MSMP4 writer answers the same commands; it has no format table, so whoever wants it calls
// these directly.
int32_t fmt_msmp4mux_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  if (cmd == FMT_FN_PROBE || cmd == FMT_FN_INDEX_SPACE || cmd == 0xB3001203 || cmd == FMT_FN_KIND ||
      cmd == FMT_FN_NEED_SPACE)
    return func(FMT_ISO_MSMP4, cmd, arg);
  printk("MSMP4MUX fmt_msmp4mux_func() no such command 0x%x", cmd);
  return -1;
}
int32_t fmt_msmp4mux_open(fmt_handle_t* h) { return fmt_isomux_open(h, FMT_ISO_MSMP4); }
int32_t fmt_msmp4mux_process(fmt_handle_t* h, uint32_t op, uint32_t limit) {
  if (op != FMT_OP_FORWARD) {
    printk("fmt_msmp4mux_process(): mode != FMT_OP_FORWARD");
    return -1;
  }
  return fmt_isomux_process(h, op, limit);
}
int32_t fmt_msmp4mux_close(fmt_handle_t* h) { return fmt_isomux_close(h, FMT_ISO_MSMP4); }
int32_t fmt_mp4mux_func(uintptr_t, uint32_t cmd, uintptr_t arg) { return func(FMT_ISO_MP4, cmd, arg); }
int32_t fmt_3gpmux_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  return func(FMT_ISO_3GP, cmd, arg);
}

const fmt_ops_t fmt_movmux = {init_mov, zero,    zero,      fmt_isomux_set, fmt_isomux_get,
                              fmt_movmux_func, zero, open_mov, close_mov, process};
const fmt_ops_t fmt_mp4mux = {init_mp4, zero,    zero,      fmt_isomux_set, fmt_isomux_get,
                              fmt_mp4mux_func, zero, open_mp4, close_mp4, process};
