// The GUI resource files on a kernel-test board: the built-in files (made at build time) decoded
// by an independent Python reader, which also draws a table of objects that the firmware's
// canvases must equal byte for byte; language fallback and loading once; glyph repair with "?";
// run-time texts cut to the stored string; bitmaps read once and given back; damaged or hostile
// packs refused, the built-in resources staying in use. And the object engine on the built-in
// layouts: a sequence of shows, hides and moves, flushed once (hold on) or at every change (hold
// off), leaves the same frames on both outputs as the final set drawn afresh; both buffers equal
// after each flush; an empty flush draws and swaps nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appfw/gengine.h"
#include "appfw/gres.h"
#include "appfw/gscale.h"
#include "host.h"
#include "mwboard.h"

namespace {

using bytes = std::vector<uint8_t>;

// The files the loaders see, by path.
std::map<std::u16string, bytes> files;
struct open_file {
  const bytes* data;
};
void* mem_open(const char16_t* path) {
  auto it = files.find(path);
  return it == files.end() ? nullptr : new open_file{&it->second};
}
uint32_t mem_read(void* f, uint32_t at, void* buf, uint32_t n) {
  const bytes& d = *static_cast<open_file*>(f)->data;
  if (at >= d.size()) return 0;
  n = std::min<uint32_t>(n, static_cast<uint32_t>(d.size() - at));
  std::memcpy(buf, d.data() + at, n);
  return n;
}
uint32_t mem_size(void* f) {
  return static_cast<uint32_t>(static_cast<open_file*>(f)->data->size());
}
void mem_close(void* f) { delete static_cast<open_file*>(f); }
const GRES_IO MEM_IO{mem_open, mem_read, mem_size, mem_close};

const char* const NAMES[] = {"fonts.bin", "strings.bin", "bitmaps.bin"};

bytes builtin(const std::string& name) {
  return hosttest::read_file(std::string(CARDV_ROMFS_BUILD) + "/" + name);
}

std::u16string path16(const char16_t* dir, const std::string& name) {
  std::u16string p = dir;
  for (char c : name) p.push_back(static_cast<char16_t>(c));
  return p;
}

// The built-in files on drive Z:, nothing in the pack folder.
void rom_only() {
  files.clear();
  for (const char* n : NAMES) files[path16(u"Z:\\", n)] = builtin(n);
}

std::string run(std::function<void()> body) {
  return mwboard::run_board(
      [&] {
        gres_set_io(&MEM_IO);
        gres_reset();
        body();
        gres_reset();
        gres_set_io(nullptr);
      },
      60 * sim::NS_PER_S);
}

void load_rom() {
  ASSERT_EQ(gobj_load_fonts_rom(), 0);
  ASSERT_EQ(gobj_load_strings_rom(), 0);
  ASSERT_EQ(gobj_load_bitmaps_rom(), 0);
}

std::u16string str(uint32_t id) {
  const char16_t* s = gobj_get_str(id);
  return s ? s : u"(none)";
}

TEST(Resources, BuiltInFilesDecodeIndependently) {
  const auto r =
      hosttest::run(std::string("python3 ") + GRES_READ_PY + " check " + CARDV_ROMFS_BUILD);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("fonts 9 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("languages 6 strings 1045 bitmaps 175/175"), std::string::npos) << r.out;
}

// A canvas the OSD drawing draws into on a channel.
struct canvas {
  std::vector<uint8_t> px;
  std::vector<uint8_t*> rows;
  osd_canvas_t c;
  canvas(uint32_t ch, uint16_t w, uint16_t h, uint8_t fill = 0xFF)
      : px(size_t{w} * h, fill), rows(h) {
    for (uint16_t y = 0; y < h; ++y) rows[y] = &px[size_t{y} * w];
    c = {rows.data(), w, h};
    osd_state.canvas[ch][0] = c;
    osd_state.drawing[ch] = 0;
  }
};

TEST(Resources, DrawnObjectsEqualTheReader) {
  hosttest::TempDir dir;
  std::string list[2];
  struct item {
    uint32_t vout, lang;
    GOBJ o;
  };
  // Text objects carry alignment 0 (top-left) so that the reader places them alike.
  const item items[] = {
      {0, 0, {0x4004, 0, 157, 100, 60, 768, 384, 0, 0}},
      {0, 0, {0x2004, 0x161F, 0, 10, 10, 700, 60, 0, 0}},     // "Please wait..."
      {0, 5, {0x2004, 0x1620, 8, 300, 200, 400, 60, 0, 0}},   // Cyrillic
      {0, 1, {0x2004, 0x16FF, 14, 300, 300, 400, 60, 0, 0}},  // a glyph missing: "?"
      {0, 0, {0x4004, 0, 1, 900, 10, 32, 16, 0, 0}},
      {0, 0, {0x4004, 0, 0, 920, 440, 20, 20, 0, 0}},  // cut by its box
      {1, 0, {0x4004, 0, 157, 20, 20, 288, 192, 0, 0}},
      {1, 0, {0x2004, 0xFF11, 6, 30, 30, 100, 30, 0, 0}},  // "Yes", no outline
      {1, 5, {0x2004, 0x1011, 12, 100, 150, 200, 30, 0, 0}},
  };
  const uint32_t heights[2] = {54, 24};
  for (const item& it : items) {
    char line[160];
    if (gobj_type(it.o) == GOBJ_TYPE_TEXT) {
      std::snprintf(line, sizeof line, "text %u %u %u %u %u %u %u %u %u\n", it.lang, it.o.id,
                    heights[it.vout], it.o.x, it.o.y, it.o.w, it.o.h, it.o.colour >> 8,
                    it.o.colour & 0xFF);
    } else {
      std::snprintf(line, sizeof line, "bitmap %u %u %u %u %u %u\n", it.vout, it.o.id, it.o.x,
                    it.o.y, it.o.w, it.o.h);
    }
    list[it.vout] += line;
  }
  rom_only();
  std::vector<uint8_t> drawn[2];
  run([&] {
    load_rom();
    canvas c0(0, 960, 480), c1(1, 360, 240);
    osd_state.transparent = 0xFF;
    osd_state.stamp = OSD_STAMP_NONE;
    for (uint32_t v = 0; v < 2; ++v) {
      gres_set_vout_font(v, heights[v], u'?');
      gres_set_vout_table(v, v);
      ASSERT_EQ(gobj_load_one_page(v, heights[v], u' '), 0);
    }
    for (const item& it : items) {
      ASSERT_EQ(gobj_set_language(it.lang), 0);
      osd_state.channel = it.vout;
      osd_state.clip = {0, 0, static_cast<uint16_t>(it.vout ? 359 : 959),
                        static_cast<uint16_t>(it.vout ? 239 : 479)};
      ASSERT_EQ(gobj_draw_content(it.vout, it.o), 0);
    }
    drawn[0] = c0.px;
    drawn[1] = c1.px;
    osd_state = {};
  });
  const int sizes[2][2] = {{960, 480}, {360, 240}};
  for (uint32_t v = 0; v < 2; ++v) {
    const std::string objs = dir / ("objects" + std::to_string(v)),
                      raw = dir / ("canvas" + std::to_string(v));
    ASSERT_TRUE(hosttest::write_file(objs, bytes(list[v].begin(), list[v].end())));
    ASSERT_TRUE(hosttest::write_file(raw, drawn[v]));
    const auto r = hosttest::run(std::string("python3 ") + GRES_READ_PY + " render " +
                                 CARDV_ROMFS_BUILD + " " + objs + " " + raw + " " +
                                 std::to_string(sizes[v][0]) + " " + std::to_string(sizes[v][1]));
    EXPECT_EQ(r.rc, 0) << "VOUT " << v << ": " << r.out;
  }
  // Something of every object was drawn.
  EXPECT_GT(std::count(drawn[0].begin(), drawn[0].end(), 0x16), 100);
  EXPECT_GT(std::count(drawn[1].begin(), drawn[1].end(), 0x11), 50);
}

TEST(Resources, LanguagesFallBackAndLoadOnce) {
  rom_only();
  run([] {
    load_rom();
    EXPECT_EQ(str(0), u"Please wait...");
    EXPECT_EQ(gres_strtable_reads(0), 1u);
    ASSERT_EQ(gobj_set_language(1), 0);
    EXPECT_EQ(str(0), u"Veuillez patienter...");
    EXPECT_EQ(str(13), u"Date/Time");  // not translated: language 0's
    ASSERT_EQ(gobj_set_language(1), 0);
    ASSERT_EQ(gobj_set_language(0), 0);
    ASSERT_EQ(gobj_set_language(1), 0);
    EXPECT_EQ(gres_strtable_reads(1), 1u);
    EXPECT_EQ(gres_strtable_reads(0), 1u);
    EXPECT_EQ(gobj_set_language(6), -1);  // no such slot
    EXPECT_EQ(gobj_language(), 1u);
    ASSERT_EQ(gobj_set_language(2), 0);  // an empty slot: all of language 0
    EXPECT_EQ(str(1005), u"00/00/0000");  // the date's run-time text
  });
}

TEST(Resources, MissingGlyphsBecomeQuestionMarksCountedInTheWidth) {
  rom_only();
  run([] {
    load_rom();
    ASSERT_EQ(gobj_set_language(1), 0);
    gres_set_vout_font(0, 54, u'?');
    ASSERT_EQ(gobj_load_one_page(0, 54, u' '), 0);
    const char16_t* s = gobj_load_str_pages(0, 14, 54);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s), u"R?solution");  // repaired in place, once
    const osd_font_t* f = gobj_get_font(0);
    ASSERT_NE(f, nullptr);
    const int32_t q = osd_char_width(f, u'?');
    EXPECT_GT(q, 0);
    EXPECT_EQ(gobj_get_str_width(14, 0), osd_str_width(f, u"Rsolution", 9) + q);
    EXPECT_EQ(gobj_get_str_width(14, 54), gobj_get_str_width(14, 0));
    // A first line only.
    ASSERT_EQ(gobj_set_language(0), 0);
    gobj_load_str_pages(0, 30, 54);
    EXPECT_EQ(gobj_get_str_width(30, 0), osd_str_width(f, u"Line one", 8));
    EXPECT_EQ(gobj_get_str_width(30, 99), -1);  // no font of that height
    // Cyrillic comes from the font's second page, which is read only now.
    ASSERT_EQ(gobj_set_language(5), 0);
    EXPECT_EQ(std::u16string(gobj_load_str_pages(0, 12, 54)), u"Язык");
    EXPECT_GT(gobj_get_str_width(12, 0), 0);
  });
}

// The second output's layout asks for 25-pixel text, a height no built-in font has: its text is
// drawn in font 0, the 24-pixel one, as for every height no font holds.
TEST(Resources, AHeightNoFontHasTakesFontZero) {
  rom_only();
  run([] {
    load_rom();
    const GOBJ& screen = *gobj_builtin_layout(1)[0];
    EXPECT_EQ(screen.id, 25u);
    gres_set_vout_font(1, screen.id, static_cast<char16_t>(screen.colour));
    ASSERT_EQ(gobj_load_one_page(1, screen.id, u'A'), 0);
    const osd_font_t* f = gobj_get_font(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->head[3], 24u);
    EXPECT_EQ(std::u16string(gobj_load_str_pages(1, 1, 0)), std::u16string(gobj_get_str(1)));
    EXPECT_GT(gobj_get_str_width(1, 1), 0);
  });
}

TEST(Resources, RunTimeTextIsCutToTheStoredString) {
  rom_only();
  run([] {
    load_rom();
    EXPECT_EQ(gobj_str_text_set(0, 1, u"123:45:67890"), 0);
    EXPECT_EQ(str(1), u"123:45:6");
    EXPECT_EQ(gobj_str_text_set(0, 1, u"1:2"), 0);
    EXPECT_EQ(str(1), u"1:2");
    // A short text leaves the room as it was stored: the next longer text fits again.
    EXPECT_EQ(gobj_str_text_set(0, 1, u"12345678901"), 0);
    EXPECT_EQ(str(1), u"12345678");
    EXPECT_EQ(str(2), u"00:00:00/");  // the next string untouched
    EXPECT_EQ(gobj_str_text_set(0, 5000, u"x"), -1);
    EXPECT_EQ(gobj_str_text_set(0, 1, nullptr), -1);
  });
}

TEST(Resources, BitmapsReadOnceAndGivenBack) {
  rom_only();
  run([] {
    load_rom();
    gres_set_vout_table(0, 0);
    const osd_bitmap_t* b = gobj_load_one_bmp(0, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width, 32);
    EXPECT_EQ(b->height, 16);
    EXPECT_EQ(b->transparent & 0xFF, 13u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gobj_load_one_bmp(0, 1), b);
    EXPECT_EQ(gres_bmp_reads(0, 1), 1u);
    EXPECT_EQ(gres_bmp_uses(0, 1), 1u);
    EXPECT_EQ(gobj_bmp_release(0, 1), 0);
    EXPECT_EQ(gres_bmp_uses(0, 1), 0u);
    EXPECT_EQ(gobj_bmp_release(0, 1), -1);  // not in memory
    ASSERT_NE(gobj_load_one_bmp(0, 1), nullptr);
    EXPECT_EQ(gres_bmp_reads(0, 1), 2u);
    EXPECT_EQ(gobj_load_one_bmp(0, 5), nullptr);    // no bitmap of that id
    EXPECT_EQ(gobj_load_one_bmp(0, 338), nullptr);  // past the table
    gres_set_vout_table(1, 1);
    const osd_bitmap_t* small = gobj_load_one_bmp(1, 157);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->width, 288);
  });
}

// ---- damaged and hostile packs ----

void put16(bytes& b, size_t at, uint32_t v) {
  if (at + 2 <= b.size()) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
}
void put32(bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
uint32_t get32(const bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct hostile {
  const char* what;
  int file;  // index into NAMES
  std::function<void(bytes&)> damage;
  int table_result;  // of the pack's table loader
};

// Offsets into the built-in files: the first page record of fonts.bin, language 5's offset in
// strings.bin, the first entry of bitmaps.bin.
constexpr size_t PAGE0 = 146 + 48 * 9;
const hostile CASES[] = {
    {"fonts: truncated header", 0, [](bytes& b) { b.resize(100); }, -1},
    {"fonts: bad magic", 0, [](bytes& b) { put16(b, 0, 0x4321); }, -1},
    {"fonts: huge page count", 0, [](bytes& b) { put16(b, 128, 0xFFFF); }, -1},
    {"fonts: huge font count", 0, [](bytes& b) { put16(b, 132, 0xFFFF); }, -1},
    {"fonts: page past the end", 0, [](bytes& b) { put32(b, PAGE0 + 12, 0xFFFFFF00); }, -1},
    {"fonts: page size past the end", 0, [](bytes& b) { put32(b, PAGE0 + 20, 0x7FFFFFFF); }, -1},
    {"fonts: strip larger than the page", 0, [](bytes& b) { put16(b, PAGE0 + 4, 0xFFFF); }, -1},
    {"fonts: font's pages past the table", 0, [](bytes& b) { put16(b, 146 + 4, 500); }, -1},
    {"fonts: glyph columns past the strip", 0,  // in the page of "A" at height 54
     [](bytes& b) { put16(b, get32(b, PAGE0 + 4 * 24 + 12) + 4, 0xFFFF); }, 0},
    {"strings: truncated header", 1, [](bytes& b) { b.resize(20); }, -1},
    {"strings: huge language count", 1, [](bytes& b) { put16(b, 6, 0xFFFF); }, -1},
    {"strings: huge string count", 1, [](bytes& b) { put16(b, 8, 0xFFFF); }, -1},
    {"strings: text past the end", 1, [](bytes& b) { put32(b, 32 + 4 * 5, 0x7FFFFFF0); }, -1},
    {"strings: language past the end", 1, [](bytes& b) { put32(b, 32 + 4 * 11, 0xFFFFFFF0); }, -1},
    {"strings: string offset past its text", 1,
     [](bytes& b) { put32(b, get32(b, 32 + 4 * 11) + 4 * 6, 0x10000); }, 0},
    {"strings: text not ended", 1,
     [](bytes& b) {
       const uint32_t end = get32(b, 32 + 4 * 11) + 4 * 1045 + get32(b, 32 + 4 * 5);
       put16(b, end - 2, u'x');
     },
     0},
    {"bitmaps: truncated header", 2, [](bytes& b) { b.resize(31); }, -1},
    {"bitmaps: huge counts", 2,
     [](bytes& b) {
       put16(b, 8, 0xFFFF);
       put16(b, 10, 0xFFFF);
     },
     -1},
    {"bitmaps: entry past the end", 2, [](bytes& b) { put32(b, 32 + 16, 0xFFFFFFF0); }, -1},
    {"bitmaps: size past the end", 2, [](bytes& b) { put32(b, 32 + 16 + 4, 0x7FFFFFFF); }, -1},
    {"bitmaps: pixel length past the record", 2,
     [](bytes& b) { put32(b, get32(b, 32 + 16) + 12, 0x7FFFFFFF); }, 0},
    {"bitmaps: a run crossing the row end", 2, [](bytes& b) { b[get32(b, 32 + 16) + 16] = 0x7F; },
     0},  // 128 pixels in a 32-pixel row
    {"bitmaps: huge width", 2, [](bytes& b) { put16(b, get32(b, 32 + 16) + 2, 0xFFFF); }, 0},
};

// A bitmap in a file of its own in the pack folder: read and checked like those of bitmaps.bin;
// a missing file, a short one and one whose run crosses the row end give nothing.
TEST(Resources, OneBitmapFileOfThePack) {
  rom_only();
  const bytes good = {0x11, 0x08, 4, 0, 2,    0, 0,    0, 13, 0,    0, 0,
                      7,    0,    0, 0, 0x03, 1, 0x81, 2, 1,  0x01, 1};
  bytes crossing = good;
  crossing[16] = 0x05;  // six pixels in a four-pixel row
  files[u"d:\\resource\\good.bin"] = good;
  files[u"d:\\resource\\crossing.bin"] = crossing;
  files[u"d:\\resource\\short.bin"] = bytes(good.begin(), good.begin() + 10);
  std::vector<uint32_t> got;
  const std::string log = run([&] {
    const osd_bitmap_t* b = gobj_load_one_bmp_file(u"good");
    ASSERT_NE(b, nullptr);
    got = {b->flags, b->width, b->height, b->transparent, b->size, b->data[0], b->data[6]};
    gobj_bmp_file_release(b);
    EXPECT_EQ(gobj_load_one_bmp_file(u"none"), nullptr);
    EXPECT_EQ(gobj_load_one_bmp_file(u"short"), nullptr);
    EXPECT_EQ(gobj_load_one_bmp_file(u"crossing"), nullptr);
  });
  EXPECT_EQ(got, (std::vector<uint32_t>{0x11, 4, 2, 13, 7, 0x03, 1}));
  EXPECT_EQ(mwboard::count_of(log, "gobj_load_one_bmp_file: bitmap refused"), 2u) << log;
}

TEST(Resources, HostilePacksAreRefused) {
  for (const hostile& h : CASES) {
    SCOPED_TRACE(h.what);
    rom_only();
    bytes bad = builtin(NAMES[h.file]);
    h.damage(bad);
    for (const char* n : NAMES) files[path16(u"d:\\resource\\", n)] = builtin(n);
    files[path16(u"d:\\resource\\", NAMES[h.file])] = bad;
    const std::string log = run([&] {
      load_rom();
      gres_set_vout_font(0, 54, u'?');
      gres_set_vout_table(0, 0);
      ASSERT_EQ(gobj_load_one_page(0, 54, u' '), 0);
      const int32_t got = h.file == 0   ? gobj_load_fonts_pack()
                          : h.file == 1 ? gobj_load_strings_pack()
                                        : gobj_load_bitmaps_pack();
      EXPECT_EQ(got, h.table_result);
      // What is in use still answers, without reading or writing outside its memory.
      EXPECT_EQ(str(0), u"Please wait...");
      ASSERT_EQ(gobj_load_one_page(0, 54, u'A'), got == 0 && h.file == 0 ? -1 : 0);
      EXPECT_NE(gobj_load_str_pages(0, 0, 54), nullptr);
      EXPECT_GE(gobj_get_str_width(0, 0), 0);
      const int32_t lang = gobj_set_language(5);
      if (h.file == 1 && got == 0) {
        EXPECT_EQ(lang, -1);
      } else {
        EXPECT_EQ(lang, 0);
      }
      const osd_bitmap_t* b = gobj_load_one_bmp(0, 1);
      if (h.file == 2 && got == 0) {
        EXPECT_EQ(b, nullptr);
      } else {
        EXPECT_NE(b, nullptr);
      }
    });
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
  }
}

TEST(Resources, KeyOnlyRowsDrawNothing) {
  // A row of three key pixels, coded as one repeat.
  const uint8_t rec[] = {0x11, 0, 3, 0, 1, 0, 0, 0, 0xFF, 0, 0, 0, 2, 0, 0, 0, 0x02, 0xFF};
  EXPECT_EQ(gres_check_bitmap(rec, sizeof rec), 16);
  EXPECT_EQ(gres_check_bitmap(rec, 17), -1);  // pixel data cut short
  canvas c(0, 8, 2);
  osd_state.channel = 0;
  osd_state.stamp = OSD_STAMP_NONE;
  const osd_bitmap_t b{0x11, 0, 3, 1, 0, 0xFF, rec + 16, 2};
  const osd_rect_t clip{0, 0, 7, 1};
  std::fill(c.px.begin(), c.px.end(), 0x55);
  ASSERT_EQ(osd_draw_bitmap(0, 0, 0, &clip, &b, OSD_MODE_INDEX), 0);
  EXPECT_EQ(std::count(c.px.begin(), c.px.end(), 0x55), 16);
  osd_state = {};
}

// ---- the object engine ----

struct screens {
  // Cleared to the clear colour, as the outputs start. Scaled: the panel's OSD is 720 x 540 and
  // the objects are drawn into the layout-sized canvas `a` first.
  canvas a{0, 960, 480, 0x3F}, b{0, 960, 480, 0x3F}, tv{1, 360, 240, 0x3F};
  canvas osd_a{0, 720, 540, 0x3F}, osd_b{0, 720, 540, 0x3F};
  bool scaled;
  explicit screens(bool dbl, bool scale = false) : scaled(scale) {
    load_rom();
    gobj_builtin_reset();
    gobj_engine_reset();
    osd_state.transparent = 0xFF;
    osd_state.stamp = OSD_STAMP_NONE;
    gobj_engine_clear_colour(0x3F);
    canvas& first = scaled ? osd_a : a;
    canvas& second = scaled ? osd_b : b;
    EXPECT_EQ(gobj_engine_set_canvas(0, gobj_builtin_layout(0), 0, first.c,
                                     dbl ? second.c : osd_canvas_t{}),
              0);
    if (scaled) {
      EXPECT_EQ(gobj_engine_set_work(0, a.c), 0);
    }
    EXPECT_EQ(gobj_engine_set_canvas(1, gobj_builtin_layout(1), 1, tv.c, osd_canvas_t{}), 0);
  }
  // What VOUT 0 shows: the buffer not drawn into.
  const std::vector<uint8_t>& shown(bool dbl) const {
    if (scaled) return dbl && gobj_engine_drawing() == 0 ? osd_b.px : osd_a.px;
    return dbl && gobj_engine_drawing() == 0 ? b.px : a.px;
  }
};

struct frames {
  std::vector<uint8_t> panel, tv;
  std::vector<int32_t> lists[GOBJ_LAYERS];
};

// Shows, hides and moves over overlapping objects of every type and several layers.
frames sequence(bool hold, bool dbl, bool scaled = false) {
  frames f;
  screens s(dbl, scaled);
  gobj_engine_hold(hold);
  const uint32_t shows[] = {17, 1, 2, 4, 67, 39, 40, 41, 42, 79, 80, 81, 82, 160, 142, 31, 12};
  for (uint32_t id : shows) EXPECT_EQ(gobj_show(id), 0) << id;
  EXPECT_EQ(gobj_show(17), -1);  // already shown
  EXPECT_EQ(gobj_hide(2), 0);
  EXPECT_EQ(gobj_hide(2), -1);
  const uint16_t xs[] = {300, 100}, ys[] = {200, 80};
  EXPECT_EQ(gobj_set_pos(4, xs, ys), 0);
  const uint16_t xs2[] = {60, 20}, ys2[] = {30, 12};
  EXPECT_EQ(gobj_set_pos(160, xs2, ys2), 0);
  EXPECT_EQ(gobj_hide(80), 0);
  EXPECT_EQ(gobj_show(2), 0);
  EXPECT_EQ(gobj_hide(39), 0);
  if (hold) {
    // Nothing reaches the screen before the update.
    EXPECT_EQ(gobj_engine_redraws(0), 0u);
    EXPECT_EQ(std::count(s.a.px.begin(), s.a.px.end(), 0x3F), 960 * 480);
  }
  gobj_update();
  if (dbl) {
    EXPECT_EQ(scaled ? s.osd_a.px : s.a.px, scaled ? s.osd_b.px : s.b.px);
  }
  f.panel = s.shown(dbl);
  f.tv = s.tv.px;
  for (uint32_t l = 0; l < GOBJ_LAYERS; ++l) {
    const GOBJ_LAYER* list = gobj_layer_list(0, l);
    f.lists[l].assign(list->ids, list->ids + list->used);
  }
  return f;
}

// The same final set shown at once and drawn afresh.
frames afresh(const frames& want) {
  frames f;
  screens s(false);
  const uint16_t xs[] = {300, 100}, ys[] = {200, 80}, xs2[] = {60, 20}, ys2[] = {30, 12};
  for (uint32_t l = 0; l < 2; ++l) {
    gobj_builtin_layout(l)[4]->x = xs[l];
    gobj_builtin_layout(l)[4]->y = ys[l];
    gobj_builtin_layout(l)[160]->x = xs2[l];
    gobj_builtin_layout(l)[160]->y = ys2[l];
  }
  for (const auto& list : want.lists)
    for (int32_t id : list)
      if (id >= 0) {
        EXPECT_EQ(gobj_show(uint32_t(id)), 0);
      }
  gobj_update();
  f.panel = s.a.px;
  f.tv = s.tv.px;
  return f;
}

TEST(Engine, IncrementalFramesEqualTheFinalSetDrawnAfresh) {
  rom_only();
  run([] {
    for (bool hold : {true, false})
      for (bool dbl : {false, true}) {
        SCOPED_TRACE(std::string(hold ? "hold" : "no hold") + (dbl ? ", double" : ""));
        const frames got = sequence(hold, dbl);
        const frames want = afresh(got);
        EXPECT_TRUE(got.panel == want.panel);
        EXPECT_TRUE(got.tv == want.tv);  // the second output follows in its own layout
        // Both outputs show something of the message box and the picture.
        EXPECT_GT(std::count(got.panel.begin(), got.panel.end(), 0x2D), 1000);
        EXPECT_GT(std::count(got.tv.begin(), got.tv.end(), 0x2D), 100);
      }
    gobj_builtin_reset();
    osd_state = {};
  });
}

TEST(Engine, DoubleBuffersStayEqualAndAnEmptyFlushSwapsNothing) {
  rom_only();
  run([] {
    screens s(true);
    gobj_engine_hold(1);
    EXPECT_EQ(gobj_engine_drawing(), 1u);
    const uint32_t ids[] = {17, 1, 2, 67, 160};
    for (uint32_t id : ids) {
      ASSERT_EQ(gobj_show(id), 0);
      gobj_update();
      EXPECT_EQ(s.a.px, s.b.px) << id;
    }
    EXPECT_EQ(gobj_engine_swaps(), 5u);
    const uint32_t redraws = gobj_engine_redraws(0), tv = gobj_engine_redraws(1);
    const uint32_t drawing = gobj_engine_drawing();
    gobj_update();
    EXPECT_EQ(gobj_engine_swaps(), 5u);
    EXPECT_EQ(gobj_engine_redraws(0), redraws);
    EXPECT_EQ(gobj_engine_redraws(1), tv);
    EXPECT_EQ(gobj_engine_drawing(), drawing);
    // An object of no size is listed but never drawn.
    gobj_builtin_layout(0)[3]->w = 0;
    EXPECT_EQ(gobj_show(3), 0);
    gobj_update();
    EXPECT_EQ(gobj_engine_swaps(), 5u);
    gobj_builtin_reset();
    osd_state = {};
  });
}

TEST(Engine, HitTestLayersAndHideAll) {
  rom_only();
  run([] {
    screens s(false);
    const uint16_t xs[] = {500, 200}, ys[] = {300, 150};
    ASSERT_EQ(gobj_set_pos(3, xs, ys), 0);    // text, layer 1
    ASSERT_EQ(gobj_set_pos(142, xs, ys), 0);  // text, layer 3
    for (uint32_t id : {17u, 142u, 3u}) ASSERT_EQ(gobj_show(id), 0);
    EXPECT_EQ(gobj_hit_test(510, 310), 142);  // the higher layer, though shown earlier
    EXPECT_EQ(gobj_hit_test(60, 25), 17);
    EXPECT_EQ(gobj_hit_test(900, 470), -1);
    EXPECT_EQ(gobj_layer_show(3, 0), 0);
    EXPECT_EQ(gobj_layer_show(3, 0), -1);  // off already
    EXPECT_EQ(gobj_hit_test(510, 310), 3);
    EXPECT_EQ(gobj_layer_show(3, 1), 0);
    EXPECT_EQ(gobj_layer_show(8, 1), -1);
    EXPECT_EQ(gobj_hit_test(510, 310), 142);
    gobj_update();
    EXPECT_LT(std::count(s.a.px.begin(), s.a.px.end(), 0x3F), 960 * 480 / 2);
    EXPECT_EQ(gobj_hide_all(), 0);
    gobj_update();
    EXPECT_EQ(std::count(s.a.px.begin(), s.a.px.end(), 0x3F), 960 * 480);
    EXPECT_EQ(std::count(s.tv.px.begin(), s.tv.px.end(), 0x3F), 360 * 240);
    EXPECT_EQ(gobj_hit_test(60, 25), -1);
    for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i)
      EXPECT_EQ(gobj_builtin_layout(0)[i]->state & gobj_listed_bit(0), 0u);
    gobj_builtin_reset();
    osd_state = {};
  });
}

TEST(Engine, ABitmapAlignedThreeIsGivenBackWhenHidden) {
  rom_only();
  run([] {
    screens s(false);
    for (uint32_t l = 0; l < 2; ++l) gobj_builtin_layout(l)[17]->attr = 0x4034;
    ASSERT_EQ(gobj_show(17), 0);
    gobj_update();
    EXPECT_EQ(gres_bmp_reads(0, 157), 1u);
    EXPECT_EQ(gres_bmp_reads(1, 157), 1u);  // the second output's own size
    ASSERT_EQ(gobj_hide(17), 0);
    EXPECT_EQ(gres_bmp_uses(0, 157), 0u);
    EXPECT_EQ(gres_bmp_uses(1, 157), 0u);
    ASSERT_EQ(gobj_show(17), 0);
    gobj_update();
    EXPECT_EQ(gres_bmp_reads(0, 157), 2u);
    // Other alignments keep it.
    gobj_builtin_layout(0)[17]->attr = 0x4004;
    ASSERT_EQ(gobj_hide(17), 0);
    EXPECT_EQ(gres_bmp_uses(0, 157), 1u);
    gobj_builtin_reset();
    osd_state = {};
  });
}

TEST(Engine, ScaledToThePanelOsdEqualsTheFinalFrameScaled) {
  rom_only();
  run([] {
    for (bool hold : {true, false}) {
      SCOPED_TRACE(hold ? "hold" : "no hold");
      const frames got = sequence(hold, true, true);
      const frames want = afresh(got);
      canvas layout0(0, 960, 480), panel(0, 720, 540, 0x3F);
      layout0.px = want.panel;
      ASSERT_EQ(gobj_scale_periodic(layout0.c, {0, 0, 959, 479}, panel.c, nullptr), 0);
      EXPECT_TRUE(got.panel == panel.px);
      EXPECT_TRUE(got.tv == want.tv);
    }
    gobj_builtin_reset();
    osd_state = {};
  });
}

TEST(Engine, ChangesToShownObjectsEqualAFreshDrawing) {
  rom_only();
  run([] {
    for (bool hold : {true, false}) {
      SCOPED_TRACE(hold ? "hold" : "no hold");
      screens s(true);
      gobj_engine_hold(hold);
      const uint32_t ids[] = {17, 2, 1, 4, 67, 142};
      for (uint32_t id : ids) ASSERT_EQ(gobj_show(id), 0);
      gobj_update();
      ASSERT_EQ(gobj_set_str(1, 1005), 0);
      ASSERT_EQ(gobj_set_color(4, 0x10, 0x11), 0);
      ASSERT_EQ(gobj_set_color(17, 1, 2), 0);  // a bitmap keeps its colour word
      EXPECT_EQ(gobj_builtin_layout(0)[17]->colour, 0);
      ASSERT_EQ(gobj_set_bmp(17, 20), 0);
      EXPECT_EQ(gobj_builtin_layout(1)[17]->id, 20u);
      const uint16_t ws[] = {300, 120}, hs[] = {200, 90};
      ASSERT_EQ(gobj_set_size(2, ws, hs), 0);
      ASSERT_EQ(gobj_set_align(4, 0x70), 0);
      EXPECT_EQ(gobj_builtin_layout(1)[4]->attr, 0x2174);
      ASSERT_EQ(gobj_set_extra(2, 0x03000014), 0);
      // (Language 1: the second output's font draws its strings unrepaired.)
      ASSERT_EQ(gobj_engine_set_language(1), 0);
      EXPECT_EQ(gobj_set_color(5000, 1, 2), -1);
      gobj_update();
      const std::vector<uint8_t> panel = s.shown(true), tv = s.tv.px;
      // Everything hidden, then the same objects shown again in their listed order (a resize
      // shows the object again, on top of its layer): drawn afresh.
      std::vector<int32_t> order;
      for (uint32_t l = 0; l < GOBJ_LAYERS; ++l) {
        const GOBJ_LAYER* list = gobj_layer_list(0, l);
        for (int32_t i = 0; i < list->used; ++i)
          if (list->ids[i] >= 0) order.push_back(list->ids[i]);
      }
      EXPECT_EQ(order.size(), std::size(ids));
      ASSERT_EQ(gobj_hide_all(), 0);
      for (int32_t id : order) ASSERT_EQ(gobj_show(uint32_t(id)), 0);
      gobj_update();
      EXPECT_TRUE(s.shown(true) == panel);
      EXPECT_TRUE(s.tv.px == tv);
      EXPECT_EQ(s.a.px, s.b.px);
      gobj_set_language(0);
    }
    gobj_builtin_reset();
    osd_state = {};
  });
}

}  // namespace
