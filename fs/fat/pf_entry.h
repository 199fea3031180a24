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
// Writes `n` bytes at (sector, offset) through the cache; a short write is PF_E_IO.
int32_t pf_put_bytes(PF_VOLUME* vol, const void* data, uint32_t sector, uint32_t offset,
                     uint32_t n);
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

// ---- moves that reach the card in two steps ----
// A rename or move whose new entry cannot replace the old one in a single sector write marks
// the old entry as leaving and the new one as arriving (case-byte bits that other readers and
// fsck.fat ignore) and clears FAT[1]'s clean bit for as long as both may be on the card.
inline constexpr uint8_t PF_CASE_LEAVING = 0x40;
inline constexpr uint8_t PF_CASE_ARRIVING = 0x80;
inline constexpr uint8_t PF_CASE_MOVING = PF_CASE_LEAVING | PF_CASE_ARRIVING;
// Whether an entry's chain may have a second entry: a delete then leaves the chain alone.
inline bool pf_chain_maybe_shared(const PF_DIRENT* e) { return e->case_byte & PF_CASE_MOVING; }
// Sets the start cluster of directory `dir`'s ".." entry to `parent` (0 for a root).
int32_t pf_set_dotdot(PF_VOLUME* vol, uint32_t dir, uint32_t parent);
// At mount, on a card whose clean bit is cleared: every moving entry is found and each move
// settled (the new name kept when both are there, a moved directory's ".." set to the parent
// of the name kept), then the bit is set. A volume that cannot be settled keeps the bit cleared.
int32_t pf_moves_settle(PF_VOLUME* vol);
