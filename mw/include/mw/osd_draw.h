// The OSD drawing primitives: filled rows and rectangles, frames, rounded rectangles, arcs and
// sectors, ellipses, 2-bit glyph text runs with line breaking, and run-length bitmaps, drawn
// into the canvas of the current drawing channel inside the clip rectangle. Channels 0 and 1
// are the video outputs' canvases; 5, 6 and 7 the stamp planes (luma, the two chroma planes,
// blend). Fonts and bitmaps may come from the card: their records carry the size of the data
// they point at, and nothing outside that data or outside the canvas is touched.
#pragma once
#include <cstdint>

inline constexpr uint32_t OSD_DRAW_CHANNELS = 8;
inline constexpr uint32_t OSD_STAMP_NONE = 0xFF;
inline constexpr uint32_t OSD_STAMP_ENTRIES = 8;

// A canvas: a table of row pointers; pixel (x, y) is rows[y][x].
struct osd_canvas_t {
  uint8_t** rows;
  uint16_t width, height;
};

struct osd_rect_t {
  uint16_t x1, y1, x2, y2;  // inclusive
};

struct osd_style_t {
  uint8_t line, fill, unused, flags;  // flags bit 0: fill the inside
};
inline constexpr uint8_t OSD_STYLE_FILL = 1;

// A font page: the codes first..last, glyph c spanning strip columns offsets[c - first] to
// offsets[c - first + 1] - 1; a strip of `pitch` bytes a row (2-bit pixels, four a byte, the
// leftmost in the top bits), `size` bytes in all.
struct osd_font_page_t {
  uint16_t first, last;
  const uint16_t* offsets;
  uint16_t pitch;
  const uint8_t* strip;
  uint32_t size;
  const osd_font_page_t* next;
};
// A font: byte 0 bits 1 and 2 mark it drawable, byte 3 is its height in rows.
struct osd_font_t {
  uint8_t head[4];
  const osd_font_page_t* pages;
};

// A bitmap: flags (bit 0 drawable, bit 4 has a transparent value), its size, the transparent
// value (low byte), and its rows coded as runs (a control byte c below 0x80 then one byte
// repeated c + 1 times; c from 0x80 then (c & 0x7F) + 1 literal bytes), `size` bytes in all.
struct osd_bitmap_t {
  uint8_t flags, reserved;
  uint16_t width, height, spare;
  uint32_t transparent;
  const uint8_t* data;
  uint32_t size;
};
inline constexpr uint8_t OSD_BMP_DRAWABLE = 1, OSD_BMP_TRANSPARENT = 0x10;

// Pixel write modes of glyphs and bitmaps: the index itself, its Y, Cb or Cr from channel 0's
// colour table, or the stamp entry's blend value.
enum : uint32_t {
  OSD_MODE_INDEX = 0,
  OSD_MODE_Y = 1,
  OSD_MODE_CB = 2,
  OSD_MODE_CR = 3,
  OSD_MODE_BLEND = 4
};

// The drawing state the GUI object library sets before it draws.
struct osd_draw_state_t {
  uint32_t channel;  // the current drawing channel
  osd_canvas_t canvas[OSD_DRAW_CHANNELS][2];
  uint8_t drawing[OSD_DRAW_CHANNELS];  // which of the two canvases is drawn into
  osd_rect_t clip;
  uint8_t transparent;                         // text never writes this index
  uint8_t stamp;                               // OSD_STAMP_NONE while no stamp is drawn
  uint8_t stamp_table[OSD_STAMP_ENTRIES][56];  // byte 0 blend value, byte 53 in use
  const osd_font_t* font[OSD_DRAW_CHANNELS];
  uint32_t osd_scaling;  // clip of the ellipse fill: the rectangle's own x range when 1
  uint32_t two_colours;  // text objects: second colour from the colour word's high byte
};
extern osd_draw_state_t osd_state;

// The canvas drawn into on the current channel.
osd_canvas_t& osd_canvas();

int32_t osd_fill_rows(int32_t x1, int32_t x2, int32_t y, int32_t rows, uint8_t colour);
int32_t osd_fill_block(int32_t y1, int32_t y2, int32_t x, int32_t width, uint8_t colour);
int32_t osd_fill_rect(int32_t x1, int32_t x2, int32_t y1, int32_t y2, uint8_t colour);
int32_t osd_draw_rect_frame(osd_rect_t* r, const osd_style_t* s, uint32_t widths);
int32_t osd_draw_round_rect(osd_rect_t* r, const osd_style_t* s, int32_t width, int32_t radius);
int32_t osd_draw_arc(int32_t cx, int32_t cy, int32_t radius, int32_t start, int32_t end,
                     const osd_style_t* s, int32_t width);
int32_t osd_draw_ellipse(osd_rect_t* r, const osd_style_t* s, int32_t width);
int32_t osd_draw_text_run(uint32_t ch, int32_t x, int32_t y, const osd_rect_t* clip,
                          const char16_t* text, int32_t count, const uint8_t* colours,
                          uint32_t mode);
int32_t osd_draw_text(uint32_t ch, int32_t x, int32_t y, const osd_rect_t* clip,
                      const char16_t* text, int32_t count, const uint8_t* colours);
// The start of the line after the one starting at `pos` (step +1), or of the one before (step
// -1); null when no line follows.
const char16_t* osd_str_next_line(const osd_font_t* font, const char16_t* start,
                                  const char16_t* pos, int32_t width, int32_t step);
int32_t osd_draw_bitmap(uint32_t ch, int32_t x, int32_t y, const osd_rect_t* clip,
                        const osd_bitmap_t* bmp, uint32_t mode);

// Helpers the text layout shares with the GUI object library.
// The width of one character in the font (0 for a code the font lacks).
int32_t osd_char_width(const osd_font_t* font, char16_t c);
// Pixel width of n characters (up to a terminating 0).
int32_t osd_str_width(const osd_font_t* font, const char16_t* text, int32_t n);
// Sine and cosine of a whole-degree angle in units of 1/1024.
void osd_sincos_deg(int32_t deg, int32_t* sine, int32_t* cosine);
