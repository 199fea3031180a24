// The movie editor module (command words 0xBBxxxxxx): edit contexts with an edit list of two
// files and two marks, the light requests answered in the caller's task, and the edits (divide,
// crop, partial delete, merge, recovery) run one at a time by the task "qova Movie Editor", which
// posts one event word per edit. Recordings split into segment files are cut across their
// segments; the file itself is cut by the context's edit format (its process operations).
#pragma once
#include <cstdint>

#include "mw/format.h"
#include "mw/mw.h"

// The editor's descriptor, installed with AMP_editor_cmd(EDT_INSTALL, &qova_editor_desc, 0).
extern const MW_MODULE_DESC qova_editor_desc;

// Command words.
enum : uint32_t {
  EDT_INSTALL = 0xBB000001,
  EDT_CREATE = 0xBB000002,           // (format table, with a mark record) -> context number
  EDT_RELEASE = 0xBB000003,          // (context)
  EDT_SET_MARK_A = 0xBB000007,       // (context, milliseconds)
  EDT_SET_MARK_B = 0xBB000008,       // (context, milliseconds)
  EDT_ADD_LIST = 0xBB000011,         // (context, edt_add_t*)
  EDT_CLEAN_LIST = 0xBB000012,       // (context)
  EDT_FORMAT_INFO = 0xBB000013,      // (context): the format's process operation 0x17
  EDT_SET_MARK_INFO = 0xBB000014,    // (context, edt_mark_info_t*)
  EDT_CHECK_MERGE = 0xBB000015,      // (context)
  EDT_SET_INDEX = 0xBB000016,        // (context, index back-end id)
  EDT_INDEX_CHECK = 0xBB000017,      // (0, 0): the newest index record names a file on the card
  EDT_SET_CHECK_INDEX = 0xBB000018,  // (0, index back-end id)
  EDT_SET_DIVIDE_NAME = 0xBB000019,  // (context, UTF-16 name or null)
  EDT_DIVIDE_TO_NEW = 0xBB000021,
  EDT_DIVIDE = 0xBB000022,  // (context, mode: 0 two recordings, 1 keep after, 2 keep before)
  EDT_CROP = 0xBB000023,
  EDT_CROP_TO_NEW = 0xBB000024,
  EDT_MERGE = 0xBB000025,
  EDT_MERGE_TO_NEW = 0xBB000026,
  EDT_RECOVER = 0xBB000027,         // repair the first list entry
  EDT_RECOVER_REMOVE = 0xBB000028,  // remove the first list entry and its index record
  EDT_PARTIAL_DELETE = 0xBB000029,
  EDT_PARTIAL_DELETE_TO_NEW = 0xBB00002A,
  EDT_FORMAT_PROCESS = 0xBB000030,  // (context, word): the format's process operation 0x18
  EDT_WAIT = 0x10000,               // with a task word: the caller waits for the edit's end
};

// Event words posted after each edit and by the list requests.
enum : uint32_t {
  EDT_EV_DONE = 0x40090000,
  EDT_EV_FAILED = 0x40090001,
  EDT_EV_LIST_FULL = 0x40090002,
  EDT_EV_NO_SPACE = 0x40090003,
  EDT_EV_CANNOT_EDIT = 0x40090004,
  EDT_EV_BAD_MARKS = 0x40090005,
  EDT_EV_VIDEO_DIFFERS = 0x40090006,
  EDT_EV_AUDIO_DIFFERS = 0x40090007,
};

// The parameter of EDT_ADD_LIST.
struct edt_add_t {
  const char16_t* name;
  int32_t stream_id;
  int32_t second_id;  // the second stream of the movie context; -1 none
};

// A mark record: read by the edit format only.
struct edt_mark_info_t {
  uint8_t in_use;
  uint8_t byte;
  uint16_t half;
  uint32_t word[3];
};

inline constexpr int EDT_CONTEXTS = 5;
inline constexpr int EDT_MARKS = 2;
inline constexpr int EDT_LIST = 2;
inline constexpr uint32_t EDT_FREE_KB = 12288;    // free space every edit but recovery needs
inline constexpr uint32_t EDT_JOIN_KB = 3840000;  // largest file join; above, a segment merge

// An edit cut off by a power loss or a pulled card, finished on drive `letter` from the editor's
// journal: its temporary parts take their names, the steps left are taken. 1 when one was
// finished, 0 when none was left, -1 when it could not be (the journal stays for the next try).
// The root drive's set-up runs it after the edit format's own finish, before the lists read the
// card.
int32_t edt_finish_drive(char16_t letter);

// The event word of an edit's result.
uint32_t edt_event_of(int32_t result);
// The entry's index check (EDT_INDEX_CHECK) and the choice of its back-end (EDT_SET_CHECK_INDEX).
int32_t edt_index_cmd(uint32_t cmd, uintptr_t value);
