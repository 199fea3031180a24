// Channel element syntax: SCE/LFE and CPE down to the individual channel stream.
#include <cstring>

#include "aacdec_internal.h"

// Tallies bumped as elements are parsed; nothing in these functions reads them back to make a
// decision.
aacdec_counts aacdec_count;

static uint32_t get(aacdec_bits* b, int n) { return aacdec_bits_get(b, n); }

// Zeroing the record clears present, so aacdec_decode_ics reads a fresh ics_info unless the pair
// shares one. The rate index goes back in at once because the band tables are looked up through
// it.
static void reset_ics(aacdec_channel* ch, const aacdec_stream_info* info) {
  std::memset(&ch->ics, 0, sizeof ch->ics);
  ch->ics.sfi = static_cast<uint8_t>(info->sfi);
  ch->ics.profile = static_cast<uint8_t>(info->profile);
}

// Needs ics.sfi already set by reset_ics. present is set only on success, after max_sfb has been
// checked against the band table.
int32_t aacdec_parse_ics_info(aacdec_bits* b, aacdec_channel* ch) {
  aacdec_ics_info* ics = &ch->ics;
  const aacdec_sfi_row& row = aacdec_sfi(ics->sfi);
  ics->ics_reserved_bit = static_cast<uint8_t>(get(b, 1));
  ics->window_sequence = static_cast<uint8_t>(get(b, 2));
  ics->window_shape = static_cast<uint8_t>(get(b, 1));
  if (ics->window_sequence == EIGHT_SHORT_SEQUENCE) {
    ics->num_swb = static_cast<uint8_t>(row.num_swb_short);
    ics->max_sfb = static_cast<uint8_t>(get(b, 4));
    ics->scale_factor_grouping = static_cast<uint8_t>(get(b, 7));
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
    for (int i = 0; i < 7; ++i) {
      // A set bit, taken from the top, joins the next window to the current group; a clear one
      // opens a new group. Grouping 1100000 gives lengths 3, 1, 1, 1, 1, 1: six groups that still
      // add up to eight windows.
      if (ics->scale_factor_grouping & (0x40 >> i)) {
        ++ics->window_group_length[ics->num_window_groups - 1];
      } else {
        ics->window_group_length[ics->num_window_groups++] = 1;
      }
    }
    ++aacdec_count.short_windows;
  } else {
    ics->num_swb = static_cast<uint8_t>(row.num_swb_long);
    ics->max_sfb = static_cast<uint8_t>(get(b, 6));
    if (get(b, 1)) return AACDEC_PREDICTION_NOT_SUPPORTED;
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
  }
  // Bands beyond the rate's table (or a rate without one) cannot be decoded.
  if (ics->max_sfb > ics->num_swb || (ics->num_swb == 0 && ics->max_sfb > 0)) return AACDEC_DECODE_FRAME_ERROR;
  ics->present = 1;
  return 0;
}

// Writes one codebook per band, run by run; parse_scalefactors needs the result. Short frames give
// each group 16 entries, so group 2 starts at index 32, while a long frame has a single run from
// 0.
static int32_t parse_sections(aacdec_bits* b, aacdec_channel* ch) {
  const aacdec_ics_info& ics = ch->ics;
  bool is_short = ics.window_sequence == EIGHT_SHORT_SEQUENCE;
  int len_bits = is_short ? 3 : 5;
  uint32_t esc = is_short ? 7 : 31;
  int limit = is_short ? 128 : 64;
  uint8_t* cbs = ch->codebook();
  for (int g = 0; g < ics.num_window_groups; ++g) {
    int base = is_short ? 16 * g : 0;
    int k = 0;
    while (k < ics.max_sfb) {
      // A section of length zero leaves k where it was, so running out of bits is what ends a
      // series of them.
      if (b->avail < 0) return AACDEC_DECODE_FRAME_ERROR;
      uint8_t cb = static_cast<uint8_t>(get(b, 4));
      int len = 0;
      uint32_t inc;
      do {
        // An increment equal to esc means another follows: in a long frame 31 then 4 makes a
        // section of 35 bands. The limit test sits inside the loop so a chain of escapes stops
        // before anything is written past the array.
        inc = get(b, len_bits);
        len += static_cast<int>(inc);
        if (k + len + base > limit) return AACDEC_DECODE_FRAME_ERROR;
      } while (inc == esc);
      if (len == 0 && b->avail < 0) return AACDEC_DECODE_FRAME_ERROR;
      for (int i = k; i < k + len; ++i) {
        if (cb == RESERVED_HCB) return AACDEC_INVALID_CODE_BOOK;
        cbs[base + i] = cb;
        ++aacdec_count.codebook[cb];
      }
      k += len;
    }
    // Bands above the last section are set to 0 so no codebook from an earlier frame survives
    // there.
    for (int i = k; i < ics.num_swb; ++i) cbs[base + i] = 0;
  }
  return 0;
}

// Spectral gain, intensity position and noise energy are three separate running values. Each is
// advanced only by bands of its own kind, with Huffman symbols centred on 60, so a symbol of 60
// means no change. All three run on across group boundaries.
static int32_t parse_scalefactors(aacdec_bits* b, aacdec_channel* ch) {
  const aacdec_ics_info& ics = ch->ics;
  const uint16_t* tree = aacdec_books[12].tree;
  int sf = ch->global_gain;
  int ip = 0;
  const uint8_t* cbs = ch->codebook();
  int16_t* out = ch->scalefactor();
  bool is_short = ics.window_sequence == EIGHT_SHORT_SEQUENCE;
  for (int g = 0; g < ics.num_window_groups; ++g) {
    for (int band = 0; band < ics.max_sfb; ++band) {
      int idx = (is_short ? 16 * g : 0) + band;
      int cb = cbs[idx];
      if (cb == ZERO_HCB) {
        out[idx] = 0;
      } else if (cb == NOISE_HCB) {
        if (!ch->noise_started) {
          // The first noise band carries a 9-bit value instead of a Huffman difference: a
          // global_gain of 150 and a read value of 266 give 150 - 90 + 266 - 256 = 70.
          ch->noise_energy = ch->global_gain - 90 + static_cast<int32_t>(get(b, 9)) - 256;
          ch->noise_started = 1;
        } else {
          ch->noise_energy += static_cast<int32_t>(aacdec_huff_decode(b, tree)) - 60;
        }
        out[idx] = static_cast<int16_t>(ch->noise_energy);
        ch->noise_bands[idx >> 3] = static_cast<uint8_t>(ch->noise_bands[idx >> 3] | (1 << (idx & 7)));
      } else if (cb == INTENSITY_HCB || cb == INTENSITY_HCB2) {
        ip += static_cast<int>(aacdec_huff_decode(b, tree)) - 60;
        out[idx] = static_cast<int16_t>(ip - 100);
      } else {
        // With a global_gain of 120, a first symbol of 62 moves sf to 122 and stores 22.
        sf += static_cast<int>(aacdec_huff_decode(b, tree)) - 60;
        out[idx] = static_cast<int16_t>(sf - 100);
      }
    }
  }
  return 0;
}

// Layout of pulse: [0] present flag, [1] pulse count minus one, [2] starting band, [3..6] position
// offsets, [7..10] the 4-bit values that go with them.
static int32_t parse_pulse(aacdec_bits* b, aacdec_channel* ch) {
  std::memset(ch->pulse, 0, sizeof ch->pulse);
  ch->pulse[0] = static_cast<uint8_t>(get(b, 1));
  if (!ch->pulse[0]) return 0;
  ++aacdec_count.pulses;
  ch->pulse[1] = static_cast<uint8_t>(get(b, 2));
  ch->pulse[2] = static_cast<uint8_t>(get(b, 6));
  for (int i = 0; i <= ch->pulse[1]; ++i) {
    ch->pulse[3 + i] = static_cast<uint8_t>(get(b, 5));
    ch->pulse[7 + i] = static_cast<uint8_t>(get(b, 4));
  }
  if (ch->ics.window_sequence == EIGHT_SHORT_SEQUENCE) return 0;
  // Pulses must land inside the spectrum, from a band of the table.
  if (ch->pulse[2] >= ch->ics.num_swb) return AACDEC_DECODE_FRAME_ERROR;
  int k = aacdec_sfi(ch->ics.sfi).swb_long[ch->pulse[2]];
  // Offsets are unsigned, so positions never decrease and testing the last pulse covers the
  // earlier ones.
  for (int i = 0; i <= ch->pulse[1]; ++i) k += ch->pulse[3 + i];
  if (k >= 1024) return AACDEC_DECODE_FRAME_ERROR;
  return 0;
}

// Filters are coded from the top of the spectrum down: each one ends where the previous one began.
// With 40 bands, lengths 10 and 12 cover bands 30 to 39 and then 18 to 29.
static int32_t parse_tns(aacdec_bits* b, aacdec_channel* ch) {
  bool is_short = ch->ics.window_sequence == EIGHT_SHORT_SEQUENCE;
  int windows = is_short ? 8 : 1;
  std::memset(ch->n_filt, 0, sizeof ch->n_filt);
  for (int w = 0; w < windows; ++w) {
    int n_filt = static_cast<int>(get(b, is_short ? 1 : 2));
    ch->n_filt[w] = static_cast<uint8_t>(n_filt);
    if (!n_filt) continue;
    int coef_res = static_cast<int>(get(b, 1));
    int top = ch->ics.num_swb;
    for (int f = 0; f < n_filt; ++f) {
      aacdec_tns_filt* t = &ch->tns_filter[w][f];
      std::memset(t, 0, sizeof *t);
      int length = static_cast<int>(get(b, is_short ? 4 : 6));
      int bottom = top - length;
      if (bottom < 0) return AACDEC_TNS_RANGE_ERROR;
      int order = static_cast<int>(get(b, is_short ? 3 : 5));
      t->start_band = static_cast<uint8_t>(bottom);
      t->end_band = static_cast<uint8_t>(top);
      // Stays at the uncompressed resolution even when fewer bits are read per coefficient,
      // because aacdec_tns_filter picks its table by it.
      t->coef_bits = static_cast<uint8_t>(coef_res + 3);
      t->order = static_cast<uint8_t>(order > 12 ? 12 : order);
      t->direction = 1;
      if (order) {
        ++aacdec_count.tns_filters;
        t->direction = get(b, 1) ? -1 : 1;
        int compress = static_cast<int>(get(b, 1));
        int width = coef_res + 3 - compress;
        for (int i = 0; i < order; ++i) {
          int v = static_cast<int>(get(b, width));
          // With a width of 3, a raw 6 has its top bit set and becomes 6 - 8 = -2.
          if (v & (1 << (width - 1))) v -= 1 << width;  // sign-extend
          t->coef[i] = static_cast<int8_t>(v);
        }
      }
      top = bottom;
    }
  }
  return 0;
}

// ms[0] holds the mode and ms[1 + band] one bit per window group. The flags are cleared first, so
// modes other than 1 and 2 leave every band off.
static void parse_ms_mask(aacdec_bits* b, aacdec_channel* ch) {
  uint8_t* ms = ch->ms_mask();
  ms[0] = static_cast<uint8_t>(get(b, 2));
  std::memset(ms + 1, 0, 64);
  const aacdec_ics_info& ics = ch->ics;
  if (ms[0] == 1) {
    for (int g = 0; g < ics.num_window_groups; ++g)
      for (int band = 0; band < ics.max_sfb; ++band)
        if (get(b, 1)) {
          ms[1 + band] = static_cast<uint8_t>(ms[1 + band] | (1 << g));
          ++aacdec_count.ms_bands;
        }
  } else if (ms[0] == 2) {
    // 0xFF sets the bit of all eight possible groups, whatever the grouping.
    std::memset(ms + 1, 0xFF, ics.max_sfb);
    aacdec_count.ms_bands += ics.max_sfb;
  }
}

// The order is fixed by the bitstream and by dependencies: the window layout sizes the sections,
// and the codebooks decide which kind of scale factor each band has. The first error ends the
// parse, leaving the channel partly filled.
int32_t aacdec_decode_ics(aacdec_bits* b, aacdec_channel* ch) {
  ch->global_gain = static_cast<uint8_t>(get(b, 8));
  if (!ch->ics.present) {
    int32_t r = aacdec_parse_ics_info(b, ch);
    if (r) return r;
  }
  bool is_short = ch->ics.window_sequence == EIGHT_SHORT_SEQUENCE;
  if (is_short) {
    // A short frame with few groups writes only their entries, so all 8 x 16 are cleared
    // beforehand.
    std::memset(ch->codebook(), 0, 128);
    std::memset(ch->scalefactor(), 0, 128 * sizeof(int16_t));
  }
  int32_t r = parse_sections(b, ch);
  if (!r) r = parse_scalefactors(b, ch);
  if (!r) r = parse_pulse(b, ch);
  if (r) return r;
  ch->tns_present = static_cast<uint8_t>(get(b, 1));
  if (ch->tns_present) {
    r = parse_tns(b, ch);
    if (r) return r;
  }
  if (get(b, 1)) return AACDEC_UNIMPLEMENTED_GAIN_CONTROL;
  return is_short ? aacdec_decode_spectrum_short(b, ch) : aacdec_decode_spectrum_long(b, ch);
}

int32_t aacdec_decode_sce(aacdec_bits* b, aacdec_channel* ch, const aacdec_stream_info* info,
                          uint8_t* tag) {
  reset_ics(ch, info);
  ch->common_window = 0;
  ch->tag = static_cast<uint8_t>(get(b, 4));
  *tag = ch->tag;
  return aacdec_decode_ics(b, ch);
}

int32_t aacdec_decode_cpe(aacdec_bits* b, aacdec_channel* ch0, aacdec_channel* ch1,
                          const aacdec_stream_info* info, aacdec_crc* crc, uint8_t* tag) {
  ch0->tag = static_cast<uint8_t>(get(b, 4));
  *tag = ch0->tag;
  reset_ics(ch0, info);
  reset_ics(ch1, info);
  ch0->common_window = static_cast<uint8_t>(get(b, 1));
  ch1->common_window = ch0->common_window;
  // Without a common window no mask is read, so the mode left by the previous frame has to be
  // cleared here.
  ch0->ms_mask()[0] = 0;
  if (ch0->common_window) {
    int32_t r = aacdec_parse_ics_info(b, ch0);
    if (r) return r;
    // The copy carries present along, which keeps aacdec_decode_ics from reading a second ics_info
    // for either channel.
    ch1->ics = ch0->ics;
    parse_ms_mask(b, ch0);
  }
  int32_t r = aacdec_decode_ics(b, ch0);
  if (r) return r;
  int region = crc->active ? aacdec_crc_region_begin(crc, b, 128) : -1;
  r = aacdec_decode_ics(b, ch1);
  // The region is closed before r is returned, so an error in the second channel does not leave it
  // open.
  if (region >= 0) aacdec_crc_region_end(crc, b, region);
  return r;
}
