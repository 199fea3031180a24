// Small services that several subsystems share: elapsed-time measurement, byte comparison,
// drive letters, path and string helpers and a number parser for shell commands.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// Milliseconds between two system times, from their low words with 32-bit wrap.
ER get_time_start(SYSTIM* start);
uint32_t get_time_end(const SYSTIM* start, SYSTIM* end);

// The number of differing bytes; when not 0, "(data error byte counts %d)" is printed.
int data_compare(const void* a, const void* b, size_t len);

int drive_letter_to_id(char letter);
char drive_id_to_letter(int id);

// Replaces every occurrence of `pattern` in `string`, testing every position of the input (also
// inside a replaced occurrence). The result is built in a work area of STR_REPLACE_MAX bytes and
// copied back: 1 when something was replaced, 0 when nothing was, -1 (string unchanged) when
// the result would not stay below STR_REPLACE_MAX characters or an argument is null.
inline constexpr size_t STR_REPLACE_MAX = 256;
int str_replace_all(char* string, const char* pattern, const char* replacement);

// Index of the first '*'; -1 when none or the string is empty, 0 for a null string.
int str_find_star(const char* s);
int wstr_find_star(const char16_t* s);
// Index just after the last '\'; 0 when none or for a null string.
int path_name_offset(const char* s);
int wpath_name_offset(const char16_t* s);
// 0 when the second character is ':', else 1.
int path_no_drive(const char* s);
int wpath_no_drive(const char16_t* s);

// Parses decimal, 0x hexadecimal or 0 octal text; returns 0.
int str_to_u32(const char* text, uint32_t* value);
