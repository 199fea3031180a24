// Boot options: the boot command line that the boot loader hands over in its tag list, kept as
// raw text and split on first use into entries key=word,word,...
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t BP_CMDLINE_SIZE = 1024;

// Tag ids of the boot loader's tag list.
inline constexpr uint32_t ATAG_CORE = 0x54410001;
inline constexpr uint32_t ATAG_MEM = 0x54410002;
inline constexpr uint32_t ATAG_VIDEOTEXT = 0x54410003;
inline constexpr uint32_t ATAG_RAMDISK = 0x54410004;
inline constexpr uint32_t ATAG_INITRD = 0x54410005;
inline constexpr uint32_t ATAG_INITRD2 = 0x54420005;
inline constexpr uint32_t ATAG_SERIAL = 0x54410006;
inline constexpr uint32_t ATAG_REVISION = 0x54410007;
inline constexpr uint32_t ATAG_VIDEOLFB = 0x54410008;
inline constexpr uint32_t ATAG_CMDLINE = 0x54410009;
inline constexpr uint32_t ATAG_ACORN = 0x41000101;
inline constexpr uint32_t ATAG_MEMCLK = 0x41000402;
inline constexpr uint32_t ATAG_NONE = 0;

// Where a tag list may lie: the 128 MB DRAM window.
inline constexpr uint32_t BP_TAGS_LOW = 0xC0000000;
inline constexpr uint32_t BP_TAGS_HIGH = 0xC8000000;

struct bp_word {
  char* word;
  bp_word* next;
};

struct bp_entry {
  char* key;
  uint32_t count;
  bp_word* words;
  bp_entry* next;
};

// Copies the command line out of the tag list (first configuration routine).
void bp_load();
// Splits the command line into entries (the first lookup runs it).
void bp_parse();
const char* bp_get_cmdline();
int32_t bp_get_count(const char* key);
const char* bp_get_value(const char* key, int32_t n);
int bp_exists(const char* key, const char* word);
