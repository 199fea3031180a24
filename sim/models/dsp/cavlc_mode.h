// The DSP model's CAVLC mode: each picture libx264 coded goes out as header data through the
// stream's FIFO writer (the bits FIFO is the header ring, the descriptor points at the data with
// its size) and as macroblock records into the pjpeg ring, each picture's records starting on the
// 32-byte boundary where the firmware's reader expects them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/dsp_cavlc.h"
#include "sim/dsp_io.h"
#include "sim/video.h"

namespace sim::dsp {

class CavlcMode {
 public:
  CavlcMode(uint32_t pj_base, uint32_t pj_limit);
  // False, with the reason, when the picture cannot be carried (nothing is written then).
  bool write(const video::Coded& c, FifoWriter& f, uint32_t frame_num, uint32_t pts, std::string* why);
  const std::vector<CavlcExpect>& expect() const { return expect_; }

 private:
  CavlcSource src_;
  uint32_t base_, limit_, next_;
  std::vector<CavlcExpect> expect_;
};

}  // namespace sim::dsp
