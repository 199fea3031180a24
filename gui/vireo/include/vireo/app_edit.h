// The editor wrappers (each picks the editor instance of a container type 0 to 5 and sends one
// command) and the thin file-operation wrappers over the file API the applications use.
#pragma once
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

// The directory search shared by the application: the pattern and the output name in UTF-16;
// the output (64 units) takes the long name when it has 1 to 62 characters, else the short one. The
// search's result (0 found).
int app_find_first(const char16_t* pattern, uint8_t attr, char16_t* name);
int app_find_next(char16_t* name);

// The media information of a movie (FMT_MEDIA_INFO_WORDS words; word 4 its duration in ms,
// with the other files of its recording): 0, negative when it cannot be read.
int32_t AMP_get_media_info(const char16_t* name, uint32_t* info);
