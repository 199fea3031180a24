// The MP4 and MOV muxer on the full image with a card in slot 0: movies muxed from the DSP model's
// libx264 frame source and ffmpeg's audio frames, handed over by a scripted stand-in for the recorder's mux
// manager through rings in DRAM, then judged on the card image by ffprobe, ffmpeg, fsck.fat and a
// small box walker of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "ff.h"
#include "host.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "sim/video.h"

using mwrig::MiB;
using Bytes = std::vector<uint8_t>;

namespace {

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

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
  uint32_t spf = 1024, rate = 48000, channels = 1, audio_type = 0, bits = 16;
};

void must(const std::string& cmd) {
  const auto r = hosttest::run(cmd);
  ASSERT_EQ(r.rc, 0) << cmd << "\n" << r.out;
}

// Video of `frames` pictures from the DSP model's encoder at 30 fps: M - 1 B-frames (a pyramid for
// M = 4), an IDR picture every N, in decode order with their 90 kHz times.
void make_video(Media& md, const std::string&, uint32_t m, uint32_t n, uint32_t frames,
                const std::string& size = "320x240") {
  sim::video::EncoderConfig cfg;
  cfg.width = std::stoi(size.substr(0, size.find('x')));
  cfg.height = std::stoi(size.substr(size.find('x') + 1));
  cfg.fps_num = 30;
  cfg.fps_den = 1;
  cfg.M = static_cast<int>(m);
  cfg.N = static_cast<int>(n);
  cfg.idr_interval = 1;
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

// AAC frames (ADTS headers stripped), IMA ADPCM blocks or PCM frames of ffmpeg's sine.
void make_audio(Media& md, const std::string& dir, uint32_t type, uint32_t frames) {
  md.audio_type = type;
  const double secs = (frames + 2) * double(md.spf) / md.rate;
  const std::string src = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                          std::to_string(md.rate) + " -t " + std::to_string(secs) + " -ac " +
                          std::to_string(md.channels);
  if (type == 255) {
    must(src + " -c:a aac -b:a 64k -f adts " + dir + "/a.aac");
    const Bytes s = hosttest::read_file(dir + "/a.aac");
    for (size_t i = 0; i + 7 <= s.size() && md.audio.size() < frames;) {
      const size_t len = (s[i + 3] & 3u) << 11 | s[i + 4] << 3 | s[i + 5] >> 5;
      const size_t hl = (s[i + 1] & 1) ? 7 : 9;
      md.audio.emplace_back(s.begin() + static_cast<long>(i + hl), s.begin() + static_cast<long>(i + len));
      i += len;
    }
  } else {
    if (type == 17) md.spf = 1017;  // blocks of 512 bytes for a mono stream
    const uint32_t block = type == 17 ? 4 * md.channels + 4 * md.channels * (md.spf - 1) / 8 : md.spf * md.channels * 2;
    must(src + (type == 17 ? " -c:a adpcm_ima_wav -block_size " + std::to_string(block) : " -c:a pcm_s16le") +
         " -f wav " + dir + "/a.wav");
    const Bytes s = hosttest::read_file(dir + "/a.wav");
    size_t at = 12;
    while (at + 8 <= s.size() && std::memcmp(&s[at], "data", 4) != 0)
      at += 8 + (s[at + 4] | s[at + 5] << 8 | s[at + 6] << 16 | uint32_t(s[at + 7]) << 24);
    at += 8;
    for (; at + block <= s.size() && md.audio.size() < frames; at += block)
      md.audio.emplace_back(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + block));
  }
  ASSERT_EQ(md.audio.size(), frames);
}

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
  std::map<size_t, int32_t> once;  // results given once when frame i is asked for
  bits_info_t eos{BITS_FRAME_EOS, 0, 0, bits_size_flags(BITS_PIC_EOS, 0)};

  int32_t peek(uint32_t n, bits_info_t** out) {
    const size_t i = read + n - 1;
    if (auto it = once.find(i); it != once.end()) {
      const int32_t r = it->second;
      once.erase(it);
      return r;
    }
    if (i >= frames->size()) {
      *out = &eos;
      return i == frames->size() ? 0x41 : 2;
    }
    if (i >= limit) return 2;
    while (produced <= i) {
      const Bytes& f = (*frames)[produced];
      if (wp + f.size() > size) wp = 0;  // a frame past the limit would wrap: most do not
      const uint32_t at = wp;
      for (size_t k = 0; k < f.size(); ++k) base[(at + k) % size] = f[k];
      wp = static_cast<uint32_t>((at + f.size() + 31) / 32 * 32 % size);
      desc.push_back({static_cast<uint32_t>(produced), pts.empty() ? 0 : pts[produced], dram_phys(base + at),
                      bits_size_flags(static_cast<uint32_t>(f.size()), types.empty() ? 0 : types[produced])});
      ++produced;
    }
    *out = &desc[i];
    return 0;
  }
};

struct Script {
  Lane video, audio;
  std::vector<Bytes> video_bytes;
} sc;

int32_t copy_index_desc(fmt_media_context_t*, uint32_t n, bits_info_t** out) { return sc.video.peek(n, out); }
int32_t inc_index_count(fmt_media_context_t*) {
  ++sc.video.read;
  return 0;
}
int32_t peek_frame(fmt_media_context_t*, uint32_t n, bits_info_t** out) { return sc.audio.peek(n, out); }
int32_t frame_consumed(fmt_media_context_t*) {
  ++sc.audio.read;
  return 0;
}
int32_t peek_track(fmt_media_context_t*, uint32_t, uint32_t, bits_info_t**) { return 0x81; }
int32_t track_consumed(fmt_media_context_t*, uint32_t) { return 0; }
constexpr fmt_mmgr_ops_t MMGR{copy_index_desc, inc_index_count, peek_frame, frame_consumed, peek_track, track_consumed};

// The stand-in DMF: the index files go to D:\DCIM.
int32_t dmf_init() { return 0; }
int32_t dmf_layout(uintptr_t, uintptr_t) { return 0; }
int32_t dmf_func(uint32_t cmd, uintptr_t, uintptr_t a2) {
  if (cmd != 0xBC000073) return -1;
  auto* req = reinterpret_cast<IDX_DMF_PATH_REQ*>(a2);
  if (!req || req->kind != 2 || req->units < 8) return -1;
  std::memcpy(req->path, u"D:\\DCIM", sizeof u"D:\\DCIM");
  return 0;
}
constexpr MW_MODULE_DESC DMF{dmf_init, nullptr, nullptr, dmf_layout, nullptr, dmf_func, nullptr};

// ---- one recording ----

struct Movie {
  uint32_t type = FMT_ISO_MP4;
  uint32_t m = 1, n = 15, hierarchy = 0;
  bool header_at_open = false;
  uint32_t thumb = 90000;
  uint32_t frame_limit = 9000, size_limit_kb = 0;
};

struct Outcome {
  std::vector<std::string> files;
  std::vector<int32_t> ends;  // what process returned last, per file
  int32_t open_rc = 0, close_rc = 0;
  uint32_t video = 0, audio = 0;  // samples in the last file
};

struct Recorder {
  fmt_media_context_t ctx{};
  fmt_handle_t h{};
  const STREAM_DESC* sd = nullptr;
  STREAM_CONTEXT* sctx = nullptr;
  const INDEX_DESC* id = nullptr;
  INDEX_CONTEXT* ictx = nullptr;
  std::vector<uint32_t> cache = std::vector<uint32_t>(12 * 1024);

  void setup(const Media& md, const Movie& mv, uint8_t* vring, uint32_t vsize, uint8_t* aring, uint32_t asize) {
    const int32_t root = 3;
    mw_set_root_drive(&root);
    int32_t dmf = -1;
    AMP_dmf_cmd(0xBC000001, U(&DMF), U(&dmf));
    int32_t idx = -1;
    AMP_index_cmd(IDX_CMD_REGISTER, U(&idx_temp_desc), U(&idx));
    AMP_index_cmd(IDX_CMD_GET_DESC, static_cast<uintptr_t>(idx < 0 ? 0 : idx), U(&id));
    if (!ictx) AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&ictx));
    AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_STREAM_FILE]), U(&sd));
    if (!sctx) AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&sctx));
    EXPECT_TRUE(id && ictx && sd && sctx) << "index " << idx;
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
  }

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
    if (sd->open(sctx, name, u"w") != 0) return -100;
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

struct Card {
  hosttest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  explicit Card(uint64_t bytes = 512 * MiB, const std::string& mkfs = "-s 8") {
    img = dir.file("card.img");
    mwrig::make_card(img, bytes, mkfs);
    must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(img) + " ::DCIM");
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

// Records the media into one file (or several, following splits) on the card.
Outcome record(Card& card, const Media& md, const Movie& mv, const std::string& stem = "MOV",
               const std::function<void()>& prep = {}) {
  Outcome o;
  sc = Script{};
  if (prep) prep();
  sc.video_bytes.reserve(md.video.size());
  for (const Frame& f : md.video) {
    sc.video_bytes.push_back(f.au);
    sc.video.pts.push_back(f.pts);
    sc.video.types.push_back(f.type);
  }
  sc.video.frames = &sc.video_bytes;
  sc.audio.frames = &md.audio;
  EXPECT_TRUE(card.run([&] {
    void *vraw = nullptr, *vring = nullptr, *araw = nullptr, *aring = nullptr;
    const uint32_t vsize = 1 * MiB, asize = 256 * 1024;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vring, &vraw, vsize), 0);
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &aring, &araw, asize), 0);
    sc.video.base = static_cast<uint8_t*>(vring);
    sc.video.size = vsize;
    sc.audio.base = static_cast<uint8_t*>(aring);
    sc.audio.size = asize;
    Recorder r;
    r.setup(md, mv, sc.video.base, vsize, sc.audio.base, asize);
    const std::string ext = mv.type == FMT_ISO_MOV ? "MOV" : "MP4";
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
      o.close_rc = r.close(mv.type);
      break;
    }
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

struct Box {
  std::string type;
  uint64_t at, size;
};

std::vector<Box> boxes(const Bytes& f, uint64_t from, uint64_t to) {
  std::vector<Box> v;
  for (uint64_t at = from; at + 8 <= to;) {
    const uint64_t size = uint64_t{f[at]} << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
    v.push_back({std::string(reinterpret_cast<const char*>(&f[at + 4]), 4), at, size});
    if (size < 8) break;
    at += size;
  }
  return v;
}

const Box* find(const std::vector<Box>& v, const std::string& t) {
  for (const Box& b : v)
    if (b.type == t) return &b;
  return nullptr;
}

// The child boxes along a path of containers ("moov/trak" takes the first trak).
std::vector<Box> path(const Bytes& f, const std::vector<std::string>& p, size_t trak = 0) {
  std::vector<Box> v = boxes(f, 0, f.size());
  for (const std::string& t : p) {
    const Box* b = nullptr;
    size_t seen = 0;
    for (const Box& x : v)
      if (x.type == t && (t != "trak" || seen++ == trak)) {
        b = &x;
        break;
      }
    if (!b) return {};
    const uint64_t skip = t == "stsd" ? 16 : 8;
    v = boxes(f, b->at + skip, b->at + b->size);
  }
  return v;
}

uint32_t be32(const Bytes& f, uint64_t at) {
  return uint32_t{f[at]} << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
}

std::string ffprobe(const std::string& file, const std::string& args) {
  return hosttest::run("ffprobe -v error " + args + " " + file).out;
}

int count_of(const std::string& text, const std::string& key) {
  int n = 0;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
  return n;
}

std::string field(const std::string& text, const std::string& key) {
  std::smatch mm;
  const std::regex re(key + "=([^\\n]*)");
  return std::regex_search(text, mm, re) ? std::string(mm[1]) : "";
}

// ---- the table of short movies ----

struct Case {
  const char* name;
  uint32_t type, m, hierarchy, audio;
  bool at_open;
};

class ShortMovie : public ::testing::TestWithParam<Case> {};

TEST_P(ShortMovie, PlaysWithTablesMatchingTheFramesFed) {
  const Case& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  // GOPs of whole groups of M pictures after the key frame, as the recorder's encoder makes them.
  const uint32_t n = c.m == 4 ? 13 : 15, frames = 3 * n;
  make_video(md, dir.path, c.m, n, frames);
  if (c.audio) make_audio(md, dir.path, c.audio, 40);
  Card card;
  Movie mv;
  mv.type = c.type;
  mv.m = c.m;
  mv.n = n;
  mv.hierarchy = c.hierarchy;
  mv.header_at_open = c.at_open;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.open_rc, 0);
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
  EXPECT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  if (getenv("KEEP")) hosttest::run("cp " + f + " /tmp/mp4_keep_" + c.name);
  const Bytes file = hosttest::read_file(f);
  ASSERT_FALSE(file.empty());

  // Layout.
  const auto top = boxes(file, 0, file.size());
  std::string order;
  for (const Box& b : top) order += b.type + " ";
  const uint32_t cluster = 8 * 512;
  if (!c.at_open) {
    ASSERT_GE(top.size(), 3u) << order;
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "moov") << order;
    const Box* mdat = find(top, "mdat");
    ASSERT_TRUE(mdat) << order;
    EXPECT_EQ((mdat->at + 8) % cluster, 0u) << "the payload starts on a cluster boundary";
    EXPECT_EQ(mdat->at + mdat->size, file.size());
  } else {
    ASSERT_GE(top.size(), 3u) << order;
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "mdat") << order;
    const Box* moov = find(top, "moov");
    ASSERT_TRUE(moov) << order;
    EXPECT_EQ(moov->at % cluster, 0u) << "moov starts on a cluster boundary";
  }
  EXPECT_EQ(top[0].size, c.type == FMT_ISO_MOV ? 24u : 32u);
  const auto moov = path(file, {"moov"});
  const Box* udta = find(moov, "udta");
  ASSERT_TRUE(udta);
  EXPECT_EQ(udta->size, 256u + 90000u + 128u);
  const auto ud = path(file, {"moov", "udta"});
  ASSERT_EQ(ud.size(), 3u);
  EXPECT_EQ(ud[1].type, "QOVA");
  EXPECT_EQ(ud[2].size, 248u);
  const Box* mvhd = find(moov, "mvhd");
  ASSERT_TRUE(mvhd);
  const uint32_t next_id = be32(file, mvhd->at + 104);
  EXPECT_EQ(next_id, c.type == FMT_ISO_MOV ? (c.audio ? 3u : 2u) : (c.audio ? 3u : 2u));

  // Streams and frames by ffprobe.
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  EXPECT_EQ(field(v, "codec_name"), "h264") << v;
  EXPECT_EQ(field(v, "width"), "320");
  EXPECT_EQ(field(v, "nb_frames"), std::to_string(frames));
  EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(frames));
  EXPECT_EQ(field(v, "duration_ts"), std::to_string(frames * 3000));
  const auto dec = hosttest::run("ffmpeg -v error -i " + f + " -f null -");
  EXPECT_EQ(dec.out, "") << "decodes cleanly";
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_EQ(count_of(hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(card.img) + " ::DCIM").out, ".IDX"), 0)
      << "the index is gone";
  // Presentation order: the encoder's.
  const std::string pk = ffprobe(f, "-select_streams v -show_entries packet=pts,dts,flags -of csv=p=0");
  std::vector<int64_t> pts;
  std::istringstream in(pk);
  int keys = 0;
  const int64_t delay = c.hierarchy ? c.m / 2 * 3000 : 3000;  // the edit list's media time
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) continue;
    const size_t c1 = l.find(','), c2 = l.find(',', c1 + 1);
    pts.push_back(std::stoll(l.substr(0, c1)));
    const int64_t dts = std::stoll(l.substr(c1 + 1, c2 - c1 - 1));
    const bool key = l.find('K') != std::string::npos;
    keys += key;
    const size_t i = pts.size() - 1;
    if (i < frames) {
      EXPECT_EQ(key, md.video[i].idr) << "packet " << i;
    }
    // Decode times step one frame from the composition delay before the first picture.
    EXPECT_EQ(dts, pts.front() - delay + static_cast<int64_t>(i) * 3000) << "packet " << i;
  }
  ASSERT_EQ(pts.size(), frames);
  EXPECT_EQ(keys, static_cast<int>(frames / n));
  const int64_t base = *std::min_element(md.src_pts.begin(), md.src_pts.end());
  const int64_t got_base = *std::min_element(pts.begin(), pts.end());
  for (size_t i = 0; i < frames; ++i) EXPECT_EQ(pts[i] - got_base, md.src_pts[i] - base) << "packet " << i;
  if (c.audio) {
    const std::string a = ffprobe(f, "-count_frames -select_streams a -show_streams");
    EXPECT_EQ(field(a, "codec_name"), c.audio == 255 ? "aac" : c.audio == 17 ? "adpcm_ima_wav" : "pcm_s16le") << a;
    EXPECT_EQ(field(a, "nb_read_frames").empty(), false);
    if (c.audio == 255) {
      EXPECT_EQ(field(a, "nb_frames"), std::to_string(o.audio));
      EXPECT_EQ(field(a, "nb_read_frames"), std::to_string(o.audio));
    }
    EXPECT_EQ(field(a, "duration_ts"), std::to_string(o.audio * md.spf));
  }
  if (c.audio) {
    // A tie of the decode times at the start writes the video sample first.
    const auto vst = path(file, {"moov", "trak", "mdia", "minf", "stbl"}, 0);
    const auto ast = path(file, {"moov", "trak", "mdia", "minf", "stbl"}, 1);
    const Box* vco = find(vst, "stco");
    const Box* aco = find(ast, "stco");
    ASSERT_TRUE(vco && aco);
    EXPECT_LT(be32(file, vco->at + 16), be32(file, aco->at + 16));
  }
  // B-frames: one ctts pair per sample, edit list at the composition delay, sdtp of the pattern.
  const auto stbl = path(file, {"moov", "trak", "mdia", "minf", "stbl"});
  const Box* ctts = find(stbl, "ctts");
  ASSERT_TRUE(ctts);
  EXPECT_EQ(be32(file, ctts->at + 12), frames);
  const auto edts = path(file, {"moov", "trak", "edts"});
  ASSERT_EQ(edts.size(), 1u);
  EXPECT_EQ(be32(file, edts[0].at + 20), c.hierarchy ? c.m / 2 * 3000 : 3000u);
  if (c.m == 3 && !c.hierarchy) {
    const Box* sdtp = find(stbl, "sdtp");
    ASSERT_TRUE(sdtp);
    const Bytes first(file.begin() + static_cast<long>(sdtp->at + 12), file.begin() + static_cast<long>(sdtp->at + 17));
    EXPECT_EQ(first, (Bytes{0, 0, 8, 8, 0})) << "start-delay order";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Iso, ShortMovie,
    ::testing::Values(Case{"Mp4M1", FMT_ISO_MP4, 1, 0, 0, false}, Case{"Mp4M3Aac", FMT_ISO_MP4, 3, 0, 255, false},
                      Case{"MovM3", FMT_ISO_MOV, 3, 0, 0, false}, Case{"MovM3Aac", FMT_ISO_MOV, 3, 0, 255, false},
                      Case{"Mp4M1AacAtOpen", FMT_ISO_MP4, 1, 0, 255, true},
                      Case{"MovM3AdpcmAtOpen", FMT_ISO_MOV, 3, 0, 17, true},
                      Case{"MovM1Pcm", FMT_ISO_MOV, 1, 0, 1, false}, Case{"Mp4M1Adpcm", FMT_ISO_MP4, 1, 0, 17, false},
                      Case{"Mp4M4", FMT_ISO_MP4, 4, 1, 0, false}, Case{"MovM4Aac", FMT_ISO_MOV, 4, 1, 255, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

std::string probe_count(const std::string& f, const char* key) {
  return field(ffprobe(f, "-count_frames -select_streams v -show_streams"), key);
}

// ---- splits ----

TEST(IsoSplit, FrameAndSizeLimitsSplitAtAnIdrAndTheFilesJoin) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 45);
  make_audio(md, dir.path, 255, 40);
  for (int which = 0; which < 2; ++which) {
    Card card;
    Movie mv;
    mv.m = 3;
    if (which == 0) mv.frame_limit = 20;
    else mv.size_limit_kb = 1;  // every GOP passes it
    const Outcome o = record(card, md, mv);
    ASSERT_EQ(o.files.size(), which == 0 ? 2u : 3u) << which;
    EXPECT_EQ(o.ends.front(), which == 0 ? FMT_MUX_FRAME_SPLIT : FMT_MUX_SIZE_SPLIT);
    EXPECT_EQ(o.ends.back(), FMT_MUX_ENDED);
    uint32_t total = 0;
    std::vector<int64_t> joined;
    for (const std::string& name : o.files) {
      const std::string f = card.out(name);
      const std::string nb = probe_count(f, "nb_read_frames");
      ASSERT_FALSE(nb.empty()) << name << " ends " << o.ends[0] << " close " << o.close_rc << ffprobe(f, "-show_streams");
      EXPECT_EQ(nb, probe_count(f, "nb_frames")) << name;
      EXPECT_EQ(std::stoi(nb) % 15, 0) << "every file holds whole GOPs: " << name;
      total += static_cast<uint32_t>(std::stoi(nb));
      EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "") << name;
      const std::string pk = ffprobe(f, "-select_streams v -show_entries packet=flags -of csv=p=0");
      EXPECT_EQ(pk.substr(0, 1), "K") << "starts with its IDR: " << name;
    }
    EXPECT_EQ(total, 45u) << "the files join to the encoder's sequence";
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

// ---- spills ----

TEST(IsoSpill, TwoAndAHalfThousandFramesWithAudioSpillEveryCache) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 2500, "160x120");
  make_audio(md, dir.path, 255, 2600);
  Card card;
  Movie mv;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.close_rc, 0);
  EXPECT_EQ(o.video, 2500u);
  const std::string f = card.out(o.files[0]);
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  EXPECT_EQ(field(v, "nb_frames"), "2500");
  EXPECT_EQ(field(v, "nb_read_frames"), "2500");
  const std::string a = ffprobe(f, "-count_frames -select_streams a -show_streams");
  EXPECT_EQ(field(a, "nb_frames"), std::to_string(o.audio));
  EXPECT_EQ(field(a, "nb_read_frames"), std::to_string(o.audio));
  EXPECT_GT(o.audio, 2048u) << "the audio cache spilled twice";
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "");
  // The sync samples: every 15th frame.
  const std::string pk = ffprobe(f, "-select_streams v -show_entries packet=flags -of csv=p=0");
  EXPECT_EQ(count_of(pk, "K"), 2500 / 15 + 1);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// ---- refusals and failures ----

TEST(IsoFaults, RefusedAudioTooManyInstancesAndLongParameterSets) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15);
  Card card;
  int32_t ac3 = 0, pcm_mp4 = 0, third = 0, first = 0, second = 0, close_early = 0, long_sps = 0;
  std::vector<uint8_t> ring(1);
  ASSERT_TRUE(card.run([&] {
    void *raw = nullptr, *vr = nullptr;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vr, &raw, 1 * MiB), 0);
    auto* v = static_cast<uint8_t*>(vr);
    Recorder a, b, c;
    Media ac = md;
    ac.audio_type = 0x2000;
    a.setup(ac, Movie{}, v, MiB, v, MiB);
    ac3 = a.open(u"D:\\DCIM\\A1.MP4", FMT_ISO_MP4);
    ac.audio_type = 1;
    a.setup(ac, Movie{}, v, MiB, v, MiB);
    pcm_mp4 = a.open(u"D:\\DCIM\\A2.MP4", FMT_ISO_MP4);
    a.setup(md, Movie{}, v, MiB, v, MiB);
    b.setup(md, Movie{}, v, MiB, v, MiB);
    c.setup(md, Movie{}, v, MiB, v, MiB);
    first = a.open(u"D:\\DCIM\\B1.MP4", FMT_ISO_MP4);
    second = b.open(u"D:\\DCIM\\B2.MP4", FMT_ISO_MP4);
    third = c.open(u"D:\\DCIM\\B3.MP4", FMT_ISO_MP4);
    // Closed before the streams ended: no moov, the instance freed.
    close_early = a.close(FMT_ISO_MP4);
    b.close(FMT_ISO_MP4);
    // An SPS longer than the instance keeps fails the sample.
    sc = Script{};
    Frame f = md.video[0];
    Bytes au(f.au.begin(), f.au.begin() + 6);
    au.insert(au.end(), {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F});
    au.insert(au.end(), 90, 0x55);
    au.insert(au.end(), f.au.begin() + 6, f.au.end());
    sc.video_bytes = {au};
    sc.video.frames = &sc.video_bytes;
    sc.video.types = {FMT_PIC_IDR};
    sc.video.pts = {0};
    sc.video.base = v;
    sc.video.size = MiB;
    Media none;
    none.video = md.video;
    c.setup(none, Movie{}, v, MiB, v, MiB);
    if (c.open(u"D:\\DCIM\\C1.MP4", FMT_ISO_MP4) == 0) {
      long_sps = fmt_isomux_process(&c.h, FMT_OP_FORWARD, 0);
      c.ctx.movie.video_last_pts = FMT_NO_TIME;
      c.close(FMT_ISO_MP4);
    }
    mw_mpl_rel(MW_IAV_POOL, raw);
  }));
  EXPECT_EQ(ac3, -1);
  EXPECT_EQ(pcm_mp4, -1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(third, -1);
  EXPECT_EQ(close_early, -1);
  EXPECT_EQ(long_sps, -1);
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

TEST(IsoFaults, AFileGoneBeforeCloseFailsAndFreesTheInstance) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15);
  Card card;
  int32_t ended = 0, closed = 0, reopened = -1;
  ASSERT_TRUE(card.run([&] {
    void *raw = nullptr, *vr = nullptr;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vr, &raw, 1 * MiB), 0);
    sc = Script{};
    for (const Frame& f : md.video) {
      sc.video_bytes.push_back(f.au);
      sc.video.pts.push_back(f.pts);
      sc.video.types.push_back(f.type);
    }
    sc.video.frames = &sc.video_bytes;
    sc.video.base = static_cast<uint8_t*>(vr);
    sc.video.size = MiB;
    Recorder r;
    r.setup(md, Movie{}, sc.video.base, MiB, sc.video.base, MiB);
    ASSERT_EQ(r.open(u"D:\\DCIM\\GONE.MP4", FMT_ISO_MP4), 0);
    ended = r.run();
    // The card's file disappears under the recording (as when the card is pulled).
    r.sd->close(r.sctx);
    ff_remove(mwrig::W(u"D:\\DCIM\\GONE.MP4"));
    closed = r.close(FMT_ISO_MP4);
    sc.video.read = 0;
    reopened = r.open(u"D:\\DCIM\\NEXT.MP4", FMT_ISO_MP4);
    r.ctx.movie.video_last_pts = FMT_NO_TIME;
    r.close(FMT_ISO_MP4);
    mw_mpl_rel(MW_IAV_POOL, raw);
  }));
  EXPECT_EQ(ended, FMT_MUX_ENDED);
  EXPECT_EQ(closed, -1);
  EXPECT_EQ(reopened, 0) << "the instance was freed";
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

TEST(IsoFaults, PeekResultsRetryOrFail) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15);
  make_audio(md, dir.path, 255, 10);
  {
    // Not yet encoded (2) is asked again and loses nothing; the end marker (0x41) ends the stream.
    Card card;
    const Outcome o = record(card, md, Movie{}, "MOV", [] {
      sc.video.once[3] = 2;
      sc.audio.once[2] = 2;
    });
    EXPECT_EQ(o.close_rc, 0);
    EXPECT_EQ(o.video, 15u);
    const std::string f = card.out(o.files[0]);
    EXPECT_EQ(probe_count(f, "nb_read_frames"), "15");
  }
  {
    // An error (0x81) fails the pass; the file then gets no moov.
    Card card;
    const Outcome o = record(card, md, Movie{}, "MOV", [] { sc.video.once[7] = 0x81; });
    ASSERT_EQ(o.ends.size(), 1u);
    EXPECT_EQ(o.ends[0], -1);
    EXPECT_EQ(o.close_rc, -1);
    const Bytes file = hosttest::read_file(card.out(o.files[0]));
    EXPECT_EQ(find(boxes(file, 0, file.size()), "moov"), nullptr);
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

}  // namespace
