/*
 * Encodes the SBR side of an AAC frame: the high band is described by a time grid, envelope
 * energies, noise levels and harmonic flags, and written as a bit payload. Each frame goes through
 * QMF analysis, optional parametric stereo downmix, energy and transient analysis, grid choice,
 * quantising, delta coding and writing, in that order. Channels keep two frames of energies and
 * their delta coder state between calls, and payloads leave one frame late through two alternating
 * buffers. Opening builds the band tables first, because each channel's set-up depends on them.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aac_enc/math.h"
#include "aac_enc/sbr.h"
#include "aac_enc/sbr_books.h"

namespace aacenc {

namespace {

// Other parts index energies as two halves of 16 rows, so chan_open turns down any frame length
// with a different slot count.
constexpr int kSlots = 16;


// The decoder measures energies in its 32-band analysis of the core signal, which gives four times
// the energy of this encoder's 64-band bank, and scales envelopes by 64: value = a (log2 E - 4).
// Decodes of pink noise by ffmpeg and faad come out 0.9 dB (77/256 of an octave) low with that
// alone; the offset makes up for it.
constexpr int32_t kEnvLog2OffsetQ8 = 4 * 256 - 77;

// Rows of the two-frame energy view: 0..15 the frame being coded, 16..31 the one after it.
struct energy_view {
  std::array<const int32_t*, 32> row;
  // Block exponents of the two halves: a stored value is the energy times 2 to this power.
  int e0, e1;
};

energy_view view_of(const aacenc_sbr_chan_t& ch) {
  energy_view v{};
  for (int i = 0; i < 16; ++i) {
    // prev_half names the half of ch.energy holding the older frame. The halves swap roles after
    // each frame, so no energies are copied.
    v.row[static_cast<size_t>(i)] = ch.energy[static_cast<size_t>(ch.prev_half * 16 + i)].data();
    v.row[static_cast<size_t>(16 + i)] = ch.energy[static_cast<size_t>((1 - ch.prev_half) * 16 + i)].data();
  }
  v.e0 = ch.escale[0];
  v.e1 = ch.escale[1];
  return v;
}

// Mean energy over time slots [t0, t1) and QMF bands [k0, k1), as an integer at exponent c (value =
// energy 2^c), c the smaller of the two frames' exponents.
int64_t mean_energy(const energy_view& v, int t0, int t1, int k0, int k1, int c) {
  int64_t sum = 0;
  for (int t = t0; t < t1; ++t) {
    // Shifting right by the difference brings both frames to exponent c. With exponents 10 and 6
    // and c = 6, the first frame's values move down by 4 bits. c must not exceed either exponent,
    // or the shift would be negative.
    const int sh = (t < 16 ? v.e0 : v.e1) - c;
    for (int k = k0; k < k1; ++k) sum += sh >= 63 ? 0 : int64_t{v.row[static_cast<size_t>(t)][k]} >> sh;
  }
  const int64_t n = int64_t{t1 - t0} * (k1 - k0);
  return n > 0 ? sum / n : 0;
}

// Band energies of every envelope of the channel's grid, in order, as integers at exponent c
// (value = energy 2^c); info is the grid they follow.
void band_energies(const aacenc_sbr_t& sbr, const aacenc_sbr_chan_t& ch, const aacenc_sbr_frame_info_t& info, int c,
                   int64_t* out) {
  const energy_view v = view_of(ch);
  for (int e = 0; e < info.n_env; ++e) {
    const bool high = info.freq_res[static_cast<size_t>(e)] != 0;
    const uint8_t* table = high ? sbr.bands.high.data() : sbr.bands.low.data();
    const int n = high ? sbr.bands.n_high : sbr.bands.n_low;
    const int t0 = info.borders[static_cast<size_t>(e)];
    int t1 = info.borders[static_cast<size_t>(e + 1)];
    // The envelope just before tran_env gives up its last slot, so energy next to the border stays
    // out of its mean. Borders 0 and 6 then average slots 0 to 4. An envelope of one slot keeps
    // it.
    if (info.tran_env > 0 && e == info.tran_env - 1 && t1 - 1 > t0) --t1;
    for (int i = 0; i < n; ++i) {
      int lo = table[i];
      const int hi = table[i + 1];
      // The lowest QMF band at the crossover is left out of the mean where the first band is wide
      // enough: two or more QMF bands at high resolution, three or more at low.
      if (i == 0 && hi - lo > (high ? 1 : 2)) ++lo;
      bool harmonic = false;
      if (ch.tco.add_harmonic_flag) {
        if (high) {
          harmonic = ch.tco.add_harmonic[static_cast<size_t>(i)] != 0;
        } else {
          // A low-resolution band counts as harmonic if any flagged high-resolution band starts
          // inside it. The test uses table[i] and not lo, which may have moved up by one.
          for (int j = 0; j < sbr.bands.n_high; ++j)
            if (sbr.bands.high[static_cast<size_t>(j)] >= table[i] && sbr.bands.high[static_cast<size_t>(j)] < hi &&
                ch.tco.add_harmonic[static_cast<size_t>(j)])
              harmonic = true;
        }
      }
      int64_t energy;
      if (harmonic) {
        // The strongest QMF band, less for wide bands where the sine is one line among several.
        energy = 0;
        for (int k = lo; k < hi; ++k) energy = std::max(energy, mean_energy(v, t0, t1, k, k + 1, c));
        const int w = hi - lo;
        // Two bands halve the peak; wider ones scale it by about 0.398, or -4 dB. Energies come
        // from 32-bit values, so the product fits in 64 bits.
        energy = w == 1 ? energy : w == 2 ? energy / 2 : (energy * 0x32F52DCE) >> 31;
      } else {
        energy = mean_energy(v, t0, t1, lo, hi, c);
      }
      *out++ = energy;
    }
  }
}

// Gives a steps per doubling of energy, rounded to nearest and never below 0; silence is 0 too.
// For energy 2^20 at c = 6 the log term is 5120 - 1536 - 947 = 2637, which gives 10 with a = 1 and
// 21 with a = 2.
int32_t quantise_energy(int64_t energy, int c, int a) {
  return energy > 0 ? std::max(0, (a * (aacenc_log2_q8(energy) - 256 * c - kEnvLog2OffsetQ8) + 128) >> 8) : 0;
}

// The number of values depends on each envelope's resolution, so it must be worked out from the
// same grid that band_energies followed.
int env_count(const aacenc_sbr_t& sbr, const aacenc_sbr_frame_info_t& info) {
  int n = 0;
  for (int e = 0; e < info.n_env; ++e) n += info.freq_res[static_cast<size_t>(e)] ? sbr.bands.n_high : sbr.bands.n_low;
  return n;
}

// Envelope compensation lowers high-resolution bands next to a missing harmonic.
void compensate(const aacenc_sbr_t& sbr, const aacenc_sbr_frame_info_t& info, const aacenc_sbr_chan_t& ch, int a,
                int32_t* v) {
  if (!sbr.env_comp) return;
  for (int e = 0; e < info.n_env; ++e) {
    const bool high = info.freq_res[static_cast<size_t>(e)] != 0;
    const int n = high ? sbr.bands.n_high : sbr.bands.n_low;
    if (high)
      for (int i = 0; i < n; ++i) v[i] = std::max(0, v[i] - a * std::abs(ch.tco.compensation[static_cast<size_t>(i)]));
    // Low-resolution envelopes are left as they are but still take up n values, so the pointer has
    // to step over them.
    v += n;
  }
}

void envelope_values(const aacenc_sbr_t& sbr, aacenc_sbr_chan_t& ch) {
  // Taking the smaller exponent keeps the shifts in mean_energy from going negative.
  const int c = std::min(ch.escale[0], ch.escale[1]);
  // Room for five envelopes at full high resolution, which is the most a grid may carry here.
  std::array<int64_t, 5 * kSbrMaxHiBands> en{};
  band_energies(sbr, ch, ch.info, c, en.data());
  const int n = env_count(sbr, ch.info);
  // Two steps per octave at amp_res 0 and one at amp_res 1. The compensation is scaled by the same
  // factor.
  const int a = 2 - ch.amp_res;
  for (int i = 0; i < n; ++i) ch.env[static_cast<size_t>(i)] = quantise_energy(en[static_cast<size_t>(i)], c, a);
  compensate(sbr, ch.info, ch, a, ch.env.data());
}

// The nearest entry of a balance table to |d| (the first on a tie), with d's sign.
int32_t balance_step(int32_t d, const int8_t* table, int n) {
  // The strict comparison keeps the smaller entry on a tie: 10 lies midway between 8 and 12 in
  // kBal15 and becomes 8.
  const int32_t m = std::abs(d);
  int32_t best = table[0];
  for (int i = 1; i < n; ++i)
    if (std::abs(table[i] - m) < std::abs(best - m)) best = table[i];
  return d < 0 ? -best : best;
}

// All entries in both tables are even, and so are the offsets 24 and 12 added to them. The delta
// coder can therefore halve balance values without losing anything.
constexpr std::array<int8_t, 9> kBal15{0, 2, 4, 6, 8, 12, 16, 20, 24};
constexpr std::array<int8_t, 5> kBal30{0, 2, 4, 8, 12};

// Level and balance of a channel pair over channel 0's grid: level into l.env, balance into r.env.
void coupled_values(const aacenc_sbr_t& sbr, aacenc_sbr_chan_t& l, aacenc_sbr_chan_t& r) {
  // One exponent for both channels makes their integers directly comparable, which the sum and the
  // ratio below rely on.
  const int c = std::min({l.escale[0], l.escale[1], r.escale[0], r.escale[1]});
  std::array<int64_t, 5 * kSbrMaxHiBands> el{}, er{};
  band_energies(sbr, l, l.info, c, el.data());
  // The right channel is measured over the left one's grid, since a coupled pair sends a single
  // grid. same_grid has to hold before this is called.
  band_energies(sbr, r, l.info, c, er.data());
  const int n = env_count(sbr, l.info);
  const int a = 2 - l.amp_res;
  const int8_t* table = l.amp_res ? kBal30.data() : kBal15.data();
  const int tn = l.amp_res ? 5 : 9;
  const int32_t offset = l.amp_res ? 12 : 24;
  for (int i = 0; i < n; ++i) {
    // The level is the mean of the two energies.
    const int64_t sum = el[static_cast<size_t>(i)] / 2 + er[static_cast<size_t>(i)] / 2;
    l.env[static_cast<size_t>(i)] = quantise_energy(sum, c, a);
    int32_t d = 0;
    const int64_t x = el[static_cast<size_t>(i)], y = er[static_cast<size_t>(i)];
    if (x > 0 || y > 0) {
      // A silent side is taken to be 40 octaves below the other, which the clamp then turns into
      // the extreme balance. Both silent leaves d at 0, the centre.
      const int32_t lx = x > 0 ? aacenc_log2_q8(x) : aacenc_log2_q8(y) - 256 * 40, ly = y > 0 ? aacenc_log2_q8(y) : aacenc_log2_q8(x) - 256 * 40;
      // Division truncates toward zero, so the signed half rounds both directions alike. With left
      // at four times right and a = 1, (512 + 128) / 256 = 2, which is sent as 14 after the offset
      // of 12.
      d = (a * (lx - ly) + (lx >= ly ? 128 : -128)) / 256;
    }
    r.env[static_cast<size_t>(i)] = balance_step(std::clamp(d, -offset, offset), table, tn) + offset;
  }
  // Only the level is corrected, and with the left channel's compensation; the balance is a ratio
  // and stays as measured.
  compensate(sbr, l.info, l, a, l.env.data());
}

void coupled_noise(const aacenc_sbr_t& sbr, aacenc_sbr_chan_t& l, aacenc_sbr_chan_t& r) {
  const int nb = sbr.bands.n_noise;
  for (int e = 0; e < l.info.n_noise; ++e)
    for (int b = 0; b < nb; ++b) {
      const int32_t x = l.tco.noise[static_cast<size_t>(e)][static_cast<size_t>(b)];
      const int32_t y = r.tco.noise[static_cast<size_t>(e)][static_cast<size_t>(b)];
      // The level is the mean of both noise values, halved before adding so that the sum can't
      // overflow.
      l.noise[static_cast<size_t>(e * nb + b)] = aacenc_sbr_noise_index((x >> 1) + (y >> 1));
      int32_t d = 0;
      if (x > 0 && y > 0) d = (aacenc_log2_q8(x) - aacenc_log2_q8(y) + (x >= y ? 128 : -128)) / 256;
      else if (x > 0) d = 30;
      else if (y > 0) d = -30;
      // The result runs from 0 to 24 with 12 as the centre. A noise value on one side only gives
      // 30 or -30, which lands on the outermost step.
      r.noise[static_cast<size_t>(e * nb + b)] = balance_step(std::clamp(d, -30, 30), kBal30.data(), 5) + 12;
    }
}

// ---------------------------------------------------------------------------------------------
// Payload writing.

int ptr_bits(int n_env) {
  // Finds the smallest width that can hold 0 to n_env: 1 bit for one envelope, 2 for two or three,
  // 3 for four or five.
  int b = 0;
  while ((1 << b) < n_env + 1) ++b;
  return b;
}

int put(aacenc_core_bw& bw, uint32_t v, int n) { return aacenc_sbr_bits_put(bw, v, n); }

// Writes the grid in the layout its frame class calls for and returns the number of bits. The
// decoder rebuilds borders and resolutions from these fields alone, so they must describe exactly
// the grid the values were measured on.
int write_grid(aacenc_core_bw& bw, const aacenc_sbr_grid_t& g, int n_env) {
  int bits = put(bw, static_cast<uint32_t>(g.frame_class), 2);
  switch (g.frame_class) {
    case FIXFIX:
      // The code is the base-2 logarithm of the envelope count, and a single resolution bit then
      // stands for all envelopes.
      bits += put(bw, n_env == 1 ? 0 : n_env == 2 ? 1 : n_env == 4 ? 2 : 3, 2);
      bits += put(bw, static_cast<uint32_t>(g.freq_res[0]), 1);
      break;
    case FIXVAR:
    case VARFIX:
      // A variable trailing border is sent as its distance past the frame end, so with 16 slots a
      // border at 18 is sent as 2. Two bits allow a distance of 0 to 3.
      bits += put(bw, static_cast<uint32_t>(g.frame_class == FIXVAR ? g.abs_border - g.slots : g.abs_border), 2);
      bits += put(bw, static_cast<uint32_t>(g.n_rel), 2);
      // Relative borders are even lengths from 2 to 8, sent as 0 to 3; a length of 6 becomes 2.
      for (int i = 0; i < g.n_rel; ++i) bits += put(bw, static_cast<uint32_t>((g.rel[static_cast<size_t>(i)] - 2) / 2), 2);
      bits += put(bw, static_cast<uint32_t>(g.pointer), ptr_bits(n_env));
      // FIXVAR counts from the end of the frame, so its resolution flags go out last envelope
      // first; VARFIX sends them in time order.
      for (int e = 0; e < n_env; ++e)
        bits += put(bw, static_cast<uint32_t>(g.freq_res[static_cast<size_t>(g.frame_class == FIXVAR ? n_env - 1 - e : e)]), 1);
      break;
    default:
      bits += put(bw, static_cast<uint32_t>(g.abs_lead), 2);
      bits += put(bw, static_cast<uint32_t>(g.abs_trail - g.slots), 2);
      bits += put(bw, static_cast<uint32_t>(g.n_left), 2);
      bits += put(bw, static_cast<uint32_t>(g.n_right), 2);
      for (int i = 0; i < g.n_left; ++i) bits += put(bw, static_cast<uint32_t>((g.rel_left[static_cast<size_t>(i)] - 2) / 2), 2);
      for (int i = 0; i < g.n_right; ++i) bits += put(bw, static_cast<uint32_t>((g.rel_right[static_cast<size_t>(i)] - 2) / 2), 2);
      bits += put(bw, static_cast<uint32_t>(g.pointer), ptr_bits(n_env));
      for (int e = 0; e < n_env; ++e) bits += put(bw, static_cast<uint32_t>(g.freq_res[static_cast<size_t>(e)]), 1);
      break;
  }
  return bits;
}

// One direction flag per envelope, then one per noise floor. They come before all the coded values
// because the decoder needs them to choose its books.
int write_dtdf(aacenc_core_bw& bw, const aacenc_sbr_chan_t& ch) {
  int bits = 0;
  for (int e = 0; e < ch.info.n_env; ++e) bits += put(bw, static_cast<uint32_t>(ch.df_env[static_cast<size_t>(e)]), 1);
  for (int e = 0; e < ch.info.n_noise; ++e) bits += put(bw, static_cast<uint32_t>(ch.df_noise[static_cast<size_t>(e)]), 1);
  return bits;
}

int write_invf(aacenc_core_bw& bw, const aacenc_sbr_t& sbr, const aacenc_sbr_chan_t& ch) {
  int bits = 0;
  for (int b = 0; b < sbr.bands.n_noise; ++b) bits += put(bw, ch.tco.invf_mode[static_cast<size_t>(b)], 2);
  return bits;
}

// info: the grid the values follow (channel 0's for a coupled pair); balance: the coupled
// pair's second channel.
int write_env(aacenc_core_bw& bw, const aacenc_sbr_t& sbr, const aacenc_sbr_chan_t& ch, const aacenc_sbr_frame_info_t& info,
              bool balance = false) {
  int bits = 0;
  const int32_t* v = ch.env.data();
  // Has to equal the width used in aacenc_sbr_code_values, which clamped the start value to fit
  // it.
  const int start_bits = balance ? (ch.amp_res ? 5 : 6) : ch.env_code.start_bits;
  for (int e = 0; e < info.n_env; ++e) {
    const int n = info.freq_res[static_cast<size_t>(e)] ? sbr.bands.n_high : sbr.bands.n_low;
    const bool time = ch.df_env[static_cast<size_t>(e)] != 0;
    const sbr_book b = sbr_env_book(ch.amp_res, time, balance);
    for (int k = 0; k < n; ++k) {
      // Along frequency, the first value is an absolute start level and is written raw. In the
      // time direction the first one is a delta like the rest.
      if (!time && k == 0) {
        bits += put(bw, static_cast<uint32_t>(v[0]), start_bits);
        continue;
      }
      // Deltas were clamped to the range -lav to lav, so the index runs from 0 to 2 * lav.
      const int idx = v[k] + b.lav;
      bits += put(bw, b.code(idx), b.length(idx));
    }
    v += n;
  }
  return bits;
}

int write_noise(aacenc_core_bw& bw, const aacenc_sbr_t& sbr, const aacenc_sbr_chan_t& ch,
                const aacenc_sbr_frame_info_t& info, bool balance = false) {
  int bits = 0;
  const int n = sbr.bands.n_noise;
  for (int e = 0; e < info.n_noise; ++e) {
    const bool time = ch.df_noise[static_cast<size_t>(e)] != 0;
    const sbr_book b = sbr_noise_book(time, balance);
    const int32_t* v = ch.noise.data() + e * n;
    for (int k = 0; k < n; ++k) {
      if (!time && k == 0) {
        // Noise start values take 5 bits with or without balance, matching the coder's setting for
        // noise.
        bits += put(bw, static_cast<uint32_t>(v[0]), 5);
        continue;
      }
      const int idx = v[k] + b.lav;
      bits += put(bw, b.code(idx), b.length(idx));
    }
  }
  return bits;
}

int write_harmonics(aacenc_core_bw& bw, const aacenc_sbr_t& sbr, const aacenc_sbr_chan_t& ch) {
  int bits = put(bw, static_cast<uint32_t>(ch.tco.add_harmonic_flag ? 1 : 0), 1);
  if (ch.tco.add_harmonic_flag)
    for (int i = 0; i < sbr.bands.n_high; ++i) bits += put(bw, ch.tco.add_harmonic[static_cast<size_t>(i)], 1);
  return bits;
}

// Without an active header this is a single 0 bit, and the decoder goes on with the last header it
// received.
int write_header(aacenc_core_bw& bw, const aacenc_sbr_t& sbr) {
  int bits = put(bw, static_cast<uint32_t>(sbr.header_active), 1);
  if (!sbr.header_active) return bits;
  const aacenc_sbr_header_t& h = sbr.header;
  bits += put(bw, h.amp_res, 1);
  bits += put(bw, static_cast<uint32_t>(h.start_freq), 4);
  bits += put(bw, static_cast<uint32_t>(h.stop_freq), 4);
  bits += put(bw, static_cast<uint32_t>(h.xover_band), 3);
  bits += put(bw, 0, 2);
  bits += put(bw, static_cast<uint32_t>(h.extra_1), 1);
  bits += put(bw, static_cast<uint32_t>(h.extra_2), 1);
  // Each optional group is sent only when aacenc_sbr_open found a setting that differs from the
  // defaults the decoder assumes without it.
  if (h.extra_1) {
    bits += put(bw, static_cast<uint32_t>(h.freq_scale), 2);
    bits += put(bw, static_cast<uint32_t>(h.alter_scale), 1);
    bits += put(bw, static_cast<uint32_t>(h.noise_bands), 2);
  }
  if (h.extra_2) {
    bits += put(bw, static_cast<uint32_t>(h.limiter_bands), 2);
    bits += put(bw, static_cast<uint32_t>(h.limiter_gains), 2);
    bits += put(bw, static_cast<uint32_t>(h.interpol_freq), 1);
    bits += put(bw, static_cast<uint32_t>(h.smoothing_mode), 1);
  }
  return bits;
}

// Adds the parametric stereo data as an extension block with a byte count in front, or a single 0
// bit if there is none. It also empties the stereo bit buffer, so it may run only once per frame.
int write_extended(aacenc_core_bw& bw, aacenc_sbr_t& sbr) {
  if (!sbr.ps_on) return put(bw, 0, 1);
  const int ps_bits = aacenc_ps_write(sbr.ps, sbr.header_active);
  const int cnt = ps_bits > 0 ? (ps_bits + 7) >> 3 : 0;
  if (cnt == 0) return put(bw, 0, 1);
  int bits = put(bw, 1, 1);
  // Counts up to 14 fit in four bits; 15 is an escape followed by the remainder. A count of 20 is
  // sent as 15 and then 5.
  if (cnt > 14) {
    bits += put(bw, 15, 4);
    bits += put(bw, static_cast<uint32_t>(cnt - 15), 8);
  } else {
    bits += put(bw, static_cast<uint32_t>(cnt), 4);
  }
  for (int i = 0; i < ps_bits; i += 8) {
    const int n = std::min(8, ps_bits - i);
    // The bits sit at the top of each byte, so a short last byte is shifted down first. For 19
    // bits the loop writes 8, 8 and 3, and the padding adds 5 zeros to reach 3 bytes.
    bits += put(bw, static_cast<uint32_t>(sbr.ps.buf[static_cast<size_t>(i / 8)] >> (8 - n)), n);
  }
  bits += put(bw, 0, 8 * cnt - ps_bits);
  sbr.ps.bits = 0;
  return bits;
}

int write_sce(aacenc_core_bw& bw, aacenc_sbr_t& sbr) {
  const aacenc_sbr_chan_t& c = sbr.ch[0];
  int bits = put(bw, 0, 1);  // bs_data_extra
  bits += write_grid(bw, c.grid_rec, c.info.n_env);
  bits += write_dtdf(bw, c);
  bits += write_invf(bw, sbr, c);
  bits += write_env(bw, sbr, c, c.info);
  bits += write_noise(bw, sbr, c, c.info);
  bits += write_harmonics(bw, sbr, c);
  bits += write_extended(bw, sbr);
  return bits;
}

// Writes both channels in one of two field orders. Coupled, there is one grid and one set of
// inverse filtering modes, and the level's envelope and noise come before the balance's.
// Uncoupled, each kind of field is written for left and then right. Nothing but bw changes, which
// lets count_cpe use it for trials.
int write_cpe(aacenc_core_bw& bw, const aacenc_sbr_t& sbr, bool coupled) {
  const aacenc_sbr_chan_t& l = sbr.ch[0];
  const aacenc_sbr_chan_t& r = sbr.ch[1];
  int bits = put(bw, 0, 1);  // bs_data_extra
  bits += put(bw, coupled ? 1 : 0, 1);
  if (coupled) {
    bits += write_grid(bw, l.grid_rec, l.info.n_env);
    bits += write_dtdf(bw, l);
    bits += write_dtdf(bw, r);
    bits += write_invf(bw, sbr, l);
    bits += write_env(bw, sbr, l, l.info);
    bits += write_noise(bw, sbr, l, l.info);
    bits += write_env(bw, sbr, r, l.info, true);
    bits += write_noise(bw, sbr, r, l.info, true);
    bits += write_harmonics(bw, sbr, l);
    bits += write_harmonics(bw, sbr, r);
    bits += put(bw, 0, 1);  // bs_extended_data
    return bits;
  }
  bits += write_grid(bw, l.grid_rec, l.info.n_env);
  bits += write_grid(bw, r.grid_rec, r.info.n_env);
  bits += write_dtdf(bw, l);
  bits += write_dtdf(bw, r);
  bits += write_invf(bw, sbr, l);
  bits += write_invf(bw, sbr, r);
  bits += write_env(bw, sbr, l, l.info);
  bits += write_env(bw, sbr, r, r.info);
  bits += write_noise(bw, sbr, l, l.info);
  bits += write_noise(bw, sbr, r, r.info);
  bits += write_harmonics(bw, sbr, l);
  bits += write_harmonics(bw, sbr, r);
  bits += put(bw, 0, 1);  // bs_extended_data
  return bits;
}

// CRC-10 (x^10 + x^9 + x^5 + x^4 + x + 1, initial 0) over `bits` bits from bit `from` of `data`.
uint32_t crc10(const uint8_t* data, int from, int bits) {
  uint32_t crc = 0;
  for (int i = from; i < from + bits; ++i) {
    const uint32_t bit = (data[i >> 3] >> (7 - (i & 7))) & 1u;
    const uint32_t top = (crc >> 9) & 1u;
    crc = (crc << 1) & 0x3FF;
    // 0x233 holds the polynomial terms below x^10, which drops out with the mask. Bits are taken
    // from the top of each byte, in the order they were written.
    if (top ^ bit) crc ^= 0x233;
  }
  return crc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int aacenc_sbr_snap_bandwidth(const aacenc_sbr_t& sbr, int hz) {
  // Rounds to the nearest QMF band edge, a band being sbr_rate / 128 wide. 10000 Hz at 44100 gives
  // 2560000 / 44100 = 58, and (58 + 1) >> 1 = 29.
  const int k = static_cast<int>((static_cast<uint32_t>(hz) * 4u * 64u / static_cast<uint32_t>(sbr.sbr_rate) + 1) >> 1);
  const uint8_t* m = sbr.bands.master.data();
  int best = m[0];
  int dist = k;
  for (int i = 0; i <= sbr.bands.n_master; ++i) {
    const int d = std::abs(m[i] - k);
    // Edges ascend, so once the distance stops shrinking the best one has been passed. If no edge
    // is an improvement, the first one stays.
    if (d >= dist) break;
    dist = d;
    best = m[i];
  }
  // Converts the band edge back to Hz with rounding; edge 29 at 44100 comes out as 9991.
  return (sbr.sbr_rate * best / 64 + 1) >> 1;
}

namespace {

// Each table is derived from the one before: frequency limits, master, high, low, then noise. The
// order can't change, and a failed step returns 1 with the later tables unset.
int build_tables(aacenc_sbr_t& sbr) {
  aacenc_sbr_bands_t& b = sbr.bands;
  int k0 = 0, k2 = 0;
  const aacenc_sbr_header_t& h = sbr.header;
  if (aacenc_sbr_k0_k2_check(sbr.sbr_rate, 64, h.start_freq, h.stop_freq, 0, &k0, &k2)) return 1;
  if (aacenc_sbr_master_table(b.master.data(), &b.n_master, k0, k2, h.freq_scale, h.alter_scale)) return 1;
  int x = 0;
  sbr.header.xover_band = 0;
  if (aacenc_sbr_hires_table(b.high.data(), &b.n_high, b.master.data(), b.n_master, &x, 0, 64)) return 1;
  aacenc_sbr_lores_table(b.low.data(), &b.n_low, b.high.data(), b.n_high);
  if (aacenc_sbr_noise_table(b.noise.data(), &b.n_noise, h.noise_bands, b.low.data(), b.n_low)) return 1;
  if (b.n_high > kSbrMaxHiBands) return 1;
  // The crossover in Hz is the lower edge of the first low-resolution band.
  sbr.xover_hz = (sbr.sbr_rate * b.low[0] / 64 + 1) >> 1;
  return 0;
}

int chan_open(aacenc_sbr_t& sbr, aacenc_sbr_chan_t& ch, const aacenc_sbr_cfg_t& cfg) {
  ch = aacenc_sbr_chan_t{};
  if (aacenc_qmf_open(ch.qmf, 0, cfg.frame_length)) return 1;
  int slots;
  switch (cfg.frame_length) {
    case 960: case 1920: slots = 15; break;
    case 1024: case 2048: slots = 16; break;
    case 1152: slots = 9; break;
    case 2304: slots = 18; break;
    default: return 1;
  }
  if (slots != kSlots) return 1;  // the library's frames are 2048 samples
  if (aacenc_sbr_toncorr_open(ch.tc, sbr.bands, sbr.sbr_rate, cfg.noise_bands, cfg.noise_max_level,
                              cfg.noise_floor_offset, cfg.variant, cfg.tonal_words[0], cfg.tonal_words[1]))
    return 1;
  // An explicit limit wins; otherwise it is the SBR start frequency, but at most 5000 Hz. The next
  // line turns it into a QMF band: 5000 Hz at 44100 gives 15.
  int limit = cfg.tran_xover_hz ? cfg.tran_xover_hz : std::min(5000, aacenc_sbr_start_freq_hz(cfg.start_freq, 64, sbr.sbr_rate));
  const int tran_band = static_cast<int>((int64_t{limit} * 4 * 64 / sbr.sbr_rate + 1) >> 1);
  aacenc_sbr_code_open(ch.env_code, sbr.bands.n_low, sbr.bands.n_high, cfg.df_first_env, cfg.df_edge_1st, cfg.df_edge_incr);
  // Noise has one resolution only. Equal low and high counts make the offset n_noise, so every
  // band maps to itself.
  aacenc_sbr_code_open(ch.noise_code, sbr.bands.n_noise, sbr.bands.n_noise, cfg.df_first_env, cfg.df_edge_1st,
                       cfg.df_edge_incr);
  ch.amp_res = sbr.header.amp_res;
  // Must come after the two opens, which reset the start widths to 7 bits.
  aacenc_sbr_code_set_res(ch.env_code, ch.noise_code, ch.amp_res);
  if (aacenc_sbr_grid_open(ch.grid, cfg.framing[1], 1 << cfg.framing[3], cfg.framing[2], slots, 1)) return 1;
  if (aacenc_sbr_tran_open(ch.tran, cfg.frame_length, sbr.sbr_rate, cfg.channels * cfg.std_bitrate, cfg.bitrate,
                           cfg.detector_param, cfg.framing[0], tran_band, slots, 64, 4))
    return 1;
  return 0;
}

}  // namespace

int aacenc_sbr_open(aacenc_sbr_t& sbr, const aacenc_sbr_cfg_t& cfg, int* crossover_hz) {
  sbr = aacenc_sbr_t{};
  if (cfg.channels != 1 && cfg.channels != 2) return 1;
  // Parametric stereo takes a two-channel input but codes one, so analysed is 2 while channels
  // stays 1. Loops over the QMF banks use the first count, and loops over coded data the second.
  sbr.ps_on = cfg.ps_on && cfg.channels == 1;
  sbr.channels = cfg.channels;
  sbr.analysed = sbr.ps_on ? 2 : cfg.channels;
  sbr.stereo_mode = cfg.channels == 2 ? cfg.stereo_mode : 0;
  sbr.frame_length = cfg.frame_length;
  sbr.sbr_rate = cfg.core_rate <= 24000 ? 2 * cfg.core_rate : cfg.core_rate;
  sbr.crc = cfg.crc;
  sbr.env_comp = cfg.env_compensation;
  // Converts the header interval to whole frames, at least one: 1000 ms at 44100 Hz with 2048
  // samples gives 21. Zero means no periodic headers at all.
  sbr.header_period = cfg.header_period_ms == 0
                          ? 0
                          : std::max(1, static_cast<int>(int64_t{cfg.header_period_ms} * sbr.sbr_rate / (1000 * int64_t{cfg.frame_length})));
  aacenc_sbr_header_t& h = sbr.header;
  h.amp_res = static_cast<uint8_t>(cfg.amp_res);
  h.start_freq = cfg.start_freq;
  h.stop_freq = cfg.stop_freq;
  h.noise_bands = cfg.noise_bands;
  h.header_word = cfg.tonal_words[2] != 2 ? 1 : cfg.header_word;
  h.limiter_bands = cfg.limiter_bands;
  h.limiter_gains = cfg.limiter_gains;
  h.interpol_freq = cfg.interpol_freq;
  h.smoothing_mode = cfg.smoothing_mode;
  h.alter_scale = cfg.alter_scale;
  h.freq_scale = cfg.freq_scale;
  h.extra_1 = !(cfg.freq_scale == 2 && cfg.alter_scale == 1 && cfg.noise_bands == 2);
  h.extra_2 = !(cfg.limiter_bands == 2 && cfg.limiter_gains == 2 && cfg.interpol_freq == 1) || cfg.smoothing_mode != 0;
  for (int i = 0; i < 2; ++i) aacenc_sbr_bitbuf_init(sbr.pl.bw[static_cast<size_t>(i)], sbr.pl.area[static_cast<size_t>(i)].data(), 256);
  sbr.pl.first = 1;
  // chan_open reads the band tables, so they have to exist first.
  if (build_tables(sbr)) return 1;
  for (int c = 0; c < sbr.analysed; ++c)
    if (chan_open(sbr, sbr.ch[static_cast<size_t>(c)], cfg)) return 1;
  if (sbr.ps_on) aacenc_ps_open(sbr.ps, cfg.ps_flags);
  if (crossover_hz) *crossover_hz = sbr.xover_hz;
  return 0;
}

// Adjusts only the transient detector's split threshold to the new bit rate. Band tables, filter
// history and delta coder state carry on, so the stream needs no restart.
int aacenc_sbr_reopen(aacenc_sbr_t& sbr, const aacenc_sbr_cfg_t& cfg) {
  for (int c = 0; c < sbr.analysed; ++c)
    sbr.ch[static_cast<size_t>(c)].tran.split_thr =
        aacenc_sbr_split_threshold(cfg.frame_length, sbr.sbr_rate, cfg.channels * cfg.std_bitrate, cfg.bitrate);
  return 0;
}

void aacenc_sbr_close(aacenc_sbr_t& sbr) { sbr.analysed = 0; }

namespace {

void analyse_channel(aacenc_sbr_t& sbr, aacenc_sbr_chan_t& ch, const qmf_matrix& re, const qmf_matrix& im) {
  std::array<int32_t*, 32> rows{};
  for (int i = 0; i < 16; ++i) {
    rows[static_cast<size_t>(i)] = ch.energy[static_cast<size_t>(ch.prev_half * 16 + i)].data();
    rows[static_cast<size_t>(16 + i)] = ch.energy[static_cast<size_t>((1 - ch.prev_half) * 16 + i)].data();
  }
  // The new frame's energies go into the later half, overwriting the oldest data. Rows 0 to 15
  // still hold the frame now being coded.
  aacenc_sbr_slot_energy(rows.data() + 16, re, im, 64, 32);
  // Energies are squares of the subband samples, hence twice the exponent.
  ch.escale[1] = 2 * ch.qmf.current_scale;
  const aacenc_sbr_bands_t& b = sbr.bands;
  aacenc_sbr_tonality(ch.tc, re, im, b.high[static_cast<size_t>(b.n_high)], ch.qmf.current_scale);
  ch.tv = {0, 0};
  aacenc_sbr_tran_detect(rows.data(), ch.escale.data(), ch.tran, b.low[0], b.low[static_cast<size_t>(b.n_low)], ch.tv, 1);
  // Runs after the detector and gets its result in tv, so the order of the two calls matters. Both
  // look at the two frames together.
  aacenc_sbr_frame_split(rows.data(), ch.escale.data(), ch.tran, b.high.data(), b.n_high, 2, 32, ch.tv);
}

// Grid, resolution and tonality correction of one channel.
void prepare_channel(aacenc_sbr_t& sbr, aacenc_sbr_chan_t& ch) {
  // The first frame's payload goes out twice (the payload lags the analysis by a frame), so its
  // grid must end where a frame ends: a transient grid would carry its last envelope into the
  // next frame, whose copy starts again at 0, and decoders part ways on such a stream (one
  // stretches the envelope, the others run its slots twice). The onset after the cleared history
  // is not coded as a transient.
  if (sbr.pl.first && ch.tv[1]) ch.tv = {0, 0};
  ch.info = aacenc_sbr_grid_frame(ch.grid, ch.tv);
  ch.grid_rec = ch.grid.grid;
  // A FIXFIX frame with a single envelope always uses the finer resolution, whatever the header
  // says. Decoders apply the same rule, so the books would not match without it.
  const int amp = ch.grid_rec.frame_class == FIXFIX && ch.info.n_env == 1 ? 0 : sbr.header.amp_res;
  if (amp != ch.amp_res) {
    ch.amp_res = amp;
    aacenc_sbr_code_set_res(ch.env_code, ch.noise_code, amp);
  }
  // Needs the finished grid, because it works out noise and harmonics per envelope of ch.info.
  aacenc_sbr_toncorr_frame(ch.tc, sbr.bands, ch.info, ch.tv, ch.tco);
}

// Delta coding of the values in place: info is the grid they follow, balance marks a coupled
// pair's second channel.
void code_values(aacenc_sbr_t& sbr, aacenc_sbr_chan_t& ch, const aacenc_sbr_frame_info_t& info, bool balance) {
  // Noise and envelopes each have their own coder state and history. Afterwards both arrays hold
  // deltas instead of values, so running this again needs freshly computed values first.
  aacenc_sbr_code_values(ch.noise.data(), nullptr, ch.noise_code, ch.df_noise.data(), info.n_noise, true,
                         sbr.header_active != 0, ch.amp_res, balance);
  aacenc_sbr_code_values(ch.env.data(), info.freq_res.data(), ch.env_code, ch.df_env.data(), info.n_env, false,
                         sbr.header_active != 0, ch.amp_res, balance);
}

// Fills env and noise with absolute values for a channel coded by itself. The transient and
// tonality results from prepare_channel must already be in place.
void plain_values(aacenc_sbr_t& sbr, aacenc_sbr_chan_t& ch) {
  envelope_values(sbr, ch);
  const int nb = sbr.bands.n_noise;
  for (int e = 0; e < ch.info.n_noise; ++e)
    for (int b = 0; b < nb; ++b)
      ch.noise[static_cast<size_t>(e * nb + b)] = aacenc_sbr_noise_index(ch.tco.noise[static_cast<size_t>(e)][static_cast<size_t>(b)]);
}

// A coupled pair sends one grid for both channels, so coupling is possible only if everything that
// shapes the grid agrees. The resolution must match too, as it fixes the step size and the books.
bool same_grid(const aacenc_sbr_chan_t& a, const aacenc_sbr_chan_t& b) {
  const aacenc_sbr_frame_info_t &x = a.info, &y = b.info;
  if (a.grid_rec.frame_class != b.grid_rec.frame_class || x.n_env != y.n_env || x.tran_env != y.tran_env ||
      a.grid_rec.pointer != b.grid_rec.pointer || a.amp_res != b.amp_res)
    return false;
  for (int i = 0; i <= x.n_env; ++i)
    if (x.borders[static_cast<size_t>(i)] != y.borders[static_cast<size_t>(i)]) return false;
  for (int i = 0; i < x.n_env; ++i)
    if (x.freq_res[static_cast<size_t>(i)] != y.freq_res[static_cast<size_t>(i)]) return false;
  return true;
}

// Bits of the channel pair element as it stands, written into 1024 bytes of scratch.
int count_cpe(const aacenc_sbr_t& sbr, bool coupled, uint8_t* scratch) {
  aacenc_core_bw bw{};
  aacenc_sbr_bitbuf_init(bw, scratch, 1024);
  // A real trial write gives the exact size, including grid and flags. The values must already be
  // delta coded.
  return write_cpe(bw, sbr, coupled);
}

// The values and coding of a channel pair: left/right, or level and balance where the stereo mode
// allows it and it is cheaper; returns the coupling flag.
bool code_pair(aacenc_sbr_t& sbr, uint8_t* scratch) {
  aacenc_sbr_chan_t& l = sbr.ch[0];
  aacenc_sbr_chan_t& r = sbr.ch[1];
  const bool try_coupled = (sbr.stereo_mode == 2 || sbr.stereo_mode == 3) && same_grid(l, r);
  // A change of coding restarts the time-delta chain: the decoder's previous values mean
  // something else.
  auto begin = [&](bool coupled) {
    // coupled_prev is the mode of the last frame. Clearing all four histories makes every first
    // envelope go along frequency.
    if (coupled != (l.coupled_prev != 0)) {
      l.env_code.valid = r.env_code.valid = 0;
      l.noise_code.valid = r.noise_code.valid = 0;
    }
  };
  // Coding a pair moves the delta histories on, so the states from before are saved to let the
  // second trial start from the same point.
  const aacenc_sbr_code_env_t le = l.env_code, ln = l.noise_code, re = r.env_code, rn = r.noise_code;
  plain_values(sbr, l);
  plain_values(sbr, r);
  begin(false);
  code_values(sbr, l, l.info, false);
  code_values(sbr, r, r.info, false);
  if (!try_coupled) return false;
  const int lr_bits = count_cpe(sbr, false, scratch);
  // Keep the left/right result while the coupled one is tried.
  const aacenc_sbr_chan_t keep_l = l, keep_r = r;
  // The coupled attempt recomputes env and noise from the energies and tonality data, which the
  // first attempt left alone. Only the coder states have to be put back.
  l.env_code = le; l.noise_code = ln; r.env_code = re; r.noise_code = rn;
  coupled_values(sbr, l, r);
  coupled_noise(sbr, l, r);
  begin(true);
  code_values(sbr, l, l.info, false);
  // The balance follows the left channel's grid and uses the balance books.
  code_values(sbr, r, l.info, true);
  // A tie goes to left/right. On success the channels already hold the coupled result; otherwise
  // the saved copies restore values, flags and histories together.
  if (count_cpe(sbr, true, scratch) < lr_bits) return true;
  l = keep_l;
  r = keep_r;
  return false;
}

}  // namespace

int aacenc_sbr_encode_frame(aacenc_sbr_t& sbr, std::array<qmf_matrix, 2>& re, std::array<qmf_matrix, 2>& im,
                            const int16_t* pcm, int stride, int* out_bytes, uint8_t* out_buf, int force_header) {
  // 1. Header decision.
  sbr.header_active = sbr.frame_count == 0 || force_header;
  // Counts up to the period and wraps to 0, which triggers the next header. With period 0 it stays
  // at 1, so only the first frame or a forced one carries a header. Forcing doesn't restart the
  // count.
  sbr.frame_count = sbr.header_period ? (sbr.frame_count + 1) % sbr.header_period : 1;
  // 3. Payload begin.
  aacenc_sbr_payload_t& pl = sbr.pl;
  aacenc_core_bw& bw = pl.bw[static_cast<size_t>(pl.cur)];
  aacenc_sbr_bitbuf_reset(bw, pl.area[static_cast<size_t>(pl.cur)].data(), 256);
  // Reserves room for the extension type, and for the CRC if there is one. Both are filled in once
  // the rest is written.
  put(bw, 0, 4);
  if (sbr.crc) put(bw, 0, 10);
  // 4. QMF analysis.
  for (int c = 0; c < sbr.analysed; ++c)
    aacenc_qmf_analysis(pcm ? pcm + c : nullptr, stride, re[static_cast<size_t>(c)], im[static_cast<size_t>(c)],
                        sbr.ch[static_cast<size_t>(c)].qmf);
  // 5. Parametric stereo: the stereo parameters, then the mono downmix in the QMF domain.
  if (sbr.ps_on) {
    // Parameters are taken before the downmix, while both input channels are still as analysed.
    // After it, only channel 0 goes on to be coded.
    aacenc_ps_analyse(sbr.ps, re[0], im[0], re[1], im[1], sbr.ch[0].qmf.current_scale,
                      sbr.ch[1].qmf.current_scale);
    aacenc_ps_downmix(sbr.ps, re[0], im[0], re[1], im[1], sbr.bands.low[0]);
  }
  // 6. Energies, tonality, transients.
  for (int c = 0; c < sbr.channels; ++c)
    analyse_channel(sbr, sbr.ch[static_cast<size_t>(c)], re[static_cast<size_t>(c)], im[static_cast<size_t>(c)]);
  // 8. to 12. Grids, tonality correction, envelopes and their coding.
  for (int c = 0; c < sbr.channels; ++c) prepare_channel(sbr, sbr.ch[static_cast<size_t>(c)]);
  bool coupled = false;
  // The trial writes overwrite re[1], so the caller can't use that matrix after a stereo frame.
  if (sbr.channels == 2) {
    // The QMF matrices are spent by now: their scratch serves the trial writes.
    coupled = code_pair(sbr, reinterpret_cast<uint8_t*>(re[1].data()));
  } else {
    plain_values(sbr, sbr.ch[0]);
    code_values(sbr, sbr.ch[0], sbr.ch[0].info, false);
  }
  // Lets the next frame's code_pair notice a change of coupling and drop its time references.
  for (int c = 0; c < sbr.channels; ++c) sbr.ch[static_cast<size_t>(c)].coupled_prev = coupled;
  sbr.header.coupling = coupled;
  // 13. Time-coding run counters.
  bool any_time = false;
  // The counter is shared: if either channel's first envelope used time coding, the run grows for
  // both. Each added step raises the bar for time coding, so sooner or later a frame starts along
  // frequency and decoders can recover there.
  for (int c = 0; c < sbr.channels; ++c) any_time = any_time || sbr.ch[static_cast<size_t>(c)].df_env[0];
  for (int c = 0; c < sbr.channels; ++c) {
    aacenc_sbr_code_env_t& s = sbr.ch[static_cast<size_t>(c)].env_code;
    s.run = any_time ? s.run + 1 : 0;
  }
  // 14. The element.
  pl.header_bits = write_header(bw, sbr);
  // The grid, flags and coded values are all final by now; with parametric stereo this also uses
  // up its pending bits.
  pl.data_bits = sbr.channels == 2 ? write_cpe(bw, sbr, coupled) : write_sce(bw, sbr);
  sbr.header.prev_coupling = coupled;
  // 17. Framing: byte alignment, the CRC and the extension type at the front.
  const int head = 4 + (sbr.crc ? 10 : 0);
  // Pads to whole bytes. With a 4-bit head, 1 header bit and 200 data bits, 205 leaves 5 over, so
  // 3 bits are added and the payload is 26 bytes.
  pl.fill_bits = (8 - (pl.header_bits + pl.data_bits + head) % 8) % 8;
  put(bw, 0, pl.fill_bits);
  const int total = head + pl.header_bits + pl.data_bits + pl.fill_bits;
  uint8_t* area = pl.area[static_cast<size_t>(pl.cur)].data();
  aacenc_core_bw front{};
  // A second writer on the same memory fills in the zeros reserved at the start, leaving
  // everything behind them as it is.
  aacenc_sbr_bitbuf_init(front, area, 256);
  if (sbr.crc) {
    // Covers all bits after the head, the padding included, so it can only be computed once those
    // are written.
    const uint32_t crc = crc10(area, head, total - head);
    put(front, 14, 4);
    put(front, crc, 10);
  } else {
    put(front, 13, 4);
  }
  // 15. One frame of delay: send the previous frame's payload (the first frame's twice).
  const int bytes_now = total / 8;
  // Three calls send payloads 1, 1 and 2: the first goes out at once and again on the second call,
  // and from then on each call sends the one before.
  int send = pl.cur;
  if (pl.first) {
    pl.first = 0;
  } else {
    send = 1 - pl.cur;
  }
  // prev_bits still describes the previous payload here, so it must not be updated until the size
  // has been taken.
  const int bytes = send == pl.cur ? bytes_now : pl.prev_bits / 8;
  // 18. Output.
  const int len = bytes > 256 ? 0 : bytes;
  sbr.payload_bytes = len;
  if (out_bytes) *out_bytes = len;
  if (out_buf && len) std::memcpy(out_buf, pl.area[static_cast<size_t>(send)].data(), static_cast<size_t>(len));
  pl.prev_bits = total;
  pl.cur = 1 - pl.cur;
  // 16. The energy history moves on.
  for (int c = 0; c < sbr.channels; ++c) {
    aacenc_sbr_chan_t& ch = sbr.ch[static_cast<size_t>(c)];
    // The newest frame becomes the one to be coded next. Its exponent has to move along with it,
    // or its energies would be read at the wrong scale.
    ch.prev_half ^= 1;
    ch.escale[0] = ch.escale[1];
  }
  return 0;
}

}  // namespace aacenc
