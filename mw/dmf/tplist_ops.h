// The text playlist's operations shared between its set and its item and mark sources.
#pragma once
#include <cstdint>

#include "tplist_priv.h"

namespace tpl {

tplist_ctx& C();
bool root_letter(char16_t* letter);
int32_t is_card_wp(char16_t letter);
// The card of the path's drive (the root drive's when the path names none) can be written.
bool writable(const char16_t* path);
int32_t list_to_filename(int32_t n, char16_t* out);
uint32_t fn_to_id(const char16_t* path, uint32_t folder_digits, uint32_t w);
uint32_t low17(uint32_t v);
int32_t cur_path(char16_t* out);
void reset();
int32_t close_plist();
int32_t get_list_info(const char16_t* path);
bool part_name(const char16_t* path, uint32_t part, char16_t* out, uint32_t cap);
bool item_usable(FF_FILE* f, tplist_pi_item it, const char16_t* path);
int32_t check_list_status(FF_FILE* f, tplist_plist_info* in);
int32_t flush_list(const char16_t* path);
int32_t load_open(const char16_t* path);

// Items and marks of the open playlist.
int32_t add_file(const char16_t* plist, const char16_t* file);
int32_t remove_file(uint32_t index);
int32_t shift_file(int32_t from, int32_t to);
int32_t is_end_file(const char16_t* path, bool last);
int32_t set_mark(const char16_t* file, uint32_t m, uint32_t time);
int32_t remove_mark(const char16_t* plist, uint32_t m);
// 0 first, 1 last, 2 current, 3 next, 4 previous.
// `size` bounds the name written (code units with the terminator; 0: a whole playlist path).
int32_t mark_query(uint32_t which, char16_t* out, uint32_t size, uint32_t* index);
int32_t set_cur_mark(uint32_t m);
int32_t get_mark_amount();
int32_t get_mark_vpts(const char16_t* file, uint32_t time, uint32_t* out);

}  // namespace tpl
