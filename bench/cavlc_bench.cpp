// The CAVLC re-encoding library on 1920x1080 pictures of macroblock records (an I picture of
// Intra_16x16 and Intra_4x4 macroblocks and a P picture of skipped, 16x16 and 8x8 ones; one
// coefficient in 4, or in 16, of the coded blocks non-zero), as macroblocks coded per second of
// host CPU time; 1080p30 needs 244,800.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "arch/dram.h"
#include "dsp/cavlc.h"
#include "dsp/mb_exchange.h"

namespace {

// Builds one synthetic picture in two pieces, byte-stream headers and big-endian macroblock
// records, and times the library coding them into a slice. headers() packs its units with Bits,
// records() draws macroblocks from a seeded generator, and BM_Reencode1080p copies both into fixed
// DRAM areas outside the timed loop. The library's state block carries addresses in and results
// out: the areas are set before cavlc_lib_setup(), and the positions are rewound before each
// encode.
constexpr uint32_t W = 120, H = 68;  // 1920x1088 in macroblocks
constexpr uint32_t HDR = 0xc4000000u, PJ = 0xc4100000u, OUT = 0xc5000000u;
constexpr uint32_t HDR_SIZE = 0x10000, PJ_SIZE = 0x800000, OUT_SIZE = 0x800000;

// Writes bits most significant first. `n` counts the bits used in the last byte; 0 means the next
// bit opens a new one.
struct Bits {
  std::vector<uint8_t> b;
  int n = 0;
  void bit(uint32_t v) {
    if (n == 0) b.push_back(0);
    if (v) b.back() |= static_cast<uint8_t>(0x80 >> n);
    n = (n + 1) & 7;
  }
  void bits(uint32_t c, uint32_t v) {
    for (uint32_t i = c; i-- > 0;) bit(v >> i & 1);
  }
  // Exp-Golomb code: v + 1 in binary behind one zero fewer than its length. For v = 4, x is 5 and
  // len 3, giving 00101. v must stay below 2^31 - 1, or the length loop would shift by 32.
  void ue(uint32_t v) {
    uint32_t x = v + 1, len = 0;
    while (x >> len) len++;
    bits(len - 1, 0);
    bits(len, x);
  }
  void stop() {
    bit(1);
    while (n) bit(0);
  }
};

// The parameter sets and the slice header (nothing in them needs escaping).
std::vector<uint8_t> headers(bool intra) {
  std::vector<uint8_t> out;
  auto unit = [&](uint8_t h, const Bits& r) {
    out.insert(out.end(), {0, 0, 0, 1, h});
    out.insert(out.end(), r.b.begin(), r.b.end());
  };
  {
    Bits s;
    s.bits(24, 66 << 16 | 0 << 8 | 40);
    // The second and fourth values set field widths the slice header must match: 4 + 0 bits of
    // frame number, 4 + 4 of picture order count.
    s.ue(0), s.ue(0), s.ue(0), s.ue(4), s.ue(1), s.bit(0);
    s.ue(W - 1), s.ue(H - 1), s.bit(1), s.bit(1), s.bit(0), s.bit(0), s.stop();
    unit(0x67, s);
    Bits p;
    p.ue(0), p.ue(0), p.bit(0), p.bit(0), p.ue(0), p.ue(0), p.ue(0), p.bit(0), p.bits(2, 0);
    p.ue(0), p.ue(0), p.ue(0), p.bit(1), p.bit(0), p.bit(0), p.stop();
    unit(0x68, p);
  }
  Bits sl;
  sl.ue(0), sl.ue(intra ? 7 : 5), sl.ue(0), sl.bits(4, intra ? 0 : 1);
  if (intra) sl.ue(0);
  sl.bits(8, intra ? 0 : 2);
  if (!intra) sl.bit(0), sl.bit(0);
  sl.bit(0);
  if (intra) sl.bit(0);
  sl.ue(0), sl.ue(0), sl.ue(0), sl.ue(0);
  // The slice gets no stop bit because macroblock data continues it; the zero bits left in its
  // last byte are padding.
  unit(intra ? 0x65 : 0x41, sl);
  return out;
}

std::vector<uint8_t> records(bool intra, uint32_t seed, uint32_t sparse) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  std::vector<uint8_t> coef(8192);
  for (uint32_t m = 0; m < W * H; m++) {
    uint32_t hdr = 0;
    std::vector<uint32_t> words;
    uint32_t kind = intra ? 3 + rng() % 2 : rng() % 3;
    uint32_t cbp = rng() % 48;
    // Modes 0 to 7 are drawn only where a left and an upper neighbour exist; the first row and
    // column use 8 throughout.
    bool inner = m % W > 0 && m >= W;
    if (kind == 0) {
      hdr = MB_HDR_SKIP.put(1) | MB_HDR_ONE_PART.put(1);
      cbp = 0;
    } else if (kind == 1) {
      hdr = MB_HDR_ONE_PART.put(1) | MB_HDR_CBP.put(cbp);
      words.push_back(MB_MV_X.put(rng() % 9 - 4) | MB_MV_Y.put(rng() % 5 - 2));
    } else if (kind == 2) {
      hdr = MB_HDR_CBP.put(cbp);
      words.push_back(0);
      for (int b = 0; b < 4; b++) words.push_back(MB_MV_X.put(rng() % 5 - 2) | MB_MV_Y.put(rng() % 3 - 1));
    } else if (kind == 3) {
      hdr = MB_HDR_INTRA.put(1) | MB_HDR_CBP.put(cbp) | MB_HDR_REF0.put(6);
      uint32_t w0 = 0, w1 = 0;
      for (int b = 0; b < 8; b++) w0 |= (inner && rng() % 2 ? rng() % 8 : 8) << (28 - 4 * b);
      for (int b = 0; b < 8; b++) w1 |= (inner && rng() % 2 ? rng() % 8 : 8) << (28 - 4 * b);
      words = {w0, w1};
    } else {
      // Intra_16x16 signals luma AC for all four 8x8 blocks or none, so the low bits are forced
      // on: 37 (0x25) becomes 47 (0x2f).
      cbp = (cbp & 0x30) | 15;
      hdr = MB_HDR_INTRA.put(1) | MB_HDR_ONE_PART.put(1) | MB_HDR_CBP_CHROMA.put(cbp >> 4) |
            MB_HDR_I16_PRED.put(2) | MB_HDR_I16_AC.put(1) | MB_HDR_REF0.put(6);
    }
    for (uint32_t w : std::vector<uint32_t>{hdr}) words.insert(words.begin(), w);
    for (uint32_t w : words)
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
    std::fill(coef.begin(), coef.end(), 0);
    mb_bits_t bs{coef.data(), static_cast<uint32_t>(coef.size()), 0, false};
    // A drawn value can itself be 0 (one of seven), so with sparse = 4 about 3 in 14 coefficients
    // are non-zero.
    auto block = [&](int n, bool luma) {
      int16_t c[16] = {};
      for (int k = 0; k < n; k++)
        if (rng() % sparse == 0) c[k] = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
      mb_coef_write_block(&bs, std::span<const int16_t>(c, static_cast<size_t>(n)),
                          luma ? MB_AC_TABLE_K5 : MB_AC_TABLE_K6);
    };
    bool i16 = kind == 4;
    // The luma DC block comes first, which leaves 15 coefficients in each AC block. A cbp of 47
    // gives 1 + 16 + 2 + 8 = 27 blocks.
    if (i16) block(16, true);
    for (int b8 = 0; b8 < 4; b8++)
      if (cbp >> b8 & 1)
        for (int b4 = 0; b4 < 4; b4++) block(i16 ? 15 : 16, true);
    if (cbp >> 4) block(4, false), block(4, false);
    if (cbp >> 4 == 2)
      for (int b = 0; b < 8; b++) block(15, false);
    while (bs.pos % 32) mb_bits_put(&bs, 1, 1);
    // The padding made pos a multiple of 32, so no partial byte is lost: 70 bits grow to 96, and
    // 12 bytes are copied.
    out.insert(out.end(), coef.begin(), coef.begin() + bs.pos / 8);
  }
  return out;
}

void BM_Reencode1080p(benchmark::State& state) {
  bool intra = state.range(0) != 0;
  auto hdr = headers(intra);
  auto pj = records(intra, 1, static_cast<uint32_t>(state.range(1)));
  std::copy(hdr.begin(), hdr.end(), dram_at<uint8_t>(HDR));
  std::copy(pj.begin(), pj.end(), dram_at<uint8_t>(PJ));
  cavlc_config_t* es = cavlc_enc_state_get();
  *es = {};
  es->src_start = HDR, es->src_end = HDR + HDR_SIZE - 1;
  es->aux_start = PJ, es->aux_end = PJ + PJ_SIZE - 1;
  es->bits_start = OUT, es->bits_end = OUT + OUT_SIZE - 1;
  cavlc_lib_setup();
  uint64_t bytes = 0;
  for (auto _ : state) {
    es->aux_pos = PJ;
    es->src_addr = HDR, es->src_bytes = static_cast<uint32_t>(hdr.size());
    es->bits_pos = OUT;
    es->slot = 0;
    cavlc_lib_encode();
    bytes += es->consumed;
    if (es->cavlc_error != 0) state.SkipWithError("the picture did not code");
  }
  state.counters["macroblocks"] =
      benchmark::Counter(double(W * H) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_picture"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_Reencode1080p)->Args({1, 4})->Args({0, 4})->Args({1, 16})->Args({0, 16})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
