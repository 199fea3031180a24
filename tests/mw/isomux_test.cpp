// The MP4 and MOV muxer on the full image with a card in slot 0: movies muxed from the DSP model's
// libx264 frame source and ffmpeg's audio frames, handed over by a scripted stand-in for the recorder's mux
// manager through rings in DRAM, then judged on the card image by ffprobe, ffmpeg, fsck.fat and a
// small box walker of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "drv_time.h"
#include "ff.h"
#include "host.h"
#include "iso_priv.h"
#include "isorig.h"
#include "judge.h"
#include "kernel.h"
#include "mw/ext.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "powercut.h"
#include "sim/sd_card.h"
#include "sim/video.h"
#include "vireo/app_md.h"

using mwrig::MiB;

using namespace isorig;

namespace {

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

// ---- the table of short movies ----

struct Case {
  const char* name;
  uint32_t type, m, hierarchy, audio;
  bool at_open;
  uint32_t texts = 0;
  // The stream's reservation step (0: none); a reserving stream gathers small writes in pieces.
  uint32_t align = 0;
};

// The case's name stands for it in the test's listing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ShortMovie : public ::testing::TestWithParam<Case> {};

TEST_P(ShortMovie, PlaysWithTablesMatchingTheFramesFed) {
  const Case& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  // GOPs of whole groups of M pictures after the key frame, as the recorder's encoder makes them.
  const uint32_t n = c.m == 4 ? 13 : 15, frames = 3 * n;
  make_video(md, dir.path, c.m, n, frames);
  if (c.audio) make_audio(md, dir.path, c.audio, 40);
  // Text tracks of 0.1 s and 0.2 s samples (GPS-like lines): 15 and 8 samples inside the video.
  const std::array<uint32_t, 2> text_samples = {15, 8};
  for (uint32_t t = 0; t < c.texts; ++t) {
    md.text_period.push_back(9000 * (t + 1));
    md.text.emplace_back();
    for (int i = 0; i < 40; ++i) {
      const std::string line = "$GPRMC," + std::to_string(t) + "," + std::to_string(i) + ",A";
      md.text.back().emplace_back(line.begin(), line.end());
    }
  }
  Card card;
  Movie mv;
  mv.type = c.type;
  mv.m = c.m;
  mv.n = n;
  mv.hierarchy = c.hierarchy;
  mv.header_at_open = c.at_open;
  mv.align = c.align;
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
    if (c.align) {
      // A reserving stream grows the file by whole steps of its alignment, counted from the
      // payload's first byte (the header's clusters went in front of it at close): the file ends
      // where the last step ended, the first step end at or past the payload's end (one step
      // further when the payload fills its last step exactly), and one `free` box covers what
      // the payload left of that step.
      EXPECT_EQ(file.size() % cluster, 0u);
      const uint64_t payload = mdat->size - 8, reserved = file.size() - (mdat->at + 8);
      ASSERT_GE(reserved, payload);
      EXPECT_EQ(reserved % c.align, 0u) << reserved;
      EXPECT_LE(reserved - payload, c.align) << reserved << " reserved for " << payload;
      if (reserved > payload) {
        EXPECT_EQ(top.back().type, "free") << order;
        EXPECT_EQ(top.back().at, mdat->at + mdat->size) << order;
        EXPECT_EQ(top.back().at + top.back().size, file.size()) << order;
      }
    } else {
      EXPECT_EQ(mdat->at + mdat->size, file.size());
    }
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
  EXPECT_EQ(next_id, (c.audio ? 3u : 2u) + c.texts);
  if (c.texts) {
    const std::string st = ffprobe(f, "-count_packets -show_streams");
    EXPECT_EQ(count_of(st, "[STREAM]"), 1 + (c.audio ? 1 : 0) + static_cast<int>(c.texts)) << st;
    for (uint32_t t = 0; t < c.texts; ++t) {
      const std::string one = ffprobe(f, "-count_packets -show_streams -select_streams " +
                                             std::to_string(1 + (c.audio ? 1 : 0) + t));
      EXPECT_EQ(field(one, "codec_type"), "subtitle") << one;
      EXPECT_EQ(field(one, "nb_frames"), std::to_string(text_samples[t])) << one;
      EXPECT_EQ(field(one, "nb_read_packets"), std::to_string(text_samples[t])) << one;
      const auto tst = path(file, {"moov", "trak", "mdia", "minf", "stbl"}, 1 + (c.audio ? 1 : 0) + t);
      const Box* stts = find(tst, "stts");
      ASSERT_TRUE(stts);
      EXPECT_EQ(be32(file, stts->at + 16), text_samples[t]);
      EXPECT_EQ(be32(file, stts->at + 20), 9000 * (t + 1));
    }
    // The first sample of the first track as written: behind its 16-bit length.
    const std::string pk = hosttest::run("ffprobe -v error -select_streams " + std::to_string(c.audio ? 2 : 1) +
                                         " -show_entries packet=size -of csv=p=0 " + f).out;
    EXPECT_EQ(pk.substr(0, pk.find('\n')), std::to_string(2 + md.text[0][0].size())) << pk;
  }

  // Streams and frames by ffprobe.
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  EXPECT_EQ(field(v, "codec_name"), "h264") << v;
  EXPECT_EQ(field(v, "width"), "320");
  EXPECT_EQ(field(v, "nb_frames"), std::to_string(frames));
  EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(frames));
  EXPECT_EQ(field(v, "duration_ts"), std::to_string(frames * 3000));
  const hosttest::MovieRead read = hosttest::read_movies({f})[0];
  EXPECT_EQ(read.errors, "") << "decodes cleanly";
  EXPECT_EQ(read.pictures.size(), frames) << "every picture decoded";
  // The file type: a 3GP movie is an MP4 movie under the 3GPP brands.
  const std::string fmt = ffprobe(f, "-show_format");
  EXPECT_EQ(field(fmt, "TAG:major_brand"), c.type == FMT_ISO_MOV   ? "qt  "
                                           : c.type == FMT_ISO_3GP ? "3gp6"
                                                                   : "avc1")
      << fmt;
  if (c.type == FMT_ISO_3GP) {
    EXPECT_EQ(field(fmt, "TAG:compatible_brands"), "3gp63gp53gp4avc1") << fmt;
  }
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
  // B-frames: one ctts pair per sample, edit list at the composition delay, sdtp from the pictures.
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
    EXPECT_EQ(first, (Bytes{0, 0, 8, 8, 0})) << "I, P, then two B pictures nothing references";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Iso, ShortMovie,
    ::testing::Values(
        Case{"Mp4M1", FMT_ISO_MP4, 1, 0, 0, false}, Case{"Mp4M3Aac", FMT_ISO_MP4, 3, 0, 255, false},
        Case{"MovM3", FMT_ISO_MOV, 3, 0, 0, false}, Case{"MovM3Aac", FMT_ISO_MOV, 3, 0, 255, false},
        Case{"Mp4M1AacAtOpen", FMT_ISO_MP4, 1, 0, 255, true},
        Case{"MovM3AdpcmAtOpen", FMT_ISO_MOV, 3, 0, 17, true},
        Case{"MovM1Pcm", FMT_ISO_MOV, 1, 0, 1, false},
        Case{"Mp4M1Adpcm", FMT_ISO_MP4, 1, 0, 17, false},
        Case{"Mp4M4", FMT_ISO_MP4, 4, 1, 0, false}, Case{"MovM4Aac", FMT_ISO_MOV, 4, 1, 255, false},
        Case{"MovM1AacText", FMT_ISO_MOV, 1, 0, 255, false, 2},
        Case{"Mp4M3Text", FMT_ISO_MP4, 3, 0, 0, true, 2},
        Case{"ThreeGpM3Aac", FMT_ISO_3GP, 3, 0, 255, false},
        Case{"Mp4M3AacReserved", FMT_ISO_MP4, 3, 0, 255, false, 0, 64 * 1024},
        Case{"MovM1AdpcmAtOpenReserved", FMT_ISO_MOV, 1, 0, 17, true, 0, 1 << 20}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// ---- sample dependency (`sdtp`) against the pictures themselves ----

// What the stream says of one sample, read from the file without the muxer's tables: the first
// slice's nal_ref_idc, NAL unit type and slice type.
struct Picture {
  int ref_idc = -1, nal_type = -1, slice_type = -1;
};

Picture parse_sample(const Bytes& f, uint64_t at, uint64_t size) {
  Picture pic;
  for (uint64_t p = at; p + 5 <= at + size;) {
    const uint32_t len = be32(f, p);
    const uint8_t* nal = &f[p + 4];
    const int type = nal[0] & 0x1F;
    if (type == 1 || type == 5) {
      pic.ref_idc = nal[0] >> 5 & 3;
      pic.nal_type = type;
      // The slice header's first bytes as RBSP (emulation prevention bytes dropped).
      std::vector<uint8_t> rbsp;
      for (uint32_t i = 1; i < std::min<uint32_t>(len, 24); ++i) {
        if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
        rbsp.push_back(nal[i]);
      }
      size_t bit = 0;
      auto ue = [&] {
        int zeros = 0;
        while (bit < 8 * rbsp.size() && !(rbsp[bit / 8] >> (7 - bit % 8) & 1)) ++zeros, ++bit;
        ++bit;
        uint32_t v = 0;
        for (int i = 0; i < zeros; ++i, ++bit) v = v << 1 | (rbsp[bit / 8] >> (7 - bit % 8) & 1);
        return static_cast<int>((1u << zeros) - 1 + v);
      };
      ue();  // first_mb_in_slice
      pic.slice_type = ue() % 5;
      return pic;
    }
    p += 4 + uint64_t{len};
  }
  return pic;
}

struct DependencyCase {
  const char* name;
  uint32_t m, n, hierarchy, frames;
  const char* size;
};
void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }

class SampleDependency : public ::testing::TestWithParam<DependencyCase> {};

// Every sample's `sdtp` byte says what its picture is: key and reference pictures (P, and the
// reference B of the M = 4 pyramid) are depended on, pictures nothing references are disposable,
// wherever they fall in the group; checked against a parse of the samples in the file.
TEST_P(SampleDependency, EachSampleIsMarkedFromItsPicture) {
  const DependencyCase& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, c.m, c.n, c.frames, c.size);
  Card card;
  Movie mv;
  mv.m = c.m;
  mv.n = c.n;
  mv.hierarchy = c.hierarchy;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.open_rc, 0);
  ASSERT_EQ(o.files.size(), 1u);
  ASSERT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  const Bytes file = hosttest::read_file(f);
  // ffprobe's complaints only (its listing goes to /dev/null).
  EXPECT_EQ(hosttest::run("(ffprobe -v error -show_streams -show_packets " + f + " 2>&1 >/dev/null)").out, "");
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "") << "decodes cleanly";

  const auto stbl = path(file, {"moov", "trak", "mdia", "minf", "stbl"});
  const Box* stsz = find(stbl, "stsz");
  const Box* stco = find(stbl, "stco");
  const Box* sdtp = find(stbl, "sdtp");
  ASSERT_TRUE(stsz && stco && sdtp);
  ASSERT_EQ(be32(file, stsz->at + 16), c.frames);
  ASSERT_EQ(be32(file, stco->at + 12), c.frames);  // one sample per chunk
  ASSERT_EQ(sdtp->size, 12u + c.frames);
  int disposable = 0, reference_b = 0, keys = 0;
  for (uint32_t j = 0; j < c.frames; ++j) {
    const Picture pic =
        parse_sample(file, be32(file, stco->at + 16 + 4 * j), be32(file, stsz->at + 20 + 4 * j));
    ASSERT_GE(pic.ref_idc, 0) << "sample " << j << " has a slice";
    const uint8_t flags = file[sdtp->at + 12 + j];
    EXPECT_EQ(flags, pic.ref_idc == 0 ? 8 : 0)
        << "sample " << j << " nal_ref_idc " << pic.ref_idc << " slice type " << pic.slice_type;
    if (pic.ref_idc == 0) {
      EXPECT_EQ(pic.slice_type, 1) << "sample " << j << ": only B pictures go unreferenced";
      ++disposable;
    }
    if (pic.slice_type == 1 && pic.ref_idc != 0) ++reference_b;
    if (pic.nal_type == 5) {
      EXPECT_EQ(flags, 0) << "key sample " << j;
      EXPECT_EQ(j % c.n, 0u) << "key sample " << j;
      ++keys;
    }
  }
  EXPECT_EQ(keys, static_cast<int>((c.frames + c.n - 1) / c.n));
  if (c.m == 1) EXPECT_EQ(disposable, 0);
  else EXPECT_GT(disposable, 0);
  if (c.m == 4) {
    EXPECT_GT(reference_b, 0) << "the pyramid's middle B pictures are referenced";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Iso, SampleDependency,
    ::testing::Values(
        DependencyCase{"M1N15", 1, 15, 0, 45, "160x120"},
        DependencyCase{"M1N8", 1, 8, 0, 24, "160x120"},
        DependencyCase{"M3N15", 3, 15, 0, 45, "160x120"},
        DependencyCase{"M3N8", 3, 8, 0, 24, "160x120"},
        DependencyCase{"M4N15", 4, 15, 1, 45, "160x120"},
        DependencyCase{"M4N8", 4, 8, 1, 24, "160x120"},
        // Over a thousand samples: the pairs spill to the index and come back at close.
        DependencyCase{"M3N15Spilled", 3, 15, 0, 1110, "160x120"}),
    [](const auto& p) { return std::string(p.param.name); });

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

// A split leaves no sound out: the sound frame that would run past a file's last picture begins
// the next file, so the files' audio packets, one file after the other, are the packets of the
// same media recorded into one file; only the recording's end leaves a frame out of the tables
// ("acfno --" once). 45 pictures of 3000 ticks split at the IDR of picture 30 (90000 ticks),
// inside AAC frame 46 (1920 ticks a frame), or at every IDR by the size limit. MP4 and AVI share
// the rule.
class SplitSound : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SplitSound, TheFilesSoundJoinsToTheUnsplitRecording) {
  const uint32_t type = GetParam();
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 45);
  make_audio(md, dir.path, 255, 80);
  struct Limit {
    uint32_t frames, kb;
    size_t files;
  };
  std::vector<std::string> whole;
  for (const Limit l : {Limit{9000, 0, 1}, Limit{20, 0, 2}, Limit{9000, 1, 3}}) {
    SCOPED_TRACE(l.files);
    Card card;
    Movie mv;
    mv.type = type;
    mv.m = 3;
    mv.frame_limit = l.frames;
    mv.size_limit_kb = l.kb;
    const Outcome o = record(card, md, mv);
    ASSERT_EQ(o.files.size(), l.files);
    EXPECT_EQ(o.close_rc, 0);
    EXPECT_EQ(count_of(card.rig->board().log_tap(), "acfno --"), 1) << "at the recording's end";
    std::vector<std::string> joined;
    for (const std::string& name : o.files) {
      const std::string f = card.out(name);
      EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "") << name;
      const auto p = packets(f);
      ASSERT_EQ(p.size(), 2u) << name;
      joined.insert(joined.end(), p[1].begin(), p[1].end());
      if (l.files == 2 && &name == &o.files.front()) {
        EXPECT_EQ(p[1].size(), 46u) << "frames 0 to 45 end before the split's picture";
      }
    }
    if (l.files == 1) {
      whole = joined;
      EXPECT_EQ(whole.size(), 70u) << "the 71st frame starts before the last picture's end";
      continue;
    }
    // Each file's times start again at its picture and at the frame it begins with, a little
    // before the picture's: the last file's sound may reach the pictures' end a frame earlier.
    EXPECT_GE(joined.size() + 1, whole.size());
    for (size_t i = 0; i < std::min(joined.size(), whole.size()); ++i)
      ASSERT_EQ(joined[i], whole[i]) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Split, SplitSound, ::testing::Values(FMT_ISO_MP4, FMT_TYPE_AVI),
                         [](const auto& p) { return p.param == FMT_TYPE_AVI ? "Avi" : "Mp4"; });

// Two muxers read the same frames of one encoder's ring, one after the other: the first leaves
// the ring as the encoder wrote it, so the second file is the same movie and both play.
TEST(IsoShared, TwoMuxersOnOneEncoderBothPlay) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 30);
  Card card;
  Movie mv;
  mv.m = 3;
  int32_t second_open = -1, second_run = 0, second_close = -1;
  const Outcome o = record(card, md, mv, "MOV", [&] {
    sc.before_close = [&] {
      Recorder r2;
      if (!r2.setup(md, mv, sc.video.base, sc.video.size, sc.audio.base, sc.audio.size)) return;
      const size_t read = sc.video.read;
      sc.video.read = 0;
      second_open = r2.open(u"D:\\DCIM\\TWO0001.MP4", mv.type);
      if (second_open == 0) {
        second_run = r2.run();
        second_close = r2.close(mv.type);
      }
      sc.video.read = read;
    };
  });
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.close_rc, 0);
  EXPECT_EQ(second_open, 0);
  EXPECT_EQ(second_run, FMT_MUX_ENDED);
  EXPECT_EQ(second_close, 0);
  const std::string first = card.out(o.files[0]), second = card.out("TWO0001.MP4");
  for (const std::string& f : {first, second}) {
    EXPECT_EQ(probe_count(f, "nb_read_frames"), "30") << f;
    EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "") << f;
  }
  const auto md5 = [](const std::string& f) {
    return hosttest::run("ffmpeg -v error -i " + f + " -map 0:v -f framemd5 -").out;
  };
  EXPECT_EQ(md5(first), md5(second)) << "the same pictures";
}

// ---- spills ----

TEST(IsoSpill, TwoAndAHalfThousandFramesWithAudioSpillEveryCache) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 2500, "160x120");
  make_audio(md, dir.path, 255, 2600);
  Card card;
  Movie mv;
  // At each video spill the index holds the movie context and the instance as they were then;
  // read them back when the next video frame is asked for.
  struct Copy {
    int32_t movie_rc = -1, inst_rc = -1;
    uint32_t video = 0, block = 0, audio = 0, live_audio = 0;
    fmt_iso_copy_t x{};
    std::vector<uint32_t> sync;
  };
  std::vector<Copy> copies;
  const Outcome o = record(card, md, mv, "MOV", [&] {
    sc.on_video = [&](size_t i) {
      if (i == 0 || i % 1024 != 0) return;
      Copy c;
      std::vector<uint8_t> buf(4096);
      uint32_t page = 0;
      live->id->get_param(live->ictx, IDX_PARAM_PAGE, &page);
      const uint32_t inst_at = (FMT_MOVIE_COPY_SIZE + page - 1) / page * page;
      fmt_media_context_t back{};
      if (live->id->read(live->ictx, 0, FMT_MOVIE_COPY_SIZE, buf.data()) == FMT_MOVIE_COPY_SIZE)
        c.movie_rc = fmt_movie_copy_read(&back, std::span<const uint8_t, FMT_MOVIE_COPY_SIZE>(buf.data(), FMT_MOVIE_COPY_SIZE));
      c.video = back.movie.video_frames;
      c.block = back.movie.video_block_frames;
      c.audio = back.movie.audio_frames;
      c.live_audio = live->ctx.movie.audio_frames;
      if (live->id->read(live->ictx, inst_at, FMT_ISO_INSTANCE_COPY_SIZE, buf.data()) == FMT_ISO_INSTANCE_COPY_SIZE)
        c.inst_rc = fmt_isomux_copy_read(buf.data(), &c.x);
      const uint32_t synced = c.x.wpos[4] - c.x.area[4];
      c.sync.resize(synced / 4);
      if (synced) live->id->read(live->ictx, c.x.area[4], synced, c.sync.data());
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
    EXPECT_EQ(c.block, 0u) << k;
    EXPECT_GT(c.audio, v) << k;  // about 1.56 audio frames per video frame
    EXPECT_LE(c.audio, c.live_audio) << k;
    ASSERT_EQ(c.inst_rc, 0) << k;
    EXPECT_EQ(c.x.type, FMT_ISO_MP4);
    EXPECT_EQ(c.x.index_written, 1u);
    EXPECT_EQ(c.x.kcfno, keys) << k;
    EXPECT_GT(c.x.sps_len, 0u);
    EXPECT_EQ(c.x.wpos[2] - c.x.area[2], 4 * v) << "video sizes";
    EXPECT_EQ(c.x.wpos[3] - c.x.area[3], 4 * v) << "video offsets";
    EXPECT_EQ(c.x.wpos[5] - c.x.area[5], 8 * v) << "composition pairs";
    EXPECT_EQ(c.x.wpos[4] - c.x.area[4] + 4 * c.x.sync_cached, 4 * keys) << "sync samples";
    EXPECT_EQ(c.x.wpos[0] - c.x.area[0], c.audio / 1024 * 4096) << "audio sizes";
    for (size_t j = 0; j < c.sync.size(); ++j)
      EXPECT_EQ(__builtin_bswap32(c.sync[j]), 15 * j + 1) << "sync sample " << j;
  }
  {
    // A torn copy is refused.
    std::vector<uint8_t> torn(FMT_ISO_INSTANCE_COPY_SIZE, 0);
    fmt_iso_copy_t x{};
    EXPECT_EQ(fmt_isomux_copy_read(torn.data(), &x), -1);
  }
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

// The same recording through the null stream: nothing reaches the card, and before the close the
// stream reports the position and the length at which the file's payload ends.
TEST(IsoNull, ARecordingWithoutStorageReportsTheFilesLengths) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 3, 15, 45);
  make_audio(md, dir.path, 255, 40);
  Card card;
  Movie mv;
  mv.header_at_open = true;
  int64_t pos[2] = {-1, -1}, len[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    mv.stream_row = k == 0 ? MW_ROW_STREAM_FILE : MW_ROW_STREAM_NULL;
    if (k == 1) card.boot();
    const Outcome o = record(card, md, mv, k == 0 ? "MOV" : "NUL", [&, k] {
      sc.before_close = [&, k] {
        pos[k] = live->sd->tell(live->sctx);
        len[k] = live->sd->get_length(live->sctx);
      };
    });
    ASSERT_EQ(o.files.size(), 1u);
    EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
    EXPECT_EQ(o.close_rc, 0);
  }
  const Bytes file = hosttest::read_file(card.out("MOV0001.MP4"));
  const auto top = boxes(file, 0, file.size());
  const Box* mdat = find(top, "mdat");
  ASSERT_TRUE(mdat);
  EXPECT_EQ(len[1], static_cast<int64_t>(mdat->at + mdat->size));
  EXPECT_EQ(pos[1], len[1]);
  EXPECT_EQ(len[1], len[0]);
  EXPECT_TRUE(hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(card.img) +
                            " ::DCIM/NUL0001.MP4 >/dev/null 2>&1")
                  .rc != 0)
      << "nothing on the card";
}

TEST(IsoFaults, RefusedAudioTooManyInstancesAndLongParameterSets) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15);
  Card card;
  int32_t ac3 = 0, pcm_mp4 = 0, third = 0, first = 0, second = 0, close_early = 0, long_sps = 0;
  bool third_fourth = false;
  std::vector<uint8_t> ring(1);
  ASSERT_TRUE(card.run([&] {
    void *raw = nullptr, *vr = nullptr;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vr, &raw, 1 * MiB), 0);
    auto* v = static_cast<uint8_t*>(vr);
    Recorder a, b, c, d, e;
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
    d.setup(md, Movie{}, v, MiB, v, MiB);
    e.setup(md, Movie{}, v, MiB, v, MiB);
    // Four instances: a recording's two streams and the event clips beside them.
    first = a.open(u"D:\\DCIM\\B1.MP4", FMT_ISO_MP4);
    second = b.open(u"D:\\DCIM\\B2.MP4", FMT_ISO_MP4);
    third_fourth = c.open(u"D:\\DCIM\\B3.MP4", FMT_ISO_MP4) == 0 &&
                   d.open(u"D:\\DCIM\\B4.MP4", FMT_ISO_MP4) == 0;
    third = e.open(u"D:\\DCIM\\B5.MP4", FMT_ISO_MP4);
    // Closed before the streams ended: no moov, the instance freed.
    close_early = a.close(FMT_ISO_MP4);
    b.close(FMT_ISO_MP4);
    c.close(FMT_ISO_MP4);
    d.close(FMT_ISO_MP4);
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
  EXPECT_TRUE(third_fourth);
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
    script_media(md);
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

namespace {

TEST(IsoFaults, CardFullAtInsertionLeavesTheFileWithoutHeader) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 30);
  Card card(64 * MiB, "-s 1");
  // The rest of the card fills up before the close: no cluster can go in front.
  const Outcome o = record(card, md, Movie{}, "MOV", [] { sc.before_close = [] { fill_card(); }; });
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
  EXPECT_EQ(o.close_rc, -1);
  EXPECT_NE(card.rig->board().log_tap().find("ERROR pad="), std::string::npos);
  const Bytes file = hosttest::read_file(card.out(o.files[0]));
  const auto top = boxes(file, 0, file.size());
  EXPECT_EQ(find(top, "moov"), nullptr);
  EXPECT_EQ(find(top, "ftyp"), nullptr) << "the payload is as it was recorded";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

TEST(IsoFaults, WriteErrorMidRecordingSetsTheErrorFlag) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 60);
  Card card;
  int32_t io_error = -1;
  // Every card write fails from the twentieth frame on; the faults go before the close.
  const Outcome o = record(card, md, Movie{}, "MOV", [&] {
    sc.on_video = [&](size_t i) {
      if (i != 20) return;
      fail_card_writes(card);
    };
    sc.before_close = [&] {
      io_error = live->ctx.head.io_error;
      card.rig->board().sd.card(0)->clear_faults();
    };
  });
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.ends[0], -1);
  EXPECT_EQ(io_error, 1);
  EXPECT_EQ(o.close_rc, -1) << "no header for a broken recording";
  EXPECT_NE(card.rig->board().log_tap().find("Detect write error"), std::string::npos);
  const std::string f = mwrig::fsck(card.img);
  EXPECT_FALSE(damaged(f)) << f;
}

// Audio longer than the video loses its last sample from the tables; audio ending with the video
// keeps every sample (the tie at the end goes to the video, which ends the audio).
TEST(IsoEdges, AudioPastTheVideoDropsOneSample) {
  hosttest::TempDir dir;
  struct Row {
    uint32_t type, audio, spf, tables;
    bool drop;
  };
  // 15 frames of 3000 ticks = 45000: AAC 1920 ticks a frame writes 24 (the last past the end);
  // PCM of 1000 samples (1875 ticks) writes 24 that end exactly with the video.
  for (const Row& row : {Row{FMT_ISO_MP4, 255, 1024, 23, true}, Row{FMT_ISO_MOV, 1, 1000, 24, false}}) {
    Media md;
    md.spf = row.spf;
    make_video(md, dir.path, 1, 15, 15);
    make_audio(md, dir.path, row.audio, 40);
    Card card;
    Movie mv;
    mv.type = row.type;
    const Outcome o = record(card, md, mv);
    ASSERT_EQ(o.close_rc, 0);
    EXPECT_EQ(o.audio, 24u) << "samples written";
    EXPECT_EQ(card.rig->board().log_tap().find("acfno --") != std::string::npos, row.drop);
    const std::string f = card.out(o.files[0]);
    const std::string a = ffprobe(f, "-count_packets -select_streams a -show_streams");
    // MOV counts PCM in single samples.
    EXPECT_EQ(field(a, "nb_frames"), std::to_string(row.audio == 1 ? row.tables * row.spf : row.tables)) << a;
    EXPECT_EQ(field(a, "duration_ts"), std::to_string(row.tables * row.spf)) << a;
  }
}

}  // namespace

namespace {

// Power fails after each card write of the close (the stream closed for the insertion, header
// clusters inserted, ftyp and moov written, the stream closed again): after the next boot the
// volume has no damage, the other file reads back whole, and the movie is either whole or still
// holds its payload unmoved, at the start or behind whole clusters put in front. The MP4 and the
// MSMP4 movie (its own header, chunk tables and metadata boxes) share the close.
class IsoPowerCut : public ::testing::TestWithParam<uint32_t> {};

TEST_P(IsoPowerCut, CloseWithTheHeaderInserted) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15, "160x120");
  Movie mv;
  mv.type = GetParam();
  mv.thumb = 0;  // a header of a few sectors: every write of the close is cut once
  Card card(300 * MiB, "-s 8");
  const Bytes keep(5000, 0x3C);
  hosttest::write_file(dir.file("keep.bin"), keep);
  card.rig->unmount();
  card.rig.reset();
  must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(card.img) + " " + dir.file("keep.bin") + " ::KEEP.BIN");
  const std::string start = dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  // The whole movie and its payload, from a run that nothing cuts.
  card.boot();
  const Outcome ref = record(card, md, mv);
  ASSERT_EQ(ref.close_rc, 0);
  const Bytes whole = mwrig::mcopy(card.img, "DCIM/" + ref.files[0]);
  const Box* mdat_box = nullptr;
  const auto top = boxes(whole, 0, whole.size());
  mdat_box = find(top, "mdat");
  ASSERT_TRUE(mdat_box);
  const Bytes payload(whole.begin() + static_cast<long>(mdat_box->at + 8),
                      whole.begin() + static_cast<long>(mdat_box->at + mdat_box->size));
  const uint32_t cluster = 8 * 512;

  const CloseCuts c = cut_the_close(card, start, md, mv, ref.files[0], whole, payload, cluster,
                                    [&] { return mwrig::mcopy(card.img, "KEEP.BIN") == keep; });
  const powercut::Outcome& out = c.out;
  const int wrong = c.wrong, kept_whole = c.kept_whole, kept_payload = c.kept_payload;
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 5);
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
  EXPECT_GT(kept_whole, 0);
  EXPECT_GT(kept_payload, 0);
}

INSTANTIATE_TEST_SUITE_P(Iso, IsoPowerCut, ::testing::Values(FMT_ISO_MP4, FMT_ISO_MSMP4),
                         [](const auto& p) {
                           return std::string(p.param == FMT_ISO_MP4 ? "Mp4" : "Msmp4");
                         });

}  // namespace

namespace {

// Byte runs of a file in the card image, from mshowfat's cluster runs and the volume's boot
// sector: what ffmpeg's concat and subfile protocols read as the file.
[[maybe_unused]] std::string file_url(const std::string& img, const std::string& name, uint64_t* size) {
  const Bytes bs = [&] {
    Bytes b(512);
    FILE* f = std::fopen(img.c_str(), "rb");
    if (!f) return Bytes{};
    std::fseek(f, static_cast<long>(mwrig::PART_START * 512), SEEK_SET);
    if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
    std::fclose(f);
    return b;
  }();
  if (bs.empty()) return "";
  const uint64_t sector = bs[11] | bs[12] << 8, per = bs[13], reserved = bs[14] | bs[15] << 8, fats = bs[16];
  const uint64_t fat = bs[36] | bs[37] << 8 | bs[38] << 16 | uint64_t{bs[39]} << 24;
  const uint64_t data = mwrig::PART_START * 512 + (reserved + fats * fat) * sector, cl = per * sector;
  const std::string out =
      hosttest::run("MTOOLS_SKIP_CHECK=1 mshowfat -i " + mwrig::volume(img) + " ::DCIM/" + name).out;
  const std::string dir = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -i " + mwrig::volume(img) + " ::DCIM/" + name).out;
  hosttest::smatch sm;
  if (!hosttest::regex_search(dir, sm, hosttest::regex(" ([0-9][0-9 ]*[0-9]) [0-9]{4}-"))) return "";
  std::string digits;
  for (char ch : std::string(sm[1])) if (ch != ' ') digits += ch;
  *size = std::stoull(digits);
  std::string url = "concat:";
  uint64_t left = *size;
  const hosttest::regex run("<([0-9]+)(-([0-9]+))?>");
  for (auto it = hosttest::sregex_iterator(out.begin(), out.end(), run); it != hosttest::sregex_iterator() && left; ++it) {
    const uint64_t a = std::stoull((*it)[1]), b = (*it)[3].matched ? std::stoull((*it)[3]) : a;
    const uint64_t from = data + (a - 2) * cl, n = std::min(left, (b - a + 1) * cl);
    if (url.size() > 7) url += "|";
    url += "subfile,,start," + std::to_string(from) + ",end," + std::to_string(from + n) + ",,:" + img;
    left -= n;
  }
  return left == 0 ? url : "";
}

// A long recording without a size limit on an 8 GiB card: the size check splits the first file
// below 4 GiB (with its header), at an IDR picture; the tables reach offsets near 2^32.
class IsoLong : public ::testing::Test {
 protected:
  void TearDown() override {
    if (card) std::remove(card->img.c_str());
    card.reset();
  }
  std::unique_ptr<Card> card;
};

TEST_F(IsoLong, EightGibCardSplitsBelowFourGib) {
#ifdef CARDV_SANITIZE
  GTEST_SKIP() << "4 GiB through the card model: outside the sanitizer build";
#else
  hosttest::TempDir dir;
  Media md;
  // One GOP of large pictures (about 230 KB each), repeated.
  sim::video::EncoderConfig cfg;
  cfg.width = 640;
  cfg.height = 480;
  cfg.fps_num = 30;
  cfg.fps_den = 1;
  cfg.N = 15;
  cfg.qp_min = cfg.qp_max = 1;
  cfg.bitrate = 200000000;
  cfg.cheap = true;
  sim::video::FrameSource src(cfg);
  src.set_length(15);
  uint64_t gop = 0;
  for (sim::video::FrameSource::Frame f; src.next(&f);) {
    gop += f.bytes.size();
    md.src_pts.push_back(f.pts);
    md.video.push_back({std::move(f.bytes), f.pts + 0x1000, f.type == sim::video::PIC_IDR, f.type});
  }
  ASSERT_EQ(md.video.size(), 15u);
  const uint64_t per_frame = gop / 15;
  ASSERT_GT(per_frame, 100000u) << "large pictures";
  // Enough for 4 GiB and three more GOPs.
  const size_t total = static_cast<size_t>((4ull << 30) / gop + 3) * 15;
  card = std::make_unique<Card>(8ull << 30, "-F 32 -s 64");
  Movie mv;
  mv.frame_limit = 30 * 3600;
  mv.thumb = 0;
  mv.repeat = total;
  mv.ring = 8 * MiB;
  const Outcome o = record(*card, md, mv);
  ASSERT_EQ(o.files.size(), 2u);
  EXPECT_EQ(o.ends[0], FMT_MUX_SIZE_SPLIT);
  EXPECT_EQ(o.ends[1], FMT_MUX_ENDED);
  EXPECT_EQ(o.close_rc, 0);
  EXPECT_EQ(mwrig::fsck(card->img), "");
  uint64_t frames = 0;
  for (size_t k = 0; k < 2; ++k) {
    uint64_t size = 0;
    const std::string url = file_url(card->img, o.files[k], &size);
    ASSERT_FALSE(url.empty()) << o.files[k];
    const std::string q = "'" + url + "'";
    const std::string v = ffprobe("-protocol_whitelist file,concat,subfile " + q,
                                  "-count_packets -select_streams v -show_streams");
    const std::string nb = field(v, "nb_read_packets");
    ASSERT_FALSE(nb.empty()) << v;
    EXPECT_EQ(nb, field(v, "nb_frames"));
    EXPECT_EQ(std::stoull(nb) % 15, 0u) << "whole GOPs";
    frames += std::stoull(nb);
    if (k == 0) {
      EXPECT_LT(size, 1ull << 32);
      EXPECT_GT(size, (1ull << 32) - 64 * gop) << "split close to the limit";
      // The header: the mdat size and the last chunk offset, from the file's first run of clusters.
      hosttest::smatch sm;
      ASSERT_TRUE(hosttest::regex_search(url, sm, hosttest::regex("start,([0-9]+),end,([0-9]+)")));
      const uint64_t from = std::stoull(sm[1]);
      Bytes head(std::min<uint64_t>(4 << 20, std::stoull(sm[2]) - from));
      {
        FILE* f = std::fopen(card->img.c_str(), "rb");
        ASSERT_TRUE(f);
        std::fseek(f, static_cast<long>(from), SEEK_SET);
        head.resize(std::fread(head.data(), 1, head.size(), f));
        std::fclose(f);
      }
      const auto top = boxes(head, 0, head.size());
      const Box* mdat = find(top, "mdat");
      ASSERT_TRUE(mdat);
      EXPECT_EQ(mdat->at + mdat->size, size) << "the mdat reaches the end of the file";
      const Box* stco = find(path(head, {"moov", "trak", "mdia", "minf", "stbl"}), "stco");
      ASSERT_TRUE(stco);
      const uint32_t n = be32(head, stco->at + 12);
      const uint32_t last = be32(head, stco->at + 16 + 4 * (n - 1));
      EXPECT_EQ(n, std::stoul(nb));
      EXPECT_GT(last, 0xF0000000u) << "offsets near 2^32";
      EXPECT_LT(uint64_t{last} + per_frame / 4, size);
      // The last GOP decodes.
      const double end = double(n) / 30.0;
      const auto dec = hosttest::run("ffmpeg -v error -protocol_whitelist file,concat,subfile -ss " +
                                     std::to_string(end - 0.4) + " -i " + q + " -f null -");
      EXPECT_EQ(dec.rc, 0);
      EXPECT_EQ(dec.out, "") << "the last GOP decodes";
      const auto cnt = hosttest::run("ffmpeg -v error -protocol_whitelist file,concat,subfile -ss " +
                                     std::to_string(end - 0.4) + " -i " + q + " -f framemd5 - | grep -c '^0,'");
      EXPECT_GE(std::stoi(cnt.out), 12) << "the frames of the last GOP";
    }
  }
  EXPECT_EQ(frames, total) << "every frame in one of the files";
#endif
}

}  // namespace

namespace {

// The header is put in front as whole clusters ending with the mdat header; a gap of 1 to 7
// bytes before it could not hold a free box, so one more cluster goes in and the free box takes
// the gap and that cluster.
TEST(IsoEdges, AHeaderGapOfOneToSevenBytesTakesOneMoreCluster) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15, "160x120");
  constexpr uint32_t cluster = 8 * 512, base_thumb = 20000;
  auto layout = [&](uint32_t thumb, std::vector<Box>* top, Bytes* file) {
    Card card;
    Movie mv;
    mv.thumb = thumb;
    const Outcome o = record(card, md, mv);
    ASSERT_EQ(o.close_rc, 0);
    const std::string f = card.out(o.files[0]);
    *file = hosttest::read_file(f);
    *top = boxes(*file, 0, file->size());
    EXPECT_EQ(probe_count(f, "nb_read_frames"), "15");
    EXPECT_EQ(mwrig::fsck(card.img), "");
  };
  std::vector<Box> top;
  Bytes file;
  layout(base_thumb, &top, &file);
  const Box* moov = find(top, "moov");
  ASSERT_TRUE(moov);
  const uint64_t moov_size = moov->size;
  const uint64_t head = 32 + moov_size, clusters = (head + 8 + cluster - 1) / cluster;
  const uint64_t gap = clusters * cluster - 8 - head;
  // A thumbnail space that leaves a gap of 3 bytes.
  const uint32_t thumb = static_cast<uint32_t>(base_thumb + (gap >= 3 ? gap - 3 : gap + cluster - 3));
  layout(thumb, &top, &file);
  std::string order;
  for (const Box& b : top) order += b.type + " ";
  ASSERT_EQ(top.size(), 4u) << order;
  EXPECT_EQ(top[1].size, moov_size + (thumb - base_thumb));
  EXPECT_EQ(top[2].type, "free");
  EXPECT_EQ(top[2].size, cluster + 3) << "the 3 bytes and one more cluster";
  EXPECT_EQ(top[3].type, "mdat");
  EXPECT_EQ((top[3].at + 8) % cluster, 0u);
}

}  // namespace

namespace {

// A text track twice as fast as the video fills its cache first: it spills on its own, then
// again with the video cache; every sample's offset and size still point at its bytes.
TEST(IsoSpill, AFastTextTrackSpillsOnItsOwn) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 1100, "160x120");
  md.text_period.push_back(1500);
  md.text.emplace_back();
  for (int i = 0; i < 2300; ++i) {
    const std::string line = "$GPRMC," + std::to_string(i) + ",A";
    md.text.back().emplace_back(line.begin(), line.end());
  }
  Card card;
  const Outcome o = record(card, md, Movie{});
  ASSERT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  const Bytes file = hosttest::read_file(f);
  const auto stbl = path(file, {"moov", "trak", "mdia", "minf", "stbl"}, 1);
  const Box* stsz = find(stbl, "stsz");
  const Box* stco = find(stbl, "stco");
  ASSERT_TRUE(stsz && stco);
  const uint32_t n = be32(file, stco->at + 12);
  EXPECT_EQ(n, 2200u) << "the samples before the video's end";
  EXPECT_EQ(be32(file, stsz->at + 16), n);
  int wrong = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = be32(file, stco->at + 16 + 4 * i), size = be32(file, stsz->at + 20 + 4 * i);
    const std::string want = "$GPRMC," + std::to_string(i) + ",A";
    const bool ok = size == want.size() + 2 && at + size <= file.size() &&
                    (uint32_t{file[at]} << 8 | file[at + 1]) == want.size() &&
                    std::string(file.begin() + at + 2, file.begin() + at + size) == want;
    if (!ok && wrong++ < 3) ADD_FAILURE() << "text sample " << i;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(field(ffprobe(f, "-count_packets -select_streams s -show_streams"), "nb_read_packets"), "2200");
  EXPECT_EQ(probe_count(f, "nb_read_frames"), "1100");
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace

namespace {

// Inside a board run: an extension track's task writes frames every `interval` ms for `ms` into
// a new buffer object (by its own generator unless one is given); the object.
uint32_t write_track(uint32_t interval, uint32_t ms, ext_gen_fn gen = nullptr) {
  const uint32_t obj = iavobj_create(0x4000, 0x400);
  const int32_t ext = AMP_ext_cmd(EXT_CREATE, 0, 0);
  EXPECT_GE(ext, 0);
  const auto i = static_cast<uintptr_t>(ext);
  EXPECT_EQ(AMP_ext_cmd(EXT_SET_WRITE, 0, i), 0);
  EXPECT_EQ(AMP_ext_cmd(EXT_SET_INTERVAL, interval, i), 0);
  if (gen) {
    EXPECT_EQ(AMP_ext_cmd(EXT_SET_GEN, reinterpret_cast<uintptr_t>(gen), i), 0);
  }
  EXPECT_EQ(AMP_ext_cmd(EXT_SET_OBJ, obj, i), 0);
  EXPECT_EQ(AMP_ext_cmd(EXT_START, 0, i), 0);
  dly_tsk(ms);
  EXPECT_EQ(AMP_ext_cmd(EXT_STOP, 0, i), 0);
  EXPECT_EQ(AMP_ext_cmd(EXT_DELETE, 0, i), 0);
  return obj;
}

// An extension track recording beside the video: its task writes the counting text into its
// buffer object every 500 ms, stamped with the elapsed ms x 90, and the muxer takes the frames from
// there. ffprobe finds one text packet (the length word and the 20 bytes) per 500 ms of the video,
// in order, each at the time the track stamped on it.
TEST(IsoText, AnExtensionTrackGoesIntoTheMovieAt500msSteps) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 90);  // 3 s
  Card card;
  uint32_t obj = 0;
  // Seven frames, one more than the video's 3 s take.
  ASSERT_TRUE(card.run([&] { obj = write_track(500, 3250); }));
  md.text.emplace_back();
  md.text_period.push_back(45000);
  md.text_obj.push_back(obj);
  const Outcome o = record(card, md, Movie{});
  ASSERT_EQ(o.open_rc, 0);
  ASSERT_EQ(o.close_rc, 0);
  EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
  const std::string f = card.out(o.files[0]);
  // The frames the muxer took, in the track's order: the samples before the video's end.
  const std::vector<bits_info_t>& took = sc.text[0].desc;
  ASSERT_EQ(took.size(), 6u);
  const std::string all = ffprobe(f, "-select_streams s -show_packets -show_data");
  std::vector<std::string> packets;
  for (size_t at = all.find("[PACKET]"); at != std::string::npos; at = all.find("[PACKET]", at + 1))
    packets.push_back(all.substr(at, all.find("[/PACKET]", at) - at));
  ASSERT_EQ(packets.size(), took.size()) << all;
  for (uint32_t k = 0; k < packets.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string& p = packets[k];
    EXPECT_EQ(field(p, "pts"), std::to_string(45000 * k)) << p;
    EXPECT_EQ(field(p, "duration"), "45000");
    EXPECT_EQ(field(p, "size"), "22") << "the length word and the 20 bytes";
    const std::string text = ".." + std::to_string((k + 1) % 10) + ":I am Dummy >";
    EXPECT_NE(p.find(text), std::string::npos) << p;
    // The task stamps the elapsed ms x 90 when it wakes, on the tick after each deadline.
    EXPECT_EQ(took[k].frame_num, k + 1);
    EXPECT_LE(took[k].aux - 45000 * k, 90u) << took[k].aux;
  }
  EXPECT_EQ(took[0].aux, 0u);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// The application's track date writer as an extension track's generator (the row it takes among
// the track module's generators): each sample of the recorded text track is the board's date and
// time, "YYYY/MM/DD hh:mm:ss", a zero byte and spaces to 32 bytes, as ffprobe reads the subtitle
// packets back.
TEST(IsoText, TheTrackDateWriterGivesTheDateAndTimeSamples) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 90);  // 3 s
  Card card;
  uint32_t obj = 0;
  std::string first;
  ASSERT_TRUE(card.run([&] {
    const time_tm t{5, 4, 3, 2, 0, 2014, 0, 0, 0};
    time_set(&t);
    uint32_t n = 0;
    uint8_t* b = nullptr;
    ASSERT_EQ(wt_write_to_track(&n, &b), 0);
    first.assign(reinterpret_cast<const char*>(b), n);
    obj = write_track(1000, 3250, ext_generator(static_cast<uint32_t>(wt_register_generator())));
  }));
  EXPECT_EQ(first, std::string("2014/01/02 03:04:05") + '\0' + std::string(12, ' '));
  md.text.emplace_back();
  md.text_period.push_back(90000);
  md.text_obj.push_back(obj);
  const Outcome o = record(card, md, Movie{});
  ASSERT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  const std::string all = ffprobe(f, "-select_streams s -show_packets -show_data");
  std::vector<std::string> packets;
  for (size_t at = all.find("[PACKET]"); at != std::string::npos; at = all.find("[PACKET]", at + 1))
    packets.push_back(all.substr(at, all.find("[/PACKET]", at) - at));
  ASSERT_GE(packets.size(), 2u) << all;
  // The bytes of a packet from ffprobe's hex dump ("00000000: 0020 3230 ...  text").
  const auto bytes_of = [](const std::string& p) {
    std::string b;
    std::istringstream in(p.substr(p.find("data=") + 6));
    for (std::string line; std::getline(in, line) && line.size() > 10;) {
      const std::string hex = line.substr(10, 40);
      for (size_t i = 0; i + 1 < hex.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(hex[i])) &&
            std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
          b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
          ++i;
        }
    }
    return b;
  };
  int second0 = -1;
  for (uint32_t k = 0; k < packets.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string b = bytes_of(packets[k]);
    ASSERT_EQ(b.size(), 34u) << "the length word and the 32 bytes: " << packets[k];
    EXPECT_EQ(b.substr(0, 2), std::string("\0 ", 2));
    EXPECT_EQ(b.substr(2, 17), "2014/01/02 03:04:");
    EXPECT_EQ(b.substr(21), std::string(1, '\0') + std::string(12, ' '));
    const int second = std::stoi(b.substr(19, 2));
    if (k == 0) second0 = second;
    EXPECT_EQ(second, second0 + static_cast<int>(k)) << "one sample a second";
  }
  EXPECT_GE(second0, 5);
  EXPECT_LE(second0, 6);
}

TEST(IsoFaults, AWriteThatWouldReachFourGibFailsTheFile) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 300, 300);
  Card card;
  Movie mv;
  mv.n = 300;
  mv.thumb = 0xFFFFFFFFu - 460000;
  int32_t io_error = -1;
  const Outcome o = record(card, md, mv, "MOV", [&] { sc.before_close = [&] { io_error = live->ctx.head.io_error; }; });
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.ends[0], -1);
  EXPECT_EQ(io_error, 1);
  EXPECT_GT(o.video, 10u);
  EXPECT_LT(o.video, 300u);
  EXPECT_EQ(o.close_rc, -1);
  EXPECT_NE(card.rig->board().log_tap().find("ISOMUX: the file would reach 4 GiB"), std::string::npos);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace

namespace {

// With the header written at open, moov starts on a cluster boundary behind a free box; a
// distance of 1 to 7 bytes to the boundary takes the next boundary instead. A text sample
// lengthened by the right number of bytes moves the payload's end to 3 bytes before a boundary.
TEST(IsoEdges, AtOpenADistanceOfOneToSevenBytesTakesTheNextBoundary) {
  hosttest::TempDir dir;
  constexpr uint32_t cluster = 8 * 512;
  auto layout = [&](uint32_t extra, std::vector<Box>* top) {
    Media md;
    make_video(md, dir.path, 1, 15, 15, "160x120");
    md.text_period.push_back(9000);
    md.text.emplace_back();
    for (int i = 0; i < 10; ++i) {
      std::string line = "$GPRMC," + std::to_string(i) + ",A";
      if (i == 0) line.append(extra, 'x');
      md.text.back().emplace_back(line.begin(), line.end());
    }
    Card card;
    Movie mv;
    mv.type = FMT_ISO_MOV;
    mv.header_at_open = true;
    const Outcome o = record(card, md, mv);
    ASSERT_EQ(o.close_rc, 0);
    const std::string f = card.out(o.files[0]);
    const Bytes file = hosttest::read_file(f);
    *top = boxes(file, 0, file.size());
    EXPECT_EQ(probe_count(f, "nb_read_frames"), "15");
    EXPECT_EQ(mwrig::fsck(card.img), "");
  };
  std::vector<Box> top;
  layout(0, &top);
  ASSERT_GE(top.size(), 2u);
  ASSERT_EQ(top[1].type, "mdat");
  const uint64_t end = top[1].at + top[1].size, dist = (cluster - end % cluster) % cluster;
  const uint32_t extra = static_cast<uint32_t>((dist + cluster - 3) % cluster);
  layout(extra, &top);
  std::string order;
  for (const Box& b : top) order += b.type + " ";
  ASSERT_EQ(top.size(), 4u) << order;
  EXPECT_EQ((top[1].at + top[1].size) % cluster, cluster - 3) << "the payload ends 3 bytes before a boundary";
  EXPECT_EQ(top[2].type, "free");
  EXPECT_EQ(top[2].size, cluster + 3);
  EXPECT_EQ(top[3].type, "moov");
  EXPECT_EQ(top[3].at % cluster, 0u);
}

}  // namespace

namespace {

// ---- the MSMP4 writer ----

struct MsCase {
  const char* name;
  uint32_t m, audio;
  bool at_open;
  bool panorama = false;  // the instance's flag of a 360-degree camera, set before close
};
void PrintTo(const MsCase& c, std::ostream* os) { *os << c.name; }

class MsMovie : public ::testing::TestWithParam<MsCase> {};

// The entries of a full box's table: count at 12, entries of `words` words from 16.
std::vector<std::vector<uint32_t>> table(const Bytes& f, const Box* b, uint32_t words) {
  std::vector<std::vector<uint32_t>> t;
  if (!b) return t;
  for (uint32_t i = 0, n = be32(f, b->at + 12); i < n; ++i) {
    t.emplace_back();
    for (uint32_t w = 0; w < words; ++w)
      t.back().push_back(be32(f, b->at + 16 + 4 * (words * i + w)));
  }
  return t;
}

TEST_P(MsMovie, PlaysWithAGroupOfPicturesPerChunk) {
  const MsCase& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  const uint32_t n = 15, gops = 3, frames = gops * n;
  make_video(md, dir.path, c.m, n, frames);
  if (c.audio) make_audio(md, dir.path, c.audio, 40);
  Card card;
  Movie mv;
  mv.type = FMT_ISO_MSMP4;
  mv.m = c.m;
  mv.n = n;
  mv.header_at_open = c.at_open;
  const Outcome o = record(card, md, mv, "MOV", [&] {
    if (c.panorama)
      sc.before_close = [] {
        static_cast<mw::iso::ctx_fmt_isomux_t*>(live->h.instance)->panorama = true;
      };
  });
  ASSERT_EQ(o.open_rc, 0);
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.ends[0], FMT_MUX_ENDED);
  ASSERT_EQ(o.close_rc, 0);
  const std::string f = card.out(o.files[0]);
  const Bytes file = hosttest::read_file(f);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(mwrig::fsck(card.img), "");

  // The outside judges: brand, every packet, a clean decode.
  const std::string fmt = ffprobe(f, "-show_format");
  EXPECT_EQ(field(fmt, "TAG:major_brand"), "MSNV") << fmt;
  EXPECT_EQ(field(fmt, "TAG:compatible_brands"), "MSNVmp42isom") << fmt;
  const std::string v = ffprobe(f, "-count_packets -count_frames -select_streams v -show_streams");
  EXPECT_EQ(field(v, "nb_read_packets"), std::to_string(frames)) << v;
  EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(frames)) << v;
  if (c.audio) {
    const std::string a = ffprobe(f, "-count_packets -select_streams a -show_streams");
    EXPECT_EQ(field(a, "codec_name"), "aac") << a;
    EXPECT_EQ(field(a, "nb_read_packets"), std::to_string(o.audio)) << a;
    EXPECT_GE(o.audio, 39u);
  }
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "") << "decodes cleanly";
  // Presentation order as the encoder's.
  const std::string pk = ffprobe(f, "-select_streams v -show_entries packet=pts -of csv=p=0");
  std::vector<int64_t> pts;
  std::istringstream in(pk);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) pts.push_back(std::stoll(l));
  ASSERT_EQ(pts.size(), frames);
  const int64_t base = *std::min_element(md.src_pts.begin(), md.src_pts.end());
  const int64_t got = *std::min_element(pts.begin(), pts.end());
  for (size_t i = 0; i < frames; ++i)
    EXPECT_EQ(pts[i] - got, md.src_pts[i] - base) << "packet " << i;

  // Layout: ftyp and the profile box first.
  const auto top = boxes(file, 0, file.size());
  ASSERT_GE(top.size(), 4u);
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[0].size, 28u);
  EXPECT_EQ(be32(file, 12), 0x01320057u);
  EXPECT_EQ(top[1].type, "uuid");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[top[1].at + 8]), 4), "PROF");
  EXPECT_EQ(top[1].size, c.audio ? 148u : 104u);
  EXPECT_EQ(be32(file, top[1].at + 28), c.audio ? 3u : 2u) << "profile records";
  const uint64_t vprf = top[1].at + top[1].size - 52;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[vprf + 4]), 4), "VPRF");
  EXPECT_EQ(be32(file, vprf + 20), 0x014D4015u) << "small pictures";
  EXPECT_EQ(be32(file, vprf + 36), 30u << 16) << "30 frames a second";
  EXPECT_EQ(be32(file, vprf + 44), (320u << 16) + 240);
  const auto moov = path(file, {"moov"});
  ASSERT_FALSE(moov.empty());
  EXPECT_FALSE(find(moov, "udta"));
  // The 360-adapter box ends `moov` when the flag is set, and only then: a USMT box of 95 bytes
  // whose one record holds "360-panorama" in UTF-16.
  size_t usmt = 0;
  for (const Box& b : moov) usmt += b.type == "uuid";
  EXPECT_EQ(usmt, c.panorama ? 1u : 0u);
  if (c.panorama) {
    const Box& pano = moov.back();
    EXPECT_EQ(pano.type, "uuid");
    EXPECT_EQ(pano.size, 95u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[pano.at + 8]), 4), "USMT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[pano.at + 28]), 4), "MTDT");
    std::string text;
    for (uint64_t at = pano.at + 44; at + 1 < pano.at + pano.size && file[at + 1]; at += 2)
      text += static_cast<char>(file[at + 1]);
    EXPECT_EQ(text, "360-panorama");
  }
  const Box* mvhd = find(moov, "mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(be32(file, mvhd->at + 104), 3u) << "next track ID";
  for (size_t t = 0; t < (c.audio ? 2u : 1u); ++t) {
    const auto trak = path(file, {"moov", "trak"}, t);
    ASSERT_GE(trak.size(), 4u);
    EXPECT_EQ(trak[1].type, "edts");
    EXPECT_EQ(trak[3].type, "uuid");
    EXPECT_EQ(trak[3].size, 52u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[trak[3].at + 8]), 4), "USMT");
    const auto mdia = path(file, {"moov", "trak", "mdia"}, t);
    const Box* mdhd = find(mdia, "mdhd");
    const Box* hdlr = find(mdia, "hdlr");
    ASSERT_TRUE(mdhd && hdlr);
    EXPECT_EQ(be32(file, mdhd->at + 28), 0x55C40000u) << "language";
    EXPECT_EQ(hdlr->size, 52u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[hdlr->at + 32])),
              t == 0 ? "Video Media Handler" : "Sound Media Handler");
  }

  // A group of pictures per chunk: its first picture's offset in `stco`, all N in one entry.
  const auto stbl = path(file, {"moov", "trak", "mdia", "minf", "stbl"}, 0);
  const auto stsc = table(file, find(stbl, "stsc"), 3);
  const auto stco = table(file, find(stbl, "stco"), 1);
  ASSERT_GE(stsc.size(), 1u);
  ASSERT_LE(stsc.size(), 3u);
  EXPECT_EQ(stsc[0], (std::vector<uint32_t>{1, n, 1}));
  EXPECT_EQ(stco.size(), gops);
  const std::string kp = ffprobe(f, "-select_streams v -show_entries packet=pos,flags -of csv=p=0");
  std::vector<uint64_t> key_pos;
  std::istringstream kin(kp);
  for (std::string l; std::getline(kin, l);)
    if (l.find('K') != std::string::npos) key_pos.push_back(std::stoull(l.substr(0, l.find(','))));
  ASSERT_EQ(key_pos.size(), stco.size());
  for (size_t i = 0; i < stco.size(); ++i) EXPECT_EQ(stco[i][0], key_pos[i]) << "chunk " << i;
  // Composition offsets in runs: one run for M = 1; pairs of B pictures share one for M = 3.
  const auto ctts = table(file, find(stbl, "ctts"), 2);
  uint32_t covered = 0;
  for (const auto& e : ctts) covered += e[0];
  EXPECT_EQ(covered, frames);
  if (c.m == 1) EXPECT_EQ(ctts.size(), 1u);
  else EXPECT_LT(ctts.size(), frames);
  for (size_t i = 1; i < ctts.size(); ++i) EXPECT_NE(ctts[i][1], ctts[i - 1][1]) << "runs merged";
  if (c.audio) {
    // The audio between two groups is one chunk too.
    const auto ast = path(file, {"moov", "trak", "mdia", "minf", "stbl"}, 1);
    const auto achunks = table(file, find(ast, "stco"), 1);
    EXPECT_GE(achunks.size(), 2u);
    EXPECT_LE(achunks.size(), gops + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Ms, MsMovie,
                         ::testing::Values(MsCase{"M1", 1, 0, false},
                                           MsCase{"M3AacPanorama", 3, 255, false, true},
                                           MsCase{"M1AacAtOpen", 1, 255, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Audio that stops short of the video is padded with the audio layer's silent frame, when it has
// one for the rate and channels; without one the audio stays as fed.
TEST(MsSilence, AudioShortOfTheVideoIsPaddedWithSilentFrames) {
  hosttest::TempDir dir;
  Media md, quiet;
  const uint32_t frames = 45;  // 1.5 s
  make_video(md, dir.path, 1, 15, frames);
  make_audio(md, dir.path, 255, 20);
  make_audio(quiet, dir.path, 255, 4, "anullsrc=channel_layout=mono");
  const fmt_silent_frame_t table[] = {
      {44100, 1, quiet.audio[3].data(), 4},
      {48000, 1, quiet.audio[3].data(), static_cast<uint32_t>(quiet.audio[3].size())}};
  for (const bool with_table : {false, true}) {
    Card card;
    Movie mv;
    mv.type = FMT_ISO_MSMP4;
    const Outcome o = record(card, md, mv, "MOV", [&] {
      if (with_table) fmt_msmp4mux_set_silent_frames(table, 2);
    });
    fmt_msmp4mux_set_silent_frames(nullptr, 0);
    ASSERT_EQ(o.close_rc, 0);
    const std::string f = card.out(o.files[0]);
    const uint32_t want =
        with_table ? frames * 48000 / 30 / 1024 : 20;  // whole frames within 1.5 s
    const std::string a = ffprobe(f, "-count_packets -select_streams a -show_streams");
    EXPECT_EQ(field(a, "nb_read_packets"), std::to_string(want)) << a;
    EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null -").out, "") << "decodes cleanly";
    if (with_table) {
      // After the fed audio (0.43 s) nothing but silence.
      const std::string vol = hosttest::run("ffmpeg -v info -ss 0.6 -i " + f +
                                            " -map 0:a -af volumedetect -f null - 2>&1")
                                  .out;
      hosttest::smatch mv_db;
      ASSERT_TRUE(hosttest::regex_search(vol, mv_db, hosttest::regex("max_volume: (-inf|-[0-9.]+) dB")))
          << vol;
      EXPECT_TRUE(mv_db[1] == "-inf" || std::stod(mv_db[1]) <= -90.0) << vol;
    }
  }
}

TEST(MsFaults, CommandsAndRefusals) {
  Card card;
  EXPECT_TRUE(card.run([&] {
    EXPECT_EQ(fmt_msmp4mux_func(0, FMT_FN_KIND, 0), FMT_KIND_MUXER);
    EXPECT_EQ(fmt_msmp4mux_func(0, 0xB3001203, 0), -1);
    EXPECT_EQ(fmt_msmp4mux_func(0, 0xB30012FF, 0), -1);
    EXPECT_EQ(fmt_msmp4mux_process(nullptr, FMT_OP_FORWARD + 1, 0), -1);
    // The 3GP writer, the other one outside the format table, answers for its own extension.
    const auto name = [](const char16_t* n) { return reinterpret_cast<uintptr_t>(n); };
    EXPECT_EQ(fmt_3gpmux_func(0, FMT_FN_PROBE, name(u"D:\\DCIM\\A0001.3GP")), 1);
    EXPECT_EQ(fmt_3gpmux_func(0, FMT_FN_PROBE, name(u"D:\\DCIM\\A0001.MP4")), -1);
    EXPECT_EQ(fmt_mp4mux_func(0, FMT_FN_PROBE, name(u"D:\\DCIM\\A0001.3GP")), -1);
    EXPECT_EQ(fmt_3gpmux_func(0, FMT_FN_KIND, 0), FMT_KIND_MUXER);
    EXPECT_EQ(fmt_3gpmux_func(0, 0xB30012FF, 0), -1);
  }));
  EXPECT_NE(
      card.rig->board().log_tap().find("MSMP4MUX fmt_msmp4mux_func() no such command 0xb30012ff"),
      std::string::npos);
  EXPECT_NE(card.rig->board().log_tap().find("3GPMUX fmt_3gpmux_func() no such command 0xb30012ff"),
            std::string::npos);
  // Audio other than AAC, and extra tracks, are refused at open.
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 15);
  make_audio(md, dir.path, 17, 10);
  Movie mv;
  mv.type = FMT_ISO_MSMP4;
  EXPECT_EQ(record(card, md, mv).open_rc, -1);
  md.audio_type = 0;
  md.audio.clear();
  md.text_period.push_back(9000);
  md.text.push_back({Bytes{'a'}});
  card.boot();
  EXPECT_EQ(record(card, md, mv).open_rc, -1);
  // A movie allowed less than five seconds is refused at open.
  md.text_period.clear();
  md.text.clear();
  mv.frame_limit = 149;
  card.boot();
  const Outcome o = record(card, md, mv);
  EXPECT_EQ(o.open_rc, -1);
  EXPECT_NE(card.rig->board().log_tap().find("MSMP4MUX: Duration too small: 4"), std::string::npos);
}

// The index is laid out for the longest run the card's free space holds at the encoder's rate:
// the run stops there (a frame split), one that would be shorter than five seconds is refused,
// and so is an index buffer too small for the lists. A movie opened writes its file type,
// profile, a `free` box about a cluster long and the `mdat` header; the close keeps them under
// the `free` box behind the header it puts in front.
TEST(MsOpen, IndexSizedFromTheFreeSpaceAndTheFrontWrittenAtOpen) {
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 45);
  Card card;
  int64_t free_kb = 0;
  EXPECT_TRUE(card.run([&] {
    card_services();
    free_kb = AMP_system_cmd(0xB0000075, 'A' + AMP_system_cmd(0xB0000084, 0, 0), 0);
  }));
  ASSERT_GT(free_kb, 0);
  // Bit rates for a run of 6 seconds and of 4 seconds on this card.
  const auto rate_for = [&](double secs) {
    return static_cast<uint32_t>(double(free_kb) * 1024 * 8 / (secs + 0.5));
  };
  Movie mv;
  mv.type = FMT_ISO_MSMP4;
  mv.repeat = 200;
  mv.enc_rate = rate_for(6);
  card.boot();
  Outcome o = record(card, md, mv);
  ASSERT_EQ(o.open_rc, 0);
  EXPECT_NE(card.rig->board().log_tap().find("MSMP4MUX: max_vcfno=180"), std::string::npos);
  ASSERT_EQ(o.ends.size(), 2u);
  EXPECT_EQ(o.ends[0], FMT_MUX_FRAME_SPLIT);
  const std::string f = card.out(o.files[0]);
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  EXPECT_EQ(field(v, "nb_read_frames"), "180") << v;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
  // Behind the header: the `free` box over what the open wrote, then the payload's `mdat`.
  const Bytes file = hosttest::read_file(f);
  const auto top = boxes(file, 0, file.size());
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[2].type, "moov");
  EXPECT_EQ(top[3].type, "free");
  EXPECT_EQ(top[4].type, "mdat");
  const uint32_t cs = 4096;  // the card's clusters (-s 8)
  EXPECT_EQ(top[4].at % cs, (28 + 104 + cs * (1 + 468 / cs) + 44 - 180) % cs)
      << "the payload did not move";
  EXPECT_EQ(mwrig::fsck(card.img), "");

  struct Refusal {
    uint32_t rate, index_bytes;
    const char* line;
  };
  for (const Refusal& r : {Refusal{rate_for(4), 0, "MSMP4MUX: Duration too small: 4"},
                           Refusal{0, 4096, "MSMP4MUX: Index buffer too small: 4096"}}) {
    SCOPED_TRACE(r.line);
    mv.enc_rate = r.rate;
    mv.index_block_bytes = r.index_bytes;
    card.boot();
    o = record(card, md, mv, "NEW");
    EXPECT_EQ(o.open_rc, -1);
    EXPECT_NE(card.rig->board().log_tap().find(r.line), std::string::npos);
    card.rig->unmount();
    EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/NEW0001.MP4").empty()) << "nothing written";
    EXPECT_EQ(hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(card.img) +
                            " ::DCIM")
                  .out.find("NEW0001.IDX"),
              std::string::npos);
  }
}

}  // namespace
