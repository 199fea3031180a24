// The application's wrappers of the four players (video, photo, sound, thumbnail) and of the
// format module's questions about a file: the open of a file for playback, the playback
// operations, the thumbnail history, the media type and information of a file. Paths are
// NUL-terminated UTF-16 strings.
#pragma once
#include <cstdint>

// The rows of the start-up's id table where the four players are kept.
enum : int {
  AMP_ROW_PLAYER_VIDEO = 38,
  AMP_ROW_PLAYER_PHOTO = 39,
  AMP_ROW_PLAYER_SOUND = 40,
  AMP_ROW_PLAYER_THUMB = 41,
};

// Media types by extension (the format registry's answer for a name).
enum : uint32_t {
  AMP_MEDIA_MOV = 2,
  AMP_MEDIA_MP4 = 3,
  AMP_MEDIA_STILL = 5,
  AMP_MEDIA_PLAYLIST = 0x11,
  AMP_MEDIA_SOUND_FIRST = 0x12,
  AMP_MEDIA_SOUND_LAST = 0x16,
  AMP_MEDIA_AVI = 0x19,
  AMP_MEDIA_TS = 0x1000,
  AMP_MEDIA_M2TS = 0x1002,
};

// The six stream implementations one open takes: the file stream, the memory stream, the
// asynchronous stream, the USB stream and two further ones.
inline constexpr int AMP_PLAY_STREAMS = 6;
enum : int { AMP_STREAM_FILE = 0, AMP_STREAM_MEM = 1, AMP_STREAM_ASYNC = 2, AMP_STREAM_USB = 3 };

// ---- the thumbnail history ----
inline constexpr int AMP_HIST_NAMES = 7;
inline constexpr int AMP_HIST_STEPS = 3;
inline constexpr int AMP_HIST_SLOTS = 4;
inline constexpr int AMP_HIST_NAME_UNITS = 64;

struct amp_hist_frame_t {
  uint8_t flag;  // 1 when the entry is drawn in this step
  uint8_t state;  // AMP_HIST_* below
  uint16_t pad;
  int32_t x, y, w, h;
};
static_assert(sizeof(amp_hist_frame_t) == 20);
enum : uint8_t { AMP_HIST_STAY = 0, AMP_HIST_ENTER = 1, AMP_HIST_LEAVE = 2 };

// A slot rectangle: x, y, width and height, then the same for the second layout.
struct amp_hist_rect_t {
  int32_t v[8];
};
static_assert(sizeof(amp_hist_rect_t) == 32);

struct amp_hist_t {
  uint32_t count;
  char16_t names[AMP_HIST_NAMES][AMP_HIST_NAME_UNITS];
  int32_t pos[AMP_HIST_NAMES];  // each entry's position in its file (the open value)
  amp_hist_frame_t frames[AMP_HIST_NAMES][AMP_HIST_STEPS];
  amp_hist_rect_t slots[AMP_HIST_SLOTS];
};
static_assert(sizeof(amp_hist_t) == 4 + 7 * 128 + 7 * 4 + 21 * 20 + 4 * 32);

// ---- opening ----

// Sends the open of the file to the player of its type: 0 when the request was sent, the start
// command's result for movies opened with mode 1 or 2, -1 when refused (a ROM path, an unknown
// type, a file or one segment of it that cannot be read, a playlist without a first file).
int32_t AMP_play_open(const char16_t* path, uint32_t mode);
// The 8-bit form for names the application keeps in bytes.
int32_t AMP_play_open_a(const char* path, uint32_t mode);
// How many of the six stream implementations the play record holds: 0 between opens.
int32_t amp_play_streams_held();
// The thumbnail player's form: movies and still images only, with the picture's aspect.
int32_t AMP_play_open_ex(const char16_t* path, uint32_t a, uint32_t b, uint32_t c);

// One playback operation for every open player (the operation codes of the players' table).
int32_t AMP_play_ctrl(uint32_t op, uint32_t value);

// The media type of the path by the format registry (1 movie, 2 picture, 3 sound; 0 when no
// reader takes it); -1 on failure.
int32_t AMP_get_media_type(const char16_t* path);
// Word 0 the media type, then what the reader of the file fills (FMT_MEDIA_INFO_WORDS words; for
// a movie word 4 is its duration in ms with the other files of its recording, for a picture its
// date, size and dimensions): 0, -1 when no reader takes the file or its information fails.
int32_t AMP_get_media_info(const char16_t* path, uint32_t* info);

// ---- the history of the thumbnail player ----
// Entry i stands at slot i (the first four); an open shifts the names by one place and the
// frames of three steps move each entry a third of the way from its old slot to its new one.
int32_t AMP_play_open_hist(const char16_t* name, uint32_t open_value, uint32_t direction,
                           uint32_t mode, uint32_t send);
int32_t AMP_play_hist_reset();
int32_t AMP_play_hist_load(const amp_hist_t* saved);
int32_t AMP_play_hist_set_slots(const amp_hist_rect_t* r0, const amp_hist_rect_t* r1,
                                const amp_hist_rect_t* r2, const amp_hist_rect_t* r3);
// Every entry placed at its slot rectangle without animation, then the record sent.
int32_t AMP_play_hist_place();
const amp_hist_t& amp_play_hist();

// ---- the carousel: five cells of the thumbnail player's motion list ----
inline constexpr int AMP_CAROUSEL_CELLS = 5;
struct amp_carousel_t {
  char16_t names[AMP_CAROUSEL_CELLS][AMP_HIST_NAME_UNITS];  // an empty name is an empty cell
  uint32_t time[AMP_CAROUSEL_CELLS];                          // ms into a movie
  uint32_t bits[AMP_CAROUSEL_CELLS];                          // a photo's orientation bits
};
// A cell's rectangle of a layout in 1/10000 of the window (x, y, width, height); cell 2 is the
// middle one.
struct amp_cell_rect_t {
  uint32_t x, y, w, h;
};
amp_cell_rect_t amp_carousel_cell(uint32_t layout, uint32_t cell);
// The cells drawn: each file registered in the saved-thumbnail slot of its cell at its time,
// then the list sent. `shift` 1 draws the cells moving one place down (the list moved forwards),
// -1 up, 0 standing. 0, or -1 when the player refused the list.
int32_t AMP_play_hist_show(uint32_t layout, const amp_carousel_t& cells, int32_t shift);
// The cell's movie at its new time drawn again (the other cells from their slots).
int32_t AMP_play_hist_set_time(uint32_t layout, const amp_carousel_t& cells, uint32_t cell);
// The cell's photo decoded as its main image instead of its thumbnail.
int32_t AMP_play_hist_select(uint32_t layout, const amp_carousel_t& cells, uint32_t cell);

// ---- pass-through words ----
int32_t AMP_play_photo_cmd432(uint32_t v);
int32_t AMP_play_video_cmd20c(uintptr_t v);
int32_t AMP_play_set_thumb_flag(uint32_t on);
int32_t AMP_play_thumb_param05(uint32_t v);
int32_t AMP_play_thumb_param06(uint32_t v);
int32_t AMP_play_cmd204(uint32_t v);
int32_t AMP_play_sound_cmd211(const uint8_t rec[15]);
int32_t AMP_play_video_cmd211(const uint8_t rec[15]);
int32_t AMP_play_photo_cmd212(uintptr_t v);
int32_t AMP_play_photo_select(uint32_t v, uint32_t flag);
int32_t AMP_play_set_disp_size(uint32_t w, uint32_t h, uint32_t mode);
int32_t AMP_play_photo_set_effect(int32_t a, int32_t b);
int32_t AMP_play_sound_cmd20b(uint32_t v);
int32_t AMP_play_get_state();
int32_t AMP_play_find_frame(uint32_t time, char16_t* out);
// The chapter mark of the open playlist holding a position (ms): its number from 1 and its movie
// file (FMT_NAME_UNITS units); -1 when nothing is open.
int32_t AMP_play_mark_at_pos(uint32_t pos_ms, char16_t* out);
int32_t AMP_play_set_param20d(uint32_t v);
int32_t AMP_play_set_param20e(uint32_t v);
// 0xC000020F to the photo player when it is open, else to the video player when it is open
// (eight words into `out`); 0 when neither is.
int32_t AMP_play_cmd20f(uint32_t out[8]);
int32_t AMP_play_cmd215(int32_t player, const int32_t rec[13]);
int32_t AMP_play_video_cmd215(const int32_t rec[13]);
int32_t AMP_play_photo_cmd215(const int32_t rec[13]);
int32_t AMP_play_thumb_cmd215(const int32_t rec[13]);
int32_t AMP_play_thumb_cmd216(uintptr_t v);
int32_t AMP_play_thumb_cmd217(uintptr_t v);
int32_t AMP_play_thumb_cmd218(uintptr_t v);
int32_t AMP_play_photo_set_attr(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int32_t AMP_play_cmd224(uint32_t w, uint32_t h);
int32_t AMP_play_cmd225(uint32_t v);
int32_t AMP_play_cmd229(uint32_t v);
int32_t AMP_play_cmd22a(uintptr_t v);
int32_t AMP_play_pgoto_set_uav_buf(uintptr_t v);

// The identity colour matrix to the chosen players (video, photo, thumbnail), each back at its
// own conversion.
int32_t app_player_reset_matrix(uint32_t video, uint32_t photo, uint32_t thumb);
// The picture the photo player (or else the video player) shows, in display coordinates
// {x, y, width, height}: 0, or -1 when no player shows one.
int32_t app_player_picture_rect(uint16_t out[4]);
