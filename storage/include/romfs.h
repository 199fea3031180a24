// The ROM file-system reader: a read-only image of named files in firmware partition 7, read by
// name or index at any byte range, with the directory tree of its '/'-separated names.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ROMFS_MAGIC = 0x66FC328A;
inline constexpr uint32_t ROMFS_ENTRY_MAGIC = 0x2387AB76;
inline constexpr uint32_t ROMFS_HEADER_SIZE = 2048;
inline constexpr uint32_t ROMFS_NAME_SIZE = 116;
inline constexpr uint32_t ROMFS_BB_MAX = 128;

struct ROMFS_ENTRY {
  char name[ROMFS_NAME_SIZE];
  uint32_t offset;
  uint32_t size;
  uint32_t magic;
};
static_assert(sizeof(ROMFS_ENTRY) == 128 && offsetof(ROMFS_ENTRY, offset) == 116 &&
              offsetof(ROMFS_ENTRY, size) == 120, "the image's entry layout");

struct ROMFS_FILE {
  ROMFS_ENTRY* entry;
  uint8_t located;
  uint32_t block;
  uint32_t page;
  uint32_t reads;
};

struct ROMFS_NODE {
  ROMFS_NODE* parent;
  ROMFS_NODE* child;
  ROMFS_NODE* next;
  int kind;  // 0 directory, 1 file
  char* name;
  int index;
};

struct ROMFS_VOLINFO {
  char label[12];
  uint32_t blocks;
  uint32_t zero;
  uint32_t block_size;
  uint32_t one;
};

extern ROMFS_NODE* romfs_root;

int romfs_init();
int romfs_is_ready();
int romfs_get_file_count();
int romfs_get_name_by_index(int index, char* buf, int length);
int romfs_exists(const char* name);
int romfs_find(const char* name);
int romfs_get_size(const char* name);
int romfs_get_size_by_index(int index);
int romfs_read(const char* name, void* buf, uint32_t length, uint32_t offset);
int romfs_read_by_index(int index, void* buf, uint32_t length, uint32_t offset);
int romfs_read_pages(uint32_t block, uint32_t page, uint32_t pages, void* buf);
int romfs_get_volinfo(int drive, ROMFS_VOLINFO* out);
int romfs_scan_bad_blocks();
int romfs_reload_entries();
// Drive Z: in the card manager.
int romfs_drive_register();
// Wires the reader and drive Z: into the storage bring-up's link table.
void romfs_storage_link();
// Installs the ROM side of the ff calls (drive Z:).
void romfs_ff_link();
// The text of a ROM file-system code (source 2 of the ff layer's last error).
const char* romfs_ff_strerror(int code);
