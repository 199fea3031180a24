// What the file layer's modules share among themselves.
#pragma once
#include "ff.h"

// The drive letter of a path (of the calling task's width), 0 when none can be found.
int ff_path_letter(const char* path);
// True when the path names its drive (X: at its start, of the calling task's width).
bool ff_path_has_drive(const char* path);
// The checks every path operation makes first: 0 with the drive's letter and type, or
// FF_ERR_PARAM for a null or empty path, FF_ERR_INTERNAL when no drive is found.
int ff_path_drive(const char* path, int* letter, int* type);
// The drive index of a letter (either case), -1 for anything else.
int ff_letter_index(int letter);

// A path of the caller's width in 8-bit form (the ROM side takes 8-bit names).
void ff_narrow_path(const char* path, char* out, size_t room);
