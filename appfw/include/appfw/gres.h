// The GUI's resource files: "fonts.bin" (2-bit glyph strips in pages), "strings.bin" (UTF-16
// strings in up to 16 languages, untranslated ones falling back to language 0) and "bitmaps.bin"
// (run-length coded 8-bit palette pictures, one table per layout), read from the ROM file system
// (drive Z:) or from a resource pack folder on the card. Only the tables of contents are read at
// load time; glyph pages, a language's strings and bitmaps are read on first use into pool blocks.
// A pack on the card is outside input: every count, offset and run is checked against the file
// before use, and a file that fails is refused with a console line, whatever was loaded before
// staying in use.
#pragma once
#include <cstdint>

#include "appfw/gobj.h"
#include "mw/osd_draw.h"

// The stored headers (little-endian; read field by field).
inline constexpr uint16_t GRES_FONTS_MAGIC = 0x1234, GRES_STRINGS_MAGIC = 0x3456,
                          GRES_BITMAPS_MAGIC = 0x2345, GRES_VERSION = 0x0100;
inline constexpr uint32_t GRES_FONTS_HEADER = 146, GRES_FONT_RECORD = 48, GRES_PAGE_RECORD = 24;
inline constexpr uint32_t GRES_STRINGS_HEADER = 32;
inline constexpr uint32_t GRES_BITMAPS_HEADER = 32, GRES_BITMAP_ENTRY = 16, GRES_BITMAP_HEAD = 16;
// Bounds a file's counts must keep (above every built-in file's).
inline constexpr uint32_t GRES_LANGUAGES_MAX = 16, GRES_STRINGS_MAX = 8192;
inline constexpr uint32_t GRES_FONTS_MAX = 64, GRES_PAGES_MAX = 256;
inline constexpr uint32_t GRES_TABLES_MAX = 8, GRES_BITMAPS_MAX = 4096;

// The stored font and page records, as the file holds them.
struct GRES_FONT_REC {
  uint16_t height, first_page, last_page, first_char, last_char;
  char name[24];
  uint16_t flags;
  uint8_t reserved[12];
};
static_assert(sizeof(GRES_FONT_REC) == GRES_FONT_RECORD);
struct GRES_PAGE_REC {
  uint8_t kind, loaded, reserved, height;
  uint16_t pitch, first, last, reserved2;
  uint32_t offset, next, size;
};
static_assert(sizeof(GRES_PAGE_REC) == GRES_PAGE_RECORD);

// Flags of a bitmap record.
inline constexpr uint16_t GRES_BMP_PIXELS = 1, GRES_BMP_KEY = 0x10;

// Where the loaders read files: the firmware's file API unless a test hands in its own.
struct GRES_IO {
  void* (*open)(const char16_t* path);  // null when the file cannot be read
  // Reads n bytes at offset; the count read.
  uint32_t (*read)(void* file, uint32_t offset, void* buf, uint32_t n);
  uint32_t (*size)(void* file);
  void (*close)(void* file);
};
void gres_set_io(const GRES_IO* io);  // null: the file API

// The resource pack folder (default "d:\resource\"), copied.
int32_t gres_set_pack_dir(const char16_t* dir);
// Forgets every table and gives back every block.
void gres_reset();
// Back to the state of a board just powered on, freeing nothing: the blocks the records name
// belonged to the previous run's memory (a host process keeps its statics from one boot of the
// board to the next).
void gres_power_on();

// Table loaders: 0, or -1 when the file is missing, damaged or memory runs out (a line says
// which); on -1 the resources loaded before stay in use.
int32_t gobj_load_fonts_rom();
int32_t gobj_load_fonts_pack();
int32_t gobj_load_strings_rom();
int32_t gobj_load_strings_pack();
int32_t gobj_load_bitmaps_rom();
int32_t gobj_load_bitmaps_pack();
// Strings held in memory (source 1): per language an array of strings by id ended by a null
// pointer, language 0's the longest; a language's missing strings are language 0's. The texts are
// copied (run-time texts and repairs write them). 0, -1 for no languages or memory running out.
int32_t gres_strings_memory(uint32_t count, const char16_t* const* const* languages);
// Bitmap tables held in memory, one per layout, each bitmaps by id ended by a null pointer: drawn
// for bitmap objects of source 1. Kept by address.
int32_t gres_bitmaps_memory(uint32_t count, const osd_bitmap_t* const* const* tables);
const osd_bitmap_t* gres_mem_bmp(uint32_t vout, uint32_t id);
// Reads one language's strings when not yet read: 0, -1 when it cannot be.
int32_t gobj_load_one_strtable(uint32_t language);
// Loads a language when needed and makes it current.
int32_t gobj_set_language(uint32_t language);
uint32_t gobj_language();
// Times a language's strings were read from the file (each language once).
uint32_t gres_strtable_reads(uint32_t language);
// The string of the current language (language 0's when untranslated); null when none.
char16_t* gobj_get_str(uint32_t id);
// Writes a run-time text over a stored string of a language; a text longer than the stored
// string is cut to the stored length. 0, -1 for an unknown string.
int32_t gobj_str_text_set(uint32_t language, uint32_t id, const char16_t* text);

// The default font of a VOUT (0 or 1): its height and the substitute character, from the
// screen object of the VOUT's layout. A height of 0 below stands for it.
void gres_set_vout_font(uint32_t vout, uint32_t height, char16_t substitute);
// Selects the VOUT's font for a height and character and loads the page holding the character.
int32_t gobj_load_one_page(uint32_t vout, uint32_t height, char16_t c);
// Makes every character of a string drawable on the VOUT in the font of the height: characters
// no page holds are replaced in the stored string by the substitute character. The string.
char16_t* gobj_load_str_pages(uint32_t vout, uint32_t id, uint32_t height);
// The VOUT's font chain as the OSD text drawing takes it (null before any font is selected).
const osd_font_t* gobj_get_font(uint32_t vout);
// Pixel width of a string's first line: on VOUT 0 or 1 (`height_or_vout` below 2) in its chain,
// else in the first font of that height holding the string's first character (-1 when none).
int32_t gobj_get_str_width(uint32_t id, uint32_t height_or_vout);

// The bitmap table (layout index) a VOUT draws from.
void gres_set_vout_table(uint32_t vout, uint32_t table);
// The bitmap of an id in the VOUT's table, read and counted in use on first use (later calls
// find it in memory); null when it cannot be drawn.
const osd_bitmap_t* gobj_load_one_bmp(uint32_t vout, uint32_t id);
// One use less; the block is given back at 0.
int32_t gobj_bmp_release(uint32_t vout, uint32_t id);
// Use count of a bitmap and the times it was read from the file.
uint32_t gres_bmp_uses(uint32_t table, uint32_t id);
uint32_t gres_bmp_reads(uint32_t table, uint32_t id);

// One bitmap record read from the file `name` + ".bin" in the pack folder, checked like those of
// bitmaps.bin; null when missing or refused. Given back with gobj_bmp_file_release.
const osd_bitmap_t* gobj_load_one_bmp_file(const char16_t* name);
void gobj_bmp_file_release(const osd_bitmap_t* bmp);
// 1 for a directory, -1 for a file, 0 when nothing is there. A path without a status of its own
// (a drive's root) is a directory when it can be made the current directory, which it then is.
int32_t gobj_path_kind(const char16_t* path);

// Checks one bitmap record (header and runs) against its size: the pixel data's offset in the
// record, or -1 when it cannot be drawn safely.
int32_t gres_check_bitmap(const uint8_t* rec, uint32_t size);

// Draws a text or bitmap object of the VOUT's layout into the canvas the OSD drawing has
// selected, inside the clip rectangle and the object's box: text line by line in the VOUT's
// font (each line placed by the alignment grid, lines broken at the box width less 5), a bitmap
// placed by the alignment in the box. Other types draw nothing here. 0, -1 for a VOUT above 1.
int32_t gobj_draw_content(uint32_t vout, const GOBJ& o);
