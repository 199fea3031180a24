// The movie editor's own record types and the edit operations the editor task runs.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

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
// ---- file steps ----

using Name = std::array<char16_t, FMT_NAME_UNITS>;
Name name_of(const char16_t* s);
bool exists(const char16_t* name);
// The media-file layer's delete of a file and its entry (with the segments behind it).
int32_t dmf_del_file(const char16_t* name);
// A name a file was moved away from gets an empty file again, for the lists' delete to find.
int32_t edtmgr_touch_dmf_entry(const char16_t* name);
// Moves `from` onto `to`, an empty placeholder at `to` given way first.
bool move_file(const char* who, const char16_t* from, const char16_t* to);

// The file steps an edit takes after its format step (or alone). They are kept on the card in a
// journal before the format step begins, with the count of steps done, so that an edit cut off
// by a power loss is finished by the next start: the source gone shows the format step done
// (its outputs whole), and the steps left are taken in order; each step alone may be taken again.
struct Plan {
  // CUT: the file `a` divided by the edit format at `mark` into its temporary parts "edtA" and
  // "edtB", for an edit that cuts two files (a crop across segments); the format's own record
  // puts the file back or finishes the cut when a power loss stops it.
  enum Kind : uint32_t { REMOVE = 1, MOVE = 2, TOUCH = 3, DMF_DEL = 4, CUT = 5 };
  struct Step {
    uint32_t kind;
    Name a, b;
    uint64_t mark = 0;  // CUT: in the file's time scale
    int32_t stream_id = 0, index_id = 0;
  };
  Name source{};  // consumed by the format step; empty: the edit has none
  std::vector<Step> steps;
  void remove(const char16_t* n) { steps.push_back({REMOVE, name_of(n), {}}); }
  void move(const char16_t* from, const char16_t* to) {
    steps.push_back({MOVE, name_of(from), name_of(to)});
  }
  void touch(const char16_t* n) { steps.push_back({TOUCH, name_of(n), {}}); }
  void dmf_del(const char16_t* n) { steps.push_back({DMF_DEL, name_of(n), {}}); }
  void cut(const char16_t* n, uint64_t mark, int32_t stream_id, int32_t index_id) {
    steps.push_back({CUT, name_of(n), {}, mark, stream_id, index_id});
  }
};
// A CUT step taken: 0 when the file's parts are on the card, else the format's answer (the file
// whole again, no part left).
int32_t cut_file(const Plan::Step& s);
// Finishes an edit an earlier cut left, then writes the journal of `p`; false when it cannot be
// written (nothing was changed).
bool journal_begin(const Plan& p);
// The journal goes without its steps (the format step failed and put its source back).
void journal_drop(const Plan& p);
// Takes the plan's steps and removes the journal. A failing step stops them: without a format
// step the moves taken so far are moved back and the journal goes; after one the journal stays
// for the next start, unless the failing step is a CUT that left its file whole (the steps
// before it made a whole recording). False on a failure.
bool journal_run(const char* who, const Plan& p);

// `name` with the four characters before its first '.' replaced by `tag` ("edtA"/"edtB"); false
// when the file name has fewer than four characters there.
bool temp_name(const char16_t* name, const char16_t* tag, char16_t* out);

}  // namespace mw::editor
