// The text playlist's state and the file layer its operations are built from.
#pragma once
#include <cstdint>

#include "ff.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "mw/tplist.h"
#include "wstr.h"

struct tplist_cache_data {
  char16_t* buf;  // 256 characters from the heap pool, taken at first use
  uint32_t pos, len, read, held;
};

struct tplist_ctx {
  uint32_t width;
  int32_t cur;
  int32_t count;
  uint32_t files;
  uint32_t file_digits, dir_digits, prefix_len;  // naming of the last file checked
  uint32_t configured;
  uint32_t* list;  // word 0 the count, 1 to 999 the numbers, ascending
  FF_FILE* fp;
  tplist_plist_info info;
  tplist_cache_data mk_cache, pi_cache;
  tplist_pi_item pi;
  tplist_mark_item mk;
  char16_t folder[32], ext[4], prefix[9];
  char16_t crlf[3], delim[2];
};

struct tplist_record {
  tplist_ctx* ctx;
};
extern tplist_record T;

namespace tpl {

inline constexpr uint32_t CACHE_CH = 256;
inline constexpr uint32_t TPLIST_PATH_FIELD = 128;
// Record lengths: a play item is 26 characters plus its path and 27 per part, a mark item 22
// plus 17 per mark.
inline constexpr uint32_t PI_FIXED = 26, PI_ELE = 27, MK_FIXED = 22, MK_ELE = 17;
inline constexpr uint32_t INFO_FIELDS = 86;

struct field_reader {
  const char16_t* p;
  const char16_t* end;
  // The hexadecimal value of the field up to the next "|" (at most 8 digits, to the first other
  // character); false when no "|" follows within the text.
  bool next(uint32_t* v);
  bool text(const char16_t** s, uint32_t* n);
};

struct line_builder {
  static constexpr uint32_t CAP = 256;
  char16_t buf[CAP + 32];
  uint32_t n = 0;
  bool hex(uint32_t v, uint32_t bytes);
  bool text(const char16_t* s, uint32_t len);
};

int64_t file_size(FF_FILE* f);
uint32_t read_at(FF_FILE* f, uint32_t pos, char16_t* buf, uint32_t chars);
bool write_at(FF_FILE* f, uint32_t pos, const char16_t* s, uint32_t chars);
int32_t fs_errno();
char16_t* cache_buf(tplist_cache_data& c, const char* who);

int32_t write_plist_info(FF_FILE* f, const tplist_plist_info& in);
int32_t get_plist_info(FF_FILE* f, tplist_plist_info* out);
// Reads the record at its position, which must close before `bound` (its section's end).
int32_t get_pi_item(FF_FILE* f, tplist_pi_item* it, char16_t* out_path, uint32_t bound);
int32_t get_mark_item(FF_FILE* f, tplist_mark_item* mk, uint32_t bound);
int32_t get_pi_ele(FF_FILE* f, tplist_pi_item* it, uint32_t k);
int32_t get_mark_ele(FF_FILE* f, tplist_mark_item* mk, uint32_t k);
int32_t write_pi_item(FF_FILE* f, tplist_pi_item* it, const char16_t* file, uint32_t parts,
                      uint32_t first_size);
int32_t write_mark_item(FF_FILE* f, tplist_mark_item* mk);
int32_t copy_section(FF_FILE* src, uint32_t from, FF_FILE* dst, uint32_t to, uint32_t bytes);
int32_t count_marks_before(FF_FILE* f, const tplist_plist_info& in, tplist_mark_item* mk);

// A new playlist built beside the old one and put in its place.
struct rebuild {
  FF_FILE* out = nullptr;
  char16_t path[TPLIST_PATH + 8] = {};
  uint32_t at = 0;
  bool ok = false;
  rebuild() = default;
  rebuild(const rebuild&) = delete;
  rebuild& operator=(const rebuild&) = delete;
  ~rebuild();
  bool open(const char16_t* base, const char16_t* suffix);
  void copy(FF_FILE* src, uint32_t from, uint32_t bytes);
  void put(const char16_t* s, uint32_t chars);
  void abandon();
  // Closes `*reopened` (the old file), puts the new file in its place and opens it "r+" there.
  int32_t exchange(const char16_t* target, FF_FILE** reopened);
};

// Finishes a rewrite a power cut stopped between the old file's removal and the new one's
// rename, and clears what an unfinished rewrite left beside an intact playlist.
void settle(const char16_t* path);

}  // namespace tpl
