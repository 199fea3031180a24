// The storage layer's calls into the modules built beside it: the NAND host with its translation
// layer and flash block driver, the SD host with its card initialisation and block drivers, the
// file API, the ROM file-system reader, the object store, and the middleware's USB class. Each of
// those modules fills its entries when it starts; an entry left empty stands for a module that is
// not part of the build, and the storage layer then treats its medium as absent or the call as
// failed. Media are named by their drive index (0 the NAND, 3 the SD card of slot 0, 11 of
// slot 1).
#pragma once
#include <cstdint>

struct PF_DRIVE;

// Bits of STG_NAND_LINK::host_state.
inline constexpr int STG_NAND_PRESENT = 0x1;  // set by the NAND drive's insert, cleared by eject
inline constexpr int STG_NAND_ERROR = 0x2;    // the host reports a fatal state

struct STG_NAND_LINK {
  // Starts the flash host; it registers drive 0 and posts its first insertion.
  void (*host_init)();
  // The NAND host's flags, -1 when there is no NAND host.
  int (*host_state)();
  int (*nftl_init_lock)(int part);
  int (*nftl_init)(int part, int with_table);
  int (*nftl_deinit)(int part);
  // The flash block driver: the medium changed; drive 0's format state; the medium's format
  // examined again; the format of drive a (0 or negative).
  void (*media_change)();
  int (*get_format)();
  void (*set_format)(int state);
  void (*check_format)();
  int (*format_drive)(const char* options);
  // The flash host's completion routines, from the controller's interrupts.
  void (*cmd_done)();
  void (*xfer_done)();
};

struct STG_SD_LINK {
  // Starts SD host 0; it registers drives 3 and 11.
  void (*host_init)();
  // The socket now: 1 a card is in, 0 none (safe in handler context).
  int (*card_present)(int index);
  // The present state the card record holds.
  int (*get_present)(int index);
  void (*set_present)(int index, int present);
  // Resets the host for the card when it is not ready yet.
  void (*reset_host)(int index);
  void (*set_timeout)(int index, uint32_t ms);
  // The card's initialisation: 0, or negative.
  int (*init_card)(int index);
  void (*reset_card)(int index);
  // The card's format state (SCM_CARD_INFO::format as the block driver keeps it).
  int (*get_format)(int index);
  void (*set_format)(int index, int state);
  // The SD block driver: the medium changed.
  void (*media_change)(int index);
  // The card's capacity in bytes; its sector read and write (512-byte sectors).
  uint64_t (*capacity)(int index);
  int (*read)(int index, void* buf, uint32_t sector, uint32_t count);
  int (*write)(int index, const void* buf, uint32_t sector, uint32_t count);
};

struct STG_FS_LINK {
  void (*ff_init)();
  void (*ff_init_tables)();
  int (*ff_format)(char letter, const char* options);
  int (*ff_get_fstype)(char letter);
  void (*ff_invalidate_drive_files)(int index);
  void* (*ff_fopen)(const char* path, const char* mode);
  int (*ff_fclose)(void* file);
  uint32_t (*ff_fread)(void* buf, uint32_t size, uint32_t count, void* file);
  uint32_t (*ff_fwrite)(const void* buf, uint32_t size, uint32_t count, void* file);
  // The file's size; negative when the file does not exist.
  int (*ff_fstat)(const char* path, uint64_t* size);
  void (*romfs_drive_register)();
  // The null block driver's drive descriptor of a slot (0 to 12).
  PF_DRIVE* (*nullfs_drive)(int slot);
};

struct STG_LINKS {
  STG_NAND_LINK nand;
  STG_SD_LINK sd;
  STG_FS_LINK fs;
  // The ROM file-system reader.
  void (*romfs_init)();
  int (*romfs_is_ready)();
  // The object store's instance locks.
  int (*nvd_init_lock)(int instance);
  // The drive services of the FSInfo cache: re-examine a medium's format; the FSInfo flag.
  void (*check_format)(int index);
  int (*get_fsi_flag)(int index);
  // The flash test targets of the shell.
  void (*flash_test_targets)();
  // The running USB class (1 mass storage).
  int (*usb_get_class)();
};

extern STG_LINKS stg_links;

// Fills the storage layer's entries of the file layer (stg_links.fs).
void ff_storage_link();
