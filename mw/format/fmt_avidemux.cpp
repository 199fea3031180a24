// The AVI movie demuxer: the module with its cached file records, open and close, the flat walk of
// the RIFF chunks into the movie context (stream headers, INFO texts, the thumbnail chunk, the
// vendor record with its key-picture and presentation-time tables, the first picture's parameter
// sets), and the index windows over the OpenDML standard indexes. Feeding goes through the movie
// demuxers' shared feeding, with the chunks read into the ring as they stand (they already hold
// start codes and, at key pictures, their parameter sets).
//
// Everything read from the file is distrusted: every count and divisor is checked before use,
// every chunk must lie inside its parent and the file, and every index entry inside `movi`.
#include "mw/avidemux.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "demux_priv.h"
#include "dsp/cavld_path.h"
#include "dsp/h264.h"
#include "fmt_priv.h"
#include "kernel.h"
#include "mux_priv.h"
#include "mw/fmt_io.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "sysmem.h"
#include "system.h"

using mw::format::MOD_FORMAT;
using namespace mw::demux;

namespace {

constexpr uint32_t fcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}
constexpr uint32_t FCC_THM = 0xA974686D;  // "©thm"
// The bytes of the first picture looked at for its parameter sets.
constexpr uint32_t FIRST_BYTES = 136;
// Standard index entries read at once.
constexpr uint32_t PIECE = 256;

// The cached file record: the shared record first, then what only an AVI file has.
struct avi_local_t {
  local_t d;
  uint8_t front;  // the vendor record lay in the JUNK chunk in front of movi
  uint32_t pos_aix, pos_ix00, pos_keys, pos_pts;
  uint32_t pos_mix[2];
  uint32_t vdts_off;
  uint32_t riff_size, avih_frames, info_size;
  uint8_t title_present, soft_present;
  uint32_t vbuf;
  char title[14], soft[4];
  uint32_t movi_pos, movi_end;
};

struct Module {
  uint32_t inited;
  uint32_t limit;
  uint32_t next;
  avi_local_t* locals;
  ID mtx;
} st;
FW_BSS(st);

avi_local_t* A(local_t* l) { return reinterpret_cast<avi_local_t*>(l); }
avi_local_t* L(const fmt_handle_t* h) { return static_cast<avi_local_t*>(h->instance); }

const demux_ops_t* avi_ops();

// ---- the parse ----

struct H264Records {
  h264_sps_t sps;
  h264_pps_t pps;
};
H264Records h264_rec;
FW_BSS(h264_rec);

struct Walk {
  fmt_media_context_t* c;
  avi_local_t* a;
  Src s;
  uint64_t flen;
  bool avih = false, vids = false, vendor = false, sets = false;
  bool stop = false;  // the walk ended (at movi or an incomplete clip)
  bool bad = false;   // the file is refused

  uint32_t le() { return bswap32(s.u32()); }
  uint16_t le16() {
    const uint16_t v = s.u16();
    return static_cast<uint16_t>(v >> 8 | v << 8);
  }
  bool at(uint64_t pos) { return s.seek(static_cast<int64_t>(pos)); }
  // Ends the walk as invalid with a message.
  void refuse(const char* msg, uint32_t v = 0) {
    printk_lvl(MOD_FORMAT, 1, 0, msg, v);
    bad = true;
  }
  void read_failed(const char* step) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s() failed", step);
    c->head.io_error = 1;
    bad = true;
  }
};

// A chunk header at pos inside [.., end): its FourCC and size; false when it does not fit.
bool head(Walk& w, uint64_t pos, uint64_t end, uint32_t* id, uint32_t* size) {
  if (pos + 8 > end || !w.at(pos)) return false;
  *id = w.s.u32();
  *size = w.le();
  return w.s.ok && pos + 8 + *size <= end;
}

// An `indx` super index: its first entry's offset, the position of the standard index.
bool super_index(Walk& w, uint64_t pos, uint32_t size, uint32_t* out) {
  if (size < 32 || !w.at(pos + 8)) return false;
  w.s.skip(4);  // longs per entry, subtype, type
  const uint32_t entries = w.le();
  w.s.skip(16);  // chunk id, reserved
  const uint32_t lo = w.le(), hi = w.le();
  if (!w.s.ok || entries == 0 || hi != 0 || lo == 0) return false;
  *out = lo;
  return true;
}

// Walks a stream list's chunks behind its `strh` for `indx` (and `strf` for video).
bool strl_rest(Walk& w, uint64_t from, uint64_t end, uint32_t* indx, bool video) {
  for (uint64_t p = from; p + 8 <= end;) {
    uint32_t id = 0, size = 0;
    if (!head(w, p, end, &id, &size)) return false;
    if (id == fcc("indx")) {
      if (!super_index(w, p, size, indx)) return false;
    } else if (id == fcc("strf") && video) {
      if (size < 20 || !w.at(p + 12)) return false;
      fmt_movie_info_t& m = M(w.c);
      m.display_width = static_cast<uint16_t>(w.le());
      m.display_height = static_cast<uint16_t>(w.le());
      w.s.skip(4);
      m.video_type = w.s.u32();
      if (!w.s.ok) return false;
    }
    p += 8 + uint64_t{size};
  }
  return true;
}

// A stream list [from, end) (from: its `strl` type).
void parse_strl(Walk& w, uint64_t from, uint64_t end) {
  fmt_movie_info_t& m = M(w.c);
  avi_local_t* a = w.a;
  uint32_t id = 0, size = 0;
  if (!head(w, from + 4, end, &id, &size) || id != fcc("strh") || size < 56) {
    w.refuse("fmt_avidemux_parse_strl_v() p_source->seek fail %d", static_cast<uint32_t>(-1));
    return;
  }
  const uint32_t type = w.s.u32();
  const uint64_t rest = from + 4 + 8 + size;
  if (type == fcc("vids")) {
    w.s.skip(16);
    const uint32_t scale = w.le(), rate = w.le();
    w.le();  // start
    const uint32_t length = w.le();
    a->vbuf = w.le();
    w.s.skip(12);  // quality, sample size, left and top
    const uint32_t rect = w.le();
    if (!w.s.ok) return w.read_failed("fmt_avidemux_parse_strl_v");
    if (scale == 0 || rate == 0 || length == 0) {
      w.refuse("fmt_avidemux_parse_strl_v(): rate %d or length invalid", rate);
      return;
    }
    m.video_frames = length;
    m.size_limit =
        static_cast<uint32_t>(std::min(double(length) * scale * 1000.0 / rate, double(UINT32_MAX)));
    m.width = rect & 0xFFFF;
    m.height = rect >> 16;
    if (!strl_rest(w, rest, end, &a->pos_ix00, true)) {
      w.refuse("fmt_avidemux_parse_strl_v() p_source->seek fail %d", static_cast<uint32_t>(-1));
      return;
    }
    w.vids = true;
  } else if (type == fcc("auds")) {
    // The device does not play AVI sound: the rate fields are read and the file refused.
    w.s.skip(16);
    m.audio_samples_per_frame = static_cast<uint16_t>(w.le());
    m.sample_rate = w.le();
    w.le();
    m.audio_frames = w.le();
    w.le();
    w.read_failed("fmt_avidemux_parse_strl_a");
  } else if (type == fcc("dats")) {
    const uint32_t t = a->d.nmisc;
    if (t >= 2) {
      w.refuse("fmt_avidemux_parse_strl_m(): too many streams %d", t + 1);
      return;
    }
    misc_t& mt = a->d.misc[t];
    mt.fourcc = w.s.u32();
    w.s.skip(12);
    mt.delta = w.le();
    w.s.skip(8);
    mt.count = w.le();
    if (!w.s.ok) return w.read_failed("fmt_avidemux_parse_strl_m");
    if (mt.delta == 0 || mt.count == 0 || !strl_rest(w, rest, end, &a->pos_mix[t], false) ||
        a->pos_mix[t] == 0) {
      w.refuse("fmt_avidemux_parse_strl_m() p_source->seek fail %d", static_cast<uint32_t>(-1));
      return;
    }
    ++a->d.nmisc;
  }
}

// The INFO list's texts [from, end) (from: behind its type).
void parse_info(Walk& w, uint64_t from, uint64_t end) {
  fmt_movie_info_t& m = M(w.c);
  avi_local_t* a = w.a;
  for (uint64_t p = from; p + 8 <= end;) {
    uint32_t id = 0, size = 0;
    if (!head(w, p, end, &id, &size)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_parse() boxsz<(size+8)");
      w.c->head.io_error = 1;
      w.bad = true;
      return;
    }
    auto text = [&](char* dst, uint32_t cap) {
      const uint32_t n = std::min(size, cap);
      w.s.bytes(dst, n);
      return n;
    };
    if (id == fcc("ICRD")) {
      std::memset(m.date, 0, sizeof m.date);
      m.date_len = text(m.date, sizeof m.date - 1);
    } else if (id == fcc("ICRT")) {
      std::memset(m.time, 0, sizeof m.time);
      m.time_len = text(m.time, sizeof m.time - 1);
    } else if (id == fcc("INAM")) {
      text(a->title, sizeof a->title);
      a->title_present = 1;
    } else if (id == fcc("ISFT")) {
      text(a->soft, sizeof a->soft);
      a->soft_present = 1;
    } else if (id == fcc("ICMT")) {
      m.comment_pos = static_cast<uint32_t>(p + 8);
      m.comment_len = size;
    }
    if (!w.s.ok) return w.read_failed("fmt_avidemux_parse");
    p += 8 + uint64_t{size};
  }
}

// The vendor record at pos (behind "QOVA") inside [.., end).
void parse_priv(Walk& w, uint64_t pos, uint64_t end, bool front) {
  fmt_movie_info_t& m = M(w.c);
  avi_local_t* a = w.a;
  if (!w.vids || pos + 44 > end || !w.at(pos)) {
    w.refuse("fmt_avidemux_parse_priv() p_source->seek fail %d", static_cast<uint32_t>(-1));
    return;
  }
  Src& s = w.s;
  m.aspect_x = s.u16();
  m.aspect_y = s.u16();
  m.field_mode = s.u8();
  m.m = s.u8();
  m.n = s.u8();
  m.hierarchy = s.u8();
  m.idr_interval = s.u32();
  m.frame_tick = s.u32();
  m.time_scale = s.u32();
  m.enc_rate[0] = s.u32();
  m.enc_rate[1] = s.u32();
  m.vendor = static_cast<uint8_t>(s.u32());
  printk_lvl(MOD_FORMAT, 5, 0, "Color space: %d", m.vendor);
  const uint32_t kfrm = s.u32(), kcfno = s.u32();
  if (!s.ok) return w.read_failed("fmt_avidemux_parse_priv");
  const uint32_t frames = m.video_frames;
  // Every divisor and count the feeding relies on.
  if (kfrm != fcc("kfrm") || m.m == 0 || m.n == 0 || m.m > m.n || m.idr_interval == 0 ||
      m.frame_tick == 0 || m.time_scale == 0 || kcfno == 0 || kcfno > frames ||
      uint64_t{m.n} * m.idr_interval > WIN / 2) {
    w.refuse("fmt_avidemux_parse_priv(): invalid GOP or counts, kcfno %d", kcfno);
    return;
  }
  const uint64_t keys = pos + 40, pts = keys + 4ull * kcfno + 4;
  if (pts + 4ull * frames > end) {
    w.refuse("fmt_avidemux_parse_priv(): tables past the record, kcfno %d", kcfno);
    return;
  }
  a->d.idr_count = kcfno;
  a->pos_keys = static_cast<uint32_t>(keys);
  const uint32_t k0 = s.u32(), k1 = kcfno > 1 ? s.u32() : 0;
  w.at(keys + 4ull * (kcfno - 1));
  a->d.last_idr = s.u32();
  const uint32_t tag = s.u32(), first_off = s.u32();
  if (!s.ok) return w.read_failed("fmt_avidemux_parse_priv");
  if (tag != fcc("pts ") || k0 != 1 || (kcfno > 1 && k1 <= k0) || a->d.last_idr > frames ||
      a->d.last_idr < k0) {
    w.refuse("fmt_avidemux_parse_priv(): bad key table, first %d", k0);
    return;
  }
  a->pos_pts = static_cast<uint32_t>(pts);
  a->front = front ? 1 : 0;
  m.pts_clock = 90000;
  m.fixed_offset = kcfno == 1 ? (frames % m.m != 0) : ((k1 - k0) % m.m != 0);
  a->d.not_multiple = static_cast<uint8_t>(m.fixed_offset);
  const int64_t d = m.fixed_offset ? 0 : int64_t{m.m - 1} * m.frame_tick;
  const int64_t diff = int64_t{static_cast<int32_t>(first_off)} - d;
  a->vdts_off = std::llabs(diff) * 2 < int64_t{m.frame_tick} ? 0 : static_cast<uint32_t>(diff);
  if (frames - a->d.last_idr >= uint64_t{m.n} * m.idr_interval) {
    printk_lvl(MOD_FORMAT, 1, 0, "The last GOP's frame number exceeds N * idr_interval, invalid");
    w.bad = true;
    return;
  }
  w.vendor = true;
}

// The JUNK chunk [from, end): thumbnail chunks, then the vendor record.
void parse_junk(Walk& w, uint64_t from, uint64_t end) {
  fmt_movie_info_t& m = M(w.c);
  uint64_t p = from;
  uint32_t id = 0, size = 0;
  while (head(w, p, end, &id, &size) && id == FCC_THM) {
    m.thumb_size = size + 8;
    const uint32_t present = size >= 4 ? w.s.u32() : 0;
    m.thumb_data_pos = static_cast<uint32_t>(p + 12);
    m.thumb_data_size = present <= size - 4 ? present : 0;
    if (present && size >= 4 + 163 + 4) {
      w.s.skip(163);
      const uint32_t dims = w.s.u32();
      w.a->d.thumb_w = dims >> 16;
      w.a->d.thumb_h = dims & 0xFFFF;
    }
    if (!w.s.ok) return w.read_failed("fmt_avidemux_parse");
    p += 8 + uint64_t{size};
  }
  if (p + 4 <= end && w.at(p) && w.s.u32() == fcc("QOVA")) parse_priv(w, p + 4, end, true);
}

// The first picture's parameter sets: each unit must fit its buffer and end inside the bytes
// looked at; they go through the H.264 parser for the entropy coding mode.
bool parse_sps_pps(Walk& w, uint32_t pos, uint32_t size) {
  std::array<uint8_t, FIRST_BYTES> b{};
  const uint32_t n = std::min(size, FIRST_BYTES);
  if (!w.at(pos) || !w.s.bytes(b.data(), n)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_parse_sps_pps() p_source->read fail %d", -1);
    w.c->head.io_error = 1;
    return false;
  }
  std::array<uint8_t, 64> sps{}, pps{};
  uint32_t sps_len = 0, pps_len = 0;
  for (uint32_t at = 0; at + 4 <= n;) {
    h264_nal_info_t nal{};
    const int next = h264_find_nal(b.data() + at, n - at, &nal);
    if (next <= 0) break;
    const bool ends_inside = static_cast<uint32_t>(next) < n - at - 1;
    const uint8_t* unit = b.data() + at + nal.start_code_len;
    if (nal.nal_unit_type == 7 || nal.nal_unit_type == 8) {
      auto& dst = nal.nal_unit_type == 7 ? sps : pps;
      uint32_t& len = nal.nal_unit_type == 7 ? sps_len : pps_len;
      if (!ends_inside || nal.size == 0 || nal.size > dst.size()) {
        printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_parse_sps_pps(): parameter set of %d bytes",
                   nal.size);
        return false;
      }
      std::memcpy(dst.data(), unit, nal.size);
      len = nal.size;
    }
    if (sps_len && pps_len) break;
    at += static_cast<uint32_t>(next);
  }
  if (!sps_len || !pps_len) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_parse_sps_pps(): no parameter sets in %d bytes", n);
    return false;
  }
  std::array<uint8_t, 8 + 128> ps{};
  uint32_t k = 0;
  ps[k + 3] = 1;
  k += 4;
  std::memcpy(ps.data() + k, sps.data(), sps_len);
  k += sps_len;
  ps[k + 3] = 1;
  k += 4;
  std::memcpy(ps.data() + k, pps.data(), pps_len);
  k += pps_len;
  H264Records& h = h264_rec;
  h = H264Records{};
  h264_parse_nal_units(ps.data(), k, &h.sps, &h.pps, nullptr, nullptr);
  M(w.c).sw_decode = h.pps.entropy_coding_mode_flag;
  return true;
}

// A standard index at pos: its chunk must lie inside movi and hold `count` entries.
bool std_index_ok(Walk& w, uint32_t pos, uint32_t count) {
  const avi_local_t* a = w.a;
  uint32_t id = 0, size = 0;
  if (pos < a->movi_pos + 4 || !head(w, pos, a->movi_end, &id, &size)) return false;
  if ((id >> 8) != (fcc("ix00") >> 8) || size < 24 || (size - 24) / 8 < count) return false;
  w.s.skip(4);
  return w.le() >= count && w.s.ok;
}

// The movi list: the standard indexes in front, then the first video chunk.
void parse_movi(Walk& w, uint64_t from, uint64_t end) {
  fmt_movie_info_t& m = M(w.c);
  avi_local_t* a = w.a;
  a->movi_pos = static_cast<uint32_t>(from - 4);
  a->movi_end = static_cast<uint32_t>(end);
  w.stop = true;
  for (uint64_t p = from; p + 8 <= end;) {
    uint32_t id = 0, size = 0;
    if (!head(w, p, end, &id, &size)) break;
    if ((id >> 8) == (fcc("ix00") >> 8)) {
      m.std_index_size += size + 8;
    } else if ((id == fcc("00dc") || id == fcc("00db")) && size) {
      a->d.first_voff = static_cast<uint32_t>(p + 8);
      a->d.first_vsize = size;
      w.sets = parse_sps_pps(w, a->d.first_voff, size);
      break;
    } else if (id != fcc("00dc") && id != fcc("00db")) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_parse() met unknown tag 0x%x", id);
      w.c->head.io_error = 1;
      w.c->head.file_parsed = 0;
      w.bad = true;
      return;
    }
    p += 8 + uint64_t{size};
  }
  // Every standard index the windows read must lie inside movi.
  if (w.vids && !std_index_ok(w, a->pos_ix00, m.video_frames)) {
    w.refuse("AVIDEMUX: video index at %x invalid", a->pos_ix00);
    return;
  }
  for (uint32_t t = 0; t < a->d.nmisc; ++t)
    if (!std_index_ok(w, a->pos_mix[t], a->d.misc[t].count)) {
      w.refuse("AVIDEMUX: misc index at %x invalid", a->pos_mix[t]);
      return;
    }
}

// The flat walk: lists are entered (their contents read by the same loop), other chunks skipped.
bool walk(Walk& w) {
  // The declared ends of the lists entered; a clip cut short ends inside them at the file's end.
  std::array<uint64_t, 4> ends{};
  uint32_t depth = 0;
  ends[0] = UINT64_MAX;
  uint64_t p = 0;
  while (!w.stop && !w.bad && w.s.ok) {
    while (depth > 0 && p + 8 > ends[depth]) --depth;
    const uint64_t end = ends[depth];
    if (p + 8 > std::min(end, w.flen)) break;
    uint32_t id = 0, size = 0;
    if (!w.at(p)) break;
    id = w.s.u32();
    size = w.le();
    if (!w.s.ok) return w.read_failed("fmt_avidemux_parse"), false;
    if (size == 0) break;
    const uint64_t cend = p + 8 + uint64_t{size};
    // A chunk may not run past its parent.
    if (cend > end) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_parse() boxsz<(size+8)");
      w.c->head.io_error = 1;
      return false;
    }
    if (id == fcc("RIFF") || id == fcc("LIST")) {
      const uint32_t type = w.s.u32();
      if (!w.s.ok) return w.read_failed("fmt_avidemux_parse"), false;
      const uint64_t lend = std::min(cend, w.flen);
      if (id == fcc("RIFF")) {
        w.a->riff_size = size + 8;
        if (depth + 1 < ends.size()) ends[++depth] = cend;
        p += 12;
      } else if (type == fcc("hdrl")) {
        if (depth + 1 < ends.size()) ends[++depth] = cend;
        p += 12;
      } else if (type == fcc("strl")) {
        parse_strl(w, p + 8, lend);
        p = lend;
      } else if (type == fcc("INFO")) {
        w.a->info_size = size + 8;
        parse_info(w, p + 12, lend);
        p = lend;
      } else if (type == fcc("movi")) {
        parse_movi(w, p + 12, lend);
      } else {
        p = lend;
      }
      continue;
    }
    if (id == fcc("avih")) {
      if (size < 56 || !w.at(p + 8 + 16)) return w.read_failed("fmt_avidemux_parse"), false;
      w.a->avih_frames = w.le();
      w.avih = w.s.ok;
    } else if (id == fcc("JUNK")) {
      parse_junk(w, p + 8, cend);
    } else if (id == fcc("00dc")) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_parse(): Incomplete clip");
      break;
    }
    p = cend;
  }
  return !w.bad && w.avih && w.vids && w.vendor && w.sets;
}

void set_no_audio(fmt_movie_info_t& m) {
  m.audio_type = 0;
  m.sample_rate = 1;
  m.audio_samples_per_frame = 1;
}

int32_t parse(fmt_handle_t* h) {
  fmt_media_context_t* c = h->ctx;
  fmt_movie_info_t& m = M(c);
  avi_local_t* a = L(h);
  const uint32_t slot = a->d.slot;
  std::array<char16_t, FMT_NAME_UNITS> name{};
  std::memcpy(name.data(), a->d.name, sizeof a->d.name);
  std::memset(static_cast<void*>(a), 0, sizeof *a);
  a->d.slot = slot;
  std::memcpy(a->d.name, name.data(), sizeof a->d.name);
  a->d.ops = avi_ops();
  m.extra_count = 0;
  m.thumb_size = m.thumb_data_size = m.thumb_data_pos = 0;
  m.comment_len = m.comment_pos = 0;
  m.std_index_size = 0;
  m.video_frames = 0;
  m.audio_frames = 0;
  Walk w{c, a, src(c), 0};
  const int64_t len = m.stream1->get_length(m.stream1_ctx);
  w.flen = len > 0 ? static_cast<uint64_t>(len) : 0;
  const bool ok = w.flen >= 12 && walk(w) && !c->head.io_error;
  m.video_tick = m.frame_tick;
  m.video_start = 0;
  m.audio_frame_duration = 0;
  if (!ok) {
    printk_lvl(MOD_FORMAT, 1, 0, "AVI demuxer: %s is not valid", Narrow(c->head.name).s);
    set_no_audio(m);
    m.extra_count = 0;
    c->head.file_parsed = 0;
    c->head.info_present = 1;
    c->head.io_error = 1;
    return -1;
  }
  set_no_audio(m);
  m.audio_frame_duration = double(m.audio_samples_per_frame) * m.time_scale / m.sample_rate;
  m.extra_count = static_cast<uint8_t>(a->d.nmisc);
  for (uint32_t t = 0; t < a->d.nmisc; ++t) {
    m.extra[t].type = a->d.misc[t].fourcc;
    m.extra[t].frames = 0;
    m.extra[t].period = a->d.misc[t].delta;
    m.extra[t].start = 0;
  }
  c->head.info_present = c->head.file_parsed = 1;
  a->d.valid = 1;
  c->head.file_size = w.flen;
  a->d.flen = static_cast<uint32_t>(w.flen);
  m.end_pos = static_cast<uint32_t>(w.flen);
  return 0;
}

// ---- the index windows ----

// The key table, read once per open: it must rise strictly inside the movie.
bool read_keys(fmt_media_context_t* c, avi_local_t* a, const Index& x) {
  if (a->d.idr_loaded) return true;
  if (!load_key_table(c, &a->d, x, a->pos_keys)) {
    printk_lvl(MOD_FORMAT, 1, 0, "AVIDEMUX: key table invalid");
    c->head.io_error = 1;
    return false;
  }
  return true;
}

// Entries [from, from + n) of a standard index into sizes and offsets (native order turned to
// big-endian words, as the window holds them), checked against movi and the file.
bool load_entries(fmt_media_context_t* c, const avi_local_t* a, uint32_t ix, uint32_t from,
                  uint32_t n, uint32_t* sz, uint32_t* off, const char* what, uint32_t t) {
  const uint64_t fsize = c->head.file_size;
  alignas(4) std::array<uint8_t, 8 * PIECE> raw{};
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n;) {
    const uint32_t k = std::min(PIECE, n - i);
    if (!load_words(c, ix + 32 + 8ull * (from + i), reinterpret_cast<uint32_t*>(raw.data()),
                    2 * k)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_load_v() p_idx->read fail %d", -1);
      return false;
    }
    for (uint32_t j = 0; j < k; ++j, ++i) {
      const uint64_t o = uint64_t{a->movi_pos} + get_le32(&raw[8 * j]);
      const uint32_t s = get_le32(&raw[8 * j + 4]) & 0x7FFFFFFF;
      if (o > fsize || (i && o <= prev)) {
        printk_lvl(MOD_FORMAT, 1, 0,
                   "AVIDEMUX detect %s[%u] offset error when load index. off(%d) %x > off(%d) %x "
                   "or > file size %x ",
                   what, t, i, static_cast<uint32_t>(o), i ? i - 1 : 0, prev,
                   static_cast<uint32_t>(fsize));
        return false;
      }
      // A chunk must start inside movi and its size fit the file and the window's size word; one
      // running past the end of the file is refused when it is reached.
      if (s == 0 || s > fsize || s > MAX_SAMPLE_SIZE || o >= a->movi_end) {
        printk_lvl(MOD_FORMAT, 1, 0,
                   "AVIDEMUX detect %s[%u] size error when load index. size(%d) %x > file size %x",
                   what, t, i, s, static_cast<uint32_t>(fsize));
        return false;
      }
      prev = static_cast<uint32_t>(o);
      sz[i] = be(s);
      off[i] = be(prev);
    }
  }
  return true;
}

bool load_misc_at(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t t, uint32_t off) {
  misc_t& mt = l->misc[t];
  mt.off = std::min(off, mt.count);
  mt.n = std::min(mt.count - mt.off, mt.window);
  if (!load_entries(c, A(l), A(l)->pos_mix[t], mt.off, mt.n, x.msz[t], x.moff[t], "misc", t)) {
    mt.n = 0;
    c->head.io_error = 1;
    return false;
  }
  return true;
}

// The forward window load around vno: from the key picture of its GOP.
bool fw_load_v(fmt_media_context_t* c, local_t* l, uint32_t vno) {
  fmt_movie_info_t& m = M(c);
  avi_local_t* a = A(l);
  const Index x = index_of(c, l);
  const uint32_t frames = m.video_frames;
  bool ok = read_keys(c, a, x);
  if (ok) {
    match_k_v(c, l, x, std::min(vno, frames - 1));
    const uint32_t s = S(c, l, x, l->idr_no);
    l->off_v = s >= 1 ? s - 1 : 0;
    l->nv = std::min<uint32_t>(WIN, frames - std::min(l->off_v, frames));
    ok = load_entries(c, a, a->pos_ix00, l->off_v, l->nv, x.vsz, x.voff, "video", 0);
    if (!ok) printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_load_v(): loading video size failed");
  }
  // The PTS offsets into the second half of the PTS area, then each frame's time in place.
  if (ok && !load_words(c, a->pos_pts + 4ull * l->off_v, x.pts + WIN, l->nv)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_avidemux_load_v(): loading cts failed");
    ok = false;
  }
  if (ok) {
    tag_window(c, l, x);
    const double vd = m.video_tick;
    const bool ntsc = vd == 1501.5;
    uint64_t dts = m.video_start + static_cast<uint64_t>(l->off_v * vd);
    for (uint32_t i = 0; i < l->nv; ++i) {
      const int64_t off = static_cast<int32_t>(be(x.pts[WIN + i]));
      put_vpts(x, i,
               static_cast<uint64_t>(static_cast<int64_t>(dts) + off -
                                     static_cast<int32_t>(a->vdts_off)));
      dts += ntsc ? ((i & 1) ? 1502 : 1501) : static_cast<uint64_t>(vd);
    }
  }
  for (uint32_t t = 0; ok && t < l->nmisc; ++t) {
    const uint64_t m0 = static_cast<uint64_t>(l->off_v * m.video_tick) / l->misc[t].delta;
    ok = load_misc_at(c, l, x, t, static_cast<uint32_t>(std::min<uint64_t>(m0, l->misc[t].count)));
  }
  if (ok && vno < frames && !in_v(l, vno)) {
    printk_lvl(MOD_FORMAT, 1, 0, "ASSERT! Miss v. off_v %d, vno %d", l->off_v, vno);
    ok = false;
  }
  if (!ok) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "AVIDEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
    l->nv = 0;
    for (uint32_t t = 0; t < l->nmisc; ++t) l->misc[t].n = 0;
    c->head.io_error = 1;
    return false;
  }
  match_k_v(c, l, x, vno);
  return true;
}

// Takes the index block and loads the first window.
bool init_mem(fmt_media_context_t* c, local_t* l, bool backward) {
  fmt_movie_info_t& m = M(c);
  if (m.index_block) return true;
  l->wa = 0;
  l->widr = ((l->idr_count >> 10) + 1) * 1024;
  uint64_t bytes = 0x20000 + uint64_t{l->widr} * 4;
  const uint64_t vd = static_cast<uint64_t>(m.video_tick);
  for (uint32_t t = 0; t < l->nmisc; ++t) {
    misc_t& mt = l->misc[t];
    const uint64_t e = (((WIN * vd) / mt.delta >> 10) + 1) * 1024;
    mt.window =
        static_cast<uint32_t>(std::min<uint64_t>(e, (uint64_t{mt.count} + 1023) / 1024 * 1024));
    bytes += uint64_t{mt.window} * 8;
  }
  if (!take_index_block(c, l, bytes)) return false;
  l->idr_loaded = 0;
  const uint32_t vno = m.video_block_frames;
  if (!(backward ? bw_load_v(c, l, vno) : fw_load_v(c, l, vno))) {
    printk_lvl(MOD_FORMAT, 1, 0, "AVIDEMUX init_mem(): cannot load v");
    c->head.io_error = 1;
    return false;
  }
  return true;
}

// ---- feeding ----

// A chunk's bytes as they stand into the video ring.
bool read_frame(fmt_media_context_t* c, local_t*, uint32_t, uint32_t size) {
  const iavobj_t* o = vobj(c);
  auto* base = dram_at<uint8_t>(o->bits_base);
  auto* limit = base + o->bits_len;
  const uint32_t wp0 = iavobj_get_bits_buf_wp(o->id);
  if (wp0 == IAVOBJ_NO_ADDR) return false;
  Src s = src(c);
  if (!fmt_read_stream(s.s, s.c, size, dram_at<uint8_t>(wp0), base, limit)) {
    c->head.io_error = 1;
    return false;
  }
  if (iavobj_update_bits_buf_wp(o->id, size) < 0) return false;
  if (M(c).sw_decode == 0) cavlcq_push(wp0, wp0 + size - 1, 1);
  return true;
}

const demux_ops_t* avi_ops() {
  static constexpr demux_ops_t ops{
      "AVIDEMUX", "avidemux", 27, fw_load_v, load_misc_at, nullptr, read_frame, nullptr, init_mem,
  };
  return &ops;
}

// The picture for a thumbnail: -1 the embedded one, 0 the first chunk, else the anchor at t.
int32_t thumb(fmt_media_context_t* c, local_t* l, uint64_t t) {
  fmt_movie_info_t& m = M(c);
  if (t == ~uint64_t{0})
    return m.thumb_data_size ? fmt_demux_feed_thumb(c, m.stream1, m.stream1_ctx, m.thumb_data_pos)
                             : -1;
  return thumb_at(c, l, t, 2, "fmt_avidemux_thumb()",
                  "AVIDEMUX thumb(): cannot read frame, mark as invalid.");
}

// ---- the module's operations ----

int32_t op_init() {
  if (st.inited) {
    printk("QOVA avidemux fmt was initialized");
    return -1;
  }
  ID mtx = 0;
  if (!mw::mux::create_mutex(&mtx, "QOVA avidemux fmt can't create mutex")) return -1;
  void *al = nullptr, *raw = nullptr;
  if (mw_mpl_get(mw_get_mpl_id(2), &al, &raw, sizeof(avi_local_t) * FMT_AVIDEMUX_LOCALS) != 0 ||
      !al) {
    printk("FMT: allocate avidemux fmt context failed");
    del_mtx(mtx);
    return -1;
  }
  st.mtx = mtx;
  st.locals = static_cast<avi_local_t*>(al);
  std::memset(static_cast<void*>(st.locals), 0, sizeof(avi_local_t) * FMT_AVIDEMUX_LOCALS);
  st.limit = FMT_AVIDEMUX_LOCALS;
  st.next = 0;
  st.inited = 1;
  return 0;
}
int32_t op_zero() { return 0; }

// Nothing to set or get: the module mutex is only taken and released.
int32_t op_set(uintptr_t instance, uintptr_t, uintptr_t) {
  if (instance && st.inited) {
    mw::format::MutexLock lock(st.mtx);
  }
  return -1;
}
int32_t op_get(uintptr_t instance, uintptr_t id, uintptr_t value) {
  return op_set(instance, id, value);
}

int32_t op_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      if (!ext) return -1;
      return AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(ext),
                            reinterpret_cast<uintptr_t>(u"AVI")) == 0
                 ? 1
                 : -1;
    }
    case FMT_FN_KIND: return FMT_KIND_DEMUXER;
    default: printk("AVIDEMUX fmt_avidemux_func() no such command 0x%x", cmd); return -1;
  }
}

int32_t op_open(fmt_handle_t* h) {
  if (!h || !h->ctx || !st.inited) return -1;
  fmt_media_context_t* c = h->ctx;
  avi_local_t* a = nullptr;
  {
    mw::format::MutexLock lock(st.mtx);
    for (uint32_t i = 0; i < st.limit; ++i)
      if (st.locals[i].d.name[0] && same_name(st.locals[i].d.name, c->head.name)) {
        a = &st.locals[i];
        break;
      }
    if (a) {
      if (mw_get_file_size(c->head.name) != a->d.flen) a->d.valid = 0;
    } else {
      const uint32_t slot = st.next;
      st.next = (st.next + 1) % st.limit;
      a = &st.locals[slot];
      std::memset(static_cast<void*>(a), 0, sizeof *a);
      size_t n = 0;
      while (n < FMT_NAME_UNITS && c->head.name[n]) ++n;
      std::memcpy(a->d.name, c->head.name, n * sizeof(char16_t));
      a->d.slot = slot;
    }
    a->d.ops = avi_ops();
  }
  h->instance = a;
  return open_source(c, &a->d);
}

int32_t op_close(fmt_handle_t* h) {
  if (!st.inited) return -1;
  mw::format::MutexLock lock(st.mtx);
  return close_file(h, avi_ops());
}

uint64_t time_of(uint32_t x, uint32_t y) { return uint64_t{x} << 32 | y; }

int32_t run_op(fmt_handle_t* h, uint32_t op, uint32_t x, uint32_t y) {
  fmt_media_context_t* c = h->ctx;
  local_t* l = &L(h)->d;
  switch (op) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
    case FMT_OP_RESUME_AUDIO: return 0;
    case FMT_OP_THUMB:
      if (!vobj(c)) return -1;
      return thumb(c, l, time_of(x, y));
    case FMT_OP_FORWARD:
      if (!vobj(c) || !init_mem(c, l, false)) return -1;
      return forward(c, l, x, Play{1, false, false});
    case FMT_OP_STEP_BACK:
    case FMT_OP_STEP_BACK2: return step_back(c, l, x);
    case FMT_OP_SEARCH_FW:
    case FMT_OP_SEARCH_BW: return search(c, l, time_of(x, y), op == FMT_OP_SEARCH_BW);
    default: break;
  }
  const uint32_t dir = op >> 16, s = op & 0xFFFF;
  const bool play = op > FMT_OP_SPLIT && s != 0 && (dir == 1 || dir == 2);
  if (!init_mem(c, l, play && dir == 2)) return -1;
  if (!play) return 0;
  if (!vobj(c)) return -1;
  return trick(c, l, op, x);
}

int32_t op_process(fmt_handle_t* h, uint32_t op, uint32_t x, uint32_t y) {
  return process(h, avi_ops(), parse, run_op, op, x, y);
}

}  // namespace

const fmt_ops_t fmt_avidemux = {op_init, op_zero, op_zero, op_set,   op_get,
                                op_func, op_zero, op_open, op_close, op_process};

uint32_t fmt_avidemux_window_len() { return WIN; }

int32_t fmt_avidemux_view(const fmt_handle_t* h, fmt_avidemux_view_t* out) {
  if (!h || !h->instance || !h->ctx || !out) return -1;
  const avi_local_t* a = L(h);
  *out = fmt_avidemux_view_t{};
  out->kcfno = a->d.idr_count;
  out->last_key = a->d.last_idr;
  out->vdts_off = a->vdts_off;
  out->front = a->front;
  out->off_v = a->d.off_v;
  out->nv = a->d.nv;
  out->key_no = a->d.idr_no;
  out->trick = a->d.trick;
  out->first_size = a->d.first_vsize;
  out->first_pos = a->d.first_voff;
  out->title_present = a->title_present;
  out->soft_present = a->soft_present;
  std::memcpy(out->title, a->title, sizeof out->title);
  std::memcpy(out->soft, a->soft, sizeof out->soft);
  return 0;
}

int32_t fmt_avidemux_window_pts(const fmt_handle_t* h, uint32_t vno, uint64_t* out) {
  if (!h || !h->instance || !h->ctx || !out || !h->ctx->movie.index_block) return -1;
  const local_t* l = &L(h)->d;
  if (!in_v(l, vno)) return -1;
  *out = vpts(index_of(h->ctx, l), l, vno);
  return 0;
}
