// The ISO movie demuxer: the module with its cached local contexts, open and close, the walk of
// the box tree into the movie context, the index windows over the sample tables, and feeding the
// decoders forward, by trick speed, backward, by time, for audio resume and for thumbnails.
//
// Everything read from the file is distrusted: every count and divisor is checked before use,
// every box must lie inside its parent and the file, and no cursor indexes outside its window.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "demux_priv.h"
#include "dsp/cavld_path.h"
#include "dsp/h264.h"
#include "fmt_priv.h"
#include "kernel.h"
#include "mw/fmt_io.h"
#include "mw/isodemux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "sysmem.h"
#include "system.h"

using mw::format::MOD_FORMAT;
using namespace mw::demux;

namespace {

// Seconds from 1904-01-01, where the times in ISO movie headers start, to 1970-01-01. walk()
// subtracts it from the modification time before civil() turns the result into a date.
constexpr uint32_t MAC_EPOCH = 2082844800u;
// Marks a movie field that has not been filled in. op_open() writes it, and walk() turns down a
// movie without a vendor box that still holds it in a field it checks, so 255 cannot serve as a
// real value there.
constexpr uint16_t UNKNOWN = 255;
// Ticks per second for movies without a vendor box; a vendor box brings its own time scale
// instead.
constexpr uint32_t DEMUX_CLOCK = 180000;
// Packs four characters with the first in the top byte, the order in which a big-endian read
// yields a box type, so "avc1" becomes 0x61766331 and compares directly. The array length of 5
// counts the terminator. The casts through uint8_t keep characters above 0x7F from being
// sign-extended.
constexpr uint32_t fcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}
// Written as a number because the sign is the single byte 0xA9 in the file, while a UTF-8 source
// literal would need two bytes for it and no longer fit fcc().
constexpr uint32_t FCC_CINF = 0xA9696E66;  // "©inf"
constexpr uint32_t FCC_CTHM = 0xA974686D;  // "©thm"
constexpr uint32_t FCC_MS11 = 0x6D730011;  // IMA ADPCM sample entry

// One GOP shape for movies that have no vendor box. parse_stbl_v() matches a row by sample delta,
// media time scale and picture size, where 0xFFFF in both width and height fits every size, and
// then copies the last four fields. Rows with valid at 0 are skipped, which covers the zeroed
// table from op_init().
struct preset_t {
  uint32_t valid;
  uint16_t width, height;
  uint32_t delta, media_ts;
  uint16_t m, n, hierarchy, idr_interval;
};
// 4 + 4 + 8 + 8 bytes without padding; a change that alters the layout stops the build here.
static_assert(sizeof(preset_t) == 24);

// The ISO file's own steps in the shared feeding.
const demux_ops_t* iso_ops();

// State shared by all open files. locals is one block of limit contexts that op_open() reuses by
// file name, and next is the slot it takes for a name it does not find. mtx guards that choice,
// the closing of a file and the change of user_box. The pointers are usable only once inited is
// set.
struct Module {
  uint32_t inited;
  uint32_t limit;
  uint32_t next;
  local_t* locals;
  uint32_t user_box;
  ID mtx;
  preset_t* presets;
  uint8_t wide1440;
  uint8_t thumb_mode;
} st;
FW_BSS(st);

// The instance pointer is set by op_open(), so this is meaningful only for an opened handle.
local_t* L(const fmt_handle_t* h) { return static_cast<local_t*>(h->instance); }

// ---- the parse ----

bool parse_failed(const char* step) {
  printk_lvl(MOD_FORMAT, 1, 0, "%s() failed", step);
  return false;
}

// Aspect ratio from aspect_ratio_idc and the picture size.
bool get_aspect_ratio(fmt_movie_info_t& m, uint32_t idc, uint32_t w, uint32_t h) {
  struct Row {
    uint8_t idc;
    uint16_t w, h;
    uint8_t wide;
  };
  // The identifier alone does not settle the result: 1 means 16:9 at 1280x720 but 4:3 at 640x480.
  // A newly supported picture size therefore needs its own row.
  static constexpr Row rows[] = {
      {1, 1280, 720, 1}, {1, 1920, 1080, 1},  {1, 640, 480, 0},    {2, 720, 576, 0},
      {2, 352, 288, 0},  {3, 720, 480, 0},    {3, 352, 240, 0},    {4, 720, 576, 1},
      {4, 528, 576, 0},  {5, 720, 480, 1},    {5, 528, 480, 0},    {6, 480, 576, 1},
      {6, 352, 576, 0},  {7, 480, 480, 1},    {7, 352, 480, 0},    {8, 352, 576, 1},
      {9, 352, 480, 1},  {10, 480, 576, 0},   {11, 480, 480, 0},   {12, 528, 576, 1},
      {13, 528, 480, 1}, {14, 1440, 1080, 1}, {15, 1280, 1080, 1}, {16, 960, 1080, 1},
  };
  // 255 is the standard's extended ratio, which is spelled out elsewhere in the stream; the ratio
  // already in m stands.
  if (idc == 255) return true;
  if (idc == 0 || idc > 16) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_get_aspect_ratio() no such aspect_ratio_idc %d",
               idc);
    return false;
  }
  for (const Row& r : rows)
    if (r.idc == idc && r.w == w && r.h == h) {
      m.aspect_x = r.wide ? 16 : 4;
      m.aspect_y = r.wide ? 9 : 3;
      return true;
    }
  printk_lvl(
      MOD_FORMAT, 1, 0,
      "fmt_isodemux_get_aspect_ratio() undefined width %d and height %d, aspect_ratio_idc %d", w, h,
      idc);
  return false;
}

// Start code, SPS, start code, PPS into buf; the bytes written.
uint32_t put_param_sets(const local_t* l, uint8_t* buf) {
  static constexpr uint8_t SC[4] = {0, 0, 0, 1};
  uint32_t n = 0;
  std::memcpy(buf + n, SC, 4);
  n += 4;
  std::memcpy(buf + n, l->sps.data(), l->sps_len);
  n += l->sps_len;
  std::memcpy(buf + n, SC, 4);
  n += 4;
  std::memcpy(buf + n, l->pps.data(), l->pps_len);
  return n + l->pps_len;
}

// Output of one parser run. The single instance below is shared by parse_stsd_v() and
// chk_gop_match(), which clear it before each run, so a result has to be used before the next
// parse.
struct H264Records {
  h264_sps_t sps;
  h264_pps_t pps;
  h264_slice_info_t slice;
};
H264Records h264_rec;
FW_BSS(h264_rec);

// The video sample entry: geometry by the density pattern, then avcC's first SPS and PPS.
bool parse_stsd_v(fmt_media_context_t* c, local_t* l, const uint8_t* b, uint32_t n) {
  fmt_movie_info_t& m = M(c);
  if (n < 16) return false;
  const uint32_t count = get_be32(b + 12);
  uint32_t at = 16;
  for (uint32_t e = 0; e < count && at + 8 <= n; ++e) {
    const uint32_t size = get_be32(b + at);
    // The loop condition keeps at + 8 within n, so n - at cannot wrap. An entry that was cut off
    // by the caller's 1024-byte buffer fails here.
    if (size < 8 || size > n - at) return false;
    const uint32_t end = at + size;
    if (get_be32(b + at + 4) != fcc("avc1")) {
      at = end;
      continue;
    }
    // The word before two densities of 72 or 96 dpi and a zero word holds width and height;
    // a scan that finds no such pattern stops at the end of the entry.
    uint32_t p = at + 8, found = 0;
    // In the plain avc1 layout the match falls 32 bytes into the entry: width and height, then the
    // two densities as 16.16 numbers (0x00480000 is 72), then the zero word. 0 can stand for "not
    // found" because p starts at 24 or later.
    for (; p + 16 <= end; p += 4) {
      const uint32_t v = get_be32(b + p + 8);
      if (get_be32(b + p + 4) == 0x00480000 && (v == 0x00480000 || v == 0x00600000) &&
          get_be32(b + p + 12) == 0) {
        found = p;
        break;
      }
    }
    if (!found) return false;
    m.width = get_be16(b + found);
    m.height = get_be16(b + found + 2);
    // Past the match lie 16 bytes of size, densities and zero word, then 38 bytes of frame count,
    // compressor name, depth and a filler. The entry's child boxes start after them.
    uint32_t q = found + 16 + 38;
    while (q + 8 <= end) {
      const uint32_t bs = get_be32(b + q);
      if (bs < 8 || bs > end - q) return false;
      if (get_be32(b + q + 4) == fcc("avcC")) {
        // Skips the box header and the six avcC bytes ahead of the first SPS length: version,
        // profile, compatibility, level, NAL length size and SPS count.
        uint32_t r = q + 8 + 6;
        if (r + 2 > q + bs) return false;
        l->sps_len = get_be16(b + r);
        r += 2;
        // The 3 extra bytes are the PPS count and the 16-bit PPS length, which are read right
        // after the SPS without a further check. The test against the array size comes before the
        // copy because the length is the file's.
        if (l->sps_len == 0 || l->sps_len > l->sps.size() || r + l->sps_len + 3 > q + bs)
          return false;
        std::memcpy(l->sps.data(), b + r, l->sps_len);
        // The additional 1 steps over the PPS count, since only the first PPS is taken.
        r += l->sps_len + 1;
        l->pps_len = get_be16(b + r);
        r += 2;
        if (l->pps_len == 0 || l->pps_len > l->pps.size() || r + l->pps_len > q + bs) return false;
        std::memcpy(l->pps.data(), b + r, l->pps_len);
        // The parameter sets through the H.264 parser.
        std::array<uint8_t, 140> ps{};
        const uint32_t len = put_param_sets(l, ps.data());
        H264Records& h = h264_rec;
        h = H264Records{};
        h264_parse_nal_units(ps.data(), len, &h.sps, &h.pps, nullptr, nullptr);
        // The flag is 1 for CABAC and 0 for CAVLC streams. read_frame() passes a frame to
        // cavlcq_push() only when it is 0.
        m.sw_decode = h.pps.entropy_coding_mode_flag;
        if (!l->vendor_found) {
          // A stream whose VUI carries no aspect ratio keeps the one of its track header.
          const bool has_ar =
              h.sps.vui_parameters_present_flag && h.sps.aspect_ratio_info_present_flag;
          if (has_ar && !get_aspect_ratio(m, h.sps.aspect_ratio_idc, m.width, m.height)) {
            printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_stsd_v() getting aspect ratio failed");
            return false;
          }
          m.field_mode = h.sps.frame_mbs_only_flag ? 1 : 2;
        }
        return true;
      }
      q += bs;
    }
    return false;
  }
  return false;
}

// GOP match of a movie without a vendor box: the first M frames must be one I and M - 1 B.
bool chk_gop_match(fmt_media_context_t* c, local_t* l, const uint32_t* sizes,
                   const uint32_t* offs) {
  const fmt_movie_info_t& m = M(c);
  Src s = src(c);
  const int64_t back = s.tell();
  std::array<uint8_t, 256> buf{};
  uint32_t p = 0, ib = 0, bb = 0;
  // 32 is the length of the sizes and offs arrays that parse_stbl_v() hands in.
  for (uint32_t f = 0; f < m.m && f < 32; ++f) {
    uint32_t n = put_param_sets(l, buf.data());
    if (!s.seek(offs[f])) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_chk_gop_match() p_source->seek fail %d", -1);
      return false;
    }
    uint32_t left = sizes[f];
    // Copies NAL units until the sample or the 256-byte buffer ends, replacing each length by a
    // start code. The condition leaves at least one byte for data after a start code. A unit that
    // does not fit is cut, which is enough since only the slice header is wanted.
    while (left >= 4 && n + 4 < buf.size()) {
      const uint32_t len = s.u32();
      if (!s.ok || len == 0 || len > left - 4) break;
      buf[n] = buf[n + 1] = buf[n + 2] = 0;
      buf[n + 3] = 1;
      n += 4;
      const uint32_t take = std::min<uint32_t>(len, static_cast<uint32_t>(buf.size()) - n);
      if (!s.bytes(buf.data() + n, take)) {
        printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_chk_gop_match() p_source->read fail %d", -1);
        return false;
      }
      n += take;
      left -= len + 4;
      // After a cut copy the stream stands in the middle of a unit, so the next word would not be
      // a length.
      if (take < len) break;
    }
    H264Records& h = h264_rec;
    h = H264Records{};
    // If the parser finds no slice and leaves this value, 255 % 5 = 0 counts the sample as P, and
    // the match fails.
    h.slice.slice_type = 0xFF;
    h264_parse_nal_units(buf.data(), n, &h.sps, &h.pps, &h.slice, nullptr);
    switch (h.slice.slice_type % 5) {
      case 0: ++p; break;
      case 1: ++bb; break;
      case 2: ++ib; break;
      default: printk_lvl(MOD_FORMAT, 1, 0, "Unkown slice type %d", h.slice.slice_type);
    }
  }
  s.seek(back);
  if (p == 0 && ib == 1 && bb + 1 == m.m) return true;
  printk_lvl(MOD_FORMAT, 1, 0, "Detect non match gop structure (M = %d). p: %d, i: %d, b: %d", m.m,
             p, ib, bb);
  return false;
}

// A full box header inside [.., end): size and type; false for a size below 8 or past the end.
struct BoxHead {
  uint32_t at, size, type;
};
// On success the stream stands at the first byte of the body. The first test guarantees that at
// lies below end, so end - b->at cannot wrap. On a bad size the fields are filled all the same,
// which lets callers print them.
bool child(Src& s, uint32_t end, BoxHead* b) {
  const int64_t at = s.tell();
  if (at < 0 || at + 8 > end) return false;
  b->at = static_cast<uint32_t>(at);
  b->size = s.u32();
  b->type = s.u32();
  return s.ok && b->size >= 8 && b->size <= end - b->at;
}

// The video sample table.
bool parse_stbl_v(fmt_media_context_t* c, local_t* l, uint32_t end) {
  fmt_movie_info_t& m = M(c);
  Src s = src(c);
  const uint32_t fsize =
      static_cast<uint32_t>(std::min<uint64_t>(mw_get_file_size(c->head.name), UINT32_MAX));
  printk_lvl(MOD_FORMAT, 5, 0, "isodemux file size %x", fsize);
  bool got_stsd = false, got_stsz = false, got_stco = false, got_stss = false, got_stts = false,
       got_ctts = false;
  std::array<uint32_t, 32> sizes{}, offs{};
  uint32_t delta = 0;
  while (true) {
    const int64_t at = s.tell();
    if (at < 0 || at + 8 > end) break;
    BoxHead b{};
    if (!child(s, end, &b) || b.size > fsize) {
      printk_lvl(MOD_FORMAT, 1, 0, "Detect size == 0 || size 0x%x > file size 0x%x", b.size, fsize);
      return false;
    }
    const uint32_t body = b.size - 8;
    if (b.type == fcc("stsd")) {
      std::array<uint8_t, 1024> buf{};
      // Read from the box header on, since parse_stsd_v() counts its offsets from there, and cut
      // to the buffer's size.
      const uint32_t n = std::min<uint32_t>(b.size, static_cast<uint32_t>(buf.size()));
      if (!s.seek(b.at) || !s.bytes(buf.data(), n))
        return parse_failed("fmt_isodemux_parse_stsd_v");
      got_stsd = parse_stsd_v(c, l, buf.data(), n);
      if (!got_stsd) return false;
    } else if (b.type == fcc("stsz") && body >= 12) {
      // The start of the box is kept, not that of the entries. For stsz the entries begin at +20,
      // after header, flags, fixed size and count; for stco, stss, ctts and stsc they begin at
      // +16.
      l->pos_vstsz = b.at;
      s.u32();
      const uint32_t fixed = s.u32();
      l->stsz_v = s.u32();
      // A nonzero fixed size means that no per-sample table follows, which the window loads need.
      // The division keeps a huge count from overflowing a byte calculation.
      if (fixed != 0 || l->stsz_v == 0 || l->stsz_v > (body - 12) / 4 || l->stsz_v > MAX_SAMPLES)
        return false;
      for (uint32_t i = 0;
           i < std::min<uint32_t>(l->stsz_v, m.m < sizes.size() ? m.m : sizes.size()); ++i)
        sizes[i] = s.u32();
      if (m.m == 0 || m.m == UNKNOWN) sizes[0] = s.u32();
      l->first_vsize = sizes[0];
      if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_v");
      if (l->first_vsize >= fsize || l->first_vsize == 0) {
        printk_lvl(MOD_FORMAT, 1, 0,
                   "ISODEMUX: Detect stsz_v err when parsing. idr_size %x > file_size %x",
                   l->first_vsize, fsize);
        return false;
      }
      m.video_frames = l->stsz_v;
      got_stsz = true;
    } else if ((b.type == fcc("stco")) && body >= 8) {
      l->pos_vstco = b.at;
      s.u32();
      l->stco_v = s.u32();
      if (l->stco_v == 0 || l->stco_v > (body - 8) / 4) return false;
      for (uint32_t i = 0; i < std::min<uint32_t>(l->stco_v, static_cast<uint32_t>(offs.size()));
           ++i)
        offs[i] = s.u32();
      l->first_voff = offs[0];
      // Jumps to the last entry: with 100 entries it lies at 16 + 4 * 99 = 412 bytes from the box
      // start. Only this one is compared with the file size here; the others go through
      // check_entries() when their window is loaded.
      s.seek(b.at + 16 + 4ull * (l->stco_v - 1));
      const uint32_t last = s.u32();
      if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_v");
      if (last >= fsize) {
        printk_lvl(MOD_FORMAT, 1, 0,
                   "ISODEMUX: Detect stco_v err when parsing. last_pos %x > file_size %x", last,
                   fsize);
        return false;
      }
      got_stco = true;
    } else if (b.type == fcc("stss") && body >= 8) {
      l->pos_vstss = b.at;
      s.u32();
      l->idr_count = s.u32();
      if (l->idr_count == 0 || l->idr_count > (body - 8) / 4) return false;
      const uint32_t first = s.u32();
      l->last_idr = 1;
      if (l->idr_count > 1) {
        s.seek(b.at + 16 + 4ull * (l->idr_count - 1));
        l->last_idr = s.u32();
      }
      if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_v");
      // stss numbers its samples from 1, so a 0 is never a valid entry.
      if (first == 0 || l->last_idr == 0) return false;
      got_stss = true;
    } else if (b.type == fcc("ctts") && body >= 16) {
      l->pos_vctts = b.at;
      s.u32();
      l->ctts_v = s.u32();
      if (l->ctts_v == 0 || l->ctts_v > (body - 8) / 8) return false;
      s.u32();
      // Holds the first sample's composition offset in media ticks for now. After the box loop it
      // is converted to the demuxer's clock and turned into the base that type_window() subtracts.
      l->comp_base = static_cast<int32_t>(s.u32());
      if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_v");
      got_ctts = true;
    } else if (b.type == fcc("stts") && body >= 16) {
      s.u32();
      const uint32_t n = s.u32();
      s.u32();
      // The first run's delta stands for the whole track, so the movie is handled as having a
      // constant frame rate.
      delta = s.u32();
      if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_v");
      if (n == 0 || delta == 0) return false;
      got_stts = true;
      if (!l->vendor_found) {
        if (l->media_ts_v == 0) return false;
        // For a delta of 1001 at 30000 ticks per second this gives 1001 * 180000 / 30000 = 6006.
        // The product is formed in 64 bits because it can exceed 32.
        m.frame_tick = static_cast<uint32_t>(uint64_t{delta} * DEMUX_CLOCK / l->media_ts_v);
        m.time_scale = DEMUX_CLOCK;
        m.m = m.n = m.hierarchy = 0;
        m.idr_interval = 0;
        // The match uses the picture size, so stsd has to come before stts in the box. When no row
        // fits, M stays 0 and the movie is turned down below.
        for (uint32_t r = 0; r < 5 && st.presets; ++r) {
          const preset_t& p = st.presets[r];
          if (p.valid && p.delta == delta && p.media_ts == l->media_ts_v &&
              ((p.width == m.width && p.height == m.height) ||
               (p.width == 0xFFFF && p.height == 0xFFFF))) {
            m.m = p.m;
            m.n = p.n;
            m.hierarchy = p.hierarchy;
            m.idr_interval = p.idr_interval;
            break;
          }
        }
      }
    } else if (b.type == fcc("stsc") && body >= 20) {
      l->pos_vstsc = b.at;
      s.u32();
      const uint32_t n = s.u32();
      if (n == 0 || n > (body - 8) / 12) return false;
      s.u32();
      l->spc = s.u32();
      // With a second run, its samples per chunk are taken, because the first chunk may be shorter
      // than the rest. The count check above ensures that the second run lies inside the box.
      if (n > 1) {
        s.u32();
        s.u32();
        l->spc = s.u32();
      }
      if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_v");
    } else if (b.type == fcc("sdtp")) {
      l->sdtp = 1;
    }
    if (!s.seek(b.at + b.size)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_stbl_v() p_source->seek fail %d", -1);
      return false;
    }
  }
  // M is a divisor further down, so it is settled before anything else is checked.
  if (m.m == 0 || m.m == UNKNOWN) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_stbl_v(): Detected M == 0, invalid.");
    return false;
  }
  if (!(got_stsd && got_stsz && got_stco && got_stss && got_stts && got_ctts) || m.n == 0 ||
      m.idr_interval == 0 || m.frame_tick == 0 || m.time_scale == 0) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "ISODEMUX: Detect stbl_v err when parsing. stsz_vcfno %x, stco_vcfno %x, ctts_vcfno "
               "%x, last_gop_chk %d",
               l->stsz_v, l->stco_v, l->ctts_v, 0);
    return false;
  }
  // The IDR distance: the second IDR less the first, or the sample count for one IDR.
  uint32_t dist = l->stsz_v;
  if (l->idr_count > 1) {
    s.seek(l->pos_vstss + 16);
    const uint32_t a = s.u32(), b2 = s.u32();
    // The numbers must rise; otherwise the unsigned difference would wrap to a huge distance.
    if (!s.ok || b2 <= a) return false;
    dist = b2 - a;
  }
  // With M = 3, a distance of 15 leaves no remainder, while 14 leaves 2 and sets the flag. The
  // flag changes the layout assumed for the first chunk and the composition base.
  l->not_multiple = dist % m.m != 0;
  // Every sample needs its offset and composition entry, every IDR a sample. In chunks of several
  // samples every chunk holds the samples per chunk, the first one M - 1 fewer when the IDR
  // distance is not a multiple of M; the composition entries are runs.
  l->vchunked = l->stco_v < l->stsz_v || l->spc > 1;
  // Composition offsets kept as runs (an edited movie's, written by the edit format) are read the
  // general way, as chunked tables are.
  l->msmp4 = l->msmp4 || l->vchunked || l->ctts_v < l->stsz_v;
  bool tables_ok = l->last_idr <= l->stsz_v && l->idr_count <= l->stsz_v;
  if (l->vchunked) {
    const uint32_t mm = m.m;
    // The first chunk holds spc - (M - 1) samples in the shifted layout, so spc must be at least M
    // for it to hold one.
    tables_ok = tables_ok && l->spc >= 1 && (!l->not_multiple || l->spc >= mm);
    if (tables_ok) {
      const uint64_t last = l->stsz_v - 1;
      // Index of the chunk with the last sample, plus one. For 30 samples, three to a chunk and M
      // = 3, the even layout needs 29 / 3 + 1 = 10 chunks and the shifted one (29 + 2) / 3 + 1 =
      // 11, as its first chunk holds a single sample.
      const uint64_t chunks = (l->not_multiple ? (last + mm - 1) / l->spc : last / l->spc) + 1;
      tables_ok = chunks <= l->stco_v;
    }
  } else {
    tables_ok = tables_ok && (l->msmp4 || l->ctts_v >= l->stsz_v);
  }
  if (!tables_ok) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "ISODEMUX: Detect stbl_v err when parsing. stsz_vcfno %x, stco_vcfno %x, ctts_vcfno "
               "%x, last_gop_chk %d",
               l->stsz_v, l->stco_v, l->ctts_v, 0);
    return false;
  }
  // The first sample plus what put_param_sets() writes: both sets and two 4-byte start codes.
  m.first_video_size = l->first_vsize + l->sps_len + l->pps_len + 8;
  // The composition base in the demuxer's clock.
  const int64_t first_ct =
      l->media_ts_v ? l->comp_base * m.time_scale / l->media_ts_v : l->comp_base;
  // When the IDR distance is a multiple of M, room is left for M - 1 pictures shown before the
  // first stored one. With M = 3, a tick of 6006 and a first offset of 12012, the base is 12012 -
  // 2 * 6006 = 0. In the other case the first sample's own offset is the base.
  l->comp_base = first_ct - (l->not_multiple ? 0 : int64_t{m.m - 1u} * m.frame_tick);
  const uint64_t period = uint64_t{m.n} * m.idr_interval;
  // The earlier check that last_idr does not exceed the sample count keeps this from wrapping.
  // With N = 15 and an interval of 4 the period is 60: for a last IDR at 241, 300 samples leave 59
  // and pass, 301 leave 60 and fail.
  if (l->stsz_v - l->last_idr >= period) {
    printk_lvl(MOD_FORMAT, 1, 0, "The last GOP's frame number exceeds N * idr_interval, invalid");
    return false;
  }
  // The remaining checks compare a preset with the real stream; with a vendor box the GOP shape
  // comes from the movie itself.
  if (l->vendor_found) return true;
  if (l->idr_count > 1 && dist != period) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "ISODEMUX: Detected real idr gap %d does not match user assigned idr gap %d", dist,
               static_cast<uint32_t>(period));
    return false;
  }
  // Where chunks hold several samples, offs has chunk offsets, so the offset of sample i is
  // rebuilt from the sample before it: 1000 with a size of 500 gives 1500. Entries left at 0
  // because stco was shorter are filled the same way.
  for (uint32_t i = 1; i < m.m && i < offs.size(); ++i)
    if (m.m < l->spc || offs[i] == 0) offs[i] = offs[i - 1] + sizes[i - 1];
  if (!chk_gop_match(c, l, sizes.data(), offs.data())) {
    printk_lvl(MOD_FORMAT, 1, 0, "real gop does not match assigned gop");
    return false;
  }
  return true;
}

// The audio sample table; false when the file is invalid, `good` when the track can be played.
bool parse_stbl_a(fmt_media_context_t* c, local_t* l, uint32_t end, bool* good) {
  fmt_movie_info_t& m = M(c);
  Src s = src(c);
  const uint32_t fsize = static_cast<uint32_t>(std::min<uint64_t>(
      M(c).stream1->get_length ? M(c).stream1->get_length(M(c).stream1_ctx) : UINT32_MAX,
      UINT32_MAX));
  bool got_stsd = false, got_stts = false, got_stsz = false, got_stco = false;
  uint32_t type = 0, ch = 0, bits = 0, rate = 0, spf = 0, bpf = 0, stts_delta = 0, spc = 0;
  *good = false;
  while (true) {
    const int64_t at = s.tell();
    if (at < 0 || at + 8 > end) break;
    BoxHead b{};
    if (!child(s, end, &b) || b.size > fsize) {
      printk_lvl(MOD_FORMAT, 1, 0, "Detect size == 0 || size 0x%x > filesize 0x%x", b.size, fsize);
      return false;
    }
    const uint32_t body = b.size - 8;
    if (b.type == fcc("stsd") && body >= 16) {
      s.u32();
      s.u32();
      const uint32_t esize = s.u32(), etype = s.u32();
      // 36 bytes are the smallest sound sample entry. Only the first entry is read.
      if (!s.ok || esize < 36 || esize > body - 8) return false;
      if (etype == fcc("mp4a") || etype == FCC_MS11 || etype == fcc("sowt") ||
          etype == fcc("twos") || etype == fcc("in24")) {
        // Passes the reserved bytes, the data reference and the version fields, which stand ahead
        // of the channel count.
        s.skip(16);
        ch = s.u16();
        bits = s.u16();
        s.u32();
        rate = s.u32() >> 16;
        // 255 stands for AAC, 17 for IMA ADPCM and 1 for PCM; the feeding code tests for 255 to
        // tell whether each frame has its own size.
        type = etype == fcc("mp4a") ? 255 : etype == FCC_MS11 ? 17 : 1;
        if (type == 17) {
          // This format needs 16 bytes beyond the plain entry, from which the samples per packet
          // and the bytes per packet are taken.
          if (esize < 52) return false;
          spf = s.u32() & 0xFFFF;
          bpf = s.u32();
        }
        got_stsd = s.ok;
      } else if (etype == fcc("lpcm")) {
        s.skip(8);
        const uint16_t ver = s.u16();
        if (ver == 2 && esize >= 72) {
          s.skip(6 + 16);
          uint32_t hi = s.u32();
          uint32_t lo = s.u32();
          const uint64_t w = uint64_t{hi} << 32 | lo;
          double d;
          std::memcpy(&d, &w, 8);
          // The rate is a 64-bit float in this entry version. The range test keeps the cast to an
          // integer defined and also catches NaN, which fails d > 0. A rate of 0 drops the track
          // below.
          rate = d > 0 && d < 1e7 ? static_cast<uint32_t>(d) : 0;
          ch = s.u32();
          s.u32();
          bits = s.u32();
          type = 1;
          got_stsd = s.ok;
        } else {
          printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_stsd_a(): unsupported audio type!");
        }
      }
    } else if (b.type == fcc("stts") && body >= 16) {
      s.u32();
      s.u32();
      s.u32();
      stts_delta = s.u32();
      got_stts = s.ok;
    } else if (b.type == fcc("stsz") && body >= 12) {
      l->pos_astsz = b.at;
      s.u32();
      s.u32();
      l->stsz_a = s.u32();
      // The limit applies to AAC alone, where each frame has an entry. The other formats take
      // their frame size from the sample entry or the chunk and do not read this table.
      if (l->stsz_a > (body - 12) / 4 && type == 255) return false;
      got_stsz = s.ok;
    } else if (b.type == fcc("stco") && body >= 8) {
      l->pos_astco = b.at;
      s.u32();
      l->stco_a = s.u32();
      if (l->stco_a > (body - 8) / 4) return false;
      got_stco = s.ok;
    } else if (b.type == fcc("stsc") && body >= 20) {
      l->pos_astsc = b.at;
      s.u32();
      l->stsc_a = s.u32();
      if (l->stsc_a > (body - 8) / 12) return false;
      s.u32();
      spc = s.u32();
    }
    if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_a");
    if (!s.seek(b.at + b.size)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_stbl_a() p_source->seek fail %d", -1);
      return false;
    }
  }
  if (type == 255) {
    if (stts_delta == 0)
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_stbl_a() p_movie->frmsz_a==0");
    else spf = stts_delta;
  }
  // One AAC sample is one frame. For the other formats a whole chunk is handled as a frame, so the
  // chunk count is the frame count.
  uint32_t frames = type == 255 ? l->stsz_a : l->stco_a;
  if (type == 1) {
    spf = spc;
    // A chunk of 2048 PCM samples with 2 channels of 16 bits gives 2048 * 2 * 16 / 8 = 8192 bytes.
    // The 64-bit product keeps large file values from wrapping before the first division.
    bpf = static_cast<uint32_t>(uint64_t{spc} * ch * bits / 8);
  }
  if (!(got_stsd && got_stts && got_stsz && got_stco)) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "ISODEMUX: Detect stbl_a err when parsing. stsz_acfno %x, stco_acfno %x", l->stsz_a,
               l->stco_a);
    return true;
  }
  // A track whose rate, frame size or counts cannot be used plays as none.
  if (rate == 0 || spf == 0 || spf > 0xFFFF || ch == 0 || frames == 0 || frames > MAX_SAMPLES ||
      (type != 255 && (bpf == 0 || bpf > MAX_SAMPLE_SIZE)) ||
      (type == 255 && l->stco_a < frames && l->stsc_a == 0)) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "ISODEMUX: Detect stbl_a err when parsing. stsz_acfno %x, stco_acfno %x", l->stsz_a,
               l->stco_a);
    return true;
  }
  m.audio_type = type;
  m.channels = ch;
  m.bits_per_sample = static_cast<uint8_t>(bits);
  m.sample_rate = rate;
  m.audio_samples_per_frame = static_cast<uint16_t>(spf);
  m.audio_frames = frames;
  l->audio_bpf = bpf;
  // AAC frames several to a chunk: their offsets come from the stsc runs.
  l->achunked = type == 255 && (l->stco_a < frames || spc > 1);
  *good = true;
  return true;
}

// A misc (text) track: the sample entry, the first stts entry, stsz and stco.
bool parse_stbl_misc(fmt_media_context_t* c, local_t* l, uint32_t end) {
  Src s = src(c);
  misc_t x{};
  // One bit for each of the four boxes needed, so 1 + 2 + 4 + 8 = 15 means that all were seen.
  uint32_t got = 0;
  const uint64_t fsize =
      M(c).stream1->get_length ? M(c).stream1->get_length(M(c).stream1_ctx) : UINT32_MAX;
  while (true) {
    const int64_t at = s.tell();
    if (at < 0 || at + 8 > end) break;
    BoxHead b{};
    if (!child(s, end, &b)) {
      printk_lvl(MOD_FORMAT, 1, 0, "Detect size error: tag 0x%x, size %u, left %d", b.type, b.size,
                 static_cast<int>(end - b.at));
      return false;
    }
    const uint32_t body = b.size - 8;
    if (b.type == fcc("stsd") && body >= 16) {
      s.skip(12);
      x.fourcc = s.u32();
      got |= 1;
    } else if (b.type == fcc("stts") && body >= 16) {
      s.skip(8);
      x.stts_count = s.u32();
      x.delta = s.u32();
      got |= 2;
    } else if (b.type == fcc("stsz") && body >= 12) {
      x.pos_stsz = b.at;
      s.skip(8);
      x.count = s.u32();
      if (x.count == 0 || x.count > (body - 12) / 4) return false;
      s.skip(4ll * (x.count - 1));
      x.last_size = s.u32();
      got |= 4;
    } else if (b.type == fcc("stco") && body >= 8) {
      x.pos_stco = b.at;
      s.skip(4);
      x.stco_count = s.u32();
      if (x.stco_count == 0 || x.stco_count > (body - 8) / 4) return false;
      s.skip(4ll * (x.stco_count - 1));
      x.last_off = s.u32();
      if (x.last_off >= fsize) {
        printk_lvl(MOD_FORMAT, 1, 0,
                   "ISODEMUX: Detect stco_misc err when parsing. last_pos %x > file_size %x",
                   x.last_off, static_cast<uint32_t>(fsize));
        return false;
      }
      got |= 8;
    }
    if (!s.ok) return parse_failed("fmt_isodemux_parse_stbl_misc");
    if (!s.seek(b.at + b.size)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_stbl_misc() p_source->seek fail %d", -1);
      return false;
    }
  }
  // A track the player cannot step through (no delta, fewer offsets than samples) is left out.
  if (got == 15 && l->nmisc < 2 && x.delta && x.stco_count >= x.count && x.count <= MAX_SAMPLES) {
    l->misc[l->nmisc++] = x;
  }
  return true;
}

// The user data: ©inf, ©thm, the user box and the vendor box.
bool parse_udta(fmt_media_context_t* c, local_t* l, uint32_t end) {
  fmt_movie_info_t& m = M(c);
  Src s = src(c);
  while (true) {
    const int64_t at = s.tell();
    if (at < 0 || at + 8 > end) break;
    BoxHead b{};
    if (!child(s, end, &b)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_udta() p_source->seek fail %d", -1);
      return false;
    }
    if (b.type == FCC_CINF) {
      l->inf_pos = b.at + 8;
      l->inf_size = b.size - 8;
    } else if (b.type == FCC_CTHM) {
      m.thumb_size = b.size;
      m.thumb_data_pos = b.at + 8;
      // The first word of the body is the size of the picture data, which starts 12 bytes into the
      // box. 0 means there is no stored thumbnail, and run_op() then answers -1 when one is asked
      // for. The dimensions are read only from a box of at least 179 bytes and otherwise stay 0.
      const uint32_t present = b.size >= 12 ? s.u32() : 0;
      m.thumb_data_size = present;
      if (present && b.size >= 12 + 163 + 4) {
        s.skip(163);
        const uint32_t dims = s.u32();
        l->thumb_w = dims >> 16;
        l->thumb_h = dims & 0xFFFF;
      }
      m.thumb_data_pos = b.at + 12;
    } else if (b.type == st.user_box) {
      m.comment_pos = b.at + 8;
      m.comment_len = b.size - 8;
    } else if (b.type == fcc("QOVA") && b.size >= 36) {
      // The box size tells the layout: 36 bytes mean version 0.0 and 40 mean 0.1, while others
      // carry the version in their last two bytes. After reading those, the cursor has to return
      // to the body for the common fields.
      if (b.size == 36) {
        l->ver_major = 0;
        l->ver_minor = 0;
      } else if (b.size == 40) {
        l->ver_major = 0;
        l->ver_minor = 1;
      } else {
        s.seek(b.at + b.size - 2);
        l->ver_major = s.u8();
        l->ver_minor = s.u8();
        s.seek(b.at + 8);
      }
      m.aspect_x = s.u16();
      m.aspect_y = s.u16();
      m.field_mode = s.u8();
      m.m = s.u8();
      m.n = s.u8();
      m.hierarchy = s.u8();
      m.idr_interval = s.u32();
      // The interval is multiplied by N to get the IDR period, and parse_stbl_v() refuses a 0.
      if (m.idr_interval == 0) m.idr_interval = 4;
      m.frame_tick = s.u32();
      m.time_scale = s.u32();
      m.enc_rate[0] = s.u32();
      m.enc_rate[1] = s.u32();
      // The fields before this one end at byte 36, so the shortest layout has no such word.
      if (b.size >= 40) m.vendor = static_cast<uint8_t>(s.u32());
      l->vendor_found = 1;
    }
    if (!s.ok) return parse_failed("fmt_isodemux_parse_udta");
    if (!s.seek(b.at + b.size)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_udta() p_source->seek fail %d", -1);
      return false;
    }
  }
  l->udta_size = end >= 8 ? end : 0;
  return true;
}

// Frame lengths in ticks of time_scale. 1024 samples at 48000 Hz on a clock of 180000 last 3840
// ticks. A sample rate of 0 gives 0.0, which other code tests before dividing by it.
void set_durations(fmt_movie_info_t& m) {
  m.video_tick = m.frame_tick;
  m.audio_frame_duration =
      m.sample_rate ? double(m.audio_samples_per_frame) * m.time_scale / m.sample_rate : 0.0;
}

// Seconds since 1970 to calendar fields.
void civil(uint32_t secs, int* y, int* mo, int* d, int* h, int* mi, int* s) {
  const int64_t days = secs / 86400;
  const uint32_t rem = secs % 86400;
  *h = static_cast<int>(rem / 3600);
  *mi = static_cast<int>(rem / 60 % 60);
  *s = static_cast<int>(rem % 60);
  // Counts days from 1 March of year 0 in eras of 400 years, or 146097 days, so that a leap day
  // falls at the end of a counted year. For second 0, z is 719468, the era 4, the year of the era
  // 369 and the day of that year 306; mp is then 10, which gives 1 January, and the month
  // correction makes the year 1970.
  const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *mo = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*mo <= 2));
}

// The box walk; true when the movie is valid.
bool walk(fmt_media_context_t* c, local_t* l) {
  fmt_movie_info_t& m = M(c);
  Src s = src(c);
  const int64_t flen = m.stream1->get_length ? m.stream1->get_length(m.stream1_ctx) : -1;
  if (flen <= 0) return false;
  const uint64_t fend = static_cast<uint64_t>(flen);
  bool moov = false, mdat = false, mvhd = false, mdhd = false, hdlr = false, video = false;
  uint32_t handler = 0, mdhd_ts = 0, mdhd_dur = 0, track_w = 0, track_h = 0;
  // The ends of the containers entered, innermost last: a box must lie inside each.
  std::array<uint64_t, 8> ends{};
  uint32_t depth = 0;
  if (!s.seek(0)) return false;
  // Bounds the number of boxes looked at, so a file of countless tiny boxes cannot hold the caller
  // for long.
  for (uint32_t guard = 0; guard < 100000; ++guard) {
    int64_t at = s.tell();
    if (at < 0) return false;
    while (depth && static_cast<uint64_t>(at) >= ends[depth - 1]) --depth;
    const uint64_t lim = depth ? ends[depth - 1] : fend;
    // Fewer than 8 bytes left is the normal end at the top level, but damage inside a container.
    if (static_cast<uint64_t>(at) + 8 > lim) {
      if (depth == 0) break;
      return false;
    }
    const uint32_t size = s.u32(), type = s.u32();
    if (!s.ok) break;
    if (size == 0 || size == 0xFFFFFFFF) return false;
    // A size below a header's would never move the walk; a box past its parent is damaged.
    if (size < 8 || static_cast<uint64_t>(at) + size > lim) {
      // A further mdat with a size that does not fit ends the walk without an error, because moov
      // and media data have both been found by then.
      if (depth == 0 && mdat && moov && type == fcc("mdat")) break;
      return false;
    }
    const uint64_t bend = static_cast<uint64_t>(at) + size;
    bool enter = false;
    if (type == fcc("moov")) {
      if (moov) return false;
      moov = true;
      // Records that the media data came before the header.
      m.header_at_open = mdat ? 1 : 0;
      enter = true;
    } else if (type == fcc("trak") || type == fcc("mdia") || type == fcc("minf")) {
      // Outside moov, or with the stack of ends full, the box is skipped whole, which keeps
      // ends[depth++] within the array.
      enter = moov && depth < ends.size();
      // Forgets the handler of the track before, so its type is not applied to a track that has no
      // hdlr of its own.
      if (type == fcc("trak")) handler = 0;
    } else if (type == fcc("mdat")) {
      mdat = true;
      // With the header already parsed, nothing after the start of the media data is needed.
      if (moov) break;
    } else if (type == fcc("uuid")) {
      // From here on the composition offsets are treated as runs and spread by spread_ctts().
      l->msmp4 = 1;
      if (size == 95 && moov && mvhd && mdhd && hdlr && video) {
        s.seek(at + 93);
        l->prof = static_cast<uint8_t>(s.u16());
        l->prof_present = 1;
      }
    } else if (type == fcc("mvhd") && size >= 20) {
      const uint32_t vf = s.u32();
      // The top byte is the version. Others than 0 use wider time fields that this layout does not
      // read, so the movie is turned down; mdhd is handled alike.
      if (vf >> 24 != 0) return false;
      l->ctime = s.u32();
      l->mtime = s.u32();
      s.u32();
      s.u32();
      if (!s.ok) return parse_failed("fmt_isodemux_parse_mvhd");
      int y, mo, d, h, mi, sec;
      civil(l->mtime - MAC_EPOCH, &y, &mo, &d, &h, &mi, &sec);
      std::snprintf(m.date, sizeof m.date, "%.4d-%.2d-%.2d ", y, mo, d);
      std::snprintf(m.time, sizeof m.time, "%.2d:%.2d:%.2d ", h, mi, sec);
      // Both lengths count the trailing space and the terminator: 10 + 1 + 1 for the date and 8 +
      // 1 + 1 for the time.
      m.date_len = 12;
      m.time_len = 10;
      mvhd = true;
    } else if (type == fcc("tkhd") && size >= 92) {
      // Width and height are the last two words of the box, in 16.16 form, so they are found from
      // its end.
      s.seek(bend - 8);
      track_w = s.u32() >> 16;
      track_h = s.u32() >> 16;
      // 1440 stored columns are shown as 1920 while the module's setting is on.
      if (track_w == 1440 && st.wide1440) track_w = 1920;
    } else if (type == fcc("mdhd") && size >= 32) {
      const uint32_t vf = s.u32();
      if (vf >> 24 != 0) return false;
      s.u32();
      s.u32();
      mdhd_ts = s.u32();
      mdhd_dur = s.u32();
      mdhd = s.ok;
    } else if (type == fcc("hdlr") && size >= 20) {
      s.u32();
      s.u32();
      const uint32_t t = s.u32();
      // QuickTime files have a second hdlr inside minf that names the data handler. Ignoring
      // "alis" keeps it from replacing "vide" or "soun" before the stbl is reached.
      if (t != fcc("alis")) handler = t;
      if (handler == fcc("vide") && t == fcc("vide")) {
        if (mdhd_ts == 0) {
          printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse_mdhd(): time scale 0");
          return false;
        }
        l->media_ts_v = mdhd_ts;
        m.pts_clock = mdhd_ts;
        // Holds the track's duration in milliseconds: 900000 ticks at 30000 per second give 30000.
        m.size_limit = static_cast<uint32_t>(uint64_t{mdhd_dur} * 1000 / mdhd_ts);
        m.display_width = static_cast<uint16_t>(track_w);
        m.display_height = static_cast<uint16_t>(track_h);
        if (!l->vendor_found) {
          // A first choice from the track header's size; parse_stsd_v() may replace it with the
          // ratio from the SPS.
          const bool four3 =
              (track_w == 640 && track_h == 480) || (track_w == 320 && track_h == 240);
          m.aspect_x = four3 ? 4 : 16;
          m.aspect_y = four3 ? 3 : 9;
        }
      }
      hdlr = s.ok;
    } else if (type == fcc("stbl")) {
      bool ok = true;
      if (handler == fcc("vide")) {
        // Only one video track is accepted.
        if (video) return false;
        ok = parse_stbl_v(c, l, static_cast<uint32_t>(bend));
        video = ok;
      } else if (handler == fcc("soun")) {
        bool good = false;
        // Once a sound track has been taken, later ones are skipped. A track that proved unusable
        // leaves audio_type at 0, so the next one gets its turn.
        ok = m.audio_type == 0 ? parse_stbl_a(c, l, static_cast<uint32_t>(bend), &good) : true;
      } else {
        ok = parse_stbl_misc(c, l, static_cast<uint32_t>(bend));
      }
      if (!ok) return false;
    } else if (type == fcc("udta")) {
      if (!parse_udta(c, l, static_cast<uint32_t>(bend))) return false;
    }
    if (!s.ok) return false;
    if (enter) {
      ends[depth++] = bend;
      if (!s.seek(at + 8)) return false;
    } else if (!s.seek(static_cast<int64_t>(bend))) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_parse() p_source->seek fail %d", -1);
      return false;
    }
  }
  if (!(moov && mdat && mvhd && mdhd && hdlr && video)) return false;
  if (!l->vendor_found &&
      (m.aspect_x == UNKNOWN || m.aspect_y == UNKNOWN || m.field_mode == UNKNOWN ||
       m.m == UNKNOWN || m.n == UNKNOWN || m.hierarchy == UNKNOWN || m.idr_interval == UNKNOWN ||
       m.time_scale != DEMUX_CLOCK))
    return false;
  return true;
}

// Starts from an empty context but keeps the slot and the name, because op_open() finds the cached
// context by that name. On success the file length is stored with it for the comparison at the
// next open. On failure usable audio defaults are set, io_error is raised, and valid stays 0.
int32_t parse(fmt_handle_t* h) {
  fmt_media_context_t* c = h->ctx;
  fmt_movie_info_t& m = M(c);
  local_t* l = L(h);
  const uint32_t keep_slot = l->slot;
  local_t fresh{};
  fresh.ops = iso_ops();
  fresh.slot = keep_slot;
  std::memcpy(fresh.name, l->name, sizeof fresh.name);
  *l = fresh;
  m.audio_type = 0;
  m.extra_count = 0;
  m.thumb_size = m.thumb_data_size = m.thumb_data_pos = 0;
  m.comment_len = m.comment_pos = 0;
  const bool ok = walk(c, l);
  // Misc tracks: their samples play beside the video at their own pace.
  m.extra_count = static_cast<uint8_t>(ok ? l->nmisc : 0);
  for (uint32_t t = 0; t < m.extra_count; ++t) {
    m.extra[t].type = l->misc[t].fourcc;
    m.extra[t].frames = 0;
    m.extra[t].period = l->misc[t].delta;
  }
  if (m.audio_type == 0) {
    // Without audio these values still give set_durations() a nonzero rate to divide by.
    m.sample_rate = 48000;
    m.audio_samples_per_frame = 1;
  }
  if (!ok || c->head.io_error || m.time_scale == 0 || m.frame_tick == 0) {
    printk_lvl(MOD_FORMAT, 1, 0, "ISO demuxer: %s is not valid", Narrow(c->head.name).s);
    m.sample_rate = 48000;
    m.audio_samples_per_frame = 1;
    c->head.file_parsed = 0;
    c->head.info_present = 1;
    c->head.io_error = 1;
    set_durations(m);
    return -1;
  }
  c->head.info_present = c->head.file_parsed = 1;
  l->valid = 1;
  const int64_t len = m.stream1->get_length(m.stream1_ctx);
  c->head.file_size = static_cast<uint64_t>(len);
  l->flen = static_cast<uint32_t>(len);
  m.video_type = fcc("avc1");
  set_durations(m);
  return 0;
}

// ---- IDR table and windows ----

bool read_idr_table(fmt_media_context_t* c, local_t* l, const Index& x) {
  return load_key_table(c, l, x, l->pos_vstss + 16);
}

// Types the window's frames and builds their presentation times.
void type_window(fmt_media_context_t* c, local_t* l, const Index& x) {
  const fmt_movie_info_t& m = M(c);
  tag_window(c, l, x);
  uint64_t run = uint64_t{m.video_start} + uint64_t{l->off_v} * m.frame_tick;
  const bool ntsc = m.video_tick == 1501.5;
  for (uint32_t i = 0; i < l->nv; ++i) {
    // Steps of 1501 and 1502 make 3003 over two frames, so whole ticks do not drift from the true
    // length of 1501.5.
    if (ntsc) run += (i & 1) ? 1502 : 1501;
    else run += m.frame_tick;
    // The offset is read as signed, since one below zero is possible, and converted from the media
    // time scale: 2002 at 30000 becomes 12012 at 180000.
    const int64_t off = static_cast<int32_t>(be(x.pts[2 * i + 1]));
    const int64_t ct = l->media_ts_v ? off * m.time_scale / l->media_ts_v : off;
    put_vpts(x, i, static_cast<uint64_t>(static_cast<int64_t>(run) + ct - l->comp_base));
  }
}

// ---- chunks of several samples ----

// Reads the 32-bit entries of a table (stco, stsz) in order through a small batch.
struct TableReader {
  fmt_media_context_t* c;
  uint64_t base;   // position of entry 0
  uint32_t count;  // entries in the table
  std::array<uint32_t, 256> buf{};
  uint32_t first = UINT32_MAX, n = 0;
  // Entry i, or false when it lies outside the table or cannot be read.
  bool get(uint32_t i, uint32_t* out) {
    if (i >= count) return false;
    // Loads a new batch when nothing is held, when i lies before the batch, or when it lies past
    // its end. Reading in order thus costs one load per 256 entries.
    if (first == UINT32_MAX || i < first || i - first >= n) {
      first = i;
      n = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), count - i);
      if (!load_words(c, base + 4ull * i, buf.data(), n)) {
        printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_fw_load_v() p_idx->read fail %d", -1);
        // Marks the batch as empty, so a later call does not take entries from a failed read.
        first = UINT32_MAX;
        return false;
      }
    }
    *out = be(buf[i - first]);
    return true;
  }
};

// The sum of the sizes of samples [from, to) of an stsz table.
bool size_sum(fmt_media_context_t* c, uint32_t pos_stsz, uint32_t count, uint32_t from, uint32_t to,
              uint64_t* sum) {
  TableReader r{c, pos_stsz + 20ull, count};
  *sum = 0;
  for (uint32_t f = from; f < to; ++f) {
    uint32_t v = 0;
    if (!r.get(f, &v)) return false;
    *sum += v;
  }
  return true;
}

// Video offsets of the window: each sample's chunk offset plus the sizes before it in its chunk.
// The sizes of the window are loaded (still as stored).
bool chunk_offsets_v(fmt_media_context_t* c, local_t* l, const Index& x) {
  const uint32_t mm = M(c).m, spc = l->spc;
  const bool nm = l->not_multiple;
  // Chunk of a frame, and its inverse below, the first frame of a chunk. In the shifted layout
  // with spc = 3 and M = 3, frame 0 is in chunk 0, and frame 1 gives (1 + 2) / 3 = 1, whose first
  // frame is 3 - 2 = 1. In the even layout frame 4 is in chunk 1, which starts at frame 3.
  auto chunk_of = [&](uint32_t f) { return nm ? (f + mm - 1) / spc : f / spc; };
  auto first_of = [&](uint32_t ch) { return nm ? (ch ? ch * spc - (mm - 1) : 0) : ch * spc; };
  TableReader chunks{c, l->pos_vstco + 16ull, l->stco_v};
  uint32_t ch = chunk_of(l->off_v), off = 0;
  uint64_t before = 0;
  if (!chunks.get(ch, &off) ||
      !size_sum(c, l->pos_vstsz, l->stsz_v, first_of(ch), l->off_v, &before))
    return false;
  // The window may begin inside a chunk, so the samples of that chunk ahead of it are added first.
  uint64_t at = off + before;
  for (uint32_t i = 0; i < l->nv; ++i) {
    const uint32_t f = l->off_v + i;
    if (i && chunk_of(f) != ch) {
      ch = chunk_of(f);
      if (!chunks.get(ch, &off)) return false;
      at = off;
    }
    // Table entries are 32 bits wide, so a larger position cannot be stored. They are written
    // big-endian, as if they had been loaded from the file.
    if (at > UINT32_MAX) return false;
    x.voff[i] = be(static_cast<uint32_t>(at));
    at += be(x.vsz[i]);
  }
  return true;
}

// The run-length composition table spread into one entry (count 1, offset) per sample of the
// window, read from the nearest remembered run before the window, 128 runs at a time.
bool spread_ctts(fmt_media_context_t* c, local_t* l, const Index& x) {
  SYSTIM t0{}, t1{};
  get_tim(&t0);
  // Mark 0 is the start of the table, since only marks 1 and 2 are written here; it is the
  // fallback when no other mark lies before the window.
  local_t::RunMark from = l->ctts_mark[0];
  for (const local_t::RunMark& k : l->ctts_mark)
    if (k.sample <= l->off_v && k.sample >= from.sample && k.run < l->ctts_v) from = k;
  void *al = nullptr, *raw = nullptr;
  if (get_align_buf(&al, &raw, 1024, 32, 1) != 0 || !al) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_fw_load_v() Cannot get mpl from HEAP");
    c->head.io_error = 1;
    return false;
  }
  auto* runs = static_cast<uint32_t*>(al);
  uint64_t sample = from.sample;
  uint32_t run = from.run, filled = 0;
  local_t::RunMark at_window{from.sample, from.run};
  bool ok = true;
  while (ok && filled < l->nv) {
    // The runs ended before the window was filled, so the table covers fewer samples than the
    // movie has.
    if (run >= l->ctts_v) {
      ok = false;
      break;
    }
    // 128 runs of two words are the 1024 bytes taken above.
    const uint32_t n = std::min<uint32_t>(128, l->ctts_v - run);
    if (!load_words(c, l->pos_vctts + 16ull + 8ull * run, runs, 2 * n)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_fw_load_v() p_idx->read fail %d", -1);
      ok = false;
      break;
    }
    for (uint32_t j = 0; j < n && filled < l->nv; ++j, ++run) {
      const uint64_t count = be(runs[2 * j]), end = sample + count;
      // Only the part of the run inside the window is written. A run of 10 from sample 100 with
      // the window at 105 covers samples 105 to 109 and fills entries 0 to 4. The offset is copied
      // without swapping, because type_window() expects it as stored.
      if (end > l->off_v) {
        if (sample <= l->off_v) at_window = {static_cast<uint32_t>(sample), run};
        const uint64_t lo = std::max<uint64_t>(sample, l->off_v);
        const uint64_t hi = std::min<uint64_t>(end, uint64_t{l->off_v} + l->nv);
        for (uint64_t f = lo; f < hi; ++f) {
          const uint32_t i = static_cast<uint32_t>(f - l->off_v);
          x.pts[2 * i] = be(1u);
          x.pts[2 * i + 1] = runs[2 * j + 1];
        }
        filled += static_cast<uint32_t>(hi - lo);
      }
      sample = end;
    }
  }
  rel_align_buf(raw, 1);
  if (!ok) return false;
  // The run at the window start is remembered, taking turns with the one before.
  l->ctts_mark[1 + l->ctts_next] = at_window;
  l->ctts_next ^= 1;
  get_tim(&t1);
  printk_lvl(MOD_FORMAT, 5, 0, "==> isodemux spends %dms to search and spread msmp4 ctts",
             static_cast<int>(t1.ltime - t0.ltime));
  return true;
}

// Audio offsets of a window of AAC frames several to a chunk: the stsc runs are walked from the
// nearer remembered run to the chunk that holds frame off, then chunk by chunk over the window.
bool chunk_offsets_a(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t off) {
  const uint32_t chunks_n = l->stco_a;
  auto entry = [&](uint32_t e, uint32_t* first_chunk, uint32_t* per) {
    std::array<uint32_t, 3> w{};
    if (e >= l->stsc_a || !load_words(c, l->pos_astsc + 16ull + 12ull * e, w.data(), 3)) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_v() p_idx->read fail %d", -1);
      return false;
    }
    *first_chunk = be(w[0]);
    *per = be(w[1]);
    return *first_chunk >= 1 && *per >= 1;
  };
  // The entry's chunks run up to the next entry's first chunk (the last to the end of stco).
  auto next_first = [&](uint32_t e, uint32_t* nf) {
    if (e + 1 >= l->stsc_a) {
      *nf = chunks_n + 1;
      return true;
    }
    uint32_t p = 0;
    return entry(e + 1, nf, &p);
  };
  local_t::RunMark from = l->stsc_mark[0];
  // The remembered run helps only when it starts at or before the frame wanted; otherwise the walk
  // begins at the start of the table.
  if (l->stsc_mark[1].sample <= off && l->stsc_mark[1].run < l->stsc_a) from = l->stsc_mark[1];
  uint32_t e = from.run, fc = 0, per = 0, nf = 0;
  uint64_t s0 = from.sample;
  // First chunk numbers must rise from run to run. A run without chunks would also make the
  // differences below wrap.
  if (!entry(e, &fc, &per) || !next_first(e, &nf) || nf <= fc) return false;
  // Passes every run that ends at or before off. A run of chunks 1 to 4 with 3 frames each covers
  // frames 0 to 11, so off = 12 goes on to the next run.
  while (s0 + uint64_t{nf - fc} * per <= off) {
    s0 += uint64_t{nf - fc} * per;
    ++e;
    if (!entry(e, &fc, &per) || !next_first(e, &nf) || nf <= fc) return false;
  }
  l->stsc_mark[1] = {static_cast<uint32_t>(s0), e};
  // ch counts from 0, unlike the numbers in the table. With a run from chunk 1, 3 frames per chunk
  // and off = 7, ch is 2 and the frame is number 1 inside it.
  uint32_t ch = fc - 1 + static_cast<uint32_t>((off - s0) / per);
  uint32_t in = static_cast<uint32_t>((off - s0) % per), coff = 0;
  TableReader chunks{c, l->pos_astco + 16ull, chunks_n};
  uint64_t before = 0;
  if (!chunks.get(ch, &coff) || !size_sum(c, l->pos_astsz, l->stsz_a, off - in, off, &before))
    return false;
  uint64_t at = coff + before;
  for (uint32_t i = 0; i < l->na; ++i) {
    if (at > UINT32_MAX) return false;
    x.aoff[i] = be(static_cast<uint32_t>(at));
    at += be(x.asz[i]);
    // At the end of a chunk the next offset is fetched, but not after the window's last frame,
    // where no further chunk need exist.
    if (++in == per && i + 1 < l->na) {
      in = 0;
      ++ch;
      // ch + 1 is the table's number for the chunk. On reaching the next run, that run must start
      // at exactly this chunk.
      if (ch + 1 >= nf) {
        ++e;
        if (!entry(e, &fc, &per) || !next_first(e, &nf) || nf <= fc || ch + 1 != fc) return false;
      }
      if (!chunks.get(ch, &coff)) return false;
      at = coff;
    }
  }
  return true;
}

// Places the audio window at frame off and cuts it at the end of the track, so an off at the end
// leaves it empty. Only AAC has sizes to load; the other formats pass their one frame size to
// check_entries(). off_a and na are set even when the load then fails, so callers must treat false
// as fatal.
bool load_audio_at(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t off) {
  fmt_movie_info_t& m = M(c);
  l->off_a = off;
  l->na = std::min<uint32_t>(l->wa, m.audio_frames > off ? m.audio_frames - off : 0);
  const bool fixed = m.audio_type != 255;
  if (!fixed && !load_words(c, l->pos_astsz + 20 + 4ull * off, x.asz, l->na)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_index(): loading audio size failed");
    return false;
  }
  if (l->achunked ? !chunk_offsets_a(c, l, x, off)
                  : !load_words(c, l->pos_astco + 16 + 4ull * off, x.aoff, l->na)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_index(): loading audio offset failed");
    return false;
  }
  if (!check_entries(x.asz, x.aoff, l->na, c->head.file_size, fixed ? l->audio_bpf : 0)) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "ISODEMUX load_a(): Detected file invalid while loading index, set dmux eos");
    return false;
  }
  return true;
}

// Offsets are read one per sample, which holds because parse_stbl_misc() accepts only tracks with
// at least as many offsets as samples.
bool load_misc_at(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t t, uint32_t off) {
  misc_t& mt = l->misc[t];
  mt.off = off;
  mt.n = std::min<uint32_t>(mt.window, mt.count > off ? mt.count - off : 0);
  if (!load_words(c, mt.pos_stsz + 20 + 4ull * off, x.msz[t], mt.n)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_index(): loading misc size failed");
    return false;
  }
  if (!load_words(c, mt.pos_stco + 16 + 4ull * off, x.moff[t], mt.n)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_index(): loading misc offset failed");
    return false;
  }
  return check_entries(x.msz[t], x.moff[t], mt.n, c->head.file_size, 0);
}

// The forward window load around vno: from the IDR before it.
bool fw_load_v(fmt_media_context_t* c, local_t* l, uint32_t vno) {
  fmt_movie_info_t& m = M(c);
  const Index x = index_of(c, l);
  match_k_v(c, l, x, vno);
  const uint32_t s = S(c, l, x, l->idr_no);
  // Key frame numbers count from 1 and window offsets from 0.
  l->off_v = s >= 1 ? s - 1 : 0;
  l->nv = std::min<uint32_t>(WIN, frames_of(c) - std::min(l->off_v, frames_of(c)));
  bool ok = true;
  // Sizes come first, since chunk_offsets_v() adds them up; the presentation times come after all
  // three tables.
  if (!load_words(c, l->pos_vstsz + 20 + 4ull * l->off_v, x.vsz, l->nv)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_index(): loading video size failed");
    ok = false;
  } else if (l->vchunked ? !chunk_offsets_v(c, l, x)
                         : !load_words(c, l->pos_vstco + 16 + 4ull * l->off_v, x.voff, l->nv)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_index(): loading video offset failed");
    ok = false;
  } else if (l->msmp4 ? !spread_ctts(c, l, x)
                      : !load_words(c, l->pos_vctts + 16 + 8ull * l->off_v, x.pts, 2 * l->nv)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_load_index(): loading ctts failed");
    ok = false;
  }
  ok = ok && check_entries(x.vsz, x.voff, l->nv, c->head.file_size, 0);
  if (ok) type_window(c, l, x);
  if (ok && m.audio_type) {
    const uint64_t first = l->nv ? vpts(x, l, l->off_v) : 0;
    double a = 0;
    // Starts 256 audio frames ahead of the first picture's time. At 3840 ticks a frame, a distance
    // of 1920000 is frame 500, so the window begins at 244. A result below 0 becomes 0.
    if (first > m.video_start && m.audio_frame_duration > 0)
      a = std::floor(double(first - m.video_start) / m.audio_frame_duration - 256);
    ok = load_audio_at(c, l, x,
                       a > 0 ? static_cast<uint32_t>(std::min<double>(a, m.audio_frames)) : 0);
  }
  for (uint32_t t = 0; ok && t < l->nmisc; ++t) {
    const uint64_t first = l->nv ? vpts(x, l, l->off_v) : 0;
    const uint64_t d = first > m.extra[t].start ? first - m.extra[t].start : 0;
    ok = load_misc_at(
        c, l, x, t,
        static_cast<uint32_t>(std::min<uint64_t>(d / l->misc[t].delta, l->misc[t].count)));
  }
  // A window that does not hold the frame asked for (an IDR period longer than a window) fails.
  if (ok && vno < frames_of(c) && !in_v(l, vno)) {
    printk_lvl(MOD_FORMAT, 1, 0, "ASSERT! Miss v. off_v %d, vno %d", l->off_v, vno);
    ok = false;
  }
  if (!ok) {
    printk_lvl(MOD_FORMAT, 1, 0,
               "ISODEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
    l->nv = l->na = 0;
    for (uint32_t t = 0; t < l->nmisc; ++t) l->misc[t].n = 0;
    c->head.io_error = 1;
    return false;
  }
  match_k_v(c, l, x, vno);
  return true;
}

// Takes the index block and loads the first windows.
bool init_mem(fmt_media_context_t* c, local_t* l, uint32_t vno, bool backward) {
  fmt_movie_info_t& m = M(c);
  if (m.index_block) return true;
  const double vd = m.video_tick;
  uint64_t wa = 0;
  if (m.audio_type && m.audio_frame_duration > 0) {
    // Audio frames spanned by a video window, plus 512 spare, of which fw_load_v() spends 256
    // ahead of the window.
    const double a = std::floor(WIN * vd / m.audio_frame_duration + 512);
    // Goes up to the next multiple of 1024: 700 gives 1024, and 1024 itself gives 2048. The limit
    // of 1e9 keeps the cast in range, and the next line caps the window at the track's own length
    // rounded up.
    wa = ((static_cast<uint64_t>(std::min(a, 1e9)) >> 10) + 1) * 1024;
    wa = std::min<uint64_t>(wa, (uint64_t{m.audio_frames} + 1023) / 1024 * 1024);
  }
  l->wa = static_cast<uint32_t>(wa);
  l->widr = ((l->idr_count >> 10) + 1) * 1024;
  // Each audio or misc entry takes 8 bytes, a size and an offset, and each key frame 4.
  uint64_t bytes = wa * 8 + 0x20000 + uint64_t{l->widr} * 4;
  for (uint32_t t = 0; t < l->nmisc; ++t) {
    misc_t& mt = l->misc[t];
    const double w = std::floor(WIN * vd / mt.delta);
    mt.window = static_cast<uint32_t>(
        std::min<uint64_t>(((static_cast<uint64_t>(std::min(w, 1e9)) >> 10) + 1) * 1024,
                           (uint64_t{mt.count} + 1023) / 1024 * 1024));
    bytes += uint64_t{mt.window} * 8;
  }
  if (!take_index_block(c, l, bytes)) return false;
  l->idr_loaded = 0;
  if (!read_idr_table(c, l, index_of(c, l)) ||
      !(backward ? bw_load_v(c, l, vno) : fw_load_v(c, l, vno))) {
    printk_lvl(MOD_FORMAT, 1, 0, "ISODEMUX init_mem(): cannot load v");
    c->head.io_error = 1;
    return false;
  }
  return true;
}

// The sample's NAL units, each 32-bit length turned into a start code, into the video ring.
bool read_frame(fmt_media_context_t* c, local_t* l, uint32_t vno, uint32_t size) {
  const iavobj_t* o = vobj(c);
  auto* base = dram_at<uint8_t>(o->bits_base);
  auto* limit = base + o->bits_len;
  const uint32_t wp0 = iavobj_get_bits_buf_wp(o->id);
  if (wp0 == IAVOBJ_NO_ADDR) return false;
  uint8_t* p = dram_at<uint8_t>(wp0);
  Src s = src(c);
  uint32_t left = size;
  while (left) {
    const uint32_t len = left >= 4 ? s.u32() : 0;
    // With fewer than 4 bytes left len is 0 and the test ends there, so left - 4 is never formed
    // from a smaller value.
    if (!s.ok || len == 0 || len > left - 4) {
      printk_lvl(MOD_FORMAT, 1, 0,
                 "ISODEMUX read_frame(): Detected run time err when reading frame. vno %d, slice "
                 "size %x, remained "
                 "frm size %x, ptr %x",
                 vno, len, left, static_cast<uint32_t>(dram_phys(p)));
      c->head.io_error = 1;
      return false;
    }
    static constexpr uint8_t SC[4] = {0, 0, 0, 1};
    p = fmt_read_stream_mem(SC, 4, p, base, limit);
    if (!p || !(p = fmt_read_stream(s.s, s.c, len, p, base, limit))) {
      c->head.io_error = 1;
      return false;
    }
    left -= len + 4;
  }
  if (iavobj_update_bits_buf_wp(o->id, size) < 0) return false;
  // Hands over the first and last byte address of the frame, and only for CAVLC streams.
  if (M(c).sw_decode == 0) cavlcq_push(wp0, wp0 + size - 1, 1);
  (void)l;
  return true;
}

bool put_sets(fmt_media_context_t* c, const local_t* l) {
  std::array<uint8_t, 140> ps{};
  const uint32_t n = put_param_sets(l, ps.data());
  return fmt_put_bits(vobj(c), ps.data(), n) == 0;
}

// In chunks of several samples both windows are loaded around the video frame of the audio
// position; vno keeps its place, and both windows end up holding their cursors.
bool reload_av(fmt_media_context_t* c, local_t* l, const char* who) {
  const fmt_movie_info_t& m = M(c);
  const uint32_t ano = m.audio_consumed, vno = m.video_block_frames;
  // The video frame shown at the audio position: audio frame 500 at 3840 ticks with a video tick
  // of 6006 gives 319.
  const double at = m.video_tick > 0 ? ano * m.audio_frame_duration / m.video_tick : 0;
  const uint32_t v = static_cast<uint32_t>(std::min<double>(at, frames_of(c) - 1));
  printk_lvl(MOD_FORMAT, 5, 0, "ISODEMUX %s(): MSMP4, Miss a. off_a %d, ano %d, vno %d. Reload a&v",
             who, l->off_a, ano, v);
  // Loading around another frame moves the key frame cursor, so it is kept here and put back
  // afterwards.
  const uint32_t k = l->idr_no;
  bool ok = fw_load_v(c, l, v);
  // The second load may shift the audio window again, which is why audio is checked last.
  if (ok && vno < frames_of(c) && !in_v(l, vno)) ok = fw_load_v(c, l, vno);
  l->idr_no = k;
  if (ok && !in_a(l, ano)) ok = load_audio_at(c, l, index_of(c, l), ano);
  if (!ok) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_isodemux_%s(): cannot fw load v", who);
    c->head.io_error = 1;
  }
  return ok;
}

// Makes sure that the audio window holds the next frame to feed. A finished track counts as
// success. With run-length or chunked tables both windows are reloaded together, otherwise the
// audio window alone.
bool keep_a(fmt_media_context_t* c, local_t* l) {
  const fmt_movie_info_t& m = M(c);
  const uint32_t ano = m.audio_consumed;
  if (ano >= m.audio_frames || in_a(l, ano)) return true;
  printk_lvl(MOD_FORMAT, 5, 0, "Reload audio indexes");
  if (l->msmp4) return reload_av(c, l, "forward");
  printk_lvl(MOD_FORMAT, 5, 0, "ISODEMUX forward(): Miss a. off_a %d, ano %d. Reload it", l->off_a,
             ano);
  if (!load_audio_at(c, l, index_of(c, l), ano)) {
    printk_lvl(MOD_FORMAT, 1, 0, "ISODEMUX forward(): cannot load a");
    c->head.io_error = 1;
    return false;
  }
  return true;
}

bool init_mem_here(fmt_media_context_t* c, local_t* l, bool backward) {
  return init_mem(c, l, M(c).video_block_frames, backward);
}

const demux_ops_t* iso_ops() {
  // The entries are positional and must follow the order of demux_ops_t. Being static, the table
  // outlives the contexts that point to it.
  static constexpr demux_ops_t ops{
      "ISODEMUX", "isodemux", 35,       fw_load_v,     load_misc_at,
      keep_a,     read_frame, put_sets, init_mem_here,
  };
  return &ops;
}

// Waits (on the kernel, in virtual time) for a free audio descriptor.
bool wait_audio_desc(fmt_media_context_t* c) {
  const iavobj_t* o = M(c).audio_obj;
  if (!o) return false;
  for (int i = 0; i < 100000; ++i) {
    if (iavobj_get_desc_buf_wp(o->id) != IAVOBJ_NO_ADDR) return true;
    dly_tsk(1);
  }
  return false;
}

int32_t feed_audio_eos(fmt_media_context_t* c) {
  fmt_movie_info_t& m = M(c);
  if (!m.audio_obj) return 0;
  if (!wait_audio_desc(c)) {
    printk_lvl(MOD_FORMAT, 1, 0, "ISODEMUX feed_audio_eos(): cannot feed audio");
    return -1;
  }
  const iavobj_t* o = m.audio_obj;
  const uint32_t desc = iavobj_get_desc_buf_wp(o->id);
  // A descriptor of size 0 that carries the end flag; no bytes are written for it.
  bits_info_t info{BITS_FRAME_EOS, 0, iavobj_get_desc_bitsbuf(o->id),
                   bits_size_flags(BITS_PIC_EOS, 1)};
  *dram_at<bits_info_t>(desc) = info;
  return iavobj_update_desc_buf_wp(o->id) < 0 ? -1 : 0;
}

// Feeds audio from the frame at time t up to and including end, so the decoder has data when
// playback resumes. If t lies before the old position, feeding goes up to that position, otherwise
// 50 frames on.
int32_t resume_a(fmt_media_context_t* c, local_t* l, uint64_t t) {
  fmt_movie_info_t& m = M(c);
  if (!m.audio_type || m.audio_frames == 0) return 0;
  const uint32_t last = m.audio_frames - 1;
  const uint32_t old = std::min(m.audio_consumed, last);
  uint32_t ano = std::min(audio_index_at(m, t), last);
  uint32_t end;
  if (ano >= old) {
    printk_lvl(MOD_FORMAT, 5, 0, "ISODEMUX resume_a(): Add ano from %d to %d + 50", old, ano);
    end = std::min(ano + 50, last);
  } else {
    end = old;
  }
  // A short stretch is extended to 50 frames or to the last one. From 100 with an old position of
  // 120 the end becomes 150; with the last frame at 130 it becomes 130.
  if (end - ano < 50) {
    printk_lvl(MOD_FORMAT, 5, 0, "ISODEMUX resume_a(): resume A feed more data 1.");
    if (ano + 50 <= last) {
      end = ano + 50;
    } else {
      printk_lvl(MOD_FORMAT, 5, 0, "ISODEMUX resume_a(): resume A feed more data 2. ");
      end = last;
    }
  }
  m.audio_consumed = ano;
  m.audio_last_pts =
      static_cast<uint64_t>(m.audio_start + ano * m.audio_frame_duration + m.video_tick / 2);
  while (m.audio_consumed <= end) {
    if (!in_a(l, m.audio_consumed) && l->msmp4) {
      if (!reload_av(c, l, "resume_a")) return -1;
    } else if (!in_a(l, m.audio_consumed)) {
      printk_lvl(MOD_FORMAT, 5, 0, "ISODEMUX resume_a(): Miss a. off_a %d, ano %d. Reload it",
                 l->off_a, m.audio_consumed);
      if (!load_audio_at(c, l, index_of(c, l), m.audio_consumed)) {
        printk_lvl(MOD_FORMAT, 1, 0, "ISODEMUX resume_a(): cannot load a");
        return io_fail(c);
      }
    }
    // With no free descriptor the feeding stops without an error, and audio_consumed stays at the
    // first frame not fed.
    if (!m.audio_obj || iavobj_get_desc_buf_wp(m.audio_obj->id) == IAVOBJ_NO_ADDR) break;
    const Index x = index_of(c, l);
    const uint32_t i = m.audio_consumed - l->off_a;
    const uint32_t size = m.audio_type == 255 ? be(x.asz[i]) : l->audio_bpf, off = be(x.aoff[i]);
    if (uint64_t{off} + size > c->head.file_size || !seek_to(c, off, "fmt_isodemux_backward()"))
      return io_fail(c);
    if (fmt_demux_feed_audio(FMT_CTX_MOVIE, c, size, 0) <= 0) {
      printk_lvl(MOD_FORMAT, 1, 0, "ISODEMUX fmt_isodemux_resume_a(): cannot feed audio");
      return io_fail(c);
    }
    ++m.audio_consumed;
    m.audio_last_pts = static_cast<uint64_t>(
        m.audio_start + m.audio_consumed * m.audio_frame_duration + m.video_tick / 2);
    if (m.audio_consumed >= m.audio_frames) {
      // Marks audio as finished, so no time is expected from it any more.
      m.audio_last_pts = FMT_NO_TIME;
      printk_lvl(MOD_FORMAT, 5, 0, "audio end");
      break;
    }
  }
  return 0;
}

int32_t idr_thumb(fmt_media_context_t* c, local_t* l, uint64_t t) {
  return thumb_at(c, l, t, st.thumb_mode, "fmt_isodemux_idr_thumb()",
                  "ISODEMUX idr thumb(): cannot read frame, mark as invalid.");
}

// ---- the module's operations ----

int32_t op_init() {
  if (st.inited) {
    printk("QOVA isodemux fmt was inited before");
    return -1;
  }
  const T_CMTX cm{TA_TFIFO, 0};
  const ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("QOVA isodemux fmt can't create mutex");
    return -1;
  }
  void *al = nullptr, *raw = nullptr;
  if (mw_mpl_get(mw_get_mpl_id(2), &al, &raw, sizeof(local_t) * FMT_ISODEMUX_LOCALS) != 0 || !al) {
    printk("FMT: allocate isodemux fmt contex fail");
    del_mtx(static_cast<ID>(mtx));
    return -1;
  }
  void *pal = nullptr, *praw = nullptr;
  if (mw_mpl_get(mw_get_mpl_id(2), &pal, &praw, sizeof(preset_t) * 5) != 0 || !pal) {
    printk("FMT: allocate isodemux fmt udta_info fail");
    mw_mpl_rel(mw_get_mpl_id(2), raw);
    del_mtx(static_cast<ID>(mtx));
    return -1;
  }
  st.mtx = static_cast<ID>(mtx);
  st.locals = static_cast<local_t*>(al);
  // The zeros matter: an empty name marks an unused slot for op_open().
  std::memset(static_cast<void*>(st.locals), 0, sizeof(local_t) * FMT_ISODEMUX_LOCALS);
  st.presets = static_cast<preset_t*>(pal);
  std::memset(static_cast<void*>(st.presets), 0, sizeof(preset_t) * 5);
  st.limit = FMT_ISODEMUX_LOCALS;
  st.next = 0;
  // Until op_set() changes it, a "free" box in the user data is recorded as the comment.
  st.user_box = fcc("free");
  st.wide1440 = 1;
  st.thumb_mode = 2;
  st.inited = 1;
  return 0;
}
int32_t op_zero() { return 0; }

// Changes a setting of the whole module, so the instance must be 0. A new box type applies to
// files parsed from then on.
int32_t op_set(uintptr_t instance, uintptr_t id, uintptr_t value) {
  if (instance != 0 || id != FMT_ISODEMUX_USER_BOX || !st.inited) return -1;
  mw::format::MutexLock lock(st.mtx);
  st.user_box = static_cast<uint32_t>(value);
  return 0;
}
int32_t op_get(uintptr_t, uintptr_t, uintptr_t) { return -1; }

// The probe looks at the file name's extension alone and answers 1 for MP4 or MOV and -1 for
// others; the contents are first examined by parse().
int32_t op_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      if (!ext) return -1;
      return AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(ext),
                            reinterpret_cast<uintptr_t>(u"MP4")) == 0 ||
                     AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(ext),
                                    reinterpret_cast<uintptr_t>(u"MOV")) == 0
                 ? 1
                 : -1;
    }
    case FMT_FN_KIND: return FMT_KIND_DEMUXER;
    default: printk("ISODEMUX fmt_isodemux_func() no such command 0x%x", cmd); return -1;
  }
}

// Stops at FMT_NAME_UNITS, so a name without a terminator is not read past its field.
size_t wlen(const char16_t* s) {
  size_t n = 0;
  while (n < FMT_NAME_UNITS && s[n]) ++n;
  return n;
}

// A file opened before is found by name, and its parse result is reused as long as its size is
// unchanged. A new name takes the next slot in turn and replaces what was cached there. When
// nothing can be reused, the GOP and aspect fields are set to UNKNOWN for walk() to check after
// the parse.
int32_t op_open(fmt_handle_t* h) {
  if (!h || !h->ctx || !st.inited) return -1;
  fmt_media_context_t* c = h->ctx;
  local_t* l = nullptr;
  {
    mw::format::MutexLock lock(st.mtx);
    for (uint32_t i = 0; i < st.limit; ++i)
      if (st.locals[i].name[0] && same_name(st.locals[i].name, c->head.name)) {
        l = &st.locals[i];
        break;
      }
    if (l) {
      const uint64_t now = mw_get_file_size(c->head.name);
      // A different size means that the stored tables no longer describe the file, so it has to be
      // parsed again.
      if (now != l->flen) l->valid = 0;
    } else {
      const uint32_t slot = st.next;
      st.next = (st.next + 1) % st.limit;
      l = &st.locals[slot];
      std::memset(static_cast<void*>(l), 0, sizeof *l);
      std::memcpy(l->name, c->head.name, wlen(c->head.name) * sizeof(char16_t));
      l->slot = slot;
    }
    l->ops = iso_ops();
  }
  h->instance = l;
  fmt_movie_info_t& m = M(c);
  if (open_source(c, l) != 0) return -1;
  if (c->head.info_present && l->valid) return 0;
  l->prof_present = 0;
  m.aspect_x = m.aspect_y = m.field_mode = m.m = m.n = m.hierarchy = UNKNOWN;
  m.idr_interval = UNKNOWN;
  return 0;
}

int32_t op_close(fmt_handle_t* h) {
  if (!st.inited) return -1;
  mw::format::MutexLock lock(st.mtx);
  return close_file(h, iso_ops());
}

// Joins the two 32-bit operands of an operation, a being the high half: 1 and 0 give 4294967296.
uint64_t time_of(uint32_t a, uint32_t b) { return uint64_t{a} << 32 | b; }

// The index block is taken on the first operation that needs it, through need_mem, and loaded for
// the direction of that operation. Operations that deliver pictures first check that a video
// object is attached.
int32_t run_op(fmt_handle_t* h, uint32_t op, uint32_t a, uint32_t b) {
  fmt_media_context_t* c = h->ctx;
  fmt_movie_info_t& m = M(c);
  local_t* l = L(h);
  auto need_mem = [&](bool backward) { return init_mem(c, l, m.video_block_frames, backward); };
  auto need_video = [&] { return vobj(c) != nullptr; };
  switch (op) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9: return 0;
    case FMT_OP_THUMB:
      // All ones in both operands asks for the thumbnail stored in the user data; other values are
      // a time in the movie.
      if (a == 0xFFFFFFFF && b == 0xFFFFFFFF)
        return m.thumb_data_size
                   ? fmt_demux_feed_thumb(c, m.stream1, m.stream1_ctx, m.thumb_data_pos)
                   : -1;
      if (!need_video()) return -1;
      return idr_thumb(c, l, time_of(a, b));
    case FMT_OP_FORWARD:
      if (!need_video() || !need_mem(false)) return -1;
      return forward(c, l, a, Play{1, m.audio_type != 0, false});
    case FMT_OP_RESUME_AUDIO:
      if (!m.audio_type) return 0;
      if (!need_mem(false)) return -1;
      return resume_a(c, l, time_of(a, b));
    case FMT_OP_STEP_BACK:
    case FMT_OP_STEP_BACK2: return step_back(c, l, a);
    case FMT_OP_SEARCH_FW:
    case FMT_OP_SEARCH_BW: return search(c, l, time_of(a, b), op == FMT_OP_SEARCH_BW);
    case FMT_OP_EOS: {
      // Both streams are ended even if the video step failed; an audio failure is then reported
      // ahead of the video result.
      const int32_t v = need_video() ? fmt_demux_feed_eos(c) : 0;
      m.video_last_pts = FMT_NO_TIME;
      m.audio_last_pts = FMT_NO_TIME;
      if (m.audio_type && feed_audio_eos(c) < 0) {
        printk_lvl(MOD_FORMAT, 1, 0, "ISODEMUX fmt_isodemux_process(): cannot feed audio eos");
        return -1;
      }
      return v;
    }
    case FMT_OP_SPLIT: printk("==>Isodemux does not need to assign split."); return 0;
    default: break;
  }
  // Trick play packs the direction into the high half, 1 forward and 2 backward, and a nonzero
  // value into the low half: 0x00020004 is backward with 4.
  const uint32_t dir = op >> 16, s = op & 0xFFFF;
  if (op <= 16 || s == 0 || (dir != 1 && dir != 2)) return -1;
  if (!need_video() || !need_mem(dir == 2)) return -1;
  return trick(c, l, op, a);
}

int32_t op_process(fmt_handle_t* h, uint32_t op, uint32_t a, uint32_t b) {
  return process(h, iso_ops(), parse, run_op, op, a, b);
}

}  // namespace

const fmt_ops_t fmt_isodemux = {op_init, op_zero, op_zero, op_set,   op_get,
                                op_func, op_zero, op_open, op_close, op_process};

// Copies state out without changing anything. The values are positional and must keep the order of
// fmt_isodemux_view_t.
int32_t fmt_isodemux_view(const fmt_handle_t* h, fmt_isodemux_view_t* out) {
  if (!h || !h->instance || !h->ctx || !out) return -1;
  const local_t* l = L(h);
  const fmt_movie_info_t& m = h->ctx->movie;
  *out = fmt_isodemux_view_t{l->idr_count,
                             l->last_idr,
                             l->stco_v,
                             l->ctts_v,
                             l->spc,
                             l->sps_len,
                             l->pps_len,
                             l->comp_base,
                             l->ver_major,
                             l->ver_minor,
                             l->vendor_found,
                             l->not_multiple,
                             m.video_block_frames,
                             l->off_v,
                             m.audio_consumed,
                             l->off_a,
                             l->idr_no,
                             l->trick};
  return 0;
}

// Answers only from the window now in memory and loads nothing; a frame outside it gives -1.
int32_t fmt_isodemux_window_pts(const fmt_handle_t* h, uint32_t vno, uint64_t* out) {
  if (!h || !h->instance || !h->ctx || !out || !h->ctx->movie.index_block) return -1;
  const local_t* l = L(h);
  if (!in_v(l, vno)) return -1;
  *out = vpts(index_of(h->ctx, l), l, vno);
  return 0;
}

// Moves the movie's own video cursor to the cut, so playback does not continue where it was. Each
// step has its own error code: index memory, time search, then the step back to the key frame. The
// offset is taken relative to the window, so with off_v = 240 frame 250 is entry 10, and the
// window check before it keeps that index in range.
int32_t fmt_isodemux_cut_point(fmt_handle_t* h, uint64_t t, uint32_t* vno, uint64_t* pos) {
  if (!h || !h->instance || !h->ctx || !vno || !pos || !st.inited) return FMT_CUT_INIT_MEM;
  fmt_media_context_t* c = h->ctx;
  local_t* l = L(h);
  fmt_movie_info_t& m = M(c);
  if (!m.index_block && !init_mem(c, l, m.video_block_frames, true)) return FMT_CUT_INIT_MEM;
  if (time_search(c, l, t, true) < 0) return FMT_CUT_TIME_SEARCH;
  // The cut is the key frame the search's frame belongs to: from it on the pictures decode
  // without the ones before.
  if (!point_to_prev(c, l, 1) || !in_v(l, m.video_block_frames)) return FMT_CUT_PREV_IDR;
  *vno = m.video_block_frames;
  *pos = be(index_of(c, l).voff[*vno - l->off_v]);
  return 0;
}
