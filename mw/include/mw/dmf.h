// The media-file module: the DMF entry that routes file-management words to the implementation
// serving a drive and media class, the small dmf_ API of the editors, formats and players, and
// the camera-standard (DCF) implementation's naming, object ids, utilities and number sets.
// Paths and names are NUL-terminated UTF-16 strings (wstr.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"
#include "mw/mw.h"

// ---- the DMF entry ----
enum : uint32_t {
  DMF_REGISTER = 0xBC000001,
  DMF_CREATE_ROOT = 0xBC000002,
  DMF_NOP = 0xBC000003,
  DMF_FIND = 0xBC000004,
  DMF_SET = 0xBC000005,
  DMF_GET = 0xBC000006,
  DMF_SET_CUR_FILE = 0xBC000010,
  DMF_GET_CUR_FILE = 0xBC000011,
  DMF_GET_NEXT_FILE = 0xBC000012,
  DMF_GET_PREV_FILE = 0xBC000013,
  DMF_GET_FIRST_FILE = 0xBC000014,
  DMF_GET_LAST_FILE = 0xBC000015,
  DMF_IS_FIRST_FILE = 0xBC000016,
  DMF_IS_LAST_FILE = 0xBC000017,
  DMF_GET_FILE_MODE = 0xBC000019,
  DMF_GET_FILE_SIZE = 0xBC00001A,
  DMF_GET_FILE_POS = 0xBC00001B,
  DMF_GET_TOTAL_FNUM = 0xBC00001D,
  DMF_GET_TOTAL_FSIZE = 0xBC00001E,
  DMF_GET_TOTAL_FMODE = 0xBC00001F,
  DMF_CREATE_FILE = 0xBC000021,
  DMF_GET_COR_FILE = 0xBC000026,
  DMF_CHECK_COR_FILE = 0xBC000027,
  DMF_MERGE_FILE = 0xBC000024,
  DMF_GET_TMP_FILE = 0xBC000028,
  DMF_CHECK_TMP_FILE = 0xBC000029,
  DMF_GET_SPLIT_FILE = 0xBC00002A,
  DMF_GET_SEGMENT_NUM = 0xBC00002B,
  DMF_SET_LAST_ID = 0xBC00002C,
  DMF_GET_LAST_ID = 0xBC00002D,
  DMF_ADD_OBJ = 0xBC00002E,
  DMF_DEL_OBJ = 0xBC00002F,
  DMF_DEL_ALL_OBJECT = 0xBC000030,
  DMF_RESCAN = 0xBC000031,
  DMF_ID_TO_FN = 0xBC000032,
  DMF_FN_TO_ID = 0xBC000033,
  MW_DMF_SET_CONFIG = 0xBC000034,
  MW_DMF_GET_CONFIG = 0xBC000035,
  DMF_DEL_DIR = 0xBC000052,
  DMF_UPDATE_FSIZE = 0xBC00005A,
  DMF_DEL_ALL_DATE_SEG = 0xBC00005C,
  DMF_DEL_DATE_SEG = 0xBC00005D,
  DMF_RESCAN_WAIT = 0xBC00005E,
  DMF_MODIFY_FILE = 0xBC000060,
  DMF_SET_INTERNAL = 0xBC000061,
  DMF_GET_DIGITS = 0xBC000067,
  DMF_DIVIDE_FILE = 0xBC000068,
  DMF_GET_THUMB_BLOCKINFO = 0xBC000069,
  DMF_GET_FIRST_DIR = 0xBC000070,
  DMF_GET_NEXT_DIR = 0xBC000071,
  DMF_GET_PREV_DIR = 0xBC000072,
  DMF_GET_LAST_DIR = 0xBC000073,
  DMF_GET_BROWSE_DIR = 0xBC000074,
  DMF_SET_BROWSE_DIR = 0xBC000075,
  DMF_GET_DIR_COUNT = 0xBC000076,
  DMF_GET_MOVIE_SEGMENT_NUM = 0xBC000081,
  DMF_STATUS = 0xBC000090,
};

// Media classes (`vrtype`) and the DMF ids a class map entry holds.
enum : uint32_t { DMF_VR_IMAGE = 0, DMF_VR_SOUND = 1, DMF_VR_VIDEO = 2, DMF_VR_ALL = 3 };
inline constexpr int DMF_VRTYPES = 4;
enum : int32_t {
  DMF_ID_DCF = 0,     // strict camera-standard naming
  DMF_ID_SECOND = 1,  // a further implementation (none in this build)
  DMF_ID_FREE = 2,    // free naming, also the DCF implementation
  DMF_ID_NONE = 3,    // no storage: answered with the dummy path
  DMF_ID_UNSET = 4,   // not configured
};
// The id word of registration that lets the implementation choose.
inline constexpr int32_t DMF_ID_ANY = 0xff;
inline constexpr int DMF_ROOTS = 20;
inline constexpr const char16_t* DMF_DUMMY_PATH = u"A:\\DUMMY";

struct DCF_ROOT_CFG;

// The argument of DMF_CREATE_ROOT.
struct DMF_ROOT_REQ {
  uint16_t drive;  // letter
  uint32_t vrtype;
  int32_t dmf_id;
  const DCF_ROOT_CFG* cfg;
};

struct DMF_ROOT_ENTRY {
  uint16_t drive;
  uint32_t vrtype;
  int32_t dmf_id;
};

int32_t AMP_dmf_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);  // also in mw.h
// Clears the root table and the class map (every class "not configured"); the start-up's step.
void dmf_module_reset();
// A copy of the root table and its count, and of the class map (for the application's set-up).
int32_t dmf_root_table(DMF_ROOT_ENTRY* out, int32_t max);
int32_t dmf_vrtype_map(uint32_t vrtype);
// AMP_config_dmf's write of the class map: vrtype 3 writes all four entries; id 1 only for
// vrtype 2. 0, or -1 for a refused pair.
int32_t dmf_config_map(uint32_t vrtype, int32_t dmf_id);
// The application's rescan of a drive after its roots were made.
int32_t dmf_rescan_drive(const char16_t* drive);

// The dmf_ API (the serving id looked up on the current root drive, "X:").
int32_t dmf_create_file(uint32_t vrtype, const char16_t* ext, char16_t* out, uint32_t size,
                        uint16_t kind);
int32_t dmf_merge_file(uint32_t vrtype, const char16_t* first, const char16_t* second);
int32_t dmf_add_obj(uint32_t vrtype, const char16_t* file);
int32_t dmf_del_obj(uint32_t vrtype, const char16_t* file, uint32_t second_word, uint32_t flag);
int32_t dmf_del_all_object(uint32_t vrtype, const char16_t* folder);
int32_t dmf_get_tmp_file(char16_t* out, uint32_t size, const char16_t* ref);
int32_t dmf_check_tmp_file(char16_t* out, uint32_t size, char16_t* ref);
int32_t dmf_get_segment_num(uint32_t vrtype, const char16_t* file);
int32_t dmf_get_split_file(uint32_t vrtype, const char16_t* file, char16_t* out, uint32_t segment,
                           uint32_t kind);
int32_t dmf_del_all_date_seg(uint32_t vrtype);
int32_t dmf_del_date_seg(uint32_t vrtype, uint32_t date_key);
int32_t dmf_divide_file(uint32_t vrtype, const char16_t* file, uint32_t position);
int32_t dmf_modify_file(uint32_t vrtype, const char16_t* file, uint32_t w1, uint32_t w2);
int32_t dmf_get_thumb_blockinfo(uint32_t vrtype, const char16_t* file, uint32_t w1, uint32_t w2,
                                void* out);

// ---- DCF naming ----
// The naming record of a root, read by DMF id:
//   id 0: parent path (may be null), root folder name (null: "DCIM"), folder suffix (null:
//         empty), file prefix (required), small-file suffix (not read);
//   id 2: parent path (required), folder suffix (null: empty), file prefix (required), small-file
//         suffix (not read), folder digits (at most 3), file digits (at most 5).
struct DCF_ROOT_CFG {
  uintptr_t word[6];
};
constexpr DCF_ROOT_CFG dcf_root_cfg_std(const char16_t* parent, const char16_t* root,
                                        const char16_t* suffix, const char16_t* prefix) {
  return {{reinterpret_cast<uintptr_t>(parent), reinterpret_cast<uintptr_t>(root),
           reinterpret_cast<uintptr_t>(suffix), reinterpret_cast<uintptr_t>(prefix), 0, 0}};
}
constexpr DCF_ROOT_CFG dcf_root_cfg_free(const char16_t* parent, const char16_t* suffix,
                                         const char16_t* prefix, uint32_t dir_digits,
                                         uint32_t file_digits) {
  return {{reinterpret_cast<uintptr_t>(parent), reinterpret_cast<uintptr_t>(suffix),
           reinterpret_cast<uintptr_t>(prefix), 0, dir_digits, file_digits}};
}

// The limits and switches of the whole DCF layer.
struct DCF_CONFIG {
  uint32_t flags;
  uint16_t max_file_num;     // objects per folder
  uint16_t dir_count_limit;  // per-folder counts the position search walks
  uint16_t max_dir_num;
  uint16_t min_dir_num;
  uint8_t naming_mode;     // 0 stop when full, 1 restart, 2 reuse free numbers, 3 cyclic
  uint8_t file_pfix_mode;  // 0..4, with flag DCF_FL_DATE_PREFIX
};
static_assert(sizeof(DCF_CONFIG) == 16 && offsetof(DCF_CONFIG, naming_mode) == 12);

enum : uint32_t {
  DCF_FL_MKDIR = 0x1,
  DCF_FL_DIR_RESTART = 0x2,
  DCF_FL_NO_FREE_SEARCH = 0x4,
  DCF_FL_SCAN_STOP = 0x8,
  DCF_FL_10 = 0x10,
  DCF_FL_ANY_SUFFIX = 0x20,
  DCF_FL_STRICT_VIDEO = 0x40,
  DCF_FL_KEEP_DIR = 0x80,
  DCF_FL_KEEP_LARGEST = 0x200,
  DCF_FL_DIR_PREFIX = 0x400,
  DCF_FL_DATE_SORT = 0x800,
  DCF_FL_RM_EMPTY = 0x1000,
  DCF_FL_2000 = 0x2000,
  DCF_FL_SYNC_PROTECT = 0x8000,
  DCF_FL_DATE_PREFIX = 0x10000,
};
inline constexpr DCF_CONFIG DCF_CONFIG_DEFAULT{0x101B, 999, 900, 999, 100, 0, 0};

// The status word of the DCF record (DMF_STATUS).
enum : uint32_t {
  DCF_ST_FAILED = 0x1,
  DCF_ST_NO_DIR = 0x2,
  DCF_ST_NO_FILE = 0x4,
  DCF_ST_NO_ROOT = 0x8,
};

// The DCF implementation, registered twice by the start-up (ids 0 and 2).
extern const MW_MODULE_DESC dcf_desc;

// Kinds of companion files (DMF_GET_COR_FILE, DMF_CHECK_COR_FILE).
enum : uint32_t { DCF_COR_IFO = 2, DCF_COR_THM = 6, DCF_COR_SMALL = 9 };

// Browsing by position in the active drive's root of `vrtype` (position from 0, in folder and
// number order): the object there becomes current and its main path is written to `out` (`size`
// characters). The object's file count, or -1.
int32_t dcf_get_file_at_pos(uint32_t vrtype, uint32_t pos, char16_t* out, uint32_t size);
// The name of a movie's temporary file with extension `ext` (at most 6 characters) in place of
// the reference's own. 0, -1.
int32_t dcf_get_tmp_file_ext(char16_t* out, uint32_t size, const char16_t* ref,
                             const char16_t* ext);
// The last object id of the root as a global object id (root record index in bits 27 to 31);
// -1 when the root has none.
int32_t dcf_get_cur_gid(uint32_t vrtype);
// Sets the last object id from a path (the id must be valid for the root; no folder is loaded).
int32_t dcf_set_cur_id_by_path(uint32_t vrtype, const char16_t* path);
// The object count of the root's search set and the root's folder count, read after the
// refresh task is idle; -1 without a root.
int32_t dcf_get_search_count(uint32_t vrtype);
int32_t dcf_get_dir_count(uint32_t vrtype);

// ---- object ids ----
using dcf_obj_id = uint32_t;
constexpr uint32_t dcf_obj_dirnum(dcf_obj_id id) { return (id & 0x7FFFFFF) >> 17; }
constexpr uint32_t dcf_obj_filenum(dcf_obj_id id) { return id & 0x1FFFF; }
constexpr dcf_obj_id dcf_make_obj_id(uint32_t dir, uint32_t file) {
  return 0x40000000u | ((dir << 17) & 0x7FFFFFF) | (file & 0x1FFFF);
}
static_assert(dcf_make_obj_id(100, 1) == 0x40C80001);

// ---- number sets ----
// The file numbers present in one folder: number n (from 1) is bit 7 - (n - 1) % 8 of byte
// (n - 1) / 8, the most significant bit first.
struct dcf_dir_info {
  uint32_t dirnum;
  uint32_t bitmap_len;
  uint8_t* bitmap;
  uint32_t largest_id;
  uint32_t protected_cnt;
  uint32_t obj_cnt;
  uint64_t total_size;
};
inline constexpr size_t DCF_DIRSET_BYTES = 113;  // folders 100 to 999

// The shared folder bitmap of a group of roots (132 bytes of the drive context).
struct dcf_dirset {
  uint32_t cur_dir_index;  // highest non-empty folder of the first scan, number - 100
  uint32_t last_video_id;
  uint32_t browse_index;
  uint8_t types[4];  // root types of the group, 0xFF ends the list
  uint8_t bitmap[DCF_DIRSET_BYTES];
};
static_assert(sizeof(dcf_dirset) == 132 && offsetof(dcf_dirset, bitmap) == 16);

int32_t dcfu_create_dir_info(dcf_dir_info** out, uint32_t file_digits);
void dcf_dir_info_free(dcf_dir_info* set);
void dcf_dir_info_reset(dcf_dir_info* set);
void dcf_dir_info_copy(dcf_dir_info* dst, const dcf_dir_info* src);
int32_t dcf_set_test(const dcf_dir_info* set, dcf_obj_id id);
int32_t dcf_set_add(dcf_dir_info* set, dcf_obj_id id);
void dcf_set_remove(dcf_dir_info* set, dcf_obj_id id);
int32_t dcf_set_test_num(const dcf_dir_info* set, int32_t n);
void dcf_set_add_num(dcf_dir_info* set, int32_t n);
int32_t dcf_set_next(const dcf_dir_info* set, int32_t n);
int32_t dcf_set_prev(const dcf_dir_info* set, int32_t n);
int32_t dcf_set_next_free(const dcf_dir_info* set, int32_t n);
int32_t dcf_set_prev_free(const dcf_dir_info* set, int32_t n);
int32_t dcf_next_id_in_set(const dcf_dir_info* set, dcf_obj_id id);
int32_t dcf_prev_id_in_set(const dcf_dir_info* set, dcf_obj_id id);
int32_t dcf_next_free_id(const dcf_dir_info* set, dcf_obj_id id);
int32_t dcf_prev_free_id(const dcf_dir_info* set, dcf_obj_id id);
int32_t dcf_first_free_id(const dcf_dir_info* set);
int32_t dcf_set_last(const dcf_dir_info* set);
int32_t get_last_file_index(const dcf_dir_info* set);

void dcf_dirset_add(dcf_dirset* s, int32_t dir);
void dcf_dirset_remove(dcf_dirset* s, int32_t dir);
int32_t dcf_dirset_test(const dcf_dirset* s, int32_t dir);
int32_t dcf_dirset_next(const dcf_dirset* s, int32_t dir);
int32_t dcf_dirset_prev(const dcf_dirset* s, int32_t dir);
int32_t dcf_dirset_first(const dcf_dirset* s);
int32_t dcf_dirset_last(const dcf_dirset* s);
int32_t dcf_dirset_count(const dcf_dirset* s);

// ---- utilities on names ----
dcf_obj_id dcfu_fn_to_index(const char16_t* name, int32_t dir_digits, int32_t file_digits);
int32_t dcf_fn_to_mtype(const char16_t* name);
int32_t dcf_ext_to_class(const char16_t* name, int32_t thm);
int32_t dcf_ext_to_container(const char16_t* name);
int32_t dcf_make_suffix_pattern(char16_t* buf);
int32_t dcf_fn_has_suffix(const char16_t* name);
int32_t dcf_fn_is_thm(const char16_t* name);
int32_t dcf_fn_is_ifo(const char16_t* name);
int32_t dcf_is_letters(const char16_t* text);
void dcf_fn_get_ext(const char16_t* name, char16_t* out);
int32_t dcfu_split_path(const char16_t* path, char16_t* folder, char16_t* base);
int32_t dcfu_path_exists(const char16_t* path);
int32_t dcfu_dir_exists(const char16_t* path);
int32_t dcfu_path_readonly(const char16_t* path);
int32_t dcfu_mkdir_path(const char16_t* path);
ER_ID dcfu_mtx_create();
ER dcfu_mtx_delete(ID id);
ER dcfu_mtx_lock(ID id);
ER dcfu_mtx_unlock(ID id);
int32_t dcfu_snd_message(uint32_t root_type, uint32_t msg_type);
void dcf_sort_u16(uint16_t* a, int32_t first, int32_t last);
constexpr uint32_t dcf_words_to_bytes(uint32_t n) { return n * 4; }
