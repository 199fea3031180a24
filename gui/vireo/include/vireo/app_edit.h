// The editor wrappers (each picks the editor instance of a container type 0 to 5 and sends one
// command) and the thin file-operation wrappers over the file API the applications use.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int APP_EDIT_TYPES = 6;
// The editor instance of a container type; -1 for a type out of range or none in this build.
int32_t app_edit_instance(uint32_t type);

// 0xBB000011: a file onto the type's edit list; the editor's result.
int app_edit_list_add(uint32_t type, const char16_t* path);
// 0xBB000012: the type's edit list emptied; the editor's result.
int app_edit_list_clean(uint32_t type);
// 0xBB000025: the second file of the list joined onto the first (started; the editor reports
// its end). 0, or -1 for a type that does not merge.
int app_edit_merge(uint32_t type);
// 0xBB000023: the first file of the list cut to the part between the marks (started). 0 / -1.
int app_edit_cmd(uint32_t type);
// 0xBB000029: the part between the marks taken out (started). 0 / -1.
int app_edit_cmd29(uint32_t type);
// 0xBB000007 / 0xBB000008: mark A (cut start) and mark B (cut end) in ms. 0 / -1.
int app_edit_set_param7(uint32_t type, uint32_t ms);
int app_edit_set_param8(uint32_t type, uint32_t ms);
// 0xBB000015: whether the two listed files can be joined; the editor's result.
int app_edit_cmd15(uint32_t type);

// With `extra` not 0, first 0xBB000019 with it; then `cmd` with `value`. 0 / -1 (a type that
// does not edit movies).
int app_edit_send(uint32_t type, uint32_t cmd, uint32_t value, uintptr_t extra);
// A photo's EXIF orientation rewritten in place through the picture editor (type 4): listed,
// set, the list emptied again whatever the setting answered. The first failure's result.
int app_edit_set_orientation(const char16_t* path, uint32_t orientation);

// Print orders: enabling the module and its queries directly; orders set and removed as jobs of
// the asynchronous task (the job API's result), which rewrites the print order file when the
// write flag is 1. An order's quantity must be 0 to 255 and its type 0 to 15.
int32_t app_dpof_enable(uint32_t a, uint32_t b, uint32_t c);
int32_t app_dpof_get_file_qty(const char16_t* path);
int32_t app_dpof_get_total_qty();
int32_t app_dpof_clear();
int32_t app_dpof_set_file(const char16_t* path, uint32_t qty, uint32_t type);
int32_t app_dpof_set_file2(const char16_t* path, uint32_t qty, uint32_t type, uint32_t write);
int32_t app_dpof_remove_file(const char16_t* path);
int32_t app_dpof_remove_file2(const char16_t* path, uint32_t write);

// File operations in UTF-16 whatever the calling task's width: the file API's results, and the
// job API's for the asynchronous ones (whose end the job task posts).
struct app_file_facts {
  uint32_t size;  // low 32 bits
  uint16_t time;
  uint16_t date;
  uint8_t attr;
};
int app_rename(const char16_t* from, const char16_t* to);
int32_t app_async_copy_file(const char16_t* from, const char16_t* to);
int32_t app_async_move_file(const char16_t* from, const char16_t* to);
int32_t app_async_del_file(const char16_t* path);
int32_t app_async_remove_pattern(const char16_t* dir, const char16_t* pattern);
int app_mkdir(const char16_t* path);
int app_rmdir(const char16_t* path);
int app_chdir(const char16_t* path);
int app_set_attrib(const char16_t* path, uint32_t attr);
int app_remove_pattern(const char16_t* dir, const char16_t* pattern, uint32_t flags,
                       uint32_t* count);
int app_file_info(const char16_t* path, app_file_facts* out);

// The directory search shared by the application: the pattern and the output name in UTF-16;
// the output (64 units) takes the long name when it has 1 to 62 characters, else the short one. The
// search's result (0 found).
int app_find_first(const char16_t* pattern, uint8_t attr, char16_t* name);
int app_find_next(char16_t* name);
