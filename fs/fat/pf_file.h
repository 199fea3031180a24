// The FAT library's open files: handles, file data, rename, attributes, time stamps, status,
// the current directory and cluster editing.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_base.h"
#include "pf_volume.h"

// ---- open files ----
// The cluster-link buffer a caller hands to a file.
struct PF_CLINK_DESC {
  uint32_t* entries;
  uint32_t count;
  uint16_t interval_m1;
};
// The state of an open file.
struct PF_FSTAT {
  uint32_t size;
  uint32_t position;
  uint32_t allocated_beyond;  // bytes allocated beyond the size
  uint32_t whole_slack;       // whole clusters after the one holding the last byte, in bytes
  uint32_t lock_flags;
  PF_HANDLE* owner;
  uint32_t handle_locks;
  uint32_t file_locks;
};
bool pf_handle_valid(const PF_HANDLE* h);
int32_t pf_handle_check(PF_HANDLE* h);
void pf_handle_record(PF_HANDLE* h, int32_t rc);
void pf_handle_seek_raw(PF_HANDLE* h, uint32_t pos);
void pf_handle_pair_clear(PF_HANDLE* h);
void pf_handle_bind(PF_HANDLE* h);
void pf_handle_unbind(PF_HANDLE* h);
void pf_fnode_forget(PF_FNODE* fn, uint32_t index);
PF_FNODE* pf_fnode_get(PF_VOLUME* vol, const PF_DIRENT* ent);
int32_t pf_file_is_open(const PF_DIRENT* ent);
const PF_DIRENT* pf_find_open(const PF_DIRENT* ent);
int32_t pf_open_entry(PF_DIRENT* ent, uint32_t mode, PF_HANDLE** out);
int32_t pf_open_core(const PF_STR* path, uint32_t mode, PF_HANDLE** out);
int32_t pf_close_core(PF_HANDLE* h);
int32_t pf_remove_entry(PF_DIRENT* ent);
int32_t pf_remove_entry_checked(PF_VOLUME* vol, PF_DIRENT* ent);
int32_t pf_remove_core(const PF_STR* path);
int32_t pf_handle_error(PF_HANDLE* h);
int32_t pf_feof_core(PF_HANDLE* h);
int32_t pf_ftell_core(PF_HANDLE* h, uint32_t* pos);
int32_t pf_fsetclstlink_core(PF_HANDLE* h, uint32_t mode, const PF_CLINK_DESC* desc);
int32_t pf_flock_acquire(PF_HANDLE* h, PF_HANDLE* owner);
void pf_flock_release(PF_HANDLE* h);
void pf_flock_reset();
int32_t pf_flock_count();
int32_t pf_lock_core(PF_HANDLE* h, uint32_t mode);
int32_t pf_fstat_handle(PF_HANDLE* h, PF_FSTAT* out);
void pf_volume_files_reset(PF_VOLUME* vol);

// ---- file data ----
int32_t pf_read_core(void* buf, uint32_t size, uint32_t count, PF_HANDLE* h, uint32_t* items);
int32_t pf_write_core(const void* buf, uint32_t size, uint32_t count, PF_HANDLE* h,
                      uint32_t* items);
int32_t pf_write_bytes(PF_HANDLE* h, const void* buf, uint32_t n, uint32_t* written);
int32_t pf_alloc_at_end(PF_HANDLE* h, uint32_t n, uint32_t* bytes, uint32_t* first_sector);
int32_t pf_seek_core(PF_HANDLE* h, int32_t offset, int32_t origin);
int32_t pf_setpos_core(PF_HANDLE* h, const uint64_t* pos);
int32_t pf_fsync_core(PF_HANDLE* h);
int32_t pf_prealloc_core(PF_HANDLE* h, uint32_t n, uint32_t* reserved);
int32_t pf_trim_clusters(PF_HANDLE* h);
int32_t pf_trim_core(PF_HANDLE* h);
int32_t pf_extend_to(PF_VOLUME* vol, PF_HANDLE* h, uint32_t s, int flush);
int32_t pf_setsize_core(PF_HANDLE* h, uint32_t s);
int32_t pf_setsize_path(const PF_STR* path, uint32_t s);
int32_t pf_slack_bytes(PF_HANDLE* h, uint32_t* out);

// ---- rename, attributes, time stamps, status, current directory ----
// Time stamps: creation, write and access, full years; 0xFFFF in a field keeps the stored value.
struct PF_TIMES {
  uint16_t c_year, c_month, c_day, c_hour, c_minute, c_second, c_fine;
  uint16_t w_year, w_month, w_day, w_hour, w_minute, w_second, w_spare;
  uint16_t a_year, a_month, a_day;
};
static_assert(sizeof(PF_TIMES) == 34);
// The status of a path.
struct PF_STAT {
  uint32_t size;
  uint16_t adate;
  uint16_t wtime;
  uint16_t wdate;
  uint16_t ctime;
  uint16_t cdate;
  uint16_t fine;
  uint8_t attr;
};
int32_t pf_is_ancestor(PF_VOLUME* vol, uint32_t d, uint32_t target, int* inside);
int32_t pf_rename_core(const PF_STR* from, const PF_STR* to, int move);
int32_t pf_attrib_core(const PF_STR* path, uint32_t word);
int32_t pf_attribdir_core(const PF_STR* path, uint32_t word);
int32_t pf_stat_core(const PF_STR* path, PF_STAT* out);
int32_t pf_get_times_core(const PF_STR* path, PF_TIMES* out);
int32_t pf_set_times_core(const PF_STR* path, const PF_TIMES* in);
int32_t pf_chdir_core(const PF_STR* path);

// ---- cluster editing ----
int32_t pf_cinsert_core(const PF_STR* path, uint32_t a, uint32_t b, uint32_t* out);
int32_t pf_cdelete_core(const PF_STR* path, uint32_t a, uint32_t b, uint32_t* out);
int32_t pf_divide_core(const PF_STR* path1, const PF_STR* path2, uint32_t n);
int32_t pf_combine_core(const PF_STR* path1, const PF_STR* path2);
