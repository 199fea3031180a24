// The FAT library's volume operations: device information, labels, buffer modes, FSInfo, sync,
// volume configuration, name modes and code pages, cluster-link pools and format.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_base.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_volume.h"

// ---- volume operations ----
struct PF_LABEL_INFO {
  char name[12];
  uint8_t attr;
  uint32_t date;
  uint32_t time;
};
int32_t pf_getdev_core(int letter, PF_DEVINFO* out);
int32_t pf_setvol_core(int letter, const PF_STR* label);
int32_t pf_getvol_core(int letter, PF_LABEL_INFO* out);
int32_t pf_remove_label(int letter);
int32_t pf_setbufmode_core(int letter, uint32_t mode);
int32_t pf_setupfsi_core(int letter, uint32_t flags);
int32_t pf_sync_core(int letter, uint32_t mode);
int32_t pf_setvolcfg_core(int letter, const PF_VOLCFG* cfg);
int32_t pf_getvolcfg_core(int letter, PF_VOLCFG* out);
int32_t pf_set_tail_bitmap(int letter, uint32_t words, uint32_t* buf);
int32_t pf_set_name_mode(uint32_t mode);
int32_t pf_set_codepage(const PF_CODEPAGE_OPS* ops);
void pf_copy_label(const PF_VOLUME* vol, char out[12]);
int32_t pf_dta_op(PF_DTA* d, uint32_t op, uint32_t arg);
void pf_dta_from_mkdir(PF_DTA* d, PF_VOLUME* vol, const PF_MKDIR_INFO* info, const PF_STR* name);
// The cluster-link pool of a volume: ten slices of `per_file` entries, one per file record.
struct PF_VOLLINK {
  uint32_t* entries;
  uint32_t per_file;
  uint16_t interval;  // link interval minus one
};
int32_t pf_set_volume_link(int letter, uint32_t mode, const PF_VOLLINK* rec);
int32_t pf_format_volume(int letter, uintptr_t param);
