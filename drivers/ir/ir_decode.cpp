// The four pulse-train decoders. Widths are in receiver counts (about 75.9 us) and every window
// is inclusive. A decoder reads ahead of the ring's read index and moves it only past a frame it
// recognised; widths that end inside a frame still being received leave it for the next pass.
#include "ir.h"

namespace {

constexpr bool within(int w, int lo, int hi) { return w >= lo && w <= hi; }

// Reads the widths one after the other from the cursor.
class Reader {
 public:
  explicit Reader(const ir_cursor& c) : c_(c) {}
  // The next width, or -1 when the ring has no more.
  int next() { return ir_avail(c_, k_ + 1) ? ir_peek(c_, k_++) : -1; }
  // Takes the next width when it lies in the window (a frame's optional trailing mark).
  void take_if(int lo, int hi) {
    if (ir_avail(c_, k_ + 1) && within(ir_peek(c_, k_), lo, hi)) ++k_;
  }
  uint32_t used() const { return k_; }

 private:
  const ir_cursor& c_;
  uint32_t k_ = 0;
};

// The result of a width against a window: 0 inside, else the decoder's failure.
int judge(int w, int lo, int hi) {
  if (w < 0) return IR_INCOMPLETE;
  return within(w, lo, hi) ? 0 : IR_NO_FRAME;
}

// Pulse-distance bits (NEC, AEHA): a mark, then a short space (0) or a long one (1); the first
// bit received is the most significant.
int distance_bits(Reader& r, unsigned n, uint64_t* bits, int mark_lo, int mark_hi, int zero_lo,
                  int zero_hi, int one_lo, int one_hi) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (int e = judge(r.next(), mark_lo, mark_hi)) return e;
    const int s = r.next();
    if (s < 0) return IR_INCOMPLETE;
    if (within(s, zero_lo, zero_hi)) v <<= 1;
    else if (within(s, one_lo, one_hi)) v = v << 1 | 1;
    else return IR_NO_FRAME;
  }
  *bits = v;
  return 0;
}

int done(ir_cursor& c, const Reader& r, int result) {
  c.pos = (c.pos + r.used()) % IR_RING_SIZE;
  return result;
}

}  // namespace

int ir_decode_nec(ir_cursor& c, uint32_t* code) {
  *code = IR_BAD_CODE;
  Reader r(c);
  if (int e = judge(r.next(), 114, 122)) return e;
  const int space = r.next();
  if (space < 0) return IR_INCOMPLETE;
  if (within(space, 24, 32)) {
    r.take_if(2, 11);
    *code = 0;
    return done(c, r, IR_REPEAT);
  }
  if (!within(space, 53, 62)) return IR_NO_FRAME;
  uint64_t bits = 0;
  if (int e = distance_bits(r, 32, &bits, 2, 11, 2, 11, 16, 25)) return e;
  r.take_if(2, 11);
  *code = static_cast<uint32_t>(bits);
  return done(c, r, IR_CODE);
}

int ir_decode_aeha(ir_cursor& c, uint32_t* code) {
  *code = IR_BAD_CODE;
  Reader r(c);
  if (int e = judge(r.next(), 43, 49)) return e;
  if (int e = judge(r.next(), 19, 25)) return e;
  uint64_t bits = 0;
  if (int e = distance_bits(r, 48, &bits, 2, 8, 2, 8, 13, 19)) return e;
  r.take_if(2, 8);
  // The first two bytes are the maker's code.
  *code = static_cast<uint32_t>(bits);
  return done(c, r, IR_CODE);
}

int ir_decode_sirc(ir_cursor& c, uint32_t* code) {
  *code = IR_BAD_CODE;
  Reader r(c);
  if (int e = judge(r.next(), 29, 32)) return e;
  uint32_t bits = 0;
  for (unsigned i = 0; i < 12; ++i) {
    const int a = r.next();
    const int b = r.next();
    if (a < 0 || b < 0) return IR_INCOMPLETE;
    if (within(a, 5, 8) && within(b, 13, 17)) bits |= 1u << i;
  }
  *code = (bits & 0x7F) | (bits >> 7 & 0x1F) << 16;
  return done(c, r, IR_CODE);
}

int ir_decode_rc5(ir_cursor& c, uint32_t* code) {
  *code = IR_BAD_CODE;
  Reader r(c);
  const int gap = r.next();
  if (gap < 0) return IR_INCOMPLETE;
  if (gap < 31) return IR_NO_FRAME;
  // From the middle of the first start bit (value 1): a full-bit pulse inverts the value, two
  // half-bit pulses keep it. The second start bit, the toggle, 5 address and 6 command bits.
  uint32_t bits = 0;
  unsigned value = 1;
  for (unsigned i = 0; i < 13; ++i) {
    const int w = r.next();
    if (w < 0) return IR_INCOMPLETE;
    if (within(w, 21, 24)) {
      value ^= 1;
    } else if (within(w, 9, 13)) {
      if (int e = judge(r.next(), 9, 13)) return e;
    } else {
      return IR_NO_FRAME;
    }
    if (i == 0 && value != 1) return IR_NO_FRAME;  // both start bits are 1
    bits = bits << 1 | value;
  }
  // A last bit of 1 ends with a half-bit mark.
  if (value) r.take_if(9, 13);
  *code = (bits & 0x3F) | (bits >> 6 & 0x1F) << 16;
  return done(c, r, IR_CODE);
}
