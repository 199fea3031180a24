// The sound-file demuxer. A sound file is a run of self-delimiting frames (ADTS AAC, AC-3, MPEG
// audio, after an optional ID3v2 tag) or a WAVE file whose data chunk is cut into frames of a
// fixed size (PCM: 1024 samples; IMA ADPCM: one block). The first process call reads the
// format, rate and channels from the first frame or the WAVE header and counts the frames for
// the length; later calls feed whole frames into the sound context's buffer object and, after
// the last, the end-of-stream descriptor that lets the decoder finish.
//
// A sound file is outside input: every header field is checked before it sizes a read, and a
// frame header that does not parse ends the stream there.
#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "dsp/iavobj.h"
#include "mux_priv.h"
#include "mw/mw_util.h"
#include "mw/snddemux.h"
#include "system.h"

using namespace mw::mux;

namespace {

enum : uint8_t { F_PCM = 0x00, F_AAC = 0x20, F_MPEG = 0x30, F_AC3 = 0x50, F_ADPCM = 0x60 };
constexpr uint32_t HDR = 8;            // bytes a frame header is judged from
constexpr uint32_t MAX_FRAME = 4096;   // the audio layer's unit: no frame is larger
constexpr uint32_t PCM_SAMPLES = 1024;

struct Instance {
  uint16_t slot;
  uint16_t in_use;
  uint8_t wave;       // frames of a fixed size from a WAVE data chunk
  uint8_t eos_fed;
  uint64_t pos;       // the next frame's file position
  uint64_t end;       // end of the frames
};

struct Module {
  bool inited;
  ID mtx;
  std::array<Instance, 4> inst;
} st;
FW_BSS(st);

fmt_sound_info_t& S(fmt_media_context_t* c) { return c->sound; }
Instance* I(fmt_handle_t* h) { return static_cast<Instance*>(h->instance); }

// ---- frame headers ----

uint32_t adts_len(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0;
  const uint32_t len = uint32_t(h[3] & 3) << 11 | uint32_t(h[4]) << 3 | h[5] >> 5;
  const uint32_t hdr = (h[1] & 1) ? 7 : 9;
  return len > hdr ? len : 0;
}
constexpr uint32_t ADTS_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

constexpr uint16_t AC3_KBPS[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr uint32_t AC3_RATES[3] = {48000, 44100, 32000};
uint32_t ac3_len(const uint8_t* h) {
  if (h[0] != 0x0B || h[1] != 0x77) return 0;
  const uint32_t fscod = h[4] >> 6, code = h[4] & 0x3F;
  if (fscod == 3 || code / 2 >= 19) return 0;
  const uint32_t kbps = AC3_KBPS[code / 2];
  const uint32_t words = fscod == 1 ? kbps * 96000 / 44100 + (code & 1) : kbps * 96000 / AC3_RATES[fscod];
  return words * 2;
}
// Channels of an AC-3 frame: the coding mode's and the LFE channel.
uint32_t ac3_channels(const uint8_t* h) {
  constexpr uint8_t MODE[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  const uint32_t acmod = h[6] >> 5;
  uint32_t bit = 3;  // bits of byte 6 used so far
  if ((acmod & 1) && acmod != 1) bit += 2;
  if (acmod & 4) bit += 2;
  if (acmod == 2) bit += 2;
  const uint32_t word = uint32_t(h[6]) << 8 | h[7];
  const uint32_t lfe = (word >> (15 - bit)) & 1;
  return MODE[acmod] + lfe;
}

constexpr uint16_t MP_KBPS[3][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},    // MPEG-1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},   // MPEG-1 layer II
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};       // MPEG-2 layers II, III
constexpr uint32_t MP_RATES[3] = {44100, 48000, 32000};
struct MpHdr {
  uint32_t len, rate, channels, samples;
};
MpHdr mp_hdr(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return {};
  const uint32_t ver = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
  const uint32_t bi = h[2] >> 4, ri = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  // Layers II and III of MPEG-1 and MPEG-2 (layer I and MPEG-2.5 are not taken).
  if (ver == 1 || ver == 0 || (layer != 1 && layer != 2) || bi == 0 || bi == 15 || ri == 3) return {};
  const bool mpeg1 = ver == 3;
  const uint32_t kbps = MP_KBPS[mpeg1 ? (layer == 1 ? 0 : 1) : 2][bi];
  const uint32_t rate = MP_RATES[ri] >> (mpeg1 ? 0 : 1);
  const uint32_t coef = (!mpeg1 && layer == 1) ? 72000 : 144000;
  const uint32_t samples = (!mpeg1 && layer == 1) ? 576 : 1152;
  return {coef * kbps / rate + pad, rate, (h[3] >> 6) == 3 ? 1u : 2u, samples};
}

uint32_t frame_len(uint8_t f, const uint8_t* h) {
  switch (f) {
    case F_AAC: return adts_len(h);
    case F_AC3: return ac3_len(h);
    case F_MPEG: return mp_hdr(h).len;
    default: return 0;
  }
}

// ---- reading ----

bool read_at(fmt_media_context_t* c, uint64_t pos, uint32_t n, uint8_t* out) {
  const STREAM_DESC* s = S(c).stream1;
  STREAM_CONTEXT* sc = S(c).stream1_ctx;
  if (!s || !s->seek || !s->read) return false;
  if (s->seek(sc, static_cast<int64_t>(pos), 0) < 0) return false;
  return s->read(sc, static_cast<int32_t>(n), out) == static_cast<int32_t>(n);
}

uint64_t file_len(fmt_media_context_t* c) {
  const STREAM_DESC* s = S(c).stream1;
  const int64_t n = s && s->get_length ? s->get_length(S(c).stream1_ctx) : -1;
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The length of the frame at `pos` (the fixed size in a WAVE file, never past its data); 0 at
// the end or where no frame header parses.
uint32_t next_len(fmt_media_context_t* c, const Instance& in, uint64_t pos) {
  if (pos >= in.end) return 0;
  const uint64_t left = in.end - pos;
  if (in.wave) return static_cast<uint32_t>(std::min<uint64_t>(S(c).read_size, left));
  uint8_t h[HDR];
  if (left < HDR || !read_at(c, pos, HDR, h)) return 0;
  const uint32_t n = frame_len(static_cast<uint8_t>(S(c).format_code), h);
  return n && n <= MAX_FRAME && n <= left ? n : 0;
}

// ---- the media information ----

int32_t parse_wave(fmt_media_context_t* c, Instance& in, uint64_t flen) {
  fmt_sound_info_t& s = S(c);
  uint8_t b[12];
  if (!read_at(c, 0, 12, b) || std::memcmp(b + 8, "WAVE", 4) != 0) return -1;
  uint64_t pos = 12;
  bool fmt_seen = false;
  uint32_t tag = 0, align = 0;
  while (pos + 8 <= flen) {
    uint8_t ch[8];
    if (!read_at(c, pos, 8, ch)) return -1;
    const uint32_t size = get_le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      uint8_t f[20] = {};
      if (size < 16 || !read_at(c, pos + 8, std::min<uint32_t>(size, 20), f)) return -1;
      tag = get_le16(f);
      s.info[SND_INFO_CHANNELS] = get_le16(f + 2);
      s.info[SND_INFO_RATE] = get_le32(f + 4);
      align = get_le16(f + 12);
      s.info[SND_INFO_BITS] = get_le16(f + 14);
      if (tag == 0x11) s.info[SND_INFO_BLOCK] = size >= 20 ? get_le16(f + 18) : 0;
      fmt_seen = true;
    } else if (std::memcmp(ch, "data", 4) == 0 && fmt_seen) {
      in.pos = pos + 8;
      in.end = std::min<uint64_t>(flen, in.pos + size);
      break;
    }
    pos += 8 + uint64_t{size} + (size & 1);
  }
  const uint32_t chans = s.info[SND_INFO_CHANNELS], rate = s.info[SND_INFO_RATE];
  if (!in.end || chans == 0 || chans > 2 || rate == 0 || rate > 48000) return -1;
  if (tag == 1 && s.info[SND_INFO_BITS] == 16) {
    s.format_code = F_PCM;
    s.read_size = PCM_SAMPLES * chans * 2;
  } else if (tag == 0x11 && s.info[SND_INFO_BITS] == 4 && align && align <= MAX_FRAME &&
             s.info[SND_INFO_BLOCK] > 1) {
    s.format_code = F_ADPCM;
    s.read_size = align;
  } else {
    return -1;
  }
  in.wave = 1;
  const uint64_t frames = (in.end - in.pos + s.read_size - 1) / s.read_size;
  const uint32_t spf = s.format_code == F_PCM ? PCM_SAMPLES : s.info[SND_INFO_BLOCK];
  s.info[SND_INFO_MS] = static_cast<uint32_t>(frames * spf * 1000 / rate);
  return 0;
}

int32_t parse_frames(fmt_media_context_t* c, Instance& in, uint64_t flen, uint8_t format) {
  fmt_sound_info_t& s = S(c);
  uint64_t pos = 0;
  uint8_t h[HDR];
  if (flen < HDR || !read_at(c, 0, HDR, h)) return -1;
  if (std::memcmp(h, "ID3", 3) == 0) {
    uint8_t t[10];
    if (!read_at(c, 0, 10, t)) return -1;
    pos = 10 + (uint64_t(t[6] & 0x7F) << 21 | uint64_t(t[7] & 0x7F) << 14 |
                uint64_t(t[8] & 0x7F) << 7 | uint64_t(t[9] & 0x7F));
  }
  if (pos + HDR > flen || !read_at(c, pos, HDR, h)) return -1;
  uint32_t spf = 0;
  if (format == F_AAC) {
    const uint32_t ri = (h[2] >> 2) & 0xF, cc = (uint32_t(h[2] & 1) << 2) | h[3] >> 6;
    if (!adts_len(h) || ri >= 13 || cc == 0 || cc > 2) return -1;
    s.info[SND_INFO_RATE] = ADTS_RATES[ri];
    s.info[SND_INFO_CHANNELS] = cc;
    s.info16 = static_cast<uint16_t>((h[2] >> 6) + 1);
    spf = 1024;
  } else if (format == F_AC3) {
    if (!ac3_len(h)) return -1;
    s.info[SND_INFO_RATE] = AC3_RATES[h[4] >> 6];
    s.info[SND_INFO_CHANNELS] = ac3_channels(h);
    spf = 1536;
  } else {
    const MpHdr m = mp_hdr(h);
    if (!m.len) return -1;
    s.info[SND_INFO_RATE] = m.rate;
    s.info[SND_INFO_CHANNELS] = m.channels;
    spf = m.samples;
  }
  s.info[SND_INFO_BITS] = 16;
  s.format_code = format;
  in.pos = pos;
  in.end = flen;
  // The frames are counted for the length; the stream ends at the first that does not parse.
  uint64_t frames = 0;
  for (uint64_t p = pos; p < flen;) {
    const uint32_t n = next_len(c, in, p);
    if (!n) break;
    p += n;
    ++frames;
  }
  if (!frames) return -1;
  s.info[SND_INFO_MS] = static_cast<uint32_t>(frames * spf * 1000 / s.info[SND_INFO_RATE]);
  return 0;
}

uint8_t format_of(const char16_t* name) {
  switch (fmt_get_media_type_by_ext(name)) {
    case FMT_TYPE_AAC: return F_AAC;
    case FMT_TYPE_AC3: return F_AC3;
    case FMT_TYPE_MP3: return F_MPEG;
    case FMT_TYPE_WAV:
    case FMT_TYPE_PCM: return F_PCM;
    default: return 0xFF;
  }
}

int32_t read_info(fmt_handle_t* h) {
  fmt_media_context_t* c = h->ctx;
  Instance& in = *I(h);
  fmt_sound_info_t& s = S(c);
  std::memset(s.info, 0, sizeof s.info);
  s.info16 = 0;
  const uint64_t flen = file_len(c);
  const uint8_t f = format_of(c->head.name);
  const int32_t rc = f == F_PCM ? parse_wave(c, in, flen) : parse_frames(c, in, flen, f);
  if (rc < 0) {
    printk("SNDDEMUX fmt_snddemux_process(): unsupported sound file");
    return -1;
  }
  s.data_start = static_cast<uint32_t>(in.pos);
  c->head.info_present = 1;
  c->head.file_parsed = 1;
  return 0;
}

// ---- feeding ----

int32_t feed_eos(fmt_media_context_t* c, Instance& in) {
  const iavobj_t* o = S(c).obj;
  if (in.eos_fed || !o) return 0;
  const uint32_t d = iavobj_get_desc_buf_wp(o->id);
  if (d == IAVOBJ_NO_ADDR) return 0;
  *dram_at<bits_info_t>(d) = bits_info_t{BITS_FRAME_EOS, 0, iavobj_get_desc_bitsbuf(o->id),
                                         bits_size_flags(BITS_PIC_EOS, 1)};
  if (iavobj_update_desc_buf_wp(o->id) < 0) return -1;
  in.eos_fed = 1;
  S(c).last_pts = FMT_NO_TIME;
  return 0;
}

// Feeds up to `count` frames (0: as many as the ring takes); the frames fed, or -1.
int32_t feed(fmt_handle_t* h, uint32_t count) {
  fmt_media_context_t* c = h->ctx;
  Instance& in = *I(h);
  fmt_sound_info_t& s = S(c);
  if (!c->head.info_present && read_info(h) < 0) return -1;
  const uint32_t rate = s.info[SND_INFO_RATE] ? s.info[SND_INFO_RATE] : 48000;
  int32_t fed = 0;
  while (count == 0 || static_cast<uint32_t>(fed) < count) {
    const uint32_t n = next_len(c, in, in.pos);
    if (!n) return feed_eos(c, in) < 0 ? -1 : fed;
    if (!s.stream1->seek || s.stream1->seek(s.stream1_ctx, static_cast<int64_t>(in.pos), 0) < 0)
      return -1;
    const int32_t got = fmt_demux_feed_audio(FMT_CTX_SOUND, c, n, 0);
    if (got < 0) return -1;
    if (got == 0) break;  // the ring is full
    in.pos += n;
    ++s.frames;
    const uint32_t spf = s.format_code == F_AC3    ? 1536
                         : s.format_code == F_ADPCM ? s.info[SND_INFO_BLOCK]
                         : s.format_code == F_MPEG  ? 1152
                                                    : 1024;
    s.last_pts = uint64_t{s.frames} * spf * 90000 / rate;
    ++fed;
  }
  return fed;
}

// ---- the format's operations ----

int32_t demux_init() {
  if (st.inited) return 0;
  if (!create_mutex(&st.mtx, "SNDDEMUX fmt can't create mutex")) return -1;
  st.inst.fill(Instance{});
  st.inited = true;
  return 0;
}
int32_t zero() { return 0; }
int32_t refuse(uintptr_t, uintptr_t, uintptr_t) { return -1; }

int32_t demux_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: return format_of(reinterpret_cast<const char16_t*>(arg)) != 0xFF ? 3 : -1;
    case FMT_FN_KIND: return FMT_KIND_DEMUXER;
    default: printk("SNDDEMUX fmt_snddemux_func() no such command 0x%x", cmd); return -1;
  }
}

int32_t demux_open(fmt_handle_t* h) {
  if (!st.inited || !h || !h->ctx || h->ctx->head.type != FMT_CTX_SOUND) return -1;
  Instance* in = take_instance(st.mtx, st.inst, "SNDDEMUX fmt has too many instances");
  if (!in) return -1;
  fmt_media_context_t* c = h->ctx;
  c->head.io_error = 0;
  const STREAM_DESC* sd = S(c).stream1;
  if (!sd || !S(c).stream1_ctx || sd->open(S(c).stream1_ctx, c->head.name, u"r") != 0) {
    printk("fmt_snddemux_open(): cannot open the sound file");
    ModuleLock lock(st.mtx);
    *in = Instance{};
    return -1;
  }
  h->instance = in;
  S(c).frames = 0;
  S(c).last_pts = 0;
  // A context whose information is cached starts at its frames without parsing again; the
  // frames' end is found by their headers.
  if (c->head.info_present) {
    in->pos = S(c).data_start;
    in->end = file_len(c);
    in->wave = S(c).format_code == F_PCM || S(c).format_code == F_ADPCM;
    if (in->wave && read_info(h) < 0) {
      sd->close(S(c).stream1_ctx);
      ModuleLock lock(st.mtx);
      *in = Instance{};
      h->instance = nullptr;
      return -1;
    }
  }
  return 0;
}

int32_t demux_close(fmt_handle_t* h) {
  if (!st.inited || !h || !h->ctx || !h->instance) return -1;
  const STREAM_DESC* sd = S(h->ctx).stream1;
  const int32_t rc = sd ? sd->close(S(h->ctx).stream1_ctx) : -1;
  ModuleLock lock(st.mtx);
  *I(h) = Instance{};
  h->instance = nullptr;
  return rc;
}

int32_t demux_process(fmt_handle_t* h, uint32_t mode, uint32_t a, uint32_t) {
  if (!h || !h->ctx || !h->instance) return -1;
  switch (mode) {
    case FMT_OP_INFO: return read_info(h);
    case FMT_OP_FORWARD:
    case 0xA: return feed(h, a);  // playing on from where the last feed stopped
    default: return 0;
  }
}

}  // namespace

uint32_t fmt_snddemux_frame_len(uint8_t format, const uint8_t* h, uint32_t n) {
  if (!h || n < HDR) return 0;
  return frame_len(format, h);
}

const fmt_ops_t fmt_snddemux{demux_init, zero,       zero,      refuse,       refuse,
                             demux_func, zero,       demux_open, demux_close, demux_process};
