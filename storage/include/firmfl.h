// The firmware update from a file: the two object stores (preferences and calibration) saved
// into backup files beside the firmware file, the images programmed, the translation-layer
// partitions whose layout the new firmware changes erased and re-created (the storage drives
// among them formatted), and the saved objects written back. And the other way: a firmware
// file generated from the images in the flash partitions.
//
// Backup file nvd_<i>.bin in the root of the firmware file's drive: bytes 0-183 the update
// context (FIRMFL_CTX) as it stood when the file was written, from byte 512 the objects present
// in the store, in id order. A valid file is 512 + total bytes long.
//
// Before a post-processing erases anything it records in both backup files which partitions it
// rebuilds. A pass cut short is finished by the next: "postpro" and a new update (whose backup
// keeps such a file rather than saving the store in doubt over it) rebuild those partitions
// again and write the objects back. A store that holds no object while its backup file holds
// some is written back too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ff.h"
#include "flprog.h"

enum : int {
  FIRMFL_ERR = -1,
  FIRMFL_ERR_BACKUP = -17,
  FIRMFL_ERR_RESTORE = -18,
};

inline constexpr int FIRMFL_NFTL_PARTS = 5;
inline constexpr uint32_t FIRMFL_DATA_AT = 512;  // where a backup file's objects begin

struct FIRMFL_NVD_BACKUP {
  uint32_t count;      // objects of the instance (5)
  uint32_t copied;     // objects saved
  uint32_t offset[5];  // of object k: the sizes of objects 0 to k-1
  uint32_t size[5];    // 0: absent
  char name[16];       // the backup file, zero-terminated
  uint32_t total;
  uint32_t largest;
};
static_assert(sizeof(FIRMFL_NVD_BACKUP) == 72);
static_assert(offsetof(FIRMFL_NVD_BACKUP, offset) == 8 && offsetof(FIRMFL_NVD_BACKUP, size) == 28);
static_assert(offsetof(FIRMFL_NVD_BACKUP, name) == 48 && offsetof(FIRMFL_NVD_BACKUP, total) == 64);

struct FIRMFL_CTX {
  char path[32];       // the firmware file as given (its first 32 characters)
  uint8_t changed[5];  // per translation-layer partition: its layout changes
  uint8_t keep;        // leave the backup files in place
  uint8_t zero[2];
  FIRMFL_NVD_BACKUP nvd[2];
};
static_assert(sizeof(FIRMFL_CTX) == 184);
static_assert(offsetof(FIRMFL_CTX, changed) == 32 && offsetof(FIRMFL_CTX, keep) == 37);
static_assert(offsetof(FIRMFL_CTX, nvd) == 40 && offsetof(FIRMFL_CTX, nvd) + 72 == 112);

inline constexpr uint32_t FIRMFL_CTX_SIZE = sizeof(FIRMFL_CTX);
void firmfl_ctx_to(const FIRMFL_CTX& c, uint8_t out[FIRMFL_CTX_SIZE]);
FIRMFL_CTX firmfl_ctx_from(const uint8_t in[FIRMFL_CTX_SIZE]);

int firmfl_prog(const char* path, flprog_progress progress, void* arg);
int firmfl_prog_only(const char* path, flprog_progress progress, void* arg);
int firmfl_prepro(const char* path);
int firmfl_postpro(const char* path);
int firmfl_gen(const char* path, int count, const char* const* names, flprog_progress progress,
               void* arg);

int firmfl_backup_nvd(FIRMFL_CTX* ctx);
int firmfl_restore_nvd(int inst, FIRMFL_CTX* ctx);
int firmfl_restore(FF_FILE* file, FIRMFL_CTX* ctx);
int flprog_post_process(FF_FILE* file, FIRMFL_CTX* ctx);

void firmfl_fill_head(FWPROG_HEAD* head);
int firmfl_gen_image(FF_FILE* file, PTB_ENTRY* entry, uint32_t first, uint32_t count,
                     flprog_progress progress, void* arg);
void firmfl_print_header(const char* name, const PTB_ENTRY& entry);
