// The loaders of the GUI resource files and what the drawing code asks of them: a VOUT's font
// chain with its pages read on first use, strings by language with the fallback to language 0
// and their repair with the substitute character, text widths, and bitmaps counted in use.
// Every field of a file is read little-endian one by one and checked against the file's size
// before it is used: a pack on the card may be damaged or made to mislead.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "appfw/gres.h"
#include "arch/le.h"
#include "ff.h"
#include "ffuc.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"

namespace {

// The chain link is held twice: next as an index for walking the chain here, osd.next as a pointer
// for the drawing. Change them through set_next so that the two agree.
struct page {
  GRES_PAGE_REC rec;  // as stored; `loaded` holds the height once the data is in memory
  int32_t next;       // the chain link, -1 none
  // The page's own pool block: the offset table with the glyph strip right behind it. Null until
  // load_page has accepted the data.
  void* block;
  osd_font_page_t osd;  // what the OSD text drawing reads
};

// pages and recs both lie in block, so one release drops them together; the glyph data of each
// page has a block of its own.
struct fonts_t {
  uint32_t source, count, page_count;
  GRES_FONT_REC* recs;
  page* pages;
  void* block;
};

// first and last are page indices, not font indices. The head of font is rebuilt by
// vout_font_refresh whenever the chain changes.
struct vout_t {
  int32_t first, last;  // the font chain, -1 none
  uint32_t height;
  char16_t substitute;
  uint32_t table;
  osd_font_t font;
};

// Pointers, characters and room share one block. room stays null for tables copied from memory,
// which gobj_str_text_set has to allow for.
struct language {
  char16_t** strings;  // by id; null while the language is not read
  uint16_t* room;      // by id: the stored text's length, what a run-time text may fill
  void* block;
  uint32_t reads;
};

// text_size and offset come from the file's header and let load_language read a further language
// later without parsing the header again.
struct strings_t {
  uint32_t source, count, ids, current;
  uint32_t text_size[GRES_LANGUAGES_MAX], offset[GRES_LANGUAGES_MAX];
  language lang[GRES_LANGUAGES_MAX];
};

// offset and size come from the file, and a size of 0 marks an id without a bitmap. reads survives
// a release, so it counts how often the record was fetched from the file.
struct entry {
  uint32_t offset, size;
  uint16_t loaded, uses;
  uint32_t reads;
  void* block;
  osd_bitmap_t bmp;
};

struct bitmaps_t {
  uint32_t source, tables, per_table;
  entry* entries;  // tables x per_table
  void* block;
};

struct state_t {
  const GRES_IO* io;
  const osd_bitmap_t* const* const* mem_bmp;  // the caller's tables by layout
  uint32_t mem_bmp_count;
  char16_t pack_dir[64];
  fonts_t fonts;
  vout_t vout[2];
  // The character that last chose a font in gobj_get_str_width; an empty string is measured with
  // it.
  char16_t width_substitute;
  strings_t str;
  bitmaps_t bmp;
};
// The chains start at -1 because page 0 is a valid page. VOUT 0 starts on bitmap table 0 and VOUT
// 1 on table 1.
constexpr state_t POWER_ON = {nullptr, nullptr,
                              0,       u"d:\\resource\\",
                              {},      {{-1, -1, 0, u'?', 0, {}}, {-1, -1, 0, u'?', 1, {}}},
                              0,       {},
                              {}};
state_t st = POWER_ON;

// ---- files ----

// Calls `fn` with the path in the calling task's width of names: UTF-16, or 8-bit characters
// (`fail` when the path does not fit them).
template <class F, class R>
R with_path(const char16_t* path, R fail, F fn) {
  if (ffuc_wide()) return fn(reinterpret_cast<const char*>(path));
  char narrow[96];
  size_t n = 0;
  for (; path[n] && n + 1 < sizeof narrow; ++n) {
    if (path[n] > 0x7F) return fail;
    narrow[n] = static_cast<char>(path[n]);
  }
  narrow[n] = 0;
  return fn(narrow);
}

void* ff_open(const char16_t* path) {
  return with_path(path, static_cast<void*>(nullptr),
                   [](const char* p) -> void* { return ff_fopen(p, "r"); });
}
// Returns the number of bytes read. A failed seek gives 0, which file::read sees as a short read
// and turns into false.
uint32_t ff_read_at(void* f, uint32_t offset, void* buf, uint32_t n) {
  auto* file = static_cast<FF_FILE*>(f);
  if (ff_fseek(file, offset, FF_SEEK_SET) != 0) return 0;
  return ff_fread(buf, 1, n, file);
}
// A size that cannot be told, or one above 0x7FFFFFFF, becomes 0. The range check in file::read
// then refuses every non-empty read.
uint32_t ff_size(void* f) {
  auto* file = static_cast<FF_FILE*>(f);
  if (ff_fseek(file, 0, FF_SEEK_END) != 0) return 0;
  const int64_t n = ff_ftell(file);
  return n < 0 || n > 0x7FFFFFFF ? 0 : static_cast<uint32_t>(n);
}
void ff_close_file(void* f) { ff_fclose(static_cast<FF_FILE*>(f)); }
constexpr GRES_IO FF_IO{ff_open, ff_read_at, ff_size, ff_close_file};

const GRES_IO& io() { return st.io ? *st.io : FF_IO; }

// An open resource file, closed on scope exit.
class file {
 public:
  // Nothing puts a separator between folder and name, so pack_dir has to end with a backslash:
  // "d:\resource\" and "fonts.bin" give "d:\resource\fonts.bin". A ROM name goes behind the three
  // characters of "Z:\", which a pack folder overwrites from index 0.
  file(uint32_t source, const char* name) : source_(source), name_(name) {
    char16_t path[96] = u"Z:\\";
    size_t n = 3;
    if (source == GOBJ_SRC_PACK) {
      for (n = 0; st.pack_dir[n] && n < 63; ++n) path[n] = st.pack_dir[n];
    }
    for (size_t i = 0; name[i] && n < 95; ++i) path[n++] = static_cast<char16_t>(name[i]);
    path[n] = 0;
    f_ = io().open(path);
    size_ = f_ ? io().size(f_) : 0;
  }
  ~file() {
    if (f_) io().close(f_);
  }
  // The destructor closes the handle, so a copy would close it a second time.
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  bool ok() const { return f_ != nullptr; }
  // Reads a table file's header: false, with a line saying why, when the file is missing or
  // shorter than its header.
  bool header(const char* who, uint8_t* h, uint32_t n) const {
    if (!f_) {
      printk("%s: no %s in the %s resources", who, name_,
             source_ == GOBJ_SRC_PACK ? "pack" : "ROM");
      return false;
    }
    if (!read(0, h, n)) {
      printk("%s: %s refused: truncated header", who, name_);
      return false;
    }
    return true;
  }
  uint32_t size() const { return size_; }
  // The whole range or nothing: false when it lies (partly) past the end of the file.
  bool read(uint64_t offset, void* buf, uint64_t n) const {
    // The sum is formed in 64 bits, so a large offset from a damaged file cannot wrap round to a
    // small one. With no open file this is false too, which lets load_page and load_language read
    // without testing the handle first.
    if (!f_ || offset + n > size_) return false;
    return io().read(f_, static_cast<uint32_t>(offset), buf, static_cast<uint32_t>(n)) == n;
  }

 private:
  uint32_t source_;
  const char* name_;
  void* f_ = nullptr;
  uint32_t size_ = 0;
};

// Prints its own line on failure, so callers just return. The 16 MiB limit also keeps the cast to
// UINT from losing bits, and a request for 0 bytes becomes one for 4.
void* alloc(uint64_t n, const char* who) {
  void* b = nullptr;
  if (n > 0x1000000 || pget_mpl(HEAP_MPLID, static_cast<UINT>(n ? n : 4), &b) != E_OK) {
    printk("%s: allocate fail", who);
    return nullptr;
  }
  return b;
}
// Records holding host pointers start at the first suitably aligned address of their block (pool
// blocks are aligned for 32-bit words only); such blocks are asked with ALIGN_SLACK more bytes.
constexpr uintptr_t ALIGN_SLACK = alignof(std::max_align_t);
template <class T>
T* aligned_start(void* b) {
  // Rounds up. With an alignment of 16, a block at 0x1004 gives 0x1010, 12 bytes in; at most 15
  // bytes are skipped, which the slack covers. Keep the original pointer as well, since that is
  // the one the pool takes back.
  const auto a = (reinterpret_cast<uintptr_t>(b) + ALIGN_SLACK - 1) & ~(ALIGN_SLACK - 1);
  return reinterpret_cast<T*>(a);
}

// Clears the caller's pointer, so a second release of the same variable does nothing.
void release(void*& b) {
  if (b) rel_mpl(HEAP_MPLID, b);
  b = nullptr;
}

// ---- fonts ----

void set_next(page* pages, int32_t i, int32_t j) {
  pages[i].next = j;
  pages[i].osd.next = j >= 0 ? &pages[j].osd : nullptr;
}

// Kind and height come from the first page of the chain and stand for the whole chain. With no
// chain, font.pages stays null and gobj_get_font answers null.
void vout_font_refresh(vout_t& v) {
  const fonts_t& f = st.fonts;
  v.font = {};
  if (v.first < 0 || !f.pages) return;
  const GRES_PAGE_REC& r = f.pages[v.first].rec;
  v.font.head[0] = r.kind;
  v.font.head[3] = r.height;
  v.font.pages = &f.pages[v.first].osd;
}

void fonts_free(fonts_t& f) {
  // The page blocks go first, because the page records that point to them lie in f.block. Both
  // VOUTs then lose their chains, whose indices and pointers led into that block; their height,
  // substitute and bitmap table stay.
  for (uint32_t i = 0; f.pages && i < f.page_count; ++i) release(f.pages[i].block);
  release(f.block);
  f = {};
  for (vout_t& v : st.vout) {
    v.first = v.last = -1;
    v.font = {};
  }
}

// Builds the new set in nf and swaps it in only after every check, so a refused file leaves the
// fonts in use as they were. Only the records are read here; the glyph data waits for load_page.
int32_t load_fonts(uint32_t source, const char* who) {
  file in(source, "fonts.bin");
  uint8_t h[GRES_FONTS_HEADER];
  if (!in.header(who, h, sizeof h)) return -1;
  const uint32_t pages = get_le16(h + 128), fonts = get_le16(h + 132);
  if (get_le16(h) != GRES_FONTS_MAGIC || get_le16(h + 2) != GRES_VERSION ||
      get_le16(h + 4) != GRES_FONTS_HEADER || get_le16(h + 6) != GRES_PAGE_RECORD ||
      get_le16(h + 130) != GRES_FONT_RECORD || !fonts || fonts > GRES_FONTS_MAX || !pages ||
      pages > GRES_PAGES_MAX ||
      GRES_FONTS_HEADER + uint64_t{fonts} * GRES_FONT_RECORD + uint64_t{pages} * GRES_PAGE_RECORD >
          in.size()) {
    printk("%s: fonts.bin refused: damaged header", who);
    return -1;
  }
  fonts_t nf{source, fonts, pages, nullptr, nullptr, nullptr};
  nf.block = alloc(
      uint64_t{fonts} * sizeof(GRES_FONT_REC) + uint64_t{pages} * sizeof(page) + ALIGN_SLACK, who);
  if (!nf.block) return -1;
  // The pages come first because they hold pointers and need the stricter alignment; the font
  // records follow directly behind them.
  nf.pages = aligned_start<page>(nf.block);
  nf.recs = reinterpret_cast<GRES_FONT_REC*>(nf.pages + pages);
  bool ok = true;
  for (uint32_t i = 0; ok && i < pages; ++i) {
    uint8_t r[GRES_PAGE_RECORD];
    ok = in.read(GRES_FONTS_HEADER + uint64_t{fonts} * GRES_FONT_RECORD + i * GRES_PAGE_RECORD, r,
                 sizeof r);
    page& p = nf.pages[i];
    p = {};
    // 0 would be a link to page 0, so the end of a chain needs -1.
    p.next = -1;
    p.rec = {r[0],
             0,
             r[2],
             r[3],
             get_le16(r + 4),
             get_le16(r + 6),
             get_le16(r + 8),
             get_le16(r + 10),
             get_le32(r + 12),
             0,
             get_le32(r + 20)};
    // One 16-bit offset for each character and one more for the end of the last glyph. A page from
    // 0x20 to 0x7F has 97 offsets, 194 bytes; with height 24 and pitch 100 its strip adds 2400, so
    // its size must be at least 2594.
    const uint64_t offsets = (uint64_t{p.rec.last} - p.rec.first + 2) * 2;
    ok = ok && p.rec.first <= p.rec.last && p.rec.offset >= GRES_FONTS_HEADER &&
         uint64_t{p.rec.offset} + p.rec.size <= in.size() &&
         offsets + uint64_t{p.rec.height} * p.rec.pitch <= p.rec.size;
  }
  for (uint32_t i = 0; ok && i < fonts; ++i) {
    uint8_t r[GRES_FONT_RECORD];
    ok = in.read(GRES_FONTS_HEADER + uint64_t{i} * GRES_FONT_RECORD, r, sizeof r);
    GRES_FONT_REC& f = nf.recs[i];
    // Bit 0 of the flags is cleared whatever the file says: at run time it marks a font that is
    // already linked into a chain.
    f = {get_le16(r),
         get_le16(r + 2),
         get_le16(r + 4),
         get_le16(r + 6),
         get_le16(r + 8),
         {},
         static_cast<uint16_t>(get_le16(r + 34) & ~1u),
         {}};
    std::memcpy(f.name, r + 10, sizeof f.name);
    // The stored name may fill its field without a closing 0.
    f.name[sizeof f.name - 1] = 0;
    // select_font and the chain code index pages by first_page and last_page without a further
    // test, so both must lie within the table here.
    ok = ok && f.first_page <= f.last_page && f.last_page < pages && f.first_char <= f.last_char;
  }
  if (!ok) {
    printk("%s: fonts.bin refused: a font or page lies outside the file", who);
    release(nf.block);
    return -1;
  }
  // The old set goes before the new one is stored, because fonts_free also resets the VOUT chains,
  // which count in the old set's pages.
  fonts_free(st.fonts);
  st.fonts = nf;
  // Each font's pages in order; the last page ends the font.
  for (uint32_t i = 0; i < fonts; ++i) {
    const GRES_FONT_REC& f = nf.recs[i];
    // A font with pages 3 to 5 gets the links 3 to 4 and 4 to 5, while page 5 keeps its -1. Fonts
    // are joined to one another later, by gobj_load_str_pages.
    for (uint32_t p = f.first_page; p < f.last_page; ++p)
      set_next(nf.pages, static_cast<int32_t>(p), static_cast<int32_t>(p + 1));
  }
  return 0;
}

// Reads a page's data on first use; false when it cannot be drawn.
bool load_page(uint32_t i) {
  // The fields of the page are filled only after the data has passed its checks. A failure
  // therefore leaves loaded at 0, and the next call tries again.
  fonts_t& f = st.fonts;
  page& p = f.pages[i];
  if (p.rec.loaded) return true;
  file in(f.source, "fonts.bin");
  void* b = alloc(p.rec.size, "load_one_page");
  if (!b) return false;
  const uint32_t entries = p.rec.last - p.rec.first + 2;
  auto* offsets = static_cast<uint16_t*>(b);
  bool ok = in.read(p.rec.offset, b, p.rec.size);
  // The offsets as this host holds them; each glyph lies within the strip's columns.
  const auto* raw = static_cast<const uint8_t*>(b);
  // The conversion works in place, since each step reads and writes the same two bytes. A strip
  // byte covers four columns, so with a pitch of 100 an offset may reach 400. Offsets must not
  // fall, because a glyph's width is the difference between two neighbours.
  for (uint32_t k = 0; ok && k < entries; ++k) {
    offsets[k] = get_le16(raw + 2 * k);
    ok = offsets[k] <= uint32_t{p.rec.pitch} * 4 && (k == 0 || offsets[k] >= offsets[k - 1]);
  }
  if (!ok) {
    printk("load_one_page: page %u of fonts.bin refused", static_cast<unsigned>(i));
    release(b);
    return false;
  }
  p.block = b;
  p.rec.loaded = p.rec.height;
  p.osd.first = p.rec.first;
  p.osd.last = p.rec.last;
  p.osd.offsets = offsets;
  p.osd.pitch = p.rec.pitch;
  // The strip starts right behind the offsets, at byte 194 for 97 entries.
  p.osd.strip = static_cast<const uint8_t*>(b) + entries * 2;
  p.osd.size = uint32_t{p.rec.height} * p.rec.pitch;
  return true;
}

// The first font of the height holding the character, and in it the first page whose last
// character is not below it; font 0 and page 0 when none.
void select_font(uint32_t height, char16_t c, uint32_t* font, uint32_t* pg) {
  const fonts_t& f = st.fonts;
  for (uint32_t i = 0; i < f.count; ++i) {
    const GRES_FONT_REC& r = f.recs[i];
    if (r.height != height || c < r.first_char || c > r.last_char) continue;
    *font = i;
    *pg = r.last_page;
    // The page found may still not hold the character. With pages 0x20 to 0x7F and 0xA0 to 0xFF,
    // character 0x90 yields the second page, so gobj_load_str_pages compares with the page's first
    // character again.
    for (uint32_t p = r.first_page; p <= r.last_page; ++p)
      if (f.pages[p].rec.last >= c) {
        *pg = p;
        break;
      }
    return;
  }
  *font = 0;
  *pg = 0;
}

int32_t chain_tail(int32_t first) {
  // An empty chain gives -1 back. The guard ends the walk after GRES_PAGES_MAX steps even if the
  // links form a ring.
  int32_t t = first;
  for (uint32_t guard = 0; t >= 0 && st.fonts.pages[t].next >= 0 && guard < GRES_PAGES_MAX; ++guard)
    t = st.fonts.pages[t].next;
  return t;
}

// ---- strings ----

void strings_free(strings_t& s) {
  // Other languages may point into language 0's block for their untranslated strings, so all
  // blocks are released together. Languages that were not read have a null block and are passed
  // over, which makes this fit for a half-built set too.
  for (language& l : s.lang) release(l.block);
  s = {};
}

// Reads a language once; later calls return at once. Tables copied from memory have every language
// filled in and so never get as far as the file.
int32_t load_language(strings_t& s, uint32_t l) {
  if (l >= s.count) return -1;
  language& lang = s.lang[l];
  if (lang.strings) return 0;
  const char* who = "gobj_load_one_strtable";
  file in(s.source, "strings.bin");
  const uint32_t n = s.ids, text = s.text_size[l];
  // The block holds the pointers, the text, one spare character and the room array. With 100 ids,
  // 8-byte pointers and 1000 bytes of text, the text starts at byte 800 and room at 1802. An odd
  // text size would misalign room, but it is refused before room is written.
  void* blk = alloc(uint64_t{n} * sizeof(char16_t*) + text + 2 + uint64_t{n} * 2 + ALIGN_SLACK,
                    who);
  if (!blk) return -1;
  auto* b = aligned_start<uint8_t>(blk);
  auto** addr = reinterpret_cast<char16_t**>(b);
  auto* chars = reinterpret_cast<char16_t*>(b + n * sizeof(char16_t*));
  auto* raw = reinterpret_cast<uint8_t*>(chars);
  auto* room = reinterpret_cast<uint16_t*>(raw + text + 2);
  // Every string ends inside the language's text: the text is whole UTF-16 characters ending
  // with a 0.
  bool ok = in.read(s.offset[l] + uint64_t{n} * 4, raw, text) && text % 2 == 0 &&
            (text == 0 ? l != 0 : get_le16(raw + text - 2) == 0);
  // In place again: each character is read from the same two bytes it is stored to.
  for (uint32_t k = 0; ok && k < text / 2; ++k) chars[k] = get_le16(raw + 2 * k);
  for (uint32_t i = 0; ok && i < n; ++i) {
    uint8_t o[4];
    ok = in.read(s.offset[l] + uint64_t{i} * 4, o, 4);
    const uint32_t off = get_le32(o);
    // Offset 0 marks an untranslated string in every language but 0, where it is simply the start
    // of the text. The pointer is shared with language 0, not copied, so a change made in place
    // shows in both.
    if (ok && off == 0 && l != 0) {
      addr[i] = s.lang[0].strings ? s.lang[0].strings[i] : nullptr;
      continue;
    }
    // An even offset below text is enough to end every string inside the block, because the text
    // was found to close with a 0.
    ok = ok && off % 2 == 0 && off < text;
    addr[i] = chars + off / 2;
  }
  // Measured now, before a run-time text can shorten a string.
  for (uint32_t i = 0; ok && i < n; ++i)
    room[i] = static_cast<uint16_t>(std::min<int32_t>(gobj_ustr_len(addr[i]), 0xFFFF));
  if (!ok) {
    printk("%s: language %u of strings.bin refused", who, static_cast<unsigned>(l));
    release(blk);
    return -1;
  }
  // Set last, as a non-null strings is what marks the language as read.
  lang.strings = addr;
  lang.room = room;
  lang.block = blk;
  ++lang.reads;
  return 0;
}

int32_t load_strings(uint32_t source, const char* who) {
  file in(source, "strings.bin");
  uint8_t h[GRES_STRINGS_HEADER];
  if (!in.header(who, h, sizeof h)) return -1;
  strings_t ns{};
  ns.source = source;
  ns.count = get_le16(h + 6);
  ns.ids = get_le16(h + 8);
  bool ok = get_le16(h) == GRES_STRINGS_MAGIC && get_le16(h + 2) == GRES_VERSION &&
            get_le16(h + 4) == GRES_STRINGS_HEADER && ns.count && ns.count <= GRES_LANGUAGES_MAX &&
            ns.ids && ns.ids <= GRES_STRINGS_MAX;
  // The header is followed by all the sizes and then all the offsets. With three languages,
  // language 1 has its size 4 bytes behind the header and its offset 16 bytes behind it.
  for (uint32_t l = 0; ok && l < ns.count; ++l) {
    uint8_t v[4], o[4];
    ok = in.read(GRES_STRINGS_HEADER + 4 * l, v, 4) &&
         in.read(GRES_STRINGS_HEADER + 4 * (ns.count + l), o, 4);
    ns.text_size[l] = get_le32(v);
    ns.offset[l] = get_le32(o);
    ok = ok && ns.offset[l] >= GRES_STRINGS_HEADER &&
         uint64_t{ns.offset[l]} + uint64_t{ns.ids} * 4 + ns.text_size[l] <= in.size();
  }
  if (!ok) {
    printk("%s: strings.bin refused: damaged header", who);
    return -1;
  }
  // Language 0 is read into the new set before the swap, since the others fall back on it. If it
  // is refused, the strings in use stay.
  if (load_language(ns, 0) != 0) {
    printk("%s: strings.bin refused", who);
    return -1;
  }
  strings_free(st.str);
  // current is 0 in the new set, so a freshly loaded file starts in language 0 whatever was chosen
  // before.
  st.str = ns;
  return 0;
}

// ---- bitmaps ----

void bitmaps_free(bitmaps_t& b) {
  for (uint32_t i = 0; b.entries && i < b.tables * b.per_table; ++i) release(b.entries[i].block);
  release(b.block);
  b = {};
}

// Reads only the directory of offsets and sizes; the records follow one at a time in
// gobj_load_one_bmp. The old bitmaps are released only once the whole directory has passed.
int32_t load_bitmaps(uint32_t source, const char* who) {
  file in(source, "bitmaps.bin");
  uint8_t h[GRES_BITMAPS_HEADER];
  if (!in.header(who, h, sizeof h)) return -1;
  const uint32_t tables = get_le16(h + 8), per = get_le16(h + 10);
  if (get_le16(h) != GRES_BITMAPS_MAGIC || get_le16(h + 2) != GRES_VERSION ||
      get_le16(h + 4) != GRES_BITMAPS_HEADER || get_le16(h + 6) != GRES_BITMAP_ENTRY || !tables ||
      tables > GRES_TABLES_MAX || !per || per > GRES_BITMAPS_MAX ||
      GRES_BITMAPS_HEADER + uint64_t{tables} * per * GRES_BITMAP_ENTRY > in.size()) {
    printk("%s: bitmaps.bin refused: damaged header", who);
    return -1;
  }
  bitmaps_t nb{source, tables, per, nullptr, nullptr};
  nb.block = alloc(uint64_t{tables} * per * sizeof(entry) + ALIGN_SLACK, who);
  if (!nb.block) return -1;
  nb.entries = aligned_start<entry>(nb.block);
  bool ok = true;
  for (uint32_t i = 0; ok && i < tables * per; ++i) {
    uint8_t e[GRES_BITMAP_ENTRY];
    ok = in.read(GRES_BITMAPS_HEADER + uint64_t{i} * GRES_BITMAP_ENTRY, e, sizeof e);
    nb.entries[i] = {get_le32(e), get_le32(e + 4), 0, 0, 0, nullptr, {}};
    const entry& x = nb.entries[i];
    // A size of 0 passes, as an id without a bitmap. Any other entry must have room for a record
    // head and lie wholly within the file.
    ok = ok && (x.size == 0 || (x.size >= GRES_BITMAP_HEAD && x.offset >= GRES_BITMAPS_HEADER &&
                                uint64_t{x.offset} + x.size <= in.size()));
  }
  if (!ok) {
    printk("%s: bitmaps.bin refused: a bitmap lies outside the file", who);
    release(nb.block);
    return -1;
  }
  bitmaps_free(st.bmp);
  st.bmp = nb;
  return 0;
}

entry* entry_of(uint32_t table, uint32_t id) {
  const bitmaps_t& b = st.bmp;
  if (!b.entries || table >= b.tables || id >= b.per_table) return nullptr;
  // The tables lie one after the other: with 338 bitmaps per table, id 5 of table 1 is entry 343.
  return &b.entries[table * b.per_table + id];
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use. Null goes back to the built-in
// file functions.
void gres_set_io(const GRES_IO* io) { st.io = io; }

int32_t gres_set_pack_dir(const char16_t* dir) {
  if (!dir) return -1;
  size_t n = 0;
  for (; dir[n] && n + 1 < std::size(st.pack_dir); ++n) st.pack_dir[n] = dir[n];
  st.pack_dir[n] = 0;
  return 0;
}

// Overwrites the state without giving blocks back to the pool; gres_reset is the call that
// releases them. This one also drops the file functions and the pack folder, which gres_reset
// keeps.
void gres_power_on() { st = POWER_ON; }

void gres_reset() {
  fonts_free(st.fonts);
  strings_free(st.str);
  bitmaps_free(st.bmp);
  st.mem_bmp = nullptr;
  st.mem_bmp_count = 0;
  st.width_substitute = 0;
  for (uint32_t v = 0; v < 2; ++v) st.vout[v] = {-1, -1, 0, u'?', v, {}};
}

int32_t gobj_load_fonts_rom() { return load_fonts(GOBJ_SRC_ROM, "gobj_load_fonts_rom"); }
int32_t gobj_load_fonts_pack() { return load_fonts(GOBJ_SRC_PACK, "gobj_load_fonts_pack"); }
int32_t gobj_load_strings_rom() { return load_strings(GOBJ_SRC_ROM, "gobj_load_strings_rom"); }
int32_t gobj_load_strings_pack() { return load_strings(GOBJ_SRC_PACK, "gobj_load_strings_pack"); }
int32_t gobj_load_bitmaps_rom() { return load_bitmaps(GOBJ_SRC_ROM, "gobj_load_bitmaps_rom"); }
int32_t gobj_load_bitmaps_pack() { return load_bitmaps(GOBJ_SRC_PACK, "gobj_load_bitmaps_pack"); }

int32_t gobj_load_one_strtable(uint32_t language) { return load_language(st.str, language); }

int32_t gobj_set_language(uint32_t language) {
  // If the language cannot be read, the current one stays in force.
  if (load_language(st.str, language) != 0) return -1;
  st.str.current = language;
  return 0;
}

uint32_t gobj_language() { return st.str.current; }

uint32_t gres_strtable_reads(uint32_t language) {
  return language < GRES_LANGUAGES_MAX ? st.str.lang[language].reads : 0;
}

// Returns the stored string itself, not a copy: gobj_load_str_pages repairs it in place through
// this pointer. It becomes invalid when another set of strings is loaded.
char16_t* gobj_get_str(uint32_t id) {
  const strings_t& s = st.str;
  if (id >= s.ids || !s.lang[s.current].strings) return nullptr;
  return s.lang[s.current].strings[id];
}

int32_t gobj_str_text_set(uint32_t language, uint32_t id, const char16_t* text) {
  if (!text || load_language(st.str, language) != 0 || id >= st.str.ids) return -1;
  char16_t* s = st.str.lang[language].strings[id];
  if (!s) return -1;
  // The stored string is the room there is: a longer text is cut to it. The room stays that of
  // the stored text, so that a short text does not shrink it for the next.
  const uint16_t* rooms = st.str.lang[language].room;
  // With "Cancel" stored the room is 6, so "Cancelled" is cut back to "Cancel" and the closing 0
  // lands where the stored one was. Without a room array the limit is the length of the string as
  // it stands now.
  const int32_t room = rooms ? rooms[id] : gobj_ustr_len(s), n = std::min(room, gobj_ustr_len(text));
  std::copy_n(text, n, s);
  s[n] = 0;
  return 0;
}

// Only stores the values: an existing chain is not touched. The height serves gobj_load_str_pages
// when it is called with height 0.
void gres_set_vout_font(uint32_t vout, uint32_t height, char16_t substitute) {
  if (vout > 1) return;
  st.vout[vout].height = height;
  st.vout[vout].substitute = substitute ? substitute : u'?';
}

// Starts the VOUT's chain afresh at the font that select_font picks. The chain is changed even
// when the page cannot be read; the result then is -1.
int32_t gobj_load_one_page(uint32_t vout, uint32_t height, char16_t c) {
  fonts_t& f = st.fonts;
  if (vout > 1 || !f.count) return -1;
  vout_t& v = st.vout[vout];
  uint32_t fi, pg;
  select_font(height, c, &fi, &pg);
  GRES_FONT_REC& r = f.recs[fi];
  v.first = r.first_page;
  if (r.flags & 1) {
    v.last = chain_tail(v.first);
  } else {
    r.flags |= 1;
    set_next(f.pages, r.last_page, -1);
    v.last = r.last_page;
  }
  const bool ok = load_page(pg);
  vout_font_refresh(v);
  return ok ? 0 : -1;
}

// For each character, picks a font, links it into the chain if it is not yet linked, reads the
// page and checks the glyph. A character that cannot be drawn is overwritten in the stored string,
// so the repair lasts until the strings are loaded again.
char16_t* gobj_load_str_pages(uint32_t vout, uint32_t id, uint32_t height) {
  char16_t* s = gobj_get_str(id);
  fonts_t& f = st.fonts;
  if (!s || vout > 1 || !f.count) return s;
  vout_t& v = st.vout[vout];
  if (!height) height = v.height;
  for (char16_t* c = s; *c; ++c) {
    if (*c < 0x20) continue;  // line breaks stay for the line splitter
    uint32_t fi, pg;
    select_font(height, *c, &fi, &pg);
    GRES_FONT_REC& r = f.recs[fi];
    // A font is linked only while its flag is clear; linking it a second time could close the
    // chain into a ring.
    if (!(r.flags & 1)) {
      r.flags |= 1;
      if (v.first < 0) {
        v.first = r.first_page;
      } else {
        set_next(f.pages, chain_tail(v.first), r.first_page);
      }
      // The font becomes the tail, so its last page must end the chain.
      set_next(f.pages, r.last_page, -1);
      v.last = r.last_page;
    }
    const page& p = f.pages[pg];
    // The order matters, as the offsets may be read only after load_page succeeded and the range
    // was checked. For 'A' (0x41) on a page from 0x20, entries 33 and 34 are compared; 120 and 132
    // mean 12 columns, while equal values mean there is no glyph.
    const bool drawable = load_page(pg) && *c >= p.rec.first && *c <= p.rec.last &&
                          p.osd.offsets[*c - p.rec.first + 1] > p.osd.offsets[*c - p.rec.first];
    if (!drawable) *c = v.substitute;
  }
  // Reached when no character linked a font, for example with an empty string. Page 0 exists
  // whenever fonts are loaded.
  if (v.first < 0) v.first = 0;
  vout_font_refresh(v);
  return s;
}

const osd_font_t* gobj_get_font(uint32_t vout) {
  return vout < 2 && st.vout[vout].font.pages ? &st.vout[vout].font : nullptr;
}

int32_t gobj_get_str_width(uint32_t id, uint32_t height_or_vout) {
  const char16_t* s = gobj_get_str(id);
  if (!s) s = u"";
  osd_font_t font{};
  const osd_font_t* use = &font;
  // Values 0 and 1 name a VOUT and use its chain; anything larger is a font height, looked up
  // without touching any chain.
  if (height_or_vout < 2) {
    use = gobj_get_font(height_or_vout);
    if (!use) return 0;
  } else {
    // The string's first character decides which font of that height is used. An empty string
    // takes the last character measured this way, or '?' if there was none.
    const char16_t c = s[0] ? s[0] : st.width_substitute ? st.width_substitute : u'?';
    st.width_substitute = c;
    const fonts_t& f = st.fonts;
    uint32_t i = 0;
    while (i < f.count && (f.recs[i].height != height_or_vout || c < f.recs[i].first_char ||
                           c > f.recs[i].last_char))
      ++i;
    if (i == f.count) {
      printk("WARNING: Cannot get string width by given font height %d",
             static_cast<int>(height_or_vout));
      return -1;
    }
    // The page is read on first use here too: unread, every glyph would measure 0.
    if (!load_page(f.recs[i].first_page)) return -1;
    const page& p = f.pages[f.recs[i].first_page];
    font.head[0] = p.rec.kind;
    font.head[3] = p.rec.height;
    font.pages = &p.osd;
  }
  const char16_t* next = osd_str_next_line(use, s, s, 1920, 1);
  // Only the first line is measured: up to the start of the next line if there is one, otherwise
  // the whole string.
  const int32_t n = next ? static_cast<int32_t>(next - s) : gobj_ustr_len(s);
  return osd_str_width(use, s, n);
}

void gres_set_vout_table(uint32_t vout, uint32_t table) {
  if (vout < 2) st.vout[vout].table = table;
}

// Returns the offset of the pixel data within the record, or -1. Nothing is written, so callers
// can test a record before taking it over.
int32_t gres_check_bitmap(const uint8_t* rec, uint32_t size) {
  if (!rec || size < GRES_BITMAP_HEAD) return -1;
  const uint16_t flags = get_le16(rec);
  const uint32_t w = get_le16(rec + 2), h = get_le16(rec + 4), len = get_le32(rec + 12);
  // The difference cannot wrap, because size is at least GRES_BITMAP_HEAD here.
  if (len > size - GRES_BITMAP_HEAD) return -1;
  // A record without the pixel flag is accepted by its head alone; the lookup functions then
  // answer null for it.
  if (!(flags & GRES_BMP_PIXELS)) return GRES_BITMAP_HEAD;
  if (!w || !h) return -1;
  const uint8_t* d = rec + GRES_BITMAP_HEAD;
  const uint8_t* const end = d + len;
  // Every row decodes to exactly its width, no run crossing into the next row.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w;) {
      if (d >= end) return -1;
      const uint8_t c = *d++;
      // 0x83 stands for 4 pixels with 4 bytes following, 0x03 for 4 pixels sharing one byte. In a
      // row 10 wide, a run of 4 starting at column 8 would end at 12 and is refused.
      const uint32_t n = (c & 0x7F) + 1, bytes = c & 0x80 ? n : 1;
      if (x + n > w || static_cast<uint32_t>(end - d) < bytes) return -1;
      d += bytes;
      x += n;
    }
  }
  return GRES_BITMAP_HEAD;
}

namespace {

// The first null ends the list, so a table cannot have gaps. The limit keeps the count bounded
// when no null comes.
uint32_t count_to_null(const void* const* a, uint32_t max) {
  uint32_t n = 0;
  while (n < max && a[n]) ++n;
  return n;
}

}  // namespace

int32_t gres_strings_memory(uint32_t count, const char16_t* const* const* languages) {
  const char* who = "gobj_load_strings_mem";
  if (!languages || !count || count > GRES_LANGUAGES_MAX || !languages[0]) return -1;
  // Language 0 sets the number of ids. Longer lists in other languages are cut to it, and shorter
  // ones are filled up from language 0.
  const uint32_t ids =
      count_to_null(reinterpret_cast<const void* const*>(languages[0]), GRES_STRINGS_MAX);
  strings_t ns{};
  ns.source = GOBJ_SRC_MEMORY;
  ns.count = count;
  ns.ids = ids;
  // Copied into pool blocks: run-time texts and glyph repairs write the strings in place.
  for (uint32_t l = 0; l < count; ++l) {
    const char16_t* const* in = languages[l];
    const uint32_t n = in ? count_to_null(reinterpret_cast<const void* const*>(in), ids) : 0;
    uint64_t text = 0;
    // Each string counts with its closing 0, two bytes per character.
    for (uint32_t i = 0; i < n; ++i) text += uint64_t(gobj_ustr_len(in[i]) + 1) * 2;
    language& lang = ns.lang[l];
    lang.block = alloc(uint64_t{ids} * sizeof(char16_t*) + text + ALIGN_SLACK, who);
    if (!lang.block) {
      // Releases the languages copied so far; the strings in use have not been touched yet.
      strings_free(ns);
      return -1;
    }
    auto* b = aligned_start<uint8_t>(lang.block);
    lang.strings = reinterpret_cast<char16_t**>(b);
    auto* chars = reinterpret_cast<char16_t*>(b + ids * sizeof(char16_t*));
    for (uint32_t i = 0; i < ids; ++i) {
      if (i >= n) {
        // Untranslated: language 0's string.
        lang.strings[i] = ns.lang[0].strings[i];
        continue;
      }
      const int32_t len = gobj_ustr_len(in[i]);
      // One more than the length, so that the closing 0 is copied too.
      std::copy_n(in[i], len + 1, chars);
      lang.strings[i] = chars;
      chars += len + 1;
    }
    ++lang.reads;
  }
  strings_free(st.str);
  st.str = ns;
  return 0;
}

// The tables are borrowed, not copied, and must stay valid while they are set. A count of 0
// removes them.
int32_t gres_bitmaps_memory(uint32_t count, const osd_bitmap_t* const* const* tables) {
  if (count > GRES_TABLES_MAX || (count && !tables)) return -1;
  st.mem_bmp = tables;
  st.mem_bmp_count = count;
  return 0;
}

const osd_bitmap_t* gres_mem_bmp(uint32_t vout, uint32_t id) {
  if (vout > 1 || st.vout[vout].table >= st.mem_bmp_count) return nullptr;
  const osd_bitmap_t* const* t = st.mem_bmp[st.vout[vout].table];
  // Counting up to the closing null first keeps an id beyond the end from reading past the table.
  if (!t || id >= count_to_null(reinterpret_cast<const void* const*>(t), GRES_BITMAPS_MAX))
    return nullptr;
  return t[id]->flags & GRES_BMP_PIXELS ? t[id] : nullptr;
}

namespace {

// What the OSD drawing takes of a checked bitmap record.
osd_bitmap_t bitmap_of(const uint8_t* rec) {
  // The result points into rec for its pixels, so the record must stay in memory as long as the
  // bitmap is used.
  return {static_cast<uint8_t>(get_le16(rec)),
          0,
          get_le16(rec + 2),
          get_le16(rec + 4),
          0,
          get_le32(rec + 8),
          rec + GRES_BITMAP_HEAD,
          get_le32(rec + 12)};
}

// A bitmap read from a file of its own: the block it lies in, its record after this.
struct file_bmp {
  // Found again from the bitmap's address by gobj_bmp_file_release, so a caller needs to keep only
  // the bitmap pointer.
  void* block;
  osd_bitmap_t bmp;
};

}  // namespace

int32_t gobj_path_kind(const char16_t* path) {
  if (!path) return 0;
  // The answer is 1 for a directory, -1 for a file and 0 for neither. Attribute bit 0x10 is the
  // FAT directory flag.
  FF_STAT info{};
  if (with_path(path, -1, [&](const char* p) { return ff_fstat(p, &info); }) == 0)
    return info.attr & 0x10 ? 1 : -1;
  // A drive's root has no status of its own: a directory when it can be made the current one
  // (which it then is).
  return with_path(path, -1, [](const char* p) { return ff_chdir(p); }) == 0 ? 1 : 0;
}

const osd_bitmap_t* gobj_load_one_bmp_file(const char16_t* name) {
  const char* who = "gobj_load_one_bmp_file";
  char16_t path[128];
  size_t n = 0;
  for (const char16_t* p = st.pack_dir; *p && n + 1 < std::size(path); ++p) path[n++] = *p;
  for (const char16_t* p = name; p && *p && n + 1 < std::size(path); ++p) path[n++] = *p;
  for (const char16_t* p = u".bin"; *p && n + 1 < std::size(path); ++p) path[n++] = *p;
  path[n] = 0;
  void* f = io().open(path);
  if (!f) return nullptr;
  const uint32_t size = io().size(f);
  const bool sized = size >= GRES_BITMAP_HEAD && size <= 0x1000000;
  // One block holds the alignment slack, the file_bmp and the whole file behind it.
  void* blk = sized ? alloc(uint64_t{size} + sizeof(file_bmp) + ALIGN_SLACK, who) : nullptr;
  auto* fb = blk ? aligned_start<file_bmp>(blk) : nullptr;
  auto* rec = fb ? reinterpret_cast<uint8_t*>(fb + 1) : nullptr;
  const bool ok = rec && io().read(f, 0, rec, size) == size && gres_check_bitmap(rec, size) >= 0;
  io().close(f);
  if (!ok) {
    if (blk || !sized) printk("%s: bitmap refused", who);  // else the pool said so
    release(blk);
    return nullptr;
  }
  fb->block = blk;
  fb->bmp = bitmap_of(rec);
  return &fb->bmp;
}

void gobj_bmp_file_release(const osd_bitmap_t* bmp) {
  if (!bmp) return;
  const auto* fb = reinterpret_cast<const file_bmp*>(reinterpret_cast<const uint8_t*>(bmp) -
                                                     offsetof(file_bmp, bmp));
  // Copied out first: fb lies inside the block being released, and release needs a pointer it can
  // clear.
  void* blk = fb->block;
  release(blk);
}

const osd_bitmap_t* gobj_load_one_bmp(uint32_t vout, uint32_t id) {
  if (vout > 1) return nullptr;
  entry* e = entry_of(st.vout[vout].table, id);
  if (!e || !e->size) return nullptr;
  // Only the first call reads the file. Later calls return the same bitmap and leave uses alone,
  // so two loads are still ended by one release.
  if (!e->loaded) {
    const char* who =
        st.bmp.source == GOBJ_SRC_PACK ? "gobj_load_one_bmp_pack" : "gobj_load_one_bmp_rom";
    file in(st.bmp.source, "bitmaps.bin");
    void* b = alloc(e->size, who);
    if (!b) return nullptr;
    const auto* rec = static_cast<const uint8_t*>(b);
    if (!in.read(e->offset, b, e->size) || gres_check_bitmap(rec, e->size) < 0) {
      printk("%s: bitmap %u refused", who, static_cast<unsigned>(id));
      release(b);
      return nullptr;
    }
    e->block = b;
    e->loaded = 1;
    ++e->reads;
    e->bmp = bitmap_of(rec);
    // One use while it stays in memory; the hide of an object that gives its bitmap back ends it.
    e->uses = 1;
  }
  return e->bmp.flags & GRES_BMP_PIXELS ? &e->bmp : nullptr;
}

int32_t gobj_bmp_release(uint32_t vout, uint32_t id) {
  entry* e = vout < 2 ? entry_of(st.vout[vout].table, id) : nullptr;
  if (!e || !e->loaded || !e->uses) return -1;
  // At 0 the pixels are gone and pointers handed out earlier are invalid; the next load reads the
  // record from the file again.
  if (--e->uses == 0) {
    release(e->block);
    e->loaded = 0;
  }
  return 0;
}

uint32_t gres_bmp_uses(uint32_t table, uint32_t id) {
  const entry* e = entry_of(table, id);
  return e ? e->uses : 0;
}

uint32_t gres_bmp_reads(uint32_t table, uint32_t id) {
  const entry* e = entry_of(table, id);
  return e ? e->reads : 0;
}
