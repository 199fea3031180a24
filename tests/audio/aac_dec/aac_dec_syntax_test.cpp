// Huffman decoding, inverse quantisation, headers and element syntax on hand-made frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "../../../audio/aac_dec/aacdec_internal.h"
#include "aacdec_driver.h"

using aactest::bit_writer;

namespace {

// Sets the available count to the whole buffer after the init call. avail falls as bits are read,
// so tests measure a read by the difference.
aacdec_bits reader(const std::vector<uint8_t>& buf) {
  aacdec_bits b;
  aacdec_bits_init(&b, buf.data(), static_cast<int32_t>(buf.size() * 8));
  b.avail = static_cast<int32_t>(buf.size() * 8);
  return b;
}

// ---- Huffman ------------------------------------------------------------------------------------
TEST(AacDecHuffman, TreesHaveTheirNodeCounts) {
  aacdec_huff_init();
  // Indexed by book number, with entry 0 unused; book 12 is the scalefactor book.
  const int nodes[13] = {0, 51, 39, 39, 38, 41, 40, 31, 31, 84, 82, 136, 65};
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(aacdec_tree_nodes(n), nodes[n]) << "book " << n;
}

// Encodes each codeword of each book alone and checks three things: the bits taken, the bits that
// follow, and the values unpacked from the leaf.
TEST(AacDecHuffman, EveryCodewordDecodesToItsTupleAndLength) {
  aacdec_huff_init();
  for (int n = 1; n <= 12; ++n) {
    std::span<const aac_huff_code> codes = n == 12 ? std::span<const aac_huff_code>(aac_scalefactor_book)
                                                   : aac_spectral_books[n].codes;
    for (size_t i = 0; i < codes.size(); ++i) {
      // Without and with bytes behind the filler: the bit-by-bit path and the bit window.
      for (int tail : {0, 12})
      for (uint32_t filler : {0u, 0xFFFFFFFFu}) {
        bit_writer w;
        w.put(0x5, 3);  // an offset so codewords start inside a byte
        w.put(codes[i].code, codes[i].length);
        // Filler of all zeros and of all ones is tried after the codeword, so a decoder that looks
        // at bits beyond the code's end cannot get the right answer by luck in both.
        w.put(filler, 32);
        for (int t = 0; t < tail; ++t) w.put(0x3C, 8);
        aacdec_bits b = reader(w.out);
        aacdec_bits_get(&b, 3);
        int32_t before = b.avail;
        uint32_t leaf = aacdec_huff_decode(&b, aacdec_books[n].tree);
        ASSERT_EQ(before - b.avail, codes[i].length) << "book " << n << " index " << i;
        // The next bits are the filler.
        ASSERT_EQ(aacdec_bits_get(&b, 8), filler & 0xFF);
        int v[4];
        int dim = aacdec_huff_unpack(leaf, v, &aacdec_books[n]);
        if (n == 12) {
          // Scalefactor codewords stand for differences, with index 60 meaning no change, so the
          // values start at -60.
          EXPECT_EQ(v[0], static_cast<int>(i) - 60);
          continue;
        }
        const aac_spectral_book& sb = aac_spectral_books[n];
        ASSERT_EQ(dim, sb.dim);
        // A spectral index is a number in base mod with the last value as its lowest digit. With
        // mod 3, four values and a signed lav of 1, index 40 is 1111 in base 3 and stands for 0,
        // 0, 0, 0.
        int rest = static_cast<int>(i);
        for (int k = dim - 1; k >= 0; --k) {
          int digit = rest % sb.mod;
          rest /= sb.mod;
          EXPECT_EQ(v[k], digit - (sb.is_signed ? sb.lav : 0)) << "book " << n << " index " << i;
        }
      }
    }
  }
}

TEST(AacDecHuffman, Escapes) {
  // An escape is N ones, a zero and a word of N + 4 bits, worth 2^(N+4) plus the word. N = 0 with
  // word 0 gives 16, N = 4 with 0xFF gives 256 + 255 = 511, and N = 9 with 0x1FFF gives 8192 +
  // 8191 = 16383.
  struct { std::vector<std::pair<uint32_t, int>> bits; int32_t expect; } cases[] = {
      {{{0, 1}, {0, 4}}, 16},
      {{{0b11110, 5}, {0xFF, 8}}, 511},
      {{{0b1111111110, 10}, {0x1FFF, 13}}, 16383},
  };
  for (auto& c : cases) {
    bit_writer w;
    for (auto [v, n] : c.bits) w.put(v, n);
    w.put(0, 32);
    aacdec_bits b = reader(w.out);
    EXPECT_EQ(aacdec_huff_escape(&b, 16), c.expect);
    aacdec_bits b2 = reader(w.out);
    // The sign comes from the value passed in, not from the escape bits.
    EXPECT_EQ(aacdec_huff_escape(&b2, -16), -c.expect);
  }
  std::vector<uint8_t> ones{0xFF, 0xFF, 0xFF, 0xFF};
  aacdec_bits b = reader(ones);
  EXPECT_EQ(aacdec_huff_escape(&b, 7), 7);  // not an escape
  EXPECT_GT(aacdec_huff_escape(&b, 16), 8191);  // a prefix of ones stops
}

// ---- inverse quantisation ------------------------------------------------------------------------
TEST(AacDecDequant, WorkedValues) {
  // The mantissa and d stand for mantissa * 2^(d-31) = m^(4/3) * 2^(q/4). For m = 2 and q = 1 that
  // is about 2.9966, or 0.74915 * 4, so d is 2.
  struct { int32_t m; int q; int d; uint32_t mantissa; } cases[] = {
      {1, 0, 1, 0x40000004}, {8191, 0, 18, 0x509F302C}, {2, 1, 2, 0x5FE44330}, {100, 3, 10, 0x6193CF98}};
  for (auto c : cases) {
    int d = aacdec_band_exponent(c.m, c.q);
    EXPECT_EQ(d, c.d) << c.m;
    // Passing -d cancels the value's own exponent, so the result fills the word.
    EXPECT_EQ(static_cast<uint32_t>(aacdec_dequantise(c.m, c.q, -d)), c.mantissa) << c.m;
    EXPECT_EQ(static_cast<uint32_t>(-aacdec_dequantise(-c.m, c.q, -d)), c.mantissa) << c.m;
  }
  // A zero has no exponent, and -32 lies below that of any nonzero magnitude.
  EXPECT_EQ(aacdec_band_exponent(0, 2), -32);
  // The table holds x^(4/3) for x from 0.5 to 1 in 2^31 scale: the first entry is 0.39685, and the
  // last would be exactly 1, so it is held at the largest int32_t.
  EXPECT_EQ(aacdec_pow43_table[0], 0x32CBFD40);
  EXPECT_EQ(aacdec_pow43_table[256], 0x7FFFFFFF);
  // The entries of row 0 are half of 2^0, 2^(1/3) and 2^(2/3), in 2^31 scale.
  EXPECT_EQ(aacdec_gain_table[0][0], 0x40000000);
  EXPECT_EQ(aacdec_gain_table[0][1], 1352829952);
  EXPECT_EQ(aacdec_gain_table[0][2], 0x6597FA80);
  // Entry b is the exponent of (2^b)^(4/3), which is floor(4b/3) + 1: b = 3 gives 5, and b = 13
  // gives 17 + 1 = 18.
  const int8_t row0[14] = {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18};
  for (int b = 0; b < 14; ++b) EXPECT_EQ(aacdec_exp_table[0][b], row0[b]);
}

// Covers each quantised magnitude from 1 to 8191 with each quarter-step of gain, against the same
// formula in double precision.
TEST(AacDecDequant, EveryMagnitudeWithinTheTablePrecision) {
  double worst = 0;
  for (int q = 0; q < 4; ++q) {
    for (int32_t m = 1; m <= 8191; ++m) {
      int d = aacdec_band_exponent(m, q);
      int32_t v = aacdec_dequantise(m, q, -d);
      // The mantissa must stay at half scale or above, or precision would be lost; the 64 units of
      // slack allow for table rounding just under a power of two.
      ASSERT_GE(v, 0x40000000 - 64) << m;
      double got = std::ldexp(v, d - 31);
      double want = std::pow(m, 4.0 / 3) * std::pow(2.0, q / 4.0);
      worst = std::max(worst, std::fabs(got / want - 1));
    }
  }
  EXPECT_LT(worst, 2e-6);  // single-precision tables and 16-step interpolation
}

// ---- hand-made raw frames at 48 kHz ---------------------------------------------------------------
struct ics_opts {
  // Values go into the frame as given, without checks, so a test can write invalid ones. The
  // defaults describe a long window with no bands, which is a complete, silent channel.
  int seq = 0, shape = 0, max_sfb = 0, grouping = 0, predictor = 0;
  // Writers for the variable parts of the channel. Sections, scalefactors and spectral data write
  // nothing when unset, which is right only while max_sfb is 0.
  std::function<void(bit_writer&)> sections, scalefactors, pulse, tns, spectral;
  int gain_control = 0;
};

// Writes the fields in the order the decoder reads them; one field too many or too few shifts
// everything after it. with_info = false leaves out the window information.
void put_ics(bit_writer& w, const ics_opts& o, bool with_info = true) {
  w.put(100, 8);  // global_gain
  if (with_info) {
    w.put(0, 1);
    w.put(static_cast<uint32_t>(o.seq), 2);
    w.put(static_cast<uint32_t>(o.shape), 1);
    // Sequence 2 is eight short windows: max_sfb takes 4 bits and seven grouping bits follow.
    // Other sequences use 6 bits and a predictor flag.
    if (o.seq == 2) {
      w.put(static_cast<uint32_t>(o.max_sfb), 4);
      w.put(static_cast<uint32_t>(o.grouping), 7);
    } else {
      w.put(static_cast<uint32_t>(o.max_sfb), 6);
      w.put(static_cast<uint32_t>(o.predictor), 1);
    }
  }
  if (o.sections) o.sections(w);
  if (o.scalefactors) o.scalefactors(w);
  // A single 0 bit marks pulse data as absent. A custom pulse or TNS writer replaces that bit, so
  // it has to write its own presence flag first.
  if (o.pulse) o.pulse(w); else w.put(0, 1);
  if (o.tns) o.tns(w); else w.put(0, 1);
  w.put(static_cast<uint32_t>(o.gain_control), 1);
  if (o.spectral) o.spectral(w);
}

// An LFE element has the same layout as a single channel element, so id 3 reuses this writer.
void put_sce(bit_writer& w, const ics_opts& o, int id = 0, int tag = 0) {
  w.put(static_cast<uint32_t>(id), 3);
  w.put(static_cast<uint32_t>(tag), 4);
  put_ics(w, o);
}

void put_cpe(bit_writer& w, int tag = 0) {
  w.put(1, 3);
  w.put(static_cast<uint32_t>(tag), 4);
  // With no common window, each of the two channels carries its own window information.
  w.put(0, 1);  // common_window
  put_ics(w, {});
  put_ics(w, {});
}

// Closes the frame with the END element (id 7) and pads it to a whole byte. Call it once, after
// the last element.
std::vector<uint8_t> finish(bit_writer& w) {
  w.put(7, 3);
  w.align();
  return w.out;
}

aactest::decoded decode_raw(const std::vector<std::vector<uint8_t>>& frames) {
  return aactest::decode(AACDEC_RAW, {}, 48000, &frames);
}

// Decodes a frame of one single channel element and returns its code, or -1 if no frame came back,
// which matches none of the expected codes.
int32_t decode_one(const ics_opts& o) {
  bit_writer w;
  put_sce(w, o);
  auto d = decode_raw({finish(w)});
  return d.frames.empty() ? -1 : d.frames[0].code;
}

TEST(AacDecSyntax, CodesOfHandMadeFrames) {
  // Builds a section writer from pairs of a codebook and its length fields. The list is captured
  // by value because the writer runs after this call has returned.
  auto section = [](std::vector<std::pair<int, std::vector<int>>> secs) {
    return [secs](bit_writer& w) {
      for (auto& [cb, lens] : secs) {
        w.put(static_cast<uint32_t>(cb), 4);
        // Long windows use 5-bit lengths, where 31 means that another field is added: 31, 31, 2
        // makes 64 bands and 31, 31, 3 makes 65.
        for (int l : lens) w.put(static_cast<uint32_t>(l), 5);
      }
    };
  };
  // Each case breaks one rule in an otherwise plain frame. At 48 kHz a long window has 49 bands,
  // so max_sfb 50 and pulse start band 49 are one too far, and a TNS filter 50 bands long reaches
  // down to band -1.
  struct { const char* name; ics_opts o; int32_t code; } cases[] = {
      {"plain", {}, 0},
      {"section to band 64", {.max_sfb = 49, .sections = section({{0, {31, 31, 2}}})}, 0},
      {"section past band 64", {.max_sfb = 49, .sections = section({{0, {31, 31, 3}}})}, AACDEC_DECODE_FRAME_ERROR},
      {"codebook 12", {.max_sfb = 1, .sections = section({{12, {1}}})}, AACDEC_INVALID_CODE_BOOK},
      {"predictor", {.predictor = 1}, AACDEC_PREDICTION_NOT_SUPPORTED},
      {"gain control", {.gain_control = 1}, AACDEC_UNIMPLEMENTED_GAIN_CONTROL},
      {"max_sfb above num_swb", {.max_sfb = 50}, AACDEC_DECODE_FRAME_ERROR},
      {"short max_sfb above num_swb", {.seq = 2, .max_sfb = 15}, AACDEC_DECODE_FRAME_ERROR},
      {"TNS below band 0", {.tns = [](bit_writer& w) { w.put(1, 1); w.put(1, 2); w.put(0, 1); w.put(50, 6); w.put(0, 5); }},
       AACDEC_TNS_RANGE_ERROR},
      {"pulse start beyond the bands",
       {.max_sfb = 1, .sections = section({{0, {1}}}),
        .pulse = [](bit_writer& w) { w.put(1, 1); w.put(0, 2); w.put(49, 6); w.put(0, 5); w.put(1, 4); }},
       AACDEC_DECODE_FRAME_ERROR},
      {"pulse beyond line 1023",
       {.max_sfb = 1, .sections = section({{0, {1}}}),
        .pulse = [](bit_writer& w) {
          w.put(1, 1); w.put(3, 2); w.put(48, 6);
          for (int i = 0; i < 4; ++i) { w.put(31, 5); w.put(1, 4); }
        }},
       AACDEC_DECODE_FRAME_ERROR},
  };
  for (auto& c : cases) EXPECT_EQ(decode_one(c.o), c.code) << c.name;
}

// Puts one escaped value into a single band and varies only the escape bits, to find where the
// decoder refuses the magnitude.
TEST(AacDecSyntax, EscapeBeyond8191FailsTheFrame) {
  auto make = [](uint32_t esc_bits, int esc_len) {
    ics_opts o;
    o.max_sfb = 1;
    o.sections = [](bit_writer& w) { w.put(11, 4); w.put(1, 5); };
    o.scalefactors = [](bit_writer& w) { w.put(0, 1); };  // difference 0
    o.spectral = [esc_bits, esc_len](bit_writer& w) {
      // Book 11 codes pairs in base 17, so index 16 * 17 + 0 is the pair (16, 0). The 16 announces
      // an escape, and the 0 has no sign bit, so one sign bit follows.
      const auto& c = aac_spectral_books[11].codes[16 * 17 + 0];
      w.put(c.code, c.length);
      w.put(0, 1);  // sign
      w.put(esc_bits, esc_len);
      // The band has four lines, so a second pair, both zero, completes it.
      const auto& z = aac_spectral_books[11].codes[0];
      w.put(z.code, z.length);
    };
    return o;
  };
  // The three escapes give 16, 511 and 16383; only the last exceeds 8191.
  EXPECT_EQ(decode_one(make(0b00000, 5)), 0);
  EXPECT_EQ(decode_one(make((0b11110u << 8) | 0xFF, 13)), 0);
  EXPECT_EQ(decode_one(make((0b1111111110u << 13) | 0x1FFF, 23)), AACDEC_DECODE_FRAME_ERROR);
}

TEST(AacDecSyntax, TnsOrderTwentyReadsTwentyAndKeepsTwelve) {
  ics_opts o;
  o.tns = [](bit_writer& w) {
    w.put(1, 1);   // present
    w.put(1, 2);   // n_filt
    w.put(0, 1);   // coef_res
    w.put(10, 6);  // length
    w.put(20, 5);  // order
    w.put(1, 1);   // direction
    w.put(0, 1);   // compress
    // The first twelve coefficients are 1 and the other eight are 7, which is -1 as a signed 3-bit
    // number, so the stored values show where each one went.
    for (int i = 0; i < 20; ++i) w.put(i < 12 ? 1u : 7u, 3);
  };
  EXPECT_EQ(decode_one(o), 0);
  const aacdec_channel* ch = aactest::last_state()->channel[0];
  // All twenty coefficients must be read for the following bits to line up, but the filter keeps
  // order 12. It covers 10 bands down from 49, so it starts at band 39. Slot 12 still holds the
  // thirteenth coefficient, -1.
  EXPECT_EQ(ch->tns_filter[0][0].order, 12);
  EXPECT_EQ(ch->tns_filter[0][0].direction, -1);
  EXPECT_EQ(ch->tns_filter[0][0].start_band, 39);
  EXPECT_EQ(ch->tns_filter[0][0].end_band, 49);
  EXPECT_EQ(ch->tns_filter[0][0].coef[12], -1);
}

TEST(AacDecSyntax, GroupingGivesTheWindowGroups) {
  ics_opts o;
  o.seq = 2;
  // Each bit tells whether the next window joins the one before it, first bit first. 1, 011, 011
  // puts windows 0-1, 2-4 and 5-7 together.
  o.grouping = 0b1011011;
  EXPECT_EQ(decode_one(o), 0);
  const aacdec_ics_info& ics = aactest::last_state()->channel[0]->ics;
  ASSERT_EQ(ics.num_window_groups, 3);
  EXPECT_EQ(ics.window_group_length[0], 2);
  EXPECT_EQ(ics.window_group_length[1], 3);
  EXPECT_EQ(ics.window_group_length[2], 3);
}

// ---- element rules -----------------------------------------------------------------------------
TEST(AacDecElements, ChannelRules) {
  // Frames hold at most one pair or two single elements. The accepted rows show the modes: 0 for
  // one single, 1 for a pair, 2 for two singles. A mode of -1 means that it is not checked.
  struct { const char* name; std::function<void(bit_writer&)> build; int32_t code; int channels; int mode; } cases[] = {
      {"SCE", [](bit_writer& w) { put_sce(w, {}); }, 0, 1, 0},
      {"SCE+SCE", [](bit_writer& w) { put_sce(w, {}); put_sce(w, {}, 0, 1); }, 0, 2, 2},
      {"SCE+LFE", [](bit_writer& w) { put_sce(w, {}); put_sce(w, {}, 3, 0); }, 0, 2, 2},
      {"CPE", [](bit_writer& w) { put_cpe(w); }, 0, 2, 1},
      {"CPE after SCE", [](bit_writer& w) { put_sce(w, {}); put_cpe(w); }, AACDEC_UNSUPPORTED_FORMAT, 2, -1},
      {"third SCE", [](bit_writer& w) { put_sce(w, {}); put_sce(w, {}, 0, 1); put_sce(w, {}, 0, 2); },
       AACDEC_UNSUPPORTED_FORMAT, 2, -1},
      {"SCE after CPE", [](bit_writer& w) { put_cpe(w); put_sce(w, {}); }, AACDEC_UNSUPPORTED_FORMAT, 2, -1},
      {"CCE", [](bit_writer& w) { w.put(2, 3); w.put(0, 32); }, AACDEC_UNIMPLEMENTED_CCE, 2, -1},
      {"CCE after a CPE", [](bit_writer& w) { put_cpe(w); w.put(2, 3); w.put(0, 32); }, AACDEC_UNIMPLEMENTED_CCE, 2, -1},
  };
  for (auto& c : cases) {
    bit_writer w;
    c.build(w);
    auto d = decode_raw({finish(w)});
    ASSERT_EQ(d.frames.size(), 1u) << c.name;
    EXPECT_EQ(d.frames[0].code, c.code) << c.name;
    EXPECT_EQ(d.frames[0].channels, c.channels) << c.name;
    if (c.mode >= 0) {
      EXPECT_EQ(d.frames[0].channel_mode, c.mode) << c.name;
    }
  }
}

// Writes a program config element up to its alignment; the caller adds the padding and the comment
// field. Pairs, singles and LFE elements each number their tags from tag_base.
void put_pce(bit_writer& w, int front_pairs, int front_singles, int lfe, int tag_base = 0) {
  w.put(0, 4);  // tag
  w.put(1, 2);
  w.put(3, 4);  // 48 kHz
  // The element counts come first, in the order front, side, back, LFE, associated data and
  // coupling, and the lists follow in the same order.
  w.put(static_cast<uint32_t>(front_pairs + front_singles), 4);
  w.put(0, 4);
  w.put(0, 4);
  w.put(static_cast<uint32_t>(lfe), 2);
  w.put(0, 3);
  w.put(0, 4);
  w.put(0, 3);  // no mixdowns
  for (int i = 0; i < front_pairs; ++i) { w.put(1, 1); w.put(static_cast<uint32_t>(tag_base + i), 4); }
  for (int i = 0; i < front_singles; ++i) { w.put(0, 1); w.put(static_cast<uint32_t>(tag_base + i), 4); }
  for (int i = 0; i < lfe; ++i) w.put(static_cast<uint32_t>(tag_base + i), 4);
}

TEST(AacDecElements, PceRefusalsAndTagFilter) {
  // Two pairs would be four channels, so the layout is refused and channels becomes -1. A single
  // with an LFE counts as two channels.
  struct { int pairs, singles, lfe; int32_t result; int channels; } cases[] = {
      {2, 0, 0, -1, -1}, {0, 1, 1, 0, 2}, {1, 0, 0, 0, 2}, {0, 1, 0, 0, 1}};
  for (auto c : cases) {
    bit_writer w;
    put_pce(w, c.pairs, c.singles, c.lfe);
    w.align();
    w.put(0, 8);  // comment bytes
    w.put(0, 32);
    aacdec_bits b = reader(w.out);
    // The count at the start of the element serves as the reference for its byte alignment.
    int32_t ref = b.avail;
    aacdec_pce p;
    EXPECT_EQ(aacdec_decode_pce(&b, &p, &ref), c.result);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.present, 1);
  }
  // Fifteen front pairs: the lists beyond the record's eight entries are read and dropped.
  bit_writer w;
  put_pce(w, 15, 0, 0);
  w.align();
  // A comment of two bytes, then 0x5A as a marker: reading the marker next proves that the refused
  // element was still consumed to its end.
  w.put(2, 8);
  w.put(0xABCD, 16);
  w.put(0x5A, 8);
  aacdec_bits b = reader(w.out);
  int32_t ref = b.avail;
  aacdec_pce p;
  EXPECT_EQ(aacdec_decode_pce(&b, &p, &ref), -1);
  EXPECT_EQ(aacdec_bits_get(&b, 8), 0x5Au);

  // A PCE in the frame that lists tag 5 only: an SCE of tag 0 is consumed without output.
  bit_writer f;
  f.put(5, 3);
  // The same fields as put_pce writes, by hand: one front element, which is a single with tag 5.
  f.put(0, 4); f.put(1, 2); f.put(3, 4); f.put(1, 4); f.put(0, 4); f.put(0, 4); f.put(0, 2); f.put(0, 3);
  f.put(0, 4); f.put(0, 3); f.put(0, 1); f.put(5, 4);
  f.align();
  f.put(0, 8);
  put_sce(f, {}, 0, 0);
  auto d = decode_raw({finish(f)});
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].code, 0);
  // The element with tag 0 is parsed to keep the reader in step, but no channel is counted for it.
  EXPECT_EQ(d.frames[0].channels, 0);
  EXPECT_FALSE(d.frames[0].output);
}

TEST(AacDecElements, DataStreamElementSkipsItsBytes) {
  bit_writer w;
  w.put(0, 4);
  w.put(1, 1);  // byte align
  // A count of 255 is extended by the next byte, so 255 + 10 makes 265 data bytes.
  w.put(255, 8);
  w.put(10, 8);
  // Tag, flag and counts take 4 + 1 + 8 + 8 = 21 bits, so three padding bits come before the data.
  w.align();
  for (int i = 0; i < 265; ++i) w.put(0xEE, 8);
  w.put(0x42, 8);
  aacdec_bits b = reader(w.out);
  int32_t ref = b.avail;
  aacdec_dse d;
  aacdec_decode_dse(&b, &d, &ref);
  EXPECT_EQ(d.count, 265);
  EXPECT_EQ(aacdec_bits_get(&b, 8), 0x42u);
}

// ---- LATM configurations ---------------------------------------------------------------------------
std::vector<uint8_t> latm_frame(int programs, int sfi, int frame_length_flag, int other_data_bits) {
  // The body is built first because the LOAS header in front of it has to state its length in
  // bytes.
  bit_writer p;
  p.put(0, 1);   // useSameStreamMux
  p.put(0, 1);   // audioMuxVersion
  p.put(1, 1);   // allStreamsSameTimeFraming
  p.put(0, 6);   // numSubFrames
  p.put(static_cast<uint32_t>(programs - 1), 4);
  for (int i = 0; i < programs; ++i) {
    p.put(0, 3);  // numLayer
    // Programs after the first reuse its configuration, so sfi and the frame length flag are
    // written once.
    if (i > 0) p.put(1, 1);  // useSameConfig
    else {
      // Object type 2 is AAC LC.
      p.put(2, 5);
      p.put(static_cast<uint32_t>(sfi), 4);
      // Index 15 means that the rate itself follows in 24 bits.
      if (sfi == 15) p.put(48000, 24);
      p.put(1, 4);
      p.put(static_cast<uint32_t>(frame_length_flag), 1);
      p.put(0, 1);
      p.put(0, 1);
    }
    p.put(0, 3);
    p.put(0xFF, 8);
  }
  p.put(other_data_bits ? 1 : 0, 1);
  if (other_data_bits) { p.put(0, 1); p.put(static_cast<uint32_t>(other_data_bits), 8); }
  p.put(0, 1);  // crc
  for (int i = 0; i < programs; ++i) p.put(2, 8);  // payload length
  // The top three bits of 0xE0 are 111, the END element, so the payload decodes as a frame with no
  // channels.
  p.put(0xE0, 8);  // a payload: END at once
  p.put(0, 8);
  p.put(0, other_data_bits);
  p.align();
  bit_writer f;
  f.put(0x2B7, 11);
  f.put(static_cast<uint32_t>(p.out.size()), 13);
  for (uint8_t c : p.out) f.put(c, 8);
  return f.out;
}

TEST(AacDecLatm, ConfigurationRefusals) {
  // Eight programs are the most accepted. Index 12 is 7350 Hz, which has no band tables, and 13 is
  // reserved. Index 15 is refused even though it spells out 48000, and so is a frame length flag
  // of 1, which selects 960-sample frames.
  struct { int programs, sfi, flag; int32_t code; } cases[] = {
      {1, 3, 0, 0}, {8, 3, 0, 0}, {9, 3, 0, AACDEC_UNSUPPORTED_FORMAT}, {1, 12, 0, AACDEC_UNSUPPORTED_FORMAT},
      {1, 13, 0, AACDEC_UNSUPPORTED_FORMAT}, {1, 15, 0, AACDEC_UNSUPPORTED_FORMAT}, {1, 3, 1, AACDEC_UNSUPPORTED_FORMAT}};
  for (auto c : cases) {
    std::vector<uint8_t> f = latm_frame(c.programs, c.sfi, c.flag, 0);
    aacdec_bits b = reader(f);
    static uint8_t area[0x5C2C];
    aacdec_latm* l = reinterpret_cast<aacdec_latm*>(area);
    // The area is shared by all cases, so it is initialised again before each one to drop the
    // configuration parsed before.
    aacdec_latm_init(l);
    int32_t ref = b.avail;
    EXPECT_EQ(aacdec_parse_latm_frame(&b, l, &ref), c.code) << c.programs << " " << c.sfi << " " << c.flag;
  }
}

TEST(AacDecLatm, OtherDataIsSkipped) {
  std::vector<uint8_t> f = latm_frame(1, 3, 0, 40);
  auto d = aactest::decode(AACDEC_LATM, f);
  ASSERT_FALSE(d.frames.empty());
  EXPECT_EQ(d.frames.back().code, 0);
  // The whole input must be taken, the 40 bits of other data included.
  EXPECT_EQ(d.consumed, f.size());
}

TEST(AacDecAdif, SamplingIndexWithoutBandsIsRefused) {
  for (int sfi : {12, 13, 15}) {
    bit_writer w;
    for (char c : std::string("ADIF")) w.put(static_cast<uint8_t>(c), 8);
    w.put(0, 3);
    // A variable-rate stream has no buffer fullness field before its program config element, so
    // the element follows the count directly.
    w.put(1, 1);
    w.put(64000, 23);
    w.put(0, 4);
    // The program config element carries the sampling index, and the refusal must come from there,
    // before the valid channel element behind it is decoded.
    w.put(0, 4); w.put(1, 2); w.put(static_cast<uint32_t>(sfi), 4);
    w.put(1, 4); w.put(0, 4); w.put(0, 4); w.put(0, 2); w.put(0, 3); w.put(0, 4); w.put(0, 3);
    w.put(0, 1); w.put(0, 4);
    w.align();
    w.put(0, 8);
    put_sce(w, {});
    auto d = aactest::decode(AACDEC_ADIF, finish(w));
    ASSERT_FALSE(d.frames.empty());
    EXPECT_EQ(d.frames[0].code, AACDEC_UNSUPPORTED_FORMAT) << sfi;
  }
}

}  // namespace

namespace {

TEST(AacDecCodes, ErrorTextNamesEachCode) {
  EXPECT_STREQ(aacdec_error_text[0], "AAC_DEC_OK");
  // Error codes start at 0x1000 and entry 0 is the OK text, so subtracting 0xFFF turns code 0x1000
  // into index 1.
  EXPECT_STREQ(aacdec_error_text[AACDEC_ADTS_SYNC_ERROR - 0xFFF], "AAC_DEC_ADTS_SYNC_ERROR");
  EXPECT_STREQ(aacdec_error_text[AACDEC_CRC_CHECK_ERROR - 0xFFF], "AAC_DEC_CRC_CHECK_ERROR");
  EXPECT_STREQ(aacdec_error_text[AACDEC_UNSUPPORTED_WINDOW_SHAPE - 0xFFF], "AAC_DEC_UNSUPPORTED_WINOW_SHAPE");
  EXPECT_STREQ(aacdec_error_text[AACDEC_TNS_RANGE_ERROR - 0xFFF], "AAC_DEC_TNS_RANGE_ERROR");
  // Each entry must have a terminator within its 64 characters to be usable as a C string.
  for (const auto& t : aacdec_error_text) EXPECT_EQ(t[63], '\0');
}

TEST(AacDecCodes, SampleRateTable) {
  alignas(64) static uint8_t work[aacdec_work::kSize];
  aacdec_bits bits;
  aacdec_state* st = aacdec_open(AACDEC_RAW, 0, &bits, nullptr, work);
  EXPECT_EQ(aacdec_set_sample_rate(st, 44100), 0);
  EXPECT_EQ(st->info->sfi, 4);
  EXPECT_EQ(aacdec_set_sample_rate(st, 7350), -1);  // no band tables
  // A refused rate leaves the earlier index in place, so the decoder still holds the 44100 Hz
  // setting.
  EXPECT_EQ(st->info->sfi, 4);
  EXPECT_EQ(aacdec_set_sample_rate(st, 12345), -1);
  EXPECT_EQ(aacdec_set_sample_rate(nullptr, 48000), -1);
  EXPECT_EQ(st->info->frame_length, 1024);
}

}  // namespace
