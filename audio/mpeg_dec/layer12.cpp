// Layers I and II: allocation, scale factors and samples of one frame, requantised to Q29 through
// the product table and handed to the synthesis filterbank block by block.
#include <array>

#include "internal.h"

namespace mpegdec {

namespace {

// Allocation table of MPEG-1 Layer II by sample-rate index, mono, bit-rate index.
constexpr uint8_t kL2Map[3][2][16] = {
    {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
    {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {{0, 3, 3, 3, 3, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
};

// Product-table rows of the levels of the grouped quantisers, lowest level first.
constexpr uint8_t kRows3[3] = {1, 0, 2};
constexpr uint8_t kRows5[5] = {17, 18, 0, 19, 20};
constexpr uint8_t kRows9[9] = {21, 1, 22, 23, 0, 24, 25, 2, 26};

// Codeword v = first + n * second + n^2 * third, counted up rather than divided; codewords past
// n^3 (not valid) give level rows of 0.
template <size_t N>
void build_group(std::array<std::array<uint8_t, 3>, N>& t, const uint8_t* rows, int n) {
  // Filled first because the count below covers only 27 of 32, 125 of 128 and 729 of 1024 entries,
  // while a codeword read from the stream can index the rest.
  for (auto& e : t) e = {0, 0, 0};
  // The first sample is the lowest digit, so `a` must stay the innermost loop: with n = 3,
  // codeword 5 = 2 + 3 * 1 + 9 * 0 gets rows[2], rows[1], rows[0].
  size_t v = 0;
  for (int c = 0; c < n; ++c)
    for (int b = 0; b < n; ++b)
      for (int a = 0; a < n; ++a) t[v++] = {rows[a], rows[b], rows[c]};
}

// Synthesises one block of 32 sub-band samples per channel.
void synth_block(const int32_t (&frac)[2][32], int16_t* out, uint32_t& counter) {
  if (g.hdr.channels == 1) {
    mpeg_dec_synth_mono(g.synth, std::span<const int32_t, 32>(frac[0], 32), out, counter);
  } else {
    // Both channels must start at the same output position, so channel 0 advances a copy and only
    // channel 1's call moves the caller's counter, by 128 for the pair.
    uint32_t c0 = counter;
    mpeg_dec_synth(g.synth, std::span<const int32_t, 32>(frac[0], 32), 0, out, c0);
    mpeg_dec_synth(g.synth, std::span<const int32_t, 32>(frac[1], 32), 1, out, counter);
  }
}

// First sub-band whose samples both channels share. Outside joint stereo it is `limit`, which
// leaves the callers' shared loops empty. mode_ext 2 gives 12, unless `limit` is lower.
int joint_bound(int limit) {
  if (g.hdr.channels == 1 || g.hdr.mode != 1) return limit;
  const int b = 4 * g.hdr.mode_ext + 4;
  return b < limit ? b : limit;
}

}  // namespace

// Has to run after mpeg_dec_setup clears the state, since the group tables live in it.
void layer12_setup() {
  build_group(g.group3, kRows3, 3);
  build_group(g.group5, kRows5, 5);
  build_group(g.group9, kRows9, 9);
}

// Low sampling frequencies return before the map is indexed: their sr_index starts at 3, past its
// three rows.
int layer2_table(const Header& h) {
  if (h.lsf) return 4;
  return kL2Map[h.sr_index][h.channels == 1 ? 1 : 0][h.bitrate_index];
}

// Expects the bit reader just behind the header and any CRC word, where frame_driver leaves it.
// Twelve blocks add 1536 to the counter.
void decode_layer1(int16_t* out, uint32_t& counter) {
  const int nch = g.hdr.channels;
  const int bound = joint_bound(32);
  uint8_t alloc[2][32] = {};
  uint8_t scf[2][32] = {};
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = uint8_t(getbits(4));
  // One allocation is read but stored for both channels, because scale factors stay separate even
  // where samples are shared.
  for (int sb = bound; sb < 32; ++sb) alloc[0][sb] = alloc[1][sb] = uint8_t(getbits(4));
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (alloc[ch][sb]) scf[ch][sb] = uint8_t(getbits(6));

  for (int blk = 0; blk < 12; ++blk) {
    int32_t frac[2][32] = {};
    for (int sb = 0; sb < bound; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (const int n = alloc[ch][sb]) {
          // Centres the (n + 1)-bit code: n = 2 reads 0 to 7 and yields -3 to 4. The code's width
          // also selects the product-table row.
          const int32_t level = int32_t(getbits(n + 1)) + 1 - (1 << n);
          frac[ch][sb] = requant12(level, n + 1, scf[ch][sb]);
        }
    // Each shared code is read once, then scaled by either channel's own factor.
    for (int sb = bound; sb < 32; ++sb)
      if (const int n = alloc[0][sb]) {
        const int32_t level = int32_t(getbits(n + 1)) + 1 - (1 << n);
        for (int ch = 0; ch < nch; ++ch) frac[ch][sb] = requant12(level, n + 1, scf[ch][sb]);
      }
    synth_block(frac, out, counter);
  }
}

namespace {

// The three samples of one allocated sub-band of one group, requantised with `nscf` channels'
// scale factors (one below the joint-stereo bound, both above it).
void l2_samples(const L2Quant& q, int ch0, int nscf, const uint8_t (&scf)[2][32][3], int sb, int third,
                int32_t (&frac)[2][3][32]) {
  // The sign of q.d picks the coding: positive is the number of levels of a grouped codeword,
  // otherwise it is the offset added to each separate code.
  if (q.d > 0) {
    const uint32_t code = getbits(q.bits);
    const uint8_t* rows = q.d == 3 ? g.group3[code & 31].data()
                          : q.d == 5 ? g.group5[code & 127].data()
                                     : g.group9[code & 1023].data();
    // The level is already part of the row, hence the factor 1.
    for (int ch = ch0; ch < ch0 + nscf; ++ch)
      for (int j = 0; j < 3; ++j) frac[ch][j][sb] = requant12(1, rows[j], scf[ch][sb][third]);
  } else {
    int32_t level[3];
    // The codes are taken from the stream before the channel loop, so a second channel reuses them
    // instead of reading further bits.
    for (int j = 0; j < 3; ++j) level[j] = int32_t(getbits(q.bits)) + q.d;
    for (int ch = ch0; ch < ch0 + nscf; ++ch)
      for (int j = 0; j < 3; ++j) frac[ch][j][sb] = requant12(level[j], q.bits, scf[ch][sb][third]);
  }
}

}  // namespace

// The loops follow the bit stream's order: allocations, selections, scale factors, then samples.
// Twelve groups of three blocks add 4608 to the counter.
void decode_layer2(int16_t* out, uint32_t& counter) {
  const int nch = g.hdr.channels;
  const int table = layer2_table(g.hdr);
  g.l2_table = table;
  const int limit = kL2Sblimit[size_t(table)];
  const int bound = joint_bound(limit);
  const auto& nbal = kL2Nbal[size_t(table)];
  const auto& offs = kL2Offset[size_t(table)];

  uint8_t alloc[2][32] = {};
  uint8_t scfsi[2][32] = {};
  uint8_t scf[2][32][3] = {};
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = uint8_t(getbits(nbal[size_t(sb)]));
  for (int sb = bound; sb < limit; ++sb) alloc[0][sb] = alloc[1][sb] = uint8_t(getbits(nbal[size_t(sb)]));
  // Selections for the whole frame precede the first scale factor, so this loop cannot be merged
  // with the next.
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (alloc[ch][sb]) scfsi[ch][sb] = uint8_t(getbits(2));
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < nch; ++ch) {
      if (!alloc[ch][sb]) continue;
      uint8_t* s = scf[ch][sb];
      // Expands one to three transmitted factors to one per third of the frame. Factors 10 and 20
      // become 10, 10, 20 under selection 1 and 10, 20, 20 under selection 3.
      switch (scfsi[ch][sb]) {
        case 0: s[0] = uint8_t(getbits(6)); s[1] = uint8_t(getbits(6)); s[2] = uint8_t(getbits(6)); break;
        case 1: s[0] = s[1] = uint8_t(getbits(6)); s[2] = uint8_t(getbits(6)); break;
        case 2: s[0] = s[1] = s[2] = uint8_t(getbits(6)); break;
        default: s[0] = uint8_t(getbits(6)); s[1] = s[2] = uint8_t(getbits(6)); break;
      }
    }

  for (int gr = 0; gr < 12; ++gr) {
    // Groups 0 to 3 use the first scale factor, 4 to 7 the second and 8 to 11 the third.
    const int third = gr >> 2;
    // Zeroed for each group, so sub-bands without an allocation or above `limit` enter the
    // synthesis as silence.
    int32_t frac[2][3][32] = {};
    for (int sb = 0; sb < bound; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (const int a = alloc[ch][sb])
          l2_samples(kL2Quant[size_t(offs[size_t(sb)] + a - 1)], ch, 1, scf, sb, third, frac);
    // Here `nch` is 2, as mono has bound == limit; one set of codes fills both channels.
    for (int sb = bound; sb < limit; ++sb)
      if (const int a = alloc[0][sb])
        l2_samples(kL2Quant[size_t(offs[size_t(sb)] + a - 1)], 0, nch, scf, sb, third, frac);
    for (int j = 0; j < 3; ++j) {
      int32_t blk[2][32];
      for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) blk[ch][sb] = frac[ch][j][sb];
      synth_block(blk, out, counter);
    }
  }
}

}  // namespace mpegdec
