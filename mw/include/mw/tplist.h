// The text playlist: ordered lists of movie and picture files with marks on their time lines,
// each kept as a UTF-16 text file of the card's playlist folder (D:\MISC\pList0001.pls), and the
// playlist module's one implementation. Paths are NUL-terminated UTF-16 strings; a path the module
// writes takes at most TPLIST_PATH units with its terminator.
#pragma once
#include <cstdint>

#include "mw/mw.h"

enum : uint32_t {
  MW_PLIST_INSTALL = 0xBD000001,
  MW_PLIST_CONFIG = 0xBD000010,
  MW_PLIST_SCAN = 0xBD000011,
  MW_PLIST_GET_CUR_NAME = 0xBD000012,
  MW_PLIST_SET_CUR = 0xBD000013,
  MW_PLIST_GET_FIRST = 0xBD000014,
  MW_PLIST_GET_LAST = 0xBD000015,
  MW_PLIST_GET_NEXT = 0xBD000016,
  MW_PLIST_GET_PREV = 0xBD000017,
  MW_PLIST_GET_POS = 0xBD000018,
  MW_PLIST_GET_FIRST_FILE = 0xBD000019,
  MW_PLIST_GET_FIRST_MARK = 0xBD00001A,
  MW_PLIST_GET_LAST_MARK = 0xBD00001B,
  MW_PLIST_GET_CUR_MARK = 0xBD00001C,
  MW_PLIST_SET_CUR_MARK = 0xBD00001D,
  MW_PLIST_GET_NEXT_MARK = 0xBD00001E,
  MW_PLIST_GET_PREV_MARK = 0xBD00001F,
  MW_PLIST_IS_FIRST_FILE = 0xBD000020,
  MW_PLIST_IS_LAST_FILE = 0xBD000021,
  MW_PLIST_CREATE = 0xBD000022,
  MW_PLIST_REMOVE = 0xBD000023,
  MW_PLIST_GET_AMOUNT = 0xBD000024,
  MW_PLIST_REMOVE_EMPTY = 0xBD000025,
  MW_PLIST_COPY = 0xBD000026,
  MW_PLIST_OPEN = 0xBD000027,
  MW_PLIST_CLOSE = 0xBD000028,
  MW_PLIST_GET_READONLY = 0xBD000029,
  MW_PLIST_SET_READONLY = 0xBD00002A,
  MW_PLIST_SET_TITLE = 0xBD00002B,
  MW_PLIST_GET_TITLE = 0xBD00002C,
  MW_PLIST_GET_DATE = 0xBD00002D,
  MW_PLIST_GET_MARK_AMOUNT = 0xBD00002E,
  MW_PLIST_ADD_FILE = 0xBD000030,
  MW_PLIST_REMOVE_MARK = 0xBD000031,
  MW_PLIST_SHIFT_FORWARD = 0xBD000033,
  MW_PLIST_SHIFT_BACKWARD = 0xBD000034,
  MW_PLIST_MOVE_FILE = 0xBD000035,
  MW_PLIST_GET_CONFIG = 0xBD000038,
  MW_PLIST_SET_MARK = 0xBD000039,
  MW_PLIST_GET_MARK_VPTS = 0xBD00003A,
};

// The event posted to the application when no playlist number is left.
inline constexpr uint32_t TPLIST_EV_FULL = 0x40060005;
inline constexpr int TPLIST_MAX = 999;
inline constexpr int TPLIST_PATH = 132;   // drive, ":\", 128 characters, terminator
inline constexpr int TPLIST_TITLE = 20;

// The information line.
struct tplist_plist_info {
  uint32_t mark_pos;    // first mark item
  uint32_t end_pos;     // just past the last mark item
  uint32_t pi_pos;      // play item section
  uint32_t mark_start;  // mark section
  uint32_t width, height;
  double rate;
  uint32_t struct32;  // in memory only
  uint16_t struct16;
  uint16_t mark_count, file_count;
  uint16_t title_len;  // "#" and the title
};

struct tplist_pi_ele {
  uint32_t pos, size, start, end;
};

struct tplist_pi_item {
  uint32_t pos, path_pos, len;
  uint16_t index, index2, parts, path_len;
  tplist_pi_ele ele;
  uint16_t ele_index;
  uint8_t type;
};

struct tplist_mark_ele {
  uint32_t pos, time;
  uint16_t part, index;
  uint8_t flag;
};

struct tplist_mark_item {
  uint32_t pos, len, before;
  tplist_mark_ele ele;
  uint16_t count, index;
};

// What the module asks of the layer that reads media files: the media information words
// (word 0 the type, 2 width, 3 height, 6 and 7 the frame rate as a double, 11 the 16-bit and 12
// the 32-bit picture structure value) and the media type. Filled by whoever installs the module.
struct tplist_media_hooks {
  int32_t (*info)(const char16_t* path, uint32_t* words);
  int32_t (*type)(const char16_t* path);
};
extern tplist_media_hooks tplist_media;

extern const MW_MODULE_DESC tplist_desc;

int32_t tplist_init();
int32_t tplist_func(uint32_t cmd, uintptr_t a1, uintptr_t a2);

// The module's view for the tests: the open playlist's information and current records.
const tplist_plist_info* tplist_info();
const tplist_pi_item* tplist_cur_item();
const tplist_mark_item* tplist_cur_mark_item();
// Number to lower-case hexadecimal: 2n digits (8 for n = 0); the digit count, -1 when too large.
int32_t uitohex(uint32_t value, char16_t* out, uint32_t n);
