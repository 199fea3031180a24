// The application's wrappers of the middleware: `AMP_config`, which moves the recorder pipes and
// the players between operating modes, the small wrappers of the system module, the asynchronous
// file jobs, drives and cards, the firmware version, the video decoder and the playlist module,
// and the wrappers of the media-file (DMF) module. Each builds its argument record on the stack
// and calls the module's command entry; none keeps state beyond the current recorder pipe.
// Paths are NUL-terminated UTF-16 strings.
#pragma once
#include <cstdint>

#include "drv_time.h"

// ---- AMP_config ----

// Operating modes: the recorder states plus the two player modes.
enum : uint32_t {
  STM_REC_IDLE = 0,
  STM_REC_PREVIEW = 1,
  STM_REC_STILL_PREP = 2,
  STM_REC_STILL_CAPTURE = 4,
  STM_REC_MRECORD = 5,
  STM_REC_STATE6 = 6,
  STM_PLAY = 7,
  STM_THUMB = 8,
  STM_REC_STATE9 = 9,
  STM_REC_PRERECORD = 14,
};

// The flag word.
enum : uint32_t {
  STM_PIPE_SHIFT = 28,
  STM_PIPE_MASK = 0x70000000,
  STM_PIPE_MOVIE = 0x30000000,
  STM_PIPE_PHOTO = 0x50000000,
  STM_PIPE_FURTHER1 = 0x60000000,
  STM_PIPE_FURTHER2 = 0x70000000,  // also: the players stay open
  STM_VIDEO_PLYR = 0x10000000,     // mode 7: the pipe field exactly 1
  STM_PHOTO_PLYR = 0x20000000,
  STM_SOUND_PLYR = 0x40000000,
  STM_WAIT = 0x80000000,
  STM_OPT_STILL_A = 0x10000,
  STM_OPT_STILL_B = 0x20000,
  STM_OPT_QUIET = 0x80000,
  STM_OPT_STOP_NOW = 0x100000,
  STM_AUDIO_MODE1 = 0x200000,
  STM_AUDIO_MODE2 = 0x400000,
  STM_RMODE_10000 = 0x800000,
  STM_RMODE_20000 = 0x1000000,
  STM_RMODE_ZERO = 0x2000000,
  STM_RMODE_PLUS9 = 0x8,
  STM_RMODE_MASK = 0xFFFF,
};

// The recorder pipe that transitions and the recorder wrappers address; -1 at every boot until
// AMP_config selects one.
int32_t amp_cur_pipe();
void amp_set_cur_pipe(int32_t pipe);

// 0, or in the player modes the result of the last open command sent.
int32_t AMP_config(uint32_t stm, uint32_t flag);
// After a player was closed: every stream implementation the players read through releases what
// its contexts held.
void AMP_player_stream_reset();

// ---- system, jobs, drives, cards, firmware, video decoder ----

int32_t AMP_sys_cmd61(time_tm* tm);  // -1 (clock set to 2007-01-01) when the clock was not valid
int32_t AMP_sys_cmd62(const time_tm* tm);
int32_t AMP_sys_cmd72(uint32_t value);
int32_t AMP_set_root(const char16_t* path);
int32_t AMP_set_root_drive(int32_t drive);
int32_t AMP_get_root_drive();
// Free KB of the path's drive while its card is present, else 0.
int32_t AMP_get_free_space(const char16_t* path);

// What AMP_card_info copies out (16 bytes).
struct AMP_CARD_INFO {
  uint8_t present;
  uint8_t pad0[3];
  int32_t type;
  uint8_t write_protect;
  uint8_t pad1[3];
  int32_t format;
};
static_assert(sizeof(AMP_CARD_INFO) == 16);
int32_t AMP_card_info(const char16_t* path, AMP_CARD_INFO* out);
// Capacity of the path's card in KB; 0 without a card.
uint64_t AMP_card_size(const char16_t* path);
int32_t AMP_fstat(const char16_t* path);
// index 0-5: partition-table entries 0, 1, 2, 4, 5, 6; kind non-zero the version word, 0 the date
// word; -1 when the table cannot be read.
int32_t AMP_fw_version(int32_t kind, int32_t index);

int32_t AMP_async_cmd06(uintptr_t a, uintptr_t b);
int32_t AMP_async_cmd09(const char16_t* path, uint32_t a, uint32_t b, uint32_t c);
int32_t AMP_async_cmd0a(const char16_t* path1, const char16_t* path2, uint32_t value);
int32_t AMP_stream_cmd04(uint32_t operations);

int32_t AMP_yuvdec_detect_std(uint8_t* record);
int32_t AMP_yuvdec_get_lock();
int32_t AMP_yuvdec_op4(uint32_t a, uint32_t b, uint32_t c);
int32_t AMP_yuv_img_get15();
int32_t AMP_rec_cmd43(uint32_t value);
int32_t AMP_sys_stub();

// ---- playlists ----

// Type 0 the text playlist (installed on first use), type 1 the disc playlist folder; others 0.
int32_t AMP_config_plist(uint32_t type, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
int32_t AMP_plist_get_amount();
int32_t AMP_plist_get_date(uintptr_t a, uintptr_t b);
int32_t AMP_plist_get_readonly(uintptr_t a, uintptr_t b);
int32_t AMP_plist_set_readonly(uintptr_t a, uintptr_t b);
int32_t AMP_plist_get_cur_name(char16_t* buffer);
int32_t AMP_plist_cmd13(uintptr_t a);
int32_t AMP_plist_cmd14(uintptr_t a);
int32_t AMP_plist_get_last(uintptr_t a);
int32_t AMP_plist_cmd16(uintptr_t a);
int32_t AMP_plist_get_prev(uintptr_t a);
int32_t AMP_plist_get_pos(uintptr_t a);
int32_t AMP_plist_cmd19(uintptr_t a, uintptr_t b, uintptr_t c);
int32_t AMP_plist_get_first_mark(uintptr_t a, uintptr_t b, uintptr_t c);
int32_t AMP_plist_cmd1b(uintptr_t a, uintptr_t b, uintptr_t c);
int32_t AMP_plist_get_cur_mark(uintptr_t a, uintptr_t b, uintptr_t c);
int32_t AMP_plist_set_cur_mark(uintptr_t a);
int32_t AMP_plist_get_next_mark(uintptr_t a, uintptr_t b, uintptr_t c);
int32_t AMP_plist_get_prev_mark(uintptr_t a, uintptr_t b, uintptr_t c);
int32_t AMP_plist_is_first_file(uintptr_t a);
int32_t AMP_plist_is_last_file(uintptr_t a);
int32_t AMP_plist_cmd22(uintptr_t a);
int32_t AMP_plist_cmd23(uintptr_t a);
int32_t AMP_plist_remove_empty();
int32_t AMP_plist_copy(uintptr_t a, uintptr_t b);
int32_t AMP_plist_open(const char16_t* path);
int32_t AMP_plist_close(uintptr_t a, uintptr_t b);
int32_t AMP_plist_set_title(uintptr_t a, uintptr_t b);
int32_t AMP_plist_get_title(uintptr_t a, uintptr_t b, uintptr_t c);
int32_t AMP_plist_cmd2e();
int32_t AMP_plist_cmd2f(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e);
int32_t AMP_plist_cmd30(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
int32_t AMP_plist_cmd31(uintptr_t a, uintptr_t b);
int32_t AMP_plist_shift_forward(uintptr_t a, uintptr_t b);
int32_t AMP_plist_shift_backward(uintptr_t a, uintptr_t b);
int32_t AMP_plist_move_file(uintptr_t a, uintptr_t b, uintptr_t c);

// ---- the media-file module ----
// `vrtype` 0 still images, 1 sound, 2 video, 3 all classes. Name-returning members hand back
// u"A:\DUMMY" where no storage serves the class: compare before using a name as a file.

// Which implementation serves the class (id 0 or 2 the DCF, 1 the second slot, 3 no storage),
// and the roots on drives A, C, D, L and I; `naming` is the roots' naming record.
int32_t AMP_config_dmf(int32_t id, uint32_t vrtype, const void* naming);
int32_t AMP_dmf_set_date_sort_mode(uint32_t mode, uint16_t drive);

int32_t AMP_dmf_set_cur_file(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_get_cur_file(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_next_file(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_prev_file(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_first_file(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_last_file(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_is_first_file(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_is_last_file(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_set_file_mode(uint32_t vrtype, const char16_t* path, uint32_t mode);
int32_t AMP_dmf_get_file_mode(uint32_t vrtype, const char16_t* path, uint32_t* mode);
int32_t AMP_dmf_get_file_size(uint32_t vrtype, const char16_t* path, uint32_t* size);
int32_t AMP_dmf_get_file_pos(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_del_file(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_get_total_fnum(uint32_t vrtype);
int32_t AMP_dmf_get_total_fsize(uint32_t vrtype, uint64_t* size);
int32_t AMP_dmf_get_total_fmode(uint32_t vrtype, uint32_t* flag);
int32_t AMP_dmf_del_all_files(uint32_t vrtype, uint32_t a, uint32_t b);
int32_t AMP_dmf_copy_file(uint32_t vrtype, const char16_t* src, const char16_t* dst);
int32_t AMP_dmf_mov_file(uint32_t vrtype, const char16_t* src, const char16_t* dst);
int32_t AMP_dmf_get_cor_file(uint32_t vrtype, uint32_t kind, char16_t* path, char16_t* out,
                             uint32_t word);
// 0 when the companion exists, -1 when not (DCF storage).
int32_t AMP_dmf_check_cor_file(uint32_t vrtype, uint32_t kind, char16_t* path, char16_t* out,
                               uint32_t word);
int32_t AMP_dmf_get_chapter_file(uint32_t vrtype, const char16_t* path, char16_t* out,
                                 uint32_t size, uint32_t segment);
int32_t AMP_dmf_set_cur_id(uint32_t vrtype, uint32_t id);
int32_t AMP_dmf_get_cur_id(uint32_t vrtype);
int32_t AMP_dmf_set_all_file_mode(uint32_t vrtype, uint32_t mode);
int32_t AMP_dmf_set_cur_date_seg(uint32_t vrtype, uint32_t year, uint32_t month, uint32_t day);
int32_t AMP_dmf_get_cur_date_seg(uint32_t vrtype, uint32_t* year, uint32_t* month, uint32_t* day);
int32_t AMP_dmf_get_next_date_seg(uint32_t vrtype, uint32_t* year, uint32_t* month, uint32_t* day);
int32_t AMP_dmf_get_prev_date_seg(uint32_t vrtype, uint32_t* year, uint32_t* month, uint32_t* day);
int32_t AMP_dmf_get_first_date_seg(uint32_t vrtype, uint32_t* year, uint32_t* month, uint32_t* day);
int32_t AMP_dmf_get_last_date_seg(uint32_t vrtype, uint32_t* year, uint32_t* month, uint32_t* day);
int32_t AMP_dmf_get_date_seg_pos(uint32_t vrtype, uint32_t year, uint32_t month, uint32_t day);
int32_t AMP_dmf_get_date_seg_amount(uint32_t vrtype, uint32_t* count);
int32_t AMP_dmf_set_cur_file_date_seg(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_get_cur_file_date_seg(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_next_file_date_seg(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_prev_file_date_seg(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_first_file_date_seg(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_get_last_file_date_seg(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_is_first_file_date_seg(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_is_last_file_date_seg(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_get_file_pos_date_seg(uint32_t vrtype, const char16_t* path);
int32_t AMP_dmf_del_dir(uint32_t vrtype, const char16_t* folder);
int32_t AMP_dmf_update_fsize(uint32_t vrtype);
int32_t AMP_dmf_del_day(uint32_t vrtype, uint32_t year, uint32_t month, uint32_t day);
int32_t AMP_dmf_get_first_dir(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_cmd71(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_cmd72(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_cmd73(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_cmd74(uint32_t vrtype, char16_t* out, uint32_t size);
int32_t AMP_dmf_cmd75(uint32_t vrtype, char16_t* folder);
int32_t AMP_dmf_cmd76(uint32_t vrtype);
int32_t AMP_dmf_check_chapter(uint32_t vrtype, uint32_t word);

int32_t AMP_dmf_set_internal_storage(uint32_t vrtype, uint32_t value);
int32_t AMP_dmf_set_maker_id(uint32_t vrtype, uint32_t value);
int32_t AMP_dmf_set_maker_code(uint32_t vrtype, uint32_t value);
int32_t AMP_dmf_get_maker_id(uint32_t vrtype, const uint16_t* value);
int32_t AMP_dmf_get_maker_code(uint32_t vrtype, const uint16_t* value);
