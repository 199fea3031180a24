// The CAVLC re-encoding library on macroblock records made here: every macroblock kind of the
// exchange form in I, P and B pictures, coded into access units that ffmpeg must decode without a
// complaint, to the macroblock types and quantisers the records asked for.
#include "cavlc_gen.h"

namespace {

using namespace cavlc_gen;

TEST(CavlcLib, CodedPicturesDecodeToTheRecordsMacroblocks) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Movie mv = code_movie(make_inputs(kIPPB, seed), kPlain, 0, 0, 0);
    check_with_ffmpeg(mv, "ippb.264");
    EXPECT_EQ(run("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 " +
                  temp_path("ippb.264")),
              "I\nP\nB\nP\n");
  }
}

// Rings that wrap inside a picture's header data, records and output give the same bytes.
TEST(CavlcLib, WrappingRingsGiveTheSameBytes) {
  auto inputs = make_inputs(kIPPB, 7);
  Movie plain = code_movie(inputs, kPlain, 0, 0, 0);
  constexpr Rings small{0xc4300000u, 0x800, 0xc4400000u, 0x4000, 0xc4500000u, 0x4000};
  for (uint32_t shift : {0u, 64u, 512u}) {
    SCOPED_TRACE(shift);
    Movie wrapped = code_movie(inputs, small, small.hdr_size - 40 - shift / 8,
                               small.pj_size - 96 - shift, small.out_size - 64 - shift);
    ASSERT_EQ(wrapped.aus.size(), plain.aus.size());
    for (size_t i = 0; i < plain.aus.size(); i++) EXPECT_EQ(wrapped.aus[i], plain.aus[i]) << i;
  }
}

// The bit counts per category add up to the slice data; the output never holds a start-code
// pattern, and the writer's inserted 0x03 bytes are among the cases.
TEST(CavlcLib, CategoryCountsAndEmulationPrevention) {
  size_t inserted = 0;
  for (uint32_t seed = 10; seed < 16; seed++) {
    auto inputs = make_inputs(kIPPB, seed);
    Movie mv = code_movie(inputs, kPlain, 0, 0, 0);
    for (size_t i = 0; i < mv.aus.size(); i++) {
      const cavlc_config_t& st = mv.states[i];
      const cavlc_result_t& r = st.slot_stats[0];
      uint64_t sum = uint64_t{r.bits_a} + r.bits_b + r.bits_c + r.bits_d;
      uint64_t slice = uint64_t{st.consumed} * 8 - uint64_t{st.src_bytes} * 8;
      EXPECT_LE(sum, slice + 8) << seed << " " << i;
      EXPECT_GE(sum + 16, slice) << seed << " " << i;
      if (mv.pics[i].slice_type == 2) {
        EXPECT_GT(r.bits_a, 0u);
        EXPECT_GT(r.bits_d, 0u);
      }
      // From the header's last bytes on, all written here.
      const Bytes& au = mv.aus[i];
      for (size_t k = st.src_bytes >= 2 ? st.src_bytes - 2 : 0; k + 2 < au.size(); k++) {
        if (au[k] || au[k + 1] || au[k + 2] > 3) continue;
        EXPECT_EQ(au[k + 2], 3) << seed << " " << i << " at " << k;
        inserted++;
        if (k + 3 < au.size()) {
          EXPECT_LE(au[k + 3], 3) << seed << " " << i << " at " << k;
        }
      }
    }
  }
  EXPECT_GT(inserted, 0u) << "no emulation prevention was exercised";
}

// A P picture of skipped macroblocks only: the run goes out before the trailing bits.
TEST(CavlcLib, SkipRunAtThePicturesEnd) {
  std::vector<Pic> pics = {{2, 0, 0, 3, 1, 1}, {0, 1, 8, 2, 1, 1, true}};
  Movie mv = code_movie(make_inputs(pics, 5), kPlain, 0, 0, 0);
  check_with_ffmpeg(mv, "skipped.264");
  // ue(24) then the stop bit right after the header.
  EXPECT_LE(mv.aus[1].size(), mv.states[1].src_bytes + 2);
}

// Parameter sets repeated later are copied every time and parsed only at the first picture after
// set-up: a later SPS of another size changes nothing in the macroblock loop.
TEST(CavlcLib, ParameterSetsAreParsedOnceAfterSetUp) {
  std::vector<Pic> pics = {{2, 0, 0, 3, 1, 1}, {2, 1, 8, 3, 1, 1}};
  auto inputs = make_inputs(pics, 6);
  Bytes wide = sps_pps(kW + 2), narrow = sps_pps(kW);
  auto at = std::search(inputs[1].hdr.begin(), inputs[1].hdr.end(), narrow.begin(), narrow.end());
  ASSERT_NE(at, inputs[1].hdr.end());
  inputs[1].hdr.erase(at, at + static_cast<long>(narrow.size()));
  inputs[1].hdr.insert(at, wide.begin(), wide.end());
  Movie mv = code_movie(inputs, kPlain, 0, 0, 0);  // checks the records used per picture
  EXPECT_NE(std::search(mv.aus[1].begin(), mv.aus[1].end(), wide.begin(), wide.end()), mv.aus[1].end());
}

// Header data without a slice, or with a sequence the records cannot serve: no output, the error
// value 1, the records left where they are.
TEST(CavlcLib, HeaderDataWithoutASlice) {
  cavlc_config_t* es = cavlc_enc_state_get();
  *es = {};
  es->src_start = kPlain.hdr_base;
  es->src_end = kPlain.hdr_base + kPlain.hdr_size - 1;
  es->aux_start = kPlain.pj_base;
  es->aux_end = kPlain.pj_base + kPlain.pj_size - 1;
  es->bits_start = es->bits_pos = kPlain.out_base;
  es->bits_end = kPlain.out_base + kPlain.out_size - 1;
  es->jpeg_error = 7;
  cavlc_lib_setup();
  EXPECT_EQ(es, &cavlc_config);
  EXPECT_STREQ(es->version.revision, "1399");
  EXPECT_STREQ(es->version.source, "cardv/audio/cavlc");
  EXPECT_EQ(es->aux_pos, es->aux_start);
  Bytes hdr = {0, 0, 0, 1, 0x09, 0xf0};
  Bytes ps = sps_pps();
  hdr.insert(hdr.end(), ps.begin(), ps.end());
  ring_write(kPlain.hdr_base, kPlain.hdr_size, kPlain.hdr_base, hdr);
  es->src_addr = kPlain.hdr_base;
  es->src_bytes = static_cast<uint32_t>(hdr.size());
  cavlc_lib_encode();
  EXPECT_EQ(es->cavlc_error, uint32_t{CAVLC_ERR_NO_SLICE});
  EXPECT_EQ(es->jpeg_error, 0u);  // no progressive JPEG path: never an error of its own
  EXPECT_EQ(es->consumed, 0u);
  EXPECT_EQ(es->aux_pos, kPlain.pj_base);

  // A 4:2:2 sequence (High 4:2:2 profile) has chroma the records cannot carry: refused alike,
  // where the same sequence in 4:2:0 finds its slice.
  const uint8_t pps_code[] = {0, 0, 0, 1, 0x68};
  for (uint32_t chroma : {2u, 1u}) {
    Rbsp sps;
    sps.bits(8, 122);
    sps.bits(16, 30);
    sps.ue(0);
    sps.ue(chroma);
    sps.ue(0);
    sps.ue(0);
    sps.bits(2, 0);
    for (uint32_t v : {0u, 0u, 4u, 3u}) sps.ue(v);
    sps.bit(0);
    sps.ue(kW - 1);
    sps.ue(kH - 1);
    sps.bits(4, 0xc);
    sps.trailing();
    Bytes h = nal(0x67, sps.b);
    h.insert(h.end(), std::search(ps.begin(), ps.end(), std::begin(pps_code), std::end(pps_code)), ps.end());
    Bytes sh = slice_header({2, 0, 0, 3, 1, 1}, 0);
    h.insert(h.end(), sh.begin(), sh.end());
    ring_write(kPlain.hdr_base, kPlain.hdr_size, kPlain.hdr_base, h);
    es->src_bytes = static_cast<uint32_t>(h.size());
    es->bits_pos = kPlain.out_base;
    cavlc_lib_setup();
    cavlc_lib_encode();
    if (chroma == 2) {
      EXPECT_EQ(es->cavlc_error, uint32_t{CAVLC_ERR_NO_SLICE});
      EXPECT_EQ(es->consumed, 0u);
    } else {
      EXPECT_NE(es->cavlc_error, uint32_t{CAVLC_ERR_NO_SLICE});
      EXPECT_GT(es->consumed, 0u);
    }
  }
}

// Records and slice headers with bits flipped: whatever the picture becomes, the library stays in
// its rings (run under the sanitizers), the record reader keeps to 32-bit steps and the output
// never exceeds the bits buffer.
TEST(CavlcLib, MangledRecordsStayInTheRings) {
  constexpr Rings rg{0xc4300000u, 0x800, 0xc4400000u, 0x8000, 0xc4500000u, 0x2000};
  cavlc_config_t* es = cavlc_enc_state_get();
  int errors = 0;
  for (uint32_t seed = 100; seed < 160; seed++) {
    auto inputs = make_inputs(kIPPB, seed);
    std::mt19937 rng(seed);
    *es = {};
    es->src_start = rg.hdr_base;
    es->src_end = rg.hdr_base + rg.hdr_size - 1;
    es->aux_start = rg.pj_base;
    es->aux_end = rg.pj_base + rg.pj_size - 1;
    es->bits_start = es->bits_pos = rg.out_base;
    es->bits_end = rg.out_base + rg.out_size - 1;
    cavlc_lib_setup();
    for (auto& in : inputs) {
      size_t ps = in.pic.slice_type == 2 ? sps_pps().size() + 6 : 6;  // parameter sets kept
      for (int k = 0; k < 3; k++) {
        in.pj[rng() % in.pj.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        in.hdr[ps + rng() % (in.hdr.size() - ps)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      uint32_t hdr_at = rg.hdr_base + (rng() % rg.hdr_size & ~31u);
      ring_write(rg.hdr_base, rg.hdr_size, hdr_at, in.hdr);
      ring_write(rg.pj_base, rg.pj_size, es->aux_pos, in.pj);
      es->src_addr = hdr_at;
      es->src_bytes = static_cast<uint32_t>(in.hdr.size());
      es->slot = 0;
      cavlc_lib_encode();
      errors += es->cavlc_error != 0;
      EXPECT_LE(es->consumed, rg.out_size);
      EXPECT_GE(es->aux_pos, rg.pj_base);
      EXPECT_LE(es->aux_pos, es->aux_end);
      EXPECT_EQ(es->coded_bits / 8 % 32, 0u);
      es->bits_pos = rg.out_base + (es->bits_pos - rg.out_base + ((es->consumed + 31) & ~31u)) % rg.out_size;
    }
  }
  EXPECT_GT(errors, 0) << "no mangled record was noticed";
}

// A category beyond the four counters is counted in the last one; a picture larger than the
// bits buffer is not written over itself: it goes out empty with the error value 3.
TEST(CavlcLib, CategoryAndOutputGuards) {
  std::vector<Pic> pics = {{2, 0, 0, 3, 1, 1, false, 15}};
  auto inputs = make_inputs(pics, 8);
  Movie mv = code_movie(inputs, kPlain, 0, 0, 0);
  const cavlc_result_t& r = mv.states[0].slot_stats[0];
  EXPECT_EQ(r.bits_a + r.bits_b + r.bits_c, 0u);
  EXPECT_GT(r.bits_d, 0u);
  cavlc_config_t* es = cavlc_enc_state_get();
  es->bits_start = es->bits_pos = kPlain.out_base;
  es->bits_end = kPlain.out_base + 0xff;
  cavlc_lib_setup();
  es->src_addr = kPlain.hdr_base;
  es->src_bytes = static_cast<uint32_t>(inputs[0].hdr.size());
  cavlc_lib_encode();
  EXPECT_EQ(es->cavlc_error, uint32_t{CAVLC_ERR_OUT_FULL});
  EXPECT_EQ(es->consumed, 0u);
  EXPECT_EQ(es->coded_bits / 8, (inputs[0].pj.size() + 31) & ~size_t{31});
}

// Inter records under an intra slice header: each goes out as a flat Intra_16x16 macroblock, the
// error value is 2, and the records after it are still found (the picture decodes cleanly).
TEST(CavlcLib, InterRecordsInAnIntraSlice) {
  std::vector<Pic> intra = {{2, 0, 0, 3, 1, 1}};
  std::vector<Pic> inter = {{0, 0, 0, 3, 1, 1}};
  auto inputs = make_inputs(inter, 9);
  inputs[0].hdr = make_inputs(intra, 9)[0].hdr;
  inputs[0].pic = intra[0];
  // Intra records keep their kind and quantiser step; the others become Intra_16x16 at the
  // quantiser they found.
  int prev = 26, qp = 26;
  for (auto& e : inputs[0].expect) {
    int step = e.qp - prev;
    prev = e.qp;
    bool intra_rec = e.kind == 'i' || e.kind == 'I';
    if (intra_rec) qp += step;
    e = {intra_rec ? e.kind : 'I', qp};
  }
  Movie mv = code_movie(inputs, kPlain, 0, 0, 0, CAVLC_ERR_BAD_MB);
  check_with_ffmpeg(mv, "inter_in_intra.264");
}

}  // namespace
