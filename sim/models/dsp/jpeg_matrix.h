// The DSP's JPEG coder: baseline JPEG whose quantisation tables are the command's matrix.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <cstdio>
#include <jpeglib.h>

// w x h pixels of three components in the colour space given, each row filled by the caller;
// qm holds 64 luma values then 64 chroma values, in natural (row) order. A zero entry would
// divide by zero in any decoder: it is coded as 1. The chroma is sampled 4:2:0, or 4:2:2 when asked.
std::vector<uint8_t> jpeg_with_matrix(unsigned w, unsigned h, J_COLOR_SPACE space, const uint8_t* qm,
                                      const std::function<void(unsigned y, uint8_t* row)>& fill_row,
                                      bool chroma_422 = false);
