// The AVI movie editor: the edit format for AVI files and its process entry, with the stream
// implementation looked up around each operation; the divide, crop and partial delete of a movie
// in place on the card (its chunks carved with the FAT cluster operations, never copied, and a new
// header with its standard indexes put in front of them); and the recovery of a recording whose
// close never ran from the copies the AVI muxer keeps in its temporary index.
#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <optional>
#include <vector>

#include "arch/le.h"
#include "drv_time.h"
#include "edit_priv.h"
#include "ff.h"
#include "fmt_priv.h"
#include "isoedit_priv.h"
#include "mux_priv.h"
#include "mw/aviedit.h"
#include "mw/avimux.h"
#include "mw/dmf.h"
#include "mw/index.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "system.h"

namespace {

using namespace mw::format::edit;
using mw::format::PoolBlock;

// The module state: the stream implementation and index back-end id of the running operation.
struct Module {
  const STREAM_DESC* stream;
  uint8_t index_id;
} st;
FW_BSS(st);

int32_t zero() { return 0; }
int32_t set(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t get(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t open_close(fmt_handle_t*) { return 0; }

constexpr uint32_t MOVIE_BLOCK = 1536;

}  // namespace

int32_t fmt_aviedit_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      return ext && AMP_system_cmd(0xB0000071, U(ext), U(u"AVI")) == 0 ? 1 : -1;
    }
    case FMT_FN_KIND: return FMT_KIND_EDITOR;
    default: printk("AVIEDIT fmt_aviedit_func() no such command 0x%x", cmd); return -1;
  }
}

int32_t avi_recover(const fmt_edit_instance_t* inst) {
  if (!inst || inst->list_count == 0 || !inst->list[0][0]) return -1;
  const char16_t* file = inst->list[0];
  PoolBlock movie_block(MOVIE_BLOCK);
  if (!movie_block.p) {
    printk("avi_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  PoolBlock inst_block(FMT_AVI_INSTANCE_COPY_SIZE);
  if (!inst_block.p) {
    printk("avi_recover(): Cannot get HEAP for r_avimux_ctx");
    return -1;
  }
  IndexUse idx(st.index_id);
  if (!idx.d || !idx.c) return -1;
  const int32_t size = idx.d->open(idx.c, file, -1);
  if (size < 0) {
    printk("avi_recover(): no temporary index for %s", Narrow(file).s);
    return -1;
  }
  idx.open = true;
  auto* image = static_cast<uint8_t*>(movie_block.p);
  auto* copy = static_cast<uint8_t*>(inst_block.p);
  if (idx.d->read(idx.c, FMT_AVI_MOVIE_COPY_AT, MOVIE_BLOCK, image) !=
          static_cast<int32_t>(MOVIE_BLOCK) ||
      idx.d->read(idx.c, FMT_AVI_INSTANCE_COPY_AT, FMT_AVI_INSTANCE_COPY_SIZE, copy) !=
          static_cast<int32_t>(FMT_AVI_INSTANCE_COPY_SIZE)) {
    printk("avi_recover(): cannot read the copies");
    return -1;
  }
  return recover_movie("avi_recover()", st.stream, idx, image, file, [&](fmt_media_context_t* m) {
    return fmt_avimux_recover(copy, m, static_cast<uint32_t>(size));
  });
}

// ---- divide, crop and partial delete ----

namespace {

using mw::format::isoedit::clear_name;
using mw::format::isoedit::cut_back;
using mw::format::isoedit::Piece;
using mw::format::isoedit::Plan;
constexpr uint32_t RECORD_LAST = mw::format::isoedit::RECORD_PIECES - 1;
using mw::format::isoedit::piece_name;
using mw::format::isoedit::probe_index;
using mw::format::isoedit::silent_frame;
using mw::format::isoedit::SilentGuard;
using mw::format::isoedit::split_off;
using mw::format::isoedit::undo_all;

constexpr uint32_t fcc(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t NOT_KEY = 0x80000000u;
constexpr uint32_t STD_INDEX_HEAD = 32, VENDOR_FIXED = 48, AVIX_HEAD = 24;
constexpr int MAX_STREAMS = 4;

using mw::format::isoedit::TableReader;
using mw::format::isoedit::Where;

// A stream of the input: where its counts lie in the header and its standard index.
struct AviStream {
  uint32_t type = 0;    // vids, auds or dats
  uint32_t strh = 0;    // the strh chunk
  uint32_t indx = 0;    // the indx chunk
  uint64_t ix = 0;      // the standard index chunk (its entries stay in the file)
  std::array<uint8_t, STD_INDEX_HEAD> ix_head{};  // its head: FourCC, size, counts, chunk id
  uint32_t count = 0;   // its entries
  uint64_t base = 0;    // its base offset
  uint32_t format = 0;  // the sound format tag (auds)
  uint32_t strf = 0, strf_size = 0;
};

// The input's header, read up to the fixed fields of its vendor record: the bytes and where the
// parts lie in them. The key numbers, the presentation offsets and the standard indexes stay in
// the file and are read through windows as an output's header is written, so that an edit holds
// none of them whole whatever the movie's length.
struct AviIn {
  std::vector<uint8_t> head;
  Where where;
  uint64_t size = 0, first = 0, avix = 0;  // avix: the second RIFF's header, 0 when none
  uint32_t hdrl = 0, hdrl_end = 0, info = 0, info_end = 0, avih = 0, dmlh = 0;
  uint32_t junk = 0, junk_end = 0, qova = 0, kcfno = 0;
  uint64_t keys = 0, pts = 0;  // the key numbers and the presentation offsets, in the file
  uint32_t scale = 0;
  std::array<AviStream, MAX_STREAMS> s{};
  int n = 0, video = -1;
  uint32_t le(uint64_t at) const { return get_le32(&head[at]); }
  // Where the chunk of entry i of stream k begins in the input, and its size (key flag off).
  uint64_t chunk(TableReader& r, int k, uint32_t i) const {
    return s[k].base + r.le32(s[k].ix + STD_INDEX_HEAD + 8ull * i, TableReader::OFFSETS) - 8;
  }
  uint32_t entry(TableReader& r, int k, uint32_t i) const {
    return r.le32(s[k].ix + STD_INDEX_HEAD + 8ull * i + 4, TableReader::SIZES);
  }
  uint32_t entry_size(TableReader& r, int k, uint32_t i) const { return entry(r, k, i) & ~NOT_KEY; }
  uint32_t key(TableReader& r, uint32_t k) const {
    return r.be32(keys + 4ull * k, TableReader::CHUNKS);
  }
  // Entries of stream k whose chunks begin before `pos`.
  uint32_t below(int k, uint64_t pos) const {
    TableReader r(&where);
    uint32_t lo = 0, hi = s[k].count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (chunk(r, k, mid) < pos) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  uint64_t chunk(int k, uint32_t i) const {
    TableReader r(&where);
    const uint64_t c = chunk(r, k, i);
    return r.ok() ? c : 0;
  }
};

// Reads bytes [head.size(), to) of the input into its header copy; false past the file's end or
// on a read error. What is read whole is small (headers, the thumbnail space).
bool read_to(FF_FILE* f, AviIn& in, uint64_t to) {
  if (to <= in.head.size()) return true;
  if (to > in.size || to > (4u << 20)) return false;
  const size_t from = in.head.size();
  in.head.resize(to);
  const auto n = static_cast<uint32_t>(to - from);
  return ff_fseek(f, static_cast<int64_t>(from), 0) == 0 && ff_fread(&in.head[from], 1, n, f) == n;
}

bool read_at(FF_FILE* f, uint64_t at, uint8_t* b, uint32_t n) {
  return ff_fseek(f, static_cast<int64_t>(at), 0) == 0 && ff_fread(b, 1, n, f) == n;
}

// A stream list [p + 12, end): its strh, strf and indx.
bool read_strl(AviIn& in, uint32_t p, uint32_t end) {
  if (in.n >= MAX_STREAMS) return false;
  AviStream& st_ = in.s[in.n++];
  for (uint32_t q = p + 12; q + 8 <= end;) {
    const uint32_t id = in.le(q), size = in.le(q + 4);
    if (uint64_t{q} + 8 + size > end) return false;
    if (id == fcc("strh") && size >= 56) {
      st_.strh = q;
      st_.type = in.le(q + 8);
      if (st_.type == fcc("vids")) {
        in.video = in.n - 1;
        in.scale = in.le(q + 8 + 20);
      }
    } else if (id == fcc("strf") && size >= 2) {
      st_.format = in.head[q + 8] | in.head[q + 9] << 8;
      st_.strf = q;
      st_.strf_size = size;
    } else if (id == fcc("indx") && size >= 40) {
      st_.indx = q;
    }
    q += 8 + size + (size & 1);
  }
  return st_.strh && st_.indx;
}

// The input's header: RIFF, hdrl (avih, the stream lists, odml), INFO, the JUNK chunk with the
// vendor record, and the movi list with the standard indexes in front of the first chunk. Every
// position and count is checked against the file before use.
bool read_input(const char16_t* name, AviIn& in) {
  in.size = mw_get_file_size(name);
  mw::format::isoedit::copy_name(name, in.where.name);
  FF_FILE* f = ff_fopen(path_of(name), path_of(u"r"));
  if (!f) return false;
  bool ok = read_to(f, in, 12) && in.le(0) == fcc("RIFF") && in.le(8) == fcc("AVI ");
  const uint64_t riff_end = ok ? uint64_t{in.le(4)} + 8 : 0;
  if (ok && riff_end + AVIX_HEAD <= in.size) in.avix = riff_end;
  uint64_t movi = 0;
  for (uint64_t p = 12; ok && !movi && p + 12 <= std::min(riff_end, in.size);) {
    uint8_t h[12];
    ok = read_at(f, p, h, 12);
    if (!ok) break;
    const uint32_t id = get_le32(h), size = get_le32(h + 4), type = get_le32(h + 8);
    const uint64_t end = p + 8 + size;
    if (id == fcc("LIST") && type == fcc("movi")) {
      movi = p;
      break;
    }
    ok = end <= in.size;
    if (!ok) break;
    if (id == fcc("JUNK")) {
      // The thumbnail space and the vendor record's fixed fields; its tables stay in the file.
      ok = read_to(f, in, p + 8);
      in.junk = static_cast<uint32_t>(p);
      in.junk_end = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
      for (uint64_t q = p + 8; ok && q + 8 <= end;) {
        ok = read_to(f, in, q + 8);
        if (!ok) break;
        if (in.le(q) == fcc("QOVA")) {
          in.qova = static_cast<uint32_t>(q);
          ok = q + VENDOR_FIXED <= end && read_to(f, in, q + 44);
          break;
        }
        if (in.le(q) != fcc("\xA9thm")) break;
        const uint64_t next = q + 8 + in.le(q + 4);
        ok = next <= end && read_to(f, in, next);
        q = next;
      }
      p = end + (size & 1);
      continue;
    }
    ok = read_to(f, in, end);
    if (!ok) break;
    const auto P = static_cast<uint32_t>(p), E = static_cast<uint32_t>(end);
    if (id == fcc("LIST") && type == fcc("hdrl")) {
      in.hdrl = P;
      in.hdrl_end = E;
      for (uint32_t q = P + 12; ok && q + 12 <= E;) {
        const uint32_t qid = in.le(q), qsize = in.le(q + 4);
        if (uint64_t{q} + 8 + qsize > E) {
          ok = false;
          break;
        }
        if (qid == fcc("avih") && qsize >= 56) in.avih = q;
        if (qid == fcc("LIST") && in.le(q + 8) == fcc("strl")) ok = read_strl(in, q, q + 8 + qsize);
        if (qid == fcc("LIST") && in.le(q + 8) == fcc("odml") && qsize >= 12 + 8 &&
            in.le(q + 12) == fcc("dmlh"))
          in.dmlh = q + 12;
        q += 8 + qsize + (qsize & 1);
      }
    } else if (id == fcc("LIST") && type == fcc("INFO")) {
      in.info = P;
      in.info_end = E;
    }
    p = end + (size & 1);
  }
  ok = ok && movi && in.avih && in.hdrl && in.junk && in.qova && in.video >= 0 && in.scale &&
       in.hdrl < in.junk && in.info < in.junk;
  // The vendor record: its fixed fields, then the key numbers and the presentation offsets.
  if (ok) {
    const uint32_t q = in.qova;
    ok = in.le(q + 36) == fcc("kfrm");
    in.kcfno = ok ? get_be32(&in.head[q + 40]) : 0;
    in.keys = q + 44;
    in.pts = in.keys + 4ull * in.kcfno + 4;
    uint8_t t[4] = {};
    ok = ok && in.kcfno > 0 && in.keys + 4ull * in.kcfno + 4 <= in.junk_end &&
         read_at(f, in.keys + 4ull * in.kcfno, t, 4) && get_le32(t) == fcc("pts ");
  }
  // The movi list: the standard indexes, then the chunks.
  uint64_t p = movi + 12;
  uint8_t h[STD_INDEX_HEAD];
  while (ok && p + 8 <= in.size && read_at(f, p, h, 8)) {
    const uint32_t id = get_le32(h), size = get_le32(h + 4);
    if ((id & 0xFFFF) != (fcc("ix00") & 0xFFFF)) break;
    ok = size >= 24 && p + 8 + size <= in.size && read_at(f, p, h, STD_INDEX_HEAD);
    if (!ok) break;
    for (int k = 0; k < in.n; ++k) {
      AviStream& x = in.s[k];
      if (get_le32(&in.head[x.indx + 8 + 24]) != p) continue;
      x.ix = p;
      std::copy(h, h + STD_INDEX_HEAD, x.ix_head.begin());
      x.count = get_le32(h + 12);
      x.base = uint64_t{get_le32(h + 20)} | uint64_t{get_le32(h + 24)} << 32;
      ok = 24 + 8ull * x.count <= size;
    }
    p += 8 + size;
  }
  in.first = p;
  ff_fclose(f);
  for (int k = 0; ok && k < in.n; ++k) {
    const AviStream& x = in.s[k];
    ok = x.ix && (x.count == 0 || (x.base < in.size && in.chunk(k, 0) >= in.first &&
                                   in.chunk(k, x.count - 1) + 8 <= in.size));
  }
  // Every picture has its presentation offset.
  ok = ok && in.s[in.video].count > 0 && in.pts + 4ull * in.s[in.video].count <= in.junk_end;
  if (!ok) printk("AVIEDIT: %s is not a movie the editor can cut", Narrow(name).s);
  return ok;
}

// The key picture at or before a mark (in the movie's time scale): its picture index, or -1.
int64_t key_before(const AviIn& in, uint64_t mark) {
  const uint32_t frames = in.s[in.video].count;
  const auto i = static_cast<uint32_t>(std::min<uint64_t>(mark / in.scale, frames - 1));
  int64_t key = -1;
  TableReader r(&in.where);
  for (uint32_t k = 0; k < in.kcfno; ++k) {
    const uint32_t n = in.key(r, k);
    if (n >= 1 && n - 1 <= i) key = n - 1;
  }
  return r.ok() ? key : -1;
}

// A part of an output: a run of an input's entries of every stream (those whose chunks begin in
// [from, to) of the input), found at `at` in the output's chunks (counted from its first); or
// `count` silent chunks of stream `silent` written from `at`, `step` bytes apart, each holding
// `size` bytes.
struct Part {
  const AviIn* in = nullptr;
  uint64_t from = 0, to = 0, at = 0;
  int silent = -1;
  uint32_t count = 0, size = 0, step = 0;
};
using Parts = std::initializer_list<Part>;

uint32_t index_bytes(const std::array<uint32_t, MAX_STREAMS>& n, int streams) {
  uint32_t x = 0;
  for (int k = 0; k < streams; ++k) x += STD_INDEX_HEAD + 8 * n[k];
  return x;
}

// Entries of each stream in the parts.
std::array<uint32_t, MAX_STREAMS> counts(const AviIn& x, Parts parts) {
  std::array<uint32_t, MAX_STREAMS> n{};
  for (const Part& p : parts)
    for (int k = 0; k < x.n; ++k)
      n[k] += p.in ? p.in->below(k, p.to) - p.in->below(k, p.from) : k == p.silent ? p.count : 0;
  return n;
}

// Calls fn(new number) for each key picture of the parts, numbered from 1 in the output; false
// when the key numbers cannot be read.
template <class Fn>
bool each_key(Parts parts, Fn&& fn) {
  uint32_t before = 0;
  for (const Part& p : parts) {
    if (!p.in) continue;
    const AviIn& x = *p.in;
    const uint32_t a = x.below(x.video, p.from), b = x.below(x.video, p.to);
    TableReader r(&x.where);
    for (uint32_t k = 0; k < x.kcfno; ++k) {
      const uint32_t no = x.key(r, k);
      if (no >= a + 1 && no <= b) fn(no - a + before);
    }
    if (!r.ok()) return false;
    before += b - a;
  }
  return true;
}

// The smallest header of an output with these counts, without filler in its JUNK chunk.
uint32_t header_min(const AviIn& in, const std::array<uint32_t, MAX_STREAMS>& n, uint32_t keys) {
  const uint32_t thumb = in.qova - (in.junk + 8);
  return 12 + (in.hdrl_end - in.hdrl) + (in.info_end - in.info) + 8 + thumb + VENDOR_FIXED +
         4 * keys + 4 * n[in.video] + 12 + index_bytes(n, in.n);
}

// Writes a header in order through a block of 48 KB.
struct HeaderOut {
  FF_FILE* f;
  std::vector<uint8_t> b;
  uint64_t n = 0;
  bool bad = false;
  void put(const uint8_t* p, size_t k) {
    while (k) {
      const size_t m = std::min(k, 48 * 1024 - b.size());
      b.insert(b.end(), p, p + m);
      p += m;
      k -= m;
      n += m;
      if (b.size() == 48 * 1024) flush();
    }
  }
  void le32(uint32_t w) {
    uint8_t t[4];
    put_le32(t, w);
    put(t, 4);
  }
  void be32(uint32_t w) {
    uint8_t t[4];
    put_be32(t, w);
    put(t, 4);
  }
  void zeros(uint64_t k) {
    static constexpr uint8_t z[512] = {};
    while (k) {
      const auto m = static_cast<size_t>(std::min<uint64_t>(k, sizeof z));
      put(z, m);
      k -= m;
    }
  }
  bool flush() {
    if (!b.empty() && ff_fwrite(b.data(), 1, static_cast<uint32_t>(b.size()), f) != b.size())
      bad = true;
    b.clear();
    return !bad;
  }
};

// The tables of an operation's outputs staged in a temporary index of the media database's name for
// the movie, through one copy buffer (the largest block the pool gives, in whole 2048-byte blocks,
// at most 256 KB): before an output's header is written, its index entries (offsets counted from
// its first chunk), key-frame numbers and presentation offsets go there, each in a region of its
// own beginning at the first 2048-byte boundary above the one before, and the header's writer
// reads them back. Closed (and so removed) with the operation, whatever its outcome.
class Staging {
 public:
  static constexpr uint32_t MAX_COPY = 0x40000;
  enum { KEYS = MAX_STREAMS, PTS, REGIONS };
  explicit Staging(uint8_t index_id) : idx_(index_id) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // The index named for `movie`, large enough for `need` bytes of tables, and the copy buffer.
  bool create(const char16_t* movie, uint64_t need) {
    const int32_t largest = mw_mpl_chk(mw_get_mpl_id(2));
    const uint32_t cap =
        largest > 0 ? std::min<uint32_t>(static_cast<uint32_t>(largest), MAX_COPY) & ~2047u : 0;
    if (cap) buf_.emplace(cap);
    if (!cap || !buf_->p) {
      printk("avi_adit_create_mpl_idx(): couldn't get mpl");
      return false;
    }
    cap_ = cap;
    char16_t name[FMT_NAME_UNITS] = {};
    if (dmf_get_tmp_file(name, FMT_NAME_UNITS, movie) < 0 || !name[0]) {
      printk("avi_adit_create_mpl_idx(): dmf_get_tmp_file() failed");
      return false;
    }
    const uint64_t want = need + 2048ull * REGIONS + 4096;
    const int32_t got = idx_.d && idx_.c && want <= INT32_MAX
                            ? idx_.d->open(idx_.c, name, static_cast<int32_t>(want))
                            : -1;
    if (got >= 0) idx_.open = idx_.discard = true;
    if (got < 0 || static_cast<uint64_t>(got) < want) {
      printk("avi_adit_create_mpl_idx(): idxfile_open failed");
      return false;
    }
    size_ = static_cast<uint32_t>(got);
    return true;
  }
  // The tables of an output made of `parts` staged; false when they do not fit or cannot be read
  // or written.
  bool stage(const AviIn& in, Parts parts) {
    if (!idx_.open) return false;
    const std::array<uint32_t, MAX_STREAMS> n = counts(in, parts);
    uint32_t keys = 0;
    if (!each_key(parts, [&](uint32_t) { ++keys; })) return false;
    std::array<uint64_t, REGIONS> bytes{};
    for (int k = 0; k < in.n; ++k) bytes[k] = 8ull * n[k];
    bytes[KEYS] = 4ull * keys;
    bytes[PTS] = 4ull * n[in.video];
    uint64_t end = 0;
    for (int r = 0; r < REGIONS; ++r) {
      const uint64_t at = r == 0 ? 0 : (end + 2048) & ~uint64_t{2047};
      end = at + bytes[r];
      if (end > size_) {
        printk("avi_adit_create_mpl_idx(): idxfile_open failed");
        return false;
      }
      area_[r] = static_cast<uint32_t>(at);
      count_[r] = static_cast<uint32_t>(bytes[r] / (r < KEYS ? 8 : 4));
    }
    for (int k = 0; k < in.n; ++k) {
      Out o(*this, k);
      for (const Part& r : parts) {
        if (!r.in) {
          for (uint32_t i = 0; k == r.silent && i < r.count; ++i) {
            o.le32(static_cast<uint32_t>(r.at + uint64_t{i} * r.step + 8));
            o.le32(r.size);
          }
          continue;
        }
        const AviIn& x = *r.in;
        TableReader t(&x.where);
        for (uint32_t i = x.below(k, r.from), e = x.below(k, r.to); i < e; ++i) {
          o.le32(static_cast<uint32_t>(x.chunk(t, k, i) + 8 - r.from + r.at));
          o.le32(x.entry(t, k, i));
        }
        if (!t.ok()) return false;
      }
      if (!o.flush()) return false;
    }
    Out kout(*this, KEYS);
    if (!each_key(parts, [&](uint32_t no) { kout.be32(no); }) || !kout.flush()) return false;
    Out pout(*this, PTS);
    for (const Part& p : parts) {
      if (!p.in) continue;
      const AviIn& x = *p.in;
      const uint32_t a = x.below(x.video, p.from), b = x.below(x.video, p.to);
      TableReader r(&x.where);
      for (uint64_t i = 4ull * a; i < 4ull * b;) {
        const auto m = static_cast<uint32_t>(std::min<uint64_t>(4ull * b - i, cap_));
        if (pout.used && !pout.flush()) return false;
        if (!r.copy(x.pts + i, pout.b, m, TableReader::OTHER)) return false;
        pout.used = m;
        i += m;
      }
    }
    return pout.flush();
  }
  uint32_t count(int region) const { return count_[region]; }
  // The index closed and removed.
  void close() {
    if (idx_.open) idx_.d->close(idx_.c);
    idx_.open = false;
  }
  // Calls fn(words, n) for the staged words of a region, block by block; false on a read error.
  template <class Fn>
  bool read(int region, Fn&& fn) {
    const uint32_t width = region < KEYS ? 8 : 4;
    uint64_t left = uint64_t{count_[region]} * width;
    uint32_t at = area_[region];
    while (left) {
      const auto m = static_cast<uint32_t>(std::min<uint64_t>(left, cap_));
      if (idx_.d->read(idx_.c, at, m, buf_->p) != static_cast<int32_t>(m)) return false;
      fn(static_cast<const uint8_t*>(buf_->p), m);
      at += m;
      left -= m;
    }
    return true;
  }

 private:
  // Words of one region gathered in the copy buffer and written at the region's write position.
  struct Out {
    Staging& st;
    int region;
    uint8_t* b;
    uint32_t used = 0, at;
    bool ok = true;
    Out(Staging& s, int r) : st(s), region(r), b(static_cast<uint8_t*>(s.buf_->p)), at(s.area_[r]) {}
    void word(uint32_t w, bool big) {
      if (used + 4 > st.cap_) flush();
      big ? put_be32(b + used, w) : put_le32(b + used, w);
      used += 4;
    }
    void le32(uint32_t w) { word(w, false); }
    void be32(uint32_t w) { word(w, true); }
    bool flush() {
      if (ok && used) ok = st.idx_.d->write(st.idx_.c, at, used, b) == static_cast<int32_t>(used);
      at += used;
      used = 0;
      return ok;
    }
  };
  IndexUse idx_;
  std::optional<PoolBlock> buf_;
  uint32_t cap_ = 0, size_ = 0;
  std::array<uint32_t, REGIONS> area_{}, count_{};
};

// The header of an output of `size` bytes made of `parts` (the first one's input giving hdrl,
// INFO, the thumbnail space and the vendor record's fixed fields), whose chunks end at `end`
// (counted from the first), written from the file's start: RIFF, hdrl and INFO with the output's
// counts, a JUNK chunk with the thumbnail space and the vendor record filling it, the movi list and
// the standard indexes. The tables come from the inputs' files block by block. With `avix` (the
// first part's input keeps its second RIFF, whose header lies there, counted from the first chunk)
// the first RIFF and its movi list end there and count the pictures in front of it. False when a
// table cannot be read or the file written.
bool write_header(FF_FILE* f, const AviIn& in, Parts parts, uint32_t size, uint64_t end,
                  Staging& staged, uint64_t avix = 0) {
  const std::array<uint32_t, MAX_STREAMS> n = counts(in, parts);
  const int v = in.video;
  const uint64_t riff_end = avix ? avix : end;
  const uint32_t X = index_bytes(n, in.n);
  const uint32_t movi = size - X - 12;
  const uint32_t thumb = in.qova - (in.junk + 8);
  // The bytes up to the vendor record's key numbers: built here, they are small.
  std::vector<uint8_t> h(12 + (in.hdrl_end - in.hdrl) + (in.info_end - in.info) + 8 + thumb + 36,
                         0);
  auto le = [&](size_t at, uint32_t w) { put_le32(&h[at], w); };
  le(0, fcc("RIFF"));
  le(4, static_cast<uint32_t>(size + riff_end - 8));
  le(8, fcc("AVI "));
  size_t at = 12;
  const size_t hdrl = at;
  std::copy(in.head.begin() + in.hdrl, in.head.begin() + in.hdrl_end, h.begin() + at);
  at += in.hdrl_end - in.hdrl;
  std::copy(in.head.begin() + in.info, in.head.begin() + in.info_end, h.begin() + at);
  // An output is a new movie: its creation date and time are the clock's.
  time_tm tm{};
  time_get(&tm);
  char text[2][40] = {};
  std::snprintf(text[0], sizeof text[0], "%.4d-%.2d-%.2d", static_cast<int>(tm.tm_year),
                static_cast<int>(tm.tm_mon + 1), static_cast<int>(tm.tm_mday));
  std::snprintf(text[1], sizeof text[1], "%.2d:%.2d:%.2d", static_cast<int>(tm.tm_hour),
                static_cast<int>(tm.tm_min), static_cast<int>(tm.tm_sec));
  for (size_t q = at + 12; q + 8 <= at + (in.info_end - in.info);) {
    const uint32_t id = get_le32(&h[q]), len = get_le32(&h[q + 4]);
    if (q + 8 + len > at + (in.info_end - in.info)) break;
    if (id == fcc("ICRD") && len >= 10) std::copy(text[0], text[0] + 10, h.begin() + q + 8);
    if (id == fcc("ICRT") && len >= 8) std::copy(text[1], text[1] + 8, h.begin() + q + 8);
    q += 8 + len + (len & 1);
  }
  at += in.info_end - in.info;
  // The counts in the copied hdrl.
  auto moved = [&](uint32_t in_pos) { return hdrl + (in_pos - in.hdrl); };
  const Part& head = *parts.begin();
  le(moved(in.avih) + 8 + 16,
     avix ? in.below(v, head.from + avix - head.at) - in.below(v, head.from) : n[v]);
  if (in.dmlh) le(moved(in.dmlh) + 8, n[v]);
  uint32_t ix = movi + 12;
  for (int k = 0; k < in.n; ++k) {
    const AviStream& s = in.s[k];
    const uint32_t length = in.le(s.strh + 8 + 32);
    // PCM counts samples, the other streams their chunks.
    const uint32_t out_len = s.type == fcc("auds") && s.format == 1 && s.count
                                 ? static_cast<uint32_t>(uint64_t{length} * n[k] / s.count)
                                 : n[k];
    le(moved(s.strh) + 8 + 32, out_len);
    le(moved(s.indx) + 8 + 24, ix);
    le(moved(s.indx) + 8 + 28, 0);
    le(moved(s.indx) + 8 + 32, STD_INDEX_HEAD + 8 * n[k]);
    le(moved(s.indx) + 8 + 36, n[k]);
    ix += STD_INDEX_HEAD + 8 * n[k];
  }
  // The JUNK chunk: the input's thumbnail space, the vendor record with the output's tables.
  le(at, fcc("JUNK"));
  le(at + 4, static_cast<uint32_t>(movi - at - 8));
  std::copy(in.head.begin() + in.junk + 8, in.head.begin() + in.qova + 36, h.begin() + at + 8);
  HeaderOut o{f, {}};
  if (ff_fseek(f, 0, 0) != 0) return false;
  o.put(h.data(), h.size());
  o.le32(fcc("kfrm"));
  o.be32(staged.count(Staging::KEYS));
  auto copy = [&](const uint8_t* p, uint32_t m) { o.put(p, m); };
  if (!staged.read(Staging::KEYS, copy)) return false;
  o.le32(fcc("pts "));
  if (!staged.read(Staging::PTS, copy)) return false;
  if (o.n > movi) return false;
  o.zeros(movi - o.n);
  // The movi list and the standard indexes: offsets from the movi FourCC.
  o.le32(fcc("LIST"));
  o.le32(static_cast<uint32_t>(size + riff_end - movi - 8));
  o.le32(fcc("movi"));
  for (int k = 0; k < in.n; ++k) {
    const AviStream& s = in.s[k];
    o.le32(get_le32(&s.ix_head[0]));
    o.le32(24 + 8 * n[k]);
    o.put(&s.ix_head[8], 4);
    o.le32(n[k]);
    o.le32(get_le32(&s.ix_head[16]));
    o.le32(movi + 8);
    o.le32(0);
    o.le32(0);
    // The staged offsets count from the output's first chunk; the index's from its movi FourCC.
    if (!staged.read(k, [&](const uint8_t* p, uint32_t m) {
          for (uint32_t i = 0; i + 8 <= m; i += 8) {
            o.le32(get_le32(p + i) + size - (movi + 8));
            o.le32(get_le32(p + i + 4));
          }
        }))
      return false;
  }
  return o.flush() && o.n == size;
}

// Writes `b` at `at` of a file; false on any failure.
bool write_file_at(const char16_t* name, uint64_t at, const uint8_t* b, uint32_t n) {
  FF_FILE* f = ff_fopen(path_of(name), path_of(u"r+"));
  if (!f) return false;
  const bool ok = ff_fseek(f, static_cast<int64_t>(at), 0) == 0 && ff_fwrite(b, 1, n, f) == n;
  return ff_fclose(f) == 0 && ok;
}

bool read_file_at(const char16_t* name, uint64_t at, uint8_t* b, uint32_t n) {
  FF_FILE* f = ff_fopen(path_of(name), path_of(u"r"));
  if (!f) return false;
  const bool ok = ff_fseek(f, static_cast<int64_t>(at), 0) == 0 && ff_fread(b, 1, n, f) == n;
  return ff_fclose(f) == 0 && ok;
}

// An edit in progress: the pieces carved from the inputs (the last carved first for the undo)
// and the second RIFF headers covered in them, kept to be put back.
struct Edit {
  uint32_t cs;
  const char* who;
  struct Carved {
    Piece* p;
    const char16_t* in;
  };
  std::vector<Carved> pieces;
  // The operation's temporary index of the outputs' tables.
  Staging staged{st.index_id};
  struct Cover {
    Piece* p;
    uint64_t at;
    std::array<uint8_t, AVIX_HEAD> bytes;
  };
  std::vector<Cover> covers;
  // A record beside each input (see the ISO editor's), on the card before the first step.
  std::array<Plan, 2> plans{};
  std::array<uint32_t, 2> carving{};
  uint32_t inputs = 0;
  Plan& plan_of(const char16_t* in) {
    for (uint32_t k = 0; k < inputs; ++k) {
      size_t i = 0;
      while (i + 1 < FMT_NAME_UNITS && in[i] && plans[k].in[i] == in[i]) ++i;
      if (plans[k].in[i] == in[i] || i + 1 == FMT_NAME_UNITS) return plans[k];
    }
    Plan& p = plans[inputs < plans.size() ? inputs++ : plans.size() - 1];
    mw::format::isoedit::copy_name(in, p.in);
    p.cs = cs;
    p.format = Plan::AVI;
    return p;
  }
  // The next piece carved from `in` (then `before` bytes long) with `inserted` clusters to come
  // in front, and the second RIFF header it covers kept.
  void plan(const AviIn& x, const char16_t* in, const Piece& p, uint64_t before, uint32_t inserted,
            bool temporary) {
    Plan& pl = plan_of(in);
    mw::format::isoedit::plan_piece(pl, p, before, inserted, temporary);
    if (x.avix && x.avix >= p.from && x.avix < p.to)
      mw::format::isoedit::plan_save(pl, in, x.avix, AVIX_HEAD);
  }
  // The records written; an edit that joins the tail piece `tail` to `out` is through once that
  // join is.
  bool record(const char16_t* out = nullptr, const char16_t* tail = nullptr) {
    for (uint32_t k = 0; k < inputs; ++k) {
      if (out) mw::format::isoedit::copy_name(out, plans[k].out);
      if (tail) mw::format::isoedit::copy_name(tail, plans[k].tail);
      if (!mw::format::isoedit::record_write(plans[k])) {
        printk("%s: cannot write the record of %s", who, Narrow(plans[k].in).s);
        for (uint32_t j = 0; j <= k; ++j) mw::format::isoedit::remove_record(plans[j].in);
        return false;
      }
    }
    return true;
  }
  // Done: the inputs gone, the records' finish removes the pieces left.
  int32_t done() {
    staged.close();
    for (uint32_t k = 0; k < inputs; ++k)
      if (ff_remove(path_of(plans[k].in)) < 0) {
        printk("%s: couldn't remove garbage file %s", who, Narrow(plans[k].in).s);
        return -1;
      }
    for (uint32_t k = 0; k < inputs; ++k)
      if (!mw::format::isoedit::finish_plan(plans[k])) return -1;
    return 0;
  }
  int32_t fail() {
    staged.close();
    for (const Cover& c : covers)
      if (c.p->carved && !c.p->joined)
        write_file_at(c.p->name, c.at + uint64_t{c.p->inserted} * cs, c.bytes.data(), AVIX_HEAD);
    // What was written behind a piece goes, then the pieces go back the last carved first.
    for (const Carved& c : pieces)
      if (c.p->carved && !c.p->joined)
        cut_back(c.p->name, c.p->carved_size + uint64_t{c.p->inserted} * cs);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) undo_all(it->in, {it->p}, cs, who);
    if (std::none_of(pieces.begin(), pieces.end(), [](const Carved& c) { return c.p->carved; }))
      for (uint32_t k = 0; k < inputs; ++k) mw::format::isoedit::remove_record(plans[k].in);
    return -1;
  }
  // Room on the card for what the edit adds: the header in front (no larger than the inputs'
  // headers, `headers`), `behind` bytes written behind a piece, a cluster for each carving and
  // one to take off what was written behind a piece when it must go back. Checked before the
  // first step, so that a full card changes nothing.
  bool room(uint64_t headers, uint64_t behind) const {
    const int32_t kb = mw::mux::free_space();
    const uint64_t need = headers + behind + 5ull * cs;
    if (kb >= 0 && uint64_t{static_cast<uint32_t>(kb)} * 1024 >= need) return true;
    printk("ERROR cluster=%d er=%d free=%d %d", static_cast<int>((need + cs - 1) / cs), 0, kb,
           ff_errnum());
    return false;
  }
  bool carve(const char16_t* in, Piece& p, const char* prep) {
    Plan& pl = plan_of(in);
    const auto k = static_cast<uint32_t>(&pl - plans.data());
    const uint32_t front = pl.piece[std::min<uint32_t>(carving[k], RECORD_LAST)].inserted;
    if (!mw::format::isoedit::record_begin(pl, carving[k]++) || split_off(in, p, prep) < 0)
      return false;
    pieces.push_back({&p, in});
    // The clusters its header (or a join's gap) takes go in front at once, before anything is
    // written behind the piece: the record's finish tells them by the piece's size.
    if (front) {
      int got = ff_cinsert(path_of(p.name), 0, front);
      if (got > 0 && got != static_cast<int>(front) && ff_cdelete(path_of(p.name), 0, got) == got)
        got = 0;
      if (got > 0) p.inserted = static_cast<uint32_t>(got);
      if (got != static_cast<int>(front)) {
        printk("ERROR cluster=%d er=%d free=%d %d", front, got, mw::mux::free_space(), ff_errnum());
        return false;
      }
    }
    return true;
  }
  // The second RIFF's header, when it lies in the piece's chunks, under a JUNK chunk of its size:
  // the piece reads as one run of chunks. With `keep_end` (the output's chunks end there, counted
  // from the piece's first) the output keeps it instead, its sizes reaching that end.
  bool cover_avix(const AviIn& x, Piece& p, uint64_t keep_end = 0) {
    if (!x.avix || x.avix < p.from || x.avix >= p.to) return true;
    // Counted from the piece's first byte as carved, behind the clusters already in front.
    Cover c{&p, x.avix - p.from + p.from % cs, {}};
    const uint64_t at = c.at + uint64_t{p.inserted} * cs;
    if (!read_file_at(p.name, at, c.bytes.data(), AVIX_HEAD)) return false;
    covers.push_back(c);
    uint8_t j[AVIX_HEAD] = {};
    put_le32(j, fcc("JUNK"));
    put_le32(j + 4, AVIX_HEAD - 8);
    if (keep_end) {
      const uint64_t data = x.avix - p.from + AVIX_HEAD;
      put_le32(j, fcc("RIFF"));
      put_le32(j + 4, static_cast<uint32_t>(keep_end - data + 16));
      put_le32(j + 8, fcc("AVIX"));
      put_le32(j + 12, fcc("LIST"));
      put_le32(j + 16, static_cast<uint32_t>(keep_end - data + 4));
      put_le32(j + 20, fcc("movi"));
    }
    return write_file_at(p.name, at, j, AVIX_HEAD);
  }
  // Where the output of a head piece keeps the input's second RIFF: its header's place among the
  // output's chunks, 0 when the head holds none (or begins with it: then it is covered).
  static uint64_t kept_avix(const AviIn& x, const Piece& p) {
    return x.avix > p.from && x.avix < p.to ? x.avix - p.from : 0;
  }
  // The tail piece `rest` joins the head piece `o` (whose chunks end at `head_end` in it) at the
  // next cluster boundary, its first chunk where it lay in its cluster. A JUNK chunk covers the
  // bytes between; fewer than 8 cannot hold its header, so the tail then moves by one cluster
  // inserted in front of it. The gap's size; -1 on a failure.
  // The cluster the tail piece takes in front for the gap (0 or 1).
  uint32_t gap_clusters(uint64_t head_end, uint64_t rest_from) const {
    const uint32_t gap = static_cast<uint32_t>((cs - head_end % cs) % cs + rest_from % cs);
    return gap > 0 && gap < 8 ? 1 : 0;
  }
  int64_t gap_before(Piece& o, Piece& rest, uint64_t head_end) {
    const auto slack = static_cast<uint32_t>((cs - head_end % cs) % cs);
    uint32_t gap = slack + static_cast<uint32_t>(rest.from % cs);
    if (gap_clusters(head_end, rest.from)) {
      if (!rest.inserted && ff_cinsert(path_of(rest.name), 0, 1) != 1) {
        printk("ERROR cluster=%d er=%d free=%d %d", 1, 0, mw::mux::free_space(), ff_errnum());
        return -1;
      }
      rest.inserted = 1;
      gap += cs;
    }
    if (!gap) return 0;
    uint8_t j[8];
    put_le32(j, fcc("JUNK"));
    put_le32(j + 4, gap - 8);
    const uint32_t in_head = std::min<uint32_t>(slack, 8);
    if ((in_head && !write_file_at(o.name, head_end + uint64_t{o.inserted} * cs, j, in_head)) ||
        (in_head < 8 && !write_file_at(rest.name, 0, j + in_head, 8 - in_head)))
      return -1;
    return gap;
  }
  // Clusters in front of a piece for the header of `parts`, ending where its first chunk begins;
  // the header written there. A short insertion is undone at once.
  // The header's size for `parts` in front of a piece beginning at `from`: it ends where the
  // piece's first chunk lies in its cluster.
  uint32_t header_size(const AviIn& x, uint64_t from, Parts parts) const {
    const auto r = static_cast<uint32_t>(from % cs);
    uint32_t keys = 0;
    // Keys that cannot be read fail the header's writing.
    each_key(parts, [&](uint32_t) { ++keys; });
    const uint32_t min = header_min(x, counts(x, parts), keys);
    return min + (r + cs - min % cs) % cs;
  }
  uint32_t header_clusters(const AviIn& x, uint64_t from, Parts parts) const {
    return (header_size(x, from, parts) - static_cast<uint32_t>(from % cs)) / cs;
  }
  bool put_header(const AviIn& x, Piece& p, Parts parts, uint64_t end, const char* close,
                  uint64_t avix = 0) {
    const auto r = static_cast<uint32_t>(p.from % cs);
    const uint32_t T = header_size(x, p.from, parts);
    const uint32_t clusters = (T - r) / cs;
    if (uint64_t{T} + end >= (1ull << 32)) {
      printk("%s: the output would reach 4 GiB", close);
      return false;
    }
    if (clusters && p.inserted != clusters) {
      int got = ff_cinsert(path_of(p.name), 0, clusters);
      if (got > 0 && got != static_cast<int>(clusters) &&
          ff_cdelete(path_of(p.name), 0, got) == got)
        got = 0;
      if (got > 0) p.inserted = static_cast<uint32_t>(got);
      if (got != static_cast<int>(clusters)) {
        printk("ERROR cluster=%d er=%d free=%d %d", clusters, got, mw::mux::free_space(),
               ff_errnum());
        return false;
      }
    }
    if (!staged.stage(x, parts)) {
      printk("%s: the tables of %s cannot be staged", close, Narrow(p.name).s);
      return false;
    }
    FF_FILE* f = ff_fopen(path_of(p.name), path_of(u"r+"));
    const bool written = f && write_header(f, x, parts, T, end, staged, avix);
    if ((f && ff_fclose(f) != 0) || !written) {
      printk("%s: couldn't write file %s.", close, Narrow(p.name).s);
      return false;
    }
    return true;
  }
};

// The input read and the key pictures at or before both marks found: 0, -1 or -3.
int32_t marks(const char16_t* in, uint64_t a, uint64_t b, const char* who, AviIn& x, uint64_t& pa,
              uint64_t& pb) {
  if (!read_input(in, x)) {
    printk("%s: avi_edit_get_target_pos() failed", who);
    return -1;
  }
  const int64_t ka = key_before(x, a), kb = key_before(x, b);
  if (ka < 0 || kb < 0 || kb < ka) {
    printk("%s: avi_edit_get_target_pos() failed", who);
    return -1;
  }
  if (ka == kb) {
    printk("%s: vno_a = vno_b = %d", who, static_cast<int>(ka));
    return FMT_EDIT_NOTHING;
  }
  pa = x.chunk(x.video, static_cast<uint32_t>(ka));
  pb = x.chunk(x.video, static_cast<uint32_t>(kb));
  return 0;
}

}  // namespace

int32_t avi_divide(uint64_t mark_a, const char16_t* in, const char16_t* out1,
                   const char16_t* out2) {
  constexpr const char* who = "avi_divide()";
  AviIn x;
  if (!read_input(in, x)) {
    printk("avi_divide(): avi_edit_get_target_pos() failed");
    return -1;
  }
  const int64_t k = key_before(x, mark_a);
  if (k < 0) {
    printk("avi_divide(): avi_edit_get_target_pos() failed");
    return -1;
  }
  if (k == 0) return FMT_EDIT_NOTHING;
  const uint64_t p = x.chunk(x.video, static_cast<uint32_t>(k));
  const int32_t cs = mw::mux::cluster_size();
  if (cs <= 0) return -1;
  Piece o2{out2, p, x.size}, o1{out1, x.first, p};
  Edit e{static_cast<uint32_t>(cs), who};
  constexpr const char* prep = "avi_edit_divide_prepare_fout()";
  if (!e.room(2 * x.first, 0)) return -1;
  e.plan(x, in, o2, x.size, e.header_clusters(x, p, {{&x, p, x.size, 0}}), false);
  e.plan(x, in, o1, p, e.header_clusters(x, x.first, {{&x, x.first, p, 0}}), false);
  if (!e.record()) return -1;
  // Room for the larger output's tables: no more than its header holds.
  if (!e.staged.create(in, std::max(e.header_size(x, p, {{&x, p, x.size, 0}}),
                                    e.header_size(x, x.first, {{&x, x.first, p, 0}}))))
    return e.fail();
  // The first output keeps the second RIFF that begins in it; the second one's chunks read as one.
  const uint64_t avix1 = Edit::kept_avix(x, o1);
  if (!e.carve(in, o2, prep) || !e.carve(in, o1, prep) || !e.cover_avix(x, o2) ||
      !e.cover_avix(x, o1, avix1 ? p - x.first : 0)) {
    printk("avi_divide(): avi_edit_divide_prepare_fout() %s failed", Narrow(in).s);
    return e.fail();
  }
  if (!e.put_header(x, o1, {{&x, x.first, p, 0}}, p - x.first, "avi_edit_divide_close_fout1()",
                    avix1)) {
    printk("avi_divide(): closing 1st file %s failed", Narrow(out1).s);
    return e.fail();
  }
  if (!e.put_header(x, o2, {{&x, p, x.size, 0}}, x.size - p, "avi_edit_divide_close_fout2()")) {
    printk("avi_divide(): closing 2nd file %s failed", Narrow(out2).s);
    return e.fail();
  }
  return e.done();
}

int32_t avi_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* in, const char16_t* out) {
  printk("avi_crop(): %d %d %s %s", static_cast<int>(mark_a), static_cast<int>(mark_b),
         Narrow(in).s, Narrow(out).s);
  constexpr const char* who = "avi_crop()";
  AviIn x;
  uint64_t pa = 0, pb = 0;
  if (const int32_t rc = marks(in, mark_a, mark_b, who, x, pa, pb); rc != 0) return rc;
  const int32_t cs = mw::mux::cluster_size();
  if (cs <= 0) return -1;
  char16_t tail_name[FMT_NAME_UNITS];
  piece_name(out, u'U', tail_name);
  constexpr const char* prep = "avi_edit_crop_prepare_fout()";
  if (!clear_name(tail_name, prep)) return -1;
  // The part after mark B is carved off first and removed only once the output is whole.
  Piece rest{tail_name, pb, x.size}, o{out, pa, pb};
  Edit e{static_cast<uint32_t>(cs), who};
  if (!e.room(x.first, 0)) return -1;
  e.plan(x, in, rest, x.size, 0, true);
  e.plan(x, in, o, pb, e.header_clusters(x, pa, {{&x, pa, pb, 0}}), false);
  if (!e.record()) return -1;
  if (!e.staged.create(in, e.header_size(x, pa, {{&x, pa, pb, 0}}))) return e.fail();
  if (!e.carve(in, rest, prep) || !e.carve(in, o, prep) || !e.cover_avix(x, o)) {
    printk("avi_crop(): avi_edit_crop_prepare_fout() failed");
    return e.fail();
  }
  if (!e.put_header(x, o, {{&x, pa, pb, 0}}, pb - pa, "avi_edit_divide_close_fout2()")) {
    printk("avi_crop(): avi_edit_crop_close() failed");
    return e.fail();
  }
  return e.done();
}

int32_t avi_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* in,
                           const char16_t* out) {
  printk("avi_partial_delete(): %d %d %s %s", static_cast<int>(mark_a), static_cast<int>(mark_b),
         Narrow(in).s, Narrow(out).s);
  constexpr const char* who = "avi_partial_delete()";
  AviIn x;
  uint64_t pa = 0, pb = 0;
  if (const int32_t rc = marks(in, mark_a, mark_b, who, x, pa, pb); rc != 0) return rc;
  const int32_t csi = mw::mux::cluster_size();
  if (csi <= 0) return -1;
  const auto cs = static_cast<uint32_t>(csi);
  char16_t tail_name[FMT_NAME_UNITS], mid_name[FMT_NAME_UNITS];
  piece_name(in, u'U', tail_name);
  piece_name(in, u'V', mid_name);
  constexpr const char* prep = "avi_edit_partial_del_prepare_fout()";
  if (!clear_name(tail_name, prep) || !clear_name(mid_name, prep)) return -1;
  Piece rest{tail_name, pb, x.size}, mid{mid_name, pa, pb}, o{out, x.first, pa};
  Edit e{cs, who};
  if (!e.room(x.first, cs)) return -1;
  const uint64_t head_len = pa - x.first;
  e.plan(x, in, rest, x.size, e.gap_clusters(x.first % cs + head_len, pb), true);
  e.plan(x, in, mid, pb, 0, true);
  e.plan(x, in, o, pa, e.header_clusters(x, x.first, {{&x, x.first, pa, 0}, {&x, pb, x.size, 0}}),
         false);
  if (!e.record(out, tail_name)) return -1;
  if (!e.staged.create(in, e.header_size(x, x.first, {{&x, x.first, pa, 0}, {&x, pb, x.size, 0}})))
    return e.fail();
  const uint64_t avix = Edit::kept_avix(x, o);
  if (!e.carve(in, rest, prep) || !e.carve(in, mid, prep) || !e.carve(in, o, prep) ||
      !e.cover_avix(x, rest) || (!avix && !e.cover_avix(x, o))) {
    printk("avi_partial_delete(): avi_edit_partial_del_prepare_fout() failed");
    return e.fail();
  }
  const int64_t gap = e.gap_before(o, rest, x.first % cs + head_len);
  if (gap < 0) {
    printk("avi_partial_delete(): avi_edit_partial_del_prepare_fout() failed");
    return e.fail();
  }
  const uint64_t tail_at = head_len + static_cast<uint64_t>(gap);
  const uint64_t end = tail_at + (x.size - pb);
  // A second RIFF that begins in the kept head goes on to the output's end.
  if ((avix && !e.cover_avix(x, o, end)) ||
      !e.put_header(x, o, {{&x, x.first, pa, 0}, {&x, pb, x.size, tail_at}}, end,
                    "avi_edit_divide_close_fout1()", avix)) {
    printk("avi_partial_delete(): avi_edit_avi_partial_del_close() failed");
    return e.fail();
  }
  // The join is the last step that can fail: until then every piece can go back.
  if (ff_combine(path_of(o.name), path_of(rest.name)) < 0) {
    printk("avi_edit_partial_del_prepare_fout(): pf_combine %s and %s failed(errnum %d)",
           Narrow(o.name).s, Narrow(rest.name).s, ff_errnum());
    return e.fail();
  }
  rest.carved = false;
  return e.done();
}

namespace {

// Two movies of one recording: the same streams, each with the same format and rates.
bool same_recording(const AviIn& a, const AviIn& b) {
  if (a.n != b.n || a.video != b.video) return false;
  for (int k = 0; k < a.n; ++k) {
    const AviStream &x = a.s[k], &y = b.s[k];
    if (x.type != y.type || x.strf_size != y.strf_size ||
        a.le(x.strh + 4 + 8) != b.le(y.strh + 4 + 8) ||
        a.le(x.strh + 8 + 20) != b.le(y.strh + 8 + 20) ||
        a.le(x.strh + 8 + 24) != b.le(y.strh + 8 + 24) ||
        (x.strf && !std::equal(a.head.begin() + x.strf, a.head.begin() + x.strf + 8 + x.strf_size,
                               b.head.begin() + y.strf)))
      return false;
  }
  return true;
}

// The silent chunks that pad the first movie's sound to the end of its pictures: their count
// and the frame each holds. False when the sound needs padding that cannot be made.
bool silence_of(const AviIn& x, int k, uint32_t& count, std::vector<uint8_t>& frame) {
  count = 0;
  const AviStream& a = x.s[k];
  const AviStream& v = x.s[x.video];
  const uint32_t vscale = x.le(v.strh + 8 + 20), vrate = x.le(v.strh + 8 + 24);
  const uint32_t scale = x.le(a.strh + 8 + 20), rate = x.le(a.strh + 8 + 24);
  const uint32_t length = x.le(a.strh + 8 + 32);
  if (!a.count || !vrate || !rate || !length) return true;
  // Seconds of pictures and of sound, and of one chunk of sound.
  const double vend = double(v.count) * vscale / vrate,
               chunk = double(length) * scale / rate / a.count;
  const double aend = chunk * a.count;
  if (vend <= aend || chunk <= 0) return true;
  count = static_cast<uint32_t>((vend - aend) / chunk);
  if (!count) return true;
  const uint32_t channels = a.strf ? (x.head[a.strf + 10] | x.head[a.strf + 11] << 8) : 0;
  const uint32_t srate = a.strf ? x.le(a.strf + 12) : 0;
  uint8_t type = 0;
  switch (a.format) {
    case 0xFF: type = 0x20; break;
    case 0x11: type = 0x60; break;
    case 1: type = 0; break;
    default: printk("avi_merge(): unknown audio type"); return false;
  }
  TableReader r(&x.where);
  const uint32_t last = x.entry_size(r, k, a.count - 1);
  return r.ok() && silent_frame(type, channels, srate, last, "avi_merge()", frame);
}

}  // namespace

int32_t avi_merge(const char16_t* in1, const char16_t* in2, const char16_t* out) {
  printk("avi_merge(): %s %s %s", Narrow(in1).s, Narrow(in2).s, Narrow(out).s);
  constexpr const char* who = "avi_merge()";
  AviIn a, b;
  if (!read_input(in1, a) || !read_input(in2, b)) return -1;
  if (!same_recording(a, b)) {
    printk("avi_merge(): %s and %s are not of one recording", Narrow(in1).s, Narrow(in2).s);
    return -1;
  }
  const int32_t csi = mw::mux::cluster_size();
  if (csi <= 0) return -1;
  const auto cs = static_cast<uint32_t>(csi);
  // The first movie's sound padded with silent chunks to the end of its pictures.
  int sound = -1;
  for (int k = 0; k < a.n; ++k)
    if (a.s[k].type == fcc("auds")) sound = k;
  uint32_t silent = 0;
  std::vector<uint8_t> frame;
  SilentGuard clips;
  if (sound >= 0) {
    const bool ok = silence_of(a, sound, silent, frame);
    clips.taken = silent > 0;
    if (!ok) return -1;
  }
  const auto fsize = static_cast<uint32_t>(frame.size());
  const uint32_t step = silent ? 8 + fsize + fsize % 4 : 0;
  // The index back-end must hold the merged tables: the entries, key numbers and offsets.
  uint64_t need = 8192;
  for (int k = 0; k < a.n; ++k) need += 8ull * (a.s[k].count + b.s[k].count);
  need +=
      8ull * silent + 4ull * (a.kcfno + b.kcfno) + 4ull * (a.s[a.video].count + b.s[b.video].count);
  char16_t rest_name[FMT_NAME_UNITS];
  piece_name(in2, u'U', rest_name);
  constexpr const char* prep = "avi_edit_merge_prepare_fout()";
  if (!clear_name(rest_name, prep)) return -1;
  Piece o{out, a.first, a.size}, rest{rest_name, b.first, b.size};
  Edit e{cs, who};
  if (!e.room(a.first + b.first, uint64_t{silent} * step + cs)) return -1;
  const uint64_t len1 = a.size - a.first;
  const uint64_t head_len = len1 + uint64_t{silent} * step;
  Part pad;
  pad.silent = sound;
  pad.count = silent;
  pad.size = fsize;
  pad.step = step;
  pad.at = len1;
  e.plan(a, in1, o, a.size,
         e.header_clusters(a, a.first, {{&a, a.first, a.size, 0}, pad, {&b, b.first, b.size, 0}}),
         false);
  e.plan(b, in2, rest, b.size, e.gap_clusters(a.first % cs + head_len, b.first), true);
  if (!e.record(out, rest_name)) return -1;
  if (const int32_t rc = probe_index(st.index_id, out, need, who); rc < 0) {
    e.fail();
    return rc;
  }
  if (!e.staged.create(in1, need)) return e.fail();
  const uint64_t avix = Edit::kept_avix(a, o);
  if (!e.carve(in1, o, prep) || !e.carve(in2, rest, prep) || (!avix && !e.cover_avix(a, o)) ||
      !e.cover_avix(b, rest)) {
    printk("avi_merge(): avi_edit_merge_prepare_fout() failed");
    return e.fail();
  }
  // The silent chunks behind the first movie's: {"01wb", size + size mod 4, the frame, size mod 4
  // zero bytes}, the only media bytes written.
  if (silent) {
    // Written in blocks of whole chunks.
    const uint32_t per = std::max<uint32_t>(1, 48 * 1024 / step);
    std::vector<uint8_t> chunks(uint64_t{per} * step, 0);
    const uint32_t id = get_le32(&a.s[sound].ix_head[16]);
    for (uint32_t i = 0; i < per; ++i) {
      uint8_t* c = &chunks[uint64_t{i} * step];
      put_le32(c, id);
      put_le32(c + 4, fsize + fsize % 4);
      std::copy(frame.begin(), frame.end(), c + 8);
    }
    FF_FILE* f = ff_fopen(path_of(o.name), path_of(u"r+"));
    bool ok = f && ff_fseek(f, static_cast<int64_t>(a.first % cs + len1 + uint64_t{o.inserted} * cs),
                            0) == 0;
    for (uint32_t i = 0; ok && i < silent; i += per) {
      const auto m = static_cast<uint32_t>(std::min(per, silent - i) * step);
      ok = ff_fwrite(chunks.data(), 1, m, f) == m;
    }
    if (f && ff_fclose(f) != 0) ok = false;
    if (!ok) {
      printk("avi_edit_merge_prepare_fout(): writing file %s failed(errnum %d)", Narrow(out).s,
             ff_errnum());
      return e.fail();
    }
  }
  const int64_t gap = e.gap_before(o, rest, a.first % cs + head_len);
  if (gap < 0) {
    printk("avi_merge(): avi_edit_merge_prepare_fout() failed");
    return e.fail();
  }
  const uint64_t tail_at = head_len + static_cast<uint64_t>(gap);
  // The first movie's second RIFF goes on to the output's end.
  const uint64_t end = tail_at + (b.size - b.first);
  if ((avix && !e.cover_avix(a, o, end)) ||
      !e.put_header(a, o, {{&a, a.first, a.size, 0}, pad, {&b, b.first, b.size, tail_at}}, end,
                    "avi_edit_divide_close_fout1()", avix)) {
    printk("avi_merge(): avi_edit_merge_close() failed");
    return e.fail();
  }
  // The join is the last step that can fail: until then every piece can go back.
  if (ff_combine(path_of(o.name), path_of(rest.name)) < 0) {
    printk("avi_edit_merge_prepare_fout(): pf_combine %s and %s failed(errnum %d)",
           Narrow(o.name).s, Narrow(rest.name).s, ff_errnum());
    return e.fail();
  }
  rest.carved = false;
  return e.done();
}

int32_t fmt_aviedit_process(fmt_handle_t*, uint32_t op, uint32_t request, uint32_t) {
  if (op < FMT_EDIT_DIVIDE || op > FMT_EDIT_RECOVER2) {
    printk("fmt_aviedit_process: unknown function");
    return 0;
  }
  return run_operation(op, request, st.stream, st.index_id,
                       [&](const fmt_edit_instance_t* inst, const fmt_edit_request_t* req) {
                         if (op == FMT_EDIT_RECOVER || op == FMT_EDIT_RECOVER2)
                           return avi_recover(inst);
                         const char16_t* n1 = name_in_dram(req->name1);
                         const char16_t* n2 = name_in_dram(req->name2);
                         const char16_t* n3 = name_in_dram(req->name3);
                         if (!n1 || !n2) return -1;
                         mw::format::isoedit::finish_folder_of(n1);
                         switch (op) {
                           case FMT_EDIT_DIVIDE:
                             return n3 ? avi_divide(inst->mark_a, n1, n2, n3) : -1;
                           case FMT_EDIT_CROP: return avi_crop(inst->mark_a, inst->mark_b, n1, n2);
                           case FMT_EDIT_PARTIAL_DELETE:
                             return avi_partial_delete(inst->mark_a, inst->mark_b, n1, n2);
                           case FMT_EDIT_MERGE: return n3 ? avi_merge(n1, n2, n3) : -1;
                           default:
                             printk("fmt_aviedit_process: operation %u is not available", op);
                             return -1;
                         }
                       });
}

const fmt_ops_t fmt_aviedit = {zero,       zero,
                               zero,       set,
                               get,        fmt_aviedit_func,
                               zero,       open_close,
                               open_close, fmt_aviedit_process};
