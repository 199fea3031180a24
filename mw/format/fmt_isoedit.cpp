// The ISO movie editor: the edit format for MP4 and MOV, its process entry with the stream
// implementation looked up around each operation, and the recovery of a recording that stopped
// before its close from the images the muxer keeps in the temporary index.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "drv_time.h"
#include "edit_priv.h"
#include "ff.h"
#include "fmt_priv.h"
#include "iso_priv.h"
#include "isoedit_priv.h"
#include "mux_priv.h"
#include "mw/index.h"
#include "mw/isodemux.h"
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

using namespace mw::format::edit;
using mw::format::PoolBlock;

int32_t zero() { return 0; }
int32_t set(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t get(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t open_close(fmt_handle_t*) { return 0; }

}  // namespace

void fmt_isoedit_set_last_file(fmt_last_file_fn fn) { st.last_file = fn; }

uint8_t mw::format::isoedit::index_id() { return st.index_id; }

using namespace mw::format::isoedit;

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
  return recover_movie("iso_recover()", st.stream, idx, image, last, [&](fmt_media_context_t* m) {
    return fmt_isomux_recover(
        std::span<const uint8_t, FMT_ISO_INSTANCE_COPY_SIZE>(mux, FMT_ISO_INSTANCE_COPY_SIZE), m,
        static_cast<uint32_t>(size));
  });
}

// ---- divide ----

namespace mw::format::isoedit {

uint32_t be32(const uint8_t* p) { return get_be32(p); }
void put32(std::vector<uint8_t>& v, uint32_t w) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
}
void set32(std::vector<uint8_t>& v, size_t at, uint32_t w) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(w >> (8 * (3 - i)));
}

bool is_container(const uint8_t* t) {
  for (const char* c : {"moov", "trak", "edts", "mdia", "minf", "stbl"})
    if (std::memcmp(t, c, 4) == 0) return true;
  return false;
}

// ---- the input's tables, read through windows ----

// The samples of a track one after the other from the first: size, file position and whether a
// chunk begins with it; the sample-to-chunk runs (first chunk from 1, samples per chunk) read
// along with the chunk offsets.
class Samples {
 public:
  Samples(TableReader& r, const Track& t) : r_(r), t_(t) {}
  bool next(uint32_t& size, uint64_t& off, bool& chunk) {
    if (i_ >= t_.samples) return false;
    if (t_.pad) {
      const uint32_t k = i_ % t_.per;
      size = t_.per > 1 ? 1 : t_.unit;
      off = t_.at + uint64_t{i_ / t_.per} * t_.unit + (t_.per > 1 ? k : 0);
      chunk = k == 0;
      ++i_;
      return true;
    }
    chunk = false;
    if (!left_) {
      if (c_ >= t_.stco.count || !t_.stsc.count) return bad();
      while (e_ + 1 < t_.stsc.count &&
             r_.be32(t_.stsc.pos + 12 * (e_ + 1), TableReader::CHUNKS) <= c_ + 1)
        ++e_;
      if (c_ == 0 && r_.be32(t_.stsc.pos, TableReader::CHUNKS) != 1) return bad();
      left_ = r_.be32(t_.stsc.pos + 12 * e_ + 4, TableReader::CHUNKS);
      at_ = r_.be32(t_.stco.pos + 4 * uint64_t{c_}, TableReader::OFFSETS);
      ++c_;
      chunk = true;
      if (!left_) return bad();
    }
    size = t_.fixed ? t_.fixed : r_.be32(t_.stsz.pos + 4 * uint64_t{i_}, TableReader::SIZES);
    off = at_;
    if (at_ > UINT32_MAX) return bad();
    at_ += size;
    --left_;
    ++i_;
    return r_.ok();
  }
  // Straight to sample `n` of a walk not yet begun: whole chunks passed by their sample-to-chunk
  // runs, the rest sample by sample.
  bool skip(uint32_t n) {
    if (t_.pad) {
      i_ = std::min(n, t_.samples);
      return true;
    }
    while (!left_ && i_ < n && e_ < t_.stsc.count && c_ < t_.stco.count) {
      while (e_ + 1 < t_.stsc.count &&
             r_.be32(t_.stsc.pos + 12 * (e_ + 1), TableReader::CHUNKS) <= c_ + 1)
        ++e_;
      const uint32_t per = r_.be32(t_.stsc.pos + 12 * e_ + 4, TableReader::CHUNKS);
      const uint32_t next = e_ + 1 < t_.stsc.count
                                ? r_.be32(t_.stsc.pos + 12 * (e_ + 1), TableReader::CHUNKS)
                                : t_.stco.count + 1;
      if (!per || next <= c_ + 1 || !r_.ok()) break;
      const uint32_t k = std::min<uint32_t>(next - 1 - c_, (n - i_) / per);
      if (!k) break;
      c_ += k;
      i_ += k * per;
    }
    uint32_t size = 0;
    uint64_t off = 0;
    bool chunk = false;
    while (i_ < n)
      if (!next(size, off, chunk)) return false;
    return r_.ok();
  }

 private:
  bool bad() {
    i_ = t_.samples;
    c_ = UINT32_MAX;
    return false;
  }
  TableReader& r_;
  const Track& t_;
  uint32_t i_ = 0, c_ = 0, e_ = 0, left_ = 0;
  uint64_t at_ = 0;
};

// The values of a run-length table (count, value) sample by sample.
class Runs {
 public:
  Runs(TableReader& r, const Table& t) : r_(r), t_(t) {}
  bool next(uint32_t& v) {
    while (!left_) {
      if (e_ >= t_.count) return false;
      left_ = r_.be32(t_.pos + 8 * uint64_t{e_}, TableReader::OTHER);
      val_ = r_.be32(t_.pos + 8 * uint64_t{e_} + 4, TableReader::OTHER);
      ++e_;
      if (!r_.ok()) return false;
    }
    --left_;
    v = val_;
    return true;
  }
  void skip(uint32_t n) {
    while (n) {
      if (!left_) {
        uint32_t v;
        if (!next(v)) return;
        --n;
        continue;
      }
      const uint32_t k = std::min(n, left_);
      left_ -= k;
      n -= k;
    }
  }

 private:
  TableReader& r_;
  const Table& t_;
  uint32_t e_ = 0, left_ = 0, val_ = 0;
};

}  // namespace mw::format::isoedit

namespace mw::format::isoedit {

bool sample_at(const Track& t, uint32_t i, uint32_t& size, uint64_t& offset) {
  TableReader r(t.where);
  Samples w(r, t);
  bool chunk = false;
  return w.skip(i) && w.next(size, offset, chunk);
}

// Calls fn(first chunk from 1, the next run's first chunk, samples per chunk) for each run of the
// sample-to-chunk table; false when it cannot be read or a run is empty or out of order.
template <class Fn>
bool chunk_runs(TableReader& r, const Track& t, Fn&& fn) {
  for (uint32_t e = 0; e < t.stsc.count; ++e) {
    const uint32_t first = r.be32(t.stsc.pos + 12 * uint64_t{e}, TableReader::CHUNKS);
    const uint32_t per = r.be32(t.stsc.pos + 12 * uint64_t{e} + 4, TableReader::CHUNKS);
    const uint32_t next = e + 1 < t.stsc.count
                              ? r.be32(t.stsc.pos + 12 * uint64_t{e + 1}, TableReader::CHUNKS)
                              : t.stco.count + 1;
    if (!r.ok() || !per || next <= first || (e == 0 && first != 1) || next > t.stco.count + 1)
      return false;
    if (!fn(first, next, per)) break;
  }
  return true;
}

bool samples_before(const Track& t, uint64_t pos, uint32_t& n) {
  n = 0;
  TableReader r(t.where);
  // The chunks (in the order of their offsets) that begin before the position.
  uint32_t lo = 0, hi = t.stco.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (r.be32(t.stco.pos + 4 * uint64_t{mid}, TableReader::OFFSETS) < pos) lo = mid + 1;
    else hi = mid;
  }
  if (!r.ok()) return false;
  if (!lo) return true;
  // The first sample of the last of them, then its samples that begin before the position.
  uint64_t first = 0, acc = 0;
  const uint32_t c = lo;  // from 1
  if (!chunk_runs(r, t, [&](uint32_t f, uint32_t next, uint32_t per) {
        if (c < next) {
          first = acc + uint64_t{c - f} * per;
          return false;
        }
        acc += uint64_t{next - f} * per;
        return true;
      }))
    return false;
  Samples w(r, t);
  if (first > t.samples || !w.skip(static_cast<uint32_t>(first))) return false;
  n = static_cast<uint32_t>(first);
  uint32_t size = 0;
  uint64_t off = 0;
  bool chunk = false;
  while (n < t.samples) {
    if (!w.next(size, off, chunk)) return false;
    if (off >= pos || (chunk && n > first)) break;
    ++n;
  }
  return r.ok();
}

bool track_time(const Track& t, uint64_t& duration, uint32_t& last_delta) {
  duration = last_delta = 0;
  if (t.pad) {
    duration = uint64_t{t.samples} * t.delta;
    last_delta = t.samples ? t.delta : 0;
    return true;
  }
  TableReader r(t.where);
  for (uint32_t e = 0; e < t.stts.count; ++e) {
    const uint32_t n = r.be32(t.stts.pos + 8 * uint64_t{e}, TableReader::OTHER);
    last_delta = r.be32(t.stts.pos + 8 * uint64_t{e} + 4, TableReader::OTHER);
    duration += uint64_t{n} * last_delta;
  }
  return r.ok();
}

OutTrack joined(std::initializer_list<Span> spans) {
  OutTrack out;
  out.video = spans.begin()->t->video;
  out.timescale = spans.begin()->t->timescale;
  out.spans.assign(spans.begin(), spans.end());
  return out;
}

}  // namespace mw::format::isoedit

namespace mw::format::isoedit {

namespace {

// Where the entries of an output's table go: counted, or written to the output's stream in
// blocks.
struct Out {
  const STREAM_DESC* s = nullptr;
  STREAM_CONTEXT* c = nullptr;
  std::vector<uint8_t> b;
  uint64_t n = 0;
  bool bad = false;
  void u8(uint8_t v) {
    ++n;
    if (!s) return;
    b.push_back(v);
    if (b.size() >= 48 * 1024) flush();
  }
  void be32(uint32_t v) {
    for (int i = 3; i >= 0; --i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const std::vector<uint8_t>& v, size_t from, size_t to) {
    if (!s) {
      n += to - from;
      return;
    }
    flush();
    const auto k = static_cast<int32_t>(to - from);
    if (k && s->write(c, k, v.data() + from) != k) bad = true;
    n += to - from;
  }
  bool flush() {
    if (s && !b.empty() && s->write(c, static_cast<int32_t>(b.size()), b.data()) !=
                               static_cast<int32_t>(b.size()))
      bad = true;
    b.clear();
    return !bad;
  }
};

// Calls fn(value) for the run-length table `k` (STTS or CTTS) of a track over its spans, equal
// values in a row joined: fn(count, value) per entry.
template <class Fn>
bool runs(const OutTrack& t, Tab k, Fn&& fn) {
  uint32_t count = 0, value = 0;
  for (const Span& sp : t.spans) {
    const Track& x = *sp.t;
    if (x.pad) {
      if (k == Tab::CTTS || sp.first >= sp.last) continue;
      if (count && value != x.delta) fn(count, value), count = 0;
      value = x.delta;
      count += sp.last - sp.first;
      continue;
    }
    const Table& tab = k == Tab::STTS ? x.stts : x.ctts;
    if (!tab.present) continue;
    TableReader r(x.where);
    Runs w(r, tab);
    w.skip(sp.first);
    for (uint32_t i = sp.first; i < sp.last; ++i) {
      uint32_t v = 0;
      if (!w.next(v)) break;
      if (count && v != value) fn(count, value), count = 0;
      value = v;
      ++count;
    }
    if (!r.ok()) return false;
  }
  if (count) fn(count, value);
  return true;
}

// Calls fn(size, offset, chunk begins) for each sample of a track over its spans, offsets
// shifted; a span begins a chunk.
template <class Fn>
bool each_sample(const OutTrack& t, Fn&& fn) {
  for (const Span& sp : t.spans) {
    TableReader r(sp.t->where);
    Samples w(r, *sp.t);
    uint32_t size = 0;
    uint64_t off = 0;
    bool chunk = false;
    if (!w.skip(sp.first)) return false;
    for (uint32_t i = sp.first; i < sp.last; ++i) {
      if (!w.next(size, off, chunk)) return false;
      fn(size, static_cast<uint64_t>(static_cast<int64_t>(off) + sp.shift),
         chunk || i == sp.first);
    }
    if (!r.ok()) return false;
  }
  return true;
}

// Calls fn(number) for each sync sample of a track over its spans, numbered from 1 in the output.
template <class Fn>
bool each_sync(const OutTrack& t, Fn&& fn) {
  uint32_t base = 0;
  for (const Span& sp : t.spans) {
    const Track& x = *sp.t;
    if (!x.pad && x.stss.present) {
      TableReader r(x.where);
      for (uint32_t e = 0; e < x.stss.count; ++e) {
        const uint32_t s = r.be32(x.stss.pos + 4 * uint64_t{e}, TableReader::OTHER);
        if (s > sp.first && s <= sp.last) fn(s - sp.first + base);
      }
      if (!r.ok()) return false;
    }
    base += sp.last - sp.first;
  }
  return true;
}

// Sound of one sample size keeps its `stsz` without entries: that size, else 0.
bool fixed_size(const OutTrack& t, uint32_t& fixed) {
  fixed = 0;
  if (t.video) return true;
  bool first = true, same = true;
  const bool ok = each_sample(t, [&](uint32_t size, uint64_t, bool) {
    if (first) fixed = size;
    same = same && size == fixed;
    first = false;
  });
  if (!same || first) fixed = 0;
  return ok;
}

// The entries of table `k` of an output track after the box's version and flags. `known`: the
// payload's size found by an earlier pass (0: not yet), from which its count is known without a
// pass of its own.
bool payload(const OutTrack& t, Tab k, Out& o, uint64_t known = 0) {
  // The count of entries of `width` bytes behind a count word.
  auto counted = [&](uint32_t width, uint32_t& n, auto&& pass) {
    if (known) {
      n = static_cast<uint32_t>((known - 4) / width);
      return true;
    }
    n = 0;
    return pass();
  };
  switch (k) {
    case Tab::STTS:
    case Tab::CTTS: {
      uint32_t n = 0;
      if (!counted(8, n, [&] { return runs(t, k, [&](uint32_t, uint32_t) { ++n; }); }))
        return false;
      o.be32(n);
      return runs(t, k, [&](uint32_t count, uint32_t value) {
        o.be32(count);
        o.be32(value);
      });
    }
    case Tab::STSZ: {
      uint32_t fixed = 0;
      if (known == 8) {
        // One size for every sample: the first one's.
        for (const Span& sp : t.spans) {
          uint64_t off = 0;
          if (sp.first < sp.last) {
            if (!sample_at(*sp.t, sp.first, fixed, off)) return false;
            break;
          }
        }
      } else if (!known && !fixed_size(t, fixed)) {
        return false;
      }
      o.be32(fixed);
      o.be32(t.samples());
      return fixed || each_sample(t, [&](uint32_t size, uint64_t, bool) { o.be32(size); });
    }
    case Tab::STSC: {
      // Chunks of equal sample counts in a row share one entry.
      auto chunks = [&](auto&& entry) {
        uint32_t chunk = 0, in_chunk = 0, last_run = 0;
        auto close = [&] {
          if (in_chunk && (chunk == 1 || in_chunk != last_run)) entry(chunk, in_chunk);
          if (in_chunk) last_run = in_chunk;
        };
        const bool ok = each_sample(t, [&](uint32_t, uint64_t, bool begins) {
          if (begins) {
            close();
            ++chunk;
            in_chunk = 0;
          }
          ++in_chunk;
        });
        close();
        return ok;
      };
      uint32_t n = 0;
      if (!counted(12, n, [&] { return chunks([&](uint32_t, uint32_t) { ++n; }); })) return false;
      o.be32(n);
      return chunks([&](uint32_t chunk, uint32_t run) {
        o.be32(chunk);
        o.be32(run);
        o.be32(1);
      });
    }
    case Tab::STCO: {
      uint32_t n = 0;
      if (!counted(4, n, [&] {
            return each_sample(t, [&](uint32_t, uint64_t, bool begins) { n += begins; });
          }))
        return false;
      o.be32(n);
      return each_sample(t, [&](uint32_t, uint64_t off, bool begins) {
        if (begins) o.be32(static_cast<uint32_t>(off));
      });
    }
    case Tab::STSS: {
      uint32_t n = 0;
      if (!counted(4, n, [&] { return each_sync(t, [&](uint32_t) { ++n; }); })) return false;
      o.be32(n);
      return each_sync(t, [&](uint32_t s) { o.be32(s); });
    }
    case Tab::SDTP:
      for (const Span& sp : t.spans) {
        const Track& x = *sp.t;
        if (x.pad || !x.sdtp.present) continue;
        TableReader r(x.where);
        for (uint32_t i = sp.first; i < sp.last && i < x.sdtp.count; ++i)
          o.u8(r.u8(x.sdtp.pos + i, TableReader::OTHER));
        if (!r.ok()) return false;
      }
      return true;
  }
  return false;
}

bool table_of(const uint8_t* type, Tab& k) {
  constexpr std::pair<const char*, Tab> tabs[] = {
      {"stts", Tab::STTS}, {"ctts", Tab::CTTS}, {"stsz", Tab::STSZ}, {"stsc", Tab::STSC},
      {"stco", Tab::STCO}, {"stss", Tab::STSS}, {"sdtp", Tab::SDTP}};
  for (const auto& [name, tab] : tabs)
    if (!std::memcmp(type, name, 4)) {
      k = tab;
      return true;
    }
  return false;
}

uint64_t duration_of(const OutTrack& t, bool& ok) {
  uint64_t d = 0;
  ok = runs(t, Tab::STTS, [&](uint32_t count, uint32_t value) { d += uint64_t{count} * value; }) &&
       ok;
  return d;
}

// Which of the muxer's lists in the temporary index hold each track's tables, with their counts:
// the first video track the video lists, the others the audio and the two extra tracks' lists in
// turn. False for a movie whose tracks those lists cannot hold.
bool stage_lists(const std::vector<OutTrack>& tracks, std::vector<Moov::Staged>& staged) {
  using namespace mw::iso;
  constexpr std::array<std::pair<uint32_t, uint32_t>, 3> others = {
      {{A_SIZE, A_OFF}, {X0_SIZE, X0_OFF}, {X1_SIZE, X1_OFF}}};
  bool video = false;
  size_t other = 0;
  staged.clear();
  for (const OutTrack& t : tracks) {
    Moov::Staged g;
    g.t = &t;
    const bool v = t.video && !video;
    bool stss = false;
    for (const Span& sp : t.spans) {
      g.ctts = g.ctts || (!sp.t->pad && sp.t->ctts.present);
      g.sdtp = g.sdtp || (!sp.t->pad && sp.t->sdtp.present);
      stss = stss || (!sp.t->pad && sp.t->stss.present);
    }
    if (v) {
      video = true;
      g.size_list = V_SIZE;
      g.off_list = V_OFF;
    } else if (other < others.size() && !g.ctts && !g.sdtp && !stss) {
      g.size_list = others[other].first;
      g.off_list = others[other].second;
      ++other;
    } else {
      return false;
    }
    g.samples = t.samples();
    if (!fixed_size(t, g.fixed) ||
        !each_sample(t, [&](uint32_t, uint64_t, bool begins) { g.chunks += begins; }) ||
        (v && !each_sync(t, [&](uint32_t) { ++g.syncs; })))
      return false;
    staged.push_back(g);
  }
  return true;
}

// The box a staged table goes out as; false for the runs, which are not staged.
bool staged_box(Tab k, const Moov::Staged& g, mw::iso::ListBox& b) {
  using mw::iso::ListBox;
  switch (k) {
    case Tab::STSZ: b = ListBox::STSZ; return !g.fixed;
    case Tab::STCO: b = ListBox::STCO; return true;
    case Tab::STSS: b = ListBox::STSS; return true;
    case Tab::CTTS: b = ListBox::CTTS; return true;
    case Tab::SDTP: b = ListBox::SDTP; return true;
    default: return false;
  }
}

// The entries of box `b` of a staged track.
uint32_t staged_count(const Moov::Staged& g, mw::iso::ListBox b) {
  using mw::iso::ListBox;
  return b == ListBox::STCO ? g.chunks : b == ListBox::STSS ? g.syncs : g.samples;
}

}  // namespace

bool output_moov(const Input& in, const std::vector<OutTrack>& tracks, uint32_t now, Moov& m) {
  m = Moov{};
  std::vector<uint8_t>& out = m.bytes;
  bool ok = stage_lists(tracks, m.staged);
  size_t trak = 0;
  uint64_t movie_dur = 0;
  std::vector<uint64_t> dur(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    dur[i] = duration_of(tracks[i], ok);
    if (tracks[i].timescale)
      movie_dur = std::max(movie_dur, dur[i] * in.movie_scale / tracks[i].timescale);
  }
  uint64_t holes = 0;
  auto copy = [&](auto&& self, size_t from, size_t to, const OutTrack* t, uint64_t tdur) -> void {
    each_box(in.moov, from, to, [&](const uint8_t* type, size_t at, uint32_t size) {
      const size_t start = out.size();
      const uint64_t holes0 = holes;
      const uint8_t* p = &in.moov[at];
      auto head = [&](size_t n) { out.insert(out.end(), p, p + n); };
      Tab k{};
      if (is_container(type)) {
        const OutTrack* tt = t;
        uint64_t td = tdur;
        if (!std::memcmp(type, "trak", 4)) {
          tt = trak < tracks.size() ? &tracks[trak] : nullptr;
          td = trak < tracks.size() ? dur[trak] : 0;
          ++trak;
        }
        head(8);
        self(self, at + 8, at + size, tt, td);
      } else if (!std::memcmp(type, "mvhd", 4) && size >= 28) {
        head(size);
        set32(out, start + 12, now);
        set32(out, start + 16, now);
        set32(out, start + 24, static_cast<uint32_t>(movie_dur));
      } else if (t && !std::memcmp(type, "tkhd", 4) && size >= 32) {
        head(size);
        set32(out, start + 12, now);
        set32(out, start + 16, now);
        set32(out, start + 28, static_cast<uint32_t>(tdur * in.movie_scale / t->timescale));
      } else if (t && !std::memcmp(type, "mdhd", 4) && size >= 28) {
        head(size);
        set32(out, start + 12, now);
        set32(out, start + 16, now);
        set32(out, start + 24, static_cast<uint32_t>(tdur));
      } else if (t && !std::memcmp(type, "elst", 4) && size >= 28) {
        head(size);
        set32(out, start + 16, static_cast<uint32_t>(tdur * in.movie_scale / t->timescale));
      } else if (t && table_of(type, k) && size >= 12) {
        const Moov::Staged* g = nullptr;
        for (const Moov::Staged& x : m.staged)
          if (x.t == t) g = &x;
        mw::iso::ListBox b{};
        if (!g) {
          ok = false;
        } else if (staged_box(k, *g, b)) {
          // The whole box goes out from the temporary index.
          const uint32_t n = mw::iso::list_box_size(b, staged_count(*g, b));
          m.holes.push_back({out.size(), t, k, n, true});
          holes += n;
          return true;
        }
        // The entries are written from the input's runs as the box goes out.
        head(12);
        Out count;
        ok = payload(*t, k, count) && ok;
        m.holes.push_back({out.size(), t, k, count.n});
        holes += count.n;
      } else {
        head(size);
      }
      set32(out, start, static_cast<uint32_t>(out.size() - start + holes - holes0));
      return true;
    });
  };
  copy(copy, 0, in.moov.size(), nullptr, 0);
  return ok;
}

namespace {

// The temporary index of an output: the muxer's lists of its tracks, each region beginning at the
// first 2048-byte boundary above the end of the one before, filled from the inputs' tables in
// blocks of one copy buffer and read back through the other by the muxer's table writers. Opened
// under the output's name through the operation's index back-end; closed (and so removed) with
// the stage, whatever the outcome.
class Stage {
 public:
  static constexpr uint32_t COPY = 48 * 1024;
  Stage() : idx_(index_id()), fill_(COPY), read_(COPY), ctx_block_(sizeof(fmt_media_context_t)) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  bool open(const Moov& m);
  bool fill(const Moov& m);
  mw::iso::ctx_fmt_isomux_t x{};
  fmt_media_context_t* ctx = nullptr;

 private:
  // Entries of one list gathered in a part of the fill buffer and written at its write position.
  struct ListOut {
    Stage& st;
    uint32_t list;
    std::span<uint8_t> b;
    uint32_t used = 0;
    bool ok = true;
    void put(const void* p, uint32_t n) {
      if (used + n > b.size()) flush();
      std::memcpy(b.data() + used, p, n);
      used += n;
    }
    void be32(uint32_t v) {
      uint8_t e[4];
      put_be32(e, v);
      put(e, 4);
    }
    bool flush() {
      if (ok && used) {
        const uint32_t at = st.x.wpos[list];
        ok = st.idx_.d->write(st.idx_.c, at, used, b.data()) == static_cast<int32_t>(used);
        st.x.wpos[list] = at + used;
      }
      used = 0;
      return ok;
    }
  };
  IndexUse idx_;
  PoolBlock fill_, read_, ctx_block_;
};

bool Stage::open(const Moov& m) {
  using namespace mw::iso;
  if (!fill_.p || !read_.p || !ctx_block_.p) {
    printk("ISO_EDIT divide_close(): cannot get mpl");
    return false;
  }
  std::array<uint64_t, LISTS> bytes{};
  for (const Moov::Staged& g : m.staged) {
    bytes[g.size_list] = g.fixed ? 0 : 4 * uint64_t{g.samples};
    bytes[g.off_list] = 4 * uint64_t{g.chunks};
    if (g.size_list == V_SIZE) {
      bytes[SYNC] = 4 * uint64_t{g.syncs};
      if (g.ctts || g.sdtp) bytes[CTTS] = 8 * uint64_t{g.samples};
    }
  }
  uint64_t end = 0;
  for (uint32_t l = 0; l < LISTS; ++l) {
    const uint64_t at = l == 0 ? 0 : (end + 2048) & ~uint64_t{2047};
    end = at + bytes[l];
    if (end > INT32_MAX) return false;
    x.area[l] = x.wpos[l] = static_cast<uint32_t>(at);
  }
  const int32_t got = idx_.d && idx_.c ? idx_.d->open(idx_.c, m.out, static_cast<int32_t>(end)) : -1;
  if (got < 0 || static_cast<uint64_t>(got) < end) {
    if (got >= 0) idx_.d->close(idx_.c);
    printk("ISO_EDIT divide_close(): idxfile_open fail");
    return false;
  }
  idx_.open = idx_.discard = true;
  ctx = new (ctx_block_.p) fmt_media_context_t{};
  ctx->movie.index_ops = idx_.d;
  ctx->movie.index_instance = idx_.c;
  ctx->movie.index_block = read_.p;
  ctx->movie.index_block_size = COPY;
  x.index_written = 1;
  x.inserted = 0;
  return true;
}

bool Stage::fill(const Moov& m) {
  using namespace mw::iso;
  auto* b = static_cast<uint8_t*>(fill_.p);
  const std::span<uint8_t> half1(b, COPY / 2), half2(b + COPY / 2, COPY / 2), all(b, COPY);
  for (const Moov::Staged& g : m.staged) {
    const OutTrack& t = *g.t;
    // Sizes (big-endian, as `stsz` holds them) and chunk offsets (as numbers), in one walk.
    ListOut sizes{*this, g.size_list, half1}, offsets{*this, g.off_list, half2};
    bool fits = true;
    if (!each_sample(t, [&](uint32_t size, uint64_t off, bool begins) {
          if (!g.fixed) sizes.be32(size);
          if (begins) {
            fits = fits && off <= UINT32_MAX;
            const auto o = static_cast<uint32_t>(off);
            offsets.put(&o, 4);
          }
        }) ||
        !fits || !sizes.flush() || !offsets.flush())
      return false;
    if (g.size_list != V_SIZE) continue;
    ListOut syncs{*this, SYNC, all};
    if (!each_sync(t, [&](uint32_t n) { syncs.be32(n); }) || !syncs.flush()) return false;
    if (!g.ctts && !g.sdtp) continue;
    // Composition pairs, one a sample; the count word's top byte carries the sample's `sdtp`
    // byte, as the muxer keeps it.
    ListOut pairs{*this, CTTS, all};
    for (const Span& sp : t.spans) {
      const Track& k = *sp.t;
      TableReader rc(k.where), rd(k.where);
      Runs comp(rc, k.ctts);
      if (!k.pad && k.ctts.present) comp.skip(sp.first);
      for (uint32_t i = sp.first; i < sp.last; ++i) {
        uint32_t off = 0;
        if (!k.pad && k.ctts.present && !comp.next(off)) return false;
        const uint32_t dep = !k.pad && k.sdtp.present && i < k.sdtp.count
                                 ? rd.u8(k.sdtp.pos + i, TableReader::OTHER)
                                 : 0;
        pairs.be32(1u | dep << 24);
        pairs.be32(off);
      }
      if (!rc.ok() || !rd.ok()) return false;
    }
    if (!pairs.flush()) return false;
  }
  return true;
}

}  // namespace

// Writes a movie box at the stream's position: its bytes with each table where it goes, the
// staged ones from the output's temporary index; false on a read or write error.
bool write_moov(const STREAM_DESC* s, STREAM_CONTEXT* c, const Moov& m) {
  Stage stage;
  if (!stage.open(m) || !stage.fill(m)) return false;
  mw::iso::BoxOut o(s, c);
  size_t at = 0;
  for (const Moov::Hole& h : m.holes) {
    o.bytes(m.bytes.data() + at, static_cast<uint32_t>(h.at - at));
    at = h.at;
    if (h.whole) {
      const Moov::Staged* g = nullptr;
      for (const Moov::Staged& x : m.staged)
        if (x.t == h.t) g = &x;
      mw::iso::ListBox b{};
      if (!g || !staged_box(h.k, *g, b)) return false;
      using namespace mw::iso;
      const uint32_t list = h.k == Tab::STSZ   ? g->size_list
                            : h.k == Tab::STCO ? g->off_list
                            : h.k == Tab::STSS ? uint32_t{SYNC}
                                               : uint32_t{CTTS};
      const uint64_t before = o.pos();
      if (put_list_box(o, &stage.x, stage.ctx, b, list, staged_count(*g, b)) < 0 ||
          o.pos() - before != h.size)
        return false;
      continue;
    }
    if (o.flush() < 0) return false;
    Out w;
    w.s = s;
    w.c = c;
    if (!payload(*h.t, h.k, w, h.size) || w.n != h.size || !w.flush()) return false;
  }
  o.bytes(m.bytes.data() + at, static_cast<uint32_t>(m.bytes.size() - at));
  return o.flush() == 0;
}

namespace {

// The head of a table box kept in the input's movie box, the entries left in the file: 20 bytes
// of `stsz` (its fixed size and count), 16 of the others (their count), 12 of `sdtp`.
uint32_t kept_head(const uint8_t* type) {
  Tab k{};
  if (!std::memcmp(type, "co64", 4)) return 16;
  if (!table_of(type, k)) return 0;
  return k == Tab::STSZ ? 20 : k == Tab::SDTP ? 12 : 16;
}

bool read_track(Input& in, size_t from, size_t to, Track& t) {
  const std::vector<uint8_t>& b = in.moov;
  bool ok = true;
  t.where = &in.where;
  auto walk = [&](auto&& self, size_t f, size_t e) -> bool {
    return each_box(b, f, e, [&](const uint8_t* type, size_t at, uint32_t size) {
      // A MOV track has a second handler, of its data reference ("alis"), inside the media
      // information: only the media handler tells the track's kind.
      if (!std::memcmp(type, "hdlr", 4) && size >= 20 && std::memcmp(&b[at + 16], "alis", 4) != 0)
        t.video = !std::memcmp(&b[at + 16], "vide", 4);
      if (!std::memcmp(type, "mdhd", 4) && size >= 24) t.timescale = be32(&b[at + 20]);
      if (is_container(type)) return self(self, at + 8, at + size);
      Tab k{};
      if (!std::memcmp(type, "co64", 4)) return ok = false;
      if (!table_of(type, k)) return true;
      uint64_t pos = 0;
      for (const auto& [place, v] : in.cut)
        if (place == at) pos = v;
      const uint32_t kept = kept_head(type);
      if (size != kept || !pos) return ok = false;
      Table* tab = k == Tab::STTS   ? &t.stts
                   : k == Tab::CTTS ? &t.ctts
                   : k == Tab::STSZ ? &t.stsz
                   : k == Tab::STSC ? &t.stsc
                   : k == Tab::STCO ? &t.stco
                   : k == Tab::STSS ? &t.stss
                                    : &t.sdtp;
      if (tab->present) return ok = false;
      tab->present = true;
      tab->pos = pos + kept;
      const uint8_t* p = &b[at];
      if (k == Tab::STSZ) {
        t.fixed = be32(p + 12);
        tab->count = be32(p + 16);
        if (t.fixed && tab->count > (1u << 25)) return ok = false;
      } else if (k != Tab::SDTP) {
        tab->count = be32(p + 12);
      }
      return true;
    });
  };
  return walk(walk, from, to) && ok;
}

}  // namespace

bool read_input(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t fsize, Input& in) {
  uint64_t at = 0;
  uint8_t h[8];
  auto read = [&](uint64_t pos, uint32_t n, uint8_t* to) {
    return s->seek(c, static_cast<int64_t>(pos), 0) >= 0 &&
           s->read(c, static_cast<int32_t>(n), to) == static_cast<int32_t>(n);
  };
  // Table boxes: (place in the kept movie box, the box's size in the file).
  std::vector<std::pair<size_t, uint64_t>> sizes;
  // The movie box kept: every box but the entries of the sample tables. Boxes other than
  // tables are small (the largest is the user data with its thumbnail).
  auto keep = [&](auto&& self, uint64_t from, uint64_t to) -> bool {
    for (uint64_t pos = from; pos < to;) {
      uint8_t bh[8];
      if (to - pos < 8 || !read(pos, 8, bh)) return false;
      const uint32_t size = be32(bh);
      if (size < 8 || size > to - pos) return false;
      const size_t place = in.moov.size();
      if (is_container(bh + 4)) {
        in.moov.insert(in.moov.end(), bh, bh + 8);
        if (!self(self, pos + 8, pos + size)) return false;
        set32(in.moov, place, static_cast<uint32_t>(in.moov.size() - place));
      } else if (const uint32_t kept = kept_head(bh + 4); kept) {
        if (size < kept) return false;
        in.moov.resize(place + kept);
        if (!read(pos, kept, &in.moov[place])) return false;
        set32(in.moov, place, kept);
        in.cut.push_back({place, pos});
        sizes.push_back({place, size});
      } else {
        if (size > (1u << 20)) return false;
        in.moov.resize(place + size);
        if (!read(pos, size, &in.moov[place])) return false;
      }
      pos += size;
    }
    return true;
  };
  while (at + 8 <= fsize) {
    if (!read(at, 8, h)) return false;
    const uint32_t size = be32(h);
    if (size < 8 || at + size > fsize) return false;
    auto take = [&](std::vector<uint8_t>& v) {
      v.resize(size);
      return read(at, size, v.data());
    };
    if (!std::memcmp(h + 4, "ftyp", 4) && (size > 4096 || !take(in.ftyp))) return false;
    // The profile box an MSMP4 movie carries behind its file type goes with it to each output.
    if (!std::memcmp(h + 4, "uuid", 4) && at == in.ftyp.size() && in.moov.empty() &&
        !in.mdat_size && size <= 4096) {
      std::vector<uint8_t> box;
      if (!take(box)) return false;
      in.ftyp.insert(in.ftyp.end(), box.begin(), box.end());
    }
    if (!std::memcmp(h + 4, "moov", 4)) {
      if (!in.moov.empty()) return false;
      in.moov_pos = at;
      in.moov.insert(in.moov.end(), h, h + 8);
      if (!keep(keep, at + 8, at + size)) return false;
      set32(in.moov, 0, static_cast<uint32_t>(in.moov.size()));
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
          return read_track(in, pos + 8, pos + size, in.tracks.back());
        }
        return true;
      });
  if (!ok || !in.movie_scale || in.tracks.empty() || !in.tracks[0].video) return false;
  // Every table's entries lie within its box, and the chunks hold exactly the samples.
  auto box_size = [&](const Table& t, uint32_t kept) -> uint64_t {
    for (const auto& [place, pos] : in.cut)
      if (pos + kept == t.pos)
        for (const auto& [p2, size] : sizes)
          if (p2 == place) return size - kept;
    return 0;
  };
  for (Track& t : in.tracks) {
    if (!t.stsz.present || !t.stco.present || !t.stsc.present || !t.timescale) return false;
    const std::pair<const Table*, uint32_t> widths[] = {
        {&t.stco, 4}, {&t.stsc, 12}, {&t.stss, 4}, {&t.stts, 8}, {&t.ctts, 8}};
    for (const auto& [tab, w] : widths)
      if (tab->present && box_size(*tab, 16) / w < tab->count) return false;
    if (!t.fixed && box_size(t.stsz, 20) / 4 < t.stsz.count) return false;
    if (t.sdtp.present) t.sdtp.count = static_cast<uint32_t>(box_size(t.sdtp, 12));
    t.samples = t.stsz.count;
  }
  return true;
}

// Whether the chunks of every track hold exactly its samples (read once through the windows).
// Read from the sample-to-chunk runs alone: the whole tables are walked only as an output's are
// written.
bool tables_agree(const Input& in) {
  for (const Track& t : in.tracks) {
    TableReader r(t.where);
    uint64_t samples = 0;
    if (!chunk_runs(r, t, [&](uint32_t first, uint32_t next, uint32_t per) {
          samples += uint64_t{next - first} * per;
          return true;
        }) ||
        samples != t.samples)
      return false;
  }
  return true;
}

uint64_t file_size(const char16_t* name) { return mw_get_file_size(name); }

// Copies `n` bytes of a file from `from` to `to` (not overlapping).
bool copy_within(const char16_t* name, uint64_t from, uint64_t to, uint32_t n) {
  FF_FILE* f = ff_fopen(path_of(name), path_of(u"r+"));
  if (!f) return false;
  std::vector<uint8_t> b(n);
  const bool ok =
      ff_fseek(f, static_cast<int64_t>(from), 0) == 0 && ff_fread(b.data(), 1, n, f) == n &&
      ff_fseek(f, static_cast<int64_t>(to), 0) == 0 && ff_fwrite(b.data(), 1, n, f) == n;
  return ff_fclose(f) == 0 && ok;
}

// A piece joined back to the input behind the input's copy of the cluster they shared (the one
// that holds byte `from`). Of that cluster the input's copy holds the bytes before the cut as they
// were, the piece's copy those from the cut on (headers go in front of the payload, moov boxes
// behind it): the piece's bytes go over the input's copy, then the piece's copy goes. Run again
// after a cut, it does the same.
bool drop_copy(const char16_t* in, uint64_t from, uint32_t cs) {
  const uint64_t k = from / cs;
  const auto r = static_cast<uint32_t>(from % cs);
  return !r || (copy_within(in, (k + 1) * cs + r, k * cs + r, cs - r) &&
                ff_cdelete(path_of(in), static_cast<uint32_t>(k + 1), 1) == 1);
}

// Carving is undone in the reverse order: whole clusters written behind the payload go, then the
// clusters inserted in front, the piece is joined back to the input and its copy of the cluster
// they shared goes, so the input is whole again. Behind goes before front as in the record's
// finish: a piece cut off between the two still has its front clusters, so the finish at the next
// start never takes a moov behind the payload for them. Bytes written behind the payload in its
// last cluster stay in the slack that the next piece joined back skips.
bool put_back(const char16_t* in, Piece& p, uint32_t cs) {
  if (!p.carved) return true;
  bool ok = true;
  if (!p.joined) {
    const auto keep = p.inserted + static_cast<uint32_t>((p.carved_size + cs - 1) / cs);
    const auto have = static_cast<uint32_t>((file_size(p.name) + cs - 1) / cs);
    if (have > keep)
      ok = ff_cdelete(path_of(p.name), keep, have - keep) == static_cast<int>(have - keep);
    if (ok && p.inserted)
      ok = ff_cdelete(path_of(p.name), 0, p.inserted) == static_cast<int>(p.inserted);
    if (ok) p.inserted = 0;
    ok = ok && ff_combine(path_of(in), path_of(p.name)) >= 0;
    if (!ok) printk("put back %s: fail(%d)", Narrow(p.name).s, ff_errnum());
    // From here a second try goes on with the shared cluster.
    if (ok) p.joined = true;
  }
  if (ok) ok = drop_copy(in, p.from, cs);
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
  p.carved_size = file_size(p.name);
  return 0;
}

void moved_to(Input& in, const Piece& part) {
  copy_name(part.name, in.where.name);
  in.where.base = part.from;
}

// An output carved with room in front of its payload: with the header in front, for `head`
// bytes of ftyp and moov, a `free` box and the `mdat` header (a gap of at least 16 bytes); with
// the header at the tail, for ftyp and the `mdat` header in the first cluster when they fit in
// front of the payload, else in one cluster inserted (never over the payload).
uint32_t front_clusters(uint32_t r, uint32_t cs, uint32_t head, bool tail, uint32_t ftyp) {
  if (!tail) {
    uint32_t g = (head + cs) % cs ? cs - (head + cs) % cs : 0;
    if (g + r < 16) g += cs;
    return (head + cs + g) / cs;
  }
  const uint32_t gap = r >= ftyp + 8 ? r - ftyp - 8 : 1;
  return gap == 0 || gap >= 8 ? 0 : 1;
}

int32_t carve(const char16_t* in, Piece& p, uint32_t cs, uint32_t head, bool tail, uint32_t ftyp) {
  if (split_off(in, p, "ISO_EDIT divide_prepare_fout()") < 0) return -1;
  const uint32_t r = static_cast<uint32_t>(p.from % cs);
  const uint32_t n = front_clusters(r, cs, head, tail, ftyp);
  if (n) {
    int got = ff_cinsert(path_of(p.name), 0, n);
    // Clusters a short insertion put in front go again at once: a piece has all of them or none,
    // as the divide's record says.
    if (got > 0 && got != static_cast<int>(n) && ff_cdelete(path_of(p.name), 0, got) == got)
      got = 0;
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
// The front of an output: ftyp, the moov unless it goes behind, a `free` box up to the `mdat`
// header at data − 8 and that header.
bool put_front(const STREAM_DESC* s, STREAM_CONTEXT* c, const Input& in, const Moov* moov,
               uint64_t data, uint64_t mdat_size) {
  std::vector<uint8_t> h, m;
  const uint64_t end = in.ftyp.size() + (moov ? moov->size() : 0);
  if (end > data - 8) return false;
  put_free(h, end, data - 8);
  put32(m, static_cast<uint32_t>(mdat_size));
  m.insert(m.end(), {'m', 'd', 'a', 't'});
  return write_at(s, c, 0, in.ftyp) && (!moov || write_moov(s, c, *moov)) &&
         write_at(s, c, end, h) && write_at(s, c, data - 8, m);
}

// Behind a payload ending at `end`: a `free` box up to the next cluster boundary and the moov
// there.
bool put_behind(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t end, const Moov& moov,
                uint32_t cs) {
  std::vector<uint8_t> t;
  uint64_t at = (end + cs - 1) / cs * cs;
  if (at - end > 0 && at - end < 8) at += cs;
  put_free(t, end, at);
  return write_at(s, c, end, t) && s->seek(c, static_cast<int64_t>(at), 0) >= 0 &&
         write_moov(s, c, moov);
}

int32_t put_boxes(const STREAM_DESC* s, STREAM_CONTEXT* c, const Piece& p, const Input& in,
                  const Moov& moov, bool tail, uint32_t cs) {
  return on_file(s, c, p.name, "ISO_EDIT divide_close()",
                 [&] {
                   return put_front(s, c, in, tail ? nullptr : &moov, p.data, p.payload() + 8) &&
                          (!tail || put_behind(s, c, p.data + p.payload(), moov, cs));
                 })
             ? 0
             : -1;
}

bool open_source(const char16_t* in, Source& src) {
  const uint32_t media = fmt_get_media_type_by_ext(in);
  if ((media != FMT_TYPE_MP4 && media != FMT_TYPE_MOV) || !st.stream) return false;
  // Every output's tables are staged in the index back-end: without one nothing is carved.
  if (IndexUse idx(index_id()); !idx.d || !idx.c) {
    printk("ISO_EDIT: no index back-end %u for the outputs' tables", index_id());
    return false;
  }
  const int32_t cl =
      static_cast<int32_t>(AMP_system_cmd(0xB0000073, 'A' + AMP_system_cmd(0xB0000084, 0, 0), 0));
  if (cl <= 0) return false;
  src.cs = static_cast<uint32_t>(cl);
  if (AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&src.c)) < 0 || !src.c) {
    src.c = nullptr;
    return false;
  }
  src.s = st.stream;
  if (src.s->open(src.c, in, u"r") != 0) {
    printk("iso_edit_get_target_pos(): cannot open real file %s", Narrow(in).s);
    return false;
  }
  src.in_size = file_size(in);
  copy_name(in, src.input.where.name);
  const bool parsed = read_input(src.s, src.c, src.in_size, src.input);
  src.s->close(src.c);
  if (!parsed || !tables_agree(src.input)) return false;
  src.tail = src.input.moov_pos > src.input.mdat_pos;
  src.mdat_end = src.input.mdat_pos + src.input.mdat_size;
  time_tm tm{};
  time_get(&tm);
  src.now = static_cast<uint32_t>(time_to_sec(&tm) + 2082844800);
  return true;
}

// The name of the moov part of a movie with its header at the tail: the four characters before
// the first '.' become "idx" and the operation's letter (D divide, C crop, A partial delete and
// the first input of a merge, B its second).
void moov_part_name(const char16_t* in, char16_t* out, char16_t letter) {
  size_t n = 0, dot = SIZE_MAX;
  for (; n + 1 < FMT_NAME_UNITS && in[n]; ++n) {
    out[n] = in[n];
    if (in[n] == u'.' && dot == SIZE_MAX) dot = n;
  }
  out[n] = 0;
  if (dot != SIZE_MAX && dot >= 4)
    for (size_t k = 0; k < 4; ++k) out[dot - 4 + k] = k < 3 ? u"idx"[k] : letter;
}

// A stream context of the module's stream implementation, given back with the record.
struct StreamCtx {
  STREAM_CONTEXT* c = nullptr;
  StreamCtx() {
    if (AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&c)) < 0) c = nullptr;
  }
  ~StreamCtx() {
    if (c) AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(c));
  }
  StreamCtx(const StreamCtx&) = delete;
  StreamCtx& operator=(const StreamCtx&) = delete;
};

// The cut point of a mark, found by the demuxer as the player finds a picture: the time search,
// then the step back to the IDR picture. Its sample number (from 1) into `key` and its file
// position into `pos`; -1 with the step's line when the input does not open or a step fails.
int32_t target_pos(const char16_t* in, uint64_t mark, uint32_t& key, uint64_t& pos) {
  PoolBlock ctx_block(sizeof(fmt_media_context_t));
  StreamCtx data, index;
  if (!ctx_block.p || !data.c || !index.c || !st.stream) return -1;
  fmt_media_context_t& movie = *new (ctx_block.p) fmt_media_context_t{};
  movie.head.type = FMT_CTX_MOVIE;
  fmt_reset_media_context(&movie, in);
  for (size_t k = 0; k + 1 < FMT_NAME_UNITS && in[k]; ++k) movie.head.name[k] = in[k];
  movie.movie.stream1 = st.stream;
  movie.movie.stream1_ctx = data.c;
  movie.movie.stream2 = st.stream;
  movie.movie.stream2_ctx = index.c;
  fmt_handle_t h{FMT_CTX_MOVIE, &movie, nullptr};
  if (fmt_isodemux.open(&h) != 0) {
    printk("iso_edit_get_target_pos(): cannot open real file %s", Narrow(in).s);
    return -1;
  }
  uint32_t vno = 0;
  int32_t rc = fmt_isodemux.process(&h, FMT_OP_INFO, 0, 0);
  if (rc < 0) {
    printk("ISO_EDIT get_target_pos(): cannot parse %s", Narrow(in).s);
  } else {
    rc = fmt_isodemux_cut_point(&h, mark, &vno, &pos);
    if (rc == FMT_CUT_INIT_MEM) printk("ISO_EDIT get_target_pos(): cannot do isodemux init mem");
    if (rc == FMT_CUT_TIME_SEARCH)
      printk("ISO_EDIT get_target_pos(): cannot do isodemux time search");
    if (rc == FMT_CUT_PREV_IDR)
      printk("ISO_EDIT get_target_pos(): cannot do isodemux point to prev target frame type");
  }
  fmt_isodemux.close(&h);
  key = vno + 1;
  return rc < 0 ? -1 : 0;
}

// The key frame at or before a mark: its sample number (from 1), 0 when there is none. The sync
// table is read through a window: an MSMP4 movie's cut is found this way, its chunks then walked
// through `stsc` to the key frame's position.
uint32_t key_at(const Track& v, uint64_t mark) {
  if (!v.stts.present || !v.stts.count || !v.stss.present || !v.samples) return 0;
  TableReader r(v.where);
  const uint32_t delta = r.be32(v.stts.pos + 4, TableReader::OTHER);
  if (!delta) return 0;
  const auto i = static_cast<uint32_t>(std::min<uint64_t>(mark / delta, v.samples - 1));
  uint32_t key = 0;
  for (uint32_t e = 0; e < v.stss.count; ++e) {
    const uint32_t k = r.be32(v.stss.pos + 4 * uint64_t{e}, TableReader::OTHER);
    if (k <= i + 1 && k > key) key = k;
  }
  return r.ok() ? key : 0;
}

// Puts every carved piece back into the input, the last carved first, so the input is whole.
int32_t undo_all(const char16_t* in, std::initializer_list<Piece*> last_first, uint32_t cs,
                 const char* who) {
  // A write error is often passing: each piece is tried a few times before the input is given up.
  for (Piece* p : last_first) {
    int tries = 0;
    while (!put_back(in, *p, cs) && ++tries < 4) {}
    if (p->carved) {
      printk("%s: cannot put %s back", who, Narrow(in).s);
      break;
    }
  }
  return -1;
}

// ---- the edit record ----

// An edit changes the card in steps: pieces carved off its input, clusters put in front of them,
// their headers written, a tail piece joined to the output. Before the first step the plan goes
// to the card beside the input, as a record named after it with the extension "EDR"; with it the
// input is put back whole at the next start when the card went away in the middle (pulled, or the
// power lost), or the edit is completed once its output is whole. Before each piece is carved its
// number goes into the record's progress word (outside the check word, one aligned word written
// in place), so that a piece never begun is told from one the file system lost. A step that fails
// in the run is undone at once and the record goes with it. The edit is done once the input is
// removed (or, for an edit that joins a tail piece to its output, once that join went through);
// the record goes last.
constexpr uint32_t RECORD_MAGIC = 0x32444545;  // "EED2"
constexpr uint32_t NAME_BYTES = 2 * FMT_NAME_UNITS;
constexpr uint32_t PIECE_BYTES = NAME_BYTES + 8 + 8 + 4 + 4;
constexpr uint32_t SAVED_AT = 12 + NAME_BYTES + RECORD_PIECES * PIECE_BYTES;
constexpr uint32_t SAVED_SIZE = 8 + 4 + RECORD_SAVED_BYTES;
constexpr uint32_t JOIN_AT = SAVED_AT + RECORD_SAVED * SAVED_SIZE;
constexpr uint32_t RECORD_CHECK_AT = JOIN_AT + 2 * NAME_BYTES + 4;
constexpr uint32_t RECORD_BEGUN_AT = RECORD_CHECK_AT + 4;
constexpr uint32_t RECORD_BYTES = RECORD_BEGUN_AT + 4;
static_assert(RECORD_BYTES == 1160 && RECORD_BEGUN_AT % 4 == 0);

void name_with_ext(const char16_t* in, const char16_t* ext, char16_t* out) {
  size_t n = 0, dot = SIZE_MAX;
  for (; n + 4 < FMT_NAME_UNITS && in[n]; ++n) {
    out[n] = in[n];
    if (in[n] == u'.') dot = n;
    if (in[n] == u'\\') dot = SIZE_MAX;
  }
  if (dot != SIZE_MAX) n = dot;
  out[n++] = u'.';
  for (int k = 0; k < 3; ++k) out[n++] = ext[k];
  out[n] = 0;
}

void copy_name(const char16_t* from, char16_t* to) {
  for (size_t i = 0; i + 1 < FMT_NAME_UNITS && (to[i] = from[i]) != 0; ++i) {}
  to[FMT_NAME_UNITS - 1] = 0;
}

void put_name(uint8_t* p, const char16_t* w) {
  for (uint32_t i = 0; i < FMT_NAME_UNITS; ++i) put_le16(p + 2 * i, w[i]);
}
void get_name(const uint8_t* p, char16_t* w) {
  for (uint32_t i = 0; i < FMT_NAME_UNITS; ++i) w[i] = static_cast<char16_t>(get_le16(p + 2 * i));
  w[FMT_NAME_UNITS - 1] = 0;
}

void record_bytes(const Plan& plan, std::span<uint8_t, RECORD_BYTES> b) {
  std::fill(b.begin(), b.end(), 0);
  put_le32(&b[0], RECORD_MAGIC);
  put_le32(&b[4], plan.cs);
  put_le32(&b[8], plan.count);
  put_name(&b[12], plan.in);
  for (int k = 0; k < RECORD_PIECES; ++k) {
    uint8_t* q = &b[12 + NAME_BYTES + k * PIECE_BYTES];
    put_name(q, plan.piece[k].name);
    put_le64(q + NAME_BYTES, plan.piece[k].from);
    put_le64(q + NAME_BYTES + 8, plan.piece[k].size0);
    put_le32(q + NAME_BYTES + 16, plan.piece[k].inserted);
    put_le32(q + NAME_BYTES + 20, plan.piece[k].temporary);
  }
  for (int k = 0; k < RECORD_SAVED; ++k) {
    uint8_t* q = &b[SAVED_AT + SAVED_SIZE * k];
    put_le64(q, plan.saved[k].at);
    put_le32(q + 8, plan.saved[k].n);
    std::memcpy(q + 12, plan.saved[k].bytes, RECORD_SAVED_BYTES);
  }
  put_name(&b[JOIN_AT], plan.out);
  put_name(&b[JOIN_AT + NAME_BYTES], plan.tail);
  put_le32(&b[JOIN_AT + 2 * NAME_BYTES], plan.format);
  mw::mux::seal_copy(b.data(), RECORD_CHECK_AT);
}

// The plan of a record and its progress word: the pieces whose carving began.
bool record_read(std::span<const uint8_t, RECORD_BYTES> b, Plan& plan, uint32_t& begun) {
  if (!mw::mux::copy_sealed(b.data(), RECORD_CHECK_AT) || get_le32(&b[0]) != RECORD_MAGIC)
    return false;
  plan.cs = get_le32(&b[4]);
  plan.count = get_le32(&b[8]);
  plan.format = get_le32(&b[JOIN_AT + 2 * NAME_BYTES]);
  begun = get_le32(&b[RECORD_BEGUN_AT]);
  if (!plan.cs || plan.count > RECORD_PIECES || begun > plan.count) return false;
  get_name(&b[12], plan.in);
  for (int k = 0; k < RECORD_PIECES; ++k) {
    const uint8_t* q = &b[12 + NAME_BYTES + k * PIECE_BYTES];
    get_name(q, plan.piece[k].name);
    plan.piece[k].from = get_le64(q + NAME_BYTES);
    plan.piece[k].size0 = get_le64(q + NAME_BYTES + 8);
    plan.piece[k].inserted = get_le32(q + NAME_BYTES + 16);
    plan.piece[k].temporary = get_le32(q + NAME_BYTES + 20);
  }
  for (int k = 0; k < RECORD_SAVED; ++k) {
    const uint8_t* q = &b[SAVED_AT + SAVED_SIZE * k];
    plan.saved[k].at = get_le64(q);
    plan.saved[k].n = std::min(get_le32(q + 8), RECORD_SAVED_BYTES);
    std::memcpy(plan.saved[k].bytes, q + 12, RECORD_SAVED_BYTES);
  }
  get_name(&b[JOIN_AT], plan.out);
  get_name(&b[JOIN_AT + NAME_BYTES], plan.tail);
  return true;
}

bool exists(const char16_t* name) {
  FF_STAT fs{};
  return ff_fstat(path_of(name), &fs) >= 0;
}

// Writes (or reads) `n` bytes of a file at `at` through the file API.
bool file_io(const char16_t* name, const char16_t* mode, uint64_t at, void* b, uint32_t n) {
  FF_FILE* f = ff_fopen(path_of(name), path_of(mode));
  if (!f) return false;
  const bool writing = mode[0] != u'r' || mode[1] == u'+';
  bool ok = ff_fseek(f, static_cast<int64_t>(at), 0) == 0 &&
            (writing ? ff_fwrite(b, 1, n, f) : ff_fread(b, 1, n, f)) == n;
  if (writing) ok = ff_fsync(f) == 0 && ok;
  return ff_fclose(f) == 0 && ok;
}

void plan_piece(Plan& plan, const Piece& p, uint64_t before, uint32_t inserted, bool temporary) {
  if (plan.count >= RECORD_PIECES) return;
  Plan::Part& x = plan.piece[plan.count++];
  copy_name(p.name, x.name);
  x.from = p.from;
  x.size0 = before - (p.from - p.from % plan.cs);
  x.inserted = inserted;
  x.temporary = temporary;
}

void plan_save(Plan& plan, const char16_t* in, uint64_t at, uint32_t n) {
  for (Plan::Saved& v : plan.saved) {
    if (v.at) continue;
    n = std::min(n, RECORD_SAVED_BYTES);
    if (at && at + n <= file_size(in) && file_io(in, u"r", at, v.bytes, n)) {
      v.at = at;
      v.n = n;
    }
    return;
  }
}

bool record_write(const Plan& plan) {
  std::array<uint8_t, RECORD_BYTES> b;
  record_bytes(plan, b);
  char16_t name[FMT_NAME_UNITS];
  name_with_ext(plan.in, u"EDR", name);
  return file_io(name, u"w", 0, b.data(), RECORD_BYTES);
}

bool record_begin(const Plan& plan, uint32_t k) {
  char16_t name[FMT_NAME_UNITS];
  name_with_ext(plan.in, u"EDR", name);
  uint8_t w[4];
  put_le32(w, k + 1);
  return file_io(name, u"r+", RECORD_BEGUN_AT, w, 4);
}

void remove_record(const char16_t* in) {
  char16_t name[FMT_NAME_UNITS];
  name_with_ext(in, u"EDR", name);
  if (ff_remove(path_of(name)) < 0) printk("ISO_EDIT: cannot remove %s", Narrow(name).s);
}

// Whether `name` is a whole movie of `format`: for ISO its top-level boxes, `mdat` and `moov`
// among them, run exactly to its end; for AVI its RIFF chunk lies within it.
bool whole_output(const char16_t* name, uint32_t format) {
  const uint64_t size = file_size(name);
  uint8_t h[16];
  if (format == Plan::AVI)
    return size >= 12 && file_io(name, u"r", 0, h, 12) && std::memcmp(h, "RIFF", 4) == 0 &&
           std::memcmp(h + 8, "AVI ", 4) == 0 && uint64_t{get_le32(h + 4)} + 8 <= size;
  bool moov = false, mdat = false;
  for (uint64_t at = 0; at < size;) {
    if (size - at < 8 || !file_io(name, u"r", at, h, 8)) return false;
    uint64_t n = get_be32(h);
    if (n == 1 && (size - at < 16 || !file_io(name, u"r", at, h, 16))) return false;
    if (n == 1) n = get_be64(h + 8);
    if (n < 8 || n > size - at) return false;
    moov = moov || std::memcmp(h + 4, "moov", 4) == 0;
    mdat = mdat || std::memcmp(h + 4, "mdat", 4) == 0;
    at += n;
  }
  return moov && mdat;
}

// An edit whose tail piece was joined to its whole output: it went through.
bool joined_through(const Plan& plan) {
  return plan.out[0] && plan.tail[0] && exists(plan.out) && !exists(plan.tail) &&
         whole_output(plan.out, plan.format);
}

// The input put back whole from the plan (or, when the edit went through, its leftovers
// removed), and the record removed; false when the card does not allow it now (the record
// stays). Every step is found done or not from the files' sizes, so that it may be run again
// after a cut; pieces whose carving never began (by the record's progress word) are left alone.
bool finish_plan(const Plan& plan, uint32_t begun) {
  char16_t record[FMT_NAME_UNITS], spare[FMT_NAME_UNITS];
  name_with_ext(plan.in, u"EDR", record);
  name_with_ext(plan.in, u"EDT", spare);
  const uint32_t cs = plan.cs;
  if (exists(spare) && ff_remove(path_of(spare)) < 0) return false;
  // A merge's probe of the index back-end, or the close of an output staging its tables, cut off,
  // leaves a temporary index of the output's name.
  auto drop_index = [](const char16_t* out) {
    char16_t idx[FMT_NAME_UNITS];
    name_with_ext(out, u"IDX", idx);
    return !exists(idx) || ff_remove(path_of(idx)) >= 0;
  };
  if (plan.out[0] && !drop_index(plan.out)) return false;
  // The AVI editor stages its tables in the media database's temporary index of the movie.
  if (plan.format == Plan::AVI && !drop_index(plan.in)) return false;
  for (uint32_t k = 0; k < plan.count; ++k)
    if (!drop_index(plan.piece[k].name)) return false;
  if (!exists(plan.in) || joined_through(plan)) {
    if (exists(plan.in) && ff_remove(path_of(plan.in)) < 0) return false;
    for (uint32_t k = 0; k < plan.count; ++k)
      if (plan.piece[k].temporary && exists(plan.piece[k].name) &&
          ff_remove(path_of(plan.piece[k].name)) < 0)
        return false;
    return !exists(record) || ff_remove(path_of(record)) >= 0;
  }
  // A piece the run's undo joined back may end anywhere in its last cluster: a close wrote a few
  // bytes behind its payload there, or whole clusters behind were cut off to the cluster's end.
  // So the input's size is taken as the piece's, or as it rounded up to its cluster.
  auto near = [cs](uint64_t size, uint64_t want) {
    return size >= want && size <= (want + cs - 1) / cs * cs;
  };
  for (uint32_t k = std::min(begun, plan.count); k-- > 0;) {
    const Plan::Part& x = plan.piece[k];
    const uint64_t r = x.from % cs, cur = file_size(plan.in);
    const auto copy_at = static_cast<uint32_t>(x.from / cs) + 1;
    const uint64_t before = x.size0 + x.from - r;
    // Cut inside the file system's own divide, between the input's smaller size and the piece's
    // entry: the clusters behind the cut belong to no file any more and cannot be joined back.
    auto lost = [&] {
      printk("ISO_EDIT: %s lost its clusters from %llu in the cut", Narrow(plan.in).s,
             static_cast<unsigned long long>(x.from));
      return false;
    };
    if (!exists(x.name)) {
      // Not carved yet, or joined back with its copy of the shared cluster removed.
      if (cur == before) continue;
      // Joined back, its copy of the shared cluster not yet removed.
      if (r && near(cur, uint64_t{copy_at} * cs + x.size0)) {
        if (!drop_copy(plan.in, x.from, cs)) return false;
      } else if (near(cur, x.from)) {
        return lost();
      }
      continue;
    }
    // The input not yet divided there: a file of the piece's name is the one the divide was
    // beginning (or an older one it removes first) and goes.
    if (cur == before) {
      if (ff_remove(path_of(x.name)) < 0) return false;
      continue;
    }
    if (!near(cur, x.from)) return false;
    const uint64_t size = file_size(x.name);
    const bool inserted = x.inserted && size >= x.size0 + uint64_t{x.inserted} * cs;
    const uint64_t base = x.size0 + (inserted ? uint64_t{x.inserted} * cs : 0);
    if (size < base) return lost();
    // What the close wrote behind the payload goes first (carved off and removed).
    if (size > base &&
        (ff_divide(path_of(x.name), path_of(spare), static_cast<uint32_t>(base)) < 0 ||
         ff_remove(path_of(spare)) < 0))
      return false;
    if (inserted && ff_cdelete(path_of(x.name), 0, x.inserted) != static_cast<int>(x.inserted))
      return false;
    if (ff_combine(path_of(plan.in), path_of(x.name)) < 0 || !drop_copy(plan.in, x.from, cs))
      return false;
  }
  for (const Plan::Saved& v : plan.saved) {
    uint8_t b[RECORD_SAVED_BYTES];
    std::memcpy(b, v.bytes, RECORD_SAVED_BYTES);
    if (v.at && !file_io(plan.in, u"r+", v.at, b, v.n)) return false;
  }
  return !exists(record) || ff_remove(path_of(record)) >= 0;
}

// In the run, every piece has begun.
bool finish_plan(const Plan& plan) { return finish_plan(plan, RECORD_PIECES); }

}  // namespace mw::format::isoedit

int32_t iso_divide(uint64_t mark_a, const char16_t* in, const char16_t* out1,
                   const char16_t* out2) {
  printk("fin = %s", Narrow(in).s);
  printk("fout1 = %s", Narrow(out1).s);
  printk("fout2 = %s", Narrow(out2).s);
  printk("%s: mark_a = %llu", "iso_divide", static_cast<unsigned long long>(mark_a));
  Source src;
  if (!open_source(in, src)) {
    printk("ISO_EDIT divide(): get target pos fail");
    return -1;
  }
  const uint32_t cs = src.cs;
  const STREAM_DESC* s = src.s;
  STREAM_CONTEXT* c = src.c;
  Input& input = src.input;
  const uint64_t in_size = src.in_size;
  const bool tail = src.tail;
  const uint64_t mdat_end = src.mdat_end;
  // The cut: the key frame at or before the mark. At the first key frame the part before it
  // would hold no picture: nothing to do.
  Track& v = input.tracks[0];
  uint32_t key = 0;
  uint64_t P = 0;
  // The demuxer does not read the MS flavour's chunk layout: its cut comes from the tables read
  // here.
  const bool ms = input.ftyp.size() >= 12 && !std::memcmp(&input.ftyp[8], "MSNV", 4);
  uint32_t key_size = 0;
  if (ms) {
    key = key_at(v, mark_a);
    if (key && !sample_at(v, key - 1, key_size, P)) key = 0;
  }
  if (ms ? !key : target_pos(in, mark_a, key, P) < 0) {
    printk("ISO_EDIT divide(): get target pos fail");
    return -1;
  }
  if (key <= 1) {
    printk("ISO_EDIT divide(): the mark is at the first key frame");
    return FMT_EDIT_NOTHING;
  }
  const uint64_t F = input.mdat_pos + 8;
  // The demuxer and the editor's own reading of the tables agree on the cut, or nothing is done.
  uint64_t key_pos = 0;
  if (key > v.samples || !sample_at(v, key - 1, key_size, key_pos) || P != key_pos || P <= F ||
      P >= mdat_end)
    return -1;
  std::vector<OutTrack> first, second;
  for (const Track& x : input.tracks) {
    // Other tracks divide where their chunks pass the cut.
    uint32_t n = key - 1;
    if (!x.video && !samples_before(x, P, n)) return -1;
    first.push_back(joined({{&x, 0, n, 0}}));
    second.push_back(joined({{&x, n, x.samples, 0}}));
  }
  const uint32_t now = src.now;
  const auto ftyp = static_cast<uint32_t>(input.ftyp.size());
  Moov moov1, moov2;
  if (!output_moov(input, first, now, moov1) || !output_moov(input, second, now, moov2) ||
      moov1.size() + ftyp > UINT32_MAX / 2 || moov2.size() + ftyp > UINT32_MAX / 2)
    return -1;
  moov1.out = out1;
  moov2.out = out2;
  const auto head1 = static_cast<uint32_t>(ftyp + moov1.size());
  const auto head2 = static_cast<uint32_t>(ftyp + moov2.size());
  char16_t part_name[FMT_NAME_UNITS];
  moov_part_name(in, part_name, u'D');
  Piece part{part_name, input.moov_pos, in_size}, p2{out2, P, mdat_end}, p1{out1, F, P};
  // The plan of the carving, on the card before its first step.
  Plan plan;
  copy_name(in, plan.in);
  plan.cs = cs;
  uint64_t before = in_size;
  for (Piece* p : {&part, &p2, &p1}) {
    if (p == &part && !tail) continue;
    plan_piece(plan, *p, before,
               p == &part ? 0
                          : front_clusters(static_cast<uint32_t>(p->from % cs), cs,
                                           p == &p1 ? head1 : head2, tail, ftyp),
               p == &part);
    before = p->from;
  }
  // Closing an output whose moov goes behind its payload writes a `free` box header at the
  // payload's end, over the bytes the next piece begins with in the cluster they share.
  if (tail)
    for (const uint64_t at : {P, mdat_end}) plan_save(plan, in, at, 8);
  if (!record_write(plan)) {
    printk("ISO_EDIT divide(): cannot write the record of %s", Narrow(in).s);
    return -1;
  }
  auto undo = [&](const char* line, const char16_t* name) {
    if (line) printk(line, Narrow(name).s);
    // The input whole again: the first piece goes back, then the second, then the moov part; then
    // the record goes. When the card does not allow it now, the record stays for the next start.
    undo_all(in, {&p1, &p2, &part}, cs, "ISO_EDIT divide()");
    if (!p1.carved && !p2.carved && !part.carved) remove_record(in);
    return -1;
  };
  // With the header at the tail the moov part goes first, so that the second output ends with
  // the payload.
  const uint32_t k0 = tail ? 1 : 0;
  if (tail && (!record_begin(plan, 0) || split_off(in, part, "ISO_EDIT divide_prepare_fout()") < 0))
    return undo(nullptr, in);
  if (!record_begin(plan, k0) || carve(in, p2, cs, head2, tail, ftyp) < 0)
    return undo("ISO_EDIT divide(): prepare fout %s fail", out2);
  if (!record_begin(plan, k0 + 1) || carve(in, p1, cs, head1, tail, ftyp) < 0)
    return undo("ISO_EDIT divide(): prepare fout %s fail", out1);
  // With the header at the tail the tables now lie in the moov part.
  if (tail) moved_to(input, part);
  for (OutTrack& t : first) t.spans[0].shift = static_cast<int64_t>(p1.data) - static_cast<int64_t>(F);
  for (OutTrack& t : second) t.spans[0].shift = static_cast<int64_t>(p2.data) - static_cast<int64_t>(P);
  // The movie boxes sized before the carving write their tables with these shifts.
  if (put_boxes(s, c, p1, input, moov1, tail, cs) < 0)
    return undo("ISO_EDIT divide(): divide close %s fail", out1);
  if (put_boxes(s, c, p2, input, moov2, tail, cs) < 0)
    return undo("ISO_EDIT divide(): divide close %s fail", out2);
  // The input now holds only its old header (and the moov part its old tables). Its removal
  // completes the divide; the rest is cleared up by the record's finish.
  if (ff_remove(path_of(in)) < 0 || !finish_plan(plan)) {
    printk("ISO_EDIT divide(): cannot remove garbage file %s", Narrow(in).s);
    return -1;
  }
  return 0;
}

int32_t fmt_isoedit_finish(const char16_t* folder) {
  if (!folder) return -1;
  char16_t pattern[FMT_NAME_UNITS];
  size_t n = 0;
  for (; n + 7 < FMT_NAME_UNITS && folder[n]; ++n) pattern[n] = folder[n];
  for (const char16_t ch : u"\\*.EDR") pattern[n++] = ch;
  int32_t left = 0;
  std::vector<std::array<char16_t, FMT_NAME_UNITS>> found;
  // Off the stack: the start-up runs this on the card task's small one.
  const std::unique_ptr<FF_DTA> dta(new (std::nothrow) FF_DTA{});
  if (!dta) return -1;
  for (int rc = ff_findfirst(path_of(pattern), 0x60, dta.get()); rc >= 0;
       rc = ff_findnext(dta.get())) {
    std::array<char16_t, FMT_NAME_UNITS> name{};
    const auto* w = reinterpret_cast<const char16_t*>(dta->name);
    size_t k = 0;
    for (; k < n - 6; ++k) name[k] = pattern[k];
    for (size_t j = 0; w[j] && k + 1 < FMT_NAME_UNITS; ++j) name[k++] = w[j];
    found.push_back(name);
  }
  for (const auto& name : found) {
    std::array<uint8_t, RECORD_BYTES> b{};
    Plan plan;
    uint32_t begun = 0;
    if (!file_io(name.data(), u"r", 0, b.data(), RECORD_BYTES) || !record_read(b, plan, begun)) {
      // Torn while it was written: the edit had not begun.
      printk("ISO_EDIT: record %s is torn, removed", Narrow(name.data()).s);
      if (ff_remove(path_of(name.data())) < 0) ++left;
      continue;
    }
    printk("ISO_EDIT: finishing the edit of %s", Narrow(plan.in).s);
    if (!finish_plan(plan, begun)) ++left;
  }
  return left ? -1 : static_cast<int32_t>(found.size());
}

void mw::format::isoedit::finish_folder_of(const char16_t* in) {
  char16_t folder[FMT_NAME_UNITS] = {};
  size_t slash = 0;
  for (size_t k = 0; k + 1 < FMT_NAME_UNITS && in[k]; ++k)
    if (in[k] == u'\\') slash = k;
  std::copy(in, in + slash, folder);
  if (slash) fmt_isoedit_finish(folder);
}

int32_t fmt_isoedit_finish_drive(char16_t letter) {
  const char16_t dcim[] = {letter, u':', u'\\', u'D', u'C', u'I', u'M', 0};
  std::vector<std::array<char16_t, FMT_NAME_UNITS>> folders(1);
  std::copy(std::begin(dcim), std::end(dcim), folders[0].begin());
  const std::unique_ptr<FF_DTA> dta(new (std::nothrow) FF_DTA{});
  if (!dta) return -1;
  const char16_t pattern[] = {letter, u':', u'\\', u'D', u'C', u'I', u'M', u'\\', u'*', 0};
  for (int rc = ff_findfirst(path_of(pattern), 0x12, dta.get()); rc >= 0;
       rc = ff_findnext(dta.get())) {
    const auto* w = reinterpret_cast<const char16_t*>(dta->name);
    if (!(dta->attr & 0x10) || w[0] == u'.') continue;
    std::array<char16_t, FMT_NAME_UNITS> f{};
    size_t k = 0;
    for (; dcim[k]; ++k) f[k] = dcim[k];
    f[k++] = u'\\';
    for (size_t j = 0; w[j] && k + 1 < FMT_NAME_UNITS; ++j) f[k++] = w[j];
    folders.push_back(f);
  }
  int32_t done = 0;
  bool left = false;
  for (const auto& f : folders) {
    const int32_t n = fmt_isoedit_finish(f.data());
    if (n < 0) left = true;
    else done += n;
  }
  return left ? -1 : done;
}

// ---- crop and partial delete ----

namespace mw::format::isoedit {

// The samples of a track that lie before the cut at `pos` (the key frame `key` for the video);
// false when its tables cannot be read.
bool samples_below(const Track& x, uint64_t pos, uint32_t key, uint32_t& n) {
  n = key - 1;
  return x.video || samples_before(x, pos, n);
}

// The key frames at or before both marks and their file positions; 0, or -3 when both marks
// fall on one key frame (and -1 when a mark has none, or B lies before A).
struct Marks {
  uint32_t ka = 0, kb = 0;
  uint64_t pa = 0, pb = 0;
};
int32_t find_marks(const Source& src, uint64_t mark_a, uint64_t mark_b, const char* who, Marks& m) {
  const Track& v = src.input.tracks[0];
  m.ka = key_at(v, mark_a);
  m.kb = key_at(v, mark_b);
  if (!m.ka || !m.kb || m.kb < m.ka) {
    printk("%s: get target pos fail", who);
    return -1;
  }
  if (m.ka == m.kb) {
    printk("%s: vno_a = vno_b = %d", who, static_cast<int>(m.ka) - 2);
    return FMT_EDIT_NOTHING;
  }
  uint32_t size = 0;
  if (!sample_at(v, m.ka - 1, size, m.pa) || !sample_at(v, m.kb - 1, size, m.pb)) return -1;
  const uint64_t f = src.input.mdat_pos + 8;
  return m.pa >= f && m.pa < m.pb && m.pb < src.mdat_end ? 0 : -1;
}

// The input read and both marks found: 0, -1 or -3 as for find_marks.
int32_t open_marked(const char16_t* in, uint64_t mark_a, uint64_t mark_b, const char* who,
                    Source& src, Marks& m) {
  if (!open_source(in, src)) {
    printk("%s: get target pos fail", who);
    return -1;
  }
  return find_marks(src, mark_a, mark_b, who, m);
}

// The edit-temporary name of a path: its extension "edt" and the first character of its file
// name the piece's letter ('U' kept for later, 'V' removed).
void piece_name(const char16_t* path, char16_t letter, char16_t* out) {
  size_t n = 0, name = 0, dot = SIZE_MAX;
  for (; n + 1 < FMT_NAME_UNITS && path[n]; ++n) {
    out[n] = path[n];
    if (path[n] == u'\\') name = n + 1, dot = SIZE_MAX;
    if (path[n] == u'.') dot = n;
  }
  out[n] = 0;
  if (name < n) out[name] = letter;
  if (dot != SIZE_MAX && dot + 3 < FMT_NAME_UNITS) {
    for (size_t k = 0; k < 3; ++k) out[dot + 1 + k] = u"edt"[k];
    out[dot + 4] = 0;
  }
}

// Removes a file left by an earlier edit under a piece's name; false when it stays.
bool clear_name(const char16_t* name, const char* who) {
  FF_STAT fs{};
  if (ff_fstat(path_of(name), &fs) < 0) return true;
  printk("%s exist!", Narrow(name).s);
  if (ff_remove(path_of(name)) >= 0) return true;
  printk("%s: cannot remove exist file %s", who, Narrow(name).s);
  return false;
}

int32_t close_joined(const Source& src, const Piece& head, const Piece& tail,
                     const Moov& moov, uint64_t mdat_size, uint64_t end_in_tail,
                     const char* close, const char* prep) {
  if (!on_file(src.s, src.c, head.name, close,
               [&] {
                 return put_front(src.s, src.c, src.input, src.tail ? nullptr : &moov, head.data,
                                  mdat_size);
               }) ||
      (src.tail && !on_file(src.s, src.c, tail.name, close,
                            [&] { return put_behind(src.s, src.c, end_in_tail, moov, src.cs); })))
    return -1;
  if (ff_combine(path_of(head.name), path_of(tail.name)) < 0) {
    printk("%s: pf_combine %s and %s fail(%d)", prep, Narrow(head.name).s, Narrow(tail.name).s,
           ff_errnum());
    return -2;
  }
  return 0;
}

}  // namespace mw::format::isoedit

int32_t iso_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* in, const char16_t* out) {
  printk("fin = %s", Narrow(in).s);
  printk("fout1 = %s", Narrow(out).s);
  printk("%s: mark_a = %llu, mark_b = %llu", "iso_crop", static_cast<unsigned long long>(mark_a),
         static_cast<unsigned long long>(mark_b));
  constexpr const char* who = "ISO_EDIT crop()";
  Source src;
  Marks m;
  if (const int32_t rc = open_marked(in, mark_a, mark_b, who, src, m); rc != 0) return rc;
  Input& input = src.input;
  const uint32_t cs = src.cs;
  // Every track keeps its samples between the two cuts.
  std::vector<OutTrack> kept;
  for (const Track& t : input.tracks) {
    uint32_t a = 0, b = 0;
    if (!samples_below(t, m.pa, m.ka, a) || !samples_below(t, m.pb, m.kb, b)) return -1;
    kept.push_back(joined({{&t, a, b, 0}}));
  }
  const auto ftyp = static_cast<uint32_t>(input.ftyp.size());
  Moov moov;
  if (!output_moov(input, kept, src.now, moov) || moov.size() + ftyp > UINT32_MAX / 2) return -1;
  moov.out = out;
  const auto head = static_cast<uint32_t>(ftyp + moov.size());
  char16_t part_name[FMT_NAME_UNITS], tail_name[FMT_NAME_UNITS];
  moov_part_name(in, part_name, u'C');
  piece_name(out, u'U', tail_name);
  Piece part{part_name, input.moov_pos, src.in_size}, rest{tail_name, m.pb, src.mdat_end},
      o{out, m.pa, m.pb};
  // The part after mark B is carved off first and removed only once the output is whole, so a
  // failure on the way can put every piece back.
  if (!clear_name(tail_name, "ISO_EDIT crop_prepare_fout()")) return -1;
  Plan plan;
  copy_name(in, plan.in);
  plan.cs = cs;
  if (src.tail) plan_piece(plan, part, src.in_size, 0, true);
  plan_piece(plan, rest, src.tail ? part.from : src.in_size, 0, true);
  plan_piece(plan, o, rest.from,
             front_clusters(static_cast<uint32_t>(o.from % cs), cs, head, src.tail, ftyp), false);
  // Closing the output with its moov behind writes a `free` box header at its payload's end.
  if (src.tail) plan_save(plan, in, m.pb, 8);
  if (!record_write(plan)) {
    printk("%s: cannot write the record of %s", who, Narrow(in).s);
    return -1;
  }
  auto undo = [&] {
    undo_all(in, {&o, &rest, &part}, cs, who);
    if (!o.carved && !rest.carved && !part.carved) remove_record(in);
    return -1;
  };
  const uint32_t k0 = src.tail ? 1 : 0;
  if ((src.tail && (!record_begin(plan, 0) || split_off(in, part, who) < 0)) ||
      !record_begin(plan, k0) || split_off(in, rest, "ISO_EDIT crop_prepare_fout()") < 0 ||
      !record_begin(plan, k0 + 1) || carve(in, o, cs, head, src.tail, ftyp) < 0) {
    printk("ISO_EDIT crop(): crop prepare fout fail");
    return undo();
  }
  if (src.tail) moved_to(input, part);
  for (OutTrack& t : kept) t.spans[0].shift = static_cast<int64_t>(o.data) - static_cast<int64_t>(m.pa);
  if (put_boxes(src.s, src.c, o, input, moov, src.tail, cs) < 0) {
    printk("ISO_EDIT crop(): divide close fail");
    return undo();
  }
  // The input now holds only its old header and the media before mark A: its removal completes
  // the crop, the record's finish removes the pieces left.
  if (ff_remove(path_of(in)) < 0 || !finish_plan(plan)) {
    printk("ISO_EDIT crop_prepare_fout(): cannot remove garbage file %s", Narrow(in).s);
    return -1;
  }
  return 0;
}

int32_t iso_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* in,
                           const char16_t* out) {
  printk("%s: mark_a = %llu, mark_b = %llu", "iso_partial_delete",
         static_cast<unsigned long long>(mark_a), static_cast<unsigned long long>(mark_b));
  printk("fin = %s", Narrow(in).s);
  printk("fout1 = %s", Narrow(out).s);
  constexpr const char* who = "ISO_EDIT partial_del()";
  Source src;
  Marks m;
  if (const int32_t rc = open_marked(in, mark_a, mark_b, who, src, m); rc != 0) return rc;
  Input& input = src.input;
  const uint32_t cs = src.cs;
  const uint64_t f = input.mdat_pos + 8;
  // Each track keeps its samples before the key frame at A and from the key frame at B on.
  std::vector<OutTrack> kept;
  for (const Track& t : input.tracks) {
    uint32_t a = 0, b = 0;
    if (!samples_below(t, m.pa, m.ka, a) || !samples_below(t, m.pb, m.kb, b)) return -1;
    kept.push_back(joined({{&t, 0, a, 0}, {&t, b, t.samples, 0}}));
  }
  const auto ftyp = static_cast<uint32_t>(input.ftyp.size());
  Moov moov;
  if (!output_moov(input, kept, src.now, moov) || moov.size() + ftyp > UINT32_MAX / 2) return -1;
  moov.out = out;
  const auto head = static_cast<uint32_t>(ftyp + moov.size());
  if (src.tail)
    printk("partial delete: p_movie_in->moov_pos = %llx",
           static_cast<unsigned long long>(input.moov_pos));
  char16_t part_name[FMT_NAME_UNITS], tail_name[FMT_NAME_UNITS], mid_name[FMT_NAME_UNITS];
  moov_part_name(in, part_name, u'A');
  piece_name(in, u'U', tail_name);
  piece_name(in, u'V', mid_name);
  Piece part{part_name, input.moov_pos, src.in_size}, rest{tail_name, m.pb, src.mdat_end},
      mid{mid_name, m.pa, m.pb}, o{out, f, m.pa};
  constexpr const char* prep = "ISO_EDIT partial_del_prepare_fout()";
  if (!clear_name(tail_name, prep) || !clear_name(mid_name, prep)) return -1;
  // The record: the pieces in the order they are carved; the edit is through once the kept tail
  // is joined to the whole output.
  Plan plan;
  copy_name(in, plan.in);
  copy_name(out, plan.out);
  copy_name(tail_name, plan.tail);
  plan.cs = cs;
  if (src.tail) plan_piece(plan, part, src.in_size, 0, true);
  plan_piece(plan, rest, src.tail ? part.from : src.in_size, 0, true);
  plan_piece(plan, mid, rest.from, 0, true);
  plan_piece(plan, o, mid.from,
             front_clusters(static_cast<uint32_t>(o.from % cs), cs, head, src.tail, ftyp), false);
  // Closing with the moov behind writes a `free` box header behind the kept tail.
  if (src.tail) plan_save(plan, in, src.mdat_end, 8);
  if (!record_write(plan)) {
    printk("%s: cannot write the record of %s", who, Narrow(in).s);
    return -1;
  }
  auto undo = [&] {
    undo_all(in, {&o, &mid, &rest, &part}, cs, who);
    if (!o.carved && !mid.carved && !rest.carved && !part.carved) remove_record(in);
    return -1;
  };
  const uint32_t k0 = src.tail ? 1 : 0;
  if ((src.tail && (!record_begin(plan, 0) || split_off(in, part, prep) < 0)) ||
      !record_begin(plan, k0) || split_off(in, rest, prep) < 0 ||
      !record_begin(plan, k0 + 1) || split_off(in, mid, prep) < 0 ||
      !record_begin(plan, k0 + 2) || carve(in, o, cs, head, src.tail, ftyp) < 0) {
    printk("ISO_EDIT partial_del(): partial_del_prepare_fout fail");
    return undo();
  }
  // The kept tail joins the head at the next cluster boundary; its first chunk lies where the
  // input's chunk at B lay in its cluster. The bytes between stay inside the `mdat` box.
  const uint64_t head_end = o.data + o.payload();
  const uint64_t tail_pos = (head_end + cs - 1) / cs * cs + m.pb % cs;
  const uint64_t end_in_rest = m.pb % cs + (src.mdat_end - m.pb);
  if (src.tail) moved_to(input, part);
  for (OutTrack& t : kept) {
    t.spans[0].shift = static_cast<int64_t>(o.data) - static_cast<int64_t>(f);
    t.spans[1].shift = static_cast<int64_t>(tail_pos) - static_cast<int64_t>(m.pb);
  }
  const uint64_t mdat_size = tail_pos + (src.mdat_end - m.pb) - (o.data - 8);
  if (const int32_t rc = close_joined(src, o, rest, moov, mdat_size, end_in_rest,
                                      "ISO_EDIT partial_del_close()", prep);
      rc < 0) {
    if (rc == -1) printk("ISO_EDIT partial_del(): partial_del_close fail");
    return undo();
  }
  rest.carved = false;
  // Joined, the edit went through: the input goes, the record's finish removes the pieces left.
  if (ff_remove(path_of(in)) < 0 || !finish_plan(plan)) {
    printk("ISO_EDIT partial_del(): cannot remove garbage file %s", Narrow(in).s);
    return -1;
  }
  return 0;
}

// ---- the process entry ----

namespace {

// One operation of the process entry, its stream implementation looked up.
int32_t operation(uint32_t op, const fmt_edit_instance_t* inst, const fmt_edit_request_t* req) {
  switch (op) {
    case FMT_EDIT_DIVIDE: {
      const char16_t* in = name_in_dram(req->name1);
      const char16_t* o1 = name_in_dram(req->name2);
      const char16_t* o2 = name_in_dram(req->name3);
      if (!in || !o1 || !o2) return -1;
      finish_folder_of(in);
      return iso_divide(inst->mark_a, in, o1, o2);
    }
    case FMT_EDIT_CROP:
    case FMT_EDIT_PARTIAL_DELETE: {
      const char16_t* in = name_in_dram(req->name1);
      const char16_t* out = name_in_dram(req->name2);
      if (!in || !out) return -1;
      finish_folder_of(in);
      return op == FMT_EDIT_CROP ? iso_crop(inst->mark_a, inst->mark_b, in, out)
                                 : iso_partial_delete(inst->mark_a, inst->mark_b, in, out);
    }
    case FMT_EDIT_MERGE: {
      const char16_t* in1 = name_in_dram(req->name1);
      const char16_t* in2 = name_in_dram(req->name2);
      const char16_t* out = name_in_dram(req->name3);
      if (!in1 || !in2 || !out) return -1;
      finish_folder_of(in1);
      return iso_merge(in1, in2, out);
    }
    case FMT_EDIT_RECOVER:
    case FMT_EDIT_RECOVER2: return iso_recover(inst);
    default: printk("fmt_isoedit_process: operation %u is not available", op); return -1;
  }
}

}  // namespace

int32_t fmt_isoedit_process(fmt_handle_t*, uint32_t op, uint32_t request, uint32_t) {
  if (op < FMT_EDIT_DIVIDE || op > FMT_EDIT_RECOVER2) {
    printk("fmt_isoedit_process: unknown function");
    return 0;
  }
  return run_operation(op, request, st.stream, st.index_id,
                       [&](const fmt_edit_instance_t* inst, const fmt_edit_request_t* req) {
                         return operation(op, inst, req);
                       });
}

const fmt_ops_t fmt_isoedit = {zero,       zero,
                               zero,       set,
                               get,        fmt_isoedit_func,
                               zero,       open_close,
                               open_close, fmt_isoedit_process};
