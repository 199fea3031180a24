// gui_res TTF STRINGS BITMAPS ICONDIR OUTDIR: makes the GUI's built-in resource files in OUTDIR:
// "fonts.bin" (the nine fonts rasterised from TTF with FreeType into 2-bit strips: body and a
// one-pixel outline), "strings.bin" (six language slots from the text source STRINGS) and
// "bitmaps.bin" (the PNG icons listed in BITMAPS and the keyboards' keys drawn with the font,
// resampled to each layout's size and run-length coded). All values little-endian.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Stores the low 16 bits of v and drops the rest, so callers check ranges themselves; b must
// already reach at + 1.
void put16(bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void add16(bytes& b, uint32_t v) {
  b.resize(b.size() + 2);
  put16(b, b.size() - 2, v);
}
void add32(bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

// Ends the program with status 1 from any depth, so callers need no error path and open files or
// library handles are left to the process exit.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "gui_res: %s\n", why.c_str());
  std::exit(1);
}

// A failed open leaves the stream in its failed state, so the write does nothing and the one test
// at the end covers both.
bool write_file(const std::string& path, const bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// ---- fonts ----

struct page_def {
  // Both ends are inclusive.
  uint16_t first, last;
};
// Pages stand in ascending order, since make_fonts takes the font's range from the first page's
// start and the last page's end. The name must fit the 24 bytes at offset 10 of the font record,
// and the height must fit one byte of the page record.
struct font_def {
  uint16_t height;
  const char* name;
  std::vector<page_def> pages;
};
// The order here fixes the font numbers and, counted through all fonts, the page numbers: SIZE_48
// is font 4 and owns pages 4 and 5, so SIZE_72 starts at page 6.
const std::vector<font_def> FONTS = {
    {24, "ASCII", {{0x20, 0x7A}}},
    {12, "SIZE_8", {{0x20, 0x6D}}},
    {20, "SIZE_16", {{0x20, 0x6D}}},
    {35, "SIZE_32", {{0x20, 0x6D}}},
    {54, "SIZE_48", {{0x20, 0x410}, {0x411, 0x456}}},
    {76, "SIZE_72", {{0x20, 0x6D}}},
    {24, "LCD_RUSS", {{0x410, 0x456}}},
    {52, "TV480P", {{0x20, 0x7E}}},
    {78, "TV720P", {{0x20, 0x4C}, {0x4D, 0x79}, {0x7A, 0x7E}}},
};

// Characters the built-in fonts draw: printable ASCII and the Russian alphabet; every other
// character of a page's range has no glyph (width 0).
bool drawn(uint32_t c) {
  // The two single codes are the capital and small letter io, which lie outside the continuous
  // block 0x410-0x44F.
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451;
}

// A character that is not drawn has width 0 and an empty px.
struct glyph {
  int width;
  std::vector<uint8_t> px;  // height x width, 0 none, 1 body, 2 outline
};

// Works in two passes, first the body from FreeType's grey bitmap, then the outline around it. The
// caller must have set the face's pixel size, because height only bounds the cell and does not
// scale the glyph.
glyph rasterise(FT_Face face, uint32_t c, int height) {
  glyph g{0, {}};
  if (!drawn(c) || !FT_Get_Char_Index(face, c)) return g;
  if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL)) return g;
  const FT_GlyphSlot s = face->glyph;
  // The advance is in 1/64 pixel and adding 32 rounds it: 650 gives 682 >> 6 = 10, and the cell
  // becomes 12 columns wide.
  g.width = std::max(1, static_cast<int>((s->advance.x + 32) >> 6)) + 2;  // room for the outline
  g.px.assign(static_cast<size_t>(height * g.width), 0);
  // The extra row leaves space for the outline above the tallest letters.
  const int ascent = static_cast<int>(face->size->metrics.ascender >> 6) + 1;
  for (unsigned r = 0; r < s->bitmap.rows; ++r)
    for (unsigned col = 0; col < s->bitmap.width; ++col) {
      // The shift by one keeps column 0 for the left outline; bitmap_left can be negative, hence
      // the range test below.
      const int x = s->bitmap_left + 1 + static_cast<int>(col);
      const int y = ascent - s->bitmap_top + static_cast<int>(r);
      if (x < 0 || x >= g.width || y < 0 || y >= height) continue;
      // The 8-bit coverage becomes a plain yes or no at half intensity, as the strip has no code
      // for partly covered pixels.
      if (s->bitmap.buffer[r * s->bitmap.pitch + col] >= 128) g.px[y * g.width + x] = 1;
    }
  // The marks go into a copy while g.px stays the source, so the neighbour test looks at the body
  // alone and the outline stays one pixel thick.
  std::vector<uint8_t> out = g.px;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < g.width; ++x) {
      if (g.px[y * g.width + x]) continue;
      // Diagonal neighbours count too: a lone body pixel away from the edges gets a ring of eight
      // outline pixels.
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx >= 0 && yy >= 0 && xx < g.width && yy < height && g.px[yy * g.width + xx] == 1)
            out[y * g.width + x] = 2;
        }
    }
  g.px = out;
  return g;
}

// One page's data: the x offsets, then the strip of height rows x pitch bytes.
bytes make_page(FT_Face face, const page_def& p, int height, uint16_t* pitch) {
  std::vector<glyph> gs;
  // Holds one entry more than there are characters, so character i is offsets[i + 1] - offsets[i]
  // columns wide; an undrawn one shows as two equal offsets.
  std::vector<uint32_t> offsets{0};
  for (uint32_t c = p.first; c <= p.last; ++c) {
    gs.push_back(rasterise(face, c, height));
    offsets.push_back(offsets.back() + static_cast<uint32_t>(gs.back().width));
  }
  // Offsets are stored in 16 bits, hence the limit. Four pixels share a byte and the pitch is
  // rounded up: 10 columns take 3 bytes a row.
  const uint32_t columns = offsets.back();
  if (columns > 0xFFFF) fail("a page is too wide");
  *pitch = static_cast<uint16_t>((columns + 3) / 4);
  bytes b;
  for (uint32_t o : offsets) add16(b, o);
  // The strip follows the offsets directly: the range 0x20-0x7A has 91 characters, so 92 offsets
  // fill 184 bytes before it.
  const size_t strip = b.size();
  // The zero fill matters, because the pixels are merged in with OR.
  b.resize(strip + static_cast<size_t>(height) * *pitch, 0);
  for (size_t i = 0; i < gs.size(); ++i)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < gs[i].width; ++x) {
        // The leftmost pixel of a byte sits in its top two bits: column 5 goes to byte 1 with a
        // shift of 6 - 2 = 4. Neighbouring glyphs can share a byte, as they are not aligned.
        const uint32_t col = offsets[i] + static_cast<uint32_t>(x);
        const uint8_t v = gs[i].px[y * gs[i].width + x];
        b[strip + static_cast<size_t>(y) * *pitch + col / 4] |=
            static_cast<uint8_t>(v << (6 - 2 * (col % 4)));
      }
  return b;
}

// The file is a 146-byte header, 48-byte font records, 24-byte page records and then the page
// data. All records are allocated before any data is appended, so out.size() gives each page's
// final position; with the 12 pages above, data starts at 146 + 432 + 288 = 866.
bytes make_fonts(const char* ttf) {
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, ttf, 0, &face)) fail("cannot open the font");
  uint32_t pages = 0;
  for (const font_def& f : FONTS) pages += static_cast<uint32_t>(f.pages.size());
  bytes out(146 + 48 * FONTS.size() + 24 * pages, 0);
  put16(out, 0, 0x1234);
  put16(out, 2, 0x0100);
  put16(out, 4, 146);
  put16(out, 6, 24);
  std::memcpy(&out[8], "fonts", 5);
  put16(out, 128, pages);
  put16(out, 130, 48);
  put16(out, 132, static_cast<uint32_t>(FONTS.size()));
  // Runs on across fonts and is not reset for each one.
  size_t page = 0;
  for (size_t i = 0; i < FONTS.size(); ++i) {
    const font_def& f = FONTS[i];
    // The font's pixel size: its line height less a sixth, the descenders inside the line.
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(f.height * 5 / 6));
    const size_t fr = 146 + 48 * i;
    put16(out, fr, f.height);
    // First and last page number of the font, both inclusive.
    put16(out, fr + 2, static_cast<uint32_t>(page));
    put16(out, fr + 4, static_cast<uint32_t>(page + f.pages.size() - 1));
    put16(out, fr + 6, f.pages.front().first);
    put16(out, fr + 8, f.pages.back().last);
    std::memcpy(&out[fr + 10], f.name, std::strlen(f.name));
    put16(out, fr + 34, 0x0202);
    std::memset(&out[fr + 36], 2, 12);
    for (const page_def& p : f.pages) {
      uint16_t pitch = 0;
      // Depends on the pixel size set on the face for this font.
      const bytes data = make_page(face, p, f.height, &pitch);
      const size_t pr = 146 + 48 * FONTS.size() + 24 * page;
      out[pr] = 2;
      out[pr + 3] = static_cast<uint8_t>(f.height);
      put16(out, pr + 4, pitch);
      put16(out, pr + 6, p.first);
      put16(out, pr + 8, p.last);
      // The offset counts from the start of the file and must be taken before the insert below
      // moves the end.
      put32(out, pr + 12, static_cast<uint32_t>(out.size()));
      put32(out, pr + 20, static_cast<uint32_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      ++page;
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return out;
}

// A source list: "#" comments, two "key count" lines, and item lines handed to `item` with their
// first word.
void read_list(const char* path, const char* key1, uint32_t* v1, const char* key2, uint32_t* v2,
               const std::function<void(const std::string&, std::istringstream&)>& item) {
  std::ifstream in(path);
  if (!in) fail(std::string("cannot read ") + path);
  std::string line;
  while (std::getline(in, line)) {
    // A comment is recognised only with its mark in the first column.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string first;
    ls >> first;
    // A count whose line is absent keeps the value the caller gave it. For items, the stream
    // stands just behind the first word.
    if (first == key1) ls >> *v1;
    else if (first == key2) ls >> *v2;
    else item(first, ls);
  }
}

// ---- strings ----

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else fail("only characters of the basic plane are kept");
    // Each further byte adds six bits: D0 AF gives 0x10 << 6 | 0x2F = 0x42F. A sequence cut off by
    // the end of the text makes at() throw instead of reading past it.
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<uint8_t>(s.at(i + k)) & 0x3F);
    // The two characters backslash and n become one line feed; a backslash before anything else is
    // kept.
    if (cp == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out.push_back(u'\n');
      i += 2;
      continue;
    }
    out.push_back(static_cast<char16_t>(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

// After the 32-byte header come the text sizes of all languages, then the positions of their
// blocks. Each block is an offset table with one word per id, followed by zero-terminated UTF-16
// text. Entries with a language or id beyond the declared counts are not written.
bytes make_strings(const char* src) {
  uint32_t langs = 0, ids = 0;
  std::map<uint32_t, std::map<uint32_t, std::u16string>> text;
  read_list(src, "languages", &langs, "strings", &ids,
            [&](const std::string& first, std::istringstream& ls) {
              uint32_t id;
              ls >> id;
              std::string rest;
              std::getline(ls, rest);
              // Spaces before the text are layout; a text of spaces only (the blank) is what
              // follows the one separating space.
              const size_t at = rest.find_first_not_of(' ');
              // Three spaces and "Menu" give "Menu", two spaces alone give one space, and nothing
              // at all gives an empty string. A repeated language and id replaces the earlier
              // text.
              text[static_cast<uint32_t>(std::stoul(first))][id] =
                  utf16(at == std::string::npos ? rest.substr(std::min<size_t>(1, rest.size()))
                                                : rest.substr(at));
            });
  // Language 0 thus has a text for each id, a missing id 12 showing as "#12"; its offset 0 is a
  // real string.
  for (uint32_t i = 0; i < ids; ++i)
    if (!text[0].count(i)) text[0][i] = utf16("#" + std::to_string(i));
  bytes out(32 + 8 * langs, 0);
  put16(out, 0, 0x3456);
  put16(out, 2, 0x0100);
  put16(out, 4, 32);
  put16(out, 6, langs);
  put16(out, 8, ids);
  for (uint32_t l = 0; l < langs; ++l) {
    bytes offs, chars;
    // Offset 0 marks an untranslated string outside language 0: the text of those languages
    // starts with an empty string that no id uses.
    if (l) add16(chars, 0);
    for (uint32_t i = 0; i < ids; ++i) {
      const auto it = text[l].find(i);
      if (it == text[l].end()) {
        add32(offs, 0);  // not translated
        continue;
      }
      // Offsets are in bytes from the start of the language's text, not of the file. In language
      // 1, a first text "OK" lies at 2 and the next one at 8.
      add32(offs, static_cast<uint32_t>(chars.size()));
      for (char16_t c : it->second) add16(chars, c);
      add16(chars, 0);
    }
    // The size covers the text alone; the position is that of the offset table, and the text
    // begins 4 * ids bytes after it.
    put32(out, 32 + 4 * l, static_cast<uint32_t>(chars.size()));
    put32(out, 32 + 4 * (langs + l), static_cast<uint32_t>(out.size()));
    out.insert(out.end(), offs.begin(), offs.end());
    out.insert(out.end(), chars.begin(), chars.end());
  }
  return out;
}

// ---- bitmaps ----

struct picture {
  uint32_t w = 0, h = 0;
  // One palette index per byte, row after row without padding.
  std::vector<uint8_t> px;
};

// A palette PNG's indexes.
picture read_png(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot read " + path);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be set before the first read call.
  if (setjmp(png_jmpbuf(png))) fail("bad PNG " + path);
  png_init_io(png, f);
  png_read_info(png, info);
  // Pixels are kept as indexes throughout, so an image holding direct colours has nothing to offer
  // here.
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE) fail(path + ": not a palette PNG");
  // Spreads 1-, 2- and 4-bit pixels to one byte each, which the row size of p.w bytes relies on.
  if (png_get_bit_depth(png, info) < 8) png_set_packing(png);
  png_read_update_info(png, info);
  picture p;
  p.w = png_get_image_width(png, info);
  p.h = png_get_image_height(png, info);
  p.px.resize(static_cast<size_t>(p.w) * p.h);
  // These pointers lead into p.px, which must not be resized until the image is read.
  std::vector<png_bytep> rows(p.h);
  for (uint32_t y = 0; y < p.h; ++y) rows[y] = &p.px[static_cast<size_t>(y) * p.w];
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return p;
}

// Row by row: a run of two or more equal pixels as a repeat, other pixels as literals.
void encode_row(const uint8_t* row, uint32_t w, bytes& out) {
  for (uint32_t x = 0; x < w;) {
    // The pixels 5 5 5 1 2 2 become 02 05, 80 01, 01 02: a control byte below 0x80 is a repeat
    // count less one, and one with the top bit set is a literal count less one.
    uint32_t run = 1;
    while (x + run < w && run < 128 && row[x + run] == row[x]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(run - 1));
      out.push_back(row[x]);
      x += run;
      continue;
    }
    // Literals stop just before a pair of equal pixels, leaving it to the next round as a repeat,
    // or at 128, the most that seven bits can count.
    uint32_t lit = 1;
    while (x + lit < w && lit < 128 && !(x + lit + 1 < w && row[x + lit] == row[x + lit + 1]))
      ++lit;
    out.push_back(static_cast<uint8_t>(0x80 | (lit - 1)));
    out.insert(out.end(), row + x, row + x + lit);
    x += lit;
  }
}

// Resamples by taking the nearest source pixel up or left, since palette indexes cannot be
// averaged: from 64 to 32 columns, column 10 reads column 20.
bytes bitmap_record(const picture& src, uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      px[y * w + x] = src.px[static_cast<size_t>(y * src.h / h) * src.w + x * src.w / w];
  bytes data;
  // Rows are coded one by one, so no run crosses a row's end.
  for (uint32_t y = 0; y < h; ++y) encode_row(&px[y * w], w, data);
  bytes rec(16, 0);
  put16(rec, 0, 0x0811);
  put16(rec, 2, w);
  put16(rec, 4, h);
  put32(rec, 8, 13);
  put32(rec, 12, static_cast<uint32_t>(data.size()));
  rec.insert(rec.end(), data.begin(), data.end());
  return rec;
}

// A key of the on-screen keyboards, drawn here rather than from a PNG: a face of one colour with
// clipped corners and its label centred in another, at 64 x 52 before the layouts' resampling.
// Source "key:FACE:INK:LABEL" (colour indexes; the label may be empty).
picture draw_key(const char* ttf, const std::string& spec) {
  std::istringstream in(spec.substr(4));
  std::string face_s, ink_s, label;
  std::getline(in, face_s, ':');
  std::getline(in, ink_s, ':');
  // Reads to the end, so a label may contain a colon, but not a space, because make_bitmaps takes
  // the whole spec as one word.
  std::getline(in, label);
  const auto face_c = static_cast<uint8_t>(std::stoul(face_s));
  const auto ink = static_cast<uint8_t>(std::stoul(ink_s));
  picture p;
  p.w = 64;
  p.h = 52;
  p.px.assign(static_cast<size_t>(p.w) * p.h, face_c);
  // Clears a small triangle in each corner: three pixels in the outermost row, then two, then one.
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t d = 0; d + c < 3; ++d) {
      p.px[c * p.w + d] = p.px[c * p.w + p.w - 1 - d] = 13;
      p.px[(p.h - 1 - c) * p.w + d] = p.px[(p.h - 1 - c) * p.w + p.w - 1 - d] = 13;
    }
  if (label.empty()) return p;
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, ttf, 0, &face)) fail("cannot open the font");
  FT_Set_Pixel_Sizes(face, 0, label.size() > 2 ? 24 : 30);
  // The label's width and its ink, glyph by glyph on one base line.
  int width = 0;
  // Measured before drawing, as the start of the pen depends on the whole width. A character that
  // fails to load is skipped in both passes, so the centring still holds.
  for (char ch : label) {
    if (FT_Load_Char(face, static_cast<uint8_t>(ch), FT_LOAD_DEFAULT)) continue;
    width += static_cast<int>(face->glyph->advance.x >> 6);
  }
  const int ascent = static_cast<int>(face->size->metrics.ascender >> 6);
  const int descent = static_cast<int>(-face->size->metrics.descender >> 6);
  // A label wider than the key gives a negative start and is clipped on both sides.
  int pen = (static_cast<int>(p.w) - width) / 2;
  // Centres the font's line, not the letters' ink: ascent 28 and descent 7 give (52 + 21) / 2 =
  // 36, a line from row 8 to row 43.
  const int base = (static_cast<int>(p.h) + ascent - descent) / 2;
  for (char ch : label) {
    if (FT_Load_Char(face, static_cast<uint8_t>(ch), FT_LOAD_RENDER)) continue;
    const FT_GlyphSlot g = face->glyph;
    for (unsigned r = 0; r < g->bitmap.rows; ++r)
      for (unsigned c = 0; c < g->bitmap.width; ++c) {
        const int x = pen + g->bitmap_left + static_cast<int>(c);
        const int y = base - g->bitmap_top + static_cast<int>(r);
        if (x >= 0 && y >= 0 && x < static_cast<int>(p.w) && y < static_cast<int>(p.h) &&
            g->bitmap.buffer[r * g->bitmap.pitch + c] >= 128)
          p.px[static_cast<size_t>(y) * p.w + x] = ink;
      }
    pen += static_cast<int>(g->advance.x >> 6);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return p;
}

bytes make_bitmaps(const char* ttf, const char* list, const std::string& dir) {
  uint32_t tables = 0, per = 0;
  // Index 0 is the size in the first table and index 1 that in the second.
  struct item {
    std::string png;
    uint32_t w[2], h[2];
  };
  std::map<uint32_t, item> items;
  read_list(list, "tables", &tables, "bitmaps", &per,
            [&](const std::string& first, std::istringstream& ls) {
              item it;
              ls >> it.png >> it.w[0] >> it.h[0] >> it.w[1] >> it.h[1];
              items[static_cast<uint32_t>(std::stoul(first))] = it;
            });
  if (tables != 2) fail("two tables expected, one per layout");
  // The directory has 16 bytes per table and id; an id not in the list keeps an all-zero entry.
  bytes out(32 + 16 * tables * per, 0);
  put16(out, 0, 0x2345);
  put16(out, 2, 0x0100);
  put16(out, 4, 32);
  put16(out, 6, 16);
  put16(out, 8, tables);
  put16(out, 10, per);
  for (uint32_t t = 0; t < tables; ++t)
    for (const auto& [id, it] : items) {
      // Checked before the entry is written, since a larger id would land in the next table's
      // entries or past the directory.
      if (id >= per) fail("bitmap id out of range");
      const picture src =
          it.png.rfind("key:", 0) == 0 ? draw_key(ttf, it.png) : read_png(dir + "/" + it.png);
      const bytes rec = bitmap_record(src, it.w[t], it.h[t]);
      // With 100 bitmaps per table, id 3 of table 1 is at 32 + 16 * 103 = 1680.
      const size_t e = 32 + 16 * (t * per + id);
      put32(out, e, static_cast<uint32_t>(out.size()));
      // The size includes the record's own 16-byte header.
      put32(out, e + 4, static_cast<uint32_t>(rec.size()));
      out.insert(out.end(), rec.begin(), rec.end());
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: gui_res TTF STRINGS BITMAPS ICONDIR OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[5];
  // The files are made in turn and the first failure stops the rest; those already written stay.
  if (!write_file(dir + "/fonts.bin", make_fonts(argv[1])) ||
      !write_file(dir + "/strings.bin", make_strings(argv[2])) ||
      !write_file(dir + "/bitmaps.bin", make_bitmaps(argv[1], argv[3], argv[4])))
    fail("cannot write into " + dir);
  return 0;
}
