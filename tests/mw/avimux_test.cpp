// The AVI muxer on the full image with a card in slot 0: movies muxed from the DSP model's libx264
// frame source and ffmpeg's audio frames through the muxers' rig, then judged on the card image by
// ffprobe, ffmpeg, exiftool, fsck.fat and a small RIFF walker of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "ff.h"
#include "isorig.h"
#include "judge.h"
#include "powercut.h"
#include "riffwalk.h"
#include "sim/sd_card.h"

using namespace isorig;

namespace {

constexpr uint32_t AVI = FMT_TYPE_AVI;
constexpr uint32_t CLUSTER = 8 * 512;

using namespace riffwalk;

// ---- media ----

// Text samples for an extension track: lines of odd and even lengths.
void add_text(Media& md, uint32_t period, int n) {
  md.text_period.push_back(period);
  md.text.emplace_back();
  for (int i = 0; i < n; ++i) {
    std::string line = "$GPRMC," + std::to_string(i) + ",A";
    if (i % 2) line += "*";
    md.text.back().emplace_back(line.begin(), line.end());
  }
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(l);
  return v;
}

bool dropped_audio(Card& card) {
  return card.rig->board().log_tap().find("acfno --") != std::string::npos;
}

// ---- the table of short movies ----

struct Case {
  const char* name;
  uint32_t m, audio, texts;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AviMovie : public ::testing::TestWithParam<Case> {};

TEST_P(AviMovie, PlaysEveryFrameFedAndLeavesACleanCard) {
  const Case& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  const uint32_t n = 15, frames = 45;
  make_video(md, dir.path, c.m, n, frames, "160x120");
  if (c.audio) make_audio(md, dir.path, c.audio, 40);
  for (uint32_t t = 0; t < c.texts; ++t) add_text(md, 9000, 20);
  Card card;
  Movie mv;
  mv.type = AVI;
  mv.m = c.m;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.open_rc, 0);
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
  EXPECT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  const Bytes file = hosttest::read_file(f);
  const auto v = riff(file);
  EXPECT_EQ(count_path(v, "AVI /hdrl/strl"), 1u + (c.audio ? 1 : 0) + c.texts);

  const std::string all = ffprobe(f, "-count_packets -show_streams");
  const std::string vs = ffprobe(f, "-count_packets -select_streams v -show_streams");
  EXPECT_EQ(field(vs, "codec_name"), "h264") << all;
  EXPECT_EQ(field(vs, "nb_read_packets"), std::to_string(frames)) << vs;
  EXPECT_EQ(field(vs, "duration_ts"), std::to_string(frames)) << vs;
  // Video packets are the pictures fed with their zeros to a multiple of 4.
  const auto vsizes =
      lines_of(ffprobe(f, "-select_streams v -show_entries packet=size -of csv=p=0"));
  ASSERT_EQ(vsizes.size(), frames);
  for (uint32_t i = 0; i < frames; ++i)
    EXPECT_EQ(vsizes[i], std::to_string((md.video[i].au.size() + 3) / 4 * 4)) << "picture " << i;
  if (c.audio) {
    const uint32_t indexed = o.audio - (dropped_audio(card) ? 1 : 0);
    const std::string as = ffprobe(f, "-count_packets -select_streams a -show_streams");
    EXPECT_EQ(field(as, "codec_name"), c.audio == 255      ? "aac"
                                       : c.audio == 17     ? "adpcm_ima_wav"
                                       : c.audio == 0x2000 ? "ac3"
                                                           : "pcm_s16le")
        << as;
    EXPECT_EQ(field(as, "nb_read_packets"), std::to_string(indexed)) << as;
    EXPECT_EQ(count_path(v, "AVI /movi/01wb"), indexed) << "no chunk outside the index";
    // Audio packets are the frames fed, no byte more: each chunk's size is its frame's, as the
    // index says (see the layout).
    const auto asizes =
        lines_of(ffprobe(f, "-select_streams a -show_entries packet=size -of csv=p=0"));
    ASSERT_EQ(asizes.size(), indexed);
    for (uint32_t i = 0; i < indexed; ++i)
      EXPECT_EQ(asizes[i], std::to_string(md.audio[i].size())) << "frame " << i;
  }
  for (uint32_t t = 0; t < c.texts; ++t) {
    const std::string ds = ffprobe(f, "-count_packets -show_streams -select_streams " +
                                          std::to_string(1 + (c.audio ? 1 : 0) + t));
    EXPECT_EQ(field(ds, "nb_read_packets"), "15") << "the samples inside the video's 1.5 s: " << ds;
  }
  const auto dec = hosttest::run("ffmpeg -v error -i " + f + " -f null -");
  EXPECT_EQ(dec.out, "") << "decodes cleanly";
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_EQ(count_of(hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(card.img) +
                                   " ::DCIM")
                         .out,
                     ".IDX"),
            0)
      << "the index is gone";
  // The key pictures: ffprobe's flags match the encoder's.
  const auto flags =
      lines_of(ffprobe(f, "-select_streams v -show_entries packet=flags -of csv=p=0"));
  ASSERT_EQ(flags.size(), frames);
  for (uint32_t i = 0; i < frames; ++i)
    EXPECT_EQ(flags[i][0] == 'K', md.video[i].idr) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Avi, AviMovie,
    ::testing::Values(Case{"M1", 1, 0, 0}, Case{"M3", 3, 0, 0}, Case{"M1Aac", 1, 255, 0},
                      Case{"M3Aac", 3, 255, 0}, Case{"M1Adpcm", 1, 17, 0},
                      Case{"M3Adpcm", 3, 17, 0}, Case{"M1Pcm", 1, 1, 0}, Case{"M3Pcm", 3, 1, 0},
                      Case{"M1Ac3", 1, 0x2000, 0}, Case{"M3Ac3", 3, 0x2000, 0},
                      Case{"M1Text", 1, 0, 1}, Case{"M3Text2", 3, 0, 2},
                      Case{"M1AacText", 1, 255, 1}, Case{"M3AdpcmText2", 3, 17, 2},
                      Case{"M1PcmText", 1, 1, 1}, Case{"M3Ac3Text2", 3, 0x2000, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the layout, field by field ----

TEST(AviLayout, HeaderAtItsPositionsIndexesFirstAndThePayloadUnmoved) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 45, "160x120");
  make_audio(md, dir.path, 255, 40);
  add_text(md, 9000, 20);
  Card card;
  Movie mv;
  mv.type = AVI;
  mv.m = 3;
  mv.avi_thumb = 1001;
  Bytes before;
  const Outcome o = record(card, md, mv, "MOV", [&] {
    sc.before_close = [&] {
      // The chunks as they lie on the card before the header goes in.
      live->sd->func(MW_STREAM_FLUSH, 0, 0);
      FF_FILE* fp = ff_fopen(mwrig::W(u"D:\\DCIM\\MOV0001.AVI"), mwrig::W(u"r"));
      if (!fp) return;
      std::vector<uint8_t> buf(64 * 1024);
      for (uint32_t got;
           (got = ff_fread(buf.data(), 1, static_cast<uint32_t>(buf.size()), fp)) > 0;)
        before.insert(before.end(), buf.begin(), buf.begin() + got);
      ff_fclose(fp);
    };
  });
  ASSERT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  if (getenv("KEEP")) hosttest::run("cp " + f + " /tmp/avi_keep_layout.avi");
  const Bytes file = hosttest::read_file(f);
  const auto v = riff(file);
  const uint32_t frames = 45, audio = o.audio - (dropped_audio(card) ? 1 : 0), texts = 15,
                 th = 1001;

  // The header: with an extension stream the lists behind the audio move by its 124 bytes.
  ASSERT_EQ(cc(file, 0), "RIFF");
  EXPECT_EQ(le32_at(file, 4), file.size() - 8);
  EXPECT_EQ(cc(file, 8), "AVI ");
  const Chunk* hdrl = chunk(v, "AVI /hdrl");
  ASSERT_TRUE(hdrl);
  EXPECT_EQ(hdrl->at, 12u);
  EXPECT_EQ(hdrl->size, 558u + 124u);
  const Chunk* avih = chunk(v, "AVI /hdrl/avih");
  ASSERT_TRUE(avih);
  EXPECT_EQ(avih->at, 24u);
  EXPECT_EQ(le32_at(file, 32), 33333u) << "microseconds per frame";
  EXPECT_EQ(le32_at(file, 44), 0x110u);
  EXPECT_EQ(le32_at(file, 48), frames);
  EXPECT_EQ(le32_at(file, 56), 3u) << "streams";
  EXPECT_EQ(le32_at(file, 64), 320u);
  EXPECT_EQ(le32_at(file, 68), 240u);
  const Chunk* vstrl = chunk(v, "AVI /hdrl/strl", 0);
  const Chunk* astrl = chunk(v, "AVI /hdrl/strl", 1);
  const Chunk* dstrl = chunk(v, "AVI /hdrl/strl", 2);
  ASSERT_TRUE(vstrl && astrl && dstrl);
  EXPECT_EQ(vstrl->at, 88u);
  EXPECT_EQ(vstrl->size, 272u);
  EXPECT_EQ(astrl->at, 368u);
  EXPECT_EQ(astrl->size, 154u);
  EXPECT_EQ(dstrl->at, 530u);
  EXPECT_EQ(dstrl->size, 116u);
  const uint64_t vd = vstrl->at + 8;  // list data
  EXPECT_EQ(cc(file, vd + 12), "vids");
  EXPECT_EQ(cc(file, vd + 16), "H264");
  EXPECT_EQ(le32_at(file, vd + 32), 3000u);
  EXPECT_EQ(le32_at(file, vd + 36), 90000u);
  EXPECT_EQ(le32_at(file, vd + 44), frames);
  EXPECT_EQ(le32_at(file, vd + 52), 10000u);
  EXPECT_EQ(cc(file, vd + 68), "strf");
  EXPECT_EQ(le32_at(file, vd + 80), 320u);
  EXPECT_EQ(cc(file, vd + 92), "H264");
  EXPECT_EQ(le32_at(file, vd + 96), 6u * 320 * 240);
  EXPECT_EQ(cc(file, vd + 116), "vprp");
  EXPECT_EQ(le32_at(file, vd + 120), 68u);
  EXPECT_EQ(le32_at(file, vd + 132), 30u) << "vertical refresh";
  EXPECT_EQ(le32_at(file, vd + 124 + 20), 4u << 16 | 3u) << "frame aspect ratio";
  EXPECT_EQ(cc(file, vd + 192), "JUNK");
  EXPECT_EQ(cc(file, vd + 224), "indx");
  const uint64_t ad = astrl->at + 8;
  EXPECT_EQ(cc(file, ad + 12), "auds");
  EXPECT_EQ(cc(file, ad + 16), "mp4a");
  EXPECT_EQ(le32_at(file, ad + 32), 1024u);
  EXPECT_EQ(le32_at(file, ad + 36), 48000u);
  EXPECT_EQ(le32_at(file, ad + 44), audio);
  EXPECT_EQ(cc(file, ad + 68), "strf");
  EXPECT_EQ(le16_at(file, ad + 76), 0xFFu);
  EXPECT_EQ(le16_at(file, ad + 78), 1u);
  EXPECT_EQ(le32_at(file, ad + 80), 48000u);
  EXPECT_EQ(le16_at(file, ad + 84 + 4), 1024u) << "block align";
  EXPECT_EQ(le16_at(file, ad + 92), 2u) << "extra size";
  EXPECT_EQ(file[ad + 94], 0x11);  // AAC-LC at 48 kHz, mono: 0x1188
  EXPECT_EQ(file[ad + 95], 0x88);
  const uint64_t dd = dstrl->at + 8;
  EXPECT_EQ(cc(file, dd + 12), "dats");
  EXPECT_EQ(cc(file, dd + 16), "GPS ");
  EXPECT_EQ(le32_at(file, dd + 44), texts);
  const Chunk* odml = chunk(v, "AVI /hdrl/odml");
  ASSERT_TRUE(odml);
  EXPECT_EQ(odml->at, 530u + 124u);
  EXPECT_EQ(le32_at(file, odml->at + 20), frames);
  const Chunk* info = chunk(v, "AVI /INFO");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at, 578u + 124u);
  EXPECT_EQ(info->size, 298u);
  const Chunk* icrd = chunk(v, "AVI /INFO/ICRD");
  ASSERT_TRUE(icrd);
  EXPECT_TRUE(hosttest::regex_match(std::string(reinterpret_cast<const char*>(&file[icrd->at + 8]), 10),
                               hosttest::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
  const Chunk* junk = chunk(v, "AVI /JUNK");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->at, 884u + 124u);
  const uint64_t J = junk->size + 8;
  EXPECT_EQ(J % 2, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[junk->at + 8]), 4), "\xA9thm");
  EXPECT_EQ(le32_at(file, junk->at + 12), th - 8);
  const uint64_t q = junk->at + 8 + th;
  EXPECT_EQ(cc(file, q), "QOVA");
  EXPECT_EQ(file[q + 9], 3) << "M";
  EXPECT_EQ(file[q + 10], 15) << "N";
  EXPECT_EQ(be32_at(file, q + 16), 3000u);
  EXPECT_EQ(be32_at(file, q + 20), 90000u);
  EXPECT_EQ(cc(file, q + 36), "kfrm");
  EXPECT_EQ(be32_at(file, q + 40), 3u);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(be32_at(file, q + 44 + 4 * k), 15 * k + 1);
  EXPECT_EQ(cc(file, q + 56), "pts ");
  const Chunk* movi = chunk(v, "AVI /movi");
  ASSERT_TRUE(movi);
  EXPECT_EQ(movi->at, junk->at + J);
  EXPECT_EQ(movi->at + 8 + movi->size, file.size());
  const Chunk* ix00 = chunk(v, "AVI /movi/ix00");
  const Chunk* ix01 = chunk(v, "AVI /movi/ix01");
  const Chunk* ix02 = chunk(v, "AVI /movi/ix02");
  ASSERT_TRUE(ix00 && ix01 && ix02);
  EXPECT_EQ(ix00->at, movi->at + 12);
  EXPECT_EQ(ix00->size, 24u + 8 * frames);
  EXPECT_EQ(ix01->at, ix00->at + 8 + ix00->size);
  EXPECT_EQ(ix01->size, 24u + 8 * audio);
  EXPECT_EQ(ix02->at, ix01->at + 8 + ix01->size);
  EXPECT_EQ(ix02->size, 24u + 8 * texts);
  const uint64_t first = ix02->at + 8 + ix02->size;
  EXPECT_EQ(first % CLUSTER, 0u) << "the chunks start on a cluster";
  EXPECT_EQ(cc(file, first), "00dc");
  // The super indexes name the standard indexes.
  EXPECT_EQ(le32_at(file, vd + 224 + 32), ix00->at);
  EXPECT_EQ(le32_at(file, vd + 224 + 40), 32u + 8 * frames);
  EXPECT_EQ(le32_at(file, ad + 106 + 32), ix01->at);
  // Every entry of ix00 points at its chunk's data; bit 31 marks the pictures that are not key.
  const uint64_t base = le32_at(file, ix00->at + 20);
  EXPECT_EQ(base, movi->at + 8);
  for (uint32_t i = 0; i < frames; ++i) {
    const uint64_t at = base + le32_at(file, ix00->at + 32 + 8 * i);
    const uint32_t size = le32_at(file, ix00->at + 36 + 8 * i);
    EXPECT_EQ(cc(file, at - 8), "00dc") << i;
    EXPECT_EQ(le32_at(file, at - 4), size & 0x7FFFFFFF) << i;
    EXPECT_EQ((size >> 31) == 0, md.video[i].idr) << i;
  }
  // The audio index and the chunk both hold each frame's own size (an odd one followed by a pad
  // byte, which the walker checked).
  for (uint32_t i = 0; i < audio; ++i) {
    const uint64_t at = base + le32_at(file, ix01->at + 32 + 8 * i);
    EXPECT_EQ(le32_at(file, ix01->at + 36 + 8 * i), md.audio[i].size()) << i;
    EXPECT_EQ(le32_at(file, at - 4), md.audio[i].size()) << i;
    EXPECT_EQ(cc(file, at - 8), "01wb") << i;
  }
  // Every audio chunk is indexed: the frame the close leaves out lies under a JUNK chunk.
  EXPECT_EQ(count_path(v, "AVI /movi/01wb"), audio);
  // Extension samples of odd size keep the next chunk on a word boundary (the walker checked
  // every chunk): their size is the sample's.
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_EQ(le32_at(file, ix02->at + 36 + 8 * i), md.text[0][i].size()) << i;
  EXPECT_EQ(count_path(v, "AVI /movi/00dc"), frames);
  EXPECT_EQ(count_path(v, "AVI /movi/02GP"), texts);
  EXPECT_EQ(count_path(v, "AVI /idx1"), 0u) << "no AVI 1.0 index";
  // The payload as it lay before the close, unmoved behind the inserted clusters.
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(file.size(), first + before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), file.begin() + static_cast<long>(first)));

  // ffmpeg reads the OpenDML indexes, exiftool agrees on the headers.
  const std::string trace =
      hosttest::run("ffprobe -v trace " + f + " 2>&1 | grep -i -c 'odml\\|indx\\|ix0'").out;
  EXPECT_GE(std::atoi(trace.c_str()), 1) << trace;
  const std::string ex = hosttest::run("exiftool -v3 " + f).out;
  for (const std::string& want : std::vector<std::string>{
           "FrameRate = 33333", "FrameCount = 45", "StreamCount = 3", "ImageWidth = 320",
           "VideoCodec = H264", "VideoFrameCount = 45", "StreamType = auds", "AudioCodec = mp4a",
           "SampleRate = 48000", "AudioSampleCount = " + std::to_string(audio), "StreamType = dats",
           "StreamSampleCount = 15", "TotalFrameCount = 45"})
    EXPECT_NE(ex.find(want), std::string::npos) << want;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A movie without audio: hdrl of 396 bytes, one stream, no ix01.
TEST(AviLayout, VideoOnlyHasOneStream) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15, "160x120");
  Card card;
  Movie mv;
  mv.type = AVI;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.close_rc, 0);
  const Bytes file = hosttest::read_file(card.out(o.files[0]));
  const auto v = riff(file);
  const Chunk* hdrl = chunk(v, "AVI /hdrl");
  ASSERT_TRUE(hdrl);
  EXPECT_EQ(hdrl->size, 396u);
  EXPECT_EQ(le32_at(file, 56), 1u);
  EXPECT_EQ(count_path(v, "AVI /movi/ix01"), 0u);
  EXPECT_EQ(chunk(v, "AVI /INFO")->at, 88u + 328u);
}

}  // namespace

namespace {

// ---- spills and splits ----

// A run of 2500 pictures with audio spills the index buffer twice: at each video spill the index
// holds the movie context and the instance as they were, and their entries; close reads them back.
TEST(AviSpill, TheIndexSpillsWithItsCopiesAndComesBackAtClose) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 2500, "160x120");
  make_audio(md, dir.path, 255, 2600);
  Card card;
  Movie mv;
  mv.type = AVI;
  struct Copy {
    int32_t movie_rc = -1, inst_rc = -1;
    uint32_t video = 0;
    fmt_avi_copy_t x{};
    std::vector<uint32_t> keys;
  };
  std::vector<Copy> copies;
  const Outcome o = record(card, md, mv, "MOV", [&] {
    sc.on_video = [&](size_t i) {
      if (i == 0 || i % 1024 != 0) return;
      Copy c;
      std::vector<uint8_t> buf(FMT_MOVIE_COPY_SIZE);
      fmt_media_context_t back{};
      if (live->id->read(live->ictx, FMT_AVI_MOVIE_COPY_AT, FMT_MOVIE_COPY_SIZE, buf.data()) ==
          FMT_MOVIE_COPY_SIZE)
        c.movie_rc = fmt_movie_copy_read(
            &back, std::span<const uint8_t, FMT_MOVIE_COPY_SIZE>(buf.data(), FMT_MOVIE_COPY_SIZE));
      c.video = back.movie.video_frames;
      buf.resize(FMT_AVI_INSTANCE_COPY_SIZE);
      if (live->id->read(live->ictx, FMT_AVI_INSTANCE_COPY_AT, FMT_AVI_INSTANCE_COPY_SIZE,
                         buf.data()) == FMT_AVI_INSTANCE_COPY_SIZE)
        c.inst_rc = fmt_avimux_copy_read(buf.data(), &c.x);
      const uint32_t n = c.x.wpos[FMT_AVI_KEYS] - c.x.area[FMT_AVI_KEYS];
      c.keys.resize(n / 4);
      if (n) live->id->read(live->ictx, c.x.area[FMT_AVI_KEYS], n, c.keys.data());
      copies.push_back(std::move(c));
    };
  });
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.close_rc, 0);
  EXPECT_EQ(o.video, 2500u);
  ASSERT_EQ(copies.size(), 2u);
  for (size_t k = 0; k < copies.size(); ++k) {
    const Copy& c = copies[k];
    const uint32_t v = 1024 * static_cast<uint32_t>(k + 1), keys = (v + 14) / 15;
    EXPECT_EQ(c.movie_rc, 0) << k;
    EXPECT_EQ(c.video, v) << k;
    ASSERT_EQ(c.inst_rc, 0) << k;
    EXPECT_EQ(c.x.index_spilled, 1u);
    EXPECT_EQ(c.x.snapshot_written, 1u);
    EXPECT_EQ(c.x.kcfno, keys) << k;
    EXPECT_EQ(c.x.wpos[FMT_AVI_VIDEO] - c.x.area[FMT_AVI_VIDEO], 8 * v) << "video entries";
    EXPECT_EQ(c.x.wpos[FMT_AVI_PTS] - c.x.area[FMT_AVI_PTS], 4 * v) << "PTS offsets";
    EXPECT_GE(c.x.wpos[FMT_AVI_AUDIO] - c.x.area[FMT_AVI_AUDIO], 8 * 1024u * (k + 1))
        << "audio entries";
    ASSERT_EQ(c.keys.size(), keys);
    for (size_t j = 0; j < c.keys.size(); ++j)
      EXPECT_EQ(__builtin_bswap32(c.keys[j]), 15 * j + 1) << j;
  }
  {
    std::vector<uint8_t> torn(FMT_AVI_INSTANCE_COPY_SIZE, 0);
    fmt_avi_copy_t x{};
    EXPECT_EQ(fmt_avimux_copy_read(torn.data(), &x), -1) << "a torn copy is refused";
  }
  const std::string f = card.out(o.files[0]);
  EXPECT_EQ(field(ffprobe(f, "-count_packets -select_streams v -show_streams"), "nb_read_packets"),
            "2500");
  EXPECT_EQ(field(ffprobe(f, "-count_packets -select_streams a -show_streams"), "nb_read_packets"),
            std::to_string(o.audio - (dropped_audio(card) ? 1 : 0)));
  EXPECT_EQ(count_of(ffprobe(f, "-select_streams v -show_entries packet=flags -of csv=p=0"), "K"),
            2500 / 15 + 1);
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "");
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

TEST(AviSplit, FrameAndSizeLimitsSplitAtAnIdrAndTheFilesJoin) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 45, "160x120");
  make_audio(md, dir.path, 17, 40);
  for (int which = 0; which < 2; ++which) {
    Card card;
    Movie mv;
    mv.type = AVI;
    mv.m = 3;
    if (which == 0) mv.frame_limit = 20;
    else mv.size_limit_kb = 1;  // every GOP passes it
    const Outcome o = record(card, md, mv);
    ASSERT_EQ(o.files.size(), which == 0 ? 2u : 3u) << which;
    EXPECT_EQ(o.ends.front(), which == 0 ? FMT_MUX_FRAME_SPLIT : FMT_MUX_SIZE_SPLIT);
    EXPECT_EQ(o.ends.back(), FMT_MUX_ENDED);
    EXPECT_EQ(o.close_rc, 0);
    uint32_t total = 0;
    std::string joined;
    for (const std::string& name : o.files) {
      const std::string f = card.out(name);
      const std::string nb =
          field(ffprobe(f, "-count_packets -select_streams v -show_streams"), "nb_read_packets");
      ASSERT_FALSE(nb.empty()) << name;
      EXPECT_EQ(std::stoi(nb) % 15, 0) << "whole GOPs: " << name;
      total += static_cast<uint32_t>(std::stoi(nb));
      EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "") << name;
      EXPECT_EQ(ffprobe(f, "-select_streams v -show_entries packet=flags -of csv=p=0").substr(0, 1),
                "K")
          << name;
      joined += "file '" + f + "'\n";
    }
    EXPECT_EQ(total, 45u);
    // The files join to the encoder's sequence: ffmpeg's concatenation decodes all 45 pictures.
    hosttest::write_file(dir.file("list.txt"), Bytes(joined.begin(), joined.end()));
    const auto cat = hosttest::run("ffmpeg -v error -f concat -safe 0 -i " + dir.file("list.txt") +
                                   " -map 0:v -f framemd5 - | grep -c '^0,'");
    EXPECT_EQ(std::atoi(cat.out.c_str()), 45) << cat.out;
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

// ---- the second RIFF and the tail cut ----

struct Tail {
  const char* name;
  uint32_t riff_mb;
  uint16_t cut_ms;
  const char* size;
  uint32_t frames, kept;  // pictures fed, pictures the index keeps
  bool avix;              // a second RIFF in the file
};
void PrintTo(const Tail& c, std::ostream* os) { *os << c.name; }

class AviTail : public ::testing::TestWithParam<Tail> {};

// M = 3 at 30 pictures per second: a cut of 1000 ms takes 33 pictures and the 2 that end the last
// group of three (libx264's fixed offset), 700 ms takes 24 and 2; half a second must remain.
TEST_P(AviTail, SecondRiffAndTailCutPlayAndWalk) {
  const Tail& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, c.frames, c.size);
  make_audio(md, dir.path, 255, 2 * c.frames);
  add_text(md, 9000, static_cast<int>(c.frames / 3));
  Card card;
  Movie mv;
  mv.type = AVI;
  mv.m = 3;
  mv.cut_enable = 1;
  mv.avi_riff_mb = c.riff_mb;
  mv.avi_cut_ms = c.cut_ms;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.files.size(), 1u);
  ASSERT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  const Bytes file = hosttest::read_file(f);
  const auto v = riff(file);
  ASSERT_FALSE(v.empty());
  // The RIFFs follow one another to the file's end.
  const Chunk* last = &v.front();
  for (const Chunk& ch : v)
    if (ch.path.find('/') == std::string::npos) last = &ch;
  EXPECT_EQ(last->at + 8 + last->size, file.size());
  const Chunk* avix = chunk(v, "AVIX");
  EXPECT_EQ(avix != nullptr, c.avix);
  // A second RIFF began whenever there is a limit; a cut back into the first one leaves its header
  // under the JUNK.
  const std::string tag = "AVIXLIST";
  EXPECT_EQ(std::search(file.begin(), file.end(), tag.begin(), tag.end()) != file.end(),
            c.riff_mb != 0xFFFFFFFF);
  const std::string movi = c.avix ? "AVIX/movi/" : "AVI /movi/";
  const uint32_t first = static_cast<uint32_t>(count_path(v, "AVI /movi/00dc"));
  EXPECT_EQ(le32_at(file, 48), c.avix ? first : c.kept) << "avih counts the first RIFF's pictures";
  const Chunk* ix00 = chunk(v, "AVI /movi/ix00");
  ASSERT_NE(ix00, nullptr);
  EXPECT_EQ((ix00->size - 24) / 8, c.kept);
  const Chunk* dmlh = chunk(v, "AVI /hdrl/odml/dmlh");
  ASSERT_NE(dmlh, nullptr);
  EXPECT_EQ(le32_at(file, dmlh->at + 8), c.kept);
  if (c.avix) {
    EXPECT_EQ(first % 15, 0u) << "the second RIFF begins at a key picture";
    EXPECT_GT(count_path(v, "AVIX/movi/00dc"), 0u);
  }
  if (c.kept != c.frames) {
    // What was cut lies under one JUNK chunk that ends the last movi list.
    std::vector<const Chunk*> in;
    for (const Chunk& ch : v)
      if (ch.path.rfind(movi, 0) == 0) in.push_back(&ch);
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.back()->id, "JUNK");
    EXPECT_EQ(in.back()->at + 8 + in.back()->size, file.size());
  }
  // The JUNK begins after the last chunk any stream keeps: a reader walking the chunks may meet
  // the pictures that end the last group of three before it, and plays them too.
  const size_t walked = count_path(v, "AVI /movi/00dc") + count_path(v, "AVIX/movi/00dc");
  EXPECT_GE(walked, c.kept);
  EXPECT_LE(walked, c.kept + 2);
  const std::string vs = ffprobe(f, "-count_packets -select_streams v -show_streams");
  EXPECT_EQ(field(vs, "nb_read_packets"), std::to_string(walked)) << vs;
  const auto cat =
      hosttest::run("ffmpeg -v error -i " + f + " -map 0:v -f framemd5 - | grep -c '^0,'");
  EXPECT_EQ(std::atoi(cat.out.c_str()), static_cast<int>(walked)) << cat.out;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "");
  // The audio and text kept end with the pictures kept (the audio within the pictures the cut
  // takes to end a group of three).
  for (const char* s : {"1", "2"}) {
    const auto ends = lines_of(ffprobe(
        f, std::string("-select_streams ") + s + " -show_entries packet=pts_time -of csv=p=0"));
    ASSERT_FALSE(ends.empty()) << s;
    EXPECT_LT(std::stod(ends.back()), (c.kept + 3) / 30.0) << s;
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

INSTANTIATE_TEST_SUITE_P(
    Avi, AviTail,
    ::testing::Values(Tail{"SecondRiff", 0, 0, "160x120", 45, 45, true},
                      Tail{"TailCut", 0xFFFFFFFF, 1000, "160x120", 90, 55, false},
                      Tail{"TailCutInSecondRiff", 0, 1000, "160x120", 90, 55, true},
                      Tail{"TailCutBackIntoFirstRiff", 1, 700, "1280x720", 60, 34, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- refusals and failures ----

TEST(AviFaults, RefusedAudioTooManyInstancesAndCloseBeforeTheEnd) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15, "160x120");
  Card card;
  int32_t unknown = 0, no_rate = 0, first = -1, second = -1, third = 0, early = 0, thumb = 0;
  ASSERT_TRUE(card.run([&] {
    void *raw = nullptr, *vr = nullptr;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vr, &raw, MiB), 0);
    auto* v = static_cast<uint8_t*>(vr);
    sc = Script{};
    Movie mv;
    mv.type = AVI;
    Recorder a, b, c;
    // Audio the stream header cannot describe.
    Media odd = md;
    odd.audio_type = 0x1234;
    a.setup(odd, mv, v, MiB, v, MiB);
    unknown = a.open(u"D:\\DCIM\\A1.AVI", AVI);
    odd.audio_type = 255;
    odd.rate = 11111;  // AAC without a sampling-frequency index
    a.setup(odd, mv, v, MiB, v, MiB);
    no_rate = a.open(u"D:\\DCIM\\A2.AVI", AVI);
    a.setup(md, mv, v, MiB, v, MiB);
    b.setup(md, mv, v, MiB, v, MiB);
    c.setup(md, mv, v, MiB, v, MiB);
    first = a.open(u"D:\\DCIM\\B1.AVI", AVI);
    second = b.open(u"D:\\DCIM\\B2.AVI", AVI);
    third = c.open(u"D:\\DCIM\\B3.AVI", AVI);
    early = a.close(AVI);
    b.close(AVI);
    thumb = fmt_avimux.set(0, FMT_AVI_THUMB_SPACE, 5);
    mw_mpl_rel(MW_IAV_POOL, raw);
  }));
  EXPECT_EQ(unknown, -1);
  EXPECT_EQ(no_rate, -1);
  EXPECT_NE(card.rig->board().log_tap().find("AVIMUX: audio type 0x1234 cannot be stored"),
            std::string::npos);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(third, -1);
  EXPECT_NE(card.rig->board().log_tap().find("QOVA avimux has too many instances"),
            std::string::npos);
  EXPECT_EQ(early, -1) << "closed before the streams ended: no header";
  EXPECT_EQ(thumb, -1);
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// The card's file gone before close, the card full at the insertion, a write error mid-recording:
// each fails the close without damaging the volume, and the instance is free again.
TEST(AviFaults, CardRemovedCardFullAndAWriteError) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 30, "160x120");
  Movie mv;
  mv.type = AVI;
  {
    Card card;
    const Outcome o = record(card, md, mv, "MOV", [&] {
      sc.before_close = [&] {
        live->sd->close(live->sctx);
        ff_remove(mwrig::W(u"D:\\DCIM\\MOV0001.AVI"));
        live->sd->open(live->sctx, u"D:\\DCIM\\OTHER.BIN", u"w");
      };
    });
    EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
    EXPECT_EQ(o.close_rc, -1);
    EXPECT_NE(card.rig->board().log_tap().find("AVIMUX: File didn't exist. Card removed."),
              std::string::npos);
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
  {
    Card card(64 * MiB, "-s 1");
    const Outcome o = record(card, md, mv, "MOV", [] { sc.before_close = [] { fill_card(); }; });
    EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
    EXPECT_EQ(o.close_rc, -1);
    EXPECT_NE(card.rig->board().log_tap().find("ERROR cluster="), std::string::npos);
    const Bytes file = hosttest::read_file(card.out(o.files[0]));
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(cc(file, 0), "00dc") << "the chunks as they were recorded";
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
  {
    Card card;
    int32_t io_error = -1;
    const Outcome o = record(card, md, mv, "MOV", [&] {
      sc.on_video = [&](size_t i) {
        if (i != 20) return;
        fail_card_writes(card);
      };
      sc.before_close = [&] {
        io_error = live->ctx.head.io_error;
        card.rig->board().sd.card(0)->clear_faults();
      };
    });
    EXPECT_EQ(o.ends[0], -1);
    EXPECT_EQ(io_error, 1);
    EXPECT_EQ(o.close_rc, -1) << "no header for a broken recording";
    EXPECT_NE(card.rig->board().log_tap().find("fmt_avimux_process(): Detect write error."),
              std::string::npos);
    const std::string f = mwrig::fsck(card.img);
    EXPECT_FALSE(damaged(f)) << f;
  }
}

// A chunk whose bytes, with the largest header the file could need, would reach 4 GiB fails the
// file instead of wrapping a 32-bit size: a thumbnail space of nearly 4 GiB leaves room for a few
// hundred KB, and one long GOP gives the size check no key picture to split at.
TEST(AviFaults, AWriteThatWouldReachFourGibFailsTheFile) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 300, 300);
  Card card;
  Movie mv;
  mv.type = AVI;
  mv.n = 300;
  mv.avi_thumb = 0xFFFFFFFFu - 400000;
  int32_t io_error = -1;
  const Outcome o = record(card, md, mv, "MOV",
                           [&] { sc.before_close = [&] { io_error = live->ctx.head.io_error; }; });
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.ends[0], -1);
  EXPECT_EQ(io_error, 1);
  EXPECT_GT(o.video, 5u);
  EXPECT_LT(o.video, 300u);
  EXPECT_EQ(o.close_rc, -1);
  EXPECT_NE(card.rig->board().log_tap().find("AVIMUX: the file would reach 4 GiB"),
            std::string::npos);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Power fails after each card write of the close: after the next boot the volume has no damage
// and the movie is either whole or still holds its chunks unmoved (those of the first RIFF when a
// second one's sizes are written at close), at the start or behind whole clusters put in front.
void sweep_the_close(const Media& md, const Movie& mv) {
  hosttest::TempDir dir;
  Card card(300 * MiB, "-s 8");
  card.rig->unmount();
  card.rig.reset();
  const std::string start = dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  card.boot();
  const Outcome ref = record(card, md, mv);
  ASSERT_EQ(ref.close_rc, 0);
  const Bytes whole = mwrig::mcopy(card.img, "DCIM/" + ref.files[0]);
  const auto v = riff(whole);
  const Chunk* ix = chunk(v, "AVI /movi/ix01");
  ASSERT_TRUE(ix);
  const Chunk* avix = chunk(v, "AVIX");
  EXPECT_EQ(avix != nullptr, mv.avi_riff_mb != 0xFFFFFFFF);
  const Bytes payload(whole.begin() + static_cast<long>(ix->at + 8 + ix->size),
                      avix ? whole.begin() + static_cast<long>(avix->at) : whole.end());
  const CloseCuts c = cut_the_close(card, start, md, mv, ref.files[0], whole, payload, CLUSTER);
  EXPECT_TRUE(c.out.ended);
  EXPECT_GT(c.out.cuts, 3);
  EXPECT_EQ(c.wrong, 0) << c.out.cuts << " cuts";
  EXPECT_GT(c.kept_whole, 0);
  EXPECT_GT(c.kept_payload, 0);
}

TEST(AviPowerCut, CloseWithTheHeaderInserted) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15, "160x120");
  make_audio(md, dir.path, 255, 20);
  Movie mv;
  mv.type = AVI;
  sweep_the_close(md, mv);
}

// The close of a movie with a second RIFF and a tail cut also writes the second RIFF's sizes and
// the JUNK over the cut.
TEST(AviPowerCut, CloseWithASecondRiffAndATailCut) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 90, "160x120");
  make_audio(md, dir.path, 255, 60);
  Movie mv;
  mv.type = AVI;
  mv.m = 3;
  mv.cut_enable = 1;
  mv.avi_riff_mb = 0;
  mv.avi_cut_ms = 1000;
  sweep_the_close(md, mv);
}

}  // namespace

namespace {

// Two extension tracks twice as fast as the video deliver more samples between two video spills
// than their parts of the index buffer hold: each spills on its own, and every entry still points
// at its sample.
TEST(AviSpill, FastExtensionTracksSpillOnTheirOwn) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 1100, "160x120");
  add_text(md, 1500, 2300);
  add_text(md, 1500, 2300);
  Card card;
  Movie mv;
  mv.type = AVI;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  const Bytes file = hosttest::read_file(f);
  const auto v = riff(file);
  int wrong = 0;
  for (uint32_t t = 0; t < 2; ++t) {
    const Chunk* ix = chunk(v, t == 0 ? "AVI /movi/ix01" : "AVI /movi/ix02");
    ASSERT_TRUE(ix);
    const uint32_t n = le32_at(file, ix->at + 12);
    EXPECT_EQ(n, 2200u) << "the samples before the video's end";
    const uint64_t base = le32_at(file, ix->at + 20);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t at = base + le32_at(file, ix->at + 32 + 8 * i);
      const uint32_t size = le32_at(file, ix->at + 36 + 8 * i);
      const Bytes& want = md.text[t][i];
      const bool ok = size == want.size() && at + size <= file.size() &&
                      cc(file, at - 8) == (t ? "02GP" : "01GP") &&
                      std::equal(want.begin(), want.end(), file.begin() + static_cast<long>(at));
      if (!ok && wrong++ < 3) ADD_FAILURE() << "track " << t << " sample " << i;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(field(ffprobe(f, "-count_packets -select_streams v -show_streams"), "nb_read_packets"),
            "1100");
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace

// ---- recovery of a recording whose close never ran ----

namespace {

constexpr const char16_t* MOVIE_AVI = u"D:\\DCIM\\MOV0001.AVI";

struct Lost {
  const char* name;
  uint32_t m = 1, audio = 255, texts = 0;
  uint32_t riff_mb = 0xFFFFFFFF;
};
void PrintTo(const Lost& c, std::ostream* os) { *os << c.name; }

// Small pictures (a key frame every 15) repeated to 1200 frames, enough for the index to spill
// once with its copies; audio frames of a type (0: none); text samples every 300 ms.
Media lost_media(const Lost& c, const std::string& dir) {
  Media md = small_media(dir, c.m, c.audio, 1900, 0);
  if (c.texts) add_text(md, 27000, 130);
  return md;
}
Movie lost_movie(const Lost& c) {
  Movie mv;
  mv.type = AVI;
  mv.m = c.m;
  mv.repeat = 1200;
  mv.avi_riff_mb = c.riff_mb;
  return mv;
}

// What every recovered AVI must be: a file the RIFF walker reads word-aligned to its end, with
// whole groups of pictures that are a prefix of the encoder's, each stream in step with the video,
// that ffmpeg decodes without a word.
void judge_recovered(Card& card, const Media& md, const std::string& dir, const Lost& c) {
  const std::string f = card.out("MOV0001.AVI");
  const Bytes file = hosttest::read_file(f);
  std::string err;
  const auto chunks = riff(file, &err);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(chunk(chunks, "AVI /movi/ix00"));
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  const int frames = std::stoi("0" + field(v, "nb_read_frames"));
  EXPECT_EQ(field(v, "nb_frames"), std::to_string(frames));
  EXPECT_GT(frames, 600);
  EXPECT_LE(frames, 1024);
  EXPECT_EQ(frames % 15, 0) << frames;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
  const std::vector<std::string> got = picture_hashes("-i " + f);
  const std::vector<std::string> want = source_hashes(md, static_cast<size_t>(frames), dir);
  ASSERT_EQ(got.size(), static_cast<size_t>(frames));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "the encoder's pictures";
  if (c.audio) {
    const std::string a = ffprobe(f, "-count_packets -select_streams a -show_streams");
    EXPECT_EQ(field(a, "nb_read_packets"),
              std::to_string(static_cast<int>(frames * 3000.0 / (1024 * 90000.0 / 48000))));
  }
}

class AviRecover : public ::testing::TestWithParam<Lost> {};

// A recording cut before its close plays again through the AVI editor's recovery; the index is
// discarded, the volume clean; run again on its result (the index put back) it leaves the very
// same movie.
TEST_P(AviRecover, ACutRecordingPlaysAgainAndASecondRunKeepsIt) {
  const Lost c = GetParam();
  hosttest::TempDir dir;
  const Media md = lost_media(c, dir.path);
  Card card;
  const Outcome o = record_unclosed(card, md, lost_movie(c));
  ASSERT_EQ(o.files.size(), 1u);
  ASSERT_NE(dcim(card.img).find(".IDX"), std::string::npos);
  const std::string idx = dir.file("MOV0001.IDX");
  hosttest::write_file(idx, mwrig::mcopy(card.img, "DCIM/MOV0001.IDX"));
  ASSERT_EQ(recover(card, MOVIE_AVI), 0) << card.rig->board().log_tap();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_EQ(dcim(card.img).find(".IDX"), std::string::npos) << "the index is discarded";
  judge_recovered(card, md, dir.path, c);
  const Bytes once = mwrig::mcopy(card.img, "DCIM/MOV0001.AVI");
  card.rig.reset();
  must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + idx +
       " ::DCIM/MOV0001.IDX");
  ASSERT_EQ(recover(card, MOVIE_AVI), 0);
  EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOV0001.AVI") == once) << "the same movie";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

INSTANTIATE_TEST_SUITE_P(Avi, AviRecover,
                         ::testing::Values(Lost{"Aac"}, Lost{"M3AacText", 3, 255, 1},
                                           Lost{"VideoOnly", 1, 0},
                                           Lost{"SecondRiff", 1, 255, 0, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// Copies the recovery cannot trust, a movie too short and a missing file are refused and leave
// the card as it was, the index kept for the manager.
TEST(AviRecoverRefused, BadCopiesShortMoviesAndMissingFilesLeaveTheCard) {
  hosttest::TempDir dir;
  const Lost c{"Aac"};
  const Media md = lost_media(c, dir.path);
  Card card;
  record_unclosed(card, md, lost_movie(c));
  card.rig.reset();
  const std::string start = dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const std::u16string idx = u"D:\\DCIM\\MOV0001.IDX";
  struct Refusal {
    const char* what;
    std::function<void()> prepare;
    const char* line;
  };
  const std::vector<Refusal> table = {
      {"torn movie copy",
       [&] {
         patch(card, idx, 600, {1, 2, 3, 4});
       },
       "torn or foreign"},
      {"torn instance copy",
       [&] {
         patch(card, idx, 1536 + 40, {1, 2, 3, 4});
       },
       "is torn"},
      {"no anchor distance",
       [&] { rewrite_movie_image(card, idx, [](fmt_movie_info_t& m) { m.m = 0; }); },
       "out of range"},
      {"no GOP length",
       [&] { rewrite_movie_image(card, idx, [](fmt_movie_info_t& m) { m.n = 0; }); },
       "out of range"},
      {"no frame duration",
       [&] { rewrite_movie_image(card, idx, [](fmt_movie_info_t& m) { m.frame_tick = 0; }); },
       "out of range"},
      {"no audio rate",
       [&] { rewrite_movie_image(card, idx, [](fmt_movie_info_t& m) { m.sample_rate = 0; }); },
       "out of range"},
      {"missing file",
       [&] {
         must("MTOOLS_SKIP_CHECK=1 mdel -i " + mwrig::volume(card.img) + " ::DCIM/MOV0001.AVI");
       },
       "doesn't exist! Skipping.."},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    card.rig.reset();
    EXPECT_TRUE(hosttest::copy_sparse(start, card.img));
    r.prepare();
    const std::string listing = dcim(card.img);
    const bool kept = listing.find("MOV0001.AVI") != std::string::npos;
    const Bytes movie = kept ? mwrig::mcopy(card.img, "DCIM/MOV0001.AVI") : Bytes{};
    const Bytes index = mwrig::mcopy(card.img, "DCIM/MOV0001.IDX");
    EXPECT_EQ(recover(card, MOVIE_AVI), -1);
    EXPECT_NE(card.rig->board().log_tap().find(r.line), std::string::npos) << r.line;
    EXPECT_EQ(dcim(card.img), listing);
    if (kept) {
      EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOV0001.AVI") == movie);
    }
    EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOV0001.IDX") == index);
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
  // A recording cut before its index first spilled holds too few frames to recover.
  Movie mv = lost_movie(c);
  mv.repeat = 600;
  card.rig.reset();
  mwrig::make_card(card.img, 512 * MiB, "-s 8");
  must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(card.img) + " ::DCIM");
  card.boot();
  record_unclosed(card, md, mv);
  const std::string listing = dcim(card.img);
  if (listing.find(".IDX") != std::string::npos) {
    const Bytes movie = mwrig::mcopy(card.img, "DCIM/MOV0001.AVI");
    EXPECT_EQ(recover(card, MOVIE_AVI), -1);
    EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOV0001.AVI") == movie);
    // Before the first spill the instance copy was never written: refused as torn, or as too
    // short when it was.
    const std::string log = card.rig->board().log_tap();
    EXPECT_TRUE(log.find("Not enough video frames") != std::string::npos ||
                log.find("is torn") != std::string::npos);
    // The power loss itself may leave clusters lost; nothing is damaged.
    EXPECT_FALSE(damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
  }
}

// Power fails during an AVI recording, after sector writes spread over all of it; after the
// reboot the recovery runs on what the card kept. Each run ends with a movie ffmpeg accepts whose
// pictures are a prefix of the encoder's ending on a whole group, or with the refusal of a movie
// too short; the volume is clean.
TEST(AviRecoverPowerCut, DuringTheRecording) {
  hosttest::TempDir dir;
  const Lost c{"VideoOnly", 1, 0};
  const Media md = lost_media(c, dir.path);
  const Movie mv = lost_movie(c);
  const std::vector<std::string> want = source_hashes(md, 1200, dir.path);
  {
    Card card;
    const std::string start = dir.file("start.img");
    card.rig->unmount();
    card.rig.reset();
    EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
    bool lost = false;
    int wrong = 0, recovered = 0, refused = 0, longest = 0;
    const powercut::Medium medium =
        mwrig::thinned(mwrig::card_medium(card.rig, start, card.img, lost), 45, 11);
    const powercut::Run run{
        [&] { card.boot(); },
        [&] {
          record(card, md, mv, "MOV", [&] {
            sc.on_video = [&](size_t i) {
              if (i == 0) live->sd->set_param(live->sctx, MW_STREAM_SYNC_BYTES, 64 * 1024);
            };
          });
        },
        [&](int64_t cut) {
          card.rig->unmount();
          const int32_t rc = recover(card, MOVIE_AVI);
          const std::string log = card.rig->board().log_tap();
          const std::string f = mwrig::fsck(card.img);
          bool ok = !damaged(f);
          if (rc == 0) {
            const std::string out = card.out("MOV0001.AVI");
            const hosttest::MovieRead m = hosttest::read_movies({out})[0];
            const std::vector<std::string>& got = m.pictures;
            std::string err;
            riff(hosttest::read_file(out), &err);
            ok = ok && err.empty() && !got.empty() && got.size() <= want.size() &&
                 std::equal(got.begin(), got.end(), want.begin()) && got.size() % 15 == 0 &&
                 m.errors.empty();
            ++recovered;
            longest = std::max(longest, static_cast<int>(got.size()));
          } else {
            ok = ok && (log.find("Not enough video frames") != std::string::npos ||
                        log.find("No bitstream") != std::string::npos ||
                        log.find("no temporary index") != std::string::npos ||
                        log.find("torn") != std::string::npos ||
                        log.find("doesn't exist") != std::string::npos);
            ++refused;
          }
          if (!ok) {
            ++wrong;
            ADD_FAILURE() << "cut after write " << cut << ": rc " << rc << " " << f << "\n"
                          << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
          }
        }};
    const powercut::Outcome out = powercut::sweep(medium, run, 200);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(recovered, 0);
    EXPECT_GT(refused, 0);
    std::printf(
        "AVI recording cut %lld times: %d recovered (up to %d pictures), %d refused as too short\n",
        static_cast<long long>(out.cuts), recovered, longest, refused);
  }
}

// Power fails during the recovery itself, after every third one of its sector writes; the
// recovery run again after the reboot leaves the very movie an uncut recovery leaves.
TEST(AviRecoverPowerCut, DuringTheRecovery) {
  hosttest::TempDir dir;
  const Lost c{"VideoOnly", 1, 0};
  const Media md = lost_media(c, dir.path);
  const Movie mv = lost_movie(c);
  {
    Card card;
    record_unclosed(card, md, mv);
    card.rig.reset();
    const std::string start = dir.file("start2.img");
    EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
    ASSERT_EQ(recover(card, MOVIE_AVI), 0);
    const Bytes whole = mwrig::mcopy(card.img, "DCIM/MOV0001.AVI");
    bool lost = false;
    int wrong = 0;
    const powercut::Medium medium =
        mwrig::thinned(mwrig::card_medium(card.rig, start, card.img, lost), 3, 0);
    const powercut::Run run{[&] { card.boot(); },
                            [&] {
                              EXPECT_TRUE(card.run([&] {
                                Editor e;
                                e.list(MOVIE_AVI);
                                e.cmd(Editor::RECOVER);
                              }));
                            },
                            [&](int64_t cut) {
                              card.rig.reset();
                              if (dcim(card.img).find(".IDX") != std::string::npos)
                                recover(card, MOVIE_AVI);
                              const std::string f = mwrig::fsck(card.img);
                              const bool ok = !damaged(f) &&
                                              mwrig::mcopy(card.img, "DCIM/MOV0001.AVI") == whole &&
                                              dcim(card.img).find(".IDX") == std::string::npos;
                              if (!ok) {
                                ++wrong;
                                ADD_FAILURE() << "cut after write " << cut << ": " << f << "\n"
                                              << card.rig->board().log_tap().substr(0, 3000);
                              }
                            }};
    const powercut::Outcome out = powercut::sweep(medium, run, 400);
    EXPECT_TRUE(out.ended);
    EXPECT_GT(out.cuts, 5);
    EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
    std::printf(
        "AVI recovery cut %lld times (every third of %lld sector writes): the same movie "
        "each time\n",
        static_cast<long long>(out.cuts), static_cast<long long>(out.writes * 3));
  }
}

}  // namespace
