// UTF-16 strings as file names cross the system: NUL-terminated sequences of 16-bit units, with
// the program's own counterparts of the C library's string functions. Lengths and indexes count
// units. Conversions to and from 8-bit text take one unit per byte.
#pragma once
#include <cstddef>
#include <cstdint>

size_t wstrlen(const char16_t* s);
char16_t* wstrcpy(char16_t* dst, const char16_t* src);
// Copies until src's terminator (copied too) or until n units are copied, without padding and
// without a terminator when n is reached first. Answers dst plus the non-zero units copied.
char16_t* wstrncpy(char16_t* dst, const char16_t* src, int n);
char16_t* wstrcat(char16_t* dst, const char16_t* src);
// Appends at most n units of src and a terminator; src's first unit always.
char16_t* wstrncat(char16_t* dst, const char16_t* src, int n);
// 0 when equal; else 1 or -1 by the first differing units, unsigned.
int wstrcmp(const char16_t* a, const char16_t* b);
// Equal after n equal units; n of 0 or less compares whole strings.
int wstrncmp(const char16_t* a, const char16_t* b, int n);
// Case-insensitive: a unit above 'Z' is taken 32 lower before comparing.
int wstrcasecmp(const char16_t* a, const char16_t* b);
// Over at most n units; n of 0 or less compares the first unit only.
int wstrncasecmp(const char16_t* a, const char16_t* b, int n);
// The first or last unit equal to c (its low 16 bits); the terminator is never found.
char16_t* wstrchr(const char16_t* s, int c);
char16_t* wstrrchr(const char16_t* s, int c);
// The first occurrence of sub; null for an empty s or an empty sub.
char16_t* wstrstr(const char16_t* s, const char16_t* sub);
// Splits at a whole delimiter string (such as CR LF). The text after the last delimiter is the
// last token. One saved position for the whole system: not reentrant.
char16_t* wstrtok(char16_t* s, const char16_t* delim);
// The decimal value of the leading digits (no sign, no blanks; wraps on overflow).
int wstratoi(const char16_t* s);
// Appends value in decimal: width 0 all of it, a larger width zero-padded in front, a smaller
// one its last width characters, a negative one nothing. Answers dst's new length, or -1.
int wstrnumcat(char16_t* dst, int value, int width);
// Widens every byte (zero-extended) / narrows every unit (its low byte), with the terminator.
void strtowstr(const char* src, char16_t* dst);
void wstrtostr(const char16_t* src, char* dst);
// As wstrtostr into a buffer of n bytes (n > 0): stops before the last byte, always terminated.
void wstrntostr(const char16_t* src, char* dst, size_t n);
