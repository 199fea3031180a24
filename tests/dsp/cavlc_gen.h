// The test side of CAVLC recording: macroblock records of every kind made from random syntax,
// the parameter sets and slice headers around them, the library run over rings placed at will,
// and the check of coded pictures with ffmpeg.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/cavlc.h"
#include "dsp/mb_exchange.h"
#include "host.h"

namespace cavlc_gen {

using Bytes = std::vector<uint8_t>;

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

inline std::string temp_path(const char* name) {
  static const hosttest::TempDir dir;  // removed at exit
  return dir / name;
}

inline void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// RBSP writer of the test's own parameter sets and slice headers.
struct Rbsp {
  Bytes b;
  int n = 0;  // bits in the last byte
  void bit(uint32_t v) {
    if (n == 0) b.push_back(0);
    if (v) b.back() |= static_cast<uint8_t>(0x80 >> n);
    n = (n + 1) & 7;
  }
  void bits(uint32_t cnt, uint32_t v) {
    for (uint32_t i = cnt; i-- > 0;) bit(v >> i & 1);
  }
  void ue(uint32_t v) {
    uint32_t x = v + 1, len = 0;
    while (x >> len) len++;
    bits(len - 1, 0);
    bits(len, x);
  }
  void se(int32_t v) { ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
  void trailing() {
    bit(1);
    while (n) bit(0);
  }
};

// Start code, NAL header and the escaped payload.
inline Bytes nal(uint8_t header, const Bytes& rbsp) {
  Bytes out = {0, 0, 0, 1, header};
  int zeros = 0;
  for (uint8_t c : rbsp) {
    if (zeros >= 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The movie the tests code: its pictures in decoding order.
struct Pic {
  uint32_t slice_type;  // 0 P, 1 B, 2 I
  uint32_t frame_num, poc_lsb, ref_idc;
  uint32_t n0, n1;  // active reference counts
  bool all_skipped = false;
  int category = -1;  // every macroblock's category when not -1
};

constexpr uint32_t kW = 6, kH = 4;  // macroblocks

inline Bytes sps_pps(uint32_t width = kW) {
  Rbsp s;
  s.bits(8, 77);  // Main
  s.bits(8, 0);
  s.bits(8, 30);
  s.ue(0);
  s.ue(0);  // log2_max_frame_num - 4
  s.ue(0);  // pic_order_cnt_type
  s.ue(4);  // log2_max_pic_order_cnt_lsb - 4
  s.ue(3);  // max_num_ref_frames
  s.bit(0);
  s.ue(width - 1);
  s.ue(kH - 1);
  s.bit(1);  // frame_mbs_only_flag
  s.bit(1);  // direct_8x8_inference_flag
  s.bit(0);
  s.bit(0);
  s.trailing();
  Rbsp p;
  p.ue(0);
  p.ue(0);
  p.bit(0);  // CAVLC
  p.bit(0);
  p.ue(0);   // one slice group
  p.ue(0);   // num_ref_idx_l0_default - 1
  p.ue(0);
  p.bit(0);
  p.bits(2, 0);
  p.se(0);   // pic_init_qp - 26
  p.se(0);
  p.se(0);
  p.bit(1);  // deblocking_filter_control_present_flag
  p.bit(0);
  p.bit(0);
  p.trailing();
  Bytes out = nal(0x67, s.b);
  Bytes pp = nal(0x68, p.b);
  out.insert(out.end(), pp.begin(), pp.end());
  return out;
}

// The slice NAL unit up to its header's last bit, plus some bits of other slice data after it
// in the last byte (the library must keep only the header's bits).
inline Bytes slice_header(const Pic& p, int extra_bits_seed) {
  Rbsp r;
  r.ue(0);
  r.ue(p.slice_type + 5);
  r.ue(0);
  r.bits(4, p.frame_num);
  if (p.slice_type == 2) r.ue(0);  // idr_pic_id
  r.bits(8, p.poc_lsb);
  if (p.slice_type == 1) r.bit(1);  // direct_spatial_mv_pred_flag
  if (p.slice_type != 2) {
    bool over = p.n0 != 1 || (p.slice_type == 1 && p.n1 != 1);
    r.bit(over);
    if (over) {
      r.ue(p.n0 - 1);
      if (p.slice_type == 1) r.ue(p.n1 - 1);
    }
    r.bit(0);  // ref_pic_list_modification_flag_l0
    if (p.slice_type == 1) r.bit(0);
  }
  if (p.ref_idc) {
    if (p.slice_type == 2) {
      r.bits(2, 0);
    } else {
      r.bit(0);
    }
  }
  r.se(0);  // slice_qp_delta
  r.ue(0);  // deblocking on
  r.se(0);
  r.se(0);
  int used = r.n;
  // Junk after the header in its last byte.
  while (r.n) r.bit(static_cast<uint32_t>(extra_bits_seed >> r.n & 1));
  (void)used;
  uint8_t h = static_cast<uint8_t>(p.ref_idc << 5 | (p.slice_type == 2 ? 5 : 1));
  return nal(h, r.b);
}

// One macroblock as the generator meant it, for the checks against ffmpeg's reading.
struct MbExpect {
  char kind;  // 'S' skip, 'P' inter 16x16, '8' inter 8x8, 'D' B direct, 'i' I4x4, 'I' I16x16
  int qp;
};

// Generator of macroblock records: random kinds of the slice type, coefficients (escapes among
// them), motion and intra modes valid at the picture's edges.
struct Gen {
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

  std::vector<uint32_t> words;  // the record's header words
  Bytes coef_bytes;
  mb_bits_t coef{};

  void block(int n, bool luma, bool big) {
    int16_t c[16] = {};
    uint32_t density = pick(4);
    for (int k = 0; k < n; k++) {
      if (pick(8) > density) continue;
      int v = static_cast<int>(pick(3)) + 1;
      if (pick(6) == 0) v = static_cast<int>(pick(60)) + 1;
      if (big && pick(10) == 0) v = pick(2) ? 1500 + static_cast<int>(pick(500)) : 9000;
      c[k] = static_cast<int16_t>(pick(2) ? v : -v);
    }
    mb_coef_write_block(&coef, std::span<const int16_t>(c, static_cast<size_t>(n)),
                        luma ? MB_AC_TABLE_K5 : MB_AC_TABLE_K6);
  }

  uint32_t mv() {
    int x = static_cast<int>(pick(9)) - 4, y = static_cast<int>(pick(9)) - 4;
    if (pick(20) == 0) x = pick(2) ? 3000 : -3000;
    return MB_MV_X.put(static_cast<uint32_t>(x)) | MB_MV_Y.put(static_cast<uint32_t>(y));
  }

  // Appends one record to the ring image; returns what it should decode as.
  MbExpect mb(Bytes& ring, const Pic& p, uint32_t x, uint32_t y, int& qp, bool big) {
    words.clear();
    coef_bytes.assign(4096, 0);
    coef = {coef_bytes.data(), static_cast<uint32_t>(coef_bytes.size()), 0, false};
    bool is_i = p.slice_type == 2, is_b = p.slice_type == 1;
    uint32_t kind = is_i ? 3 + pick(2) : pick(5);  // 0 skip, 1 16x16, 2 8x8, 3 I4x4, 4 I16x16
    if (p.all_skipped) kind = 0;
    uint32_t cbp_luma = pick(16), cbp_chroma = pick(3);
    if (pick(4) == 0) cbp_luma = cbp_chroma = 0;
    int qpd = static_cast<int>(pick(5)) - 2;
    if (qp + qpd < 10 || qp + qpd > 45) qpd = 0;
    uint32_t cat = p.category >= 0 ? static_cast<uint32_t>(p.category) : pick(4);
    uint32_t hdr = MB_HDR_CATEGORY.put(cat);
    MbExpect e{};
    bool writes_qp = false;
    uint32_t cbp = cbp_chroma << 4 | cbp_luma;
    bool i16 = false, i16_ac = false;
    if (kind == 0) {
      hdr |= MB_HDR_SKIP.put(1) | MB_HDR_ONE_PART.put(1);
      if (!p.all_skipped && pick(3) == 0) {
        // Skipped with coefficients: P codes it as one 16x16 partition, B as direct.
        hdr |= MB_HDR_CBP.put(cbp == 0 ? 1 : cbp);
        cbp = cbp == 0 ? 1 : cbp;
        if (!is_b) words.push_back(mv());
        e.kind = is_b ? 'D' : 'P';
        writes_qp = true;
      } else {
        cbp = 0;
        e.kind = 'S';
      }
    } else if (kind == 1) {
      hdr |= MB_HDR_ONE_PART.put(1) | MB_HDR_CBP.put(cbp);
      uint32_t r0 = pick(p.n0), r1 = pick(p.n1);
      if (is_b) {
        uint32_t lists = 1 + pick(3);
        if (!(lists & 1)) r0 = 7;
        if (!(lists & 2)) r1 = 7;
      }
      hdr |= MB_HDR_REF0.put(r0) | MB_HDR_REF1.put(is_b ? r1 : 0);
      if (r0 <= 5) words.push_back(mv());
      if (is_b && r1 <= 5) words.push_back(mv());
      e.kind = 'P';
      writes_qp = cbp != 0;
    } else if (kind == 2) {
      hdr |= MB_HDR_CBP.put(cbp);
      if (is_b) {
        uint32_t r0[4], r1[4];
        bool dir[4];
        for (int b = 0; b < 4; b++) {
          uint32_t use = pick(4);  // 0 direct
          dir[b] = use == 0 && pick(2);
          r0[b] = use & 1 ? pick(p.n0) : 7;
          r1[b] = use & 2 ? pick(p.n1) : 7;
        }
        hdr |= MB_HDR_REF0.put(r0[0]) | MB_HDR_REF1.put(r1[0]) | MB_HDR_DIRECT0.put(dir[0]);
        uint32_t sub = 0;
        for (int b = 1; b < 4; b++)
          sub |= r0[b] << MB_SUB_REF0_SHIFT[b - 1] | r1[b] << MB_SUB_REF1_SHIFT[b - 1] |
                 uint32_t{dir[b]} << MB_SUB_DIRECT_SHIFT[b - 1];
        words.push_back(sub);
        for (int b = 0; b < 4; b++)
          if (!dir[b] && r0[b] <= 5) words.push_back(mv());
        for (int b = 0; b < 4; b++)
          if (!dir[b] && r1[b] <= 5) words.push_back(mv());
      } else {
        uint32_t r[4];
        for (auto& v : r) v = pick(3) ? 0 : pick(p.n0);
        hdr |= MB_HDR_REF0.put(r[0]);
        words.push_back(r[1] << MB_SUB_REF0_SHIFT[0] | r[2] << MB_SUB_REF0_SHIFT[1] | r[3] << MB_SUB_REF0_SHIFT[2]);
        for (int b = 0; b < 4; b++) words.push_back(mv());
      }
      e.kind = '8';
      writes_qp = cbp != 0;
    } else if (kind == 3) {
      hdr |= MB_HDR_INTRA.put(1) | MB_HDR_CBP.put(cbp) | MB_HDR_REF0.put(6);
      bool inner = x > 0 && y > 0;
      uint32_t m[2] = {};
      for (int b = 0; b < 16; b++) {
        uint32_t f = inner && pick(2) ? pick(8) : 8;
        m[b >> 3] |= f << (28 - 4 * (b & 7));
      }
      words.push_back(m[0]);
      words.push_back(m[1]);
      e.kind = 'i';
      writes_qp = cbp != 0;
    } else {
      i16 = true;
      i16_ac = cbp_luma != 0;
      cbp = cbp_chroma << 4 | (i16_ac ? 15 : 0);
      uint32_t pred = x > 0 && y > 0 ? pick(4) : y > 0 ? (pick(2) ? 0 : 2) : x > 0 ? 1 + pick(2) : 2;
      hdr |= MB_HDR_INTRA.put(1) | MB_HDR_ONE_PART.put(1) | MB_HDR_CBP_CHROMA.put(cbp_chroma) |
             MB_HDR_I16_PRED.put(pred) | MB_HDR_I16_AC.put(i16_ac ? 1 : 0) | MB_HDR_REF0.put(6);
      e.kind = 'I';
      writes_qp = true;
    }
    if (kind >= 3) {
      uint32_t cp = x > 0 && y > 0 ? pick(4) : y > 0 ? (pick(2) ? 0 : 2) : x > 0 ? pick(2) : 0;
      hdr |= MB_HDR_CHROMA_PRED.put(cp);
    }
    if (writes_qp) {
      hdr |= MB_HDR_QPD.put(static_cast<uint32_t>(qpd));
      qp += qpd;
    }
    e.qp = qp;
    // Coefficients in the exchange order.
    if (i16) block(16, true, big);
    for (int b8 = 0; b8 < 4; b8++)
      if (cbp >> b8 & 1)
        for (int b4 = 0; b4 < 4; b4++) block(i16 ? 15 : 16, true, big);
    uint32_t cc = cbp >> 4;
    if (cc) {
      block(4, false, big);
      block(4, false, big);
    }
    if (cc == 2)
      for (int b = 0; b < 8; b++) block(15, false, big);
    // Record: header, words, coefficient stream, padded with ones to a word.
    auto put_word = [&](uint32_t w) {
      for (int s = 24; s >= 0; s -= 8) ring.push_back(static_cast<uint8_t>(w >> s));
    };
    // The record's shape as the exchange form gives it.
    EXPECT_EQ(words.size(), mb_enc_words_after_header(hdr, words.empty() ? 0 : words[0], is_b));
    put_word(hdr);
    for (uint32_t w : words) put_word(w);
    while (coef.pos % 32) mb_bits_put(&coef, 1, 1);
    ring.insert(ring.end(), coef_bytes.begin(), coef_bytes.begin() + coef.pos / 8);
    return e;
  }
};

// Rings and output in DRAM, placed where a test wants them.
struct Rings {
  uint32_t hdr_base, hdr_size, pj_base, pj_size, out_base, out_size;
};

constexpr Rings kPlain{0xc4000000u, 0x10000, 0xc4100000u, 0x80000, 0xc4200000u, 0x100000};

inline void ring_write(uint32_t base, uint32_t size, uint32_t at, const Bytes& data) {
  auto* p = dram_at<uint8_t>(base);
  for (size_t i = 0; i < data.size(); i++) p[(at - base + i) % size] = data[i];
}

inline Bytes ring_read(uint32_t base, uint32_t size, uint32_t at, uint32_t n) {
  auto* p = dram_at<uint8_t>(base);
  Bytes out(n);
  for (uint32_t i = 0; i < n; i++) out[i] = p[(at - base + i) % size];
  return out;
}

// One picture as the DSP hands it over: header data, macroblock records, and what the records
// mean.
struct Input {
  Pic pic;
  Bytes hdr, pj;
  std::vector<MbExpect> expect;
};

inline std::vector<Input> make_inputs(const std::vector<Pic>& pics, uint32_t seed, bool big = true) {
  std::vector<Input> out;
  Gen g(seed);
  for (const Pic& p : pics) {
    Input in{p, {0, 0, 0, 1, 0x09, 0xf0}, {}, {}};  // access unit delimiter first
    if (p.slice_type == 2) {
      Bytes ps = sps_pps();
      in.hdr.insert(in.hdr.end(), ps.begin(), ps.end());
    }
    Bytes sh = slice_header(p, static_cast<int>(g.rng()));
    in.hdr.insert(in.hdr.end(), sh.begin(), sh.end());
    int qp = 26;
    for (uint32_t m = 0; m < kW * kH; m++) in.expect.push_back(g.mb(in.pj, p, m % kW, m / kW, qp, big));
    out.push_back(std::move(in));
  }
  return out;
}

struct Movie {
  std::vector<Pic> pics;
  std::vector<Bytes> aus;
  std::vector<std::vector<MbExpect>> expect;  // per picture in decoding order
  std::vector<cavlc_config_t> states;
};

// Codes the pictures through the library; the rings start at the given offsets.
inline Movie code_movie(const std::vector<Input>& inputs, const Rings& rg, uint32_t hdr_off,
                 uint32_t pj_off, uint32_t out_off, uint32_t want_err = 0) {
  Movie mv;
  cavlc_config_t* es = cavlc_enc_state_get();
  *es = {};
  es->src_start = rg.hdr_base;
  es->src_end = rg.hdr_base + rg.hdr_size - 1;
  es->aux_start = rg.pj_base;
  es->aux_end = rg.pj_base + rg.pj_size - 1;
  es->bits_start = rg.out_base;
  es->bits_end = rg.out_base + rg.out_size - 1;
  cavlc_lib_setup();
  es->aux_pos = rg.pj_base + pj_off;
  uint32_t hdr_at = rg.hdr_base + hdr_off;
  es->bits_pos = rg.out_base + out_off;
  for (size_t i = 0; i < inputs.size(); i++) {
    const Input& in = inputs[i];
    ring_write(rg.hdr_base, rg.hdr_size, hdr_at, in.hdr);
    ring_write(rg.pj_base, rg.pj_size, es->aux_pos, in.pj);
    es->src_addr = hdr_at;
    es->src_bytes = static_cast<uint32_t>(in.hdr.size());
    es->slot = 0;
    uint32_t pj_before = es->aux_pos;
    cavlc_lib_encode();
    EXPECT_EQ(es->cavlc_error, want_err) << "picture " << i;
    EXPECT_EQ(es->coded_bits / 8, (in.pj.size() + 31) & ~size_t{31}) << "picture " << i;
    EXPECT_EQ(es->aux_pos, rg.pj_base + (pj_before - rg.pj_base + es->coded_bits / 8) % rg.pj_size);
    EXPECT_EQ(es->slice_type, in.pic.slice_type);
    mv.pics.push_back(in.pic);
    mv.aus.push_back(ring_read(rg.out_base, rg.out_size, es->bits_pos, es->consumed));
    mv.expect.push_back(in.expect);
    mv.states.push_back(*es);
    es->bits_pos = rg.out_base + (es->bits_pos - rg.out_base + ((es->consumed + 31) & ~31u)) % rg.out_size;
    hdr_at = rg.hdr_base + (hdr_at - rg.hdr_base + ((in.hdr.size() + 31) & ~size_t{31})) % rg.hdr_size;
  }
  return mv;
}

// I, P, P with two references, B with three list-0 and two list-1 references.
const std::vector<Pic> kIPPB = {
    {2, 0, 0, 3, 1, 1}, {0, 1, 8, 2, 1, 1}, {0, 2, 16, 2, 2, 1}, {1, 3, 12, 0, 3, 2}};

inline Bytes join(const std::vector<Bytes>& aus) {
  Bytes out;
  for (const auto& a : aus) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// ffmpeg's debug letters (type, partition) for what the generator meant.
inline bool type_matches(char want, char type, char part, uint32_t slice_type) {
  bool inter = type == '>' || type == '<' || type == 'X';
  switch (want) {
    case 'S': return type == (slice_type == 1 ? 'd' : 'S');
    case 'D': return type == 'D';
    case 'i': return type == 'i';
    case 'I': return type == 'I';
    case 'P': return (slice_type == 1 ? inter : type == '>') && part == ' ';
    case '8': return slice_type == 1 ? inter || type == 'D' : type == '>' && part == '+';
  }
  return false;
}

// Checks the movie with ffmpeg: strict decoding without a complaint, the picture types, and per
// macroblock the type and quantiser of ffmpeg's debug dump against the generator's intent.
inline void check_with_ffmpeg(const Movie& mv, const char* name) {
  std::string path = temp_path(name);
  write_file(path, join(mv.aus));
  std::string err = run("ffmpeg -nostdin -v error -err_detect explode -i " + path +
                        " -f framemd5 - 2>&1 >/dev/null");
  EXPECT_EQ(err, "");
  std::string frames = run("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 " + path);
  EXPECT_EQ(frames.size(), 2 * mv.pics.size()) << frames;
  std::string dbg = run("ffmpeg -nostdin -threads 1 -debug mb_type+qp -i " + path + " -f null - 2>&1");
  std::istringstream in(dbg);
  std::string line;
  std::vector<std::vector<std::string>> rows;  // per picture, in decoding order
  while (std::getline(in, line)) {
    if (line.find("New frame, type:") != std::string::npos) {
      rows.emplace_back();
      continue;
    }
    auto pos = line.find("] ");
    if (rows.empty() || pos == std::string::npos || rows.back().size() >= kH) continue;
    std::string body = line.substr(pos + 2);
    if (body.size() >= 5 * kW && std::isdigit(static_cast<unsigned char>(body[1]))) rows.back().push_back(body);
  }
  // Stream probing decodes the pictures once before the real decoding: the last ones count.
  ASSERT_GE(rows.size(), mv.pics.size()) << dbg;
  rows.erase(rows.begin(), rows.end() - static_cast<long>(mv.pics.size()));
  // ffmpeg prints the pictures as it outputs them: in display order.
  std::vector<std::pair<std::pair<int, uint32_t>, size_t>> order;
  int idr = 0;
  for (size_t i = 0; i < mv.pics.size(); i++) {
    if (mv.pics[i].slice_type == 2) idr++;
    order.push_back({{idr, mv.pics[i].poc_lsb}, i});
  }
  std::sort(order.begin(), order.end());
  for (size_t k = 0; k < rows.size(); k++) {
    size_t pi = order[k].second;
    SCOPED_TRACE(pi);
    ASSERT_EQ(rows[k].size(), kH);
    for (uint32_t y = 0; y < kH; y++)
      for (uint32_t x = 0; x < kW; x++) {
        const MbExpect& e = mv.expect[pi][y * kW + x];
        std::string cell = rows[k][y].substr(5 * x, 5);
        EXPECT_EQ(std::atoi(cell.substr(0, 2).c_str()), e.qp) << x << "," << y;
        EXPECT_TRUE(type_matches(e.kind, cell[2], cell[3], mv.pics[pi].slice_type))
            << x << "," << y << " want " << e.kind << " got '" << cell << "'";
      }
  }
}

}  // namespace cavlc_gen
