// A tuning file is text split at " ,{}\t\n\r"; every token, numeric or not, counts, so the
// declarations and comments a tuning tool writes before its numbers take positions too.
#include "image/img_adj_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "ff.h"
#include "ffuc.h"
#include "image/img_mgr.h"
#include "image/img_tables.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t AGC_ROWS = 10, AGC_ROW_TOKENS = 21, AGC_ROW_AT = 1, AGC_ROW_SIZE = 16;
constexpr uint32_t COLOR_FLAGS_AT = 0x252, COLOR_AT = 0x253, COLOR_POINTS = 5,
                   COLOR_POINT_TOKENS = 15, COLOR_POINT_SIZE = 22, COLOR_USED = 11;
constexpr int TOKEN_ROWS = 3, TOKEN_AGC = 4, TOKEN_FLAGS = 214, TOKEN_COLOR = 216;
static_assert(TOKEN_AGC + AGC_ROWS * AGC_ROW_TOKENS == TOKEN_FLAGS);
static_assert(TOKEN_COLOR + COLOR_POINTS * COLOR_POINT_TOKENS - 1 == IMG_ADJ_LAST_TOKEN);
static_assert(COLOR_AT + COLOR_POINTS * COLOR_POINT_SIZE <= IMG_ADJ_TABLE_SIZE);

// The AGC row's fields as the row's numbers 0..11 and 20 fill them: offset in the row, width.
struct agc_field {
  uint8_t number, at, width;
};
constexpr agc_field AGC_FIELDS[] = {
    {0, 0, 1},  {1, 1, 1},  {2, 2, 1},  {3, 3, 2},   {4, 5, 1},  {5, 6, 1},   {6, 7, 2},
    {7, 9, 1},  {8, 10, 1}, {9, 11, 1}, {10, 12, 2}, {11, 14, 1}, {20, 15, 1}};
static_assert(AGC_FIELDS[12].at + AGC_FIELDS[12].width == AGC_ROW_SIZE);

constexpr std::string_view DELIMITERS = " ,{}\t\n\r";
// Read in one block: 4000 items of two bytes, and a terminator.
constexpr uint32_t READ_ITEMS = 4000, READ_ITEM = 2;

void put_field(uint8_t* p, uint32_t width, long v) {
  if (width == 1) *p = static_cast<uint8_t>(v);
  else put_le16(p, static_cast<uint16_t>(v));
}

struct loader_state {
  uint8_t* staged;  // in DRAM: the image manager's message carries its address
  char text[READ_ITEMS * READ_ITEM + 1];
  uint32_t installs;  // tables the image manager installed
};
loader_state ld;
FW_BSS(ld);

// The image manager installs within a few frames; a manager that is not running is not waited
// for without end.
constexpr int INSTALL_POLL_MS = 10, INSTALL_POLLS = 200;
constexpr uint32_t MSG_ADJ_INSTALL = 91;

}  // namespace

int img_adj_parse(std::string_view text, std::span<const uint8_t> base, std::span<uint8_t> out) {
  if (base.size() < IMG_ADJ_TABLE_SIZE || out.size() < IMG_ADJ_TABLE_SIZE) return -1;
  long tok[IMG_ADJ_LAST_TOKEN + 1] = {};
  int n = 0;
  size_t at = 0;
  while (n <= IMG_ADJ_LAST_TOKEN) {
    at = text.find_first_not_of(DELIMITERS, at);
    if (at == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(DELIMITERS, at), text.size());
    // The usual decimal conversion of the token alone: anything not a number counts as 0.
    char buf[24] = {};
    std::memcpy(buf, text.data() + at, std::min<size_t>(end - at, sizeof buf - 1));
    tok[n++] = std::strtol(buf, nullptr, 10);
    at = end;
  }
  if (n <= IMG_ADJ_LAST_TOKEN) return -1;
  uint8_t* t = out.data();
  if (out.data() != base.data()) std::memcpy(t, base.data(), IMG_ADJ_TABLE_SIZE);
  t[0] = static_cast<uint8_t>(tok[TOKEN_ROWS]);
  for (uint32_t r = 0; r < AGC_ROWS; ++r) {
    const long* row = tok + TOKEN_AGC + r * AGC_ROW_TOKENS;
    uint8_t* dst = t + AGC_ROW_AT + r * AGC_ROW_SIZE;
    for (const agc_field& f : AGC_FIELDS) put_field(dst + f.at, f.width, row[f.number]);
  }
  t[COLOR_FLAGS_AT] = static_cast<uint8_t>(tok[TOKEN_FLAGS]);
  for (uint32_t p = 0; p < COLOR_POINTS; ++p) {
    const long* pt = tok + TOKEN_COLOR + p * COLOR_POINT_TOKENS;
    for (uint32_t i = 0; i < COLOR_USED; ++i)
      put_le16(t + COLOR_AT + p * COLOR_POINT_SIZE + 2 * i, static_cast<uint16_t>(pt[i]));
  }
  return 0;
}

void img_adj_install(const uint8_t* table, uint32_t which) {
  std::memcpy(img_adj_rw(which ? 1 : 0), table, IMG_ADJ_TABLE_SIZE);
  ++ld.installs;
}

int img_adj_load_file(const char* path, uint32_t mode) {
  char16_t name[64] = {};
  for (size_t i = 0; i + 1 < std::size(name) && path[i]; ++i)
    name[i] = static_cast<char16_t>(static_cast<uint8_t>(path[i]));
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_FILE* f = ff_fopen(reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(u"r"));
  if (!f) {
    printk("Can't open file %s\n", path);
    return -1;
  }
  // Read byte by byte: a last odd byte is text too.
  ff_fread(ld.text, 1, READ_ITEMS * READ_ITEM, f);
  const int64_t pos = ff_ftell(f);
  // Anything past the buffer would be cut off unseen.
  char more = 0;
  const bool larger = ff_fread(&more, 1, 1, f) != 0;
  ff_fclose(f);
  if (pos < 0 || pos >= IMG_ADJ_FILE_LIMIT || larger) {
    printk("img_adj_load_file: %s is too large", path);
    return -1;
  }
  const size_t size = static_cast<size_t>(pos);
  ld.text[size] = 0;
  const uint32_t which = mode == 4 ? 1 : 0;
  if (!ld.staged) {
    void* raw = nullptr;
    void* buf = nullptr;
    if (get_align_buf(&buf, &raw, IMG_ADJ_TABLE_SIZE, 32, 1) != 0) return -1;
    ld.staged = static_cast<uint8_t*>(buf);
  }
  if (img_adj_parse({ld.text, size}, {img_adj_rw(which), IMG_ADJ_TABLE_SIZE},
                    {ld.staged, IMG_ADJ_TABLE_SIZE}) != 0) {
    printk("img_adj_load_file: %s ends before its last number", path);
    return -1;
  }
  // The image manager reads the table every frame: it installs the new one itself.
  const uint32_t before = ld.installs;
  if (img_mgr_post(MSG_ADJ_INSTALL, nullptr, 0, nullptr, 0, dram_phys(ld.staged), which) < 0)
    return -1;
  for (int i = 0; ld.installs == before; ++i) {
    if (i >= INSTALL_POLLS) return -1;
    dly_tsk(INSTALL_POLL_MS);
  }
  return 0;
}

void img_adj_print_noise_tables(uint32_t mode) {
  const bool still = mode == 4;
  const uint8_t* t = img_adj_rw(still ? 1 : 0);
  printk("%s_noise_table:", still ? "still" : "video");
  for (uint32_t r = 0; r < AGC_ROWS; ++r) {
    const uint8_t* row = t + AGC_ROW_AT + r * AGC_ROW_SIZE;
    char line[160];
    int len = std::snprintf(line, sizeof line, "[%u]", static_cast<unsigned>(r));
    for (const agc_field& f : AGC_FIELDS) {
      // The black-level offset is the row's one signed field.
      const int v = f.width == 1 ? row[f.at]
                    : f.at == 12  ? static_cast<int16_t>(get_le16(row + f.at))
                                  : get_le16(row + f.at);
      len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%s%d",
                           f.number == 0 ? " " : ", ", v);
    }
    printk("%s", line);
  }
  printk("\n%s_color_table:", still ? "still" : "video");
  for (uint32_t p = 0; p < COLOR_POINTS; ++p) {
    const uint8_t* pt = t + COLOR_AT + p * COLOR_POINT_SIZE;
    char line[160];
    int len = std::snprintf(line, sizeof line, "[%u] %u, %u, {", static_cast<unsigned>(p),
                            get_le16(pt), get_le16(pt + 2));
    for (uint32_t i = 0; i < 9; ++i)
      len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%s%d",
                           i ? ", " : "", static_cast<int16_t>(get_le16(pt + 4 + 2 * i)));
    std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "}");
    printk("%s", line);
  }
  printk("\n");
}
