// The pre-record muxer through the muxers' rig: frames offered one at a time as the encoder makes
// them, the window kept while no file is open, and the hand-over to the MP4 or AVI muxer at the
// trigger, judged by ffprobe on the card image.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "isorig.h"

using namespace isorig;

namespace {

struct Prerecord {
  size_t trigger = 200;
  int32_t worst_queue = 0;  // the most frames left queued after a pass
  int32_t below_keep = 0;   // what a pass answered while the queue was short
  size_t first = 0;         // the first frame handed over
  size_t audio_first = 0;   // the first audio frame handed over
  Outcome o;
};

int32_t queued() { return get_frames(nullptr, nullptr); }

// Pre-records `md` until the trigger, then records the rest into one file of `type` (its GOPs of
// M = `gop_m`).
Prerecord prerecord(Card& card, const Media& md, uint32_t type, size_t trigger, uint32_t gop_m = 1) {
  Prerecord p;
  p.trigger = trigger;
  sc = Script{};
  script_media(md);
  EXPECT_TRUE(card.run([&] {
    void *vraw = nullptr, *vring = nullptr, *araw = nullptr, *aring = nullptr;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vring, &vraw, MiB), 0);
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &aring, &araw, 256 * 1024), 0);
    sc.video.base = static_cast<uint8_t*>(vring);
    sc.video.size = MiB;
    sc.audio.base = static_cast<uint8_t*>(aring);
    sc.audio.size = 256 * 1024;
    Recorder r;
    Movie mv;
    mv.type = type;
    mv.m = gop_m;
    ASSERT_TRUE(r.setup(md, mv, sc.video.base, MiB, sc.audio.base, 256 * 1024));
    fmt_movie_info_t& m = r.ctx.movie;
    m.video_last_pts = m.video_last_pts_copy = 0;
    m.audio_last_pts = m.audio_last_pts_copy = 0;
    ASSERT_EQ(fmt_precmux.set(0, FMT_PREC_TIME, 3000), 0);
    fmt_handle_t h{FMT_CTX_MOVIE, &r.ctx, nullptr};
    ASSERT_EQ(fmt_precmux.open(&h), 0);
    // The encoder makes one frame at a time; the pre-record muxer runs after each.
    for (size_t i = 1; i <= trigger; ++i) {
      sc.video.limit = i;
      const int32_t rc = fmt_precmux.process(&h, FMT_OP_FORWARD, 0, 0);
      if (i < 60 && rc != FMT_MUX_NOT_READY) p.below_keep = rc;
      ASSERT_GE(rc, FMT_MUX_NOT_READY) << "frame " << i;
      p.worst_queue = std::max(p.worst_queue, queued());
    }
    ASSERT_EQ(fmt_precmux.close(&h), 0);
    p.first = sc.video.read;
    p.audio_first = sc.audio.read;
    sc.video.limit = SIZE_MAX;
    ASSERT_EQ(
        r.open(type == FMT_TYPE_AVI ? u"D:\\DCIM\\PRE0001.AVI" : u"D:\\DCIM\\PRE0001.MP4", type),
        0);
    p.o.files.push_back(type == FMT_TYPE_AVI ? "PRE0001.AVI" : "PRE0001.MP4");
    p.o.ends.push_back(r.run());
    p.o.video = m.video_frames;
    p.o.audio = m.audio_frames;
    p.o.close_rc = r.close(type);
    mw_mpl_rel(MW_IAV_POOL, vraw);
    mw_mpl_rel(MW_IAV_POOL, araw);
  }));
  card.rig->unmount();
  return p;
}

class PreRecord : public ::testing::TestWithParam<uint32_t> {};

// With 3 s of 30 fps kept (90 frames, more than the 15 of a GOP), the queue never holds more than
// the window; at the trigger the file starts at the key frame of the GOP within the window and
// carries every later frame of the encoder.
TEST_P(PreRecord, HandsOverAtAKeyFrameAboutThreeSecondsBeforeTheTrigger) {
  const uint32_t type = GetParam();
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 300, "160x120");
  make_audio(md, dir.path, 255, 480);
  Card card;
  const Prerecord p = prerecord(card, md, type, 200);
  EXPECT_EQ(p.below_keep, 0) << "a short queue answers -2 and drops nothing";
  EXPECT_LE(p.worst_queue, 90);
  ASSERT_LT(p.first, md.video.size());
  EXPECT_TRUE(md.video[p.first].idr) << "frame " << p.first;
  const size_t before = p.trigger - p.first;
  EXPECT_GT(before, 90u - 15u);
  EXPECT_LE(before, 90u) << "within one GOP of 3 s before the trigger";
  // Audio was dropped up to the same time (AAC frames of 1920 ticks against pictures of 3000).
  EXPECT_EQ(p.audio_first, (p.first * 3000 + 1919) / 1920);
  ASSERT_EQ(p.o.close_rc, 0);
  EXPECT_EQ(p.o.ends[0], FMT_MUX_ENDED);
  const std::string f = card.out(p.o.files[0]);
  const std::string v = ffprobe(f, "-count_packets -select_streams v -show_streams");
  EXPECT_EQ(field(v, "nb_read_packets"), std::to_string(md.video.size() - p.first)) << v;
  // An AVI's packets carry decode times only.
  const std::string t = type == FMT_TYPE_AVI ? "dts" : "pts";
  const auto pk = hosttest::run("ffprobe -v error -select_streams v -show_entries packet=" + t +
                                ",flags -of csv=p=0 " + f)
                      .out;
  std::vector<int64_t> pts;
  std::istringstream in(pk);
  bool first_key = false;
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) continue;
    if (pts.empty()) first_key = l.find('K') != std::string::npos;
    pts.push_back(std::stoll(l.substr(0, l.find(','))));
  }
  EXPECT_TRUE(first_key) << pk.substr(0, 200);
  std::sort(pts.begin(), pts.end());
  ASSERT_EQ(pts.size(), md.video.size() - p.first);
  const int64_t step = type == FMT_TYPE_AVI ? 1 : 3000;
  for (size_t i = 1; i < pts.size(); ++i)
    EXPECT_EQ(pts[i] - pts[i - 1], step) << "no gap at packet " << i;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "");
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

INSTANTIATE_TEST_SUITE_P(Mux, PreRecord,
                         ::testing::Values(uint32_t{FMT_ISO_MP4}, uint32_t{FMT_TYPE_AVI}),
                         [](const auto& p) {
                           return p.param == FMT_TYPE_AVI ? std::string("Avi") : std::string("Mp4");
                         });

// With an IDR picture every fourth group, the groups between open with a plain I picture whose B
// pictures refer to the group before it: the hand-over passes over those to the IDR picture, so
// the file starts at a sync sample and every picture decodes.
TEST(PreRecordEdges, HandsOverAtAnIdrNotAPlainIPicture) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 300, "160x120", 4);
  make_audio(md, dir.path, 255, 480);
  size_t plain = 0;
  for (const auto& f : md.video) plain += f.type == sim::video::PIC_I ? 1 : 0;
  ASSERT_GT(plain, 0u) << "the stream has plain I pictures";
  Card card;
  const Prerecord p = prerecord(card, md, FMT_ISO_MP4, 215, 3);
  ASSERT_LT(p.first, md.video.size());
  EXPECT_TRUE(md.video[p.first].idr)
      << "frame " << p.first << " of type " << int{md.video[p.first].type};
  EXPECT_LE(p.trigger - p.first, 90u + 60u) << "within an IDR period of the window";
  ASSERT_EQ(p.o.close_rc, 0);
  const std::string f = card.out(p.o.files[0]);
  const auto pk = hosttest::run(
                      "ffprobe -v error -select_streams v -show_entries packet=flags "
                      "-of csv=p=0 -read_intervals %+#1 " +
                      f)
                      .out;
  EXPECT_EQ(pk.substr(0, 1), "K") << pk;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "");
}

// The window in frames: the pre-record time at the frame rate, or a GOP when that is longer; at
// the end of the stream everything held is consumed.
TEST(PreRecordEdges, WindowAtNtscRatesAndTheEndOfStream) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 120, "160x120");
  make_audio(md, dir.path, 255, 200);
  Card card;
  int32_t after_ntsc = -1, long_gop = -1, eos = 0;
  size_t video_read = 0, audio_read = 0;
  sc = Script{};
  script_media(md);
  ASSERT_TRUE(card.run([&] {
    void *vraw = nullptr, *vring = nullptr;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vring, &vraw, 2 * MiB), 0);
    sc.video.base = static_cast<uint8_t*>(vring);
    sc.video.size = MiB;
    sc.audio.base = static_cast<uint8_t*>(vring) + MiB;
    sc.audio.size = MiB;
    Recorder r;
    ASSERT_TRUE(r.setup(md, Movie{}, sc.video.base, MiB, sc.audio.base, MiB));
    fmt_movie_info_t& m = r.ctx.movie;
    fmt_handle_t h{FMT_CTX_MOVIE, &r.ctx, nullptr};
    ASSERT_EQ(fmt_precmux.open(&h), 0);
    m.video_last_pts = m.audio_last_pts = 0;
    // 30000 x 3000 / 1001 / 1000 = 89 frames.
    m.time_scale = 30000;
    m.frame_tick = 1001;
    sc.video.limit = 100;
    fmt_precmux.process(&h, FMT_OP_FORWARD, 0, 0);
    after_ntsc = queued();
    // A GOP of 95 frames is longer than the 89.
    m.n = 95;
    sc.video.limit = 110;
    fmt_precmux.process(&h, FMT_OP_FORWARD, 0, 0);
    long_gop = queued();
    m.n = 15;
    sc.video.limit = SIZE_MAX;
    eos = fmt_precmux.process(&h, FMT_OP_FORWARD, 0, 0);
    video_read = sc.video.read;
    audio_read = sc.audio.read;
    fmt_precmux.close(&h);
    mw_mpl_rel(MW_IAV_POOL, vraw);
  }));
  EXPECT_EQ(after_ntsc, 89);
  EXPECT_EQ(long_gop, 95);
  EXPECT_EQ(eos, FMT_MUX_ENDED);
  EXPECT_EQ(video_read, md.video.size() + 1) << "every picture and the end marker";
  EXPECT_EQ(audio_read, md.audio.size() + 1);
}

}  // namespace

namespace {

// ---- the dummy muxer: raw frames from a buffer object ----

// A buffer object in the video encoder's role, filled by the test as the DSP would fill it.
struct EncoderObject {
  uint32_t id = 0, old = 0, at = 0;
  explicit EncoderObject(uint32_t bits) {
    old = iavobj_role_id(IAV_OBJ_VIDEO_ENC);
    id = iavobj_create(bits, 16 * 256);
    if (id) iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, id);
  }
  ~EncoderObject() {
    iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, old);
    if (id) iavobj_delete(id);
  }
  iavobj_t* obj() const {
    for (const iavobj_t& o : iavobj_hdr_get()->obj)
      if (o.id == id) return const_cast<iavobj_t*>(&o);
    return nullptr;
  }
  // One frame's bytes at the next place of the bits buffer (from its start again when they would
  // pass its end) and its descriptor.
  void put(const Bytes& b, uint32_t n, uint32_t pts, uint32_t type) {
    const uint32_t base = iavobj_get_bits_base(id),
                   len = static_cast<uint32_t>(iavobj_get_bits_len(id));
    if (at + b.size() > len) at = 0;
    std::memcpy(dram_ptr(base + at), b.data(), b.size());
    const bits_info_t d{n, pts, base + at, bits_size_flags(static_cast<uint32_t>(b.size()), type)};
    iavobj_add_desc(id, &d);
    at = (at + static_cast<uint32_t>(b.size()) + 31) / 32 * 32;
  }
  void eos() {
    const bits_info_t d{BITS_FRAME_EOS, 0, iavobj_get_bits_base(id),
                        bits_size_flags(BITS_PIC_EOS, 0)};
    iavobj_add_desc(id, &d);
  }
};

struct RawMovie {
  fmt_media_context_t ctx{};
  fmt_handle_t h{};
  mwrig::Stream s{mw_impl_ids[MW_ROW_STREAM_FILE]};
  explicit RawMovie(iavobj_t* obj) {
    ctx.head.type = FMT_CTX_MOVIE;
    fmt_reset_media_context(&ctx, u"");
    fmt_movie_info_t& m = ctx.movie;
    m.stream1 = s.d;
    m.stream1_ctx = s.ctx;
    m.video_obj = obj;
    m.video_type = 1;
    m.m = 1;
    m.time_scale = m.pts_clock = 90000;
    m.frame_tick = 3000;
    m.rate_divisor = 1;
    m.rate_factor = 1.0;
    h = fmt_handle_t{FMT_CTX_MOVIE, &ctx, nullptr};
  }
};

// The frames of an H.264 stream written back to back: ffmpeg's raw H.264 reader decodes every one.
TEST(DummyMux, RawH264DecodesFrameForFrame) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 45, "160x120");
  Card card;
  int32_t ended = 0;
  uint32_t counted = 0;
  Bytes fed;
  ASSERT_TRUE(card.run([&] {
    EncoderObject enc(1u << 20);
    ASSERT_NE(enc.id, 0u);
    RawMovie mv(enc.obj());
    ASSERT_EQ(mv.s.d->open(mv.s.ctx, u"D:\\DCIM\\RAW0001.264", u"w"), 0);
    ASSERT_EQ(fmt_dummymux.open(&mv.h), 0);
    for (size_t i = 0; i < md.video.size(); ++i) {
      enc.put(md.video[i].au, static_cast<uint32_t>(i), md.video[i].pts, md.video[i].type);
      fed.insert(fed.end(), md.video[i].au.begin(), md.video[i].au.end());
      // One frame a call (n x 3 / 2 with n = 1), taken as soon as it is queued.
      EXPECT_EQ(fmt_dummymux.process(&mv.h, FMT_OP_FORWARD, 1, 0), 0) << i;
    }
    EXPECT_EQ(fmt_dummymux.process(&mv.h, FMT_OP_FORWARD, 1, 0), FMT_MUX_NOT_READY);
    enc.eos();
    ended = fmt_dummymux.process(&mv.h, FMT_OP_FORWARD, 1, 0);
    counted = mv.ctx.movie.video_frames;
    fmt_dummymux.close(&mv.h);
    mv.s.d->close(mv.s.ctx);
  }));
  card.rig->unmount();
  EXPECT_EQ(ended, FMT_MUX_ENDED);
  EXPECT_EQ(counted, md.video.size());
  const std::string f = card.out("RAW0001.264");
  EXPECT_EQ(hosttest::read_file(f), fed) << "the frames back to back, as the encoder made them";
  const std::string v =
      hosttest::run("ffprobe -v error -f h264 -count_frames -show_streams " + f).out;
  EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(md.video.size())) << v;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -f h264 -i " + f + " -f null -").out, "");
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A raw stream stops at 1850 MB: the next frame answers -3 and is not written.
TEST(DummyMux, StopsAt1850MB) {
#ifdef CARDV_SANITIZE
  GTEST_SKIP() << "1850 MB through the card model: outside the sanitizer build";
#else
  Card card(4ull << 30, "-s 64");
  int32_t last = 0;
  uint32_t frames = 0;
  int64_t size = 0;
  ASSERT_TRUE(card.rig->on_task(
      [&] {
        EncoderObject enc(4u << 20);
        ASSERT_NE(enc.id, 0u);
        RawMovie mv(enc.obj());
        mv.ctx.movie.video_type = 0;  // an elementary stream without pictures to count
        ASSERT_EQ(mv.s.d->open(mv.s.ctx, u"D:\\DCIM\\BIG.RAW", u"w"), 0);
        ASSERT_EQ(fmt_dummymux.open(&mv.h), 0);
        const Bytes chunk(1u << 20, 0x5A);
        for (uint32_t i = 0; i < 1900 && last == 0; ++i) {
          enc.put(chunk, i, 0, 3);
          last = fmt_dummymux.process(&mv.h, FMT_OP_FORWARD, 1, 0);
          if (last == 0) ++frames;
        }
        size = mv.s.d->tell(mv.s.ctx);
        fmt_dummymux.close(&mv.h);
        mv.s.d->close(mv.s.ctx);
      },
      3600 * sim::NS_PER_S));
  EXPECT_EQ(last, FMT_MUX_SIZE_SPLIT);
  EXPECT_EQ(frames, 1850u);
  EXPECT_EQ(size, 1850ll << 20);
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
#endif
}

}  // namespace

namespace {

// The temporary index an AVI recording needs, asked of the AVI muxer and, with the AVI as the
// real muxer's type, of the pre-record muxer: 30 fps with a key picture every 15, 48 kHz AAC.
TEST(IndexNeed, AviAnswersForItselfAndThroughThePreRecordMuxer) {
  hosttest::TempDir dir;
  Media md;
  md.audio_type = 255;
  Card card;
  std::array<uint32_t, 8> avi{}, prec{}, mp4{}, iso{};
  uint32_t S = 0, P = 0;
  int32_t rc_avi = -1, rc_prec = -1;
  ASSERT_TRUE(card.run([&] {
    void *raw = nullptr, *v = nullptr;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &v, &raw, MiB), 0);
    Recorder r;
    Movie mv;
    mv.type = FMT_TYPE_AVI;
    ASSERT_TRUE(r.setup(md, mv, static_cast<uint8_t*>(v), MiB, static_cast<uint8_t*>(v), MiB));
    r.id->get_param(r.ictx, IDX_PARAM_SECTOR, &S);
    r.id->get_param(r.ictx, IDX_PARAM_PAGE, &P);
    // The request names the context by its DRAM address.
    auto* ctx = static_cast<fmt_media_context_t*>(v);
    *ctx = r.ctx;
    avi[0] = prec[0] = mp4[0] = iso[0] = dram_phys(ctx);
    rc_avi = fmt_avimux.func(0, FMT_FN_INDEX_SPACE, reinterpret_cast<uintptr_t>(avi.data()));
    fmt_precmux.set(0, FMT_PREC_MUX_TYPE, FMT_TYPE_AVI);
    rc_prec = fmt_precmux.func(0, FMT_FN_INDEX_SPACE, reinterpret_cast<uintptr_t>(prec.data()));
    fmt_precmux.set(0, FMT_PREC_MUX_TYPE, FMT_TYPE_MP4);
    fmt_precmux.func(0, FMT_FN_INDEX_SPACE, reinterpret_cast<uintptr_t>(mp4.data()));
    fmt_mp4mux.func(0, FMT_FN_INDEX_SPACE, reinterpret_cast<uintptr_t>(iso.data()));
    mw_mpl_rel(MW_IAV_POOL, raw);
  }));
  ASSERT_EQ(rc_avi, 0);
  ASSERT_EQ(rc_prec, 0);
  ASSERT_GT(S, 0u);
  ASSERT_GT(P, 0u);
  // The copies' space, then 8 bytes a second for each of 30 pictures and 47 audio frames, 4 for
  // each picture's PTS offset and each of 3 key numbers, five seconds of it and five pages.
  const uint32_t V = P * ((S * ((S + 1223) / S) + P + 159) / P);
  EXPECT_EQ(avi[2], V + 5 * (8 * (30 + 47) + 4 * (30 + 3)) + 5 * P);
  // A GOP: 15 video entries, 24 audio entries, 15 PTS offsets and a key number; half again.
  const uint32_t gop = 8 * 15 + 8 * 24 + 4 * 15 + 4;
  EXPECT_EQ(avi[3], gop + gop / 2);
  EXPECT_EQ(avi[4], 45000u);
  EXPECT_EQ(avi[5], 90000u);
  EXPECT_EQ(avi[7], 15u);
  EXPECT_EQ(prec, avi) << "the pre-record muxer answers for the AVI muxer";
  EXPECT_EQ(mp4, iso) << "and for the MP4 muxer";
}

}  // namespace
