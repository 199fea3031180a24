// A small font for the drawing and graphics tests, built by rule so that a test can recompute
// every pixel.
#pragma once
#include <cstdint>
#include <vector>

#include "mw/osd_draw.h"

// 8-row glyphs for ' ' to 'E': glyph k (the code less ' ') is k % 6 + 3 pixels wide, its pixel
// (x, y) of value (x + y + k) % 4.
struct TestFont {
  std::vector<uint16_t> offs;
  std::vector<uint8_t> strip;
  osd_font_page_t page{};
  osd_font_t font{};
  static constexpr int ROWS = 8;
  TestFont() {
    uint16_t at = 0;
    for (char16_t c = u' '; c <= u'E'; ++c) {
      offs.push_back(at);
      at = static_cast<uint16_t>(at + (c - u' ') % 6 + 3);
    }
    offs.push_back(at);
    const int pitch = (at + 3) / 4;
    strip.assign(static_cast<size_t>(pitch) * ROWS, 0);
    for (size_t g = 0; g + 1 < offs.size(); ++g)
      for (int y = 0; y < ROWS; ++y)
        for (int x = offs[g]; x < offs[g + 1]; ++x) {
          const int v = (x - offs[g] + y + static_cast<int>(g)) % 4;
          strip[static_cast<size_t>(y * pitch + x / 4)] |=
              static_cast<uint8_t>(v << (6 - 2 * (x & 3)));
        }
    page = {u' ',         u'E',
            offs.data(),  static_cast<uint16_t>(pitch),
            strip.data(), static_cast<uint32_t>(strip.size()),
            nullptr};
    font = {{6, 0, 0, ROWS}, &page};
  }
  int value(char16_t c, int x, int y) const { return (x + y + (c - u' ')) % 4; }
  int width(char16_t c) const { return offs[c - u' ' + 1] - offs[c - u' ']; }
};
