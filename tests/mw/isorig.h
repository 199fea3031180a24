// The ISO muxer's test rig, shared by its tests and its benchmark: pictures, audio frames and
// text frames handed over by a scripted stand-in for the recorder's mux manager through rings in
// DRAM (text frames also straight from an extension track's buffer object), a stand-in DMF that
// puts the index files in D:\DCIM, and a movie context set up as the recorder sets it.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"

namespace isorig {

using Bytes = std::vector<uint8_t>;
inline uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---- media made at test time ----

struct Frame {
  Bytes au;  // start code, delimiter, [SPS, PPS], [SEI], one slice; 4-byte start codes
  uint32_t pts;
  bool idr;
  uint8_t type;  // as the DSP's descriptor carries it
};

struct Media {
  std::vector<Frame> video;
  std::vector<int64_t> src_pts;  // encoder's presentation times in decode order (90 kHz)
  std::vector<Bytes> audio;
  // Extra (text) tracks: samples and period in 90 kHz ticks.
  std::vector<std::vector<Bytes>> text;
  std::vector<uint32_t> text_period;
  // Per text track, the buffer object its frames are taken from instead of the list (an extension
  // track's, filled by its task); 0 or missing: the list.
  std::vector<uint32_t> text_obj;
  uint32_t spf = 1024, rate = 48000, channels = 1, audio_type = 0, bits = 16;
};

// ---- the scripted mux manager over rings in DRAM ----

struct Lane {
  const std::vector<Bytes>* frames = nullptr;
  std::vector<uint32_t> pts;
  std::vector<uint8_t> types;
  uint8_t* base = nullptr;
  uint32_t size = 0, wp = 0;
  size_t produced = 0, read = 0;
  std::vector<bits_info_t> desc;
  size_t limit = SIZE_MAX;  // frames offered to this file (the rest wait)
  // A buffer object the frames come from instead, as the recorder's mux manager reads it: the
  // next descriptor only, not yet filled while the object is empty. Each descriptor consumed is
  // kept in `desc`.
  uint32_t obj = 0;
  std::map<size_t, int32_t> once;  // results given once when frame i is asked for
  bits_info_t eos{BITS_FRAME_EOS, 0, 0, bits_size_flags(BITS_PIC_EOS, 0)};

  // Frames offered in all: the list repeated (0: the list once), each pass `cycle` ticks later.
  size_t total = 0;
  uint32_t cycle = 0;
  size_t count() const { return total ? total : frames->size(); }

  int32_t peek(uint32_t n, bits_info_t** out) {
    const size_t i = read + n - 1;
    if (auto it = once.find(i); it != once.end()) {
      const int32_t r = it->second;
      once.erase(it);
      return r;
    }
    if (obj) {
      if (n != 1) return 0x81;
      const uint32_t at = iavobj_get_desc_buf_rp(obj);
      if (at == IAVOBJ_NO_ADDR) return 2;
      *out = dram_at<bits_info_t>(at);
      return 0;
    }
    if (i >= count()) {
      *out = &eos;
      return i == count() ? 0x41 : 2;
    }
    if (i >= limit) return 2;
    while (produced <= i) {
      const size_t k = produced % frames->size(), pass = produced / frames->size();
      const Bytes& f = (*frames)[k];
      if (wp + f.size() > size) wp = 0;  // a frame past the limit would wrap: most do not
      const uint32_t at = wp;
      const size_t first = std::min<size_t>(f.size(), size - at);
      std::memcpy(base + at, f.data(), first);
      if (first < f.size()) std::memcpy(base, f.data() + first, f.size() - first);
      wp = static_cast<uint32_t>((at + f.size() + 31) / 32 * 32 % size);
      const uint32_t t = pts.empty() ? 0 : static_cast<uint32_t>((pts[k] + pass * cycle) & 0x3FFFFFFF);
      desc.push_back({static_cast<uint32_t>(produced), t, dram_phys(base + at),
                      bits_size_flags(static_cast<uint32_t>(f.size()), types.empty() ? 0 : types[k])});
      ++produced;
    }
    *out = &desc[i];
    return 0;
  }

  void consumed() {
    ++read;
    if (!obj) return;
    const uint32_t at = iavobj_get_desc_buf_rp(obj);
    if (at == IAVOBJ_NO_ADDR) return;
    desc.push_back(*dram_at<bits_info_t>(at));
    iavobj_dsp_update_bits_rp(obj, (bits_pic_size(desc.back()) + 31) / 32 * 32);
    iavobj_update_desc_buf_rp(obj);
  }

  // The frames' ring: the object's bits area.
  void use_object() {
    uint32_t info[6] = {};
    iavobj_get_bits_buf_info(obj, info);
    base = static_cast<uint8_t*>(dram_ptr(info[1]));
    size = info[2] - info[1] + 1;
  }
};

struct Script {
  Lane video, audio;
  std::array<Lane, 2> text;
  std::vector<Bytes> video_bytes;
  // Runs when video frame i is first asked for (on the recorder's task).
  std::function<void(size_t i)> on_video;
  size_t seen = 0;
  // Runs on the recorder's task before each close.
  std::function<void()> before_close;
};
inline Script sc;

inline int32_t copy_index_desc(fmt_media_context_t*, uint32_t n, bits_info_t** out) {
  const size_t i = sc.video.read + n - 1;
  if (sc.on_video && i >= sc.seen) {
    sc.seen = i + 1;
    sc.on_video(i);
  }
  return sc.video.peek(n, out);
}
inline int32_t inc_index_count(fmt_media_context_t*) {
  ++sc.video.read;
  return 0;
}
inline int32_t peek_frame(fmt_media_context_t*, uint32_t n, bits_info_t** out) { return sc.audio.peek(n, out); }
inline int32_t frame_consumed(fmt_media_context_t*) {
  ++sc.audio.read;
  return 0;
}
inline int32_t peek_track(fmt_media_context_t*, uint32_t t, uint32_t n, bits_info_t** out) {
  return t < 2 && sc.text[t].frames ? sc.text[t].peek(n, out) : 0x81;
}
inline int32_t track_consumed(fmt_media_context_t*, uint32_t t) {
  sc.text[t].consumed();
  return 0;
}
inline constexpr fmt_mmgr_ops_t MMGR{copy_index_desc, inc_index_count, peek_frame, frame_consumed, peek_track, track_consumed};

// The stand-in DMF: the index files go to D:\DCIM.
inline int32_t dmf_init() { return 0; }
inline int32_t dmf_layout(uintptr_t, uintptr_t) { return 0; }
inline int32_t dmf_func(uint32_t cmd, uintptr_t, uintptr_t a2) {
  if (cmd != 0xBC000073) return -1;
  auto* req = reinterpret_cast<IDX_DMF_PATH_REQ*>(a2);
  if (!req || req->kind != 2 || req->units < 8) return -1;
  std::memcpy(req->path, u"D:\\DCIM", sizeof u"D:\\DCIM");
  return 0;
}
inline constexpr MW_MODULE_DESC DMF{dmf_init, nullptr, nullptr, dmf_layout, nullptr, dmf_func, nullptr};

// ---- one recording ----

struct Movie {
  uint32_t type = FMT_ISO_MP4;
  uint32_t m = 1, n = 15, hierarchy = 0;
  bool header_at_open = false;
  // The stream the movie goes through, by its start-up row.
  int stream_row = MW_ROW_STREAM_FILE;
  uint32_t thumb = 90000;
  uint32_t frame_limit = 9000, size_limit_kb = 0;
  uint32_t ring = 1u << 20;
  // The video repeated to this many frames (0: as it is).
  size_t repeat = 0;
  // The stream's write alignment: the file grows in reserved runs of this many bytes (0: none).
  uint32_t align = 0;
};
struct Recorder {
  fmt_media_context_t ctx{};
  fmt_handle_t h{};
  const STREAM_DESC* sd = nullptr;
  STREAM_CONTEXT* sctx = nullptr;
  const INDEX_DESC* id = nullptr;
  INDEX_CONTEXT* ictx = nullptr;
  std::vector<uint32_t> cache = std::vector<uint32_t>(12 * 1024);

  // False when the index, the stream or their contexts are missing.
  bool setup(const Media& md, const Movie& mv, uint8_t* vring, uint32_t vsize, uint8_t* aring, uint32_t asize) {
    align = mv.align;
    const int32_t root = 3;
    mw_set_root_drive(&root);
    int32_t dmf = -1;
    AMP_dmf_cmd(0xBC000001, U(&DMF), U(&dmf));
    int32_t idx = -1;
    AMP_index_cmd(IDX_CMD_REGISTER, U(&idx_temp_desc), U(&idx));
    AMP_index_cmd(IDX_CMD_GET_DESC, static_cast<uintptr_t>(idx < 0 ? 0 : idx), U(&id));
    if (!ictx) AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&ictx));
    AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(mw_impl_ids[mv.stream_row]), U(&sd));
    if (!sctx) AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&sctx));
    if (!id || !ictx || !sd || !sctx) return false;
    fmt_isomux_set_mmgr(&MMGR);
    fmt_isomux_set(0, FMT_ISO_HEADER_AT_OPEN, mv.header_at_open);
    fmt_isomux_set(0, FMT_ISO_THUMB_SPACE, mv.thumb);
    ctx.head.type = FMT_CTX_MOVIE;
    fmt_reset_media_context(&ctx, u"");
    fmt_movie_info_t& m = ctx.movie;
    m.stream1 = sd;
    m.stream1_ctx = sctx;
    m.index_ops = id;
    m.index_instance = ictx;
    m.index_block = cache.data();
    m.video_type = 1;
    m.m = static_cast<uint16_t>(mv.m);
    m.n = static_cast<uint16_t>(mv.n);
    m.hierarchy = static_cast<uint16_t>(mv.hierarchy);
    m.idr_interval = 1;
    m.width = m.display_width = 320;
    m.height = m.display_height = 240;
    m.par_h = m.par_v = 1;
    m.aspect_x = 4;
    m.aspect_y = 3;
    m.time_scale = 90000;
    m.frame_tick = 3000;
    m.pts_clock = 90000;
    m.rate_divisor = 1;
    m.rate_factor = 1.0;
    m.video_tick = 3000.0;
    // libx264 sends the P picture before the B pictures that precede it.
    m.fixed_offset = 1;
    m.frame_limit = mv.frame_limit;
    m.size_limit = mv.size_limit_kb;
    m.video_ring_base = dram_phys(vring);
    m.video_ring_limit = dram_phys(vring + vsize);
    m.audio_type = md.audio_type;
    if (md.audio_type) {
      m.channels = md.channels;
      m.sample_rate = md.rate;
      m.audio_samples_per_frame = static_cast<uint16_t>(md.spf);
      m.bits_per_sample = static_cast<uint8_t>(md.audio_type == 17 ? 4 : md.bits);
      m.audio_frame_duration = double(md.spf) * 90000.0 / md.rate;
      m.audio_ring_base = dram_phys(aring);
      m.audio_ring_limit = dram_phys(aring + asize);
    }
    return true;
  }

  uint32_t align = 0;

  int32_t open(const char16_t* name, uint32_t type) {
    fmt_movie_info_t& m = ctx.movie;
    std::u16string n(name);
    std::copy(n.begin(), n.end(), ctx.head.name);
    ctx.head.name[n.size()] = 0;
    std::u16string idx = n.substr(0, n.rfind(u'.')) + u".IDX";
    std::copy(idx.begin(), idx.end(), m.index_name);
    m.index_name[idx.size()] = 0;
    // A stream that ended in the last file stays ended.
    m.video_last_pts = 0;
    m.audio_last_pts = m.audio_type && sc.audio.frames && sc.audio.read <= sc.audio.frames->size() ? 0 : FMT_NO_TIME;
    m.first_pts = 0;
    m.unwrapped_pts = 0;
    m.video_frame_counter = 0;
    m.video_read_pos = m.audio_read_pos = 0;
    for (uint32_t t = 0; t < m.extra_count; ++t) {
      m.extra[t].last_pts = m.extra[t].start;
      m.extra[t].read_count = 0;
    }
    if (sd->open(sctx, name, u"w") != 0) return -100;
    if (align && sd->set_param(sctx, MW_STREAM_WR_ALIGNMENT, align) != 0) return -101;
    h = fmt_handle_t{FMT_CTX_MOVIE, &ctx, nullptr};
    const fmt_ops_t* ops = type == FMT_ISO_MOV ? &fmt_movmux : &fmt_mp4mux;
    const int32_t rc = ops->open(&h);
    if (rc < 0) sd->close(sctx);
    return rc;
  }
  int32_t run() {
    for (int spins = 0; spins < 1000000; ++spins) {
      const int32_t rc = fmt_isomux_process(&h, FMT_OP_FORWARD, 0);
      if (rc == FMT_MUX_NOT_READY) continue;
      if (rc < 0) return rc;
    }
    return -99;
  }
  int32_t close(uint32_t type) {
    const fmt_ops_t* ops = type == FMT_ISO_MOV ? &fmt_movmux : &fmt_mp4mux;
    const int32_t rc = ops->close(&h);
    sd->close(sctx);
    return rc;
  }
  ~Recorder() {
    if (sctx) AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(sctx));
    if (ictx) AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(ictx));
  }
};

// The recorder of the running recording (for the script's hooks).
inline Recorder* live = nullptr;

}  // namespace isorig
