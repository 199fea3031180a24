// The AVI demuxer on the full image with a card in slot 0: the AVI muxer's movies (and ffmpeg's
// foreign ones) opened, parsed and played by the player stand-in over buffer objects of the DSP
// interface; what reaches the video ring is judged against ffmpeg's own reading of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "isoplay.h"
#include "isorig.h"
#include "mw/avidemux.h"
#include "mw/avimux.h"
#include "mw/format.h"

using namespace isorig;

namespace {

// The CRC of each picture ffmpeg decodes, in output order.
std::vector<std::string> crcs(const std::string& args) {
  std::vector<std::string> v;
  for (const std::string& l :
       lines(hosttest::run("ffmpeg -v error " + args + " -f framecrc -").out))
    if (l[0] != '#') v.push_back(l.substr(l.rfind(',') + 1));
  return v;
}
uint64_t t64(double frames, double tick) { return static_cast<uint64_t>(frames * tick); }
int32_t at_time(Player& p, uint32_t op, uint64_t t) {
  return p.process(op, static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t));
}

// ---- movies ----

struct Made {
  Card card;
  Outcome o;
  std::string file;
  Media md;
  std::string log() { return card.rig->board().log_tap(); }
};

// A movie of `gops` GOPs of 15 from the AVI muxer.
void make(Made& mk, uint32_t m, uint32_t texts, uint32_t gops, uint32_t thumb = 0,
          uint32_t audio = 0, const std::string& size = "160x120") {
  hosttest::TempDir dir;
  make_video(mk.md, dir.path, m, 15, gops * 15, size);
  if (audio) make_audio(mk.md, dir.path, audio, 40);
  for (uint32_t t = 0; t < texts; ++t) {
    mk.md.text_period.push_back(9000);
    mk.md.text.emplace_back();
    for (int i = 0; i < 30; ++i) {
      const std::string line = "$GPRMC," + std::to_string(i);
      mk.md.text.back().emplace_back(line.begin(), line.end());
    }
  }
  Movie mv;
  mv.type = FMT_TYPE_AVI;
  mv.m = m;
  mv.avi_thumb = thumb;
  mk.o = record(mk.card, mk.md, mv);
  ASSERT_EQ(mk.o.open_rc, 0);
  ASSERT_EQ(mk.o.files.size(), 1u);
  mk.file = mk.card.out(mk.o.files[0]);
  mk.card.boot();
}

size_t find_cc(const Bytes& f, const char* t, size_t from = 0) {
  for (size_t i = from; i + 4 <= f.size(); ++i)
    if (std::memcmp(&f[i], t, 4) == 0) return i;
  return std::string::npos;
}
void le32(Bytes& f, size_t at, uint32_t v) { put_le32(&f[at], v); }
void be32(Bytes& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ---- the table of the muxer's movies ----

struct Case {
  const char* name;
  uint32_t m, texts, thumb;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
class AviMovie : public ::testing::TestWithParam<Case> {};

TEST_P(AviMovie, OpensWithItsShapeAndPlaysForwardAsFfmpegReadsIt) {
  const Case& c = GetParam();
  Made mk;
  make(mk, c.m, c.texts, 3, c.thumb);
  Bytes file = hosttest::read_file(mk.file);
  // An embedded thumbnail: its size word and a JPEG in the thumbnail chunk's space.
  const std::string jpg = mk.file + ".jpg";
  Bytes jpeg;
  if (c.thumb) {
    must("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 " + jpg);
    jpeg = hosttest::read_file(jpg);
    const size_t at = find_cc(file, "\xA9thm");
    ASSERT_NE(at, std::string::npos);
    ASSERT_LE(jpeg.size() + 4, get_le32(&file[at + 4]));
    be32(file, at + 8, static_cast<uint32_t>(jpeg.size()));
    std::copy(jpeg.begin(), jpeg.end(), file.begin() + static_cast<long>(at + 12));
    hosttest::write_file(mk.file, file);
  }
  must("ffmpeg -v error -y -i " + mk.file + " -map 0:v -c copy -f h264 " + mk.file + ".h264");
  const Bytes want = hosttest::read_file(mk.file + ".h264");
  const std::string dur =
      ffprobe(mk.file, "-select_streams v -show_entries stream=duration -of csv=p=0");
  const double tick = 3000;
  fmt_movie_info_t got{};
  fmt_avidemux_view_t vw{};
  int32_t info_rc = 1, thumb_rc[3] = {1, 1, 1};
  Bytes fed, thumbs[3];
  ASSERT_TRUE(mk.card.run([&] {
    if (c.thumb) put_file(name_of(mk.o.files[0]), file);
    {
      Player p(&fmt_avidemux);
      ASSERT_EQ(p.open(name_of(mk.o.files[0])), 0);
      info_rc = p.process(FMT_OP_INFO);
      got = p.ctx.movie;
      fmt_avidemux_view(&p.h, &vw);
      p.play(FMT_OP_FORWARD);
      fed = p.video;
    }
    // The movie's times run M - 1 frames behind its decode times (the B-frame delay).
    const uint64_t ts[3] = {~uint64_t{0}, 0, t64(15 + c.m - 1, tick)};
    for (int i = 0; i < 3; ++i) {
      Player p(&fmt_avidemux);
      ASSERT_EQ(p.open(name_of(mk.o.files[0])), 0);
      thumb_rc[i] = at_time(p, FMT_OP_THUMB, ts[i]);
      p.drain();

      thumbs[i] = p.video;
    }
  }));
  ASSERT_EQ(info_rc, 0) << mk.log().substr(0, 4000);
  const size_t strh = find_cc(file, "strh");
  EXPECT_EQ(got.width, get_le16(&file[strh + 8 + 52]));
  EXPECT_EQ(got.height, get_le16(&file[strh + 8 + 54]));
  EXPECT_EQ(got.m, c.m);
  EXPECT_EQ(got.n, 15u);
  EXPECT_EQ(got.video_frames, 45u);
  EXPECT_EQ(got.frame_tick, 3000u);
  EXPECT_NEAR(got.size_limit, std::stod(dur) * 1000, 1.0) << "duration in ms";
  EXPECT_EQ(got.date_len, 12u);
  EXPECT_EQ(std::strlen(got.date), 10u);
  EXPECT_EQ(got.date[4], '-');
  EXPECT_EQ(std::strlen(got.time), 8u);
  EXPECT_EQ(got.time[2], ':');
  EXPECT_EQ(got.comment_len, 248u);
  EXPECT_EQ(got.extra_count, c.texts);
  EXPECT_EQ(got.audio_type, 0u);
  EXPECT_EQ(vw.kcfno, 3u);
  EXPECT_EQ(vw.front, 1u);
  const size_t movi = find_cc(file, "movi"), ix00 = find_cc(file, "ix00");
  EXPECT_EQ(vw.first_pos, movi + get_le32(&file[ix00 + 32]));
  EXPECT_EQ(got.thumb_size, c.thumb);
  EXPECT_EQ(got.thumb_data_size, jpeg.size());
  // Forward play: the chunks in file order, each as it stands (the timing and end units aside).
  const auto pics = units(fed, {26, 10}), ref = units(want, {});
  EXPECT_EQ(pics.size(), ref.size());
  EXPECT_TRUE(pics == ref) << "the video fed differs from ffmpeg's reading";
  EXPECT_EQ(nals(fed).back().type, 10) << "the stream ends in one end-of-sequence unit";
  hosttest::write_file(mk.file + ".fed", fed);
  const auto from_fed = crcs("-f h264 -i " + mk.file + ".fed");
  EXPECT_EQ(from_fed.size(), 45u);
  EXPECT_EQ(from_fed, crcs("-i " + mk.file)) << "the pictures decoded from what was fed";
  // Thumbnails: the embedded JPEG, the first chunk, the key picture at 0.5 s as ffmpeg decodes it.
  if (c.thumb) {
    EXPECT_EQ(thumb_rc[0], 0);
    Bytes t0 = thumbs[0];
    t0.resize(std::min(t0.size(), jpeg.size()));
    EXPECT_TRUE(t0 == jpeg);
  } else {
    EXPECT_EQ(thumb_rc[0], -1) << "no embedded thumbnail";
  }
  EXPECT_EQ(thumb_rc[1], 0);
  EXPECT_TRUE(
      units(thumbs[1], {}) ==
      units(Bytes(file.begin() + vw.first_pos, file.begin() + vw.first_pos + vw.first_size), {}));
  EXPECT_EQ(thumb_rc[2], 0);
  hosttest::write_file(mk.file + ".thumb", thumbs[2]);
  const auto thumb_crc = crcs("-f h264 -i " + mk.file + ".thumb");
  ASSERT_EQ(thumb_crc.size(), 1u);
  EXPECT_EQ(thumb_crc[0], from_fed[15]) << "the key picture shown at 0.5 s";
}

INSTANTIATE_TEST_SUITE_P(Table, AviMovie,
                         ::testing::Values(Case{"M1", 1, 0, 0}, Case{"M3", 3, 0, 0},
                                           Case{"M1TextThumb", 1, 1, 4096},
                                           Case{"M3TextThumb", 3, 1, 4096}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ---- trick play and search ----

TEST(AviDemuxTrick, IdrOnlyAnchorsBackwardAndTimeSearchFollowTheFile) {
  Made mk;
  make(mk, 3, 0, 4);
  const std::u16string name = name_of(mk.o.files[0]);
  must("ffmpeg -v error -y -i " + mk.file + " -map 0:v -c copy -f h264 " + mk.file + ".h264");
  const auto ref = units(hosttest::read_file(mk.file + ".h264"), {7, 8, 9, 6});
  ASSERT_EQ(ref.size(), 60u);
  const double tick = 3000;
  std::vector<Bytes> idr_only, every_second, fast, bw_anchor;
  std::vector<std::vector<Bytes>> bw_fed;
  std::vector<bool> bw_ended;
  size_t eos = 0;
  std::vector<std::pair<uint64_t, uint64_t>> searched;  // target, landed
  std::vector<uint32_t> landed;
  int32_t step_rc = 1, eos_op = 1;
  uint32_t step_vno = 0;
  size_t eos_op_bytes = 1;
  // The same movie with an IDR interval of 2 (N-step play then runs through every anchor), once
  // as it is and once marked 1920 pixels wide.
  Bytes two = hosttest::read_file(mk.file);
  const size_t qova = find_cc(two, "QOVA"), strh = find_cc(two, "strh");
  be32(two, qova + 12, 2);
  Bytes wide = two;
  put_le16(&wide[strh + 8 + 52], 1920);
  std::vector<Bytes> n_step[2];
  ASSERT_TRUE(mk.card.run([&] {
    const Bytes* files[2] = {&two, &wide};
    for (int k = 0; k < 2; ++k) {
      const std::u16string n = name_of(k ? "WIDE.AVI" : "TWO.AVI");
      put_file(n, *files[k]);
      Player p(&fmt_avidemux);
      ASSERT_EQ(p.open(n), 0);
      p.play(fmt_trick_op(1, 15), 4);
      n_step[k] = units(p.video, {26, 9, 7, 8, 6});
    }
  }));
  ASSERT_TRUE(mk.card.run([&] {
    auto run = [&](uint32_t op, uint32_t per_call, bool from_end) {
      Player p(&fmt_avidemux);
      EXPECT_EQ(p.open(name), 0);
      if (from_end) {
        EXPECT_EQ(p.process(FMT_OP_SEARCH_BW, 0, 0xFFFFFFF), 0);
        EXPECT_EQ(p.process(FMT_OP_STEP_BACK, 1), 0);
      }
      p.play(op, per_call);
      if (op == fmt_trick_op(1, 30))
        for (const Nal& u : nals(p.video)) eos += u.type == 10;
      bw_ended.push_back(p.ctx.movie.video_last_pts == FMT_NO_TIME);
      return units(p.video, {26, 9, 7, 8, 6, 10});
    };
    idr_only = run(fmt_trick_op(1, 15), 4, false);      // N x IDR interval: every IDR
    every_second = run(fmt_trick_op(1, 30), 4, false);  // every second IDR
    fast = run(fmt_trick_op(1, 8), 4, false);           // M < s < N: the anchors
    bw_anchor = run(fmt_trick_op(2, 15), 2, true);      // every anchor backwards
    bw_ended.clear();
    for (const uint32_t per_call : {4u, 1u}) {
      Player p(&fmt_avidemux);
      ASSERT_EQ(p.open(name), 0);
      ASSERT_EQ(p.process(FMT_OP_SEARCH_BW, 0, 0xFFFFFFF), 0);
      ASSERT_EQ(p.process(FMT_OP_STEP_BACK, 1), 0);
      p.play(fmt_trick_op(2, 1), per_call);
      bw_fed.push_back(units(p.video, {26, 9, 7, 8, 6}));
      bw_ended.push_back(p.ctx.movie.video_last_pts == FMT_NO_TIME);
    }
    {
      Player p(&fmt_avidemux);
      ASSERT_EQ(p.open(name), 0);
      fmt_avidemux_view_t vw{};
      for (double at : {0.0, 7.0, 22.4, 44.0, 52.0, 59.0, 500.0}) {
        // Times run M - 1 frames behind the decode times.
        const uint64_t t = t64(at + 2, tick);
        ASSERT_EQ(at_time(p, FMT_OP_SEARCH_FW, t), 0);
        fmt_avidemux_view(&p.h, &vw);
        const uint32_t v = p.ctx.movie.video_block_frames;
        uint64_t pts = 0;
        ASSERT_EQ(fmt_avidemux_window_pts(&p.h, v, &pts), 0);
        searched.push_back({t, pts});
        landed.push_back(v);
      }
      // A step back from mid-GOP lands on an anchor.
      at_time(p, FMT_OP_SEARCH_FW, t64(20, tick));
      step_rc = p.process(FMT_OP_STEP_BACK, 1);
      step_vno = p.ctx.movie.video_block_frames;
      // The end-of-stream operation feeds nothing into an AVI's ring.
      p.drain();
      p.video.clear();
      eos_op = p.process(FMT_OP_EOS);
      p.drain();
      eos_op_bytes = p.video.size();
    }
  }));
  auto slices = [](const std::vector<Bytes>& v) {
    size_t n = 0;
    for (const Bytes& u : v) n += (u[0] & 0x1F) == 1 || (u[0] & 0x1F) == 5;
    return n;
  };
  EXPECT_EQ(slices(idr_only), 4u) << "every IDR, nothing else";
  EXPECT_EQ(slices(every_second), 2u);
  EXPECT_EQ(eos, 2u) << "each closed by the end-of-sequence unit";
  EXPECT_EQ(slices(fast), 4u) << "one anchor per GOP";
  EXPECT_EQ(slices(bw_anchor), 4u) << "every anchor, backwards";
  for (size_t g = 0; g < bw_anchor.size() && g < 4; ++g)
    EXPECT_TRUE(bw_anchor[g] == ref[45 - 15 * g]) << g;
  // Backward by GOP: each GOP from its IDR with its own pictures, then the next IDR's leading
  // pictures, closed by the end-of-sequence unit; the last GOP first.
  const Bytes eos_unit = {0x0A};
  std::vector<Bytes> expect;
  auto pics = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i <= to; ++i) expect.push_back(ref[i]);
  };
  pics(45, 45), pics(48, 59), expect.push_back(eos_unit);
  for (uint32_t g : {30u, 15u, 0u})
    pics(g, g), pics(g + 3, g + 14), pics(g + 15, g + 17), expect.push_back(eos_unit);
  pics(0, 2), expect.push_back(eos_unit);
  ASSERT_EQ(bw_fed.size(), 2u);
  for (size_t r = 0; r < bw_fed.size(); ++r) {
    std::vector<Bytes> got = bw_fed[r];
    for (Bytes& u : got)
      if (!u.empty() && (u[0] & 0x1F) == 10) u = eos_unit;
    EXPECT_TRUE(got == expect) << "backward play feeds the pictures the rules choose, run " << r;
    EXPECT_TRUE(bw_ended[r]) << "video ends at the start of the movie";
  }
  ASSERT_EQ(searched.size(), 7u);
  for (size_t i = 0; i + 1 < searched.size(); ++i)
    EXPECT_LT(std::llabs(int64_t(searched[i].second) - int64_t(searched[i].first)), tick / 2)
        << "search " << i << " lands within half a frame";
  EXPECT_EQ(landed.back(), 59u) << "past the end: the last frame";
  EXPECT_EQ(step_rc, 0);
  EXPECT_EQ(step_vno % 15, 0u) << "a step back lands on an anchor";
  EXPECT_EQ(eos_op, 0);
  EXPECT_EQ(eos_op_bytes, 0u);
  // Fast forward by N: the anchors; on a 1920-wide movie each closed by the end-of-sequence unit
  // and none at the end, else one at the end only.
  auto seq = [&](const std::vector<Bytes>& v) {
    std::string out;
    for (const Bytes& u : v) {
      const auto it = std::find(ref.begin(), ref.end(), u);
      out += (u[0] & 0x1F) == 10 ? std::string("E") : std::to_string(it - ref.begin());
      out += ' ';
    }
    return out;
  };
  EXPECT_EQ(seq(n_step[0]), "0 15 30 45 E ");
  EXPECT_EQ(seq(n_step[1]), "0 E 15 E 30 E 45 E ");
}

// ---- the ring ----

TEST(AviDemuxRing, AChunkIsFedOnlyWhenTheRingHoldsItAndTheNextCallGoesOn) {
  Made mk;
  make(mk, 1, 0, 2);
  const auto sizes =
      lines(ffprobe(mk.file, "-select_streams v -show_entries packet=size -of csv=p=0"));
  must("ffmpeg -v error -y -i " + mk.file + " -map 0:v -c copy -f h264 " + mk.file + ".h264");
  const auto ref = units(hosttest::read_file(mk.file + ".h264"), {});
  std::vector<int32_t> fed;
  std::vector<int32_t> room_after;
  Bytes all;
  ASSERT_TRUE(mk.card.run([&] {
    // A ring of a few pictures; nothing is drained while a call runs.
    Player p(&fmt_avidemux, 4096);
    ASSERT_EQ(p.open(name_of(mk.o.files[0])), 0);
    for (int i = 0; i < 200 && p.ctx.movie.video_last_pts != FMT_NO_TIME; ++i) {
      fed.push_back(p.process(FMT_OP_FORWARD, 1000));
      room_after.push_back(iavobj_query_bits_space(p.v));
      p.drain();
    }
    all = p.video;
  }));
  ASSERT_GT(fed.size(), 2u) << "the ring filled";
  int32_t total = 0;
  for (size_t i = 0; i < fed.size(); ++i) {
    ASSERT_GE(fed[i], 0);
    const uint32_t next = static_cast<uint32_t>(total + fed[i]);
    total += fed[i];
    // A call that stopped short of the end stopped on a full ring: the next chunk (with its
    // timing unit for a key picture) did not fit beside 27 bytes.
    if (next < sizes.size() && i + 1 < fed.size()) {
      EXPECT_LT(room_after[i], std::stoi(sizes[next]) + 27 + 22) << "call " << i;
    }
  }
  EXPECT_EQ(static_cast<size_t>(total), sizes.size());
  EXPECT_TRUE(units(all, {26, 10}) == ref) << "every chunk once, in order";
}

}  // namespace

namespace {

// ---- foreign, damaged and hostile files ----

// Opens, parses and plays the file forward and backward within a bound of calls; its
// information result and the forward play's last result.
std::pair<int32_t, int32_t> try_file(const std::u16string& name) {
  Player p(&fmt_avidemux);
  if (p.open(name) != 0) return {-1, -1};
  const int32_t info = p.process(FMT_OP_INFO);
  int32_t fw = 0;
  for (int i = 0; i < 400; ++i) {
    fw = p.process(FMT_OP_FORWARD, 8);
    p.drain();
    if (fw <= 0) break;
  }
  p.process(FMT_OP_SEARCH_BW, 0, 0xFFFFFFF);
  p.play(fmt_trick_op(2, 1), 4, 400);
  p.play(fmt_trick_op(2, 100), 4, 100);
  p.process(FMT_OP_SEARCH_FW, 0, 9000);
  p.play(fmt_trick_op(1, 2), 4, 100);
  p.process(FMT_OP_THUMB, 0, 30000);
  return {info, fw};
}

struct Fault {
  const char* name;
  std::function<void(Bytes&)> mutate;
  bool info_ok;     // the header is taken; the fault shows while playing
  const char* msg;  // the line the demuxer prints
};

TEST(AviDemuxFaults, ForeignDamagedAndHostileFilesAreRefusedWithTheirMessages) {
  hosttest::TempDir dir;
  Bytes ours_audio;
  {
    Made ma;
    make(ma, 1, 0, 1, 0, 255);
    ours_audio = hosttest::read_file(ma.file);
  }
  Made mk;
  make(mk, 3, 1, 2);
  const Bytes seed = hosttest::read_file(mk.file);
  const std::string ffa = dir.file("ffa.avi"), ffv = dir.file("ffv.avi");
  must(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -f lavfi -i sine -t 1 "
      "-c:v libx264 -g 15 -c:a pcm_s16le " +
      ffa);
  must("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -t 1 -c:v libx264 -g 15 " +
       ffv);
  const size_t qova = find_cc(seed, "QOVA"), ix00 = find_cc(seed, "ix00"),
               strh = find_cc(seed, "strh"), movi = find_cc(seed, "movi");
  const size_t first = movi + get_le32(&seed[ix00 + 32]);
  const size_t indx = find_cc(seed, "indx");
  const std::vector<Fault> faults = {
      {"our AVI with audio", [&](Bytes& b) { b = ours_audio; }, false,
       "fmt_avidemux_parse_strl_a() failed"},
      {"ffmpeg's AVI with audio", [&](Bytes& b) { b = hosttest::read_file(ffa); }, false,
       "fmt_avidemux_parse_strl_a() failed"},
      {"ffmpeg's AVI without the vendor record", [&](Bytes& b) { b = hosttest::read_file(ffv); },
       false, "is not valid"},
      {"the last chunk past the file size", [&](Bytes& b) { b.resize(b.size() - 5); }, true,
       "cpos"},
      {"M = 0", [&](Bytes& b) { b[qova + 9] = 0; }, false, "invalid GOP or counts"},
      {"N = 0", [&](Bytes& b) { b[qova + 10] = 0; }, false, "invalid GOP or counts"},
      {"IDR interval 0", [&](Bytes& b) { be32(b, qova + 12, 0); }, false, "invalid GOP"},
      {"frame tick 0", [&](Bytes& b) { be32(b, qova + 16, 0); }, false, "invalid GOP"},
      {"time scale 0", [&](Bytes& b) { be32(b, qova + 20, 0); }, false, "invalid GOP"},
      {"kcfno 0", [&](Bytes& b) { be32(b, qova + 40, 0); }, false, "invalid GOP"},
      {"kcfno past the record", [&](Bytes& b) { be32(b, qova + 40, 0x40000000); }, false,
       "invalid GOP"},
      {"a key frame number past the movie", [&](Bytes& b) { be32(b, qova + 44, 99999); }, false,
       "bad key table"},
      {"key frame numbers out of order", [&](Bytes& b) { be32(b, qova + 48, 1); }, false,
       "bad key table"},
      {"a GOP longer than N x IDR interval", [&](Bytes& b) { be32(b, qova + 48, 2); }, false,
       "The last GOP's frame number exceeds"},
      {"video rate 0", [&](Bytes& b) { le32(b, strh + 8 + 24, 0); }, false, "rate 0"},
      {"an index offset going back", [&](Bytes& b) { le32(b, ix00 + 32 + 8 * 3, 8); }, true,
       "offset error when load index"},
      {"an index offset outside movi", [&](Bytes& b) { le32(b, ix00 + 32 + 8 * 3, 0x7FFFFFF0); },
       true, "offset error when load index"},
      {"an index size past the file", [&](Bytes& b) { le32(b, ix00 + 36 + 8 * 5, 0x7FFFFFF0); },
       true, "size error when load index"},
      {"an index size of 0", [&](Bytes& b) { le32(b, ix00 + 36 + 8 * 5, 0); }, true,
       "size error when load index"},
      {"an index chunk larger than movi", [&](Bytes& b) { le32(b, ix00 + 4, 0x7FFFFFF0); }, false,
       "video index at"},
      {"an indx entry off the index", [&](Bytes& b) { le32(b, indx + 8 + 24, 12); }, false,
       "video index at"},
      {"an indx larger than its list", [&](Bytes& b) { le32(b, indx + 4, 0x10000); }, false,
       "fmt_avidemux_parse_strl_v() p_source->seek fail"},
      {"movi opening with a foreign chunk", [&](Bytes& b) { std::memcpy(&b[ix00], "abcd", 4); },
       false, "met unknown tag"},
      {"an SPS longer than its buffer",
       [&](Bytes& b) {
         // The start codes behind the SPS overwritten: its unit runs on past the bytes looked at.
         bool sps = false;
         for (size_t i = first; i + 4 < first + 136; ++i)
           if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
             if (sps) b[i + 2] = 9;
             sps = sps || (b[i + 3] & 0x1F) == 7;
           }
       },
       false, "parameter set of"},
  };
  std::vector<std::pair<int32_t, int32_t>> rc(faults.size());
  std::vector<std::string> logs(faults.size());
  int32_t seed_info = 1;
  for (size_t i = 0; i < faults.size(); ++i) {
    Bytes b = seed;
    faults[i].mutate(b);
    const size_t before = mk.log().size();
    ASSERT_TRUE(mk.card.run([&] {
      const std::u16string n = name_of("BAD" + std::to_string(i) + ".AVI");
      put_file(n, b);
      rc[i] = try_file(n);
      if (i == 0)
        seed_info = [&] {
          put_file(name_of("GOOD.AVI"), seed);
          return try_file(name_of("GOOD.AVI")).first;
        }();
    }));
    logs[i] = mk.log().substr(before);
  }
  EXPECT_EQ(seed_info, 0) << "the seed itself plays";
  for (size_t i = 0; i < faults.size(); ++i) {
    const Fault& f = faults[i];
    EXPECT_EQ(rc[i].first == 0, f.info_ok) << f.name;
    EXPECT_EQ(rc[i].second, -1) << f.name << ": forward play fails";
    EXPECT_NE(logs[i].find(f.msg), std::string::npos) << f.name << "\n" << logs[i].substr(0, 3000);
  }
}

// Fixed-seed mutants of the muxer's AVI and of ffmpeg's: every one ends in a result or a clear
// refusal within a bound of calls (run under the sanitizers in the sanitizer build).
TEST(AviDemuxFaults, MutantsEndInAResult) {
  hosttest::TempDir dir;
  Made mk;
  make(mk, 3, 1, 2);
  const std::string ffv = dir.file("ffv.avi");
  must(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -t 1 -c:v libx264 -bf 2 "
      "-g 15 " +
      ffv);
  const std::vector<Bytes> seeds = {hosttest::read_file(mk.file), hosttest::read_file(ffv)};
  std::mt19937 rng(75);
  std::vector<Bytes> mutants;
  for (const Bytes& seed : seeds) {
    std::vector<size_t> heads;
    for (const char* t : {"RIFF", "LIST", "avih", "strh", "strf", "indx", "ix00", "ix01", "JUNK",
                          "QOVA", "kfrm", "pts ", "INFO", "ICRD", "ICMT", "00dc", "idx1"})
      for (size_t at = find_cc(seed, t); at != std::string::npos; at = find_cc(seed, t, at + 1))
        heads.push_back(at);
    const size_t ix = find_cc(seed, "ix00"), q = find_cc(seed, "QOVA");
    for (int k = 0; k < 60; ++k) {
      Bytes b = seed;
      const size_t h = heads[rng() % heads.size()];
      const uint32_t r = static_cast<uint32_t>(rng());
      switch (k % 6) {
        case 0:  // bit flips around a chunk header
          for (int j = 0; j < 8; ++j) {
            const size_t at = h + rng() % 64;
            if (at < b.size()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          }
          break;
        case 1: b.resize(std::max<size_t>(8, rng() % b.size())); break;
        case 2:  // a chunk size rewritten
          if (h + 8 <= b.size()) le32(b, h + 4, rng() % 3 ? r % 0x10000 : r);
          break;
        case 3:  // a standard index entry rewritten
          if (ix != std::string::npos && ix + 40 + 8 * 20 <= b.size())
            le32(b, ix + 32 + 8 * (rng() % 20) + 4 * (rng() % 2), rng() % 2 ? r : r % 0x4000);
          break;
        case 4:  // an indx entry rewritten
          if (h + 48 <= b.size()) le32(b, h + 8 + 24 + 4 * (rng() % 4), r % 0x20000);
          break;
        default:  // a vendor record count or divisor rewritten
          if (q != std::string::npos) {
            const size_t at = q + 4 + 4 * (rng() % 11);
            if (at + 4 <= b.size()) be32(b, at, rng() % 2 ? r % 64 : r);
          } else if (h + 8 <= b.size()) {
            b[h + rng() % 8] ^= 0xFF;
          }
      }
      mutants.push_back(std::move(b));
    }
  }
  size_t ended = 0;
  ASSERT_TRUE(mk.card.run([&] {
    for (size_t i = 0; i < mutants.size(); ++i) {
      const std::u16string n = name_of("MUT" + std::to_string(i % 8) + ".AVI");
      put_file(n, mutants[i]);
      try_file(n);
      ++ended;
    }
  }));
  EXPECT_EQ(ended, mutants.size());
}

}  // namespace

namespace {

// The file record is kept across close and open: an unchanged file is not parsed again (a byte
// changed in place goes unseen), a file whose size changed is.
TEST(AviDemuxCache, AnUnchangedFileKeepsItsRecordAChangedSizeIsParsedAgain) {
  Made mk;
  make(mk, 3, 0, 1);
  Bytes b = hosttest::read_file(mk.file);
  const size_t m_at = find_cc(b, "QOVA") + 9;
  uint32_t m_kept = 0, m_parsed = 0;
  ASSERT_TRUE(mk.card.run([&] {
    const std::u16string n = name_of(mk.o.files[0]);
    Player p(&fmt_avidemux);
    ASSERT_EQ(p.open(n), 0);
    ASSERT_EQ(p.process(FMT_OP_INFO), 0);
    ASSERT_EQ(p.fmt->close(&p.h), 0);
    b[m_at] = 1;  // M 3 -> 1 in place
    put_file(n, b);
    ASSERT_EQ(p.fmt->open(&p.h), 0);
    ASSERT_EQ(p.process(FMT_OP_INFO), 0);
    m_kept = p.ctx.movie.m;
    ASSERT_EQ(p.fmt->close(&p.h), 0);
    b.push_back(0);
    b.push_back(0);
    put_file(n, b);
    ASSERT_EQ(p.fmt->open(&p.h), 0);
    p.process(FMT_OP_INFO);
    m_parsed = p.ctx.movie.m;
  }));
  EXPECT_EQ(m_kept, 3u) << "the cached record was taken";
  EXPECT_EQ(m_parsed, 1u) << "the file was parsed again";
}

}  // namespace

namespace {

// ---- an extension track on playback ----

// A GPS line every 0.1 s (every third frame) written by the muxer: forward play, one frame a
// call, feeds each line as the muxer wrote it into the track's buffer object, numbered and timed,
// within the video frame of its time, so that the track's reader shows it with its picture.
TEST(AviDemuxTrack, EachGpsSampleReachesItsReaderWithinItsVideoFrame) {
  Made mk;
  make(mk, 1, 1, 2);
  struct Got {
    uint32_t num, aux, frames;  // descriptor number and time, video frames fed by then
    Bytes bytes;
  };
  std::vector<Got> got;
  uint32_t period = 0, frames = 0;
  ASSERT_TRUE(mk.card.run([&] {
    Player p(&fmt_avidemux);
    // The track's buffer object in the extension role, as the player's track set-up leaves it.
    const uint32_t x = iavobj_create(64u << 10, 0x400), old = iavobj_role_id(IAV_OBJ_EXT_1);
    ASSERT_NE(x, 0u);
    iavobj_set_obj_mode(IAV_OBJ_EXT_1, x);
    ASSERT_EQ(p.open(name_of(mk.o.files[0])), 0);
    ASSERT_EQ(p.process(FMT_OP_INFO), 0);
    ASSERT_EQ(p.ctx.movie.extra_count, 1u);
    period = p.ctx.movie.extra[0].period;
    p.ctx.movie.extra[0].obj = Player::obj(x);
    for (int calls = 0; calls < 200; ++calls) {
      const int32_t rc = p.process(FMT_OP_FORWARD, 1);
      p.drain();
      if (rc > 0) frames += static_cast<uint32_t>(rc);
      // The track's reader: every line fed so far.
      const iavobj_t* o = Player::obj(x);
      while (iavobj_get_avail_desc_count(x) > 0) {
        const bits_info_t info = *dram_at<bits_info_t>(iavobj_get_desc_buf_rp(x));
        Got g{info.frame_num, info.aux, frames, {}};
        uint32_t at = info.start_addr;
        for (uint32_t k = bits_pic_size(info); k > 0; --k) {
          g.bytes.push_back(*dram_at<uint8_t>(at));
          at = at == o->bits_lim ? o->bits_base : at + 1;
        }
        got.push_back(std::move(g));
        iavobj_update_desc_buf_rp(x);
        iavobj_dsp_update_bits_rp(x, bits_pic_size(info));
      }
      if (rc <= 0) break;
    }
    p.ctx.movie.extra[0].obj = nullptr;
    iavobj_set_obj_mode(IAV_OBJ_EXT_1, old);
    iavobj_delete(x);
  }));
  EXPECT_EQ(frames, 30u);
  ASSERT_EQ(period, 9000u);
  // The lines of the one second of video: times 0, 0.1 ... 0.9 s.
  ASSERT_EQ(got.size(), 10u) << mk.log().substr(0, 4000);
  const uint32_t per = period / 3000;  // frames per line
  for (uint32_t i = 0; i < got.size(); ++i) {
    const std::string line = "$GPRMC," + std::to_string(i);
    EXPECT_EQ(std::string(got[i].bytes.begin(), got[i].bytes.end()), line) << "line " << i;
    EXPECT_EQ(got[i].num, i + 1);
    EXPECT_EQ(got[i].aux, (i + 1) * period) << "line " << i;
    // A call feeds what lies ahead of its one frame: the call that fed the line fed the frame of
    // its time (per * i) or the next one, so the line came between the frames around its time.
    EXPECT_GE(got[i].frames, per * i + 1) << "line " << i;
    EXPECT_LE(got[i].frames, per * i + 2) << "line " << i;
  }
}

}  // namespace
