// The DSP model's own bit-level coding, shared by its CAVLC parser (cavlc_src.cpp) and its CAVLC
// writer (cavlc_write.cpp): bit reader and writer with Exp-Golomb codes, the CAVLC residual
// blocks of ITU-T H.264 9.2 both ways with the nC of neighbouring blocks, and the exchange form's
// JPEG-style coefficient blocks (ITU-T T.81 Tables K.5 and K.6) both ways. Written apart from the
// firmware's coders, which the model judges: only the standard tables' data are shared.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::dsp::cavlcm {

// Reads bits most significant first from [p, p + bytes). Reading past the end sets `bad`,
// leaves `pos` at the end and gives zeros.
struct BitReader {
  const uint8_t* p = nullptr;
  size_t bytes = 0;
  size_t pos = 0;  // bits
  bool bad = false;
  BitReader() = default;
  BitReader(const uint8_t* d, size_t n) : p(d), bytes(n) {}
  size_t size_bits() const { return bytes * 8; }
  // The next 16 bits, zeros past the end.
  uint32_t peek16() const;
  uint32_t u(uint32_t n);  // n 0..32
  uint32_t u1() { return u(1); }
  uint32_t ue();
  int32_t se();
  // te(v) of a reference index with `active` indices.
  uint32_t te(uint32_t active) {
    if (active <= 1) return 0;
    return active == 2 ? 1 - u1() : ue();
  }
};

// Writes bits most significant first into whole bytes of `b`; up to 7 bits wait in the cache.
struct BitWriter {
  std::vector<uint8_t> b;
  uint64_t cache = 0;
  uint32_t cached = 0;  // bits in the cache, below 8 between calls
  void put(uint32_t v, uint32_t len);  // len 0..32
  void bit(uint32_t v) { put(v & 1, 1); }
  // Fills the last byte with `fill` bits.
  void align(uint32_t fill) {
    while (cached) bit(fill);
  }
  // The rbsp stop bit and zeros to the byte's end.
  void trailing() {
    bit(1);
    align(0);
  }
  void ue(uint32_t v);
  void se(int32_t v);
};

// TotalCoeff of every 4x4 block of a picture's macroblocks, and the nC (9.2.1) of a block from
// the blocks to its left and above.
class NzMap {
 public:
  NzMap(uint32_t width_mbs, uint32_t mbs) : w_(width_mbs), mb_(mbs) {}
  // Luma block (x, y) and chroma block (x, y) of component comp (0 Cb, 1 Cr), each of 0..3 / 0..1.
  int luma_nc(uint32_t addr, uint32_t x, uint32_t y) const;
  int chroma_nc(uint32_t addr, uint32_t comp, uint32_t x, uint32_t y) const;
  void set_luma(uint32_t addr, uint32_t x, uint32_t y, uint32_t n) { mb_[addr].luma[y * 4 + x] = static_cast<uint8_t>(n); }
  void set_chroma(uint32_t addr, uint32_t comp, uint32_t x, uint32_t y, uint32_t n) {
    mb_[addr].chroma[comp][y * 2 + x] = static_cast<uint8_t>(n);
  }

 private:
  struct Mb {
    uint8_t luma[16] = {};  // raster of 4x4 blocks
    uint8_t chroma[2][4] = {};
  };
  uint32_t w_;
  std::vector<Mb> mb_;
};

// One CAVLC residual block of `max` coefficients (scan order) with the nC given (-1 for 4:2:0
// chroma DC). Reading gives TotalCoeff, or -1 for bits that are no block; writing gives TotalCoeff.
int read_residual(BitReader& r, int nc, uint32_t max, int32_t* coef);
uint32_t write_residual(BitWriter& w, const int32_t* coef, uint32_t max, int nc);

// coded_block_pattern of me(v) (4:2:0) from its codeNum, -1 above 47; and the codeNum of a value
// (0..47).
int cbp_of_code(uint32_t code, bool intra);
uint32_t code_of_cbp(uint32_t cbp, bool intra);

// The exchange form's coefficient blocks: `max` coefficients in scan order coded from the last
// position down with Table K.5 (luma) or K.6 (chroma). Writing is false for a value above 16
// bits (what fits is written); reading is false for bits that are no block.
enum class AcTable { LUMA, CHROMA };
bool write_ac_block(BitWriter& w, const int32_t* coef, uint32_t max, AcTable t);
bool read_ac_block(BitReader& r, AcTable t, uint32_t max, int32_t* coef);

}  // namespace sim::dsp::cavlcm
