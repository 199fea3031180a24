// The applications' shared on-screen widgets: the blinking status message, the card-state box,
// recorded and played times, date and time, bit rate and file labels, counters, the zoom ratio,
// the OSD layer modes, the progress and volume bars, the play-speed and light icons. Each is a
// GUI object whose text is a run-time string; all run on the application task, the blinking and
// the bars' timeouts on its timers.
#pragma once
#include <cstdint>

// Bytes to UTF-16, one unit per byte, terminated; the length.
int gui_str_to_ustr(char16_t* dst, const char* src);

// Status messages 0 to 14 on object 0x39; 1 shows nothing. It blinks eight times (a beep each)
// on timer 2 and then disappears.
inline constexpr int GUI_STATUS_FORMAT_ADVICE = 14;  // the card's clusters are not the format's
int gui_status_msg_show(int id, int blink);
int gui_status_msg_hide();
void gui_status_blink_tick(int32_t reason);
// The string a status message id shows.
uint32_t gui_status_msg_string(int id);
struct gui_status_state_t {
  uint8_t shown;
  int32_t blinks;
  int32_t id;  // the last id shown (1 none)
};
const gui_status_state_t& gui_status_state();

// The card state in the message box (objects 2 and 1); the text shown, empty for none.
const char* gui_card_state_msg_show();
int gui_msg_box_show(const char* text);
int gui_msg_box_hide();

// HH:MM:SS of a count of seconds (hours modulo 100) into `out` (9 bytes at least).
void gui_time_text(char* out, uint32_t seconds);
int gui_rec_time_draw(int32_t seconds);
int gui_play_time_draw(int32_t seconds);
int gui_media_info_draw(int32_t seconds);
int app_gui_show_obj3(int on);
int app_gui_show_obj6(int on);
int app_gui_show_obj7(int on);

// Date "YYYY/MM/DD" and time "hh:mmAM" into `date` and `time_text` (16 bytes each); -1 for the
// clock's reset value (2007/01/01 00:00:00), else 0. Values -1 read the clock.
int app_gui_datetime_format(char* date, char* time_text, int sec, int min, int hour, int day,
                            int month, int year);
int app_gui_datetime_str(int sec, int min, int hour, int day, int month, int year);
int gui_datetime_set(const char* date, const char* time_text);
void gui_datetime_draw(int32_t reason);

// The bit-rate label of a rate in 0.1 Mbit/s (by the encoder preferences) into `out` (32 bytes).
void app_gui_bitrate_text(char* out, uint32_t rate);
int app_gui_bitrate_str(uint32_t rate);

// File labels: A "100-0001", B nine characters from the tenth, C four and D five characters
// before the '.'. A name too short for a kind's offsets gives what lies inside it.
enum gui_label_kind { GUI_LABEL_NONE, GUI_LABEL_A, GUI_LABEL_B, GUI_LABEL_C, GUI_LABEL_D };
// The kind for an application, the browser in use, `label_mode` and `play_source`.
gui_label_kind gui_label_kind_of(int app, uint32_t browse_app, uint8_t label_mode,
                                 uint16_t play_source);
// The label of a name (UTF-8 bytes) with the DCF file-prefix mode; its length.
int gui_file_label(char* out, const char* name, int prefix_mode, gui_label_kind kind);
// The label of the current file on objects 0x3B, 0x52, 0x58 and its number on 0x57; 0 or -1.
int app_get_cur_play_file(uint32_t vrtype);
// Where the label's sources come from (the players' and the browser's files; the DCF set-up).
struct gui_label_hooks_t {
  int (*cur_file)(uint32_t vrtype, char* out, uint32_t size);   // the current file
  int (*playlist_name)(char* out, uint32_t size);                 // play source 0
  int (*audio_file)(char* out, uint32_t size);                    // play source 1
  int (*playlist_mark)(char* out, uint32_t size);                 // play source 4
  int (*thumb_audio_file)(char* out, uint32_t size);              // the browser's audio file
  int (*prefix_mode)();
};
extern gui_label_hooks_t gui_label_hooks;
struct gui_label_status_t {
  uint8_t label_mode;
  uint16_t play_source;
};
extern gui_label_status_t gui_label_status;

int gui_delete_progress_draw(int done, int total, uint32_t obj);
int app_gui_show_fraction(int value, int total, uint32_t obj);
int gui_num_str_set(int number, int slot);
int gui_dzoom_ratio_draw(uint32_t tenths);
int app_gui_date_dmy_str(int day, int month, int year, int hour, int min);
int app_gui_date_part(int part, int value, uint32_t obj);  // part: 0 year, 1 month ... 4 minute
// The encoder menu's value texts.
enum gui_enc_setting { GUI_ENC_YES_NO, GUI_ENC_GOP, GUI_ENC_MODE, GUI_ENC_RC, GUI_ENC_NUM,
                       GUI_ENC_TENTHS };
int gui_enc_setting_str(int setting, int value, char* out);

// OSD layer modes 0, 1, 2 in turn; the new mode.
int app_osd_mode_cycle();

// Playback progress (percent); the full size is taken from the layout at the first call.
int gui_process_bar_draw(int ignored, int percent, int show);
struct gui_bar_flags_t {
  uint8_t bar_on, fill_on;  // the player's bar flag and its second flag
};
extern gui_bar_flags_t gui_bar_flags;
int gui_volume_bar_show();
int gui_volume_fill_draw(int value, int max);
// The volume bar's track and fill shown.
int gui_volume_fill_show();
int app_pbar_set_knob_pos(int position, int total);
// The play-speed icon's bitmap for (direction, state, speed in 1/256); -1 leaves the icon.
int gui_play_speed_bitmap(int direction, int state, uint32_t speed);
int gui_play_speed_icon_draw(int direction, int state, uint32_t speed);
// The light icon by preference 0x5D, and its blink handler on timer 3.
int gui_light_icon_set();
void gui_rec_icon_blink_handler(int32_t reason);

// ---- the player's widgets ----
// The recorders call these around their timer changes; they do nothing.
int app_hook_nop_a();
int app_hook_nop_b();
int app_hook_nop_c();
int app_hook_nop_d();

// The file page: the date of the current file on object 0x54 ("MM.DD hh:mm"), its size in MB on
// 0x55 and, for a movie, its duration on 0x56 and 7. 0, or -1 (0x54 hidden) without media
// information.
int app_gui_filesize_str(uint32_t vrtype);
inline constexpr uint32_t GUI_MEDIA_INFO_WORDS = 36;
// The date text of a media information record (word 0 the media type) into `out` (24 bytes):
// a picture's "MM.DD hh:mm" from its date text, a movie's from its date and time texts when the
// two are shorter than 32 characters together, else empty. A short text gives a shorter label.
void app_gui_file_date_text(const uint32_t* info, char* out);
// Where the file page's facts come from: the current file, its media information and its size.
struct gui_file_hooks_t {
  int32_t (*cur_file)(uint32_t vrtype, char16_t* out, uint32_t size);
  int32_t (*media_info)(const char16_t* path, uint32_t* info);
  int32_t (*file_size)(uint32_t vrtype, const char16_t* path, uint32_t* size);
};
extern gui_file_hooks_t gui_file_hooks;
// The duration (s) the file page last read of a movie.
int32_t gui_file_duration();

// The edit bar: the knob 0x148, the selected range 0x149 and the in and out marks 0x14A, 0x14B.
// A position p of a total t sits at origin + p x width / t, to the nearest pixel, per layout.
uint16_t gui_edit_bar_x(uint32_t layout, uint32_t p, uint32_t t);
int gui_edit_knob_draw(uint32_t p, uint32_t t);
int gui_edit_mark_draw(int out_mark, uint32_t p, uint32_t t);
int gui_edit_range_draw(uint32_t in, uint32_t out, uint32_t t);
int gui_edit_bar_hide();

// The audio meter: n level bars (objects 0x27 + i, at most GUI_METER_BARS) of levels 0 to 100,
// standing on the meter's base line; a level 0 bar is hidden.
inline constexpr int GUI_METER_BARS = 8;
int gui_audio_meter_draw(int n, const uint8_t* levels);

// The player's picture frames 0x89 and 0x88 around the decoded picture (display coordinates),
// or hidden.
int app_gui_show_objs_136_137(int on);
struct gui_player_hooks_t {
  // The player's picture geometry (x, y, width, height); -1 with no player open.
  int32_t (*picture_rect)(uint16_t out[4]);
};
extern gui_player_hooks_t gui_player_hooks;

// The digital-zoom bar: the track 0xEC with its ends 0xED, 0xEE, 0xEF and the highlight 0xF0 at
// the zoom's step; it goes after five seconds of timer 3.
int gui_dzoom_bar_draw();
void gui_dzoom_bar_tick(int32_t reason);
struct gui_dzoom_hooks_t {
  int (*steps)(int32_t* total, int32_t* cur);  // the digital zoom's total and current step
};
extern gui_dzoom_hooks_t gui_dzoom_hooks;
