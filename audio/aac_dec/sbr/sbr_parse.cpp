// SBR payload parsing: sbr_single_channel_element() and sbr_channel_pair_element() with the grid,
// coding directions, inverse filtering, envelope and noise Huffman data, harmonics and extended
// data, the frame-information check and the CRC-10.
#include <cstring>

#include "audio/sbr_tables.h"
#include "sbr_internal.h"

namespace {

// Binary code trees, one per codebook: node n has entries [2n] (bit 0) and [2n + 1] (bit 1); an
// entry of 0 or more is the next node, a negative entry a leaf whose value is entry + 64.
struct tree_set {
  // An entry is one signed byte, so a leaf can hold values from -64 to 63 and a link can name
  // nodes up to 127.
  int8_t nodes[10][2 * 128];
  int count[10];
};

// Each code is walked from its top bit, and nodes are added on first visit. Code 10 (two bits)
// puts a link to node 1 at entry 1 of the root, then its leaf at entry 2, the bit 0 side of node
// 1.
tree_set build_trees() {
  tree_set t{};
  for (int bk = 0; bk < 10; ++bk) {
    const sbr_huff_book& book = sbr_books[bk];
    int used = 1;
    int8_t* n = t.nodes[bk];
    for (size_t i = 0; i < book.codes.size(); ++i) {
      const aac_huff_code c = book.codes[i];
      int node = 0;
      for (int bit = c.length - 1; bit >= 0; --bit) {
        int b = (c.code >> bit) & 1;
        int8_t& e = n[2 * node + b];
        // The last bit stores the value, which is the index less the book's lav. With a lav of 10,
        // index 0 is the value -10, stored as -74.
        if (bit == 0) {
          e = static_cast<int8_t>(static_cast<int>(i) - book.lav - 64);
        } else {
          // Zero can mark an unassigned link because no code leads back to the root, which is also
          // why numbering starts at 1.
          if (e == 0) e = static_cast<int8_t>(used++);
          node = e;
        }
      }
    }
    t.count[bk] = used;
  }
  return t;
}

const tree_set& trees() {
  static const tree_set t = build_trees();
  return t;
}

// The templates have every freq_res set to 1 and no transient (-1). parse_grid clears the
// resolutions when the stream's bit is 0.
constexpr aacdec_sbr_frame_info_t kFixFix[3] = {
    {0, 1, {0, 16}, {1}, -1, 1, {0, 16}},
    {0, 2, {0, 8, 16}, {1, 1}, -1, 2, {0, 8, 16}},
    {0, 4, {0, 4, 8, 12, 16}, {1, 1, 1, 1}, -1, 2, {0, 8, 16}},
};

uint32_t get(aacdec_bits* b, int n) { return aacdec_bits_get(b, n); }

// Width of the pointer field, whose accepted values are 0 to n.
int bits_for(int n) { return 31 - aacdec_norm(n); }

// False means too many envelopes or a pointer above n, with fi left partly filled. Border order is
// not tested here, so a caller must run aacdec_sbr_check_frame_info before it uses the grid.
bool parse_grid(aacdec_bits* b, aacdec_sbr_frame_info_t* fi, int n_slots) {
  std::memset(fi, 0, sizeof *fi);
  fi->frame_class = static_cast<uint8_t>(get(b, 2));
  int n = 0, pointer = 0, mid = 0;
  uint8_t* bd = fi->borders;
  switch (fi->frame_class) {
    case 0: {
      n = 1 << get(b, 2);
      // The two bits give 1, 2, 4 or 8 envelopes, and 8 is refused.
      if (n > 5) return false;
      int res = static_cast<int>(get(b, 1));
      *fi = kFixFix[n == 1 ? 0 : n == 2 ? 1 : 2];
      if (n_slots != 16) {
        // Other slot counts have no template: equal envelopes over the frame.
        fi->n_env = static_cast<uint8_t>(n);
        for (int i = 0; i <= n; ++i) bd[i] = static_cast<uint8_t>(i * n_slots / n);
        fi->noise_borders[0] = 0;
        fi->noise_borders[fi->n_noise] = static_cast<uint8_t>(n_slots);
        if (fi->n_noise == 2) fi->noise_borders[1] = bd[n / 2];
      }
      if (!res) std::memset(fi->freq_res, 0, sizeof fi->freq_res);
      return true;
    }
    // The end varies, and the inner borders are coded backwards from it in steps of 2, 4, 6 or 8.
    // With 16 slots, an end offset of 1, three envelopes and step codes 0 and 1, the borders are
    // 0, 11, 15, 17.
    case 1: {
      int last = n_slots + static_cast<int>(get(b, 2));
      n = static_cast<int>(get(b, 2)) + 1;
      bd[n] = static_cast<uint8_t>(last);
      for (int i = 0; i < n - 1; ++i) {
        last -= 2 * static_cast<int>(get(b, 2)) + 2;
        // Clamping keeps a negative border from wrapping in the byte. It then equals bd[0], so the
        // rising-order check refuses the grid.
        bd[n - 1 - i] = static_cast<uint8_t>(last < 0 ? 0 : last);
      }
      bd[0] = 0;
      pointer = static_cast<int>(get(b, bits_for(n)));
      if (pointer > n) return false;
      // The pointer counts back from the end: with three envelopes, 1 gives border 3, 2 gives
      // border 2 and 3 gives border 1.
      fi->transient = static_cast<int8_t>(pointer == 0 ? -1 : n + 1 - pointer);
      // In this class the resolutions arrive last envelope first, unlike in the other two variable
      // classes.
      for (int i = n - 1; i >= 0; --i) fi->freq_res[i] = static_cast<uint8_t>(get(b, 1));
      mid = pointer <= 1 ? bd[n - 1] : bd[fi->transient];
      break;
    }
    // Mirror of case 1: the start varies, the end is fixed and the steps run forwards. A start of
    // 2 with step codes 1 and 0 gives 2, 6, 8, 16.
    case 2: {
      int first = static_cast<int>(get(b, 2));
      n = static_cast<int>(get(b, 2)) + 1;
      bd[0] = static_cast<uint8_t>(first);
      for (int i = 0; i < n - 1; ++i) {
        first += 2 * static_cast<int>(get(b, 2)) + 2;
        bd[i + 1] = static_cast<uint8_t>(first > 255 ? 255 : first);
      }
      bd[n] = static_cast<uint8_t>(n_slots);
      pointer = static_cast<int>(get(b, bits_for(n)));
      if (pointer > n) return false;
      fi->transient = static_cast<int8_t>(pointer <= 1 ? -1 : pointer - 1);
      for (int i = 0; i < n; ++i) fi->freq_res[i] = static_cast<uint8_t>(get(b, 1));
      // Here pointers 0 and 1 both mean no transient but split the noise differently: after the
      // first envelope, or before the last.
      mid = pointer == 0 ? bd[1] : pointer == 1 ? bd[n - 1] : bd[fi->transient];
      break;
    }
    // Both ends vary, and the borders are filled inwards from each. A start of 1, an end of 17 and
    // one step code 0 per side give 1, 3, 15, 17. The two runs may cross, which only the later
    // check detects.
    default: {
      int first = static_cast<int>(get(b, 2));
      int last = n_slots + static_cast<int>(get(b, 2));
      int r0 = static_cast<int>(get(b, 2)), r1 = static_cast<int>(get(b, 2));
      n = r0 + r1 + 1;
      if (n > 5) return false;
      bd[0] = static_cast<uint8_t>(first);
      for (int i = 0; i < r0; ++i) {
        first += 2 * static_cast<int>(get(b, 2)) + 2;
        bd[i + 1] = static_cast<uint8_t>(first > 255 ? 255 : first);
      }
      bd[n] = static_cast<uint8_t>(last);
      for (int i = 0; i < r1; ++i) {
        last -= 2 * static_cast<int>(get(b, 2)) + 2;
        bd[n - 1 - i] = static_cast<uint8_t>(last < 0 ? 0 : last);
      }
      pointer = static_cast<int>(get(b, bits_for(n)));
      if (pointer > n) return false;
      fi->transient = static_cast<int8_t>(pointer == 0 ? -1 : n + 1 - pointer);
      for (int i = 0; i < n; ++i) fi->freq_res[i] = static_cast<uint8_t>(get(b, 1));
      mid = pointer <= 1 ? bd[n - 1] : bd[fi->transient];
      break;
    }
  }
  fi->n_env = static_cast<uint8_t>(n);
  fi->noise_borders[0] = bd[0];
  // A single envelope has one noise floor. Otherwise there are two, split at mid, which is taken
  // from an envelope border as the check demands.
  if (n == 1) {
    fi->n_noise = 1;
    fi->noise_borders[1] = bd[1];
  } else {
    fi->n_noise = 2;
    fi->noise_borders[1] = static_cast<uint8_t>(mid);
    fi->noise_borders[2] = bd[n];
  }
  return true;
}

// Needs the grid's counts, and must run before the envelope and noise data because each flag
// selects the codebook there: 0 codes across frequency, 1 across time.
void parse_dtdf(aacdec_bits* b, aacdec_sbr_frame_t* f) {
  for (int i = 0; i < f->info.n_env; ++i) f->dir_env[i] = static_cast<uint8_t>(get(b, 1));
  for (int i = 0; i < f->info.n_noise; ++i) f->dir_noise[i] = static_cast<uint8_t>(get(b, 1));
}

void parse_invf(aacdec_bits* b, aacdec_sbr_frame_t* f, int n) {
  for (int i = 0; i < n; ++i) f->invf[i] = static_cast<uint8_t>(get(b, 2));
}

// The stored values are still deltas, packed envelope after envelope, except the first of a
// frequency-coded envelope, which is absolute. The coupling field must be set beforehand.
bool parse_envelope(aacdec_bits* b, aacdec_sbr_frame_t* f, const aacdec_sbr_header_t* h) {
  const aacdec_sbr_freq_bands_t* t = h->bands;
  // A fixed grid with one envelope overrides the header's resolution.
  f->amp_res = (f->info.frame_class == 0 && f->info.n_env == 1) ? 0 : h->amp_res;
  const bool bal = f->coupling == 2;
  int total = 0;
  for (int e = 0; e < f->info.n_env; ++e) total += f->info.freq_res[e] ? t->n_hi : t->n_lo;
  // The total is tested before anything is written to env; five envelopes of 48 bands would just
  // pass.
  if (total > 240) return false;
  f->n_values = total;
  int start_bits, tb, fb;
  if (f->amp_res == 0) {
    start_bits = bal ? 6 : 7;
    tb = bal ? SBR_BOOK_T_BAL15 : SBR_BOOK_T_ENV15;
    fb = bal ? SBR_BOOK_F_BAL15 : SBR_BOOK_F_ENV15;
  } else {
    start_bits = bal ? 5 : 6;
    tb = bal ? SBR_BOOK_T_BAL30 : SBR_BOOK_T_ENV30;
    fb = bal ? SBR_BOOK_F_BAL30 : SBR_BOOK_F_ENV30;
  }
  // Values of the second coupled channel are stored doubled, so a decoded -3 becomes -6.
  const int shift = bal ? 1 : 0;
  int at = 0;
  for (int e = 0; e < f->info.n_env; ++e) {
    const int nb = f->info.freq_res[e] ? t->n_hi : t->n_lo;
    if (f->dir_env[e] == 0) {
      f->env[at++] = static_cast<int32_t>(get(b, start_bits)) << shift;
      for (int k = 1; k < nb; ++k) f->env[at++] = aacdec_sbr_huff_decode(b, fb) * (1 << shift);
    } else {
      for (int k = 0; k < nb; ++k) f->env[at++] = aacdec_sbr_huff_decode(b, tb) * (1 << shift);
    }
  }
  return true;
}

void parse_noise(aacdec_bits* b, aacdec_sbr_frame_t* f, const aacdec_sbr_header_t* h) {
  const int nq = h->bands->n_q;
  const bool bal = f->coupling == 2;
  const int shift = bal ? 1 : 0;
  const int tb = bal ? SBR_BOOK_T_NOISE_BAL30 : SBR_BOOK_T_NOISE30;
  const int fb = bal ? SBR_BOOK_F_BAL30 : SBR_BOOK_F_ENV30;
  for (int n = 0; n < f->info.n_noise; ++n) {
    // Each noise floor has five places whatever n_q is, so the second starts at index 5.
    int32_t* v = f->noise + 5 * n;
    if (f->dir_noise[n]) {
      for (int k = 0; k < nq; ++k) v[k] = aacdec_sbr_huff_decode(b, tb) * (1 << shift);
    } else {
      v[0] = static_cast<int32_t>(get(b, 5)) << shift;
      for (int k = 1; k < nq; ++k) v[k] = aacdec_sbr_huff_decode(b, fb) * (1 << shift);
    }
  }
}

void parse_sinusoidal(aacdec_bits* b, aacdec_sbr_frame_t* f, const aacdec_sbr_header_t* h) {
  std::memset(f->harmonic, 0, sizeof f->harmonic);
  if (get(b, 1))
    for (int k = 0; k < h->bands->n_hi; ++k) f->harmonic[k] = static_cast<uint8_t>(get(b, 1));
}

bool parse_extension(aacdec_bits* b, aacdec_sbr_header_t* h, aacdec_ps_t* ps) {
  if (!get(b, 1)) return true;
  int32_t size = static_cast<int32_t>(get(b, 4));
  // The size is in bytes, and 15 is an escape: 15 followed by 3 means 18 bytes, or 144 bits.
  if (size == 15) size += static_cast<int32_t>(get(b, 8));
  int32_t left = 8 * size;
  bool ps_seen = false;
  // Fewer than eight bits cannot hold another element; they are padding, skipped at the end.
  while (left > 7) {
    const int id = static_cast<int>(get(b, 2));
    left -= 2;
    if (id == 2) {
      if (ps_seen || !ps) return false;
      if (h->channel_mode != 1 && h->channel_mode != 4) return false;
      ps_seen = true;
      if (!ps->suppress && aacdec_sbr_routines.ps) {
        // Read whole; a read past the extension is a frame error below. From here on the
        // stream is mono with parametric stereo.
        left -= aacdec_ps_parse(ps, b, left);
        h->channel_mode = 4;
      } else {
        // Downmix asked, a tool opened for stereo, or real-valued QMF rows with no imaginary
        // parts for PS to work on: skipped in whole bytes, the frame stays mono.
        ps->present = 0;
        aacdec_bits_skip(b, (left / 8) * 8);
        left -= (left / 8) * 8;
      }
    } else {
      // An unknown id takes all remaining whole bytes: with 22 bits left, 16 are skipped and 6
      // remain, which ends the loop.
      aacdec_bits_skip(b, (left / 8) * 8);
      left -= (left / 8) * 8;
    }
  }
  if (left < 0) {
    h->frame_error = 1;
    return false;
  }
  aacdec_bits_skip(b, left);
  return true;
}

}  // namespace

int aacdec_sbr_tree_nodes(int book) { return trees().count[book]; }

int aacdec_sbr_huff_decode(aacdec_bits* b, int book) {
  const int8_t* n = trees().nodes[book];
  int node = 0;
  // An unassigned entry is 0 and leads back to the root, so the bound stops a walk that finds no
  // leaf; the result is then 0.
  for (int guard = 0; guard < 32; ++guard) {
    int8_t e = n[2 * node + static_cast<int>(aacdec_bits_get(b, 1))];
    if (e < 0) return e + 64;
    node = e;
  }
  return 0;
}

int aacdec_sbr_check_frame_info(const aacdec_sbr_frame_info_t* fi, int n_slots) {
  const int n = fi->n_env;
  if (n < 1 || n > 5 || fi->n_noise < 1 || fi->n_noise > 2 || n_slots != 16) return 0;
  const uint8_t* bd = fi->borders;
  if (bd[0] >= bd[n] || bd[0] > 3 || bd[n] < 16 || bd[n] > 19) return 0;
  for (int i = 0; i < n; ++i)
    if (bd[i] >= bd[i + 1]) return 0;
  // A transient of -1, meaning none, passes this test.
  if (fi->transient > n) return 0;
  if (n == 1 && fi->n_noise > 1) return 0;
  const uint8_t* nb = fi->noise_borders;
  if (nb[0] != bd[0] || nb[fi->n_noise] != bd[n]) return 0;
  for (int i = 0; i < fi->n_noise; ++i)
    if (nb[i] >= nb[i + 1]) return 0;
  // Every noise border must coincide with an envelope border.
  for (int i = 0; i <= fi->n_noise; ++i) {
    bool found = false;
    for (int k = 0; k <= n; ++k) found |= bd[k] == nb[i];
    if (!found) return 0;
  }
  return 1;
}

int aacdec_sbr_crc_check(aacdec_bits* b, int32_t length) {
  const uint32_t crc = get(b, 10);
  aacdec_bits c;
  // The checksum runs over a copy, so b is left just after the ten CRC bits, ready for the payload
  // to be parsed.
  aacdec_bits_copy(&c, b);
  if (length > c.avail) length = c.avail;
  if (length <= 0) return 0;
  uint32_t reg = 0;
  while (length > 0) {
    const int n = length > 16 ? 16 : length;
    const uint32_t v = aacdec_bits_get(&c, n);
    for (int i = n - 1; i >= 0; --i) {
      const uint32_t in = (v >> i) & 1;
      const uint32_t top = (reg >> 9) & 1;
      reg = (reg << 1) & 0x3FF;
      // The polynomial's x^10 term is implied by the bit shifted out. From an empty register, a
      // first bit of 1 gives 0x233.
      if (in != top) reg ^= 0x233;
    }
    length -= n;
  }
  return (reg & 0x3FF) == crc ? 1 : 0;
}

int aacdec_sbr_parse_sce(aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f, aacdec_ps_t* ps, aacdec_bits* b) {
  f->coupling = 0;
  if (get(b, 1)) get(b, 4);
  if (!parse_grid(b, &f->info, h->time_slots) || !aacdec_sbr_check_frame_info(&f->info, h->time_slots))
    return 0;
  parse_dtdf(b, f);
  // A first envelope coded across frequency needs no values from the previous frame, so decoding
  // can recover here from an earlier error. A time-coded one leaves the flag as it was.
  if (f->dir_env[0] == 0) h->frame_error = 0;
  parse_invf(b, f, h->bands->n_invf);
  if (!parse_envelope(b, f, h)) return 0;
  parse_noise(b, f, h);
  parse_sinusoidal(b, f, h);
  return parse_extension(b, h, ps) ? 1 : 0;
}

int aacdec_sbr_parse_cpe(aacdec_sbr_header_t* h, aacdec_sbr_frame_t* l, aacdec_sbr_frame_t* r, aacdec_bits* b) {
  if (get(b, 1)) get(b, 8);
  if (h->channel_mode != 2) {
    h->sync = SBR_SYNC_UPSAMPLE;
    return 0;
  }
  const bool coupled = get(b, 1) != 0;
  l->coupling = coupled ? 1 : 0;
  // The value 2 makes parse_envelope and parse_noise use the balance codebooks for the right
  // channel.
  r->coupling = coupled ? 2 : 0;
  if (!parse_grid(b, &l->info, h->time_slots) || !aacdec_sbr_check_frame_info(&l->info, h->time_slots))
    return 0;
  if (coupled) {
    r->info = l->info;
  } else if (!parse_grid(b, &r->info, h->time_slots) ||
             !aacdec_sbr_check_frame_info(&r->info, h->time_slots)) {
    return 0;
  }
  parse_dtdf(b, l);
  parse_dtdf(b, r);
  // Both channels must start independently of the previous frame before the shared error flag is
  // cleared.
  if (l->dir_env[0] == 0 && r->dir_env[0] == 0) h->frame_error = 0;
  const int ni = h->bands->n_invf;
  parse_invf(b, l, ni);
  // The order follows the bitstream: a coupled pair sends left envelope, left noise, right
  // envelope, right noise, while an uncoupled pair sends both envelopes first. The right noise
  // comes last in both, so it is read after the branches.
  if (coupled) {
    std::memcpy(r->invf, l->invf, sizeof r->invf);
    if (!parse_envelope(b, l, h)) return 0;
    parse_noise(b, l, h);
    if (!parse_envelope(b, r, h)) return 0;
  } else {
    parse_invf(b, r, ni);
    if (!parse_envelope(b, l, h)) return 0;
    if (!parse_envelope(b, r, h)) return 0;
    parse_noise(b, l, h);
  }
  parse_noise(b, r, h);
  parse_sinusoidal(b, l, h);
  parse_sinusoidal(b, r, h);
  // With no PS state passed, a parametric stereo element in a channel pair makes the parse fail.
  return parse_extension(b, h, nullptr) ? 1 : 0;
}
