// The movie editor's own record types and the edit operations the editor task runs.
#pragma once
#include <cstdint>

#include "mw/editor.h"
#include "mw/format.h"

namespace mw::editor {

// A name narrowed to 8 bits for messages.
struct Narrow {
  char s[FMT_NAME_UNITS + 1];
  explicit Narrow(const char16_t* w) {
    size_t i = 0;
    for (; w && i < FMT_NAME_UNITS && w[i]; ++i) s[i] = static_cast<char>(w[i]);
    s[i] = 0;
  }
};

// An editor context: an edit list of two names, marks in 1/90000 s, the format that cuts files.
struct Context {
  uint8_t index;
  uint8_t in_use;
  uint8_t index_id;  // the index back-end of the recovery's removal
  const fmt_ops_t* format;
  uint32_t list_count;
  char16_t (*list)[FMT_NAME_UNITS];
  void* list_block;
  char16_t* divide_name;
  void* divide_block;
  int32_t stream_id;
  int32_t second_id;
  char16_t ext[5];
  uint64_t mark_a;
  uint64_t mark_b;
  edt_mark_info_t* mark;
};

// Names the last divide left: the first part and the second part (empty: none).
struct LastEdit {
  char16_t first[FMT_NAME_UNITS];
  char16_t second[FMT_NAME_UNITS];
};
extern LastEdit last_edit;

// The edits, on the first list entry, with marks already in the movie's time scale.
int32_t edt_dcf_divide(Context& c, const char16_t* file, const char16_t* divide_name, uint32_t mode,
                       uint64_t mark_a);
int32_t edt_dcf_crop(Context& c, uint64_t mark_a, uint64_t mark_b);
int32_t edtmgr_iso_partial_delete(Context& c, uint64_t mark_a, uint64_t mark_b);
int32_t edt_dcf_merge(Context& c);
int32_t edtmgr_iso_merge_two_files(Context& c, const char16_t* name1, const char16_t* name2,
                                   int32_t stream_id);
int32_t edt_dcf_recover(uint32_t op, Context& c);
// The two movies may be merged: 0, -5 (pictures differ) or -6 (sound differs).
int32_t edtmgr_check_merge_files(const char16_t* name1, const char16_t* name2, int32_t stream_id,
                                 int32_t second_id, const char* who);

// The movie information of a file through its demuxer; false when it cannot be read.
bool movie_info(const char16_t* name, int32_t stream_id, int32_t second_id, fmt_media_context_t* m);
// `name` with the four characters before its first '.' replaced by `tag` ("edtA"/"edtB"); false
// when the file name has fewer than four characters there.
bool temp_name(const char16_t* name, const char16_t* tag, char16_t* out);

}  // namespace mw::editor
