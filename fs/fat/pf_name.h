// The FAT library's names: short and long directory entries, name checks and patterns.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_base.h"
#include "pf_volume.h"

// ---- names ----
inline constexpr uint32_t PF_NAME_UNITS = 260;

// The 32-byte short entry and long-name entry as they lie in a directory.
struct FAT_SFN_ENTRY {
  uint8_t name[11];
  uint8_t attr;
  uint8_t case_byte;
  uint8_t ctime_fine;
  uint8_t ctime[2];
  uint8_t cdate[2];
  uint8_t adate[2];
  uint8_t cluster_hi[2];
  uint8_t wtime[2];
  uint8_t wdate[2];
  uint8_t cluster_lo[2];
  uint8_t size[4];
};
static_assert(sizeof(FAT_SFN_ENTRY) == 32);
static_assert(offsetof(FAT_SFN_ENTRY, cluster_hi) == 20 && offsetof(FAT_SFN_ENTRY, size) == 28);
struct FAT_LFN_ENTRY {
  uint8_t ordinal;
  uint8_t name1[10];
  uint8_t attr;
  uint8_t type;
  uint8_t checksum;
  uint8_t name2[12];
  uint8_t cluster[2];
  uint8_t name3[4];
};
static_assert(sizeof(FAT_LFN_ENTRY) == 32);
static_assert(offsetof(FAT_LFN_ENTRY, checksum) == 13 && offsetof(FAT_LFN_ENTRY, name3) == 28);

// A name or pattern made ready for matching: upper-cased UTF-16.
struct PF_PATTERN {
  pf_wchar text[PF_NAME_UNITS + 2];
  uint16_t len;
  uint8_t wild;
  uint8_t star_dot;  // "*.": short names without an extension
};

int pf_char_ok(uint32_t c, int bit);
void pf_pack_sfn(const char* text, uint8_t attr, uint8_t out[11]);
int32_t pf_unpack_sfn(const uint8_t in[11], uint8_t attr, char out[13]);
uint8_t pf_sfn_checksum(const char* text);
uint8_t pf_sfn_checksum_raw(const uint8_t name[11]);
void pf_lfn_clear(PF_DIRENT* ent);
int32_t pf_lfn_gather(PF_DIRENT* ent, const uint8_t e[32], int backwards);
void pf_lfn_build(const PF_DIRENT* ent, uint32_t k, uint8_t out[32]);
bool pf_lfn_valid(const PF_DIRENT* ent);
void pf_lfn_from_case(PF_DIRENT* ent);
uint32_t pf_str_to_wide(const PF_STR* s, pf_wchar* out, uint32_t max);
uint32_t pf_str_to_8bit(const PF_STR* s, uint8_t* out, uint32_t max);
uint32_t pf_str_units(const PF_STR* s);
int32_t pf_make_short_name(const PF_STR* name, char out[13], int* needs_long);
int pf_parse_tail(const char* text, uint32_t* n, int* tilde, int* last);
int32_t pf_set_tail(char* text, uint32_t n);
void pf_pattern_init(PF_PATTERN* pat, const PF_STR* s);
void pf_pattern_star(PF_PATTERN* pat);
int pf_pattern_match_units(const PF_PATTERN* pat, const pf_wchar* name, uint32_t n);
int pf_name_match(const PF_DIRENT* ent, const PF_PATTERN* pat);
int pf_wild_match(const pf_wchar* pattern, const pf_wchar* name);
int pf_attr_match(uint32_t mask, uint8_t attr);
void pf_clock_date(uint16_t* date, uint16_t* time);
uint16_t pf_date_encode(uint32_t year, uint32_t month, uint32_t day);
void pf_date_decode(uint16_t date, uint16_t* year, uint16_t* month, uint16_t* day);
void pf_dirent_from_sfn(PF_DIRENT* ent, const uint8_t e[32]);
void pf_sfn_from_dirent(const PF_DIRENT* ent, uint8_t e[32]);
