// The AVI movie editor: the format of kind "edit" for AVI files. It divides, crops, partially
// deletes and merges movies and recovers recordings whose close never ran from the copies the AVI
// muxer keeps in the temporary index, all in place on the card: the chunks are carved into files
// with the FAT cluster operations and never copied, and a new header goes in front of them.
// Requests and operations are those of the ISO movie editor (mw/isoedit.h).
#pragma once
#include <cstdint>

#include "mw/format.h"
#include "mw/isoedit.h"

extern const fmt_ops_t fmt_aviedit;

int32_t fmt_aviedit_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
int32_t fmt_aviedit_process(fmt_handle_t* h, uint32_t op, uint32_t request, uint32_t unused);

// The recovery of operation 21: the edit list's first file rebuilt from the recorder's temporary
// index; its index is discarded when the recovery succeeded, else kept for the editor manager.
int32_t avi_recover(const fmt_edit_instance_t* inst);

// Operations 17 to 19 (marks in the movie's time scale; the key picture at or before each mark
// is where the movie is cut): 0, -1 with the input whole, or -3 when the marks leave nothing to
// do. The input is gone after a success.
int32_t avi_divide(uint64_t mark_a, const char16_t* in, const char16_t* out1, const char16_t* out2);
int32_t avi_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* in, const char16_t* out);
int32_t avi_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* in,
                           const char16_t* out);
// Operation 20: two movies of one recording joined into `out`, the first one's sound padded with
// silent chunks to the end of its pictures: 0, -1 with both inputs whole, or -7 when the index
// back-end cannot hold the joined tables. Both inputs are gone after a success.
int32_t avi_merge(const char16_t* in1, const char16_t* in2, const char16_t* out);
