// The ISO movie editor: the edit format for MP4 and MOV, its process entry with the stream
// implementation looked up around each operation, and the recovery of a recording that stopped
// before its close from the images the muxer keeps in the temporary index.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "drv_time.h"
#include "ff.h"
#include "fmt_priv.h"
#include "mw/index.h"
#include "mw/isoedit.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "system.h"

namespace {

// The module state: the stream implementation and index back-end id of the running operation.
struct Module {
  const STREAM_DESC* stream;
  uint8_t index_id;
  fmt_last_file_fn last_file;
} st;
FW_BSS(st);

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A record of a request, named by its DRAM address; null for a word outside DRAM.
template <class T>
T* in_dram(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE + sizeof(T) <= DRAM_SIZE
             ? static_cast<T*>(dram_ptr(w))
             : nullptr;
}
const char16_t* name_in_dram(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE + 2 * FMT_NAME_UNITS <= DRAM_SIZE
             ? static_cast<const char16_t*>(dram_ptr(w))
             : nullptr;
}

// A name narrowed to 8 bits for messages.
struct Narrow {
  char s[FMT_NAME_UNITS + 1];
  explicit Narrow(const char16_t* w) {
    size_t i = 0;
    for (; w && i < FMT_NAME_UNITS && w[i]; ++i) s[i] = static_cast<char>(w[i]);
    s[i] = 0;
  }
};

bool same_name(const char16_t* a, const char16_t* b) {
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (int i = 0; i < FMT_NAME_UNITS; ++i) {
    if (up(a[i]) != up(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

const char* path_of(const char16_t* w) { return reinterpret_cast<const char*>(w); }

using mw::format::PoolBlock;

// An index back-end context taken for a scope; the region it opens is closed (and so discarded)
// only when the operation succeeded, else kept for the editor manager to decide on.
struct IndexUse {
  const INDEX_DESC* d = nullptr;
  INDEX_CONTEXT* c = nullptr;
  bool open = false, discard = false;
  explicit IndexUse(uint8_t id) {
    if (AMP_index_cmd(IDX_CMD_GET_DESC, id, U(&d)) < 0 || !d) d = nullptr;
    if (d && AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c)) < 0) c = nullptr;
  }
  ~IndexUse() {
    if (open) {
      uint32_t rec = 0;
      if (discard || !d->get_param || d->get_param(c, IDX_PARAM_RECORD, &rec) < 0 ||
          AMP_index_cmd(IDX_CMD_KEEP, rec, 0) < 0)
        d->close(c);
    }
    if (c) AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(c));
    if (d) AMP_index_cmd(IDX_CMD_PUT_DESC, U(&d), 0);
  }
  IndexUse(const IndexUse&) = delete;
  IndexUse& operator=(const IndexUse&) = delete;
};

int32_t zero() { return 0; }
int32_t set(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t get(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t open_close(fmt_handle_t*) { return 0; }

}  // namespace

void fmt_isoedit_set_last_file(fmt_last_file_fn fn) { st.last_file = fn; }

int32_t fmt_isoedit_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      if (!ext) return -1;
      for (const char16_t* want : {u"MP4", u"MOV"})
        if (AMP_system_cmd(0xB0000071, U(ext), U(want)) == 0) return 1;
      return -1;
    }
    case FMT_FN_KIND: return FMT_KIND_EDITOR;
    default: printk("ISODEMUX fmt_isoedit_func() no such command 0x%x", cmd); return -1;
  }
}

// ---- recovery ----

int32_t iso_recover(const fmt_edit_instance_t* inst) {
  if (!inst) return -1;
  char16_t last[FMT_NAME_UNITS] = {};
  if (!st.last_file || st.last_file(2, last, FMT_NAME_UNITS) < 0 || !last[0]) {
    printk("iso_recover(): no last video file");
    return -1;
  }
  last[FMT_NAME_UNITS - 1] = 0;
  PoolBlock movie_block(FMT_MOVIE_COPY_SIZE);
  if (!movie_block.p) {
    printk("iso_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  PoolBlock mux_block(1024);
  if (!mux_block.p) {
    printk("iso_recover(): Cannot get HEAP for r_isomux_ctx");
    return -1;
  }
  IndexUse idx(inst->index_id);
  if (!idx.d || !idx.c) return -1;
  const int32_t size = idx.d->open(idx.c, last, -1);
  if (size < 0) {
    printk("iso_recover(): no temporary index for %s", Narrow(last).s);
    return -1;
  }
  idx.open = true;
  auto* image = static_cast<uint8_t*>(movie_block.p);
  auto* mux = static_cast<uint8_t*>(mux_block.p);
  uint32_t page = 512;
  if (idx.d->get_param && (idx.d->get_param(idx.c, IDX_PARAM_PAGE, &page) < 0 || page == 0))
    page = 512;
  const uint32_t at = (FMT_MOVIE_COPY_SIZE + page - 1) / page * page;
  if (idx.d->read(idx.c, 0, FMT_MOVIE_COPY_SIZE, image) !=
          static_cast<int32_t>(FMT_MOVIE_COPY_SIZE) ||
      idx.d->read(idx.c, at, FMT_ISO_INSTANCE_COPY_SIZE, mux) !=
          static_cast<int32_t>(FMT_ISO_INSTANCE_COPY_SIZE)) {
    printk("iso_recover(): cannot read the images");
    return -1;
  }
  PoolBlock ctx_block(sizeof(fmt_media_context_t));
  if (!ctx_block.p) {
    printk("iso_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  fmt_media_context_t& movie = *new (ctx_block.p) fmt_media_context_t{};
  if (fmt_movie_copy_read(
          &movie, std::span<const uint8_t, FMT_MOVIE_COPY_SIZE>(image, FMT_MOVIE_COPY_SIZE)) < 0) {
    printk("iso_recover(): the movie image is torn or foreign");
    return -1;
  }
  // The index a recording left behind belongs to the file the media database names last.
  if (!same_name(movie.head.name, last)) {
    printk("iso_recover(): the index holds %s, not %s", Narrow(movie.head.name).s, Narrow(last).s);
    return -1;
  }
  FF_STAT fs{};
  if (ff_fstat(path_of(movie.head.name), &fs) < 0) {
    printk("File %s doesn't exist! Skipping..", Narrow(movie.head.name).s);
    return -1;
  }
  STREAM_CONTEXT* sctx = nullptr;
  if (!st.stream || AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&sctx)) < 0 || !sctx) return -1;
  movie.movie.stream1 = st.stream;
  movie.movie.stream1_ctx = sctx;
  movie.movie.index_ops = idx.d;
  movie.movie.index_instance = idx.c;
  const int32_t rc = fmt_isomux_recover(
      std::span<const uint8_t, FMT_ISO_INSTANCE_COPY_SIZE>(mux, FMT_ISO_INSTANCE_COPY_SIZE), &movie,
      static_cast<uint32_t>(size));
  AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(sctx));
  idx.discard = rc == 0;
  return rc;
}

// ---- divide ----

namespace {

uint32_t be32(const uint8_t* p) { return get_be32(p); }
void put32(std::vector<uint8_t>& v, uint32_t w) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
}
void set32(std::vector<uint8_t>& v, size_t at, uint32_t w) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(w >> (8 * (3 - i)));
}

// A track of the input: its tables, one sample per chunk as the muxer writes them.
struct Track {
  bool video = false;
  uint32_t timescale = 0;
  std::vector<uint32_t> size, offset, sync;
  std::vector<std::array<uint32_t, 2>> stts, ctts;
  std::vector<uint8_t> sdtp;
  // The output's samples [first, last) and the shift of their chunk offsets.
  uint32_t first = 0, last = 0;
  int64_t shift = 0;
};

// The input's header: its file type box, its movie box and the tracks read from it.
struct Input {
  std::vector<uint8_t> ftyp, moov;
  uint64_t moov_pos = 0, mdat_pos = 0, mdat_size = 0;
  uint32_t movie_scale = 0;
  std::vector<Track> tracks;
};

bool is_container(const uint8_t* t) {
  for (const char* c : {"moov", "trak", "edts", "mdia", "minf", "stbl"})
    if (std::memcmp(t, c, 4) == 0) return true;
  return false;
}

// Walks the boxes in [from, to) of `b`, calling fn(type, at, size) for each; false on a box that
// does not fit.
template <class Fn>
bool each_box(const std::vector<uint8_t>& b, size_t from, size_t to, Fn&& fn) {
  for (size_t at = from; at < to;) {
    if (to - at < 8) return false;
    const uint32_t size = be32(&b[at]);
    if (size < 8 || size > to - at) return false;
    if (!fn(&b[at + 4], at, size)) return false;
    at += size;
  }
  return true;
}

// Run-length entries (count, value) expanded over a sample range and joined again.
std::vector<std::array<uint32_t, 2>> runs_of(const std::vector<std::array<uint32_t, 2>>& in,
                                             uint32_t a, uint32_t b) {
  std::vector<std::array<uint32_t, 2>> out;
  uint32_t at = 0;
  for (const auto& e : in) {
    const uint32_t lo = std::max(at, a), hi = std::min(at + e[0], b);
    if (lo < hi) {
      if (!out.empty() && out.back()[1] == e[1]) out.back()[0] += hi - lo;
      else out.push_back({hi - lo, e[1]});
    }
    at += e[0];
  }
  return out;
}

bool read_track(const std::vector<uint8_t>& b, size_t from, size_t to, Track& t) {
  bool ok = true, tables = false;
  auto table = [&](const uint8_t* type, size_t at, uint32_t size) {
    const uint8_t* p = &b[at];
    auto count = [&](size_t head, size_t width) {
      const uint32_t n = be32(p + head - 4);
      return size >= head && (size - head) / width >= n ? n : (ok = false, 0u);
    };
    if (!std::memcmp(type, "stsz", 4)) {
      const uint32_t n = count(20, 4), fixed = be32(p + 12);
      for (uint32_t i = 0; i < n; ++i) t.size.push_back(fixed ? fixed : be32(p + 20 + 4 * i));
    } else if (!std::memcmp(type, "stco", 4)) {
      const uint32_t n = count(16, 4);
      for (uint32_t i = 0; i < n; ++i) t.offset.push_back(be32(p + 16 + 4 * i));
    } else if (!std::memcmp(type, "stss", 4)) {
      const uint32_t n = count(16, 4);
      for (uint32_t i = 0; i < n; ++i) t.sync.push_back(be32(p + 16 + 4 * i));
    } else if (!std::memcmp(type, "stts", 4) || !std::memcmp(type, "ctts", 4)) {
      auto& v = type[0] == 's' ? t.stts : t.ctts;
      const uint32_t n = count(16, 8);
      for (uint32_t i = 0; i < n; ++i) v.push_back({be32(p + 16 + 8 * i), be32(p + 20 + 8 * i)});
    } else if (!std::memcmp(type, "sdtp", 4)) {
      t.sdtp.assign(p + 12, p + size);
    } else if (!std::memcmp(type, "stsc", 4)) {
      // Every sample its own chunk, as the muxer writes MP4 and MOV movies.
      const uint32_t n = count(16, 12);
      ok = ok && n == 1 && be32(p + 16) == 1 && be32(p + 20) == 1;
      tables = true;
    } else if (!std::memcmp(type, "co64", 4)) {
      ok = false;
    }
    return true;
  };
  auto walk = [&](auto&& self, size_t f, size_t e) -> bool {
    return each_box(b, f, e, [&](const uint8_t* type, size_t at, uint32_t size) {
      // A MOV track has a second handler, of its data reference ("alis"), inside the media
      // information: only the media handler tells the track's kind.
      if (!std::memcmp(type, "hdlr", 4) && size >= 20 && std::memcmp(&b[at + 16], "alis", 4) != 0)
        t.video = !std::memcmp(&b[at + 16], "vide", 4);
      if (!std::memcmp(type, "mdhd", 4) && size >= 24) t.timescale = be32(&b[at + 20]);
      if (is_container(type)) return self(self, at + 8, at + size);
      return table(type, at, size);
    });
  };
  return walk(walk, from, to) && ok && tables && t.timescale && t.size.size() == t.offset.size();
}

uint64_t track_duration(const Track& t) {
  uint64_t d = 0;
  for (const auto& e : runs_of(t.stts, t.first, t.last)) d += uint64_t{e[0]} * e[1];
  return d;
}

// The movie box of an output: the input's, with every track's tables cut to its range, its chunk
// offsets shifted, its sync numbers counted from the range's first sample and its durations and
// times made new.
std::vector<uint8_t> output_moov(const Input& in, std::vector<Track>& tracks, uint32_t now) {
  std::vector<uint8_t> out;
  size_t trak = 0;
  uint64_t movie_dur = 0;
  for (const Track& t : tracks)
    if (t.timescale)
      movie_dur = std::max(movie_dur, track_duration(t) * in.movie_scale / t.timescale);
  auto copy = [&](auto&& self, size_t from, size_t to, Track* t) -> void {
    each_box(in.moov, from, to, [&](const uint8_t* type, size_t at, uint32_t size) {
      const size_t start = out.size();
      const uint8_t* p = &in.moov[at];
      auto head = [&](size_t n) { out.insert(out.end(), p, p + n); };
      if (is_container(type)) {
        Track* tt = t;
        if (!std::memcmp(type, "trak", 4)) tt = trak < tracks.size() ? &tracks[trak++] : nullptr;
        head(8);
        self(self, at + 8, at + size, tt);
      } else if (!std::memcmp(type, "mvhd", 4) && size >= 28) {
        head(size);
        set32(out, start + 12, now);
        set32(out, start + 16, now);
        set32(out, start + 24, static_cast<uint32_t>(movie_dur));
      } else if (t && !std::memcmp(type, "tkhd", 4) && size >= 32) {
        head(size);
        set32(out, start + 12, now);
        set32(out, start + 16, now);
        set32(out, start + 28,
              static_cast<uint32_t>(track_duration(*t) * in.movie_scale / t->timescale));
      } else if (t && !std::memcmp(type, "mdhd", 4) && size >= 28) {
        head(size);
        set32(out, start + 12, now);
        set32(out, start + 16, now);
        set32(out, start + 24, static_cast<uint32_t>(track_duration(*t)));
      } else if (t && !std::memcmp(type, "elst", 4) && size >= 28) {
        head(size);
        set32(out, start + 16,
              static_cast<uint32_t>(track_duration(*t) * in.movie_scale / t->timescale));
      } else if (t && (!std::memcmp(type, "stts", 4) || !std::memcmp(type, "ctts", 4))) {
        head(12);
        const auto r = runs_of(type[0] == 's' ? t->stts : t->ctts, t->first, t->last);
        put32(out, static_cast<uint32_t>(r.size()));
        for (const auto& e : r) {
          put32(out, e[0]);
          put32(out, e[1]);
        }
      } else if (t && !std::memcmp(type, "stsz", 4)) {
        head(12);
        put32(out, 0);
        put32(out, t->last - t->first);
        for (uint32_t i = t->first; i < t->last; ++i) put32(out, t->size[i]);
      } else if (t && !std::memcmp(type, "stco", 4)) {
        head(12);
        put32(out, t->last - t->first);
        for (uint32_t i = t->first; i < t->last; ++i)
          put32(out, static_cast<uint32_t>(t->offset[i] + t->shift));
      } else if (t && !std::memcmp(type, "stss", 4)) {
        head(12);
        const size_t at_count = out.size();
        put32(out, 0);
        uint32_t n = 0;
        for (uint32_t s : t->sync)
          if (s > t->first && s <= t->last) {
            put32(out, s - t->first);
            ++n;
          }
        set32(out, at_count, n);
      } else if (t && !std::memcmp(type, "sdtp", 4)) {
        head(12);
        for (uint32_t i = t->first; i < t->last && i < t->sdtp.size(); ++i)
          out.push_back(t->sdtp[i]);
      } else {
        head(size);
      }
      set32(out, start, static_cast<uint32_t>(out.size() - start));
      return true;
    });
  };
  copy(copy, 0, in.moov.size(), nullptr);
  return out;
}

bool read_input(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t fsize, Input& in) {
  uint64_t at = 0;
  uint8_t h[8];
  while (at + 8 <= fsize) {
    if (s->seek(c, static_cast<int64_t>(at), 0) < 0 || s->read(c, 8, h) != 8) return false;
    const uint32_t size = be32(h);
    if (size < 8 || at + size > fsize) return false;
    auto take = [&](std::vector<uint8_t>& v) {
      v.resize(size);
      return s->seek(c, static_cast<int64_t>(at), 0) >= 0 &&
             s->read(c, static_cast<int32_t>(size), v.data()) == static_cast<int32_t>(size);
    };
    if (!std::memcmp(h + 4, "ftyp", 4) && !take(in.ftyp)) return false;
    if (!std::memcmp(h + 4, "moov", 4)) {
      in.moov_pos = at;
      if (size > (8u << 20) || !take(in.moov)) return false;
    }
    if (!std::memcmp(h + 4, "mdat", 4)) {
      in.mdat_pos = at;
      in.mdat_size = size;
    }
    at += size;
  }
  if (in.ftyp.empty() || in.moov.empty() || !in.mdat_size) return false;
  bool ok =
      each_box(in.moov, 8, in.moov.size(), [&](const uint8_t* type, size_t pos, uint32_t size) {
        if (!std::memcmp(type, "mvhd", 4) && size >= 28) in.movie_scale = be32(&in.moov[pos + 20]);
        if (!std::memcmp(type, "trak", 4)) {
          in.tracks.emplace_back();
          return read_track(in.moov, pos + 8, pos + size, in.tracks.back());
        }
        return true;
      });
  return ok && in.movie_scale && !in.tracks.empty() && in.tracks[0].video;
}

// An output carved from the input: its clusters inserted in front and where its payload begins.
struct Piece {
  const char16_t* name;
  uint64_t from;          // the input's byte the piece begins with
  uint64_t to;            // and the input's byte its payload ends before
  uint32_t inserted = 0;  // clusters put in front
  bool carved = false;
  uint64_t data = 0;  // the output's position of its first payload byte
  uint64_t payload() const { return to - from; }
};

uint64_t file_size(const char16_t* name) { return mw_get_file_size(name); }

// Carving is undone in the reverse order: the clusters inserted in front go, the piece is joined
// back to the input and the copy of the cluster they shared goes, so the input is whole again.
bool put_back(const char16_t* in, Piece& p, uint32_t cs) {
  if (!p.carved) return true;
  bool ok = true;
  if (p.inserted) ok = ff_cdelete(path_of(p.name), 0, p.inserted) == static_cast<int>(p.inserted);
  ok = ok && ff_combine(path_of(in), path_of(p.name)) >= 0;
  if (ok && p.from % cs) ok = ff_cdelete(path_of(in), static_cast<uint32_t>(p.from / cs), 1) == 1;
  if (ok) p.carved = false;
  return ok;
}

// The input's bytes from `p.from` on go to the piece's own file (an older file of that name
// removed first).
int32_t split_off(const char16_t* in, Piece& p, const char* who) {
  FF_STAT fs{};
  if (ff_fstat(path_of(p.name), &fs) >= 0) {
    printk("ISO_EDIT divide_prepare_fout(): the temp file(*.edt) exists. deleteeeeeee!!!");
    ff_remove(path_of(p.name));
  }
  if (ff_divide(path_of(in), path_of(p.name), static_cast<uint32_t>(p.from)) < 0) {
    printk("%s: pf_divide %s fail(%d)", who, Narrow(in).s, ff_errnum());
    return -1;
  }
  p.carved = true;
  return 0;
}

// An output carved with room in front of its payload: with the header in front, for `head`
// bytes of ftyp and moov, a `free` box and the `mdat` header (a gap of at least 16 bytes); with
// the header at the tail, for ftyp and the `mdat` header in the first cluster when they fit in
// front of the payload, else in one cluster inserted (never over the payload).
int32_t carve(const char16_t* in, Piece& p, uint32_t cs, uint32_t head, bool tail, uint32_t ftyp) {
  if (split_off(in, p, "ISO_EDIT divide_prepare_fout()") < 0) return -1;
  const uint32_t r = static_cast<uint32_t>(p.from % cs);
  uint32_t n = 0;
  if (!tail) {
    uint32_t g = (head + cs) % cs ? cs - (head + cs) % cs : 0;
    if (g + r < 16) g += cs;
    n = (head + cs + g) / cs;
  } else {
    const uint32_t gap = r >= ftyp + 8 ? r - ftyp - 8 : 1;
    n = gap == 0 || gap >= 8 ? 0 : 1;
  }
  if (n) {
    const int got = ff_cinsert(path_of(p.name), 0, n);
    if (got > 0) p.inserted = static_cast<uint32_t>(got);
    if (got != static_cast<int>(n)) {
      printk("ISO_EDIT divide_prepare_fout(): pf_cinsert %s fail(%d)", Narrow(p.name).s,
             ff_errnum());
      return -1;
    }
  }
  p.data = uint64_t{n} * cs + r;
  return 0;
}

// The header of a `free` box over [from, to) (nothing when empty) into a header being built; its
// content is whatever the bytes there were.
void put_free(std::vector<uint8_t>& h, uint64_t from, uint64_t to) {
  if (to == from) return;
  put32(h, static_cast<uint32_t>(to - from));
  h.insert(h.end(), {'f', 'r', 'e', 'e'});
}

bool write_at(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t at, const std::vector<uint8_t>& b) {
  return s->seek(c, static_cast<int64_t>(at), 0) >= 0 &&
         s->write(c, static_cast<int32_t>(b.size()), b.data()) == static_cast<int32_t>(b.size());
}

// Writes the output's boxes around its payload: ftyp, moov, a `free` box and the `mdat` header
// in front; or ftyp, `free` and `mdat` in front and a `free` box to the next cluster boundary
// and the moov behind it.
int32_t put_boxes(const STREAM_DESC* s, STREAM_CONTEXT* c, const Piece& p, const Input& in,
                  const std::vector<uint8_t>& moov, bool tail, uint32_t cs) {
  if (s->open(c, p.name, u"r+") != 0) {
    printk("ISO_EDIT divide_close(): file open %s fail(%d)", Narrow(p.name).s, ff_errnum());
    return -1;
  }
  std::vector<uint8_t> h(in.ftyp), m, t;
  if (!tail) h.insert(h.end(), moov.begin(), moov.end());
  put_free(h, h.size(), p.data - 8);
  put32(m, static_cast<uint32_t>(p.payload() + 8));
  m.insert(m.end(), {'m', 'd', 'a', 't'});
  bool ok = write_at(s, c, 0, h) && write_at(s, c, p.data - 8, m);
  if (tail) {
    const uint64_t end = p.data + p.payload();
    uint64_t at = (end + cs - 1) / cs * cs;
    if (at - end > 0 && at - end < 8) at += cs;
    put_free(t, end, at);
    ok = ok && write_at(s, c, end, t) && write_at(s, c, at, moov);
  }
  const bool closed = s->close(c) == 0;
  if (!ok || !closed) printk("ISO_EDIT divide_close(): cannot write correctly");
  return ok && closed ? 0 : -1;
}

// The name of the moov part of a movie with its header at the tail: the four characters before
// the first '.' become "idxD".
void moov_part_name(const char16_t* in, char16_t* out) {
  size_t n = 0, dot = SIZE_MAX;
  for (; n + 1 < FMT_NAME_UNITS && in[n]; ++n) {
    out[n] = in[n];
    if (in[n] == u'.' && dot == SIZE_MAX) dot = n;
  }
  out[n] = 0;
  if (dot != SIZE_MAX && dot >= 4)
    for (size_t k = 0; k < 4; ++k) out[dot - 4 + k] = u"idxD"[k];
}

}  // namespace

int32_t iso_divide(uint64_t mark_a, const char16_t* in, const char16_t* out1,
                   const char16_t* out2) {
  printk("fin = %s", Narrow(in).s);
  printk("fout1 = %s", Narrow(out1).s);
  printk("fout2 = %s", Narrow(out2).s);
  printk("%s: mark_a = %llu", "iso_divide", static_cast<unsigned long long>(mark_a));
  const uint32_t media = fmt_get_media_type_by_ext(in);
  if ((media != FMT_TYPE_MP4 && media != FMT_TYPE_MOV) || !st.stream) return -1;
  const int32_t cl =
      static_cast<int32_t>(AMP_system_cmd(0xB0000073, 'A' + AMP_system_cmd(0xB0000084, 0, 0), 0));
  if (cl <= 0) return -1;
  const auto cs = static_cast<uint32_t>(cl);
  STREAM_CONTEXT* c = nullptr;
  if (AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&c)) < 0 || !c) return -1;
  struct Release {
    STREAM_CONTEXT* c;
    ~Release() { AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(c)); }
  } release{c};
  const STREAM_DESC* s = st.stream;
  Input input;
  if (s->open(c, in, u"r") != 0) {
    printk("iso_edit_get_target_pos(): cannot open real file %s", Narrow(in).s);
    return -1;
  }
  const uint64_t in_size = file_size(in);
  const bool parsed = read_input(s, c, in_size, input);
  s->close(c);
  if (!parsed) {
    printk("ISO_EDIT divide(): get target pos fail");
    return -1;
  }
  const bool tail = input.moov_pos > input.mdat_pos;
  const uint64_t mdat_end = input.mdat_pos + input.mdat_size;
  // The cut: the key frame at or before the mark. At the first key frame the part before it
  // would hold no picture: nothing to do.
  Track& v = input.tracks[0];
  const uint32_t delta = v.stts.empty() ? 0 : v.stts[0][1];
  if (!delta || v.size.empty()) return -1;
  const auto i = static_cast<uint32_t>(std::min<uint64_t>(mark_a / delta, v.size.size() - 1));
  uint32_t key = 0;
  for (uint32_t k : v.sync)
    if (k <= i + 1 && k > key) key = k;
  if (key <= 1) {
    printk("ISO_EDIT divide(): the mark is at the first key frame");
    return FMT_EDIT_NOTHING;
  }
  const uint64_t P = v.offset[key - 1];
  const uint64_t F = input.mdat_pos + 8;
  if (P <= F || P >= mdat_end) return -1;
  std::vector<Track> first = input.tracks, second = input.tracks;
  for (size_t t = 0; t < input.tracks.size(); ++t) {
    const Track& x = input.tracks[t];
    // Other tracks divide where their chunks pass the cut.
    const auto n = static_cast<uint32_t>(
        x.video ? key - 1
                : std::lower_bound(x.offset.begin(), x.offset.end(), P) - x.offset.begin());
    first[t].first = 0;
    first[t].last = n;
    second[t].first = n;
    second[t].last = static_cast<uint32_t>(x.size.size());
  }
  time_tm tm{};
  time_get(&tm);
  const auto now = static_cast<uint32_t>(time_to_sec(&tm) + 2082844800);
  const auto ftyp = static_cast<uint32_t>(input.ftyp.size());
  const uint32_t head1 = ftyp + static_cast<uint32_t>(output_moov(input, first, now).size());
  const uint32_t head2 = ftyp + static_cast<uint32_t>(output_moov(input, second, now).size());
  char16_t part_name[FMT_NAME_UNITS];
  moov_part_name(in, part_name);
  Piece part{part_name, input.moov_pos, in_size}, p2{out2, P, mdat_end}, p1{out1, F, P};
  auto undo = [&](const char* line, const char16_t* name) {
    if (line) printk(line, Narrow(name).s);
    // The input whole again: the first piece goes back, then the second, then the moov part.
    if (!put_back(in, p1, cs) || !put_back(in, p2, cs) || !put_back(in, part, cs))
      printk("ISO_EDIT divide(): cannot put %s back", Narrow(in).s);
    return -1;
  };
  // With the header at the tail the moov part goes first, so that the second output ends with
  // the payload.
  if (tail && split_off(in, part, "ISO_EDIT divide_prepare_fout()") < 0) return undo(nullptr, in);
  if (carve(in, p2, cs, head2, tail, ftyp) < 0)
    return undo("ISO_EDIT divide(): prepare fout %s fail", out2);
  if (carve(in, p1, cs, head1, tail, ftyp) < 0)
    return undo("ISO_EDIT divide(): prepare fout %s fail", out1);
  for (Track& t : first) t.shift = static_cast<int64_t>(p1.data) - static_cast<int64_t>(F);
  for (Track& t : second) t.shift = static_cast<int64_t>(p2.data) - static_cast<int64_t>(P);
  if (put_boxes(s, c, p1, input, output_moov(input, first, now), tail, cs) < 0)
    return undo("ISO_EDIT divide(): divide close %s fail", out1);
  if (put_boxes(s, c, p2, input, output_moov(input, second, now), tail, cs) < 0)
    return undo("ISO_EDIT divide(): divide close %s fail", out2);
  // The input now holds only its old header (and the moov part its old tables).
  if (ff_remove(path_of(in)) < 0 || (tail && ff_remove(path_of(part_name)) < 0)) {
    printk("ISO_EDIT divide(): cannot remove garbage file %s", Narrow(in).s);
    return -1;
  }
  return 0;
}

// ---- the process entry ----

int32_t fmt_isoedit_process(fmt_handle_t*, uint32_t op, uint32_t request, uint32_t) {
  if (op < FMT_EDIT_DIVIDE || op > FMT_EDIT_RECOVER2) {
    printk("fmt_isoedit_process: unknown function");
    return 0;
  }
  const bool recover = op == FMT_EDIT_RECOVER || op == FMT_EDIT_RECOVER2;
  const fmt_edit_request_t* req = recover ? nullptr : in_dram<fmt_edit_request_t>(request);
  const fmt_edit_instance_t* inst = in_dram<fmt_edit_instance_t>(recover ? request
                                                                 : req   ? req->instance
                                                                         : 0);
  if (!inst) return -1;
  const STREAM_DESC* d = nullptr;
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(inst->stream_id), U(&d)) < 0 || !d)
    return -1;
  st.stream = d;
  st.index_id = inst->index_id;
  int32_t rc = -1;
  switch (op) {
    case FMT_EDIT_DIVIDE: {
      const char16_t* in = name_in_dram(req->name1);
      const char16_t* o1 = name_in_dram(req->name2);
      const char16_t* o2 = name_in_dram(req->name3);
      rc = in && o1 && o2 ? iso_divide(inst->mark_a, in, o1, o2) : -1;
      break;
    }
    case FMT_EDIT_RECOVER:
    case FMT_EDIT_RECOVER2: rc = iso_recover(inst); break;
    default: printk("fmt_isoedit_process: operation %u is not available", op); break;
  }
  AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&d), 0);
  st.stream = nullptr;
  return rc;
}

const fmt_ops_t fmt_isoedit = {zero,       zero,
                               zero,       set,
                               get,        fmt_isoedit_func,
                               zero,       open_close,
                               open_close, fmt_isoedit_process};
