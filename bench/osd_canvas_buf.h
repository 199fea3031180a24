// An OSD canvas of the GUI benchmarks: w x h pixels on the host, with its table of rows.
#pragma once
#include <cstdint>
#include <vector>

#include "mw/osd_draw.h"

struct osd_canvas_buf {
  std::vector<uint8_t> px;
  std::vector<uint8_t*> rows;
  osd_canvas_t c;
  osd_canvas_buf(int w, int h) : px(size_t(w) * h), rows(h) {
    for (int y = 0; y < h; ++y) rows[y] = &px[size_t(y) * w];
    c = {rows.data(), uint16_t(w), uint16_t(h)};
  }
};
