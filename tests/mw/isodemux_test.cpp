// The ISO demuxer on the full image with a card in slot 0: the muxer rig's movies (and ffmpeg's
// foreign ones) opened, parsed and played by a scripted stand-in for the player's demux task over
// buffer objects of the DSP interface; what reaches the video ring is judged against ffmpeg's own
// reading of the same file, times against ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "isoplay.h"
#include "isorig.h"
#include "mw/format.h"
#include "mw/isodemux.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mwrig.h"

using namespace isorig;

namespace {

// Pictures: the slice units (one per picture in these movies) in the order fed.
std::vector<size_t> slice_sizes(const Bytes& b) {
  std::vector<size_t> v;
  for (const Nal& n : nals(b))
    if (n.type == 1 || n.type == 5) v.push_back(n.size);
  return v;
}
// True when every IDR slice is preceded by an SPS and a PPS since the picture before it.
bool sets_before_each_idr(const Bytes& b) {
  bool sps = false, pps = false;
  for (const Nal& n : nals(b)) {
    if (n.type == 7) sps = true;
    if (n.type == 8) pps = true;
    if (n.type == 5 && !(sps && pps)) return false;
    if (n.type == 1 || n.type == 5) sps = pps = false;
  }
  return true;
}


std::string tap_of(Card& card) { return card.rig->board().log_tap(); }


struct Made {
  Card card;
  Outcome o;
  std::string file;  // the copy on the host
  Media md;
};

// Records a movie of three GOPs with the case's shape.
void make(Made& mk, uint32_t type, uint32_t m, uint32_t hier, uint32_t audio, uint32_t texts,
          uint32_t gops = 3) {
  hosttest::TempDir dir;
  const uint32_t n = m == 4 ? 12 : 15;
  make_video(mk.md, dir.path, m, n, gops * n);
  if (audio) make_audio(mk.md, dir.path, audio, n * gops * 3 / 2);
  for (uint32_t t = 0; t < texts; ++t) {
    mk.md.text_period.push_back(9000 * (t + 1));
    mk.md.text.emplace_back();
    for (int i = 0; i < 40; ++i) {
      const std::string line = "$GPRMC," + std::to_string(t) + "," + std::to_string(i);
      mk.md.text.back().emplace_back(line.begin(), line.end());
    }
  }
  Movie mv;
  mv.type = type;
  mv.m = m;
  mv.n = n;
  mv.hierarchy = hier;
  mk.o = record(mk.card, mk.md, mv);
  ASSERT_EQ(mk.o.open_rc, 0);
  ASSERT_EQ(mk.o.files.size(), 1u);
  mk.file = mk.card.out(mk.o.files[0]);
  mk.card.boot();
}

// ---- the table of the muxer rig's movies ----

struct Case {
  const char* name;
  uint32_t type, m, hier, audio, texts;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RigMovie : public ::testing::TestWithParam<Case> {};

TEST_P(RigMovie, OpensWithItsShapeAndPlaysForwardAsFfmpegReadsIt) {
  const Case& c = GetParam();
  Made mk;
  make(mk, c.type, c.m, c.hier, c.audio, c.texts);
  const std::string name = mk.o.files[0];
  // ffmpeg's reading: the pictures as an Annex B stream with the parameter sets before each key
  // picture, the packet sizes, the audio packet count.
  const std::string annexb = mk.file + ".h264";
  must("ffmpeg -v error -y -i " + mk.file + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " +
       annexb);
  const Bytes want = hosttest::read_file(annexb);
  const auto sizes =
      lines(ffprobe(mk.file, "-select_streams v -show_entries packet=size -of csv=p=0"));
  const auto apk =
      lines(ffprobe(mk.file, "-select_streams a -show_entries packet=size -of csv=p=0"));
  const std::string dur =
      ffprobe(mk.file, "-select_streams v -show_entries stream=duration -of csv=p=0");
  Player* pp = nullptr;
  fmt_movie_info_t got{};
  int32_t open_rc = 1, info_rc = 1;
  Bytes fed;
  uint32_t afed = 0;
  ASSERT_TRUE(mk.card.run([&] {
    Player p;
    pp = &p;
    open_rc = p.open(name_of(name));
    info_rc = p.process(FMT_OP_INFO);
    got = p.ctx.movie;
    p.play(FMT_OP_FORWARD);
    p.process(FMT_OP_EOS);
    p.drain();
    fed = p.video;
    afed = p.audio_frames;
    pp = nullptr;
  }));
  ASSERT_EQ(open_rc, 0);
  ASSERT_EQ(info_rc, 0) << tap_of(mk.card).substr(0, 4000);
  EXPECT_EQ(got.width, 320u);
  EXPECT_EQ(got.height, 240u);
  EXPECT_EQ(got.m, c.m);
  EXPECT_EQ(got.n, c.m == 4 ? 12u : 15u);
  EXPECT_EQ(got.hierarchy, c.hier);
  EXPECT_EQ(got.video_frames, mk.md.video.size());
  EXPECT_EQ(got.video_type, 0x61766331u);
  EXPECT_NEAR(got.size_limit, std::stod(dur) * 1000, 34.0) << "duration in ms";
  EXPECT_EQ(std::string(got.date).size(), 11u);
  EXPECT_EQ(got.audio_type, c.audio);
  EXPECT_EQ(got.extra_count, c.texts);
  if (c.audio) {
    EXPECT_EQ(got.audio_frames, apk.size());
    EXPECT_EQ(afed, apk.size() + 1)
        << "every audio frame fed once, and the end-of-stream descriptor";
  }
  // Pictures in decode order, each as the file holds it.
  const auto pics = units(fed, {26, 10, 7, 8}), ref = units(want, {7, 8});
  EXPECT_EQ(pics.size(), ref.size());
  EXPECT_TRUE(pics == ref) << "the video fed differs from ffmpeg's Annex B reading";
  EXPECT_TRUE(sets_before_each_idr(fed));
  auto sets = units(fed, {26, 10, 9, 1, 5, 6}), ref_sets = units(want, {9, 1, 5, 6});
  sets.resize(std::min<size_t>(sets.size(), 2));
  ref_sets.resize(std::min<size_t>(ref_sets.size(), 2));
  EXPECT_EQ(sets, ref_sets) << "the parameter sets are the file's";
  // Pictures decoded from what was fed (the timing units among them) equal those decoded from the
  // file: the CRC of each picture in output order.
  const std::string fed_file = mk.file + ".fed.h264";
  hosttest::write_file(fed_file, fed);
  const auto crcs = [](const std::string& cmd) {
    std::vector<std::string> v;
    for (const std::string& l : lines(hosttest::run(cmd).out))
      if (!l.empty() && l[0] != '#') v.push_back(l.substr(l.rfind(',') + 1));
    return v;
  };
  const auto from_fed = crcs("ffmpeg -v error -f h264 -i " + fed_file + " -map 0:v -f framecrc -");
  const auto from_file = crcs("ffmpeg -v error -i " + mk.file + " -map 0:v -f framecrc -");
  EXPECT_EQ(from_fed.size(), mk.md.video.size());
  EXPECT_EQ(from_fed, from_file);
  const auto ss = slice_sizes(fed);
  ASSERT_EQ(ss.size(), sizes.size());
  // The stream ends in one end-of-sequence unit.
  const auto all = nals(fed);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().type, 10);
}

const Case kCases[] = {
    {"Mp4M1", FMT_ISO_MP4, 1, 0, 0, 0},
    {"Mp4M3Aac", FMT_ISO_MP4, 3, 0, 255, 1},
    {"Mp4M4HierAdpcm", FMT_ISO_MP4, 4, 0x60, 17, 0},
    {"MovM3Pcm", FMT_ISO_MOV, 3, 0, 1, 2},
    {"MovM1Aac", FMT_ISO_MOV, 1, 0, 255, 0},
    {"MovM4HierAdpcm", FMT_ISO_MOV, 4, 0x60, 17, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, RigMovie, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- trick play, time search, thumbnails ----

TEST(IsoDemuxTrick, IdrOnlyAnchorsBackwardAndTimeSearchFollowTheFile) {
  Made mk;
  make(mk, FMT_ISO_MP4, 3, 0, 255, 0, 4);
  const std::string name = mk.o.files[0];
  // The key pictures and presentation times as ffprobe reads them.
  const auto flags =
      lines(ffprobe(mk.file, "-select_streams v -show_entries packet=flags,pts -of csv=p=0"));
  std::vector<int64_t> pts;
  uint32_t keys = 0;
  for (const std::string& l : flags) {
    pts.push_back(std::stoll(l.substr(0, l.find(','))));
    if (l.find('K') != std::string::npos) ++keys;
  }
  ASSERT_EQ(keys, 4u);
  const uint32_t frames = static_cast<uint32_t>(pts.size());
  must("ffmpeg -v error -y -i " + mk.file + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " +
       mk.file + ".h264");
  const Bytes want_annexb = hosttest::read_file(mk.file + ".h264");
  std::vector<size_t> idr_only, bw_anchor, fast, every_second;
  size_t eos = 0;
  std::vector<std::vector<Bytes>> bw_fed;
  std::vector<bool> bw_ended;
  std::vector<std::pair<int64_t, int64_t>> searched;  // target, landed
  std::vector<uint32_t> landed_vno;
  uint64_t pts0 = 0;
  int32_t start_rc = 1;
  uint32_t start_vno = 99;
  double tick_used = 0;
  int32_t step_rc = 1;
  uint32_t step_vno = 0, step_type = 0;
  int32_t thumb_rc = 1;
  Bytes thumb;
  uint32_t resumed = 0;
  ASSERT_TRUE(mk.card.run([&] {
    {
      Player p;
      ASSERT_EQ(p.open(name_of(name)), 0);
      p.play(fmt_trick_op(1, 15), 4);  // N x idr_interval: every IDR
      idr_only = slice_sizes(p.video);
    }
    // Backward by GOP at speed 1 from the last anchor, as the player turns back: a few pictures
    // per call, and one per call (the look-ahead must not change what is fed).
    for (const uint32_t per_call : {4u, 1u}) {
      Player p;
      ASSERT_EQ(p.open(name_of(name)), 0);
      ASSERT_EQ(p.process(FMT_OP_SEARCH_BW, 0, 0xFFFFFFF), 0);
      ASSERT_EQ(p.process(FMT_OP_STEP_BACK, 1), 0);
      p.play(fmt_trick_op(2, 1), per_call);
      bw_fed.push_back(units(p.video, {26, 9, 7, 8, 6}));
      bw_ended.push_back(p.ctx.movie.video_last_pts == FMT_NO_TIME);
    }
    {
      Player p;
      ASSERT_EQ(p.open(name_of(name)), 0);
      p.play(fmt_trick_op(1, 30), 4);  // 2 x N x idr_interval: every second IDR, each closed
      every_second = slice_sizes(p.video);
      for (const Nal& u : nals(p.video)) eos += u.type == 10;
    }
    {
      Player p;
      ASSERT_EQ(p.open(name_of(name)), 0);
      p.play(fmt_trick_op(1, 8), 4);  // M < s <= N: IDR and I pictures
      fast = slice_sizes(p.video);
    }
    {
      Player p;
      ASSERT_EQ(p.open(name_of(name)), 0);
      ASSERT_EQ(p.process(FMT_OP_SEARCH_BW, 0, 0xFFFFFFF), 0);  // past the end: the last frame
      p.play(fmt_trick_op(2, 15), 2);
      bw_anchor = slice_sizes(p.video);
    }
    {
      Player p;
      ASSERT_EQ(p.open(name_of(name)), 0);
      ASSERT_EQ(p.process(FMT_OP_INFO), 0);
      const double tick = p.ctx.movie.video_tick;
      const uint64_t base = p.ctx.movie.video_start;
      fmt_isodemux_view_t vw{};
      for (double at : {0.0, 7.0, 22.4, 44.0, 52.0, 59.0, 500.0}) {
        const uint64_t t =
            base + static_cast<uint64_t>(at * tick) + static_cast<uint64_t>(tick) * 3;
        ASSERT_EQ(
            p.process(FMT_OP_SEARCH_FW, static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t)),
            0);
        fmt_isodemux_view(&p.h, &vw);
        uint64_t landed = 0;
        ASSERT_EQ(fmt_isodemux_window_pts(&p.h, vw.vno, &landed), 0);
        searched.push_back({static_cast<int64_t>(t), static_cast<int64_t>(landed)});
        landed_vno.push_back(vw.vno);
        if (at == 0.0) fmt_isodemux_window_pts(&p.h, 0, &pts0);
      }
      tick_used = tick;
      // A target before the first picture shown (time 0) lands on the first frame.
      start_rc = p.process(FMT_OP_SEARCH_FW, 0, 0);
      fmt_isodemux_view(&p.h, &vw);
      start_vno = vw.vno;
      // A step back from mid-GOP lands on an anchor.
      const uint64_t t = base + static_cast<uint64_t>(20 * tick);
      p.process(FMT_OP_SEARCH_FW, static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t));
      step_rc = p.process(FMT_OP_STEP_BACK, 1);
      fmt_isodemux_view(&p.h, &vw);
      step_vno = vw.vno;
      // Audio resume restarts 50 frames on.
      p.drain();
      p.audio_frames = 0;
      ASSERT_EQ(p.process(FMT_OP_RESUME_AUDIO, 0,
                          static_cast<uint32_t>(base + 10 * static_cast<uint64_t>(tick))),
                0);
      p.drain();
      resumed = p.audio_frames;
      thumb_rc = p.process(FMT_OP_THUMB, 0,
                           static_cast<uint32_t>(base + 25 * static_cast<uint64_t>(tick)));
      p.drain();
      thumb = p.video;
      (void)step_type;
    }
  }));
  EXPECT_EQ(idr_only.size(), keys) << "every IDR, nothing else";
  EXPECT_EQ(every_second.size(), keys / 2);
  EXPECT_EQ(eos, every_second.size()) << "each closed by the end-of-sequence unit";
  EXPECT_EQ(fast.size(), keys) << "one anchor per GOP of 15 with an IDR each";
  EXPECT_EQ(bw_anchor.size(), keys) << "every anchor, backwards";
  // Backward by GOP: each GOP from its IDR with its own pictures (those after its leading
  // pictures), then the next IDR and its leading pictures (shown before that IDR), closed by the
  // end-of-sequence unit; the last GOP first; at the start the first GOP, then its leading
  // pictures on their own. Judged against ffmpeg's reading of the same file.
  const auto ref = units(want_annexb, {7, 8, 9, 6});
  ASSERT_EQ(ref.size(), frames);
  std::vector<Bytes> expect;
  const Bytes eos_unit = {0x0A};
  auto pics = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i <= to; ++i) expect.push_back(ref[i]);
  };
  pics(45, 45), pics(48, 59), expect.push_back(eos_unit);
  for (uint32_t g : {30u, 15u, 0u}) {
    pics(g, g), pics(g + 3, g + 14), pics(g + 15, g + 17), expect.push_back(eos_unit);
  }
  pics(0, 2), expect.push_back(eos_unit);
  ASSERT_EQ(bw_fed.size(), 2u);
  for (size_t r = 0; r < bw_fed.size(); ++r) {
    std::vector<Bytes> got = bw_fed[r];
    for (Bytes& u : got)
      if (!u.empty() && (u[0] & 0x1F) == 10) u = eos_unit;
    EXPECT_EQ(got.size(), expect.size()) << r;
    std::string seq;
    for (const Bytes& u : got) {
      const auto it = std::find(ref.begin(), ref.end(), u);
      // The picture's place in the file, or E for the end-of-sequence unit.
      seq += it == ref.end() ? std::string("E") : std::to_string(it - ref.begin());
      seq += ' ';
    }
    EXPECT_TRUE(got == expect) << "backward play feeds the pictures the rules choose, run " << r
                               << ": " << seq;
    EXPECT_TRUE(bw_ended[r]) << "video ends at the start of the movie";
  }
  EXPECT_EQ(step_rc, 0);
  EXPECT_EQ(step_vno % 15, 0u) << "a step back lands on an anchor";
  EXPECT_EQ(resumed, 51u) << "audio resume feeds 50 frames past the new position";
  EXPECT_EQ(thumb_rc, 0);
  // The thumbnail: parameter sets and one key picture.
  const auto tn = nals(thumb);
  ASSERT_GE(tn.size(), 3u);
  EXPECT_EQ(slice_sizes(thumb).size(), 1u);
  // Inside the movie the search lands within half a frame of the target, on the frame whose
  // presentation time ffprobe reads at the same distance from the first frame; past the end, on
  // the last frame.
  ASSERT_EQ(searched.size(), 7u);
  for (size_t i = 0; i < searched.size(); ++i) {
    const uint32_t v = landed_vno[i];
    ASSERT_LT(v, frames);
    EXPECT_EQ((searched[i].second - static_cast<int64_t>(pts0)), (pts[v] - pts[0])) << i;
    if (i + 1 < searched.size()) {
      EXPECT_LT(std::abs(searched[i].second - searched[i].first), tick_used / 2) << i;
    }
  }
  EXPECT_EQ(landed_vno.back(), frames - 1);
  EXPECT_EQ(start_rc, 0);
  EXPECT_EQ(start_vno, 0u);
}

// ---- foreign and damaged files ----

// Opens, parses and plays the file forward and backward within a bound of calls; its
// information result.
int32_t try_file(const std::u16string& name) {
  Player p;
  if (p.open(name) != 0) return -1;
  const int32_t info = p.process(FMT_OP_INFO);
  p.play(FMT_OP_FORWARD, 8, 400);
  p.process(FMT_OP_SEARCH_BW, 0, 0xFFFFFFF);
  p.play(fmt_trick_op(2, 2), 4, 400);
  p.play(fmt_trick_op(2, 100), 4, 100);
  return info;
}

size_t find_box(const Bytes& f, const char* t, size_t from = 0) {
  for (size_t i = from + 4; i + 4 <= f.size(); ++i)
    if (std::memcmp(&f[i], t, 4) == 0) return i - 4;
  return std::string::npos;
}
void put32(Bytes& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(IsoDemuxFaults, ForeignDamagedAndHostileFilesAreRefusedWithTheirMessages) {
  Made mk;
  make(mk, FMT_ISO_MP4, 3, 0, 255, 0);
  const Bytes good = hosttest::read_file(mk.file);
  hosttest::TempDir dir;
  const std::string ff = dir.file("ff.mp4");
  must("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=30 -t 1 -c:v libx264 -g 15 " + ff);
  const Bytes foreign = hosttest::read_file(ff);
  struct Bad {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  std::vector<Bad> bad;
  bad.push_back({"ffmpeg", foreign, "Detected M == 0, invalid."});
  bad.push_back({"truncated",
                 Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), nullptr});
  {
    Bytes b = good;
    put32(b, find_box(b, "moov"), 0);
    bad.push_back({"moov size 0", b, nullptr});
  }
  for (uint32_t sz : {1u, 4u, 7u}) {
    Bytes b = good;
    put32(b, 0, sz);
    bad.push_back({"ftyp size below 8", b, nullptr});
  }
  {
    Bytes b = good;
    const size_t at = find_box(b, "stss");
    std::memcpy(&b[at + 4], "xxxx", 4);
    bad.push_back({"no stss", b, "ISODEMUX: Detect stbl_v err when parsing."});
  }
  {
    Bytes b = good;
    const size_t at = find_box(b, "stss");
    put32(b, at + 12, 1);  // one IDR: the last GOP is the whole movie
    bad.push_back(
        {"last GOP too long", b, "The last GOP's frame number exceeds N * idr_interval, invalid"});
  }
  {
    Bytes b = good;
    const size_t at = find_box(b, "udta");
    put32(b, at + 8, 3);  // a child below 8 bytes
    bad.push_back({"udta child of 3", b, nullptr});
  }
  {
    Bytes b = good;
    const size_t at = find_box(b, "trak");
    put32(b, at + 8, 0x7FFFFFF0);  // tkhd past its parent
    bad.push_back({"child past its parent", b, nullptr});
  }
  {
    Bytes b = good;
    const size_t at = find_box(b, "mdhd");
    put32(b, at + 20, 0);  // time scale 0
    bad.push_back({"mdhd time scale 0", b, nullptr});
  }
  {
    Bytes b = good;
    const size_t at = find_box(b, "avcC");
    b[at + 14] = 0;
    b[at + 15] = 200;  // an SPS longer than 64 bytes
    bad.push_back({"long SPS", b, nullptr});
  }
  // A NAL length of 0 inside the first picture: the movie parses, its play fails.
  Bytes zero_nal = good;
  const std::string first =
      ffprobe(mk.file, "-select_streams v -show_entries packet=pos -of csv=p=0 -read_intervals %+#1");
  put32(zero_nal, std::stoul(first), 0);
  int32_t zero_info = 1, zero_play = 1;
  // The audio end of stream with every descriptor taken waits on the kernel, in virtual time.
  int32_t eos_rc = 1;
  uint64_t waited_ms = 0;
  std::vector<int32_t> rcs;
  ASSERT_TRUE(mk.card.run([&] {
    {
      Player p;
      ASSERT_EQ(p.open(name_of(mk.o.files[0])), 0);
      for (int i = 0; i < 100 && p.process(FMT_OP_FORWARD, 1000) > 0;) ++i;  // nothing drained
      ASSERT_EQ(iavobj_get_desc_buf_wp(p.a), IAVOBJ_NO_ADDR)
          << "the audio descriptors are all taken";
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      eos_rc = p.process(FMT_OP_EOS);
      get_tim(&t1);
      waited_ms = t1.ltime - t0.ltime;
    }
    {
      const std::u16string n = name_of("ZERO.MP4");
      put_file(n, zero_nal);
      Player p;
      ASSERT_EQ(p.open(n), 0);
      zero_info = p.process(FMT_OP_INFO);
      zero_play = p.process(FMT_OP_FORWARD, 8);
    }
    for (size_t i = 0; i < bad.size(); ++i) {
      const std::u16string n = name_of("BAD" + std::to_string(i) + ".MP4");
      put_file(n, bad[i].bytes);
      rcs.push_back(try_file(n));
    }
    rcs.push_back(try_file(name_of(mk.o.files[0])));
  }));
  const std::string tap = tap_of(mk.card);
  ASSERT_EQ(rcs.size(), bad.size() + 1);
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(rcs[i], -1) << bad[i].what;
    if (bad[i].message && tap.find(bad[i].message) == std::string::npos) {
      ADD_FAILURE() << bad[i].what << (getenv("KEEP") ? tap : "");
    }
    if (bad[i].message) {
      EXPECT_NE(tap.find(bad[i].message), std::string::npos) << bad[i].what;
    }
  }
  EXPECT_EQ(rcs.back(), 0) << "the good file still plays";
  EXPECT_EQ(eos_rc, -1);
  EXPECT_GE(waited_ms, 1000u) << "the wait let virtual time go on";
  EXPECT_NE(tap.find("ISODEMUX fmt_isodemux_process(): cannot feed audio eos"), std::string::npos);
  EXPECT_EQ(zero_info, 0);
  EXPECT_EQ(zero_play, -1);
  EXPECT_NE(tap.find("ISODEMUX read_frame(): Detected run time err when reading frame. vno 0"),
            std::string::npos);
  EXPECT_NE(tap.find("ISO demuxer: D:\\DCIM\\BAD0.MP4 is not valid"), std::string::npos);
}

// ---- movies of several samples per chunk ----

uint32_t get32(const Bytes& f, size_t at) {
  return uint32_t{f[at]} << 24 | uint32_t{f[at + 1]} << 16 | uint32_t{f[at + 2]} << 8 | f[at + 3];
}
void add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}
bool is_container(const Bytes& f, size_t at) {
  for (const char* t : {"moov", "trak", "mdia", "minf", "stbl"})
    if (std::memcmp(&f[at + 4], t, 4) == 0) return true;
  return false;
}

// One track's samples as the file lays them out, and the tables it gets in chunks.
struct ChunkTrack {
  uint32_t handler = 0;
  std::vector<uint32_t> sizes, chunk_offs, offs;
  std::vector<std::array<uint32_t, 3>> stsc;
  std::vector<int32_t> ct;  // composition offset per sample
  // In chunks: each chunk's first sample, then the new tables.
  std::vector<uint32_t> firsts, new_offs;
};

void scan_tracks(const Bytes& f, size_t at, size_t end, std::vector<ChunkTrack>& tr) {
  while (at + 8 <= end) {
    const uint32_t size = get32(f, at);
    const std::string type(f.begin() + static_cast<long>(at + 4),
                           f.begin() + static_cast<long>(at + 8));
    if (type == "trak") tr.emplace_back();
    if (is_container(f, at)) scan_tracks(f, at + 8, at + size, tr);
    ChunkTrack* t = tr.empty() ? nullptr : &tr.back();
    // (a MOV data handler "alis" is not the media's)
    if (t && type == "hdlr" && get32(f, at + 16) != 0x616C6973) t->handler = get32(f, at + 16);
    // (per-sample sizes only: the fixtures' audio is AAC)
    if (t && type == "stsz" && get32(f, at + 12) == 0)
      for (uint32_t i = 0; i < get32(f, at + 16); ++i)
        t->sizes.push_back(get32(f, at + 20 + 4 * i));
    if (t && type == "stco")
      for (uint32_t i = 0; i < get32(f, at + 12); ++i)
        t->chunk_offs.push_back(get32(f, at + 16 + 4 * i));
    if (t && type == "stsc")
      for (uint32_t i = 0; i < get32(f, at + 12); ++i)
        t->stsc.push_back({get32(f, at + 16 + 12 * i), get32(f, at + 20 + 12 * i), 1});
    if (t && type == "ctts")
      for (uint32_t i = 0; i < get32(f, at + 12); ++i)
        for (uint32_t n = get32(f, at + 16 + 8 * i); n > 0; --n)
          t->ct.push_back(static_cast<int32_t>(get32(f, at + 20 + 8 * i)));
    at += size;
  }
}

// The table boxes of a track laid out in chunks: stco, stsc in runs, ctts in runs.
Bytes chunk_box(const ChunkTrack& t, const std::string& type) {
  Bytes b;
  add32(b, 0);
  b.insert(b.end(), type.begin(), type.end());
  add32(b, 0);
  if (type == "stco") {
    add32(b, static_cast<uint32_t>(t.new_offs.size()));
    for (uint32_t o : t.new_offs) add32(b, o);
  } else if (type == "stsc") {
    std::vector<std::array<uint32_t, 2>> runs;
    for (size_t c = 0; c < t.firsts.size(); ++c) {
      const uint32_t n =
          (c + 1 < t.firsts.size() ? t.firsts[c + 1] : static_cast<uint32_t>(t.sizes.size())) -
          t.firsts[c];
      if (runs.empty() || runs.back()[1] != n) runs.push_back({static_cast<uint32_t>(c + 1), n});
    }
    add32(b, static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) add32(b, r[0]), add32(b, r[1]), add32(b, 1);
  } else {
    std::vector<std::array<uint32_t, 2>> runs;
    for (int32_t v : t.ct)
      if (!runs.empty() && runs.back()[1] == static_cast<uint32_t>(v)) ++runs.back()[0];
      else runs.push_back({1, static_cast<uint32_t>(v)});
    add32(b, static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) add32(b, r[0]), add32(b, r[1]);
  }
  put32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

Bytes rebuild_moov(const Bytes& f, size_t at, size_t end, std::vector<ChunkTrack>& tr, int* t) {
  Bytes out;
  while (at + 8 <= end) {
    const uint32_t size = get32(f, at);
    const std::string type(f.begin() + static_cast<long>(at + 4),
                           f.begin() + static_cast<long>(at + 8));
    if (type == "trak") ++*t;
    if (is_container(f, at)) {
      Bytes body = rebuild_moov(f, at + 8, at + size, tr, t);
      add32(out, static_cast<uint32_t>(body.size() + 8));
      out.insert(out.end(), type.begin(), type.end());
      out.insert(out.end(), body.begin(), body.end());
    } else if (*t >= 0 && (type == "stco" || type == "stsc" || type == "ctts")) {
      const Bytes b = chunk_box(tr[static_cast<size_t>(*t)], type);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.insert(out.end(), f.begin() + static_cast<long>(at),
                 f.begin() + static_cast<long>(at + size));
    }
    at += size;
  }
  return out;
}

// The movie with its video in chunks of `per` pictures and each chunk's share of the audio frames
// in a chunk after it (so the audio chunks hold different counts), marked by a uuid box.
Bytes in_chunks(const Bytes& f, uint32_t per) {
  const size_t moov = find_box(f, "moov");
  std::vector<ChunkTrack> tr;
  scan_tracks(f, moov, moov + get32(f, moov), tr);
  for (ChunkTrack& t : tr) {
    // Sample offsets from the chunks as the file has them.
    for (size_t c = 0, s = 0; c < t.chunk_offs.size(); ++c) {
      uint32_t n = 1;
      for (const auto& e : t.stsc)
        if (e[0] <= c + 1) n = e[1];
      for (uint32_t k = 0, at = t.chunk_offs[c]; k < n && s < t.sizes.size(); ++k, ++s)
        t.offs.push_back(at), at += t.sizes[s];
    }
  }
  ChunkTrack* v = nullptr;
  ChunkTrack* a = nullptr;
  for (ChunkTrack& t : tr) {
    if (t.handler == 0x76696465) v = &t;
    if (t.handler == 0x736F756E) a = &t;
  }
  const size_t ftyp = get32(f, 0);
  Bytes out(f.begin(), f.begin() + static_cast<long>(ftyp));
  add32(out, 24);
  for (char ch : std::string("uuidUSMT-cardv-test-")) out.push_back(static_cast<uint8_t>(ch));
  const size_t mdat = out.size();
  add32(out, 0);
  for (char ch : std::string("mdat")) out.push_back(static_cast<uint8_t>(ch));
  const uint32_t chunks = static_cast<uint32_t>((v->sizes.size() + per - 1) / per);
  auto put = [&](ChunkTrack& t, uint32_t from, uint32_t to) {
    if (from >= to) return;
    t.firsts.push_back(from);
    t.new_offs.push_back(static_cast<uint32_t>(out.size()));
    for (uint32_t s = from; s < to; ++s)
      out.insert(out.end(), f.begin() + t.offs[s], f.begin() + t.offs[s] + t.sizes[s]);
  };
  for (uint32_t c = 0; c < chunks; ++c) {
    put(*v, c * per, std::min<uint32_t>((c + 1) * per, static_cast<uint32_t>(v->sizes.size())));
    if (a) {
      const uint64_t n = a->sizes.size();
      put(*a, static_cast<uint32_t>(n * c / chunks), static_cast<uint32_t>(n * (c + 1) / chunks));
    }
  }
  // Other tracks keep one sample per chunk, after the rest.
  for (ChunkTrack& o : tr)
    if (&o != v && &o != a)
      for (uint32_t i = 0; i < o.offs.size(); ++i) put(o, i, i + 1);
  put32(out, mdat, static_cast<uint32_t>(out.size() - mdat));
  int t = -1;
  const Bytes body = rebuild_moov(f, moov + 8, moov + get32(f, moov), tr, &t);
  add32(out, static_cast<uint32_t>(body.size() + 8));
  for (char ch : std::string("moov")) out.push_back(static_cast<uint8_t>(ch));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(IsoDemuxChunks, SeveralPicturesPerChunkPlayAsFfmpegReadsThem) {
  Made mk;
  make(mk, FMT_ISO_MP4, 3, 0, 255, 0, 4);
  hosttest::TempDir dir;
  const std::string file = dir.file("CHUNKS.MP4");
  const Bytes chunked = in_chunks(hosttest::read_file(mk.file), 15);
  hosttest::write_file(file, chunked);
  // ffmpeg reads the chunked movie as the original: the fixture is sound.
  must("ffmpeg -v error -y -i " + file + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " +
       file + ".h264");
  must("ffmpeg -v error -y -i " + mk.file + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " +
       mk.file + ".h264");
  must("ffmpeg -v error -y -i " + file + " -map 0:a -c copy -f data " + file + ".aac");
  const Bytes want = hosttest::read_file(file + ".h264"),
              want_audio = hosttest::read_file(file + ".aac");
  ASSERT_EQ(want, hosttest::read_file(mk.file + ".h264"));
  ASSERT_EQ(lines(ffprobe(file, "-show_entries stream=nb_frames -of csv=p=0")).size(), 2u);
  Bytes fed, fed_audio;
  std::vector<std::vector<Bytes>> bw;
  std::vector<uint32_t> landed;
  fmt_isodemux_view_t shape{};
  ASSERT_TRUE(mk.card.run([&] {
    put_file(name_of("CHUNKS.MP4"), chunked);
    {
      Player p;
      ASSERT_EQ(p.open(name_of("CHUNKS.MP4")), 0);
      ASSERT_EQ(p.process(FMT_OP_INFO), 0);
      fmt_isodemux_view(&p.h, &shape);
      p.play(FMT_OP_FORWARD);
      p.process(FMT_OP_EOS);
      p.drain();
      fed = p.video;
      fed_audio = p.audio;
    }
    // Backward play and a time search on both files.
    for (const std::string& n : {std::string("CHUNKS.MP4"), mk.o.files[0]}) {
      Player p;
      ASSERT_EQ(p.open(name_of(n)), 0);
      ASSERT_EQ(p.process(FMT_OP_SEARCH_BW, 0, 0xFFFFFFF), 0);
      ASSERT_EQ(p.process(FMT_OP_STEP_BACK, 1), 0);
      p.play(fmt_trick_op(2, 1), 4);
      bw.push_back(units(p.video, {26, 9, 7, 8, 6}));
      ASSERT_EQ(p.process(FMT_OP_SEARCH_FW, 0, 180000 * 22 / 30 + 3000), 0);
      fmt_isodemux_view_t vw{};
      fmt_isodemux_view(&p.h, &vw);
      landed.push_back(vw.vno);
    }
  }));
  EXPECT_EQ(shape.stco_count, 4u) << "one chunk per GOP";
  EXPECT_EQ(shape.samples_per_chunk, 15u);
  EXPECT_LT(shape.ctts_count, 60u) << "composition offsets in runs";
  const auto pics = units(fed, {26, 10, 9, 7, 8, 6}), ref = units(want, {9, 7, 8, 6});
  EXPECT_EQ(pics.size(), ref.size());
  EXPECT_TRUE(pics == ref) << "the pictures fed are those ffmpeg reads from the chunks";
  EXPECT_EQ(fed_audio.size(), want_audio.size());
  {
    size_t d = 0;
    while (d < fed_audio.size() && d < want_audio.size() && fed_audio[d] == want_audio[d]) ++d;
    EXPECT_TRUE(fed_audio == want_audio)
        << "the audio frames fed are those ffmpeg reads " << d << " " << int(fed_audio[0]) << " "
        << int(fed_audio[1]) << " " << int(want_audio[0]) << " " << int(want_audio[1]) << " "
        << fed_audio.size();
  }
  ASSERT_EQ(bw.size(), 2u);
  EXPECT_GT(bw[0].size(), 60u);
  EXPECT_TRUE(bw[0] == bw[1]) << "backward play feeds the same as from one picture per chunk";
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0], landed[1]) << "the time search lands on the same picture";
}

// Fixed-seed mutants of a rig movie and an ffmpeg movie: each ends in a result within a bound of
// feed calls and virtual time; none crashes, hangs or reads outside a buffer (run it in the
// sanitizer build for the last).
TEST(IsoDemuxFaults, MutantsEndInAResult) {
  // A movie of several pictures per chunk, with AAC and a text track beside the chunks (recorded
  // first: one board at a time).
  Bytes chunked;
  {
    Made mc;
    make(mc, FMT_ISO_MP4, 3, 0, 255, 1, 2);
    chunked = in_chunks(hosttest::read_file(mc.file), 15);
  }
  Made mk;
  make(mk, FMT_ISO_MOV, 3, 0, 17, 1, 2);
  hosttest::TempDir dir;
  const std::string ff = dir.file("ff.mov");
  must(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -t 1 -c:v libx264 -bf 2 -g 15 " +
      ff);
  const std::vector<Bytes> seeds = {hosttest::read_file(mk.file), hosttest::read_file(ff), chunked};
  std::mt19937 rng(71);
  std::vector<Bytes> mutants;
  for (const Bytes& seed : seeds) {
    // Box boundaries: every header the walk can meet.
    std::vector<size_t> heads;
    for (const char* t :
         {"moov", "trak", "mdia", "minf", "stbl", "stsd", "stsz", "stco", "stss", "ctts",
          "stts", "stsc", "udta", "mdhd", "hdlr", "tkhd", "mvhd", "avcC", "QOVA", "mdat"})
      for (size_t at = find_box(seed, t); at != std::string::npos; at = find_box(seed, t, at + 1))
        heads.push_back(at);
    for (int k = 0; k < 100; ++k) {
      Bytes b = seed;
      const size_t h = heads[rng() % heads.size()];
      switch (k % 5) {
        case 0:  // bit flips in the header area
          for (int j = 0; j < 8; ++j) {
            const size_t at = h + rng() % 64;
            if (at < b.size()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          }
          break;
        case 1: b.resize(std::max<size_t>(8, rng() % b.size())); break;
        case 2: put32(b, h, static_cast<uint32_t>(rng() % 4 == 0 ? rng() % 8 : rng())); break;
        case 3:  // a count rewritten
          if (h + 16 <= b.size())
            put32(b, h + 12, static_cast<uint32_t>(rng() % 3 ? rng() % 100000 : rng()));
          break;
        default: {  // a box duplicated over its neighbour
          const size_t g = heads[rng() % heads.size()];
          const size_t n = std::min<size_t>(64, b.size() - std::max(h, g));
          std::memmove(&b[g], &seed[h], n);
        }
      }
      mutants.push_back(std::move(b));
    }
  }
  size_t ended = 0;
  int32_t chunked_rc = 1;
  ASSERT_TRUE(mk.card.run([&] {
    // The chunked seed itself plays.
    put_file(name_of("CHUNKS.MP4"), seeds[2]);
    chunked_rc = try_file(name_of("CHUNKS.MP4"));
    for (size_t i = 0; i < mutants.size(); ++i) {
      const std::u16string n = name_of("MUT" + std::to_string(i % 8) + ".MOV");
      put_file(n, mutants[i]);
      try_file(n);
      ++ended;
    }
  }));
  EXPECT_EQ(ended, mutants.size());
  EXPECT_EQ(chunked_rc, 0);
}

}  // namespace
