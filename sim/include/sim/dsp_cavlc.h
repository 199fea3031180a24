// The DSP model's CAVLC source: what the DSP hands the ARM when a recording asks for CAVLC
// output (the encode set-up names a picture-JPEG descriptor). libx264 codes the pictures with
// CAVLC, 4x4 transforms, 16x16 inter partitions and no weighted prediction, one slice each; this
// parser of the model's own reads every access unit back and gives
//   - the header data: the access unit up to the last bit of the slice header (delimiter, SPS and
//     PPS on I pictures, the slice NAL unit's start), exactly as x264 wrote it, and
//   - every macroblock as a record of the exchange form (encoder input), its coefficients coded
//     JPEG-style with the model's own tables,
// and keeps what the firmware's re-encoding must give back: x264's access unit, and the bits per
// macroblock category as the firmware counts them (a coded macroblock's bits include the skip run
// before it; an emulation-prevention byte counts with the macroblock that completes the byte it
// stands before; the picture's final skip run is its last macroblock's).
//
// Categories (the four counters of the CAVLC results report), by macroblock kind:
//   0 intra (Intra_4x4, Intra_16x16), 1 P inter (P_L0_16x16, P_8x8, P_8x8ref0),
//   2 B inter (B 16x16 of list 0, list 1 or both, B_8x8, B_Direct_16x16), 3 skipped (P_Skip,
//   B_Skip).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::dsp {

// One macroblock's syntax elements as the CAVLC stream carries them.
struct CavlcMb {
  enum Kind : uint8_t { SKIP, P16X16, P8X8, B16X16, B8X8, BDIRECT, I4X4, I16X16 };
  Kind kind = SKIP;
  uint8_t sub[4] = {};   // B_8x8: sub_mb_type of each block (0 direct, 1 L0, 2 L1, 3 Bi)
  uint8_t ref0[4] = {};  // per 8x8 block (16x16: block 0); 7 for a list not used
  uint8_t ref1[4] = {};
  int32_t mvd0[4][2] = {}, mvd1[4][2] = {};  // x, y
  uint8_t i4_mode[16] = {};  // Intra_4x4: 8 for prev_intra4x4_pred_mode_flag, else rem (0..7)
  uint8_t i16_pred = 0, chroma_pred = 0;
  uint8_t cbp = 0;  // coded_block_pattern (Intra_16x16: chroma << 4 | 15 when luma AC)
  int32_t qpd = 0;
  int32_t luma_dc[16] = {};     // Intra_16x16 DC, scan order
  int32_t luma[16][16] = {};    // blocks in coding order, scan order (15 used for Intra_16x16 AC)
  int32_t chroma_dc[2][4] = {};
  int32_t chroma_ac[2][4][15] = {};
  bool operator==(const CavlcMb&) const = default;
};

struct CavlcPicture {
  std::vector<uint8_t> header;   // into the header ring
  std::vector<uint8_t> records;  // into the pjpeg ring
  std::vector<uint32_t> record_at;  // each macroblock's offset in `records`
  std::vector<CavlcMb> mbs;
  uint32_t slice_type = 2;  // 0 P, 1 B, 2 I
  std::array<uint32_t, 4> category_bits{};
  uint32_t total_bits = 0;  // the access unit's
};

class CavlcSource {
 public:
  // Reads one access unit (Annex B) into the picture; false, with the reason, when it holds
  // something the exchange form cannot carry. Parameter sets are remembered for later pictures.
  bool convert(std::span<const uint8_t> au, CavlcPicture* out, std::string* why);
  // Forgets the parameter sets.
  void reset();

  // The category of a macroblock kind (see above).
  static uint32_t category_of(CavlcMb::Kind k);

 private:
  struct Sps {
    bool set = false;
    uint32_t chroma_format_idc = 1, log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
    bool delta_pic_order_always_zero = false, frame_mbs_only = true;
    uint32_t width_mbs = 0, height_mbs = 0;
  } sps_;
  struct Pps {
    bool set = false;
    bool bottom_field_pic_order = false, weighted_pred = false, deblocking_control = false;
    bool redundant_pic_cnt = false;
    uint32_t weighted_bipred = 0, num_ref_l0 = 1, num_ref_l1 = 1;
  } pps_;
};

}  // namespace sim::dsp

namespace sim::dsp {

// What the firmware must give back for one picture of a CAVLC recording.
struct CavlcExpect {
  std::vector<uint8_t> au;  // x264's access unit
  uint32_t slice_type = 2;
  std::array<uint32_t, 4> category_bits{};
  uint32_t total_bits = 0;
  uint32_t pjpeg_bytes = 0;  // of the pjpeg ring, whole 32-byte units
};

}  // namespace sim::dsp
