// The FAT library's entries: creation, deletion, mkdir and rmdir.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_base.h"
#include "pf_dir.h"
#include "pf_volume.h"

// ---- entries, mkdir and rmdir ----
// What a mkdir reports about the directory it made.
struct PF_MKDIR_INFO {
  int32_t parent_len;
  uint32_t parent_start;
  uint32_t slot;
  PF_DIRENT ent;
};
int32_t pf_unique_tail(char* text, uint32_t dir_start, PF_VOLUME* vol);
int32_t pf_new_entry(PF_DIRENT* rec, const PF_STR* name, uint8_t attr, int set_times,
                     const PF_DIRENT* parent, PF_VOLUME* vol);
int32_t pf_write_sfn(PF_DIRENT* rec, int set_archive);
int32_t pf_write_entry(PF_DIRENT* rec, const uint32_t sectors[2], int set_archive);
int32_t pf_delete_entry(PF_DIRENT* rec, PF_DIR_CURSOR* cur);
int32_t pf_init_dir_cluster(PF_VOLUME* vol, uint32_t first, uint32_t n, int dots,
                            const PF_DIRENT* rec, const PF_DIRENT* parent);
int32_t pf_mkdir_core(PF_VOLUME* vol, const PF_STR* path, PF_MKDIR_INFO* info);
int32_t pf_mkdir_path(const PF_STR* path, PF_MKDIR_INFO* info);
int32_t pf_rmdir_empty(PF_VOLUME* vol, PF_DIRENT* rec, PF_DIR_CURSOR* at);
int32_t pf_rmdir_core(const PF_STR* path);
int32_t pf_set_attr_core(PF_DIRENT* rec, uint32_t word);
