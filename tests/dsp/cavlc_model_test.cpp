// CAVLC recording against the DSP model's CAVLC source: libx264's pictures read back by the
// model's own parser into header data and macroblock records, coded again by the firmware's
// re-encoding library, must give x264's access units byte for byte (same start codes and
// delimiters), decode strictly to the same frames and count the bits per category as the model
// expects; and records made by hand, coded by the firmware, must parse back to the same syntax.
#include "cavlc_gen.h"
#include "sim/dsp_cavlc.h"
#include "sim/video.h"

namespace {

using namespace cavlc_gen;
using sim::dsp::CavlcMb;
using sim::dsp::CavlcPicture;
using sim::dsp::CavlcSource;

// Picture content: the scene; a white first picture, then the scene (an Intra_16x16 DC level far
// beyond 1024); the scene under bright speckles (long zero runs in the slice data).
enum { SCENE, FLAT_FIRST, NOISE };

struct Stream {
  std::vector<Bytes> aus;
  std::vector<CavlcPicture> pics;
  std::vector<Input> inputs;
};

// x264 as the model sets it up for CAVLC recording, over the scene; every access unit converted.
Stream x264_stream(int w, int h, int M, int frames, uint32_t bitrate, int qp_max, int content = SCENE) {
  sim::video::EncoderConfig cfg;
  cfg.width = w;
  cfg.height = h;
  cfg.cavlc = true;
  cfg.M = M;
  cfg.N = 8;
  cfg.bitrate = bitrate;
  cfg.qp_max = qp_max;
  cfg.qp_min = qp_max ? 1 : 0;
  cfg.num_ref_frames = M > 1 ? 3 : 2;
  sim::video::H264Encoder enc;
  EXPECT_TRUE(enc.open(cfg));
  sim::video::Scene scene;
  sim::video::View view;
  view.out_w = w;
  view.out_h = h;
  std::vector<sim::video::Coded> coded;
  sim::video::Yuv pic;
  for (int n = 0; n < frames; n++) {
    scene.render(static_cast<uint64_t>(n), view, {}, &pic);
    if (content == FLAT_FIRST && n == 0) std::fill(pic.data.begin(), pic.data.end(), 255);
    if (content == NOISE) {
      std::mt19937 rng(static_cast<uint32_t>(n));
      for (auto& v : pic.data) v = static_cast<uint8_t>(rng() % 4 == 0 ? 255 : v / 8);
    }
    enc.encode(pic, n, &coded);
  }
  enc.flush(&coded);
  Stream s;
  CavlcSource src;
  for (size_t i = 0; i < coded.size(); i++) {
    CavlcPicture p;
    std::string why;
    EXPECT_TRUE(src.convert(coded[i].bytes, &p, &why)) << "picture " << i << ": " << why;
    Input in{};
    in.pic.slice_type = p.slice_type;
    in.hdr = p.header;
    in.pj = p.records;
    s.inputs.push_back(std::move(in));
    s.aus.push_back(coded[i].bytes);
    s.pics.push_back(std::move(p));
  }
  return s;
}

std::string framemd5(const std::string& path) {
  return run("ffmpeg -nostdin -v error -err_detect explode -i " + path + " -f framemd5 - 2>&1");
}

// Emulation-prevention bytes in the slice data (after the header data) of an access unit.
size_t epb_in_slice_data(const Bytes& au, size_t header_len) {
  size_t n = 0;
  for (size_t i = header_len; i + 2 < au.size(); i++)
    if (au[i - 2] == 0 && au[i - 1] == 0 && au[i] == 3) n++;
  return n;
}

bool has_escape(const CavlcMb& m) {
  auto big = [](int32_t v) { return v >= 1024 || v <= -1024; };
  for (int32_t v : m.luma_dc)
    if (big(v)) return true;
  for (const auto& b : m.luma)
    for (int32_t v : b)
      if (big(v)) return true;
  for (const auto& c : m.chroma_dc)
    for (int32_t v : c)
      if (big(v)) return true;
  return false;
}

struct Case {
  const char* name;
  int w, h, M, frames;
  uint32_t bitrate;
  int qp_max;
  int content = SCENE;
};

TEST(CavlcModel, X264PicturesComeBackByteForByte) {
  const Case cases[] = {
      {"ip", 176, 144, 1, 10, 300000, 0},
      {"ibbp", 320, 192, 3, 12, 600000, 0},
      {"pyramid", 208, 128, 4, 13, 400000, 0},
      // Quantisers near 0: escape coefficients, and emulation prevention in the slice data.
      {"white", 96, 64, 3, 7, 30000000, 2, FLAT_FIRST},
      {"speckles", 96, 64, 3, 7, 30000000, 2, NOISE},
  };
  size_t end_skips = 0, escapes = 0, epbs = 0, b_pics = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = x264_stream(c.w, c.h, c.M, c.frames, c.bitrate, c.qp_max, c.content);
    ASSERT_EQ(s.inputs.size(), static_cast<size_t>(c.frames));
    Movie mv = code_movie(s.inputs, kPlain, 0, 0, 0);
    ASSERT_EQ(mv.aus.size(), s.aus.size());
    for (size_t i = 0; i < s.aus.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(mv.aus[i], s.aus[i]);
      const CavlcPicture& p = s.pics[i];
      const cavlc_result_t& r = mv.states[i].slot_stats[0];
      EXPECT_EQ((std::array<uint32_t, 4>{r.bits_a, r.bits_b, r.bits_c, r.bits_d}), p.category_bits);
      EXPECT_EQ(mv.states[i].consumed * 8, p.total_bits);
      if (p.slice_type != 2 && p.mbs.back().kind == CavlcMb::SKIP) end_skips++;
      if (p.slice_type == 1) b_pics++;
      for (const CavlcMb& m : p.mbs) escapes += has_escape(m);
      epbs += epb_in_slice_data(s.aus[i], p.header.size());
    }
    const std::string want = temp_path("x264.264"), got = temp_path("fw.264");
    write_file(want, join(s.aus));
    write_file(got, join(mv.aus));
    const std::string md5 = framemd5(got);
    EXPECT_NE(md5.find(", "), std::string::npos) << md5;
    EXPECT_EQ(md5, framemd5(want));
  }
  // The cases the streams must hold.
  EXPECT_GT(end_skips, 0u);
  EXPECT_GT(escapes, 0u);
  EXPECT_GT(epbs, 0u);
  EXPECT_GT(b_pics, 0u);
}

// Header ring, pjpeg ring and output that wrap inside pictures give the same bytes.
TEST(CavlcModel, WrappingRingsGiveX264sBytes) {
  Stream s = x264_stream(176, 144, 3, 6, 500000, 0);
  constexpr Rings small{0xc4300000u, 0x400, 0xc4400000u, 0x8000, 0xc4500000u, 0x8000};
  for (uint32_t shift : {0u, 100u, 1000u}) {
    SCOPED_TRACE(shift);
    Movie mv = code_movie(s.inputs, small, small.hdr_size - 40 - shift / 4, small.pj_size - 96 - shift,
                          small.out_size - 64 - shift);
    ASSERT_EQ(mv.aus.size(), s.aus.size());
    for (size_t i = 0; i < s.aus.size(); i++) EXPECT_EQ(mv.aus[i], s.aus[i]) << i;
  }
}

// The encoder-input record of the generator, in the form the model writes for the same syntax:
// categories are the model's own; a P macroblock marked skipped with coefficients is the
// P_L0_16x16 it is coded as; a B_8x8 block with neither list is direct.
uint32_t normal_header(uint32_t hdr, uint32_t slice_type) {
  hdr &= ~MB_HDR_CATEGORY.put(15);
  if (slice_type == 0 && MB_HDR_SKIP.get(hdr) && MB_HDR_CBP.get(hdr)) hdr &= ~MB_HDR_SKIP.put(1);
  return hdr;
}

uint32_t normal_b8x8(uint32_t* hdr, uint32_t sub) {
  if (MB_HDR_REF0.get(*hdr) > MB_REF_MAX && MB_HDR_REF1.get(*hdr) > MB_REF_MAX) *hdr |= MB_HDR_DIRECT0.put(1);
  for (int b = 0; b < 3; b++)
    if ((sub >> MB_SUB_REF0_SHIFT[b] & 7) > MB_REF_MAX && (sub >> MB_SUB_REF1_SHIFT[b] & 7) > MB_REF_MAX)
      sub |= 1u << MB_SUB_DIRECT_SHIFT[b];
  return sub;
}

TEST(CavlcModel, HandMadeRecordsParseBackToTheirSyntax) {
  std::vector<Pic> pics = kIPPB;
  pics.push_back({1, 4, 10, 0, 2, 3});
  size_t kinds[8] = {};
  for (uint32_t seed = 20; seed < 26; seed++) {
    SCOPED_TRACE(seed);
    auto inputs = make_inputs(pics, seed);
    Movie mv = code_movie(inputs, kPlain, 0, 0, 0);
    CavlcSource src;
    for (size_t i = 0; i < inputs.size(); i++) {
      SCOPED_TRACE(i);
      CavlcPicture p;
      std::string why;
      ASSERT_TRUE(src.convert(mv.aus[i], &p, &why)) << why;
      ASSERT_EQ(p.mbs.size(), size_t{kW * kH});
      ASSERT_EQ(p.records.size(), inputs[i].pj.size());
      const uint32_t st = inputs[i].pic.slice_type;
      for (size_t k = 0; k < p.mbs.size(); k++) {
        SCOPED_TRACE(k);
        kinds[p.mbs[k].kind]++;
        const size_t at = p.record_at[k], end = k + 1 < p.mbs.size() ? p.record_at[k + 1] : p.records.size();
        Bytes want(inputs[i].pj.begin() + static_cast<long>(at), inputs[i].pj.begin() + static_cast<long>(end));
        Bytes got(p.records.begin() + static_cast<long>(at), p.records.begin() + static_cast<long>(end));
        uint32_t hw = normal_header(get_be32(want.data()), st);
        if (st == 1 && !MB_HDR_INTRA.get(hw) && !MB_HDR_ONE_PART.get(hw)) put_be32(want.data() + 4, normal_b8x8(&hw, get_be32(want.data() + 4)));
        put_be32(want.data(), hw);
        put_be32(got.data(), normal_header(get_be32(got.data()), st));
        EXPECT_EQ(got, want);
        // The model's categories follow the kinds.
        EXPECT_EQ(MB_HDR_CATEGORY.get(get_be32(p.records.data() + at)), CavlcSource::category_of(p.mbs[k].kind));
      }
    }
  }
  // Every kind, P_8x8 and B_8x8 included.
  for (size_t k = 0; k < 8; k++) EXPECT_GT(kinds[k], 0u) << k;
}

}  // namespace
