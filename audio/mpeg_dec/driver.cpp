// Entry points and the resumable frame driver: finds headers in whatever chunks arrive, moves the
// frame's bytes into the reservoir and calls the layer decoders.
#include <cstring>

#include "internal.h"

mpegdec_config mpegdec_cfg;

namespace mpegdec {

State g;

namespace {

constexpr int kNeedLoose = 194;    // bytes from a header before the first frame is trusted

}  // namespace

// ---- headers ----

bool head_check(uint32_t h) {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return false;
  const uint32_t layer_bits = (h >> 17) & 3;
  if (layer_bits == 0) return false;
  if (g.locked && int(4 - layer_bits) != g.lock_layer) return false;
  if (((h >> 12) & 15) == 15) return false;
  if (((h >> 10) & 3) == 3) return false;
  if ((h & 3) == 2) return false;
  return true;
}

Header parse(uint32_t h) {
  Header r{};
  if (h & (1u << 20)) {
    r.lsf = (h & (1u << 19)) ? 0 : 1;
    r.mpeg25 = 0;
  } else {
    r.lsf = 1;
    r.mpeg25 = 1;
  }
  r.layer = 4 - int((h >> 17) & 3);
  r.sr_index = r.mpeg25 ? 6 + int((h >> 10) & 3) : int((h >> 10) & 3) + 3 * r.lsf;
  r.crc = (h & (1u << 16)) ? 0 : 1;
  r.bitrate_index = int((h >> 12) & 15);
  r.padding = int((h >> 9) & 1);
  r.priv = int((h >> 8) & 1);
  r.mode = int((h >> 6) & 3);
  r.mode_ext = int((h >> 4) & 3);
  r.copyright = int((h >> 3) & 1);
  r.original = int((h >> 2) & 1);
  r.emphasis = int(h & 3);
  r.channels = r.mode == 3 ? 1 : 2;
  return r;
}

// Bytes after the header; 0 for free format.
int32_t frame_length(const Header& h) {
  if (h.bitrate_index == 0) return 0;
  const uint64_t kbps = kBitrateKbps[size_t(h.lsf * 48 + (h.layer - 1) * 16 + h.bitrate_index)];
  switch (h.layer) {
    case 1: return int32_t(((kbps * kFrameMul1[size_t(h.sr_index)]) >> 26) + uint64_t(h.padding)) * 4 - 4;
    case 2: return int32_t((kbps * kFrameMul2[size_t(h.sr_index)]) >> 26) + h.padding - 4;
    default: return int32_t(((kbps * kFrameMul2[size_t(h.sr_index)]) >> 26) >> h.lsf) + h.padding - 4;
  }
}

namespace {

uint32_t word_at(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Two headers of one stream: same version, layer, sample rate, mono or not, free format or not.
bool agree(uint32_t a, uint32_t b) {
  constexpr uint32_t kMask = 0x001E0C00u;
  const bool mono_a = ((a >> 6) & 3) == 3, mono_b = ((b >> 6) & 3) == 3;
  const bool free_a = ((a >> 12) & 15) == 0, free_b = ((b >> 12) & 15) == 0;
  return (a & kMask) == (b & kMask) && mono_a == mono_b && free_a == free_b;
}

// The locked stream's parameters, for the strict search.
bool matches_lock(uint32_t h) {
  if (!g.locked) return true;
  const Header c = parse(h);
  return c.sr_index == g.lock_sr && c.channels == g.lock_channels;
}

// Offset of the first valid header at or after `from` among the unread bytes, or -1 when none
// starts before the last three bytes. Consumes nothing.
int32_t peek_header(int32_t from, bool strict) {
  const uint8_t* p = g.in + g.in_pos;
  for (int32_t i = from; i + 4 <= g.bsize; ++i) {
    if (p[i] != 0xFF) continue;
    const uint32_t h = word_at(p + i);
    if (head_check(h) && (!strict || matches_lock(h))) return i;
  }
  return -1;
}

// The loose search, which trusts a header only when the next frame's header follows where its
// length puts it (for free format, within the largest frame) and agrees with it. Returns the
// offset, or -1 when no header can be trusted yet; `need` is set when a candidate waits for
// more bytes to be judged.
int32_t loose_search(bool& need) {
  need = false;
  const uint8_t* p = g.in + g.in_pos;
  for (int32_t off = 0; off + 4 <= g.bsize; ++off) {
    if (p[off] != 0xFF) continue;
    const uint32_t h = word_at(p + off);
    if (!head_check(h)) continue;
    const Header c = parse(h);
    const int32_t len = frame_length(c);
    if (len > 0) {
      const int32_t next = off + 4 + len;
      const int32_t want = next + 4 > off + kNeedLoose ? next + 4 : off + kNeedLoose;
      if (want > g.bsize) {
        need = true;
        return off;
      }
      const uint32_t n = word_at(p + next);
      if (head_check(n) && agree(h, n)) return off;
      continue;
    }
    // Free format: the first agreeing header within the largest frame, and a third one a frame
    // further (free-format frames differ only by a padding slot), since two agreeing words
    // alone are easily found in other data.
    int32_t q = off + 5;
    for (; q <= off + 4 + kMaxFrame && q + 4 <= g.bsize; ++q)
      if (p[q] == 0xFF && head_check(word_at(p + q)) && agree(h, word_at(p + q))) break;
    if (q > off + 4 + kMaxFrame) continue;
    if (q + 4 > g.bsize) {  // ran out of bytes before the window was searched
      need = true;
      return off;
    }
    const int32_t slot = c.layer == 1 ? 4 : 1;
    const int32_t third = q + (q - off);
    if (third + slot + 4 > g.bsize || off + kNeedLoose > g.bsize) {
      need = true;
      return off;
    }
    for (int32_t t = third - slot; t <= third + slot; t += slot)
      if (head_check(word_at(p + t)) && agree(h, word_at(p + t))) return off;
  }
  return -1;
}

// ---- moving bytes ----

void consume(int32_t n) {
  g.in_pos += uint32_t(n);
  g.bsize -= n;
}

// Moves n input bytes into the current reservoir buffer at the write position.
void move(int32_t n) {
  int32_t room = kResBytes - g.wp;
  const int32_t keep = n < room ? n : room;
  if (keep > 0) std::memcpy(&g.res[size_t(g.bsnum)][size_t(g.wp)], g.in + g.in_pos, size_t(keep));
  g.wp += keep > 0 ? keep : 0;
  consume(n);
}

// Bytes that lie before a header (or before the end of the searchable bytes): kept in the
// current buffer behind the previous frame, as far as the buffer holds them.
// When bytes had to be dropped the reservoir has a gap: what it holds is no main data of any
// frame to come, and a frame that steps back into it yields no samples.
void move_junk(int32_t n) {
  g.prev_free_format = false;
  g.resync = true;
  bool gap = false;
  if (n > kMaxFrame) {
    consume(n - kMaxFrame);
    n = kMaxFrame;
    gap = true;
  }
  if (g.wp + n > kResBytes) {
    g.wp = kLookBack;
    g.fsizeold = 0;
    gap = true;
  }
  move(n);
  g.fsizeold += n;
  if (gap) g.l3.res_start = g.wp;
}

// No header in the searchable bytes: all but the last three (a header may start there) are junk.
void junk_all_searched() {
  if (g.bsize > 3) move_junk(g.bsize - 3);
}

// Gives up the current frame: its bytes are skipped and the next header is searched afresh.
void drop_frame(int32_t n) {
  consume(n);
  g.have_header = g.have_side = g.have_data = false;
  g.framesize = 0;
  g.fsizeold = 0;
  g.prev_free_format = false;
  g.resync = true;
}

int32_t slot_bytes() { return g.hdr.layer == 1 ? 4 : 1; }

// Free format: the frame runs to the next header. Returns false while that header is not in
// sight; drops the frame when it is further away than a buffer holds.
bool measure_free(int32_t before, bool& dropped) {
  dropped = false;
  if (g.prev_free_format) {
    g.framesize = g.prev_nopad + g.hdr.padding * slot_bytes();
    return true;
  }
  const int32_t o = peek_header(0, true);
  const int32_t len = o < 0 ? -1 : o + before;
  if (len > kMaxFrame || (o < 0 && g.bsize - 3 + before > kMaxFrame)) {
    drop_frame(o < 0 ? g.bsize - 3 : o);
    dropped = true;
    return false;
  }
  if (o < 0) return false;
  g.framesize = len;
  g.prev_nopad = len - g.hdr.padding * slot_bytes();
  return true;
}

int frame_driver(int16_t* out, uint32_t& counter) {
  int result = 1;
  if (!g.have_header) {
    int32_t off;
    if (g.fsizeold == -1 || g.resync) {
      bool need = false;
      off = loose_search(need);
      if (off < 0) {
        junk_all_searched();
        return 1;
      }
      if (need) {
        if (off > 0) move_junk(off);
        return 1;
      }
      g.resync = false;
    } else {
      off = peek_header(0, true);
      if (off < 0) {
        junk_all_searched();
        return 1;
      }
    }
    if (off > 0) move_junk(off);

    const uint32_t h = word_at(g.in + g.in_pos);
    consume(4);
    const Header c = parse(h);
    if (g.locked && (c.layer != g.lock_layer || c.sr_index != g.lock_sr || c.channels != g.lock_channels))
      return 1;
    if (!g.locked) {
      g.locked = true;
      g.lock_layer = c.layer;
      g.lock_sr = c.sr_index;
      g.lock_channels = c.channels;
    }
    g.hdr = c;
    g.header_word = h;
    g.framesize = frame_length(c);
    g.free_format = c.bitrate_index == 0;
    g.ssize = c.lsf ? (c.channels == 1 ? 9 : 17) : (c.channels == 1 ? 17 : 32);
    if (c.crc) g.ssize += 2;
    g.l3.prev_start = g.l3.res_start;
    g.l3.prev_end = g.wp;
    g.bsnum ^= 1;
    g.wp = kLookBack;
    g.l3.res_start = kLookBack;
    g.rp = kLookBack;
    g.bitindex = 0;
    g.have_header = true;
    if (g.fsizeold == -1) return 1;
  }

  if (!g.have_side) {
    if (g.hdr.layer == 3) {
      if (g.bsize < g.ssize) return result;
      move(g.ssize);
      if (g.hdr.crc) getbits(16);
      const int32_t bits = layer3_side_info();
      g.dsize = bits > 0 ? (bits + 7) >> 3 : 0;
      // Main data that claims more than the frame holds would pull in the next frame's bytes:
      // the frame takes only its own and yields no samples.
      const int32_t room = (g.free_format ? kMaxFrame : g.framesize) - g.ssize;
      if (g.dsize > room) {
        g.dsize = room > 0 ? room : 0;
        g.l3.si.bad = true;
      }
    } else {
      if (g.free_format) {
        bool dropped = false;
        if (!measure_free(0, dropped)) return 1;
      }
      if (g.bsize < g.framesize) return result;
      g.dsize = g.framesize;
      g.ssize = 0;
    }
    g.have_side = true;
  }

  if (!g.have_data) {
    if (g.bsize < g.dsize) return result;
    move(g.dsize);
    counter = 0;
    switch (g.hdr.layer) {
      case 1:
        if (g.hdr.crc) getbits(16);
        decode_layer1(out, counter);
        break;
      case 2:
        if (g.hdr.crc) getbits(16);
        decode_layer2(out, counter);
        break;
      default:
        decode_layer3(out, counter);
        break;
    }
    g.wp = kLookBack + g.ssize + g.dsize;
    g.have_data = true;
    result = 0;
  }

  if (g.free_format && g.hdr.layer == 3 && g.framesize == 0) {
    bool dropped = false;
    if (!measure_free(g.ssize + g.dsize, dropped)) return result;
  }

  const int32_t rest = g.framesize - g.ssize - g.dsize;
  if (rest > 0) {
    if (g.bsize < rest) return result;
    move(rest);
  }

  g.fsizeold = g.framesize;
  g.prev_free_format = g.free_format;
  g.framesize = 0;
  g.have_header = g.have_side = g.have_data = false;
  return result;
}

}  // namespace

uint32_t getbits_slow(int n) {
  uint32_t v = 0;
  const auto& buf = g.res[size_t(g.bsnum)];
  while (n > 0) {
    const int avail = 8 - g.bitindex;
    const int take = n < avail ? n : avail;
    const uint32_t byte = g.rp < kResBytes ? buf[size_t(g.rp)] : 0;
    v = (v << take) | ((byte >> (avail - take)) & ((1u << take) - 1));
    g.bitindex += take;
    if (g.bitindex == 8) {
      g.bitindex = 0;
      ++g.rp;
    }
    n -= take;
  }
  return v;
}

}  // namespace mpegdec

using mpegdec::g;

void mpeg_dec_setup() {
  if (const codec_library* lib = codec_library_find("MPEG_DEC")) codec_version_copy(mpegdec_cfg.version, *lib);
  mpegdec_cfg.consumed = 0;
  std::memset(static_cast<void*>(&g), 0, sizeof g);
  g.fsizeold = -1;
  g.resync = true;
  g.bsnum = 0;
  g.wp = mpegdec::kLookBack;
  g.rp = mpegdec::kLookBack;
  g.l3.res_start = mpegdec::kLookBack;
  g.synth.bo = 1;
  mpegdec::layer12_setup();
  mpegdec::layer3_setup();
}

void mpeg_dec_init() {}

void mpeg_dec_decode() {
  g.in = mpegdec_cfg.in_ptr;
  g.in_size = mpegdec_cfg.in_bytes;
  g.in_pos = 0;
  g.bsize = int32_t(mpegdec_cfg.in_bytes);
  mpegdec_cfg.version_flags = 0;
  uint32_t counter = 0;
  const int result = mpegdec::frame_driver(mpegdec_cfg.out_ptr, counter);
  mpegdec_cfg.version_flags = uint8_t(g.hdr.lsf | g.hdr.mpeg25 << 1);
  mpegdec_cfg.result = uint8_t(result);
  mpegdec_cfg.mode = uint8_t(g.hdr.mode);
  mpegdec_cfg.layer = uint32_t(g.hdr.layer);
  mpegdec_cfg.consumed = g.in_pos;
  mpegdec_cfg.out_bytes = counter;
  mpegdec_cfg.sample_rate = mpegdec::kRate[size_t(g.hdr.sr_index)];
}
