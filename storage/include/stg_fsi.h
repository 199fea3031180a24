// Drive services between the card manager and the FAT file system: whether a FAT32 volume trusts
// its FSInfo sector, the block drivers' caches of that sector, a fast free-cluster count read
// straight from the FAT, the clearing of new directory clusters, and the format of a drive by
// its letter. Drives are named by their index (letter 'a' + index).
#pragma once
#include <cstdint>

// FSInfo flags: drives a to n.
inline constexpr int STG_FSI_DRIVES = 14;

// Modes of pf_setupfsi: use the FSInfo sector, do not use it, obtain the free count now, drop it.
inline constexpr uint32_t STG_FSI_USE = 1;
inline constexpr uint32_t STG_FSI_NOUSE = 2;
inline constexpr uint32_t STG_FSI_LOAD = 4;
inline constexpr uint32_t STG_FSI_DROP = 8;

// Results of stg_fsi_cache_set.
inline constexpr int STG_FSI_NOT_PRESENT = -1;
inline constexpr int STG_FSI_NOT_MECHANICAL = -2;
inline constexpr int STG_FSI_NOT_FAT32 = -3;
inline constexpr int STG_FSI_FAILED = -4;

// ---- FSInfo flags: 1 the drive mounts with FSInfo in use ----
void stg_set_fsi_flag(int index, int on);
int stg_get_fsi_flag(int index);
int stg_get_fs_fsi(int index);
// Not supported: always -1.
int stg_set_fs_fsi(int index, int on);

// ---- the fast free-cluster count as the file system's hook ----
// 1 installs it (and answers 1), 0 removes it (and answers 0).
int stg_fast_ecn_enable(int on);
int stg_fast_ecn_enabled();

// ---- the FSInfo caches of the block drivers ----
int stg_locked_write(int index, const void* buf, uint32_t sector, uint32_t count);
// Mode 0 off; 1 on for a mechanical medium only; 2 on; any other mode off. 0 or one of the
// STG_FSI_ results.
int stg_fsi_cache_set(int index, int mode);
int stg_fsi_cache_status(int index);
int stg_fsi_flush(int index);

// ---- free space ----
// The cached FSInfo count when the drive has one, else the file system's count; 0 without a
// medium, -1 for no drive or a failure.
int stg_get_free_clusters(int index);
// The free clusters counted afresh from the FAT of a FAT32 volume, left in its FSInfo sector.
int stg_fat32_free_clusters(int index);
// Recounts a FAT32 volume's free clusters into its FSInfo sector; 0 or -1.
int fsi_sync(int index);

// ---- the medium ----
// Asks the drive's block driver to examine its medium's format again.
void stg_check_format(int index);
// Formats a drive through its block driver and sets up its FSInfo handling; 0 or negative.
int stg_format_drive(char letter, const char* options);
// The bus speed of the SD card behind a drive letter: mode 0 the speed it was set up at, 2 high
// speed forced; 0, or -1 (no SD card behind the letter, or the card refuses).
int stg_set_card_speed(char letter, int mode);

// ---- the file system's hooks ----
// The free clusters of the drive's FAT32 volume, counted from the first FAT read in pieces of
// `chunk` sectors (0: as large as memory allows, up to 256). -1 no buffer, -2 not a FAT32
// volume, -3 a read failed.
int32_t stg_count_free_clusters(int32_t index, uint32_t chunk);
// Zeroes the `count` clusters that follow `cluster` in its chain (the cluster itself not).
// 0, or -1 when the volume cannot be read, a read or write fails, or the chain is broken.
int32_t stg_zero_clusters(int32_t index, uint32_t cluster, uint32_t count);

// Hands the storage layer (stg_links) and the file layer (ff_links) their entries of these
// services.
void stg_services_link();
