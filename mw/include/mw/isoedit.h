// The ISO movie editor: the format of kind "edit" for MP4 and MOV files. It divides finished
// movies at a key frame and recovers recordings that stopped before their close, in place on the
// card: the payload is carved into files with the FAT cluster operations and never copied, and a
// new header is written in front of (or behind) it from the input's tables.
//
// The editor manager (above this layer) keeps one edit instance per edit format and sends the
// operations through the format's process entry with requests in DRAM, named by 32-bit words.
#pragma once
#include <cstdint>

#include "mw/format.h"

extern const fmt_ops_t fmt_isoedit;

// Operations of the process entry.
enum : uint32_t {
  FMT_EDIT_DIVIDE = 17,
  FMT_EDIT_CROP = 18,
  FMT_EDIT_PARTIAL_DELETE = 19,
  FMT_EDIT_MERGE = 20,
  FMT_EDIT_RECOVER = 21,
  FMT_EDIT_RECOVER2 = 22,
};
// Results beside 0 and -1: the marks leave nothing to do.
inline constexpr int32_t FMT_EDIT_NOTHING = -3;
// A merge's result when the index back-end cannot hold the merged tables.
inline constexpr int32_t FMT_EDIT_NO_INDEX = -7;

inline constexpr int FMT_EDIT_LIST = 4;
// The editor manager's edit instance: marks in the input movie's time scale.
struct fmt_edit_instance_t {
  uint8_t index_id;
  int32_t stream_id;
  uint32_t list_count;
  char16_t list[FMT_EDIT_LIST][FMT_NAME_UNITS];
  uint64_t mark_a;
  uint64_t mark_b;
};
// The request of operations 17 to 20: DRAM addresses of the instance and of up to three names.
// Operations 21 and 22 take the instance's address itself.
struct fmt_edit_request_t {
  uint32_t instance;
  uint32_t name1;
  uint32_t name2;
  uint32_t name3;
};

int32_t fmt_isoedit_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
int32_t fmt_isoedit_process(fmt_handle_t* h, uint32_t op, uint32_t request, uint32_t unused);

// The media database's last file of a media type (2: video) into `out`, `units` UTF-16 units;
// 0 or negative. The database sits above this layer: it hands the editor its call.
using fmt_last_file_fn = int32_t (*)(uint32_t type, char16_t* out, uint32_t units);
void fmt_isoedit_set_last_file(fmt_last_file_fn fn);

// The recovery of operation 21: the last video file rebuilt from the recorder's temporary index.
int32_t iso_recover(const fmt_edit_instance_t* inst);
// The divide of operation 17: `in` split at the key frame at or before `mark_a` into `out1` (the
// part before it) and `out2` (from it on); `in` is gone afterwards.
int32_t iso_divide(uint64_t mark_a, const char16_t* in, const char16_t* out1, const char16_t* out2);
// The crop of operation 18: `in` cut to `out`, the part from the key frame at or before `mark_a`
// to the one at or before `mark_b`; -3 when both marks fall on one key frame. The partial delete
// of operation 19: `out` is `in` without that part. `in` is gone afterwards.
int32_t iso_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* in, const char16_t* out);
int32_t iso_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* in,
                           const char16_t* out);
// The merge of operation 20: `in1` and `in2`, two movies of one recording, joined into `out`,
// the first one's audio padded with silence to the length of its pictures; -7 when the index
// back-end cannot hold the joined tables. Both inputs are gone afterwards.
int32_t iso_merge(const char16_t* in1, const char16_t* in2, const char16_t* out);
// An edit (divide, crop, partial delete, merge; of the ISO or the AVI editor) leaves a record
// beside each input ("*.EDR") until it is done, so that one cut off (the card pulled, the power
// lost) can be finished: every record in `folder` is taken up, its input put back whole, or its
// leftovers removed when the edit had gone through. The count of records finished, or -1 when one
// could not be (it stays). The editors run it on the input's folder before each edit.
int32_t fmt_isoedit_finish(const char16_t* folder);
// The same for the drive `letter`: its camera folder ("DCIM") and every folder in it. The root
// drive's set-up runs it once the card is mounted, before the media database reads the card.
int32_t fmt_isoedit_finish_drive(char16_t letter);
