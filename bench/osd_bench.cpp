// The OSD drawing primitives (Google Benchmark): a full-screen menu redraw of a 720 x 540 canvas
// (cleared, eight framed and filled item rows, a title bar, sixteen characters of 2-bit glyphs in
// each row) against a plain memset of the same canvas.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "mw/osd_draw.h"

namespace {

constexpr int W = 720, H = 540, GLYPH_W = 12, GLYPH_H = 24;

// The row pointers point into px, so px must keep its size and storage for as long as rows is in
// use.
struct Canvas {
  std::vector<uint8_t> px = std::vector<uint8_t>(W * H);
  std::vector<uint8_t*> rows;
  Canvas() {
    for (int y = 0; y < H; ++y) rows.push_back(px.data() + y * W);
  }
};

// 95 printable characters, 12 x 24 each, every 2-bit value used.
struct Font {
  std::vector<uint16_t> offs;
  std::vector<uint8_t> strip;
  osd_font_page_t page{};
  osd_font_t font{};
  Font() {
    // One more offset than there are glyphs, so the last glyph also has an end: entry 95 is 95 *
    // 12 = 1140.
    for (int i = 0; i <= 95; ++i) offs.push_back(static_cast<uint16_t>(i * GLYPH_W));
    // Four 2-bit pixels fit in a byte, so a strip row of 1140 pixels takes 285 bytes.
    const int pitch = 95 * GLYPH_W / 4;
    strip.resize(static_cast<size_t>(pitch) * GLYPH_H);
    for (size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<uint8_t>(i * 37 + 11);
    // Taken only after both vectors have their final size, since page keeps raw pointers into them
    // and font points at page; a Font must therefore stay where it was built.
    page = {u' ',         u'~',
            offs.data(),  static_cast<uint16_t>(pitch),
            strip.data(), static_cast<uint32_t>(strip.size()),
            nullptr};
    font = {{6, 0, 0, GLYPH_H}, &page};
  }
};

// osd_state keeps pointers into both arguments, so the canvas and the font must outlive every draw
// that follows.
void setup(Canvas& c, const Font& f) {
  osd_state = {};
  osd_state.canvas[0][0] = {c.rows.data(), W, H};
  osd_state.clip = {0, 0, W - 1, H - 1};
  osd_state.transparent = 0xFF;
  osd_state.stamp = OSD_STAMP_NONE;
  osd_state.font[0] = &f.font;
}

void menu(const std::u16string& text) {
  for (int y = 0; y < H; ++y) std::memset(osd_canvas().rows[y], 0, W);
  const osd_style_t bar{1, 2, 0, OSD_STYLE_FILL}, item{3, 4, 0, OSD_STYLE_FILL};
  osd_rect_t title{0, 0, W - 1, 47};
  osd_draw_rect_frame(&title, &bar, 2);
  const uint8_t colours[2] = {5, 6};
  for (int i = 0; i < 8; ++i) {
    // Rows are 50 pixels high with 8 between them; the last starts at 60 + 7 * 58 = 466 and ends
    // at 515, inside the 540 lines.
    const auto y1 = static_cast<uint16_t>(60 + i * 58);
    osd_rect_t r{20, y1, W - 21, static_cast<uint16_t>(y1 + 49)};
    osd_draw_rect_frame(&r, &item, 2);
    const osd_rect_t clip{24, static_cast<uint16_t>(y1 + 4), W - 25,
                          static_cast<uint16_t>(y1 + 45)};
    // 13 + 24 + 13 = 50 centres the glyph height in the row.
    osd_draw_text(0, 40, y1 + 13, &clip, text.c_str(), static_cast<int32_t>(text.size()), colours);
  }
}

void BM_MenuRedraw(benchmark::State& state) {
  Canvas c;
  Font f;
  setup(c, f);
  const std::u16string text = u"Loop recording 3";
  for (auto _ : state) {
    menu(text);
    benchmark::DoNotOptimize(c.px.data());
    // Makes the compiler treat the pixels as observed, so the drawing can't be dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MenuRedraw)->Unit(benchmark::kMicrosecond);

void BM_MemsetCanvas(benchmark::State& state) {
  Canvas c;
  for (auto _ : state) {
    std::memset(c.px.data(), 7, c.px.size());
    benchmark::DoNotOptimize(c.px.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemsetCanvas)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
