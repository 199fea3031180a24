// Background file jobs: formatting a card, copying, moving or deleting files, protecting them,
// DPOF, playlist and DBOS updates and the firmware update run one after the other in the task
// "Async Operation Manager", so that the application's message loop never waits for them. A job
// ends by posting 0x40060000 (done) or 0x40060001 (failed) to the application.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t MW_ASYNC_COPY = 0x07000001;
inline constexpr uint32_t MW_ASYNC_MOVE = 0x07000002;
inline constexpr uint32_t MW_ASYNC_REMOVE = 0x07000003;
inline constexpr uint32_t MW_ASYNC_DEL_EACH = 0x07000004;
inline constexpr uint32_t MW_ASYNC_DEL_ALL = 0x07000005;
inline constexpr uint32_t MW_ASYNC_FORMAT = 0x07000006;
inline constexpr uint32_t MW_ASYNC_DPOF_SET = 0x07000007;
inline constexpr uint32_t MW_ASYNC_DPOF_VALUE = 0x07000008;
inline constexpr uint32_t MW_ASYNC_FILE_MODE = 0x07000009;
inline constexpr uint32_t MW_ASYNC_PLAYLIST_PAIR = 0x0700000A;
inline constexpr uint32_t MW_ASYNC_DBOS_19 = 0x0700000B;
inline constexpr uint32_t MW_ASYNC_DBOS_18 = 0x0700000C;
inline constexpr uint32_t MW_ASYNC_DBOS_17 = 0x0700000D;
inline constexpr uint32_t MW_ASYNC_FIRMWARE = 0x0700000E;
inline constexpr uint32_t MW_ASYNC_IMAGE_HOOK = 0x0700000F;
inline constexpr uint32_t MW_ASYNC_RMDIR = 0x07000010;
inline constexpr uint32_t MW_ASYNC_DATE_SEG = 0x07000011;
inline constexpr uint32_t MW_ASYNC_REMOVE_PATTERN = 0x07000012;

inline constexpr uint32_t MW_ASYNC_EV_DONE = 0x40060000;
inline constexpr uint32_t MW_ASYNC_EV_FAIL = 0x40060001;

inline constexpr int MW_ASYNC_SLOTS = 400;
inline constexpr int MW_ASYNC_PATH_UNITS = 200;

// The record of the DPOF and file-mode jobs: a path, then three words.
struct mw_async_rec {
  char16_t path[MW_ASYNC_PATH_UNITS];
  uint32_t a, b, c;
};
static_assert(sizeof(mw_async_rec) == 412 && offsetof(mw_async_rec, a) == 400);
// The record of the playlist pair job.
struct mw_async_pair {
  char16_t path_a[MW_ASYNC_PATH_UNITS];
  char16_t path_b[MW_ASYNC_PATH_UNITS];
};
// The record of the remove-by-pattern job.
struct mw_async_pattern {
  const char16_t* dir;
  const char16_t* pattern;
};

// What the jobs need of the media-file layer, filled by that layer when it comes up (null takes
// it away). Until then the jobs that need it fail with 0x40060001. Paths are UTF-16; `out` holds
// `units` units.
struct mw_dmf_ops {
  int32_t (*get_total_fnum)(uint32_t kind);
  int32_t (*get_first_file)(uint32_t kind, char16_t* out, uint32_t units);
  int32_t (*get_cur_file)(uint32_t kind, char16_t* out, uint32_t units);
  int32_t (*get_next_file)(uint32_t kind, char16_t* out, uint32_t units);
  int32_t (*set_cur_file)(uint32_t kind, const char16_t* path);
  int32_t (*get_file_mode)(uint32_t kind, const char16_t* path, uint32_t* mode);
  int32_t (*set_file_mode)(uint32_t kind, const char16_t* path, uint32_t mode);
  int32_t (*get_segment_num)(uint32_t kind, const char16_t* path);
  int32_t (*get_split_file)(uint32_t kind, const char16_t* path, char16_t* out, uint32_t units,
                            uint32_t n);
  int32_t (*del_obj)(uint32_t kind, const char16_t* path, uint32_t count, uint32_t flag);
  int32_t (*del_all_object)(uint32_t kind, uint32_t mask);
  int32_t (*prepare_kind)(uint32_t kind);
  int32_t (*del_dir)(uint32_t kind, const char16_t* path);
  int32_t (*del_date_seg)(uint32_t x, uint32_t y);
};
void mw_async_set_dmf(const mw_dmf_ops* ops);
// The image layer's hook run by the image-hook job; none runs the pipeline's own empty hook.
void mw_async_set_image_hook(int32_t (*hook)());

// Creates the queue, the mutex and the task; run once by the middleware start-up.
int32_t mw_async_init();
// 0 when the job was posted; -1 when no slot was free or the word is no job.
int32_t mw_async_cmd(uint32_t word, uintptr_t a1, uintptr_t a2);
