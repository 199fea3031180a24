// The card manager ("SCM"): the registry of storage drives a to z, the card-event path to the
// registered handlers, the I/O error rings of the drives, and the storage-controller lock that
// shares the flash I/O pins between the NAND flash and the SD slots. Also the storage bring-up.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"
#include "arch/memmap.h"

// Drives: index 0 to 25, letter 'a' + index.
inline constexpr int SCM_MAX_DRIVES = 26;
inline constexpr int SCM_DRIVE_NAND = 0;    // a: "NFTL Media"
inline constexpr int SCM_DRIVE_CF = 2;      // c: no driver in this system
inline constexpr int SCM_DRIVE_SD = 3;      // d: "SD/MMC", slot 0 of SD host 0
inline constexpr int SCM_DRIVE_SDIO = 11;   // l: "SDIO", slot 1 of SD host 0
inline constexpr int SCM_DRIVE_ROMFS = 25;  // z: "ROMFS"

inline constexpr int SCM_MAX_HANDLERS = 8;
inline constexpr int SCM_IOERR_NUM = 5;
inline constexpr int SCM_IOERR_TEXT = 32;
inline constexpr int SCM_WATCH_NUM = 4;
inline constexpr int SCM_NAME_SIZE = 64;

// Card events, delivered to the handlers as (slot, event).
inline constexpr int SCM_EV_INSERT = 1;    // medium present and ready (or its set-up failed)
inline constexpr int SCM_EV_REMOVE = 2;
inline constexpr int SCM_EV_SUSPEND = 3;
inline constexpr int SCM_EV_RESUME = 4;
inline constexpr int SCM_EV_NAND_FAIL = 6;  // the NAND is unusable

// Bits of SCM_CARD_INFO::type.
inline constexpr int32_t SCM_TYPE_MEMORY = 1;
inline constexpr int32_t SCM_TYPE_IO = 2;
inline constexpr int32_t SCM_TYPE_MECHANICAL = 4;
inline constexpr int32_t SCM_TYPE_SD = 8;
inline constexpr int32_t SCM_TYPE_MMC = 16;
inline constexpr int32_t SCM_TYPE_HC = 32;

// SCM_CARD_INFO::format: partition types of the volume, and the block drivers' own states.
inline constexpr int32_t SCM_FMT_NONE = 0;          // not examined yet, or no volume found
inline constexpr int32_t SCM_FMT_FAT12 = 1;
inline constexpr int32_t SCM_FMT_FAT16_SMALL = 4;
inline constexpr int32_t SCM_FMT_EXTENDED = 5;
inline constexpr int32_t SCM_FMT_FAT16 = 6;
inline constexpr int32_t SCM_FMT_FAT32 = 11;
inline constexpr int32_t SCM_FMT_FAT32_LBA = 12;
inline constexpr int32_t SCM_FMT_FAT16_LBA = 14;
inline constexpr int32_t SCM_FMT_EXTENDED_LBA = 15;
inline constexpr int32_t SCM_FMT_ROMFS = 140;
inline constexpr int32_t SCM_FMT_FORMATTING = -1;   // a blank NAND volume being formatted
inline constexpr int32_t SCM_FMT_INIT_FAILED = -2;  // card initialisation failed
inline constexpr int32_t SCM_FMT_ENTER_FAILED = -3; // entering the volume failed

// Suspend actions.
inline constexpr int SCM_SUSP_CONTROLLED = 0;
inline constexpr int SCM_SUSP_WAIT_DMA = 1;
inline constexpr int SCM_SUSP_POWER_OFF = 2;

// One entry of a drive's I/O error ring.
struct SCM_IOERR {
  SYSTIM time;
  int32_t code;
  char text[SCM_IOERR_TEXT];
};

// What a drive's get_info fills in; callers clear it first.
struct SCM_CARD_INFO {
  uint8_t present;
  int32_t type;
  uint8_t bus_width;
  int32_t maker_id;
  int32_t device_id;
  char name[SCM_NAME_SIZE];
  uint32_t total_sectors;
  uint16_t sector_size;
  uint8_t write_protect;
  int32_t format;
  char speed[20];
};

// A drive, owned by its block driver (a static record, zeroed and filled before registration;
// the card manager keeps the pointer). An absent operation is null: its wrapper returns -1.
struct STG_DRIVE {
  char name[SCM_NAME_SIZE];
  int32_t ioerr_next;
  SCM_IOERR ioerr[SCM_IOERR_NUM];
  int (*aux_op1)(uint32_t a, uint32_t b, uint32_t c);
  int (*aux_op2)(uint32_t a, uint32_t b, uint32_t c);
  int (*read)(void* buf, uint32_t sector, uint32_t count);
  int (*write)(const void* buf, uint32_t sector, uint32_t count);
  int (*iostat_enable)(int on);
  int (*get_iostat)(void* stat);
  int (*locked_write)(const void* buf, uint32_t sector, uint32_t count);
  int (*fsi_cache_set)(int on);
  int (*fsi_cache_status)();
  int (*fsi_free_clusters)();
  int (*fsi_flush)(int from_handler);
  int (*get_boot_sector)(uint8_t* buf);
  int (*get_info)(SCM_CARD_INFO* info);
  int (*suspend)(int action);
  int (*resume)(int action);
  int (*insert)();
  int (*eject)();
  int (*sync)();
  int (*reinit)(int bus_mode);
  int (*set_pm)(int value);
  int (*get_pm)();
  int (*aux_op3)(uint32_t a, uint32_t b);
  int (*door_lock)();
  int (*door_unlock)();
  int (*format_unit)();
  int (*aux_op4)(uint32_t a, uint32_t b, uint32_t c);
  int (*finalize)();
};

// One drive as the listing reports it.
struct SCM_DRIVE_ENTRY {
  int32_t index;
  char letter;  // 'A' + index
  char name[SCM_NAME_SIZE];
};

// The FAT geometry read from a drive's boot sector.
struct SCM_FAT_GEOMETRY {
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint32_t total_sectors;
};

using scm_handler_fn = void (*)(int slot, int event);
using scm_watch_fn = void (*)(int arg);

// ---- bring-up ----
void storage_init();
void scm_init();
void storage_drives_init();

// ---- the drive table ----
void scm_register_drive(int index, STG_DRIVE* drive);
void scm_unregister_drive(int index);
STG_DRIVE* scm_get_drive(int index);
int scm_count_drives();
int scm_list_drives(SCM_DRIVE_ENTRY* items, int max);
int scm_get_drive_entry(int index, SCM_DRIVE_ENTRY* out);

// ---- operation wrappers: -1 for no drive or no such operation ----
int scm_aux_op1(int index, uint32_t a, uint32_t b, uint32_t c);
int scm_aux_op2(int index, uint32_t a, uint32_t b, uint32_t c);
int scm_read_sectors(int index, void* buf, uint32_t sector, uint32_t count);
int scm_write_sectors(int index, const void* buf, uint32_t sector, uint32_t count);
int scm_iostat_enable(int index, int on);
int scm_get_iostat(int index, void* stat);
int scardmgr_get_status(int index, SCM_CARD_INFO* info);
int scm_insert(int index);
int scm_eject(int index);
int scm_sync(int index);
int scm_reinit(int index, int bus_mode);
int scm_set_pm(int index, int value);
int scm_get_pm(int index);
int scm_aux_op3(int index, uint32_t a, uint32_t b);
int scm_door_lock(int index);
int scm_door_unlock(int index);
int scm_format_unit(int index);
int scm_aux_op4(int index, uint32_t a, uint32_t b, uint32_t c);
int scm_finalize(int index);
int scm_suspend(int index);
int scm_resume(int index);
// The write under the drive's FSInfo-cache lock, with which the flusher task writes.
int scm_locked_write(int index, const void* buf, uint32_t sector, uint32_t count);
// The drive's fsi_flush from handler context, where the drive table's mutex cannot be taken;
// drives are registered at the bring-up and stay, so the entry is read as it is.
int scm_fsi_flush_from_handler(int index);

// ---- other card-manager services ----
int scm_get_fat_geometry(int index, SCM_FAT_GEOMETRY* out);
int scm_mount(int index);
int scm_umount(int index);
ER scm_post_event(int slot, int event);
void scm_register_handler(scm_handler_fn handler);
void scm_unregister_handler(scm_handler_fn handler);
void scm_set_susp_act(int action);
int scm_get_susp_act();
int scm_switch_media();
void scm_record_ioerr(int index, int32_t code, const char* text);
int scm_read_ioerr(int index, SCM_IOERR* out, int max);
int scm_add_watcher(int index, uint32_t flags, uint32_t threshold, scm_watch_fn callback);
int scm_del_watcher(int index, scm_watch_fn callback);
void scm_watch_count(int index);
void scm_watch_check(int index);

// ---- the storage-controller lock ----
// Modes: 0 NAND and NOR, 1 and 2 unused routes, 3 SD slot 0, 4 SD slot 1, 5 keep the route.
inline constexpr int SCM_DEV_NAND = 0;
inline constexpr int SCM_DEV_SD0 = 3;
inline constexpr int SCM_DEV_SD1 = 4;
inline constexpr int SCM_DEV_KEEP = 5;
int scm_dev_lock(int mode, int take);
int scm_dev_unlock(int take);

// The flash I/O controller.
inline constexpr uint32_t FIO_CTR = FIO_BASE + 0x000;
inline constexpr uint32_t FIO_STA = FIO_BASE + 0x004;
inline constexpr uint32_t FIO_DMACTR = FIO_BASE + 0x080;
inline constexpr uint32_t FIO_DMASTA = FIO_BASE + 0x08c;
inline constexpr uint32_t FIO_REG150 = FIO_BASE + 0x150;
inline constexpr uint32_t FIO_REG1D0 = FIO_BASE + 0x1d0;
inline constexpr uint32_t FIO_REG24C = FIO_BASE + 0x24c;
void storage_irq16_handler(VP_INT arg);
void storage_irq17_handler(VP_INT arg);

// The boot medium: 3 the SD card of slot 0, 11 of slot 1, anything else the NAND. This system
// boots from the NAND.
inline constexpr int STG_BOOT_DEVICE = -1;
int stg_boot_device();
int stg_req_status(uint32_t status);
int scm_hold_insert(int index, int flag);
void storage_sync_cf_sd();
