// The DCF implementation's records: the one DCF record, its five drive contexts, the pool of
// twenty root records and the folder table, shared by the naming, the utilities, the number sets
// and the object operations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ff.h"
#include "mw/dmf.h"
#include "wstr.h"

inline constexpr int DCF_DRIVES = 5;
inline constexpr int DCF_DIRS = 900;  // folders 100 to 999
inline constexpr int DCF_PATH = 200;
inline constexpr int DCF_PENDING = 16;

// Ids of the objects still being written, oldest at the head: empty when head equals tail, full
// when the tail stands one before the head (15 ids).
struct dcf_ring {
  uint8_t head, tail;
  uint32_t ids[DCF_PENDING];
};

// An object as the card holds it: its files (the main file and its segments), companions and
// small file, protection and bytes.
struct dcf_ele {
  uint8_t files;
  uint8_t thm;    // a ".THM" file carries the number
  uint8_t ifo;    // a ".IFO" file carries the number
  uint8_t small;  // bit 0: a small file; bits 4 to 7: its container (1 MP4, 2 MOV, 4 MTS)
  uint32_t prot;  // 1 when any file is read-only
  uint32_t size;
};
static_assert(sizeof(dcf_ele) == 12 && offsetof(dcf_ele, prot) == 4);

// A node of the pending list: amounts met during a folder scan before their object.
struct dcf_pending_node {
  dcf_pending_node* prev;
  dcf_pending_node* next;
  uint32_t key;
  uint64_t amount;
};

// The naming copy of a root (lengths in UTF-16 units, terminators beside).
struct dcf_names {
  int32_t dmf_id;
  uint32_t dir_digits;
  uint32_t file_digits;
  uint32_t root_type;
  char16_t drive_path[65];
  char16_t suffix[9];
  char16_t prefix[17];
  char16_t root_name[9];
};

struct dcf_root {
  uint32_t index;  // 4 x context + root type
  uint8_t dmf_id, root_type, group, seg_count;
  uint16_t cur_flags, cur_mode;
  uint32_t cur_size;
  ID mutex;
  uint8_t dir_digits, file_digits;
  bool in_use;
  uint32_t last_id;  // new numbers are taken after this object
  uint32_t largest_id;
  uint32_t max_id;
  uint32_t smallest_id;  // max_id + 1 while empty
  uint32_t obj_count, prot_count, dir_count;
  uint64_t total_size;
  dcf_dir_info* search;
  dcf_dir_info* spare;  // never made
  dcf_dir_info* prev;
  dcf_dir_info* cur;
  dcf_dir_info* next;
  uint32_t cur_id;
  uint16_t* dir_counts;  // DCF_DIRS entries, folder number - 100
  dcf_ring ring;
  char16_t root_path[DCF_PATH];
  char16_t suffix[9];
  char16_t prefix[17];
  char16_t sep;
};

// The date index of a drive context: the days present (ascending FAT date keys, ended by the
// first entry not above 0), the current day and byte position in its file, the build file while
// a scan fills it, and the index folder on the date-sort drive ("A:\MISC\D\").
inline constexpr int DBX_DAYS = 256;
inline constexpr int DBX_PATH = 32;
struct dcf_dbx {
  uint32_t table[DBX_DAYS];
  int32_t cur;
  int32_t days;
  int32_t pos;
  FF_FILE* build;
  char16_t folder[12];
  char16_t letter;
  bool busy;  // a whole day is being deleted: object deletions leave its file alone
};

struct dcf_drive {
  int32_t slot;  // -1 free
  dcf_root* roots[4];
  int32_t dmf_id;
  dcf_names names;
  dcf_dirset* sets;  // 3 folder sets, made at the first rescan
  uint32_t flags;    // bit 0: keep counts; 0x10000 index card write-protected, 0x20000 unusable
  char16_t drive[3];
  dcf_dbx dbx;
};

struct dcf_record {
  bool inited;
  uint32_t root_count;
  int8_t type_table[DCF_DRIVES][4];
  dcf_drive drv[DCF_DRIVES];
  dcf_root roots[DCF_DRIVES * 4];
  int32_t act_drive;
  uint32_t status;
  uint16_t dir_marker[DCF_DIRS];
  char16_t dir_suffix[DCF_DIRS][9];
  DCF_CONFIG cfg;
  uint16_t date_drive;
  char16_t small_suffix[7];
  ID mutex;
  uint16_t letters[DCF_DRIVES];
  dcf_dirset set_block[DCF_DRIVES][3];
  int32_t id_var_count;  // id variables seen by init: the first becomes 0, the second 2
  int32_t* id_vars[2];
  int32_t fat_size, data_size;  // the active card's volume configuration, -1 after a failed set
  // The refresh task: busy while it works, bit 0 of `abort` asks a running scan to stop.
  volatile uint8_t busy;
  volatile uint8_t abort;
  int32_t rq_queue;
  ID rq_task;
  uint32_t request[32];  // a drive string, or {root record index, folder number, target}
  alignas(8) uint8_t rq_stack[9472];
};
extern dcf_record G_dcf;

// Blocks of the heap pool aligned to 32 bytes, for the records and bitmaps of the sets.
void* dcf_pool_get(uint32_t size);
int32_t dcf_pool_rel(void* p);

// The id word of the registration under way (the DMF entry's), which the init may rewrite.
int32_t* dmf_registering_id();

// ---- the record ----
// Whether a card manager's format word names a FAT volume.
bool dcf_fat_format(int32_t format);
// The active drive context after the card of the middleware's root drive passed its checks; null
// when there is none.
dcf_drive* dcf_active_drive();
// The root of a type in the active context; null (with its line) when it has none.
dcf_root* dcf_get_root(uint32_t root_type);
// The root records sharing the root's folder set (up to four, null-ended).
int32_t dcf_group_roots(const dcf_drive* d, const dcf_root* r, dcf_root** out);
dcf_dirset* dcf_root_dirset(const dcf_root* r);
// The direct load that stands in for the refresh task: the file-number set of folder `dir` of
// the root read from the card into `set`. 0, -1 when the folder cannot be read.
int32_t dcf_load_dir(dcf_root* r, int32_t dir, dcf_dir_info* set);
// Rescans the active drive's roots (folder table, folder sets, counts, search sets): the newest
// non-empty folder of each group before the return, the others by the refresh task, waited for
// unless `background` (then 0x4006000D is posted at once and 0x4006000E at the end).
int32_t dcf_rescan_active(bool background = false);
// Waits, in 50 ms steps, while the refresh task works.
void dcf_wait_idle();
// Reads the active card's volume configuration into fat_size and data_size; sets fat_size (kind
// 1) or data_size (kind 2) to a value that is not negative. 0, -1.
int32_t dcf_get_volcfg();
int32_t dcf_set_volcfg(int32_t kind, int32_t value);
// The folder and number of a new object (naming modes 0 to 3): the new id, -1, -2 or -3.
int32_t dcf_choose_new_id(dcf_drive* d, dcf_root* r);

// A directory-search record from the heap pool, given back by the guard; null (with its line)
// when the pool has none.
struct dcf_dta_guard {
  FF_DTA* dta = nullptr;
  dcf_dta_guard();
  ~dcf_dta_guard();
  dcf_dta_guard(const dcf_dta_guard&) = delete;
  dcf_dta_guard& operator=(const dcf_dta_guard&) = delete;
};
// The entry's long name, or its short name when it has none.
const char16_t* dcf_dta_name(const FF_DTA* d);

// ---- utilities that read a root ----
int32_t dcf_check_obj_id(uint32_t root_type, dcf_obj_id id);
int32_t dcf_root_check_id(const dcf_root* r, dcf_obj_id id);
int32_t dcf_dirname_to_num(const dcf_root* r, const char16_t* name, int32_t* out);
int32_t dcf_dirname_check(const dcf_root* r, const char16_t* name);
int32_t dcf_fn_check_name(const dcf_root* r, const char16_t* name);
int32_t dcf_fn_prefix_tail(const dcf_root* r, const char16_t* path, char16_t* out);
int32_t dcf_fn_prefix_tail_is_num(const dcf_root* r, const char16_t* path);
int32_t dcf_path_dirnum(const dcf_root* r, const char16_t* path);
int32_t dcf_path_set_dirnum(const dcf_root* r, char16_t* path, int32_t num);
void dcf_obj_dir_suffix(const dcf_root* r, dcf_obj_id id, char16_t* out);
int32_t dcfu_get_dir_suffix(const dcf_root* r, const char16_t* path, char16_t* out);
void dcfu_make_obj_fn(const dcf_root* r, dcf_obj_id id, const char16_t* ext, int32_t size,
                      char16_t* out, char16_t* folder);
void dcfu_make_obj_pattern(const dcf_root* r, dcf_obj_id id, char16_t* pattern, char16_t* folder);
int32_t dcfu_id_to_fn(dcf_obj_id id, char16_t* out, uint32_t root_type);
int32_t dcfu_fn_is_readonly(const dcf_root* r, const char16_t* path);
int32_t dcfu_obj_dir_exists(const dcf_root* r, dcf_obj_id id);
int32_t dcfu_create_obj_dir(dcf_drive* d, dcf_root* r, dcf_obj_id id);
int32_t dcfu_check_config(const dcf_names* n);
int32_t dcfu_find_root_by_config(const dcf_drive* d, const dcf_names* n, int32_t count);
int32_t dcfu_check_proot_by_fn(const dcf_drive* d, const char16_t* path, int32_t count);
int32_t dcfu_check_dcfr_by_fn(const dcf_drive* d, const char16_t* path);

// The name part of a path (after its last separator); the folder part with its separator (-1
// when there is none); whether the `n` characters before the last dot are digits.
const char16_t* dcf_base_name(const char16_t* path);
// The object id of a path with the root's digits; 0 for an empty, overlong or unfit name.
dcf_obj_id dcf_path_obj_id(const dcf_root* r, const char16_t* path);
int32_t dcf_folder_of(const char16_t* path, char16_t* out);
int32_t dcf_fn_digits_before_dot(const char16_t* name, uint32_t n);

// ---- sets of a root ----
int32_t dcf_alloc_window_sets(dcf_root* r);
int32_t dcf_alloc_search_set(dcf_root* r);
int32_t dcf_root_reset_counts(dcf_root* r, int32_t keep);
int32_t dcf_add_obj_to_sets(dcf_root* r, dcf_obj_id id, uint32_t flags, uint64_t size,
                            int32_t target);
int32_t dcf_sub_obj_size(dcf_root* r, dcf_obj_id id, uint64_t size);
int32_t dcf_add_obj_size(dcf_root* r, dcf_obj_id id, uint64_t size);
int32_t dcf_update_protect_count(dcf_root* r, dcf_obj_id id, int32_t on);
int32_t dcf_obj_pos(dcf_root* r, dcf_obj_id id);
int32_t get_dcf_ele_fnum_at_pos(const dcf_root* r, int32_t k);
int32_t dcf_next_obj(dcf_root* r, dcf_obj_id id);
int32_t dcf_prev_obj(dcf_root* r, dcf_obj_id id);
int32_t dcf_set_cur_obj(dcf_root* r, dcf_obj_id id);
// Brings folder `dir` into the current set and the folders with objects before and after it
// (wrapping) into the previous and next sets. 0, -1.
int32_t dcf_load_window(dcf_root* r, int32_t dir);

// ---- elements ----
// The element of object `id` of the root; `path` (may be null) receives its main file.
int32_t get_ele_info(dcf_root* r, dcf_ele* out, dcf_obj_id id, char16_t* path);
// The element of the object whose file is `path`.
int32_t check_dcf_ele_by_fn(dcf_root* r, const char16_t* path, dcf_ele* out);
// Makes every file of the object read-only when one of them is; `prot` tells which.
int32_t dcfu_obj_protect_sync(dcf_root* r, dcf_obj_id id, uint32_t* prot);
// Renames the object's files (companions aside) to extension `ext`.
int32_t dcfu_set_obj_ext(dcf_root* r, dcf_obj_id id, const char16_t* ext);
// Takes a deleted object (or `size` bytes of a deleted segment file) out of the root's counters.
int32_t del_dcf_ele(dcf_root* r, dcf_obj_id id, uint64_t size, const char16_t* path);
// Accounts an object copied from one drive context into another: 0, 1 when it replaced an
// existing destination object, -1.
int32_t copy_dcf_ele(uint32_t root_type, int32_t src_ctx, int32_t dst_ctx, dcf_obj_id src_id,
                     dcf_obj_id dst_id, const char16_t* dst_path);
int32_t dcfu_copy_ele_checked(uint32_t root_type, int32_t src_ctx, int32_t dst_ctx,
                              dcf_obj_id src_id, dcf_obj_id dst_id, const char16_t* dst_path);

void dcf_ring_init(dcf_ring* ring);
int32_t dcf_ring_push(dcf_ring* ring, dcf_obj_id id);
int32_t dcf_ring_remove(dcf_ring* ring, dcf_obj_id id);
int32_t dcf_ring_has(const dcf_ring* ring, dcf_obj_id id);
// Adds the sizes of the written objects of the root's ring to its counters (and to `second`'s).
int32_t dcf_ring_settle(dcf_root* r, dcf_root* second);

int32_t dcf_pending_add(dcf_pending_node** list, uint32_t key, uint64_t amount);
uint64_t check_pending_dcf_ele(dcf_pending_node** list, uint32_t key);
int32_t release_pending_list(dcf_pending_node** list);

// ---- the object list ----
// A list of objects by key, in one block of 30000 entries taken at creation. Adding stops at the
// limit (1000 at first, `max_file_num` after a sort); thumbnails and entries of kind 7 each raise
// it by one, so that they do not take the place of an object.
inline constexpr uint32_t DCF_OBJLIST_ENTRIES = 30000;
inline constexpr uint32_t DCF_OBJLIST_FIRST_LIMIT = 1000;
inline constexpr uint8_t DCF_OBJLIST_FREE_KIND = 7;
struct dcf_objlist_entry {
  uint8_t tag;
  uint8_t kind;
  uint32_t key;
  uint32_t value;
  char16_t name[17];
  char16_t ext[5];
};
static_assert(sizeof(dcf_objlist_entry) == 56 && offsetof(dcf_objlist_entry, key) == 4 &&
              offsetof(dcf_objlist_entry, name) == 12 && offsetof(dcf_objlist_entry, ext) == 46);
static_assert(sizeof(dcf_objlist_entry) * DCF_OBJLIST_ENTRIES == 1680000);
struct dcf_objlist {
  uint32_t count;
  dcf_objlist_entry* entries;
  uint32_t limit;
};
// Takes the block (-1 when the pool has none) and starts empty at the first limit; free gives the
// block back. Each 0 / -1.
int32_t dcf_objlist_create(dcf_objlist* list);
int32_t dcf_objlist_free(dcf_objlist* list);
// Name and extension (with its dot) are cut to the 16 and 4 units an entry holds.
int32_t dcf_objlist_add(dcf_objlist* list, uint8_t tag, uint8_t kind, uint32_t key, uint32_t value,
                        const char16_t* name, const char16_t* ext);
// The first entry with the key; -1 when none has it.
int32_t dcf_objlist_remove(dcf_objlist* list, uint32_t key);
// Ascending keys, heap-sorted; the limit becomes the folder's `max_file_num`.
int32_t dcf_objlist_sort(dcf_objlist* list);

// ---- the date index ----
// Opens the date index of the date-sort drive for the drive's rescan; enters an object scanned
// (with its main file's FAT date) or created (today), takes a deleted one out, and sorts the
// scans' entries into the day files after a full scan. Each 0, -1.
int32_t init_date_sort_file(dcf_drive* d);
int32_t dcf_date_scanned(dcf_root* r, dcf_obj_id id, uint16_t date);
int32_t dcf_date_created(dcf_root* r, dcf_obj_id id);
int32_t dcf_date_remove(dcf_root* r, dcf_obj_id id);
int32_t dcf_date_rebuild(dcf_drive* d);
// Whether the configuration (after the last rescan) keeps the date index.
bool dcf_date_sorting();
// The date-sorted command words; `served` tells whether the word is one of them.
int32_t dcf_date_command(uint32_t cmd, uintptr_t arg, bool* served);

// The index files and their walk (a drive context's own index; every call -1 while the context
// is missing or its index unusable). Keys are FAT dates.
uint32_t dbx_key(uint32_t year, uint32_t month, uint32_t day);
void dbx_key_ymd(uint32_t key, uint32_t* year, uint32_t* month, uint32_t* day);
int32_t init_date_sort_file(dcf_drive* d, uint16_t index_letter);
int32_t dbx_build_add(dcf_drive* d, uint32_t key, uint32_t id);
int32_t dbx_build_append(dcf_drive* d, uint32_t key, uint32_t id);
int32_t dbx_build_sort(dcf_drive* d);
int32_t insert_to_date_seg(dcf_drive* d, uint32_t id, uint32_t year, uint32_t month, uint32_t day);
int32_t dbx_insert_sorted(dcf_drive* d, uint32_t id, uint32_t key);
int32_t delete_from_data_seg(dcf_drive* d, const char16_t* path, uint32_t id);
int32_t delete_files_in_one_date_seg_fdate(dcf_drive* d, dcf_root* r, uint32_t key);
int32_t dbx_delete_day(dcf_drive* d, dcf_root* r, uint32_t year, uint32_t month, uint32_t day);
int32_t dbx_day_count(const dcf_drive* d, uint32_t key);
int32_t dbx_day_amount(const dcf_drive* d);
int32_t dbx_day_index(const dcf_drive* d, uint32_t key);
int32_t dbx_day_index_ymd(const dcf_drive* d, uint32_t y, uint32_t m, uint32_t day);
int32_t dbx_set_day(dcf_drive* d, uint32_t y, uint32_t m, uint32_t day);
int32_t dbx_select_day(dcf_drive* d, uint32_t key);
int32_t dbx_cur_day(const dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day);
int32_t dbx_cur_day_key(const dcf_drive* d, uint32_t* key);
int32_t dbx_next_day(dcf_drive* d, uint32_t* key);
int32_t dbx_prev_day(dcf_drive* d, uint32_t* key);
int32_t dbx_first_day(dcf_drive* d, uint32_t* key);
int32_t get_last_date_seg(dcf_drive* d, uint32_t* key);
int32_t dbx_next_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day);
int32_t dbx_prev_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day);
int32_t dbx_first_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day);
int32_t dbx_last_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day);
int32_t dbx_day_first_file(dcf_drive* d);
int32_t dbx_day_last_file(dcf_drive* d);
int32_t dbx_day_next_file(dcf_drive* d);
int32_t dbx_day_prev_file(dcf_drive* d);
int32_t dbx_day_cur_file(dcf_drive* d);
int32_t dbx_is_day_first_file(dcf_drive* d, uint32_t id);
int32_t dbx_is_day_last_file(dcf_drive* d, uint32_t id);
int32_t get_file_pos_date_seg(dcf_drive* d, uint32_t id);
int32_t dbx_file_pos_by_path(dcf_drive* d, const char16_t* path, uint32_t id);
int32_t dbx_global_pos(const dcf_drive* d);
int32_t dbx_next_file(dcf_drive* d);
int32_t get_prev_file_date_seg(dcf_drive* d);
int32_t get_first_file_date_seg(dcf_drive* d);
int32_t get_last_file_date_seg(dcf_drive* d);

// ---- objects ----
// Deletes every file of number `id` before a cyclic number is taken again; -1 when one of them is
// protected.
int32_t dcf_recycle_number(dcf_drive* d, dcf_root* r, dcf_obj_id id);
// The object commands (deletion, copies, protection, segment names); `served` tells whether the
// word is one of them.
int32_t dcf_obj_command(uint32_t cmd, uintptr_t arg, bool* served);
// The browsing, facts, companion-file and folder commands; `served` as above.
int32_t dcf_browse_command(uint32_t cmd, uintptr_t arg, bool* served);
// The temporary-file check's shortcut: when `ref` is the folder set's last video object, 0 with
// its ".IDX" name in `out` when that file is on the card, else -1; 1 for any other reference.
int32_t dcf_check_tmp_last(char16_t* out, const char16_t* ref);

// Calls `each(path, dta)` for every file (folders aside) matching `pattern` in `folder` (a path
// ending in a separator); `each` returns false to stop. 0, -1 when no search record was had.
template <typename F>
int32_t dcf_each_file(const char16_t* folder, const char16_t* pattern, F each) {
  dcf_dta_guard g;
  if (!g.dta) return -1;
  char16_t path[DCF_PATH + 80] = {};
  wstrcpy(path, folder);
  wstrcat(path, pattern);
  const size_t at = wstrlen(folder);
  for (int rc = ff_findfirst(reinterpret_cast<const char*>(path), 0x7F, g.dta); rc >= 0;
       rc = ff_findnext(g.dta)) {
    if (g.dta->attr & 0x10) continue;
    const char16_t* name = dcf_dta_name(g.dta);
    if (at + wstrlen(name) >= DCF_PATH + 80) continue;  // longer than any path the layer keeps
    path[at] = 0;
    wstrcat(path, name);
    if (!each(static_cast<const char16_t*>(path), static_cast<const FF_DTA*>(g.dta))) break;
  }
  return 0;
}

// Calls `act(path)` on every file `pick(name, dta)` chooses. The names are gathered in rounds
// from a pool block before any is acted on, so that no search runs over entries just changed;
// `act` must change a file so that `pick` passes it over afterwards. 0, -1 when `act` failed
// (the walk stops there) or no block was had.
template <typename P, typename A>
int32_t dcf_each_file_then(const char16_t* folder, const char16_t* pattern, P pick, A act) {
  constexpr int BATCH = 32;
  constexpr uint32_t UNITS = DCF_PATH + 80;
  auto* todo = static_cast<char16_t*>(dcf_pool_get(BATCH * UNITS * sizeof(char16_t)));
  if (!todo) return -1;
  int32_t rc = 0;
  for (bool more = true; more && rc == 0;) {
    int k = 0;
    more = false;
    dcf_each_file(folder, pattern, [&](const char16_t* path, const FF_DTA* d) {
      if (!pick(dcf_dta_name(d), d)) return true;
      if (k == BATCH) {
        more = true;
        return false;
      }
      wstrcpy(todo + k++ * UNITS, path);
      return true;
    });
    for (int i = 0; i < k && rc == 0; ++i)
      if (act(static_cast<const char16_t*>(todo + i * UNITS)) < 0) rc = -1;
  }
  dcf_pool_rel(todo);
  return rc;
}
