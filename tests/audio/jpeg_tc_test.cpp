// The JPEG Huffman transcoder on a corpus cjpeg and jpegtran make at test time: djpeg decodes the
// input and the output to the same pixels, jpegtran reads the standard tables in the output, and
// fixed-seed mutants of the corpus give a length or -1 without a write past the buffer or the
// work area (both end at an inaccessible page; the sanitizer build watches the rest).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "adpcm_memory.h"
#include "audio/jpeg_tc.h"
#include "host.h"
#include "jpeg_markers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hosttest::TempDir;
using jpegtest::be16;
using jpegtest::parse;

// T.81 Annex K code counts by length: luminance DC, chrominance DC, luminance AC, chrominance AC.
const std::vector<std::vector<int>> kAnnexK = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
};

// A picture with edges, gradients and noise, so that the scan uses many symbols.
void write_ppm(const std::string& path, int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int edge = ((x / 13 + y / 9) & 1) ? 180 : 40;
      s += char((x * 255 / w + int(rng() % 24)) & 255);
      s += char((edge + y) & 255);
      s += char((x * y / 7 + int(rng() % 64)) & 255);
    }
  ASSERT_TRUE(hosttest::write_file(path, Bytes(s.begin(), s.end())));
}

struct Result {
  int32_t rc;
  Bytes out;
};

// Transcodes `in` in a buffer of `capacity` bytes with a work area of `work_size`, both ending at
// an inaccessible page.
Result transcode(const Bytes& in, uint32_t capacity, uint32_t work_size = JPEGTC_WORK_SIZE,
                 const jpegtc_frame_info_t* frame = nullptr, jpegtc_markers_t* markers = nullptr) {
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  if (!parse(in, mk, fi)) return {-2, {}};
  if (markers) mk = *markers;
  adpcmtest::GuardedBuffer buf(capacity), work(work_size);
  std::memcpy(buf.data(), in.data(), std::min<size_t>(in.size(), capacity));
  const int32_t rc =
      jpegtc_transcode(buf.data(), work.data(), work_size, capacity, frame ? frame : &fi, &mk);
  Result r{rc, {}};
  if (rc > 0) r.out.assign(buf.data(), buf.data() + rc);
  return r;
}

Result transcode(const Bytes& in) { return transcode(in, uint32_t(in.size()) * 2 + 4096); }

// The entropy-coded data: from the end of the SOS segment to the end of the file.
Bytes scan_data(const Bytes& b) {
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  if (!parse(b, mk, fi)) return {};
  return Bytes(b.begin() + mk.sos.offset - 2 + mk.sos.length, b.end());
}

std::string sh(const std::string& cmd) {
  const hosttest::Cmd c = hosttest::run(cmd);
  EXPECT_EQ(c.rc, 0) << cmd << "\n" << c.out;
  return c.out;
}

// The Huffman tables jpegtran reads in a file: its code counts by table id (0x00, 0x01, 0x10,
// 0x11 in the Annex K order of kAnnexK), and its scan's table selections.
struct Tables {
  std::vector<std::vector<int>> counts = std::vector<std::vector<int>>(4);
  std::string scan;
};
Tables tables_of(const std::string& path) {
  const std::string out = sh("jpegtran -verbose -verbose -outfile /dev/null " + path);
  Tables t;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    unsigned id = 0;
    if (std::sscanf(line.c_str(), "Define Huffman Table 0x%x", &id) == 1) {
      const int slot = (id >> 4) * 2 + (id & 15);
      std::vector<int> counts;
      for (int row = 0; row < 2 && std::getline(in, line); ++row) {
        std::istringstream nums(line);
        for (int v; nums >> v;) counts.push_back(v);
      }
      if (slot < 4) t.counts[size_t(slot)] = counts;
    } else if (line.find("dc=") != std::string::npos) {
      t.scan += line.substr(line.find("Component")) + ";";
    }
  }
  return t;
}

// Writes `b` and checks it as a whole: djpeg decodes it to the pixels of `ref`, jpegtran finds
// the four standard tables and the fixed scan header.
void judge(const TempDir& dir, const std::string& ref, const Bytes& b, const std::string& name) {
  const std::string path = dir / (name + ".out.jpg");
  ASSERT_TRUE(hosttest::write_file(path, b));
  sh("djpeg -ppm " + ref + " > " + dir / "a.ppm");
  sh("djpeg -ppm " + path + " > " + dir / "b.ppm");
  EXPECT_EQ(hosttest::read_file(dir / "a.ppm"), hosttest::read_file(dir / "b.ppm")) << name;
  const Tables t = tables_of(path);
  EXPECT_EQ(t.counts, kAnnexK) << name;
  EXPECT_EQ(t.scan, "Component 1: dc=0 ac=0;Component 2: dc=1 ac=1;Component 3: dc=1 ac=1;")
      << name;
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(b[b.size() - 2], 0xFF);
  EXPECT_EQ(b[b.size() - 1], 0xD9);
}

struct Corpus {
  std::string name, make;  // shell command making $OUT from $IN (a PPM)
};

const std::vector<Corpus>& corpus() {
  static const std::vector<Corpus> c = {
      {"444", "cjpeg -optimize -sample 1x1 $IN > $OUT"},
      {"422_restart", "cjpeg -optimize -sample 2x1 -restart 3B $IN > $OUT"},
      {"420_one_table", "cjpeg -optimize -sample 2x2 -qslots 0 $IN > $OUT"},
      {"440_restart_rows", "cjpeg -optimize -sample 1x2 -restart 1 $IN > $OUT"},
      {"420_jpegtran", "cjpeg -quality 95 $IN | jpegtran -optimize -restart 5B > $OUT"},
  };
  return c;
}

Bytes make(const TempDir& dir, const Corpus& c, int w, int h) {
  const std::string in = dir / ("src_" + c.name + ".ppm"), out = dir / (c.name + ".jpg");
  write_ppm(in, w, h, 7);
  std::string cmd = c.make;
  cmd.replace(cmd.find("$IN"), 3, in);
  cmd.replace(cmd.find("$OUT"), 4, out);
  sh(cmd);
  return hosttest::read_file(out);
}

TEST(JpegTranscode, CorpusDecodesToTheSamePixelsWithTheStandardTables) {
  TempDir dir;
  for (const Corpus& c : corpus()) {
    SCOPED_TRACE(c.name);
    const Bytes in = make(dir, c, 203, 117);
    ASSERT_FALSE(in.empty());
    const Result r = transcode(in);
    ASSERT_GT(r.rc, 0);
    judge(dir, dir / (c.name + ".jpg"), r.out, c.name);
    // Restart markers come out where the source had them.
    const Bytes a = scan_data(in), b = scan_data(r.out);
    const auto rst = [](const Bytes& s) {
      int n = 0;
      for (size_t i = 0; i + 1 < s.size(); ++i) n += s[i] == 0xFF && (s[i + 1] & 0xF8) == 0xD0;
      return n;
    };
    EXPECT_EQ(rst(a), rst(b));
  }
}

TEST(JpegTranscode, StandardTablesPassUnchangedAndSof1BecomesSof0) {
  TempDir dir;
  for (const char* sample : {"1x1", "2x2"}) {
    const Bytes in = make(
        dir, {std::string("std") + sample, std::string("cjpeg -sample ") + sample + " $IN > $OUT"},
        96, 80);
    const Result r = transcode(in);
    ASSERT_GT(r.rc, 0);
    EXPECT_EQ(scan_data(r.out), scan_data(in)) << sample;
    judge(dir, dir / (std::string("std") + sample + ".jpg"), r.out, sample);
  }
  // An extended sequential frame header with 8-bit samples is the same frame under SOF0.
  Bytes in = make(dir, {"sof1", "cjpeg -optimize $IN > $OUT"}, 64, 48);
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  ASSERT_TRUE(parse(in, mk, fi));
  ASSERT_EQ(in[mk.sof.offset - 3], 0xC0);
  in[mk.sof.offset - 3] = 0xC1;
  const Result r = transcode(in);
  ASSERT_GT(r.rc, 0);
  ASSERT_TRUE(parse(r.out, mk, fi));
  EXPECT_EQ(r.out[mk.sof.offset - 3], 0xC0);
  judge(dir, dir / "sof1.jpg", r.out, "sof1");
}

// Inserts a segment just before the scan header.
Bytes insert_before_sos(const Bytes& in, const Bytes& seg) {
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  EXPECT_TRUE(parse(in, mk, fi));
  Bytes out = in;
  out.insert(out.begin() + mk.sos.offset - 4, seg.begin(), seg.end());
  return out;
}

TEST(JpegTranscode, RestartIntervalZeroAndTwoTablesInOneSegment) {
  TempDir dir;
  // A DRI of interval 0 stays, and no restart marker is written.
  const Bytes base = make(dir, {"dri0", "cjpeg -optimize -sample 2x1 $IN > $OUT"}, 80, 64);
  const Bytes dri0 = insert_before_sos(base, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00});
  Result r = transcode(dri0);
  ASSERT_GT(r.rc, 0);
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  ASSERT_TRUE(parse(r.out, mk, fi));
  EXPECT_EQ(mk.dri.length, 4u);
  EXPECT_EQ(fi.restart_interval, 0u);
  const Bytes s = scan_data(r.out);
  for (size_t i = 0; i + 1 < s.size(); ++i) ASSERT_FALSE(s[i] == 0xFF && (s[i + 1] & 0xF8) == 0xD0);
  judge(dir, dir / "dri0.jpg", r.out, "dri0");

  // Both quantisation tables in one segment (as many cameras write them) keep their values.
  Bytes two = make(dir, {"dqt2", "cjpeg -optimize $IN > $OUT"}, 80, 64);
  ASSERT_TRUE(parse(two, mk, fi));
  ASSERT_EQ(mk.dqt_count, 2u);
  ASSERT_EQ(mk.dqt[1].offset, mk.dqt[0].offset + 67 + 2);
  two.erase(two.begin() + mk.dqt[1].offset - 4, two.begin() + mk.dqt[1].offset);  // 2nd header
  two[mk.dqt[0].offset - 1] = 2 + 2 * 65;
  r = transcode(two);
  ASSERT_GT(r.rc, 0);
  judge(dir, dir / "dqt2.jpg", r.out, "dqt2");
}

TEST(JpegTranscode, RefusesWhatItCannotDo) {
  TempDir dir;
  const Bytes in =
      make(dir, {"base", "cjpeg -optimize -sample 2x2 -restart 2B $IN > $OUT"}, 96, 64);
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  ASSERT_TRUE(parse(in, mk, fi));
  const auto patched = [&](size_t at, uint8_t v) {
    Bytes b = in;
    b[at] = v;
    return transcode(b).rc;
  };
  // Table ids above 1 in a DHT and in the scan's selectors.
  EXPECT_EQ(patched(mk.dht[0].offset, 0x02), -1);
  EXPECT_EQ(patched(mk.dht[0].offset, 0x12), -1);
  EXPECT_EQ(patched(mk.sos.offset + 2, 0x20), -1);
  EXPECT_EQ(patched(mk.sos.offset + 4, 0x12), -1);
  // Code counts that overflow the code space (two 1-bit codes leave no room).
  {
    Bytes b = in;
    uint8_t* bits = &b[mk.dht[0].offset + 1];
    int from = 15;
    while (bits[from] < 2) from--;
    bits[from] -= 2;
    bits[0] += 2;
    EXPECT_EQ(transcode(b).rc, -1);
  }
  // A frame that does not match the parse's frame information: size, sampling, interval.
  for (int which = 0; which < 4; ++which) {
    jpegtc_frame_info_t f = fi;
    if (which == 0) f.width += 16;
    if (which == 1) f.height = 1;
    if (which == 2) f.h_samp = 1;
    if (which == 3) f.restart_interval = 3;
    EXPECT_EQ(transcode(in, uint32_t(in.size()) * 2, JPEGTC_WORK_SIZE, &f).rc, -1) << which;
  }
  // A grey picture: one component.
  EXPECT_EQ(transcode(make(dir, {"grey", "cjpeg -grayscale $IN > $OUT"}, 32, 32)).rc, -1);
  // Too little work area, or too little capacity for the output.
  EXPECT_EQ(transcode(in, uint32_t(in.size()) * 2, JPEGTC_RING_OFFSET + 1023).rc, -1);
  const Result ok = transcode(in);
  ASSERT_GT(ok.rc, 0);
  const uint32_t cap = std::max<uint32_t>(uint32_t(ok.rc), uint32_t(in.size()));
  EXPECT_EQ(transcode(in, cap).rc, ok.rc);
  if (uint32_t(ok.rc) > in.size()) {
    EXPECT_EQ(transcode(in, cap - 1).rc, -1);
  }
  // A table naming more segments than it can hold.
  jpegtc_markers_t many = mk;
  many.dht_count = 5;
  EXPECT_EQ(transcode(in, uint32_t(in.size()) * 2, JPEGTC_WORK_SIZE, nullptr, &many).rc, -1);
  many = mk;
  many.sos.offset = uint32_t(in.size()) - 1;
  EXPECT_EQ(transcode(in, uint32_t(in.size()) * 2, JPEGTC_WORK_SIZE, nullptr, &many).rc, -1);
}

TEST(JpegTranscode, SmallWorkAreaKeepsTheRingInside) {
  // The ring comes from what the value areas leave: 2 KB here, at the very end of the work area
  // (a ring sized from the whole work size would run past it).
  TempDir dir;
  const Bytes in = make(dir, {"small", "cjpeg -optimize -sample 2x2 $IN > $OUT"}, 203, 117);
  const Result r = transcode(in, uint32_t(in.size()) * 2, JPEGTC_RING_OFFSET + 3000);
  ASSERT_GT(r.rc, 0);
  judge(dir, dir / "small.jpg", r.out, "small");
  // The smallest ring: the output leaves it after every MCU.
  const Result tiny = transcode(in, uint32_t(in.size()) * 2, JPEGTC_RING_OFFSET + 1024);
  ASSERT_GT(tiny.rc, 0);
  EXPECT_EQ(tiny.out, r.out);
}

TEST(JpegTranscode, HostileMutantsGiveALengthOrMinusOne) {
  TempDir dir;
  std::vector<Bytes> seeds;
  for (const Corpus& c : corpus()) seeds.push_back(make(dir, c, 48, 40));
  std::mt19937 rng(20261213);
  int refused = 0, done = 0;
  for (int i = 0; i < 600; ++i) {
    Bytes b = seeds[size_t(i) % seeds.size()];
    jpegtc_markers_t mk;
    jpegtc_frame_info_t fi;
    ASSERT_TRUE(parse(b, mk, fi));
    const size_t scan = mk.sos.offset - 2 + mk.sos.length;
    switch (i % 6) {
      case 0:  // bytes of the header
        for (int k = 0; k < 3; ++k) b[2 + rng() % (scan - 2)] = uint8_t(rng());
        break;
      case 1:  // table ids and code counts of a DHT
        b[mk.dht[rng() % std::min(mk.dht_count, JPEGTC_MAX_DHT)].offset + rng() % 17] =
            uint8_t(rng() % 4 ? rng() % 32 : rng());
        break;
      case 2:  // a segment length
        b[mk.sos.offset - 1 - (rng() % 2) * (mk.sos.offset - mk.sof.offset)] = uint8_t(rng());
        break;
      case 3:  // a truncated scan
        b.resize(scan + rng() % (b.size() - scan));
        break;
      case 4:  // bytes of the scan
        for (int k = 0; k < 4; ++k) b[scan + rng() % (b.size() - scan)] = uint8_t(rng());
        break;
      case 5:  // the frame's size or sampling
        b[mk.sof.offset + 1 + rng() % 7] = uint8_t(rng());
        break;
    }
    const uint32_t cap = uint32_t(b.size()) + uint32_t(rng() % 2048);
    const Result r = transcode(b, cap, rng() % 3 ? JPEGTC_WORK_SIZE : JPEGTC_RING_OFFSET + 2048);
    if (r.rc == -2) continue;  // nothing the parse could take
    ASSERT_TRUE(r.rc == -1 || (r.rc > 0 && uint32_t(r.rc) <= cap)) << i << ": " << r.rc;
    (r.rc == -1 ? refused : done)++;
  }
  EXPECT_GT(refused, 50);
  EXPECT_GT(done, 50);
}

TEST(JpegTranscode, NoAllocation) {
  TempDir dir;
  const Bytes in = make(dir, corpus()[1], 64, 48);
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  ASSERT_TRUE(parse(in, mk, fi));
  adpcmtest::GuardedBuffer buf(in.size() * 2), work(JPEGTC_WORK_SIZE);
  std::memcpy(buf.data(), in.data(), in.size());
  jpegtc_init_tables();
  adpcmtest::AllocationWatch watch;
  const int32_t rc =
      jpegtc_transcode(buf.data(), work.data(), JPEGTC_WORK_SIZE, uint32_t(buf.size()), &fi, &mk);
  EXPECT_EQ(watch.count(), 0);
  EXPECT_GT(rc, 0);
}

}  // namespace
