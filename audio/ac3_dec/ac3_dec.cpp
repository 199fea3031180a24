// AC-3 decoder core.  Frames arrive as 16-bit words (first stream byte in the upper half);
// each command 3 unpacks one audio block, decodes every channel into Q31 coefficients, mixes
// them into the output channels (the coefficients of channels of one block type, then one
// inverse transform per output channel) and windows once per output channel.
#include "audio/ac3_dec.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "audio/ac3_tables.h"
#include "audio/fixed.h"

namespace {

using ac3::kBandSize;
using ac3::kBandStart;

constexpr int kMaxCh = 5;   // full-bandwidth channels
constexpr int kCpl = 5;     // index of the coupling channel in per-channel arrays
constexpr int kLfe = 6;     // index of the low-frequency channel
// The largest Q31 value stands in for 1.0, so multiplying by it is not an exact identity.
// channel_gain compares the caller's scale with it and leaves the multiply out, and decode_block
// likewise looks for a matrix entry at the maximum before it skips the mix.
constexpr int32_t kOne = 0x7FFFFFFF;
constexpr int32_t kHalf = 0x40000000;
constexpr int32_t kR2 = 0x5A82799A;       // 0.7071
constexpr int32_t k5946 = 0x4C1BF829;
constexpr int32_t k8409 = 0x6BA27E65;
constexpr int32_t k3536 = 0x2D413CCD;
constexpr int32_t k4204 = 0x35D13F33;

// Slots of the stream's channels per acmod, in A/52 channel order.
constexpr std::array<std::array<int8_t, 5>, 8> kInSlots = {{
    {0, 2, -1, -1, -1}, {1, -1, -1, -1, -1}, {0, 2, -1, -1, -1}, {0, 1, 2, -1, -1},
    {0, 2, 3, -1, -1}, {0, 1, 2, 3, -1}, {0, 2, 3, 4, -1}, {0, 1, 2, 3, 4},
}};
constexpr std::array<uint8_t, 8> kNfChans = {2, 1, 2, 3, 3, 4, 4, 5};
constexpr std::array<uint8_t, 8> kFronts = {2, 1, 2, 3, 2, 3, 2, 3};
constexpr std::array<uint8_t, 8> kSurrounds = {0, 0, 0, 0, 1, 1, 2, 2};

// Work buffers carved from the caller's area.
struct work_area {
  // Row 5 stays unused: the mantissas of the coupling channel are scaled straight into the row of
  // each coupled channel, above that channel's own bins.
  std::array<std::array<int32_t, 256>, 7> coef;     // per decoded channel (5 fbw, -, LFE)
  // These rows outlive the block. When a block is concealed nothing new is written here, so the
  // transform values of the block before are windowed again.
  std::array<std::array<int32_t, 256>, 6> current;  // per output channel
  std::array<std::array<int32_t, 2>, 128> fft;
  std::array<int32_t, 256> tvals;                   // one channel's transform values
};
// The caller sizes its area by kAc3DecWorkBytes without seeing this struct, so growing a buffer
// beyond that constant must stop the build here.
static_assert(sizeof(work_area) <= kAc3DecWorkBytes);

// Position and limit count bits, not words. The frame is borrowed: block 0 sets the pointer and
// blocks 1 to 5 go on reading through it, so the caller's frame has to stay in place until the
// sixth block is done.
struct bit_reader {
  const uint16_t* frame = nullptr;
  uint32_t limit_bits = 0;   // bits of the frame; reads past give zeros
  uint32_t pos = 0;
  bool overrun = false;
};

// A set of up to eight segments (a 3-bit count plus one) that shift the masking curve. nseg of 0
// means that no adjustment is in force; the arrays may then still hold old segments.
struct delta_info {
  uint8_t nseg = 0;
  std::array<uint8_t, 8> offst{}, len{}, ba{};
};

// One instance serves the whole decoder, so there is one stream at a time and no re-entrancy.
// Fields in the block section carry over when a block says "reuse", which is why blocks have to be
// decoded in order.
struct decoder_state {
  bool first_call_done = false;
  // 0 decodes, 1 repeats the last block, 2 and above mute. It is cleared at block 0 and otherwise
  // kept, so a block that breaks off also governs the rest of its frame, whose bit position is no
  // longer known.
  int16_t block_status = 0;
  // Count of concealed blocks in a row, compared with the caller's conceal_limit; a block that
  // starts with status 0 and an error code that is not positive sets it back to 0.
  uint16_t concealed = 0;
  int last_output = -1;
  int last_lfe_out = -1;
  uint32_t fatal = 0, warning = 0;
  work_area* work = nullptr;
  bit_reader br;

  // Bit-stream information.
  int fscod, frmsizecod, frame_words, bsid, bsmod, acmod, cmixlev, surmixlev, dsurmod, lfeon;
  int dialnorm, compre, compr, langcode, langcod, audprodie, mixlevel, roomtyp;
  int dialnorm2, compr2e, compr2, langcod2e, langcod2, audprodi2e, mixlevel2, roomtyp2;
  int copyrightb, origbs, xbsi1e, dmixmod, ltrtcmixlev, ltrtsurmixlev, lorocmixlev, lorosurmixlev;
  int xbsi2e, dsurexmod, dheadphonmod, adconvtyp, xbsi2, encinfo;
  int timecod1e, timecod1, timecod2e, timecod2, addbsie, addbsil;
  int rate_shift, karaoke, ext1, ext2;
  int nfchans, nchans;

  // Block fields kept from block to block.
  std::array<uint8_t, kMaxCh> blksw{}, dithflag{}, chincpl{}, chexpstr{}, gainrng{};
  // Bits 27 and up hold a signed power of two and the bits below a fraction. The code 0x20 becomes
  // 32 * 2^22 = 2^27, one whole step, which channel_gain turns into a gain of 2.
  std::array<int, 2> dynrng{};   // gain words (code in bits 22-29)
  int cplinu = 0, phsflginu = 0, cplbegf = 0, cplendf = 0, cplstrtmant = 0, cplendmant = 0;
  int ncplsubnd = 0, ncplbnd = 0;
  // 1 joins a sub-band to the one before it, so both share a coordinate. Entry 0 stays 0, and the
  // loops test for sub-band 0 separately.
  std::array<uint8_t, 18> cplbndstrc{};
  // Coordinates are kept per sub-band, not per band: joined sub-bands hold copies, so
  // coupling_coord can index by sub-band without walking the band structure.
  std::array<std::array<int32_t, 18>, kMaxCh> cplco_mant{};
  std::array<std::array<int, 18>, kMaxCh> cplco_exp{};
  int nrematbd = 0;
  std::array<uint8_t, 4> rematflg{};
  bool any_remat = false;
  int cplexpstr = 0, lfeexpstr = 0;
  std::array<int, 7> endmant{};
  std::array<int, 7> strtmant{};
  std::array<std::array<uint8_t, 256>, 7> exps{};
  std::array<std::array<uint8_t, 256>, 7> bap{};
  std::array<bool, 7> realloc{};
  int sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
  int csnroffst = 0;
  std::array<int, 7> fsnroffst{}, fgaincod{};
  int cplfleak = 0, cplsleak = 0;
  std::array<delta_info, 6> delta{};   // 0-4 channels, 5 coupling
  // The value 7 switches off the second term of coupling_coord; it is what block 0 sets before the
  // skip field may choose another mode.
  int skip_sel = 7, skip_mode = 0;
  std::array<uint8_t, 18> skip_val{};
  bool damaged_unpack = false;
  uint32_t words_read = 0;

  // Per-block decode state.
  uint16_t dither = 1;
  int out_mode = 0, lfe_out = 0, dual_mono = 0, stereo_mode = 0, comp_mode = 0;
  int32_t cut = 0, boost = 0, scale = kOne;
  int32_t* out_ptr[6]{};
  const int32_t* user_matrix = nullptr;
  const int32_t* karaoke_row = nullptr;
  int32_t matrix[6][6]{};
  bool overload = false;
  // The second 128 transform values of the previous block for each output slot. They belong to a
  // slot's meaning, so block_command clears them when the output configuration changes.
  std::array<std::array<int32_t, 128>, 6> overlap{};
  // Mantissa group state.
  int grp1_n = 0, grp2_n = 0, grp4_n = 0;
  std::array<int32_t, 3> grp1{}, grp2{};
  std::array<int32_t, 2> grp4{};
};

decoder_state g;

// ---------------------------------------------------------------------------------------------
// Bit reader

void br_start(const uint16_t* frame, uint32_t words) {
  g.br.frame = frame;
  g.br.limit_bits = words * 16;
  g.br.pos = 0;
  g.br.overrun = false;
}

// Three words cover 32 bits at any offset within a word. At pos 20 the read starts in word 1 with
// offset 4: the 48-bit value moves right by 12 and the cast drops the 4 bits already consumed. The
// position does not move.
uint32_t br_peek32() {
  const uint32_t w = g.br.pos >> 4;
  const uint32_t lw = g.br.limit_bits >> 4;
  if (w + 2 < lw) {
    const uint16_t* f = g.br.frame + w;
    const uint64_t v = (uint64_t{f[0]} << 32) | (uint64_t{f[1]} << 16) | f[2];
    return static_cast<uint32_t>(v >> (16 - (g.br.pos & 15)));
  }
  // Within two words of the end, words past the limit count as zero instead of being loaded, so no
  // memory beyond the frame is touched.
  uint32_t a = w < lw ? g.br.frame[w] : 0;
  uint32_t b = w + 1 < lw ? g.br.frame[w + 1] : 0;
  uint32_t c = w + 2 < lw ? g.br.frame[w + 2] : 0;
  uint64_t v = (uint64_t{a} << 32) | (uint64_t{b} << 16) | c;
  return static_cast<uint32_t>(v >> (16 - (g.br.pos & 15)));
}

// Right-justified read of n bits: the checked path for lengths and reads near the frame's end.
[[gnu::noinline]] int get_checked(int n) {
  // A length of zero or less gives 0 and consumes nothing; it also keeps the shift by 32 - n below
  // from reaching 32.
  if (n <= 0) return 0;
  if (n > 16) {
    g.fatal |= AC3DEC_F_READ_RIGHT;
    n = 16;
  }
  uint32_t v = br_peek32() >> (32 - n);
  if (g.br.pos + n > g.br.limit_bits) {
    // The flag is sticky until br_start, so callers need not test each read; unpack_block and
    // decode_block look at it once at their end.
    g.br.overrun = true;
    // Bits beyond the frame read as zeros.
    uint32_t avail = g.br.pos < g.br.limit_bits ? g.br.limit_bits - g.br.pos : 0;
    // Keeps just the bits that exist. With 3 bits left and n = 5, the lowest 2 bits of v are
    // cleared and the 3 real ones keep their places at the top.
    v = avail == 0 ? 0 : (v >> (n - avail)) << (n - avail);
    g.br.pos = g.br.limit_bits;
    return static_cast<int>(v);
  }
  g.br.pos += n;
  return static_cast<int>(v);
}

// Right-justified read of n bits; reads well inside the frame take three words straight.
inline int get(int n) {
  const uint32_t pos = g.br.pos;
  // The margin of three further words means that both the three loads and the new position lie
  // inside the frame, so neither the limit nor the overrun flag needs a look. Everything else, odd
  // lengths included, goes to get_checked.
  if (n > 0 && n <= 16 && (pos >> 4) + 3 < (g.br.limit_bits >> 4)) {
    const uint16_t* f = g.br.frame + (pos >> 4);
    const uint64_t v = (uint64_t{f[0]} << 32) | (uint64_t{f[1]} << 16) | f[2];
    g.br.pos = pos + static_cast<uint32_t>(n);
    return static_cast<int>(static_cast<uint32_t>(v >> (16 - (pos & 15))) >> (32 - n));
  }
  return get_checked(n);
}

// Left-justified read into the top of a 16-bit value.
int get_left(int n) {
  if (n > 16) {
    g.fatal |= AC3DEC_F_READ_LEFT;
    n = 16;
  }
  // The field lands at the top of 16 bits: the 4-bit value 1010 comes back as 0xA000.
  return get(n) << (16 - n);
}

void skip(int n) {
  // A negative count is reported in the fatal mask and leaves the position alone; moving backwards
  // would read fields twice.
  if (n < 0) {
    g.fatal |= AC3DEC_F_NEG_SKIP;
    return;
  }
  if (g.br.pos + static_cast<uint32_t>(n) > g.br.limit_bits) {
    // A skip past the end counts as an overrun and parks the reader at the limit, where further
    // reads give zeros.
    g.br.overrun = true;
    g.br.pos = g.br.limit_bits;
    return;
  }
  g.br.pos += n;
}

// The reader of runs of short fields (exponent groups, mantissas): a 64-bit window of the
// frame's bits (at least 48 of them valid), taken four words at a time, serves several fields
// before the next load. Near the frame's end it
// hands each read to the checked reader, which reads zeros past the end.
struct mant_reader {
  // A private copy of g.br.pos that keeps the position in a register. While a mant_reader is alive
  // the global position is stale, so nothing else may read from the stream except through its own
  // fallback below.
  uint32_t pos;
  int avail = 0;  // valid bits at the top of win
  uint64_t win = 0;
  // Three less than the frame's word count, so that w below it implies that w + 3, the last word
  // of a load, is inside. Frames under 64 bits get 0 and take the checked path for every read.
  uint32_t fast_words;  // window loads start below this word

  mant_reader()
      : pos(g.br.pos), fast_words(g.br.limit_bits >= 64 ? (g.br.limit_bits >> 4) - 3 : 0) {}
  // Hands the position back at the end of the scope. The next get() or the next channel's reader
  // relies on this, so the object must die before either runs.
  ~mant_reader() { g.br.pos = pos; }
  mant_reader(const mant_reader&) = delete;
  mant_reader& operator=(const mant_reader&) = delete;

  // n in 1..16.
  [[gnu::always_inline]] int get(int n) {
    // What is left in the window is thrown away and loaded again from pos, which counts consumed
    // bits exactly; nothing is lost and no field has to be joined from two windows.
    if (avail < n) {
      const uint32_t w = pos >> 4;
      if (w >= fast_words) {
        // The global position is brought up to date, the checked reader moves it, and the result
        // is taken back. avail becomes 0 because the window no longer matches the new position.
        g.br.pos = pos;
        const int v = ::get(n);
        pos = g.br.pos;
        avail = 0;
        return v;
      }
      const uint16_t* f = g.br.frame + w;
      win = ((uint64_t{f[0]} << 48) | (uint64_t{f[1]} << 32) | (uint64_t{f[2]} << 16) | f[3])
            << (pos & 15);
      avail = 64 - static_cast<int>(pos & 15);
    }
    // n = 0 would shift a 64-bit value by 64, which is undefined, hence the lower bound on n.
    const int v = static_cast<int>(win >> (64 - n));
    win <<= n;
    avail -= n;
    pos += static_cast<uint32_t>(n);
    return v;
  }
};

// ---------------------------------------------------------------------------------------------
// Bit-stream information

int frame_words_of(int fscod, int frmsizecod) {
  // Returns 0 for a reserved sample rate or size code. Callers use that as "length unknown" and
  // fall back to a limit of ten words.
  if (fscod > 2 || frmsizecod > 37) return 0;
  return ac3::kFrameWords[frmsizecod][fscod];
}

// Reads the sync information and bit-stream information; returns the command 1 status.
int read_bsi() {
  // Optional fields are cleared first, since a field whose flag is 0 in this frame would otherwise
  // keep the value of the frame before.
  g.cmixlev = g.surmixlev = g.dsurmod = 0;
  g.compre = g.compr = g.langcode = g.langcod = g.audprodie = g.mixlevel = g.roomtyp = 0;
  g.dialnorm2 = g.compr2e = g.compr2 = g.langcod2e = g.langcod2 = g.audprodi2e = 0;
  g.mixlevel2 = g.roomtyp2 = 0;
  g.xbsi1e = g.dmixmod = g.xbsi2e = g.dsurexmod = g.dheadphonmod = g.adconvtyp = 0;
  g.xbsi2 = g.encinfo = 0;
  // Index 4 selects 0.7071 for the centre and surround levels in the downmix tables and full level
  // for the front channels.
  g.ltrtcmixlev = g.ltrtsurmixlev = g.lorocmixlev = g.lorosurmixlev = 4;
  g.timecod1e = g.timecod1 = g.timecod2e = g.timecod2 = g.addbsie = g.addbsil = 0;
  g.ext1 = g.ext2 = 0;

  // A wrong sync word does not stop the parse. All fields are read so that the information record
  // can still be filled, and the status is settled at the end.
  const int sync = get(16);
  get(16);  // crc1
  g.fscod = get(2);
  g.frmsizecod = get(6);
  g.bsid = get(5);
  g.bsmod = get(3);
  g.acmod = get(3);
  // Present with three front channels, which are the odd values of acmod other than 1, that is 3,
  // 5 and 7.
  if ((g.acmod & 1) && g.acmod != 1) g.cmixlev = get(2);
  if (g.acmod & 4) g.surmixlev = get(2);
  if (g.acmod == 2) g.dsurmod = get(2);
  g.lfeon = get(1);
  g.dialnorm = get(5);
  if ((g.compre = get(1))) g.compr = get(8);
  if ((g.langcode = get(1))) g.langcod = get(8);
  if ((g.audprodie = get(1))) {
    g.mixlevel = get(5);
    g.roomtyp = get(2);
  }
  if (g.acmod == 0) {
    g.dialnorm2 = get(5);
    if ((g.compr2e = get(1))) g.compr2 = get(8);
    if ((g.langcod2e = get(1))) g.langcod2 = get(8);
    if ((g.audprodi2e = get(1))) {
      g.mixlevel2 = get(5);
      g.roomtyp2 = get(2);
    }
  }
  g.copyrightb = get(1);
  g.origbs = get(1);
  // This bsid carries two extension fields in the place of the two time codes. Each is 14 bits
  // after its flag, so both layouts take the same room in the stream.
  if (g.bsid == 6) {
    if ((g.xbsi1e = get(1))) {
      if (g.acmod >= 3) {
        g.dmixmod = get(2);
        g.ltrtcmixlev = get(3);
        // Surround codes 0 to 2 are raised to 3, so the largest surround level a stream can ask
        // for is 0.8409.
        g.ltrtsurmixlev = std::max(get(3), 3);
        g.lorocmixlev = get(3);
        g.lorosurmixlev = std::max(get(3), 3);
        g.ext1 = 1;
      } else {
        // 14 bits, the same as the 2 + 3 + 3 + 3 + 3 read in the other branch. Without it all
        // following fields would be misplaced.
        skip(14);
      }
    }
    if ((g.xbsi2e = get(1))) {
      // Fields that have no meaning for this acmod still occupy their bits, hence the skips of
      // equal width.
      if (g.acmod >= 6) g.dsurexmod = get(2); else skip(2);
      if (g.acmod == 2) g.dheadphonmod = get(2); else skip(2);
      g.adconvtyp = get(1);
      g.xbsi2 = get(8);
      g.encinfo = get(1);
      g.ext2 = 1;
    }
  } else {
    if ((g.timecod1e = get(1))) g.timecod1 = get(14);
    if ((g.timecod2e = get(1))) g.timecod2 = get(14);
  }
  if ((g.addbsie = get(1))) {
    g.warning |= AC3DEC_W_ADDBSI;
    g.addbsil = get(6);
    // The length code is one less than the byte count, so its 6 bits describe 1 to 64 bytes.
    skip((g.addbsil + 1) * 8);
  }
  // bsid 9 and 10 mark streams at a half and a quarter of the sample rate; the bit allocation
  // takes the power of two as a parameter.
  g.rate_shift = g.bsid <= 8 ? 0 : g.bsid == 9 ? 1 : 2;
  g.karaoke = (g.acmod >= 2 && g.bsmod == 7) ? 1 : 0;
  g.nfchans = kNfChans[g.acmod];
  g.nchans = g.nfchans + g.lfeon;
  g.frame_words = frame_words_of(g.fscod, g.frmsizecod);
  // The order of the tests decides which status wins: a missing sync word hides all others, and an
  // unsupported bsid comes before bad rate or size codes. block_command maps 4 to its own status
  // and the rest to concealment.
  if (sync != ac3::kSyncWord) return 1;
  if (g.bsid > 10) return 4;
  if (g.fscod == 3) return 2;
  if (g.frmsizecod >= 38) return 3;
  return 0;
}

// Command 1 returns a pointer to this single record, so the next command 1 overwrites what the
// caller was given.
ac3dec_frame_info g_info;

// Packs the fields that read_bsi has just left in g, so it must follow that call directly. Unread
// optional fields appear as the defaults set there.
void fill_info() {
  ac3dec_frame_info& f = g_info;
  // Ten is the number of fields filled here, this one included.
  f.size = 10;
  f.stream = static_cast<uint16_t>((g.fscod << 14) | ((g.frmsizecod & 63) << 8) | (g.rate_shift << 4) |
                                   (g.lfeon << 3) | g.acmod);
  f.frame_words = static_cast<uint16_t>(g.frame_words);
  // Five eighths of the frame less the sync word: for 768 words 96 + 384 - 1 = 479. An unknown
  // length gives 0 rather than -1.
  f.crc1_words = static_cast<uint16_t>(g.frame_words ? g.frame_words / 8 + g.frame_words / 2 - 1 : 0);
  f.ids = static_cast<uint16_t>((g.bsid << 11) | (g.bsmod << 8) | (g.cmixlev << 6) | (g.surmixlev << 4) |
                                (g.dsurmod << 2) | (g.copyrightb << 1) | g.origbs);
  f.dialnorm = static_cast<uint16_t>(g.dialnorm | (g.dialnorm2 << 8));
  f.langcod = static_cast<uint16_t>(g.langcod | (g.langcod2 << 8));
  f.production = static_cast<uint16_t>((g.audprodi2e << 15) | (g.roomtyp2 << 13) | (g.mixlevel2 << 8) |
                                       (g.audprodie << 7) | (g.roomtyp << 5) | g.mixlevel);
  // The same two words carry either the extension fields or the time codes; in both layouts bit 14
  // is the presence flag. A reader of the record has to look at bsid in ids to tell them apart.
  if (g.bsid == 6) {
    f.xbsi1 = static_cast<uint16_t>((g.xbsi1e << 14) | (g.dmixmod << 12) | (g.ltrtcmixlev << 9) |
                                    (g.ltrtsurmixlev << 6) | (g.lorocmixlev << 3) | g.lorosurmixlev);
    f.xbsi2 = static_cast<uint16_t>((g.xbsi2e << 14) | (g.dsurexmod << 12) | (g.dheadphonmod << 10) |
                                    (g.adconvtyp << 9) | (g.xbsi2 << 1) | g.encinfo);
  } else {
    f.xbsi1 = static_cast<uint16_t>((g.timecod1e << 14) | g.timecod1);
    f.xbsi2 = static_cast<uint16_t>((g.timecod2e << 14) | g.timecod2);
  }
}

// ---------------------------------------------------------------------------------------------
// Audio block unpacking

// Decodes one exponent set; returns false when an exponent leaves 0..24.
bool read_exponents(int absexp, int ngrps, int grpsize, uint8_t* dst, bool first_is_abs) {
  // Each exponent is the one before it plus a difference of -2 to 2, and each is written grpsize
  // times. The caller passes the absolute exponent because it is read and scaled differently for
  // coupling, where it is only a starting point and not stored.
  int prev = absexp;
  int idx = 0;
  bool ok = true;
  if (first_is_abs) dst[idx++] = static_cast<uint8_t>(absexp);
  // The three differences (plus 2) of every 7-bit group word.
  static constexpr auto kDiffs = [] {
    std::array<std::array<int8_t, 3>, 128> t{};
    // A word codes 25a + 5b + c with digits 0 to 4. 62 = 25 * 2 + 5 * 2 + 2 therefore means three
    // differences of 0, and 0 means three of -2.
    for (int v = 0; v < 128; ++v)
      t[v] = v >= 125 ? std::array<int8_t, 3>{0, static_cast<int8_t>(v - 125), 0}
                      : std::array<int8_t, 3>{static_cast<int8_t>(v / 25),
                                              static_cast<int8_t>((v % 25) / 5),
                                              static_cast<int8_t>(v % 5)};
    return t;
  }();
  // Declared after the caller has read the absolute exponent with get(); it gives the position
  // back on return.
  mant_reader rd;
  // Groups that fit the 256 exponents are written without a test for each exponent.
  const int fit = std::min(ngrps, (256 - idx) / (3 * grpsize));
  auto groups = [&](int from, int to, auto put) {
    for (int grp = from; grp < to; ++grp) {
      const auto& d = kDiffs[rd.get(7)];
      for (int j = 0; j < 3; ++j) {
        prev += d[j] - 2;
        // An exponent out of range marks the set as bad but does not stop it: the remaining groups
        // still have to be consumed, and the clamp keeps the stored values usable as shifts and
        // table indices.
        if (prev < 0 || prev > 24) ok = false;
        put(static_cast<uint8_t>(std::clamp(prev, 0, 24)));
      }
    }
  };
  // The repeat count is a template argument so that the inner loop has a fixed length for each of
  // the three group sizes.
  auto put_n = [&]<int n>(uint8_t e) {
    for (int k = 0; k < n; ++k) dst[idx + k] = e;
    idx += n;
  };
  int done = fit;
  switch (grpsize) {
    case 1: groups(0, fit, [&](uint8_t e) { put_n.template operator()<1>(e); }); break;
    case 2: groups(0, fit, [&](uint8_t e) { put_n.template operator()<2>(e); }); break;
    case 4: groups(0, fit, [&](uint8_t e) { put_n.template operator()<4>(e); }); break;
    // Other sizes leave all groups to the checked loop below.
    default: done = 0; break;
  }
  // Groups beyond the array are read from the stream all the same and their surplus exponents
  // dropped, so the following fields stay aligned.
  groups(done, ngrps, [&](uint8_t e) {
    for (int k = 0; k < grpsize && idx < 256; ++k) dst[idx++] = e;
  });
  return ok;
}

bool read_delta(delta_info& d) {
  // Segments are placed one after another: each offset counts from the end of the previous
  // segment. Offsets 3 and 2 with lengths 4 and 1 cover bands 3 to 6 and then band 9.
  d.nseg = static_cast<uint8_t>(get(3) + 1);
  int band = 0;
  bool ok = true;
  for (int s = 0; s < d.nseg; ++s) {
    d.offst[s] = static_cast<uint8_t>(get(5));
    d.len[s] = static_cast<uint8_t>(get(4));
    d.ba[s] = static_cast<uint8_t>(get(3));
    band += d.offst[s];
    // Bands are numbered 0 to 49. A segment of length 0 touches none and is accepted wherever it
    // lies. Reading goes on after a bad segment so that the stream position stays right.
    if (d.len[s] && band + d.len[s] - 1 >= 50) ok = false;
    band += d.len[s];
  }
  if (!ok) g.fatal |= AC3DEC_F_DELTA_BAND;
  return ok;
}

void unpack_block(int blk) {
  const int nf = g.nfchans;
  // Collects every inconsistency while parsing continues with clamped or old values; the verdict
  // is left in damaged_unpack. On return the reader stands at the block's first mantissa, where
  // decode_block takes over.
  bool bad = false;
  for (int ch = 0; ch < nf; ++ch) g.blksw[ch] = static_cast<uint8_t>(get(1));
  for (int ch = 0; ch < nf; ++ch) g.dithflag[ch] = static_cast<uint8_t>(get(1));
  for (int i = 0; i < (g.acmod == 0 ? 2 : 1); ++i) {
    // The code is sign-extended before scaling, so 0x80 and above are cuts. A block without the
    // field keeps the gain of the block before; block 0 has none to keep and uses 0, which is
    // unity.
    if (get(1)) g.dynrng[i] = static_cast<int32_t>(static_cast<int8_t>(get(8))) * (1 << 22);
    else if (blk == 0) g.dynrng[i] = 0;
  }
  std::array<bool, 7> newexp{};
  bool new_cplco_any = false;
  (void)new_cplco_any;
  // Without new coupling information the whole layout of the previous block stays in force, which
  // is why block 0 must carry it.
  if (get(1)) {  // cplstre
    g.cplinu = get(1);
    if (g.cplinu) {
      // Two independent programmes cannot share a coupling channel.
      if (g.acmod == 0) g.fatal |= AC3DEC_F_CPL_DUALMONO, bad = true;
      for (int ch = 0; ch < nf; ++ch) g.chincpl[ch] = static_cast<uint8_t>(get(1));
      g.phsflginu = g.acmod == 2 ? get(1) : 0;
      g.cplbegf = get(4);
      // The end code is offset by 3, so begin 0 and end code 12 give sub-bands 0 to 14, which are
      // 15 sub-bands over bins 37 to 216. The largest end is 18, the size of the per-sub-band
      // arrays.
      g.cplendf = get(4) + 3;
      g.ncplsubnd = g.cplendf - g.cplbegf;
      g.ncplbnd = g.ncplsubnd;
      g.cplbndstrc.fill(0);
      // An end at or before the beginning would make the counts negative; they are set to 0 so
      // that the loops over sub-bands do nothing.
      if (g.ncplsubnd <= 0) {
        bad = true;  // coupling ending before it starts
        g.ncplsubnd = g.ncplbnd = 0;
      }
      for (int b = 1; b < g.ncplsubnd; ++b) {
        g.cplbndstrc[b] = static_cast<uint8_t>(get(1));
        // Each joined sub-band takes one off the number of bands: 15 sub-bands with 4 joins are 11
        // bands.
        g.ncplbnd -= g.cplbndstrc[b];
      }
      // A sub-band is 12 bins wide and the first begins at bin 37.
      g.cplstrtmant = g.cplbegf * 12 + 37;
      g.cplendmant = g.cplendf * 12 + 37;
    } else {
      for (int ch = 0; ch < nf; ++ch) g.chincpl[ch] = 0;
    }
  } else if (blk == 0) {
    g.fatal |= AC3DEC_F_NO_CPLSTR;
    bad = true;
    g.cplinu = 0;
  }
  if (g.cplinu && g.ncplsubnd > 0) {
    std::array<uint8_t, kMaxCh> cplcoe{};
    for (int ch = 0; ch < nf; ++ch) {
      if (!g.chincpl[ch]) continue;
      cplcoe[ch] = static_cast<uint8_t>(get(1));
      // No new coordinates for this channel: those of the block before remain, sub-band by
      // sub-band.
      if (!cplcoe[ch]) continue;
      const int mstr = get(2);
      int bnd = -1;
      for (int sb = 0; sb < g.ncplsubnd; ++sb) {
        if (sb == 0 || !g.cplbndstrc[sb]) {
          ++bnd;
          const int e = get(4);
          const int m = get_left(4) >> 12;
          // The master value raises all exponents of the channel in steps of 3, that is by factors
          // of 8, which extends the range of the 4-bit exponent.
          g.cplco_exp[ch][sb] = e + 3 * mstr;
          // Below exponent 15 the mantissa has a hidden leading one: m = 0 gives 16 * 2^26,
          // exactly one half, and m = 15 gives 31/32. At exponent 15 there is none, so m = 0 is a
          // true zero and m = 15 is 15/16.
          g.cplco_mant[ch][sb] = e == 15 ? m << 27 : (m + 16) << 26;
        } else {
          g.cplco_exp[ch][sb] = g.cplco_exp[ch][sb - 1];
          g.cplco_mant[ch][sb] = g.cplco_mant[ch][sb - 1];
        }
      }
    }
    // Phase flags follow the coordinates of both channels and are sent when either of them has new
    // ones. They apply to the second channel alone, as the sign of its coordinate.
    if (g.acmod == 2 && g.phsflginu && (cplcoe[0] || cplcoe[1])) {
      int flag = 0;
      for (int sb = 0; sb < g.ncplsubnd; ++sb) {
        if (sb == 0 || !g.cplbndstrc[sb]) flag = get(1);
        int32_t m = g.cplco_mant[1][sb];
        // The stored mantissa can still carry the sign of an earlier block when channel 1 reuses
        // its coordinates, so the magnitude is taken before the new flag is applied.
        m = m < 0 ? -m : m;
        g.cplco_mant[1][sb] = flag ? -m : m;
      }
    }
  }
  if (g.acmod == 2) {
    if (get(1)) {  // rematstr
      // Coupling cuts off the upper bands: starting at sub-band 0 (bin 37) leaves two, at 1 or 2
      // leaves three, later leaves all four.
      g.nrematbd = !g.cplinu ? 4 : g.cplbegf == 0 ? 2 : g.cplbegf <= 2 ? 3 : 4;
      g.any_remat = false;
      for (int b = 0; b < g.nrematbd; ++b) {
        g.rematflg[b] = static_cast<uint8_t>(get(1));
        if (g.rematflg[b]) g.any_remat = true;
      }
    } else if (blk == 0) {
      g.fatal |= AC3DEC_F_NO_REMATSTR;
      bad = true;
    }
  }
  if (g.cplinu) {
    g.cplexpstr = get(2);
    // Block 0 has no earlier exponents to reuse.
    if (blk == 0 && g.cplexpstr == 0) g.fatal |= AC3DEC_F_REUSE_CPLEXP, bad = true;
  }
  for (int ch = 0; ch < nf; ++ch) {
    // The strategies of all channels come before any bandwidth code or exponent in the stream,
    // hence the separate loops.
    g.chexpstr[ch] = static_cast<uint8_t>(get(2));
    if (blk == 0 && g.chexpstr[ch] == 0) g.fatal |= AC3DEC_F_REUSE_CHEXP, bad = true;
  }
  if (g.lfeon) {
    g.lfeexpstr = get(1);
    if (blk == 0 && g.lfeexpstr == 0) g.fatal |= AC3DEC_F_REUSE_LFEEXP, bad = true;
  }
  for (int ch = 0; ch < nf; ++ch) {
    if (!g.chexpstr[ch]) continue;
    if (g.chincpl[ch] && g.cplinu) {
      // A coupled channel has no bandwidth code; its own bins stop where the coupling range
      // starts.
      g.endmant[ch] = g.cplstrtmant;
    } else {
      const int bw = get(6);
      if (bw > 60) g.fatal |= AC3DEC_F_CHBWCOD, bad = true;
      // Clamped so that a damaged code can never index past the 256-bin arrays.
      g.endmant[ch] = std::min(3 * bw + 73, 253);
    }
  }
  if (g.cplinu && g.cplexpstr && g.ncplsubnd > 0) {
    // Strategies 1, 2 and 3 give one exponent to 1, 2 or 4 neighbouring bins.
    const int gs = 1 << (g.cplexpstr - 1);
    // The coupling start value is sent at half resolution and belongs to no bin, so it is doubled
    // and not stored.
    const int absexp = get(4) * 2;
    const int ngrps = (g.cplendmant - g.cplstrtmant) / (3 * gs);
    if (!read_exponents(absexp, ngrps, gs, &g.exps[kCpl][g.cplstrtmant], false)) bad = true;
    newexp[kCpl] = true;
  }
  for (int ch = 0; ch < nf; ++ch) {
    if (g.chexpstr[ch]) {
      const int gs = 1 << (g.chexpstr[ch] - 1);
      // Bin 0 has the absolute exponent, the rest are grouped and rounded up to whole groups. With
      // 76 bins and a group size of 4 this is (75 + 9) / 12 = 7 groups, which write 84 exponents,
      // a few more than the channel uses.
      const int ngrps = (g.endmant[ch] - 1 + 3 * gs - 3) / (3 * gs);
      const int absexp = get(4);
      if (!read_exponents(absexp, ngrps, gs, g.exps[ch].data(), true)) bad = true;
      newexp[ch] = true;
      // Sent only along with new exponents; other blocks keep the old value.
      g.gainrng[ch] = static_cast<uint8_t>(get(2));
    }
  }
  if (g.lfeon && g.lfeexpstr) {
    const int absexp = get(4);
    // Two groups of three after the absolute exponent make the 7 bins of this channel.
    if (!read_exponents(absexp, 2, 1, g.exps[kLfe].data(), true)) bad = true;
    g.endmant[kLfe] = 7;
    newexp[kLfe] = true;
  }
  bool newba = false, newsnr = false, newleak = false;
  if (get(1)) {  // baie
    g.sdcycod = get(2);
    g.fdcycod = get(2);
    g.sgaincod = get(2);
    g.dbpbcod = get(2);
    g.floorcod = get(3);
    newba = true;
  } else if (blk == 0) {
    g.fatal |= AC3DEC_F_NO_BAIE;
    bad = true;
  }
  if (get(1)) {  // snroffste
    // The coarse offset and all fine offsets are replaced together, with the coupling values first
    // and those of the low-frequency channel last, so one change renews the allocation of every
    // channel.
    g.csnroffst = get(6);
    if (g.cplinu) {
      g.fsnroffst[kCpl] = get(4);
      g.fgaincod[kCpl] = get(3);
    }
    for (int ch = 0; ch < nf; ++ch) {
      g.fsnroffst[ch] = get(4);
      g.fgaincod[ch] = get(3);
    }
    if (g.lfeon) {
      g.fsnroffst[kLfe] = get(4);
      g.fgaincod[kLfe] = get(3);
    }
    newsnr = true;
  } else if (blk == 0) {
    g.fatal |= AC3DEC_F_NO_SNROFFST;
    bad = true;
  }
  if (g.cplinu) {
    if (get(1)) {
      // The 3-bit codes become start values of the coupling channel's leak terms: 0 gives 768 and
      // 7 gives 2560.
      g.cplfleak = (get(3) << 8) + 768;
      g.cplsleak = (get(3) << 8) + 768;
      newleak = true;
    } else if (blk == 0) {
      g.fatal |= AC3DEC_F_NO_CPLLEAK;
      bad = true;
    }
  }
  std::array<bool, 6> newdelta{};
  if (get(1)) {  // deltbaie
    std::array<int, 6> dbae{};
    // All codes are read before the first segment list, as the stream has them in that order;
    // take() must therefore run in a second pass.
    if (g.cplinu) dbae[kCpl] = get(2);
    for (int ch = 0; ch < nf; ++ch) dbae[ch] = get(2);
    auto take = [&](int i) {
      // 1 brings a new list, 2 and 3 drop the list in force, and 0 keeps it without asking for a
      // new allocation.
      if (dbae[i] == 1) {
        if (!read_delta(g.delta[i])) bad = true;
        newdelta[i] = true;
      } else if (dbae[i] >= 2) {
        g.delta[i].nseg = 0;
        newdelta[i] = true;
      }
    };
    if (g.cplinu) take(kCpl);
    for (int ch = 0; ch < nf; ++ch) take(ch);
  }
  if (get(1)) {  // skiple
    const int skipl = get(9);
    int used = 0;
    // With coupling in use the start of the skip field may hold adjustments of the coupling
    // coordinates. The bits used are counted, so the rest of the field can be skipped and the
    // mantissas found.
    if (g.cplinu && skipl != 0) {
      const uint32_t start = g.br.pos;
      if (get(1)) {
        g.skip_sel = get(3);
        g.skip_mode = get(1);
        if (g.skip_mode) {
          int v = 0;
          for (int sb = 0; sb < g.ncplsubnd; ++sb) {
            // In this mode each band has its own value, repeated for joined sub-bands; in the
            // other one value serves all.
            if (sb == 0 || !g.cplbndstrc[sb]) v = get(4);
            g.skip_val[sb] = static_cast<uint8_t>(v);
          }
        } else {
          const int v = get(4);
          for (int sb = 0; sb < g.ncplsubnd; ++sb) g.skip_val[sb] = static_cast<uint8_t>(v);
        }
      }
      used = static_cast<int>(g.br.pos - start);
      if (used > skipl * 8) bad = true;
    }
    skip(skipl * 8 - used);
  }
  // Which pointer arrays this block must recompute.
  for (int ch = 0; ch < nf; ++ch)
    g.realloc[ch] = newexp[ch] || newba || newsnr || newdelta[ch];
  // The coupling channel has one more reason to be recomputed than the others, its leak values.
  // Pointers that are not recomputed stay valid from the previous block, which saves the costly
  // allocation.
  g.realloc[kCpl] = g.cplinu && (newexp[kCpl] || newba || newsnr || newdelta[kCpl] || newleak);
  g.realloc[kLfe] = g.lfeon && (newexp[kLfe] || newba || newsnr);
  g.strtmant.fill(0);
  g.strtmant[kCpl] = g.cplstrtmant;
  // Coupling may begin in a block where a channel reuses its exponents. The bandwidth branch above
  // is skipped then, so the end of the channel's own bins has to be set here.
  if (g.cplinu)
    for (int ch = 0; ch < nf; ++ch)
      if (g.chincpl[ch]) g.endmant[ch] = g.cplstrtmant;
  if (g.cplinu && g.ncplsubnd <= 0) bad = true;
  if (g.br.overrun) bad = true;
  g.damaged_unpack = bad;
}

// ---------------------------------------------------------------------------------------------
// Gains, bit allocation, mantissas

constexpr int32_t kDb11 = 0x0EAA8000;
// Factors 2^(-i/6) for i = 0 to 5: about 1, 0.891, 0.794, 0.707, 0.630 and 0.561, each roughly 1
// dB below the one before.
constexpr std::array<int32_t, 6> kDialnormStep = {0x7FFFFFFF, 0x7208F81D, 0x6597FA95,
                                                  0x5A82799A, 1352829926, 0x47D66B0F};

int32_t gain_word(int prog) {
  // Runs after the matrix is known because g.overload enters the result. The word has the scale of
  // g.dynrng, 2^27 for each doubling.
  const int32_t d = g.dynrng[prog];
  // The heavy-compression code spans twice the range of the other one: its unit is 2^23, so 16
  // steps and not 32 make a doubling.
  const int32_t c = static_cast<int32_t>(static_cast<int8_t>(prog ? g.compr2 : g.compr)) * (1 << 23);
  const bool ce = prog ? g.compr2e : g.compre;
  switch (g.comp_mode) {
    case 0:
    case 1: {
      // Boosts and cuts are scaled by separate caller factors: a word of -2^27 with a cut factor
      // of one half becomes -2^26. When the downmix can exceed full level, about 11 dB are taken
      // off as well.
      int32_t w = fx::mul_q31(d, d > 0 ? g.boost : g.cut);
      return g.overload ? fx::sub_sat(w, kDb11) : w;
    }
    case 2:
      if (d > 0) return fx::mul_q31(d, g.boost);
      // With an overloading downmix the cut is applied in full whatever the caller's factor, since
      // that cut guards against clipping.
      return g.overload ? d : fx::mul_q31(d, g.cut);
    default:
      // Uses the heavy-compression word where the stream has one, raised by about 11 dB, and
      // otherwise the ordinary gain; a word of 0 also falls back to the ordinary gain.
      if (!ce) return g.overload ? fx::sub_sat(d, kDb11) : d;
      return fx::add_sat(kDb11, c != 0 ? c : d);
  }
}

struct chan_gain {
  int32_t mant;
  int exp;   // coefficient = level * mant >> (exp_bin - exp)
  int d;     // headroom shift taken back at the matrix
};

chan_gain channel_gain(int32_t word, int dialnorm, int gainrng) {
  // Splits the word into a power of two and a mantissa of at least one half. Word 0 gives e = 1
  // and m = 0.5, unity; 2^26 gives e = 1 and m = 0.75, a gain of 1.5.
  int e = 1 + (word >> 27);
  int32_t m = kHalf + ((word & 0x07FFFFE0) << 3);
  if (g.comp_mode != 0) {
    // Dialogue is brought to level -31, and code 0 counts as 31. Every 6 units are taken as a
    // factor of 2: dialnorm 24 leaves mm = 7, so e drops by 1 and m is multiplied by 0.891.
    const int mm = 31 - (dialnorm == 0 ? 31 : dialnorm);
    e -= mm / 6;
    if (mm % 6) m = fx::mul_q31(m, kDialnormStep[mm % 6]);
  }
  if (g.scale != kOne) m = fx::mul_q31(m, g.scale);
  // A zero gain cannot be normalised; mantissa 0 silences the channel whatever the exponent.
  if (m == 0) return {0, 0, 0};
  const int n = fx::norm32(m);
  m <<= n;
  e -= n;
  // The coefficients are made 2^d larger to keep more low bits, and decode_block divides the
  // matrix entry by the same 2^d. Word 0 with gainrng 2 and no dialogue step gives e = 1 and m =
  // one half, so d = 2 - 1 + 1 = 2 and the exponent returned is 3.
  int d = gainrng - e + (m == kHalf ? 1 : 0);
  d = std::clamp(d, 0, 3);
  return {m, e + d, d};
}

void compute_bap(int ch, int start, int end) {
  if (end <= start) return;
  uint8_t* bap = g.bap[ch].data();
  // With the coarse and all the fine offsets at 0 every pointer is 0 by definition, so no bin has
  // a mantissa and the allocation is not run.
  if (g.csnroffst == 0) {
    bool all0 = true;
    for (int i = 0; i < 7; ++i) all0 = all0 && g.fsnroffst[i] == 0;
    if (all0) {
      std::fill(bap + start, bap + end, 0);
      return;
    }
  }
  ac3::bit_alloc_params p;
  p.fscod = g.fscod;
  p.rate_shift = g.rate_shift;
  p.sdcycod = g.sdcycod;
  p.fdcycod = g.fdcycod;
  p.sgaincod = g.sgaincod;
  p.dbpbcod = g.dbpbcod;
  p.floorcod = g.floorcod;
  p.fgaincod = g.fgaincod[ch];
  p.coupling = ch == kCpl;
  p.fleak = g.cplfleak;
  p.sleak = g.cplsleak;
  // In units of the power spectrum: coarse 15 with fine 0 gives 0, and coarse 16 with fine 3 gives
  // (16 + 3) * 4 = 76.
  const int snroffset = (((g.csnroffst - 15) << 4) + g.fsnroffst[ch]) << 2;
  std::array<int16_t, 50> delta{};
  const int16_t* dp = nullptr;
  // The low-frequency channel has no adjustment list. dp stays null when no segments are in force.
  if (ch != kLfe && g.delta[ch == kCpl ? 5 : ch].nseg) {
    const delta_info& di = g.delta[ch == kCpl ? 5 : ch];
    int band = 0;
    for (int s = 0; s < di.nseg; ++s) {
      band += di.offst[s];
      // The eight codes are steps of 128 without a zero: 0 to 3 give -512 to -128 and 4 to 7 give
      // 128 to 512.
      const int v = di.ba[s] >= 4 ? (di.ba[s] - 3) << 7 : (di.ba[s] - 4) << 7;
      for (int k = 0; k < di.len[s] && band < 50; ++k) delta[band++] = static_cast<int16_t>(v);
    }
    dp = delta.data();
  }
  std::array<int16_t, 256> psd;
  std::array<int16_t, 50> mask;
  // The mask needs the spectrum derived from the exponents; the pointers then follow from both, so
  // the two calls share the local arrays and must run in this order.
  ac3::bit_alloc_mask(g.exps[ch].data(), start, end, p, dp, psd.data(), mask.data());
  ac3::bit_alloc_bap(psd.data(), mask.data(), start, end, snroffset, g.floorcod, bap);
}

// Dequantised levels for the symmetric quantisers (Q31).
constexpr int32_t level_of(int idx, int levels) {
  // Level i of L is (2i - (L - 1)) / L, symmetric about 0. For three levels these are -2/3, 0 and
  // 2/3.
  return static_cast<int32_t>((int64_t{2 * idx - (levels - 1)} * 0x7FFFFFFFLL) / levels);
}
template <int L>
constexpr std::array<int32_t, L> make_levels() {
  std::array<int32_t, L> a{};
  for (int i = 0; i < L; ++i) a[i] = level_of(i, L);
  return a;
}
constexpr auto kLev3 = make_levels<3>();
constexpr auto kLev5 = make_levels<5>();
constexpr auto kLev7 = make_levels<7>();
constexpr auto kLev11 = make_levels<11>();
constexpr auto kLev15 = make_levels<15>();

int32_t dither_value(int bin) {
  // Two steps of the generator per value. Their sum needs 17 bits, so scaling by 2^15 just fills a
  // 32-bit word.
  int16_t s1 = static_cast<int16_t>(g.dither * 47989);
  int16_t s2 = static_cast<int16_t>(static_cast<uint16_t>(s1) * 47989);
  g.dither = static_cast<uint16_t>(s2);
  int32_t v = (int32_t{s1} + s2) * (1 << 15);
  int32_t sc = kR2;
  const int bs = kBandStart[ac3::kBinToBand[bin]];
  // The reduced-rate streams lower the noise in the higher bands: about 0.35 from bin 37 for bsid
  // 9; for bsid 10 it is 0.5 below bin 31, 0.35 up to bin 36 and 0.1 above.
  if (g.bsid == 9 && bs >= 37) sc = 0x2CCCCCCD;
  if (g.bsid == 10) sc = bs < 31 ? 0x40000000 : bs < 37 ? 0x2CCCCCCD : 0x0CCCCCCD;
  return fx::mul_q31(v, sc);
}

// The levels of every group word of the grouped quantisers (codes past the last group, which
// no encoder writes, read as the code's first levels the way the arithmetic of A/52 gives them).
constexpr auto kGroup3 = [] {
  std::array<std::array<int32_t, 3>, 32> t{};
  for (int c = 0; c < 32; ++c) {
    // A word codes 9a + 3b + d: 14 gives 1, 1, 2 and so the levels 0, 0 and 2/3. The table covers
    // all 32 words, so no index from the stream can leave it.
    const int a = c >= 27 ? 0 : c / 9, b = c >= 27 ? 0 : (c % 9) / 3,
              d = c >= 27 ? std::min(c - 27, 2) : c % 3;
    t[c] = {kLev3[a], kLev3[b], kLev3[d]};
  }
  return t;
}();
constexpr auto kGroup5 = [] {
  std::array<std::array<int32_t, 3>, 128> t{};
  for (int c = 0; c < 128; ++c) {
    // Here 25a + 5b + d, so 62 gives the middle level three times.
    const int a = c >= 125 ? 0 : c / 25, b = c >= 125 ? c - 125 : (c % 25) / 5,
              d = c >= 125 ? 0 : c % 5;
    t[c] = {kLev5[a], kLev5[b], kLev5[d]};
  }
  return t;
}();
constexpr auto kGroup11 = [] {
  std::array<std::array<int32_t, 2>, 128> t{};
  for (int c = 0; c < 128; ++c) {
    // 121 words are in use, 11 * 11; higher ones are read as the last, 120, to keep both indices
    // at 10 or below.
    const int v = std::min(c, 120);
    t[c] = {kLev11[v / 11], kLev11[v % 11]};
  }
  return t;
}();

inline int32_t scale_coef(int32_t level, int32_t mant, int shift) {
  // A right shift of the 64-bit product is the Q31 product shifted (both floor), and below a
  // shift of 32 the product cannot saturate.
  if (shift > 0 && shift < 32) return static_cast<int32_t>((int64_t{level} * mant) >> (31 + shift));
  // Shift 0 and left shifts come here, where the product or the result can saturate. They occur
  // when the gain's exponent is at least the bin's exponent; shifts of 32 or more leave nothing.
  const int32_t v = fx::mul_q31(level, mant);
  if (shift >= 32) return 0;
  return shift >= 0 ? v >> shift : fx::shl_sat(v, -shift);
}

// The dither of a zero-pointer bin in streams whose dither level is one for all bins, from the
// generator's state `d` (advanced).
inline int32_t plain_dither(uint16_t& d) {
  // Has to step the generator just as dither_value does, so that both forms leave the same state
  // behind.
  const int16_t s1 = static_cast<int16_t>(d * 47989);
  const int16_t s2 = static_cast<int16_t>(static_cast<uint16_t>(s1) * 47989);
  d = static_cast<uint16_t>(s2);
  // The Q31 product of (s1 + s2) 2^15 and kR2, which cannot saturate (kR2 < 1).
  return static_cast<int32_t>((int64_t{int32_t{s1} + s2} * kR2) >> 16);
}

// The level of one bin (Q31): zero, dithered and two's-complement pointers first, then the
// symmetric quantisers from tables, the grouped ones from the group in hand.
[[gnu::always_inline]] inline int32_t level_at(mant_reader& rd, int bap, bool dith, int bin,
                                               bool plain) {
  // The two's-complement field goes to the top of the word, so its sign bit becomes the sign and
  // the value is already Q31: 0b10000 in 5 bits is -1.0.
  if (bap >= 6) {
    const int nb = ac3::kMantBits[bap];
    return static_cast<int32_t>(static_cast<uint32_t>(rd.get(nb)) << (32 - nb));
  }
  switch (bap) {
    case 0: return !dith ? 0 : plain ? plain_dither(g.dither) : dither_value(bin);
    case 1:
      // The counter is tested before each use, so a new word is read at the bin that needs it,
      // which is where the stream has it. The index 3 - n runs through 0, 1, 2 as n falls from 3.
      if (g.grp1_n == 0) {
        g.grp1 = kGroup3[rd.get(5)];
        g.grp1_n = 3;
      }
      return g.grp1[3 - g.grp1_n--];
    case 2:
      if (g.grp2_n == 0) {
        g.grp2 = kGroup5[rd.get(7)];
        g.grp2_n = 3;
      }
      return g.grp2[3 - g.grp2_n--];
    // Seven levels in 3 bits leave one spare code, read as the top level.
    case 3: return kLev7[std::min(rd.get(3), 6)];
    case 4:
      if (g.grp4_n == 0) {
        g.grp4 = kGroup11[rd.get(7)];
        g.grp4_n = 2;
      }
      return g.grp4[2 - g.grp4_n--];
    default: return kLev15[std::min(rd.get(4), 14)];
  }
}

// One channel's coefficients; the choices that hold for the whole channel (dither, its plain
// level) are made once, outside the loop over the bins.
template <bool dith, bool plain>
void read_channel_as(int ch, int start, int end, const chan_gain& cg, int32_t* coef) {
  const uint8_t* bap = g.bap[ch].data();
  const uint8_t* ex = g.exps[ch].data();
  // One reader per channel; its end at the close of the function moves the shared position to the
  // first field of the next channel or of the coupling range.
  mant_reader rd;
  uint16_t d = g.dither;  // the generator's state in a register while the bins are read
  for (int bin = start; bin < end; ++bin) {
    const int b = bap[bin];
    if (b == 0) {
      if constexpr (!dith) {
        coef[bin] = 0;
      } else if constexpr (plain) {
        coef[bin] = scale_coef(plain_dither(d), cg.mant, ex[bin] - cg.exp);
      } else {
        // dither_value works on the shared state, so the register copy is written out before the
        // call and loaded again after it.
        g.dither = d;
        coef[bin] = scale_coef(dither_value(bin), cg.mant, ex[bin] - cg.exp);
        d = g.dither;
      }
      continue;
    }
    // The bin's exponent lowers the level and the gain's exponent raises it, so their difference
    // is the shift. A zero pointer has been dealt with above, so no dither is asked for here.
    coef[bin] = scale_coef(level_at(rd, b, false, bin, plain), cg.mant, ex[bin] - cg.exp);
  }
  g.dither = d;
}

void read_channel(int ch, int start, int end, const chan_gain& cg, int32_t* coef, bool dith) {
  // The dither level depends on the bin for bsid 9 and up; below that one level holds everywhere
  // and the short form applies.
  if (!dith) read_channel_as<false, false>(ch, start, end, cg, coef);
  else if (g.bsid < 9) read_channel_as<true, true>(ch, start, end, cg, coef);
  else read_channel_as<true, false>(ch, start, end, cg, coef);
}

// All that reading mantissas changes and that must be undone to read them again: the position and
// the three groups in hand. The dither state is left out, so a second pass over the coupling range
// draws new noise for its channel.
struct reader_state {
  uint32_t pos;
  int n1, n2, n4;
  std::array<int32_t, 3> g1, g2;
  std::array<int32_t, 2> g4;
};
reader_state save_reader() {
  return {g.br.pos, g.grp1_n, g.grp2_n, g.grp4_n, g.grp1, g.grp2, g.grp4};
}
void restore_reader(const reader_state& s) {
  g.br.pos = s.pos;
  g.grp1_n = s.n1; g.grp2_n = s.n2; g.grp4_n = s.n4;
  g.grp1 = s.g1; g.grp2 = s.g2; g.grp4 = s.g4;
}

// Extension level of coupled channel k for output mode o (Q31) and its mask.
struct ext_cell { int32_t level; uint8_t mask; };
constexpr ext_cell kExt1[6][7] = {
    {{0, 0}, {kOne, 0x18}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{0x4E3E7D13, 0x1C}, {kOne, 0x1C}, {0x49F70DE9, 0x1C}, {0, 0}, {0x49F70DE9, 0x1C}, {0, 0}, {0x49F70DE9, 0x1C}},
    {{0x512031CF, 0x1C}, {kOne, 0x1C}, {0x41876189, 0x1C}, {0x41876189, 0x1C}, {0, 0}, {0, 0}, {0, 0}},
    {{0x6713AD5C, 0x1E}, {kOne, 0x1E}, {0x5D9CAE21, 0x1E}, {0x33BE121F, 0x16}, {0x3C82278D, 0x1C}, {0, 0}, {0x3C82278D, 0x1C}},
    {{0x67E03F70, 0x1E}, {kOne, 0x1E}, {0x3CAF1455, 0x1E}, {0x3CAF1455, 0x1E}, {0x4350EBAB, 0x06}, {0x4350EBAB, 0x06}, {0, 0}},
    {{0x71E79EE0, 0x1F}, {kOne, 0x1F}, {0x55E03F70, 0x1F}, {0x34589268, 0x17}, {0x374FBDAD, 0x1F}, {0x3A0B45AE, 0x03}, {0x34943E10, 0x1C}},
};
constexpr int32_t kExt2[4][7] = {
    {0x7AA4766C, kOne, 0, 0, 0, 0, 0},
    {0x7E0370CE, kOne, 0x49F70DE9, 0, 0x49F70DE9, 0, 0x49F70DE9},
    {kOne, kOne, 0, 0, kOne, kOne, 0},
    {kOne, kOne, 0x49F70DE9, 0, 1305496112, 0x51A98677, 0x49F70DE9},
};
constexpr std::array<int32_t, 31> kExtScale = {
    0x4C1BF829, 0x47D66B0F, 0x43CE3E4B, 0x40000000, 0x3C686FCE, 0x39047C0F, 0x35D13F33, 0x32CBFD4A,
    0x2FF221AF, 0x2D413CCD, 0x2AB70212, 0x285145F3, 0x260DFC14, 0x23EB3588, 0x21E71F26, 0x20000000,
    0x1E3437E7, 0x1C823E07, 0x1AE89F99, 0x1965FEA5, 0x17F910D7, 0x16A09E66, 0x155B8109, 0x1428A2FA,
    0x1306FE0A, 0x11F59AC4, 0x10F38F93, 0x10000000, 0x0F1A1BF4, 0x0E411F04, 0x0D744FCC};

int32_t ext_level(int k, int o) {
  // The tables have seven output modes and start at acmod 2; outside them the level is 0 and the
  // skip-field value has no effect.
  if (o >= 7 || g.acmod < 2) return 0;
  const ext_cell& c = kExt1[g.acmod - 2][o];
  // The mask has channel 0 at bit 4 down to channel 4 at bit 0, so 0x18 admits the first two
  // channels.
  if (!((c.mask >> (4 - k)) & 1)) return 0;
  // With this surround code the ordinary downmix takes the surrounds at level 0, so another set of
  // levels applies.
  if (g.surmixlev == 2 && g.acmod >= 4) return kExt2[g.acmod - 4][o];
  return c.level;
}

int round16(int32_t level, int v) {
  // level (Q31) times v with 16 fractional bits, rounded half up.
  const int64_t p = (int64_t{level} * v) >> 15;   // 16 fractional bits
  return static_cast<int>((p + 0x8000) >> 16);
}

// Coupling coordinate of channel ch for sub-band sb after the skip-field adjustment.
void coupling_coord(int ch, int sb, int32_t& mant, int& exp) {
  mant = g.cplco_mant[ch][sb];
  exp = g.cplco_exp[ch][sb];
  const int v = g.skip_val[sb];
  // No adjustment is sent for this sub-band, and the coordinates are used as stored.
  if (v == 0) return;
  const int a = round16(ext_level(ch, g.out_mode), v);
  const int b = g.skip_sel == 7 ? 0 : round16(ext_level(ch, g.skip_sel), v);
  // 15 is the neutral index: that table entry is a quarter, which the exponent change below takes
  // back. Twelve steps up halve the coordinate and twelve down double it.
  const int e = 15 + a - b;
  if (e < 0 || e > 30) {
    // An index outside the table is recorded, and the coordinate stays as the stream gave it.
    g.fatal |= AC3DEC_F_CPL_COORD;
    return;
  }
  mant = fx::mul_q31(mant, kExtScale[e]);
  exp -= 2;
  // Brings the mantissa back to full precision after the scaling; zero has no leading bit to find
  // and is left alone.
  if (mant != 0) {
    const int n = fx::norm32(mant);
    mant <<= n;
    exp += n;
  }
  // A negative exponent would mean a value above full scale. The mantissa is set to the limit on
  // its own side and the exponent to 0.
  if (exp < 0) {
    mant = mant < 0 ? fx::kMin32 : 0x7FFFFFFE;
    exp = 0;
  }
}

void read_coupling(int ch, const chan_gain& cg, int32_t* coef) {
  const uint8_t* bap = g.bap[kCpl].data();
  const uint8_t* ex = g.exps[kCpl].data();
  // The mantissas are common to all coupled channels, but whether a zero pointer gets noise is
  // each channel's own choice. That is why the range is read anew for every channel rather than
  // kept once.
  const bool dith = g.dithflag[ch];
  const bool plain = g.bsid < 9;
  int bin = g.cplstrtmant;
  mant_reader rd;
  for (int sb = 0; sb < g.ncplsubnd; ++sb) {
    int32_t cm;
    int ce;
    coupling_coord(ch, sb, cm, ce);
    // Coordinate and gain are joined into one factor per sub-band, so a bin needs a single
    // multiply.
    const int32_t mant = fx::mul_q31(cm, cg.mant);
    for (int i = 0; i < 12; ++i, ++bin) {
      const int32_t lv = level_at(rd, bap[bin], dith, bin, plain);
      // Coupled levels count eight times, hence the 3 added to the gain's exponent. Pointers and
      // exponents are indexed by the absolute bin, as they were stored from cplstrtmant on.
      coef[bin] = scale_coef(lv, mant, ex[bin] + ce - (cg.exp + 3));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inverse transform

// Bit-reversed position of each of 128 points; the 64-point order is the same shifted down by one.
constexpr auto kRev = [] {
  std::array<uint8_t, 128> t{};
  for (int i = 0; i < 128; ++i) {
    int r = 0;
    // Mirrors the 7 index bits: 1 becomes 64 and 3 becomes 96. Shifting right by one or more gives
    // the order of a shorter length for indices that fit it.
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}();

// Roots of the radix-4 stages of length 16 and 64: for each j below a quarter of the length the
// triple w, w^2, w^3 with w = exp(j 2 pi j / length), taken from the 128 roots (the half above
// 64 by the sign of the lower half); then the 64 roots of the radix-2 stage of length 128.
struct radix4_root {
  std::array<int32_t, 2> w1, w2, w3;
};
const std::array<radix4_root, 20>& radix4_roots() {
  static const auto t = [] {
    auto root = [](int k) {  // exp(j 2 pi k / 128), k in 0..127
      const auto& r = ac3::kFftRoots128[k & 63];
      // The table has half a turn; the other half is its negative. The largest index asked for is
      // 3 * 15 * 2 = 90.
      return k < 64 ? r : std::array<int32_t, 2>{-r[0], -r[1]};
    };
    std::array<radix4_root, 20> r{};
    int at = 0;
    // Four entries for length 16 are followed by sixteen for length 64; the stages below walk
    // through them in that order.
    for (int len = 16; len <= 64; len *= 4)
      for (int j = 0; j < len / 4; ++j) {
        const int step = 128 / len;
        r[at++] = {root(j * step), root(2 * j * step), root(3 * j * step)};
      }
    return r;
  }();
  return t;
}

// Complex product of a point and a root, each part taken to 32 bits as a 32-bit register would
// hold it.
inline void cmul(const std::array<int32_t, 2>& x, const std::array<int32_t, 2>& w, int64_t& re,
                 int64_t& im) {
  // Widened first, since the sum of two 62-bit products does not fit 32-bit arithmetic.
  const int64_t xr = x[0], xi = x[1], wr = w[0], wi = w[1];
  re = static_cast<int32_t>((xr * wr - xi * wi) >> 31);
  im = static_cast<int32_t>((xr * wi + xi * wr) >> 31);
}

// The butterfly of length 4 (roots 1 and j, no multiplies) on four points, dividing by 4.
inline void radix4_first(int64_t x0r, int64_t x0i, int64_t x1r, int64_t x1i, int64_t x2r,
                         int64_t x2i, int64_t x3r, int64_t x3i, std::array<int32_t, 2>* q) {
  // The sums of four 32-bit values need 34 bits, so they are formed in 64 bits and fit again after
  // the division by 4.
  const int64_t r0 = x0r + x1r, i0 = x0i + x1i, r1 = x0r - x1r, i1 = x0i - x1i;
  const int64_t r2 = x2r + x3r, i2 = x2i + x3i, r3 = x2r - x3r, i3 = x2i - x3i;
  q[0] = {static_cast<int32_t>((r0 + r2) >> 2), static_cast<int32_t>((i0 + i2) >> 2)};
  q[2] = {static_cast<int32_t>((r0 - r2) >> 2), static_cast<int32_t>((i0 - i2) >> 2)};
  q[1] = {static_cast<int32_t>((r1 - i3) >> 2), static_cast<int32_t>((i1 + r3) >> 2)};
  q[3] = {static_cast<int32_t>((r1 + i3) >> 2), static_cast<int32_t>((i1 - r3) >> 2)};
}

// The middle of the radix-2 complex inverse FFT of n (128 or 64) points in bit-reversed order,
// in place, halving every radix-2 stage: the stages of lengths 16 and 64 as radix-4 stages (each
// one two radix-2 stages, dividing by 4). The stage of length 4 runs in the pre-twiddle and
// the last stage of 128 points in the post-twiddle.
template <int n>
void ifft_middle(std::array<int32_t, 2>* x) {
  // out[j] = (A + B) + (C + D), out[j + 2q] = (A + B) - (C + D), out[j + q] = (A - B) + j (C - D),
  // out[j + 3q] = (A - B) - j (C - D), with A = x[j], B = w^2 x[j + q], C = w x[j + 2q],
  // D = w^3 x[j + 3q].
  const auto* roots = radix4_roots().data();
  // Each pass joins four neighbouring transforms of length len / 4. For n = 128 two separate
  // transforms of 64 points remain, which the post-twiddle joins.
  for (int len = 16; len <= 64; len *= 4) {
    const int q = len / 4;
    for (int j = 0; j < q; ++j) {
      const radix4_root& w = roots[j];
      for (int i = j; i < n; i += len) {
        auto* p = &x[i];
        int64_t br, bi, cr, ci, dr, di;
        // In bit-reversed order the second quarter holds the points with even remainder, so it
        // takes w^2 while the third takes w.
        cmul(p[q], w.w2, br, bi);
        cmul(p[2 * q], w.w1, cr, ci);
        cmul(p[3 * q], w.w3, dr, di);
        const int64_t ar = p[0][0], ai = p[0][1];
        const int64_t s0r = ar + br, s0i = ai + bi, s1r = ar - br, s1i = ai - bi;
        const int64_t t0r = cr + dr, t0i = ci + di, t1r = cr - dr, t1i = ci - di;
        p[0] = {static_cast<int32_t>((s0r + t0r) >> 2), static_cast<int32_t>((s0i + t0i) >> 2)};
        p[2 * q] = {static_cast<int32_t>((s0r - t0r) >> 2), static_cast<int32_t>((s0i - t0i) >> 2)};
        // Multiplying C - D by j swaps its parts and negates the new real one, so the real part
        // takes -t1i and the imaginary part +t1r.
        p[q] = {static_cast<int32_t>((s1r - t1i) >> 2), static_cast<int32_t>((s1i + t1r) >> 2)};
        p[3 * q] = {static_cast<int32_t>((s1r + t1i) >> 2), static_cast<int32_t>((s1i - t1r) >> 2)};
      }
    }
    roots += q;
  }
}

#if defined(__x86_64__)
// The same radix-4 stages on AVX2 lanes, four neighbouring butterflies (four roots) at a time,
// giving the portable stages' values bit for bit: a product's bits 31 to 62 are what the 64-bit
// shift keeps, and the quarter of four 32-bit values is taken exactly as the sum of their
// quarters plus the quarter of the sum of their low two bits (wrapping where the true result
// fits 32 bits, as it always does here).
struct vector_roots {
  // The same roots as separate arrays, so that four neighbouring values of one power load as one
  // vector.
  alignas(32) std::array<std::array<int32_t, 2>, 20> w1, w2, w3;
};
const vector_roots& radix4_vector_roots() {
  static const auto t = [] {
    vector_roots v{};
    const auto& r = radix4_roots();
    for (size_t j = 0; j < r.size(); ++j) v.w1[j] = r[j].w1, v.w2[j] = r[j].w2, v.w3[j] = r[j].w3;
    return v;
  }();
  return t;
}

[[gnu::target("avx2")]] inline __m256i load(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline __m256i cmul4(__m256i x, __m256i w) {
  // The lane multiply uses the low 32 bits of each 64-bit lane, so the imaginary parts are moved
  // down before they take part.
  const __m256i xi = _mm256_srli_epi64(x, 32), wi = _mm256_srli_epi64(w, 32);
  const __m256i re = _mm256_sub_epi64(_mm256_mul_epi32(x, w), _mm256_mul_epi32(xi, wi));
  const __m256i im = _mm256_add_epi64(_mm256_mul_epi32(x, wi), _mm256_mul_epi32(xi, w));
  // Bits 31 to 62 are wanted in both halves: the real part gets there by a right shift of 31, the
  // imaginary part by a left shift of 1, and the blend joins them into one complex value per lane.
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 31), _mm256_slli_epi64(im, 1), 0xAA);
}

// (a + sb b + sc c + sd d) >> 2 with signs of +1 or -1 per lane.
[[gnu::target("avx2")]] inline __m256i quarter4(__m256i a, __m256i b, __m256i c, __m256i d,
                                                __m256i sb, __m256i sc, __m256i sd) {
  // The plain sum could overflow 32 bits, so high and low bits are added apart. For 3 + 1 + 0 + 0
  // the quarters add to 0 and the low bits to 4, which gives 1, as (3 + 1) >> 2 does.
  const __m256i m3 = _mm256_set1_epi32(3);
  __m256i hi = _mm256_srai_epi32(a, 2), lo = _mm256_and_si256(a, m3);
  hi = _mm256_add_epi32(hi, _mm256_sign_epi32(_mm256_srai_epi32(b, 2), sb));
  lo = _mm256_add_epi32(lo, _mm256_sign_epi32(_mm256_and_si256(b, m3), sb));
  hi = _mm256_add_epi32(hi, _mm256_sign_epi32(_mm256_srai_epi32(c, 2), sc));
  lo = _mm256_add_epi32(lo, _mm256_sign_epi32(_mm256_and_si256(c, m3), sc));
  hi = _mm256_add_epi32(hi, _mm256_sign_epi32(_mm256_srai_epi32(d, 2), sd));
  lo = _mm256_add_epi32(lo, _mm256_sign_epi32(_mm256_and_si256(d, m3), sd));
  return _mm256_add_epi32(hi, _mm256_srai_epi32(lo, 2));
}

template <int n>
[[gnu::target("avx2")]] void ifft_middle_avx2(std::array<int32_t, 2>* x) {
  const vector_roots& t = radix4_vector_roots();
  const __m256i pos = _mm256_set1_epi32(1), neg = _mm256_set1_epi32(-1);
  // Sign patterns for multiplication by j and by -j, used after the parts have been swapped within
  // each complex value.
  const __m256i alt = _mm256_setr_epi32(-1, 1, -1, 1, -1, 1, -1, 1);  // -1 real, +1 imaginary
  const __m256i tla = _mm256_sub_epi32(_mm256_setzero_si256(), alt);
  int base = 0;
  for (int len = 16; len <= 64; len *= 4) {
    const int q = len / 4;
    // A quarter of the length is 4 or 16, so four butterflies at a time leave no remainder.
    for (int j = 0; j < q; j += 4) {
      const __m256i w1 = load(&t.w1[static_cast<size_t>(base + j)]);
      const __m256i w2 = load(&t.w2[static_cast<size_t>(base + j)]);
      const __m256i w3 = load(&t.w3[static_cast<size_t>(base + j)]);
      for (int i = j; i < n; i += len) {
        auto* p = reinterpret_cast<__m256i*>(&x[i]);
        auto* pq = reinterpret_cast<__m256i*>(&x[i + q]);
        auto* p2q = reinterpret_cast<__m256i*>(&x[i + 2 * q]);
        auto* p3q = reinterpret_cast<__m256i*>(&x[i + 3 * q]);
        const __m256i a = load(p);
        const __m256i b = cmul4(load(pq), w2);
        const __m256i c = cmul4(load(p2q), w1);
        const __m256i d = cmul4(load(p3q), w3);
        const __m256i cs = _mm256_shuffle_epi32(c, 0xB1), ds = _mm256_shuffle_epi32(d, 0xB1);
        _mm256_storeu_si256(p, quarter4(a, b, c, d, pos, pos, pos));
        _mm256_storeu_si256(p2q, quarter4(a, b, c, d, pos, neg, neg));
        // a - b + j (c - d): the swapped c enters with minus in the real lane and plus in the
        // imaginary one, the swapped d with the opposite signs. The store after this one has both
        // reversed.
        _mm256_storeu_si256(pq, quarter4(a, b, cs, ds, neg, alt, tla));
        _mm256_storeu_si256(p3q, quarter4(a, b, cs, ds, neg, tla, alt));
      }
    }
    base += q;
  }
}

// (a + b) >> 1 and (a - b) >> 1 of 32-bit lanes, exactly.
[[gnu::target("avx2")]] inline __m256i half_sum(__m256i a, __m256i b) {
  const __m256i one = _mm256_set1_epi32(1);
  // The lowest bits are added separately so that no 33rd bit is needed: for 3 and 3 it is 1 + 1 +
  // (2 >> 1) = 3.
  const __m256i lo = _mm256_add_epi32(_mm256_and_si256(a, one), _mm256_and_si256(b, one));
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_srai_epi32(a, 1), _mm256_srai_epi32(b, 1)),
                          _mm256_srai_epi32(lo, 1));
}
[[gnu::target("avx2")]] inline __m256i half_diff(__m256i a, __m256i b) {
  const __m256i one = _mm256_set1_epi32(1);
  // The difference of the low bits can be -1, and the arithmetic shift carries that down: for 2
  // and 1 it is 1 - 0 + (-1 >> 1) = 0, the floor of one half.
  const __m256i lo = _mm256_sub_epi32(_mm256_and_si256(a, one), _mm256_and_si256(b, one));
  return _mm256_add_epi32(_mm256_sub_epi32(_mm256_srai_epi32(a, 1), _mm256_srai_epi32(b, 1)),
                          _mm256_srai_epi32(lo, 1));
}

// The output scaling of the post-twiddle: a saturating left shift, or a rounding right shift.
struct vector_scale {
  int shift;  // left when positive, right when negative
};
[[gnu::target("avx2")]] inline __m256i scaled(__m256i v, vector_scale sc) {
  if (sc.shift >= 0) {
    const __m256i s = _mm256_set1_epi32(sc.shift);
    const __m256i up = _mm256_sllv_epi32(v, s);
    // Shifting back and comparing finds the lanes that lost bits. Those take the largest or
    // smallest value by the sign of v. Counts of 32 and more work too: the shift gives 0, which
    // matches only v = 0.
    const __m256i kept = _mm256_cmpeq_epi32(_mm256_srav_epi32(up, s), v);
    const __m256i sat = _mm256_xor_si256(_mm256_srai_epi32(v, 31), _mm256_set1_epi32(fx::kMax32));
    return _mm256_blendv_epi8(sat, up, kept);
  }
  const int r = -sc.shift;
  if (r >= 32) return _mm256_setzero_si256();
  // The bit just below the cut is added after the shift, which rounds half up without the overflow
  // that adding one half first could cause. For v = 6 and r = 2 that is 1 + 1 = 2.
  const __m256i rounding = _mm256_and_si256(_mm256_srai_epi32(v, r - 1), _mm256_set1_epi32(1));
  return _mm256_add_epi32(_mm256_srai_epi32(v, r), rounding);
}

// Real parts to re[0..3], imaginary parts to im[0..3].
[[gnu::target("avx2")]] inline void store_parts(__m256i v, int32_t* re, int32_t* im) {
  const __m256i p = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(re), _mm256_castsi256_si128(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(im), _mm256_extracti128_si256(p, 1));
}

// The post-twiddle of transform_part on lanes (for 128 points with the last radix-2 stage).
template <int n>
[[gnu::target("avx2")]] void post_avx2(const std::array<int32_t, 2>* z,
                                       const std::array<int32_t, 2>* tw, int out_shift,
                                       int32_t* yr_lo, int32_t* yr_hi, int32_t* yi_lo,
                                       int32_t* yi_hi) {
  constexpr int half = n / 2;
  const vector_scale sc{out_shift};
  for (int k = 0; k < half; k += 4) {
    __m256i lo = load(&z[k]), hi = load(&z[k + half]);
    if constexpr (n == 128) {
      const __m256i t = cmul4(hi, load(&ac3::kFftRoots128[static_cast<size_t>(k)]));
      // hi is formed first because the next line overwrites lo, which both need.
      hi = half_diff(lo, t);
      lo = half_sum(lo, t);
    }
    store_parts(scaled(cmul4(lo, load(&tw[k])), sc), yr_lo + k, yi_lo + k);
    store_parts(scaled(cmul4(hi, load(&tw[half + k])), sc), yr_hi + k, yi_hi + k);
  }
}

// The pre-twiddle's points of transform_part on lanes, in natural order: for each k the
// normalised values a = x[(2n - 2k - 1) stride] and b = x[2k stride] times the twiddle (c, s),
// (a c - b s, b c + a s) each taken from the top word of its 64-bit value.
template <int n, int stride>
[[gnu::target("avx2")]] void pre_twiddle_avx2(const int32_t* src, int sh,
                                              const std::array<int32_t, 2>* tw,
                                              std::array<int32_t, 2>* pts) {
  // Only the even lanes count, as the multiply reads the low half of each pair. The odd ones
  // repeat index k so that the gather still loads from inside the input.
  const __m256i lane = _mm256_setr_epi32(0, 0, 1, 0, 2, 0, 3, 0);
  // One of the two counts is 0, so shifting up and then down covers both signs of sh without a
  // branch.
  const __m256i up = _mm256_set1_epi32(sh > 0 ? sh : 0), down = _mm256_set1_epi32(sh < 0 ? -sh : 0);
  for (int k = 0; k < n; k += 4) {
    const __m256i kk = _mm256_add_epi32(_mm256_set1_epi32(k), lane);
    const __m256i ib = _mm256_mullo_epi32(kk, _mm256_set1_epi32(2 * stride));
    const __m256i ia = _mm256_sub_epi32(_mm256_set1_epi32((2 * n - 1) * stride), ib);
    __m256i a = _mm256_i32gather_epi32(src, ia, 4), b = _mm256_i32gather_epi32(src, ib, 4);
    a = _mm256_srav_epi32(_mm256_sllv_epi32(a, up), down);
    b = _mm256_srav_epi32(_mm256_sllv_epi32(b, up), down);
    const __m256i w = load(&tw[k]);
    const __m256i ws = _mm256_srli_epi64(w, 32);
    const __m256i re = _mm256_sub_epi64(_mm256_mul_epi32(a, w), _mm256_mul_epi32(b, ws));
    const __m256i im = _mm256_add_epi64(_mm256_mul_epi32(b, w), _mm256_mul_epi32(a, ws));
    // The real part's top word is moved down to the even lane; the imaginary part's top word
    // already sits in the odd lane.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&pts[k]),
                        _mm256_blend_epi32(_mm256_srli_epi64(re, 32), im, 0xAA));
  }
}

// Settled once at start-up for all transforms and windows. The lane versions have to give the same
// values as the portable code, so any change to one side must be made in the other too.
const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

// One transform of n complex points (128 long, 64 short) from the coefficients taken with
// `stride` from `off`, normalised by `sh` bits; the real parts go to yr_lo (k < n/2) and yr_hi,
// the imaginary parts to yi_lo and yi_hi.
template <int n, int stride>
void transform_part(const int32_t* coef, int off, int sh, int gain, std::array<int32_t, 2>* z,
                    int32_t* yr_lo, int32_t* yr_hi, int32_t* yi_lo, int32_t* yi_hi) {
  const auto* tw = n == 128 ? ac3::kTwiddle512.data() : ac3::kTwiddle256.data();
  // Two short transforms share one coefficient row: with stride 2, offset 0 takes the even bins
  // and offset 1 the odd ones.
  const int32_t* src = coef + off;
  // The normalisation leaves one bit of headroom, so the shifted values fit 32 bits. Bit-reversed
  // places 4m to 4m + 3 hold the points r, r + n/2, r + n/4 and r + 3n/4 (r the reversal of m),
  // which the butterfly of length 4 combines as they are twiddled.
  auto pre = [&](auto load) {
    auto point = [&](int k, int64_t& re, int64_t& im) {
      // Pairs bins from both ends: for the long transform k = 0 takes bins 255 and 0, and k = 1
      // takes 253 and 2. All 256 real values become 128 complex points.
      const int64_t a = load((2 * n - 2 * k - 1) * stride), b = load(2 * k * stride);
      const int64_t c = tw[k][0], s = tw[k][1];
      // Taking the top word of a Q31 product halves it, which is the one factor of 2 beyond the n
      // of the FFT that out_shift has to return.
      re = static_cast<int32_t>((a * c - b * s) >> 32);
      im = static_cast<int32_t>((b * c + a * s) >> 32);
    };
    constexpr int rb = n == 128 ? 2 : 3;
    for (int m = 0; m < n / 4; ++m) {
      const int r = kRev[m] >> rb;
      int64_t x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
      point(r, x0r, x0i);
      point(r + n / 2, x1r, x1i);
      point(r + n / 4, x2r, x2i);
      point(r + 3 * n / 4, x3r, x3i);
      radix4_first(x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i, z + 4 * m);
    }
  };
#if defined(__x86_64__)
  if (kAvx2) {
    // The lanes produce the points in natural order, so they are parked here and then picked in
    // bit-reversed order for the first butterfly.
    alignas(32) std::array<std::array<int32_t, 2>, n> pts;
    pre_twiddle_avx2<n, stride>(src, sh, tw, pts.data());
    constexpr int rb = n == 128 ? 2 : 3;
    for (int m = 0; m < n / 4; ++m) {
      const int r = kRev[m] >> rb;
      const auto& p0 = pts[r];
      const auto& p1 = pts[r + n / 2];
      const auto& p2 = pts[r + n / 4];
      const auto& p3 = pts[r + 3 * n / 4];
      radix4_first(p0[0], p0[1], p1[0], p1[1], p2[0], p2[1], p3[0], p3[1], z + 4 * m);
    }
  } else
#endif
  if (sh >= 0) pre([src, sh](int i) { return static_cast<int32_t>(static_cast<uint32_t>(src[i]) << sh); });
  else pre([src, sh](int i) { return src[i] >> -sh; });
#if defined(__x86_64__)
  if (kAvx2) ifft_middle_avx2<n>(z);
  else ifft_middle<n>(z);
#else
  ifft_middle<n>(z);
#endif
  // y = z * tw; the FFT and pre-twiddle divided by 2n; result wanted: y / 4 of the unshifted input.
  const int out_shift = (n == 128 ? 6 : 5) - sh + gain;
  constexpr int half = n / 2;
  // The scaling comes in as a function, so the choice between saturating, rounding and zeroing is
  // made once and not for every value.
  auto post = [&](auto scale) {
    auto one = [&](const std::array<int32_t, 2>& zz, const std::array<int32_t, 2>& tt, int32_t& yr,
                   int32_t& yi) {
      const int64_t c = tt[0], s = tt[1];
      const int64_t zr = zz[0], zi = zz[1];
      yr = scale(static_cast<int32_t>((zr * c - zi * s) >> 31));
      yi = scale(static_cast<int32_t>((zi * c + zr * s) >> 31));
    };
    for (int k = 0; k < half; ++k) {
      std::array<int32_t, 2> lo = z[k], hi = z[k + half];
      if constexpr (n == 128) {
        // The last radix-2 stage: points k and k + 64 with the root exp(j 2 pi k / 128).
        int64_t tr, ti;
        cmul(hi, ac3::kFftRoots128[k], tr, ti);
        const int64_t ar = lo[0], ai = lo[1];
        lo = {static_cast<int32_t>((ar + tr) >> 1), static_cast<int32_t>((ai + ti) >> 1)};
        hi = {static_cast<int32_t>((ar - tr) >> 1), static_cast<int32_t>((ai - ti) >> 1)};
      }
      one(lo, tw[k], yr_lo[k], yi_lo[k]);
      one(hi, tw[half + k], yr_hi[k], yi_hi[k]);
    }
  };
#if defined(__x86_64__)
  if (kAvx2) {
    post_avx2<n>(z, tw, out_shift, yr_lo, yr_hi, yi_lo, yi_hi);
    return;
  }
#endif
  if (out_shift >= 0) {
    // Left shifts happen with weakly normalised, loud input or a positive gain, and there the
    // result can exceed 32 bits.
    post([out_shift](int32_t v) { return fx::sat32_rare(int64_t{v} << out_shift); });
  } else {
    const int r = -out_shift;
    if (r >= 32) post([](int32_t) { return int32_t{0}; });
    else post([r](int32_t v) { return static_cast<int32_t>((int64_t{v} + (int64_t{1} << (r - 1))) >> r); });
  }
}

}  // namespace

namespace {

// The inverse transform with its 256 values multiplied by 2 to the power `gain` (saturating).
void inverse_transform(const int32_t* coef, bool short_blocks, int gain, int32_t* out) {
  int32_t mx = 0;
  // An OR of magnitudes has the same top bit as the largest of them, which is all that norm32
  // needs. The complement serves for negative values because the smallest integer has no positive
  // counterpart.
  for (int i = 0; i < 256; ++i) mx |= coef[i] < 0 ? ~coef[i] : coef[i];
  // Silence skips the transform and avoids normalising 0. Coefficients of 0 and -1 alone also come
  // out as 0 here.
  if (mx == 0) {
    std::fill(out, out + 256, 0);
    return;
  }
  // Negative, -1, when a coefficient already fills the word; transform_part then shifts down
  // instead of up.
  const int sh = fx::norm32(mx) - 1;
  std::array<std::array<int32_t, 2>, 128> local;
  // The public entry point may run before a work area is bound, so a buffer on the stack stands
  // by.
  std::array<int32_t, 2>* z = g.work ? g.work->fft.data() : local.data();
  if (!short_blocks) {
    // Long block: y[0..63] real to 0..63, y[64..127] real to 128..191, imaginary of y[0..63] to
    // 192..255 and of y[64..127] to 64..127.
    transform_part<128, 1>(coef, 0, sh, gain, z, out, out + 128, out + 192, out + 64);
  } else {
    transform_part<64, 2>(coef, 0, sh, gain, z, out, out + 32, out + 64, out + 96);
    // The second short transform fills the upper 128 values, which become the overlap, while the
    // first fills the half that is windowed in this block.
    transform_part<64, 2>(coef, 1, sh, gain, z, out + 128, out + 160, out + 192, out + 224);
  }
}

}  // namespace

void ac3_dec_inverse_transform(const int32_t* coef, bool short_blocks, int32_t* out) {
  inverse_transform(coef, short_blocks, 0, out);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Output

#if defined(__x86_64__)
// The window's factors in the order the lanes below take them: for the outputs 2n, 2n + 1,
// 128 + 2n and 129 + 2n of n = 0 to 63, the factor of the current block's value, then that of
// the overlap's.
struct window_lanes {
  alignas(32) std::array<std::array<int32_t, 64>, 8> f;
};
const window_lanes& window_by_lane() {
  static const auto t = [] {
    const auto& w = ac3::kWindow;
    window_lanes v{};
    for (size_t n = 0; n < 64; ++n) {
      // The current block's factors rise through the window while those of the overlap fall from
      // its end, mirrored about the middle.
      v.f[0][n] = w[2 * n], v.f[1][n] = w[255 - 2 * n];
      v.f[2][n] = w[2 * n + 1], v.f[3][n] = w[254 - 2 * n];
      v.f[4][n] = w[128 + 2 * n], v.f[5][n] = w[127 - 2 * n];
      v.f[6][n] = w[129 + 2 * n], v.f[7][n] = w[126 - 2 * n];
    }
    return v;
  }();
  return t;
}

// Four 32-bit values as 64-bit lanes, in order or reversed (p pointing at the lowest).
[[gnu::target("avx2")]] inline __m256i wide4(const int32_t* p) {
  return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
[[gnu::target("avx2")]] inline __m256i wide4_rev(const int32_t* p) {
  return _mm256_cvtepi32_epi64(
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 0x1B));
}

[[gnu::target("avx2")]] inline __m256i mul(__m256i a, const int32_t* w) {
  return _mm256_mul_epi32(a, wide4(w));
}

// Outputs 2m and 2m + 1 from the even and odd rows' 64-bit sums, each shifted right by 28.
[[gnu::target("avx2")]] inline __m256i pair(__m256i e, __m256i o) {
  return _mm256_blend_epi32(_mm256_srli_epi64(e, 28),
                            _mm256_slli_epi64(_mm256_srli_epi64(o, 28), 32), 0xAA);
}

// Whether every 64-bit lane shifted right by 28 fits 32 bits (no saturation).
[[gnu::target("avx2")]] inline bool fits28(__m256i v) {
  // The result fits when the sum lies in -2^59 to 2^59 - 1, since 59 = 31 + 28. Adding 2^59 moves
  // that range to 0 to 2^60 - 1, where the top four bits are zero.
  const __m256i t = _mm256_srli_epi64(_mm256_add_epi64(v, _mm256_set1_epi64x(int64_t{1} << 59)), 60);
  return _mm256_testz_si256(t, t);
}

// Sixteen outputs of window_out (n to n + 3 of each of its four rows) on lanes; false, writing
// nothing, where one of them saturates.
[[gnu::target("avx2")]] bool window_four(int n, const int32_t* cur, const int32_t* ov, int32_t* dst) {
  const auto& f = window_by_lane().f;
  const __m256i zero = _mm256_setzero_si256();
  // The four rows here are the four statements of the scalar loop in window_out, with the reversed
  // loads where its index falls as n rises. The reversed pointer is the lowest address: cur + 60 -
  // n covers elements 63 - n down to 60 - n.
  const __m256i e0 = _mm256_sub_epi64(_mm256_sub_epi64(zero, mul(wide4(cur + 64 + n), &f[0][n])),
                                      mul(wide4(ov + n), &f[1][n]));
  const __m256i o0 = _mm256_add_epi64(mul(wide4_rev(cur + 60 - n), &f[2][n]),
                                      mul(wide4_rev(ov + 124 - n), &f[3][n]));
  const __m256i e1 = _mm256_add_epi64(_mm256_sub_epi64(zero, mul(wide4(cur + n), &f[4][n])),
                                      mul(wide4(ov + 64 + n), &f[5][n]));
  const __m256i o1 = _mm256_sub_epi64(mul(wide4_rev(cur + 124 - n), &f[6][n]),
                                      mul(wide4_rev(ov + 60 - n), &f[7][n]));
  // Tested before anything is stored, so the caller can redo all sixteen values with saturation.
  if (!fits28(e0) || !fits28(o0) || !fits28(e1) || !fits28(o1)) return false;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * n), pair(e0, o0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 128 + 2 * n), pair(e1, o1));
  return true;
}
#endif

void window_out(int slot, const int32_t* cur, std::array<int32_t, 128>& ov, int32_t* dst) {
  const auto& w = ac3::kWindow;
#if defined(__x86_64__)
  if (kAvx2) {
    for (int n = 0; n < 64; n += 4) {
      if (window_four(n, cur, ov.data(), dst)) continue;
      auto o = [](int64_t v) { return fx::sat32_rare(v >> 28); };
      for (int m = n; m < n + 4; ++m) {
        // The scalar form repeats just the group that saturated, which is rare, and the loop then
        // returns to the lanes.
        dst[2 * m] = o(-int64_t{cur[64 + m]} * w[2 * m] - int64_t{ov[m]} * w[255 - 2 * m]);
        dst[2 * m + 1] = o(int64_t{cur[63 - m]} * w[2 * m + 1] + int64_t{ov[127 - m]} * w[254 - 2 * m]);
        dst[128 + 2 * m] = o(-int64_t{cur[m]} * w[128 + 2 * m] + int64_t{ov[64 + m]} * w[127 - 2 * m]);
        dst[129 + 2 * m] = o(int64_t{cur[127 - m]} * w[129 + 2 * m] - int64_t{ov[63 - m]} * w[126 - 2 * m]);
      }
    }
    (void)slot;
    return;
  }
#endif
  // Shifting by 28 rather than 31 leaves eight times the Q31 product, which takes back the quarter
  // level of the transform with a factor of 2 more; this is also where loud output can saturate.
  auto o = [](int64_t v) { return fx::sat32_rare(v >> 28); };
  for (int n = 0; n < 64; ++n) {
    // The 256 outputs need only 128 values of the current block and 128 of the overlap, because
    // each half of the transform is mirrored: the even outputs run upwards through the values and
    // the odd ones downwards. The overlap is read here but not replaced.
    dst[2 * n] = o(-int64_t{cur[64 + n]} * w[2 * n] - int64_t{ov[n]} * w[255 - 2 * n]);
    dst[2 * n + 1] = o(int64_t{cur[63 - n]} * w[2 * n + 1] + int64_t{ov[127 - n]} * w[254 - 2 * n]);
    dst[128 + 2 * n] = o(-int64_t{cur[n]} * w[128 + 2 * n] + int64_t{ov[64 + n]} * w[127 - 2 * n]);
    dst[129 + 2 * n] = o(int64_t{cur[127 - n]} * w[129 + 2 * n] - int64_t{ov[63 - n]} * w[126 - 2 * n]);
  }
  (void)slot;
}

constexpr std::array<std::array<int8_t, 6>, 8> kOutSlots = {{
    {0, 2, -1, -1, -1, -1}, {1, -1, -1, -1, -1, -1}, {0, 2, -1, -1, -1, -1}, {0, 1, 2, -1, -1, -1},
    {0, 2, 3, -1, -1, -1}, {0, 1, 2, 3, -1, -1}, {0, 2, 3, 4, -1, -1}, {0, 1, 2, 3, 4, -1},
}};

void set_status(int16_t s) {
  // The status can only get worse: 0 takes any value, 1 may become 2, and 2 and above stay, so a
  // later complaint cannot turn muting back into concealment.
  if (g.block_status == 0 || (g.block_status == 1 && s == 2)) g.block_status = s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Downmix matrix

bool ac3_dec_build_matrix(const ac3dec_mix_in& in, int32_t m[6][6]) {
  // Rows are output slots and columns input slots, in Q31. Entries not set below mean that the
  // input does not reach that output, and decode_block skips them.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m[i][j] = 0;
  // Levels by the stream's 2-bit codes; the fourth code, which is reserved, takes the middle
  // level.
  static constexpr int32_t kC[4] = {kR2, k5946, kHalf, k5946};
  static constexpr int32_t kS[4] = {kR2, kHalf, 0, kHalf};
  static constexpr int32_t kX[8] = {kOne, kOne, kOne, k8409, kR2, k5946, kHalf, 0};
  // When the centre is to be louder than the fronts, the fronts are lowered instead so that no
  // entry passes 1.0: index 0 has fronts 0.5 and centre 0.7071, a ratio of 1.414. kG is kE times
  // 0.7071, for a single surround that feeds both sides.
  static constexpr int32_t kE[8] = {kHalf, k5946, kR2, k8409, kOne, kOne, kOne, kOne};
  static constexpr int32_t kF[8] = {kR2, kR2, kR2, kR2, kR2, k5946, kHalf, 0};
  static constexpr int32_t kG[8] = {k3536, k4204, kHalf, k5946, kR2, kR2, kR2, kR2};
  const int a = in.acmod & 7, o = in.output_mode & 7;
  const int fi = kFronts[a], si = kSurrounds[a], fo = kFronts[o], so = kSurrounds[o];
  const int32_t c = kC[in.cmixlev & 3], s = kS[in.surmixlev & 3];
  const bool karaoke = a >= 2 && in.bsmod == 7;
  auto mul = fx::mul_q31;
  auto neg = fx::neg_sat;
  enum { L = 0, C = 1, R = 2, LS = 3, RS = 4, LFE = 5 };

  if (a == 0) {
    const int dm = in.dual_mono & 3;
    // Two independent programmes go to the centre for a mono output, and also for three fronts
    // when one programme or their mix is asked for.
    const bool one = fo == 1 || (fo == 3 && dm != 0);
    if (one) {
      if (dm == 1) m[C][L] = kOne;
      else if (dm == 2) m[C][R] = kOne;
      else m[C][L] = m[C][R] = kHalf;
    } else {
      if (dm == 0) m[L][L] = m[R][R] = kOne;
      else if (dm == 1) m[L][L] = m[R][L] = kHalf;
      else if (dm == 2) m[L][R] = m[R][R] = kHalf;
      else m[L][L] = m[R][L] = m[L][R] = m[R][R] = kHalf;
    }
  } else if (karaoke && in.karaoke) {
    const int32_t* f = in.karaoke;
    // The row holds pairs of an on flag and a pan: entries 0 and 1 for the first vocal, 2 and 3
    // for the second, 4 and 5 for the melody in the centre.
    auto on = [&](int i) { return f[i] != 0; };
    if (fo == 1) {
      m[C][L] = m[C][R] = kR2;
      if (on(4)) m[C][C] = kOne;
      if (on(0)) m[C][LS] = kR2;
      if (on(2)) m[C][RS] = kR2;
    } else if (fo == 2) {
      m[L][L] = m[R][R] = kOne;
      m[L][C] = m[R][C] = c;
      static constexpr int32_t kRow[3] = {kOne, kR2, 0};
      for (int v = 0; v < 2; ++v) {
        if (!on(2 * v)) continue;
        const int pan = std::clamp(static_cast<int>(f[2 * v + 1]), -1, 1);
        // Pan 1 puts the vocal fully on the left and -1 fully on the right; 0 gives both sides
        // 0.7071, which keeps the power.
        m[L][LS + v] = kRow[1 - pan];
        m[R][LS + v] = kRow[1 + pan];
      }
    } else {
      m[L][L] = m[R][R] = kOne;
      const int src[3] = {C, LS, RS};
      for (int v = 0; v < 3; ++v) {
        const int flag = v == 0 ? 4 : 2 * (v - 1);
        if (!on(flag)) continue;
        const int pan = std::clamp(static_cast<int>(f[flag + 1]), -1, 1);
        // With a real centre output the three pan positions have a speaker each, so the voice goes
        // to one of them at full level.
        m[pan == 0 ? C : pan > 0 ? L : R][src[v]] = kOne;
      }
    }
  } else if (karaoke && (fo == 1 || o == 0 || o == 2 || fo == 3)) {
    if (fo == 1) {
      m[C][L] = m[C][R] = kR2;
      // 0.7071 times the centre level times 2: the centre counts 1.414 times its level against
      // fronts at 0.7071.
      m[C][C] = fx::shl_sat(mul(kR2, c), 1);
      m[C][LS] = m[C][RS] = mul(kR2, s);
      // A stream with one surround has nothing in the second surround column.
      if (si == 1) m[C][RS] = 0;
    } else if (fo == 3) {
      m[L][L] = m[C][C] = m[R][R] = kOne;
      if (si == 1) m[C][LS] = s;
      if (si == 2) { m[L][LS] = s; m[R][RS] = s; }
    } else {
      const bool ltrt = o == 0;
      const int idx = ltrt ? in.ltrtcmixlev : in.lorocmixlev;
      const int32_t x = kX[(ltrt ? in.ltrtsurmixlev : in.lorosurmixlev) & 7];
      int32_t fl = kOne, cl = c, s1 = mul(kR2, s), s2 = s;
      // Streams with extension levels bring their own mix, which replaces the levels from the
      // basic codes.
      if (in.ext1) {
        fl = kE[idx & 7];
        cl = kF[idx & 7];
        s1 = mul(x, kG[idx & 7]);
        s2 = mul(x, kE[idx & 7]);
      }
      m[L][L] = m[R][R] = fl;
      if (fi == 3) m[L][C] = m[R][C] = cl;
      // In the surround-encoded pair the surround enters left and right with opposite signs, so
      // that a matrix decoder can find it again; in the plain stereo pair the signs agree.
      if (si == 1) { m[L][LS] = ltrt ? neg(s1) : s1; m[R][LS] = s1; }
      if (si == 2) { m[L][LS] = ltrt ? neg(s2) : s2; m[R][RS] = s2; }
    }
  } else if (o == 0) {
    if (a == 1) {
      m[L][C] = m[R][C] = kR2;
    } else {
      int32_t lev = kR2;
      if (fi == 3 && !in.ext1) {
        m[L][L] = m[R][R] = kOne;
        m[L][C] = m[R][C] = kR2;
      } else if (fi == 3) {
        const int idx = in.ltrtcmixlev & 7;
        m[L][L] = m[R][R] = kE[idx];
        m[L][C] = m[R][C] = kF[idx];
        lev = mul(kX[in.ltrtsurmixlev & 7], kE[idx]);
      } else {
        m[L][L] = m[R][R] = kOne;
        if (in.ext1) lev = kX[in.ltrtsurmixlev & 7];
      }
      // Both surrounds go into both sides here, since the encoded pair has one surround channel.
      if (si >= 1) { m[L][LS] = neg(lev); m[R][LS] = lev; }
      if (si == 2) { m[L][RS] = neg(lev); m[R][RS] = lev; }
    }
  } else if (o == 2) {
    if (a == 1) {
      m[L][C] = m[R][C] = kR2;
    } else {
      const int32_t x = kX[in.lorosurmixlev & 7];
      const int idx = in.lorocmixlev & 7;
      if (fi == 3 && in.ext1) {
        m[L][L] = m[R][R] = kE[idx];
        m[L][C] = m[R][C] = kF[idx];
        if (si == 1) m[L][LS] = m[R][LS] = mul(x, kG[idx]);
        if (si == 2) { m[L][LS] = m[R][RS] = mul(x, kE[idx]); }
      } else {
        m[L][L] = m[R][R] = kOne;
        if (fi == 3) m[L][C] = m[R][C] = c;
        const int32_t sl = in.ext1 ? x : s;
        if (si == 1) m[L][LS] = m[R][LS] = mul(sl, kR2);
        if (si == 2) { m[L][LS] = sl; m[R][RS] = sl; }
      }
    }
  } else if (o == 1) {
    if (a == 1) m[C][C] = kOne;
    // Mono is half of each front, and the centre and surround levels are halved with them.
    if (fi >= 2) m[C][L] = m[C][R] = kHalf;
    if (fi == 3) m[C][C] = c >> 1;
    if (si >= 1) m[C][LS] = s >> 1;
    if (si == 2) m[C][RS] = s >> 1;
  } else {
    if (a == 1) {
      if (fo == 2) m[L][C] = m[R][C] = kR2; else m[C][C] = kOne;
    }
    if (fi >= 2) m[L][L] = m[R][R] = kOne;
    if (fi == 3) {
      if (fo == 2) m[L][C] = m[R][C] = c; else m[C][C] = kOne;
    }
    if (si == 1) {
      // A single surround is split over the two fronts when there is no surround output, passes
      // through to one, and is shared at 0.7071 by two.
      if (so == 0) m[L][LS] = m[R][LS] = mul(s, kR2);
      else if (so == 1) m[LS][LS] = kOne;
      else m[LS][LS] = m[RS][LS] = kR2;
    } else if (si == 2) {
      if (so == 0) { m[L][LS] = s; m[R][RS] = s; }
      else if (so == 1) m[LS][LS] = m[LS][RS] = s;
      else m[LS][LS] = m[RS][RS] = kOne;
    }
  }
  if (in.lfeon && in.lfe_out) m[LFE][LFE] = kOne;
  // Karaoke counts as overload in any case. Otherwise a row whose absolute entries add to more
  // than 1.0 can clip: 1.0 + 0.7071 does, while 0.5 + 0.5 gives exactly the limit and does not.
  bool over = karaoke;
  for (int r = 0; r < 6; ++r) {
    int64_t sum = 0;
    for (int k = 0; k < 6; ++k) sum += fx::abs_sat(m[r][k]) >> 3;
    if (sum > 0x10000000) over = true;
  }
  return over;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Command 3

bool decode_block() {
  // Relies on block_command for a bound work area and on unpack_block for the block's fields and
  // the reader at the first mantissa.
  work_area& w = *g.work;
  // Gains and matrix.
  if (g.user_matrix) {
    // A caller's matrix is 36 values row by row, outputs by inputs, in the same slots as the built
    // one. The overload test is repeated, since the gains depend on it here too.
    for (int i = 0; i < 36; ++i) g.matrix[i / 6][i % 6] = g.user_matrix[i];
    g.overload = g.karaoke != 0;
    for (int r = 0; r < 6; ++r) {
      int64_t sum = 0;
      for (int k = 0; k < 6; ++k) sum += fx::abs_sat(g.matrix[r][k]) >> 3;
      if (sum > 0x10000000) g.overload = true;
    }
  } else {
    ac3dec_mix_in mi{g.acmod, g.lfeon, g.bsmod, g.cmixlev, g.surmixlev, g.ext1 != 0,
                     g.ltrtcmixlev, g.ltrtsurmixlev, g.lorocmixlev, g.lorosurmixlev,
                     g.out_mode, g.lfe_out, g.dual_mono, g.karaoke_row};
    g.overload = ac3_dec_build_matrix(mi, g.matrix);
  }
  // Must follow the matrix, because gain_word reads g.overload. The second programme exists in
  // dual mono alone.
  const int32_t words[2] = {gain_word(0), g.acmod == 0 ? gain_word(1) : 0};

  const int nf = g.nfchans;
  int gr_pair = 3;
  // Rematrixed channels are added to and subtracted from each other below, so both must have the
  // same scale. One common range, the smaller, gives them identical gains and d.
  if (g.acmod == 2 && g.any_remat) gr_pair = std::min(g.gainrng[0], g.gainrng[1]);
  std::array<chan_gain, 7> cg{};
  for (int ch = 0; ch < nf; ++ch) {
    const int prog = (g.acmod == 0 && ch == 1) ? 1 : 0;
    const int gr = (g.acmod == 2 && g.any_remat) ? gr_pair : g.gainrng[ch];
    cg[ch] = channel_gain(words[prog], prog ? g.dialnorm2 : g.dialnorm, gr);
  }
  if (g.lfeon) cg[kLfe] = channel_gain(words[0], g.dialnorm, 0);

  // Pointers, in the order the mantissas follow.
  if (g.cplinu && g.realloc[kCpl]) compute_bap(kCpl, g.cplstrtmant, g.cplendmant);
  for (int ch = 0; ch < nf; ++ch)
    if (g.realloc[ch]) compute_bap(ch, 0, g.endmant[ch]);
  if (g.lfeon && g.realloc[kLfe]) compute_bap(kLfe, 0, 7);

  // Mantissas in stream order.
  g.grp1_n = g.grp2_n = g.grp4_n = 0;
  bool cpl_read = false;
  reader_state cpl_at{};
  for (int ch = 0; ch < nf; ++ch) {
    int32_t* coef = w.coef[ch].data();
    read_channel(ch, 0, g.endmant[ch], cg[ch], coef, g.dithflag[ch]);
    int end = g.endmant[ch];
    if (g.cplinu && g.chincpl[ch]) {
      // The stream holds the coupling mantissas once, after those of the first coupled channel.
      // Later channels go back to that place with their own coordinates and then return to where
      // their neighbour's mantissas start.
      if (!cpl_read) {
        cpl_at = save_reader();
        read_coupling(ch, cg[ch], coef);
        cpl_read = true;
      } else {
        const reader_state here = save_reader();
        restore_reader(cpl_at);
        read_coupling(ch, cg[ch], coef);
        restore_reader(here);
      }
      // The coupling range continues the channel's own bins without a gap, so what is cleared
      // below starts at its end.
      end = g.cplendmant;
    }
    std::fill(coef + end, coef + 256, 0);
  }
  if (g.lfeon) {
    int32_t* coef = w.coef[kLfe].data();
    read_channel(kLfe, 0, 7, cg[kLfe], coef, false);
    std::fill(coef + 7, coef + 256, 0);
  }
  // No output row has been written yet at this point, so the values of the previous block are
  // intact for concealment.
  if (g.br.overrun) return false;  // mantissas ran past the frame: damaged, not decoded

  if (g.acmod == 2) {
    static constexpr int kRematStart[5] = {13, 25, 37, 61, 253};
    // The pairing ends where coupling begins or where the narrower channel stops; with bandwidths
    // of 133 and 253 the last band covers bins 61 to 132.
    const int lim = std::min(g.cplinu ? g.cplstrtmant : 253, std::min(g.endmant[0], g.endmant[1]));
    for (int b = 0; b < g.nrematbd; ++b) {
      if (!g.rematflg[b]) continue;
      const int end = std::min(kRematStart[b + 1], lim);
      for (int i = kRematStart[b]; i < end; ++i) {
        // Both are taken before the first store, since each result needs both originals. The
        // channels carried half sum and half difference, so no halving follows.
        const int32_t l = w.coef[0][i], r = w.coef[1][i];
        w.coef[0][i] = fx::add_sat(l, r);
        w.coef[1][i] = fx::sub_sat(l, r);
      }
    }
  }
  // Mix and transform. The transform is linear, so the output channels whose decoded channels
  // share one block type take the mix of their coefficients through one transform; a channel
  // alone with a unit entry goes through it as it is. Only an output channel fed by long and
  // short blocks together transforms each decoded channel and mixes the transform values.
  struct source {
    int ch;
    int32_t m;
    int d;
    bool sw;
  };
  std::array<source, 6> src{};
  auto gather = [&](int so) {
    int k = 0;
    for (int ch = 0; ch < nf; ++ch) {
      // Takes back the 2^d that channel_gain put into the coefficients. An entry that becomes 0
      // drops out and saves its work.
      const int32_t m = g.matrix[so][kInSlots[g.acmod][ch]] >> cg[ch].d;
      if (m != 0) src[k++] = {ch, m, cg[ch].d, g.blksw[ch] != 0};
    }
    if (g.lfeon) {
      const int32_t m = g.matrix[so][5] >> cg[kLfe].d;
      if (m != 0) src[k++] = {kLfe, m, cg[kLfe].d, false};
    }
    return k;
  };
  for (int so = 0; so < 6; ++so) {
    int32_t* cur = w.current[so].data();
    const int k = gather(so);
    if (k == 0) {
      std::fill(cur, cur + 256, 0);
      continue;
    }
    bool same = true;
    for (int i = 1; i < k; ++i) same = same && src[i].sw == src[0].sw;
    // The comparison uses the entry before the shift by d. The missing division by 2^d is given to
    // the transform as a negative gain, which spares a multiply and its rounding.
    if (k == 1 &&
        g.matrix[so][src[0].ch == kLfe ? 5 : kInSlots[g.acmod][src[0].ch]] == fx::kMax32) {
      inverse_transform(w.coef[src[0].ch].data(), src[0].sw, -src[0].d, cur);
    } else if (same) {
      // The mix at a quarter of its level (two bits of headroom for up to six channels), which
      // the transform gives back.
      int32_t* t = w.tvals.data();
      // The sources' rows and entries in registers, one loop per count of sources.
      auto mix = [&]<int n>() {
        const int32_t* c[n];
        int64_t m[n];
        for (int j = 0; j < n; ++j) c[j] = w.coef[src[j].ch].data(), m[j] = src[j].m;
        for (int i = 0; i < 256; ++i) {
          int64_t acc = 0;
          for (int j = 0; j < n; ++j) acc += c[j][i] * m[j];
          // 31 bits for the Q31 product and 2 more for the quarter level, matched by the gain of 2
          // in the call below.
          t[i] = fx::sat32(acc >> 33);
        }
      };
      switch (k) {  // 1 to 6 sources
        case 1: mix.template operator()<1>(); break;
        case 2: mix.template operator()<2>(); break;
        case 3: mix.template operator()<3>(); break;
        case 4: mix.template operator()<4>(); break;
        case 5: mix.template operator()<5>(); break;
        default: mix.template operator()<6>(); break;
      }
      inverse_transform(t, src[0].sw, 2, cur);
    } else {
      for (int j = 0; j < k; ++j) {
        int32_t* t = w.tvals.data();
        // Long and short blocks use different transforms, so their coefficients cannot be added;
        // the sums are formed from the transform values, at the cost of one transform per source.
        inverse_transform(w.coef[src[j].ch].data(), src[j].sw, 0, t);
        const int32_t m = src[j].m;
        for (int i = 0; i < 256; ++i) {
          const int32_t v = fx::mul_q31(t[i], m);
          cur[i] = j == 0 ? v : fx::add_sat(cur[i], v);
        }
      }
    }
  }
  return true;
}

void block_command(int16_t err, const ac3dec_block_param& p) {
  // Reset only marks the state, and the work is done here. The impossible last_output of -1 makes
  // the comparison below clear the overlaps.
  if (!g.first_call_done) {
    g.first_call_done = true;
    g.concealed = 0;
    g.last_output = -1;
    g.last_lfe_out = -1;
    g.dither = 1;
  }
  const int blk = p.block % 6;
  for (int i = 0; i < 6; ++i) g.out_ptr[i] = p.out ? p.out[i] : nullptr;
  // One configuration word: bits 0 to 2 the output mode, 3 the low-frequency output, 8 and 9 the
  // dual-mono choice, 10 and 11 the stereo kind, 12 and 13 the compression mode.
  g.out_mode = p.config & 7;
  g.lfe_out = (p.config >> 3) & 1;
  g.dual_mono = (p.config >> 8) & 3;
  g.stereo_mode = (p.config >> 10) & 3;
  g.comp_mode = (p.config >> 12) & 3;
  g.cut = p.cut;
  g.boost = p.boost;
  g.scale = p.scale;
  g.user_matrix = p.matrix;
  g.karaoke_row = p.karaoke;
  // A slot can mean something else in the new layout or have been idle until now, so old overlap
  // values would add a stray fragment to its first block.
  if (g.out_mode != g.last_output || g.lfe_out != g.last_lfe_out) {
    for (auto& o : g.overlap) o.fill(0);
    g.last_output = g.out_mode;
    g.last_lfe_out = g.lfe_out;
  }
  if (blk == 0) g.block_status = 0;
  // Without a work area there is nowhere to decode to; this also keeps decode_block from being
  // reached.
  if (!g.work) g.block_status = 2;
  if (g.block_status == 0) {
    // The caller's own verdict, for example from the CRC command: positive asks for concealment,
    // negative for muting.
    if (err > 0) g.block_status = 1;
    else {
      g.concealed = 0;
      if (err < 0) g.block_status = 2;
    }
  }
  // After conceal_limit blocks repeating gives way to silence: with a limit of 2 the third block
  // in a row is muted. A limit of 0 repeats without end.
  if (g.block_status == 1 && p.conceal_limit != 0) {
    if (g.concealed < p.conceal_limit) ++g.concealed;
    else g.block_status = 2;
  }
  if (g.block_status == 0 && blk == 0) {
    // The length is needed to bound the reader before the header can be parsed, so the two codes
    // are taken straight from the third word, after the sync word and the first CRC.
    const int words = frame_words_of((p.frame[2] >> 14) & 3, (p.frame[2] >> 8) & 63);
    br_start(p.frame, words ? static_cast<uint32_t>(words) : 10u);
    const int st = read_bsi();
    if (st != 0 || g.frame_words == 0) {
      g.block_status = st == 4 ? 3 : 1;
    } else {
      // A frame starts with no coupling, rematrixing, mask adjustment or coordinate adjustment in
      // force, whatever the last frame ended with.
      g.skip_sel = 7;
      g.skip_mode = 0;
      g.skip_val.fill(0);
      g.any_remat = false;
      g.nrematbd = 0;
      g.rematflg.fill(0);
      g.cplinu = 0;
      for (auto& d : g.delta) d.nseg = 0;
      if (g.nfchans > 5 || g.nchans > 6) g.block_status = 4;
    }
  }
  int eff_mode = g.out_mode;
  // The two-channel mode becomes the surround-encoded pair, mode 0, on request, or when the choice
  // is left to the stream and it does not state a preference for plain stereo.
  if (g.out_mode == 2 &&
      (g.stereo_mode == 1 || g.stereo_mode == 3 || (g.stereo_mode == 0 && !(g.xbsi1e && g.dmixmod == 2))))
    eff_mode = 0;
  const int saved_mode = g.out_mode;
  // ext_level and the matrix both read g.out_mode, so it holds the effective mode while the block
  // is decoded and gets the requested one back afterwards.
  g.out_mode = eff_mode;

  bool unpacked = false;
  if (g.block_status == 0) {
    unpack_block(blk);
    unpacked = true;
    if (g.damaged_unpack) set_status(1);
    if (g.block_status == 1 && p.conceal_limit != 0) {
      if (g.concealed < p.conceal_limit) ++g.concealed;
      else g.block_status = 2;
    }
  }
  if (unpacked && blk == 5) {
    const uint32_t words = (g.br.pos + 15) / 16;
    // Six blocks that end within five eighths of the frame hint at damaged data. It is only a
    // warning, and the block is decoded as usual.
    if (words < static_cast<uint32_t>(5 * g.frame_words / 8)) g.warning |= AC3DEC_W_SHORT_READ;
  }
  if (g.block_status == 0) {
    if (!decode_block()) {
      set_status(1);
      if (p.conceal_limit != 0) {
        if (g.concealed < p.conceal_limit) ++g.concealed;
        else g.block_status = 2;
      }
    }
    if (blk == 1) {
      const uint32_t lim = 5 * static_cast<uint32_t>(g.frame_words) / 8;
      // The first two blocks belong in the first five eighths of the frame, the part covered by
      // the first CRC; reading further is noted but not refused.
      if (g.br.pos > lim * 16) g.warning |= AC3DEC_W_LONG_READ;
    }
  }
  g.out_mode = saved_mode;
  work_area* w = g.work;
  if (g.block_status == 1) {
    g.warning |= AC3DEC_W_CONCEALED;
  } else if (g.block_status >= 2) {
    g.warning |= AC3DEC_W_MUTED;
    if (w)
      for (auto& c : w->current) c.fill(0);
  }
  if (!w) return;
  // Window and write every output channel.
  const auto& outs = kOutSlots[eff_mode];
  int nout = kFronts[eff_mode] + kSurrounds[eff_mode];
  auto emit = [&](int slot) {
    // The window must run before the copy, as it needs the overlap of the previous block. The copy
    // is made even when a slot has no output buffer, so the slot is in step once it gets one.
    if (g.out_ptr[slot]) window_out(slot, w->current[slot].data(), g.overlap[slot], g.out_ptr[slot]);
    std::memcpy(g.overlap[slot].data(), w->current[slot].data() + 128, 128 * sizeof(int32_t));
  };
  for (int k = 0; k < nout; ++k) emit(outs[k]);
  if (g.lfe_out) emit(5);
}

}  // namespace

void ac3_dec_lib_cmd(ac3dec_result* res, uint32_t cmd, const void* record) {
  // The low half selects the command and the high half is its argument: the CRC's starting value
  // or the block's error code.
  const uint16_t op = static_cast<uint16_t>(cmd & 0xFFFF);
  const uint16_t arg = static_cast<uint16_t>(cmd >> 16);
  res->lib = kAc3DecLibWord;
  res->status = 0;
  res->info = nullptr;
  switch (op) {
    case AC3DEC_RESET:
      // The bound work area and the error masks survive a reset.
      g.first_call_done = false;
      return;
    case AC3DEC_SYNC_INFO: {
      // Uses the same reader and header fields as the block command, so issuing it between the
      // blocks of a frame would lose the position in that frame. It belongs before block 0.
      const auto* p = static_cast<const ac3dec_sync_param*>(record);
      br_start(p->frame, 10);
      // Peek at the size fields first so the reader stays within the frame.
      const int fs = (p->frame[2] >> 14) & 3, fc = (p->frame[2] >> 8) & 63;
      const int words = frame_words_of(fs, fc);
      br_start(p->frame, words ? static_cast<uint32_t>(words) : 10u);
      const uint32_t warn = g.warning;
      res->status = static_cast<int16_t>(read_bsi());
      // This query and block 0 parse the same header; keeping the old mask lets warnings come from
      // decoding alone.
      g.warning = warn;
      fill_info();
      res->info = &g_info;
      return;
    }
    case AC3DEC_CRC: {
      const auto* p = static_cast<const ac3dec_crc_param*>(record);
      // Starts from the caller's value, so a long range can be checked in pieces by passing each
      // result on. Words are split with the upper byte first, which is the stream order.
      uint16_t reg = arg;
      for (int i = 0; i < p->count; ++i) {
        const uint8_t b[2] = {static_cast<uint8_t>(p->words[i] >> 8), static_cast<uint8_t>(p->words[i])};
        reg = ac3::crc16(reg, b);
      }
      res->status = static_cast<int16_t>(reg);
      return;
    }
    case AC3DEC_BLOCK: {
      const auto* p = static_cast<const ac3dec_block_param*>(record);
      // The argument is reinterpreted as signed, so 0xFFFF arrives as -1, a request to mute.
      block_command(static_cast<int16_t>(arg), *p);
      res->status = g.block_status;
      return;
    }
    default:
      // An unknown command is recognisable by both fields.
      res->lib = 0xFFFF;
      res->status = -1;
      return;
  }
}

// Bits gather over all commands until ac3_dec_clear_errors, so a caller may poll after a whole
// frame.
uint32_t ac3_dec_fatal() { return g.fatal; }
uint32_t ac3_dec_warning() { return g.warning; }
void ac3_dec_clear_errors() {
  g.fatal = 0;
  g.warning = 0;
}

bool ac3_dec_bind_work(void* area, size_t bytes) {
  // The area is used as a work_area in place, so size and alignment must both fit. A refused area
  // leaves an earlier binding as it was.
  if (!area || bytes < sizeof(work_area) || reinterpret_cast<uintptr_t>(area) % alignof(work_area) != 0)
    return false;
  // The memory stays the caller's and has to outlive all further block commands. It is not cleared
  // here.
  g.work = static_cast<work_area*>(area);
  return true;
}
