// The muxers' test rig, shared by their tests and benchmarks (ISO, AVI, dummy, pre-record):
// pictures from the DSP model's encoder and audio frames made by ffmpeg at test time, and text
// frames, handed over by a scripted stand-in for the recorder's mux manager through rings in DRAM
// (text frames also straight from an extension track's buffer object), a stand-in DMF that puts
// the index files in D:\DCIM, a movie context set up as the recorder sets it, and a card image to
// record on with the outside judges' calls.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "arch/dram.h"

#include <memory>
#include "match.h"

#include "dmf_standin.h"
#include "dsp/iavobj.h"
#include "ff.h"
#include "host.h"
#include "judge.h"
#include "mw/aviedit.h"
#include "mw/avimux.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isoedit.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "powercut.h"
#include "sim/sd_card.h"
#include "sim/video.h"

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

// The MSMP4 writer has no format table: the rig makes one of its calls, as its user would.
inline int32_t msmp4_process(fmt_handle_t* h, uint32_t mode, uint32_t limit, uint32_t) {
  return fmt_msmp4mux_process(h, mode, limit);
}
inline int32_t msmp4_zero() { return 0; }
inline const fmt_ops_t msmp4_ops = {
    msmp4_zero,        msmp4_zero, msmp4_zero,        fmt_isomux_set,     fmt_isomux_get,
    fmt_msmp4mux_func, msmp4_zero, fmt_msmp4mux_open, fmt_msmp4mux_close, msmp4_process};

// Nor has the 3GP writer: its user calls the core with the 3GP type.
inline int32_t gp3_open(fmt_handle_t* h) { return fmt_isomux_open(h, FMT_ISO_3GP); }
inline int32_t gp3_close(fmt_handle_t* h) { return fmt_isomux_close(h, FMT_ISO_3GP); }
inline int32_t gp3_process(fmt_handle_t* h, uint32_t mode, uint32_t limit, uint32_t) {
  return fmt_isomux_process(h, mode, limit);
}
inline const fmt_ops_t gp3_ops = {msmp4_zero,     msmp4_zero,      msmp4_zero, fmt_isomux_set,
                                  fmt_isomux_get, fmt_3gpmux_func, msmp4_zero, gp3_open,
                                  gp3_close,      gp3_process};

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
      const uint32_t t =
          pts.empty() ? 0 : static_cast<uint32_t>((pts[k] + pass * cycle) & 0x3FFFFFFF);
      desc.push_back(
          {static_cast<uint32_t>(produced), t, dram_phys(base + at),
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
inline int32_t peek_frame(fmt_media_context_t*, uint32_t n, bits_info_t** out) {
  return sc.audio.peek(n, out);
}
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
// The video frames offered and not yet taken, the end-of-stream marker counted as one.
inline int32_t get_frames(fmt_media_context_t*, bits_info_t* last) {
  Lane& l = sc.video;
  const size_t avail = std::min(l.count(), l.limit);
  const size_t n = avail > l.read ? avail - l.read : 0;
  if (l.limit > l.count()) {
    if (last) *last = l.eos;
    return static_cast<int32_t>(n + 1);
  }
  bits_info_t* d = nullptr;
  if (n && last && l.peek(static_cast<uint32_t>(n), &d) == 0) *last = *d;
  return static_cast<int32_t>(n);
}
inline constexpr fmt_mmgr_ops_t MMGR{copy_index_desc, inc_index_count, peek_frame, frame_consumed,
                                     peek_track,      track_consumed,  get_frames};

// The stand-in DMF: the index files go to D:\DCIM; a movie's temporary index is named for it with
// the extension "IDX"; the files of one split recording, when a test names them, are the segments
// of their first file (full names, in order).
inline std::vector<std::u16string> segments;
inline int32_t dmf_init() { return 0; }
inline int32_t dmf_layout(uintptr_t, uintptr_t) { return 0; }
inline int32_t dmf_func(uint32_t cmd, uintptr_t, uintptr_t a2) {
  const auto* blk = reinterpret_cast<const uintptr_t*>(a2);
  const bool first = cmd == DMF_GET_SEGMENT_NUM || cmd == DMF_GET_SPLIT_FILE;
  if (first && (segments.empty() || reinterpret_cast<const char16_t*>(blk[1]) != segments[0]))
    return -1;
  if (cmd == DMF_GET_SEGMENT_NUM) return static_cast<int32_t>(segments.size());
  if (cmd == DMF_GET_SPLIT_FILE) {
    if (blk[4] >= segments.size()) return -1;
    const std::u16string& f = segments[blk[4]];
    std::copy(f.c_str(), f.c_str() + f.size() + 1, reinterpret_cast<char16_t*>(blk[2]));
    return 0;
  }
  if (cmd == DMF_GET_TMP_FILE) {
    const auto* a = reinterpret_cast<const uintptr_t*>(a2);
    auto* out = reinterpret_cast<char16_t*>(a[0]);
    const auto* ref = reinterpret_cast<const char16_t*>(a[2]);
    size_t n = 0, dot = 0;
    for (; ref[n]; ++n)
      if (ref[n] == u'.') dot = n;
    if (!dot || dot + 5 > a[1]) return -1;
    std::copy(ref, ref + dot + 1, out);
    std::copy(u"IDX", u"IDX" + 4, out + dot + 1);
    return 0;
  }
  if (cmd == DMF_CHECK_COR_FILE) {
    // A movie's companion picture: the same name with the extension "THM", when on the card.
    auto* out = reinterpret_cast<char16_t*>(blk[1]);
    const auto* movie = reinterpret_cast<const char16_t*>(blk[3]);
    if (!out || !movie || blk[0] != DCF_COR_THM) return -1;
    std::u16string n(movie);
    const size_t dot = n.rfind(u'.');
    if (dot == std::u16string::npos) return -1;
    n = n.substr(0, dot + 1) + u"THM";
    out[0] = 0;
    if (mw_get_file_size(n.c_str()) == 0) return 0;
    std::copy(n.c_str(), n.c_str() + n.size() + 1, out);
    return 1;
  }
  if (cmd != 0xBC000073) return -1;
  auto* req = reinterpret_cast<IDX_DMF_PATH_REQ*>(a2);
  if (!req || req->kind != 2 || req->units < 8) return -1;
  std::memcpy(req->path, u"D:\\DCIM", sizeof u"D:\\DCIM");
  return 0;
}
inline constexpr MW_MODULE_DESC DMF{dmf_init, nullptr,  nullptr, dmf_layout,
                                    nullptr,  dmf_func, nullptr};

// The root drive D:, the stand-in DMF and the temporary-file index back-end, as the recorder
// finds them (on the card's task); the index back-end's id.
inline int32_t card_services() {
  const int32_t root = 3;
  mw_set_root_drive(&root);
  dmf_stand_in(&DMF);
  dmf_config_map(DMF_VR_ALL, DMF_ID_DCF);
  int32_t idx = -1;
  AMP_index_cmd(IDX_CMD_REGISTER, U(&idx_temp_desc), U(&idx));
  return idx;
}

// ---- one recording ----

struct Movie {
  uint32_t type = FMT_ISO_MP4;
  uint32_t m = 1, n = 15, hierarchy = 0;
  bool header_at_open = false;
  // The stream the movie goes through, by its start-up row.
  int stream_row = MW_ROW_STREAM_FILE;
  uint32_t thumb = 90000;
  uint32_t avi_thumb = 0;
  uint32_t frame_limit = 9000, size_limit_kb = 0;
  // The picture size the movie's header states.
  uint16_t width = 320, height = 240;
  uint32_t ring = 1u << 20;
  // The video repeated to this many frames (0: as it is).
  size_t repeat = 0;
  // The stream's write alignment: the file grows in reserved runs of this many bytes (0: none).
  uint32_t align = 0;
  // The context's tail-cut enable byte; the AVI muxer's fixed RIFF size limit and tail cut.
  uint8_t cut_enable = 0;
  uint32_t avi_riff_mb = 0xFFFFFFFF;
  uint16_t avi_cut_ms = 0;
  // The encoder's bit rate (bits a second; 0: unknown) and the index buffer's size as the caller
  // states it (0: not stated).
  uint32_t enc_rate = 0, index_block_bytes = 0;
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
  bool setup(const Media& md, const Movie& mv, uint8_t* vring, uint32_t vsize, uint8_t* aring,
             uint32_t asize) {
    align = mv.align;
    const int32_t idx = card_services();
    AMP_index_cmd(IDX_CMD_GET_DESC, static_cast<uintptr_t>(idx < 0 ? 0 : idx), U(&id));
    if (!ictx) AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&ictx));
    AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(mw_impl_ids[mv.stream_row]), U(&sd));
    if (!sctx) AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&sctx));
    if (!id || !ictx || !sd || !sctx) return false;
    fmt_isomux_set_mmgr(&MMGR);
    // Not registered at start-up: its user initialises it (once per boot).
    if (mv.type == FMT_ISO_MSMP4 || mv.type == FMT_ISO_3GP) fmt_isomux_init(mv.type);
    fmt_isomux_set(0, FMT_ISO_HEADER_AT_OPEN, mv.header_at_open);
    fmt_isomux_set(0, FMT_ISO_THUMB_SPACE, mv.thumb);
    if (mv.type == FMT_TYPE_AVI) {
      fmt_avimux.set(0, FMT_AVI_THUMB_SPACE, mv.avi_thumb);
      fmt_avimux_fixed_settings(mv.avi_riff_mb, mv.avi_cut_ms);
    }
    ctx.head.type = FMT_CTX_MOVIE;
    fmt_reset_media_context(&ctx, u"");
    fmt_movie_info_t& m = ctx.movie;
    m.stream1 = sd;
    m.stream1_ctx = sctx;
    m.index_ops = id;
    m.index_instance = ictx;
    m.index_block = cache.data();
    // An AVI names the video by its FourCC ("H264").
    m.video_type = mv.type == FMT_TYPE_AVI ? 0x34363248 : 1;
    m.m = static_cast<uint16_t>(mv.m);
    m.n = static_cast<uint16_t>(mv.n);
    m.hierarchy = static_cast<uint16_t>(mv.hierarchy);
    m.idr_interval = 1;
    m.width = m.display_width = mv.width;
    m.height = m.display_height = mv.height;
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
    m.cut_enable = mv.cut_enable;
    m.enc_rate[0] = mv.enc_rate;
    m.index_block_size = mv.index_block_bytes;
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

  // The muxer of a type: FMT_ISO_MOV, FMT_ISO_MP4, FMT_ISO_MSMP4, FMT_ISO_3GP or FMT_TYPE_AVI.
  static const fmt_ops_t* ops_of(uint32_t type) {
    return type == FMT_ISO_MOV     ? &fmt_movmux
           : type == FMT_TYPE_AVI  ? &fmt_avimux
           : type == FMT_ISO_MSMP4 ? &msmp4_ops
           : type == FMT_ISO_3GP   ? &gp3_ops
                                   : &fmt_mp4mux;
  }
  const fmt_ops_t* ops = &fmt_mp4mux;

  int32_t open(const char16_t* name, uint32_t type) {
    ops = ops_of(type);
    fmt_movie_info_t& m = ctx.movie;
    std::u16string n(name);
    std::copy(n.begin(), n.end(), ctx.head.name);
    ctx.head.name[n.size()] = 0;
    std::u16string idx = n.substr(0, n.rfind(u'.')) + u".IDX";
    std::copy(idx.begin(), idx.end(), m.index_name);
    m.index_name[idx.size()] = 0;
    // A stream that ended in the last file stays ended.
    m.video_last_pts = 0;
    m.audio_last_pts = m.audio_type && sc.audio.frames && sc.audio.read <= sc.audio.frames->size()
                           ? 0
                           : FMT_NO_TIME;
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
    const int32_t rc = ops_of(type)->open(&h);
    if (rc < 0) sd->close(sctx);
    return rc;
  }
  int32_t run() {
    for (int spins = 0; spins < 1000000; ++spins) {
      const int32_t rc = ops->process(&h, FMT_OP_FORWARD, 0, 0);
      if (rc == FMT_MUX_NOT_READY) continue;
      if (rc < 0) return rc;
    }
    return -99;
  }
  int32_t close(uint32_t type) {
    const int32_t rc = ops_of(type)->close(&h);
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

using mwrig::MiB;

// ---- media made at test time ----

inline void must(const std::string& cmd) {
  const auto r = hosttest::run(cmd);
  ASSERT_EQ(r.rc, 0) << cmd << "\n" << r.out;
}

// Video of `frames` pictures from the DSP model's encoder at 30 fps: M - 1 B-frames (a pyramid for
// M = 4), an I picture every N and an IDR picture every `idr_interval` of them, in decode order
// with their 90 kHz times.
inline void make_video(Media& md, const std::string&, uint32_t m, uint32_t n, uint32_t frames,
                       const std::string& size = "320x240", int idr_interval = 1) {
  sim::video::EncoderConfig cfg;
  cfg.width = std::stoi(size.substr(0, size.find('x')));
  cfg.height = std::stoi(size.substr(size.find('x') + 1));
  cfg.fps_num = 30;
  cfg.fps_den = 1;
  cfg.M = static_cast<int>(m);
  cfg.N = static_cast<int>(n);
  cfg.idr_interval = idr_interval;
  cfg.bitrate = static_cast<uint32_t>(cfg.width * cfg.height * 8);
  cfg.cheap = frames > 1000;  // the long runs only count frames and tables
  sim::video::FrameSource src(cfg);
  src.set_length(frames);
  for (sim::video::FrameSource::Frame f; src.next(&f);) {
    md.src_pts.push_back(f.pts);
    md.video.push_back({std::move(f.bytes), f.pts + 0x1000, f.type == sim::video::PIC_IDR, f.type});
  }
  ASSERT_EQ(md.video.size(), frames);
}

// The file ffmpeg makes with `cmd` followed by an output name, made once per process: a group's
// cases ask for the same few clips again, and each start of ffmpeg costs about half a CPU second.
// Empty (and a failure) when ffmpeg fails.
inline Bytes ffmpeg_made(const std::string& dir, const std::string& cmd, const std::string& name) {
  static std::map<std::string, Bytes> made;
  if (const auto it = made.find(cmd); it != made.end()) return it->second;
  const std::string file = dir + "/" + name;
  const auto r = hosttest::run(cmd + " " + file);
  if (r.rc != 0) {
    ADD_FAILURE() << cmd << "\n" << r.out;
    return {};
  }
  return made.emplace(cmd, hosttest::read_file(file)).first->second;
}

// AAC frames (ADTS headers stripped), AC-3 frames (192 kb/s: 768 bytes each), IMA ADPCM blocks or
// PCM frames of ffmpeg's sine (or of another lavfi source).
inline void make_audio(Media& md, const std::string& dir, uint32_t type, uint32_t frames,
                       const std::string& source = "sine=frequency=440") {
  md.audio_type = type;
  const double secs = (frames + 2) * double(md.spf) / md.rate;
  const std::string src = "ffmpeg -v error -y -f lavfi -i " + source +
                          ":sample_rate=" + std::to_string(md.rate) + " -t " +
                          std::to_string(secs) + " -ac " + std::to_string(md.channels);
  if (type == 0x2000) {
    md.spf = 1536;
    const double s3 = (frames + 2) * 1536.0 / md.rate;
    const Bytes s = ffmpeg_made(dir,
                                "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                                    std::to_string(md.rate) + " -t " + std::to_string(s3) +
                                    " -ac " + std::to_string(md.channels) +
                                    " -c:a ac3 -b:a 192k -f ac3",
                                "a.ac3");
    for (size_t i = 0; i + 768 <= s.size() && md.audio.size() < frames; i += 768)
      md.audio.emplace_back(s.begin() + static_cast<long>(i),
                            s.begin() + static_cast<long>(i + 768));
  } else if (type == 255) {
    const Bytes s = ffmpeg_made(dir, src + " -c:a aac -b:a 64k -f adts", "a.aac");
    for (size_t i = 0; i + 7 <= s.size() && md.audio.size() < frames;) {
      const size_t len = (s[i + 3] & 3u) << 11 | s[i + 4] << 3 | s[i + 5] >> 5;
      const size_t hl = (s[i + 1] & 1) ? 7 : 9;
      md.audio.emplace_back(s.begin() + static_cast<long>(i + hl),
                            s.begin() + static_cast<long>(i + len));
      i += len;
    }
  } else {
    if (type == 17) md.spf = 1017;  // blocks of 512 bytes for a mono stream
    const uint32_t block = type == 17 ? 4 * md.channels + 4 * md.channels * (md.spf - 1) / 8
                                      : md.spf * md.channels * 2;
    const Bytes s = ffmpeg_made(dir,
                                src +
                                    (type == 17 ? " -c:a adpcm_ima_wav -block_size " +
                                                      std::to_string(block)
                                                : " -c:a pcm_s16le") +
                                    " -f wav",
                                "a.wav");
    size_t at = 12;
    while (at + 8 <= s.size() && std::memcmp(&s[at], "data", 4) != 0)
      at += 8 + (s[at + 4] | s[at + 5] << 8 | s[at + 6] << 16 | uint32_t(s[at + 7]) << 24);
    at += 8;
    for (; at + block <= s.size() && md.audio.size() < frames; at += block)
      md.audio.emplace_back(s.begin() + static_cast<long>(at),
                            s.begin() + static_cast<long>(at + block));
  }
  ASSERT_EQ(md.audio.size(), frames);
}

struct Outcome {
  std::vector<std::string> files;
  std::vector<int32_t> ends;  // what process returned last, per file
  int32_t open_rc = 0, close_rc = 0;
  uint32_t video = 0, audio = 0;  // samples in the last file
};

struct Card {
  hosttest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  explicit Card(uint64_t bytes = 512 * MiB, const std::string& mkfs = "-s 8") {
    img = dir.file("card.img");
    mwrig::make_card(img, bytes, mkfs);
    must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(img) + " ::DCIM");
    boot();
  }
  // Starts the board (again) on the image as it is.
  void boot() {
    rig.reset();
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
  // The file copied out of the image (after unmounting).
  std::string out(const std::string& name) {
    const std::string path = dir.file(name);
    hosttest::write_file(path, mwrig::mcopy(img, "DCIM/" + name));
    return path;
  }
};

// The script's lanes over the media (their rings are set where they are taken): the pictures
// with their times and types, and the audio frames.
inline void script_media(const Media& md) {
  sc.video_bytes.reserve(md.video.size());
  for (const Frame& f : md.video) {
    sc.video_bytes.push_back(f.au);
    sc.video.pts.push_back(f.pts);
    sc.video.types.push_back(f.type);
  }
  sc.video.frames = &sc.video_bytes;
  sc.audio.frames = &md.audio;
}

// What a failed write may leave on the volume: clusters taken and not linked (lost), no damage.
using mwrig::damaged;

// Fills the rest of the card with one file, down to its last sector (on the card's task).
inline void fill_card() {
  FF_FILE* f = ff_fopen(mwrig::W(u"D:\\FILL.BIN"), mwrig::W(u"w"));
  if (!f) return;
  const std::vector<uint8_t> chunk(256 * 1024, 0x5A);
  while (ff_fwrite(chunk.data(), 1, static_cast<uint32_t>(chunk.size()), f) == chunk.size()) {}
  for (uint32_t n = 4096; n >= 512; n /= 2)
    while (ff_fwrite(chunk.data(), 1, n, f) == n) {}
  ff_fclose(f);
}

// Fills the card but for `bytes` (on the card's task): the room an edit's carving copies need.
inline void fill_card_but(uint32_t bytes) {
  FF_FILE* f = ff_fopen(mwrig::W(u"D:\\ROOM.BIN"), mwrig::W(u"w"));
  const std::vector<uint8_t> room(bytes, 1);
  ff_fwrite(room.data(), 1, static_cast<uint32_t>(room.size()), f);
  ff_fclose(f);
  fill_card();
  ff_remove(mwrig::W(u"D:\\ROOM.BIN"));
}

// Every card write fails from now on, until the card's faults are cleared.
inline void fail_card_writes(Card& card) {
  for (int op : {24, 25}) {
    sim::SdFault f;
    f.kind = sim::SdFault::DataCrc;
    f.opcode = op;
    f.count = 0;
    card.rig->board().sd.card(0)->inject(f);
  }
}

// Power fails after each card write of a recording's close, the card put back from `start`
// before each run; after the next boot the volume must have no damage and the movie (`name` in
// DCIM) be either `whole` or still hold `payload` unmoved, at its start or behind whole clusters
// put in front. `more` judges the rest of the card (true when right).
struct CloseCuts {
  int wrong = 0, kept_whole = 0, kept_payload = 0;
  powercut::Outcome out;
};
inline CloseCuts cut_the_close(Card& card, const std::string& start, const Media& md,
                               const Movie& mv, const std::string& name, const Bytes& whole,
                               const Bytes& payload, uint64_t cluster,
                               const std::function<bool()>& more = {});

// Records the media into one file (or several, following splits) on the card.
inline Outcome record(Card& card, const Media& md, const Movie& mv, const std::string& stem = "MOV",
                      const std::function<void()>& prep = {}) {
  Outcome o;
  sc = Script{};
  if (prep) prep();
  script_media(md);
  sc.video.total = mv.repeat;
  sc.video.cycle = static_cast<uint32_t>(md.video.size()) * 3000;
  for (size_t t = 0; t < md.text.size(); ++t) {
    sc.text[t].frames = &md.text[t];
    sc.text[t].obj = t < md.text_obj.size() ? md.text_obj[t] : 0;
  }
  EXPECT_TRUE(card.run([&] {
    void *vraw = nullptr, *vring = nullptr, *araw = nullptr, *aring = nullptr, *traw = nullptr,
         *tring = nullptr;
    const uint32_t vsize = mv.ring, asize = 256 * 1024, tsize = 64 * 1024;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vring, &vraw, vsize), 0);
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &aring, &araw, asize), 0);
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &tring, &traw, 2 * tsize), 0);
    sc.video.base = static_cast<uint8_t*>(vring);
    sc.video.size = vsize;
    sc.audio.base = static_cast<uint8_t*>(aring);
    sc.audio.size = asize;
    Recorder r;
    live = &r;
    ASSERT_TRUE(r.setup(md, mv, sc.video.base, vsize, sc.audio.base, asize));
    fmt_movie_info_t& mi = r.ctx.movie;
    mi.extra_count = static_cast<uint32_t>(md.text.size());
    for (size_t t = 0; t < md.text.size(); ++t) {
      Lane& l = sc.text[t];
      if (l.obj) {
        l.use_object();
      } else {
        l.base = static_cast<uint8_t*>(tring) + t * tsize;
        l.size = tsize;
      }
      mi.extra[t].type = mv.type == FMT_TYPE_AVI ? 0x20535047 : 1;  // "GPS " in an AVI
      mi.extra[t].ring_base = dram_phys(l.base);
      mi.extra[t].ring_limit = dram_phys(l.base + tsize);
      mi.extra[t].period = md.text_period[t];
      mi.extra[t].start = 0;
    }
    const std::string ext = mv.type == FMT_ISO_MOV    ? "MOV"
                            : mv.type == FMT_TYPE_AVI ? "AVI"
                            : mv.type == FMT_ISO_3GP  ? "3GP"
                                                      : "MP4";
    for (int k = 1; k < 10; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%04d.%s", stem.c_str(), k, ext.c_str());
      std::u16string w = u"D:\\DCIM\\";
      for (const char* p = name; *p; ++p) w.push_back(static_cast<char16_t>(*p));
      o.open_rc = r.open(w.c_str(), mv.type);
      if (o.open_rc < 0) break;
      o.files.push_back(name);
      const int32_t end = r.run();
      o.ends.push_back(end);
      o.video = r.ctx.movie.video_frames;
      o.audio = r.ctx.movie.audio_frames;
      if (end == FMT_MUX_FRAME_SPLIT || end == FMT_MUX_SIZE_SPLIT) {
        // The next file starts where this one stopped: the audio too.
        r.ctx.movie.video_last_pts = r.ctx.movie.audio_last_pts = FMT_NO_TIME;
        o.close_rc = r.close(mv.type);
        continue;
      }
      if (sc.before_close) sc.before_close();
      o.close_rc = r.close(mv.type);
      break;
    }
    live = nullptr;
    mw_mpl_rel(MW_IAV_POOL, traw);
    mw_mpl_rel(MW_IAV_POOL, vraw);
    mw_mpl_rel(MW_IAV_POOL, araw);
  }));
  card.rig->unmount();
  if (o.close_rc != 0 || o.open_rc != 0) {
    const std::string& t = card.rig->board().log_tap();
    std::printf("%s\n", t.substr(t.size() > 3000 ? t.size() - 3000 : 0).c_str());
  }
  return o;
}

// ---- the judges ----

inline std::string ffprobe(const std::string& file, const std::string& args) {
  return hosttest::run_judge("ffprobe -v error " + args + " " + file, {file}).out;
}

inline int count_of(const std::string& text, const std::string& key) {
  int n = 0;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
  return n;
}

inline std::string field(const std::string& text, const std::string& key) {
  hosttest::smatch mm;
  const hosttest::regex re(key + "=([^\\n]*)");
  return hosttest::regex_search(text, mm, re) ? std::string(mm[1]) : "";
}

// Three seconds of small pictures (anchor distance m, a key frame every 15), audio frames of a
// type (0: none) and text samples every 500 ms (0: no text track).
inline Media small_media(const std::string& dir, uint32_t m, uint32_t audio, uint32_t audio_frames,
                         int texts) {
  Media md;
  make_video(md, dir, m, 15, 90, "96x64");
  if (audio) make_audio(md, dir, audio, audio_frames);
  if (texts) {
    md.text.emplace_back();
    for (int i = 0; i < texts; ++i) {
      const std::string s = "$GPS," + std::to_string(i);
      md.text[0].emplace_back(s.begin(), s.end());
    }
    md.text_period.push_back(45000);
  }
  return md;
}

inline std::string dcim(const std::string& img) {
  return hosttest::run_judge("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(img) + " ::DCIM",
                             {img})
      .out;
}

// The packets of a movie, per stream, as ffmpeg reads them (hashes of their bytes).
inline std::vector<std::vector<std::string>> packets(const std::string& file) {
  const std::string out =
      hosttest::run_judge(
          "ffmpeg -v error -i " + file + " -map 0 -c copy -f framemd5 - 2>/dev/null", {file})
          .out;
  std::vector<std::vector<std::string>> p;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t s = static_cast<size_t>(std::stoi(line));
    if (p.size() <= s) p.resize(s + 1);
    p[s].push_back(line.substr(line.rfind(',') + 1));
  }
  return p;
}

// The payload of a movie: its `mdat` box's content.
inline Bytes payload(const Bytes& f) {
  for (size_t at = 0; at + 8 <= f.size();) {
    const uint32_t size = uint32_t{f[at]} << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
    if (size < 8 || at + size > f.size()) break;
    if (std::memcmp(&f[at + 4], "mdat", 4) == 0)
      return Bytes(f.begin() + static_cast<long>(at + 8), f.begin() + static_cast<long>(at + size));
    at += size;
  }
  return {};
}

// The decoded pictures' hashes, in display order.
inline std::vector<std::string> picture_hashes(const std::string& input) {
  const std::string out =
      hosttest::run("ffmpeg -v error " + input + " -map 0:v -f framemd5 - 2>/dev/null").out;
  std::vector<std::string> h;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    h.push_back(line.substr(line.rfind(',') + 1));
  }
  return h;
}

// The encoder's pictures as the muxer was given them, repeated to `frames`, decoded.
inline std::vector<std::string> source_hashes(const Media& md, size_t frames,
                                              const std::string& dir) {
  Bytes all;
  for (size_t i = 0; i < frames; ++i) {
    const Bytes& au = md.video[i % md.video.size()].au;
    all.insert(all.end(), au.begin(), au.end());
  }
  const std::string f = dir + "/src.h264";
  hosttest::write_file(f, all);
  return picture_hashes("-f h264 -i " + f);
}

using mwrig::strided;

// The DCIM folder's listing in capitals (the card keeps short names in capitals).
inline std::string dcim_upper(const std::string& img) {
  std::string l = dcim(img);
  for (char& ch : l) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return l;
}

// After an edit: the board off, the volume without damage and neither an edit record nor an
// index left in DCIM. Returns the board's log and the DCIM listing.
inline std::pair<std::string, std::string> after_edit(Card& card) {
  std::string log = card.rig->board().log_tap();
  card.rig.reset();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
  std::string listing = dcim_upper(card.img);
  EXPECT_EQ(listing.find(".EDT"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("IDX"), std::string::npos) << listing;
  return {std::move(log), std::move(listing)};
}

// The movie decodes without an error.
inline void expect_plays(Card& card, const std::string& name) {
  const std::string f = card.out(name);
  EXPECT_EQ(hosttest::run_judge("ffmpeg -v error -i " + f + " -f null - 2>&1", {f}).out, "");
}

// The card put back from `start` and booted, then `body` on the card's task; false when it did
// not end.
inline bool run_from(Card& card, const std::string& start, const std::function<void()>& body) {
  card.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(start, card.img));
  card.boot();
  return card.run(body);
}

// Data errors on the card's writes from the k-th on: a run of eight on its multi-block writes
// (CMD25, the data), a single one on its single-block writes (CMD24, the FAT and the directory).
inline void inject_write_errors(Card& card, int opcode, unsigned k) {
  sim::SdFault f;
  f.kind = sim::SdFault::DataCrc;
  f.opcode = opcode;
  f.skip = k;
  f.count = opcode == 25 ? 8 : 1;
  card.rig->board().sd.card(0)->inject(f);
}

// Tallies edits tried under card faults: one that is done plays as `output`; one that fails
// answers -1, leaves no name holding `piece` in DCIM and the input `name` (under DCIM) byte for
// byte as it was.
struct PutBack {
  Card& card;
  const Bytes& input;
  std::string name, output, piece;
  int failed = 0, done = 0;

  void operator()(int32_t rc, const std::string& what) {
    SCOPED_TRACE(what);
    const auto [log, listing] = after_edit(card);
    if (rc == 0) {
      ++done;
      expect_plays(card, output);
      return;
    }
    ++failed;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(listing.find(piece), std::string::npos) << listing;
    EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/" + name) == input)
        << "the input is whole\n"
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
};

inline CloseCuts cut_the_close(Card& card, const std::string& start, const Media& md,
                               const Movie& mv, const std::string& name, const Bytes& whole,
                               const Bytes& payload, uint64_t cluster,
                               const std::function<bool()>& more) {
  CloseCuts r;
  int64_t armed = -1;
  bool lost = false;
  const powercut::Medium medium{[&] {
                                  card.rig.reset();
                                  EXPECT_TRUE(hosttest::copy_sparse(start, card.img));
                                },
                                [&](int64_t n) {
                                  armed = n;
                                  lost = false;
                                },
                                [&] { return lost; }};
  const powercut::Run run{
      [&] { card.boot(); },
      [&] {
        record(card, md, mv, "MOV", [&] {
          sc.before_close = [&] {
            // The payload and the file's size on the card, as the stream's periodic sync keeps
            // them in a long recording.
            live->sd->func(MW_STREAM_FLUSH, 0, 0);
            if (armed >= 0)
              card.rig->board().sd.card(0)->power_loss_after_writes(
                  static_cast<uint64_t>(armed) + 1, [&] { lost = true; });
          };
        });
        card.rig->board().sd.card(0)->power_loss_after_writes(0);
      },
      [&](int64_t cut) {
        card.rig->unmount();
        card.rig.reset();
        const std::string f = mwrig::fsck(card.img);
        bool ok = !damaged(f) && (!more || more());
        const Bytes got = mwrig::mcopy(card.img, "DCIM/" + name);
        if (got == whole) {
          ++r.kept_whole;
        } else {
          // The payload at its place before the header went in, or after the inserted clusters
          // (behind what the open wrote in front of it, if anything).
          bool found = false;
          const uint64_t phase = static_cast<uint64_t>(std::search(whole.begin(), whole.end(),
                                                                   payload.begin(), payload.end()) -
                                                       whole.begin()) %
                                 cluster;
          for (uint64_t at = phase; !found && at + payload.size() <= got.size(); at += cluster)
            found = std::equal(payload.begin(), payload.end(), got.begin() + static_cast<long>(at));
          if (found) ++r.kept_payload;
          ok = ok && found;
        }
        if (!ok) {
          ++r.wrong;
          ADD_FAILURE() << "cut after write " << cut << ": " << f << " file of " << got.size()
                        << " bytes";
        }
      }};
  r.out = powercut::sweep(medium, run, 400);
  return r;
}

// ---- the editor manager and the media database, stood in for ----

// The media database's last video file (a path on D:).
inline std::u16string db_last;
inline int32_t db_last_file(uint32_t type, char16_t* out, uint32_t units) {
  if (type != 2 || db_last.empty() || db_last.size() >= units) return -1;
  std::copy(db_last.begin(), db_last.end(), out);
  out[db_last.size()] = 0;
  return 0;
}

// The editor manager's edit instance on the ISO editor, its request and names in DRAM, and the
// commands the recorder and the applications send it (on the card's task).
struct Editor {
  static constexpr uint32_t DIVIDE = 0xBB000022, RECOVER = 0xBB000027, DISCARD = 0xBB000028;
  static constexpr uint32_t CROP = 0xBB000023, PARTIAL_DELETE = 0xBB000029, MERGE = 0xBB000025;
  fmt_edit_instance_t* inst = nullptr;
  fmt_edit_request_t* req = nullptr;
  char16_t* names = nullptr;
  void* raw = nullptr;
  Editor() {
    const int32_t idx = card_services();
    void* p = nullptr;
    const uint32_t size =
        sizeof(fmt_edit_instance_t) + sizeof(fmt_edit_request_t) + 3 * 2 * FMT_NAME_UNITS + 64;
    EXPECT_EQ(mw_mpl_get(MW_IAV_POOL, &p, &raw, size), 0);
    std::memset(p, 0, size);
    inst = static_cast<fmt_edit_instance_t*>(p);
    req = reinterpret_cast<fmt_edit_request_t*>(static_cast<uint8_t*>(p) +
                                                (sizeof(fmt_edit_instance_t) + 7) / 8 * 8);
    names = reinterpret_cast<char16_t*>(req + 1);
    inst->index_id = static_cast<uint8_t>(idx < 0 ? 0 : idx);
    inst->stream_id = mw_impl_ids[MW_ROW_STREAM_FILE];
    fmt_isoedit_set_last_file(db_last_file);
  }
  ~Editor() {
    if (raw) mw_mpl_rel(MW_IAV_POOL, raw);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  static void put(char16_t* to, const std::u16string& s) {
    std::copy(s.begin(), s.end(), to);
    to[s.size()] = 0;
  }
  // The file the list holds first: the movie to recover or to divide.
  void list(const std::u16string& file) {
    put(inst->list[0], file);
    inst->list_count = 1;
  }
  // Divide: the input is the list's file, the outputs the manager's temporary names.
  int32_t divide(uint64_t mark, const std::u16string& out1, const std::u16string& out2) {
    inst->mark_a = mark;
    put(names, inst->list[0]);
    put(names + FMT_NAME_UNITS, out1);
    put(names + 2 * FMT_NAME_UNITS, out2);
    *req = {dram_phys(inst), dram_phys(names), dram_phys(names + FMT_NAME_UNITS),
            dram_phys(names + 2 * FMT_NAME_UNITS)};
    return cmd(DIVIDE);
  }
  // Crop or partial delete (`c`) of the list's file between two marks into the manager's
  // temporary name.
  int32_t cut(uint32_t c, uint64_t mark_a, uint64_t mark_b, const std::u16string& out) {
    inst->mark_a = mark_a;
    inst->mark_b = mark_b;
    put(names, inst->list[0]);
    put(names + FMT_NAME_UNITS, out);
    *req = {dram_phys(inst), dram_phys(names), dram_phys(names + FMT_NAME_UNITS), 0};
    return cmd(c);
  }
  // Merge of the list's file and `second` into the manager's temporary name.
  int32_t merge(const std::u16string& second, const std::u16string& out) {
    put(names, inst->list[0]);
    put(names + FMT_NAME_UNITS, second);
    put(names + 2 * FMT_NAME_UNITS, out);
    *req = {dram_phys(inst), dram_phys(names), dram_phys(names + FMT_NAME_UNITS),
            dram_phys(names + 2 * FMT_NAME_UNITS)};
    return cmd(MERGE);
  }
  // The edit instance of the list's file type: the AVI editor for an AVI, else the ISO editor.
  const fmt_ops_t& editor() const {
    const std::u16string f(inst->list[0]);
    return f.size() > 4 && f.substr(f.size() - 4) == u".AVI" ? fmt_aviedit : fmt_isoedit;
  }
  int32_t cmd(uint32_t c) {
    switch (c) {
      case MERGE: return editor().process(nullptr, FMT_EDIT_MERGE, dram_phys(req), 0);
      case DIVIDE: return editor().process(nullptr, FMT_EDIT_DIVIDE, dram_phys(req), 0);
      case CROP: return editor().process(nullptr, FMT_EDIT_CROP, dram_phys(req), 0);
      case PARTIAL_DELETE:
        return editor().process(nullptr, FMT_EDIT_PARTIAL_DELETE, dram_phys(req), 0);
      case RECOVER: return editor().process(nullptr, FMT_EDIT_RECOVER, dram_phys(inst), 0);
      case DISCARD: {
        // The file and its temporary index go instead of a recovery.
        std::u16string f(inst->list[0]);
        std::u16string i = f.substr(0, f.rfind(u'.')) + u".IDX";
        const int a = ff_remove(mwrig::W(f.c_str())), b = ff_remove(mwrig::W(i.c_str()));
        return a < 0 || b < 0 ? -1 : 0;
      }
      default: return -1;
    }
  }
};

// ---- recordings cut before their close, and their recovery ----

// The editors' small movie (150 pictures, a key frame in 15, AAC) recorded on the card, its
// header in front or written at open, and the card's image kept at `start` for every run to begin
// from. The movie's bytes; empty when the recording failed.
inline Bytes record_small(Card& card, const std::string& dir, const std::string& start,
                          bool at_open) {
  const Media md = small_media(dir, 1, 255, 150, 0);
  Movie mv;
  mv.header_at_open = at_open;
  const Outcome o = record(card, md, mv);
  card.rig.reset();
  if (o.close_rc != 0) return {};
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  return mwrig::mcopy(card.img, "DCIM/MOV0001.MP4");
}

// Records the media and loses the power as the close begins: the payload and its size reached the
// card, as the stream's periodic sync keeps them, the header never did.
inline Outcome record_unclosed(Card& card, const Media& md, const Movie& mv) {
  const Outcome o = record(card, md, mv, "MOV", [&] {
    sc.before_close = [&] {
      live->sd->func(MW_STREAM_FLUSH, 0, 0);
      card.rig->board().sd.card(0)->power_loss_after_writes(1, [] {});
    };
  });
  card.rig->board().sd.card(0)->power_loss_after_writes(0);
  return o;
}

// The recovery of the list's file through the editor manager's stand-in on a fresh boot.
inline int32_t recover(Card& card, const std::u16string& file, const std::u16string& last = {}) {
  card.boot();
  int32_t rc = -99;
  EXPECT_TRUE(card.run([&] {
    Editor e;
    db_last = last.empty() ? file : last;
    e.list(file);
    rc = e.cmd(Editor::RECOVER);
  }));
  card.rig->unmount();
  return rc;
}

// Overwrites bytes of a file on the card (on the card's task).
inline void patch(Card& card, const std::u16string& file, uint32_t at, const Bytes& bytes) {
  card.boot();
  EXPECT_TRUE(card.run([&] {
    FF_FILE* f = ff_fopen(mwrig::W(file.c_str()), mwrig::W(u"r+"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fseek(f, at, 0), 0);
    EXPECT_EQ(ff_fwrite(bytes.data(), 1, static_cast<uint32_t>(bytes.size()), f), bytes.size());
    ff_fclose(f);
  }));
  card.rig->unmount();
}

// The movie image rewritten with one value changed, its check word made good again.
inline void rewrite_movie_image(Card& card, const std::u16string& idx,
                                const std::function<void(fmt_movie_info_t&)>& change) {
  card.boot();
  EXPECT_TRUE(card.run([&] {
    FF_FILE* f = ff_fopen(mwrig::W(idx.c_str()), mwrig::W(u"r+"));
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> image(FMT_MOVIE_COPY_SIZE);
    ASSERT_EQ(ff_fread(image.data(), 1, FMT_MOVIE_COPY_SIZE, f), FMT_MOVIE_COPY_SIZE);
    fmt_media_context_t m{};
    ASSERT_EQ(fmt_movie_copy_read(&m, std::span<const uint8_t, FMT_MOVIE_COPY_SIZE>(
                                          image.data(), FMT_MOVIE_COPY_SIZE)),
              0);
    change(m.movie);
    ASSERT_EQ(fmt_movie_copy_write(
                  &m, std::span<uint8_t, FMT_MOVIE_COPY_SIZE>(image.data(), FMT_MOVIE_COPY_SIZE)),
              0);
    EXPECT_EQ(ff_fseek(f, 0, 0), 0);
    EXPECT_EQ(ff_fwrite(image.data(), 1, FMT_MOVIE_COPY_SIZE, f), FMT_MOVIE_COPY_SIZE);
    ff_fclose(f);
  }));
  card.rig->unmount();
}

}  // namespace isorig
