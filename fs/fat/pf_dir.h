// The FAT library's directories: cursors over entries, look-ups, search records, directory
// handles and tree operations.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_base.h"
#include "pf_name.h"
#include "pf_volume.h"

// ---- directories ----
inline constexpr uint32_t PF_DIR_NOINDEX = 999999;

// A cursor over the entries of one directory.
struct PF_DIR_CURSOR {
  uint32_t index;
  PF_VOLUME* vol;
  PF_CHAIN chain;
  int32_t sec_index;   // directory sector of the current entry, -1 none
  uint32_t sector;     // its volume sector, PF_NO_SECTOR beyond the end
  uint16_t offset;
  uint16_t mask;       // entries per sector - 1
  uint8_t entry[32];   // the current entry as last read
  uint8_t shift;       // log2 of entries per sector
  uint32_t start;      // the directory's start cluster, which the chain walks from
  PF_PAIR pair;
};

int32_t pf_dir_init(PF_DIR_CURSOR* cur, PF_VOLUME* vol, uint32_t start, uint32_t index);
// A cursor standing on a known entry (for deletion): it can step back, not forward.
void pf_dir_at(PF_DIR_CURSOR* cur, PF_VOLUME* vol, uint32_t sector, uint16_t offset);
int32_t pf_dir_seek(PF_DIR_CURSOR* cur, uint32_t index, int extend);
int32_t pf_dir_next(PF_DIR_CURSOR* cur, int extend);
int32_t pf_dir_reread(PF_DIR_CURSOR* cur);
int32_t pf_dir_prev(PF_DIR_CURSOR* cur);
int pf_dir_at_end(PF_DIR_CURSOR* cur);
// The at-end test that also reports a read failure of the next sector.
int32_t pf_dir_end_check(PF_DIR_CURSOR* cur, int* end);
// Steps the cursor over the entries from where it stands up to the directory's end or its first
// never-used entry, deleted and long-name entries included, until `visit` returns true for one.
template <typename Visit>
int32_t pf_dir_each(PF_DIR_CURSOR* cur, Visit visit) {
  for (;;) {
    int end = 0;
    int32_t rc = pf_dir_end_check(cur, &end);
    if (rc) return rc;
    if (end || cur->entry[0] == 0) return PF_OK;
    if (visit(cur->entry)) return PF_OK;
    rc = pf_dir_next(cur, 0);
    if (rc == PF_E_RANGE) return PF_OK;
    if (rc) return rc;
  }
}
// A live file's or directory's short entry: neither deleted, nor a long-name part, nor a label.
inline bool pf_is_file_entry(const uint8_t* e) {
  return e[0] != 0xE5 && (e[11] & 0x0F) != 0x0F && !(e[11] & 0x08);
}
void pf_dir_fill_entry(PF_DIR_CURSOR* cur, PF_DIRENT* ent);
int32_t pf_dir_search(PF_DIR_CURSOR* cur, PF_DIRENT* out, const PF_PATTERN* pat, uint32_t mask,
                      int* found, uint32_t* index, uint32_t* count, int start_mode);
int32_t pf_dir_lookup(PF_VOLUME* vol, uint32_t start, PF_DIRENT* out, uint32_t from,
                      const PF_PATTERN* pat, uint32_t mask, uint32_t* count, uint32_t* index);
int32_t pf_find_by_cluster(PF_DIR_CURSOR* cur, PF_DIRENT* out, uint32_t cluster, int* found);
PF_VOLUME* pf_volume_of_path(const PF_STR* path);
const uint8_t* pf_path_after_drive(const PF_STR* path);
int32_t pf_next_component(const PF_STR* path, const uint8_t** pos, PF_STR* comp, int wild);
int32_t pf_split_path(const PF_STR* path, PF_STR* dir, PF_STR* last, int wild);
int32_t pf_walk_path(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path, int wild,
                     int stop_before_last, PF_STR* last);
int32_t pf_find_entry(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path);
int32_t pf_find_parent(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path, PF_STR* last);
int32_t pf_find_free_slots(PF_DIRENT* out, uint32_t n, PF_VOLUME* vol, uint32_t dir_start,
                           uint32_t sectors[2], const PF_PATTERN* name, uint32_t mask,
                           uint32_t* index);
// The hints a big directory keeps (where its entries in use and its free entries begin, the
// names it holds): a new entry written in the run the free-slot search handed out, an entry
// marked deleted, and every hint of a volume forgotten.
void pf_dir_hint_added(PF_VOLUME* vol, uint32_t dir_start, const PF_DIRENT* rec);
void pf_dir_hint_freed(const PF_DIRENT* rec);
void pf_dir_hints_forget(PF_VOLUME* vol);
PF_DNODE* pf_find_open_dir(const PF_DIRENT* ent);
void pf_dir_reset(PF_VOLUME* vol);

// ---- search records, directory handles, tree operations ----
// The search record of findfirst and findnext.
struct PF_DTA {
  uint32_t spare;
  void* handle;          // a file or directory handle opened through the record
  PF_VOLUME* vol;        // null: no valid search
  uint32_t dir_start;
  uint32_t next;         // index of the next entry to examine
  uint32_t pattern_flags;  // 1: 8-bit pattern, 2: UTF-16 pattern (both forms kept)
  uint32_t lengths;      // low half: name length of the match; high half: the directory's path length
  uint8_t lfn_count;
  uint8_t ordinal;
  uint8_t checksum;
  uint8_t mask;
  char pattern8[520];
  uint16_t wtime;
  uint16_t wdate;
  uint32_t size;
  uint8_t attr;
  char short_name[13];
  char long8[522];
  pf_wchar pattern16[260];
  pf_wchar short16[13];
  pf_wchar long16[256];
};
int32_t pf_findfirst_core(const PF_STR* path, uint32_t mask, PF_DTA* d);
int32_t pf_findnext_core(PF_DTA* d);
int32_t pf_opendir_core(const PF_STR* path, PF_DIR_HANDLE** out);
int32_t pf_closedir_core(PF_DIR_HANDLE* h);
int32_t pf_readdir_core(PF_DIR_HANDLE* h, char* buf);
int32_t pf_telldir_core(PF_DIR_HANDLE* h, uint32_t* pos);
int32_t pf_seekdir_core(PF_DIR_HANDLE* h, int32_t pos);
int32_t pf_fchdir_core(PF_DIR_HANDLE* h);
int32_t pf_remove_pattern_core(const PF_STR* dir, const PF_STR* pattern, uint32_t flags,
                               uint32_t* count);
int32_t pf_rmtree_core(const PF_STR* path);
// Shows `visit` every file and directory of the volume with the start cluster of the directory
// that holds it, parents before what they hold; the first failing answer ends the walk.
int32_t pf_tree_visit(PF_VOLUME* vol, int32_t (*visit)(void* ctx, const PF_DIRENT* e, uint32_t dir),
                      void* ctx);
int32_t pf_chmoddir_core(const PF_STR* dir, const PF_STR* pattern, uint32_t flags, uint32_t attr,
                         uint32_t* count);
