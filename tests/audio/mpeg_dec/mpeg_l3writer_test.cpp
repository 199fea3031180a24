// Layer III frames that no packaged encoder writes, from a test-side writer, decoded by ffmpeg
// from the same bytes: intensity stereo (MPEG-1 positions 0 to 7, LSF with both scales), with
// middle/side, mixed blocks, short blocks with subblock gain, scfsi, preflag, count1 tables A
// and B. The writer codes spectral values with Huffman table 1 and the two count1 tables only.
// (ffmpeg takes no LSF intensity position for illegal, so the writer keeps clear of the largest
// value there; the units check what the decoder does with it.)
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "internal.h"
#include "audio/mpeg_dec.h"
#include "mpeg_support.h"
#include "mpeg_writer.h"

using namespace mpegtest;

namespace {

// Code words by symbol from the project's copy of a table: symbol -> bit string.
std::map<int, std::string> codes(const std::string& file, bool quad) {
  std::ifstream f(std::string(MPEG_DATA_DIR) + "/" + file);
  std::string line;
  std::getline(f, line);
  std::map<int, std::string> r;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    int a, b, c = 0, d = 0, len;
    std::string hex, bin;
    if (quad) {
      s >> a >> b >> c >> d >> len >> hex >> bin;
      r[a << 3 | b << 2 | c << 1 | d] = bin;
    } else {
      s >> a >> b >> len >> hex >> bin;
      r[a << 4 | b] = bin;
    }
  }
  return r;
}

void put_code(BitWriter& w, const std::string& bin) {
  for (char ch : bin) w.put(ch == '1', 1);
}

// One granule of one channel as the writer sees it.
struct GranuleSpec {
  int block_type = 0;       // 0 long; 1, 2, 3 with window switching
  int mixed = 0;
  int sbg[3] = {0, 0, 0};
  int global_gain = 180;
  int scalefac_scale = 0;
  int preflag = 0;
  int count1table = 0;
  int slen[4] = {2, 2, 2, 2};   // MPEG-1: slen1, slen2; LSF: the four partitions
  int sfc = 0;                   // the scalefac_compress the slen values give
  int scf[40] = {};              // in the order they are written
  int nscf = 0;
  int big_pairs = 60;            // big-value pairs (values 0 and +-1, table 1)
  int quads = 10;                // count1 quadruples
  int zero_from = 576;           // values from here on are 0 (the right channel of intensity)
  std::vector<int> values;       // filled by the writer
};

struct FrameSpec {
  bool lsf = false;
  int sr_bits = 1;               // 48 kHz or 24 kHz
  int bitrate_index = 14;
  int mode = 0;
  int mode_ext = 0;
  int channels = 2;
  int scfsi[2] = {0, 0};
  int hostile_table = 0;           // written as region 1's table of granule 1, channel 0
  int hostile_length = 0;          // written as part2_3_length of granule 1, channel 0
  GranuleSpec gr[2][2];
};

int mpeg1_sfc(int slen1, int slen2) {
  static const int t[16][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {3, 0}, {1, 1}, {1, 2}, {1, 3},
                               {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}, {4, 2}, {4, 3}};
  for (int i = 0; i < 16; ++i)
    if (t[i][0] == slen1 && t[i][1] == slen2) return i;
  return 0;
}

// Bits of the scale factors of one granule and channel (written in the order of s.scf).
void write_scalefactors(BitWriter& w, const FrameSpec& f, const GranuleSpec& s, int gr, int ch) {
  const bool shortb = s.block_type == 2;
  if (!f.lsf) {
    int n = 0;
    auto put = [&](int bits) { w.put(uint32_t(s.scf[n++]) & ((1u << bits) - 1), bits); };
    if (shortb) {
      if (s.mixed) for (int i = 0; i < 8; ++i) put(s.slen[0]);
      for (int sfb = s.mixed ? 3 : 0; sfb < 12; ++sfb)
        for (int k = 0; k < 3; ++k) put(sfb < 6 ? s.slen[0] : s.slen[1]);
      return;
    }
    static const int grp[5] = {0, 6, 11, 16, 21};
    for (int gi = 0; gi < 4; ++gi) {
      if (gr == 1 && f.scfsi[ch] >> (3 - gi) & 1) {
        n += grp[gi + 1] - grp[gi];
        continue;
      }
      for (int sfb = grp[gi]; sfb < grp[gi + 1]; ++sfb) put(gi < 2 ? s.slen[0] : s.slen[1]);
    }
    return;
  }
  const bool right_is = (f.mode_ext & 1) && ch == 1;
  const int row = right_is ? 3 : 0;
  const int kind = shortb ? (s.mixed ? 2 : 1) : 0;
  const auto& nr = mpegdec::kLsfNrOfSfb[size_t(row)][size_t(kind)];
  int n = 0;
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < nr[size_t(p)]; ++k, ++n)
      if (s.slen[p]) w.put(uint32_t(s.scf[n]) & ((1u << s.slen[p]) - 1), s.slen[p]);
}

int lsf_sfc(const GranuleSpec& s, bool right_is, int scale) {
  if (right_is) return ((s.slen[0] * 36 + s.slen[1] * 6 + s.slen[2]) << 1) | scale;
  return ((s.slen[0] * 5 + s.slen[1]) << 4) + (s.slen[2] << 2) + s.slen[3];
}

Bytes write_frames(FrameSpec f, int frames, unsigned seed, int is_scale = 0) {
  static const auto t1 = codes("layer3_huffman_table01.tsv", false);
  static const auto qa = codes("layer3_count1_tableA.tsv", true);
  static const auto qb = codes("layer3_count1_tableB.tsv", true);
  std::mt19937 rng(seed);
  static const int kb1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kb2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const int rate = (f.lsf ? 24000 : 48000);
  const int bytes = (f.lsf ? 72 : 144) * (f.lsf ? kb2 : kb1)[f.bitrate_index] * 1000 / rate;
  const int nch = f.channels;
  const int ngr = f.lsf ? 1 : 2;
  Bytes out;
  for (int fr = 0; fr < frames; ++fr) {
    // Main data first, so that part2_3_length is known.
    BitWriter main;
    int p23[2][2] = {};
    for (int gr = 0; gr < ngr; ++gr)
      for (int ch = 0; ch < nch; ++ch) {
        GranuleSpec& s = f.gr[gr][ch];
        const size_t start = main.bits();
        for (int i = 0; i < 40; ++i)
          if (!(gr == 1 && fr >= 0 && s.nscf == -1)) s.scf[i] = int(rng() % (1u << 4));
        if (f.lsf && (f.mode_ext & 1) && ch == 1) {
          // Intensity positions: keep clear of the largest value (an illegal position).
          const auto& nr = mpegdec::kLsfNrOfSfb[3][size_t(s.block_type == 2 ? (s.mixed ? 2 : 1) : 0)];
          int n = 0;
          for (int p = 0; p < 4; ++p)
            for (int k = 0; k < nr[size_t(p)]; ++k, ++n)
              if (s.slen[p]) s.scf[n] = int(rng() % ((1u << s.slen[p]) - 1));
        }
        write_scalefactors(main, f, s, gr, ch);
        s.values.assign(576, 0);
        int i = 0;
        for (int p = 0; p < s.big_pairs; ++p, i += 2) {
          int x = int(rng() % 2), y = int(rng() % 2);
          if (i >= s.zero_from) x = y = 0;
          put_code(main, t1.at(x << 4 | y));
          if (x) main.put(rng() & 1, 1);
          if (y) main.put(rng() & 1, 1);
        }
        const auto& q = s.count1table ? qb : qa;
        for (int k = 0; k < s.quads; ++k, i += 4) {
          int sym = int(rng() % 16);
          if (i >= s.zero_from) sym = 0;
          put_code(main, q.at(sym));
          for (int b = 3; b >= 0; --b)
            if (sym >> b & 1) main.put(rng() & 1, 1);
        }
        p23[gr][ch] = int(main.bits() - start);
      }
    HeaderFields h;
    h.version = f.lsf ? 2 : 3;
    h.layer = 3;
    h.bitrate_index = f.bitrate_index;
    h.sr_bits = f.sr_bits;
    h.mode = f.mode;
    h.mode_ext = f.mode_ext;
    BitWriter w;
    put_header(w, h);
    if (!f.lsf) {
      w.put(0, 9);
      w.put(0, nch == 1 ? 5 : 3);
      for (int ch = 0; ch < nch; ++ch) w.put(uint32_t(f.scfsi[ch]), 4);
    } else {
      w.put(0, 8);
      w.put(0, nch == 1 ? 1 : 2);
    }
    for (int gr = 0; gr < ngr; ++gr)
      for (int ch = 0; ch < nch; ++ch) {
        const GranuleSpec& s = f.gr[gr][ch];
        const bool hostile = gr == 1 && ch == 0;
        w.put(uint32_t(hostile && f.hostile_length ? f.hostile_length : p23[gr][ch]), 12);
        w.put(uint32_t(s.big_pairs), 9);
        w.put(uint32_t(s.global_gain), 8);
        if (f.lsf) w.put(uint32_t(lsf_sfc(s, (f.mode_ext & 1) && ch == 1, is_scale)), 9);
        else w.put(uint32_t(mpeg1_sfc(s.slen[0], s.slen[1])), 4);
        w.put(s.block_type ? 1 : 0, 1);
        if (s.block_type) {
          w.put(uint32_t(s.block_type), 2);
          w.put(uint32_t(s.mixed), 1);
          w.put(1, 5);
          w.put(1, 5);
          for (int k = 0; k < 3; ++k) w.put(uint32_t(s.sbg[k]), 3);
        } else {
          w.put(1, 5);
          w.put(hostile && f.hostile_table ? uint32_t(f.hostile_table) : 1, 5);
          w.put(1, 5);
          w.put(2, 4);
          w.put(7, 3);
        }
        if (!f.lsf) w.put(uint32_t(s.preflag), 1);
        w.put(uint32_t(s.scalefac_scale), 1);
        w.put(uint32_t(s.count1table), 1);
      }
    for (uint8_t b : main.bytes()) w.put(b, 8);
    EXPECT_LE(w.bits(), size_t(bytes) * 8);
    w.pad_to(size_t(bytes));
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  }
  return out;
}

struct Case {
  const char* name;
  FrameSpec f;
  int is_scale;
};

std::vector<Case> cases() {
  std::vector<Case> r;
  auto base = [](bool lsf) {
    FrameSpec f;
    f.lsf = lsf;
    f.bitrate_index = lsf ? 14 : 14;
    f.sr_bits = 1;
    return f;
  };
  {  // MPEG-1 intensity: the right channel ends early, its factors are positions 0 to 7.
    for (int ext : {1, 3}) {
      FrameSpec f = base(false);
      f.mode = 1;
      f.mode_ext = ext;
      for (int gr = 0; gr < 2; ++gr) {
        f.gr[gr][1].zero_from = 40;
        f.gr[gr][1].slen[0] = f.gr[gr][1].slen[1] = 3;
      }
      r.push_back({ext == 1 ? "is_mpeg1" : "is_ms_mpeg1", f, 0});
    }
  }
  for (int scale : {0, 1}) {  // LSF intensity, both scales
    FrameSpec f = base(true);
    f.mode = 1;
    f.mode_ext = 1;
    f.gr[0][1].zero_from = 36;
    f.gr[0][1].slen[0] = 3;
    f.gr[0][1].slen[1] = 2;
    f.gr[0][1].slen[2] = 2;
    f.gr[0][1].slen[3] = 0;
    r.push_back({scale ? "is_lsf_scale1" : "is_lsf_scale0", f, scale});
  }
  {  // LSF intensity with middle/side
    FrameSpec f = base(true);
    f.mode = 1;
    f.mode_ext = 3;
    f.gr[0][1].zero_from = 60;
    f.gr[0][1].slen[0] = 2;
    f.gr[0][1].slen[1] = 2;
    f.gr[0][1].slen[2] = 3;
    f.gr[0][1].slen[3] = 0;
    r.push_back({"is_ms_lsf", f, 1});
  }
  for (bool lsf : {false, true}) {  // mixed blocks; short blocks with subblock gain
    FrameSpec f = base(lsf);
    for (int gr = 0; gr < 2; ++gr)
      for (int ch = 0; ch < 2; ++ch) {
        f.gr[gr][ch].block_type = 2;
        f.gr[gr][ch].mixed = ch == 0;
        f.gr[gr][ch].sbg[0] = 1;
        f.gr[gr][ch].sbg[1] = 3;
        f.gr[gr][ch].sbg[2] = 7;
        f.gr[gr][ch].global_gain = 185;
      }
    r.push_back({lsf ? "mixed_short_lsf" : "mixed_short_mpeg1", f, 0});
  }
  {  // scfsi, preflag, scalefac_scale, count1 tables A and B, start and stop blocks
    FrameSpec f = base(false);
    f.scfsi[0] = 0xA;
    f.scfsi[1] = 0x5;
    for (int ch = 0; ch < 2; ++ch) {
      f.gr[0][ch].preflag = 1;
      f.gr[1][ch].scalefac_scale = 1;
      f.gr[0][ch].count1table = ch;
      f.gr[1][ch].count1table = 1 - ch;
      f.gr[1][ch].quads = 40;
    }
    f.gr[0][1].block_type = 1;
    f.gr[1][1].block_type = 3;
    r.push_back({"scfsi_preflag_count1", f, 0});
  }
  return r;
}

}  // namespace

TEST(MpegLayer3Writer, FramesAgainstFfmpeg) {
  TempDir dir;
  std::vector<std::string> files;
  const auto cs = cases();
  for (const Case& c : cs) {
    files.push_back(dir / (std::string(c.name) + ".mp3"));
    write_file(files.back(), write_frames(c.f, 8, 17, c.is_scale));
  }
  const auto refs = reference_many(files, "mp3float", std::vector<int>(files.size(), 2));
  for (size_t i = 0; i < files.size(); ++i) {
    const Decoded d = decode_whole(read_file(files[i]));
    EXPECT_EQ(d.pcm.size(), size_t(8 * (cs[i].f.lsf ? 576 : 1152) * 2)) << cs[i].name;
    EXPECT_EQ(d.pcm.size(), refs[i].size()) << cs[i].name;
    EXPECT_LT(rms_steps(d.pcm, refs[i]), 1.0) << cs[i].name;
    // Both channels carry sound.
    int peak[2] = {0, 0};
    for (size_t k = 0; k < d.pcm.size(); ++k) peak[k & 1] = std::max(peak[k & 1], std::abs(int(d.pcm[k])));
    EXPECT_GT(peak[0], 500) << cs[i].name;
    EXPECT_GT(peak[1], 500) << cs[i].name;
  }
}

// Hostile granules: an undefined table selector (4, 14) for values, a part2_3_length shorter than
// the scale factors, or Huffman data running past it: the frame keeps its earlier granule only.
TEST(MpegLayer3Writer, HostileGranuleKeepsTheEarlierOne) {
  struct Hostile {
    int table, length;
  };
  for (const Hostile& h : {Hostile{4, 0}, Hostile{14, 0}, Hostile{0, 10}, Hostile{0, 120}}) {
    FrameSpec f;
    f.bitrate_index = 14;
    f.hostile_table = h.table;
    f.hostile_length = h.length;
    const Bytes s = write_frames(f, 6, 23);
    const Decoded d = decode_whole(s);
    EXPECT_EQ(d.frames, 6) << h.table << " " << h.length;
    EXPECT_EQ(d.pcm.size(), size_t(6 * 576 * 2)) << h.table << " " << h.length;
  }
}
